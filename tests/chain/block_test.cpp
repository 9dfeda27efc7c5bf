/*
 * Fixes how canonical_msg renders a block record and how build_block_for_submit fills in its
 * signature and hash. Worked examples and a rendering table pin the member order, which members
 * are dropped or defaulted, number wrapping and truncation, and two escaping styles. An error
 * table pins the exact nlohmann exception text that both functions raise for malformed records.
 * The last tests check that only the two filled values differ between document and text, and that
 * both survive a parse and re-render.
 */
#include "chain/block.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Members come in sorted order, with unlock null and mint key z written before a. kExampleText
// shows the canonical order instead, with unlock dropped and mint's keys sorted.
const char* kExampleRecord = R"({"diff":"7fffff","hash":"","nonce":48213,"prev_hash":"00a1b2c3","proposer":"PUB1","signature":"","timestamp":1700000000,
 "transactions":[{"amount":50,"nonce":3,"receiver":"PUB2","sender":"PUB1","signature":"SIG1","timestamp":1699999990},
                 {"amount":7,"mint":{"z":1,"a":[true,null]},"nonce":4,"receiver":"PUB3","sender":"PUB2","signature":"SIG2",
                  "timestamp":1699999995,"token":"GOLD","unlock":null}]})";

const char* kExampleText =
    R"({"timestamp":1700000000,"transactions":[{"sender":"PUB1","receiver":"PUB2","amount":50,"signature":"SIG1","nonce":3,"timestamp":1699999990},{"sender":"PUB2","receiver":"PUB3","amount":7,"signature":"SIG2","nonce":4,"timestamp":1699999995,"token":"GOLD","mint":{"a":[true,null],"z":1}}],"prev_hash":"00a1b2c3","nonce":48213,"signature":"","proposer":"PUB1","hash":"","diff":"7fffff"})";

// Equal to kExampleText except for the block's signature SIG3 and hash 1a2b.
const char* kExampleDocument =
    R"({"timestamp":1700000000,"transactions":[{"sender":"PUB1","receiver":"PUB2","amount":50,"signature":"SIG1","nonce":3,"timestamp":1699999990},{"sender":"PUB2","receiver":"PUB3","amount":7,"signature":"SIG2","nonce":4,"timestamp":1699999995,"token":"GOLD","mint":{"a":[true,null],"z":1}}],"prev_hash":"00a1b2c3","nonce":48213,"signature":"SIG3","proposer":"PUB1","hash":"1a2b","diff":"7fffff"})";

json minimal_block() {
    // The record lacks signature and hash, yet kMinimalText has both as empty strings: the
    // canonical text writes them whether or not the record has them.
    return json::parse(R"({"timestamp":1,"transactions":[],"prev_hash":"","nonce":0,"proposer":"","diff":"0"})");
}

json minimal_tx() {
    return json::parse(R"({"sender":"a","receiver":"b","amount":1,"signature":"","nonce":2,"timestamp":3})");
}

const std::string kMinimalText =
    R"({"timestamp":1,"transactions":[],"prev_hash":"","nonce":0,"signature":"","proposer":"","hash":"","diff":"0"})";
// Left without its closing brace so that cases can append optional members before closing it.
const std::string kTxText = R"({"sender":"a","receiver":"b","amount":1,"signature":"","nonce":2,"timestamp":3)";

// Places one transaction's text inside the minimal block's text.
std::string with_tx_text(const std::string& tx_text) {
    return R"({"timestamp":1,"transactions":[)" + tx_text +
           R"(],"prev_hash":"","nonce":0,"signature":"","proposer":"","hash":"","diff":"0"})";
}

TEST(CanonicalMsg, WorkedExamples) {
    const json record = json::parse(kExampleRecord);
    EXPECT_EQ(canonical_msg(record), kExampleText);
    EXPECT_EQ(build_block_for_submit(record, "SIG3", "1a2b"), kExampleDocument);
    EXPECT_EQ(canonical_msg(minimal_block()), kMinimalText);
}

