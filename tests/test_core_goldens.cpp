// SPDX-License-Identifier: MIT
// Both cores' renders of the committed traces (tests/data/traces/*.trace)
// against hashes recorded from them, on every vector level and path, frame by
// frame and in blocks. These need nothing outside the repository, so a
// fault in a core fails in any clone; the distance to the chip itself is
// checked by the tests that read the shared reference renders.
//
// After a deliberate change of a core's output:
//   bash tools/gen_core_goldens.sh
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../utils/opltrace/opl_trace.h"
#include "chips/cpu_features.h"
#include "chips/opl3_exact/opl3_exact.h"
#ifndef KORVEL_NO_FAST_CORE
#include "chips/opl3_fast/opl3_fast.h"
#endif

namespace
{

// Replays recorded register writes and delays into an emulator core and compares a hash of the
// samples with a stored one. Each row of kRenders becomes one test, which runs renderHash over
// every trace named here; Target hides which core is being driven. The test asks unavailable
// first, so that a missing CPU feature or core skips the row, whereas a null from makeTarget fails
// it. With KORVEL_GOLDENS_OUT set, hashes are appended to a file and not compared.
const char *const kTraces[] = {"clip", "fourop_modes", "fourop_out", "keying", "trem_vib_mult"};

enum Core { Exact, Fast };
enum Level { Portable, Avx2, Avx512 };

// One way of rendering. makeTarget passes rate to the fast core only, so exact rows stay at 49716,
// where one chip frame is one output frame.
struct Render
{
    // Also the test's name suffix, so it must be unique and made of letters, digits and
    // underscores.
    const char *name; // the key in the golden file
    Core core;
    Level level;
    uint32_t rate;
    bool frames; // one frame a call, else blocks of up to 4096
    bool floats; // the fast core's float path (its own gains), blocks only
};

// Each row is compared with its own golden lines, not with other rows.
const Render kRenders[] = {
    {"exact_portable_frames", Exact, Portable, 49716, true, false},
    {"exact_portable_blocks", Exact, Portable, 49716, false, false},
    {"exact_avx2_frames", Exact, Avx2, 49716, true, false},
    {"exact_avx2_blocks", Exact, Avx2, 49716, false, false},
    {"exact_avx512_frames", Exact, Avx512, 49716, true, false},
    {"exact_avx512_blocks", Exact, Avx512, 49716, false, false},
    {"fast_portable_frames", Fast, Portable, 49716, true, false},
    {"fast_portable_blocks", Fast, Portable, 49716, false, false},
    {"fast_avx2_frames", Fast, Avx2, 49716, true, false},
    {"fast_avx2_blocks", Fast, Avx2, 49716, false, false},
    {"fast_avx512_frames", Fast, Avx512, 49716, true, false},
    {"fast_avx512_blocks", Fast, Avx512, 49716, false, false},
    {"fast_portable_44100_blocks", Fast, Portable, 44100, false, false},
    {"fast_avx2_44100_blocks", Fast, Avx2, 44100, false, false},
    {"fast_avx512_44100_blocks", Fast, Avx512, 44100, false, false},
    {"fast_float_portable_blocks", Fast, Portable, 49716, false, true},
    {"fast_float_avx2_blocks", Fast, Avx2, 49716, false, true},
    {"fast_float_avx512_blocks", Fast, Avx512, 49716, false, true},
};

std::string goldenPath() { return std::string(KORVEL_SOURCE_DIR) + "/tests/data/traces/core_goldens.txt"; }

// "render trace hash" lines.
std::map<std::string, std::string> readGoldens()
{
    std::map<std::string, std::string> g;
    std::ifstream in(goldenPath());
    std::string line;
    while(std::getline(in, line))
    {
        if(line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string render, trace, hash;
        // A line with fewer than three fields is dropped, and of two lines with the same render
        // and trace the later one wins.
        if(fields >> render >> trace >> hash)
            g[render + " " + trace] = hash;
    }
    return g;
}

// The state carries over between calls, so the hash depends on the samples and not on how they
// were split: 4096 frames and then 904 give the same result as 5000 at once.
struct Hasher
{
    uint64_t h = 1469598103934665603ull; // FNV-1a 64 over the samples' little-endian bytes
    void add(const int16_t *s, size_t n)
    {
        for(size_t i = 0; i < n; ++i)
        {
            // Unsigned first, so that the shift brings in no sign bits: -2 becomes 0xFFFE and is
            // hashed as FE, then FF.
            const uint16_t v = (uint16_t)s[i];
            h = (h ^ (v & 0xFF)) * 1099511628211ull;
            h = (h ^ (v >> 8)) * 1099511628211ull;
        }
    }
    void add(const float *f, size_t n)
    {
        for(size_t i = 0; i < n; ++i)
        {
            uint32_t bits;
            // Hashes the exact bit pattern, so even 0.0 and -0.0 count as different.
            std::memcpy(&bits, &f[i], 4);
            for(int b = 0; b < 32; b += 8)
                h = (h ^ ((bits >> b) & 0xFF)) * 1099511628211ull;
        }
    }
    std::string text() const
    {
        // Sixteen digits and the terminating null. Zero padding keeps the width fixed, as the
        // comparison is by text.
        char buf[17];
        std::snprintf(buf, sizeof(buf), "%016llx", (unsigned long long)h);
        return buf;
    }
};

// n counts stereo frames, so a block of n fills 2 * n samples. The virtual destructor is needed
// because makeTarget's result is deleted through this type.
struct Target
{
    virtual ~Target() {}
    virtual void write(uint16_t reg, uint8_t value) = 0;
    virtual void frame(int16_t *f) = 0;
    virtual void block(int16_t *f, size_t n) = 0;
    // Does nothing unless overridden, which FastTarget alone does. A float row for the exact core
    // would therefore hash a buffer of zeros.
    virtual void blockFloat(float *, size_t) {}
};

struct ExactTarget : Target
{
    Opl3Exact core;
    void write(uint16_t reg, uint8_t value) override { core.writeReg(reg, value); }
    void frame(int16_t *f) override { core.generate(f); }
    void block(int16_t *f, size_t n) override { core.generateN(f, n); }
};

#ifndef KORVEL_NO_FAST_CORE
struct FastTarget : Target
{
    Opl3Fast core;
    void write(uint16_t reg, uint8_t value) override { core.writeReg(reg, value); }
    void frame(int16_t *f) override { core.generate(f); }
    void block(int16_t *f, size_t n) override { core.generateN(f, n); }
    void blockFloat(float *f, size_t n) override { core.generateFloatN(f, n); }
};
#endif

// Why the render cannot run here, or empty.
std::string unavailable(const Render &r)
{
    if(r.level == Avx512 && !kvlCpuHasAvx512bw())
        return "this CPU has no AVX-512BW";
    if(r.level == Avx2 && !kvlCpuHasAvx2())
        return "this CPU has no AVX2";
#ifdef KORVEL_NO_FAST_CORE
    if(r.core == Fast)
        return "this build has no fast core (KORVEL_WITH_FAST_CORE=OFF)";
#endif
    return std::string();
}

std::unique_ptr<Target> makeTarget(const Render &r)
{
    if(r.core == Exact)
    {
        std::unique_ptr<ExactTarget> t(new ExactTarget);
        const int want = r.level == Portable ? Opl3Exact::VectorNone
                         : r.level == Avx2   ? Opl3Exact::VectorAvx2
                                             : Opl3Exact::VectorAvx512;
        // Only the requested path will do; another one would be hashed under this row's name.
        if(t->core.setVectorPath(want) != want)
            return nullptr;
        return std::unique_ptr<Target>(t.release());
    }
#ifndef KORVEL_NO_FAST_CORE
    std::unique_ptr<FastTarget> t(new FastTarget);
    t->core.reset(r.rate);
    // Portable turns both switches off, Avx2 turns on the first, and Avx512 turns on both.
    t->core.setVectorPath(r.level != Portable);
    t->core.setWidePath(r.level == Avx512);
    // Channel 0 gets gains 1.0 and 0.5, channel 9 gets 0.75 twice and channel 17 about 0.53 and
    // 0.97, so mixed-up sides or channels can show in the hash.
    if(r.floats)
        for(unsigned ch = 0; ch < 18; ++ch)
            t->core.setFloatGains(ch, 1.0f - ch / 36.0f, 0.5f + ch / 36.0f); // unequal sides
    return std::unique_ptr<Target>(t.release());
#else
    return nullptr;
#endif
}

// The trace rendered as `r` says; delays are in chip frames (49716 Hz) and
// turn into output frames by the running position.
bool renderHash(const Render &r, const std::string &trace, std::string &hash, std::string &error)
{
    std::string text;
    std::vector<OplTraceCommand> cmds;
    const std::string path = std::string(KORVEL_SOURCE_DIR) + "/tests/data/traces/" + trace + ".trace";
    // The parser runs only after a successful read. Its message, if there is one, is kept at the
    // end of the text built below.
    if(!oplTraceReadFile(path.c_str(), text) || !oplTraceParse(text, cmds, error))
    {
        error = "cannot read " + path + " " + error;
        return false;
    }
    std::unique_ptr<Target> t = makeTarget(r);
    if(!t)
    {
        error = "cannot set up the core";
        return false;
    }
    Hasher h;
    std::vector<int16_t> buf(2 * 4096);
    std::vector<float> fbuf(r.floats ? 2 * 4096 : 0);
    uint64_t chipFrames = 0, outFrames = 0;
    for(const OplTraceCommand &c : cmds)
    {
        if(c.kind == OplTraceCommand::Write)
        {
            // A write takes no time; it affects the frames produced by the next delay.
            t->write(c.reg, c.value);
            continue;
        }
        chipFrames += c.frames;
        // Taken from the running total so that rounding does not add up. At 44100 Hz three delays
        // of 100 chip frames give 88, 89 and 89 output frames, 266 in all, where rounding each
        // alone would give 264.
        uint64_t left = chipFrames * r.rate / 49716 - outFrames;
        outFrames += left;
        while(left)
        {
            const size_t n = left < 4096 ? (size_t)left : 4096;
            if(r.floats)
            {
                t->blockFloat(fbuf.data(), n);
                h.add(fbuf.data(), 2 * n);
            }
            else
            {
                // Both ways fill the buffer in the same interleaved layout, so the hash sees the
                // samples in the same order.
                if(r.frames)
                    for(size_t i = 0; i < n; ++i)
                        t->frame(buf.data() + 2 * i);
                else
                    t->block(buf.data(), n);
                h.add(buf.data(), 2 * n);
            }
            left -= n;
        }
    }
    hash = h.text();
    return true;
}

class CoreGolden : public ::testing::TestWithParam<Render>
{
};

TEST_P(CoreGolden, RendersOfTheTracesMatch)
{
    const Render &r = GetParam();
    const std::string why = unavailable(r);
    if(!why.empty())
        GTEST_SKIP() << why;
    // KORVEL_GOLDENS_OUT=FILE: append this render's hashes to FILE instead.
    const char *out = std::getenv("KORVEL_GOLDENS_OUT");
    // A missing file gives an empty map, which does no harm while recording and fails the lookup
    // below otherwise.
    const std::map<std::string, std::string> goldens = readGoldens();
    for(const char *trace : kTraces)
    {
        SCOPED_TRACE(trace);
        std::string hash, error;
        ASSERT_TRUE(renderHash(r, trace, hash, error)) << error;
        if(out && *out)
        {
            // Opened anew for each trace of each row, so it has to append; truncating would leave
            // only the last line.
            std::ofstream f(out, std::ios::app);
            f << r.name << " " << trace << " " << hash << "\n";
            continue;
        }
        auto it = goldens.find(std::string(r.name) + " " + trace);
        // Must stop the test here, because the next line dereferences the iterator.
        ASSERT_NE(it, goldens.end()) << "no golden for " << r.name << " " << trace << " in " << goldenPath();
        EXPECT_EQ(hash, it->second) << r.name << " renders " << trace
                                    << " differently from the recorded output";
    }
}

// A trace added to the directory gets goldens too.
TEST(CoreGoldenTraces, EveryCommittedTraceIsRendered)
{
    // Comparing whole sets catches both directions, a listed trace without a file and a file that
    // is not listed, whatever order the directory is read in.
    std::set<std::string> listed(std::begin(kTraces), std::end(kTraces)), found;
    for(const auto &e : std::filesystem::directory_iterator(std::string(KORVEL_SOURCE_DIR) + "/tests/data/traces"))
        if(e.path().extension() == ".trace")
            found.insert(e.path().stem().string());
    EXPECT_EQ(listed, found);
}

INSTANTIATE_TEST_SUITE_P(Renders, CoreGolden, ::testing::ValuesIn(kRenders),
                         [](const ::testing::TestParamInfo<Render> &info) { return std::string(info.param.name); });

} // namespace
