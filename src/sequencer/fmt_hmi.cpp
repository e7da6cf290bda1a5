// SPDX-License-Identifier: MIT
// HMI and HMP reader (HMI Sound Operating System songs): several tracks of
// MIDI-like events with timed notes (HMI), per-device tracks, and loops,
// branches and state restoring written as controllers or 0xFE events.
//
// HMI ("HMI-MIDISONG061595", little endian): the division at 212 (16 bits,
// stored divided by 4), the track count at 228 (16 bits) and the offset of
// the track directory of 32-bit offsets at 232; a track starts with
// "HMI-MIDITRACK", holds its events' offset at 87 and eight 16-bit device
// ids at 153. HMP ("HMIMIDIP", the newer layout followed by "013195"): the
// file length at 32, then from 48 the track count, ticks per quarter note,
// division and duration (32 bits each), 16 channel priorities, 32 x 5 track
// device entries and 128 control-init bytes; the tracks follow at 776 (904
// in the newer layout), each a 12-byte head (number, chunk length, MIDI
// channel) and its events.
#include "fmt_common.hpp"
#include "sq_sequencer.hpp"

using namespace fmt_detail;

// Turns an HMI or HMP song into the sequencer's track rows, tempo list and loop points. parseHMI
// picks the layout by its magic, fills HMIData and a directory of HMITrackDir entries, then runs
// hmiBuildTrack over the used tracks that pass the device mask. That function alternates between
// hmi_parseEvent and the layout's number reader, since a delay follows each event. HmiBuild
// carries the tempos, loop state and scan budget from track to track, so the loop and the time
// line can be built only after the last track. A failure leaves a message in errorString and ends
// the load.
typedef uint64_t (*HmiVarLenReader)(FileAndMemReader &fr, size_t end, bool &ok);

struct HMIData
{
    uint64_t fileLength;
    uint64_t trackCount;
    uint64_t ticksPerQuarter;
    uint64_t division;
    uint64_t duration;
    uint32_t channelPriorities[16];
    uint32_t trackDevices[32][5];
    uint8_t controlInit[128];
    uint64_t trackDirOffset; // HMI
    uint64_t nextChunk;      // HMP
    // Besides the header layout, this decides the starting tempo, whether a note-on carries a
    // duration, and which controller numbers mean loops and branches.
    bool isHMP;
    // Must be set before any track is read. The reader stops at end and reports through ok whether
    // a whole number was there; on failure the returned value is not an error code.
    HmiVarLenReader readVarLen;
};

struct HMITrackDir
{
    // start and end are positions in the file, with end exclusive, while eventsOffset counts from
    // start. The first delay is therefore at start + eventsOffset.
    uint64_t start;
    uint64_t length; // 0: the track is not used
    uint64_t end;
    uint64_t eventsOffset;
    uint64_t midiChannel;
    // The device list stops after this many entries or at the first 0, whichever comes first.
    uint64_t deviceCount;
    uint16_t devices[8];
};

namespace {

// With a stored division of 120, HMI keeps 480, and 4000000 / (480 * 1000000) gives 1/120. HMP
// keeps 120 with a tempo of 1000000 and comes to the same 1/120, so the stored number acts as
// ticks per second in both.
const uint64_t kHmiTempo = 4000000; // the HMI division is stored times 4
const uint64_t kHmpTempo = 1000000;
const size_t kHmpMaxTracks = 32;

// HMP numbers: 7 bits per byte, least significant first, bit 7 set on the
// last byte. Five groups fill 32 bits (the fifth one partly, as the drivers
// shift in 32 bits); any further group saturates instead of shifting out.
uint64_t readHMPVarLenEx(FileAndMemReader &fr, size_t end, bool &ok)
{
    // The bytes 48 81 read as 0x48 + (1 << 7) = 200. ok turns true only after a byte with bit 7
    // set has been seen, so a number cut off by the end of the track is reported as failed.
    uint32_t result = 0;
    ok = false;
    for(unsigned group = 0;; ++group)
    {
        if(fr.tell() >= end)
            return 2;
        unsigned char b;
        if(fr.read(&b, 1, 1) != 1)
            return 2;
        if(group < 5)
            result |= (uint32_t)(b & 0x7F) << (7 * group);
        else
            result = UINT32_MAX;
        if(b & 0x80)
            break;
    }
    ok = true;
    return result;
}

// Device id of a track list -> device bit; 0 when unknown.
uint32_t hmiDeviceBit(uint16_t id)
{
    static const uint32_t bits[11] = {1u << 14, 1u << 0, 1u << 1, 1u << 13, 1u << 3, 1u << 8,
                                      1u << 12, 1u << 10, 1u << 4, 1u << 2, 1u << 11};
    // The range check keeps the index within the 11 entries: 0xA000 gives index 0 and 0xA00A gives
    // index 10.
    if(id < 0xA000 || id > 0xA00A)
        return 0;
    return bits[id - 0xA000];
}

size_t hmiChannelMessageSize(unsigned type)
{
    // type is the high half of the status byte. Program change (0xC) and channel pressure (0xD)
    // carry one data byte, the other channel messages two.
    return (type == 0xC || type == 0xD) ? 1 : 2;
}

size_t hmiSystemMessageSize(uint8_t status)
{
    static const uint8_t sizes[16] = {0, 1, 2, 1, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2};
    return sizes[status & 0x0F];
}

// Rewrites an event in place as a special one. The old data is wiped, so a caller that still needs
// it must copy it first. A negative value means the new event carries no data; 0 is a real value
// and is stored with a length of 1.
void toSpecial(MidiEvent &e, size_t subtype, int value)
{
    e.type = MidiEvent::Special;
    e.subtype = subtype;
    e.channel = 0;
    e.dataLength = 0;
    std::memset(e.data, 0, sizeof(e.data));
    if(value >= 0)
    {
        e.data[0] = (uint8_t)value;
        e.dataLength = 1;
    }
}

// A stored 0xFF asks for an endless loop, which the sequencer's loop events write as 0. Other
// counts pass unchanged.
uint8_t loopCount(uint8_t v)
{
    return v == 0xFF ? 0 : v;
}

// bytes must not exceed 4, the size of the buffer. On a short read out keeps its old value.
bool readLE(FileAndMemReader &fr, uint64_t &out, size_t bytes)
{
    unsigned char b[4];
    if(fr.read(b, 1, bytes) != bytes)
        return false;
    out = readLEint(b, bytes);
    return true;
}

} // namespace

