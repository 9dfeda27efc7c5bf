// The two clocks the miner reads: a monotonic one for intervals, time-outs
// and poll times, and the wall clock for block timestamps.
#pragma once

#include <chrono>
#include <cstdint>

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
