/*
 * Argon2 (RFC 9106) block filling for GPUs, written once for OpenCL C and
 * CUDA C++ (see the qualifier macros below).
 *
 * One work-group hashes one password. Each lane of the hash has 32
 * work-items, and work-item t of a lane always holds words t, t+32, t+64 and
 * t+96 of a block, so every global read and write of a lane is coalesced and
 * a work-item only ever reads back global words it wrote itself, except for
 * reference blocks in other lanes, which lie in slices finished before the
 * barrier that ends a slice. The rounds of the compression exchange words
 * through local memory with real barriers; nothing relies on lockstep
 * execution. All lanes of a hash meet at the same barriers, so control flow
 * around every barrier is uniform across the work-group.
 *
 * argon2_prepare makes the first two blocks of each lane (from H0, given or
 * finished here from a shared BLAKE2b prefix state), argon2_fill fills the
 * memory from them and leaves the last block of each lane in `last`, and
 * argon2_tag turns those into the tag: per candidate the host only writes a
 * few numbers and reads the tag.
 */
#ifdef __OPENCL_VERSION__
typedef ulong u64;
typedef uint u32;
#define KERNEL __kernel
#define CONSTANT __constant
#define GLOBAL __global
#define LOCAL __local
#define DEVICE_FN static inline
#define BARRIER() barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE)
#define LOCAL_ID() ((u32)get_local_id(0))
#define GROUP_ID() ((u32)get_group_id(0))
#define GLOBAL_ID() ((u32)get_global_id(0))
typedef uchar u8;
#define SHARED_PARAM , __local u64* shared_mem
#define SHARED_DECL
#define ROTR64(x, n) rotate((x), (u64)(64 - (n)))
#define FILL_BOUNDS
#else
typedef unsigned long long u64;
typedef unsigned int u32;
#define KERNEL extern "C" __global__
#define CONSTANT __constant__
#define GLOBAL
#define LOCAL
#define DEVICE_FN static __device__ __forceinline__
#define BARRIER() __syncthreads()
#define LOCAL_ID() ((u32)threadIdx.x)
#define GROUP_ID() ((u32)blockIdx.x)
#define GLOBAL_ID() ((u32)(blockIdx.x * blockDim.x + threadIdx.x))
typedef unsigned char u8;
#define SHARED_PARAM
#define SHARED_DECL extern __shared__ u64 shared_mem[];
#define ROTR64(x, n) (((x) >> (n)) | ((x) << (64 - (n))))
/*
 * A fill work-group has at most 8 lanes of 32 work-items. Four of the
 * largest per multiprocessor caps the registers at 64 a work-item, so the
 * 64K registers of a multiprocessor hold 16 two-lane work-groups (at the 72
 * to 80 registers the compiler picks by itself, 12 to 14), as many as the
 * multiprocessors of compute capability 8.0 to 9.0 take with this local
 * memory; the kernel needs no more than that without spilling.
 */
#define FILL_BOUNDS __launch_bounds__(256, 4)
#endif

/*
 * A reference block may lie anywhere in the memory and is read about once,
 * while the blocks likeliest to be referenced next are the ones written
 * last (the index distribution favours them): on devices that take a cache
 * hint (CUDA, compute capability 8.0 and later) reference reads are marked
 * first to leave the L2 cache, so they do not push the fresh blocks out.
 * The asm is volatile and clobbers memory so that no read moves above the
 * barrier that publishes another lane's slice.
 */
#if !defined(__OPENCL_VERSION__) && defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 800
#define REF_POLICY_INIT()                                                                    \
    u64 ref_policy;                                                                          \
    asm volatile("createpolicy.fractional.L2::evict_first.b64 %0, 1.0;" : "=l"(ref_policy))
#define LOAD_REF(p) load_evict_first((p), ref_policy)
DEVICE_FN u64 load_evict_first(const u64* p, u64 policy) {
    u64 v;
    asm volatile("ld.global.L2::cache_hint.u64 %0, [%1], %2;" : "=l"(v) : "l"(p), "l"(policy) : "memory");
    return v;
}
#else
#define REF_POLICY_INIT() (void)0
#define LOAD_REF(p) (*(p))
#endif

#define THREADS_PER_LANE 32
#define BLOCK_WORDS 128

DEVICE_FN u64 blamka(u64 x, u64 y) {
    return x + y + 2 * (u64)(u32)x * (u64)(u32)y;
}

