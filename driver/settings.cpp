/*
 * Builds the miner's single table of settings and the routines that read text into a Cli through
 * it. Each Row chains builder calls to fill one Setting. make_table copies the rows, in --help
 * order, into a vector that settings() builds once and then shares. assign_setting routes a value
 * to a per-kind reader, and within_bounds later checks or clamps numeric rows. The same rows also
 * drive find_option/find_key lookups, the defaults a new Cli gets, the help text and the per-row
 * environment values.
 */
#include "driver/settings.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "driver/device_selection.h"
#include "gpu/argon2/argon2.h"
#include "gpu/device/fault_injection.h"

namespace {

// The unary + turns the captureless lambda into a plain function pointer, and decltype((c.m))
// makes it return T&. The pointer therefore lands in the matching CliMember<T> alternative of
// SettingField.
#define MEMBER(m) +[](Cli& c) -> decltype((c.m)) { return c.m; }

// A row under construction: the table below reads as one call chain per
// setting.
struct Row {
    // The row's only state: each builder method edits it and returns *this so calls chain, and
    // make_table copies it out as it stands.
    Setting s;
    Row(const char* name, SettingKind kind, SettingField field, const char* fallback, const char* hint,
        const char* help)
        : s{name, kind, field, fallback, hint, help} {}
    Row& group(HelpGroup g) {
        s.group = g;
        return *this;
    }
    Row& column(int c) {
        s.help_column = c;
        return *this;
    }
    Row& live() {
        s.live = true;
        return *this;
    }
    Row& command_line_only() {
        s.in_file = false;
        return *this;
    }
    // Clears both the command-line and the file flags, so find_option and find_key never return
    // this row. The EnvironmentOnly group makes help_line head the line with the variable's name
    // instead of an option.
    Row& environment_only() {
        s.on_command_line = s.in_file = false;
        s.group = HelpGroup::EnvironmentOnly;
        return *this;
    }
    Row& env(const char* name, EnvRule rule) {
        s.env = name;
        s.env_rule = rule;
        return *this;
    }
    Row& words(const char* w) {
        s.words = w;
        return *this;
    }
    Row& bounds(double min, double max, const char* expected) {
        s.bounded = true;
        s.min = min;
        s.max = max;
        s.expected = expected;
        return *this;
    }
    // An open lower bound with no upper limit, so step-factor refuses exactly 0 but accepts 0.01.
    Row& above(double min, const char* expected) {
        bounds(min, DBL_MAX, expected);
        s.min_open = true;
        return *this;
    }
    // expected stays null because a clamped row is never refused: within_bounds raises any low
    // value to min. For log-interval, 0 or -5 becomes 1.
    Row& clamp_to(double min) {
        bounds(min, INT32_MAX, nullptr);
        s.clamp = true;
        return *this;
    }
    Row& last() {
        s.checked_last = true;
        return *this;
    }
    Row& check(bool (*f)(const std::string&, std::string&)) {
        s.check = f;
        return *this;
    }
};

// Validates by parsing the plan and discarding the result. Any std::exception from the parser
// becomes a refusal, with its message as the reason.
bool fault_drills_check(const std::string& value, std::string& why) {
    try {
        zembrel::gpu::parse_fault_plan(value);
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

// Empty passes. assign_text has already let an empty value through the word test, because this
// row's fallback is also empty. A listed word still fails when simd_supported says the running CPU
// lacks it.
bool simd_check(const std::string& value, std::string& why) {
    zembrel::argon2::Simd s;
    if (value.empty() || (zembrel::argon2::parse_simd(value, s) && zembrel::argon2::simd_supported(s))) return true;
    why = "this CPU cannot run it";
    return false;
}

using K = SettingKind;
using E = EnvRule;
using G = HelpGroup;

// The rows stay in a const array only while being built. Their order is the order of settings()
// and therefore of --help and usage_text.
std::vector<Setting> make_table() {
    const char* const kPositive = "must be a positive integer";
    const Row rows[] = {
        // The original usage text, byte for byte.
        Row("priv", K::Text, MEMBER(priv), "", "<hex32>", "secp256k1 private key (32-byte hex)")
            .group(G::Historical).command_line_only().env("ZEMBREL_PRIV", E::Key),
        Row("http", K::Text, MEMBER(httpUrl), "http://127.0.0.1:8000", "<url>", "node HTTP base (default {})")
            .group(G::Historical).live(),
        Row("ws", K::Text, MEMBER(wsUrl), "ws://127.0.0.1:6061", "<url>", "node WS url").group(G::Historical).live(),
        Row("devices", K::Devices, MEMBER(devices), "", "<csv>", "GPU indexes, e.g. 0 or 0,1 (default: all)")
            .group(G::Historical),
        Row("workers", K::IntegerOrAuto, MEMBER(workers), "auto", "<N|auto>", "per process; default {} (=per GPU)")
            .group(G::Historical),
        Row("start-batch", K::Integer, MEMBER(startBatch), "128", "<N>", "autotune start (default {})")
            .group(G::Historical).env("GPU_BATCH", E::PositiveOrIgnored).bounds(1, INT32_MAX, kPositive).last(),
        Row("max-batch", K::Integer, MEMBER(maxBatch), "2048", "<N>", "autotune upper bound (default {})")
            .group(G::Historical).bounds(1, INT32_MAX, kPositive).last(),
        Row("step-factor", K::Decimal, MEMBER(stepFactor), "1.15", "<f>", "autotune growth factor (default {})")
            .group(G::Historical).above(0, "must be a positive number").last(),
        Row("step-seconds", K::Integer, MEMBER(stepSeconds), "8", "<N>", "measure seconds per step (default {})")
            .group(G::Historical).bounds(1, INT32_MAX, kPositive).last(),
        Row("warmup-seconds", K::Integer, MEMBER(warmupSeconds), "3", "<N>", "warmup (default {})")
            .group(G::Historical).bounds(1, INT32_MAX, kPositive).last(),
        Row("tolerance", K::Decimal, MEMBER(tolerance), "0.02", "<f>", "stop if gain < tol (default {})")
            .group(G::Historical),
        Row("by-segment", K::Flag, MEMBER(bySegment), "0", "<0|1>", "argon2 kernel mode (default {})")
            .group(G::Historical).env("BY_SEGMENT", E::LeadingInteger),
        Row("precompute", K::Flag, MEMBER(precompute), "1", "<0|1>", "precompute refs (default {})")
            .group(G::Historical).env("PRECOMPUTE", E::LeadingInteger),
        // The historical text has this one's help a column early.
        Row("log-interval", K::Integer, MEMBER(logInterval), "10", "<N>", "stats print interval seconds (default {})")
            .group(G::Historical).column(25).clamp_to(1),

        // Added since.
        Row("priv-file", K::Text, MEMBER(privFile), "", "<path>",
            "a file holding the key (instead of --priv; or ZEMBREL_PRIV)"),
        Row("config", K::Text, MEMBER(configFile), "", "<file>", "read options from a TOML file; the command line wins")
            .command_line_only(),
        Row("goida", K::Switch, MEMBER(goida), "0", "", "turn the MyFee window off"),
        Row("retune", K::Switch, MEMBER(retune), "0", "", "measure each device's batch again (ignore the tuning cache)"),
        Row("api-port", K::Integer, MEMBER(apiPort), "9478", "<N>", "status API port (default {}; 0 turns it off)")
            .bounds(0, 65535, "expected a port, 0 to 65535"),
        Row("api-host", K::Text, MEMBER(apiHost), "127.0.0.1", "<host>", "status API address (default {})"),
        Row("backup-http", K::TextList, MEMBER(backupHttp), "", "<url>",
            "a node to fail over to (repeat, paired with --backup-ws)").live(),
        Row("backup-ws", K::TextList, MEMBER(backupWs), "", "<url>", "the WebSocket URL of that node").live(),
        Row("log-file", K::Text, MEMBER(logFile), "", "<path>", "also append every console line, timestamped, to this file")
            .live(),
        Row("watchdog", K::Integer, MEMBER(watchdogSeconds), "60", "<seconds>",
            "exit with status 7 when a device finishes no batch this long (default {}; 0: off)")
            .bounds(0, INT32_MAX, "expected seconds, 0 to turn it off").live(),
        Row("temp-limit", K::Integer, MEMBER(tempLimit), "0", "<C>",
            "pause a card above this temperature, resume 5 C below (default {}: off)")
            .bounds(0, 150, "expected degrees Celsius, 0 to turn it off").live(),
        Row("verdict-window", K::Integer, MEMBER(verdictWindowSeconds), "20", "<sec>",
            "how long a sent block may take to show on the node's chain (default {})")
            .bounds(1, 3600, "expected seconds, 1 to 3600"),
        Row("name", K::Text, MEMBER(rigName), "", "<name>",
            "the rig's name in the banner, /status, the page and the metrics (default: the host name)").live(),
        Row("api-token-file", K::Text, MEMBER(apiTokenFile), "", "<path>",
            "a file holding the token of the control API (pause, resume, reload); without it: read-only"),
        Row("device-ids", K::Text, MEMBER(deviceIds), "", "<list>",
            "devices by PCI bus id or index, e.g. 0000:01:00.0,1 (instead of --devices)")
            .check(device_ids_ok),
        Row("batch-for", K::Assignments, MEMBER(batchFor), "", "<N=B>",
            "fix device N's batch at B and skip its tuning (repeat; a table in the config file)"),
        Row("failover-seconds", K::Integer, MEMBER(failoverSeconds), "10", "<sec>",
            "how long the node in use may go unanswered before the next one takes over (default {})")
            .bounds(1, 3600, "expected seconds, 1 to 3600").live(),
        Row("tune", K::Word, MEMBER(tuneMode), "steps", "<search>",
            "steps: stop at the first step that gains under --tolerance (default {}); "
            "saturate: grow on to the device's best batch")
            .words("steps|saturate"),
        Row("version", K::Switch, MEMBER(version), "0", "", "print the version and the back ends built in, and exit")
            .command_line_only(),
        Row("backend", K::Word, MEMBER(device.backend), "auto", "<name>",
            "auto, cuda, opencl or cpu (default {}: CUDA, else OpenCL GPUs, else the CPU)")
            .env("GPU_BACKEND", E::AsOption).words("auto|cuda|opencl|cpu"),
        Row("fault-drills", K::Text, MEMBER(device.fault_drills), "", "<list>",
            "make a device fail on purpose, e.g. error@3,hang@20 (README: Fault drills)")
            .env("ZEMBREL_FAULT", E::AsOption).check(fault_drills_check),
        Row("cpu-threads", K::Whole, MEMBER(device.cpu.threads), "0", "<N>",
            "the CPU device's threads, 1 to 4096 (default: every hardware thread)")
            .env("CPU_THREADS", E::AsOption).bounds(1, 4096, "expected 1 to 4096 threads"),
        Row("cpu-simd", K::Word, MEMBER(device.cpu.simd), "", "<path>",
            "the CPU device's code path: scalar, avx2 or avx512 (default: the widest it runs)")
            .env("CPU_SIMD", E::AsOption).words("scalar|avx2|avx512").check(simd_check),
        Row("cpu-hugepages", K::Bit, MEMBER(device.cpu.huge_pages), "1", "<0|1>",
            "0: the CPU device's memory without 2 MiB pages (default {})")
            .env("CPU_HUGEPAGES", E::AsOption),

        // Accepted for compatibility; they change nothing.
        Row("submit-path", K::Text, MEMBER(submitPath), "", "<path>", "").group(G::Ignored),
        Row("myfee-pub", K::Text, MEMBER(myfeePub), "", "<hex>", "").group(G::Ignored),
        Row("myfee-pct", K::Decimal, MEMBER(myfeePct), "0", "<f>", "").group(G::Ignored),
        Row("reward-hint", K::Count, MEMBER(rewardHint), "0", "<N>", "").group(G::Ignored),

        Row("diff-override", K::Text, MEMBER(diffOverride), "", "",
            "mine against this target instead of the node's difficulty (testing only)")
            .environment_only().env("DIFF_OVERRIDE", E::Verbatim),
    };
    std::vector<Setting> table;
    // Copies each row's Setting: Row is only the builder, and callers see plain Setting values.
    for (const Row& r : rows) table.push_back(r.s);
    return table;
}

#undef MEMBER

// The std::stoi rule without exceptions: leading space, sign, at least one
// digit, trailing text ignored, result within int32.
bool int_rule(const std::string& text, int32_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// The std::stod rule without exceptions: a number must be present and must
// neither overflow nor underflow.
bool decimal_rule(const std::string& text, double& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    out = v;
    return true;
}

// A whole number with nothing before or after it but strtol's leading space.
bool whole_rule(const std::string& text, int32_t& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Each comma-separated piece goes through int_rule, so "0, 1" yields 0 and 1. "0,,1" fails on the
// empty middle piece. A trailing comma ends the loop and is accepted. An empty value adds nothing
// and succeeds. Pieces read before a failing one stay appended.
bool append_devices(const std::string& value, std::vector<int32_t>& devices) {
    size_t pos = 0;
    while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        int32_t index = 0;
        if (!int_rule(value.substr(pos, comma - pos), index)) return false;
        devices.push_back(index);
        pos = comma + 1;
    }
    return true;
}

// "a, b or c" from "a|b|c".
std::string word_list(const std::string& words) {
    std::string out;
    size_t start = 0;
    for (size_t bar; (bar = words.find('|', start)) != std::string::npos; start = bar + 1)
        out += (out.empty() ? "" : ", ") + words.substr(start, bar - start);
    return out + " or " + words.substr(start);
}

// Wrapping both sides in bars means only a whole word matches, so "cu" does not match inside
// "cuda". An empty value is refused outright.
bool is_word(const std::string& words, const std::string& value) {
    return !value.empty() && ("|" + words + "|").find("|" + value + "|") != std::string::npos;
}

// std::get throws std::bad_variant_access unless the row's field holds exactly CliMember<T>. Each
// caller's choice of T must therefore agree with the row's kind.
template <class T>
T& member(const Setting& s, Cli& cli) {
    return std::get<CliMember<T>>(s.field)(cli);
}

// Digits only, within uint32: an index or a count, nothing around it.
bool whole_u32(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > UINT32_MAX) return false;
    out = uint32_t(v);
    return true;
}

// The kinds whose text is their value.
bool assign_text(const Setting& s, const std::string& value, Cli& cli, std::string& why) {
    if (s.kind == K::Word && !(value.empty() && *s.fallback == '\0') && !is_word(s.words, value)) {
        why = "expected " + word_list(s.words);
        return false;
    }
    if (s.check && !s.check(value, why)) return false;
    if (std::holds_alternative<CliMember<std::optional<std::string>>>(s.field))
        member<std::optional<std::string>>(s, cli) = value;
    else
        member<std::string>(s, cli) = value;
    return true;
}

// "auto" maps to -1 only on IntegerOrAuto rows; on others it fails as a number. On refusal,
// neither reader writes out, so the member keeps its earlier value.
bool assign_int32(const Setting& s, const std::string& value, Cli& cli, std::string& why) {
    int32_t& out = member<int32_t>(s, cli);
    if (s.kind == K::IntegerOrAuto && value == "auto") {
        out = -1;
        return true;
    }
    const bool ok = s.kind == K::Whole ? whole_rule(value, out) : int_rule(value, out);
    if (!ok) why = s.kind == K::Whole ? "expected a whole number" : "expected an integer";
    return ok;
}

// A Switch ignores its text and turns on. A Bit takes exactly "0" or "1", so "01" is refused. A
// Flag takes int_rule's leading integer: "2" is on, "0x" reads 0 and is off.
bool assign_bool(const Setting& s, const std::string& value, Cli& cli, std::string& why) {
    bool& out = member<bool>(s, cli);
    if (s.kind == K::Switch) {
        out = true;
        return true;
    }
    if (s.kind == K::Bit) {
        if (value != "0" && value != "1") {
            why = "expected 0 or 1";
            return false;
        }
        out = value == "1";
        return true;
    }
    int32_t v = 0;
    if (!int_rule(value, v)) {
        why = "expected an integer";
        return false;
    }
    out = v != 0;
    return true;
}

// The numeric value of a bounded row's member.
double numeric(const Setting& s, Cli& cli) {
    if (s.kind == K::Decimal) return member<double>(s, cli);
    return member<int32_t>(s, cli);
}

}  // namespace

// A function-local static: built on the first call, with initialisation that is thread-safe in
// C++11. Every later call returns the same vector, so Setting pointers from find_option and
// find_key stay valid.
const std::vector<Setting>& settings() {
    static const std::vector<Setting> table = make_table();
    return table;
}

// Takes the option with its dashes, since it is compared with option(). Rows that are only
// environment variables never match.
const Setting* find_option(const std::string& option) {
    for (const Setting& s : settings())
        if (s.on_command_line && option == s.option()) return &s;
    return nullptr;
}

// Takes the bare key. Rows marked command_line_only, such as priv, config and version, are skipped
// here.
const Setting* find_key(const std::string& key) {
    for (const Setting& s : settings())
        if (s.in_file && key == s.name) return &s;
    return nullptr;
}

bool assign_setting(const Setting& s, const std::string& value, Cli& cli, std::string& why) {
    switch (s.kind) {
        case K::Text:
        case K::Word:
            return assign_text(s, value, cli, why);
        case K::Integer:
        case K::IntegerOrAuto:
        case K::Whole:
            return assign_int32(s, value, cli, why);
        case K::Flag:
        case K::Bit:
        case K::Switch:
            return assign_bool(s, value, cli, why);
        case K::Decimal:
            // On a refusal decimal_rule has not written, so the member keeps its previous value.
            if (decimal_rule(value, member<double>(s, cli))) return true;
            why = "expected a number";
            return false;
        case K::TextList:
            // Any text, even empty, is appended: a TextList never refuses.
            member<std::vector<std::string>>(s, cli).push_back(value);
            return true;
        case K::Devices:
            if (append_devices(value, member<std::vector<int32_t>>(s, cli))) return true;
            why = "expected comma-separated integers";
            return false;
        case K::Count:
            // Never refused: "abc" stores 0 and "12x" stores 12.
            member<uint64_t>(s, cli) = std::strtoull(value.c_str(), nullptr, 10);
            return true;
        case K::Assignments: {
            const size_t eq = value.find('=');
            uint32_t index = 0, amount = 0;
            // The whole text is checked, but the raw text is stored rather than the parsed
            // numbers. "1=512" is kept, while "1=0", "a=5" and "1=2147483648" are refused.
            if (eq == std::string::npos || !whole_u32(value.substr(0, eq), index) ||
                !whole_u32(value.substr(eq + 1), amount) || amount == 0 || amount > uint32_t(INT32_MAX)) {
                why = "expected DEVICE=N, a device index and a positive whole number";
                return false;
            }
            member<std::vector<std::string>>(s, cli).push_back(value);
            return true;
        }
    }
    // Reached only for a kind value outside the enumeration.
    return false;
}

std::string setting_text(const Setting& s, const Cli& cli) {
    // The getters take a non-const Cli&, so a copy is read rather than the caller's object.
    Cli copy = cli;
    std::string out;
    std::visit(
        [&](auto get) {
            const auto& v = get(copy);
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out = v;
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                // A leading "=" keeps a set but empty value ("=") apart from an unset one (""), so
                // the two compare as different.
                out = v ? "=" + *v : "";
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                for (const std::string& item : v) out += item + "\n";
            } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
                for (int32_t item : v) out += std::to_string(item) + ",";
            } else {
                // Numbers go through std::to_string: a bool prints "1" or "0", and a double prints
                // six decimals, e.g. 1.15 becomes "1.150000".
                out = std::to_string(v);
            }
        },
        s.field);
    return out;
}

