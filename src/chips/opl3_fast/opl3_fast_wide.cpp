// SPDX-License-Identifier: MIT
// Opl3Fast's AVX-512 block kernel (see opl3_fast_wide.h).
#include "opl3_fast_wide.h"

#include <cmath>

#include "chips/cpu_features.h"

#if KVL_HAVE_AVX2_PATH
// GCC 12 takes the intrinsics' undefined placeholders for uninitialised use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#if defined(__SANITIZE_ADDRESS__)
#define KVL_WIDE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVL_WIDE_SANITIZED 1
#endif
#endif
#ifndef KVL_WIDE_SANITIZED
#define KVL_WIDE_SANITIZED 0
#endif

namespace
{

// cos(pi/2 v) ~ c0 + c1 v^2 + c2 v^4 on [-1, 1] (least squares; 65 dB),
// in Q15: c1 as (c1 + 1), which fits.
const short kC0 = 32754, kC1p = -7366, kC2 = 7423;
// Sine argument (2r - 511) * 64 for the half-wave position r: r << 7 minus this.
const short kArgBias = 32704;

// Q15 exponent steps 2^(-i/32) (log saw), and the chip's level for the
// attenuation's fraction i (its exponent table at 8i below full level).
struct ExpRows
{
    alignas(64) short unit[32];
    alignas(64) short gain[32];
    ExpRows()
    {
        for(int i = 0; i < 32; ++i)
        {
            unit[i] = (short)std::lround(32767.0 * std::pow(2.0, -i / 32.0));
            const long ex = std::lround((std::pow(2.0, (255 - 8 * i) / 256.0) - 1.0) * 1024.0);
            gain[i] = (short)((ex + 1024) << 1);
        }
    }
};

const ExpRows &expRows()
{
    static const ExpRows rows;
    return rows;
}

struct Coef
{
    __m512i k0, k1, k2, g;
};

// What kvlCpuHasAvx512bw() checks.
#define KVL_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

KVL_WIDE_TARGET inline Coef coefOf(__m512i att, __m512i gainRow, __mmask32 square)
{
    Coef c;
    // The chip's level, shifted in its own units, then in the kernel's.
    c.g = _mm512_slli_epi16(_mm512_srlv_epi16(_mm512_permutexvar_epi16(att, gainRow), _mm512_srli_epi16(att, 5)), 2);
    c.k0 = _mm512_mask_mov_epi16(_mm512_mulhrs_epi16(c.g, _mm512_set1_epi16(kC0)), square, c.g);
    c.k1 = _mm512_maskz_sub_epi16(~square, _mm512_mulhrs_epi16(c.g, _mm512_set1_epi16(kC1p)), c.g);
    c.k2 = _mm512_maskz_mulhrs_epi16(~square, c.g, _mm512_set1_epi16(kC2));
    return c;
}

struct VecParams
{
    __m512i vshIn, vshFb, ash, amask, sign, zero;
    __mmask32 saw;
};

KVL_WIDE_TARGET inline VecParams paramsOf(const Opl3WideParams &b, unsigned v)
{
    VecParams p;
    p.vshIn = _mm512_load_si512(b.vShift[v]);
    p.vshFb = _mm512_add_epi16(p.vshIn, _mm512_set1_epi16(2));
    p.ash = _mm512_load_si512(b.argShift[v]);
    p.amask = _mm512_load_si512(b.argMask[v]);
    p.sign = _mm512_load_si512(b.signBit[v]);
    p.zero = _mm512_load_si512(b.zeroBit[v]);
    p.saw = b.kSaw[v];
    return p;
}

// One operator sample per lane. pv: the phase's sine argument, pq: its index
// word (index bits at 6..15); shifted and qadd: what the input adds to each
// (opEval makes them).
// Plain: every lane's wave is a full sine, a square or a log saw (no
// doubling, no silent part, negative in the second half). Dbl: some lane's
// wave runs at twice the phase, so shifts differ by lane.
template <bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET inline __m512i opCore(__m512i pv, __m512i pq, __m512i shifted, __m512i qadd, const VecParams &p,
                                      const Coef &c, __m512i unitRow)
{
    const __m512i v = _mm512_add_epi16(pv, shifted);
    const __m512i q = _mm512_add_epi16(pq, qadd);
    const __mmask32 live = Zero ? _mm512_testn_epi16_mask(q, p.zero) : (__mmask32)~0u;
    const __mmask32 neg = Plain ? _mm512_movepi16_mask(q)
                                : (Zero ? _mm512_mask_test_epi16_mask(live, q, p.sign) : _mm512_test_epi16_mask(q, p.sign));
    const __m512i w = _mm512_mulhrs_epi16(v, v);
    const __m512i a = _mm512_add_epi16(_mm512_mulhrs_epi16(w, c.k2), c.k1);
    __m512i y = _mm512_mulhrs_epi16(w, a);
    y = Zero ? _mm512_maskz_add_epi16(live, y, c.k0) : _mm512_add_epi16(y, c.k0);
    if(Saw)
    {
        // Log saw: 2^(-x/32), x the half-wave position, mirrored when negative.
        const __m512i m9 = _mm512_set1_epi16(0x1FF);
        __m512i x = _mm512_and_si512(_mm512_srli_epi16(q, 6), m9);
        x = _mm512_mask_sub_epi16(x, neg, m9, x);
        const __m512i e = _mm512_srlv_epi16(_mm512_permutexvar_epi16(x, unitRow), _mm512_srli_epi16(x, 5));
        y = _mm512_mask_mov_epi16(y, p.saw, _mm512_mulhrs_epi16(e, c.g));
    }
    // Negative half-waves are the one's complement (-1 chip unit).
    return _mm512_mask_sub_epi16(y, neg, _mm512_set1_epi16(-4), y);
}

// What an input adds to the argument: feedback in phase steps, or (Input)
// another operator's output in four times the chip's units, taken to whole
// phase steps as the chip does (this also keeps the argument off -32768,
// where the square would overflow).
template <bool Input, bool Dbl>
KVL_WIDE_TARGET inline __m512i shiftedOf(__m512i in, const VecParams &p)
{
    const __m512i shifted = Dbl ? _mm512_sllv_epi16(in, Input ? p.vshIn : p.vshFb)
                                : (Input ? _mm512_slli_epi16(in, 5) : _mm512_slli_epi16(in, 7));
    return Input ? _mm512_and_si512(shifted, Dbl ? p.amask : _mm512_set1_epi16((short)0xFF80)) : shifted;
}

template <bool Input>
KVL_WIDE_TARGET inline __m512i qaddOf(__m512i in)
{
    return Input ? _mm512_slli_epi16(in, 4) : _mm512_slli_epi16(in, 6);
}

template <bool Saw, bool Input, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET inline __m512i opEval(__m512i pv, __m512i pq, __m512i in, const VecParams &p, const Coef &c,
                                      __m512i unitRow)
{
    return opCore<Saw, Zero, Plain, Dbl>(pv, pq, shiftedOf<Input, Dbl>(in, p), qaddOf<Input>(in), p, c, unitRow);
}

// Two vectors of (frame, side) partial sums into one of pairwise sums.
KVL_WIDE_TARGET inline __m512i combine(__m512i a, __m512i b)
{
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    return _mm512_add_epi32(_mm512_permutex2var_epi32(a, even, b), _mm512_permutex2var_epi32(a, odd, b));
}

// Lane masks as vectors (all ones where the bit is set), for blends that
// need no mask register.
KVL_WIDE_TARGET inline __m512i laneMask(uint32_t bits)
{
    return _mm512_movm_epi16((__mmask32)bits);
}

// a where sel is set, else b.
KVL_WIDE_TARGET inline __m512i select(__m512i sel, __m512i a, __m512i b)
{
    return _mm512_ternarylogic_epi32(sel, a, b, 0xCA);
}

// The kernel's loop state and constants.
struct Kernel
{
    __m512i gainRow, unitRow, hiWords, back3, bias, fbsh;
    VecParams pa, pb;
    __m512i gLA, gRA, gLB, gRB;
    __m512i linkB, link3, left1A, right1A, right2A, left1B, right1B, right2B;
    __m512i pA0, pA1, pB0, pB1, sA0, sA1, sB0, sB1;
    __m512i o0, o1, a1, a2, b1, b2, attA, attB, stillA, stillB;
    Coef ca, cb;
    __mmask32 kFb, sqA, sqB;
    bool heardA;
};

// What a frame's first half (its phases and first operators, the feedback
// chains) leaves for its second half (the later operators and the mix).
struct Front
{
    __m512i pvA, pqA, pvB, pqB, outA1;
    Coef cb;
};

// Attenuation rows of frame f into the vectors' levels; returns the rows
// that changed (bit 0 first vector, bit 1 second). Frame 1 starts from the
// still values, later frames add changes.
template <bool Steady>
KVL_WIDE_TARGET __attribute__((always_inline)) inline unsigned takeRows(const Kernel &k, const Opl3WideBlock &b,
                                                                       unsigned f, __m512i &attA, __m512i &attB)
{
    const unsigned changed = f > 0 && (Steady ? f == 1 : true) ? b.changed[f] : 0;
    if(changed & 1)
        attA = _mm512_add_epi16(f == 1 ? k.stillA : attA, _mm512_load_si512(b.att[f][0]));
    else if(f == 1)
        attA = k.stillA;
    if(changed & 2)
        attB = _mm512_add_epi16(f == 1 ? k.stillB : attB, _mm512_load_si512(b.att[f][1]));
    else if(f == 1)
        attB = k.stillB;
    return changed;
}

// The frame's phases as sine arguments and index words; the phases step on.
template <bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline void phasesOf(Kernel &k, Front &o)
{
    o.pqA = _mm512_permutex2var_epi16(k.pA0, k.hiWords, k.pA1);
    o.pqB = _mm512_permutex2var_epi16(k.pB0, k.hiWords, k.pB1);
    k.pA0 = _mm512_add_epi32(k.pA0, k.sA0);
    k.pA1 = _mm512_add_epi32(k.pA1, k.sA1);
    k.pB0 = _mm512_add_epi32(k.pB0, k.sB0);
    k.pB1 = _mm512_add_epi32(k.pB1, k.sB1);
    const __m512i m7 = _mm512_set1_epi16((short)0xFF80);
    __m512i pvA = _mm512_sub_epi16(_mm512_and_si512(Dbl ? _mm512_sllv_epi16(o.pqA, k.pa.ash) : _mm512_slli_epi16(o.pqA, 1),
                                                    Dbl ? k.pa.amask : m7), k.bias);
    o.pvB = _mm512_sub_epi16(_mm512_and_si512(Dbl ? _mm512_sllv_epi16(o.pqB, k.pb.ash) : _mm512_slli_epi16(o.pqB, 1),
                                              Dbl ? k.pb.amask : m7), k.bias);
    // Keep the argument whole: re-associated, its bias would land on the chain.
    __asm__("" : "+v"(pvA));
    o.pvA = pvA;
}

template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline void front(Kernel &k, const Opl3WideBlock &b, unsigned f,
                                                                Front &o)
{
    const unsigned changed = takeRows<Steady>(k, b, f, k.attA, k.attB);
    if(changed & 1)
        k.ca = coefOf(k.attA, k.gainRow, k.sqA);
    if(changed & 2)
        k.cb = coefOf(k.attB, k.gainRow, k.sqB);
    phasesOf<Dbl>(k, o);
    const __m512i fb = _mm512_maskz_srav_epi16(k.kFb, _mm512_add_epi16(k.o0, k.o1), k.fbsh);
    o.outA1 = opEval<Saw, false, Zero, Plain, Dbl>(o.pvA, o.pqA, fb, k.pa, k.ca, k.unitRow);
    k.o0 = k.o1;
    k.o1 = o.outA1;
    o.cb = k.cb;
}

// One vector's partial sums: each output hears some lanes one or two
// frames late (h0 the frame's own outputs, h1 and h2 the two before).
KVL_WIDE_TARGET __attribute__((always_inline)) inline void mixVector(__m512i h0, __m512i h1, __m512i h2, __m512i left1,
                                                                    __m512i right1, __m512i right2, __m512i gl,
                                                                    __m512i gr, __m512i &sumL, __m512i &sumR)
{
    const __m512i l = select(left1, h1, h0);
    const __m512i r = select(right2, h2, select(right1, h1, h0));
    sumL = _mm512_add_epi32(sumL, _mm512_madd_epi16(l, gl));
    sumR = _mm512_add_epi32(sumR, _mm512_madd_epi16(r, gr));
}

// Left and right sums into the (frame, side) layout reduce8 takes.
KVL_WIDE_TARGET inline __m512i sidesOf(__m512i sumL, __m512i sumR)
{
    return _mm512_add_epi32(_mm512_shuffle_i64x2(sumL, sumR, 0x44), _mm512_shuffle_i64x2(sumL, sumR, 0xEE));
}

// The frame's second half; returns its (frame, side) partial sums.
template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline __m512i back(Kernel &k, const Front &o, unsigned f,
                                                                  int16_t (*keep)[2][32])
{
    const __m512i outA = o.outA1;
    const __m512i outB = opEval<Saw, true, Zero, Plain, Dbl>(o.pvB, o.pqB, _mm512_and_si512(k.linkB, outA), k.pb, o.cb, k.unitRow);
    if(keep)
    {
        _mm512_storeu_si512(keep[f][0], outA);
        _mm512_storeu_si512(keep[f][1], outB);
    }
    __m512i sumL = _mm512_setzero_si512(), sumR = _mm512_setzero_si512();
    mixVector(outB, k.b1, k.b2, k.left1B, k.right1B, k.right2B, k.gLB, k.gRB, sumL, sumR);
    if(k.heardA)
        mixVector(outA, k.a1, k.a2, k.left1A, k.right1A, k.right2A, k.gLA, k.gRA, sumL, sumR);
    k.a2 = k.a1;
    k.a1 = outA;
    k.b2 = k.b1;
    k.b1 = outB;
    return sidesOf(sumL, sumR);
}

// Eight frames' partial sums into their (left, right) pairs, saturated
// to the chip's units.
KVL_WIDE_TARGET inline __m512i reduce8(const __m512i *x)
{
    const __m512i y0 = combine(x[0], x[1]), y1 = combine(x[2], x[3]);
    const __m512i y2 = combine(x[4], x[5]), y3 = combine(x[6], x[7]);
    return _mm512_srai_epi32(combine(combine(y0, y1), combine(y2, y3)), 13);
}

KVL_WIDE_TARGET inline void kernelOf(Kernel &k, const Opl3WideParams &p, const Opl3WideBlock &b, int16_t (*hist)[32],
                                     int16_t (*prev)[2][32])
{
    const ExpRows &rows = expRows();
    k.gainRow = _mm512_load_si512(rows.gain);
    k.unitRow = _mm512_load_si512(rows.unit);
    {
        alignas(64) short idx[32], back[32];
        for(int j = 0; j < 32; ++j)
        {
            idx[j] = (short)(j < 16 ? 2 * j + 1 : 32 + 2 * (j - 16) + 1);
            back[j] = (short)(j >= 3 ? j - 3 : 0);
        }
        k.hiWords = _mm512_load_si512(idx);
        k.back3 = _mm512_load_si512(back);
    }
    k.bias = _mm512_set1_epi16(kArgBias);
    k.pa = paramsOf(p, 0);
    k.pb = paramsOf(p, 1);
    k.fbsh = _mm512_load_si512(p.fbShift);
    k.gLA = _mm512_load_si512(p.gainL[0]);
    k.gRA = _mm512_load_si512(p.gainR[0]);
    k.gLB = _mm512_load_si512(p.gainL[1]);
    k.gRB = _mm512_load_si512(p.gainR[1]);
    k.linkB = laneMask(p.kLinkB);
    k.left1A = laneMask(p.kLeft1[0]);
    k.right1A = laneMask(p.kRight1[0]);
    k.right2A = laneMask(p.kRight2[0]);
    k.left1B = laneMask(p.kLeft1[1]);
    k.right1B = laneMask(p.kRight1[1]);
    k.right2B = laneMask(p.kRight2[1]);
    k.pA0 = _mm512_load_si512(b.phase[0]);
    k.pA1 = _mm512_load_si512(b.phase[0] + 16);
    k.pB0 = _mm512_load_si512(b.phase[1]);
    k.pB1 = _mm512_load_si512(b.phase[1] + 16);
    k.sA0 = _mm512_load_si512(b.step[0]);
    k.sA1 = _mm512_load_si512(b.step[0] + 16);
    k.sB0 = _mm512_load_si512(b.step[1]);
    k.sB1 = _mm512_load_si512(b.step[1] + 16);
    k.o0 = _mm512_loadu_si512(hist[0]);
    k.o1 = _mm512_loadu_si512(hist[1]);
    k.a1 = _mm512_loadu_si512(prev[0][0]);
    k.a2 = _mm512_loadu_si512(prev[0][1]);
    k.b1 = _mm512_loadu_si512(prev[1][0]);
    k.b2 = _mm512_loadu_si512(prev[1][1]);
    k.heardA = p.heardA;
    k.kFb = p.kFb;
    k.link3 = laneMask(p.kLink3);
    k.sqA = p.kSquare[0];
    k.sqB = p.kSquare[1];
    {
        // Still lanes: level plus tremolo, within the envelope's range.
        const __m512i top = _mm512_set1_epi16(0x1FF);
        const __m512i lA = _mm512_load_si512(b.level[0]), lB = _mm512_load_si512(b.level[1]);
        const __m512i t0 = _mm512_set1_epi16((short)b.tremFirst), t1 = _mm512_set1_epi16((short)b.trem);
        k.stillA = _mm512_min_epu16(_mm512_mask_add_epi16(lA, p.kTrem[0], lA, t1), top);
        k.stillB = _mm512_min_epu16(_mm512_mask_add_epi16(lB, p.kTrem[1], lB, t1), top);
        const __m512i firstA = _mm512_min_epu16(_mm512_mask_add_epi16(lA, p.kTrem[0], lA, t0), top);
        const __m512i firstB = _mm512_min_epu16(_mm512_mask_add_epi16(lB, p.kTrem[1], lB, t0), top);
        k.attA = _mm512_mask_mov_epi16(firstA, b.slow[0], _mm512_load_si512(b.att[0][0]));
        k.attB = _mm512_mask_mov_epi16(firstB, b.slow[1], _mm512_load_si512(b.att[0][1]));
    }
    k.ca = coefOf(k.attA, k.gainRow, k.sqA);
    k.cb = coefOf(k.attB, k.gainRow, k.sqB);
}

KVL_WIDE_TARGET inline void storeKernel(const Kernel &k, Opl3WideBlock &b, int16_t (*hist)[32], int16_t (*prev)[2][32])
{
    _mm512_store_si512(b.phase[0], k.pA0);
    _mm512_store_si512(b.phase[0] + 16, k.pA1);
    _mm512_store_si512(b.phase[1], k.pB0);
    _mm512_store_si512(b.phase[1] + 16, k.pB1);
    _mm512_storeu_si512(hist[0], k.o0);
    _mm512_storeu_si512(hist[1], k.o1);
    _mm512_storeu_si512(prev[0][0], k.a1);
    _mm512_storeu_si512(prev[0][1], k.a2);
    _mm512_storeu_si512(prev[1][0], k.b1);
    _mm512_storeu_si512(prev[1][1], k.b2);
}

// The frames of a block in groups of eight, frame f + 1's first half
// going before frame f's second half so that the next feedback step need
// not wait for the rest of the frame. S supplies front(f, out) and
// back(in, f), which returns frame f's (frame, side) partial sums; cur holds
// frame 0's first half.
template <class S>
KVL_WIDE_TARGET __attribute__((always_inline)) inline void runFrames(S &s, Front &cur, unsigned frames, int32_t *lr)
{
    Front next;
    unsigned g = 0;
    for(; g + 8 < frames; g += 8)
    {
        __m512i x[8];
        // Unrolled, the partial sums stay in registers. Sanitizer builds
        // leave the loop rolled: unrolled and instrumented, this file takes
        // minutes to compile.
#if !KVL_WIDE_SANITIZED
#pragma GCC unroll 8
#endif
        for(unsigned j = 0; j < 8; ++j)
        {
            s.front(g + j + 1, next);
            x[j] = s.back(cur, g + j);
            cur = next;
        }
        _mm512_storeu_si512(lr + 2 * g, reduce8(x));
    }
    __m512i x[8];
    for(unsigned j = 0; j < 8; ++j)
    {
        const unsigned f = g + j;
        if(f >= frames)
        {
            x[j] = _mm512_setzero_si512();
            continue;
        }
        if(f + 1 < frames)
            s.front(f + 1, next);
        x[j] = s.back(cur, f);
        cur = next;
    }
    _mm512_mask_storeu_epi32(lr + 2 * g, (__mmask16)((1u << (2 * (frames - g))) - 1u), reduce8(x));
}

template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
struct TwoOpSteps
{
    Kernel &k;
    const Opl3WideBlock &b;
    int16_t (*keep)[2][32];
    KVL_WIDE_TARGET __attribute__((always_inline)) void front(unsigned f, Front &o)
    {
        ::front<Steady, Saw, Zero, Plain, Dbl>(k, b, f, o);
    }
    KVL_WIDE_TARGET __attribute__((always_inline)) __m512i back(const Front &o, unsigned f)
    {
        return ::back<Steady, Saw, Zero, Plain, Dbl>(k, o, f, keep);
    }
};

template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET void render(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32],
                            int16_t (*prev)[2][32], int32_t *lr, int16_t (*keep)[2][32])
{
    Kernel k;
    kernelOf(k, p, b, hist, prev);

    Front cur;
    front<Steady, Saw, Zero, Plain, Dbl>(k, b, 0, cur);
    TwoOpSteps<Steady, Saw, Zero, Plain, Dbl> steps = { k, b, keep };
    runFrames(steps, cur, frames, lr);
    storeKernel(k, b, hist, prev);
}

