/*
 * Tests how prepare_round turns a ChainSnapshot into a Round. A Round holds a template built from
 * the snapshot's fields, the receiver and a timestamp, plus freshly drawn nonces. The block text
 * and the hasher's password are both rendered from the template and the nonces. The template is
 * reused across calls until the tip, height, target, node, mempool, receiver or its age changes,
 * and a remade one shows as a new passwords serial. reward_receiver is tested on its own, with the
 * minute supplied by a function.
 */
#include "miner/round.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain/protocol.h"

namespace {

using nlohmann::json;

std::shared_ptr<ChainSnapshot> snapshot() {
    auto s = std::make_shared<ChainSnapshot>();
    s->seq = 1;
    s->height = 5;
    s->prev_hash = "tip";
    s->diff = s->target = "abc";
    // The reward's three parts. The first test finds 7 on the fee transaction and 93 on the reward
    // transaction.
    s->reward = {100, 7, 93};
    return s;
}

TEST(Round, MempoolOfThreeGivesFiveTransactionsDifferingOnlyInNonces) {
    auto snap = snapshot();
    const json txs = json::parse(R"([{"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2},
        {"sender":"c","receiver":"d","amount":2,"signature":"t","nonce":3,"timestamp":4,"token":"T"},
        {"sender":"e","receiver":"f","amount":3,"signature":"u","nonce":5,"timestamp":6,"mint":{"x":1}}])");
    snap->mempool = make_tx_list(txs);
    Round round;
    prepare_round(snap, "PROPOSER", "RECEIVER", 1234, 1, 4, round);
    EXPECT_EQ(round.tmpl->snapshot, snap) << "a round keeps the snapshot it was built from";
    std::vector<std::string> texts;
    for (const auto& n : round.nonces) texts.push_back(round.tmpl->text.text(n));
    std::vector<json> blocks;
    for (const auto& t : texts) blocks.push_back(json::parse(t));
    for (const json& b : blocks) {
        // The three mempool transactions come unchanged and in order, then the fee, then the
        // reward.
        ASSERT_EQ(b["transactions"].size(), 5u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(b["transactions"][i], txs[i]);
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
            // Both network transactions draw a nonce below kTxNonceLimit, and the block's own
            // nonce stays below kBlockNonceLimit.
            EXPECT_LT((*tx)["nonce"].get<uint64_t>(), kTxNonceLimit);
        }
        EXPECT_EQ(b["proposer"], "PROPOSER");
        EXPECT_EQ(b["prev_hash"], "tip");
        EXPECT_EQ(b["diff"], "abc");
        EXPECT_EQ(b["timestamp"], 1234);
        EXPECT_LT(b["nonce"].get<uint64_t>(), kBlockNonceLimit);
        // Apart from the three nonces the candidates are identical.
        json same = b, first = blocks[0];
        // Zeroing the block nonce and both network transaction nonces in each copy must leave
        // equal JSON, so these three are the only fields that vary.
        for (json* j : {&same, &first}) {
            (*j)["nonce"] = 0;
            (*j)["transactions"][3]["nonce"] = 0;
            (*j)["transactions"][4]["nonce"] = 0;
        }
        EXPECT_EQ(same, first);
    }
    // The candidates differ, because each gets its own drawn nonces.
    EXPECT_NE(texts[0], texts[1]);
    // The hasher's passwords are the candidates' texts, and the mempool's
    // text is the snapshot's own in both: a round never copies it.
    for (size_t i = 0; i < round.nonces.size(); ++i)
        EXPECT_EQ(round.tmpl->passwords.password(&round.numbers[3 * i]), texts[i]);
    // The template's text points at the snapshot's TxList itself. Below, one part of the password
    // head is the very string inside it, compared by address.
    EXPECT_EQ(round.tmpl->text.mempool, snap->mempool);
    bool shared = false;
    for (const auto& part : round.tmpl->passwords.head()) shared = shared || part.get() == &snap->mempool->text;
    EXPECT_TRUE(shared);
}

