// SPDX-License-Identifier: MIT
// Whole-song render speed on the 67 MIDI songs of Debian's freedoom WADs:
// korvel (2 chips, default emulator and bank, 44.1 kHz, until each song ends)
// beside FluidSynth with the OPL-3 SoundFont on the same files, as realtime
// factors (seconds of music per second of work, one thread each).
//
//   bench_freedoom [--no-fluidsynth] [--limit N] [--emu ID] [--pcm-rate] [--hash]
//
// --hash also prints an FNV-1a hash of each song's samples, to check that a
// speed change leaves the output alone (compare across builds and levels).
#include <korvel.h>

#include "wad_songs.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
using Song = WadSong;

double now()
{
    using namespace std::chrono;
    // A steady clock, so a change of the system time cannot distort an interval.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds of audio and seconds of work for one song.
int g_emulator = 0;
bool g_pcmRate = false;
bool g_hash = false;
uint64_t g_lastHash = 0;

bool renderKorvel(const Song &song, double &audio, double &work)
{
    KVL_Player *p = kvl_init(44100);
    kvl_setNumChips(p, 2);
    kvl_switchEmulator(p, g_emulator);
    kvl_setRunAtPcmRate(p, g_pcmRate ? 1 : 0);
    if(kvl_openData(p, song.data.data(), song.data.size()) != 0)
    {
        std::fprintf(stderr, "%s: %s\n", song.name.c_str(), kvl_errorInfo(p));
        kvl_close(p);
        return false;
    }
    std::vector<short> buf(4096);
    long frames = 0;
    uint64_t hash = 1469598103934665603ull;
    double t0 = now();
    for(;;)
    {
        int got = kvl_play(p, (int)buf.size(), buf.data());
        if(got <= 0)
            break;
        frames += got / 2;
        if(g_hash)
            for(int i = 0; i < got; ++i)
                hash = (hash ^ (uint16_t)buf[(size_t)i]) * 1099511628211ull;
    }
    g_lastHash = hash;
    work = now() - t0;
    audio = frames / 44100.0;
    kvl_close(p);
    return true;
}

// One FluidSynth run over every file, so its start-up counts once.
bool renderFluidsynth(const std::vector<Song> &songs, const std::string &dir, double &work)
{
    // dir goes into the shell command unquoted, so it must not contain spaces or shell characters.
    std::string cmd = "fluidsynth -ni -F " + dir + "/all.wav -r 44100 "
                      "/usr/share/sounds/sf2/OPL-3_FM_128M.sf2";
    for(size_t i = 0; i < songs.size(); ++i)
    {
        std::string mid = dir + "/song" + std::to_string(i) + ".mid";
        // The stream closes at the end of each pass, so every file is complete before the command
        // runs.
        std::ofstream out(mid, std::ios::binary);
        out << songs[i].data;
        cmd += " " + mid;
    }
    cmd += " >/dev/null 2>&1";
    // This time covers the whole process, with SoundFont loading and WAV writing, while
    // renderKorvel times rendering alone.
    double t0 = now();
    int rc = std::system(cmd.c_str());
    work = now() - t0;
    for(size_t i = 0; i < songs.size(); ++i)
        std::remove((dir + "/song" + std::to_string(i) + ".mid").c_str());
    std::remove((dir + "/all.wav").c_str());
    return rc == 0;
}
} // namespace

int main(int argc, char **argv)
{
    bool withFluid = true;
    size_t limit = (size_t)-1;
    for(int i = 1; i < argc; ++i)
    {
        if(!std::strcmp(argv[i], "--no-fluidsynth"))
            withFluid = false;
        else if(!std::strcmp(argv[i], "--limit") && i + 1 < argc)
            limit = (size_t)std::atol(argv[++i]);
        else if(!std::strcmp(argv[i], "--emu") && i + 1 < argc)
            g_emulator = std::atoi(argv[++i]);
        else if(!std::strcmp(argv[i], "--pcm-rate"))
            g_pcmRate = true;
        else if(!std::strcmp(argv[i], "--hash"))
            g_hash = true;
    }

    std::vector<Song> songs;
    readWadSongs("/usr/share/games/doom/freedoom1.wad", songs);
    readWadSongs("/usr/share/games/doom/freedoom2.wad", songs);
    if(songs.empty())
    {
        std::fprintf(stderr, "no freedoom WADs in /usr/share/games/doom (apt-get install freedoom)\n");
        return 1;
    }
    if(songs.size() > limit)
        songs.resize(limit);
    if(withFluid && std::system("command -v fluidsynth >/dev/null 2>&1") != 0)
        withFluid = false;

    char tmpl[] = "/tmp/korvel_bench_XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";

    double audioTotal = 0, korvelWork = 0, fluidWork = 0;
    std::printf("%-28s %10s %12s\n", "song", "seconds", "korvel x");
    for(const Song &s : songs)
    {
        double audio = 0, work = 0;
        if(!renderKorvel(s, audio, work))
            continue;
        audioTotal += audio;
        korvelWork += work;
        std::printf("%-28s %10.1f %12.1f", s.name.c_str(), audio, audio / work);
        if(g_hash)
            std::printf("  %016llx", (unsigned long long)g_lastHash);
        std::printf("\n");
        std::fflush(stdout);
    }
    if(withFluid && !renderFluidsynth(songs, dir, fluidWork))
        fluidWork = 0;
    std::printf("\n%zu songs, %.1f s of music\n", songs.size(), audioTotal);
    std::printf("korvel:     %.1f s of work, realtime factor %.1f\n", korvelWork, audioTotal / korvelWork);
    if(withFluid && fluidWork > 0)
        std::printf("fluidsynth: %.1f s of work, realtime factor %.1f (ratio %.2f)\n", fluidWork,
                    audioTotal / fluidWork, fluidWork / korvelWork);
    std::remove(dir.c_str());
    return 0;
}
