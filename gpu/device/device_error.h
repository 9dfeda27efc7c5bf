// How a device reports a failure, so whoever drives it knows what recovers it.
#pragma once

#include <stdexcept>
#include <string>

namespace zembrel::gpu {

class DeviceError : public std::runtime_error {
public:
    DeviceError(const std::string& what, bool sticky) : std::runtime_error(what), sticky_(sticky) {}

    // The device's context is broken (a kernel faulted, memory went bad, the
    // driver killed a kernel): every call on it fails until the context is
    // reset (GpuHasher::reset_device), and releasing the unit alone does not
    // help. A non-sticky failure only needs the unit rebuilt.
    bool sticky() const { return sticky_; }

private:
    bool sticky_;
};

}  // namespace zembrel::gpu
