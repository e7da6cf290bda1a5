// SPDX-License-Identifier: MIT
// Input reader, error text, format detection and the Standard MIDI File reader.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"

#include <fstream>

using namespace sqtest;

// ---------------------------------------------------------------------------
// Reader helpers and error text
// ---------------------------------------------------------------------------

TEST(SequencerReader, MemorySeekClampsAndReadStopsAtEnd)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    FileAndMemReader fr;
    fr.openData(data, sizeof(data));
    fr.seek(100, SEEK_SET);
    EXPECT_EQ(fr.tell(), 4u);
    uint8_t b;
    EXPECT_EQ(fr.read(&b, 1, 1), 0u);
    fr.seek(-100, SEEK_CUR);
    EXPECT_EQ(fr.tell(), 0u);
    fr.seek(-1, SEEK_END);
    EXPECT_EQ(fr.read(&b, 1, 1), 1u);
    EXPECT_EQ(b, 4);
    // Whole elements only.
    fr.seek(1, SEEK_SET);
    uint16_t w[2];
    EXPECT_EQ(fr.read(w, 2, 2), 1u);
    EXPECT_EQ(fr.tell(), 3u);
}

TEST(SequencerReader, VarLenSaturatesAndStopsAtEnd)
{
    struct Case
    {
        std::vector<uint8_t> bytes;
        size_t end;
        bool ok;
        uint64_t value;
    } cases[] = {
        {{0x00}, 1, true, 0},
        {{0x81, 0x00}, 2, true, 128},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 4, true, 0x0FFFFFFF},
        {{0x81, 0x00}, 1, false, 2},          // end falls inside the number
        {{0x81}, 10, false, 2},               // data ends first
        // 12 continuation bytes: far beyond 64 bits, must not wrap to small.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 12, true, UINT64_MAX},
    };
    for(const Case &c : cases)
    {
        FileAndMemReader fr;
        fr.openData(c.bytes.data(), c.bytes.size());
        bool ok = !c.ok;
        uint64_t v = readVarLenEx(fr, c.end, ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(v, c.value);
    }
}

TEST(SequencerReader, StrEqualFoldsTextOnly)
{
    EXPECT_TRUE(strEqual("LOOPSTART", 9, "loopstart"));
    EXPECT_FALSE(strEqual("loopstart", 9, "LOOPSTART"));
    EXPECT_FALSE(strEqual("loopstart", 8, "loopstart"));
    EXPECT_FALSE(strEqual("loopstarts", 10, "loopstart"));
}

TEST(SequencerReader, ErrStringNeverPassesCapacity)
{
    ErrString e;
    std::string big(1500, 'x');
    e.set(big.c_str());
    EXPECT_EQ(e.size, 1000u);
    e.append("more");
    EXPECT_EQ(e.size, 1000u);
    EXPECT_EQ(std::strlen(e.c_str()), 1000u);

    // appendFmt near the end: the length counts what fitted, not what the
    // formatting wanted, so further appends stay inside the buffer.
    e.clear();
    e.append(std::string(990, 'a').c_str());
    e.appendFmt("%s", std::string(50, 'b').c_str());
    EXPECT_EQ(e.size, 1000u);
    e.appendFmt("%d", 12345);
    e.append("zz", 2);
    EXPECT_EQ(e.size, 1000u);
    EXPECT_EQ(std::strlen(e.c_str()), 1000u);

    e.setFmt("%s-%u", "ab", 7u);
    EXPECT_STREQ(e.c_str(), "ab-7");
    e.append("x\0y", 3); // exactly three characters, zero included
    EXPECT_EQ(e.size, 7u);
}

// ---------------------------------------------------------------------------
// Format detection
// ---------------------------------------------------------------------------

static Bytes padded(const char *head, size_t headLen, size_t size, uint8_t fill = 0)
{
    Bytes b(size, fill);
    std::memcpy(b.data(), head, headLen);
    return b;
}

