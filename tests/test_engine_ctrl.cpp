// SPDX-License-Identifier: MIT
// Controllers, RPN/NRPN, SysEx, raw register access, devices, periodic
// effects and the channel report.
#include "test_engine_fixture.h"
#include "korvel_sequencer.hpp"

#include <cmath>

TEST_F(EngineTest, BankSelectMakesDrumChannelsOnlyOutsideGs)
{
    mp->realTime_Controller(3, 0, 127);
    EXPECT_TRUE(mp->midiChannels[3].isDrumChannel);
    // Any change of bank decides the flag anew, so bank 0 makes the channel melodic again.
    mp->realTime_Controller(3, 0, 0);
    EXPECT_FALSE(mp->midiChannels[3].isDrumChannel);

    static const uint8_t gsReset[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    ASSERT_TRUE(mp->realTime_SysEx(gsReset, sizeof(gsReset)));
    // After the GS reset the same value 127 is an ordinary bank number and leaves the flag alone.
    mp->realTime_Controller(3, 0, 127);
    EXPECT_FALSE(mp->midiChannels[3].isDrumChannel);
}

TEST_F(EngineTest, PortamentoRateFollowsTimeAndSwitch)
{
    MIDIplay::MIDIchannel &ch = mp->midiChannels[0];
    // 64 is the lowest value that counts as on. The rate stays infinite, an instant jump, because
    // the portamento time is still 0.
    mp->realTime_Controller(0, 65, 64);
    EXPECT_TRUE(std::isinf(ch.portamentoRate));
    mp->realTime_Controller(0, 5, 16); // 16 * 128 = 2048
    EXPECT_EQ(ch.portamentoTime, 2048);
    EXPECT_NEAR(ch.portamentoRate, 175.97, 0.01);
    // Controller 37 carries the low seven bits of the time: 2048 + 5 = 2053.
    mp->realTime_Controller(0, 37, 5);
    EXPECT_EQ(ch.portamentoTime, 2053);
    // The switch wins over the time: 2053 stays set, but the rate goes back to infinite.
    mp->realTime_Controller(0, 65, 0);
    EXPECT_TRUE(std::isinf(ch.portamentoRate));
}

TEST_F(EngineTest, GlideReachesTheTargetAndStays)
{
    mp->realTime_Controller(0, 5, 16);
    mp->realTime_Controller(0, 65, 127);
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOff(0, 60);
    // Key 60 is already released, yet the glide starts from it: the channel remembers the last
    // tone, not just the held notes.
    mp->realTime_NoteOn(0, 64, 100);
    ASSERT_EQ(notes(0), 1u);
    MIDIplay::MIDIchannel::NoteInfo &n = firstNote(0);
    EXPECT_DOUBLE_EQ(n.currentTone, 60.0);
    EXPECT_EQ(mp->midiChannels[0].glidingNoteCount, 1u);

    mp->TickIterators(0.0); // a step of 0 moves nothing and stays finite
    EXPECT_DOUBLE_EQ(n.currentTone, 60.0);
    mp->TickIterators(0.01);
    // The rate for a time of 2048 is 175.97 semitones a second, so 0.01 s moves the tone by
    // 1.7597.
    EXPECT_NEAR(n.currentTone, 60.0 + 1.7597, 0.001);
    // Six steps would cover 10.56 semitones while the target is 4 away, so the tone must stop at
    // exactly 64 and not run past it.
    for(int i = 0; i < 5; ++i)
        mp->TickIterators(0.01);
    EXPECT_DOUBLE_EQ(n.currentTone, 64.0);

    // A note without glide on the same channel keeps its tone.
    mp->realTime_Controller(0, 65, 0);
    mp->realTime_NoteOn(0, 70, 100);
    mp->TickIterators(0.01);
    EXPECT_DOUBLE_EQ(mp->midiChannels[0].find_activenote(70)->currentTone, 70.0);

    mp->realTime_NoteOff(0, 64);
    // Key 70 still sounds but started with the switch off, so it has no share in the count.
    EXPECT_EQ(mp->midiChannels[0].glidingNoteCount, 0u);
}

TEST_F(EngineTest, BendRangeByRpn)
{
    // Controllers 101 and 100 select parameter 0, the bend range; 6 then sets its semitones and 38
    // its cents. The selection has to come before the data.
    mp->realTime_Controller(0, 101, 0);
    mp->realTime_Controller(0, 100, 0);
    mp->realTime_Controller(0, 6, 12);
    mp->realTime_Controller(0, 38, 0);
    mp->realTime_NoteOn(0, 60, 100);
    // Drops the note-on's own call, so the bend accounts for the single entry expected.
    hooks.clear();
    mp->realTime_PitchBend(0, (uint16_t)16383);
    ASSERT_EQ(hooks.size(), 1u);
    // The highest bend is 16383 - 8192 = 8191 steps out of 8192, so a range of 12 gives 11.9985
    // and never quite 12.
    EXPECT_LT(hooks[0].bend, 12.0);
    EXPECT_GT(hooks[0].bend, 11.99);

    // This overload takes the high byte first: 0x40 * 128 + 0 = 8192, which is the middle.
    mp->realTime_PitchBend(0, 0x40, 0x00); // centre
    EXPECT_DOUBLE_EQ(hooks.back().bend, 0.0);
}

// The real-time calls store what they are given, as the MIDI stream would
// carry it: no clamping of bends or pressures past their 7- or 14-bit range.
TEST_F(EngineTest, RealTimeValuesAreStoredAsGiven)
{
    MIDIplay::MIDIchannel &ch = mp->midiChannels[0];
    mp->realTime_PitchBend(0, (uint16_t)20000);
    EXPECT_EQ(ch.pitchBend, 20000 - 8192);
    mp->realTime_PitchBend(0, (uint8_t)200, (uint8_t)3);
    // 200 * 128 + 3 - 8192 = 17411, more than twice the largest bend that 14 bits can express.
    EXPECT_EQ(ch.pitchBend, 200 * 128 + 3 - 8192);
    mp->realTime_ChannelAfterTouch(0, 200);
    EXPECT_EQ(ch.channelPressure, 200);
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteAfterTouch(0, 60, 201);
    // The pressure is kept twice, per key on the channel and in the sounding note, and both must
    // agree.
    EXPECT_EQ(ch.keyPressure[60], 201);
    EXPECT_EQ(ch.find_activenote(60)->pressure, 201);
}

TEST_F(EngineTest, XgVibratoNrpnOnlyInXgMode)
{
    MIDIplay::MIDIchannel &ch = mp->midiChannels[0];
    // Controllers 99 and 98 pick the parameter and 6 gives its value. The 99 half stays selected,
    // so the later steps change 98 alone.
    mp->realTime_Controller(0, 99, 1);
    mp->realTime_Controller(0, 98, 9);
    mp->realTime_Controller(0, 6, 74);
    EXPECT_NEAR(ch.vibratoDepth, 0.015, 1e-12);
    mp->realTime_Controller(0, 98, 10);
    mp->realTime_Controller(0, 6, 10);
    // The cast cuts the fraction off: 209.2 * e^0.795 is about 463.26 and is stored as 463.
    EXPECT_EQ(ch.vibratoDelayUs, (int64_t)(209.2 * std::exp(0.795)));
    mp->realTime_Controller(0, 98, 8);
    mp->realTime_Controller(0, 6, 0);
    EXPECT_DOUBLE_EQ(ch.vibratoSpeed, 1963.495408125);

    static const uint8_t gmOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    ASSERT_TRUE(mp->realTime_SysEx(gmOn, sizeof(gmOn)));
    EXPECT_EQ(mp->synthMode, 0);
    // The parameter is selected afresh after the mode change, so a lost selection cannot be the
    // reason why the value is ignored.
    mp->realTime_Controller(0, 99, 1);
    mp->realTime_Controller(0, 98, 8);
    mp->realTime_Controller(0, 6, 10);
    // This is the default speed: the message put it back in place of 1963.5, and the NRPN with
    // value 10 did not alter it.
    EXPECT_DOUBLE_EQ(ch.vibratoSpeed, 31.41592653);
}

TEST_F(EngineTest, ResetAllControllersKeepsVolumeAndReleasesPedals)
{
    MIDIplay::MIDIchannel &ch = mp->midiChannels[0];
    mp->realTime_Controller(0, 7, 50);
    mp->realTime_Controller(0, 11, 60);
    mp->realTime_Controller(0, 1, 90);
    mp->realTime_Controller(0, 64, 127);
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOff(0, 60);
    // The key is up but the pedal holds the note, so its chip channel still has a user.
    ASSERT_EQ(users(0), 1u);
    // Volume is left as set, while expression and modulation return to their defaults. Dropping
    // the pedal must also end the note it held, or that note would sound with nothing left to
    // release it.
    mp->realTime_Controller(0, 121, 0);
    EXPECT_EQ(ch.volume, 50);
    EXPECT_EQ(ch.expression, 127);
    EXPECT_EQ(ch.modulation, 0);
    EXPECT_FALSE(ch.sustainPedal);
    EXPECT_EQ(users(0), 0u);
    EXPECT_FALSE(keyedOn(0));
}

TEST_F(EngineTest, VibratoPhaseAdvancesOnlyWithModulation)
{
    MIDIplay::MIDIchannel &ch = mp->midiChannels[0];
    mp->realTime_NoteOn(0, 60, 100);
    mp->TickIterators(0.01);
    EXPECT_EQ(ch.vibratoPhase, 0.0);
    mp->realTime_Controller(0, 1, 64);
    mp->TickIterators(0.01);
    // The default speed of 31.41592653 over 0.01 s adds 0.3141592653.
    EXPECT_NEAR(ch.vibratoPhase, 0.3141592653, 1e-12);
    mp->realTime_Controller(0, 1, 0);
    mp->TickIterators(0.01);
    // The phase is set back to 0, not frozen, once modulation is gone, so the next vibrato starts
    // from the beginning.
    EXPECT_EQ(ch.vibratoPhase, 0.0);
}

TEST_F(EngineTest, KeyPressureTracksUse)
{
    MIDIplay::MIDIchannel &ch = mp->midiChannels[0];
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteAfterTouch(0, 60, 30);
    EXPECT_EQ(firstNote(0).pressure, 30);
    EXPECT_TRUE(ch.keyPressureInUse);
    // No note sounds on key 61, but its pressure counts as well: clearing key 60 leaves the flag
    // set until key 61 is back at 0.
    mp->realTime_NoteAfterTouch(0, 61, 5);
    mp->realTime_NoteAfterTouch(0, 60, 0);
    EXPECT_TRUE(ch.keyPressureInUse);
    mp->realTime_NoteAfterTouch(0, 61, 0);
    EXPECT_FALSE(ch.keyPressureInUse);
}

// ---------------------------------------------------------------------------
// SysEx
// ---------------------------------------------------------------------------

struct SysExCase
{
    const char *name;
    std::vector<uint8_t> bytes;
    // The result expected from realTime_SysEx.
    bool accepted;
    int synthModeAfter;    // -1: unchanged
    const char *message;   // expected debug text, or NULL for none
};

TEST_F(EngineTest, SysExMessages)
{
    // A Roland checksum brings the sum of address and data to a multiple of 128. For 40 00 7F 00
    // the sum is 0xBF, or 63 modulo 128, so the right byte is 65, 0x41; the bad case sends 0x40.
    // The refused rows each break one thing, such as the length, the frame, the device or the
    // maker.
    const SysExCase cases[] = {
        {"gm on", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true, 0, "SysEx: GM System On"},
        {"gm off", {0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7}, true, 2, "SysEx: GM System Off"},
        {"gs reset", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, true, 1,
         "SysEx: Caught Roland Mode Set: 00"},
        {"gs bad checksum", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x40, 0xF7}, false, -1,
         "SysEx: Caught invalid roland SysEx message!"},
        {"gs system mode", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x00, 0x00, 0x7F, 0x00, 0x01, 0xF7}, true, 1,
         "SysEx: Caught Roland System Mode Set: 00"},
        {"xg on", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, true, 2,
         "SysEx: Caught Yamaha XG System On: 00"},
        {"xg wrong device", {0xF0, 0x43, 0x30, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, false, -1, NULL},
        {"gm wrong device", {0xF0, 0x7E, 0x05, 0x09, 0x01, 0xF7}, false, -1, NULL},
        {"too short", {0xF0, 0x7E, 0xF7}, false, -1, NULL},
        {"unterminated", {0xF0, 0x7E, 0x7F, 0x09, 0x01}, false, -1, NULL},
        {"no start byte", {0x7E, 0x7F, 0x09, 0x01, 0xF7}, false, -1, NULL},
        {"universal no data", {0xF0, 0x7E, 0x7F, 0xF7}, false, -1, NULL},
        {"roland too short", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0xF7}, false, -1, NULL},
        {"unknown maker", {0xF0, 0x44, 0x10, 0x00, 0x00, 0xF7}, false, -1, NULL},
        {"master volume wrong length", {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0xF7}, false, -1, NULL},
    };
    for(const SysExCase &k : cases)
    {
        // A new engine for each row keeps a mode set by one message from reaching the next.
        build();
        mp->synthMode = 3; // a value no message sets
        messages.clear();
        EXPECT_EQ(mp->realTime_SysEx(k.bytes.data(), k.bytes.size()), k.accepted) << k.name;
        EXPECT_EQ(mp->synthMode, k.synthModeAfter < 0 ? 3 : k.synthModeAfter) << k.name;
        if(k.message)
        {
            // Has to be fatal, since the next line reads messages[0].
            ASSERT_EQ(messages.size(), 1u) << k.name;
            EXPECT_EQ(messages[0], k.message) << k.name;
        }
        else
            EXPECT_TRUE(messages.empty()) << k.name;
    }
    EXPECT_FALSE(mp->realTime_SysEx(NULL, 10));
}

