#include <malloc.h>

#include <iostream>

#include "common/secure_wipe.h"
#include "driver/api_token.h"
#include "driver/cli.h"
#include "driver/console.h"
#include "driver/key.h"
#include "driver/run.h"
#include "driver/startup.h"
#include "driver/stop.h"

namespace {

// The last lines (the statistics, "Stopping...") are queued for a writer
// thread: the process waits a moment for them, but an output that nobody
// reads cannot hold the exit.
int finish(int status) {
    flush_console(2000);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Node replies, mempool texts and block messages are buffers of up to
    // tens of megabytes, made and let go of by several threads. By default
    // glibc raises its mmap threshold (up to 32 MiB) after the first such
    // buffer is freed, and later ones then stay in each thread's arena once
    // freed: the miner's memory grows to the sum of every thread's largest.
    // A fixed threshold gives every buffer of a megabyte or more back at once.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    install_stop_signals();
    install_console();
    Cli cli;
    if (!parse_cli(argc, argv, cli)) return finish(1);
    if (cli.version) {
        std::cout << version_text() << std::flush;
        return finish(0);
    }
    std::string why;
    if (!cli.logFile.empty() && !log_console_to(cli.logFile, why))
        std::cerr << "[console] cannot write the log file " + cli.logFile + " (" + why + "); mining goes on without it\n";
    write_cfg_line(cli, std::cerr);
    if (!cli.privFile.empty() && !read_priv_file(cli.privFile, cli.priv)) {
        std::cerr << "signer init failed\n";
        return finish(2);
    }
    Signer signer;
    const bool key_ok = init_signer(cli.priv, signer);
    secure_wipe(cli.priv.data(), cli.priv.size());
    if (!key_ok) return finish(2);
    // The command line a reload reads again, without the key: it is never read twice.
    RunStart start;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--priv" && i + 1 < argc) ++i;
        else start.args.push_back(argv[i]);
    }
    if (!cli.apiTokenFile.empty() && !read_api_token(cli.apiTokenFile, start.api_token, why)) {
        std::cerr << "cannot use the API token file " + cli.apiTokenFile + ": " + why + "\n";
        return finish(1);
    }
    write_banner(cli, signer, std::cout);
    std::cout.flush();
    const int status = run_miner(cli, signer, start);
    secure_wipe(start.api_token.data(), start.api_token.size());
    return finish(status);
}
