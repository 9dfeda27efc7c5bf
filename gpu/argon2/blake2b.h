// BLAKE2b (RFC 7693), unkeyed, and Argon2's variable-length hash H'.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zembrel::argon2 {

class Blake2b {
public:
    explicit Blake2b(size_t out_len);  // 1..64 bytes
    void update(const void* data, size_t len);
    void update_le32(uint32_t v);
    void final(uint8_t* out);

    // The state as kExportWords words, for a device that carries on from it:
    // the chaining value, the byte count so far, the buffered length, then
    // the buffer (zero past its length). False when the count has outgrown
    // one word (more than 2^64 bytes: never, for a password).
    static constexpr size_t kExportWords = 26;
    bool export_words(uint64_t* out) const;

private:
    void compress(const uint8_t* block, bool last);
    uint64_t h_[8];
    uint64_t t_[2] = {0, 0};
    uint8_t buf_[128];
    size_t buf_len_ = 0;
    size_t out_len_;
};

// H'^out_len(in), any out_len >= 1.
void blake2b_long(uint8_t* out, size_t out_len, const void* in, size_t in_len);

}  // namespace zembrel::argon2
