// SPDX-License-Identifier: MIT
// Bank and instrument file parsing: any input either fails with a code or
// loads and saves back to the same bytes it was read from. A bank file with
// no banks of a kind loads one blank bank, which saving writes: its saved
// form must load and save back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fmbk_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int err = 0;
    FMBKFile *file = FMBK_LoadBankFromMem(data, size, &err);
    if(file)
    {
        const size_t need = FMBK_CalculateBankFileSize(file, file->version);
        std::vector<uint8_t> out(need);
        if(FMBK_SaveBankToMem(file, out.data(), out.size(), file->version, 0) != 0)
            std::abort();
        const bool zeroCount = size < 17 || (data[13] == 0 && data[14] == 0) || (data[15] == 0 && data[16] == 0);
        if(!zeroCount && (need > size || std::memcmp(out.data(), data, need) != 0))
            std::abort();
        if(zeroCount)
        {
            int err2 = 0;
            FMBKFile *again = FMBK_LoadBankFromMem(out.data(), out.size(), &err2);
            if(!again || FMBK_CalculateBankFileSize(again, again->version) != need)
                std::abort();
            std::vector<uint8_t> out2(need);
            if(FMBK_SaveBankToMem(again, out2.data(), out2.size(), again->version, 0) != 0 || out2 != out)
                std::abort();
            FMBK_Free(again);
        }
        FMBK_Free(file);
    }
    else if(err < 1 || err > 7)
        std::abort();

    FMBKInstFile inst;
    if(FMBK_LoadInstFromMem(&inst, data, size) == 0)
    {
        uint8_t out[FMBK_INST_FILE_SIZE];
        if(FMBK_SaveInstToMem(&inst, out, sizeof(out), inst.version) != 0
           || std::memcmp(out, data, sizeof(out)) != 0)
            std::abort();
    }
    return 0;
}
