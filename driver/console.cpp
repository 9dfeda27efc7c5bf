#include "driver/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "common/background_thread.h"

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

// One output: the streambuf every thread writes to, its queue and its writer.
class Console::Output : public std::streambuf {
public:
    Output(int fd, const char* name, int report_fd, size_t max_bytes)
        : fd_(fd), name_(name), report_fd_(report_fd), max_bytes_(max_bytes) {
        writer_ = start_background_thread(&Output::write_loop, this);
    }
    ~Output() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        changed_.notify_all();
        // Writes what is queued first: an output that stays blocked would
        // hold this, which is why the process-wide console is never destroyed.
        writer_.join();
    }

    bool flush(int timeout_ms) {
        sync();
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [this] { return (queue_.empty() && !writing_) || gone_; });
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::string& pending = pending_text();
        pending.append(s, size_t(n));
        const size_t end = pending.rfind('\n');
        if (end != std::string::npos) {
            enqueue(pending.substr(0, end + 1));
            pending.erase(0, end + 1);
        }
        return n;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

    // An explicit flush sends what the calling thread has, line or not.
    int sync() override {
        std::string& pending = pending_text();
        if (!pending.empty()) {
            enqueue(std::move(pending));
            pending.clear();
        }
        return 0;
    }

private:
    // The text of the calling thread's line so far, per output.
    std::string& pending_text() {
        thread_local std::deque<std::pair<const Output*, std::string>> texts;
        for (auto& t : texts)
            if (t.first == this) return t.second;
        texts.emplace_back(this, std::string());
        return texts.back().second;
    }

    void enqueue(std::string text) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (gone_) return;
            if (bytes_ + text.size() > max_bytes_) {
                dropped_ += std::max<size_t>(1, size_t(std::count(text.begin(), text.end(), '\n')));
                return;
            }
            bytes_ += text.size();
            queue_.push_back(std::move(text));
        }
        changed_.notify_all();
    }

    void write_loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            changed_.wait(lock, [this] { return quit_ || !queue_.empty() || dropped_; });
            if (queue_.empty() && !dropped_) return;  // quitting with nothing left
            std::string text;
            if (!queue_.empty()) {
                text = std::move(queue_.front());
                queue_.pop_front();
                bytes_ -= text.size();
            }
            // The count goes out in place of the lines it stands for, once the
            // output moves again.
            if (dropped_ && queue_.empty()) {
                text += "[console] " + std::to_string(dropped_) + " lines dropped\n";
                dropped_ = 0;
            }
            writing_ = true;
            lock.unlock();
            const bool ok = write_fully(fd_, text.data(), text.size());
            const int err = errno;
            lock.lock();
            writing_ = false;
            if (!ok) {
                gone_ = true;
                queue_.clear();
                bytes_ = 0;
                dropped_ = 0;
                lock.unlock();
                const std::string line = std::string("[console] ") + name_ + " is gone (" + std::strerror(err) +
                                         "); mining goes on without it\n";
                if (report_fd_ != fd_) write_fully(report_fd_, line.data(), line.size());
                changed_.notify_all();
                return;
            }
            changed_.notify_all();
        }
    }

    const int fd_;
    const char* name_;
    const int report_fd_;
    const size_t max_bytes_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    bool writing_ = false;
    bool gone_ = false;
    bool quit_ = false;
    std::thread writer_;
};

Console::Console(int out_fd, int err_fd, size_t max_queued_bytes)
    : out_(std::make_unique<Output>(out_fd, "standard output", err_fd, max_queued_bytes)),
      err_(std::make_unique<Output>(err_fd, "standard error", err_fd, max_queued_bytes)) {}

Console::~Console() = default;

std::streambuf* Console::out() { return out_.get(); }
std::streambuf* Console::err() { return err_.get(); }

bool Console::flush(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool out_done = out_->flush(timeout_ms);
    const int left = int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    return err_->flush(left) && out_done;
}

namespace {
Console* g_console = nullptr;
}  // namespace

void install_console() {
    // Never destroyed: other threads may write until the process ends.
    static Console* console = new Console(STDOUT_FILENO, STDERR_FILENO);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(console->out());
    std::cerr.rdbuf(console->err());
    // Flushing after every insertion would cut lines at every <<.
    std::cerr.unsetf(std::ios::unitbuf);
    g_console = console;
}

bool flush_console(int timeout_ms) { return g_console ? g_console->flush(timeout_ms) : true; }
