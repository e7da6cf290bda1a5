// SPDX-License-Identifier: MIT
// The exact core's vector levels this CPU runs, for tests that check each.
#ifndef KORVEL_TESTS_EXACT_VECTOR_LEVELS_H
#define KORVEL_TESTS_EXACT_VECTOR_LEVELS_H

#include <vector>

#include "chips/opl3_exact/opl3_exact.h"

// The portable loops and every kernel set the CPU has.
inline std::vector<int> exactVectorLevels()
{
    std::vector<int> levels;
    for(int level = Opl3Exact::VectorNone; level <= Opl3Exact::VectorAvx512; ++level)
    {
        Opl3Exact probe;
        if(probe.setVectorPath(level) == level)
            levels.push_back(level);
    }
    return levels;
}

#endif
