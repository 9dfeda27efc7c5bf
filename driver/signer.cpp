#include "driver/signer.h"

#include <secp256k1.h>

#include <cstring>
#include <iostream>

#include "chain/hex.h"

void secure_wipe(void* data, size_t len) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (len--) *p++ = 0;
}

Signer::~Signer() {
    if (!seckey.empty()) secure_wipe(seckey.data(), seckey.size());
}

bool init_signer(const std::string& priv_hex, Signer& signer) {
    auto fail = [](const char* reason) {
        std::cerr << reason << "signer init failed\n";
        return false;
    };
    signer.seckey = hexToBytes(priv_hex);
    if (signer.seckey.size() != 32) return fail("bad priv size\n");
    signer.ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    if (!secp256k1_ec_seckey_verify(signer.ctx, signer.seckey.data()))
        return fail("invalid secp256k1 priv\n");
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(signer.ctx, &pub, signer.seckey.data()))
        return fail("ec_pubkey_create failed\n");
    uint8_t out[33];
    size_t out_len = sizeof out;
    secp256k1_ec_pubkey_serialize(signer.ctx, out, &out_len, &pub, SECP256K1_EC_COMPRESSED);
    signer.pub_hex = hexLower(out, out_len);
    signer.ok = true;
    std::cerr << "pub: " << signer.pub_hex << "\n";
    return true;
}
