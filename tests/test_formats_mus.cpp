// SPDX-License-Identifier: MIT
// MUS reader: channel and controller mapping, rows and delays, header errors.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

using namespace fmttest;

namespace {

// Builds a MUS file around the score: a 16-byte header, two bytes for each instrument, then the
// score. A negative scoreLength stores the score's true size; another value is written as given,
// so that a test can declare a length that differs from the bytes present.
Bytes mus(const Bytes &score, std::vector<uint16_t> instruments = {}, int channels = 1, int scoreLength = -1)
{
    Bytes out = {'M', 'U', 'S', 0x1A};
    putLE(out, scoreLength < 0 ? score.size() : (size_t)scoreLength, 2);
    // The score starts right after the list: at 16 with no instruments, at 20 with two. The error
    // cases patch this field at byte 6 and the length at byte 4, so the field order must stay.
    putLE(out, 16 + 2 * instruments.size(), 2);
    putLE(out, (uint64_t)channels, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    putLE(out, instruments.size(), 2);
    for(uint16_t i : instruments)
        putLE(out, i, 2);
    append(out, score);
    return out;
}

std::vector<Stored> load(KorvelSequencer &seq, const Bytes &file)
{
    // This has to be EXPECT, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns one. After a failed load the test therefore goes on with whatever
    // track 0 holds.
    EXPECT_TRUE(sqtest::load(seq, file)) << seq.getErrorText();
    return storedEvents(seq, 0);
}

} // namespace

TEST(FormatsMus, FixtureFirstRowAndChannelOrder)
{
    KorvelSequencer seq;
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.mus"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_MIDI);
    std::vector<Stored> ev = storedEvents(seq, 0);
    // The checks below index up to ev[7], so a shorter list has to end the test here.
    ASSERT_GE(ev.size(), 8u);
    EXPECT_EQ(ev[0].subtype, (size_t)MidiEvent::SongBeginHook);
    EXPECT_EQ(ev[1].subtype, (size_t)MidiEvent::MetaTempoChange);
    EXPECT_EQ(ev[1].data, Bytes({0x0F, 0x42, 0x40})) << "one quarter note a second";
    // The percussion channel is set up before the score's first event; a melodic channel gets its
    // volume only when the score first uses it.
    EXPECT_EQ(ev[2].type, (size_t)MidiEvent::ControlChange);
    EXPECT_EQ(ev[2].channel, 9u);
    // MUS channel 0 -> MIDI 0 with its volume first; then program and notes.
    EXPECT_EQ(ev[3].type, (size_t)MidiEvent::ControlChange);
    EXPECT_EQ(ev[3].channel, 0u);
    EXPECT_EQ(ev[4].type, (size_t)MidiEvent::PatchChange);
    EXPECT_EQ(ev[4].data[0], 30);
    EXPECT_EQ(ev[5].type, (size_t)MidiEvent::NoteOn);
    EXPECT_EQ(ev[5].data[1], 100);
    // MUS channel 3, first used after channel 0: MIDI channel 1, velocity 64.
    EXPECT_EQ(ev[6].channel, 1u);
    EXPECT_EQ(ev[6].type, (size_t)MidiEvent::ControlChange);
    EXPECT_EQ(ev[7].type, (size_t)MidiEvent::NoteOn);
    EXPECT_EQ(ev[7].channel, 1u);
    EXPECT_EQ(ev[7].data[1], 64);
    EXPECT_EQ(ev[7].tick, 0u);

    std::vector<Stored> off = ofType(ev, MidiEvent::NoteOff);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(off[0].tick, 10u);
    EXPECT_EQ(off[1].tick, 10u);
    // DMX plays 140 ticks a second (the score was once timed at 142.4).
    EXPECT_NEAR(seq.timeLength(), 15 / 140.0 + 1.0, 1e-9);
}

// Games whose DMX ran at another rate: the setting is read at load.
TEST(FormatsMus, RateSetting)
{
    // A setting of 0 selects the default of 140 ticks a second. At 70 the 15 ticks of the fixture
    // last about 0.214 s, plus the one second tail.
    const struct
    {
        uint32_t setting;
        double ticksPerSecond;
    } cases[] = {{0, 140}, {140, 140}, {70, 70}, {35, 35}};
    for(const auto &c : cases)
    {
        KorvelSequencer seq;
        // Must come before loadMIDI: changing the rate afterwards is not what this test covers.
        seq.setMusRate(c.setting);
        ASSERT_TRUE(seq.loadMIDI(fixture("basic.mus"))) << seq.getErrorText();
        EXPECT_NEAR(seq.timeLength(), 15 / c.ticksPerSecond + 1.0, 1e-9) << c.setting;
        sqtest::Recorder rec(seq);
        seq.rewind();
        // The step of 0.5 ms stays below the 1 ms tolerance on the note off time; a coarser step
        // could miss it.
        sqtest::playFor(seq, 3.0, 0.0005);
        std::vector<sqtest::Ev> off = rec.only("off");
        ASSERT_FALSE(off.empty());
        EXPECT_NEAR(off[0].t, 10 / c.ticksPerSecond, 0.001) << c.setting;
    }
}

TEST(FormatsMus, TenMelodicChannelsSkipPercussion)
{
    // A note on is 0x10 plus the channel. Key 60 has its top bit clear, so no velocity byte
    // follows it.
    Bytes score;
    for(int c = 0; c < 10; ++c)
        score.insert(score.end(), {(uint8_t)(0x10 | c), 60});
    score.insert(score.end(), {0x1F, 36, 0x60});
    KorvelSequencer seq;
    std::vector<Stored> on = ofType(load(seq, mus(score)), MidiEvent::NoteOn);
    ASSERT_EQ(on.size(), 11u);
    // Channels are given out in order of first use, and 9 is kept for percussion: the tenth
    // melodic channel gets 10, and MUS channel 15, although it comes last in the score, gets 9.
    const size_t expect[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9};
    for(size_t i = 0; i < 11; ++i)
        EXPECT_EQ(on[i].channel, expect[i]) << i;
}

TEST(FormatsMus, EventKinds)
{
    Bytes score = {0x20, 128, 0x20, 255,       // pitch wheel centre, top
                   0x40, 3, 100, 0x40, 15, 1,  // volume 100; controller 15: nothing
                   0x30, 11,                   // system event: all notes off
                   0x50, 0x70,                 // measure end, undefined
                   0x60};
    KorvelSequencer seq;
    std::vector<Stored> ev = load(seq, mus(score));
    std::vector<Stored> pb = ofType(ev, MidiEvent::PitchWheel);
    ASSERT_EQ(pb.size(), 2u);
    // The wheel byte is halved into the high data byte and the low one stays 0: 128 gives 64, the
    // MIDI centre, and 255 gives 127.
    EXPECT_EQ(pb[0].data, Bytes({0, 64}));
    EXPECT_EQ(pb[1].data, Bytes({0, 127}));
    std::vector<Stored> cc = ofType(ev, MidiEvent::ControlChange);
    ASSERT_EQ(cc.size(), 4u); // two volume 100 set-ups, volume, all notes off
    EXPECT_EQ(cc[2].data, Bytes({7, 100}));
    EXPECT_EQ(cc[3].data, Bytes({123, 0}));
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::MetaEndTrack).size(), 1u);
}

