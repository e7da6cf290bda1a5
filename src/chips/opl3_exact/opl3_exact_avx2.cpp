// SPDX-License-Identifier: MIT
// Vector kernels of the exact core. Only this file's functions carry the
// AVX2 / AVX-512 targets; the caller checks the CPU first.
#include "opl3_exact_simd.h"
#include "opl3_exact_chain.h"

#if KVL_HAVE_AVX2_PATH
#include <immintrin.h>

// GCC's AVX-512 headers start some intrinsics from an undefined register.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__GNUC__)
// Forced inlining lets both lookup tables, eight registers each, stay loaded across the chunks of
// a loop. A real call would have to read them back from memory.
#define KVL_KERNEL_INLINE inline __attribute__((always_inline))
#else
#define KVL_KERNEL_INLINE inline
#endif

namespace
{

// Eight 16-bit table entries by 32-bit index. The gather reads four bytes,
// two past the last entry: every table this is used on is followed by other
// members of the same table object.
KVL_TARGET_AVX2 inline __m256i gather16(const uint16_t *table, __m256i idx)
{
    // The scale of 2 turns an entry index into a byte offset. The wanted entry lands in the low
    // half of its lane, and the mask below drops the neighbouring entry that came along in the
    // high half.
    __m256i v = _mm256_i32gather_epi32((const int *)(const void *)table, idx, 2);
    return _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
}

// gather16 by eight scalar loads: on the AMD cores measured (Zen 4) a
// hardware gather takes more than twice as long.
KVL_TARGET_AVX2 KVL_KERNEL_INLINE __m256i lookup16(const uint16_t *table, __m256i idx)
{
    alignas(32) uint32_t at[8];
    _mm256_store_si256((__m256i *)(void *)at, idx);
    __m128i lo = _mm_cvtsi32_si128(table[at[0]]);
    lo = _mm_insert_epi16(lo, table[at[1]], 2);
    lo = _mm_insert_epi16(lo, table[at[2]], 4);
    lo = _mm_insert_epi16(lo, table[at[3]], 6);
    __m128i hi = _mm_cvtsi32_si128(table[at[4]]);
    hi = _mm_insert_epi16(hi, table[at[5]], 2);
    hi = _mm_insert_epi16(hi, table[at[6]], 4);
    hi = _mm_insert_epi16(hi, table[at[7]], 6);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Eight 32-bit lanes (all within 16 bits) stored as eight int16.
KVL_TARGET_AVX2 inline void store8(int16_t *out, __m256i v)
{
    // The pack works within each 128-bit half and leaves v0-3, v0-3, v4-7, v4-7. The permute then
    // brings quadwords 0 and 2 together, so the low half holds the eight values in frame order.
    __m256i packed = _mm256_packs_epi32(v, v);
    packed = _mm256_permute4x64_epi64(packed, 0x08);
    _mm_storeu_si128((__m128i *)(void *)out, _mm256_castsi256_si128(packed));
}

// Phases seen at frames k .. k+7 (see ExactLaneJob).
struct PhasePlan8
{
    __m256i vibSplit, restartAt, incFirst, incLast, phase0, restartBase;
};

KVL_TARGET_AVX2 KVL_KERNEL_INLINE __m256i phasesAt8(const PhasePlan8 &pl, uint32_t k)
{
    // Steps before frame k: min(k, vibSplit) of the first size, the rest of
    // the last (the vibrato position moves at most once a block).
    const __m256i step = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i kv = _mm256_add_epi32(_mm256_set1_epi32((int)k), step);
    __m256i first = _mm256_min_epu32(kv, pl.vibSplit);
    __m256i last = _mm256_sub_epi32(kv, first);
    __m256i base = _mm256_blendv_epi8(pl.phase0, pl.restartBase, _mm256_cmpgt_epi32(kv, pl.restartAt));
    return _mm256_add_epi32(base, _mm256_add_epi32(_mm256_mullo_epi32(first, pl.incFirst),
                                                   _mm256_mullo_epi32(last, pl.incLast)));
}

KVL_TARGET_AVX2 KVL_KERNEL_INLINE PhasePlan8 phasePlan8(const ExactLaneJob &j)
{
    PhasePlan8 pl;
    pl.vibSplit = _mm256_set1_epi32((int)j.vibSplit);
    pl.restartAt = _mm256_set1_epi32((int)j.restartAt);
    pl.incFirst = _mm256_set1_epi32((int)j.incFirst);
    pl.incLast = _mm256_set1_epi32((int)j.incLast);
    pl.phase0 = _mm256_set1_epi32((int)j.phase0);
    pl.restartBase = _mm256_set1_epi32((int)j.restartBase);
    return pl;
}

// The phases of frames k .. k+7 group after group: the next group's are
// these plus eight steps, unless a lane crosses the vibrato split or the
// restart on the way, where they are worked out afresh.
struct PhaseWalk
{
    PhasePlan8 pl;
    __m256i p, stepFirst, stepLast;
    uint32_t vibSplit, restartAt;

    KVL_TARGET_AVX2 KVL_KERNEL_INLINE PhaseWalk(const ExactLaneJob &j, uint32_t k)
        : pl(phasePlan8(j)), vibSplit(j.vibSplit), restartAt(j.restartAt)
    {
        p = phasesAt8(pl, k);
        stepFirst = _mm256_set1_epi32((int)(8 * j.incFirst));
        stepLast = _mm256_set1_epi32((int)(8 * j.incLast));
    }

    // From the group at k to the one at k + 8.
    KVL_TARGET_AVX2 KVL_KERNEL_INLINE void next(uint32_t k)
    {
        const bool noRestart = restartAt < k || restartAt > k + 14;
        if(noRestart && k + 15 <= vibSplit)
            p = _mm256_add_epi32(p, stepFirst);
        else if(noRestart && k >= vibSplit)
            p = _mm256_add_epi32(p, stepLast);
        else
            p = phasesAt8(pl, k + 8);
    }
};

// Only the inversion is left, and it follows from the phase: bit 9 for
// waveforms 0, 6 and 7, bit 8 of the first half for 4 (1, 2, 3, 5 never
// invert).
template <int Wave, bool Edges>
KVL_TARGET_AVX2 void signLaneAvx2(const ExactLaneJob &j)
{
    const __m256i mask10 = _mm256_set1_epi32(0x3FF);
    const int16_t *const mod = j.mod;
    int16_t *const out = j.out;
    uint64_t *const edges = j.edges;
    const uint32_t n = j.n;
    PhaseWalk walk(j, 0);
    for(uint32_t k = 0; k < n; walk.next(k), k += 8)
    {
        __m256i ph = _mm256_and_si256(_mm256_srli_epi32(walk.p, 9), mask10);
        __m256i m = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)(const void *)(mod + k)));
        const __m256i p = _mm256_add_epi32(ph, m);
        __m256i neg;
        if(Wave == 1)
            neg = _mm256_setzero_si256();
        else if(Wave == 4)
            neg = _mm256_cmpeq_epi32(_mm256_and_si256(p, _mm256_set1_epi32(0x300)), _mm256_set1_epi32(0x100));
        else
            neg = _mm256_srai_epi32(_mm256_slli_epi32(p, 22), 31);
        store8(out + k, neg);
        if(Edges)
        {
            __m256i low = _mm256_and_si256(p, _mm256_set1_epi32(0xFF));
            __m256i zero = _mm256_cmpeq_epi32(low, _mm256_setzero_si256());
            edges[k >> 6] |= (uint64_t)(unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(zero)) << (k & 63);
        }
    }
}

// The low halves of eight 32-bit lanes stored as eight int16.
KVL_TARGET_AVX2 inline void storeLow8(int16_t *out, __m256i v)
{
    const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8,
                                          9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, pick), 0x08);
    _mm_storeu_si128((__m128i *)(void *)out, _mm256_castsi256_si128(packed));
}

