// SPDX-License-Identifier: MIT
// The C interface: life cycle, settings with their ranges and texts, errors,
// null handles.
#include <gtest/gtest.h>
#include "korvel_components.h"

#include <korvel.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{
// Owns one handle for the length of a test, so a failed ASSERT, which returns early, still closes
// it. Keep it a local and don't copy it: both copies would close the same handle.
struct Player
{
    KVL_Player *p;
    explicit Player(long rate = 44100) : p(kvl_init(rate)) {}
    ~Player() { kvl_close(p); }
    // Lets a Player be passed straight to the C functions. The gtest macros deduce their
    // argument's type and skip this conversion, which is why the tests below check p.p for null.
    operator KVL_Player *() const { return p; }
};
} // namespace

TEST(Api, VersionAndDefaults)
{
    EXPECT_STREQ(kvl_linkedLibraryVersion(), "1.6.3");
    const KVL_Version *v = kvl_linkedVersion();
    // ASSERT rather than EXPECT, because the next lines dereference the pointer.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 6);
    EXPECT_EQ(v->patch, 3);

    Player p;
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(kvl_getNumChips(p), 2);
    EXPECT_EQ(kvl_getNumChipsObtained(p), 2);
    // Nothing has been requested yet, so the two settings below read back -1 and not a count or
    // mode in use.
    EXPECT_EQ(kvl_getNumFourOpsChn(p), -1);
    EXPECT_EQ(kvl_getChannelAllocMode(p), -1);
    EXPECT_EQ(kvl_getAutoArpeggio(p), 0);
    EXPECT_STREQ(kvl_chipEmulatorName(p), "Nuked OPL3 (v 1.8)");
    EXPECT_STREQ(kvl_emulatorName(), "<kvl_emulatorName() is deprecated! Use kvl_chipEmulatorName() instead!>");
    // A fresh player holds an empty text, not a null pointer, even after the getter calls above.
    EXPECT_STREQ(kvl_errorInfo(p), "");
}

TEST(Api, SampleRateLimits)
{
    struct Case { long rate; bool ok; };
    // The pairs 48/49 and 3181823/3181824 pin both edges: 49 is the lowest rate accepted and
    // 3181823 the highest. Zero and negative rates fail like the ones that are too small.
    const Case cases[] = {{0, false}, {-44100, false}, {48, false}, {49, true}, {8000, true},
                          {44100, true}, {49716, true}, {192000, true}, {3181823, true},
                          {3181824, false}, {4194304, false}};
    for(const Case &c : cases)
    {
        KVL_Player *p = kvl_init(c.rate);
        EXPECT_EQ(p != nullptr, c.ok) << c.rate;
        if(!p)
        {
            // With no player to ask, the reason has to come from the global error text. Only the
            // words "sample rate" are matched, so the rest of the message may change.
            EXPECT_NE(std::string(kvl_errorString()).find("sample rate"), std::string::npos) << c.rate;
        }
        // Also runs for the rejected rates, where p is null, so it relies on closing null being
        // harmless.
        kvl_close(p);
    }
}

TEST(Api, ChipCount)
{
    Player p;
    EXPECT_EQ(kvl_setNumChips(p, 0), -1);
    EXPECT_STREQ(kvl_errorInfo(p), "number of chips may only be 1..100.\n");
    EXPECT_EQ(kvl_setNumChips(p, 101), -1);
    // Neither rejected call, 0 or 101, has disturbed the default of 2.
    EXPECT_EQ(kvl_getNumChips(p), 2);
    EXPECT_EQ(kvl_setNumChips(p, 100), 0);
    EXPECT_EQ(kvl_getNumChips(p), 100);
    EXPECT_EQ(kvl_getNumChipsObtained(p), 100);
    // Shrinking from the maximum must take effect too: the obtained count drops from 100 to 1.
    EXPECT_EQ(kvl_setNumChips(p, 1), 0);
    EXPECT_EQ(kvl_getNumChipsObtained(p), 1);
}

