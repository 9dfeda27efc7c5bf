#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/cuda/cuda_backend.h"
#include "gpu/kernel_unit.h"

// The same kernel source the OpenCL back end builds at run time.
#include "gpu/kernels/argon2id.cl"

namespace zembrel::gpu {
namespace {

void check(cudaError_t err, const char* call) {
    if (err == cudaSuccess) return;
    // cudaErrorMemoryAllocation's text is "out of memory", which the tuner keys on.
    throw std::runtime_error(std::string("CUDA ") + call + " failed: " + cudaGetErrorString(err));
}

#define CUDA_CALL(fn, ...) check(fn(__VA_ARGS__), #fn)

class CudaRuntime : public KernelRuntime {
public:
    explicit CudaRuntime(int device) : device_(device) {
        CUDA_CALL(cudaSetDevice, device_);
        CUDA_CALL(cudaStreamCreate, &stream_);
    }
    ~CudaRuntime() override {
        cudaSetDevice(device_);
        cudaStreamSynchronize(stream_);
        for (void* p : buffers_) cudaFree(p);
        if (staging_) cudaFreeHost(staging_);
        cudaStreamDestroy(stream_);
    }

    // CUDA has no per-allocation cap (OpenCL's CL_DEVICE_MAX_MEM_ALLOC_SIZE):
    // a batch that fits in free memory is one buffer and one launch, so the
    // whole batch is in flight at once instead of in sequential chunks.
    size_t maxAllocation() const override {
        size_t free = 0, total = 0;
        cudaSetDevice(device_);
        if (cudaMemGetInfo(&free, &total) != cudaSuccess) return size_t(1) << 30;
        return free;
    }

    BufferId allocate(size_t bytes) override {
        CUDA_CALL(cudaSetDevice, device_);
        void* p = nullptr;
        CUDA_CALL(cudaMalloc, &p, bytes);
        buffers_.push_back(p);
        return buffers_.size() - 1;
    }

    // Writes go through pinned staging memory and return at once: the copy
    // runs on the stream ahead of the kernels that use it, and the caller's
    // buffer is free again immediately.
    void write(BufferId b, size_t offset, const void* data, size_t bytes) override {
        char* staged = stage(bytes);
        std::memcpy(staged, data, bytes);
        CUDA_CALL(cudaMemcpyAsync, static_cast<char*>(buffers_[b]) + offset, staged, bytes, cudaMemcpyHostToDevice,
                  stream_);
    }

    void read(BufferId b, size_t offset, void* data, size_t bytes) override {
        char* staged = stage(bytes);
        CUDA_CALL(cudaMemcpyAsync, staged, static_cast<const char*>(buffers_[b]) + offset, bytes,
                  cudaMemcpyDeviceToHost, stream_);
        CUDA_CALL(cudaStreamSynchronize, stream_);
        std::memcpy(data, staged, bytes);
        staging_used_ = 0;
    }

    void launch(const Launch& l) override {
        CUDA_CALL(cudaSetDevice, device_);
        const size_t shared = (2 * size_t(l.lanes) * 128 + l.lanes) * sizeof(u64);
        argon2_fill<<<l.hashes, l.lanes * 32, shared, stream_>>>(
            static_cast<u64*>(buffers_[l.memory]), static_cast<const u64*>(buffers_[l.init]),
            static_cast<u64*>(buffers_[l.last]), static_cast<const u32*>(buffers_[l.refs]), l.first_hash, l.lanes,
            l.lane_length, l.segment_length, l.passes, l.pass, l.slice_begin, l.slice_end, l.type, l.version,
            l.use_refs);
        CUDA_CALL(cudaGetLastError);
    }

    void prepare(const PrepareLaunch& p) override {
        CUDA_CALL(cudaSetDevice, device_);
        const unsigned items = p.hashes * p.lanes * 2;
        argon2_prepare<<<(items + 63) / 64, 64, 0, stream_>>>(
            static_cast<u64*>(buffers_[p.init]), static_cast<const u64*>(buffers_[p.slots]),
            static_cast<const u64*>(buffers_[p.states]), static_cast<const u8*>(buffers_[p.pieces]),
            static_cast<const u32*>(buffers_[p.piece_ends]), p.first_hash, p.hashes, p.lanes, p.mode, p.gaps,
            p.slot_words);
        CUDA_CALL(cudaGetLastError);
    }

