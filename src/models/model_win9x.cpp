// SPDX-License-Identifier: MIT
#include "models/model_win9x.h"
#include "models/model_generic.h"

namespace
{

// Pitch constants of the Windows 9x FM driver, one per semitone.
const int64_t s_9x_opl_freq[12] = {2743, 2906, 3079, 3262, 3456, 3661, 3879, 4110, 4354, 4613, 4888, 5178};

// Attenuation tables of the Windows 9x drivers, indexed by a 5-bit loudness.
const uint8_t s_w9x_sb16_volume_model[32] = {
    80, 63, 40, 36, 32, 28, 23, 21, 19, 17, 15, 14, 13, 12, 11, 10,
    9, 8, 7, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0};
const uint8_t s_w9x_generic_fm_volume_model[32] = {
    40, 36, 32, 28, 23, 21, 19, 17, 15, 14, 13, 12, 11, 10, 9, 8,
    7, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 1, 0, 0, 0};

// Above this octave the pitch is worked out here and the rest is counted in
// blocks: one octave up doubles the pitch value exactly once it has more than
// ten significant bits, and the value times the bend factor fits 64 bits.
const int kMaxShiftOctave = 40;

void w9xVolume(OplVolumeParams *v, const uint8_t *table)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    const uint32_t channel = in.volume * in.expression * in.master / 16129u;
    const uint32_t add = table[channel >> 2] + table[in.velocity >> 2];
    if(v->scaleCarrier)
    {
        const uint32_t tl = v->carrierTL + add;
        v->carrierTL = (uint8_t)(tl > 63u ? 63u : tl);
    }
    if(v->scaleModulator)
    {
        const uint32_t tl = v->modulatorTL + add;
        v->modulatorTL = (uint8_t)(tl > 63u ? 63u : tl);
    }
}

} // namespace

// 64-bit throughout: the octave shift and the bend product exceed 32 bits
// for tones beyond the MIDI range (large bend ranges plus note offsets).
extern "C" uint16_t oplModel_9xFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    tone = oplModels_safeTone(tone);
    int n = tone >= 12.0 ? (int)(tone - 12.0) : (int)tone;
    double f = tone - (int)tone;
    if(f > 0.5)
    {
        f -= 1.0;
        ++n;
    }
    const int64_t bend = 4 * (int64_t)(4096.0 * f); // -8188..8192

    int octave = n / 12;
    uint32_t block = 1; // this driver never uses block 0
    if(octave > kMaxShiftOctave)
    {
        block += (uint32_t)(octave - kMaxShiftOctave);
        n -= 12 * (octave - kMaxShiftOctave);
        octave = kMaxShiftOctave;
    }

    int64_t s = s_9x_opl_freq[n % 12];
    if(n >= 72)
        s <<= (octave - 5);
    else if(n < 60)
        s >>= (5 - octave);

    // Up and down bends have different slopes (31 and 27), as in the driver.
    if(bend > 0)
        s += (s * ((31 * bend) >> 8)) >> 15;
    else if(bend < 0)
        s -= (s * ((-27 * bend) >> 8)) >> 15;

    int64_t fnum = 2 * s;
    while(fnum > 1023)
    {
        fnum >>= 1;
        ++block;
    }
    return oplModels_assemble((uint32_t)fnum, block, mulOffset);
}

extern "C" void oplModel_9xSB16Volume(OplVolumeParams *v)
{
    w9xVolume(v, s_w9x_sb16_volume_model);
}

extern "C" void oplModel_9xGenericVolume(OplVolumeParams *v)
{
    w9xVolume(v, s_w9x_generic_fm_volume_model);
}