TEST(Api, FourOpChannels)
{
    Player p;
    ASSERT_EQ(kvl_setNumChips(p, 3), 0);
    // Each chip offers six four-op channels, so 3 chips give 3 * 6 = 18. That makes 18 the last
    // valid request and 19 the first refused, and the limit in the error text follows the chip
    // count.
    EXPECT_EQ(kvl_setNumFourOpsChn(p, 18), 0);
    EXPECT_EQ(kvl_getNumFourOpsChn(p), 18);
    EXPECT_EQ(kvl_getNumFourOpsChnObtained(p), 18);
    EXPECT_EQ(kvl_setNumFourOpsChn(p, 19), -1);
    EXPECT_STREQ(kvl_errorInfo(p),
                 "number of four-op channels may only be 0..18 when 3 OPL3 cards are used.\n");
    EXPECT_EQ(kvl_getNumFourOpsChn(p), 18);
    // Negative requests are not refused or normalised: -7 is stored and read back as it is.
    EXPECT_EQ(kvl_setNumFourOpsChn(p, -7), 0);
    EXPECT_EQ(kvl_getNumFourOpsChn(p), -7);

    // A lower chip count lowers a stored request above 6 per chip.
    ASSERT_EQ(kvl_setNumChips(p, 4), 0);
    // 20 fits here because 4 chips allow 24. Going down to 2 chips allows only 12, so both the
    // request and the obtained count become 12.
    ASSERT_EQ(kvl_setNumFourOpsChn(p, 20), 0);
    ASSERT_EQ(kvl_setNumChips(p, 2), 0);
    EXPECT_EQ(kvl_getNumFourOpsChn(p), 12);
    EXPECT_EQ(kvl_getNumFourOpsChnObtained(p), 12);
}

TEST(Api, VolumeModels)
{
    Player p;
    struct Case { int set; int readBack; };
    const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {8, 8}, {14, 14}};
    for(const Case &c : cases)
    {
        kvl_setVolumeRangeModel(p, c.set);
        EXPECT_EQ(kvl_getVolumeRangeModel(p), c.readBack) << c.set;
    }
    // Out of range means automatic: the default bank's model (DMX).
    for(int m : {15, -1, 1000})
    {
        kvl_setVolumeRangeModel(p, m);
        EXPECT_EQ(kvl_getVolumeRangeModel(p), 3) << m;
    }
    // Logarithmic volumes force the native model over a fixed and over the
    // automatic one; off, the configured model comes back.
    for(int m : {5, 0})
    {
        kvl_setVolumeRangeModel(p, m);
        kvl_setLogarithmicVolumes(p, 1);
        EXPECT_EQ(kvl_getVolumeRangeModel(p), 2) << m;
        kvl_setLogarithmicVolumes(p, 0);
        // With m = 5 the fixed model returns as 5; with m = 0 the automatic choice resolves to 3
        // again, as in the loop above.
        EXPECT_EQ(kvl_getVolumeRangeModel(p), m ? m : 3) << m;
    }
}

TEST(Api, Emulators)
{
    Player p;
    // Unknown ids fail whichever cores are built in, so these checks come before the line that may
    // skip.
    EXPECT_EQ(kvl_switchEmulator(p, 9), -1);
    EXPECT_STREQ(kvl_errorInfo(p), "OPL3 MIDI: Unknown emulation core!");
    EXPECT_EQ(kvl_switchEmulator(p, 10), -1);
    EXPECT_EQ(kvl_switchEmulator(p, -1), -1);
    EXPECT_EQ(kvl_switchEmulator(p, 14), -1);
    // Skipping returns from the test, so without core 13 nothing below runs, including the serial
    // and DOS hardware checks.
    KORVEL_REQUIRE_EMULATOR(13);
    EXPECT_EQ(kvl_switchEmulator(p, 13), 0);
    EXPECT_STREQ(kvl_chipEmulatorName(p), "DOSBox 0.74-r4111 OPL2");
    EXPECT_EQ(kvl_setRunAtPcmRate(p, 1), 0);
    EXPECT_EQ(kvl_switchEmulator(p, 0), 0);
    EXPECT_STREQ(kvl_chipEmulatorName(p), "Nuked OPL3 (v 1.8)");
    EXPECT_EQ(kvl_switchSerialHW(p, "ttyS0", 115200, 0), -1);
    EXPECT_STREQ(kvl_errorInfo(p), "KORVEL: The hardware serial mode is not enabled in this build");
    EXPECT_EQ(kvl_switchDOSHW(0, 0x388), -1);
}