// Maps a controller's value to one of three kinds of restore event. Up to 102 it names a single
// controller and is kept as data: 7 becomes ccOn with data 7. From 103 to 107 it picks one of five
// subtypes, so those must follow each other in the enumeration: 105 becomes notesOffOn + 2. 115
// stands for all controllers. For any other value the event is left untouched and the caller
// reports the error.
static bool restoreConvert(MidiEvent *evt, size_t ccOn, size_t notesOffOn, size_t allCcOn)
{
    const uint8_t v = evt->data[1];
    size_t sub;
    int value = -1;
    if(v <= 102)
    {
        sub = ccOn;
        value = v;
    }
    else if(v <= 107)
        sub = notesOffOn + (v - 103);
    else if(v == 115)
        sub = allCcOn;
    else
        return false;
    toSpecial(*evt, sub, value);
    return true;
}

bool KorvelSequencer::hmi_cc_restore_on_cvt(MidiEvent *evt)
{
    return restoreConvert(evt, MidiEvent::RestoreCcOn, MidiEvent::RestoreNotesOffOn, MidiEvent::RestoreAllCcOn);
}

bool KorvelSequencer::hmi_cc_restore_off_cvt(MidiEvent *evt)
{
    return restoreConvert(evt, MidiEvent::RestoreCcOff, MidiEvent::RestoreNotesOffOff, MidiEvent::RestoreAllCcOff);
}

// HMP controllers 109 and 115: three bytes skipped, then the loop count.
static void hmpLoopBeginWithId(FileAndMemReader &fr, MidiEvent &evt, size_t subtype)
{
    // These four bytes belong to the event. They have to be consumed here, or the track loop would
    // take them for the next delay.
    unsigned char extra[4] = {0, 0, 0, 0};
    fr.read(extra, 1, 4); // a short read leaves a count of 0 (endless)
    // toSpecial clears the data, so the loop id is saved before the call and put back after it.
    // The result is the count in data[0] and the id in data[1].
    const uint8_t id = evt.data[1];
    toSpecial(evt, subtype, loopCount(extra[3]));
    evt.data[1] = id;
    evt.dataLength = 2;
}

// Called after both data bytes of a control change have been read. Controllers with a special
// meaning are rewritten in place; the rest go through unchanged as ordinary control changes. The
// two layouts number their controllers differently, so each has its own switch.
static bool hmiController(KorvelSequencer &seq, FileAndMemReader &fr, MidiEvent &evt, bool hmp)
{
    // Copied up front because the conversions below overwrite evt.data, from which these come.
    const uint8_t cc = evt.data[0], v = evt.data[1];
    if(!hmp)
    {
        switch(cc)
        {
        case 103:
            if(!seq.hmi_cc_restore_on_cvt(&evt))
                return seq.errorString.appendFmt("HMI: Unsupported value for the CC103 Enable state restoring on loop: %u", v), false;
            return true;
        case 104:
            if(!seq.hmi_cc_restore_off_cvt(&evt))
                return seq.errorString.appendFmt("HMI: Unsupported value for the CC104 Disable state restoring on loop: %u", v), false;
            return true;
        case 106: toSpecial(evt, v ? MidiEvent::HmiCc106On : MidiEvent::HmiCc106Off, -1); return true;
        case 107: toSpecial(evt, MidiEvent::HmiCc107, v); return true;
        case 108: toSpecial(evt, MidiEvent::TrackBranchLocation, v); return true;
        case 109: toSpecial(evt, MidiEvent::TrackBranchTo, v); return true;
        case 110: toSpecial(evt, MidiEvent::LoopStackBegin, loopCount(v)); return true;
        case 111: toSpecial(evt, MidiEvent::LoopStackEnd, -1); return true;
        case 113: toSpecial(evt, MidiEvent::BranchLocation, v); return true;
        case 114: toSpecial(evt, MidiEvent::BranchTo, v); return true;
        case 116: toSpecial(evt, MidiEvent::TrackLoopStackBegin, loopCount(v)); return true;
        case 117: toSpecial(evt, MidiEvent::TrackLoopStackEnd, -1); return true;
        case 119: toSpecial(evt, MidiEvent::CallbackTrigger, v); return true;
        default: return true;
        }
    }

    switch(cc)
    {
    case 103:
        if(!seq.hmi_cc_restore_off_cvt(&evt))
            return seq.errorString.appendFmt("HMP: Unsupported value for the CC104 Disable state restoring on loop: %u", v), false;
        return true;
    case 104:
        if(!seq.hmi_cc_restore_on_cvt(&evt))
            return seq.errorString.appendFmt("HMP: Unsupported value for the CC103 Enable state restoring on loop: %u", v), false;
        return true;
    case 109: hmpLoopBeginWithId(fr, evt, MidiEvent::LoopStackBeginId); return true;
    // Both numbers close a loop by its id, matching the id that hmpLoopBeginWithId keeps in
    // data[1].
    case 111:
    case 112: toSpecial(evt, MidiEvent::LoopStackEndId, v); return true;
    case 113: toSpecial(evt, MidiEvent::BranchLocation, v); return true;
    case 114: toSpecial(evt, MidiEvent::BranchTo, v); return true;
    case 115: hmpLoopBeginWithId(fr, evt, MidiEvent::TrackLoopStackBeginId); return true;
    case 117:
    case 118: toSpecial(evt, MidiEvent::TrackLoopStackEndId, v); return true;
    case 119: toSpecial(evt, MidiEvent::CallbackTrigger, v); return true;
    case 120: toSpecial(evt, MidiEvent::TrackBranchLocation, v); return true;
    case 121: toSpecial(evt, MidiEvent::TrackBranchTo, v); return true;
    default: return true;
    }
}

