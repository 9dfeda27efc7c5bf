/*
 * Serves a dashboard page, a JSON status document, a metrics text page and bearer-token control
 * endpoints over HTTP from one background thread. run polls the listening socket and every client.
 * Each Client moves from Reading, through Waiting when its address is over the request budget, to
 * Writing and then Lingering, and close_done frees it once it is done. budget_ limits accepts,
 * connections and requests per address. Once a second the loop samples each device's hash counter
 * into samples_, which mu_ guards; rate and history derive hash rates from those samples, and the
 * status and metrics bodies are cached for kRenderMs.
 */
#include "driver/status_api.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/background_thread.h"
#include "common/clock.h"
#include "driver/dashboard_html.h"
#include "driver/api_token.h"
#include "driver/http_request.h"
#include "gpu/device/device_state.h"

namespace {

// At one sample a second, 901 samples hold 900 one-second differences, which is exactly the
// 15-minute window of the longest rate.
constexpr size_t kSampleDepth = 15 * 60 + 1;
constexpr int kHistoryStep = 10;  // seconds per point of a device's rate history
// After its reply a client's own remaining bytes are read and dropped for
// this long before the socket is closed: closing with unread input would
// reset the connection and could lose the reply.
constexpr int64_t kLingerMs = 1000;

}  // namespace

struct StatusApi::Client {
    // Waiting: the request is read and waits for its address's budget.
    enum class Stage { Reading, Waiting, Writing, Lingering } stage = Stage::Reading;
    int fd = -1;
    std::string peer;  // the address, without the port
    HttpRequest request;  // a waiting one
    int64_t waiting_since = 0;
    // Bytes received so far while Reading. They are parsed again after each read until a whole
    // request is there.
    std::string in;
    // The whole reply, plus how much of it send has already taken; sending resumes from out[sent]
    // when the socket is writable again.
    std::string out;
    size_t sent = 0;
    // Steady-clock milliseconds at which the current stage times out. Each stage change sets it
    // afresh.
    int64_t deadline = 0;
    // Marks the socket for closing; close_done acts on it at the end of the loop pass.
    bool done = false;
};

StatusApi::StatusApi(Source source, const ApiBudget::Limits& limits)
    : source_(std::move(source)), budget_(limits), started_ms_(steady_ms()) {}

// run checks quit_ once per pass and never sleeps more than about 100 ms, so the join returns
// soon. run closes the client sockets itself, and the listening socket is closed only after the
// thread has stopped using it.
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
    // If no socket is listening at the end, why holds the bind or listen error of the last address
    // that failed there, and otherwise "no address".
    why = "no address";
    // The loop stops at the first address that binds and listens, so a host that resolves to
    // several addresses is served on one of them only.
    for (addrinfo* ai = res; ai && listen_fd_ < 0; ai = ai->ai_next) {
        // Non-blocking, so accept4 in the loop returns at once when the queue is empty.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        // Lets a restarted miner bind the port again while old connections are still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
            listen_fd_ = fd;
        } else {
            why = std::strerror(errno);
            ::close(fd);
        }
    }
    freeaddrinfo(res);
    if (listen_fd_ < 0) return false;
    // A first sample taken before the thread starts gives the rates a baseline one second later.
    sample();
    thread_ = start_background_thread(&StatusApi::run, this);
    return true;
}

void StatusApi::sample() {
    // source_ runs before the lock is taken, so mu_ is held only while the deque is updated.
    std::vector<uint64_t> now;
    for (const DeviceStatus& d : source_().devices) now.push_back(d.hashes);
    std::lock_guard<std::mutex> lock(mu_);
    samples_.push_back(std::move(now));
    if (samples_.size() > kSampleDepth) samples_.pop_front();
}

double StatusApi::rate(size_t d, int seconds) const {
    std::lock_guard<std::mutex> lock(mu_);
    // A difference needs two samples. A device index missing from the newest sample reads as 0.
    if (samples_.size() < 2 || d >= samples_.back().size()) return 0;
    // The span shrinks to what is held: with 5 samples, rate(d, 10) uses span 4 and returns
    // (newest - samples[0]) / 4.
    const size_t span = std::min<size_t>(size_t(seconds), samples_.size() - 1);
    const uint64_t newest = samples_.back()[d], oldest = samples_[samples_.size() - 1 - span][d];
    return double(newest - oldest) / double(span);
}

