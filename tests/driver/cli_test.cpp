#include "driver/cli.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

class ParseCli : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"BY_SEGMENT", "PRECOMPUTE", "GPU_BATCH", "ZEMBREL_PRIV"}) unsetenv(v);
    }
    void TearDown() override { SetUp(); }

    // Runs parse_cli on the program name plus args; returns its result and
    // leaves what it wrote to standard error in err.
    bool run(std::vector<std::string> args, Cli& cli) {
        args.insert(args.begin(), "zembrel-gpu-miner");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        ::testing::internal::CaptureStderr();
        const bool ok = parse_cli(static_cast<int>(argv.size()), argv.data(), cli);
        err = ::testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string err;
};

TEST_F(ParseCli, UsageTextIsExact) {
    const std::string expected =
        "zembrel-gpu-miner\n"
        "  --priv <hex32>            secp256k1 private key (32-byte hex)\n"
        "  --http <url>              node HTTP base (default http://127.0.0.1:8000)\n"
        "  --ws <url>                node WS url\n"
        "  --devices <csv>           GPU indexes, e.g. 0 or 0,1 (default: all)\n"
        "  --workers <N|auto>        per process; default auto (=per GPU)\n"
        "  --start-batch <N>         autotune start (default 128)\n"
        "  --max-batch <N>           autotune upper bound (default 2048)\n"
        "  --step-factor <f>         autotune growth factor (default 1.15)\n"
        "  --step-seconds <N>        measure seconds per step (default 8)\n"
        "  --warmup-seconds <N>      warmup (default 3)\n"
        "  --tolerance <f>           stop if gain < tol (default 0.02)\n"
        "  --by-segment <0|1>        argon2 kernel mode (default 0)\n"
        "  --precompute <0|1>        precompute refs (default 1)\n"
        "  --log-interval <N>       stats print interval seconds (default 10)\n"
        "\n";
    EXPECT_EQ(usage_text(), expected);
    // Descriptions line up in column 29, except the last option's, one earlier.
    size_t line_start = expected.find('\n') + 1;
    for (int line = 0; line < 14; ++line) {
        const size_t end = expected.find('\n', line_start);
        const std::string l = expected.substr(line_start, end - line_start);
        const size_t col = line == 13 ? 27 : 28;
        EXPECT_EQ(l[col - 1], ' ') << l;
        EXPECT_NE(l[col], ' ') << l;
        line_start = end + 1;
    }
}

const std::string kNoKey =
    "--priv is required\ngive the key with --priv-file FILE, the ZEMBREL_PRIV environment variable or --priv HEX\n";

TEST_F(ParseCli, CommandLineErrorsTable) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, kNoKey},
        {{"--priv", ""}, kNoKey},
        {{"--priv"}, usage_text()},
        {{"--priv", "ab", "--http"}, usage_text()},
        {{"--priv", "ab", "--goida", "1"}, usage_text()},
        {{"--priv", "ab", "-h"}, usage_text()},
        {{"--priv=ab"}, usage_text()},
        {{"--PRIV", "ab"}, usage_text()},
    };
    for (const auto& c : cases) {
        Cli cli;
        EXPECT_FALSE(run(c.args, cli));
        EXPECT_EQ(err, c.err);
    }
}

// --help is still the usage text and a failed parse, then one line for
// each option added since.
TEST_F(ParseCli, HelpListsEveryOption) {
    Cli cli;
    EXPECT_FALSE(run({"--priv", "ab", "--help"}, cli));
    ASSERT_EQ(err.rfind(usage_text() + "Options added since:\n", 0), 0u) << err;
    for (const char* opt : {"--priv-file", "--config", "--goida", "--retune", "--api-port", "--api-host",
                            "--backup-http", "--backup-ws", "--log-file", "--watchdog", "--temp-limit",
                            "--verdict-window"})
        EXPECT_NE(err.find(std::string("\n  ") + opt + " "), std::string::npos) << opt;
}

