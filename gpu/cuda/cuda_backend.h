// The CUDA back end (built when the CUDA toolkit is found): NVIDIA devices
// through the CUDA runtime, linked statically so the binaries start on
// machines without the driver (where they simply find no CUDA devices).
#pragma once

#include <memory>

#include "gpu/device/backend.h"

namespace zembrel::gpu {

std::unique_ptr<Backend> make_cuda_backend();

}  // namespace zembrel::gpu
