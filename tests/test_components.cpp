// SPDX-License-Identifier: MIT
// What the interface says about the components a build has or lacks
// (KORVEL_WITH_FAST_CORE, KORVEL_WITH_GAME_FORMATS, KORVEL_WITH_BANK_DB):
// calls that need a missing one fail with a text naming it, and the rest of
// the player keeps working.
#include <gtest/gtest.h>

#include <korvel.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// Checks the same calls in builds with and without each optional component, choosing the expected
// result by preprocessor macro. Player holds one library handle for a scope and converts to it, so
// the tests pass it straight to the C interface. Where a component is left out, a call must return
// -1 with its exact error text, and the tests then confirm that what remains still works.
struct Player
{
    KVL_Player *p = kvl_init(44100);
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
};

std::string readFile(const std::string &path)
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Some sound within the first second.
bool sounds(KVL_Player *p)
{
    // Room for 4410 stereo frames, 0.1 s at 44100 Hz, so ten rounds cover one second.
    std::vector<short> buf(2 * 4410);
    for(int i = 0; i < 10; ++i)
    {
        if(kvl_play(p, (int)buf.size(), buf.data()) <= 0)
            return false;
        // The whole buffer can be scanned even after a short call: it starts as zeros, and the
        // first non-zero sample ends the function.
        for(short s : buf)
            if(s != 0)
                return true;
    }
    return false;
}

TEST(Components, FastCoreEmulators)
{
    const int fastIds[] = {1, 2, 3, 4, 6, 7, 8, 13};
    for(int id : fastIds)
    {
        SCOPED_TRACE(id);
        Player p;
        ASSERT_NE(p.p, nullptr);
#ifdef KORVEL_NO_FAST_CORE
        EXPECT_EQ(kvl_switchEmulator(p, id), -1);
        EXPECT_STREQ(kvl_errorInfo(p),
                     "OPL3 MIDI: This build of korvel has no fast core: emulators 1-4, 6-8 and 13 are left out!");
        // The refused switch must leave the player on the emulator it had.
        EXPECT_STREQ(kvl_chipEmulatorName(p), "Nuked OPL3 (v 1.8)");
#else
        EXPECT_EQ(kvl_switchEmulator(p, id), 0) << kvl_errorInfo(p);
#endif
    }
    // Ids that never had an emulator keep their own text.
    Player p;
    // Id 9 gives this text with or without the fast core, so an unknown id is not mistaken for one
    // that was left out.
    EXPECT_EQ(kvl_switchEmulator(p, 9), -1);
    EXPECT_STREQ(kvl_errorInfo(p), "OPL3 MIDI: Unknown emulation core!");
    // These ids are not in fastIds and must work in every build, here on a player whose last
    // switch has just failed.
    for(int id : {0, 5, 11, 12})
        EXPECT_EQ(kvl_switchEmulator(p, id), 0) << id;
}

TEST(Components, GameMusicReaders)
{
    // format is the name the error text uses; HMI and HMP files share one.
    struct Case
    {
        const char *file, *format;
    };
    const Case cases[] = {
        {"basic.mus", "MUS"},   {"basic.hmi", "HMI/HMP"}, {"basic.hmp", "HMI/HMP"}, {"songs.xmi", "XMI"},
        {"basic.cmf", "CMF"},   {"basic.gmf", "GMF"},     {"basic.rsx", "RSXX"},    {"basic.klm", "KLM"},
        {"basic.imf", "IMF"},
    };
    for(const Case &c : cases)
    {
        SCOPED_TRACE(c.file);
        const std::string data = readFile(std::string(KORVEL_SOURCE_DIR) + "/tests/data/formats/" + c.file);
        // Separates missing test data from the library's own answer to the file.
        ASSERT_FALSE(data.empty());
        Player p;
#ifdef KORVEL_NO_GAME_FORMATS
        EXPECT_EQ(kvl_openData(p, data.data(), (unsigned long)data.size()), -1);
        EXPECT_EQ(std::string(kvl_errorInfo(p)),
                  std::string("This build of korvel reads MIDI and RMI only: ") + c.format + " music is left out");
#else
        EXPECT_EQ(kvl_openData(p, data.data(), (unsigned long)data.size()), 0) << kvl_errorInfo(p);
#endif
    }
    // MIDI plays in every build.
    const std::string song = readFile(std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid");
    Player p;
    ASSERT_EQ(kvl_openData(p, song.data(), (unsigned long)song.size()), 0) << kvl_errorInfo(p);
#ifndef KORVEL_NO_BANK_DB
    // Sound needs instruments, which here come from the embedded banks; without them the song only
    // has to load.
    EXPECT_TRUE(sounds(p));
#endif
}

TEST(Components, EmbeddedBanks)
{
    Player p;
    ASSERT_NE(p.p, nullptr);
    const char *const *names = kvl_getBankNames();
    ASSERT_NE(names, nullptr);
#ifdef KORVEL_NO_BANK_DB
    EXPECT_EQ(kvl_getBanksCount(), 0);
    // With no banks the name list is still a valid pointer, whose first entry is the terminating
    // null.
    EXPECT_EQ(names[0], nullptr);
    // Every number gets the same answer, even -1, because the missing component is reported and
    // not the index.
    for(int bank : {0, 1, -1})
    {
        EXPECT_EQ(kvl_setBank(p, bank), -1);
        EXPECT_STREQ(kvl_errorInfo(p), "This build of korvel has no embedded banks: load a bank file!\n");
    }
    // Without instruments a song plays, silently, until a bank file comes.
    const std::string song = readFile(std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid");
    ASSERT_EQ(kvl_openData(p, song.data(), (unsigned long)song.size()), 0) << kvl_errorInfo(p);
    EXPECT_FALSE(sounds(p));
#else
    EXPECT_GT(kvl_getBanksCount(), 0);
    EXPECT_NE(names[0], nullptr);
    EXPECT_EQ(kvl_setBank(p, 0), 0);
#endif
}

} // namespace
