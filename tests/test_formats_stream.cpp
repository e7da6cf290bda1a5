// SPDX-License-Identifier: MIT
// CMF, GMF and RSXX readers: headers, instruments, timing, errors.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

using namespace fmttest;

namespace {

// A CMF file: header, `count` instrument records, then the events.
Bytes cmf(uint8_t major, uint8_t minor, uint16_t ticksPerSecond, size_t count, const Bytes &events)
{
    // Version 1.1 stores the instrument count as a word at 36 and a tempo word at 38, 40 bytes in
    // all. Any other minor version gets a single count byte at 36 and ends there, at 37.
    const size_t headerSize = minor == 1 ? 40 : 37;
    Bytes f(headerSize, 0);
    std::memcpy(f.data(), "CTMF", 4);
    f[4] = major;
    f[5] = minor;
    setLE(f, 6, headerSize, 2);
    // Offset of the events, right behind the 16-byte instrument records: 40 + 16 * 3 = 88 for
    // three records in version 1.1.
    setLE(f, 8, headerSize + 16 * count, 2);
    // 96 ticks per quarter differs on purpose from the 120 ticks per second the tests pass, so
    // mixing up the two fields shows in the timing.
    setLE(f, 10, 96, 2);
    setLE(f, 12, ticksPerSecond, 2);
    if(minor == 1)
    {
        setLE(f, 36, count, 2);
        setLE(f, 38, 0x1234, 2);
    }
    else
        f[36] = (uint8_t)count;
    for(size_t i = 0; i < count; ++i)
        for(size_t b = 0; b < 16; ++b)
            f.push_back((uint8_t)(i + b));
    append(f, events);
    return f;
}

// Key 60 goes on at tick 0 and off 0x78 = 120 ticks later, then the track ends. Each event starts
// with its delta time.
const Bytes kNote = {0x00, 0x90, 60, 100, 0x78, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};

// Rewinds first, so the time counts from the start of the song. If no note ends within the five
// seconds played, -1.0 comes back, which fails the callers' comparisons instead of reading an
// empty list.
double firstOffTime(KorvelSequencer &seq)
{
    sqtest::Recorder rec(seq);
    seq.rewind();
    sqtest::playFor(seq, 5.0);
    std::vector<sqtest::Ev> off = rec.only("off");
    return off.empty() ? -1.0 : off[0].t;
}

} // namespace

TEST(FormatsCmf, FixtureInstrumentsAndTiming)
{
    KorvelSequencer seq;
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.cmf"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_CMF);
    ASSERT_EQ(seq.getRawCmfInstruments().size(), 1u);
    EXPECT_EQ(seq.getRawCmfInstruments()[0].data[0], 0x01);
    EXPECT_EQ(seq.getRawCmfInstruments()[0].data[10], 0x06);
    EXPECT_NEAR(firstOffTime(seq), 1.0, 0.01) << "120 ticks at 120 ticks per second";
}

TEST(FormatsCmf, InstrumentCountWidthByVersion)
{
    KorvelSequencer seq;
    // 200 is above 127, so a count byte read as signed would fail here, yet it still fits the one
    // byte that version 1.0 has.
    ASSERT_TRUE(sqtest::load(seq, cmf(1, 0, 120, 200, kNote))) << seq.getErrorText();
    ASSERT_EQ(seq.getRawCmfInstruments().size(), 200u);
    EXPECT_EQ(seq.getRawCmfInstruments()[199].data[0], 199);
    // Loading into the same sequencer must replace the 200 earlier instruments, not add to them.
    ASSERT_TRUE(sqtest::load(seq, cmf(1, 1, 120, 3, kNote))) << seq.getErrorText();
    ASSERT_EQ(seq.getRawCmfInstruments().size(), 3u);
    EXPECT_EQ(seq.getRawCmfInstruments()[2].data[15], 2 + 15);
}

TEST(FormatsCmf, TempoEventChangesTheTick)
{
    // 500000 us per quarter: a tick lasts 500000 / (120 * 1000000) s.
    Bytes ev = {0x00, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0x00, 0x90, 60, 100, 0x78, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0};
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, cmf(1, 1, 120, 0, ev))) << seq.getErrorText();
    // The tempo event makes 120 ticks a quarter of 0.5 s, or 240 ticks per second. Dividing by the
    // header's 96 ticks per quarter instead would give 0.625 s, far outside the tolerance.
    EXPECT_NEAR(firstOffTime(seq), 120.0 / 240.0, 0.01);
}

