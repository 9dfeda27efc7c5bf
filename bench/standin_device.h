// A device for benchmarks that stands in for a GPU: on the host it does what
// a GPU unit's host side does (keeps each slot's H0 or template numbers,
// hands out tags), and like a CUDA unit it takes a second batch while the
// first runs; the device runs them one after the other, each batch/rate
// seconds, or none when rate is 0. Its tags never meet a target, so rounds
// never stop for a block.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "gpu/device/backend.h"

class StandinUnit : public zembrel::gpu::UnitImpl {
public:
    using Clock = std::chrono::steady_clock;

    StandinUnit(size_t batch, double rate) : batch_(batch), rate_(rate), slots_(batch * 8) {}
    void setPrehash(size_t index, const uint8_t* h0) override { std::memcpy(&slots_[index * 8], h0, 64); }
    bool setTemplateBatch(const std::vector<uint64_t>& states, const std::vector<std::string>&, size_t gaps,
                          const std::vector<uint64_t>& slots) override {
        states_ = states;
        for (size_t i = 0; i < batch_; ++i)
            std::copy(slots.begin() + i * (gaps + 1), slots.begin() + (i + 1) * (gaps + 1), slots_.begin() + i * 8);
        return true;
    }
    void getHash(size_t, void* hash) override { std::memset(hash, 0xff, 32); }
    size_t maxInFlight() const override { return 2; }
    // A batch started while the device is busy begins when the one before ends.
    void beginProcessing() override {
        Clock::time_point start = std::max(Clock::now(), free_at_);
        if (rate_ > 0) start += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(batch_ / rate_));
        free_at_ = start;
        done_at_.push_back(free_at_);
    }
    void endProcessing() override {
        const Clock::time_point done = done_at_.front();
        done_at_.pop_front();
        if (rate_ > 0) std::this_thread::sleep_until(done);
    }

private:
    size_t batch_;
    double rate_;
    std::vector<uint64_t> slots_, states_;
    Clock::time_point free_at_;
    std::deque<Clock::time_point> done_at_;  // of the batches started, oldest first
};

class StandinBackend : public zembrel::gpu::Backend {
public:
    explicit StandinBackend(double rate) : rate_(rate) {}
    const char* name() const override { return "stand-in"; }
    bool hitsNeedCpuCheck() const override { return true; }
    bool finishesH0() const override { return true; }
    std::vector<std::string> enumerate() override { return {"stand-in GPU"}; }
    std::unique_ptr<zembrel::gpu::UnitImpl> createUnit(const zembrel::gpu::Device&, const zembrel::argon2::Config&,
                                                       size_t batch, bool, bool) override {
        return std::make_unique<StandinUnit>(batch, rate_);
    }
    bool memInfo(const zembrel::gpu::Device&, size_t*, size_t*) override { return false; }
    void synchronize(const zembrel::gpu::Device&) override {}

private:
    double rate_;
};
