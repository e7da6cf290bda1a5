// SPDX-License-Identifier: MIT
// Emulator id -> binding: one profile row per id. The ids, names and
// capabilities are those of the emulators the bindings are named after; the
// cores behind them are korvel's own. "Exact" is the sample-exact core
// (Opl3Exact, 49716 Hz only), "Fast" the table-driven one (Opl3Fast), which
// can also run at the output rate. Ids 9 and 10 have no emulator. Ids 8 and
// 12 halve their outputs. Three ids have bindings of their own: 4 (the float
// path and its pan law), 7 and 8 (a write queue).
#include "chip_registry.h"

#include <new>

#include "chip_profile.h"
#include "core_binding.h"
#ifndef KORVEL_NO_FAST_CORE
#include "java_opl3.h"
#include "ymfm_opl2.h"
#include "ymfm_opl3.h"
#endif

namespace
{

template <class Binding>
OPLChipBase *make(const KvlChipProfile &profile)
{
    return new(std::nothrow) Binding(profile);
}

// Java's binding takes no profile.
template <class Binding>
OPLChipBase *makeOwn(const KvlChipProfile &)
{
    return new(std::nothrow) Binding;
}

using K = KvlChipProfile;
using ExactPlain = KvlCoreBinding<KvlAccurateCore>;

const KvlChipProfile kProfiles[] =
{
    // id  name                              core     chip type      pan    PCM rate host        gain     binding
    {0,  "Nuked OPL3 (v 1.8)",               K::Exact, CHIPTYPE_OPL3, true,  false, K::Plain,    K::Unity, make<ExactPlain>},
    {5,  "ESFMu",                            K::Exact, CHIPTYPE_ESFM, true,  false, K::Plain,    K::Unity, make<ExactPlain>},
    {11, "Nuked OPL2 Lite",                  K::Exact, CHIPTYPE_OPL2, false, false, K::Plain,    K::Unity, make<ExactPlain>},
    {12, "Nuked CQM",                        K::Exact, CHIPTYPE_OPL3, false, false, K::Plain,    K::Half,  make<ExactPlain>},
#ifndef KORVEL_NO_FAST_CORE
    {1,  "Nuked OPL3 Fast (by pelmo)",       K::Fast,  CHIPTYPE_OPL3, true,  false, K::Plain,    K::Unity, make<KvlCoreBinding<Opl3Fast>>},
    {2,  "DOSBox 0.74-r4111 OPL3",           K::Fast,  CHIPTYPE_OPL3, true,  true,  K::Buffered, K::Unity, make<KvlBufferedCoreBinding<Opl3Fast>>},
    {3,  "Opal OPL3",                        K::Fast,  CHIPTYPE_OPL3, true,  true,  K::Plain,    K::Unity, make<KvlCoreBinding<Opl3Fast>>},
    {4,  "Java 1.0.6 OPL3",                  K::Fast,  CHIPTYPE_OPL3, true,  false, K::Own,      K::Unity, makeOwn<JavaOPL3>},
    {6,  "MAME OPL2",                        K::Fast,  CHIPTYPE_OPL2, false, false, K::Plain,    K::Unity, make<KvlCoreBinding<Opl3Fast>>},
    {7,  "YMFM OPL2",                        K::Fast,  CHIPTYPE_OPL2, false, false, K::Own,      K::Unity, make<YmFmOPL2>},
    {8,  "YMFM OPL3",                        K::Fast,  CHIPTYPE_OPL3, false, false, K::Own,      K::Half,  make<YmFmOPL3>},
    {13, "DOSBox 0.74-r4111 OPL2",           K::Fast,  CHIPTYPE_OPL2, true,  true,  K::Buffered, K::Unity, make<KvlBufferedCoreBinding<Opl3Fast>>},
#endif
};

const KvlChipProfile *findProfile(int emulator)
{
    for(const KvlChipProfile &p : kProfiles)
        if(p.id == emulator)
            return &p;
    return nullptr;
}

// The ids bound to the fast core, also in builds without it.
bool onFastCore(int emulator)
{
    return (emulator >= 1 && emulator <= 4) || (emulator >= 6 && emulator <= 8) || emulator == 13;
}

} // namespace

const KvlChipProfile *kvl_chipProfile(int emulator)
{
    return findProfile(emulator);
}

bool kvl_isEmulatorAvailable(int emulator)
{
    return findProfile(emulator) != nullptr;
}

const char *kvl_emulatorMissingText(int emulator)
{
#ifdef KORVEL_NO_FAST_CORE
    if(onFastCore(emulator))
        return "OPL3 MIDI: This build of korvel has no fast core: emulators 1-4, 6-8 and 13 are left out!";
#endif
    (void)emulator;
    (void)onFastCore;
    return nullptr;
}

int kvl_getLowestEmulator() { return 0; }
int kvl_getHighestEmulator() { return 13; }

OPLChipBase *kvl_createChip(int emulator)
{
    const KvlChipProfile *profile = findProfile(emulator);
    return profile ? profile->create(*profile) : nullptr;
}
