// SPDX-License-Identifier: MIT
// The fast core: how close it stays to the chip (the Nuked OPL3 1.8 renders
// of the shared traces, and the sample-exact core when it is built in), its
// output-rate mode, the YM3812 mode and its register filtering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chips/cpu_features.h"
#include "chips/opl3_fast/opl3_fast.h"
#include "chips/opl3_exact/opl3_exact.h"

namespace
{

struct TraceCmd
{
    bool write;
    uint16_t reg;
    uint8_t value;
    long frames;
};

bool loadTrace(const std::string &path, std::vector<TraceCmd> &out)
{
    std::ifstream in(path);
    if(!in)
        return false;
    std::string line;
    while(std::getline(in, line))
    {
        const size_t hash = line.find('#');
        if(hash != std::string::npos)
            line.erase(hash);
        std::istringstream is(line);
        std::string op;
        if(!(is >> op))
            continue;
        if(op == "w")
        {
            std::string r, v;
            is >> r >> v;
            out.push_back({ true, (uint16_t)std::strtoul(r.c_str(), nullptr, 16),
                            (uint8_t)std::strtoul(v.c_str(), nullptr, 16), 0 });
        }
        else if(op == "d")
        {
            long n = 0;
            is >> n;
            out.push_back({ false, 0, 0, n });
        }
    }
    return true;
}

template <class Core>
std::vector<int16_t> renderTrace(Core &core, const std::vector<TraceCmd> &cmds)
{
    std::vector<int16_t> pcm;
    for(const TraceCmd &c : cmds)
    {
        if(c.write)
        {
            core.writeReg(c.reg, c.value);
            continue;
        }
        const size_t at = pcm.size();
        pcm.resize(at + 2 * (size_t)c.frames);
        core.generateN(pcm.data() + at, (size_t)c.frames);
    }
    return pcm;
}

bool loadGzipRaw(const std::string &path, std::vector<int16_t> &out)
{
    std::ifstream probe(path);
    if(!probe)
        return false;
    const std::string cmd = "gzip -dc '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if(!p)
        return false;
    int16_t buf[4096];
    size_t n;
    while((n = std::fread(buf, sizeof(int16_t), 4096, p)) > 0)
        out.insert(out.end(), buf, buf + n);
    return pclose(p) == 0 && !out.empty();
}

// Signal-to-noise ratio of `test` against `ref`, one channel, in dB.
double snrDb(const std::vector<int16_t> &ref, const std::vector<int16_t> &test, int channel)
{
    const size_t frames = std::min(ref.size(), test.size()) / 2;
    double sig = 0.0, err = 0.0;
    for(size_t i = 0; i < frames; ++i)
    {
        const double r = ref[2 * i + channel], t = test[2 * i + channel];
        sig += r * r;
        err += (r - t) * (r - t);
    }
    if(err == 0.0)
        return 200.0;
    return 10.0 * std::log10(sig / err);
}

struct TraceCase
{
    const char *name;
    double minSnr;     // dB, worse of the two channels: the table-driven paths
    double minWideSnr; // the AVX-512 kernel (polynomial sine, whole-step modulation)
};

// sine, full18 and fourop carry the core's targets (30, 20 and 20 dB); the
// rest guard against regressions. The kernel's feedback trace is low by
// nature: at feedback 6 and 7 the chain is chaotic and no approximation
// follows the chip there.
const TraceCase kTraces[] = {
    { "sine", 30.0, 55.0 }, { "full18", 20.0, 35.0 }, { "fourop", 20.0, 30.0 },
    { "fourop2", 42.0, 37.0 }, { "envelopes", 35.0, 37.0 }, { "feedback", 75.0, 4.0 },
    { "ksl_ksr", 38.0, 40.0 }, { "lfo", 55.0, 47.0 }, { "nts_csm", 30.0, 30.0 },
    { "opl2mode", 40.0, 48.0 }, { "rates", 43.0, 44.0 }, { "rhythm", 30.0, 33.0 },
    { "rhythm2", 30.0, 31.0 }, { "sweep", 50.0, 41.0 }, { "waveforms", 42.0, 35.0 },
};

// The shared material sits beside the checkout; a worktree one level deeper
// finds it one more level up.
std::string sharedDir()
{
    const char *env = std::getenv("KORVEL_SHARED_DIR");
    const std::string candidates[] = {
        env ? env : "", KORVEL_SHARED_DIR, std::string(KORVEL_SOURCE_DIR) + "/../../shared"
    };
    for(const std::string &dir : candidates)
        if(!dir.empty() && std::ifstream(dir + "/traces/sine.trace"))
            return dir;
    return KORVEL_SHARED_DIR;
}

} // namespace

