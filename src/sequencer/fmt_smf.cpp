// SPDX-License-Identifier: MIT
// Standard MIDI File and RIFF MIDI reader, with the event reader and track
// builder that the XMI, CMF, GMF, RSXX and HMI readers share.
//
// SMF: "MThd", header length 6, then format, track count and division (big
// endian, 16 bits each); one "MTrk" chunk per track (32-bit big-endian
// length, then delta-timed events). RMI: a RIFF file whose SMF image starts
// at byte 20, after the RIFF and data chunk headers.
#include "sq_sequencer.hpp"

#include <cstdlib>
#include <cstring>

// Reads a MIDI image into rows of events, one queue per track. parseSMF sets the tick length and
// checks the chunks, then smf_buildTracks walks them again and smf_buildOneTrack turns each into
// rows. For every event it calls smf_parseEvent, which passes meta events to smf_readMeta and
// controllers to smf_convertController, and sortEvents orders a row before it is queued. Tempo
// changes and loop points of the tracks collect in shared lists, so the loop and the time line are
// built after the last track. The format, emidiMode and loopFormat members decide how the same
// bytes are understood, and must be set before parsing starts.
static const char *const kMThd = "MThd";

// Data bytes after a status byte.
static size_t channelMessageSize(uint8_t status)
{
    // Program change (0xC) and channel pressure (0xD) carry one data byte, the other channel
    // messages two.
    switch(status >> 4)
    {
    case 0x8: case 0x9: case 0xA: case 0xB: case 0xE:
        return 2;
    case 0xC: case 0xD:
        return 1;
    default:
        return 0;
    }
}

// By low nibble, 0xF1-0xFE. F8-FE take two bytes (not the MIDI standard's
// zero): the readers have always read them that way.
static size_t systemMessageSize(uint8_t status)
{
    static const uint8_t sizes[16] = {0, 1, 2, 1, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 0};
    return sizes[status & 0x0F];
}

// Gives 0 once the reader is past the end, where a plain subtraction would wrap to a huge size.
static size_t bytesLeft(FileAndMemReader &fr, size_t end)
{
    size_t pos = fr.tell();
    return pos < end ? end - pos : 0;
}

// SysEx and meta events leave a channel running status in force: files
// (and the players they were written for) go on with data bytes after one.
// A system message still ends it.
static void keepRunningStatus(TrackParseStatus &status, uint8_t byte)
{
    // After 0x90 and then a meta event, lastStatus is still 0x90, so the data bytes 3C 40 make
    // another note-on. On a fresh track the system byte is stored instead, and a stray data byte
    // after it is skipped rather than taken as a note-off.
    if(status.lastStatus < 0x80 || status.lastStatus > 0xEF)
        status.lastStatus = byte;
}

// A delta time of the track: at most four bytes (28 bits). `malformed` is
// set for a longer one; `ok` is false when it cannot be read.
static uint64_t readDelta(FileAndMemReader &fr, size_t end, bool &ok, bool &malformed)
{
    const size_t before = fr.tell();
    uint64_t v = readVarLenEx(fr, end, ok);
    // The test counts bytes, not the value: a delta padded to five bytes is refused even if it
    // amounts to zero.
    malformed = ok && fr.tell() - before > 4;
    return v;
}

static bool failLongDelta(ErrString &errs, size_t track)
{
    errs.appendFmt("buildTrackData: Delta time longer than 4 bytes in the track %lu.\n", (unsigned long)track);
    return false;
}

