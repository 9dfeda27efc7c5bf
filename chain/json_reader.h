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

// As parse_json_bounded, but what the arrays and objects inside the value
// hold is only checked, not kept: they come out empty. For a reply whose own
// members are all that is read, such as a block, whose transactions can be
// megabytes that would take many times that parsed.
bool parse_json_shallow(const std::string& text, nlohmann::json& out, std::string* why = nullptr);

// One element of a top-level array that could not be read.
struct DroppedElement {
    size_t index;        // position in the array as sent
    std::string sketch;  // the start of its text, for naming it
    std::string why;
    size_t text_hash;    // of its whole text: tells elements apart that start alike
};

// Receives the elements of a JSON array one at a time, in the order sent.
class ArrayElementSink {
public:
    virtual ~ArrayElementSink() = default;
    // An element read on its own; index is its position in the array as sent.
    virtual void element(size_t index, nlohmann::json&& value) = 0;
    // An element that could not be read; its neighbours still are.
    virtual void dropped(DroppedElement&& element) = 0;
};

// Parsed, a value costs up to a hundred bytes whatever its text ("{}," is
// three), so one array element of megabytes of small values would take
// gigabytes to hold. Far above any real transaction (a mint is a few dozen
// values).
constexpr size_t kMaxElementValues = size_t(1) << 16;

// Reads the text of a JSON array one element at a time, never holding more
// than one of them parsed: each is read on its own and handed to sink,
// unless it is not valid JSON (bad UTF-8, a number out of range), nests too
// deep or holds more than kMaxElementValues values; then it is handed on as
// dropped and its neighbours are still read. JSON that is not an array has
// no elements (it is checked, never built). False, with nothing handed on,
// when the text as a whole is not JSON or nests too deep.
bool read_json_array(const std::string& text, ArrayElementSink& sink);

// A value's compact JSON text cut to at most `limit` bytes (with "..." when
// cut), for naming a value in a message; invalid UTF-8 is replaced.
std::string json_sketch(const nlohmann::json& value, size_t limit = 96);
