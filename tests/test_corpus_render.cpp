// SPDX-License-Identifier: MIT
// Every real file of the shared corpus (listed in its SOURCES.tsv, never
// copied into the repository) through the public interface: it loads from
// its path, sounds, and plays to an end that matches its reported length,
// under several emulators. XMI song selection and IMF register writes get
// their own checks.
#include <gtest/gtest.h>
#include "korvel_components.h"

#include <korvel.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const long kRate = 44100;
// kvl_totalTimeLength is End of Track + 1 s. The render goes on after End of
// Track until the mix has been quiet for 0.1 s, for at most 4 s, so it ends
// between 0.9 s before that length and 3 s after it, give or take one step
// of 512 frames and the carried fraction of a frame.
const double kLengthTolerance = 1024.0 / kRate;

void expectEndsInTail(double seconds, double length, double tolerance)
{
    EXPECT_GE(seconds, length - 0.9 - tolerance);
    EXPECT_LE(seconds, length + 3.0 + tolerance);
}

std::string sharedDir()
{
    const char *dir = std::getenv("KORVEL_SHARED_DIR");
    return dir && *dir ? dir : KORVEL_SHARED_DIR;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct CorpusFile
{
    std::string file;   // relative to the corpus directory
    std::string format; // as SOURCES.tsv names it
};

void PrintTo(const CorpusFile &f, std::ostream *os)
{
    *os << (f.file.empty() ? std::string("(no corpus)") : f.file);
}

std::vector<CorpusFile> corpusFiles()
{
    std::vector<CorpusFile> files;
    std::ifstream in(sharedDir() + "/corpus/SOURCES.tsv");
    std::string line;
    std::getline(in, line); // the header
    while(std::getline(in, line))
    {
        std::istringstream fields(line);
        CorpusFile f;
        // Instrument banks are not songs; the bank tests read them.
        if(std::getline(fields, f.file, '\t') && std::getline(fields, f.format, '\t') && !f.file.empty()
           && f.file.rfind("banks/", 0) != 0)
            files.push_back(f);
    }
    // Without the shared directory one case remains, which skips.
    if(files.empty())
        files.push_back(CorpusFile{"", ""});
    return files;
}

struct Emulator
{
    int id;
    bool pcmRate;
    const char *name;
};

void PrintTo(const Emulator &e, std::ostream *os)
{
    *os << e.name;
}

const Emulator kEmulators[] = {{0, false, "NukedOpl3"},
                               {2, true, "DosboxOpl3AtPcmRate"},
                               {6, false, "MameOpl2"},
                               {13, false, "DosboxOpl2"}};

struct Player
{
    KVL_Player *p;
    explicit Player(long rate = kRate) : p(kvl_init(rate)) {}
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
};

void countStarts(void *user, int, int, int, int pressure, double)
{
    if(pressure > 0)
        ++*static_cast<size_t *>(user);
}

struct Render
{
    double seconds = 0.0; // audio returned
    int peak = 0;         // largest absolute sample
    bool ended = false;   // kvl_play returned 0 before the cap
};

// Plays until kvl_play returns 0 or `cap` seconds of audio have come.
Render render(KVL_Player *p, double cap, long rate = kRate)
{
    Render r;
    std::vector<short> buf(4096);
    long samples = 0;
    const long limit = (long)(cap * rate) * 2;
    while(samples < limit)
    {
        const int got = kvl_play(p, (int)buf.size(), buf.data());
        if(got <= 0)
        {
            r.ended = true;
            break;
        }
        for(int i = 0; i < got; ++i)
            r.peak = std::max(r.peak, std::abs((int)buf[i]));
        samples += got;
    }
    r.seconds = (double)samples / 2.0 / rate;
    return r;
}

std::string caseName(const CorpusFile &f)
{
    std::string n = f.file.empty() ? std::string("missing") : f.file;
    for(char &c : n)
        if(!isalnum((unsigned char)c))
            c = '_';
    return n;
}

class CorpusRender : public ::testing::TestWithParam<std::tuple<CorpusFile, Emulator>>
{
protected:
    std::string path;

    void SetUp() override
    {
        const CorpusFile &f = std::get<0>(GetParam());
        if(f.file.empty())
            GTEST_SKIP() << "shared corpus not found (" << sharedDir()
                         << "/corpus/SOURCES.tsv); set KORVEL_SHARED_DIR";
        path = sharedDir() + "/corpus/" + f.file;
        if(!exists(path))
            GTEST_SKIP() << "corpus file missing: " << path;
        KORVEL_REQUIRE_EMULATOR(std::get<1>(GetParam()).id);
        KORVEL_REQUIRE_READER_FOR(f.file);
    }

    // A player set up for this case's emulator, with the file loaded.
    void open(Player &p, size_t *starts)
    {
        const Emulator &e = std::get<1>(GetParam());
        ASSERT_NE(p.p, nullptr);
        ASSERT_EQ(kvl_switchEmulator(p, e.id), 0);
        ASSERT_EQ(kvl_setRunAtPcmRate(p, e.pcmRate ? 1 : 0), 0);
        kvl_setNoteHook(p, countStarts, starts);
        ASSERT_EQ(kvl_openFile(p, path.c_str()), 0) << kvl_errorInfo(p);
    }

    // Only one corpus file has no note at all (a placeholder song).
    bool hasSound() const { return std::get<0>(GetParam()).file != "mus/freedoom_dummy.mus"; }
};

// The start of the song sounds; the end, reached by a seek close to it, comes
// where the reported length says.
TEST_P(CorpusRender, SoundsAndEndsAtItsLength)
{
    const double head = 8.0, tail = 4.0;
    Player p;
    size_t starts = 0;
    ASSERT_NO_FATAL_FAILURE(open(p, &starts));
    const double length = kvl_totalTimeLength(p);
    ASSERT_GE(length, 1.0) << "at least the tail after the last event";
    ASSERT_LT(length, 3600.0);

    if(length <= head + tail)
    {
        Render all = render(p, length + 4.0);
        EXPECT_TRUE(all.ended);
        expectEndsInTail(all.seconds, length, kLengthTolerance);
        EXPECT_EQ(all.peak > 0, hasSound()) << "peak " << all.peak;
    }
    else
    {
        Render start = render(p, head);
        EXPECT_FALSE(start.ended);
        EXPECT_EQ(start.peak > 0, hasSound()) << "peak " << start.peak;
        kvl_positionSeek(p, length - tail);
        const double from = kvl_positionTell(p);
        EXPECT_NEAR(from, length - tail, 1e-6);
        Render end = render(p, tail + 4.0);
        EXPECT_TRUE(end.ended);
        expectEndsInTail(from + end.seconds, length, kLengthTolerance);
    }
    EXPECT_EQ(kvl_atEnd(p), 1);
    short buf[64];
    EXPECT_EQ(kvl_play(p, 64, buf), 0) << "nothing more after the end";
    if(hasSound() && std::get<0>(GetParam()).format != "imf")
    {
        EXPECT_GT(starts, 0u) << "notes reach the note hook";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusRender,
                         ::testing::Combine(::testing::ValuesIn(corpusFiles()),
                                            ::testing::ValuesIn(kEmulators)),
                         [](const ::testing::TestParamInfo<CorpusRender::ParamType> &i) {
                             return caseName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
                         });

} // namespace

// The whole song, at a low output rate with a quick core so that every file
// plays from its first event to its end.
class CorpusRenderWhole : public ::testing::TestWithParam<CorpusFile>
{};

TEST_P(CorpusRenderWhole, PlaysToItsLength)
{
    const long rate = 11025;
    const CorpusFile &f = GetParam();
    if(f.file.empty())
        GTEST_SKIP() << "shared corpus not found (" << sharedDir()
                     << "/corpus/SOURCES.tsv); set KORVEL_SHARED_DIR";
    const std::string path = sharedDir() + "/corpus/" + f.file;
    if(!exists(path))
        GTEST_SKIP() << "corpus file missing: " << path;
    KORVEL_REQUIRE_EMULATOR(2);
    KORVEL_REQUIRE_READER_FOR(f.file);
    Player p(rate);
    ASSERT_EQ(kvl_switchEmulator(p, 2), 0);
    ASSERT_EQ(kvl_setRunAtPcmRate(p, 1), 0);
    ASSERT_EQ(kvl_openFile(p, path.c_str()), 0) << kvl_errorInfo(p);
    const double length = kvl_totalTimeLength(p);
    ASSERT_GT(length, 0.0);
    Render all = render(p, length + 5.0, rate);
    EXPECT_TRUE(all.ended);
    expectEndsInTail(all.seconds, length, 1024.0 / rate);
    EXPECT_EQ(all.peak > 0, f.file != "mus/freedoom_dummy.mus") << "peak " << all.peak;
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusRenderWhole, ::testing::ValuesIn(corpusFiles()),
                         [](const ::testing::TestParamInfo<CorpusFile> &i) { return caseName(i.param); });

namespace
{
std::string corpusPath(const char *file)
{
    return sharedDir() + "/corpus/" + file;
}
} // namespace

// Every song of a multi-song XMI is selectable and plays; a number past the
// last song plays the last one; a song chosen before the load is the one
// loaded.
TEST(CorpusRenderXmi, EverySongIsSelectable)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    const std::string path = corpusPath("xmi/adplug_DEMO.XMI");
    if(!exists(path))
        GTEST_SKIP() << "corpus file missing: " << path;
    Player p;
    ASSERT_EQ(kvl_openFile(p, path.c_str()), 0) << kvl_errorInfo(p);
    const int songs = kvl_getSongsCount(p);
    ASSERT_GE(songs, 2);
    std::vector<double> lengths;
    for(int s = 0; s < songs; ++s)
    {
        SCOPED_TRACE(s);
        render(p, 0.5); // the previous song plays a little first
        kvl_selectSongNum(p, s);
        EXPECT_EQ(kvl_atEnd(p), 0);
        lengths.push_back(kvl_totalTimeLength(p));
        EXPECT_GT(lengths.back(), 1.0);
        EXPECT_NEAR(kvl_positionTell(p), 0.0, 1e-9);
        EXPECT_GT(render(p, 4.0).peak, 0);
    }
    EXPECT_NE(*std::min_element(lengths.begin(), lengths.end()),
              *std::max_element(lengths.begin(), lengths.end()))
        << "the songs are different songs";

    kvl_selectSongNum(p, songs + 2);
    EXPECT_EQ(kvl_totalTimeLength(p), lengths.back());
    kvl_selectSongNum(p, -3);
    EXPECT_EQ(kvl_totalTimeLength(p), lengths.front());

    Player q;
    kvl_selectSongNum(q, 1);
    ASSERT_EQ(kvl_openFile(q, path.c_str()), 0) << kvl_errorInfo(q);
    EXPECT_EQ(kvl_getSongsCount(q), songs);
    EXPECT_EQ(kvl_totalTimeLength(q), lengths[1]);
}

