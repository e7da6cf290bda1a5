// SPDX-License-Identifier: MIT
// The output stage's high-pass: its response, and the player setting that
// turns it on (off by default, leaving the chips' samples untouched).
#include <gtest/gtest.h>

#include <korvel.h>

#include "korvel_outfilter.hpp"
#include "korvel_components.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{

const double kRate = 44100.0;

// Taking the frames by value leaves the caller's input intact for comparison, since process works
// in place. It counts stereo frames, so it gets half the number of samples.
std::vector<int32_t> filtered(KvlOutFilter &f, std::vector<int32_t> frames)
{
    f.process(frames.data(), frames.size() / 2);
    return frames;
}

const std::string kSong = std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid";

// Returns interleaved stereo samples, fewer than asked if playback stops early, so callers check
// the size before comparing.
std::vector<short> render(double cutoff, int frames, int emulator = 0)
{
    KVL_Player *p = kvl_init(44100);
    EXPECT_NE(p, nullptr);
    std::vector<short> out(2 * (size_t)frames, 0);
    if(!p)
        return out;
    // Emulator and cutoff are set before the song is opened, so the cutoff has to survive loading:
    // were it reset there, the filtered render would keep its offset.
    kvl_switchEmulator(p, emulator);
    EXPECT_EQ(kvl_setOutputFilter(p, cutoff), 0);
    EXPECT_EQ(kvl_openFile(p, kSong.c_str()), 0) << kvl_errorInfo(p);
    int done = 0;
    while(done < 2 * frames)
    {
        // The count is in shorts, not frames, like done: 4096 means 2048 stereo frames. The min
        // keeps the last call from writing past the buffer.
        int got = kvl_play(p, std::min(4096, 2 * frames - done), out.data() + done);
        if(got <= 0)
            break;
        done += got;
    }
    // Drops the unplayed zeros, which would otherwise pass for rendered silence.
    out.resize((size_t)done);
    kvl_close(p);
    return out;
}

} // namespace

TEST(OutFilter, ConstantDecaysToZero)
{
    KvlOutFilter f;
    ASSERT_TRUE(f.setup(5.0, kRate));
    // One second of stereo. The channels differ in level and sign, so state shared between them
    // would show.
    std::vector<int32_t> in(2 * 44100);
    for(size_t i = 0; i < in.size(); i += 2)
    {
        in[i] = 10000;
        in[i + 1] = -3000;
    }
    std::vector<int32_t> out = filtered(f, in);
    // The step passes at first, then decays with the RC time constant
    // (1 / (2 pi 5 Hz) = 32 ms): down to 1/e there, gone well before 1 s.
    EXPECT_NEAR(out[0], 10000 * std::exp(-2 * M_PI * 5 / kRate), 1.0);
    // The first output already holds one step of decay: the factor is about 0.99929, giving
    // roughly 9992.9 on the left and -2997.9 here.
    EXPECT_NEAR(out[1], -3000 * std::exp(-2 * M_PI * 5 / kRate), 1.0);
    // 44100 / 31.416 truncates to frame 1403; doubling it below indexes the left channel, expected
    // near 3679.
    const size_t tau = (size_t)(kRate / (2 * M_PI * 5));
    EXPECT_NEAR(out[2 * tau], 10000 / M_E, 20.0);
    // From 0.5 s the ideal value is about 0.0015, so the output must be exactly zero; a rounding
    // residue stuck at 1 would fail.
    for(size_t i = 2 * 22050; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << "frame " << i / 2;
}

TEST(OutFilter, PassesAudioBand)
{
    // 100 Hz within 0.1 dB (a first-order 5 Hz high-pass: -0.011 dB), and
    // the phase-free level of 1 kHz within 0.01 dB.
    for(double hz : {100.0, 1000.0})
    {
        KvlOutFilter f;
        ASSERT_TRUE(f.setup(5.0, kRate));
        std::vector<int32_t> in(2 * 88200);
        for(size_t i = 0; i < in.size() / 2; ++i)
            in[2 * i] = in[2 * i + 1] = (int32_t)std::lround(20000 * std::sin(2 * M_PI * hz * i / kRate));
        std::vector<int32_t> out = filtered(f, in);
        double eIn = 0, eOut = 0;
        // Measures the second of the two seconds only, when the start-up transient has died away;
        // both tones fit whole cycles into it.
        for(size_t i = in.size() / 2; i < in.size(); ++i)
        {
            eIn += (double)in[i] * in[i];
            eOut += (double)out[i] * out[i];
        }
        const double db = 10 * std::log10(eOut / eIn);
        // An amplitude ratio takes 20 log10, where the energies above take 10; 25 is the 5 Hz
        // cutoff squared.
        const double expected = 20 * std::log10(hz / std::sqrt(hz * hz + 25.0));
        EXPECT_NEAR(db, expected, 0.005) << hz << " Hz";
        EXPECT_LT(std::fabs(db), hz == 100.0 ? 0.1 : 0.01) << hz << " Hz";
    }
}

TEST(OutFilter, OffLeavesSamplesAlone)
{
    KvlOutFilter f;
    EXPECT_FALSE(f.enabled());
    // The values of 40000 lie outside the 16-bit range, so a clamp in the disabled path would be
    // noticed.
    std::vector<int32_t> in = {5, -7, 40000, -40000, 0, 1};
    EXPECT_EQ(filtered(f, in), in);
    ASSERT_TRUE(f.setup(5.0, kRate));
    // A cutoff of 0 is a valid setup that succeeds and turns an active filter off again.
    ASSERT_TRUE(f.setup(0.0, kRate));
    EXPECT_EQ(filtered(f, in), in);
}

TEST(OutFilter, SettingContract)
{
    EXPECT_EQ(kvl_setOutputFilter(nullptr, 5.0), -1);
    EXPECT_EQ(kvl_getOutputFilter(nullptr), -1.0);
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kvl_getOutputFilter(p), 0.0);
    struct Case { double hz; int result; double after; };
    // The cases share one player and depend on their order: each refused value must leave the 5.0
    // set by the first. A quarter of the sample rate, 11025 Hz, is itself refused.
    const Case cases[] = {
        {5.0, 0, 5.0},
        {-1.0, -1, 5.0},
        {std::numeric_limits<double>::quiet_NaN(), -1, 5.0},
        {std::numeric_limits<double>::infinity(), -1, 5.0},
        {44100.0 / 4, -1, 5.0},
        {20.0, 0, 20.0},
        {0.0, 0, 0.0},
    };
    for(const Case &c : cases)
    {
        EXPECT_EQ(kvl_setOutputFilter(p, c.hz), c.result) << c.hz;
        EXPECT_EQ(kvl_getOutputFilter(p), c.after) << c.hz;
        if(c.result != 0)
        {
            EXPECT_NE(std::string(kvl_errorInfo(p)).find("kvl_setOutputFilter"), std::string::npos);
        }
    }
    kvl_close(p);
}

