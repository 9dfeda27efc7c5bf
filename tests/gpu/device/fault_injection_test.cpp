// Fault drills through GpuHasher on real back ends: the drill only decides
// that a call fails; the batches, the release, the reset and the rebuild
// that follow are the real ones, and their tags are checked against libargon2.
#include "gpu/device/fault_injection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "gpu/cpu/cpu_backend.h"
#include "gpu/hashing/gpu_hasher.h"
#ifdef ZEMBREL_WITH_OPENCL
#include "gpu/opencl/opencl_backend.h"
#endif
#include "support/pow_oracle.h"
#include "support/scripted_backend.h"

namespace {

namespace gpu = zembrel::gpu;
using Kind = gpu::FaultPlan::Kind;

// Drills come back in the order they are written, two kinds may share one batch, and an empty text
// arms nothing. 999999999999999999 is accepted as a batch, while 1000000000000000000 in the bad
// list below is refused.
TEST(FaultPlan, Parsing) {
    const struct {
        const char* text;
        std::vector<std::pair<Kind, uint64_t>> drills;
    } good[] = {
        {"", {}},
        {"error@3", {{Kind::Error, 3}}},
        {"sticky@1", {{Kind::Sticky, 1}}},
        {"error@3,hang@20", {{Kind::Error, 3}, {Kind::Hang, 20}}},
        {"hang@2,error@2,sticky@999999999999999999", {{Kind::Hang, 2}, {Kind::Error, 2}, {Kind::Sticky, 999999999999999999}}},
    };
    for (const auto& c : good) {
        const gpu::FaultPlan plan = gpu::parse_fault_plan(c.text);
        ASSERT_EQ(plan.drills.size(), c.drills.size()) << c.text;
        for (size_t i = 0; i < c.drills.size(); ++i) {
            EXPECT_EQ(plan.drills[i].kind, c.drills[i].first) << c.text;
            EXPECT_EQ(plan.drills[i].batch, c.drills[i].second) << c.text;
        }
    }
    // Each rejection must begin with the offending entry in quotes and list the accepted forms. A
    // stray or doubled comma yields an empty entry, shown as ''. Batch 0, signs, trailing text,
    // inner spaces and capitalised or unknown kinds are all refused.
    const struct {
        const char* text;
        const char* entry;  // named in the error
    } bad[] = {
        {"error", "'error'"},          {"error@", "'error@'"},         {"error@0", "'error@0'"},
        {"error@-1", "'error@-1'"},    {"error@3x", "'error@3x'"},     {"Error@3", "'Error@3'"},
        {"crash@3", "'crash@3'"},      {"error@ 3", "'error@ 3'"},     {"@3", "'@3'"},
        {"error@3,", "''"},            {",error@3", "''"},             {"error@3,,hang@4", "''"},
        {"error@1000000000000000000", "'error@1000000000000000000'"},
    };
    for (const auto& c : bad) {
        try {
            gpu::parse_fault_plan(c.text);
            // Reached only when parsing returned instead of throwing.
            ADD_FAILURE() << c.text << " accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // rfind(entry, 0) == 0 holds only when the message starts with the quoted entry, not
            // when it merely contains it.
            EXPECT_EQ(what.rfind(c.entry, 0), 0u) << what;
            EXPECT_NE(what.find("error@N, sticky@N or hang@N"), std::string::npos) << what;
        }
    }
}

// The drills the settings name are armed on the devices they select; a bad
// one stops the listing.
TEST(FaultPlan, FromTheSettings) {
    gpu::DeviceSettings settings;
    settings.backend = "cpu";
    settings.fault_drills = "error@1";
    {
        // The inner braces destroy this context before the second one is built from the same
        // settings.
        gpu::GlobalContext ctx(settings);
        EXPECT_EQ(ctx.drills(), "error@1");
        GpuHasher h(&ctx.getAllDevices()[0], false, true);
        h.init(ctx);
        std::vector<std::string> out;
        // The first call on the device is its batch 1, so this very first hash_batch meets the
        // drill.
        EXPECT_THROW(h.hash_batch({"x"}, out), gpu::DeviceError);
    }
    // 'hang' has no @N, so the context constructor fails with the parse error that names that
    // entry.
    settings.fault_drills = "error@1,hang";
    try {
        gpu::GlobalContext ctx(settings);
        ADD_FAILURE() << "a bad drill was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'hang'"), std::string::npos) << e.what();
    }
}

