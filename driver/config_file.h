// A rig's configuration in a file (--config FILE, TOML): every long option
// of the command line is a key of the same name with a value of its type
// (`http = "..."`, `api-port = 9478`, `backup-http = ["...", "..."]`,
// `goida = true`). The file's keys become arguments that go before the
// command line's, so the command line wins.
#pragma once

#include <string>
#include <vector>

// One argument the file stands for, and where it stands.
struct ConfigArgument {
    std::string option;  // e.g. "--api-port"
    std::string value;   // empty for an option without a value (--goida)
    bool has_value = true;
    std::string origin;  // "FILE:LINE: key 'NAME'", for messages
};

// The arguments the file at path stands for. False when the file cannot be
// read, is not TOML, or holds a key the miner does not know, a value of the
// wrong type, or the private key itself (`priv`: the key belongs in a key
// file); error is then one line naming the file, the line and the key.
bool config_arguments(const std::string& path, std::vector<ConfigArgument>& args, std::string& error);
