/*
 * Converts bytes to and from hex text and escapes strings for JSON, using one lower-case digit
 * table.
 */
#include "chain/hex.h"

#include <cctype>
#include <cstdlib>

namespace {
const char kHexDigits[] = "0123456789abcdef";

bool has_hex_prefix(const std::string& s) {
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}
}  // namespace

// 0xA7 gives 'a' from the high nibble, then '7'.
std::string hexLower(const uint8_t* data, size_t len) {
    std::string out(2 * len, '\0');
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    return out;
}

std::vector<uint8_t> hexToBytes(std::string text) {
    if (has_hex_prefix(text)) text.erase(0, 2);
    // Padding keeps pairs aligned from the right: "abc" reads as 0a bc.
    if (text.size() % 2 != 0) text.insert(text.begin(), '0');
    std::vector<uint8_t> out(text.size() / 2, 0);
    char pair[3] = {0, 0, 0};
    for (size_t i = 0; i < out.size(); ++i) {
        pair[0] = text[2 * i];
        pair[1] = text[2 * i + 1];
        // The NUL-terminated pair stops strtoul from reading into the next digits.
        out[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16) & 0xFF);
    }
    return out;
}

std::string norm_hex_nopad_lower(std::string text) {
    if (has_hex_prefix(text)) text.erase(0, 2);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Empty or all-zero text, once the prefix is gone, has no digit to keep and gives "0".
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    return text.substr(first);
}

void json_escape(const std::string& text, std::string& out) {
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
            out.append(esc, 6);
        } else {
            out += ch;
        }
    }
}
