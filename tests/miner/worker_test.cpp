// The hashing loop as the miner runs it: the worker on a scripted device,
// with the chain view, block pipeline and submitter on their own threads
// against a fake node on real sockets.
#include "miner/worker.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <future>
#include <map>

#include "chain/block.h"
#include "chain/hex.h"
#include "chain/target.h"
#include "chain/protocol.h"
#include "common/clock.h"
#include "gpu/hashing/reference_hash.h"
#include "gpu/cpu/cpu_backend.h"
#include "miner/round.h"
#include "node/http_ws_client.h"
#include "support/miner_core.h"
#include "support/pow_oracle.h"

namespace {

using nlohmann::json;

json submitted_block(const std::string& message) {
    const std::string prefix = "{\"event\":\"block\",\"data\":";
    EXPECT_EQ(message.rfind(prefix, 0), 0u);
    EXPECT_EQ(message.back(), '}');
    return json::parse(message.substr(prefix.size(), message.size() - prefix.size() - 1));
}

std::vector<uint8_t> tag_of_value(uint8_t low) {
    std::vector<uint8_t> tag(32, 0);
    tag[31] = low;
    return tag;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        core.finish();
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
    }
    // Stops the core and gives what it wrote.
    void finish() {
        core.finish();
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
    }

    MinerCore core;
    std::string out, err;
};

// One batch whose every hash meets the target: its first candidate is
// signed and sent once, and the rest of the batch is dropped.
TEST_F(WorkerTest, TheFirstFreshHitOfABatchIsSignedAndSentOnce) {
    core.allowed = 1;
    core.start();
    ASSERT_TRUE(core.node.wait_for_messages(1));
    ASSERT_TRUE(core.reached(2));
    core.settle();
    EXPECT_EQ(core.node.messages().size(), 1u) << "the rest of the batch is dropped";
    EXPECT_EQ(core.worker.hashes.load(), 4u);
    const std::string message = core.node.messages()[0];
    const json block = submitted_block(message);
    EXPECT_EQ(block["hash"], "0");
    EXPECT_EQ(block["prev_hash"], "genesis");
    EXPECT_EQ(block["diff"], "ffff");
    EXPECT_EQ(block["transactions"][1]["amount"], reward_split(1).miner);
    // The signature verifies over SHA-256 of the canonical text.
    std::string why;
    EXPECT_TRUE(verify_text_signature(canonical_msg(block), block["signature"], core.signer.pub_hex, why)) << why;
    // The message is exactly the prefix, the document and the closing brace.
    EXPECT_EQ(message, "{\"event\":\"block\",\"data\":" + build_block_for_submit(block, block["signature"], "0") + "}");
    finish();
    EXPECT_EQ(out, "\n[submit] GPU#0 OK ws=1 hash=" + std::string(64, '0') + "\n");
}

// A hash is judged against the target of the round it belongs to. Here the
// difficulty goes easy and back while the device hashes a round of the hard
// one: that round's hashes (which meet only the easy target) are no hits,
// and no block whose hash misses its own difficulty ever goes out.
TEST_F(WorkerTest, AHitIsJudgedAgainstItsOwnRoundsTarget) {
    core.script.tag = tag_of_value(2);  // meets "ffff", misses "1"
    core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });
    core.allowed = 1;
    core.on_batch = [&](int n) {
        if (n != 1) return;
        // The view sees the easy difficulty, and the node is hard again
        // before the round's hashes are looked at.
        const uint64_t seq = core.view->seq();
        core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"ffff\"}"; });
        const auto easy = core.view->wait_newer(seq, 5000);
        EXPECT_EQ(easy->diff, "ffff");
        core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });
    };
    core.start();
    ASSERT_TRUE(core.reached(2));
    core.allow(6);
    ASSERT_TRUE(core.reached(8));
    core.settle();
    for (const std::string& m : core.node.messages()) {
        const json block = submitted_block(m);
        EXPECT_TRUE(meets_target(block["hash"], block["diff"])) << m;
    }
    EXPECT_TRUE(core.node.messages().empty());
}

