// SPDX-License-Identifier: MIT
// Playback: timing, seek and rewind, loops of every dialect, muting, triggers.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"

using namespace sqtest;

namespace {

// 480 ticks per quarter at 120 bpm: 480 ticks = 0.5 s.
Bytes notesSong()
{
    // Note 60 sounds from 0 to 0.5 s, 62 from 0.5 to 1.0 s and 64 from 1.0 to 1.5 s, with volume
    // 90 set at 0.5 s. The seek and tempo tests depend on these times, so a changed delta moves
    // their expected numbers too.
    Track t;
    t.tempo(0, 500000).pc(0, 0, 5).on(0, 0, 60).off(480, 0, 60).cc(0, 0, 7, 90).on(0, 0, 62)
        .off(480, 0, 62).on(0, 0, 64).off(480, 0, 64).end();
    return smf(0, 480, {t});
}

// Counts over everything recorded so far and on whatever channel, so a test that wants only the
// notes after some point clears rec.evs first.
int countNotes(const Recorder &rec, int note)
{
    int n = 0;
    for(const Ev &e : rec.evs)
        if(e.kind == "on" && e.a == note)
            ++n;
    return n;
}

// Intro note 60, body note 62 between the loop points, outro note 64.
Bytes markerLoopSong(const char *startText = "loopStart", const char *endText = "loopEnd")
{
    // The start marker lies at tick 480 (0.5 s) and the end marker at tick 960 (1.0 s), so one
    // pass of the body takes 0.5 s and a run without a jump ends at 1.5 s. The texts are
    // parameters so that stack loop markers can reuse the same layout.
    Track t;
    t.tempo(0, 500000).on(0, 0, 60).off(480, 0, 60).marker(0, startText).on(0, 0, 62).off(480, 0, 62)
        .marker(0, endText).on(0, 0, 64).off(480, 0, 64).end();
    return smf(0, 480, {t});
}

} // namespace

TEST(SequencerPlay, TickDeliversEventsInOrderAtTheirTimes)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, notesSong()));
    // A tick of zero seconds still plays the events of tick 0, so the returned wait already counts
    // to the row at tick 480.
    double wait = seq.Tick(0.0, 0.001);
    EXPECT_NEAR(wait, 0.5, 1e-9); // the next step is due in 0.5 s
    playFor(seq, 5.0);
    std::vector<std::string> kinds;
    for(const Ev &e : rec.evs)
        kinds.push_back(e.kind);
    // Off, controller and on share tick 480; the controller has to arrive before the on, so that
    // note 62 starts with its volume set.
    std::vector<std::string> expected = {"pc", "on", "off", "cc", "on", "off", "on", "off"};
    EXPECT_EQ(kinds, expected);
    EXPECT_NEAR(rec.only("on")[1].t, 0.5, 0.0015);
    EXPECT_NEAR(rec.only("on")[2].t, 1.0, 0.0015);
    EXPECT_TRUE(seq.positionAtEnd());
}

// One long tick over a dense song plays everything due, past the freeze
// guard's 10000 steps: the guard had dropped the rest of the debt, and the
// song stayed behind its clock for good.
TEST(SequencerPlay, LongTickOverADenseSongPlaysAllThatIsDue)
{
    Track t;
    t.tempo(0, 500000);
    for(int i = 0; i < 20000; ++i)
        t.cc(1, 0, 7, i % 128);
    t.end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    // 20000 controllers one tick apart last 20000 / 960 = 20.8 s, so this single tick owes the
    // whole song.
    seq.Tick(30.0, 0.001);
    EXPECT_EQ(rec.only("cc").size(), 20000u);
    EXPECT_TRUE(seq.positionAtEnd());
}

TEST(SequencerPlay, TempoMultiplierTwoHalvesTheTime)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, notesSong()));
    seq.setTempo(2.0);
    EXPECT_DOUBLE_EQ(seq.getTempoMultiplier(), 2.0);
    // Half a second at double tempo covers 1.0 s of song. Note 64 starts at exactly 1.0 s and is
    // counted, so an event on the tick's far edge is due within that tick.
    seq.Tick(0.5, 0.001);
    EXPECT_NEAR(seq.tell(), 1.0, 1e-9);
    EXPECT_EQ(rec.only("on").size(), 3u);
}

TEST(SequencerPlay, SeekThenTellAndSeekSkipsNoteOns)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, notesSong()));
    // The position lands in the middle of note 62; the next row is the one at 1.0 s, which leaves
    // 0.25 s to wait.
    double wait = seq.seek(0.75, 0.001);
    EXPECT_NEAR(seq.tell(), 0.75, 1e-9);
    EXPECT_NEAR(wait, 0.25, 1e-9);
    // Program and controller applied on the way, no note started.
    EXPECT_TRUE(rec.only("on").empty());
    EXPECT_EQ(rec.only("pc").size(), 1u);
    // Only controller 7 is counted, so other controllers sent during a seek cannot disturb the
    // result.
    int volume = 0;
    for(const Ev &e : rec.only("cc"))
        volume += e.a == 7;
    EXPECT_EQ(volume, 1);
    // Note 62 began before the target and is not started late, which leaves 64 as the one note-on
    // after the seek.
    rec.evs.clear();
    playFor(seq, 5.0);
    ASSERT_EQ(rec.only("on").size(), 1u);
    EXPECT_EQ(rec.only("on")[0].a, 64);
}

