/*
 * Checks the hex helpers: lower-case encoding, a lenient decoder that never fails, normalisation
 * that strips a prefix and leading zeros, and JSON string escaping. The first test round-trips all
 * 256 byte values through encoding and decoding.
 */
#include "chain/hex.h"

#include <gtest/gtest.h>

namespace {

// Builds a byte vector from int literals so the tables can list expected bytes briefly; each value
// keeps only its low 8 bits.
std::vector<uint8_t> B(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

TEST(HexLower, EncodesEveryByteHighNibbleFirst) {
    EXPECT_EQ(hexLower(nullptr, 0), "");
    const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
    EXPECT_EQ(hexLower(bytes, 3), "00ab0f");
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string text = hexLower(all.data(), all.size());
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(hexToBytes(text), all);
}

// Decoding never fails. An odd digit count gets a leading zero, so "abc" gives 0A BC. Each pair is
// then read on its own from its leading part: "a?" gives 0A, "zz" gives 00 and "-1" gives FF. Only
// one 0x is stripped, so "0x0x12" reads the pairs "0x" and "12" as 00 12.
TEST(HexToBytes, LenientDecodingTable) {
    const struct {
        const char* in;
        std::vector<uint8_t> out;
    } cases[] = {
        {"", {}},
        {"0x", {}},
        {"0X", {}},
        {"abc", B({0x0A, 0xBC})},
        {"0XFF", B({0xFF})},
        {"a", B({0x0A})},
        {"zz", B({0x00})},
        {"a?", B({0x0A})},
        {"0x0x12", B({0x00, 0x12})},
        {" f", B({0x0F})},
        {"-1", B({0xFF})},
        {"DeadBEEF", B({0xDE, 0xAD, 0xBE, 0xEF})},
    };
    for (const auto& c : cases) EXPECT_EQ(hexToBytes(c.in), c.out) << "input: " << c.in;
}

// Only one prefix is stripped, so "0x0x1" becomes "0x1" and loses its zero to give "x1". "00x1"
// has no prefix and only its zeros drop. An empty or all-zero input gives "0".
TEST(NormHex, StripsPrefixLowersAndDropsLeadingZeros) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"0X00aBc", "abc"}, {"", "0"},     {"0000", "0"},     {"0x", "0"},
        {"0X0", "0"},       {"00x1", "x1"}, {"FFFF", "ffff"}, {"0x0x1", "x1"},
    };
    for (const auto& c : cases) EXPECT_EQ(norm_hex_nopad_lower(c.in), c.out) << "input: " << c.in;
}

TEST(JsonEscape, EscapesQuoteBackslashAndControlsOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"a\"b\\c\n", "a\\\"b\\\\c\\u000a"},
        {"\t", "\\u0009"},
        {std::string("\0\x1f", 2), "\\u0000\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9 /", "caf\xc3\xa9 /"},
    };
    for (const auto& c : cases) {
        std::string out = "prefix:";
        json_escape(c.in, out);
        EXPECT_EQ(out, "prefix:" + c.out);
    }
}

}  // namespace
