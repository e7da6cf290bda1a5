// SPDX-License-Identifier: MIT
// Emulator id -> binding. The ids, names and capabilities are fixed; the
// cores behind them are korvel's own.
#ifndef KORVEL_CHIP_REGISTRY_H
#define KORVEL_CHIP_REGISTRY_H

#include "opl_chip_base.h"

struct KvlChipProfile;

// True exactly for the ids that have a binding (0..8, 11..13; without the
// fast core 0, 5, 11 and 12).
bool kvl_isEmulatorAvailable(int emulator);
// Why a bound id is missing from this build, or NULL.
const char *kvl_emulatorMissingText(int emulator);
int kvl_getLowestEmulator();
int kvl_getHighestEmulator();

// The profile row of an id, or NULL for an unavailable id.
const KvlChipProfile *kvl_chipProfile(int emulator);
// A new chip of the given emulator, or NULL for an unavailable id.
OPLChipBase *kvl_createChip(int emulator);

#endif
