// SPDX-License-Identifier: MIT
#include "models/model_dmx.h"
#include "models/model_generic.h"

#include <cmath>

namespace
{

// Entries 0..282: the low part of block 0; 283..666: one octave, 512..1022.
const int kOctaveStart = 283;
const int kOctaveSteps = 384; // 32 steps per semitone

struct DmxFreqTable
{
    uint16_t d[kOplDmxFreqSize];

    DmxFreqTable()
    {
        for(int i = 0; i < kOplDmxFreqSize - 1; ++i)
            d[i] = (uint16_t)std::floor(512.08 * std::pow(2.0, (i - kOctaveStart) / (double)kOctaveSteps));
        d[kOplDmxFreqSize - 1] = 876; // trailing entry of the driver's table, never read
    }
};

const DmxFreqTable &dmxFreq()
{
    static const DmxFreqTable table;
    return table;
}

// Volume curve of the DMX driver (its 128-entry table, copied as shipped).
const uint8_t s_dmx_volume_model[128] = {
    0, 1, 3, 5, 6, 8, 10, 11, 13, 14, 16, 17, 19, 20, 22, 23,
    25, 26, 27, 29, 30, 32, 33, 34, 36, 37, 39, 41, 43, 45, 47, 49,
    50, 52, 54, 55, 57, 59, 60, 61, 63, 64, 66, 67, 68, 69, 71, 72,
    73, 74, 75, 76, 77, 79, 80, 81, 82, 83, 84, 84, 85, 86, 87, 88,
    89, 90, 91, 92, 92, 93, 94, 95, 96, 96, 97, 98, 99, 99, 100, 101,
    101, 102, 103, 103, 104, 105, 105, 106, 107, 107, 108, 109, 109, 110, 110, 111,
    112, 112, 113, 113, 114, 114, 115, 115, 116, 117, 117, 118, 118, 119, 119, 120,
    120, 121, 121, 122, 122, 123, 123, 123, 124, 124, 125, 125, 126, 126, 127, 127};

// Attenuation amount 0..63 from velocity and the channel's loudness.
uint32_t dmxAmount(const OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    const uint32_t channel = in.volume * in.expression * in.master / 16129u;
    const uint32_t a = 2u * s_dmx_volume_model[channel] + 2u;
    const uint32_t amount = (a * s_dmx_volume_model[in.velocity]) >> 9;
    return amount > 63u ? 63u : amount;
}

} // namespace

const uint16_t *oplModels_dmxFreqTable()
{
    return dmxFreq().d;
}

// Tones 0..11 play like 12..23: the driver's table starts an octave up.
extern "C" uint16_t oplModel_dmxFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    tone = oplModels_safeTone(tone);
    if(tone >= 12.0)
        tone -= 12.0;
    const OplToneSplit t = oplModels_splitTone(tone);

    const int i = 32 * t.note + ((int)(64.0 * t.frac) + 128) / 2;
    if(i < kOctaveStart)
        return dmxFreq().d[i];
    const int k = i - kOctaveStart;
    return oplModels_assemble(dmxFreq().d[kOctaveStart + k % kOctaveSteps], (uint32_t)(k / kOctaveSteps), mulOffset);
}

// The driver sets a two-operator FM carrier from the curve alone, ignoring
// the timbre's own carrier level; a scaled modulator is kept no louder.
extern "C" void oplModel_dmxOrigVolume(OplVolumeParams *v)
{
    const uint32_t amount = dmxAmount(v);
    if(v->voiceMode != VoiceMode_2op_FM)
    {
        oplModels_blendScaled(v, amount);
        return;
    }
    v->carrierTL = (uint8_t)(63u - amount);
    if(v->scaleModulator && v->modulatorTL < v->carrierTL)
        v->modulatorTL = v->carrierTL;
}

extern "C" void oplModel_dmxFixedVolume(OplVolumeParams *v)
{
    oplModels_blendScaled(v, dmxAmount(v));
}
