#include "miner/worker.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <algorithm>
#include <functional>
#include <future>

#include "chain/block.h"
#include "chain/hex.h"
#include "chain/pow.h"
#include "chain/protocol.h"
#include "driver/stop.h"
#include "miner/chain_view.h"
#include "support/fake_node.h"
#include "support/scripted_backend.h"

namespace {

using nlohmann::json;
namespace gpu = zembrel::gpu;

TEST(RewardSplit, WorkedValues) {
    const struct {
        uint64_t height, reward, dev, miner;
    } cases[] = {
        {0, 10000000, 700000, 9300000},    {1, 9999990, 699999, 9299991},     {1000, 9990005, 699300, 9290705},
        {100000, 9048374, 633386, 8414988}, {500000, 6065307, 424571, 5640736}, {1000000, 3678794, 257516, 3421278},
        {5000000, 67379, 4717, 62662},      {20000000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const RewardSplit r = reward_split(c.height);
        EXPECT_EQ(r.reward, c.reward) << c.height;
        EXPECT_EQ(r.dev, c.dev) << c.height;
        EXPECT_EQ(r.miner, c.miner) << c.height;
    }
    for (uint64_t h = 0; h < 30000000; h += 7919) {
        const RewardSplit r = reward_split(h);
        ASSERT_LE(r.dev, r.reward);
        ASSERT_EQ(r.dev, (r.reward * 7 + 50) / 100) << h;  // 7 %, halves up
    }
}

TEST(MeetsTarget, BigEndianComparisonTable) {
    const std::string zeros63(63, '0');
    const struct {
        std::string hash, target;
        bool meets;
    } cases[] = {
        {std::string(64, 'f'), std::string(64, 'f'), true},
        {std::string(64, '0'), "0", true},
        {zeros63 + "1", "1", true},
        {zeros63 + "2", "1", false},
        {"0000" + std::string(60, 'f'), std::string(60, 'f'), true},
        {"0001" + std::string(60, '0'), std::string(60, 'f'), false},
        {std::string(64, 'f'), "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe", false},
        {"00ab" + std::string(60, '0'), "AB" + std::string(60, '0'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(meets_target(c.hash, c.target), c.meets) << c.hash << " vs " << c.target;
}

TEST(Candidates, MempoolOfThreeGivesFiveTransactionsDifferingOnlyInNonces) {
    ChainState st;
    st.prev_hash = "tip";
    st.diff = "abc";
    st.reward_dev = 7;
    st.reward_miner = 93;
    st.mempool = make_tx_list(json::parse(R"([{"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2},
        {"sender":"c","receiver":"d","amount":2,"signature":"t","nonce":3,"timestamp":4,"token":"T"},
        {"sender":"e","receiver":"f","amount":3,"signature":"u","nonce":5,"timestamp":6,"mint":{"x":1}}])"));
    Round round;
    prepare_round(st, "PROPOSER", "RECEIVER", 1234, 1, 4, round);
    std::vector<std::string> texts;
    for (const auto& n : round.nonces) texts.push_back(round.tmpl->text.text(n));
    std::vector<json> blocks;
    for (const auto& t : texts) blocks.push_back(json::parse(t));
    for (const json& b : blocks) {
        ASSERT_EQ(b["transactions"].size(), 5u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(b["transactions"][i], st.mempool->txs[i]);
        const json& fee = b["transactions"][3];
        const json& reward = b["transactions"][4];
        EXPECT_EQ(fee["receiver"], DEV_WALLET_JS);
        EXPECT_EQ(fee["amount"], 7);
        EXPECT_EQ(reward["receiver"], "RECEIVER");
        EXPECT_EQ(reward["amount"], 93);
        for (const json* tx : {&fee, &reward}) {
            EXPECT_EQ((*tx)["sender"], "network");
            EXPECT_EQ((*tx)["signature"], "");
            EXPECT_EQ((*tx)["timestamp"], 1234);
            EXPECT_LT((*tx)["nonce"].get<uint64_t>(), 1000000u);
        }
        EXPECT_EQ(b["proposer"], "PROPOSER");
        EXPECT_EQ(b["prev_hash"], "tip");
        EXPECT_EQ(b["diff"], "abc");
        EXPECT_EQ(b["timestamp"], 1234);
        EXPECT_LT(b["nonce"].get<uint64_t>(), 1000000000u);
        // Apart from the three nonces the candidates are identical.
        json same = b;
        same["nonce"] = 0;
        same["transactions"][3]["nonce"] = 0;
        same["transactions"][4]["nonce"] = 0;
        json first = blocks[0];
        first["nonce"] = 0;
        first["transactions"][3]["nonce"] = 0;
        first["transactions"][4]["nonce"] = 0;
        EXPECT_EQ(same, first);
    }
    EXPECT_NE(texts[0], texts[1]);
}

// The template, timestamp included, is kept while nothing in it changes for
// up to kTemplateMaxAgeMs; the nonces are drawn anew every round.
TEST(Candidates, TemplateIsKeptWhileItsFieldsStayAndRemadeOtherwise) {
    ChainState st;
    st.prev_hash = "tip";
    st.diff = "abc";
    Round round;
    prepare_round(st, "P", "R", 1000, 10, 2, round);
    const uint64_t first = round.tmpl->passwords.serial();
    const auto nonces = round.nonces;
    prepare_round(st, "P", "R", 1500, 10 + kTemplateMaxAgeMs - 1, 2, round);
    EXPECT_EQ(round.tmpl->passwords.serial(), first);
    EXPECT_EQ(round.tmpl->fields.timestamp, 1000u);
    EXPECT_NE(round.nonces[0].block, nonces[0].block);
    const struct {
        const char* what;
        std::function<void(ChainState&, std::string&, int64_t&)> change;
    } changes[] = {
        {"tip", [](ChainState& s, std::string&, int64_t&) { s.prev_hash = "other"; }},
        {"difficulty", [](ChainState& s, std::string&, int64_t&) { s.diff = "abd"; }},
        {"mempool", [](ChainState& s, std::string&, int64_t&) { s.mempool = make_tx_list(json::array()); }},
        {"reward", [](ChainState& s, std::string&, int64_t&) { s.reward_miner += 1; }},
        {"receiver", [](ChainState&, std::string& r, int64_t&) { r = "MYFEE"; }},
        {"age", [](ChainState&, std::string&, int64_t& now) { now += kTemplateMaxAgeMs; }},
    };
    for (const auto& c : changes) {
        ChainState changed = st;
        std::string receiver = "R";
        int64_t now = 10;
        Round r;
        prepare_round(st, "P", "R", 1000, now, 1, r);
        const uint64_t serial = r.tmpl->passwords.serial();
        c.change(changed, receiver, now);
        prepare_round(changed, "P", receiver, 2000, now, 1, r);
        EXPECT_NE(r.tmpl->passwords.serial(), serial) << c.what;
        EXPECT_EQ(r.tmpl->fields.timestamp, 2000u) << c.what;
    }
}

int minute_4() { return 4; }
int minute_5() { return 5; }

TEST(RewardReceiver, MyFeeWindowTable) {
    const struct {
        bool myfee_on;
        int (*minute)();
        bool to_myfee;
    } cases[] = {{true, minute_4, true}, {true, minute_5, false}, {false, minute_4, false}};
    for (const auto& c : cases) {
        WorkerCtx ctx;
        ctx.wallet_pub = "MINER";
        ctx.myfee_on = c.myfee_on;
        ctx.minute_of_hour = c.minute;
        EXPECT_EQ(reward_receiver(ctx), c.to_myfee ? MYFEE_PUB : "MINER");
    }
}

// A worker wired to a fake node and a scripted device.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DIFF_OVERRIDE");
        std::vector<std::unique_ptr<gpu::Backend>> backends;
        backends.push_back(std::make_unique<ScriptedBackend>(script));
        ctx_gpu = std::make_unique<gpu::GlobalContext>(std::move(backends));
        hasher = std::make_unique<GpuHasher>(&ctx_gpu->getAllDevices()[0], false, true);
        hasher->init(*ctx_gpu);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(init_signer(std::string(63, '0') + "1", ctx.signer));
        ctx.api = std::make_unique<NodeApi>(node.http_url(), node.ws_url());
        ::testing::internal::GetCapturedStderr();
        ctx.wallet_pub = ctx.signer.pub_hex;
        ctx.hasher = hasher.get();
        ctx.batch = 4;
        ctx.myfee_on = false;
    }
    void TearDown() override { unsetenv("DIFF_OVERRIDE"); }

    // One round; returns what it wrote to standard error.
    std::string round() {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        run_round(ctx, st, rnd);
        if (ctx.submitter) ctx.submitter->wait_idle();
        stdout_text += ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr();
    }

    bool wait_for_messages(size_t n) {
        for (int i = 0; i < 500 && node.messages().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return node.messages().size() >= n;
    }

    Script script;
    FakeNode node;
    std::unique_ptr<gpu::GlobalContext> ctx_gpu;
    std::unique_ptr<GpuHasher> hasher;
    WorkerCtx ctx;
    ChainState st;
    Round rnd;
    std::string stdout_text;
};

json submitted_block(const std::string& message) {
    const std::string prefix = "{\"event\":\"block\",\"data\":";
    EXPECT_EQ(message.rfind(prefix, 0), 0u);
    EXPECT_EQ(message.back(), '}');
    return json::parse(message.substr(prefix.size(), message.size() - prefix.size() - 1));
}

TEST_F(WorkerTest, FreshHitIsSignedAndSubmittedOnce) {
    init_chain_state(ctx, st);
    EXPECT_EQ(st.prev_hash, "genesis");
    EXPECT_EQ(round(), "");
    ASSERT_TRUE(wait_for_messages(1));
    EXPECT_EQ(node.messages().size(), 1u) << "the rest of the batch must be dropped";
    EXPECT_EQ(ctx.hashes.load(), 4u);
    EXPECT_EQ(stdout_text, "\n[submit] GPU#0 OK ws=1 hash=" + std::string(64, '0') + "\n");
    const std::string message = node.messages()[0];
    const json block = submitted_block(message);
    EXPECT_EQ(block["hash"], "0");
    EXPECT_EQ(block["prev_hash"], "genesis");
    EXPECT_EQ(block["diff"], "ffff");
    EXPECT_EQ(block["transactions"][1]["amount"], reward_split(1).miner);
    // The signature verifies over SHA-256 of the canonical text.
    const std::string text = canonical_msg(block);
    uint8_t digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    const auto der = hexToBytes(block["signature"].get<std::string>());
    secp256k1_ecdsa_signature sig;
    secp256k1_pubkey pub;
    const auto pub_bytes = hexToBytes(ctx.wallet_pub);
    ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size()));
    ASSERT_TRUE(secp256k1_ec_pubkey_parse(secp256k1_context_static, &pub, pub_bytes.data(), pub_bytes.size()));
    EXPECT_TRUE(secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest, &pub));
    // The message is exactly the prefix, the document and the closing brace.
    EXPECT_EQ(message, "{\"event\":\"block\",\"data\":" + build_block_for_submit(block, block["signature"], "0") + "}");
}

TEST_F(WorkerTest, StaleHitIsDroppedAndTheNextRoundBuildsOnTheNewTip) {
    init_chain_state(ctx, st);
    bool moved = false;
    script.on_process = [&](size_t) {
        if (!moved) node.advance("newtip");
        moved = true;
    };
    round();
    EXPECT_TRUE(node.messages().empty());
    EXPECT_EQ(st.height, 2u);
    EXPECT_EQ(st.prev_hash, "newtip");
    EXPECT_EQ(st.reward_miner, reward_split(2).miner);
    round();
    ASSERT_TRUE(wait_for_messages(1));
    const json block = submitted_block(node.messages()[0]);
    EXPECT_EQ(block["prev_hash"], "newtip");
    EXPECT_EQ(block["transactions"][0]["amount"], reward_split(2).dev);
    EXPECT_EQ(block["transactions"][1]["amount"], reward_split(2).miner);
}

TEST_F(WorkerTest, OverrideTargetThatIsNotTheNodesIsNeverSubmitted) {
    init_chain_state(ctx, st);
    setenv("DIFF_OVERRIDE", std::string(64, 'f').c_str(), 1);
    round();
    round();
    EXPECT_TRUE(node.messages().empty());
    EXPECT_EQ(ctx.hashes.load(), 8u);
    // Equal to the node's difficulty it is submitted.
    setenv("DIFF_OVERRIDE", "ffff", 1);
    round();
    EXPECT_TRUE(wait_for_messages(1));
}

TEST_F(WorkerTest, HasherFailureIsReportedAndNotCounted) {
    init_chain_state(ctx, st);
    script.throw_message = "device lost";
    EXPECT_EQ(round(), "\n[gpu] error: device lost\n");
    EXPECT_EQ(ctx.hashes.load(), 0u);
    EXPECT_TRUE(node.messages().empty());
}

TEST_F(WorkerTest, UnexpectedTipShapesCountAsFailedReads) {
    for (const json& tip : {json::array({1}), json{{"hash", 5}}, json("text")}) {
        node.edit([&](FakeNode::State& s) {
            s.blocks = {tip};
            s.height = 1;
        });
        ChainState fresh;
        init_chain_state(ctx, fresh);
        EXPECT_EQ(fresh.prev_hash, "") << tip;
        EXPECT_EQ(fresh.height, 1u);
    }
    node.edit([](FakeNode::State& s) { s.blocks = {json::object()}; });
    ChainState no_hash;
    no_hash.prev_hash = "old";
    init_chain_state(ctx, no_hash);
    EXPECT_EQ(no_hash.prev_hash, "");
}

TEST_F(WorkerTest, UnreachableNodeIsNamedAndNothingIsHashedOrSent) {
    ctx.api = std::make_unique<NodeApi>("http://127.0.0.1:1", "");
    ::testing::internal::CaptureStderr();
    init_chain_state(ctx, st);
    const std::string first = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first,
              "[node] cannot reach http://127.0.0.1:1: Couldn't connect to server (waiting for it; no blocks are "
              "built until it answers)\n");
    EXPECT_EQ(st.height, 0u);
    EXPECT_EQ(st.diff, std::string(64, 'f'));
    // Without a node every hash would meet the all-f target: the device
    // waits instead of flooding the node with blocks it must refuse, and the
    // line is not repeated within 10 s.
    EXPECT_EQ(round(), "");
    EXPECT_EQ(ctx.hashes.load(), 0u);
    EXPECT_EQ(script.batches, 0u);
    EXPECT_EQ(stdout_text, "");
    // The node comes up: one line, and mining starts.
    ctx.api = std::make_unique<NodeApi>(node.http_url(), node.ws_url());
    st.last_chain_poll = 0;
    EXPECT_EQ(round(), "[node] " + node.http_url() + " answers; mining\n");
    EXPECT_EQ(ctx.hashes.load(), 4u);
    ASSERT_TRUE(wait_for_messages(1));
    EXPECT_EQ(submitted_block(node.messages()[0])["prev_hash"], "genesis");
}

