// SPDX-License-Identifier: MIT
// The narrow face through which a format reader builds a song: the format
// numbers, the tracks and their rows of events, the tick timing, the tempo
// list and loop points that make the time line, and the error text. A reader
// sees this and the event model (sq_model.hpp), not the sequencer.
#ifndef KORVEL_SQ_BUILDER_HPP
#define KORVEL_SQ_BUILDER_HPP

#include "sq_model.hpp"

class KorvelSequencer;

class SqSongBuilder
{
public:
    explicit SqSongBuilder(KorvelSequencer &seq) : m_seq(seq) {}
    SqSongBuilder(const SqSongBuilder &) = delete;
    SqSongBuilder &operator=(const SqSongBuilder &) = delete;

    // What the song is: an SQ_FileFormats number and, for MIDI-like songs,
    // the SMF track layout (0: one track, 1: parallel tracks).
    void setFormat(uint32_t format);
    void setTrackLayout(uint32_t smfFormat);

    // Drops the current song for `trackCount` empty tracks (false: out of
    // memory, error set).
    bool beginTracks(size_t trackCount);
    bool reserveEvents(size_t count);
    bool reserveData(size_t bytes);
    // Seconds per delta tick and per quarter-note tick, as exact fractions.
    void setTiming(const Tempo_t &invDeltaTicks, const Tempo_t &tempo);

    // A row gathers the events of one tick of one track: add its events,
    // then its delay and tick, then append it to the track.
    bool addEvent(MidiTrackRow &row, const MidiEvent &evt);
    bool appendRow(size_t track, const MidiTrackRow &row);
    // The track's rows are all in: playback starts at its first.
    void closeTrack(size_t track);
    // The SMF event stream from the reader position to the end of the input
    // becomes track 0 with its own tempo and loop events (false, error set).
    bool readEventStream(FileAndMemReader &fr);
    // The time line from the tempo changes and the loop ticks (0, 0: none);
    // false: out of memory, error set.
    bool finish(const SqTempoList &tempos, uint64_t loopStartTicks, uint64_t loopEndTicks);

    // The host's tick rate for IMF files (0: by the file name).
    uint32_t imfRate() const;
    // The host's tick rate for MUS files (0: the default).
    uint32_t musRate() const;

    ErrString &error();
    bool failOutOfMemory();

private:
    KorvelSequencer &m_seq;
};

#endif // KORVEL_SQ_BUILDER_HPP
