/*
 * Provides a CPU back end that runs the Argon2 engine on worker threads in place of a GPU.
 * CpuBackend validates the thread count and SIMD path, reports the processor and memory, and
 * creates CpuUnit objects. A unit holds per-hash H0 inputs and output tags, and splits its threads
 * into groups that each own one hash memory. The caller sets every prehash, then calls
 * beginProcessing, which wakes the workers by bumping a generation counter. The workers claim hash
 * indices from a shared atomic counter. endProcessing waits for all of them and rethrows the first
 * error, after which getHash reads the tags.
 */
#include "gpu/cpu/cpu_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <immintrin.h>

namespace zembrel::gpu {
namespace {

// Upper bound on an explicitly requested thread count.
constexpr int32_t kMaxThreads = 4096;

unsigned thread_count(int32_t asked) {
    // A request of 0 means one thread per hardware thread, and at least 1 when the count is
    // unknown.
    if (asked == 0) return std::max(1u, std::thread::hardware_concurrency());
    if (asked < 1 || asked > kMaxThreads)
        throw std::runtime_error("the CPU device: threads must be from 1 to " + std::to_string(kMaxThreads) +
                                 ", got " + std::to_string(asked));
    return static_cast<unsigned>(asked);
}

argon2::Simd code_path(const std::string& name) {
    // An empty name selects the best path this CPU supports.
    if (name.empty()) return argon2::best_simd();
    argon2::Simd s;
    if (!argon2::parse_simd(name, s))
        throw std::runtime_error("the CPU device: no code path '" + name + "' (scalar, avx2 or avx512)");
    if (!argon2::simd_supported(s)) throw std::runtime_error("the CPU device: this CPU cannot run " + name);
    return s;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Matches only lines that start with "model name". The first such line wins.
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t b = line.find_first_not_of(" \t", colon + 1);
                return b == std::string::npos ? "unknown CPU" : line.substr(b);
            }
        }
    }
    return "unknown CPU";
}

// Working memory for the hashes that run at once: one mapping, 2 MiB aligned
// and backed by huge pages where the system gives them (explicit ones first,
// then transparent ones), since random reference reads over 16 MiB otherwise
// miss the TLB constantly. Pages are touched up front so a shortage shows up
// here as an exception, not later as the OOM killer.
class HashMemory {
public:
    HashMemory(size_t bytes, bool huge) {
        constexpr size_t kHuge = 2u << 20;
        // Rounds up to whole 2 MiB pages. Example: 16 MiB plus 1 byte becomes 18 MiB.
        const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
        if (huge) {
            void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
            // On success the mapping is already huge-page aligned and populated, so no alignment
            // slack is needed.
            if (p != MAP_FAILED) {
                map_ = p;
                map_len_ = rounded;
                base_ = p;
                return;
            }
        }
        // One extra 2 MiB is reserved so an aligned base always fits inside the mapping.
        map_len_ = rounded + kHuge;
        void* p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("CPU device: out of memory reserving " + std::to_string(bytes >> 20) + " MiB");
        map_ = p;
        // Rounds p up to the next 2 MiB boundary; at most kHuge-1 bytes of slack are skipped.
        base_ = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~uintptr_t(kHuge - 1));
        if (huge) madvise(base_, rounded, MADV_HUGEPAGE);
        // Prefaults the region for writing. An EINVAL failure is not treated as a shortage, and
        // the mapping is then kept untouched.
        if (madvise(base_, rounded, MADV_POPULATE_WRITE) != 0 && errno != EINVAL) {
            const int err = errno;
            munmap(map_, map_len_);
            throw std::runtime_error("CPU device: out of memory committing " + std::to_string(bytes >> 20) +
                                     " MiB (" + std::strerror(err) + ")");
        }
    }
    // Unmaps from map_, not base_, so the alignment slack is released too.
    ~HashMemory() { munmap(map_, map_len_); }
    HashMemory(const HashMemory&) = delete;
    HashMemory& operator=(const HashMemory&) = delete;
    argon2::Block* blocks() const { return static_cast<argon2::Block*>(base_); }

private:
    void* map_ = nullptr;
    size_t map_len_ = 0;
    void* base_ = nullptr;
};

