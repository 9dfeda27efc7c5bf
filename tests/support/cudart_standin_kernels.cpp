// What the kernels do, for the stand-in CUDA runtime (cudart_standin.c) when
// a test has them run: argon2_prepare and argon2_tag are the kernel source
// itself, compiled for the host and run one work-item after another (their
// work-items share nothing). argon2_fill's work-items meet at barriers, so
// the stand-in fills with the same computation written a lane at a time,
// in the device's layout and from the device's buffers, one slice per call:
// the runtime interleaves the slices of fills that run side by side.
#include <cstring>

namespace {
// What the kernel source reads as its position in the launch.
struct Position {
    unsigned x;
};
thread_local Position threadIdx, blockIdx, blockDim;
}  // namespace

#define __global__
#define __device__
#define __constant__ static const
#define __shared__
#define __forceinline__ inline
#define __launch_bounds__(threads, blocks)
#define __syncthreads() ((void)0)
// The host compiler cannot tell that argon2_fill loads the next reference
// words whenever it goes on to use them (both under `known`); the kernel is
// compiled here only for its neighbours and never run.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "gpu/kernels/argon2id.cl"
#pragma GCC diagnostic pop

// argon2_fill's local memory, for the largest work-group: the stand-in
// never runs it, but it is compiled and refers to it.
u64 shared_mem[8 * (SCRATCH_WORDS + BLOCK_WORDS + 1)];

namespace {

void gb(u64& a, u64& b, u64& c, u64& d) {
    a = blamka(a, b);
    d = ROTR64(d ^ a, 32);
    c = blamka(c, d);
    b = ROTR64(b ^ c, 24);
    a = blamka(a, b);
    d = ROTR64(d ^ a, 16);
    c = blamka(c, d);
    b = ROTR64(b ^ c, 63);
}

// BLAKE2b's round on 16 words of v at positions at[0..15].
void round16(u64* v, const u32* at) {
    u64* w[16];
    for (u32 i = 0; i < 16; ++i) w[i] = &v[at[i]];
    gb(*w[0], *w[4], *w[8], *w[12]);
    gb(*w[1], *w[5], *w[9], *w[13]);
    gb(*w[2], *w[6], *w[10], *w[14]);
    gb(*w[3], *w[7], *w[11], *w[15]);
    gb(*w[0], *w[5], *w[10], *w[15]);
    gb(*w[1], *w[6], *w[11], *w[12]);
    gb(*w[2], *w[7], *w[8], *w[13]);
    gb(*w[3], *w[4], *w[9], *w[14]);
}

// out = G(x, y), or out ^= G(x, y) with xor_old (RFC 9106, 3.5).
void compress(const u64* x, const u64* y, u64* out, bool xor_old) {
    u64 r[BLOCK_WORDS], q[BLOCK_WORDS];
    for (u32 i = 0; i < BLOCK_WORDS; ++i) q[i] = r[i] = x[i] ^ y[i];
    u32 at[16];
    for (u32 row = 0; row < 8; ++row) {
        for (u32 i = 0; i < 16; ++i) at[i] = 16 * row + i;
        round16(q, at);
    }
    for (u32 col = 0; col < 8; ++col) {
        for (u32 i = 0; i < 16; ++i) at[i] = colpos(col, i);
        round16(q, at);
    }
    for (u32 i = 0; i < BLOCK_WORDS; ++i) out[i] = (xor_old ? out[i] : 0) ^ q[i] ^ r[i];
}

}  // namespace

extern "C" {

void zembrel_standin_prepare(void* const* p, const unsigned* n, unsigned grid, unsigned block) {
    blockDim.x = block;
    for (unsigned g = 0; g < grid; ++g)
        for (unsigned t = 0; t < block; ++t) {
            blockIdx.x = g;
            threadIdx.x = t;
            argon2_prepare(static_cast<u64*>(p[0]), static_cast<const u64*>(p[1]), static_cast<const u64*>(p[2]),
                           static_cast<const u8*>(p[3]), static_cast<const u32*>(p[4]), n[0], n[1], n[2], n[3], n[4],
                           n[5]);
        }
}

void zembrel_standin_tag(void* const* p, const unsigned* n, unsigned grid, unsigned block) {
    blockDim.x = block;
    for (unsigned g = 0; g < grid; ++g)
        for (unsigned t = 0; t < block; ++t) {
            blockIdx.x = g;
            threadIdx.x = t;
            argon2_tag(static_cast<const u64*>(p[0]), static_cast<u8*>(p[1]), n[0], n[1], n[2], n[3]);
        }
}

// Slice `slice` of the launch's pass, in every lane of its `hashes` hashes,
// with argon2_fill's arguments: memory, init, last, refs; first_hash, lanes,
// lane_length, segment_length, passes, pass, slice_begin, slice_end, type,
// version, use_refs (the reference indexes are made here either way).
void zembrel_standin_fill_slice(void* const* p, const unsigned* n, unsigned hashes, unsigned slice) {
    u64* memory = static_cast<u64*>(p[0]);
    const u64* init = static_cast<const u64*>(p[1]);
    u64* last = static_cast<u64*>(p[2]);
    const u32 first_hash = n[0], lanes = n[1], lane_length = n[2], segment_length = n[3], passes = n[4],
              pass = n[5], type = n[8], version = n[9];
    const u32 memory_blocks = lanes * lane_length;
    const bool independent = type == 1 || (type == 2 && pass == 0 && slice < 2);
    const u32 start = (pass == 0 && slice == 0) ? 2 : 0;
    static const u64 zero[BLOCK_WORDS] = {};
    for (u32 h = first_hash; h < first_hash + hashes; ++h) {
        u64* hash_mem = memory + (u64)h * memory_blocks * BLOCK_WORDS;
        for (u32 lane = 0; lane < lanes; ++lane) {
            u64* lane_mem = hash_mem + (u64)lane * lane_length * BLOCK_WORDS;
            if (pass == 0 && slice == 0)
                std::memcpy(lane_mem, init + ((u64)h * lanes + lane) * 2 * BLOCK_WORDS, 2 * BLOCK_WORDS * sizeof(u64));
            u64 address[BLOCK_WORDS], in[BLOCK_WORDS] = {}, tmp[BLOCK_WORDS];
            in[0] = pass, in[1] = lane, in[2] = slice, in[3] = memory_blocks, in[4] = passes, in[5] = type;
            for (u32 i = start; i < segment_length; ++i) {
                if (independent && (i == start || i % 128 == 0)) {
                    ++in[6];
                    compress(zero, in, tmp, false);
                    compress(zero, tmp, address, false);
                }
                const u32 cur = slice * segment_length + i;
                const u64* prev = lane_mem + (u64)(cur == 0 ? lane_length - 1 : cur - 1) * BLOCK_WORDS;
                const u64 pseudo_rand = independent ? address[i % 128] : prev[0];
                const u32 ref = ref_index(pseudo_rand, lanes, lane_length, segment_length, pass, slice, lane, i);
                compress(prev, hash_mem + (u64)ref * BLOCK_WORDS, lane_mem + (u64)cur * BLOCK_WORDS,
                         version == 0x13 && pass > 0);
            }
            if (pass == passes - 1 && slice == 3)
                std::memcpy(last + ((u64)h * lanes + lane) * BLOCK_WORDS,
                            lane_mem + (u64)(lane_length - 1) * BLOCK_WORDS, BLOCK_WORDS * sizeof(u64));
        }
    }
}

}  // extern "C"
