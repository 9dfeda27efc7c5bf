#include "miner/submitter.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "support/fake_node.h"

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

class SubmitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        finish();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }
    void start() {
        nodes = std::make_unique<NodeSet>(std::vector<NodeSet::Node>{{primary.http_url(), primary_ws},
                                                                     {backup.http_url(), backup.ws_url()}});
        view = std::make_unique<ChainView>(*nodes, stop, ChainView::Options{});
        submitter = std::make_unique<Submitter>(*nodes, *view, nullptr, stop, backoff);
        wait_for_view(0);
    }
    void finish() {
        stop = true;
        submitter.reset();
        view.reset();
        out += ::testing::internal::GetCapturedStdout();
        err += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }
    // Waits until the view reads this node.
    std::shared_ptr<const ChainSnapshot> wait_for_view(size_t node) {
        std::shared_ptr<const ChainSnapshot> s;
        for (int i = 0; i < 100 && !(s && s->node == node); ++i) s = view->wait_newer(view->seq(), 100);
        EXPECT_TRUE(s && s->node == node);
        return s;
    }
    // Fails the node in use over to the next, as ten unanswered seconds would.
    void fail_over() {
        std::ostringstream lines;
        const size_t from = nodes->current();
        nodes->note_read(from, false, steady_ms() - 20000, steady_ms() - 10000, lines);
    }
    // What the submitter has written to standard error so far (ends the capture and starts another).
    std::string err_so_far() {
        err += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return err;
    }
    OutgoingBlock block(size_t node, const std::string& tag, uint64_t height = 1, const std::string& prev = "genesis") {
        OutgoingBlock b;
        b.node = node;
        b.height = height;
        b.prev_hash = prev;
        b.output = tag;
        b.message = "block " + tag;
        return b;
    }

    FakeNode primary, backup;
    std::string primary_ws = primary.ws_url();
    std::atomic<bool> stop{false};
    // Short pauses between connects: their rule is the back-off's own test.
    Backoff backoff{100, 1000};
    std::unique_ptr<NodeSet> nodes;
    std::unique_ptr<ChainView> view;
    std::unique_ptr<Submitter> submitter;
    std::string out, err;
};

TEST_F(SubmitterTest, ConnectsAtStartAndReconnectsADroppedConnection) {
    primary.edit([](FakeNode::State& s) { s.close_ws_after = 1; });
    start();
    submitter->send(block(0, "a"));
    ASSERT_TRUE(primary.wait_for_messages(1));
    submitter->wait_idle();
    // The node closes after each message; the next block, found on the next
    // tip, reconnects first.
    primary.advance("second");
    for (int i = 0; i < 50 && view->latest()->height != 2; ++i) view->wait_newer(view->seq(), 100);
    submitter->send(block(0, "b", 2, "second"));
    ASSERT_TRUE(primary.wait_for_messages(2));
    finish();
    EXPECT_EQ(primary.messages(), (std::vector<std::string>{"block a", "block b"}));
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=a\n\n[submit] GPU#0 OK ws=1 hash=b\n");
    EXPECT_EQ(err, "[ws] connected: " + primary.ws_url() + "\n[ws] reconnected: " + primary.ws_url() + "\n");
}

// A move to another node starts its connection at once: the back-off that
// piled up against the old node does not carry over.
TEST_F(SubmitterTest, ASwitchConnectsToTheNewNodeWithoutTheOldBackoff) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    backoff = Backoff(60000, 60000);  // the primary's next connect would be a minute away
    start();
    for (int i = 0; i < 100 && err_so_far().find("[ws] connect failed") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fail_over();
    wait_for_view(1);
    submitter->send(block(1, "d"));
    ASSERT_TRUE(backup.wait_for_messages(1)) << "the block waited out the old node's back-off";
    finish();
    EXPECT_NE(err.find("[ws] connected: " + backup.ws_url() + "\n"), std::string::npos) << err;
    EXPECT_NE(out.find("\n[submit] GPU#0 OK ws=1 hash=d\n"), std::string::npos) << out;
}

