// SPDX-License-Identifier: MIT
// Timed playback: walks the rows of all tracks by time, hands due events to
// the callback table and carries out loops, branches and state restoring.
#include "sq_sequencer.hpp"

#include <cstring>

// Drives playback in steps. Tick charges elapsed time against currentPosition.wait and runs
// processEvents until the next row lies in the future. processEvents sends the due rows through
// handleEvent, which notes loop and branch events as caught flags in a LoopState. handleLoopStart
// and handleLoopEnd turn those flags into counters that live for one step, and processLoopPoints
// acts on the counters by jumping to saved positions. rewind, seek and playStream are built on the
// same steps and share currentPosition, tempo and atEnd. kSongScope takes the place of a track
// index where a jump concerns the whole song.
static const size_t kSongScope = (size_t)-1;

// Returns the seconds until the next call is due. wait may go negative: that is overdue time, and
// because processEvents adds each row's length to it, lateness carries over and the song does not
// drift.
double KorvelSequencer::Tick(double s, double granularity)
{
    // Steps that take (next to) no time (broken tempo, tiny stack loops,
    // thousands of tracks) must not hang the host. The guard counts the work
    // of the steps still in debt, every track visited and every event
    // handled: past 1000000 units for each second of the tick (5000 at
    // least; some 50 times what the densest real songs need), one second
    // of waiting replaces the time still owed. Kept, the
    // debt would grow with every tick, and every later tick would spend the
    // whole guard on it, even once the tempo is back to normal.
    const double budget = s * 1000000.0;
    // For s = 0.01 the budget is 10000 units. With 16 tracks and 4 events a step, each overdue
    // step costs 21, so the guard trips on the 477th. The cap at 2000000000 keeps the value inside
    // a 32-bit long.
    long antiFreeze = budget > 5000.0 ? (budget < 2e9 ? (long)budget : 2000000000L) : 5000L;

    s *= tempoMultiplier;
    // A row due within half the granularity is played now, so rounding to the host's interval goes
    // to the nearer side.
    double g = granularity / 2.0;
    currentPosition.wait -= s;
    currentPosition.absTimePosition += s;

    if(currentPosition.wait <= g)
    {
        while(processEvents(false))
        {
            // The cut row leaves its track's delay at 0, so the step adds no time by itself.
            // Raising wait to kRowSliceSeconds is what makes the host come back a little later for
            // the rest.
            if(rowPending)
            {
                // The rest of a huge row: next time, not in this call.
                if(currentPosition.wait < kRowSliceSeconds)
                    currentPosition.wait = kRowSliceSeconds;
                break;
            }
            if(currentPosition.wait <= 0.0)
            {
                // The extra 1 makes a step cost something whatever it did, and the cap keeps the
                // conversion to long in range.
                antiFreeze -= (long)(stepWork < 1000000 ? stepWork : 1000000) + 1;
                if(antiFreeze <= 0)
                {
                    currentPosition.wait = 1.0;
                    stopTightLoops();
                    break;
                }
            }
            if(currentPosition.wait > g)
                break;
        }
    }
    // wait can still be negative when processEvents refuses to run at the end of the song; the
    // host is told 0 instead.
    return currentPosition.wait < 0.0 ? 0.0 : currentPosition.wait;
}

// What tripped the freeze guard is a loop far too short to play (a
// tempo of microseconds, a loop of a tick): no loop of the song loops any
// more, so the song goes on and every later tick stays cheap.
void KorvelSequencer::stopTightLoops()
{
    // With both flags already set there is nothing left to change, so the message is not logged
    // again.
    if(loop.invalidLoop && songTooShortToLoop)
        return;
    loop.invalidLoop = true;
    // invalidLoop concerns the loop events, while songTooShortToLoop makes processEvents end the
    // song instead of returning to loopBeginPosition.
    songTooShortToLoop = true;
    for(size_t t = 0; t < trackStates.size(); ++t)
        trackStates[t].loop.invalidLoop = true;
    debugMessage("== Loops stopped: they take next to no time (freeze guard) ==");
}

// True while the step has collected no loop or branch work. The counters are cleared when the next
// step begins, so processEvents may cut a row only while this holds.
static bool idleLoopWork(const LoopRuntimeState &rt)
{
    return rt.doLoopStart == 0 && rt.doStackStart == 0 && rt.doStackEnd == 0 && rt.doStackBreak == 0 &&
           rt.doBranch == 0 && !rt.gotLoopEventsInThisRow;
}

// Returns the event's data from the bank when bankSize is set, otherwise the inline bytes. The
// inline pointer refers to the event itself and is valid no longer than the event. A block outside
// the bank gives NULL and size 0.
static const uint8_t *eventPayload(const SQ_ByteArray &bank, const MidiEvent &e, size_t &size)
{
    if(e.bankSize != 0)
    {
        // Comparing with the space left after the offset avoids adding offset and size, a sum that
        // could wrap around and pass the test.
        if(e.bankOffset >= bank.size() || e.bankSize > bank.size() - e.bankOffset)
        {
            size = 0;
            return NULL;
        }
        size = e.bankSize;
        return bank.data() + e.bankOffset;
    }
    size = e.dataLength;
    return e.data;
}

