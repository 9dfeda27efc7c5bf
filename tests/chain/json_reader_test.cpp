#include "chain/json_reader.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

std::string nested(size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(ParseJsonBounded, NestingLimitTable) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(kMaxJsonNesting), true},
        {nested(kMaxJsonNesting + 1), false},
        {"{\"a\":" + nested(kMaxJsonNesting - 1) + "}", true},
        {"{\"a\":" + nested(kMaxJsonNesting) + "}", false},
        {nested(100000), false},  // would overflow the stack when copied or dumped
        {"{\"a\":1}", true},
        {"", false},
        {"[1,", false},
        {"[1] x", false},
        {"\"\\ud800\"", false},
    };
    for (const auto& c : cases) {
        json out = "before";
        EXPECT_EQ(parse_json_bounded(c.text, out), c.ok) << c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(out, "before") << "a failed parse leaves the value alone";
        }
    }
    json out;
    ASSERT_TRUE(parse_json_bounded(R"({"b":[1,{"c":null}],"a":"x\u00e9","n":-2.5e3})", out));
    EXPECT_EQ(out, json::parse(R"({"b":[1,{"c":null}],"a":"x\u00e9","n":-2.5e3})"));
}

TEST(ParseJsonBounded, UnreadableArrayElementsAreDroppedAlone) {
    // Each of these would make the library refuse a whole reply at once.
    const struct {
        std::string element, why;
    } bad[] = {
        {"{\"m\":" + nested(100000) + "}", "nested deeper than 128 levels"},
        {"1e400", "number overflow"},
        {"\"\xff\"", "ill-formed UTF-8"},
        {"\"\\ud800\"", "surrogate"},
        {"{\"a\":}", "syntax error"},
        {"", "syntax error"},
        {"{\"a\":1]", "syntax error"},
    };
    std::string text = "[ {\"n\":0}";
    for (const auto& b : bad) text += ",\n" + b.element + ", \"s,]\"";
    text += " ]";
    json out;
    std::vector<DroppedElement> dropped;
    ASSERT_TRUE(parse_json_array_bounded(text, out, dropped));
    json expected = json::array({json{{"n", 0}}});
    for (size_t i = 0; i < std::size(bad); ++i) expected.push_back("s,]");
    EXPECT_EQ(out, expected);
    ASSERT_EQ(dropped.size(), std::size(bad));
    for (size_t i = 0; i < std::size(bad); ++i) {
        EXPECT_EQ(dropped[i].index, 1 + 2 * i);
        EXPECT_NE(dropped[i].why.find(bad[i].why), std::string::npos) << dropped[i].why;
        EXPECT_LE(dropped[i].sketch.size(), 99u);
    }
    EXPECT_NE(dropped[0].text_hash, dropped[1].text_hash);
}

TEST(ParseJsonBounded, ArrayReplyThatIsBrokenAsAWholeFails) {
    for (const std::string text : {"[1,2", "[1,2]x", "[\"open]", "[1}", "[,", "[", "[1,{]"}) {
        json out = "kept";
        std::vector<DroppedElement> dropped;
        EXPECT_FALSE(parse_json_array_bounded(text, out, dropped)) << text;
        EXPECT_EQ(out, "kept");
    }
    // Not an array: read whole, bounded.
    json out;
    std::vector<DroppedElement> dropped;
    EXPECT_TRUE(parse_json_array_bounded(" {\"a\":1} ", out, dropped));
    EXPECT_EQ(out, (json{{"a", 1}}));
    EXPECT_FALSE(parse_json_array_bounded("{\"a\":" + nested(200) + "}", out, dropped));
    EXPECT_TRUE(parse_json_array_bounded(" [ ] ", out, dropped));
    EXPECT_EQ(out, json::array());
    EXPECT_TRUE(dropped.empty());
}

TEST(ParseJsonBounded, ManySmallObjectsAreReadInOnePass) {
    // The library's callback parser rescans the parent at every object end,
    // which would make a reply like this (or a 64 MiB one) take hours.
    std::string text = "[";
    for (int i = 0; i < 300000; ++i) text += i ? ",{}" : "{}";
    text += "]";
    json out;
    std::vector<DroppedElement> dropped;
    ASSERT_TRUE(parse_json_array_bounded(text, out, dropped));
    EXPECT_EQ(out.size(), 300000u);
}

TEST(JsonSketch, CutsLongTextAndReplacesBadUtf8) {
    EXPECT_EQ(json_sketch(json{{"a", 1}}), "{\"a\":1}");
    EXPECT_EQ(json_sketch(json(std::string(200, 'x')), 10), "\"xxxxxxxxx...");
    EXPECT_EQ(json_sketch(json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
