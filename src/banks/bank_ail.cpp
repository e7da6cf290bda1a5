// SPDX-License-Identifier: MIT
// AIL / Miles Global Timbre Library (.AD for OPL2, .OPL for OPL3; no tag).
//
// Index: 6-byte entries, ended by the bytes 0xFF 0xFF (bank byte 0xFF):
//   +0 u8 patch  +1 u8 bank  +2 u32 absolute offset of the timbre
// Timbre:
//   +0  u16 length including itself: 14 two-operator, 25 four-operator;
//           other lengths are timbres of other kinds, which do not sound on FM
//   +2  s8  transpose: semitones added to the key; on the drum bank (127)
//           the absolute key to play
//   +3  5   modulator 0x20 0x40 0x60 0x80 0xE0
//   +8  u8  0xC0: bits 3-1 feedback, bit 0 connection; in four-operator
//           timbres bit 7 is the connection of the second pair
//   +9  5   carrier 0x20 0x40 0x60 0x80 0xE0
//   +14 5   (25 only) modulator of the second channel
//   +19 u8  (25 only) second feedback byte, never read by the driver
//   +20 5   (25 only) carrier of the second channel
// Bank 127 is the drum bank (patch = MIDI key); banks 0-126 are selected by
// the patch bank controller, which the XMIDI reader turns into bank LSB.
#include "bank_formats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace bankfmt;

namespace {

const uint8_t kDrumBank = 127;
const size_t kMaxEntries = 128 * 128;

struct Entry
{
    uint8_t patch, bank;
    uint32_t offset;
};

// The index, or false with the reason.
bool readIndex(const uint8_t *data, size_t size, std::vector<Entry> &index, std::string &error)
{
    size_t pos = 0;
    for(;;)
    {
        if(size - pos < 2)
        {
            error = "AIL GTL: the timbre index has no 0xFF 0xFF end mark";
            return false;
        }
        if(data[pos] == 0xFF && data[pos + 1] == 0xFF)
            break;
        if(size - pos < 6)
        {
            error = "AIL GTL: the timbre index has no 0xFF 0xFF end mark";
            return false;
        }
        if(index.size() >= kMaxEntries)
        {
            error = "AIL GTL: more than 16384 index entries";
            return false;
        }
        Entry e = {data[pos], data[pos + 1], le32(data + pos + 2)};
        index.push_back(e);
        pos += 6;
    }
    if(index.empty())
    {
        error = "AIL GTL: the timbre index is empty";
        return false;
    }
    for(size_t i = 0; i < index.size(); ++i)
    {
        const Entry &e = index[i];
        if(e.offset < pos + 2 || e.offset > size || size - e.offset < 2)
        {
            error = "AIL GTL: timbre " + std::to_string(e.bank) + ":" + std::to_string(e.patch) +
                    " lies outside the file";
            return false;
        }
        const uint16_t len = le16(data + e.offset);
        if(len < 2 || size - e.offset < len)
        {
            error = "AIL GTL: timbre " + std::to_string(e.bank) + ":" + std::to_string(e.patch) +
                    " is cut short";
            return false;
        }
    }
    return true;
}

void setOperator(FMBKOperator &op, const uint8_t *b)
{
    op.reg20 = b[0];
    op.reg40 = b[1];
    op.reg60 = b[2];
    op.reg80 = b[3];
    op.regE0 = b[4];
}

FMBKBank *bankFor(FMBKFile *file, uint8_t lsb, std::string &error)
{
    for(size_t i = 0; i < file->banksCountMelodic; ++i)
    {
        if(file->banksMelodic[i].lsb == lsb)
            return &file->banksMelodic[i];
    }
    // Banks are few (one in every library seen); grow one at a time.
    FMBKBank *grown = (FMBKBank *)std::realloc(file->banksMelodic,
                                               sizeof(FMBKBank) * (file->banksCountMelodic + 1u));
    if(!grown)
    {
        error = "Custom bank: out of memory";
        return NULL;
    }
    file->banksMelodic = grown;
    FMBKBank &b = grown[file->banksCountMelodic++];
    std::memset(&b, 0, sizeof(b));
    std::snprintf(b.name, sizeof(b.name), "AIL bank %u", (unsigned)lsb);
    b.lsb = lsb;
    for(size_t p = 0; p < 128; ++p)
        b.ins[p].instFlags = FMBK_Ins_IsBlank;
    return &b;
}

} // namespace

BankMatch kvlDetectAil(const uint8_t *data, size_t size)
{
    std::vector<Entry> index;
    std::string error;
    if(!data || !readIndex(data, size, index, error))
        return BankMatch_No;
    // Offsets, in-file lengths and an index ended at 6n: the shape is
    // specific, but nothing in the file names the format.
    for(size_t i = 0; i < index.size(); ++i)
    {
        const uint16_t len = le16(data + index[i].offset);
        if(len != 14 && len != 25)
            return BankMatch_No;
    }
    return index[0].offset == index.size() * 6 + 2 ? BankMatch_Yes : BankMatch_Maybe;
}

FMBKFile *kvlReadAil(const uint8_t *data, size_t size, std::string &error)
{
    std::vector<Entry> index;
    if(!readIndex(data, size, index, error))
        return NULL;
    FMBKFile *file = newBankFile(OplModel_AIL, "AIL bank 0", "AIL drums", error);
    if(!file)
        return NULL;
    size_t loaded = 0;
    for(size_t i = 0; i < index.size(); ++i)
    {
        const Entry &e = index[i];
        const uint8_t *t = data + e.offset;
        const uint16_t len = le16(t);
        if(e.patch > 127 || (len != 14 && len != 25))
            continue; // not a program, or not an FM timbre: silent in the driver too
        FMBKInstrument ins = emptyInstrument();
        char name[32];
        std::snprintf(name, sizeof(name), "AIL %u:%u", (unsigned)e.bank, (unsigned)e.patch);
        setName(ins, (const uint8_t *)name, sizeof(name));
        setOperator(ins.operators[1], t + 3);
        setOperator(ins.operators[0], t + 9);
        ins.fbConn1 = (uint8_t)(t[8] & 0x0F);
        if(len == 25)
        {
            setOperator(ins.operators[3], t + 14);
            setOperator(ins.operators[2], t + 20);
            ins.fbConn2 = (uint8_t)((t[8] >> 7) & 1);
            ins.instFlags |= FMBK_Ins_4op;
        }
        const int8_t transpose = (int8_t)t[2];
        FMBKBank *bank;
        if(e.bank == kDrumBank)
        {
            bank = &file->banksPercussion[0];
            ins.percussionKey = (uint8_t)transpose;
            if(transpose <= 0)
                ins.percussionKey = 0; // no usable key: the drum sounds at its note
        }
        else
        {
            bank = bankFor(file, e.bank, error);
            if(!bank)
            {
                FMBK_Free(file);
                return NULL;
            }
            ins.noteOffset1 = transpose;
            ins.noteOffset2 = transpose;
        }
        estimateDelays(ins);
        bank->ins[e.patch] = ins;
        ++loaded;
    }
    if(loaded == 0)
    {
        FMBK_Free(file);
        error = "AIL GTL: no two- or four-operator timbre in the library";
        return NULL;
    }
    return file;
}