// Prepares the entry one level above the current one but does not raise stackLevel;
// processLoopPoints does that after the row, when it also saves the start position.
void KorvelSequencer::handleStackBegin(LoopState &ls, const MidiEvent &evt, bool withId)
{
    // A jump back lands on the row that opened the loop, so its begin event arrives again.
    // Skipping it once keeps the running count and avoids opening a second level.
    if(ls.skipStackStart)
    {
        ls.skipStackStart = false;
        return;
    }
    int n = ls.stackLevel + 1;
    // Loops nested deeper than the stack (possible when several tracks open
    // song-wide loops) are not played.
    if(!ls.stack || n < 0 || n >= (int)LoopState::stackCapacity)
        return;
    uint8_t c = evt.data[0];
    // Entries up to level n must exist before one is filled. A level used before is not created
    // again, which is why the fields are set once more below.
    while(ls.stackDepth <= (size_t)n)
    {
        LoopStackEntry &e = ls.stack[ls.stackDepth++];
        e.loops = c;
        e.infinity = c == 0;
        e.start = e.end = 0;
        e.id = 0xFFFF;
        e.startPosition.clear();
    }
    LoopStackEntry &e = ls.stack[n];
    // A count of 0 means endless. Otherwise it is the total number of passes: 3 plays the section
    // three times, with two jumps back.
    e.loops = c;
    e.infinity = c == 0;
    // 0xFFFF marks a loop without an id; a real id is one byte and cannot collide with it.
    e.id = withId ? evt.data[1] : 0xFFFF;
    ls.caughtStackStart = true;
}

