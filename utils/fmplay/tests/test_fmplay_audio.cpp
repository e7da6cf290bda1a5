// SPDX-License-Identifier: MIT
// fmplay's audio callback driven directly: events split the render at their
// frames, nothing allocates, pausing fades and holds the position.
#include <gtest/gtest.h>

#include "../../../tests/counting_allocator.h"
#include "fmplay_audio.h"

#include <thread>
#include <vector>

using namespace fmplay;

namespace
{

const long kRate = 44100;
const int kFrames = 512;

KVL_Player *synth()
{
    KVL_Player *p = kvl_init(kRate);
    kvl_setNumChips(p, 1);
    return p;
}

void pullInto(std::vector<int16_t> &out)
{
    Audio::callback(nullptr, reinterpret_cast<Uint8 *>(out.data()), (int)out.size() * 2);
}

std::vector<int16_t> pull(int frames = kFrames)
{
    std::vector<int16_t> out(2 * (size_t)frames, 0x55);
    pullInto(out);
    return out;
}

MidiEvent event(std::initializer_list<uint8_t> bytes, uint64_t ns)
{
    MidiEvent e;
    e.ns = ns;
    for(uint8_t b : bytes)
        e.data[e.len++] = b;
    return e;
}

struct AudioTest : ::testing::Test
{
    void TearDown() override
    {
        g_audio.store(nullptr);
        g_idleFrames.store(0);
    }
};

} // namespace

// Each event sounds from the frame its arrival time gives, inside the buffer:
// the output equals a render cut at those frames by hand.
TEST_F(AudioTest, EventsSplitTheRenderAtTheirFrames)
{
    if(kvl_getBanksCount() == 0)
        GTEST_SKIP() << "this build has no embedded banks (KORVEL_WITH_BANK_DB=OFF)";
    KVL_Player *live = synth();
    KVL_Player *twin = synth();
    Audio a(live, true, kRate, kFrames);
    g_audio.store(&a);

    std::vector<int16_t> want(2 * kFrames);
    // The first buffer sets the clock: events are placed by their time after
    // its start, which comes a moment after `base`.
    const uint64_t base = nowNs();
    pull();
    kvl_generate(twin, 2 * kFrames, want.data());

    // Stamped 3 ms and 7 ms after `base`: frames 132 and 308 of the next
    // buffer, less the moment.
    a.midi[0].push(event({0xC0, 16}, base + 3000000));
    a.midi[0].push(event({0x90, 69, 100}, base + 3000000));
    a.midi[1].push(event({0x90, 76, 100}, base + 7000000));
    std::vector<int16_t> got = pull();

    Applied ap[3];
    for(Applied &x : ap)
        ASSERT_TRUE(a.applied.pop(x));
    const int f1 = (int)(ap[0].frame - kFrames), f2 = (int)(ap[2].frame - kFrames);
    EXPECT_EQ(ap[1].frame, ap[0].frame);
    EXPECT_LE(f1, 132);
    EXPECT_GE(f1, 100);
    EXPECT_NEAR(f2 - f1, 176, 2); // 4 ms apart
    EXPECT_EQ(ap[2].data[1], 76);

    kvl_generate(twin, 2 * f1, want.data());
    kvl_rt_patchChange(twin, 0, 16);
    kvl_rt_noteOn(twin, 0, 69, 100);
    kvl_generate(twin, 2 * (f2 - f1), want.data() + 2 * f1);
    kvl_rt_noteOn(twin, 0, 76, 100);
    kvl_generate(twin, 2 * (kFrames - f2), want.data() + 2 * f2);
    EXPECT_EQ(got, want);
    bool sound = false;
    for(int i = 2 * f1; i < 2 * kFrames; ++i)
        sound |= got[(size_t)i] != got[0];
    EXPECT_TRUE(sound);
    kvl_close(twin);
    kvl_close(live);
}

