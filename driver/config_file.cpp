/*
 * Reads a TOML file of at most 1 MiB and turns each top-level key into one or more ConfigArgument
 * values, written as the command line would write them. find_key maps the key to a settings row.
 * form_of gives each setting kind a reader for a single value and, for the repeatable kinds, a
 * reader for array items. values_of applies them, and also expands a batch-for table into "N=B"
 * strings. The first bad key ends the read, and args is replaced only when every key was read, so
 * the caller never gets a partial list.
 */
#include "driver/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <toml++/toml.h>

#include "common/small_file.h"

namespace {

// A configuration file is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxFileBytes = 1 << 20;

// The phrase after "got" in messages. The default covers the remaining node types, the date and
// time ones among them.
const char* type_name(const toml::node& v) {
    switch (v.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: return "a date or time";
    }
}

std::string number_text(double v) {
    char buf[32];
    // %.17g keeps enough digits for the text to read back as the same double: 0.1 becomes
    // "0.10000000000000001".
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A TOML value as the command line would write it; none when it is not of
// the reader's type.
using Reader = std::optional<std::string> (*)(const toml::node&);

std::optional<std::string> string_value(const toml::node& v) {
    if (!v.is_string()) return std::nullopt;
    return *v.value<std::string>();
}

std::optional<std::string> integer_value(const toml::node& v) {
    if (!v.is_integer()) return std::nullopt;
    // Example: api-port = 9478 becomes "9478". The range is checked later, where the value is
    // applied.
    return std::to_string(*v.value<int64_t>());
}

std::optional<std::string> number_value(const toml::node& v) {
    // An integer is taken too, so tolerance = 2 works as well as 2.0.
    if (v.is_floating_point()) return number_text(*v.value<double>());
    return integer_value(v);
}

std::optional<std::string> flag_value(const toml::node& v) {
    // true and false become "1" and "0". An integer passes as its text, and its range is checked
    // where it is applied.
    if (v.is_boolean()) return std::string(*v.value<bool>() ? "1" : "0");
    return integer_value(v);
}

// A single value is either the "0,1" string or one integer. Arrays go through the item reader.
std::optional<std::string> devices_value(const toml::node& v) {
    if (v.is_string()) return string_value(v);
    return integer_value(v);
}

// The file's form of each kind: how one value is read, what the message
// calls it, and (for the repeatable kinds) what an array's items must be.
struct Form {
    Reader read;
    const char* expected;
    // item is null for the kinds that take no array; items is the message phrase for a bad array.
    Reader item;
    const char* items;
};

Form form_of(SettingKind kind) {
    switch (kind) {
        case SettingKind::Integer:
        case SettingKind::Whole:
        case SettingKind::Count:
            return {integer_value, "an integer", nullptr, nullptr};
        case SettingKind::Decimal: return {number_value, "a number", nullptr, nullptr};
        case SettingKind::Flag:
        case SettingKind::Bit:
            return {flag_value, "0, 1, true or false", nullptr, nullptr};
        case SettingKind::TextList:
            return {string_value, "a string or an array of strings", string_value, "an array of strings"};
        case SettingKind::Devices:
            return {devices_value, "\"0,1\" or an array of device indexes", integer_value, "an array of device indexes"};
        case SettingKind::Assignments:
            return {string_value, "a table of device = number, or \"N=B\" strings", string_value,
                    "an array of \"N=B\" strings"};
        default: return {string_value, "a string", nullptr, nullptr};
    }
}

// The key's values in the command line's form; false with what was
// expected in `expected`.
bool values_of(const Setting& s, const toml::node& value, std::vector<std::string>& out, std::string& expected) {
    // true adds one empty value, as if the switch were given. false adds nothing, so the switch
    // stays off.
    if (s.kind == SettingKind::Switch) {
        expected = "true or false";
        if (!value.is_boolean()) return false;
        if (*value.value<bool>()) out.push_back("");
        return true;
    }
    const Form form = form_of(s.kind);
    // A table of device = number, as a rig's file says it best:
    // [batch-for]
    // 0 = 512
    if (const toml::table* t = s.kind == SettingKind::Assignments ? value.as_table() : nullptr) {
        expected = form.expected;
        for (auto&& [k, v] : *t) {
            const std::optional<std::string> n = integer_value(v);
            if (!n) return false;
            out.push_back(std::string(k.str()) + "=" + *n);
        }
        return true;
    }
    // For a kind without an item reader, an array goes to read, which refuses it: "expected a
    // string, got an array".
    const toml::array* list = form.item ? value.as_array() : nullptr;
    if (!list) {
        expected = form.expected;
        const std::optional<std::string> v = form.read(value);
        if (v) out.push_back(*v);
        return bool(v);
    }
    // expected is set before the items are read, so a bad item reports the array phrase. An empty
    // array adds nothing and succeeds.
    expected = form.items;
    for (const toml::node& item : *list) {
        const std::optional<std::string> v = form.item(item);
        if (!v) return false;
        out.push_back(*v);
    }
    return true;
}

}  // namespace

bool config_arguments(const std::string& path, std::vector<ConfigArgument>& args, std::string& error) {
    std::string text, why;
    const FileRead read = read_small_file(path, kMaxFileBytes, true, text, why);
    if (read != FileRead::Ok) {
        error = "cannot read the config file " + path + ": " +
                (read == FileRead::Missing ? std::string(std::strerror(ENOENT)) : why);
        return false;
    }
    toml::table table;
    try {
        table = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        // The message names the line where the parse error begins.
        error = path + ":" + std::to_string(e.source().begin.line) + ": not TOML: " + std::string(e.description());
        return false;
    }
    std::vector<ConfigArgument> out;
    for (auto&& entry : table) {
        const std::string key(entry.first.str());
        const toml::node& value = entry.second;
        const std::string origin = path + ":" + std::to_string(value.source().begin.line) + ": key '" + key + "'";
        const Setting* s = find_key(key);
        // This is tested before the unknown-key check, so priv gets its own message whether or not
        // find_key knows it.
        if (key == "priv") {
            error = origin + ": the private key does not belong in a config file; give it with priv-file";
            return false;
        }
        if (!s) {
            error = origin + ": not an option of the miner";
            return false;
        }
        std::vector<std::string> values;
        std::string expected;
        if (!values_of(*s, value, values, expected)) {
            error = origin + ": expected " + expected + ", got " + type_name(value);
            return false;
        }
        // Every value of an array carries the same origin, the key's line.
        for (std::string& v : values) out.push_back({s, std::move(v), origin});
    }
    // args is replaced only here, after every key has been read.
    args = std::move(out);
    return true;
}
