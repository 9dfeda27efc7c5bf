#include "miner/verdicts.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include "chain/hex.h"
#include "common/clock.h"

const char* Verdicts::name(Verdict v) {
    switch (v) {
        case Verdict::Accepted: return "accepted";
        case Verdict::Stale: return "stale";
        case Verdict::Rejected: return "rejected";
        case Verdict::Unconfirmed: return "unconfirmed";
    }
    return "?";
}

std::optional<Verdicts::Verdict> Verdicts::judge(const Sent& b, const Read& r, int64_t now_ms, int64_t window_ms) {
    switch (r.kind) {
        case Read::Hash:
            return norm_hex_nopad_lower(r.hash) == norm_hex_nopad_lower(b.hash) ? Verdict::Accepted : Verdict::Stale;
        case Read::Absent:
            // Only an answer given after the whole window says the node went
            // on without the block; an earlier one may just be early.
            if (r.started_ms - b.sent_ms >= window_ms) return Verdict::Rejected;
            return std::nullopt;
        case Read::NoAnswer:
            // Half a window more for a node that failed one read at the end
            // of the window but answers the next.
            if (now_ms - b.sent_ms >= window_ms + window_ms / 2) return Verdict::Unconfirmed;
            return std::nullopt;
    }
    return std::nullopt;
}

Verdicts::Verdicts(NodeSet& nodes, const std::atomic<bool>& stop, int64_t window_ms)
    : nodes_(nodes),
      stop_(stop),
      window_ms_(window_ms),
      clients_(nodes, [this] { return stop_.load(); }, kMinReadMs),
      // Blocks still waiting at the stop get no verdict: no drain. The stop
      // flag is set from a signal handler, which cannot wake the worker.
      pending_([this](Queue::Turn& t) { return pass(t); }, std::chrono::milliseconds(0),
               std::chrono::milliseconds(kPollMs)) {}

Verdicts::~Verdicts() { finish(); }

void Verdicts::finish() { pending_.stop(); }

void Verdicts::expect(Sent b) {
    std::vector<Sent> overflow;
    pending_.add([&](Queue::Items& waiting) {
        waiting.push_back(std::move(b));
        while (waiting.size() > kMaxPending) {
            overflow.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
    });
    for (const Sent& s : overflow) settle(s, Verdict::Unconfirmed);
}

void Verdicts::wait_settled() {
    while (!pending_.wait_idle(std::chrono::milliseconds(100)) && !stop_.load()) {
    }
}

void Verdicts::settle(const Sent& b, Verdict v) {
    if (b.counters) {
        DeviceCounters& c = *b.counters;
        std::atomic<uint64_t>& count = v == Verdict::Accepted ? c.accepted
                                       : v == Verdict::Stale  ? c.stale
                                       : v == Verdict::Rejected ? c.rejected
                                                                : c.unconfirmed;
        count.fetch_add(1);
        if (v == Verdict::Accepted) c.last_accepted_ms.store(steady_ms());
    }
    std::cerr << "[block] GPU#" + std::to_string(b.gpu_index) + " " + name(v) + " height=" + std::to_string(b.height) +
                     " hash=" + b.hash + "\n"
              << std::flush;
}

Verdicts::Read Verdicts::read(const Sent& b, int64_t now_ms) {
    NodeClient& node = clients_.of(b.node);
    // A slow node is waited for, up to what is left of the window (and a
    // while longer for a block whose window has passed: it gets one read).
    node.set_timeout_ms(
        long(std::max<int64_t>(std::min<int64_t>(kMinReadMs, window_ms_), b.sent_ms + window_ms_ - now_ms)));
    Read r;
    r.started_ms = now_ms;
    nlohmann::json record;
    if (node.block(b.height, record)) {
        const auto it = record.is_object() ? record.find("hash") : record.end();
        if (it != record.end() && it->is_string()) {
            r.kind = Read::Hash;
            r.hash = it->get<std::string>();
        } else {
            r.kind = Read::Absent;  // an answer, but no block with a hash there
        }
    } else {
        // A status (a 404 for a height not there yet) is an answer.
        r.kind = node.last_failure_answered() ? Read::Absent : Read::NoAnswer;
    }
    return r;
}

Verdicts::Queue::Next Verdicts::pass(Queue::Turn& t) {
    if (t.items().empty() || stop_.load()) return Queue::Next::wait;
    std::vector<Sent> blocks(std::make_move_iterator(t.items().begin()), std::make_move_iterator(t.items().end()));
    t.items().clear();
    std::vector<Sent> still;
    t.unlocked([&] {
        // One read per height of a node and pass (blocks the node refused
        // pile up at one height); a node that did not answer is not asked
        // again in this pass, so it holds the others no longer.
        std::map<size_t, bool> silent;
        std::map<std::pair<size_t, uint64_t>, Read> reads;
        for (const Sent& b : blocks) {
            if (stop_.load()) {
                still.push_back(b);
                continue;
            }
            const int64_t now = steady_ms();
            Read r;
            const auto done = reads.find({b.node, b.height});
            if (done != reads.end()) r = done->second;
            else if (silent[b.node]) r.started_ms = now;  // NoAnswer
            else r = reads[{b.node, b.height}] = read(b, now);
            if (r.kind == Read::NoAnswer) silent[b.node] = true;
            if (const std::optional<Verdict> v = judge(b, r, steady_ms(), window_ms_)) settle(b, *v);
            else still.push_back(b);
        }
    });
    t.items().insert(t.items().begin(), still.begin(), still.end());
    return Queue::Next::wait;
}
