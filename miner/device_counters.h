// What one worker's device has done, for the statistics and the status API.
// The worker owns the record; the threads that learn each fact add to it.
#pragma once

#include <atomic>
#include <cstdint>

struct DeviceCounters {
    // What became of the blocks sent (the verdicts).
    std::atomic<uint64_t> accepted{0}, stale{0}, rejected{0}, unconfirmed{0};
    // Batches the device failed (the worker), and hits whose hash the
    // processor did not reproduce (the block pipeline).
    std::atomic<uint64_t> device_errors{0}, cpu_check_failures{0};
};
