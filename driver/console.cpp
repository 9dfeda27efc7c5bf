#include "driver/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>

#include "common/clock.h"
#include "common/work_queue.h"

bool write_fully(int fd, const char* data, size_t len, size_t* written) {
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += size_t(n);
    }
    if (written) *written = done;
    return ok;
}

namespace {

std::atomic<bool> g_reopen{false};

// "2026-12-13T02:08:27.123+00:00": local time, milliseconds and the zone.
std::string timestamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm t{};
    localtime_r(&ts.tv_sec, &t);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
    const long offset = t.tm_gmtoff / 60;
    char out[96];
    std::snprintf(out, sizeof out, "%s.%03ld%c%02ld:%02ld", date, ts.tv_nsec / 1000000, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return out;
}

int open_log(const std::string& path) {
    // Never through a link someone planted at the path.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
}

// The lines text holds or starts: a flushed piece without its end is one.
uint64_t lines_in(const char* begin, const char* end) {
    if (begin == end) return 0;
    return uint64_t(std::count(begin, end, '\n')) + (end[-1] != '\n');
}
uint64_t lines_in(const std::string& text) { return lines_in(text.data(), text.data() + text.size()); }

std::string lines_dropped(uint64_t lines, const char* where) {
    return "[console] " + std::to_string(lines) + " lines dropped" + where + "\n";
}

// Text that any thread hands over without waiting, written out in order by a
// thread of its own: what stands behind each output and the log file. Beyond
// max_bytes waiting, text is dropped and its lines counted; the count goes to
// the writer with the last text waiting, which is where those lines are
// missing.
class LineQueue {
public:
    // Writes text (empty when only a count is due) and, when dropped is not
    // 0, a line that says so; false when the output is gone for good: what
    // waits is thrown away and nothing more is taken.
    using Write = std::function<bool(std::string text, uint64_t dropped)>;

    // With idle_every, idle() runs whenever that long passes with nothing to
    // write. The writer starts at once: the owner declares its queue last.
    LineQueue(size_t max_bytes, Write write, std::chrono::milliseconds idle_every = {},
              std::function<void()> idle = {})
        : max_bytes_(max_bytes),
          write_(std::move(write)),
          idle_(std::move(idle)),
          queue_([this](Queue::Turn& t) { return turn(t); }, Queue::kUntilEmpty, idle_every) {}
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    void push(std::string text) {
        queue_.add([&](Queue::Items& waiting) {
            if (bytes_ + text.size() > max_bytes_) {
                const uint64_t lines = lines_in(text);
                if (waiting.empty()) waiting.push_back({std::string(), lines});
                else waiting.back().dropped += lines;
                return;
            }
            bytes_ += text.size();
            Chunk chunk{std::move(text), 0};
            // The count rides on the last text waiting.
            if (!waiting.empty() && waiting.back().dropped) {
                std::swap(chunk.dropped, waiting.back().dropped);
                if (waiting.back().text.empty()) waiting.pop_back();
            }
            waiting.push_back(std::move(chunk));
        });
    }

    // Waits until all that was handed over is written (or the output is
    // gone), timeout_ms at most; false when some is left.
    bool flush(int timeout_ms) { return queue_.wait_idle(std::chrono::milliseconds(timeout_ms)); }

    // Writes what waits, then ends the writer. An output that stays blocked
    // would hold this, which is why the process-wide console is never
    // destroyed.
    void finish() { queue_.stop(); }

private:
    struct Chunk {
        std::string text;
        uint64_t dropped = 0;  // lines dropped while this was the last text waiting: said after it
    };
    using Queue = WorkQueue<Chunk>;

    Queue::Next turn(Queue::Turn& t) {
        if (t.items().empty()) {
            if (idle_) t.unlocked(idle_);
            return Queue::Next::wait;
        }
        Chunk chunk = std::move(t.items().front());
        t.items().pop_front();
        bytes_ -= chunk.text.size();
        bool ok = true;
        t.unlocked([&] { ok = write_(std::move(chunk.text), chunk.dropped); });
        if (ok) return Queue::Next::go_on;
        t.items().clear();
        bytes_ = 0;
        return Queue::Next::give_up;
    }

    const size_t max_bytes_;
    const Write write_;
    const std::function<void()> idle_;
    size_t bytes_ = 0;  // of the text waiting; under the queue's lock
    Queue queue_;       // last: its writer uses all of the above
};

}  // namespace

