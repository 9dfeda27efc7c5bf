#include "gpu/tuning/autotune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "support/scripted_backend.h"

namespace {

namespace gpu = zembrel::gpu;

// A device whose hash rate, memory and failures a case scripts. Time is a
// counter (ms): each batch advances it by 8000 / calls(batch) ms, so a batch B
// measures exactly B * calls(B) / 8 H/s over the default 8 s window.
struct Rig {
    Script script;
    double now = 0;
    std::atomic<bool> stop{false};
    std::function<int(size_t)> calls = [](size_t) { return 8; };  // rate = B
    DeviceState state;
    std::atomic<uint64_t> errors{0};
    std::unique_ptr<gpu::GlobalContext> ctx;
    std::unique_ptr<GpuHasher> hasher;
    int warmup_seconds = 3;

    explicit Rig(const std::string& drills = "") {
        std::vector<std::unique_ptr<gpu::Backend>> backends;
        backends.push_back(std::make_unique<ScriptedBackend>(script));
        ctx = std::make_unique<gpu::GlobalContext>(std::move(backends), drills);
        hasher = std::make_unique<GpuHasher>(&ctx->getAllDevices()[0], false, true);
        hasher->init(*ctx);
        script.free_bytes = 100ull << 30;
        script.on_process = [this](size_t batch) { now += 8000 / calls(batch); };
    }

    static int64_t clock(void* self) { return int64_t(static_cast<Rig*>(self)->now); }

