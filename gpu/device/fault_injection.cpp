/*
 * Wraps a real back end so it can play scripted failures as drills. FaultBackend forwards every
 * call to the inner back end and numbers each device's batches and unit builds from 1. Each
 * FaultUnit it makes uses that count to fail a batch, to break the device's context until a reset,
 * or to park the calling thread. Parked threads wait on one process-wide gate; hung_batches counts
 * them and release_hung_batches opens it. Per-device counters and the broken mark live in the
 * backend under its mutex, keyed by backend index, so all units on a device share them.
 */
#include "gpu/device/fault_injection.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zembrel::gpu {

// Parses comma-separated kind@N entries in order. Any bad entry throws for the whole text: an
// empty one from a stray comma, a missing number, or N of 0. E.g. "error@3,hang@3" gives two
// drills on batch 3.
FaultPlan parse_fault_plan(const std::string& text) {
    FaultPlan plan;
    if (text.empty()) return plan;
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t at = entry.find('@');
        const std::string kind = entry.substr(0, at);
        const std::string number = at == std::string::npos ? "" : entry.substr(at + 1);
        uint64_t n = 0;
        bool ok = !number.empty() && number.size() <= 18;  // no overflow below 10^18
        for (char c : number) {
            ok = ok && c >= '0' && c <= '9';
            // The digit is added even when it is not one; ok then rejects the entry, so the value
            // is never used.
            n = n * 10 + uint64_t(c - '0');
        }
        // Error is the default; the last else accepts only the literal "error", so an unknown kind
        // fails ok.
        FaultPlan::Drill d{FaultPlan::Kind::Error, n};
        if (kind == "sticky") d.kind = FaultPlan::Kind::Sticky;
        else if (kind == "hang") d.kind = FaultPlan::Kind::Hang;
        else if (kind == "hang-build") d.kind = FaultPlan::Kind::HangBuild;
        else ok = ok && kind == "error";
        if (!ok || n == 0)
            throw std::runtime_error("'" + entry +
                                     "' is not a drill (error@N, sticky@N or hang@N, N a batch number from 1, or "
                                     "hang-build@N, N a unit build's number from 1)");
        plan.drills.push_back(d);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return plan;
}

namespace {

// Shared by every hang drill. Never destroyed: a thread held here may
// outlive static destruction when the process exits from under it (which is
// what a watchdog does).
struct HangGate {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation = 0;
    size_t held = 0;
};

HangGate& hang_gate() {
    static HangGate* gate = new HangGate;
    return *gate;
}

std::string label(const Device& d) { return "GPU#" + std::to_string(d.index()) + " (" + d.getName() + ")"; }

// Says line, then waits until the hang drills are let go.
void hold_here(const std::string& line) {
    std::cerr << line << std::flush;
    HangGate& g = hang_gate();
    std::unique_lock<std::mutex> lock(g.mu);
    // Records the generation on arrival, so only a release after this thread arrived frees it; an
    // earlier release_hung_batches does not free a later drill.
    const uint64_t generation = g.generation;
    // held counts parked threads for hung_batches and drops again when the thread leaves.
    ++g.held;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.generation != generation; });
    --g.held;
}

enum Flags : unsigned { kError = 1, kSticky = 2, kHang = 4 };

class FaultBackend : public Backend {
public:
    FaultBackend(std::unique_ptr<Backend> inner, FaultPlan plan) : inner_(std::move(inner)), plan_(std::move(plan)) {}

    const char* name() const override { return inner_->name(); }
    bool hitsNeedCpuCheck() const override { return inner_->hitsNeedCpuCheck(); }
    bool finishesH0() const override { return inner_->finishesH0(); }
    std::vector<std::string> enumerate() override { return inner_->enumerate(); }

    std::unique_ptr<UnitImpl> createUnit(const Device& device, const argon2::Config& cfg, size_t batch,
                                         bool bySegment, bool precompute) override;

