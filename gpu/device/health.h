// A card's health as its driver reports it: temperature, power draw, fan and
// clock. NVIDIA cards are read through NVML, AMD cards through the amdgpu
// driver's sysfs files; neither is needed to build or run the miner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zembrel::gpu {

// What could be read; a value the driver does not give, or gives in a form
// that cannot be read, is absent (never 0).
struct Health {
    std::optional<double> temperature_c, power_w, fan_ratio /* 0..1 */, clock_hz;
};

// Where a card sits on the PCI bus: what CUDA, OpenCL, NVML and sysfs all
// name a card by.
struct PciAddress {
    uint32_t domain = 0, bus = 0, device = 0, function = 0;

    // "dddd:bb:dd.f" or "bb:dd.f" (domain 0), hexadecimal, any case, with a
    // domain of up to 8 digits as NVML writes it. Empty for anything else.
    static std::optional<PciAddress> parse(const std::string& text);
    // "0000:03:00.0", as sysfs writes it.
    std::string text() const;
    bool operator==(const PciAddress& o) const {
        return domain == o.domain && bus == o.bus && device == o.device && function == o.function;
    }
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
