#include "miner/verdicts.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/clock.h"
#include "support/fake_node.h"

namespace {

using nlohmann::json;
using V = Verdicts::Verdict;

// The rule, step by step on a clock the test gives: a block sent at 1000
// with a 20 s window.
TEST(Verdicts, JudgeTable) {
    Verdicts::Sent b;
    b.hash = "0000ab12";
    b.sent_ms = 1000;
    const int64_t window = 20000;
    const struct {
        Verdicts::Read::Kind kind;
        std::string hash;
        int64_t started, now;
        std::optional<V> verdict;
    } cases[] = {
        // The height holds this block (the node drops leading zeros) or another.
        {Verdicts::Read::Hash, "ab12", 1500, 1600, V::Accepted},
        {Verdicts::Read::Hash, "AB12", 90000, 90000, V::Accepted},
        {Verdicts::Read::Hash, "ab13", 1500, 1600, V::Stale},
        // Nothing there yet: only an answer given after the whole window says rejected.
        {Verdicts::Read::Absent, "", 1500, 1600, std::nullopt},
        {Verdicts::Read::Absent, "", 20999, 23000, std::nullopt},
        {Verdicts::Read::Absent, "", 21000, 21100, V::Rejected},
        // No answer: unconfirmed once the window and half a window more have
        // passed (a read that failed just then is asked again), never rejected.
        {Verdicts::Read::NoAnswer, "", 1500, 20999, std::nullopt},
        {Verdicts::Read::NoAnswer, "", 21000, 21000, std::nullopt},
        {Verdicts::Read::NoAnswer, "", 30999, 30999, std::nullopt},
        {Verdicts::Read::NoAnswer, "", 31000, 31000, V::Unconfirmed},
    };
    for (const auto& c : cases) {
        Verdicts::Read r;
        r.kind = c.kind;
        r.hash = c.hash;
        r.started_ms = c.started;
        EXPECT_EQ(Verdicts::judge(b, r, c.now, window), c.verdict) << c.hash << " " << c.started << " " << c.now;
    }
}

class VerdictsTest : public ::testing::Test {
protected:
    std::string run(int64_t window_ms, const std::vector<Verdicts::Sent>& blocks) {
        ::testing::internal::CaptureStderr();
        {
            Verdicts verdicts(nodes, stop, window_ms);
            for (const auto& b : blocks) verdicts.expect(b);
            verdicts.wait_settled();
        }
        return ::testing::internal::GetCapturedStderr();
    }
    Verdicts::Sent sent(size_t node, uint64_t height, const std::string& hash) {
        Verdicts::Sent b;
        b.gpu_index = 3;
        b.counters = &counters;
        b.node = node;
        b.height = height;
        b.hash = hash;
        b.sent_ms = steady_ms();
        return b;
    }

    FakeNode primary, backup;
    NodeSet nodes{{{primary.http_url(), primary.ws_url()}, {backup.http_url(), backup.ws_url()}}};
    std::atomic<bool> stop{false};
    DeviceCounters counters;
};

// Each block is asked of the node that took it, whichever node is in use by
// then: the backup that accepted a block says so after the move back.
TEST_F(VerdictsTest, TheNodeThatTookTheBlockIsAsked) {
    primary.edit([](FakeNode::State& s) { s.blocks.push_back({{"hash", "ffee"}}); });
    backup.edit([](FakeNode::State& s) {
        s.blocks = {json{{"hash", "genesis"}}, json{{"hash", "00ab12"}}, json{{"hash", "ffee"}}};
        s.height = 3;
    });
    ASSERT_EQ(nodes.current(), 0u);
    const std::string err = run(60000, {sent(1, 1, "0000ab12"), sent(1, 2, std::string(64, '1'))});
    EXPECT_EQ(err, "[block] GPU#3 accepted height=1 hash=0000ab12\n"
                   "[block] GPU#3 stale height=2 hash=" + std::string(64, '1') + "\n");
    EXPECT_EQ((std::vector<uint64_t>{counters.accepted, counters.stale, counters.rejected, counters.unconfirmed}),
              (std::vector<uint64_t>{1, 1, 0, 0}));
    EXPECT_EQ(primary.requests("/block/1"), 0);
}

// A node that answers every read after two seconds is waited for: its
// blocks are accepted, not judged rejected for its slowness.
TEST_F(VerdictsTest, ASlowNodeIsWaitedFor) {
    primary.edit([](FakeNode::State& s) {
        s.blocks.push_back({{"hash", "aa"}});
        s.height = 2;
        s.delay_ms = 2000;
    });
    EXPECT_EQ(run(3000, {sent(0, 1, "00aa")}), "[block] GPU#3 accepted height=1 hash=00aa\n");
}

// Nothing at the block's height until the window ends, from a node that
// answers: rejected. A node that cannot be asked: unconfirmed.
TEST_F(VerdictsTest, RejectedWhenTheNodeAnswersWithoutItUnconfirmedWhenItCannotBeAsked) {
    EXPECT_EQ(run(1000, {sent(0, 7, "00aa")}), "[block] GPU#3 rejected height=7 hash=00aa\n");
    backup.edit([](FakeNode::State& s) { s.hang = true; });
    EXPECT_EQ(run(1000, {sent(1, 7, "00bb"), sent(1, 8, "00cc")}),
              "[block] GPU#3 unconfirmed height=7 hash=00bb\n[block] GPU#3 unconfirmed height=8 hash=00cc\n");
    EXPECT_EQ(counters.rejected.load(), 1u);
    EXPECT_EQ(counters.unconfirmed.load(), 2u);
    backup.edit([](FakeNode::State& s) { s.hang = false; });
}

}  // namespace