TEST(SequencerPlay, SeekOutsideTheSong)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, notesSong()));
    seq.Tick(1.2, 0.001);
    EXPECT_DOUBLE_EQ(seq.seek(-1.0, 0.001), 0.0);
    EXPECT_NEAR(seq.tell(), 1.2, 1e-9); // unchanged
    // The two directions differ: a negative target is refused and the position stays, while a
    // target past the end of the song rewinds it. Both return 0, so the return value alone does
    // not tell them apart.
    EXPECT_DOUBLE_EQ(seq.seek(30.0, 0.001), 0.0);
    EXPECT_DOUBLE_EQ(seq.tell(), 0.0); // rewound
    EXPECT_FALSE(seq.positionAtEnd());
}

TEST(SequencerPlay, RewindRestartsAndReportsLoopStart)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, notesSong()));
    playFor(seq, 5.0);
    ASSERT_TRUE(seq.positionAtEnd());
    // The first run may have reported loop starts already, so only the difference after the rewind
    // is checked.
    int startsBefore = rec.loopStarts;
    seq.rewind();
    EXPECT_FALSE(seq.positionAtEnd());
    EXPECT_DOUBLE_EQ(seq.tell(), 0.0);
    rec.evs.clear();
    seq.Tick(0.0, 0.001);
    EXPECT_EQ(rec.loopStarts, startsBefore + 1);
    EXPECT_EQ(countNotes(rec, 60), 1);
}

TEST(SequencerPlay, RewindRestoresTheInitialTempo)
{
    // No tempo event at the start: after a rewind the default 120 bpm must
    // be back, or a seek would land at the wrong place.
    Track t;
    // The song finishes at 1000000 us per quarter, half the default speed. If that tempo survived
    // the rewind, tick 480 would come at 1.0 s instead of 0.5 s.
    t.on(0, 0, 60).off(480, 0, 60).tempo(0, 1000000).on(0, 0, 62).off(480, 0, 62).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    playFor(seq, 5.0);
    seq.rewind();
    rec.evs.clear();
    seq.seek(0.25, 0.001);
    playFor(seq, 5.0);
    std::vector<Ev> offs = rec.only("off");
    ASSERT_FALSE(offs.empty());
    EXPECT_NEAR(offs[0].t, 0.5, 0.0015);
}

TEST(SequencerPlay, SimpleLoopCounts)
{
    struct Case
    {
        bool enabled;
        int count;
        int bodyPlays;  // times note 62 sounds within the time played
        bool reachesEnd;
    } cases[] = {
        {false, -1, 1, true},
        {true, 1, 1, true},
        {true, 2, 2, true},
        {true, 3, 3, true},
        {true, -1, 20, false}, // endless: 20 s of 0.5 s passes (plus the intro)
    };
    // The count is the total number of passes through the body, not the number of repeats: with 2,
    // note 62 sounds twice. The loop points are known after loading even when looping is off.
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setLoopEnabled(c.enabled);
        seq.setLoopsCount(c.count);
        ASSERT_TRUE(load(seq, markerLoopSong()));
        EXPECT_NEAR(seq.getLoopStart(), 0.5, 1e-9);
        EXPECT_NEAR(seq.getLoopEnd(), 1.0, 1e-9);
        // Three passes need 0.5 + 3 * 0.5 + 0.5 = 2.5 s, so each counted case has time to end. The
        // endless case starts a pass every 0.5 s from 0.5 s on, which gives at least 20 by 10.5 s.
        playFor(seq, 10.5, 0.005);
        if(c.reachesEnd)
        {
            EXPECT_EQ(countNotes(rec, 62), c.bodyPlays) << c.count;
            EXPECT_EQ(countNotes(rec, 64), 1) << c.count;
        }
        else
        {
            EXPECT_GE(countNotes(rec, 62), c.bodyPlays);
            EXPECT_EQ(countNotes(rec, 64), 0);
        }
        // A jump goes back to the loop start and not to the start of the song, so the intro is
        // heard once however many passes follow.
        EXPECT_EQ(countNotes(rec, 60), 1);
        EXPECT_EQ(seq.positionAtEnd(), c.reachesEnd);
    }
}

