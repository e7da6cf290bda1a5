// SPDX-License-Identifier: MIT
// HMI Sound Operating System: block/F-number table with bend interpolation,
// and the volume curves of the newer and older drivers.
#ifndef KORVEL_MODEL_HMI_SOS_H
#define KORVEL_MODEL_HMI_SOS_H

#include "models/opl_models.h"

#ifdef __cplusplus
// s_hmi_freqtable: 103 entries of block << 10 | F-number.
constexpr int kOplHmiFreqSize = 103;
const uint16_t *oplModels_hmiFreqTable();
#endif

#endif
