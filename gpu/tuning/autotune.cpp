#include "gpu/tuning/autotune.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "common/clock.h"
#include "gpu/device/backend.h"
#include "gpu/hashing/password_template.h"

namespace {

int64_t steady_now_ms(void*) { return steady_ms(); }

const std::atomic<bool> kNeverStop{false};

}  // namespace

int device_batch_cap(GpuHasher& hasher) {
    zembrel::gpu::setDevice(*hasher.device);
    size_t free_bytes = 0, total_bytes = 0;
    if (zembrel::gpu::memGetInfo(&free_bytes, &total_bytes) != 0) return 0;
    // One hash needs 16 MiB, twice over on a GPU, whose two batches in
    // flight have memory of their own; 15 % of free memory stays in reserve.
    const double cap = std::trunc(double(free_bytes) * 0.85 * std::ldexp(1.0, -25));
    if (cap <= 8) return 8;
    return cap >= 2147483647.0 ? 2147483647 : static_cast<int>(cap);
}

namespace {

// One tuning of one device: its measurements, what is known of them, and
// what becomes of the device's state and error count along the way.
class Tuning {
public:
    Tuning(GpuHasher& hasher, int maxBatch, int stepSeconds, int warmupSeconds, const TuneHooks& hooks)
        : hasher_(hasher),
          max_batch_(maxBatch),
          step_seconds_(stepSeconds),
          warmup_seconds_(warmupSeconds),
          hooks_(hooks),
          stop_(hooks.stop ? *hooks.stop : kNeverStop),
          clock_(hooks.now_ms ? hooks.now_ms : steady_now_ms) {}

    const std::atomic<bool>& stop() const { return stop_; }
    // The memory allows no more than this.
    void cap(int max_batch) { max_batch_ = max_batch; }

    // Hashes per second at batch, over the step after a warm-up, measured
    // as the worker mines: template batches, the next started before the
    // oldest is waited for. The batch still running when the step ends is
    // left to the release that follows it, outside the step's time.
    double measure_rate(int batch) {
        zembrel::gpu::setDevice(*hasher_.device);
        // Built before the clock starts: a kernel build is no batch.
        if (hooks_.state) hooks_.state->enter(DeviceState::Kind::building, steady_ms());
        hasher_.build_unit(size_t(batch));
        if (hooks_.state) {
            hooks_.state->built();
            hooks_.state->enter(DeviceState::Kind::tuning, steady_ms());
        }
        numbers_.resize(size_t(batch));
        std::iota(numbers_.begin(), numbers_.end(), uint64_t(0));
        const int64_t t0 = now();
        while (!stop_.load() && now() < t0 + int64_t(warmup_seconds_) * 1000) step();
        const int64_t t1 = now();
        uint64_t sum = 0;
        while (!stop_.load() && now() < t1 + int64_t(step_seconds_) * 1000) sum += step();
        return double(sum) / double(step_seconds_);
    }

    // The first measurement; one that fails is said and made once more at a
    // smaller batch, never one the device or the operator rules out.
    double first(int& batch) {
        try {
            return measure_rate(batch);
        } catch (const std::exception& e) {
            failed(&e);
            const int retry = std::max(1, std::min(batch >= 18 ? batch / 2 : 8, max_batch_));
            const std::string msg = e.what();
            std::cerr << "[tune] B=" << batch << " -> "
                      << (msg.find("out of memory") != std::string::npos ? "OOM" : "error: " + msg)
                      << "; measuring again at B=" << retry << "\n";
            batch = retry;
        } catch (...) {
            failed(nullptr);
            std::cerr << "[tune] B=" << batch << " -> error; measuring again at B=8\n";
            batch = std::min(8, max_batch_);
        }
        return measure_rate(batch);
    }

    // A growth step; false (said) when it failed and the search ends.
    bool grow(int batch, double& rate) {
        driver_call([&] { hasher_.release(); });
        try {
            rate = measure_rate(batch);
            return true;
        } catch (const std::exception& e) {
            const std::string msg = e.what();
            if (msg.find("out of memory") != std::string::npos) {
                // The memory's edge: the device itself is fine.
                settle();
                std::cerr << "[tune] B=" << batch << " -> OOM, stop grow\n";
            } else {
                failed(&e);
                std::cerr << "[tune] B=" << batch << " -> error: " << msg << "\n";
            }
            return false;
        }
    }

    template <class F>
    void driver_call(F&& f) {
        const DeviceState::DriverCall timed(hooks_.state);
        f();
    }

private:
    int64_t now() const { return clock_(hooks_.user); }

    // Starts the next batch and, once two are started, waits for the oldest:
    // the hashes it finished, or 0.
    size_t step() {
        hasher_.stage_batch(texts_, numbers_);
        if (hooks_.state) hooks_.state->batch_started(steady_ms());
        hasher_.start_staged();
        if (hasher_.inFlight.size() < 2) return 0;
        hasher_.finish_batch(outputs_);
        if (hooks_.state) hooks_.state->batch_finished(steady_ms(), !hasher_.inFlight.empty());
        return outputs_.size();
    }

