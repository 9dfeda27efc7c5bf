#include <cuda_runtime.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/cuda/cuda_backend.h"
#include "gpu/device/device_error.h"
#include "gpu/device/health.h"
#include "gpu/device/kernel_unit.h"

// The same kernel source the OpenCL back end builds at run time.
#include "gpu/kernels/argon2id.cl"

namespace zembrel::gpu {
namespace {

// Errors after which the context is lost: every later call on it returns
// the same error, and only a reset of the device (or a new process) helps.
bool is_sticky(cudaError_t err) {
    switch (err) {
        case cudaErrorECCUncorrectable:
        case cudaErrorNvlinkUncorrectable:
        case cudaErrorIllegalAddress:
        case cudaErrorLaunchTimeout:
        case cudaErrorContextIsDestroyed:
        case cudaErrorAssert:
        case cudaErrorHardwareStackError:
        case cudaErrorIllegalInstruction:
        case cudaErrorMisalignedAddress:
        case cudaErrorInvalidAddressSpace:
        case cudaErrorInvalidPc:
        case cudaErrorLaunchFailure:
        case cudaErrorExternalDevice:
            return true;
        default:
            // By number, for toolkits that predate their names:
            // cudaErrorContained (226) and cudaErrorTensorMemoryLeak (721).
            return int(err) == 226 || int(err) == 721;
    }
}

[[noreturn]] void fail(cudaError_t err, const char* call) {
    // cudaErrorMemoryAllocation's text is "out of memory", which the tuner keys on.
    throw DeviceError(std::string("CUDA ") + call + " failed: " + cudaGetErrorString(err) + " (" +
                          cudaGetErrorName(err) + ")",
                      is_sticky(err));
}

void check(cudaError_t err, const char* call) {
    if (err != cudaSuccess) fail(err, call);
}

#define CUDA_CALL(fn, ...) check(fn(__VA_ARGS__), #fn)

// Per device: whether this process made its context (with the flags below)
// and how many units live on it, so that a reset can wait for the last.
// Every entry is read and written under the lock: units on several threads
// bind, count and reset while another may list the devices again.
class DeviceBook {
public:
    // A new listing replaces the entries, which only a book without live
    // units may do: a unit's entry holds its context and its count.
    void begin_listing() {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Entry& e : entries_)
            if (e.live_units > 0)
                throw std::logic_error("CUDA devices listed again while a unit still runs on device " +
                                       std::to_string(e.ordinal));
        entries_.clear();
    }
    void add(int ordinal, std::optional<PciAddress> pci) {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.push_back({ordinal, pci});
    }
    int ordinal(size_t index) const {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.at(index).ordinal;
    }
    std::optional<PciAddress> pci(size_t index) const {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.at(index).pci;
    }

    // Binds the calling thread to the device, making its context first, and
    // with new_unit counts one more unit on it. A worker waiting for its
    // batch must sleep, not spin a CPU core per GPU: the scheduling flag has
    // to be there when the context is made.
    void bind(size_t index, bool new_unit = false) {
        std::lock_guard<std::mutex> lock(mu_);
        Entry& e = entries_.at(index);
        if (!e.context_made) {
#if CUDART_VERSION >= 12000
            // Since CUDA 12 cudaSetDevice makes the context at once, so
            // the flag goes with the call that makes it.
            CUDA_CALL(cudaInitDevice, e.ordinal, cudaDeviceScheduleBlockingSync, cudaInitDeviceFlagsAreValid);
#else
            CUDA_CALL(cudaSetDevice, e.ordinal);
            CUDA_CALL(cudaSetDeviceFlags, cudaDeviceScheduleBlockingSync);
#endif
            e.context_made = true;
            report_scheduling(e.ordinal);
        }
        CUDA_CALL(cudaSetDevice, e.ordinal);
        if (new_unit) ++e.live_units;
    }

    bool context_made(size_t index) {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.at(index).context_made;
    }

    // The last unit of a device whose reset was asked for resets it.
    void unit_gone(size_t index) noexcept {
        std::lock_guard<std::mutex> lock(mu_);
        Entry& e = entries_.at(index);
        if (--e.live_units == 0 && e.reset_pending) {
            e.reset_pending = false;
            // Nobody to tell from a destructor: a reset that failed shows
            // when the next unit makes the context again.
            reset_now(e);
        }
    }

