// SPDX-License-Identifier: MIT
// The engine's side of loading: the callback table, failed loads and the
// chip setup each format asks for.
#include "test_engine_fixture.h"
#include "korvel_sequencer.hpp"

// Checks how the engine takes over from the sequencer: events forwarded through the callback
// table, the state left by a failed load, and the chip mode and bank that a music format leads to.
// The format tests set the sequencer's format by hand and call LoadMIDI_post, so no file is parsed
// for them. The last two tests load a small song built by tinySmf, one from memory and one from
// disk; the former also steps the clock until the note has ended.
TEST_F(EngineTest, CallbackTableForwardsToTheEngine)
{
    const SQ_MidiRtInterface *rt = mp->sequencer->rtInterface;
    ASSERT_EQ(rt, mp->sequencerInterface.get());
    ASSERT_EQ(rt->rtUserData, mp.get());
    EXPECT_EQ(rt->onEvent, nullptr);
    EXPECT_EQ(rt->rt_noteOffVelocity, nullptr);
    EXPECT_EQ(rt->rt_metaEvent, nullptr);

    rt->rt_patchChange(rt->rtUserData, 2, kProgDouble);
    rt->rt_noteOn(rt->rtUserData, 2, 60, 100);
    EXPECT_EQ(notes(2), 1u);
    rt->rt_controllerChange(rt->rtUserData, 2, 7, 90);
    EXPECT_EQ(mp->midiChannels[2].volume, 90);
    rt->rt_pitchBend(rt->rtUserData, 2, 0x60, 0x00);
    // The MSB comes first, then the LSB: 0x60 * 128 = 12288, less the centre 8192, is a bend of
    // 4096.
    EXPECT_EQ(mp->midiChannels[2].pitchBend, 0x60 * 128 - 8192);
    rt->rt_noteAfterTouch(rt->rtUserData, 2, 60, 7);
    EXPECT_EQ(firstNote(2).pressure, 7);
    rt->rt_channelAfterTouch(rt->rtUserData, 2, 9);
    EXPECT_EQ(mp->midiChannels[2].channelPressure, 9);
    rt->rt_noteOff(rt->rtUserData, 2, 60);
    EXPECT_EQ(notes(2), 0u);

    rt->rt_deviceSwitch(rt->rtUserData, 3, "second", 6);
    rt->rt_deviceSwitch(rt->rtUserData, 4, "third", 5);
    // Tracks 3 and 4 name different devices. The second device starts at MIDI channel 16, after
    // the sixteen of the first.
    EXPECT_EQ(rt->rt_currentDevice(rt->rtUserData, 4), 16u);

    static const uint8_t gmOn[] = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    rt->rt_systemExclusive(rt->rtUserData, gmOn, sizeof(gmOn));
    EXPECT_EQ(mp->synthMode, 0);

    rt->rt_oplWrite(rt->rtUserData, 0xC1, 0x01);
    // The engine adds 0x30, the two OPL3 output enable bits, to the 0x01 that was sent; without
    // them the channel would be silent in OPL3 mode.
    EXPECT_EQ(lastWrite(0, 0xC1), 0x31);

    // A volume other than the default makes the reset at song start visible.
    mp->realTime_Controller(0, 7, 10);
    rt->onSongStart(rt->onSongStart_userData);
    EXPECT_EQ(mp->midiChannels[0].volume, 100);
}

TEST_F(EngineTest, FailedLoadKeepsTheSequencerText)
{
    static const uint8_t junk[] = {1, 2, 3};
    mp->realTime_NoteOn(0, 60, 100);
    mp->setDeviceId(3);
    EXPECT_FALSE(mp->LoadMIDI(junk, sizeof(junk)));
    EXPECT_FALSE(mp->errorString.empty());
    EXPECT_EQ(mp->errorString, mp->sequencer->getErrorString());
    // The engine was reset on the way.
    EXPECT_EQ(totalNotes(), 0u);
    EXPECT_EQ(mp->sysExDeviceId, 0);
}

