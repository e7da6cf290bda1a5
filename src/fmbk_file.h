// SPDX-License-Identifier: MIT
/*
 * FMBK bank and instrument files: reading from and writing to memory.
 *
 * A plain C module, usable without the engine. Bank files ("FMBK3-BANK")
 * hold any number of melodic and percussion banks of 128 instruments;
 * instrument files ("FMBK3-INST") hold one instrument and are 76 bytes.
 * The version field is little-endian, every other 16-bit field big-endian.
 *
 * Error codes: see FMBK_Error. Loading a file and saving it again in the
 * same version gives back the same bytes (trailing bytes past the last
 * record are not kept).
 */
#ifndef FMBK_FILE_H
#define FMBK_FILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum FMBK_Error
{
    FMBK_ERR_OK = 0,
    FMBK_ERR_BAD_MAGIC = 1,
    FMBK_ERR_UNEXPECTED_ENDING = 2, /* input too short or output too small */
    FMBK_ERR_INVALID_BANKS_COUNT = 3, /* kept for numbering, never returned */
    FMBK_ERR_NEWER_VERSION = 4,
    FMBK_ERR_OUT_OF_MEMORY = 5,
    FMBK_ERR_NULL_POINTER = 6,
    FMBK_ERR_BAD_VERSION = 7
};

enum
{
    FMBK_LATEST_VERSION = 3,
    FMBK_BANK_META_SIZE = 34,
    FMBK_INST_SIZE_V12 = 62,
    FMBK_INST_SIZE_V3 = 66,
    FMBK_HEADER_SIZE = 19,
    FMBK_INST_FILE_SIZE = 76
};

/* Instrument flags as stored in files. */
enum FMBK_InstFlags
{
    FMBK_Ins_4op = 0x01,
    FMBK_Ins_Pseudo4op = 0x02, /* double voice; meaningful with 0x01 */
    FMBK_Ins_IsBlank = 0x04,
    FMBK_Ins_RhythmModeMask = 0x38,
    FMBK_Ins_FixedNote = 0x40
};

/* Chip flags of a bank file. */
enum FMBK_ChipFlags
{
    FMBK_Flag_DeepTremolo = 0x01,
    FMBK_Flag_DeepVibrato = 0x02,
    FMBK_Flag_MT32Defaults = 0x04
};

typedef struct FMBKOperator
{
    uint8_t reg20;
    uint8_t reg40;
    uint8_t reg60;
    uint8_t reg80;
    uint8_t regE0;
} FMBKOperator;

typedef struct FMBKInstrument
{
    char name[34]; /* the 32 file bytes, then zeros */
    int16_t noteOffset1;
    int16_t noteOffset2;
    int8_t velocityOffset;
    int8_t secondVoiceDetune;
    uint8_t percussionKey;
    uint8_t instFlags;
    uint8_t fbConn1;
    uint8_t fbConn2;
    /* carrier 1, modulator 1, carrier 2, modulator 2 */
    FMBKOperator operators[4];
    uint16_t delayOnMs;
    uint16_t delayOffMs;
} FMBKInstrument;

typedef struct FMBKBank
{
    char name[33]; /* the 32 file bytes, then a zero */
    uint8_t lsb;
    uint8_t msb;
    FMBKInstrument ins[128];
} FMBKBank;

typedef struct FMBKFile
{
    uint16_t version;
    uint16_t banksCountMelodic;    /* at least 1 */
    uint16_t banksCountPercussion; /* at least 1 */
    uint8_t oplFlags;              /* FMBK_ChipFlags; other bits kept as read */
    uint8_t volumeModel;           /* the file's volume-model byte (oplModels_fromFileByte) */
    FMBKBank *banksMelodic;
    FMBKBank *banksPercussion;
} FMBKFile;

typedef struct FMBKInstFile
{
    uint16_t version;
    uint8_t isPercussion;
    FMBKInstrument inst;
} FMBKInstFile;

/* A zeroed file with max(1, count) banks of each kind; a kind asked with 0
 * gets one bank of blank instruments. Null when out of memory. */
FMBKFile *FMBK_Init(uint16_t countMelodic, uint16_t countPercussion);
void FMBK_Free(FMBKFile *file);
/* 1 when equal in every field, 0 otherwise. */
int FMBK_BanksCmp(const FMBKFile *a, const FMBKFile *b);

/* Null on failure, with the code stored through `error` (may be null). */
FMBKFile *FMBK_LoadBankFromMem(const void *data, size_t length, int *error);
int FMBK_LoadInstFromMem(FMBKInstFile *out, const void *data, size_t length);

/* Version 0 means the latest. 0 for a null file. */
size_t FMBK_CalculateBankFileSize(const FMBKFile *file, uint16_t version);
size_t FMBK_CalculateInstFileSize(const FMBKInstFile *file, uint16_t version);

/* Version 0 writes the latest; above the latest returns 4. A nonzero forceGM
 * writes only the first melodic and the first percussion bank. */
int FMBK_SaveBankToMem(const FMBKFile *file, void *dest, size_t capacity, uint16_t version,
                       uint16_t forceGM);
int FMBK_SaveInstToMem(const FMBKInstFile *file, void *dest, size_t capacity, uint16_t version);

#ifdef __cplusplus
}
#endif

#endif /* FMBK_FILE_H */