// Threads of one group meet here at every slice boundary. Slices last a
// fraction of a millisecond, so waiting spins (with a yield once it runs long).
class SpinBarrier {
public:
    explicit SpinBarrier(unsigned n) : n_(n) {}
    void wait() {
        // Reads the generation before arriving, so a release that happens before the spin starts
        // still ends the wait.
        const unsigned gen = gen_.load(std::memory_order_acquire);
        if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
            // The count is reset before the generation is published, so threads already leaving
            // can arrive for the next round at 0.
            count_.store(0, std::memory_order_relaxed);
            gen_.fetch_add(1, std::memory_order_release);
            return;
        }
        for (unsigned spins = 0; gen_.load(std::memory_order_acquire) == gen; ++spins) {
            // Pauses for the first 4096 checks, then yields on each further check.
            if (spins < 4096) _mm_pause();
            else std::this_thread::yield();
        }
    }

private:
    const unsigned n_;
    std::atomic<unsigned> count_{0};
    std::atomic<unsigned> gen_{0};
};

class CpuUnit : public UnitImpl {
public:
    CpuUnit(const argon2::Config& cfg, size_t batch, bool bySegment, bool precompute, unsigned threads,
            argon2::Simd simd, bool huge)
        : engine_(cfg, simd, precompute), h0s_(batch * argon2::kH0Bytes), tags_(batch * cfg.tag_len), tag_len_(cfg.tag_len) {
        // bySegment: the lanes of one hash run on the threads of a group, which
        // meet at each slice boundary; otherwise every thread hashes on its own.
        const unsigned group_size = bySegment ? std::min<unsigned>(threads, engine_.lanes()) : 1;
        // Each group gets a full hash memory, because a group works on one hash at a time.
        const size_t bytes = engine_.memory_blocks() * argon2::kBlockBytes;
        // Example: 10 threads, 4 lanes and bySegment give groups of 4, 4 and 2. Without bySegment
        // there are 10 groups of 1.
        for (unsigned first = 0; first < threads; first += group_size) {
            auto g = std::make_unique<Group>(std::min(group_size, threads - first), bytes, huge,
                                             engine_.scratch_words());
            groups_.push_back(std::move(g));
        }
        for (unsigned gi = 0; gi < groups_.size(); ++gi)
            for (unsigned m = 0; m < groups_[gi]->size; ++m) workers_.emplace_back([this, gi, m] { run(gi, m); });
    }

