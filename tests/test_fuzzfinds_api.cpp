// SPDX-License-Identifier: MIT
// Inputs found by the fuzz harnesses over the public interface (fuzz/load_midi,
// fuzz/play_any), kept under tests/data/fuzz/, each replayed the way it went
// wrong. A case that once hung runs in a child process under an alarm, so
// that a relapse fails instead of stalling the suite.
#include <gtest/gtest.h>

#include <korvel.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const long kRate = 44100;

std::string fuzzData(const char *name)
{
    return std::string(KORVEL_SOURCE_DIR) + "/tests/data/fuzz/" + name;
}

// Plays at most `seconds` of audio; stops at the end of the song.
long playFor(KVL_Player *p, double seconds, int chunk = 4096)
{
    std::vector<short> buf((size_t)chunk);
    long left = (long)(seconds * kRate) * 2, done = 0;
    while(left > 0)
    {
        const int want = chunk < left ? chunk : (int)left;
        const int got = kvl_play(p, want, buf.data());
        if(got <= 0)
            break;
        left -= got;
        done += got;
    }
    return done;
}

// An HMI-style loop whose start (controller 110) and end (controller 111) are
// both at tick 0, before a note of one beat.
const unsigned char kZeroLengthLoop[] = {
    'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96,
    'M', 'T', 'r', 'k', 0, 0, 0, 20,
    0x00, 0xB0, 0x6E, 0x00, 0x00, 0xB0, 0x6F, 0x00, 0x00, 0x90, 0x3C, 0x64,
    0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

} // namespace

// A loop of no length, looping at tempo 1000 after a seek: each step's wait of
// 11.6 song seconds was never paid off, the sequencer's freeze guard kept
// returning 0 and kvl_play spun forever.
TEST(FuzzFindsApiDeathTest, ZeroLengthLoopAtHighTempoDoesNotHang)
{
    EXPECT_EXIT(
        {
            alarm(20);
            KVL_Player *p = kvl_init(kRate);
            kvl_setLoopEnabled(p, 1);
            if(kvl_openData(p, kZeroLengthLoop, sizeof(kZeroLengthLoop)) != 0)
                std::exit(2);
            playFor(p, 0.5);
            kvl_positionSeek(p, 0.0);
            playFor(p, 0.5);
            kvl_setTempo(p, 1000.0);
            const long got = playFor(p, 0.5);
            kvl_close(p);
            std::exit(got == (long)(0.5 * kRate) * 2 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The fuzz input of that hang (load_midi): three tracks, the loop start on the
// second, the loop end on the third; played, sought, then sped up.
TEST(FuzzFindsApiDeathTest, LoadMidiZeroLengthLoopDoesNotHang)
{
    const std::string path = fuzzData("load_midi_zero_length_loop.mid");
    EXPECT_EXIT(
        {
            alarm(20);
            KVL_Player *p = kvl_init(kRate);
            kvl_setLoopEnabled(p, 1);
            if(kvl_openFile(p, path.c_str()) != 0)
                std::exit(2);
            playFor(p, 0.5, 2);
            kvl_positionSeek(p, kvl_totalTimeLength(p) * 0.5);
            playFor(p, 0.5, 2);
            kvl_setTempo(p, 1000.0);
            const long got = playFor(p, 0.5, 2);
            // All the audio asked for, or the song ended: its loop, far too
            // short to play, was stopped.
            const bool ok = got == (long)(0.5 * kRate) * 2 || (got < (long)(0.5 * kRate) * 2 && kvl_atEnd(p));
            kvl_close(p);
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// An EMIDI track loop of 5 us (tempo 1 us a quarter), played at tempo 1000
// in one-frame requests: six million events for 0.01 s of audio, which made
// the harness time out after 10 s. The freeze guard, counting every event,
// stops such a loop: the song plays on to its end, which at tempo 1000 comes
// at once.
TEST(FuzzFindsApi, TinyLoopAtHighTempoEnds)
{
    const std::string path = fuzzData("load_midi_tiny_loop_fast_tempo.mid");
    KVL_Player *p = kvl_init(kRate);
    kvl_setLoopEnabled(p, 1);
    kvl_setModeEMIDI(p, 1);
    kvl_setLoopCount(p, 2);
    ASSERT_EQ(kvl_openFile(p, path.c_str()), 0) << kvl_errorInfo(p);
    EXPECT_EQ(playFor(p, 0.01, 2), 882);
    kvl_setTempo(p, 1000.0);
    // Events wait for their own frame, so the end comes within a render
    // step of audio rather than inside the same call.
    long frames = 0;
    while(!kvl_atEnd(p) && frames < 4410)
        frames += playFor(p, 0.001, 2) / 2;
    EXPECT_EQ(kvl_atEnd(p), 1);
    EXPECT_LE(frames, 1024);
    kvl_close(p);
}

// A directory opened as a file reported a size of LONG_MAX bytes, which the
// bank loader tried to allocate.
TEST(FuzzFindsApi, DirectoriesAreNotFiles)
{
    KVL_Player *p = kvl_init(44100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kvl_openBankFile(p, "/tmp"), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
    EXPECT_EQ(kvl_openFile(p, "/tmp"), -1);
    EXPECT_STRNE(kvl_errorInfo(p), "");
    kvl_close(p);
}

// A RIFF MIDI whose song clock, after a seek and at half tempo, was asked to
// move by steps of 5e-324 s: too small to move it, so kvl_play spun for ever
// (the fuzz harness's settings for this input).
TEST(FuzzFindsApi, StepsTooSmallToMoveTheClockEnd)
{
    const std::string path = fuzzData("load_midi_stuck_clock.mid");
    KVL_Player *p = kvl_init(kRate);
    kvl_switchEmulator(p, 2);
    kvl_setNumChips(p, 1);
    kvl_setLoopEnabled(p, 0);
    kvl_setModeEMIDI(p, 1);
    kvl_setLoopCount(p, 2);
    ASSERT_EQ(kvl_openFile(p, path.c_str()), 0) << kvl_errorInfo(p);
    playFor(p, 0.5, 513);
    kvl_positionSeek(p, kvl_totalTimeLength(p) * 78.0 / 204.0);
    playFor(p, 0.5, 513);
    kvl_setTempo(p, 0.5);
    playFor(p, 0.5, 513);
    kvl_close(p);
}
