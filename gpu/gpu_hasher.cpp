#include "gpu/gpu_hasher.h"

#include <cstring>

#include "chain/hex.h"
#include "gpu/backend.h"

namespace gpu = zembrel::gpu;

void GpuHasher::init(gpu::GlobalContext& ctx) {
    static const char* const SALT = "vodivoz-argon2-salt";
    globalCtx = &ctx;
    params = std::make_unique<gpu::Argon2Params>(32, SALT, std::strlen(SALT), nullptr, 0, nullptr, 0, 1, 16384, 2);
}

void GpuHasher::hash_batch(const std::vector<std::string>& passwords, std::vector<std::string>& out) {
    const size_t n = passwords.size();
    gpu::setDevice(*device);
    if (!program)
        program = std::make_unique<gpu::ProgramContext>(globalCtx, std::vector<gpu::Device>{*device},
                                                        gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    if (!unit || unitBatch != n) {
        unit.reset();
        unit = std::make_unique<gpu::ProcessingUnit>(program.get(), params.get(), device, n, bySegment, precompute);
        unitBatch = n;
    }
    for (size_t i = 0; i < n; ++i) unit->setPassword(i, passwords[i].data(), passwords[i].size());
    unit->beginProcessing();
    unit->endProcessing();
    out.resize(n);
    uint8_t tag[32] = {};
    for (size_t i = 0; i < n; ++i) {
        unit->getHash(i, tag);
        out[i] = hexLower(tag, sizeof tag);
    }
}

void GpuHasher::release() {
    unit.reset();
    program.reset();
    unitBatch = 0;
    gpu::deviceSynchronize();
}

std::string GpuHasher::cpu_hash(const std::string& password) const {
    const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    const std::vector<uint8_t> tag = zembrel::argon2::hash_once(cfg, password.data(), password.size());
    return hexLower(tag.data(), tag.size());
}

bool GpuHasher::on_gpu() const { return device->backend().isGpu(); }
