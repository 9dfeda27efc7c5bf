/*
 * Finds a batch size for a hasher by measuring throughput at a start batch and then at batches
 * grown by stepFactor. Growth stops on a small gain, the cap, a stop, or a failure. Each
 * measurement rebuilds the hasher's unit for that batch, runs a warmup, and counts hashes over a
 * timed window. The optional hooks supply a clock, a stop flag, an error counter, a device state
 * to update and a place for the final rate. The result is the fastest batch measured within the
 * memory cap.
 */
#include "gpu/autotune.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "common/clock.h"

namespace {

// Every measured batch hashes copies of this one text.
const char* const WARMUP_TEXT = "{\"msg\":\"warmup\"}";

// The default clock; it ignores the user pointer.
int64_t steady_now_ms(void*) { return steady_ms(); }

// Used when the hooks give no stop flag, so stop.load() is always false.
const std::atomic<bool> kNeverStop{false};

}  // namespace

// Returns 0 when memory information fails, which callers read as no cap. Example: 8 GiB free gives
// 8 GiB * 0.85 / 16 MiB = 435.2, truncated to 435; anything up to 8 is raised to 8.
int device_batch_cap(GpuHasher& hasher) {
    zembrel::gpu::setDevice(*hasher.device);
    size_t free_bytes = 0, total_bytes = 0;
    if (zembrel::gpu::memGetInfo(&free_bytes, &total_bytes) != 0) return 0;
    // One hash needs 16 MiB; 15 % of free memory stays in reserve.
    const double cap = std::trunc(double(free_bytes) * 0.85 * std::ldexp(1.0, -24));
    if (cap <= 8) return 8;
    return cap >= 2147483647.0 ? 2147483647 : static_cast<int>(cap);
}

