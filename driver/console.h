// Standard output and standard error as every thread of the miner writes
// them (through std::cout and std::cerr):
// - a line is written whole, in one write(), so lines of different threads
//   never mix: each thread's text is held until its line is complete (or it
//   flushes);
// - a writer never waits for the terminal or pipe: complete lines go to a
//   queue per output that a thread of the console's own writes out, so a
//   reader that stops reading can hold neither mining nor the stop. When an
//   output stays blocked and its queue is full, further lines are dropped
//   and counted, and "[console] N lines dropped" is written once it moves;
// - an output whose reader went away (a closed pipe, a full disk) is
//   reported once on standard error and dropped from then on;
// - writes survive signals (the stop handlers run without SA_RESTART);
// - with a log file, every line of both outputs is also appended there with
//   the time it was written (ISO 8601, milliseconds and the zone), by a
//   writer of its own; SIGHUP reopens it (after logrotate moved it), and a
//   log file that cannot be opened or written is reported once while mining
//   goes on. The file only ever holds whole lines: a write that fails part-way
//   (a full disk) is cut back to its last whole line, and the lines the file
//   missed are counted in it once it can be written again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "driver/recent_warnings.h"

// Writes all len bytes to fd, resuming after signals and short writes.
// False when fd fails for good (EPIPE, EBADF, ENOSPC...), with errno set;
// written, when given, is how many bytes went out all the same.
bool write_fully(int fd, const char* data, size_t len, size_t* written = nullptr);

class Console {
public:
    // Far above what a rig prints in the time a terminal needs to catch up;
    // what a blocked output can make the miner hold.
    static constexpr size_t kMaxQueuedBytes = 256 * 1024;

    // err_fd is where a lost output is reported.
    Console(int out_fd, int err_fd, size_t max_queued_bytes = kMaxQueuedBytes);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The stream buffers of the two outputs, for std::ostream.
    std::streambuf* out();
    std::streambuf* err();
    // Also appends every line to the file at path from now on; false with
    // the reason when it cannot be opened now: the lines are then counted as
    // missed until a reopen (request_reopen) opens it. Once per console: a
    // second call is refused.
    bool log_to(const std::string& path, std::string& why);
    // Asks the log writer to reopen its file. Safe in a signal handler.
    static void request_reopen();
    // A reload's log file: path from the next line on (empty: none), or the
    // same file reopened.
    void move_log(const std::string& path);
    // Waits until every queued line is written or timeout_ms has passed;
    // false when lines are left (an output stays blocked).
    bool flush(int timeout_ms);

    class Output;
    class LogFile;

    // The last warning and error lines of standard error.
    const RecentWarnings& warnings() const { return warnings_; }

private:
    const int err_fd_;
    RecentWarnings warnings_;
    // Declared first: the outputs write to it until they are gone.
    std::unique_ptr<LogFile> log_;
    std::unique_ptr<Output> out_, err_;
};

// Routes std::cout and std::cerr through a process-wide Console on the
// standard descriptors. The console lives until the process ends.
void install_console();
// Starts the installed console's log file and makes SIGHUP reopen it, also
// when it cannot be opened now (false with the reason then): each SIGHUP
// tries again.
bool log_console_to(const std::string& path, std::string& why);
// A reload's log file: path (empty: none) from now on, or the same file
// reopened when path is the one in use. Said in a line when it cannot be
// opened; mining goes on.
void switch_console_log(const std::string& path);
// The installed console's last warning and error lines, oldest first.
std::vector<RecentWarnings::Line> recent_warnings();
// Flushes the installed console (see Console::flush); true when none is installed.
bool flush_console(int timeout_ms);
