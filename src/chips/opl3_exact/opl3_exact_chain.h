// SPDX-License-Identifier: MIT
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

// The rows a chain reads, kChainRow frames each: chain j's phase index
// (bits 9-18 of the phase each frame sees) at rows + 2j * kChainRow, its
// attenuation at rows + (2j + 1) * kChainRow. One base and fixed offsets
// leave the registers to the chains' state.
enum { kChainRow = 640 };

struct ChainLane
{
    const uint16_t *wave;
    int16_t *out;
    unsigned fbShift;
    int older, last;
};

// One frame of one chain. wave is the chain form of the wave table (the
// inversion in bit 13) and expSigned the exponent stage with the inversion
// for every attenuation: two loads from the phase to the output.
KVL_CHAIN_INLINE void chainStep(unsigned ph, int &older, int &last, unsigned fbShift, const uint16_t *wave,
                                const int16_t *expSigned, unsigned env, int16_t *out)
{
    unsigned idx = (ph + (unsigned)((older + last) >> fbShift)) & 0x3FF;
    int v = expSigned[wave[idx] + (env << 3)];
    *out = (int16_t)v;
    older = last;
    last = v;
}

// NAME<G>(s, rows, expSigned, n, fill) runs G chains through the block and
// fill(k) after frame k of every chain. The chains' state lives in local
// arrays, unrolled, so it stays in registers from frame to frame. A macro,
// so a caller of another instruction set can have its own copy and inline
// its fill.
#define KVL_DEFINE_CHAIN_LOOP(NAME, TARGET)                                                                    \
    template <unsigned G, class Fill>                                                                          \
    TARGET KVL_CHAIN_INLINE void NAME(ChainLane *s, const uint16_t *rows, const int16_t *expSigned, size_t n,   \
                                      Fill &fill)                                                              \
    {                                                                                                          \
        int older[G], last[G];                                                                                 \
        unsigned shift[G];                                                                                     \
        const uint16_t *wave[G];                                                                               \
        int16_t *out[G];                                                                                       \
        KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                       \
        {                                                                                                      \
            older[j] = s[j].older, last[j] = s[j].last, shift[j] = s[j].fbShift;                               \
            wave[j] = s[j].wave, out[j] = s[j].out;                                                            \
        }                                                                                                      \
        for(size_t k = 0; k < n; ++k)                                                                          \
        {                                                                                                      \
            KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                   \
                chainStep(rows[2 * j * kChainRow + k], older[j], last[j], shift[j], wave[j], expSigned,        \
                          rows[(2 * j + 1) * kChainRow + k], out[j] + k);                                      \
            fill(k);                                                                                           \
        }                                                                                                      \
        KVL_CHAIN_UNROLL for(unsigned j = 0; j < G; ++j)                                                       \
            s[j].older = older[j], s[j].last = last[j];                                                        \
    }

#endif