TEST(Api, DeepFlagsAndOptions)
{
    Player p;
    kvl_setHVibrato(p, 1);
    EXPECT_EQ(kvl_getHVibrato(p), 1);
    kvl_setHVibrato(p, 0);
    EXPECT_EQ(kvl_getHVibrato(p), 0);
    kvl_setHTremolo(p, 5);
    // Any nonzero value counts as on and reads back as 1: 5 here, and 7 for the arpeggio below.
    EXPECT_EQ(kvl_getHTremolo(p), 1);
    kvl_setHTremolo(p, 0);
    EXPECT_EQ(kvl_getHTremolo(p), 0);
    kvl_setAutoArpeggio(p, 7);
    EXPECT_EQ(kvl_getAutoArpeggio(p), 1);
    for(int m : {-1, 0, 1, 2})
    {
        kvl_setChannelAllocMode(p, m);
        EXPECT_EQ(kvl_getChannelAllocMode(p), m);
    }
    // The loop left mode 2 stored, so reading -1 shows that an out-of-range mode resets the
    // setting instead of being ignored.
    kvl_setChannelAllocMode(p, 3);
    EXPECT_EQ(kvl_getChannelAllocMode(p), -1);
    kvl_setChannelAllocMode(p, -5);
    EXPECT_EQ(kvl_getChannelAllocMode(p), -1);
    // 15 is the highest identifier accepted; 16 is refused.
    EXPECT_EQ(kvl_setDeviceIdentifier(p, 15), 0);
    EXPECT_EQ(kvl_setDeviceIdentifier(p, 16), -1);
}

