// The settings table drives the parser, the config file and --help: these
// tests walk the table, so a row added there is checked here without a
// line of its own.
#include "driver/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <type_traits>

#include "driver/config_file.h"
#include "support/cli_run.h"

namespace {

using Settings = CliRun;
using K = SettingKind;

// A row's member of cli as text, to compare what two sources set.
std::string member_text(const Setting& s, Cli& cli) {
    std::ostringstream out;
    // s.field holds one getter; visit calls it on cli, and the branch is picked by the type of the
    // member it returns.
    std::visit(
        [&](auto get) {
            const auto& v = get(cli);
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, std::vector<int32_t>>) {
                // Each item is followed by ';', so {7, 8} gives "7;8;" and an empty list gives "".
                for (const auto& item : v) out << item << ";";
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                // "=" followed by the value marks a set value, so an empty string set reads "="
                // and is told apart from unset, which reads "none".
                out << (v ? "=" + *v : "none");
            } else {
                // Numbers stream as they are, and bools as 1 or 0 since no boolalpha is set.
                out << v;
            }
        },
        s.field);
    return out.str();
}

// Values of each kind, as the command line writes them; a row takes the
// first ones it accepts (its words, the drills its check allows).
std::vector<std::string> candidates(const Setting& s) {
    switch (s.kind) {
        // A switch takes no value, so its one candidate is empty.
        case K::Switch: return {""};
        case K::Decimal: return {"0.5", "2.25"};
        case K::Flag:
        case K::Bit: return {"0", "1"};
        case K::Word: {
            std::vector<std::string> words;
            std::stringstream list(s.words);
            // s.words is split at '|', so "a|b" offers "a" and then "b".
            for (std::string w; std::getline(list, w, '|');) words.push_back(w);
            return words;
        }
        case K::Text:
        // Drill-like texts come first, then plain numbers, and samples keeps those the row's check
        // allows.
        case K::TextList: return {"error@7", "error@8", "7", "8"};
        case K::Assignments: return {"0=8", "1=16"};
        default: return {"7", "8"};
    }
}

std::vector<std::string> samples(const Setting& s) {
    std::vector<std::string> out;
    // Each candidate goes into a fresh Cli, so a refused one leaves no mark on the next.
    for (const std::string& v : candidates(s)) {
        Cli cli;
        std::string why;
        // A value counts only if it is assigned and also stays within the row's bounds.
        if (assign_setting(s, v, cli, why) && within_bounds(s, cli)) out.push_back(v);
    }
    return out;
}

// The same value as a config file writes it.
std::string toml(const Setting& s, const std::string& v) {
    switch (s.kind) {
        // A switch is written true whatever v is, since its candidate is empty.
        case K::Switch: return "true";
        case K::Text:
        case K::Word:
        case K::IntegerOrAuto:
        // Texts, words and IntegerOrAuto are quoted as TOML strings.
        case K::TextList: return "\"" + v + "\"";
        // "0=8" becomes the inline table "{ 0 = 8 }".
        case K::Assignments: return "{ " + v.substr(0, v.find('=')) + " = " + v.substr(v.find('=') + 1) + " }";
        // Numbers, flags, bits and decimals go unquoted.
        default: return v;
    }
}

TEST_F(Settings, NamesAreUniqueAndKindsMatchTheirMembers) {
    std::set<std::string> names, variables;
    for (const Setting& s : settings()) {
        EXPECT_TRUE(names.insert(s.name).second) << s.name;
        // A row may have no variable; env is then null and is not checked.
        if (s.env) {
            EXPECT_TRUE(variables.insert(s.env).second) << s.env;
        }
        // A default that its own kind refuses would break every Cli.
        Cli cli;
        std::string why;
        // Repeatable rows and Verbatim variables are let off. Every other row must accept its own
        // fallback in a fresh Cli.
        EXPECT_TRUE(s.repeatable() || s.env_rule == EnvRule::Verbatim || assign_setting(s, s.fallback, cli, why))
            << s.name << ": " << why;
        // A row with no sample would be skipped silently by the later loops.
        EXPECT_GE(samples(s).size(), 1u) << s.name;
    }
}