// Batches count per device, over every unit the device had.
TEST(FaultPlan, BatchesAreCountedPerDevice) {
    Script script;
    std::vector<std::unique_ptr<gpu::Backend>> backends;
    backends.push_back(std::make_unique<ScriptedBackend>(script, 2));
    // Every device the scripted back end lists gets its own hasher below, all armed with the same
    // plan.
    gpu::GlobalContext ctx(std::move(backends), "error@2");
    std::vector<std::unique_ptr<GpuHasher>> hashers;
    for (const gpu::Device& d : ctx.getAllDevices()) {
        hashers.push_back(std::make_unique<GpuHasher>(&d, false, true));
        hashers.back()->init(ctx);
    }
    std::vector<std::string> out;
    // Batch 1 passes on each device, because one hasher's batch does not advance another device's
    // count.
    for (auto& h : hashers) h->hash_batch({"a"}, out);
    for (auto& h : hashers) {
        // Batch 2 fails on every device. release() drops the unit, but the device's count carries
        // over to the next unit it builds.
        EXPECT_THROW(h->hash_batch({"a"}, out), gpu::DeviceError);
        h->release();
    }
    // Batch 3 on a rebuilt unit runs clean.
    for (auto& h : hashers) EXPECT_NO_THROW(h->hash_batch({"a", "b"}, out));
}

// Any other name falls back to the CPU back end, including "opencl" in a build without
// ZEMBREL_WITH_OPENCL.
std::unique_ptr<gpu::Backend> make_backend(const std::string& name) {
#ifdef ZEMBREL_WITH_OPENCL
    if (name == "opencl") return gpu::make_opencl_backend(false);
#endif
    return gpu::make_cpu_backend();
}

// The drills on each back end this machine can run, as the worker meets them.
class Drill : public ::testing::TestWithParam<std::string> {
protected:
    // Builds a fresh context with these drills and a hasher on device 0. GTEST_SKIP and FAIL only
    // leave this helper, so every caller must check IsSkipped() and HasFatalFailure() and return.
    void arm(const std::string& drills) {
        std::vector<std::unique_ptr<gpu::Backend>> backends;
        backends.push_back(make_backend(GetParam()));
        ctx = std::make_unique<gpu::GlobalContext>(std::move(backends), drills);
        if (ctx->getAllDevices().empty()) {
            if (std::getenv("ZEMBREL_REQUIRE_OPENCL")) FAIL() << "no " << GetParam() << " device found";
            GTEST_SKIP() << "no " << GetParam() << " device on this machine";
        }
        hasher = std::make_unique<GpuHasher>(&ctx->getAllDevices()[0], false, true);
        hasher->init(*ctx);
    }
    // One batch of two candidates, the worker's way; its tags.
    std::vector<std::string> batch(const Candidates& c) {
        // Takes the staged path in its three steps, the same path the worker uses.
        hasher->stage_batch(c.tmpl, c.numbers);
        hasher->start_staged();
        std::vector<std::string> out;
        hasher->finish_batch(out);
        return out;
    }
    std::unique_ptr<gpu::GlobalContext> ctx;
    std::unique_ptr<GpuHasher> hasher;
};