class FastCoreTrace : public ::testing::TestWithParam<TraceCase>
{
protected:
    // The case's trace; path says where it was looked for.
    bool loadCaseTrace(std::vector<TraceCmd> &cmds, std::string &path) const
    {
        path = sharedDir() + "/traces/" + GetParam().name + ".trace";
        return loadTrace(path, cmds);
    }

    static std::unique_ptr<Opl3Fast> fastAt(uint32_t rate)
    {
        std::unique_ptr<Opl3Fast> core(new Opl3Fast);
        core->reset(rate);
        return core;
    }
};

TEST_P(FastCoreTrace, CloseToTheChip)
{
    const TraceCase &tc = GetParam();
    std::vector<TraceCmd> cmds;
    std::string trace;
    if(!loadCaseTrace(cmds, trace))
        GTEST_SKIP() << "shared traces not found: " << trace;
    std::vector<int16_t> ref;
    if(!loadGzipRaw(sharedDir() + "/traces/ref-nuked18/" + tc.name + ".raw.gz", ref))
        GTEST_SKIP() << "reference render of " << tc.name << " not readable";
    std::unique_ptr<Opl3Exact> exact(new Opl3Exact);
    exact->reset();
    const std::vector<int16_t> epcm = renderTrace(*exact, cmds);

    // The AVX-512 kernel where the CPU has it, and the other paths always.
    for(bool wide : { true, false })
    {
        if(wide && !kvlCpuHasAvx512bw())
            continue;
        SCOPED_TRACE(wide ? "AVX-512 kernel" : "table-driven paths");
        const double floor = wide ? tc.minWideSnr : tc.minSnr;
        std::unique_ptr<Opl3Fast> fast(new Opl3Fast);
        fast->reset(49716);
        fast->setWidePath(wide);
        const std::vector<int16_t> pcm = renderTrace(*fast, cmds);
        ASSERT_EQ(pcm.size(), ref.size());
        const double l = snrDb(ref, pcm, 0), r = snrDb(ref, pcm, 1);
        RecordProperty(wide ? "snr_wide_left" : "snr_left", std::to_string(l));
        RecordProperty(wide ? "snr_wide_right" : "snr_right", std::to_string(r));
        const char *path = wide ? "wide" : "table";
        std::printf("[ snr      ] %-10s %-5s vs reference: %.1f / %.1f dB\n", tc.name, path, l, r);
        EXPECT_GE(std::min(l, r), floor);
        const double el = snrDb(epcm, pcm, 0), er = snrDb(epcm, pcm, 1);
        std::printf("[ snr      ] %-10s %-5s vs exact core: %.1f / %.1f dB\n", tc.name, path, el, er);
        EXPECT_GE(std::min(el, er), floor);
    }
}

// Frames one at a time give what whole blocks give, on every path, below,
// at and above the chip's rate: the output must not depend on how a caller
// cuts its calls. Faults this caught: a channel falling silent inside a
// block was cut off at the block's start; a frame without a chip sample
// at the start of a block read stale noise bits (drums above 49716 Hz).
TEST_P(FastCoreTrace, FramesMatchBlocks)
{
    std::vector<TraceCmd> cmds;
    std::string trace;
    if(!loadCaseTrace(cmds, trace))
        GTEST_SKIP() << "shared traces not found: " << trace;
    enum Path { Wide, Table, Portable };
    for(Path path : { Wide, Table, Portable })
    {
        if((path == Wide && !kvlCpuHasAvx512bw()) || (path == Table && !kvlCpuHasAvx2()))
            continue;
        for(uint32_t rate : { 49716u, 44100u, 96000u })
        {
            SCOPED_TRACE(std::string(path == Wide ? "AVX-512 kernel" : path == Table ? "AVX2 blocks" : "portable") +
                         " at " + std::to_string(rate));
            std::unique_ptr<Opl3Fast> blocks = fastAt(rate), frames = fastAt(rate);
            for(Opl3Fast *core : { blocks.get(), frames.get() })
            {
                core->setWidePath(path == Wide);
                core->setVectorPath(path != Portable);
            }
            // The first 40000 frames: enough for every kind of block.
            std::vector<int16_t> a, b;
            for(const TraceCmd &c : cmds)
            {
                if(a.size() >= 80000)
                    break;
                if(c.write)
                {
                    blocks->writeReg(c.reg, c.value);
                    frames->writeReg(c.reg, c.value);
                    continue;
                }
                const size_t at = a.size();
                a.resize(at + 2 * (size_t)c.frames);
                b.resize(at + 2 * (size_t)c.frames);
                blocks->generateN(a.data() + at, (size_t)c.frames);
                for(long i = 0; i < c.frames; ++i)
                    frames->generate(b.data() + at + 2 * i);
            }
            size_t first = 0;
            while(first < a.size() && a[first] == b[first])
                ++first;
            EXPECT_EQ(first, a.size()) << "first difference at frame " << first / 2;
        }
    }
}

