// SPDX-License-Identifier: MIT
// HMI/HMP reader: timed notes, device lists, loop and branch controllers,
// both layouts of HMP, header and event errors, oversized directories.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

using namespace fmttest;

namespace {

const size_t kEventsOffset = 176;

Bytes hmiTrack(std::vector<uint16_t> devices, const Bytes &events)
{
    Bytes t(kEventsOffset, 0);
    std::memcpy(t.data(), "HMI-MIDITRACK", 13);
    setLE(t, 87, kEventsOffset, 4);
    for(size_t i = 0; i < devices.size() && i < 8; ++i)
        setLE(t, 153 + 2 * i, devices[i], 2);
    append(t, events);
    return t;
}

// Tracks are placed after a directory at 256; `declared` overrides the count.
Bytes hmiSong(uint16_t division, const std::vector<Bytes> &tracks, int declared = -1)
{
    Bytes f(256, 0);
    std::memcpy(f.data(), "HMI-MIDISONG061595\0", 19);
    setLE(f, 212, division, 2);
    size_t count = declared < 0 ? tracks.size() : (size_t)declared;
    setLE(f, 228, count, 2);
    setLE(f, 232, 256, 4);
    f.resize(256 + 4 * count, 0);
    for(size_t i = 0; i < tracks.size(); ++i)
    {
        setLE(f, 256 + 4 * i, f.size(), 4);
        append(f, tracks[i]);
    }
    return f;
}

Bytes hmpVar(uint64_t v)
{
    Bytes out;
    for(;;)
    {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if(!v)
        {
            out.push_back(b | 0x80);
            return out;
        }
        out.push_back(b);
    }
}

Bytes hmpSong(uint32_t division, const std::vector<Bytes> &tracks, const char *version = "013195",
              uint32_t declared = 0xFFFFFFFF)
{
    Bytes f(904, 0);
    std::memcpy(f.data(), "HMIMIDIP", 8);
    std::memcpy(f.data() + 8, version, 6);
    setLE(f, 48, declared == 0xFFFFFFFF ? tracks.size() : declared, 4);
    setLE(f, 56, division, 4);
    for(size_t i = 0; i < tracks.size(); ++i)
    {
        putLE(f, i, 4);
        putLE(f, 12 + tracks[i].size(), 4);
        putLE(f, 0, 4);
        append(f, tracks[i]);
    }
    return f;
}

Bytes v(uint64_t n)
{
    Bytes b;
    sqtest::putVarLen(b, n);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for(const Bytes &p : parts)
        append(out, p);
    return out;
}

const Bytes kEnd = {0xFF, 0x2F};

} // namespace