// The exponent stage without a table lookup: 2^(x/256) for the eight-bit
// x = 255 - (a & 0xFF) as a product of three float entries picked by its
// bits 6-7, 3-5 and 0-2 (exact for all 256, checked when the tables are
// built), doubled and shifted right by a >> 8. Cheaper than a gather.
struct ExpSplit
{
    __m256 big, mid, small;
};

KVL_TARGET_AVX2 KVL_KERNEL_INLINE __m256i expStage(const ExpSplit &e, __m256i a)
{
    const __m256i x = _mm256_andnot_si256(a, _mm256_set1_epi32(0xFF));
    __m256 p = _mm256_mul_ps(_mm256_permutevar8x32_ps(e.big, _mm256_srli_epi32(x, 6)),
                             _mm256_permutevar8x32_ps(e.mid, _mm256_srli_epi32(x, 3)));
    p = _mm256_mul_ps(p, _mm256_permutevar8x32_ps(e.small, x));
    return _mm256_srlv_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(p), 1), _mm256_srli_epi32(a, 8));
}

// EnvRow: the attenuation per frame from j.env, else steadyAtt + tremolo.
template <bool EnvRow>
KVL_TARGET_AVX2 void waveLaneAvx2(const ExactLaneJob &j)
{
    const __m256i mask10 = _mm256_set1_epi32(0x3FF), mask13 = _mm256_set1_epi32(0x1FFF);
    const __m256i steadyAtt = _mm256_set1_epi32((int)j.steadyAtt), amMask = _mm256_set1_epi32((int)j.amMask);
    ExpSplit e;
    e.big = _mm256_loadu_ps(j.expSplit);
    e.mid = _mm256_loadu_ps(j.expSplit + 8);
    e.small = _mm256_loadu_ps(j.expSplit + 16);
    // Locals: the stores through out could otherwise alias the job.
    const uint16_t *const wave = j.wave, *const envp = j.env;
    const int16_t *const mod = j.mod;
    const uint8_t *const trem = j.trem;
    int16_t *const out = j.out;
    const uint32_t n = j.n;
    PhaseWalk walk(j, 0);
    for(uint32_t k = 0; k < n; walk.next(k), k += 8)
    {
        __m256i ph = _mm256_and_si256(_mm256_srli_epi32(walk.p, 9), mask10);
        __m256i m = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)(const void *)(mod + k)));
        __m256i entry = lookup16(wave, _mm256_and_si256(_mm256_add_epi32(ph, m), mask10));
        // The chip negates by inverting the bits: bit 15 of the entry.
        __m256i neg = _mm256_srai_epi32(_mm256_slli_epi32(entry, 16), 31);
        __m256i env;
        if(EnvRow)
            env = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(const void *)(envp + k)));
        else
        {
            __m256i t = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(const void *)(trem + k)));
            env = _mm256_add_epi32(steadyAtt, _mm256_and_si256(t, amMask));
        }
        __m256i a = _mm256_add_epi32(_mm256_and_si256(entry, mask13), _mm256_slli_epi32(env, 3));
        store8(out + k, _mm256_xor_si256(expStage(e, a), neg));
    }
}

// Without the float tables: the wave entry carries the inversion in bit 13,
// so that entry plus the attenuation indexes the signed exponent table.
template <bool EnvRow>
KVL_TARGET_AVX2 void lookupLaneAvx2(const ExactLaneJob &j)
{
    const PhasePlan8 pl = phasePlan8(j);
    const __m256i mask10 = _mm256_set1_epi32(0x3FF);
    const __m256i steadyAtt = _mm256_set1_epi32((int)j.steadyAtt << 3), amMask = _mm256_set1_epi32((int)j.amMask);
    const uint16_t *const wave = j.chainWave, *const envp = j.env;
    const int16_t *const expSigned = j.expSigned;
    const int16_t *const mod = j.mod;
    const uint8_t *const trem = j.trem;
    int16_t *const out = j.out;
    const uint32_t n = j.n;
    for(uint32_t k = 0; k < n; k += 8)
    {
        __m256i ph = _mm256_and_si256(_mm256_srli_epi32(phasesAt8(pl, k), 9), mask10);
        __m256i m = _mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i *)(const void *)(mod + k)));
        __m256i entry = gather16(wave, _mm256_and_si256(_mm256_add_epi32(ph, m), mask10));
        __m256i env;
        if(EnvRow)
            env = _mm256_slli_epi32(
                _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)(const void *)(envp + k))), 3);
        else
        {
            __m256i t = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)(const void *)(trem + k)));
            env = _mm256_add_epi32(steadyAtt, _mm256_slli_epi32(_mm256_and_si256(t, amMask), 3));
        }
        __m256i v = _mm256_i32gather_epi32((const int *)(const void *)expSigned, _mm256_add_epi32(entry, env), 2);
        storeLow8(out + k, v);
    }
}

template <bool Edges>
KVL_TARGET_AVX2 void signLaneAnyAvx2(const ExactLaneJob &j)
{
    if((0x2Eu >> j.waveform) & 1)
        signLaneAvx2<1, Edges>(j);
    else if(j.waveform == 4)
        signLaneAvx2<4, Edges>(j);
    else
        signLaneAvx2<0, Edges>(j);
}

KVL_TARGET_AVX2 void laneAvx2(const ExactLaneJob &j)
{
    if(j.signOnly)
    {
        if(j.edges)
            signLaneAnyAvx2<true>(j);
        else
            signLaneAnyAvx2<false>(j);
    }
    else if(!j.expSplit)
    {
        if(j.env)
            lookupLaneAvx2<true>(j);
        else
            lookupLaneAvx2<false>(j);
    }
    else if(j.env)
        waveLaneAvx2<true>(j);
    else
        waveLaneAvx2<false>(j);
}

// ---------------------------------------------------------------- AVX-512

// A 256-entry table of 16-bit values held in eight registers.
struct Lut256
{
    // Register i holds entries 32 * i to 32 * i + 31, the layout lookup depends on.
    __m512i t[8];
};

KVL_TARGET_AVX512BW inline void loadLut(Lut256 &l, const uint16_t *table)
{
    for(unsigned i = 0; i < 8; ++i)
        l.t[i] = _mm512_loadu_si512((const void *)(table + 32 * i));
}

// Entries by the low eight bits of each index: four two-register permutes
// cover 64 entries each, bits 6 and 7 pick among them.
KVL_TARGET_AVX512BW inline __m512i lookup(const Lut256 &l, __m512i idx)
{
    // Each permute looks only at index bits 0 to 5, so the callers need not mask the index. Index
    // 0xC5 has bits 6 and 7 set, which selects t[6] and t[7], and entry 5 of that pair is table
    // entry 192 + 5 = 197.
    __mmask32 b6 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(0x40));
    __mmask32 b7 = _mm512_test_epi16_mask(idx, _mm512_set1_epi16(0x80));
    __m512i lo = _mm512_mask_blend_epi16(b6, _mm512_permutex2var_epi16(l.t[0], idx, l.t[1]),
                                         _mm512_permutex2var_epi16(l.t[2], idx, l.t[3]));
    __m512i hi = _mm512_mask_blend_epi16(b6, _mm512_permutex2var_epi16(l.t[4], idx, l.t[5]),
                                         _mm512_permutex2var_epi16(l.t[6], idx, l.t[7]));
    return _mm512_mask_blend_epi16(b7, lo, hi);
}

KVL_TARGET_AVX512BW inline __mmask32 bitSet(__m512i p, int bit)
{
    return _mm512_test_epi16_mask(p, _mm512_set1_epi16((short)bit));
}

// All ones where bit `Bit` of p is set (shifts: no mask register on the way).
template <int Bit>
KVL_TARGET_AVX512BW inline __m512i spread(__m512i p)
{
    // The left shift moves the bit into the sign position, and the arithmetic shift copies it over
    // the whole lane.
    return _mm512_srai_epi16(_mm512_slli_epi16(p, 15 - Bit), 15);
}

