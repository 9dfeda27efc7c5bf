/*
 * Keeps the record of one device's state. Every reader and writer takes one mutex, so a reader
 * always gets a whole View. The watchdog's hung verdict holds only when nothing has changed since
 * its snapshot.
 */
#include "gpu/device/device_state.h"

#include "common/clock.h"

int64_t DeviceState::steady_now() { return steady_ms(); }

const char* DeviceState::name(Kind k) {
    switch (k) {
        case Kind::building: return "building";
        case Kind::tuning: return "tuning";
        case Kind::mining: return "mining";
        case Kind::waiting: return "waiting";
        case Kind::paused: return "paused";
        case Kind::failing: return "failing";
        case Kind::hung: return "hung";
        case Kind::stopped: return "stopped";
    }
    return "?";
}

DeviceState::View DeviceState::read() const {
    std::lock_guard<std::mutex> lock(mu_);
    return v_;
}

void DeviceState::enter(Kind k, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    if (k == Kind::building) {
        // Entering building again while already building keeps the first start time, so a retried
        // build is timed from its first attempt.
        if (v_.building_since_ms == 0) v_.building_since_ms = now_ms;
    } else {
        v_.building_since_ms = 0;
    }
    v_.kind = k;
}

void DeviceState::built() {
    std::lock_guard<std::mutex> lock(mu_);
    v_.first_batch = true;
}

void DeviceState::batch_started(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    if (v_.busy_since_ms == 0) v_.busy_since_ms = now_ms;
}

void DeviceState::batch_finished(int64_t now_ms, bool more_in_flight) {
    std::lock_guard<std::mutex> lock(mu_);
    // With batches pipelined, each finish times the batch from the last progress. E.g. starts at
    // 1000 and 1200, then finishes at 5000 (more behind) and 8000: batch_ms becomes 4000 then
    // 3000, and busy_since 5000 then 0.
    if (v_.busy_since_ms) v_.batch_ms = now_ms - v_.busy_since_ms;
    v_.busy_since_ms = more_in_flight ? now_ms : 0;
    v_.first_batch = false;
    ++v_.batches;
    // A batch that was judged hung came back after all.
    if (v_.kind == Kind::hung) v_.kind = before_hung_;
}

void DeviceState::idle() {
    std::lock_guard<std::mutex> lock(mu_);
    v_.busy_since_ms = 0;
    v_.first_batch = false;
}

bool DeviceState::mark_hung(const View& seen, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    // The build ended, or a batch finished, since the watchdog looked.
    if (v_.kind == Kind::hung || v_.kind == Kind::stopped || v_.building_since_ms != seen.building_since_ms ||
        v_.busy_since_ms != seen.busy_since_ms || v_.batches != seen.batches ||
        pending(v_, now_ms).what == Pending::nothing)
        return false;
    // Remembered so that a batch finishing later can restore the state the watchdog replaced.
    before_hung_ = v_.kind;
    v_.kind = Kind::hung;
    return true;
}

DeviceState::Pending DeviceState::pending(const View& v, int64_t now_ms) {
    Pending p;
    if (v.kind == Kind::stopped) return p;
    if (v.building_since_ms) {
        p.what = Pending::build;
        p.for_ms = now_ms - v.building_since_ms;
    } else if (v.busy_since_ms) {
        // The first batch after a build may compile kernels, so it is reported as a build and gets
        // the build limit.
        p.what = v.first_batch ? Pending::build : Pending::batch;
        p.for_ms = now_ms - v.busy_since_ms;
    }
    return p;
}

int64_t DeviceState::batch_bound_ms(const View& v, int64_t min_ms) {
    // E.g. last batch 3000 ms gives max(10000, 12000) = 12000; with no batch yet (0) it gives
    // 10000.
    return std::max(min_ms, kBatchBoundFactor * v.batch_ms);
}