TEST(CanonicalMsg, RenderingTable) {
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string expected;
    } cases[] = {
        {"transactions null", [](json& b) { b["transactions"] = nullptr; }, kMinimalText},
        {"transactions empty object", [](json& b) { b["transactions"] = json::object(); }, kMinimalText},
        {"own signature and hash ignored", [](json& b) { b["signature"] = "x"; b["hash"] = "y"; }, kMinimalText},
        {"other members ignored", [](json& b) { b["height"] = 9; }, kMinimalText},
        {"negative wraps", [](json& b) { b["nonce"] = -1; },
         R"({"timestamp":1,"transactions":[],"prev_hash":"","nonce":18446744073709551615,"signature":"","proposer":"","hash":"","diff":"0"})"},
        {"unlock 0 kept", [](json& b) { json t = minimal_tx(); t["unlock"] = 0; b["transactions"].push_back(t); },
         with_tx_text(kTxText + R"(,"unlock":0})")},
        {"unlock null dropped", [](json& b) { json t = minimal_tx(); t["unlock"] = nullptr; b["transactions"].push_back(t); },
         with_tx_text(kTxText + "}")},
        {"empty token kept", [](json& b) { json t = minimal_tx(); t["token"] = ""; b["transactions"].push_back(t); },
         with_tx_text(kTxText + R"(,"token":""})")},
        {"mint false", [](json& b) { json t = minimal_tx(); t["mint"] = false; b["transactions"].push_back(t); },
         with_tx_text(kTxText + R"(,"mint":false})")},
        {"mint empty object", [](json& b) { json t = minimal_tx(); t["mint"] = json::object(); b["transactions"].push_back(t); },
         with_tx_text(kTxText + R"(,"mint":{}})")},
        {"tab: json_escape in token, short escape in mint",
         [](json& b) { json t = minimal_tx(); t["token"] = "a\tb"; t["mint"] = {{"n", "a\tb"}}; b["transactions"].push_back(t); },
         with_tx_text(kTxText + R"(,"token":"a\u0009b","mint":{"n":"a\tb"}})")},
        {"all optional pieces in order",
         [](json& b) { json t = minimal_tx(); t["mint"] = 1; t["token"] = "T"; t["unlock"] = 5; b["transactions"].push_back(t); },
         with_tx_text(kTxText + R"(,"unlock":5,"token":"T","mint":1})")},
        {"float amount truncates", [](json& b) { json t = minimal_tx(); t["amount"] = 2.9; b["transactions"].push_back(t); },
         with_tx_text(R"({"sender":"a","receiver":"b","amount":2,"signature":"","nonce":2,"timestamp":3})")},
        {"negative amount wraps", [](json& b) { json t = minimal_tx(); t["amount"] = -1; b["transactions"].push_back(t); },
         with_tx_text(R"({"sender":"a","receiver":"b","amount":18446744073709551615,"signature":"","nonce":2,"timestamp":3})")},
        {"escaped strings, utf-8 verbatim", [](json& b) { b["proposer"] = "q\"\\\n\xc3\xa9"; },
         R"({"timestamp":1,"transactions":[],"prev_hash":"","nonce":0,"signature":"","proposer":"q\"\\\u000a)"
         "\xc3\xa9" R"(","hash":"","diff":"0"})"},
    };
    for (const auto& c : cases) {
        json b = minimal_block();
        c.edit(b);
        EXPECT_EQ(canonical_msg(b), c.expected) << c.name;
    }
}

