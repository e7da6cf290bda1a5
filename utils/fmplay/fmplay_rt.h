// SPDX-License-Identifier: MIT
// fmplay's real-time pieces: the lock-free queues between the threads, the
// MIDI event record and the raw MIDI byte parser.
#ifndef FMPLAY_RT_H
#define FMPLAY_RT_H

#include <korvel.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fmplay
{

inline uint64_t nowNs()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// One producer thread, one consumer thread; never blocks, never allocates.
template <typename T, size_t N>
class SpscQueue
{
public:
    bool push(const T &v)
    {
        const size_t t = tail_.load(std::memory_order_relaxed);
        const size_t next = (t + 1) % N;
        if(next == head_.load(std::memory_order_acquire))
            return false;
        items_[t] = v;
        tail_.store(next, std::memory_order_release);
        return true;
    }
    bool pop(T &v)
    {
        const size_t h = head_.load(std::memory_order_relaxed);
        if(h == tail_.load(std::memory_order_acquire))
            return false;
        v = items_[h];
        head_.store((h + 1) % N, std::memory_order_release);
        return true;
    }
    bool empty() const
    {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    T items_[N];
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

// One complete MIDI message and the time it arrived.
struct MidiEvent
{
    uint64_t ns = 0;
    uint16_t len = 0;
    uint8_t data[126] = {};
};

// Raw MIDI bytes to complete messages: running status, SysEx, real-time bytes
// inside other messages, system common messages.
class MidiParser
{
public:
    template <typename Sink>
    void feed(uint8_t b, uint64_t ns, Sink &&sink)
    {
        if(b >= 0xF8) // real-time: a message of its own, anywhere
        {
            MidiEvent e;
            e.ns = ns;
            e.len = 1;
            e.data[0] = b;
            sink(e);
            return;
        }
        if(b & 0x80)
        {
            if(inSysex_ && b != 0xF7)
                inSysex_ = false; // an unterminated SysEx is dropped
            if(b == 0xF0)
            {
                inSysex_ = true;
                overflow_ = false;
                cur_.len = 0;
                cur_.ns = ns;
                put(b);
                running_ = 0;
                return;
            }
            if(b == 0xF7)
            {
                if(inSysex_)
                {
                    put(b);
                    inSysex_ = false;
                    if(!overflow_)
                        sink(cur_);
                    else
                        ++droppedSysex;
                }
                return;
            }
            status_ = b;
            cur_.ns = ns;
            cur_.len = 1;
            cur_.data[0] = b;
            need_ = dataBytes(b);
            running_ = b < 0xF0 ? b : 0;
            if(need_ == 0)
            {
                sink(cur_);
                status_ = 0;
            }
            return;
        }
        if(inSysex_)
        {
            put(b);
            return;
        }
        if(status_ == 0)
        {
            if(running_ == 0)
                return; // data with no status: ignored
            status_ = running_;
            cur_.ns = ns;
            cur_.len = 1;
            cur_.data[0] = running_;
            need_ = dataBytes(running_);
        }
        cur_.data[cur_.len++] = b;
        if(--need_ == 0)
        {
            sink(cur_);
            status_ = 0;
        }
    }

    unsigned droppedSysex = 0;

private:
    static int dataBytes(uint8_t status)
    {
        switch(status & 0xF0)
        {
        case 0xC0:
        case 0xD0:
            return 1;
        case 0xF0:
            switch(status)
            {
            case 0xF1:
            case 0xF3:
                return 1;
            case 0xF2:
                return 2;
            default:
                return 0;
            }
        default:
            return 2;
        }
    }
    void put(uint8_t b)
    {
        if(cur_.len < sizeof(cur_.data))
            cur_.data[cur_.len++] = b;
        else
            overflow_ = true;
    }

    MidiEvent cur_;
    uint8_t status_ = 0;
    uint8_t running_ = 0;
    int need_ = 0;
    bool inSysex_ = false;
    bool overflow_ = false;
};

// What the synthesizer keeps of the MIDI channels, so that a replacement
// player (other bank, emulator or chip count) sounds the same at once.
struct ChannelShadow
{
    struct Chan
    {
        int16_t ctl[128];
        int16_t program;
        uint8_t bendLsb, bendMsb;
        uint8_t velocity[128]; // of held notes, 0 when not held
    };
    Chan ch[16];

    ChannelShadow() { clear(); }
    void clear()
    {
        for(Chan &c : ch)
        {
            for(int16_t &v : c.ctl)
                v = -1;
            c.program = -1;
            c.bendLsb = 0;
            c.bendMsb = 0x40;
            std::memset(c.velocity, 0, sizeof(c.velocity));
        }
    }
    // GM system on (GM1 or GM2), GS reset, XG system on.
    static bool isReset(const uint8_t *d, size_t len)
    {
        if(len < 6 || d[0] != 0xF0)
            return false;
        if(d[1] == 0x7E && d[3] == 0x09 && (d[4] == 0x01 || d[4] == 0x03))
            return true;
        if(len >= 11 && d[1] == 0x41 && d[3] == 0x42 && d[4] == 0x12 && d[5] == 0x40 && d[6] == 0x00 &&
           d[7] == 0x7F)
            return true;
        return len >= 9 && d[1] == 0x43 && (d[2] & 0xF0) == 0x10 && d[3] == 0x4C && d[4] == 0x00 &&
               d[5] == 0x00 && d[6] == 0x7E;
    }
    void record(const uint8_t *d, size_t len)
    {
        if(len == 0)
            return;
        const uint8_t st = d[0] & 0xF0;
        Chan &c = ch[d[0] & 0x0F];
        if(d[0] == 0xFF || isReset(d, len))
        {
            clear();
            return;
        }
        if(len < 2)
            return;
        switch(st)
        {
        case 0x80:
            c.velocity[d[1] & 0x7F] = 0;
            break;
        case 0x90:
            if(len >= 3)
                c.velocity[d[1] & 0x7F] = d[2];
            break;
        case 0xB0:
            if(len >= 3)
            {
                if(d[1] >= 120) // channel mode messages
                {
                    if(d[1] == 121)
                    {
                        for(int16_t &v : c.ctl)
                            v = -1;
                    }
                    else
                        std::memset(c.velocity, 0, sizeof(c.velocity));
                }
                else
                    c.ctl[d[1]] = d[2];
            }
            break;
        case 0xC0:
            c.program = d[1];
            break;
        case 0xE0:
            if(len >= 3)
            {
                c.bendLsb = d[1];
                c.bendMsb = d[2];
            }
            break;
        default:
            break;
        }
    }
};

// Applies one MIDI message to a player through the real-time calls.
inline void applyMidi(KVL_Player *p, const uint8_t *d, size_t len)
{
    if(len == 0)
        return;
    const uint8_t st = d[0];
    const uint8_t ch = st & 0x0F;
    switch(st & 0xF0)
    {
    case 0x80:
        if(len >= 3)
            kvl_rt_noteOff(p, ch, d[1]);
        return;
    case 0x90:
        if(len >= 3)
        {
            if(d[2] == 0)
                kvl_rt_noteOff(p, ch, d[1]);
            else
                kvl_rt_noteOn(p, ch, d[1], d[2]);
        }
        return;
    case 0xA0:
        if(len >= 3)
            kvl_rt_noteAfterTouch(p, ch, d[1], d[2]);
        return;
    case 0xB0:
        if(len >= 3)
            kvl_rt_controllerChange(p, ch, d[1], d[2]);
        return;
    case 0xC0:
        if(len >= 2)
            kvl_rt_patchChange(p, ch, d[1]);
        return;
    case 0xD0:
        if(len >= 2)
            kvl_rt_channelAfterTouch(p, ch, d[1]);
        return;
    case 0xE0:
        if(len >= 3)
            kvl_rt_pitchBendML(p, ch, d[2], d[1]);
        return;
    default:
        break;
    }
    switch(st)
    {
    case 0xF0:
        kvl_rt_systemExclusive(p, d, len);
        return;
    case 0xFC: // stop: nothing may keep sounding
        kvl_panic(p);
        return;
    case 0xFF: // system reset
        kvl_rt_resetState(p);
        return;
    default: // clock, start, continue, active sensing, system common
        return;
    }
}

// Puts the recorded channel state into a fresh player, held notes last.
inline void replayShadow(KVL_Player *p, const ChannelShadow &s)
{
    for(uint8_t c = 0; c < 16; ++c)
    {
        const ChannelShadow::Chan &ch = s.ch[c];
        if(ch.ctl[0] >= 0)
            kvl_rt_bankChangeMSB(p, c, (uint8_t)ch.ctl[0]);
        if(ch.ctl[32] >= 0)
            kvl_rt_bankChangeLSB(p, c, (uint8_t)ch.ctl[32]);
        if(ch.program >= 0)
            kvl_rt_patchChange(p, c, (uint8_t)ch.program);
        // Data entry and parameter numbers are left out: replayed alone they
        // would land on whatever parameter came last.
        for(int k = 1; k < 120; ++k)
            if(k != 32 && k != 6 && k != 38 && (k < 96 || k > 101) && ch.ctl[k] >= 0)
                kvl_rt_controllerChange(p, c, (uint8_t)k, (uint8_t)ch.ctl[k]);
        kvl_rt_pitchBendML(p, c, ch.bendMsb, ch.bendLsb);
        for(int n = 0; n < 128; ++n)
            if(ch.velocity[n])
                kvl_rt_noteOn(p, c, (uint8_t)n, ch.velocity[n]);
    }
}

} // namespace fmplay

#endif
