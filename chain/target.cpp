#include "chain/target.h"

#include <cstring>

#include "chain/hex.h"

bool meets_target(const std::string& hash_hex, const std::string& target_hex) {
    std::vector<uint8_t> h = hexToBytes(hash_hex);
    std::vector<uint8_t> t = hexToBytes(target_hex);
    // Left-pad the shorter with zero bytes so memcmp compares numbers.
    if (h.size() < t.size()) h.insert(h.begin(), t.size() - h.size(), 0);
    if (t.size() < h.size()) t.insert(t.begin(), h.size() - t.size(), 0);
    return h.empty() || std::memcmp(h.data(), t.data(), h.size()) <= 0;
}
