// SPDX-License-Identifier: MIT
#include "models/model_generic.h"

#include <cmath>

namespace
{

const double kExpStep = 0.0169268578; // semitones per table entry
const double kExpTop = 30.823808;     // 1821 steps; higher tones drop an octave

struct GenericExpTable
{
    uint16_t g[kOplGenericExpSize];

    GenericExpTable()
    {
        for(int i = 0; i < kOplGenericExpSize; ++i)
            g[i] = (uint16_t)std::floor(172.43872 * std::pow(2.0, i * kExpStep / 12.0));
    }
};

const GenericExpTable &genericExp()
{
    static const GenericExpTable table;
    return table;
}

// XG brightness response, 0..127 to an attenuation amount (measured curve of
// the XG-compatible OPL drivers).
const uint8_t s_xgBrightness[128] = {
    0, 5, 8, 10, 11, 12, 14, 15, 16, 17, 18, 18, 19, 20, 21, 22,
    22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 28, 29, 30, 30, 31, 31,
    32, 32, 33, 33, 34, 34, 34, 35, 35, 36, 36, 37, 37, 38, 38, 38,
    39, 39, 40, 40, 40, 41, 41, 42, 42, 42, 43, 43, 43, 44, 44, 44,
    45, 45, 46, 46, 46, 47, 47, 47, 48, 48, 48, 49, 49, 49, 50, 50,
    50, 50, 51, 51, 51, 52, 52, 52, 53, 53, 53, 54, 54, 54, 54, 55,
    55, 55, 56, 56, 56, 56, 57, 57, 57, 57, 58, 58, 58, 59, 59, 59,
    59, 60, 60, 60, 60, 61, 61, 61, 61, 62, 62, 62, 62, 63, 63, 63};

uint32_t volumeProduct(const OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    return in.velocity * in.volume * in.expression * in.master; // <= 127^4
}

} // namespace

const uint16_t *oplModels_genericExpTable()
{
    return genericExp().g;
}

extern "C" uint16_t oplModel_genericFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    if(tone < 0.0)
        return 172;
    tone = oplModels_safeTone(tone);

    uint32_t block = 0;
    while(tone > kExpTop)
    {
        tone -= 12.0;
        ++block;
    }
    int i = (int)(tone / kExpStep);
    if(i > kOplGenericExpSize - 1)
        i = kOplGenericExpSize - 1;
    return oplModels_assemble(genericExp().g[i], block, mulOffset);
}

// Each halving of the product costs 8 level units (11.54... = 8 / ln 2).
extern "C" void oplModel_genericVolume(OplVolumeParams *v)
{
    const uint32_t p = volumeProduct(v);
    uint32_t amount = 0;
    if(p > 1108075)
    {
        const double level = std::log((double)p) * 11.541560327111707 - 160.1379199767093;
        amount = level >= 63.0 ? 63u : (uint32_t)level;
    }
    oplModels_blendScaled(v, amount);
}

// Linear in the product: 127^4 / 63.5 per level unit.
extern "C" void oplModel_nativeVolume(OplVolumeParams *v)
{
    oplModels_blendScaled(v, volumeProduct(v) / 4096766u);
}

// Lowers the carrier by up to 31 units whatever the flags say. The driver
// let the subtraction wrap; the level stops at 0 (loudest) here instead.
extern "C" void oplModel_rsxxVolume(OplVolumeParams *v)
{
    const uint32_t boost = volumeProduct(v) / 8193532u;
    v->carrierTL = v->carrierTL > boost ? (uint8_t)(v->carrierTL - boost) : 0;
}

extern "C" uint8_t oplModels_xgBrightnessToOPL(uint8_t brightness)
{
    return s_xgBrightness[brightness & 0x7F];
}
