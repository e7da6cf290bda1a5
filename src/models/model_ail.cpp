// SPDX-License-Identifier: MIT
#include "models/model_ail.h"
#include "models/model_generic.h"

#include <cmath>

namespace
{

// Entries from here on hold F-numbers past 1023, halved and flagged with
// 0xFC00 (bit 15): they belong to the note's own block.
const int kAilHalvedStart = 110;
const uint16_t kAilHalvedFlag = 0xFC00;

struct AilFreqTable
{
    uint16_t t[kOplAilFreqSize];

    AilFreqTable()
    {
        for(int i = 0; i < kOplAilFreqSize; ++i)
        {
            const double x = 689.765 * std::pow(2.0, i / 192.0);
            if(i < kAilHalvedStart)
                t[i] = (uint16_t)std::floor(x + 0.5);
            else
                t[i] = (uint16_t)(kAilHalvedFlag + (uint16_t)std::floor(x / 2.0 + 0.5));
        }
    }
};

const AilFreqTable &ailFreq()
{
    static const AilFreqTable table;
    return table;
}

// s_ail_vel_graph: entry k = 82 + 3k.
inline uint32_t ailVelocityGraph(uint32_t k)
{
    return 82u + 3u * k;
}

// Level (63 - TL, 6 bits) scaled by v / 127.
inline uint8_t ailScale(uint8_t tl, uint32_t v)
{
    const uint32_t level = (63u - tl) & 0x3Fu;
    return (uint8_t)(63u - level * v / 127u);
}

} // namespace

const uint16_t *oplModels_ailFreqTable()
{
    return ailFreq().t;
}

// Tones below 12 lie an octave under the driver's range: its arithmetic asks
// for block -1 there. They get block 0 with the F-number kept, so they sound
// like the tone an octave up (tone 5 plays as tone 17).
extern "C" uint16_t oplModel_ailFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    const OplToneSplit t = oplModels_splitTone(oplModels_safeTone(tone));
    const int d = (int)(4096.0 * t.frac);
    const int bend = 2 * (d / 32); // 1/256 semitone, even

    int m = t.note - 12;
    int shift = 0;
    while(m < 0)
    {
        m += 12;
        --shift;
    }
    while(m > 95)
    {
        m -= 12;
        ++shift;
    }

    int p = (256 * m + 8 + bend) / 16; // 1/16 semitone steps
    while(p < 192)
        p += 192;
    const int note = p >> 4; // 12..95
    const int step = p & 15;
    const uint16_t e = ailFreq().t[(note % 12) * 16 + step];
    const int octave = note / 12;

    int fnum;
    int block;
    if(e & 0x8000)
    {
        fnum = e & 0x3FF;
        block = octave + shift;
    }
    else if(octave > 0)
    {
        fnum = e;
        block = octave - 1 + shift;
    }
    else
    {
        fnum = e >> 1;
        block = shift;
    }
    if(block < 0)
        block = 0;
    return oplModels_assemble((uint32_t)fnum, (uint32_t)block, mulOffset);
}

extern "C" void oplModel_ailVolume(OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    uint32_t level = (in.volume * in.expression * 2u) >> 8;
    if(level != 0)
    {
        level = (ailVelocityGraph((in.velocity >> 3) & 15u) * (level + 1u)) >> 7;
        if(level != 0)
            ++level;
    }
    if(in.master <= 126)
        level = level * in.master / 127u;
    if(level > 127)
        level = 127;

    // Both levels are always written; an unscaled one is only cut to 6 bits.
    v->modulatorTL = v->scaleModulator ? ailScale(v->modulatorTL, level) : ailScale(v->modulatorTL, 127);
    v->carrierTL = v->scaleCarrier ? ailScale(v->carrierTL, level) : ailScale(v->carrierTL, 127);
}
