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

struct ChainLane
{
    const uint16_t *wave, *env;
    int16_t *out;
    uint32_t phase, inc, incFirst, incLast;
    unsigned fbShift, ph;
    int older, last;
    bool restart;
};

template <unsigned G>
KVL_CHAIN_INLINE void chainStep(ChainLane *l, const uint16_t *expTab, size_t k)
{
    for(unsigned j = 0; j < G; ++j)
    {
        ChainLane &x = l[j];
        unsigned ph = (x.phase >> 9) & 0x3FF;
        x.phase += x.inc;
        int m = (x.older + x.last) >> x.fbShift;
        unsigned entry = x.wave[(ph + (unsigned)m) & 0x3FF];
        unsigned a = (entry & 0x1FFF) + ((unsigned)x.env[k] << 3);
        int16_t mag = (int16_t)(expTab[a & 0xFF] >> (a >> 8));
        int16_t v = (int16_t)(mag ^ -(int16_t)(entry >> 15));
        x.out[k] = v;
        x.older = x.last;
        x.last = v;
        x.ph = ph;
    }
}

// NAME<G>(s, expTab, vibSplit, n, fill) runs G chains through the block and
// fill(k) after frame k of every chain. A macro, so a caller of another
// instruction set can have its own copy and inline its fill.
#define KVL_DEFINE_CHAIN_LOOP(NAME, TARGET)                                                             \
    template <unsigned G, class Fill>                                                                   \
    TARGET KVL_CHAIN_INLINE void NAME(ChainLane *s, const uint16_t *expTab, size_t vibSplit, size_t n,  \
                                      Fill &fill)                                                       \
    {                                                                                                   \
        ChainLane l[G];                                                                                 \
        for(unsigned j = 0; j < G; ++j)                                                                 \
        {                                                                                               \
            l[j] = s[j];                                                                                \
            l[j].inc = l[j].incFirst;                                                                   \
        }                                                                                               \
        /* A restart can only come with the block's first step: the phase is                         \
           zeroed after the wave stage, then stepped. */                                                \
        for(unsigned j = 0; j < G; ++j)                                                                 \
        {                                                                                               \
            chainStep<1>(&l[j], expTab, 0);                                                             \
            if(l[j].restart)                                                                            \
                l[j].phase = l[j].inc;                                                                  \
        }                                                                                               \
        fill(0);                                                                                        \
        size_t k = 1;                                                                                   \
        for(; k < vibSplit; ++k)                                                                        \
        {                                                                                               \
            chainStep<G>(l, expTab, k);                                                                 \
            fill(k);                                                                                    \
        }                                                                                               \
        for(unsigned j = 0; j < G; ++j)                                                                 \
            l[j].inc = l[j].incLast;                                                                    \
        for(; k < n; ++k)                                                                               \
        {                                                                                               \
            chainStep<G>(l, expTab, k);                                                                 \
            fill(k);                                                                                    \
        }                                                                                               \
        for(unsigned j = 0; j < G; ++j)                                                                 \
            s[j] = l[j];                                                                                \
    }

#endif
