// SPDX-License-Identifier: MIT
// Cost of kvl_playFormat around the chips: mixing, conversion and ticking,
// per 10,000 frames, with chips that produce a constant instead of emulating.
#include <benchmark/benchmark.h>

#include <korvel.h>

#include "chips/opl_chip_base.h"
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_private.hpp"

#include <vector>

namespace
{
// Renders a looping song through a player whose chip factory hands out fixed-output chips, so chip
// emulation adds almost nothing to the time. The benchmark installs the factory first, then sets
// the chip count and opens the song, and keeps that one player through all iterations. Its two
// arguments are the chip count and an index into the format table.
class ConstantChip final : public OPLChipBaseT<ConstantChip>
{
public:
    bool canRunAtPcmRate() const override { return true; }
    void writeReg(uint16_t, uint8_t) override {}
    void nativeGenerate(int16_t *frame) override
    {
        frame[0] = 1000;
        frame[1] = -1000;
    }
    const char *emulatorName() override { return "Constant"; }
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }
};

OPLChipBase *makeConstant(int, void *)
{
    ConstantChip *c = new ConstantChip;
    return c;
}

struct Format
{
    const char *name;
    KORVEL_AudioFormat fmt;
};

// Fields are sample type, container size and sample offset in bytes. Left and right interleave, so
// the offset is twice the container: S16x4 puts 16-bit samples in 4-byte slots, 8 bytes per frame.
const Format kFormats[] = {
    {"S16", {KORVEL_SampleType_S16, 2, 4}},  {"S16x4", {KORVEL_SampleType_S16, 4, 8}},
    {"S8", {KORVEL_SampleType_S8, 1, 2}},    {"F32", {KORVEL_SampleType_F32, 4, 8}},
    {"F64", {KORVEL_SampleType_F64, 8, 16}}, {"S24", {KORVEL_SampleType_S24, 4, 8}},
    {"S32", {KORVEL_SampleType_S32, 4, 8}},  {"U8", {KORVEL_SampleType_U8, 1, 2}},
    {"U16", {KORVEL_SampleType_U16, 2, 4}},  {"U24", {KORVEL_SampleType_U24, 4, 8}},
    {"U32", {KORVEL_SampleType_U32, 4, 8}},
};

void BM_PlayFormat(benchmark::State &state)
{
    const int chips = (int)state.range(0);
    const Format &f = kFormats[state.range(1)];
    KVL_Player *p = kvl_init(44100);
    p->engine->synth->setChipFactory(makeConstant, NULL);
    kvl_setNumChips(p, chips);
    kvl_setLoopEnabled(p, 1);
    const std::string song = std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid";
    if(kvl_openFile(p, song.c_str()) != 0)
    {
        state.SkipWithError(kvl_errorInfo(p));
        kvl_close(p);
        return;
    }
    const int frames = 10000;
    std::vector<uint8_t> buf((size_t)frames * f.fmt.sampleOffset + 16);
    for(auto _ : state)
    {
        // The count covers both channels, hence 2 * frames. The right channel starts one container
        // after the left: for F64, at byte 8 of each 16-byte frame.
        int got = kvl_playFormat(p, 2 * frames, buf.data(), buf.data() + f.fmt.containerSize, &f.fmt);
        benchmark::DoNotOptimize(got);
    }
    state.SetLabel(f.name);
    state.SetItemsProcessed(state.iterations() * frames);
    kvl_close(p);
}

void formatArgs(benchmark::internal::Benchmark *b)
{
    // 4 chip counts times 11 formats give 44 runs.
    for(int chips : {1, 2, 8, 100})
        for(int fmt = 0; fmt < (int)(sizeof(kFormats) / sizeof(kFormats[0])); ++fmt)
            b->Args({chips, fmt});
}
} // namespace

BENCHMARK(BM_PlayFormat)->Apply(formatArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
