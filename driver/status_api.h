// A read-only HTTP endpoint for watching a rig: GET /status (JSON) and
// GET /metrics (Prometheus text format). It runs on a thread of its own,
// serves one request at a time and gives every client at most kClientMs, so
// neither a burst of requests nor a client that connects and says nothing
// can disturb mining or hold the stop for long. Nothing secret is in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "miner/device_counters.h"

class StatusApi {
public:
    struct Device {
        int index = 0;
        std::string name;
        // The tuned batch, read only once mining is set: until then the
        // device is being tuned.
        const int32_t* batch = nullptr;
        const std::atomic<bool>* mining = nullptr;
        const std::atomic<uint64_t>* hashes = nullptr;
        const DeviceCounters* counters = nullptr;
    };
    struct Node {
        std::function<std::pair<std::string, std::string>()> urls;  // http and ws of the node in use
        std::function<bool()> up;
    };

    // started_ms: the steady clock when the miner started (for uptime).
    StatusApi(std::vector<Device> devices, Node node, int64_t started_ms);
    ~StatusApi();
    StatusApi(const StatusApi&) = delete;
    StatusApi& operator=(const StatusApi&) = delete;

    // Listens on host:port and starts serving; false with the reason in why.
    bool start(const std::string& host, int port, std::string& why);

    // The two documents as they are served (for tests and the handler).
    std::string status_json() const;
    std::string metrics_text() const;

    static constexpr int kClientMs = 2000;
    static constexpr size_t kMaxRequestBytes = 8192;

private:
    void run();
    void serve(int client);
    void sample();
    // Hashes per second of device d over the last `seconds` (or as long as
    // there are samples for).
    double rate(size_t d, int seconds) const;
    int32_t batch(size_t d) const;  // 0 while device d is being tuned

    std::vector<Device> devices_;
    Node node_;
    int64_t started_ms_;
    int listen_fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    // One sample a second of every device's hash count, 15 minutes deep.
    std::deque<std::vector<uint64_t>> samples_;
    mutable std::mutex mu_;
};
