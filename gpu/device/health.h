// A card's health as its driver reports it: temperature, power draw, fan and
// clock. NVIDIA cards are read through NVML, AMD cards through the amdgpu
// driver's sysfs files; neither is needed to build or run the miner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gpu/device/pci_address.h"

namespace zembrel::gpu {

// What could be read; a value the driver does not give, or gives in a form
// that cannot be read, is absent (never 0).
struct Health {
    std::optional<double> temperature_c, power_w, fan_ratio /* 0..1 */, clock_hz;
};

constexpr const char* kNvmlLibrary = "libnvidia-ml.so.1";

// NVML, loaded at run time from library (a test gives its own). Without the
// library, or when NVML does not start, every read is empty.
class Nvml {
public:
    explicit Nvml(const std::string& library = kNvmlLibrary);
    ~Nvml();
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;

    bool usable() const { return api_ != nullptr; }
    // Safe from several threads at once (NVML is).
    Health read(const PciAddress& card) const;

private:
    struct Api;
    void* lib_ = nullptr;
    Api* api_ = nullptr;
};

// The amdgpu card at that address, found under sysfs_root/class/drm (a test
// gives a fixture tree). Empty when no amdgpu card sits there.
Health read_amdgpu_health(const PciAddress& card, const std::string& sysfs_root = "/sys");

}  // namespace zembrel::gpu
