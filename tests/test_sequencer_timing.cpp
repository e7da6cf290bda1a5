// SPDX-License-Identifier: MIT
// Timing the files do not spell out: SMPTE divisions, running status after
// meta events, seeks into the tail, the tempo after a loop jump, loops of
// microseconds, and the tick rates of MUS and IMF as settings.
#include <gtest/gtest.h>

#include "korvel.h"
#include "test_formats_util.hpp"
#include "korvel_components.h"

#include <cstdio>
#include <unistd.h>

using namespace fmttest;
using sqtest::Recorder;
using sqtest::Track;
using sqtest::load;
using sqtest::smf;

namespace {

// A Standard MIDI File whose division word is given as its two bytes.
Bytes smfDivision(uint8_t hi, uint8_t lo, const std::vector<Track> &tracks)
{
    Bytes b = smf(tracks.size() > 1 ? 1 : 0, 480, tracks);
    b[12] = hi;
    b[13] = lo;
    return b;
}

// Song time of each note-on, on a clock of its own (the song position goes
// back at every loop jump).
std::vector<double> noteOnClock(KorvelSequencer &seq, Recorder &rec, double seconds, double step = 0.0005)
{
    std::vector<double> at;
    size_t seen = 0;
    for(double t = 0.0; t < seconds && !seq.positionAtEnd(); t += step)
    {
        seq.Tick(step, 1.0 / 44100.0);
        for(size_t n = rec.only("on").size(); seen < n; ++seen)
            at.push_back(t + step);
    }
    return at;
}

} // namespace

TEST(SequencerTiming, SmpteDivision)
{
    // Frames per second (the high byte, negated) times ticks per frame.
    const struct
    {
        uint8_t hi, lo;
        uint32_t ticks; // of the note
        double seconds;
    } cases[] = {
        {0xE8, 10, 240, 1.0},   // 24 fps x 10
        {0xE7, 40, 3000, 3.0},  // 25 fps x 40: once read as 0.025 s
        {0xE3, 30, 9000, 9000 * 1001 / 900000.0}, // 29.97 (30000/1001) fps x 30
        {0xE2, 2, 120, 2.0},    // 30 fps x 2
    };
    for(const auto &c : cases)
    {
        Track t;
        // The tempo event changes nothing in SMPTE time.
        t.tempo(0, 250000).on(0, 0, 60).off(c.ticks, 0, 60).end();
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, smfDivision(c.hi, c.lo, {t}))) << seq.getErrorText();
        EXPECT_NEAR(seq.timeLength(), c.seconds + 1.0, 1e-9) << (int)c.hi;
        sqtest::playFor(seq, c.seconds + 2.0, 0.001);
        ASSERT_EQ(rec.only("off").size(), 1u);
        EXPECT_NEAR(rec.only("off")[0].t, c.seconds, 0.002) << (int)c.hi;
    }

    for(uint8_t hi : {0xE9, 0xE1, 0x80, 0xFF})
    {
        Track t;
        t.on(0, 0, 60).off(10, 0, 60).end();
        KorvelSequencer seq;
        EXPECT_FALSE(load(seq, smfDivision(hi, 40, {t}))) << (int)hi;
        EXPECT_NE(std::string(seq.getErrorText()).find("SMPTE"), std::string::npos) << seq.getErrorText();
    }
    Track t;
    t.on(0, 0, 60).end();
    KorvelSequencer seq;
    EXPECT_FALSE(load(seq, smfDivision(0xE7, 0, {t}))) << "no ticks per frame";
}

TEST(SequencerTiming, RunningStatusGoesOnAfterMetaAndSysEx)
{
    // Data bytes after a meta or SysEx event continue the note-on status
    // before it (freedink's 104.mid).
    Track t;
    t.on(0, 0, 60).meta(0, 0x01, "text").raw(10, {62, 100}).raw(0, {0xF0, 1, 0xF7}).raw(10, {64, 100});
    t.end(30);
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t}))) << seq.getErrorText();
    sqtest::playFor(seq, 3.0);
    std::vector<sqtest::Ev> on = rec.only("on");
    ASSERT_EQ(on.size(), 3u);
    EXPECT_EQ(on[0].a, 60);
    EXPECT_EQ(on[1].a, 62);
    EXPECT_EQ(on[2].a, 64);
    EXPECT_NEAR(seq.timeLength(), 50 / 960.0 + 1.0, 1e-9) << "no byte lost: every delta in place";
}

TEST(SequencerTiming, SeekIntoTheTailStaysAtTheEnd)
{
    Track t;
    t.on(0, 0, 60).off(480, 0, 60).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    ASSERT_NEAR(seq.timeLength(), 1.5, 1e-9);
    const double g = 1.0 / 44100.0;

    double wait = seq.seek(1.2, g);
    EXPECT_NEAR(seq.tell(), 1.2, 1e-9) << "once: back at 0";
    EXPECT_NEAR(wait, 0.3, 1e-6) << "the rest of the tail";
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_TRUE(rec.only("on").empty());

    // Past the length, and with looping on, the song starts again.
    EXPECT_EQ(seq.seek(5.0, g), 0.0);
    EXPECT_EQ(seq.tell(), 0.0);
    EXPECT_FALSE(seq.positionAtEnd());
    seq.setLoopEnabled(true);
    seq.seek(1.2, g);
    EXPECT_EQ(seq.tell(), 0.0);
    EXPECT_FALSE(seq.positionAtEnd());
}

