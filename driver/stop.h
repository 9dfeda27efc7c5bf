// The process-wide stop request. Only the signal handler sets it; the
// statistics loop, the tuner, every worker and every network wait poll it.
#pragma once

#include <atomic>

extern std::atomic<bool> g_stop;

void on_sigint(int);

// Installs on_sigint for SIGINT and SIGTERM (what service managers send), so
// both stop the miner in order, without SA_RESTART, so blocking calls see
// EINTR and the loops that must resume their sleeps do so themselves. SIGPIPE
// is ignored: a closed pipe or socket must fail a write, not end the miner.
void install_sigint_handler();
