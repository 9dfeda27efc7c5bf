// What one device is doing. The thread that drives the device (building its
// unit, tuning it, mining on it) is the one that says so; the watchdog adds
// the one judgement it makes, hung. Everyone else (the stop, the status page,
// the metrics) reads it here: nothing infers a device's state from other
// facts, so no two readers can disagree about it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>

class DeviceState {
public:
    enum class Kind : uint8_t {
        building,  // allocations, kernel build and self-test of a unit
        tuning,    // measuring batch sizes (or waiting for its turn to)
        mining,
        waiting,   // no chain to mine on
        paused,    // too hot
        failing,   // a batch failed: the pause before the unit is rebuilt
        hung,      // a batch or a build has not finished for too long
        stopped,
    };
    static constexpr Kind kAll[] = {Kind::building, Kind::tuning, Kind::mining, Kind::waiting,
                                    Kind::paused,   Kind::failing, Kind::hung,  Kind::stopped};
    static const char* name(Kind k);

    // A consistent copy of everything below.
    struct View {
        Kind kind = Kind::tuning;
        // When the unit under way began to be built; 0 while none is.
        int64_t building_since_ms = 0;
        // When the device last made progress while work was in flight on it
        // (a batch started with none before, or one finished with more
        // behind it); 0 while nothing is in flight. What can hang is timed
        // from here.
        int64_t busy_since_ms = 0;
        // The batch in flight is the first since a unit was built: its first
        // launch may compile kernels, so it is timed like a build.
        bool first_batch = false;
        // How long the last batch took, from the previous progress to its end.
        int64_t batch_ms = 0;
        uint64_t batches = 0;  // finished, ever
    };
    View read() const;
    Kind kind() const { return read().kind; }

    // The device's own thread. enter() leaves a state the watchdog set (the
    // device moved on, so it is not hung); entering building starts the
    // build's clock, entering anything else ends it.
    void enter(Kind k, int64_t now_ms);
    // A unit was built; the thread enters its next state itself.
    void built();
    void batch_started(int64_t now_ms);
    void batch_finished(int64_t now_ms, bool more_in_flight);
    // Nothing is in flight any more (a failure dropped the batches).
    void idle();

    // Times a driver call outside a batch (a release, a reset after a fault,
    // a memory query) like a batch while it lasts: it can hang too. A null
    // state times nothing.
    class DriverCall {
    public:
        explicit DriverCall(DeviceState* s) : s_(s) {
            if (s_) s_->batch_started(steady_now());
        }
        ~DriverCall() {
            if (s_) s_->idle();
        }
        DriverCall(const DriverCall&) = delete;
        DriverCall& operator=(const DriverCall&) = delete;

    private:
        DeviceState* s_;
    };

    // The watchdog: the device is hung, unless it moved on since `seen` was read.
    bool mark_hung(const View& seen, int64_t now_ms);

    // What on the device can hang right now, and for how long it has been at
    // it: a unit's build, a batch, or (timed like a build) the first batch
    // after one. Nothing else (a pause, a rebuild's wait, no chain) can hang.
    struct Pending {
        enum What { nothing, build, batch } what = nothing;
        int64_t for_ms = 0;
    };
    static Pending pending(const View& v, int64_t now_ms);
    // How long a batch may take before it is hung rather than slow: at least
    // kMinBatchBoundMs, and kBatchBoundFactor times the device's last batch.
    static int64_t batch_bound_ms(const View& v, int64_t min_ms = kMinBatchBoundMs);
    static constexpr int64_t kMinBatchBoundMs = 10000;
    static constexpr int64_t kBatchBoundFactor = 4;
    // A kernel build took 140 s on PoCL on a loaded machine.
    static constexpr int64_t kBuildLimitMs = 600000;

private:
    static int64_t steady_now();
    mutable std::mutex mu_;
    View v_;
    Kind before_hung_ = Kind::mining;
};
