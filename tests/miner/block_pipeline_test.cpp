// The block pipeline on its own, with hit batches handed in by hand: each of
// its guards is seen without the worker's in front of it, and every block
// found ends in exactly one fate, said and counted.
#include "miner/block_pipeline.h"

#include <gtest/gtest.h>

#include "chain/hex.h"
#include "common/clock.h"
#include "miner/chain_view.h"
#include "miner/round.h"
#include "support/fake_node.h"

namespace {

class BlockPipelineTest : public ::testing::Test {
public:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(make_signer(std::string(63, '0') + "1", signer, why));
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override { finish(false); }
    void start() {
        nodes = std::make_unique<NodeSet>(std::vector<NodeSet::Node>{{node.http_url(), node.ws_url()},
                                                                     {backup.http_url(), backup.ws_url()}});
        view = std::make_unique<ChainView>(*nodes, stop, ChainView::Options{});
        submitter = std::make_unique<Submitter>(*nodes, *view, nullptr, stop);
        pipeline = std::make_unique<BlockPipeline>(*view, *nodes, *submitter, signer, stop);
        for (int i = 0; i < 100 && !view->latest(); ++i) view->wait_newer(view->seq(), 100);
        ASSERT_TRUE(view->latest());
    }
    void finish(bool capture_again = true) {
        stop = true;
        if (pipeline) pipeline->finish();
        if (submitter) submitter->finish();
        out += ::testing::internal::GetCapturedStdout();
        err += ::testing::internal::GetCapturedStderr();
        pipeline.reset();
        submitter.reset();
        view.reset();
        if (!capture_again) return;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }
    // A batch of n hits of a round built on snapshot s; hashes are given,
    // not computed (a CPU device's hits are not checked again).
    HitBatch batch(const std::shared_ptr<const ChainSnapshot>& s, size_t n, bool needs_cpu_check = false) {
        Round round;
        prepare_round(s, signer.pub_hex, signer.pub_hex, 1700000000000, steady_ms(), n, round);
        HitBatch b;
        b.gpu_index = 0;
        b.needs_cpu_check = needs_cpu_check;
        b.counters = counters;
        b.tmpl = round.tmpl;
        for (size_t i = 0; i < n; ++i) b.hits.push_back({round.nonces[i], std::string(63, '0') + char('1' + i)});
        return b;
    }
    std::string dropped(const std::string& reason) const { return "[block] GPU#0 dropped " + reason + " height="; }
    size_t count(const std::string& text, const std::string& what) const {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    FakeNode node, backup;
    Signer signer;
    std::atomic<bool> stop{false};
    DeviceCounters own;
    DeviceCounters* counters = &own;
    std::unique_ptr<NodeSet> nodes;
    std::unique_ptr<ChainView> view;
    std::unique_ptr<Submitter> submitter;
    std::unique_ptr<BlockPipeline> pipeline;
    std::string out, err;
};

// Each guard alone: what the chain is when the batch is checked decides.
TEST_F(BlockPipelineTest, EveryHitEndsInOneFate) {
    const struct {
        const char* name;
        size_t hits;
        bool needs_cpu_check;
        std::function<void(BlockPipelineTest&)> before;  // after the round was built, before its hits are checked
        uint64_t sent;
        DropReason reason;
        uint64_t dropped;
        std::string why;
    } cases[] = {
        {"fresh", 1, false, nullptr, 1, DropReason::stale, 0, ""},
        {"a batch's other hits take the same place", 3, false, nullptr, 1, DropReason::superseded, 2,
         "another block of its batch went first"},
        {"the tip moved", 2, false, [](BlockPipelineTest& t) { t.node.advance("newer"); }, 0, DropReason::stale, 2,
         "(the chain is at height 2)"},
        {"the difficulty changed at the same tip", 1, false,
         [](BlockPipelineTest& t) { t.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"fff0\"}"; }); }, 0,
         DropReason::stale, 1, "(the node's difficulty is fff0, the block's ffff)"},
        {"another node in use", 1, false,
         [](BlockPipelineTest& t) {
             std::ostringstream lines;
             t.nodes->note_read(0, false, steady_ms() - 20000, steady_ms() - 10000, lines);
         },
         0, DropReason::stale, 1, ", no longer in use)"},
        {"a GPU's hash the processor does not reproduce", 2, true, nullptr, 0, DropReason::cpu_check, 2,
         "(the processor computed "},
    };
    for (const auto& c : cases) {
        DeviceCounters fates;
        counters = &fates;
        node.edit([](FakeNode::State& s) { s = FakeNode::State(); });
        out.clear();
        err.clear();
        stop = false;
        start();
        HitBatch b = batch(view->latest(), c.hits, c.needs_cpu_check);
        if (c.before) c.before(*this);
        pipeline->hand(std::move(b));
        pipeline->wait_idle();
        submitter->wait_idle();
        finish();
        EXPECT_EQ(counters->found.load(), c.hits) << c.name;
        EXPECT_EQ(counters->sent.load(), c.sent) << c.name;
        EXPECT_EQ(counters->dropped[size_t(c.reason)].load(), c.dropped) << c.name;
        EXPECT_EQ(counters->sent.load() + counters->dropped_total(), c.hits) << c.name << ": a hit without a fate";
        EXPECT_EQ(count(err, "[block] GPU#0 dropped "), c.dropped) << c.name << "\n" << err;
        EXPECT_EQ(count(out, "[submit] GPU#0 OK ws=1"), c.sent) << c.name;
        if (c.dropped) {
            EXPECT_NE(err.find(dropped(drop_reason_name(c.reason))), std::string::npos) << c.name << err;
        }
        EXPECT_NE(err.find(c.why), std::string::npos) << c.name << "\n" << err;
    }
    EXPECT_EQ(node.messages().size(), 2u) << "the fresh cases' blocks, one each";
}

