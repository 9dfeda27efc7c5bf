// Compiled-in protocol keys. Both are compressed secp256k1 public keys in 66
// lower-case hex characters; the build sets them (ZEMBREL_DEV_WALLET,
// ZEMBREL_MYFEE_PUB) so a fork of the chain can rebuild without code changes.
#pragma once

#include <string>

extern const std::string DEV_WALLET_JS;
extern const std::string MYFEE_PUB;
