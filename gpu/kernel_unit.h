// The host side of a GPU processing unit, shared by every GPU back end: it
// splits a batch over device buffers, prepares the first blocks, launches the
// block-filling kernel and turns the last blocks into tags. A back end only
// supplies a KernelRuntime for one of its devices.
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
    struct Launch {
        BufferId memory, init, last, refs;
        uint32_t hashes;  // work-groups: one per hash
        uint32_t lanes, lane_length, segment_length, passes, pass, slice_begin, slice_end, type, version, use_refs;
    };

    virtual ~KernelRuntime() = default;
    // The largest single allocation the device allows.
    virtual size_t maxAllocation() const = 0;
    // Throws on failure; a shortage's message contains "out of memory".
    virtual BufferId allocate(size_t bytes) = 0;
    virtual void write(BufferId buffer, size_t offset, const void* data, size_t bytes) = 0;
    virtual void read(BufferId buffer, size_t offset, void* data, size_t bytes) = 0;
    virtual void launch(const Launch& launch) = 0;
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
    void getHash(size_t index, void* hash) override;
    void beginProcessing() override;
    void endProcessing() override;

    // Password and tag of the start-up self-test.
    static const char* selfTestPassword();

private:
    struct Chunk {
        size_t first, count;
        KernelRuntime::BufferId memory, init, last;
    };
    // Runs the first n H0s of h0s through the device; collect leaves their tags in tags_.
    void enqueue(const uint8_t* h0s, size_t n);
    void collect(size_t n);

    std::unique_ptr<KernelRuntime> rt_;
    argon2::Engine engine_;
    bool by_segment_;
    bool use_refs_;
    std::string label_;
    size_t batch_;
    std::vector<uint8_t> h0s_;
    std::vector<uint8_t> tags_;
    std::vector<Chunk> chunks_;
    KernelRuntime::BufferId refs_ = 0;
    std::vector<uint64_t> staging_;
};

}  // namespace zembrel::gpu
