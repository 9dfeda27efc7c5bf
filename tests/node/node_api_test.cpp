/*
 * Tests for NodeApi, each run against a local HTTP server that sends back a reply chosen by the
 * test. ScriptedHttp wraps a LoopbackServer whose handler records every request head and sends the
 * reply last set by answer(). read_mempool collects what getMempool hands to a sink, one element
 * at a time. The tests check each call's return value. On failure they check that the caller's
 * out-value is left alone, or set as the table says. They also check last_error() and
 * last_failure_answered().
 */
#include "node/node_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/loopback_server.h"

namespace {

using nlohmann::json;

// An HTTP server that answers every request with one scripted reply and
// remembers the request lines it saw.
class ScriptedHttp {
public:
    // The handler runs on the server's side for each connection. It records the request and copies
    // the reply under the lock, then sends outside it. answer() may run on the test thread at the
    // same moment.
    ScriptedHttp()
        : server_([this](int fd) {
              const std::string head = LoopbackServer::read_head(fd);
              std::string reply;
              {
                  std::lock_guard<std::mutex> lock(mu_);
                  // Keeps only the request line, such as "GET /height HTTP/1.1". If no CRLF is
                  // found, find gives npos and the whole head is kept.
                  requests_.push_back(head.substr(0, head.find("\r\n")));
                  heads_.push_back(head);
                  reply = reply_;
              }
              LoopbackServer::send_all(fd, reply);
          }) {}

    // Example: answer(200, "42") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\nConnection:
    // close\r\n\r\n42". Each extra header must end in CRLF, because the blank line follows it
    // directly.
    void answer(int status, const std::string& body, const std::string& extra_headers = "") {
        std::lock_guard<std::mutex> lock(mu_);
        reply_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }
    // Returns a copy, so the caller can read it without holding the lock.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    std::string last_head() {
        std::lock_guard<std::mutex> lock(mu_);
        // Returns an empty string when no request has arrived yet.
        return heads_.empty() ? "" : heads_.back();
    }
    std::string base() const { return server_.url("http"); }

private:
    // Guards reply_, requests_ and heads_, which the server's handler and the test thread both
    // touch.
    std::mutex mu_;
    std::string reply_;
    std::vector<std::string> requests_, heads_;
    // Declared last, so it is built after the members its handler uses and destroyed before them.
    LoopbackServer server_;
};

// The mempool as the miner reads it (handed on a transaction at a time),
// gathered: what was handed on, or old when nothing was read.
json read_mempool(NodeApi& api, json old, std::vector<DroppedElement>* dropped = nullptr) {
    // element() appends each value handed on. dropped() passes the reason on only when the caller
    // asked for it.
    struct Gather : ArrayElementSink {
        json all = json::array();
        std::vector<DroppedElement>* left_out = nullptr;
        void element(size_t, json&& value) override { all.push_back(std::move(value)); }
        void dropped(DroppedElement&& d) override {
            if (left_out) left_out->push_back(std::move(d));
        }
    } gather;
    gather.left_out = dropped;
    // When getMempool fails, the caller's old value comes back unchanged, whatever elements
    // reached the sink.
    return api.getMempool(gather) ? gather.all : old;
}

// Each row sets the reply, starts h at 777, and checks both the result and h. Text after the
// digits is ignored ("42abc" gives 42). "-3" is read as unsigned and wraps to 2^64 − 3. Some
// failures set h to 0, others leave 777.
TEST(NodeApi, HeightRepliesTable) {
    ScriptedHttp http;
    NodeApi api(http.base());
    const struct {
        int status;
        std::string body;
        bool ok;
        uint64_t height;  // after the call, starting from 777
    } cases[] = {
        {200, "42", true, 42},
        {200, "{\"height\":42}", true, 42},
        {200, "42\n", true, 42},
        {200, "0", true, 0},
        {200, "42abc", true, 42},
        {200, "no digits", false, 0},
        {200, "12.5", false, 777},
        {200, "{\"height\":\"42\"}", false, 0},
        {200, "{\"tip\":5}", false, 777},
        {200, "[1]", false, 777},
        {200, "-3", true, 18446744073709551613ull},
        {500, "42", false, 777},
        {404, "", false, 777},
    };
    // One client is reused for every row, so a row cannot depend on a fresh connection.
    for (const auto& c : cases) {
        http.answer(c.status, c.body);
        uint64_t h = 777;
        EXPECT_EQ(api.getBlockHeight(h), c.ok) << c.status << " " << c.body;
        EXPECT_EQ(h, c.height) << c.body;
    }
    EXPECT_EQ(http.requests().back(), "GET /height HTTP/1.1");
    // Every request carries this fixed User-Agent line.
    EXPECT_NE(http.last_head().find("User-Agent: zembrel-gpu-miner/1.0\r\n"), std::string::npos);
}

