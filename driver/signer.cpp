/*
 * Loads a secp256k1 secret key from hex text, checks it and derives the compressed public key that
 * is the miner's wallet. read_priv_file yields the trimmed file text, and init_signer decodes it
 * into a Signer, setting ok only after every check has passed. secure_wipe and the destructor
 * overwrite key bytes once they are no longer needed.
 */
#include "driver/signer.h"

#include <secp256k1.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "chain/hex.h"

void secure_wipe(void* data, size_t len) {
    // Writing through a volatile pointer makes each store observable, so the compiler cannot drop
    // it as dead even when the memory is freed right after.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (len--) *p++ = 0;
}

Signer::~Signer() {
    // A copied Signer owns its own vector, so each copy wipes its own bytes when it is destroyed.
    if (!seckey.empty()) secure_wipe(seckey.data(), seckey.size());
}

namespace {

// One context for the whole process, shared read-only by every worker's copy
// of the Signer; released only when the process ends, after every thread.
secp256k1_context* signing_context() {
    struct Destroy {
        void operator()(secp256k1_context* c) const { secp256k1_context_destroy(c); }
    };
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::unique_ptr<secp256k1_context, Destroy> ctx(secp256k1_context_create(SECP256K1_CONTEXT_SIGN));
    return ctx.get();
}

// Hex digits after one optional 0x/0X: a typo must not pick another wallet.
bool all_hex_digits(const std::string& text) {
    const size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    return text.find_first_not_of("0123456789abcdefABCDEF", start) == std::string::npos;
}

}  // namespace

bool read_priv_file(const std::string& path, std::string& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read key file " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    // A key file holds 64 hex digits; anything much larger is the wrong file.
    std::string text(4096, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    // A full 4096-byte read is not enough to reject the file, because a file of exactly 4096 bytes
    // ends there; peek decides whether anything follows.
    if (in.gcount() == 4096 && in.peek() != std::char_traits<char>::eof()) {
        std::cerr << "cannot read key file " << path << ": too large for a key\n";
        return false;
    }
    // Blanks and line ends are cut from both ends, so a key saved with a trailing newline still
    // decodes, and all-blank text yields an empty key.
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    key = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    secure_wipe(&text[0], text.size());
    struct stat st {};
    // Any group or other permission bit triggers the warning, not only read. The key is still
    // returned, and a failed stat gives no warning.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)))
        std::cerr << "warning: key file " << path << " can be read by other users; run chmod 600 " << path << "\n";
    return true;
}

bool init_signer(const std::string& priv_hex, Signer& signer) {
    auto fail = [](const char* reason) {
        std::cerr << reason << "signer init failed\n";
        return false;
    };
    if (!all_hex_digits(priv_hex)) return fail("bad priv: not a hex digit\n");
    signer.seckey = hexToBytes(priv_hex);
    if (signer.seckey.size() != 32) return fail("bad priv size\n");
    signer.ctx = signing_context();
    // This rejects zero and any value not below the curve order.
    if (!secp256k1_ec_seckey_verify(signer.ctx, signer.seckey.data()))
        return fail("invalid secp256k1 priv\n");
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(signer.ctx, &pub, signer.seckey.data()))
        return fail("ec_pubkey_create failed\n");
    uint8_t out[33];
    size_t out_len = sizeof out;
    // The compressed form is 33 bytes, a parity prefix and then X, so pub_hex is 66 hex
    // characters.
    secp256k1_ec_pubkey_serialize(signer.ctx, out, &out_len, &pub, SECP256K1_EC_COMPRESSED);
    signer.pub_hex = hexLower(out, out_len);
    signer.ok = true;
    std::cerr << "pub: " << signer.pub_hex << "\n";
    return true;
}
