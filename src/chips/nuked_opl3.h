// Id 0, "Nuked OPL3 (v 1.8)": korvel's sample-exact core at 49716 Hz.
#ifndef KORVEL_NUKED_OPL3_H
#define KORVEL_NUKED_OPL3_H

#include "core_binding.h"

class NukedOPL3 final : public KvlCoreBindingT<NukedOPL3, KvlAccurateCore, CHIPTYPE_OPL3, false, true>
{
public:
    const char *emulatorName() override { return "Nuked OPL3 (v 1.8)"; }
};

#endif