// The messages are nlohmann's own, so they also pin which lookup or conversion fails first. An
// empty transactions object is accepted but a non-empty one is refused. An invalid byte in mint
// gives type_error.316, the error nlohmann raises for invalid UTF-8 when dumping.
TEST(CanonicalMsg, ErrorsTable) {
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string what;
    } cases[] = {
        {"block not object", [](json& b) { b = json::array(); }, "[json.exception.type_error.304] cannot use at() with array"},
        {"missing timestamp", [](json& b) { b.erase("timestamp"); }, "[json.exception.out_of_range.403] key 'timestamp' not found"},
        {"missing diff", [](json& b) { b.erase("diff"); }, "[json.exception.out_of_range.403] key 'diff' not found"},
        {"transactions string", [](json& b) { b["transactions"] = "x"; }, "[json.exception.type_error.304] cannot use at() with string"},
        {"transactions number", [](json& b) { b["transactions"] = 5; }, "[json.exception.type_error.304] cannot use at() with number"},
        {"transactions boolean", [](json& b) { b["transactions"] = true; }, "[json.exception.type_error.304] cannot use at() with boolean"},
        {"transactions non-empty object", [](json& b) { b["transactions"] = {{"a", 1}}; },
         "[json.exception.type_error.304] cannot use at() with object"},
        {"transaction not object", [](json& b) { b["transactions"] = {1}; }, "[json.exception.type_error.304] cannot use at() with number"},
        {"missing tx member", [](json& b) { json t = minimal_tx(); t.erase("signature"); b["transactions"].push_back(t); },
         "[json.exception.out_of_range.403] key 'signature' not found"},
        {"timestamp string", [](json& b) { b["timestamp"] = "1"; }, "[json.exception.type_error.302] type must be number, but is string"},
        {"nonce null", [](json& b) { b["nonce"] = nullptr; }, "[json.exception.type_error.302] type must be number, but is null"},
        {"amount true", [](json& b) { json t = minimal_tx(); t["amount"] = true; b["transactions"].push_back(t); },
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {"unlock string", [](json& b) { json t = minimal_tx(); t["unlock"] = "0"; b["transactions"].push_back(t); },
         "[json.exception.type_error.302] type must be number, but is string"},
        {"prev_hash number", [](json& b) { b["prev_hash"] = 1; }, "[json.exception.type_error.302] type must be string, but is number"},
        {"token array", [](json& b) { json t = minimal_tx(); t["token"] = json::array(); b["transactions"].push_back(t); },
         "[json.exception.type_error.302] type must be string, but is array"},
        {"mint invalid utf-8", [](json& b) { json t = minimal_tx(); t["mint"] = "\xff"; b["transactions"].push_back(t); },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
    };
    for (const auto& c : cases) {
        json b = minimal_block();
        c.edit(b);
        // Each malformed record must fail identically in both functions: pass 0 renders the text,
        // pass 1 builds the document. An exception that is not a json::exception escapes the catch
        // and fails the test.
        for (int doc = 0; doc < 2; ++doc) {
            try {
                if (doc) build_block_for_submit(b, "s", "h");
                else canonical_msg(b);
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const json::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.what) << c.name;
            }
        }
    }
}

TEST(BlockDocument, FilledValuesAreEscapedAndOnlyTheyDiffer) {
    const json record = json::parse(kExampleRecord);
    const struct {
        std::string sig, hash, sig_out, hash_out;
    } cases[] = {
        {"", "0", "", "0"},
        {"3045", "1a2b", "3045", "1a2b"},
        {"a\"b", "c\\d\x01", "a\\\"b", "c\\\\d\\u0001"},
    };
    for (const auto& c : cases) {
        const std::string doc = build_block_for_submit(record, c.sig, c.hash);
        std::string expected = kExampleText;
        // The text "hash":" is 8 characters, so the escaped hash lands between the empty quotes;
        // only the block has a hash member.
        expected.replace(expected.find(R"("hash":"")") + 8, 0, c.hash_out);
        // The text ,"signature":" is 14 characters. Following it with "proposer" picks the block's
        // signature, because each transaction's signature is followed by "nonce".
        expected.replace(expected.find(R"(,"signature":"","proposer")") + 14, 0, c.sig_out);
        EXPECT_EQ(doc, expected);
    }
}

TEST(BlockDocument, ParsesBackToTheSameText) {
    json record = json::parse(kExampleRecord);
    record["transactions"][1]["token"] = "tab\there \xc3\xa9";
    record["transactions"][0]["unlock"] = 0;
    // A nonce of -5 renders as 18446744073709551611, which parses back as an unsigned number and
    // renders the same way again.
    record["nonce"] = -5;
    const std::string text = canonical_msg(record);
    // Parsing the canonical text and rendering it again must give the same bytes, so the escaped
    // tab, the verbatim é and unlock 0 all survive a round trip.
    const json back = json::parse(text);
    EXPECT_EQ(canonical_msg(back), text);
    const std::string doc = build_block_for_submit(back, "3044abcd", "ff01");
    const json doc_back = json::parse(doc);
    EXPECT_EQ(build_block_for_submit(doc_back, "3044abcd", "ff01"), doc);
    // Emptying the two filled values gives the canonical text byte for byte.
    EXPECT_EQ(build_block_for_submit(doc_back, "", ""), text);
    // The parsed document carries SIG and hash values, but canonical_msg ignores a record's own
    // signature and hash.
    EXPECT_EQ(canonical_msg(doc_back), text);
}

}  // namespace
