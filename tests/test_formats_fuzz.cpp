// SPDX-License-Identifier: MIT
// Inputs found by fuzz/load_formats.cpp, kept with what went wrong. Each
// file is the harness input: one reader-selector byte, then the file.
#include <gtest/gtest.h>

#include "test_formats_util.hpp"

using namespace fmttest;

namespace {

// Rows of the format table, by the selector byte.
const char *const kReaders[] = {"XMI", "MUS", "HMI/HMP", "CMF", "GMF", "RSXX", "IMF", "KLM"};

bool loadFind(KorvelSequencer &seq, const char *name)
{
    Bytes in = readFile(fixture((std::string("fuzz/") + name).c_str()));
    EXPECT_GE(in.size(), 2u) << name;
    if(in.size() < 2)
        return false;
    Bytes file(in.begin() + 1, in.end());
    return runReader(seq, file, *sqFindFormatReader(kReaders[in[0] % 8]));
}

// A delta whose variable-length number is longer than 64 bits saturates at
// 2^64-1 ticks in HMI/HMP: the song loads, with that row delay, and the song
// length is enormous but finite.
const char *const kSaturatedDelta[] = {"seek_maxdelay_hmi.bin", "tick_maxdelay_hmi.bin"};
// The same finds in the readers of MIDI delta times (at most four bytes):
// malformed files, refused.
const char *const kLongDelta[] = {"seek_maxdelay_xmi.bin", "seek_maxdelay_cmf.bin", "seek_maxdelay_gmf.bin",
                                  "tick_maxdelay_xmi.bin"};

} // namespace

TEST(FormatsFuzzFinds, DeltaLongerThanFourBytesIsRefused)
{
    for(const char *name : kLongDelta)
    {
        KorvelSequencer seq;
        EXPECT_FALSE(loadFind(seq, name)) << name;
        EXPECT_NE(std::string(seq.getErrorText()).find("Delta time longer than 4 bytes"), std::string::npos)
            << name << ": " << seq.getErrorText();
    }
}

TEST(FormatsFuzzFinds, SaturatedDeltaLoads)
{
    for(const char *name : kSaturatedDelta)
    {
        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        ASSERT_TRUE(loadFind(seq, name)) << name << ": " << seq.getErrorText();
        EXPECT_GT(seq.timeLength(), 1e15) << name;
        bool maxDelay = false;
        for(size_t t = 0; t < seq.trackData.size(); ++t)
            for(const KorvelSequencer::MidiTrackQueue::Node *n = seq.trackData[t].first; n; n = n->next)
                maxDelay = maxDelay || n->value.delay == UINT64_MAX;
        EXPECT_TRUE(maxDelay) << name;
        // Playing up to that row is fine.
        sqtest::playFor(seq, 2.0, 0.05);
    }
}

// A row delay of exactly 2^64-1 ticks once read as "no track waiting", so
// Tick and seek spun forever.
TEST(FormatsFuzzFinds, PlaybackCrossesSaturatedDelta)
{
    for(const char *name : kSaturatedDelta)
    {
        KorvelSequencer seq;
        sqtest::Recorder rec(seq);
        ASSERT_TRUE(loadFind(seq, name)) << name;
        seq.seek(seq.timeLength() / 2, 1.0 / 44100.0);
        sqtest::playFor(seq, 300.0, 0.05);
    }
}

// Every prefix of every fixture, and every fixture with one byte set to 0xFF
// or 0x00, loads or fails with a text; never a crash or an endless load.
TEST(FormatsFuzzFinds, DamagedFixturesNeverCrash)
{
    const char *names[] = {"basic.hmi", "basic.hmp", "old_layout.hmp", "basic.gmf", "basic.rsx",
                           "basic.klm", "songs.xmi", "basic.mus", "basic.cmf", "basic.imf"};
    for(const char *name : names)
    {
        const Bytes f = readFile(fixture(name));
        ASSERT_FALSE(f.empty()) << name;
        for(size_t len = 0; len < f.size(); ++len)
        {
            KorvelSequencer seq;
            if(!seq.loadMIDI(f.data(), len))
            {
                EXPECT_GT(std::strlen(seq.getErrorText()), 0u) << name << " cut at " << len;
            }
        }
        for(size_t at = 0; at < f.size(); ++at)
        {
            for(uint8_t value : {0x00, 0xFF})
            {
                Bytes damaged(f);
                damaged[at] = value;
                KorvelSequencer seq;
                if(!seq.loadMIDI(damaged.data(), damaged.size()))
                {
                    EXPECT_GT(std::strlen(seq.getErrorText()), 0u) << name << " byte " << at;
                }
            }
        }
    }
}