TEST(FormatsCmf, Errors)
{
    struct Case
    {
        const char *what;
        Bytes file;
        const char *text;
    };
    Bytes shortRecords = cmf(1, 1, 120, 2, {});
    // Leaves 20 bytes behind the 40-byte header: one whole record and four bytes of the second.
    shortRecords.resize(40 + 20);
    Bytes beyond = cmf(1, 1, 120, 0, kNote);
    // The word at 8 is the offset of the events; 5000 lies far past the end of this small file.
    setLE(beyond, 8, 5000, 2);
    std::vector<Case> cases = {
        {"version 0.1", cmf(0, 1, 120, 0, kNote), ": Unsupported version of CMF: 0.1\n"},
        {"version 1.2", cmf(1, 2, 120, 0, kNote), ": Unsupported version of CMF: 1.2\n"},
        {"version 1.255", cmf(1, 255, 120, 0, kNote), ": Unsupported version of CMF: 1.255\n"},
        {"zero ticks per second", cmf(1, 1, 0, 0, kNote), ": Invalid CMF header: zero ticks per second!\n"},
        {"records cut", shortRecords, "Unexpected file ending on attempt to read CMF instruments raw data!"},
        {"no events", cmf(1, 1, 120, 0, {}), ": Empty track data"},
        {"events beyond the end", beyond, ": Empty track data"},
        {"bad event", cmf(1, 1, 120, 0, {0x00, 0xF1}),
         ": MIDI data parsing error has occurred!\nparseEvent: Can't read event of type 0xF1- Unexpected end of "
         "track data.\nbuildTrackData: Fail to parse event in the track 0.\n"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(sqtest::load(seq, c.file)) << c.what;
        EXPECT_STREQ(seq.getErrorText(), c.text) << c.what;
        // The format stays set after a failed load, because the file was recognised before its
        // contents were rejected.
        EXPECT_EQ(seq.getFormat(), FMT_CMF) << c.what;
    }
    KorvelSequencer seq;
    Bytes whole = cmf(1, 1, 120, 0, kNote);
    // 36 bytes stop right before the instrument count.
    Bytes head(whole.begin(), whole.begin() + 36);
    EXPECT_FALSE(sqtest::load(seq, head));
    EXPECT_STREQ(seq.getErrorText(), "Unexpected file ending on attempt to read CMF instruments block header!");
    Bytes noTempo(head);
    // Three more bytes complete the count word but supply only one byte of the tempo word at 38,
    // so the next check is the one that fails.
    noTempo.insert(noTempo.end(), {0, 0, 0});
    EXPECT_FALSE(sqtest::load(seq, noTempo));
    EXPECT_STREQ(seq.getErrorText(), "Unexpected file ending on attempt to read CMF tempo value!");
}

TEST(FormatsGmf, FixtureTimingAndFormat)
{
    KorvelSequencer seq;
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.gmf"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_MIDI);
    std::vector<Stored> off = ofType(storedEvents(seq, 0), MidiEvent::NoteOff);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(off[0].tick, 192u);
    // One quarter at 120 bpm is 0.5 s, so the 192 ticks of the first note are exactly one quarter.
    EXPECT_NEAR(firstOffTime(seq), 0.5, 0.01) << "192 ticks per quarter at 120 bpm";

    Bytes bad = readFile(fixture("basic.gmf"));
    // The fourth signature byte must be 1. The reader is called directly below, so the error comes
    // from its own check and not from format detection.
    bad[3] = 2;
    EXPECT_FALSE(runReader(seq, bad, sqReadGMF));
    EXPECT_STREQ(seq.getErrorText(), ": Invalid format, GMF\\x1 signature is not found!\n");
    Bytes empty = {'G', 'M', 'F', 1, 0, 0, 0};
    empty.resize(14, 0);
    // Just the first seven bytes are loaded: the signature and three zero bytes, with no events
    // behind them.
    EXPECT_FALSE(sqtest::load(seq, Bytes(empty.begin(), empty.begin() + 7)));
}

TEST(FormatsRsxx, FixtureNoInitialDelayAndEndEvent)
{
    KorvelSequencer seq;
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.rsx"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_RSXX);
    std::vector<Stored> ev = storedEvents(seq, 0);
    std::vector<Stored> on = ofType(ev, MidiEvent::NoteOn);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].tick, 0u);
    EXPECT_EQ(on[1].tick, 60u);
    // The end command must become one ordinary end-of-track event, not two.
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::MetaEndTrack).size(), 1u) << "0xFC 0x00 ends the song";
    EXPECT_NEAR(firstOffTime(seq), 1.0, 0.01) << "60 ticks per second";
}

