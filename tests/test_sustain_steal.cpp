// SPDX-License-Identifier: MIT
// Notes under a sustain pedal that holds more notes than there are voices:
// a new note must still sound. Drop-one: a note's share of the output is the
// difference between renders with and without it.
#include <gtest/gtest.h>

#include <korvel.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
const long kRate = 44100;

struct Ev
{
    long frame;
    int kind; // 0 on, 1 off, 2 controller
    int a, b;
};

// The pedal goes down, 60 notes are struck and released one after another
// (the pedal holds them all), then three new notes sound for a second each.
std::vector<Ev> pedalPassage(int program, int dropKey)
{
    std::vector<Ev> ev;
    ev.push_back({0, 3, program, 0});
    ev.push_back({0, 2, 64, 127});
    long f = 100;
    for(int i = 0; i < 60; ++i)
    {
        const int key = 36 + (i * 7) % 48;
        ev.push_back({f, 0, key, 90});
        ev.push_back({f + kRate / 20, 1, key, 0});
        f += kRate / 10;
    }
    for(int key : {40, 50, 60})
    {
        if(key != dropKey)
        {
            ev.push_back({f, 0, key + 1, 100});
            ev.push_back({f + kRate, 1, key + 1, 0});
        }
        f += kRate / 4;
    }
    ev.push_back({f + kRate * 2, 2, 64, 0});
    std::stable_sort(ev.begin(), ev.end(), [](const Ev &x, const Ev &y) { return x.frame < y.frame; });
    return ev;
}

std::vector<short> render(const std::vector<Ev> &ev, int chips, long frames, int allocMode)
{
    KVL_Player *p = kvl_init(kRate);
    kvl_setNumChips(p, chips);
    kvl_setChannelAllocMode(p, allocMode);
    std::vector<short> out((size_t)frames * 2);
    long done = 0;
    size_t e = 0;
    while(done < frames)
    {
        while(e < ev.size() && ev[e].frame <= done)
        {
            const Ev &x = ev[e++];
            switch(x.kind)
            {
            case 0: kvl_rt_noteOn(p, 0, (uint8_t)x.a, (uint8_t)x.b); break;
            case 1: kvl_rt_noteOff(p, 0, (uint8_t)x.a); break;
            case 2: kvl_rt_controllerChange(p, 0, (uint8_t)x.a, (uint8_t)x.b); break;
            case 3: kvl_rt_patchChange(p, 0, (uint8_t)x.a); break;
            }
        }
        const long until = e < ev.size() ? ev[e].frame : frames;
        const long n = (until < frames ? until : frames) - done;
        if(n > 0)
            kvl_generate(p, (int)(2 * n), out.data() + 2 * done);
        done += n;
    }
    kvl_close(p);
    return out;
}

double energy(const std::vector<short> &a, long from, long to)
{
    double e = 0;
    for(long i = 2 * from; i < 2 * to && i < (long)a.size(); ++i)
        e += (double)a[(size_t)i] * a[(size_t)i];
    return e;
}

double dropOneDb(const std::vector<short> &all, const std::vector<short> &without, long from, long to)
{
    std::vector<short> diff(all.size());
    for(size_t i = 0; i < all.size(); ++i)
        diff[i] = (short)std::max(-32768, std::min(32767, (int)all[i] - (int)without[i]));
    return 10.0 * std::log10((energy(diff, from, to) + 1.0) / (energy(all, from, to) + 1.0));
}
} // namespace

TEST(SustainPedal, NewNotesSoundWhenThePedalHoldsEveryVoice)
{
    const long start = 100 + 60 * (kRate / 10);
    const long frames = start + 3 * kRate;
    for(int program : {0, 19, 48})
        for(int mode : {KORVEL_ChanAlloc_AUTO, KORVEL_ChanAlloc_OffDelay, KORVEL_ChanAlloc_SameInst,
                        KORVEL_ChanAlloc_AnyReleased})
        {
            const std::vector<short> all = render(pedalPassage(program, -1), 2, frames, mode);
            int k = 0;
            for(int key : {40, 50, 60})
            {
                const std::vector<short> without = render(pedalPassage(program, key), 2, frames, mode);
                const long from = start + k * (kRate / 4), to = from + kRate / 4;
                const double db = dropOneDb(all, without, from, to);
                EXPECT_GT(db, -15.0) << "program " << program << ", mode " << mode << ", key " << key;
                ++k;
            }
        }
}

