// SPDX-License-Identifier: MIT
// Inputs found by fuzz/load_midi, each kept with the fault it showed.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"

#include <fstream>
#include <iterator>

using namespace sqtest;

static Bytes readData(const char *name, const char *dir = "sequencer")
{
    std::string path = std::string(KORVEL_SOURCE_DIR) + "/tests/data/" + dir + "/" + name;
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(SequencerFuzzFinds, SaturatedDelayIsRefused)
{
    // A 13-byte delta once saturated to UINT64_MAX ticks and made seek spin
    // for ever; a MIDI delta time has at most four bytes, so the file is
    // malformed (HMI/HMP finds of the same kind still play: FormatsFuzzFinds).
    Bytes b = readData("fuzz_saturated_delay.mid");
    ASSERT_FALSE(b.empty());
    KorvelSequencer seq;
    Recorder rec(seq);
    EXPECT_FALSE(load(seq, b));
    EXPECT_NE(seq.getErrorString().find("Delta time longer than 4 bytes"), std::string::npos)
        << seq.getErrorString();
}

// An EMIDI track loop of 5 us, played at tempo 1000 in ticks of 512 frames:
// each tick owes 11.6 s of song, far more than the freeze guard lets a tick
// play. The guard once added its second to that debt instead of replacing
// it, so the debt grew with every tick and every later tick ran the whole
// guard again; then it replaced the debt, but the loop went on costing a
// full guard a tick. Now the guard also stops the song's loops: the second
// is waited, and the song plays on to its end.
TEST(SequencerFuzzFinds, FreezeGuardDropsTheDebtOfATinyLoop)
{
    Bytes b = readData("load_midi_tiny_loop_fast_tempo.mid", "fuzz");
    ASSERT_FALSE(b.empty());
    KorvelSequencer seq;
    Recorder rec(seq);
    seq.setLoopEnabled(true);
    seq.setModeEMIDI(true);
    seq.setLoopsCount(2);
    ASSERT_TRUE(load(seq, b)) << seq.getErrorString();
    const double step = 512.0 / 44100.0, g = 1.0 / 44100.0;

    seq.setTempo(1000.0);
    ASSERT_EQ(seq.Tick(step, g), 1.0) << "the guard waits one second";
    EXPECT_TRUE(rec.hasDebug("Loops stopped"));

    // That second is waited, at whatever tempo: ticks inside it play nothing.
    seq.setTempo(1.0);
    size_t events = rec.evs.size();
    EXPECT_DOUBLE_EQ(seq.Tick(0.5, g), 0.5);
    EXPECT_DOUBLE_EQ(seq.Tick(0.25, g), 0.25);
    EXPECT_EQ(rec.evs.size(), events);

    // Then the song goes on without its loop and ends.
    events = rec.evs.size();
    sqtest::playFor(seq, seq.timeLength() + 2.0, step);
    EXPECT_TRUE(seq.positionAtEnd());
    EXPECT_LT(rec.evs.size() - events, 1000u);
}
