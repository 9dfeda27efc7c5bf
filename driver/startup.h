#pragma once

#include <ostream>
#include <string>

#include "driver/cli.h"
#include "driver/key.h"

// Local wall-clock time in whole seconds as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text();

void write_cfg_line(const Cli& cli, std::ostream& err);
void write_banner(const Cli& cli, const Signer& signer, std::ostream& out);
