// The one freshness rule every holder of a found block asks, and the place
// a block takes: node, height, tip and target, and nothing else.
#include "miner/chain_snapshot.h"

#include <gtest/gtest.h>

namespace {

// Sets only the fields a block's place and freshness depend on. diff and target are separate
// arguments so an overridden target can differ from the node's difficulty.
ChainSnapshot round_of(size_t node, uint64_t height, const std::string& tip, const std::string& diff,
                       const std::string& target) {
    ChainSnapshot s;
    s.node = node;
    s.height = height;
    s.prev_hash = tip;
    s.diff = diff;
    s.target = target;
    return s;
}

// Builds the node's reading from a snapshot whose target equals diff. tip_known false stands for a
// height whose tip block could not be read.
ChainTip chain(size_t node, uint64_t height, const std::string& tip, const std::string& diff, bool tip_known = true) {
    ChainTip t = tip_of(round_of(node, height, tip, diff, diff));
    t.tip_known = tip_known;
    return t;
}

// Each case checks both the verdict and the sentence stale_reason gives for it, with "N0" as the
// name of the round's node. The "same height" case names height 6, one below the round's height of
// 7.
TEST(Freshness, Table) {
    const ChainSnapshot round = round_of(0, 7, "aa", "ffff", "ffff");
    const ChainSnapshot overridden = round_of(0, 7, "aa", "ffff", "1");
    const struct {
        const char* name;
        // The reference binds to round or overridden, which outlive the table.
        const ChainSnapshot& round;
        ChainTip now;
        Freshness f;
        std::string why;
    } cases[] = {
        {"the same chain", round, chain(0, 7, "aa", "ffff"), Freshness::Fresh, "fresh"},
        {"another node in use", round, chain(1, 7, "aa", "ffff"), Freshness::OtherNode,
         "built on the chain of N0, no longer in use"},
        {"a new height", round, chain(0, 8, "bb", "ffff"), Freshness::Moved, "the chain is at height 8"},
        {"a new height whose tip cannot be read", round, chain(0, 8, "aa", "ffff", false), Freshness::TipUnknown,
         "the node is at height 8 and its tip cannot be read"},
        {"another block at the same height", round, chain(0, 7, "cc", "ffff"), Freshness::Moved,
         "the node switched to another block at height 6"},
        {"the difficulty changed at the same tip", round, chain(0, 7, "aa", "fff0"), Freshness::OtherDifficulty,
         "the node's difficulty is fff0, the block's ffff"},
        // The block carries its round's target as its difficulty: an
        // override is fresh only where the node's difficulty is that target.
        {"an override the node does not serve", overridden, chain(0, 7, "aa", "ffff"), Freshness::OtherDifficulty,
         "the node's difficulty is ffff, the block's 1"},
        {"an override the node now serves", overridden, chain(0, 7, "aa", "1"), Freshness::Fresh, "fresh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(freshness(c.round, c.now), c.f) << c.name;
        EXPECT_EQ(stale_reason(freshness(c.round, c.now), c.round, c.now, "N0"), c.why) << c.name;
    }
}

// The reading derived from a snapshot by tip_of must be fresh for that same snapshot, shown here
// with node 2 and height 9.
TEST(Freshness, ASnapshotIsFreshForItsOwnRounds) {
    ChainSnapshot s = round_of(2, 9, "t", "ab", "ab");
    EXPECT_EQ(freshness(s, tip_of(s)), Freshness::Fresh);
}

TEST(SameSlot, NodeHeightTipAndTargetAndNothingElse) {
    const ChainSnapshot a = round_of(0, 7, "aa", "ffff", "ffff");
    ChainSnapshot later = a;
    // seq, mempool and reward all differ from a, and same_slot must still match.
    later.seq = 5;
    later.mempool = nullptr;
    later.reward = {1, 2, 3};
    EXPECT_TRUE(same_slot(a, later)) << "what the block carries besides its place does not matter";
    // Each of these differs from a in exactly one field: node, height, tip, or target (diff stays
    // ffff).
    const ChainSnapshot others[] = {round_of(1, 7, "aa", "ffff", "ffff"), round_of(0, 8, "aa", "ffff", "ffff"),
                                    round_of(0, 7, "bb", "ffff", "ffff"), round_of(0, 7, "aa", "ffff", "fff0")};
    for (const ChainSnapshot& o : others) EXPECT_FALSE(same_slot(a, o)) << o.node << o.height << o.prev_hash << o.target;
}

}  // namespace
