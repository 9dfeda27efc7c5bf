// A minimal WebSocket client (RFC 6455) over plain TCP: it sends masked
// single-frame messages, answers pings and notices when the peer closes.
// Incoming data frames are read only to keep the connection healthy.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class WsPlain {
public:
    WsPlain() = default;
    ~WsPlain();
    WsPlain(const WsPlain&) = delete;
    WsPlain& operator=(const WsPlain&) = delete;

    // Closes any current connection, then connects to a ws:// URL and
    // completes the opening handshake. Prints nothing; false on any failure,
    // leaving the client closed.
    bool connect_url(const std::string& url);
    // One final, masked frame in one send. False at once when not connected;
    // on a socket error prints "[ws] send error: ..." and returns false.
    bool send_frame(unsigned char opcode, const std::string& payload);
    // Ends the connection and joins the reader. Not from the reader thread.
    void close();

    // Frames that declare a larger payload end the connection like a read
    // error: far beyond any node message, small enough never to exhaust memory.
    static constexpr uint64_t kMaxFrame = 16ull << 20;

    std::atomic<int> fd{-1};
    std::string host;
    std::string path = "/";
    std::string port = "6061";
    std::atomic<bool> closed{false};
    std::thread reader;

private:
    void reader_loop();
    bool read_exact(void* buf, size_t len);
};
