// SPDX-License-Identifier: MIT
// Note-on, voice placement and stealing, note-off, pedals and panic.
#include "test_engine_fixture.h"

#include <cmath>

TEST_F(EngineTest, NewEngineHasSixteenDefaultChannels)
{
    ASSERT_EQ(mp->midiChannels.size(), 16u);
    for(size_t c = 0; c < 16; ++c)
    {
        const MIDIplay::MIDIchannel &ch = mp->midiChannels[c];
        EXPECT_EQ(ch.volume, 100);
        EXPECT_EQ(ch.expression, 127);
        EXPECT_EQ(ch.panning, 64);
        EXPECT_EQ(ch.bendRangeMsb, 2);
        EXPECT_TRUE(ch.activeNotes.empty());
    }
    EXPECT_EQ(mp->chipChannels.size(), 46u);
    EXPECT_EQ(mp->synthMode, 2);
}

TEST_F(EngineTest, NoteOnKeysOnAndNoteOffReleases)
{
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));
    ASSERT_EQ(notes(0), 1u);
    const unsigned c = firstNote(0).chipChannels[0].chipChan;
    EXPECT_EQ(c, 0u); // first regular channel, all idle
    EXPECT_TRUE(keyedOn(c));
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].chipChannel, 0);
    EXPECT_EQ(hooks[0].note, 60);
    EXPECT_EQ(hooks[0].instrument, 0);
    EXPECT_EQ(hooks[0].pressure, 100);
    EXPECT_DOUBLE_EQ(hooks[0].bend, 0.0);

    hooks.clear();
    mp->realTime_NoteOff(0, 60);
    EXPECT_FALSE(keyedOn(c));
    EXPECT_EQ(notes(0), 0u);
    EXPECT_EQ(users(c), 0u);
    EXPECT_EQ(mp->chipChannels[c].keyOffTimeLeftUs, 300000);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].pressure, 0);
}

TEST_F(EngineTest, VelocityZeroIsNoteOff)
{
    mp->realTime_NoteOn(0, 60, 100);
    EXPECT_FALSE(mp->realTime_NoteOn(0, 60, 0));
    EXPECT_EQ(notes(0), 0u);
}

TEST_F(EngineTest, OutOfRangeInputIsClampedOrMasked)
{
    // Channel 200 plays on its low four bits, key 200 as 127, program 200 as 72.
    program(200, 200);
    EXPECT_EQ(mp->midiChannels[8].program, 72);
    ASSERT_TRUE(mp->realTime_NoteOn(200, 200, 100));
    ASSERT_EQ(notes(8), 1u);
    EXPECT_EQ(firstNote(8).note, 127);
    EXPECT_EQ(firstNote(8).instrument, &mp->synth->m_insBanks[0].ins[72]);

    mp->realTime_Controller(3, 7, 200); // value counts as 127
    EXPECT_EQ(mp->midiChannels[3].volume, 127);
    mp->realTime_PitchBend(3, (uint16_t)60000); // stored as given
    EXPECT_EQ(mp->midiChannels[3].pitchBend, 60000 - 8192);
    mp->realTime_NoteAfterTouch(3, 250, 5); // no note with that key: only the table entry
    EXPECT_EQ(mp->midiChannels[3].keyPressure[250 & 0x7F], 5);
}

TEST_F(EngineTest, EqualScoresTakeTheLowestChannel)
{
    for(int k = 0; k < 3; ++k)
        ASSERT_TRUE(mp->realTime_NoteOn(0, (uint8_t)(60 + k), 100));
    std::vector<unsigned> got;
    for(MIDIplay::MIDIchannel::notes_iterator i = mp->midiChannels[0].activeNotes.begin();
        i != mp->midiChannels[0].activeNotes.end(); ++i)
        got.push_back(i->chipChannels[0].chipChan);
    EXPECT_EQ(got, (std::vector<unsigned>{0, 1, 2}));
}