// The candidates' diff is the round's own target (an override, when one is
// set), the one its hashes are judged against.
TEST(Round, CandidatesCarryTheSnapshotsTarget) {
    auto snap = snapshot();
    snap->target = "1";
    Round round;
    prepare_round(snap, "P", "R", 1, 1, 1, round);
    // The candidate's diff is "1", the round's target, not the snapshot's diff "abc".
    EXPECT_EQ(json::parse(round.tmpl->text.text(round.nonces[0]))["diff"], "1");
    EXPECT_EQ(round.tmpl->fields.target, "1");
}

// The template, timestamp included, is kept while nothing in it changes for
// up to kTemplateMaxAgeMs (a newer snapshot of the same work included); the
// nonces are drawn anew every round.
TEST(Round, TemplateIsKeptWhileItsFieldsStayAndRemadeOtherwise) {
    auto snap = snapshot();
    Round round;
    prepare_round(snap, "P", "R", 1000, 10, 2, round);
    const uint64_t first = round.tmpl->passwords.serial();
    const auto nonces = round.nonces;
    auto same_work = std::make_shared<ChainSnapshot>(*snap);
    same_work->seq = 2;
    // A newer snapshot (seq 2) of the same work, one millisecond short of the age limit, keeps the
    // template. The serial and the old timestamp 1000 stay, not 1500, though the block nonce is
    // drawn anew.
    prepare_round(same_work, "P", "R", 1500, 10 + kTemplateMaxAgeMs - 1, 2, round);
    EXPECT_EQ(round.tmpl->passwords.serial(), first);
    EXPECT_EQ(round.tmpl->fields.timestamp, 1000u);
    EXPECT_NE(round.nonces[0].block, nonces[0].block);
    const struct {
        const char* what;
        std::function<void(ChainSnapshot&, std::string&, int64_t&)> change;
    } changes[] = {
        {"tip", [](ChainSnapshot& s, std::string&, int64_t&) { s.prev_hash = "other"; }},
        {"height", [](ChainSnapshot& s, std::string&, int64_t&) { s.height += 1; }},
        {"target", [](ChainSnapshot& s, std::string&, int64_t&) { s.target = "abd"; }},
        {"node", [](ChainSnapshot& s, std::string&, int64_t&) { s.node = 1; }},
        {"mempool", [](ChainSnapshot& s, std::string&, int64_t&) { s.mempool = make_tx_list(json::array()); }},
        {"receiver", [](ChainSnapshot&, std::string& r, int64_t&) { r = "MYFEE"; }},
        {"age", [](ChainSnapshot&, std::string&, int64_t& now) { now += kTemplateMaxAgeMs; }},
    };
    for (const auto& c : changes) {
        auto changed = std::make_shared<ChainSnapshot>(*snap);
        std::string receiver = "R";
        int64_t now = 10;
        Round r;
        // Each change starts from a fresh Round built at now 10. "age" moves now to 10 plus
        // kTemplateMaxAgeMs, one millisecond past the case above that was kept.
        prepare_round(snap, "P", "R", 1000, now, 1, r);
        const uint64_t serial = r.tmpl->passwords.serial();
        c.change(*changed, receiver, now);
        prepare_round(changed, "P", receiver, 2000, now, 1, r);
        // A remade template takes the new call's timestamp, 2000, instead of the 1000 it was first
        // built with.
        EXPECT_NE(r.tmpl->passwords.serial(), serial) << c.what;
        EXPECT_EQ(r.tmpl->fields.timestamp, 2000u) << c.what;
    }
}

// Minute sources that always answer 4 or 5, handed to reward_receiver so that each row fixes the
// minute it sees.
int minute_4() { return 4; }
int minute_5() { return 5; }

TEST(RewardReceiver, MyFeeWindowTable) {
    const struct {
        bool myfee_on;
        int (*minute)();
        bool to_myfee;
    } cases[] = {{true, minute_4, true}, {true, minute_5, false}, {false, minute_4, false}};
    for (const auto& c : cases)
        EXPECT_EQ(reward_receiver(c.myfee_on, kMyFeeMinutes, c.minute, "MINER"), c.to_myfee ? MYFEE_PUB : "MINER");
}

}  // namespace
