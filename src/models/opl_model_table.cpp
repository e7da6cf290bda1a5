// SPDX-License-Identifier: MIT
// The table of driver models, built from opl_model_table.def.
#include "opl_models.h"

#include <cstddef>

namespace
{

// The reads column fills reportedAs, while key and cli are dropped. The header expands the same
// list into the id enum.
constexpr OplModelRow kModels[] =
{
#define OPL_MODEL(id, key, name, volume, frequency, reads, file, cli) \
    {id, name, volume, frequency, reads, file},
#include "opl_model_table.def"
#undef OPL_MODEL
};

constexpr size_t kModelCount = sizeof(kModels) / sizeof(kModels[0]);

// oplModels_find uses id - 1 as the index, so a gap or swapped pair in the list would hand out
// another model's row; the check stops the build instead.
constexpr bool rowsFollowTheirIds()
{
    for(size_t i = 0; i < kModelCount; ++i)
        if(kModels[i].id != (int)i + 1)
            return false;
    return kModelCount + 1 == OplModel_End;
}
static_assert(rowsFollowTheirIds(), "one row per model id, in the order of the ids");

} // namespace

const OplModelRow *oplModels_find(int id)
{
    if(id < 1 || (size_t)id > kModelCount)
        return nullptr;
    return &kModels[id - 1];
}

int oplModels_fromFileByte(unsigned fileByte)
{
    // Where rows share a byte, the lowest id wins.
    for(const OplModelRow &row : kModels)
        if(row.fileByte == fileByte)
            return row.id;
    return OplModel_Generic;
}

uint8_t oplModels_fileByte(int id)
{
    const OplModelRow *row = oplModels_find(id);
    return row ? row->fileByte : kModels[0].fileByte;
}
