// SPDX-License-Identifier: MIT
// The song face (korvel_song.hpp): forwards to the sequencer.
#include "korvel_song.hpp"
#include "korvel_midiplay.hpp"
#include "korvel_sequencer.hpp"

// Gives the host its controls over the loaded song by handing KvlSong calls on to the player's
// sequencer. song() builds that object from the sequencer and its callback interface, which become
// m_seq and m_rt here. Transport, titles, markers and track switches go through m_seq, and
// position() adds a clamp of its own. Event, loop and debug hooks are written straight into m_rt's
// slots instead, while the trigger hook goes to the sequencer.
KvlSong MIDIplay::song() { return KvlSong(*sequencer, *sequencerInterface); }

void KvlSong::setModeEMIDI(bool on) { m_seq.setModeEMIDI(on); }
void KvlSong::setLoopEnabled(bool on) { m_seq.setLoopEnabled(on); }
void KvlSong::setLoopCount(int count) { m_seq.setLoopsCount(count); }
void KvlSong::setLoopHooksOnly(bool on) { m_seq.setLoopHooksOnly(on); }
void KvlSong::selectSong(int number) { m_seq.setSongNum(number); }
int KvlSong::songCount() const { return m_seq.getSongsCount(); }
void KvlSong::setMusRate(uint32_t hz) { m_seq.setMusRate(hz); }
void KvlSong::setImfRate(uint32_t hz) { m_seq.setImfRate(hz); }
void KvlSong::setTempo(double tempo) { m_seq.setTempo(tempo); }

double KvlSong::length() const { return m_seq.timeLength(); }
double KvlSong::loopStart() const { return m_seq.getLoopStart(); }
double KvlSong::loopEnd() const { return m_seq.getLoopEnd(); }
bool KvlSong::atEnd() const { return m_seq.positionAtEnd(); }

double KvlSong::position() const
{
    // A tail that rings on past the reported length stays at its end there
    // (a seek to a time past the length would start the song again).
    const double t = m_seq.tell(), length = m_seq.timeLength();
    // Both conditions are needed: before the end the raw time passes through, even if it is above
    // the length. At the end, a tell() of 61.5 with a length of 60 reports 60, and a tell() of 59
    // stays 59.
    return m_seq.positionAtEnd() && t > length ? length : t;
}

const char *KvlSong::title() const { return m_seq.getMusicTitle(); }
const char *KvlSong::copyright() const { return m_seq.getMusicCopyright(); }
size_t KvlSong::trackTitleCount() const { return m_seq.getTrackTitles().size(); }
const char *KvlSong::trackTitle(size_t index) const { return m_seq.getTrackTitle(index); }
size_t KvlSong::markerCount() const { return m_seq.getMarkers().size(); }

// The index must be below markerCount(), because the entries are read by plain subscript with no
// check here.
KVL_MarkerEntry KvlSong::marker(size_t index) const
{
    KVL_MarkerEntry marker;
    marker.label = m_seq.getMarkerLabel(index);
    marker.posTime = m_seq.getMarkers()[index].posTime;
    marker.posTicks = m_seq.getMarkers()[index].posTicks;
    return marker;
}

size_t KvlSong::trackCount() const { return m_seq.getTrackCount(); }
void KvlSong::setSoloTrack(size_t track) { m_seq.setSoloTrack(track); }
bool KvlSong::setTrackEnabled(size_t track, bool on) { return m_seq.setTrackEnabled(track, on); }
bool KvlSong::setChannelEnabled(size_t channel, bool on) { return m_seq.setChannelEnabled(channel, on); }

namespace
{
// Hook is deduced from both the slot and the new hook, so a callback of another signature does not
// compile. The callback and its user pointer are replaced together.
template <class Hook>
void setSlot(Hook &slot, void *&slotUser, Hook hook, void *user)
{
    slot = hook;
    slotUser = user;
}
} // namespace

void KvlSong::setEventHook(EventHook h, void *u) { setSlot(m_rt.onEvent, m_rt.onEvent_userData, h, u); }
void KvlSong::setLoopEndHook(LoopHook h, void *u) { setSlot(m_rt.onLoopEnd, m_rt.onLoopEnd_userData, h, u); }
void KvlSong::setLoopStartHook(LoopHook h, void *u)
{
    setSlot(m_rt.onLoopStart, m_rt.onLoopStart_userData, h, u);
}

void KvlSong::setDebugMessageHook(MessageHook h, void *u)
{
    setSlot(m_rt.onDebugMessage, m_rt.onDebugMessage_userData, h, u);
}

void KvlSong::setTriggerHook(TriggerHook hook, void *user) { m_seq.setTriggerHandler(hook, user); }
