// The proof-of-work target test.
#pragma once

#include <string>

// Both texts are hex (decoded leniently, as hexToBytes does) read as unsigned
// big-endian numbers of any length; true when hash <= target.
bool meets_target(const std::string& hash_hex, const std::string& target_hex);
