// Emulator id -> binding. The ids, names and capabilities are those of the
// emulators the bindings are named after; the cores behind them are
// korvel's own:
//
//  id | binding        | core                  | pan | PCM rate | base
//  ---+----------------+-----------------------+-----+----------+---------------
//   0 | NukedOPL3      | exact                 | yes | no       | plain
//   1 | NukedOPL3Fast  | fast, 49716 Hz        | yes | no       | plain
//   2 | DosBoxOPL3     | fast                  | yes | yes      | 256-frame buffer
//   3 | OpalOPL3       | fast                  | yes | yes      | plain
//   4 | JavaOPL3       | fast, float path      | own | no       | 256-frame buffer
//   5 | ESFMuOPL3      | exact (ESFM type)     | yes | no       | plain
//   6 | MameOPL2       | fast, YM3812, mono    | no  | no       | plain
//   7 | YmFmOPL2       | fast, YM3812, queued  | no  | no       | plain
//   8 | YmFmOPL3       | fast, queued, 1/2     | no  | no       | plain
//   9 | -              |                       |     |          |
//  10 | -              |                       |     |          |
//  11 | NukedOPL2      | exact, YM3812, mono   | no  | no       | plain
//  12 | NukedCQM       | exact, 1/2            | no  | no       | plain
//  13 | DosBoxOPL2     | fast, YM3812          | yes | yes      | 256-frame buffer
//
// "exact" is the sample-exact core (Opl3Exact, 49716 Hz only), "fast" the
// table-driven one (Opl3Fast), which can also run at the output rate.
#include "chip_registry.h"

#include <new>

#include "esfmu_opl3.h"
#include "nuked_cqm.h"
#include "nuked_opl2.h"
#include "nuked_opl3.h"
#ifndef KORVEL_NO_FAST_CORE
#include "dosbox_opl2.h"
#include "dosbox_opl3.h"
#include "java_opl3.h"
#include "mame_opl2.h"
#include "nuked_opl3_fast.h"
#include "opal_opl3.h"
#include "ymfm_opl2.h"
#include "ymfm_opl3.h"
#endif

// The ids bound to the fast core.
static bool onFastCore(int emulator)
{
    return (emulator >= 1 && emulator <= 4) || (emulator >= 6 && emulator <= 8) || emulator == 13;
}

bool kvl_isEmulatorAvailable(int emulator)
{
    bool bound = (emulator >= 0 && emulator <= 8) || (emulator >= 11 && emulator <= 13);
#ifdef KORVEL_NO_FAST_CORE
    bound = bound && !onFastCore(emulator);
#endif
    return bound;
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
    switch(emulator)
    {
    case 0: return new(std::nothrow) NukedOPL3;
    case 5: return new(std::nothrow) ESFMuOPL3;
    case 11: return new(std::nothrow) NukedOPL2;
    case 12: return new(std::nothrow) NukedCQM;
#ifndef KORVEL_NO_FAST_CORE
    case 1: return new(std::nothrow) NukedOPL3Fast;
    case 2: return new(std::nothrow) DosBoxOPL3;
    case 3: return new(std::nothrow) OpalOPL3;
    case 4: return new(std::nothrow) JavaOPL3;
    case 6: return new(std::nothrow) MameOPL2;
    case 7: return new(std::nothrow) YmFmOPL2;
    case 8: return new(std::nothrow) YmFmOPL3;
    case 13: return new(std::nothrow) DosBoxOPL2;
#endif
    default: return nullptr;
    }
}