int autotune_batch(GpuHasher& hasher, int startBatch, int maxBatch, double stepFactor, int stepSeconds,
                   int warmupSeconds, double tolerance, const TuneHooks& hooks) {
    const std::atomic<bool>& stop = hooks.stop ? *hooks.stop : kNeverStop;
    const NowMs clock = hooks.now_ms ? hooks.now_ms : steady_now_ms;
    auto now = [&] { return clock(hooks.user); };

    const int cap = device_batch_cap(hasher);
    // A cap of 0 means unknown and leaves maxBatch as given.
    if (cap > 0 && maxBatch > cap) {
        std::cerr << "[tune] VRAM cap -> maxBatch=" << cap << "\n";
        maxBatch = cap;
    }

    std::vector<std::string> outputs;
    // Brackets each batch for the device state so it sees the batch as in flight.
    auto hash = [&](const std::vector<std::string>& texts) {
        if (hooks.state) hooks.state->batch_started(steady_ms());
        hasher.hash_batch(texts, outputs);
        if (hooks.state) hooks.state->batch_finished(steady_ms(), false);
    };
    // Returns hashes per second over the timed window only; warmup batches are not counted. The
    // divisor is stepSeconds even when a stop ends the window early.
    auto measure_rate = [&](int batch) -> double {
        zembrel::gpu::setDevice(*hasher.device);
        // Built before the clock starts: a kernel build is no batch.
        if (hooks.state) hooks.state->enter(DeviceState::Kind::building, steady_ms());
        hasher.build_unit(size_t(batch));
        if (hooks.state) {
            hooks.state->built();
            hooks.state->enter(DeviceState::Kind::tuning, steady_ms());
        }
        const std::vector<std::string> texts(size_t(batch), WARMUP_TEXT);
        const int64_t t0 = now();
        while (!stop.load() && now() < t0 + int64_t(warmupSeconds) * 1000) hash(texts);
        const int64_t t1 = now();
        uint64_t sum = 0;
        while (!stop.load() && now() < t1 + int64_t(stepSeconds) * 1000) {
            hash(texts);
            sum += outputs.size();
        }
        return double(sum) / double(stepSeconds);
    };
    // Nothing is in flight after a failure, and no build under way.
    auto settle = [&] {
        if (!hooks.state) return;
        hooks.state->idle();
        hooks.state->enter(DeviceState::Kind::tuning, steady_ms());
    };
    // Called with nullptr from the catch-all. dynamic_cast then yields null, so the device is not
    // reset.
    auto failed = [&](const std::exception* e) {
        if (hooks.errors) hooks.errors->fetch_add(1);
        settle();
        // The next measurement needs a context that works.
        const auto* device_error = dynamic_cast<const zembrel::gpu::DeviceError*>(e);
        if (device_error && device_error->sticky()) hasher.reset_device();
    };

    double rate = 0;
    try {
        rate = measure_rate(startBatch);
    } catch (const std::exception& e) {
        failed(&e);
        // Measured once more at a smaller batch, never one the device or
        // the operator rules out.
        const int retry = std::max(1, std::min(startBatch >= 18 ? startBatch / 2 : 8, maxBatch));
        const std::string msg = e.what();
        std::cerr << "[tune] B=" << startBatch << " -> "
                  << (msg.find("out of memory") != std::string::npos ? "OOM" : "error: " + msg)
                  << "; measuring again at B=" << retry << "\n";
        startBatch = retry;
        // Outside any try, so a second failure propagates to the caller.
        rate = measure_rate(startBatch);
    } catch (...) {
        failed(nullptr);
        std::cerr << "[tune] B=" << startBatch << " -> error; measuring again at B=8\n";
        startBatch = std::min(8, maxBatch);
        rate = measure_rate(startBatch);
    }
    std::cerr << "[tune] B=" << startBatch << " -> " << static_cast<long long>(rate) << " H/s\n";

    // The search stops on a step that measured slower (or was cut short by a
    // stop); the batch to mine with is still the fastest one measured, among
    // those within the memory cap.
    int best = 0;
    double best_rate = -1.0;
    // Batches above maxBatch are ignored. This matters when startBatch exceeded a lowered cap.
    auto consider = [&](int batch, double r) {
        if (batch <= maxBatch && r > best_rate) {
            best = batch;
            best_rate = r;
        }
    };
    consider(startBatch, rate);

    int cur = startBatch, result = startBatch;
    double prev = rate, result_rate = rate;
    for (;;) {
        // Whatever breaks the loop early keeps the last batch that measured successfully.
        result = cur;
        result_rate = prev;
        if (stop.load()) break;
        // Example: cur 64 with stepFactor 1.5 gives 96. A factor of 1, or reaching maxBatch, makes
        // next == cur, which ends the search.
        const int next = static_cast<int>(std::min<double>(maxBatch, std::ceil(double(cur) * stepFactor)));
        if (next == cur) break;
        // Frees the previous unit before the larger one is built, so both never hold memory
        // together.
        hasher.release();
        try {
            rate = measure_rate(next);
        } catch (const std::exception& e) {
            const std::string msg = e.what();
            const bool oom = msg.find("out of memory") != std::string::npos;
            if (oom) {
                // The memory's edge: the device itself is fine.
                settle();
                std::cerr << "[tune] B=" << next << " -> OOM, stop grow\n";
            } else {
                failed(&e);
                std::cerr << "[tune] B=" << next << " -> error: " << msg << "\n";
            }
            break;
        }
        std::cerr << "[tune] B=" << next << " -> " << static_cast<long long>(rate) << " H/s\n";
        consider(next, rate);
        // Relative gain when the previous rate is above 1 H/s, otherwise the absolute difference.
        // Example: 1000 to 1040 is 0.04, which stops the search at tolerance 0.05.
        const double gain = prev > 1.0 ? (rate - prev) / prev : rate - prev;
        if (gain < tolerance || next >= maxBatch) {
            // The last step is taken as the result even when it was slower. The best-rate check
            // below restores the faster batch.
            result = next;
            result_rate = rate;
            break;
        }
        cur = next;
        prev = rate;
    }
    // Example: 96 measured 1100 H/s but the search ended at 144 with 1050, so 96 is returned.
    if (best > 0 && best_rate > result_rate) {
        result = best;
        result_rate = best_rate;
    }
    // Releases the last unit so the caller builds its own at the chosen batch.
    hasher.release();
    std::cerr << "[tune] best BATCH=" << result << " (" << static_cast<long long>(result_rate) << " H/s)\n";
    if (hooks.rate) *hooks.rate = result_rate;
    return result;
}