// A diff comes from a JSON object's "diff" string, or from plain text with only trailing
// whitespace cut. "  ab cd \t\n" becomes "  ab cd". All digits, a quoted string or blank text is
// refused. A non-string "diff" makes the whole body be taken as text.
TEST(NodeApi, DiffRepliesTable) {
    ScriptedHttp http;
    NodeApi api(http.base());
    const struct {
        int status;
        std::string body;
        bool ok;
        std::string diff;  // after the call, starting from "keep"
    } cases[] = {
        {200, "{\"diff\":\"0000ffff\"}", true, "0000ffff"},
        {200, "0000ffff\r\n", true, "0000ffff"},
        {200, "  ab cd \t\n", true, "  ab cd"},
        {200, "1234", false, "keep"},
        {200, "\"ffff\"", false, "keep"},
        {200, " \r\n\t ", false, "keep"},
        {200, "{\"target\":\"ff\"}", false, "keep"},
        {200, "{\"diff\":5}", true, "{\"diff\":5}"},
        {500, "ffff", false, "keep"},
    };
    for (const auto& c : cases) {
        http.answer(c.status, c.body);
        std::string d = "keep";
        EXPECT_EQ(api.getDiff(d), c.ok) << c.body;
        EXPECT_EQ(d, c.diff) << c.body;
    }
}

// A JSON null reply is a success and sets block to null. Broken JSON fails and leaves block as it
// was.
TEST(NodeApi, BlockAndMempoolReplies) {
    ScriptedHttp http;
    NodeApi api(http.base());
    json block = {{"old", true}};
    http.answer(200, "null");
    EXPECT_TRUE(api.getBlock(7, block));
    EXPECT_TRUE(block.is_null());
    EXPECT_EQ(http.requests().back(), "GET /block/7 HTTP/1.1");
    // A block's own fields are read, not what they hold.
    http.answer(200, R"({"hash":"abc","nonce":3,"transactions":[{"sender":"a","amount":1}]})");
    EXPECT_TRUE(api.getBlock(8, block));
    EXPECT_EQ(block, json::parse(R"({"hash":"abc","nonce":3,"transactions":[]})"));
    http.answer(200, "{broken");
    block = {{"old", true}};
    EXPECT_FALSE(api.getBlock(0, block));
    EXPECT_EQ(block, json({{"old", true}}));
    EXPECT_EQ(http.requests().back(), "GET /block/0 HTTP/1.1");

    // A JSON object hands on no elements but still succeeds, giving []. Bad JSON or a 500 reply
    // keeps the old value.
    const struct {
        int status;
        std::string body;
        json expected;
    } mempool[] = {
        {200, "[{\"a\":1}]", json::parse("[{\"a\":1}]")},
        {200, "{\"a\":1}", json::array()},
        {200, "not json", json::parse("[\"old\"]")},
        {500, "[1,2]", json::parse("[\"old\"]")},
    };
    for (const auto& c : mempool) {
        http.answer(c.status, c.body);
        EXPECT_EQ(read_mempool(api, json::parse("[\"old\"]")), c.expected) << c.body;
    }
}