namespace
{
// Time of the first key-on of an IMF file, read as the IMF reader reads it
// (optional length word; 560 ticks a second for a file named .imf, else
// 700); -1 when there is none.
double firstKeyOn(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if(f.size() < 2)
        return -1.0;
    const size_t lengthWord = f[0] | (f[1] << 8);
    const size_t end = lengthWord ? std::min(lengthWord, f.size()) : f.size();
    uint64_t ticks = 0;
    for(size_t pos = lengthWord ? 2 : 0; pos < end && pos + 4 <= f.size(); pos += 4)
    {
        const int reg = f[pos], value = f[pos + 1];
        const bool keyOn = (reg >= 0xB0 && reg <= 0xB8 && (value & 0x20)) ||
                           (reg == 0xBD && (value & 0x20) && (value & 0x1F));
        if(keyOn)
            return (double)ticks / (path.size() > 4 && path.substr(path.size() - 4) == ".imf" ? 560.0 : 700.0);
        ticks += f[pos + 2] | (f[pos + 3] << 8);
    }
    return -1.0;
}

// Index of the first frame with a non-zero sample, or -1.
long firstSoundingFrame(KVL_Player *p, double cap)
{
    std::vector<short> buf(1024);
    long frames = 0;
    while(frames < (long)(cap * kRate))
    {
        const int got = kvl_play(p, (int)buf.size(), buf.data());
        if(got <= 0)
            break;
        for(int i = 0; i < got; ++i)
            if(buf[i] != 0)
                return frames + i / 2;
        frames += got / 2;
    }
    return -1;
}
} // namespace

