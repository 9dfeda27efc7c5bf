#include "driver/watchdog.h"

#include <gtest/gtest.h>

#include <future>

#include "common/clock.h"

namespace {

TEST(Watchdog, HungTable) {
    std::atomic<int64_t> a{0}, b{0};
    const std::vector<Watchdog::Device> devices{{0, &a}, {3, &b}};
    const struct {
        int64_t a, b, now;
        std::optional<size_t> hung;
    } cases[] = {
        {0, 0, 100000, std::nullopt},    // neither watched yet (still tuning)
        {1000, 0, 60999, std::nullopt},  // just inside the limit
        {1000, 0, 61000, 0},
        {50000, 2000, 62000, 1},
        {50000, 70000, 100000, std::nullopt},
    };
    for (const auto& c : cases) {
        a = c.a;
        b = c.b;
        EXPECT_EQ(Watchdog::hung(devices, 60000, c.now), c.hung) << c.a << " " << c.b << " " << c.now;
    }
}

// A device that keeps making progress is left alone; one that stops is
// named once and the action runs.
TEST(Watchdog, ADeviceThatStopsIsNamedAndTheActionRuns) {
    std::atomic<int64_t> busy{steady_ms()}, stuck{steady_ms()};
    std::atomic<bool> run_busy{true};
    std::thread ticker([&] {
        while (run_busy) {
            busy = steady_ms();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::promise<void> fired;
    int calls = 0;
    const std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    {
        Watchdog dog({{0, &busy}, {1, &stuck}}, 1000, stop, [&] {
            if (++calls == 1) fired.set_value();
        });
        ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[gpu] GPU#1 hung: no batch finished in 1 s\n");
    EXPECT_EQ(calls, 1);
    run_busy = false;
    ticker.join();
}

// After a stop, a device gets a short while to finish, not the whole limit:
// the miner must not outlive Ctrl-C by a minute for a hung card.
TEST(Watchdog, AStopShortensTheLimit) {
    std::atomic<int64_t> stuck{steady_ms()};
    std::atomic<bool> stop{false};
    std::promise<void> fired;
    std::future<void> f = fired.get_future();
    ::testing::internal::CaptureStderr();
    {
        Watchdog dog({{0, &stuck}}, 3600 * 1000, stop, [&] { fired.set_value(); }, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "no stop, no hang yet";
        stop = true;
        EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[gpu] GPU#0 hung: no batch finished in"),
              std::string::npos);
}

}  // namespace
