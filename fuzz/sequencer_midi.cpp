// SPDX-License-Identifier: MIT
// libFuzzer harness over the sequencer alone: loads the input as a music file
// from memory, plays it, seeks, changes the tempo and plays again, all with
// bounded song time, through a callback table that only counts calls.
#include "korvel_sequencer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Sink
{
    uint64_t calls;
    uint64_t bytes;
};

Sink *sink(void *u) { return static_cast<Sink *>(u); }
void noteOn(void *u, uint8_t, uint8_t, uint8_t) { sink(u)->calls++; }
void noteOff(void *u, uint8_t, uint8_t) { sink(u)->calls++; }
void noteTouch(void *u, uint8_t, uint8_t, uint8_t) { sink(u)->calls++; }
void chanTouch(void *u, uint8_t, uint8_t) { sink(u)->calls++; }
void control(void *u, uint8_t, uint8_t, uint8_t) { sink(u)->calls++; }
void patch(void *u, uint8_t, uint8_t) { sink(u)->calls++; }
void bend(void *u, uint8_t, uint8_t, uint8_t) { sink(u)->calls++; }
void sysex(void *u, const uint8_t *d, size_t n)
{
    // Touch the whole message so that ASan sees any bad range.
    for(size_t i = 0; i < n; ++i)
        sink(u)->bytes += d[i];
}
void meta(void *u, int, const uint8_t *d, size_t n) { sysex(u, d, n); }
void device(void *u, size_t, const char *d, size_t n) { sysex(u, reinterpret_cast<const uint8_t *>(d), n); }
size_t currentDevice(void *, size_t) { return 0; }
void opl(void *u, uint8_t, uint8_t) { sink(u)->calls++; }
void rawEvent(void *u, uint8_t, uint8_t, uint8_t, const uint8_t *d, size_t n) { sysex(u, d, n); }
void debug(void *u, const char *, ...) { sink(u)->calls++; }
void hook(void *u) { sink(u)->calls++; }
void trigger(void *u, unsigned, size_t) { sink(u)->calls++; }

void playSome(KorvelSequencer &seq, double seconds)
{
    for(double t = 0.0; t < seconds && !seq.positionAtEnd(); t += 0.05)
        seq.Tick(0.05, 1.0 / 44100.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Sink s;
    std::memset(&s, 0, sizeof(s));
    SQ_MidiRtInterface iface;
    std::memset(&iface, 0, sizeof(iface));
    iface.onEvent = rawEvent;
    iface.onEvent_userData = &s;
    iface.onDebugMessage = debug;
    iface.onDebugMessage_userData = &s;
    iface.onLoopStart = hook;
    iface.onLoopStart_userData = &s;
    iface.onLoopEnd = hook;
    iface.onLoopEnd_userData = &s;
    iface.onSongStart = hook;
    iface.onSongStart_userData = &s;
    iface.rtUserData = &s;
    iface.rt_noteOn = noteOn;
    iface.rt_noteOff = noteOff;
    iface.rt_noteAfterTouch = noteTouch;
    iface.rt_channelAfterTouch = chanTouch;
    iface.rt_controllerChange = control;
    iface.rt_patchChange = patch;
    iface.rt_pitchBend = bend;
    iface.rt_systemExclusive = sysex;
    iface.rt_metaEvent = meta;
    iface.rt_deviceSwitch = device;
    iface.rt_currentDevice = currentDevice;
    iface.rt_oplWrite = opl;

    KorvelSequencer seq;
    seq.setInterface(&iface);
    seq.setTriggerHandler(trigger, &s);
    // The low bits of the size pick the options, so that one corpus covers
    // looping and EMIDI without changing what the bytes mean.
    seq.setLoopEnabled((size & 1) != 0);
    seq.setModeEMIDI((size & 2) != 0);
    seq.setLoopsCount((int)(size & 4) - 1);
    seq.setDeviceMask((size & 8) ? 0x0006 : 0xFFFF);

    if(!seq.loadMIDI(data, size))
        return 0;

    for(size_t i = 0; i < seq.getMarkers().size(); ++i)
        s.bytes += (uint8_t)seq.getMarkerLabel(i)[0];
    s.bytes += (uint8_t)seq.getMusicTitle()[0];

    playSome(seq, 5.0);
    seq.seek(seq.timeLength() * 0.5, 1.0 / 44100.0);
    seq.setTempo(3.5);
    seq.setChannelEnabled(9, false);
    playSome(seq, 5.0);
    seq.rewind();
    seq.setTempo(0.5);
    playSome(seq, 1.0);
    return 0;
}
