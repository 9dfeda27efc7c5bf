// What one worker's device has done, for the statistics and the status API.
// The worker owns the record; the threads that learn each fact add to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Why a found block was not sent.
enum class DropReason {
    stale,       // the chain moved on (another tip, height, difficulty or node)
    superseded,  // a block for the same node, height, tip and target already went or waits
    cpu_check,   // the processor did not reproduce the device's hash
    overflow,    // more found blocks waited than are kept
    stopped,     // the miner stopped before it could be sent
    no_ws,       // the operator gave no address to submit to
    refused,     // the node cut the connection off each time the block was sent
};
constexpr DropReason kDropReasons[] = {DropReason::stale,   DropReason::superseded, DropReason::cpu_check,
                                       DropReason::overflow, DropReason::stopped,   DropReason::no_ws,
                                       DropReason::refused};
constexpr size_t kDropReasonCount = sizeof kDropReasons / sizeof kDropReasons[0];
const char* drop_reason_name(DropReason r);

struct DeviceCounters {
    // Blocks found (hashes that met their round's target), and what became
    // of each: sent, or dropped for a reason. Once nothing is on its way,
    // found == sent + the drops.
    std::atomic<uint64_t> found{0}, sent{0};
    std::atomic<uint64_t> dropped[kDropReasonCount] = {};
    // What became of the blocks sent (the verdicts).
    std::atomic<uint64_t> accepted{0}, stale{0}, rejected{0}, unconfirmed{0};
    // When the last of them was judged accepted (monotonic ms; -1: none yet).
    std::atomic<int64_t> last_accepted_ms{-1};
    // Batches the device failed (the worker, the tuner), and hits whose hash
    // the processor did not reproduce (the block pipeline).
    std::atomic<uint64_t> device_errors{0}, cpu_check_failures{0};

    uint64_t dropped_total() const {
        uint64_t n = 0;
        for (const auto& d : dropped) n += d.load();
        return n;
    }
};
