// The miner's identity: its secp256k1 key and the compressed public key that
// is both its wallet and the proposer of its blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct secp256k1_context_struct;

struct Signer {
    // One signing context for the whole process, shared read-only by every
    // worker's copy and never destroyed.
    secp256k1_context_struct* ctx = nullptr;
    std::vector<uint8_t> seckey;
    std::string pub_hex;
    bool ok = false;

    Signer() = default;
    Signer(const Signer&) = default;
    Signer& operator=(const Signer&) = default;
    ~Signer();  // wipes the key bytes
};

// Decodes and validates the key text and derives the public key. On failure
// the specific reason and "signer init failed" are on standard error and
// signer.ok stays false; on success the "pub: " line has been written.
bool init_signer(const std::string& priv_hex, Signer& signer);

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* data, size_t len);