// The AVX2 blocks and the portable ones give the same samples, at the chip's
// rate and at an output rate (other block lengths and phase steps). The
// AVX-512 kernel is held off: its samples only come close.
TEST_P(FastCoreTrace, VectorPathMatchesThePortableOne)
{
    if(!kvlCpuHasAvx2())
        GTEST_SKIP() << "this CPU has no AVX2: only the portable path runs";
    std::vector<TraceCmd> cmds;
    std::string trace;
    if(!loadCaseTrace(cmds, trace))
        GTEST_SKIP() << "shared traces not found: " << trace;
    for(uint32_t rate : { 49716u, 44100u })
    {
        SCOPED_TRACE(rate);
        std::unique_ptr<Opl3Fast> vec = fastAt(rate), plain = fastAt(rate);
        vec->setWidePath(false);
        plain->setVectorPath(false);
        const std::vector<int16_t> a = renderTrace(*vec, cmds), b = renderTrace(*plain, cmds);
        ASSERT_EQ(a.size(), b.size());
        size_t first = 0;
        while(first < a.size() && a[first] == b[first])
            ++first;
        EXPECT_EQ(first, a.size()) << "first difference at frame " << first / 2;
    }
}

INSTANTIATE_TEST_SUITE_P(Traces, FastCoreTrace, ::testing::ValuesIn(kTraces),
                         [](const ::testing::TestParamInfo<TraceCase> &i) { return std::string(i.param.name); });

namespace
{

// Channel 0: one sine carrier of F-number 0x244, block 4 (about 440 Hz).
void sine440(Opl3Fast &c, uint8_t release = 0x0F)
{
    c.writeReg(0x20, 0x20);
    c.writeReg(0x40, 0x3F);
    c.writeReg(0x60, 0x00);
    c.writeReg(0x80, 0xFF);
    c.writeReg(0x23, 0x21);
    c.writeReg(0x43, 0x00);
    c.writeReg(0x63, 0xF0);
    c.writeReg(0x83, (uint8_t)(0x00 | release));
    c.writeReg(0xC0, 0x30);
    c.writeReg(0xA0, 0x44);
    c.writeReg(0xB0, 0x32);
}

int risingZeroCrossings(const std::vector<int16_t> &pcm)
{
    int n = 0;
    for(size_t i = 2; i < pcm.size(); i += 2)
        if(pcm[i - 2] < 0 && pcm[i] >= 0)
            ++n;
    return n;
}

// Frames from key-off until the output stays below 1/64 of full scale.
size_t releaseFrames(Opl3Fast &c, uint32_t rate)
{
    std::vector<int16_t> pcm(2 * rate);
    c.generateN(pcm.data(), rate / 4);
    c.writeReg(0xB0, 0x12);
    c.generateN(pcm.data(), rate);
    size_t last = 0;
    for(size_t i = 0; i < rate; ++i)
        if(std::abs(pcm[2 * i]) > 64)
            last = i;
    return last;
}

std::vector<int16_t> renderFrames(Opl3Fast &c, size_t frames)
{
    std::vector<int16_t> pcm(2 * frames);
    c.generateN(pcm.data(), frames);
    return pcm;
}

int peak(const std::vector<int16_t> &pcm, int channel)
{
    int p = 0;
    for(size_t i = channel; i < pcm.size(); i += 2)
        p = std::max(p, std::abs((int)pcm[i]));
    return p;
}

} // namespace

