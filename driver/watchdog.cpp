/*
 * Every half second, takes a snapshot of each device's state and judges it. judge picks the limit
 * for the pending work: the build limit for a build, or the device's batch bound otherwise. run
 * then marks the device hung and prints its line. Once the --watchdog limit is passed, it also
 * calls end_miner and returns, which ends the thread. While the stop flag is set, no device is
 * judged.
 */
#include "driver/watchdog.h"

#include <algorithm>
#include <iostream>

#include "common/background_thread.h"
#include "common/clock.h"

Watchdog::Judgement Watchdog::judge(const DeviceState::View& v, int64_t limit_ms, int64_t now_ms) {
    const DeviceState::Pending p = DeviceState::pending(v, now_ms);
    Judgement j;
    j.for_ms = p.for_ms;
    if (p.what == DeviceState::Pending::nothing) return j;
    const bool build = p.what == DeviceState::Pending::build;
    const int64_t hung_after = build ? DeviceState::kBuildLimitMs : DeviceState::batch_bound_ms(v);
    // A build gets at least kBuildLimitMs before it ends the miner, even when the --watchdog limit
    // is shorter: with limit_ms below kBuildLimitMs, the build still ends it only at
    // kBuildLimitMs.
    const int64_t end_after = build ? std::max(limit_ms, DeviceState::kBuildLimitMs) : limit_ms;
    // Ending the miner is tested first, so a device already marked hung can still end it; limit_ms
    // 0 skips this branch entirely.
    if (limit_ms > 0 && p.for_ms >= end_after) j.act = Act::end_miner;
    else if (p.for_ms >= hung_after && v.kind != DeviceState::Kind::hung) j.act = Act::hung;
    return j;
}

std::string Watchdog::hung_line(int gpu_index, const DeviceState::View& v, int64_t for_ms) {
    const std::string gpu = "[gpu] GPU#" + std::to_string(gpu_index) + " hung: ";
    const std::string secs = std::to_string(for_ms / 1000) + " s";
    if (v.building_since_ms) return gpu + "its unit has been building for " + secs + "\n";
    return gpu + "no batch finished in " + secs + "\n";
}

Watchdog::Watchdog(std::vector<Device> devices, int64_t limit_ms, const std::atomic<bool>& stop,
                   std::function<void()> end_miner)
    : devices_(std::move(devices)), limit_ms_(limit_ms), stop_(stop), end_miner_(std::move(end_miner)) {
    thread_ = start_background_thread(&Watchdog::run, this);
}

Watchdog::~Watchdog() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
    // The destructor sets quit_ before joining, which lets this loop end between looks.
    while (!sleep_unless(500, quit_)) {
        // The stop bounds each device itself, by rules of its own.
        if (stop_.load()) continue;
        const int64_t now = steady_ms();
        for (const Device& d : devices_) {
            const DeviceState::View v = d.state->read();
            // The limit is loaded on every look, so set_limit_ms takes effect on the next pass.
            const Judgement j = judge(v, limit_ms_.load(), now);
            if (j.act == Act::none) continue;
            // The device may have moved on since it was read; one already
            // marked hung is said again only when it ends the miner.
            const bool marked = d.state->mark_hung(v, now);
            // When mark_hung fails, a plain hung verdict is dropped. An end_miner verdict goes on
            // only if the device is already marked hung; otherwise it has moved on since it was
            // read.
            if (!marked && (j.act == Act::hung || d.state->kind() != DeviceState::Kind::hung)) continue;
            std::cerr << hung_line(d.gpu_index, v, j.for_ms) << std::flush;
            if (j.act == Act::end_miner) {
                // The thread returns at once, so end_miner runs at most once and no later device
                // is judged.
                end_miner_();
                return;
            }
        }
    }
}
