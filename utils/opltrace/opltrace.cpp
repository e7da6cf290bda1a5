// SPDX-License-Identifier: MIT
// opltrace: renders an OPL register trace at the native 49716 Hz through one
// of korvel's cores or emulator bindings into raw audio: signed 16-bit
// little-endian stereo frames (left, right), 49716 frames per second.
//   opltrace --core exact|fast TRACE OUT.raw
//   opltrace --emu ID TRACE OUT.raw
// OUT "-" renders without writing and prints the speed.
// Exit status: 0 done, 1 the trace, the emulator or the output failed, 2 usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "opl_trace.h"
#include "chips/chip_registry.h"
#include "chips/opl3_exact/opl3_exact.h"
#ifndef KORVEL_NO_FAST_CORE
#include "chips/opl3_fast/opl3_fast.h"
#define OPLTRACE_HAVE_FAST 1
#endif

namespace
{

// Replays a parsed trace through one interface that hides which sound core is behind it. The main
// function checks the arguments, reads and parses the trace, builds a renderer and only then opens
// the output. Its loop passes writes straight to the renderer and splits delays into blocks, which
// are converted to bytes and written unless output is discarded. Chip state lives in the renderer
// for the whole run, so commands must be applied in trace order. The virtual destructor lets the
// base pointer delete the concrete renderer.
struct Renderer
{
    virtual ~Renderer() {}
    virtual void write(uint16_t reg, uint8_t value) = 0;
    virtual void render(int16_t *frames, size_t count) = 0;
};

struct ExactRenderer : Renderer
{
    Opl3Exact core;
    void write(uint16_t reg, uint8_t value) override { core.writeReg(reg, value); }
    void render(int16_t *frames, size_t count) override { core.generateN(frames, count); }
};

#ifdef OPLTRACE_HAVE_FAST
struct FastRenderer : Renderer
{
    Opl3Fast core;
    // The core is reset to the native rate here, before the first register write can reach it.
    FastRenderer() { core.reset(OPLChipBase::nativeRate); }
    void write(uint16_t reg, uint8_t value) override { core.writeReg(reg, value); }
    void render(int16_t *frames, size_t count) override { core.generateN(frames, count); }
};
#endif

// A binding driven frame by frame at its native rate, past the resampler.
struct ChipRenderer : Renderer
{
    std::unique_ptr<OPLChipBase> chip;
    // Takes ownership of c, which must not be null because the body uses it at once. The rate is
    // set before the reset, and both precede any trace command.
    explicit ChipRenderer(OPLChipBase *c) : chip(c)
    {
        chip->setRate(OPLChipBase::nativeRate);
        chip->reset();
    }
    void write(uint16_t reg, uint8_t value) override { chip->writeReg(reg, value); }
    void render(int16_t *frames, size_t count) override
    {
        // Each call fills one stereo frame, two samples, so frame 3 lands at indexes 6 and 7.
        for(size_t i = 0; i < count; ++i)
            chip->nativeGenerate(frames + 2 * i);
    }
};

int usage()
{
    std::fprintf(stderr,
                 "usage: opltrace --core exact|fast TRACE OUT.raw\n"
                 "       opltrace --emu ID TRACE OUT.raw\n"
                 "Renders an OPL register trace into OUT.raw: signed 16-bit little-endian\n"
                 "stereo frames at 49716 Hz. OUT '-' renders without writing and prints\n"
                 "frames per second.\n");
    return 2;
}

bool parseId(const char *s, int &id)
{
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    // An empty string has no digits, and leftover text such as the "x" in "12x" leaves end short
    // of the terminator. The range is tested on the long, before narrowing to int; strtol clamps
    // huge input, which then fails the upper bound.
    if(!*s || *end || v < 0 || v > 1000)
        return false;
    id = (int)v;
    return true;
}

// Expects arguments main has already checked: the core name is "exact" or "fast", and the id
// parses. Returns null after printing the reason, so the caller only has to exit.
std::unique_ptr<Renderer> makeRenderer(const std::string &kind, const std::string &which)
{
    if(kind == "--core")
    {
        if(which == "fast")
        {
#ifdef OPLTRACE_HAVE_FAST
            return std::unique_ptr<Renderer>(new FastRenderer);
#else
            std::fprintf(stderr, "opltrace: this build of korvel has no fast core\n");
            return nullptr;
#endif
        }
        return std::unique_ptr<Renderer>(new ExactRenderer);
    }
    int id = -1;
    parseId(which.c_str(), id);
    // Creation is tried only for an id reported as available; an unavailable id and a failed
    // creation both end in the message below.
    OPLChipBase *chip = kvl_isEmulatorAvailable(id) ? kvl_createChip(id) : nullptr;
    if(!chip)
    {
        // The explanation may be null, in which case the colon is dropped too and the line ends
        // after "available".
        const char *why = kvl_emulatorMissingText(id);
        std::fprintf(stderr, "opltrace: emulator %d is not available%s%s\n", id, why ? ": " : "",
                     why ? why : "");
        return nullptr;
    }
    return std::unique_ptr<Renderer>(new ChipRenderer(chip));
}

} // namespace

