// Sends one worker's blocks to the node on a thread of its own, so hashing
// never waits on the network: a stalled handshake, a dropped connection or a
// node that is down costs the device nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "miner/verdicts.h"
#include "node/node_api.h"

class Submitter {
public:
    // Uses api.ws and api.ws_url from its own thread from now on; the owner
    // keeps using only the HTTP side. stop ends back-off waits and stalled
    // connects; blocks still queued then go out if the connection is up.
    // node: the index (in the worker's NodeSet) of the node api's WebSocket
    // URL belongs to.
    Submitter(NodeApi& api, int gpu_index, const std::atomic<bool>& stop, size_t node = 0);
    // Tries every queued block (bounded by the stop flag and the client's
    // time-outs), then joins.
    ~Submitter();
    Submitter(const Submitter&) = delete;
    Submitter& operator=(const Submitter&) = delete;

    // Queues a block event message; output is the hash as the device gave it,
    // for the "[submit]" line. Never blocks on the network. When kMaxQueued
    // blocks are already waiting the oldest is given up with a FAIL line.
    void submit(std::string message, std::string output, uint64_t height = 0, size_t node = 0);
    // Every worker moved to another node: later blocks go to this WebSocket,
    // and a block checked against the old node's tip is never sent to it.
    void use_node(size_t node, const std::string& ws_url);
    // Returns once every queued block has been tried.
    void wait_idle();

    // More blocks than this waiting means the node has been unreachable for
    // a long time; the oldest are stale by then.
    static constexpr size_t kMaxQueued = 16;

    // When set, every block the node's socket took is followed up there.
    Verdicts* verdicts = nullptr;

private:
    struct Job {
        std::string message, output;
        uint64_t height = 0;
        size_t node = 0;
    };
    void run();
    bool deliver(const std::string& message);
    bool ensure_connected();
    void wait_for_backoff();
    void report(const Job& job, bool ok);

    NodeApi& api_;
    std::string ws_url_;  // of the node in use; the submitter thread's own copy
    size_t node_ = 0;
    bool switch_pending_ = false;
    std::string pending_ws_url_;
    size_t pending_node_ = 0;
    const int gpu_index_;
    const std::atomic<bool>& stop_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool quit_ = false;
    // After a failed connect the next one waits 1 s, doubling to 30 s, so a
    // node that is down is not hammered; a success resets it.
    int64_t backoff_ms_ = 0;
    int64_t next_connect_ms_ = 0;
    std::thread thread_;
};