// The log file: lines of both outputs, each with its time, written by a
// thread of its own so that a slow disk holds no one.
class Console::LogFile {
public:
    // fd is -1 when the file could not be opened (the caller reports it):
    // lines are missed until a reopen opens it.
    LogFile(int fd, std::string path, int report_fd, size_t max_bytes)
        : fd_(fd),
          path_(std::move(path)),
          report_fd_(report_fd),
          reported_(fd < 0),
          // SIGHUP cannot wake the writer: it looks at it every half second.
          queue_(
              max_bytes, [this](std::string text, uint64_t dropped) { return write(std::move(text), dropped); },
              std::chrono::milliseconds(500), [this] { reopen_if_asked(); }) {}
    ~LogFile() {
        queue_.finish();
        if (fd_ >= 0) ::close(fd_);
    }

    // Whole lines, or a flushed piece of one; each line gets the time now.
    void add(const std::string& text) {
        std::string stamped;
        const std::string now = timestamp();
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            // A blank line (the one before each "[submit]") stays blank.
            if (line_start_ && text[at] != '\n') stamped += now + " ";
            stamped.append(text, at, end - at);
            line_start_ = text[end - 1] == '\n';
            at = end;
        }
        queue_.push(std::move(stamped));
    }

    bool flush(int timeout_ms) { return queue_.flush(timeout_ms); }

    // From the next write on, the lines go to path (empty: nowhere).
    void move_to(std::string path) {
        {
            std::lock_guard<std::mutex> lock(path_mu_);
            path_ = std::move(path);
        }
        g_reopen.store(true);
    }
    std::string path() {
        std::lock_guard<std::mutex> lock(path_mu_);
        return path_;
    }

private:
    // The writer's side, on its thread.
    void reopen_if_asked() {
        if (!g_reopen.exchange(false)) return;
        const std::string path = this->path();
        if (path.empty()) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            reported_ = true;  // no file is asked for: nothing to say
            return;
        }
        const int fd = open_log(path);
        if (fd < 0) {
            failed(errno);
            return;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        torn_ = false;
        reported_ = false;
    }

    bool write(std::string text, uint64_t dropped) {
        reopen_if_asked();
        missed_ += dropped;
        const size_t own = text.size();
        if (missed_) text += timestamp() + " " + lines_dropped(missed_, " from the log file");
        size_t in_file = 0;
        int err = EBADF;  // no file open
        if (fd_ >= 0) {
            in_file = append_whole_lines(text);
            err = errno;
        }
        if (in_file == text.size()) {
            missed_ = 0;
            return true;
        }
        if (in_file < own) missed_ += lines_in(text.data() + in_file, text.data() + own);
        failed(err);
        return true;  // mining goes on without the file, and a reopen may bring it back
    }

    // How much of text is in the file after the write: all of it, or the
    // lines before a failure (a full disk). A write that fails part-way is
    // cut back to its last whole line, so that the next write starts a line
    // of its own instead of continuing a half one. errno tells a failure.
    size_t append_whole_lines(const std::string& text) {
        // A half line the file could not be cut back from is ended first.
        if (torn_ && !write_fully(fd_, "\n", 1)) return 0;
        torn_ = false;
        size_t written = 0;
        if (write_fully(fd_, text.data(), text.size(), &written)) return written;
        const int err = errno;
        const size_t kept = written == 0 ? 0 : text.rfind('\n', written - 1) + 1;  // npos + 1 is 0
        if (written > kept) {
            // With O_APPEND the offset is the end of what this write added.
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            torn_ = end < 0 || ::ftruncate(fd_, end - off_t(written - kept)) != 0;  // an append-only file
        }
        errno = err;
        return kept;
    }

    void failed(int err) {
        if (reported_) return;
        reported_ = true;
        const std::string line = "[console] cannot write the log file " + path_ + " (" + std::strerror(err) +
                                 "); mining goes on without it\n";
        write_fully(report_fd_, line.data(), line.size());
    }

    int fd_;
    std::mutex path_mu_;
    std::string path_;
    const int report_fd_;
    bool reported_;
    bool torn_ = false;    // the file ends in half a line it could not be cut back from
    uint64_t missed_ = 0;  // lines that are not in the file, to be told there
    std::mutex mu_;
    bool line_start_ = true;  // whether the next text starts a line; guarded by mu_
    LineQueue queue_;         // last: its writer uses all of the above
};

// One output: the streambuf every thread writes to, its queue and its writer.
class Console::Output : public std::streambuf {
public:
    Output(int fd, const char* name, int report_fd, size_t max_bytes)
        : fd_(fd),
          name_(name),
          report_fd_(report_fd),
          queue_(max_bytes, [this](std::string text, uint64_t dropped) { return write(std::move(text), dropped); }) {}