TEST(FormatsRsxx, HeaderErrors)
{
    Bytes f = readFile(fixture("basic.rsx"));
    // The cases below rely on this value: 92 is one less than the smallest start accepted, byte 77
    // lies in the signature, and cutting at 93 leaves no song data.
    ASSERT_EQ(f[0], 93);
    KorvelSequencer seq;
    Bytes low(f);
    low[0] = 92;
    EXPECT_FALSE(runReader(seq, low, &KorvelSequencer::parseRSXX));
    EXPECT_STREQ(seq.getErrorText(), "RSXX song too short!\n");
    Bytes sig(f);
    // The signature is compared with case, so a capital letter is enough to break it.
    sig[77] = 'R';
    EXPECT_FALSE(runReader(seq, sig, &KorvelSequencer::parseRSXX));
    EXPECT_STREQ(seq.getErrorText(), "Invalid RSXX header!\n");
    Bytes noEvents(f.begin(), f.begin() + 93);
    EXPECT_FALSE(runReader(seq, noEvents, &KorvelSequencer::parseRSXX));
    EXPECT_STREQ(seq.getErrorText(), ": Empty track data");
}

// The CMF controllers: 102 a trigger, 104/105 pitch up/down, 103 (rhythm
// mode) reaches the engine as a controller.
TEST(FormatsCmf, DialectControllers)
{
    Bytes ev = {0x00, 0xB0, 103, 1, 0x00, 0xB0, 102, 9, 0x00, 0xB0, 104, 32, 0x00, 0xB0, 105, 32,
                0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0};
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(sqtest::load(seq, cmf(1, 1, 120, 0, ev))) << seq.getErrorText();
    sqtest::playFor(seq, 1.0);
    std::vector<sqtest::Ev> cc = rec.only("cc");
    // Of the four controllers only 103 arrives as a controller; 102, 104 and 105 are translated
    // and must not be passed on as well.
    ASSERT_EQ(cc.size(), 1u);
    EXPECT_EQ(cc[0].a, 103);
    EXPECT_EQ(cc[0].b, 1);
    ASSERT_EQ(rec.triggers.size(), 1u);
    EXPECT_EQ(rec.triggers[0].first, 9u);
    std::vector<sqtest::Ev> pb = rec.only("pb");
    ASSERT_EQ(pb.size(), 2u);
    // The bend is centred on 8192, which is 128 * 64. Up by 32 gives 160 * 64 = 10240, high byte
    // 80; down by 32 gives 96 * 64 = 6144, high byte 48.
    const int up = (32 + 128) * 64, down = (uint16_t)((-32 + 128) * 64);
    EXPECT_EQ(pb[0].a, (up >> 7) & 0x7F);
    EXPECT_EQ(pb[1].a, (down >> 7) & 0x7F);
}

TEST(FormatsRsxx, LoopEndEvent)
{
    Bytes f = readFile(fixture("basic.rsx"));
    // Takes off the closing 0xFC 0x00 so that the 0xFC 0x80 loop end can go in front of it; the
    // end event is then put back. Anything placed after the end event would not be part of the
    // song.
    Bytes withLoop(f.begin(), f.end() - 2);
    withLoop.insert(withLoop.end(), {0xFC, 0x80, 0x00, 0xFC, 0x00});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, withLoop)) << seq.getErrorText();
    EXPECT_EQ(ofType(storedEvents(seq, 0), MidiEvent::Special, MidiEvent::LoopEnd).size(), 1u);
}