// The register writes of an IMF file are the only source of its sound: with
// its one track muted the rendering is silent, and the first sound comes at
// the file's first key-on.
TEST(CorpusRenderImf, RegisterWritesReachTheChip)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    size_t checked = 0;
    for(const CorpusFile &f : corpusFiles())
    {
        if(f.format != "imf")
            continue;
        SCOPED_TRACE(f.file);
        const std::string path = corpusPath(f.file.c_str());
        if(!exists(path))
            continue;
        const double keyOn = firstKeyOn(path);
        ASSERT_GE(keyOn, 0.0) << "no key-on in the file";

        Player p;
        ASSERT_EQ(kvl_openFile(p, path.c_str()), 0) << kvl_errorInfo(p);
        EXPECT_EQ(kvl_getNumChipsObtained(p), 1);
        const long first = firstSoundingFrame(p, keyOn + 2.0);
        ASSERT_GE(first, 0) << "silent";
        // Events follow the audio of their step: up to 512 frames late.
        EXPECT_GE(first, (long)(keyOn * kRate) - 1);
        EXPECT_LE(first, (long)(keyOn * kRate) + 512 + 64);

        Player muted;
        ASSERT_EQ(kvl_openFile(muted, path.c_str()), 0);
        ASSERT_EQ(kvl_trackCount(muted), 1u);
        ASSERT_EQ(kvl_setTrackOptions(muted, 0, KORVEL_TrackOption_Off), 0);
        Render quiet = render(muted, 30.0);
        EXPECT_EQ(quiet.peak, 0);
        ++checked;
    }
    if(checked == 0)
        GTEST_SKIP() << "no IMF file of the shared corpus found under " << sharedDir();
}