    // Nothing is in flight after a failure, and no build under way.
    void settle() {
        if (!hooks_.state) return;
        hooks_.state->idle();
        hooks_.state->enter(DeviceState::Kind::tuning, steady_ms());
    }

    void failed(const std::exception* e) {
        if (hooks_.errors) hooks_.errors->fetch_add(1);
        // The next measurement, and the worker after the tuner, need a
        // context that works and no batch of the failed one left started;
        // the reset is timed like the batch that failed.
        const auto* device_error = dynamic_cast<const zembrel::gpu::DeviceError*>(e);
        if (device_error && device_error->sticky()) driver_call([&] { hasher_.reset_device(); });
        else driver_call([&] { hasher_.release(); });
        settle();
    }

    GpuHasher& hasher_;
    int max_batch_;
    const int step_seconds_, warmup_seconds_;
    const TuneHooks& hooks_;
    const std::atomic<bool>& stop_;
    const NowMs clock_;
    // Shaped like a round's candidates: one gap for the nonce.
    const zembrel::gpu::PasswordTemplate texts_{std::vector<std::string>{"{\"msg\":\"warmup\",\"nonce\":", "}"}};
    std::vector<uint64_t> numbers_;
    std::vector<std::string> outputs_;
};

// Where a Saturate search starts: one full wave of the device, when its back
// end can tell, within the largest batch allowed.
int saturate_start(GpuHasher& hasher, Tuning& tuning, int startBatch, int maxBatch) {
    size_t wave = 0;
    const auto cfg = hasher.params->toConfig(zembrel::gpu::Type::ARGON2_ID, zembrel::gpu::Version::ARGON2_VERSION_13);
    tuning.driver_call([&] { wave = hasher.device->backend().fullWave(*hasher.device, cfg); });
    if (wave == 0) {
        std::cerr << "[tune] the device's full wave is unknown; starting at B=" << startBatch << "\n";
        return std::max(1, std::min(startBatch, maxBatch));
    }
    std::cerr << "[tune] a full wave of the device is " << wave << " hashes\n";
    return std::max(1, int(std::min<size_t>(wave, size_t(maxBatch))));
}

}  // namespace

int autotune_batch(GpuHasher& hasher, int startBatch, int maxBatch, double stepFactor, int stepSeconds,
                   int warmupSeconds, double tolerance, TuneMode mode, const TuneHooks& hooks) {
    Tuning tuning(hasher, maxBatch, stepSeconds, warmupSeconds, hooks);
    int cap = 0;
    tuning.driver_call([&] { cap = device_batch_cap(hasher); });
    if (cap > 0 && maxBatch > cap) {
        std::cerr << "[tune] VRAM cap -> maxBatch=" << cap << "\n";
        maxBatch = cap;
        tuning.cap(maxBatch);
    }
    if (mode == TuneMode::Saturate) startBatch = saturate_start(hasher, tuning, startBatch, maxBatch);
    double rate = tuning.first(startBatch);
    std::cerr << "[tune] B=" << startBatch << " -> " << static_cast<long long>(rate) << " H/s\n";

    // The search stops on a step that measured slower (or was cut short by a
    // stop); the batch to mine with is still the fastest one measured, among
    // those within the memory cap.
    int best = 0;
    double best_rate = -1.0;
    auto consider = [&](int batch, double r) {
        if (batch <= maxBatch && r > best_rate) {
            best = batch;
            best_rate = r;
        }
    };
    consider(startBatch, rate);

    // Steps ends at its first flat step; Saturate only at the last of
    // kSaturateFlatSteps in a row.
    const double flat_below = mode == TuneMode::Steps ? tolerance : kSaturateGain;
    const int flat_steps = mode == TuneMode::Steps ? 1 : kSaturateFlatSteps;
    int flat = 0;
    int cur = startBatch, result = startBatch;
    double prev = rate, result_rate = rate;
    for (;;) {
        result = cur;
        result_rate = prev;
        if (tuning.stop().load()) break;
        const int next = static_cast<int>(std::min<double>(maxBatch, std::ceil(double(cur) * stepFactor)));
        if (next == cur || !tuning.grow(next, rate)) break;
        std::cerr << "[tune] B=" << next << " -> " << static_cast<long long>(rate) << " H/s\n";
        consider(next, rate);
        const double gain = prev > 1.0 ? (rate - prev) / prev : rate - prev;
        flat = gain < flat_below ? flat + 1 : 0;
        if (flat >= flat_steps || next >= maxBatch) {
            result = next;
            result_rate = rate;
            break;
        }
        cur = next;
        prev = rate;
    }
    if (best > 0 && best_rate > result_rate) {
        result = best;
        result_rate = best_rate;
    }
    tuning.driver_call([&] { hasher.release(); });
    std::cerr << "[tune] best BATCH=" << result << " (" << static_cast<long long>(result_rate) << " H/s)\n";
    if (hooks.rate) *hooks.rate = result_rate;
    return result;
}