// The node's tip moves while the device hashes: the hit is stale, nothing is
// sent, and the rounds after it build on the new tip with its reward.
TEST_F(WorkerTest, AStaleHitMovesTheViewAndTheNextRoundsBuildOnTheNewTip) {
    core.allowed = 1;
    core.on_batch = [&](int n) {
        if (n == 1) core.node.advance("newtip");
    };
    core.start();
    ASSERT_TRUE(core.reached(2));
    core.settle();
    EXPECT_TRUE(core.node.messages().empty());
    ASSERT_TRUE(core.view->latest());
    EXPECT_EQ(core.view->latest()->prev_hash, "newtip");
    core.allow(1 << 20);
    ASSERT_TRUE(core.node.wait_for_messages(1));
    const json block = submitted_block(core.node.messages()[0]);
    EXPECT_EQ(block["prev_hash"], "newtip");
    EXPECT_EQ(block["transactions"][0]["amount"], reward_split(2).dev);
    EXPECT_EQ(block["transactions"][1]["amount"], reward_split(2).miner);
}

// An override target that is not the node's difficulty is mined but never
// sent; one equal to it is.
TEST_F(WorkerTest, AnOverrideTargetGoesOutOnlyWhenItIsTheNodesDifficulty) {
    core.view_options.diff_override = std::string(64, 'f');
    core.allowed = 4;
    core.start();
    ASSERT_TRUE(core.reached(5));
    core.settle();
    EXPECT_TRUE(core.node.messages().empty());
    EXPECT_EQ(core.worker.hashes.load(), 16u);
    finish();

    MinerCore same;
    same.view_options.diff_override = "ffff";
    same.start();
    EXPECT_TRUE(same.node.wait_for_messages(1));
}

// A failing device is reported, rebuilt after a pause and said to work again;
// its failed batch is not counted.
TEST_F(WorkerTest, AFailingDeviceIsReportedRebuiltAndCounted) {
    core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });  // no hits
    core.script.tag = tag_of_value(0xff);
    size_t units = 0;
    core.script.on_create = [&](size_t) { ++units; };
    // The first batch fails, on the device's own thread.
    core.on_batch = [&](int n) { core.script.throw_message = n == 1 ? "device lost" : ""; };
    core.allowed = 4;
    core.start();
    ASSERT_TRUE(core.reached(5));
    finish();
    EXPECT_EQ(core.worker.counters.device_errors.load(), 1u);
    EXPECT_EQ(units, 2u) << "the unit is rebuilt after the failure";
    // The submitter's thread connects beside the device's: its line may
    // come before or after the device's.
    const std::string connected = "[ws] connected: " + core.node.ws_url() + "\n";
    ASSERT_NE(err.find(connected), std::string::npos) << err;
    err.erase(err.find(connected), connected.size());
    EXPECT_EQ(err, "\n[gpu] error: device lost\n[gpu] GPU#0 works again\n");
}

// A device in its pause after a failure is failing, not hung: its calls
// returned, and nothing is in flight for a watchdog to time however long the
// pause. It mines again after the rebuild, and is stopped once it returned.
TEST_F(WorkerTest, ADeviceInItsRebuildPauseIsFailingNotHung) {
    core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });  // no hits
    core.script.tag = tag_of_value(0xff);
    core.rebuild = Backoff(3000, 3000);
    core.on_batch = [&](int n) { core.script.throw_message = n == 1 ? "device lost" : ""; };
    core.start();
    auto kind = [&] { return core.worker.state.kind(); };
    for (int i = 0; i < 100 && kind() != DeviceState::Kind::failing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kind(), DeviceState::Kind::failing);
    while (kind() == DeviceState::Kind::failing) {
        const DeviceState::View v = core.worker.state.read();
        EXPECT_EQ(DeviceState::pending(v, steady_ms() + 3600 * 1000).what, DeviceState::Pending::nothing);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(core.reached(4));
    EXPECT_EQ(kind(), DeviceState::Kind::mining);
    finish();
    EXPECT_EQ(kind(), DeviceState::Kind::stopped);
}

