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

TEST(ParseJsonBounded, OverDeepArrayElementsAreDroppedAlone) {
    const std::string text = "[{\"n\":0}," + std::string("{\"n\":1,\"m\":") + nested(100000) + "},7,\"s\"," +
                             nested(kMaxJsonNesting + 5) + ",{\"n\":5}]";
    json out;
    std::vector<DroppedElement> dropped;
    ASSERT_TRUE(parse_json_array_bounded(text, out, dropped));
    EXPECT_EQ(out, json::parse(R"([{"n":0},7,"s",{"n":5}])"));
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].index, 1u);
    // Named by what was kept of it, cut short.
    EXPECT_EQ(dropped[0].sketch.rfind("{\"m\":[[[[", 0), 0u) << dropped[0].sketch;
    EXPECT_EQ(dropped[0].sketch.size(), 99u);
    EXPECT_EQ(dropped[1].index, 4u);
    // Outside a top-level array nothing can be dropped alone.
    dropped.clear();
    EXPECT_FALSE(parse_json_array_bounded("{\"a\":" + nested(200) + "}", out, dropped));
    EXPECT_TRUE(dropped.empty());
}

TEST(ParseJsonBounded, ManySmallObjectsAreReadInOnePass) {
    // The library's callback parser rescans the parent at every object end,
    // which makes this reply take hours; the bounded reader takes one pass.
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