TEST_F(WorkerTest, NodeThatStopsAnsweringIsReportedOnceAndMiningGoesOn) {
    init_chain_state(ctx, st);
    const std::string url = node.http_url();
    ctx.api->base_url = "http://127.0.0.1:1";
    st.last_chain_poll = 0;
    const std::string lost = round();
    EXPECT_EQ(lost.rfind("[node] http://127.0.0.1:1 stopped answering: Couldn't connect to server (mining on the last "
                         "known tip)\n",
                         0),
              0u)
        << lost;
    EXPECT_EQ(ctx.hashes.load(), 4u) << "mining goes on on the last known tip";
    st.last_chain_poll = 0;
    EXPECT_EQ(round(), "") << "said once";
    ctx.api->base_url = url;
    st.last_chain_poll = 0;
    EXPECT_EQ(round(), "[node] " + url + " answers again\n");
}

int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(WorkerTest, FailedTipReadIsRetriedAndNoBlockGoesOutOnAnUnknownTip) {
    // The first tip read fails: the next refresh reads it again, although
    // the height has not changed, and the block builds on the real tip.
    node.edit([](FakeNode::State& s) { s.fail_block_reads = 1; });
    init_chain_state(ctx, st);
    EXPECT_TRUE(st.tip_unknown);
    EXPECT_EQ(st.prev_hash, "");
    round();
    ASSERT_TRUE(wait_for_messages(1));
    EXPECT_EQ(submitted_block(node.messages()[0])["prev_hash"], "genesis");
    EXPECT_FALSE(st.tip_unknown);

    // The tip moves and its read fails at the refresh and again in the
    // freshness check of each of the batch's four hits: no block on the old tip.
    node.advance("second");
    node.edit([](FakeNode::State& s) { s.fail_block_reads = 5; });
    st.last_chain_poll = 0;
    round();
    EXPECT_EQ(node.messages().size(), 1u);
    EXPECT_TRUE(st.tip_unknown);
    EXPECT_EQ(st.height, 2u);
    st.last_chain_poll = 0;
    round();
    ASSERT_TRUE(wait_for_messages(2));
    EXPECT_EQ(submitted_block(node.messages()[1])["prev_hash"], "second");

    // The tip moves between refreshes and the freshness check cannot read
    // it: the hit is not sent on the tip it knows to be old.
    node.advance("third");
    node.edit([](FakeNode::State& s) { s.fail_block_reads = 4; });
    st.last_chain_poll = steady_now_ms();
    round();
    EXPECT_EQ(node.messages().size(), 2u);
    EXPECT_EQ(st.height, 3u);
    EXPECT_TRUE(st.tip_unknown);
    st.last_chain_poll = 0;
    round();
    ASSERT_TRUE(wait_for_messages(3));
    EXPECT_EQ(submitted_block(node.messages()[2])["prev_hash"], "third");
}

