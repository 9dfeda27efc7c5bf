// The miner's identity: its secp256k1 key and the compressed public key that
// is both its wallet and the proposer of its blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct secp256k1_context_struct;

struct Signer {
    // One signing context for the whole process, shared read-only by every
    // worker's copy; it outlives every Signer.
    secp256k1_context_struct* ctx = nullptr;
    std::vector<uint8_t> seckey;
    std::string pub_hex;
    bool ok = false;

    Signer() = default;
    Signer(const Signer&) = default;
    Signer& operator=(const Signer&) = default;
    ~Signer();  // wipes the key bytes
};

// The key text of a key file: its content without surrounding white space.
// False after a message on standard error when it cannot be read; warns when
// users other than the owner may read the file.
bool read_priv_file(const std::string& path, std::string& key);

// Decodes and validates the key text (hex digits only, after an optional 0x) and derives the public key. On failure
// the specific reason and "signer init failed" are on standard error and
// signer.ok stays false; on success the "pub: " line has been written.
bool init_signer(const std::string& priv_hex, Signer& signer);

// Makes a new random key, writes it as hex to a new file at path (mode 0600;
// an existing file is never overwritten) and gives its public key. False
// with the reason in why.
bool write_new_key(const std::string& path, std::string& pub_hex, std::string& why);

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* data, size_t len);
