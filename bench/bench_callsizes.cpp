// SPDX-License-Identifier: MIT
// Cost of the host's call size: a real song on the default emulator rendered
// in calls of 1 to 44100 frames, per second of audio. The song's events play
// at their own frames whatever the size; this shows what small calls cost.
#include <benchmark/benchmark.h>

#include <korvel.h>

#include <string>
#include <vector>

namespace
{
void BM_PlayCallSize(benchmark::State &state)
{
    const int callFrames = (int)state.range(0);
    const int emulator = (int)state.range(1);
    KVL_Player *p = kvl_init(44100);
    kvl_switchEmulator(p, emulator);
    kvl_setLoopEnabled(p, 1);
    const std::string song = std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid";
    if(kvl_openFile(p, song.c_str()) != 0)
    {
        state.SkipWithError(kvl_errorInfo(p));
        kvl_close(p);
        return;
    }
    std::vector<short> buf(2 * 44100);
    for(auto _ : state)
    {
        for(int done = 0; done < 44100; done += callFrames)
        {
            const int f = callFrames < 44100 - done ? callFrames : 44100 - done;
            benchmark::DoNotOptimize(kvl_play(p, 2 * f, buf.data() + 2 * done));
        }
    }
    state.SetItemsProcessed(state.iterations() * 44100);
    kvl_close(p);
}
} // namespace

BENCHMARK(BM_PlayCallSize)
    ->ArgNames({"frames", "emu"})
    ->ArgsProduct({{1, 64, 509, 2048, 44100}, {KORVEL_EMU_NUKED_OPL3, KORVEL_EMU_NUKED_OPL3_FAST}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