    // While the drill has the device broken, queries behave as on a lost context: memInfo reports
    // false, synchronize does nothing and fullWave has no answer.
    bool memInfo(const Device& device, size_t* free, size_t* total) override {
        if (broken(device)) return false;
        return inner_->memInfo(device, free, total);
    }
    void synchronize(const Device& device) override {
        if (!broken(device)) inner_->synchronize(device);
    }
    void resetDevice(const Device& device) override {
        // The inner back end is reset first. The drill's broken mark then clears at once only if
        // no FaultUnit on the device is alive; otherwise unit_gone clears it.
        inner_->resetDevice(device);
        std::lock_guard<std::mutex> lock(mu_);
        State& s = state(device);
        // Like a runtime that cannot reset under a live unit: the device
        // comes back when the last unit on it is gone.
        if (s.live_units == 0) s.broken_at = 0;
        else s.reset_pending = true;
    }
    Health readHealth(const Device& device) override { return inner_->readHealth(device); }
    std::optional<PciAddress> pciAddress(const Device& device) const override { return inner_->pciAddress(device); }
    size_t fullWave(const Device& device, const argon2::Config& cfg) override {
        return broken(device) ? 0 : inner_->fullWave(device, cfg);
    }

    // The next batch's number on the device and the drills that fall on it.
    std::pair<uint64_t, unsigned> next_batch(const Device& device) {
        std::lock_guard<std::mutex> lock(mu_);
        // Numbers run across all units on the device from 1 and are never restarted, not even by a
        // reset. Flags from several drills on one number combine.
        const uint64_t n = ++state(device).batches;
        unsigned flags = 0;
        for (const FaultPlan::Drill& d : plan_.drills)
            if (d.batch == n && d.kind != FaultPlan::Kind::HangBuild)
                flags |= d.kind == FaultPlan::Kind::Error ? kError : d.kind == FaultPlan::Kind::Sticky ? kSticky : kHang;
        return {n, flags};
    }

    // The next unit build's number on the device, and whether it hangs.
    std::pair<uint64_t, bool> next_build(const Device& device) {
        std::lock_guard<std::mutex> lock(mu_);
        const uint64_t n = ++state(device).builds;
        bool hang = false;
        // hang-build drills match build numbers only; next_batch skips them.
        for (const FaultPlan::Drill& d : plan_.drills) hang = hang || (d.kind == FaultPlan::Kind::HangBuild && d.batch == n);
        return {n, hang};
    }

    void break_device(const Device& device, uint64_t batch) {
        std::lock_guard<std::mutex> lock(mu_);
        State& s = state(device);
        // The first sticky batch is kept if a later one also lands, so messages name the batch
        // where the context was lost.
        if (!s.broken_at) s.broken_at = batch;
    }

    // Throws the sticky error while the device is broken.
    void check(const Device& device) {
        uint64_t since = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            since = state(device).broken_at;
        }
        if (since)
            throw DeviceError(label(device) + ": drill: the device's context was lost in batch " +
                                  std::to_string(since) + " (ZEMBREL_FAULT sticky@" + std::to_string(since) +
                                  "); every call fails until the device is reset",
                              true);
    }

    void unit_gone(const Device& device) {
        std::lock_guard<std::mutex> lock(mu_);
        State& s = state(device);
        // The unit that brings live_units to zero completes a reset that was waiting on it.
        if (--s.live_units == 0 && s.reset_pending) {
            s.reset_pending = false;
            s.broken_at = 0;
        }
    }

private:
    struct State {
        uint64_t batches = 0;
        uint64_t builds = 0;
        uint64_t broken_at = 0;  // the batch of the sticky drill; 0 while the device works
        size_t live_units = 0;
        bool reset_pending = false;
    };
    // operator[] adds a default State, all counters zero, the first time a device is seen.
    State& state(const Device& device) { return devices_[device.backendIndex()]; }
    bool broken(const Device& device) {
        std::lock_guard<std::mutex> lock(mu_);
        return state(device).broken_at != 0;
    }

    std::unique_ptr<Backend> inner_;
    const FaultPlan plan_;
    std::mutex mu_;
    std::map<size_t, State> devices_;
};

