// AVX-512 path. A block is 16 zmm registers, one per stored-order chunk:
// register 4q+p holds [row 2q words 4p..4p+3 | row 2q+1 words 4p..4p+3], so a
// row round works on registers 4q..4q+3 (two rows at once) and a column round
// on registers p, 4+p, 8+p, 12+p (two columns at once), with no transposes.
// GCC 12 warns "__Y is (may be) used uninitialized" inside its own AVX-512 headers
// (a known false positive of the undefined-vector idiom they use). The warning
// is issued after inlining, so it is switched off for this file, not around
// the include; no other file is affected.
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__  // clang has no such warning, and warns about the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "gpu/argon2/fill.h"
#include "gpu/argon2/fill_pair.h"

#define TARGET __attribute__((target("avx512f")))

namespace zembrel::argon2 {
namespace {

TARGET inline __m512i blamka(__m512i x, __m512i y) {
    const __m512i xy = _mm512_mul_epu32(x, y);
    return _mm512_add_epi64(_mm512_add_epi64(x, y), _mm512_add_epi64(xy, xy));
}

TARGET inline void gb(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    a = blamka(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 32);
    c = blamka(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 24);
    a = blamka(a, b);
    d = _mm512_ror_epi64(_mm512_xor_si512(d, a), 16);
    c = blamka(c, d);
    b = _mm512_ror_epi64(_mm512_xor_si512(b, c), 63);
}

// Two rows: every 256-bit half is one row's 4-word vector.
TARGET inline void row_round(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    gb(a, b, c, d);
    b = _mm512_permutex_epi64(b, 0x39);
    c = _mm512_permutex_epi64(c, 0x4E);
    d = _mm512_permutex_epi64(d, 0x93);
    gb(a, b, c, d);
    b = _mm512_permutex_epi64(b, 0x93);
    c = _mm512_permutex_epi64(c, 0x4E);
    d = _mm512_permutex_epi64(d, 0x39);
}

// Two columns interleaved: a column's v0,v1 sit in lanes 2s,2s+1 and its
// v2,v3 in lanes 4+2s,5+2s, so the diagonal shifts cross the halves.
TARGET inline void column_round(__m512i& a, __m512i& b, __m512i& c, __m512i& d, __m512i rot1, __m512i rot3) {
    gb(a, b, c, d);
    b = _mm512_permutexvar_epi64(rot1, b);
    c = _mm512_shuffle_i64x2(c, c, 0x4E);
    d = _mm512_permutexvar_epi64(rot3, d);
    gb(a, b, c, d);
    b = _mm512_permutexvar_epi64(rot3, b);
    c = _mm512_shuffle_i64x2(c, c, 0x4E);
    d = _mm512_permutexvar_epi64(rot1, d);
}

struct Avx512 {
    // out = G(prev, ref) (xor the old out when asked); returns word 0 of out.
    TARGET static inline uint64_t compress(const Block* prev, const Block* ref, Block* out, bool xor_into_old) {
        const __m512i rot1 = _mm512_setr_epi64(1, 4, 3, 6, 5, 0, 7, 2);
        const __m512i rot3 = _mm512_setr_epi64(5, 0, 7, 2, 1, 4, 3, 6);
        const __m512i* x = reinterpret_cast<const __m512i*>(prev);
        const __m512i* y = reinterpret_cast<const __m512i*>(ref);
        __m512i* o = reinterpret_cast<__m512i*>(out);
        __m512i r[16], z[16];
        for (int k = 0; k < 16; ++k) {
            r[k] = _mm512_xor_si512(_mm512_load_si512(x + k), _mm512_load_si512(y + k));
            z[k] = r[k];
        }
        for (int q = 0; q < 4; ++q) row_round(z[4 * q], z[4 * q + 1], z[4 * q + 2], z[4 * q + 3]);
        for (int p = 0; p < 4; ++p) column_round(z[p], z[4 + p], z[8 + p], z[12 + p], rot1, rot3);
        if (xor_into_old) {
            for (int k = 0; k < 16; ++k)
                _mm512_store_si512(o + k, _mm512_ternarylogic_epi64(z[k], r[k], _mm512_load_si512(o + k), 0x96));
        } else {
            for (int k = 0; k < 16; ++k) _mm512_store_si512(o + k, _mm512_xor_si512(z[k], r[k]));
        }
        return out->v[0];
    }
};

}  // namespace

TARGET void fill_segments_avx512(const SegmentJob* jobs, int count) { fill_segments<Avx512>(jobs, count); }

}  // namespace zembrel::argon2
