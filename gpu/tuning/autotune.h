// Picks a device's batch size by measuring: grow geometrically while the hash
// rate keeps improving (see TuneMode for how far), and mine with the fastest
// batch measured.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/device/device_state.h"
#include "gpu/hashing/gpu_hasher.h"
#include "gpu/tuning/tune_mode.h"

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

// A Saturate search ends after this many steps in a row gained under
// kSaturateGain each (a slower step counts as one).
constexpr double kSaturateGain = 0.005;
constexpr int kSaturateFlatSteps = 2;

// Writes its "[tune]" lines to standard error and returns the chosen batch,
// with the hasher released. Each batch size is measured as the worker mines:
// template batches, two in flight where the unit takes two. Steps starts
// from startBatch and stops at the first step that gains under tolerance;
// Saturate starts from one full wave of the device (startBatch when its back
// end cannot tell) and stops as kSaturateGain says. Both grow by stepFactor,
// never past maxBatch or what the device's memory allows, and stop at a
// failed step.
// A sticky DeviceError resets the device before the tuner goes on. A failed
// first measurement is said and measured again once, at half its batch (8
// below 18), never above the largest batch allowed. Throws when that fails
// too, or a growth step fails with something other than a std::exception.
int autotune_batch(GpuHasher& hasher, int startBatch, int maxBatch, double stepFactor, int stepSeconds,
                   int warmupSeconds, double tolerance, TuneMode mode, const TuneHooks& hooks = TuneHooks());
