/*
 * Hashes password batches with Argon2id v1.3 on one device, through a ProcessingUnit that unit_for
 * keeps for one batch size at a time, after binding the device to the calling thread. Plain
 * passwords go in through setPassword. Templated passwords start from a BLAKE2b state after the
 * first piece, cached per password length for one template serial. They either reach a unit that
 * finishes H0 as per-slot indices and numbers, or have H0 finished on the host. run_and_collect
 * runs each batch to completion and hex-encodes every 32-byte tag.
 */
#include "gpu/gpu_hasher.h"

#include <charconv>
#include <cstring>

#include "chain/hex.h"
#include "gpu/backend.h"

namespace gpu = zembrel::gpu;

void GpuHasher::init(gpu::GlobalContext& ctx) {
    static const char* const SALT = "vodivoz-argon2-salt";
    globalCtx = &ctx;
    // The arguments are a 32-byte tag, no secret or associated data, time cost 1, 16384 KiB and 2
    // lanes. The salt is a static literal because Argon2Params keeps only its pointer.
    params = std::make_unique<gpu::Argon2Params>(32, SALT, std::strlen(SALT), nullptr, 0, nullptr, 0, 1, 16384, 2);
}

gpu::ProcessingUnit& GpuHasher::unit_for(size_t n) {
    gpu::setDevice(*device);
    if (!program)
        program = std::make_unique<gpu::ProgramContext>(globalCtx, std::vector<gpu::Device>{*device},
                                                        gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    // A unit serves exactly n slots, so a batch of another size destroys the old unit before the
    // new one is constructed.
    if (!unit || unitBatch != n) {
        unit.reset();
        unit = std::make_unique<gpu::ProcessingUnit>(program.get(), params.get(), device, n, bySegment, precompute);
        unitBatch = n;
    }
    return *unit;
}

void GpuHasher::run_and_collect(size_t n, std::vector<std::string>& out) {
    // Starting and then waiting at once means only one batch is ever in the unit.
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
    namespace a2 = zembrel::argon2;
    const size_t gaps = tmpl.gaps();
    // Numbers come gaps at a time per password, so 10 numbers with 2 gaps make 5 passwords; a
    // template without gaps gives an empty batch.
    const size_t n = gaps ? numbers.size() / gaps : 0;
    gpu::ProcessingUnit& u = unit_for(n);
    const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    const std::vector<std::string>& pieces = tmpl.pieces();
    // The cache belongs to one template serial, and a new serial clears it. The tail is every
    // piece after the first, with H0's finishing bytes appended to the last so a device can
    // complete H0 from it.
    if (prefixSerial != tmpl.serial()) {
        prefixStates.clear();
        prefixSerial = tmpl.serial();
        templateTail.assign(pieces.begin() + 1, pieces.end());
        if (!templateTail.empty()) templateTail.back() += a2::h0_finish_bytes(cfg);
    }
    // h0_prefix absorbs the password length before any password bytes, so each length needs its
    // own state, built once and then fed the shared first piece.
    auto prefix_for = [&](size_t len) -> const a2::Blake2b& {
        auto it = prefixStates.find(len);
        if (it == prefixStates.end()) {
            a2::Blake2b state = a2::h0_prefix(cfg, len);
            state.update(pieces[0].data(), pieces[0].size());
            it = prefixStates.emplace(len, state).first;
        }
        return it->second;
    };

    // A device that finishes H0 itself gets, per slot, only an index and the numbers.
    if (gaps) {
        std::vector<uint64_t> states, slots(n * (gaps + 1));
        std::map<size_t, uint64_t> index_of_length;
        bool exported = true;
        // Stops at the first state that cannot be exported; the host path below then handles the
        // whole batch.
        for (size_t i = 0; i < n && exported; ++i) {
            const size_t len = tmpl.length(&numbers[i * gaps]);
            auto it = index_of_length.find(len);
            if (it == index_of_length.end()) {
                // Indices follow first appearance, so lengths 7, 8, 7 get 0, 1, 0, and each new
                // length appends one kExportWords block to states.
                it = index_of_length.emplace(len, index_of_length.size()).first;
                states.resize(states.size() + a2::Blake2b::kExportWords);
                exported = prefix_for(len).export_words(states.data() + states.size() - a2::Blake2b::kExportWords);
            }
            // Slot i's row starts at i*(gaps+1) with its state index, followed by its gaps
            // numbers.
            slots[i * (gaps + 1)] = it->second;
            std::copy(numbers.begin() + i * gaps, numbers.begin() + (i + 1) * gaps, slots.begin() + i * (gaps + 1) + 1);
        }
        // If an export failed or the unit refuses the template, the loop below sets every slot's
        // H0 from the host instead.
        if (exported && u.setTemplateBatch(states, templateTail, gaps, slots)) {
            run_and_collect(n, out);
            return;
        }
    }

    uint8_t h0[a2::kH0Bytes];
    // 20 characters fit the largest uint64_t in decimal; to_chars writes no terminator.
    char digits[20];
    for (size_t i = 0; i < n; ++i) {
        const uint64_t* nums = numbers.data() + i * gaps;
        // A copy, so the cached state stays at the end of the first piece. Each number is then
        // absorbed in decimal, followed by the piece after it.
        a2::Blake2b h = prefix_for(tmpl.length(nums));
        for (size_t g = 0; g < gaps; ++g) {
            h.update(digits, size_t(std::to_chars(digits, digits + sizeof digits, nums[g]).ptr - digits));
            h.update(pieces[g + 1].data(), pieces[g + 1].size());
        }
        a2::h0_finish(cfg, h, h0);
        u.setPrehash(i, h0);
    }
    run_and_collect(n, out);
}

void GpuHasher::release() {
    unit.reset();
    program.reset();
    unitBatch = 0;
    // Waits on the device unit_for bound to this thread; on a thread with none bound, it does
    // nothing.
    gpu::deviceSynchronize();
}

std::string GpuHasher::cpu_hash(const std::string& password) const {
    const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    // Uses the same config as the device path, so this tag can be compared with a device's tag for
    // the same password.
    const std::vector<uint8_t> tag = zembrel::argon2::hash_once(cfg, password.data(), password.size());
    return hexLower(tag.data(), tag.size());
}

bool GpuHasher::on_gpu() const { return device->backend().isGpu(); }
