// SPDX-License-Identifier: MIT
// Hooks shared by the whole-library fuzz harnesses: every callback folds
// its arguments into a sum, so that nothing it is handed goes unread.
#ifndef KORVEL_FUZZ_HOOKS_H
#define KORVEL_FUZZ_HOOKS_H

#include <korvel.h>

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

struct Sink
{
    uint64_t sum;
};

// Formatting every debug message checks that its arguments fit its format.
void debug(void *u, const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    static_cast<Sink *>(u)->sum += (uint8_t)text[0];
}

void rawEvent(void *u, uint8_t type, uint8_t subtype, uint8_t channel, const uint8_t *data, size_t len)
{
    Sink *s = static_cast<Sink *>(u);
    s->sum += type + subtype + channel;
    for(size_t i = 0; i < len; ++i)
        s->sum += data[i];
}

void note(void *u, int chipChannel, int noteNum, int instrument, int pressure, double bend)
{
    static_cast<Sink *>(u)->sum += (uint64_t)(chipChannel + noteNum + instrument + pressure) + (bend != 0.0);
}

void touchText(Sink &s, const char *text)
{
    s.sum += std::strlen(text);
}

uint32_t hashOf(const uint8_t *data, size_t size)
{
    uint32_t h = 2166136261u;
    for(size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

// Tempos a run switches to, the odd ones included.
const double kFuzzTempos[] = {2.0, 0.5, 8.0, 0.0, -1.0, NAN, 1000.0, 1.0};

// The later part of a run: a seek up to a quarter past the end of the song,
// more play, a tempo taken from the input, more play.
template <class Play>
void seekAndRetempo(KVL_Player *p, uint32_t h, Play play)
{
    kvl_positionSeek(p, kvl_totalTimeLength(p) * (double)(h & 0xFF) / 204.0);
    play();
    kvl_setTempo(p, kFuzzTempos[(h >> 11) & 7]);
    play();
}

} // namespace

#endif
