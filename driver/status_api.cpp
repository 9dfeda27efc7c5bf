#include "driver/status_api.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "driver/console.h"
#include "common/background_thread.h"
#include "common/clock.h"

namespace {

constexpr size_t kSampleDepth = 15 * 60 + 1;

std::string response(int code, const char* reason, const std::string& type, const std::string& body,
                     const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

}  // namespace

StatusApi::StatusApi(std::vector<Device> devices, Node node, int64_t started_ms)
    : devices_(std::move(devices)), node_(std::move(node)), started_ms_(started_ms) {}

StatusApi::~StatusApi() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool StatusApi::start(const std::string& host, int port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        why = gai_strerror(rc);
        return false;
    }
    why = "no address";
    for (addrinfo* ai = res; ai && listen_fd_ < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            listen_fd_ = fd;
        } else {
            why = std::strerror(errno);
            ::close(fd);
        }
    }
    freeaddrinfo(res);
    if (listen_fd_ < 0) return false;
    sample();
    thread_ = start_background_thread(&StatusApi::run, this);
    return true;
}

void StatusApi::sample() {
    std::vector<uint64_t> now;
    for (const Device& d : devices_) now.push_back(d.hashes->load());
    std::lock_guard<std::mutex> lock(mu_);
    samples_.push_back(std::move(now));
    if (samples_.size() > kSampleDepth) samples_.pop_front();
}

double StatusApi::rate(size_t d, int seconds) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (samples_.size() < 2) return 0;
    const size_t span = std::min<size_t>(size_t(seconds), samples_.size() - 1);
    const uint64_t newest = samples_.back()[d], oldest = samples_[samples_.size() - 1 - span][d];
    return double(newest - oldest) / double(span);
}

int32_t StatusApi::batch(size_t d) const { return devices_[d].mining->load() ? *devices_[d].batch : 0; }

void StatusApi::run() {
    int64_t next_sample = steady_ms() + 1000;
    while (!quit_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, 100);
        if (steady_ms() >= next_sample) {
            sample();
            next_sample += 1000;
        }
        if (rc <= 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void StatusApi::serve(int client) {
    const int64_t deadline = steady_ms() + kClientMs;
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (request.size() > kMaxRequestBytes) {
            const std::string r = response(431, "Request Header Fields Too Large", "text/plain", "request too large\n");
            write_fully(client, r.data(), r.size());
            return;
        }
        const int64_t left = deadline - steady_ms();
        pollfd p{client, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return;  // silent or slow: dropped
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, size_t(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    const std::string path = target.substr(0, target.find('?'));
    std::string r;
    if (path != "/status" && path != "/metrics") r = response(404, "Not Found", "text/plain", "not found\n");
    else if (method != "GET") r = response(405, "Method Not Allowed", "text/plain", "only GET\n", "Allow: GET\r\n");
    else if (path == "/status") r = response(200, "OK", "application/json", status_json() + "\n");
    else r = response(200, "OK", "text/plain; version=0.0.4", metrics_text());
    // A client that stops reading cannot hold the server: the socket's send
    // buffer takes these few kilobytes whole.
    ::send(client, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string StatusApi::status_json() const {
    nlohmann::json devices = nlohmann::json::array();
    for (size_t i = 0; i < devices_.size(); ++i) {
        const Device& d = devices_[i];
        devices.push_back({{"index", d.index},
                           {"name", d.name},
                           {"state", d.mining->load() ? "mining" : "tuning"},
                           {"batch", batch(i)},
                           {"hashrate", {{"10s", rate(i, 10)}, {"60s", rate(i, 60)}, {"15m", rate(i, 900)}}},
                           {"hashes", d.hashes->load()},
                           {"accepted", d.counters->accepted.load()},
                           {"rejected", d.counters->rejected.load()},
                           {"stale", d.counters->stale.load()},
                           {"unconfirmed", d.counters->unconfirmed.load()}});
    }
    const nlohmann::json doc = {{"uptime_s", (steady_ms() - started_ms_) / 1000},
                                {"node", {{"http", node_.urls().first}, {"ws", node_.urls().second}, {"up", node_.up()}}},
                                {"devices", devices}};
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatusApi::metrics_text() const {
    std::ostringstream out;
    auto labels = [&](size_t i, const char* extra = "") {
        return "{device=\"" + std::to_string(devices_[i].index) + "\",worker=\"" + std::to_string(i) + "\"" +
               extra + "}";
    };
    out << "# HELP zembrel_miner_hashrate_hps Hashes per second over the last 10 seconds.\n"
        << "# TYPE zembrel_miner_hashrate_hps gauge\n";
    for (size_t i = 0; i < devices_.size(); ++i) out << "zembrel_miner_hashrate_hps" << labels(i) << " " << rate(i, 10) << "\n";
    out << "# HELP zembrel_miner_batch Candidates hashed per device call; 0 while the device is being tuned.\n"
        << "# TYPE zembrel_miner_batch gauge\n";
    for (size_t i = 0; i < devices_.size(); ++i)
        out << "zembrel_miner_batch" << labels(i) << " " << batch(i) << "\n";
    out << "# HELP zembrel_miner_hashes_total Hashes computed since the miner started.\n"
        << "# TYPE zembrel_miner_hashes_total counter\n";
    for (size_t i = 0; i < devices_.size(); ++i)
        out << "zembrel_miner_hashes_total" << labels(i) << " " << devices_[i].hashes->load() << "\n";
    out << "# HELP zembrel_miner_blocks_total Blocks sent, by the node's verdict.\n"
        << "# TYPE zembrel_miner_blocks_total counter\n";
    for (size_t i = 0; i < devices_.size(); ++i) {
        const DeviceCounters& b = *devices_[i].counters;
        out << "zembrel_miner_blocks_total" << labels(i, ",verdict=\"accepted\"") << " " << b.accepted.load() << "\n"
            << "zembrel_miner_blocks_total" << labels(i, ",verdict=\"stale\"") << " " << b.stale.load() << "\n"
            << "zembrel_miner_blocks_total" << labels(i, ",verdict=\"rejected\"") << " " << b.rejected.load() << "\n"
            << "zembrel_miner_blocks_total" << labels(i, ",verdict=\"unconfirmed\"") << " " << b.unconfirmed.load()
            << "\n";
    }
    out << "# HELP zembrel_miner_uptime_seconds Seconds since the miner started.\n"
        << "# TYPE zembrel_miner_uptime_seconds gauge\n"
        << "zembrel_miner_uptime_seconds " << (steady_ms() - started_ms_) / 1000 << "\n"
        << "# HELP zembrel_miner_node_up Whether the node answers chain reads.\n"
        << "# TYPE zembrel_miner_node_up gauge\n"
        << "zembrel_miner_node_up " << (node_.up() ? 1 : 0) << "\n";
    return out.str();
}
