// The back ends a run can use, made in one place so the Backend interface
// does not depend on its implementations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gpu/device/backend.h"
#include "gpu/device/device_settings.h"

namespace zembrel::gpu {

// The back ends settings.backend names: "auto" (also when empty: CUDA
// devices if there are any, else OpenCL GPUs, else the CPU), "cuda",
// "opencl" (every OpenCL device, CPU ones included) or "cpu"; the CPU back
// end gets settings.cpu. Throws std::runtime_error for anything else, and
// for a back end this build does not have.
// why, when given, says which back end was taken and why, for the operator.
std::vector<std::unique_ptr<Backend>> make_backends(const DeviceSettings& settings, std::string* why = nullptr);

// The back ends this build has, as settings.backend names them, in the
// order auto tries them: "cuda" and "opencl" when compiled in, "cpu" always.
std::vector<std::string> built_in_backends();

}  // namespace zembrel::gpu
