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
 * H0, the first two blocks of each lane and the final tag are the host's
 * work: the kernel takes the first blocks from `init` and leaves the last
 * block of each lane in `last`.
 */
#ifdef __OPENCL_VERSION__
typedef ulong u64;
typedef uint u32;
#define KERNEL __kernel
#define GLOBAL __global
#define LOCAL __local
#define DEVICE_FN static inline
#define BARRIER() barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE)
#define LOCAL_ID() ((u32)get_local_id(0))
#define GROUP_ID() ((u32)get_group_id(0))
#define SHARED_PARAM , __local u64* shared_mem
#define SHARED_DECL
#define ROTR64(x, n) rotate((x), (u64)(64 - (n)))
#else
typedef unsigned long long u64;
typedef unsigned int u32;
#define KERNEL extern "C" __global__
#define GLOBAL
#define LOCAL
#define DEVICE_FN static __device__ __forceinline__
#define BARRIER() __syncthreads()
#define LOCAL_ID() ((u32)threadIdx.x)
#define GROUP_ID() ((u32)blockIdx.x)
#define SHARED_PARAM
#define SHARED_DECL extern __shared__ u64 shared_mem[];
#define ROTR64(x, n) (((x) >> (n)) | ((x) << (64 - (n))))
#endif

#define THREADS_PER_LANE 32
#define BLOCK_WORDS 128

DEVICE_FN u64 blamka(u64 x, u64 y) {
    return x + y + 2 * (u64)(u32)x * (u64)(u32)y;
}

DEVICE_FN void gb(LOCAL u64* s, u32 ia, u32 ib, u32 ic, u32 id) {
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
 * words (t, t+32, t+64, t+96); s is the lane's 128-word local scratch.
 */
DEVICE_FN void permute_block(LOCAL u64* s, const u64* r, u64* z, u32 t) {
    for (u32 k = 0; k < 4; ++k) s[t + 32 * k] = r[k];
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
    for (u32 k = 0; k < 4; ++k) z[k] = s[t + 32 * k];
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
 * Local memory: 2 * lanes * 128 words plus lanes words.
 */
KERNEL void argon2_fill(GLOBAL u64* memory, GLOBAL const u64* init, GLOBAL u64* last, GLOBAL const u32* refs,
                        u32 lanes, u32 lane_length, u32 segment_length, u32 passes, u32 pass, u32 slice_begin,
                        u32 slice_end, u32 type, u32 version, u32 use_refs SHARED_PARAM) {
    SHARED_DECL
    const u32 lid = LOCAL_ID();
    const u32 lane = lid / THREADS_PER_LANE;
    const u32 t = lid % THREADS_PER_LANE;
    LOCAL u64* scratch = shared_mem + lane * BLOCK_WORDS;
    LOCAL u64* address = shared_mem + (lanes + lane) * BLOCK_WORDS;
    LOCAL u64* ref_slot = shared_mem + 2 * lanes * BLOCK_WORDS;
    GLOBAL u64* hash_mem = memory + (u64)GROUP_ID() * lanes * lane_length * BLOCK_WORDS;
    GLOBAL u64* lane_mem = hash_mem + (u64)lane * lane_length * BLOCK_WORDS;
    const u32 memory_blocks = lanes * lane_length;

    /* The previous block, kept in registers across blocks and slices. */
    u64 prev[4];
    if (pass == 0 && slice_begin == 0) {
        GLOBAL const u64* first = init + ((u64)GROUP_ID() * lanes + lane) * 2 * BLOCK_WORDS;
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
            if (t == 0) {
                u64 pseudo_rand;
                u32 ref;
                if (independent && use_refs) {
                    ref = refs[(lane * 2 + slice) * segment_length + i];
                } else {
                    pseudo_rand = independent ? address[i % 128] : prev[0];
                    ref = ref_index(pseudo_rand, lanes, lane_length, segment_length, pass, slice, lane, i);
                }
                ref_slot[lane] = ref;
            }
            BARRIER();
            const u32 ref = (u32)ref_slot[lane];
            GLOBAL const u64* ref_block = hash_mem + (u64)ref * BLOCK_WORDS;
            GLOBAL u64* out = lane_mem + (u64)(slice * segment_length + i) * BLOCK_WORDS;
            u64 r[4], z[4];
            for (u32 k = 0; k < 4; ++k) r[k] = prev[k] ^ ref_block[t + 32 * k];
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
        GLOBAL u64* dst = last + ((u64)GROUP_ID() * lanes + lane) * BLOCK_WORDS;
        for (u32 k = 0; k < 4; ++k) dst[t + 32 * k] = prev[k];
    }
}
