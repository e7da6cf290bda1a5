// SPDX-License-Identifier: MIT
// DMX sound library (Doom, Heretic, Hexen): frequency table in 1/32 semitone
// steps and its volume curve, original and with the two-operator FM fault fixed.
#ifndef KORVEL_MODEL_DMX_H
#define KORVEL_MODEL_DMX_H

#include "models/opl_models.h"

#ifdef __cplusplus
// s_dmx_freq_table: 668 entries.
constexpr int kOplDmxFreqSize = 668;
const uint16_t *oplModels_dmxFreqTable();
#endif

#endif
