/*
 * Property test for block templates. Random mempools, fields and nonces are built from strings and
 * numbers chosen to stress escaping and number rendering. Each template is made once and asked for
 * many candidates. Each candidate's text, parts, size, SHA-256 and submitted document must match
 * what canonical_msg and build_block_for_submit produce for the same block built as a record. The
 * seed is printed on every run so a failing round can be replayed, and a second test checks that
 * make_tx_list refuses a transaction it cannot render.
 */
#include "chain/block_template.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <random>

#include "chain/block.h"
#include "chain/protocol.h"

namespace {

using nlohmann::json;

// Random strings with the bytes that need care: quotes, backslashes,
// controls, DEL and multi-byte UTF-8.
std::string awkward_text(std::mt19937_64& rng) {
    static const std::vector<std::string> parts = {"a", "Z", "0", "\"", "\\", "\n", "\t", std::string(1, '\0'),
                                                   "\x1f", "\x7f", "\xc3\xa9", "\xe2\x84\x96", " ", "/"};
    std::string s;
    // Zero to five pieces, so the empty string is among the cases; the NUL piece is built with
    // std::string(1, '\0') because a literal would end at that byte.
    for (size_t n = rng() % 6; n > 0; --n) s += parts[rng() % parts.size()];
    return s;
}

json awkward_number(std::mt19937_64& rng) {
    // Five kinds: any 64-bit unsigned value, an integer in -500..499, a non-integer fraction, zero
    // and the largest unsigned value, so both ends of the unsigned range are reached.
    switch (rng() % 5) {
        case 0: return json(uint64_t(rng()));
        case 1: return json(int64_t(rng() % 1000) - 500);
        case 2: return json(double(rng() % 100000) / 7.0);
        case 3: return json(uint64_t(0));
        default: return json(UINT64_MAX);
    }
}

json awkward_mint(std::mt19937_64& rng, int depth = 0) {
    // Past depth 3 only the four scalar cases are drawn, so containers nest at most four deep and
    // the recursion always ends; a repeated object key replaces the earlier value.
    switch (rng() % (depth > 3 ? 4 : 6)) {
        case 0: return json(awkward_text(rng));
        case 1: return awkward_number(rng);
        case 2: return json(bool(rng() % 2));
        case 3: return json(nullptr);
        case 4: {
            json a = json::array();
            for (size_t n = rng() % 4; n > 0; --n) a.push_back(awkward_mint(rng, depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            for (size_t n = rng() % 4; n > 0; --n) o[awkward_text(rng)] = awkward_mint(rng, depth + 1);
            return o;
        }
    }
}

json random_tx(std::mt19937_64& rng) {
    json tx = {{"sender", awkward_text(rng)}, {"receiver", awkward_text(rng)}, {"amount", awkward_number(rng)},
               {"signature", awkward_text(rng)}, {"nonce", awkward_number(rng)}, {"timestamp", awkward_number(rng)}};
    // Optional members appear half the time, and unlock and token are null one time in three, so
    // present-but-null and absent are both covered; "extra" checks that the template and
    // canonical_msg treat an unknown member alike.
    if (rng() % 2) tx["unlock"] = rng() % 3 ? awkward_number(rng) : json(nullptr);
    if (rng() % 2) tx["token"] = rng() % 3 ? json(awkward_text(rng)) : json(nullptr);
    if (rng() % 2) tx["mint"] = awkward_mint(rng);
    if (rng() % 4 == 0) tx["extra"] = "ignored";
    return tx;
}

// The block of these fields and nonces as a record: the mempool's
// transactions, then the developer-fee and the reward transaction.
json block_record(const RoundFields& f, json txs, const CandidateNonces& n) {
    // Developer fee first, then the miner's reward, both from "network" with empty signatures and
    // the round's timestamp.
    txs.push_back({{"sender", "network"}, {"receiver", f.dev_wallet}, {"amount", f.reward_dev}, {"signature", ""},
                   {"nonce", n.dev}, {"timestamp", f.timestamp}});
    txs.push_back({{"sender", "network"}, {"receiver", f.receiver}, {"amount", f.reward_miner}, {"signature", ""},
                   {"nonce", n.reward}, {"timestamp", f.timestamp}});
    return {{"timestamp", f.timestamp}, {"transactions", std::move(txs)}, {"prev_hash", f.prev_hash},
            {"nonce", n.block},         {"signature", ""},               {"proposer", f.proposer},
            {"hash", ""},               {"diff", f.target}};
}

// Every candidate formed from the template is, byte for byte, the canonical
// text of the same block built as a record, and the document submitted for
// it, signature and hash filled in, is what the record renders to.
TEST(BlockTemplate, CandidateTextsEqualTheCanonicalTextOfTheirBlock) {
    const char* env = std::getenv("ZEMBREL_TEST_SEED");
    // Set ZEMBREL_TEST_SEED to the printed decimal seed to replay a run exactly.
    const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
    std::cout << "ZEMBREL_TEST_SEED=" << seed << "\n";
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 300; ++round) {
        RoundFields f;
        // Two rounds in three take a timestamp below 2e12, the rest any 64-bit value.
        f.timestamp = rng() % 3 ? rng() % 2000000000000ull : rng();
        json txs = json::array();
        for (size_t n = rng() % 8; n > 0; --n) txs.push_back(random_tx(rng));
        f.mempool = make_tx_list(txs);
        EXPECT_EQ(f.mempool->count, txs.size());
        f.prev_hash = awkward_text(rng);
        f.proposer = awkward_text(rng);
        f.target = awkward_text(rng);
        f.dev_wallet = awkward_text(rng);
        f.receiver = awkward_text(rng);
        f.reward_dev = rng() % 2 ? rng() : 0;
        f.reward_miner = rng() % 10000000;
        const BlockTemplate t = make_block_template(f);
        for (int c = 0; c < 5; ++c) {
            // Braced initialisers are evaluated left to right, so the draws keep a fixed order and
            // a seed replays exactly; the first candidate's first nonce is always 0, since rng() %
            // 1 is 0.
            const CandidateNonces n{rng() % (c == 0 ? 1 : kTxNonceLimit), rng() % kTxNonceLimit, rng() % kBlockNonceLimit};
            const json record = block_record(f, txs, n);
            const std::string text = canonical_msg(record);
            ASSERT_EQ(t.text(n), text) << "seed " << seed << " round " << round;
            // The text never made whole (a block is signed piece by piece) is the same text.
            std::string parts;
            t.each_text_part(n, [&](std::string_view p) { parts += p; });
            ASSERT_EQ(parts, text);
            ASSERT_EQ(t.text_size(n), text.size());
            std::array<uint8_t, 32> sha{};
            // Digest of the whole text, which text_sha256 must equal byte for byte.
            SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sha.data());
            ASSERT_EQ(t.text_sha256(n), sha);
            const std::string signature = awkward_text(rng), hash = awkward_text(rng);
            ASSERT_EQ(t.document(n, signature, hash), build_block_for_submit(record, signature, hash))
                << "seed " << seed << " round " << round;
            // The prefix and suffix must come out around the document unchanged.
            ASSERT_EQ(t.document(n, signature, hash, "<", ">"),
                      "<" + build_block_for_submit(record, signature, hash) + ">");
        }
    }
}

TEST(BlockTemplate, TransactionThatCannotRenderIsRefused) {
    // The transaction lacks required members and gives amount as a string, so make_tx_list must
    // throw a json::exception rather than return a list.
    EXPECT_THROW(make_tx_list(json::array({{{"sender", "a"}, {"amount", "15"}}})), json::exception);
}

}  // namespace