TEST(OutFilter, RemovesTheChipsOffsetOnly)
{
    KORVEL_REQUIRE_BANK_DB();
    const int frames = 3 * 44100;
    std::vector<short> raw = render(0.0, frames);
    // A second identical render proves playback repeatable; without that, the exact comparison
    // with the plain player would mean little.
    std::vector<short> raw2 = render(0.0, frames);
    std::vector<short> hp = render(5.0, frames);
    ASSERT_EQ(raw.size(), (size_t)2 * frames);
    ASSERT_EQ(hp.size(), raw.size());
    EXPECT_EQ(raw, raw2);
    // Off by default and with 0: the samples are exactly the chips'.
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(kvl_openFile(p, kSong.c_str()), 0);
    std::vector<short> plain(raw.size());
    for(size_t done = 0; done < plain.size();)
        done += (size_t)kvl_play(p, (int)std::min<size_t>(4096, plain.size() - done), plain.data() + done);
    kvl_close(p);
    EXPECT_EQ(plain, raw);

    double meanRaw = 0, meanHp = 0, acRaw = 0, acHp = 0;
    for(size_t i = 0; i < raw.size(); ++i)
    {
        meanRaw += raw[i];
        meanHp += hp[i];
    }
    meanRaw /= raw.size();
    meanHp /= hp.size();
    for(size_t i = 0; i < raw.size(); ++i)
    {
        // Energy is taken around each render's own mean, so removing the offset does not count as
        // a loss of level.
        acRaw += (raw[i] - meanRaw) * (raw[i] - meanRaw);
        acHp += (hp[i] - meanHp) * (hp[i] - meanHp);
    }
    // The song's offset is real (tens of steps unnormalised), the filtered one small.
    EXPECT_GT(std::fabs(meanRaw), 30.0);
    EXPECT_LT(std::fabs(meanHp), std::fabs(meanRaw) / 5) << meanRaw << " " << meanHp;
    // The music itself keeps its level (within 1 dB over the song).
    EXPECT_NEAR(10 * std::log10(acHp / acRaw), 0.0, 1.0);
}

TEST(OutFilter, ChipTypeName)
{
    EXPECT_STREQ(kvl_chipTypeName(nullptr), "Unknown");
    struct Case { int emulator; const char *type; };
    const Case cases[] = {{0, "OPL3"}, {KORVEL_EMU_NUKED_OPL2, "OPL2"}, {KORVEL_EMU_ESFMU, "ESFM"},
                          {KORVEL_EMU_DOSBOX_OPL2, "OPL2"}};
    for(const Case &c : cases)
    {
        // A non-null text marks an emulator that cannot be used here, so its case is skipped
        // rather than failed.
        if(kvl_emulatorMissingText(c.emulator))
            continue;
        KVL_Player *p = kvl_init(44100);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(kvl_switchEmulator(p, c.emulator), 0);
        ASSERT_EQ(kvl_openFile(p, kSong.c_str()), 0);
        EXPECT_STREQ(kvl_chipTypeName(p), c.type) << c.emulator;
        kvl_close(p);
    }
}