// Playing, seeking, tempo, loop, pause and a player taken over: no allocation
// inside the callback.
TEST_F(AudioTest, CallbackNeverAllocates)
{
    KVL_Player *p = synth();
    KVL_Player *next = synth();
    Audio a(p, true, kRate, kFrames);
    g_audio.store(&a);
    std::vector<int16_t> buf(2 * kFrames);
    pullInto(buf);
    {
        CountScope scope;
        for(int i = 0; i < 40; ++i)
        {
            const uint64_t t = nowNs();
            a.midi[0].push(event({0x90, (uint8_t)(40 + i), 100}, t));
            a.midi[1].push(event({0xB0, 7, (uint8_t)(i * 3)}, t + 1000000));
            a.midi[0].push(event({0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x50, 0xF7}, t + 2000000));
            if(i == 20)
                a.commands.push(Command{C_Swap, 0, next});
            a.commands.push(Command{C_Tempo, 1.0 + i / 100.0, nullptr});
            pullInto(buf);
        }
    }
    EXPECT_EQ(g_allocations, 0u);
    KVL_Player *old = nullptr;
    ASSERT_TRUE(a.retired.pop(old));
    EXPECT_EQ(old, p);
    EXPECT_EQ(a.status.latest()->generation, 1u);
    kvl_close(old);
    kvl_close(next);
}

TEST_F(AudioTest, SongPlaybackNeverAllocates)
{
    const char *song = KORVEL_SOURCE_DIR "/examples/sample_song.mid";
    KVL_Player *p = synth();
    ASSERT_EQ(kvl_openFile(p, song), 0);
    KVL_Player *next = synth();
    ASSERT_EQ(kvl_openFile(next, song), 0);
    Audio a(p, false, kRate, kFrames);
    g_audio.store(&a);
    std::vector<int16_t> buf(2 * kFrames);
    pullInto(buf);
    {
        CountScope scope;
        const Command cmds[] = {{C_Seek, 5, nullptr}, {C_Tempo, 1.5, nullptr}, {C_Loop, 1, nullptr},
                                {C_Pause, 0, nullptr}, {C_Pause, 0, nullptr}, {C_Swap, 0, next},
                                {C_Seek, -3, nullptr}};
        for(const Command &c : cmds)
        {
            a.commands.push(c);
            pullInto(buf);
            pullInto(buf);
        }
    }
    EXPECT_EQ(g_allocations, 0u);
    KVL_Player *old = nullptr;
    ASSERT_TRUE(a.retired.pop(old));
    kvl_close(old);
    kvl_close(next);
}

// Pause fades the buffer out, then holds silence and the position; resuming
// fades in from where it stopped.
TEST_F(AudioTest, PauseFadesAndHoldsThePosition)
{
    KVL_Player *p = synth();
    ASSERT_EQ(kvl_openFile(p, KORVEL_SOURCE_DIR "/examples/sample_song.mid"), 0);
    Audio a(p, false, kRate, kFrames);
    g_audio.store(&a);
    for(int i = 0; i < 100; ++i) // into the music
        pull();
    const double before = a.status.latest()->position;
    a.commands.push(Command{C_Pause, 0, nullptr});
    std::vector<int16_t> fade = pull();
    EXPECT_TRUE(a.status.latest()->paused);
    EXPECT_LE(std::abs(fade[2 * kFrames - 2]), 64); // ends near zero
    const double held = a.status.latest()->position;
    EXPECT_GT(held, before);
    for(int i = 0; i < 5; ++i)
    {
        std::vector<int16_t> quiet = pull();
        EXPECT_EQ(quiet, std::vector<int16_t>(2 * kFrames, 0));
    }
    EXPECT_EQ(a.status.latest()->position, held);
    a.commands.push(Command{C_Pause, 0, nullptr});
    std::vector<int16_t> in = pull();
    EXPECT_FALSE(a.status.latest()->paused);
    EXPECT_EQ(in[0], 0);
    EXPECT_GT(a.status.latest()->position, held);
    kvl_close(p);
}
