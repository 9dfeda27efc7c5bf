#include "miner/chain_view.h"

#include <gtest/gtest.h>

#include "chain/protocol.h"
#include "common/clock.h"
#include "node/node_api.h"
#include "support/fake_node.h"

namespace {

using nlohmann::json;

class ChainViewTest : public ::testing::Test {
protected:
    void start(ChainView::Options options = {}) {
        options.tip_report_ms = 0;
        view = std::make_unique<ChainView>(nodes, stop, options);
    }
    void TearDown() override {
        stop = true;
        view.reset();
    }
    // The first snapshot published, waiting at most ten seconds.
    std::shared_ptr<const ChainSnapshot> first() {
        for (int i = 0; i < 100 && !view->latest(); ++i) view->wait_newer(view->seq(), 100);
        return view->latest();
    }

    FakeNode node, backup;
    NodeSet nodes{{{node.http_url(), node.ws_url()}, {backup.http_url(), backup.ws_url()}}};
    std::atomic<bool> stop{false};
    std::unique_ptr<ChainView> view;
};

// Nothing is mined before the mempool has been asked for: the first
// snapshot carries it.
TEST_F(ChainViewTest, TheFirstSnapshotCarriesTheMempoolTipAndReward) {
    node.edit([](FakeNode::State& s) {
        s.mempool_body = R"([{"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2}])";
        s.diff_body = "{\"diff\":\"00FFff\"}";
    });
    start();
    const auto snap = first();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->mempool->count, 1u);
    EXPECT_EQ(snap->node, 0u);
    EXPECT_EQ(snap->height, 1u);
    EXPECT_EQ(snap->prev_hash, "genesis");
    EXPECT_EQ(snap->diff, "ffff");
    EXPECT_EQ(snap->target, "ffff");
    EXPECT_EQ(snap->reward.miner, reward_split(1).miner);
    EXPECT_TRUE(view->node_up());

    // A new tip is a new snapshot, with the next number.
    node.advance("second");
    const auto next = view->wait_newer(snap->seq, 5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->prev_hash, "second");
    EXPECT_EQ(next->seq, snap->seq + 1);
    EXPECT_EQ(next->reward.miner, reward_split(2).miner);
}

// No block is built on a difficulty the node never served in a readable
// form: every hash would meet a made-up target, and the node would refuse
// each block. The node is named once, and mining starts once it serves one.
TEST_F(ChainViewTest, NothingIsMinedUntilADifficultyIsRead) {
    const struct {
        std::string body;
        std::string why;
    } cases[] = {
        {std::string(200, '[') + std::string(200, ']'), "unreadable /diff reply"},
        {"{\"diff\": 12345}", "its difficulty is not hex text"},
        {"<html><body>502 Bad Gateway</body></html>", "its difficulty is not hex text"},
        {std::string(65, 'f'), "its difficulty is longer than 64 hex digits"},
        {std::string(1 << 20, 'f'), "its difficulty is longer than 64 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        node.edit([&](FakeNode::State& s) { s.diff_body = c.body; });
        ::testing::internal::CaptureStderr();
        start();
        view->wait_for_refresh();
        EXPECT_EQ(view->latest(), nullptr);
        node.edit([&](FakeNode::State& s) { s.diff_body = "{\"diff\":\"00abcd\"}"; });
        const auto snap = first();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->diff, "abcd");
        EXPECT_EQ(err, "[node] " + node.http_url() + " serves no readable difficulty: " + c.why +
                           " (no blocks are built until it does)\n[node] " + node.http_url() +
                           " serves its difficulty again; mining\n");
        stop = true;
        view.reset();
        stop = false;
    }
}

// Once read, a difficulty, height or tip that the node later fails to serve
// (a reply nested deeper than the miner holds, a failed block read at the
// same height) leaves what was read: the snapshot stands, unchanged.
TEST_F(ChainViewTest, AnUnreadableReplyLeavesTheLastReadValues) {
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    const struct {
        const char* name;
        std::function<void(FakeNode::State&)> spoil;
    } cases[] = {
        {"difficulty", [&](FakeNode::State& s) { s.diff_body = nested; }},
        {"height", [&](FakeNode::State& s) { s.height_body = nested; }},
        {"tip at the same height", [](FakeNode::State& s) { s.fail_block_reads = 1000; }},
    };
    for (const auto& c : cases) {
        FakeNode n;
        n.advance("tip");
        NodeSet one{{{n.http_url(), n.ws_url()}}};
        view = std::make_unique<ChainView>(one, stop, ChainView::Options{});
        const auto snap = first();
        ASSERT_TRUE(snap) << c.name;
        ::testing::internal::CaptureStderr();
        n.edit(c.spoil);
        const int blocks_before = n.requests("/block/1");
        view->wait_for_refresh();
        view->wait_for_refresh();
        ::testing::internal::GetCapturedStderr();
        if (std::string(c.name) != "height") {
            EXPECT_GT(n.requests("/block/1"), blocks_before) << c.name;
        }
        ASSERT_TRUE(view->latest()) << c.name;
        EXPECT_EQ(view->latest()->diff, "ffff") << c.name;
        EXPECT_EQ(view->latest()->height, 2u) << c.name;
        EXPECT_EQ(view->latest()->prev_hash, "tip") << c.name;
        EXPECT_EQ(view->latest()->seq, snap->seq) << c.name;
        stop = true;
        view.reset();
        stop = false;
    }
}