// Filters the event, reports it to the observer, then sends it to the synth callbacks and updates
// the track's state cache. Loop and branch events merely set flags here, since the position must
// not change while processEvents is still walking the row. status receives the last channel event
// type, or -1 once the track has ended.
void KorvelSequencer::handleEvent(size_t track, const MidiEvent &evt, int &status)
{
    MidiTrackState &S = trackStates[track];
    const SQ_MidiRtInterface *I = rtInterface;

    // A track for any device (no EMIDI designation, no HMI device list) is
    // never filtered here: with EMIDI off a mask changes nothing.
    if(deviceMask != DEV_ANY && S.deviceMask != DEV_ANY && (deviceMask & S.deviceMask) == 0)
        return;
    // In formats 0 and 1 a tempo event on track 0 sets the time for the whole song, so it must
    // pass even if track 0 is disabled or another track plays solo.
    bool trackZeroTempo = evt.type == MidiEvent::Special &&
                          (evt.subtype == MidiEvent::MetaTempoChange || evt.subtype == 0x55) &&
                          track == 0 && smfFormat <= 1;
    if(!trackZeroTempo)
    {
        if(soloTrack != SIZE_MAX && soloTrack != track)
            return;
        if(S.disabled)
            return;
    }

    // Larger types and subtypes are the sequencer's own and would be cut to a byte: DuratedNoteOn,
    // 0x109, would look like a NoteOn, 0x09. The observer is called before the mute test, so it
    // also sees notes of muted channels.
    if(I->onEvent && evt.type <= 0xFF && evt.subtype <= 0xFF)
    {
        size_t size;
        const uint8_t *p = eventPayload(dataBank, evt, size);
        I->onEvent(I->onEvent_userData, (uint8_t)evt.type, (uint8_t)evt.subtype, (uint8_t)evt.channel, p, size);
    }

    if(evt.type == MidiEvent::SongPosition || evt.type == MidiEvent::SongSelect)
        return;

    size_t channel = evt.channel;
    if(evt.type <= 0x0F)
    {
        // A device moves the track's channels by an offset, so tracks on different devices can use
        // the same channel numbers without meeting.
        if(I->rt_currentDevice)
            channel += I->rt_currentDevice(I->rtUserData, track);
        status = (int)evt.type;
    }
    // restoreTrackState sends the cached values to this channel; 0xFF there means that the track
    // has used none yet.
    if(S.state.lastChannel != (uint8_t)channel)
        S.state.lastChannel = (uint8_t)channel;

    uint8_t ch = (uint8_t)channel;
    // Muting goes by the event's own channel, before the device offset, because channelDisable is
    // indexed by 0 to 15. It stops plain note events, while controllers, patches and bends still
    // pass and keep the channel's state current.
    bool muted = evt.channel < 16 && channelDisable[evt.channel];

    switch(evt.type)
    {
    case MidiEvent::NoteOff:
        if(muted)
            return;
        if(I->rt_noteOff)
            I->rt_noteOff(I->rtUserData, ch, evt.data[0]);
        if(I->rt_noteOffVelocity)
            I->rt_noteOffVelocity(I->rtUserData, ch, evt.data[0], evt.data[1]);
        return;

    case MidiEvent::NoteOn:
        if(muted)
            return;
        I->rt_noteOn(I->rtUserData, ch, evt.data[0], evt.data[1]);
        return;

    case MidiEvent::NoteTouch:
        // The cache holds 128 keys; a larger note byte is broken input.
        if(evt.data[0] > 127)
            return;
        I->rt_noteAfterTouch(I->rtUserData, ch, evt.data[0], evt.data[1]);
        S.state.noteTouch[evt.data[0]] = (int8_t)evt.data[1];
        return;

    case MidiEvent::ControlChange:
        I->rt_controllerChange(I->rtUserData, ch, evt.data[0], evt.data[1]);
        // The cache covers controllers 0 to 101. A negative entry counts as not set when
        // restoreTrackState reads it.
        if(evt.data[0] <= 101)
            S.state.ccValues[evt.data[0]] = (int8_t)evt.data[1];
        return;

    case MidiEvent::PatchChange:
        I->rt_patchChange(I->rtUserData, ch, evt.data[0]);
        S.state.program = (int8_t)evt.data[0];
        return;

    case MidiEvent::ChannelTouch:
        I->rt_channelAfterTouch(I->rtUserData, ch, evt.data[0]);
        S.state.channelTouch = (int8_t)evt.data[0];
        return;

    case MidiEvent::PitchWheel:
        // The callback takes the high byte first, whereas the event stores the low byte first.
        I->rt_pitchBend(I->rtUserData, ch, evt.data[1], evt.data[0]);
        S.state.pitchLSB = (int8_t)evt.data[0];
        S.state.pitchMSB = (int8_t)evt.data[1];
        return;

    case MidiEvent::SysEx:
    case MidiEvent::SysEx2:
        if(I->rt_systemExclusive && evt.bankSize)
        {
            size_t size;
            const uint8_t *p = eventPayload(dataBank, evt, size);
            if(p && size)
                I->rt_systemExclusive(I->rtUserData, p, size);
        }
        return;

    case MidiEvent::DuratedNoteOn:
    {
        DuratedNote *note = NULL;
        // The slot is taken before the note sounds: a note that could not be tracked would have
        // nothing to end it, so with a full list it is not started.
        if(!duratedNoteAlloc(track, &note))
            return;
        // The length is three big-endian bytes in ticks: 00 01 2C gives 300. duratedNoteTick
        // counts it down.
        note->ttl = (int64_t)readBEint(evt.data + 2, 3);
        note->channel = (uint8_t)evt.channel;
        note->note = evt.data[0];
        note->velocity = evt.data[1];
        I->rt_noteOn(I->rtUserData, note->channel, note->note, note->velocity);
        return;
    }

    case MidiEvent::Special:
        break;

    default:
        return;
    }

    if(I->rt_metaEvent && evt.subtype <= 0xFF)
    {
        // Inline data takes precedence over a bank block. A meta event with neither is not
        // reported through this callback.
        if(evt.dataLength)
            I->rt_metaEvent(I->rtUserData, (int)evt.subtype, evt.data, evt.dataLength);
        else if(evt.bankSize)
        {
            size_t size;
            const uint8_t *p = eventPayload(dataBank, evt, size);
            if(p)
                I->rt_metaEvent(I->rtUserData, (int)evt.subtype, p, size);
        }
    }

    switch(evt.subtype)
    {
    case MidiEvent::MetaDeviceSwitch:
    {
        size_t size;
        const uint8_t *p = eventPayload(dataBank, evt, size);
        const char *name = p ? reinterpret_cast<const char *>(p) : "";
        if(!p)
            size = 0;
        // The name is a run of bytes with a length and no promised terminator, so the precision in
        // the format limits what is printed.
        debugMessage("Switching another device: %.*s", (int)size, name);
        if(I->rt_deviceSwitch)
            I->rt_deviceSwitch(I->rtUserData, track, name, size);
        return;
    }
    case MidiEvent::MetaEndTrack:
        // A negative status makes processEvents pass over this track from now on, though its timed
        // notes still run out.
        status = -1;
        return;
    case MidiEvent::MetaTempoChange:
        if(smpteTiming)
            return;
        // The result is seconds per tick. At 480 ticks a quarter, 500000 microseconds give 1/960
        // s. processEvents converts the following delay after the rows are handled, so the new
        // tempo already applies to the wait after this row.
        tempo_mul(&tempo, &invDeltaTicks, readBEint(evt.data, evt.dataLength));
        tempo_optimize(&tempo);
        return;
    case MidiEvent::SongBeginHook:
        if(I->onSongStart)
            I->onSongStart(I->onSongStart_userData);
        return;
    case MidiEvent::LoopStart:
        if(loopActive(loop))
            loop.caughtStart = true;
        return;
    case MidiEvent::LoopEnd:
        if(loopActive(loop))
            loop.caughtEnd = true;
        return;
    case MidiEvent::OplWrite:
        if(I->rt_oplWrite)
            I->rt_oplWrite(I->rtUserData, evt.data[0], evt.data[1]);
        return;
    case MidiEvent::LoopStackBegin:
    case MidiEvent::LoopStackBeginId:
        if(loopActive(loop))
            handleStackBegin(loop, evt, evt.subtype == MidiEvent::LoopStackBeginId);
        return;
    case MidiEvent::TrackLoopStackBegin:
    case MidiEvent::TrackLoopStackBeginId:
        if(loopActive(S.loop))
            handleStackBegin(S.loop, evt, evt.subtype == MidiEvent::TrackLoopStackBeginId);
        return;
    case MidiEvent::LoopStackEnd:
    case MidiEvent::LoopStackEndId:
        if(loopActive(loop))
        {
            loop.caughtStackEnd = true;
            // Without an id the end closes the current level; with one, processLoopPoints first
            // unwinds to the level that carries it.
            loop.stackLoopId = evt.subtype == MidiEvent::LoopStackEndId ? evt.data[0] : 0xFFFF;
        }
        return;
    case MidiEvent::TrackLoopStackEnd:
    case MidiEvent::TrackLoopStackEndId:
        if(loopActive(S.loop))
        {
            S.loop.caughtStackEnd = true;
            S.loop.stackLoopId = evt.subtype == MidiEvent::TrackLoopStackEndId ? evt.data[0] : 0xFFFF;
        }
        return;
    case MidiEvent::LoopStackBreak:
        if(loopActive(loop))
            loop.caughtStackBreak = true;
        return;
    case MidiEvent::TrackLoopStackBreak:
        if(loopActive(S.loop))
            S.loop.caughtStackBreak = true;
        return;
    case MidiEvent::CallbackTrigger:
        if(triggerHandler)
            triggerHandler(triggerUserData, evt.data[0], track);
        return;
    case MidiEvent::BranchTo:
        if(loopActive(loop))
        {
            loop.caughtBranchJump = true;
            // At most two bytes are read, low byte first, to fit the 16-bit id: 01 02 gives 513.
            loop.branchId = (uint16_t)readLEint(evt.data, evt.dataLength > 2 ? 2 : evt.dataLength);
        }
        return;
    case MidiEvent::TrackBranchTo:
        if(loopActive(S.loop))
        {
            S.loop.caughtBranchJump = true;
            S.loop.branchId = (uint16_t)readLEint(evt.data, evt.dataLength > 2 ? 2 : evt.dataLength);
        }
        return;
    // The flag selects one controller of this track, while bit 0x01 switches selective restoring
    // on for the song. Switching one controller off leaves that bit set, as other controllers may
    // still be selected.
    case MidiEvent::RestoreCcOn:
        if(evt.data[0] <= 101)
            S.state.setCcFlag(evt.data[0], true);
        stateRestoreFlags |= 0x01;
        return;
    case MidiEvent::RestoreCcOff:
        if(evt.data[0] <= 101)
            S.state.setCcFlag(evt.data[0], false);
        return;
    default:
        break;
    }

    // The On and Off subtypes run in the same order, so the distance from the first of each group
    // picks the bit. RestorePitchOn is 0x119 - 0x117 = 2, giving 0x08, and RestorePitchOff, 0x120
    // - 0x11E = 2, clears that same bit. restoreTrackState tests these bits.
    if(evt.subtype >= MidiEvent::RestoreNotesOffOn && evt.subtype <= MidiEvent::RestoreAllCcOn)
        stateRestoreFlags |= 0x02u << (evt.subtype - MidiEvent::RestoreNotesOffOn);
    else if(evt.subtype >= MidiEvent::RestoreNotesOffOff && evt.subtype <= MidiEvent::RestoreAllCcOff)
        stateRestoreFlags &= ~(0x02u << (evt.subtype - MidiEvent::RestoreNotesOffOff));
}

