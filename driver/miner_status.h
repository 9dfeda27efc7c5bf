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
};

struct MinerStatus {
    std::string version, backend;
    int64_t uptime_s = 0;
    bool node_up = false;  // the node in use answers chain reads
    std::vector<NodeStatus> nodes;  // the primary first
    std::vector<DeviceStatus> devices;
};
