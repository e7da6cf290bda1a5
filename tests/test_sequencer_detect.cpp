// SPDX-License-Identifier: MIT
// Format detection of IMF, the one format without a signature: real songs
// load, while bank files, DMX instrument lumps and random data (each once
// taken for a song of hours) are refused.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"
#include "korvel_components.h"

#include <korvel.h>

#include <cstdio>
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
    KORVEL_REQUIRE_GAME_FORMATS();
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

// Plain text whose size is a multiple of 4 reads as whole IMF records; it
// must not load as a song, through the player's entry points either, and
// whatever the file's extension (.imf picks IMF's rate, not its detection).
TEST(SequencerDetect, PlainTextIsNotASong)
{
    auto utf16 = [](const std::string &ascii) {
        std::string s;
        for(char c : ascii)
            s += c, s += '\0';
        return s;
    };
    std::string code = "int main(int argc, char **argv)\n{\n    return argc > 1 ? 0 : 1;\n}\n";
    std::string licence = "Permission is hereby granted, free of charge, to any person obtaining a copy "
                          "of this software and associated documentation files (the \"Software\").\r\n";
    // The first two bytes ("  ", 8224) as an IMF length word that fits.
    std::string fits(2 + 8224 + 2, 'a');
    fits[0] = fits[1] = ' ';
    const struct
    {
        const char *name;
        std::string text;
    } cases[] = {
        {"prose", licence},
        {"source code", code + code + code},
        {"spaces and newlines", std::string(400, ' ') + std::string(400, '\n')},
        {"a length word that fits", fits},
        // Text in UTF-16 without its byte order mark: every record's value
        // byte is 0 and its delay is short (once loaded as a song of 1.4 s).
        {"UTF-16 digits", utf16("     -1, -1, -1, -1, -1, -1, -1,")},
        {"UTF-16 prose", utf16(" 02110-1301  USA\n Everyone is pe")},
    };
    const std::string dir = ::testing::TempDir();
    for(const auto &c : cases)
    {
        std::string text = c.text.substr(0, c.text.size() / 4 * 4);
        ASSERT_EQ(text.size() % 4, 0u);
        KVL_Player *p = kvl_init(44100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kvl_openData(p, text.data(), (unsigned long)text.size()), -1) << c.name;
        for(const char *ext : {".txt", ".imf", ".wlf"})
        {
            const std::string path = dir + "/plain" + ext;
            std::ofstream(path, std::ios::binary) << text;
            EXPECT_EQ(kvl_openFile(p, path.c_str()), -1) << c.name << " as " << ext << ": a song of "
                                                         << kvl_totalTimeLength(p) << " s";
            std::remove(path.c_str());
        }
        kvl_close(p);
    }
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
