// fmtape: renders one music file into a 16-bit stereo 44100 Hz WAV file,
// through the public interface only.
#include <korvel.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "fmtape_wav.h"

namespace
{

using namespace fmtape;

// Zero bytes count as success, so writeSamples can pass its last chunk without checking whether
// anything is left in it.
bool writeAll(FILE *f, const void *data, size_t bytes)
{
    return bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
}

// Stores each sample low byte first through putLE16, so the file is the same on hosts of either
// byte order. A chunk holds 4096 samples.
bool writeSamples(FILE *f, const std::vector<int16_t> &samples)
{
    unsigned char chunk[8192];
    size_t used = 0;
    for(int16_t s : samples)
    {
        putLE16(chunk + used, (uint16_t)s);
        used += 2;
        // The equality test is enough because used grows by 2 and the chunk size is even, so it
        // cannot step over the end.
        if(used == sizeof(chunk))
        {
            if(!writeAll(f, chunk, used))
                return false;
            used = 0;
        }
    }
    return writeAll(f, chunk, used);
}

// Fills in the two size fields that makeHeader left at zero, at offsets 4 and 40. One second of
// sound has 176400 data bytes, so the RIFF field gets 176436. The output must be seekable, and the
// file position is left inside the header, so no samples may be written afterwards.
bool patchSizes(FILE *f, uint32_t dataBytes)
{
    unsigned char v[4];
    putLE32(v, dataBytes + 36u);
    if(std::fseek(f, 4, SEEK_SET) != 0 || !writeAll(f, v, 4))
        return false;
    putLE32(v, dataBytes);
    if(std::fseek(f, 40, SEEK_SET) != 0 || !writeAll(f, v, 4))
        return false;
    return std::fflush(f) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if(argc < 4)
    {
        std::fprintf(stderr, "usage: fmtape in.mid out.wav seconds [volume_model]\n");
        return 2;
    }

    const char *inPath = argv[1];
    const char *outPath = argv[2];
    // Text that is not a number gives 0, which ends in a WAV file with a header and no samples.
    double seconds = std::strtod(argv[3], NULL);
    long model = 3;
    if(argc > 4)
        model = std::strtol(argv[4], NULL, 10);
    if(model > 0x7FFFFFFFL || model < -0x7FFFFFFFL)
        model = -1; // out of the int range: the library maps it to automatic

    KVL_Player *player = kvl_init((long)kRate);
    if(!player)
    {
        std::fprintf(stderr, "kvl_init failed\n");
        return 1;
    }

    kvl_setVolumeRangeModel(player, (int)model);
    kvl_setNumChips(player, 2);

    if(kvl_openFile(player, inPath) != 0)
    {
        // With a valid player the reason is in the player's own text.
        std::fprintf(stderr, "cannot open %s: %s\n", inPath, kvl_errorInfo(player));
        kvl_close(player);
        return 1;
    }

    // Opened only after the music file has loaded, so an unreadable input does not truncate an
    // existing output.
    FILE *out = std::fopen(outPath, "wb");
    if(!out)
    {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        kvl_close(player);
        return 1;
    }

    unsigned char header[44];
    makeHeader(header);
    if(!writeAll(out, header, sizeof(header)))
    {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        std::fclose(out);
        kvl_close(player);
        return 1;
    }

    const uint32_t target = frameTarget(seconds);
    std::vector<int16_t> samples;
    std::vector<short> scratch(2 * kScratchFrames, 0);
    uint32_t rendered = 0;
    try
    {
        while(rendered < target)
        {
            uint32_t n = target - rendered;
            if(n > kScratchFrames)
                n = kScratchFrames;
            // kvl_play counts single samples rather than stereo frames, hence 2 * n here and got /
            // 2 below.
            int got = kvl_play(player, (int)(2 * n), scratch.data());
            // Nothing more to play or an error ends the loop early; the frames collected until
            // then are still written.
            if(got <= 0)
                break;
            samples.insert(samples.end(), scratch.begin(), scratch.begin() + got);
            rendered += (uint32_t)got / 2;
        }
    }
    catch(const std::bad_alloc &)
    {
        std::fprintf(stderr, "out of memory after %u frames\n", (unsigned)rendered);
        std::fclose(out);
        kvl_close(player);
        return 1;
    }

    // The gain depends on the loudest sample of the whole piece, which is why everything is held
    // in memory first. A peak of 6000 gives a gain of 4; a peak of 1000 would give 24 and is
    // limited to 12.
    int peak = peakOf(samples);
    double gain = normalise(samples, peak);
    std::fprintf(stderr, "peak %d, gain x%.1f\n", peak, gain);

    const uint32_t dataBytes = (uint32_t)(samples.size() * 2u);
    // The samples must directly follow the header, so they are written before patchSizes moves the
    // file position.
    bool ok = writeSamples(out, samples) && std::fflush(out) == 0 && patchSizes(out, dataBytes);
    if(std::fclose(out) != 0)
        ok = false;
    if(!ok)
    {
        std::fprintf(stderr, "cannot write %s\n", outPath);
        kvl_close(player);
        return 1;
    }

    kvl_close(player);
    std::fprintf(stderr, "rendered %d frames of OPL3\n", (int)(samples.size() / 2));
    return 0;
}
