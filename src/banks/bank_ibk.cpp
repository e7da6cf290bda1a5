// SPDX-License-Identifier: MIT
// Creative instrument banks (.IBK): 128 timbres with names.
//
//   +0     "IBK" 0x1A
//   +4     128 x 16-byte instrument records
//   +0x804 128 x 9-byte names, zero-terminated
//   3,204 bytes in all.
// Instrument record (shared with SBI and CMF):
//   +0  11 register bytes m20 c20 m40 c40 m60 c60 m80 c80 mE0 cE0 C0
//   +11 u8 percussion voice: 0 melodic, 6 BD, 7 SD, 8 TT, 9 CY, 10 HH
//   +12 s8 transpose, semitones
//   +13 u8 percussion pitch (MIDI key)
//   +14 2  padding
// Older writers leave bytes 11-15 zero, which reads as a plain melodic timbre.
#include "bank_formats.h"

#include <cstring>

using namespace bankfmt;

namespace {

const size_t kSize = 3204;
const size_t kNames = 0x804;

} // namespace

FMBKInstrument bankfmt::fromCreativeRecord(const uint8_t *r)
{
    FMBKInstrument ins = emptyInstrument();
    fromR11(r, ins, 0);
    const uint8_t voice = r[11];
    if(voice >= 6 && voice <= 10)
    {
        ins.instFlags |= (uint8_t)((voice - 5) << 3);
        if(voice > 6)
            ins.operators[0] = ins.operators[1]; // one-operator drum in the modulator half
        if(r[13] != 0)
        {
            ins.percussionKey = r[13] & 0x7F;
            ins.instFlags |= FMBK_Ins_FixedNote;
        }
    }
    ins.noteOffset1 = (int8_t)r[12];
    ins.noteOffset2 = ins.noteOffset1;
    estimateDelays(ins);
    return ins;
}

BankMatch kvlDetectIbk(const uint8_t *data, size_t size)
{
    return size >= 4 && std::memcmp(data, "IBK\x1A", 4) == 0 ? BankMatch_Yes : BankMatch_No;
}

FMBKFile *kvlReadIbk(const uint8_t *data, size_t size, std::string &error)
{
    if(size < 4 || std::memcmp(data, "IBK\x1A", 4) != 0)
    {
        error = "IBK: no \"IBK\\x1A\" signature";
        return NULL;
    }
    if(size != kSize)
    {
        error = "IBK: a bank is 3204 bytes, this one " + std::to_string(size);
        return NULL;
    }
    FMBKFile *file = newBankFile(OplModel_Generic, "IBK", "IBK percussion", error);
    if(!file)
        return NULL;
    for(size_t p = 0; p < 128; ++p)
    {
        FMBKInstrument ins = fromCreativeRecord(data + 4 + 16 * p);
        setName(ins, data + kNames + 9 * p, 9);
        file->banksMelodic[0].ins[p] = ins;
    }
    return file;
}
