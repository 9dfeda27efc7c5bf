// The rig's devices: each one's record and thread, the order they are
// started in, and a stop that is bounded whatever they do. A device's whole
// life (building its unit, tuning, mining) runs on a thread of its own, so
// the main thread stays free to stop the miner even while a device is stuck
// in a kernel build or a batch that never returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/signer.h"
#include "driver/cli.h"
#include "gpu/hashing/gpu_hasher.h"
#include "gpu/device/platform.h"
#include "gpu/tuning/tune_cache.h"
#include "miner/worker.h"

struct PerGpu {
    int32_t gpu_index = 0;
    std::unique_ptr<GpuHasher> hasher;
    // Chosen once the device is tuned (0 until then).
    std::atomic<int32_t> batch{0};
    std::unique_ptr<WorkerCtx> worker;
    std::thread thread;
    std::string name;
    std::string bus_id;  // "0000:01:00.0", or "none"
    uint64_t last_hashes = 0;
    // Set by the device's thread: its batch is chosen (it mines next), and
    // it has returned. A device that could not be tuned says why in failure.
    std::atomic<bool> tuned{false}, ended{false};
    std::string failure;
};

class Rig {
public:
    // What every device's thread works with.
    struct Setup {
        const Cli& cli;
        zembrel::gpu::GlobalContext& global;
        const TuneCache& cache;
        const Signer& signer;
        SnapshotSource& view;
        HitSink& hits;
        const std::atomic<bool>& stop;
    };
    // One record per entry of the selection, in order.
    Rig(const std::vector<int>& selection, const std::vector<zembrel::gpu::Device>& devices);
    // A rig whose stop abandoned a device cannot be destroyed (the device's
    // thread still uses its record): the process ends without it.
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const std::vector<std::unique_ptr<PerGpu>>& devices() const { return gpus_; }
    // Holds (pauses) or lets go every device, or those of one index (false
    // when there is none): a held device finishes what it has on the card
    // and starts nothing until let go; its unit and the node's connections
    // stay.
    void hold(bool held);
    bool hold(int index, bool held);

    // Starts each device's thread in turn, each once the one before has its
    // batch, so devices tuned earlier mine while later ones are tuned. Returns
    // true when every device mines; false on a stop (the devices not reached
    // are not started) or when a device could not be tuned (the line naming
    // it is written, and failed_tuning() says so).
    bool start(const Setup& setup);
    bool failed_tuning() const { return failed_tuning_; }

    // After the stop: waits for every device's thread, each within its own
    // bound, and gives the exit status: 0, or 7 when a device did not finish
    // its batch within its bound (named in one line). A device still building
    // its unit (or in its first batch after one) is abandoned without being
    // called hung. abandoned() says whether any thread was left running.
    // min_bound_ms is the least any device is waited for (tests shorten it).
    int stop(int64_t min_bound_ms = DeviceState::kMinBatchBoundMs);
    bool abandoned() const { return abandoned_; }

private:
    std::vector<std::unique_ptr<PerGpu>> gpus_;
    bool failed_tuning_ = false;
    bool abandoned_ = false;
};
