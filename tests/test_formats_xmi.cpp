// SPDX-License-Identifier: MIT
// XMI reader: conversion into SMF images, song selection, branch markers,
// timing, and damaged files.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

using namespace fmttest;
using sqtest::putBE;

namespace {

// One song as the raw payloads of its chunks, which xmi() wraps in a FORM of type XMID. It is a
// plain aggregate, so tests write {e, {}} for a song without branches.
struct XmiSongSpec
{
    Bytes evnt;
    Bytes rbrn; // RBRN chunk data (empty: none)
};

// Builds one IFF chunk: four-character tag, big-endian length, data. A declared length other than
// the default replaces the real one, so a test can make the header disagree with the data.
// 0xFFFFFFFF means "use the real size" and so cannot itself be declared.
Bytes chunk(const char *tag, const Bytes &data, uint32_t declared = 0xFFFFFFFF)
{
    Bytes out;
    appendText(out, tag, 4);
    putBE(out, declared == 0xFFFFFFFF ? data.size() : declared, 4);
    append(out, data);
    // IFF pads odd data to an even length without counting the pad. A song of one note and an end
    // of track is 4 + 3 = 7 bytes: the length says 7, and 8 are stored. The pad follows the real
    // size even when another length is declared.
    if(data.size() % 2)
        out.push_back(0);
    return out;
}

// Lays out a whole file: a FORM of type XDIR holding the INFO song count, then a CAT of type XMID
// with one FORM per song. A negative infoCount writes the true count; another value makes the
// directory disagree with the catalogue. Anything a test appends to the result lies beyond the
// declared CAT length.
Bytes xmi(const std::vector<XmiSongSpec> &songs, int infoCount = -1)
{
    Bytes info;
    // The song count is little-endian, unlike the chunk lengths around it.
    putLE(info, infoCount < 0 ? songs.size() : (size_t)infoCount, 2);
    Bytes xdir = {'X', 'D', 'I', 'R'};
    append(xdir, chunk("INFO", info));
    Bytes out = chunk("FORM", xdir);

    Bytes cat = {'X', 'M', 'I', 'D'};
    for(const XmiSongSpec &s : songs)
    {
        Bytes body = {'X', 'M', 'I', 'D'};
        if(!s.rbrn.empty())
            append(body, chunk("RBRN", s.rbrn));
        append(body, chunk("EVNT", s.evnt));
        append(cat, chunk("FORM", body));
    }
    append(out, chunk("CAT ", cat));
    return out;
}

Bytes endOfTrack() { return {0xFF, 0x2F, 0x00}; }

Bytes song(std::initializer_list<uint8_t> events)
{
    Bytes b(events);
    append(b, endOfTrack());
    return b;
}

// Reads the division from the SMF image a song was converted into. The MThd tag and length take 8
// bytes, format and track count 4 more, so the big-endian division sits at bytes 12 and 13.
uint16_t imageDivision(const KorvelSequencer &seq, size_t song)
{
    const SQ_ByteArray &img = seq.rawSongsData[song];
    return (uint16_t)((img[12] << 8) | img[13]);
}

uint16_t imageFormat(const KorvelSequencer &seq, size_t song)
{
    const SQ_ByteArray &img = seq.rawSongsData[song];
    return (uint16_t)((img[8] << 8) | img[9]);
}

} // namespace