TEST_F(EngineTest, SysExDeviceIdIsMatched)
{
    mp->setDeviceId(5);
    static const uint8_t gmOn5[] = {0xF0, 0x7E, 0x05, 0x09, 0x01, 0xF7};
    EXPECT_TRUE(mp->realTime_SysEx(gmOn5, sizeof(gmOn5)));
    // Roland compares the low nibble only: 0x15 is device 5.
    static const uint8_t gs15[] = {0xF0, 0x41, 0x15, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    EXPECT_TRUE(mp->realTime_SysEx(gs15, sizeof(gs15)));
    // The low nibble of 0x10 is 0, which no longer matches once the id is 5.
    static const uint8_t gs10[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7};
    EXPECT_FALSE(mp->realTime_SysEx(gs10, sizeof(gs10)));
    // resetMIDI forgets the host's id.
    mp->resetMIDI();
    EXPECT_EQ(mp->sysExDeviceId, 0);
}

TEST_F(EngineTest, GsRhythmPartMakesADrumChannel)
{
    static const uint8_t part0[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x10, 0x15, 0x02, 0x19, 0xF7};
    // Cleared first, so that the flag can only come from the message. The second half sets it
    // first for the same reason.
    mp->midiChannels[9].isDrumChannel = false;
    // Part number 0 means MIDI channel 9, while part 2 means channel 1, so the part cannot be used
    // as a channel index directly.
    ASSERT_TRUE(mp->realTime_SysEx(part0, sizeof(part0)));
    EXPECT_TRUE(mp->midiChannels[9].isDrumChannel);
    EXPECT_EQ(messages.back(), "SysEx: Caught Roland Percussion set: 02 on channel 9 (from 0)");
    // Part 2 with value 0 on channel 1: checksum over 40 12 15 00.
    static const uint8_t part2[] = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x12, 0x15, 0x00, 0x19, 0xF7};
    mp->midiChannels[1].isDrumChannel = true;
    ASSERT_TRUE(mp->realTime_SysEx(part2, sizeof(part2)));
    EXPECT_FALSE(mp->midiChannels[1].isDrumChannel);
}