// Moves the caught begin and break flags into the step's counters and clears them, so that one
// event is counted once even though this runs after each handled event.
void KorvelSequencer::handleLoopStart(LoopRuntimeState &rt, LoopState &ls, bool songScope, double rowTime)
{
    if(ls.caughtStackStart)
    {
        if(songScope && rtInterface->onLoopStart && rowTime <= loopStartTime)
            rtInterface->onLoopStart(rtInterface->onLoopStart_userData);
        rt.doStackStart++;
        ls.caughtStackStart = false;
    }
    if(ls.caughtStackBreak)
    {
        rt.doStackBreak++;
        ls.caughtStackBreak = false;
    }
}

// Returns true when the rest of the row must not be played because a jump or a loop end was met. A
// branch takes precedence over the song's loop end, and that over a stack loop's end.
bool KorvelSequencer::handleLoopEnd(LoopRuntimeState &rt, LoopState &ls, bool songScope, double rowTime)
{
    if(ls.caughtBranchJump)
    {
        rt.doBranch++;
        ls.caughtBranchJump = false;
        if(songScope)
            rt.gotLoopEventsInThisRow = true;
        return true;
    }
    if(songScope && ls.caughtEnd)
    {
        if(ls.caughtStackEnd)
        {
            ls.caughtStackEnd = false;
            rt.doStackEnd++;
            rt.stackEndTime = rowTime;
        }
        // caughtEnd is left set here: processEvents still needs it to decide whether the song
        // returns to its loop start.
        rt.gotLoopEventsInThisRow = true;
        return true;
    }
    if(!ls.isStackEnd())
        return false;
    ls.caughtStackEnd = false;
    rt.doStackEnd++;
    rt.stackEndTime = rowTime;
    if(songScope)
        rt.gotLoopEventsInThisRow = true;
    return true;
}

// Carries out the loop work collected during the row, in the order begins, breaks, branch, ends.
// The result is true after a jump, but also when loops were merely opened; in that case breaks,
// branches and ends of the same step are not looked at.
bool KorvelSequencer::processLoopPoints(LoopRuntimeState &rt, LoopState &ls, bool songScope, size_t track,
                                        const Position &rowBegin)
{
    if(!ls.stack)
    {
        // No stack loops here, but a branch needs none: a track may jump
        // to its branch points without ever opening a loop.
        if(rt.doBranch > 0 && (songScope || track < trackCount))
            return jumpToBranch(songScope ? kSongScope : track, ls.branchId, ls);
        return false;
    }

    if(rt.doStackStart > 0)
    {
        for(int i = 0; i < rt.doStackStart; ++i)
        {
            // A begin past the last level is ignored: the level stays there.
            if(ls.stackLevel < (int)LoopState::stackCapacity - 1)
                ls.stackUp();
            LoopStackEntry &e = ls.getCurStack();
            // The position from before the row is saved, so a jump back plays the opening row
            // again in full. A track loop saves its own track alone.
            if(songScope)
                e.startPosition = rowBegin;
            else
                e.startPosition.assignOneTrack(&rowBegin, track);
        }
        return true;
    }

    for(int i = 0; i < rt.doStackBreak; ++i)
    {
        if(ls.levelInStack(ls.stackLevel))
        {
            // A break gives up the remaining passes and leaves the level without moving the
            // position; playing simply goes on.
            LoopStackEntry &e = ls.stack[ls.stackLevel];
            e.loops = 0;
            e.infinity = false;
        }
        ls.stackDown();
    }

    if(rt.doBranch > 0)
    {
        if(!songScope && track >= trackCount)
            return false;
        return jumpToBranch(songScope ? kSongScope : track, ls.branchId, ls);
    }

    size_t jumpTrack = songScope ? kSongScope : track;
    for(int i = 0; i < rt.doStackEnd; ++i)
    {
        if(!ls.levelInStack(ls.stackLevel))
            break;
        if(ls.stackLoopId != 0xFFFF)
        {
            // Loops opened inside the one named and never closed are dropped on the way down. If
            // no level has the id, the stack ends up empty and nothing jumps.
            while(ls.stackLevel >= 0 && ls.stack[ls.stackLevel].id != ls.stackLoopId)
                ls.stackDown();
            if(ls.stackLevel < 0)
                break;
        }
        LoopStackEntry &e = ls.stack[ls.stackLevel];
        if(e.infinity)
        {
            if(songScope && rtInterface->onLoopEnd && rt.stackEndTime <= loopEndTime)
            {
                rtInterface->onLoopEnd(rtInterface->onLoopEnd_userData);
                if(loopHooksOnly)
                {
                    atEnd = true;
                    currentPosition.wait += postSongWaitDelay;
                }
            }
            if(jumpToPosition(jumpTrack, e.startPosition))
            {
                // Set after a successful jump so that handleStackBegin ignores the begin event
                // which is about to be played again.
                ls.skipStackStart = true;
                return true;
            }
            // An endless loop whose start cannot be restored is closed, otherwise it would stay
            // open with no way to repeat.
            ls.stackDown();
            continue;
        }
        if(e.loops >= 0)
        {
            // With a count of 3 the first end leaves 2 and jumps, the second leaves 1 and jumps,
            // and the third leaves 0, so the level is closed and the song continues.
            e.loops--;
            if(e.loops > 0 && jumpToPosition(jumpTrack, e.startPosition))
            {
                ls.skipStackStart = true;
                return true;
            }
        }
        ls.stackDown();
    }
    return false;
}