TEST(SequencerDetect, RejectsShortUnknownAndInvalidStream)
{
    KorvelSequencer seq;
    Bytes tiny = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0};
    EXPECT_FALSE(load(seq, tiny));
    EXPECT_EQ(seq.getErrorString(), "Unexpected end of file at header!\n");

    Bytes junk(64, 0x41);
    junk[0] = 0x41; // 'A': too small for RSXX, low bits set: not IMF
    EXPECT_FALSE(load(seq, junk));
    EXPECT_EQ(seq.getErrorString(), "Unknown or unsupported file format");

    // MThd with a header length other than 6 is not a MIDI file.
    Bytes badHeader = padded("MThd\0\0\0\x07", 8, 32, 0x41);
    EXPECT_FALSE(load(seq, badHeader));
    EXPECT_EQ(seq.getErrorString(), "Unknown or unsupported file format");

    FileAndMemReader none;
    EXPECT_FALSE(seq.loadMIDI(none));
    EXPECT_EQ(seq.getErrorString().find("Invalid data stream!\n"), 0u);

    EXPECT_FALSE(seq.loadMIDI(std::string("/nonexistent/dir/song.mid")));
    EXPECT_EQ(seq.getErrorString().find("Invalid data stream!\n"), 0u);
}

// Each signature reaches its own reader: the load either succeeds or fails
// with that reader's text, never with the detection failure.
TEST(SequencerDetect, OtherFormatsReachTheirReaders)
{
    struct Case
    {
        Bytes data;
        const char *name;
    };
    Bytes rsxx(200, 0);
    rsxx[0] = 0x60; // events at 96, signature at 80
    std::memcpy(rsxx.data() + 0x50, "rsxx}u", 6);
    Bytes klm(64, 0);
    klm[2] = 1;
    klm[3] = 16;
    Bytes imf(64, 0);
    for(size_t i = 4; i + 3 < imf.size(); i += 4)
    {
        imf[i] = 0x20; // register words outweigh the delays
        imf[i + 1] = 0x21; // and some value is not 0
    }
    Case cases[] = {
        {padded("GMF\x01", 4, 32), "GMF"},
        {padded("MUS\x1A", 4, 32), "DMX MUS"},
        {padded("HMI-MIDISONG061595", 18, 64), "HMI/HMP"},
        {padded("HMIMIDIP", 8, 64), "HMI/HMP"},
        {padded("FORM\0\0\0\0XDIR", 12, 64), "XMI"},
        {padded("CTMF", 4, 64), "Creative CMF"},
        {rsxx, "RSXX"},
        {klm, "KLM"},
        {imf, "IMF"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        bool ok = load(seq, c.data);
        std::string err = seq.getErrorString();
        EXPECT_NE(err, "Unknown or unsupported file format") << c.name;
        if(!ok)
        {
            EXPECT_FALSE(err.empty()) << c.name;
            EXPECT_EQ(seq.getTrackCount(), 0u) << c.name;
        }
        EXPECT_FALSE(seq.Tick(1.0, 0.001) < 0.0);
    }
}

TEST(SequencerDetect, SignatureNearMissesFallThrough)
{
    struct Case
    {
        Bytes data;
        const char *why;
    };
    Bytes rsxx92(200, 0);
    rsxx92[0] = 92; // 92 never triggers the RSXX probe
    std::memcpy(rsxx92.data() + 92 - 16, "rsxx}u", 6);
    rsxx92[0] |= 0x01;
    Bytes klm17(64, 0x01);
    klm17[2] = 1;
    klm17[3] = 17;
    klm17[4] = 0;
    Case cases[] = {
        {padded("HMI-MIDISONG07", 14, 64, 0x41), "other HMI digits"},
        {padded("FORM\0\0\0\0XMID", 12, 64, 0x41), "FORM without XDIR"},
        {rsxx92, "RSXX offset 92"},
        {klm17, "KLM offset 17"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(load(seq, c.data)) << c.why;
        EXPECT_EQ(seq.getErrorString(), "Unknown or unsupported file format") << c.why;
    }
}

TEST(SequencerDetect, KlmOffsetsAndImfLowBits)
{
    for(int off : {5, 16, 27})
    {
        Bytes klm(64, 0x01);
        klm[2] = 1;
        klm[3] = (uint8_t)off;
        klm[4] = 0;
        KorvelSequencer seq;
        bool ok = load(seq, klm);
        EXPECT_NE(seq.getErrorString(), "Unknown or unsupported file format") << off;
        if(ok)
        {
            EXPECT_EQ(seq.getFormat(), (int)FMT_KLM) << off;
        }
    }
    // Two low bits of the first byte set: never IMF, whatever the sums.
    Bytes notImf(64, 0);
    for(size_t i = 0; i + 3 < notImf.size(); i += 4)
        notImf[i] = 0x20;
    notImf[0] = 0x21;
    KorvelSequencer seq;
    EXPECT_FALSE(load(seq, notImf));
    EXPECT_EQ(seq.getErrorString(), "Unknown or unsupported file format");
}

// ---------------------------------------------------------------------------
// Standard MIDI File reader
// ---------------------------------------------------------------------------

static Bytes simpleSong(int format = 0)
{
    Track t;
    t.tempo(0, 500000).on(0, 0, 60).off(480, 0, 60).end();
    return smf(format, 480, {t});
}

TEST(SequencerSmf, LoadsTypesZeroOneTwoAndRiff)
{
    Track t0, t1, t2;
    t0.tempo(0, 500000).end(960);
    t1.on(0, 1, 60).off(480, 1, 60).end();
    t2.on(480, 2, 64).off(480, 2, 64).end();
    struct Case
    {
        Bytes data;
        size_t tracks;
        uint32_t smfFormat;
    } cases[] = {
        {simpleSong(0), 1, 0},
        {smf(1, 480, {t0, t1, t2}), 3, 1},
        {smf(2, 480, {t0, t1, t2}), 3, 2},
        {smf(3, 480, {t0, t1, t2}), 3, 1}, // unknown type read as 1
        {rmi(simpleSong(0)), 1, 0},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, c.data)) << seq.getErrorString();
        EXPECT_EQ(seq.getFormat(), FMT_MIDI);
        EXPECT_EQ(seq.getTrackCount(), c.tracks);
        EXPECT_EQ(seq.smfFormat, c.smfFormat);
        playFor(seq, 10.0);
        EXPECT_TRUE(seq.positionAtEnd());
        EXPECT_FALSE(rec.only("on").empty());
        EXPECT_EQ(rec.only("on").size(), rec.only("off").size());
        EXPECT_EQ(rec.songStarts, 1);
    }
}

