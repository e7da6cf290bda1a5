// Id 11, "Nuked OPL2 Lite": korvel's sample-exact core as a YM3812, mono.
#ifndef KORVEL_NUKED_OPL2_H
#define KORVEL_NUKED_OPL2_H

#include "core_binding.h"

class NukedOPL2 final : public KvlCoreBindingT<NukedOPL2, KvlAccurateCore, CHIPTYPE_OPL2, false, false>
{
public:
    const char *emulatorName() override { return "Nuked OPL2 Lite"; }
};

#endif
