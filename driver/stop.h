// The process-wide stop request. Only the SIGINT handler sets it; the
// statistics loop, the tuner and every worker poll it.
#pragma once

#include <atomic>

extern std::atomic<bool> g_stop;

void on_sigint(int);

// Installs on_sigint for SIGINT without SA_RESTART, so blocking calls see EINTR
// and the loops that must resume their sleeps do so themselves.
void install_sigint_handler();
