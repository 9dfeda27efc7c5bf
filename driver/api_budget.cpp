/*
 * Limits, with token buckets, how fast connections are accepted across all peers and how fast each
 * address's requests are taken, and counts each address's open connections. A bucket holds
 * fractional tokens and the time it was last topped up. refill adds rate times the elapsed
 * seconds, capped at burst, and each take spends one token. An address's entry starts with a full
 * request budget on its first open or request. sweep drops the entries that have nothing open and
 * a full budget. ready_ms tells when the next token exists without changing the bucket.
 */
#include "driver/api_budget.h"

#include <algorithm>
#include <cmath>

void ApiBudget::Bucket::refill(double rate, double burst, int64_t now_ms) {
    // Example: at rate 50 with 200 ms elapsed, 3 tokens become 3 + 50 * 0.2 = 13, and never more
    // than burst.
    if (now_ms > at_ms) tokens = std::min(burst, tokens + rate * double(now_ms - at_ms) / 1000.0);
    // at_ms never moves back, so an earlier now_ms neither adds tokens nor lets a later call count
    // the same interval twice.
    at_ms = std::max(at_ms, now_ms);
}

int64_t ApiBudget::Bucket::ready_ms(double rate, double burst, int64_t now_ms) const {
    // The query works on a copy, so the stored bucket stays as it was.
    Bucket b = *this;
    b.refill(rate, burst, now_ms);
    if (b.tokens >= 1) return now_ms;
    // Example: 0.4 tokens at rate 50 need (1 - 0.4) * 1000 / 50 = 12 ms, so the result is now_ms +
    // 12.
    return now_ms + int64_t(std::ceil((1 - b.tokens) * 1000.0 / rate));
}

ApiBudget::ApiBudget(const Limits& limits) : limits_(limits) {
    // The accept bucket starts full, so the first accept_burst accepts go through at once.
    accepts_.tokens = limits_.accept_burst;
}

bool ApiBudget::open(const std::string& address) {
    auto [it, fresh] = peers_.try_emplace(address);
    if (fresh) it->second.requests.tokens = limits_.request_burst;
    if (it->second.open >= limits_.connections) return false;
    ++it->second.open;
    return true;
}

void ApiBudget::close(const std::string& address) {
    const auto it = peers_.find(address);
    if (it != peers_.end() && it->second.open > 0) --it->second.open;
}

void ApiBudget::sweep(int64_t now_ms) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        it->second.requests.refill(limits_.requests_per_second, limits_.request_burst, now_ms);
        // Dropping such an entry loses nothing, because a fresh entry starts in the same state:
        // nothing open and a full budget.
        if (it->second.open == 0 && it->second.requests.tokens >= limits_.request_burst) it = peers_.erase(it);
        else ++it;
    }
}

bool ApiBudget::take_accept(int64_t now_ms) {
    accepts_.refill(limits_.accepts_per_second, limits_.accept_burst, now_ms);
    if (accepts_.tokens < 1) return false;
    accepts_.tokens -= 1;
    return true;
}

int64_t ApiBudget::accept_ready_ms(int64_t now_ms) const {
    return accepts_.ready_ms(limits_.accepts_per_second, limits_.accept_burst, now_ms);
}

bool ApiBudget::take_request(const std::string& address, int64_t now_ms) {
    auto [it, fresh] = peers_.try_emplace(address);
    Bucket& b = it->second.requests;
    if (fresh) b.tokens = limits_.request_burst;
    b.refill(limits_.requests_per_second, limits_.request_burst, now_ms);
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

int64_t ApiBudget::request_ready_ms(const std::string& address, int64_t now_ms) const {
    const auto it = peers_.find(address);
    // An address with no entry would start with a full budget, so it may go now.
    if (it == peers_.end()) return now_ms;
    return it->second.requests.ready_ms(limits_.requests_per_second, limits_.request_burst, now_ms);
}
