// SPDX-License-Identifier: MIT
// Cost of one frequency or volume model call, as made at every note-on and
// pitch or volume update.
#include <benchmark/benchmark.h>

#include "models/opl_models.h"

namespace
{

// Times pitch and volume models through two loops that take the model as a function pointer, so
// models of one kind all get the same sequence of inputs and their figures can be compared. The
// input changes on every iteration, and results pass through DoNotOptimize so the compiler cannot
// drop the calls. The registrations below bind a label and a model to one of the loops, and
// BENCHMARK_MAIN supplies main.
void freqModel(benchmark::State &state, OplModelFreqFunc fn)
{
    double tone = 24.0;
    uint32_t mulOffset = 0;
    for(auto _ : state)
    {
        benchmark::DoNotOptimize(fn(tone, &mulOffset));
        tone += 0.37;
        // The sweep makes 287 calls, from 24.00 to 129.82; the next step would give 130.19, so it
        // starts over.
        if(tone > 130.0)
            tone = 24.0;
    }
}

void volumeModel(benchmark::State &state, OplModelVolumeFunc fn)
{
    uint8_t velocity = 1;
    for(auto _ : state)
    {
        // Built anew on each pass, because the model gets a pointer and may change the fields.
        OplVolumeParams p = {};
        p.velocity = velocity;
        p.channelVolume = 100;
        p.channelExpression = 127;
        p.masterVolume = 127;
        p.voiceMode = VoiceMode_2op_AM;
        p.feedbackConnection = 1;
        p.modulatorTL = 20;
        p.carrierTL = 40;
        p.scaleModulator = p.scaleCarrier = 1;
        fn(&p);
        benchmark::DoNotOptimize(p);
        // The mask keeps velocity within 0 to 127: 127 + 1 = 128 wraps to 0, so silent notes are
        // timed too after the first pass.
        velocity = (uint8_t)((velocity + 1) & 0x7F);
    }
}

} // namespace

BENCHMARK_CAPTURE(freqModel, generic, oplModel_genericFreq);
BENCHMARK_CAPTURE(freqModel, dmx, oplModel_dmxFreq);
BENCHMARK_CAPTURE(freqModel, apogee, oplModel_apogeeFreq);
BENCHMARK_CAPTURE(freqModel, ail, oplModel_ailFreq);
BENCHMARK_CAPTURE(freqModel, hmi, oplModel_hmiFreq);
BENCHMARK_CAPTURE(freqModel, msadlib, oplModel_msAdLibFreq);
BENCHMARK_CAPTURE(freqModel, vantor, oplModel_VantorFreq);
BENCHMARK_CAPTURE(freqModel, win9x, oplModel_9xFreq);

BENCHMARK_CAPTURE(volumeModel, generic, oplModel_genericVolume);
BENCHMARK_CAPTURE(volumeModel, native, oplModel_nativeVolume);
BENCHMARK_CAPTURE(volumeModel, rsxx, oplModel_rsxxVolume);
BENCHMARK_CAPTURE(volumeModel, dmxOrig, oplModel_dmxOrigVolume);
BENCHMARK_CAPTURE(volumeModel, dmxFixed, oplModel_dmxFixedVolume);
BENCHMARK_CAPTURE(volumeModel, apogeeOrig, oplModel_apogeeOrigVolume);
BENCHMARK_CAPTURE(volumeModel, apogeeFixed, oplModel_apogeeFixedVolume);
BENCHMARK_CAPTURE(volumeModel, ail, oplModel_ailVolume);
BENCHMARK_CAPTURE(volumeModel, sosNew, oplModel_sosNewVolume);
BENCHMARK_CAPTURE(volumeModel, sosOld, oplModel_sosOldVolume);
BENCHMARK_CAPTURE(volumeModel, msAdLib, oplModel_msAdLibVolume);
BENCHMARK_CAPTURE(volumeModel, vantor, oplModel_VantorVolume);
BENCHMARK_CAPTURE(volumeModel, win9xGeneric, oplModel_9xGenericVolume);
BENCHMARK_CAPTURE(volumeModel, win9xSB16, oplModel_9xSB16Volume);
BENCHMARK_MAIN();
