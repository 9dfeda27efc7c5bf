/*
 * Decides which reachability lines to print for one node. Before the first answer, it repeats a
 * waiting line at most every kRepeatMs. After that, each outcome goes to Outage with kDownMs, and
 * a line is printed only when Outage reports the node gone or back.
 */
#include "miner/node_watch.h"

void NodeWatch::note(bool answered, const std::string& url, const std::string& why, int64_t began_ms,
                     int64_t now_ms, std::ostream& err) {
    if (!ever_) {
        if (answered) {
            if (waiting_said_) err << "[node] " << url << " answers; mining\n";
            ever_ = true;
        } else if (!waiting_said_ || now_ms - last_waiting_line_ >= kRepeatMs) {
            err << "[node] cannot reach " << url << ": " << why
                << " (waiting for it; no blocks are built until it answers)\n";
            waiting_said_ = true;
            last_waiting_line_ = now_ms;
        }
        return;
    }
    switch (outage_.note(answered, began_ms, now_ms, kDownMs)) {
        case Outage::Say::Back: err << "[node] " << url << " answers again\n"; break;
        case Outage::Say::Gone:
            err << "[node] " << url << " stopped answering: " << why << " (mining on the last known tip)\n";
            break;
        case Outage::Say::Nothing: break;
    }
}

void NodeWatch::note_waiting(const std::string& url, int64_t began_ms, int64_t now_ms, std::ostream& err) {
    // Only an outage not yet announced, on a node that has answered, can be reported early; before
    // that the waiting line from note covers it.
    if (!ever_ || outage_.said()) return;
    if (outage_.note(false, began_ms, now_ms, kDownMs) == Outage::Say::Gone)
        err << "[node] " << url << " stopped answering: no answer for " << (now_ms - began_ms) / 1000
            << " s (mining on the last known tip)\n";
}
