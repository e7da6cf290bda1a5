// SPDX-License-Identifier: MIT
// IMF and KLM readers: register streams, their tick rates, KLM commands and
// errors.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

using namespace fmttest;

namespace {

typedef std::pair<int, int> Write; // register, value

// Keeps the order in which the reader stored the writes, so tests can index into the result or
// compare whole sequences. ofType() drops everything else, such as the tempo event that shares the
// first row of an IMF song.
std::vector<Write> writesOf(const std::vector<Stored> &ev)
{
    std::vector<Write> w;
    for(const Stored &s : ofType(ev, MidiEvent::Special, MidiEvent::OplWrite))
        w.push_back(Write(s.data[0], s.data[1]));
    return w;
}

// A record is four bytes: register, value, then a little-endian 16-bit delay in ticks that passes
// after the write. {0xA0, 3, 700} becomes A0 03 BC 02, and the record behind it lands 700 ticks
// later.
Bytes imfRecords(std::initializer_list<std::array<int, 3> > recs)
{
    Bytes out;
    for(const std::array<int, 3> &r : recs)
    {
        out.push_back((uint8_t)r[0]);
        out.push_back((uint8_t)r[1]);
        putLE(out, (uint64_t)r[2], 2);
    }
    return out;
}

// Tick lengths when nothing sets the rate: 700 Hz for memory and .wlf
// files, 560 Hz for files named .imf (the fixture's name).
const double kImfTick = 1.0 / 700;
const double kImfFileTick = 1.0 / 560;

// Builds a five-byte header (rate word, a byte of 1, song offset word), then 11-byte instruments,
// then the song. With one instrument the offset is 5 + 11 = 16. Tests that need a wrong offset
// overwrite the word at byte 3 afterwards.
Bytes klm(uint16_t rate, size_t instruments, const Bytes &song)
{
    Bytes f;
    putLE(f, rate, 2);
    f.push_back(1);
    putLE(f, 5 + 11 * instruments, 2);
    for(size_t i = 0; i < instruments; ++i)
        for(int b = 0; b < 11; ++b)
            f.push_back((uint8_t)(0x10 * i + b));
    append(f, song);
    return f;
}

// Writes after the seven set-up writes of the first row.
std::vector<Write> songWrites(KorvelSequencer &seq, const Bytes &file)
{
    EXPECT_TRUE(runReader(seq, file, &KorvelSequencer::parseKLM)) << seq.getErrorText();
    std::vector<Write> w = writesOf(storedEvents(seq, 0));
    EXPECT_GE(w.size(), 7u);
    // EXPECT_GE does not leave the function, so the size is tested again: with fewer than seven
    // writes, begin() + 7 would run past the end. ASSERT_GE cannot be used here, as it needs a
    // function returning void.
    return std::vector<Write>(w.begin() + (w.size() >= 7 ? 7 : 0), w.end());
}

} // namespace

TEST(FormatsImf, FixtureWritesArriveOnTime)
{
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.imf"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_IMF);
    // 1050 ticks at 560 Hz last 1.875 s, and the reported length has one more second on top: 2.875
    // s. The last write is at tick 700, so the other 350 ticks are delay after it.
    EXPECT_NEAR(seq.timeLength(), 1050 * kImfFileTick + 1.0, 1e-9) << "includes the last delay";
    seq.rewind();
    // The 0.0005 s step has to stay below the 0.001 s tolerance of the time checks, and 3 s covers
    // the whole length of 2.875 s.
    sqtest::playFor(seq, 3.0, 0.0005);
    std::vector<sqtest::Ev> w = rec.only("opl");
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].a, 0x20);
    EXPECT_EQ(w[3].a, 0xB0);
    EXPECT_NEAR(w[3].t, 0.0, 0.001);
    EXPECT_EQ(w[4].b, 0x11);
    // 700 / 560 = 1.25 s. At the 700 Hz default the write would come at 1.0 s, so this also checks
    // that the file name chose the rate.
    EXPECT_NEAR(w[4].t, 700 * kImfFileTick, 0.001);
}

