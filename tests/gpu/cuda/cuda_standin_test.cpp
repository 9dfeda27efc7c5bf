// The CUDA back end's host side against a stand-in CUDA runtime
// (tests/support/cudart_standin.c): one device whose kernels run nothing,
// or, for the tests that have them run, compute on the host with the
// streams' work taken in turns. A build linked with the shared CUDA runtime
// runs these through ctest with the stand-in first on the library path;
// anywhere else they are skipped.
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "gpu/tuning/autotune.h"
#include "gpu/cuda/cuda_backend.h"
#include "gpu/device/kernel_unit.h"
#include "gpu/hashing/gpu_hasher.h"
#include "support/pow_oracle.h"

namespace {

namespace gpu = zembrel::gpu;

struct Standin {
    const char* (*log)() = nullptr;
    void (*clear)() = nullptr;
    void (*fail)(const char* call, int error, int sticky) = nullptr;
    void (*run_kernels)(int on) = nullptr;
    unsigned long long (*fills_side_by_side)() = nullptr;
    void (*break_stream)(int nth) = nullptr;
    void (*force_flags)(int flags) = nullptr;

    Standin() {
        log = reinterpret_cast<const char* (*)()>(dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_log"));
        clear = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_clear"));
        fail = reinterpret_cast<void (*)(const char*, int, int)>(dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_fail"));
        run_kernels = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_run_kernels"));
        fills_side_by_side = reinterpret_cast<unsigned long long (*)()>(
            dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_fills_side_by_side"));
        break_stream = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_break_stream"));
        force_flags = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "zembrel_cudart_standin_force_flags"));
    }
    bool loaded() const {
        return log && clear && fail && run_kernels && fills_side_by_side && break_stream && force_flags;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The lines that say which call made the device's context, and with which flags.
    std::vector<std::string> contexts_made() const {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.rfind("context ", 0) == 0) out.push_back(l);
        return out;
    }
};

class CudaStandin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!standin.loaded()) GTEST_SKIP() << "needs the stand-in CUDA runtime (ctest runs it in a Shared build)";
        standin.clear();
        standin.run_kernels(0);
        standin.break_stream(0);
        standin.force_flags(-1);
        std::vector<std::unique_ptr<gpu::Backend>> backends;
        backends.push_back(gpu::make_cuda_backend());
        ctx = std::make_unique<gpu::GlobalContext>(std::move(backends));
        ASSERT_EQ(ctx->getAllDevices().size(), 1u);
        hasher = std::make_unique<GpuHasher>(&ctx->getAllDevices()[0], false, true);
        hasher->init(*ctx);
    }
    // Builds a unit of n and runs a batch; the error it fails with.
    gpu::DeviceError batch_error(size_t n) {
        std::vector<std::string> out;
        try {
            hasher->hash_batch(std::vector<std::string>(n, "x"), out);
        } catch (const gpu::DeviceError& e) {
            return e;
        }
        ADD_FAILURE() << "a card that computes nothing was used";
        return gpu::DeviceError("", false);
    }
    Standin standin;
    std::unique_ptr<gpu::GlobalContext> ctx;
    std::unique_ptr<GpuHasher> hasher;
};

// A worker waiting for its batch must sleep: the context is made with
// blocking sync by the first call that makes it, before any other call that
// would make it with the default (spinning) flags.
TEST_F(CudaStandin, TheContextIsMadeWithBlockingSync) {
    EXPECT_TRUE(standin.contexts_made().empty()) << "listing the devices made a context";
    EXPECT_GT(device_batch_cap(*hasher), 8);
    EXPECT_EQ(standin.contexts_made(), std::vector<std::string>{"context 0 made by cudaInitDevice flags=4"})
        << standin.log();
    batch_error(2);
    EXPECT_EQ(standin.contexts_made().size(), 1u) << standin.log();
}

