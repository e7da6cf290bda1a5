// SPDX-License-Identifier: MIT
// Skips for builds that leave a component out (KORVEL_WITH_*=OFF): a test
// that needs it ends as skipped with the reason, in full builds nothing
// changes.
#ifndef KORVEL_TESTS_COMPONENTS_H
#define KORVEL_TESTS_COMPONENTS_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "chips/chip_registry.h"

#define KORVEL_REQUIRE_EMULATOR(id)                                          \
    do                                                                       \
    {                                                                        \
        if(const char *missing_ = kvl_emulatorMissingText(id))               \
            GTEST_SKIP() << missing_;                                        \
    } while(0)

#ifdef KORVEL_NO_GAME_FORMATS
#define KORVEL_GAME_FORMATS_MISSING "this build reads MIDI and RMI only (KORVEL_WITH_GAME_FORMATS=OFF)"
#define KORVEL_REQUIRE_GAME_FORMATS() GTEST_SKIP() << KORVEL_GAME_FORMATS_MISSING
// Skips unless the file's name ends in .mid, .midi or .rmi (any case).
#define KORVEL_REQUIRE_READER_FOR(name)                                      \
    do                                                                       \
    {                                                                        \
        std::string n_(name);                                                \
        for(char &c_ : n_)                                                   \
            c_ = (char)std::tolower((unsigned char)c_);                      \
        const size_t dot_ = n_.rfind('.');                                   \
        const std::string ext_ = dot_ == std::string::npos ? "" : n_.substr(dot_); \
        if(ext_ != ".mid" && ext_ != ".midi" && ext_ != ".rmi")              \
            GTEST_SKIP() << KORVEL_GAME_FORMATS_MISSING;                     \
    } while(0)
#else
#define KORVEL_REQUIRE_GAME_FORMATS() do { } while(0)
#define KORVEL_REQUIRE_READER_FOR(name) do { } while(0)
#endif

#ifdef KORVEL_NO_BANK_DB
#define KORVEL_REQUIRE_BANK_DB() GTEST_SKIP() << "this build has no embedded banks (KORVEL_WITH_BANK_DB=OFF)"
#else
#define KORVEL_REQUIRE_BANK_DB() do { } while(0)
#endif

#endif
