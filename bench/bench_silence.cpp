// SPDX-License-Identifier: MIT
// What idle chips cost: one song rendered on 1, 2, 4, .. chips. The song
// sounds the same voices on each count, so the work should hardly grow.
//
//   bench_silence [--song freedoom2.wad:D_RUNNIN] [--chips 1,2,4,8,16]
//                 [--seconds S] [--emu ID] [--repeat R] [--hash 1]
//
// --seconds renders only the first S seconds (callgrind runs use that); the
// figures are seconds of music per second of work, best of --repeat runs.
// The CPU level is what the library picks, capped by KORVEL_CPU_LEVEL.
// --hash 1 adds a hash of the rendered samples, to compare builds.
#include <korvel.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chips/cpu_features.h"
#include "wad_songs.h"

namespace
{
double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char *cpuLevel()
{
    return kvlCpuHasAvx512bw() ? "avx512" : kvlCpuHasAvx2() ? "avx2" : "portable";
}

bool g_hash = false;
uint64_t g_sum = 0;

// Seconds of audio and of work for one render.
bool render(const WadSong &song, int chips, int emu, double seconds, double &audio, double &work)
{
    KVL_Player *p = kvl_init(44100);
    kvl_setNumChips(p, chips);
    kvl_switchEmulator(p, emu);
    if(kvl_openData(p, song.data.data(), song.data.size()) != 0)
    {
        std::fprintf(stderr, "%s: %s\n", song.name.c_str(), kvl_errorInfo(p));
        kvl_close(p);
        return false;
    }
    std::vector<short> buf(4096);
    const long limit = seconds > 0 ? (long)(seconds * 44100) : -1;
    long frames = 0;
    double t0 = now();
    g_sum = 14695981039346656037ull;
    while(limit < 0 || frames < limit)
    {
        int got = kvl_play(p, (int)buf.size(), buf.data());
        if(got <= 0)
            break;
        frames += got / 2;
        if(g_hash)
            for(int i = 0; i < got; ++i)
                g_sum = (g_sum ^ (uint16_t)buf[i]) * 1099511628211ull;
    }
    work = now() - t0;
    audio = frames / 44100.0;
    kvl_close(p);
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    std::string want = "freedoom2.wad:D_RUNNIN";
    std::vector<int> counts = {1, 2, 4, 8, 16};
    double seconds = 0;
    int emu = 0, repeat = 1;
    for(int i = 1; i + 1 < argc; i += 2)
    {
        if(!std::strcmp(argv[i], "--song"))
            want = argv[i + 1];
        else if(!std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[i + 1]);
        else if(!std::strcmp(argv[i], "--emu"))
            emu = std::atoi(argv[i + 1]);
        else if(!std::strcmp(argv[i], "--hash"))
            g_hash = std::atoi(argv[i + 1]) != 0;
        else if(!std::strcmp(argv[i], "--repeat"))
            repeat = std::atoi(argv[i + 1]);
        else if(!std::strcmp(argv[i], "--chips"))
        {
            counts.clear();
            for(const char *s = argv[i + 1]; *s;)
            {
                counts.push_back(std::atoi(s));
                s = std::strchr(s, ',');
                if(!s)
                    break;
                ++s;
            }
        }
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    std::vector<WadSong> songs;
    readWadSongs("/usr/share/games/doom/freedoom1.wad", songs);
    readWadSongs("/usr/share/games/doom/freedoom2.wad", songs);
    const WadSong *song = nullptr;
    for(const WadSong &s : songs)
        if(s.name == want)
            song = &s;
    if(!song)
    {
        std::fprintf(stderr, "%s not found (apt-get install freedoom)\n", want.c_str());
        return 1;
    }

    std::printf("%s, emulator %d, CPU level %s\n", want.c_str(), emu, cpuLevel());
    // Work is compared with the 2-chip render, or the first one without it.
    struct Row
    {
        int chips;
        double audio, work;
        uint64_t hash;
    };
    std::vector<Row> rows;
    size_t ref = 0;
    for(int chips : counts)
    {
        double audio = 0, best = 0;
        for(int r = 0; r < (repeat > 0 ? repeat : 1); ++r)
        {
            double work = 0;
            if(!render(*song, chips, emu, seconds, audio, work))
                return 1;
            if(!r || work < best)
                best = work;
        }
        if(chips == 2)
            ref = rows.size();
        rows.push_back(Row{chips, audio, best, g_sum});
    }
    std::printf("%6s %10s %10s %12s %12s\n", "chips", "seconds", "work", "realtime x", "work ratio");
    for(const Row &r : rows)
    {
        std::printf("%6d %10.1f %10.3f %12.1f %12.2f", r.chips, r.audio, r.work, r.audio / r.work,
                    r.work / rows[ref].work);
        if(g_hash)
            std::printf("  %016llx", (unsigned long long)r.hash);
        std::printf("\n");
    }
    return 0;
}
