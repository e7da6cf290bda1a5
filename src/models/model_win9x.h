// SPDX-License-Identifier: MIT
// Windows 9x OPL drivers: pitch constants per semitone with a shift per
// octave, and the attenuation tables of the SB16 and generic FM drivers.
#ifndef KORVEL_MODEL_WIN9X_H
#define KORVEL_MODEL_WIN9X_H

#include "models/opl_models.h"

#endif
