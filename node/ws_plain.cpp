#include "node/ws_plain.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace {

std::string base64(const unsigned char* data, size_t len) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < len; i += 3) {
        const uint32_t n = (uint32_t(data[i]) << 16) | (i + 1 < len ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < len ? uint32_t(data[i + 2]) : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < len ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// MSG_NOSIGNAL: a send to a peer that went away must fail with EPIPE, not
// kill the miner with SIGPIPE.
ssize_t send_all_once(int fd, const void* data, size_t len) {
    ssize_t n;
    do {
        n = ::send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t recv_retry(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A signal during a blocking connect leaves the attempt running in the
// background; wait for it to finish rather than abandoning the socket.
bool connect_retry(int sock, const sockaddr* addr, socklen_t len) {
    if (::connect(sock, addr, len) == 0) return true;
    if (errno != EINTR) return false;
    pollfd p{sock, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t err_len = sizeof err;
    return rc > 0 && getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

void shut_and_close(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

WsPlain::~WsPlain() { close(); }

bool WsPlain::connect_url(const std::string& url) {
    close();
    if (url.rfind("ws://", 0) != 0) return false;
    std::string rest = url.substr(5);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest = rest.substr(0, slash);
    }
    const size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        host = rest;
        port = "6061";
    }

    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    int sock = -1;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock < 0) continue;
        const int one = 1;
        setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect_retry(sock, ai->ai_addr, ai->ai_addrlen)) break;
        ::close(sock);
        sock = -1;
    }
    freeaddrinfo(res);
    if (sock < 0) return false;
    fd.store(sock);

    unsigned char key[16];
    for (auto& b : key) b = static_cast<unsigned char>(std::rand() & 0xFF);
    const std::string request = "GET " + path + " HTTP/1.1\r\n" + "Host: " + host + ":" + port + "\r\n" +
                                "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
                                "Sec-WebSocket-Version: 13\r\n" + "Sec-WebSocket-Key: " + base64(key, 16) +
                                "\r\n\r\n";
    if (send_all_once(fd.load(), request.data(), request.size()) < 0) {
        close();
        return false;
    }
    char reply[2048];
    const ssize_t n = recv_retry(fd.load(), reply, sizeof reply);
    if (n <= 0 || std::string(reply, size_t(n)).find(" 101 ") == std::string::npos) {
        close();
        return false;
    }
    closed.store(false);
    // The reader must never take the SIGINT meant for the main thread: start
    // it with every signal blocked (a new thread inherits the mask).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    reader = std::thread(&WsPlain::reader_loop, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
}

bool WsPlain::send_frame(unsigned char opcode, const std::string& payload) {
    const int sock = fd.load();
    if (sock == -1) return false;
    const size_t len = payload.size();
    std::string frame;
    frame.reserve(len + 14);
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    if (len <= 125) {
        frame += static_cast<char>(0x80 | len);
    } else if (len <= 65535) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>((len >> 8) & 0xFF);
        frame += static_cast<char>(len & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t(len) >> shift) & 0xFF);
    }
    unsigned char mask[4];
    for (auto& b : mask) b = static_cast<unsigned char>(std::rand() & 0xFF);
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const size_t start = frame.size();
    frame += payload;
    for (size_t i = 0; i < len; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    if (send_all_once(sock, frame.data(), frame.size()) < 0) {
        std::cerr << "[ws] send error: " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

void WsPlain::close() {
    closed.store(true);
    const int old = fd.exchange(-1);
    if (old >= 0) shut_and_close(old);
    if (reader.joinable()) reader.join();
}

bool WsPlain::read_exact(void* buf, size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        const ssize_t n = recv_retry(fd.load(), p, len);
        if (n <= 0) return false;
        p += n;
        len -= size_t(n);
    }
    return true;
}

void WsPlain::reader_loop() {
    std::vector<unsigned char> payload;
    while (!closed.load() && fd.load() != -1) {
        unsigned char hdr[2];
        if (!read_exact(hdr, 2)) break;
        const unsigned opcode = hdr[0] & 0x0F;
        const bool masked = hdr[1] & 0x80;
        uint64_t len = hdr[1] & 0x7F;
        if (len == 126 || len == 127) {
            unsigned char ext[8];
            const size_t n = len == 126 ? 2 : 8;
            if (!read_exact(ext, n)) break;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
        }
        if (len > kMaxFrame) break;
        unsigned char key[4] = {0, 0, 0, 0};
        if (masked && !read_exact(key, 4)) break;
        payload.resize(size_t(len));
        if (len && !read_exact(payload.data(), payload.size())) break;
        if (masked)
            for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
        if (opcode == 9) {
            send_frame(10, std::string(payload.begin(), payload.end()));
        } else if (opcode == 8) {
            break;
        }
    }
    closed.store(true);
    const int old = fd.exchange(-1);
    if (old >= 0) shut_and_close(old);
}
