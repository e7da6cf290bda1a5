// SPDX-License-Identifier: MIT
// The MIDI sequencer: one event model for every music format, a time line in
// exact fractions, loop analysis and timed playback. It knows nothing of the
// synthesis engine and reaches it only through SQ_MidiRtInterface.
//
// Readers of the music formats are one file each under src/sequencer/
// (fmt_*.cpp) and build the song through SqSongBuilder (sq_builder.hpp); the
// older ones are still KorvelSequencer members of the shape
//     bool parseXXX(FileAndMemReader &fr);   // reader at offset 0
// which fill the model with buildSmfSetupReset, addEventToBank, the
// insertDataToBank family, the track queues, initTracksBegin, installLoop and
// buildTimeLine, and on failure set errorString and return false.
#ifndef KORVEL_SQ_SEQUENCER_HPP
#define KORVEL_SQ_SEQUENCER_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel_rate.hpp"
#include "sq_model.hpp"

// ---------------------------------------------------------------------------
// Callback table
// ---------------------------------------------------------------------------

extern "C" {

typedef void (*RtRawEventHook)(void *userdata, uint8_t type, uint8_t subtype, uint8_t channel,
                               const uint8_t *data, size_t len);
typedef void (*PcmRender)(void *userdata, uint8_t *stream, size_t length);
typedef void (*RtDebugMessage)(void *userdata, const char *fmt, ...);
typedef void (*LoopPointHook)(void *userdata);
typedef void (*SongStartHook)(void *userdata);

typedef void (*RtNoteOn)(void *userdata, uint8_t channel, uint8_t note, uint8_t velocity);
typedef void (*RtNoteOff)(void *userdata, uint8_t channel, uint8_t note);
typedef void (*RtNoteOffVelocity)(void *userdata, uint8_t channel, uint8_t note, uint8_t velocity);
typedef void (*RtNoteAfterTouch)(void *userdata, uint8_t channel, uint8_t note, uint8_t atVal);
typedef void (*RtChannelAfterTouch)(void *userdata, uint8_t channel, uint8_t atVal);
typedef void (*RtControllerChange)(void *userdata, uint8_t channel, uint8_t type, uint8_t value);
typedef void (*RtPatchChange)(void *userdata, uint8_t channel, uint8_t patch);
typedef void (*RtPitchBend)(void *userdata, uint8_t channel, uint8_t msb, uint8_t lsb);
typedef void (*RtSysEx)(void *userdata, const uint8_t *msg, size_t size);
typedef void (*RtMetaEvent)(void *userdata, int type, const uint8_t *data, size_t len);
typedef void (*RtDeviceSwitch)(void *userdata, size_t track, const char *data, size_t length);
typedef size_t (*RtCurrentDevice)(void *userdata, size_t track);
typedef void (*RtRawOPL)(void *userdata, uint8_t reg, uint8_t value);

typedef void (*TriggerHandler)(void *userdata, unsigned trigger, size_t track);

// The six slots rt_noteOn, rt_noteAfterTouch, rt_channelAfterTouch,
// rt_controllerChange, rt_patchChange and rt_pitchBend must be set; every
// other slot may be null and is then skipped.
struct SQ_MidiRtInterface
{
    RtRawEventHook onEvent;
    void *onEvent_userData;

    PcmRender onPcmRender;
    void *onPcmRender_userData;
    KvlSampleRate pcmSampleRate;
    uint32_t pcmFrameSize;

    RtDebugMessage onDebugMessage;
    void *onDebugMessage_userData;

    LoopPointHook onLoopStart;
    void *onLoopStart_userData;
    LoopPointHook onLoopEnd;
    void *onLoopEnd_userData;

    SongStartHook onSongStart;
    void *onSongStart_userData;

    void *rtUserData;

    RtNoteOn rt_noteOn;
    RtNoteOff rt_noteOff;
    RtNoteOffVelocity rt_noteOffVelocity;
    RtNoteAfterTouch rt_noteAfterTouch;
    RtChannelAfterTouch rt_channelAfterTouch;
    RtControllerChange rt_controllerChange;
    RtPatchChange rt_patchChange;
    RtPitchBend rt_pitchBend;
    RtSysEx rt_systemExclusive;
    RtMetaEvent rt_metaEvent;
    RtDeviceSwitch rt_deviceSwitch;
    RtCurrentDevice rt_currentDevice;
    RtRawOPL rt_oplWrite;
};

} // extern "C"

