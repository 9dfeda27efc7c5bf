#include "chain/json_reader.h"

#include <functional>

using nlohmann::json;

namespace {

const std::string kTooDeep = "nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";

// Builds the value as the library's own DOM builder does, but gives up on a
// container opened kMaxJsonNesting levels deep before it holds anything.
// (The library's callback parser could discard such parts too, but it
// rescans the parent container at every object end: quadratic in a reply
// holding many objects.)
class BoundedBuilder : public nlohmann::json_sax<json> {
public:
    explicit BoundedBuilder(json& root) : root_(root) {}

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
        member_ = &(*stack_.back())[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    const std::string& error() const { return error_; }

private:
    json* put(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool place(json&& v) {
        put(std::move(v));
        return true;
    }
    bool open(json::value_t type) {
        if (stack_.size() >= size_t(kMaxJsonNesting)) {
            too_deep_ = true;
            return false;  // ends the parse
        }
        stack_.push_back(put(json(type)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    bool too_deep_ = false;
    std::string error_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(const std::string& t, size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Splits the text of a JSON array into its element texts by bracket and
// string structure alone, without judging the elements. False when the text
// is not an array or its outer structure is broken.
bool split_array(const std::string& t, std::vector<std::pair<size_t, size_t>>& elements) {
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
        elements.emplace_back(start, i - start);
        if (t[i] == ']') return skip_space(t, i + 1) == t.size();
        if (t[i] != ',') return false;
        ++i;
    }
}

std::string text_sketch(const std::string& text, size_t limit = 96) {
    std::string s = text.substr(0, limit);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text.size() > limit ? s + "..." : s;
}

}  // namespace

JsonParse parse_json_checked(const std::string& text, json& out, std::string* why) {
    json parsed;
    BoundedBuilder builder(parsed);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder);
    } catch (const json::exception& e) {
        if (why) *why = e.what();
        return JsonParse::NotJson;
    }
    if (!ok) {
        if (why) *why = builder.too_deep() ? kTooDeep : builder.error();
        return builder.too_deep() ? JsonParse::TooDeep : JsonParse::NotJson;
    }
    out = std::move(parsed);
    return JsonParse::Ok;
}

bool parse_json_bounded(const std::string& text, json& out, std::string* why) {
    return parse_json_checked(text, out, why) == JsonParse::Ok;
}

bool parse_json_array_bounded(const std::string& text, json& out, std::vector<DroppedElement>& dropped) {
    std::vector<std::pair<size_t, size_t>> spans;
    if (!split_array(text, spans)) return parse_json_bounded(text, out);
    json array = json::array();
    for (size_t index = 0; index < spans.size(); ++index) {
        const std::string element = text.substr(spans[index].first, spans[index].second);
        json value;
        std::string why;
        if (parse_json_bounded(element, value, &why)) array.push_back(std::move(value));
        else dropped.push_back({index, text_sketch(element), why, std::hash<std::string>{}(element)});
    }
    out = std::move(array);
    return true;
}

std::string json_sketch(const json& value, size_t limit) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > limit) text = text.substr(0, limit) + "...";
    return text;
}