// The wave stage for phases p (bits 0-9 count, higher ones are ignored): log
// attenuation (0x1000 = silent) and where the result is inverted. Same
// values as the wave table.
template <unsigned W>
KVL_TARGET_AVX512BW inline __m512i waveStage(__m512i p, const Lut256 &logSin, __mmask32 &neg)
{
    // An attenuation of 0x1000 is a right shift by 16, which empties a 16-bit lane. Adding the
    // envelope can only lengthen the shift, so the lane stays at 0.
    const __m512i silent = _mm512_set1_epi16(0x1000);
    // Inverting the position makes the quarter run backwards: 0x100 reads entry 0xFF and 0x1FF
    // reads entry 0. The inverted higher bits do not matter because lookup ignores them.
    const __m512i quarter = _mm512_xor_si512(p, spread<8>(p)); // mirrored second quarter
    neg = 0;
    switch(W)
    {
    case 0:
        neg = bitSet(p, 0x200);
        return lookup(logSin, quarter);
    // The second half of the wave is silent and nothing is inverted, so the silent half gives 0
    // and not -1.
    case 1: return _mm512_mask_mov_epi16(lookup(logSin, quarter), bitSet(p, 0x200), silent);
    case 2: return lookup(logSin, quarter);
    // The index is not mirrored here: the rising quarter is played, then a silent quarter, twice
    // per period.
    case 3: return _mm512_mask_mov_epi16(lookup(logSin, p), bitSet(p, 0x100), silent);
    case 4:
    case 5:
    {
        // Twice the speed: the index is p << 1, mirrored by bit 7.
        __m512i mirror = _mm512_and_si512(spread<7>(p), _mm512_set1_epi16(0xFE));
        __m512i doubled = _mm512_xor_si512(_mm512_slli_epi16(p, 1), mirror);
        __mmask32 upper = bitSet(p, 0x200);
        // Only the second quarter is inverted. The silent upper half has to be left out, or it
        // would come out as -1 instead of 0.
        if(W == 4)
            neg = bitSet(p, 0x100) & (__mmask32)~upper;
        return _mm512_mask_mov_epi16(lookup(logSin, doubled), upper, silent);
    }
    case 6:
        // The square wave has no attenuation of its own; the level comes from the envelope alone
        // and the wave only sets the sign.
        neg = bitSet(p, 0x200);
        return _mm512_setzero_si512();
    default:
    {
        neg = bitSet(p, 0x200);
        // The attenuation itself is the ramp. It climbs from 0 at position 0 to 0xFF8 at 0x1FF,
        // and in the inverted half falls from 0xFF8 at 0x200 back to 0 at 0x3FF.
        __m512i x = _mm512_and_si512(p, _mm512_set1_epi16(0x1FF));
        x = _mm512_xor_si512(x, _mm512_maskz_mov_epi16(neg, _mm512_set1_epi16(0x1FF)));
        return _mm512_slli_epi16(x, 3);
    }
    }
}

// Phases seen at frames k .. k+15 as 32-bit lanes.
struct PhasePlan
{
    __m512i vibSplit, restartAt, incFirst, incLast, phase0, restartBase;
};

KVL_TARGET_AVX512BW inline __m512i phasesAt(const PhasePlan &pl, uint32_t k)
{
    // The same closed form as in laneAvx2, for sixteen frames. The restart compare is unsigned
    // here, so a restartAt of 0xFFFFFFFF means no restart on this path.
    const __m512i step = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i kv = _mm512_add_epi32(_mm512_set1_epi32((int)k), step);
    __m512i first = _mm512_min_epu32(kv, pl.vibSplit);
    __m512i last = _mm512_sub_epi32(kv, first);
    __m512i base = _mm512_mask_mov_epi32(pl.phase0, _mm512_cmpgt_epu32_mask(kv, pl.restartAt), pl.restartBase);
    return _mm512_add_epi32(base, _mm512_add_epi32(_mm512_mullo_epi32(first, pl.incFirst),
                                                   _mm512_mullo_epi32(last, pl.incLast)));
}

// Frames k .. k + 31 of one lane job.
template <unsigned W>
KVL_TARGET_AVX512BW KVL_KERNEL_INLINE void laneChunk(const ExactLaneJob &j, uint32_t k, const Lut256 &logSin,
                                          const Lut256 &expTab)
{
    PhasePlan pl;
    pl.vibSplit = _mm512_set1_epi32((int)j.vibSplit);
    pl.restartAt = _mm512_set1_epi32((int)j.restartAt);
    pl.incFirst = _mm512_set1_epi32((int)j.incFirst);
    pl.incLast = _mm512_set1_epi32((int)j.incLast);
    pl.phase0 = _mm512_set1_epi32((int)j.phase0);
    pl.restartBase = _mm512_set1_epi32((int)j.restartBase);
    // Narrowing keeps the low 16 bits of the shifted phase. Positions count modulo 1024, which
    // divides 65536, so neither the lost bits nor a wrap in the 16-bit addition of the modulation
    // changes the wave position.
    __m256i lo = _mm512_cvtepi32_epi16(_mm512_srli_epi32(phasesAt(pl, k), 9));
    __m256i hi = _mm512_cvtepi32_epi16(_mm512_srli_epi32(phasesAt(pl, k + 16), 9));
    __m512i p = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    p = _mm512_add_epi16(p, _mm512_loadu_si512((const void *)(j.mod + k)));
    if(j.signOnly)
    {
        // The sign alone needs no table.
        const __mmask32 b9 = bitSet(p, 0x200);
        // Must agree with the signs waveStage gives: waveform 4 inverts its second quarter,
        // waveforms 0, 6 and 7 their second half, and 1, 2, 3 and 5 nothing. W is a template
        // constant, so just one case remains in each instance.
        const __mmask32 neg = W == 4 ? (__mmask32)(bitSet(p, 0x100) & ~b9) : (W == 0 || W >= 6) ? b9 : 0;
        _mm512_storeu_si512((void *)(j.out + k), _mm512_movm_epi16(neg));
        if(j.edges)
            j.edges[k >> 6] |= (uint64_t)_mm512_testn_epi16_mask(p, _mm512_set1_epi16(0xFF)) << (k & 63);
        return;
    }
    __mmask32 neg;
    __m512i att = waveStage<W>(p, logSin, neg);
    __m512i e;
    if(j.env)
        e = _mm512_loadu_si512((const void *)(j.env + k));
    else
    {
        // Without an envelope lane the attenuation is steadyAtt, plus the tremolo where amMask
        // lets it through. The load takes 32 tremolo bytes even in a short last chunk.
        e = _mm512_cvtepu8_epi16(_mm256_loadu_si256((const __m256i *)(const void *)(j.trem + k)));
        e = _mm512_add_epi16(_mm512_set1_epi16((short)j.steadyAtt), _mm512_and_si512(e, _mm512_set1_epi16((short)j.amMask)));
    }
    __m512i a = _mm512_add_epi16(att, _mm512_slli_epi16(e, 3));
    // A shift count of 16 or more gives 0 in a 16-bit lane, so silence needs no special case.
    __m512i mag = _mm512_srlv_epi16(lookup(expTab, a), _mm512_srli_epi16(a, 8));
    // The chip negates by inverting the bits.
    _mm512_storeu_si512((void *)(j.out + k), _mm512_mask_sub_epi16(mag, neg, _mm512_set1_epi16(-1), mag));
}

KVL_TARGET_AVX512BW KVL_KERNEL_INLINE void laneChunkAny(const ExactLaneJob &j, uint32_t k, const Lut256 &logSin,
                                             const Lut256 &expTab)
{
    // The waveform is picked per chunk because successive calls in the feedback loops belong to
    // different jobs.
    switch(j.waveform & 7)
    {
    case 0: laneChunk<0>(j, k, logSin, expTab); break;
    case 1: laneChunk<1>(j, k, logSin, expTab); break;
    case 2: laneChunk<2>(j, k, logSin, expTab); break;
    case 3: laneChunk<3>(j, k, logSin, expTab); break;
    case 4: laneChunk<4>(j, k, logSin, expTab); break;
    case 5: laneChunk<5>(j, k, logSin, expTab); break;
    case 6: laneChunk<6>(j, k, logSin, expTab); break;
    default: laneChunk<7>(j, k, logSin, expTab); break;
    }
}

