#include "driver/watchdog.h"

#include <algorithm>
#include <iostream>

#include "common/background_thread.h"
#include "common/clock.h"

std::optional<size_t> Watchdog::hung(const std::vector<Device>& devices, int64_t limit_ms, int64_t now_ms,
                                      int64_t since_ms) {
    for (size_t i = 0; i < devices.size(); ++i) {
        const int64_t last = devices[i].progress_ms->load();
        if (last > 0 && now_ms - std::max(last, since_ms) >= limit_ms) return i;
    }
    return std::nullopt;
}


Watchdog::Watchdog(std::vector<Device> devices, int64_t limit_ms, const std::atomic<bool>& stop,
                   std::function<void()> on_hung, int64_t stop_limit_ms)
    : devices_(std::move(devices)),
      limit_ms_(limit_ms),
      stop_(stop),
      stop_limit_ms_(stop_limit_ms),
      on_hung_(std::move(on_hung)) {
    if (limit_ms_ > 0) thread_ = start_background_thread(&Watchdog::run, this);
}

Watchdog::~Watchdog() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
    int64_t since = 0;  // when the stop was first seen
    // Judged only while still wanted: the destructor may be waiting, and
    // what the devices showed by then no longer matters.
    while (!sleep_unless(500, quit_)) {
        const int64_t now = steady_ms();
        if (!since && stop_.load()) since = now;
        const int64_t limit = since ? std::min(limit_ms_, stop_limit_ms_) : limit_ms_;
        if (const std::optional<size_t> i = hung(devices_, limit, now, since)) {
            const Device& d = devices_[*i];
            const int64_t last = d.progress_ms->load();
            if (last <= 0) continue;  // it finished since
            std::cerr << "[gpu] GPU#" + std::to_string(d.gpu_index) + " hung: no batch finished in " +
                             std::to_string((now - last) / 1000) + " s\n"
                      << std::flush;
            on_hung_();
            return;
        }
    }
}
