#include "miner/mempool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "chain/block.h"

namespace {

using nlohmann::json;

const json kGood = json::parse(R"({"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2})");

TEST(MempoolFilter, LeavesOutWhatCannotRenderAndSaysSoOncePerTransaction) {
    json bad_amount = kGood;
    bad_amount["amount"] = "15";
    json bad_utf8 = kGood;
    bad_utf8["mint"] = std::string("\xff");
    json missing = kGood;
    missing.erase("nonce");
    const json reply = json::array({bad_amount, kGood, "text", bad_utf8, missing, kGood, bad_amount});
    const std::vector<DroppedElement> dropped = {{2, "{\"deep\":[[[[...", "nested deeper than 128 levels", 7}};

    MempoolFilter filter;
    std::shared_ptr<const TxList> usable;
    std::ostringstream warn;
    filter.apply(reply, dropped, usable, warn);
    EXPECT_EQ(usable->txs, json::array({kGood, kGood}));
    EXPECT_EQ(usable->text, canonical_tx(kGood) + "," + canonical_tx(kGood));
    const std::string text = warn.str();
    // Indexes are positions in the node's reply, the reader's gap included.
    for (const char* expected : {
             "[mempool] left out transaction #2 {\"deep\":[[[[...: nested deeper than 128 levels\n",
             "[mempool] left out transaction #0 {\"amount\":\"15\",",
             "type must be number, but is string\n",
             "[mempool] left out transaction #3 \"text\": [json.exception.type_error.304]",
             "[mempool] left out transaction #4 {\"amount\":1,\"mint\":\"\xEF\xBF\xBD\"",
             "[json.exception.type_error.316]",
             "[mempool] left out transaction #5 {\"amount\":1,\"receiver\":\"b\",\"sender\":\"a\"",
             "key 'nonce' not found\n",
         })
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << "the repeated bad amount is named once:\n" << text;

    std::ostringstream again;
    filter.apply(reply, dropped, usable, again);
    EXPECT_EQ(again.str(), "");
    EXPECT_EQ(usable->txs.size(), 2u);
}

TEST(MempoolFilter, ManyNewBadTransactionsGiveBoundedOutput) {
    json reply = json::array();
    for (int i = 0; i < 500; ++i) reply.push_back(i);
    MempoolFilter filter;
    std::shared_ptr<const TxList> usable = make_tx_list(json::array({kGood}));
    std::ostringstream warn;
    filter.apply(reply, {}, usable, warn);
    EXPECT_TRUE(usable->txs.empty());
    EXPECT_EQ(usable->text, "");
    const std::string text = warn.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(MempoolFilter::kMaxLinesPerReply) + 1);
    EXPECT_NE(text.find("[mempool] ... and 480 more transactions left out\n"), std::string::npos);
}

TEST(MempoolFilter, ReplyThatIsNotAnArrayGivesNoTransactions) {
    MempoolFilter filter;
    std::shared_ptr<const TxList> usable = make_tx_list(json::array({kGood}));
    std::ostringstream warn;
    filter.apply(json::object(), {}, usable, warn);
    EXPECT_EQ(usable->txs, json::array());
    EXPECT_EQ(warn.str(), "");
}

}  // namespace
