#include "miner/submitter.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "miner/chain_view.h"
#include "node/ws_plain.h"
#include "support/fake_node.h"

namespace {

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
        if (submitter) submitter->finish();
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
    // A block found on a round of this node, height, tip and target.
    OutgoingBlock block(size_t node, const std::string& tag, uint64_t height = 1, const std::string& prev = "genesis",
                        const std::string& target = "ffff") {
        auto round = std::make_shared<ChainSnapshot>();
        round->node = node;
        round->height = height;
        round->prev_hash = prev;
        round->diff = round->target = target;
        OutgoingBlock b;
        b.found = {0, &counters, height, tag};
        b.round = std::move(round);
        b.message = "block " + tag;
        return b;
    }
    // The line that drops a block.
    static std::string dropped(const std::string& reason, uint64_t height, const std::string& tag) {
        return "[block] GPU#0 dropped " + reason + " height=" + std::to_string(height) + " hash=" + tag;
    }
    // Waits until the view's latest snapshot is at this height.
    void wait_for_height(uint64_t h) {
        for (int i = 0; i < 100 && !(view->latest() && view->latest()->height == h); ++i)
            view->wait_newer(view->seq(), 100);
    }

    FakeNode primary, backup;
    std::string primary_ws = primary.ws_url();
    std::atomic<bool> stop{false};
    // Short pauses between connects: their rule is the back-off's own test.
    Backoff backoff{100, 1000};
    std::unique_ptr<NodeSet> nodes;
    std::unique_ptr<ChainView> view;
    std::unique_ptr<Submitter> submitter;
    DeviceCounters counters;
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
    wait_for_height(2);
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
    EXPECT_NE(err.find("[ws] connect failed: " + primary.ws_url() + "\n[ws] reason: HTTP status 503\n"),
              std::string::npos)
        << err;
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
// block for a height the chain has passed is dropped as stale, and one for
// a place another block holds or waits for as superseded; none goes in a burst.
TEST_F(SubmitterTest, BlocksThatWaitedAreCheckedAgainBeforeTheyGo) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    backoff = Backoff(1000, 1000);
    start();
    // The connect at start failed: the next is a second away. Meanwhile the
    // chain moves on, and blocks of both heights queue up.
    primary.advance("second");
    wait_for_height(2);
    for (const char* tag : {"b", "c"}) submitter->send(block(0, tag));
    for (const char* tag : {"d", "e", "f"}) submitter->send(block(0, tag, 2, "second"));
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Open; });
    ASSERT_TRUE(primary.wait_for_messages(1));
    submitter->wait_idle();
    finish();
    EXPECT_EQ(primary.messages(), (std::vector<std::string>{"block d"}));
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=d\n");
    EXPECT_NE(err.find(dropped("stale", 1, "b") + " (the chain is at height 2)\n"), std::string::npos) << err;
    // c went as stale, or as superseded while b still waited: one fate either way.
    EXPECT_NE(err.find(dropped("stale", 1, "c")) == std::string::npos,
              err.find(dropped("superseded", 1, "c")) == std::string::npos)
        << err;
    for (const char* tag : {"e", "f"}) EXPECT_NE(err.find(dropped("superseded", 2, tag)), std::string::npos) << err;
    EXPECT_EQ(counters.sent.load() + counters.dropped_total(), 5u);
    // While the node is down every batch may find a block for the same
    // place: said once, not once a block.
    const std::string waits = "[submit] a block for height 2 waits to be sent";
    EXPECT_EQ(err.find(waits), err.rfind(waits)) << err;
}

