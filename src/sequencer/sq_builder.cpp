// SPDX-License-Identifier: MIT
// SqSongBuilder over the sequencer's song model.
#include "sq_builder.hpp"

#include "sq_sequencer.hpp"

#include <cstring>

// Passes a format reader's calls on to the sequencer it was built over, so the song grows in m_seq
// itself. Tracks are set up first, because rows are stored by track index; a row takes its events
// before it is appended, and the time line comes last. readEventStream covers the way from track
// setup to time line in one call, for input that is a bare SMF event stream.
void SqSongBuilder::setFormat(uint32_t format) { m_seq.format = format; }
void SqSongBuilder::setTrackLayout(uint32_t smfFormat) { m_seq.smfFormat = smfFormat; }
bool SqSongBuilder::beginTracks(size_t trackCount) { return m_seq.buildSmfSetupReset(trackCount); }
bool SqSongBuilder::reserveEvents(size_t count) { return m_seq.eventBank.reserve(count); }
bool SqSongBuilder::reserveData(size_t bytes) { return m_seq.dataBank.reserve(bytes); }

void SqSongBuilder::setTiming(const Tempo_t &invDeltaTicks, const Tempo_t &tempo)
{
    m_seq.invDeltaTicks = invDeltaTicks;
    m_seq.tempo = tempo;
}

bool SqSongBuilder::addEvent(MidiTrackRow &row, const MidiEvent &evt)
{
    return m_seq.addEventToBank(row, evt);
}

bool SqSongBuilder::appendRow(size_t track, const MidiTrackRow &row)
{
    return m_seq.trackData[track].push_back(row);
}

void SqSongBuilder::closeTrack(size_t track) { m_seq.initTracksBegin(track); }

bool SqSongBuilder::finish(const SqTempoList &tempos, uint64_t loopStartTicks, uint64_t loopEndTicks)
{
    // The out-of-memory text is set only if the time line fails; the short circuit skips it on
    // success.
    return m_seq.buildTimeLine(tempos, loopStartTicks, loopEndTicks) || m_seq.failOutOfMemory();
}

uint32_t SqSongBuilder::imfRate() const { return m_seq.getImfRate(); }
uint32_t SqSongBuilder::musRate() const { return m_seq.getMusRate(); }
ErrString &SqSongBuilder::error() { return m_seq.errorString; }
bool SqSongBuilder::failOutOfMemory() { return m_seq.failOutOfMemory(); }

bool SqSongBuilder::readEventStream(FileAndMemReader &fr)
{
    const std::string &path = fr.fileName();
    const size_t fsize = fr.fileSize();
    const size_t pos = fr.tell();
    // A position at or past the end gives 0; the unsigned subtraction would wrap to a huge length.
    const size_t length = pos < fsize ? fsize - pos : 0;
    if(length == 0)
    {
        m_seq.errorString.set(path.c_str());
        m_seq.errorString.append(": Empty track data");
        return false;
    }

    if(!m_seq.buildSmfSetupReset(1))
        return false;
    // An estimate from the input size: 5600 bytes reserve 5600 / 56 + 16 = 116 events.
    if(!m_seq.eventBank.reserve(length / 56 + 16) || !m_seq.dataBank.reserve(1000))
        return m_seq.failOutOfMemory();

    KorvelSequencer::TempoList tempos;
    LoopPointParseState loopState;
    // Both loop ticks start at 0, which the time line takes as no loop.
    std::memset(&loopState, 0, sizeof(loopState));
    if(!m_seq.smf_buildOneTrack(fr, 0, length, tempos, loopState))
    {
        m_seq.errorString.set(path.c_str());
        m_seq.errorString.append(": MIDI data parsing error has occurred!\n");
        m_seq.errorString.append(m_seq.parsingErrorsString.c_str());
        return false;
    }
    if(!m_seq.installLoop(loopState))
        return m_seq.failOutOfMemory();
    if(!m_seq.buildTimeLine(tempos, loopState.loopStartTicks, loopState.loopEndTicks))
        return m_seq.failOutOfMemory();
    return true;
}
