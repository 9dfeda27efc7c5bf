/*
 * StatusApi answers plain HTTP on a loopback port, with MinerStatus from the callback it is built
 * with. It serves /status as JSON, /metrics as the metrics text format and / as an HTML page.
 * ApiBudget::Limits sets how many requests each client address may make. kClientMs bounds how long
 * a client is waited for before it is told its time is up. The tests speak raw sockets, so each
 * reply is seen byte for byte up to the server's close.
 */
#include "driver/status_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "common/clock.h"
#include "gpu/device/device_state.h"

namespace {

using nlohmann::json;

MinerStatus sample_status() {
    // Quotes in the rig and a URL, and angle brackets in a name and a warning, test escaping in
    // both JSON and metric labels.
    MinerStatus s;
    s.version = "0.1.15.13";
    s.backend = "cpu";
    s.rig = "rig \"7\"";
    s.uptime_s = 42;
    s.node_up = true;
    s.wallet = "02abc";
    // The fields run http, ws, active, role, state and last answer. The primary has never answered
    // and has no last answer; the backup is active and answered 2 s ago.
    s.nodes = {{"http://a:8000", "ws://a:6061", false, "primary", "never answered", std::nullopt},
               {"http://b:8000/\"x\"", "ws://b:6061", true, "backup", "answering", 2}};
    s.last_switch = NodeSwitchStatus{30, "http://a:8000", "http://b:8000/\"x\"", "it had not answered for 10 s"};
    s.height = 12;
    s.warnings = {{65, "[gpu] error: <lost>"}};
    s.tip = "00ab";
    DeviceStatus d;
    d.index = 1;
    d.worker = 0;
    d.name = "CPU: <b>";
    d.state = "mining";
    d.batch = 8;
    d.hashes = 1000;
    d.accepted = 3;
    d.unconfirmed = 1;
    d.errors = 2;
    d.found = 9;
    d.sent = 4;
    // dropped is indexed by DropReason cast to size_t.
    d.dropped[size_t(DropReason::stale)] = 3;
    d.dropped[size_t(DropReason::superseded)] = 2;
    s.devices.push_back(d);
    // The second entry copies the first and then changes worker, state, bus id and health. Device
    // 1 therefore appears twice, as workers 0 and 1, and only the second can be read for health.
    d.worker = 1;
    d.state = "hung";
    d.bus_id = "0000:81:00.0";
    d.temperature_c = 71;
    d.fan_ratio = 0.5;
    s.devices.push_back(d);
    return s;
}

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        api = std::make_unique<StatusApi>(sample_status, limits);
        // start fails on a port in use, so the next one is tried. The pid-based start keeps test
        // processes that run side by side apart, and a failure is raised at 42000.
        for (port = 39000 + (getpid() % 2000); !api->start("127.0.0.1", port, why); ++port)
            ASSERT_LT(port, 42000) << why;
    }
    // A connection to the API from the given loopback address (another
    // address is another peer to the API's budget).
    int connect_client(const char* from = "127.0.0.1") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        // The zero-filled address has port 0, so binding fixes only the source address; any 127.x
        // address is on the loopback.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // Sends raw and reads the whole reply up to the server's close; errno
    // of a reset, if the connection was reset.
    std::string exchange(const std::string& raw, int* reset = nullptr, const char* from = "127.0.0.1") {
        const int fd = connect_client(from);
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[65536];
        // recv returns 0 at an orderly close. A negative result, such as a reset, ends the read
        // and stores errno if asked.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
            if (n < 0) {
                if (reset) *reset = errno;
                break;
            }
            got.append(buf, size_t(n));
        }
        ::close(fd);
        return got;
    }
    // The body starts after the first blank line.
    static std::string body(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

    ApiBudget::Limits limits;
    std::unique_ptr<StatusApi> api;
    int port = 0;
};