/*
 * Where word w of a block lives in the local scratch. Stored plainly, the
 * row rounds put the 16 words a half-warp reads on 4 of the 16 eight-byte
 * bank pairs (4-way conflicts) and the column rounds on 8 (2-way): 208
 * shared-memory wavefronts per block where 80 would do. Each row of 16
 * words is padded to 20, which shifts row r by 4r bank pairs and spreads
 * every access of the permutation over all 16: 80 wavefronts. Unlike a
 * swizzle that permutes the words within a row, the padding keeps a row's
 * words at fixed distances, so a work-item reaches most of its words from
 * one base address with constant offsets instead of a register each: what
 * keeps the fill within 64 registers without spilling.
 */
#define PADDED(w) ((w) + 4 * ((w) >> 4))
#define SCRATCH_WORDS 160

DEVICE_FN void gb(LOCAL u64* s, u32 ia, u32 ib, u32 ic, u32 id) {
    ia = PADDED(ia);
    ib = PADDED(ib);
    ic = PADDED(ic);
    id = PADDED(id);
    u64 a = s[ia], b = s[ib], c = s[ic], d = s[id];
    a = blamka(a, b);
    d = ROTR64(d ^ a, 32);
    c = blamka(c, d);
    b = ROTR64(b ^ c, 24);
    a = blamka(a, b);
    d = ROTR64(d ^ a, 16);
    c = blamka(c, d);
    b = ROTR64(b ^ c, 63);
    s[ia] = a;
    s[ib] = b;
    s[ic] = c;
    s[id] = d;
}

/* Position of word i (0..15) of column `col` in the 8x16 word block. */
DEVICE_FN u32 colpos(u32 col, u32 i) {
    return 16 * (i / 2) + 2 * col + (i % 2);
}

/*
 * z = P-rounds(r) for the lane's block: r and z in this work-item's four
 * words (t, t+32, t+64, t+96); s is the lane's local scratch of
 * SCRATCH_WORDS words.
 */
DEVICE_FN void permute_block(LOCAL u64* s, const u64* r, u64* z, u32 t) {
    for (u32 k = 0; k < 4; ++k) s[PADDED(t + 32 * k)] = r[k];
    BARRIER();
    const u32 q = t / 4, g = t % 4;
    /* Rows: thread (q, g) takes GB g of row q, then diagonal g. */
    gb(s, 16 * q + g, 16 * q + 4 + g, 16 * q + 8 + g, 16 * q + 12 + g);
    BARRIER();
    gb(s, 16 * q + g, 16 * q + 4 + (g + 1) % 4, 16 * q + 8 + (g + 2) % 4, 16 * q + 12 + (g + 3) % 4);
    BARRIER();
    /* Columns: thread (q, g) takes GB g of column q, then diagonal g. */
    gb(s, colpos(q, g), colpos(q, g + 4), colpos(q, g + 8), colpos(q, g + 12));
    BARRIER();
    gb(s, colpos(q, g), colpos(q, 4 + (g + 1) % 4), colpos(q, 8 + (g + 2) % 4), colpos(q, 12 + (g + 3) % 4));
    BARRIER();
    for (u32 k = 0; k < 4; ++k) z[k] = s[PADDED(t + 32 * k)];
}

/* RFC 9106 section 3.4.1: the reference block's index within the hash. */
DEVICE_FN u32 ref_index(u64 pseudo_rand, u32 lanes, u32 lane_length, u32 segment_length, u32 pass, u32 slice,
                        u32 lane, u32 index) {
    u32 ref_lane = (u32)((pseudo_rand >> 32) % lanes);
    if (pass == 0 && slice == 0) ref_lane = lane;
    const int same_lane = ref_lane == lane;
    u32 area;
    if (pass == 0) {
        if (slice == 0) area = index - 1;
        else if (same_lane) area = slice * segment_length + index - 1;
        else area = slice * segment_length + (index == 0 ? (u32)-1 : 0u);
    } else {
        if (same_lane) area = lane_length - segment_length + index - 1;
        else area = lane_length - segment_length + (index == 0 ? (u32)-1 : 0u);
    }
    u64 rel = pseudo_rand & 0xFFFFFFFFul;
    rel = (rel * rel) >> 32;
    rel = area - 1 - (((u64)area * rel) >> 32);
    u32 start = 0;
    if (pass != 0) start = (slice == 3) ? 0 : (slice + 1) * segment_length;
    return ref_lane * lane_length + (u32)((start + rel) % lane_length);
}

