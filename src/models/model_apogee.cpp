// SPDX-License-Identifier: MIT
#include "models/model_apogee.h"
#include "models/model_generic.h"

#include <cmath>

namespace
{

// One octave of semitone F-numbers without bend; the other rows are scaled from it.
const uint16_t kApogeeRow0[12] = {343, 363, 385, 408, 432, 458, 485, 514, 544, 577, 611, 647};

struct ApogeeFreqTable
{
    uint16_t a[32][12];

    ApogeeFreqTable()
    {
        // Row r lies r/32 semitone above row 0, as an octave has 12 * 32 = 384 steps: a[16][0] is
        // floor(343 * 2^(1/24)) = 353.
        for(int r = 0; r < 32; ++r)
            for(int c = 0; c < 12; ++c)
                a[r][c] = (uint16_t)std::floor(kApogeeRow0[c] * std::pow(2.0, r / 384.0));
    }
};

const ApogeeFreqTable &apogeeFreq()
{
    static const ApogeeFreqTable table;
    return table;
}

// Channel loudness 0..127 from volume, expression and master volume.
uint32_t apogeeChannelLevel(const OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    // Dividing by 127 * 127 keeps the range: three inputs of 127 give 127.
    return in.volume * in.expression * in.master / 16129u;
}

uint8_t apogeeScale(uint32_t velocity, uint32_t level, uint8_t tl)
{
    const uint32_t loud = (63u - (tl & 0x3Fu));
    // Velocity 0 still keeps about half the level: with level 127 and tl 0 it gives 63 - 31 = 32,
    // while velocity 127 gives 63 - 62 = 1.
    return (uint8_t)(63u - (velocity + 128u) * loud * level / 32768u);
}

void apogeeVolume(OplVolumeParams *v, bool fixed)
{
    const uint32_t velocity = v->velocity & 0x7Fu;
    const uint32_t level = apogeeChannelLevel(v);
    if(v->scaleCarrier)
        v->carrierTL = apogeeScale(velocity, level, v->carrierTL);
    if(!v->scaleModulator)
        return;
    const bool twoOp = v->voiceMode == VoiceMode_2op_FM || v->voiceMode == VoiceMode_2op_AM;
    if(twoOp && !fixed)
    {
        // The driver scales a two-operator modulator by the carrier's level
        // instead of its own: the product stays below 32768, so it ends silent.
        v->modulatorTL = (uint8_t)(63u - level * v->carrierTL / 32768u);
        return;
    }
    v->modulatorTL = apogeeScale(velocity, level, v->modulatorTL);
}

} // namespace

const uint16_t (*oplModels_apogeeFreqTable())[12]
{
    return apogeeFreq().a;
}

extern "C" uint16_t oplModel_apogeeFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    tone = oplModels_safeTone(tone);
    // Tones below 12 skip the octave drop, so tone 5 plays as tone 17.
    int n = tone >= 12.0 ? (int)(tone - 12.0) : (int)tone;
    double f = tone - (int)tone;
    if(f > 0.5)
        f -= 1.0;
    else
        --n;

    const int s = (int)(32.0 * f) + 32; // 16..48 fine steps above note n
    // Gives back the semitone taken above once s reaches 32: tone 60.25 arrives with n 47 and s
    // 40, and leaves with n 48 and row 8.
    n += s / 32;
    const int r = s % 32;
    return oplModels_assemble(apogeeFreq().a[r][n % 12], (uint32_t)(n / 12), mulOffset);
}

// Differs from the fixed variant only in the scaled modulator of two-operator voices.
extern "C" void oplModel_apogeeOrigVolume(OplVolumeParams *v)
{
    apogeeVolume(v, false);
}

extern "C" void oplModel_apogeeFixedVolume(OplVolumeParams *v)
{
    apogeeVolume(v, true);
}