// Song scope needs a snapshot with as many tracks as the current position; a single track needs a
// snapshot holding just that track. On a mismatch nothing is changed and false is returned, which
// callers treat as no jump.
bool KorvelSequencer::jumpToPosition(size_t track, const Position &pos)
{
    if(track == kSongScope)
    {
        // Only a full snapshot can replace the song position; anything else
        // (a loop whose start was never saved) is no place to jump to.
        if(pos.tracksCount != currentPosition.tracksCount || pos.tracksCount == 0)
            return false;
        // The whole position is replaced, including wait and the delays of the tracks, so anything
        // computed for the old place is dropped.
        currentPosition = pos;
        restorePositionTempo(pos);
        for(size_t t = 0; t < currentPosition.tracksCount && t < trackStates.size(); ++t)
        {
            trackStates[t].state = currentPosition.tracks[t].state;
            restoreTrackState(t);
        }
        return true;
    }
    if(pos.tracksCount != 1 || track >= currentPosition.tracksCount || track >= trackStates.size())
        return false;
    // The other tracks, the pending wait and the tempo stay as they are, because the rest of the
    // song plays on past this track's jump.
    currentPosition.tracks[track] = pos.tracks[0];
    currentPosition.absTimePosition = pos.absTimePosition;
    currentPosition.absTickPosition = pos.absTickPosition;
    trackStates[track].state = pos.tracks[0].state;
    restoreTrackState(track);
    return true;
}

// A jump of the whole song plays on in the tempo in force at its target,
// not in the one at the jump.
void KorvelSequencer::restorePositionTempo(const Position &pos)
{
    // A snapshot that carries no tempo falls back to the one the song begins with.
    tempo = pos.hasTempo ? pos.tempo : initialTempo;
}

// Takes the first valid branch point that matches both id and scope, so the same id may be used
// separately by several tracks and by the song. With no match the position is untouched and
// playing goes on.
bool KorvelSequencer::jumpToBranch(size_t track, uint16_t id, LoopState &ls)
{
    (void)ls;
    uint32_t trackIndex = track == kSongScope ? 0xFFFFFFFFu : (uint32_t)track;
    for(size_t b = 0; b < branches.size(); ++b)
    {
        const BranchEntry &be = branches[b];
        if(be.valid && be.id == id && be.track == trackIndex)
            return jumpToPosition(track, be.offset);
    }
    return false;
}

void KorvelSequencer::restoreSongState()
{
    for(size_t t = 0; t < currentPosition.tracksCount && t < trackStates.size(); ++t)
    {
        trackStates[t].state = currentPosition.tracks[t].state;
        restoreTrackState(t);
    }
}

void KorvelSequencer::restoreTrackState(size_t track)
{
    const SQ_MidiRtInterface *I = rtInterface;
    if(!I || track >= trackStates.size())
        return;
    MidiTrackState &S = trackStates[track];
    const TrackStateCache &c = S.state;
    uint8_t ch = c.lastChannel;
    void *u = I->rtUserData;

    // Controller 123 is All Notes Off. A jump may skip the note-offs of sounding notes, which
    // would then hang. In formats where one track carries many channels it goes to all 16,
    // otherwise just to the track's last channel.
    if(stateRestoreFlags & 0x02)
    {
        bool allChannels = (format == FMT_MIDI && smfFormat == 0) || format == FMT_XMIDI;
        if(allChannels)
        {
            for(uint8_t i = 0; i < 16; ++i)
                I->rt_controllerChange(u, i, 123, 0);
        }
        else if(ch != 0xFF)
            I->rt_controllerChange(u, ch, 123, 0);
        // The timed notes have been silenced as well; left in the list, they would later send
        // note-offs that could cut new notes on the same keys.
        S.duratedNotesCount = 0;
    }

    // Values are re-sent only to a channel the track has used.
    if(ch == 0xFF)
        return;

    // Restoring all controllers includes the selected ones, so the selective pass runs only
    // without it. Entries that were never set stay unsent in both.
    if(stateRestoreFlags & 0x40)
    {
        for(uint8_t i = 0; i <= 101; ++i)
            if(c.ccValues[i] >= 0)
                I->rt_controllerChange(u, ch, i, (uint8_t)c.ccValues[i]);
    }
    else if(stateRestoreFlags & 0x01)
    {
        for(uint8_t i = 0; i <= 101; ++i)
            if(c.ccFlag(i) && c.ccValues[i] >= 0)
                I->rt_controllerChange(u, ch, i, (uint8_t)c.ccValues[i]);
    }
    if((stateRestoreFlags & 0x04) && c.program >= 0)
        I->rt_patchChange(u, ch, (uint8_t)c.program);
    // The low byte decides whether a bend was seen; an unset high byte is sent as 0.
    if((stateRestoreFlags & 0x08) && c.pitchLSB >= 0)
        I->rt_pitchBend(u, ch, (uint8_t)(c.pitchMSB < 0 ? 0 : c.pitchMSB), (uint8_t)c.pitchLSB);
    if(stateRestoreFlags & 0x10)
    {
        for(uint8_t n = 0; n < 128; ++n)
            if(c.noteTouch[n] >= 0)
                I->rt_noteAfterTouch(u, ch, n, (uint8_t)c.noteTouch[n]);
    }
    if((stateRestoreFlags & 0x20) && c.channelTouch >= 0)
        I->rt_channelAfterTouch(u, ch, (uint8_t)c.channelTouch);
}