TEST_F(WorkerTest, MalformedAndDeepMempoolEntriesAreLeftOutAndTheRestIsMined) {
    const std::string good = R"({"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2})";
    const std::string bad_amount = R"({"sender":"c","receiver":"d","amount":"15","signature":"t","nonce":3,"timestamp":4})";
    const size_t depth = 100000;
    const std::string deep = R"({"sender":"e","receiver":"f","amount":3,"signature":"u","nonce":5,"timestamp":6,"mint":)" +
                             std::string(depth, '[') + std::string(depth, ']') + "}";
    node.edit([&](FakeNode::State& s) { s.mempool_body = "[" + bad_amount + "," + good + "," + deep + "," + good + "]"; });
    ::testing::internal::CaptureStderr();
    init_chain_state(ctx, st);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("[mempool] left out transaction #2 {\"sender\":\"e\",\"receiver\":\"f\","), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("nested deeper than 128 levels\n"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("[mempool] left out transaction #0 {\"amount\":\"15\","), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("type must be number, but is string\n"), std::string::npos) << warnings;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2) << warnings;
    EXPECT_EQ(round(), "");
    ASSERT_TRUE(wait_for_messages(1));
    const json block = submitted_block(node.messages()[0]);
    ASSERT_EQ(block["transactions"].size(), 4u);
    EXPECT_EQ(block["transactions"][0], json::parse(good));
    EXPECT_EQ(block["transactions"][1], json::parse(good));
    // A later read of the same mempool warns no more.
    st.last_mempool_poll = -10000;
    EXPECT_EQ(round(), "");
}

