// SPDX-License-Identifier: MIT
// The render loops: the song, or the real-time iterators alone, advanced in
// steps of whole frames; each step's mix goes to the host's sink.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_sequencer.hpp"

#include <cstring>

namespace
{

// The tail after the song's last event plays until the mix has stayed within
// +-kTailQuietLevel (about -60 dBFS) for kTailQuietSeconds, at most
// kTailMaxSeconds. The mix is what the listener hears, whatever the emulator
// or output filter, and a release too slow to ever reach the chip's full
// attenuation still ends once it is inaudible. Released voices leave a
// residue of up to about 24 on the chips (one-sided, a step per operator),
// which must count as quiet.
const int32_t kTailQuietLevel = 32;
const double kTailQuietSeconds = 0.1;
const double kTailMaxSeconds = 4.0;

void countTail(MIDIplay::RenderClock &clock, const int32_t *mix, int64_t frames)
{
    clock.tailFrames += frames;
    for(int64_t j = 0; j < frames; ++j)
    {
        const int32_t l = mix[2 * j], r = mix[2 * j + 1];
        if(l >= -kTailQuietLevel && l <= kTailQuietLevel && r >= -kTailQuietLevel && r <= kTailQuietLevel)
            ++clock.tailQuietFrames;
        else
            clock.tailQuietFrames = 0;
    }
}

// Asked at step boundaries only, so the end falls on the same frame whatever
// the call sizes. No wait and nothing rendered: no song, or one that ended
// before it began.
bool tailOver(const MIDIplay::RenderClock &clock)
{
    const double rate = (double)clock.sampleRate;
    if(clock.tailFrames == 0)
        return clock.pendingDelay <= 0.0;
    return (double)clock.tailQuietFrames >= kTailQuietSeconds * rate ||
           (double)clock.tailFrames >= kTailMaxSeconds * rate;
}

} // namespace

// What is mixed at once: the rest of the step, within the samples still
// wanted, the mix buffer and the next retrigger gap.
int64_t MIDIplay::stretchFrames(int64_t stepFrames, int32_t remaining) const
{
    int64_t f = stepFrames;
    if(f > remaining / 2)
        f = remaining / 2;
    if(f > kRenderStepFrames)
        f = kRenderStepFrames;
    const int64_t toRetrigger = framesToRetrigger();
    return f > toRetrigger ? toRetrigger : f;
}

// Mixes `frames` frames of every chip (through the output filter) into
// outBuf and hands them to the sink, which stores up to n - written samples.
int32_t MIDIplay::renderStep(int32_t frames, RenderSink &sink, int32_t written, int32_t n)
{
    if(frames <= 0)
        return 0;
    int32_t *mix = outBuf;
    std::memset(mix, 0, sizeof(int32_t) * 2 * (size_t)frames);
    synth->mixChips(mix, (size_t)frames);
    outFilter.process(mix, (size_t)frames);
    return sink.deliver(sink.context, mix, frames, written, n);
}

static const uint32_t kMaxEmptySteps = 4096;

// The song advances in steps that depend only on the song (at most maxDelay,
// ending at its next event). A step's events are played once all of its
// frames are rendered, also when that takes several calls: every event sounds
// at its own frame whatever the host's buffer sizes.
int32_t MIDIplay::renderSong(int32_t n, RenderSink &sink)
{
    drainRealTime(); // calls queued by hooks outside a render
    KorvelSequencer &seq = *sequencer;
    const double rate = (double)clock.sampleRate;

    int32_t remaining = n;
    int32_t written = 0;
    for(;;)
    {
        if(clock.skipSamples <= 0)
        {
            if(seq.positionAtEnd())
            {
                if(tailOver(clock))
                    return written;
                // Past the sequencer's own wait while still sounding.
                if(clock.pendingDelay <= 0.0)
                    clock.pendingDelay = clock.maxDelay;
            }
            else
                clock.tailFrames = clock.tailQuietFrames = 0;
            double step = clock.pendingDelay < clock.maxDelay ? clock.pendingDelay : clock.maxDelay;
            clock.pendingDelay -= step;
            double t = rate * step + clock.delayCarry;
            int64_t frames = (int64_t)t;
            clock.delayCarry = t - (double)frames;
            clock.skipSamples = 2 * frames;
            clock.stepTime = step;
        }

        const int64_t f = stretchFrames(clock.skipSamples / 2, remaining);
        int32_t got = renderStep((int32_t)f, sink, written, n);
        if(seq.positionAtEnd())
            countTail(clock, outBuf, f);
        remaining -= got;
        written += got;
        clock.skipSamples -= 2 * f;
        framesRendered(f);

        if(clock.skipSamples <= 0)
        {
            clock.skipSamples = 0;
            const double step = clock.stepTime;
            clock.pendingDelay = Tick(step, clock.minDelay);
            TickIterators(step);
            drainRealTime();
            // Nothing due yet the song goes on: the sequencer's freeze guard
            // fired and could not pay off its wait (a loop of no length at a
            // high tempo). Waiting one step keeps the call from spinning.
            if(clock.pendingDelay <= 0.0 && !seq.positionAtEnd())
                clock.pendingDelay = clock.maxDelay;
            // Steps far below a frame can be too small to move the song's
            // clock at all (a hostile file at a high tempo), which would spin
            // here for ever; real music never asks for thousands in a row.
            clock.emptySteps = f > 0 ? 0 : clock.emptySteps + 1;
            if(clock.emptySteps >= kMaxEmptySteps)
            {
                clock.emptySteps = 0;
                clock.pendingDelay = clock.maxDelay;
            }
        }
        if(remaining <= 0)
            return written;
    }
}

// Without a song the iterators (vibrato, arpeggio, note timers) run on a fixed
// grid of steps of maxDelay, carried across calls, so real-time events given
// between calls sound the same whatever the buffer sizes.
int32_t MIDIplay::renderRealTime(int32_t n, RenderSink &sink)
{
    drainRealTime(); // calls queued by hooks outside a render
    const double rate = (double)clock.sampleRate;
    int32_t remaining = n;
    int32_t written = 0;
    while(remaining > 0)
    {
        if(clock.iteratorFrames <= 0)
        {
            double t = rate * clock.maxDelay + clock.delayCarry;
            int64_t frames = (int64_t)t;
            clock.delayCarry = t - (double)frames;
            clock.iteratorFrames = frames > 0 ? frames : 1;
            clock.iteratorStep = clock.maxDelay;
        }
        const int64_t f = stretchFrames(clock.iteratorFrames, remaining);
        int32_t got = renderStep((int32_t)f, sink, written, n);
        remaining -= got;
        written += got;
        clock.iteratorFrames -= f;
        framesRendered(f);
        if(clock.iteratorFrames <= 0)
        {
            TickIterators(clock.iteratorStep);
            drainRealTime();
        }
    }
    return written;
}
