/*
 * Defines the stop flag and installs one handler for SIGINT and SIGTERM that sets it, ignoring
 * SIGPIPE.
 */
#include "driver/stop.h"

#include <csignal>

std::atomic<bool> g_stop{false};

void on_sigint(int) { g_stop.exchange(true); }

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}
