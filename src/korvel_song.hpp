// SPDX-License-Identifier: MIT
// The engine's face of the loaded song: playback controls, the rates of the
// formats that carry none, metadata and the sequencer's hooks. The C layer
// reaches the sequencer only through it.
#ifndef KORVEL_SONG_HPP
#define KORVEL_SONG_HPP

#include "korvel.h"

#include <cstddef>
#include <cstdint>

class KorvelSequencer;
struct SQ_MidiRtInterface;

class KvlSong
{
public:
    KvlSong(KorvelSequencer &seq, SQ_MidiRtInterface &rt) : m_seq(seq), m_rt(rt) {}

    void setModeEMIDI(bool on);
    void setLoopEnabled(bool on);
    void setLoopCount(int count);
    void setLoopHooksOnly(bool on);
    void selectSong(int number);
    int songCount() const;
    void setMusRate(uint32_t hz);
    void setImfRate(uint32_t hz);
    void setTempo(double tempo);

    // Seconds; the loop points are -1 without a loop.
    double length() const;
    double loopStart() const;
    double loopEnd() const;
    double position() const; // at most the length once the song has ended
    bool atEnd() const;

    // Texts stay valid until the next load.
    const char *title() const;
    const char *copyright() const;
    size_t trackTitleCount() const;
    const char *trackTitle(size_t index) const;
    size_t markerCount() const;
    KVL_MarkerEntry marker(size_t index) const; // index < markerCount()

    size_t trackCount() const;
    void setSoloTrack(size_t track);
    bool setTrackEnabled(size_t track, bool on);
    bool setChannelEnabled(size_t channel, bool on);

    // Hooks the sequencer calls; the callbacks get `user` back.
    using EventHook = void (*)(void *user, uint8_t type, uint8_t subtype, uint8_t channel,
                               const uint8_t *data, size_t len);
    using MessageHook = void (*)(void *user, const char *fmt, ...);
    using LoopHook = void (*)(void *user);
    using TriggerHook = void (*)(void *user, unsigned trigger, size_t track);
    void setEventHook(EventHook hook, void *user);
    void setDebugMessageHook(MessageHook hook, void *user);
    void setLoopStartHook(LoopHook hook, void *user);
    void setLoopEndHook(LoopHook hook, void *user);
    void setTriggerHook(TriggerHook hook, void *user);

private:
    KorvelSequencer &m_seq;
    SQ_MidiRtInterface &m_rt;
};

#endif // KORVEL_SONG_HPP