TEST(FormatsHmi, FixtureTracksDevicesAndEvents)
{
    KorvelSequencer seq;
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.hmi"))) << seq.getErrorText();
    EXPECT_EQ(seq.getFormat(), FMT_HMI);
    ASSERT_EQ(seq.getTrackCount(), 2u);
    EXPECT_EQ(seq.trackStates[0].deviceMask, 0x0006u);
    EXPECT_EQ(seq.trackStates[1].deviceMask, 0x0001u);
    EXPECT_EQ(seq.getDeviceMaskAvailable(), 0x0007u);
    EXPECT_EQ(seq.stateRestoreFlags, 0x7Eu);

    std::vector<Stored> t0 = storedEvents(seq, 0);
    ASSERT_GE(t0.size(), 2u);
    EXPECT_EQ(t0[0].subtype, (size_t)MidiEvent::SongBeginHook);
    EXPECT_EQ(t0[1].data, Bytes({0x3D, 0x09, 0x00}));
    std::vector<Stored> notes = ofType(t0, MidiEvent::DuratedNoteOn);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].data, Bytes({60, 100, 0, 0, 11})) << "duration 10 lasts 11 ticks";
    EXPECT_EQ(notes[1].tick, 20u);
    std::vector<Stored> restore = ofType(t0, MidiEvent::Special, MidiEvent::RestoreCcOn);
    ASSERT_EQ(restore.size(), 1u);
    EXPECT_EQ(restore[0].data, Bytes({7}));
    std::vector<Stored> loopBegin = ofType(t0, MidiEvent::Special, MidiEvent::LoopStackBegin);
    ASSERT_EQ(loopBegin.size(), 1u);
    EXPECT_EQ(loopBegin[0].data[0], 0) << "count 255 is endless";
    std::vector<Stored> trig = ofType(t0, MidiEvent::Special, MidiEvent::CallbackTrigger);
    ASSERT_EQ(trig.size(), 1u);
    EXPECT_EQ(trig[0].tick, 40u);
    EXPECT_EQ(trig[0].data, Bytes({42}));
    EXPECT_EQ(ofType(t0, MidiEvent::Special, MidiEvent::LoopStackEnd).size(), 1u);

    std::vector<Stored> t1 = ofType(storedEvents(seq, 1), MidiEvent::DuratedNoteOn);
    ASSERT_EQ(t1.size(), 1u);
    EXPECT_EQ(t1[0].channel, 2u);
    EXPECT_EQ(t1[0].tick, 5u);

    // One tick lasts 1/30 s (the stored division): note 60 stops after 11.
    sqtest::Recorder rec(seq);
    seq.rewind();
    sqtest::playFor(seq, 3.0);
    std::vector<sqtest::Ev> off = rec.only("off");
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off[0].a, 60);
    EXPECT_NEAR(off[0].t, 11.0 / 30.0, 0.01);
    ASSERT_EQ(rec.triggers.size(), 1u);
    EXPECT_EQ(rec.triggers[0].first, 42u);
}

TEST(FormatsHmi, DeviceFilterDropsTracks)
{
    KorvelSequencer seq;
    seq.setDeviceMask(0x0001);
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.hmi"))) << seq.getErrorText();
    ASSERT_EQ(seq.getTrackCount(), 1u);
    std::vector<Stored> ev = storedEvents(seq, 0);
    EXPECT_EQ(ev[0].subtype, (size_t)MidiEvent::SongBeginHook);
    std::vector<Stored> notes = ofType(ev, MidiEvent::DuratedNoteOn);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].channel, 2u);
}

TEST(FormatsHmi, HmpFixturesBothLayouts)
{
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.hmp"))) << seq.getErrorText();
    ASSERT_EQ(seq.getTrackCount(), 2u);
    std::vector<Stored> t0 = storedEvents(seq, 0);
    EXPECT_EQ(t0[1].data, Bytes({0x0F, 0x42, 0x40}));
    std::vector<Stored> off = ofType(t0, MidiEvent::NoteOff);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(off[0].tick, 60u) << "velocity 0 is a note off";
    EXPECT_EQ(off[1].tick, 260u);
    std::vector<Stored> t1 = storedEvents(seq, 1);
    std::vector<Stored> begin = ofType(t1, MidiEvent::Special, MidiEvent::LoopStackBeginId);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].data, Bytes({2, 7})) << "count after three skipped bytes, then the id";
    std::vector<Stored> end = ofType(t1, MidiEvent::Special, MidiEvent::LoopStackEndId);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].data, Bytes({7}));

    sqtest::playFor(seq, 1.0);
    std::vector<sqtest::Ev> offs;
    for(const sqtest::Ev &e : rec.only("off"))
        if(e.a == 60)
            offs.push_back(e);
    ASSERT_FALSE(offs.empty());
    EXPECT_NEAR(offs[0].t, 0.5, 0.01) << "120 ticks per second";

    KorvelSequencer old;
    ASSERT_TRUE(old.loadMIDI(fixture("old_layout.hmp"))) << old.getErrorText();
    ASSERT_EQ(old.getTrackCount(), 1u);
    EXPECT_EQ(ofType(storedEvents(old, 0), MidiEvent::NoteOff).size(), 2u);
}

