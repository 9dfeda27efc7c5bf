// Standard output and standard error as the miner writes them: every write is
// completed even when a stop signal interrupts it (the handlers run without
// SA_RESTART) or the reader is slow, and an output whose reader went away
// (a closed pipe, a full disk) never stops mining: it is reported once on
// standard error and further output to it is dropped.
#pragma once

#include <cstddef>

// Writes all len bytes to fd, resuming after signals and short writes.
// False when fd fails for good (EPIPE, EBADF, ENOSPC...).
bool write_fully(int fd, const char* data, size_t len);

// Sends std::cout and std::cerr through write_fully, unbuffered: the callers
// compose whole lines before writing, so lines of different threads never
// mix, and nothing waits in a buffer when the process is stopped.
void install_console();