TEST_F(EngineTest, MasterVolumeUpdatesEveryNote)
{
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOn(3, 64, 100);
    // With the log empty, a level write found below must come from the volume message and not from
    // the note-ons. lastWrite gives -1 when a register was not written.
    log.clear();
    static const uint8_t mv[] = {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7};
    ASSERT_TRUE(mp->realTime_SysEx(mv, sizeof(mv)));
    // The high data byte 0x40 is taken as it is: 64.
    EXPECT_EQ(mp->synth->masterVolume, 64);
    EXPECT_NE(lastWrite(0, 0x43), -1); // channel 0 carrier level
    EXPECT_NE(lastWrite(0, 0x44), -1); // channel 1 carrier level
    mp->realTime_ResetState();
    // The state reset brings the master volume back to full as well as the channel controllers.
    EXPECT_EQ(mp->synth->masterVolume, 127);
}

TEST_F(EngineTest, LongSysExIsHandledWithoutTrouble)
{
    std::vector<uint8_t> big(65536, 0x11);
    big[0] = 0xF0;
    big[1] = 0x41;
    big[2] = 0x10;
    // The frame is complete, so the refusal has to come from the contents: first under the Roland
    // id, then under the universal one.
    big.back() = 0xF7;
    EXPECT_FALSE(mp->realTime_SysEx(big.data(), big.size()));
    big[1] = 0x7E;
    big[2] = 0x7F;
    EXPECT_FALSE(mp->realTime_SysEx(big.data(), big.size()));
}

