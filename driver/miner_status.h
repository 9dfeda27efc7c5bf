// What the status API shows, gathered on demand from the records of the
// miner's parts: each part keeps its own facts, this is only a copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "miner/device_counters.h"

struct DeviceStatus {
    int index = 0;       // the device's position in the device list
    size_t worker = 0;   // tells apart two workers on one device
    std::string name;
    std::string state;   // the device's state, as it keeps it (gpu/device/device_state.h)
    bool held = false;   // paused by the operator
    std::string bus_id;  // "0000:01:00.0", or "none"
    int batch = 0;       // 0 until tuned
    uint64_t hashes = 0;
    // Blocks found, sent, and dropped by reason (indexed like kDropReasons).
    uint64_t found = 0, sent = 0;
    std::array<uint64_t, kDropReasonCount> dropped{};
    uint64_t accepted = 0, stale = 0, rejected = 0, unconfirmed = 0;
    uint64_t errors = 0, cpu_check_failures = 0;
    // The card's health, where it can be read.
    std::optional<double> temperature_c, power_w, fan_ratio, clock_hz;
};

struct NodeStatus {
    std::string http, ws;
    bool active = false;  // the node in use
    std::string role;     // "primary" or "backup"
    // "answering", "not answering" (it answered once), "never answered", or
    // "not asked" (a spare no read has reached yet).
    std::string state;
    std::optional<int64_t> last_answer_s;  // seconds ago
};

struct NodeSwitchStatus {
    int64_t s_ago = 0;
    std::string from, to, why;
};

struct MinerStatus {
    std::string version, backend;
    std::string rig;  // the rig's name
    int64_t uptime_s = 0;
    std::string wallet;  // the public key rewards go to
    bool myfee = true;   // the MyFee window is on (no --goida)
    bool node_up = false;  // the node in use answers chain reads
    std::vector<NodeStatus> nodes;  // the primary first
    std::optional<NodeSwitchStatus> last_switch;
    // The chain being mined: the height of the next block and its tip's hash
    // (none before the first read), and when a block of this rig was last
    // judged accepted.
    std::optional<uint64_t> height;
    std::string tip;
    std::optional<int64_t> last_accepted_s;  // seconds ago
    std::vector<DeviceStatus> devices;
    // The last warning and error lines, oldest first, with their age.
    struct Warning {
        int64_t s_ago = 0;
        std::string line;
    };
    std::vector<Warning> warnings;
};