TEST(FormatsHmi, ControllerConversionsByFormat)
{
    Bytes events = cat({v(0), {0xB0, 110, 255}, v(0), {0xB0, 103, 115}, v(0), {0xB0, 104, 105},
                        v(0), {0xB0, 106, 1}, v(0), {0xB0, 108, 3}, v(0), {0xB0, 114, 3}, v(0), kEnd});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, hmiSong(60, {hmiTrack({}, events)}))) << seq.getErrorText();
    std::vector<Stored> ev = storedEvents(seq, 0);
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::RestoreAllCcOn).size(), 1u);
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::RestorePitchOff).size(), 1u);
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::HmiCc106On).size(), 1u);
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::TrackBranchLocation).size(), 1u);
    EXPECT_EQ(ofType(ev, MidiEvent::Special, MidiEvent::BranchTo).size(), 1u);
    EXPECT_EQ(ofType(ev, MidiEvent::ControlChange).size(), 0u);
    EXPECT_EQ(seq.trackStates[0].deviceMask, 0xFFFFu) << "no device list";

    // In HMP controller 110 stays a controller.
    Bytes hmp = cat({hmpVar(0), {0xB0, 110, 255}, hmpVar(0), kEnd});
    ASSERT_TRUE(sqtest::load(seq, hmpSong(60, {hmp}))) << seq.getErrorText();
    EXPECT_EQ(ofType(storedEvents(seq, 0), MidiEvent::ControlChange).size(), 1u);
}

TEST(FormatsHmi, FeEventsAndBranches)
{
    Bytes events = cat({v(0), {0xFE, 0x10, 0x85, 0x00, 2, 1, 2, 3, 4, 5, 6}, // song-wide branch 5
                        v(0), {0xFE, 0x12, 3, 0}, v(0), {0xFE, 0x16, 0x85, 0}, v(0), kEnd});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, hmiSong(60, {hmiTrack({}, events)}))) << seq.getErrorText();
    std::vector<Stored> ev = storedEvents(seq, 0);
    std::vector<Stored> loc = ofType(ev, MidiEvent::Special, MidiEvent::BranchLocation);
    ASSERT_EQ(loc.size(), 1u);
    EXPECT_EQ(loc[0].data.size(), 6u) << "length byte 2 + 4 bytes into the bank";
    std::vector<Stored> begin = ofType(ev, MidiEvent::Special, MidiEvent::TrackLoopStackBegin);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].data[0], 4) << "count n plays n + 1 times";
    std::vector<Stored> to = ofType(ev, MidiEvent::Special, MidiEvent::BranchTo);
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].data[0], 5);
}

TEST(FormatsHmi, Errors)
{
    struct Case
    {
        const char *what;
        Bytes file;
        const char *text;
    };
    Bytes badMagic = hmiSong(60, {hmiTrack({}, cat({v(0), kEnd}))});
    badMagic[18] = '!';
    Bytes oldVersion = hmpSong(60, {cat({hmpVar(0), kEnd})}, "013194");
    std::vector<Case> cases = {
        {"255 bytes", Bytes(255, 0), "HMI/HMP: Too small file!\n"},
        {"no zero after the magic", badMagic, "HMI/HMP: Invalid magic number!\n"},
        {"HMP version", oldVersion, "HMP: Unknown version of the HMIMIDIP!\n"},
        {"33 HMP tracks", hmpSong(60, {}, "013195", 33), "HMP: File contains more than 32 tracks (33)!\n"},
        {"text meta", hmiSong(60, {hmiTrack({}, cat({v(0), {0xFF, 0x01, 1, 'a'}, v(0), kEnd}))}),
         "HMI/HMP: Unsupported meta event sub-type.\n"},
        {"restore value", hmiSong(60, {hmiTrack({}, cat({v(0), {0xB0, 103, 110}, v(0), kEnd}))}),
         "HMI: Unsupported value for the CC103 Enable state restoring on loop: 110"},
        {"HMP restore value", hmpSong(60, {cat({hmpVar(0), {0xB0, 103, 110}, hmpVar(0), kEnd})}),
         "HMP: Unsupported value for the CC104 Disable state restoring on loop: 110"},
        {"device id", hmiSong(60, {hmiTrack({0xA00B}, cat({v(0), kEnd}))}), "HMI/HMP: Unsupported device type 0xA00B\n"},
        {"unsupported byte", hmiSong(60, {hmiTrack({}, cat({v(0), {0xF4}, v(0), kEnd}))}),
         "HMI/HMP: Totally unsupported event byte!\n"},
        {"note cut", hmiSong(60, {hmiTrack({}, cat({v(0), {0x90, 60}}))}),
         "HMI/HMP: Can't read regular 2-byte event of type 0x90- Unexpected end of track data.\n"},
        {"zero division", hmiSong(0, {hmiTrack({}, cat({v(0), kEnd}))}),
         "HMI/HMP: Invalid division value: zero ticks per second!\n"},
        {"no tracks", hmiSong(60, {}), ": Empty track data"},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(runReader(seq, c.file, &KorvelSequencer::parseHMI)) << c.what;
        EXPECT_STREQ(seq.getErrorText(), c.text) << c.what;
    }
}

