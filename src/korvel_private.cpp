// SPDX-License-Identifier: MIT
#include "korvel_private.hpp"

#include <cstring>

// One text per thread: players on several threads may fail at once. A fixed
// buffer, so no thread's exit or first use allocates.
static thread_local char t_globalError[512];

void kvl_setGlobalError(const char *text)
{
    if(!text)
        text = "";
    std::size_t len = std::strlen(text);
    if(len >= sizeof(t_globalError))
        len = sizeof(t_globalError) - 1;
    std::memcpy(t_globalError, text, len);
    t_globalError[len] = '\0';
}

const char *kvl_globalError()
{
    return t_globalError;
}