// The HMI events introduced by 0xFE.
static bool hmiSpecialEvent(KorvelSequencer &seq, FileAndMemReader &fr, MidiEvent &evt)
{
    ErrString &err = seq.errorString;
    unsigned char u;
    if(fr.read(&u, 1, 1) != 1)
        return err.append("HMI/HMP: Failed to read event type!\n"), false;

    evt.type = MidiEvent::Special;
    evt.channel = 0;
    unsigned char d[2];
    // Reads the two bytes that stay inside the event itself. The message is passed in so that each
    // event type reports its own failure.
    auto readInline = [&](const char *text) {
        if(fr.read(d, 1, 2) != 2)
            return err.append(text), false;
        evt.data[0] = d[0];
        evt.data[1] = d[1];
        evt.dataLength = 2;
        return true;
    };
    // Hands the remaining bytes of an event to the sequencer's data bank. The length is a fixed
    // number for each event type, except for 0x10, which stores part of it.
    auto toBank = [&](size_t length) {
        if(!seq.insertDataToBank(evt, seq.dataBank, fr, length))
            return err.append("HMI/HMP: Out of memory!\n"), false;
        return true;
    };

    switch(u)
    {
    case 0x10:
    {
        if(!readInline("HMI/HMP: Failed to read branch location value!\n"))
            return false;
        evt.subtype = MidiEvent::TrackBranchLocation;
        // Bit 7 of the first byte tells a song-wide branch point from one local to the track: 0x83
        // becomes BranchLocation 3, while 0x03 stays TrackBranchLocation 3.
        if(evt.data[0] & 0x80)
        {
            evt.subtype = MidiEvent::BranchLocation;
            evt.data[0] &= 0x7F;
        }
        unsigned char len;
        if(fr.read(&len, 1, 1) != 1)
            return err.append("HMI/HMP: Failed to read branch location event length!\n"), false;
        // The stored length leaves out four further bytes, so a length of 6 means 10 bytes to
        // take.
        return toBank((size_t)len + 4);
    }
    case 0x11:
        if(!readInline("HMI/HMP: Failed to read jump to local branch data!\n"))
            return false;
        evt.subtype = MidiEvent::TrackBranchTo;
        return toBank(4);
    case 0x12:
    case 0x14:
        if(!readInline(u == 0x12 ? "HMI/HMP: Failed to read local loop start data!\n"
                                 : "HMI/HMP: Failed to read global loop start data!\n"))
            return false;
        evt.subtype = u == 0x12 ? MidiEvent::TrackLoopStackBegin : MidiEvent::LoopStackBegin;
        // The count is stored one lower than it is used: 2 becomes 3. 0xFF means endless and
        // becomes 0, and is tested first because adding 1 to it would only reach 0 through the
        // narrowing cast.
        evt.data[0] = evt.data[0] == 0xFF ? 0 : (uint8_t)(evt.data[0] + 1);
        return true;
    case 0x13:
    case 0x15:
        evt.subtype = u == 0x13 ? MidiEvent::TrackLoopStackEnd : MidiEvent::LoopStackEnd;
        return toBank(6);
    case 0x16:
        if(!readInline("HMI/HMP: Failed to read unknown event value!\n"))
            return false;
        evt.subtype = MidiEvent::BranchTo;
        // Drops bit 7, as case 0x10 does for song-wide branch points, so that the two ids can
        // match.
        evt.data[0] &= 0x7F;
        return true;
    default:
        return err.append("HMI/HMP: Unsupported unknown event type.\n"), false;
    }
}

