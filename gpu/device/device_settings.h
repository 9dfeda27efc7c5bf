// What the device layer is told about the devices it opens: which back ends,
// the fault drills and the CPU device's settings. The driver fills it from
// its settings (command line, config file, environment); nothing in this
// layer reads the environment.
#pragma once

#include <cstdint>
#include <string>

namespace zembrel::gpu {

struct CpuDeviceSettings {
    // Hashing threads, 1 to 4096; 0: every hardware thread.
    int32_t threads = 0;
    // The Argon2 code path: "scalar", "avx2" or "avx512"; empty: the widest
    // this processor runs.
    std::string simd;
    // Back the hash memory with 2 MiB pages where the system gives them.
    bool huge_pages = true;
};

struct DeviceSettings {
    // auto, cuda, opencl or cpu (see make_backends).
    std::string backend = "auto";
    // How messages name the setting that chose the back end: the operator
    // may have given it as an option, a config key or a variable.
    std::string backend_source = "GPU_BACKEND";
    // fault_injection.h's form, e.g. "error@3,hang@20"; empty: none.
    std::string fault_drills;
    CpuDeviceSettings cpu;
};

}  // namespace zembrel::gpu
