/*
 * Computes the proof-of-work tag on the processor. The text's parts are streamed into Argon2's H0
 * digest without ever being joined, the full hash runs from that H0, and the tag is hex-encoded.
 */
#include "gpu/hashing/reference_hash.h"

#include "chain/hex.h"
#include "chain/protocol.h"

namespace zembrel::gpu {

argon2::Config pow_config() {
    argon2::Config c;
    c.type = argon2::Type::ID;
    c.version = 0x13;
    c.tag_len = kPowTagBytes;
    c.t_cost = kPowTimeCost;
    c.m_cost_kib = kPowMemoryKiB;
    c.lanes = kPowLanes;
    c.salt.assign(kPowSalt, kPowSalt + kPowSaltBytes);
    return c;
}

std::string cpu_pow_hash(size_t size,
                         const std::function<void(const std::function<void(std::string_view)>&)>& each_part) {
    // Built on the first call; C++ makes this static initialisation thread-safe.
    static const argon2::Config cfg = pow_config();
    // size goes into the H0 prefix ahead of the bytes, so it must equal the total length of the
    // parts each_part hands over.
    argon2::Blake2b state = argon2::h0_prefix(cfg, size);
    each_part([&](std::string_view part) { state.update(part.data(), part.size()); });
    uint8_t h0[argon2::kH0Bytes];
    argon2::h0_finish(cfg, state, h0);
    const std::vector<uint8_t> tag = argon2::hash_once_from_h0(cfg, h0);
    return hexLower(tag.data(), tag.size());
}

}  // namespace zembrel::gpu