// Reads one event without its delay. status holds the running status between calls: 0 at the start
// of a track, the last status byte after that, and -1 once the track has ended, which is how
// hmiBuildTrack knows to stop. Meta events other than the end of track, and 0xFE events, leave it
// as it was.
bool KorvelSequencer::hmi_parseEvent(const HMIData &hmi, const HMITrackDir &dir, FileAndMemReader &fr,
                                     MidiEvent &event, int &status)
{
    std::memset(&event, 0, sizeof(event));
    event.isValid = 1;
    const size_t end = (size_t)dir.end;

    // Track data that runs out without an end event still yields one, so the caller sees the same
    // ending either way.
    if(fr.tell() >= end)
    {
        toSpecial(event, MidiEvent::MetaEndTrack, -1);
        status = -1;
        return true;
    }

    unsigned char b;
    if(fr.read(&b, 1, 1) != 1)
    {
        errorString.set("HMI/HMP: Failed to read first byte of the event\n");
        return false;
    }

    bool runningSystem = false;
    if(b < 0x80)
    {
        fr.seek(-1, SEEK_CUR); // the byte is data of the running status
        // Remembered because a system status that is only being repeated takes a different path
        // below from one that is written out.
        runningSystem = status >= 0xF0;
        // With status 0x93 a byte of 0x40 is read as the first data byte of another 0x93 message.
        // Before any status has been seen, 0 | 0x80 makes it a note-off on channel 0.
        b = (uint8_t)((status < 0 ? 0 : status) | 0x80);
    }

    if(b >= 0xF0 && b != 0xFF && b != 0xFE)
    {
        if(!runningSystem && (b == 0xF0 || b == 0xF7))
        {
            bool ok = false;
            uint64_t n = hmi.readVarLen(fr, end, ok);
            // The length is checked against the rest of the track before the bank is asked to take
            // the data, so a huge length fails here.
            if(!ok || n > bytesLeft(fr, end))
                return errorString.append("HMI/HMP: Can't read SysEx event - Unexpected end of track data.\n"), false;
            event.type = MidiEvent::SysEx;
            status = b;
            if(!insertDataToBankWithByte(event, dataBank, b, fr, (size_t)n))
                return errorString.append("HMI/HMP: Out of memory!\n"), false;
            return true;
        }
        // Of the system messages written out in full, only 0xF2 and 0xF3 get past this point,
        // besides the SysEx forms handled above.
        if(!runningSystem && b != 0xF2 && b != 0xF3)
            return errorString.append("HMI/HMP: Totally unsupported event byte!\n"), false;
        const size_t size = hmiSystemMessageSize(b);
        if(size > bytesLeft(fr, end))
        {
            errorString.appendFmt("HMI/HMP: Can't read event of type 0x%02X- Unexpected end of track data.\n", b);
            return false;
        }
        // System messages keep the whole status byte as their type, whereas channel messages
        // further down keep only its high half.
        event.type = b;
        event.dataLength = (uint8_t)size;
        fr.read(event.data, 1, size);
        status = b;
        return true;
    }

    if(b == 0xFF)
    {
        unsigned char t;
        if(fr.read(&t, 1, 1) != 1)
            return errorString.append("HMI/HMP: Failed to read event type!\n"), false;
        event.type = MidiEvent::Special;
        event.subtype = t;
        // The end event returns before any length is read. Setting status to -1 is what ends the
        // track.
        if(t == 0x2F)
        {
            status = -1;
            return true;
        }
        bool ok = false;
        uint64_t n = hmi.readVarLen(fr, end, ok);
        if(!ok || n > bytesLeft(fr, end))
            return errorString.append("HMI/HMP: Can't read Special event - Unexpected end of track data.\n"), false;
        if(t != 0x51)
            return errorString.append("HMI/HMP: Unsupported meta event sub-type.\n"), false;
        // The data goes straight into event.data, so its length is capped before the read.
        if(n > 5)
            return errorString.append("HMI/HMP: Can't read one of special events - Too long event data (more than 5!).\n"), false;
        if(fr.read(event.data, 1, (size_t)n) != n)
            return errorString.append("HMI/HMP: Failed to read event's data (2).\n"), false;
        event.dataLength = (uint8_t)n;
        return true;
    }

    if(b == 0xFE)
        return hmiSpecialEvent(*this, fr, event);

    // Channel message.
    const unsigned type = b >> 4;
    const size_t size = hmiChannelMessageSize(type);
    if(size > bytesLeft(fr, end))
    {
        errorString.appendFmt("HMI/HMP: Can't read regular %u-byte event of type 0x%X0- Unexpected end of track data.\n",
                              (unsigned)size, type);
        return false;
    }
    // 0x93 splits into type 9 and channel 3. The size was checked against the track's end above,
    // so the read stays within the track.
    event.type = type;
    event.channel = b & 0x0F;
    event.dataLength = (uint8_t)size;
    fr.read(event.data, 1, size);
    status = b;

    if(event.type == MidiEvent::NoteOn)
    {
        // HMP notes are ended by separate events, and a velocity of 0 counts as a note-off. HMI
        // notes instead carry their duration right after the velocity.
        if(hmi.isHMP)
        {
            if(event.data[1] == 0)
                event.type = MidiEvent::NoteOff;
            return true;
        }
        bool ok = false;
        uint64_t d = hmi.readVarLen(fr, end, ok);
        if(!ok)
            return errorString.append("HMI/HMP: Can't read the duration of timed note.\n"), false;
        // The duration is kept one tick longer than stored and has to fit 24 bits: 479 becomes
        // 480, saved as 00 01 E0 after the key and velocity. From 0xFFFFFF up it stays at
        // 0xFFFFFF, which also keeps d + 1 from overflowing.
        uint64_t length = d >= 0xFFFFFF ? 0xFFFFFF : d + 1;
        event.type = MidiEvent::DuratedNoteOn;
        event.data[2] = (uint8_t)(length >> 16);
        event.data[3] = (uint8_t)(length >> 8);
        event.data[4] = (uint8_t)length;
        event.dataLength = 5;
        return true;
    }

    if(event.type == MidiEvent::ControlChange)
        return hmiController(*this, fr, event, hmi.isHMP);
    return true;
}

