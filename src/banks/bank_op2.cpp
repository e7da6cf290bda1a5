// SPDX-License-Identifier: MIT
// DMX instrument banks: "#OPL_II#" .op2 files, the GENMIDI lump of
// Doom-engine games (also without its tag) and WAD files holding that lump.
//
// File: 8 bytes "#OPL_II#", 175 records x 36 bytes at 8, 175 names x 32 bytes
// (zero-padded) at 6308; 11,908 bytes. Records 0-127 are the GM programs,
// 128-174 the GM drum keys 35-81.
//
// Record:
//   +0  u16 flags: 0x0001 fixed pitch, 0x0002 (unused), 0x0004 double voice
//   +2  u8  fine tune of voice 2, 128 = none (1/64-semitone steps)
//   +3  u8  fixed note, played when flag 0x0001 is set
//   +4  16  voice 1
//   +20 16  voice 2 (only with flag 0x0004)
// Voice:
//   +0 m20 +1 m60 +2 m80 +3 mE0 +4 modulator KSL bits +5 modulator level
//   +6 C0  +7 c20 +8 c60 +9 c80 +10 cE0 +11 carrier KSL bits +12 carrier level
//   +13 unused  +14 s16 note offset (semitones)
// WAD: "IWAD"/"PWAD", u32 lump count, u32 directory offset; directory entries
// of 16 bytes: u32 offset, u32 size, char[8] name.
#include "bank_formats.h"

#include <cstring>

using namespace bankfmt;

namespace {

const char kTag[8] = {'#', 'O', 'P', 'L', '_', 'I', 'I', '#'};
const size_t kCount = 175;
const size_t kRecord = 36;
const size_t kNameSize = 32;
const size_t kBody = kCount * (kRecord + kNameSize); // 11,900
const size_t kFirstDrumKey = 35;

FMBKOperator dmxOperator(const uint8_t *b)
{
    FMBKOperator op;
    op.reg20 = b[0];
    op.reg60 = b[1];
    op.reg80 = b[2];
    op.regE0 = b[3];
    op.reg40 = (uint8_t)(b[4] | b[5]);
    return op;
}

void dmxVoice(const uint8_t *v, FMBKOperator *carMod, uint8_t &fbConn, int16_t &note)
{
    carMod[1] = dmxOperator(v);
    carMod[0] = dmxOperator(v + 7);
    // The driver sets the output bits itself.
    fbConn = (uint8_t)(v[6] & 0x0F);
    note = (int16_t)le16(v + 14);
}

FMBKInstrument dmxInstrument(const uint8_t *rec, const uint8_t *name, bool drum)
{
    FMBKInstrument ins = emptyInstrument();
    setName(ins, name, kNameSize);
    const uint16_t flags = le16(rec);
    dmxVoice(rec + 4, &ins.operators[0], ins.fbConn1, ins.noteOffset1);
    if(flags & 0x04)
    {
        dmxVoice(rec + 20, &ins.operators[2], ins.fbConn2, ins.noteOffset2);
        ins.instFlags |= FMBK_Ins_4op | FMBK_Ins_Pseudo4op;
        ins.secondVoiceDetune = (int8_t)(uint8_t)(rec[2] - 128);
    }
    if(flags & 0x01)
    {
        ins.percussionKey = rec[3];
        if(!drum)
            ins.instFlags |= FMBK_Ins_FixedNote;
    }
    estimateDelays(ins);
    return ins;
}

// The GENMIDI lump of a WAD image; false when there is none.
bool findLump(const uint8_t *wad, size_t size, const uint8_t *&lump, size_t &lumpSize, std::string &error)
{
    const uint32_t count = le32(wad + 4);
    const uint32_t dir = le32(wad + 8);
    if(dir > size || count > (size - dir) / 16)
    {
        error = "WAD: the lump directory lies outside the file";
        return false;
    }
    for(uint32_t i = 0; i < count; ++i)
    {
        const uint8_t *e = wad + dir + 16 * (size_t)i;
        char name[9] = {0};
        std::memcpy(name, e + 8, 8);
        if(std::strcmp(name, "GENMIDI") != 0)
            continue;
        const uint32_t pos = le32(e), len = le32(e + 4);
        if(pos > size || len > size - pos)
        {
            error = "WAD: the GENMIDI lump lies outside the file";
            return false;
        }
        lump = wad + pos;
        lumpSize = len;
        return true;
    }
    error = "WAD: no GENMIDI lump";
    return false;
}

bool isWad(const uint8_t *data, size_t size)
{
    return size >= 12 && (std::memcmp(data, "IWAD", 4) == 0 || std::memcmp(data, "PWAD", 4) == 0);
}

} // namespace

BankMatch kvlDetectOp2(const uint8_t *data, size_t size)
{
    if(size >= 8 && std::memcmp(data, kTag, 8) == 0)
        return BankMatch_Yes;
    if(isWad(data, size))
        return BankMatch_Yes;
    // The tag-less lump: nothing but its size.
    return size == kBody ? BankMatch_Maybe : BankMatch_No;
}

FMBKFile *kvlReadOp2(const uint8_t *data, size_t size, std::string &error)
{
    if(isWad(data, size))
    {
        const uint8_t *lump = NULL;
        size_t lumpSize = 0;
        if(!findLump(data, size, lump, lumpSize, error))
            return NULL;
        data = lump;
        size = lumpSize;
    }
    const uint8_t *body = data;
    if(size >= 8 && std::memcmp(data, kTag, 8) == 0)
    {
        body += 8;
        size -= 8;
    }
    else if(size != kBody)
    {
        error = "DMX OP2: no \"#OPL_II#\" tag, and not the 11900 bytes of a tag-less GENMIDI lump";
        return NULL;
    }
    if(size < kBody)
    {
        error = "DMX OP2: the bank is cut short (" + std::to_string(size + 8) + " of 11908 bytes)";
        return NULL;
    }
    FMBKFile *file = newBankFile(OplModel_DMX, "DMX melodic", "DMX percussion", error);
    if(!file)
        return NULL;
    const uint8_t *names = body + kCount * kRecord;
    for(size_t i = 0; i < kCount; ++i)
    {
        const bool drum = i >= 128;
        FMBKInstrument ins = dmxInstrument(body + i * kRecord, names + i * kNameSize, drum);
        if(drum)
            file->banksPercussion[0].ins[kFirstDrumKey + i - 128] = ins;
        else
            file->banksMelodic[0].ins[i] = ins;
    }
    return file;
}
