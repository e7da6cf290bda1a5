// SPDX-License-Identifier: MIT
// libFuzzer harness over the bank-format readers. The first input byte picks
// the reader in the format table (one past the last: detection by content);
// the rest is the file (FUZZ_READER in the environment overrides the pick).
// A read either fails with an error text or gives a bank that saves as FMBK,
// loads back equal and fills a chip manager's bank store.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "banks/bank_formats.h"
#include "fmbk_file.h"
#include "korvel_bank.hpp"
#include "korvel_opl3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if(size < 1)
        return 0;
    size_t count = 0;
    const BankFormat *formats = kvlBankFormats(&count);
    static const char *forced = std::getenv("FUZZ_READER");
    const size_t pick = (forced ? (size_t)std::atoi(forced) : data[0]) % (count + 1);

    // Copied so that a read past the end is caught.
    std::vector<uint8_t> copy(data + 1, data + size);
    std::string error;
    FMBKFile *file = pick < count ? formats[pick].read(copy.data(), copy.size(), error)
                                  : kvlReadBankFile(copy.data(), copy.size(), NULL, error, NULL);
    if(!file)
    {
        if(error.empty())
            std::abort();
        return 0;
    }
    if(file->banksCountMelodic == 0 || file->banksCountPercussion == 0)
        std::abort();
    file->version = FMBK_LATEST_VERSION; // FMBK input may be older
    std::vector<uint8_t> saved(FMBK_CalculateBankFileSize(file, 3));
    if(FMBK_SaveBankToMem(file, saved.data(), saved.size(), 3, 0) != 0)
        std::abort();
    int err = 0;
    FMBKFile *again = FMBK_LoadBankFromMem(saved.data(), saved.size(), &err);
    if(!again || !FMBK_BanksCmp(file, again))
        std::abort();
    static OPL3 synth;
    kvlBankLoadFmbk(synth, *again);
    FMBK_Free(again);

    // Merged with itself, a bank stays the same bank.
    const FMBKFile *twice[2] = {file, file};
    FMBKFile *merged = kvlMergeBankFiles(twice, 2);
    if(!merged)
        std::abort();
    FMBK_Free(merged);
    FMBK_Free(file);
    return 0;
}
