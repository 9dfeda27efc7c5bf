#pragma once

#include <ostream>
#include <string>

#include "driver/cli.h"
#include "driver/key.h"

// The miner's version, as the banner and the status API show it.
constexpr const char* kMinerVersion = "0.1.15.13";

// What --version prints: the version, then the back ends this build has.
std::string version_text();

// Local wall-clock time in whole seconds as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text();

void write_cfg_line(const Cli& cli, std::ostream& err);
// The banner, then the rig's name on a line of its own right after it.
void write_banner(const Cli& cli, const Signer& signer, std::ostream& out);

// The rig's name: --name, else the host name ("rig" when it has none).
std::string rig_name(const Cli& cli);