    // cudaDeviceReset frees every allocation of the device in the process,
    // so it waits while a unit still holds some.
    void reset(size_t index) {
        std::lock_guard<std::mutex> lock(mu_);
        Entry& e = entries_.at(index);
        if (e.live_units > 0) {
            e.reset_pending = true;
            return;
        }
        check(reset_now(e), "cudaDeviceReset");
    }

private:
    // A runtime may make the context with other flags than asked (one made
    // by another library of the process first, a driver that ignores them):
    // the miner still works, but whoever wonders where a CPU core went
    // should be told, once per context.
    static void report_scheduling(int ordinal) {
        unsigned flags = 0;
        const cudaError_t err = cudaGetDeviceFlags(&flags);
        if (err != cudaSuccess) {
            cudaGetLastError();
            std::cerr << "[gpu] CUDA device " + std::to_string(ordinal) +
                             ": could not read the context's flags to check for blocking sync (" +
                             cudaGetErrorName(err) + ")\n";
        } else if ((flags & cudaDeviceScheduleMask) != cudaDeviceScheduleBlockingSync) {
            std::cerr << "[gpu] CUDA device " + std::to_string(ordinal) + ": its context waits by " +
                             scheduling_name(flags & cudaDeviceScheduleMask) +
                             ", not by blocking sync as asked: a worker waiting for its batch may keep a CPU core "
                             "busy\n";
        }
    }

    static std::string scheduling_name(unsigned schedule) {
        switch (schedule) {
            case cudaDeviceScheduleAuto: return "the driver's choice (cudaDeviceScheduleAuto)";
            case cudaDeviceScheduleSpin: return "spinning (cudaDeviceScheduleSpin)";
            case cudaDeviceScheduleYield: return "yielding (cudaDeviceScheduleYield)";
            default: return "scheduling flags " + std::to_string(schedule);
        }
    }

    struct Entry {
        int ordinal;
        std::optional<PciAddress> pci;
        bool context_made = false;
        int live_units = 0;
        bool reset_pending = false;
    };

    static cudaError_t reset_now(Entry& e) {
        // A lost context may refuse the binding; the reset is what mends it.
        cudaSetDevice(e.ordinal);
        e.context_made = false;
        const cudaError_t err = cudaDeviceReset();
        // The reset's own error state must not be blamed on the next call.
        cudaGetLastError();
        return err;
    }

    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

class CudaRuntime : public KernelRuntime {
public:
    CudaRuntime(DeviceBook& book, size_t index) : book_(book), index_(index), ordinal_(book.ordinal(index)) {
        book_.bind(index_, true);
        try {
            for (Queue q = 0; q < kQueues; ++q)
                CUDA_CALL(cudaStreamCreateWithFlags, &streams_[q], cudaStreamNonBlocking);
        } catch (...) {
            release_all();
            throw;
        }
    }
    ~CudaRuntime() override { release_all(); }

    // CUDA has no per-allocation cap (OpenCL's CL_DEVICE_MAX_MEM_ALLOC_SIZE):
    // a batch that fits in free memory is one buffer and one launch, so the
    // whole batch is in flight at once instead of in sequential chunks. A
    // device that cannot say how much is free gets no unit: a guess would
    // only fail later, mid-allocation, with a less useful message.
    size_t maxAllocation() const override {
        bind();
        size_t free = 0, total = 0;
        const cudaError_t err = cudaMemGetInfo(&free, &total);
        if (err != cudaSuccess) fail(err, "cudaMemGetInfo (sizing the unit's buffers)");
        return free;
    }

    BufferId allocate(size_t bytes) override {
        bind();
        void* p = nullptr;
        CUDA_CALL(cudaMalloc, &p, bytes);
        buffers_.push_back(p);
        return buffers_.size() - 1;
    }

    // Writes go through pinned staging memory and return at once: the copy
    // runs on the stream ahead of the kernels that use it, and the caller's
    // buffer is free again immediately.
    void write(Queue q, BufferId b, size_t offset, const void* data, size_t bytes) override {
        bind();
        char* staged = stage(q, bytes);
        std::memcpy(staged, data, bytes);
        CUDA_CALL(cudaMemcpyAsync, static_cast<char*>(buffers_[b]) + offset, staged, bytes, cudaMemcpyHostToDevice,
                  streams_[q]);
    }

