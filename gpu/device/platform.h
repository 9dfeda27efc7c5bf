// The device layer the miner hashes through: an ordered list of devices, a
// parameter set, a program context per device list and processing units
// that hash a fixed-size batch of passwords per run. Each back end (see
// backend.h) implements it for one kind of device; the CPU back end is always
// present. Failures are exceptions; an allocation failure's message contains
// "out of memory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/argon2/argon2.h"
#include "gpu/device/device_error.h"
#include "gpu/device/device_settings.h"
#include "gpu/device/health.h"

namespace zembrel::gpu {

class Backend;
class UnitImpl;

enum class Type : int { ARGON2_D = 0, ARGON2_I = 1, ARGON2_ID = 2 };
enum class Version : uint32_t { ARGON2_VERSION_10 = 0x10, ARGON2_VERSION_13 = 0x13 };

class Argon2Params {
public:
    // The salt, secret and associated data are kept by pointer: they must
    // outlive the parameter set.
    Argon2Params(size_t outLen, const void* salt, size_t saltLen, const void* secret, size_t secretLen,
                 const void* ad, size_t adLen, size_t t_cost, size_t m_cost, size_t lanes);

    argon2::Config toConfig(Type type, Version version) const;

private:
    size_t outLen_;
    const void* salt_;
    size_t saltLen_;
    const void* secret_;
    size_t secretLen_;
    const void* ad_;
    size_t adLen_;
    size_t t_cost_, m_cost_, lanes_;
};

class Device {
public:
    Device(Backend* backend, int index, size_t backendIndex, std::string name)
        : backend_(backend), index_(index), backendIndex_(backendIndex), name_(std::move(name)) {}
    // Position in the global device list: what setDevice and --devices use.
    int index() const { return index_; }
    // Position among its own back end's devices.
    size_t backendIndex() const { return backendIndex_; }
    std::string getName() const { return name_; }
    Backend& backend() const { return *backend_; }

private:
    Backend* backend_;
    int index_;
    size_t backendIndex_;
    std::string name_;
};

class GlobalContext {
public:
    // Enumerates the devices of the back ends the settings select, with
    // their fault drills (see fault_injection.h). Throws std::runtime_error
    // on a bad selection, a bad drill or a failed enumeration; an empty list
    // is not an error.
    explicit GlobalContext(const DeviceSettings& settings);
    // For tests and tools: the given back ends, in order, with the fault
    // drills of `drills` (fault_injection.h's form; empty: none).
    explicit GlobalContext(std::vector<std::unique_ptr<Backend>> backends, const std::string& drills = "");
    ~GlobalContext();
    GlobalContext(const GlobalContext&) = delete;
    GlobalContext& operator=(const GlobalContext&) = delete;

    const std::vector<Device>& getAllDevices() const { return devices_; }
    // Which back ends the settings led to, and why (empty for given back ends).
    const std::string& choice() const { return choice_; }
    // The fault drills in force, as given (empty: none).
    const std::string& drills() const { return drills_; }

private:
    void arm_drills(const std::string& drills);
    void enumerate();
    std::vector<std::unique_ptr<Backend>> backends_;
    std::vector<Device> devices_;
    std::string choice_;
    std::string drills_;
};

class ProgramContext {
public:
    // The context and devices are the GPU runtime's way of naming a program's
    // scope; units here are made per device, so only the Argon2 variant is kept.
    ProgramContext(const GlobalContext* globalContext, const std::vector<Device>& devices, Type type,
                   Version version);
    Type getArgon2Type() const { return type_; }
    Version getArgon2Version() const { return version_; }

private:
    Type type_;
    Version version_;
};

class ProcessingUnit {
public:
    // Reserves everything a run of batchSize passwords needs; throws on failure.
    ProcessingUnit(const ProgramContext* programContext, const Argon2Params* params, const Device* device,
                   size_t batchSize, bool bySegment, bool precomputeRefs);
    ~ProcessingUnit();
    ProcessingUnit(const ProcessingUnit&) = delete;
    ProcessingUnit& operator=(const ProcessingUnit&) = delete;

    size_t getBatchSize() const { return batchSize_; }
    // Copies the bytes (digested into H0 at once); index must be below the batch size.
    void setPassword(size_t index, const void* pw, size_t pwSize);
    // The slot's H0 (argon2::kH0Bytes bytes), for callers that computed it.
    void setPrehash(size_t index, const uint8_t* h0);
    // Every slot at once from a template (see UnitImpl::setTemplateBatch);
    // false when this unit's device cannot finish H0 itself.
    bool setTemplateBatch(const std::vector<uint64_t>& states, const std::vector<std::string>& pieces, size_t gaps,
                          const std::vector<uint64_t>& slots);
    // Writes the output-length tag of the last run.
    void getHash(size_t index, void* hash);
    void beginProcessing();
    // Returns when every tag of the oldest started batch is ready; rethrows a
    // failure of its run.
    void endProcessing();
    // How many batches may be started before the first is waited for.
    size_t maxInFlight() const;

private:
    size_t batchSize_;
    argon2::Config cfg_;
    std::unique_ptr<UnitImpl> impl_;
};

// Runtime calls, bound per thread like a GPU runtime's current device.
void setDevice(const Device& device);
// 0 on success with the current device's free and total memory in bytes;
// non-zero when the thread has no device or the query failed.
int memGetInfo(size_t* free, size_t* total);
// Waits for all work of the current device.
void deviceSynchronize();

// The card's temperature, power, fan and clock, as far as its driver tells.
Health read_health(const Device& device);
// The card's PCI bus id ("0000:01:00.0"), or "none" where the back end
// cannot tell (the CPU device).
std::string bus_id(const Device& device);

}  // namespace zembrel::gpu
