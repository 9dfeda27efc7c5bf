#include "miner/verdicts.h"

#include <gtest/gtest.h>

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

TEST(Verdicts, AnUnreachableNodeRejectsOnlyAfterTheWait) {
    NodeApi api("http://127.0.0.1:1", "");
    BlockCounts counts;
    Verdicts v(0, counts, 1000);
    v.expect(4, "ab", 0);
    v.check(api, 10);
    EXPECT_TRUE(v.pending());
    ::testing::internal::CaptureStderr();
    v.check(api, 1000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[block] GPU#0 rejected height=4 hash=ab\n");
}

}  // namespace
