// SPDX-License-Identifier: MIT
// fmplay's audio side: the SDL callback that owns the player while the
// device runs, and what it shares with the main thread (commands in, retired
// players, applied events and a status record out), all without locks.
#ifndef FMPLAY_AUDIO_H
#define FMPLAY_AUDIO_H

#include <korvel.h>

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fmplay_rt.h"

namespace fmplay
{

class Audio;
// What the callback renders with; the device opens first, to learn its rate.
inline std::atomic<Audio *> g_audio{nullptr};
inline std::atomic<uint64_t> g_idleFrames{0}; // played before there was a player

// ---------------------------------------------------------------- status

struct Status
{
    double position = 0, length = 0, tempo = 1;
    bool loop = false, paused = false, atEnd = false;
    uint64_t frames = 0;
    uint32_t generation = 0; // counts the players taken over
    uint8_t activity[16] = {};
    char chans[23 * 100 + 1] = {};
};

// The audio thread writes, the main thread reads the latest whole record.
class StatusExchange
{
public:
    Status &back() { return bufs_[back_]; }
    void publish() { back_ = mid_.exchange(back_ | kDirty) & 3; }
    const Status *latest()
    {
        if(mid_.load() & kDirty)
            front_ = mid_.exchange(front_) & 3;
        return &bufs_[front_];
    }

private:
    static const int kDirty = 4;
    Status bufs_[3];
    std::atomic<int> mid_{1};
    int back_ = 0, front_ = 2;
};

// ---------------------------------------------------------------- audio

enum CmdKind
{
    C_Pause,
    C_Seek,     // relative seconds
    C_Tempo,    // absolute multiplier
    C_Loop,     // 0 or 1
    C_Swap,     // take over `player`
};

struct Command
{
    CmdKind kind;
    double value = 0;
    KVL_Player *player = nullptr;
};

struct Applied
{
    uint64_t arrivalNs, renderNs, frame;
    uint8_t data[3];
    uint8_t len;
};

class Audio
{
public:
    Audio(KVL_Player *p, bool midiMode, long rate, int maxFrames)
        : player_(p), midiMode_(midiMode), rate_(rate), maxFrames_(maxFrames),
          other_((size_t)maxFrames * 2), events_(kMaxEvents)
    {
        length_ = midiMode ? 0 : kvl_totalTimeLength(p);
    }

    SpscQueue<Command, 64> commands;
    SpscQueue<KVL_Player *, 16> retired;
    SpscQueue<MidiEvent, 1024> midi[2]; // raw input, RtMidi
    SpscQueue<Applied, 4096> applied;
    StatusExchange status;
    std::atomic<unsigned> droppedEvents{0};

    KVL_Player *player() const { return player_; } // only while the device is stopped

    static void callback(void *, Uint8 *stream, int len)
    {
        Audio *a = g_audio.load(std::memory_order_acquire);
        if(!a) // the device runs before the player is made
        {
            std::memset(stream, 0, (size_t)len);
            g_idleFrames.fetch_add((uint64_t)(len / 4), std::memory_order_relaxed);
            return;
        }
        int16_t *out = reinterpret_cast<int16_t *>(stream);
        int frames = len / 4;
        while(frames > 0)
        {
            const int n = std::min(frames, a->maxFrames_);
            a->run(out, n);
            out += 2 * n;
            frames -= n;
        }
    }

private:
    static const size_t kMaxEvents = 512;
    struct Pending
    {
        MidiEvent ev;
        int offset;
    };

