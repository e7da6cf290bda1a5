// SPDX-License-Identifier: MIT
// Players on several threads at once: the library-wide error text is kept per
// thread, and players share no hidden state. Built under ThreadSanitizer by
// tools/ci/tsan.sh.
#include <gtest/gtest.h>

#include <korvel.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{
const int kThreads = 8;

// A short tune played through the real-time calls.
void playSome(KVL_Player *p, int seed, std::vector<short> &out)
{
    out.assign(2 * 2048, 0);
    for(int i = 0; i < 4; ++i)
    {
        kvl_rt_noteOn(p, (uint8_t)(seed % 16), (uint8_t)(48 + 3 * i + seed), 100);
        kvl_generate(p, 1024, out.data() + 1024 * i);
    }
}
} // namespace

TEST(Threads, GlobalErrorTextIsPerThread)
{
    std::atomic<int> bad(0);
    std::vector<std::thread> threads;
    for(int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &bad] {
            char want[128];
            for(int i = 0; i < 2000; ++i)
            {
                // Each thread fails with its own rate, so a text seen from
                // another thread would show.
                const long rate = 10 + t;
                if(kvl_init(rate) != nullptr)
                    ++bad;
                std::snprintf(want, sizeof(want), "sample rate %ld is", rate);
                if(std::string(kvl_errorString()).find(want) == std::string::npos)
                    ++bad;
                if(kvl_openData(nullptr, "x", 1) != -1 ||
                   std::string(kvl_errorInfo(nullptr)) != "Can't load file: KORVEL is not initialized")
                    ++bad;
            }
        });
    for(std::thread &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Threads, PlayersOnThreadsRenderAsAlone)
{
    std::vector<std::vector<short>> alone(kThreads), together(kThreads);
    for(int t = 0; t < kThreads; ++t)
    {
        KVL_Player *p = kvl_init(44100);
        ASSERT_NE(p, nullptr);
        kvl_switchEmulator(p, t % 2 ? KORVEL_EMU_NUKED_OPL3_FAST : KORVEL_EMU_NUKED_OPL3);
        playSome(p, t, alone[t]);
        kvl_close(p);
    }
    std::vector<std::thread> threads;
    for(int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &together] {
            KVL_Player *p = kvl_init(44100);
            if(!p)
                return;
            kvl_switchEmulator(p, t % 2 ? KORVEL_EMU_NUKED_OPL3_FAST : KORVEL_EMU_NUKED_OPL3);
            playSome(p, t, together[t]);
            kvl_close(p);
        });
    for(std::thread &th : threads)
        th.join();
    for(int t = 0; t < kThreads; ++t)
        EXPECT_EQ(alone[t], together[t]) << "thread " << t;
}