bool within_bounds(const Setting& s, Cli& cli) {
    if (!s.bounded) return true;
    const double v = numeric(s, cli);
    // Written so that NaN is outside.
    const bool inside = (s.min_open ? v > s.min : v >= s.min) && v <= s.max;
    if (inside || !s.clamp) return inside;
    // Only log-interval clamps, and it is int32. Writing min here is what turns 0 into 1.
    member<int32_t>(s, cli) = static_cast<int32_t>(s.min);
    return true;
}

void apply_defaults(Cli& cli) {
    for (const Setting& s : settings()) {
        // Switches are handled apart because assign_bool would turn a Switch on whatever its
        // fallback says.
        if (s.kind == K::Switch) {
            member<bool>(s, cli) = false;
            continue;
        }
        if (s.repeatable()) {
            // Repeatable rows start empty, so command-line and file values append to nothing.
            std::visit([&](auto get) { get(cli) = {}; }, s.field);
            continue;
        }
        if (s.env_rule == E::Verbatim) {
            // Verbatim rows (diff-override) start unset, which is distinct from set to "".
            member<std::optional<std::string>>(s, cli).reset();
            continue;
        }
        std::string ignored;
        // Failures are ignored and bounds are not applied. cpu-threads therefore starts at its
        // fallback 0 even though its bounds begin at 1.
        assign_setting(s, s.fallback, cli, ignored);
    }
}