// What a default Cli hands the device layer is what the device layer would
// take by itself.
TEST_F(Settings, DefaultsAgreeWithTheDeviceLayer) {
    const Cli cli;
    const zembrel::gpu::DeviceSettings device;
    EXPECT_EQ(cli.device.backend, device.backend);
    EXPECT_EQ(cli.device.fault_drills, device.fault_drills);
    EXPECT_EQ(cli.device.cpu.threads, device.cpu.threads);
    EXPECT_EQ(cli.device.cpu.simd, device.cpu.simd);
    EXPECT_EQ(cli.device.cpu.huge_pages, device.cpu.huge_pages);
}

TEST_F(Settings, HelpHasEveryRowOnceWithItsDefault) {
    Cli cli;
    // --help makes run return false and writes the help to err, which must open with usage_text
    // and the "Options added since:" heading.
    EXPECT_FALSE(run({"--priv", "ab", "--help"}, cli));
    ASSERT_EQ(err.rfind(usage_text() + "Options added since:\n", 0), 0u) << err;
    // Everything before "\nEnvironment" holds options and everything after holds variables, so a
    // name is looked for only in its own part.
    const size_t environment = err.find("\nEnvironment");
    ASSERT_NE(environment, std::string::npos) << err;
    const std::string options = err.substr(0, environment), variables = err.substr(environment);
    for (const Setting& s : settings()) {
        if (s.on_command_line) {
            // Ignored options sit in a comma-separated list, so each is followed by ','. Every
            // other option starts its own indented line.
            const std::string head = s.group == HelpGroup::Ignored ? s.option() + "," : "\n  " + s.option() + " ";
            // The last ignored option has no comma after it and is followed by "   accepted"
            // instead.
            const bool last_ignored = s.group == HelpGroup::Ignored && options.find(s.option() + "   accepted") != std::string::npos;
            EXPECT_TRUE(last_ignored || options.find(head) != std::string::npos) << s.name;
            // find equal to rfind means the head appears no more than once.
            EXPECT_EQ(options.find(head), options.rfind(head)) << s.name;
        }
        if (s.group == HelpGroup::Historical || s.group == HelpGroup::Added) {
            // help_line gives the row's help with the default filled in.
            const std::string line = help_line(s);
            EXPECT_NE(options.find(line), std::string::npos) << line;
            // A "{}" shows the default, so the two cannot drift apart.
            EXPECT_EQ(line.find("{}"), std::string::npos) << line;
            if (std::string(s.help).find("{}") != std::string::npos) {
                // Where the raw help has "{}", the line must read "default " followed by the
                // fallback.
                EXPECT_NE(line.find(std::string("default ") + s.fallback), std::string::npos) << line;
            }
        }
        if (s.env) {
            // A variable's line starts with two spaces, its name and a space.
            EXPECT_NE(variables.find("\n  " + std::string(s.env) + " "), std::string::npos) << s.env;
        }
    }
}

// Every key the file takes gives the member what the same value gives on
// the command line.
TEST_F(Settings, EveryKeyTakesItsKindLikeTheCommandLine) {
    for (const Setting& s : settings()) {
        if (!s.in_file) continue;
        for (const std::string& v : samples(s)) {
            // write gives the path of a file holding just this one key.
            const std::string path = write(std::string(s.name) + " = " + toml(s, v) + "\n");
            std::vector<ConfigArgument> args;
            std::string error;
            ASSERT_TRUE(config_arguments(path, args, error)) << error;
            ASSERT_EQ(args.size(), 1u) << s.name;
            // The argument must point at this very row of the table, compared by address.
            EXPECT_EQ(args[0].setting, &s);
            Cli from_file, from_command_line;
            std::string why;
            ASSERT_TRUE(assign_setting(s, args[0].value, from_file, why)) << s.name << ": " << why;
            ASSERT_TRUE(assign_setting(s, v, from_command_line, why)) << s.name << ": " << why;
            // Both values go through assign_setting. Equal text shows that the file's quoting or
            // inline table unwraps to the command line's form.
            EXPECT_EQ(member_text(s, from_file), member_text(s, from_command_line)) << s.name << " = " << v;
        }
    }
}

