#include "miner/verdicts.h"

#include <iostream>

#include "chain/hex.h"

void Verdicts::expect(uint64_t height, const std::string& hash, int64_t now_ms) {
    std::vector<Sent> overflow;
    {
        std::lock_guard<std::mutex> lock(mu_);
        pending_.push_back({height, hash, now_ms});
        while (pending_.size() > kMaxPending) {
            overflow.push_back(pending_.front());
            pending_.erase(pending_.begin());
        }
    }
    for (const Sent& b : overflow) settle(b, "rejected", counts_.rejected);
}

bool Verdicts::pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !pending_.empty();
}

void Verdicts::settle(const Sent& b, const char* verdict, std::atomic<uint64_t>& count) {
    count.fetch_add(1);
    std::cerr << ("[block] GPU#" + std::to_string(gpu_index_) + " " + verdict + " height=" + std::to_string(b.height) +
                  " hash=" + b.hash + "\n")
              << std::flush;
}

void Verdicts::check(NodeApi& api, int64_t now_ms) {
    std::vector<Sent> blocks;
    {
        std::lock_guard<std::mutex> lock(mu_);
        blocks.swap(pending_);
    }
    // The chain reader waits for these reads: each is short, and once the
    // node does not answer at all the rest wait for the next pass (a slow
    // node must not hold the chain view for a read per pending block).
    const long saved_timeout = api.timeout_ms;
    api.timeout_ms = kReadTimeoutMs;
    bool node_answers = true;
    std::vector<Sent> still;
    for (const Sent& b : blocks) {
        nlohmann::json record;
        bool read = false;
        if (node_answers) {
            read = api.getBlock(b.height, record) && record.is_object();
            // An HTTP status (a 404 for a height not there yet) is an answer.
            if (!read && api.last_error().rfind("HTTP status", 0) != 0) node_answers = false;
        }
        const auto it = read ? record.find("hash") : record.end();
        if (read && it != record.end() && it->is_string()) {
            if (norm_hex_nopad_lower(it->get<std::string>()) == norm_hex_nopad_lower(b.hash))
                settle(b, "accepted", counts_.accepted);
            else
                settle(b, "stale", counts_.stale);
        } else if (now_ms - b.sent_ms >= wait_ms_) {
            settle(b, "rejected", counts_.rejected);
        } else {
            still.push_back(b);
        }
    }
    api.timeout_ms = saved_timeout;
    std::lock_guard<std::mutex> lock(mu_);
    pending_.insert(pending_.begin(), still.begin(), still.end());
}