TEST_F(EngineTest, ReleasedChannelIsAvoidedWhileIdleOnesExist)
{
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOff(0, 60);
    ASSERT_GT(mp->chipChannels[0].keyOffTimeLeftUs, 0);
    mp->realTime_NoteOn(0, 62, 100);
    EXPECT_EQ(firstNote(0).chipChannels[0].chipChan, 1u);
}

TEST_F(EngineTest, SameInstrumentModeReusesReleasedChannel)
{
    mp->synth->channelAllocMode = KORVEL_ChanAlloc_SameInst;
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOff(0, 60);
    mp->realTime_NoteOn(0, 62, 100);
    EXPECT_EQ(firstNote(0).chipChannels[0].chipChan, 0u);
    // Another timbre still avoids it.
    program(1, kProgOther);
    mp->realTime_NoteOff(0, 62);
    mp->realTime_NoteOn(1, 62, 100);
    EXPECT_EQ(firstNote(1).chipChannels[0].chipChan, 1u);
}

TEST_F(EngineTest, ReleasedChannelReadsIdleOnceItsReleaseTimePassed)
{
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOff(0, 60);
    mp->TickIterators(0.301);
    EXPECT_EQ(mp->chipChannels[0].keyOffTimeLeftUs, 0);
}

TEST_F(EngineTest, AllBusyStealsTheWeakestChannel)
{
    onlyLocals({0, 1});
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));
    ASSERT_TRUE(mp->realTime_NoteOn(0, 61, 100));
    mp->TickIterators(0.5); // both age; the older one has less key-on time left
    ASSERT_TRUE(mp->realTime_NoteOn(1, 70, 100));
    EXPECT_EQ(firstNote(1).chipChannels[0].chipChan, 0u);
    // The stolen note is gone without a key-off hook, the other survives.
    ASSERT_EQ(notes(0), 1u);
    EXPECT_EQ(firstNote(0).note, 61);
    EXPECT_EQ(users(0), 1u);
}

// Channels the host reserved are no second voices to take and no room:
// stealing neither writes into them nor stops at an empty one.
TEST_F(EngineTest, SecondVoiceStealingKeepsOffReservedChannels)
{
    build(1);
    for(uint8_t ch = 0; ch < 9; ++ch)
    {
        program(ch, kProgDouble);
        ASSERT_TRUE(mp->realTime_NoteOn(ch, 60, ch == 4 ? 30 : 100));
    }
    ASSERT_EQ(chansOf(firstNote(4)), (std::vector<unsigned>{8, 9}));
    mp->reserveChipChannels(0, 1u << 9); // the quietest second voice
    ASSERT_TRUE(mp->realTime_NoteOn(10, 67, 100));
    ASSERT_EQ(chansOf(firstNote(10)).size(), 1u);
    EXPECT_NE(chansOf(firstNote(10))[0], 9u);
    EXPECT_EQ(chansOf(firstNote(4)), (std::vector<unsigned>{8, 9}));

    // An empty reserved channel: the next note still takes a second voice,
    // and every double-voice note goes on.
    build(1);
    mp->reserveChipChannels(0, 1u << 17);
    for(uint8_t ch = 0; ch < 8; ++ch)
    {
        program(ch, kProgDouble);
        ASSERT_TRUE(mp->realTime_NoteOn(ch, 60, 100));
    }
    ASSERT_TRUE(mp->realTime_NoteOn(8, 64, 100));
    ASSERT_TRUE(mp->realTime_NoteOn(10, 67, 100));
    const unsigned got = chansOf(firstNote(10))[0];
    EXPECT_NE(got, 17u);
    EXPECT_EQ(got % 2, 1u) << "a second voice of channels 0..15";
    for(uint8_t ch = 0; ch < 9; ++ch)
        EXPECT_EQ(notes(ch), 1u) << (int)ch;
}