TEST(FastCore, PitchAndLevelAtOutputRates)
{
    const double expectedHz = 0x244 * 49716.0 / (1 << 16); // F * rate * 2^(block - 20)
    for(uint32_t rate : { 8000u, 22050u, 44100u, 48000u, 49716u, 96000u, 192000u })
    {
        SCOPED_TRACE(rate);
        std::unique_ptr<Opl3Fast> c(new Opl3Fast);
        c->reset(rate);
        sine440(*c);
        const std::vector<int16_t> pcm = renderFrames(*c, rate); // one second
        EXPECT_NEAR(risingZeroCrossings(pcm), expectedHz, 1.5);
        EXPECT_NEAR(peak(pcm, 0), 4084, 40);
    }
}

TEST(FastCore, EnvelopeTimeDoesNotDependOnTheOutputRate)
{
    std::unique_ptr<Opl3Fast> c(new Opl3Fast);
    c->reset(49716);
    sine440(*c, 0x06);
    const double native = releaseFrames(*c, 49716) / 49716.0;
    ASSERT_GT(native, 0.05);
    for(uint32_t rate : { 22050u, 44100u, 96000u })
    {
        SCOPED_TRACE(rate);
        c->reset(rate);
        sine440(*c, 0x06);
        const double t = releaseFrames(*c, rate) / (double)rate;
        EXPECT_NEAR(t, native, native * 0.02);
    }
}

// The end of a decay (the level reaching the sustain level) takes an
// envelope clock of its own whatever the block length: single frames and
// whole blocks give the same samples through the decay and the fast fall
// that follows it without EGT.
TEST(FastCore, DecayEndDoesNotDependOnTheBlockLength)
{
    std::unique_ptr<Opl3Fast> blocks(new Opl3Fast), frames(new Opl3Fast);
    for(Opl3Fast *c : { blocks.get(), frames.get() })
    {
        c->reset(49716);
        sine440(*c);
        c->writeReg(0x23, 0x01); // EGT off
        c->writeReg(0x63, 0xF9); // AR 15, DR 9
        c->writeReg(0x83, 0x3D); // SL 3, RR 13: then a fall of 1 to 2 units a frame
    }
    const size_t n = 1600;
    const std::vector<int16_t> a = renderFrames(*blocks, n);
    std::vector<int16_t> b(a.size());
    for(size_t i = 0; i < n; ++i)
        frames->generate(&b[2 * i]);
    size_t first = 0;
    while(first < a.size() && a[first] == b[first])
        ++first;
    EXPECT_EQ(first, a.size()) << "first difference at frame " << first / 2;
}

TEST(FastCore, ResetRestoresPowerOnState)
{
    std::unique_ptr<Opl3Fast> a(new Opl3Fast), b(new Opl3Fast);
    a->reset(49716);
    sine440(*a);
    a->writeReg(0x105, 1);
    a->writeReg(0x104, 0x3F);
    a->writePan(0, 10);
    renderFrames(*a, 3000);
    a->reset(49716);
    b->reset(49716);
    EXPECT_EQ(peak(renderFrames(*a, 1000), 0), 0);
    sine440(*a);
    sine440(*b);
    EXPECT_EQ(renderFrames(*a, 5000), renderFrames(*b, 5000));
}

TEST(FastCore, InstancesShareNoState)
{
    // Two chips rendered interleaved give what each gives alone.
    std::unique_ptr<Opl3Fast> alone(new Opl3Fast), a(new Opl3Fast), b(new Opl3Fast);
    for(Opl3Fast *c : { alone.get(), a.get(), b.get() })
        c->reset(44100);
    sine440(*alone);
    sine440(*a);
    b->writeReg(0x105, 1);
    b->writeReg(0xBD, 0xC0);
    b->writeReg(0x20, 0xC1); // b plays something else meanwhile
    std::vector<int16_t> ref = renderFrames(*alone, 4000), mixed;
    for(int i = 0; i < 40; ++i)
    {
        std::vector<int16_t> x = renderFrames(*a, 100);
        renderFrames(*b, 37);
        mixed.insert(mixed.end(), x.begin(), x.end());
    }
    EXPECT_EQ(mixed, ref);
}

TEST(FastCore, AddressesAboveTheSecondBankAreIgnored)
{
    std::unique_ptr<Opl3Fast> c(new Opl3Fast);
    c->reset(49716);
    sine440(*c);
    c->writeReg(0x2B0, 0x12); // would key off channel 0 if the bank bit were masked
    c->writeReg(0xFFFF, 0x00);
    const std::vector<int16_t> pcm = renderFrames(*c, 20000);
    EXPECT_GT(peak(std::vector<int16_t>(pcm.end() - 2000, pcm.end()), 0), 3000);
}