TEST(FormatsMus, RowsAndDelays)
{
    // Two events without delay and one with delay 10 share a row.
    Bytes score = {0x10, 60, 0x10, 62, 0x90, 64, 10, 0x00, 60, 0x60};
    KorvelSequencer seq;
    load(seq, mus(score));
    const KorvelSequencer::MidiTrackQueue &q = seq.trackData[0];
    ASSERT_EQ(q.size(), 2u);
    // The delay belongs to the row it follows: the first row starts at tick 0 and waits 10, which
    // puts the note off row at tick 10. The top bit of 0x90 announces that delay.
    EXPECT_EQ(q.first->value.delay, 10u);
    EXPECT_EQ(q.first->value.eventsEnd - q.first->value.eventsBegin, 7u); // 3 set-up, cc, 3 notes
    EXPECT_EQ(q.last->value.absPos, 10u);
}

// The 0x60 byte is in the file, but the declared length of 0 keeps it from being read. Not even
// the set-up events are stored, so the queue has no row at all.
TEST(FormatsMus, ZeroScoreLengthLoadsEmpty)
{
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, mus({0x60}, {}, 1, 0)));
    EXPECT_TRUE(seq.trackData[0].empty());
}

TEST(FormatsMus, InstrumentList)
{
    // One sequencer takes all three loads; the count of 1 after the second also shows that the
    // first song's events are gone.
    KorvelSequencer seq;
    // Controller 0 is the program change, here to program 77.
    EXPECT_EQ(ofType(load(seq, mus({0x40, 0, 77, 0x60})), MidiEvent::PatchChange).size(), 1u)
        << "an empty list accepts every program";
    ASSERT_EQ(ofType(load(seq, mus({0x40, 0, 77, 0x60}, {12, 77})), MidiEvent::PatchChange).size(), 1u);
    EXPECT_FALSE(sqtest::load(seq, mus({0x40, 0, 78, 0x60}, {12, 77})));
    EXPECT_STREQ(seq.getErrorText(), "Failed to read MUS data: Instrument number is not presented in the list!\n");
}