// A backup whose socket accepts and never answers the handshake does not
// keep the primary from its blocks once every worker is back on it.
TEST_F(SubmitterTest, ASilentBackupDoesNotHoldTheMoveBack) {
    backup.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Silent; });
    start();
    fail_over();
    wait_for_view(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the handshake with the backup is under way
    std::ostringstream lines;
    ASSERT_TRUE(nodes->primary_check_due(steady_ms() + NodeSet::kPrimaryCheckMs));
    nodes->primary_answered(1, 1, lines);
    const int64_t moved = steady_ms();
    wait_for_view(0);
    submitter->send(block(0, "a"));
    ASSERT_TRUE(primary.wait_for_messages(1));
    EXPECT_LT(steady_ms() - moved, WsPlain::kTimeoutMs / 2) << "the block waited for the backup's handshake";
    backup.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Open; });
}

// Blocks that waited for the connection are checked again before they go: a
// height the chain has passed, or one another block already went out for, is
// not sent in a burst.
TEST_F(SubmitterTest, BlocksThatWaitedAreCheckedAgainBeforeTheyGo) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    backoff = Backoff(1000, 1000);
    start();
    // The connect at start failed: the next is a second away. Meanwhile the
    // chain moves on, and blocks of both heights queue up.
    primary.advance("second");
    for (int i = 0; i < 50 && view->latest()->height != 2; ++i) view->wait_newer(view->seq(), 100);
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Open; });
    for (const char* tag : {"b", "c"}) submitter->send(block(0, tag));
    for (const char* tag : {"d", "e", "f"}) submitter->send(block(0, tag, 2, "second"));
    submitter->wait_idle();
    finish();
    EXPECT_EQ(primary.messages(), (std::vector<std::string>{"block d"}));
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=d\n");
    EXPECT_NE(err.find("[submit] GPU#0 block for height 1 not sent: the chain has moved past it (hash=b)\n"),
              std::string::npos)
        << err;
    // Blocks for a tip that already has one waiting are dropped as they
    // come, said once per height: a node down for minutes gets no flood.
    for (const char* height : {"1", "2"}) {
        const std::string line =
            std::string("[submit] a block for height ") + height + " waits to be sent; further blocks for that height are dropped\n";
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    }
}

// A block found before the stop still goes out when the socket is down:
// one bounded reconnect, not a FAIL at once.
TEST_F(SubmitterTest, ABlockFoundBeforeTheStopIsStillSent) {
    primary.edit([](FakeNode::State& s) { s.close_ws_after = 1; });
    start();
    submitter->send(block(0, "a"));
    ASSERT_TRUE(primary.wait_for_messages(1));
    submitter->wait_idle();
    primary.advance("second");
    for (int i = 0; i < 50 && view->latest()->height != 2; ++i) view->wait_newer(view->seq(), 100);
    stop = true;
    submitter->send(block(0, "b", 2, "second"));
    finish();
    EXPECT_EQ(primary.messages(), (std::vector<std::string>{"block a", "block b"}));
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=a\n\n[submit] GPU#0 OK ws=1 hash=b\n");
}

TEST_F(SubmitterTest, NoUrlMeansNoConnectionAndAFailLine) {
    primary_ws = "";
    start();
    submitter->send(block(0, "a"));
    submitter->wait_idle();
    finish();
    EXPECT_EQ(out, "\n[submit] GPU#0 FAIL ws=0 hash=a\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(primary.ws_connections(), 0);
}

TEST_F(SubmitterTest, ABlockCheckedAgainstAnotherNodeIsNotSent) {
    start();
    submitter->send(block(1, "a"));
    submitter->wait_idle();
    finish();
    EXPECT_TRUE(primary.messages().empty());
    EXPECT_TRUE(backup.messages().empty());
    EXPECT_EQ(out, "\n[submit] GPU#0 FAIL ws=0 hash=a\n");
    EXPECT_NE(err.find("[submit] GPU#0 block checked against another node's tip is not sent\n"), std::string::npos);
}

}  // namespace
