// SPDX-License-Identifier: MIT
// Apogee Sound System: frequency table of 32 fine steps per semitone and its
// volume formula, original and with the two-operator modulator fault fixed.
#ifndef KORVEL_MODEL_APOGEE_H
#define KORVEL_MODEL_APOGEE_H

#include "models/opl_models.h"

#ifdef __cplusplus
// s_apogee_freq_table: 32 rows (fine step r/32 semitone) x 12 columns (semitone).
const uint16_t (*oplModels_apogeeFreqTable())[12];
#endif

#endif
