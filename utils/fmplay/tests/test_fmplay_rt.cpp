// SPDX-License-Identifier: MIT
// fmplay's raw MIDI parser and the channel state carried to a new player.
#include <gtest/gtest.h>

#include "fmplay_rt.h"

#include <string>
#include <vector>

using namespace fmplay;

namespace
{

// One parser takes the bytes in order, so its state carries from byte to byte. Each event is
// copied out at its own length, e.len, which lets the results be compared with plain byte lists.
std::vector<std::vector<uint8_t>> parse(const std::vector<uint8_t> &bytes)
{
    MidiParser p;
    std::vector<std::vector<uint8_t>> out;
    for(uint8_t b : bytes)
        p.feed(b, 0, [&](const MidiEvent &e) { out.emplace_back(e.data, e.data + e.len); });
    return out;
}

using Msgs = std::vector<std::vector<uint8_t>>;

} // namespace

TEST(FmplayMidiParser, Streams)
{
    struct Case
    {
        const char *what;
        std::vector<uint8_t> in;
        Msgs out;
    };
    // The expected order is the order of completion, not of first bytes: in {0x90, 0xF8, 60, 0xFE,
    // 100} both real-time bytes come out before the note around them. Where running status ends,
    // the data bytes that follow must give no event, such as 62, 100 after 0xF7.
    const Case cases[] = {
        {"running status", {0x90, 60, 100, 62, 100, 60, 0}, {{0x90, 60, 100}, {0x90, 62, 100}, {0x90, 60, 0}}},
        {"one data byte messages run too", {0xC1, 5, 6}, {{0xC1, 5}, {0xC1, 6}}},
        {"a clock inside a message", {0x90, 0xF8, 60, 0xFE, 100}, {{0xF8}, {0xFE}, {0x90, 60, 100}}},
        {"a clock inside a SysEx", {0xF0, 0x7E, 0xF8, 0x7F, 0x09, 0x01, 0xF7},
         {{0xF8}, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}},
        {"SysEx ends running status", {0x90, 60, 100, 0xF0, 0x01, 0xF7, 62, 100}, {{0x90, 60, 100}, {0xF0, 0x01, 0xF7}}},
        {"a status byte drops an unfinished SysEx", {0xF0, 0x01, 0x02, 0x80, 60, 0}, {{0x80, 60, 0}}},
        {"system common ends running status", {0xB0, 7, 100, 0xF2, 1, 2, 7, 90}, {{0xB0, 7, 100}, {0xF2, 1, 2}}},
        {"data with no status is ignored", {60, 100, 0x80, 60, 0}, {{0x80, 60, 0}}},
        {"a new status cuts a message short", {0x90, 60, 0xB0, 64, 127}, {{0xB0, 64, 127}}},
        {"tune request has no data", {0xF6}, {{0xF6}}},
        {"a stray end of SysEx", {0xF7, 0x90, 1, 2}, {{0x90, 1, 2}}},
    };
    for(const Case &c : cases)
        EXPECT_EQ(parse(c.in), c.out) << c.what;
}

TEST(FmplayMidiParser, SysExLongerThanAnEventIsDropped)
{
    std::vector<uint8_t> in = {0xF0};
    // The length comes from the event's own buffer, so the message stays too long if that buffer
    // is resized.
    in.insert(in.end(), sizeof(MidiEvent::data) + 10, 0x11);
    in.push_back(0xF7);
    // A normal note after the oversized message shows that the parser takes up the stream again.
    in.insert(in.end(), {0x90, 60, 100});
    MidiParser p;
    Msgs out;
    for(uint8_t b : in)
        p.feed(b, 0, [&](const MidiEvent &e) { out.emplace_back(e.data, e.data + e.len); });
    EXPECT_EQ(out, (Msgs{{0x90, 60, 100}}));
    EXPECT_EQ(p.droppedSysex, 1u);
}

namespace
{

// Plays the shadow into a fresh one-chip player and returns the variance of 4096 stereo frames.
// Subtracting the mean keeps a constant offset in the chip's output from counting as sound, so
// silence gives a value near 0.
double energyAfterReplay(const ChannelShadow &s)
{
    KVL_Player *p = kvl_init(44100);
    kvl_setNumChips(p, 1);
    replayShadow(p, s);
    std::vector<short> buf(2 * 4096);
    kvl_generate(p, (int)buf.size(), buf.data());
    kvl_close(p);
    double e = 0, mean = 0;
    for(short v : buf)
        mean += v;
    mean /= (double)buf.size();
    for(short v : buf)
        e += (v - mean) * (v - mean);
    return e / (double)buf.size();
}

// Takes the message by value so that tests can pass a brace list.
void record(ChannelShadow &s, std::vector<uint8_t> m)
{
    s.record(m.data(), m.size());
}

} // namespace

// A new bank or emulator takes over with the notes that are held still held.
TEST(FmplayShadow, HeldNotesCarryOver)
{
    if(kvl_getBanksCount() == 0)
        GTEST_SKIP() << "this build has no embedded banks (KORVEL_WITH_BANK_DB=OFF)";
    ChannelShadow s;
    // An empty shadow sets the silent baseline; without it the thresholds below would prove
    // nothing about the note.
    EXPECT_LT(energyAfterReplay(s), 1.0);
    record(s, {0xC0, 16});
    record(s, {0x90, 69, 100});
    EXPECT_EQ(s.ch[0].velocity[69], 100);
    EXPECT_EQ(s.ch[0].program, 16);
    EXPECT_GT(energyAfterReplay(s), 1000.0);

    struct Case
    {
        const char *what;
        std::vector<uint8_t> release;
    };
    const Case cases[] = {
        {"note off", {0x80, 69, 0}},
        {"note on, velocity 0", {0x90, 69, 0}},
        {"all notes off", {0xB0, 123, 0}},
        {"GM system on", {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        {"GS reset", {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}},
        {"XG system on", {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}},
        {"system reset", {0xFF}},
    };
    for(const Case &c : cases)
    {
        // Each case releases the note in its own copy, so s still holds it for the next case and
        // for the volume check at the end.
        ChannelShadow t = s;
        record(t, c.release);
        EXPECT_EQ(t.ch[0].velocity[69], 0) << c.what;
        EXPECT_LT(energyAfterReplay(t), 1.0) << c.what;
    }
    // Master volume is no reset.
    record(s, {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x60, 0xF7});
    EXPECT_EQ(s.ch[0].velocity[69], 100);
    EXPECT_EQ(s.ch[0].program, 16);
}
