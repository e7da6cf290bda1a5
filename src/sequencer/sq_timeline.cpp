// SPDX-License-Identifier: MIT
// Loop analysis while reading, loop installation, branch table and the time
// line that turns ticks into seconds.
#include "sq_sequencer.hpp"

#include <algorithm>
#include <cstring>

// Feeds one event into the loop analysis. The marked loop is kept as ticks in st, while nested
// loops go to a LoopState stack: the song's own loop for the plain stack subtypes, trackLoop for
// the Track ones, which are ignored when trackLoop is null. Once loop.invalidLoop is set the
// function returns at once, so later loop events, track loops included, change nothing; an invalid
// trackLoop does not have that effect.
void KorvelSequencer::analyseLoopEvent(LoopPointParseState &st, const MidiEvent &evt, uint64_t tick,
                                       LoopState *trackLoop)
{
    if(loop.invalidLoop || evt.type != MidiEvent::Special)
        return;

    switch(evt.subtype)
    {
    case MidiEvent::LoopStart:
        // Bit 0x01 of rowLoopFlags is set by a start, by an end and by the track loop subtypes
        // (flag bits 0x03), so a start that finds it set is rejected like a second start.
        // Song-wide stack events set just 0x02 and do not block it.
        if(!st.gotLoopStart && !(st.rowLoopFlags & 0x01))
        {
            st.gotLoopStart = true;
            st.loopStartTicks = tick;
        }
        else
            loop.invalidLoop = true;
        st.rowLoopFlags |= 0x01;
        break;

    case MidiEvent::LoopEnd:
        // One end is accepted, and only with bit 0x01 clear. Nothing here clears the bits, so the
        // caller has to do it between rows; otherwise the bit left by the loop start would make a
        // regular end in a later row invalid.
        if(st.gotLoopEnd)
        {
            loop.invalidLoop = true;
            debugMessage("== Invalid loop detected! %s %s ==", "[Caught more than 1 loopEnd!]",
                         st.rowLoopFlags ? "[loopEnd in same row as loopStart!]" : "");
        }
        else if(st.rowLoopFlags & 0x01)
        {
            loop.invalidLoop = true;
            debugMessage("== Invalid loop detected! %s %s ==", "", "[loopEnd in same row as loopStart!]");
        }
        else
        {
            st.gotLoopEnd = true;
            st.loopEndTicks = tick;
        }
        st.rowLoopFlags |= 0x01;
        break;

    case MidiEvent::LoopStackBegin:
    case MidiEvent::LoopStackBeginId:
        // Begin events carry the repeat count in data[0] and the id in data[1], whereas end events
        // carry their id in data[0]. 0xFFFF stands for "no id" in both cases.
        loop.stackLoopId = evt.subtype == MidiEvent::LoopStackBeginId ? evt.data[1] : 0xFFFF;
        setLoopStackStart(st, &loop, evt, tick, 0x02);
        break;

    case MidiEvent::LoopStackEnd:
    case MidiEvent::LoopStackBreak:
    case MidiEvent::LoopStackEndId:
        loop.stackLoopId = evt.subtype == MidiEvent::LoopStackEndId ? evt.data[0] : 0xFFFF;
        setLoopStackEnd(st, &loop, tick, 0x02);
        break;

    case MidiEvent::TrackLoopStackBegin:
    case MidiEvent::TrackLoopStackBeginId:
        if(!trackLoop)
            break;
        trackLoop->stackLoopId = evt.subtype == MidiEvent::TrackLoopStackBeginId ? evt.data[1] : 0xFFFF;
        setLoopStackStart(st, trackLoop, evt, tick, 0x03);
        break;

    case MidiEvent::TrackLoopStackEnd:
    case MidiEvent::TrackLoopStackBreak:
    case MidiEvent::TrackLoopStackEndId:
        if(!trackLoop)
            break;
        trackLoop->stackLoopId = evt.subtype == MidiEvent::TrackLoopStackEndId ? evt.data[0] : 0xFFFF;
        setLoopStackEnd(st, trackLoop, tick, 0x03);
        break;

    default:
        break;
    }
}

