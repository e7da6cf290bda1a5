// Id 6, "MAME OPL2": korvel's fast core as a YM3812, mono.
#ifndef KORVEL_MAME_OPL2_H
#define KORVEL_MAME_OPL2_H

#include "core_binding.h"

class MameOPL2 final : public KvlCoreBindingT<MameOPL2, Opl3Fast, CHIPTYPE_OPL2, false, false>
{
public:
    const char *emulatorName() override { return "MAME OPL2"; }
};

#endif