TEST(SequencerPlay, LoopCountReadBack)
{
    KorvelSequencer seq;
    // A count of 0 reads back as 1, a single pass. Negative counts come back unchanged and are not
    // folded into -1.
    struct { int set, get; } cases[] = {{0, 1}, {1, 1}, {2, 2}, {-1, -1}, {-5, -5}};
    for(auto c : cases)
    {
        seq.setLoopsCount(c.set);
        EXPECT_EQ(seq.getLoopsCount(), c.get);
    }
}

TEST(SequencerPlay, LoopJumpSendsNotesOff)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    seq.setLoopsCount(2);
    ASSERT_TRUE(load(seq, markerLoopSong()));
    // This passes the loop end at 1.0 s once and stops before the second pass ends at 1.5 s, so
    // the messages of exactly one jump are recorded.
    playFor(seq, 1.1, 0.005);
    // Format 0: All Notes Off on every channel at the jump.
    int allOff = 0;
    for(const Ev &e : rec.only("cc"))
        if(e.a == 123)
            ++allOff;
    EXPECT_EQ(allOff, 16);
}

TEST(SequencerPlay, LoopHooksOnlyEndsAtTheFirstLoopEnd)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    // In this mode the loop end is reported to the hook, but no jump follows: the song stops there
    // at 1.0 s, and the outro note 64 is not reached.
    seq.setLoopHooksOnly(true);
    ASSERT_TRUE(load(seq, markerLoopSong()));
    playFor(seq, 10.0, 0.005);
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_EQ(rec.loopEnds, 1);
    EXPECT_EQ(countNotes(rec, 64), 0);
}

TEST(SequencerPlay, LoopStartWithoutEndLoopsToSongEnd)
{
    Track t;
    t.on(0, 0, 60).off(480, 0, 60).marker(0, "LOOPSTART").on(0, 0, 62).off(480, 0, 62).end();
    Track t1;
    t1.on(0, 1, 70).off(1440, 1, 70).end(); // longest track ends at 1440
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    seq.setLoopsCount(2);
    ASSERT_TRUE(load(seq, smf(1, 480, {t, t1})));
    EXPECT_NEAR(seq.getLoopStart(), 0.5, 1e-9);
    // The missing end is taken from the longest track: 1440 ticks / 960 = 1.5 s, although the
    // track that holds the marker ends at 1.0 s.
    EXPECT_NEAR(seq.getLoopEnd(), 1.5, 1e-9);
}

TEST(SequencerPlay, ControllerLoopConventions)
{
    // CC 111 alone: a loop start. CC 110 then 111: start and end.
    Track a;
    a.on(0, 0, 60).off(480, 0, 60).cc(0, 0, 111, 0).on(0, 0, 62).off(480, 0, 62).end();
    Track b;
    // The earlier CC 110 changes the role of CC 111 from start to end. The loop then spans ticks
    // 480 to 960, and note 64 lies outside it.
    b.on(0, 0, 60).off(480, 0, 60).cc(0, 0, 110, 0).on(0, 0, 62).off(480, 0, 62).cc(0, 0, 111, 0)
        .on(0, 0, 64).off(480, 0, 64).end();
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, smf(0, 480, {a})));
        EXPECT_NEAR(seq.getLoopStart(), 0.5, 1e-9);
        EXPECT_NEAR(seq.getLoopEnd(), 1.0, 1e-9); // to the song end
    }
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setLoopEnabled(true);
        seq.setLoopsCount(2);
        ASSERT_TRUE(load(seq, smf(0, 480, {b})));
        EXPECT_NEAR(seq.getLoopStart(), 0.5, 1e-9);
        EXPECT_NEAR(seq.getLoopEnd(), 1.0, 1e-9);
        playFor(seq, 10.0, 0.005);
        EXPECT_EQ(countNotes(rec, 62), 2);
        EXPECT_EQ(countNotes(rec, 64), 1);
        // The loop controllers never reach the engine as controllers.
        for(const Ev &e : rec.only("cc"))
            EXPECT_TRUE(e.a != 110 && e.a != 111);
    }
}

TEST(SequencerPlay, StackLoopMarkers)
{
    struct Case
    {
        const char *start;
        int plays;
        bool endless;
    } cases[] = {
        {"loopstart=3", 3, false},
        {"LoopStart=1", 1, false},
        {"loopstart=0", 20, true},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setLoopEnabled(true);
        // The number in the marker text sets the passes of its own loop, apart from this count:
        // "loopstart=3" plays the body three times although the song runs once, and 0 repeats it
        // without end.
        seq.setLoopsCount(1); // the song itself once
        // The text after "loopend=" need not be a number; the mark closes the innermost open level
        // either way.
        ASSERT_TRUE(load(seq, markerLoopSong(c.start, "loopend=x")));
        playFor(seq, 12.0, 0.005);
        if(c.endless)
        {
            EXPECT_GE(countNotes(rec, 62), c.plays);
        }
        else
        {
            EXPECT_EQ(countNotes(rec, 62), c.plays) << c.start;
            EXPECT_EQ(countNotes(rec, 64), 1) << c.start;
        }
        // Level -1 stands for an empty stack, so the first loop opened moves it to 0.
        EXPECT_TRUE(rec.hasDebug("Stack Marker Loop Start at -1 to 0 level"));
    }
}