// A 301 reply is a failed read: h stays 5, and the Location target is never asked for.
TEST(NodeApi, RedirectsAreNotFollowedAndBasePathIsKept) {
    ScriptedHttp http;
    http.answer(301, "42", "Location: /elsewhere\r\n");
    {
        NodeApi api(http.base());
        uint64_t h = 5;
        EXPECT_FALSE(api.getBlockHeight(h));
        EXPECT_EQ(h, 5u);
        EXPECT_EQ(http.requests().size(), 1u);
    }
    http.answer(200, "{\"height\":1}");
    // The base is joined to the path as plain text, so "/api/" plus "/height" gives "//height".
    NodeApi api(http.base() + "/api/");
    uint64_t h = 0;
    EXPECT_TRUE(api.getBlockHeight(h));
    EXPECT_EQ(http.requests().back(), "GET /api//height HTTP/1.1");
}

// No reply, however deep or large, may crash the miner or make it hold more
// than the cap: such replies are failed reads, with the reason kept.
TEST(NodeApi, DeepAndHugeRepliesAreFailedReads) {
    // 100000 nested arrays, all opened before any closes.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    ScriptedHttp http;
    NodeApi api(http.base());
    http.answer(200, deep);
    json block = "kept";
    EXPECT_FALSE(api.getBlock(3, block));
    EXPECT_EQ(block, "kept");
    // The error text names the path that was read.
    EXPECT_EQ(api.last_error(), "unreadable /block/3 reply");
    // JSON nested too deep is still JSON: never read as plain text (which
    // would make a height of 0 or a target of "[[[[...").
    for (const std::string& body : {deep, std::string(200, '[') + std::string(200, ']'),
                                    "{\"diff\":" + std::string(200, '[') + std::string(200, ']') + "}"}) {
        // 200 levels of nesting is already refused, on its own or inside a "diff" value.
        http.answer(200, body);
        uint64_t h = 5;
        EXPECT_FALSE(api.getBlockHeight(h));
        EXPECT_EQ(h, 5u);
        std::string d = "keep";
        EXPECT_FALSE(api.getDiff(d));
        EXPECT_EQ(d, "keep");
        // This separates "the node replied, badly" from a network failure, which leaves it false.
        EXPECT_TRUE(api.last_failure_answered()) << "the node answered, with a reply that cannot be used";
    }
}

// An empty JSON array padded with spaces to exactly `bytes`.
std::string padded_array(size_t bytes) { return "[" + std::string(bytes - 2, ' ') + "]"; }

// Each path's cap is what a hostile node can make the miner hold: a reply of
// the cap is read, one byte more is a failed read that leaves the value
// alone, whether its size is announced (refused before the transfer) or only
// shows as the bytes come (cut there).
TEST(NodeApi, ReplyOverItsPathsCapIsAFailedRead) {
    // Each path has its own cap, and the mempool's is the smaller. So one reply size can pass for
    // a block and fail for the mempool.
    const size_t mempool_cap = NodeApi::kMaxMempoolReplyBytes, cap = NodeApi::kMaxReplyBytes;
    ASSERT_LT(mempool_cap, cap);
    const struct {
        std::string path;
        size_t bytes;
        bool announced, ok;
        std::string error;
    } cases[] = {
        {"/mempool", mempool_cap, true, true, ""},
        {"/mempool", mempool_cap + 1, true, false, "reply larger than 16 MiB"},
        {"/mempool", mempool_cap, false, true, ""},
        {"/mempool", mempool_cap + 1, false, false, "reply larger than 16 MiB"},
        {"/block/1", mempool_cap + 1, true, true, ""},
        {"/block/1", cap + 1, true, false, "reply larger than 64 MiB"},
        {"/block/1", cap + 1, false, false, "reply larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        // The body is exactly c.bytes long and parses to an empty array.
        const std::string body = padded_array(c.bytes);
        LoopbackServer server([&](int fd) {
            LoopbackServer::read_head(fd);
            // Without Content-Length, the body ends only when the connection closes, so the size
            // is found while reading.
            LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
                                             (c.announced ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                                          : std::string()) +
                                             "\r\n");
            LoopbackServer::send_all(fd, body);
        });
        NodeApi api(server.url("http"));
        json value = json::array({1});
        bool ok;
        if (c.path == "/mempool") {
            value = read_mempool(api, value);
            // read_mempool hides getMempool's result, so success is judged by an empty
            // last_error().
            ok = api.last_error().empty();
        } else {
            ok = api.getBlock(1, value);
        }
        const std::string label = c.path + " of " + std::to_string(c.bytes) + (c.announced ? " announced" : "");
        EXPECT_EQ(ok, c.ok) << label;
        // Success gives [] from the padded array. Failure must leave the starting [1].
        EXPECT_EQ(value, c.ok ? json::array() : json::array({1})) << label;
        EXPECT_EQ(api.last_error(), c.error) << label;
        EXPECT_EQ(api.last_failure_answered(), !c.ok) << label;
    }
}