static uint64_t addSat(uint64_t a, uint64_t b)
{
    // Tested before adding, because the sum itself would wrap. A saturated position keeps later
    // rows from landing before earlier ones.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

static uint32_t emidiDeviceBits(uint8_t v)
{
    static const uint32_t bits[10] = {0x0001, 0x0400, 0x0010, 0x0020, 0x0006,
                                      0x0040, 0x0080, 0x0002, 0x0200, 0x0800};
    // Value 1 selects 0x0400, value 4 selects two bits (0x0006), and 10 or more selects all
    // sixteen.
    return v < 10 ? bits[v] : 0xFFFF;
}

bool KorvelSequencer::smf_oom()
{
    parsingErrorsString.append("buildTrackData: Out of memory!\n");
    return false;
}

// Reads from the current position, not from byte 0, so parseRMI can seek to the embedded image
// first. The tracks are passed over twice: once to check the chunks, once to parse them.
bool KorvelSequencer::parseSMF(FileAndMemReader &fr)
{
    const std::string &path = fr.fileName();
    unsigned char h[14];
    if(fr.read(h, 1, 14) != 14)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }
    if(std::memcmp(h, kMThd, 4) != 0 || std::memcmp(h + 4, "\0\0\0\x06", 4) != 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Invalid format, MThd signature is not found!\n");
        return false;
    }

    smfFormat = (uint32_t)readBEint(h + 8, 2);
    // Unknown formats are read as format 1, tracks that play together.
    if(smfFormat > 2)
        smfFormat = 1;
    size_t tracks = (size_t)readBEint(h + 10, 2);
    uint64_t division = readBEint(h + 12, 2);
    if(division == 0)
    {
        // Every tick would last forever (1/0 seconds); nothing can be timed.
        errorString.set(path.c_str());
        errorString.append(": Invalid format, the time division is zero!\n");
        return false;
    }

    smpteTiming = (division & 0x8000) != 0;
    if(smpteTiming)
    {
        // Frames per second (the high byte, negated) times ticks per frame:
        // absolute time, which tempo events do not change.
        const int fps = -(int)(int8_t)(uint8_t)(division >> 8);
        // Division 0xE728 has the high byte -25 and the low byte 40: 25 frames of 40 ticks, so a
        // tick is 1/1000 second.
        const uint64_t perFrame = division & 0xFF;
        if((fps != 24 && fps != 25 && fps != 29 && fps != 30) || perFrame == 0)
        {
            errorString.set(path.c_str());
            errorString.append(": Invalid format, the SMPTE time division has an invalid frame rate!\n");
            return false;
        }
        // 29 stands for 29.97 (30000/1001) frames a second.
        tempo.nom = fps == 29 ? 1001 : 1;
        tempo.denom = fps == 29 ? 30000 * perFrame : (uint64_t)fps * perFrame;
        tempo_optimize(&tempo);
        invDeltaTicks.nom = 1;
        invDeltaTicks.denom = 1000000;
    }
    else
    {
        // A tempo in microseconds per quarter note times this fraction gives seconds per tick. The
        // starting tempo is that product for 500000, the MIDI default of 120 beats a minute:
        // division 480 gives 1/960 second.
        invDeltaTicks.nom = 1;
        invDeltaTicks.denom = division * 1000000;
        tempo.nom = 1;
        tempo.denom = division * 2;
    }
    if(!smpteTiming && format == FMT_XMIDI && currentSong >= 0 && (size_t)currentSong < xmiTempoValues.size() &&
       xmiTempoValues[(size_t)currentSong] != 0)
    {
        // The image's division is 3 * v / 25000 cut to a whole number; the
        // time line uses the exact quotient, so the song keeps XMI's speed.
        const uint64_t v = xmiTempoValues[(size_t)currentSong];
        // With v at 510000 the quotient is 61.2, while the image can hold just 61.
        invDeltaTicks = Tempo_t();
        invDeltaTicks.nom = 25000;
        invDeltaTicks.denom = 3 * v * 1000000;
        tempo_optimize(&invDeltaTicks);
        tempo_mul(&tempo, &invDeltaTicks, 500000);
    }
    // Reset for each parse, since smf_convertController changes it when it meets controller 110.
    loopFormat = emidiMode ? LoopEMIDI : LoopDefault;

    // Every track chunk must be there in full before any event is read.
    size_t tracksStart = fr.tell();
    uint64_t totalLength = 0;
    for(size_t t = 0; t < tracks; ++t)
    {
        unsigned char th[8];
        if(fr.read(th, 1, 8) != 8 || std::memcmp(th, "MTrk", 4) != 0)
        {
            errorString.set(path.c_str());
            errorString.append(": Invalid format, MTrk signature is not found!\n");
            return false;
        }
        size_t length = (size_t)readBEint(th + 4, 4);
        size_t before = fr.tell();
        fr.seek((long)length, SEEK_CUR);
        // Compares the distance really moved with the claimed length, which relies on a seek that
        // stops short at the data end.
        if(fr.tell() - before != length)
        {
            errorString.set(path.c_str());
            errorString.append(": Unexpected file ending while getting raw track data!\n");
            return false;
        }
        totalLength += length;
    }

    // Also catches a header that announces no tracks, for which the loop above does not run.
    if(totalLength == 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Empty track data");
        return false;
    }

    if(!smf_buildTracks(fr, tracksStart, tracks))
    {
        errorString.set(path.c_str());
        errorString.append(": MIDI data parsing error has occurred!\n");
        // The builder leaves its details in parsingErrorsString; they are appended here to form
        // one message.
        errorString.append(parsingErrorsString.c_str());
        return false;
    }
    // Minus one means that no stack loop is open; the first loop begin goes from -1 to level 0.
    loop.stackLevel = -1;
    return true;
}

bool KorvelSequencer::parseRMI(FileAndMemReader &fr)
{
    unsigned char h[14];
    if(fr.read(h, 1, 14) != 14)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }
    if(std::memcmp(h, "RIFF", 4) != 0)
    {
        errorString.set(fr.fileName().c_str());
        errorString.append(": Invalid format, RIFF signature is not found!\n");
        return false;
    }
    format = FMT_MIDI;
    // RIFF header and the data chunk header; their names are not checked.
    fr.seek(20, SEEK_SET);
    // parseSMF checks for "MThd" at this position, so a RIFF file with other content is refused
    // there.
    return parseSMF(fr);
}