// State of one track as last sent, re-sent after loop jumps and rewinds.
struct TrackStateCache
{
    uint8_t lastChannel;        // 0xFF none
    uint8_t ccFlags[13];        // bits: controllers 0-101 marked for restoring (a cache per track and position)
    int8_t ccValues[102];       // -1 none sent yet
    int8_t program;
    int8_t pitchLSB;
    int8_t pitchMSB;
    int8_t noteTouch[128];
    int8_t channelTouch;

    void reset();
    bool ccFlag(unsigned c) const { return c <= 101 && (ccFlags[c >> 3] >> (c & 7)) & 1; }
    void setCcFlag(unsigned c, bool on)
    {
        if(c > 101)
            return;
        if(on)
            ccFlags[c >> 3] = (uint8_t)(ccFlags[c >> 3] | (1u << (c & 7)));
        else
            ccFlags[c >> 3] = (uint8_t)(ccFlags[c >> 3] & ~(1u << (c & 7)));
    }
};

// Playback position over all tracks.
struct Position
{
    struct TrackInfo
    {
        TrackQueueList_t<MidiTrackRow>::Node *pos;
        uint64_t delay;
        int lastHandledEvent; // negative: track inactive
        size_t rowDone;       // events of the row at pos already played (a huge row plays in slices)
        TrackStateCache state;
    };

    double wait;
    double absTimePosition;
    uint64_t absTickPosition;
    TrackInfo *tracks;
    size_t tracksCount;
    // Tempo in force here, set back by a song-wide jump to this position
    // (false: the song's initial tempo).
    Tempo_t tempo;
    bool hasTempo;

    Position();
    Position(const Position &o);
    Position &operator=(const Position &o);
    ~Position();

    void clear();
    bool tracks_resize(size_t n);
    void tracks_reset();
    static void tracks_init_one(TrackInfo &ti);
    bool assignOneTrack(const Position *from, size_t track);
};

struct LoopStackEntry
{
    bool infinity;
    int loops;
    Position startPosition;
    uint64_t start;
    uint64_t end;
    uint16_t id;
};

struct LoopState
{
    enum { stackCapacity = 127 };

    bool caughtStart;
    bool caughtEnd;
    bool caughtStackStart;
    bool caughtStackEnd;
    bool caughtStackBreak;
    bool skipStackStart;
    uint16_t stackLoopId;
    bool invalidLoop;
    bool temporaryBroken;
    int loopsCount;
    int loopsLeft;
    bool caughtBranchJump;
    uint16_t branchId;
    // The 127 levels are allocated when a scope first needs them, so tracks
    // without loops of their own cost little.
    LoopStackEntry *stack;
    size_t stackDepth;
    int stackLevel;

    LoopState();
    ~LoopState();

    bool allocStack();
    void reset();
    void fullReset();
    bool isStackEnd() const;
    void stackUp(int n = 1);
    void stackDown(int n = 1);
    LoopStackEntry &getCurStack();
    bool levelInStack(int level) const
    {
        return stack && level >= 0 && (size_t)level < stackDepth;
    }

private:
    LoopState(const LoopState &);
    LoopState &operator=(const LoopState &);
};

struct LoopPointParseState
{
    uint64_t loopStartTicks;
    uint64_t loopEndTicks;
    uint64_t songLengthTicks;
    uint32_t rowLoopFlags;
    bool gotLoopStart;
    bool gotLoopEnd;
    bool gotStackLoopStart;
};

struct BranchEntry
{
    Position offset;
    uint64_t tick;
    uint32_t track;
    uint16_t id;
    uint8_t valid;
};

struct DuratedNote
{
    int64_t ttl;
    uint8_t channel;
    uint8_t note;
    uint8_t velocity;
};

struct MidiTrackState
{
    enum { duratedCapacity = 128 };

    DuratedNote *duratedNotes; // 128 slots, allocated for tracks that use them
    size_t duratedNotesCount;
    LoopState loop;
    uint32_t deviceMask;
    bool disabled;
    TrackStateCache state;

    MidiTrackState();
    ~MidiTrackState();
    bool allocDuratedNotes();

private:
    MidiTrackState(const MidiTrackState &);
    MidiTrackState &operator=(const MidiTrackState &);
};

struct LoopRuntimeState
{
    double stackEndTime;
    int doLoopStart;
    int doStackStart;
    int doStackEnd;
    int doStackBreak;
    int doBranch;
    bool gotLoopEventsInThisRow;