// Hands out the next free slot of the track's list. The pointer is good until duratedNotePop,
// which may move another note into that slot. On failure *note is not written.
bool KorvelSequencer::duratedNoteAlloc(size_t track, DuratedNote **note)
{
    MidiTrackState &S = trackStates[track];
    if(!S.duratedNotes || S.duratedNotesCount >= MidiTrackState::duratedCapacity)
        return false;
    *note = &S.duratedNotes[S.duratedNotesCount++];
    return true;
}

void KorvelSequencer::duratedNoteClear()
{
    for(size_t t = 0; t < trackStates.size(); ++t)
        trackStates[t].duratedNotesCount = 0;
}

// Lets the notes' time run by the ticks of a step. Nothing is released here: notes that reach 0
// are ended by processDuratedNotes in the next step.
void KorvelSequencer::duratedNoteTick(size_t track, int64_t ticks)
{
    MidiTrackState &S = trackStates[track];
    for(size_t i = 0; i < S.duratedNotesCount; ++i)
        S.duratedNotes[i].ttl -= ticks;
}

void KorvelSequencer::duratedNotePop(size_t track, size_t index)
{
    MidiTrackState &S = trackStates[track];
    if(index >= S.duratedNotesCount)
        return;
    // The last note fills the gap, so removal is cheap but order is lost: popping index 0 of A, B,
    // C leaves C, B.
    S.duratedNotes[index] = S.duratedNotes[S.duratedNotesCount - 1];
    S.duratedNotesCount--;
}

// Ends the timed notes that have run out. processEvents calls it before the track's row, so a note
// restarted on the same key at this tick is released first and then struck again.
void KorvelSequencer::processDuratedNotes(size_t track, int &status)
{
    MidiTrackState &S = trackStates[track];
    const SQ_MidiRtInterface *I = rtInterface;
    for(size_t i = 0; i < S.duratedNotesCount;)
    {
        DuratedNote &n = S.duratedNotes[i];
        if(n.ttl > 0)
        {
            ++i;
            continue;
        }
        if(I->rt_noteOff)
            I->rt_noteOff(I->rtUserData, n.channel, n.note);
        if(I->rt_noteOffVelocity)
            I->rt_noteOffVelocity(I->rtUserData, n.channel, n.note, n.velocity);
        // A track that has ended stays ended: revived, it would play its
        // last row again, the timed note in it too, for ever.
        if(status >= 0)
            status = 8;
        // The index is not advanced, because the pop has put another, still unchecked note into
        // this slot.
        duratedNotePop(track, i);
    }
}

