// The back ends a run can use, made in one place so the Backend interface
// does not depend on its implementations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gpu/device/backend.h"

namespace zembrel::gpu {

// The back ends GPU_BACKEND names: "auto" (the default when unset or empty:
// CUDA devices if there are any, else OpenCL GPUs, else the CPU), "cuda",
// "opencl" (every OpenCL device, CPU ones included) or "cpu". Throws
// std::runtime_error for anything else.
// why, when given, says which back end was taken and why, for the operator.
std::vector<std::unique_ptr<Backend>> make_backends(const std::string& selection, std::string* why = nullptr);

}  // namespace zembrel::gpu