bool KorvelSequencer::smf_buildTracks(FileAndMemReader &fr, size_t tracksStart, size_t tracks)
{
    // Has to come first: smf_buildOneTrack indexes trackData and trackStates by track number
    // without a check of its own.
    if(!buildSmfSetupReset(tracks))
        return smf_oom();

    TempoList tempos;
    // One state for the whole song: loop points from different tracks and the length of the
    // longest track meet here.
    LoopPointParseState loopState;
    std::memset(&loopState, 0, sizeof(loopState));

    if(!eventBank.reserve(fr.fileSize() / 56) || !dataBank.reserve(10000))
        return smf_oom();

    size_t chunkPos = tracksStart;
    for(size_t t = 0; t < tracks; ++t)
    {
        fr.seek((long)chunkPos, SEEK_SET);
        unsigned char th[8];
        if(fr.read(th, 1, 8) != 8 || std::memcmp(th, "MTrk", 4) != 0)
        {
            parsingErrorsString.set(fr.fileName().c_str());
            parsingErrorsString.append(": Invalid format, MTrk signature is not found!\n");
            return false;
        }
        size_t length = (size_t)readBEint(th + 4, 4);
        // The next chunk is found from the stated length, not from where the event reader stopped.
        // A track that ends early, or has bytes after its End of Track, does not shift the ones
        // after it.
        chunkPos = chunkPos + 8 + length;
        if(!smf_buildOneTrack(fr, t, length, tempos, loopState))
            return false;
    }

    if(emidiMode)
        debugPrintDevices();

    if(!installLoop(loopState))
        return smf_oom();
    // Waits for the last track because a tempo event in one track times the others too.
    if(!buildTimeLine(tempos, loopState.loopStartTicks, loopState.loopEndTicks))
        return smf_oom();
    return true;
}

static void clearRow(MidiTrackRow &row)
{
    std::memset(&row, 0, sizeof(row));
}

// Builds the rows of one track. The delay of a row is the wait after its events, so a delta time
// read after an event goes into that event's row. Deltas 10, 0 and 20 around two notes and the End
// of Track give a row at tick 0 with delay 10, a row at 10 holding both notes with delay 20, and a
// last row at 30.
bool KorvelSequencer::smf_buildOneTrack(FileAndMemReader &fr, size_t track, size_t length,
                                        TempoList &tempos, LoopPointParseState &loopState)
{
    // A file that claims more than it holds ends at the data end.
    size_t start = fr.tell();
    size_t fsize = fr.fileSize();
    // Compares the length with the bytes that remain instead of testing start + length, which
    // could overflow.
    size_t end = length > fsize - (start < fsize ? start : fsize) ? fsize : start + length;
    // A start beyond the file size gives an empty track rather than an end before its start.
    if(end < start)
        end = start;

    // True while a key sounds, indexed by channel * 128 + key. It lives as long as the track
    // because sortEvents needs to know what earlier rows left sounding.
    bool noteStates[16 * 128];
    std::memset(noteStates, 0, sizeof(noteStates));
    TrackParseStatus status;
    std::memset(&status, 0, sizeof(status));
    // A track that names no device plays on all of them.
    status.emidiIncludeMask = 0xFFFF;

    MidiTrackQueue &queue = trackData[track];
    MidiTrackState &tstate = trackStates[track];
    MidiTrackRow row;
    clearRow(row);

    // An RSXX stream starts with an event, not a delta time; reading one here would eat the first
    // status byte.
    if(format != FMT_RSXX)
    {
        bool ok = false, malformed = false;
        row.delay = readDelta(fr, end, ok, malformed);
        if(malformed)
            return failLongDelta(parsingErrorsString, track);
        if(!ok)
        {
            parsingErrorsString.appendFmt("buildTrackData: Can't read variable-length value at begin of track %lu.\n",
                                          (unsigned long)track);
            return false;
        }
    }

    // Added to the first track alone, so the song has a single begin hook.
    if(track == 0)
    {
        MidiEvent hook;
        std::memset(&hook, 0, sizeof(hook));
        hook.type = MidiEvent::Special;
        hook.subtype = MidiEvent::SongBeginHook;
        hook.isValid = 1;
        if(!addEventToBank(row, hook))
            return smf_oom();
    }

    uint64_t absTick = row.delay;
    row.absPos = 0;
    // Queued even when it holds no events, because it carries the wait before the first event.
    if(!queue.push_back(row))
        return smf_oom();
    clearRow(row);
    // 0xFF stands for no channel known yet.
    tstate.state.lastChannel = 0xFF;

    // Here a track is expected to serve one channel, so the channel of its first channel event is
    // noted as the track's own.
    bool learnChannel = (format == FMT_MIDI && smfFormat == 1 && track != 0) || format == FMT_HMI;
    bool channelLearned = false;
    bool ended = false;

    while(!ended)
    {
        MidiEvent evt = smf_parseEvent(fr, end, status);
        if(!evt.isValid)
        {
            parsingErrorsString.appendFmt("buildTrackData: Fail to parse event in the track %lu.\n",
                                          (unsigned long)track);
            return false;
        }
        if(!addEventToBank(row, evt))
            return smf_oom();

        if(learnChannel && !channelLearned && evt.type >= 0x01 && evt.type <= 0xEF)
        {
            tstate.state.lastChannel = (uint8_t)evt.channel;
            channelLearned = true;
        }

        bool isEnd = evt.type == MidiEvent::Special && evt.subtype == MidiEvent::MetaEndTrack;
        if(evt.type == MidiEvent::Special)
        {
            if(evt.subtype == MidiEvent::MetaTempoChange)
            {
                TempoEvent te;
                te.tempo = readBEint(evt.data, evt.dataLength);
                // At this point absTick is the start of the open row, which is the time of the
                // event just read.
                te.absPosition = absTick;
                // SMPTE time is absolute: its tempo events time nothing.
                if(!smpteTiming && !tempos.push_back(te, 4096))
                    return smf_oom();
            }
            else if(!loop.invalidLoop)
                analyseLoopEvent(loopState, evt, absTick, &tstate.loop);
        }

        if(isEnd)
            ended = true;
        else
        {
            bool ok = false, malformed = false;
            row.delay = readDelta(fr, end, ok, malformed);
            if(malformed)
                return failLongDelta(parsingErrorsString, track);
            if(!ok)
                ended = true; // no delta: the track ends here, delay stays 2
        }

        // A pause before the End of Track is part of the song (its length and
        // its loop end), and a last event whose delta cannot be read keeps
        // its own time.

        if(row.delay != 0 || loopState.rowLoopFlags != 0 || ended)
        {
            // Events with zero delay between them share a row and are sorted together. A loop flag
            // closes the row even at zero delay, so that what follows the loop point gets a row of
            // its own.
            if(!sortEvents(row, eventBank, noteStates))
                return smf_oom();
            row.absPos = absTick;
            absTick = addSat(absTick, row.delay);
            if(!queue.push_back(row))
                return smf_oom();
            clearRow(row);
            // The flags belong to the row just queued; left set, they would close the next one
            // after its first event.
            loopState.rowLoopFlags = 0;
        }

        if(fr.tell() > end)
            ended = true;
    }

    if(emidiMode)
    {
        // Exclusion wins: a device named in both masks is left out.
        uint32_t bits = status.emidiIncludeMask & ~status.emidiExcludeMask;
        tstate.deviceMask = bits;
        if(bits != 0xFFFF)
        {
            // 0xFFFF here means that no track has named a device so far. The first mask replaces
            // it, since an OR with 0xFFFF would lose the information; later ones are merged.
            if(deviceMaskAvailable == 0xFFFF)
                deviceMaskAvailable = bits;
            else
                deviceMaskAvailable |= bits;
        }
        // A track that shares no device with the host's choice is emptied and disabled. A host
        // mask of 0xFFFF accepts every track.
        if(deviceMask != 0xFFFF && (deviceMask & bits) == 0)
        {
            queue.clear();
            tstate.disabled = true;
        }
    }

    // The song lasts as long as its longest track.
    if(loopState.songLengthTicks < absTick)
        loopState.songLengthTicks = absTick;
    initTracksBegin(track);
    return true;
}

