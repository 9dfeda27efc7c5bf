#include "driver/rig.h"

#include <cstdlib>
#include <optional>
#include <iostream>

#include "common/background_thread.h"
#include "common/clock.h"
#include "driver/console.h"
#include "driver/run.h"
#include "driver/watchdog.h"
#include "gpu/tuning/autotune.h"
#include "gpu/device/backend.h"

namespace gpu = zembrel::gpu;

namespace {

// The batch --batch-for fixes for a device (the last one given for it wins).
std::optional<int> fixed_batch(const Cli& cli, int index) {
    std::optional<int> batch;
    for (const std::string& a : cli.batchFor) {
        const size_t eq = a.find('=');
        if (std::stol(a.substr(0, eq)) == index) batch = int(std::stol(a.substr(eq + 1)));
    }
    return batch;
}

// The batch a device mines with: the one --batch-for fixes, else the tuning
// cache's when it has one that still fits the device, else the tuner's (kept
// for the next start).
int choose_batch(const Rig::Setup& s, const gpu::Device& device, GpuHasher& hasher, WorkerCtx& w) {
    const Cli& cli = s.cli;
    const TuneMode mode = cli.tuneMode == "saturate" ? TuneMode::Saturate : TuneMode::Steps;
    if (const std::optional<int> fixed = fixed_batch(cli, device.index())) {
        int cap = 0;
        {
            const DeviceState::DriverCall timed(&w.state);
            cap = device_batch_cap(hasher);
        }
        // More than the memory holds would fail every batch.
        const int batch = cap > 0 && *fixed > cap ? cap : *fixed;
        std::cerr << "[tune] fixed BATCH=" + std::to_string(batch) + " (--batch-for, not measured" +
                         (batch != *fixed ? "; " + std::to_string(*fixed) + " is more than the device's memory holds"
                                          : std::string()) +
                         ")\n";
        return batch;
    }
    const TuneKey key{device.getName(), device.backend().name(), cli.bySegment, cli.precompute,
                      cli.startBatch,   cli.maxBatch,            cli.stepSeconds, cli.warmupSeconds,
                      cli.stepFactor,   cli.tolerance,           mode};
    int cached = 0;
    double cached_rate = 0;
    std::string warning;
    // A cached batch that no longer fits the device's free memory is measured again.
    bool use_cache = !cli.retune && s.cache.load(key, cached, cached_rate, warning);
    if (use_cache) {
        const DeviceState::DriverCall timed(&w.state);
        const int cap = device_batch_cap(hasher);
        use_cache = cap == 0 || cached <= cap;
    }
    if (!warning.empty()) std::cerr << "[tune] " + warning + "\n";
    if (use_cache) {
        // The closing line log readers look for, as after a measurement.
        const std::string rate = std::to_string(static_cast<long long>(cached_rate));
        std::cerr << "[tune] cached BATCH=" + std::to_string(cached) + " (" + rate + " H/s)\n[tune] best BATCH=" +
                         std::to_string(cached) + " (" + rate + " H/s)\n";
        return cached;
    }
    TuneHooks hooks;
    double rate = 0;
    hooks.rate = &rate;
    hooks.stop = &s.stop;
    hooks.state = &w.state;
    hooks.errors = &w.counters.device_errors;
    const int batch = autotune_batch(hasher, cli.startBatch, cli.maxBatch, cli.stepFactor, cli.stepSeconds,
                                     cli.warmupSeconds, cli.tolerance, mode, hooks);
    // A measurement cut short by the stop is no result to keep.
    std::string why;
    if (!s.stop.load() && !s.cache.store(key, batch, rate, why))
        std::cerr << "[tune] the result is not kept: " + why + "\n";
    return batch;
}

// Tunes the device (or takes its cached batch); false, with failure set,
// when it cannot hash at all.
bool tune(const Rig::Setup& s, PerGpu& g) {
    const gpu::Device& device = s.global.getAllDevices()[size_t(g.gpu_index)];
    g.hasher = std::make_unique<GpuHasher>(&device, s.cli.bySegment, s.cli.precompute);
    const std::string label = "GPU#" + std::to_string(g.gpu_index) + " (" + g.name + ")";
    try {
        g.hasher->init(s.global);
        g.batch = choose_batch(s, device, *g.hasher, *g.worker);
        const DeviceState::DriverCall timed(&g.worker->state);
        g.hasher->release();
        return true;
    } catch (const std::exception& e) {
        // A device's own errors name it already.
        const std::string what = e.what();
        g.failure = "tuning failed on " + (what.rfind(label, 0) == 0 ? what : label + ": " + what);
    } catch (...) {
        g.failure = "tuning failed on " + label;
    }
    return false;
}

// A device's whole life, on its own thread.
void run_device(const Rig::Setup& s, PerGpu& g) {
    WorkerCtx& w = *g.worker;
    if (tune(s, g) && !s.stop.load()) {
        w.gpu_index = g.gpu_index;
        w.batch = g.batch;
        w.hasher = g.hasher.get();
        w.wallet_pub = s.signer.pub_hex;
        w.myfee_minutes = kMyFeeMinutes;
        w.myfee_on = !s.cli.goida;
        w.view = &s.view;
        w.hits = &s.hits;
        w.stop = &s.stop;
        // A card that loses its context again after every reset needs a
        // new process: the supervisor restarts the miner.
        w.give_up = [](const std::string& why) {
            std::cerr << why + "; exiting so that the miner is restarted\n" << std::flush;
            flush_console(2000);
            std::_Exit(kExitDeviceHung);
        };
        g.tuned = true;
        worker_thread(&w);
    }
    w.state.enter(DeviceState::Kind::stopped, steady_ms());
    g.ended = true;
}

// Waits until the device has its batch, has ended, or the miner stops.
void wait_for_turn(const PerGpu& g, const std::atomic<bool>& stop) {
    while (!g.tuned.load() && !g.ended.load() && !stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

Rig::Rig(const std::vector<int>& selection, const std::vector<gpu::Device>& devices) {
    for (int index : selection) {
        auto g = std::make_unique<PerGpu>();
        g->gpu_index = index;
        g->name = devices[size_t(index)].getName();
        g->bus_id = gpu::bus_id(devices[size_t(index)]);
        g->worker = std::make_unique<WorkerCtx>();
        g->worker->gpu_index = index;
        gpus_.push_back(std::move(g));
    }
}

void Rig::hold(bool held) {
    for (auto& g : gpus_) g->worker->held.store(held);
}

bool Rig::hold(int index, bool held) {
    bool found = false;
    for (auto& g : gpus_)
        if (g->gpu_index == index) {
            g->worker->held.store(held);
            found = true;
        }
    return found;
}

Rig::~Rig() {
    for (auto& g : gpus_) {
        if (!g->thread.joinable()) continue;
        if (!abandoned_) {
            g->thread.join();
            continue;
        }
        // Still in a build or a batch that never returns: its record stays
        // for as long as the process, which is about to end.
        g->thread.detach();
        g.release();
    }
}

bool Rig::start(const Setup& setup) {
    for (auto& g : gpus_) {
        if (setup.stop.load()) return false;
        PerGpu& rec = *g;
        rec.thread = start_background_thread([&setup, &rec] { run_device(setup, rec); });
        wait_for_turn(rec, setup.stop);
        if (rec.tuned.load()) continue;
        if (!rec.ended.load()) return false;  // the stop came first
        if (!rec.failure.empty()) {
            std::cerr << rec.failure + "\n";
            failed_tuning_ = true;
        }
        return false;
    }
    return true;
}

namespace {

enum class Left { joined, abandoned, hung };

// Waits for one device's thread to return, from the stop at stopped_ms:
// not at all for a build, its bound for a batch.
Left wait_for_device(PerGpu& g, int64_t stopped_ms, int64_t min_bound_ms) {
    DeviceState& state = g.worker->state;
    for (;;) {
        if (g.ended.load()) {
            g.thread.join();
            return Left::joined;
        }
        const int64_t now = steady_ms();
        const DeviceState::View v = state.read();
        const DeviceState::Pending p = DeviceState::pending(v, now);
        // A unit's build has nothing to hand on, and may take minutes: the
        // stop does not wait for it, nor call it hung.
        if (v.building_since_ms) return Left::abandoned;
        const int64_t bound =
            p.what == DeviceState::Pending::build ? min_bound_ms : DeviceState::batch_bound_ms(v, min_bound_ms);
        if (now - stopped_ms < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The first batch after a build may still be compiling kernels.
        if (p.what == DeviceState::Pending::build) return Left::abandoned;
        state.mark_hung(v, now);
        const int64_t for_ms = p.what == DeviceState::Pending::nothing ? now - stopped_ms : p.for_ms;
        std::cerr << Watchdog::hung_line(g.gpu_index, v, for_ms) << std::flush;
        return Left::hung;
    }
}

}  // namespace

int Rig::stop(int64_t min_bound_ms) {
    const int64_t stopped_ms = steady_ms();
    int status = 0;
    for (auto& g : gpus_) {
        if (!g->thread.joinable()) {
            // Never started: the stop came while a device before it was tuned.
            g->worker->state.enter(DeviceState::Kind::stopped, steady_ms());
            continue;
        }
        const Left left = wait_for_device(*g, stopped_ms, min_bound_ms);
        abandoned_ = abandoned_ || left != Left::joined;
        if (left == Left::hung) status = kExitDeviceHung;
    }
    return status;
}
