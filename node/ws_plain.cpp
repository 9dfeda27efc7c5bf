#include "node/ws_plain.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/background_thread.h"
#include "common/clock.h"
#include "node/ws_frame.h"

namespace {

// Standard base64 with '=' padding, used for the handshake key. Example: 16 bytes make five full
// groups plus one lone byte, giving 24 characters that end in "==".
std::string base64(const unsigned char* data, size_t len) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < len; i += 3) {
        // Bytes past the end count as zero; the padding checks below keep them out of the output.
        const uint32_t n = (uint32_t(data[i]) << 16) | (i + 1 < len ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < len ? uint32_t(data[i + 2]) : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < len ? kAlphabet[n & 63] : '=';
    }
    return out;
}

enum class Wait { Ready, TimedOut, Aborted, Failed };

// Waits in short slices, so a stop request is seen within a tenth of a second.
template <class Aborted>
Wait wait_for(int sock, short events, int64_t deadline, Aborted&& aborted) {
    // Each slice lasts at most 100 ms, or the time left when that is less, so the abort check runs
    // at least ten times a second. EINTR only retries; any other poll error returns Failed and
    // leaves errno for wait_reason.
    for (;;) {
        if (aborted()) return Wait::Aborted;
        const int64_t left = deadline - steady_ms();
        if (left <= 0) return Wait::TimedOut;
        pollfd p{sock, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (rc > 0) return Wait::Ready;
        if (rc < 0 && errno != EINTR) return Wait::Failed;
    }
}

const char* wait_reason(Wait w) {
    switch (w) {
        case Wait::TimedOut: return "timed out";
        case Wait::Aborted: return "stopped";
        // This only makes sense right after a Failed wait, while errno still holds poll's error.
        default: return std::strerror(errno);
    }
}

std::string connect_reason(int err) {
    if (err == ECONNREFUSED) return "connection refused";
    if (err == ETIMEDOUT) return "timed out";
    return std::strerror(err);
}

// The caller has already checked that digits holds only digits. The loop stops as soon as the
// value passes 65535, so a long string cannot overflow: "70000" fails at its fifth digit, and "0"
// fails for being below 1.
bool port_in_range(const std::string& digits) {
    unsigned long value = 0;
    for (const char c : digits) {
        value = value * 10 + unsigned(c - '0');
        if (value > 65535) return false;
    }
    return value >= 1;
}

// The reader blocks in recv; sends never block (they wait in poll slices).
void set_blocking(int sock) {
    // Only O_NONBLOCK is cleared; the other status flags are kept.
    const int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

WsPlain::~WsPlain() { close(); }

// Every failure on the connection goes through here, so a failed connect also tears down any
// socket or reader it had already made.
bool WsPlain::fail(std::string why) {
    last_error = std::move(why);
    close();
    return false;
}

bool parse_ws_url(const std::string& url, WsUrl& out, std::string& why) {
    if (url.rfind("ws://", 0) != 0) {
        why = "not a ws:// URL";
        return false;
    }
    WsUrl parts;
    std::string rest = url.substr(5);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        parts.path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    const size_t colon = rest.find(':');
    parts.host = rest.substr(0, colon);
    if (colon != std::string::npos) parts.port = rest.substr(colon + 1);
    // The resolver would take 70000 as 4464 and an empty port as 0; a
    // service name (ws://host:http) is still its to read.
    if (parts.port.empty()) {
        why = "no port after the colon";
        return false;
    }
    // Only an all-digit port is range-checked; anything else goes to the resolver as a service
    // name.
    if (parts.port.find_first_not_of("0123456789") == std::string::npos && !port_in_range(parts.port)) {
        why = "port out of range: " + parts.port;
        return false;
    }
    // out is written only on success.
    out = std::move(parts);
    return true;
}

namespace {

using Addresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

Addresses resolve(const std::string& host, const std::string& port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Addresses frees the list when it goes out of scope; a null one means resolution failed, with
    // why set.
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        why = "cannot resolve " + host + ":" + port + ": " + gai_strerror(rc);
        return Addresses(nullptr, &freeaddrinfo);
    }
    return Addresses(res, &freeaddrinfo);
}

// What the handshake reply's head (up to its blank line) says against the
// upgrade; empty when it is one.
std::string reply_error(const std::string& head) {
    // Example: "HTTP/1.1 101 Switching Protocols" passes, "HTTP/1.1 404 Not Found" gives "HTTP
    // status 404", and a head that does not start with HTTP/ is a bad reply.
    const std::string status_line = head.substr(0, head.find("\r\n"));
    if (status_line.rfind("HTTP/", 0) != 0) return "bad reply";
    const size_t sp = status_line.find(' ');
    const std::string status = sp == std::string::npos ? "" : status_line.substr(sp + 1, 3);
    if (status != "101") return "HTTP status " + (status.empty() ? std::string("missing") : status);
    return "";
}

}  // namespace

// Tries each resolved address in order under one deadline shared by all of them and returns the
// first socket that connects. why keeps the reason from the last address tried.
int WsPlain::connect_socket(const addrinfo* addresses, std::string& why) {
    const auto is_aborted = [this] { return aborted(); };
    // This stays as the reason when the list is empty.
    why = "no address to connect to";
    const int64_t deadline = steady_ms() + timeout_ms;
    for (const addrinfo* ai = addresses; ai && !aborted(); ai = ai->ai_next) {
        // The socket is non-blocking so the connect can be waited on in poll slices and dropped on
        // abort.
        const int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (sock < 0) {
            why = std::strerror(errno);
            continue;
        }
        const int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) return sock;
        // A non-blocking connect reports EINPROGRESS. Writability then means it has finished, and
        // SO_ERROR says whether it succeeded.
        if (errno == EINPROGRESS || errno == EINTR) {
            const Wait w = wait_for(sock, POLLOUT, deadline, is_aborted);
            int err = 0;
            socklen_t err_len = sizeof err;
            if (w == Wait::Ready && getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0)
                return sock;
            why = w == Wait::Ready ? connect_reason(err) : wait_reason(w);
        } else {
            why = connect_reason(errno);
        }
        ::close(sock);
    }
    // An abort between addresses replaces the last address's reason.
    if (aborted()) why = "stopped";
    return -1;
}