// The release after a failed batch is a driver call, and after a fault it
// can hang: a device stuck in it is timed like the batch that failed (a
// watchdog would call it hung), not shown failing forever.
TEST_F(WorkerTest, AReleaseThatHangsAfterAFailureIsTimedLikeABatch) {
    core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });  // no hits
    core.script.tag = tag_of_value(0xff);
    std::atomic<bool> armed{false}, holding{false}, let_go{false};
    core.script.on_synchronize = [&] {
        if (!armed.exchange(false)) return;
        holding = true;
        while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // Not the first batch after the unit's build, which is timed like a build.
    core.on_batch = [&](int n) {
        core.script.throw_message = n == 3 ? "device lost" : "";
        if (n == 3) armed = true;
    };
    core.start();
    for (int i = 0; i < 500 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(holding.load());
    const DeviceState::Pending p = DeviceState::pending(core.worker.state.read(), steady_ms() + 60000);
    EXPECT_EQ(p.what, DeviceState::Pending::batch);
    EXPECT_GE(p.for_ms, 60000);
    let_go = true;
    ASSERT_TRUE(core.reached(5));
}

// A device that lost its context is reset, not only released (a rebuild on
// a lost context fails forever), and comes back; one that loses it again
// after every reset is given up on, so the miner can be restarted.
TEST_F(WorkerTest, ALostContextIsResetAndAHopelessDeviceGivenUp) {
    core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });  // no hits
    core.script.tag = tag_of_value(0xff);
    core.use_drills("sticky@3");
    core.allowed = 8;
    core.start();
    ASSERT_TRUE(core.reached(8));
    finish();
    EXPECT_EQ(core.worker.counters.device_errors.load(), 1u);
    EXPECT_NE(err.find("every call fails until the device is reset"), std::string::npos) << err;
    EXPECT_NE(err.find("[gpu] GPU#0 works again\n"), std::string::npos) << err;

    MinerCore hopeless;
    hopeless.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"1\"}"; });
    hopeless.script.tag = tag_of_value(0xff);
    hopeless.use_drills("sticky@2,sticky@3,sticky@4,sticky@5,sticky@6");
    std::promise<std::string> gave_up;
    hopeless.worker.give_up = [&](const std::string& why) { gave_up.set_value(why); };
    hopeless.start();
    auto why = gave_up.get_future();
    ASSERT_EQ(why.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(why.get(), "[gpu] GPU#0 lost its context 4 times in a row; it cannot be recovered in this process");
}

// A GPU whose hash the processor does not reproduce: nothing is sent, and
// each hit checked is counted.
TEST_F(WorkerTest, AGpuHitThatFailsTheProcessorsCheckIsNotSent) {
    core.script.needs_cpu_check = true;
    core.allowed = 1;
    core.start();
    ASSERT_TRUE(core.reached(2));
    core.settle();
    EXPECT_TRUE(core.node.messages().empty());
    EXPECT_EQ(core.worker.counters.cpu_check_failures.load(), 4u) << "every hit of the batch was checked";
    finish();
    const std::string line = "\n[gpu] error: GPU#0 result failed CPU verification (device " + std::string(64, '0');
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 4u) << err;
}

// Reads of the node belong to the pipeline: with a node that takes a second
// to answer each read and a hit in every batch, the device keeps hashing
// while the first block waits for its freshness check.
TEST_F(WorkerTest, ASlowNodeNeverHoldsTheDevice) {
    core.start();
    ASSERT_TRUE(core.view->wait_newer(0, 5000));
    core.node.edit([](FakeNode::State& s) { s.delay_ms = 1000; });
    ASSERT_TRUE(core.node.wait_for_messages(1));
    std::lock_guard<std::mutex> lock(core.gate_mu);
    EXPECT_GE(core.started, 50) << "batches done while the first block's freshness reads waited";
}