/*
 * Fills slices [slice_begin, slice_end) of one pass for every hash of the
 * launch: one work-group of lanes * 32 work-items per hash.
 *   memory  per hash: lanes * lane_length blocks, lane after lane
 *   init    per hash: blocks 0 and 1 of each lane (read at pass 0, slice 0)
 *   last    per hash: the last block of each lane (written after slice 3 of
 *           the last pass)
 *   refs    data-independent reference indexes [lane][slice][index] for the
 *           first two slices of pass 0, when use_refs is set; otherwise the
 *           address blocks are generated here
 *   type    0 Argon2d, 1 Argon2i, 2 Argon2id; version 0x10 or 0x13
 * Local memory: lanes * (SCRATCH_WORDS + BLOCK_WORDS + 1) words (the
 * host's KernelRuntime::Launch::local_bytes).
 */
KERNEL void FILL_BOUNDS argon2_fill(GLOBAL u64* memory, GLOBAL const u64* init, GLOBAL u64* last,
                                    GLOBAL const u32* refs, u32 first_hash, u32 lanes, u32 lane_length,
                                    u32 segment_length, u32 passes, u32 pass, u32 slice_begin, u32 slice_end,
                                    u32 type, u32 version, u32 use_refs SHARED_PARAM) {
    SHARED_DECL
    REF_POLICY_INIT();
    const u32 hash = first_hash + GROUP_ID();
    const u32 lid = LOCAL_ID();
    const u32 lane = lid / THREADS_PER_LANE;
    const u32 t = lid % THREADS_PER_LANE;
    LOCAL u64* scratch = shared_mem + lane * SCRATCH_WORDS;
    LOCAL u64* address = shared_mem + lanes * SCRATCH_WORDS + lane * BLOCK_WORDS;
    LOCAL u64* ref_slot = shared_mem + lanes * (SCRATCH_WORDS + BLOCK_WORDS);
    GLOBAL u64* hash_mem = memory + (u64)hash * lanes * lane_length * BLOCK_WORDS;
    GLOBAL u64* lane_mem = hash_mem + (u64)lane * lane_length * BLOCK_WORDS;
    const u32 memory_blocks = lanes * lane_length;

    /* The previous block, kept in registers across blocks and slices. */
    u64 prev[4];
    if (pass == 0 && slice_begin == 0) {
        GLOBAL const u64* first = init + ((u64)hash * lanes + lane) * 2 * BLOCK_WORDS;
        for (u32 k = 0; k < 4; ++k) {
            lane_mem[t + 32 * k] = first[t + 32 * k];
            prev[k] = first[BLOCK_WORDS + t + 32 * k];
            lane_mem[BLOCK_WORDS + t + 32 * k] = prev[k];
        }
    } else {
        const u32 pos = slice_begin * segment_length;
        GLOBAL const u64* p = lane_mem + (u64)(pos == 0 ? lane_length - 1 : pos - 1) * BLOCK_WORDS;
        for (u32 k = 0; k < 4; ++k) prev[k] = p[t + 32 * k];
    }

    for (u32 slice = slice_begin; slice < slice_end; ++slice) {
        const int independent = type == 1 || (type == 2 && pass == 0 && slice < 2);
        const int generate = independent && !use_refs;
        const u32 start = (pass == 0 && slice == 0) ? 2 : 0;
        u64 counter = 0;
        /* With precomputed indexes every reference of the slice is known:
           the next one is loaded while the current block is computed. */
        const int known = independent && use_refs;
        GLOBAL const u32* slice_refs = refs + (lane * 2 + slice) * segment_length;
        u64 next_ref_words[4];
        if (known && start < segment_length) {
            GLOBAL const u64* b = hash_mem + (u64)slice_refs[start] * BLOCK_WORDS;
            for (u32 k = 0; k < 4; ++k) next_ref_words[k] = LOAD_REF(b + t + 32 * k);
        }
        for (u32 i = start; i < segment_length; ++i) {
            if (generate && (i == start || i % 128 == 0)) {
                /* Address block: G(0, G(0, input)) with a running counter. */
                ++counter;
                u64 in[4], z[4], tmp[4];
                for (u32 k = 0; k < 4; ++k) {
                    const u32 w = t + 32 * k;
                    in[k] = w == 0 ? pass : w == 1 ? lane : w == 2 ? slice : w == 3 ? memory_blocks
                          : w == 4 ? passes : w == 5 ? type : w == 6 ? counter : 0;
                }
                permute_block(scratch, in, z, t);
                for (u32 k = 0; k < 4; ++k) tmp[k] = z[k] ^ in[k];
                BARRIER();
                permute_block(scratch, tmp, z, t);
                for (u32 k = 0; k < 4; ++k) address[t + 32 * k] = z[k] ^ tmp[k];
                BARRIER();
            }
            u64 r[4], z[4];
            if (known) {
                for (u32 k = 0; k < 4; ++k) r[k] = prev[k] ^ next_ref_words[k];
                /* Never the block being made: a reference is never the
                   block just before the one that uses it. */
                if (i + 1 < segment_length) {
                    GLOBAL const u64* b = hash_mem + (u64)slice_refs[i + 1] * BLOCK_WORDS;
                    for (u32 k = 0; k < 4; ++k) next_ref_words[k] = LOAD_REF(b + t + 32 * k);
                }
            } else {
                if (t == 0) {
                    const u64 pseudo_rand = independent ? address[i % 128] : prev[0];
                    ref_slot[lane] = ref_index(pseudo_rand, lanes, lane_length, segment_length, pass, slice, lane, i);
                }
                BARRIER();
                GLOBAL const u64* ref_block = hash_mem + (u64)(u32)ref_slot[lane] * BLOCK_WORDS;
                for (u32 k = 0; k < 4; ++k) r[k] = prev[k] ^ LOAD_REF(ref_block + t + 32 * k);
            }
            GLOBAL u64* out = lane_mem + (u64)(slice * segment_length + i) * BLOCK_WORDS;
            permute_block(scratch, r, z, t);
            const int xor_old = version == 0x13 && pass > 0;
            for (u32 k = 0; k < 4; ++k) {
                u64 v = z[k] ^ r[k];
#ifdef ZEMBREL_SELFTEST_BREAK
                /* Test builds only: a wrong kernel the start-up self-test must catch. */
                if (i == segment_length - 1 && t == 0 && k == 0) v ^= 1;
#endif
                if (xor_old) v ^= out[t + 32 * k];
                out[t + 32 * k] = v;
                prev[k] = v;
            }
        }
        /* Other lanes may reference this slice from the next one on. */
        BARRIER();
    }
    if (pass == passes - 1 && slice_end == 4) {
        GLOBAL u64* dst = last + ((u64)hash * lanes + lane) * BLOCK_WORDS;
        for (u32 k = 0; k < 4; ++k) dst[t + 32 * k] = prev[k];
    }
}

