#include "node/ws_plain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/ws_frames.h"

namespace {

// This reply has no Sec-WebSocket-Accept header, and the tests still connect with it.
const std::string kSwitching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// Checks cond every 5 ms. It returns false if cond is still not true after 5 s.
bool wait_until(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(WsPlain, HandshakeRequestForUrlWithPathAndQuery) {
    std::promise<std::string> head;
    LoopbackServer server([&](int fd) {
        // The promise hands the raw request head to the test thread.
        head.set_value(LoopbackServer::read_head(fd));
        LoopbackServer::send_all(fd, kSwitching);
        char c;
        ::recv(fd, &c, 1, 0);  // hold the connection until the client closes
    });
    WsPlain ws;
    const std::string port = std::to_string(server.port());
    ASSERT_TRUE(ws.connect_url("ws://127.0.0.1:" + port + "/feed?x=1"));
    const std::string h = head.get_future().get();
    EXPECT_EQ(ws.host, "127.0.0.1");
    EXPECT_EQ(ws.port, port);
    EXPECT_EQ(ws.path, "/feed?x=1");
    const std::string key_line = "Sec-WebSocket-Key: ";
    const size_t k = h.find(key_line);
    ASSERT_NE(k, std::string::npos) << h;
    // The key runs from just after "Sec-WebSocket-Key: " up to the next CRLF.
    const std::string key = h.substr(k + key_line.size(), h.find("\r\n", k) - k - key_line.size());
    // Sixteen random bytes encode to 22 base64 characters plus "==" padding, 24 in all.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
    // The whole request must match exactly: this header order, and no other headers.
    EXPECT_EQ(h, "GET /feed?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key_line + key +
                     "\r\n\r\n");
    ws.close();
}

TEST(WsPlain, UrlWithoutPortOrPathUses6061AndSlash) {
    std::promise<std::string> head;
    LoopbackServer server(
        [&](int fd) {
            head.set_value(LoopbackServer::read_head(fd));
            LoopbackServer::send_all(fd, kSwitching);
        },
        6061);
    // port() is 0 when the server could not bind 6061, so the test is skipped rather than failed.
    if (server.port() == 0) GTEST_SKIP() << "port 6061 is in use on this machine";
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url("ws://127.0.0.1"));
    const std::string h = head.get_future().get();
    EXPECT_EQ(h.substr(0, h.find("\r\n")), "GET / HTTP/1.1");
    EXPECT_NE(h.find("\r\nHost: 127.0.0.1:6061\r\n"), std::string::npos);
    ws.close();
}

// What a URL gives the connection and the handshake, and the URLs refused
// before any address is looked up.
TEST(WsPlain, UrlParts) {
    const struct {
        std::string url;
        std::string host, port, path;  // empty port: refused
        std::string why;
    } cases[] = {
        {"ws://127.0.0.1:6062/feed?x=1&y=/2", "127.0.0.1", "6062", "/feed?x=1&y=/2", ""},
        {"ws://node.example", "node.example", "6061", "/", ""},
        {"ws://node.example/", "node.example", "6061", "/", ""},
        {"ws://node.example:1", "node.example", "1", "/", ""},
        {"ws://node.example:65535/x", "node.example", "65535", "/x", ""},
        {"ws://node.example:00080", "node.example", "00080", "/", ""},
        {"ws://node.example:http", "node.example", "http", "/", ""},  // a service name: the resolver's to read
        {"ws://:6062", "", "6062", "/", ""},                          // the resolver refuses the empty host
        {"wss://node.example", "", "", "", "not a ws:// URL"},
        {"WS://node.example", "", "", "", "not a ws:// URL"},
        {"node.example:6061", "", "", "", "not a ws:// URL"},
        {"", "", "", "", "not a ws:// URL"},
        {"ws://node.example:0", "", "", "", "port out of range: 0"},
        {"ws://node.example:65536", "", "", "", "port out of range: 65536"},
        {"ws://node.example:70000/x", "", "", "", "port out of range: 70000"},
        {"ws://node.example:99999999999999999999", "", "", "", "port out of range: 99999999999999999999"},
        {"ws://node.example:/x", "", "", "", "no port after the colon"},
    };
    for (const auto& c : cases) {
        WsUrl parts;
        std::string why;
        EXPECT_EQ(parse_ws_url(c.url, parts, why), c.why.empty()) << c.url;
        EXPECT_EQ(why, c.why) << c.url;
        // For a refused URL, only the reason is checked.
        if (!c.why.empty()) continue;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
}

TEST(WsPlain, RejectedUrlsAndHandshakesSayWhy) {
    LoopbackServer says_200([](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    LoopbackServer hangs_up([](int fd) { LoopbackServer::read_head(fd); });
    LoopbackServer not_http([](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, "SSH-2.0-OpenSSH\r\n\r\n");
    });
    LoopbackServer endless_head([](int fd) {
        LoopbackServer::read_head(fd);
        // The status line is followed by 20000 bytes with no blank line, so the head never ends.
        LoopbackServer::send_all(fd, "HTTP/1.1 101 Switching Protocols\r\n" + std::string(20000, 'x'));
    });
    int gone_port;
    { LoopbackServer gone([](int) {}); gone_port = gone.port(); }
    const struct {
        std::string url, why;
    } cases[] = {
        {"wss://127.0.0.1:1", "not a ws:// URL"},
        {"http://127.0.0.1:1", "not a ws:// URL"},
        {"WS://127.0.0.1:1", "not a ws:// URL"},
        {"", "not a ws:// URL"},
        {"ws://127.0.0.1:" + std::to_string(gone_port), "connection refused"},
        {"ws://no-such-host.invalid:1", "cannot resolve no-such-host.invalid:1: "},
        {"ws://:1", "cannot resolve :1: "},
        {"ws://127.0.0.1:70000", "port out of range: 70000"},
        {says_200.url("ws"), "HTTP status 200"},
        {hangs_up.url("ws"), "closed without a reply"},
        {not_http.url("ws"), "bad reply"},
        {endless_head.url("ws"), "bad reply: headers too long"},
    };
    // One client is reused through every failure. Each failed connect must leave fd at -1.
    WsPlain ws;
    for (const auto& c : cases) {
        EXPECT_FALSE(ws.connect_url(c.url)) << c.url;
        // Only a prefix is compared, because the resolver's own message follows "cannot resolve
        // host:port: ".
        EXPECT_EQ(ws.last_error.substr(0, c.why.size()), c.why) << c.url;
        EXPECT_EQ(ws.fd.load(), -1);
    }
}

// A peer that accepts and then says nothing must not hold a start-up or a
// stop: the stop flag ends the wait within a fraction of a second.
TEST(WsPlain, StopEndsAStalledHandshake) {
    std::promise<void> release;
    auto released = release.get_future().share();
    LoopbackServer silent([&](int fd) {
        LoopbackServer::read_head(fd);
        // The handler holds the connection open without replying until the test releases it.
        released.wait();
    });
    std::atomic<bool> stop{false};
    WsPlain ws([&] { return stop.load(); });
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ws.connect_url(silent.url("ws")));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ws.last_error, "handshake: stopped");
    // The wait must end well before the handshake's own time limit.
    EXPECT_LT(waited, std::chrono::seconds(WsPlain::kTimeoutMs / 1000));
    stopper.join();
    // Releases the silent handler so the server can shut down.
    release.set_value();
}

// The reply may come in pieces, and a frame may follow its headers at once,
// even in the same segment: the frame must be read, not thrown away.
TEST(WsPlain, HandshakeReplyInPiecesAndAPingRightBehindIt) {
    std::promise<WsFrame> pong;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        // 0x89 is a final ping frame and 0x03 its length, so a 3-byte "abc" ping follows the head
        // directly.
        const std::string reply = kSwitching + std::string("\x89\x03" "abc", 5);
        // Sent 7 bytes at a time with 2 ms pauses, so the head arrives in several reads.
        for (size_t at = 0; at < reply.size(); at += 7) {
            LoopbackServer::send_all(fd, reply.substr(at, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        WsFrame f;
        read_ws_frame(fd, f);
        pong.set_value(f);
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    auto got = pong.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const WsFrame f = got.get();
    // Opcode 10 is a pong, and it must echo the ping's "abc".
    EXPECT_EQ(f.opcode, 10u);
    EXPECT_EQ(f.payload, "abc");
    ws.close();
}

// The reader answers pings while the owner sends a large block: every frame
// must reach the peer whole, never one inside another.
TEST(WsPlain, PongsNeverLandInsideALargeFrame) {
    // A 4 MiB text frame, large enough that writing it takes many socket writes while pings
    // arrive.
    const std::string block(4 << 20, 'b');
    std::promise<std::vector<WsFrame>> got;
    std::promise<void> connected;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        connected.get_future().wait();
        std::atomic<bool> done{false};
        std::thread pinger([&] {
            while (!done) {
                // Sends a final one-byte ping "p" every 200 µs until the text frame has been read.
                LoopbackServer::send_all(fd, std::string("\x89\x01p", 3));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<WsFrame> frames;
        for (WsFrame f; read_ws_frame(fd, f);) {
            const bool last = f.opcode == 1;
            frames.push_back(std::move(f));
            // Stops at the text frame (opcode 1), or after 100000 frames so a broken client cannot
            // loop forever.
            if (last || frames.size() > 100000) break;
        }
        done = true;
        pinger.join();
        got.set_value(std::move(frames));
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    connected.set_value();
    // Gives the pinger time to start, so pings arrive while the block is being written.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ws.send_frame(1, block));
    const std::vector<WsFrame> frames = got.get_future().get();
    ASSERT_FALSE(frames.empty());
    // Every frame before the last must be a complete pong.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, 10u) << i;
        EXPECT_EQ(frames[i].payload, "p") << i;
    }
    EXPECT_EQ(frames.back().opcode, 1u);
    EXPECT_TRUE(frames.back().payload == block) << "the block frame was broken up";
    ws.close();
}

// The larger ones are masked and written in several pieces.
TEST(WsPlain, FramesOfEverySizeClassArriveMasked) {
    // The sizes sit on both sides of the WebSocket length limits: up to 125 fits in the first
    // length byte, up to 65535 takes a 16-bit length, and anything larger takes a 64-bit one.
    const size_t sizes[] = {0, 125, 126, 65535, 65536, 65537, 200003};
    std::promise<std::vector<WsFrame>> got;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        std::vector<WsFrame> frames(std::size(sizes));
        for (auto& f : frames) read_ws_frame(fd, f);
        got.set_value(frames);
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    for (size_t n : sizes) {
        std::string payload(n, '\0');
        // A repeating 23-letter pattern, so a byte out of place shows up as a mismatch.
        for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 23);
        ASSERT_TRUE(ws.send_frame(1, payload));
    }
    const std::vector<WsFrame> frames = got.get_future().get();
    // 2 base bytes plus the 4-byte mask make 6. The 16-bit length adds 2 for 8, and the 64-bit
    // length adds 8 for 14.
    const size_t header_len[] = {6, 6, 8, 8, 14, 14, 14};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const WsFrame& f = frames[i];
        EXPECT_TRUE(f.fin && f.masked);
        EXPECT_EQ(f.opcode, 1u);
        // 0x81 is the final bit plus the text opcode.
        EXPECT_EQ(static_cast<unsigned char>(f.header[0]), 0x81);
        EXPECT_EQ(f.header.size(), header_len[i]) << sizes[i];
        EXPECT_EQ(f.payload.size(), sizes[i]);
        for (size_t k = 0; k < f.payload.size(); ++k)
            if (f.payload[k] != static_cast<char>('a' + k % 23)) {
                ADD_FAILURE() << "payload byte " << k << " of " << sizes[i];
                break;
            }
    }
    // The high bit of the second byte is the mask flag. The low seven bits hold the length, or 126
    // or 127 to mark a 16- or 64-bit length.
    EXPECT_EQ(static_cast<unsigned char>(frames[0].header[1]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(frames[1].header[1]), 0x80 | 125);
    EXPECT_EQ(static_cast<unsigned char>(frames[2].header[1]), 0x80 | 126);
    EXPECT_EQ(static_cast<unsigned char>(frames[3].header[1]), 0x80 | 126);
    EXPECT_EQ(static_cast<unsigned char>(frames[4].header[1]), 0x80 | 127);
    // 65536 is 0x10000, written as 8 big-endian bytes.
    EXPECT_EQ(frames[4].header.substr(2, 8), std::string("\0\0\0\0\0\x01\0\0", 8));
    ws.close();
}

// These servers send their frames once the client is connected.
TEST(WsPlain, PingIsAnsweredWithMaskedPong) {
    std::promise<WsFrame> pong;
    std::promise<void> connected;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        connected.get_future().wait();
        LoopbackServer::send_all(fd, std::string("\x89\x03" "abc", 5));
        WsFrame f;
        read_ws_frame(fd, f);
        pong.set_value(f);
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    connected.set_value();
    const WsFrame f = pong.get_future().get();
    EXPECT_EQ(f.opcode, 10u);
    // Frames from the client must be masked, and the pong is no exception.
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, "abc");
    ws.close();
}

TEST(WsPlain, CloseFrameEndsTheReaderWithoutReplyAndSendsFailSilently) {
    std::promise<std::string> after_close;
    std::promise<void> connected;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        connected.get_future().wait();
        // Text and binary frames are discarded; the close frame ends it.
        LoopbackServer::send_all(fd, std::string("\x81\x02hi\x82\x00\x88\x00", 8));
        std::string rest;
        char c;
        while (::recv(fd, &c, 1, 0) == 1) rest += c;
        after_close.set_value(rest);
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    connected.set_value();
    // The reader sets fd to -1 after the close frame, and closed must be set too.
    ASSERT_TRUE(wait_until([&] { return ws.fd.load() == -1; }));
    EXPECT_TRUE(ws.closed.load());
    EXPECT_EQ(after_close.get_future().get(), "") << "the client answered the close frame";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ws.send_frame(1, "late"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ws.close();
}

TEST(WsPlain, OversizedFrameEndsTheConnection) {
    std::promise<void> connected;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        connected.get_future().wait();
        // Declares 1 TiB of payload.
        LoopbackServer::send_all(fd, std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10));
        char c;
        ::recv(fd, &c, 1, 0);
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    connected.set_value();
    // The client ends the connection when a frame declares this much payload, so fd goes back to
    // -1.
    EXPECT_TRUE(wait_until([&] { return ws.fd.load() == -1; }));
    ws.close();
}

// A send on a connection whose write side is gone fails with the system's
// broken-pipe text and the process survives it.
TEST(WsPlain, SendToDroppedPeerFailsWithEpipeAndTheProcessLives) {
    std::promise<void> client_done;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        client_done.get_future().wait();
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    ::shutdown(ws.fd.load(), SHUT_WR);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ws.send_frame(1, "block"));
    // The error is printed once, with the system's text for EPIPE.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("[ws] send error: ") + strerror(EPIPE) + "\n");
    client_done.set_value();
    ws.close();
}

// A peer that completes the handshake and then stops reading must not hold
// the sender: a frame that cannot go out ends within the time limit, or at
// once when the owner stops, and the connection is ended (part of the frame
// may be out).
TEST(WsPlain, APeerThatStopsReadingHoldsNoSend) {
    // The first case ends by the 500 ms limit with no stop. The second has a 60 s limit, so only
    // the stop at 300 ms can end it.
    const struct {
        const char* name;
        int timeout_ms;
        int stop_after_ms;  // -1: never
        const char* why;
    } cases[] = {
        {"time limit", 500, -1, "timed out"},
        {"stop", 60000, 300, "stopped"},
    };
    // Far more than the socket buffers on both sides hold.
    const std::string block(64 << 20, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> done;
        auto finished = done.get_future().share();
        LoopbackServer sink([&](int fd) {
            LoopbackServer::read_head(fd);
            LoopbackServer::send_all(fd, kSwitching);
            finished.wait();
        });
        std::atomic<bool> stop{false};
        WsPlain ws([&] { return stop.load(); });
        ws.timeout_ms = c.timeout_ms;
        ASSERT_TRUE(ws.connect_url(sink.url("ws")));
        std::thread stopper([&] {
            if (c.stop_after_ms < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stop_after_ms));
            stop = true;
        });
        ::testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(ws.send_frame(1, block));
        const auto waited = std::chrono::steady_clock::now() - t0;
        // Each way out prints its own reason: "timed out" or "stopped".
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("[ws] send error: ") + c.why + "\n");
        EXPECT_LT(waited, std::chrono::seconds(5));
        // A partly written frame leaves the stream unusable, so the connection must be closed.
        EXPECT_EQ(ws.fd.load(), -1) << "the connection is ended";
        stopper.join();
        // Lets the sink's handler return so the server can shut down.
        done.set_value();
        ws.close();
    }
}

// close() on a client that never connected, and a second close(), must both do no harm. A send
// afterwards fails.
TEST(WsPlain, CloseIsSafeOnNewAndClosedClients) {
    WsPlain ws;
    ws.close();
    ws.close();
    EXPECT_EQ(ws.fd.load(), -1);
    EXPECT_FALSE(ws.send_frame(1, "x"));
}

TEST(WsPlain, ReconnectReplacesTheConnection) {
    std::promise<void> second;
    int connections = 0;
    LoopbackServer server([&](int fd) {
        LoopbackServer::read_head(fd);
        LoopbackServer::send_all(fd, kSwitching);
        // Only the second connection reads a frame. It must get "again", so sends go to the new
        // connection.
        if (++connections == 2) {
            WsFrame f;
            read_ws_frame(fd, f);
            EXPECT_EQ(f.payload, "again");
            second.set_value();
            return;
        }
        // The first connection is held open until the client drops it on reconnect.
        char c;
        ::recv(fd, &c, 1, 0);
    });
    WsPlain ws;
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    ASSERT_TRUE(ws.connect_url(server.url("ws")));
    EXPECT_TRUE(ws.send_frame(1, "again"));
    second.get_future().wait();
    ws.close();
}

}  // namespace