// Delays beyond 31 bits saturate; their bytes are still consumed.
TEST(FormatsMus, LongDelaySaturates)
{
    // Six delay bytes of seven bits each make 42 bits. The last, 0x7F, has its top bit clear and
    // ends the number.
    Bytes score = {0x90, 60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 60, 0x60};
    KorvelSequencer seq;
    std::vector<Stored> ev = load(seq, mus(score));
    std::vector<Stored> off = ofType(ev, MidiEvent::NoteOff);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].tick, 0x7FFFFFFFu);
    // Key 60 shows that reading resumed at the right byte; a delay byte left over would have been
    // taken for an event.
    EXPECT_EQ(off[0].data[0], 60);
}

// The consumed-byte count is 32 bits: a 65535-byte score whose last event
// reads past it stops there instead of wrapping round and reading on.
TEST(FormatsMus, LongScoreStopsAtItsLength)
{
    // The note off status sits at index 65534, the last byte inside the declared length, and its
    // key at 65535. Reading both brings the count to 65536, which in 16 bits would be 0.
    Bytes score(65534, 0x50);               // measure ends
    score.insert(score.end(), {0x00, 60});   // the data byte lies past the score
    score.insert(score.end(), {0x40, 0, 99}); // would fail the instrument check
    // The list holds only program 1, so reading on to the change to program 99 would make the load
    // fail.
    Bytes file = mus(score, {1}, 1, 65535);
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, file)) << seq.getErrorText();
    EXPECT_EQ(ofType(storedEvents(seq, 0), MidiEvent::PatchChange).size(), 0u);
}

TEST(FormatsMus, HeaderAndDataErrors)
{
    struct Case
    {
        const char *what;
        Bytes file;
        const char *text;
    };
    Bytes shortList = mus({0x60}, {1, 2});
    shortList.resize(19);
    Bytes tooLong = mus({0x60});
    tooLong[4] = 50;
    // With one instrument the list ends at byte 18; a start of 16 puts the score inside it.
    Bytes listPastStart = mus({0x60}, {1});
    listPastStart[6] = 16;
    std::vector<Case> cases = {
        {"short header", Bytes({'M', 'U', 'S', 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         "MUS: Unexpected end of file at header!\n"},
        {"instruments past start", listPastStart,
         "MUS file is invalid: instruments list is larger than song offset!\n"},
        {"score past end", tooLong, "MUS file is invalid: song length (50l) is longer than file size (17l)!\n"},
        {"16 channels", mus({0x60}, {}, 16), "MUS file is invalid: more than 15 primary channels! (Actual value: 16)\n"},
        {"note off cut", mus({0x00}), "Failed to read MUS data: Can't read Note OFF event data!\n"},
        {"note on cut", mus({0x10, 0x80 | 60}), "Failed to read MUS data: Can't read Note ON's velocity data!\n"},
        {"pitch cut", mus({0x20}), "Failed to read MUS data: Can't read Pitch Bend event data!\n"},
        {"controller cut", mus({0x40, 3}), "Failed to read MUS data: Can't read System Event data!\n"},
        {"delay cut", mus({0x90, 60, 0x81}), "Failed to read MUS data: Can't read one of delay bytes!\n"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        bool ok = c.text ? sqtest::load(seq, c.file) : runReader(seq, c.file, sqReadMUS);
        EXPECT_FALSE(ok) << c.what;
        if(c.text)
        {
            EXPECT_STREQ(seq.getErrorText(), c.text) << c.what;
        }
    }

    KorvelSequencer seq;
    Bytes bad = mus({0x60});
    bad[3] = 0x1B;
    // Calls the MUS reader directly, so that the error comes from its own signature check.
    EXPECT_FALSE(runReader(seq, bad, sqReadMUS));
    EXPECT_STREQ(seq.getErrorText(), ": Invalid format, MUS\\x1A signature is not found!\n");
}