TEST(FastCore, PanLawAndUnpannedChannels)
{
    std::unique_ptr<Opl3Fast> plain(new Opl3Fast), panned(new Opl3Fast);
    plain->reset(49716);
    panned->reset(49716);
    sine440(*plain);
    sine440(*panned);
    panned->writePan(0, 0);
    const std::vector<int16_t> p = renderFrames(*plain, 3000), q = renderFrames(*panned, 3000);
    for(size_t i = 0; i < p.size(); i += 2)
    {
        ASSERT_EQ(q[i], p[i]) << i;   // G[0] = 65535: full level
        ASSERT_EQ(q[i + 1], 0) << i;  // G[127] = 0
    }
    // A pan call for a channel number that does not exist changes nothing.
    plain->writePan(0x0F, 0);
    plain->writePan(0x10F, 0);
}

TEST(FastCore, Opl2ModeIgnoresTheSecondBank)
{
    std::unique_ptr<Opl3Fast> c(new Opl3Fast);
    c->setOpl2Mode(true);
    c->reset(49716);
    c->writeReg(0x105, 1);
    c->writeReg(0x123, 0x21);
    c->writeReg(0x163, 0xF0);
    c->writeReg(0x1C0, 0x30);
    c->writeReg(0x1A0, 0x44);
    c->writeReg(0x1B0, 0x32);
    EXPECT_EQ(peak(renderFrames(*c, 3000), 0), 0);
}

// Waveform 1 (half sine) has no negative half; waveform 0 has.
TEST(FastCore, Opl2WaveformsNeedTheSelectBit)
{
    struct Case
    {
        bool opl2;
        uint8_t reg01;
        bool expectNegative;
    };
    const Case cases[] = {
        { true, 0x00, true },   // YM3812, WSE off: always a sine
        { true, 0x20, false },  // WSE on: half sine
        { false, 0x00, false }, // YMF262 ignores WSE
    };
    for(const Case &k : cases)
    {
        SCOPED_TRACE(k.opl2 ? "opl2" : "opl3");
        std::unique_ptr<Opl3Fast> c(new Opl3Fast);
        c->setOpl2Mode(k.opl2);
        c->reset(49716);
        c->writeReg(0x01, k.reg01);
        sine440(*c);
        c->writeReg(0xE3, 0x01);
        const std::vector<int16_t> pcm = renderFrames(*c, 3000);
        int low = 0;
        for(int16_t v : pcm)
            low = std::min(low, (int)v);
        EXPECT_EQ(low < -100, k.expectNegative);
        EXPECT_GT(peak(pcm, 0), 3000);
    }
}

TEST(FastCore, Opl2IsMono)
{
    std::unique_ptr<Opl3Fast> c(new Opl3Fast);
    c->setOpl2Mode(true);
    c->reset(49716);
    sine440(*c);
    c->writeReg(0xC0, 0x10); // output bits do not exist on the YM3812
    const std::vector<int16_t> pcm = renderFrames(*c, 3000);
    for(size_t i = 0; i < pcm.size(); i += 2)
        ASSERT_EQ(pcm[i], pcm[i + 1]) << i;
    EXPECT_GT(peak(pcm, 0), 3000);
}

TEST(FastCore, FloatPathFollowsItsGains)
{
    std::unique_ptr<Opl3Fast> ints(new Opl3Fast), floats(new Opl3Fast);
    ints->reset(49716);
    floats->reset(49716);
    sine440(*ints);
    sine440(*floats);
    floats->setFloatGains(0, 0.5f, 0.25f);
    std::vector<int16_t> p = renderFrames(*ints, 2000);
    std::vector<float> f(4000);
    floats->generateFloatN(f.data(), 2000);
    // The AVX-512 kernel mixes in finer units than the integer output
    // keeps: within one unit (times the gain) of it.
    const float unit = kvlCpuHasAvx512bw() ? 1.0f : 0.0f;
    for(size_t i = 0; i < p.size(); i += 2)
    {
        ASSERT_NEAR(f[i] * 4096.0f, p[i] * 0.5f, 0.01f + 0.5f * unit) << i;
        ASSERT_NEAR(f[i + 1] * 4096.0f, p[i + 1] * 0.25f, 0.01f + 0.25f * unit) << i;
    }
}
