// Every block a device finds ends in exactly one fate, said in one line and
// counted in its device's record: sent (the node's socket took it, and its
// verdict follows), or dropped for a reason. The parts that hold found blocks
// (the block pipeline, the submitter) settle each one here and nowhere else,
// so a block can neither vanish unsaid nor be counted twice.
#pragma once

#include <cstdint>
#include <string>

#include "miner/device_counters.h"

// Which block, for its line and its count.
struct FoundBlock {
    int gpu_index = 0;
    DeviceCounters* counters = nullptr;
    uint64_t height = 0;
    std::string hash;  // as the device gave it
};

// n blocks were found (before any of them has a fate).
void blocks_found(DeviceCounters* counters, uint64_t n);
// "[submit] GPU#N OK ws=1 hash=H" on standard output, flushed at once: in a
// file or a pipe the record of a found block must not wait.
void block_sent(const FoundBlock& b);
// "[block] GPU#N dropped REASON height=H hash=H (why)" on standard error.
// A block that was on its way to the node (it waited for the connection, or
// there is none to send it on) first gets its "[submit] ... FAIL ws=0" line.
void block_dropped(const FoundBlock& b, DropReason reason, const std::string& why, bool submit_failed = false);
