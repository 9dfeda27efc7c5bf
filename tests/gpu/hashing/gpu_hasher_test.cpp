#include "gpu/hashing/gpu_hasher.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>


#include "gpu/cpu/cpu_backend.h"
#include "support/pow_oracle.h"
#include "support/template_check.h"

namespace {

using namespace zembrel;

const std::string kWarmupTag = "6de2abe5637d94887c8fe3c66374962584d08a8e86a26e3ce92cb36f56f3d20c";

class GpuHasherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::unique_ptr<gpu::Backend>> backends;
        backends.push_back(gpu::make_cpu_backend());
        ctx = std::make_unique<gpu::GlobalContext>(std::move(backends));
        hasher = std::make_unique<GpuHasher>(&ctx->getAllDevices()[0], false, true);
        hasher->init(*ctx);
    }
    std::unique_ptr<gpu::GlobalContext> ctx;
    std::unique_ptr<GpuHasher> hasher;
};

// The CPU device, counting the units built on it: a pointer the allocator
// hands back may be the same for a unit built again.
class CountingBackend : public gpu::Backend {
public:
    CountingBackend() : cpu_(gpu::make_cpu_backend()) {}
    const char* name() const override { return cpu_->name(); }
    std::vector<std::string> enumerate() override { return cpu_->enumerate(); }
    std::unique_ptr<gpu::UnitImpl> createUnit(const gpu::Device& d, const argon2::Config& c, size_t batch, bool s,
                                              bool p) override {
        ++built;
        return cpu_->createUnit(d, c, batch, s, p);
    }
    bool memInfo(const gpu::Device& d, size_t* f, size_t* t) override { return cpu_->memInfo(d, f, t); }
    void synchronize(const gpu::Device& d) override { cpu_->synchronize(d); }
    int built = 0;

private:
    std::unique_ptr<gpu::Backend> cpu_;
};

TEST(GpuHasherUnits, BuiltOnceAndRebuiltOnlyWhenTheBatchSizeChanges) {
    auto counting = std::make_unique<CountingBackend>();
    CountingBackend& device = *counting;
    std::vector<std::unique_ptr<gpu::Backend>> backends;
    backends.push_back(std::move(counting));
    gpu::GlobalContext ctx(std::move(backends));
    GpuHasher hasher(&ctx.getAllDevices()[0], false, true);
    hasher.init(ctx);

    std::vector<std::string> out = {"stale"};
    hasher.hash_batch({}, out);
    EXPECT_TRUE(out.empty());
    device.built = 0;

    std::vector<std::string> batch(2, "{\"msg\":\"warmup\"}");
    EXPECT_FALSE(hasher.has_unit(2));
    hasher.build_unit(2);
    EXPECT_EQ(device.built, 1);
    EXPECT_TRUE(hasher.has_unit(2));
    for (int i = 0; i < 3; ++i) hasher.hash_batch(batch, out);
    // The templated path, in its three steps, uses the same unit.
    const gpu::PasswordTemplate tmpl(std::vector<std::string>{"{\"n\":", "}"});
    const std::vector<uint64_t> numbers = {1, 2};
    for (int i = 0; i < 3; ++i) {
        hasher.stage_batch(tmpl, numbers);
        hasher.start_staged();
        hasher.finish_batch(out);
    }
    EXPECT_EQ(device.built, 1) << "the unit was built again for a batch of the same size";

    batch.resize(3, "{\"msg\":\"warmup\"}");
    hasher.hash_batch(batch, out);
    hasher.hash_batch(batch, out);
    EXPECT_EQ(device.built, 2);
    EXPECT_TRUE(hasher.has_unit(3));
    EXPECT_FALSE(hasher.has_unit(2));
    ASSERT_EQ(out.size(), 3u);
    for (const auto& t : out) EXPECT_EQ(t, kWarmupTag);
    hasher.release();
    EXPECT_FALSE(hasher.has_unit(3));
    hasher.hash_batch(batch, out);
    EXPECT_EQ(device.built, 3) << "a released hasher builds its unit again";
}