// Opens one nesting level in ls at the given tick. On failure it marks ls invalid and returns
// nothing, so callers learn of it only through ls->invalidLoop.
void KorvelSequencer::setLoopStackStart(LoopPointParseState &st, LoopState *ls, const MidiEvent &evt,
                                        uint64_t tick, unsigned flagBits)
{
    // The first stack start also serves as the loop start tick, unless a LoopStart was seen before
    // it. gotLoopStart stays false, so a LoopStart that follows can still replace the tick.
    if(!st.gotStackLoopStart)
    {
        st.gotStackLoopStart = true;
        if(!st.gotLoopStart)
            st.loopStartTicks = tick;
    }

    st.rowLoopFlags |= flagBits;
    if(!ls->allocStack())
    {
        ls->invalidLoop = true;
        return;
    }

    // Levels count from -1 (outside all loops), so level 126 is the 127th and last usable one; a
    // start met there is refused.
    if(ls->stackLevel + 1 >= (int)LoopState::stackCapacity)
    {
        // Deeper nesting than the stack holds; the level stays at the top.
        ls->invalidLoop = true;
        ls->stackLevel = (int)LoopState::stackCapacity;
        debugMessage("== Invalid loop detected! [Nested loops depth is overflown! (Maximum 127)] ==");
        return;
    }

    ls->stackLevel += 1;
    // stackDepth is the deepest nesting reached so far, not the current level: closing a loop
    // lowers stackLevel and leaves stackDepth alone. An entry is therefore filled when its depth
    // is reached for the first time.
    if((size_t)ls->stackLevel >= ls->stackDepth)
    {
        LoopStackEntry &e = ls->stack[ls->stackDepth++];
        e.loops = (int)evt.data[0];
        // A count of 0 means repeat without end; 3, for example, gives loops = 3 and infinity =
        // false.
        e.infinity = evt.data[0] == 0;
        e.start = tick;
        // The end starts out equal to the start and is moved by setLoopStackEnd when the level is
        // closed.
        e.end = tick;
        e.id = (evt.subtype == MidiEvent::LoopStackBeginId || evt.subtype == MidiEvent::TrackLoopStackBeginId)
                   ? evt.data[1] : 0xFFFF;
        e.startPosition.clear();
    }
}

// Closes the current level of ls at the given tick, or several levels at once when the end event
// names an outer loop by id. ls->stackLoopId must be set beforehand, as analyseLoopEvent does.
void KorvelSequencer::setLoopStackEnd(LoopPointParseState &st, LoopState *ls, uint64_t tick, unsigned flagBits)
{
    st.rowLoopFlags |= flagBits;
    if(ls->stackLevel < 0 || !ls->stack)
    {
        ls->invalidLoop = true;
        debugMessage("== Invalid loop detected! [Caught loop end without of loop start] ==");
        return;
    }

    // The end tick only moves forward, so with several stack loops it finishes at the last of
    // their ends. gotLoopEnd is not touched, which lets installLoop still see that no LoopEnd was
    // given.
    if(st.loopEndTicks < tick)
        st.loopEndTicks = tick;

    if(ls->stackLoopId != 0xFFFF)
    {
        // Inner levels with another id are closed at this same tick on the way out. With id 5 at
        // level 0 and id 7 at level 1, an end for id 5 first ends level 1, then stops at level 0,
        // which is closed below. If no level matches, the walk runs down to -1 and the loop is
        // invalid.
        while(ls->levelInStack(ls->stackLevel) && ls->stack[ls->stackLevel].id != ls->stackLoopId)
        {
            ls->stack[ls->stackLevel].end = tick;
            ls->stackDown();
        }
        if(ls->stackLevel < 0)
        {
            ls->invalidLoop = true;
            debugMessage("== Invalid loop detected! [Caught loop end ID tag with invalid loop end!] ==");
            return;
        }
    }

    ls->getCurStack().end = tick;
    ls->stackDown();
}

