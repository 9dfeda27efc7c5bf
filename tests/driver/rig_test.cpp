// The stop of a rig's devices, each in the state its thread left it in: the
// stop is bounded whatever a device does, a build is never called hung, and a
// batch that outlives its bound is named and gives status 7.
#include "driver/rig.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "driver/run.h"
#include "support/scripted_backend.h"

namespace {

using Kind = DeviceState::Kind;

class RigStop : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::unique_ptr<zembrel::gpu::Backend>> backends;
        backends.push_back(std::make_unique<ScriptedBackend>(script));
        global = std::make_unique<zembrel::gpu::GlobalContext>(std::move(backends));
    }
    // A device thread that puts its device in a state, then stays there until
    // the test lets it go; with quits_at_stop it returns at the stop instead.
    void device(PerGpu& g, const std::function<void(DeviceState&)>& enter, bool quits_at_stop) {
        g.thread = std::thread([this, &g, enter, quits_at_stop] {
            enter(g.worker->state);
            entered.fetch_add(1);
            while (!(quits_at_stop ? stop.load() : let_go.load()))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            g.ended = true;
        });
    }
    // Stops a rig of these devices and gives the status, the time it took
    // and what it said.
    struct Outcome {
        int status;
        bool abandoned;
        int64_t took_ms;
        std::string said;
        Kind state;
    };
    Outcome stop_one(const std::function<void(DeviceState&)>& enter, bool quits_at_stop) {
        Rig rig({0}, global->getAllDevices());
        PerGpu& g = *rig.devices()[0];
        device(g, enter, quits_at_stop);
        while (entered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::testing::internal::CaptureStderr();
        const int64_t t0 = steady_ms();
        stop = true;
        Outcome o;
        o.status = rig.stop(kBoundMs);
        o.took_ms = steady_ms() - t0;
        o.said = ::testing::internal::GetCapturedStderr();
        o.abandoned = rig.abandoned();
        o.state = g.worker->state.kind();
        // The test's own threads are joined before the rig goes.
        let_go = true;
        if (g.thread.joinable()) g.thread.join();
        return o;
    }

    static constexpr int64_t kBoundMs = 400;
    Script script;
    std::unique_ptr<zembrel::gpu::GlobalContext> global;
    std::atomic<bool> stop{false}, let_go{false};
    std::atomic<int> entered{0};
};

TEST_F(RigStop, EachDeviceIsBoundedByWhatItIsDoing) {
    const int64_t now = steady_ms();
    const struct {
        const char* name;
        std::function<void(DeviceState&)> enter;
        bool quits_at_stop;
        int status;
        bool abandoned;
        int64_t at_least_ms, at_most_ms;
        std::string said;
    } cases[] = {
        {"a device that returns at the stop", [](DeviceState& s) { s.enter(Kind::mining, steady_ms()); }, true, 0,
         false, 0, kBoundMs, ""},
        {"a build is left at once and not called hung",
         [](DeviceState& s) { s.enter(Kind::building, steady_ms()); }, false, 0, true, 0, kBoundMs / 2, ""},
        {"the first batch after a build: waited for, then left quietly",
         [](DeviceState& s) {
             s.built();
             s.enter(Kind::mining, steady_ms());
             s.batch_started(steady_ms());
         },
         false, 0, true, kBoundMs, 5 * kBoundMs, ""},
        {"a batch that outlives its bound is hung",
         [now](DeviceState& s) {
             s.enter(Kind::mining, now);
             s.batch_started(now);
         },
         false, kExitDeviceHung, true, kBoundMs, 5 * kBoundMs, "[gpu] GPU#0 hung: no batch finished in "},
    };
    for (const auto& c : cases) {
        stop = false;
        let_go = false;
        entered = 0;
        const Outcome o = stop_one(c.enter, c.quits_at_stop);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.abandoned, c.abandoned) << c.name;
        EXPECT_GE(o.took_ms, c.at_least_ms) << c.name;
        EXPECT_LE(o.took_ms, c.at_most_ms) << c.name;
        EXPECT_EQ(o.said.rfind(c.said, 0), 0u) << c.name << ": " << o.said;
        if (c.status == kExitDeviceHung) {
            EXPECT_EQ(o.state, Kind::hung) << c.name;
        }
    }
}

// Every device gets its bound from the stop, not one after the other: a
// rig of three stuck devices stops within one bound.
TEST_F(RigStop, DevicesAreWaitedForSideBySide) {
    Rig rig({0, 0, 0}, global->getAllDevices());
    for (const auto& g : rig.devices())
        device(*g, [](DeviceState& s) { s.batch_started(steady_ms()); }, false);
    while (entered.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::testing::internal::CaptureStderr();
    stop = true;
    const int64_t t0 = steady_ms();
    EXPECT_EQ(rig.stop(kBoundMs), kExitDeviceHung);
    EXPECT_LT(steady_ms() - t0, 2 * kBoundMs);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
    let_go = true;
    for (const auto& g : rig.devices()) g->thread.join();
}

}  // namespace
