// Catches a device that stops finishing batches (a hung driver call or
// kernel): the process would otherwise live on at 0 H/s, and a supervisor
// (systemd's Restart=on-failure) would never restart it. When a device has
// shown no progress for the limit, the watchdog says which and what it saw
// and calls its action, which in the miner flushes the console and exits
// with status 7.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class Watchdog {
public:
    struct Device {
        int gpu_index = 0;
        // Steady-clock time of the device's last progress (a batch finished,
        // or the device had nothing to do); 0 while it is not watched (its
        // worker has not started, or has returned).
        const std::atomic<int64_t>* progress_ms = nullptr;
    };
    // The first device with no progress for limit_ms at now_ms, if any;
    // progress before since_ms counts as made at since_ms.
    static std::optional<size_t> hung(const std::vector<Device>& devices, int64_t limit_ms, int64_t now_ms,
                                      int64_t since_ms = 0);

    // Looks every half second; on a hung device writes the line
    // "[gpu] GPU#N hung: no batch finished in S s" to standard error and
    // calls on_hung once. A limit of 0 watches nothing. Once stop is set, a
    // device that has not finished its batch within stop_limit_ms of the
    // stop (or the limit, if shorter) is hung too: a hung card, tuning or
    // mining, cannot hold the stop forever.
    Watchdog(std::vector<Device> devices, int64_t limit_ms, const std::atomic<bool>& stop,
             std::function<void()> on_hung, int64_t stop_limit_ms = kStopLimitMs);
    ~Watchdog();
    static constexpr int64_t kStopLimitMs = 10000;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void run();

    const std::vector<Device> devices_;
    const int64_t limit_ms_;
    const std::atomic<bool>& stop_;
    const int64_t stop_limit_ms_;
    const std::function<void()> on_hung_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};
