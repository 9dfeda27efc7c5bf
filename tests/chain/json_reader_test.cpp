#include "chain/json_reader.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

std::string nested(size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// An array of n empty objects: n + 1 values in three bytes each.
std::string empty_objects(size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]";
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

// Only the top-level value's own members are kept; what they hold is still
// read, and bounded, but comes out empty.
TEST(ParseJsonShallow, KeepsTheTopLevelAndChecksTheRest) {
    const struct {
        std::string text;
        bool ok;
        json kept;
    } cases[] = {
        {R"({"hash":"h","n":5,"transactions":[{"a":1},{"b":[2]}],"o":{"x":{"y":1}},"e":[]})", true,
         json::parse(R"({"hash":"h","n":5,"transactions":[],"o":{},"e":[]})")},
        {R"([1,"s",[2,[3]],{"a":1}])", true, json::parse(R"([1,"s",[],{}])")},
        {"7", true, 7},
        {R"({"transactions":[{"a":1e999}]})", false, nullptr},
        {R"({"transactions":[{"a":"\ud800"}]})", false, nullptr},
        {"{\"transactions\":" + nested(kMaxJsonNesting) + "}", false, nullptr},
        {"{\"transactions\":" + nested(kMaxJsonNesting - 1) + "}", true, json::parse(R"({"transactions":[]})")},
    };
    for (const auto& c : cases) {
        json out = "before";
        EXPECT_EQ(parse_json_shallow(c.text, out), c.ok) << c.text.substr(0, 60);
        EXPECT_EQ(out, c.ok ? c.kept : json("before")) << c.text.substr(0, 60);
    }
}

// What read_json_array hands on, in the order it came.
struct Collected : ArrayElementSink {
    json elements = json::array();
    std::vector<size_t> indexes;
    std::vector<DroppedElement> dropped_elements;
    void element(size_t index, json&& value) override {
        indexes.push_back(index);
        elements.push_back(std::move(value));
    }
    void dropped(DroppedElement&& d) override { dropped_elements.push_back(std::move(d)); }
};

TEST(ReadJsonArray, UnreadableArrayElementsAreDroppedAlone) {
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
        {"{\"m\":" + empty_objects(kMaxElementValues) + "}", "more than 65536 values"},
    };
    std::string text = "[ {\"n\":0}";
    for (const auto& b : bad) text += ",\n" + b.element + ", \"s,]\"";
    text += " ]";
    Collected got;
    ASSERT_TRUE(read_json_array(text, got));
    json expected = json::array({json{{"n", 0}}});
    for (size_t i = 0; i < std::size(bad); ++i) expected.push_back("s,]");
    EXPECT_EQ(got.elements, expected);
    for (size_t i = 0; i < got.indexes.size(); ++i) EXPECT_EQ(got.indexes[i], 2 * i);
    const std::vector<DroppedElement>& dropped = got.dropped_elements;
    ASSERT_EQ(dropped.size(), std::size(bad));
    for (size_t i = 0; i < std::size(bad); ++i) {
        EXPECT_EQ(dropped[i].index, 1 + 2 * i);
        EXPECT_NE(dropped[i].why.find(bad[i].why), std::string::npos) << dropped[i].why;
        EXPECT_LE(dropped[i].sketch.size(), 99u);
    }
    EXPECT_NE(dropped[0].text_hash, dropped[1].text_hash);
}

// An element of as many values as the bound is read; one more and it is
// left out, alone.
TEST(ReadJsonArray, ElementValuesAreBounded) {
    Collected got;
    ASSERT_TRUE(read_json_array("[" + empty_objects(kMaxElementValues - 1) + ",1," +
                                    empty_objects(kMaxElementValues) + "]",
                                got));
    ASSERT_EQ(got.elements.size(), 2u);
    EXPECT_EQ(got.elements[0].size(), kMaxElementValues - 1);
    EXPECT_EQ(got.elements[1], 1);
    ASSERT_EQ(got.dropped_elements.size(), 1u);
    EXPECT_EQ(got.dropped_elements[0].index, 2u);
    EXPECT_EQ(got.dropped_elements[0].why, "more than 65536 values");
}

TEST(ReadJsonArray, ReplyThatIsBrokenAsAWholeFailsAndHandsNothingOn) {
    // Each of these has good elements before the break.
    for (const std::string text : {"[1,2", "[1,2]x", "[1,\"open]", "[1}", "[1,,", "[", "[1,{]"}) {
        Collected got;
        EXPECT_FALSE(read_json_array(text, got)) << text;
        EXPECT_TRUE(got.elements.empty()) << text;
        EXPECT_TRUE(got.dropped_elements.empty()) << text;
    }
    // Not an array: no elements, but still checked whole, and bounded.
    const struct {
        std::string text;
        bool ok;
    } whole[] = {
        {" {\"a\":1} ", true},
        {"{\"a\":" + empty_objects(10 * kMaxElementValues) + "}", true},
        {"{\"a\":" + nested(200) + "}", false},
        {"{\"a\":}", false},
        {" [ ] ", true},
    };
    for (const auto& c : whole) {
        Collected got;
        EXPECT_EQ(read_json_array(c.text, got), c.ok) << c.text.substr(0, 40);
        EXPECT_TRUE(got.elements.empty());
        EXPECT_TRUE(got.dropped_elements.empty());
    }
}

TEST(ReadJsonArray, ManySmallObjectsAreReadInOnePass) {
    // The library's callback parser rescans the parent at every object end,
    // which would make a reply like this (or a 16 MiB one) take hours.
    Collected got;
    ASSERT_TRUE(read_json_array(empty_objects(300000), got));
    EXPECT_EQ(got.elements.size(), 300000u);
}

TEST(JsonSketch, CutsLongTextAndReplacesBadUtf8) {
    EXPECT_EQ(json_sketch(json{{"a", 1}}), "{\"a\":1}");
    EXPECT_EQ(json_sketch(json(std::string(200, 'x')), 10), "\"xxxxxxxxx...");
    EXPECT_EQ(json_sketch(json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
