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
// word (index bits at 6..15), in: the input, feedback in phase steps or
// (Input) another operator's output in four times the chip's units, taken
// to whole phase steps as the chip does (this also keeps the argument off
// -32768, where the square would overflow).
// Plain: every lane's wave is a full sine, a square or a log saw (no
// doubling, no silent part, negative in the second half). Dbl: some lane's
// wave runs at twice the phase, so shifts differ by lane.
template <bool Saw, bool Input, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET inline __m512i opEval(__m512i pv, __m512i pq, __m512i in, const VecParams &p, const Coef &c,
                                      __m512i unitRow)
{
    __m512i shifted = Dbl ? _mm512_sllv_epi16(in, Input ? p.vshIn : p.vshFb)
                          : (Input ? _mm512_slli_epi16(in, 5) : _mm512_slli_epi16(in, 7));
    if(Input)
        shifted = _mm512_and_si512(shifted, Dbl ? p.amask : _mm512_set1_epi16((short)0xFF80));
    const __m512i v = _mm512_add_epi16(pv, shifted);
    const __m512i q = _mm512_add_epi16(pq, Input ? _mm512_slli_epi16(in, 4) : _mm512_slli_epi16(in, 6));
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

// The kernel's loop state and constants; one frame is step().
struct Kernel
{
    __m512i gainRow, unitRow, hiWords, back3, bias, fbsh;
    VecParams pa, pb;
    __m512i gLA, gRA, gLB, gRB;
    __m512i linkB, link3, link4, op3, op4, left1A, right1A, right2A, left1B, right1B, right2B;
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
    Coef ca, cb;
};

template <bool Steady, bool FourOp, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline void front(Kernel &k, const Opl3WideBlock &b, unsigned f,
                                                                Front &o)
{
    // Frame 1 starts from the still values; later frames add changes.
    const unsigned changed = f > 0 && (Steady ? f == 1 : true) ? b.changed[f] : 0;
    if(changed & 1)
    {
        k.attA = _mm512_add_epi16(f == 1 ? k.stillA : k.attA, _mm512_load_si512(b.att[f][0]));
        k.ca = coefOf(k.attA, k.gainRow, k.sqA);
    }
    else if(f == 1)
        k.attA = k.stillA;
    if(changed & 2)
    {
        k.attB = _mm512_add_epi16(f == 1 ? k.stillB : k.attB, _mm512_load_si512(b.att[f][1]));
        k.cb = coefOf(k.attB, k.gainRow, k.sqB);
    }
    else if(f == 1)
        k.attB = k.stillB;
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

    const __m512i fb = _mm512_maskz_srav_epi16(k.kFb, _mm512_add_epi16(k.o0, k.o1), k.fbsh);
    o.outA1 = opEval<Saw, false, Zero, Plain, Dbl>(pvA, o.pqA, fb, k.pa, k.ca, k.unitRow);
    k.o0 = k.o1;
    k.o1 = o.outA1;
    o.ca = k.ca;
    o.cb = k.cb;
}

// The frame's second half; returns its (frame, side) partial sums.
template <bool Steady, bool FourOp, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET __attribute__((always_inline)) inline __m512i back(Kernel &k, const Front &o, unsigned f,
                                                                  int16_t (*keep)[2][32])
{
    const __m512i outA1 = o.outA1;
    __m512i outB = opEval<Saw, true, Zero, Plain, Dbl>(o.pvB, o.pqB, _mm512_and_si512(k.linkB, outA1), k.pb, o.cb, k.unitRow);
    __m512i outA = outA1;
    if(FourOp)
    {
        // Second halves of four-op voices: operator 3 hears 2, 4 hears 3.
        const __m512i in3 = _mm512_and_si512(k.link3, _mm512_permutexvar_epi16(k.back3, outB));
        outA = select(k.op3, opEval<Saw, true, Zero, Plain, Dbl>(o.pvA, o.pqA, in3, k.pa, o.ca, k.unitRow), outA1);
        const __m512i in4 = _mm512_and_si512(k.link4, outA);
        outB = select(k.op4, opEval<Saw, true, Zero, Plain, Dbl>(o.pvB, o.pqB, in4, k.pb, o.cb, k.unitRow), outB);
    }
    if(keep)
    {
        _mm512_storeu_si512(keep[f][0], outA);
        _mm512_storeu_si512(keep[f][1], outB);
    }

    // Each output hears some lanes one or two frames late.
    const __m512i lB = select(k.left1B, k.b1, outB);
    const __m512i rB = select(k.right2B, k.b2, select(k.right1B, k.b1, outB));
    __m512i sumL = _mm512_madd_epi16(lB, k.gLB), sumR = _mm512_madd_epi16(rB, k.gRB);
    if(k.heardA)
    {
        const __m512i lA = select(k.left1A, k.a1, outA);
        const __m512i rA = select(k.right2A, k.a2, select(k.right1A, k.a1, outA));
        sumL = _mm512_add_epi32(sumL, _mm512_madd_epi16(lA, k.gLA));
        sumR = _mm512_add_epi32(sumR, _mm512_madd_epi16(rA, k.gRA));
    }
    k.a2 = k.a1;
    k.a1 = outA;
    k.b2 = k.b1;
    k.b1 = outB;
    return _mm512_add_epi32(_mm512_shuffle_i64x2(sumL, sumR, 0x44), _mm512_shuffle_i64x2(sumL, sumR, 0xEE));
}

// Eight frames' partial sums into their (left, right) pairs, saturated
// to the chip's units.
KVL_WIDE_TARGET inline __m512i reduce8(const __m512i *x)
{
    const __m512i y0 = combine(x[0], x[1]), y1 = combine(x[2], x[3]);
    const __m512i y2 = combine(x[4], x[5]), y3 = combine(x[6], x[7]);
    return _mm512_srai_epi32(combine(combine(y0, y1), combine(y2, y3)), 13);
}

template <bool Steady, bool FourOp, bool Saw, bool Zero, bool Plain, bool Dbl>
KVL_WIDE_TARGET void render(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32],
                            int16_t (*prev)[2][32], int32_t *lr, int16_t (*keep)[2][32])
{
    const ExpRows &rows = expRows();
    Kernel k;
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
    k.link4 = laneMask(p.kLink4);
    k.op3 = laneMask(p.kOp3);
    k.op4 = laneMask(p.kOp4);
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

    // Frame f + 1's first half goes before frame f's second half, so that
    // the next feedback step need not wait for the rest of the frame.
    Front cur, next;
    front<Steady, FourOp, Saw, Zero, Plain, Dbl>(k, b, 0, cur);
    unsigned g = 0;
    for(; g + 8 < frames; g += 8)
    {
        __m512i x[8];
#pragma GCC unroll 8
        for(unsigned j = 0; j < 8; ++j)
        {
            front<Steady, FourOp, Saw, Zero, Plain, Dbl>(k, b, g + j + 1, next);
            x[j] = back<Steady, FourOp, Saw, Zero, Plain, Dbl>(k, cur, g + j, keep);
            cur = next;
        }
        _mm512_storeu_si512(lr + 2 * g, reduce8(x));
    }
    {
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
                front<Steady, FourOp, Saw, Zero, Plain, Dbl>(k, b, f + 1, next);
            x[j] = back<Steady, FourOp, Saw, Zero, Plain, Dbl>(k, cur, f, keep);
            cur = next;
        }
        _mm512_mask_storeu_epi32(lr + 2 * g, (__mmask16)((1u << (2 * (frames - g))) - 1u), reduce8(x));
    }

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

} // namespace

void opl3WideRender(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32],
                    int16_t (*prev)[2][32], int32_t *lr, int16_t (*keep)[2][32])
{
    typedef void (*Fn)(const Opl3WideParams &, Opl3WideBlock &, unsigned, int16_t(*)[32], int16_t(*)[2][32], int32_t *, int16_t(*)[2][32]);
    // Waves: plain; no doubled wave, with or without silent parts; doubled
    // ones, with or without.
#define KVL_WIDE_WAVES(st, fo, sw)                                                                    \
    render<st, fo, sw, false, true, false>, render<st, fo, sw, false, false, false>,                 \
        render<st, fo, sw, true, false, false>, render<st, fo, sw, false, false, true>,              \
        render<st, fo, sw, true, false, true>
    static const Fn fns[40] = {
        KVL_WIDE_WAVES(false, false, false), KVL_WIDE_WAVES(false, false, true),
        KVL_WIDE_WAVES(false, true, false),  KVL_WIDE_WAVES(false, true, true),
        KVL_WIDE_WAVES(true, false, false),  KVL_WIDE_WAVES(true, false, true),
        KVL_WIDE_WAVES(true, true, false),   KVL_WIDE_WAVES(true, true, true),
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