// The output tracks are counted before any track state is made, so a
// directory of 65535 mostly unused entries costs only its entries.
TEST(FormatsHmi, LargeDirectoryOfUnusedEntries)
{
    // Only the last entry names a track (each entry ends where the next begins).
    Bytes f = hmiSong(60, {}, 65535);
    setLE(f, 256 + 4 * 65534, f.size(), 4);
    append(f, hmiTrack({}, cat({v(0), {0x90, 60, 100, 5}, v(10), kEnd})));
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, f)) << seq.getErrorText();
    EXPECT_EQ(seq.getTrackCount(), 1u);
    EXPECT_EQ(seq.trackStates.size(), 1u);

    // A directory that does not fit in the file fails before allocating it.
    Bytes cut(f.begin(), f.begin() + 256 + 4 * 100);
    cut.resize(1024, 0);
    EXPECT_FALSE(sqtest::load(seq, cut));
    EXPECT_STREQ(seq.getErrorText(), "HMI: Failed to read track start offset!\n");
}

// HMP numbers of six or more groups saturate instead of shifting by 35+ bits.
TEST(FormatsHmi, HmpVarLenSaturates)
{
    Bytes events = cat({hmpVar(0), {0x90, 60, 100}, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81},
                        {0x80, 60, 0}, hmpVar(0), kEnd});
    KorvelSequencer seq;
    ASSERT_TRUE(sqtest::load(seq, hmpSong(60, {events}))) << seq.getErrorText();
    std::vector<Stored> off = ofType(storedEvents(seq, 0), MidiEvent::NoteOff);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].tick, 0xFFFFFFFFu);
}

// Every track waits its first delay, track 0 too (its first row, the song
// start at tick 0, must carry that wait): at 120 ticks a second, a note after
// 120 ticks sounds at one second on both tracks.
TEST(FormatsHmi, FirstDelayCountsOnEveryTrack)
{
    const Bytes note = {0x90, 60, 100};
    const Bytes hmi = hmiSong(120, {hmiTrack({}, cat({v(120), note, v(0), kEnd})),
                                    hmiTrack({}, cat({v(120), {0x91, 62, 100}, v(0), kEnd}))});
    const Bytes hmp = hmpSong(120, {cat({hmpVar(120), note, hmpVar(0), kEnd}),
                                    cat({hmpVar(120), {0x91, 62, 100}, hmpVar(0), kEnd})});
    for(const Bytes *song : {&hmi, &hmp})
    {
        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        ASSERT_TRUE(sqtest::load(seq, *song)) << seq.getErrorText();
        sqtest::playFor(seq, 2.0);
        const std::vector<sqtest::Ev> on = rec.only("on");
        ASSERT_EQ(on.size(), 2u) << (song == &hmi ? "HMI" : "HMP");
        for(const sqtest::Ev &e : on)
            EXPECT_NEAR(e.t, 1.0, 0.01) << (song == &hmi ? "HMI" : "HMP") << " note " << e.a;
    }
}