TEST_F(EngineTest, ResetStateReleasesNotesAndRestoresControllers)
{
    mp->realTime_Controller(0, 7, 30);
    mp->realTime_Controller(0, 10, 0);
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_ResetState();
    EXPECT_EQ(notes(0), 0u);
    EXPECT_FALSE(keyedOn(0));
    // 100 and 64 are the defaults, so the 30 and 0 set above must be gone.
    EXPECT_EQ(mp->midiChannels[0].volume, 100);
    EXPECT_EQ(mp->midiChannels[0].panning, 64);
}

// ---------------------------------------------------------------------------
// Raw registers and reserved channels
// ---------------------------------------------------------------------------

TEST_F(EngineTest, RawOpl3WritesOnlyValidRegisters)
{
    EXPECT_TRUE(mp->realTime_rawOPL3_Chip(1, 0x105, 1));
    EXPECT_EQ(lastWrite(1, 0x105), 1);
    // Emptied so that the last check proves that a refused call writes nothing, besides returning
    // false.
    log.clear();
    EXPECT_FALSE(mp->realTime_rawOPL3_Chip(2, 0x105, 1));
    // Two register banks end at 0x1FF, so 0x200 is the first address outside.
    EXPECT_FALSE(mp->realTime_rawOPL3_Chip(0, 0x200, 1));
    EXPECT_FALSE(mp->realTime_rawOPL3_Chip(0, 0xFFFF, 1));
    EXPECT_TRUE(log.writes.empty());
}

