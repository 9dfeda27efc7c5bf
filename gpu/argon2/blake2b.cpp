/*
 * Implements unkeyed BLAKE2b as a streaming hasher, plus Argon2's variable-length hash built from
 * it. The constructor seeds the chaining value, update buffers input and compresses 128-byte
 * blocks, and final pads the tail and compresses it with the last-block flag. export_words hands
 * the unfinished state to a device that carries on from it. blake2b_long chains several 64-byte
 * hashes so it can produce outputs longer than one digest.
 */
#include "gpu/argon2/blake2b.h"

#include <algorithm>
#include <cstring>

namespace zembrel::argon2 {
namespace {

// The eight BLAKE2b initial chaining words; the upper half of the compression's working vector
// also starts from them.
const uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                         0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                         0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The message word order for each of the twelve rounds; rows 10 and 11 repeat rows 0 and 1.
const uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);  // x86-64 only: little-endian
    return v;
}

}  // namespace

Blake2b::Blake2b(size_t out_len) : out_len_(out_len) {
    std::copy(kIV, kIV + 8, h_);
    // Mixes in the parameter word for an unkeyed hash: the digest length in byte 0, key length 0,
    // and fan-out and depth both 1.
    h_[0] ^= 0x01010000ULL ^ out_len;
}

void Blake2b::compress(const uint8_t* block, bool last) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = kIV[i];
    }
    // The 128-bit byte count t_ feeds words 12 and 13, so equal blocks at different offsets
    // compress differently.
    v[12] ^= t_[0];
    v[13] ^= t_[1];
    // Inverting word 14 marks the final block; update never passes true, only final does.
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
        v[a] = v[a] + v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 32);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 24);
        v[a] = v[a] + v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 63);
    };
    for (const auto& s : kSigma) {
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::update(const void* data, size_t len) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // The last block must be compressed with the final flag, so a full
        // buffer is only flushed once more input arrives.
        if (buf_len_ == sizeof buf_) {
            // Counts the flushed block in the 128-bit byte counter. Example: t_[0] = 2^64-128
            // wraps to 0, which is below 128, so the carry goes into t_[1].
            t_[0] += sizeof buf_;
            if (t_[0] < sizeof buf_) ++t_[1];
            compress(buf_, false);
            buf_len_ = 0;
        }
        // At most enough to fill the buffer. An empty input leaves the state untouched.
        const size_t take = std::min(len, sizeof buf_ - buf_len_);
        std::memcpy(buf_ + buf_len_, in, take);
        buf_len_ += take;
        in += take;
        len -= take;
    }
}

void Blake2b::update_le32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    update(b, 4);
}

void Blake2b::final(uint8_t* out) {
    // Only the real tail bytes are counted, not the zero padding. For empty input the count stays
    // 0 and one all-zero block is compressed.
    t_[0] += buf_len_;
    if (t_[0] < buf_len_) ++t_[1];
    std::memset(buf_ + buf_len_, 0, sizeof buf_ - buf_len_);
    compress(buf_, true);
    uint8_t full[64];
    std::memcpy(full, h_, 64);
    // The digest is the first out_len_ bytes of the chaining value in memory order.
    std::memcpy(out, full, out_len_);
}

// Layout: 8 chaining words, the byte count, the buffered length, then 16 words of buffer, which
// makes 26 words. The buffer is zero-padded through a local copy so stale bytes never leak past
// buf_len_.
bool Blake2b::export_words(uint64_t* out) const {
    if (t_[1] != 0) return false;
    std::memcpy(out, h_, sizeof h_);
    out[8] = t_[0];
    out[9] = buf_len_;
    uint8_t block[128] = {};
    std::memcpy(block, buf_, buf_len_);
    std::memcpy(out + 10, block, sizeof block);  // little-endian words
    return true;
}

// For out_len up to 64 this is one hash of LE32(out_len) || in. Longer outputs take 32 bytes from
// each of a chain of 64-byte hashes, and the last hash is sized to the remainder. Example: 100
// bytes gives 32 + 32 + a final 36.
void blake2b_long(uint8_t* out, size_t out_len, const void* in, size_t in_len) {
    if (out_len <= 64) {
        Blake2b h(out_len);
        h.update_le32(static_cast<uint32_t>(out_len));
        h.update(in, in_len);
        h.final(out);
        return;
    }
    uint8_t v[64];
    Blake2b h(64);
    h.update_le32(static_cast<uint32_t>(out_len));
    h.update(in, in_len);
    h.final(v);
    std::memcpy(out, v, 32);
    out += 32;
    size_t remaining = out_len - 32;
    // Stops while more than 32 bytes remain, so the last hash is 33..64 bytes. For 1024 bytes the
    // loop runs 29 times and the last hash gives 64.
    while (remaining > 64) {
        Blake2b next(64);
        next.update(v, 64);
        next.final(v);
        std::memcpy(out, v, 32);
        out += 32;
        remaining -= 32;
    }
    Blake2b last(remaining);
    last.update(v, 64);
    last.final(out);
}

}  // namespace zembrel::argon2