// True when the row holds a Special event of the given subtype.
static bool rowHasSpecial(const miditrack_arr<MidiEvent, false> &bank, const MidiTrackRow &row, size_t subtype)
{
    // eventsBegin and eventsEnd are a half-open index range into the shared event bank; the extra
    // test against bank.size() keeps a range that reaches past the bank from being read.
    for(size_t i = row.eventsBegin; i < row.eventsEnd && i < bank.size(); ++i)
    {
        if(bank[i].type == MidiEvent::Special && bank[i].subtype == subtype)
            return true;
    }
    return false;
}

// The smallest delay of the active tracks; false when no track is active.
static bool smallestDelay(const Position &pos, uint64_t &m)
{
    bool any = false;
    for(size_t i = 0; i < pos.tracksCount; ++i)
    {
        if(pos.tracks[i].lastHandledEvent < 0)
            continue;
        // The first active track sets m whatever it held before, so a caller's initial 0 is not
        // taken for a delay. When no track is active, m is left untouched.
        if(!any || pos.tracks[i].delay < m)
            m = pos.tracks[i].delay;
        any = true;
    }
    return any;
}

// Moves the active tracks d ticks closer to their next row. d must not exceed the smallest active
// delay, since the unsigned subtraction would wrap; callers pass the value from smallestDelay.
// With delays 96 and 40 the step is 40, leaving 56 and 0, and the second track is due.
static void subtractDelay(Position &pos, uint64_t d)
{
    for(size_t i = 0; i < pos.tracksCount; ++i)
    {
        if(pos.tracks[i].lastHandledEvent >= 0)
            pos.tracks[i].delay -= d;
    }
}

// Records an event's channel state in a track cache, as playback would.
static void cacheChannelEvent(TrackStateCache &c, const MidiEvent &e)
{
    // The channel is noted for each event passed in, including types that store nothing else
    // below.
    c.lastChannel = (uint8_t)e.channel;
    switch(e.type)
    {
    case MidiEvent::NoteTouch:
        // The index checks match the array sizes, 128 notes and controllers 0 to 101; data bytes
        // beyond them are dropped rather than written out of bounds.
        if(e.data[0] < 128)
            c.noteTouch[e.data[0]] = (int8_t)e.data[1];
        break;
    case MidiEvent::ControlChange:
        if(e.data[0] <= 101)
            c.ccValues[e.data[0]] = (int8_t)e.data[1];
        break;
    case MidiEvent::PatchChange:
        c.program = (int8_t)e.data[0];
        break;
    case MidiEvent::PitchWheel:
        c.pitchLSB = (int8_t)e.data[0];
        c.pitchMSB = (int8_t)e.data[1];
        break;
    case MidiEvent::ChannelTouch:
        c.channelTouch = (int8_t)e.data[0];
        break;
    default:
        break;
    }
}

