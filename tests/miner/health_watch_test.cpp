#include "miner/health_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using Step = HealthWatch::Step;

TEST(HealthWatch, GuardTable) {
    const struct {
        bool paused;
        std::optional<double> t;
        int limit;
        Step step;
    } cases[] = {
        {false, 84.9, 85, Step::Keep},   {false, 85.0, 85, Step::Keep},  {false, 85.1, 85, Step::Pause},
        {true, 80.0, 85, Step::Keep},    {true, 79.9, 85, Step::Resume}, {true, 90.0, 85, Step::Keep},
        {false, 99.0, 0, Step::Keep},    // no limit
        {true, 99.0, 0, Step::Resume},   // the limit turned off while paused
        {true, std::nullopt, 0, Step::Resume},
        {false, std::nullopt, 85, Step::Keep},  // a card that cannot tell is never paused for it
        {true, std::nullopt, 85, Step::Keep},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HealthWatch::guard(c.paused, c.t, c.limit), c.step) << c.paused << " " << c.t.value_or(-1);
}

// A card that heats up is paused with one line and resumed with one when it
// has cooled; what was read is what the status API shows. The test lets
// the watch read one temperature at a time.
TEST(HealthWatch, AHotCardIsPausedAndResumedWithOneLineEach) {
    const zembrel::gpu::Device device(nullptr, 2, 0, "card");
    const std::vector<double> temperatures = {70, 90, 86, 79, 79};
    std::mutex mu;
    std::condition_variable cv;
    size_t requested = 0, allowed = 0;
    std::atomic<bool> paused{false}, stop{false};
    auto reader = [&](const zembrel::gpu::Device&) {
        std::unique_lock<std::mutex> lock(mu);
        const size_t i = requested++;
        cv.notify_all();
        cv.wait(lock, [&] { return allowed > i || stop.load(); });
        zembrel::gpu::Health h;
        h.temperature_c = temperatures[std::min(i, temperatures.size() - 1)];
        h.power_w = 200;
        return h;
    };
    std::vector<bool> seen;
    ::testing::internal::CaptureStderr();
    {
        HealthWatch watch({{2, &device, &paused}}, 85, stop, reader, 1);
        for (size_t i = 0; i < temperatures.size(); ++i) {
            std::unique_lock<std::mutex> lock(mu);
            ++allowed;
            cv.notify_all();
            // The next read has begun: this one's verdict is in.
            cv.wait(lock, [&] { return requested > i + 1; });
            seen.push_back(paused.load());
        }
        EXPECT_EQ(watch.latest(0).power_w, 200.0);
        {
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
        }
        cv.notify_all();
    }
    EXPECT_EQ(seen, (std::vector<bool>{false, true, true, false, false}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[gpu] GPU#2 is at 90 C, above the limit of 85 C: paused until it cools below 80 C\n"
              "[gpu] GPU#2 cooled to 79 C: mining again\n");
}

// A health read stuck in the driver (NVML, a sysfs file that never answers)
// cannot hold the stop: finish() gives up within its bound, and joins a
// watch whose read comes back.
TEST(HealthWatch, AStuckReadHoldsTheStopOnlyWithinItsBound) {
    const zembrel::gpu::Device device(nullptr, 0, 0, "card");
    std::atomic<bool> pause{false}, stop{false}, let_go{false}, reading{false};
    auto reader = [&](const zembrel::gpu::Device&) {
        reading = true;
        while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return zembrel::gpu::Health();
    };
    HealthWatch watch({{0, &device, &pause}}, 0, stop, reader, 1);
    while (!reading.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(watch.finish(200));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    let_go = true;
    EXPECT_TRUE(watch.finish(10000));
}

}  // namespace
