// A read-only HTTP endpoint for watching a rig: GET / (a page that shows the
// rest), GET /status (JSON) and GET /metrics (Prometheus text format), and
// HEAD of each. One thread serves every client through a poll loop, so a
// client that sends slowly or never reads (or fifty of them) delays no
// other: each gets at most kClientMs to send its request and kReplyMs to
// take its reply, and holds at most kMaxRequestBytes. What one address may
// cost is bounded (see api_budget.h), and the documents are made at most a
// few times a second whatever the number of requests. Nothing secret is in
// it. With a token (set_controls) it also takes the rig's controls, each a
// POST that must carry "Authorization: Bearer TOKEN": /control/pause and
// /control/resume (every device), /devices/N/pause and /devices/N/resume,
// and /control/reload. Each is one console line naming who asked.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/api_budget.h"
#include "driver/http_request.h"
#include "driver/miner_status.h"

class StatusApi {
public:
    using Source = std::function<MinerStatus()>;
    explicit StatusApi(Source source, const ApiBudget::Limits& limits = ApiBudget::Limits{});
    ~StatusApi();
    StatusApi(const StatusApi&) = delete;
    StatusApi& operator=(const StatusApi&) = delete;

    // The rig's controls; without a token (the default) none is served.
    struct Controls {
        std::string token;
        // Pauses (true) or resumes every device.
        std::function<void(bool pause)> rig;
        // Pauses or resumes the devices of index N; false when there is none.
        std::function<bool(int index, bool pause)> device;
        // Reads the config file again; the outcome in one line.
        std::function<std::string()> reload;
    };
    // Before start().
    void set_controls(Controls controls) { controls_ = std::move(controls); }

    // Listens on host:port and starts serving; false with the reason in why.
    bool start(const std::string& host, int port, std::string& why);

    // The documents as they are served.
    std::string status_json() const;
    std::string metrics_text() const;

    static constexpr int64_t kClientMs = 2000;
    static constexpr int64_t kReplyMs = 5000;
    static constexpr size_t kMaxRequestBytes = 8192;
    // Beyond this many open connections a new one is closed at once.
    static constexpr size_t kMaxClients = 256;
    // A document served is made again only when it is older than this.
    static constexpr int64_t kRenderMs = 250;

private:
    struct Client;
    void run();
    void sample();
    void on_readable(Client& c);
    void on_writable(Client& c);
    void answer(Client& c, const HttpRequest& request);
    // A control path's answer; false when path is none.
    bool control(Client& c, const HttpRequest& request);
    // The request c waits with is answered when its address has budget
    // again; one that waited too long is told to come back.
    void serve_waiting(std::vector<Client>& clients, int64_t now);
    void accept_clients(std::vector<Client>& clients, int64_t now);
    int64_t poll_set(const std::vector<Client>& clients, int64_t now, int64_t next_sample, std::vector<pollfd>& fds);
    void on_events(Client& c, short events, int64_t now);
    void close_done(std::vector<Client>& clients);
    const std::string& rendered(const std::string& path);
    void reply(Client& c, int code, const char* reason, const std::string& type, const std::string& body,
               bool head, const std::string& extra = "");
    // Hashes per second of device d over the last `seconds` (or as long as
    // there are samples for).
    double rate(size_t d, int seconds) const;
    std::vector<double> history(size_t d) const;

    Source source_;
    Controls controls_;
    ApiBudget budget_;
    struct Rendered {
        int64_t at_ms = -1;
        std::string body;
    };
    Rendered status_doc_, metrics_doc_;
    const int64_t started_ms_;
    int listen_fd_ = -1;
    std::atomic<bool> quit_{false};
    std::thread thread_;
    // One sample a second of every device's hash count, 15 minutes deep.
    std::deque<std::vector<uint64_t>> samples_;
    mutable std::mutex mu_;
};
