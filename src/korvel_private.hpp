// SPDX-License-Identifier: MIT
// Helpers shared across the library, and the library-wide last-error text.
#ifndef KORVEL_PRIVATE_HPP
#define KORVEL_PRIVATE_HPP

#include <string>

class MIDIplay;

// The public handle: a small record holding the engine.
struct KVL_Player
{
    MIDIplay *engine;
};

// The error text for failures where no player exists to hold it.
void kvl_setGlobalError(const char *text);
const char *kvl_globalError();

#endif