TEST_F(EngineTest, RegisterMusicRunsOneOpl2ModeChip)
{
    mp->sequencer->format = FMT_IMF;
    ASSERT_TRUE(mp->LoadMIDI_post());
    OPL3 &s = *mp->synth;
    EXPECT_EQ(s.chipCount, 1u);
    EXPECT_EQ(s.fourOpCount, 0u);
    EXPECT_FALSE(s.rhythmMode);
    EXPECT_EQ(s.musicMode, OPL3::MODE_IMF);
    EXPECT_TRUE(s.setupLocked());
    EXPECT_EQ(mp->chipChannels.size(), 23u);
    // Bit 0 of 0x105 turns OPL3 mode on, so 0 leaves the chip in OPL2 mode, although the engine
    // still keeps 23 channels for it.
    EXPECT_EQ(lastWrite(0, 0x105), 0x00);

    // A MIDI song afterwards takes the configured chip count again.
    mp->applySetup();
    mp->sequencer->format = FMT_MIDI;
    ASSERT_TRUE(mp->LoadMIDI_post());
    EXPECT_EQ(s.chipCount, 2u);
    EXPECT_EQ(mp->chipChannels.size(), 46u);
    EXPECT_FALSE(s.setupLocked());
}

TEST_F(EngineTest, RsxxMusicKeepsOpl3ModeWithItsVolumeModel)
{
    mp->sequencer->format = FMT_RSXX;
    ASSERT_TRUE(mp->LoadMIDI_post());
    EXPECT_EQ(mp->synth->musicMode, OPL3::MODE_RSXX);
    EXPECT_EQ(mp->synth->driverModel(), OplModel_RSXX);
    EXPECT_EQ(mp->synth->chipCount, 1u);
    EXPECT_EQ(lastWrite(0, 0x105), 0x01);
    // RSXX music gets the MT-32 channel defaults.
    EXPECT_EQ(mp->midiChannels[0].defaultVolume, 127);
    EXPECT_EQ(mp->midiChannels[0].defaultBendRangeMsb, 12);
}

TEST_F(EngineTest, CmfInstrumentsBecomeTheBank)
{
    miditrack_arr<CmfInstrument, false> &ins =
        const_cast<miditrack_arr<CmfInstrument, false> &>(mp->sequencer->getRawCmfInstruments());
    // 257 records reach one past two full sets of 128: 0 to 127 fill melodic bank 0, 128 to 255
    // the percussion bank, and 256 opens melodic bank 1, hence three banks.
    for(unsigned i = 0; i < 257; ++i)
    {
        CmfInstrument rec;
        // Byte b of record i is i + b, so a byte taken from the wrong place shows in the value:
        // record 5 holds 5, 6, 7 and so on.
        for(unsigned b = 0; b < 16; ++b)
            rec.data[b] = (uint8_t)(i + b);
        ASSERT_TRUE(ins.push_back(rec));
    }
    mp->sequencer->format = FMT_CMF;
    ASSERT_TRUE(mp->LoadMIDI_post());

    OPL3 &s = *mp->synth;
    EXPECT_EQ(s.musicMode, OPL3::MODE_CMF);
    EXPECT_TRUE(s.rhythmMode);
    EXPECT_EQ(s.embeddedBank, ~0u);
    EXPECT_EQ(s.driverModel(), OplModel_NativeOPL3);
    EXPECT_EQ(s.m_insBanks.size(), 3u);

    const OplInstMeta &m5 = s.m_insBanks[0].ins[5];
    // The word packs record bytes 0, 4, 6 and 8, the last cut to three bits: 13 & 7 = 5, giving
    // 0x050B0905. The carrier takes bytes 1, 5, 7 and 9 and is read from the other voice, so both
    // voices must be filled.
    EXPECT_EQ(m5.timbres[0].modulatorE862, 5u | (9u << 8) | (11u << 16) | ((13u & 7) << 24));
    EXPECT_EQ(m5.timbres[1].carrierE862, 6u | (10u << 8) | (12u << 16) | ((14u & 7) << 24));
    EXPECT_EQ(m5.timbres[0].modulator40, 7);
    EXPECT_EQ(m5.timbres[0].feedConn, (5 + 10) & 0x0F);
    EXPECT_EQ(m5.keyOnMs, 1000);
    EXPECT_EQ(m5.keyOffMs, 500);
    EXPECT_EQ(s.m_insBanks[kvlBankIdPercussion].ins[0].timbres[0].modulatorE862 & 0xFF, 128u);
    EXPECT_EQ(s.m_insBanks[1].ins[0].timbres[0].modulatorE862 & 0xFF, 256u & 0xFF);

    // Controller 103 switches the CMF rhythm mode; 99 the deep flags.
    mp->realTime_Controller(0, 103, 1);
    EXPECT_TRUE(mp->cmfPercussionMode);
    mp->realTime_Controller(0, 99, 3);
    EXPECT_TRUE(s.deepVibrato);
    EXPECT_TRUE(s.deepTremolo);
    mp->applySetup();
    EXPECT_FALSE(mp->cmfPercussionMode);
}

