// From the device list to the orderly stop: device selection, the node set
// and the miner's core, the rig's devices, the statistics loop and the
// shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/cli.h"
#include "driver/key.h"
#include "driver/rig.h"

// Exit statuses beyond the command-line and key errors.
enum ExitStatus {
    kExitNoDevices = 3,
    kExitNoUsableDevices = 4,
    kExitEnumerationFailed = 5,
    kExitTuningFailed = 6,
    // A device stopped finishing batches: a supervisor should restart the miner.
    kExitDeviceHung = 7,
};

// One statistics block for an interval, as the main loop prints it; updates
// every record's last_hashes.
std::string stats_block(const std::vector<std::unique_ptr<PerGpu>>& gpus, int interval, const std::string& time_text);

// What the run keeps from its start: the control API's token (empty: no
// control), and the command line without the program's name (a reload reads
// the config file again under it).
struct RunStart {
    std::string api_token;
    std::vector<std::string> args;
};

// Runs the miner after the banner; returns the exit status.
int run_miner(const Cli& cli, const Signer& signer, const RunStart& start);
