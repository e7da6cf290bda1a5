// SPDX-License-Identifier: MIT
// Frequency and volume models of the historical OPL sound drivers.
//
// A frequency model turns a tone (MIDI note number with fraction, 60.0 is
// middle C, never negative) into the A0/B0 register value of a channel:
// bits 0-9 F-number, bits 10-12 block, bits 13-15 zero. When the pitch lies
// above block 7, block 7 is returned and *mulOffset receives the number of
// octaves still missing (to be added to the operators' multiplier nibbles);
// otherwise *mulOffset is set to 0.
//
// A volume model rewrites modulatorTL and/or carrierTL (attenuation 0..63,
// 0 loudest) of an OplVolumeParams record from velocity, channel volume,
// expression and master volume.
//
// All functions are pure: constant tables, no allocation, reentrant.
#ifndef KORVEL_OPL_MODELS_H
#define KORVEL_OPL_MODELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Operator connection mode of a chip channel ("conn" is bit 0 of C0: 0 FM, 1 AM).
enum OplVoiceMode
{
    VoiceMode_2op_FM = 0,
    VoiceMode_2op_AM = 1,
    VoiceMode_4op1_FM_FM = 2, // first channel of a four-operator pair:
    VoiceMode_4op1_AM_FM = 3, //   2 + conn(first) + 2 * conn(second)
    VoiceMode_4op1_FM_AM = 4,
    VoiceMode_4op1_AM_AM = 5,
    VoiceMode_4op2_FM_FM = 6, // second channel of a four-operator pair:
    VoiceMode_4op2_AM_FM = 7, //   6 + conn(first) + 2 * conn(second)
    VoiceMode_4op2_FM_AM = 8,
    VoiceMode_4op2_AM_AM = 9
};

// Input and output of a volume model; only modulatorTL and carrierTL change.
typedef struct OplVolumeParams
{
    uint8_t velocity;           // 0..127
    uint8_t channelVolume;      // controller 7, 0..127
    uint8_t channelExpression;  // controller 11, 0..127
    uint8_t masterVolume;       // 0..127
    uint8_t voiceMode;          // OplVoiceMode, 0..9
    uint8_t feedbackConnection; // C0 value without pan bits: bit 0 conn, bits 1-3 feedback
    uint8_t modulatorTL;        // in: timbre level 0..63; out: level to write
    uint8_t carrierTL;          // in: timbre level 0..63; out: level to write
    uint32_t scaleModulator;    // non-zero: the modulator level follows volume
    uint32_t scaleCarrier;      // non-zero: the carrier level follows volume
    uint32_t isDrum;            // non-zero: the note is on a percussion channel
} OplVolumeParams;

// The two function pointer types the chip manager holds.
typedef uint16_t (*OplModelFreqFunc)(double tone, uint32_t *mulOffset);
typedef void (*OplModelVolumeFunc)(OplVolumeParams *v);

// Frequency models.
uint16_t oplModel_genericFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_dmxFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_apogeeFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_ailFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_hmiFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_msAdLibFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_VantorFreq(double tone, uint32_t *mulOffset);
uint16_t oplModel_9xFreq(double tone, uint32_t *mulOffset);

// Volume models.
void oplModel_genericVolume(OplVolumeParams *v);
void oplModel_nativeVolume(OplVolumeParams *v);
void oplModel_rsxxVolume(OplVolumeParams *v);
void oplModel_dmxOrigVolume(OplVolumeParams *v);
void oplModel_dmxFixedVolume(OplVolumeParams *v);
void oplModel_apogeeOrigVolume(OplVolumeParams *v);
void oplModel_apogeeFixedVolume(OplVolumeParams *v);
void oplModel_ailVolume(OplVolumeParams *v);
void oplModel_sosNewVolume(OplVolumeParams *v);
void oplModel_sosOldVolume(OplVolumeParams *v);
void oplModel_msAdLibVolume(OplVolumeParams *v);
void oplModel_VantorVolume(OplVolumeParams *v);
void oplModel_9xGenericVolume(OplVolumeParams *v);
void oplModel_9xSB16Volume(OplVolumeParams *v);

// The driver models (opl_model_table.def): one number each, the public
// volume model number, plus OplModel_RSXX beyond the public range.
enum OplModelId
{
#define OPL_MODEL(id, key, name, volume, frequency, reads, file, cli) OplModel_##key = id,
#include "opl_model_table.def"
#undef OPL_MODEL
    OplModel_End
};

typedef struct OplModelRow
{
    int id;                        // OplModelId
    const char *name;
    OplModelVolumeFunc volume;
    OplModelFreqFunc frequency;
    int reportedAs;                // public number it reads back as
    uint8_t fileByte;              // its volume-model byte in FMBK files
} OplModelRow;

// The row of a model id, or NULL for 0 (automatic) and unknown ids.
const OplModelRow *oplModels_find(int id);
// The model an FMBK file's volume-model byte names; unknown bytes play as
// the generic model.
int oplModels_fromFileByte(unsigned fileByte);
// The FMBK volume-model byte of a model id (generic's for unknown ids).
uint8_t oplModels_fileByte(int id);

// XG brightness (controller 74, 0..127) to an attenuation amount 0..63.
uint8_t oplModels_xgBrightnessToOPL(uint8_t brightness);

// Scales a level by an amount: floor(tl * v / 63) - v + 63 for tl, v in 0..63.
// v = 0 gives 63 (silent), v = 63 leaves tl unchanged. Used by several volume
// models and for brightness on the operators volume does not scale.
static inline uint8_t oplModels_blend(uint32_t tl, uint32_t v)
{
    return (uint8_t)(tl * v / 63u - v + 63u);
}

#ifdef __cplusplus
}
#endif

#endif
