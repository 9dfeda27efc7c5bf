// The segment loop shared by the vector paths, templated on the compression.
//
// Filling is bound by the latency of fetching each reference block, which for
// the data-dependent slices is only known once the previous block is done.
// Two independent segments (the lanes of one slice) are therefore filled in
// alternation: each lane's next reference is prefetched as soon as it is
// known and arrives while the other lane computes.
#pragma once

#include <immintrin.h>

#include "gpu/argon2/fill.h"

namespace zembrel::argon2 {

inline void prefetch_block(const Block* b) {
    const char* p = reinterpret_cast<const char*>(b);
    for (int line = 0; line < 16; ++line) _mm_prefetch(p + 64 * line, _MM_HINT_T0);
}

template <class Kernel>
inline void fill_segments(const SegmentJob* jobs, int count) {
    // How far ahead known (data-independent) references are prefetched.
    constexpr uint32_t kAhead = 4;
    struct LaneState {
        Block* base;
        uint32_t pos;       // position in the lane of the block being filled
        uint32_t next_ref;  // reference of the block being filled
    } s[2];
    const SegmentJob& j0 = jobs[0];
    // With the smallest memory settings the first segment holds only the two
    // blocks made from H0: nothing to fill, and no reference to look up.
    if (j0.start_index >= j0.segment_length) return;
    for (int k = 0; k < count; ++k) {
        const SegmentJob& j = jobs[k];
        s[k].base = j.memory + size_t(j.lane) * j.lane_length;
        s[k].pos = j.slice * j.segment_length + j.start_index;
        const Block* prev = s[k].base + (s[k].pos == 0 ? j.lane_length - 1 : s[k].pos - 1);
        s[k].next_ref = j.refs ? j.refs[j.start_index] : ref_block_index(j, j.start_index, prev->v[0]);
        prefetch_block(j.memory + s[k].next_ref);
        if (j.refs)
            for (uint32_t a = 1; a < kAhead && j.start_index + a < j.segment_length; ++a)
                prefetch_block(j.memory + j.refs[j.start_index + a]);
    }
    for (uint32_t i = j0.start_index; i < j0.segment_length; ++i) {
        for (int k = 0; k < count; ++k) {
            const SegmentJob& j = jobs[k];
            LaneState& st = s[k];
            const Block* prev = st.base + (st.pos == 0 ? j.lane_length - 1 : st.pos - 1);
            const uint64_t word0 = Kernel::compress(prev, j.memory + st.next_ref, st.base + st.pos, j.xor_into_old);
            ++st.pos;
            if (i + 1 < j.segment_length) {
                if (j.refs) {
                    st.next_ref = j.refs[i + 1];
                    if (i + kAhead < j.segment_length) prefetch_block(j.memory + j.refs[i + kAhead]);
                } else {
                    st.next_ref = ref_block_index(j, i + 1, word0);
                    prefetch_block(j.memory + st.next_ref);
                }
            }
        }
    }
}

}  // namespace zembrel::argon2
