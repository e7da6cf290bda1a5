// SPDX-License-Identifier: MIT
// Microsoft AdLib driver (Windows 3.x): frequency table of 25 bend steps per
// semitone and its linear volume table.
#ifndef KORVEL_MODEL_MSADLIB_H
#define KORVEL_MODEL_MSADLIB_H

#include "models/opl_models.h"

#ifdef __cplusplus
// s_msAdLibFreqTable: 25 rows (bend step) x 12 columns (semitone).
const uint16_t (*oplModels_msAdLibFreqTable())[12];
#endif

#endif
