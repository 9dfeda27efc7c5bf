// The CPU back end: one device for the whole processor, hashing a batch on
// the settings' threads (default: every hardware thread).
#pragma once

#include <memory>

#include "gpu/device/backend.h"
#include "gpu/device/device_settings.h"

namespace zembrel::gpu {

// Throws std::runtime_error for settings it cannot use (a thread count out
// of range, a code path this processor cannot run).
std::unique_ptr<Backend> make_cpu_backend(const CpuDeviceSettings& settings = {});

}  // namespace zembrel::gpu