TEST(Api, LoadingErrors)
{
    EXPECT_EQ(kvl_openFile(nullptr, "x.mid"), -1);
    // A failure without a player goes to the global text, and kvl_errorInfo with a null handle
    // returns that same text.
    EXPECT_STREQ(kvl_errorString(), "Can't load file: KORVEL is not initialized");
    EXPECT_STREQ(kvl_errorInfo(nullptr), "Can't load file: KORVEL is not initialized");
    EXPECT_EQ(kvl_openData(nullptr, "x", 1), -1);
    EXPECT_EQ(kvl_openBankFile(nullptr, "x.fmbk"), -1);
    EXPECT_EQ(kvl_openBankData(nullptr, "x", 1), -1);

    Player p;
    EXPECT_EQ(kvl_openFile(p, nullptr), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
    EXPECT_EQ(kvl_openFile(p, "/nonexistent/file.mid"), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
    EXPECT_EQ(kvl_openData(p, nullptr, 10), -1);
    // The length is 8, the visible characters without the terminating zero. Data in no known
    // format must be an error and leave a message.
    EXPECT_EQ(kvl_openData(p, "garbage!", 8), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
    EXPECT_EQ(kvl_openBankFile(p, "/nonexistent/bank.fmbk"), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
}

// Pins what each call returns without a player. The values are not uniform: callers may see -2,
// -1, 0, 1 or a placeholder text, so changing one changes the interface.
TEST(Api, NullHandleResults)
{
    KVL_Player *n = nullptr;
    EXPECT_EQ(kvl_setNumChips(n, 2), -2);
    EXPECT_EQ(kvl_getNumChips(n), -2);
    EXPECT_EQ(kvl_getNumChipsObtained(n), -2);
    // This setter gives -1, while the getters around it and kvl_setNumChips give -2.
    EXPECT_EQ(kvl_setNumFourOpsChn(n, 2), -1);
    EXPECT_EQ(kvl_getNumFourOpsChn(n), -2);
    EXPECT_EQ(kvl_getNumFourOpsChnObtained(n), -2);
    EXPECT_EQ(kvl_getHVibrato(n), -1);
    EXPECT_EQ(kvl_getHTremolo(n), -1);
    EXPECT_EQ(kvl_getVolumeRangeModel(n), -1);
    EXPECT_EQ(kvl_getChannelAllocMode(n), -1);
    EXPECT_EQ(kvl_getAutoArpeggio(n), 0);
    EXPECT_EQ(kvl_switchEmulator(n, 0), -1);
    EXPECT_EQ(kvl_setRunAtPcmRate(n, 1), -1);
    EXPECT_STREQ(kvl_chipEmulatorName(n), "Unknown");
    EXPECT_EQ(kvl_setDeviceIdentifier(n, 1), -1);
    EXPECT_EQ(kvl_getSongsCount(n), 0);
    EXPECT_EQ(kvl_switchSerialHW(n, "x", 1, 0), -1);
    EXPECT_EQ(kvl_totalTimeLength(n), -1.0);
    EXPECT_EQ(kvl_loopStartTime(n), -1.0);
    EXPECT_EQ(kvl_loopEndTime(n), -1.0);
    EXPECT_EQ(kvl_positionTell(n), -1.0);
    EXPECT_STREQ(kvl_metaMusicTitle(n), "");
    EXPECT_STREQ(kvl_metaMusicCopyright(n), "");
    EXPECT_EQ(kvl_metaTrackTitleCount(n), 0u);
    EXPECT_STREQ(kvl_metaTrackTitle(n, 0), "");
    EXPECT_EQ(kvl_metaMarkerCount(n), 0u);
    // The marker comes back as a struct, not a pointer, so a missing one is recognised by its
    // label.
    EXPECT_STREQ(kvl_metaMarker(n, 0).label, "INVALID");
    EXPECT_EQ(kvl_trackCount(n), 0u);
    EXPECT_EQ(kvl_setTrackOptions(n, 0, 1), -1);
    EXPECT_EQ(kvl_setChannelEnabled(n, 0, 1), -1);
    EXPECT_EQ(kvl_setTriggerHandler(n, nullptr, nullptr), -1);
    EXPECT_EQ(kvl_describeChannels(n, nullptr, nullptr, 0), -1);
    EXPECT_EQ(kvl_reserveChipChannels(n, 0, 1), -1);
    EXPECT_EQ(kvl_getReservedChipChannels(n, 0), 0);
    EXPECT_EQ(kvl_rt_noteOn(n, 0, 60, 100), 0);
    // The shortest message, only the start and end bytes. The length leaves out the literal's own
    // terminating zero.
    EXPECT_EQ(kvl_rt_systemExclusive(n, (const uint8_t *)"\xF0\xF7", 2), -1);
    EXPECT_EQ(kvl_rt_rawOPL3(n, 0, 0x20, 1), 0);
    // Reports the end as reached, so a loop that plays until the end stops at once.
    EXPECT_EQ(kvl_atEnd(n), 1);
    EXPECT_EQ(kvl_tickEvents(n, 0.1, 0.001), -1.0);
    EXPECT_EQ(kvl_tickEventsOnly(n, 0.1, 0.001), -1.0);
    short buf[4];
    EXPECT_EQ(kvl_play(n, 4, buf), 0);
    EXPECT_EQ(kvl_generate(n, 4, buf), 0);
    // None of these may crash.
    kvl_close(n);
    kvl_reset(n);
    kvl_setPercMode(n, 1);
    kvl_setHVibrato(n, 1);
    kvl_setHTremolo(n, 1);
    kvl_setScaleModulators(n, 1);
    kvl_setFullRangeBrightness(n, 1);
    kvl_setAutoArpeggio(n, 1);
    kvl_setSoftPanEnabled(n, 1);
    kvl_setLogarithmicVolumes(n, 1);
    kvl_setVolumeRangeModel(n, 1);
    kvl_setChannelAllocMode(n, 1);
    kvl_setDeviceFilterMask(n, 1);
    kvl_setModeEMIDI(n, 1);
    kvl_setLoopEnabled(n, 1);
    kvl_setLoopCount(n, 1);
    kvl_setLoopHooksOnly(n, 1);
    kvl_selectSongNum(n, 1);
    kvl_setRawEventHook(n, nullptr, nullptr);
    kvl_setNoteHook(n, nullptr, nullptr);
    kvl_setDebugMessageHook(n, nullptr, nullptr);
    kvl_setLoopStartHook(n, nullptr, nullptr);
    kvl_setLoopEndHook(n, nullptr, nullptr);
    kvl_positionSeek(n, 1.0);
    kvl_positionRewind(n);
    kvl_setTempo(n, 1.0);
    kvl_tickIterators(n, 0.1);
    kvl_panic(n);
    kvl_rt_resetState(n);
    kvl_rt_noteOff(n, 0, 60);
    kvl_rt_noteAfterTouch(n, 0, 60, 1);
    kvl_rt_channelAfterTouch(n, 0, 1);
    kvl_rt_controllerChange(n, 0, 7, 1);
    kvl_rt_patchChange(n, 0, 1);
    kvl_rt_pitchBend(n, 0, 8192);
    kvl_rt_pitchBendML(n, 0, 64, 0);
    kvl_rt_bankChangeLSB(n, 0, 1);
    kvl_rt_bankChangeMSB(n, 0, 1);
    kvl_rt_bankChange(n, 0, 1);
}

TEST(Api, ResetKeepsSettings)
{
    Player p;
    // 4 chips and model 8 both differ from the defaults of 2 and 3, so a reset that fell back to
    // defaults would show. The note makes the reset happen after the player has been used.
    ASSERT_EQ(kvl_setNumChips(p, 4), 0);
    kvl_setVolumeRangeModel(p, 8);
    kvl_rt_noteOn(p, 0, 60, 100);
    kvl_reset(p);
    EXPECT_EQ(kvl_getNumChips(p), 4);
    EXPECT_EQ(kvl_getNumChipsObtained(p), 4);
    EXPECT_EQ(kvl_getVolumeRangeModel(p), 8);
}

TEST(Api, ReservedChipChannels)
{
    Player p;
    // A bad chip index gives -2, which sets it apart from the -1 of a null handle.
    EXPECT_EQ(kvl_reserveChipChannels(p, -1, 4), -2);
    EXPECT_EQ(kvl_reserveChipChannels(p, 2, 4), -2); // only chips 0 and 1
    EXPECT_EQ(kvl_reserveChipChannels(p, 1, 4), 0);
    EXPECT_EQ(kvl_getReservedChipChannels(p, 1), 4);
    // The getter has no error value: a bad index reads as 0, the same as a null handle.
    EXPECT_EQ(kvl_getReservedChipChannels(p, -1), 0);
}

TEST(Api, RawRegisterWrites)
{
    Player p;
    // 1 means the write was accepted and 0 that it was refused. The chip index is checked against
    // the two default chips, and addresses from 0x100 up, such as 0x105, are valid on each chip
    // tried.
    EXPECT_EQ(kvl_rt_rawOPL3(p, 0, 0x20, 1), 1);
    EXPECT_EQ(kvl_rt_rawOPL3(p, 1, 0x105, 1), 1);
    EXPECT_EQ(kvl_rt_rawOPL3(p, 2, 0x105, 1), 0); // no third chip
    EXPECT_EQ(kvl_rt_rawOPL3(p, -1, 0x20, 1), 0);
    EXPECT_EQ(kvl_rt_rawOPL3(p, 0, 0x200, 1), 0); // beyond the register space
}