// Notes that shared channels under the automatic arpeggio, then a steal of
// a second voice once it is off: every user of the stolen channel goes with
// it. Only the first went, and the others held the channel for notes that
// no longer did, past a panic.
TEST_F(EngineTest, StolenSecondVoiceTakesAllItsUsers)
{
    build(1);
    mp->setup.autoArpeggio = true;
    for(uint8_t k = 0; k < 3; ++k)
        for(uint8_t ch = 0; ch < 9; ++ch)
        {
            program(ch, kProgDouble);
            mp->realTime_NoteOn(ch, (uint8_t)(60 + k), (uint8_t)(k == 2 && ch == 4 ? 20 : 100));
        }
    mp->setup.autoArpeggio = false;
    for(uint8_t k = 0; k < 4; ++k)
        mp->realTime_NoteOn(10, (uint8_t)(70 + k), 100);
    for(size_t c = 0; c < mp->chipChannels.size(); ++c)
        for(auto u = mp->chipChannels[c].users.begin(); u != mp->chipChannels[c].users.end(); ++u)
        {
            MIDIplay::MIDIchannel &mc = mp->midiChannels[u->loc.midiChannel];
            EXPECT_TRUE(u->sustained || mc.find_note_holding(u->loc.note, (unsigned)c) != mc.activeNotes.end())
                << "user of channel " << c << " for note " << (int)u->loc.note << " without its note";
        }
    mp->realTime_panic();
    EXPECT_EQ(totalUsers(), 0u);
}

TEST_F(EngineTest, UnplaceableNoteIsReported)
{
    onlyLocals({});
    EXPECT_FALSE(mp->realTime_NoteOn(0, 60, 100));
    EXPECT_EQ(notes(0), 0u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "ignored unplaceable note [bank 0, inst 0, note 60, MIDI channel 0]");
}

TEST_F(EngineTest, DoubleVoiceTakesTwoChannelsWithDetune)
{
    program(0, kProgDouble);
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));
    const MIDIplay::MIDIchannel::NoteInfo &n = firstNote(0);
    EXPECT_EQ(chansOf(n), (std::vector<unsigned>{0, 1}));
    EXPECT_FALSE(n.chipChannels[0].pseudo4op);
    EXPECT_TRUE(n.chipChannels[1].pseudo4op);
    EXPECT_TRUE(keyedOn(0));
    EXPECT_TRUE(keyedOn(1));
    EXPECT_EQ(hooks.size(), 2u);
}

TEST_F(EngineTest, PlainNoteStealsQuietestSecondVoiceWhenFull)
{
    build(1);
    // Nine double-voice notes fill the 18 regular channels of one chip.
    for(uint8_t ch = 0; ch < 9; ++ch)
    {
        program(ch, kProgDouble);
        ASSERT_TRUE(mp->realTime_NoteOn(ch, 60, ch == 4 ? 30 : 100));
    }
    ASSERT_EQ(chansOf(firstNote(4)), (std::vector<unsigned>{8, 9}));
    ASSERT_TRUE(mp->realTime_NoteOn(10, 67, 100));
    EXPECT_EQ(chansOf(firstNote(10)), (std::vector<unsigned>{9}));
    EXPECT_EQ(chansOf(firstNote(4)), (std::vector<unsigned>{8}));
    EXPECT_EQ(chansOf(firstNote(3)), (std::vector<unsigned>{6, 7}));
}

class EngineFourOpTest : public EngineTest
{
protected:
    void SetUp() override { build(2, 2); }
};

TEST_F(EngineFourOpTest, FourOpNoteTakesAPairThreeApart)
{
    ASSERT_EQ(mp->synth->channelCategory[0], (uint32_t)OPL3::ChanCat_4op_First);
    program(0, kProgFourOp);
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));
    EXPECT_EQ(chansOf(firstNote(0)), (std::vector<unsigned>{0, 3}));
    // A plain note never lands on a pair.
    mp->realTime_NoteOn(1, 60, 100);
    const unsigned c = firstNote(1).chipChannels[0].chipChan;
    EXPECT_EQ(mp->synth->channelCategory[c], (uint32_t)OPL3::ChanCat_Regular);
}

