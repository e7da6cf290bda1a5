// SPDX-License-Identifier: MIT
// AdLib Visual Composer instrument banks (.BNK, "ADLIB-") and the HMI Sound
// Operating System's melodic and drum banks in the same layout.
//
// Header:
//   +0 u8 major version (1 AdLib, 0 HMI)  +1 u8 minor version
//   +2 "ADLIB-"  +8 u16 records in use  +10 u16 name records
//   +12 u32 offset of the name list  +16 u32 offset of the data records
// Name record, 12 bytes: +0 u16 data record index, +2 u8 flag (AdLib: 1 used;
//   HMI drum files: the key to play), +3 char[9] name.
// Data record, 30 bytes at data offset + 30 x index:
//   +0 u8 mode (1 percussive)  +1 u8 percussion voice 6-10 (BD SD TT CY HH)
//   +2 13 modulator fields  +15 13 carrier fields  +28 mod wave  +29 car wave
// Operator fields: KSL, MULT, FB, AR, SL, EG, DR, RR, TL, AM, VIB, KSR, CON
//   (feedback and connection from the modulator; CON 1 means FM, so the
//   register bit is its inverse).
// AdLib banks are name libraries: used records become programs in name-list
// order. HMI files (version 0) count their records from the two offsets (the
// count fields read 127 for 128 records), index by position, and a drum file
// (flags other than 1) maps record n to drum key n.
#include "bank_formats.h"

#include <cstring>

using namespace bankfmt;

namespace {

const size_t kHeader = 20;
const size_t kNameRecord = 12;
const size_t kDataRecord = 30;

FMBKOperator fromFields(const uint8_t *f, uint8_t wave)
{
    FMBKOperator op;
    op.reg20 = (uint8_t)(((f[9] & 1) << 7) | ((f[10] & 1) << 6) | ((f[5] & 1) << 5) | ((f[11] & 1) << 4) | (f[1] & 15));
    op.reg40 = (uint8_t)(((f[0] & 3) << 6) | (f[8] & 63));
    op.reg60 = (uint8_t)(((f[3] & 15) << 4) | (f[6] & 15));
    op.reg80 = (uint8_t)(((f[4] & 15) << 4) | (f[7] & 15));
    op.regE0 = (uint8_t)(wave & 7);
    return op;
}

FMBKInstrument fromRecord(const uint8_t *r, const uint8_t *name)
{
    FMBKInstrument ins = emptyInstrument();
    setName(ins, name, 9);
    const uint8_t *mod = r + 2, *car = r + 15;
    ins.operators[1] = fromFields(mod, r[28]);
    ins.operators[0] = fromFields(car, r[29]);
    ins.fbConn1 = (uint8_t)(((mod[2] & 7) << 1) | (mod[12] ? 0 : 1));
    if(r[0] == 1 && r[1] >= 6 && r[1] <= 10)
    {
        ins.instFlags |= (uint8_t)((r[1] - 5) << 3);
        if(r[1] > 6)
        {
            // One-operator drums: only the modulator half is meaningful (the
            // carrier half and feedback hold junk in real files).
            ins.operators[0] = ins.operators[1];
            ins.fbConn1 = 0;
        }
    }
    estimateDelays(ins);
    return ins;
}

struct Layout
{
    bool hmi;
    size_t names, nameOffset, dataOffset;
};

bool readLayout(const uint8_t *data, size_t size, Layout &l, std::string &error)
{
    if(size < kHeader || std::memcmp(data + 2, "ADLIB-", 6) != 0)
    {
        error = "AdLib BNK: no \"ADLIB-\" signature";
        return false;
    }
    l.hmi = data[0] == 0;
    l.nameOffset = le32(data + 12);
    l.dataOffset = le32(data + 16);
    if(l.nameOffset > size || l.dataOffset > size)
    {
        error = "AdLib BNK: the name list or the data records lie outside the file";
        return false;
    }
    if(l.hmi && l.dataOffset > l.nameOffset)
        l.names = (l.dataOffset - l.nameOffset) / kNameRecord;
    else
        l.names = le16(data + 10);
    if(l.names == 0)
    {
        error = "AdLib BNK: the bank holds no instruments";
        return false;
    }
    if((size - l.nameOffset) / kNameRecord < l.names)
    {
        error = "AdLib BNK: the name list is cut short";
        return false;
    }
    return true;
}

} // namespace

BankMatch kvlDetectAdlibBnk(const uint8_t *data, size_t size)
{
    return size >= 8 && std::memcmp(data + 2, "ADLIB-", 6) == 0 ? BankMatch_Yes : BankMatch_No;
}

FMBKFile *kvlReadAdlibBnk(const uint8_t *data, size_t size, std::string &error)
{
    Layout l;
    if(!readLayout(data, size, l, error))
        return NULL;
    bool drums = false;
    if(l.hmi)
    {
        for(size_t i = 0; i < l.names; ++i)
            drums = drums || data[l.nameOffset + kNameRecord * i + 2] != 1;
    }
    FMBKFile *file = newBankFile(l.hmi ? OplModel_HMI : OplModel_Generic, l.hmi ? "HMI melodic" : "AdLib BNK",
                                 l.hmi ? "HMI drums" : "AdLib BNK percussion", error);
    if(!file)
        return NULL;
    size_t program = 0;
    for(size_t i = 0; i < l.names && program < 128; ++i)
    {
        const uint8_t *n = data + l.nameOffset + kNameRecord * i;
        if(!l.hmi && n[2] == 0)
            continue;
        const size_t index = le16(n);
        if(l.dataOffset + kDataRecord * index + kDataRecord > size)
        {
            FMBK_Free(file);
            error = "AdLib BNK: instrument " + std::to_string(i) + " points past the end of the file";
            return NULL;
        }
        FMBKInstrument ins = fromRecord(data + l.dataOffset + kDataRecord * index, n + 3);
        if(drums)
        {
            ins.percussionKey = n[2] & 0x7F;
            file->banksPercussion[0].ins[program++] = ins;
        }
        else
            file->banksMelodic[0].ins[program++] = ins;
    }
    if(program == 0)
    {
        FMBK_Free(file);
        error = "AdLib BNK: no instrument is marked as used";
        return NULL;
    }
    return file;
}
