// One mining worker per selected device: a hashing loop that only hashes.
// It takes the chain view's latest snapshot, prepares the next batch of
// candidates while the device hashes the current one, and hands every hash
// that meets its own round's target to the block pipeline. It makes no
// network call, re-hashes nothing on the processor, signs nothing and never
// waits for anything but its device (and, while there is no chain to mine
// on, for the next snapshot).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "chain/protocol.h"
#include "gpu/device/device_state.h"
#include "gpu/hashing/gpu_hasher.h"
#include "miner/backoff.h"
#include "miner/chain_snapshot.h"
#include "miner/device_counters.h"
#include "miner/hits.h"

struct WorkerCtx {
    int gpu_index = 0;
    int batch = 128;
    std::atomic<uint64_t> hashes{0};
    bool myfee_on = true;
    int myfee_minutes = kMyFeeMinutes;
    GpuHasher* hasher = nullptr;
    std::string wallet_pub;
    // Minute of the local hour (0-59); replaceable so tests need not wait for
    // the clock. Null: the local clock.
    int (*minute_of_hour)() = nullptr;
    // Where rounds come from and where hits go; the loop ends when stop is set.
    SnapshotSource* view = nullptr;
    HitSink* hits = nullptr;
    const std::atomic<bool>* stop = nullptr;
    DeviceCounters counters;
    // What the device is doing: the worker (and before it the tuner) says
    // so, everyone else reads it.
    DeviceState state;
    // Asked by the health watch while the card is too hot: the worker pauses.
    std::atomic<bool> pause_requested{false};
    // Asked by the operator (the control API): the worker pauses until resumed.
    std::atomic<bool> held{false};
    // A failing device is rebuilt after a pause that grows while the failures
    // go on, and reported at most once a minute.
    Backoff rebuild;
    int64_t last_report_ms = 0;
    uint64_t unreported = 0;
    // Lost contexts in a row: a device whose context is lost again right
    // after each reset cannot be brought back in this process. After
    // kMaxResets of them give_up is called (the miner exits so that its
    // supervisor restarts it); without it the worker keeps trying.
    int resets_in_a_row = 0;
    std::function<void(const std::string& why)> give_up;
    static constexpr int kMaxResets = 3;
};

void worker_thread(WorkerCtx* ctx);