TEST(FormatsXmi, FixtureSongsAndSelection)
{
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    seq.setSongNum(5); // chosen before the load: clamped to the last song
    ASSERT_TRUE(seq.loadMIDI(fixture("songs.xmi"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_XMIDI);
    EXPECT_EQ(seq.getSongsCount(), 3);
    EXPECT_EQ(seq.currentSong, 2);
    for(size_t s = 0; s < 3; ++s)
        EXPECT_EQ(imageFormat(seq, s), 2) << "several songs: SMF type 2";
    // The expected division follows from the first tempo: 3 * 3 * 500000 / 25000 = 180. Without a
    // tempo it is 60.
    EXPECT_EQ(imageDivision(seq, 0), 180) << "first tempo 500000";
    EXPECT_EQ(imageDivision(seq, 1), 60) << "no tempo";

    // The index stays 0 throughout the test whichever song is selected: stored events belong to
    // the song parsed last, while the image helpers above take a song number.
    std::vector<Stored> ev = storedEvents(seq, 0);
    std::vector<Stored> on = ofType(ev, MidiEvent::NoteOn);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].channel, 2u);
    EXPECT_EQ(on[0].data[0], 40);

    // Song 2: controller 114 on channel 1 arrives as bank select LSB.
    seq.setSongNum(1);
    EXPECT_EQ(seq.currentSong, 1);
    EXPECT_EQ(seq.getFormat(), FMT_XMIDI);
    std::vector<Stored> cc = ofType(storedEvents(seq, 0), MidiEvent::ControlChange);
    ASSERT_EQ(cc.size(), 1u);
    EXPECT_EQ(cc[0].data[0], 32);
    EXPECT_EQ(cc[0].data[1], 3);
    // The recorder exists since before the load, so a total of 16, one for each MIDI channel, also
    // shows that loading sent no controllers.
    EXPECT_EQ(rec.only("cc").size(), 16u) << "all notes off on every channel before the switch";

    // A negative number selects the first song.
    seq.setSongNum(-7);
    EXPECT_EQ(seq.currentSong, 0);
    on = ofType(storedEvents(seq, 0), MidiEvent::NoteOn);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].data[0], 60);
    ASSERT_EQ(seq.getMarkers().size(), 1u);
    EXPECT_STREQ(seq.getMarkerLabel(0), ":XBRN:05");
    EXPECT_EQ(seq.getMarkers()[0].posTicks, 0u);
}

TEST(FormatsXmi, NegativeSongBeforeLoadLoadsFirst)
{
    KorvelSequencer seq;
    seq.setSongNum(-1);
    ASSERT_TRUE(seq.loadMIDI(fixture("songs.xmi"))) << seq.getErrorText();
    EXPECT_EQ(seq.currentSong, 0);
}

// A plain MIDI file has no song list, so the count stays 0 and there is nothing to clamp 3
// against, unlike the 5 that became 2 in the XMI test.
TEST(FormatsXmi, SongNumberOnMidiIsOnlyStored)
{
    KorvelSequencer seq;
    sqtest::Track t;
    t.on(0, 0, 60).off(10, 0, 60).end();
    ASSERT_TRUE(sqtest::load(seq, sqtest::smf(0, 96, {t})));
    seq.setSongNum(3);
    EXPECT_EQ(seq.currentSong, 3);
    EXPECT_EQ(seq.getSongsCount(), 0);
}

TEST(FormatsXmi, SingleSongNoteDurationAndControllers)
{
    // note 60 for 10 intervals; bank MSB 127 -> 0; 114 on channel 10 stays.
    Bytes e = song({0x90, 60, 100, 10, 0xB0, 0, 127, 0xB9, 114, 5, 40});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, xmi({{e, {}}}))) << seq.getErrorText();
    // A lone song becomes SMF type 0; type 2 is expected only when there are several.
    EXPECT_EQ(imageFormat(seq, 0), 0);
    EXPECT_EQ(imageDivision(seq, 0), 60);

    std::vector<Stored> ev = storedEvents(seq, 0);
    std::vector<Stored> on = ofType(ev, MidiEvent::NoteOn);
    std::vector<Stored> off = ofType(ev, MidiEvent::NoteOff);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(on[0].tick, 0u);
    // An XMI note carries its own duration instead of a later note off, so the converter has to
    // create one: 10 intervals * 3 = tick 30.
    EXPECT_EQ(off[0].tick, 30u) << "durations and intervals are tripled";
    std::vector<Stored> cc = ofType(ev, MidiEvent::ControlChange);
    ASSERT_EQ(cc.size(), 2u);
    EXPECT_EQ(cc[0].data[0], 0);
    EXPECT_EQ(cc[0].data[1], 0);
    EXPECT_EQ(cc[1].channel, 9u);
    EXPECT_EQ(cc[1].data[0], 114);
}