    void read(Queue q, BufferId b, size_t offset, void* data, size_t bytes) override {
        bind();
        char* staged = stage(q, bytes);
        CUDA_CALL(cudaMemcpyAsync, staged, static_cast<const char*>(buffers_[b]) + offset, bytes,
                  cudaMemcpyDeviceToHost, streams_[q]);
        CUDA_CALL(cudaStreamSynchronize, streams_[q]);
        std::memcpy(data, staged, bytes);
        staging_[q].used = 0;
    }

    void launch(Queue q, const Launch& l) override {
        before_launch();
        argon2_fill<<<l.hashes, l.lanes * 32, Launch::local_bytes(l.lanes), streams_[q]>>>(
            static_cast<u64*>(buffers_[l.memory]), static_cast<const u64*>(buffers_[l.init]),
            static_cast<u64*>(buffers_[l.last]), static_cast<const u32*>(buffers_[l.refs]), l.first_hash, l.lanes,
            l.lane_length, l.segment_length, l.passes, l.pass, l.slice_begin, l.slice_end, l.type, l.version,
            l.use_refs);
        check(cudaGetLastError(), "argon2_fill launch");
    }

    void prepare(Queue q, const PrepareLaunch& p) override {
        before_launch();
        const unsigned items = p.hashes * p.lanes * 2;
        argon2_prepare<<<(items + 63) / 64, 64, 0, streams_[q]>>>(
            static_cast<u64*>(buffers_[p.init]), static_cast<const u64*>(buffers_[p.slots]),
            static_cast<const u64*>(buffers_[p.states]), static_cast<const u8*>(buffers_[p.pieces]),
            static_cast<const u32*>(buffers_[p.piece_ends]), p.first_hash, p.hashes, p.lanes, p.mode, p.gaps,
            p.slot_words);
        check(cudaGetLastError(), "argon2_prepare launch");
    }

    void tag(Queue q, const TagLaunch& t) override {
        before_launch();
        argon2_tag<<<(t.hashes + 63) / 64, 64, 0, streams_[q]>>>(static_cast<const u64*>(buffers_[t.last]),
                                                                  static_cast<u8*>(buffers_[t.tags]), t.first_hash,
                                                                  t.hashes, t.lanes, t.tag_len);
        check(cudaGetLastError(), "argon2_tag launch");
    }

    // A stream's work starts as it is queued.
    void flush(Queue) override {}

    void finish(Queue q) override {
        bind();
        CUDA_CALL(cudaStreamSynchronize, streams_[q]);
        staging_[q].used = 0;
    }

private:
    // Every entry binds the calling thread first: a unit may be driven from
    // another thread than the one that built it (the tuner, then a worker).
    void bind() const {
        CUDA_CALL(cudaSetDevice, ordinal_);
#ifndef NDEBUG
        int current = -1;
        assert(cudaGetDevice(&current) == cudaSuccess && current == ordinal_);
#endif
    }

    // A launch's own failure is read right after it, so an earlier one still
    // pending must not be blamed on it: each call was checked where it
    // happened. A sticky one cannot be cleared and means the context is lost.
    void before_launch() {
        bind();
        const cudaError_t earlier = cudaGetLastError();
        if (earlier != cudaSuccess && is_sticky(earlier)) fail(earlier, "an earlier call on the device");
    }

    // A slice of queue q's pinned staging area, not in use by any pending
    // copy: the area is reused from the start once the stream has drained,
    // and grown (after draining) when a batch needs more.
    char* stage(Queue q, size_t bytes) {
        Staging& s = staging_[q];
        bytes = (bytes + 255) & ~size_t(255);
        if (s.used + bytes > s.size) {
            CUDA_CALL(cudaStreamSynchronize, streams_[q]);
            s.used = 0;
            if (bytes > s.size) {
                if (s.data) cudaFreeHost(s.data);
                s.data = nullptr;
                s.size = 0;
                const size_t size = std::max(bytes, size_t(1) << 20);
                void* p = nullptr;
                CUDA_CALL(cudaMallocHost, &p, size);
                s.data = static_cast<char*>(p);
                s.size = size;
            }
        }
        char* p = s.data + s.used;
        s.used += bytes;
        return p;
    }

    // Frees what was made; errors are no longer anyone's to handle here.
    void release_all() noexcept {
        cudaSetDevice(ordinal_);
        for (cudaStream_t s : streams_)
            if (s) cudaStreamSynchronize(s);
        for (void* p : buffers_) cudaFree(p);
        for (Staging& s : staging_)
            if (s.data) cudaFreeHost(s.data);
        for (cudaStream_t s : streams_)
            if (s) cudaStreamDestroy(s);
        // Whatever failed above stays out of the next unit's reports.
        cudaGetLastError();
        buffers_.clear();
        book_.unit_gone(index_);
    }