TEST_F(EngineTest, RawOpl3SecondBankRefusedOnOpl2)
{
    build(1, 0, CHIPTYPE_OPL2);
    // An OPL2 has a single bank of registers, so addresses from 0x100 up have no place on it,
    // though the same write passes on an OPL3.
    EXPECT_FALSE(mp->realTime_rawOPL3_Chip(0, 0x105, 1));
    EXPECT_TRUE(log.writes.empty());
    EXPECT_TRUE(mp->realTime_rawOPL3_Chip(0, 0xA0, 1));
}

TEST_F(EngineTest, RawOpl2AddsOutputBitsToC0)
{
    mp->realTime_rawOPL2(0xC3, 0x05);
    // 0x05 | 0x30 = 0x35. The two added bits switch on the left and right outputs of an OPL3; data
    // written for an OPL2 leaves them 0, and the channel would be silent.
    EXPECT_EQ(lastWrite(0, 0xC3), 0x35);
    mp->realTime_rawOPL2(0xA0, 0x05);
    EXPECT_EQ(lastWrite(0, 0xA0), 0x05);
}

TEST_F(EngineTest, ReservedChannelsAreLeftToTheHost)
{
    EXPECT_FALSE(mp->reserveChipChannels(2, 1));
    // The mask 0x7 covers channels 0, 1 and 2, so the first note falls on channel 3.
    EXPECT_TRUE(mp->reserveChipChannels(0, 0x7));
    EXPECT_EQ(mp->getReservedChipChannels(0), 0x7u);
    EXPECT_EQ(mp->getReservedChipChannels(1), 0u);
    // Asking about a chip that does not exist gives an empty mask.
    EXPECT_EQ(mp->getReservedChipChannels(5), 0u);
    mp->realTime_NoteOn(0, 60, 100);
    EXPECT_EQ(firstNote(0).chipChannels[0].chipChan, 3u);
    // Masks survive a MIDI reset.
    mp->resetMIDI();
    EXPECT_EQ(mp->getReservedChipChannels(0), 0x7u);
}

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