    // Workers see quit_ only while waiting, so a running round finishes before join returns.
    ~CpuUnit() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }

    void setPrehash(size_t index, const uint8_t* h0) override {
        std::memcpy(h0s_.data() + index * argon2::kH0Bytes, h0, argon2::kH0Bytes);
    }

    void getHash(size_t index, void* hash) override {
        std::memcpy(hash, tags_.data() + index * tag_len_, tag_len_);
    }

    // running_ counts every worker, since each one decrements it once per generation.
    void beginProcessing() override {
        std::lock_guard<std::mutex> lock(mu_);
        next_.store(0);
        running_ = workers_.size();
        error_ = nullptr;
        ++generation_;
        cv_.notify_all();
    }

    void endProcessing() override {
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [this] { return running_ == 0; });
        // Only the first error of the round is rethrown; tags of other hashes may still have been
        // written.
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Group {
        Group(unsigned n, size_t bytes, bool huge, size_t scratch_words)
            : size(n), memory(bytes, huge), barrier(n), scratch(n, std::vector<uint32_t>(scratch_words)) {}
        unsigned size;
        HashMemory memory;
        SpinBarrier barrier;
        std::atomic<size_t> current{0};
        std::vector<std::vector<uint32_t>> scratch;  // one per member
    };

    // seen holds the last generation this worker handled, so each bump runs exactly one round.
    void run(unsigned gi, unsigned member) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return quit_ || generation_ != seen; });
                if (quit_) return;
                seen = generation_;
            }
            try {
                hash_share(*groups_[gi], member);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mu_);
                // Later errors are dropped. The worker still reports done so endProcessing can
                // return.
                if (!error_) error_ = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (--running_ == 0) done_cv_.notify_all();
        }
    }

    void hash_share(Group& g, unsigned member) {
        argon2::Block* mem = g.memory.blocks();
        uint32_t* scratch = g.scratch[member].data();
        const size_t batch = h0s_.size() / argon2::kH0Bytes;
        // Single-thread groups take whole hashes from the shared counter until it passes the
        // batch.
        if (g.size == 1) {
            for (size_t i; (i = next_.fetch_add(1)) < batch;)
                engine_.hash(h0s_.data() + i * argon2::kH0Bytes, mem, tags_.data() + i * tag_len_, scratch);
            return;
        }
        const uint32_t lanes = engine_.lanes();
        for (;;) {
            // Member 0 claims the index, and the barrier publishes it to the other members.
            if (member == 0) g.current.store(next_.fetch_add(1));
            g.barrier.wait();
            const size_t i = g.current.load();
            // All members read the same index, so all return together and none is left waiting at
            // a barrier.
            if (i >= batch) return;
            if (member == 0) engine_.init_lanes(h0s_.data() + i * argon2::kH0Bytes, mem);
            // Lanes must be initialized before any member fills a segment.
            g.barrier.wait();
            for (uint32_t pass = 0; pass < engine_.passes(); ++pass)
                for (uint32_t slice = 0; slice < 4; ++slice) {
                    // Members take lanes in strides of the group size. The barrier after each
                    // slice keeps later slices from reading blocks still being written.
                    for (uint32_t lane = member; lane < lanes; lane += g.size)
                        engine_.fill_segments(mem, pass, slice, lane, 1, scratch);
                    g.barrier.wait();
                }
            // Runs before member 0 reaches the next barrier, so the memory is not reused while it
            // is being read.
            if (member == 0) engine_.finalize(mem, tags_.data() + i * tag_len_);
        }
    }

    argon2::Engine engine_;
    std::vector<uint8_t> h0s_;
    std::vector<uint8_t> tags_;
    size_t tag_len_;
    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::thread> workers_;
    // Shared by all groups, so hashes are spread over whichever threads are free.
    std::atomic<size_t> next_{0};

    std::mutex mu_;
    std::condition_variable cv_, done_cv_;
    // Bumped once per beginProcessing; workers compare it with their own seen value.
    uint64_t generation_ = 0;
    size_t running_ = 0;
    bool quit_ = false;
    std::exception_ptr error_;
};

class CpuBackend : public Backend {
public:
    // Invalid thread counts or SIMD paths throw here, before any unit is created.
    explicit CpuBackend(const CpuDeviceSettings& settings)
        : threads_(thread_count(settings.threads)), simd_(code_path(settings.simd)), huge_(settings.huge_pages) {}

    const char* name() const override { return "cpu"; }

    // One device string is returned: the processor model, the thread count and the code path.
    std::vector<std::string> enumerate() override {
        return {"CPU: " + cpu_model() + " (" + std::to_string(threads_) + " threads, " + argon2::simd_name(simd_) +
                ")"};
    }

    std::unique_ptr<UnitImpl> createUnit(const Device&, const argon2::Config& cfg, size_t batch, bool bySegment,
                                         bool precompute) override {
        return std::make_unique<CpuUnit>(cfg, batch, bySegment, precompute, threads_, simd_, huge_);
    }

    bool memInfo(const Device&, size_t* free, size_t* total) override {
        std::ifstream in("/proc/meminfo");
        std::string key;
        size_t kib = 0, avail = 0, all = 0;
        std::string unit;
        // Values are in KiB. Only MemAvailable and MemTotal are kept, and false means either one
        // was missing or zero.
        while (in >> key >> kib >> unit) {
            if (key == "MemAvailable:") avail = kib;
            if (key == "MemTotal:") all = kib;
        }
        if (!avail || !all) return false;
        *free = avail * 1024;
        *total = all * 1024;
        return true;
    }

    // Nothing to wait for: endProcessing already blocks until all work is done.
    void synchronize(const Device&) override {}

    // None worth starting a search from: a processor's rate is flat from its
    // thread count on, and batches just above that swing with how many
    // threads the last round leaves idle.
    size_t fullWave(const Device&, const argon2::Config&) override { return 0; }

private:
    unsigned threads_;
    argon2::Simd simd_;
    bool huge_;
};

}  // namespace

std::unique_ptr<Backend> make_cpu_backend(const CpuDeviceSettings& settings) {
    return std::make_unique<CpuBackend>(settings);
}

}  // namespace zembrel::gpu
