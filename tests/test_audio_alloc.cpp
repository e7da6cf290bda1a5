// SPDX-License-Identifier: MIT
// Audio generation never allocates: rendering a playing song in every sample
// format, and real-time rendering, with the global allocator counted.
#include <gtest/gtest.h>
#include "korvel_components.h"

#include <korvel.h>

#include "counting_allocator.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

TEST(AudioAlloc, PlayAndGenerateDoNotAllocate)
{
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/examples/sample_song.mid", std::ios::binary);
    std::string song((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(song.empty());

    for(int emulator : {KORVEL_EMU_NUKED_OPL3, KORVEL_EMU_DOSBOX_OPL3, KORVEL_EMU_YMFM_OPL2})
    {
        if(kvl_emulatorMissingText(emulator))
            continue; // left out of this build
        KVL_Player *p = kvl_init(44100);
        ASSERT_EQ(kvl_switchEmulator(p, emulator), 0);
        ASSERT_EQ(kvl_setNumChips(p, 4), 0);
        ASSERT_EQ(kvl_openData(p, song.data(), song.size()), 0) << kvl_errorInfo(p);
        std::vector<uint8_t> l(8 * 4096), r(8 * 4096);
        std::vector<short> buf(4096);
        // Warm up: the first notes report missing instruments, which may allocate.
        for(int i = 0; i < 20; ++i)
            kvl_play(p, (int)buf.size(), buf.data());
        {
            CountScope scope;
            for(int i = 0; i < 200; ++i)
                kvl_play(p, (int)buf.size(), buf.data());
            for(int type = 0; type < KORVEL_SampleType_Count; ++type)
            {
                KORVEL_AudioFormat f = {type, type == KORVEL_SampleType_F64 ? 8u : 4u,
                                        type == KORVEL_SampleType_F64 ? 8u : 4u};
                kvl_playFormat(p, 4096, l.data(), r.data(), &f);
            }
            kvl_rt_noteOn(p, 3, 64, 100);
            kvl_generate(p, (int)buf.size(), buf.data());
            kvl_rt_noteOff(p, 3, 64);
            kvl_generate(p, (int)buf.size(), buf.data());
            EXPECT_EQ(g_allocations, 0u) << "emulator " << emulator;
        }
        kvl_close(p);
    }
}
