#include "miner/verdicts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/fake_node.h"

namespace {

using nlohmann::json;

TEST(Verdicts, AcceptedStaleAndRejectedFromTheNodesChain) {
    FakeNode node;
    node.edit([](FakeNode::State& s) {
        s.blocks = {json{{"hash", "genesis"}}, json{{"hash", "00ab12"}}, json{{"hash", "ffee"}}};
        s.height = 3;
    });
    NodeApi api(node.http_url(), "");
    BlockCounts counts;
    Verdicts v(3, counts, 1000);
    v.expect(1, "0000ab12", 0);         // the node's hash, with the device's leading zeros
    v.expect(2, std::string(64, '1'), 0);  // another block took height 2
    v.expect(5, std::string(64, '2'), 0);  // nothing there yet
    ::testing::internal::CaptureStderr();
    v.check(api, 500);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[block] GPU#3 accepted height=1 hash=0000ab12\n"
              "[block] GPU#3 stale height=2 hash=" + std::string(64, '1') + "\n");
    EXPECT_TRUE(v.pending());
    ::testing::internal::CaptureStderr();
    v.check(api, 999);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "still within the wait";
    ::testing::internal::CaptureStderr();
    v.check(api, 1000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[block] GPU#3 rejected height=5 hash=" + std::string(64, '2') + "\n");
    EXPECT_FALSE(v.pending());
    EXPECT_EQ(counts.accepted.load(), 1u);
    EXPECT_EQ(counts.stale.load(), 1u);
    EXPECT_EQ(counts.rejected.load(), 1u);
}

// A node that does not answer is asked once per pass, not once per pending
// block, and with a short timeout: the chain reader must not wait long.
TEST(Verdicts, AnUnansweringNodeIsAskedOnceAndRejectsOnlyAfterTheWait) {
    std::atomic<int> connections{0};
    LoopbackServer silent([&](int fd) {
        ++connections;
        LoopbackServer::read_head(fd);  // then says nothing until the client gives up
        char c;
        ::recv(fd, &c, 1, 0);
    });
    NodeApi api(silent.url("http"), "");
    BlockCounts counts;
    Verdicts v(0, counts, 1000);
    for (uint64_t h : {4, 5, 6}) v.expect(h, "ab", 0);
    const auto t0 = std::chrono::steady_clock::now();
    v.check(api, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(Verdicts::kReadTimeoutMs + 1500));
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(api.timeout_ms, 10000) << "the client's own timeout is restored";
    EXPECT_TRUE(v.pending());
    ::testing::internal::CaptureStderr();
    v.check(api, 1000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[block] GPU#0 rejected height=4 hash=ab\n[block] GPU#0 rejected height=5 hash=ab\n"
              "[block] GPU#0 rejected height=6 hash=ab\n");
}

}  // namespace
