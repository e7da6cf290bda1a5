// SPDX-License-Identifier: MIT
// The song's event model, shared by the sequencer and the format readers:
// events, rows, data blocks, tempo fractions and the format numbers.
#ifndef KORVEL_SQ_MODEL_HPP
#define KORVEL_SQ_MODEL_HPP

#include <cstddef>
#include <cstdint>

#include "sq_containers.hpp"
#include "sq_reader.hpp"

// ---------------------------------------------------------------------------
// Event model
// ---------------------------------------------------------------------------

struct MidiEvent
{
    enum Types
    {
        T_UNKNOWN = 0x00,
        NoteOff = 0x08,
        NoteOn = 0x09,
        NoteTouch = 0x0A,
        ControlChange = 0x0B,
        PatchChange = 0x0C,
        ChannelTouch = 0x0D,
        PitchWheel = 0x0E,
        SysEx = 0xF0,
        SongPosition = 0xF2,
        SongSelect = 0xF3,
        SysEx2 = 0xF7,
        Special = 0xFF,
        DuratedNoteOn = 0x109
    };

    // Subtypes of Special events: the meta types of Standard MIDI Files, and
    // the sequencer's own events from 0x101 on.
    enum SubTypes
    {
        MetaSequenceNumber = 0x00,
        MetaText = 0x01,
        MetaCopyright = 0x02,
        MetaTrackName = 0x03,
        MetaInstrumentName = 0x04,
        MetaLyric = 0x05,
        MetaMarker = 0x06,
        MetaCuePoint = 0x07,
        MetaDeviceSwitch = 0x09,
        MetaChannelPrefix = 0x20,
        MetaEndTrack = 0x2F,
        MetaTempoChange = 0x51,
        MetaSmpteOffset = 0x54,
        MetaTimeSignature = 0x58,
        MetaKeySignature = 0x59,
        MetaSequencerSpec = 0x7F,

        SongBeginHook = 0x101,
        LoopStart = 0x102,
        LoopEnd = 0x103,
        OplWrite = 0x104,
        LoopStackBegin = 0x105,
        LoopStackEnd = 0x106,
        LoopStackBeginId = 0x107,
        LoopStackEndId = 0x108,
        LoopStackBreak = 0x109,
        CallbackTrigger = 0x10A,
        TrackLoopStackBegin = 0x10B,
        TrackLoopStackEnd = 0x10C,
        TrackLoopStackBeginId = 0x10D,
        TrackLoopStackEndId = 0x10E,
        TrackLoopStackBreak = 0x10F,
        BranchLocation = 0x110,
        BranchTo = 0x111,
        TrackBranchLocation = 0x112,
        TrackBranchTo = 0x113,
        HmiCc106On = 0x114,
        HmiCc106Off = 0x115,
        RestoreCcOn = 0x116,
        RestoreNotesOffOn = 0x117,
        RestorePatchOn = 0x118,
        RestorePitchOn = 0x119,
        RestoreNoteTouchOn = 0x11A,
        RestoreChannelTouchOn = 0x11B,
        RestoreAllCcOn = 0x11C,
        RestoreCcOff = 0x11D,
        RestoreNotesOffOff = 0x11E,
        RestorePatchOff = 0x11F,
        RestorePitchOff = 0x120,
        RestoreNoteTouchOff = 0x121,
        RestoreChannelTouchOff = 0x122,
        RestoreAllCcOff = 0x123,
        HmiCc107 = 0x124
    };

    // Narrow fields: a song holds one record per event, and dense files
    // hold an event every three bytes.
    uint16_t type;
    uint16_t subtype;
    uint8_t channel;
    uint8_t isValid;
    uint8_t data[5];
    uint8_t dataLength;
    size_t bankOffset;
    size_t bankSize; // 0: payload inline in data[]
};

// Events of one tick of one track; they are contiguous in the event bank.
struct MidiTrackRow
{
    double time;        // seconds from song start
    uint64_t delay;     // ticks to the next row of the track
    uint64_t absPos;    // absolute tick
    double timeDelay;   // delay in seconds
    size_t eventsBegin;
    size_t eventsEnd;
};

// Offset and size of a block in the data bank.
struct DataBlock
{
    size_t offset;
    size_t size;
};

struct MIDI_MarkerEntry
{
    DataBlock label;
    double posTime;
    uint64_t posTicks;
};

// One CMF instrument record as stored in the file (bytes 11-15 unused).
struct CmfInstrument
{
    uint8_t data[16];
};

// Seconds per tick as an exact fraction.
struct Tempo_t
{
    uint64_t nom;
    uint64_t denom;
};

struct TempoEvent
{
    uint64_t tempo; // microseconds per quarter note
    uint64_t absPosition;
};

struct TempoChangePoint
{
    uint64_t absPos;
    Tempo_t tempo;
};

enum SQ_FileFormats
{
    FMT_MIDI = 0,
    FMT_CMF = 1,
    FMT_IMF = 2,
    FMT_RSXX = 3,
    FMT_XMIDI = 4,
    FMT_KLM = 5,
    FMT_HMI = 6
};

// Loop dialects recognised by the SMF reader.
enum SQ_LoopFormats
{
    LoopDefault = 0,
    LoopRPGMaker = 1,
    LoopEMIDI = 2,
    LoopHMI = 3
};

// Device bits of the track filters (names in debugPrintDevices).
enum SQ_DeviceBits
{
    DEV_ANY = 0xFFFF
};

typedef miditrack_arr<unsigned char, false> SQ_ByteArray;
using SqTempoList = miditrack_arr<TempoEvent, false>;

// Fraction helpers of the time line.
void tempo_optimize(Tempo_t *t);
void tempo_mul(Tempo_t *out, const Tempo_t *in, uint64_t factor);
// Seconds of `ticks` at seconds-per-tick `t`; exact up to the final division.
double tempo_seconds(uint64_t ticks, const Tempo_t &t);

#endif // KORVEL_SQ_MODEL_HPP