// Four-op blocks. A third operator hears the second of the same frame, and
// the fourth hears the third, so done in frame order a four-op voice is
// four operators in a row. Instead the lanes of third and fourth operators
// run kSkew frames behind the rest: then a step's first vector holds first
// operators (frame f) and third ones (frame f - kSkew, hearing second
// operators whose step is done), its second vector the second and fourth
// operators, and each frame takes two operator steps as a two-op frame
// does. The lag is more than one frame so that no step waits for the one
// before it. Frame m's mix is made at step m + kSkew; the block takes kSkew
// steps more than it has frames, whose first-lane work is dropped. The
// samples are those of frame order.
enum { kSkew = 3, kFourHist = kSkew + 2 };

// The four-op loop's own state: each vector's last outputs (0 = the step
// before) and its levels of the steps before (0 = the step before).
struct FourState
{
    __m512i skew;
    __m512i ha[kFourHist], hb[kFourHist];
    __m512i attA[kSkew], attB[kSkew];
};

template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline void frontFour(Kernel &k, FourState &s, const Opl3WideBlock &b,
                                                                    unsigned f, unsigned frames, Front &o)
{
    // The skewed lanes take the levels of frame f - kSkew (frames before 0
    // take 0's).
    __m512i attA = s.attA[0], attB = s.attB[0];
    unsigned changed = f < frames ? takeRows<Steady>(k, b, f, attA, attB) : 0;
    if(f > kSkew)
        changed |= Steady ? (f == kSkew + 1 ? b.changed[1] : 0) : b.changed[f - kSkew];
    if(changed & 1)
        k.ca = coefOf(select(s.skew, s.attA[kSkew - 1], attA), k.gainRow, k.sqA);
    if(changed & 2)
        k.cb = coefOf(select(s.skew, s.attB[kSkew - 1], attB), k.gainRow, k.sqB);
    for(unsigned j = kSkew - 1; j > 0; --j)
    {
        s.attA[j] = s.attA[j - 1];
        s.attB[j] = s.attB[j - 1];
    }
    s.attA[0] = attA;
    s.attB[0] = attB;
    phasesOf<Dbl>(k, o);
    // First operators hear their feedback, third ones the second operator
    // of the channel three lanes down, kSkew steps back.
    const __m512i fb = _mm512_maskz_srav_epi16(k.kFb, _mm512_add_epi16(k.o0, k.o1), k.fbsh);
    const __m512i in3 = _mm512_and_si512(k.link3, _mm512_permutexvar_epi16(k.back3, s.hb[kSkew - 2]));
    const __m512i shifted = _mm512_add_epi16(shiftedOf<false, Dbl>(fb, k.pa), shiftedOf<true, Dbl>(in3, k.pa));
    const __m512i qadd = _mm512_add_epi16(qaddOf<false>(fb), qaddOf<true>(in3));
    o.outA1 = opCore<Saw, Zero, Plain, Dbl>(o.pvA, o.pqA, shifted, qadd, k.pa, k.ca, k.unitRow);
    if(f < frames)
    {
        k.o0 = k.o1;
        k.o1 = o.outA1;
    }
    o.cb = k.cb;
}

// Step f's second half; returns frame f - kSkew's (frame, side) partial
// sums. The first kSkew steps (Early) mix nothing: their skewed lanes hold
// the frames before the block, taken from its history.
template <bool Early, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline __m512i backFour(Kernel &k, FourState &s, const Front &o,
                                                                      unsigned f, unsigned frames,
                                                                      int16_t (*keep)[2][32])
{
    __m512i outA = o.outA1;
    __m512i outB = opEval<Saw, true, Zero, Plain, Dbl>(o.pvB, o.pqB, _mm512_and_si512(k.linkB, outA), k.pb, o.cb, k.unitRow);
    __m512i sides = _mm512_setzero_si512();
    if(Early)
    {
        // Steps kSkew - 2 and kSkew - 1 stand for frames -2 and -1, which
        // the history holds kSkew - 1 steps back by now.
        outA = select(s.skew, s.ha[kSkew - 1], outA);
        outB = select(s.skew, s.hb[kSkew - 1], outB);
    }
    else
    {
        // Each lane's outputs of frame f - kSkew and the two before it.
        const __m512i hA0 = select(s.skew, outA, s.ha[kSkew - 1]), hA1 = select(s.skew, s.ha[0], s.ha[kSkew]);
        const __m512i hB0 = select(s.skew, outB, s.hb[kSkew - 1]), hB1 = select(s.skew, s.hb[0], s.hb[kSkew]);
        __m512i sumL = _mm512_setzero_si512(), sumR = _mm512_setzero_si512();
        mixVector(hB0, hB1, select(s.skew, s.hb[1], s.hb[kSkew + 1]), k.left1B, k.right1B, k.right2B, k.gLB, k.gRB,
                  sumL, sumR);
        if(k.heardA)
            mixVector(hA0, hA1, select(s.skew, s.ha[1], s.ha[kSkew + 1]), k.left1A, k.right1A, k.right2A, k.gLA,
                      k.gRA, sumL, sumR);
        sides = sidesOf(sumL, sumR);
        if(keep)
        {
            const __mmask32 skewed = _mm512_movepi16_mask(s.skew);
            _mm512_mask_storeu_epi16(keep[f - kSkew][0], skewed, outA);
            _mm512_mask_storeu_epi16(keep[f - kSkew][1], skewed, outB);
        }
    }
    if(keep && f < frames)
    {
        const __mmask32 first = ~_mm512_movepi16_mask(s.skew);
        _mm512_mask_storeu_epi16(keep[f][0], first, outA);
        _mm512_mask_storeu_epi16(keep[f][1], first, outB);
    }
    for(unsigned j = kFourHist - 1; j > 0; --j)
    {
        s.ha[j] = s.ha[j - 1];
        s.hb[j] = s.hb[j - 1];
    }
    s.ha[0] = outA;
    s.hb[0] = outB;
    return sides;
}

template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
struct FourOpSteps
{
    Kernel &k;
    FourState &s;
    const Opl3WideBlock &b;
    unsigned frames;
    int16_t (*keep)[2][32];
    KVL_WIDE_TARGET __attribute__((always_inline)) void front(unsigned m, Front &o)
    {
        frontFour<Steady, Saw, Zero, Plain, Dbl>(k, s, b, m + kSkew, frames, o);
    }
    KVL_WIDE_TARGET __attribute__((always_inline)) __m512i back(const Front &o, unsigned m)
    {
        return backFour<false, Saw, Zero, Plain, Dbl>(k, s, o, m + kSkew, frames, keep);
    }
};

// Phases of the given lanes, kSkew steps back.
KVL_WIDE_TARGET inline void stepBack(Kernel &k, uint32_t lanes)
{
    const __mmask16 lo = (__mmask16)lanes, hi = (__mmask16)(lanes >> 16);
    const __m512i n = _mm512_set1_epi32(kSkew);
    k.pA0 = _mm512_mask_sub_epi32(k.pA0, lo, k.pA0, _mm512_mullo_epi32(k.sA0, n));
    k.pA1 = _mm512_mask_sub_epi32(k.pA1, hi, k.pA1, _mm512_mullo_epi32(k.sA1, n));
    k.pB0 = _mm512_mask_sub_epi32(k.pB0, lo, k.pB0, _mm512_mullo_epi32(k.sB0, n));
    k.pB1 = _mm512_mask_sub_epi32(k.pB1, hi, k.pB1, _mm512_mullo_epi32(k.sB1, n));
}

template <bool Steady, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET void renderFour(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32],
                                int16_t (*prev)[2][32], int32_t *lr, int16_t (*keep)[2][32])
{
    Kernel k;
    kernelOf(k, p, b, hist, prev);
    k.linkB = laneMask(p.kLinkB | p.kLink4);
    FourState s;
    s.skew = laneMask(p.kOp3);
    stepBack(k, p.kOp3);
    for(unsigned j = 0; j < kSkew; ++j)
    {
        s.attA[j] = k.attA;
        s.attB[j] = k.attB;
    }
    for(unsigned j = 0; j < kFourHist; ++j)
        s.ha[j] = s.hb[j] = _mm512_setzero_si512();
    s.ha[0] = k.a1;
    s.ha[1] = k.a2;
    s.hb[0] = k.b1;
    s.hb[1] = k.b2;

    Front cur, next;
    frontFour<Steady, Saw, Zero, Plain, Dbl>(k, s, b, 0, frames, cur);
    for(unsigned t = 0; t < kSkew; ++t)
    {
        frontFour<Steady, Saw, Zero, Plain, Dbl>(k, s, b, t + 1, frames, next);
        backFour<true, Saw, Zero, Plain, Dbl>(k, s, cur, t, frames, keep);
        cur = next;
    }
    // Step m + kSkew makes frame m.
    FourOpSteps<Steady, Saw, Zero, Plain, Dbl> steps = { k, s, b, frames, keep };
    runFrames(steps, cur, frames, lr);

    // The first lanes ran kSkew steps past the block: take those back.
    stepBack(k, ~p.kOp3);
    k.a1 = select(s.skew, s.ha[0], s.ha[kSkew]);
    k.a2 = select(s.skew, s.ha[1], s.ha[kSkew + 1]);
    k.b1 = select(s.skew, s.hb[0], s.hb[kSkew]);
    k.b2 = select(s.skew, s.hb[1], s.hb[kSkew + 1]);
    // A third operator's feedback history is its own last outputs.
    k.o1 = select(s.skew, k.a1, k.o1);
    k.o0 = select(s.skew, k.a2, k.o0);
    storeKernel(k, b, hist, prev);
}

} // namespace