// Walks the whole song tick by tick, as playback would, and stores a Position for each branch
// label, with channel state and tempo, so that a jump can restore them. Returns true when there
// are no labels and false when a copy or an insertion fails.
bool KorvelSequencer::buildBranchTable()
{
    branches.release();

    bool anyBranch = false;
    // Scanning the bank first spares songs without branch labels the full walk and its position
    // copies.
    for(size_t i = 0; i < eventBank.size() && !anyBranch; ++i)
    {
        const MidiEvent &e = eventBank[i];
        anyBranch = e.type == MidiEvent::Special &&
                    (e.subtype == MidiEvent::BranchLocation || e.subtype == MidiEvent::TrackBranchLocation);
    }
    if(!anyBranch)
        return true;

    Position pos = trackBeginPosition;
    Position before;
    // A copied Position whose track count differs from its source is treated as a failed copy; the
    // same test follows the other copies.
    if(pos.tracksCount != trackBeginPosition.tracksCount)
        return false;
    Tempo_t walkTempo = tempo;

    for(;;)
    {
        // The snapshot is taken before the due rows are played, so a jump lands on the row that
        // holds the label and plays that row again in full. Taking it later would lose events that
        // stand before the label in the row.
        before = pos;
        if(before.tracksCount != pos.tracksCount)
            return false;
        before.tempo = walkTempo;
        before.hasTempo = true;

        for(size_t t = 0; t < pos.tracksCount; ++t)
        {
            Position::TrackInfo &ti = pos.tracks[t];
            if(ti.lastHandledEvent < 0 || ti.delay != 0)
                continue;
            if(!ti.pos)
            {
                ti.lastHandledEvent = -1;
                continue;
            }
            const MidiTrackRow &row = ti.pos->value;
            for(size_t i = row.eventsBegin; i < row.eventsEnd && i < eventBank.size(); ++i)
            {
                const MidiEvent &e = eventBank[i];
                ti.lastHandledEvent = (int)e.type;
                if(e.type != MidiEvent::Special)
                {
                    cacheChannelEvent(ti.state, e);
                    continue;
                }
                if(e.subtype == MidiEvent::MetaEndTrack)
                {
                    // An ended track leaves the walk here: with a negative lastHandledEvent it is
                    // neither advanced below nor counted by smallestDelay.
                    ti.lastHandledEvent = -1;
                    break;
                }
                if(e.subtype == MidiEvent::MetaTempoChange && !smpteTiming)
                {
                    // A tempo event without data gives a zero tempo instead of being read as a
                    // number.
                    if(e.dataLength == 0)
                    {
                        walkTempo.nom = 0;
                        walkTempo.denom = 1;
                    }
                    else
                        tempo_mul(&walkTempo, &invDeltaTicks, readBEint(e.data, e.dataLength));
                    continue;
                }
                if(e.subtype != MidiEvent::BranchLocation && e.subtype != MidiEvent::TrackBranchLocation)
                    continue;

                bool trackLocal = e.subtype == MidiEvent::TrackBranchLocation;
                // Song-wide labels are filed under track 0xFFFFFFFF, so the same id can exist once
                // for the song and once in each track.
                uint32_t trackIndex = trackLocal ? (uint32_t)t : 0xFFFFFFFFu;
                // The id is little-endian and at most two bytes long: bytes 34 12 (hex) give
                // 0x1234, and a single byte is used as it is.
                uint16_t id = (uint16_t)readLEint(e.data, e.dataLength > 2 ? 2 : e.dataLength);
                bool exists = false;
                for(size_t b = 0; b < branches.size() && !exists; ++b)
                    exists = branches[b].track == trackIndex && branches[b].id == id;
                // The first label with a given id and scope wins; later duplicates are skipped.
                if(exists)
                    continue;

                BranchEntry be;
                be.tick = pos.absTickPosition;
                be.track = trackIndex;
                be.id = id;
                be.valid = 1;
                if(trackLocal)
                {
                    // A track-local label needs the position of its own track only; a song-wide
                    // one keeps all tracks.
                    if(!be.offset.assignOneTrack(&before, t))
                        return false;
                }
                else
                {
                    be.offset = before;
                    if(be.offset.tracksCount != before.tracksCount)
                        return false;
                }
                if(!branches.push_back(be, 4096))
                    return false;
            }
            if(ti.lastHandledEvent >= 0)
            {
                // A row's delay is the wait after it, so it is read before pos moves on. A delay
                // of 0 leaves the track due again, and the next pass handles that row with a step
                // of 0.
                ti.delay = row.delay;
                ti.pos = ti.pos->next;
            }
        }

        uint64_t step = 0;
        if(!smallestDelay(pos, step))
            break;
        subtractDelay(pos, step);
        // The step is timed with the tempo left by the rows just handled, so a tempo change counts
        // from its own tick onwards.
        pos.absTimePosition += tempo_seconds(step, walkTempo);
        pos.absTickPosition += step;
    }
    return true;
}