namespace
{
// Format 0, one track, 96 ticks per quarter at 120 bpm: a note 60 on channel
// 3 from tick 0 to tick 96 (0.5 s), a program change before it.
std::vector<uint8_t> tinySmf()
{
    // Delta 0x60 is the 96 ticks and 0x83 the note-off. There is no tempo event, so the format's
    // default of 120 bpm applies.
    const uint8_t track[] = {
        0x00, 0xC3, kProgOther,
        0x00, 0x93, 60, 100,
        0x60, 0x83, 60, 0,
        0x00, 0xFF, 0x2F, 0x00,
    };
    // The track length goes into a single byte, so the track must stay below 256 bytes; it has 15.
    const uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
                              'M', 'T', 'r', 'k', 0, 0, 0, (uint8_t)sizeof(track)};
    std::vector<uint8_t> f(sizeof(header) + sizeof(track));
    std::memcpy(f.data(), header, sizeof(header));
    std::memcpy(f.data() + sizeof(header), track, sizeof(track));
    return f;
}
}

TEST_F(EngineTest, LoadedSongPlaysThroughTheEngine)
{
    const std::vector<uint8_t> smf = tinySmf();
    ASSERT_TRUE(mp->LoadMIDI(smf.data(), smf.size())) << mp->errorString;
    installBank(); // the load re-applied the settings, not the bank
    EXPECT_EQ(mp->synth->musicMode, OPL3::MODE_MIDI);
    EXPECT_EQ(mp->synth->chipCount, 2u);

    const double step = 512.0 / 44100.0;
    double t = 0.0;
    mp->Tick(step, 1.0 / 44100.0);
    mp->TickIterators(step);
    t += step;
    ASSERT_EQ(notes(3), 1u);
    EXPECT_EQ(mp->midiChannels[3].program, kProgOther);
    // Steps of about 11.6 ms end this loop near 0.453 s, before the note-off at 0.5 s; the next
    // loop ends near 0.604 s, after it.
    while(t < 0.45)
    {
        mp->Tick(step, 1.0 / 44100.0);
        mp->TickIterators(step);
        t += step;
    }
    EXPECT_EQ(notes(3), 1u);
    while(t < 0.6)
    {
        mp->Tick(step, 1.0 / 44100.0);
        mp->TickIterators(step);
        t += step;
    }
    EXPECT_EQ(notes(3), 0u);
    EXPECT_EQ(totalUsers(), 0u);
}

TEST_F(EngineTest, LoadFromFileReadsItWhole)
{
    const std::vector<uint8_t> smf = tinySmf();
    const std::string path = std::string(KORVEL_BINARY_DIR) + "/engine_tiny.mid";
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(smf.data(), 1, smf.size(), f);
    std::fclose(f);
    EXPECT_TRUE(mp->LoadMIDI(path)) << mp->errorString;
    std::remove(path.c_str());

    // The suffix names a file that was not written, so the load has to fail and leave an error
    // text.
    EXPECT_FALSE(mp->LoadMIDI(path + ".missing"));
    EXPECT_FALSE(mp->errorString.empty());
}