TEST(FormatsXmi, OnlyFirstTempoCountsAndZeroDivisionFails)
{
    Bytes e = song({0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0x90, 60, 100, 1, 10, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, xmi({{e, {}}})));
    // 0x07A120 is 500000, giving 180. The second tempo, 0x0F4240 or 1000000, would give 360 if it
    // were the one used.
    EXPECT_EQ(imageDivision(seq, 0), 180);
    std::vector<Stored> tempos = ofType(storedEvents(seq, 0), MidiEvent::Special, MidiEvent::MetaTempoChange);
    ASSERT_EQ(tempos.size(), 1u);
    EXPECT_EQ(tempos[0].data, Bytes({0x07, 0xA1, 0x20}));

    // 2777 microseconds: 3 * 3 * 2777 / 25000 = 0.
    Bytes slow = song({0xFF, 0x51, 3, 0x00, 0x0A, 0xD9, 0x90, 60, 100, 1});
    EXPECT_FALSE(sqtest::load(seq, xmi({{slow, {}}})));
    EXPECT_STREQ(seq.getErrorText(), "Invalid XMI data format!");
}

TEST(FormatsXmi, BranchIdsAbove127AreIgnored)
{
    Bytes rbrn;
    // RBRN data is a little-endian 16-bit count, then six bytes for each entry: a 16-bit id and a
    // 32-bit offset into the EVNT data.
    putLE(rbrn, 2, 2);
    putLE(rbrn, 200, 2);
    putLE(rbrn, 0, 4);
    putLE(rbrn, 0x7F, 2);
    putLE(rbrn, 4, 4); // the second event starts at offset 4
    Bytes e = song({0x90, 60, 100, 1, 0x90, 62, 100, 1});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, xmi({{e, rbrn}})));
    ASSERT_EQ(seq.getMarkers().size(), 1u);
    // The label holds the id as two hex digits.
    EXPECT_STREQ(seq.getMarkerLabel(0), ":XBRN:7F");
}

TEST(FormatsXmi, StructuralErrors)
{
    Bytes good = song({0x90, 60, 100, 1});
    struct Case
    {
        const char *what;
        Bytes file;
    };
    std::vector<Case> cases;
    cases.push_back({"song count 0", xmi({{good, {}}}, 0)});
    cases.push_back({"more songs declared than present", xmi({{good, {}}}, 2)});
    {
        Bytes f = xmi({{good, {}}});
        // The catalogue follows the XDIR form: damage its tag.
        size_t cat = 8 + ((f[4] << 24 | f[5] << 16 | f[6] << 8 | f[7]) + 1) / 2 * 2;
        // The XDIR form holds its 4-byte type and a 10-byte INFO chunk, 14 bytes in all, so cat is
        // 8 + 14 = 22, the first letter of the CAT tag.
        f[cat] = 'D';
        cases.push_back({"no CAT", f});
        Bytes g = xmi({{good, {}}});
        // Skipping the tag and length reaches the list type. The offset computed from f fits g
        // because both are built from the same input.
        g[cat + 8] = 'Y';
        cases.push_back({"no XMID", g});
    }
    for(const Case &c : cases)
    {
        // A fresh sequencer for each case keeps an earlier error text from satisfying the check.
        KorvelSequencer seq;
        EXPECT_FALSE(sqtest::load(seq, c.file)) << c.what;
        EXPECT_STREQ(seq.getErrorText(), "Invalid XMI data format!") << c.what;
    }

    KorvelSequencer seq;
    Bytes notXdir = xmi({{good, {}}});
    // Byte 8 is the form type, after the tag and length, so the FORM signature stays intact and
    // only the type is wrong. Calling parseXMI directly tests the reader's own messages.
    notXdir[8] = 'Y';
    EXPECT_FALSE(runReader(seq, notXdir, &KorvelSequencer::parseXMI));
    EXPECT_STREQ(seq.getErrorText(), ": Invalid format\n");
    Bytes notForm = xmi({{good, {}}});
    notForm[0] = 'X';
    EXPECT_FALSE(runReader(seq, notForm, &KorvelSequencer::parseXMI));
    EXPECT_STREQ(seq.getErrorText(), ": Invalid format, FORM signature is not found!\n");
}