// --- header and directory ---

static bool hmiFail(KorvelSequencer &seq, const char *text)
{
    seq.errorString.set(text);
    return false;
}

static bool readHmiHeader(KorvelSequencer &seq, FileAndMemReader &fr, HMIData &hmi)
{
    uint64_t v = 0;
    fr.seek(212, SEEK_SET);
    if(!readLE(fr, v, 2))
        return hmiFail(seq, "HMI/HMP: Failed to read division value!\n");
    hmi.division = v * 4;
    fr.seek(228, SEEK_SET);
    if(!readLE(fr, v, 2))
        return hmiFail(seq, "HMI: Failed to read tracks count!\n");
    hmi.trackCount = v;
    fr.seek(232, SEEK_SET);
    if(!readLE(fr, v, 4))
        return hmiFail(seq, "HMI: Failed to read track dir pointer!\n");
    hmi.trackDirOffset = v;
    return true;
}

// The fields from 48 on are read one after another without seeking, so the order of these reads is
// the file layout and must not change.
static bool readHmpHeader(KorvelSequencer &seq, FileAndMemReader &fr, HMIData &hmi, bool newLayout)
{
    uint64_t v = 0;
    fr.seek(32, SEEK_SET);
    if(!readLE(fr, hmi.fileLength, 4))
        return hmiFail(seq, "HMP: Failed to read file length field value!\n");
    fr.seek(48, SEEK_SET);
    if(!readLE(fr, hmi.trackCount, 4))
        return hmiFail(seq, "HMP: Failed to read tracks count!\n");
    // The limit equals the number of rows in trackDevices, which readHmpDirectory indexes by track
    // number.
    if(hmi.trackCount > kHmpMaxTracks)
    {
        seq.errorString.setFmt("HMP: File contains more than 32 tracks (%u)!\n", (unsigned)hmi.trackCount);
        return false;
    }
    if(!readLE(fr, hmi.ticksPerQuarter, 4))
        return hmiFail(seq, "HMP: Failed to read TPQN value!\n");
    if(!readLE(fr, hmi.division, 4))
        return hmiFail(seq, "HMP: Failed to read division value!\n");
    if(!readLE(fr, hmi.duration, 4))
        return hmiFail(seq, "HMP: Failed to read time duration value!\n");
    for(size_t i = 0; i < 16; ++i)
    {
        if(!readLE(fr, v, 4))
            return hmiFail(seq, "HMP: Failed to read one of channel priorities values!\n");
        hmi.channelPriorities[i] = (uint32_t)v;
    }
    for(size_t i = 0; i < 32; ++i)
    {
        for(size_t j = 0; j < 5; ++j)
        {
            if(!readLE(fr, v, 4))
                return hmiFail(seq, "HMP: Failed to read one of track device map values!\n");
            hmi.trackDevices[i][j] = (uint32_t)v;
        }
    }
    if(fr.read(hmi.controlInit, 1, 128) != 128)
        return hmiFail(seq, "HMP: Failed to read one of control init bytes!\n");
    // Position of the first track chunk, from which readHmpDirectory walks on.
    hmi.nextChunk = newLayout ? 904 : 776;
    return true;
}

