// SPDX-License-Identifier: MIT
// Cost of the engine's hot paths, with chips that drop every write so only
// the engine is measured: a note-on + note-off pair with 2 and 100 chips
// (idle, and with every chip channel busy), and one tick under full
// polyphony with vibrato and glide running.
#include <benchmark/benchmark.h>

#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_bank.hpp"

namespace
{
class NullChip final : public OPLChipBaseT<NullChip>
{
public:
    bool canRunAtPcmRate() const override { return true; }
    void writeReg(uint16_t, uint8_t) override {}
    void nativeGenerate(int16_t *frame) override { frame[0] = frame[1] = 0; }
    const char *emulatorName() override { return "Null"; }
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }
};

OPLChipBase *makeNullChip(int, void *) { return new NullChip; }

MIDIplay *makeEngine(unsigned chips)
{
    MIDIplay *mp = new MIDIplay(44100);
    mp->synth->setChipFactory(&makeNullChip, NULL);
    mp->setup.chipCount = chips;
    mp->setup.fourOpChannels = 0;
    mp->applySetup();
    return mp;
}

// Sounds a note on every regular chip channel, spread over 14 MIDI channels.
void fillEveryChannel(MIDIplay &mp, bool effects)
{
    const size_t regular = mp.synth->chipCount * 18u;
    for(uint8_t ch = 0; ch < 16; ++ch)
    {
        if(ch == 9 || ch == 15)
            continue;
        mp.realTime_PatchChange(ch, (uint8_t)(ch * 7));
        if(effects)
        {
            mp.realTime_Controller(ch, 1, 80);     // vibrato
            mp.realTime_Controller(ch, 5, 40);     // slow portamento
            mp.realTime_Controller(ch, 65, 127);
        }
    }
    size_t placed = 0;
    for(uint8_t key = 1; key < 128 && placed < regular; ++key)
    {
        for(uint8_t ch = 0; ch < 16 && placed < regular; ++ch)
        {
            if(ch == 9 || ch == 15)
                continue;
            if(mp.realTime_NoteOn(ch, key, 100))
                ++placed;
        }
    }
}

void BM_NoteOnOffPair(benchmark::State &state)
{
    MIDIplay *mp = makeEngine((unsigned)state.range(0));
    if(state.range(1))
        fillEveryChannel(*mp, false);
    uint8_t key = 20;
    for(auto _ : state)
    {
        mp->realTime_NoteOn(15, key, 100); // a channel the filler notes leave alone
        mp->realTime_NoteOff(15, key);
        key = (uint8_t)(key == 90 ? 20 : key + 1);
    }
    delete mp;
}
BENCHMARK(BM_NoteOnOffPair)->ArgNames({"chips", "full"})->Args({2, 0})->Args({2, 1})->Args({100, 0})->Args({100, 1});

void BM_TickFullPolyphony(benchmark::State &state)
{
    MIDIplay *mp = makeEngine((unsigned)state.range(0));
    fillEveryChannel(*mp, true);
    const double step = 512.0 / 44100.0;
    for(auto _ : state)
        mp->TickIterators(step);
    delete mp;
}
BENCHMARK(BM_TickFullPolyphony)->ArgName("chips")->Arg(2)->Arg(100);
}

BENCHMARK_MAIN();