// Updates other than a patch change leave a pair's users as they are: the
// sostenuto pedal holds a four-op note as it holds a two-op one, and a
// pitch update does not make its users young again.
TEST_F(EngineFourOpTest, FourOpUsersKeepTheirHoldAndAge)
{
    program(0, kProgFourOp);
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));
    ASSERT_EQ(chansOf(firstNote(0)), (std::vector<unsigned>{0, 3}));
    mp->TickIterators(0.05);
    mp->realTime_PitchBend(0, (uint16_t)9000);
    for(unsigned c : { 0u, 3u })
    {
        ASSERT_EQ(users(c), 1u);
        EXPECT_GT(mp->chipChannels[c].users.begin()->ageUs, 0) << c;
    }
    mp->realTime_Controller(0, 66, 127);
    mp->realTime_NoteOff(0, 60);
    EXPECT_TRUE(keyedOn(0));
    EXPECT_EQ(users(0), 1u);
    EXPECT_EQ(users(3), 1u);
    mp->realTime_Controller(0, 66, 0);
    EXPECT_FALSE(keyedOn(0));
    EXPECT_EQ(totalUsers(), 0u);
}

TEST_F(EngineFourOpTest, FourOpWithoutItsSecondHalfLeavesOtherChannelsAlone)
{
    // Pair (1, 4) with 4 reserved: voice 1 plays alone on 1. A very high
    // note needs a multiplier offset; channel 0's operators must not get it.
    mp->reserveChipChannels(0, (1u << 0) | (1u << 4));
    mp->reserveChipChannels(1, 0x7FFFFF);
    mp->synth->m_insBanks[0].ins[kProgFourOp].timbres[0].noteOffset = 60;
    program(0, kProgFourOp);
    ASSERT_TRUE(mp->realTime_NoteOn(0, 127, 100));
    EXPECT_EQ(chansOf(firstNote(0)), (std::vector<unsigned>{1}));
    for(const RecordedWrite &w : log.writes)
    {
        EXPECT_FALSE(w.chip == 0 && (w.reg == 0x20 || w.reg == 0x23)) << w;
    }
}

TEST_F(EngineTest, FixedNoteInstrumentPlaysItsKey)
{
    program(0, kProgFixed);
    mp->realTime_NoteOn(0, 70, 100);
    EXPECT_EQ(firstNote(0).noteTone, 48);
    EXPECT_EQ(hooks.back().note, 48);
}

TEST_F(EngineTest, BankFallbacksAndMissingReports)
{
    OPL3 &s = *mp->synth;
    OPL3::Bank &b10 = s.m_insBanks[1 * 256 + 0];
    for(unsigned p = 0; p < 128; ++p)
        b10.ins[p] = plainInstrument(9);
    OPL3::Bank &b15 = s.m_insBanks[1 * 256 + 5];
    for(unsigned p = 0; p < 128; ++p)
        b15.ins[p].flags = InstFlag_Blank;
    b15.ins[7] = plainInstrument(1);

    struct Case
    {
        uint8_t msb, lsb, prog;
        const OplInstMeta *expect;
    } cases[] = {
        {1, 5, 7, &b15.ins[7]},                  // found
        {1, 5, 8, &b10.ins[8]},                  // blank: LSB cleared
        {2, 0, 8, &s.m_insBanks[0].ins[8]},      // missing bank: bank 0
        {1, 9, 8, &b10.ins[8]},                  // missing bank, LSB cleared exists
    };
    for(const Case &k : cases)
    {
        mp->realTime_Controller(0, 0, k.msb);
        mp->realTime_Controller(0, 32, k.lsb);
        program(0, k.prog);
        mp->realTime_NoteOn(0, 60, 100);
        EXPECT_EQ(firstNote(0).instrument, k.expect) << (int)k.msb << ":" << (int)k.lsb;
        mp->realTime_NoteOff(0, 60);
    }
    // Only the bank missing with no LSB fallback is reported, once.
    mp->realTime_Controller(0, 0, 2);
    mp->realTime_Controller(0, 32, 0);
    mp->realTime_NoteOn(0, 61, 100);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[0] Playing missing melodic MIDI bank 512 (patch 8)");
}