TEST_F(GpuHasherTest, TemplatedBatchesHashLikeTheirPasswords) {
    expect_template_hashes_equal_plain_ones(*hasher);
    // Both threading modes of the CPU device.
    GpuHasher by_segment(&ctx->getAllDevices()[0], true, false);
    by_segment.init(*ctx);
    expect_template_hashes_equal_plain_ones(by_segment);
}

TEST_F(GpuHasherTest, OutputListIsResizedToTheBatch) {
    const std::vector<std::string> two = {"", std::string("a\0b", 3)};
    for (size_t before : {0u, 1u, 2u, 7u}) {
        std::vector<std::string> out(before, "x");
        hasher->hash_batch(two, out);
        ASSERT_EQ(out.size(), 2u);
        for (const auto& t : out) {
            ASSERT_EQ(t.size(), 64u);
            EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
        EXPECT_NE(out[0], out[1]);
    }
}

TEST_F(GpuHasherTest, ReleaseDropsStateAndTheNextBatchIsCorrect) {
    std::vector<std::string> out;
    hasher->hash_batch({"{\"msg\":\"warmup\"}"}, out);
    hasher->release();
    EXPECT_EQ(hasher->unit, nullptr);
    EXPECT_EQ(hasher->program, nullptr);
    EXPECT_EQ(hasher->unitBatch, 0u);
    hasher->hash_batch({"{\"msg\":\"warmup\"}", "{\"msg\":\"warmup\"}"}, out);
    EXPECT_EQ(out, std::vector<std::string>(2, kWarmupTag));
}

// The worker keeps the device busy with two batches started at once; on a
// device that runs one at a time the first is finished before the second
// starts, and each finish still hands back the oldest batch's tags.
TEST_F(GpuHasherTest, StartedBatchesFinishInOrder) {
    const Candidates a(round_template(), 1, 2), b(round_template(), 2, 2), c(round_template(), 3, 3);
    std::vector<std::string> out;
    hasher->stage_batch(a.tmpl, a.numbers);
    hasher->start_staged();
    hasher->stage_batch(b.tmpl, b.numbers);
    hasher->start_staged();
    hasher->stage_batch(c.tmpl, c.numbers);
    EXPECT_THROW(hasher->start_staged(), std::logic_error) << "a third batch in flight";
    EXPECT_THROW(hasher->hash_batch({"x"}, out), std::logic_error) << "a batch beside started ones";
    hasher->finish_batch(out);
    EXPECT_EQ(out, a.expected());
    // A batch of another size rebuilds the unit: the running one is finished first.
    hasher->start_staged();
    hasher->finish_batch(out);
    EXPECT_EQ(out, b.expected());
    hasher->finish_batch(out);
    EXPECT_EQ(out, c.expected());
    EXPECT_THROW(hasher->finish_batch(out), std::logic_error) << "nothing left to finish";
}

// A unit that cannot get its working memory throws, and says "out of memory"
// (the tuner keys on those words). Run in a child so the address-space limit
// does not touch the rest of the tests.
TEST_F(GpuHasherTest, AllocationFailureIsAnOutOfMemoryException) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory alone is beyond any small address-space limit; "
                    "the plain build runs this test";
#endif
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Room for small allocations above what the process already maps,
        // but less than one hash's 16 MiB: a limit below the current size
        // would fail the first heap growth anywhere, not the working memory.
        unsigned long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) _exit(4);
        rlimit lim{};
        getrlimit(RLIMIT_AS, &lim);
        lim.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (8u << 20);
        setrlimit(RLIMIT_AS, &lim);
        int code = 3;
        try {
            std::vector<std::string> out;
            hasher->hash_batch({"x"}, out);
            code = 1;
        } catch (const std::exception& e) {
            code = std::string(e.what()).find("out of memory") != std::string::npos ? 0 : 2;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no exception, 2: exception without \"out of memory\", 4: no /proc/self/statm";
}

}  // namespace
