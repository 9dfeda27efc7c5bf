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

enum class JsonParse { Ok, NotJson, TooDeep };
// Parses text into out: Ok, or NotJson / TooDeep with out unchanged and why
// (when given) saying which. A reply that is JSON nested too deep is JSON
// all the same: a reader with a plain-text fallback must not take it as text.
JsonParse parse_json_checked(const std::string& text, nlohmann::json& out, std::string* why = nullptr);

// Parses text into out. False when the text is not JSON or nests arrays and
// objects more than kMaxJsonNesting levels deep; out is unchanged then and
// why (when given) says which.
bool parse_json_bounded(const std::string& text, nlohmann::json& out, std::string* why = nullptr);

// One element of a top-level array that could not be read.
struct DroppedElement {
    size_t index;        // position in the array as sent
    std::string sketch;  // the start of its text, for naming it
    std::string why;
    size_t text_hash;    // of its whole text: tells elements apart that start alike
};

// As parse_json_bounded, but when the text is a JSON array each element is
// read on its own: one that is not valid JSON (bad UTF-8, a number out of
// range) or nests too deep is left out and described in `dropped`, and its
// neighbours are kept. False only when the text as a whole is not JSON.
bool parse_json_array_bounded(const std::string& text, nlohmann::json& out, std::vector<DroppedElement>& dropped);

// A value's compact JSON text cut to at most `limit` bytes (with "..." when
// cut), for naming a value in a message; invalid UTF-8 is replaced.
std::string json_sketch(const nlohmann::json& value, size_t limit = 96);