TEST_F(EngineTest, MissingPercussionBankFallsBackAndIsReportedOnce)
{
    // Kit 5 falls back to kit 0 (LSB cleared) quietly.
    program(9, 5);
    mp->realTime_NoteOn(9, 36, 100);
    EXPECT_EQ(firstNote(9).instrument, &mp->synth->m_insBanks[kvlBankIdPercussion].ins[36]);
    EXPECT_TRUE(messages.empty());
    mp->realTime_NoteOff(9, 36);

    // The XG effects kit (MSB 126) is missing without an LSB fallback.
    program(9, 0);
    mp->realTime_Controller(9, 0, 126);
    mp->realTime_NoteOn(9, 36, 100);
    mp->realTime_NoteOn(9, 38, 100);
    ASSERT_EQ(notes(9), 3u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[9] Playing missing percussion MIDI bank 128 (patch 36)");

    // The tenth channel of the second device is a drum channel too.
    mp->chooseDevice("a", 1);
    mp->chooseDevice("b", 1);
    mp->realTime_NoteOn(25, 36, 100);
    EXPECT_TRUE(firstNote(25).isPercussion);
}

TEST_F(EngineTest, BlankInstrumentRecordsASilentNote)
{
    program(0, kProgBlank);
    EXPECT_FALSE(mp->realTime_NoteOn(0, 60, 100));
    ASSERT_EQ(notes(0), 1u);
    EXPECT_TRUE(firstNote(0).isBlank);
    EXPECT_EQ(totalUsers(), 0u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "[0] Playing missing instrument 3");
    mp->realTime_NoteOff(0, 60);
    EXPECT_EQ(notes(0), 0u);
}

TEST_F(EngineTest, NoteListOverflowDropsTheOldest)
{
    mp->setup.autoArpeggio = true; // young notes of one timbre share channels
    for(unsigned k = 0; k < 128; ++k)
        mp->realTime_NoteOn(0, (uint8_t)k, 100);
    ASSERT_EQ(notes(0), 128u);
    EXPECT_EQ(firstNote(0).note, 0);
    mp->realTime_NoteOn(0, 5, 100); // a second note of key 5
    EXPECT_EQ(notes(0), 128u);
    EXPECT_EQ(firstNote(0).note, 1);
}

TEST_F(EngineTest, SoftPedalScalesVelocity)
{
    mp->realTime_Controller(0, 67, 127);
    mp->realTime_NoteOn(0, 60, 101);
    EXPECT_EQ(firstNote(0).velocity, 80);
}

TEST_F(EngineTest, SustainPedalHoldsUntilReleased)
{
    mp->realTime_Controller(0, 64, 127);
    mp->realTime_NoteOn(0, 60, 100);
    hooks.clear();
    mp->realTime_NoteOff(0, 60);
    EXPECT_TRUE(keyedOn(0));
    EXPECT_EQ(users(0), 1u);
    EXPECT_EQ(notes(0), 0u);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].pressure, -1);

    // A pitch bend does not move the held sound.
    log.clear();
    mp->realTime_PitchBend(0, (uint16_t)16000);
    EXPECT_TRUE(log.writes.empty());

    hooks.clear();
    mp->realTime_Controller(0, 64, 0);
    EXPECT_FALSE(keyedOn(0));
    EXPECT_EQ(users(0), 0u);
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].note, 60);
    EXPECT_EQ(hooks[0].instrument, 63);
    EXPECT_EQ(hooks[0].pressure, 0);
}

