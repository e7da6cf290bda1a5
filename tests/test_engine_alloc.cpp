// SPDX-License-Identifier: MIT
// Note-on, note-off, controllers and ticks never allocate: every operator
// new of this program is counted while the engine works.
#include "test_engine_fixture.h"


#include "counting_allocator.h"

namespace
{
size_t g_noteHookCalls = 0;
size_t g_debugCalls = 0;

// Both hooks only bump a counter, so reporting a note or a message adds no allocation to the
// count.
void countingNoteHook(void *, int, int, int, int, double) { ++g_noteHookCalls; }
void countingDebugHook(void *, const char *, ...) { ++g_debugCalls; }

}

class EngineAllocTest : public EngineTest
{
protected:
    void SetUp() override
    {
        build(2, 2, CHIPTYPE_OPL3, false);
        g_debugCalls = 0;
        mp->onNoteHook = &countingNoteHook;
        mp->onDebugMessage = &countingDebugHook;
    }

    // Every chip channel busy, pedals, glide, vibrato and bends.
    void busyWorkload(unsigned rounds)
    {
        static const uint8_t gmOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
        static const uint8_t mv[] = {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x60, 0xF7};
        for(unsigned r = 0; r < rounds; ++r)
        {
            for(uint8_t ch = 0; ch < 16; ++ch)
            {
                mp->realTime_PatchChange(ch, (uint8_t)(ch % 3 == 0 ? kProgOther : ch % 3));
                mp->realTime_Controller(ch, 1, 64);
                mp->realTime_Controller(ch, 5, 10);
                mp->realTime_Controller(ch, 65, 127);
                // Even rounds send 0 and odd rounds 127, so notes kept by the pedal in round 1 are
                // let go at the start of round 2.
                mp->realTime_Controller(ch, 64, (r & 1) ? 127 : 0);
                // 16 channels with 8 keys each make 128 note-ons a round, far more than two chips
                // can voice, so the paths that take over or refuse a channel run too.
                for(uint8_t k = 0; k < 8; ++k)
                    mp->realTime_NoteOn(ch, (uint8_t)(40 + k * 5 + r), (uint8_t)(60 + k));
                mp->realTime_PitchBend(ch, (uint16_t)(8192 + r * 100));
                // Key 45 is struck in round 0 (k = 1) and round 5 (k = 0); in the rounds between,
                // the pressure goes to a key that was not just played.
                mp->realTime_NoteAfterTouch(ch, 45, 20);
                mp->realTime_ChannelAfterTouch(ch, 10);
            }
            for(int t = 0; t < 20; ++t)
                mp->TickIterators(512.0 / 44100.0);
            for(uint8_t ch = 0; ch < 16; ++ch)
            {
                // The key formula must match the note-on loop, r included, or notes would pile up
                // from round to round.
                for(uint8_t k = 0; k < 8; ++k)
                    mp->realTime_NoteOff(ch, (uint8_t)(40 + k * 5 + r));
                mp->realTime_Controller(ch, 66, 127);
                mp->realTime_Controller(ch, 66, 0);
            }
            mp->realTime_SysEx(mv, sizeof(mv));
            mp->realTime_Controller(3, 121, 0);
            mp->realTime_Controller(4, 123, 0);
            mp->realTime_Controller(5, 120, 0);
        }
        mp->realTime_panic();
        mp->realTime_SysEx(gmOn, sizeof(gmOn));
        mp->realTime_ResetState();
    }
};

TEST_F(EngineAllocTest, NotesControllersAndTicksDoNotAllocate)
{
    size_t allocations;
    {
        CountScope scope;
        busyWorkload(6);
        // Copied while the scope is open and checked after it, so memory taken by the test macros
        // stays out of the result.
        allocations = g_allocations;
    }
    EXPECT_EQ(allocations, 0u);
    // Without this, a workload that played no note would pass with zero allocations.
    EXPECT_GT(g_noteHookCalls, 0u);
}

TEST_F(EngineAllocTest, ArpeggioDoesNotAllocate)
{
    mp->setup.autoArpeggio = true;
    size_t allocations;
    {
        CountScope scope;
        busyWorkload(4);
        allocations = g_allocations;
    }
    EXPECT_EQ(allocations, 0u);
}

TEST_F(EngineAllocTest, OnlyTheFirstMissingReportAllocates)
{
    mp->realTime_Controller(0, 0, 20); // a melodic bank that does not exist
    size_t first;
    size_t again;
    {
        CountScope scope;
        mp->realTime_NoteOn(0, 60, 100);
        first = g_allocations;
        // Zeroed in mid-scope to measure the repeat apart from the first report.
        g_allocations = 0;
        mp->realTime_NoteOff(0, 60);
        mp->realTime_NoteOn(0, 60, 100);
        mp->realTime_NoteOff(0, 60);
        again = g_allocations;
    }
    EXPECT_GE(first, 1u);
    EXPECT_EQ(again, 0u);
    // Two note-ons hit the missing bank, yet one report is made.
    EXPECT_EQ(g_debugCalls, 1u);
}