template <unsigned W>
KVL_TARGET_AVX512BW void laneAvx512(const ExactLaneJob &j, const Lut256 &logSin, const Lut256 &expTab)
{
    // The waveform is fixed for the lane, so its choice stays outside the loop. The last chunk is
    // computed and stored whole: with n = 40, frames 32 to 63 are written, and the job's buffers
    // must have that room.
    for(uint32_t k = 0; k < j.n; k += 32)
        laneChunk<W>(j, k, logSin, expTab);
}

// The wave stage with a waveform per lane, from masks of the lanes that
// play each kind of waveform.
struct WaveMasks
{
    // The digit in a name is the phase bit that triggers the effect, except in neg4, which marks
    // the lanes of waveform 4. Waveform 2 needs no mask, since a lane in no mask plays the plain
    // mirrored quarter without sign.
    __mmask32 quarter3, doubled, silent9, silent8, neg9, neg4, square, saw;
};

KVL_TARGET_AVX512BW inline __mmask32 lanesOf(__m256i w, int v)
{
    return (__mmask32)_mm256_cmpeq_epi8_mask(w, _mm256_set1_epi8((char)v));
}

KVL_TARGET_AVX512BW inline WaveMasks waveMasks(const uint8_t *waveform)
{
    // One waveform byte per lane, and 32 are read whatever the number of lanes in use. The bytes
    // are compared whole, so each used lane must hold a number from 0 to 7.
    __m256i w = _mm256_loadu_si256((const __m256i *)(const void *)waveform);
    WaveMasks m;
    m.quarter3 = lanesOf(w, 3);
    m.doubled = lanesOf(w, 4) | lanesOf(w, 5);
    m.silent9 = lanesOf(w, 1) | m.doubled;
    m.silent8 = m.quarter3;
    m.neg9 = lanesOf(w, 0) | lanesOf(w, 6) | lanesOf(w, 7);
    m.neg4 = lanesOf(w, 4);
    m.square = lanesOf(w, 6);
    m.saw = lanesOf(w, 7);
    return m;
}

// Opl2Waves: every lane plays one of the first four waveforms (what OPL2
// songs use), so the doubled, square and saw parts fall away.
template <bool Opl2Waves>
KVL_TARGET_AVX512BW inline __m512i mixedWaveStage(__m512i p, const Lut256 &logSin, const WaveMasks &m,
                                                  __mmask32 &neg)
{
    __mmask32 b8 = bitSet(p, 0x100), b9 = bitSet(p, 0x200);
    __m512i q = _mm512_xor_si512(p, spread<8>(p));
    // Waveform 3 goes back to the unmirrored index. The doubled waveforms replace theirs below,
    // before the one lookup that serves the 32 lanes together.
    q = _mm512_mask_mov_epi16(q, m.quarter3, p);
    if(!Opl2Waves)
    {
        __m512i mirror = _mm512_and_si512(spread<7>(p), _mm512_set1_epi16(0xFE));
        q = _mm512_mask_mov_epi16(q, m.doubled, _mm512_xor_si512(_mm512_slli_epi16(p, 1), mirror));
    }
    __m512i att = lookup(logSin, q);
    att = _mm512_mask_mov_epi16(att, (b9 & m.silent9) | (b8 & m.silent8), _mm512_set1_epi16(0x1000));
    if(Opl2Waves)
    {
        neg = b9 & m.neg9;
        return att;
    }
    // The b9 test on waveform 4 keeps its silent upper half at 0 instead of -1, as in waveStage.
    neg = (b9 & m.neg9) | (b8 & (__mmask32)~b9 & m.neg4);
    // Square and saw lanes also went through the table lookup, with a meaningless result, so their
    // attenuation has to be overwritten after it.
    att = _mm512_mask_mov_epi16(att, m.square, _mm512_setzero_si512());
    if(m.saw)
    {
        __m512i x = _mm512_and_si512(p, _mm512_set1_epi16(0x1FF));
        x = _mm512_xor_si512(x, _mm512_maskz_mov_epi16(b9, _mm512_set1_epi16(0x1FF)));
        att = _mm512_mask_mov_epi16(att, m.saw, _mm512_slli_epi16(x, 3));
    }
    return att;
}

// The lane jobs (which may read the feedback lanes) run a tile late, one
// chunk per feedback frame: the frames wait on each other through two
// lookups, and the chunks fill that wait.
enum FeedbackWaves
{
    // The variants differ in cost, not in samples: WavesSine needs no lane masks, WavesOpl2 covers
    // waveforms 0 to 3, and WavesAny covers the full set.
    WavesSine,
    WavesOpl2,
    WavesAny
};

