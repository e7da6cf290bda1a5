// SPDX-License-Identifier: MIT
// Real songs: the MIDI lumps of Debian's freedoom WADs and the shared corpus.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"

#include <dirent.h>
#include <fstream>
#include <iterator>

using namespace sqtest;

namespace {

// Runs whole songs through the sequencer and checks the events that a Recorder collects. One test
// cuts the music out of two WAD files and compares playing time, reported length and seeking; the
// other feeds the corpus files to the loader and plays the start of those it accepts. A file that
// cannot be opened reads as empty, so an absent WAD simply yields no lumps.
Bytes readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p.
uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

struct Lump
{
    std::string name;
    Bytes data;
};

// The D_* lumps (music) of a WAD file.
std::vector<Lump> musicLumps(const std::string &wadPath)
{
    std::vector<Lump> out;
    Bytes wad = readFile(wadPath);
    if(wad.size() < 12)
        return out;
    // The header holds the lump count at offset 4 and the directory's offset at 8. A directory
    // entry has 16 bytes: position, size and an eight-character name.
    uint32_t count = le32(&wad[4]), dir = le32(&wad[8]);
    for(uint32_t i = 0; i < count && (size_t)dir + 16 * (i + 1) <= wad.size(); ++i)
    {
        const uint8_t *e = &wad[dir + 16 * i];
        uint32_t pos = le32(e), size = le32(e + 4);
        // A name that fills all eight characters has no ending zero, hence the bounded length.
        std::string name(reinterpret_cast<const char *>(e + 8), strnlen(reinterpret_cast<const char *>(e + 8), 8));
        if(name.compare(0, 2, "D_") != 0 || (size_t)pos + size > wad.size())
            continue;
        out.push_back(Lump{name, Bytes(wad.begin() + pos, wad.begin() + pos + size)});
    }
    return out;
}

} // namespace

TEST(SequencerCorpus, FreedoomSongsPlayToTheirEnd)
{
    std::vector<Lump> songs;
    for(const char *wad : {"/usr/share/games/doom/freedoom1.wad", "/usr/share/games/doom/freedoom2.wad"})
    {
        std::vector<Lump> l = musicLumps(wad);
        songs.insert(songs.end(), l.begin(), l.end());
    }
    if(songs.empty())
        GTEST_SKIP() << "freedoom WADs not installed (/usr/share/games/doom)";
    // The total over both WADs; a set with another number of songs fails here.
    EXPECT_EQ(songs.size(), 67u);

    for(const Lump &song : songs)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, song.data)) << song.name << ": " << seq.getErrorString();
        double length = seq.timeLength();
        EXPECT_GT(length, 2.0) << song.name;
        EXPECT_LT(length, 1200.0) << song.name;

        // The time line and playback agree on where the song ends.
        const double step = 0.05;
        double played = 0.0;
        // The extra five seconds bound the loop if the end is never reached.
        while(!seq.positionAtEnd() && played < length + 5.0)
        {
            seq.Tick(step, 1.0 / 44100.0);
            played += step;
        }
        EXPECT_TRUE(seq.positionAtEnd()) << song.name;
        // Time moves in steps of 0.05 s, so the end is noticed up to one step late: for a length
        // of 61 s, played should be between 60 and 60.05.
        EXPECT_NEAR(played, length - 1.0, step + 1e-6) << song.name; // minus the 1 s tail
        size_t ons = rec.only("on").size();
        EXPECT_GT(ons, 10u) << song.name;

        // A seek lands where asked and plays the rest.
        double half = length * 0.5;
        // Starts from the end of the song, so the seek must also clear the end state.
        seq.seek(half, 1.0 / 44100.0);
        EXPECT_NEAR(seq.tell(), half, 1e-9) << song.name;
        EXPECT_FALSE(seq.positionAtEnd()) << song.name;
    }
}

TEST(SequencerCorpus, SharedCorpusLoadsOrFailsCleanly)
{
    std::string root = std::string(KORVEL_SHARED_DIR) + "/corpus";
    DIR *top = opendir(root.c_str());
    if(!top)
        GTEST_SKIP() << "shared corpus not found at " << root;
    closedir(top);

    int files = 0;
    for(const char *sub : {"rmi", "mus", "xmi", "hmp", "cmf", "imf"})
    {
        std::string dirPath = root + "/" + sub;
        DIR *d = opendir(dirPath.c_str());
        if(!d)
            continue;
        while(dirent *e = readdir(d))
        {
            if(e->d_name[0] == '.')
                continue;
            Bytes b = readFile(dirPath + "/" + e->d_name);
            KorvelSequencer seq;
            Recorder rec(seq);
            ++files;
            if(!load(seq, b))
            {
                EXPECT_FALSE(seq.getErrorString().empty()) << e->d_name;
                // RMI files must load; the other kinds may be refused, but with an error text.
                EXPECT_NE(std::string(sub), "rmi") << e->d_name << ": " << seq.getErrorString();
                continue;
            }
            // At most 200 ticks of 0.1 s, so 20 s of a song, within which some event must have
            // come.
            for(int i = 0; i < 200 && !seq.positionAtEnd(); ++i)
                seq.Tick(0.1, 1.0 / 44100.0);
            EXPECT_FALSE(rec.evs.empty()) << e->d_name;
        }
        closedir(d);
    }
    EXPECT_GT(files, 0);
}
