// The two clocks the miner reads: a monotonic one for intervals, time-outs
// and poll times, and the wall clock for block timestamps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Monotonic milliseconds: never jumps with the wall clock, so intervals and
// deadlines stay right when the system time is set.
inline int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds since the Unix epoch, truncated: what the chain's timestamps hold.
inline uint64_t wall_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        1000000);
}

// Sleeps up to ms, asking done() every slice_ms, and returns its last answer.
// Stop flags are set from signal handlers, which cannot notify a waiter.
template <class Done>
bool sleep_unless_done(int64_t ms, Done&& done, int64_t slice_ms = 50) {
    const int64_t end = steady_ms() + ms;
    for (int64_t left; !done() && (left = end - steady_ms()) > 0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, slice_ms)));
    return done();
}

// Sleeps up to ms or until flag is set; returns whether it is.
inline bool sleep_unless(int64_t ms, const std::atomic<bool>& flag, int64_t slice_ms = 50) {
    return sleep_unless_done(ms, [&] { return flag.load(); }, slice_ms);
}
