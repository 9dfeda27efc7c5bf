/*
 * Creates and loads the miner's secp256k1 key, signs SHA-256 digests of text with it, and checks
 * such signatures. make_signer fills seckey, ctx and pub_hex, which sign_digest needs before it
 * returns a signature. Signing uses one process-wide context from signing_context, while
 * verification uses the library's static context and needs no Signer.
 */
#include "chain/signer.h"

#include <openssl/sha.h>
#include <secp256k1.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "chain/hex.h"
#include "common/secure_wipe.h"

Signer::~Signer() {
    // Each copy of a Signer holds its own key bytes, so each one's destructor wipes its own.
    if (!seckey.empty()) secure_wipe(seckey.data(), seckey.size());
}

namespace {

// One context for the whole process, shared read-only by every worker's copy
// of the Signer; released only when the process ends, after every thread.
secp256k1_context* signing_context() {
    struct Destroy {
        void operator()(secp256k1_context* c) const { secp256k1_context_destroy(c); }
    };
    // A function-local static is created once even when threads race to the first call, and it is
    // destroyed at process exit.
    static const std::unique_ptr<secp256k1_context, Destroy> ctx(secp256k1_context_create(SECP256K1_CONTEXT_SIGN));
    return ctx.get();
}

// Hex digits after one optional 0x/0X: a typo must not pick another wallet.
bool all_hex_digits(const std::string& text) {
    // With "0x1f" the scan starts at index 2; an empty text passes here, and make_signer's 32-byte
    // check then decides it.
    const size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    return text.find_first_not_of("0123456789abcdefABCDEF", start) == std::string::npos;
}

// The compressed public key of a valid secret key, as 66 hex characters.
bool public_hex(const uint8_t* seckey, std::string& pub_hex) {
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(signing_context(), &pub, seckey)) return false;
    uint8_t out[33];
    size_t out_len = sizeof out;
    secp256k1_ec_pubkey_serialize(signing_context(), out, &out_len, &pub, SECP256K1_EC_COMPRESSED);
    pub_hex = hexLower(out, out_len);
    return true;
}

}  // namespace

bool new_secret_key(uint8_t key[32], std::string& pub_hex, std::string& why) {
    // Draws again whenever the 32 bytes are not a valid secret key, that is zero or not below the
    // curve order.
    do {
        if (getrandom(key, 32, 0) != 32) {
            why = std::string("no randomness: ") + std::strerror(errno);
            return false;
        }
    } while (!secp256k1_ec_seckey_verify(signing_context(), key));
    if (public_hex(key, pub_hex)) return true;
    secure_wipe(key, 32);
    why = "public key derivation failed";
    return false;
}

bool make_signer(const std::string& priv_hex, Signer& signer, std::string& why) {
    auto fail = [&](const char* reason) {
        why = reason;
        return false;
    };
    if (!all_hex_digits(priv_hex)) return fail("bad priv: not a hex digit");
    signer.seckey = hexToBytes(priv_hex);
    // The size is checked after decoding, so any text that does not decode to exactly 32 bytes is
    // refused here.
    if (signer.seckey.size() != 32) return fail("bad priv size");
    signer.ctx = signing_context();
    if (!secp256k1_ec_seckey_verify(signer.ctx, signer.seckey.data())) return fail("invalid secp256k1 priv");
    if (!public_hex(signer.seckey.data(), signer.pub_hex)) return fail("ec_pubkey_create failed");
    // ok is set only here, so every earlier return leaves it false.
    signer.ok = true;
    return true;
}

std::string sign_text(const Signer& signer, const std::string& text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return sign_digest(signer, digest);
}

std::string sign_digest(const Signer& signer, const uint8_t* digest) {
    secp256k1_ecdsa_signature sig;
    if (!signer.ctx || signer.seckey.size() != 32 ||
        !secp256k1_ecdsa_sign(signer.ctx, &sig, digest, signer.seckey.data(), nullptr, nullptr))
        return std::string();
    // A DER ECDSA signature takes at most 72 bytes, so 80 always fits.
    unsigned char der[80];
    size_t der_len = sizeof der;
    if (!secp256k1_ecdsa_signature_serialize_der(signer.ctx, der, &der_len, &sig)) return std::string();
    return hexLower(der, der_len);
}

bool verify_text_signature(const std::string& text, const std::string& sig_hex, const std::string& pub_hex,
                           std::string& why) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    const std::vector<uint8_t> pub = hexToBytes(pub_hex);
    const std::vector<uint8_t> der = hexToBytes(sig_hex);
    secp256k1_pubkey pk;
    secp256k1_ecdsa_signature sig;
    // The static context suffices for parsing and verifying; the key may be 33 bytes compressed or
    // 65 uncompressed.
    if (pub.empty() || !secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, pub.data(), pub.size())) {
        why = "proposer is not a public key";
        return false;
    }
    if (der.empty() || !secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size())) {
        why = "signature is not DER";
        return false;
    }
    if (!secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest, &pk)) {
        why = "does not verify (or is not low-S)";
        return false;
    }
    return true;
}