// Every option, parsed in full, sets its member (the paired options
// together).
TEST_F(Settings, EveryOptionSetsItsMember) {
    for (const Setting& s : settings()) {
        if (!s.on_command_line || std::string(s.name) == "version" || std::string(s.name) == "config") continue;
        ASSERT_FALSE(samples(s).empty()) << s.name;
        // The last accepted sample is used.
        const std::string v = samples(s).back();
        // Either key option is a key of its own.
        const bool key = std::string(s.name) == "priv" || std::string(s.name) == "priv-file";
        // A key is given with "--priv k" unless the row is itself a key option.
        std::vector<std::string> args = key ? std::vector<std::string>{} : std::vector<std::string>{"--priv", "k"};
        for (const Setting& other : settings()) {
            // Only s itself is added, except that a TextList row brings every TextList row, all
            // with the same value.
            if (&other != &s && !(s.kind == K::TextList && other.kind == K::TextList)) continue;
            args.push_back(other.option());
            // A switch takes no value after it.
            if (other.kind != K::Switch) args.push_back(v);
        }
        Cli parsed, direct;
        std::string why;
        ASSERT_TRUE(run(args, parsed)) << s.name << ": " << err;
        ASSERT_TRUE(assign_setting(s, v, direct, why));
        EXPECT_EQ(member_text(s, parsed), member_text(s, direct)) << s.name;
    }
}

// Every bounded row refuses a value just outside its bounds, wherever the
// value comes from, naming where; its bounds themselves are taken.
TEST_F(Settings, EveryBoundIsKeptFromEverySource) {
    auto text = [](double v) {
        std::ostringstream out;
        // Default stream output, so 4.0 prints "4" and 0.5 prints "0.5", as an option would be
        // written.
        out << v;
        return out.str();
    };
    for (const Setting& s : settings()) {
        // Only bounded rows that refuse, not those that clamp, are tried.
        if (!s.bounded || s.clamp) continue;
        // Just below the bound: min - 1 when min is allowed, or min itself when the bound is open.
        // With an open min of 0, "0" is refused and "0.5" is taken.
        std::vector<std::string> outside = {text(s.min_open ? s.min : s.min - 1)};
        // A max of INT32_MAX is treated as no upper bound here.
        if (s.max < INT32_MAX) outside.push_back(text(s.max + 1));
        for (const std::string& v : outside) {
            // Each source prints the same message, behind its own prefix.
            const std::string message = invalid_value(s.option(), v, s.expected) + "\n";
            Cli cli;
            EXPECT_FALSE(run({"--priv", "k", s.option(), v}, cli)) << s.name << " " << v;
            EXPECT_EQ(err, message);
            const std::string path = write("\n" + std::string(s.name) + " = " + v + "\n");
            Cli from_file;
            EXPECT_FALSE(run({"--priv", "k", "--config", path}, from_file)) << s.name << " " << v;
            EXPECT_EQ(err, path + ":2: key '" + s.name + "': " + message);
            // Only variables that stand for an option are read with the option's checks.
            if (s.env_rule != EnvRule::AsOption) continue;
            // The variable is set with overwrite and unset at the end, so the next row runs
            // without it.
            setenv(s.env, v.c_str(), 1);
            Cli from_env;
            EXPECT_FALSE(run({"--priv", "k"}, from_env)) << s.env << " " << v;
            EXPECT_EQ(err, invalid_value(s.env, v, s.expected) + "\n");
            unsetenv(s.env);
        }
        // The bound itself, or half a step inside an open min, must be taken.
        std::vector<std::string> inside = {text(s.min_open ? s.min + 0.5 : s.min)};
        if (s.max < INT32_MAX) inside.push_back(text(s.max));
        for (const std::string& v : inside) {
            Cli cli;
            EXPECT_TRUE(run({"--priv", "k", s.option(), v}, cli)) << s.name << " " << v << ": " << err;
        }
    }
}

