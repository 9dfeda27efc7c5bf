// Where a card sits on the PCI bus: what CUDA, OpenCL, NVML, sysfs and an
// operator's --device-ids all name a card by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zembrel::gpu {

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

}  // namespace zembrel::gpu
