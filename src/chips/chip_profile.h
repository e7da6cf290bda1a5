// SPDX-License-Identifier: MIT
// One row per emulator id: what the binding of that id is (chip_registry.cpp
// holds the rows).
#ifndef KORVEL_CHIP_PROFILE_H
#define KORVEL_CHIP_PROFILE_H

#include <cstdint>

class OPLChipBase;

struct KvlChipProfile
{
    enum Core { Exact, Fast };
    enum Host { Plain, Buffered, Own }; // Own: a binding class of its own
    enum Gain { Unity, Half };          // Half: both outputs halved, toward zero

    int id;
    const char *name;  // emulatorName()
    Core core;         // Exact: 49716 Hz only; Fast: also at the output rate
    int chipType;      // CHIPTYPE_*; an OPL2 drops second-bank addresses
    bool pan;          // continuous panning; an OPL2 without it is mono
    bool pcmRate;      // may run at the output rate
    Host host;         // Buffered: the core is entered once per 256 frames
    Gain gain;
    OPLChipBase *(*create)(const KvlChipProfile &profile);
};

// The Half gain: rounds toward zero.
inline int16_t kvlHalfLevel(int16_t v) { return (int16_t)(v / 2); }

#endif