// A payload longer than the 8192-byte growth step must reach the image whole.
TEST(FormatsXmi, LongSysExFitsTheImage)
{
    // Large enough to need more than one growth step: 2 * 8192 = 16384 is still too small.
    const size_t n = 20000;
    Bytes e = {0xF0};
    sqtest::putVarLen(e, n);
    for(size_t i = 0; i < n; ++i)
        e.push_back((uint8_t)(i & 0x7F));
    append(e, endOfTrack());
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(sqtest::load(seq, xmi({{e, {}}}))) << seq.getErrorText();
    // The message reaches the recorder only through playback, so loading alone would not show
    // whether it survived whole.
    sqtest::playFor(seq, 1.0);
    std::vector<sqtest::Ev> sx = rec.only("sysex");
    ASSERT_EQ(sx.size(), 1u);
    EXPECT_EQ(sx[0].a, (int)n + 1);
}

// RBRN entries are read only where the data holds them.
TEST(FormatsXmi, BranchCountBeyondTheData)
{
    Bytes f = xmi({{song({0x90, 60, 100, 1}), {}}}, 2);
    Bytes form = {'X', 'M', 'I', 'D'};
    Bytes rbrn;
    putLE(rbrn, 60000, 2);
    putLE(rbrn, 1, 2);
    putLE(rbrn, 0, 4);
    // Count and chunk length agree with each other, 2 + 6 * 60000 = 360002 bytes, but only 8 bytes
    // are present. The reader has to notice the real end of the data. The form has no EVNT, so the
    // second declared song is missing too.
    Bytes rbrnChunk = chunk("RBRN", rbrn, 2 + 6 * 60000);
    append(form, rbrnChunk);
    append(f, chunk("FORM", form));
    KorvelSequencer seq;
    EXPECT_FALSE(sqtest::load(seq, f));
    EXPECT_STREQ(seq.getErrorText(), "Invalid XMI data format!");
}

// A chunk length near 4 GiB must end the walk, not wrap back onto itself.
TEST(FormatsXmi, HugeChunkLengthStopsTheWalk)
{
    Bytes f = xmi({{song({0x90, 60, 100, 1}), {}}}, 2);
    Bytes form = {'X', 'M', 'I', 'D'};
    // In 32 bits 0xFFFFFFF8 plus the 8-byte chunk header is 0, so a wrapped position would land on
    // this same chunk again and again.
    append(form, chunk("TIMB", Bytes(8, 0), 0xFFFFFFF8));
    append(f, chunk("FORM", form));
    KorvelSequencer seq;
    EXPECT_FALSE(sqtest::load(seq, f));
    EXPECT_STREQ(seq.getErrorText(), "Invalid XMI data format!");
}

