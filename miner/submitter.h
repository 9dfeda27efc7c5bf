// Sends blocks to the node in use over its WebSocket, on a thread of its own,
// so hashing never waits on the network. The submitter owns the one
// WebSocket connection: it connects at start, follows every switch of the
// node set at once (a new node's connection starts without the old one's
// back-off), and reconnects with a back-off of 1 s doubling to 30 s when the
// node is down. A block goes only to the node its round was built from, and
// a block that had to wait for the connection is checked against the chain
// view before it goes: one for a height the chain has passed is dropped with
// a line instead of being sent in a burst.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "miner/backoff.h"
#include "miner/chain_view.h"
#include "miner/device_counters.h"
#include "miner/node_set.h"
#include "miner/verdicts.h"
#include "node/ws_plain.h"

struct OutgoingBlock {
    int gpu_index = 0;
    DeviceCounters* counters = nullptr;
    size_t node = 0;  // the node whose tip it was checked against
    uint64_t height = 0;
    std::string prev_hash;
    std::string output;   // the hash as the device gave it, for the "[submit]" line
    std::string message;  // the block event
};

class Submitter {
public:
    // verdicts, when given, follows up every block a socket took. stop ends
    // back-off waits and leaves a connect kDrainConnectMs more: blocks queued
    // before the destructor still go out, with one bounded connect when the
    // socket is down.
    Submitter(NodeSet& nodes, ChainView& view, Verdicts* verdicts, const std::atomic<bool>& stop,
              Backoff backoff = Backoff());
    ~Submitter();
    Submitter(const Submitter&) = delete;
    Submitter& operator=(const Submitter&) = delete;

    // Never blocks on the network. A block for the same tip as one already
    // waiting is dropped (said once per height); when kMaxQueued blocks
    // already wait, the oldest is given up with a FAIL line.
    void send(OutgoingBlock block);
    // Returns once every block sent so far has been dealt with (tests).
    void wait_idle();

    // More blocks than this waiting means the node has been unreachable for
    // a long time; the oldest are stale by then.
    static constexpr size_t kMaxQueued = 16;
    // The one connect a stopping miner makes for the blocks it still has.
    static constexpr int kDrainConnectMs = 3000;

private:
    struct Queued {
        OutgoingBlock block;
        int64_t queued_ms = 0;
    };
    void run();
    void follow_node_set();
    bool connect(bool first);
    // Whether a stop came more than kDrainConnectMs ago (the first call
    // after it starts that clock).
    bool stopping_connect_over();
    void deliver(Queued& q);
    bool still_fresh(const OutgoingBlock& b) const;
    void report(const OutgoingBlock& b, bool ok);

    NodeSet& nodes_;
    ChainView& view_;
    Verdicts* verdicts_;
    const std::atomic<bool>& stop_;
    // The submitter thread's own.
    std::unique_ptr<WsPlain> ws_;
    size_t ws_node_ = 0;
    uint64_t generation_ = 0;
    Backoff backoff_;
    std::atomic<int64_t> stop_seen_ms_{-1};
    // When the current connection came up: a block queued before it waited.
    int64_t connected_ms_ = 0;
    // Once stopping, a connect that failed is not made again.
    bool stopped_connect_failed_ = false;
    // The last block delivered: a waiting block for the same height on the
    // same tip would only be refused.
    size_t sent_node_ = SIZE_MAX;
    uint64_t sent_height_ = 0;
    std::string sent_prev_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    // The block being delivered (while busy_), for the same-tip check of send().
    const OutgoingBlock* delivering_ = nullptr;
    // The height a "waits to be sent" line was last written for.
    size_t said_waiting_node_ = SIZE_MAX;
    uint64_t said_waiting_height_ = 0;
    bool busy_ = false;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};
