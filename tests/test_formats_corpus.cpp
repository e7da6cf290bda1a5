// SPDX-License-Identifier: MIT
// Real game music files from the shared corpus (never copied into the
// repository): each loads with the expected layout and plays its notes; IMF
// register writes reach the chip at the times their delays give.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

#include <cstdlib>
#include <sys/stat.h>

using namespace fmttest;

namespace {

// The environment variable of the same name overrides the build's path
// (a worktree beside the checkout has no ../shared of its own).
std::string corpus(const char *name)
{
    const char *dir = std::getenv("KORVEL_SHARED_DIR");
    return std::string(dir && *dir ? dir : KORVEL_SHARED_DIR) + "/corpus/" + name;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct CorpusCase
{
    const char *file;
    int format;
    size_t tracks;
    int songs;
    double seconds; // song length with the 1 s tail
    size_t noteOns;
};

// Figures measured on this reader set; the lengths are checked against the
// files' own sums wherever the layout makes that simple (IMF below).
const CorpusCase kCases[] = {
    {"cmf/adplug_2.CMF", FMT_CMF, 1, 0, 144.271, 2562},
    {"cmf/sbfmdrv_HELLOMY.CMF", FMT_CMF, 1, 0, 36.500, 561},
    {"cmf/sbfmdrv_VOLTEST.CMF", FMT_CMF, 1, 0, 28.250, 128}, // a 1 s rest before its End of Track
    {"hmp/libdescent_e2game02.hmp", FMT_HMI, 18, 0, 271.517, 11410}, // each track ends on an unreadable delay, read as 2 ticks
    {"mus/freedoom_csabo_d_runnin.mus", FMT_MIDI, 1, 0, 237.307, 5946}, // MUS at 140 Hz
    {"mus/freedoom_dummy.mus", FMT_MIDI, 1, 0, 1.000, 0},
    {"mus/freedoom_ralphis_d_e1m5.mus", FMT_MIDI, 1, 0, 79.857, 868},
    {"mus/freedoom_tobester_d_introa.mus", FMT_MIDI, 1, 0, 15.000, 67}, // 14 s of score
    {"xmi/adplug_DEMO.XMI", FMT_XMIDI, 1, 3, 194.500, 3597}, // 120 Hz exactly
    {"rmi/spessasynth_Hybrid_song_2_20.rmi", FMT_MIDI, 11, 0, 141.308, 4717},
};

class FormatsCorpus : public ::testing::TestWithParam<CorpusCase>
{};

} // namespace

TEST_P(FormatsCorpus, LoadsAndPlays)
{
    const CorpusCase &c = GetParam();
    const std::string path = corpus(c.file);
    if(!exists(path))
        GTEST_SKIP() << "corpus file missing (shared directory absent?): " << path;

    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(seq.loadMIDI(path)) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), c.format);
    EXPECT_EQ(seq.getTrackCount(), c.tracks);
    EXPECT_EQ(seq.getSongsCount(), c.songs);
    EXPECT_NEAR(seq.timeLength(), c.seconds, 0.01);

    sqtest::playFor(seq, c.seconds + 1.0, 0.01);
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_EQ(rec.only("on").size(), c.noteOns);
    // Every played note is released by the song's end (a few long notes of
    // the MUS songs ring into the end of the score).
    EXPECT_GE(rec.only("off").size() + 8, rec.only("on").size());
}

INSTANTIATE_TEST_SUITE_P(Files, FormatsCorpus, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CorpusCase> &i) {
                             std::string n = i.param.file;
                             for(char &ch : n)
                                 if(!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

TEST(FormatsCorpusXmi, EverySongLoads)
{
    const std::string path = corpus("xmi/adplug_DEMO.XMI");
    if(!exists(path))
        GTEST_SKIP() << "corpus file missing: " << path;
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(seq.loadMIDI(path)) << seq.getErrorText();
    for(int s = 0; s < seq.getSongsCount(); ++s)
    {
        seq.setSongNum(s);
        EXPECT_EQ(seq.currentSong, s);
        EXPECT_GT(seq.timeLength(), 1.0) << "song " << s;
        EXPECT_GT(ofType(storedEvents(seq, 0), MidiEvent::NoteOn).size(), 0u) << "song " << s;
    }
}

// The writes of each IMF file, replayed, arrive at the sums of the delays
// before them, in file order: 560 ticks a second for a file named .imf,
// 700 for .wlf.
TEST(FormatsCorpusImf, WritesArriveAtTheirTimes)
{
    const char *files[] = {"imf/arduinoopl2_k5t06.imf", "imf/gamemusicjs_nukem2_default.imf",
                           "imf/gamemusicjs_type0_default.imf", "imf/gamemusicjs_type0_default.wlf",
                           "imf/gamemusicjs_type1_default.imf", "imf/gamemusicjs_type1_default.wlf"};
    size_t checked = 0;
    for(const char *name : files)
    {
        const std::string path = corpus(name);
        if(!exists(path))
            continue;
        Bytes f = readFile(path);
        ASSERT_GE(f.size(), 14u) << name;
        const std::string n = name;
        const double tickSeconds = n.substr(n.size() - 4) == ".imf" ? 1.0 / 560 : 1.0 / 700;
        size_t length = f[0] | (f[1] << 8);
        size_t pos = length ? 2 : 0, end = length ? length : f.size();
        struct W
        {
            int reg, value;
            double t;
        };
        std::vector<W> expect;
        uint64_t tick = 0;
        while(pos < end && pos + 4 <= f.size())
        {
            expect.push_back({f[pos], f[pos + 1], tick * tickSeconds});
            tick += f[pos + 2] | (f[pos + 3] << 8);
            pos += 4;
        }

        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        ASSERT_TRUE(seq.loadMIDI(path)) << name << ": " << seq.getErrorText();
        EXPECT_EQ(seq.getFormat(), FMT_IMF) << name;
        EXPECT_NEAR(seq.timeLength(), tick * tickSeconds + 1.0, 1e-6) << name;
        sqtest::playFor(seq, tick * tickSeconds + 2.0, 0.0005);
        std::vector<sqtest::Ev> got = rec.only("opl");
        ASSERT_EQ(got.size(), expect.size()) << name;
        for(size_t i = 0; i < got.size(); ++i)
        {
            ASSERT_EQ(got[i].a, expect[i].reg) << name << " write " << i;
            ASSERT_EQ(got[i].b, expect[i].value) << name << " write " << i;
            ASSERT_NEAR(got[i].t, expect[i].t, 0.0015) << name << " write " << i;
        }
        ++checked;
    }
    if(!checked)
        GTEST_SKIP() << "no IMF files in the shared corpus";
}
