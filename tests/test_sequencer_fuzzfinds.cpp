// Inputs found by fuzz/load_midi, each kept with the fault it showed.
#include <gtest/gtest.h>

#include "test_sequencer_util.hpp"

#include <fstream>
#include <iterator>

using namespace sqtest;

static Bytes readData(const char *name)
{
    std::string path = std::string(KORVEL_SOURCE_DIR) + "/tests/data/sequencer/" + name;
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The harness's sequence: play, seek to half the length, play faster, rewind.
static void exercise(KorvelSequencer &seq)
{
    for(int i = 0; i < 100 && !seq.positionAtEnd(); ++i)
        seq.Tick(0.05, 1.0 / 44100.0);
    seq.seek(seq.timeLength() * 0.5, 1.0 / 44100.0);
    seq.setTempo(3.5);
    for(int i = 0; i < 100 && !seq.positionAtEnd(); ++i)
        seq.Tick(0.05, 1.0 / 44100.0);
    seq.rewind();
}

TEST(SequencerFuzzFinds, SaturatedDelayDoesNotStallSeek)
{
    // A 13-byte delta saturates to UINT64_MAX ticks; the step search used
    // UINT64_MAX as "no track active", so no time passed and seek spun forever.
    Bytes b = readData("fuzz_saturated_delay.mid");
    ASSERT_FALSE(b.empty());
    KorvelSequencer seq;
    Recorder rec(seq);
    ASSERT_TRUE(load(seq, b)) << seq.getErrorString();
    EXPECT_GT(seq.timeLength(), 1e12);
    exercise(seq);
    EXPECT_FALSE(rec.only("on").empty());
}
