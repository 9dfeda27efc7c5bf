/*
 * Tests MempoolFilter, which sorts a node's mempool reply into usable transactions and warnings. A
 * Pass is bound to a filter and a warning stream. It is fed each element with its index, and also
 * the elements the reply reader could not parse. finish() then returns a shared TxList with the
 * count and the comma-joined canonical text of the usable transactions. The filter outlives its
 * passes, so a transaction it has already warned about is left out silently the next time.
 */
#include "miner/mempool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "chain/block.h"
#include "node/node_replies.h"

namespace {

using nlohmann::json;

// A transaction that renders. Each bad case below is a copy of it with one field changed, so it
// fails for that field alone.
const json kGood = json::parse(R"({"sender":"a","receiver":"b","amount":1,"signature":"s","nonce":1,"timestamp":2})");

// Takes in a reply as the reply reader hands it on: its elements in order,
// with the ones the reader could not read (dropped) at their indexes.
std::shared_ptr<const TxList> take(MempoolFilter& filter, const json& reply,
                                   const std::vector<DroppedElement>& dropped, std::ostream& warn) {
    MempoolFilter::Pass pass(filter, warn);
    // next_gap walks the dropped list, and index counts positions in the node's full reply, gaps
    // included. With one gap at 2, the reply's third readable element, "text", is given index 3.
    size_t next_gap = 0, index = 0;
    for (const json& tx : reply) {
        for (; next_gap < dropped.size() && dropped[next_gap].index == index; ++next_gap, ++index)
            pass.dropped(DroppedElement(dropped[next_gap]));
        pass.element(index++, json(tx));
    }
    // Gaps past the last readable element still reach the pass, and so do all gaps of a reply that
    // has no readable element.
    for (; next_gap < dropped.size(); ++next_gap) pass.dropped(DroppedElement(dropped[next_gap]));
    return pass.finish();
}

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
    std::ostringstream warn;
    std::shared_ptr<const TxList> usable = take(filter, reply, dropped, warn);
    // Only the two copies of kGood survive. Both bad_amounts, the gap, "text", bad_utf8 and
    // missing are left out.
    EXPECT_EQ(usable->count, 2u);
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
    // Five lines: the gap, bad_amount (at #0 and again at #7), "text", bad_utf8 and missing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << "the repeated bad amount is named once:\n" << text;

    std::ostringstream again;
    // The same filter on the same reply gives the same list but no new warning.
    usable = take(filter, reply, dropped, again);
    EXPECT_EQ(again.str(), "");
    EXPECT_EQ(usable->count, 2u);
}

TEST(MempoolFilter, ManyNewBadTransactionsGiveBoundedOutput) {
    json reply = json::array();
    for (int i = 0; i < 500; ++i) reply.push_back(i);
    MempoolFilter filter;
    std::ostringstream warn;
    std::shared_ptr<const TxList> usable = take(filter, reply, {}, warn);
    EXPECT_EQ(usable->count, 0u);
    EXPECT_EQ(usable->text, "");
    const std::string text = warn.str();
    // Every integer is bad. The warnings stop at kMaxLinesPerReply lines and one summary line
    // counts the rest, so with 480 left over the limit here is 20 of the 500.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(MempoolFilter::kMaxLinesPerReply) + 1);
    EXPECT_NE(text.find("[mempool] ... and 480 more transactions left out\n"), std::string::npos);
}

// A reply that is JSON but not an array has no elements: the list is empty.
TEST(MempoolFilter, ReplyThatIsNotAnArrayGivesNoTransactions) {
    MempoolFilter filter;
    std::ostringstream warn;
    MempoolFilter::Pass pass(filter, warn);
    // read_mempool_reply still succeeds on an object; it just feeds the pass no element.
    ASSERT_TRUE(read_mempool_reply(json{{"txs", json::array({kGood})}}.dump(), pass));
    const std::shared_ptr<const TxList> usable = pass.finish();
    EXPECT_EQ(usable->count, 0u);
    EXPECT_EQ(usable->text, "");
    EXPECT_EQ(warn.str(), "");
}

}  // namespace
