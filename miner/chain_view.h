// A worker's view of the chain, kept fresh by a thread of its own: height,
// tip and difficulty every 300 ms and the mempool every 2 s, read with the
// same rules the rounds used to apply themselves. Rounds take the latest view
// and never wait for the node, so a slow or silent node costs no hashes; only
// a winning candidate's freshness check still asks the node directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "miner/worker.h"
#include "node/node_api.h"

class ChainView {
public:
    // Starts reading http_url at once; stop ends the reading thread. Blocks
    // awaiting a verdict are followed up at every refresh.
    // With nodes, the view reads whichever node is in use, reports how it
    // answers (which may move every worker to another node) and asks the
    // primary whether it is back.
    ChainView(const std::string& http_url, const std::atomic<bool>& stop, Verdicts* verdicts = nullptr,
              NodeSet* nodes = nullptr);
    ~ChainView();
    ChainView(const ChainView&) = delete;
    ChainView& operator=(const ChainView&) = delete;

    // Copies the latest view into st: height, tip, difficulty, reward split,
    // the node's reachability and, when it changed, the mempool. Never waits
    // for the node.
    void read(ChainState& st);
    // A freshness check found a newer tip or difficulty than the view holds:
    // the view takes it, so the next rounds do not build on the old one.
    void adopt(const ChainState& st);
    // Returns after the next complete chain refresh (tests).
    void wait_for_refresh();

    static constexpr int64_t kPollMs = 300;

private:
    void run();
    void follow_node_set(ChainState& local);

    NodeApi api_;
    const std::atomic<bool>& stop_;
    Verdicts* verdicts_;
    NodeSet* nodes_;
    std::mutex mu_;
    std::condition_variable refreshed_;
    ChainState shared_;  // what read() hands out; guarded by mu_
    uint64_t refreshes_ = 0;
    bool adopted_ = false;
    size_t adopted_from_ = 0;  // the node the adopted state was read from
    std::thread thread_;
};
