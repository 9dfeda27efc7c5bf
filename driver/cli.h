// The run's configuration: command line first, then three environment overrides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Cli {
    std::string submitPath;
    std::string priv;
    std::string httpUrl = "http://127.0.0.1:8000";
    std::string wsUrl = "ws://127.0.0.1:6061";
    std::vector<int32_t> devices;
    int32_t workers = -1;
    std::string myfeePub;
    double myfeePct = 0.0;
    uint64_t rewardHint = 0;
    int32_t startBatch = 128;
    int32_t maxBatch = 2048;
    double stepFactor = 1.15;
    int32_t stepSeconds = 8;
    int32_t warmupSeconds = 3;
    double tolerance = 0.02;
    bool bySegment = false;
    bool precompute = true;
    bool goida = false;
    int32_t logInterval = 10;
    // The key kept out of the process list: a file holding it (--priv-file),
    // or ZEMBREL_PRIV, read into priv when --priv is not given.
    std::string privFile;
    // Measure each device's batch again instead of taking the tuning cache's.
    bool retune = false;
    // The status API, on by default on the loopback address (a port no other
    // well-known exporter uses); 0 turns it off.
    int32_t apiPort = 9478;
    std::string apiHost = "127.0.0.1";
    // Nodes to fail over to, in order; backupHttp[i] goes with backupWs[i].
    std::vector<std::string> backupHttp, backupWs;
    // A TOML file of options (--config), read before the command line's.
    std::string configFile;
    // Every console line is also appended to this file, timestamped.
    std::string logFile;
    // Seconds without a finished batch after which a device counts as hung
    // and the miner exits with status 7; 0 turns the watchdog off.
    int32_t watchdogSeconds = 60;
    // A card above this temperature (Celsius) pauses until it is 5 C
    // cooler; 0 turns it off.
    int32_t tempLimit = 0;
    // How long a block sent may take to show on the node's chain before it
    // is judged rejected (or unconfirmed, when the node cannot be asked).
    int32_t verdictWindowSeconds = 20;
};

// The usage text written on every command-line error.
std::string usage_text();

// An environment flag as the miner reads BY_SEGMENT and PRECOMPUTE: when
// present (even empty) it is strtol(value) != 0, else current stays.
bool env_flag_override(const char* name, bool current);

// Fills cli from argv, the config file it names (--config, whose options
// the command line's replace) and the environment. The key comes from
// exactly one of --priv, --priv-file and ZEMBREL_PRIV (the variable only
// when neither option is given), and ZEMBREL_PRIV is removed from the
// environment once read; a --priv-file is named in privFile and read by the
// caller. On false a message is already on standard error (--help: the
// usage and the added options) and the caller must end the run with status
// 1; cli may then hold a partial parse.
bool parse_cli(int argc, char** argv, Cli& cli);
