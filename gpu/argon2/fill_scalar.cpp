// Portable path: plain 64-bit arithmetic on stored-order blocks.
#include <cstring>

#include "gpu/argon2/fill.h"

namespace zembrel::argon2 {
namespace {

// n is always 16..63 here, so neither shift reaches 64.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t blamka(uint64_t x, uint64_t y) {
    // Multiplies the low 32 bits of each word, doubles the product, and adds everything mod 2^64.
    // With x = y = 2^32 the low halves are 0 and the result is just 2^33.
    return x + y + 2 * (x & 0xFFFFFFFFULL) * (y & 0xFFFFFFFFULL);
}

inline void gb(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = blamka(a, b);
    d = rotr(d ^ a, 32);
    c = blamka(c, d);
    b = rotr(b ^ c, 24);
    a = blamka(a, b);
    d = rotr(d ^ a, 16);
    c = blamka(c, d);
    b = rotr(b ^ c, 63);
}

// The BLAKE2b round permutation on 16 words given by their positions.
inline void permute(uint64_t* r, const uint32_t* at) {
    // Gathers the 16 words into a local copy, applies G to the four columns and then the four
    // diagonals, and scatters the words back. Each call is therefore independent of the stored
    // layout.
    uint64_t v[16];
    for (int i = 0; i < 16; ++i) v[i] = r[at[i]];
    gb(v[0], v[4], v[8], v[12]);
    gb(v[1], v[5], v[9], v[13]);
    gb(v[2], v[6], v[10], v[14]);
    gb(v[3], v[7], v[11], v[15]);
    gb(v[0], v[5], v[10], v[15]);
    gb(v[1], v[6], v[11], v[12]);
    gb(v[2], v[7], v[8], v[13]);
    gb(v[3], v[4], v[9], v[14]);
    for (int i = 0; i < 16; ++i) r[at[i]] = v[i];
}

// Maps rows[i] to the 16 natural words of row i. cols[i] holds words 2i and 2i+1 of each of the 8
// rows: cols[0] is natural 0,1,16,17,32,33 and so on. Both are translated through stored_pos.
struct Positions {
    uint32_t rows[8][16];
    uint32_t cols[8][16];
    Positions() {
        for (uint32_t i = 0; i < 8; ++i)
            for (uint32_t k = 0; k < 16; ++k) {
                rows[i][k] = stored_pos(16 * i + k);
                cols[i][k] = stored_pos(2 * i + 16 * (k / 2) + (k % 2));
            }
    }
};
// Built once at static initialization and read-only afterwards.
const Positions kPos;

}  // namespace

// R = X xor Y. Z is R after eight row permutations and then eight column permutations. The result
// Z xor R either replaces out or is xored into its old contents.
void compress_scalar(const Block& x, const Block& y, Block& out, bool xor_into_old) {
    Block r, z;
    for (size_t i = 0; i < kBlockWords; ++i) r.v[i] = x.v[i] ^ y.v[i];
    z = r;
    for (int i = 0; i < 8; ++i) permute(z.v, kPos.rows[i]);
    for (int i = 0; i < 8; ++i) permute(z.v, kPos.cols[i]);
    if (xor_into_old) {
        for (size_t i = 0; i < kBlockWords; ++i) out.v[i] ^= z.v[i] ^ r.v[i];
    } else {
        for (size_t i = 0; i < kBlockWords; ++i) out.v[i] = z.v[i] ^ r.v[i];
    }
}

// Fills the jobs one after another. Each block takes the previous block in its lane; position 0
// wraps to the lane's last block. The reference comes from the precomputed table or from word 0 of
// that previous block.
void fill_segments_scalar(const SegmentJob* jobs, int count) {
    for (int k = 0; k < count; ++k) {
    const SegmentJob& j = jobs[k];
    const size_t lane_base = size_t(j.lane) * j.lane_length;
    for (uint32_t i = j.start_index; i < j.segment_length; ++i) {
        const uint32_t pos = j.slice * j.segment_length + i;
        const Block& prev = j.memory[lane_base + (pos == 0 ? j.lane_length - 1 : pos - 1)];
        const uint32_t ref = j.refs ? j.refs[i] : ref_block_index(j, i, prev.v[0]);
        // out is block pos and prev is block pos-1, so the compression never writes an input it is
        // still reading.
        compress_scalar(prev, j.memory[ref], j.memory[lane_base + pos], j.xor_into_old);
    }
    }
}

}  // namespace zembrel::argon2