TEST(SequencerPlay, MarkerTextsThatAreNotLoops)
{
    // "loopstart=" alone (10 characters), "loopend=" alone, trailing blank.
    for(const char *text : {"loopstart=", "loopend=", "loopStart "})
    {
        Track t;
        t.on(0, 0, 60).off(480, 0, 60).marker(0, text).end(10);
        KorvelSequencer seq;
        ASSERT_TRUE(load(seq, smf(0, 480, {t})));
        // A text that only resembles a loop mark has to stay in the marker list as written,
        // trailing blank included.
        ASSERT_EQ(seq.getMarkers().size(), 1u) << text;
        EXPECT_STREQ(seq.getMarkerLabel(0), text);
    }
}

TEST(SequencerPlay, NestedStackLoops)
{
    // Outer loop twice around: note 61, inner loop three times around 62.
    Track t;
    // The inner loop is entered anew in each outer pass and must get its full count back: 2 * 3 =
    // 6 plays of note 62. An inner count left over from the first outer pass would give fewer.
    t.marker(0, "loopstart=2").on(0, 0, 61).off(240, 0, 61).marker(0, "loopstart=3").on(0, 0, 62)
        .off(240, 0, 62).marker(0, "loopend=1").marker(0, "loopend=1").on(0, 0, 64).off(240, 0, 64).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    seq.setLoopsCount(1);
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    playFor(seq, 20.0, 0.005);
    EXPECT_EQ(countNotes(rec, 61), 2);
    EXPECT_EQ(countNotes(rec, 62), 6);
    EXPECT_EQ(countNotes(rec, 64), 1);
    EXPECT_TRUE(seq.positionAtEnd());
}

TEST(SequencerPlay, EmidiTrackLoops)
{
    Track t0, t1;
    t0.tempo(0, 500000).on(0, 0, 70).off(2400, 0, 70).end();
    // CC 116 opens a loop of three passes for this track alone and CC 117 closes it. Track 0 holds
    // note 70 for 2.5 s meanwhile; it would sound more than once if the jump moved the other track
    // as well.
    t1.cc(0, 1, 116, 3).on(0, 1, 62).off(240, 1, 62).cc(0, 1, 117, 0).on(0, 1, 64).off(240, 1, 64).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setModeEMIDI(true);
    seq.setLoopEnabled(true);
    seq.setLoopsCount(1);
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
    EXPECT_TRUE(rec.hasDebug("Stack EMIDI Loop Start"));
    playFor(seq, 10.0, 0.005);
    EXPECT_EQ(countNotes(rec, 62), 3);
    EXPECT_EQ(countNotes(rec, 64), 1);
    EXPECT_EQ(countNotes(rec, 70), 1);
}

TEST(SequencerPlay, InvalidLoopsAreRejectedWithTheirMessages)
{
    // Each mark is a delta and a text. Note 60 is held across all of them, so one note-on of 60
    // stands for one run through the song.
    auto song = [](std::initializer_list<std::pair<uint32_t, const char *> > marks) {
        Track t;
        t.on(0, 0, 60);
        for(auto &m : marks)
            t.marker(m.first, m.second);
        t.off(10, 0, 60).end();
        return smf(0, 480, {t});
    };
    struct Case
    {
        Bytes data;
        const char *message; // nullptr: invalid without a message
    } cases[] = {
        {song({{480, "loopStart"}, {480, "loopEnd"}, {480, "loopEnd"}}), "[Caught more than 1 loopEnd!]"},
        // Each loop event closes its row, so an end at the start's tick
        // lands in the next row and counts as an end before the start.
        {song({{480, "loopStart"}, {0, "loopEnd"}}), "[loopEnd is going before loopStart]"},
        {song({{480, "loopEnd"}, {480, "loopStart"}}), "[loopEnd is going before loopStart]"},
        {song({{480, "loopstart=2"}, {480, "loopend=1"}, {480, "loopend=1"}}),
         "[Caught loop end without of loop start]"},
        {song({{480, "loopStart"}, {480, "loopStart"}, {480, "loopEnd"}}), nullptr},
    };
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setLoopEnabled(true);
        // An endless count lets the whole song repeat once its loop points have been rejected.
        seq.setLoopsCount(-1);
        ASSERT_TRUE(load(seq, c.data));
        if(c.message)
        {
            EXPECT_TRUE(rec.hasDebug(c.message)) << c.message << " / " << (rec.debug.empty() ? "" : rec.debug.back());
        }
        else
        {
            // Two starts followed by one end make the loop invalid silently, so only the flag
            // checked below shows it.
            EXPECT_FALSE(rec.hasDebug("Invalid loop"));
        }
        EXPECT_TRUE(seq.loop.invalidLoop) << (c.message ? c.message : "two starts");
        EXPECT_DOUBLE_EQ(seq.getLoopEnd(), -1.0);
        // Not looped: with looping on, the whole song repeats instead.
        playFor(seq, 6.0, 0.005);
        // The longest of these songs has 3 * 480 + 10 = 1450 ticks, about 1.5 s, so 6 s leave
        // ample time for a second run.
        EXPECT_GE(countNotes(rec, 60), 2);
    }
}

