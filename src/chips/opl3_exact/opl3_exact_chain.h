// Feedback chains side by side, whatever their envelope does: each one reads
// its attenuation per frame from env, so all kinds share one loop. Shared by
// the scalar renderer and the vector kernels, which fill the chains' waits
// with other work.
#ifndef KORVEL_OPL3_EXACT_CHAIN_H
#define KORVEL_OPL3_EXACT_CHAIN_H

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) || defined(__clang__)
#define KVL_CHAIN_INLINE inline __attribute__((always_inline))
#else
#define KVL_CHAIN_INLINE inline
#endif

#if defined(__clang__)
#define KVL_CHAIN_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define KVL_CHAIN_UNROLL _Pragma("GCC unroll 8")
#else
#define KVL_CHAIN_UNROLL
#endif

struct ChainLane
{
    const uint16_t *wave, *env;
    int16_t *out;
    uint32_t phase, incFirst, incLast;
    unsigned fbShift, ph; // ph out: the phase the last frame used
    int older, last;
    bool restart;
};

// One frame of one chain. expFull is the exponent stage for every
// attenuation a chain can reach (expFull[a] = the chip's 2^-a): one load
// where the ROM takes a mask, a load and a shift.
KVL_CHAIN_INLINE void chainStep(uint32_t &phase, uint32_t inc, int &older, int &last, unsigned fbShift,
                                const uint16_t *wave, const uint16_t *expFull, unsigned env, int16_t *out)
{
    unsigned idx = ((phase >> 9) + (unsigned)((older + last) >> fbShift)) & 0x3FF;
    phase += inc;
    int entry = (int16_t)wave[idx];
    int v = expFull[(entry & 0x1FFF) + (env << 3)] ^ (entry >> 15);
    *out = (int16_t)v;
    older = last;
    last = v;
}

// NAME<G>(s, expFull, vibSplit, n, fill) runs G chains through the block and
// fill(k) after frame k of every chain. The chains' state lives in local
// arrays, unrolled, so it stays in registers from frame to frame. A macro,
// so a caller of another instruction set can have its own copy and inline
// its fill.
#define KVL_DEFINE_CHAIN_LOOP(NAME, TARGET)                                                                    \
    template <unsigned G, class Fill>                                                                          \
    TARGET KVL_CHAIN_INLINE void NAME(ChainLane *s, const uint16_t *expFull, size_t vibSplit, size_t n,        \
                                      Fill &fill)                                                              \
    {                                                                                                          \
        uint32_t phase[G], inc[G];                                                                             \
        int older[G], last[G];                                                                                 \
        unsigned shift[G], ph[G];                                                                              \
        const uint16_t *wave[G], *env[G];                                                                      \
        int16_t *out[G];                                                                                       \
        KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                       \
        {                                                                                                      \
            phase[j] = s[j].phase, inc[j] = s[j].incFirst;                                                     \
            older[j] = s[j].older, last[j] = s[j].last, shift[j] = s[j].fbShift;                               \
            wave[j] = s[j].wave, env[j] = s[j].env, out[j] = s[j].out;                                         \
        }                                                                                                      \
        /* A restart can only come with the block's first step: the phase is                                \
           zeroed after the wave stage, then stepped. */                                                       \
        KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                       \
        {                                                                                                      \
            ph[j] = (phase[j] >> 9) & 0x3FF;                                                                   \
            chainStep(phase[j], inc[j], older[j], last[j], shift[j], wave[j], expFull, env[j][0], out[j]);     \
            if(s[j].restart)                                                                                   \
                phase[j] = inc[j];                                                                             \
        }                                                                                                      \
        fill(0);                                                                                               \
        size_t k = 1;                                                                                          \
        for(int part = 0; part < 2; ++part)                                                                    \
        {                                                                                                      \
            const size_t end = part ? n : (vibSplit < n ? vibSplit : n);                                       \
            for(; k < end; ++k)                                                                                \
            {                                                                                                  \
                KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                               \
                    chainStep(phase[j], inc[j], older[j], last[j], shift[j], wave[j], expFull, env[j][k],      \
                              out[j] + k);                                                                     \
                fill(k);                                                                                       \
            }                                                                                                  \
            KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                   \
                inc[j] = s[j].incLast;                                                                         \
        }                                                                                                      \
        /* The phase the last frame used (frame 0's is kept: a restart moves it). */                        \
        KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                       \
        {                                                                                                      \
            if(n > 1)                                                                                          \
                ph[j] = ((phase[j] - (n - 1 < vibSplit ? s[j].incFirst : s[j].incLast)) >> 9) & 0x3FF;         \
            s[j].phase = phase[j], s[j].older = older[j], s[j].last = last[j], s[j].ph = ph[j];                \
        }                                                                                                      \
    }

#endif