// Plays one step: every due row, then the move to the next moment at which something happens.
// Returns false when nothing could be played because the song has ended or there is no song or
// interface. A step that reaches the end still returns true and sets atEnd.
bool KorvelSequencer::processEvents(bool isSeek)
{
    if(currentPosition.tracksCount == 0 || !rtInterface)
    {
        atEnd = true;
        return false;
    }
    if(atEnd)
        return false;

    loop.caughtEnd = false;
    stepWork = currentPosition.tracksCount;
    // Taken before anything moves, so that a loop opened in this step starts at its opening row.
    // The tempo is stored along with it because the row may change it.
    rowBeginPosition = currentPosition;
    rowBeginPosition.tempo = tempo;
    rowBeginPosition.hasTempo = true;
    LoopRuntimeState songRt, trackRt;
    songRt.clear();
    trackRt.clear();
    size_t sliced = 0;
    rowPending = false;

    const size_t tracks = currentPosition.tracksCount < trackStates.size() ? currentPosition.tracksCount
                                                                           : trackStates.size();
    for(size_t t = 0; t < tracks; ++t)
    {
        Position::TrackInfo &ti = currentPosition.tracks[t];
        MidiTrackState &S = trackStates[t];
        trackRt.clear();
        processDuratedNotes(t, ti.lastHandledEvent);

        // A track is skipped when it has ended or when its next row still lies ahead.
        if(ti.lastHandledEvent < 0 || ti.delay != 0)
            continue;
        // The track has run past its last row. The scan stops here, but other due tracks keep
        // their delay of 0, so the next step follows without added time and picks them up.
        if(!ti.pos)
        {
            ti.lastHandledEvent = -1;
            break;
        }

        const MidiTrackRow &row = ti.pos->value;
        bool partial = false;
        for(size_t i = row.eventsBegin + ti.rowDone; i < row.eventsEnd && i < eventBank.size(); ++i)
        {
            const MidiEvent &evt = eventBank[i];
            // Cut a huge row between channel events, never while loop work
            // of this step is pending (it lives only for the step).
            if(sliced >= kRowSlice && evt.type <= 0x0F && idleLoopWork(songRt) && idleLoopWork(trackRt) &&
               !loop.caughtEnd)
            {
                // rowDone is relative to the start of the row: if events begin at 100 and the cut
                // falls at 356, it is 256 and the next step resumes at 356.
                ti.rowDone = i - row.eventsBegin;
                partial = true;
                break;
            }
            ++sliced;
            ++stepWork;
            // While seeking, new notes are left out, but controllers, patches, tempo and loop
            // events are still handled so the state at the target is right.
            if(isSeek && (evt.type == MidiEvent::NoteOn || evt.type == MidiEvent::DuratedNoteOn))
                continue;
            handleEvent(t, evt, ti.lastHandledEvent);

            // Set by a LoopStart event, and also by rewind, so the first event handled after a
            // rewind marks a loop start too.
            if(loop.caughtStart)
            {
                if(rtInterface->onLoopStart)
                    rtInterface->onLoopStart(rtInterface->onLoopStart_userData);
                songRt.doLoopStart++;
                loop.caughtStart = false;
            }
            handleLoopStart(songRt, loop, true, row.time);
            handleLoopStart(trackRt, S.loop, false, row.time);
            // The track's own loop is asked first; the song's flags are turned to only if the
            // track does not stop the row.
            bool stop = handleLoopEnd(trackRt, S.loop, false, row.time);
            if(!stop)
                stop = handleLoopEnd(songRt, loop, true, row.time);
            if(stop)
                break;
        }

        if(partial)
        {
            // The other tracks of this tick follow with the rest of the row.
            rowPending = true;
            break;
        }
        ti.rowDone = 0;
        if(ti.lastHandledEvent >= 0 && ti.pos)
        {
            // The row's delay is added once the row is finished. For a cut row this is not
            // reached, so its delay stays 0 and it comes up again at once.
            ti.delay += ti.pos->value.delay;
            ti.pos = ti.pos->next;
        }

        // Track loops are settled right here. After a loop event of the whole song the remaining
        // tracks are left alone, since the song's position may be about to change.
        if(!processLoopPoints(trackRt, S.loop, false, t, rowBeginPosition) && songRt.gotLoopEventsInThisRow)
            break;
    }

    // The next step is due after the smallest wait of any track or durated note.
    uint64_t shortest = 0;
    bool anyActive = false;
    for(size_t t = 0; t < tracks; ++t)
    {
        const Position::TrackInfo &ti = currentPosition.tracks[t];
        if(ti.lastHandledEvent >= 0)
        {
            if(!anyActive || ti.delay < shortest)
                shortest = ti.delay;
            anyActive = true;
        }
        // Timed notes count even on tracks that have ended, so the song is not over until the last
        // of them is released.
        const MidiTrackState &S = trackStates[t];
        for(size_t i = 0; i < S.duratedNotesCount; ++i)
        {
            int64_t ttl = S.duratedNotes[i].ttl;
            uint64_t left = ttl <= 0 ? 0 : (uint64_t)ttl;
            if(!anyActive || left < shortest)
                shortest = left;
            anyActive = true;
        }
    }

    if(anyActive)
    {
        // With delays of 96 and 48 and a note with 24 ticks left, shortest is 24: the tracks are
        // left with 72 and 24, and the note with 0.
        for(size_t t = 0; t < tracks; ++t)
        {
            Position::TrackInfo &ti = currentPosition.tracks[t];
            if(ti.lastHandledEvent >= 0)
                ti.delay -= shortest;
            duratedNoteTick(t, (int64_t)(shortest > (uint64_t)INT64_MAX ? INT64_MAX : shortest));
        }
        currentPosition.absTickPosition += shortest;
        // Added to wait, not assigned, so overdue time is kept. At 1/960 s a tick, 480 ticks add
        // 0.5 s.
        currentPosition.wait += tempo_seconds(shortest, tempo);
    }

    // A loop start saved at time 0 can still be replaced by a later one; once the saved start lies
    // past 0 it stays.
    if(songRt.doLoopStart > 0 && loopBeginPosition.absTimePosition <= 0.0)
        loopBeginPosition = rowBeginPosition;

    // Must come after the delays were reduced: a jump restores the delays of its target, and
    // subtracting this step's ticks from those would shift the tracks.
    bool jumped = processLoopPoints(songRt, loop, true, kSongScope, rowBeginPosition);
    // The song's own end: either nothing is left to play, or a LoopEnd was met and no stack loop
    // or branch took over.
    if(!jumped && (!anyActive || loop.caughtEnd))
    {
        if(rtInterface->onLoopEnd)
            rtInterface->onLoopEnd(rtInterface->onLoopEnd_userData);
        loop.caughtEnd = false;

        // When the count is used up, the song stops here only if no track is active. If a LoopEnd
        // was met with events behind it, none of the cases below jumps and the song plays on into
        // its ending.
        if(!loopEnabled || (!anyActive && loop.loopsCount >= 0 && loop.loopsLeft < 1) || loopHooksOnly ||
           songTooShortToLoop)
        {
            atEnd = true;
            currentPosition.wait += postSongWaitDelay;
        }
        else if(!loop.temporaryBroken)
        {
            // A count below 0 repeats for ever. A count of 2 allows two returns, so the looped
            // part is heard three times.
            if(loop.loopsCount < 0 || loop.loopsLeft > 0)
            {
                currentPosition = loopBeginPosition;
                restorePositionTempo(loopBeginPosition);
                restoreSongState();
                if(loop.loopsCount > 0)
                    loop.loopsLeft -= 1;
            }
        }
        else
        {
            // seek sets temporaryBroken for a target at or past the loop end. The song then starts
            // over from its very beginning once, and the flag is cleared.
            currentPosition = trackBeginPosition;
            tempo = initialTempo;
            restoreSongState();
            loop.temporaryBroken = false;
        }
    }
    return true;
}

