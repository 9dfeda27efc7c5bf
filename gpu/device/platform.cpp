/*
 * Implements the device layer on top of the back ends. GlobalContext builds its back ends, either
 * from settings or as given, and replaces each with with_fault_drills' result when the drill plan
 * has drills. It then lists every back end's devices into one list whose index runs across back
 * ends. ProcessingUnit turns Argon2Params into an argon2::Config with the program context's
 * variant, asks the device's back end for a unit, and checks slot indices before forwarding.
 * setDevice, memGetInfo and deviceSynchronize act on a per-thread copy of the last device set on
 * that thread.
 */
#include "gpu/device/platform.h"

#include <new>
#include <stdexcept>

#include "gpu/device/backend_factory.h"
#include "gpu/device/fault_injection.h"

namespace zembrel::gpu {

Argon2Params::Argon2Params(size_t outLen, const void* salt, size_t saltLen, const void* secret, size_t secretLen,
                           const void* ad, size_t adLen, size_t t_cost, size_t m_cost, size_t lanes)
    : outLen_(outLen), salt_(salt), saltLen_(saltLen), secret_(secret), secretLen_(secretLen), ad_(ad),
      adLen_(adLen), t_cost_(t_cost), m_cost_(m_cost), lanes_(lanes) {}

argon2::Config Argon2Params::toConfig(Type type, Version version) const {
    // A zero length yields an empty vector without reading the pointer, so a null salt, secret or
    // associated data of length 0 is accepted.
    auto bytes = [](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        return n ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
    };
    // Each size is checked against 32 bits before narrowing: an output length of 2^32 throws
    // argon2::ParamError instead of wrapping to 0.
    auto u32 = [](size_t v, const char* what) {
        if (v > 0xFFFFFFFFULL) throw argon2::ParamError(std::string("argon2: ") + what + " too large");
        return static_cast<uint32_t>(v);
    };
    argon2::Config c;
    // The casts carry the numeric value over, so ARGON2_ID becomes argon2 type 2 and
    // ARGON2_VERSION_13 becomes 0x13.
    c.type = static_cast<argon2::Type>(type);
    c.version = static_cast<uint32_t>(version);
    c.tag_len = u32(outLen_, "output length");
    c.t_cost = u32(t_cost_, "time cost");
    c.m_cost_kib = u32(m_cost_, "memory cost");
    c.lanes = u32(lanes_, "lane count");
    c.salt = bytes(salt_, saltLen_);
    c.secret = bytes(secret_, secretLen_);
    c.ad = bytes(ad_, adLen_);
    return c;
}

GlobalContext::GlobalContext(const DeviceSettings& settings) {
    // make_backends also writes, through &choice_, the text that choice() returns.
    backends_ = make_backends(settings, &choice_);
    // Before enumeration, so a bad drill is refused before any device is touched.
    arm_drills(settings.fault_drills);
    enumerate();
}

GlobalContext::GlobalContext(std::vector<std::unique_ptr<Backend>> backends, const std::string& drills)
    : backends_(std::move(backends)) {
    arm_drills(drills);
    enumerate();
}

void GlobalContext::arm_drills(const std::string& drills) {
    const FaultPlan plan = parse_fault_plan(drills);
    // A plan without drills leaves the back ends and drills_ as they are, so drills() stays empty.
    if (plan.drills.empty()) return;
    drills_ = drills;
    for (auto& b : backends_) b = with_fault_drills(std::move(b), plan);
}

GlobalContext::~GlobalContext() = default;

void GlobalContext::enumerate() {
    for (auto& b : backends_) {
        // Each back end's names become devices in order, and the global index is devices_' running
        // size. With back ends of 2 and 1 devices, the third device gets index 2 and backend index
        // 0.
        const std::vector<std::string> names = b->enumerate();
        for (size_t i = 0; i < names.size(); ++i)
            devices_.emplace_back(b.get(), static_cast<int>(devices_.size()), i, names[i]);
    }
}

ProgramContext::ProgramContext(const GlobalContext* /*globalContext*/, const std::vector<Device>& /*devices*/,
                               Type type, Version version)
    : type_(type), version_(version) {}

ProcessingUnit::ProcessingUnit(const ProgramContext* programContext, const Argon2Params* params,
                               const Device* device, size_t batchSize, bool bySegment, bool precomputeRefs)
    : batchSize_(batchSize),
      cfg_(params->toConfig(programContext->getArgon2Type(), programContext->getArgon2Version())) {
    try {
        impl_ = device->backend().createUnit(*device, cfg_, batchSize, bySegment, precomputeRefs);
    } catch (const std::bad_alloc&) {
        // A host-side shortage while building a unit is a shortage like the
        // device's own: the tuner steps the batch down on these words.
        throw std::runtime_error(device->getName() + ": out of memory building a unit for " +
                                 std::to_string(batchSize) + " hashes");
    }
}

ProcessingUnit::~ProcessingUnit() = default;

void ProcessingUnit::setPassword(size_t index, const void* pw, size_t pwSize) {
    if (index >= batchSize_) throw std::out_of_range("setPassword: slot beyond the batch");
    uint8_t h0[argon2::kH0Bytes];
    // H0 is computed on the host, so only its kH0Bytes bytes reach the unit and the password is
    // not kept.
    argon2::compute_h0(cfg_, pw, pwSize, h0);
    impl_->setPrehash(index, h0);
}

bool ProcessingUnit::setTemplateBatch(const std::vector<uint64_t>& states, const std::vector<std::string>& pieces,
                                      size_t gaps, const std::vector<uint64_t>& slots) {
    // Each slot row holds one state index plus one number per gap: a batch of 4 with 2 gaps needs
    // 4 × 3 = 12 entries.
    if (slots.size() != batchSize_ * (gaps + 1))
        throw std::invalid_argument("setTemplateBatch: slots do not match the batch");
    return impl_->setTemplateBatch(states, pieces, gaps, slots);
}

void ProcessingUnit::setPrehash(size_t index, const uint8_t* h0) {
    if (index >= batchSize_) throw std::out_of_range("setPrehash: slot beyond the batch");
    impl_->setPrehash(index, h0);
}

void ProcessingUnit::getHash(size_t index, void* hash) {
    if (index >= batchSize_) throw std::out_of_range("getHash: slot beyond the batch");
    impl_->getHash(index, hash);
}

void ProcessingUnit::beginProcessing() { impl_->beginProcessing(); }
void ProcessingUnit::endProcessing() { impl_->endProcessing(); }
size_t ProcessingUnit::maxInFlight() const { return impl_->maxInFlight(); }

namespace {
// A copy, so the binding does not depend on where the caller keeps its record.
thread_local std::unique_ptr<Device> t_current;
}  // namespace

// Each thread keeps its own copy, so different threads may bind different devices.
void setDevice(const Device& device) { t_current = std::make_unique<Device>(device); }

int memGetInfo(size_t* free, size_t* total) {
    // Without a setDevice on this thread, the call returns 1 and leaves free and total unwritten.
    if (!t_current) return 1;
    return t_current->backend().memInfo(*t_current, free, total) ? 0 : 1;
}

void deviceSynchronize() {
    if (t_current) t_current->backend().synchronize(*t_current);
}

Health read_health(const Device& device) { return device.backend().readHealth(device); }

std::string bus_id(const Device& device) {
    const std::optional<PciAddress> pci = device.backend().pciAddress(device);
    // A back end that gives no address yields the literal "none".
    return pci ? pci->text() : "none";
}

}  // namespace zembrel::gpu