    void clear();
};

struct SequencerTime
{
    double timeRest;
    KvlSampleRate sampleRate;
    uint32_t frameSize;
    double minDelay;
    double delay;

    void init();
    void reset();
};

struct TrackParseStatus
{
    int lastStatus;
    bool emidiIncludeSeen;
    bool emidiExcludeSeen;
    bool emidiProgramLocked;
    bool emidiVolumeLocked;
    uint32_t emidiIncludeMask;
    uint32_t emidiExcludeMask;
};

// Records of the HMI/HMP reader, defined with it.
struct HMIData;
struct HMITrackDir;


// ---------------------------------------------------------------------------
// The sequencer
// ---------------------------------------------------------------------------

class KorvelSequencer
{
public:
    typedef SqTempoList TempoList;
    typedef TrackQueueList_t<MidiTrackRow> MidiTrackQueue;

    KorvelSequencer();
    virtual ~KorvelSequencer();

    // --- setup and loading ---
    void setInterface(const SQ_MidiRtInterface *intrf);
    bool loadMIDI(const std::string &filename);
    bool loadMIDI(const void *data, size_t size);
    bool loadMIDI(FileAndMemReader &fr);

    int getFormat() const { return (int)format; }
    size_t getTrackCount() const { return trackData.size(); }
    int getSongsCount() const { return (int)rawSongsData.size(); }
    void setSongNum(int track);
    const miditrack_arr<CmfInstrument, false> &getRawCmfInstruments() const { return cmfInstruments; }
    const std::string getErrorString() const { return std::string(errorString.c_str()); }
    const char *getErrorText() const { return errorString.c_str(); }
    void debugPrintDevices();

    // --- metadata ---
    const char *getMusicTitle() const { return blockText(musicTitle); }
    const char *getMusicCopyright() const { return blockText(musicCopyright); }
    const miditrack_arr<DataBlock, false> &getTrackTitles() const { return trackTitles; }
    const miditrack_arr<MIDI_MarkerEntry, false> &getMarkers() const { return markers; }
    // Text of a track title or marker label (empty when out of range).
    const char *getTrackTitle(size_t index) const;
    const char *getMarkerLabel(size_t index) const;
    // Text of any data block of the current song ("" for an empty block).
    const char *blockText(const DataBlock &b) const;

    // --- options ---
    bool getModeEMIDI() const { return emidiMode; }
    void setModeEMIDI(bool e) { emidiMode = e; }
    bool getLoopEnabled() const { return loopEnabled; }
    void setLoopEnabled(bool e) { loopEnabled = e; }
    void setLoopHooksOnly(bool e) { loopHooksOnly = e; }
    bool getLoopHooksOnly() const { return loopHooksOnly; }
    void setLoopsCount(int loops);
    int getLoopsCount() const;
    bool setTrackEnabled(size_t track, bool enable);
    bool setChannelEnabled(size_t channel, bool enable);
    void setSoloTrack(size_t track) { soloTrack = track; }
    void setDeviceMask(uint32_t devMask) { deviceMask = devMask; }
    uint32_t getDeviceMask() const { return deviceMask; }
    uint32_t getDeviceMaskAvailable() const { return deviceMaskAvailable; }
    void setTriggerHandler(TriggerHandler handler, void *userData);

    // --- playback ---
    // Loops shorter than this (whole song or marked loop) are not looped: a
    // loop of microseconds would cost unbounded work per second of sound.
    static constexpr double kMinLoopSeconds = 0.001;
    // A row (one tick of one track) plays at most this many events a step;
    // the rest follows kRowSliceSeconds later, so that a file of notes all
    // at one tick cannot stall one render call for seconds.
    static constexpr size_t kRowSlice = 2048;
    static constexpr double kRowSliceSeconds = 0.001;
    double Tick(double s, double granularity);
    int playStream(uint8_t *stream, size_t length);
    void rewind();
    double seek(double seconds, double granularity);
    double tell() const { return currentPosition.absTimePosition; }
    double timeLength() const { return fullSongTimeLength; }
    double getLoopStart() const { return loopStartTime; }
    double getLoopEnd() const { return loopEndTime; }
    bool positionAtEnd() const { return atEnd; }
    double getTempoMultiplier() const { return tempoMultiplier; }
    void setTempo(double t) { tempoMultiplier = t; }

