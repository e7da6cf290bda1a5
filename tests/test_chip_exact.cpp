// SPDX-License-Identifier: MIT
// The exact core against its references: every public trace against its
// Nuked OPL3 1.8 render, korvel's own traces against Nuked OPL3 1.7.4 (where
// the two versions agree), and the parts of the interface that no reference
// covers (OPL2 mode, panning, reset, address range).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../utils/opltrace/opl_trace.h"
#include "chips/opl3_exact/opl3_exact.h"
#include "exact_vector_levels.h"
#include "chips/opl_pan_law.h"

#if defined(KORVEL_HAVE_ADPLUG)
extern "C" {
#include <adplug/nukedopl.h>
}
#endif

namespace
{

typedef std::vector<int16_t> Frames; // interleaved left, right

bool isDir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The shared material: $KORVEL_SHARED_DIR, the build's ../shared, or a
// "shared" folder beside one of the source tree's parents (worktrees).
std::string sharedTraces()
{
    std::vector<std::string> c;
    if(const char *env = std::getenv("KORVEL_SHARED_DIR"))
        c.push_back(env);
    c.push_back(KORVEL_SHARED_DIR);
    c.push_back(std::string(KORVEL_SOURCE_DIR) + "/../../shared");
    for(const std::string &d : c)
        if(isDir(d + "/traces/ref-nuked18"))
            return d + "/traces";
    return std::string();
}

std::string ownTraces()
{
    return std::string(KORVEL_SOURCE_DIR) + "/tests/data/traces";
}

bool loadTrace(const std::string &path, std::vector<OplTraceCommand> &cmds, std::string &err)
{
    std::string text;
    if(!oplTraceReadFile(path.c_str(), text))
    {
        err = "cannot read " + path;
        return false;
    }
    return oplTraceParse(text, cmds, err);
}

template <class Core>
Frames render(Core &core, const std::vector<OplTraceCommand> &cmds)
{
    Frames out;
    out.reserve((size_t)oplTraceFrames(cmds) * 2);
    for(const OplTraceCommand &c : cmds)
    {
        if(c.kind == OplTraceCommand::Write)
        {
            core.writeReg(c.reg, c.value);
            continue;
        }
        size_t at = out.size();
        out.resize(at + 2 * (size_t)c.frames);
        core.generateN(out.data() + at, c.frames);
    }
    return out;
}

Frames renderExact(const std::vector<OplTraceCommand> &cmds, bool opl2 = false)
{
    Opl3Exact core;
    core.setOpl2Mode(opl2);
    return render(core, cmds);
}

Frames renderText(const std::string &text, bool opl2 = false)
{
    std::vector<OplTraceCommand> cmds;
    std::string err;
    EXPECT_TRUE(oplTraceParse(text, cmds, err)) << err;
    return renderExact(cmds, opl2);
}

bool readGzipRaw(const std::string &path, Frames &out)
{
    std::string cmd = "gzip -dc '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if(!p)
        return false;
    unsigned char buf[65536];
    size_t n, carry = 0;
    unsigned char lo = 0;
    out.clear();
    while((n = fread(buf, 1, sizeof(buf), p)) > 0)
        for(size_t i = 0; i < n; ++i)
        {
            if(carry)
                out.push_back((int16_t)(uint16_t)(lo | (buf[i] << 8)));
            else
                lo = buf[i];
            carry ^= 1;
        }
    return pclose(p) == 0 && !carry;
}

// Identical samples of `a` frame n and `b` frame n + lag, both channels.
size_t identicalSamples(const Frames &a, const Frames &b, long lag, size_t &compared)
{
    size_t same = 0;
    compared = 0;
    long na = (long)a.size() / 2, nb = (long)b.size() / 2;
    for(long n = 0; n < na; ++n)
    {
        long m = n + lag;
        if(m < 0 || m >= nb)
            continue;
        for(int c = 0; c < 2; ++c)
        {
            ++compared;
            same += a[2 * n + c] == b[2 * m + c];
        }
    }
    return same;
}

std::vector<std::string> publicTraceNames()
{
    std::vector<std::string> names;
    std::string dir = sharedTraces();
    if(dir.empty())
        return {"(no shared traces)"};
    if(DIR *d = opendir(dir.c_str()))
    {
        while(dirent *e = readdir(d))
        {
            std::string n = e->d_name;
            if(n.size() > 6 && n.compare(n.size() - 6, 6, ".trace") == 0)
                names.push_back(n.substr(0, n.size() - 6));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ------------------------------------------------ public traces against 1.8

class PublicTrace : public ::testing::TestWithParam<std::string>
{
};

TEST_P(PublicTrace, MatchesNuked18SampleForSample)
{
    std::string dir = sharedTraces();
    if(dir.empty())
        GTEST_SKIP() << "shared traces not found (set KORVEL_SHARED_DIR)";
    const std::string name = GetParam();
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(loadTrace(dir + "/" + name + ".trace", cmds, err)) << err;
    Frames ref;
    ASSERT_TRUE(readGzipRaw(dir + "/ref-nuked18/" + name + ".raw.gz", ref))
        << "no reference render for " << name;
    Frames got = renderExact(cmds);
    ASSERT_EQ(got.size(), ref.size());

    size_t compared = 0;
    size_t same = identicalSamples(got, ref, 0, compared);
    std::printf("[ trace    ] %-10s %zu / %zu identical samples (%.3f%%)\n", name.c_str(), same,
                compared, compared ? 100.0 * same / compared : 0.0);
    RecordProperty("identical", (int)same);
    for(size_t i = 0; i < got.size(); ++i)
        if(got[i] != ref[i])
        {
            ADD_FAILURE() << name << ": first difference at frame " << i / 2 << (i & 1 ? " right" : " left")
                          << ": " << got[i] << " instead of " << ref[i];
            break;
        }
}

// generateN renders in blocks, operator by operator; generate keeps the
// chip's slot order frame by frame. Chunks of odd sizes cross the blocks.
Frames renderFrameByFrame(const std::vector<OplTraceCommand> &cmds)
{
    Opl3Exact core;
    Frames out;
    for(const OplTraceCommand &c : cmds)
    {
        if(c.kind == OplTraceCommand::Write)
        {
            core.writeReg(c.reg, c.value);
            continue;
        }
        for(uint32_t i = 0; i < c.frames; ++i)
        {
            int16_t f[2];
            core.generate(f);
            out.push_back(f[0]);
            out.push_back(f[1]);
        }
    }
    return out;
}

Frames renderInChunks(const std::vector<OplTraceCommand> &cmds, int level)
{
    static const size_t kChunks[] = {1, 63, 64, 65, 200, 4096};
    Opl3Exact core;
    core.setVectorPath(level);
    Frames out;
    size_t pick = 0;
    for(const OplTraceCommand &c : cmds)
    {
        if(c.kind == OplTraceCommand::Write)
        {
            core.writeReg(c.reg, c.value);
            continue;
        }
        for(uint32_t left = c.frames; left;)
        {
            size_t n = std::min((size_t)left, kChunks[pick++ % 6]);
            size_t at = out.size();
            out.resize(at + 2 * n);
            core.generateN(out.data() + at, n);
            left -= (uint32_t)n;
        }
    }
    return out;
}

void expectSameFrames(const Frames &got, const Frames &want, const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for(size_t i = 0; i < got.size(); ++i)
        if(got[i] != want[i])
        {
            ADD_FAILURE() << what << ": first difference at frame " << i / 2
                          << (i & 1 ? " right" : " left") << ": " << got[i] << " instead of " << want[i];
            return;
        }
}

TEST_P(PublicTrace, BlocksEqualSingleFrames)
{
    std::string dir = sharedTraces();
    if(dir.empty())
        GTEST_SKIP() << "shared traces not found (set KORVEL_SHARED_DIR)";
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(loadTrace(dir + "/" + GetParam() + ".trace", cmds, err)) << err;
    Frames want = renderFrameByFrame(cmds);
    for(int level : exactVectorLevels())
        expectSameFrames(renderInChunks(cmds, level), want, GetParam() + " vector level " + std::to_string(level));
}

INSTANTIATE_TEST_SUITE_P(Nuked18, PublicTrace, ::testing::ValuesIn(publicTraceNames()),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             std::string s = i.param;
                             for(char &ch : s)
                                 if(!isalnum((unsigned char)ch))
                                     ch = '_';
                             return s;
                         });

// ------------------------------------------------ own traces against 1.7.4

#if defined(KORVEL_HAVE_ADPLUG)
struct Nuked174
{
    opl3_chip chip;
    Nuked174() { OPL3_Reset(&chip, 49716); }
    void writeReg(uint16_t r, uint8_t v) { OPL3_WriteReg(&chip, r, v); }
    void generateN(int16_t *f, size_t n)
    {
        for(size_t i = 0; i < n; ++i)
            OPL3_Generate(&chip, f + 2 * i);
    }
};
#endif

struct OwnTraceCase
{
    const char *name;
    // 1.7.4 differs from 1.8 around key-ons, envelope steps and right after
    // some writes; the share where they agree, measured, rounded down.
    double minIdenticalPercent;
};

const OwnTraceCase kOwnTraces[] = {
    {"clip", 100.0},
    {"fourop_out", 98.5},
    {"trem_vib_mult", 99.5},
    {"keying", 88.0},
    {"fourop_modes", 96.5},
};

class OwnTrace : public ::testing::TestWithParam<OwnTraceCase>
{
};

TEST_P(OwnTrace, AgreesWithNuked174OneFrameLater)
{
#if !defined(KORVEL_HAVE_ADPLUG)
    GTEST_SKIP() << "libadplug (Nuked OPL3 1.7.4) not available";
#else
    const OwnTraceCase &tc = GetParam();
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(loadTrace(ownTraces() + "/" + tc.name + ".trace", cmds, err)) << err;
    Frames got = renderExact(cmds);
    Nuked174 ref;
    Frames old = render(ref, cmds);
    // 1.8, and so the exact core, come out one frame after 1.7.4.
    size_t compared = 0;
    size_t same = identicalSamples(got, old, -1, compared);
    double pct = compared ? 100.0 * same / compared : 0.0;
    std::printf("[ trace    ] %-14s %zu / %zu identical samples with 1.7.4 (%.3f%%)\n", tc.name,
                same, compared, pct);
    EXPECT_GE(pct, tc.minIdenticalPercent);
#endif
}

TEST_P(OwnTrace, BlocksEqualSingleFrames)
{
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(loadTrace(ownTraces() + "/" + GetParam().name + ".trace", cmds, err)) << err;
    Frames want = renderFrameByFrame(cmds);
    for(int level : exactVectorLevels())
        expectSameFrames(renderInChunks(cmds, level), want,
                         std::string(GetParam().name) + " vector level " + std::to_string(level));
}

INSTANTIATE_TEST_SUITE_P(Nuked174, OwnTrace, ::testing::ValuesIn(kOwnTraces),
                         [](const ::testing::TestParamInfo<OwnTraceCase> &i) {
                             return std::string(i.param.name);
                         });

// ------------------------------------------------ behaviour without a reference

// ch0: modulator silent, carrier waveform from `e3`, 440 Hz, keyed.
std::string toneTrace(const char *reg01, const char *e3, const char *extra = "")
{
    return std::string("w 001 ") + reg01 + "\n" +
           "w 020 01\nw 040 3F\nw 060 00\nw 080 0F\n"
           "w 023 01\nw 043 00\nw 063 F0\nw 083 0F\nw 0E3 " + e3 + "\n"
           "w 0C0 31\nw 0A0 44\nw 0B0 32\n" + extra + "d 3000\n";
}

TEST(Opl3ExactOpl2, MonoCopiedAndEqualToTheOpl3LeftSum)
{
    std::string t = toneTrace("20", "01");
    Frames opl3 = renderText(t), opl2 = renderText(t, true);
    ASSERT_EQ(opl3.size(), opl2.size());
    size_t nonzero = 0;
    for(size_t i = 0; i < opl2.size(); i += 2)
    {
        ASSERT_EQ(opl2[i], opl2[i + 1]) << "frame " << i / 2;
        ASSERT_EQ(opl2[i], opl3[i]) << "frame " << i / 2;
        nonzero += opl2[i] != 0;
    }
    EXPECT_GT(nonzero, 1000u);
}

TEST(Opl3ExactOpl2, WaveformSelectNeedsRegister01Bit5)
{
    Frames sine = renderText(toneTrace("00", "00"), true);
    // WSE off: any E0 value plays a sine.
    EXPECT_EQ(renderText(toneTrace("00", "03"), true), sine);
    // WSE on: the waveform is heard, only its two low bits.
    Frames pulse = renderText(toneTrace("20", "03"), true);
    EXPECT_NE(pulse, sine);
    EXPECT_EQ(renderText(toneTrace("20", "07"), true), pulse);
    // Clearing WSE while the note sounds goes back to the sine at once.
    Frames back = renderText(toneTrace("20", "03", "d 1000\nw 001 00\n"), true);
    Frames plain = renderText(toneTrace("00", "03", "d 1000\n"), true);
    ASSERT_EQ(back.size(), plain.size());
    EXPECT_NE(std::vector<int16_t>(back.begin(), back.begin() + 2000),
              std::vector<int16_t>(plain.begin(), plain.begin() + 2000));
    EXPECT_EQ(std::vector<int16_t>(back.begin() + 2002, back.end()),
              std::vector<int16_t>(plain.begin() + 2002, plain.end()));
    // An OPL3 ignores WSE entirely.
    EXPECT_EQ(renderText(toneTrace("00", "03")), renderText(toneTrace("20", "03")));
}

TEST(Opl3ExactOpl2, SecondBankIgnored)
{
    const std::string bank1 = "w 105 01\nw 123 01\nw 143 00\nw 163 F0\nw 1C0 31\nw 1A0 44\nw 1B0 32\n";
    std::string base = toneTrace("20", "00");
    EXPECT_EQ(renderText(bank1 + base, true), renderText(base, true));
    EXPECT_NE(renderText(bank1 + base), renderText(base));
}

TEST(Opl3ExactOpl2, SwitchingOnDropsSecondBankModes)
{
    // NEW and a 4-op pair set as an OPL3, then the core becomes a YM3812:
    // C0 output bits and waveform bit 2 no longer apply, ch0 is two-op.
    std::string opl3Setup = "w 105 01\nw 104 01\n";
    std::string t = toneTrace("20", "05", "w 0C0 11\n");
    Opl3Exact core;
    std::vector<OplTraceCommand> setup, cmds;
    std::string err;
    ASSERT_TRUE(oplTraceParse(opl3Setup, setup, err));
    ASSERT_TRUE(oplTraceParse(t, cmds, err));
    render(core, setup);
    core.setOpl2Mode(true);
    EXPECT_EQ(render(core, cmds), renderText(t, true));
}

// Register bits the chip does not use in a mode must leave the output alone
// (checked against Nuked 1.7.4, whose rhythm output otherwise differs from
// 1.8): the C0 feedback and connection of channels 7/8 in rhythm mode, the
// bass drum's modulator once it is additive, the second half's feedback in
// a 4-op voice.
TEST(Opl3Exact, UnusedFeedbackAndConnectionBitsAreInert)
{
    const std::string drums =
        "w 105 01\nw 030 01\nw 050 00\nw 070 F0\nw 090 0F\nw 033 01\nw 053 00\nw 073 F0\n"
        "w 093 0F\nw 031 01\nw 051 00\nw 071 F0\nw 091 0F\nw 034 01\nw 054 00\nw 074 F0\n"
        "w 094 0F\nw 032 02\nw 052 00\nw 072 F0\nw 092 0F\nw 035 01\nw 055 00\nw 075 F0\n"
        "w 095 0F\nw 0A6 58\nw 0B6 09\nw 0A7 58\nw 0B7 09\nw 0A8 C8\nw 0B8 0D\n";
    const std::string fourOp =
        "w 105 01\nw 104 01\nw 020 21\nw 040 18\nw 060 F2\nw 080 25\nw 023 22\nw 043 14\n"
        "w 063 F1\nw 083 25\nw 028 23\nw 048 12\nw 068 F0\nw 088 25\nw 02B 24\nw 04B 0A\n"
        "w 06B EF\nw 08B 25\nw 0A0 44\nw 0B0 32\n";
    struct Case { const char *what; std::string a, b; };
    const Case cases[] = {
        {"HH/SD/TOM/CYM feedback", drums + "w 0C7 30\nw 0C8 30\nw 0BD 2F\nd 3000\n",
         drums + "w 0C7 3C\nw 0C8 3E\nw 0BD 2F\nd 3000\n"},
        {"HH/SD/TOM/CYM connection", drums + "w 0C7 30\nw 0C8 30\nw 0BD 2F\nd 3000\n",
         drums + "w 0C7 31\nw 0C8 31\nw 0BD 2F\nd 3000\n"},
        {"additive bass drum modulator", drums + "w 0C6 31\nw 0BD 30\nd 3000\n",
         drums + "w 0C6 3D\nw 050 3F\nw 0BD 30\nd 3000\n"},
        {"4-op second half feedback", fourOp + "w 0C0 31\nw 0C3 30\nd 3000\n",
         fourOp + "w 0C0 31\nw 0C3 3C\nd 3000\n"},
    };
    for(const Case &c : cases)
    {
        Frames a = renderText(c.a), b = renderText(c.b);
        EXPECT_EQ(a, b) << c.what;
        EXPECT_NE(std::count(a.begin(), a.end(), 0), (long)a.size()) << c.what << ": silent";
    }
}

TEST(Opl3Exact, AddressesAbove1FFAreIgnored)
{
    std::string base = toneTrace("20", "00");
    Frames plain = renderText(base);
    Opl3Exact core;
    core.writeReg(0x2B0, 0x32); // would key channel 0 if the high bits were dropped
    core.writeReg(0xFFFF, 0xFF);
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(oplTraceParse(base, cmds, err));
    EXPECT_EQ(render(core, cmds), plain);
}

TEST(Opl3Exact, ResetReturnsToPowerOn)
{
    std::string t = toneTrace("20", "00", "w 0BD C0\nw 104 3F\nw 105 01\nd 500\n");
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(oplTraceParse(t, cmds, err));
    Opl3Exact core;
    Frames first = render(core, cmds);
    core.writePan(0, 0);
    core.reset();
    EXPECT_EQ(render(core, cmds), first);
}

TEST(Opl3Exact, GenerateNEqualsSingleFrames)
{
    std::string t = toneTrace("20", "00");
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(oplTraceParse(t, cmds, err));
    Opl3Exact a, b;
    for(const OplTraceCommand &c : cmds)
        if(c.kind == OplTraceCommand::Write)
        {
            a.writeReg(c.reg, c.value);
            b.writeReg(c.reg, c.value);
        }
    Frames bulk(2 * 777);
    a.generateN(bulk.data(), 777);
    for(size_t i = 0; i < 777; ++i)
    {
        int16_t f[2];
        b.generate(f);
        ASSERT_EQ(f[0], bulk[2 * i]);
        ASSERT_EQ(f[1], bulk[2 * i + 1]);
    }
}

// Pan gains scale each channel sum: (sum * G) >> 16 on each side. With every
// channel panned, a zero gain silences that side exactly; otherwise the 18
// rounded channel parts stay within 18 of the scaled unpanned mix.
TEST(Opl3Exact, PanScalesTheChannels)
{
    struct Case { uint8_t pan; int32_t gl, gr; };
    const Case cases[] = {{0, 65535, 0}, {64, 46340, 46340}, {127, 0, 65535}, {32, 60468, 24516}};
    std::string t = toneTrace("20", "00");
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(oplTraceParse(t, cmds, err));
    Frames plain = renderExact(cmds);
    for(const Case &c : cases)
    {
        SCOPED_TRACE((int)c.pan);
        Opl3Exact core;
        for(uint16_t ch = 0; ch < 9; ++ch)
        {
            core.writePan(ch, c.pan);
            core.writePan((uint16_t)(0x100 | ch), c.pan);
        }
        Frames panned = render(core, cmds);
        ASSERT_EQ(panned.size(), plain.size());
        int worst = 0;
        for(size_t i = 0; i < plain.size(); i += 2)
        {
            if(c.gl == 0)
            {
                ASSERT_EQ(panned[i], 0) << "frame " << i / 2;
            }
            if(c.gr == 0)
            {
                ASSERT_EQ(panned[i + 1], 0) << "frame " << i / 2;
            }
            worst = std::max(worst, std::abs(panned[i] - ((plain[i] * c.gl) >> 16)));
            worst = std::max(worst, std::abs(panned[i + 1] - ((plain[i + 1] * c.gr) >> 16)));
        }
        EXPECT_LE(worst, 18);
    }
}

TEST(Opl3Exact, PanAddressesOutsideTheChannelsAreIgnored)
{
    std::string t = toneTrace("20", "00");
    std::vector<OplTraceCommand> cmds;
    std::string err;
    ASSERT_TRUE(oplTraceParse(t, cmds, err));
    Opl3Exact core;
    core.writePan(0x00F, 0); // channel 15 of the first bank does not exist
    core.writePan(0x10C, 127);
    EXPECT_EQ(render(core, cmds), renderExact(cmds));
}

// Any register contents must render without faults and deterministically,
// also with a copy of the core taken mid-way (the core holds no pointers).
TEST(Opl3Exact, RandomRegisterStormIsDeterministic)
{
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    Opl3Exact a, b;
    b.setOpl2Mode(true);
    b.setOpl2Mode(false);
    int16_t fa[2 * 64], fb[2 * 64];
    for(int round = 0; round < 400; ++round)
    {
        for(int i = 0; i < 40; ++i)
        {
            uint16_t reg = (uint16_t)(next() % 0x240);
            uint8_t val = (uint8_t)next();
            a.writeReg(reg, val);
            b.writeReg(reg, val);
        }
        if(round == 200)
        {
            Opl3Exact copy = a;
            a = copy;
        }
        a.generateN(fa, 64);
        b.generateN(fb, 64);
        ASSERT_EQ(0, memcmp(fa, fb, sizeof(fa))) << "round " << round;
    }
}

// Music-like register traffic through every state the block renderer treats
// on its own: an idle chip, idle and released channels (held at full
// attenuation, all waveforms), envelopes stepping inside a block, vibrato and
// tremolo, feedback, 4-op voices, panning, rhythm mode coming and going.
// generateN in chunks must equal generate frame by frame. opl2Voices: the
// first four waveforms only and feedback on every channel, as OPL2 songs
// play them (many feedback operators sound together). stillVoices: released
// channels mostly also lose their frequency, so their phases stop and whole
// blocks (and chips) go still, with outputs of 0 or -1 that stay heard.
void musicLikeTraffic(int level, bool opl2Voices = false, bool stillVoices = false)
{
    uint32_t seed = 777;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % range;
    };
    Opl3Exact blocks, frames;
    blocks.setVectorPath(level);
    auto write = [&](uint16_t reg, uint32_t value) {
        blocks.writeReg(reg, (uint8_t)value);
        frames.writeReg(reg, (uint8_t)value);
    };
    write(0x105, 1);
    std::vector<int16_t> got, want;
    for(int round = 0; round < 700; ++round)
    {
        unsigned ch = next(18), bank = ch / 9, local = ch % 9;
        uint16_t base = (uint16_t)(bank << 8);
        uint16_t opOff = (uint16_t)((local / 3) * 8 + local % 3);
        for(uint16_t slot : {opOff, (uint16_t)(opOff + 3)})
        {
            write(base + 0x20 + slot, next(256));                       // AM VIB EGT KSR MULT
            write(base + 0x40 + slot, next(4) * 0x40 + next(3) * next(64)); // KSL, TL often 0
            write(base + 0x60 + slot, 0x80 + next(0x80));               // AR 8-15, any DR
            write(base + 0x80 + slot, next(256) | 0x04);                // SL, RR 4 and up
            write(base + 0xE0 + slot, next(opl2Voices ? 4 : 8));
        }
        write(base + 0xC0 + local, opl2Voices ? (next(256) & ~0x0Eu) | (1 + next(7)) << 1 : next(256));
        write(base + 0xA0 + local, next(256));
        write(base + 0xB0 + local, next(2) * 0x20 + next(32));
        switch(next(16))
        {
        case 0: write(0xBD, next(4) * 0x40 + (next(3) ? 0 : 0x20 + next(32))); break;
        case 1: write(0x104, next(64)); break;
        case 2: write(0x105, next(4) != 0); break;
        case 3: write(0x08, next(2) * 0x40); break;
        case 4:
        {
            uint16_t addr = (uint16_t)((next(2) << 8) | next(9));
            uint8_t pan = (uint8_t)next(128);
            blocks.writePan(addr, pan);
            frames.writePan(addr, pan);
            break;
        }
        case 5:
            // Everything released, long enough to fall silent.
            for(unsigned c = 0; c < 18; ++c)
            {
                write((uint16_t)((c / 9) << 8 | (0xB0 + c % 9)), 0);
                if(stillVoices && next(5))
                    write((uint16_t)((c / 9) << 8 | (0xA0 + c % 9)), 0);
            }
            write(0xBD, 0);
            break;
        default: break;
        }
        size_t n = next(6) ? 1 + next(700) : 20000;
        size_t at = got.size();
        got.resize(at + 2 * n);
        want.resize(at + 2 * n);
        for(size_t done = 0; done < n;)
        {
            // Short chunks and, now and then, ones of several full blocks.
            size_t chunk = std::min(n - done, (size_t)1 + (next(4) ? next(300) : next(1500)));
            blocks.generateN(got.data() + at + 2 * done, chunk);
            done += chunk;
        }
        for(size_t i = 0; i < n; ++i)
            frames.generate(want.data() + at + 2 * i);
    }
    EXPECT_GT(std::count_if(got.begin(), got.end(), [](int16_t v) { return v > 100 || v < -100; }),
              (long)(got.size() / 4));
    expectSameFrames(got, want, std::string(opl2Voices ? "OPL2 voices" : "music-like traffic") +
                                    (stillVoices ? " with still voices" : "") + ", vector level " +
                                    std::to_string(level));
}

TEST(Opl3Exact, BlockRenderingEqualsFrameByFrameOnMusicLikeTraffic)
{
    for(int level : exactVectorLevels())
    {
        musicLikeTraffic(level);
        musicLikeTraffic(level, true);
        musicLikeTraffic(level, false, true);
        musicLikeTraffic(level, true, true);
    }
}

// Released voices whose frequency is then set to 0 stop their phase at
// full attenuation: the block renderer holds their outputs (0 or -1, which
// the mix still hears) instead of computing them, and a chip where nothing
// moves fills its frames with one sum. Voices stop one by one at odd frames,
// with feedback, 4-op pairs and panning, and one wakes up again in between.
TEST(Opl3Exact, StillVoicesEqualFrameByFrame)
{
    for(int level : exactVectorLevels())
        for(int opl2 = 0; opl2 < 2; ++opl2)
        {
            Opl3Exact blocks, frames;
            blocks.setVectorPath(level);
            blocks.setOpl2Mode(opl2 != 0);
            frames.setOpl2Mode(opl2 != 0);
            auto write = [&](unsigned reg, unsigned value) {
                blocks.writeReg((uint16_t)reg, (uint8_t)value);
                frames.writeReg((uint16_t)reg, (uint8_t)value);
            };
            std::vector<int16_t> got, want;
            size_t chunkPick = 0;
            auto run = [&](size_t n) {
                static const size_t kChunks[] = {1, 100, 639, 640, 641, 1500, 3};
                size_t at = got.size();
                got.resize(at + 2 * n);
                want.resize(at + 2 * n);
                for(size_t done = 0; done < n;)
                {
                    size_t chunk = std::min(n - done, kChunks[chunkPick++ % 7]);
                    blocks.generateN(got.data() + at + 2 * done, chunk);
                    done += chunk;
                }
                for(size_t i = 0; i < n; ++i)
                    frames.generate(want.data() + at + 2 * i);
            };
            write(0x01, 0x20);
            write(0x105, 1);
            write(0x104, 0x05);
            auto keyOn = [&](unsigned ch) {
                const unsigned base = (ch / 9) << 8, local = ch % 9;
                write(base + 0xA0 + local, 0x80 + 7 * ch);
                write(base + 0xB0 + local, 0x30 | (ch & 3));
            };
            for(unsigned ch = 0; ch < 18; ++ch)
            {
                const unsigned base = (ch / 9) << 8, local = ch % 9;
                const unsigned op = (local / 3) * 8 + local % 3;
                for(unsigned slot : {op, op + 3})
                {
                    write(base + 0x20 + slot, 0x01 | (ch % 3 == 0 ? 0xC0 : 0));
                    write(base + 0x40 + slot, ch % 4 == 1 ? 0x10 : 0);
                    write(base + 0x60 + slot, 0xF4);
                    write(base + 0x80 + slot, 0x0F);
                    write(base + 0xE0 + slot, (ch + slot) % 8);
                }
                write(base + 0xC0 + local, 0x30 | ((ch % 8) << 1) | (ch & 1));
                keyOn(ch);
                if(ch % 5 == 3)
                {
                    blocks.writePan((uint16_t)(base + local), (uint8_t)(20 * ch % 128));
                    frames.writePan((uint16_t)(base + local), (uint8_t)(20 * ch % 128));
                }
            }
            run(3000);
            for(unsigned ch = 0; ch < 18; ++ch)
                write(((ch / 9) << 8) + 0xB0 + ch % 9, 0x10 | (ch & 3));
            run(3000);
            for(unsigned ch = 0; ch < 18; ++ch)
            {
                write(((ch / 9) << 8) + 0xA0 + ch % 9, 0);
                write(((ch / 9) << 8) + 0xB0 + ch % 9, 0);
                run(37 + 91 * ch);
            }
            run(5000);
            keyOn(5);
            run(2500);
            write(0xB5, 0x10);
            run(3000);
            write(0xA5, 0);
            write(0xB5, 0);
            run(5000);
            // The stopped phases leave some outputs at -1: not plain silence.
            EXPECT_TRUE(std::any_of(got.end() - 2000, got.end(), [](int16_t v) { return v != 0; }));
            expectSameFrames(got, want, "still voices, vector level " + std::to_string(level) +
                                            (opl2 ? ", OPL2" : ""));
        }
}

TEST(Opl3Exact, InstanceIsAFewKilobytes)
{
    EXPECT_LE(sizeof(Opl3Exact), 4096u);
}

} // namespace
