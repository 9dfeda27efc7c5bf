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
#include "node/node_client.h"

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

// The chain as a node describes it now: a freshness read of the node, or
// the latest snapshot.
struct ChainTip {
    size_t node = 0;
    uint64_t height = 0;
    std::string prev_hash;
    bool tip_known = true;  // false: the height moved and its tip could not be read
    std::string diff;       // the node's difficulty, normalised
};

// The chain as snapshot s describes it.
ChainTip tip_of(const ChainSnapshot& s);

// Reads height, tip and difficulty from node (the one base was read from);
// a read that fails leaves base's value in place, except that a new height
// whose tip cannot be read has no tip known. When the height read gets no
// answer at all the other reads are not made: a node that does not answer
// one read will not answer the next, and a found block must not wait for both.
ChainTip read_chain_tip(NodeClient& node, const ChainSnapshot& base);

// Whether a block built on a round of `round` still builds on the chain as
// `now` describes it, and if not, why. The one rule every part that holds a
// found block asks: the block must go to the node it was built from, on the
// same height and tip, and that node's difficulty must be the round's target
// (a block carries its target as its difficulty, and the node takes only its own).
enum class Freshness { Fresh, OtherNode, TipUnknown, Moved, OtherDifficulty };
Freshness freshness(const ChainSnapshot& round, const ChainTip& now);
// Why a block is not fresh, for the line that drops it; round_node names
// the node the round was built from.
std::string stale_reason(Freshness f, const ChainSnapshot& round, const ChainTip& now, const std::string& round_node);

// Whether blocks of the two rounds compete for the same place: the same
// node, height, tip and target. Only one of them can ever be taken.
bool same_slot(const ChainSnapshot& a, const ChainSnapshot& b);
// The snapshot without its mempool: what a found block keeps of its round
// (a block that waits must not keep a mempool of megabytes alive).
std::shared_ptr<const ChainSnapshot> place_of(const ChainSnapshot& s);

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
    // A freshness check of a block built on base found the chain further on:
    // the source may publish that at once, so no further round builds on
    // the old tip.
    virtual void adopt(const ChainSnapshot& base, const ChainTip& now) = 0;
};
