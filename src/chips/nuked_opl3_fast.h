// Id 1, "Nuked OPL3 Fast (by pelmo)": korvel's fast core at 49716 Hz.
#ifndef KORVEL_NUKED_OPL3_FAST_H
#define KORVEL_NUKED_OPL3_FAST_H

#include "core_binding.h"

class NukedOPL3Fast final : public KvlCoreBindingT<NukedOPL3Fast, Opl3Fast, CHIPTYPE_OPL3, false, true>
{
public:
    const char *emulatorName() override { return "Nuked OPL3 Fast (by pelmo)"; }
};

#endif