TEST_F(EngineTest, DevicesGetBlocksOfSixteenChannels)
{
    mp->realTime_deviceSwitch(0, "port A", 6);
    // A new name opens the next block: port A has channels 0 to 15 and port B 16 to 31.
    mp->realTime_deviceSwitch(1, "port B", 6);
    EXPECT_EQ(mp->realTime_currentDevice(0), 0u);
    EXPECT_EQ(mp->realTime_currentDevice(1), 16u);
    EXPECT_EQ(mp->midiChannels.size(), 32u);
    // A known name finds its old block again and does not open a third.
    mp->realTime_deviceSwitch(1, "port A", 6);
    EXPECT_EQ(mp->realTime_currentDevice(1), 0u);
    EXPECT_EQ(mp->realTime_currentDevice(500), 0u);

    // A note on the second device, then a third device grows the array under it.
    mp->realTime_NoteOn(17, 60, 100);
    mp->chooseDevice("port C", 6);
    // Growing the array can move the channels in memory. The note must still be found afterwards,
    // and its note-off must still reach the chip.
    ASSERT_EQ(notes(17), 1u);
    mp->realTime_NoteOff(17, 60);
    EXPECT_EQ(notes(17), 0u);
    EXPECT_FALSE(keyedOn(0));

    mp->resetMIDI();
    EXPECT_EQ(mp->midiChannels.size(), 16u);
}

TEST_F(EngineTest, DeviceTableFullMapsToZero)
{
    // One buffer carries all the names and is overwritten each time, so devices have to be told
    // apart by their text, not by the pointer.
    char name[8];
    for(int i = 0; i < 127; ++i)
    {
        std::snprintf(name, sizeof(name), "d%03d", i);
        // The offset keeps rising past the channels that exist: the last device gets 126 * 16 =
        // 2016.
        EXPECT_EQ(mp->chooseDevice(name, 4), (size_t)i * 16);
    }
    EXPECT_EQ(mp->chooseDevice("extra", 5), 0u);
    // Only the channels a byte can name are made: a file naming 127 ports
    // costs 256 channels, not 2032.
    EXPECT_EQ(mp->midiChannels.size(), 256u);
    // 255 is the last channel made, and it has to be playable.
    mp->realTime_NoteOn(255, 60, 100);
    EXPECT_EQ(notes(255), 1u);
}

// ---------------------------------------------------------------------------
// Channel report
// ---------------------------------------------------------------------------

TEST_F(EngineTest, DescribeChannels)
{
    build(1);
    program(2, kProgDouble);
    mp->realTime_NoteOn(2, 60, 100); // 0, 1
    mp->realTime_NoteOn(5, 60, 100); // 2
    // One chip reports 23 channels, so 30 bytes leave room for the text and its ending zero.
    char text[30];
    char attrs[30];
    mp->describeChannels(text, attrs, sizeof(text));
    EXPECT_EQ(std::string(text), std::string("+++") + std::string(20, '-'));
    // Each attribute holds the MIDI channel that plays there. A free channel also reads 0, so the
    // text is needed to tell it from MIDI channel 0.
    EXPECT_EQ(attrs[0], 2);
    EXPECT_EQ(attrs[2], 5);
    EXPECT_EQ(attrs[3], 0);
    EXPECT_EQ(attrs[23], 0);

    // A null attribute buffer is skipped; a small buffer is cut.
    char small[4];
    mp->describeChannels(small, NULL, sizeof(small));
    EXPECT_STREQ(small, "+++");
    // With no text buffer, or no room at all, the call has to return without writing; nothing else
    // is checked here.
    mp->describeChannels(NULL, attrs, 10);
    mp->describeChannels(small, attrs, 0);
}

