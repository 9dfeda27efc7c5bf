#include "driver/config_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "support/cli_run.h"

namespace {

// A rig's options from a TOML file: every long option is a key, the command
// line wins, and a file the miner cannot fully understand stops it with one
// line naming the file, the line and the key.
using ConfigFile = CliRun;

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
        // Checked once every source is read (GPU_BATCH could still replace
        // it), and still named by its place in the file.
        {"\n\nstart-batch = 0\n", ":3: key 'start-batch': invalid value for --start-batch: '0' (must be a positive integer)"},
        {"step-factor = -1.5\n", ":1: key 'step-factor': invalid value for --step-factor: '-1.5' (must be a positive number)"},
        {"backend = \"gpu\"\n", ":1: key 'backend': invalid value for --backend: 'gpu' (expected auto, cuda, opencl or cpu)"},
        {"cpu-threads = \"4\"\n", ":1: key 'cpu-threads': expected an integer, got a string"},
        {"fault-drills = \"boom@1\"\n", ":1: key 'fault-drills': invalid value for --fault-drills: 'boom@1' ('boom@1' is not a drill"},
        {"version = true\n", ":1: key 'version': not an option of the miner"},
        {"config = \"/etc/other.toml\"\n", ":1: key 'config': not an option of the miner"},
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

// The environment ranks between the file and the command line for the
// settings that were the environment's alone; the older variables still win
// over both.
TEST_F(ConfigFile, TheEnvironmentRanksBetweenTheFileAndTheCommandLine) {
    const std::string path = write("backend = \"opencl\"\ncpu-threads = 2\nby-segment = 0\nstart-batch = 64\n");
    Cli file_only;
    ASSERT_TRUE(run({"--priv", "ab", "--config", path}, file_only)) << err;
    EXPECT_EQ(file_only.device.backend, "opencl");
    EXPECT_EQ(file_only.device.backend_source, "backend");
    EXPECT_EQ(file_only.device.cpu.threads, 2);

    setenv("GPU_BACKEND", "cpu", 1);
    setenv("CPU_THREADS", "3", 1);
    setenv("BY_SEGMENT", "1", 1);
    setenv("GPU_BATCH", "32", 1);
    Cli with_env;
    ASSERT_TRUE(run({"--priv", "ab", "--config", path}, with_env)) << err;
    EXPECT_EQ(with_env.device.backend, "cpu");
    EXPECT_EQ(with_env.device.backend_source, "GPU_BACKEND");
    EXPECT_EQ(with_env.device.cpu.threads, 3);

    Cli all;
    ASSERT_TRUE(run({"--priv", "ab", "--config", path, "--backend", "auto", "--cpu-threads", "4", "--by-segment", "0",
                     "--start-batch", "16"},
                    all))
        << err;
    EXPECT_EQ(all.device.backend, "auto");
    EXPECT_EQ(all.device.backend_source, "--backend");
    EXPECT_EQ(all.device.cpu.threads, 4);
    EXPECT_TRUE(all.bySegment);
    EXPECT_EQ(all.startBatch, 32);
}

}  // namespace
