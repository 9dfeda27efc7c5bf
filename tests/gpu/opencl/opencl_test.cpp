// The GPU kernel, run on whatever OpenCL devices this machine has (PoCL runs
// it on the CPU), against libargon2 and the known-answer file.
#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "chain/hex.h"
#include "gpu/hashing/gpu_hasher.h"
#include "gpu/opencl/ocl_api.h"
#include "gpu/opencl/opencl_backend.h"
#include "gpu/hashing/reference_hash.h"
#include "support/pow_oracle.h"
#include "support/template_check.h"

namespace {

using namespace zembrel;

// scripts/test installs PoCL and sets ZEMBREL_REQUIRE_OPENCL, so there a
// missing OpenCL device is a failure rather than a skip.
#define REQUIRE_OPENCL_DEVICE(ctx)                                                         \
    if ((ctx).getAllDevices().empty()) {                                                   \
        if (std::getenv("ZEMBREL_REQUIRE_OPENCL")) FAIL() << "no OpenCL device found";     \
        GTEST_SKIP() << "no OpenCL device on this machine";                                \
    }

std::unique_ptr<gpu::GlobalContext> opencl_context(const std::string& options = "") {
    std::vector<std::unique_ptr<gpu::Backend>> backends;
    backends.push_back(gpu::make_opencl_backend(false, options));
    return std::make_unique<gpu::GlobalContext>(std::move(backends));
}

TEST(OpenCl, KnownAnswersInEveryKernelMode) {
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    std::ifstream in(ZEMBREL_TEST_DATA "/argon2id_kat.txt");
    std::vector<std::string> passwords, expected, tags;
    for (std::string pw_hex, tag; in >> pw_hex >> tag;) {
        const auto bytes = hexToBytes(pw_hex == "-" ? "" : pw_hex);
        passwords.emplace_back(bytes.begin(), bytes.end());
        expected.push_back(tag);
    }
    ASSERT_GE(passwords.size(), 16u);
    for (bool by_segment : {false, true})
        for (bool precompute : {false, true}) {
            GpuHasher h(&ctx->getAllDevices()[0], by_segment, precompute);
            h.init(*ctx);
            h.hash_batch(passwords, tags);
            EXPECT_EQ(tags, expected) << "bySegment=" << by_segment << " precompute=" << precompute;
        }
}

TEST(OpenCl, RandomisedAgainstLibargon2AtSeveralBatchSizes) {
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    const char* env_seed = std::getenv("ZEMBREL_TEST_SEED");
    const uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10) : std::random_device{}();
    std::cout << "[ seed     ] ZEMBREL_TEST_SEED=" << seed << "\n";
    std::mt19937_64 rng(seed);
    // The sanitizers instrument the host side only, which small batches cover
    // as well as large ones; the large ones show chunking and offsets.
#ifdef ZEMBREL_SANITIZED
    const std::vector<size_t> batches = {1, 2, 3};
#else
    const std::vector<size_t> batches = {1, 2, 3, 33, 64};
#endif
    for (int mode = 0; mode < 4; ++mode)
    for (size_t batch : batches) {
        std::vector<std::string> passwords(batch), tags;
        for (auto& p : passwords) {
            p.resize(rng() % 300);
            for (auto& c : p) c = static_cast<char>(rng());
        }
        const bool by_segment = mode & 1, precompute = mode & 2;
        GpuHasher h(&ctx->getAllDevices()[0], by_segment, precompute);
        h.init(*ctx);
        h.hash_batch(passwords, tags);
        ASSERT_EQ(tags.size(), batch);
        for (size_t i = 0; i < batch; ++i)
            EXPECT_EQ(tags[i], oracle_pow_tag(passwords[i]))
                << "seed " << seed << " batch " << batch << " slot " << i << " bySegment=" << by_segment
                << " precompute=" << precompute;
    }
}