// Queues a finished row and clears it for reuse. The last row gets zero delay and leaves the
// position alone. A track number out of range returns false just like a failed push.
bool KorvelSequencer::smf_flushRow(MidiTrackRow &row, uint64_t &absPosition, size_t track,
                                   LoopPointParseState &loopState, bool lastRow)
{
    row.absPos = absPosition;
    if(!lastRow)
        absPosition = addSat(absPosition, row.delay);
    else
        row.delay = 0;
    bool ok = track < trackData.size() && trackData[track].push_back(row);
    clearRow(row);
    loopState.rowLoopFlags = 0;
    return ok;
}

static MidiEvent invalidEvent(ErrString &errs, const char *text)
{
    MidiEvent e;
    // The zeroed isValid marks the failure, on which smf_buildOneTrack stops the load.
    std::memset(&e, 0, sizeof(e));
    errs.append(text);
    return e;
}

// Turns loop texts into loop events by changing the subtype; other texts stay plain markers. The
// text must already be in dataBank, at the offset that the event holds.
void KorvelSequencer::smf_convertMarker(MidiEvent &evt, size_t length)
{
    const char *text = reinterpret_cast<const char *>(dataBank.data() + evt.bankOffset);
    if(strEqual(text, length, "loopstart"))
    {
        evt.subtype = MidiEvent::LoopStart;
        return;
    }
    if(strEqual(text, length, "loopend"))
    {
        evt.subtype = MidiEvent::LoopEnd;
        return;
    }
    // At least 11 characters, so that something follows the equals sign.
    if(length >= 11 && strEqual(text, 10, "loopstart="))
    {
        char num[11];
        // At most ten characters are copied, which leaves room for the terminator that atoi needs.
        // The text "loopstart=3" has 11 characters, so one is copied and the loop count is 3.
        size_t n = length - 10 > 10 ? 10 : length - 10;
        std::memcpy(num, text + 10, n);
        num[n] = '\0';
        evt.subtype = MidiEvent::LoopStackBegin;
        evt.data[0] = (uint8_t)std::atoi(num);
        evt.dataLength = 1;
        debugMessage("Stack Marker Loop Start at %d to %d level with %d loops",
                     loop.stackLevel, loop.stackLevel + 1, (int)evt.data[0]);
        return;
    }
    // What stands after the equals sign is ignored, as a loop end has no count.
    if(length >= 9 && strEqual(text, 8, "loopend="))
    {
        evt.subtype = MidiEvent::LoopStackEnd;
        evt.dataLength = 0;
        debugMessage("Stack Marker Loop %s at %d to %d level", "End", loop.stackLevel, loop.stackLevel - 1);
    }
}