// With feedback each frame needs the operator's two previous outputs, so frames cannot run side by
// side. Instead up to 32 operators advance together, one frame per pass. Work goes in tiles of 32
// frames: envelopes are transposed so that a row holds one frame of every lane, outputs are
// collected in the same layout, and a second transpose puts them into the operators' own lanes.
template <FeedbackWaves Waves>
KVL_TARGET_AVX512BW void feedbackAvx512(ExactFeedbackJob &j, const ExactLaneJob *jobs, unsigned jobCount,
                                        const Lut256 &logSin, const Lut256 &expTab)
{
    const WaveMasks masks = waveMasks(j.waveform);
    // The accumulator needs 19 bits, so the 32 lanes take two registers of 32-bit values; the rest
    // of the work fits in 16 bits.
    __m512i phLo = _mm512_loadu_si512((const void *)j.phase), phHi = _mm512_loadu_si512((const void *)(j.phase + 16));
    const __m512i incFirstLo = _mm512_loadu_si512((const void *)j.incFirst);
    const __m512i incFirstHi = _mm512_loadu_si512((const void *)(j.incFirst + 16));
    const __m512i incLastLo = _mm512_loadu_si512((const void *)j.incLast);
    const __m512i incLastHi = _mm512_loadu_si512((const void *)(j.incLast + 16));
    const __m512i restartLo = _mm512_loadu_si512((const void *)j.restartAt);
    const __m512i restartHi = _mm512_loadu_si512((const void *)(j.restartAt + 16));
    // Restarts are rare: most blocks skip their test.
    const __m512i n = _mm512_set1_epi32((int)j.n);
    // Lanes from count on are masked out so that their restart values cannot switch the test on. A
    // count of 32 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t used = j.count >= 32 ? ~0u : (1u << j.count) - 1;
    const bool anyRestart =
        ((_mm512_cmplt_epu32_mask(restartLo, n) | (uint32_t)_mm512_cmplt_epu32_mask(restartHi, n) << 16) & used) != 0;
    const __m512i steadyAtt = _mm512_loadu_si512((const void *)j.steadyAtt);
    const __m512i amMask = _mm512_loadu_si512((const void *)j.amMask);
    const __m512i fbShift = _mm512_loadu_si512((const void *)j.fbShift);
    const __m512i ones = _mm512_set1_epi16(-1), mask10 = _mm512_set1_epi16(0x3FF);
    __m512i older = _mm512_loadu_si512((const void *)j.older), last = _mm512_loadu_si512((const void *)j.last);
    __m512i ph = _mm512_setzero_si512();
    const __mmask32 stepping = j.stepping;
    // Starting at jobCount means no lane work is pending: during the first tile there is no
    // finished feedback output to read yet.
    unsigned next = jobCount;
    uint32_t lateK = 0;
    const int16_t *src[32];
    int16_t *dst[ExactFeedbackJob::kMax];
    for(unsigned k0 = 0; k0 < j.n; k0 += 32)
    {
    const unsigned end = j.n - k0 < 32 ? j.n : k0 + 32;
    // Once one lane steps, the envelope rows of all lanes below count are read, so each of those
    // pointers must be valid. The values of lanes outside the stepping mask are loaded but not
    // used.
    if(stepping)
    {
        // The tile's attenuation, frame-major.
        for(unsigned lane = 0; lane < j.count; ++lane)
            src[lane] = j.envRow[lane] + k0;
        for(unsigned r = 0; r < end - k0; ++r)
            dst[r] = j.envT + 32 * r;
        exactTransposeAvx512(src, j.count, dst, end - k0);
    }
    for(unsigned k = k0; k < end; ++k)
    {
        __m256i lo = _mm512_cvtepi32_epi16(_mm512_srli_epi32(phLo, 9));
        __m256i hi = _mm512_cvtepi32_epi16(_mm512_srli_epi32(phHi, 9));
        // The wave stage would ignore the higher bits, but ph is also handed back in lastPh, where
        // the 10-bit value is stored.
        ph = _mm512_and_si512(_mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1), mask10);
        // A restart zeroes the phase after this frame's wave stage.
        const __m512i kv = _mm512_set1_epi32((int)k);
        const bool firstStep = k < j.vibSplit;
        if(anyRestart)
        {
            // The zeroing comes before the step is added, so the frame after a restart sees
            // exactly one step, as restartBase arranges for the lane jobs.
            phLo = _mm512_maskz_mov_epi32((__mmask16)~_mm512_cmpeq_epi32_mask(restartLo, kv), phLo);
            phHi = _mm512_maskz_mov_epi32((__mmask16)~_mm512_cmpeq_epi32_mask(restartHi, kv), phHi);
        }
        phLo = _mm512_add_epi32(phLo, firstStep ? incFirstLo : incLastLo);
        phHi = _mm512_add_epi32(phHi, firstStep ? incFirstHi : incLastHi);

        // The shift is arithmetic and rounds down, so a sum of -3 shifted by 1 gives -2. Two
        // outputs add up well inside 16 bits.
        __m512i fb = _mm512_srav_epi16(_mm512_add_epi16(older, last), fbShift);
        __m512i p = _mm512_add_epi16(ph, fb);
        __mmask32 neg;
        __m512i att = Waves == WavesSine   ? waveStage<0>(p, logSin, neg)
                      : Waves == WavesOpl2 ? mixedWaveStage<true>(p, logSin, masks, neg)
                                           : mixedWaveStage<false>(p, logSin, masks, neg);
        // Tremolo is the same for the whole chip in a frame, so one value is broadcast and amMask
        // picks the lanes that take it. Stepping lanes then replace the result with their own
        // prepared attenuation.
        __m512i env = _mm512_add_epi16(steadyAtt, _mm512_and_si512(_mm512_set1_epi16(j.trem[k]), amMask));
        if(stepping)
            env = _mm512_mask_loadu_epi16(env, stepping, (const void *)(j.envT + 32 * (k - k0)));
        __m512i a = _mm512_add_epi16(att, _mm512_slli_epi16(env, 3));
        __m512i mag = _mm512_srlv_epi16(lookup(expTab, a), _mm512_srli_epi16(a, 8));
        // Subtracting from -1 inverts the bits, so a magnitude of 0 becomes -1 in an inverted
        // lane.
        __m512i v = _mm512_mask_sub_epi16(mag, neg, ones, mag);
        older = last;
        last = v;
        _mm512_storeu_si512((void *)(j.outT + 32 * (k - k0)), v);
        if(next < jobCount)
            laneChunkAny(jobs[next++], lateK, logSin, expTab);
    }
    // Handles more jobs than the tile had frames. They must be finished before lateK moves on, or
    // their chunks of the previous tile would be lost.
    for(; next < jobCount; ++next)
        laneChunkAny(jobs[next], lateK, logSin, expTab);
    for(unsigned r = 0; r < end - k0; ++r)
        src[r] = j.outT + 32 * r;
    for(unsigned lane = 0; lane < j.count; ++lane)
        dst[lane] = j.lane[lane] + k0;
    // The feedback lanes are valid up to this tile's end only after this transpose. The late jobs
    // may read the tile from here on, which is why next and lateK are reset below and not earlier.
    exactTransposeAvx512(src, end - k0, dst, j.count);
    next = 0;
    lateK = k0;
    }
    // The last tile has no later tile to hide its lane work in, so the jobs run for it here.
    for(; next < jobCount; ++next)
        laneChunkAny(jobs[next], lateK, logSin, expTab);
    // The phases go back one step past the last frame and with their upper bits unmasked, while
    // lastPh holds the 10-bit position the last frame used, before feedback was added.
    _mm512_storeu_si512((void *)j.phase, phLo);
    _mm512_storeu_si512((void *)(j.phase + 16), phHi);
    _mm512_storeu_si512((void *)j.lastPh, ph);
}

// Built here with the AVX-512 target so that LateLanes, whose call operator carries that target,
// can be inlined into the loop.
KVL_DEFINE_CHAIN_LOOP(chainLoopWith, KVL_TARGET_AVX512BW)

// The lane jobs a tile behind scalar feedback chains, one chunk per chain
// frame: the chains keep the integer units busy and wait on their loads, the
// chunks take the vector units.
struct LateLanes
{
    const ExactLaneJob *jobs;
    // Jobs below next are done for the tile at lateK; next == count means nothing is pending. Jobs
    // run in array order within a tile, so a job that reads another job's lane has to come after
    // it.
    unsigned count, next;
    uint32_t lateK, nextTile, n;
    Lut256 sinLut, expLut;

    KVL_TARGET_AVX512BW KVL_KERNEL_INLINE void finishLate()
    {
        for(; next < count; ++next)
            laneChunkAny(jobs[next], lateK, sinLut, expLut);
    }

    KVL_TARGET_AVX512BW KVL_KERNEL_INLINE void operator()(size_t k)
    {
        if(next < count)
            laneChunkAny(jobs[next++], lateK, sinLut, expLut);
        // The end of a tile. At frame 31 nothing is pending yet, so this only queues tile 0, whose
        // chunks run from frame 32 on. At frame 63 what is left of tile 0 is finished before tile
        // 32 is queued.
        if((k & 31) == 31)
        {
            finishLate();
            lateK = nextTile;
            nextTile += 32;
            next = 0;
        }
    }

    KVL_TARGET_AVX512BW void finishBlock()
    {
        // With n = 40, the call at frame 31 queued tile 0 and frames 32 to 39 ran eight of its
        // chunks. The rest run here, and the loop below then renders tile 32, which was never
        // queued. With n below 32 that loop does all the work.
        finishLate();
        for(; nextTile < n; nextTile += 32)
            for(unsigned i = 0; i < count; ++i)
                laneChunkAny(jobs[i], nextTile, sinLut, expLut);
    }
};

} // namespace

KVL_TARGET_AVX512BW void exactFeedbackAvx512(ExactFeedbackJob &job, const ExactLaneJob *jobs, unsigned jobCount,
                                             const uint16_t *logSin, const uint16_t *expTab)
{
    Lut256 sinLut, expLut;
    loadLut(sinLut, logSin);
    loadLut(expLut, expTab);
    // One bit per waveform in use: exactly 1 means waveform 0 alone, and below 16 means nothing
    // above waveform 3. Unused lanes are counted too, so a stray value there can pick a slower
    // variant but does not change the samples.
    unsigned waves = 0;
    for(unsigned i = 0; i < ExactFeedbackJob::kMax; ++i)
        waves |= 1u << (job.waveform[i] & 7);
    if(waves == 1)
        feedbackAvx512<WavesSine>(job, jobs, jobCount, sinLut, expLut);
    else if(waves < 16)
        feedbackAvx512<WavesOpl2>(job, jobs, jobCount, sinLut, expLut);
    else
        feedbackAvx512<WavesAny>(job, jobs, jobCount, sinLut, expLut);
}

