#include "chain/json_reader.h"

using nlohmann::json;

namespace {

// Builds the value as the library's own DOM builder does, except that a
// container opened kMaxJsonNesting levels deep is skipped with all it holds
// (only a counter is kept while inside it). In per-element mode a top-level
// array element that had such a part is removed once it is complete.
//
// The library's callback parser is not used: it rescans the parent container
// at every object end, which is quadratic in a reply holding many objects.
class BoundedBuilder : public nlohmann::json_sax<json> {
public:
    BoundedBuilder(json& root, std::vector<DroppedElement>* dropped) : root_(root), dropped_(dropped) {}

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t& v) override { return scalar(json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (skipping_ == 0) member_ = &(*stack_.back())[k];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool too_deep() const { return too_deep_; }
    bool top_is_array() const { return top_is_array_; }

private:
    json* place(json&& v) {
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

    bool scalar(json&& v) {
        if (skipping_ > 0) return true;
        place(std::move(v));
        element_done();
        return true;
    }

    bool open(json::value_t type) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (stack_.size() >= size_t(kMaxJsonNesting)) {
            too_deep_ = element_too_deep_ = true;
            skipping_ = 1;
            return true;
        }
        if (stack_.empty() && type == json::value_t::array) top_is_array_ = true;
        stack_.push_back(place(json(type)));
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        stack_.pop_back();
        element_done();
        return true;
    }

    // Called after every value is complete; acts only on top-level array elements.
    void element_done() {
        if (!dropped_ || !top_is_array_ || stack_.size() != 1) return;
        const size_t index = element_index_++;
        if (!element_too_deep_) return;
        element_too_deep_ = false;
        json& array = *stack_.back();
        dropped_->push_back({index, json_sketch(array.back())});
        array.erase(array.size() - 1);
    }

    json& root_;
    std::vector<DroppedElement>* dropped_;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    size_t skipping_ = 0;
    size_t element_index_ = 0;
    bool too_deep_ = false, element_too_deep_ = false, top_is_array_ = false;
};

bool parse(const std::string& text, json& out, std::vector<DroppedElement>* dropped) {
    json parsed;
    BoundedBuilder builder(parsed, dropped);
    try {
        if (!json::sax_parse(text, &builder)) return false;
    } catch (const json::exception&) {
        return false;
    }
    // Outside per-element mode any over-deep part spoils the whole value.
    if (builder.too_deep() && !(dropped && builder.top_is_array())) return false;
    out = std::move(parsed);
    return true;
}

}  // namespace

bool parse_json_bounded(const std::string& text, json& out) { return parse(text, out, nullptr); }

bool parse_json_array_bounded(const std::string& text, json& out, std::vector<DroppedElement>& dropped) {
    std::vector<DroppedElement> found;
    if (!parse(text, out, &found)) return false;
    dropped.insert(dropped.end(), found.begin(), found.end());
    return true;
}

std::string json_sketch(const json& value, size_t limit) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > limit) text = text.substr(0, limit) + "...";
    return text;
}