void opl3WideRender(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32],
                    int16_t (*prev)[2][32], int32_t *lr, int16_t (*keep)[2][32])
{
    typedef void (*Fn)(const Opl3WideParams &, Opl3WideBlock &, unsigned, int16_t(*)[32], int16_t(*)[2][32], int32_t *, int16_t(*)[2][32]);
    // Waves: plain; no doubled wave, with or without silent parts; doubled
    // ones, with or without.
#define KVL_WIDE_WAVES(fn, st, sw)                                                                    \
    fn<st, sw, false, true, false>, fn<st, sw, false, false, false>, fn<st, sw, true, false, false>,  \
        fn<st, sw, false, false, true>, fn<st, sw, true, false, true>
    static const Fn fns[40] = {
        KVL_WIDE_WAVES(render, false, false),     KVL_WIDE_WAVES(render, false, true),
        KVL_WIDE_WAVES(renderFour, false, false), KVL_WIDE_WAVES(renderFour, false, true),
        KVL_WIDE_WAVES(render, true, false),      KVL_WIDE_WAVES(render, true, true),
        KVL_WIDE_WAVES(renderFour, true, false),  KVL_WIDE_WAVES(renderFour, true, true),
    };
#undef KVL_WIDE_WAVES
    const unsigned waves = p.plain ? 0 : 1 + (p.zero ? 1 : 0) + (p.dbl ? 2 : 0);
    fns[5 * ((b.steady ? 4 : 0) | (p.fourOp ? 2 : 0) | (p.saw ? 1 : 0)) + waves](p, b, frames, hist, prev, lr, keep);
}

