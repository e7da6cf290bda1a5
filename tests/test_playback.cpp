// SPDX-License-Identifier: MIT
// Playback control and metadata through the C interface, on generated MIDI
// files whose lengths, loops, markers and titles are known.
#include <gtest/gtest.h>

#include <korvel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace
{
const int kRate = 44100;

// A small Standard MIDI File writer: events in tick order per track.
struct Track
{
    std::string bytes;
    uint32_t last = 0;

    void delta(uint32_t tick)
    {
        uint32_t d = tick - last;
        last = tick;
        char buf[5];
        int n = 0;
        buf[n++] = (char)(d & 0x7F);
        while(d >>= 7)
            buf[n++] = (char)(0x80 | (d & 0x7F));
        while(n)
            bytes.push_back(buf[--n]);
    }
    Track &meta(uint32_t tick, int type, const std::string &text)
    {
        delta(tick);
        bytes += (char)0xFF;
        bytes += (char)type;
        bytes += (char)text.size();
        bytes += text;
        return *this;
    }
    Track &tempo(uint32_t tick, uint32_t usPerQuarter)
    {
        return meta(tick, 0x51, std::string{(char)(usPerQuarter >> 16), (char)(usPerQuarter >> 8),
                                            (char)usPerQuarter});
    }
    Track &event(uint32_t tick, int status, int a, int b)
    {
        delta(tick);
        bytes += (char)status;
        bytes += (char)a;
        bytes += (char)b;
        return *this;
    }
    Track &program(uint32_t tick, int ch, int prog)
    {
        delta(tick);
        bytes += (char)(0xC0 | ch);
        bytes += (char)prog;
        return *this;
    }
    Track &note(uint32_t tick, uint32_t len, int ch, int key)
    {
        event(tick, 0x90 | ch, key, 100);
        return event(tick + len, 0x80 | ch, key, 0);
    }
    Track &end(uint32_t tick) { return meta(tick, 0x2F, ""); }
};

void put32(std::string &s, uint32_t v)
{
    for(int i = 3; i >= 0; --i)
        s.push_back((char)((v >> (8 * i)) & 0xFF));
}

std::string smf(const std::vector<Track> &tracks, int division = 480)
{
    std::string s("MThd", 4);
    put32(s, 6);
    s += std::string{0, 1, 0, (char)tracks.size(), (char)(division >> 8), (char)division};
    for(const Track &t : tracks)
    {
        s += "MTrk";
        put32(s, (uint32_t)t.bytes.size());
        s += t.bytes;
    }
    return s;
}

// 120 bpm, 480 ticks a quarter: 960 ticks a second. 4 s long, loop 1..3 s,
// a piano track on channel 0 and a bass track on channel 1.
std::string knownSong(bool withLoop = true)
{
    Track conductor;
    conductor.tempo(0, 500000).meta(0, 0x03, "Known Song").meta(0, 0x02, "(c) korvel tests")
        .meta(0, 0x06, "intro");
    if(withLoop)
        conductor.meta(960, 0x06, "loopStart");
    conductor.meta(1920, 0x06, "middle");
    if(withLoop)
        conductor.meta(2880, 0x06, "loopEnd");
    // A last event at 4 s: a pause before a lone End of Track would not count.
    conductor.meta(3840, 0x01, "fine").end(3840);
    Track piano;
    piano.meta(0, 0x03, "Piano").program(0, 0, 0);
    for(uint32_t t = 0; t < 3840; t += 480)
        piano.note(t, 400, 0, 72);
    piano.end(3840);
    Track bass;
    bass.meta(0, 0x03, "Bass").program(0, 1, 33);
    for(uint32_t t = 0; t < 3840; t += 960)
        bass.note(t, 900, 1, 40);
    bass.end(3840);
    return smf({conductor, piano, bass});
}

struct Player
{
    KVL_Player *p;
    explicit Player(const std::string &song) : p(kvl_init(kRate))
    {
        EXPECT_EQ(kvl_openData(p, song.data(), song.size()), 0) << kvl_errorInfo(p);
    }
    ~Player() { kvl_close(p); }
    operator KVL_Player *() const { return p; }
};

// Plays until the song ends (or a cap); returns the frames produced.
long renderAll(KVL_Player *p, std::vector<short> *out = nullptr, long capFrames = kRate * 60)
{
    std::vector<short> buf(2048);
    long frames = 0;
    while(frames < capFrames)
    {
        long want = std::min<long>(1024, capFrames - frames);
        int got = kvl_play(p, (int)(2 * want), buf.data());
        if(got <= 0)
            break;
        if(out)
            out->insert(out->end(), buf.begin(), buf.begin() + got);
        frames += got / 2;
    }
    return frames;
}

double energy(const std::vector<short> &x)
{
    double e = 0;
    for(short s : x)
        e += (double)s * s;
    return e;
}
} // namespace

