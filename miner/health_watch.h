// Each card's health (temperature, power, fan, clock), read every few
// seconds by a thread of its own for the status API, and the temperature
// limit: a card above it pauses its worker until it has cooled 5 C below,
// with one line each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gpu/device/platform.h"

class HealthWatch {
public:
    struct Card {
        int gpu_index = 0;
        const zembrel::gpu::Device* device = nullptr;
        std::atomic<bool>* pause = nullptr;  // the worker's request to pause: set while too hot
    };
    using Reader = std::function<zembrel::gpu::Health(const zembrel::gpu::Device&)>;

    enum class Step { Keep, Pause, Resume };
    // What the limit asks of a card (paused or not) at this temperature; a
    // limit of 0, or a temperature that cannot be read, changes nothing.
    static Step guard(bool paused, std::optional<double> temperature_c, int limit_c);
    static constexpr int kCoolingMargin = 5;
    static constexpr int64_t kPollMs = 5000;

    // Reads at once, then every poll_ms until stop is set.
    HealthWatch(std::vector<Card> cards, int temp_limit_c, const std::atomic<bool>& stop,
                Reader reader = zembrel::gpu::read_health, int64_t poll_ms = kPollMs);
    // Joins the thread: a watch whose finish() gave false must not be destroyed.
    ~HealthWatch();
    // After the stop: waits up to within_ms for the thread to end and joins
    // it. False when it is still in a read (a driver call that never
    // returns): it is left to the process's end then.
    bool finish(int64_t within_ms);
    HealthWatch(const HealthWatch&) = delete;
    HealthWatch& operator=(const HealthWatch&) = delete;

    // The last reading of card i.
    zembrel::gpu::Health latest(size_t i) const;
    // A new temperature limit (0: off), from the next reading on.
    void set_limit(int limit_c) { limit_.store(limit_c); }

private:
    void run();
    void read_all();

    const std::vector<Card> cards_;
    std::atomic<int> limit_;
    const std::atomic<bool>& stop_;
    const Reader reader_;
    const int64_t poll_ms_;
    mutable std::mutex mu_;
    std::vector<zembrel::gpu::Health> latest_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