// Completes the loop points after reading and builds the branch table. The result reports only the
// branch table's success; a bad loop is flagged in loop.invalidLoop and the song stays loadable.
bool KorvelSequencer::installLoop(LoopPointParseState &st)
{
    // A start without an end loops to the end of the song: start 480 in a song of 1920 ticks gives
    // the end tick 1920.
    if(st.gotLoopStart && !st.gotLoopEnd)
    {
        st.gotLoopEnd = true;
        st.loopEndTicks = st.songLengthTicks;
    }

    // A start at tick 0 needs no order check, because an end of 1 or more is later anyway. A start
    // and end both at 0 pass here and are caught by the minimum length test in buildTimeLine.
    if(st.loopStartTicks != 0 && st.loopEndTicks >= 1 && st.loopEndTicks <= st.loopStartTicks)
    {
        loop.invalidLoop = true;
        if(st.gotLoopStart || st.gotLoopEnd)
            debugMessage("== Invalid loop detected! [loopEnd is going before loopStart] ==");
    }

    return buildBranchTable();
}

// Finds the position to which the marked loop returns. buildTimeLine must already have set
// loopStartTime and given loopBeginPosition its default, the song start, which remains if no due
// row holds a LoopStart. False means a position copy failed, not that nothing was found.
bool KorvelSequencer::findLoopBeginPosition()
{
    Tempo_t walkTempo = tempo;
    Position pos = trackBeginPosition;
    if(pos.tracksCount != trackBeginPosition.tracksCount)
        return false;

    for(;;)
    {
        // Look before taking the step: the loop restarts with the row that
        // holds the loop start, so the position before it is the one kept.
        bool found = false;
        for(size_t t = 0; t < pos.tracksCount && !found; ++t)
        {
            const Position::TrackInfo &ti = pos.tracks[t];
            if(ti.lastHandledEvent >= 0 && ti.delay == 0 && ti.pos)
                found = rowHasSpecial(eventBank, ti.pos->value, MidiEvent::LoopStart);
        }
        if(found)
        {
            loopBeginPosition = pos;
            // This walk counts ticks but no seconds, so the time comes from the time line built
            // before.
            loopBeginPosition.absTimePosition = loopStartTime;
            // This is the tempo in force before the loop row; tempo events inside that row take
            // effect again when it is replayed.
            loopBeginPosition.tempo = walkTempo;
            loopBeginPosition.hasTempo = true;
            return loopBeginPosition.tracksCount == pos.tracksCount;
        }

        for(size_t t = 0; t < pos.tracksCount; ++t)
        {
            Position::TrackInfo &ti = pos.tracks[t];
            if(ti.lastHandledEvent < 0 || ti.delay != 0)
                continue;
            if(!ti.pos)
            {
                ti.lastHandledEvent = -1;
                continue;
            }
            const MidiTrackRow &row = ti.pos->value;
            // With SMPTE timing tempo events do not count, so the row's events are not scanned at
            // all.
            for(size_t i = row.eventsBegin; i < row.eventsEnd && i < eventBank.size() && !smpteTiming; ++i)
            {
                const MidiEvent &e = eventBank[i];
                if(e.type == MidiEvent::Special && e.subtype == MidiEvent::MetaTempoChange)
                {
                    tempo_mul(&walkTempo, &invDeltaTicks, readBEint(e.data, e.dataLength));
                    tempo_optimize(&walkTempo);
                }
            }
            ti.delay = ti.pos->value.delay;
            ti.pos = ti.pos->next;
        }

        uint64_t step = 0;
        if(!smallestDelay(pos, step))
            return true;
        subtractDelay(pos, step);
        pos.absTickPosition += step;
    }
}

// Allocates the durated note slots and loop stacks for the tracks whose events use them, which
// keeps other tracks small. trackStates must hold an entry for each track in trackData. Returns
// false when an allocation fails.
bool KorvelSequencer::prepareTrackRuntime()
{
    for(size_t t = 0; t < trackData.size(); ++t)
    {
        MidiTrackState &ts = trackStates[t];
        for(MidiTrackQueue::Node *n = trackData[t].first; n; n = n->next)
        {
            const MidiTrackRow &row = n->value;
            for(size_t i = row.eventsBegin; i < row.eventsEnd && i < eventBank.size(); ++i)
            {
                const MidiEvent &e = eventBank[i];
                // The allocation is requested again for each matching event of a track, so it has
                // to accept being called when the memory is already there.
                if(e.type == MidiEvent::DuratedNoteOn && !ts.allocDuratedNotes())
                    return false;
                // The test covers the subtypes declared from TrackLoopStackBegin to
                // TrackLoopStackBreak, so it depends on their order in the MidiEvent enumeration.
                if(e.type == MidiEvent::Special && e.subtype >= MidiEvent::TrackLoopStackBegin &&
                   e.subtype <= MidiEvent::TrackLoopStackBreak && !ts.loop.allocStack())
                    return false;
            }
        }
    }
    return true;
}