// An HMP chunk length far past the file bounds its reads by the file: a
// SysEx that claims 2 GB is not allocated.
TEST(FormatsHmi, HmpChunkLengthPastTheFileBoundsReads)
{
    Bytes sysex = {0xF0};
    append(sysex, hmpVar(0x7FFFFFF0));
    append(sysex, Bytes(64, 0x11));
    Bytes hmp = hmpSong(120, {cat({hmpVar(0), {0x90, 60, 100}, hmpVar(1), sysex})});
    setLE(hmp, 904 + 4, 0xFFFFFFF0u, 4);
    KorvelSequencer seq;
    sqtest::load(seq, hmp);
    EXPECT_LT(seq.dataBank.capacity(), hmp.size() + 4096);
}

// A timed note in a track's last row (no delay before its End of Track) is
// released once, and the song ends: the release had revived the ended track,
// which played its last row again, the note with it, for ever.
TEST(FormatsHmi, TimedNoteInTheLastRowEnds)
{
    // HMI note on with a duration: status, key, velocity, duration.
    const Bytes song = hmiSong(30, {hmiTrack({}, cat({v(0), {0x90, 60, 100}, v(30), v(0), kEnd}))});
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    ASSERT_TRUE(sqtest::load(seq, song)) << seq.getErrorText();
    sqtest::playFor(seq, 5.0);
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_EQ(rec.only("on").size(), 1u);
    EXPECT_EQ(rec.only("off").size(), 1u);
}

// Directory entries may point into the same track data. A few do no harm;
// thousands of them would each parse it again (quadratic time and memory),
// and the file is refused.
TEST(FormatsHmi, OverlappingTracksAreBounded)
{
    Bytes events;
    for(int i = 0; i < 6000; ++i)
        append(events, cat({v(1), {0x90, 60, 100}, v(0), {0x80, 60, 0}}));
    append(events, cat({v(0), kEnd}));
    const Bytes track = hmiTrack({}, events);
    for(size_t copies : {4u, 3000u})
    {
        // Every other entry points at the one track, the ones between at the
        // end of the file (so that each track runs to the end).
        Bytes f = hmiSong(120, {track}, (int)(2 * copies));
        const uint32_t at = (uint32_t)(f.size() - track.size());
        for(size_t j = 0; j < 2 * copies; ++j)
            setLE(f, 256 + 4 * j, j % 2 ? (uint32_t)f.size() : at, 4);
        KorvelSequencer seq;
        const bool ok = sqtest::load(seq, f);
        EXPECT_EQ(ok, copies < 10) << copies << ": " << seq.getErrorText();
        if(!ok)
        {
            EXPECT_STREQ(seq.getErrorText(), "HMI/HMP: Tracks overlap too much!\n");
        }
    }
}

// A track-local branch (controller 109 to the point set by 108) on a track
// without stack loops: the jump is taken, and the programs before it repeat.
TEST(FormatsHmi, TrackBranchWithoutLoopsJumps)
{
    const Bytes events = cat({v(0), {0xB0, 108, 1}, v(0), {0xC0, 5}, v(60), {0xC0, 6}, v(60), {0xB0, 109, 1},
                              v(0), {0xC0, 7}, v(60), {0xC0, 8}, v(0), kEnd});
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    seq.setLoopEnabled(true);
    ASSERT_TRUE(sqtest::load(seq, hmiSong(60, {hmiTrack({}, events)}))) << seq.getErrorText();
    sqtest::playFor(seq, 6.0);
    std::vector<int> programs;
    for(const sqtest::Ev &e : rec.only("pc"))
        programs.push_back(e.a);
    ASSERT_GE(programs.size(), 6u);
    EXPECT_EQ(std::vector<int>(programs.begin(), programs.begin() + 6), (std::vector<int>{5, 6, 5, 6, 5, 6}));
}

