// The OpenCL back end: every OpenCL device (or only GPUs), the kernel built
// per device from the embedded source.
#pragma once

#include <memory>
#include <string>

#include "gpu/device/backend.h"

namespace zembrel::gpu {

// gpus_only: leave out CPU and other non-GPU devices (what "auto" wants).
// extra_build_options are appended to the kernel's build options.
std::unique_ptr<Backend> make_opencl_backend(bool gpus_only, std::string extra_build_options = "");

}  // namespace zembrel::gpu