bool KorvelSequencer::smf_readMeta(FileAndMemReader &fr, size_t end, MidiEvent &evt, uint8_t metaType,
                                   size_t length)
{
    (void)end;
    switch(metaType)
    {
    // These short events keep their data inside the event, where smf_buildOneTrack reads the tempo
    // without going through dataBank.
    case 0x00: case 0x20: case 0x51: case 0x54: case 0x55: case 0x59:
        if(length > 5)
        {
            parsingErrorsString.append("parseEvent: Can't read one of special events - Too long event data (more than 5!).\n");
            return false;
        }
        if(length && fr.read(evt.data, 1, length) != length)
        {
            parsingErrorsString.append("parseEvent: Failed to read event's data (1).\n");
            return false;
        }
        evt.dataLength = (uint8_t)length;
        return true;

    case MidiEvent::MetaEndTrack:
        return true;

    case MidiEvent::MetaCopyright:
    case MidiEvent::MetaTrackName:
    case MidiEvent::MetaInstrumentName:
    case MidiEvent::MetaMarker:
        break;

    default:
        if(!insertDataToBank(evt, dataBank, fr, length))
            return smf_oom();
        return true;
    }

    // Stored with a terminator because the text is printed as a C string below.
    if(!insertDataToBankWithTerm(evt, dataBank, fr, length))
        return smf_oom();
    DataBlock block;
    block.offset = evt.bankOffset;
    block.size = evt.bankSize;
    const char *text = blockText(block);

    switch(metaType)
    {
    case MidiEvent::MetaCopyright:
        if(musicCopyright.size == 0)
        {
            musicCopyright = block;
            debugMessage("Music copyright: %s", text);
        }
        else
            debugMessage("Extra copyright event: %s", text);
        break;
    case MidiEvent::MetaTrackName:
        // The first name found, in whichever track, becomes the song title. Later ones are kept as
        // track titles.
        if(musicTitle.size == 0)
        {
            musicTitle = block;
            debugMessage("Music title: %s", text);
        }
        else
        {
            if(!trackTitles.push_back(block, 4096))
                return smf_oom();
            debugMessage("Track title: %s", text);
        }
        break;
    case MidiEvent::MetaInstrumentName:
        debugMessage("Instrument: %s", text);
        break;
    default:
        smf_convertMarker(evt, length);
        break;
    }
    return true;
}

// Rewrites controllers that have a special meaning in the current format. The event is changed in
// place, and a controller that matches nothing here goes on as an ordinary one.
void KorvelSequencer::smf_convertController(MidiEvent &evt, TrackParseStatus &status)
{
    uint8_t c = evt.data[0];
    uint8_t v = evt.data[1];

    if(format == FMT_CMF)
    {
        if(c == 102)
        {
            evt.type = MidiEvent::Special;
            evt.subtype = MidiEvent::CallbackTrigger;
            evt.data[0] = v;
            evt.dataLength = 1;
        }
        else if(c == 104 || c == 105)
        {
            int16_t amount = c == 104 ? (int16_t)v : (int16_t)-(int16_t)v;
            // Centre is 128 * 64 = 8192, the middle of the 14-bit range. Controller 104 with value
            // 64 gives 192 * 64 = 12288, split into data bytes 0 and 96; 105 with the same value
            // gives 4096, or 0 and 32.
            uint16_t bend = (uint16_t)((amount + 128) * 64);
            evt.type = MidiEvent::PitchWheel;
            evt.data[0] = (uint8_t)(bend & 0x7F);
            evt.data[1] = (uint8_t)((bend >> 7) & 0x7F);
            evt.dataLength = 2;
        }
        return;
    }

    if(format == FMT_XMIDI)
    {
        if(c == 116)
        {
            evt.type = MidiEvent::Special;
            evt.subtype = MidiEvent::LoopStackBegin;
            evt.data[0] = v;
            evt.dataLength = 1;
            debugMessage("Stack XMI Loop Start at %d to %d level with %d loops",
                         loop.stackLevel, loop.stackLevel + 1, (int)v);
        }
        else if(c == 117)
        {
            // Controller 117 has two meanings: values below 64 break out of the loop, 64 and above
            // mark its end.
            bool isBreak = v < 64;
            evt.type = MidiEvent::Special;
            evt.subtype = isBreak ? MidiEvent::LoopStackBreak : MidiEvent::LoopStackEnd;
            evt.dataLength = 0;
            debugMessage("Stack XMI Loop %s at %d to %d level", isBreak ? "Break" : "End",
                         loop.stackLevel, loop.stackLevel - 1);
        }
        else if(c == 119)
        {
            evt.type = MidiEvent::Special;
            evt.subtype = MidiEvent::CallbackTrigger;
            evt.data[0] = v;
            evt.dataLength = 1;
        }
        return;
    }

    if(format != FMT_MIDI)
        return;

    if(!emidiMode)
    {
        if(c == 110)
        {
            // A first 110 is taken as an HMI loop start, after which 111 means the loop end. A
            // second 110 takes that guess back: it stays an ordinary controller, and 111 counts as
            // a loop start again.
            if(loopFormat == LoopDefault)
            {
                loopFormat = LoopHMI;
                evt.type = MidiEvent::Special;
                evt.subtype = MidiEvent::LoopStart;
                evt.dataLength = 0;
            }
            else if(loopFormat == LoopHMI)
                loopFormat = LoopDefault;
        }
        else if(c == 111)
        {
            if(loopFormat == LoopHMI || loopFormat == LoopDefault)
            {
                evt.type = MidiEvent::Special;
                evt.subtype = loopFormat == LoopHMI ? MidiEvent::LoopEnd : MidiEvent::LoopStart;
                evt.dataLength = 0;
            }
        }
        return;
    }

    switch(c)
    {
    case 110:
        // The mask starts with all devices on, so the first include clears it; without that,
        // naming a device would restrict nothing.
        if(!status.emidiIncludeSeen)
        {
            status.emidiIncludeSeen = true;
            status.emidiIncludeMask = 0;
        }
        status.emidiIncludeMask |= emidiDeviceBits(v);
        break;
    case 111:
        if(!status.emidiExcludeSeen)
        {
            status.emidiExcludeSeen = true;
            status.emidiExcludeMask = 0;
        }
        status.emidiExcludeMask |= emidiDeviceBits(v);
        break;
    case 112:
        // From here on, plain program changes in this track are dropped by smf_parseEvent. This
        // event is turned into a program change itself and still plays.
        status.emidiProgramLocked = true;
        evt.type = MidiEvent::PatchChange;
        evt.data[0] = v;
        evt.dataLength = 1;
        break;
    case 113:
        // Becomes controller 7 itself, while later plain volume controllers in the track are
        // dropped by the case for 7 below.
        status.emidiVolumeLocked = true;
        evt.data[0] = 7;
        break;
    case 116:
        evt.type = MidiEvent::Special;
        // Uses the track loop subtype, unlike the XMI controllers, which make loops for the song.
        evt.subtype = MidiEvent::TrackLoopStackBegin;
        evt.data[0] = v;
        evt.dataLength = 1;
        debugMessage("Stack EMIDI Loop Start at %d to %d level with %d loops",
                     loop.stackLevel, loop.stackLevel + 1, (int)v);
        break;
    case 117:
        evt.type = MidiEvent::Special;
        evt.subtype = MidiEvent::TrackLoopStackEnd;
        evt.dataLength = 0;
        debugMessage("Stack EMIDI Loop End at %d to %d level", loop.stackLevel, loop.stackLevel - 1);
        break;
    case 7:
        if(status.emidiVolumeLocked)
            evt.type = MidiEvent::T_UNKNOWN;
        break;
    default:
        break;
    }
}

