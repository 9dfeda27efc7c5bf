// The miner's identity and the block signature: a secp256k1 key whose
// compressed public key is both the miner's wallet and the proposer of its
// blocks, signing over SHA-256 of a block's canonical text, and the check a
// node applies to that signature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct secp256k1_context_struct;

struct Signer {
    // One signing context for the whole process, shared read-only by every
    // copy; it outlives every Signer.
    secp256k1_context_struct* ctx = nullptr;
    std::vector<uint8_t> seckey;
    std::string pub_hex;
    bool ok = false;

    Signer() = default;
    Signer(const Signer&) = default;
    Signer& operator=(const Signer&) = default;
    ~Signer();  // wipes the key bytes
};

// Decodes and validates the key text (hex digits only, after an optional
// 0x) and derives the public key. On false why holds the reason, one of
// "bad priv: not a hex digit", "bad priv size", "invalid secp256k1 priv",
// "ec_pubkey_create failed", and signer.ok stays false.
bool make_signer(const std::string& priv_hex, Signer& signer, std::string& why);

// The DER signature (lower-case hex) over SHA-256 of text, or over that
// digest; empty when the signer cannot sign.
std::string sign_text(const Signer& signer, const std::string& text);
std::string sign_digest(const Signer& signer, const uint8_t* sha256);

// Whether sig_hex (DER, low-S) signs SHA-256 of text for the compressed or
// uncompressed public key pub_hex; on false why names what is wrong.
bool verify_text_signature(const std::string& text, const std::string& sig_hex, const std::string& pub_hex,
                           std::string& why);

// A new random secret key and its compressed public key; false with the
// reason in why (the key is then wiped).
bool new_secret_key(uint8_t key[32], std::string& pub_hex, std::string& why);
