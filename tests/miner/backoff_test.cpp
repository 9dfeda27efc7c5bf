#include "miner/backoff.h"

#include <gtest/gtest.h>

namespace {

// The pause before the next connect, step by step on a clock the test gives.
TEST(Backoff, DoublesFromOneSecondToThirtyAndResets) {
    Backoff b;
    EXPECT_TRUE(b.ready(0));
    EXPECT_EQ(b.wait_ms(0), 0) << "nothing failed yet: no wait";
    const struct {
        int64_t failed_at, ready_at;
    } steps[] = {{0, 1000}, {1000, 3000}, {3000, 7000}, {7000, 15000}, {15000, 31000}, {31000, 61000}, {61000, 91000}};
    for (const auto& s : steps) {
        b.failed(s.failed_at);
        EXPECT_FALSE(b.ready(s.ready_at - 1)) << s.failed_at;
        EXPECT_TRUE(b.ready(s.ready_at)) << s.failed_at;
        EXPECT_EQ(b.wait_ms(s.failed_at), s.ready_at - s.failed_at);
    }
    b.reset();
    EXPECT_TRUE(b.ready(61001));
    EXPECT_EQ(b.wait_ms(61001), 0);
    EXPECT_EQ(b.delay_ms(), 0);
}

}  // namespace
