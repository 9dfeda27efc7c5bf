// What became of each block sent: "OK" on the "[submit]" line only means the
// node's socket took the frame. The node that took the block is asked, with a
// client of its own, what holds the block's height:
//   accepted     this block;
//   stale        another block (someone else got there first);
//   rejected     nothing, although the node answered until the end of the
//                verdict window (it saw the block and went on without it);
//   unconfirmed  the node could not be asked (it went away or stays silent)
//                for half a window beyond the window.
// A slow node is waited for: each read may take up to what is left of the
// window, and a block whose window has passed is still read once before it
// is judged on what the node says.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/work_queue.h"
#include "miner/device_counters.h"
#include "miner/node_set.h"

class Verdicts {
public:
    enum class Verdict { Accepted, Stale, Rejected, Unconfirmed };
    static const char* name(Verdict v);

    struct Sent {
        int gpu_index = 0;
        DeviceCounters* counters = nullptr;
        size_t node = 0;  // the node whose socket took it
        uint64_t height = 0;
        std::string hash;  // as the device gave it
        int64_t sent_ms = 0;
    };
    // What one read of the block's height gave.
    struct Read {
        enum Kind { Hash, Absent, NoAnswer } kind = NoAnswer;
        std::string hash;  // Hash: the hash of the block the node holds there
        int64_t started_ms = 0;
    };
    // The verdict on b after read r, at now_ms; none while it is too early to tell.
    static std::optional<Verdict> judge(const Sent& b, const Read& r, int64_t now_ms, int64_t window_ms);

    // Starts the thread that asks; stop ends its reads (blocks still waiting
    // then get no verdict).
    Verdicts(NodeSet& nodes, const std::atomic<bool>& stop, int64_t window_ms = kWindowMs);
    ~Verdicts();
    Verdicts(const Verdicts&) = delete;
    Verdicts& operator=(const Verdicts&) = delete;

    // A block the socket of node b.node took. Any thread.
    void expect(Sent b);
    // Returns once no block waits for a verdict or stop is set (tests).
    void wait_settled();
    // Ends the thread (blocks still waiting then get no verdict).
    void finish();

    static constexpr int64_t kWindowMs = 20000;
    static constexpr int64_t kPollMs = 500;
    static constexpr int64_t kMinReadMs = 5000;
    // Beyond this many blocks waiting (a node that refuses every block
    // while the device finds several a second), the oldest is given up as
    // unconfirmed: it was never asked about.
    static constexpr size_t kMaxPending = 1024;

private:
    using Queue = WorkQueue<Sent>;
    // One pass over every block waiting: those it cannot judge yet wait for
    // the next.
    Queue::Next pass(Queue::Turn& turn);
    void settle(const Sent& b, Verdict v);
    Read read(const Sent& b, int64_t now_ms);

    NodeSet& nodes_;
    const std::atomic<bool>& stop_;
    const int64_t window_ms_;
    NodeClients clients_;  // the worker's own, one per node
    Queue pending_;        // last: its worker uses all of the above
};