    struct Staging {
        char* data = nullptr;
        size_t size = 0, used = 0;
    };

    DeviceBook& book_;
    size_t index_;
    int ordinal_;
    cudaStream_t streams_[kQueues] = {};
    Staging staging_[kQueues];
    std::vector<void*> buffers_;
};

class CudaBackend : public Backend {
public:
    const char* name() const override { return "cuda"; }
    bool hitsNeedCpuCheck() const override { return true; }
    bool finishesH0() const override { return true; }

    // Reads properties only: no context is made for a device nobody mines on.
    std::vector<std::string> enumerate() override {
        std::vector<std::string> names;
        book_.begin_listing();
        int n = 0;
        // Without an NVIDIA driver this fails ("insufficient driver"): no devices.
        if (cudaGetDeviceCount(&n) != cudaSuccess) return names;
        for (int i = 0; i < n; ++i) {
            cudaDeviceProp p{};
            if (cudaGetDeviceProperties(&p, i) != cudaSuccess) continue;
            names.push_back(std::string("CUDA: ") + p.name + " (sm_" + std::to_string(p.major) +
                            std::to_string(p.minor) + ")");
            book_.add(i, PciAddress{uint32_t(p.pciDomainID), uint32_t(p.pciBusID), uint32_t(p.pciDeviceID), 0});
        }
        return names;
    }

    std::unique_ptr<UnitImpl> createUnit(const Device& device, const argon2::Config& cfg, size_t batch,
                                         bool bySegment, bool precompute) override {
        auto rt = std::make_unique<CudaRuntime>(book_, device.backendIndex());
        return std::make_unique<KernelUnit>(std::move(rt), cfg, batch, bySegment, precompute,
                                            "GPU#" + std::to_string(device.index()) + " (" + device.getName() + ")");
    }

    bool memInfo(const Device& device, size_t* free, size_t* total) override {
        try {
            book_.bind(device.backendIndex());
        } catch (const DeviceError&) {
            return false;
        }
        return cudaMemGetInfo(free, total) == cudaSuccess;
    }

    // A device with no context has nothing to wait for, and gets none made.
    void synchronize(const Device& device) override {
        if (!book_.context_made(device.backendIndex())) return;
        if (cudaSetDevice(book_.ordinal(device.backendIndex())) == cudaSuccess) cudaDeviceSynchronize();
        cudaGetLastError();
    }

    void resetDevice(const Device& device) override { book_.reset(device.backendIndex()); }

    std::optional<PciAddress> pciAddress(const Device& device) const override { return book_.pci(device.backendIndex()); }
    Health readHealth(const Device& device) override {
        const std::optional<PciAddress> pci = book_.pci(device.backendIndex());
        if (!pci) return {};
        std::lock_guard<std::mutex> lock(nvml_mu_);
        if (!nvml_) nvml_ = std::make_unique<Nvml>();
        return nvml_->read(*pci);
    }

    // The blocks of argon2_fill (one hash each, launched as launch() does)
    // resident on a multiprocessor at once, times the multiprocessors.
    size_t fullWave(const Device& device, const argon2::Config& cfg) override {
        int blocks = 0, sms = 0;
        try {
            book_.bind(device.backendIndex());
        } catch (const DeviceError&) {
            return 0;
        }
        const size_t shared = KernelRuntime::Launch::local_bytes(uint32_t(cfg.lanes));
        const bool known =
            cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, argon2_fill, int(cfg.lanes) * 32, shared) ==
                cudaSuccess &&
            cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, book_.ordinal(device.backendIndex())) ==
                cudaSuccess;
        cudaGetLastError();  // a failed query is no error of the next batch
        return known && blocks > 0 && sms > 0 ? size_t(blocks) * size_t(sms) : 0;
    }

private:
    // A device whose properties cannot be read is left out of the list, so
    // list positions and CUDA ordinals differ after it.
    DeviceBook book_;
    std::mutex nvml_mu_;
    std::unique_ptr<Nvml> nvml_;
};

}  // namespace

std::unique_ptr<Backend> make_cuda_backend() { return std::make_unique<CudaBackend>(); }

}  // namespace zembrel::gpu