std::string invalid_value(const std::string& name, const std::string& value, const std::string& expected) {
    // For example: invalid value for --api-port: '70000' (expected a port, 0 to 65535).
    return "invalid value for " + name + ": '" + value + "' (" + expected + ")";
}

std::string help_line(const Setting& s) {
    // Environment lines are headed by the variable's name, everything else by the option.
    std::string head = s.group == G::EnvironmentOnly ? s.env : s.option();
    if (*s.hint) head += std::string(" ") + s.hint;
    std::string text = s.help;
    const size_t slot = text.find("{}");
    // Only the first "{}" is replaced, with the fallback text exactly as written, e.g. "default
    // 10".
    if (slot != std::string::npos) text.replace(slot, 2, s.fallback);
    // The help starts at help_column when the head is shorter, else after a single space.
    // "--log-interval <N>" is 18 characters, so with column 25 it gets 7 spaces.
    const size_t pad = head.size() < size_t(s.help_column) ? s.help_column - head.size() : 1;
    return "  " + head + std::string(pad, ' ') + text + "\n";
}

// Only Historical rows are listed, in table order, under the program's name.
std::string usage_text() {
    std::string out = "zembrel-gpu-miner\n";
    for (const Setting& s : settings())
        if (s.group == G::Historical) out += help_line(s);
    return out + "\n";
}