TEST(SequencerSmf, LengthAndEventTimes)
{
    // 480 ticks per quarter at 500000 us: 1/960 s per tick.
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, simpleSong()));
    EXPECT_NEAR(seq.timeLength(), 0.5 + 1.0, 1e-9); // plus the 1 s tail
    EXPECT_DOUBLE_EQ(seq.getLoopStart(), 0.0);
    EXPECT_DOUBLE_EQ(seq.getLoopEnd(), -1.0);
    playFor(seq, 5.0);
    ASSERT_EQ(rec.only("on").size(), 1u);
    ASSERT_EQ(rec.only("off").size(), 1u);
    EXPECT_NEAR(rec.only("off")[0].t, 0.5, 0.0015);
}

TEST(SequencerSmf, TempoChangesSplitDelays)
{
    // Tempo doubles (250000 us) at tick 240, inside the 480-tick note.
    Track t0, t1;
    t0.tempo(0, 500000).tempo(240, 250000).end(240);
    t1.on(0, 0, 60).off(480, 0, 60).on(480, 0, 62).off(0, 0, 62).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
    // 240 ticks at 1/960 s + 240 at 1/1920 s = 0.375; then 480 at 1/1920 = 0.25.
    EXPECT_NEAR(seq.timeLength(), 0.625 + 1.0, 1e-9);
    playFor(seq, 5.0);
    std::vector<Ev> offs = rec.only("off");
    ASSERT_EQ(offs.size(), 2u);
    EXPECT_NEAR(offs[0].t, 0.375, 0.0015);
    EXPECT_NEAR(offs[1].t, 0.625, 0.0015);
}

TEST(SequencerSmf, TempoEventsOfLaterTracksAreSortedByTick)
{
    // Track 1 carries a tempo change before track 0's: collected in track
    // order the list would run backwards and the tick difference would wrap.
    Track t0, t1, t2;
    t0.tempo(0, 500000).tempo(960, 1000000).end(960);
    t1.tempo(480, 250000).end();
    t2.on(0, 0, 60).off(1920, 0, 60).end();
    KorvelSequencer seq;
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1, t2})));
    // 0-480 at 1/960, 480-960 at 1/1920, 960-1920 at 1/480.
    double expected = 0.5 + 0.25 + 2.0;
    EXPECT_NEAR(seq.timeLength(), expected + 1.0, 1e-9);
}

