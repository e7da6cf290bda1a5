// SPDX-License-Identifier: MIT
// Test helpers for the sequencer: a builder of small MIDI files and a
// callback table that records everything the sequencer sends.
#ifndef TEST_SEQUENCER_UTIL_HPP
#define TEST_SEQUENCER_UTIL_HPP

#include "korvel_sequencer.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sqtest {

// Builds MIDI files as byte vectors in memory and logs what a sequencer does while playing them.
// Chained calls on Track append encoded events, smf joins the tracks into a file, and rmi can wrap
// that in a RIFF container. load hands the bytes to the sequencer and playFor steps it, while the
// static callbacks of Recorder append to its lists. They find their object through a user-data
// pointer holding its address, so a Recorder must stay in place for as long as the sequencer may
// call it.
typedef std::vector<uint8_t> Bytes;

// Splits the value into groups of seven bits, lowest first, then emits them in reverse so the
// highest comes first. 200 leaves 0x48 and 0x81 in tmp and is written as 81 48.
inline void putVarLen(Bytes &out, uint64_t v)
{
    // Ten groups of seven bits are enough for 64 bits.
    uint8_t tmp[10];
    size_t n = 0;
    // Stored outside the loop so that zero still gives one byte. This group is written last, so it
    // alone goes without the continuation bit 0x80.
    tmp[n++] = (uint8_t)(v & 0x7F);
    while(v >>= 7)
        tmp[n++] = (uint8_t)(0x80 | (v & 0x7F));
    while(n)
        out.push_back(tmp[--n]);
}

// Writes only the low `bytes` bytes, highest first; bits above them are dropped. 500000 in 3 bytes
// becomes 07 A1 20.
inline void putBE(Bytes &out, uint64_t v, int bytes)
{
    for(int i = bytes - 1; i >= 0; --i)
        out.push_back((uint8_t)(v >> (i * 8)));
}

// Events of one MTrk chunk; every call takes the delta time before the event.
struct Track
{
    Bytes d;

