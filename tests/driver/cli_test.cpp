/*
 * Drives the command-line parser through the CliRun fixture. run fills a Cli, and err is the text
 * a run reported as an error, always compared whole. The tables cover the exact usage text, every
 * default, how loosely values are read, the message for each refused value, environment variables
 * that override options or are checked on their own, the key's sources and the operator's options.
 * Most cases put "--priv k" first so the missing-key error cannot hide what the case is about.
 */
#include "driver/cli.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "support/cli_run.h"

namespace {

using ParseCli = CliRun;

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
    // Starts just past the program name line. The 14 passes cover the option lines only, not the
    // blank line at the end.
    for (int line = 0; line < 14; ++line) {
        const size_t end = expected.find('\n', line_start);
        const std::string l = expected.substr(line_start, end - line_start);
        // Index 13 is the --log-interval line, which is padded one space short, so its description
        // is checked one column earlier. Widening that padding would break this check and the
        // exact comparison above.
        const size_t col = line == 13 ? 27 : 28;
        EXPECT_EQ(l[col - 1], ' ') << l;
        EXPECT_NE(l[col], ' ') << l;
        line_start = end + 1;
    }
}

// Expected whenever no key is found: an error line, then a line naming the three places a key may
// come from.
const std::string kNoKey =
    "--priv is required\ngive the key with --priv-file FILE, the ZEMBREL_PRIV environment variable or --priv HEX\n";

// An empty --priv counts as no key and gets kNoKey. Every other malformed line gets the whole
// usage text: an option with nothing after it, an unknown option, -h, the --name=value form and an
// option in upper case. The run fails even when a key was given.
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

// Each case gets "--priv k" first and checks only the fields it names. The first case, with
// nothing more, fixes every default, including workers -1 (the value --workers auto gives) and an
// empty devices list.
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
             EXPECT_EQ(c.device.backend, "auto");
             EXPECT_EQ(c.device.fault_drills, "");
             EXPECT_EQ(c.device.cpu.threads, 0);
             EXPECT_EQ(c.device.cpu.simd, "");
             EXPECT_TRUE(c.device.cpu.huge_pages);
             EXPECT_FALSE(c.diffOverride);
             EXPECT_FALSE(c.version);
         }},
        {{"--backend", "cpu", "--fault-drills", "error@2,hang@9", "--cpu-threads", "2", "--cpu-simd", "scalar",
          "--cpu-hugepages", "0"},
         [](const Cli& c) {
             EXPECT_EQ(c.device.backend, "cpu");
             // backend_source holds the option's name when --backend chose the backend.
             EXPECT_EQ(c.device.backend_source, "--backend");
             EXPECT_EQ(c.device.fault_drills, "error@2,hang@9");
             EXPECT_EQ(c.device.cpu.threads, 2);
             EXPECT_EQ(c.device.cpu.simd, "scalar");
             EXPECT_FALSE(c.device.cpu.huge_pages);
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
             // --http takes the next word as its value even though it looks like an option, so
             // --ws is consumed and wsUrl keeps its default.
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
    // Numbers are read from their leading part: "12abc" gives 12, " 1.5e0x" gives 1.5 and " 3x,-1"
    // gives devices 3 and -1. For a repeated plain option the last value wins, while --devices
    // lists add up, keep duplicates and drop a trailing comma. A --log-interval below 1 becomes 1,
    // and any nonzero --by-segment turns it on. --reward-hint is 0 for "abc" but UINT64_MAX for -1
    // or a number too large to hold.
    for (const auto& c : cases) {
        Cli cli;
        std::vector<std::string> args = {"--priv", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A successful run must leave err empty, so a warning about a loosely read value would
        // fail the case.
        ASSERT_TRUE(run(args, cli)) << err;
        EXPECT_EQ(err, "");
        c.check(cli);
    }
}

// Refusals come in two kinds. A value with no leading number, or one too large to hold such as
// 99999999999 or 1e999, gets "expected an integer" or "expected a number"; 1e-999 is refused the
// same way. A value that reads but is out of range gets "must be positive", which covers 0,
// negatives, nan and inf. The device-layer options are stricter: words must match in lower case,
// and --cpu-threads refuses "2x" where --start-batch takes "12abc".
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
        {{"--backend", "CPU"}, "invalid value for --backend: 'CPU' (expected auto, cuda, opencl or cpu)\n"},
        {{"--cpu-threads", "2x"}, "invalid value for --cpu-threads: '2x' (expected a whole number)\n"},
        {{"--cpu-threads", "4097"}, "invalid value for --cpu-threads: '4097' (expected 1 to 4096 threads)\n"},
        {{"--cpu-hugepages", "true"}, "invalid value for --cpu-hugepages: 'true' (expected 0 or 1)\n"},
        {{"--cpu-simd", "neon"}, "invalid value for --cpu-simd: 'neon' (expected scalar, avx2 or avx512)\n"},
    };
    // Each case must fail, with err exactly one line that names the option and quotes the value as
    // given.
    for (const auto& c : cases) {
        Cli cli;
        std::vector<std::string> args = {"--priv", "k"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_FALSE(run(args, cli));
        EXPECT_EQ(err, c.err);
    }
}

// GPU_BATCH replaces --start-batch only when its leading part reads as a positive number, so "
// 32x" gives 32, while 0, -1 and abc keep the option's 64. When set, PRECOMPUTE and BY_SEGMENT win
// over their options. An empty PRECOMPUTE turns precompute off, 7 turns it on against --precompute
// 0, and BY_SEGMENT 1 or 0 beats the opposite option.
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
        // The last case passes only because GPU_BATCH is applied before the start batch is
        // checked. Given alone, --start-batch 0 is refused as not positive.
        ASSERT_TRUE(run(args, cli)) << err;
        EXPECT_EQ(cli.bySegment, c.bySegment);
        EXPECT_EQ(cli.precompute, c.precompute);
        EXPECT_EQ(cli.startBatch, c.startBatch);
    }
}