TEST(SequencerSmf, SameTickTempoEventsLastOneWins)
{
    Track t;
    t.tempo(0, 500000).tempo(0, 1000000).on(0, 0, 60).off(480, 0, 60).end();
    KorvelSequencer seq;
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    EXPECT_NEAR(seq.timeLength(), 1.0 + 1.0, 1e-9);
}

TEST(SequencerSmf, HugeTempoTimesLongDelayDoesNotOverflow)
{
    // A 5-byte tempo is stored inline; times a 28-bit delay it passes 64 bits.
    Track t;
    putVarLen(t.d, 0);
    t.d.insert(t.d.end(), {0xFF, 0x51, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    t.on(0, 0, 60).off(0x0FFFFFFF, 0, 60).end();
    KorvelSequencer seq;
    ASSERT_TRUE(load(seq, smf(0, 1, {t})));
    double expected = (double)0x0FFFFFFF * (double)0xFFFFFFFFFFULL / 1e6 + 1.0;
    EXPECT_NEAR(seq.timeLength() / expected, 1.0, 1e-9);
}

// A song lasts to its latest End of Track, pause before it included (it
// once ended, and looped, at its last note), and a track whose last delta
// cannot be read keeps its last event at that event's own time.
TEST(SequencerSmf, SongEndsAtItsEndOfTrack)
{
    struct Case
    {
        const char *name;
        std::vector<Track> tracks;
        double length;   // without the 1 s tail
        double lastNote; // time of the last note-off
    };
    Track rest, twoTracks0, twoTracks1, noEnd, noEndAlone;
    rest.on(0, 0, 60).off(480, 0, 60).end(480);
    twoTracks0.on(0, 0, 60).off(240, 0, 60).end(1200);
    twoTracks1.on(0, 1, 62).off(480, 1, 62).end(240);
    noEnd.on(0, 0, 60).off(480, 0, 60); // no End of Track: the note-off's delta is missing
    noEndAlone.on(0, 0, 60).on(480, 0, 60, 0);
    const Case cases[] = {
        {"rest before End of Track", {rest}, 1.0, 0.5},
        {"latest End of Track of two", {twoTracks0, twoTracks1}, 1.5, 0.5},
        {"last event without End of Track", {noEnd}, 0.5 + 2.0 / 960, 0.5},
        {"note-on 0 without End of Track", {noEndAlone}, 0.5 + 2.0 / 960, 0.5},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, smf(c.tracks.size() > 1 ? 1 : 0, 480, c.tracks))) << c.name;
        EXPECT_NEAR(seq.timeLength(), c.length + 1.0, 1e-9) << c.name;
        playFor(seq, c.length + 2.0, 0.001);
        std::vector<Ev> offs = rec.only("off");
        ASSERT_FALSE(offs.empty()) << c.name;
        EXPECT_NEAR(offs.back().t, c.lastNote, 0.002) << c.name;
    }

    // With looping on, the whole-song loop ends at the End of Track.
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    Track looped;
    looped.marker(0, "loopStart").on(0, 0, 60).off(480, 0, 60).end(480);
    ASSERT_TRUE(load(seq, smf(0, 480, {looped})));
    EXPECT_NEAR(seq.getLoopEnd(), 1.0, 1e-9);
    playFor(seq, 2.5, 0.001);
    EXPECT_EQ(rec.only("on").size(), 3u) << "note-ons at 0, 1 and 2 s (at 0.5 s a loop: 5)";
}

TEST(SequencerSmf, TextsAndMarkers)
{
    Track t0, t1;
    t0.meta(0, 0x03, "Song Title").meta(0, 0x02, "(c) Someone").meta(0, 0x02, "(c) Other")
        .marker(480, "Verse").marker(480, "Chorus").end();
    t1.meta(0, 0x03, "Bass").meta(0, 0x04, "Fretless").on(0, 0, 40).off(960, 0, 40).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
    EXPECT_STREQ(seq.getMusicTitle(), "Song Title");
    EXPECT_STREQ(seq.getMusicCopyright(), "(c) Someone");
    ASSERT_EQ(seq.getTrackTitles().size(), 1u);
    EXPECT_STREQ(seq.getTrackTitle(0), "Bass");
    EXPECT_STREQ(seq.getTrackTitle(5), "");
    ASSERT_EQ(seq.getMarkers().size(), 2u);
    EXPECT_STREQ(seq.getMarkerLabel(0), "Verse");
    EXPECT_STREQ(seq.getMarkerLabel(1), "Chorus");
    EXPECT_NEAR(seq.getMarkers()[0].posTime, 0.5, 1e-9);
    EXPECT_EQ(seq.getMarkers()[1].posTicks, 960u);
    EXPECT_TRUE(rec.hasDebug("Music title: Song Title"));
    EXPECT_TRUE(rec.hasDebug("Extra copyright event: (c) Other"));
    EXPECT_TRUE(rec.hasDebug("Track title: Bass"));
    EXPECT_TRUE(rec.hasDebug("Instrument: Fretless"));
}