// Element 1 nests 5000 levels deep, and element 3 (1e999) is beyond double range. Both are dropped
// with their indices, and 1 and 3 are kept in order.
TEST(NodeApi, UnreadableMempoolEntriesAreDroppedAndTheirNeighboursKept) {
    ScriptedHttp http;
    NodeApi api(http.base());
    http.answer(200, "[1,{\"mint\":" + std::string(5000, '[') + std::string(5000, ']') + "},3,1e999]");
    std::vector<DroppedElement> dropped;
    EXPECT_EQ(read_mempool(api, json(), &dropped), json::array({1, 3}));
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].index, 1u);
    EXPECT_EQ(dropped[1].index, 3u);
}

TEST(NodeApi, UnreachableNodeFailsQuietly) {
    int port;
    { LoopbackServer gone([](int) {}); port = gone.port(); }
    ::testing::internal::CaptureStderr();
    NodeApi api("http://127.0.0.1:" + std::to_string(port));
    uint64_t h = 9;
    std::string d = "x";
    EXPECT_FALSE(api.getBlockHeight(h));
    EXPECT_FALSE(api.getDiff(d));
    EXPECT_EQ(h, 9u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // This is libcurl's error text for a refused connection, passed on unchanged.
    EXPECT_EQ(api.last_error(), "Couldn't connect to server");
    EXPECT_FALSE(api.last_failure_answered());
}

// A node that accepts and never answers must not hold a stop: the abort
// flag ends the request under way, and every later one fails at once.
TEST(NodeApi, AbortEndsARequestToASilentNode) {
    // abort is shared with the client. release lets the silent handler return, so the server can
    // shut down at the end.
    std::atomic<bool> abort{false};
    std::atomic<bool> release{false};
    LoopbackServer silent([&](int fd) {
        LoopbackServer::read_head(fd);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    NodeApi api(silent.url("http"), &abort);
    // With a 60 s limit, only the abort flag can end the call within the test.
    api.timeout_ms = 60000;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abort = true;
    });
    uint64_t h = 4;
    EXPECT_FALSE(api.getBlockHeight(h));
    stopper.join();
    EXPECT_EQ(api.last_error(), "stopped");
    // While the flag stays set, a later call fails at once with the same reason.
    EXPECT_FALSE(api.getBlockHeight(h));
    EXPECT_EQ(api.last_error(), "stopped");
    EXPECT_EQ(h, 4u);
    release = true;
}

}  // namespace

namespace {

TEST(NodeApi, ClientWithoutCurlHandleFailsItsCalls) {
    ScriptedHttp http;
    http.answer(200, "{\"height\":3,\"diff\":\"ff\"}");
    NodeApi api(http.base());
    // The handle is freed and the member set to null, so every call below runs without a handle.
    curl_easy_cleanup(api.curl);
    api.curl = nullptr;  // as if curl_easy_init had failed
    uint64_t h = 1;
    std::string d = "keep";
    json block = 5;
    EXPECT_FALSE(api.getBlockHeight(h));
    EXPECT_FALSE(api.getDiff(d));
    EXPECT_FALSE(api.getBlock(0, block));
    EXPECT_EQ(read_mempool(api, json::array({1})), json::array({1}));
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(d, "keep");
    // No request reached the server, so each call failed before any network traffic.
    EXPECT_TRUE(http.requests().empty());
}

}  // namespace
