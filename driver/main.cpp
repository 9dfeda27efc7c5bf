#include <iostream>

#include "driver/cli.h"
#include "driver/run.h"
#include "driver/signer.h"
#include "driver/startup.h"
#include "driver/stop.h"

int main(int argc, char** argv) {
    install_sigint_handler();
    Cli cli;
    if (!parse_cli(argc, argv, cli)) return 1;
    write_cfg_line(cli, std::cerr);
    Signer signer;
    if (!init_signer(cli.priv, signer)) return 2;
    write_banner(cli, signer, std::cout);
    std::cout.flush();
    return run_miner(cli, signer);
}