TEST(SequencerSmf, RejectedFilesGiveTheirMessages)
{
    struct Case
    {
        Bytes data;
        const char *message;
    };
    Bytes noTracks = smf(0, 480, {});
    noTracks.resize(22, 0); // padding after the header, no MTrk needed
    Bytes zeroDivision = simpleSong();
    zeroDivision[12] = zeroDivision[13] = 0;
    Bytes missingMTrk = simpleSong();
    missingMTrk[14] = 'X';
    Bytes truncatedChunk = simpleSong();
    truncatedChunk.resize(truncatedChunk.size() - 3);
    Track empty;
    Bytes emptyTrack = smf(0, 480, {empty});
    emptyTrack.resize(30, 0);
    // SysEx whose length runs past the track data.
    Track sysex;
    sysex.raw(0, {0xF0, 0x7F, 0x01}).end();
    // Inline meta longer than 5 bytes.
    Track longTempo;
    longTempo.raw(0, {0xFF, 0x51, 6, 1, 2, 3, 4, 5, 6}).end();
    // A note-on cut off after its note byte.
    Track cut;
    cut.raw(0, {0x90, 60});
    Case cases[] = {
        {noTracks, ": Empty track data"},
        {zeroDivision, ": Invalid format, the time division is zero!\n"},
        {missingMTrk, ": Invalid format, MTrk signature is not found!\n"},
        {truncatedChunk, ": Unexpected file ending while getting raw track data!\n"},
        {emptyTrack, ": Empty track data"},
        {smf(0, 480, {sysex}), "parseEvent: Can't read SysEx event - Unexpected end of track data.\n"},
        {smf(0, 480, {longTempo}), "Too long event data (more than 5!)"},
        {smf(0, 480, {cut}), "parseEvent: Can't read regular 2-byte event - Unexpected end of track data.\n"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(load(seq, c.data)) << c.message;
        EXPECT_NE(seq.getErrorString().find(c.message), std::string::npos) << seq.getErrorString();
    }
}

TEST(SequencerSmf, ParseErrorsAreCollectedBehindTheMainMessage)
{
    Track cut;
    cut.raw(0, {0x90, 60});
    KorvelSequencer seq;
    EXPECT_FALSE(load(seq, smf(0, 480, {cut})));
    std::string err = seq.getErrorString();
    EXPECT_EQ(err.find(": MIDI data parsing error has occurred!\n"), 0u);
    EXPECT_NE(err.find("buildTrackData: Fail to parse event in the track 0.\n"), std::string::npos);
}

TEST(SequencerSmf, FailedReadClearsTheSongButDetectionFailureKeepsIt)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, simpleSong()));
    ASSERT_EQ(seq.getTrackCount(), 1u);

    Bytes junk(32, 0x41);
    EXPECT_FALSE(load(seq, junk));
    EXPECT_EQ(seq.getTrackCount(), 1u); // nothing replaced it

    Track cut;
    cut.on(0, 0, 60).raw(10, {0x90, 60});
    EXPECT_FALSE(load(seq, smf(0, 480, {cut})));
    EXPECT_EQ(seq.getTrackCount(), 0u); // no half-built song
    seq.Tick(1.0, 0.001);
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_TRUE(rec.only("on").empty());
}

TEST(SequencerSmf, TrackWithoutEndOfTrackPlaysWhatIsThere)
{
    Track t;
    t.on(0, 0, 60).off(480, 0, 60).on(0, 0, 62);
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    playFor(seq, 5.0);
    EXPECT_EQ(rec.only("on").size(), 2u);
}

