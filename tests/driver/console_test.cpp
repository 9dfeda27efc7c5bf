#include "driver/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