// A node repeats its mempool every two seconds; only a different reply is
// read again, and each chain state keeps track of its own.
TEST_F(WorkerTest, MempoolIsReadAgainOnlyWhenTheReplyChanges) {
    const std::string one = R"([{"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2}])";
    const std::string two = R"([{"sender":"c","receiver":"d","amount":2,"signature":"t","nonce":3,"timestamp":4}])";
    node.edit([&](FakeNode::State& s) { s.mempool_body = one; });
    init_chain_state(ctx, st);
    const auto first = st.mempool;
    ASSERT_EQ(first->txs.size(), 1u);
    int64_t now = 1000000;
    auto refresh = [&] {
        now += 5000;  // past the mempool's poll interval
        refresh_chain(*ctx.api, st, now);
    };
    refresh();
    EXPECT_EQ(st.mempool, first) << "the same reply again";

    node.edit([&](FakeNode::State& s) { s.mempool_body = two; });
    refresh();
    EXPECT_NE(st.mempool, first);
    EXPECT_EQ(st.mempool->txs, json::parse(two));
    EXPECT_EQ(st.mempool->text, canonical_tx(json::parse(two)[0]));

    ChainState fresh;  // the same client, a state that has read nothing yet
    init_chain_state(ctx, fresh);
    EXPECT_EQ(fresh.mempool->txs, json::parse(two));
}

