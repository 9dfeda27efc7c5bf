// Picks a device's batch size by measuring: grow geometrically from the start
// batch while the hash rate keeps improving by at least the tolerance.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/device/device_state.h"
#include "gpu/hashing/gpu_hasher.h"

// Monotonic milliseconds; replaceable so tests can script the passage of time.
using NowMs = int64_t (*)(void* user);

struct TuneHooks {
    NowMs now_ms = nullptr;  // null: the steady clock
    void* user = nullptr;
    const std::atomic<bool>* stop = nullptr;  // ends the tuning early; null: nothing does
    double* rate = nullptr;                    // when set, receives the chosen batch's rate
    // When set, told of each unit's build and each batch, so that a build
    // and a batch are each timed by their own limit.
    DeviceState* state = nullptr;
    // When set, counts the measurements that failed (an out-of-memory step
    // while growing is the search finding the memory's edge, not a failure).
    std::atomic<uint64_t>* errors = nullptr;
};

// The largest batch the device's free memory allows (16 MiB a hash, 15 % kept
// in reserve, never below 8), or 0 when the device cannot tell.
int device_batch_cap(GpuHasher& hasher);

// Writes its "[tune]" lines to standard error and returns the chosen batch,
// with the hasher released. A sticky DeviceError resets the device before
// the tuner goes on. A failed first measurement is said and measured again
// once, at half the start batch (8 below 18), never above the largest batch
// allowed. Throws when that fails too, or a growth step fails with something
// other than a std::exception.
int autotune_batch(GpuHasher& hasher, int startBatch, int maxBatch, double stepFactor, int stepSeconds,
                   int warmupSeconds, double tolerance, const TuneHooks& hooks = TuneHooks());
