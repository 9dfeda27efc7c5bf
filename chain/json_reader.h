// Reading JSON text that came from outside (node replies, files): the JSON
// library parses without recursion, but copying, dumping and comparing a value
// recurse once per level, so a deeply nested value must never be kept.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// Far above any real block or transaction (a mint value is a few levels deep),
// far below what the recursive operations can take on a thread's stack.
constexpr int kMaxJsonNesting = 128;

// Parses text into out. False when the text is not JSON or nests arrays and
// objects more than kMaxJsonNesting levels deep; out is unchanged then.
bool parse_json_bounded(const std::string& text, nlohmann::json& out);

// One element of a top-level array that was left out of the parse.
struct DroppedElement {
    size_t index;        // position in the array as sent
    std::string sketch;  // the element's compact text without its over-deep parts, cut short
};

// As parse_json_bounded, but when the top-level value is an array an element
// that nests too deep is removed on its own and described in `dropped`, so
// one hostile element does not cost its neighbours.
bool parse_json_array_bounded(const std::string& text, nlohmann::json& out, std::vector<DroppedElement>& dropped);

// A value's compact JSON text cut to at most `limit` bytes (with "..." when
// cut), for naming a value in a message; invalid UTF-8 is replaced.
std::string json_sketch(const nlohmann::json& value, size_t limit = 96);
