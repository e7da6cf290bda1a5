// Counts what the bank file module allocates: a file that cannot hold the
// counts in its header must fail before anything is allocated for them.
// Linked with -Wl,--wrap=calloc, so only the module's own calls are counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fmbk_file.h"

namespace {
size_t g_callocBytes = 0;
size_t g_callocCalls = 0;
}

extern "C" void *__real_calloc(size_t n, size_t size);
extern "C" void *__wrap_calloc(size_t n, size_t size)
{
    ++g_callocCalls;
    g_callocBytes += n * size;
    return __real_calloc(n, size);
}

namespace {

std::vector<uint8_t> header(uint16_t version, uint16_t melodic, uint16_t percussion)
{
    std::vector<uint8_t> b(19, 0);
    std::memcpy(b.data(), "FMBK3-BANK", 11);
    b[11] = (uint8_t)version;
    b[13] = (uint8_t)(melodic >> 8);
    b[14] = (uint8_t)melodic;
    b[15] = (uint8_t)(percussion >> 8);
    b[16] = (uint8_t)percussion;
    return b;
}

void resetCounts()
{
    g_callocBytes = 0;
    g_callocCalls = 0;
}

} // namespace

TEST(FmbkAlloc, CountsBeyondTheDataAllocateNothing)
{
    for(uint16_t version = 1; version <= 3; ++version)
    {
        std::vector<uint8_t> b = header(version, 0xFFFF, 0xFFFF);
        resetCounts();
        int err = 0;
        EXPECT_EQ(FMBK_LoadBankFromMem(b.data(), b.size(), &err), nullptr);
        EXPECT_EQ(err, 2);
        EXPECT_EQ(g_callocCalls, 0u) << "version " << version;
    }
}

TEST(FmbkAlloc, EveryTruncationFailsWithoutAllocating)
{
    std::vector<uint8_t> b = header(3, 1, 1);
    b.resize(19 + 2 * (34 + 128 * 66), 0);
    for(size_t len = 0; len < b.size(); ++len)
    {
        resetCounts();
        int err = 0;
        ASSERT_EQ(FMBK_LoadBankFromMem(b.data(), len, &err), nullptr);
        ASSERT_EQ(err, 2) << len;
        ASSERT_EQ(g_callocCalls, 0u) << len;
    }
    resetCounts();
    int err = 0;
    FMBKFile *f = FMBK_LoadBankFromMem(b.data(), b.size(), &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_callocBytes, sizeof(FMBKFile) + 2 * sizeof(FMBKBank)) << "only what the file holds";
    FMBK_Free(f);
}