TEST(Playback, LengthAndLoopPointsToTheMicrosecond)
{
    Player p(knownSong());
    // The song's 4 s and the 1 s tail after its last event.
    EXPECT_NEAR(kvl_totalTimeLength(p), 5.0, 1e-6);
    EXPECT_NEAR(kvl_loopStartTime(p), 1.0, 1e-6);
    EXPECT_NEAR(kvl_loopEndTime(p), 3.0, 1e-6);
    EXPECT_NEAR(kvl_positionTell(p), 0.0, 1e-9);
    EXPECT_EQ(kvl_trackCount(p), 3u);
}

TEST(Playback, Texts)
{
    Player p(knownSong());
    EXPECT_STREQ(kvl_metaMusicTitle(p), "Known Song");
    EXPECT_STREQ(kvl_metaMusicCopyright(p), "(c) korvel tests");
    ASSERT_EQ(kvl_metaTrackTitleCount(p), 2u);
    EXPECT_STREQ(kvl_metaTrackTitle(p, 0), "Piano");
    EXPECT_STREQ(kvl_metaTrackTitle(p, 1), "Bass");
    EXPECT_STREQ(kvl_metaTrackTitle(p, 2), "INVALID");
    ASSERT_EQ(kvl_metaMarkerCount(p), 2u); // loop points are not markers
    KVL_MarkerEntry m = kvl_metaMarker(p, 0);
    EXPECT_STREQ(m.label, "intro");
    EXPECT_NEAR(m.posTime, 0.0, 1e-9);
    m = kvl_metaMarker(p, 1);
    EXPECT_STREQ(m.label, "middle");
    EXPECT_NEAR(m.posTime, 2.0, 1e-6);
    EXPECT_EQ(m.posTicks, 1920u);
    m = kvl_metaMarker(p, 2);
    EXPECT_STREQ(m.label, "INVALID");
    EXPECT_EQ(m.posTime, 0.0);
    EXPECT_EQ(m.posTicks, 0u);
}

TEST(Playback, SeekAndTell)
{
    Player p(knownSong());
    short buf[512];
    kvl_positionSeek(p, 2.5);
    EXPECT_NEAR(kvl_positionTell(p), 2.5, 0.01);
    ASSERT_GT(kvl_play(p, 512, buf), 0);
    EXPECT_NEAR(kvl_positionTell(p), 2.5 + 256.0 / kRate, 0.02);

    // Times that are not real positions change nothing.
    double before = kvl_positionTell(p);
    for(double t : {-1.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()})
    {
        kvl_positionSeek(p, t);
        EXPECT_EQ(kvl_positionTell(p), before) << t;
    }

    kvl_positionRewind(p);
    EXPECT_NEAR(kvl_positionTell(p), 0.0, 1e-9);

    // A seek past the end starts the song again, +inf too.
    for(double t : {100.0, std::numeric_limits<double>::infinity()})
    {
        kvl_positionSeek(p, 2.0);
        kvl_positionSeek(p, t);
        EXPECT_NEAR(kvl_positionTell(p), 0.0, 1e-9) << t;
        EXPECT_EQ(kvl_atEnd(p), 0);
    }
}

