// A TCP server on 127.0.0.1 with a port of its own, for tests that need a
// real peer. Serially, each accepted connection is passed to the handler in
// turn on the server's thread; concurrently, each gets a thread of its own
// (a node that answers slowly must not hold its other clients). On
// destruction every open connection is shut down, so a handler blocked in a
// read returns; a handler that waits for something else should poll stopping().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    using Handler = std::function<void(int fd)>;
    enum class Mode { Serial, Concurrent };

    // port 0 picks a free port; a fixed port that is taken leaves port() at 0.
    explicit LoopbackServer(Handler handler, int port = 0, Mode mode = Mode::Serial)
        : handler_(std::move(handler)), mode_(mode) {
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
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        if (listen_fd_ < 0) return;
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        thread_.join();
        ::close(listen_fd_);
        for (auto& t : workers_) t.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
    bool stopping() const { return stopping_.load(); }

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
    void serve(int fd) {
        handler_(fd);
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_.erase(fd);
        }
        ::close(fd);
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> lock(mu_);
                open_.insert(fd);
                if (stopping_) ::shutdown(fd, SHUT_RDWR);
            }
            if (mode_ == Mode::Serial) serve(fd);
            else workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    Handler handler_;
    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::set<int> open_;
    std::vector<std::thread> workers_;  // touched by the accept thread only until it is joined
    std::thread thread_;
};
