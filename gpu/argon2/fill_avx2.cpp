// AVX2 path. A stored-order chunk is two ymm registers: the low one holds a
// row's 4-word vector for row 2q, the high one the same words of row 2q+1.
// Row rounds permute within a register; column rounds pair the two halves.
#include <immintrin.h>

#include "gpu/argon2/fill.h"
#include "gpu/argon2/fill_pair.h"

#define TARGET __attribute__((target("avx2")))

namespace zembrel::argon2 {
namespace {

TARGET inline __m256i blamka(__m256i x, __m256i y) {
    const __m256i xy = _mm256_mul_epu32(x, y);
    return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(xy, xy));
}

TARGET inline __m256i ror32(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }
TARGET inline __m256i ror24(__m256i x) {
    const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0, 1, 2,
                                       11, 12, 13, 14, 15, 8, 9, 10);
    return _mm256_shuffle_epi8(x, m);
}
TARGET inline __m256i ror16(__m256i x) {
    const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7, 0, 1,
                                       10, 11, 12, 13, 14, 15, 8, 9);
    return _mm256_shuffle_epi8(x, m);
}
TARGET inline __m256i ror63(__m256i x) { return _mm256_xor_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x)); }

TARGET inline void gb(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    a = blamka(a, b);
    d = ror32(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = ror24(_mm256_xor_si256(b, c));
    a = blamka(a, b);
    d = ror16(_mm256_xor_si256(d, a));
    c = blamka(c, d);
    b = ror63(_mm256_xor_si256(b, c));
}

TARGET inline void row_round(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    gb(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, 0x39);
    c = _mm256_permute4x64_epi64(c, 0x4E);
    d = _mm256_permute4x64_epi64(d, 0x93);
    gb(a, b, c, d);
    b = _mm256_permute4x64_epi64(b, 0x93);
    c = _mm256_permute4x64_epi64(c, 0x4E);
    d = _mm256_permute4x64_epi64(d, 0x39);
}

// Rotates a two-register column vector (lo holds v0,v1 of two columns, hi
// their v2,v3) by one word: lo,hi <- [lo1 hi0 lo3 hi2], [hi1 lo0 hi3 lo2].
TARGET inline void rotate1(__m256i& lo, __m256i& hi) {
    const __m256i t = _mm256_blend_epi32(lo, hi, 0x33);
    const __m256i u = _mm256_blend_epi32(lo, hi, 0xCC);
    lo = _mm256_shuffle_epi32(t, _MM_SHUFFLE(1, 0, 3, 2));
    hi = _mm256_shuffle_epi32(u, _MM_SHUFFLE(1, 0, 3, 2));
}

// By three words: the two results of rotate1, exchanged.
TARGET inline void rotate3(__m256i& lo, __m256i& hi) {
    rotate1(lo, hi);
    const __m256i t = lo;
    lo = hi;
    hi = t;
}

TARGET inline void column_round(__m256i* a, __m256i* b, __m256i* c, __m256i* d) {
    gb(a[0], b[0], c[0], d[0]);
    gb(a[1], b[1], c[1], d[1]);
    rotate1(b[0], b[1]);
    rotate3(d[0], d[1]);
    // By two words is swapping the halves, done by renaming.
    gb(a[0], b[0], c[1], d[0]);
    gb(a[1], b[1], c[0], d[1]);
    rotate3(b[0], b[1]);
    rotate1(d[0], d[1]);
}

struct Avx2 {
    TARGET static inline uint64_t compress(const Block* prev, const Block* ref, Block* out, bool xor_into_old) {
        const __m256i* x = reinterpret_cast<const __m256i*>(prev);
        const __m256i* y = reinterpret_cast<const __m256i*>(ref);
        __m256i* o = reinterpret_cast<__m256i*>(out);
        // Register 2*(4q+p)+h: chunk 4q+p, row 2q+h.
        __m256i r[32], z[32];
        for (int k = 0; k < 32; ++k) {
            r[k] = _mm256_xor_si256(_mm256_load_si256(x + k), _mm256_load_si256(y + k));
            z[k] = r[k];
        }
        for (int q = 0; q < 4; ++q)
            for (int h = 0; h < 2; ++h)
                row_round(z[8 * q + h], z[8 * q + 2 + h], z[8 * q + 4 + h], z[8 * q + 6 + h]);
        for (int p = 0; p < 4; ++p) column_round(&z[2 * p], &z[8 + 2 * p], &z[16 + 2 * p], &z[24 + 2 * p]);
        if (xor_into_old) {
            for (int k = 0; k < 32; ++k)
                _mm256_store_si256(
                    o + k, _mm256_xor_si256(_mm256_xor_si256(z[k], r[k]), _mm256_load_si256(o + k)));
        } else {
            for (int k = 0; k < 32; ++k) _mm256_store_si256(o + k, _mm256_xor_si256(z[k], r[k]));
        }
        return out->v[0];
    }
};

}  // namespace

TARGET void fill_segments_avx2(const SegmentJob* jobs, int count) { fill_segments<Avx2>(jobs, count); }

}  // namespace zembrel::argon2
