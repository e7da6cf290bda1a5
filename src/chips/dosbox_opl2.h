// Id 13, "DOSBox 0.74-r4111 OPL2": korvel's fast core as a YM3812 in
// 256-frame blocks, also directly at the output rate; pannable.
#ifndef KORVEL_DOSBOX_OPL2_H
#define KORVEL_DOSBOX_OPL2_H

#include "core_binding.h"

class DosBoxOPL2 final : public KvlBufferedCoreBindingT<DosBoxOPL2, Opl3Fast, CHIPTYPE_OPL2, true, true>
{
public:
    const char *emulatorName() override { return "DOSBox 0.74-r4111 OPL2"; }
};

#endif
