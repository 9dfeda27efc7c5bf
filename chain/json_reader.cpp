#include "chain/json_reader.h"

#include <cstdint>
#include <functional>
#include <string_view>

using nlohmann::json;

namespace {

const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";
const std::string kTooMany = "more than " + std::to_string(kMaxElementValues) + " values";

// Builds the value as the library's own DOM builder does, but gives up on a
// container opened kMaxJsonNesting levels deep before it holds anything, and
// on the value after max_values. Without a root it only checks the text;
// values more than keep_depth containers deep are only checked too (the
// containers around them come out empty).
// (The library's callback parser could discard such parts too, but it
// rescans the parent container at every object end: quadratic in a reply
// holding many objects.)
class BoundedBuilder : public nlohmann::json_sax<json> {
public:
    BoundedBuilder(json* root, size_t max_values, size_t keep_depth)
        : root_(root), max_values_(max_values), keep_depth_(keep_depth) {}

    bool null() override { return place(json(nullptr)); }
    bool boolean(bool v) override { return place(json(v)); }
    bool number_integer(number_integer_t v) override { return place(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return place(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return place(json(v)); }
    bool string(string_t& v) override { return place(json(std::move(v))); }
    bool binary(binary_t& v) override { return place(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (kept()) member_ = &(*stack_.back())[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool too_many() const { return too_many_; }
    const std::string& error() const { return error_; }

private:
    json* put(json&& v) {
        if (stack_.empty()) {
            *root_ = std::move(v);
            return root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    // Whether the value that comes next is built.
    bool kept() const { return root_ && depth_ <= keep_depth_; }
    // False (which ends the parse) past max_values.
    bool counted() {
        if (++values_ <= max_values_) return true;
        too_many_ = true;
        return false;
    }
    bool place(json&& v) {
        if (!counted()) return false;
        if (kept()) put(std::move(v));
        return true;
    }
    bool open(json::value_t type) {
        if (depth_ >= size_t(kMaxJsonNesting)) {
            too_deep_ = true;
            return false;  // ends the parse
        }
        if (!counted()) return false;
        if (kept()) stack_.push_back(put(json(type)));
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (kept()) stack_.pop_back();
        return true;
    }

    json* root_;
    const size_t max_values_;
    const size_t keep_depth_;
    size_t values_ = 0;
    size_t depth_ = 0;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    bool too_deep_ = false;
    bool too_many_ = false;
    std::string error_;
};

// Reads the text [first, last) into *out, or only checks it when out is
// null; out is unchanged unless Ok. Too many values counts as NotJson: only
// array elements have a bound, and they go by why.
JsonParse parse_span(const char* first, const char* last, json* out, std::string* why,
                     size_t max_values = SIZE_MAX, size_t keep_depth = SIZE_MAX) {
    json parsed;
    BoundedBuilder builder(out ? &parsed : nullptr, max_values, keep_depth);
    bool ok = false;
    try {
        ok = json::sax_parse(first, last, &builder);
    } catch (const json::exception& e) {
        if (why) *why = e.what();
        return JsonParse::NotJson;
    }
    if (!ok) {
        if (why) *why = builder.too_deep() ? kTooDeep : builder.too_many() ? kTooMany : builder.error();
        return builder.too_deep() ? JsonParse::TooDeep : JsonParse::NotJson;
    }
    if (out) *out = std::move(parsed);
    return JsonParse::Ok;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(const std::string& t, size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Walks the text of a JSON array by bracket and string structure alone,
// without judging the elements, and calls each(start, length) for every
// element's text. False when the text is not an array or its outer
// structure is broken (each may have been called by then).
template <class Each>
bool walk_array(const std::string& t, Each each) {
    size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '[') return false;
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == ']') return skip_space(t, i + 1) == t.size();
    for (;;) {
        const size_t start = i;
        size_t depth = 0;
        bool in_string = false;
        for (; i < t.size(); ++i) {
            const char c = t[i];
            if (in_string) {
                if (c == '\\') ++i;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (i >= t.size()) return false;
        each(start, i - start);
        if (t[i] == ']') return skip_space(t, i + 1) == t.size();
        if (t[i] != ',') return false;
        ++i;
    }
}

std::string text_sketch(const std::string_view& text, size_t limit = 96) {
    std::string s(text.substr(0, limit));
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text.size() > limit ? s + "..." : s;
}

}  // namespace

JsonParse parse_json_checked(const std::string& text, json& out, std::string* why) {
    return parse_span(text.data(), text.data() + text.size(), &out, why);
}

bool parse_json_bounded(const std::string& text, json& out, std::string* why) {
    return parse_json_checked(text, out, why) == JsonParse::Ok;
}

bool parse_json_shallow(const std::string& text, json& out, std::string* why) {
    return parse_span(text.data(), text.data() + text.size(), &out, why, SIZE_MAX, 1) == JsonParse::Ok;
}

bool read_json_array(const std::string& text, ArrayElementSink& sink) {
    // The outer structure is checked in a first pass that keeps nothing (a
    // list of the element positions alone would cost 16 bytes for every two
    // of "0,0,..."), so that nothing is handed on from a reply that fails.
    if (!walk_array(text, [](size_t, size_t) {}))
        return parse_span(text.data(), text.data() + text.size(), nullptr, nullptr) == JsonParse::Ok;
    size_t index = 0;
    walk_array(text, [&](size_t start, size_t length) {
        const std::string_view element(text.data() + start, length);
        json value;
        std::string why;
        if (parse_span(element.data(), element.data() + length, &value, &why, kMaxElementValues) == JsonParse::Ok)
            sink.element(index, std::move(value));
        else
            sink.dropped({index, text_sketch(element), why, std::hash<std::string_view>{}(element)});
        ++index;
    });
    return true;
}

std::string json_sketch(const json& value, size_t limit) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > limit) text = text.substr(0, limit) + "...";
    return text;
}