// The variables that were the only way to set the device layer are read
// once, here, by the same rules as before; a bad one stops the start with
// its name, whatever the command line says.
TEST_F(ParseCli, BadEnvironmentValuesNameTheVariable) {
    // The command line is valid and already picks the cpu backend with one thread, so any failure
    // comes from the variable alone. An empty value is accepted. CPU_THREADS "-2" reads as a whole
    // number and fails only the range check, while "3x" fails as not whole. The fault-drill
    // message quotes the one bad entry of the list.
    const struct {
        const char* name;
        const char* value;
        std::string err;  // empty: accepted
    } cases[] = {
        {"GPU_BACKEND", "quantum", "invalid value for GPU_BACKEND: 'quantum' (expected auto, cuda, opencl or cpu)\n"},
        {"GPU_BACKEND", "", ""},
        {"CPU_THREADS", "lots", "invalid value for CPU_THREADS: 'lots' (expected a whole number)\n"},
        {"CPU_THREADS", "3x", "invalid value for CPU_THREADS: '3x' (expected a whole number)\n"},
        {"CPU_THREADS", "0", "invalid value for CPU_THREADS: '0' (expected 1 to 4096 threads)\n"},
        {"CPU_THREADS", "-2", "invalid value for CPU_THREADS: '-2' (expected 1 to 4096 threads)\n"},
        {"CPU_THREADS", "", ""},
        {"CPU_SIMD", "sse9", "invalid value for CPU_SIMD: 'sse9' (expected scalar, avx2 or avx512)\n"},
        {"CPU_HUGEPAGES", "yes", "invalid value for CPU_HUGEPAGES: 'yes' (expected 0 or 1)\n"},
        {"CPU_HUGEPAGES", "", ""},
        {"ZEMBREL_FAULT", "error@1,hang",
         "invalid value for ZEMBREL_FAULT: 'error@1,hang' ('hang' is not a drill (error@N, sticky@N or hang@N, N a "
         "batch number from 1, or hang-build@N, N a unit build's number from 1))\n"},
        {"ZEMBREL_FAULT", "", ""},
    };
    for (const auto& c : cases) {
        SetUp();
        setenv(c.name, c.value, 1);
        Cli cli;
        // The expected result is whether the message column is empty, so one table serves both
        // accepted and refused values.
        EXPECT_EQ(run({"--priv", "k", "--backend", "cpu", "--cpu-threads", "1"}, cli), c.err.empty()) << c.name;
        EXPECT_EQ(err, c.err);
    }
}

// DIFF_OVERRIDE, a test hook, has no option: present (even empty) it is the
// target.
TEST_F(ParseCli, DiffOverrideComesFromTheEnvironmentOnly) {
    Cli unset;
    ASSERT_TRUE(run({"--priv", "k"}, unset));
    EXPECT_FALSE(unset.diffOverride);
    for (const char* v : {"ffff", ""}) {
        setenv("DIFF_OVERRIDE", v, 1);
        Cli cli;
        ASSERT_TRUE(run({"--priv", "k"}, cli));
        EXPECT_EQ(cli.diffOverride, std::optional<std::string>(v));
    }
    // The command line has no --diff-override option, so giving one fails with the usage text,
    // even with DIFF_OVERRIDE still set from the loop.
    Cli cli;
    EXPECT_FALSE(run({"--priv", "k", "--diff-override", "ff"}, cli));
    EXPECT_EQ(err, usage_text());
}

// --version is answered before anything else is read: no key, no config
// file, no environment.
TEST_F(ParseCli, VersionNeedsNothingElse) {
    setenv("GPU_BACKEND", "quantum", 1);
    const struct {
        std::vector<std::string> args;
        bool ok, version;
    } cases[] = {
        {{"--version"}, true, true},
        {{"--config", "/nonexistent/miner.toml", "--version", "--bogus"}, true, true},
        {{"--http", "--version"}, false, false},  // a value, not the option
        {{"--bogus", "--version"}, false, false},
    };
    // --version succeeds after a --config naming a missing file and before an unknown option, but
    // only when it is reached as an option. After --http it is that option's value, and an unknown
    // option met first fails the run. The bad GPU_BACKEND set above would fail any run that read
    // it.
    for (const auto& c : cases) {
        Cli cli;
        EXPECT_EQ(run(c.args, cli), c.ok) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cli.version, c.version) << ::testing::PrintToString(c.args);
        // A run answered by --version leaves err empty: no usage text and no missing-key message.
        if (c.version) {
            EXPECT_EQ(err, "");
        }
    }
}

// The key can stay out of the process list: a file, or the environment.
TEST_F(ParseCli, KeySourcesTable) {
    // --priv is used over the key variable, and so is --priv-file, which leaves priv empty with
    // only the path set. Giving both options is refused with its own message. With no option, an
    // empty or unset variable gives kNoKey. --priv-file with no path gets the usage text.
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
        // Each case sets or removes the key variable itself, because the run removes it, as the
        // last check of every case shows.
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

}  // namespace