// exactMixAvx512 sixteen frames a step. The sums of the last step's frames
// from n on are computed but not stored.
KVL_TARGET_AVX2 void exactMixAvx2(int32_t *acc, const int16_t *const *plain, unsigned plainCount,
                                  const ExactMixInput *panned, unsigned pannedCount, size_t n)
{
    for(size_t k = 0; k < n; k += 16)
    {
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for(unsigned i = 0; i < plainCount; i += 8)
        {
            unsigned end = i + 8 < plainCount ? i + 8 : plainCount;
            __m256i sum = _mm256_loadu_si256((const __m256i *)(const void *)(plain[i] + k));
            for(unsigned q = i + 1; q < end; ++q)
                sum = _mm256_add_epi16(sum, _mm256_loadu_si256((const __m256i *)(const void *)(plain[q] + k)));
            lo = _mm256_add_epi32(lo, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(sum)));
            hi = _mm256_add_epi32(hi, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(sum, 1)));
        }
        for(unsigned c = 0; c < pannedCount; ++c)
        {
            const ExactMixInput &in = panned[c];
            __m256i sum = _mm256_loadu_si256((const __m256i *)(const void *)(in.p[0] + k));
            for(unsigned q = 1; q < in.used; ++q)
                sum = _mm256_add_epi16(sum, _mm256_loadu_si256((const __m256i *)(const void *)(in.p[q] + k)));
            __m256i part = _mm256_mulhi_epi16(sum, _mm256_set1_epi16((short)(uint16_t)in.gain));
            if(in.gain >= 32768)
                part = _mm256_add_epi16(part, sum);
            lo = _mm256_add_epi32(lo, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(part)));
            hi = _mm256_add_epi32(hi, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(part, 1)));
        }
        if(n - k >= 16)
        {
            _mm256_storeu_si256((__m256i *)(void *)(acc + k), lo);
            _mm256_storeu_si256((__m256i *)(void *)(acc + k + 8), hi);
        }
        else
        {
            alignas(32) int32_t tail[16];
            _mm256_store_si256((__m256i *)(void *)tail, lo);
            _mm256_store_si256((__m256i *)(void *)(tail + 8), hi);
            for(size_t i = 0; i < n - k; ++i)
                acc[k + i] = tail[i];
        }
    }
}

KVL_TARGET_AVX2 void exactFramesAvx2(int16_t *frames, const int32_t *left, const int32_t *right, size_t n)
{
    size_t k = 0;
    for(; k + 8 <= n; k += 8)
    {
        // packs saturates to 16 bits, as the clamp does.
        __m256i l = _mm256_loadu_si256((const __m256i *)(const void *)(left + k));
        __m256i r = _mm256_loadu_si256((const __m256i *)(const void *)(right + k));
        __m256i pair = _mm256_packs_epi32(l, r); // l0-3 r0-3 | l4-7 r4-7
        __m256i a = _mm256_permute4x64_epi64(pair, 0xD8); // l0-3 l4-7 | r0-3 r4-7
        __m128i lv = _mm256_castsi256_si128(a), rv = _mm256_extracti128_si256(a, 1);
        _mm_storeu_si128((__m128i *)(void *)(frames + 2 * k), _mm_unpacklo_epi16(lv, rv));
        _mm_storeu_si128((__m128i *)(void *)(frames + 2 * k + 8), _mm_unpackhi_epi16(lv, rv));
    }
    for(; k < n; ++k)
    {
        frames[2 * k] = (int16_t)(left[k] > 32767 ? 32767 : (left[k] < -32768 ? -32768 : left[k]));
        frames[2 * k + 1] = (int16_t)(right[k] > 32767 ? 32767 : (right[k] < -32768 ? -32768 : right[k]));
    }
}

KVL_TARGET_AVX512BW inline __m512i load32(const int16_t *p)
{
    return _mm512_loadu_si512((const void *)p);
}

KVL_TARGET_AVX512BW void exactMixAvx512(int32_t *acc, const int16_t *const *plain, unsigned plainCount,
                                        const ExactMixInput *panned, unsigned pannedCount, size_t n)
{
    // The sums replace what acc held. Inputs are read in whole groups of 32 frames, so each lane
    // must be readable up to n rounded up to a multiple of 32.
    for(size_t k = 0; k < n; k += 32)
    {
        __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
        // Eight outputs (each within +-4095) add up inside 16 bits.
        for(unsigned i = 0; i < plainCount; i += 8)
        {
            // Eight outputs reach at most 8 * 4095 = 32760, while a ninth could pass 32767. Each
            // group is therefore widened to 32 bits before the next one starts.
            unsigned end = i + 8 < plainCount ? i + 8 : plainCount;
            __m512i sum = load32(plain[i] + k);
            for(unsigned q = i + 1; q < end; ++q)
                sum = _mm512_add_epi16(sum, load32(plain[q] + k));
            lo = _mm512_add_epi32(lo, _mm512_cvtepi16_epi32(_mm512_castsi512_si256(sum)));
            hi = _mm512_add_epi32(hi, _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(sum, 1)));
        }
        for(unsigned c = 0; c < pannedCount; ++c)
        {
            // (sum * gain) >> 16 of the 16-bit channel sum: the signed high
            // product takes gain - 65536 from 32768 on, and adding the sum
            // back makes up for it exactly.
            const ExactMixInput &in = panned[c];
            // The first lane is loaded unconditionally, so a panned input needs at least one lane
            // in use.
            __m512i sum = load32(in.p[0] + k);
            for(unsigned q = 1; q < in.used; ++q)
                sum = _mm512_add_epi16(sum, load32(in.p[q] + k));
            // For a sum of 1000 and a gain of 40000 the multiplier is -25536 and the high product
            // -390; adding 1000 gives 610, the same as 40000000 >> 16. A gain of 65536 works too:
            // its low 16 bits are 0, and the sum added back is the unscaled value.
            __m512i part = _mm512_mulhi_epi16(sum, _mm512_set1_epi16((short)(uint16_t)in.gain));
            if(in.gain >= 32768)
                part = _mm512_add_epi16(part, sum);
            lo = _mm512_add_epi32(lo, _mm512_cvtepi16_epi32(_mm512_castsi512_si256(part)));
            hi = _mm512_add_epi32(hi, _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(part, 1)));
        }
        size_t left = n - k;
        // Stores stop exactly at n, unlike the loads. With 20 frames left, the low mask is full
        // and the high mask covers four lanes.
        __mmask16 liveLo = (__mmask16)(left >= 16 ? 0xFFFF : (1u << left) - 1);
        __mmask16 liveHi = (__mmask16)(left >= 32 ? 0xFFFF : (left > 16 ? (1u << (left - 16)) - 1 : 0));
        _mm512_mask_storeu_epi32((void *)(acc + k), liveLo, lo);
        _mm512_mask_storeu_epi32((void *)(acc + k + 16), liveHi, hi);
    }
}