    // Runs the tuner; returns its result and leaves its lines in lines.
    int tune(int start = 128, int max = 2048, double factor = 1.15, double tolerance = 0.02,
             TuneMode mode = TuneMode::Steps) {
        TuneHooks hooks;
        hooks.now_ms = &Rig::clock;
        hooks.user = this;
        hooks.stop = &stop;
        hooks.state = &state;
        hooks.errors = &errors;
        ::testing::internal::CaptureStderr();
        int result = 0;
        try {
            result = autotune_batch(*hasher, start, max, factor, 8, warmup_seconds, tolerance, mode, hooks);
        } catch (...) {
            ::testing::internal::GetCapturedStderr();
            throw;
        }
        std::istringstream in(::testing::internal::GetCapturedStderr());
        lines.clear();
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return result;
    }
    std::vector<std::string> lines;
};

std::vector<std::string> measured(std::initializer_list<std::pair<int, long>> steps) {
    std::vector<std::string> out;
    for (auto [b, r] : steps) out.push_back("[tune] B=" + std::to_string(b) + " -> " + std::to_string(r) + " H/s");
    return out;
}

TEST(Autotune, DefaultSequenceGrowsToTheMaximum) {
    Rig rig;
    EXPECT_EQ(rig.tune(), 2048);
    const int expected[] = {128, 148, 171, 197, 227, 262, 302, 348, 401, 462, 532,
                            612, 704, 810, 932, 1072, 1233, 1418, 1631, 1876, 2048};
    ASSERT_EQ(rig.lines.size(), std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(rig.lines[i], measured({{expected[i], expected[i]}})[0]);
    EXPECT_EQ(rig.lines.back(), "[tune] best BATCH=2048 (2048 H/s)");
    EXPECT_EQ(rig.hasher->unit, nullptr) << "the hasher must be released at the end";
    EXPECT_EQ(rig.hasher->program, nullptr);
}

TEST(Autotune, CasesTable) {
    const double gain_148 = (148.0 * 8 / 8 - 128.0 * 8 / 8) / (128.0 * 8 / 8);  // with rate = B
    const struct {
        const char* name;
        std::function<void(Rig&)> setup;
        int start, max;
        double tolerance;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"memory caps below the start batch (the faster start batch is over the cap)",
         [](Rig& r) { r.script.free_bytes = 100ull << 25; },  // 100 slots of two batches -> cap 85
         128, 2048, 0.02, 85,
         {"[tune] VRAM cap -> maxBatch=85", "[tune] B=128 -> 128 H/s", "[tune] B=85 -> 85 H/s",
          "[tune] best BATCH=85 (85 H/s)"}},
        {"a cap of 5 is raised to 8", [](Rig& r) { r.script.free_bytes = 6ull << 25; }, 8, 2048, 0.02, 8,
         {"[tune] VRAM cap -> maxBatch=8", "[tune] B=8 -> 8 H/s", "[tune] best BATCH=8 (8 H/s)"}},
        {"failed memory query leaves the maximum", [](Rig& r) { r.script.free_bytes = 0; }, 1000, 1100, 0.02, 1100,
         {"[tune] B=1000 -> 1000 H/s", "[tune] B=1100 -> 1100 H/s", "[tune] best BATCH=1100 (1100 H/s)"}},
        {"max equal to start", [](Rig&) {}, 128, 128, 0.02, 128,
         {"[tune] B=128 -> 128 H/s", "[tune] best BATCH=128 (128 H/s)"}},
        {"gain below tolerance keeps the new batch", [](Rig&) {}, 128, 2048, 0.2, 148,
         {"[tune] B=128 -> 128 H/s", "[tune] B=148 -> 148 H/s", "[tune] best BATCH=148 (148 H/s)"}},
        {"gain exactly at tolerance goes on", [](Rig&) {}, 128, 171, gain_148, 171,
         {"[tune] B=128 -> 128 H/s", "[tune] B=148 -> 148 H/s", "[tune] B=171 -> 171 H/s",
          "[tune] best BATCH=171 (171 H/s)"}},
        {"a slower last step ends the search but the faster batch is kept",
         [](Rig& r) { r.calls = [](size_t b) { return b == 148 ? 5 : 8; }; },  // 148 -> 92.5 H/s
         128, 2048, 0.02, 128,
         {"[tune] B=128 -> 128 H/s", "[tune] B=148 -> 92 H/s", "[tune] best BATCH=128 (128 H/s)"}},
        {"the fastest of several steps is kept",
         [](Rig& r) { r.calls = [](size_t b) { return b == 171 ? 10 : b == 197 ? 6 : 8; }; },
         128, 2048, 0.02, 171,
         {"[tune] B=128 -> 128 H/s", "[tune] B=148 -> 148 H/s", "[tune] B=171 -> 213 H/s",
          "[tune] B=197 -> 172 H/s", "[tune] best BATCH=171 (213 H/s)"}},
        {"out of memory at 704 after 612",
         [](Rig& r) {
             r.script.on_create = [](size_t b) {
                 if (b == 704) throw std::runtime_error("cudaMalloc: out of memory");
             };
         },
         532, 2048, 0.02, 612,
         {"[tune] B=532 -> 532 H/s", "[tune] B=612 -> 612 H/s", "[tune] B=704 -> OOM, stop grow",
          "[tune] best BATCH=612 (612 H/s)"}},
        {"other error while growing",
         [](Rig& r) {
             r.script.on_create = [](size_t b) {
                 if (b == 148) throw std::runtime_error("device lost");
             };
         },
         128, 2048, 0.02, 128,
         {"[tune] B=128 -> 128 H/s", "[tune] B=148 -> error: device lost", "[tune] best BATCH=128 (128 H/s)"}},
        {"failed first measurement retried at half",
         [](Rig& r) {
             r.script.on_create = [](size_t b) {
                 if (b == 300) throw std::runtime_error("no");
             };
         },
         300, 150, 0.02, 150,
         {"[tune] B=300 -> error: no; measuring again at B=150", "[tune] B=150 -> 150 H/s",
          "[tune] best BATCH=150 (150 H/s)"}},
        {"failed small first measurement retried at 8",
         [](Rig& r) {
             r.script.on_create = [](size_t b) {
                 if (b == 10) throw 42;  // not even a std::exception
             };
         },
         10, 8, 0.02, 8,
         {"[tune] B=10 -> error; measuring again at B=8", "[tune] B=8 -> 8 H/s", "[tune] best BATCH=8 (8 H/s)"}},
        {"an out-of-memory start is measured again within the largest batch allowed",
         [](Rig& r) {
             r.script.on_create = [](size_t b) {
                 if (b > 40) throw std::runtime_error("clCreateBuffer: out of memory");
             };
         },
         128, 32, 0.02, 32,
         {"[tune] B=128 -> OOM; measuring again at B=32", "[tune] B=32 -> 32 H/s", "[tune] best BATCH=32 (32 H/s)"}},
        {"stop during the first measurement",
         [](Rig& r) {
             r.script.on_process = [&r](size_t) {
                 r.now += 1000;
                 r.stop = true;
             };
         },
         128, 2048, 0.02, 128, {"[tune] B=128 -> 0 H/s", "[tune] best BATCH=128 (0 H/s)"}},
        {"stop during a later measurement",
         [](Rig& r) {
             r.script.on_process = [&r](size_t b) {
                 r.now += 1000;
                 if (b == 171) r.stop = true;
             };
         },
         128, 2048, 0.02, 148,
         {"[tune] B=128 -> 128 H/s", "[tune] B=148 -> 148 H/s", "[tune] B=171 -> 0 H/s",
          "[tune] best BATCH=148 (148 H/s)"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.setup(rig);
        EXPECT_EQ(rig.tune(c.start, c.max, 1.15, c.tolerance), c.result) << c.name;
        EXPECT_EQ(rig.lines, c.lines) << c.name;
    }
}

// A device whose context was lost is reset before the tuner goes on: the
// retried first measurement, and the worker after a failed step, get a
// device that works. Each step here starts 12 batches: 3 of warm-up, 8
// measured, and one still running when the step's time is up, whose loss
// the next step finds.
TEST(Autotune, StickyFailuresResetTheDevice) {
    const struct {
        const char* drills;
        int start, max, result;
        std::vector<std::string> lines;
    } cases[] = {
        {"sticky@1", 300, 150, 150,
         {"[tune] B=300 -> error: GPU#0 (Scripted GPU 0): drill: the device's context was lost in batch 1 "
          "(ZEMBREL_FAULT sticky@1); every call fails until the device is reset; measuring again at B=150",
          "[tune] B=150 -> 150 H/s", "[tune] best BATCH=150 (150 H/s)"}},
        {"sticky@12", 128, 2048, 128,
         {"[tune] B=128 -> 128 H/s",
          "[tune] B=148 -> error: GPU#0 (Scripted GPU 0): drill: the device's context was lost in batch 12 "
          "(ZEMBREL_FAULT sticky@12); every call fails until the device is reset",
          "[tune] best BATCH=128 (128 H/s)"}},
    };
    for (const auto& c : cases) {
        Rig rig(c.drills);
        EXPECT_EQ(rig.tune(c.start, c.max), c.result) << c.drills;
        EXPECT_EQ(rig.lines, c.lines) << c.drills;
        std::vector<std::string> out;
        EXPECT_NO_THROW(rig.hasher->hash_batch({"x"}, out)) << c.drills << ": the device was left broken";
    }
}

// A measurement that failed is counted with the device's errors, and the
// device is left tuning with nothing in flight: an out-of-memory step while
// growing is the search finding the memory's edge, not a failure.
TEST(Autotune, FailedMeasurementsAreCounted) {
    const struct {
        const char* name;
        std::function<void(size_t)> on_create;
        int start;
        uint64_t errors;
    } cases[] = {
        {"none", nullptr, 128, 0},
        {"the first measurement", [](size_t b) { if (b == 128) throw std::runtime_error("lost"); }, 128, 1},
        {"an out-of-memory first measurement",
         [](size_t b) { if (b == 128) throw std::runtime_error("out of memory"); }, 128, 1},
        {"a growth step", [](size_t b) { if (b == 148) throw std::runtime_error("lost"); }, 128, 1},
        {"out of memory while growing", [](size_t b) { if (b == 148) throw std::runtime_error("out of memory"); },
         128, 0},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.script.on_create = c.on_create;
        rig.tune(c.start, 2048, 1.15, 0.5);
        EXPECT_EQ(rig.errors.load(), c.errors) << c.name;
        const DeviceState::View v = rig.state.read();
        EXPECT_EQ(v.kind, DeviceState::Kind::tuning) << c.name;
        EXPECT_EQ(DeviceState::pending(v, 0).what, DeviceState::Pending::nothing) << c.name;
    }
}

TEST(Autotune, RetriedFirstMeasurementThatFailsAgainThrows) {
    Rig rig;
    rig.script.on_create = [](size_t) { throw std::runtime_error("broken device"); };
    EXPECT_THROW(rig.tune(), std::runtime_error);
}

// The exact throughput of a closed queueing network (mean-value analysis)
// with n hashes in it: each visits `servers` queues of equal demand (a card's
// memory channels) and spends `delay` seconds where nothing queues (its
// processors' work between requests). Balanced queues make the rate climb
// past its knee slowly, over hundreds of hashes, as a card's does; a single
// bottleneck would reach its bound within a few dozen past the knee and
// leave no search to test.
std::vector<double> closed_network_rates(int servers, double demand, double delay, int max_n) {
    std::vector<double> rate(size_t(max_n) + 1, 0.0);
    double queue = 0;  // at each server, with one hash fewer
    for (int n = 1; n <= max_n; ++n) {
        const double residence = demand * (1 + queue);
        rate[size_t(n)] = n / (delay + servers * residence);
        queue = rate[size_t(n)] * residence;
    }
    return rate;
}

// A card on that curve: 12 channels bound it to 100,000 H/s, 512 hashes'
// worth of them is spent in its processors (the knee is near 524), a full
// wave is 384 hashes. It takes two batches at once and template batches, and
// each batch B takes B / rate(B) of virtual time.
struct SaturatingRig : Rig {
    static constexpr int kMax = 2048;
    std::vector<double> curve = closed_network_rates(12, 1e-5, 512e-5, kMax);
    std::vector<int> measured;  // every batch whose unit was built, in order

    explicit SaturatingRig(const std::string& drills = "") : Rig(drills) {
        // The stand-in runs at its rate from its first batch: a shorter warm-up
        // changes no measurement, and each step costs the test a quarter less.
        warmup_seconds = 1;
        script.finishes_h0 = true;
        script.in_flight = 2;
        script.full_wave = 384;
        script.on_process = [this](size_t batch) { now += 1000.0 * double(batch) / curve[batch]; };
        script.on_create = [this](size_t batch) { measured.push_back(int(batch)); };
    }
    double best_rate() const { return *std::max_element(curve.begin(), curve.end()); }
};

// Steps stops at its first flat step, 2.7 % short of the curve's top;
// Saturate, from a full wave and past its first flat steps, ends within 1 %
// of it. Both measure the way the worker mines.
TEST(Autotune, BothModesOnASaturatingCard) {
    const struct {
        TuneMode mode;
        std::vector<int> measured;
        int result;
        double short_of_best;  // at most this far below the curve's best rate
    } cases[] = {
        {TuneMode::Steps, {128, 148, 171, 197, 227, 262, 302, 348, 401, 462, 532, 612, 704, 810}, 810, 0.03},
        {TuneMode::Saturate, {384, 442, 509, 586, 674, 776, 893, 1027, 1182, 1360}, 1360, 0.01},
    };
    for (const auto& c : cases) {
        SaturatingRig rig;
        const int result = rig.tune(128, SaturatingRig::kMax, 1.15, 0.02, c.mode);
        const char* name = tune_mode_name(c.mode);
        EXPECT_EQ(rig.measured, c.measured) << name;
        EXPECT_EQ(result, c.result) << name;
        EXPECT_GE(rig.curve[size_t(result)], (1 - c.short_of_best) * rig.best_rate()) << name;
        EXPECT_EQ(rig.script.most_running, 2u) << name << ": the next batch starts before the oldest is waited for";
        EXPECT_GT(rig.script.template_batches, 0u) << name << ": the batches go as templates";
    }
}

// Where Saturate starts and stops when the memory, the back end or a
// measurement has its say; failures follow the same rules as in Steps.
TEST(Autotune, SaturateWithinItsLimits) {
    const struct {
        const char* name;
        std::function<void(SaturatingRig&)> setup;
        std::vector<int> measured;
        int result;
        uint64_t errors;
        std::vector<std::string> said;  // among its lines
        const char* drills = "";
    } cases[] = {
        {"the memory caps the start below a full wave",
         [](SaturatingRig& r) { r.script.free_bytes = 706ull << 24; },  // cap 300 (32 MiB a slot)
         {300}, 300, 0, {"[tune] VRAM cap -> maxBatch=300", "[tune] a full wave of the device is 384 hashes"}},
        {"the memory caps the growth", [](SaturatingRig& r) { r.script.free_bytes = 1412ull << 24; },  // cap 600
         {384, 442, 509, 586, 600}, 600, 0, {"[tune] VRAM cap -> maxBatch=600"}},
        // Where a search starts is what these show; the memory ends them early.
        {"fault drills in force (none falls in the search) hide no full wave",
         [](SaturatingRig& r) { r.script.free_bytes = 1412ull << 24; },  // cap 600
         {384, 442, 509, 586, 600}, 600, 0, {}, "error@1000000"},
        {"no full wave known: from the start batch",
         [](SaturatingRig& r) {
             r.script.full_wave = 0;
             r.script.free_bytes = 706ull << 24;  // cap 300
         },
         {128, 148, 171, 197, 227, 262, 300}, 300, 0, {"[tune] the device's full wave is unknown; starting at B=128"}},
        {"a failed step ends the search at the fastest batch measured",
         [](SaturatingRig& r) {
             r.script.on_create = [&r](size_t b) {
                 r.measured.push_back(int(b));
                 if (b == 586) throw std::runtime_error("device lost");
             };
         },
         {384, 442, 509, 586}, 509, 1, {"[tune] B=586 -> error: device lost"}},
        {"out of memory while growing ends it too, uncounted",
         [](SaturatingRig& r) {
             r.script.on_create = [&r](size_t b) {
                 r.measured.push_back(int(b));
                 if (b == 586) throw std::runtime_error("cudaMalloc: out of memory");
             };
         },
         {384, 442, 509, 586}, 509, 0, {"[tune] B=586 -> OOM, stop grow"}},
        {"a failed first measurement is made again at half the wave",
         [](SaturatingRig& r) {
             r.script.on_create = [&r](size_t b) {
                 r.measured.push_back(int(b));
                 if (b == 384) throw std::runtime_error("no");
             };
             r.script.free_bytes = 1412ull << 24;  // cap 600
         },
         {384, 192, 221, 255, 294, 339, 390, 449, 517, 595, 600}, 600, 1,
         {"[tune] B=384 -> error: no; measuring again at B=192"}},
    };
    for (const auto& c : cases) {
        SaturatingRig rig(c.drills);
        c.setup(rig);
        EXPECT_EQ(rig.tune(128, SaturatingRig::kMax, 1.15, 0.02, TuneMode::Saturate), c.result) << c.name;
        EXPECT_EQ(rig.measured, c.measured) << c.name;
        EXPECT_EQ(rig.errors.load(), c.errors) << c.name;
        for (const std::string& line : c.said)
            EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(), line), rig.lines.end()) << c.name << ": " << line;
        EXPECT_EQ(rig.lines.back().rfind("[tune] best BATCH=" + std::to_string(c.result) + " (", 0), 0u) << c.name;
    }
}

}  // namespace
