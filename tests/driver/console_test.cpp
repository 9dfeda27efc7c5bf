#include "driver/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <chrono>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// The stop handler runs without SA_RESTART, so a write blocked on a full pipe
// (a paused pager) returns early when the signal arrives. write_fully must
// carry on until every byte is out.
TEST(WriteFully, SignalsDuringABlockedWriteLoseNothing) {
    struct sigaction sa {}, old {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    const std::string text(200000, 'x');
    std::atomic<bool> done{false}, ok{false};
    pthread_t writer_id{};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        writer_id = pthread_self();
        started = true;
        ok = write_fully(fds[1], text.data(), text.size());
        done = true;
    });
    while (!started) std::this_thread::yield();
    // The pipe is full; interrupt the blocked write a few times.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(writer_id, SIGUSR1);
    }
    std::string got;
    char buf[8192];
    while (got.size() < text.size()) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, size_t(n));
    }
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, text);
    EXPECT_GE(g_signals.load(), 1);
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(WriteFully, AReaderThatWentAwayIsAFailureNotASignal) {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_FALSE(write_fully(fds[1], "abc", 3));
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// Reads a pipe to its end on a thread of its own.
class PipeReader {
public:
    PipeReader() {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_fd_ = fds[0];
        write_fd = fds[1];
    }
    ~PipeReader() {
        if (write_fd >= 0) close(write_fd);
        if (thread_.joinable()) thread_.join();
        close(read_fd_);
    }
    void start() {
        thread_ = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = read(read_fd_, buf, sizeof buf)) > 0;) text_.append(buf, size_t(n));
        });
    }
    // Everything written, once the writing side is closed.
    std::string finish() {
        close(write_fd);
        write_fd = -1;
        thread_.join();
        return text_;
    }
    int write_fd = -1;

private:
    int read_fd_ = -1;
    std::thread thread_;
    std::string text_;
};

// Lines composed piece by piece by many threads at once come out whole:
// each is one write, never torn by another thread's line.
TEST(Console, LinesOfManyThreadsNeverMix) {
    PipeReader out, err;
    out.start();
    err.start();
    constexpr int kThreads = 8, kLines = 2000;
    {
        Console console(out.write_fd, err.write_fd, size_t(64) << 20);  // nothing dropped here
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::ostream stream(t % 2 ? console.err() : console.out());
                for (int i = 0; i < kLines; ++i)
                    stream << "[tune] thread " << t << " B=" << i << " -> " << std::string(size_t(i % 50), '.')
                           << " end\n";
                stream << "[submit] thread " << t << " flushed without a line end" << std::flush;
            });
        for (auto& th : threads) th.join();
        ASSERT_TRUE(console.flush(10000));
    }
    std::set<std::string> seen;
    for (std::string all : {out.finish(), err.finish()}) {
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) {
            // A flushed piece without its line end may run into the next line.
            const size_t flushed = line.find("flushed without a line end");
            if (flushed != std::string::npos) line = line.substr(flushed + 26);
            if (line.empty()) continue;
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "[tune] thread %d B=%d -> ", &t, &i), 2) << line;
            EXPECT_EQ(line, "[tune] thread " + std::to_string(t) + " B=" + std::to_string(i) + " -> " +
                                std::string(size_t(i % 50), '.') + " end");
            seen.insert(line);
        }
    }
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

// An output nobody reads holds no writer: its lines are dropped beyond the
// queue's bound, and counted where they are missing once it moves again.
TEST(Console, ABlockedOutputDropsLinesWithACountAndNeverHoldsAWriter) {
    PipeReader out, err;
    err.start();
    fcntl(out.write_fd, F_SETPIPE_SZ, 4096);
    constexpr size_t kQueue = 8192;
    const std::string line = std::string(99, 'x') + "\n";
    {
        Console console(out.write_fd, err.write_fd, kQueue);
        std::ostream stream(console.out());
        std::atomic<bool> wrote{false};
        std::thread writer([&] {
            for (int i = 0; i < 1000; ++i) stream << line;
            wrote = true;
        });
        // Each line returns at once although the pipe is full (a writer that
        // waited would never get past the first few kilobytes).
        for (int i = 0; i < 1000 && !wrote; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(wrote.load());
        EXPECT_FALSE(console.flush(200)) << "the output is blocked";
        out.start();
        writer.join();
        EXPECT_TRUE(console.flush(10000));
    }
    const std::string text = out.finish();
    const size_t at = text.find("[console] ");
    ASSERT_NE(at, std::string::npos);
    size_t dropped = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, "[console] %zu lines dropped\n", &dropped), 1);
    EXPECT_EQ(at, (1000 - dropped) * line.size()) << "whole lines only";
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(text.substr(at), "[console] " + std::to_string(dropped) + " lines dropped\n");
}

