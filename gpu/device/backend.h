// What one back end of the device layer implements.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/device/health.h"
#include "gpu/device/platform.h"

namespace zembrel::gpu {

class UnitImpl {
public:
    virtual ~UnitImpl() = default;
    // The slot's H0 (argon2::kH0Bytes): units start from it, so a password's
    // bytes, however long, are digested once by whoever has them.
    virtual void setPrehash(size_t index, const uint8_t* h0) = 0;
    // Units that finish H0 themselves (GPU back ends) take a batch of
    // templated passwords instead: BLAKE2b states after the shared first
    // piece (Blake2b::kExportWords words each), the pieces after each gap
    // with the rest of H0's input appended to the last, and per slot the index
    // of its state followed by its numbers. False when the unit cannot: the
    // caller then gives every slot's H0.
    virtual bool setTemplateBatch(const std::vector<uint64_t>& /*states*/, const std::vector<std::string>& /*pieces*/,
                                  size_t /*gaps*/, const std::vector<uint64_t>& /*slots*/) {
        return false;
    }
    // The tags of the batch the last endProcessing finished.
    virtual void getHash(size_t index, void* hash) = 0;
    // Starts the batch whose slots were set last; endProcessing waits for the
    // oldest started batch. A unit may take up to maxInFlight() batches
    // before the first is waited for; slots are set for the next batch only
    // while fewer than that are running.
    virtual void beginProcessing() = 0;
    virtual void endProcessing() = 0;
    virtual size_t maxInFlight() const { return 1; }
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    // Whether a hit of this back end's devices is hashed again on the host
    // before a block goes out: an overclocked or failing card, or an OpenCL
    // runtime's compiler, can produce wrong tags. True for every back end but
    // the host's own engine, OpenCL on a processor included.
    virtual bool hitsNeedCpuCheck() const { return false; }
    // Whether its units finish H0 themselves from a template
    // (UnitImpl::setTemplateBatch), so the host need not.
    virtual bool finishesH0() const { return false; }
    // Names of this back end's devices, in its own order. Throws on failure.
    virtual std::vector<std::string> enumerate() = 0;
    virtual std::unique_ptr<UnitImpl> createUnit(const Device& device, const argon2::Config& cfg, size_t batch,
                                                 bool bySegment, bool precompute) = 0;
    virtual bool memInfo(const Device& device, size_t* free, size_t* total) = 0;
    // Waits for the device's work; never throws (a broken device has nothing
    // left to wait for).
    virtual void synchronize(const Device& device) = 0;
    // Brings a device back after a sticky DeviceError: its context goes, and
    // the next unit makes a new one. Units still alive on the device keep
    // the old one; where the runtime cannot reset under them, the reset
    // waits for the last of them to go.
    virtual void resetDevice(const Device& /*device*/) {}
    // Whatever the card's driver reports; nothing for a device that is not a card.
    virtual Health readHealth(const Device& /*device*/) { return {}; }
    // Where the card sits on the PCI bus, when the runtime tells; nothing
    // for a device that is not a card.
    virtual std::optional<PciAddress> pciAddress(const Device& /*device*/) const { return std::nullopt; }
    // How many hashes of cfg the device runs at once, all its processors
    // busy: a batch below that leaves some idle. 0 when the back end cannot
    // tell. Never throws.
    virtual size_t fullWave(const Device& /*device*/, const argon2::Config& /*cfg*/) { return 0; }
};

}  // namespace zembrel::gpu