TEST_F(EngineTest, SostenutoHoldsOnlyNotesDownAtThePress)
{
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_Controller(0, 66, 100);
    mp->realTime_NoteOn(0, 64, 100);
    const unsigned c64 = mp->midiChannels[0].find_activenote(64)->chipChannels[0].chipChan;
    mp->realTime_NoteOff(0, 60);
    mp->realTime_NoteOff(0, 64);
    EXPECT_TRUE(keyedOn(0));
    EXPECT_FALSE(keyedOn(c64));
    mp->realTime_Controller(0, 66, 0);
    EXPECT_FALSE(keyedOn(0));
    EXPECT_EQ(totalUsers(), 0u);
}

// The pedal let go while its key is still down: the key goes on holding the
// channel, and its note-off keys it off. Erasing the user left the channel
// sounding with no user, for ever once a bend re-keyed it, and free for the
// allocator to place another note on.
TEST_F(EngineTest, SostenutoReleasedWhileTheKeyIsDownKeepsTheNote)
{
    for(int pedal : { 66, 64 })
    {
        SCOPED_TRACE(pedal);
        mp->realTime_NoteOn(0, 60, 100);
        const unsigned c = firstNote(0).chipChannels[0].chipChan;
        mp->realTime_Controller(0, (uint8_t)pedal, 127);
        mp->realTime_Controller(0, (uint8_t)pedal, 0);
        EXPECT_TRUE(keyedOn(c));
        EXPECT_EQ(users(c), 1u);
        mp->realTime_PitchBend(0, (uint16_t)9000);
        mp->realTime_NoteOff(0, 60);
        EXPECT_FALSE(keyedOn(c));
        EXPECT_EQ(totalUsers(), 0u);
        mp->realTime_PitchBend(0, (uint16_t)8192);
        EXPECT_FALSE(keyedOn(c));
    }
}

TEST_F(EngineTest, DrumNoteLivesItsShortLifetime)
{
    mp->realTime_NoteOn(9, 36, 100);
    const unsigned c = firstNote(9).chipChannels[0].chipChan;
    mp->TickIterators(0.01);
    mp->realTime_NoteOff(9, 36);
    EXPECT_TRUE(keyedOn(c));
    EXPECT_EQ(notes(9), 1u);
    mp->TickIterators(0.015);
    EXPECT_TRUE(keyedOn(c));
    mp->TickIterators(0.01);
    EXPECT_FALSE(keyedOn(c));
    EXPECT_EQ(notes(9), 0u);
    EXPECT_EQ(mp->midiChannels[9].extendedNoteCount, 0u);
}

TEST_F(EngineTest, PanicStopsEveryNoteIncludingRepeatedKeys)
{
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOn(0, 60, 90); // a second note of the same key
    mp->realTime_NoteOn(9, 36, 100); // drum with lifetime left
    mp->realTime_Controller(1, 64, 127);
    mp->realTime_NoteOn(1, 50, 100);
    mp->realTime_NoteOff(1, 50); // pedal hold
    ASSERT_EQ(notes(0), 2u);

    mp->realTime_panic();
    EXPECT_EQ(totalNotes(), 0u);
    EXPECT_EQ(totalUsers(), 0u);
    for(size_t c = 0; c < mp->chipChannels.size(); ++c)
        EXPECT_FALSE(keyedOn((unsigned)c)) << c;
}

TEST_F(EngineTest, FewerChipsAfterPartialResetLeaveNoStaleNote)
{
    // Notes on chip 1, then the chip count drops to 1.
    onlyLocals({});
    mp->reserveChipChannels(1, 0);
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_NoteOn(0, 60, 100);
    ASSERT_EQ(notes(0), 2u);
    ASSERT_GE(firstNote(0).chipChannels[0].chipChan, 23u);
    mp->setup.chipCount = 1;
    mp->synth->chipCount = 1;
    mp->partialReset();
    EXPECT_EQ(totalNotes(), 0u);
    EXPECT_EQ(mp->chipChannels.size(), 23u);
    mp->realTime_NoteOff(0, 60);
    mp->realTime_panic();
    mp->TickIterators(0.1);
}

