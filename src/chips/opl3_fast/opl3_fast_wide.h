// SPDX-License-Identifier: MIT
// Opl3Fast's AVX-512 block kernel. It runs frame by frame with one register
// lane per channel: lane c of vector A is channel c's first operator, lane c
// of vector B its second, so all feedback chains advance together and no
// table lookup sits on them. An operator's sample is a polynomial sine
// (degree 4 in the phase) scaled by its gain, in four times the chip's units;
// the other waveforms are the same sine folded, doubled or cut, a constant
// (square) or a 32-entry exponent held in a register (log saw).
#ifndef KORVEL_OPL3_FAST_WIDE_H
#define KORVEL_OPL3_FAST_WIDE_H

#include <cstdint>

// Lane parameters, rebuilt only when registers change.
struct Opl3WideParams
{
    enum { kLanes = 32 };
    // Per vector (0 = first operators, 1 = second ones) and lane.
    alignas(64) int16_t vShift[2][kLanes];   // an operator's input -> sine argument (5, 6 doubled; feedback: 2 more)
    alignas(64) int16_t argShift[2][kLanes]; // index bits 6..15 -> argument (1, or 2 for doubled waves)
    alignas(64) int16_t argMask[2][kLanes];
    alignas(64) int16_t signBit[2][kLanes];  // bit of the index word that makes the sample negative
    alignas(64) int16_t zeroBit[2][kLanes];  // bit of the index word that silences it
    alignas(64) int16_t fbShift[kLanes];     // (last + previous) >> fbShift = feedback in index units
    alignas(64) int16_t gainL[2][kLanes], gainR[2][kLanes]; // 2048 = unity
    uint32_t kFb;        // A lanes with feedback
    uint32_t kLinkB;     // B lanes that hear A (first pass)
    uint32_t kLink3;     // A lanes (third operators) that hear B of lane - 3
    uint32_t kLink4;     // B lanes (fourth operators) that hear A
    uint32_t kOp3, kOp4; // lanes of the second pass
    uint32_t kSquare[2], kSaw[2], kTrem[2];
    uint32_t kLeft1[2];  // lanes the left output hears a frame late
    uint32_t kRight1[2], kRight2[2]; // lanes the right output hears one and two frames late
    uint32_t lanes;      // channels rendered here
    bool fourOp, saw, heardA;
    bool zero;  // some lane's wave has a silent part
    bool plain; // every lane's wave is 0, 6 or 7 (see the kernel)
    bool dbl;   // some lane's wave is 4 or 5 (twice the phase)
    // Float mixing: the channel whose gains a lane takes (-1: not heard),
    // its factor and the slot whose timing it keeps.
    int8_t chanOf[2][kLanes];
    uint8_t mulOf[2][kLanes], slotOf[2][kLanes];
};

struct Opl3WideBlock
{
    enum { kFrames = 64, kLanes = 32 };
    alignas(64) uint32_t phase[2][kLanes]; // in: phase at frame 0; out: after the block
    alignas(64) uint32_t step[2][kLanes];
    // Lanes whose envelope stands still: their level (TL, KSL and envelope)
    // plus the tremolo, made here. The others (slow): row 0 holds the
    // attenuation (0..511) at frame 0, row f its change at frame f (from
    // the still value at frame 1); zero after row 1 when steady.
    alignas(64) uint16_t level[2][kLanes];
    alignas(64) uint16_t att[kFrames][2][kLanes];
    alignas(64) uint8_t changed[kFrames]; // rows with a change: bit 0 first vector, bit 1 second
    uint32_t slow[2];
    uint16_t trem, tremFirst; // tremolo in frames 1.. and in frame 0
    bool steady;
};

// Renders frames (1..64): lr gets the mixed frames (left, right; int32 in
// the chip's units); keep, when given, every frame's A and B vectors.
// hist: [0] output before the last, [1] last (A lanes); prev: [v][0] frame
// before, [v][1] the one before that.
void opl3WideRender(const Opl3WideParams &p, Opl3WideBlock &b, unsigned frames, int16_t (*hist)[32], int16_t (*prev)[2][32],
                    int32_t *lr, int16_t (*keep)[2][32]);

// Prepares b for a block: levels silent, no changes in rows 1..rows-1.
void opl3WideClearRows(Opl3WideBlock &b, unsigned rows);
// No changes in rows from..to-1 (for a block with moving envelopes).
void opl3WideClearChanges(Opl3WideBlock &b, unsigned from, unsigned to);

// lr (frames interleaved, int32) saturated to 16 bits into out.
void opl3WideStore(const int32_t *lr, unsigned frames, int16_t *out);

#endif