TEST(SequencerSmf, RunningStatusAndVelocityZero)
{
    Track t;
    t.raw(0, {0x90, 60, 100}).raw(0, {64, 90}).raw(240, {60, 0}).raw(0, {64, 0}).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    playFor(seq, 5.0);
    std::vector<Ev> on = rec.only("on"), off = rec.only("off");
    ASSERT_EQ(on.size(), 2u);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(on[1].a, 64);
    EXPECT_EQ(on[1].b, 90);
    EXPECT_EQ(off[1].a, 64);
}

TEST(SequencerSmf, SameTickOffOnOrdering)
{
    // Off then on of a key that is not sounding: the note must sound, so
    // its off goes last. A sounding key is stopped first, then restarted.
    Track t;
    t.off(0, 0, 60).on(0, 0, 60).on(0, 0, 64).off(480, 0, 60).off(0, 0, 64).on(0, 0, 64).end(480);
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    playFor(seq, 5.0);
    std::vector<std::string> order;
    for(const Ev &e : rec.evs)
        order.push_back(e.kind + std::to_string(e.a));
    std::vector<std::string> expected = {"on60", "on64", "off60", "off60", "off64", "on64"};
    EXPECT_EQ(order, expected);
}

TEST(SequencerSmf, NoteBytesAbove127DoNotLeaveTheKeyTable)
{
    // Explicit status bytes let a note byte of 0xFF through; the key index
    // must stay within 16 x 128.
    Track t;
    t.raw(0, {0x9F, 0xFF, 100}).raw(0, {0x8F, 0xFF, 0}).raw(0, {0x9F, 0x7F, 100})
        .raw(0, {0xAF, 0xFF, 5}).raw(10, {0x8F, 0xFF, 0}).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    playFor(seq, 3.0);
    // Key pressure with a note above 127 is dropped.
    EXPECT_TRUE(rec.only("at").empty());
    EXPECT_EQ(rec.only("on").size(), 2u);
}

TEST(SequencerSmf, HugeSysExLengthIsRejected)
{
    Track t;
    putVarLen(t.d, 0);
    t.d.insert(t.d.end(), {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2});
    t.end();
    KorvelSequencer seq;
    EXPECT_FALSE(load(seq, smf(0, 480, {t})));
    EXPECT_NE(seq.getErrorString().find("Can't read SysEx event"), std::string::npos);
}

TEST(SequencerSmf, EmidiDeviceFilter)
{
    // Track 1 is designated for device 4 (OPL2 + OPL3 bits 0x0006).
    struct Case
    {
        bool emidi;
        uint32_t filter;
        bool playsTrack1;
    } cases[] = {
        {true, 0x0002, true},
        {true, 0x0001, false},
        {true, 0x0000, false},
        {false, 0x0001, true}, // without EMIDI no track names a device
        {true, 0xFFFF, true},
    };
    for(const Case &c : cases)
    {
        Track t0, t1;
        t0.tempo(0, 500000).end(480);
        t1.cc(0, 0, 110, 4).on(0, 0, 60).off(240, 0, 60).end();
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setModeEMIDI(c.emidi);
        seq.setDeviceMask(c.filter);
        ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
        if(c.emidi)
        {
            EXPECT_EQ(seq.getDeviceMaskAvailable(), 0x0006u);
        }
        // The filter empties tracks while loading only in EMIDI mode.
        EXPECT_EQ(seq.trackData[1].empty(), c.emidi && !c.playsTrack1);
        playFor(seq, 3.0);
        EXPECT_EQ(rec.only("on").size(), c.playsTrack1 ? 1u : 0u) << c.filter;
    }
}

TEST(SequencerSmf, DevicesReport)
{
    Track t0;
    t0.cc(0, 0, 110, 4).cc(0, 0, 110, 0).on(0, 0, 60).off(10, 0, 60).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setModeEMIDI(true);
    seq.setDeviceMask(0x0002);
    ASSERT_TRUE(load(seq, smf(0, 480, {t0})));
    EXPECT_TRUE(rec.hasDebug("Available device names to filter tracks:\n    General MIDI, OPL2, OPL3"));
    EXPECT_TRUE(rec.hasDebug("Requested filter by devices:\n    OPL2"));
}

TEST(SequencerSmf, LoadsFromFile)
{
    Bytes b = simpleSong();
    std::string path = std::string(KORVEL_BINARY_DIR) + "/test_sequencer_file.mid";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
    }
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(seq.loadMIDI(path)) << seq.getErrorString();
    EXPECT_NEAR(seq.timeLength(), 1.5, 1e-9);

    FileAndMemReader fr;
    fr.openFile(path.c_str());
    ASSERT_TRUE(fr.cacheWholeFile());
    EXPECT_EQ(fr.m_fp, nullptr);
    EXPECT_EQ(fr.fileSize(), b.size());
    std::remove(path.c_str());
}

