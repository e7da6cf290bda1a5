// SPDX-License-Identifier: MIT
// The engine driven the way a host drives it: through the C interface, with
// the default emulator and the embedded bank.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "korvel.h"

namespace
{
struct Hooks
{
    int starts = 0;
    int stops = 0;
    // -1 means that no hook call has come yet, since 0 is a real chip channel.
    int lastChannel = -1;
};

void noteHook(void *user, int chipChannel, int, int, int pressure, double)
{
    Hooks *h = static_cast<Hooks *>(user);
    if(pressure > 0)
        ++h->starts;
    else if(pressure == 0)
        ++h->stops;
    // Stored for a negative pressure as well, which counts as neither a start nor a stop.
    h->lastChannel = chipChannel;
}

class EngineApiTest : public ::testing::Test
{
protected:
    KVL_Player *h = nullptr;
    // The player holds this address as the hook's user pointer. As a fixture member it outlives
    // the player, which TearDown closes first.
    Hooks hooks;

    void SetUp() override
    {
        h = kvl_init(44100);
        ASSERT_NE(h, nullptr);
        kvl_setNoteHook(h, &noteHook, &hooks);
    }
    void TearDown() override { kvl_close(h); }

    std::string describe()
    {
        char text[256];
        kvl_describeChannels(h, text, NULL, sizeof(text));
        return text;
    }

    // Peak of the last `frames` frames of a render of `seconds`.
    int renderPeakOfTail(double seconds, size_t frames)
    {
        // 4096 samples are 2048 stereo frames; kvl_generate takes the sample count, hence n * 2
        // below.
        std::vector<int16_t> buf(4096);
        // Counted in frames: 0.2 seconds are 8820, rendered as four blocks of 2048 and one of 628.
        size_t total = (size_t)(seconds * 44100.0);
        std::vector<int16_t> tail;
        while(total > 0)
        {
            size_t n = total < 2048 ? total : 2048;
            kvl_generate(h, (int)(n * 2), buf.data());
            tail.insert(tail.end(), buf.begin(), buf.begin() + n * 2);
            // Dropping the oldest samples after each block keeps the buffer small and leaves just
            // the end of the render, where a decaying note is quietest.
            if(tail.size() > frames * 2)
                tail.erase(tail.begin(), tail.end() - frames * 2);
            total -= n;
        }
        int peak = 0;
        for(int16_t s : tail)
            peak = std::max(peak, std::abs((int)s));
        return peak;
    }
};
}

TEST_F(EngineApiTest, NoteOnThroughTheInterface)
{
    EXPECT_EQ(kvl_rt_noteOn(h, 1, 60, 100), 1);
    EXPECT_EQ(hooks.starts, 1);
    EXPECT_EQ(describe()[0], '+');
    kvl_rt_noteOff(h, 1, 60);
    EXPECT_EQ(hooks.stops, 1);
    EXPECT_EQ(describe()[0], '-');
    // A note-on with velocity 0 is a note-off in MIDI, so no note starts and the result is 0.
    EXPECT_EQ(kvl_rt_noteOn(h, 1, 60, 0), 0);
    EXPECT_EQ(kvl_rt_noteOn(NULL, 1, 60, 100), 0);
}

TEST_F(EngineApiTest, RawRegisterWritesAreChecked)
{
    EXPECT_EQ(kvl_rt_rawOPL3(h, 0, 0x105, 1), 1);
    // The player starts with two chips, 0 and 1, so index 2 is the first one refused.
    EXPECT_EQ(kvl_rt_rawOPL3(h, 2, 0x105, 1), 0);
    EXPECT_EQ(kvl_rt_rawOPL3(h, 0, 0x200, 1), 0);
    EXPECT_EQ(kvl_rt_rawOPL3(h, -1, 0x20, 1), 0);
}

