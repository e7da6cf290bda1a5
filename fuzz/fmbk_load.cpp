// Bank and instrument file parsing: any input either fails with a code or
// loads and saves back to the same bytes it was read from.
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
        if(FMBK_SaveBankToMem(file, out.data(), out.size(), file->version, 0) != 0
           || need > size || std::memcmp(out.data(), data, need) != 0)
            std::abort();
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
