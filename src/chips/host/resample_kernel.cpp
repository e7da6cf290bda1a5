// SPDX-License-Identifier: MIT
#include "resample_kernel.h"

#include "../cpu_features.h"

#if KVL_HAVE_AVX2_PATH
#include <immintrin.h>
// GCC's AVX-512 headers start some intrinsics from an undefined register.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

// Output frame i of a run that starts with counter c has taken
// T = (c + 1024 i) / ratio native frames in all and sits at
// (c + 1024 i) - T * ratio between frames T and T + 1 (frames 0 and 1 being
// the two taken before the run).
namespace
{

void interpolatePortable(const int16_t *frames, int32_t c, size_t begin, size_t n, const KvlRatioDivider &d,
                         int32_t *out)
{
    for(size_t i = begin; i < n; ++i)
    {
        const int32_t at = c + 1024 * (int32_t)i;
        const int32_t taken = (int32_t)d.quotient((uint32_t)at);
        const int32_t pos = at - taken * d.ratio, wOld = d.ratio - pos;
        const int16_t *f = frames + 2 * taken;
        out[2 * i] = d.divide(f[0] * wOld + f[2] * pos);
        out[2 * i + 1] = d.divide(f[1] * wOld + f[3] * pos);
    }
}

#if KVL_HAVE_AVX2_PATH
// (a * magic) >> shift in each 32-bit lane, a >= 0.
KVL_TARGET_AVX512BW inline __m512i quotient16(__m512i a, __m512i magic, __m128i shift)
{
    __m512i even = _mm512_srl_epi64(_mm512_mul_epu32(a, magic), shift);
    __m512i odd = _mm512_srl_epi64(_mm512_mul_epu32(_mm512_srli_epi64(a, 32), magic), shift);
    return _mm512_mask_blend_epi32((__mmask16)0xAAAA, even, _mm512_slli_epi64(odd, 32));
}

KVL_TARGET_AVX512BW inline __m512i divide16(__m512i x, __m512i magic, __m128i shift)
{
    __m512i q = quotient16(_mm512_abs_epi32(x), magic, shift);
    return _mm512_mask_sub_epi32(q, _mm512_cmplt_epi32_mask(x, _mm512_setzero_si512()), _mm512_setzero_si512(), q);
}

KVL_TARGET_AVX512BW inline __m512i lowHalf(__m512i v)
{
    return _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16);
}

// Sixteen output frames a step. Their native frames usually lie within 32
// of the first one, so they come from two registers by permutes; a wider
// span (low output rates) takes gathers. Returns the frames done.
KVL_TARGET_AVX512BW size_t interpolateAvx512(const int16_t *frames, size_t frameCount, int32_t c, size_t n,
                                             const KvlRatioDivider &d, int32_t *out)
{
    const int *f32 = reinterpret_cast<const int *>(frames);
    const __m512i ratio = _mm512_set1_epi32(d.ratio), magic = _mm512_set1_epi64((long long)d.magic);
    const __m128i shift = _mm_cvtsi32_si128((int)d.shift);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i pickLo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pickHi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i lane1024 = _mm512_setr_epi32(0, 1024, 2048, 3072, 4096, 5120, 6144, 7168, 8192, 9216, 10240,
                                               11264, 12288, 13312, 14336, 15360);
    size_t i = 0;
    for(; i + 16 <= n; i += 16)
    {
        const __m512i at = _mm512_add_epi32(_mm512_set1_epi32(c + 1024 * (int32_t)i), lane1024);
        const __m512i taken = quotient16(at, magic, shift);
        const __m512i pos = _mm512_sub_epi32(at, _mm512_mullo_epi32(taken, ratio));
        const int32_t base = (int32_t)_mm_cvtsi128_si32(_mm512_castsi512_si128(taken));
        const int32_t top = (int32_t)_mm_extract_epi32(_mm512_extracti32x4_epi32(taken, 3), 3);
        __m512i older, newer;
        if(top + 1 - base < 32)
        {
            const size_t left = frameCount - (size_t)base;
            const __mmask16 m0 = left >= 16 ? (__mmask16)0xFFFF : (__mmask16)((1u << left) - 1);
            const __mmask16 m1 = left >= 32 ? (__mmask16)0xFFFF
                                            : (left > 16 ? (__mmask16)((1u << (left - 16)) - 1) : (__mmask16)0);
            const __m512i w0 = _mm512_maskz_loadu_epi32(m0, (const void *)(f32 + base));
            const __m512i w1 = _mm512_maskz_loadu_epi32(m1, (const void *)(f32 + base + 16));
            const __m512i rel = _mm512_sub_epi32(taken, _mm512_set1_epi32(base));
            older = _mm512_permutex2var_epi32(w0, rel, w1);
            newer = _mm512_permutex2var_epi32(w0, _mm512_add_epi32(rel, one), w1);
        }
        else
        {
            older = _mm512_i32gather_epi32(taken, f32, 4);
            newer = _mm512_i32gather_epi32(_mm512_add_epi32(taken, one), f32, 4);
        }
        const __m512i wOld = _mm512_sub_epi32(ratio, pos);
        const __m512i l = divide16(_mm512_add_epi32(_mm512_mullo_epi32(lowHalf(older), wOld),
                                                    _mm512_mullo_epi32(lowHalf(newer), pos)),
                                   magic, shift);
        const __m512i r = divide16(_mm512_add_epi32(_mm512_mullo_epi32(_mm512_srai_epi32(older, 16), wOld),
                                                    _mm512_mullo_epi32(_mm512_srai_epi32(newer, 16), pos)),
                                   magic, shift);
        _mm512_storeu_si512((void *)(out + 2 * i), _mm512_permutex2var_epi32(l, pickLo, r));
        _mm512_storeu_si512((void *)(out + 2 * i + 16), _mm512_permutex2var_epi32(l, pickHi, r));
    }
    return i;
}

