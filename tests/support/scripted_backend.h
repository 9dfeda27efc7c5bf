// A device back end whose tags a test chooses, driven through the real
// device layer and GpuHasher: every password gets `tag`, or the run throws.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "gpu/device/backend.h"

struct Script {
    std::vector<uint8_t> tag = std::vector<uint8_t>(32, 0);  // all zeros meets any target
    std::string throw_message;                                // non-empty: processing fails
    std::function<void(size_t batch)> on_create;              // may throw: unit construction fails
    std::function<void(size_t batch)> on_process;             // runs inside every batch
    std::function<void()> on_synchronize;                     // runs inside every wait for the device
    size_t free_bytes = 8ull << 30;
    bool needs_cpu_check = false;  // its hits are hashed again on the host
    bool finishes_h0 = false;      // its units take template batches
    size_t in_flight = 1;          // batches a unit takes before the first is waited for
    size_t full_wave = 0;          // what the back end says of it; 0: cannot tell
    size_t batches = 0;
    // Batches running now, the most ever running at once, and how many came
    // as templates.
    size_t running = 0, most_running = 0, template_batches = 0;
};

class ScriptedUnit : public zembrel::gpu::UnitImpl {
public:
    ScriptedUnit(Script& s, size_t batch) : s_(s), batch_(batch) {}
    ~ScriptedUnit() override { s_.running -= running_; }
    void setPrehash(size_t, const uint8_t*) override {}
    bool setTemplateBatch(const std::vector<uint64_t>&, const std::vector<std::string>&, size_t,
                          const std::vector<uint64_t>&) override {
        if (s_.finishes_h0) ++s_.template_batches;
        return s_.finishes_h0;
    }
    void getHash(size_t, void* hash) override { std::memcpy(hash, s_.tag.data(), s_.tag.size()); }
    size_t maxInFlight() const override { return s_.in_flight; }
    void beginProcessing() override {
        ++running_;
        s_.most_running = std::max(s_.most_running, ++s_.running);
    }
    void endProcessing() override {
        if (running_) {
            --running_;
            --s_.running;
        }
        ++s_.batches;
        if (s_.on_process) s_.on_process(batch_);
        if (!s_.throw_message.empty()) throw std::runtime_error(s_.throw_message);
    }

private:
    Script& s_;
    size_t batch_;
    size_t running_ = 0;
};

class ScriptedBackend : public zembrel::gpu::Backend {
public:
    explicit ScriptedBackend(Script& s, size_t devices = 1) : s_(s), devices_(devices) {}
    const char* name() const override { return "scripted"; }
    bool hitsNeedCpuCheck() const override { return s_.needs_cpu_check; }
    bool finishesH0() const override { return s_.finishes_h0; }
    std::vector<std::string> enumerate() override {
        std::vector<std::string> names;
        for (size_t i = 0; i < devices_; ++i) names.push_back("Scripted GPU " + std::to_string(i));
        return names;
    }
    std::unique_ptr<zembrel::gpu::UnitImpl> createUnit(const zembrel::gpu::Device&, const zembrel::argon2::Config&,
                                                       size_t batch, bool, bool) override {
        if (s_.on_create) s_.on_create(batch);
        return std::make_unique<ScriptedUnit>(s_, batch);
    }
    bool memInfo(const zembrel::gpu::Device&, size_t* free, size_t* total) override {
        if (s_.free_bytes == 0) return false;  // 0: the query fails
        *free = *total = s_.free_bytes;
        return true;
    }
    void synchronize(const zembrel::gpu::Device&) override {
        if (s_.on_synchronize) s_.on_synchronize();
    }
    size_t fullWave(const zembrel::gpu::Device&, const zembrel::argon2::Config&) override { return s_.full_wave; }

private:
    Script& s_;
    size_t devices_;
};