// Parameters beyond the miner's: several passes (the v1.3 xor), four lanes,
// secret and associated data: the RFC's own vector.
TEST(OpenCl, Rfc9106VectorThroughTheDeviceLayer) {
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    const std::vector<uint8_t> salt(16, 2), secret(8, 3), ad(12, 4);
    const std::string pwd(32, '\x01');
    for (bool by_segment : {false, true})
        for (bool precompute : {false, true}) {
            gpu::Argon2Params params(32, salt.data(), salt.size(), secret.data(), secret.size(), ad.data(),
                                     ad.size(), 3, 32, 4);
            gpu::ProgramContext program(ctx.get(), ctx->getAllDevices(), gpu::Type::ARGON2_ID,
                                        gpu::Version::ARGON2_VERSION_13);
            gpu::ProcessingUnit unit(&program, &params, &ctx->getAllDevices()[0], 2, by_segment, precompute);
            unit.setPassword(0, pwd.data(), pwd.size());
            unit.setPassword(1, pwd.data(), pwd.size());
            unit.beginProcessing();
            unit.endProcessing();
            for (size_t slot = 0; slot < 2; ++slot) {
                uint8_t tag[32];
                unit.getHash(slot, tag);
                EXPECT_EQ(hexLower(tag, 32), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
            }
        }
}

TEST(OpenCl, HasherContract) {
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    GpuHasher h(&ctx->getAllDevices()[0], false, true);
    h.init(*ctx);
    const std::string warm = "{\"msg\":\"warmup\"}";
    const std::string warm_tag = "6de2abe5637d94887c8fe3c66374962584d08a8e86a26e3ce92cb36f56f3d20c";
    std::vector<std::string> out(5, "x");
    h.hash_batch({warm, warm}, out);
    const gpu::ProcessingUnit* unit = h.unit.get();
    h.hash_batch({warm, warm}, out);
    EXPECT_EQ(h.unit.get(), unit);
    h.hash_batch({warm, warm, warm}, out);
    EXPECT_EQ(h.unitBatch, 3u);
    EXPECT_EQ(out, std::vector<std::string>(3, warm_tag));
    h.release();
    EXPECT_EQ(h.unit, nullptr);
    h.hash_batch({warm}, out);
    EXPECT_EQ(out, std::vector<std::string>(1, warm_tag));
    EXPECT_TRUE(h.hits_need_cpu_check());
}

TEST(OpenCl, TemplatedBatchesHashLikeTheirPasswords) {
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    GpuHasher h(&ctx->getAllDevices()[0], false, true);
    h.init(*ctx);
    expect_template_hashes_equal_plain_ones(h);
}

// A kernel built wrong must not mine: the unit's self-test refuses it and
// says where. Each break is one a self-test of whole passwords in the first
// slot alone would have missed, but for the first.
TEST(OpenCl, SelfTestRejectsABrokenKernel) {
    const struct {
        const char* option;
        size_t batch;
        const char* says;
    } cases[] = {
        {"-DZEMBREL_SELFTEST_BREAK", 1, "slot 0 of 1 (template path, prefix of 0 bytes, numbers 7, 18446744073709551615"},
        // Only the way mined passwords go (H0 finished on the device).
        {"-DZEMBREL_SELFTEST_BREAK_TEMPLATE", 2, "slot 0 of 2 (template path"},
        // Only deep in the batch.
        {"-DZEMBREL_SELFTEST_BREAK_LAST_SLOT", 4,
         "slot 3 of 4 (template path, prefix of 200 bytes, numbers 18446744073709551615, 5, 10000000000000000000, "
         "pieces of 0, 32752 and 32784 bytes)"},
    };
    for (const auto& c : cases) {
        auto ctx = opencl_context(c.option);
        REQUIRE_OPENCL_DEVICE(*ctx);
        GpuHasher h(&ctx->getAllDevices()[0], false, true);
        h.init(*ctx);
        std::vector<std::string> out;
        try {
            h.hash_batch(std::vector<std::string>(c.batch, "x"), out);
            ADD_FAILURE() << c.option << ": a broken kernel passed its self-test";
        } catch (const gpu::DeviceError& e) {
            const std::string what = e.what();
            EXPECT_FALSE(e.sticky());
            EXPECT_NE(what.find("GPU#0 (OpenCL: "), std::string::npos) << what;
            EXPECT_NE(what.find("self-test failed"), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.option << ": " << what;
        }
        EXPECT_EQ(h.unit, nullptr);
    }
}

// Two batches on the device at once, one per queue, in the order that keeps
// it busiest (stage k+1, start k+1, finish k): each queue fills in memory
// of its own, and nothing orders one queue's fill after the other's, so
// the device runs them side by side. Every batch has its own candidates,
// so tags that come back for the wrong batch, from the wrong buffers or
// from memory the other batch wrote show; a size change midway rebuilds
// the unit.
TEST(OpenCl, BatchesInFlightOnTwoQueues) {
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    for (bool by_segment : {false, true}) {
        GpuHasher h(&ctx->getAllDevices()[0], by_segment, true);
        h.init(*ctx);
        std::vector<Candidates> rounds;
        uint64_t seed = 10;
        for (size_t n : {3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2}) rounds.emplace_back(round_template(), seed++, n);
        expect_batches_in_flight_hash_right(h, rounds, "bySegment=" + std::to_string(by_segment));
    }
}

// Whether an OpenCL failure needs the context reset: a shortage does not
// (the tuner keys on "out of memory" and the unit is rebuilt), a failed
// kernel, seen at the next wait, does.
TEST(OpenCl, WhichFailuresAreSticky) {
    const struct {
        cl_int err;
        bool after_run, sticky, out_of_memory;
    } cases[] = {
        {CL_MEM_OBJECT_ALLOCATION_FAILURE, false, false, true},
        {CL_OUT_OF_RESOURCES, false, false, true},
        {CL_OUT_OF_RESOURCES, true, true, false},
        {CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST, true, true, false},
        {CL_DEVICE_NOT_AVAILABLE, false, true, false},
        {CL_INVALID_COMMAND_QUEUE, false, true, false},
        {CL_INVALID_CONTEXT, true, true, false},
        {CL_INVALID_KERNEL_ARGS, false, false, false},
        {CL_BUILD_PROGRAM_FAILURE, false, false, false},
        {-9999, true, true, false},
        {-9999, false, false, false},
    };
    for (const auto& c : cases) {
        try {
            gpu::ocl::check(c.err, "clSomething", c.after_run);
            ADD_FAILURE() << c.err << " passed";
        } catch (const gpu::DeviceError& e) {
            EXPECT_EQ(e.sticky(), c.sticky) << c.err << " after_run=" << c.after_run << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find("out of memory") != std::string::npos, c.out_of_memory) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("OpenCL clSomething failed: ", 0), 0u) << e.what();
        }
    }
}