// A song without an end of track reads on into the songs after it. A few
// such songs load; thousands of them in front of one long stream would each
// walk all of it (quadratic time and memory), and the file is refused.
TEST(FormatsXmi, SongsWalkingTheRestOfTheFileAreBounded)
{
    Bytes notes;
    for(int i = 0; i < 20000; ++i)
        append(notes, {0x90, 60, 100, 0x05});
    // The events are given directly rather than through song(), which would add the end of track
    // that these songs must lack.
    std::vector<XmiSongSpec> few(4, XmiSongSpec{{0x90, 60, 100, 0x05}, {}});
    few.push_back(XmiSongSpec{notes, {}});
    KorvelSequencer seq;
    EXPECT_TRUE(sqtest::load(seq, xmi(few))) << seq.getErrorText();

    // Each of the 3000 short songs would run on through the 80000 bytes of notes, about 240
    // million bytes in total, against some 400000 for the five songs above.
    std::vector<XmiSongSpec> many(3000, XmiSongSpec{{0x90, 60, 100, 0x05}, {}});
    many.push_back(XmiSongSpec{notes, {}});
    EXPECT_FALSE(sqtest::load(seq, xmi(many)));
    EXPECT_STREQ(seq.getErrorText(), "Invalid XMI data format!");
}

TEST(FormatsXmi, TruncatedEventsPlayWhatIsValid)
{
    Bytes f = xmi({{song({0x90, 60, 100, 10, 0x90, 62, 100, 10}), {}}});
    // Cut inside the second note: the EVNT chunk declares more bytes than
    // the file holds, which is a broken file (once a song of what was left).
    Bytes cut(f.begin(), f.end() - 6);
    KorvelSequencer seq;
    EXPECT_FALSE(sqtest::load(seq, cut));
    EXPECT_STREQ(seq.getErrorText(), "Invalid XMI data format!");
    // A stream that ends inside its last event, within its chunk: the zero
    // padding completes the event.
    Bytes open = xmi({{Bytes({0x90, 60, 100, 10, 0x90, 62}), {}}});
    ASSERT_TRUE(sqtest::load(seq, open)) << seq.getErrorText();
    EXPECT_GE(ofType(storedEvents(seq, 0), MidiEvent::NoteOn).size(), 1u);
    for(size_t len = 14; len < f.size(); ++len)
    {
        Bytes part(f.begin(), f.begin() + (long)len);
        KorvelSequencer s2;
        sqtest::load(s2, part); // any result, never a crash
    }
}

// An image the SMF reader rejects fails the load and leaves no songs to switch to.
TEST(FormatsXmi, RejectedImageLeavesNoSongs)
{
    Bytes e = song({0xFF, 0x51, 6, 0x07, 0xA1, 0x20, 0, 0, 0, 0x90, 60, 100, 1});
    KorvelSequencer seq;
    EXPECT_FALSE(sqtest::load(seq, xmi({{e, {}}, {e, {}}})));
    EXPECT_EQ(std::string(seq.getErrorText()).find(": MIDI data parsing error has occurred!\n"), 0u)
        << seq.getErrorText();
    EXPECT_EQ(seq.getSongsCount(), 0);
    seq.setSongNum(1); // nothing to parse
    EXPECT_EQ(seq.getTrackCount(), 0u);
}

TEST(FormatsXmi, FailedSongSwitchLeavesNoSong)
{
    KorvelSequencer seq;
    ASSERT_TRUE(seq.loadMIDI(fixture("songs.xmi"))) << seq.getErrorText();
    seq.setSongNum(0);
    ASSERT_GT(seq.getTrackCount(), 0u);
    // Song 2's image no longer parses: the switch must not keep song 1.
    seq.rawSongsData[1][0] = 'X';
    // Switching parses the stored image again, which is why damage done after a successful load
    // shows up here.
    seq.setSongNum(1);
    EXPECT_EQ(seq.getTrackCount(), 0u);
    EXPECT_NE(std::string(seq.getErrorText()).find("MThd signature is not found"), std::string::npos)
        << seq.getErrorText();
    // The other songs still switch in.
    seq.setSongNum(0);
    // A failed switch must leave the other stored images usable.
    EXPECT_GT(seq.getTrackCount(), 0u);
    EXPECT_FALSE(ofType(storedEvents(seq, 0), MidiEvent::NoteOn).empty());
}
