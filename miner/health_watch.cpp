/*
 * Reads every card's health on a background thread and keeps the readings under a mutex for
 * latest(). Each reading also goes through guard(), which sets or clears the card's pause flag.
 * Pausing happens above the limit, and resuming only below limit minus kCoolingMargin, so a card
 * near the limit does not flip each poll. run() sets done_ only after its loop sees the stop, so
 * finish() can tell a thread stuck in a read from one that has ended.
 */
#include "miner/health_watch.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "common/background_thread.h"
#include "common/clock.h"

// With a limit of 80: an unpaused card at 81 pauses, a paused card at 76 or 75 stays paused, and
// one at 74 resumes.
HealthWatch::Step HealthWatch::guard(bool paused, std::optional<double> t, int limit) {
    // A limit turned off (by a reload) lets a paused card go at once.
    if (limit <= 0) return paused ? Step::Resume : Step::Keep;
    if (!t) return Step::Keep;
    if (!paused && *t > limit) return Step::Pause;
    if (paused && *t < limit - kCoolingMargin) return Step::Resume;
    return Step::Keep;
}

HealthWatch::HealthWatch(std::vector<Card> cards, int temp_limit_c, const std::atomic<bool>& stop, Reader reader,
                         int64_t poll_ms)
    : cards_(std::move(cards)),
      limit_(temp_limit_c),
      stop_(stop),
      reader_(std::move(reader)),
      poll_ms_(poll_ms),
      latest_(cards_.size()) {
    thread_ = start_background_thread(&HealthWatch::run, this);
}

HealthWatch::~HealthWatch() {
    if (thread_.joinable()) thread_.join();
}

bool HealthWatch::finish(int64_t within_ms) {
    if (!thread_.joinable()) return true;
    if (!sleep_unless(within_ms, done_, 10)) return false;
    thread_.join();
    return true;
}

zembrel::gpu::Health HealthWatch::latest(size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return latest_[i];
}

void HealthWatch::read_all() {
    for (size_t i = 0; i < cards_.size(); ++i) {
        const Card& c = cards_[i];
        // A reader that throws leaves a default Health, which replaces the card's last reading,
        // and with no temperature guard keeps the pause as it is.
        zembrel::gpu::Health h;
        try {
            h = reader_(*c.device);
        } catch (const std::exception&) {
            // A card whose health cannot be read has none to show.
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            latest_[i] = h;
        }
        const std::string gpu = "[gpu] GPU#" + std::to_string(c.gpu_index);
        // The 0 for an unread temperature is never printed: pausing, and resuming under a set
        // limit, both need a reading.
        const long t = h.temperature_c ? std::lround(*h.temperature_c) : 0;
        const int limit = limit_.load();
        switch (guard(c.pause->load(), h.temperature_c, limit)) {
            case Step::Pause:
                c.pause->store(true);
                std::cerr << gpu + " is at " + std::to_string(t) + " C, above the limit of " + std::to_string(limit) +
                                 " C: paused until it cools below " + std::to_string(limit - kCoolingMargin) + " C\n"
                          << std::flush;
                break;
            case Step::Resume:
                c.pause->store(false);
                std::cerr << (limit > 0 ? gpu + " cooled to " + std::to_string(t) + " C: mining again\n"
                                        : gpu + ": the temperature limit is off; mining again\n")
                          << std::flush;
                break;
            case Step::Keep:
                break;
        }
    }
}

void HealthWatch::run() {
    while (!stop_.load()) {
        const int64_t started = steady_ms();
        read_all();
        // Waits out the rest of the period from the read's start, so slow reads do not stretch it,
        // and checks the stop at least every 50 ms.
        sleep_unless(started + poll_ms_ - steady_ms(), stop_, std::min<int64_t>(poll_ms_, 50));
    }
    done_ = true;
}