TEST(SequencerSmf, EmidiOffDeviceMaskZeroKeepsTracksAtLoad)
{
    Track t;
    t.on(0, 0, 60).off(240, 0, 60).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setDeviceMask(0);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    EXPECT_FALSE(seq.trackData[0].empty());
    EXPECT_FALSE(seq.trackStates[0].disabled);
    // ...and plays them: the track is for any device.
    playFor(seq, 1.0);
    EXPECT_EQ(rec.only("on").size(), 1u);
    EXPECT_EQ(rec.only("off").size(), 1u);
}

TEST(SequencerSmf, TrailingPauseAcrossTempoChanges)
{
    // Track 1's pause before its End of Track holds a tempo change of track
    // 0: the time line times the pause in both tempos, as playback does.
    Track t0, t1;
    t0.tempo(0, 500000).tempo(720, 250000).end();
    t1.on(0, 0, 60).off(480, 0, 60).end(960);
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
    EXPECT_NEAR(seq.timeLength(), 0.75 + 0.375 + 1.0, 1e-9);
    double played = 0.0;
    while(!seq.positionAtEnd() && played < 5.0)
    {
        seq.Tick(0.001, 1.0 / 44100.0);
        played += 0.001;
    }
    EXPECT_NEAR(played, 0.75 + 0.375, 0.0015);
}

TEST(SequencerSmf, AllocationFailureFailsCleanly)
{
    // A track count no allocator can serve: the setup reports it and leaves
    // an empty, playable sequencer instead of a half-built song.
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, simpleSong()));
    EXPECT_FALSE(seq.buildSmfSetupReset(SIZE_MAX / 16));
    EXPECT_NE(seq.getErrorString().find("Out of memory"), std::string::npos);
    EXPECT_EQ(seq.getTrackCount(), 0u);
    EXPECT_DOUBLE_EQ(seq.Tick(0.5, 0.001), 0.0);
    EXPECT_TRUE(seq.positionAtEnd());
    // The next load works as usual.
    EXPECT_TRUE(load(seq, simpleSong()));
    EXPECT_EQ(seq.getTrackCount(), 1u);

    miditrack_arr<MidiEvent, false> arr;
    EXPECT_FALSE(arr.resize(SIZE_MAX / 2));
    EXPECT_EQ(arr.size(), 0u);
    Position p;
    EXPECT_FALSE(p.tracks_resize(SIZE_MAX / 4));
    EXPECT_EQ(p.tracksCount, 0u);
}

TEST(SequencerSmf, DeviceListWrapsAndEmptyFilter)
{
    // Designations 0-9 name eleven devices; the list wraps before column 80.
    Track t;
    for(int v = 0; v <= 9; ++v)
        t.cc(0, 0, 110, v);
    t.on(0, 0, 60).off(10, 0, 60).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setModeEMIDI(true);
    seq.setDeviceMask(0);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    ASSERT_GE(rec.debug.size(), 2u);
    std::string avail, requested;
    for(const std::string &d : rec.debug)
    {
        if(d.find("Available device names") == 0)
            avail = d;
        if(d.find("Requested filter by devices:\n") == 0)
            requested = d;
    }
    EXPECT_EQ(requested, "Requested filter by devices:\n");
    EXPECT_NE(avail.find("    General MIDI, OPL2, OPL3, AWE32"), std::string::npos) << avail;
    EXPECT_NE(avail.find(",\n    "), std::string::npos) << avail;
    EXPECT_NE(avail.find("Gravis Ultrasound"), std::string::npos) << avail;
    size_t lineStart = avail.find('\n') + 1;
    while(lineStart < avail.size())
    {
        size_t nl = avail.find('\n', lineStart);
        size_t len = (nl == std::string::npos ? avail.size() : nl) - lineStart;
        EXPECT_LE(len, 80u);
        if(nl == std::string::npos)
            break;
        lineStart = nl + 1;
    }
    // Filter 0 shares no bit with the track: emptied and disabled.
    EXPECT_TRUE(seq.trackStates[0].disabled);
}