namespace {

// What a variable does, as the Environment section of --help says it.
std::string env_effect(const Setting& s) {
    // Verbatim and None rows fall to default and show their own help text.
    switch (s.env_rule) {
        case E::AsOption: return "as " + s.option() + "; the command line wins over it, it over the config file";
        case E::LeadingInteger: return "replaces " + s.option() + ", over the command line (its leading integer, 0 when none)";
        case E::PositiveOrIgnored: return "a positive value replaces " + s.option() + ", over the command line";
        case E::Key: return "the key, when neither --priv nor --priv-file is given (removed once read)";
        default: return s.help;
    }
}

}  // namespace

// The output is assembled in three sections. Added rows get a line each, Ignored options are
// joined by ", " on one line, and every row with a variable, whichever group it belongs to, also
// gets an Environment line.
std::string help_text() {
    std::string added, ignored, environment;
    for (const Setting& s : settings()) {
        if (s.group == G::Added) added += help_line(s);
        if (s.group == G::Ignored) ignored += (ignored.empty() ? "" : ", ") + s.option();
        if (s.env) {
            // A copy rather than the row: its group makes help_line head the line with the
            // variable, and its hint is dropped.
            Setting line = s;
            line.group = G::EnvironmentOnly;
            line.hint = "";
            const std::string effect = env_effect(s);
            // help points into effect's buffer, which lives until this iteration ends, after
            // help_line has used it.
            line.help = effect.c_str();
            environment += help_line(line);
        }
    }
    return usage_text() + "Options added since:\n" + added + "  " + ignored + "   accepted; they change nothing\n\n" +
           "Environment (read once, at start):\n" + environment + "\n";
}

