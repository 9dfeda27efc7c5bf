// The CPU back end: one device for the whole processor, hashing a batch on
// CPU_THREADS threads (default: every hardware thread).
#pragma once

#include <memory>

#include "gpu/device/backend.h"

namespace zembrel::gpu {

std::unique_ptr<Backend> make_cpu_backend();

}  // namespace zembrel::gpu
