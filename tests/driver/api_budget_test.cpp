#include "driver/api_budget.h"

#include <gtest/gtest.h>

namespace {

ApiBudget::Limits small() {
    ApiBudget::Limits l;
    l.requests_per_second = 10;
    l.request_burst = 3;
    l.connections = 2;
    l.accepts_per_second = 100;
    l.accept_burst = 5;
    return l;
}

// Requests of an address: a burst, then one per 1/rate, each address on its
// own; the time given is when the next one may go.
TEST(ApiBudget, RequestsOfAnAddressComeAtItsRate) {
    ApiBudget b(small());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.take_request("a", 1000)) << i;
    EXPECT_FALSE(b.take_request("a", 1000));
    EXPECT_EQ(b.request_ready_ms("a", 1000), 1100);
    EXPECT_TRUE(b.take_request("b", 1000)) << "another address has its own budget";
    EXPECT_FALSE(b.take_request("a", 1099));
    EXPECT_TRUE(b.take_request("a", 1100));
    EXPECT_FALSE(b.take_request("a", 1100));
    // A long pause gives back the burst, never more.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.take_request("a", 60000)) << i;
    EXPECT_FALSE(b.take_request("a", 60000));
    EXPECT_EQ(b.request_ready_ms("unknown", 5), 5) << "an address not seen yet may go at once";
}

TEST(ApiBudget, AnAddressHoldsItsShareOfConnections) {
    ApiBudget b(small());
    EXPECT_TRUE(b.open("a"));
    EXPECT_TRUE(b.open("a"));
    EXPECT_FALSE(b.open("a"));
    EXPECT_TRUE(b.open("b"));
    b.close("a");
    EXPECT_TRUE(b.open("a"));
    b.close("never-opened");  // harmless
}

TEST(ApiBudget, AcceptsComeAtTheirRate) {
    ApiBudget b(small());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(b.take_accept(0)) << i;
    EXPECT_FALSE(b.take_accept(0));
    EXPECT_EQ(b.accept_ready_ms(0), 10);
    EXPECT_TRUE(b.take_accept(10));
}

// Every address a scan or a flood came from is forgotten once it has
// nothing open and its budget is whole again: the table stays small.
TEST(ApiBudget, IdleAddressesAreForgotten) {
    ApiBudget b(small());
    for (int i = 0; i < 1000; ++i) {
        const std::string a = "10.0.0." + std::to_string(i);
        ASSERT_TRUE(b.open(a));
        ASSERT_TRUE(b.take_request(a, 0));
        b.close(a);
    }
    EXPECT_TRUE(b.open("held"));
    EXPECT_EQ(b.tracked(), 1001u);
    b.sweep(50);  // half a token back: not whole yet
    EXPECT_EQ(b.tracked(), 1001u);
    b.sweep(100);
    EXPECT_EQ(b.tracked(), 1u) << "the address with a connection open stays";
}

}  // namespace
