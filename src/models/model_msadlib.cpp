// SPDX-License-Identifier: MIT
#include "models/model_msadlib.h"
#include "models/model_generic.h"

namespace
{

const int kBendRows = 25;

// Built by the driver's own integer recurrence: each semitone is 6% above
// the last, each row 6/2500 above the one before.
struct MsAdLibFreqTable
{
    uint16_t m[kBendRows][12];

    MsAdLibFreqTable()
    {
        for(int r = 0; r < kBendRows; ++r)
        {
            uint32_t v = (2745u * (2500u + 6u * r) + 1250u) / 2500u;
            for(int c = 0; c < 12; ++c)
            {
                m[r][c] = (uint16_t)((v + 4u) >> 3);
                v = v * 106u / 100u;
            }
        }
    }
};

const MsAdLibFreqTable &msAdLibFreq()
{
    static const MsAdLibFreqTable table;
    return table;
}

// s_msadlib_volume_table: 0 for indexes 0 and 1, otherwise 64 + index / 2.
inline uint32_t msAdLibVolumeTable(uint32_t index)
{
    return index < 2 ? 0u : 64u + index / 2u;
}

inline int floorDiv(int a, int b)
{
    const int q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline uint8_t msAdLibScale(uint8_t tl, uint32_t t)
{
    const uint32_t level = ((63u - (tl & 0x3Fu)) * t + 63u) / 127u;
    return (uint8_t)(63u - level);
}

} // namespace

const uint16_t (*oplModels_msAdLibFreqTable())[12]
{
    return msAdLibFreq().m;
}

// Tones below 12 all play as tone 12.
extern "C" uint16_t oplModel_msAdLibFreq(double tone, uint32_t *mulOffset)
{
    *mulOffset = 0;
    const OplToneSplit t = oplModels_splitTone(oplModels_safeTone(tone));
    const int bend = (int)(8192.0 + 4096.0 * t.frac); // 14-bit, 8192 centre
    const int n = (t.note > 12 ? t.note : 12) - 12;

    const int step = floorDiv((bend - 8192) * 50, 8192); // -13..12
    const int h = floorDiv(step, 25);                    // -1 or 0
    const int r = step - 25 * h;                          // 0..24
    const int k = n + h;
    if(k < 0)
    {
        // The driver reads the entry just before the row: the previous row's B.
        return oplModels_assemble(msAdLibFreq().m[r - 1][11], 0, mulOffset);
    }
    return oplModels_assemble(msAdLibFreq().m[r][k % 12], (uint32_t)(k / 12), mulOffset);
}

extern "C" void oplModel_msAdLibVolume(OplVolumeParams *v)
{
    const OplVolumeInputs in = oplModels_inputs(v);
    const uint32_t y = (in.volume * in.expression * in.master / 16129u) * in.velocity;
    const uint32_t t = msAdLibVolumeTable(y / 127u);
    if(v->scaleModulator)
        v->modulatorTL = msAdLibScale(v->modulatorTL, t);
    if(v->scaleCarrier)
        v->carrierTL = msAdLibScale(v->carrierTL, t);
}