// The largest single buffer the first OpenCL device allows.
cl_ulong first_device_max_allocation() {
    const gpu::ocl::Api* a = gpu::ocl::api();
    cl_uint n = 0;
    if (!a || a->clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS) return 0;
    std::vector<cl_platform_id> platforms(n);
    a->clGetPlatformIDs(n, platforms.data(), nullptr);
    for (cl_platform_id p : platforms) {
        cl_device_id d;
        cl_uint found = 0;
        if (a->clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, &found) != CL_SUCCESS || found == 0) continue;
        cl_ulong bytes = 0;
        a->clGetDeviceInfo(d, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof bytes, &bytes, nullptr);
        return bytes;
    }
    return 0;
}

// Offsets past 4 GiB in one buffer must not wrap: 264 hashes of 16 MiB, slot
// 256 starting at exactly 4 GiB. Minutes of work and 4.2 GiB of memory, so
// only in the full standing checks.
TEST(OpenCl, OneBufferBeyondFourGiB) {
    const char* full = std::getenv("ZEMBREL_FULL_CHECKS");
    if (!full || std::string(full) != "1")
        GTEST_SKIP() << "264 hashes in one 4.1 GiB buffer: only with ZEMBREL_FULL_CHECKS=1";
    auto ctx = opencl_context();
    REQUIRE_OPENCL_DEVICE(*ctx);
    const size_t n = 264;
    const cl_ulong needed = cl_ulong(n) * kPowMemoryBytes;
    if (first_device_max_allocation() < needed)
        GTEST_SKIP() << "the OpenCL device allows no single buffer of " << needed << " bytes";
    GpuHasher h(&ctx->getAllDevices()[0], false, true);
    h.init(*ctx);
    const Candidates c(round_template(), 99, n);
    std::vector<std::string> out;
    h.stage_batch(c.tmpl, c.numbers);
    h.start_staged();
    h.finish_batch(out);
    ASSERT_EQ(out.size(), n);
    for (size_t slot : {size_t(0), size_t(255), size_t(256), size_t(263)})
        EXPECT_EQ(out[slot], oracle_pow_tag(c.tmpl.password(&c.numbers[2 * slot]))) << "slot " << slot;
}

}  // namespace
