// What became of each block sent: "OK" on the "[submit]" line only means the
// socket took the frame. The node's chain tells the rest: the block's height
// carries this block's hash (accepted), another block's (stale: someone else
// got there first), or nothing within kWaitMs (rejected).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "node/node_api.h"

struct BlockCounts {
    std::atomic<uint64_t> accepted{0}, stale{0}, rejected{0};
};

class Verdicts {
public:
    Verdicts(int gpu_index, BlockCounts& counts, int64_t wait_ms = kWaitMs)
        : gpu_index_(gpu_index), counts_(counts), wait_ms_(wait_ms) {}

    // A block sent for this height with this hash (as the device gave it). Any thread.
    void expect(uint64_t height, const std::string& hash, int64_t now_ms);
    // Reads the pending blocks' heights through api and settles what it can,
    // with one "[block] GPU#<i> accepted|stale|rejected height=<h> hash=<hash>"
    // line on standard error per block. Called by the chain reader.
    void check(NodeApi& api, int64_t now_ms);
    bool pending() const;

    static constexpr int64_t kWaitMs = 20000;
    // Bound on each read of a pending block's height.
    static constexpr long kReadTimeoutMs = 2000;
    // Blocks waiting beyond this many are judged rejected at once.
    static constexpr size_t kMaxPending = 64;

private:
    struct Sent {
        uint64_t height;
        std::string hash;
        int64_t sent_ms;
    };
    void settle(const Sent& b, const char* verdict, std::atomic<uint64_t>& count);

    const int gpu_index_;
    BlockCounts& counts_;
    const int64_t wait_ms_;
    mutable std::mutex mu_;
    std::vector<Sent> pending_;
};
