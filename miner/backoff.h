// The pause before trying again after a failure: 1 s, doubling up to 30 s,
// so a node or device that is down is not hammered, and back to none after
// a success. Times come from the caller, so the rule can be stepped through
// on any clock.
#pragma once

#include <algorithm>
#include <cstdint>

class Backoff {
public:
    static constexpr int64_t kFirstMs = 1000;
    static constexpr int64_t kMaxMs = 30000;
    explicit Backoff(int64_t first_ms = kFirstMs, int64_t max_ms = kMaxMs) : first_ms_(first_ms), max_ms_(max_ms) {}

    // Whether an attempt may start now.
    bool ready(int64_t now_ms) const { return now_ms >= next_ms_; }
    // How long until an attempt may start (0 when it may now).
    int64_t wait_ms(int64_t now_ms) const { return ready(now_ms) ? 0 : next_ms_ - now_ms; }
    // An attempt that started at now_ms failed.
    void failed(int64_t now_ms) {
        delay_ms_ = std::clamp<int64_t>(delay_ms_ * 2, first_ms_, max_ms_);
        next_ms_ = now_ms + delay_ms_;
    }
    void reset() {
        delay_ms_ = 0;
        next_ms_ = INT64_MIN;
    }
    // The current pause; 0 while nothing has failed since the last reset.
    int64_t delay_ms() const { return delay_ms_; }

private:
    int64_t first_ms_, max_ms_;
    int64_t delay_ms_ = 0;
    int64_t next_ms_ = INT64_MIN;
};
