// A rig's configuration in a file (--config FILE, TOML): every long option
// of the command line that the settings table lets a file set is a key of
// the same name with a value of its type (`http = "..."`, `api-port = 9478`,
// `backup-http = ["...", "..."]`, `goida = true`). The file's keys become
// values that go before the command line's, so the command line wins.
#pragma once

#include <string>
#include <vector>

#include "driver/settings.h"

// One value the file gives, written as on the command line, and where it
// stands.
struct ConfigArgument {
    const Setting* setting;
    std::string value;   // empty for a switch set by true
    std::string origin;  // "FILE:LINE: key 'NAME'", for messages
};

// The values the file at path gives. False when the file cannot be read, is
// not TOML, or holds a key the miner does not know, a value of the wrong
// type, or the private key itself (`priv`: the key belongs in a key file);
// error is then one line naming the file, the line and the key. The values
// themselves are checked where they are applied, as the command line's are.
bool config_arguments(const std::string& path, std::vector<ConfigArgument>& args, std::string& error);
