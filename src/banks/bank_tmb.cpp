// SPDX-License-Identifier: MIT
// Apogee Sound System timbre banks (.TMB): no header, 256 records x 13 bytes
// = 3,328 bytes.
//   +0  11 register bytes m20 c20 m40 c40 m60 c60 m80 c80 mE0 cE0 C0
//   +11 s8 transpose: semitones added to the key; for drums the absolute key
//   +12 s8 velocity offset, added to the note's velocity
// Records 0-127 are the GM programs, 128 + k the drum of key k.
#include "bank_formats.h"

#include <cstdio>

using namespace bankfmt;

namespace {

const size_t kRecord = 13;
const size_t kSize = 256 * kRecord;

bool silent(const uint8_t *r)
{
    for(size_t i = 0; i < kRecord; ++i)
    {
        if(r[i])
            return false;
    }
    return true;
}

} // namespace

BankMatch kvlDetectTmb(const uint8_t *, size_t size)
{
    return size == kSize ? BankMatch_Maybe : BankMatch_No;
}

FMBKFile *kvlReadTmb(const uint8_t *data, size_t size, std::string &error)
{
    if(size != kSize)
    {
        error = "Apogee TMB: a timbre bank is 3328 bytes (256 x 13), this one " + std::to_string(size);
        return NULL;
    }
    FMBKFile *file = newBankFile(OplModel_Apogee, "Apogee melodic", "Apogee drums", error);
    if(!file)
        return NULL;
    for(size_t i = 0; i < 256; ++i)
    {
        const uint8_t *r = data + i * kRecord;
        if(silent(r))
            continue; // an all-zero record is an unset slot
        FMBKInstrument ins = emptyInstrument();
        char name[32];
        std::snprintf(name, sizeof(name), i < 128 ? "TMB program %u" : "TMB drum %u", (unsigned)(i & 127));
        setName(ins, (const uint8_t *)name, sizeof(name));
        fromR11(r, ins, 0);
        ins.velocityOffset = (int8_t)r[12];
        const int8_t transpose = (int8_t)r[11];
        if(i < 128)
        {
            ins.noteOffset1 = transpose;
            ins.noteOffset2 = transpose;
        }
        else
            ins.percussionKey = transpose > 0 ? (uint8_t)transpose : 0;
        estimateDelays(ins);
        (i < 128 ? file->banksMelodic : file->banksPercussion)[0].ins[i & 127] = ins;
    }
    return file;
}
