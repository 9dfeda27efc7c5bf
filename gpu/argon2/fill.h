// Shared by the segment fillers of every SIMD level.
//
// Blocks are kept in memory in a lane-friendly order rather than the RFC's
// natural word order: 64-byte chunk c = 4*q + p holds words 4p..4p+3 of row
// 2q followed by the same words of row 2q+1 (a row being 16 consecutive
// words). With that order each chunk is exactly the vector a row or column
// permutation needs, so no transposes are spent between rounds.
#pragma once

#include "gpu/argon2/argon2.h"

namespace zembrel::argon2 {

// Position in the stored order of natural word w.
constexpr uint32_t stored_pos(uint32_t w) {
    return (4 * ((w / 16) / 2) + (w % 16) / 4) * 8 + 4 * ((w / 16) % 2) + (w % 4);
}

struct SegmentJob {
    Block* memory;
    uint32_t lane_length;
    uint32_t segment_length;
    uint32_t lanes;
    uint32_t pass, slice, lane;
    uint32_t start_index;   // 2 for the very first segment of a lane, else 0
    bool xor_into_old;      // version 0x13, passes after the first
    const uint32_t* refs;   // absolute block indexes, or null: data-dependent
};

// Absolute block index (ref_lane * lane_length + position) of the reference
// block, exactly as RFC 9106 section 3.4.1.
inline uint32_t ref_block_index(const SegmentJob& j, uint32_t index, uint64_t pseudo_rand) {
    uint32_t ref_lane = static_cast<uint32_t>((pseudo_rand >> 32) % j.lanes);
    if (j.pass == 0 && j.slice == 0) ref_lane = j.lane;
    const bool same_lane = ref_lane == j.lane;
    uint32_t area;
    if (j.pass == 0) {
        if (j.slice == 0) area = index - 1;
        else if (same_lane) area = j.slice * j.segment_length + index - 1;
        else area = j.slice * j.segment_length + (index == 0 ? uint32_t(-1) : 0);
    } else {
        if (same_lane) area = j.lane_length - j.segment_length + index - 1;
        else area = j.lane_length - j.segment_length + (index == 0 ? uint32_t(-1) : 0);
    }
    uint64_t rel = pseudo_rand & 0xFFFFFFFFULL;
    rel = (rel * rel) >> 32;
    rel = area - 1 - ((uint64_t(area) * rel) >> 32);
    uint32_t start = 0;
    if (j.pass != 0) start = (j.slice == 3) ? 0 : (j.slice + 1) * j.segment_length;
    return ref_lane * j.lane_length + static_cast<uint32_t>((start + rel) % j.lane_length);
}

// The compression G on stored-order blocks, portable code.
void compress_scalar(const Block& x, const Block& y, Block& out, bool xor_into_old);

// Fill count (1 or 2) segments of the same pass and slice.
void fill_segments_scalar(const SegmentJob* jobs, int count);
void fill_segments_avx2(const SegmentJob* jobs, int count);
void fill_segments_avx512(const SegmentJob* jobs, int count);

}  // namespace zembrel::argon2