    // Tick rates of the formats whose files do not say theirs (read at load).
    // MUS: ticks per second, 140 for 0. IMF: ticks per second; 0 picks by
    // the file name, 560 for ".imf" and 700 for anything else.
    void setMusRate(uint32_t hz) { musRate = hz; }
    uint32_t getMusRate() const { return musRate; }
    void setImfRate(uint32_t hz) { imfRate = hz; }
    uint32_t getImfRate() const { return imfRate; }

    // --- operations for the format readers ---
    bool buildSmfSetupReset(size_t trackCount);
    bool buildSmfResizeTracks(size_t trackCount);
    bool addEventToBank(MidiTrackRow &row, const MidiEvent &evt);
    bool insertDataToBank(MidiEvent &evt, SQ_ByteArray &bank, const uint8_t *data, size_t length);
    bool insertDataToBank(MidiEvent &evt, SQ_ByteArray &bank, FileAndMemReader &fr, size_t length);
    bool insertDataToBankWithByte(MidiEvent &evt, SQ_ByteArray &bank, uint8_t byte,
                                  const uint8_t *data, size_t length);
    bool insertDataToBankWithByte(MidiEvent &evt, SQ_ByteArray &bank, uint8_t byte,
                                  FileAndMemReader &fr, size_t length);
    bool insertDataToBankWithTerm(MidiEvent &evt, SQ_ByteArray &bank, const uint8_t *data, size_t length);
    bool insertDataToBankWithTerm(MidiEvent &evt, SQ_ByteArray &bank, FileAndMemReader &fr, size_t length);
    void initTracksBegin(size_t track);

    // Standard MIDI File pieces shared with the XMI, CMF, GMF, RSXX and HMI readers.
    bool smf_buildTracks(FileAndMemReader &fr, size_t tracksStart, size_t trackCount);
    bool smf_buildOneTrack(FileAndMemReader &fr, size_t track, size_t length,
                           TempoList &tempos, LoopPointParseState &loopState);
    MidiEvent smf_parseEvent(FileAndMemReader &fr, size_t end, TrackParseStatus &status);
    bool smf_flushRow(MidiTrackRow &row, uint64_t &absPosition, size_t track,
                      LoopPointParseState &loopState, bool lastRow);
    // Orders a row's events (false only when scratch memory runs out).
    bool sortEvents(MidiTrackRow &row, miditrack_arr<MidiEvent, false> &eventBank, bool *noteStates);
    static int typePriority(const MidiEvent &evt);

    // Time line and loop analysis.
    void analyseLoopEvent(LoopPointParseState &loopState, const MidiEvent &evt, uint64_t tick,
                          LoopState *trackLoop);
    void setLoopStackStart(LoopPointParseState &loopState, LoopState *ls, const MidiEvent &evt,
                           uint64_t tick, unsigned flagBits);
    void setLoopStackEnd(LoopPointParseState &loopState, LoopState *ls, uint64_t tick, unsigned flagBits);
    bool installLoop(LoopPointParseState &loopState);
    bool buildTimeLine(const TempoList &tempos, uint64_t loopStartTicks, uint64_t loopEndTicks);
    // Sets errorString to the out-of-memory text; returns false.
    bool failOutOfMemory();
    // Error of a recognised format whose reader is not built in; returns false.
    bool failUnsupportedFormat(FileAndMemReader &fr, const char *formatName);

    // Format readers not yet on SqSongBuilder (src/sequencer/fmt_*.cpp).
    bool parseSMF(FileAndMemReader &fr);
    bool parseRMI(FileAndMemReader &fr);
    bool parseHMI(FileAndMemReader &fr);
    bool parseXMI(FileAndMemReader &fr);
    bool parseCMF(FileAndMemReader &fr);
    bool parseRSXX(FileAndMemReader &fr);
    bool parseKLM(FileAndMemReader &fr);
    // Reader-specific helpers, defined with their readers.
    bool hmi_parseEvent(const HMIData &hmi, const HMITrackDir &dir, FileAndMemReader &fr,
                        MidiEvent &event, int &status);
    bool hmi_cc_restore_on_cvt(MidiEvent *evt);
    bool hmi_cc_restore_off_cvt(MidiEvent *evt);
    int Convert_xmi2midi_multi(uint8_t *in, uint32_t insize,
                               miditrack_arr<SQ_ByteArray, true> &dest, uint32_t convert_type);