TEST_F(WorkerTest, FailingDeviceIsRebuiltWithGrowingPausesAndReportedOnce) {
    init_chain_state(ctx, st);
    size_t units = 0;
    script.on_create = [&](size_t) { ++units; };
    script.throw_message = "device lost";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(round(), "\n[gpu] error: device lost\n");
    EXPECT_EQ(round(), "") << "a device that keeps failing is reported at most once a minute";
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 3.0) << "pauses of 1 s, then 2 s";
    EXPECT_EQ(units, 2u) << "the unit is rebuilt after every failure";
    EXPECT_EQ(ctx.hashes.load(), 0u);
    script.throw_message.clear();
    EXPECT_EQ(round(), "[gpu] GPU#0 works again\n");
    EXPECT_EQ(ctx.hashes.load(), 4u);
    EXPECT_EQ(ctx.trouble.backoff_ms, 0);
}

TEST_F(WorkerTest, DroppedConnectionIsReconnectedForTheNextBlock) {
    node.edit([](FakeNode::State& s) { s.close_ws_after = 1; });
    init_chain_state(ctx, st);
    round();
    ASSERT_TRUE(wait_for_messages(1));
    // Wait until the client has noticed the close.
    for (int i = 0; i < 500 && ctx.api->ws && ctx.api->ws->fd.load() >= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string err = round();
    EXPECT_EQ(err, "[ws] reconnected: " + node.ws_url() + "\n");
    ASSERT_TRUE(wait_for_messages(2));
    EXPECT_EQ(node.ws_connections(), 2);
    EXPECT_NE(stdout_text.find("OK ws=1"), std::string::npos);
}

}  // namespace