KVL_TARGET_AVX512BW void exactFramesAvx512(int16_t *frames, const int32_t *left, const int32_t *right, size_t n)
{
    size_t k = 0;
    for(; k + 16 <= n; k += 16)
    {
        // Narrowing saturates to the 16-bit range, the same clamp the scalar tail applies.
        __m256i l = _mm512_cvtsepi32_epi16(_mm512_loadu_si512((const void *)(left + k)));
        __m256i r = _mm512_cvtsepi32_epi16(_mm512_loadu_si512((const void *)(right + k)));
        // Unpacking stays within 128-bit halves: a holds frames 0-3 and 8-11, b holds 4-7 and
        // 12-15. The two permutes put them back in order as 0-7 and 8-15.
        __m256i a = _mm256_unpacklo_epi16(l, r), b = _mm256_unpackhi_epi16(l, r);
        _mm256_storeu_si256((__m256i *)(void *)(frames + 2 * k), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256((__m256i *)(void *)(frames + 2 * k + 16), _mm256_permute2x128_si256(a, b, 0x31));
    }
    for(; k < n; ++k)
    {
        frames[2 * k] = (int16_t)(left[k] > 32767 ? 32767 : (left[k] < -32768 ? -32768 : left[k]));
        frames[2 * k + 1] = (int16_t)(right[k] > 32767 ? 32767 : (right[k] < -32768 ? -32768 : right[k]));
    }
}

// Five rounds of interleaving row i with row i + 16 (low halves to row 2i,
// high halves to row 2i + 1) turn the 32 rows into the 32 columns. The first
// three rounds stay within the rows of one residue mod 4, the last two
// within the rows of one residue mod 8, so few rows are live at a time.
KVL_TARGET_AVX512BW inline void interleaveRounds(__m512i *v, unsigned count, unsigned rounds, __m512i idxLo,
                                                 __m512i idxHi)
{
    // Sized for the larger of the two calls, eight rows. The results go through t because writing
    // rows 2i and 2i + 1 in place would overwrite rows still to be read.
    __m512i t[8];
    // Within a subset, the row half a subset away is the one 16 rows away in the full matrix: rows
    // x + 4a and x + 4(a + 4), and likewise mid[y] and mid[y + 16].
    const unsigned half = count / 2;
    for(unsigned round = 0; round < rounds; ++round)
    {
        for(unsigned i = 0; i < half; ++i)
        {
            t[2 * i] = _mm512_permutex2var_epi16(v[i], idxLo, v[i + half]);
            t[2 * i + 1] = _mm512_permutex2var_epi16(v[i], idxHi, v[i + half]);
        }
        for(unsigned i = 0; i < count; ++i)
            v[i] = t[i];
    }
}

KVL_TARGET_AVX512BW void exactTransposeAvx512(const int16_t *const *src, unsigned rows, int16_t *const *dst,
                                              unsigned cols)
{
    alignas(64) static const int16_t kLo[32] = {0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
                                                8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
    alignas(64) static const int16_t kHi[32] = {16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
                                                24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};
    const __m512i idxLo = _mm512_load_si512((const void *)kLo), idxHi = _mm512_load_si512((const void *)kHi);
    // A full mask is chosen separately because a shift by 32 would be undefined.
    const __mmask32 colMask = cols >= 32 ? ~(__mmask32)0 : (((__mmask32)1 << cols) - 1);
    const __mmask32 rowMask = rows >= 32 ? ~(__mmask32)0 : (((__mmask32)1 << rows) - 1);
    __m512i mid[32];
    for(unsigned x = 0; x < 4; ++x)
    {
        __m512i v[8];
        for(unsigned a = 0; a < 8; ++a)
        {
            const unsigned r = x + 4 * a;
            // Missing rows count as zero, and the masked load touches only the first cols entries,
            // so a source row needs no padding.
            v[a] = r < rows ? _mm512_maskz_loadu_epi16(colMask, (const void *)src[r]) : _mm512_setzero_si512();
        }
        interleaveRounds(v, 8, 3, idxLo, idxHi);
        // Each round moves the top bit of the row number to the bottom. After three rounds the row
        // that began as x + 4a has its final place in group 8x to 8x + 7, so the second stage
        // finds its four partners 8 apart.
        for(unsigned a = 0; a < 8; ++a)
            mid[8 * x + a] = v[a];
    }
    for(unsigned y = 0; 4 * y < cols; ++y)
    {
        __m512i v[4] = {mid[y], mid[y + 8], mid[y + 16], mid[y + 24]};
        interleaveRounds(v, 4, 2, idxLo, idxHi);
        // Only cols outputs are written, and only their first rows entries; the lanes beyond keep
        // what they held.
        for(unsigned a = 0; a < 4 && 4 * y + a < cols; ++a)
            _mm512_mask_storeu_epi16((void *)dst[4 * y + a], rowMask, v[a]);
    }
}

KVL_TARGET_AVX512BW void exactStepMasksAvx512(uint64_t *masks0, uint64_t *masks1, const uint8_t *const *rows,
                                              const uint64_t *frames0, const uint64_t *frames1, unsigned fullRows,
                                              unsigned rowCount)
{
    // Both halves of the block share the row loads and tests.
    __m512i acc0[9], acc1[9];
    // Nine groups of eight rates make the 72 masks, one 64-bit lane per rate.
    for(unsigned g = 0; g < 9; ++g)
        acc0[g] = acc1[g] = _mm512_setzero_si512();
    for(unsigned i = 0; i < rowCount; ++i)
    {
        const __m512i f0 = _mm512_set1_epi64((long long)frames0[i]);
        const __m512i f1 = _mm512_set1_epi64((long long)frames1[i]);
        // Rows of state 0 only step rates 48 and up (groups 6 to 8).
        for(unsigned g = i < fullRows ? 0 : 6; g < 9; ++g)
        {
            __m512i shift = _mm512_cvtepu8_epi64(_mm_loadl_epi64((const __m128i *)(const void *)(rows[i] + 8 * g)));
            // A nonzero shift entry means the rate takes an envelope step on that row, so the
            // row's frames are added to that rate's mask. Several rows can feed one rate, hence
            // the OR.
            const __mmask8 steps = _mm512_test_epi64_mask(shift, shift);
            acc0[g] = _mm512_mask_or_epi64(acc0[g], steps, acc0[g], f0);
            acc1[g] = _mm512_mask_or_epi64(acc1[g], steps, acc1[g], f1);
        }
    }
    for(unsigned g = 0; g < 9; ++g)
    {
        // The masks are overwritten, so the caller need not clear them.
        _mm512_storeu_si512((void *)(masks0 + 8 * g), acc0[g]);
        _mm512_storeu_si512((void *)(masks1 + 8 * g), acc1[g]);
    }
}

// Every AVX-512 CPU counts bits in one instruction.
#define KVL_TARGET_AVX512_POPCNT __attribute__((target("avx512f,avx512bw,avx512vl,bmi2,popcnt")))

namespace
{

// The 32 frames of chunk c: the count of steps before each (the chunk's own
// bits, masked to the lanes below, counted by nibbles) plus count.
KVL_TARGET_AVX512_POPCNT inline __m512i stepCounts(uint32_t bits, unsigned count)
{
    alignas(64) static const uint16_t below[32] = {
        0,      1,      3,      7,      0xF,    0x1F,   0x3F,   0x7F,   0xFF,   0x1FF,  0x3FF,
        0x7FF,  0xFFF,  0x1FFF, 0x3FFF, 0x7FFF, 0,      1,      3,      7,      0xF,    0x1F,
        0x3F,   0x7F,   0xFF,   0x1FF,  0x3FF,  0x7FF,  0xFFF,  0x1FFF, 0x3FFF, 0x7FFF};
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    const __m512i bitsOf = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    // The lower 16 lanes get the low half of the bits and the upper 16 the high half, so that each
    // lane can mask them within 16 bits. Lane 5 keeps bits 0 to 4.
    __m512i x = _mm512_mask_blend_epi16(0xFFFF0000u, _mm512_set1_epi16((short)(bits & 0xFFFF)),
                                        _mm512_set1_epi16((short)(bits >> 16)));
    x = _mm512_and_si512(x, _mm512_load_si512((const void *)below));
    __m512i n = _mm512_add_epi8(_mm512_shuffle_epi8(bitsOf, _mm512_and_si512(x, nibble)),
                                _mm512_shuffle_epi8(bitsOf, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble)));
    n = _mm512_maddubs_epi16(n, _mm512_set1_epi8(1));
    // The upper lanes have counted only their own half, so the steps of the lower half are added.
    // With steps at frames 0, 2 and 16, lane 16 gets 0 + 2 and lane 17 gets 1 + 2.
    n = _mm512_mask_add_epi16(n, 0xFFFF0000u, n, _mm512_set1_epi16((short)__builtin_popcount(bits & 0xFFFF)));
    return _mm512_add_epi16(n, _mm512_set1_epi16((short)count));
}

} // namespace

KVL_TARGET_AVX512_POPCNT void exactEnvRunAvx512(uint16_t *env, const uint8_t *trem, const uint64_t *steps,
                                                unsigned base, unsigned amMask, unsigned from, unsigned to)
{
    // Fills env[from] to env[to - 1] with base, plus 1 for each step taken at an earlier frame of
    // the run, plus tremolo, capped at 0x1FF. A step at frame f shows from frame f + 1 on. The
    // range must not be empty, since to - 1 picks the last chunk.
    enum { kChunks = kExactBlock / 32 };
    bool single = true;
    // Clearing the lowest set bit leaves 0 exactly when a word has at most one step.
    for(unsigned w = 0; w < kExactMaskWords; ++w)
        single = single && (steps[w] & (steps[w] - 1)) == 0;
    if(from == 0 && !amMask && single)
    {
        // The usual job: from the block's start, no tremolo, a step or none
        // per word. Each step adds 1 to the frames after it.
        __m512i v[kChunks];
        for(unsigned c = 0; c < kChunks; ++c)
            v[c] = _mm512_set1_epi16((short)base);
        const __m512i one = _mm512_set1_epi16(1);
        for(unsigned w = 0; w < kExactMaskWords; ++w)
        {
            if(!steps[w])
                continue;
            const unsigned f = 64 * w + (unsigned)__builtin_ctzll(steps[w]);
            for(unsigned c = 0; c < kChunks; ++c)
            {
                // Lanes of chunk c after frame f.
                const unsigned after = f + 1 > 32 * c ? f + 1 - 32 * c : 0;
                // For a step at frame 40, chunk 0 gets no lanes, chunk 1 gets lanes 9 to 31 and
                // later chunks get all 32. The test for 32 avoids an undefined shift when the step
                // is the last frame of a chunk or lies beyond it.
                const __mmask32 m = after >= 32 ? 0 : (__mmask32)(~0u << after);
                v[c] = _mm512_mask_add_epi16(v[c], m, v[c], one);
            }
        }
        const __m512i top = _mm512_set1_epi16(0x1FF);
        for(unsigned c = 0; c < kChunks && 32 * c < to; ++c)
        {
            const unsigned left = to - 32 * c;
            const __mmask32 keep = left >= 32 ? ~0u : (1u << left) - 1;
            _mm512_mask_storeu_epi16(env + 32 * c, keep, _mm512_min_epu16(v[c], top));
        }
        return;
    }
    const unsigned c0 = from >> 5, c1 = (to - 1) >> 5;
    // Steps from `from` on, by chunk of 32 frames.
    uint32_t bits[kChunks];
    for(unsigned c = 0; c < kChunks; ++c)
        bits[c] = (uint32_t)(steps[c >> 1] >> (32 * (c & 1)));
    // Steps before the start of the run must not be counted again: base is the value at frame
    // from.
    bits[c0] &= ~0u << (from & 31);
    unsigned total = 0;
    for(unsigned c = c0; c <= c1; ++c)
        total += (unsigned)__builtin_popcount(bits[c]);
    const __m512i top = _mm512_set1_epi16(0x1FF), am = _mm512_set1_epi16((short)amMask), one = _mm512_set1_epi16(1);
    unsigned count = base;
    for(unsigned c = c0; c <= c1; ++c)
    {
        __m512i v;
        if(total <= 2)
        {
            // A step or two in all (the usual case): each adds 1 to the
            // frames after it.
            v = _mm512_set1_epi16((short)count);
            // The shift is split in two because a step in bit 31 would otherwise need a shift by
            // 32. Here it gives an empty mask, and the step shows from the next chunk on through
            // count.
            for(uint32_t b = bits[c]; b; b &= b - 1)
                v = _mm512_mask_add_epi16(v, (__mmask32)((~0u << __builtin_ctz(b)) << 1), v, one);
        }
        else
            v = stepCounts(bits[c], count);
        if(amMask)
            v = _mm512_add_epi16(
                v, _mm512_and_si512(
                       _mm512_cvtepu8_epi16(_mm256_loadu_si256((const __m256i *)(const void *)(trem + 32 * c))), am));
        // The cap is applied after the tremolo, so the sum is limited and not just the level. The
        // running count itself stays uncapped.
        v = _mm512_min_epu16(v, top);
        const unsigned lo = from > 32 * c ? from - 32 * c : 0;
        const unsigned hi = to < 32 * c + 32 ? to - 32 * c : 32;
        // Frames outside the run keep their values. For a run from 40 to 50, chunk 1 writes lanes
        // 8 to 17 only.
        const __mmask32 keep = (__mmask32)((hi == 32 ? ~0u : (1u << hi) - 1) & (~0u << lo));
        _mm512_mask_storeu_epi16(env + 32 * c, keep, v);
        count += (unsigned)__builtin_popcount(bits[c]);
    }
}

KVL_TARGET_AVX2 void exactLanesAvx2(const ExactLaneJob *jobs, unsigned count)
{
    // Jobs run whole and in array order, so a lane used as modulation must be rendered by an
    // earlier job or before this call.
    for(unsigned i = 0; i < count; ++i)
        laneAvx2(jobs[i]);
}

KVL_TARGET_AVX512BW void exactLanesAvx512(const ExactLaneJob *jobs, unsigned count, const uint16_t *logSin,
                                          const uint16_t *expTab)
{
    // The tables are loaded once for the whole list. The jobs still run one after another, so the
    // order rule of exactLanesAvx2 holds here as well.
    Lut256 sinLut, expLut;
    loadLut(sinLut, logSin);
    loadLut(expLut, expTab);
    for(unsigned i = 0; i < count; ++i)
    {
        const ExactLaneJob &j = jobs[i];
        switch(j.waveform & 7)
        {
        case 0: laneAvx512<0>(j, sinLut, expLut); break;
        case 1: laneAvx512<1>(j, sinLut, expLut); break;
        case 2: laneAvx512<2>(j, sinLut, expLut); break;
        case 3: laneAvx512<3>(j, sinLut, expLut); break;
        case 4: laneAvx512<4>(j, sinLut, expLut); break;
        case 5: laneAvx512<5>(j, sinLut, expLut); break;
        case 6: laneAvx512<6>(j, sinLut, expLut); break;
        default: laneAvx512<7>(j, sinLut, expLut); break;
        }
    }
}

KVL_TARGET_AVX512BW void exactChainsAvx512(ChainLane *chains, unsigned chainCount, const uint16_t *rows,
                                           const int16_t *expSigned, size_t n, const ExactLaneJob *jobs,
                                           unsigned jobCount, const uint16_t *logSin, const uint16_t *expTab)
{
    LateLanes fill;
    fill.jobs = jobs;
    // Nothing is pending at the start; the first tile is queued only when the chains reach its
    // last frame.
    fill.count = fill.next = jobCount;
    fill.lateK = fill.nextTile = 0;
    fill.n = (uint32_t)n;
    loadLut(fill.sinLut, logSin);
    loadLut(fill.expLut, expTab);
    // The number of chains is a template argument, so each count gets its own loop. A value
    // outside 1 to 7 runs eight chains, so chains must then hold eight.
    switch(chainCount)
    {
    case 1: chainLoopWith<1>(chains, rows, expSigned, n, fill); break;
    case 2: chainLoopWith<2>(chains, rows, expSigned, n, fill); break;
    case 3: chainLoopWith<3>(chains, rows, expSigned, n, fill); break;
    case 4: chainLoopWith<4>(chains, rows, expSigned, n, fill); break;
    case 5: chainLoopWith<5>(chains, rows, expSigned, n, fill); break;
    case 6: chainLoopWith<6>(chains, rows, expSigned, n, fill); break;
    case 7: chainLoopWith<7>(chains, rows, expSigned, n, fill); break;
    default: chainLoopWith<8>(chains, rows, expSigned, n, fill); break;
    }
    // The chains end with at least the last tile of the lane jobs still open, so this call is
    // needed for complete lanes.
    fill.finishBlock();
}

#endif