// Reads one event without its delta time. An isValid of 0 means the track cannot be read on; a
// type of T_UNKNOWN means an event to be passed over while parsing continues.
MidiEvent KorvelSequencer::smf_parseEvent(FileAndMemReader &fr, size_t end, TrackParseStatus &status)
{
    MidiEvent evt;
    std::memset(&evt, 0, sizeof(evt));
    evt.isValid = 1;

    // Data that stops without an End of Track gets one made here, which also ends the loop in
    // smf_buildOneTrack.
    if(bytesLeft(fr, end) < 1)
    {
        evt.type = MidiEvent::Special;
        evt.subtype = MidiEvent::MetaEndTrack;
        status.lastStatus = -1;
        return evt;
    }

    uint8_t byte;
    if(fr.read(&byte, 1, 1) != 1)
        return invalidEvent(parsingErrorsString, "parseEvent: Failed to read first byte of the event\n");

    if(byte == 0xF0 || byte == 0xF7)
    {
        bool ok = false;
        uint64_t length = readVarLenEx(fr, end, ok);
        // Checked before the data is stored, so a bad length cannot claim more than the track
        // holds.
        if(!ok || length > bytesLeft(fr, end))
            return invalidEvent(parsingErrorsString, "parseEvent: Can't read SysEx event - Unexpected end of track data.\n");
        evt.type = MidiEvent::SysEx;
        // The first byte is stored along with the data, which keeps F0 and F7 messages apart.
        if(!insertDataToBankWithByte(evt, dataBank, byte, fr, (size_t)length))
            return invalidEvent(parsingErrorsString, "parseEvent: Out of memory!\n");
        keepRunningStatus(status, byte);
        return evt;
    }

    if(byte == 0xFF)
    {
        uint8_t metaType;
        if(fr.read(&metaType, 1, 1) != 1)
            return invalidEvent(parsingErrorsString, "parseEvent: Failed to read event type!\n");
        bool ok = false;
        uint64_t length = readVarLenEx(fr, end, ok);
        if(!ok || length > bytesLeft(fr, end))
            return invalidEvent(parsingErrorsString, "parseEvent: Can't read Special event - Unexpected end of track data.\n");
        evt.type = MidiEvent::Special;
        evt.subtype = metaType;
        keepRunningStatus(status, byte);
        if(!smf_readMeta(fr, end, evt, metaType, (size_t)length))
        {
            evt.isValid = 0;
            return evt;
        }
        if(metaType == MidiEvent::MetaEndTrack)
            status.lastStatus = -1;
        return evt;
    }

    uint8_t st = byte;
    if(byte < 0x80)
    {
        // Running status only continues channel messages; a stray data byte
        // after a system or meta message is passed over.
        if(status.lastStatus < 0x80 || status.lastStatus > 0xEF)
        {
            if(status.lastStatus == 0 || status.lastStatus == -1)
                st = 0x80; // fresh track: taken as note-off, as the files expect
            else
            {
                evt.type = MidiEvent::T_UNKNOWN;
                return evt;
            }
        }
        else
            st = (uint8_t)(status.lastStatus | 0x80);
        // The byte just read was the first data byte, so it is given back. After status 0x90, the
        // bytes 3C 40 are then read as a full pair below.
        fr.seek(-1, SEEK_CUR);
    }
    // Also stores 0xF1 to 0xFE, and that is how a system message ends running status.
    status.lastStatus = st;

    // Has to stand before the general system branch, which would take two data bytes after 0xFC
    // instead of the single code used here.
    if(format == FMT_RSXX && st == 0xFC)
    {
        if(bytesLeft(fr, end) < 1)
        {
            parsingErrorsString.appendFmt("parseEvent: Can't read RSXX specific event of type 0x%02X- Unexpected end of track data.\n", st);
            evt.isValid = 0;
            return evt;
        }
        uint8_t code;
        fr.read(&code, 1, 1);
        evt.type = MidiEvent::Special;
        if(code == 0x80)
            evt.subtype = MidiEvent::LoopEnd;
        else
        {
            evt.subtype = MidiEvent::MetaEndTrack;
            status.lastStatus = -1;
        }
        return evt;
    }

    if(st >= 0xF1 && st <= 0xFE)
    {
        size_t size = systemMessageSize(st);
        if(size > bytesLeft(fr, end))
        {
            parsingErrorsString.appendFmt("parseEvent: Can't read event of type 0x%02X- Unexpected end of track data.\n", st);
            evt.isValid = 0;
            return evt;
        }
        if(size)
            fr.read(evt.data, 1, size);
        evt.dataLength = (uint8_t)size;
        // System messages keep the whole status byte as type, while channel messages use the high
        // nibble: 0x93 becomes type 9 on channel 3.
        evt.type = st;
        evt.channel = 0;
        return evt;
    }

    size_t size = channelMessageSize(st);
    if(size > bytesLeft(fr, end))
    {
        parsingErrorsString.appendFmt("parseEvent: Can't read regular %u-byte event - Unexpected end of track data.\n",
                                      (unsigned)size);
        evt.isValid = 0;
        return evt;
    }
    if(fr.read(evt.data, 1, size) != size)
    {
        parsingErrorsString.appendFmt("parseEvent: Can't read regular %u-byte event - Unexpected end of track data.\n",
                                      (unsigned)size);
        evt.isValid = 0;
        return evt;
    }
    evt.dataLength = (uint8_t)size;
    evt.type = (size_t)(st >> 4);
    evt.channel = (size_t)(st & 0x0F);

    switch(evt.type)
    {
    case MidiEvent::NoteOn:
        // Done while parsing, so that sortEvents and its key states see a real note-off.
        if(evt.data[1] == 0)
            evt.type = MidiEvent::NoteOff;
        break;
    case MidiEvent::ControlChange:
        smf_convertController(evt, status);
        break;
    case MidiEvent::PatchChange:
        // A program change made from controller 112 does not come through this case, so the lock
        // leaves it alone.
        if(emidiMode && format == FMT_MIDI && status.emidiProgramLocked)
            evt.type = MidiEvent::T_UNKNOWN;
        break;
    default:
        break;
    }
    return evt;
}

