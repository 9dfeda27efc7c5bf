/*
 * Hashes proof-of-work candidates on one device, from password strings or from a template plus
 * numbers, with up to two batches in flight. stage_batch does host work only: it refreshes the
 * per-serial cache, then prepares either template slots with exported prefix states or full H0s
 * through stage_h0s. start_staged builds or reuses the unit, hands over the staged batch, begins
 * it and appends its size to inFlight. finish_batch pops the oldest size and collects its tags, or
 * hands back tags collected early. Both hash_batch overloads require an idle hasher and run start
 * and finish back to back.
 */
#include "gpu/hashing/gpu_hasher.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "chain/hex.h"
#include "chain/protocol.h"
#include "gpu/device/backend.h"

namespace gpu = zembrel::gpu;

void GpuHasher::init(gpu::GlobalContext& ctx) {
    static const char* const SALT = kPowSalt;
    // Argon2Params keeps the salt by pointer, so it is held in a static that outlives the
    // parameters.
    globalCtx = &ctx;
    params = std::make_unique<gpu::Argon2Params>(kPowTagBytes, SALT, std::strlen(SALT), nullptr, 0, nullptr, 0,
                                                 kPowTimeCost, kPowMemoryKiB, kPowLanes);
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
    // Recording the size lets finish_batch pop it like any started batch.
    inFlight.push_back(n);
    finish_batch(out);
}

namespace {
void require_idle(const GpuHasher& h, const char* call) {
    // finish_batch takes the oldest batch, so with a staged batch still in flight a one-call hash
    // would receive that batch's tags; these calls throw instead.
    if (!h.inFlight.empty())
        throw std::logic_error(std::string(call) + ": batches started with start_staged are not finished");
}
}  // namespace

void GpuHasher::hash_batch(const std::vector<std::string>& passwords, std::vector<std::string>& out) {
    require_idle(*this, "hash_batch");
    const size_t n = passwords.size();
    gpu::ProcessingUnit& u = unit_for(n);
    for (size_t i = 0; i < n; ++i) u.setPassword(i, passwords[i].data(), passwords[i].size());
    run_and_collect(n, out);
}

void GpuHasher::hash_batch(const gpu::PasswordTemplate& tmpl, const std::vector<uint64_t>& numbers,
                           std::vector<std::string>& out) {
    require_idle(*this, "hash_batch");
    stage_batch(tmpl, numbers);
    start_staged();
    finish_batch(out);
}

// Built once per length for the current serial: the length-dependent prefix, then the template's
// head parts and its first piece. It reads staged.tmpl, so stage_batch must set that first.
const zembrel::argon2::Blake2b& GpuHasher::prefix_state(size_t len) {
    auto it = prefixStates.find(len);
    if (it == prefixStates.end()) {
        const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
        zembrel::argon2::Blake2b state = zembrel::argon2::h0_prefix(cfg, len);
        for (const auto& part : staged.tmpl->head()) state.update(part->data(), part->size());
        const std::string& first = staged.tmpl->pieces()[0];
        state.update(first.data(), first.size());
        it = prefixStates.emplace(len, state).first;
    }
    return it->second;
}

void GpuHasher::stage_batch(const gpu::PasswordTemplate& tmpl, const std::vector<uint64_t>& numbers) {
    namespace a2 = zembrel::argon2;
    const size_t gaps = tmpl.gaps();
    staged.tmpl = &tmpl;
    staged.numbers = &numbers;
    // For example, 9 numbers with 3 gaps give 3 passwords, and a template without gaps gives an
    // empty batch.
    staged.n = gaps ? numbers.size() / gaps : 0;
    // A new serial drops the cached states and rebuilds the tail, whose last piece carries H0's
    // finishing bytes for the device.
    if (prefixSerial != tmpl.serial()) {
        prefixStates.clear();
        prefixSerial = tmpl.serial();
        const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
        templateTail.assign(tmpl.pieces().begin() + 1, tmpl.pieces().end());
        if (!templateTail.empty()) templateTail.back() += a2::h0_finish_bytes(cfg);
    }
    // Slots are used only when there are gaps and the back end finishes H0; otherwise every H0 is
    // computed here.
    staged.as_template = gaps && device->backend().finishesH0();
    if (!staged.as_template) {
        stage_h0s();
        return;
    }
    // Per slot only the index of its prefix state (one per password length)
    // and its numbers.
    staged.states.clear();
    staged.slots.resize(staged.n * (gaps + 1));
    std::map<size_t, uint64_t> index_of_length;
    for (size_t i = 0; i < staged.n; ++i) {
        const size_t len = tmpl.length(&numbers[i * gaps]);
        auto it = index_of_length.find(len);
        if (it == index_of_length.end()) {
            // Indices follow first appearance, so lengths 7, 8, 7 get 0, 1, 0, with one state
            // block per new length.
            it = index_of_length.emplace(len, index_of_length.size()).first;
            staged.states.resize(staged.states.size() + a2::Blake2b::kExportWords);
            // One unexportable state abandons the slots, and every H0 is computed on the host.
            if (!prefix_state(len).export_words(staged.states.data() + staged.states.size() - a2::Blake2b::kExportWords)) {
                staged.as_template = false;
                stage_h0s();
                return;
            }
        }
        // Slot i's row is its state index followed by its gaps numbers.
        staged.slots[i * (gaps + 1)] = it->second;
        std::copy(numbers.begin() + i * gaps, numbers.begin() + (i + 1) * gaps,
                  staged.slots.begin() + i * (gaps + 1) + 1);
    }
}

