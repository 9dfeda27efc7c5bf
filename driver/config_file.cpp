#include "driver/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <toml++/toml.h>

#include "common/small_file.h"

namespace {

// A configuration file is a few kilobytes; anything much larger is not one.
constexpr size_t kMaxFileBytes = 1 << 20;

enum class Kind { Text, Integer, Number, Flag, Switch, TextList, Devices };

struct Key {
    const char* name;
    Kind kind;
};

// Every long option a file may set. Flag: an integer 0/1 or a boolean;
// Switch: an option without a value, set by true.
const Key kKeys[] = {
    {"http", Kind::Text},           {"ws", Kind::Text},
    {"priv-file", Kind::Text},      {"devices", Kind::Devices},
    {"workers", Kind::Text},        {"start-batch", Kind::Integer},
    {"max-batch", Kind::Integer},   {"step-factor", Kind::Number},
    {"step-seconds", Kind::Integer}, {"warmup-seconds", Kind::Integer},
    {"tolerance", Kind::Number},    {"by-segment", Kind::Flag},
    {"precompute", Kind::Flag},     {"submit-path", Kind::Text},
    {"myfee-pub", Kind::Text},      {"myfee-pct", Kind::Number},
    {"reward-hint", Kind::Integer}, {"log-interval", Kind::Integer},
    {"api-port", Kind::Integer},    {"api-host", Kind::Text},
    {"backup-http", Kind::TextList}, {"backup-ws", Kind::TextList},
    {"log-file", Kind::Text},       {"watchdog", Kind::Integer},
    {"temp-limit", Kind::Integer},  {"verdict-window", Kind::Integer},
    {"goida", Kind::Switch},
    {"retune", Kind::Switch},
};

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
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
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
        error = path + ":" + std::to_string(e.source().begin.line) + ": not TOML: " + std::string(e.description());
        return false;
    }
    std::vector<ConfigArgument> out;
    for (auto&& entry : table) {
        const std::string key(entry.first.str());
        const toml::node& value = entry.second;
        const std::string origin = path + ":" + std::to_string(value.source().begin.line) + ": key '" + key + "'";
        const std::string where = origin + ": ";
        if (key == "priv") {
            error = where + "the private key does not belong in a config file; give it with priv-file";
            return false;
        }
        const Key* k = nullptr;
        for (const Key& candidate : kKeys)
            if (key == candidate.name) k = &candidate;
        if (!k) {
            error = where + "not an option of the miner";
            return false;
        }
        const std::string option = "--" + key;
        auto add = [&](const std::string& v) { out.push_back({option, v, true, origin}); };
        auto wrong = [&](const char* expected) {
            error = where + "expected " + expected + ", got " + type_name(value);
            return false;
        };
        switch (k->kind) {
            case Kind::Text:
                if (!value.is_string()) return wrong("a string");
                add(*value.value<std::string>());
                break;
            case Kind::Integer:
                if (!value.is_integer()) return wrong("an integer");
                add(std::to_string(*value.value<int64_t>()));
                break;
            case Kind::Number:
                if (value.is_integer()) add(std::to_string(*value.value<int64_t>()));
                else if (value.is_floating_point()) add(number_text(*value.value<double>()));
                else return wrong("a number");
                break;
            case Kind::Flag:
                if (value.is_boolean()) add(*value.value<bool>() ? "1" : "0");
                else if (value.is_integer()) add(std::to_string(*value.value<int64_t>()));
                else return wrong("0, 1, true or false");
                break;
            case Kind::Switch:
                if (!value.is_boolean()) return wrong("true or false");
                if (*value.value<bool>()) out.push_back({option, "", false, origin});
                break;
            case Kind::TextList:
                if (value.is_string()) {
                    add(*value.value<std::string>());
                } else if (const toml::array* list = value.as_array()) {
                    for (const toml::node& item : *list) {
                        if (!item.is_string()) return wrong("an array of strings");
                        add(*item.value<std::string>());
                    }
                } else {
                    return wrong("a string or an array of strings");
                }
                break;
            case Kind::Devices:
                if (value.is_string()) {
                    add(*value.value<std::string>());
                } else if (value.is_integer()) {
                    add(std::to_string(*value.value<int64_t>()));
                } else if (const toml::array* list = value.as_array()) {
                    for (const toml::node& item : *list) {
                        if (!item.is_integer()) return wrong("an array of device indexes");
                        add(std::to_string(*item.value<int64_t>()));
                    }
                } else {
                    return wrong("\"0,1\" or an array of device indexes");
                }
                break;
        }
    }
    args = std::move(out);
    return true;
}