TEST(FormatsImf, LengthWordAndRecordStart)
{
    KorvelSequencer seq;
    // No length word: records from offset 0, the first writes register 0.
    Bytes none = imfRecords({{0, 0, 0}, {0x20, 1, 0}, {0xB0, 0x31, 10}, {0xB0, 0x11, 0}});
    ASSERT_TRUE(runReader(seq, none, sqReadIMF));
    std::vector<Write> w = writesOf(storedEvents(seq, 0));
    ASSERT_EQ(w.size(), 4u);
    // The zero word at the start was kept as a record and not skipped as a length.
    EXPECT_EQ(w[0], Write(0, 0));

    // Length word 8: exactly the records at 2 and 6.
    Bytes eight;
    putLE(eight, 8, 2);
    append(eight, imfRecords({{0x20, 1, 0}, {0x40, 2, 5}, {0x60, 3, 0}}));
    ASSERT_TRUE(runReader(seq, eight, sqReadIMF));
    // The word counts bytes, not records: 8 / 4 = 2, so the third record is left out although the
    // file holds it.
    EXPECT_EQ(writesOf(storedEvents(seq, 0)).size(), 2u);

    // Length word 2: nothing but the tempo event.
    Bytes two;
    putLE(two, 2, 2);
    append(two, imfRecords({{0x20, 1, 0}}));
    ASSERT_TRUE(runReader(seq, two, sqReadIMF));
    std::vector<Stored> ev = storedEvents(seq, 0);
    EXPECT_EQ(writesOf(ev).size(), 0u);
    ASSERT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::MetaTempoChange).size(), 1u);
    // 0x0F4240 is 1000000 microseconds, one second per quarter note, so ticks per quarter equal
    // ticks per second.
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::MetaTempoChange)[0].data, Bytes({0x0F, 0x42, 0x40}));
}

TEST(FormatsImf, RowsAndTrailingBytes)
{
    Bytes f = imfRecords({{0, 0, 0}, {0x20, 1, 0}, {0x40, 2, 0}, {0xA0, 3, 700}, {0xB0, 4, 0}});
    f.insert(f.end(), {0xC0, 0x05, 0x01}); // three stray bytes
    KorvelSequencer seq;
    ASSERT_TRUE(runReader(seq, f, sqReadIMF));
    const KorvelSequencer::MidiTrackQueue &q = seq.trackData[0];
    // Writes with no delay between them share a row. The 700 ticks after the 0xA0 record open the
    // second row, which holds the 0xB0 write alone.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.first->value.eventsEnd - q.first->value.eventsBegin, 5u) << "tempo + four writes";
    EXPECT_EQ(q.last->value.absPos, 700u);
    // The stray bytes are one short of a record, so no sixth write comes out of them and the load
    // still succeeds.
    EXPECT_EQ(writesOf(storedEvents(seq, 0)).size(), 5u);

    // One byte cannot hold even the length word.
    Bytes one = {0x01};
    EXPECT_FALSE(runReader(seq, one, sqReadIMF));
    EXPECT_STREQ(seq.getErrorText(), "Unexpected end of file at header!\n");
}

TEST(FormatsKlm, FixtureSetupInstrumentAndTiming)
{
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.klm"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_KLM);
    EXPECT_EQ(seq.getRawCmfInstruments().size(), 0u) << "instruments live only while loading";
    std::vector<Write> w = writesOf(storedEvents(seq, 0));
    // Bit 0x20 of register 0xBD turns on rhythm mode; the other six writes set the pitch of
    // channels 6 to 8, with the key-on bit 0x20 clear in 0xB6 to 0xB8.
    const std::vector<Write> setup = {{0xBD, 0x20}, {0xA6, 0x57}, {0xB6, 0x0A}, {0xA7, 0x03},
                                      {0xB7, 0x0A}, {0xA8, 0x57}, {0xB8, 0x09}};
    ASSERT_GE(w.size(), 7u);
    EXPECT_EQ(std::vector<Write>(w.begin(), w.begin() + 7), setup);
    // Instrument 0 on channel 0: modulator, carrier (level kept), feedback.
    const std::vector<Write> instrument = {{0x40, 0x11}, {0x60, 0xF1}, {0x80, 0x53}, {0x20, 0x21}, {0xE0, 0x00},
                                           {0x43, 0x22}, {0x63, 0xF2}, {0x83, 0x74}, {0x23, 0x31}, {0xE3, 0x01},
                                           {0xC0, 0x36}};
    ASSERT_GE(w.size(), 18u);
    EXPECT_EQ(std::vector<Write>(w.begin() + 7, w.begin() + 18), instrument);
    EXPECT_EQ(w[18], Write(0x43, 0x22 & 0xC0)) << "volume 127: level bits 0, key scale kept";
    EXPECT_EQ(w[19], Write(0xA0, 0x44));
    EXPECT_EQ(w[20], Write(0xB0, 0x2A));

    seq.rewind();
    sqtest::playFor(seq, 3.0);
    std::vector<sqtest::Ev> played = rec.only("opl");
    // Playback must deliver the stored writes one for one, which lets the indices of w serve for
    // played too.
    ASSERT_EQ(played.size(), w.size());
    EXPECT_EQ(played[21].a, 0xB0);
    // Only the key-on bit goes: 0x2A without 0x20 is 0x0A. Clearing the block and high frequency
    // bits as well would change the pitch of the release.
    EXPECT_EQ(played[21].b, 0x0A) << "note off keeps the block";
    EXPECT_NEAR(played[21].t, 0.5, 0.01) << "0xFD 0x32: 100 ticks at 200 ticks per second";
}