void GpuHasher::stage_h0s() {
    namespace a2 = zembrel::argon2;
    const auto cfg = params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    const gpu::PasswordTemplate& tmpl = *staged.tmpl;
    const std::vector<std::string>& pieces = tmpl.pieces();
    const size_t gaps = tmpl.gaps();
    staged.h0s.resize(staged.n * a2::kH0Bytes);
    // 20 characters fit the largest uint64_t in decimal; to_chars writes no terminator.
    char digits[20];
    for (size_t i = 0; i < staged.n; ++i) {
        const uint64_t* nums = staged.numbers->data() + i * gaps;
        // A copy, so the cached state stays at the end of the first piece.
        a2::Blake2b h = prefix_state(tmpl.length(nums));
        for (size_t g = 0; g < gaps; ++g) {
            h.update(digits, size_t(std::to_chars(digits, digits + sizeof digits, nums[g]).ptr - digits));
            h.update(pieces[g + 1].data(), pieces[g + 1].size());
        }
        a2::h0_finish(cfg, h, staged.h0s.data() + i * a2::kH0Bytes);
    }
}

void GpuHasher::start_staged() {
    if (inFlight.size() >= 2) throw std::logic_error("start_staged: two batches are already in flight");
    const size_t n = staged.n;
    // With one batch running, a missing unit, a rebuild for another size, or a unit that takes one
    // batch at a time forces that batch to be collected into early first. It is popped during the
    // wait so a failed wait drops it, then pushed back so finish_batch still pops its size.
    // earlyReady keeps this from happening twice.
    if (inFlight.size() == 1 && !earlyReady && (unitBatch != n || !unit || unit->maxInFlight() < 2)) {
        const size_t running = inFlight.front();
        inFlight.pop_front();  // gone if its wait fails: a failed batch has no tags
        collect(running, early);
        inFlight.push_front(running);
        earlyReady = true;
    }
    gpu::ProcessingUnit& u = unit_for(n);
    // A unit that rejects the template makes the host compute every H0 now, after the unit exists.
    if (staged.as_template &&
        !u.setTemplateBatch(staged.states, templateTail, staged.tmpl->gaps(), staged.slots)) {
        // Beyond what this unit takes (too many pieces or lengths): the host finishes H0.
        staged.as_template = false;
        stage_h0s();
    }
    if (!staged.as_template)
        for (size_t i = 0; i < n; ++i) u.setPrehash(i, staged.h0s.data() + i * zembrel::argon2::kH0Bytes);
    // Beginning does not wait; finish_batch waits later.
    u.beginProcessing();
    inFlight.push_back(n);
}

void GpuHasher::finish_batch(std::vector<std::string>& out) {
    if (inFlight.empty()) throw std::logic_error("finish_batch: no batch was started");
    const size_t n = inFlight.front();
    // Gone whether or not the wait succeeds: a failed batch has no tags.
    inFlight.pop_front();
    // A batch that start_staged already collected is handed over by swap, without touching the
    // unit.
    if (earlyReady) {
        earlyReady = false;
        out.swap(early);
        return;
    }
    collect(n, out);
}

void GpuHasher::collect(size_t n, std::vector<std::string>& out) {
    if (!unit) throw std::logic_error("finish_batch: the unit of the started batch is gone");
    unit->endProcessing();
    out.resize(n);
    // 32 bytes per tag make each out entry 64 hex characters.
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
    // Forgets all started batches, so the next start begins idle, and any early tags are no longer
    // returned.
    inFlight.clear();
    earlyReady = false;
    gpu::deviceSynchronize();
}

void GpuHasher::reset_device() {
    release();
    // release first, so the unit and program are destroyed before the back end resets the device.
    device->backend().resetDevice(*device);
}

bool GpuHasher::hits_need_cpu_check() const { return device->backend().hitsNeedCpuCheck(); }
