// SPDX-License-Identifier: MIT
// The floor under any fast core that keeps the chip's operator feedback: a
// first operator's next sample needs its last two, so every frame waits for
// one feedback step, however many channels run side by side. This measures
// one step of all 32 lanes at once, in three forms:
//   kernel   the fast core's AVX-512 form (degree-4 polynomial sine, gain);
//   table128 a 128-entry quarter-wave table in registers, times the gain;
//   bare     a 64-entry table times the gain, with the sign: about the least
//            a step can do and still sound like the chip.
// items_per_second is then the most frames per second such a core could
// make, before any other operator, envelope or mix is counted.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "chips/cpu_features.h"

#if KVL_HAVE_AVX2_PATH
#include <immintrin.h>

namespace
{

enum Form { kKernel, kTable128, kBare };

template <int F>
KVL_TARGET_AVX512BW __attribute__((noinline)) __m512i chain(__m512i o0, __m512i o1, __m512i pv, __m512i step,
                                                            __m512i fbsh, __m512i c0, __m512i c1, __m512i c2,
                                                            __m512i c3, long n)
{
    const __m512i minus4 = _mm512_set1_epi16(-4);
    for(long i = 0; i < n; ++i)
    {
        const __m512i fb = _mm512_srav_epi16(_mm512_add_epi16(o0, o1), fbsh);
        __m512i y;
        __mmask32 neg;
        if(F == kKernel)
        {
            const __m512i v = _mm512_add_epi16(pv, _mm512_slli_epi16(fb, 7));
            neg = _mm512_movepi16_mask(_mm512_add_epi16(pv, _mm512_slli_epi16(fb, 6)));
            const __m512i w = _mm512_mulhrs_epi16(v, v);
            y = _mm512_add_epi16(_mm512_mulhrs_epi16(w, _mm512_add_epi16(_mm512_mulhrs_epi16(w, c2), c1)), c0);
        }
        else
        {
            const __m512i x = _mm512_add_epi16(pv, fb);
            neg = _mm512_movepi16_mask(x);
            __m512i s = _mm512_permutex2var_epi16(c0, x, c1);
            if(F == kTable128)
                s = _mm512_mask_mov_epi16(s, _mm512_test_epi16_mask(x, _mm512_set1_epi16(64)),
                                          _mm512_permutex2var_epi16(c2, x, c3));
            y = _mm512_mulhrs_epi16(s, step);
        }
        y = _mm512_mask_sub_epi16(y, neg, minus4, y);
        o0 = o1;
        o1 = y;
        pv = _mm512_add_epi16(pv, step);
    }
    return _mm512_add_epi16(o0, o1);
}

template <int F>
KVL_TARGET_AVX512BW void runChain(benchmark::State &state)
{
    if(!kvlCpuHasAvx512bw())
    {
        state.SkipWithError("no AVX-512BW on this CPU");
        return;
    }
    long n = 1 << 20;
    __m512i a = _mm512_set1_epi16(3), b = _mm512_set1_epi16(5), s = _mm512_set1_epi16(77);
    __m512i sh = _mm512_set1_epi16(3);
    for(auto _ : state)
    {
        // Unknown to the compiler, so the chain cannot be folded.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(sh);
        __m512i r = chain<F>(a, b, a, s, sh, a, b, s, sh, n);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_ChainKernel(benchmark::State &state)
{
    runChain<kKernel>(state);
}
void BM_ChainTable128(benchmark::State &state)
{
    runChain<kTable128>(state);
}
void BM_ChainBare(benchmark::State &state)
{
    runChain<kBare>(state);
}

} // namespace

BENCHMARK(BM_ChainKernel)->Name("feedback_step/kernel")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainTable128)->Name("feedback_step/table128")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainBare)->Name("feedback_step/bare")->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_MAIN();
