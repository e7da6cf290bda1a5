// SPDX-License-Identifier: MIT
// The instrument block of a Creative Music File (CMF) as a bank.
//   +0  "CTMF"
//   +4  u16 version 0x0100 or 0x0101
//   +6  u16 offset of the instrument block
//   +8  u16 offset of the music block
//   +36 u8 (1.0) / u16 (1.1) instrument count
// Instrument block: count x 16-byte records in the IBK layout (bank_ibk.cpp);
// a program change selects record n. Records past 128 are not reachable by
// a program change and are left out.
#include "bank_formats.h"

#include <cstdio>
#include <cstring>

using namespace bankfmt;

namespace {


} // namespace

BankMatch kvlDetectCmfBank(const uint8_t *data, size_t size)
{
    return size >= 4 && std::memcmp(data, "CTMF", 4) == 0 ? BankMatch_Yes : BankMatch_No;
}

FMBKFile *kvlReadCmfBank(const uint8_t *data, size_t size, std::string &error)
{
    if(size < 4 || std::memcmp(data, "CTMF", 4) != 0)
    {
        error = "CMF: no \"CTMF\" signature";
        return NULL;
    }
    if(size < 38)
    {
        error = "CMF: the header is cut short";
        return NULL;
    }
    const uint16_t version = le16(data + 4);
    if(version != 0x0100 && version != 0x0101)
    {
        error = "CMF: unknown version " + std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
        return NULL;
    }
    if(version == 0x0101 && size < 40)
    {
        error = "CMF: the header is cut short";
        return NULL;
    }
    const size_t count = version == 0x0100 ? data[36] : le16(data + 36);
    const size_t offset = le16(data + 6);
    if(count == 0)
    {
        error = "CMF: the file holds no instruments";
        return NULL;
    }
    if(offset > size || (size - offset) / 16 < count)
    {
        error = "CMF: the instrument block (" + std::to_string(count) + " records at " +
                std::to_string(offset) + ") runs past the end of the file";
        return NULL;
    }
    FMBKFile *file = newBankFile(OplModel_Generic, "CMF instruments", "CMF percussion", error);
    if(!file)
        return NULL;
    for(size_t i = 0; i < count && i < 128; ++i)
    {
        // CMF records carry no names, percussion voices or transposes:
        // only the register bytes count.
        uint8_t r[16] = {0};
        std::memcpy(r, data + offset + 16 * i, 11);
        FMBKInstrument ins = fromCreativeRecord(r);
        char name[32];
        std::snprintf(name, sizeof(name), "CMF instrument %u", (unsigned)i);
        setName(ins, (const uint8_t *)name, sizeof(name));
        file->banksMelodic[0].ins[i] = ins;
    }
    return file;
}
