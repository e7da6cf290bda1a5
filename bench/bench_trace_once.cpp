// SPDX-License-Identifier: MIT
// One render of a shared register trace through one core, for instruction
// counts (valgrind --tool=callgrind --toggle-collect=renderTrace): unlike
// the timed benchmarks it does the same work on every run.
//
//   bench_trace_once TRACE exact|fast [repeat]
//
// Prints the native frames rendered and frames per second (tables aside). The exact core runs at the level the
// library picks (capped by KORVEL_CPU_LEVEL), the fast core at 49716 Hz.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../utils/opltrace/opl_trace.h"
#include "chips/cpu_features.h"
#include "chips/opl3_exact/opl3_exact.h"
#include "chips/opl3_fast/opl3_fast.h"

namespace
{
typedef std::vector<OplTraceCommand> Trace;

template <class Core>
__attribute__((noinline)) size_t renderTrace(Core &core, const Trace &t, std::vector<int16_t> &buf)
{
    size_t frames = 0;
    for(const OplTraceCommand &c : t)
    {
        if(c.kind == OplTraceCommand::Write)
        {
            core.writeReg(c.reg, c.value);
            continue;
        }
        for(uint32_t left = c.frames; left;)
        {
            const uint32_t n = left < 4096 ? left : 4096;
            core.generateN(buf.data(), n);
            left -= n;
            frames += n;
        }
    }
    return frames;
}
} // namespace

int main(int argc, char **argv)
{
    if(argc < 3)
    {
        std::fprintf(stderr, "usage: bench_trace_once TRACE exact|fast [repeat]\n");
        return 2;
    }
    const char *env = std::getenv("KORVEL_SHARED_DIR");
    std::string dirs[] = {env ? env : "", KORVEL_SHARED_DIR, "/work/shared"};
    std::string text, err;
    bool read = false;
    for(const std::string &d : dirs)
        if(!d.empty() && (read = oplTraceReadFile((d + "/traces/" + argv[1] + ".trace").c_str(), text)))
            break;
    Trace t;
    if(!read || !oplTraceParse(text, t, err))
    {
        std::fprintf(stderr, "trace %s not found or unreadable %s\n", argv[1], err.c_str());
        return 1;
    }
    const int repeat = argc > 3 ? std::atoi(argv[3]) : 1;
    std::vector<int16_t> buf(2 * 4096);
    size_t frames = 0;
    const bool exact = !std::strcmp(argv[2], "exact");
    const auto t0 = std::chrono::steady_clock::now();
    for(int r = 0; r < repeat; ++r)
    {
        if(exact)
        {
            Opl3Exact core;
            frames += renderTrace(core, t, buf);
        }
        else
        {
            Opl3Fast core;
            core.reset(49716);
            frames += renderTrace(core, t, buf);
        }
    }
    const double work = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s %s: %zu frames, %.0f frames/s, CPU level %s\n", argv[1], argv[2], frames, frames / work,
                kvlCpuHasAvx512bw() ? "avx512" : kvlCpuHasAvx2() ? "avx2" : "portable");
    return 0;
}