// Order of events that share a tick, lowest first: note-offs, loop points, controllers and
// programs, then note-ons, so a new note starts with its settings in place. Results must stay
// within -1 to 20, because sortEvents uses them to index its buckets.
int KorvelSequencer::typePriority(const MidiEvent &evt)
{
    switch(evt.type)
    {
    case MidiEvent::SysEx:
    case MidiEvent::SysEx2:
        return 0;
    case MidiEvent::NoteOff:
        return 1;
    case MidiEvent::NoteTouch:
    case MidiEvent::ControlChange:
    case MidiEvent::PatchChange:
    case MidiEvent::ChannelTouch:
    case MidiEvent::PitchWheel:
        return 3;
    case MidiEvent::NoteOn:
    case MidiEvent::DuratedNoteOn:
        return 4;
    default:
        break;
    }

    if(evt.type != MidiEvent::Special && evt.type != MidiEvent::SongPosition &&
       evt.type != MidiEvent::SongSelect)
        return 10;

    size_t s = evt.subtype;
    if(evt.type == MidiEvent::Special && s == MidiEvent::SongBeginHook)
        return -1;
    if(s == MidiEvent::MetaMarker || s == MidiEvent::MetaDeviceSwitch)
        return 2;
    if(s == MidiEvent::LoopStart || s == MidiEvent::LoopEnd)
        return 2;
    // The range tests depend on the order of the enumerators; one inserted between these would
    // take this priority too.
    if((s >= MidiEvent::LoopStackBegin && s <= MidiEvent::LoopStackBreak) ||
       (s >= MidiEvent::TrackLoopStackBegin && s <= MidiEvent::HmiCc106Off) || s == MidiEvent::HmiCc107)
        return 2;
    // Last, so that everything else on the same tick comes before the track ends.
    if(s == MidiEvent::MetaEndTrack)
        return 20;
    return 10;
}

