// The run's configuration, as the settings table (driver/settings.h) fills
// it from the command line, the config file and the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/device/device_settings.h"

struct Cli {
    // Every member below that a setting fills starts at that setting's
    // default (see driver/settings.cpp).
    Cli();

    std::string submitPath;
    std::string priv;
    std::string httpUrl;
    std::string wsUrl;
    std::vector<int32_t> devices;
    int32_t workers;
    std::string myfeePub;
    double myfeePct;
    uint64_t rewardHint;
    int32_t startBatch;
    int32_t maxBatch;
    double stepFactor;
    int32_t stepSeconds;
    int32_t warmupSeconds;
    double tolerance;
    bool bySegment;
    bool precompute;
    bool goida;
    int32_t logInterval;
    // The key kept out of the process list: a file holding it (--priv-file),
    // or ZEMBREL_PRIV, read into priv when --priv is not given.
    std::string privFile;
    // Measure each device's batch again instead of taking the tuning cache's.
    bool retune;
    // The status API, on by default on the loopback address (a port no other
    // well-known exporter uses); 0 turns it off.
    int32_t apiPort;
    std::string apiHost;
    // Nodes to fail over to, in order; backupHttp[i] goes with backupWs[i].
    std::vector<std::string> backupHttp, backupWs;
    // A TOML file of options (--config), read before the command line's.
    std::string configFile;
    // Every console line is also appended to this file, timestamped.
    std::string logFile;
    // Seconds without a finished batch after which a device counts as hung
    // and the miner exits with status 7; 0 turns the watchdog off.
    int32_t watchdogSeconds;
    // A card above this temperature (Celsius) pauses until it is 5 C
    // cooler; 0 turns it off.
    int32_t tempLimit;
    // How long a block sent may take to show on the node's chain before it
    // is judged rejected (or unconfirmed, when the node cannot be asked).
    int32_t verdictWindowSeconds;
    // The rig's name (the banner, /status, the page, the metrics); empty:
    // the host name.
    std::string rigName;
    // A file holding the control API's token; empty: the API is read-only.
    std::string apiTokenFile;
    // Devices by PCI bus id or index, comma-separated (beside --devices).
    std::string deviceIds;
    // "DEVICE=BATCH": that device's batch, fixed, and no tuning for it.
    std::vector<std::string> batchFor;
    // How long the node in use may go unanswered before the next takes over.
    int32_t failoverSeconds;
    // The tuner's search: "steps" (the first flat step ends it) or
    // "saturate" (on to the device's best batch).
    std::string tuneMode;
    // --version: print the version and end, before anything else is read.
    bool version;
    // The back ends, the fault drills and the CPU device's settings.
    zembrel::gpu::DeviceSettings device;
    // A target to mine against instead of the node's difficulty (a test hook).
    std::optional<std::string> diffOverride;

    // Directories the platform's variables name, resolved once with the rest
    // of the environment: the tuning cache's (empty: no cache) and the
    // user's runtime directory (empty when XDG_RUNTIME_DIR is unset or not
    // absolute).
    std::string tuneCacheDir;
    std::string runtimeDir;
};

// The usage text written on every command-line error.
std::string usage_text();

// Fills cli from argv, the config file it names (--config, whose options
// the command line's replace) and the environment, read once here. The key
// comes from exactly one of --priv, --priv-file and ZEMBREL_PRIV (the
// variable only when neither option is given), and ZEMBREL_PRIV is removed
// from the environment once read; a --priv-file is named in privFile and
// read by the caller. With --version only cli.version is set (the caller
// prints the version). On false a message is already on standard error
// (--help: the usage and the added options) and the caller must end the run
// with status 1; cli may then hold a partial parse.
bool parse_cli(int argc, char** argv, Cli& cli);

// For a reload: the settings again from the same command line (args without
// the program's name), the config file as it is now and the environment,
// the key left out. False with one line saying what is wrong.
bool reread_settings(const std::vector<std::string>& args, Cli& cli, std::string& error);

// For the tools, which take no miner options: the defaults and the
// environment's settings (the back end, the drills, the CPU device,
// BY_SEGMENT, PRECOMPUTE, ...). Throws std::runtime_error with a one-line
// message naming the variable of a bad value.
Cli settings_from_environment();