TEST_P(Drill, ErrorFailsOneBatchOnce) {
    arm("error@2");
    if (IsSkipped() || HasFatalFailure()) return;
    const Candidates first(round_template(), 1, 2), second(round_template(), 2, 2), third(round_template(), 3, 2);
    // Two in flight, the order that keeps a GPU busiest.
    hasher->stage_batch(first.tmpl, first.numbers);
    hasher->start_staged();
    hasher->stage_batch(second.tmpl, second.numbers);
    hasher->start_staged();
    std::vector<std::string> out;
    // This first finish returns batch 1's tags, even though batch 2 was started before it.
    hasher->finish_batch(out);
    EXPECT_EQ(out, first.expected());
    try {
        // Batch 2's failure shows up at its finish and is expected not to be sticky.
        hasher->finish_batch(out);
        ADD_FAILURE() << "batch 2 did not fail";
    } catch (const gpu::DeviceError& e) {
        EXPECT_FALSE(e.sticky());
        EXPECT_NE(std::string(e.what()).find("GPU#0 ("), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("drill: batch 2 failed (ZEMBREL_FAULT error@2)"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(out, first.expected()) << "a failed batch must leave the output alone";
    // After release, the next batch builds a new unit and, as batch 3, runs clean.
    hasher->release();
    EXPECT_EQ(batch(third), third.expected());
}

TEST_P(Drill, StickyFailsEveryCallUntilTheDeviceIsReset) {
    arm("sticky@2");
    if (IsSkipped() || HasFatalFailure()) return;
    const Candidates c(round_template(), 4, 2);
    // Batch 1 passes; the sticky drill fires at batch 2.
    EXPECT_EQ(batch(c), c.expected());
    // Each wrapped call must throw a DeviceError that is sticky and names the drill.
    auto expect_sticky = [&](const char* when, auto&& call) {
        try {
            call();
            ADD_FAILURE() << when << ": no failure";
        } catch (const gpu::DeviceError& e) {
            EXPECT_TRUE(e.sticky()) << when << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("ZEMBREL_FAULT sticky@2"), std::string::npos) << e.what();
        }
    };
    expect_sticky("batch 2", [&] { batch(c); });
    // Releasing the unit is not enough: the next one cannot even be built.
    hasher->release();
    expect_sticky("rebuild after release", [&] { batch(c); });
    expect_sticky("plain batch", [&] {
        std::vector<std::string> out;
        hasher->hash_batch({"x"}, out);
    });
    size_t free = 0, total = 0;
    // memGetInfo answers for the calling thread's current device, so the device is selected first.
    gpu::setDevice(*hasher->device);
    EXPECT_NE(gpu::memGetInfo(&free, &total), 0) << "the memory query of a lost device must fail";
    // Only the reset clears the lost state.
    hasher->reset_device();
    EXPECT_EQ(batch(c), c.expected());
    // A second clean batch shows the drill does not fire again after the reset.
    EXPECT_EQ(batch(c), c.expected());
}

TEST_P(Drill, HangHoldsTheWaitUntilReleased) {
    arm("hang@2");
    if (IsSkipped() || HasFatalFailure()) return;
    const Candidates first(round_template(), 5, 2), second(round_template(), 6, 2);
    EXPECT_EQ(batch(first), first.expected());
    hasher->stage_batch(second.tmpl, second.numbers);
    hasher->start_staged();
    // Nothing may be held before the wait starts, so any count seen below belongs to this batch.
    ASSERT_EQ(gpu::hung_batches(), 0u);
    std::vector<std::string> out;
    // finish_batch blocks on the held batch, so it runs on another thread while this one watches.
    auto waiting = std::async(std::launch::async, [&] { hasher->finish_batch(out); });
    // Polls in 1 ms steps, for about 10 s at most, until the hold registers.
    for (int ms = 0; gpu::hung_batches() == 0 && ms < 10000; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (gpu::hung_batches() == 0) {
        // Nothing held it: the wait ends by itself, and the test says so.
        waiting.get();
        FAIL() << "batch 2 was not held";
    }
    // The wait is expected to still be blocked 200 ms after the hold was seen.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    gpu::release_hung_batches();
    waiting.get();
    EXPECT_EQ(gpu::hung_batches(), 0u);
    EXPECT_EQ(out, second.expected()) << "a released batch finishes as it would have";
}

// Several drills on one device, each at its own batch.
TEST_P(Drill, SeveralDrillsInOnePlan) {
    arm("error@1,sticky@3");
    if (IsSkipped() || HasFatalFailure()) return;
    const Candidates c(round_template(), 7, 2);
    // Returns -1 when the batch passes, otherwise the error's sticky flag as 0 or 1.
    auto sticky_of = [&]() -> int {
        try {
            batch(c);
            return -1;
        } catch (const gpu::DeviceError& e) {
            return e.sticky();
        }
    };
    // Batch 1 meets the plain error.
    EXPECT_EQ(sticky_of(), 0);
    hasher->release();
    // Batch 2 has no drill and runs on a rebuilt unit.
    EXPECT_EQ(batch(c), c.expected());
    // Batch 3 meets the sticky drill.
    EXPECT_EQ(sticky_of(), 1);
    hasher->reset_device();
    EXPECT_EQ(batch(c), c.expected());
}

// Each instance is named after its back end, for example
// Backends/Drill.ErrorFailsOneBatchOnce/cpu.
INSTANTIATE_TEST_SUITE_P(Backends, Drill,
                         ::testing::Values("cpu"
#ifdef ZEMBREL_WITH_OPENCL
                                           ,
                                           "opencl"
#endif
                                           ),
                         [](const auto& info) { return info.param; });

// A device whose context was lost comes back only when nothing holds the
// old one: a reset asked for while another unit lives waits for it.
TEST(FaultDrill, ResetWaitsForTheLastUnitOnTheDevice) {
    Script script;
    std::vector<std::unique_ptr<gpu::Backend>> backends;
    backends.push_back(std::make_unique<ScriptedBackend>(script));
    gpu::GlobalContext ctx(std::move(backends), "sticky@2");
    // Both hashers are on device 0, so they share its batch count and its lost state.
    GpuHasher a(&ctx.getAllDevices()[0], false, true), b(&ctx.getAllDevices()[0], false, true);
    a.init(ctx);
    b.init(ctx);
    std::vector<std::string> out;
    a.hash_batch({"x"}, out);
    EXPECT_THROW(b.hash_batch({"x"}, out), gpu::DeviceError);  // batch 2 of the device
    b.reset_device();                                          // a's unit is still alive
    // The reset is still waiting on a's live unit, so b keeps failing.
    EXPECT_THROW(b.hash_batch({"x"}, out), gpu::DeviceError);
    a.release();
    // Releasing a lets the pending reset complete, and b's next batch runs clean.
    EXPECT_NO_THROW(b.hash_batch({"x"}, out));
}

}  // namespace