KVL_WIDE_TARGET void opl3WideClearRows(Opl3WideBlock &b, unsigned rows)
{
    const __m512i silent = _mm512_set1_epi16(0x1FF), zero = _mm512_setzero_si512();
    _mm512_store_si512(b.changed, zero);
    _mm512_store_si512(b.level[0], silent);
    _mm512_store_si512(b.level[1], silent);
    b.slow[0] = b.slow[1] = 0;
    for(unsigned f = 1; f < rows; ++f)
    {
        _mm512_store_si512(b.att[f][0], zero);
        _mm512_store_si512(b.att[f][1], zero);
    }
}

KVL_WIDE_TARGET void opl3WideClearChanges(Opl3WideBlock &b, unsigned from, unsigned to)
{
    const __m512i zero = _mm512_setzero_si512();
    for(unsigned f = from; f < to; ++f)
    {
        _mm512_store_si512(b.att[f][0], zero);
        _mm512_store_si512(b.att[f][1], zero);
    }
}

KVL_WIDE_TARGET void opl3WideStore(const int32_t *lr, unsigned frames, int16_t *out)
{
    for(unsigned f = 0; f < frames; f += 8)
    {
        const unsigned n = frames - f < 8 ? frames - f : 8;
        const __mmask16 k = (__mmask16)((1u << (2 * n)) - 1u);
        const __m512i v = _mm512_maskz_loadu_epi32(k, lr + 2 * f);
        _mm256_mask_storeu_epi16(out + 2 * f, k, _mm512_cvtsepi32_epi16(v));
    }
}

#else

void opl3WideClearRows(Opl3WideBlock &, unsigned)
{
}

void opl3WideClearChanges(Opl3WideBlock &, unsigned, unsigned)
{
}

void opl3WideStore(const int32_t *, unsigned, int16_t *)
{
}

void opl3WideRender(const Opl3WideParams &, Opl3WideBlock &, unsigned, int16_t (*)[32], int16_t (*)[2][32], int32_t *, int16_t (*)[2][32])
{
}

#endif
