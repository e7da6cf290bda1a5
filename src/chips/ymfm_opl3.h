// SPDX-License-Identifier: MIT
// Id 8, "YMFM OPL3": korvel's fast core behind the ymfm write queue (one
// register write per native frame); its profile halves the outputs.
#ifndef KORVEL_YMFM_OPL3_H
#define KORVEL_YMFM_OPL3_H

#include "ymfm_binding.h"

class YmFmOPL3 final : public KvlQueuedBindingT<YmFmOPL3, CHIPTYPE_OPL3>
{
public:
    using KvlQueuedBindingT::KvlQueuedBindingT;
    const char *emulatorName() override { return "YMFM OPL3"; }
};

#endif