TEST_F(EngineTest, DescribeChannelsSkipsMissingOpl2Channels)
{
    build(1, 0, CHIPTYPE_OPL2);
    char text[20];
    char attrs[20];
    mp->describeChannels(text, attrs, sizeof(text));
    // 9 melodic and 5 rhythm channels make 14. The channels that an OPL2 lacks are left out of the
    // text, not shown as free.
    EXPECT_EQ(std::string(text).size(), 14u);
}

TEST_F(EngineTest, DescribeChannelsMarksPairsSharingAndRhythm)
{
    build(1, 1);
    mp->synth->rhythmMode = true;
    // Needed after rhythmMode is changed by hand, so that the channels are sorted into melodic and
    // rhythm ones again.
    mp->synth->updateChannelCategories();
    // Marks percussion key 36 as a bass drum, which sends the drum note below to a rhythm channel.
    mp->synth->m_insBanks[kvlBankIdPercussion].ins[36].flags = InstFlag_RM_BassDrum;
    mp->setup.autoArpeggio = true;

    program(0, kProgFourOp);
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));   // pair 0 + 3
    ASSERT_TRUE(mp->realTime_NoteOn(9, 36, 100));   // bass drum voice
    // Opens channels 0, 1, 3 and 18 and reserves the rest. 0, 3 and 18 are taken by the notes
    // above, so channel 1 must serve both notes that follow, which the arpeggio setting allows.
    mp->reserveChipChannels(0, ~((1u << 1) | (1u << 18) | (1u << 0) | (1u << 3)));
    ASSERT_TRUE(mp->realTime_NoteOn(1, 60, 100));   // 1
    ASSERT_TRUE(mp->realTime_NoteOn(1, 64, 100));   // shares 1
    char text[32];
    mp->describeChannels(text, NULL, sizeof(text));
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(text[3], '#');
    EXPECT_EQ(text[1], '@');
    EXPECT_EQ(text[18], 'r');
    EXPECT_EQ(text[19], '-');
}

TEST_F(EngineTest, GlideFollowsTheTempoMultiplier)
{
    mp->sequencer->setTempo(2.0);
    mp->realTime_Controller(0, 5, 16);
    mp->realTime_Controller(0, 65, 127);
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOff(0, 60);
    mp->realTime_NoteOn(0, 64, 100);
    // Half the step of the plain glide test at twice the tempo: 175.97 * 0.005 = 0.87985, doubled
    // to 1.7597 semitones.
    mp->TickIterators(0.005);
    EXPECT_NEAR(firstNote(0).currentTone, 60.0 + 2 * 0.87985, 0.001);
}

TEST_F(EngineTest, Mt32DefaultsTakeEffectAtTheNextReset)
{
    mp->synth->m_insBankSetup.mt32Defaults = true;
    mp->resetMIDI();
    // Taken after resetMIDI(), which can resize the channel array and would leave an earlier
    // reference dangling.
    MIDIplay::MIDIchannel &ch = mp->midiChannels[4];
    EXPECT_EQ(ch.defaultVolume, 127);
    EXPECT_EQ(ch.defaultBendRangeMsb, 12);
    // The defaults have changed, but the values in use are still the ordinary 100 and 2 until a
    // controller or state reset copies them over.
    EXPECT_EQ(ch.volume, 100);
    EXPECT_EQ(ch.bendRangeMsb, 2);

    mp->realTime_Controller(4, 121, 0); // bend range only
    EXPECT_EQ(ch.bendRangeMsb, 12);
    EXPECT_EQ(ch.volume, 100);
    // Unlike controller 121, the state reset restores the volume too.
    mp->realTime_ResetState();
    EXPECT_EQ(ch.volume, 127);

    // A device added later gets the defaults too.
    mp->chooseDevice("x", 1);
    // The first name takes channels 0 to 15, so a second one is needed to create channel 20. The
    // array grows here, which is why the check indexes it again and does not use ch.
    mp->chooseDevice("y", 1);
    EXPECT_EQ(mp->midiChannels[20].defaultVolume, 127);
}