TEST(SequencerTiming, LoopJumpRestoresTheTempoAtItsTarget)
{
    // Quarter notes from the loop start at 480; the tempo doubles at 960
    // and the loop start has no tempo event of its own.
    Track t;
    t.tempo(0, 500000).marker(480, "loopStart").on(0, 0, 60).off(480, 0, 60);
    t.tempo(0, 250000).on(0, 0, 62).off(480, 0, 62).marker(0, "loopEnd").end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    std::vector<double> on = noteOnClock(seq, rec, 3.0);
    ASSERT_GE(on.size(), 4u);
    EXPECT_NEAR(on[0], 0.5, 0.002);
    EXPECT_NEAR(on[1] - on[0], 0.5, 0.002);
    EXPECT_NEAR(on[2] - on[1], 0.25, 0.002) << "the loop end after the doubled tempo";
    EXPECT_NEAR(on[3] - on[2], 0.5, 0.002) << "the repeat plays in the tempo at its start";

    // A stack loop (loopStart=0 / loopEnd= markers) jumps the same way.
    Track s;
    s.tempo(0, 500000).marker(480, "loopStart=0").on(0, 0, 60).off(480, 0, 60);
    s.tempo(0, 250000).on(0, 0, 62).off(480, 0, 62).marker(0, "loopEnd=0").end();
    KorvelSequencer stack;
    Recorder srec(stack);
    stack.setLoopEnabled(true);
    ASSERT_TRUE(load(stack, smf(0, 480, {s})));
    on = noteOnClock(stack, srec, 3.0);
    ASSERT_GE(on.size(), 4u);
    EXPECT_NEAR(on[3] - on[2], 0.5, 0.002);
}

// Songs whose loop lasts microseconds: with looping on, a second of sound
// once made the sequencer walk millions of rows. They play once; the work of
// a tick (events handled, rows walked) stays bounded.
TEST(SequencerTiming, LoopsOfMicrosecondsPlayOnce)
{
    struct Case
    {
        const char *name;
        Bytes file;
        bool wholeSongLoops; // the song is long enough: only its tiny loop is dropped
    };
    std::vector<Case> cases;
    {
        Track t; // 1 us per quarter note at 30000 ticks
        t.tempo(0, 1).on(0, 0, 60).off(100, 0, 60).end();
        cases.push_back({"tempo of 1 us", smf(0, 30000, {t}), false});
    }
    {
        std::vector<Track> tracks(2000); // 2000 empty tracks
        for(Track &t : tracks)
            t.end();
        tracks[0].on(0, 0, 60).off(0, 0, 60).end();
        cases.push_back({"2000 empty tracks", smf(1, 480, tracks), false});
    }
    {
        Track t; // a marked loop of 1 tick at 30000 per quarter, in a song of 8 s
        t.on(0, 0, 60).marker(0, "loopStart").cc(1, 0, 7, 100).marker(1, "loopEnd").off(480000, 0, 60).end();
        cases.push_back({"marked loop of 17 us", smf(0, 30000, {t}), true});
    }
    for(Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setLoopEnabled(true);
        ASSERT_TRUE(load(seq, c.file)) << c.name << ": " << seq.getErrorText();
        for(int i = 0; i < 12 && !seq.positionAtEnd(); ++i)
            seq.Tick(0.5, 1.0 / 44100.0);
        EXPECT_NE(seq.positionAtEnd(), c.wholeSongLoops) << c.name;
        EXPECT_LE(rec.evs.size(), 10u) << c.name << ": played once";
    }
}

// A stack loop of a few microseconds nested in a loop of the whole song
// (longer than the floor): the freeze guard, counting every event, cuts
// each tick short.
TEST(SequencerTiming, FreezeGuardCountsEvents)
{
    Track t;
    t.marker(0, "loopStart=0").on(0, 0, 60).marker(0, "loopStart=0");
    for(int i = 0; i < 50; ++i)
        t.cc(0, 0, 7, 100);
    t.marker(1, "loopEnd=0").off(480000, 0, 60).marker(0, "loopEnd=0").end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    ASSERT_TRUE(load(seq, smf(0, 30000, {t})));
    for(int i = 0; i < 4; ++i)
        seq.Tick(0.5, 1.0 / 44100.0);
    // A million units of work a second of ticks, every event one: at most 2
    // million events in these 2 s (counting passes, the guard let through
    // 100000 passes a second, 10.4 million events). Then the guard stopped
    // the loops: the song goes on to its end.
    EXPECT_LT(rec.evs.size(), 2.1e6) << rec.evs.size();
    EXPECT_GT(rec.evs.size(), 1000u);
    EXPECT_TRUE(rec.hasDebug("Loops stopped"));
    const size_t before = rec.evs.size();
    sqtest::playFor(seq, 20.0, 0.01);
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_LT(rec.evs.size() - before, 100u);
}