bool WsPlain::handshake_wait(short events, int64_t deadline, std::string& why) {
    // Reads the errno left by the send or recv that just failed, so it must be called straight
    // after that call. Anything but would-block or an interrupt ends the handshake.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        why = std::string("handshake: ") + std::strerror(errno);
        return false;
    }
    const Wait w = wait_for(sock_, events, deadline, [this] { return aborted(); });
    if (w == Wait::Ready) return true;
    why = std::string("handshake: ") + wait_reason(w);
    return false;
}

bool WsPlain::send_handshake(int64_t deadline, std::string& why) {
    unsigned char key[16];
    // The key is sixteen bytes, base64-encoded. The Host header always carries the port taken from
    // the URL.
    for (auto& b : key) b = static_cast<unsigned char>(std::rand() & 0xFF);
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + "Host: " + host + ":" + port + "\r\n" +
                                "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
                                "Sec-WebSocket-Version: 13\r\n" + "Sec-WebSocket-Key: " + base64(key, 16) +
                                "\r\n\r\n";
    // send may take only part of the request, so the loop resumes at off and waits for writability
    // when the non-blocking socket is full.
    for (size_t off = 0; off < request.size();) {
        const ssize_t n = ::send(sock_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n >= 0) off += size_t(n);
        else if (!handshake_wait(POLLOUT, deadline, why)) return false;
    }
    return true;
}

// The reply's headers may arrive in pieces, and the peer may send its first
// frame right behind them: read up to the blank line, keep the rest.
bool WsPlain::read_reply_head(int64_t deadline, std::string& reply, std::string& why) {
    // The loop stops once the blank line is in reply, and whatever followed it stays in reply for
    // connect_url. The size check runs before each recv, so reply can pass kMaxReplyHead by at
    // most one 2048-byte buffer.
    while (reply.find("\r\n\r\n") == std::string::npos) {
        if (reply.size() > kMaxReplyHead) {
            why = "bad reply: headers too long";
            return false;
        }
        char buf[2048];
        const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, size_t(n));
        } else if (n == 0) {
            why = reply.empty() ? "closed without a reply" : "bad reply: closed inside the headers";
            return false;
        } else if (!handshake_wait(POLLIN, deadline, why)) {
            return false;
        }
    }
    return true;
}

bool WsPlain::connect_url(const std::string& url) {
    // Any earlier connection, and its reader, is torn down first.
    close();
    last_error.clear();
    WsUrl parts;
    std::string why;
    if (!parse_ws_url(url, parts, why)) return fail(why);
    host = parts.host;
    port = parts.port;
    path = parts.path;
    const Addresses addresses = resolve(host, port, why);
    if (!addresses) return fail(why);
    const int sock = connect_socket(addresses.get(), why);
    if (sock < 0) return fail(why);
    // Stored before the handshake so that fail() closes this socket on any later error.
    sock_ = sock;
    fd.store(sock);

    // The handshake gets its own timeout_ms, separate from the connect's.
    const int64_t handshake_deadline = steady_ms() + timeout_ms;
    std::string reply;
    if (!send_handshake(handshake_deadline, why) || !read_reply_head(handshake_deadline, reply, why))
        return fail(why);
    const size_t head_end = reply.find("\r\n\r\n");
    why = reply_error(reply.substr(0, head_end));
    if (!why.empty()) return fail(why);
    // Bytes after the blank line are the start of the first frame; read_exact serves them before
    // reading the socket.
    early_ = reply.substr(head_end + 4);
    early_pos_ = 0;
    // The socket blocks from here on: the reader sits in recv, while send_all passes MSG_DONTWAIT
    // so its sends still never block.
    set_blocking(sock_);

    // Cleared before the reader starts, because the reader would otherwise exit on its first
    // check.
    closed.store(false);
    reader = start_background_thread(&WsPlain::reader_loop, this);
    return true;
}

