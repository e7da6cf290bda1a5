// SPDX-License-Identifier: MIT
// The command-line tools' shared helpers: strict numbers and names.
#include <gtest/gtest.h>

#include <cli_common.h>
#include "korvel_components.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvlcli;

// Table-driven checks of the helpers that turn command-line text into numbers, volume models,
// emulators, banks and common options. Each row gives a text and whether it must be accepted, and
// the parsed value is compared on success. The lookups by name must also explain a refusal in
// their error text. The bank test alone touches the disk and the environment: it installs a small
// file, resolves names against it, applies it to a player and then cleans up.
TEST(CliCommon, ParseIntIsStrict)
{
    struct Case { const char *text; long lo, hi; bool ok; long value; };
    const Case cases[] = {
        {"3", 0, 14, true, 3},          {"0", 0, 14, true, 0},
        {"14", 0, 14, true, 14},        {"15", 0, 14, false, 0},
        {"-1", 0, 14, false, 0},        {"-1", -5, 5, true, -1},
        {"", 0, 14, false, 0},          {"3x", 0, 14, false, 0},
        {" 3", 0, 14, true, 3},         {"3 ", 0, 14, false, 0},
        {"abc", 0, 14, false, 0},       {"99999999999999999999", 0, 1L << 40, false, 0},
        {"0x10", 0, 100, false, 0},     {"+7", 0, 14, true, 7},
    };
    for(const Case &c : cases)
    {
        // No row expects -99, so a parse that reports success without storing a value fails the
        // comparison.
        long v = -99;
        EXPECT_EQ(parseInt(c.text, c.lo, c.hi, v), c.ok) << c.text;
        if(c.ok)
        {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Null text must be refused. v stays uninitialised because the return value is all that is
    // checked.
    long v;
    EXPECT_FALSE(parseInt(NULL, 0, 1, v));
}

TEST(CliCommon, ParseDoubleIsFinite)
{
    struct Case { const char *text; bool ok; double value; };
    // "1e999" is well-formed but overflows a double, so it is refused together with "inf" and
    // "nan".
    const Case cases[] = {
        {"2.5", true, 2.5}, {"-3", true, -3.0}, {"1e2", true, 100.0}, {"0", true, 0.0},
        {"abc", false, 0},  {"nan", false, 0},  {"inf", false, 0},     {"-inf", false, 0},
        {"1e999", false, 0}, {"", false, 0},    {"2.5s", false, 0},
    };
    for(const Case &c : cases)
    {
        double v = -99;
        EXPECT_EQ(parseDouble(c.text, v), c.ok) << c.text;
        if(c.ok)
        {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

TEST(CliCommon, VolumeModelsByNumberOrName)
{
    struct Case { const char *text; bool ok; int model; };
    // Names match in either case, as "dmx" and "DMX" both give 3, but only as a whole: "dmxx" is
    // refused.
    const Case cases[] = {
        {"3", true, 3}, {"dmx", true, 3}, {"DMX", true, 3}, {"0", true, 0}, {"auto", true, 0},
        {"14", true, 14}, {"vantor", true, 14}, {"hmi-old", true, 11},
        {"15", false, 0}, {"99", false, 0}, {"-1", false, 0}, {"dmxx", false, 0}, {"", false, 0},
    };
    for(const Case &c : cases)
    {
        int m = -5;
        std::string err;
        EXPECT_EQ(resolveVolumeModel(c.text, m, err), c.ok) << c.text;
        if(c.ok)
        {
            EXPECT_EQ(m, c.model) << c.text;
        }
        else
        {
            EXPECT_NE(err.find("--list-models"), std::string::npos) << err;
        }
    }
    // Valid models run from 0 to the count minus one, so the count itself is the first index that
    // must have no name.
    EXPECT_EQ(volumeModelCount(), KORVEL_VolumeModel_Count);
    EXPECT_EQ(volumeModelName(KORVEL_VolumeModel_Count), nullptr);
}

TEST(CliCommon, EmulatorsByIdOrName)
{
    const std::vector<EmulatorInfo> &list = emulators();
    // Stops here when the list is empty, since the next line reads its first entry.
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].id, 0);
    for(const EmulatorInfo &e : list)
    {
        int id = -1;
        std::string err;
        EXPECT_TRUE(resolveEmulator(std::to_string(e.id).c_str(), id, err));
        EXPECT_EQ(id, e.id);
        // Reset before each lookup, or the id left by the previous spelling could satisfy the next
        // comparison.
        id = -1;
        EXPECT_TRUE(resolveEmulator(e.shortName, id, err)) << e.shortName;
        EXPECT_EQ(id, e.id);
        id = -1;
        EXPECT_TRUE(resolveEmulator(e.name.c_str(), id, err)) << e.name;
        EXPECT_EQ(id, e.id);
        EXPECT_FALSE(e.name.empty());
    }
    for(const char *bad : {"9", "10", "99", "-1", "nukedd", ""})
    {
        int id = -1;
        std::string err;
        EXPECT_FALSE(resolveEmulator(bad, id, err)) << bad;
        EXPECT_NE(err.find("--list-emulators"), std::string::npos) << err;
    }
}

TEST(CliCommon, BanksByNumberNameInstalledOrFile)
{
    KORVEL_REQUIRE_BANK_DB();
    const int count = kvl_getBanksCount();
    // The rows below need at least one embedded bank: they use index 0 and count - 1, and the next
    // line reads the first name.
    ASSERT_GT(count, 0);
    const char *first = kvl_getBankNames()[0];

    // The process id keeps test processes running at the same time out of each other's directory.
    std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                      "/korvel_cli_banks_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0755);
    std::string installed = dir + "/mybank.fmbk";
    // The temporary stream closes at the end of this statement, so the byte is on disk before any
    // lookup. It is enough for resolveBank, while applyBank must refuse it further down.
    std::ofstream(installed) << "x";
    ::setenv("KORVEL_BANK_PATH", ("/nonexistent:" + dir).c_str(), 1);

    // text is a std::string because some rows are built from temporaries that a plain pointer
    // would outlive. number is compared for embedded banks only, path for files only.
    struct Case { std::string text; bool ok; BankChoice::Kind kind; int number; std::string path; };
    const Case cases[] = {
        {"0", true, BankChoice::Embedded, 0, ""},
        {std::to_string(count - 1), true, BankChoice::Embedded, count - 1, ""},
        {first, true, BankChoice::Embedded, 0, ""},
        {"mybank", true, BankChoice::File, 0, installed},
        {installed, true, BankChoice::File, 0, installed},
        {std::to_string(count), false, BankChoice::Default, 0, ""},
        {"-1", false, BankChoice::Default, 0, ""},
        {"nosuchbank", false, BankChoice::Default, 0, ""},
        {"/nonexistent/x.wopl", false, BankChoice::Default, 0, ""},
        {dir, false, BankChoice::Default, 0, ""},
    };
    for(const Case &c : cases)
    {
        BankChoice b;
        std::string err;
        EXPECT_EQ(resolveBank(c.text.c_str(), b, err), c.ok) << c.text << ": " << err;
        if(!c.ok)
        {
            EXPECT_FALSE(err.empty());
            continue;
        }
        EXPECT_EQ(b.kind, c.kind) << c.text;
        if(c.kind == BankChoice::Embedded)
        {
            EXPECT_EQ(b.number, c.number) << c.text;
        }
        else
        {
            EXPECT_EQ(b.path, c.path) << c.text;
        }
    }
    // Must run while KORVEL_BANK_PATH is still set. The list holds "mybank", without directory or
    // extension.
    std::vector<std::string> names = installedBanks();
    EXPECT_NE(std::find(names.begin(), names.end(), "mybank"), names.end());

    // A file that is no bank fails when applied, with the library's reason.
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    BankChoice b;
    std::string err;
    ASSERT_TRUE(resolveBank("mybank", b, err));
    EXPECT_EQ(applyBank(p, b, err), -1);
    // rfind with position 0 tests for a prefix, so the library's reason after the colon may be
    // worded freely.
    EXPECT_EQ(err.rfind("cannot load bank " + installed + ": ", 0), 0u) << err;
    kvl_close(p);

    ::unsetenv("KORVEL_BANK_PATH");
    // The file goes first because rmdir removes only an empty directory.
    std::remove(installed.c_str());
    ::rmdir(dir.c_str());
}

TEST(CliCommon, CommonOptionValues)
{
    // result is 1 for an option that was taken, -1 for a refused value and 0 for a code that is no
    // common option.
    struct Case { int code; const char *arg; int result; };
#ifdef KORVEL_NO_FAST_CORE
    // The 'e' row needs an emulator that this build contains, so the name depends on the fast
    // core.
    const char *const present = "nuked-opl2";
#else
    const char *const present = "opal";
#endif
    const Case cases[] = {
        {'c', "2", 1},   {'c', "0", -1},  {'c', "101", -1}, {'c', "x", -1},
        {'4', "0", 1},   {'4', "-1", -1}, {'r', "48000", 1}, {'r', "100", -1},
        {'r', "44.1k", -1}, {'m', "apogee", 1}, {'m', "99", -1}, {'e', present, 1},
        {'q', NULL, 1},  {'v', NULL, 1},  {'x', NULL, 0},
    };
    for(const Case &c : cases)
    {
        CommonOptions o;
        bool listed = false;
        std::string err;
        EXPECT_EQ(handleCommonOption(c.code, c.arg, o, listed, err), c.result)
            << (char)c.code << " " << (c.arg ? c.arg : "");
        // Error text and -1 go together both ways: the unknown 'x' returns 0 and must leave err
        // empty.
        EXPECT_EQ(c.result == -1, !err.empty()) << err;
        EXPECT_FALSE(listed);
    }
}
