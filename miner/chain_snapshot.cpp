/*
 * Turns snapshots into tips, reads a node's tip into a ChainTip and judges rounds against it.
 * `read_chain_tip` starts from the base snapshot's values, so any read that fails leaves the
 * base's value in place. `freshness` picks one verdict, and `stale_reason` words it for the drop
 * line. `same_slot` and `place_of` tell apart and keep a round's place without its mempool.
 */
#include "miner/chain_snapshot.h"

ChainTip tip_of(const ChainSnapshot& s) {
    ChainTip t;
    t.node = s.node;
    t.height = s.height;
    t.prev_hash = s.prev_hash;
    t.diff = s.diff;
    return t;
}

ChainTip read_chain_tip(NodeClient& node, const ChainSnapshot& base) {
    ChainTip now = tip_of(base);
    std::string hash, why;
    uint64_t h = 0;
    if (node.height(h)) {
        now.height = h;
        // The tip is read even at the same height: the node may have
        // switched to another block there.
        const TipRead tip = h == 0 ? TipRead::NoHash : read_tip(node, h, hash, why);
        // At a new height, a tip that cannot be read is no tip to build on;
        // at the same height the snapshot's tip stands.
        if (h != base.height) now.tip_known = tip != TipRead::Failed;
        if (tip == TipRead::Hash) now.prev_hash = hash;
    } else if (!node.last_failure_answered()) {
        return now;
    }
    std::string d;
    if (read_difficulty(node, d, why)) now.diff = d;
    return now;
}

// Checks run in this order, so a block on a moved chain is Moved even if the difficulty also
// changed.
Freshness freshness(const ChainSnapshot& round, const ChainTip& now) {
    if (now.node != round.node) return Freshness::OtherNode;
    if (!now.tip_known) return Freshness::TipUnknown;
    if (now.height != round.height || now.prev_hash != round.prev_hash) return Freshness::Moved;
    // Compared with the round's target, not its diff: an overridden target is fresh only while it
    // equals the node's difficulty.
    if (now.diff != round.target) return Freshness::OtherDifficulty;
    return Freshness::Fresh;
}

std::string stale_reason(Freshness f, const ChainSnapshot& round, const ChainTip& now, const std::string& round_node) {
    switch (f) {
        case Freshness::Fresh: return "fresh";
        case Freshness::OtherNode: return "built on the chain of " + round_node + ", no longer in use";
        case Freshness::TipUnknown:
            return "the node is at height " + std::to_string(now.height) + " and its tip cannot be read";
        case Freshness::Moved:
            // At the same height the tip itself changed: height 101 reads "another block at height
            // 100".
            return now.height != round.height
                       ? "the chain is at height " + std::to_string(now.height)
                       : "the node switched to another block at height " + std::to_string(now.height - 1);
        case Freshness::OtherDifficulty:
            return "the node's difficulty is " + now.diff + ", the block's " + round.target;
    }
    return "?";
}

bool same_slot(const ChainSnapshot& a, const ChainSnapshot& b) {
    return a.node == b.node && a.height == b.height && a.prev_hash == b.prev_hash && a.target == b.target;
}

std::shared_ptr<const ChainSnapshot> place_of(const ChainSnapshot& s) {
    auto place = std::make_shared<ChainSnapshot>(s);
    place->mempool = empty_tx_list();
    return place;
}
