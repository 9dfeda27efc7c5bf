/*
 * Checks that meets_target compares a 64-digit hash with a target as big-endian numbers and that
 * equality counts as meeting it. The target may be shorter and in either case, and reads as if
 * zero-padded on the left.
 */
#include "chain/target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MeetsTarget, BigEndianComparisonTable) {
    // For example, "0001" followed by 60 zeros is 2^240, one above a target of 60 f digits, so it
    // fails.
    const std::string zeros63(63, '0');
    const struct {
        std::string hash, target;
        bool meets;
    } cases[] = {
        {std::string(64, 'f'), std::string(64, 'f'), true},
        {std::string(64, '0'), "0", true},
        {zeros63 + "1", "1", true},
        {zeros63 + "2", "1", false},
        {"0000" + std::string(60, 'f'), std::string(60, 'f'), true},
        {"0001" + std::string(60, '0'), std::string(60, 'f'), false},
        {std::string(64, 'f'), "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe", false},
        {"00ab" + std::string(60, '0'), "AB" + std::string(60, '0'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(meets_target(c.hash, c.target), c.meets) << c.hash << " vs " << c.target;
}

}  // namespace