static bool readHmiDirectory(KorvelSequencer &seq, FileAndMemReader &fr, const HMIData &hmi,
                             miditrack_arr<HMITrackDir, false> &dir, size_t fsize)
{
    const uint64_t count = hmi.trackCount;
    // Every entry must be present: a short directory fails here, before the
    // directory is allocated (the same outcome as at its first missing entry).
    if(hmi.trackDirOffset > fsize || (fsize - hmi.trackDirOffset) / 4 < count)
        return hmiFail(seq, "HMI: Failed to read track start offset!\n");
    // Entries passed over below never get a length, and parseHMI tells unused tracks by a length
    // of 0. This relies on new entries starting out zeroed.
    if(!dir.resize((size_t)count))
        return seq.failOutOfMemory();

    for(uint64_t j = 0; j < count; ++j)
    {
        HMITrackDir &d = dir[(size_t)j];
        // Seeks afresh on every round, because reading the track's own head moves the position
        // away from the directory.
        fr.seek((long)(hmi.trackDirOffset + 4 * j), SEEK_SET);
        if(!readLE(fr, d.start, 4))
            return hmiFail(seq, "HMI: Failed to read track start offset!\n");
        // A track has no stored length, so it reaches up to the start of the next one. The next
        // entry directly follows the one just read; the last track has none and runs to the end of
        // the file.
        uint64_t next = fsize;
        if(j + 1 < count && !readLE(fr, next, 4))
            return hmiFail(seq, "HMI: Failed to read track start offset!\n");
        d.deviceCount = 8;

        // The subtraction cannot wrap, as parseHMI has already refused files under 256 bytes. An
        // entry that starts too close to the end is passed over instead of failing the load.
        if(d.start > fsize - 157)
            continue;
        char magic[13];
        fr.seek((long)d.start, SEEK_SET);
        if(fr.read(magic, 1, 13) != 13)
            return hmiFail(seq, "HMI: Failed to read track magic!\n");
        // An entry without the track magic, or whose successor starts before it, counts as unused.
        // The second test also keeps d.end - d.start from wrapping.
        if(std::memcmp(magic, "HMI-MIDITRACK", 13) != 0 || next < d.start)
            continue;
        d.end = next < fsize ? next : fsize;

        fr.seek((long)(d.start + 87), SEEK_SET);
        if(!readLE(fr, d.eventsOffset, 4))
            return hmiFail(seq, "HMI: Failed to read MIDI events offset!\n");
        // Tested before the subtraction below. A track from 1000 to 5000 with an events offset of
        // 200 gets a length of 3800; an offset of exactly 4000 gives 0 and makes the track unused.
        if(d.end - d.start < d.eventsOffset)
            continue;
        d.length = d.end - d.start - d.eventsOffset;

        fr.seek((long)(d.start + 153), SEEK_SET);
        for(size_t k = 0; k < 8; ++k)
        {
            uint64_t id = 0;
            if(!readLE(fr, id, 2))
                return hmiFail(seq, "HMI: Failed to read track destignation value!\n");
            d.devices[k] = (uint16_t)id;
        }
    }
    return true;
}

static bool readHmpDirectory(KorvelSequencer &seq, FileAndMemReader &fr, const HMIData &hmi,
                             miditrack_arr<HMITrackDir, false> &dir, size_t fsize)
{
    if(!dir.resize((size_t)hmi.trackCount))
        return seq.failOutOfMemory();
    // HMP has no directory of offsets: each chunk's length leads to the next chunk, so the tracks
    // must be visited in order.
    uint64_t p = hmi.nextChunk;
    for(uint64_t i = 0; i < hmi.trackCount; ++i)
    {
        HMITrackDir &d = dir[(size_t)i];
        d.start = p;
        // When the data ends before the announced number of tracks, the remaining entries stay
        // unused and the load goes on with those found.
        if(p > fsize - 12)
            break;
        fr.seek((long)p, SEEK_SET);
        uint64_t number = 0, chunkLength = 0;
        if(!readLE(fr, number, 4))
            return hmiFail(seq, "HMP: Failed to read track number value!\n");
        // The numbers must run 0, 1, 2 and so on. This also catches a wrong chunk length, since
        // the walk would then land on something other than the next track head.
        if(number != i)
            return hmiFail(seq, "HMP: Captured track number value is not matching!\n");
        if(!readLE(fr, chunkLength, 4))
            return hmiFail(seq, "HMP: Failed to read track start offset!\n");
        if(!readLE(fr, d.midiChannel, 4))
            return hmiFail(seq, "HMP: Failed to read track's MIDI channel value!\n");
        // Reads are bounded by the data present, whatever the length says
        // (a SysEx length is checked against what is left before the end).
        d.end = chunkLength < fsize - d.start ? d.start + chunkLength : fsize;
        // The length includes the 12-byte head. A chunk of 500 bytes at 776 puts the next one at
        // 1276 and leaves 488 bytes of events.
        p += chunkLength;

        uint64_t available = chunkLength < fsize - d.start ? chunkLength : fsize - d.start;
        // A chunk with no more than its head has no events and stays unused.
        if(available <= 12)
            continue;
        d.length = available - 12;
        d.eventsOffset = 12;
        d.deviceCount = 5;
        for(size_t k = 0; k < 5; ++k)
            d.devices[k] = (uint16_t)hmi.trackDevices[i][k];
    }
    return true;
}

// --- building the song ---

namespace {

// What the tracks share while the song is built. It holds references to the sequencer, the reader
// and the header, so all three must outlive it.
struct HmiBuild
{
    KorvelSequencer &seq;
    FileAndMemReader &fr;
    const HMIData &hmi;
    KorvelSequencer::TempoList tempos;
    LoopPointParseState loopState;
    // Bytes the tracks may still walk. Directory entries may point into the
    // same data, so thousands of them could each parse most of the file:
    // real files stay far below this.
    uint64_t scanBudget;

    // The allowance is sixteen times the file plus 1 MiB: a file of 100000 bytes gets 2648576.
    HmiBuild(KorvelSequencer &s, FileAndMemReader &f, const HMIData &h, uint64_t fileSize)
        : seq(s), fr(f), hmi(h), scanBudget(16 * fileSize + (1u << 20))
    {
        std::memset(&loopState, 0, sizeof(loopState));
    }
};

} // namespace