void KorvelSequencer::rewind()
{
    currentPosition = trackBeginPosition;
    atEnd = false;
    tempo = initialTempo;

    // Makes the first event handled call onLoopStart and save a loop position, so a song without a
    // LoopStart event loops from its beginning. seek clears the flag again.
    loop.caughtStart = true;
    loop.caughtEnd = false;
    loop.caughtStackStart = false;
    loop.caughtStackEnd = false;
    loop.caughtStackBreak = false;
    loop.skipStackStart = false;
    loop.temporaryBroken = false;
    loop.caughtBranchJump = false;
    loop.loopsCount = loopsCount;
    loop.loopsLeft = loopsCount;

    for(size_t t = 0; t < trackStates.size(); ++t)
    {
        LoopState &l = trackStates[t].loop;
        l.caughtStart = l.caughtEnd = false;
        l.caughtStackStart = l.caughtStackEnd = l.caughtStackBreak = false;
        l.skipStackStart = false;
        l.temporaryBroken = false;
        l.caughtBranchJump = false;
        // Each track's loops get their full count back, otherwise a replay would continue with
        // what the last one left.
        l.loopsLeft = l.loopsCount;
    }

    time.reset();
    duratedNoteClear();
    if(rtInterface)
        restoreSongState();
}

// Plays silently from the beginning up to the target, because the state there depends on the
// events before it. Returns the seconds until the next row. A negative target changes nothing, and
// one past the song's length rewinds.
double KorvelSequencer::seek(double seconds, double granularity)
{
    if(seconds < 0.0)
        return 0.0;
    if(seconds > fullSongTimeLength)
    {
        rewind();
        return 0.0;
    }

    double g = granularity / 2.0;
    bool loopFlag = loopEnabled;
    // Looping is off during the run so that the end of the song is not turned into a restart; each
    // way out below puts the saved setting back.
    loopEnabled = false;
    rewind();
    loop.caughtStart = false;
    loop.temporaryBroken = seconds >= loopEndTime;

    while(currentPosition.absTimePosition < seconds && currentPosition.absTimePosition < fullSongTimeLength)
    {
        // The whole distance becomes one debt: from a wait of 0, seeking to 90 s makes it -90, and
        // rows pay it off. If the next row lies at 90.3 s, about 0.3 remains as the wait.
        currentPosition.wait -= seconds;
        currentPosition.absTimePosition += seconds;
        int antiFreeze = 10000;
        double limit = g + currentPosition.wait;
        if(currentPosition.wait <= g)
        {
            while(processEvents(true) && currentPosition.wait <= g)
            {
                if(currentPosition.wait > limit)
                {
                    antiFreeze = 10000;
                    limit = g + currentPosition.wait;
                }
                else
                    --antiFreeze;
            }
        }
        if(antiFreeze <= 0)
            currentPosition.wait += 1.0;
    }

    if(currentPosition.wait < 0.0)
        currentPosition.wait = 0.0;

    if(atEnd)
    {
        loopEnabled = loopFlag;
        if(loopFlag && !loop.invalidLoop)
        {
            // A looping song would be back at its start by now.
            rewind();
            return 0.0;
        }
        // Inside the tail after the last event: the song stays at its end,
        // with what is left of the tail still to play.
        currentPosition.absTimePosition = seconds;
        time.reset();
        time.delay = currentPosition.wait;
        return currentPosition.wait;
    }

    time.reset();
    // playStream hands this value to its next Tick as the elapsed time, so the rest of the wait
    // must be stored here.
    time.delay = currentPosition.wait;
    loopEnabled = loopFlag;
    return currentPosition.wait;
}

// Channels are 0 to 15; others return false. The release below is done just on the change from
// enabled to disabled, because handleEvent then drops the note-offs that would have ended the
// sounding notes.
bool KorvelSequencer::setChannelEnabled(size_t channel, bool enable)
{
    if(channel >= 16)
        return false;
    if(!enable && !channelDisable[channel] && rtInterface)
    {
        const SQ_MidiRtInterface *I = rtInterface;
        uint8_t ch = (uint8_t)channel;
        // Controllers 64 and 66 are the sustain and sostenuto pedals. They go up first, or a synth
        // would go on holding the notes released below.
        I->rt_controllerChange(I->rtUserData, ch, 64, 0);
        I->rt_controllerChange(I->rtUserData, ch, 66, 0);
        for(uint8_t n = 0; n < 128; ++n)
        {
            if(I->rt_noteOff)
                I->rt_noteOff(I->rtUserData, ch, n);
            if(I->rt_noteOffVelocity)
                I->rt_noteOffVelocity(I->rtUserData, ch, n, 0);
        }
    }
    channelDisable[channel] = !enable;
    return true;
}

// Fills the buffer by turns of rendering and Tick. Returns the bytes written, which may be fewer
// than length: a partial frame at the end is not filled, and the song may end first. Without a
// render callback, frame size or sample rate it returns 0.
int KorvelSequencer::playStream(uint8_t *stream, size_t length)
{
    const SQ_MidiRtInterface *I = rtInterface;
    if(!I || !I->onPcmRender || time.frameSize == 0 || time.sampleRate == 0)
        return 0;
    size_t frames = length / time.frameSize;
    size_t done = 0;
    while(frames > 0)
    {
        if(atEnd && time.delay <= 0.0)
            break;
        // Whole frames that fit before the next step: 0.01 s at 44100 Hz is 441. The fraction of a
        // frame stays in timeRest and counts towards the next round.
        size_t n = (size_t)(time.timeRest * (double)time.sampleRate);
        if(n > frames)
            n = frames;
        if(n > 0)
        {
            I->onPcmRender(I->onPcmRender_userData, stream + done, n * time.frameSize);
            done += n * time.frameSize;
            frames -= n;
            time.timeRest -= (double)n / (double)time.sampleRate;
        }
        // Less than one frame remains, so the sequencer moves on by the delay it returned last
        // time. The new delay is added to timeRest, not assigned, which keeps the leftover
        // fraction and the audio in step with the song.
        if(time.timeRest * (double)time.sampleRate < 1.0)
        {
            time.delay = Tick(time.delay, time.minDelay);
            time.timeRest += time.delay;
            if(atEnd && time.delay <= 0.0)
                break;
        }
    }
    return (int)done;
}