// Builds a client frame: FIN set, the opcode, the mask bit on the length byte, then the length in
// 7, 16 or 64 bits. Example: a 300-byte payload gives 0xFE 0x01 0x2C, and a 100-byte one gives the
// single byte 0xE4.
bool WsPlain::send_frame(unsigned char opcode, const std::string& payload) {
    // A closed connection fails before any work is done. The check is repeated under the lock
    // because close() or a failed send can happen in between.
    if (fd.load() == -1) return false;
    const size_t len = payload.size();
    std::string piece;
    piece += static_cast<char>(0x80 | (opcode & 0x0F));
    if (len <= 125) {
        piece += static_cast<char>(0x80 | len);
    } else if (len <= 65535) {
        piece += static_cast<char>(0x80 | 126);
        piece += static_cast<char>((len >> 8) & 0xFF);
        piece += static_cast<char>(len & 0xFF);
    } else {
        piece += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) piece += static_cast<char>((uint64_t(len) >> shift) & 0xFF);
    }
    unsigned char mask[4];
    for (auto& b : mask) b = static_cast<unsigned char>(std::rand() & 0xFF);
    piece.append(reinterpret_cast<const char*>(mask), 4);

    // A pong from the reader must not land inside a block frame.
    std::lock_guard<std::mutex> lock(send_mu_);
    if (fd.load() == -1) return false;
    // A peer that stops reading (frozen, swapping, a proxy with a full
    // buffer) must not hold the sender: the whole frame gets timeout_ms, and
    // a stop or a move to another node ends the wait.
    const int64_t deadline = steady_ms() + timeout_ms;
    // The payload is masked a piece at a time behind the header: a block's
    // frame is as long as its mempool's text, and the caller keeps the
    // unmasked message for a resend.
    size_t at = 0;
    // A do-while, so an empty payload still sends its header and mask. The mask index runs on at +
    // i, so the key continues across pieces as if the payload were masked all at once.
    do {
        const size_t n = std::min(kSendPiece, len - at), start = piece.size();
        piece.append(payload, at, n);
        for (size_t i = 0; i < n; ++i) piece[start + i] = static_cast<char>(piece[start + i] ^ mask[(at + i) % 4]);
        // When this fails, send_all has already shut the socket down and set fd to -1.
        if (!send_all(piece, deadline)) return false;
        at += n;
        piece.clear();
    } while (at < len);
    return true;
}

// Sends every byte or fails at the deadline. MSG_NOSIGNAL keeps a closed peer from raising
// SIGPIPE, and MSG_DONTWAIT keeps the now-blocking socket from blocking here.
bool WsPlain::send_all(const std::string& bytes, int64_t deadline) {
    const auto is_aborted = [this] { return aborted(); };
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::send(sock_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            off += size_t(n);
            continue;
        }
        // An interrupted send is simply retried.
        if (errno == EINTR) continue;
        std::string why;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Wait w = wait_for(sock_, POLLOUT, deadline, is_aborted);
            if (w == Wait::Ready) continue;
            why = wait_reason(w);
        } else {
            why = std::strerror(errno);
        }
        // Part of the frame may be out: the connection can carry nothing
        // more. Shut down, not closed, as the reader may be the caller; the
        // owner sees fd at -1 and reconnects.
        fd.store(-1);
        ::shutdown(sock_, SHUT_RDWR);
        std::cerr << "[ws] send error: " + why + "\n" << std::flush;
        return false;
    }
    return true;
}

// Can run more than once: a second call finds no joinable reader and sock_ already at -1.
void WsPlain::close() {
    // Set first so the reader's loop ends and senders refuse new frames.
    closed.store(true);
    fd.store(-1);
    // Shut down to wake the reader, join it, and only then give the number back.
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
    if (reader.joinable()) reader.join();
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    early_.clear();
    early_pos_ = 0;
}

// Serves any leftover handshake bytes first, then loops on recv until len bytes are in. Returns
// false when the peer closes or recv fails.
bool WsPlain::read_exact(void* buf, size_t len) {
    char* p = static_cast<char*>(buf);
    const size_t from_early = std::min(len, early_.size() - early_pos_);
    std::memcpy(p, early_.data() + early_pos_, from_early);
    early_pos_ += from_early;
    p += from_early;
    len -= from_early;
    while (len > 0) {
        const ssize_t n = ::recv(sock_, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

void WsPlain::reader_loop() {
    const auto read = [this](void* buf, size_t len) { return read_exact(buf, len); };
    WsFrame frame;
    // Runs until close() or a failed send marks the connection gone, a frame cannot be read (end
    // of stream, an error, or a payload over kMaxFrame), or a close frame (opcode 8) arrives. A
    // ping (9) is answered with a pong (10) carrying its payload; other frames are read and
    // dropped.
    while (!closed.load() && fd.load() != -1) {
        if (!read_ws_frame(read, kMaxFrame, frame)) break;
        if (frame.opcode == 9) {
            send_frame(10, frame.payload);
        } else if (frame.opcode == 8) {
            break;
        }
    }
    // Marks the connection gone, so submit_connected turns false and the owner reconnects.
    closed.store(true);
    fd.store(-1);
    // Wakes nobody but tells the peer; the owner's close() releases the number.
    ::shutdown(sock_, SHUT_RDWR);
}
