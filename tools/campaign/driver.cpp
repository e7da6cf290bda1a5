// SPDX-License-Identifier: MIT
// The worker of tools/campaign.py, linked against a korvel build (a
// sanitizer build for the mutation runs, a Release build for timing).
//
//   driver files           paths on stdin, one a line: each is loaded as a
//                          song (or, named *.bank, as a bank under a short
//                          built-in melody), played, sought and played again
//                          with a setup drawn from its bytes. Prints
//                          "START path" on stderr before and "DONE path
//                          wall_s audio_s" on stdout after each.
//   driver loop S W path   plays the song with looping on for S seconds of
//                          audio; prints "WINDOW t wall_s" every W seconds of
//                          audio and "LOOP path audio_s wall_s worst_window".
#include <korvel.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const long kRate = 44100;
const int kEmulators[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A small PRNG seeded from the file, so that a find replays the same way.
struct Rng
{
    uint64_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)(s >> 16);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

uint64_t hashOf(const std::vector<uint8_t> &d)
{
    uint64_t h = 1469598103934665603ull;
    for(uint8_t b : d)
        h = (h ^ b) * 1099511628211ull;
    return h | 1;
}

bool readAll(const char *path, std::vector<uint8_t> &out)
{
    FILE *f = std::fopen(path, "rb");
    if(!f)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Plays up to `seconds` in chunks drawn from rng; returns the seconds played.
double play(KVL_Player *p, double seconds, Rng &rng)
{
    static short buf[2 * 8192];
    static const int kChunks[] = {1, 3, 64, 100, 512, 1000, 2048, 4096, 8192};
    long left = (long)(seconds * kRate);
    long done = 0;
    while(left > 0)
    {
        long want = kChunks[rng.below(9)];
        if(want > left)
            want = left;
        const int got = kvl_play(p, (int)(2 * want), buf);
        if(got < 0 || got > 2 * want || (got & 1))
            std::abort(); // more than asked for, or half a frame
        if(got == 0)
            break;
        left -= got / 2;
        done += got / 2;
    }
    return (double)done / kRate;
}

// A short melody for trying a bank: two channels, a drum, a pitch bend.
const uint8_t kMelody[] = {
    'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
    'M', 'T', 'r', 'k', 0, 0, 0, 38,
    0x00, 0xC0, 0x05, 0x00, 0x90, 60, 100, 0x00, 0x99, 36, 100,
    0x30, 0xE0, 0x00, 0x50, 0x30, 0x80, 60, 0, 0x00, 0x89, 36, 0,
    0x00, 0xC1, 0x30, 0x00, 0x91, 67, 90, 0x60, 0x81, 67, 0,
    0x00, 0xFF, 0x2F, 0x00};

double runFile(const char *path)
{
    std::vector<uint8_t> data;
    if(!readAll(path, data))
        return 0.0;
    Rng rng{hashOf(data)};
    KVL_Player *p = kvl_init(kRate);
    if(!p)
        return 0.0;
    double audio = 0.0;
    kvl_switchEmulator(p, kEmulators[rng.below(12)]);
    kvl_setNumChips(p, 1 + (int)rng.below(3));
    kvl_setRunAtPcmRate(p, (int)rng.below(2));
    kvl_setVolumeRangeModel(p, (int)rng.below(12));
    kvl_setLoopEnabled(p, (int)rng.below(2));
    kvl_setLoopCount(p, (int)rng.below(4) - 1);
    const size_t n = std::strlen(path);
    const bool bank = n > 5 && std::strcmp(path + n - 5, ".bank") == 0;
    int loaded;
    if(bank)
        loaded = kvl_openBankData(p, data.data(), (long)data.size()) == 0 &&
                 kvl_openData(p, kMelody, sizeof(kMelody)) == 0 ? 0 : -1;
    else
        loaded = kvl_openData(p, data.data(), (unsigned long)data.size());
    if(loaded == 0)
    {
        if(rng.below(4) == 0)
            kvl_selectSongNum(p, (int)rng.below(4));
        audio += play(p, 1.0, rng);
        const double length = kvl_totalTimeLength(p);
        if(length > 0.0)
        {
            kvl_positionSeek(p, length * (double)rng.below(1000) / 1000.0);
            audio += play(p, 0.5, rng);
            kvl_positionSeek(p, length > 1.5 ? length - 1.5 : 0.0);
            audio += play(p, 1.0, rng);
        }
        kvl_positionRewind(p);
        kvl_setTempo(p, 0.25 + (double)rng.below(400) / 100.0);
        audio += play(p, 0.5, rng);
    }
    kvl_close(p);
    return audio;
}

int runFiles()
{
    char line[4096];
    while(std::fgets(line, sizeof(line), stdin))
    {
        line[std::strcspn(line, "\r\n")] = 0;
        if(!*line)
            continue;
        std::fprintf(stderr, "START %s\n", line);
        std::fflush(stderr);
        const double t0 = now();
        const double audio = runFile(line);
        std::printf("DONE %s %.4f %.3f\n", line, now() - t0, audio);
        std::fflush(stdout);
    }
    return 0;
}

int runLoop(double seconds, double window, const char *path)
{
    std::vector<uint8_t> data;
    if(!readAll(path, data))
        return 2;
    KVL_Player *p = kvl_init(kRate);
    kvl_setLoopEnabled(p, 1);
    if(kvl_openData(p, data.data(), (unsigned long)data.size()) != 0)
    {
        std::printf("REFUSED %s %s\n", path, kvl_errorInfo(p));
        kvl_close(p);
        return 0;
    }
    static short buf[2 * 4096];
    const long windowFrames = (long)(window * kRate);
    long frames = 0, inWindow = 0;
    double worst = 0.0, total = 0.0, start = now(), w0 = start;
    while(frames < (long)(seconds * kRate))
    {
        const int got = kvl_play(p, 2 * 4096, buf);
        if(got <= 0)
            break; // a loop the player stopped: the song has ended
        frames += got / 2;
        inWindow += got / 2;
        if(inWindow >= windowFrames)
        {
            const double t = now(), wall = (t - w0) * (double)windowFrames / (double)inWindow;
            std::printf("WINDOW %.1f %.5f\n", (double)frames / kRate, wall);
            worst = wall > worst ? wall : worst;
            w0 = t;
            inWindow = 0;
        }
    }
    total = now() - start;
    std::printf("LOOP %s %.1f %.3f %.5f\n", path, (double)frames / kRate, total, worst);
    kvl_close(p);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if(argc == 2 && std::strcmp(argv[1], "files") == 0)
        return runFiles();
    if(argc == 5 && std::strcmp(argv[1], "loop") == 0)
        return runLoop(std::atof(argv[2]), std::atof(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: driver files < list | driver loop SECONDS WINDOW FILE\n");
    return 2;
}