/* ---- BLAKE2b (RFC 7693) and Argon2's H' ------------------------------- */

CONSTANT u64 B2_IV[8] = {0x6a09e667f3bcc908UL, 0xbb67ae8584caa73bUL, 0x3c6ef372fe94f82bUL, 0xa54ff53a5f1d36f1UL,
                         0x510e527fade682d1UL, 0x9b05688c2b3e6c1fUL, 0x1f83d9abfb41bd6bUL, 0x5be0cd19137e2179UL};
CONSTANT u8 B2_SIGMA[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

#define B2G(a, b, c, d, x, y)            \
    do {                                 \
        v[a] = v[a] + v[b] + (x);        \
        v[d] = ROTR64(v[d] ^ v[a], 32);  \
        v[c] = v[c] + v[d];              \
        v[b] = ROTR64(v[b] ^ v[c], 24);  \
        v[a] = v[a] + v[b] + (y);        \
        v[d] = ROTR64(v[d] ^ v[a], 16);  \
        v[c] = v[c] + v[d];              \
        v[b] = ROTR64(v[b] ^ v[c], 63);  \
    } while (0)

DEVICE_FN void b2_compress(u64* h, const u64* m, u64 t, int last) {
    u64 v[16];
    for (u32 i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = B2_IV[i];
    }
    v[12] ^= t;
    if (last) v[14] = ~v[14];
    for (u32 r = 0; r < 12; ++r) {
        B2G(0, 4, 8, 12, m[B2_SIGMA[r][0]], m[B2_SIGMA[r][1]]);
        B2G(1, 5, 9, 13, m[B2_SIGMA[r][2]], m[B2_SIGMA[r][3]]);
        B2G(2, 6, 10, 14, m[B2_SIGMA[r][4]], m[B2_SIGMA[r][5]]);
        B2G(3, 7, 11, 15, m[B2_SIGMA[r][6]], m[B2_SIGMA[r][7]]);
        B2G(0, 5, 10, 15, m[B2_SIGMA[r][8]], m[B2_SIGMA[r][9]]);
        B2G(1, 6, 11, 12, m[B2_SIGMA[r][10]], m[B2_SIGMA[r][11]]);
        B2G(2, 7, 8, 13, m[B2_SIGMA[r][12]], m[B2_SIGMA[r][13]]);
        B2G(3, 4, 9, 14, m[B2_SIGMA[r][14]], m[B2_SIGMA[r][15]]);
    }
    for (u32 i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

/* A streaming BLAKE2b: the buffer holds up to one block, little-endian in words. */
typedef struct {
    u64 h[8];
    u64 t;
    u64 m[16];
    u32 len;
} b2_state;

DEVICE_FN void b2_init(b2_state* s, u32 out_len) {
    for (u32 i = 0; i < 8; ++i) s->h[i] = B2_IV[i];
    s->h[0] ^= 0x01010000UL ^ out_len;
    s->t = 0;
    s->len = 0;
    for (u32 i = 0; i < 16; ++i) s->m[i] = 0;
}

DEVICE_FN void b2_byte(b2_state* s, u32 byte) {
    if (s->len == 128) {
        s->t += 128;
        b2_compress(s->h, s->m, s->t, 0);
        for (u32 i = 0; i < 16; ++i) s->m[i] = 0;
        s->len = 0;
    }
    s->m[s->len / 8] |= (u64)(byte & 0xFF) << (8 * (s->len % 8));
    ++s->len;
}

DEVICE_FN void b2_le32(b2_state* s, u32 v) {
    for (u32 i = 0; i < 4; ++i) b2_byte(s, v >> (8 * i));
}

DEVICE_FN void b2_final(b2_state* s) {
    s->t += s->len;
    b2_compress(s->h, s->m, s->t, 1);
}

/* A u64 in decimal, as the host writes a template's gaps. */
DEVICE_FN void b2_decimal(b2_state* s, u64 v) {
    u8 digits[20];
    u32 n = 0;
    do {
        digits[n++] = (u8)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) b2_byte(s, digits[--n]);
}

/*
 * Writes H'^1024(h0 || LE32(k) || LE32(lane)) to `out` (128 words): the
 * first 32 bytes of V1..V30, then all of V31, each V(i+1) = BLAKE2b(V(i)).
 */
DEVICE_FN void hprime_block(const u64* h0, u32 k, u32 lane, GLOBAL u64* out) {
    b2_state s;
    b2_init(&s, 64);
    b2_le32(&s, 1024);
    for (u32 w = 0; w < 8; ++w)
        for (u32 b = 0; b < 8; ++b) b2_byte(&s, (u32)(h0[w] >> (8 * b)));
    b2_le32(&s, k);
    b2_le32(&s, lane);
    b2_final(&s);
    u64 v[8];
    for (u32 w = 0; w < 8; ++w) v[w] = s.h[w];
    for (u32 i = 0; i < 30; ++i) {
        for (u32 w = 0; w < 4; ++w) out[4 * i + w] = v[w];
        u64 h[8], m[16];
        for (u32 w = 0; w < 8; ++w) {
            h[w] = B2_IV[w];
            m[w] = v[w];
            m[w + 8] = 0;
        }
        h[0] ^= 0x01010000UL ^ 64;
        b2_compress(h, m, 64, 1);
        for (u32 w = 0; w < 8; ++w) v[w] = h[w];
    }
    for (u32 w = 0; w < 8; ++w) out[120 + w] = v[w];
}

/*
 * The first two blocks of every lane, one work-item per (hash, lane, block).
 *   mode 0: slots hold each hash's H0 (8 words).
 *   mode 1: slots hold, per hash, the index of a BLAKE2b state after the
 *           shared first piece (states: 26 words each: h, t, buffer length,
 *           buffer) and `gaps` numbers; the state absorbs each number in
 *           decimal followed by the next piece of `pieces` (its bounds in
 *           piece_ends; the last piece carries the rest of H0's input).
 * slot_words is the number of words per slot.
 */
KERNEL void argon2_prepare(GLOBAL u64* init, GLOBAL const u64* slots, GLOBAL const u64* states,
                           GLOBAL const u8* pieces, GLOBAL const u32* piece_ends, u32 first_hash, u32 hashes,
                           u32 lanes, u32 mode, u32 gaps, u32 slot_words) {
    const u32 id = GLOBAL_ID();
    if (id >= hashes * lanes * 2) return;
    const u32 hash = first_hash + id / (lanes * 2);
    const u32 lane = (id / 2) % lanes;
    const u32 k = id % 2;
    GLOBAL const u64* slot = slots + (u64)hash * slot_words;
    u64 h0[8];
    if (mode == 0) {
        for (u32 w = 0; w < 8; ++w) h0[w] = slot[w];
    } else {
        GLOBAL const u64* st = states + (u64)slot[0] * 26;
        b2_state s;
        for (u32 w = 0; w < 8; ++w) s.h[w] = st[w];
        s.t = st[8];
        s.len = (u32)st[9];
        for (u32 w = 0; w < 16; ++w) s.m[w] = st[10 + w];
        u32 at = 0;
        for (u32 g = 0; g < gaps; ++g) {
            b2_decimal(&s, slot[1 + g]);
#ifdef ZEMBREL_SELFTEST_BREAK_TEMPLATE
            /* Test builds only: a template path the self-test must catch. */
            if (g == 0) b2_byte(&s, '0');
#endif
            for (; at < piece_ends[g]; ++at) b2_byte(&s, pieces[at]);
        }
        b2_final(&s);
        for (u32 w = 0; w < 8; ++w) h0[w] = s.h[w];
    }
#ifdef ZEMBREL_SELFTEST_BREAK_LAST_SLOT
    /* Test builds only: every slot but the first goes wrong. */
    if (hash > 0) h0[0] ^= 1;
#endif
    hprime_block(h0, k, lane, init + (((u64)hash * lanes + lane) * 2 + k) * BLOCK_WORDS);
}

/*
 * The tag of every hash, one work-item per hash: H'^tag_len of the lanes'
 * last blocks XORed together, tag_len bytes per hash in `tags`.
 */
KERNEL void argon2_tag(GLOBAL const u64* last, GLOBAL u8* tags, u32 first_hash, u32 hashes, u32 lanes,
                       u32 tag_len) {
    const u32 id = GLOBAL_ID();
    if (id >= hashes) return;
    const u32 hash = first_hash + id;
    GLOBAL const u64* blocks = last + (u64)hash * lanes * BLOCK_WORDS;
    b2_state s;
    b2_init(&s, tag_len <= 64 ? tag_len : 64);
    b2_le32(&s, tag_len);
    for (u32 w = 0; w < BLOCK_WORDS; ++w) {
        u64 x = 0;
        for (u32 l = 0; l < lanes; ++l) x ^= blocks[(u64)l * BLOCK_WORDS + w];
        for (u32 b = 0; b < 8; ++b) b2_byte(&s, (u32)(x >> (8 * b)));
    }
    b2_final(&s);
    GLOBAL u8* out = tags + (u64)hash * tag_len;
    if (tag_len <= 64) {
        for (u32 i = 0; i < tag_len; ++i) out[i] = (u8)(s.h[i / 8] >> (8 * (i % 8)));
        return;
    }
    /* Longer tags: 32 bytes of each V(i), the last V whole, as H' defines. */
    u64 v[8];
    for (u32 w = 0; w < 8; ++w) v[w] = s.h[w];
    const u32 r = (tag_len + 31) / 32 - 2;
    u32 at = 0;
    for (u32 i = 0; i < r; ++i) {
        for (u32 b = 0; b < 32; ++b) out[at++] = (u8)(v[b / 8] >> (8 * (b % 8)));
        const u32 n = i + 1 < r ? 64 : tag_len - 32 * r;
        u64 h[8], m[16];
        for (u32 w = 0; w < 8; ++w) {
            h[w] = B2_IV[w];
            m[w] = v[w];
            m[w + 8] = 0;
        }
        h[0] ^= 0x01010000UL ^ n;
        b2_compress(h, m, 64, 1);
        for (u32 w = 0; w < 8; ++w) v[w] = h[w];
    }
    const u32 rest = tag_len - 32 * r;
    for (u32 b = 0; b < rest; ++b) out[at++] = (u8)(v[b / 8] >> (8 * (b % 8)));
}
