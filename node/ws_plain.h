// A minimal WebSocket client (RFC 6455) over plain TCP: it sends masked
// single-frame messages, answers pings and notices when the peer closes.
// Incoming data frames are read only to keep the connection healthy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct addrinfo;

// A ws:// URL taken apart: the parts the connection and the handshake use.
struct WsUrl {
    std::string host;
    std::string port = "6061";
    std::string path = "/";  // with the query, as given
};
// False with the reason when url is not a ws:// URL (wss:// included: there
// is no TLS here) or its port cannot be one (empty, 0, above 65535). The host
// is not checked here: the resolver says what it makes of it.
bool parse_ws_url(const std::string& url, WsUrl& out, std::string& why);

class WsPlain {
public:
    // abort, when given, is asked while connecting, during the handshake and
    // while a frame waits to go out, so a stop request (or a move to another
    // node) ends a stalled peer's hold within a tenth of a second.
    explicit WsPlain(std::function<bool()> abort = {}) : abort_(std::move(abort)) {}
    ~WsPlain();
    WsPlain(const WsPlain&) = delete;
    WsPlain& operator=(const WsPlain&) = delete;

    // Closes any current connection, then connects to a ws:// URL and
    // completes the opening handshake, each step within timeout_ms. Prints
    // nothing; false on any failure, leaving the client closed and the reason
    // in last_error.
    bool connect_url(const std::string& url);
    // One final, masked frame, written whole before any other frame may start
    // (the reader's pongs included). False at once when not connected; on a
    // socket error, when the frame is not out within timeout_ms or when abort
    // says so, prints "[ws] send error: ..." (the reason, "timed out" or
    // "stopped"), ends the connection and returns false.
    bool send_frame(unsigned char opcode, const std::string& payload);
    // Ends the connection and joins the reader. Not from the reader thread.
    void close();

    // Frames that declare a larger payload end the connection like a read
    // error: far beyond any node message, small enough never to exhaust memory.
    static constexpr uint64_t kMaxFrame = 16ull << 20;
    // Bound on connecting, on the handshake and on sending one frame.
    static constexpr int kTimeoutMs = 10000;
    int timeout_ms = kTimeoutMs;
    // A handshake reply whose headers run longer is refused.
    static constexpr size_t kMaxReplyHead = 16384;

    // The connected socket, or -1 when there is none or the reader saw the
    // connection end: owners test it to tell whether they must reconnect.
    std::atomic<int> fd{-1};
    std::string host;
    std::string path = "/";
    std::string port = "6061";
    std::atomic<bool> closed{false};
    std::thread reader;
    // Why the last connect_url failed: not a ws:// URL, a port that cannot
    // be one, the name did not resolve, refused, timed out, stopped, HTTP
    // status N, or a bad reply.
    std::string last_error;

private:
    // What send_frame masks and writes at once.
    static constexpr size_t kSendPiece = size_t(64) << 10;

    bool fail(std::string why);
    // The steps of connect_url, each false (or -1) with the reason in why.
    // A connected socket, by the deadline timeout_ms from now, to the first
    // of addresses that takes the connection.
    int connect_socket(const addrinfo* addresses, std::string& why);
    bool send_handshake(int64_t deadline, std::string& why);
    // The reply up to the end of its headers, and whatever came behind them.
    bool read_reply_head(int64_t deadline, std::string& reply, std::string& why);
    // After a handshake send or recv that moved nothing: waits until the
    // socket is ready again, or false with the reason (the call's own error,
    // a time-out, a stop).
    bool handshake_wait(short events, int64_t deadline, std::string& why);
    // Writes bytes by deadline, under send_mu_; on failure ends the
    // connection as send_frame says.
    bool send_all(const std::string& bytes, int64_t deadline);
    void reader_loop();
    bool read_exact(void* buf, size_t len);
    bool aborted() const { return abort_ && abort_(); }

    const std::function<bool()> abort_;
    // The descriptor itself, kept open until the reader is joined so that no
    // thread can ever use a number the system has handed out again.
    int sock_ = -1;
    std::mutex send_mu_;
    // Bytes that came with the handshake reply, after its headers: the start
    // of the first frame. Read by the reader before the socket.
    std::string early_;
    size_t early_pos_ = 0;
};
