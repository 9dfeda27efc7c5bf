// A node for tests of the miner's core, on real loopback sockets: HTTP
// replies come from a state the test edits, and the WebSocket side records
// every text message. HTTP clients are served concurrently, as a real node
// serves them, so one slow or hung request holds no other client.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/ws_frames.h"

class FakeNode {
public:
    enum class Ws { Open, Refuse, Silent, Cut };
    struct State {
        uint64_t height = 1;
        std::vector<nlohmann::json> blocks = {nlohmann::json{{"hash", "genesis"}}};
        std::string diff_body = "{\"diff\":\"ffff\"}";
        std::string mempool_body = "[]";
        std::string height_body;   // overrides the JSON height reply when set
        int close_ws_after = 0;    // close each connection after this many messages
        int fail_block_reads = 0;  // answer this many /block/ requests with 500
        int delay_ms = 0;          // wait this long before every HTTP reply
        bool hang = false;         // accept HTTP requests and never answer them
        Ws ws = Ws::Open;          // Refuse: the handshake gets a 503; Cut: a frame is cut off after its header
    };

    FakeNode()
        : http_([this](int fd) { serve_http(fd); }, 0, LoopbackServer::Mode::Concurrent),
          ws_([this](int fd) { serve_ws(fd); }, 0, LoopbackServer::Mode::Concurrent) {}

    std::string http_url() const { return http_.url("http"); }
    std::string ws_url() const { return ws_.url("ws"); }

    template <class F>
    void edit(F f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(state_);
    }
    // Appends a block with this hash: the tip moves.
    void advance(const std::string& hash) {
        edit([&](State& s) {
            s.blocks.push_back({{"hash", hash}});
            s.height = s.blocks.size();
        });
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    int ws_connections() {
        std::lock_guard<std::mutex> lock(mu_);
        return ws_connections_;
    }
    // Frames cut off in Cut mode.
    int cuts() {
        std::lock_guard<std::mutex> lock(mu_);
        return cuts_;
    }
    // Requests for this path so far.
    int requests(const std::string& path) {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const std::string& p : paths_) n += p == path;
        return n;
    }
    // Waits (at most ten seconds) until n messages have come.
    bool wait_for_messages(size_t n) {
        for (int i = 0; i < 1000 && messages().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return messages().size() >= n;
    }

private:
    // Waits as long as the test says, or until the server goes away.
    void hold(const std::function<bool(const State&)>& done, const LoopbackServer& server) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (done(state_)) return;
            }
            if (server.stopping()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void serve_http(int fd) {
        const std::string head = LoopbackServer::read_head(fd);
        if (head.size() < 5) return;
        const std::string path = head.substr(4, head.find(' ', 4) - 4);
        int delay_ms;
        {
            std::lock_guard<std::mutex> lock(mu_);
            paths_.push_back(path);
            delay_ms = state_.delay_ms;
        }
        hold([](const State& s) { return !s.hang; }, http_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
        hold([&](const State&) { return std::chrono::steady_clock::now() >= until; }, http_);
        if (http_.stopping()) return;
        int status = 200;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (path == "/height") {
                body = state_.height_body.empty() ? "{\"height\":" + std::to_string(state_.height) + "}"
                                                  : state_.height_body;
            } else if (path == "/diff") {
                body = state_.diff_body;
            } else if (path == "/mempool") {
                body = state_.mempool_body;
            } else if (path.rfind("/block/", 0) == 0) {
                const size_t i = std::stoul(path.substr(7));
                if (state_.fail_block_reads > 0) {
                    --state_.fail_block_reads;
                    status = 500;
                } else if (i < state_.blocks.size()) {
                    body = state_.blocks[i].dump();
                } else {
                    status = 404;
                }
            } else {
                status = 404;
            }
        }
        LoopbackServer::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    void serve_ws(int fd) {
        LoopbackServer::read_head(fd);
        Ws mode;
        {
            std::lock_guard<std::mutex> lock(mu_);
            mode = state_.ws;
        }
        if (mode == Ws::Refuse) {
            LoopbackServer::send_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (mode == Ws::Silent) {
            hold([](const State& s) { return s.ws != Ws::Silent; }, ws_);
            return;
        }
        LoopbackServer::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        if (mode == Ws::Cut) {
            // Reads the start of the first frame and ends the connection
            // with the rest unread: the sender's write fails.
            char head[16];
            LoopbackServer::read_exact(fd, head, sizeof head);
            linger off{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            std::lock_guard<std::mutex> lock(mu_);
            ++cuts_;
            return;
        }
        int here = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++ws_connections_;
        }
        for (WsFrame f; read_ws_frame(fd, f);) {
            if (f.opcode != 1) continue;
            std::lock_guard<std::mutex> lock(mu_);
            messages_.push_back(f.payload);
            if (state_.close_ws_after && ++here >= state_.close_ws_after) return;
        }
    }

    std::mutex mu_;
    State state_;
    std::vector<std::string> messages_;
    std::vector<std::string> paths_;
    int ws_connections_ = 0;
    int cuts_ = 0;
    // Last: their threads use the members above until they are joined.
    LoopbackServer http_, ws_;
};