class FaultUnit : public UnitImpl {
public:
    FaultUnit(std::unique_ptr<UnitImpl> inner, FaultBackend& owner, const Device& device)
        : inner_(std::move(inner)), owner_(owner), device_(device) {}
    ~FaultUnit() override {
        // The inner unit is released before unit_gone, so a pending reset completes only after the
        // real unit is gone.
        inner_.reset();
        owner_.unit_gone(device_);
    }

    void setPrehash(size_t index, const uint8_t* h0) override {
        owner_.check(device_);
        inner_->setPrehash(index, h0);
    }
    bool setTemplateBatch(const std::vector<uint64_t>& states, const std::vector<std::string>& pieces, size_t gaps,
                          const std::vector<uint64_t>& slots) override {
        owner_.check(device_);
        return inner_->setTemplateBatch(states, pieces, gaps, slots);
    }
    void getHash(size_t index, void* hash) override {
        owner_.check(device_);
        inner_->getHash(index, hash);
    }
    size_t maxInFlight() const override { return inner_->maxInFlight(); }

    void beginProcessing() override {
        // A broken device refuses new batches before a number is drawn, so refused calls use up no
        // batch number.
        owner_.check(device_);
        const auto [n, flags] = owner_.next_batch(device_);
        // The real batch is launched before any drill acts. Its number and flags are queued, so
        // endProcessing matches them to batches in start order while several are in flight.
        inner_->beginProcessing();
        started_.push_back({n, flags});
        // The sticky batch itself still runs. Its endProcessing throws the sticky error after the
        // real wait, and so does every later call until a reset; e.g. sticky@5 fails batch 5 and
        // everything after it.
        if (flags & kSticky) owner_.break_device(device_, n);
    }

    void endProcessing() override {
        if (started_.empty()) {
            inner_->endProcessing();  // the unit's own complaint
            return;
        }
        const auto [n, flags] = started_.front();
        started_.pop_front();
        // A hang drill parks the thread before the real wait, until release_hung_batches.
        if (flags & kHang) hold(n);
        // The real wait: the unit stays in step with its batches whatever
        // the drill says.
        inner_->endProcessing();
        // Checked after the wait, so a sticky batch, or one ending after another unit broke the
        // device, throws sticky ahead of any error drill on this batch.
        owner_.check(device_);
        if (flags & kError)
            throw DeviceError(label(device_) + ": drill: batch " + std::to_string(n) + " failed (ZEMBREL_FAULT error@" +
                                  std::to_string(n) + ")",
                              false);
    }

private:
    void hold(uint64_t n) {
        hold_here("[gpu] " + label(device_) + ": drill: batch " + std::to_string(n) +
                  " never finishes (ZEMBREL_FAULT hang@" + std::to_string(n) + ")\n");
    }

    std::unique_ptr<UnitImpl> inner_;
    FaultBackend& owner_;
    const Device device_;
    std::deque<std::pair<uint64_t, unsigned>> started_;
};

std::unique_ptr<UnitImpl> FaultBackend::createUnit(const Device& device, const argon2::Config& cfg, size_t batch,
                                                   bool bySegment, bool precompute) {
    // A broken device also fails unit builds, before a build number is drawn.
    check(device);
    // The build number is used up even if the inner build then throws; live_units counts only
    // units actually made.
    const auto [n, hang] = next_build(device);
    if (hang)
        hold_here("[gpu] " + label(device) + ": drill: unit build " + std::to_string(n) +
                  " never finishes (ZEMBREL_FAULT hang-build@" + std::to_string(n) + ")\n");
    auto inner = inner_->createUnit(device, cfg, batch, bySegment, precompute);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++state(device).live_units;
    }
    return std::make_unique<FaultUnit>(std::move(inner), *this, device);
}

}  // namespace

std::unique_ptr<Backend> with_fault_drills(std::unique_ptr<Backend> inner, const FaultPlan& plan) {
    return std::make_unique<FaultBackend>(std::move(inner), plan);
}

size_t hung_batches() {
    HangGate& g = hang_gate();
    std::lock_guard<std::mutex> lock(g.mu);
    return g.held;
}

void release_hung_batches() {
    HangGate& g = hang_gate();
    std::lock_guard<std::mutex> lock(g.mu);
    ++g.generation;
    g.cv.notify_all();
}

}  // namespace zembrel::gpu
