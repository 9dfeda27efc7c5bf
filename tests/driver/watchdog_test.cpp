/*
 * Tests for the watchdog that times what can hang on each device. One table feeds Watchdog::judge
 * a device's state, the watchdog's limit and the current time, and checks the action it picks. The
 * other two tests run a live Watchdog over DeviceState objects and read what it writes to stderr.
 * They check that a hung device is marked and named once, that the miner is ended only when a
 * limit is set, and that a raised stop flag silences it.
 */
#include "driver/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "common/clock.h"

namespace {

using Kind = DeviceState::Kind;
using Act = Watchdog::Act;

// A device's state at a moment, as its thread would have left it.
DeviceState::View view(Kind kind, int64_t building_since, int64_t busy_since, bool first_batch, int64_t batch_ms) {
    DeviceState::View v;
    v.kind = kind;
    v.building_since_ms = building_since;
    v.busy_since_ms = busy_since;
    v.first_batch = first_batch;
    v.batch_ms = batch_ms;
    return v;
}

// What can hang is timed, each by its own limit; nothing else is.
TEST(Watchdog, JudgeTable) {
    // Large enough that every age in the table stays positive: the oldest, t - 600000, is 400000.
    const int64_t t = 1000000;  // now
    // A limit of 0 is the watchdog off: a batch or build past its bound is still marked hung but
    // never ends the miner. With a limit set, the miner ends once a hung batch has been out for
    // the limit (t - 60000 at 60000). A limit below the batch bound ends it at once (3000 at t -
    // 3000).
    const struct {
        const char* name;
        DeviceState::View v;
        int64_t limit_ms;
        Act act;
    } cases[] = {
        {"mining, nothing in flight", view(Kind::mining, 0, 0, false, 100), 60000, Act::none},
        {"failing: the rebuild's pause", view(Kind::failing, 0, 0, false, 100), 1000, Act::none},
        {"waiting for a chain", view(Kind::waiting, 0, 0, false, 100), 1000, Act::none},
        {"paused", view(Kind::paused, 0, 0, false, 100), 1000, Act::none},
        {"a batch within its bound", view(Kind::mining, 0, t - 9999, false, 100), 0, Act::none},
        {"a batch past its bound, watchdog off", view(Kind::mining, 0, t - 10000, false, 100), 0, Act::hung},
        {"a batch past its bound, before the limit", view(Kind::mining, 0, t - 10000, false, 100), 60000, Act::hung},
        {"a batch at the limit", view(Kind::hung, 0, t - 60000, false, 100), 60000, Act::end_miner},
        {"a limit shorter than the bound", view(Kind::mining, 0, t - 3000, false, 100), 3000, Act::end_miner},
        {"slow batches get a longer bound", view(Kind::mining, 0, t - 15000, false, 5000), 0, Act::none},
        {"... and are hung past it", view(Kind::mining, 0, t - 20000, false, 5000), 0, Act::hung},
        {"hung already: said once", view(Kind::hung, 0, t - 30000, false, 100), 0, Act::none},
        {"a slow kernel build is no hang", view(Kind::building, t - 140000, 0, false, 0), 60000, Act::none},
        {"a build past the build limit", view(Kind::building, t - 600000, 0, false, 0), 0, Act::hung},
        {"a build past the build limit ends the miner", view(Kind::building, t - 600000, 0, false, 0), 60000,
         Act::end_miner},
        {"the first batch after a build is timed like one", view(Kind::mining, 0, t - 50000, true, 0), 3000,
         Act::none},
        {"a stopped device", view(Kind::stopped, 0, t - 90000, false, 100), 1000, Act::none},
    };
    // Only the act of judge's result is compared; the name tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(Watchdog::judge(c.v, c.limit_ms, t).act, c.act) << c.name;
}

// A device whose batch is out past its bound is marked hung and named once,
// and the miner is ended only at the watchdog's limit; with the limit off
// it never is, and a batch that comes back makes the device mine again.
TEST(Watchdog, AHungDeviceIsMarkedAndNamedOnceAndEndsTheMinerAtItsLimit) {
    DeviceState stuck, busy;
    stuck.enter(Kind::mining, steady_ms());
    // Started 11000 ms ago, past the 10000 ms at which the table marks a mining batch hung; busy's
    // batch starts now and must stay mining.
    stuck.batch_started(steady_ms() - 11000);
    busy.enter(Kind::mining, steady_ms());
    busy.batch_started(steady_ms());
    std::atomic<int> ends{0};
    // Never raised here, so the watchdog keeps judging until it is destroyed.
    const std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    {
        // The numbers 0 and 3 are what the device is called in the message ("GPU#3"). A limit of 0
        // turns ending off, so ends must stay 0.
        Watchdog dog({{0, &busy}, {3, &stuck}}, 0, stop, [&] { ++ends; });
        // Waits at most 100 × 20 ms = 2 s for the first look to mark stuck hung.
        for (int i = 0; i < 100 && stuck.kind() != Kind::hung; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A device named again on a later look would show as a second line in the captured stderr.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // two more looks
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The rfind at 0 is a starts-with test; the elapsed figure that follows starts with the digit
    // 1, as the batch has been out just over 11000 ms.
    EXPECT_EQ(said.rfind("[gpu] GPU#3 hung: no batch finished in 1", 0), 0u) << said;
    // Exactly one line in all: stuck named once, busy never.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(stuck.kind(), Kind::hung);
    EXPECT_EQ(busy.kind(), Kind::mining);
    EXPECT_EQ(ends.load(), 0) << "--watchdog 0 never ends the miner";
    // A finished batch takes the device from hung back to mining.
    stuck.batch_finished(steady_ms(), false);
    EXPECT_EQ(stuck.kind(), Kind::mining) << "the batch came back";

    std::promise<void> ended;
    // Out 2000 ms against a 2000 ms limit, so the first look already reaches the limit and calls
    // the ending callback.
    stuck.batch_started(steady_ms() - 2000);
    ::testing::internal::CaptureStderr();
    {
        Watchdog dog({{3, &stuck}}, 2000, stop, [&] { ended.set_value(); });
        // Up to 10 s for the callback to set the promise; the block's end then destroys the
        // watchdog.
        ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    const std::string last = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(last.rfind("[gpu] GPU#3 hung: no batch finished in ", 0), 0u) << last;
}

// Once the miner stops, the stop bounds the devices itself.
TEST(Watchdog, JudgesNothingOnceTheMinerStops) {
    DeviceState stuck;
    // stuck never entered a kind, and its batch has been out 60000 ms, far past any bound, so only
    // the raised stop keeps it from being judged.
    stuck.batch_started(steady_ms() - 60000);
    const std::atomic<bool> stop{true};
    ::testing::internal::CaptureStderr();
    {
        Watchdog dog({{0, &stuck}}, 1000, stop, [] { ADD_FAILURE() << "ended the miner during the stop"; });
        // As long as the earlier test allows for more looks, so a look that judged anything would
        // have written to stderr by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    // Not even a hung line: nothing is named while the miner stops.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
