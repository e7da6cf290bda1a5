// SPDX-License-Identifier: MIT
// Vector kernels of the exact core's block renderer. They compute the same
// integers as the scalar loops, several frames or operators at a time.
#ifndef KORVEL_OPL3_EXACT_SIMD_H
#define KORVEL_OPL3_EXACT_SIMD_H

#include <cstddef>
#include <cstdint>

// Frames of a block at most, and the words of its frame masks.
enum
{
    kExactBlock = 640,
    kExactMaskWords = kExactBlock / 64
};

// One operator without feedback through a block: its frames depend only on
// the modulator's lane, so they are computed several at a time.
struct ExactLaneJob
{
    const uint16_t *wave;   // the operator's waveform in the wave table
    const uint16_t *expTab; // exponent ROM
    // The same waveform with the inversion in bit 13, and the exponent stage
    // with the inversion for entry + (attenuation << 3) (one lookup for both).
    const uint16_t *chainWave;
    const int16_t *expSigned;
    // When set, the exponent stage as a product of three float tables
    // (24 entries, see ExactTables) instead of a lookup.
    const float *expSplit;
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
    // When set (sign lanes only): bit k & 63 of word k >> 6 where the low
    // byte of frame k's phase, modulation included, is 0.
    uint64_t *edges;
};

// Operators with self-feedback through a block, side by side in the 16-bit
// lanes of one register: they take no other input, and each frame waits on
// the one before.
struct ExactFeedbackJob
{
    enum { kMax = 32 };
    unsigned n, vibSplit;
    const uint8_t *trem;
    unsigned count;           // lanes in use
    int16_t *lane[kMax];      // where lane j's outputs go, frame by frame
    // A stepping lane's attenuation per frame, in its own output row until
    // the kernel overwrites it.
    const int16_t *envRow[kMax];
    uint32_t stepping;        // bit j: lane j takes its attenuation from envRow
    // A tile of 32 frames in frame-major order (lane j at frame k of the tile:
    // [32 * k + j]): the outputs, and the stepping lanes' attenuation.
    int16_t *outT;
    int16_t *envT;
    uint8_t waveform[kMax];
    uint32_t phase[kMax];     // in: at the block start; out: at its end
    uint32_t incFirst[kMax], incLast[kMax], restartAt[kMax];
    uint16_t steadyAtt[kMax], amMask[kMax], fbShift[kMax];
    int16_t older[kMax], last[kMax];
    uint16_t lastPh[kMax];    // out: the phase the last frame used
};

// Channel mixing for a block: acc[k] += the sum of the used inputs at k,
// scaled by gain / 65536 as a 16-bit channel sum when gain is not 65536.
struct ExactMixInput
{
    const int16_t *p[4];
    unsigned used;
    int32_t gain;
};

#include "../cpu_features.h"

#if KVL_HAVE_AVX2_PATH
// The jobs run in order: a job may read the output of an earlier one.
void exactLanesAvx2(const ExactLaneJob *jobs, unsigned count);
// Table lookups by register permutes instead of gathers; logSin is the
// quarter-wave ROM (256 entries), expTab the exponent ROM.
void exactLanesAvx512(const ExactLaneJob *jobs, unsigned count, const uint16_t *logSin,
                      const uint16_t *expTab);
// The feedback job, then the lane jobs as exactLanesAvx512 runs them (they
// may read the feedback lanes).
void exactFeedbackAvx512(ExactFeedbackJob &job, const ExactLaneJob *jobs, unsigned jobCount,
                         const uint16_t *logSin, const uint16_t *expTab);
struct ChainLane;
// Up to eight feedback chains (rows and expSigned as the chain loop takes
// them), then the lane jobs as exactLanesAvx512 runs them (they may read the
// chains).
void exactChainsAvx512(ChainLane *chains, unsigned chainCount, const uint16_t *rows, const int16_t *expSigned,
                       size_t n, const ExactLaneJob *jobs, unsigned jobCount, const uint16_t *logSin,
                       const uint16_t *expTab);
// acc[k] = the sum of plain[i][k] over the unpanned outputs plus the scaled
// sums of the panned channels.
void exactMixAvx512(int32_t *acc, const int16_t *const *plain, unsigned plainCount, const ExactMixInput *panned,
                    unsigned pannedCount, size_t n);
// The same with AVX2.
void exactMixAvx2(int32_t *acc, const int16_t *const *plain, unsigned plainCount, const ExactMixInput *panned,
                  unsigned pannedCount, size_t n);
// Interleaved stereo frames of the two sums, each clamped to 16 bits.
void exactFramesAvx512(int16_t *frames, const int32_t *left, const int32_t *right, size_t n);
void exactFramesAvx2(int16_t *frames, const int32_t *left, const int32_t *right, size_t n);
// dst[c][r] = src[r][c] for r < rows and c < cols, both at most 32. Only
// the first cols entries of a source row are read.
void exactTransposeAvx512(const int16_t *const *src, unsigned rows, int16_t *const *dst, unsigned cols);
// For every rate (72, whole words of the shift rows), the frames in which it
// steps: the frames of each row in which the row's entry for the rate is set.
// masks0 and frames0 hold one word of the block's frames, masks1 and frames1
// the next.
// Rows from fullRows on are 0 below rate 48 and are read from there on.
void exactStepMasksAvx512(uint64_t *masks0, uint64_t *masks1, const uint8_t *const *rows,
                          const uint64_t *frames0, const uint64_t *frames1, unsigned fullRows,
                          unsigned rowCount);
// env[i] = min(0x1FF, base + the steps before i + (trem[i] & amMask)) for
// from <= i < to, counting the set bits of steps (kExactMaskWords words, a
// block's frames) from `from` on.
void exactEnvRunAvx512(uint16_t *env, const uint8_t *trem, const uint64_t *steps, unsigned base,
                       unsigned amMask, unsigned from, unsigned to);
#endif

#endif
