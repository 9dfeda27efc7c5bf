// Tuning results kept between runs, so a rig restarts mining at once instead
// of measuring for a minute or more: one small file per device and setting,
// in a directory the caller names (the miner's: $XDG_CACHE_HOME/zembrel-gpu-miner/,
// by default ~/.cache/...).
#pragma once

#include <string>

#include "gpu/tuning/tune_mode.h"

// What a tuning result depends on: the device, its back end, the kernel
// settings and the tuner's search.
struct TuneKey {
    std::string device_name, backend;
    bool by_segment = false, precompute = true;
    int start_batch = 0, max_batch = 0, step_seconds = 0, warmup_seconds = 0;
    double step_factor = 0, tolerance = 0;
    TuneMode mode = TuneMode::Steps;
    // The GPU kernel's revision: a changed kernel has other rates.
    std::string kernel = kernel_revision();

    std::string text() const;
    // A short digest of the GPU kernel source this build carries.
    static std::string kernel_revision();
};

class TuneCache {
public:
    // dir empty: nothing is read or written.
    explicit TuneCache(std::string dir) : dir_(std::move(dir)) {}

    // The cached batch and its rate; false when there is none. A file that is
    // there but cannot be used (unreadable, corrupt, for another key) also
    // gives false, with a line saying so in warning.
    bool load(const TuneKey& key, int& batch, double& rate, std::string& warning) const;
    // Writes the result (atomically: no reader ever sees half a file); false
    // with the reason in why.
    bool store(const TuneKey& key, int batch, double rate, std::string& why) const;
    std::string path_for(const TuneKey& key) const;

private:
    std::string dir_;
};