    bool flush(int timeout_ms) {
        sync();
        return queue_.flush(timeout_ms);
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::string* held = pending_text();
        if (!held) {
            enqueue(std::string(s, size_t(n)));
            return n;
        }
        std::string& pending = *held;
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
        std::string* pending = pending_text();
        if (pending && !pending->empty()) {
            enqueue(std::move(*pending));
            pending->clear();
        }
        return 0;
    }

private:
    // Each thread's text of its line so far, per output. The main thread's
    // is destroyed at exit before the runtime's last flush of std::cout and
    // std::cerr, which then must not touch it: a plain flag (no destructor,
    // so it outlives the holder) says it is gone.
    struct PendingTexts {
        std::deque<std::pair<const Output*, std::string>> texts;
        ~PendingTexts() { gone = true; }
        static thread_local bool gone;
    };

    // Null once the calling thread's holder is gone: text is then passed on as it comes.
    std::string* pending_text() {
        if (PendingTexts::gone) return nullptr;
        thread_local PendingTexts pending;
        for (auto& t : pending.texts)
            if (t.first == this) return &t.second;
        pending.texts.emplace_back(this, std::string());
        return &pending.texts.back().second;
    }

    void enqueue(std::string text) {
        if (LogFile* log = log_.load()) log->add(text);
        if (warnings_) warnings_->add(text, steady_ms());
        queue_.push(std::move(text));
    }

    // The writer's side: the count goes out in place of the lines it stands
    // for, once the output moves again.
    bool write(std::string text, uint64_t dropped) {
        if (dropped) text += lines_dropped(dropped, "");
        if (write_fully(fd_, text.data(), text.size())) return true;
        const std::string line =
            std::string("[console] ") + name_ + " is gone (" + std::strerror(errno) + "); mining goes on without it\n";
        if (report_fd_ != fd_) write_fully(report_fd_, line.data(), line.size());
        return false;
    }

    const int fd_;
    const char* name_;
    const int report_fd_;

public:
    std::atomic<LogFile*> log_{nullptr};
    RecentWarnings* warnings_ = nullptr;  // set before the first line

private:
    LineQueue queue_;  // last: its writer uses all of the above
};

thread_local bool Console::Output::PendingTexts::gone = false;

Console::Console(int out_fd, int err_fd, size_t max_queued_bytes)
    : err_fd_(err_fd),
      out_(std::make_unique<Output>(out_fd, "standard output", err_fd, max_queued_bytes)),
      err_(std::make_unique<Output>(err_fd, "standard error", err_fd, max_queued_bytes)) {
    err_->warnings_ = &warnings_;
}

Console::~Console() {
    out_->log_ = nullptr;
    err_->log_ = nullptr;
}

bool Console::log_to(const std::string& path, std::string& why) {
    // Replacing it would pull the log file from under the outputs' writers.
    if (log_) {
        why = "the console already has a log file";
        return false;
    }
    const int fd = open_log(path);
    if (fd < 0) why = std::strerror(errno);
    // Also when it cannot be opened now: a reopen may open it later.
    log_ = std::make_unique<LogFile>(fd, path, err_fd_, kMaxQueuedBytes);
    out_->log_ = log_.get();
    err_->log_ = log_.get();
    return fd >= 0;
}

void Console::request_reopen() { g_reopen.store(true); }

std::streambuf* Console::out() { return out_.get(); }
std::streambuf* Console::err() { return err_.get(); }

bool Console::flush(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool out_done = out_->flush(timeout_ms);
    const int left = int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    const bool err_done = err_->flush(left);
    const int log_left = int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    return out_done && err_done && (!log_ || log_->flush(log_left));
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

void Console::move_log(const std::string& path) {
    if (log_) {
        if (log_->path() == path) return request_reopen();
        log_->move_to(path);
        return;
    }
    if (path.empty()) return;
    std::string why;
    if (!log_to(path, why))
        std::cerr << "[console] cannot write the log file " + path + " (" + why + "); mining goes on without it\n";
}

std::vector<RecentWarnings::Line> recent_warnings() {
    return g_console ? g_console->warnings().lines() : std::vector<RecentWarnings::Line>{};
}

void switch_console_log(const std::string& path) {
    if (g_console) g_console->move_log(path);
}

namespace {
void on_sighup(int) { Console::request_reopen(); }
}  // namespace

bool log_console_to(const std::string& path, std::string& why) {
    if (!g_console) {
        why = "no console";
        return false;
    }
    const bool opened = g_console->log_to(path, why);
    // Also when the file cannot be opened now: each SIGHUP tries it again,
    // and SIGHUP at its default would end the miner at the first rotation.
    struct sigaction sa {};
    sa.sa_handler = on_sighup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    return opened;
}