    // The bytes go in unchecked, so each event must bring its own status byte; running status is
    // not applied for the caller.
    Track &raw(uint32_t delta, std::initializer_list<uint8_t> bytes)
    {
        putVarLen(d, delta);
        d.insert(d.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // The channel is ORed into the status byte and must be 0 to 15. In off, a channel of 16 would
    // turn 0x80 into 0x90, a note-on.
    Track &on(uint32_t delta, int ch, int note, int vel = 100)
    {
        return raw(delta, {(uint8_t)(0x90 | ch), (uint8_t)note, (uint8_t)vel});
    }
    Track &off(uint32_t delta, int ch, int note)
    {
        return raw(delta, {(uint8_t)(0x80 | ch), (uint8_t)note, 0});
    }
    Track &cc(uint32_t delta, int ch, int c, int v)
    {
        return raw(delta, {(uint8_t)(0xB0 | ch), (uint8_t)c, (uint8_t)v});
    }
    Track &pc(uint32_t delta, int ch, int p)
    {
        return raw(delta, {(uint8_t)(0xC0 | ch), (uint8_t)p});
    }
    Track &meta(uint32_t delta, uint8_t type, const std::string &text)
    {
        putVarLen(d, delta);
        d.push_back(0xFF);
        d.push_back(type);
        // The length is itself a variable-length number, so texts longer than 127 bytes are
        // encoded correctly too.
        putVarLen(d, text.size());
        d.insert(d.end(), text.begin(), text.end());
        return *this;
    }
    Track &marker(uint32_t delta, const std::string &text) { return meta(delta, 0x06, text); }
    // The value is microseconds per quarter note in three bytes: 500000 means 120 beats a minute.
    Track &tempo(uint32_t delta, uint32_t usPerQuarter)
    {
        putVarLen(d, delta);
        d.push_back(0xFF);
        d.push_back(0x51);
        d.push_back(3);
        putBE(d, usPerQuarter, 3);
        return *this;
    }
    // Must be called by the test itself, since smf adds no end-of-track event.
    Track &end(uint32_t delta = 0) { return raw(delta, {0xFF, 0x2F, 0x00}); }
};

inline Bytes smf(int format, int division, const std::vector<Track> &tracks)
{
    Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    putBE(out, (uint64_t)format, 2);
    putBE(out, tracks.size(), 2);
    putBE(out, (uint64_t)division, 2);
    for(const Track &t : tracks)
    {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        // Counts the event bytes only, not the eight bytes of chunk name and length.
        putBE(out, t.d.size(), 4);
        out.insert(out.end(), t.d.begin(), t.d.end());
    }
    return out;
}

inline Bytes rmi(const Bytes &midi)
{
    Bytes out = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own eight-byte header. The 12 covers "RMID", "data" and the
    // data length, so a 50-byte file gives 62. Both sizes are little-endian, unlike those inside
    // the MIDI file.
    uint32_t riffSize = (uint32_t)(midi.size() + 12);
    for(int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(riffSize >> (i * 8)));
    out.insert(out.end(), {'R', 'M', 'I', 'D', 'd', 'a', 't', 'a'});
    for(int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(midi.size() >> (i * 8)));
    out.insert(out.end(), midi.begin(), midi.end());
    return out;
}

// The meaning of a and b depends on kind: note and velocity for "on", controller and value for
// "cc". Callbacks with fewer values leave b at 0.
struct Ev
{
    std::string kind;
    int ch, a, b;
    double t;
};

// Records the callbacks; `seq` gives each event its song time.
struct Recorder
{
    SQ_MidiRtInterface iface;
    KorvelSequencer *seq;
    std::vector<Ev> evs;
    std::vector<std::string> debug;
    std::vector<std::pair<unsigned, size_t> > triggers;
    int loopStarts, loopEnds, songStarts;

    explicit Recorder(KorvelSequencer &s) : seq(&s), loopStarts(0), loopEnds(0), songStarts(0)
    {
        // Hooks not assigned below stay null instead of holding garbage.
        std::memset(&iface, 0, sizeof(iface));
        iface.rtUserData = this;
        iface.onDebugMessage = onDebug;
        iface.onDebugMessage_userData = this;
        iface.onLoopStart = onLoopStart;
        iface.onLoopStart_userData = this;
        iface.onLoopEnd = onLoopEnd;
        iface.onLoopEnd_userData = this;
        iface.onSongStart = onSongStart;
        iface.onSongStart_userData = this;
        iface.rt_noteOn = noteOn;
        iface.rt_noteOff = noteOff;
        iface.rt_noteAfterTouch = noteTouch;
        iface.rt_channelAfterTouch = chanTouch;
        iface.rt_controllerChange = control;
        iface.rt_patchChange = patch;
        iface.rt_pitchBend = bend;
        iface.rt_systemExclusive = sysex;
        iface.rt_oplWrite = opl;
        s.setInterface(&iface);
        s.setTriggerHandler(onTrigger, this);
    }

    void add(const char *kind, int ch, int a, int b)
    {
        // The time is the sequencer's position at the moment of the callback, in song seconds.
        Ev e = {kind, ch, a, b, seq->tell()};
        evs.push_back(e);
    }
    std::vector<Ev> only(const std::string &kind) const
    {
        std::vector<Ev> r;
        for(const Ev &e : evs)
            if(e.kind == kind)
                r.push_back(e);
        return r;
    }
    bool hasDebug(const std::string &part) const
    {
        for(const std::string &d : debug)
            if(d.find(part) != std::string::npos)
                return true;
        return false;
    }

    static Recorder *me(void *u) { return static_cast<Recorder *>(u); }
    static void onDebug(void *u, const char *fmt, ...)
    {
        char buf[2048];
        va_list a;
        va_start(a, fmt);
        // Longer messages are cut to 2047 characters, so hasDebug cannot find text beyond that.
        std::vsnprintf(buf, sizeof(buf), fmt, a);
        va_end(a);
        me(u)->debug.push_back(buf);
    }
    static void onLoopStart(void *u) { me(u)->loopStarts++; }
    static void onLoopEnd(void *u) { me(u)->loopEnds++; }
    static void onSongStart(void *u) { me(u)->songStarts++; }
    static void noteOn(void *u, uint8_t c, uint8_t n, uint8_t v) { me(u)->add("on", c, n, v); }
    static void noteOff(void *u, uint8_t c, uint8_t n) { me(u)->add("off", c, n, 0); }
    static void noteTouch(void *u, uint8_t c, uint8_t n, uint8_t v) { me(u)->add("at", c, n, v); }
    static void chanTouch(void *u, uint8_t c, uint8_t v) { me(u)->add("cat", c, v, 0); }
    static void control(void *u, uint8_t c, uint8_t t, uint8_t v) { me(u)->add("cc", c, t, v); }
    static void patch(void *u, uint8_t c, uint8_t p) { me(u)->add("pc", c, p, 0); }
    static void bend(void *u, uint8_t c, uint8_t m, uint8_t l) { me(u)->add("pb", c, m, l); }
    // Only the length of the message is kept, in a; its bytes are not recorded.
    static void sysex(void *u, const uint8_t *, size_t n) { me(u)->add("sysex", 0, (int)n, 0); }
    static void opl(void *u, uint8_t r, uint8_t v) { me(u)->add("opl", 0, r, v); }
    // Recorded twice: in triggers as a plain pair, and in evs to place it in time among the other
    // events.
    static void onTrigger(void *u, unsigned v, size_t track)
    {
        me(u)->triggers.push_back(std::make_pair(v, track));
        me(u)->add("trigger", 0, (int)v, (int)track);
    }
};

// Plays in steps of `step` seconds until the end or `maxSeconds` of song time.
inline void playFor(KorvelSequencer &seq, double maxSeconds, double step = 0.001)
{
    double played = 0.0;
    while(!seq.positionAtEnd() && played < maxSeconds)
    {
        seq.Tick(step, 1.0 / 44100.0);
        // Counts song time rather than ticks: at a multiplier of 2, a step of 0.001 adds 0.002, so
        // one second of song takes about 500 ticks.
        played += step * seq.getTempoMultiplier();
    }
}

inline bool load(KorvelSequencer &seq, const Bytes &b)
{
    return seq.loadMIDI(b.data(), b.size());
}

} // namespace sqtest

#endif
