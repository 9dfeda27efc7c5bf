// Where the miner's key comes from and how its problems are told: a key
// file (--priv-file), ZEMBREL_PRIV or --priv, decoded into the Signer.
#pragma once

#include <string>

#include "chain/signer.h"

// The key text of a key file: its content without surrounding white space.
// False after a message on standard error when it cannot be read; warns when
// users other than the owner may read the file.
bool read_priv_file(const std::string& path, std::string& key);

// Makes a new random key, writes it as hex to a new file at path (mode 0600
// at most, less where the umask says so; an existing file or link is never
// written through) and gives its public key and, when asked, the mode the
// file has. False with the reason in why.
bool write_new_key(const std::string& path, std::string& pub_hex, std::string& why, unsigned* mode = nullptr);

// make_signer with its outcome on standard error: the "pub: " line, or the
// reason followed by "signer init failed".
bool init_signer(const std::string& priv_hex, Signer& signer);
