// Vector kernels of the exact core's block renderer. They compute the same
// integers as the scalar loops, several frames or operators at a time.
#ifndef KORVEL_OPL3_EXACT_SIMD_H
#define KORVEL_OPL3_EXACT_SIMD_H

#include <cstddef>
#include <cstdint>

// One operator without feedback through a block: its frames depend only on
// the modulator's lane, so they are computed several at a time.
struct ExactLaneJob
{
    const uint16_t *wave;   // the operator's waveform in the wave table
    const uint16_t *expTab; // exponent ROM
    const int16_t *mod;     // modulation input per frame
    int16_t *out;           // output per frame
    const uint16_t *env;    // attenuation per frame, or null for steadyAtt + tremolo
    const uint8_t *trem;    // tremolo per frame
    // Phase seen at frame k: phase0 plus the steps before k, or after a
    // restart at frame restartAt, restartBase plus the steps before k.
    uint32_t phase0, restartBase, incFirst, incLast;
    uint32_t steadyAtt, amMask;
    uint32_t vibSplit, restartAt, n;
    uint8_t waveform;       // 0..7, as the chip plays it
    bool signOnly;          // past the audible range: only the sign is left
};

#include "../cpu_features.h"

#if KVL_HAVE_AVX2_PATH
// The jobs run in order: a job may read the output of an earlier one.
void exactLanesAvx2(const ExactLaneJob *jobs, unsigned count);
// Table lookups by register permutes instead of gathers; logSin is the
// quarter-wave ROM (256 entries), expTab the exponent ROM.
void exactLanesAvx512(const ExactLaneJob *jobs, unsigned count, const uint16_t *logSin,
                      const uint16_t *expTab);
#endif

#endif