TEST(SequencerPlay, StackDepthLimit)
{
    // The two depths sit on either side of the limit: 127 open levels are accepted, and the 128th
    // invalidates the loop. Nothing is played, so the check happens at load.
    for(int depth : {127, 128})
    {
        Track t;
        for(int i = 0; i < depth; ++i)
            t.marker(0, "loopstart=2");
        t.on(0, 0, 60).off(10, 0, 60);
        for(int i = 0; i < depth; ++i)
            t.marker(0, "loopend=1");
        t.end();
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, smf(0, 480, {t})));
        EXPECT_EQ(rec.hasDebug("[Nested loops depth is overflown! (Maximum 127)]"), depth == 128) << depth;
        EXPECT_EQ(seq.loop.invalidLoop, depth == 128);
    }
}

TEST(SequencerPlay, LoopStackOfSeveralTracksStaysInBounds)
{
    // Each track is balanced on its own, so the analysis accepts it, but at
    // playback track 1 opens a level above track 0's 127 open levels and
    // then closes more than are open.
    Track t0, t1;
    // A count of 1 opens and closes a level without repeating it, so the tick order of the two
    // tracks stays easy to follow.
    for(int i = 0; i < 127; ++i)
        t0.marker(0, "loopstart=1");
    t0.on(0, 0, 60).off(20, 0, 60);
    for(int i = 0; i < 127; ++i)
        t0.marker(0, "loopend=1");
    t0.end();
    // The start at tick 5 meets 127 open levels. Track 0 closes its own at tick 20, so the end at
    // tick 35 comes when the stack is already empty.
    t1.marker(5, "loopstart=1").marker(30, "loopend=1").on(0, 1, 62).off(10, 1, 62).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
    EXPECT_FALSE(seq.loop.invalidLoop);
    playFor(seq, 5.0, 0.005);
    // Valid levels run from -1, the empty stack, to 126, the index of the last of 127 entries.
    // Anything outside would index past the stack.
    EXPECT_GE(seq.loop.stackLevel, -1);
    EXPECT_LT(seq.loop.stackLevel, 127);
    EXPECT_GE(countNotes(rec, 62), 1);
}

TEST(SequencerPlay, LoopStateBounds)
{
    LoopState ls;
    ASSERT_TRUE(ls.allocStack());
    // Both moves clamp: going down from the empty stack stays at -1, and going up by 300 stops at
    // 126.
    ls.stackDown(5);
    EXPECT_EQ(ls.stackLevel, -1);
    ls.stackUp(300);
    EXPECT_EQ(ls.stackLevel, 126);
    // The level is set out of range by hand, past the clamping of stackUp, to check that the
    // lookup itself stays inside the stack.
    ls.stackLevel = 500;
    EXPECT_EQ(&ls.getCurStack(), &ls.stack[0]); // empty stack: fresh entry 0
    EXPECT_EQ(ls.stackDepth, 1u);
    // With all 127 entries in use, the same bad level yields the last entry instead of the first.
    ls.stackDepth = 127;
    EXPECT_EQ(&ls.getCurStack(), &ls.stack[126]);
}

TEST(SequencerPlay, TrackMuteSoloAndTempoOfTrackZero)
{
    // Track 0: tempo doubles at tick 480. Tracks 1 and 2: notes.
    auto build = [] {
        Track t0, t1, t2;
        t0.tempo(0, 500000).tempo(480, 250000).end(960);
        t1.on(0, 1, 60).off(960, 1, 60).end();
        t2.on(0, 2, 62).off(960, 2, 62).end();
        return smf(1, 480, {t0, t1, t2});
    };
    struct Case
    {
        int disable; // -1 none
        int solo;    // -1 none
        int notes60, notes62;
    } cases[] = {
        {-1, -1, 1, 1},
        {1, -1, 0, 1},
        {0, -1, 1, 1},
        {-1, 2, 0, 1},
    };
    // Muting silences a track's notes but must not drop its tempo events, because they time every
    // track. This covers track 0 being disabled and being left out by a solo on track 2.
    for(const Case &c : cases)
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        ASSERT_TRUE(load(seq, build()));
        if(c.disable >= 0)
        {
            EXPECT_TRUE(seq.setTrackEnabled((size_t)c.disable, false));
        }
        if(c.solo >= 0)
            seq.setSoloTrack((size_t)c.solo);
        playFor(seq, 5.0);
        EXPECT_EQ(countNotes(rec, 60), c.notes60);
        EXPECT_EQ(countNotes(rec, 62), c.notes62);
        // The tempo change still applies: the notes end at 0.5 + 0.25 s.
        std::vector<Ev> offs = rec.only("off");
        ASSERT_FALSE(offs.empty());
        // 480 ticks at 1/960 s plus 480 at 1/1920 s. If muting track 0 lost its tempo change, the
        // notes would end at 1.0 s.
        EXPECT_NEAR(offs.back().t, 0.75, 0.0015);
    }
    KorvelSequencer seq;
    ASSERT_TRUE(load(seq, build()));
    EXPECT_FALSE(seq.setTrackEnabled(3, false));
}