TEST(Playback, TempoTwoHalvesTheRenderLength)
{
    long normal, fast;
    {
        Player p(knownSong(false));
        normal = renderAll(p);
    }
    {
        Player p(knownSong(false));
        kvl_setTempo(p, 2.0);
        fast = renderAll(p);
    }
    EXPECT_GT(normal, kRate * 4 - 1);
    // The song halves; the closing tail (if any) does not.
    EXPECT_NEAR((double)fast, (double)normal / 2.0, kRate * 0.55);
    EXPECT_LT(fast, normal * 0.65);

    Player p(knownSong(false));
    for(double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()})
        kvl_setTempo(p, bad);
    EXPECT_NEAR((double)renderAll(p), (double)normal, 2.0);
}

TEST(Playback, LoopsAndLoopHooks)
{
    struct Counts { int start = 0, end = 0; } counts;
    Player p(knownSong());
    kvl_setLoopStartHook(p, [](void *u) { ++static_cast<Counts *>(u)->start; }, &counts);
    kvl_setLoopEndHook(p, [](void *u) { ++static_cast<Counts *>(u)->end; }, &counts);
    kvl_setLoopEnabled(p, 1);
    // Endless by default: still playing after 12 s of a 4 s song.
    EXPECT_EQ(renderAll(p, nullptr, kRate * 12), kRate * 12);
    EXPECT_GE(counts.end, 4);
    EXPECT_GE(counts.start, 1);

    // Two passes of the loop: 1 + 2 + 2 + 1 s of song, then the tail: the
    // last release and 0.1 s of quiet output, far less than a second.
    counts = Counts();
    Player q(knownSong());
    kvl_setLoopEndHook(q, [](void *u) { ++static_cast<Counts *>(u)->end; }, &counts);
    kvl_setLoopEnabled(q, 1);
    kvl_setLoopCount(q, 2);
    kvl_positionRewind(q); // the count takes effect at the next rewind
    long frames = renderAll(q);
    EXPECT_GE((double)frames, kRate * 6.1) << "loop ends seen: " << counts.end;
    EXPECT_LE((double)frames, kRate * 6.5) << "loop ends seen: " << counts.end;
}

TEST(Playback, TrackAndChannelOptions)
{
    std::vector<short> all, noBass, soloBass, none;
    {
        Player p(knownSong(false));
        renderAll(p, &all);
    }
    {
        Player p(knownSong(false));
        EXPECT_EQ(kvl_setTrackOptions(p, 2, KORVEL_TrackOption_Off), 0);
        renderAll(p, &noBass);
    }
    {
        Player p(knownSong(false));
        EXPECT_EQ(kvl_setTrackOptions(p, 2, KORVEL_TrackOption_Solo), 0);
        renderAll(p, &soloBass);
    }
    {
        Player p(knownSong(false));
        EXPECT_EQ(kvl_setChannelEnabled(p, 0, 0), 0);
        EXPECT_EQ(kvl_setChannelEnabled(p, 1, 0), 0);
        renderAll(p, &none);
    }
    ASSERT_GT(energy(all), 0.0);
    EXPECT_LT(energy(noBass), energy(all));
    EXPECT_GT(energy(noBass), 0.0);
    EXPECT_LT(energy(soloBass), energy(all));
    EXPECT_GT(energy(soloBass), 0.0);
    EXPECT_NE(noBass, soloBass);
    EXPECT_EQ(energy(none), 0.0);

    {
        // Options with undefined bits are refused whole: no solo of track 0.
        Player q(knownSong(false));
        EXPECT_EQ(kvl_setTrackOptions(q, 0, 0xFFFFFFFFu), -1);
        EXPECT_STRNE(kvl_errorInfo(q), "");
        std::vector<short> refused;
        renderAll(q, &refused);
        EXPECT_EQ(refused, all);
    }
    Player p(knownSong(false));
    EXPECT_EQ(kvl_setTrackOptions(p, 2, 5), -1);
    EXPECT_EQ(kvl_setTrackOptions(p, 2, 0), 0);
    EXPECT_EQ(kvl_setTrackOptions(p, 99, KORVEL_TrackOption_Off), -1);
    EXPECT_EQ(kvl_setChannelEnabled(p, 16, 0), -1);
}

TEST(Playback, EndOfSongReturnsZeroAfterwards)
{
    Player p(knownSong(false));
    renderAll(p);
    short buf[64];
    EXPECT_EQ(kvl_play(p, 64, buf), 0);
    EXPECT_EQ(kvl_atEnd(p), 1);
}