// The protocol is the node set's business: with addresses only its factory
// understands, every part still reaches the node (the chain is read, a
// block goes out, its verdict is asked), so no part reaches a node but
// through a client the set made.
TEST_F(WorkerTest, EveryPartReachesTheNodeOnlyThroughTheNodeSetsClients) {
    const std::map<std::string, std::string> real = {{"node:0", core.node.http_url()},
                                                     {"node:0/socket", core.node.ws_url()},
                                                     {"node:1", core.backup.http_url()},
                                                     {"node:1/socket", core.backup.ws_url()}};
    core.addresses = {{"node:0", "node:0/socket"}, {"node:1", "node:1/socket"}};
    std::atomic<int> made{0};
    core.factory = [&](const std::string& read, const std::string& submit, std::function<bool()> abort) {
        ++made;
        return HttpWsClient::make(real.at(read), real.at(submit), std::move(abort));
    };
    core.verdict_window_ms = 200;
    core.allowed = 1;
    core.start();
    ASSERT_TRUE(core.node.wait_for_messages(1));
    for (int i = 0; i < 500 && core.node.requests("/block/1") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(core.node.requests("/block/1"), 0) << "the block's verdict was asked";
    EXPECT_GE(made.load(), 4) << "the chain view, the pipeline, the submitter and the verdicts";
}

// Entries of the mempool that cannot be put in a block are left out; the
// others are mined, in the node's order.
TEST_F(WorkerTest, UnusableMempoolEntriesAreLeftOutAndTheRestMined) {
    const std::string good = R"({"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2})";
    const std::string bad = R"({"sender":"c","receiver":"d","amount":"15","signature":"t","nonce":3,"timestamp":4})";
    core.node.edit([&](FakeNode::State& s) { s.mempool_body = "[" + bad + "," + good + "]"; });
    core.start();
    ASSERT_TRUE(core.node.wait_for_messages(1));
    const json block = submitted_block(core.node.messages()[0]);
    ASSERT_EQ(block["transactions"].size(), 3u);
    EXPECT_EQ(block["transactions"][0], json::parse(good));
    finish();
    EXPECT_NE(err.find("[mempool] left out transaction #0 {\"amount\":\"15\","), std::string::npos) << err;
}

// Until the node has answered there is nothing to build on: the device
// waits (and says so, for the status page), and starts once the node answers.
TEST_F(WorkerTest, NothingIsHashedBeforeTheNodeAnswers) {
    core.node.edit([](FakeNode::State& s) { s.height_body = "not a height"; });
    core.start();
    core.view->wait_for_refresh();
    core.view->wait_for_refresh();
    EXPECT_TRUE(sleep_unless_done(5000, [&] { return core.worker.state.kind() == DeviceState::Kind::waiting; }, 10));
    EXPECT_EQ(core.worker.hashes.load(), 0u);
    {
        std::lock_guard<std::mutex> lock(core.gate_mu);
        EXPECT_EQ(core.started, 0);
    }
    core.node.edit([](FakeNode::State& s) { s.height_body.clear(); });
    ASSERT_TRUE(core.node.wait_for_messages(1));
    EXPECT_EQ(submitted_block(core.node.messages()[0])["prev_hash"], "genesis");
    EXPECT_NE(core.worker.state.kind(), DeviceState::Kind::waiting);
}

// A GPU whose hit the processor confirms: the real CPU device standing in
// for a GPU computes true tags, so the check passes and the block goes out.
class GpuStandin : public zembrel::gpu::Backend {
public:
    GpuStandin() : cpu_(zembrel::gpu::make_cpu_backend()) {}
    const char* name() const override { return "gpu-standin"; }
    bool hitsNeedCpuCheck() const override { return true; }
    std::vector<std::string> enumerate() override { return cpu_->enumerate(); }
    std::unique_ptr<zembrel::gpu::UnitImpl> createUnit(const zembrel::gpu::Device& d, const zembrel::argon2::Config& c,
                                                       size_t batch, bool s, bool p) override {
        return cpu_->createUnit(d, c, batch, s, p);
    }
    bool memInfo(const zembrel::gpu::Device& d, size_t* f, size_t* t) override { return cpu_->memInfo(d, f, t); }
    void synchronize(const zembrel::gpu::Device& d) override { cpu_->synchronize(d); }

private:
    std::unique_ptr<zembrel::gpu::Backend> cpu_;
};

