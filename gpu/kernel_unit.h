// The host side of a GPU processing unit, shared by every GPU back end: it
// splits a batch over device buffers, writes each slot's H0 (or its template
// numbers) and launches the kernels that make the first blocks, fill the
// memory and compute the tags. A back end only supplies a KernelRuntime for
// one of its devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu/backend.h"

namespace zembrel::gpu {

class KernelRuntime {
public:
    using BufferId = size_t;
    // The kernels of one batch range [first_hash, first_hash + hashes) of a chunk.
    struct Launch {
        BufferId memory, init, last, refs;
        uint32_t first_hash;
        uint32_t hashes;  // work-groups: one per hash
        uint32_t lanes, lane_length, segment_length, passes, pass, slice_begin, slice_end, type, version, use_refs;
    };
    struct PrepareLaunch {
        BufferId init, slots, states, pieces, piece_ends;
        uint32_t first_hash, hashes, lanes, mode, gaps, slot_words;
    };
    struct TagLaunch {
        BufferId last, tags;
        uint32_t first_hash, hashes, lanes, tag_len;
    };

    virtual ~KernelRuntime() = default;
    // The largest single allocation the device allows.
    virtual size_t maxAllocation() const = 0;
    // Throws on failure; a shortage's message contains "out of memory".
    virtual BufferId allocate(size_t bytes) = 0;
    virtual void write(BufferId buffer, size_t offset, const void* data, size_t bytes) = 0;
    virtual void read(BufferId buffer, size_t offset, void* data, size_t bytes) = 0;
    virtual void launch(const Launch& launch) = 0;
    virtual void prepare(const PrepareLaunch& launch) = 0;
    virtual void tag(const TagLaunch& launch) = 0;
    // Waits for every queued operation; throws what failed.
    virtual void finish() = 0;
};

class KernelUnit : public UnitImpl {
public:
    // Allocates the whole batch's device memory and runs the self-test.
    // label names the device in errors.
    KernelUnit(std::unique_ptr<KernelRuntime> runtime, const argon2::Config& cfg, size_t batch, bool bySegment,
               bool precompute, std::string label);

    void setPrehash(size_t index, const uint8_t* h0) override;
    bool setTemplateBatch(const std::vector<uint64_t>& states, const std::vector<std::string>& pieces, size_t gaps,
                          const std::vector<uint64_t>& slots) override;
    void getHash(size_t index, void* hash) override;
    void beginProcessing() override;
    void endProcessing() override;

    // Password and tag of the start-up self-test.
    static const char* selfTestPassword();

    // Limits of the template path; a batch beyond them goes the H0 way.
    static constexpr size_t kSlotWords = 8;  // an H0, or a state index and up to 7 numbers
    static constexpr size_t kMaxStates = 64;
    static constexpr size_t kMaxPieceBytes = 64 * 1024;

private:
    struct Chunk {
        size_t first, count;
        KernelRuntime::BufferId memory, init, last, slots, tags;
    };
    // Writes the slots of the first n hashes and queues their kernels;
    // collect waits and leaves their tags in tags_.
    void enqueue(size_t n);
    void run_range(const Chunk& c, uint32_t first, uint32_t count);
    void collect(size_t n);

    std::unique_ptr<KernelRuntime> rt_;
    argon2::Engine engine_;
    bool by_segment_;
    bool use_refs_;
    std::string label_;
    size_t batch_;
    std::vector<uint64_t> slots_;  // kSlotWords per hash
    uint32_t mode_ = 0;            // 0: slots hold H0s; 1: template slots
    uint32_t gaps_ = 0;
    std::vector<uint8_t> tags_;
    std::vector<Chunk> chunks_;
    KernelRuntime::BufferId refs_ = 0, states_ = 0, pieces_ = 0, piece_ends_ = 0;
};

}  // namespace zembrel::gpu