    void tag(const TagLaunch& t) override {
        CUDA_CALL(cudaSetDevice, device_);
        argon2_tag<<<(t.hashes + 63) / 64, 64, 0, stream_>>>(static_cast<const u64*>(buffers_[t.last]),
                                                              static_cast<u8*>(buffers_[t.tags]), t.first_hash,
                                                              t.hashes, t.lanes, t.tag_len);
        CUDA_CALL(cudaGetLastError);
    }

    void finish() override {
        CUDA_CALL(cudaStreamSynchronize, stream_);
        staging_used_ = 0;
    }

private:
    // A slice of the pinned staging area, not in use by any pending copy:
    // the area is reused from the start once the stream has drained, and
    // grown (after draining) when a batch needs more.
    char* stage(size_t bytes) {
        bytes = (bytes + 255) & ~size_t(255);
        if (staging_used_ + bytes > staging_size_) {
            CUDA_CALL(cudaStreamSynchronize, stream_);
            staging_used_ = 0;
            if (bytes > staging_size_) {
                if (staging_) cudaFreeHost(staging_);
                staging_ = nullptr;
                staging_size_ = std::max(bytes, size_t(1) << 20);
                CUDA_CALL(cudaMallocHost, reinterpret_cast<void**>(&staging_), staging_size_);
            }
        }
        char* p = staging_ + staging_used_;
        staging_used_ += bytes;
        return p;
    }

    int device_;
    cudaStream_t stream_ = nullptr;
    std::vector<void*> buffers_;
    char* staging_ = nullptr;
    size_t staging_size_ = 0, staging_used_ = 0;
};

class CudaBackend : public Backend {
public:
    const char* name() const override { return "cuda"; }
    bool isGpu() const override { return true; }
    bool finishesH0() const override { return true; }

    std::vector<std::string> enumerate() override {
        std::vector<std::string> names;
        ordinals_.clear();
        int n = 0;
        // Without an NVIDIA driver this fails ("insufficient driver"): no devices.
        if (cudaGetDeviceCount(&n) != cudaSuccess) return names;
        for (int i = 0; i < n; ++i) {
            cudaDeviceProp p{};
            if (cudaGetDeviceProperties(&p, i) != cudaSuccess) continue;
            names.push_back(std::string("CUDA: ") + p.name + " (sm_" + std::to_string(p.major) +
                            std::to_string(p.minor) + ")");
            ordinals_.push_back(i);
        }
        return names;
    }

    std::unique_ptr<UnitImpl> createUnit(const Device& device, const argon2::Config& cfg, size_t batch,
                                         bool bySegment, bool precompute) override {
        auto rt = std::make_unique<CudaRuntime>(ordinal(device));
        return std::make_unique<KernelUnit>(std::move(rt), cfg, batch, bySegment, precompute,
                                            "GPU#" + std::to_string(device.index()) + " (" + device.getName() + ")");
    }

    bool memInfo(const Device& device, size_t* free, size_t* total) override {
        return cudaSetDevice(ordinal(device)) == cudaSuccess &&
               cudaMemGetInfo(free, total) == cudaSuccess;
    }

    void synchronize(const Device& device) override {
        if (cudaSetDevice(ordinal(device)) == cudaSuccess) cudaDeviceSynchronize();
    }

private:
    // A device whose properties cannot be read is left out of the list, so
    // list positions and CUDA ordinals differ after it.
    int ordinal(const Device& device) const { return ordinals_.at(device.backendIndex()); }
    std::vector<int> ordinals_;
};

}  // namespace

std::unique_ptr<Backend> make_cuda_backend() { return std::make_unique<CudaBackend>(); }

}  // namespace zembrel::gpu