TEST(FormatsKlm, RhythmAndVolumeCommands)
{
    KorvelSequencer seq;
    std::vector<Write> w = songWrites(seq, klm(100, 0, {0x16, 0x20, 0x31, 0x46, 0x13, 0x44, 0x2A, 0x03, 0x29,
                                                       0x00, 0x2A, 200, 0xFF}));
    // 0x16 and 0x46 account for the first three writes: in rhythm mode 0xB6 gets 0x31 without its
    // key-on bit, 0x11, and the drum is struck through 0xBD. Volume 0 gives (127 - 0) / 2 = 0x3F.
    // Volume 200 gives -73 / 2 = -36, which the mask turns into 0x1C.
    const std::vector<Write> expect = {{0xA6, 0x20}, {0xB6, 0x11}, {0xBD, 0x30}, {0xA3, 0x44}, {0xB3, 0x2A},
                                       {0xB3, 0x0A}, {0x55, 0x3F}, {0x51, (127 - 200) / 2 & 0x3F}};
    EXPECT_EQ(w, expect);
}

TEST(FormatsKlm, Errors)
{
    struct Case
    {
        const char *what;
        Bytes file;
        const char *text;
    };
    Bytes offsetBeyond = klm(100, 0, {0xFF});
    setLE(offsetBeyond, 3, 500, 2);
    Bytes overlap = klm(100, 1, Bytes(16, 0xFF));
    // The one instrument ends at byte 16, so offset 17 leaves a gap of one byte and a second
    // record would cross it. The 16 song bytes keep that record inside the file, so the offset is
    // what stops the load, not the file size.
    setLE(overlap, 3, 17, 2);
    // The texts also pin the order of checks: 0x5B has both a bad channel and an unsupported
    // command, and the channel is reported. The cut cases end the file inside a command's
    // operands.
    std::vector<Case> cases = {
        {"short header", Bytes({100, 0, 1, 5}), "Unexpected end of file at header!\n"},
        {"song offset", offsetBeyond, "Song data offset is out of file size\n"},
        {"zero rate", klm(0, 0, {0xFF}), "Invalid KLM file: the delay rate is zero!\n"},
        {"instruments past the offset", overlap, "Invalid KLM file: instrument data goes after the song offset!"},
        {"no instruments", klm(100, 0, {0x30, 0}), "Selected instrument in KLM file is out of range!"},
        {"channel 11", klm(100, 0, {0x5B}), "Channel out of range!"},
        {"command 0x50", klm(100, 0, {0x55}), "Received unsupported normal song command value!"},
        {"special 0xFC", klm(100, 0, {0xFC}), "Received unsupported special song command value!"},
        {"volume cut", klm(100, 0, {0x20}), "Unexpected file ending on attempt to read KLM song volume data!"},
        {"instrument cut", klm(100, 1, {0x30}),
         "Unexpected file ending on attempt to read KLM song instrument select data!"},
        {"delay cut", klm(100, 0, {0xFE, 1}), "Unexpected file ending on attempt to read KLM song short delay data!"},
        {"pitch cut", klm(100, 0, {0x12, 1}),
         "Unexpected file ending on attempt to read KLM song note-on frequency data!"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(runReader(seq, c.file, &KorvelSequencer::parseKLM)) << c.what;
        EXPECT_STREQ(seq.getErrorText(), c.text) << c.what;
        // The instrument list must be emptied on the error paths too, not just after a good load.
        EXPECT_EQ(seq.getRawCmfInstruments().size(), 0u) << c.what;
    }
}

TEST(FormatsKlm, SongWithoutEndCommandLoads)
{
    KorvelSequencer seq;
    std::vector<Write> w = songWrites(seq, klm(50, 1, {0x30, 0, 0x40, 0xFD, 10, 0x00}));
    EXPECT_EQ(w.back(), Write(0xB0, 0x00));
    // 0xFD counts in steps of two ticks and the tick rate is twice the header's: 10 * 2 = 20 ticks
    // at 50 * 2 = 100 per second is 0.2 s, plus the extra second.
    EXPECT_NEAR(seq.timeLength(), 20.0 / 100.0 + 1.0, 1e-9);
}
