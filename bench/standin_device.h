// A device for benchmarks that stands in for a GPU: on the host it does what
// a GPU unit's host side does (keeps each slot's H0 or template numbers,
// hands out tags), and a batch takes batch/rate seconds of device time, or
// none when rate is 0. Its tags never meet a target, so rounds never stop
// for a block.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/device/backend.h"

class StandinUnit : public zembrel::gpu::UnitImpl {
public:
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
    void beginProcessing() override { started_ = std::chrono::steady_clock::now(); }
    void endProcessing() override {
        if (rate_ > 0) std::this_thread::sleep_until(started_ + std::chrono::duration<double>(batch_ / rate_));
    }

private:
    size_t batch_;
    double rate_;
    std::vector<uint64_t> slots_, states_;
    std::chrono::steady_clock::time_point started_;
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