    void run(int16_t *out, int frames)
    {
        const uint64_t now = nowNs();
        const uint64_t period = (uint64_t)((double)frames * 1e9 / (double)rate_);
        if(prevNs_ == 0)
        {
            prevNs_ = now > period ? now - period : 0;
            frames_ = g_idleFrames.load(std::memory_order_relaxed); // frame numbers are the device's
        }

        KVL_Player *incoming = nullptr;
        int ramp = 0; // -1 fade out, +1 fade in
        Command c;
        while(commands.pop(c))
        {
            switch(c.kind)
            {
            case C_Pause:
                if(!midiMode_)
                {
                    paused_ = !paused_;
                    ramp = paused_ ? -1 : +1;
                }
                break;
            case C_Seek:
                if(!midiMode_)
                {
                    double t = kvl_positionTell(player_) + c.value;
                    // Past the end would start the song again: stop at its end instead.
                    t = std::max(0.0, std::min(t, length_ - 0.001));
                    kvl_positionSeek(player_, t);
                    ended_ = false;
                }
                break;
            case C_Tempo:
                kvl_setTempo(player_, c.value);
                tempo_ = c.value;
                break;
            case C_Loop:
                kvl_setLoopEnabled(player_, c.value != 0);
                loop_ = c.value != 0;
                break;
            case C_Swap:
                if(incoming)
                    retire(incoming);
                incoming = c.player;
                break;
            }
        }

        // Events, placed at the frame they arrived one buffer ago.
        size_t count = 0;
        for(auto &q : midi)
        {
            while(count < kMaxEvents && q.pop(events_[count].ev))
            {
                const uint64_t ns = events_[count].ev.ns;
                double off = ns <= prevNs_ ? 0.0 : (double)(ns - prevNs_) * (double)rate_ / 1e9;
                events_[count].offset = (int)std::min(off, (double)(frames - 1));
                ++count;
            }
        }
        // Insertion sort, stable and without the buffer std::stable_sort may
        // allocate; each queue comes in order already.
        for(size_t i = 1; i < count; ++i)
            for(size_t j = i; j > 0 && events_[j - 1].offset > events_[j].offset; --j)
                std::swap(events_[j - 1], events_[j]);

        const bool silent = paused_ && ramp == 0;
        if(silent)
            std::memset(out, 0, (size_t)frames * 4);
        else
            render(player_, out, frames, count, true);

        if(incoming)
        {
            if(midiMode_)
                replayShadow(incoming, shadow_);
            else
            {
                kvl_setTempo(incoming, tempo_);
                kvl_setLoopEnabled(incoming, loop_);
            }
            int16_t *b = other_.data();
            if(silent)
                std::memset(b, 0, (size_t)frames * 4);
            else
                render(incoming, b, frames, count, false);
            // A crossfade over the buffer: no gap, no click.
            for(int i = 0; i < frames; ++i)
            {
                const float w = (float)i / (float)frames;
                for(int k = 0; k < 2; ++k)
                {
                    const float v = (float)out[2 * i + k] * (1.0f - w) + (float)b[2 * i + k] * w;
                    out[2 * i + k] = (int16_t)std::lrint(v);
                }
            }
            retire(player_);
            player_ = incoming;
            ended_ = false;
            length_ = midiMode_ ? 0 : kvl_totalTimeLength(player_);
            ++generation_;
        }

        if(ramp != 0)
            for(int i = 0; i < frames; ++i)
            {
                float w = (float)i / (float)frames;
                if(ramp < 0)
                    w = 1.0f - w;
                out[2 * i] = (int16_t)std::lrint(out[2 * i] * w);
                out[2 * i + 1] = (int16_t)std::lrint(out[2 * i + 1] * w);
            }

        for(size_t i = 0; i < count; ++i)
        {
            const MidiEvent &e = events_[i].ev;
            Applied ap;
            ap.arrivalNs = e.ns;
            ap.frame = frames_ + (uint64_t)events_[i].offset;
            ap.renderNs = now + (uint64_t)((double)events_[i].offset * 1e9 / (double)rate_);
            ap.len = (uint8_t)std::min<size_t>(e.len, 3);
            std::memcpy(ap.data, e.data, ap.len);
            if(!applied.push(ap))
                droppedEvents.fetch_add(1);
        }

        Status &s = status.back();
        s.frames = frames_ + (uint64_t)frames;
        s.paused = paused_;
        s.tempo = tempo_;
        s.loop = loop_;
        s.generation = generation_;
        s.length = length_;
        s.position = midiMode_ ? (double)s.frames / (double)rate_ : kvl_positionTell(player_);
        s.atEnd = ended_;
        char attrs[sizeof(s.chans)];
        kvl_describeChannels(player_, s.chans, attrs, sizeof(s.chans));
        std::memset(s.activity, 0, sizeof(s.activity));
        for(size_t i = 0; s.chans[i]; ++i)
            if(s.chans[i] != '-')
                ++s.activity[attrs[i] & 0x0F];
        status.publish();

        frames_ += (uint64_t)frames;
        prevNs_ = now;
    }

    // The song, or the events split in at their frames.
    void render(KVL_Player *p, int16_t *out, int frames, size_t count, bool record)
    {
        if(!midiMode_)
        {
            const int got = std::max(0, kvl_play(p, 2 * frames, out));
            if(got < 2 * frames)
            {
                std::memset(out + got, 0, (size_t)(2 * frames - got) * 2);
                if(record)
                    ended_ = true; // a short render is the song's true end, past its last event
            }
            return;
        }
        int cur = 0;
        for(size_t i = 0; i < count; ++i)
        {
            const int at = events_[i].offset;
            if(at > cur)
            {
                kvl_generate(p, 2 * (at - cur), out + 2 * cur);
                cur = at;
            }
            applyMidi(p, events_[i].ev.data, events_[i].ev.len);
            if(record)
                shadow_.record(events_[i].ev.data, events_[i].ev.len);
        }
        if(cur < frames)
            kvl_generate(p, 2 * (frames - cur), out + 2 * cur);
    }

    void retire(KVL_Player *p)
    {
        // Closing frees memory: the main thread does it. A full queue (never
        // seen: it drains every 10 ms) would leak the player, not block.
        retired.push(p);
    }

    KVL_Player *player_;
    bool midiMode_;
    long rate_;
    int maxFrames_;
    std::vector<int16_t> other_;
    std::vector<Pending> events_;
    ChannelShadow shadow_;
    double length_ = 0;
    double tempo_ = 1.0;
    bool loop_ = false;
    bool paused_ = false;
    bool ended_ = false;
    uint64_t prevNs_ = 0;
    uint64_t frames_ = 0;
    uint32_t generation_ = 0;
};


} // namespace fmplay

#endif
