// What happens to a hit between the device and the node, on a thread of its
// own so the device never waits: the freshness check against the node the
// hit's round was built from (a hit on an old tip or difficulty updates the
// chain view instead), the processor's check of a GPU's hash, the signature,
// the block document, and the hand-over to the submitter, then a 150 ms
// pause. The first fresh hit of a batch is sent; the rest are dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "chain/signer.h"
#include "miner/chain_view.h"
#include "miner/hits.h"
#include "miner/node_set.h"
#include "miner/submitter.h"
#include "node/node_api.h"

class BlockPipeline : public HitSink {
public:
    // stop ends the pause; batches handed before the destructor still go
    // through, their freshness reads bounded by kDrainMs in all.
    BlockPipeline(ChainView& view, NodeSet& nodes, Submitter& submitter, const Signer& signer,
                  const std::atomic<bool>& stop);
    // Works off every batch handed so far, then joins.
    ~BlockPipeline() override;
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Never blocks. More than kMaxQueued batches waiting means the node's
    // freshness reads are slower than the device finds hits (a very easy
    // target); the oldest batch, whose tip is the likeliest to be old, goes.
    void hand(HitBatch batch) override;
    // Returns once every batch handed so far has been dealt with (tests).
    void wait_idle();

    // Bound on each freshness read: a found block must not wait long.
    static constexpr long kFreshnessTimeoutMs = 3000;
    static constexpr int64_t kPauseMs = 150;
    static constexpr size_t kMaxQueued = 32;
    // What a stopping miner gives the hits it still has; reads under way
    // then are cut short (and a block whose check was cut short is not sent).
    static constexpr int64_t kDrainMs = 2000;

private:
    void run();
    void process(const HitBatch& batch);
    bool fresh(const HitBatch& batch);
    bool confirmed_on_cpu(const HitBatch& batch, const Hit& hit, const std::string& text);
    NodeApi& client(size_t node);

    ChainView& view_;
    NodeSet& nodes_;
    Submitter& submitter_;
    const Signer signer_;
    const std::atomic<bool>& stop_;
    std::atomic<bool> drain_over_{false};
    std::map<size_t, std::unique_ptr<NodeApi>> clients_;  // this thread's own, one per node
    uint64_t said_for_generation_ = UINT64_MAX;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<HitBatch> queue_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};