TEST_F(ApiTest, RoutesMethodsAndHead) {
    const std::string status = exchange("GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u) << status;
    const json doc = json::parse(body(status));
    EXPECT_EQ(doc["version"], "0.1.15.13");
    EXPECT_EQ(doc["rig"], "rig \"7\"");
    // node is the active entry, b, with its role and up.
    EXPECT_EQ(doc["node"], json({{"http", "http://b:8000/\"x\""}, {"ws", "ws://b:6061"}, {"role", "backup"}, {"up", true}}));
    EXPECT_EQ(doc["nodes"][0]["role"], "primary");
    EXPECT_EQ(doc["nodes"][0]["state"], "never answered") << "a silent primary is not shown as a spare";
    // A node that never answered gives null, not a number.
    EXPECT_EQ(doc["nodes"][0]["last_answer_s"], nullptr);
    EXPECT_EQ(doc["nodes"][1]["last_answer_s"], 2);
    EXPECT_EQ(doc["last_switch"], json({{"s_ago", 30}, {"from", "http://a:8000"}, {"to", "http://b:8000/\"x\""},
                                        {"why", "it had not answered for 10 s"}}));
    // No block has been accepted, so last_accepted_s is null.
    EXPECT_EQ(doc["chain"], json({{"height", 12}, {"tip", "00ab"}, {"last_accepted_s", nullptr}}));
    EXPECT_EQ(doc["wallet"], "02abc");
    EXPECT_EQ(doc["myfee"], true);
    EXPECT_EQ(doc["warnings"], json::array({{{"s_ago", 65}, {"line", "[gpu] error: <lost>"}}}));
    EXPECT_EQ(doc["control"], json({{"enabled", false}}));
    EXPECT_EQ(doc["nodes"][0]["active"], false);
    ASSERT_EQ(doc["devices"].size(), 2u);
    EXPECT_EQ(doc["devices"][0]["health"], json::object()) << "nothing made up where nothing can be read";
    // The temperature comes back as 71.0, a JSON number, next to the fan ratio.
    EXPECT_EQ(doc["devices"][1]["health"], json({{"temperature_c", 71.0}, {"fan_ratio", 0.5}}));
    EXPECT_EQ(doc["devices"][1]["unconfirmed"], 1);
    // A device's state as it keeps it, and its blocks' fates by reason.
    EXPECT_EQ(doc["devices"][1]["state"], "hung");
    EXPECT_EQ(doc["devices"][0]["found"], 9);
    EXPECT_EQ(doc["devices"][0]["sent"], 4);
    // All seven reasons are listed, and those never set show 0.
    EXPECT_EQ(doc["devices"][0]["dropped"], json({{"stale", 3}, {"superseded", 2}, {"cpu-check", 0}, {"overflow", 0},
                                                  {"stopped", 0}, {"no-ws", 0}, {"refused", 0}}));
    EXPECT_EQ(doc["devices"][1]["hashrate_history"]["step_s"], 10);

    // HEAD: the same head, no body; bare LF line ends are answered too.
    const std::string head = exchange("HEAD /status HTTP/1.1\n\n");
    // The HEAD head equals the GET head up to Content-Length.
    EXPECT_EQ(head.substr(0, head.find("Content-Length")), status.substr(0, status.find("Content-Length")));
    EXPECT_EQ(body(head), "");
    // HEAD gives the length the GET body has, though no body follows.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body(status).size()) + "\r\n"), std::string::npos);

    const std::string page = exchange("GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(body(page).find("</html>"), std::string::npos) << "the whole page arrives";

    // The first 22 bytes are the status line.
    EXPECT_EQ(exchange("GET /nope HTTP/1.1\r\n\r\n").substr(0, 22), "HTTP/1.1 404 Not Found");
    const std::string post = exchange("POST /status HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(post.substr(0, 31), "HTTP/1.1 405 Method Not Allowed");
    // Allow names the methods that /status takes.
    EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos);
}

// An error reply ends with an orderly close even when the client sent more
// than was read: the reply is never lost to a reset.
TEST_F(ApiTest, ErrorRepliesCloseCleanly) {
    // The cases are a Bad request line with 20000 bytes more, 9000 bytes of request line that
    // never ends, and a POST with a 50000-byte body. Each leaves bytes unread when the server
    // replies.
    for (const std::string& raw : {"NONSENSE\r\n\r\n" + std::string(20000, 'x'), "GET /" + std::string(9000, 'a'),
                                  "POST /status HTTP/1.1\r\n\r\n" + std::string(50000, 'y')}) {
        int reset = 0;
        const std::string reply = exchange(raw, &reset);
        // A reset would show as a nonzero errno, such as ECONNRESET.
        EXPECT_EQ(reset, 0) << raw.substr(0, 20);
        EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << reply.substr(0, 80);
    }
}

// Fifty clients that send a byte at a time hold no one else up: a
// monitoring read is answered while all of them are still connected.
TEST_F(ApiTest, SlowClientsDelayNoOtherClient) {
    std::vector<int> slow;
    for (int i = 0; i < 50; ++i) {
        // Each slow client sends a single byte and then stalls.
        slow.push_back(connect_client());
        ::send(slow.back(), "G", 1, MSG_NOSIGNAL);
    }
    const int64_t started = steady_ms();
    const std::string metrics = exchange("GET /metrics HTTP/1.1\r\n\r\n");
    const int64_t answered = steady_ms();
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK", 0), 0u);
    // An answer within kClientMs means the read was not queued behind them.
    EXPECT_LT(answered - started, StatusApi::kClientMs) << "the slow clients were served first";
    // Then each is told its time is up, and closed.
    for (int fd : slow) {
        pollfd p{fd, POLLIN, 0};
        // Each slow client is sent something within three times kClientMs.
        ASSERT_EQ(::poll(&p, 1, int(StatusApi::kClientMs * 3)), 1);
        char buf[256];
        EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
        ::close(fd);
    }
}

TEST_F(ApiTest, MetricsFollowTheTextFormat) {
    const std::string text = body(exchange("GET /metrics HTTP/1.1\r\n\r\n"));
    for (const char* family : {"zembrel_miner_hashrate_hps", "zembrel_miner_batch", "zembrel_miner_hashes_total",
                               "zembrel_miner_blocks_total", "zembrel_miner_device_errors_total",
                               "zembrel_miner_cpu_check_failures_total", "zembrel_miner_uptime_seconds",
                               "zembrel_miner_node_up", "zembrel_miner_node_active", "zembrel_miner_build_info",
                               "zembrel_gpu_temperature_celsius", "zembrel_gpu_fan_ratio",
                               "zembrel_miner_device_state", "zembrel_miner_blocks_found_total",
                               "zembrel_miner_blocks_sent_total", "zembrel_miner_blocks_dropped_total",
                               "zembrel_miner_device_info"}) {
        // Every family needs both a HELP and a TYPE line.
        EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
        EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    }
    for (const char* line : {
             "zembrel_miner_blocks_total{device=\"1\",worker=\"1\",verdict=\"unconfirmed\"} 1\n",
             "zembrel_miner_device_errors_total{device=\"1\",worker=\"0\"} 2\n",
             "zembrel_miner_device_info{device=\"1\",worker=\"1\",name=\"CPU: <b>\",bus_id=\"0000:81:00.0\"} 1\n",
             "zembrel_miner_node_active{url=\"http://a:8000\",role=\"primary\"} 0\n",
             "zembrel_miner_node_active{url=\"http://b:8000/\\\"x\\\"\",role=\"backup\"} 1\n",
             "zembrel_miner_build_info{version=\"0.1.15.13\",backend=\"cpu\",rig=\"rig \\\"7\\\"\"} 1\n",
             "zembrel_gpu_temperature_celsius{device=\"1\"} 71\n",
             "zembrel_miner_blocks_found_total{device=\"1\",worker=\"0\"} 9\n",
             "zembrel_miner_blocks_sent_total{device=\"1\",worker=\"0\"} 4\n",
             "zembrel_miner_blocks_dropped_total{device=\"1\",worker=\"0\",reason=\"stale\"} 3\n",
             "zembrel_miner_blocks_dropped_total{device=\"1\",worker=\"0\",reason=\"refused\"} 0\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // One series per state, 1 for the device's own and 0 for every other.
    for (const DeviceState::Kind k : DeviceState::kAll) {
        const std::string series = std::string("zembrel_miner_device_state{device=\"1\",worker=\"1\",state=\"") +
                                   DeviceState::name(k) + "\"} ";
        // Only hung, the second entry's state, carries 1.
        EXPECT_NE(text.find(series + (k == DeviceState::Kind::hung ? "1\n" : "0\n")), std::string::npos) << series;
    }
    // The sample sets no power reading, so no such series may appear.
    EXPECT_EQ(text.find("zembrel_gpu_power_watts"), std::string::npos) << "no series that cannot be read";
}

// An address that has spent its budget waits, unread, for its turn, and is
// told to come back when the wait grows too long; another address is
// answered at once meanwhile.
class BudgetedApiTest : public ApiTest {
protected:
    BudgetedApiTest() {
        // At 0.01 a second a new request takes 100 s to earn, so after the burst of 2 the address
        // stays spent.
        limits.requests_per_second = 0.01;  // no refill within the test
        limits.request_burst = 2;
    }
};

TEST_F(BudgetedApiTest, AnAddressBeyondItsBudgetWaitsAndOthersAreAnswered) {
    // These two use up the burst.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(exchange("GET /status HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK") << i;
    // The third request from the same address is left waiting.
    const int waiting = connect_client();
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    ::send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
    const int64_t sent = steady_ms();
    const std::string other = exchange("GET /metrics HTTP/1.1\r\n\r\n", nullptr, "127.0.0.2");
    EXPECT_EQ(other.substr(0, 15), "HTTP/1.1 200 OK") << "another address is not held by the first one's budget";
    pollfd p{waiting, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, int(StatusApi::kClientMs * 3)), 1);
    std::string got(512, '\0');
    // A failed recv is clamped to 0 before the resize.
    got.resize(size_t(std::max<ssize_t>(0, ::recv(waiting, &got[0], got.size(), 0))));
    // The wait lasts about kClientMs, with 100 ms of slack. Then the waiting client is told 429
    // and to come back in 1 s.
    EXPECT_GE(steady_ms() - sent, StatusApi::kClientMs - 100) << "answered before its address had budget: " << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
    ::close(waiting);
}

}  // namespace