// Device bits of a track; false for an id outside the table.
static bool hmiTrackDevices(KorvelSequencer &seq, const HMITrackDir &d, uint32_t &bits)
{
    // A track that names no device plays on all of them, and returns before it can affect
    // deviceMaskAvailable.
    bits = 0xFFFF;
    if(d.deviceCount == 0 || d.devices[0] == 0)
        return true;
    bits = 0;
    // For the list A000, A002, 0 the bits are 1 << 14 and 1 << 1, together 0x4002. One unknown id
    // fails the whole load.
    for(size_t k = 0; k < d.deviceCount && d.devices[k] != 0; ++k)
    {
        uint32_t bit = hmiDeviceBit(d.devices[k]);
        if(!bit)
        {
            seq.errorString.setFmt("HMI/HMP: Unsupported device type 0x%04X\n", d.devices[k]);
            return false;
        }
        bits |= bit;
    }
    // 0xFFFF stands for nothing recorded yet: the first track with a device list replaces it and
    // later ones add their bits. Adding to 0xFFFF directly would never narrow it.
    if(seq.deviceMaskAvailable == 0xFFFF)
        seq.deviceMaskAvailable = bits;
    else
        seq.deviceMaskAvailable |= bits;
    return true;
}

// Reads one track into slot t. The caller must already have moved the reader to the track's first
// delay. Events with no delay between them gather in one row, and the row is flushed once time has
// to pass.
static bool hmiBuildTrack(HmiBuild &b, const HMITrackDir &d, size_t t)
{
    KorvelSequencer &seq = b.seq;
    FileAndMemReader &fr = b.fr;
    const size_t end = (size_t)d.end;
    MidiTrackState &state = seq.trackStates[t];
    KorvelSequencer::MidiTrackQueue &queue = seq.trackData[t];

    // Tested only between tracks, so the track that uses up the budget is still accepted and the
    // next one fails.
    if(b.scanBudget == 0)
        return hmiFail(seq, "HMI/HMP: Tracks overlap too much!\n");
    const uint64_t from = (uint64_t)fr.tell();
    bool ok = false;
    uint64_t absTick = b.hmi.readVarLen(fr, end, ok);
    if(!ok)
        return hmiFail(seq, "HMI/HMP: Failed to read first event's delay\n");
    // The song's first row (tick 0) waits for the first events of track 0.
    if(t == 0 && queue.size() == 1)
        queue.last->value.delay = absTick;

    MidiTrackRow row;
    clearRow(row);
    int status = 0;
    bool channelFound = false;
    for(;;)
    {
        MidiEvent evt;
        if(!seq.hmi_parseEvent(b.hmi, d, fr, evt, status))
            return false;
        // Taken before the event is stored, so the end event itself still goes into the last row.
        bool ended = status < 0;
        if(!seq.addEventToBank(row, evt))
            return seq.failOutOfMemory();

        // Records the channel of the track's events until one with a channel other than 0 turns
        // up, and then keeps that one. A track that uses only channel 0 ends up with 0.
        if(!channelFound && evt.type >= 0x01 && evt.type <= 0xEF)
        {
            state.state.lastChannel = (uint8_t)evt.channel;
            channelFound = evt.channel != 0;
        }
        if(evt.type == MidiEvent::Special)
        {
            // Tempo changes are collected with their tick for buildTimeLine. Other special events
            // may be loop points, which are looked at only while no loop has been found invalid.
            if(evt.subtype == MidiEvent::MetaTempoChange)
            {
                TempoEvent te;
                te.tempo = readBEint(evt.data, evt.dataLength);
                te.absPosition = absTick;
                if(!b.tempos.push_back(te))
                    return seq.failOutOfMemory();
            }
            else if(!seq.loop.invalidLoop)
                seq.analyseLoopEvent(b.loopState, evt, absTick, &state.loop);
        }

        // A delay that cannot be read ends the track; the row keeps the
        // reader's 2, as the SMF builder does.
        row.delay = b.hmi.readVarLen(fr, end, ok);
        if(!ok)
            ended = true;

        // Besides a delay, a loop point forces a flush, so that events after it at the same tick
        // start a new row.
        if(row.delay != 0 || b.loopState.rowLoopFlags != 0 || ended)
        {
            if(!seq.smf_flushRow(row, absTick, t, b.loopState, false))
                return seq.failOutOfMemory();
        }
        // Some event reads are not checked against the track's end, so a position beyond it stops
        // the loop before the next track's bytes are taken as events.
        if(ended || fr.tell() > end)
            break;
    }
    // Events still waiting in the row would otherwise be lost.
    if(row.eventsBegin != row.eventsEnd && !seq.smf_flushRow(row, absTick, t, b.loopState, true))
        return seq.failOutOfMemory();
    const uint64_t walked = (uint64_t)fr.tell() > from ? (uint64_t)fr.tell() - from : 0;
    // Stops at 0 instead of wrapping, which would hand the next track an almost unlimited budget.
    b.scanBudget = walked < b.scanBudget ? b.scanBudget - walked : 0;

    // The song is as long as its longest track, so the value only ever grows.
    if(b.loopState.songLengthTicks < absTick)
        b.loopState.songLengthTicks = absTick;
    seq.initTracksBegin(t);
    return true;
}