TEST(SequencerPlay, ChannelDisable)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    Track t;
    t.on(0, 3, 60).on(0, 4, 61).off(480, 3, 60).off(0, 4, 61).end();
    ASSERT_TRUE(load(seq, smf(0, 480, {t})));
    EXPECT_FALSE(seq.setChannelEnabled(16, false));
    // Nothing has been played yet, so everything recorded comes from this call: 2 controllers +
    // 128 note-offs = 130 events, sent at once and not at the next tick.
    ASSERT_TRUE(seq.setChannelEnabled(3, false));
    // Sustain off, sostenuto off and all 128 keys released on channel 3.
    ASSERT_EQ(rec.evs.size(), 130u);
    EXPECT_EQ(rec.evs[0].kind, "cc");
    EXPECT_EQ(rec.evs[0].a, 64);
    EXPECT_EQ(rec.evs[1].a, 66);
    EXPECT_EQ(rec.evs[129].kind, "off");
    EXPECT_EQ(rec.evs[129].a, 127);
    // Disabling again sends nothing.
    ASSERT_TRUE(seq.setChannelEnabled(3, false));
    EXPECT_EQ(rec.evs.size(), 130u);
    rec.evs.clear();
    playFor(seq, 3.0);
    // Channel 3's note on and off are both dropped.
    for(const Ev &e : rec.evs)
        EXPECT_NE(e.ch, 3) << e.kind;
    EXPECT_EQ(countNotes(rec, 61), 1);
}

// ---------------------------------------------------------------------------
// Songs built directly through the reader operations: events that only the
// game-format readers produce.
// ---------------------------------------------------------------------------

namespace {

// Builds a one-track song row by row. add and special put events into the pending row, wait closes
// that row and starts the next, and finish, called last, adds the End of Track and prepares the
// song for playing. It keeps a reference, so the sequencer must outlive it.
struct ModelSong
{
    KorvelSequencer &seq;
    MidiTrackRow row;
    // Absolute tick of the pending row, which is the sum of all delays passed to wait so far.
    uint64_t tick;

    explicit ModelSong(KorvelSequencer &s) : seq(s), tick(0)
    {
        // Creates track 0, which wait and finish push rows into and whose state a test may set
        // before finish.
        seq.buildSmfSetupReset(1);
        seq.invDeltaTicks.nom = 1;
        // 480 ticks per quarter times 1000000 us per second. A tempo of 500000 us gives 500000 /
        // 480000000 = 1/960 s per tick, the value set for tempo below.
        seq.invDeltaTicks.denom = 480000000ULL;
        seq.tempo.nom = 1;
        seq.tempo.denom = 960; // 480 ticks = 0.5 s
        std::memset(&row, 0, sizeof(row));
    }
    ModelSong &add(size_t type, size_t subtype, std::initializer_list<uint8_t> data, size_t channel = 0)
    {
        MidiEvent e;
        std::memset(&e, 0, sizeof(e));
        e.type = type;
        e.subtype = subtype;
        e.channel = channel;
        e.isValid = 1;
        // dataLength starts at 0 from the memset and doubles as the write index. The bytes are
        // stored inside the event itself; the longest list used here, a durated note, has five.
        for(uint8_t b : data)
            e.data[e.dataLength++] = b;
        seq.addEventToBank(row, e);
        return *this;
    }
    ModelSong &special(size_t subtype, std::initializer_list<uint8_t> data = {})
    {
        return add(MidiEvent::Special, subtype, data);
    }
    ModelSong &wait(uint64_t delay)
    {
        // The delay belongs after the row's events, not before them: with wait(240) called first,
        // this row stays at tick 0 and the next one begins at 240. That is why absPos is taken
        // before tick moves on. wait(0) splits two rows at the same tick.
        row.delay = delay;
        row.absPos = tick;
        tick += delay;
        seq.trackData[0].push_back(row);
        std::memset(&row, 0, sizeof(row));
        return *this;
    }
    // Returns void because the ASSERT macros need it. A failed one leaves only this method, and
    // the test that called it goes on.
    void finish()
    {
        special(MidiEvent::MetaEndTrack);
        row.absPos = tick;
        seq.trackData[0].push_back(row);
        // These steps read the finished track, so they come after the last row is pushed. The
        // tempo list stays empty, which leaves the constructor's 1/960 s per tick in force for the
        // whole song.
        seq.initTracksBegin(0);
        LoopPointParseState ls;
        std::memset(&ls, 0, sizeof(ls));
        KorvelSequencer::TempoList tempos;
        ASSERT_TRUE(seq.installLoop(ls));
        ASSERT_TRUE(seq.buildTimeLine(tempos, 0, 0));
    }
};

} // namespace