// Relative values are skipped. For example, XDG_CACHE_HOME "cache" with HOME "/h" gives
// "/h/.cache/zembrel-gpu-miner".
std::string tune_cache_dir(const char* xdg_cache_home, const char* home) {
    if (xdg_cache_home && xdg_cache_home[0] == '/') return std::string(xdg_cache_home) + "/zembrel-gpu-miner";
    if (home && home[0] == '/') return std::string(home) + "/.cache/zembrel-gpu-miner";
    return std::string();
}

// The variables are read in one pass when called, so values later set by the program are not seen
// by the rows.
Environment read_environment() {
    Environment env;
    for (const Setting& s : settings()) {
        const char* v = s.env ? std::getenv(s.env) : nullptr;
        // Kept index for index with settings(); rows without a variable get nullopt. A variable
        // that is set but empty gives an engaged empty string, so rules that treat
        // present-but-empty as given can tell it from unset.
        env.values.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    env.tune_cache_dir = tune_cache_dir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // As with the cache directory, only an absolute path is kept; otherwise runtime_dir stays
    // empty.
    if (runtime && runtime[0] == '/') env.runtime_dir = runtime;
    return env;
}

// Every new Cli starts from the table's defaults; the first one also builds settings().
Cli::Cli() { apply_defaults(*this); }
