#include "miner/node_watch.h"

void NodeWatch::note(bool answered, const std::string& url, const std::string& why, int64_t now_ms,
                     std::ostream& err) {
    if (answered) {
        failing_since_ = -1;
        if (!up_ && ever_) err << "[node] " << url << " answers again\n";
        else if (!ever_ && waiting_said_) err << "[node] " << url << " answers; mining\n";
        ever_ = up_ = true;
        return;
    }
    if (!ever_) {
        if (!waiting_said_ || now_ms - last_waiting_line_ >= kRepeatMs) {
            err << "[node] cannot reach " << url << ": " << why
                << " (waiting for it; no blocks are built until it answers)\n";
            waiting_said_ = true;
            last_waiting_line_ = now_ms;
        }
        return;
    }
    if (failing_since_ < 0) failing_since_ = now_ms;
    if (!up_ || now_ms - failing_since_ < kDownMs) return;
    err << "[node] " << url << " stopped answering: " << why << " (mining on the last known tip)\n";
    up_ = false;
}
