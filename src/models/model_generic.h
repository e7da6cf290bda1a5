// SPDX-License-Identifier: MIT
// Generic models (exponential frequency table, logarithmic, native and RSXX
// volume curves) and the pieces every model shares.
#ifndef KORVEL_MODEL_GENERIC_H
#define KORVEL_MODEL_GENERIC_H

#include "models/opl_models.h"

#ifdef __cplusplus

// Highest tone the models compute. Far above it every model already asks for
// the largest multiplier (15), and the integer steps stay clear of overflow.
constexpr double kOplModelMaxTone = 1200.0;

// Negative and NaN tones count as 0, larger ones as kOplModelMaxTone.
inline double oplModels_safeTone(double tone)
{
    if(!(tone >= 0.0))
        return 0.0;
    return tone > kOplModelMaxTone ? kOplModelMaxTone : tone;
}

// Nearest note n and fraction f in (-0.5, 0.5]; an exact half rounds down.
struct OplToneSplit
{
    int note;
    double frac;
};

inline OplToneSplit oplModels_splitTone(double tone)
{
    OplToneSplit s;
    s.note = (int)tone;
    s.frac = tone - s.note;
    if(s.frac > 0.5)
    {
        s.frac -= 1.0;
        ++s.note;
    }
    return s;
}

// F-number and block into the register value; octaves past block 7 go to the
// operators' multipliers instead.
inline uint16_t oplModels_assemble(uint32_t fnum, uint32_t block, uint32_t *mulOffset)
{
    if(block > 7)
    {
        *mulOffset = block - 7;
        block = 7;
    }
    return (uint16_t)((fnum & 0x3FFu) | (block << 10));
}

// The four 7-bit loudness inputs, masked so that table lookups stay in range.
struct OplVolumeInputs
{
    uint32_t velocity;
    uint32_t volume;
    uint32_t expression;
    uint32_t master;
};

inline OplVolumeInputs oplModels_inputs(const OplVolumeParams *v)
{
    OplVolumeInputs in;
    in.velocity = v->velocity & 0x7Fu;
    in.volume = v->channelVolume & 0x7Fu;
    in.expression = v->channelExpression & 0x7Fu;
    in.master = v->masterVolume & 0x7Fu;
    return in;
}

// Blends every scaled operator's level with the amount (0..63).
inline void oplModels_blendScaled(OplVolumeParams *v, uint32_t amount)
{
    if(v->scaleModulator)
        v->modulatorTL = oplModels_blend(v->modulatorTL, amount);
    if(v->scaleCarrier)
        v->carrierTL = oplModels_blend(v->carrierTL, amount);
}

// Entries of s_genericExpTable: 1822, one per 1/1821 of 30.823808 semitones.
constexpr int kOplGenericExpSize = 1822;
const uint16_t *oplModels_genericExpTable();

#endif

#endif