namespace {

// A GPU whose winning hash the CPU does not reproduce: nothing is submitted
// and the round goes on with the next output.
TEST_F(WorkerTest, GpuHitThatFailsCpuVerificationIsNotSubmitted) {
    script.is_gpu = true;
    init_chain_state(ctx, st);
    const std::string err = round();
    EXPECT_TRUE(node.messages().empty());
    const std::string line = "\n[gpu] error: GPU#0 result failed CPU verification (device " + std::string(64, '0');
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 4u) << err;  // every output of the batch was a hit and each was checked
    EXPECT_EQ(ctx.hashes.load(), 4u);
}

// When the CPU agrees, the hit goes out as usual.
TEST_F(WorkerTest, GpuHitThatPassesCpuVerificationIsSubmitted) {
    script.is_gpu = true;
    node.edit([](FakeNode::State& s) { s.diff_body = "{\"diff\":\"" + std::string(64, 'f') + "\"}"; });
    init_chain_state(ctx, st);
    // The device answers every slot with the true tag of candidate 0.
    script.on_process = [&](size_t) {
        const auto bytes = hexToBytes(hasher->cpu_hash(rnd.tmpl->text.text(rnd.nonces[0])));
        script.tag.assign(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(round(), "");
    ASSERT_TRUE(wait_for_messages(1));
    EXPECT_EQ(submitted_block(node.messages()[0])["hash"],
              norm_hex_nopad_lower(hasher->cpu_hash(rnd.tmpl->text.text(rnd.nonces[0]))));
}

// A peer that accepts and never completes the handshake holds the block's
// delivery, not the device: rounds go on while the submitter waits, and a
// stop ends the wait.
TEST_F(WorkerTest, StalledSubmissionDoesNotHoldTheDevice) {
    std::promise<void> release;
    auto released = release.get_future().share();
    LoopbackServer silent([&](int fd) {
        LoopbackServer::read_head(fd);
        released.wait();
    });
    init_chain_state(ctx, st);
    ctx.api->ws.reset();
    ctx.api->ws_url = silent.url("ws");
    ctx.api->stop_flag = &g_stop;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) run_round(ctx, st, rnd);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the rounds waited for the handshake";
    EXPECT_EQ(ctx.hashes.load(), 12u);
    g_stop = true;
    ctx.submitter->wait_idle();
    g_stop = false;
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ws] reconnect failed: " + silent.url("ws") + " (handshake: stopped)\n"), std::string::npos)
        << err;
    EXPECT_NE(out.find("\n[submit] GPU#0 FAIL ws=0 hash="), std::string::npos) << out;
    release.set_value();
}

