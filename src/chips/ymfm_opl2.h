// SPDX-License-Identifier: MIT
// Id 7, "YMFM OPL2": korvel's fast core as a YM3812 behind the ymfm write
// queue (one register write per native frame), mono.
#ifndef KORVEL_YMFM_OPL2_H
#define KORVEL_YMFM_OPL2_H

#include "ymfm_binding.h"

class YmFmOPL2 final : public KvlQueuedBindingT<YmFmOPL2, CHIPTYPE_OPL2>
{
public:
    using KvlQueuedBindingT::KvlQueuedBindingT;
    const char *emulatorName() override { return "YMFM OPL2"; }
};

#endif