TEST(SequencerModel, TriggerAndOplWrite)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ModelSong m(seq);
    // The trigger fires at tick 0 and the register write 480 ticks later, at 0.5 s. Each is a
    // single event with no note beside it.
    m.special(MidiEvent::CallbackTrigger, {42}).wait(480).special(MidiEvent::OplWrite, {0xB0, 0x31});
    m.finish();
    playFor(seq, 3.0);
    ASSERT_EQ(rec.triggers.size(), 1u);
    EXPECT_EQ(rec.triggers[0].first, 42u);
    EXPECT_EQ(rec.triggers[0].second, 0u);
    ASSERT_EQ(rec.only("opl").size(), 1u);
    EXPECT_EQ(rec.only("opl")[0].a, 0xB0);
    EXPECT_NEAR(rec.only("opl")[0].t, 0.5, 0.0015);
}

TEST(SequencerModel, DuratedNotesSoundOnMutedChannels)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ModelSong m(seq);
    // Note 60 for 240 ticks (0.25 s), 24-bit big-endian length.
    m.add(MidiEvent::DuratedNoteOn, 0, {60, 100, 0, 0, 240}, 5).wait(960);
    m.finish();
    ASSERT_NE(seq.trackStates[0].duratedNotes, nullptr); // allocated at load
    seq.setChannelEnabled(5, false);
    // Disabling the channel sends its own controllers and note-offs; without this clear they would
    // be counted as the note's release.
    rec.evs.clear();
    playFor(seq, 3.0);
    ASSERT_EQ(rec.only("on").size(), 1u);
    ASSERT_EQ(rec.only("off").size(), 1u);
    EXPECT_EQ(rec.only("off")[0].ch, 5);
    EXPECT_NEAR(rec.only("off")[0].t, 0.25, 0.0015);
}

TEST(SequencerModel, BranchJumpsAndMissingTargets)
{
    // Target 1 matches the branch location at tick 240, while 9 matches none.
    for(uint8_t target : {1, 9})
    {
        KorvelSequencer seq;
        Recorder rec(seq);
        seq.setLoopEnabled(true);
        ModelSong m(seq);
        // Note 62 shares the row of the branch location, so each jump plays it again. The wait(0)
        // after the jump puts note 64 in a row of its own; it is at the same tick 480 but must be
        // skipped when the jump is taken.
        m.add(MidiEvent::NoteOn, 0, {60, 100}).wait(240).special(MidiEvent::BranchLocation, {1, 0})
            .add(MidiEvent::NoteOn, 0, {62, 100}).wait(240).special(MidiEvent::BranchTo, {target, 0})
            .wait(0).add(MidiEvent::NoteOn, 0, {64, 100}).wait(240);
        m.finish();
        ASSERT_EQ(seq.branches.size(), 1u);
        EXPECT_EQ(seq.branches[0].tick, 240u);
        playFor(seq, 2.2, 0.005);
        if(target == 1)
        {
            EXPECT_GE(countNotes(rec, 62), 4); // jumps back every 0.25 s
            EXPECT_EQ(countNotes(rec, 64), 0);
        }
        else
        {
            // The song runs on past the unresolved jump. With looping on it can start over within
            // 2.2 s, so more than one play is accepted.
            EXPECT_GE(countNotes(rec, 64), 1); // no target: nothing happens
        }
    }
}

TEST(SequencerModel, RestoreFlagsResendControllersAfterALoop)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    seq.setLoopsCount(2);
    ModelSong m(seq);
    m.special(MidiEvent::RestorePatchOn).special(MidiEvent::RestoreNotesOffOff)
        .add(MidiEvent::PatchChange, 0, {7}, 2).wait(240);
    m.special(MidiEvent::LoopStart).add(MidiEvent::NoteOn, 2, {60, 100}).wait(240).special(MidiEvent::LoopEnd)
        .wait(10);
    // The reader's initial state of the track: program 9 on channel 2.
    seq.trackStates[0].state.lastChannel = 2;
    seq.trackStates[0].state.program = 9;
    m.finish();
    // The restore events in the first row take effect when they are played, not while the song is
    // prepared. Before playback the flags hold 0x02; afterwards that bit is cleared and 0x04 is
    // set.
    EXPECT_EQ(seq.stateRestoreFlags, 0x02u);
    playFor(seq, 3.0, 0.005);
    EXPECT_EQ(seq.stateRestoreFlags, 0x04u);
    // After the jump the program of the saved position is sent again.
    std::vector<Ev> pcs = rec.only("pc");
    ASSERT_GE(pcs.size(), 2u);
    // The two programs differ on purpose: 7 comes from the song's own event and 9 from the saved
    // state, so the second value shows where the resent program was taken from.
    EXPECT_EQ(pcs[0].a, 7);
    EXPECT_EQ(pcs[1].a, 9);
    EXPECT_EQ(countNotes(rec, 60), 2);
}

