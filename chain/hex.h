// Conversions between bytes and the text forms in which the chain moves keys,
// hashes, signatures and difficulty targets. None of these fail on their input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Lower-case hex, two digits per byte, high nibble first, no prefix.
std::string hexLower(const uint8_t* data, size_t len);

// Lenient decoding: one optional 0x/0X prefix, odd length padded on the left,
// each pair read the way strtoul(base 16) reads it. Malformed pairs decode to
// whatever strtoul makes of them; validating the result is the caller's job.
std::vector<uint8_t> hexToBytes(std::string text);

// Normalised difficulty form: no prefix, lower case, no leading zeros, "0" for zero.
std::string norm_hex_nopad_lower(std::string text);

// Appends text to out as the inside of a JSON string: quote, backslash and
// control bytes escaped (controls always as \u00XX), everything else verbatim.
void json_escape(const std::string& text, std::string& out);
