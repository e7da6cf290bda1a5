// SPDX-License-Identifier: MIT
// Audio Interface Library (Miles): one-octave frequency table in 1/16
// semitone steps and its velocity graph.
#ifndef KORVEL_MODEL_AIL_H
#define KORVEL_MODEL_AIL_H

#include "models/opl_models.h"

#ifdef __cplusplus
// s_ail_freqtable: 192 entries, semitone * 16 + fine step, from the note C.
constexpr int kOplAilFreqSize = 192;
const uint16_t *oplModels_ailFreqTable();
#endif

#endif