TEST(FormatsHmi, TruncatedFilesNeverCrash)
{
    Bytes full = readFile(fixture("basic.hmp"));
    ASSERT_FALSE(full.empty());
    for(size_t len = 250; len < full.size(); len += 3)
    {
        Bytes part(full.begin(), full.begin() + (long)len);
        KorvelSequencer seq;
        sqtest::load(seq, part);
    }
}

TEST(FormatsHmi, LoopsPlay)
{
    auto count = [](const sqtest::Recorder &rec, int note) {
        size_t n = 0;
        for(const sqtest::Ev &e : rec.only("on"))
            n += e.a == note;
        return n;
    };
    // HMP: a song-wide loop with id 7 and count 2 around note 50.
    for(bool looping : {false, true})
    {
        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        seq.setLoopEnabled(looping);
        ASSERT_TRUE(seq.loadMIDI(fixture("basic.hmp"))) << seq.getErrorText();
        sqtest::playFor(seq, 1.0); // the loop body lasts 0.25 s; the song 2.2 s
        EXPECT_EQ(count(rec, 50), looping ? 2u : 1u);
    }
    // HMI: controller 110 with 255 loops the two timed notes endlessly.
    KorvelSequencer seq;
    sqtest::Recorder rec(seq);
    seq.setLoopEnabled(true);
    ASSERT_TRUE(seq.loadMIDI(fixture("basic.hmi"))) << seq.getErrorText();
    sqtest::playFor(seq, 5.0);
    EXPECT_FALSE(seq.positionAtEnd());
    EXPECT_GE(count(rec, 64), 3u) << "a pass lasts 40 ticks of 1/30 s";
}

// A division field of billions of ticks a second makes the whole song last
// microseconds: with looping on, one second of sound once walked it millions
// of times (about 22 minutes of work). It plays once.
TEST(FormatsHmi, HugeDivisionSongIsNotLooped)
{
    const Bytes note = {0x90, 60, 100};
    const Bytes off = {0x80, 60, 0};
    for(uint32_t division : {0xFFFFFFFFu, 100000000u})
    {
        const Bytes hmp = hmpSong(division, {cat({hmpVar(0), note, hmpVar(1000), off, hmpVar(0), kEnd})});
        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        seq.setLoopEnabled(true);
        ASSERT_TRUE(sqtest::load(seq, hmp)) << seq.getErrorText();
        EXPECT_LT(seq.timeLength(), 1.001) << division;
        for(int i = 0; i < 10 && !seq.positionAtEnd(); ++i)
            seq.Tick(0.5, 1.0 / 44100.0);
        EXPECT_TRUE(seq.positionAtEnd()) << division;
        EXPECT_EQ(rec.only("on").size(), 1u) << division;
    }
}

// A track whose last delay cannot be read ends there; its last event keeps
// its own time (it once moved back to the row before and cut the note to
// nothing), and a pause before an end of track counts in the song.
TEST(FormatsHmi, LastEventKeepsItsTime)
{
    const Bytes note = {0x90, 60, 100};
    const Bytes off = {0x80, 60, 0};
    const struct
    {
        const char *name;
        Bytes track;
        double length; // without the 1 s tail
    } cases[] = {
        {"no delay after the last event", cat({hmpVar(0), note, hmpVar(60), off}), (60 + 2) / 120.0},
        // The reader reads a delay after the end of track too: 2 ticks here.
        {"pause before the end of track", cat({hmpVar(0), note, hmpVar(60), off, hmpVar(60), kEnd}), (120 + 2) / 120.0},
    };
    for(const auto &c : cases)
    {
        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        ASSERT_TRUE(sqtest::load(seq, hmpSong(120, {c.track}))) << c.name << ": " << seq.getErrorText();
        EXPECT_NEAR(seq.timeLength(), c.length + 1.0, 1e-9) << c.name;
        sqtest::playFor(seq, 3.0, 0.001);
        ASSERT_EQ(rec.only("off").size(), 1u) << c.name;
        EXPECT_NEAR(rec.only("off")[0].t, 0.5, 0.002) << c.name;
    }
}