// A reader that goes away is reported once on standard error; the writers
// never notice.
TEST(Console, AnOutputWhoseReaderWentAwayIsReportedOnce) {
    signal(SIGPIPE, SIG_IGN);
    PipeReader err;
    err.start();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    {
        Console console(fds[1], err.write_fd);
        std::ostream stream(console.out());
        for (int i = 0; i < 100; ++i) stream << "[stats] line " << i << "\n";
        console.flush(10000);
    }
    close(fds[1]);
    EXPECT_EQ(err.finish(), "[console] standard output is gone (Broken pipe); mining goes on without it\n");
}

// A log file's lines, each with the time it was written taken off (a line
// without it is marked "(no time) "); blank lines stay blank.
std::vector<std::string> log_lines(const std::string& file) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (l.empty())
            lines.push_back(l);
        else if (std::regex_search(l, m, stamp) && m.position() == 0)
            lines.push_back(l.substr(size_t(m.length())));
        else
            lines.push_back("(no time) " + l);
    }
    return lines;
}

// The log file has every line of both outputs, each with the time it was
// written; after a rotation (the file moved away, SIGHUP) it starts afresh.
TEST(Console, TheLogFileHasEveryLineWithItsTimeAndIsReopened) {
    PipeReader out, err;
    out.start();
    err.start();
    const std::string path = ::testing::TempDir() + "zembrel-console-" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
    {
        Console console(out.write_fd, err.write_fd);
        std::string why;
        ASSERT_TRUE(console.log_to(path, why)) << why;
        std::ostream o(console.out()), e(console.err());
        o << "[stats] one\n";
        e << "[tune] two" << " parts\n";
        o << "\n[submit] three\n" << std::flush;
        ASSERT_TRUE(console.flush(5000));
        ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
        Console::request_reopen();
        for (int i = 0; i < 100 && access(path.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e << "[gpu] after the rotation\n";
        ASSERT_TRUE(console.flush(5000));
    }
    EXPECT_EQ(out.finish(), "[stats] one\n\n[submit] three\n");
    EXPECT_EQ(err.finish(), "[tune] two parts\n[gpu] after the rotation\n");
    EXPECT_EQ(log_lines(path + ".1"),
              (std::vector<std::string>{"[stats] one", "[tune] two parts", "", "[submit] three"}));
    EXPECT_EQ(log_lines(path), std::vector<std::string>{"[gpu] after the rotation"});
    std::remove(path.c_str());
    std::remove((path + ".1").c_str());
}

// A log file that cannot be opened at the start (its folder is not there
// yet) is tried again at each reopen; once it opens, lines go to it, and it
// says how many it missed. The failure at the start is the caller's to
// report, and a retry that fails too says nothing more.
TEST(Console, ALogFileThatCannotBeOpenedIsTriedAgainAtEachReopen) {
    PipeReader out, err;
    out.start();
    err.start();
    const std::string dir = ::testing::TempDir() + "zembrel-console-late-" + std::to_string(getpid());
    const std::string path = dir + "/miner.log";
    std::remove(path.c_str());
    rmdir(dir.c_str());
    {
        Console console(out.write_fd, err.write_fd);
        std::string why;
        EXPECT_FALSE(console.log_to(path, why));
        EXPECT_EQ(why, "No such file or directory");
        std::ostream o(console.out());
        o << "[stats] before the folder\n";
        ASSERT_TRUE(console.flush(5000));
        Console::request_reopen();  // still no folder
        o << "[stats] still no folder\n";
        ASSERT_TRUE(console.flush(5000));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        Console::request_reopen();
        o << "[stats] in the file\n";
        ASSERT_TRUE(console.flush(5000));
        EXPECT_FALSE(console.log_to(path + ".2", why)) << "one log file per console";
    }
    EXPECT_EQ(out.finish(), "[stats] before the folder\n[stats] still no folder\n[stats] in the file\n");
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(log_lines(path),
              (std::vector<std::string>{"[stats] in the file", "[console] 2 lines dropped from the log file"}));
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// The miner with a log file it cannot open survives the SIGHUP of the first
// rotation (at its default, SIGHUP ends a process).
TEST(ConsoleDeathTest, ALogFileThatCannotBeOpenedStillTakesSighup) {
    // A fresh run of this binary: the console's threads start in a process
    // that has no others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install_console();
            std::string why;
            if (log_console_to("/nonexistent/dir/miner.log", why)) _exit(2);
            raise(SIGHUP);
            std::cerr << "[stats] mining on after SIGHUP\n";
            _exit(flush_console(5000) ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "mining on after SIGHUP");
}

// A path that a test and its child (gtest's death tests run a fresh copy of
// this binary) both use: the test names it, the child finds it in its
// environment.
std::string path_shared_with_child(const std::string& name) {
    const std::string key = "ZEMBREL_CONSOLE_TEST_" + name;
    if (const char* inherited = std::getenv(key.c_str())) return inherited;
    const std::string path = ::testing::TempDir() + "zembrel-console-" + name + "-" + std::to_string(getpid()) + ".log";
    setenv(key.c_str(), path.c_str(), 1);
    return path;
}

std::string numbered_line(int i) {
    char line[64];
    std::snprintf(line, sizeof line, "[stats] line %02d of the log\n", i);
    return line;
}

// Ten lines in the log file, then a disk that fills up half way into the
// twelfth line (the file size limit, as a full disk, fails the write after a
// short one), then room again for ten more lines. Exits 0 when every line was
// handed to the console and its writers caught up.
[[noreturn]] void log_through_a_full_disk(const std::string& path) {
    // Ignored, as the miner's writer threads have it blocked.
    signal(SIGXFSZ, SIG_IGN);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Console console(null_fd, STDERR_FILENO);
    std::string why;
    if (!console.log_to(path, why)) _exit(2);
    std::ostream o(console.out());
    auto write_lines = [&](int from, int to) {
        for (int i = from; i < to; ++i) o << numbered_line(i);
        if (!console.flush(5000)) _exit(3);
    };
    write_lines(0, 10);
    struct stat st {};
    rlimit room{};
    if (stat(path.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &room) != 0) _exit(4);
    rlimit full = room;
    full.rlim_cur = rlim_t(st.st_size + st.st_size / 10 * 3 / 2);  // a line and a half more
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(5);
    write_lines(10, 20);
    if (setrlimit(RLIMIT_FSIZE, &room) != 0) _exit(6);
    write_lines(20, 30);
    _exit(0);
}

// A full disk under the log file leaves only whole lines in it, and the
// lines it could not take are counted there once it can be written again.
TEST(ConsoleDeathTest, AFullDiskLeavesWholeLinesInTheLogFileAndCountsTheRest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = path_shared_with_child("full-disk");
    std::remove(path.c_str());
    EXPECT_EXIT(log_through_a_full_disk(path), ::testing::ExitedWithCode(0),
                "^\\[console\\] cannot write the log file .* \\(File too large\\); mining goes on without it\n$");
    std::vector<std::string> want;
    for (int i = 0; i <= 10; ++i) want.push_back(numbered_line(i));
    // Lines 11 to 19 met the full disk.
    want.push_back(numbered_line(20));
    want.push_back("[console] 9 lines dropped from the log file\n");
    for (int i = 21; i < 30; ++i) want.push_back(numbered_line(i));
    for (auto& line : want) line.pop_back();
    EXPECT_EQ(log_lines(path), want);
    std::remove(path.c_str());
}

}  // namespace