int main(int argc, char **argv)
{
    if(argc != 5 || (std::strcmp(argv[1], "--core") != 0 && std::strcmp(argv[1], "--emu") != 0))
        return usage();
    // Filled only to validate the argument; makeRenderer parses the text again.
    int id = -1;
    if(std::strcmp(argv[1], "--core") == 0 && std::strcmp(argv[2], "exact") != 0 &&
       std::strcmp(argv[2], "fast") != 0)
    {
        std::fprintf(stderr, "opltrace: unknown core \"%s\" (exact or fast)\n", argv[2]);
        return usage();
    }
    if(std::strcmp(argv[1], "--emu") == 0 && !parseId(argv[2], id))
    {
        std::fprintf(stderr, "opltrace: bad emulator id \"%s\"\n", argv[2]);
        return usage();
    }
    std::string text, error;
    if(!oplTraceReadFile(argv[3], text))
    {
        std::fprintf(stderr, "opltrace: cannot read %s\n", argv[3]);
        return 1;
    }
    std::vector<OplTraceCommand> cmds;
    if(!oplTraceParse(text, cmds, error))
    {
        std::fprintf(stderr, "opltrace: %s: %s\n", argv[3], error.c_str());
        return 1;
    }
    // Built before the output is opened, because "wb" empties an existing file: a bad trace or a
    // missing emulator leaves the old output intact.
    std::unique_ptr<Renderer> r = makeRenderer(argv[1], argv[2]);
    if(!r)
        return 1;

    bool discard = std::strcmp(argv[4], "-") == 0;
    FILE *out = nullptr;
    if(!discard)
    {
        out = std::fopen(argv[4], "wb");
        if(!out)
        {
            std::fprintf(stderr, "opltrace: cannot write %s\n", argv[4]);
            return 1;
        }
    }

    static int16_t buf[2 * 4096];
    uint64_t total = 0;
    bool ok = true;
    // Timing starts after parsing and chip setup, so the printed speed covers only the replay
    // loop.
    auto t0 = std::chrono::steady_clock::now();
    for(const OplTraceCommand &c : cmds)
    {
        if(c.kind == OplTraceCommand::Write)
        {
            r->write(c.reg, c.value);
            continue;
        }
        uint32_t left = c.frames;
        // A delay is cut to the buffer size: 10000 frames become blocks of 4096, 4096 and 1808. A
        // delay of 0 renders nothing, and a failed write stops further rendering.
        while(left && ok)
        {
            size_t n = left < 4096 ? left : 4096;
            r->render(buf, n);
            left -= (uint32_t)n;
            total += n;
            if(out)
            {
                unsigned char bytes[4 * 4096];
                for(size_t i = 0; i < 2 * n; ++i)
                {
                    // Shifting the unsigned value fixes the byte order whatever the host uses: -2
                    // becomes 0xFFFE and is stored as FE, FF.
                    uint16_t s = (uint16_t)buf[i];
                    bytes[2 * i] = (unsigned char)(s & 0xFF);
                    bytes[2 * i + 1] = (unsigned char)(s >> 8);
                }
                // With 4-byte items, fwrite returns whole frames, so a short count means the block
                // was not fully written.
                ok = std::fwrite(bytes, 4, n, out) == n;
            }
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Closing flushes buffered data, so a full disk may show up only here. The file is closed even
    // when an earlier write failed.
    if(out && std::fclose(out) != 0)
        ok = false;
    if(!ok)
    {
        std::fprintf(stderr, "opltrace: write error on %s\n", argv[4]);
        return 1;
    }
    // The zero check avoids a division by zero when the clock shows no elapsed time.
    if(discard)
        std::printf("%llu frames in %.3f s: %.0f frames/s\n", (unsigned long long)total, secs,
                    secs > 0 ? total / secs : 0.0);
    return 0;
}
