// SPDX-License-Identifier: MIT
// Vantor driver: twelve master F-numbers with linear interpolation over two
// semitones, and a four-factor velocity table.
#ifndef KORVEL_MODEL_VANTOR_H
#define KORVEL_MODEL_VANTOR_H

#include "models/opl_models.h"

#endif