    // Diagnostic to the host's debug hook (nothing when there is none).
    void debugMessage(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // --- state; plain members, in the order of the data model ---
    const SQ_MidiRtInterface *rtInterface;
    SQ_ByteArray dataBank;
    miditrack_arr<MidiEvent, false> eventBank;
    int currentSong;
    TriggerHandler triggerHandler;
    void *triggerUserData;
    uint32_t format;
    uint32_t smfFormat;
    int loopFormat;
    Position currentPosition;
    Position rowBeginPosition;
    Position trackBeginPosition;
    Position loopBeginPosition;
    bool emidiMode;
    bool loopEnabled;
    bool loopHooksOnly;
    double fullSongTimeLength;
    double postSongWaitDelay;
    double loopStartTime;
    double loopEndTime;
    miditrack_arr<MidiTrackQueue, true> trackData;
    miditrack_arr<MidiTrackState, true> trackStates;
    miditrack_arr<BranchEntry, true> branches;
    uint32_t stateRestoreFlags;
    size_t trackCount;
    miditrack_arr<CmfInstrument, false> cmfInstruments;
    DataBlock musicTitle;
    DataBlock musicCopyright;
    miditrack_arr<DataBlock, false> trackTitles;
    miditrack_arr<MIDI_MarkerEntry, false> markers;
    Tempo_t invDeltaTicks;
    Tempo_t tempo;
    bool atEnd;
    int loopsCount;
    uint32_t deviceMask;
    uint32_t deviceMaskAvailable;
    miditrack_arr<SQ_ByteArray, true> rawSongsData;
    LoopState loop;
    size_t soloTrack;
    bool channelDisable[16];
    double tempoMultiplier;
    ErrString parsingErrorsString;
    ErrString errorString;
    SequencerTime time;

private:
    KorvelSequencer(const KorvelSequencer &);
    KorvelSequencer &operator=(const KorvelSequencer &);

    // Playback internals.
    bool processEvents(bool isSeek = false);
    void handleEvent(size_t track, const MidiEvent &evt, int &status);
    void handleLoopStart(LoopRuntimeState &rt, LoopState &ls, bool songScope, double rowTime);
    bool handleLoopEnd(LoopRuntimeState &rt, LoopState &ls, bool songScope, double rowTime);
    bool processLoopPoints(LoopRuntimeState &rt, LoopState &ls, bool songScope, size_t track,
                           const Position &rowBegin);
    void handleStackBegin(LoopState &ls, const MidiEvent &evt, bool withId);
    bool jumpToPosition(size_t track, const Position &pos);
    void restorePositionTempo(const Position &pos);
    void stopTightLoops();
    bool jumpToBranch(size_t track, uint16_t id, LoopState &ls);
    void restoreSongState();
    void restoreTrackState(size_t track);
    void processDuratedNotes(size_t track, int &status);
    bool duratedNoteAlloc(size_t track, DuratedNote **note);
    void duratedNoteClear();
    void duratedNoteTick(size_t track, int64_t ticks);
    void duratedNotePop(size_t track, size_t index);
    bool loopActive(const LoopState &ls) const { return loopEnabled && !ls.invalidLoop; }
    void clearSong();
    bool prepareTrackRuntime();
    bool findLoopBeginPosition();
    bool buildBranchTable();
    bool smf_readMeta(FileAndMemReader &fr, size_t end, MidiEvent &evt, uint8_t metaType, size_t length);
    void smf_convertMarker(MidiEvent &evt, size_t length);
    void smf_convertController(MidiEvent &evt, TrackParseStatus &status);
    bool smf_oom();

    miditrack_arr<MidiEvent, false> sortScratch; // reused by sortEvents while loading

    bool songBuilt;       // a reader has started replacing the song
    bool smpteTiming;     // SMF division in frames: tempo events do not count
    bool songTooShortToLoop; // under kMinLoopSeconds: plays once even with looping on
    size_t stepWork;      // rows and events the last processEvents walked (the freeze guard's measure)
    bool rowPending;      // the last processEvents stopped inside a huge row
    uint32_t musRate;     // 0: 140 Hz
    uint32_t imfRate;     // 0: by file name
    // Per XMI song: the tempo value its division came from, so the time line
    // keeps the exact tick length rather than the image's whole division.
    miditrack_arr<uint64_t, false> xmiTempoValues;
    Tempo_t initialTempo; // tempo at the song start, restored by rewind
};

#endif // KORVEL_SQ_SEQUENCER_HPP