TEST_F(WorkerTest, AGpuHitThatPassesTheProcessorsCheckIsSent) {
    std::vector<std::unique_ptr<zembrel::gpu::Backend>> backends;
    backends.push_back(std::make_unique<GpuStandin>());
    core.global = std::make_unique<zembrel::gpu::GlobalContext>(std::move(backends));
    core.hasher = std::make_unique<GpuHasher>(&core.global->getAllDevices()[0], false, true);
    core.hasher->init(*core.global);
    core.node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"" + std::string(64, 'f') + "\"}"; });
    core.start();
    ASSERT_TRUE(core.node.wait_for_messages(1));
    const json block = submitted_block(core.node.messages()[0]);
    EXPECT_EQ(block["hash"], norm_hex_nopad_lower(oracle_pow_tag(canonical_msg(block))));
    EXPECT_EQ(core.worker.counters.cpu_check_failures.load(), 0u);
}

}  // namespace

namespace {

// A chain whose snapshot a test swaps, and a sink that keeps what it is
// handed: the worker's own guard, seen without the pipeline's behind it.
class SwappableChain : public SnapshotSource {
public:
    void set(std::shared_ptr<const ChainSnapshot> s) {
        std::lock_guard<std::mutex> lock(mu_);
        auto c = std::make_shared<ChainSnapshot>(*s);
        c->seq = ++seq_;
        latest_ = std::move(c);
    }
    std::shared_ptr<const ChainSnapshot> latest() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return latest_;
    }
    uint64_t seq() const override {
        std::lock_guard<std::mutex> lock(mu_);
        return seq_;
    }
    std::shared_ptr<const ChainSnapshot> wait_newer(uint64_t, int64_t ms) const override {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 10)));
        return latest();
    }
    void adopt(const ChainSnapshot&, const ChainTip&) override {}

private:
    mutable std::mutex mu_;
    std::shared_ptr<const ChainSnapshot> latest_;
    uint64_t seq_ = 0;
};

class KeptHits : public HitSink {
public:
    void hand(HitBatch b) override {
        std::lock_guard<std::mutex> lock(mu);
        batches.push_back(std::move(b));
    }
    std::mutex mu;
    std::vector<HitBatch> batches;
};

// Every hash is judged against the target of the round it was hashed for,
// whatever the chain's target is by the time its batch comes back: the
// device's tags meet target A and miss target B, and the chain moves from A
// to B while rounds of A are still on the device (two batches are in
// flight). Each round of A gives a hit per hash; no round of B gives one.
TEST(WorkerGuard, HitsAreJudgedAgainstTheirOwnRoundsTargetAlone) {
    for (const bool a_meets : {true, false}) {
        Script script;
        script.tag = tag_of_value(2);  // meets "ffff", misses "1"
        std::vector<std::unique_ptr<zembrel::gpu::Backend>> backends;
        backends.push_back(std::make_unique<ScriptedBackend>(script));
        zembrel::gpu::GlobalContext global(std::move(backends));
        GpuHasher hasher(&global.getAllDevices()[0], false, true);
        hasher.init(global);
        auto a = std::make_shared<ChainSnapshot>();
        a->height = 1;
        a->prev_hash = "genesis";
        a->diff = a->target = a_meets ? "ffff" : "1";
        auto b = std::make_shared<ChainSnapshot>(*a);
        b->diff = b->target = a_meets ? "1" : "ffff";
        SwappableChain chain;
        chain.set(a);
        KeptHits kept;
        std::atomic<bool> stop{false};
        // The chain moves on as the first batch comes back; the second,
        // already on the device, is of A too.
        script.on_process = [&](size_t) {
            if (script.batches == 1) chain.set(b);
            if (script.batches == 6) stop = true;
        };
        WorkerCtx w;
        w.batch = 4;
        w.hasher = &hasher;
        w.wallet_pub = "02" + std::string(64, 'a');
        w.myfee_on = false;
        w.view = &chain;
        w.hits = &kept;
        w.stop = &stop;
        worker_thread(&w);
        size_t hits = 0;
        for (const HitBatch& h : kept.batches) {
            for (const Hit& hit : h.hits) EXPECT_TRUE(meets_target(hit.output, h.tmpl->fields.target)) << a_meets;
            hits += h.hits.size();
        }
        // Rounds 1 and 2 were built on A; the rest on B.
        EXPECT_EQ(hits, a_meets ? 8u : 4u * (script.batches - 2)) << "a_meets=" << a_meets;
    }
}

}  // namespace