std::vector<double> StatusApi::history(size_t d) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out;
    if (samples_.empty() || d >= samples_.back().size()) return out;
    // Whole steps ending at the newest sample, oldest first.
    const size_t n = samples_.size();
    // The first end is chosen so that the last one lands on n - 1. With n = 25 it starts at 14,
    // giving the steps 4 to 14 and 14 to 24; with fewer than 11 samples the result is empty.
    for (size_t end = (n - 1) % kHistoryStep + kHistoryStep; end < n; end += kHistoryStep)
        out.push_back(double(samples_[end][d] - samples_[end - kHistoryStep][d]) / kHistoryStep);
    return out;
}

std::string StatusApi::status_json() const {
    // One snapshot feeds the whole document. rate and history lock mu_ separately for each device.
    const MinerStatus s = source_();
    using nlohmann::json;
    json devices = json::array();
    for (size_t i = 0; i < s.devices.size(); ++i) {
        const DeviceStatus& d = s.devices[i];
        json health = json::object();
        json dropped = json::object();
        for (DropReason r : kDropReasons) dropped[drop_reason_name(r)] = d.dropped[size_t(r)];
        // A reading is added only when the device reported it, so an absent key, not 0, means
        // unknown.
        if (d.temperature_c) health["temperature_c"] = *d.temperature_c;
        if (d.power_w) health["power_w"] = *d.power_w;
        if (d.fan_ratio) health["fan_ratio"] = *d.fan_ratio;
        if (d.clock_hz) health["clock_hz"] = *d.clock_hz;
        devices.push_back({{"index", d.index},
                           {"worker", d.worker},
                           {"name", d.name},
                           {"state", d.state},
                           {"held", d.held},
                           {"bus_id", d.bus_id},
                           {"batch", d.batch},
                           {"hashrate", {{"10s", rate(i, 10)}, {"60s", rate(i, 60)}, {"15m", rate(i, 900)}}},
                           {"hashrate_history", {{"step_s", kHistoryStep}, {"hps", history(i)}}},
                           {"hashes", d.hashes},
                           {"found", d.found},
                           {"sent", d.sent},
                           {"dropped", dropped},
                           {"accepted", d.accepted},
                           {"stale", d.stale},
                           {"rejected", d.rejected},
                           {"unconfirmed", d.unconfirmed},
                           {"errors", d.errors},
                           {"cpu_check_failures", d.cpu_check_failures},
                           {"health", health}});
    }
    json nodes = json::array();
    json in_use = json::object();
    for (size_t i = 0; i < s.nodes.size(); ++i) {
        const NodeStatus& n = s.nodes[i];
        nodes.push_back({{"http", n.http}, {"ws", n.ws}, {"role", n.role}, {"active", n.active}, {"state", n.state},
                         {"last_answer_s", n.last_answer_s ? json(*n.last_answer_s) : json(nullptr)}});
        // "node" describes the last node marked active, and it stays an empty object when no node
        // is active.
        if (n.active) in_use = {{"http", n.http}, {"ws", n.ws}, {"role", n.role}, {"up", s.node_up}};
    }
    json warnings = json::array();
    for (const MinerStatus::Warning& w : s.warnings) warnings.push_back({{"s_ago", w.s_ago}, {"line", w.line}});
    json last_switch = nullptr;
    if (s.last_switch)
        last_switch = {{"s_ago", s.last_switch->s_ago}, {"from", s.last_switch->from}, {"to", s.last_switch->to},
                       {"why", s.last_switch->why}};
    const json chain = {{"height", s.height ? json(*s.height) : json(nullptr)},
                        {"tip", s.tip},
                        {"last_accepted_s", s.last_accepted_s ? json(*s.last_accepted_s) : json(nullptr)}};
    const json doc = {{"rig", s.rig},         {"version", s.version},       {"backend", s.backend},
                      {"uptime_s", s.uptime_s},
                      {"wallet", s.wallet},   {"myfee", s.myfee},           {"chain", chain},
                      {"node", in_use},       {"last_switch", last_switch}, {"nodes", nodes},
                      {"control", {{"enabled", !controls_.token.empty()}}},
                      {"warnings", warnings},
                      {"devices", devices}};
    // Text from outside (a device name, a URL) may hold anything: never invalid JSON.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A label value as the text format wants it: backslash, quote and line
// feed escaped.
std::string label(const std::string& v) {
    // Example: say "hi" becomes say \"hi\", and a line feed becomes the two characters backslash
    // and n.
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

namespace {

// The text format's families, one series per device (and label value).
class MetricsText {
public:
    // Keeps a reference to the snapshot, so the MinerStatus must outlive this writer.
    explicit MetricsText(const MinerStatus& s) : s_(s) {}

    // Writes the HELP and TYPE lines, and a family's series must follow straight after them.
    void family(const char* name, const char* type, const char* help) {
        out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    template <class F>
    void per_device(const char* name, const char* type, const char* help, F&& value) {
        family(name, type, help);
        for (size_t i = 0; i < s_.devices.size(); ++i) out << name << labels(i) << " " << value(i) << "\n";
    }
    // One series per device and value of `label`: value(i, k) for keys[k].
    template <class F>
    void per_device_by(const char* name, const char* type, const char* help, const char* label,
                       const std::vector<std::string>& keys, F&& value) {
        family(name, type, help);
        for (size_t i = 0; i < s_.devices.size(); ++i)
            for (size_t k = 0; k < keys.size(); ++k)
                out << name << labels(i, std::string(",") + label + "=\"" + keys[k] + "\"") << " " << value(i, k)
                    << "\n";
    }
    // Public, so the free functions below can write series that do not carry the per-device
    // labels.
    std::ostringstream out;

    std::string labels(size_t i, const std::string& extra = "") const {
        return "{device=\"" + std::to_string(s_.devices[i].index) + "\",worker=\"" +
               std::to_string(s_.devices[i].worker) + "\"" + extra + "}";
    }

private:
    const MinerStatus& s_;
};

void block_metrics(const MinerStatus& s, MetricsText& m) {
    m.per_device("zembrel_miner_blocks_found_total", "counter",
                 "Blocks found: hashes that met their round's target. Each is sent or dropped.",
                 [&](size_t i) { return s.devices[i].found; });
    m.per_device("zembrel_miner_blocks_sent_total", "counter", "Blocks the node's socket took; a verdict follows.",
                 [&](size_t i) { return s.devices[i].sent; });
    std::vector<std::string> reasons;
    for (DropReason r : kDropReasons) reasons.push_back(drop_reason_name(r));
    m.per_device_by("zembrel_miner_blocks_dropped_total", "counter", "Blocks found and not sent, by the reason.",
                    "reason", reasons, [&](size_t i, size_t k) { return s.devices[i].dropped[k]; });
    m.per_device_by("zembrel_miner_blocks_total", "counter", "Blocks sent, by the verdict of the node that took them.",
                    "verdict", {"accepted", "stale", "rejected", "unconfirmed"}, [&](size_t i, size_t k) {
                        const DeviceStatus& d = s.devices[i];
                        // The array uses the same order as the verdict keys above, so k = 2 reads
                        // rejected.
                        const uint64_t counts[] = {d.accepted, d.stale, d.rejected, d.unconfirmed};
                        return counts[k];
                    });
}

// Health only where the card tells it: an absent series, not a made-up 0.
void health_metrics(const MinerStatus& s, MetricsText& m) {
    const struct {
        const char* name;
        const char* help;
        // A pointer to member, so one loop serves all four readings.
        std::optional<double> DeviceStatus::*value;
    } health[] = {
        {"zembrel_gpu_temperature_celsius", "The card's temperature.", &DeviceStatus::temperature_c},
        {"zembrel_gpu_power_watts", "The card's power draw.", &DeviceStatus::power_w},
        {"zembrel_gpu_fan_ratio", "The card's fan speed, 0 to 1.", &DeviceStatus::fan_ratio},
        {"zembrel_gpu_clock_hertz", "The card's graphics clock.", &DeviceStatus::clock_hz},
    };
    for (const auto& h : health) {
        bool any = false;
        for (const DeviceStatus& d : s.devices) any = any || (d.*h.value).has_value();
        // A family with no value on any device is left out entirely, rather than written as HELP
        // lines with no series.
        if (!any) continue;
        m.family(h.name, "gauge", h.help);
        // One card, one series, however many workers share it.
        std::vector<int> seen;
        for (const DeviceStatus& d : s.devices) {
            // Only the first worker of a card that has the reading writes it; later workers with
            // the same index are skipped.
            if (!(d.*h.value) || std::find(seen.begin(), seen.end(), d.index) != seen.end()) continue;
            seen.push_back(d.index);
            m.out << h.name << "{device=\"" << d.index << "\"} " << *(d.*h.value) << "\n";
        }
    }
}

void device_info_metric(const MinerStatus& s, MetricsText& m) {
    // An info series: its value is always 1 and the facts sit in the labels, escaped because
    // device names and bus ids can hold any text.
    m.family("zembrel_miner_device_info", "gauge", "Each device's name and PCI bus id (\"none\" off the bus).");
    for (size_t i = 0; i < s.devices.size(); ++i)
        m.out << "zembrel_miner_device_info"
              << m.labels(i, ",name=\"" + label(s.devices[i].name) + "\",bus_id=\"" + label(s.devices[i].bus_id) + "\"")
              << " 1\n";
}

void rig_metrics(const MinerStatus& s, MetricsText& m) {
    m.family("zembrel_miner_uptime_seconds", "gauge", "Seconds since the miner started.");
    m.out << "zembrel_miner_uptime_seconds " << s.uptime_s << "\n";
    m.family("zembrel_miner_node_up", "gauge", "Whether the node in use answers chain reads.");
    m.out << "zembrel_miner_node_up " << (s.node_up ? 1 : 0) << "\n";
    m.family("zembrel_miner_node_active", "gauge", "1 for the node in use, 0 for the others.");
    for (size_t i = 0; i < s.nodes.size(); ++i)
        m.out << "zembrel_miner_node_active{url=\"" << label(s.nodes[i].http) << "\",role=\"" << s.nodes[i].role
              << "\"} " << (s.nodes[i].active ? 1 : 0) << "\n";
    m.family("zembrel_miner_build_info", "gauge", "The miner's version, the back end of its devices and the rig's name.");
    m.out << "zembrel_miner_build_info{version=\"" << label(s.version) << "\",backend=\"" << label(s.backend)
          << "\",rig=\"" << label(s.rig) << "\"} 1\n";
}

}  // namespace

std::string StatusApi::metrics_text() const {
    const MinerStatus s = source_();
    MetricsText m(s);
    // The rate over the last 10 samples, the same value as the JSON's "10s" field.
    m.per_device("zembrel_miner_hashrate_hps", "gauge", "Hashes per second over the last 10 seconds.",
                 [&](size_t i) { return rate(i, 10); });
    m.per_device("zembrel_miner_batch", "gauge", "Candidates hashed per device call; 0 while the device is being tuned.",
                 [&](size_t i) { return s.devices[i].batch; });
    m.per_device("zembrel_miner_hashes_total", "counter", "Hashes computed since the miner started.",
                 [&](size_t i) { return s.devices[i].hashes; });
    std::vector<std::string> states;
    for (DeviceState::Kind k : DeviceState::kAll) states.push_back(DeviceState::name(k));
    m.per_device_by("zembrel_miner_device_state", "gauge", "1 for the state the device is in, 0 for the others.",
                    "state", states, [&](size_t i, size_t k) { return s.devices[i].state == states[k] ? 1 : 0; });
    block_metrics(s, m);
    m.per_device("zembrel_miner_device_errors_total", "counter", "Batches the device failed.",
                 [&](size_t i) { return s.devices[i].errors; });
    m.per_device("zembrel_miner_cpu_check_failures_total", "counter",
                 "Hits of the device whose hash the processor did not reproduce.",
                 [&](size_t i) { return s.devices[i].cpu_check_failures; });
    health_metrics(s, m);
    device_info_metric(s, m);
    rig_metrics(s, m);
    return m.out.str();
}

void StatusApi::reply(Client& c, int code, const char* reason, const std::string& type, const std::string& body,
                      bool head, const std::string& extra) {
    // The whole response is built at once. For HEAD the headers, Content-Length included, describe
    // the body that is left out, and extra must end in CRLF.
    c.out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n" +
            extra + "\r\n" + (head ? std::string() : body);
    c.sent = 0;
    c.stage = Client::Stage::Writing;
    // From here the client has kReplyMs to take the reply before on_events closes it.
    c.deadline = steady_ms() + kReplyMs;
}

const std::string& StatusApi::rendered(const std::string& path) {
    Rendered& doc = path == "/status" ? status_doc_ : metrics_doc_;
    const int64_t now = steady_ms();
    // An at_ms below 0 marks a body never rendered. Otherwise the body is reused until kRenderMs
    // have passed, so frequent polling does not rebuild it each time.
    if (doc.at_ms < 0 || now - doc.at_ms >= kRenderMs) {
        // Any path other than /status renders the metrics page; answer calls this only for those
        // two paths.
        doc.body = path == "/status" ? status_json() + "\n" : metrics_text();
        doc.at_ms = now;
    }
    // The reference stays valid until the next render of the same path, and reply copies it into
    // the client's buffer before then.
    return doc.body;
}

bool StatusApi::control(Client& c, const HttpRequest& r) {
    // Without a token, every control path falls through to answer, which replies 404 as if the
    // path did not exist.
    if (controls_.token.empty()) return false;
    std::string verb, what;
    int index = -1;
    if (r.path == "/control/pause" || r.path == "/control/resume" || r.path == "/control/reload") {
        // "/control/" is 9 characters long, so this yields pause, resume or reload.
        verb = r.path.substr(9);
        what = "every device";
    } else if (r.path.rfind("/devices/", 0) == 0) {
        const size_t slash = r.path.find('/', 9);
        // Example: /devices/3/pause gives n = "3" and verb "pause". /devices/3 has no verb, so it
        // falls through to the 404.
        const std::string n = r.path.substr(9, slash == std::string::npos ? std::string::npos : slash - 9);
        verb = slash == std::string::npos ? "" : r.path.substr(slash + 1);
        // Allowing at most six digits keeps stoi well within int range.
        if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos ||
            (verb != "pause" && verb != "resume"))
            return false;
        index = std::stoi(n);
        what = "GPU#" + n;
    } else {
        return false;
    }
    const char* text = "text/plain; charset=utf-8";
    // The method is checked before the token, so a GET learns only that POST is needed, and a HEAD
    // gets the same headers with no body.
    if (r.method != "POST") {
        reply(c, 405, "Method Not Allowed", text, "only POST\n", r.method == "HEAD", "Allow: POST\r\n");
        return true;
    }
    if (!bearer_matches(r.authorization, controls_.token)) {
        reply(c, 401, "Unauthorized", text, "a valid bearer token is needed\n", false,
              "WWW-Authenticate: Bearer\r\n");
        return true;
    }
    nlohmann::json done = {{"ok", true}};
    if (verb == "reload") {
        std::cerr << "[api] a reload asked by " + c.peer + "\n";
        done["outcome"] = controls_.reload ? controls_.reload() : std::string("nothing to reload");
    } else if (index < 0) {
        std::cerr << "[api] " + verb + " of every device asked by " + c.peer + "\n";
        if (controls_.rig) controls_.rig(verb == "pause");
    } else {
        // A missing callback, or one that returns false, is answered as no such device.
        if (!controls_.device || !controls_.device(index, verb == "pause")) {
            reply(c, 404, "Not Found", text, "no such device\n", false);
            return true;
        }
        std::cerr << "[api] " + verb + " of " + what + " asked by " + c.peer + "\n";
    }
    // Rig-wide pause and resume answer ok even when no callback is set. A reload adds the
    // callback's outcome text.
    reply(c, 200, "OK", "application/json", done.dump() + "\n", false);
    return true;
}

void StatusApi::answer(Client& c, const HttpRequest& request) {
    // Control paths come first; whatever they do not claim is checked against the three read-only
    // pages.
    if (control(c, request)) return;
    const std::string& method = request.method;
    const std::string& path = request.path;
    const bool head = method == "HEAD";
    // An unknown path gets 404 whatever its method, because this check comes before the method
    // check.
    if (path != "/" && path != "/status" && path != "/metrics")
        return reply(c, 404, "Not Found", "text/plain; charset=utf-8", "not found\n", head);
    if (method != "GET" && !head)
        return reply(c, 405, "Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n", false,
                     "Allow: GET, HEAD\r\n");
    if (path == "/") return reply(c, 200, "OK", "text/html; charset=utf-8", kDashboardHtml, head);
    if (path == "/status") return reply(c, 200, "OK", "application/json", rendered(path), head);
    reply(c, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", rendered(path), head);
}

void StatusApi::serve_waiting(std::vector<Client>& clients, int64_t now) {
    std::vector<Client*> waiting;
    for (Client& c : clients)
        if (c.stage == Client::Stage::Waiting) waiting.push_back(&c);
    // Oldest first, so a client of a flooding address waits behind that
    // address's earlier requests only, and no request waits for ever.
    std::sort(waiting.begin(), waiting.end(),
              [](const Client* a, const Client* b) { return a->waiting_since < b->waiting_since; });
    for (Client* c : waiting) {
        // Each answered request spends one unit of its address's budget. A refused request stays
        // Waiting until kClientMs after it began to wait, and then gets 429.
        if (budget_.take_request(c->peer, now)) {
            answer(*c, c->request);
        } else if (now - c->waiting_since >= kClientMs) {
            reply(*c, 429, "Too Many Requests", "text/plain; charset=utf-8", "too many requests\n", false,
                  "Retry-After: 1\r\n");
        } else {
            continue;
        }
        // Sending starts at once, rather than waiting a loop pass for poll to report the socket
        // writable.
        on_writable(*c);
    }
}

void StatusApi::on_readable(Client& c) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            // Lingering: what the client still sends is dropped.
            if (c.stage == Client::Stage::Reading) c.in.append(buf, size_t(n));
            // Reading stops once the buffer exceeds the request limit by one read's worth. The
            // rest stays in the kernel, and the parser judges what is held.
            if (c.in.size() > kMaxRequestBytes + sizeof buf) break;
            continue;
        }
        if (n == 0) {
            // The client is done: a lingering socket can close; a request
            // cut off before its end gets no reply.
            if (c.stage != Client::Stage::Writing) c.done = true;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
        break;
    }
    // Only a client that is still Reading has a request to parse; for the others the bytes were
    // just drained.
    if (c.stage != Client::Stage::Reading) return;
    HttpRequest request;
    size_t head_bytes = 0;
    // Incomplete leaves the bytes in c.in for the next read to extend.
    switch (parse_http_request(c.in, kMaxRequestBytes, request, head_bytes)) {
        case HttpParse::Incomplete: return;
        case HttpParse::Ok:
            // Within budget the request is answered at once. Otherwise it is parked with its own
            // deadline for serve_waiting.
            if (budget_.take_request(c.peer, steady_ms())) return answer(c, request);
            c.stage = Client::Stage::Waiting;
            c.request = request;
            c.waiting_since = steady_ms();
            c.deadline = c.waiting_since + kClientMs;
            return;
        case HttpParse::Bad: return reply(c, 400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", false);
        case HttpParse::TooLarge:
            return reply(c, 431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "request too large\n",
                         false);
    }
}

void StatusApi::on_writable(Client& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE rather than raise SIGPIPE.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A zero-byte send or any other error ends the client.
        c.done = true;
        return;
    }
    // All out: end the stream, then read off what the client may still send.
    ::shutdown(c.fd, SHUT_WR);
    c.out.clear();
    c.in.clear();
    c.stage = Client::Stage::Lingering;
    // After kLingerMs, on_events closes the socket even if the client keeps sending.
    c.deadline = steady_ms() + kLingerMs;
}

namespace {

std::string address_of(const sockaddr_storage& a) {
    // An address family other than IPv4 or IPv6 shows as "?".
    char text[INET6_ADDRSTRLEN] = "?";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

void StatusApi::accept_clients(std::vector<Client>& clients, int64_t now) {
    // Stops when the table is full or the accept budget is spent; further connections stay queued
    // in the kernel.
    while (clients.size() < kMaxClients && budget_.take_accept(now)) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // When no connection is left to take, or accept fails, this pass is done.
        if (fd < 0) return;
        Client c;
        c.fd = fd;
        c.peer = address_of(from);
        // When the budget refuses the address, the connection is closed without a reply and the
        // loop tries the next one.
        if (!budget_.open(c.peer)) {
            ::close(fd);
            continue;
        }
        // The client has kClientMs to send a whole request, after which on_events answers 408.
        c.deadline = now + kClientMs;
        clients.push_back(std::move(c));
    }
}

// What to wait for and until when: every client's socket as its stage asks,
// the listening socket while new clients are taken.
int64_t StatusApi::poll_set(const std::vector<Client>& clients, int64_t now, int64_t next_sample,
                            std::vector<pollfd>& fds) {
    // Beyond the accept rate, new connections wait in the kernel's queue.
    const bool room = clients.size() < kMaxClients;
    // The listening socket is polled for input only when a slot is free and the accept budget is
    // ready now.
    const bool accepting = room && budget_.accept_ready_ms(now) <= now;
    fds.clear();
    // fds[0] is always the listening socket and fds[i + 1] is clients[i]; run depends on this
    // order.
    fds.push_back({listen_fd_, short(accepting ? POLLIN : 0), 0});
    // The loop never sleeps past the next sample or for more than 100 ms, so it sees quit_
    // promptly.
    int64_t wake = std::min(next_sample, now + 100);
    if (room && !accepting) wake = std::min(wake, budget_.accept_ready_ms(now));
    for (const Client& c : clients) {
        short events = POLLIN;
        if (c.stage == Client::Stage::Writing) events = POLLOUT;
        if (c.stage == Client::Stage::Waiting) {
            events = 0;  // unread until its turn
            // A waiting client wakes the loop at the time its address may make another request.
            wake = std::min(wake, budget_.request_ready_ms(c.peer, now));
        }
        fds.push_back({c.fd, events, 0});
        wake = std::min(wake, c.deadline);
    }
    return wake;
}

void StatusApi::on_events(Client& c, short ev, int64_t now) {
    // Hang-up and error are handled through recv, which reports them as end of stream or as an
    // errno.
    if (ev & (POLLIN | POLLHUP | POLLERR)) on_readable(c);
    if (!c.done && c.stage == Client::Stage::Writing && (ev & (POLLOUT | POLLERR))) on_writable(c);
    // Waiting clients are never timed out here; serve_waiting ends their wait with a 429.
    if (c.done || now < c.deadline || c.stage == Client::Stage::Waiting) return;
    // Out of time: a client still sending its request is told so; any other
    // is closed.
    if (c.stage == Client::Stage::Reading) {
        reply(c, 408, "Request Timeout", "text/plain; charset=utf-8", "request timeout\n", false);
        // The 408 gets a kReplyMs window of its own, and sending starts at once.
        on_writable(c);
    } else {
        c.done = true;
    }
}

void StatusApi::close_done(std::vector<Client>& clients) {
    // i advances only past clients that are kept, because a removal moves the last client into
    // slot i and that client must be checked too.
    for (size_t i = 0; i < clients.size();) {
        if (!clients[i].done) {
            ++i;
            continue;
        }
        ::close(clients[i].fd);
        // Releases the connection's share of its address's budget.
        budget_.close(clients[i].peer);
        // Swap-and-pop does not keep the order, which is harmless because fds is rebuilt from
        // clients on every pass.
        clients[i] = std::move(clients.back());
        clients.pop_back();
    }
}

void StatusApi::run() {
    std::vector<Client> clients;
    // The first in-loop sample comes one second after the one start took.
    int64_t next_sample = steady_ms() + 1000;
    std::vector<pollfd> fds;
    while (!quit_.load()) {
        const int64_t wake = poll_set(clients, steady_ms(), next_sample, fds);
        ::poll(fds.data(), fds.size(), int(std::max<int64_t>(0, wake - steady_ms())));
        const int64_t now = steady_ms();
        if (now >= next_sample) {
            sample();
            budget_.sweep(now);
            // Normally this is the next second, but after a stall the schedule jumps ahead. With
            // next_sample 5000 and now 9000 it becomes 8000, so two quick catch-up samples follow
            // and the other missed seconds are not replayed.
            next_sample = std::max(next_sample + 1000, now - 1000);
        }
        // revents are read at the positions poll_set gave them, before close_done reorders clients
        // or accept adds new ones.
        for (size_t i = 0; i < clients.size(); ++i) on_events(clients[i], fds[i + 1].revents, now);
        serve_waiting(clients, now);
        close_done(clients);
        // Clients are accepted last, so new ones join the poll set only on the next pass.
        if (fds[0].revents & POLLIN) accept_clients(clients, now);
    }
    // Clients still open when quit_ is set are closed without a reply.
    for (const Client& c : clients) ::close(c.fd);
}
