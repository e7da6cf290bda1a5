// SPDX-License-Identifier: MIT
// The embedded bank database: read-only tables shared by all players,
// generated into inst_db.cpp by tools/gen_bankdb.py.
#ifndef KORVEL_INST_DB_H
#define KORVEL_INST_DB_H

#include <cstddef>
#include <cstdint>

namespace BanksDump {

struct BankEntry
{
    // Bits 0-7 driver model id (OplModelId: the public volume model
    // number), bit 8 deep tremolo, bit 9 deep vibrato, bit 10 MT-32
    // channel defaults.
    uint16_t bankSetup;
    uint16_t banksMelodicCount;
    uint16_t banksPercussionCount;
    const char *title;
    uint16_t banksOffsetMelodic;    // first index into g_embeddedBanksMidiIndex
    uint16_t banksOffsetPercussion;
};

struct MidiBankEntry
{
    uint8_t msb;
    uint8_t lsb;
    int16_t insts[128]; // index into g_embeddedBanksInstruments, -1 missing
};

struct InstrumentEntry
{
    int16_t noteOffset1;
    int16_t noteOffset2;
    int8_t velocityOffset;
    uint8_t percussionKey;
    uint8_t instFlags;          // public flag values
    int8_t secondVoiceDetune;
    uint16_t fbConn;            // low byte voice 1, high byte voice 2
    uint16_t delayOnMs;
    uint16_t delayOffMs;
    // Index into g_embeddedBanksOperators, -1 for none:
    // modulator 1, carrier 1, modulator 2, carrier 2.
    int16_t ops[4];
};

struct OperatorEntry
{
    uint32_t regE862; // registers 0x20, 0x60, 0x80, 0xE0 from the low byte up
    uint8_t reg40;
};

enum { BankSetup_ModelMask = 0xFF, BankSetup_DeepTremolo = 0x100, BankSetup_DeepVibrato = 0x200, BankSetup_MT32 = 0x400 };

} // namespace BanksDump

extern const size_t g_embeddedBanksCount;
extern const char *const g_embeddedBankNames[];  // null-terminated
extern const BanksDump::BankEntry g_embeddedBanks[];
extern const size_t g_embeddedBanksMidiIndexCount;
extern const size_t g_embeddedBanksMidiIndex[];
extern const size_t g_embeddedBanksMidiCount;
extern const BanksDump::MidiBankEntry g_embeddedBanksMidi[];
extern const size_t g_embeddedBanksInstrumentsCount;
extern const BanksDump::InstrumentEntry g_embeddedBanksInstruments[];
extern const size_t g_embeddedBanksOperatorsCount;
extern const BanksDump::OperatorEntry g_embeddedBanksOperators[];

#endif // KORVEL_INST_DB_H