// A node that accepts requests and answers nothing is said to have stopped
// answering while its height read still waits (not after every read of the
// poll has timed out), and the poll makes no other read meanwhile.
TEST_F(ChainViewTest, AFrozenNodeIsSaidToHaveStoppedAnsweringWhileTheReadWaits) {
    ChainView::Options options;
    options.read_timeout_ms = 60000;  // the line can only come from the read under way
    start(options);
    ASSERT_TRUE(first());
    ASSERT_TRUE(view->node_up());
    ::testing::internal::CaptureStderr();
    const int diff_reads = node.requests("/diff"), mempool_reads = node.requests("/mempool");
    node.edit([](FakeNode::State& s) { s.hang = true; });
    for (int i = 0; i < 200 && view->node_up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(view->node_up());
    EXPECT_NE(err.find("[node] " + node.http_url() + " stopped answering: no answer for 3 s"), std::string::npos)
        << err;
    EXPECT_LE(node.requests("/diff"), diff_reads + 1) << "a poll whose height read hangs reads nothing else";
    EXPECT_LE(node.requests("/mempool"), mempool_reads + 1);
    node.edit([](FakeNode::State& s) { s.hang = false; });
}

// A poll whose height read fails makes no other read of that node.
TEST_F(ChainViewTest, APollWhoseHeightReadFailsReadsNothingElse) {
    start();
    ASSERT_TRUE(first());
    ::testing::internal::CaptureStderr();
    node.edit([](FakeNode::State& s) { s.height_body = "not a height"; });
    view->wait_for_refresh();
    const int diff_reads = node.requests("/diff"), block_reads = node.requests("/block/0");
    view->wait_for_refresh();
    view->wait_for_refresh();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(node.requests("/diff"), diff_reads);
    EXPECT_EQ(node.requests("/block/0"), block_reads);
}

// The read that moves every worker to the backup says nothing more of the
// primary: no "cannot reach" line follows the move while the backup is mined.
TEST_F(ChainViewTest, AFailoverIsNotFollowedByALineAboutTheNodeLeft) {
    NodeSet moving{{{"http://127.0.0.1:1", ""}, {backup.http_url(), backup.ws_url()}}};
    std::ostringstream lines;
    moving.note_read(0, false, steady_ms() - NodeSet::kFailoverMs + 100, steady_ms(), lines);
    ::testing::internal::CaptureStderr();
    view = std::make_unique<ChainView>(moving, stop, ChainView::Options{});
    const auto snap = first();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->node, 1u);
    const size_t moved = err.find("every worker moves to " + backup.http_url());
    ASSERT_NE(moved, std::string::npos) << err;
    EXPECT_EQ(err.find("cannot reach http://127.0.0.1:1", moved), std::string::npos) << err;
}

// A mempool the node answers with but the miner cannot use (over its cap)
// leaves the last one read in every block; the operator is told why once,
// and once when the node's mempool can be used again.
TEST_F(ChainViewTest, AnUnusableMempoolLeavesTheLastOneReadAndSaysWhy) {
    node.edit([](FakeNode::State& s) {
        s.mempool_body = R"([{"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2}])";
    });
    ChainView::Options options;
    options.mempool_ms = 0;
    start(options);
    const auto snap = first();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->mempool->count, 1u);
    ::testing::internal::CaptureStderr();
    node.edit([](FakeNode::State& s) { s.mempool_body = "[" + std::string(NodeApi::kMaxMempoolReplyBytes - 1, ' ') + "]"; });
    for (int i = 0; i < 3; ++i) view->wait_for_refresh();
    EXPECT_EQ(view->latest()->mempool, snap->mempool);
    node.edit([](FakeNode::State& s) { s.mempool_body = "[]"; });
    for (int i = 0; i < 2; ++i) view->wait_for_refresh();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(view->latest()->mempool->count, 0u);
    const std::string gone = "[mempool] " + node.http_url() +
                             " serves no usable mempool: reply larger than 16 MiB (blocks carry the last one read: 1 "
                             "transactions)\n";
    const std::string back = "[mempool] " + node.http_url() + " serves a usable mempool again\n";
    EXPECT_EQ(err, gone + back);
}

