// Format detection of IMF, the one format without a signature: real songs
// load, while bank files, DMX instrument lumps and random data (each once
// taken for a song of hours) are refused.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>

using namespace sqtest;

namespace {

std::string shared(const std::string &sub)
{
    const char *dir = std::getenv("KORVEL_SHARED_DIR");
    return std::string(dir && *dir ? dir : KORVEL_SHARED_DIR) + "/" + sub;
}

Bytes readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> out;
    if(DIR *d = opendir(dir.c_str()))
    {
        while(dirent *e = readdir(d))
            if(e->d_name[0] != '.')
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A named lump of a WAD file (empty when absent).
Bytes wadLump(const std::string &wadPath, const std::string &lump)
{
    Bytes wad = readFile(wadPath);
    if(wad.size() < 12)
        return Bytes();
    uint32_t count = le32(&wad[4]), dir = le32(&wad[8]);
    for(uint32_t i = 0; i < count && (size_t)dir + 16 * (i + 1) <= wad.size(); ++i)
    {
        const uint8_t *e = &wad[dir + 16 * i];
        uint32_t pos = le32(e), size = le32(e + 4);
        std::string name(reinterpret_cast<const char *>(e + 8), strnlen(reinterpret_cast<const char *>(e + 8), 8));
        if(name == lump && (size_t)pos + size <= wad.size())
            return Bytes(wad.begin() + pos, wad.begin() + pos + size);
    }
    return Bytes();
}

bool loadsAsImf(const Bytes &b)
{
    KorvelSequencer seq;
    return load(seq, b) && seq.getFormat() == FMT_IMF;
}

} // namespace

TEST(SequencerDetect, CorpusImfSongsLoadAndBanksDoNot)
{
    const std::vector<std::string> songs = filesIn(shared("corpus/imf"));
    const std::vector<std::string> banks = filesIn(shared("corpus/banks"));
    if(songs.empty() || banks.empty())
        GTEST_SKIP() << "shared corpus missing: " << shared("corpus");
    for(const std::string &path : songs)
    {
        KorvelSequencer seq;
        ASSERT_TRUE(seq.loadMIDI(path)) << path << ": " << seq.getErrorText();
        EXPECT_EQ(seq.getFormat(), FMT_IMF) << path;
    }
    for(const std::string &path : banks)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(seq.loadMIDI(path)) << path << " loads as a song of " << seq.timeLength() << " s";
    }
}

TEST(SequencerDetect, DmxInstrumentLumpsAreNotSongs)
{
    const char *wad = "/usr/share/games/doom/freedoom2.wad";
    size_t checked = 0;
    for(const char *lump : {"GENMIDI", "DMXGUS", "DMXGUSC"})
    {
        Bytes b = wadLump(wad, lump);
        if(b.empty())
            continue;
        EXPECT_FALSE(loadsAsImf(b)) << lump;
        ++checked;
    }
    if(!checked)
        GTEST_SKIP() << "freedoom WAD not installed: " << wad;
}

TEST(SequencerDetect, RandomDataIsNotImf)
{
    // Once about one buffer in eight loaded as IMF.
    std::mt19937 rng(17);
    size_t accepted = 0;
    const size_t trials = 4000;
    for(size_t i = 0; i < trials; ++i)
    {
        Bytes b(14 + rng() % 4000);
        for(uint8_t &x : b)
            x = (uint8_t)rng();
        accepted += loadsAsImf(b) ? 1 : 0;
    }
    EXPECT_LE(accepted, trials / 1000) << accepted << " of " << trials;
}
