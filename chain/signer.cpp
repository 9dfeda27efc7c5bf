#include "driver/signer.h"

#include <secp256k1.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "chain/hex.h"

void secure_wipe(void* data, size_t len) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (len--) *p++ = 0;
}

Signer::~Signer() {
    if (!seckey.empty()) secure_wipe(seckey.data(), seckey.size());
}

namespace {

// One context for the whole process, shared read-only by every worker's copy
// of the Signer; released only when the process ends, after every thread.
secp256k1_context* signing_context() {
    struct Destroy {
        void operator()(secp256k1_context* c) const { secp256k1_context_destroy(c); }
    };
    static const std::unique_ptr<secp256k1_context, Destroy> ctx(secp256k1_context_create(SECP256K1_CONTEXT_SIGN));
    return ctx.get();
}

// Hex digits after one optional 0x/0X: a typo must not pick another wallet.
bool all_hex_digits(const std::string& text) {
    const size_t start = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    return text.find_first_not_of("0123456789abcdefABCDEF", start) == std::string::npos;
}

}  // namespace

namespace {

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

bool write_new_key(const std::string& path, std::string& pub_hex, std::string& why) {
    uint8_t key[32];
    do {
        if (getrandom(key, sizeof key, 0) != ssize_t(sizeof key)) {
            why = std::string("no randomness: ") + std::strerror(errno);
            return false;
        }
    } while (!secp256k1_ec_seckey_verify(signing_context(), key));
    std::string text = hexLower(key, sizeof key) + "\n";
    const bool derived = public_hex(key, pub_hex);
    secure_wipe(key, sizeof key);
    const int fd = derived ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    bool ok = fd >= 0;
    if (!derived) why = "public key derivation failed";
    else if (!ok) why = errno == EEXIST ? "it already exists and is not overwritten" : std::strerror(errno);
    if (ok) {
        for (size_t off = 0; ok && off < text.size();) {
            const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) off += size_t(n);
        }
        ok = ok && ::fsync(fd) == 0;
        if (!ok) why = std::strerror(errno);
        ::close(fd);
        if (!ok) ::unlink(path.c_str());
    }
    secure_wipe(&text[0], text.size());
    return ok;
}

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
    if (in.gcount() == 4096 && in.peek() != std::char_traits<char>::eof()) {
        std::cerr << "cannot read key file " << path << ": too large for a key\n";
        return false;
    }
    const size_t begin = text.find_first_not_of(" \t\r\n");
    const size_t end = text.find_last_not_of(" \t\r\n");
    key = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    secure_wipe(&text[0], text.size());
    struct stat st {};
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
    if (!secp256k1_ec_seckey_verify(signer.ctx, signer.seckey.data()))
        return fail("invalid secp256k1 priv\n");
    if (!public_hex(signer.seckey.data(), signer.pub_hex)) return fail("ec_pubkey_create failed\n");
    signer.ok = true;
    std::cerr << "pub: " << signer.pub_hex << "\n";
    return true;
}
