// SPDX-License-Identifier: MIT
// Frequency and volume models: known values of each driver, generated tables,
// register validity over the whole tone range, and the volume curves.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include "models/model_ail.h"
#include "models/model_apogee.h"
#include "models/model_dmx.h"
#include "models/model_generic.h"
#include "models/model_hmi_sos.h"
#include "models/model_msadlib.h"
#include "models/opl_models.h"

namespace
{

struct FreqModel
{
    const char *name;
    OplModelFreqFunc fn;
};

const FreqModel kFreqModels[] = {
    {"generic", oplModel_genericFreq}, {"dmx", oplModel_dmxFreq},
    {"apogee", oplModel_apogeeFreq},   {"ail", oplModel_ailFreq},
    {"hmi", oplModel_hmiFreq},         {"msadlib", oplModel_msAdLibFreq},
    {"vantor", oplModel_VantorFreq},   {"win9x", oplModel_9xFreq},
};

struct FreqResult
{
    uint32_t fnum;
    uint32_t block;
    uint32_t mulOffset;
    uint16_t raw;
};

FreqResult runFreq(OplModelFreqFunc fn, double tone)
{
    FreqResult r;
    r.mulOffset = 0xDEADu; // every model must overwrite it
    r.raw = fn(tone, &r.mulOffset);
    r.fnum = r.raw & 0x3FFu;
    r.block = (r.raw >> 10) & 7u;
    return r;
}

struct FreqCase
{
    OplModelFreqFunc fn;
    const char *name;
    double tone;
    uint32_t fnum, block, mulOffset;
};

#define FREQ(fn, tone, f, b, m) {fn, #fn, tone, f, b, m}

const FreqCase kFreqCases[] = {
    // Tone 0: the lowest note; models that start an octave up repeat 12..23.
    FREQ(oplModel_genericFreq, 0.0, 172, 0, 0),
    FREQ(oplModel_dmxFreq, 0.0, 344, 0, 0),
    FREQ(oplModel_apogeeFreq, 0.0, 343, 0, 0),
    FREQ(oplModel_ailFreq, 0.0, 690, 0, 0),
    FREQ(oplModel_hmiFreq, 0.0, 343, 0, 0),
    FREQ(oplModel_msAdLibFreq, 0.0, 343, 0, 0),
    FREQ(oplModel_VantorFreq, 0.0, 344, 0, 0),
    FREQ(oplModel_9xFreq, 0.0, 170, 1, 0),
    // Tones 5 and 17.
    FREQ(oplModel_genericFreq, 5.0, 230, 0, 0),
    FREQ(oplModel_genericFreq, 17.0, 460, 0, 0),
    FREQ(oplModel_dmxFreq, 5.0, 460, 0, 0),
    FREQ(oplModel_dmxFreq, 17.0, 460, 0, 0),
    FREQ(oplModel_apogeeFreq, 5.0, 458, 0, 0),
    FREQ(oplModel_apogeeFreq, 17.0, 458, 0, 0),
    FREQ(oplModel_ailFreq, 5.0, 921, 0, 0), // below 12: block 0, F-number kept
    FREQ(oplModel_ailFreq, 17.0, 921, 0, 0),
    FREQ(oplModel_ailFreq, 29.0, 921, 0, 0),
    FREQ(oplModel_hmiFreq, 5.0, 458, 0, 0),
    FREQ(oplModel_hmiFreq, 17.0, 458, 0, 0),
    FREQ(oplModel_msAdLibFreq, 5.0, 343, 0, 0),
    FREQ(oplModel_msAdLibFreq, 17.0, 459, 0, 0),
    FREQ(oplModel_VantorFreq, 5.0, 460, 0, 0),
    FREQ(oplModel_VantorFreq, 17.0, 460, 0, 0),
    FREQ(oplModel_9xFreq, 5.0, 228, 1, 0),
    FREQ(oplModel_9xFreq, 17.0, 228, 1, 0),
    // Tone 60, middle C.
    FREQ(oplModel_genericFreq, 60.0, 689, 3, 0),
    FREQ(oplModel_dmxFreq, 60.0, 689, 3, 0),
    FREQ(oplModel_apogeeFreq, 60.0, 343, 4, 0),
    FREQ(oplModel_ailFreq, 60.0, 690, 3, 0),
    FREQ(oplModel_hmiFreq, 60.0, 343, 4, 0),
    FREQ(oplModel_msAdLibFreq, 60.0, 343, 4, 0),
    FREQ(oplModel_VantorFreq, 60.0, 344, 4, 0),
    FREQ(oplModel_9xFreq, 60.0, 685, 3, 0),
    // Tone 69, A440.
    FREQ(oplModel_genericFreq, 69.0, 579, 4, 0),
    FREQ(oplModel_dmxFreq, 69.0, 580, 4, 0),
    FREQ(oplModel_apogeeFreq, 69.0, 577, 4, 0),
    FREQ(oplModel_ailFreq, 69.0, 580, 4, 0),
    FREQ(oplModel_hmiFreq, 69.0, 577, 4, 0),
    FREQ(oplModel_msAdLibFreq, 69.0, 579, 4, 0),
    FREQ(oplModel_VantorFreq, 69.0, 580, 4, 0),
    FREQ(oplModel_9xFreq, 69.0, 576, 4, 0),
    // Tone 120: past block 7, the rest goes to the multiplier.
    FREQ(oplModel_genericFreq, 120.0, 689, 7, 1),
    FREQ(oplModel_dmxFreq, 120.0, 689, 7, 1),
    FREQ(oplModel_apogeeFreq, 120.0, 343, 7, 2),
    FREQ(oplModel_ailFreq, 120.0, 690, 7, 1),
    FREQ(oplModel_hmiFreq, 120.0, 686, 7, 1),
    FREQ(oplModel_hmiFreq, 120.25, 688, 7, 1), // bent toward 695: 686 + 250 * 9 / 1000
    FREQ(oplModel_msAdLibFreq, 120.0, 343, 7, 2),
    FREQ(oplModel_VantorFreq, 120.0, 344, 6, 3),
    FREQ(oplModel_9xFreq, 120.0, 685, 7, 1),
};

TEST(FrequencyModels, KnownValues)
{
    for(const FreqCase &c : kFreqCases)
    {
        SCOPED_TRACE(std::string(c.name) + " tone " + std::to_string(c.tone));
        const FreqResult r = runFreq(c.fn, c.tone);
        EXPECT_EQ(r.fnum, c.fnum);
        EXPECT_EQ(r.block, c.block);
        EXPECT_EQ(r.mulOffset, c.mulOffset);
    }
}

// Pitch in Hz the register value plays, counting the multiplier offset as octaves.
double pitchOf(const FreqResult &r)
{
    return r.fnum * 49716.0 * std::ldexp(1.0, (int)(r.block + r.mulOffset)) / 1048576.0;
}

// Every model must give a register value with bits 13-15 clear and a pitch
// near the tone's, up to tones far beyond MIDI (bend ranges plus offsets).
// The drivers' own tunings differ by well under a semitone; an overflow or a
// lost octave is many semitones off.
TEST(FrequencyModels, ValidAndInTuneUpToTone400)
{
    for(const FreqModel &m : kFreqModels)
    {
        SCOPED_TRACE(m.name);
        int failures = 0;
        for(int step = 0; step <= 400 * 64 && failures < 5; ++step)
        {
            const double tone = step / 64.0;
            const FreqResult r = runFreq(m.fn, tone);
            if((r.raw >> 13) != 0 || r.fnum == 0 || r.mulOffset == 0xDEADu)
            {
                ADD_FAILURE() << "tone " << tone << " raw " << r.raw;
                ++failures;
                continue;
            }
            if(tone < 36.0) // the models fold their lowest octaves differently
                continue;
            const double expected = 440.0 * std::pow(2.0, (tone - 69.0) / 12.0);
            const double semitones = 12.0 * std::log2(pitchOf(r) / expected);
            if(std::fabs(semitones) > 1.0)
            {
                ADD_FAILURE() << "tone " << tone << " is " << semitones << " semitones off";
                ++failures;
            }
        }
    }
}

// High enough, one octave up keeps the F-number and adds one to block + offset.
TEST(FrequencyModels, OctavesAboveBlock7GoToMultiplier)
{
    for(const FreqModel &m : kFreqModels)
    {
        SCOPED_TRACE(m.name);
        for(double tone = 130.0; tone < 600.0; tone += 0.375) // past the Win9x fold at octave 40
        {
            const FreqResult lo = runFreq(m.fn, tone);
            const FreqResult hi = runFreq(m.fn, tone + 12.0);
            ASSERT_EQ(lo.fnum, hi.fnum) << "tone " << tone;
            ASSERT_EQ(lo.block + lo.mulOffset + 1, hi.block + hi.mulOffset) << "tone " << tone;
        }
    }
}

TEST(FrequencyModels, HugeAndInvalidTonesStayValid)
{
    const double tones[] = {1e6, 1e300, INFINITY, NAN, -1.0, -INFINITY};
    for(const FreqModel &m : kFreqModels)
    {
        for(double tone : tones)
        {
            const FreqResult r = runFreq(m.fn, tone);
            EXPECT_EQ(r.raw >> 13, 0) << m.name << " tone " << tone;
            EXPECT_NE(r.fnum, 0u) << m.name << " tone " << tone;
        }
    }
    // Below zero the generic model plays its lowest entry.
    EXPECT_EQ(runFreq(oplModel_genericFreq, -3.0).raw, 172);
}

// AIL below tone 12: the driver's arithmetic asks for block -1. Block 0 with
// the F-number kept, never a wrapped block 7 or a borrowed bit.
TEST(FrequencyModels, AilBelowTwelveUsesBlockZero)
{
    for(int step = 0; step <= 11 * 64 + 32; ++step) // nearest note 0..11
    {
        const double tone = step / 64.0;
        const FreqResult r = runFreq(oplModel_ailFreq, tone);
        ASSERT_EQ(r.raw >> 10, 0) << "tone " << tone;
        ASSERT_EQ(r.mulOffset, 0u) << "tone " << tone;
    }
    // C..G# keep their F-number from the block below the note's octave,
    // A..B their halved F-number from the note's own block.
    EXPECT_EQ(runFreq(oplModel_ailFreq, 5.0).raw, runFreq(oplModel_ailFreq, 17.0).raw);
    EXPECT_EQ(runFreq(oplModel_ailFreq, 9.0).raw, runFreq(oplModel_ailFreq, 21.0).raw & 0x3FF);
}

// A fraction of exactly one half rounds to the note below: x.5 bends up.
TEST(FrequencyModels, HalfSemitoneBendsUpFromNoteBelow)
{
    for(const FreqModel &m : kFreqModels)
    {
        SCOPED_TRACE(m.name);
        const double below = pitchOf(runFreq(m.fn, 69.0));
        const double half = pitchOf(runFreq(m.fn, 69.5));
        const double above = pitchOf(runFreq(m.fn, 70.0));
        EXPECT_GT(half, below);
        EXPECT_LT(half, above);
    }
}

TEST(FrequencyModels, GeneratedTables)
{
    const uint16_t *g = oplModels_genericExpTable();
    EXPECT_EQ(g[0], 172);
    EXPECT_EQ(g[1820], 1022);
    EXPECT_EQ(g[1821], 1023);

    const uint16_t *d = oplModels_dmxFreqTable();
    EXPECT_EQ(d[0], 307);
    EXPECT_EQ(d[282], 511);
    EXPECT_EQ(d[283], 512);
    EXPECT_EQ(d[666], 1022);
    EXPECT_EQ(d[667], 876);

    const uint16_t row31[12] = {362, 383, 407, 431, 456, 484, 512, 543, 575, 610, 646, 684};
    const uint16_t apogeeRow0[12] = {343, 363, 385, 408, 432, 458, 485, 514, 544, 577, 611, 647};
    const uint16_t msRow0[12] = {343, 364, 385, 408, 433, 459, 486, 515, 546, 579, 614, 650};
    const uint16_t msRow24[12] = {363, 385, 408, 432, 458, 485, 514, 545, 578, 612, 649, 688};
    const uint16_t(*a)[12] = oplModels_apogeeFreqTable();
    const uint16_t(*ms)[12] = oplModels_msAdLibFreqTable();
    for(int c = 0; c < 12; ++c)
    {
        EXPECT_EQ(a[0][c], apogeeRow0[c]) << c;
        EXPECT_EQ(a[31][c], row31[c]) << c;
        EXPECT_EQ(ms[0][c], msRow0[c]) << c;
        EXPECT_EQ(ms[24][c], msRow24[c]) << c;
    }

    // AIL: 690..1022 plain, then halved F-numbers 513..687 flagged with 0xFC00.
    const uint16_t *t = oplModels_ailFreqTable();
    EXPECT_EQ(t[0], 690);
    EXPECT_EQ(t[109], 1022);
    EXPECT_EQ(t[110], 0xFC00 + 513);
    EXPECT_EQ(t[191], 0xFC00 + 687);
    for(int i = 1; i < kOplAilFreqSize; ++i)
        EXPECT_GE(t[i] & 0x3FF, i == 110 ? 0 : (t[i - 1] & 0x3FF)) << i;

    const uint16_t *h = oplModels_hmiFreqTable();
    EXPECT_EQ(h[0], 343);
    EXPECT_EQ(h[95], 7 << 10 | 647);
    EXPECT_EQ(h[96], 7 << 10 | 686);
    EXPECT_EQ(h[97], 7 << 10 | 695);
    EXPECT_EQ(h[102], 7 << 10 | 970);
}

// Every model writes *mulOffset = 0 when the tone fits in block 7.
TEST(FrequencyModels, MulOffsetClearedInRange)
{
    for(const FreqModel &m : kFreqModels)
        for(double tone : {0.0, 40.3, 69.0, 95.4})
            EXPECT_EQ(runFreq(m.fn, tone).mulOffset, 0u) << m.name << " " << tone;
}

// ---------------------------------------------------------------- volume

OplVolumeParams exampleA()
{
    OplVolumeParams p = {};
    p.velocity = 100;
    p.channelVolume = 100;
    p.channelExpression = 127;
    p.masterVolume = 127;
    p.voiceMode = VoiceMode_2op_FM;
    p.feedbackConnection = 0;
    p.modulatorTL = 20;
    p.carrierTL = 40;
    p.scaleModulator = 0;
    p.scaleCarrier = 1;
    p.isDrum = 0;
    return p;
}

OplVolumeParams exampleB()
{
    OplVolumeParams p = exampleA();
    p.voiceMode = VoiceMode_2op_AM;
    p.feedbackConnection = 1;
    p.scaleModulator = 1;
    return p;
}

OplVolumeParams allLoudest()
{
    OplVolumeParams p = exampleB();
    p.velocity = p.channelVolume = p.channelExpression = p.masterVolume = 127;
    p.modulatorTL = p.carrierTL = 0;
    return p;
}

struct VolumeCase
{
    OplModelVolumeFunc fn;
    const char *name;
    uint8_t modA, carA; // example A
    uint8_t modB, carB; // example B
    uint8_t modL, carL; // everything at 127, both levels 0
};

#define VOL(fn, ma, ca, mb, cb, ml, cl) {fn, #fn, ma, ca, mb, cb, ml, cl}

const VolumeCase kVolumeCases[] = {
    VOL(oplModel_genericVolume, 20, 42, 24, 42, 0, 0),
    VOL(oplModel_nativeVolume, 20, 48, 36, 48, 0, 0),
    VOL(oplModel_rsxxVolume, 20, 21, 20, 21, 0, 0), // loudest: carrier floors at 0
    VOL(oplModel_dmxOrigVolume, 20, 12, 28, 44, 0, 0),
    VOL(oplModel_dmxFixedVolume, 20, 44, 28, 44, 0, 0),
    VOL(oplModel_apogeeOrigVolume, 20, 47, 63, 47, 63, 1),
    VOL(oplModel_apogeeFixedVolume, 20, 47, 34, 47, 1, 1),
    VOL(oplModel_ailVolume, 20, 47, 32, 47, 0, 0),
    VOL(oplModel_sosNewVolume, 20, 43, 26, 43, 0, 0),
    VOL(oplModel_sosOldVolume, 49, 43, 20, 43, 0, 0),
    VOL(oplModel_msAdLibVolume, 20, 44, 28, 44, 0, 0),
    VOL(oplModel_VantorVolume, 20, 43, 25, 43, 1, 1),
    VOL(oplModel_9xGenericVolume, 20, 44, 24, 44, 0, 0),
    VOL(oplModel_9xSB16Volume, 20, 46, 26, 46, 0, 0),
};

TEST(VolumeModels, KnownValues)
{
    for(const VolumeCase &c : kVolumeCases)
    {
        SCOPED_TRACE(c.name);
        OplVolumeParams a = exampleA();
        c.fn(&a);
        EXPECT_EQ(a.modulatorTL, c.modA) << "example A";
        EXPECT_EQ(a.carrierTL, c.carA) << "example A";

        OplVolumeParams b = exampleB();
        c.fn(&b);
        EXPECT_EQ(b.modulatorTL, c.modB) << "example B";
        EXPECT_EQ(b.carrierTL, c.carB) << "example B";

        OplVolumeParams l = allLoudest();
        c.fn(&l);
        EXPECT_EQ(l.modulatorTL, c.modL) << "all 127";
        EXPECT_EQ(l.carrierTL, c.carL) << "all 127";
    }
}

// Models only rewrite the two levels, and never outside 0..63 for valid input.
TEST(VolumeModels, LevelsStayInRange)
{
    for(const VolumeCase &c : kVolumeCases)
    {
        SCOPED_TRACE(c.name);
        for(uint8_t mode = 0; mode <= 9; ++mode)
            for(uint8_t vel : {0, 1, 64, 127})
                for(uint8_t vol : {0, 50, 127})
                    for(uint8_t tl : {0, 31, 63})
                    {
                        OplVolumeParams p = exampleB();
                        p.voiceMode = mode;
                        p.velocity = vel;
                        p.channelVolume = vol;
                        p.modulatorTL = p.carrierTL = tl;
                        p.isDrum = mode & 1;
                        const OplVolumeParams before = p;
                        c.fn(&p);
                        ASSERT_LE(p.modulatorTL, 63);
                        ASSERT_LE(p.carrierTL, 63);
                        EXPECT_EQ(p.velocity, before.velocity);
                        EXPECT_EQ(p.voiceMode, before.voiceMode);
                        EXPECT_EQ(p.feedbackConnection, before.feedbackConnection);
                    }
    }
}

// Inputs wider than 7 bits must not index past the tables (ASan catches it).
TEST(VolumeModels, WideInputsAreMasked)
{
    for(const VolumeCase &c : kVolumeCases)
    {
        OplVolumeParams wide = exampleB();
        wide.velocity = 100 | 0x80;
        wide.channelVolume = 100 | 0x80;
        wide.channelExpression = 0xFF;
        wide.masterVolume = 0xFF;
        OplVolumeParams plain = exampleB();
        c.fn(&wide);
        c.fn(&plain);
        EXPECT_EQ(wide.modulatorTL, plain.modulatorTL) << c.name;
        EXPECT_EQ(wide.carrierTL, plain.carrierTL) << c.name;
    }
}

TEST(VolumeModels, GenericSilencesSmallProducts)
{
    OplVolumeParams p = exampleB();
    p.velocity = 65; // 65 * 100 * 127 * 1 = 825500 <= 1108075
    p.masterVolume = 1;
    oplModel_genericVolume(&p);
    EXPECT_EQ(p.modulatorTL, 63);
    EXPECT_EQ(p.carrierTL, 63);

    p = exampleB();
    p.velocity = 69; // 69 * 127 * 127 * 1 = 1112901, just above the threshold
    p.channelVolume = 127;
    p.masterVolume = 1;
    oplModel_genericVolume(&p);
    EXPECT_EQ(p.carrierTL, 63); // amount 0 still blends to silence
}

TEST(VolumeModels, UnscaledOperatorsUntouched)
{
    const OplModelVolumeFunc flagged[] = {
        oplModel_genericVolume, oplModel_nativeVolume, oplModel_dmxFixedVolume,
        oplModel_apogeeFixedVolume, oplModel_sosNewVolume, oplModel_msAdLibVolume,
        oplModel_VantorVolume, oplModel_9xGenericVolume, oplModel_9xSB16Volume, oplModel_ailVolume};
    for(OplModelVolumeFunc fn : flagged)
    {
        OplVolumeParams p = exampleA();
        p.voiceMode = VoiceMode_4op1_FM_AM;
        p.scaleCarrier = 0;
        fn(&p);
        EXPECT_EQ(p.modulatorTL, 20);
        EXPECT_EQ(p.carrierTL, 40);
    }
}

// The RSXX boost lowers only the carrier and stops at the loudest level.
TEST(VolumeModels, RsxxCarrierFloorsAtZero)
{
    struct
    {
        uint8_t carrierIn, velocity, carrierOut;
    } cases[] = {
        {40, 100, 15}, // boost 100 * 127^3 / 8193532 = 25
        {31, 127, 0},  // boost 31: exactly 0
        {10, 127, 0},  // boost 31 > 10: would wrap to 235
        {0, 127, 0},
        {5, 0, 5}, // boost 0
    };
    for(const auto &c : cases)
    {
        OplVolumeParams p = allLoudest();
        p.velocity = c.velocity;
        p.carrierTL = c.carrierIn;
        p.modulatorTL = 17;
        p.scaleCarrier = p.scaleModulator = 0; // flags are not consulted
        oplModel_rsxxVolume(&p);
        EXPECT_EQ(p.carrierTL, c.carrierOut) << int(c.carrierIn) << " vel " << int(c.velocity);
        EXPECT_EQ(p.modulatorTL, 17);
    }
}

// DMX: a two-operator FM carrier comes from the curve alone, and a scaled
// modulator is pulled down to be no louder than it.
TEST(VolumeModels, DmxTwoOpFmReplacesCarrier)
{
    OplVolumeParams p = exampleA();
    p.carrierTL = 0;
    p.modulatorTL = 5;
    p.scaleModulator = 1;
    oplModel_dmxOrigVolume(&p);
    EXPECT_EQ(p.carrierTL, 12);
    EXPECT_EQ(p.modulatorTL, 12);

    p = exampleA();
    p.modulatorTL = 50;
    p.scaleModulator = 1;
    oplModel_dmxOrigVolume(&p);
    EXPECT_EQ(p.modulatorTL, 50); // already quieter than the carrier
}

TEST(VolumeModels, SosOldDrumsAndFeedback)
{
    OplVolumeParams p = exampleA();
    p.isDrum = 1;
    p.modulatorTL = 7;
    oplModel_sosOldVolume(&p);
    EXPECT_EQ(p.modulatorTL, 7); // drums touch only the carrier
    EXPECT_EQ(p.carrierTL, 41);  // velocity 100 -> table[50] = 5: (8192 - 2*59*24) / 128

    p = exampleA();
    p.feedbackConnection = 2; // feedback, FM: the modulator is left alone
    oplModel_sosOldVolume(&p);
    EXPECT_EQ(p.modulatorTL, 20);
    EXPECT_EQ(p.carrierTL, 43);
}

TEST(VolumeModels, VantorDrumBonus)
{
    OplVolumeParams p = exampleA();
    p.isDrum = 1;
    oplModel_VantorVolume(&p);
    // P = 60 * 60 * 63 * 63: factor (P >> 19) + 2 = 29, then 32 level units more
    EXPECT_EQ(p.carrierTL, 63 - ((23 * 29 >> 6) + 32));
    EXPECT_EQ(p.modulatorTL, 20);
}

TEST(Brightness, CurveAndBlend)
{
    struct
    {
        uint8_t brightness, amount;
    } cases[] = {{0, 0}, {1, 5}, {64, 45}, {126, 63}, {127, 63}, {127 + 128, 63}};
    for(const auto &c : cases)
        EXPECT_EQ(oplModels_xgBrightnessToOPL(c.brightness), c.amount) << int(c.brightness);

    for(int b = 1; b < 128; ++b)
        EXPECT_GE(oplModels_xgBrightnessToOPL((uint8_t)b), oplModels_xgBrightnessToOPL((uint8_t)(b - 1)));

    // blend(TL, v) = floor(TL * v / 63) - v + 63
    EXPECT_EQ(oplModels_blend(40, 0), 63);  // darkest: silent
    EXPECT_EQ(oplModels_blend(40, 63), 40); // unchanged
    EXPECT_EQ(oplModels_blend(40, 45), 46); // 28 - 45 + 63
    EXPECT_EQ(oplModels_blend(0, 45), 18);
    EXPECT_EQ(oplModels_blend(63, 45), 63);
    for(uint32_t tl = 0; tl < 64; ++tl)
        for(uint32_t v = 0; v < 64; ++v)
            ASSERT_LE(oplModels_blend(tl, v), 63) << tl << " " << v;
}

} // namespace
