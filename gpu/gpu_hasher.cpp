#include "gpu/gpu_hasher.h"

#include <charconv>
#include <cstring>

#include "chain/hex.h"
#include "gpu/backend.h"

namespace gpu = zembrel::gpu;

void GpuHasher::init(gpu::GlobalContext& ctx) {
    static const char* const SALT = "vodivoz-argon2-salt";
    globalCtx = &ctx;
    params = std::make_unique<gpu::Argon2Params>(32, SALT, std::strlen(SALT), nullptr, 0, nullptr, 0, 1, 16384, 2);
}

gpu::ProcessingUnit& GpuHasher::unit_for(size_t n) {
    gpu::setDevice(*device);
    if (!program)
        program = std::make_unique<gpu::ProgramContext>(globalCtx, std::vector<gpu::Device>{*device},
                                                        gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    if (!unit || unitBatch != n) {
        unit.reset();
        unit = std::make_unique<gpu::ProcessingUnit>(program.get(), params.get(), device, n, bySegment, precompute);
        unitBatch = n;
    }
    return *unit;
}

void GpuHasher::run_and_collect(size_t n, std::vector<std::string>& out) {
    unit->beginProcessing();
    unit->endProcessing();
    out.resize(n);
    uint8_t tag[32] = {};
    for (size_t i = 0; i < n; ++i) {
        unit->getHash(i, tag);
        out[i] = hexLower(tag, sizeof tag);
    }
}

void GpuHasher::hash_batch(const std::vector<std::string>& passwords, std::vector<std::string>& out) {
    const size_t n = passwords.size();
    gpu::ProcessingUnit& u = unit_for(n);
    for (size_t i = 0; i < n; ++i) u.setPassword(i, passwords[i].data(), passwords[i].size());
    run_and_collect(n, out);
}

void GpuHasher::hash_batch(const gpu::PasswordTemplate& tmpl, const std::vector<uint64_t>& numbers,
                           std::vector<std::string>& out) {
    const size_t gaps = tmpl.gaps();
    const size_t n = gaps ? numbers.size() / gaps : 0;
    gpu::ProcessingUnit& u = unit_for(n);
    const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    if (prefixSerial != tmpl.serial()) {
        prefixStates.clear();
        prefixSerial = tmpl.serial();
    }
    const std::vector<std::string>& pieces = tmpl.pieces();
    uint8_t h0[zembrel::argon2::kH0Bytes];
    char digits[20];
    for (size_t i = 0; i < n; ++i) {
        const uint64_t* nums = numbers.data() + i * gaps;
        const size_t len = tmpl.length(nums);
        auto it = prefixStates.find(len);
        if (it == prefixStates.end()) {
            zembrel::argon2::Blake2b state = zembrel::argon2::h0_prefix(cfg, len);
            state.update(pieces[0].data(), pieces[0].size());
            it = prefixStates.emplace(len, state).first;
        }
        zembrel::argon2::Blake2b h = it->second;
        for (size_t g = 0; g < gaps; ++g) {
            h.update(digits, size_t(std::to_chars(digits, digits + sizeof digits, nums[g]).ptr - digits));
            h.update(pieces[g + 1].data(), pieces[g + 1].size());
        }
        zembrel::argon2::h0_finish(cfg, h, h0);
        u.setPrehash(i, h0);
    }
    run_and_collect(n, out);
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
