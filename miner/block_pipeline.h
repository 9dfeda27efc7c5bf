// What happens to a hit between the device and the node, on a thread of its
// own so the device never waits: the freshness check against the node the
// hit's round was built from (a hit on an old tip or difficulty updates the
// snapshot source instead), the processor's check of a GPU's hash, the
// signature, the block document, and the hand-over to the submitter, then a
// 150 ms pause. The first fresh hit of a batch is sent; the batch's others
// could only take the same place, and are dropped as superseded. Every hit
// handed in is a block found, and each one's fate is settled (block_fates.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "chain/signer.h"
#include "common/work_queue.h"
#include "miner/chain_snapshot.h"
#include "miner/hits.h"
#include "miner/node_set.h"
#include "miner/submitter.h"

class BlockPipeline : public HitSink {
public:
    // stop ends the pause.
    BlockPipeline(SnapshotSource& view, NodeSet& nodes, Submitter& submitter, const Signer& signer,
                  const std::atomic<bool>& stop);
    // finish().
    ~BlockPipeline() override;
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // Never blocks. More than kMaxQueued batches waiting means the node's
    // freshness reads are slower than the device finds hits (a very easy
    // target); the oldest batch, whose tip is the likeliest to be old, is
    // dropped as overflow.
    void hand(HitBatch batch) override;
    // Returns once every batch handed so far has been dealt with (tests).
    void wait_idle();
    // Works off the batches handed so far, giving them kDrainMs in all (the
    // freshness reads they need), drops what is left then as stopped, and
    // ends the thread. Batches handed after it are dropped as stopped at once.
    void finish();

    // Bound on each freshness read: a found block must not wait long.
    static constexpr long kFreshnessTimeoutMs = 3000;
    // A freshness check reads the height, the tip and the difficulty.
    static constexpr int kFreshnessReads = 3;
    static constexpr int64_t kPauseMs = 150;
    static constexpr size_t kMaxQueued = 32;
    // What a stopping miner gives the hits it still has: one whole freshness
    // check and the signing after it.
    static constexpr int64_t kDrainMs = kFreshnessReads * kFreshnessTimeoutMs + 1000;

private:
    using Queue = WorkQueue<HitBatch>;
    Queue::Next turn(Queue::Turn& turn);
    void process(const HitBatch& batch);
    // What the chain is now for a block built on round, read from round's node.
    ChainTip chain_now(const ChainSnapshot& round);
    bool confirmed_on_cpu(const HitBatch& batch, const Hit& hit);
    static FoundBlock found(const HitBatch& batch, const Hit& hit);
    static void drop_all(const HitBatch& batch, DropReason reason, const std::string& why);

    SnapshotSource& view_;
    NodeSet& nodes_;
    Submitter& submitter_;
    const Signer signer_;
    const std::atomic<bool>& stop_;
    NodeClients clients_;  // the worker's own, one per node
    Queue queue_;          // last: its worker uses all of the above
};