static size_t noteKey(const MidiEvent &e)
{
    // The note byte comes straight from the file and may exceed 127.
    return (e.channel & 0x0F) * 128 + (e.data[0] & 0x7F);
}

// Sorts one row in place inside the bank. False means out of memory and nothing else. With null
// noteStates the work stops after the priority sort, without the note-off handling.
bool KorvelSequencer::sortEvents(MidiTrackRow &row, miditrack_arr<MidiEvent, false> &bank, bool *noteStates)
{
    size_t begin = row.eventsBegin;
    size_t count = row.eventsEnd - row.eventsBegin;
    if(count == 0 || row.eventsEnd > bank.size())
        return true;
    MidiEvent *ev = bank.data() + begin;

    if(count > 1)
    {
        // Stable counting sort by priority (-1..20): linear even for huge rows.
        if(!sortScratch.resize(count))
            return false;
        size_t buckets[23];
        std::memset(buckets, 0, sizeof(buckets));
        for(size_t i = 0; i < count; ++i)
            ++buckets[typePriority(ev[i]) + 1];
        // First output index of each bucket. For priorities 4, 1, 3, 1 the note-offs start at 0,
        // the controller at 2 and the note-on at 3.
        size_t startAt[23];
        size_t acc = 0;
        for(size_t b = 0; b < 23; ++b)
        {
            startAt[b] = acc;
            acc += buckets[b];
        }
        // Going through the input in order and advancing the start index keeps events of equal
        // priority in file order.
        for(size_t i = 0; i < count; ++i)
            sortScratch[startAt[typePriority(ev[i]) + 1]++] = ev[i];
        std::memcpy(ev, sortScratch.data(), count * sizeof(MidiEvent));
    }

    if(!noteStates)
        return true;

    // A note-off in last place after sorting means there is no note-on behind it, so there is
    // nothing to rearrange.
    if(count > 1 && ev[count - 1].type != MidiEvent::NoteOff)
    {
        // Note-offs of keys that are switched on in this row: the first one
        // of a sounding note stays in front (it ends the old note); any other
        // follows the note-on, so a note that starts and stops here sounds.
        bool onInRow[16 * 128];
        bool kept[16 * 128];
        std::memset(onInRow, 0, sizeof(onInRow));
        std::memset(kept, 0, sizeof(kept));
        bool any = false;
        for(size_t i = count; i-- > 0;)
        {
            // Sorting put the note-ons behind the note-offs, so the backward scan can stop at the
            // first note-off it meets.
            if(ev[i].type == MidiEvent::NoteOff)
                break;
            if(ev[i].type == MidiEvent::NoteOn)
            {
                onInRow[noteKey(ev[i])] = true;
                any = true;
            }
        }
        if(any)
        {
            size_t front = 0, moved = 0;
            // This pass just counts the note-offs to move, because the second needs to know where
            // the tail of the row begins.
            for(size_t i = 0; i < count; ++i)
            {
                if(ev[i].type == MidiEvent::NoteOn)
                    break;
                if(ev[i].type != MidiEvent::NoteOff)
                    continue;
                size_t k = noteKey(ev[i]);
                if(!onInRow[k])
                    continue;
                if(noteStates[k] && !kept[k])
                    kept[k] = true;
                else
                    ++moved;
            }
            if(moved)
            {
                if(!sortScratch.resize(count))
                    return false;
                // Cleared so that the second pass repeats the decisions of the first; otherwise
                // the number moved would not match the tail.
                std::memset(kept, 0, sizeof(kept));
                size_t back = count - moved;
                bool beforeOn = true;
                for(size_t i = 0; i < count; ++i)
                {
                    const MidiEvent &e = ev[i];
                    if(e.type == MidiEvent::NoteOn)
                        beforeOn = false;
                    bool move = false;
                    if(beforeOn && e.type == MidiEvent::NoteOff && onInRow[noteKey(e)])
                    {
                        size_t k = noteKey(e);
                        // If key 60 is silent, a row of off and on becomes on, off. If it already
                        // sounds, the off stays in front, and with two offs the second goes behind
                        // the note-on.
                        if(noteStates[k] && !kept[k])
                            kept[k] = true;
                        else
                            move = true;
                    }
                    if(move)
                        sortScratch[back++] = e;
                    else
                        sortScratch[front++] = e;
                }
                std::memcpy(ev, sortScratch.data(), count * sizeof(MidiEvent));
            }
        }
    }

    // Runs on the final order, so a key whose note-off was moved behind its note-on is recorded as
    // silent for the next row.
    for(size_t i = 0; i < count; ++i)
    {
        if(ev[i].type == MidiEvent::NoteOn)
            noteStates[noteKey(ev[i])] = true;
        else if(ev[i].type == MidiEvent::NoteOff)
            noteStates[noteKey(ev[i])] = false;
    }
    return true;
}
