// Catches a device whose work stops coming back (a hung driver call or
// kernel): the process would otherwise live on at 0 H/s, and a supervisor
// (systemd's Restart=on-failure) would never restart it. It times only what
// can hang, as the device's state tells it: a batch in flight, and (by a
// longer limit of its own) a unit's build and the first batch after one,
// whose first launch may compile kernels. A pause, a rebuild's wait or a
// device with no chain to mine on is never hung.
//
// A batch that is out by the device's own bound (at least 10 s, longer when
// its batches take longer) makes the device hung: its state says so and one
// line names it. When --watchdog is on, a batch out by that limit (or a build
// by the build limit) ends the miner, whose supervisor then restarts it.
// Once the miner stops the watchdog judges nothing: the stop bounds each
// device itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/device/device_state.h"

class Watchdog {
public:
    struct Device {
        int gpu_index = 0;
        DeviceState* state = nullptr;
    };
    enum class Act { none, hung, end_miner };
    struct Judgement {
        Act act = Act::none;
        int64_t for_ms = 0;  // how long the work in question has been going
    };
    // What to do about a device in state v at now_ms, with --watchdog at
    // limit_ms (0: never end the miner).
    static Judgement judge(const DeviceState::View& v, int64_t limit_ms, int64_t now_ms);
    // The line that names a hung device.
    static std::string hung_line(int gpu_index, const DeviceState::View& v, int64_t for_ms);

    // Looks every half second. On a hung device writes its line and marks
    // it; when the miner is to end, writes the line and calls end_miner once.
    Watchdog(std::vector<Device> devices, int64_t limit_ms, const std::atomic<bool>& stop,
             std::function<void()> end_miner);
    ~Watchdog();
    // A new --watchdog (0: never end the miner), from the next look on.
    void set_limit_ms(int64_t limit_ms) { limit_ms_.store(limit_ms); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void run();

    const std::vector<Device> devices_;
    std::atomic<int64_t> limit_ms_;
    const std::atomic<bool>& stop_;
    const std::function<void()> end_miner_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};