// Notes all at one tick: the row plays in slices of kRowSlice events a
// step, each a millisecond after the one before, so no single tick (no
// render call) handles all of them at once.
TEST(SequencerTiming, HugeRowPlaysInSlices)
{
    Track t;
    const int notes = 20000;
    for(int i = 0; i < notes; ++i)
        t.on(0, i % 16, i % 128);
    t.end(480);
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    seq.Tick(512.0 / 44100.0, 1.0 / 44100.0);
    EXPECT_LE(rec.only("on").size(), KorvelSequencer::kRowSlice * 12) << "about 12 ms of slices";
    EXPECT_GE(rec.only("on").size(), KorvelSequencer::kRowSlice);
    sqtest::playFor(seq, 0.1, 512.0 / 44100.0);
    EXPECT_EQ(rec.only("on").size(), (size_t)notes);

    // A row of ordinary size plays whole in one step.
    Track small;
    for(int i = 0; i < 300; ++i)
        small.on(0, i % 16, i % 128);
    small.end(480);
    KorvelSequencer one;
    Recorder rec1(one);
    ASSERT_TRUE(load(one, smf(0, 480, {small})));
    one.Tick(1.0 / 44100.0, 1.0 / 44100.0);
    EXPECT_EQ(rec1.only("on").size(), 300u);
}

namespace {

struct Player
{
    KVL_Player *p;
    Player() : p(kvl_init(44100)) {}
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
};

// A small IMF song with its length word: 1000 ticks of writes to real registers.
Bytes imfSong()
{
    Bytes recs;
    const int r[][3] = {{0x20, 0x01, 0}, {0x40, 0x10, 0}, {0x60, 0xF0, 0}, {0x80, 0x77, 0},
                        {0xA0, 0x98, 0}, {0xB0, 0x31, 500}, {0xB0, 0x11, 500}, {0xA0, 0x00, 0}};
    for(const auto &w : r)
    {
        recs.push_back((uint8_t)w[0]);
        recs.push_back((uint8_t)w[1]);
        putLE(recs, (uint64_t)w[2], 2);
    }
    Bytes f;
    putLE(f, recs.size(), 2);
    append(f, recs);
    return f;
}

std::string writeTemp(const Bytes &b, const char *suffix)
{
    char dir[] = "/tmp/korvel_rateXXXXXX";
    if(!mkdtemp(dir))
        return std::string();
    std::string path = std::string(dir) + "/song" + suffix;
    FILE *f = std::fopen(path.c_str(), "wb");
    if(!f)
        return std::string();
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

} // namespace

TEST(SequencerTiming, ImfAndMusRates)
{
    KORVEL_REQUIRE_GAME_FORMATS();
    const Bytes imf = imfSong();
    const std::string imfPath = writeTemp(imf, ".IMF"), wlfPath = writeTemp(imf, ".wlf");
    ASSERT_FALSE(imfPath.empty());
    ASSERT_FALSE(wlfPath.empty());
    const struct
    {
        unsigned setting;
        double data, imfFile, wlfFile; // ticks per second
    } cases[] = {{0, 700, 560, 700}, {560, 560, 560, 560}, {280, 280, 280, 280}, {700, 700, 700, 700}};
    for(const auto &c : cases)
    {
        Player p;
        ASSERT_EQ(kvl_setImfRate(p, c.setting), 0);
        ASSERT_EQ(kvl_openData(p, imf.data(), imf.size()), 0) << kvl_errorInfo(p);
        EXPECT_NEAR(kvl_totalTimeLength(p), 1000 / c.data + 1.0, 1e-9) << c.setting;
        ASSERT_EQ(kvl_openFile(p, imfPath.c_str()), 0) << kvl_errorInfo(p);
        EXPECT_NEAR(kvl_totalTimeLength(p), 1000 / c.imfFile + 1.0, 1e-9) << c.setting;
        ASSERT_EQ(kvl_openFile(p, wlfPath.c_str()), 0) << kvl_errorInfo(p);
        EXPECT_NEAR(kvl_totalTimeLength(p), 1000 / c.wlfFile + 1.0, 1e-9) << c.setting;
    }
    std::remove(imfPath.c_str());
    std::remove(wlfPath.c_str());

    // basic.mus: 15 ticks of score.
    for(unsigned rate : {0u, 70u, 140u})
    {
        Player p;
        ASSERT_EQ(kvl_setMusRate(p, rate), 0);
        ASSERT_EQ(kvl_openFile(p, fixture("basic.mus").c_str()), 0) << kvl_errorInfo(p);
        EXPECT_NEAR(kvl_totalTimeLength(p), 15.0 / (rate ? rate : 140) + 1.0, 1e-9) << rate;
    }

    Player p;
    EXPECT_EQ(kvl_setImfRate(p, 10001), -1);
    EXPECT_NE(std::string(kvl_errorInfo(p)).find("out of range"), std::string::npos);
    EXPECT_EQ(kvl_setMusRate(p, 10001), -1);
    EXPECT_EQ(kvl_setMusRate(NULL, 140), -1);
    EXPECT_EQ(kvl_setImfRate(NULL, 700), -1);
}
