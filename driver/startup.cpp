/*
 * Builds the text the miner shows at start: the version with its compiled-in back ends, the
 * configuration line, and the banner with nodes, wallet, fee mode and the rig's name.
 */
#include "driver/startup.h"

#include <unistd.h>

#include <ctime>

#include "gpu/device/backend_factory.h"

std::string version_text() {
    std::string backends;
    // Names are joined with ", " and no trailing separator, so {"a", "b"} gives "a, b".
    for (const std::string& name : zembrel::gpu::built_in_backends()) backends += (backends.empty() ? "" : ", ") + name;
    return std::string("zembrel-gpu-miner ") + kMinerVersion + "\nback ends: " + backends + "\n";
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm_local{};
    // The reentrant form, so a call from another thread cannot overwrite this result.
    localtime_r(&now, &tm_local);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm_local);
    return std::string(buf, n);
}

void write_cfg_line(const Cli& cli, std::ostream& err) {
    err << "[cfg] bySegment=" << (cli.bySegment ? 1 : 0) << " precompute=" << (cli.precompute ? 1 : 0)
        << " startBatch=" << cli.startBatch << "\n";
}

void write_banner(const Cli& cli, const Signer& signer, std::ostream& out) {
    out << "==================== " << "Zembrel" << " GPU Miner ====================\n"
        << "Version   : " << kMinerVersion << "\n"
        << "Algorithm : " << "Argon2id (GPU)" << "\n"
        << "Node HTTP : " << cli.httpUrl << "\n"
        << "WS Submit : " << cli.wsUrl << "\n"
        << "Wallet(pub): " << signer.pub_hex << "\n"
        << "DevFee(JS): 7% (protocol)\n"
        << "MyFee mode: " << (cli.goida ? "OFF" : "ON (reward receiver window = 5 min/hour)") << "\n"
        << "Start time: " << local_time_text() << "\n"
        << std::string(71, '=') << "\n"
        << "Rig       : " << rig_name(cli) << "\n";
}

std::string rig_name(const Cli& cli) {
    if (!cli.rigName.empty()) return cli.rigName;
    char host[256] = {};
    // One byte of the zeroed buffer is held back, so a truncated host name still ends in a NUL. A
    // failure or an empty name falls back to "rig".
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "rig";
    return host;
}