// The node moves to another block at the same height: the next snapshot
// builds on it, or every later block would be refused.
TEST_F(ChainViewTest, AnotherTipAtTheSameHeightIsFollowed) {
    node.advance("first");
    start();
    const auto snap = first();
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->prev_hash, "first");
    node.edit([](FakeNode::State& s) { s.blocks.back() = {{"hash", "rival"}}; });
    const auto next = view->wait_newer(snap->seq, 5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->prev_hash, "rival");
    EXPECT_EQ(next->height, snap->height);
}

// A node whose height runs ahead of the blocks it serves is named once, and
// nothing is mined on a tip that cannot be read.
TEST_F(ChainViewTest, AHeightAheadOfTheBlocksIsReportedOnceAndNotMined) {
    node.edit([](FakeNode::State& s) { s.height_body = "{\"height\":5}"; });
    ::testing::internal::CaptureStderr();
    start();
    view->wait_for_refresh();
    view->wait_for_refresh();
    EXPECT_EQ(view->latest(), nullptr);
    node.edit([](FakeNode::State& s) {
        s.height_body.clear();
        s.blocks.push_back({{"hash", "b1"}});
        s.blocks.push_back({{"hash", "b2"}});
        s.blocks.push_back({{"hash", "b3"}});
        s.blocks.push_back({{"hash", "b4"}});
        s.height = 5;
    });
    const auto snap = first();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->prev_hash, "b4");
    EXPECT_EQ(err, "[node] " + node.http_url() + " claims height 5 but its tip, block 4, cannot be read: HTTP status 404 "
                   "(no blocks are built until it can)\n[node] " + node.http_url() + " serves its tip again; mining\n");
}

TEST_F(ChainViewTest, ANodeThatNeverAnsweredIsNamedAndMinedOnceItAnswers) {
    node.edit([](FakeNode::State& s) { s.height_body = "not a height"; });
    ::testing::internal::CaptureStderr();
    start();
    view->wait_for_refresh();
    EXPECT_EQ(view->latest(), nullptr);
    EXPECT_FALSE(view->node_up());
    node.edit([](FakeNode::State& s) { s.height_body.clear(); });
    ASSERT_TRUE(first());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[node] cannot reach " + node.http_url() +
                  ": unreadable /height reply (waiting for it; no blocks are built until it answers)\n[node] " +
                  node.http_url() + " answers; mining\n");
}

// A freshness check that read the node further on is published at once;
// the reader's own refresh begun before it cannot take it back.
TEST_F(ChainViewTest, AnAdoptedReadingIsPublishedAtOnce) {
    start();
    const auto snap = first();
    ASSERT_TRUE(snap);
    ChainTip r;
    r.node = snap->node;
    r.height = 2;
    r.prev_hash = "newer";
    r.diff = "ffff";
    view->adopt(*snap, r);
    const auto adopted = view->latest();
    EXPECT_EQ(adopted->prev_hash, "newer");
    EXPECT_EQ(adopted->seq, snap->seq + 1);
    EXPECT_EQ(adopted->reward.miner, reward_split(2).miner);
    view->adopt(*snap, r);
    EXPECT_EQ(view->latest()->seq, adopted->seq) << "the same reading twice is one publication";

    // A check of an older round, which read the node before the view moved
    // on, cannot take the view back; nor does a tip that could not be read
    // leave every device without a chain.
    ChainTip older = r;
    older.prev_hash = "older";
    view->adopt(*snap, older);
    EXPECT_EQ(view->latest()->prev_hash, "newer");
    ChainTip unknown = r;
    unknown.height = 3;
    unknown.tip_known = false;
    view->adopt(*adopted, unknown);
    ASSERT_TRUE(view->latest());
    EXPECT_EQ(view->latest()->seq, adopted->seq);
}

TEST_F(ChainViewTest, AnOverrideIsTheTargetAndTheNodesDifficultyIsKept) {
    ChainView::Options options;
    options.diff_override = "1";
    start(options);
    const auto snap = first();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->target, "1");
    EXPECT_EQ(snap->diff, "ffff");
}

// After a move to the backup, snapshots come from the backup's chain, and
// nothing read from the old node stands.
TEST_F(ChainViewTest, SnapshotsFollowTheNodeInUse) {
    backup.edit([](FakeNode::State& s) {
        s.blocks.push_back({{"hash", "backup-tip"}});
        s.height = 2;
    });
    start();
    const auto snap = first();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->node, 0u);
    ::testing::internal::CaptureStderr();
    std::ostringstream lines;
    nodes.note_read(0, false, -20000, -10000, lines);
    ASSERT_EQ(nodes.current(), 1u);
    std::shared_ptr<const ChainSnapshot> moved;
    for (int i = 0; i < 50 && (!moved || moved->node != 1); ++i) moved = view->wait_newer(view->seq(), 100);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->node, 1u);
    EXPECT_EQ(moved->prev_hash, "backup-tip");
    EXPECT_EQ(moved->height, 2u);
}

}  // namespace
