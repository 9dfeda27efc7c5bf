#include <iostream>

#include "driver/cli.h"
#include "driver/console.h"
#include "driver/run.h"
#include "driver/signer.h"
#include "driver/startup.h"
#include "driver/stop.h"

int main(int argc, char** argv) {
    install_sigint_handler();
    install_console();
    Cli cli;
    if (!parse_cli(argc, argv, cli)) return 1;
    write_cfg_line(cli, std::cerr);
    if (!cli.privFile.empty() && !read_priv_file(cli.privFile, cli.priv)) {
        std::cerr << "signer init failed\n";
        return 2;
    }
    Signer signer;
    const bool key_ok = init_signer(cli.priv, signer);
    secure_wipe(cli.priv.data(), cli.priv.size());
    if (!key_ok) return 2;
    write_banner(cli, signer, std::cout);
    std::cout.flush();
    return run_miner(cli, signer);
}