// A variable that stands for an option ranks between the config file and
// the command line; an empty one is not given.
TEST_F(Settings, EveryVariableRanksBetweenTheFileAndTheCommandLine) {
    for (const Setting& s : settings()) {
        if (s.env_rule != EnvRule::AsOption) continue;
        const std::vector<std::string> v = samples(s);
        // Two different samples are needed: v[0] for the file and v[1] for the variable.
        ASSERT_GE(v.size(), 2u) << s.name;
        const std::string path = write(std::string(s.name) + " = " + toml(s, v[0]) + "\n");
        Cli file, environment, empty, command_line, expected_file, expected_env;
        std::string why;
        assign_setting(s, v[0], expected_file, why);
        assign_setting(s, v[1], expected_env, why);
        // An empty variable leaves the file's value in place.
        setenv(s.env, "", 1);
        ASSERT_TRUE(run({"--priv", "k", "--config", path}, empty)) << err;
        EXPECT_EQ(member_text(s, empty), member_text(s, expected_file)) << s.env;
        // A set variable beats the file.
        setenv(s.env, v[1].c_str(), 1);
        ASSERT_TRUE(run({"--priv", "k", "--config", path}, environment)) << err;
        EXPECT_EQ(member_text(s, environment), member_text(s, expected_env)) << s.env;
        // The variable is still set, so the command line's v[0] beats both.
        ASSERT_TRUE(run({"--priv", "k", "--config", path, s.option(), v[0]}, command_line)) << err;
        EXPECT_EQ(member_text(s, command_line), member_text(s, expected_file)) << s.env;
        unsetenv(s.env);
    }
}

// The settings the tools take from the environment alone.
TEST_F(Settings, ToolsReadTheSameVariables) {
    // settings_from_environment reads these names without any command line. backend_source records
    // which variable set the backend.
    setenv("GPU_BACKEND", "cpu", 1);
    setenv("CPU_THREADS", "2", 1);
    setenv("BY_SEGMENT", "1", 1);
    // An empty PRECOMPUTE leaves precompute false.
    setenv("PRECOMPUTE", "", 1);
    const Cli cli = settings_from_environment();
    EXPECT_EQ(cli.device.backend, "cpu");
    EXPECT_EQ(cli.device.backend_source, "GPU_BACKEND");
    EXPECT_EQ(cli.device.cpu.threads, 2);
    EXPECT_TRUE(cli.bySegment);
    EXPECT_FALSE(cli.precompute);
    setenv("CPU_SIMD", "mmx", 1);
    // A value outside the allowed words throws runtime_error with a message listing them.
    try {
        settings_from_environment();
        ADD_FAILURE() << "CPU_SIMD=mmx accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value for CPU_SIMD: 'mmx' (expected scalar, avx2 or avx512)");
    }
}

TEST(TuneCacheDir, ARelativeDirectoryIsIgnored) {
    // An absolute xdg wins with "zembrel-gpu-miner" appended. A relative or missing xdg falls back
    // to home's .cache. With no absolute directory at all the result is empty.
    const struct {
        const char* xdg;
        const char* home;
        std::string dir;
    } cases[] = {
        {"/abs/cache", "/home/m", "/abs/cache/zembrel-gpu-miner"},
        {"relative/cache", "/home/m", "/home/m/.cache/zembrel-gpu-miner"},
        {nullptr, "/home/m", "/home/m/.cache/zembrel-gpu-miner"},
        {"", "relative", ""},
        {nullptr, nullptr, ""},
    };
    // A null xdg is shown as "(unset)" in a failure message.
    for (const auto& c : cases) EXPECT_EQ(tune_cache_dir(c.xdg, c.home), c.dir) << (c.xdg ? c.xdg : "(unset)");
}

}  // namespace
