// SPDX-License-Identifier: MIT
// Creative single instruments (.SBI).
//
//   +0  "SBI" 0x1A (some writers put 0x1D)
//   +4  char[32] name, zero-terminated
//   +36 16-byte instrument record as in IBK (bank_ibk.cpp)
//   52 bytes; some files lack the last padding byte (51).
// As a bank, the instrument plays on every melodic program, so that any song
// sounds with it.
#include "bank_formats.h"

#include <cstring>

using namespace bankfmt;

namespace {


bool hasTag(const uint8_t *data, size_t size)
{
    return size >= 4 && std::memcmp(data, "SBI", 3) == 0 && (data[3] == 0x1A || data[3] == 0x1D);
}

} // namespace

BankMatch kvlDetectSbi(const uint8_t *data, size_t size)
{
    // sbiload's .sb files begin with the same tag and hold 52-byte records:
    // a 52-byte file may be either, so there the extension decides.
    if(!hasTag(data, size) || size > 52)
        return BankMatch_No;
    return size == 52 ? BankMatch_Maybe : BankMatch_Yes;
}

FMBKFile *kvlReadSbi(const uint8_t *data, size_t size, std::string &error)
{
    if(!hasTag(data, size))
    {
        error = "SBI: no \"SBI\\x1A\" signature";
        return NULL;
    }
    if(size < 51)
    {
        error = "SBI: an instrument is 51 or 52 bytes, this one " + std::to_string(size);
        return NULL;
    }
    if(size > 52)
    {
        error = "SBI: an instrument is 51 or 52 bytes, this one " + std::to_string(size) +
                " (a .sb bank of several instruments?)";
        return NULL;
    }
    uint8_t record[16] = {0};
    std::memcpy(record, data + 36, size - 36);
    FMBKFile *file = newBankFile(OplModel_Generic, "SBI", "SBI percussion", error);
    if(!file)
        return NULL;
    FMBKInstrument ins = fromCreativeRecord(record);
    setName(ins, data + 4, 32);
    for(size_t p = 0; p < 128; ++p)
        file->banksMelodic[0].ins[p] = ins;
    return file;
}
