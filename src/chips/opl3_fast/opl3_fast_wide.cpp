// Opl3Fast's AVX-512 block kernel (see opl3_fast_wide.h).
#include "opl3_fast_wide.h"

#include "chips/cpu_features.h"

#if KVL_HAVE_AVX2_PATH
// GCC 12 takes the intrinsics' undefined placeholders for uninitialised use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace
{

// cos(pi/2 v) ~ c0 + c1 v^2 + c2 v^4 on [-1, 1] (least squares; 65 dB),
// in Q15: c1 as (c1 + 1), which fits.
const short kC0 = 32754, kC1p = -7366, kC2 = 7423;
// Sine argument (2r - 511) * 64 for the half-wave position r: r << 7 minus this.
const short kArgBias = 32704;

// Q15 exponent steps 2^(-i/32) (log saw), and the gain at full level in
// the kernel's units (4 x 4084) times the same steps.
struct ExpRows
{
    alignas(64) short unit[32];
    alignas(64) short gain[32];
    ExpRows()
    {
        // 2^(-i/32) to 16 bits, from the square roots down (no libm needed).
        double v = 1.0;
        const double r = 0.97857206208770013; // 2^(-1/32)
        for(int i = 0; i < 32; ++i, v *= r)
        {
            unit[i] = (short)(32767.0 * v + 0.5);
            gain[i] = (short)(16336.0 * v + 0.5);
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

#define KVL_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

KVL_WIDE_TARGET inline Coef coefOf(__m512i att, __m512i gainRow, __mmask32 square)
{
    Coef c;
    c.g = _mm512_srlv_epi16(_mm512_permutexvar_epi16(att, gainRow), _mm512_srli_epi16(att, 5));
    c.k0 = _mm512_mask_mov_epi16(_mm512_mulhrs_epi16(c.g, _mm512_set1_epi16(kC0)), square, c.g);
    c.k1 = _mm512_maskz_sub_epi16(~square, _mm512_mulhrs_epi16(c.g, _mm512_set1_epi16(kC1p)), c.g);
    c.k2 = _mm512_maskz_mulhrs_epi16(~square, c.g, _mm512_set1_epi16(kC2));
    return c;
}

struct VecParams
{
    __m512i vsh, qsh, ash, amask, sign, zero;
    __mmask32 saw;
};

KVL_WIDE_TARGET inline VecParams paramsOf(const Opl3WideParams &b, unsigned v)
{
    VecParams p;
    p.vsh = _mm512_load_si512(b.vShift[v]);
    p.qsh = _mm512_load_si512(b.qShift[v]);
    p.ash = _mm512_load_si512(b.argShift[v]);
    p.amask = _mm512_load_si512(b.argMask[v]);
    p.sign = _mm512_load_si512(b.signBit[v]);
    p.zero = _mm512_load_si512(b.zeroBit[v]);
    p.saw = b.kSaw[v];
    return p;
}

// One operator sample per lane. pv: the phase's sine argument, pq: its index
// word (index bits at 6..15), in: the input in the units vsh/qsh expect.
// Input: in is another operator's output (four times the chip's units),
// taken to whole phase steps as the chip does (this also keeps the
// argument off -32768, where the square would overflow).
template <bool Saw, bool Input>
KVL_WIDE_TARGET inline __m512i opEval(__m512i pv, __m512i pq, __m512i in, const VecParams &p, const Coef &c,
                                      __m512i unitRow)
{
    __m512i shifted = _mm512_sllv_epi16(in, p.vsh);
    if(Input)
        shifted = _mm512_and_si512(shifted, p.amask);
    const __m512i v = _mm512_add_epi16(pv, shifted);
    const __m512i q = _mm512_add_epi16(pq, _mm512_sllv_epi16(in, p.qsh));
    const __mmask32 live = _mm512_testn_epi16_mask(q, p.zero);
    const __mmask32 neg = _mm512_mask_test_epi16_mask(live, q, p.sign);
    const __m512i w = _mm512_mulhrs_epi16(v, v);
    const __m512i a = _mm512_add_epi16(_mm512_mulhrs_epi16(w, c.k2), c.k1);
    __m512i y = _mm512_maskz_add_epi16(live, _mm512_mulhrs_epi16(w, a), c.k0);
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

template <bool Steady, bool FourOp, bool Saw>
KVL_WIDE_TARGET void render(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32], int16_t (*prev)[2][32],
                            int32_t *lr, int16_t (*keep)[2][32])
{
    const ExpRows &rows = expRows();
    const __m512i gainRow = _mm512_load_si512(rows.gain), unitRow = _mm512_load_si512(rows.unit);
    __m512i hiWords;
    {
        alignas(64) short idx[32];
        for(int j = 0; j < 32; ++j)
            idx[j] = (short)(j < 16 ? 2 * j + 1 : 32 + 2 * (j - 16) + 1);
        hiWords = _mm512_load_si512(idx);
    }
    __m512i back3;
    {
        alignas(64) short idx[32];
        for(int j = 0; j < 32; ++j)
            idx[j] = (short)(j >= 3 ? j - 3 : 0);
        back3 = _mm512_load_si512(idx);
    }
    const __m512i bias = _mm512_set1_epi16(kArgBias);
    const VecParams pa = paramsOf(p, 0), pb = paramsOf(p, 1);
    const __m512i fbsh = _mm512_load_si512(p.fbShift);
    const __m512i gLA = _mm512_load_si512(p.gainL[0]), gRA = _mm512_load_si512(p.gainR[0]);
    const __m512i gLB = _mm512_load_si512(p.gainL[1]), gRB = _mm512_load_si512(p.gainR[1]);
    __m512i pA0 = _mm512_load_si512(b.phase[0]), pA1 = _mm512_load_si512(b.phase[0] + 16);
    __m512i pB0 = _mm512_load_si512(b.phase[1]), pB1 = _mm512_load_si512(b.phase[1] + 16);
    const __m512i sA0 = _mm512_load_si512(b.step[0]), sA1 = _mm512_load_si512(b.step[0] + 16);
    const __m512i sB0 = _mm512_load_si512(b.step[1]), sB1 = _mm512_load_si512(b.step[1] + 16);
    __m512i o0 = _mm512_loadu_si512(hist[0]), o1 = _mm512_loadu_si512(hist[1]);
    __m512i a1 = _mm512_loadu_si512(prev[0][0]), a2 = _mm512_loadu_si512(prev[0][1]);
    __m512i b1 = _mm512_loadu_si512(prev[1][0]), b2 = _mm512_loadu_si512(prev[1][1]);
    const bool heardA = p.heardA;
    const __mmask32 kFb = p.kFb, kLinkB = p.kLinkB, kLink3 = p.kLink3, kLink4 = p.kLink4;
    const __mmask32 kOp3 = p.kOp3, kOp4 = p.kOp4, sqA = p.kSquare[0], sqB = p.kSquare[1];
    const __mmask32 l1A = p.kLeft1[0], r1A = p.kRight1[0], r2A = p.kRight2[0];
    const __mmask32 l1B = p.kLeft1[1], r1B = p.kRight1[1], r2B = p.kRight2[1];
    __m512i attA = _mm512_load_si512(b.att[0][0]), attB = _mm512_load_si512(b.att[0][1]);
    Coef ca = coefOf(attA, gainRow, sqA);
    Coef cb = coefOf(attB, gainRow, sqB);

    for(unsigned g = 0; g < frames; g += 8)
    {
        __m512i x[8];
        for(unsigned k = 0; k < 8; ++k)
        {
            const unsigned f = g + k;
            if(f >= frames)
            {
                x[k] = _mm512_setzero_si512();
                continue;
            }
            if(Steady ? f == 1 : f > 0)
            {
                attA = _mm512_add_epi16(attA, _mm512_load_si512(b.att[f][0]));
                attB = _mm512_add_epi16(attB, _mm512_load_si512(b.att[f][1]));
                ca = coefOf(attA, gainRow, sqA);
                cb = coefOf(attB, gainRow, sqB);
            }
            const __m512i pqA = _mm512_permutex2var_epi16(pA0, hiWords, pA1);
            const __m512i pqB = _mm512_permutex2var_epi16(pB0, hiWords, pB1);
            pA0 = _mm512_add_epi32(pA0, sA0);
            pA1 = _mm512_add_epi32(pA1, sA1);
            pB0 = _mm512_add_epi32(pB0, sB0);
            pB1 = _mm512_add_epi32(pB1, sB1);
            const __m512i pvA = _mm512_sub_epi16(_mm512_and_si512(_mm512_sllv_epi16(pqA, pa.ash), pa.amask), bias);
            const __m512i pvB = _mm512_sub_epi16(_mm512_and_si512(_mm512_sllv_epi16(pqB, pb.ash), pb.amask), bias);

            // First operators: the feedback chains.
            const __m512i fb = _mm512_maskz_srav_epi16(kFb, _mm512_add_epi16(o0, o1), fbsh);
            const __m512i outA1 = opEval<Saw, false>(pvA, pqA, fb, pa, ca, unitRow);
            o0 = o1;
            o1 = outA1;
            __m512i outB = opEval<Saw, true>(pvB, pqB, _mm512_maskz_mov_epi16(kLinkB, outA1), pb, cb, unitRow);
            __m512i outA = outA1;
            if(FourOp)
            {
                // Second halves of four-op voices: operator 3 hears 2, 4 hears 3.
                const __m512i in3 = _mm512_maskz_permutexvar_epi16(kLink3, back3, outB);
                outA = _mm512_mask_mov_epi16(outA1, kOp3, opEval<Saw, true>(pvA, pqA, in3, pa, ca, unitRow));
                const __m512i in4 = _mm512_maskz_mov_epi16(kLink4, outA);
                outB = _mm512_mask_mov_epi16(outB, kOp4, opEval<Saw, true>(pvB, pqB, in4, pb, cb, unitRow));
            }
            if(keep)
            {
                _mm512_storeu_si512(keep[f][0], outA);
                _mm512_storeu_si512(keep[f][1], outB);
            }

            // Each output hears some lanes one or two frames late.
            const __m512i lB = _mm512_mask_mov_epi16(outB, l1B, b1);
            const __m512i rB = _mm512_mask_mov_epi16(_mm512_mask_mov_epi16(outB, r1B, b1), r2B, b2);
            __m512i sumL = _mm512_madd_epi16(lB, gLB), sumR = _mm512_madd_epi16(rB, gRB);
            if(heardA)
            {
                const __m512i lA = _mm512_mask_mov_epi16(outA, l1A, a1);
                const __m512i rA = _mm512_mask_mov_epi16(_mm512_mask_mov_epi16(outA, r1A, a1), r2A, a2);
                sumL = _mm512_add_epi32(sumL, _mm512_madd_epi16(lA, gLA));
                sumR = _mm512_add_epi32(sumR, _mm512_madd_epi16(rA, gRA));
            }
            a2 = a1;
            a1 = outA;
            b2 = b1;
            b1 = outB;
            x[k] = _mm512_add_epi32(_mm512_shuffle_i64x2(sumL, sumR, 0x44), _mm512_shuffle_i64x2(sumL, sumR, 0xEE));
        }
        const __m512i y0 = combine(x[0], x[1]), y1 = combine(x[2], x[3]);
        const __m512i y2 = combine(x[4], x[5]), y3 = combine(x[6], x[7]);
        const __m512i out = _mm512_srai_epi32(combine(combine(y0, y1), combine(y2, y3)), 13);
        const unsigned n = frames - g < 8 ? frames - g : 8;
        _mm512_mask_storeu_epi32(lr + 2 * g, (__mmask16)((1u << (2 * n)) - 1u), out);
    }

    _mm512_store_si512(b.phase[0], pA0);
    _mm512_store_si512(b.phase[0] + 16, pA1);
    _mm512_store_si512(b.phase[1], pB0);
    _mm512_store_si512(b.phase[1] + 16, pB1);
    _mm512_storeu_si512(hist[0], o0);
    _mm512_storeu_si512(hist[1], o1);
    _mm512_storeu_si512(prev[0][0], a1);
    _mm512_storeu_si512(prev[0][1], a2);
    _mm512_storeu_si512(prev[1][0], b1);
    _mm512_storeu_si512(prev[1][1], b2);
}

} // namespace

void opl3WideRender(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32],
                    int16_t (*prev)[2][32], int32_t *lr, int16_t (*keep)[2][32])
{
    typedef void (*Fn)(const Opl3WideParams &, Opl3WideBlock &, unsigned, int16_t(*)[32], int16_t(*)[2][32], int32_t *, int16_t(*)[2][32]);
    static const Fn fns[8] = {
        render<false, false, false>, render<false, false, true>, render<false, true, false>, render<false, true, true>,
        render<true, false, false>, render<true, false, true>, render<true, true, false>, render<true, true, true>,
    };
    fns[(b.steady ? 4 : 0) | (p.fourOp ? 2 : 0) | (p.saw ? 1 : 0)](p, b, frames, hist, prev, lr, keep);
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

void opl3WideStore(const int32_t *, unsigned, int16_t *)
{
}

void opl3WideRender(const Opl3WideParams &, Opl3WideBlock &, unsigned, int16_t (*)[32], int16_t (*)[2][32], int32_t *, int16_t (*)[2][32])
{
}

#endif
