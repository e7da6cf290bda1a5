// SPDX-License-Identifier: MIT
// Run-time CPU checks for the cores' vector paths. A path compiled for an
// instruction set (through a function target attribute, so the rest of the
// library keeps the baseline) runs only where the CPU reports it. KORVEL_PORTABLE
// leaves them out: the baseline that builds without them (WebAssembly) compare with.
#ifndef KORVEL_CPU_FEATURES_H
#define KORVEL_CPU_FEATURES_H

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && !defined(KORVEL_PORTABLE)
#define KVL_HAVE_AVX2_PATH 1
#define KVL_TARGET_AVX2 __attribute__((target("avx2,bmi2")))
#define KVL_TARGET_AVX512BW __attribute__((target("avx512f,avx512bw,avx512vl,bmi2")))
#else
#define KVL_HAVE_AVX2_PATH 0
#define KVL_TARGET_AVX2
#define KVL_TARGET_AVX512BW
#endif

#if KVL_HAVE_AVX2_PATH
#include <cstdlib>
#include <cstring>

// KORVEL_CPU_LEVEL=portable|avx2 caps what the checks below report, so one
// machine can measure and test the code a CPU without AVX-512 (or without
// any of these) runs. Unset or anything else: what the CPU has.
inline int kvlCpuLevelCap()
{
    static const int cap = [] {
        const char *v = std::getenv("KORVEL_CPU_LEVEL");
        if(v && !std::strcmp(v, "portable"))
            return 0;
        if(v && !std::strcmp(v, "avx2"))
            return 1;
        return 2;
    }();
    return cap;
}
#endif

inline bool kvlCpuHasAvx2()
{
#if KVL_HAVE_AVX2_PATH
    // Function-local static: evaluated once, thread-safely. The explicit
    // init makes the answer right even from a static constructor.
    static const bool has = (__builtin_cpu_init(), kvlCpuLevelCap() >= 1 && __builtin_cpu_supports("avx2") &&
                               __builtin_cpu_supports("bmi2"));
    return has;
#else
    return false;
#endif
}

inline bool kvlCpuHasAvx512bw()
{
#if KVL_HAVE_AVX2_PATH
    static const bool has = (__builtin_cpu_init(), kvlCpuLevelCap() >= 2 && __builtin_cpu_supports("avx512f") &&
                                                       __builtin_cpu_supports("avx512bw") &&
                                                       __builtin_cpu_supports("avx512vl") &&
                                                       __builtin_cpu_supports("bmi2"));
    return has;
#else
    return false;
#endif
}

#endif