TEST(SequencerModel, StreamingModeRendersAndTicks)
{
    struct Pcm
    {
        // Stands in for a synthesizer: it only adds up the bytes asked for, which the test
        // compares with the sizes playStream returns.
        size_t bytes = 0;
        static void render(void *u, uint8_t *, size_t n) { static_cast<Pcm *>(u)->bytes += n; }
    } pcm;
    KorvelSequencer seq;
    Recorder rec(seq);
    rec.iface.onPcmRender = Pcm::render;
    rec.iface.onPcmRender_userData = &pcm;
    rec.iface.pcmSampleRate = 1000;
    rec.iface.pcmFrameSize = 4;
    // Installed again after the render hook, rate and frame size are filled in, and before the
    // song is loaded.
    seq.setInterface(&rec.iface);
    ASSERT_TRUE(load(seq, notesSong()));
    std::vector<uint8_t> buf(4 * 500);
    int total = 0;
    // Each buffer holds 500 frames, 0.5 s, so twenty calls offer 10 s for a song of 2.5 s. The
    // calls after the end must add nothing, or the total would far exceed 10000 bytes.
    for(int i = 0; i < 20; ++i)
        total += seq.playStream(buf.data(), buf.size());
    EXPECT_EQ((size_t)total, pcm.bytes);
    EXPECT_EQ(rec.only("on").size(), 3u);
    EXPECT_TRUE(seq.positionAtEnd());
    // 1.5 s of song plus the 1 s tail at 1000 frames of 4 bytes.
    EXPECT_NEAR((double)total, 2.5 * 4000, 4 * 20);
}

TEST(SequencerPlay, SeekPastTheLoopEndMakesTheNextJumpGoToTheStart)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    seq.setLoopsCount(-1);
    // Loop end at 1.0 s; then note 64 until 1.5 s, where the song ends.
    ASSERT_TRUE(load(seq, markerLoopSong()));
    // At 1.2 s the loop end lies behind, so 0.3 s remain until the song ends. The 1 s played below
    // covers that jump and the intro; a jump to the loop start would leave note 60 unheard.
    seq.seek(1.2, 0.001);
    rec.evs.clear();
    playFor(seq, 1.0, 0.005);
    // The song end jumps to the very start (note 60), not to the loop start.
    EXPECT_EQ(countNotes(rec, 60), 1);
}

TEST(SequencerPlay, TrackLoopEndWithoutStartInvalidatesThatTrackOnly)
{
    Track t0, t1;
    t0.tempo(0, 500000).marker(0, "loopStart").on(0, 0, 70).off(480, 0, 70).end();
    // CC 117 closes a track loop that no CC 116 opened. Only this track's loop state may be marked
    // invalid; the song's loopStart in track 0 stays usable.
    t1.cc(0, 1, 117, 0).on(0, 1, 62).off(240, 1, 62).end();
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setModeEMIDI(true);
    ASSERT_TRUE(load(seq, smf(1, 480, {t0, t1})));
    EXPECT_TRUE(rec.hasDebug("[Caught loop end without of loop start]"));
    EXPECT_TRUE(seq.trackStates[1].loop.invalidLoop);
    EXPECT_FALSE(seq.trackStates[0].loop.invalidLoop);
    EXPECT_FALSE(seq.loop.invalidLoop);
}

TEST(SequencerModel, FirstBranchTargetOfAnIdWins)
{
    KorvelSequencer seq;
    Recorder rec(seq);
    ModelSong m(seq);
    // All three locations carry the same id. The second song-wide one, at tick 240, is ignored,
    // while the track's own is kept beside the first because it is a different kind of target.
    m.special(MidiEvent::BranchLocation, {3, 0}).wait(240).special(MidiEvent::BranchLocation, {3, 0})
        .special(MidiEvent::TrackBranchLocation, {3, 0}).wait(240);
    m.finish();
    ASSERT_EQ(seq.branches.size(), 2u);
    EXPECT_EQ(seq.branches[0].tick, 0u);
    // This value marks a branch for the whole song; a track branch holds its track's index
    // instead.
    EXPECT_EQ(seq.branches[0].track, 0xFFFFFFFFu);
    EXPECT_EQ(seq.branches[1].track, 0u);
    EXPECT_EQ(seq.branches[1].offset.tracksCount, 1u); // the track alone
}