// Events at the same tick compare as equal, so the stable sort keeps their order and the last of
// them decides the tempo from that tick on.
static bool tempoEventLess(const TempoEvent &a, const TempoEvent &b)
{
    return a.absPosition < b.absPosition;
}

// Gives the rows their times in seconds, track by track, and from these derives markers, loop
// times and song length; then sets up the positions and loop counters for playback. It relies on
// the finished loop analysis and on trackBeginPosition. Returns false when memory runs out.
bool KorvelSequencer::buildTimeLine(const TempoList &temposIn, uint64_t loopStartTicks, uint64_t loopEndTicks)
{
    // Tracks add their tempo events one after another; the walk below needs
    // them in tick order (a stable sort keeps same-tick events in file order).
    TempoList tempos;
    if(!tempos.resize(temposIn.size()))
        return false;
    // An empty list may have no storage, and memcpy must not be given a null pointer even for a
    // size of zero.
    if(temposIn.size())
        std::memcpy(tempos.data(), temposIn.data(), temposIn.size() * sizeof(TempoEvent));
    std::stable_sort(tempos.data(), tempos.data() + tempos.size(), tempoEventLess);

    markers.release();
    fullSongTimeLength = 0.0;

    for(size_t t = 0; t < trackData.size(); ++t)
    {
        MidiTrackQueue &q = trackData[t];
        if(q.empty())
            continue;

        // Each track is timed on its own from tick 0, so tempo, time and the index into the sorted
        // tempo list start afresh.
        Tempo_t current = tempo;
        double time = 0.0;
        size_t next = 0;

        MidiTrackRow virtualRow;
        std::memset(&virtualRow, 0, sizeof(virtualRow));
        MidiTrackRow *prev;
        if(q.first->value.absPos == 0)
            prev = &q.first->value;
        else
        {
            virtualRow.delay = q.first->value.absPos;
            virtualRow.timeDelay = tempo_seconds(virtualRow.delay, current);
            time = virtualRow.timeDelay;
            prev = &virtualRow;
        }

        for(MidiTrackQueue::Node *n = q.first; n; n = n->next)
        {
            MidiTrackRow &r = n->value;
            // A first row at tick 0 is its own prev and has no span to split; tempo changes at
            // tick 0 wait for the second row, where they retime the first row's whole delay.
            if(&r != prev && next < tempos.size() && tempos[next].absPosition <= r.absPos)
            {
                // Split the previous row's delay at every tempo change in it.
                // The span ends after the row's own delay, which is shorter
                // than the distance to this row when a trailing pause before
                // a lone End of Track was dropped; playback waits that long.
                uint64_t spanEnd = prev->absPos + prev->delay;
                // The first test catches a sum that wrapped around.
                if(spanEnd < prev->absPos || spanEnd > r.absPos)
                    spanEnd = r.absPos;
                uint64_t pointTick = prev->absPos;
                Tempo_t pointTempo = current;
                double delay = 0.0;
                while(next < tempos.size() && tempos[next].absPosition <= r.absPos)
                {
                    uint64_t tick = tempos[next].absPosition;
                    // A change after the end of the span adds no time but is still applied, so the
                    // following rows get the right tempo.
                    if(tick > spanEnd)
                        tick = spanEnd;
                    if(tick > pointTick)
                    {
                        // Each piece is timed with the tempo before the change. For a previous row
                        // at tick 0 with delay 192 and a change at tick 96, this adds 96 ticks at
                        // the old tempo and the code after the loop adds 96 at the new one.
                        delay += tempo_seconds(tick - pointTick, pointTempo);
                        pointTick = tick;
                    }
                    tempo_mul(&pointTempo, &invDeltaTicks, tempos[next].tempo);
                    ++next;
                }
                if(spanEnd > pointTick)
                    delay += tempo_seconds(spanEnd - pointTick, pointTempo);
                prev->timeDelay = delay;
                // This replaces the provisional time, which had counted the previous row's whole
                // delay at one tempo.
                time = prev->time + delay;
                current = pointTempo;
            }

            r.time = time;
            r.timeDelay = tempo_seconds(r.delay, current);
            time += r.timeDelay;

            for(size_t i = r.eventsBegin; i < r.eventsEnd && i < eventBank.size(); ++i)
            {
                const MidiEvent &e = eventBank[i];
                if(e.type != MidiEvent::Special || e.subtype != MidiEvent::MetaMarker)
                    continue;
                MIDI_MarkerEntry m;
                m.label.offset = e.bankOffset;
                m.label.size = e.bankSize;
                m.posTime = r.time;
                m.posTicks = r.absPos;
                if(!markers.push_back(m, 4096))
                    return false;
            }

            if(!loop.invalidLoop)
            {
                // If several rows lie on the start tick, the last one visited sets the start time,
                // while the end keeps the latest time found. A row on both ticks counts as the
                // start.
                if(r.absPos == loopStartTicks)
                    loopStartTime = r.time;
                else if(r.absPos == loopEndTicks && r.time > loopEndTime)
                    loopEndTime = r.time;
            }
            prev = &r;
        }

        if(time > fullSongTimeLength)
            fullSongTimeLength = time;
    }

    bool anyLoopStart = false;
    // A stack loop can set loopStartTicks as well, so the event itself is looked for; without a
    // LoopStart the length test and the search for the loop position are skipped.
    for(size_t i = 0; i < eventBank.size() && !anyLoopStart; ++i)
        anyLoopStart = eventBank[i].type == MidiEvent::Special && eventBank[i].subtype == MidiEvent::LoopStart;

    // This is measured before postSongWaitDelay is added, so the pause after the song cannot make
    // a tiny song long enough to loop.
    songTooShortToLoop = fullSongTimeLength < kMinLoopSeconds;
    if(songTooShortToLoop)
        debugMessage("== Song shorter than %g s: it is not looped ==", kMinLoopSeconds);
    if(!loop.invalidLoop && anyLoopStart)
    {
        // A loop end at (or before) its start, or no row at the end tick
        // (the song's end then).
        double span = 0.0;
        // Negative loop times mean that no row was met at that tick. A start at 2 s, no end time
        // and a song of 10 s give a span of 8 s.
        if(loopEndTicks > loopStartTicks)
            span = (loopEndTime >= 0.0 ? loopEndTime : fullSongTimeLength) - (loopStartTime >= 0.0 ? loopStartTime : 0.0);
        if(span < kMinLoopSeconds)
        {
            loop.invalidLoop = true;
            debugMessage("== Invalid loop detected! [Loop shorter than %g s] ==", kMinLoopSeconds);
        }
    }
    fullSongTimeLength += postSongWaitDelay;
    initialTempo = tempo;

    currentPosition = trackBeginPosition;
    loopBeginPosition = trackBeginPosition;
    if(currentPosition.tracksCount != trackBeginPosition.tracksCount ||
       loopBeginPosition.tracksCount != trackBeginPosition.tracksCount)
        return false;
    // The analysis used stackLevel while reading, so it is set back to "outside all loops" before
    // playback.
    loop.stackLevel = -1;
    loop.loopsCount = loopsCount;
    loop.loopsLeft = loopsCount;

    // This must follow the copies above, which would otherwise overwrite the position it finds.
    if(!loop.invalidLoop && anyLoopStart && !findLoopBeginPosition())
        return false;
    return prepareTrackRuntime();
}
