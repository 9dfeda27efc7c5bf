// Fault drills: a device made to fail on purpose, so that the recovery code
// (the rebuild after a failed batch, the device reset, a supervisor's
// watchdog) can be seen to work on any back end without a broken card.
// ZEMBREL_FAULT (or --fault-drills) lists them, comma-separated, e.g. "error@3,hang@20"; batches
// are counted per device from 1, over every unit the device ever had:
//   error@N   batch N fails once, with a DeviceError that is not sticky
//   sticky@N  from batch N on, every call on the device fails (unit creation
//             included) with a sticky DeviceError, until the device is reset
//   hang@N    the wait for batch N never returns
//   hang-build@N  the device's N-th unit build never returns (a kernel build
//             or self-test stuck in the driver); builds are counted apart
//             from batches, from 1
// A drill sits between the device layer and the back end: it only decides
// that a call fails; the batch itself, and everything the caller does about
// the failure, is the real thing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/device/backend.h"

namespace zembrel::gpu {

struct FaultPlan {
    enum class Kind { Error, Sticky, Hang, HangBuild };
    struct Drill {
        Kind kind;
        uint64_t batch;  // the build's number for HangBuild
    };
    std::vector<Drill> drills;
};

// Empty text: no drills. Throws std::runtime_error naming the bad entry (the
// caller names the setting it came from).
FaultPlan parse_fault_plan(const std::string& text);

// inner, with plan's drills on each of its devices.
std::unique_ptr<Backend> with_fault_drills(std::unique_ptr<Backend> inner, const FaultPlan& plan);

// Test hooks for hang drills: how many waits a drill holds right now, and
// letting every one of them go (each then waits for its batch as usual).
size_t hung_batches();
void release_hung_batches();

}  // namespace zembrel::gpu