// A round's target is its own: a batch built on a target the node does not
// serve (an override) is stale at the node, however well its hashes meet it.
TEST_F(BlockPipelineTest, ABlockGoesOnlyWithTheNodesDifficulty) {
    start();
    auto overridden = std::make_shared<ChainSnapshot>(*view->latest());
    overridden->target = "1";
    pipeline->hand(batch(overridden, 1));
    pipeline->wait_idle();
    finish();
    EXPECT_TRUE(node.messages().empty());
    EXPECT_NE(err.find(dropped("stale") + "1 hash=" + std::string(63, '0') + "1 (the node's difficulty is ffff, "
                                                                            "the block's 1)"),
              std::string::npos)
        << err;
}

// A batch for a place a block already waits for (the node's socket is
// down) is not rendered into blocks only to be dropped: its hits are
// superseded before, and the waiting block is what goes once the socket is back.
TEST_F(BlockPipelineTest, HitsForAPlaceABlockWaitsForAreSupersededBeforeTheyAreRendered) {
    node.edit([](FakeNode::State& s) { s.ws = FakeNode::Ws::Refuse; });
    start();
    const auto s = view->latest();
    pipeline->hand(batch(s, 1));
    pipeline->wait_idle();
    pipeline->hand(batch(s, 3));
    pipeline->wait_idle();
    EXPECT_EQ(counters->dropped[size_t(DropReason::superseded)].load(), 3u);
    node.edit([](FakeNode::State& st) { st.ws = FakeNode::Ws::Open; });
    ASSERT_TRUE(node.wait_for_messages(1));
    finish();
    EXPECT_EQ(counters->sent.load(), 1u);
    EXPECT_EQ(count(err, "another block for its place waits to be sent"), 3u) << err;
    EXPECT_EQ(count(err, "[submit] a block for height 1 waits to be sent"), 1u) << err;
}

// A slow node (1 s a read) still gets the block found just before the stop:
// the drain allows for the freshness reads it must make.
TEST_F(BlockPipelineTest, TheDrainAllowsForTheReadsItMustMake) {
    start();
    const auto s = view->latest();
    node.edit([](FakeNode::State& st) { st.delay_ms = 1000; });
    pipeline->hand(batch(s, 1));
    stop = true;
    pipeline->finish();
    submitter->finish();
    finish();
    EXPECT_EQ(node.messages().size(), 1u) << err;
    EXPECT_EQ(counters->sent.load(), 1u);
}

// Batches beyond what is kept while the node is slow, and batches handed
// after the pipeline finished, are dropped with a line and counted.
TEST_F(BlockPipelineTest, OverflowAndTheStopAreFatesToo) {
    start();
    const auto s = view->latest();
    node.edit([](FakeNode::State& st) { st.hang = true; });
    for (size_t i = 0; i < BlockPipeline::kMaxQueued + 3; ++i) pipeline->hand(batch(s, 1));
    EXPECT_GE(counters->dropped[size_t(DropReason::overflow)].load(), 2u);
    // Stale by the time they are read: no block, no pause after it.
    node.advance("newer");
    node.edit([](FakeNode::State& st) { st.hang = false; });
    pipeline->wait_idle();
    pipeline->finish();
    pipeline->hand(batch(s, 2));
    finish();
    EXPECT_EQ(counters->found.load(), BlockPipeline::kMaxQueued + 5);
    EXPECT_EQ(counters->dropped[size_t(DropReason::stopped)].load(), 2u);
    EXPECT_EQ(counters->sent.load() + counters->dropped_total(), counters->found.load());
    EXPECT_EQ(count(err, dropped("overflow")), counters->dropped[size_t(DropReason::overflow)].load()) << err;
}

}  // namespace
