// SPDX-License-Identifier: MIT
// Continuous panning shared by every core with full panning: a MIDI pan value
// v (0..127) gives the left gain G[v] and the right gain G[127 - v], in units
// of 1/65535. 63 and 64 are both the centre.
#ifndef KORVEL_OPL_PAN_LAW_H
#define KORVEL_OPL_PAN_LAW_H

#include <cmath>
#include <cstdint>

struct OplPanLaw
{
    uint32_t g[128];

    OplPanLaw()
    {
        for(int i = 0; i < 128; ++i)
            g[i] = (uint32_t)std::floor(65535.0 * std::cos(3.14159265358979323846 * i / 254.0));
        g[63] = g[64] = 46340;
    }

    // Built once; function-local statics are initialised thread-safely.
    static const OplPanLaw &table()
    {
        static const OplPanLaw law;
        return law;
    }

    static uint32_t left(uint8_t pan) { return table().g[pan & 0x7F]; }
    static uint32_t right(uint8_t pan) { return table().g[127 - (pan & 0x7F)]; }
};

// The channel (0..17) a pan call addresses.
inline unsigned oplPanChannel(uint16_t addr)
{
    return (addr & 0x0Fu) + 9u * ((addr >> 8) & 1u);
}

#endif
