// Id 3, "Opal OPL3": korvel's fast core, also directly at the output rate.
#ifndef KORVEL_OPAL_OPL3_H
#define KORVEL_OPAL_OPL3_H

#include "core_binding.h"

class OpalOPL3 final : public KvlCoreBindingT<OpalOPL3, Opl3Fast, CHIPTYPE_OPL3, true, true>
{
public:
    const char *emulatorName() override { return "Opal OPL3"; }
};

#endif
