// SPDX-License-Identifier: MIT
#include "models/model_vantor.h"
#include "models/model_generic.h"

namespace
{

// F-numbers of C..B at their block (masterFreqs of the driver).
const int masterFreqs[12] = {344, 365, 387, 410, 434, 460, 487, 516, 547, 580, 614, 650};
// A bent F-number below C's 344 is rewritten one block lower at twice the value.
const int kLowestFnum = 344;

// Loudness factor 0..63 of a 7-bit value (s_velocTbl of the driver).
const uint8_t s_velocTbl[128] = {
    0, 8, 10, 15, 19, 22, 24, 26, 28, 29, 30, 32, 33, 34, 35, 36,
    36, 37, 38, 39, 39, 40, 40, 41, 42, 42, 43, 43, 44, 44, 44, 45,
    45, 46, 46, 46, 47, 47, 47, 48, 48, 48, 49, 49, 49, 50, 50, 50,
    50, 51, 51, 51, 51, 52, 52, 52, 52, 53, 53, 53, 53, 54, 54, 54,
    54, 54, 55, 55, 55, 55, 55, 55, 56, 56, 56, 56, 56, 57, 57, 57,
    57, 57, 57, 57, 58, 58, 58, 58, 58, 58, 58, 59, 59, 59, 59, 59,
    59, 59, 60, 60, 60, 60, 60, 60, 60, 60, 61, 61, 61, 61, 61, 61,
    61, 61, 62, 62, 62, 62, 62, 62, 62, 62, 62, 62, 63, 63, 63, 63};

// Scales loudness (63 - tl) rather than attenuation: tl 10 with factor 63 and no bonus gives 53 *
// 63 >> 6 = 52, returned as level 11. The mask keeps 63 - tl from wrapping.
inline uint8_t vantorScale(uint8_t tl, uint32_t factor, uint32_t bonus)
{
    uint32_t level = (((63u - (tl & 0x3Fu)) * factor) >> 6) + bonus;
    if(level > 63)
        level = 63;
    return (uint8_t)(63u - level);
}

} // namespace

// Octaves 8 and up stay at block 6 and move entirely into the multiplier.
extern "C" uint16_t oplModel_VantorFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    const OplToneSplit t = oplModels_splitTone(oplModels_safeTone(tone));
    const int n = t.note;
    const int bend = (int)(4096.0 * t.frac); // 8192 spans two semitones

    const int octave = n / 12;
    // Octaves 0 and 1 share block 0, so unbent notes 0..11 sound like 12..23.
    int block = 0;
    if(octave >= 8)
    {
        *mulOffset = (uint32_t)(octave - 7);
        block = 6;
    }
    else if(octave >= 1)
        block = octave - 1;

    const int mf = masterFreqs[n % 12];
    int fnum = mf;
    if(bend > 0)
    {
        int up = masterFreqs[(n + 2) % 12];
        // Two semitones above A# or B the table has restarted at C; doubling brings that entry to
        // the scale of this block.
        if(mf >= up)
            up *= 2;
        // Tone 60.5 is note 60 with bend 2048: 344 + (43 * 2048 >> 13) = 354, in block 4.
        fnum = mf + (((up - mf) * bend) >> 13);
    }
    else if(bend < 0)
    {
        int down = n > 2 ? masterFreqs[(n - 2) % 12] : kLowestFnum;
        if(down >= mf)
            down /= 2;
        fnum = mf - (((mf - down) * -bend) >> 13);
        // Tone 59.75 is note 60 with bend -1024: 344 - (37 * 1024 >> 13) = 340, which becomes 680
        // in block 3.
        while(fnum < kLowestFnum)
        {
            if(block == 0)
            {
                // No block lies below 0, so the bend stops at 344.
                fnum = kLowestFnum;
                break;
            }
            fnum *= 2;
            --block;
        }
    }
    // The F-number is at most 686 here, so it cannot spill into the block bits.
    return (uint16_t)(fnum | block << 10);
}

extern "C" void oplModel_VantorVolume(OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    const uint32_t p = (uint32_t)s_velocTbl[in.velocity] * s_velocTbl[in.volume] *
                       s_velocTbl[in.expression] * s_velocTbl[in.master]; // <= 63^4
    // With all four inputs at 127 the factor is 60 + 3 = 63, or 30 + 2 = 32 for a drum. The bonus
    // keeps a scaled drum level at 31 or below, even at velocity 0.
    const uint32_t factor = v->isDrum ? (p >> 19) + 2u : (p >> 18) + 3u;
    const uint32_t bonus = v->isDrum ? 32u : 0u;
    if(v->scaleCarrier)
        v->carrierTL = vantorScale(v->carrierTL, factor, bonus);
    if(v->scaleModulator)
        v->modulatorTL = vantorScale(v->modulatorTL, factor, bonus);
}