// Which voice a new note takes when one chip's 18 voices are all held: a
// voice only the pedal holds before a held key, the oldest first, and of
// two of about one age the quieter.
TEST(SustainPedal, WhichHeldVoiceGivesWay)
{
    struct Case
    {
        const char *name;
        int heldKeyIndex; // this note's key stays down (-1: none)
        int quietIndex;   // this note is struck softly (-1: none)
        int victim;       // the note whose voice the new note takes
    };
    const Case cases[] = {
        {"oldest first", -1, -1, 0},
        {"quieter of two of about one age", -1, 1, 1},
        {"a held key stays", 0, -1, 1},
    };
    for(const Case &c : cases)
    {
        KVL_Player *p = kvl_init(kRate);
        kvl_setNumChips(p, 1);
        struct Log { int channelOf[128]; } log;
        for(int &ch : log.channelOf)
            ch = -1;
        kvl_setNoteHook(p, [](void *u, int chipChannel, int note, int, int pressure, double) {
            if(pressure > 0 && note >= 0 && note < 128)
                static_cast<Log *>(u)->channelOf[note] = chipChannel;
        }, &log);
        std::vector<short> buf(2 * 882);
        kvl_rt_controllerChange(p, 0, 64, 127);
        const int voices = 18;
        int channelOf[voices];
        for(int i = 0; i < voices; ++i)
        {
            const int key = 40 + i;
            kvl_rt_noteOn(p, 0, (uint8_t)key, (uint8_t)(i == c.quietIndex ? 10 : 100));
            kvl_generate(p, (int)buf.size(), buf.data()); // 20 ms apart
            if(i != c.heldKeyIndex)
                kvl_rt_noteOff(p, 0, (uint8_t)key);
            channelOf[i] = log.channelOf[key];
        }
        kvl_rt_noteOn(p, 0, 100, 100);
        kvl_generate(p, (int)buf.size(), buf.data()); // past the taken voice's fade
        EXPECT_EQ(log.channelOf[100], channelOf[c.victim]) << c.name;
        kvl_close(p);
    }
}

// A taken voice fades out rather than changing timbre at full level: around
// the moments voices are taken, the output's second difference (where a
// click shows) stays within what the notes' own attacks give elsewhere.
TEST(SustainPedal, TakenVoicesDoNotClick)
{
    for(int program : {0, 48})
    {
        KVL_Player *p = kvl_init(kRate);
        kvl_setNumChips(p, 2);
        kvl_rt_patchChange(p, 0, (uint8_t)program);
        kvl_rt_controllerChange(p, 0, 64, 127);
        std::vector<short> out, buf(2 * 2205);
        std::vector<long> taken;
        for(int i = 0; i < 120; ++i)
        {
            const int key = 36 + (i * 7) % 48;
            if(i >= 36) // every voice is held from here on
                taken.push_back((long)out.size() / 2);
            kvl_rt_noteOn(p, 0, (uint8_t)key, 100);
            kvl_generate(p, (int)buf.size(), buf.data());
            out.insert(out.end(), buf.begin(), buf.end());
            kvl_rt_noteOff(p, 0, (uint8_t)key);
            kvl_generate(p, (int)buf.size(), buf.data());
            out.insert(out.end(), buf.begin(), buf.end());
        }
        kvl_close(p);
        const long frames = (long)out.size() / 2;
        std::vector<char> nearTaken((size_t)frames, 0);
        for(long f : taken)
            for(long k = f; k < f + 200 && k < frames; ++k)
                nearTaken[(size_t)k] = 1;
        double nearMax = 0, elsewhereMax = 0;
        for(long k = 2; k < frames; ++k)
        {
            const double d2 = std::fabs((double)out[2 * k] - 2.0 * out[2 * k - 2] + out[2 * k - 4]);
            double &m = nearTaken[(size_t)k] ? nearMax : elsewhereMax;
            m = std::max(m, d2);
        }
        EXPECT_LE(nearMax, 1.5 * elsewhereMax) << "program " << program;
    }
}