bool KorvelSequencer::parseHMI(FileAndMemReader &fr)
{
    const std::string path = fr.fileName();
    const size_t fsize = fr.fileSize();
    errorString.clear(); // event messages are appended
    // The directory readers subtract up to 157 from the file size without a check of their own, so
    // this minimum has to stay above that.
    if(fsize < 256)
        return hmiFail(*this, "HMI/HMP: Too small file!\n");
    format = FMT_HMI;

    unsigned char h[20];
    fr.seek(0, SEEK_SET);
    if(fr.read(h, 1, 20) != 20)
        return hmiFail(*this, "HMI/HMP: Unexpected end of file at header!\n");

    HMIData hmi;
    std::memset(&hmi, 0, sizeof(hmi));
    // The text has 18 characters; the 19th byte compared is the zero that ends it.
    if(std::memcmp(h, "HMI-MIDISONG061595", 19) == 0)
    {
        hmi.readVarLen = readVarLenEx;
        if(!readHmiHeader(*this, fr, hmi))
            return false;
    }
    else if(std::memcmp(h, "HMIMIDIP", 8) == 0)
    {
        // The older layout has a zero right after the magic. Anything else there must be the known
        // version text.
        const bool newLayout = h[8] != 0;
        if(newLayout && std::memcmp(h + 8, "013195", 6) != 0)
            return hmiFail(*this, "HMP: Unknown version of the HMIMIDIP!\n");
        hmi.isHMP = true;
        hmi.readVarLen = readHMPVarLenEx;
        if(!readHmpHeader(*this, fr, hmi, newLayout))
            return false;
    }
    else
        return hmiFail(*this, "HMI/HMP: Invalid magic number!\n");

    // Must come before the fractions below, which use the division as their denominator.
    if(hmi.division == 0)
        return hmiFail(*this, "HMI/HMP: Invalid division value: zero ticks per second!\n");
    invDeltaTicks = fraction(1, hmi.division * 1000000);
    tempo = fraction(1, hmi.division);

    if(hmi.trackCount == 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Empty track data");
        return false;
    }

    miditrack_arr<HMITrackDir, false> dir;
    if(!(hmi.isHMP ? readHmpDirectory(*this, fr, hmi, dir, fsize) : readHmiDirectory(*this, fr, hmi, dir, fsize)))
        return false;

    // Only used tracks get track states: a directory of thousands of unused
    // entries costs no more than its entries.
    size_t used = 0;
    // Adds 1 for each entry with events. The sum is the number of track slots to set up, before
    // the device mask has removed any.
    for(size_t j = 0; j < dir.size(); ++j)
        used += dir[j].length != 0;
    if(used == 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Empty track data");
        return false;
    }

    if(!buildSmfSetupReset(used))
        return false;
    if(!eventBank.reserve(fsize / 56 + 16) || !dataBank.reserve(1000))
        return failOutOfMemory();
    loopFormat = LoopHMI;
    stateRestoreFlags = 0x7E;

    HmiBuild b(*this, fr, hmi, fsize);
    const uint32_t initialTempo = (uint32_t)(hmi.isHMP ? kHmpTempo : kHmiTempo);
    {
        // The song opens with a row of its own in track 0, holding the start hook and the first
        // tempo. It must be there before the tracks are built, as hmiBuildTrack looks for it to
        // store the first delay.
        MidiTrackRow row;
        clearRow(row);
        if(!addEventToBank(row, makeSpecial(MidiEvent::SongBeginHook)) ||
           !addEventToBank(row, makeTempoEvent(initialTempo)) || !trackData[0].push_back(row))
            return failOutOfMemory();
        // The same tempo goes into the list too, at tick 0, so that buildTimeLine has a tempo from
        // the very start.
        TempoEvent te;
        te.tempo = initialTempo;
        te.absPosition = 0;
        if(!b.tempos.push_back(te))
            return failOutOfMemory();
    }

    // j walks the directory while t counts the slots filled, so unused and filtered tracks leave
    // no gaps in the sequencer's tracks.
    size_t t = 0;
    for(size_t j = 0; j < dir.size(); ++j)
    {
        const HMITrackDir &d = dir[j];
        if(d.length == 0)
            continue;
        fr.seek((long)(d.start + d.eventsOffset), SEEK_SET);
        uint32_t bits = 0xFFFF;
        if(!hmiTrackDevices(*this, d, bits))
            return false;
        trackStates[t].deviceMask = bits;
        // A deviceMask of 0xFFFF filters nothing. Otherwise a track that shares no device with it
        // is passed over without advancing t, and the next track takes the slot and overwrites the
        // mask just stored there.
        if(deviceMask != 0xFFFF && (deviceMask & bits) == 0)
            continue;
        if(!hmiBuildTrack(b, d, t))
            return false;
        ++t;
    }

    debugPrintDevices();
    // Slots were set up for all used tracks, so those left over by the filter are removed before
    // the loop and the time line are built.
    if(t != used && !buildSmfResizeTracks(t))
        return failOutOfMemory();
    if(!installLoop(b.loopState))
        return failOutOfMemory();
    if(!buildTimeLine(b.tempos, b.loopState.loopStartTicks, b.loopState.loopEndTicks))
        return failOutOfMemory();
    return true;
}
