// The chain as the miner read it at one moment, from one node. The chain
// view publishes a new snapshot whenever something a block depends on
// changes; a round keeps a pointer to the snapshot it was built from, and
// everything about that round (its target, its freshness, where its block
// may go) is judged against that snapshot, never against "the latest".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chain/block_template.h"
#include "chain/protocol.h"

struct ChainSnapshot {
    uint64_t seq = 0;   // grows with every publication
    size_t node = 0;    // which of the NodeSet's nodes it was read from
    uint64_t height = 0;  // of the block being mined; its tip is block height - 1
    std::string prev_hash;  // the tip's hash (empty at height 0)
    std::string diff;       // the node's difficulty, normalised
    std::string target;     // what rounds mine against: diff, or DIFF_OVERRIDE
    std::shared_ptr<const TxList> mempool = empty_tx_list();
    RewardSplit reward{0, 0, 0};
};

// Whether two snapshots describe the same work: a block built on one is a
// block built on the other.
inline bool same_work(const ChainSnapshot& a, const ChainSnapshot& b) {
    return a.node == b.node && a.height == b.height && a.prev_hash == b.prev_hash && a.diff == b.diff &&
           a.target == b.target && a.mempool == b.mempool;
}

// Where rounds take their snapshots from: the chain view, or a fixed chain
// where no node is needed (benchmarks).
class SnapshotSource {
public:
    virtual ~SnapshotSource() = default;
    // The latest snapshot, or null while there is nothing to mine on.
    virtual std::shared_ptr<const ChainSnapshot> latest() const = 0;
    // The number of the latest publication (a null one included).
    virtual uint64_t seq() const = 0;
    // Waits up to timeout_ms for a publication after seq; returns the latest.
    virtual std::shared_ptr<const ChainSnapshot> wait_newer(uint64_t seq, int64_t timeout_ms) const = 0;
};