// (a * magic) >> shift in each 32-bit lane, a >= 0.
KVL_TARGET_AVX2 inline __m256i quotient8(__m256i a, __m256i magic, __m128i shift)
{
    __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(a, magic), shift);
    __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), magic), shift);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

KVL_TARGET_AVX2 inline __m256i divide8(__m256i x, __m256i magic, __m128i shift)
{
    __m256i q = quotient8(_mm256_abs_epi32(x), magic, shift);
    return _mm256_sign_epi32(q, x);
}

// Eight output frames a step. Their native frames usually lie within 8 of
// the first one, so two loads and permutes fetch them; a wider span takes
// gathers. Stops (for the plain loop) where a load would pass the frames
// taken. Returns the frames done.
KVL_TARGET_AVX2 size_t interpolateAvx2(const int16_t *frames, size_t frameCount, int32_t c, size_t n,
                                       const KvlRatioDivider &d, int32_t *out)
{
    const int *f32 = reinterpret_cast<const int *>(frames);
    const __m256i ratio = _mm256_set1_epi32(d.ratio), magic = _mm256_set1_epi64x((long long)d.magic);
    const __m128i shift = _mm_cvtsi32_si128((int)d.shift);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i lane1024 = _mm256_setr_epi32(0, 1024, 2048, 3072, 4096, 5120, 6144, 7168);
    size_t i = 0;
    for(; i + 8 <= n; i += 8)
    {
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(c + 1024 * (int32_t)i), lane1024);
        const __m256i taken = quotient8(at, magic, shift);
        const __m256i pos = _mm256_sub_epi32(at, _mm256_mullo_epi32(taken, ratio));
        const int32_t base = _mm256_cvtsi256_si32(taken);
        const int32_t top = _mm256_extract_epi32(taken, 7);
        __m256i older, newer;
        if(top - base < 8)
        {
            if((size_t)base + 9 > frameCount)
                break;
            const __m256i rel = _mm256_sub_epi32(taken, _mm256_set1_epi32(base));
            older = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *)(f32 + base)), rel);
            newer = _mm256_permutevar8x32_epi32(_mm256_loadu_si256((const __m256i *)(f32 + base + 1)), rel);
        }
        else
        {
            older = _mm256_i32gather_epi32(f32, taken, 4);
            newer = _mm256_i32gather_epi32(f32, _mm256_add_epi32(taken, one), 4);
        }
        // Both weights fit 16 bits (ratio < 32768): one multiply-add of
        // (older, newer) by (wOld, pos) per side.
        const __m256i w = _mm256_or_si256(_mm256_sub_epi32(ratio, pos), _mm256_slli_epi32(pos, 16));
        const __m256i pairL = _mm256_blend_epi16(older, _mm256_slli_epi32(newer, 16), 0xAA);
        const __m256i pairR = _mm256_blend_epi16(_mm256_srli_epi32(older, 16), newer, 0xAA);
        const __m256i l = divide8(_mm256_madd_epi16(pairL, w), magic, shift);
        const __m256i r = divide8(_mm256_madd_epi16(pairR, w), magic, shift);
        // l0 r0 l1 r1 ... in two halves of four frames each.
        const __m256i lo = _mm256_unpacklo_epi32(l, r), hi = _mm256_unpackhi_epi32(l, r);
        _mm256_storeu_si256((__m256i *)(out + 2 * i), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256((__m256i *)(out + 2 * i + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return i;
}
#endif

} // namespace

int32_t kvlResampleFrames(const int16_t *frames, int32_t &counter, size_t n, const KvlRatioDivider &d,
                          int32_t *out, bool allowVector)
{
    // Runs short enough that counter + 1024 i stays below 2^31.
    const size_t kRun = 1u << 16;
#if KVL_HAVE_AVX2_PATH
    // The vector multiply takes a 32-bit magic (a ratio that is a power of
    // two has 2^32).
    const bool vector = allowVector && d.magic < (1ull << 32) && kvlCpuHasAvx512bw();
    const bool vector2 = allowVector && d.magic < (1ull << 32) && d.ratio < 32768 && !vector && kvlCpuHasAvx2();
#else
    const bool vector = false, vector2 = false;
    (void)allowVector;
    (void)vector;
    (void)vector2;
#endif
    int32_t total = 0;
    while(n)
    {
        const size_t m = n < kRun ? n : kRun;
        const int32_t c = counter;
        const int32_t taken = (int32_t)d.quotient((uint32_t)(c + 1024 * (int32_t)(m - 1)));
        size_t done = 0;
#if KVL_HAVE_AVX2_PATH
        if(vector)
            done = interpolateAvx512(frames, (size_t)taken + 2, c, m, d, out);
        else if(vector2)
            done = interpolateAvx2(frames, (size_t)taken + 2, c, m, d, out);
#endif
        interpolatePortable(frames, c, done, m, d, out);
        counter = c + 1024 * (int32_t)m - taken * d.ratio;
        frames += 2 * taken;
        out += 2 * m;
        total += taken;
        n -= m;
    }
    return total;
}

int32_t kvlResampleCount(int32_t &counter, size_t n, const KvlRatioDivider &d)
{
    const size_t kRun = 1u << 16;
    int32_t total = 0;
    while(n)
    {
        const size_t m = n < kRun ? n : kRun;
        const int32_t c = counter;
        const int32_t taken = (int32_t)d.quotient((uint32_t)(c + 1024 * (int32_t)(m - 1)));
        counter = c + 1024 * (int32_t)m - taken * d.ratio;
        total += taken;
        n -= m;
    }
    return total;
}
