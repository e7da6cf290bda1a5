// SPDX-License-Identifier: MIT
// The Linux OSS/ALSA FM patch files of sbiload: .sb (two-operator) and .o3
// (four-operator), one file of melodic programs and one of drums.
//
// A plain array of records, 52 bytes in .sb files and 60 in .o3 files:
//   +0  4  key: "SBI" 0x1A or "2OP" 0x1A two-operator, "4OP" 0x1A
//          four-operator (.o3 only); zeros mark an empty slot
//   +4  25 name
//   +29 u8 echo delay  +30 u8 echo attenuation  +31 u8 chorus spread
//          (stored, never used by the driver)
//   +32 u8 transpose: value - 64 semitones; 0 and 64 mean none
//   +33 u8 fixed duration in centiseconds (0 none)
//   +34 u8 extra program sounded with the note (0 none)
//   +35 u8 fixed key, played instead of the MIDI key (0 none)
//   +36 11 register bytes m20 c20 m40 c40 m60 c60 m80 c80 mE0 cE0 C0
//   +47 11 (.o3) the same for the second channel of a four-operator voice,
//          whose C0 holds only the connection bit
// Record n is program n; in the drum file record n is drum key n. A file is
// the drum file when every record in it has a fixed key (the shipped drum
// files fill keys 35-81 so; melodic files leave the key 0).
// Not carried over: the echo/chorus bytes, which the driver ignores, the
// fixed duration and the extra program.
#include "bank_formats.h"

#include <cstring>

using namespace bankfmt;

namespace {

const size_t kSb = 52;
const size_t kO3 = 60;
const size_t kMaxRecords = 128;

enum Key { Key_Empty, Key_2op, Key_4op, Key_Bad };

Key keyOf(const uint8_t *r, size_t recordSize)
{
    if(std::memcmp(r, "SBI\x1A", 4) == 0 || std::memcmp(r, "2OP\x1A", 4) == 0)
        return Key_2op;
    if(std::memcmp(r, "4OP\x1A", 4) == 0)
        return recordSize == kO3 ? Key_4op : Key_Bad;
    if(r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0)
        return Key_Empty;
    return Key_Bad;
}

// Every record keyed or empty, at least one keyed.
bool fits(const uint8_t *data, size_t size, size_t recordSize)
{
    if(size == 0 || size % recordSize != 0 || size / recordSize > kMaxRecords)
        return false;
    size_t used = 0;
    for(size_t pos = 0; pos < size; pos += recordSize)
    {
        const Key k = keyOf(data + pos, recordSize);
        if(k == Key_Bad)
            return false;
        used += k != Key_Empty;
    }
    return used != 0;
}

BankMatch detect(const uint8_t *data, size_t size, size_t mine, size_t other)
{
    if(!data || !fits(data, size, mine))
        return BankMatch_No;
    if(fits(data, size, other) || size == mine)
        return BankMatch_Maybe;
    return BankMatch_Yes;
}

FMBKFile *read(const uint8_t *data, size_t size, size_t recordSize, std::string &error)
{
    const char *what = recordSize == kSb ? "OSS/ALSA .sb" : "OSS/ALSA .o3";
    if(size == 0 || size % recordSize != 0)
    {
        error = std::string(what) + ": the size (" + std::to_string(size) + ") is not a multiple of " +
                std::to_string(recordSize) + "-byte records";
        return NULL;
    }
    if(size / recordSize > kMaxRecords)
    {
        error = std::string(what) + ": more than 128 records";
        return NULL;
    }
    size_t used = 0, fixed = 0;
    for(size_t pos = 0; pos < size; pos += recordSize)
    {
        const Key k = keyOf(data + pos, recordSize);
        if(k == Key_Bad)
        {
            error = std::string(what) + ": record " + std::to_string(pos / recordSize) +
                    (recordSize == kSb && std::memcmp(data + pos, "4OP\x1A", 4) == 0
                         ? " is four-operator, which only .o3 files hold"
                         : " has no \"SBI\"/\"2OP\"/\"4OP\" key");
            return NULL;
        }
        if(k != Key_Empty)
        {
            ++used;
            fixed += data[pos + 35] != 0;
        }
    }
    if(used == 0)
    {
        error = std::string(what) + ": every record is empty";
        return NULL;
    }
    const bool drums = fixed == used;
    FMBKFile *file = newBankFile(OplModel_Generic, recordSize == kSb ? "OSS/ALSA .sb" : "OSS/ALSA .o3",
                                 recordSize == kSb ? "OSS/ALSA .sb drums" : "OSS/ALSA .o3 drums", error);
    if(!file)
        return NULL;
    for(size_t n = 0; n < size / recordSize && n < 128; ++n)
    {
        const uint8_t *r = data + n * recordSize;
        const Key k = keyOf(r, recordSize);
        if(k == Key_Empty)
            continue;
        FMBKInstrument ins = emptyInstrument();
        setName(ins, r + 4, 25);
        fromR11(r + 36, ins, 0);
        if(k == Key_4op)
        {
            fromR11(r + 47, ins, 1);
            ins.fbConn2 = (uint8_t)(r[57] & 1);
            ins.instFlags |= FMBK_Ins_4op;
        }
        if(r[32] != 0)
        {
            ins.noteOffset1 = (int16_t)(r[32] - 64);
            ins.noteOffset2 = ins.noteOffset1;
        }
        if(r[35] != 0)
        {
            ins.percussionKey = r[35] & 0x7F;
            if(!drums)
                ins.instFlags |= FMBK_Ins_FixedNote;
        }
        estimateDelays(ins);
        (drums ? file->banksPercussion : file->banksMelodic)[0].ins[n] = ins;
    }
    return file;
}

} // namespace

BankMatch kvlDetectSbPatches(const uint8_t *data, size_t size)
{
    return detect(data, size, kSb, kO3);
}

FMBKFile *kvlReadSbPatches(const uint8_t *data, size_t size, std::string &error)
{
    return read(data, size, kSb, error);
}

BankMatch kvlDetectO3Patches(const uint8_t *data, size_t size)
{
    return detect(data, size, kO3, kSb);
}

FMBKFile *kvlReadO3Patches(const uint8_t *data, size_t size, std::string &error)
{
    return read(data, size, kO3, error);
}
