// Every setting of the miner, one row each: its option, its config-file key
// and its environment variable, its kind, the member of Cli it fills, its
// default, bounds and help line. The command-line parser, the config-file
// reader, --help and their tests all read this table: an option is defined
// here and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "driver/cli.h"

// How a setting's value is written. A config file gives the same text
// through a TOML value of the matching type (see driver/config_file.h).
enum class SettingKind {
    Text,           // any text
    Integer,        // a leading integer within int32, what follows ignored (like std::stoi)
    IntegerOrAuto,  // "auto" (-1) or an Integer
    Decimal,        // a leading number that neither overflows nor underflows (like std::stod)
    Flag,           // an Integer, on unless 0
    Bit,            // exactly 0 or 1
    Whole,          // a whole number and nothing else
    Word,           // one of the row's words
    Switch,         // an option without a value
    TextList,       // each use adds one
    Devices,        // comma-separated integers; each use adds its own
    Count,          // strtoull's reading of any text: accepted, never refused
    Assignments,    // "N=B", a device index and a positive integer; each use adds one
};

// How a setting's environment variable is read, and what it ranks above.
enum class EnvRule {
    None,
    // Unset or empty: not given. Otherwise read as the option's value; the
    // command line wins over it, and it over the config file.
    AsOption,
    // Present, even empty: its leading integer (strtol; 0 when there is
    // none), on unless 0. It wins over the command line.
    LeadingInteger,
    // Its leading integer when positive, else ignored. It wins over the
    // command line.
    PositiveOrIgnored,
    // Present, even empty: the text as it is.
    Verbatim,
    // The key: only when neither --priv nor --priv-file gives one; removed
    // from the environment once read.
    Key,
};

// Where a setting sits in --help.
enum class HelpGroup {
    Historical,       // the original usage text
    Added,            // a line of its own under "Options added since:"
    Ignored,          // named together on one line: accepted, changing nothing
    EnvironmentOnly,  // no option: under "Environment:"
};

template <class T>
using CliMember = T& (*)(Cli&);
using SettingField =
    std::variant<CliMember<std::string>, CliMember<int32_t>, CliMember<double>, CliMember<bool>, CliMember<uint64_t>,
                 CliMember<std::vector<std::string>>, CliMember<std::vector<int32_t>>,
                 CliMember<std::optional<std::string>>>;

struct Setting {
    // The long option without its dashes, and the config file's key.
    const char* name;
    SettingKind kind;
    SettingField field;
    // The default, written as the option's value ("" for none). A "{}" in
    // the help line shows it.
    const char* fallback;
    // The value's placeholder in --help ("" for a switch) and the line's text.
    const char* hint;
    const char* help;
    HelpGroup group = HelpGroup::Added;
    // The column help starts at, counted after the line's two spaces.
    int help_column = 26;
    bool on_command_line = true;
    bool in_file = true;
    // A reload (SIGHUP, POST /control/reload) applies a new value of it
    // while the miner runs; any other change waits for a restart.
    bool live = false;
    const char* env = nullptr;
    EnvRule env_rule = EnvRule::None;
    // Word: the accepted words, '|'-separated.
    const char* words = nullptr;
    // Numeric bounds; a value outside is refused with `expected`, or (clamp)
    // raised to min.
    bool bounded = false;
    double min = 0, max = 0;
    bool min_open = false;
    const char* expected = nullptr;
    bool clamp = false;
    // Checked on the value the run ends with rather than on each value
    // read: an environment override may still replace a value the tuner
    // could not use.
    bool checked_last = false;
    // A test of the value beyond its kind; false with the reason in why.
    bool (*check)(const std::string& value, std::string& why) = nullptr;

    std::string option() const { return std::string("--") + name; }
    bool repeatable() const {
        return kind == SettingKind::TextList || kind == SettingKind::Devices || kind == SettingKind::Assignments;
    }
};

// The table, in --help's order.
const std::vector<Setting>& settings();
// The row of a command-line option ("--api-port") or of a config key
// ("api-port"); null when there is none.
const Setting* find_option(const std::string& option);
const Setting* find_key(const std::string& key);

// Sets the row's member of cli from a value written as on the command line
// (a Switch: any text, it turns on). False with what was expected in why.
bool assign_setting(const Setting& s, const std::string& value, Cli& cli, std::string& why);
// Whether the row's member of cli is within its bounds (true when the row
// has none); an out-of-range value is raised to the minimum where the row
// clamps.
bool within_bounds(const Setting& s, Cli& cli);
// The row's member of cli as text, for telling two runs' settings apart.
std::string setting_text(const Setting& s, const Cli& cli);

// Sets every member a setting fills to that setting's default.
void apply_defaults(Cli& cli);

// "invalid value for NAME: 'VALUE' (EXPECTED)": how every refused value is
// told, NAME being the option or the variable.
std::string invalid_value(const std::string& name, const std::string& value, const std::string& expected);

// One help line for a row, ending in a newline; --help entire.
std::string help_line(const Setting& s);
std::string help_text();

// The environment, read once: each setting's variable, and the directories
// the platform's variables name.
struct Environment {
    std::vector<std::optional<std::string>> values;  // one per row of settings()
    std::string tune_cache_dir, runtime_dir;
};
Environment read_environment();
// $XDG_CACHE_HOME/zembrel-gpu-miner, else $HOME/.cache/zembrel-gpu-miner (a
// relative path in either is ignored, as the base directory rules say);
// empty when neither gives one.
std::string tune_cache_dir(const char* xdg_cache_home, const char* home);