TEST_F(EngineTest, AllSoundOffMutesAtOnce)
{
    mp->realTime_NoteOn(0, 60, 100);
    mp->realTime_Controller(0, 120, 0);
    EXPECT_EQ(notes(0), 0u);
    EXPECT_EQ(mp->chipChannels[0].keyOffTimeLeftUs, 0);
    EXPECT_EQ(lastWrite(0, 0x43), 0x3F); // carrier fully attenuated
}

TEST_F(EngineTest, RsxxRepeatedNoteOnChangesLoudness)
{
    mp->synth->musicMode = OPL3::MODE_RSXX;
    mp->realTime_NoteOn(0, 60, 100);
    EXPECT_FALSE(mp->realTime_NoteOn(0, 60, 20));
    ASSERT_EQ(notes(0), 1u);
    EXPECT_EQ(firstNote(0).velocity, 20);
}

// The note found by key may be another note of the same key that already
// holds two chip channels; only the note on the evacuated channel may move.
TEST_F(EngineTest, EvacuationMovesOnlyTheNoteOnThatChannel)
{
    program(0, kProgDouble);
    mp->realTime_NoteOn(0, 60, 100); // A: 0 and 1
    program(0, kProgPlain);
    mp->realTime_NoteOn(0, 60, 100); // B: 2
    mp->realTime_NoteOn(1, 70, 100); // C: 3, same timbre as B
    MIDIplay::MIDIchannel::notes_iterator a = mp->midiChannels[0].activeNotes.begin();
    MIDIplay::MIDIchannel::notes_iterator b = a.next();
    ASSERT_EQ(chansOf(*a), (std::vector<unsigned>{0, 1}));
    ASSERT_EQ(chansOf(*b), (std::vector<unsigned>{2}));

    mp->setup.autoArpeggio = true;
    MIDIplay::MIDIchannel::NoteInfo::Phys other = {};
    other.timbre = &mp->synth->m_insBanks[0].ins[kProgOther].timbres[0];
    hooks.clear();
    mp->prepareChipChannelForNewNote(2, other);

    EXPECT_EQ(chansOf(*a), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(chansOf(*b), (std::vector<unsigned>{3}));
    EXPECT_EQ(users(2), 0u);
    EXPECT_EQ(users(3), 2u);
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].chipChannel, 2);
    EXPECT_EQ(hooks[0].pressure, 0);
    EXPECT_EQ(hooks[1].chipChannel, 3);
    EXPECT_EQ(hooks[1].pressure, 100);
}

TEST_F(EngineTest, AutoArpeggioSharesAndRotates)
{
    mp->setup.autoArpeggio = true;
    onlyLocals({0});
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100));
    ASSERT_TRUE(mp->realTime_NoteOn(0, 64, 100));
    EXPECT_EQ(users(0), 2u);
    // Two users take turns every three ticks: counter 3 picks the second.
    hooks.clear();
    mp->TickIterators(0.001);
    mp->TickIterators(0.001);
    EXPECT_EQ(hooks.back().note, 60);
    mp->TickIterators(0.001);
    EXPECT_EQ(hooks.back().note, 64);
}

// A decayed user whose key also sounds elsewhere on its MIDI channel must
// not make the release loop spin.
TEST_F(EngineTest, ArpeggioReleaseOfDecayedUserTerminates)
{
    mp->setup.autoArpeggio = true;
    program(0, kProgShort);
    onlyLocals({1});
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100)); // A on 1
    onlyLocals({0});
    ASSERT_TRUE(mp->realTime_NoteOn(0, 60, 100)); // B on 0
    ASSERT_TRUE(mp->realTime_NoteOn(0, 64, 100)); // C shares 0
    ASSERT_EQ(users(0), 2u);
    mp->TickIterators(0.02); // all decayed
    EXPECT_EQ(users(0), 1u);
    EXPECT_EQ(users(1), 1u);
    EXPECT_EQ(notes(0), 2u);
}

