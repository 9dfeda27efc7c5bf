#include "driver/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

bool write_fully(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return true;
}

namespace {

class FdBuf : public std::streambuf {
public:
    FdBuf(int fd, const char* name) : fd_(fd), name_(name) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!gone_ && !write_fully(fd_, s, size_t(n))) lost();
        // Reported as written either way: a stream in a failed state would
        // silently swallow every later line, the ones to standard error included.
        return n;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    void lost() {
        gone_ = true;
        const std::string line = std::string("[console] ") + name_ + " is gone (" + std::strerror(errno) +
                                 "); mining goes on without it\n";
        if (fd_ != STDERR_FILENO) write_fully(STDERR_FILENO, line.data(), line.size());
    }

    int fd_;
    const char* name_;
    std::mutex mu_;
    bool gone_ = false;
};

}  // namespace

void install_console() {
    // Never destroyed: other threads may write until the process ends.
    static FdBuf* out = new FdBuf(STDOUT_FILENO, "standard output");
    static FdBuf* err = new FdBuf(STDERR_FILENO, "standard error");
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
}