// A full wave is the fill kernel's resident blocks on a multiprocessor, at
// the geometry it is launched with, times the multiprocessors; a query that
// fails says nothing, and leaves no error for the next batch.
TEST_F(CudaStandin, AFullWaveIsEveryMultiprocessorsResidentBlocks) {
    const gpu::Device& device = ctx->getAllDevices()[0];
    const auto cfg = hasher->params->toConfig(gpu::Type::ARGON2_ID, gpu::Version::ARGON2_VERSION_13);
    EXPECT_EQ(device.backend().fullWave(device, cfg), 16u * 82u);
    // The shared memory of the launch itself, not a figure of its own.
    const std::string query = "cudaOccupancyMaxActiveBlocksPerMultiprocessor block=64 shared=" +
                              std::to_string(gpu::KernelRuntime::Launch::local_bytes(2)) + "\n";
    EXPECT_NE(std::string(standin.log()).find(query), std::string::npos) << standin.log();
    for (const char* call : {"cudaOccupancyMaxActiveBlocksPerMultiprocessor", "cudaDeviceGetAttribute"}) {
        standin.fail(call, cudaErrorInvalidValue, 0);
        EXPECT_EQ(device.backend().fullWave(device, cfg), 0u) << call;
        EXPECT_NE(std::string(batch_error(2).what()).find("self-test failed"), std::string::npos) << call;
        hasher->release();
    }
}

// The kernels of the stand-in run nothing: the self-test must refuse its
// units, and every launch is checked on its own, after the error state was
// cleared.
TEST_F(CudaStandin, ACardThatComputesNothingFailsItsSelfTest) {
    const gpu::DeviceError e = batch_error(3);
    EXPECT_FALSE(e.sticky());
    EXPECT_NE(std::string(e.what()).find("GPU#0 (CUDA: Stand-in GPU (sm_86)): self-test failed"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("slot 0 of 3 (template path"), std::string::npos) << e.what();
    EXPECT_EQ(hasher->unit, nullptr);
    const std::vector<std::string> lines = standin.lines();
    size_t launches = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("launch ", 0) != 0) continue;
        ++launches;
        ASSERT_GT(i, 0u);
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i - 1], "cudaGetLastError") << "launch at line " << i << " without the error state cleared";
        EXPECT_EQ(lines[i + 1], "cudaGetLastError") << "launch at line " << i << " not checked";
    }
    EXPECT_EQ(launches, 12u) << "prepare, fill and tag for the first and the last slot on each stream";
}

// A failure is reported by the call that made it, says whether the context
// is lost, and a lost context comes back with a reset.
TEST_F(CudaStandin, FailuresAreReportedWhereTheyHappen) {
    const struct {
        const char* call;
        cudaError_t error;
        bool sticky;
        const char* says;
    } cases[] = {
        {"cudaMallocHost", cudaErrorMemoryAllocation, false,
         "CUDA cudaMallocHost failed: out of memory (cudaErrorMemoryAllocation)"},
        {"cudaMemGetInfo", cudaErrorInvalidValue, false,
         "CUDA cudaMemGetInfo (sizing the unit's buffers) failed: invalid argument (cudaErrorInvalidValue)"},
        {"__cudaLaunchKernel", cudaErrorInvalidValue, false,
         "CUDA argon2_prepare launch failed: invalid argument (cudaErrorInvalidValue)"},
        {"cudaStreamSynchronize", cudaErrorIllegalAddress, true,
         "CUDA cudaStreamSynchronize failed: an illegal memory access was encountered (cudaErrorIllegalAddress)"},
    };
    for (const auto& c : cases) {
        standin.fail(c.call, c.error, c.sticky);
        const gpu::DeviceError e = batch_error(2);
        EXPECT_EQ(e.sticky(), c.sticky) << c.call << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), c.says) << c.call;
        if (c.sticky) {
            EXPECT_EQ(batch_error(2).sticky(), true) << "a lost context fails every call until it is reset";
            standin.clear();
            hasher->reset_device();
            EXPECT_NE(std::string(standin.log()).find("cudaDeviceReset\n"), std::string::npos) << standin.log();
        }
        hasher->release();
        // What failed is gone: the next unit gets as far as its self-test.
        standin.clear();
        EXPECT_NE(std::string(batch_error(2).what()).find("self-test failed"), std::string::npos) << c.call;
        if (c.sticky) {
            EXPECT_EQ(standin.contexts_made(), std::vector<std::string>{"context 0 made by cudaInitDevice flags=4"})
                << "the context made again after the reset, with the same flags";
        }
    }
}

