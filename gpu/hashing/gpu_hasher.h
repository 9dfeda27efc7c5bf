// Hashes a batch of candidate texts on one device: the chain's proof of work,
// Argon2id v1.3, t=1, 16 MiB, 2 lanes, 32-byte tag, fixed salt.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/hashing/password_template.h"
#include "gpu/device/platform.h"

struct GpuHasher {
    const zembrel::gpu::Device* device;
    zembrel::gpu::GlobalContext* globalCtx = nullptr;
    std::unique_ptr<zembrel::gpu::ProgramContext> program;
    std::unique_ptr<zembrel::gpu::Argon2Params> params;
    bool bySegment;
    bool precompute;
    std::unique_ptr<zembrel::gpu::ProcessingUnit> unit;
    std::size_t unitBatch = 0;
    // H0 states after the first piece of template prefixSerial, by password
    // length, and that template's pieces after the gaps as a device takes them.
    uint64_t prefixSerial = 0;
    std::map<size_t, zembrel::argon2::Blake2b> prefixStates;
    std::vector<std::string> templateTail;
    // The batch stage_batch prepared: as template slots for a device that
    // finishes H0, else as H0s.
    struct Staged {
        const zembrel::gpu::PasswordTemplate* tmpl = nullptr;
        const std::vector<uint64_t>* numbers = nullptr;
        size_t n = 0;
        bool as_template = false;
        std::vector<uint64_t> states, slots;
        std::vector<uint8_t> h0s;
    } staged;
    // Batches started and not yet finished, oldest first (two at most), and
    // the oldest one's tags when it had to be collected early: a unit that
    // runs one batch at a time, or one rebuilt for another size, finishes
    // the running batch before it takes the next.
    std::deque<size_t> inFlight;
    std::vector<std::string> early;
    bool earlyReady = false;

    GpuHasher(const zembrel::gpu::Device* device, bool bySegment, bool precompute)
        : device(device), bySegment(bySegment), precompute(precompute) {}

    void init(zembrel::gpu::GlobalContext& ctx);
    // out ends up with exactly one 64-hex-character tag per password, in order.
    // Device failures propagate as exceptions; out is untouched then.
    void hash_batch(const std::vector<std::string>& passwords, std::vector<std::string>& out);
    // The same for the passwords tmpl.password(&numbers[i * tmpl.gaps()]),
    // without forming them: each H0 starts from the BLAKE2b state after the
    // shared first piece, kept per password length for as long as the same
    // template comes back, so the work per password does not grow with it;
    // a GPU finishes H0 itself and gets only the numbers.
    void hash_batch(const zembrel::gpu::PasswordTemplate& tmpl, const std::vector<uint64_t>& numbers,
                    std::vector<std::string>& out);
    // The same in three steps, so the host can prepare one batch while the
    // device runs the one before: stage_batch does the host's work only (no
    // device call; tmpl and numbers must stay alive and unchanged until
    // start_staged), start_staged hands the staged batch to the device and
    // returns, finish_batch waits for the oldest started batch and fills out.
    // Up to two batches may be started before the first is finished: a GPU
    // then fills one batch while it prepares the next and computes the
    // tags of the one before, and while the host looks at those tags, so
    // stage k+1, start k+1, finish k keeps it busiest.
    // A failed finish_batch drops its batch; a failure of any of them leaves
    // the hasher to be released (or its device reset) before the next batch.
    void stage_batch(const zembrel::gpu::PasswordTemplate& tmpl, const std::vector<uint64_t>& numbers);
    void start_staged();
    void finish_batch(std::vector<std::string>& out);
    // Drops the unit, the program and the started batches so the next batch
    // rebuilds them.
    void release();
    // After a sticky zembrel::gpu::DeviceError: release, then reset the
    // device's context so that the next batch can build a unit on it.
    void reset_device();

    // Whether the unit for n passwords is built. build_unit builds it now
    // (allocations, kernel build, the device's self-test), so that a caller
    // can tell a build, which may take minutes, from a batch, which may not;
    // a batch of another size builds its unit itself.
    bool has_unit(size_t n) const { return unit && unitBatch == n; }
    void build_unit(size_t n) { unit_for(n); }
    // The unit for n passwords, made or kept (the device bound to this thread).
    zembrel::gpu::ProcessingUnit& unit_for(size_t n);
    void run_and_collect(size_t n, std::vector<std::string>& out);
    // Waits for the oldest batch in the unit (n hashes) and puts its tags in out.
    void collect(size_t n, std::vector<std::string>& out);
    const zembrel::argon2::Blake2b& prefix_state(size_t password_length);
    void stage_h0s();

    // Whether this hasher's results come from a GPU, which are checked on
    // the CPU before a block is submitted.
    bool hits_need_cpu_check() const;
};