TEST_F(EngineApiTest, ReservedChannels)
{
    // A chip index out of range gives -2, a null player -1 and success 0.
    EXPECT_EQ(kvl_reserveChipChannels(h, -1, 4), -2);
    EXPECT_EQ(kvl_reserveChipChannels(NULL, 0, 4), -1);
    EXPECT_EQ(kvl_reserveChipChannels(h, 2, 4), -2);
    // Bit 0 stands for chip channel 0, so the note below has to land on another one.
    EXPECT_EQ(kvl_reserveChipChannels(h, 0, 1), 0);
    EXPECT_EQ(kvl_getReservedChipChannels(h, 0), 1);
    EXPECT_EQ(kvl_getReservedChipChannels(h, -1), 0);
    EXPECT_EQ(kvl_rt_noteOn(h, 0, 60, 100), 1);
    EXPECT_NE(hooks.lastChannel, 0);
    // The argument is a mask: -1 is every channel, not a negative count.
    ASSERT_EQ(kvl_reserveChipChannels(h, 0, -1), 0);
    ASSERT_EQ(kvl_reserveChipChannels(h, 1, -1), 0);
    EXPECT_EQ(kvl_getReservedChipChannels(h, 0), -1);
    // With both chips wholly reserved, no channel is left and the note is refused.
    EXPECT_EQ(kvl_rt_noteOn(h, 0, 62, 100), 0);
}

TEST_F(EngineApiTest, SysExResults)
{
    static const uint8_t gmOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    // The closing 0xF7 is absent, so the message is refused with 0; -1 is kept for a null player.
    static const uint8_t cut[] = {0xF0, 0x7E, 0x7F, 0x09};
    EXPECT_EQ(kvl_rt_systemExclusive(h, gmOn, sizeof(gmOn)), 1);
    EXPECT_EQ(kvl_rt_systemExclusive(h, cut, sizeof(cut)), 0);
    EXPECT_EQ(kvl_rt_systemExclusive(NULL, gmOn, sizeof(gmOn)), -1);
}

TEST_F(EngineApiTest, NoStuckNoteAfterPanic)
{
    // Pedal-held, repeated and drum notes, then a panic: the output dies away.
    kvl_rt_controllerChange(h, 0, 64, 127);
    for(int k = 0; k < 6; ++k)
    {
        kvl_rt_noteOn(h, 0, (uint8_t)(48 + k * 4), 110);
        // Striking a key that already sounds covers the repeated note, which panic must also
        // clear.
        kvl_rt_noteOn(h, 0, (uint8_t)(48 + k * 4), 110);
        kvl_rt_noteOn(h, 9, (uint8_t)(36 + k), 110);
    }
    for(int k = 0; k < 6; ++k)
        kvl_rt_noteOff(h, 0, (uint8_t)(48 + k * 4));
    // The pedal still holds the released keys. A silent render here would make the check after the
    // panic meaningless.
    ASSERT_GT(renderPeakOfTail(0.2, 512), 0);

    kvl_panic(h);
    const std::string d = describe();
    EXPECT_EQ(d.find_first_not_of('-'), std::string::npos) << d;
    // Released voices at full attenuation leave the core's floor of a few
    // units; a stuck voice would stay in the thousands.
    EXPECT_LT(renderPeakOfTail(4.0, 2048), 64);
}

TEST_F(EngineApiTest, FewerChipsWhileNotesSoundLeavesNothingBehind)
{
    ASSERT_EQ(kvl_setNumChips(h, 3), 0);
    // 0x7FFFFF sets 23 bits, all channels of one chip. With chips 0 and 1 closed, the notes must
    // go to chip 2, whose channels start at 2 * 23 = 46.
    ASSERT_EQ(kvl_reserveChipChannels(h, 0, 0x7FFFFF), 0);
    ASSERT_EQ(kvl_reserveChipChannels(h, 1, 0x7FFFFF), 0);
    kvl_rt_noteOn(h, 0, 60, 100);
    kvl_rt_noteOn(h, 0, 60, 100);
    EXPECT_GE(hooks.lastChannel, 46);
    // Removes the chip on which both notes sound. The calls that follow name those notes again, so
    // no link to the lost chip may remain in the MIDI channel.
    ASSERT_EQ(kvl_setNumChips(h, 1), 0);
    kvl_rt_noteOff(h, 0, 60);
    kvl_rt_noteOff(h, 0, 60);
    kvl_rt_pitchBend(h, 0, 9000);
    kvl_panic(h);
    std::vector<int16_t> buf(2048);
    EXPECT_EQ(kvl_generate(h, (int)buf.size(), buf.data()), (int)buf.size());
}