TEST_F(ParseCli, ValuesTable) {
    const struct {
        std::vector<std::string> args;
        std::function<void(const Cli&)> check;
    } cases[] = {
        {{}, [](const Cli& c) {
             EXPECT_EQ(c.httpUrl, "http://127.0.0.1:8000");
             EXPECT_EQ(c.wsUrl, "ws://127.0.0.1:6061");
             EXPECT_TRUE(c.devices.empty());
             EXPECT_EQ(c.workers, -1);
             EXPECT_EQ(c.startBatch, 128);
             EXPECT_EQ(c.maxBatch, 2048);
             EXPECT_DOUBLE_EQ(c.stepFactor, 1.15);
             EXPECT_EQ(c.stepSeconds, 8);
             EXPECT_EQ(c.warmupSeconds, 3);
             EXPECT_DOUBLE_EQ(c.tolerance, 0.02);
             EXPECT_FALSE(c.bySegment);
             EXPECT_TRUE(c.precompute);
             EXPECT_FALSE(c.goida);
             EXPECT_EQ(c.logInterval, 10);
         }},
        {{"--priv", "second"}, [](const Cli& c) { EXPECT_EQ(c.priv, "second"); }},
        {{"--devices", "0,1", "--devices", "2"},
         [](const Cli& c) { EXPECT_EQ(c.devices, (std::vector<int32_t>{0, 1, 2})); }},
        {{"--devices", "0,0"}, [](const Cli& c) { EXPECT_EQ(c.devices, (std::vector<int32_t>{0, 0})); }},
        {{"--devices", ""}, [](const Cli& c) { EXPECT_TRUE(c.devices.empty()); }},
        {{"--devices", "0,"}, [](const Cli& c) { EXPECT_EQ(c.devices, (std::vector<int32_t>{0})); }},
        {{"--devices", " 3x,-1"}, [](const Cli& c) { EXPECT_EQ(c.devices, (std::vector<int32_t>{3, -1})); }},
        {{"--workers", "auto"}, [](const Cli& c) { EXPECT_EQ(c.workers, -1); }},
        {{"--workers", "3"}, [](const Cli& c) { EXPECT_EQ(c.workers, 3); }},
        {{"--log-interval", "0"}, [](const Cli& c) { EXPECT_EQ(c.logInterval, 1); }},
        {{"--log-interval", "-5"}, [](const Cli& c) { EXPECT_EQ(c.logInterval, 1); }},
        {{"--log-interval", "3"}, [](const Cli& c) { EXPECT_EQ(c.logInterval, 3); }},
        {{"--by-segment", "2"}, [](const Cli& c) { EXPECT_TRUE(c.bySegment); }},
        {{"--by-segment", "1x"}, [](const Cli& c) { EXPECT_TRUE(c.bySegment); }},
        {{"--by-segment", "1", "--by-segment", "0"}, [](const Cli& c) { EXPECT_FALSE(c.bySegment); }},
        {{"--precompute", "0"}, [](const Cli& c) { EXPECT_FALSE(c.precompute); }},
        {{"--http", "--ws"}, [](const Cli& c) {
             EXPECT_EQ(c.httpUrl, "--ws");
             EXPECT_EQ(c.wsUrl, "ws://127.0.0.1:6061");
         }},
        {{"--ws", ""}, [](const Cli& c) { EXPECT_EQ(c.wsUrl, ""); }},
        {{"--start-batch", "12abc"}, [](const Cli& c) { EXPECT_EQ(c.startBatch, 12); }},
        {{"--step-factor", " 1.5e0x"}, [](const Cli& c) { EXPECT_DOUBLE_EQ(c.stepFactor, 1.5); }},
        {{"--tolerance", "-0.5"}, [](const Cli& c) { EXPECT_DOUBLE_EQ(c.tolerance, -0.5); }},
        {{"--reward-hint", "abc"}, [](const Cli& c) { EXPECT_EQ(c.rewardHint, 0u); }},
        {{"--reward-hint", "-1"}, [](const Cli& c) { EXPECT_EQ(c.rewardHint, UINT64_MAX); }},
        {{"--reward-hint", "99999999999999999999999"}, [](const Cli& c) { EXPECT_EQ(c.rewardHint, UINT64_MAX); }},
        {{"--goida", "--submit-path", "/x", "--myfee-pub", "pk", "--myfee-pct", "2.5"}, [](const Cli& c) {
             EXPECT_TRUE(c.goida);
             EXPECT_EQ(c.submitPath, "/x");
             EXPECT_EQ(c.myfeePub, "pk");
             EXPECT_DOUBLE_EQ(c.myfeePct, 2.5);
         }},
    };
    for (const auto& c : cases) {
        Cli cli;
        std::vector<std::string> args = {"--priv", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(run(args, cli)) << err;
        EXPECT_EQ(err, "");
        c.check(cli);
    }
}

TEST_F(ParseCli, RejectedValuesNameOptionAndValue) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--start-batch", "abc"}, "invalid value for --start-batch: 'abc' (expected an integer)\n"},
        {{"--max-batch", "99999999999"}, "invalid value for --max-batch: '99999999999' (expected an integer)\n"},
        {{"--workers", "many"}, "invalid value for --workers: 'many' (expected an integer)\n"},
        {{"--by-segment", "yes"}, "invalid value for --by-segment: 'yes' (expected an integer)\n"},
        {{"--devices", ",1"}, "invalid value for --devices: ',1' (expected comma-separated integers)\n"},
        {{"--devices", "0,,1"}, "invalid value for --devices: '0,,1' (expected comma-separated integers)\n"},
        {{"--tolerance", "x"}, "invalid value for --tolerance: 'x' (expected a number)\n"},
        {{"--myfee-pct", "1e999"}, "invalid value for --myfee-pct: '1e999' (expected a number)\n"},
        {{"--step-factor", "1e-999"}, "invalid value for --step-factor: '1e-999' (expected a number)\n"},
        {{"--start-batch", "0"}, "invalid value for --start-batch: '0' (must be a positive integer)\n"},
        {{"--max-batch", "-8"}, "invalid value for --max-batch: '-8' (must be a positive integer)\n"},
        {{"--step-seconds", "0"}, "invalid value for --step-seconds: '0' (must be a positive integer)\n"},
        {{"--warmup-seconds", "-1"}, "invalid value for --warmup-seconds: '-1' (must be a positive integer)\n"},
        {{"--step-factor", "0"}, "invalid value for --step-factor: '0' (must be a positive number)\n"},
        {{"--step-factor", "-2"}, "invalid value for --step-factor: '-2' (must be a positive number)\n"},
        {{"--step-factor", "nan"}, "invalid value for --step-factor: 'nan' (must be a positive number)\n"},
        {{"--step-factor", "inf"}, "invalid value for --step-factor: 'inf' (must be a positive number)\n"},
    };
    for (const auto& c : cases) {
        Cli cli;
        std::vector<std::string> args = {"--priv", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_FALSE(run(args, cli));
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(ParseCli, EnvironmentOverridesTable) {
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> args;
        bool bySegment, precompute;
        int32_t startBatch;
    } cases[] = {
        {{{"GPU_BATCH", "256"}}, {"--start-batch", "64"}, false, true, 256},
        {{{"GPU_BATCH", "0"}}, {"--start-batch", "64"}, false, true, 64},
        {{{"GPU_BATCH", "-1"}}, {"--start-batch", "64"}, false, true, 64},
        {{{"GPU_BATCH", "abc"}}, {"--start-batch", "64"}, false, true, 64},
        {{{"GPU_BATCH", " 32x"}}, {}, false, true, 32},
        {{{"PRECOMPUTE", ""}}, {"--precompute", "1"}, false, false, 128},
        {{{"PRECOMPUTE", "7"}}, {"--precompute", "0"}, false, true, 128},
        {{{"BY_SEGMENT", "1"}}, {"--by-segment", "0"}, true, true, 128},
        {{{"BY_SEGMENT", "0"}}, {"--by-segment", "1"}, false, true, 128},
        // GPU_BATCH rescues a start batch the tuner could not use.
        {{{"GPU_BATCH", "16"}}, {"--start-batch", "0"}, false, true, 16},
    };
    for (const auto& c : cases) {
        SetUp();
        for (const auto& [k, v] : c.env) setenv(k, v, 1);
        Cli cli;
        std::vector<std::string> args = {"--priv", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(run(args, cli)) << err;
        EXPECT_EQ(cli.bySegment, c.bySegment);
        EXPECT_EQ(cli.precompute, c.precompute);
        EXPECT_EQ(cli.startBatch, c.startBatch);
    }
}

// The key can stay out of the process list: a file, or the environment.
TEST_F(ParseCli, KeySourcesTable) {
    const struct {
        std::vector<std::string> args;
        const char* env_key;  // ZEMBREL_PRIV, or null for unset
        bool ok;
        std::string priv, priv_file, err;
    } cases[] = {
        {{"--priv", "aa"}, "bb", true, "aa", "", ""},
        {{"--priv-file", "/k"}, "bb", true, "", "/k", ""},
        {{}, "bb", true, "bb", "", ""},
        {{"--priv", "aa", "--priv-file", "/k"}, nullptr, false, "aa", "/k",
         "give the key once: --priv or --priv-file\n"},
        {{}, "", false, "", "", kNoKey},
        {{}, nullptr, false, "", "", kNoKey},
        {{"--priv-file"}, nullptr, false, "", "", usage_text()},
    };
    for (const auto& c : cases) {
        if (c.env_key) setenv("ZEMBREL_PRIV", c.env_key, 1);
        else unsetenv("ZEMBREL_PRIV");
        Cli cli;
        EXPECT_EQ(run(c.args, cli), c.ok) << ::testing::PrintToString(c.args);
        EXPECT_EQ(err, c.err) << ::testing::PrintToString(c.args);
        if (c.ok) {
            EXPECT_EQ(cli.priv, c.priv);
            EXPECT_EQ(cli.privFile, c.priv_file);
        }
        // Read once and gone, so no program the miner starts inherits it.
        EXPECT_EQ(std::getenv("ZEMBREL_PRIV"), nullptr);
    }
}

// The operator's options beyond the usage text.
TEST_F(ParseCli, OperatorOptionsTable) {
    const struct {
        std::vector<std::string> args;
        bool ok;
        int32_t api_port;
        std::string api_host;
        bool retune;
        int32_t watchdog, temp_limit;
        std::string log_file;
    } cases[] = {
        {{"--priv", "1"}, true, 9478, "127.0.0.1", false, 60, 0, ""},
        {{"--priv", "1", "--api-port", "9100", "--api-host", "0.0.0.0", "--retune"}, true, 9100, "0.0.0.0", true, 60, 0,
         ""},
        {{"--priv", "1", "--api-port", "0", "--watchdog", "0", "--temp-limit", "83", "--log-file", "/l"},
         true, 0, "127.0.0.1", false, 0, 83, "/l"},
        {{"--priv", "1", "--api-port", "65536"}, false, 0, "", false, 0, 0, ""},
        {{"--priv", "1", "--api-port", "-1"}, false, 0, "", false, 0, 0, ""},
        {{"--priv", "1", "--api-port", "x"}, false, 0, "", false, 0, 0, ""},
        {{"--priv", "1", "--watchdog", "-1"}, false, 0, "", false, 0, 0, ""},
        {{"--priv", "1", "--temp-limit", "500"}, false, 0, "", false, 0, 0, ""},
        {{"--priv", "1", "--retune", "1"}, false, 0, "", false, 0, 0, ""},  // --retune takes no value
    };
    for (const auto& c : cases) {
        Cli cli;
        EXPECT_EQ(run(c.args, cli), c.ok) << ::testing::PrintToString(c.args);
        if (!c.ok) continue;
        EXPECT_EQ(cli.apiPort, c.api_port);
        EXPECT_EQ(cli.apiHost, c.api_host);
        EXPECT_EQ(cli.retune, c.retune);
        EXPECT_EQ(cli.watchdogSeconds, c.watchdog);
        EXPECT_EQ(cli.tempLimit, c.temp_limit);
        EXPECT_EQ(cli.logFile, c.log_file);
    }
}

// A rig's options from a TOML file: every long option is a key, the command
// line wins, and a file the miner cannot fully understand stops it with one
// line naming the file, the line and the key.
class ConfigFile : public ParseCli {
protected:
    std::string write(const std::string& text) {
        const std::string path = ::testing::TempDir() + "zembrel-config-" + std::to_string(getpid()) + ".toml";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        return path;
    }
};

TEST_F(ConfigFile, EveryKindOfKeyAndTheCommandLineWins) {
    const std::string path = write(
        "http = \"http://file:8000\"\n"
        "ws = \"ws://file:6061\"\n"
        "priv-file = \"/etc/key\"\n"
        "devices = [0, 2]\n"
        "backup-http = [\"http://b1\", \"http://b2\"]\n"
        "backup-ws = [\"ws://b1\", \"ws://b2\"]\n"
        "api-port = 9500\n"
        "step-factor = 1.5\n"
        "tolerance = 0\n"
        "by-segment = true\n"
        "goida = true\n"
        "retune = false\n"
        "watchdog = 120\n");
    Cli cli;
    ASSERT_TRUE(run({"--config", path}, cli)) << err;
    EXPECT_EQ(cli.httpUrl, "http://file:8000");
    EXPECT_EQ(cli.privFile, "/etc/key");
    EXPECT_EQ(cli.devices, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(cli.backupHttp, (std::vector<std::string>{"http://b1", "http://b2"}));
    EXPECT_EQ(cli.apiPort, 9500);
    EXPECT_EQ(cli.stepFactor, 1.5);
    EXPECT_EQ(cli.tolerance, 0.0);
    EXPECT_TRUE(cli.bySegment);
    EXPECT_TRUE(cli.goida);
    EXPECT_FALSE(cli.retune);
    EXPECT_EQ(cli.watchdogSeconds, 120);

    // The command line replaces a value, a repeatable option's whole list,
    // and the file's key file by a key given there.
    Cli over;
    ASSERT_TRUE(run({"--http", "http://cmd", "--devices", "1", "--priv", "ab", "--config", path, "--api-port", "0"},
                    over))
        << err;
    EXPECT_EQ(over.httpUrl, "http://cmd");
    EXPECT_EQ(over.wsUrl, "ws://file:6061");
    EXPECT_EQ(over.devices, (std::vector<int32_t>{1}));
    EXPECT_EQ(over.priv, "ab");
    EXPECT_EQ(over.privFile, "");
    EXPECT_EQ(over.apiPort, 0);
}

TEST_F(ConfigFile, WhatCannotBeUnderstoodStopsTheStartTable) {
    const struct {
        std::string text, err;  // err: what follows the path
    } cases[] = {
        {"http = \"x\"\nspeed = 3\n", ":2: key 'speed': not an option of the miner"},
        {"api-port = \"9478\"\n", ":1: key 'api-port': expected an integer, got a string"},
        {"\ngoida = 1\n", ":2: key 'goida': expected true or false, got an integer"},
        {"backup-http = [1]\n", ":1: key 'backup-http': expected an array of strings, got an array"},
        {"priv = \"0123\"\n", ":1: key 'priv': the private key does not belong in a config file; give it with priv-file"},
        {"[node]\nhttp = \"x\"\n", ":1: key 'node': not an option of the miner"},
        {"api-port = 99999\n", ":1: key 'api-port': invalid value for --api-port: '99999' (expected a port, 0 to 65535)"},
        {"http = \"unterminated\n", ":1: not TOML: "},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.text);
        Cli cli;
        EXPECT_FALSE(run({"--priv", "ab", "--config", path}, cli)) << c.text;
        EXPECT_EQ(err.rfind(path + c.err, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    Cli cli;
    EXPECT_FALSE(run({"--priv", "ab", "--config", "/nonexistent/miner.toml"}, cli));
    EXPECT_EQ(err, "cannot read the config file /nonexistent/miner.toml: No such file or directory\n");
    // A FIFO (or any other non-file) never holds the start.
    const std::string fifo = ::testing::TempDir() + "zembrel-config-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(run({"--priv", "ab", "--config", fifo}, cli));
    EXPECT_EQ(err, "cannot read the config file " + fifo + ": not a regular file\n");
    unlink(fifo.c_str());
}

}  // namespace