TEST(Playback, StepsAndSkippedSamples)
{
    // A request inside a step renders part of it and finishes the step at the
    // start of the next call, before any further tick.
    Player p(knownSong(false));
    short buf[8192];
    ASSERT_EQ(kvl_play(p, 8192, buf), 8192);
    ASSERT_EQ(kvl_play(p, 100, buf), 100);
    ASSERT_EQ(kvl_play(p, 1024, buf), 1024);
    EXPECT_NEAR(kvl_positionTell(p), (4096.0 + 50 + 512) / kRate, 600.0 / kRate);
}

namespace
{
// One note of `program` from 0 to 0.5 s (120 bpm), End of Track `rest` ticks
// after it; `held` leaves the key down.
std::string lastNoteSong(int program, uint32_t rest, bool held = false)
{
    Track t;
    t.tempo(0, 500000).program(0, 0, program).event(0, 0x90, 60, 110);
    if(!held)
        t.event(480, 0x80, 60, 0);
    t.end(480 + rest);
    return smf({t});
}

int peakOf(const std::vector<short> &x, size_t fromFrame, size_t toFrame)
{
    int peak = 0;
    for(size_t i = 2 * fromFrame; i < 2 * toFrame && i < x.size(); ++i)
        peak = std::max(peak, std::abs((int)x[i]));
    return peak;
}
} // namespace

// After End of Track the render goes on while the mix is audible, until it
// has been quiet (within +-32) for 0.1 s, and for at most 4 s; the end falls
// on the same frame whatever the call sizes, and the position stops at the
// reported length.
TEST(Playback, TailPlaysTheReleaseThenEndsOnQuiet)
{
    struct Case
    {
        const char *name;
        std::string song;
        double endOfTrack, minEnd, maxEnd;
        bool soundsAtOldEnd; // still sounding 1 s after End of Track
        bool endsQuiet;      // else the cap ends it
    };
    const double step = 512.0 / kRate;
    const Case cases[] = {
        // Tubular bells: a release of about 3 s, cut at 1 s before.
        {"long release at the very end", lastNoteSong(14, 0), 0.5, 0.5 + 1.5, 0.5 + 4.0 + step, true, true},
        // The release is over long before End of Track.
        {"ends in silence", lastNoteSong(14, 5 * 960), 5.5, 5.5 + 0.1, 5.5 + 0.1 + step, false, true},
        // A key never let go sounds on: the cap ends it.
        {"held note", lastNoteSong(16, 0, true), 0.5, 0.5 + 4.0, 0.5 + 4.0 + step, true, false},
    };
    for(const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<short> out;
        long frames;
        {
            Player p(c.song);
            EXPECT_NEAR(kvl_totalTimeLength(p), c.endOfTrack + 1.0, 1e-6);
            frames = renderAll(p, &out);
            EXPECT_EQ(kvl_atEnd(p), 1);
            short buf[64];
            EXPECT_EQ(kvl_play(p, 64, buf), 0);
            EXPECT_NEAR(kvl_positionTell(p), std::min((double)frames / kRate, c.endOfTrack + 1.0), 0.02);
        }
        EXPECT_GE((double)frames / kRate, c.minEnd);
        EXPECT_LE((double)frames / kRate, c.maxEnd);
        const size_t oldEnd = (size_t)((c.endOfTrack + 1.0) * kRate);
        EXPECT_EQ(peakOf(out, oldEnd - kRate / 10, oldEnd) > 64, c.soundsAtOldEnd);
        EXPECT_EQ(peakOf(out, (size_t)frames - kRate / 10, (size_t)frames) <= 32, c.endsQuiet);

        // Odd call sizes: the same samples, the same end.
        Player q(c.song);
        std::vector<short> odd, buf(2 * 1031);
        for(int i = 0;; ++i)
        {
            const int want = 2 * (1 + (i * 379) % 1031);
            const int got = kvl_play(q, want, buf.data());
            if(got <= 0)
                break;
            odd.insert(odd.end(), buf.begin(), buf.begin() + got);
        }
        EXPECT_TRUE(odd == out) << odd.size() / 2 << " frames against " << out.size() / 2;
    }
}