// The difficulty changes at the same tip while a block waits for the
// socket: the waiting block (built for the old target) is stale, and a
// block for the new target is a block for another place, not one to drop.
TEST_F(SubmitterTest, ANewDifficultyAtTheSameTipIsAnotherPlace) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    start();
    submitter->send(block(0, "old"));
    primary.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"fff0\"}"; });
    for (int i = 0; i < 100 && view->latest()->diff != "fff0"; ++i) view->wait_newer(view->seq(), 100);
    submitter->send(block(0, "new", 1, "genesis", "fff0"));
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Open; });
    ASSERT_TRUE(primary.wait_for_messages(1));
    submitter->wait_idle();
    finish();
    EXPECT_EQ(primary.messages(), (std::vector<std::string>{"block new"}));
    EXPECT_NE(out.find("\n[submit] GPU#0 FAIL ws=0 hash=old\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[submit] GPU#0 OK ws=1 hash=new\n"), std::string::npos) << out;
    EXPECT_NE(err.find(dropped("stale", 1, "old") + " (the node's difficulty is fff0, the block's ffff)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("superseded"), std::string::npos) << err;
}

// A socket refused for a few seconds while the node's HTTP side answers:
// the block waits for it, the connection is tried every second however long
// the back-off has grown, and the block goes as soon as the socket is back.
TEST_F(SubmitterTest, ABlockWaitsForTheSocketAsLongAsItIsFresh) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    backoff = Backoff(1000, 30000);
    start();
    submitter->send(block(0, "a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_TRUE(primary.messages().empty());
    const int64_t opened = steady_ms();
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Open; });
    ASSERT_TRUE(primary.wait_for_messages(1)) << "the block was given up";
    EXPECT_LT(steady_ms() - opened, 3 * Submitter::kWaitingRetryMs) << "the back-off held a waiting block";
    finish();
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=a\n");
    EXPECT_EQ(counters.sent.load(), 1u);
    // Said as the back-off allows (after 1, 2 and 4 s), not once a try.
    const std::string failed = "[ws] reconnect failed: " + primary.ws_url() + "\n[ws] reason: HTTP status 503\n";
    size_t lines = 0;
    for (size_t at = err.find(failed); at != std::string::npos; at = err.find(failed, at + 1)) ++lines;
    EXPECT_GE(lines, 1u) << err;
    EXPECT_LE(lines, 3u) << err;
}

// A node that takes the connection and cuts off the block each time it comes
// (one larger than it takes): the block is not sent every second for as long
// as the chain stays, but given up as refused after a few tries.
TEST_F(SubmitterTest, ABlockTheNodeCutsOffEachTimeIsGivenUpAsRefused) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Cut; });
    start();
    OutgoingBlock big = block(0, "big");
    big.message.assign(48 << 20, 'x');  // beyond what the sockets' buffers hold
    submitter->send(std::move(big));
    submitter->wait_idle();
    finish();
    EXPECT_EQ(primary.cuts(), Submitter::kMaxSendFailures);
    EXPECT_EQ(counters.dropped[size_t(DropReason::refused)].load(), 1u);
    EXPECT_EQ(out, "\n[submit] GPU#0 FAIL ws=0 hash=big\n");
    EXPECT_NE(err.find(dropped("refused", 1, "big") + " (the node ended the connection each time it was sent (4 times; "),
              std::string::npos)
        << err;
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
    wait_for_height(2);
    stop = true;
    submitter->send(block(0, "b", 2, "second"));
    finish();
    EXPECT_EQ(primary.messages(), (std::vector<std::string>{"block a", "block b"}));
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=a\n\n[submit] GPU#0 OK ws=1 hash=b\n");
}

// What cannot go at the stop (its one connect refused) is dropped as
// stopped, with its FAIL line; what comes after the submitter finished too.
TEST_F(SubmitterTest, WhatCannotGoAtTheStopIsDroppedAsStopped) {
    primary.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    start();
    stop = true;
    submitter->send(block(0, "a"));
    finish();
    submitter->send(block(0, "late", 1, "genesis", "fff0"));
    finish();
    EXPECT_EQ(out, "\n[submit] GPU#0 FAIL ws=0 hash=a\n\n[submit] GPU#0 FAIL ws=0 hash=late\n");
    EXPECT_NE(err.find(dropped("stopped", 1, "a")), std::string::npos) << err;
    EXPECT_NE(err.find(dropped("stopped", 1, "late")), std::string::npos) << err;
    EXPECT_EQ(counters.dropped[size_t(DropReason::stopped)].load(), 2u);
}

TEST_F(SubmitterTest, NoUrlMeansNoConnectionAndAFailLine) {
    primary_ws = "";
    start();
    submitter->send(block(0, "a"));
    submitter->wait_idle();
    finish();
    EXPECT_EQ(out, "\n[submit] GPU#0 FAIL ws=0 hash=a\n");
    EXPECT_EQ(err, dropped("no-ws", 1, "a") + " (no WebSocket URL to send it to)\n");
    EXPECT_EQ(primary.ws_connections(), 0);
    EXPECT_EQ(counters.dropped[size_t(DropReason::no_ws)].load(), 1u);
}

TEST_F(SubmitterTest, ABlockCheckedAgainstAnotherNodeIsNotSent) {
    start();
    submitter->send(block(1, "a"));
    submitter->wait_idle();
    finish();
    EXPECT_TRUE(primary.messages().empty());
    EXPECT_TRUE(backup.messages().empty());
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(dropped("stale", 1, "a") + " (built on the chain of " + backup.http_url() +
                       ", no longer in use)\n"),
              std::string::npos)
        << err;
}

}  // namespace