// Rounds take the background view of the chain: a node that answers slowly
// costs the device nothing, and a new tip still reaches the next rounds.
TEST_F(WorkerTest, RoundsTakeTheBackgroundViewAndNeverWaitForASlowNode) {
    std::atomic<bool> stop{false};
    auto view = std::make_unique<ChainView>(node.http_url(), stop);
    ctx.view = view.get();
    view->wait_for_refresh();
    node.edit([](FakeNode::State& s) { s.delay_ms = 400; });
    script.tag.assign(32, 0xff);  // no hits: nothing asks the node
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(round(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(800))
        << "a round waited for the node";
    EXPECT_EQ(ctx.hashes.load(), 40u);
    EXPECT_EQ(st.prev_hash, "genesis");

    node.edit([](FakeNode::State& s) { s.delay_ms = 0; });
    node.advance("newtip");
    view->wait_for_refresh();
    script.tag.assign(32, 0);
    round();
    ASSERT_TRUE(wait_for_messages(1));
    const json block = submitted_block(node.messages()[0]);
    EXPECT_EQ(block["prev_hash"], "newtip");
    EXPECT_EQ(block["transactions"][1]["amount"], reward_split(2).miner);
    stop = true;
    view.reset();
    ctx.view = nullptr;
}

// With a round on the device while the next is prepared, a round built on a
// tip that a checked hit showed to be old is still judged by the freshness
// check and dropped; the rounds after it build on the new tip.
TEST_F(WorkerTest, PipelinedRoundsKeepTheFreshnessRules) {
    init_chain_state(ctx, st);
    Pipeline p;
    ::testing::internal::CaptureStdout();
    pipeline_step(ctx, st, p);  // round 0 on the device
    EXPECT_EQ(ctx.hashes.load(), 0u);
    pipeline_step(ctx, st, p);  // round 1 on the device; round 0's hit is sent
    ASSERT_TRUE(wait_for_messages(1));
    EXPECT_EQ(ctx.hashes.load(), 4u);
    node.advance("second");
    pipeline_step(ctx, st, p);  // round 1 (on genesis): its hit is stale, the state moves on
    EXPECT_EQ(st.prev_hash, "second");
    pipeline_step(ctx, st, p);  // round 2 was prepared on genesis before that: dropped too
    EXPECT_EQ(node.messages().size(), 1u);
    pipeline_step(ctx, st, p);  // round 3, prepared on the new tip, is sent
    ASSERT_TRUE(wait_for_messages(2));
    EXPECT_EQ(submitted_block(node.messages()[1])["prev_hash"], "second");
    pipeline_drain(ctx, p);
    EXPECT_EQ(ctx.hashes.load(), 20u);
    if (ctx.submitter) ctx.submitter->wait_idle();
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
