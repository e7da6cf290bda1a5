// SPDX-License-Identifier: MIT
#include "models/model_hmi_sos.h"
#include "models/model_generic.h"

namespace
{

const uint16_t kHmiBase[12] = {343, 363, 385, 408, 432, 458, 485, 514, 544, 577, 611, 647};
// The driver's table ends with these block-7 entries instead of an octave 8.
const uint16_t kHmiTop[7] = {686, 695, 770, 816, 864, 916, 970};

struct HmiFreqTable
{
    uint16_t h[kOplHmiFreqSize];

    HmiFreqTable()
    {
        for(int i = 0; i < 96; ++i)
            h[i] = (uint16_t)((i / 12) << 10 | kHmiBase[i % 12]);
        for(int i = 96; i < kOplHmiFreqSize; ++i)
            h[i] = (uint16_t)(7 << 10 | kHmiTop[i - 96]);
    }
};

const HmiFreqTable &hmiFreq()
{
    static const HmiFreqTable table;
    return table;
}

// The note's F-number halved, for re-expressing it one block higher
// (s_hmi_bendtable of the driver, from B down to C).
const int s_hmi_bendtable[12] = {324, 306, 289, 272, 257, 248, 229, 216, 204, 193, 182, 172};

// Attenuation by loudness step, 0 silent to 63 loudest (s_hmi_volume_table of the driver).
const uint8_t s_hmi_volume_table[64] = {
    63, 58, 53, 48, 44, 41, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28,
    27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 14, 13,
    13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6, 6, 6,
    5, 5, 5, 4, 4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1, 0};

// A step crossing a block boundary differs by more than this.
const int kBlockCrossing = 719;

// Combines a table attenuation with a timbre level: 0..63.
inline uint8_t sosScale(uint32_t attenuation, uint8_t tl)
{
    const int loud = 2 * (64 - (int)attenuation) * (64 - (int)tl);
    return (uint8_t)((8192 - loud) / 128);
}

// Loudness step 0..63 of the new driver.
uint32_t sosStep(const OplVolumeInputs &in)
{
    uint32_t x = in.volume * in.expression * in.master / 16129u;
    x = x * 128u / 127u;
    uint32_t y = (x * in.velocity) >> 7;
    if(y > 127)
        y = 127;
    return y >> 1;
}

} // namespace

const uint16_t *oplModels_hmiFreqTable()
{
    return hmiFreq().h;
}

extern "C" uint16_t oplModel_hmiFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    const uint16_t *h = hmiFreq().h;
    const OplToneSplit t = oplModels_splitTone(oplModels_safeTone(tone));
    const int bend = (int)(64.0 * t.frac) + 64; // 33..96, 64 unbent

    int n = t.note;
    int i;
    int shift = 0;
    if(n <= 11)
    {
        i = n;
        shift = -1;
    }
    else
    {
        while(n > 114)
        {
            n -= 12;
            ++shift;
        }
        i = n - 12;
    }

    int value = h[i];
    if(bend < 64)
    {
        const int amount = 1000 * (63 - bend) / 64; // 63 bends by nothing
        int delta = i == 0 ? 0 : h[i] - h[i - 1];
        if(delta > kBlockCrossing)
            delta = (h[i] - 324) & 0x3FF;
        value -= amount * delta / 1000;
    }
    else if(bend > 64)
    {
        const int amount = 1000 * (bend - 64) / 64;
        const int next = h[(i < 101 ? i : 101) + 1];
        int delta = next - value;
        if(delta > kBlockCrossing)
        {
            value = ((value & 0x1C00) + 0x400) | s_hmi_bendtable[11 - i % 12];
            delta = next - value;
        }
        value += amount * delta / 1000;
    }

    int block = ((value >> 10) & 7) + shift;
    if(block < 0)
        block = 0;
    return oplModels_assemble((uint32_t)(value & 0x3FF), (uint32_t)block, mulOffset);
}

extern "C" void oplModel_sosNewVolume(OplVolumeParams *v)
{
    const uint32_t att = s_hmi_volume_table[sosStep(oplModels_inputs(v))];
    if(v->scaleModulator)
        v->modulatorTL = sosScale(att, v->modulatorTL);
    if(v->scaleCarrier)
        v->carrierTL = sosScale(att, v->carrierTL);
}

// The old driver ignores the scaling flags. For a plain FM timbre (no
// feedback) it derives the modulator from the carrier's level, at half
// scale and without the master volume.
extern "C" void oplModel_sosOldVolume(OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    const uint8_t carrier = v->carrierTL;
    if(v->isDrum)
    {
        v->carrierTL = sosScale(s_hmi_volume_table[in.velocity >> 1], carrier);
        return;
    }
    if(v->feedbackConnection == 0)
    {
        const uint32_t channel = (in.volume * in.expression * 64u / 16129u) * 128u / 127u;
        const uint32_t m = (channel * in.velocity) >> 8; // 0..31
        v->modulatorTL = sosScale(s_hmi_volume_table[m], carrier);
    }
    v->carrierTL = sosScale(s_hmi_volume_table[sosStep(in)], carrier);
}
