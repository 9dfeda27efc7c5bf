/*
 * Records what became of each found block: it bumps the device's counters when there are any, and
 * prints one line per outcome. A successful submission gives an OK line on standard output, while
 * a drop is logged on standard error with its reason, plus a FAIL line on standard output when the
 * submission itself failed.
 */
#include "miner/block_fates.h"

#include <iostream>

const char* drop_reason_name(DropReason r) {
    switch (r) {
        case DropReason::stale: return "stale";
        case DropReason::superseded: return "superseded";
        case DropReason::cpu_check: return "cpu-check";
        case DropReason::overflow: return "overflow";
        case DropReason::stopped: return "stopped";
        case DropReason::no_ws: return "no-ws";
        case DropReason::refused: return "refused";
    }
    // Reached only for a value outside the listed reasons.
    return "?";
}

void blocks_found(DeviceCounters* counters, uint64_t n) {
    if (counters) counters->found.fetch_add(n);
}

void block_sent(const FoundBlock& b) {
    if (b.counters) b.counters->sent.fetch_add(1);
    // The line is built whole first so it goes out in one write and does not interleave with other
    // threads' output.
    std::cout << ("\n[submit] GPU#" + std::to_string(b.gpu_index) + " OK ws=1 hash=" + b.hash + "\n") << std::flush;
}

void block_dropped(const FoundBlock& b, DropReason reason, const std::string& why, bool submit_failed) {
    // Each reason has its own slot, indexed by the enum's value.
    if (b.counters) b.counters->dropped[static_cast<size_t>(reason)].fetch_add(1);
    const std::string gpu = "GPU#" + std::to_string(b.gpu_index);
    if (submit_failed) std::cout << ("\n[submit] " + gpu + " FAIL ws=0 hash=" + b.hash + "\n") << std::flush;
    std::cerr << ("[block] " + gpu + " dropped " + drop_reason_name(reason) + " height=" + std::to_string(b.height) +
                  " hash=" + b.hash + (why.empty() ? "" : " (" + why + ")") + "\n")
              << std::flush;
}
