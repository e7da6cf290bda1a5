// Id 5, "ESFMu": the ESFM chip in its OPL3-compatible mode, on korvel's
// sample-exact core.
#ifndef KORVEL_ESFMU_OPL3_H
#define KORVEL_ESFMU_OPL3_H

#include "core_binding.h"

class ESFMuOPL3 final : public KvlCoreBindingT<ESFMuOPL3, KvlAccurateCore, CHIPTYPE_ESFM, false, true>
{
public:
    const char *emulatorName() override { return "ESFMu"; }
};

#endif
