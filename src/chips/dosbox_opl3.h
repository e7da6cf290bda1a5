// Id 2, "DOSBox 0.74-r4111 OPL3": korvel's fast core in 256-frame blocks,
// also directly at the output rate.
#ifndef KORVEL_DOSBOX_OPL3_H
#define KORVEL_DOSBOX_OPL3_H

#include "core_binding.h"

class DosBoxOPL3 final : public KvlBufferedCoreBindingT<DosBoxOPL3, Opl3Fast, CHIPTYPE_OPL3, true, true>
{
public:
    const char *emulatorName() override { return "DOSBox 0.74-r4111 OPL3"; }
};

#endif
