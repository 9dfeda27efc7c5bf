// A TCP server on 127.0.0.1 with a port of its own, for tests that need a
// real peer: each accepted connection is passed to the handler in turn, on
// the server's thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;

    // port 0 picks a free port; a fixed port that is taken leaves port() at 0.
    explicit LoopbackServer(Handler handler, int port = 0) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        ::listen(listen_fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listen_fd_, nullptr, nullptr);
                if (fd < 0) return;
                handler_(fd);
                ::close(fd);
            }
        });
    }

    ~LoopbackServer() {
        if (listen_fd_ < 0) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

    // Reads up to and including the blank line that ends a request head.
    static std::string read_head(int fd) {
        std::string head;
        char c;
        while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        return head;
    }

    static bool read_exact(int fd, void* buf, size_t len) {
        char* p = static_cast<char*>(buf);
        while (len) {
            const ssize_t n = ::recv(fd, p, len, 0);
            if (n <= 0) return false;
            p += n;
            len -= size_t(n);
        }
        return true;
    }

    static void send_all(int fd, const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }

private:
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};
