// SPDX-License-Identifier: MIT
// Running out of memory in the middle of a music load, in every reader: the
// readers and the sequencer allocate with malloc, calloc and realloc, the
// engine with operator new (which comes to malloc too). A failed load must
// say it ran out of memory. This executable
// takes over the C allocator to fail one allocation at a time. Sanitizer
// builds keep their own allocator, so there the test is skipped.
#include <gtest/gtest.h>
#include "korvel_components.h"

#include <korvel.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
#define KVL_MALLOC_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KVL_MALLOC_HOOK 0
#endif
#endif
#if !defined(KVL_MALLOC_HOOK) && defined(__GLIBC__)
#define KVL_MALLOC_HOOK 1
#endif
#ifndef KVL_MALLOC_HOOK
#define KVL_MALLOC_HOOK 0
#endif

namespace
{
// With g_failIn > 0, the g_failIn-th allocation from now on fails, once.
long g_failIn = 0;
long g_failures = 0;

[[maybe_unused]] bool failNow()
{
    if(g_failIn > 0 && --g_failIn == 0)
    {
        ++g_failures;
        return true;
    }
    return false;
}
} // namespace

#if KVL_MALLOC_HOOK
// glibc's own entry points; an executable may define malloc and friends.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);

extern "C" void *malloc(size_t size)
{
    return failNow() ? nullptr : __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    return failNow() ? nullptr : __libc_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t size)
{
    return failNow() ? nullptr : __libc_realloc(p, size);
}
#endif

namespace
{
const long kRate = 44100;

struct Player
{
    KVL_Player *p;
    Player() : p(kvl_init(kRate)) {}
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
};

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int peakOf(KVL_Player *p, long frames)
{
    std::vector<short> out(2048);
    int peak = 0;
    for(long done = 0; done < frames;)
    {
        const int got = kvl_play(p, (int)out.size(), out.data());
        if(got <= 0)
            break;
        for(int i = 0; i < got; ++i)
            peak = std::max(peak, std::abs((int)out[(size_t)i]));
        done += got / 2;
    }
    return peak;
}

struct LoadCase
{
    const char *file;
    int track; // song number for multi-song files, -1 to leave it
};

// One fixture of every reader: SMF, RIFF-less multi-song XMI, MUS, HMI, HMP,
// CMF, GMF, RSXX, IMF and KLM.
const LoadCase kLoads[] = {
    { "tests/data/sequencer/seeds/type1.mid", -1 }, { "tests/data/formats/songs.xmi", 1 },
    { "tests/data/formats/basic.mus", -1 },        { "tests/data/formats/basic.hmi", -1 },
    { "tests/data/formats/basic.hmp", -1 },        { "tests/data/formats/basic.cmf", -1 },
    { "tests/data/formats/basic.gmf", -1 },        { "tests/data/formats/basic.rsx", -1 },
    { "tests/data/formats/basic.imf", -1 },        { "tests/data/formats/basic.klm", -1 },
};

} // namespace

class MallocFailure : public ::testing::TestWithParam<LoadCase>
{
};

// Each allocation of the load fails in turn: the load either reports an
// error or copes, never crashes, and the same player then loads the file
// and plays it.
TEST_P(MallocFailure, LoadSurvivesEveryFailedAllocation)
{
    if(!KVL_MALLOC_HOOK)
        GTEST_SKIP() << "sanitizer build or no glibc: the C allocator cannot be taken over";
    const LoadCase &c = GetParam();
    KORVEL_REQUIRE_READER_FOR(c.file);
    const std::vector<unsigned char> song = readFile(std::string(KORVEL_SOURCE_DIR) + "/" + c.file);
    ASSERT_FALSE(song.empty()) << c.file;
    long n = 1;
    for(;; ++n)
    {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Player p;
        ASSERT_NE(p.p, nullptr);
        if(c.track >= 0)
            kvl_selectSongNum(p, c.track);
        g_failures = 0;
        g_failIn = n;
        const int rc = kvl_openData(p, song.data(), (unsigned long)song.size());
        g_failIn = 0;
        if(g_failures == 0)
        {
            EXPECT_EQ(rc, 0) << kvl_errorInfo(p);
            break;
        }
        if(rc != 0)
        {
            // The text says what happened, not that the file is broken.
            std::string text = kvl_errorInfo(p);
            for(char &ch : text)
                ch = (char)std::tolower((unsigned char)ch);
            EXPECT_NE(text.find("out of memory"), std::string::npos) << kvl_errorInfo(p);
        }
        peakOf(p, 4096);
        ASSERT_EQ(kvl_openData(p, song.data(), (unsigned long)song.size()), 0) << kvl_errorInfo(p);
        EXPECT_GT(peakOf(p, kRate / 2), 0);
        ASSERT_LT(n, 20000);
    }
    EXPECT_GT(n, 1) << "a load allocates";
}

INSTANTIATE_TEST_SUITE_P(Readers, MallocFailure, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase> &info) {
                             std::string name = std::strrchr(info.param.file, '/') + 1;
                             for(char &ch : name)
                                 if(!std::isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });
