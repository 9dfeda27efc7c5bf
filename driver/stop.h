// The process-wide stop request. The signal handler sets it, and so does the
// driver when it ends the run on its own (a device that cannot be tuned, the
// end of a run), so every device still working stops too. The statistics
// loop, the tuner, every worker and every network wait poll it.
#pragma once

#include <atomic>

extern std::atomic<bool> g_stop;

void on_sigint(int);

// Installs on_sigint for SIGINT and SIGTERM (what service managers send), so
// both stop the miner in order, without SA_RESTART, so blocking calls see
// EINTR and the loops that must resume their sleeps do so themselves; and
// ignores SIGPIPE: a closed pipe or socket must fail a write, not end the
// miner.
void install_stop_signals();
