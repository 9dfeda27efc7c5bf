/*
 * Checks the block reward split against worked values. It also checks, across heights up to 30
 * million, that the dev share is 7 percent of the reward rounded half up and never exceeds it.
 */
#include "chain/protocol.h"

#include <gtest/gtest.h>

namespace {

TEST(RewardSplit, WorkedValues) {
    const struct {
        uint64_t height, reward, dev, miner;
    } cases[] = {
        {0, 10000000, 700000, 9300000},    {1, 9999990, 699999, 9299991},     {1000, 9990005, 699300, 9290705},
        {100000, 9048374, 633386, 8414988}, {500000, 6065307, 424571, 5640736}, {1000000, 3678794, 257516, 3421278},
        {5000000, 67379, 4717, 62662},      {20000000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const RewardSplit r = reward_split(c.height);
        EXPECT_EQ(r.reward, c.reward) << c.height;
        EXPECT_EQ(r.dev, c.dev) << c.height;
        EXPECT_EQ(r.miner, c.miner) << c.height;
    }
    for (uint64_t h = 0; h < 30000000; h += 7919) {
        const RewardSplit r = reward_split(h);
        ASSERT_LE(r.dev, r.reward);
        // For example, reward 9999990 gives (69999930 + 50) / 100 = 699999, leaving the miner
        // 9299991, as in the table.
        ASSERT_EQ(r.dev, (r.reward * 7 + 50) / 100) << h;  // 7 %, halves up
    }
}

}  // namespace
