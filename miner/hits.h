// What a device's worker hands on when a batch has hashes that meet its
// round's target: the round's template (with the snapshot it was built
// from), and each hit's nonces and hash in batch order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "miner/device_counters.h"
#include "miner/round.h"

struct Hit {
    CandidateNonces nonces;
    std::string output;  // the hash as the device gave it
};

struct HitBatch {
    int gpu_index = 0;
    // Hits the host hashes again before a block goes out (see
    // Backend::hitsNeedCpuCheck).
    bool needs_cpu_check = false;
    DeviceCounters* counters = nullptr;
    std::shared_ptr<const RoundTemplate> tmpl;
    std::vector<Hit> hits;
};

// Takes hit batches from any thread and never blocks it.
class HitSink {
public:
    virtual ~HitSink() = default;
    virtual void hand(HitBatch batch) = 0;
};