// The channel search counts young users per timbre once instead of rescanning
// every channel per user; its choice must match the plain scoring.
TEST_F(EngineTest, ChannelSearchMatchesPlainScoring)
{
    build(1);
    onlyLocals({0, 1, 2, 3, 4, 5}); // few channels: busy ones often tie
    static const uint8_t progs[] = {kProgPlain, kProgOther, 7, 8};
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    int checked = 0;
    for(int step = 0; step < 600; ++step)
    {
        const uint8_t ch = (uint8_t)next(8);
        const uint8_t prog = progs[next(4)];
        const uint8_t key = (uint8_t)(40 + next(30));
        switch(next(6))
        {
        case 0:
            mp->realTime_NoteOff(ch, key);
            continue;
        case 1:
            mp->TickIterators(next(3) ? 0.0 : 0.001 * next(300));
            continue;
        case 2:
            mp->realTime_Controller(ch, 64, next(2) ? 127 : 0);
            continue;
        default:
            break;
        }
        program(ch, prog);
        MIDIplay::MIDIchannel::NoteInfo::Phys voice = {};
        voice.timbre = &mp->synth->m_insBanks[0].ins[prog].timbres[0];
        int expected = -1;
        int32_t bestScore = -2147483647;
        for(size_t c = 0; c < mp->chipChannels.size(); ++c)
        {
            if(mp->synth->channelCategory[c] != OPL3::ChanCat_Regular || (mp->getReservedChipChannels(0) >> c) & 1)
                continue;
            const int32_t score = (int32_t)mp->calculateChipChannelGoodness(c, voice);
            if(score > bestScore)
            {
                bestScore = score;
                expected = (int)c;
            }
        }
        ASSERT_TRUE(mp->realTime_NoteOn(ch, key, 100));
        MIDIplay::MIDIchannel::notes_iterator last = mp->midiChannels[ch].activeNotes.end();
        --last;
        ASSERT_EQ(last->note, key);
        EXPECT_EQ((int)last->chipChannels[0].chipChan, expected) << "step " << step;
        ++checked;
    }
    EXPECT_GT(checked, 200);
}

// A channel released a moment ago by another timbre: only the any-released
// mode (also chosen automatically for the HMI models) takes it at once.
TEST_F(EngineTest, AllocationModesOnAReleasedChannel)
{
    struct Case
    {
        int mode;
        int scale;
        OPL3::MusicMode music;
        unsigned expected;
    } cases[] = {
        {KORVEL_ChanAlloc_OffDelay, OplModel_Generic, OPL3::MODE_MIDI, 1},
        {KORVEL_ChanAlloc_SameInst, OplModel_Generic, OPL3::MODE_MIDI, 1},
        {KORVEL_ChanAlloc_AnyReleased, OplModel_Generic, OPL3::MODE_MIDI, 0},
        {KORVEL_ChanAlloc_AUTO, OplModel_Generic, OPL3::MODE_MIDI, 1},
        {KORVEL_ChanAlloc_AUTO, OplModel_HMI, OPL3::MODE_MIDI, 0},
        {KORVEL_ChanAlloc_AUTO, OplModel_HMIOld, OPL3::MODE_MIDI, 0},
        {KORVEL_ChanAlloc_AUTO, OplModel_HMI, OPL3::MODE_CMF, 1},
    };
    for(const Case &k : cases)
    {
        build();
        mp->realTime_NoteOn(0, 60, 100);
        mp->realTime_NoteOff(0, 60);
        mp->synth->channelAllocMode = k.mode;
        mp->synth->setVolumeScaleModel(k.scale);
        mp->synth->musicMode = k.music;
        program(1, kProgOther);
        mp->realTime_NoteOn(1, 60, 100);
        EXPECT_EQ(firstNote(1).chipChannels[0].chipChan, k.expected) << k.mode << " " << k.scale;
    }
}