// Two batches on the device at once, one per stream, in the order mining
// keeps (stage k+1, start k+1, finish k), each with its own candidates. The
// stand-in runs what nothing orders side by side, a slice of one fill
// between slices of the other: fills that shared memory would hand back
// wrong tags, and a fill made to wait for the other's would never run
// beside it.
TEST_F(CudaStandin, BatchesInFlightFillSideBySideInMemoryOfTheirOwn) {
    standin.run_kernels(1);
    for (bool by_segment : {false, true}) {
        GpuHasher h(&ctx->getAllDevices()[0], by_segment, true);
        h.init(*ctx);
        h.build_unit(2);
        const unsigned long long before = standin.fills_side_by_side();
        std::vector<Candidates> rounds;
        for (uint64_t seed = 20; seed < 30; ++seed) rounds.emplace_back(round_template(), seed, 2);
        expect_batches_in_flight_hash_right(h, rounds, "bySegment=" + std::to_string(by_segment));
        EXPECT_GT(standin.fills_side_by_side(), before) << "no fill ran beside another, bySegment=" << by_segment;
    }
}

// Each stream mines every other batch, so the self-test checks the buffers
// of both, at a batch of one too: a unit one of whose streams computes a
// wrong tag must not mine.
TEST_F(CudaStandin, TheSelfTestChecksBothStreams) {
    standin.run_kernels(1);
    for (size_t batch : {1, 3})
        for (int stream : {1, 2}) {
            standin.break_stream(stream);
            const std::string what = batch_error(batch).what();
            EXPECT_NE(what.find("self-test failed"), std::string::npos)
                << "batch " << batch << ", stream " << stream << ": " << what;
            hasher->release();
        }
    standin.break_stream(0);
    std::vector<std::string> out;
    hasher->hash_batch({"x"}, out);
    EXPECT_EQ(out, std::vector<std::string>{oracle_pow_tag("x")});
}

// A worker must sleep while it waits, but some runtimes make the context
// with other flags than asked: the back end reads them once, when it makes
// the context, says so in one line when they are not blocking sync, and
// mines on.
TEST_F(CudaStandin, AContextWithoutBlockingSyncIsReportedOnce) {
    const struct {
        int flags;  // negative: the ones asked for
        std::string says;
    } cases[] = {
        {-1, ""},
        {cudaDeviceScheduleSpin,
         "[gpu] CUDA device 0: its context waits by spinning (cudaDeviceScheduleSpin), not by blocking sync as "
         "asked: a worker waiting for its batch may keep a CPU core busy\n"},
        {cudaDeviceScheduleAuto,
         "[gpu] CUDA device 0: its context waits by the driver's choice (cudaDeviceScheduleAuto), not by blocking "
         "sync as asked: a worker waiting for its batch may keep a CPU core busy\n"},
    };
    standin.run_kernels(1);
    // The thread's device, bound by an earlier test, went with its context.
    gpu::setDevice(ctx->getAllDevices()[0]);
    for (const auto& c : cases) {
        hasher->reset_device();  // the next unit makes the context anew
        standin.force_flags(c.flags);
        testing::internal::CaptureStderr();
        std::vector<std::string> one, two;
        hasher->hash_batch({"x"}, one);
        hasher->hash_batch({"x", "y"}, two);  // another unit on the same context
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.says) << c.flags;
        EXPECT_EQ(one, std::vector<std::string>{oracle_pow_tag("x")}) << c.flags;
        EXPECT_EQ(two, (std::vector<std::string>{oracle_pow_tag("x"), oracle_pow_tag("y")})) << c.flags;
    }
}

// Every unit reads its device's entry (its context, its count of units);
// listing the devices again while a unit lives would take the entry from
// under it, so that is refused until the unit has gone.
TEST_F(CudaStandin, DevicesAreListedAgainOnlyWithoutLiveUnits) {
    standin.run_kernels(1);
    std::vector<std::string> out, again;
    hasher->hash_batch({"x"}, out);
    gpu::Backend& backend = ctx->getAllDevices()[0].backend();
    EXPECT_THROW(backend.enumerate(), std::logic_error);
    hasher->hash_batch({"x"}, again);
    EXPECT_EQ(again, out) << "the unit mines on after the refused listing";
    hasher->release();
    EXPECT_EQ(backend.enumerate(), std::vector<std::string>{"CUDA: Stand-in GPU (sm_86)"});
    hasher->hash_batch({"x"}, again);
    EXPECT_EQ(again, out);
}

}  // namespace
