// SPDX-License-Identifier: MIT
// The synthesis engine: MIDI channel and note state, the placement of notes
// onto chip channels, pedals, controllers, SysEx and the periodic effects.
#ifndef KORVEL_MIDIPLAY_HPP
#define KORVEL_MIDIPLAY_HPP

#include "korvel.h"
#include "korvel_ptr.hpp"
#include "korvel_outfilter.hpp"
#include "korvel_containers.hpp"
#include "korvel_rate.hpp"
#include "korvel_song.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

class OPL3;
class KorvelSequencer;
class FileAndMemReader;
struct SQ_MidiRtInterface;
struct OplTimbre;
struct OplInstMeta;
struct OplBankSetup;

class MIDIplay
{
public:
    explicit MIDIplay(KvlSampleRate sampleRate = 44100);
    ~MIDIplay();

    // Settings record: plain values, as the host set them.
    struct Setup
    {
        int emulatorId;
        bool runAtPcmRate;
        unsigned int bankNumber;
        int fourOpChannels;
        unsigned int chipCount;
        int deepTremolo;
        int deepVibrato;
        bool logarithmicVolumes;
        int volumeModel;
        int scaleModulators;
        bool fullRangeBrightness;
        bool autoArpeggio;
    };

    // Where the render loops stand. The song advances in steps of whole
    // frames (at most maxDelay, ending at its next event); the fraction of
    // a frame a step leaves is carried into the next.
    struct RenderClock
    {
        KvlSampleRate sampleRate;
        double minDelay;      // one frame
        double maxDelay;      // the longest step, 512 frames
        double pendingDelay;  // song time to the next event
        double delayCarry;
        int64_t skipSamples;  // samples left of the step in progress
        // The song time the step in progress advances by once its last
        // sample is rendered: its events sound at their frame whatever the
        // host's buffer sizes.
        double stepTime;
        // kvl_generate's iterator steps, on a fixed grid of frames.
        int64_t iteratorFrames;
        double iteratorStep;
        // After the song's end: frames rendered, and how many of the latest
        // of them were quiet in a row (the tail ends on a quiet window).
        int64_t tailFrames;
        int64_t tailQuietFrames;
        // Steps in a row that came to no frame at all.
        uint32_t emptySteps;

        explicit RenderClock(KvlSampleRate rate);
        // The rest of the step in progress is dropped: what the song does
        // next starts at the next render call.
        void restartStep() { skipSamples = 0; }
    };

    // Update bits of noteUpdate.
    enum
    {
        // Bits to be combined. UPD_ALL is 0x0F and leaves out UPD_OFF and UPD_MUTE, so a full
        // refresh does not release or silence a note.
        UPD_PATCH = 0x01,
        UPD_PAN = 0x02,
        UPD_VOLUME = 0x04,
        UPD_PITCH = 0x08,
        UPD_ALL = UPD_PATCH | UPD_PAN | UPD_VOLUME | UPD_PITCH,
        UPD_OFF = 0x20,
        UPD_MUTE = 0x40
    };

    // What holds a chip channel user besides its key.
    enum
    {
        // Separate bits, so both pedals can hold the same user at once and be lifted one at a
        // time.
        SUSTAIN_NONE = 0x00,
        SUSTAIN_PEDAL = 0x01,
        SUSTAIN_SOSTENUTO = 0x02,
        SUSTAIN_ANY = SUSTAIN_PEDAL | SUSTAIN_SOSTENUTO
    };

    // The first two are pool sizes that are allocated up front and do not grow. 256 is the number
    // of values a uint8_t channel can take, which is 16 devices of 16 channels.
    enum { kNotesPerChannel = 128, kUsersPerChipChannel = 128, kMaxMidiDevices = 127, kAddressableChannels = 256 };

    struct MIDIchannel
    {
        struct NoteInfo
        {
            struct Phys
            {
                // Together with the note's own list of entries this is how a note reaches its chip
                // channels.
                uint16_t chipChan;
                const OplTimbre *timbre;
                bool pseudo4op;

                // Compares the voice and ignores chipChan: the same timbre on channels 3 and 7 is
                // equal. Timbres are compared by address, so two with identical contents at
                // different addresses differ.
                bool operator==(const Phys &o) const { return timbre == o.timbre && pseudo4op == o.pseudo4op; }
                bool operator!=(const Phys &o) const { return !operator==(o); }
            };

            uint8_t note;
            uint8_t velocity;
            uint8_t pressure;
            int16_t noteTone;
            double currentTone;
            double glideRate;
            size_t midiInstrument;
            bool isPercussion;
            bool isBlank;
            bool isOnExtendedLifetime;
            double timeToLive;
            const OplInstMeta *instrument;
            // The first chipChannelCount entries are in use, in the order they were added.
            Phys chipChannels[2];
            uint32_t chipChannelCount;

            Phys *phys_find(unsigned chipChan);
            // Adds (or updates) the entry of a chip channel; null when both are taken.
            Phys *phys_ensure(unsigned chipChan, const OplTimbre *timbre, bool pseudo4op);
            void phys_erase(unsigned chipChan);
        };

        using notes_iterator = pl_list<NoteInfo>::iterator;

        // The default values are what resets go back to; the fields without that prefix further
        // down are the current ones.
        uint8_t defaultVolume;
        int defaultBendRangeLsb;
        int defaultBendRangeMsb;
        uint8_t bankLsb, bankMsb;
        uint8_t program;
        uint8_t volume, expression;
        uint8_t panning;
        uint8_t modulation;
        uint8_t channelPressure;
        uint16_t portamentoTime;
        bool sustainPedal;
        bool softPedal;
        bool portamentoOn;
        // -1 means that there is no note to glide from, which is why the type is signed.
        int8_t portamentoSource;
        double portamentoRate;
        uint8_t keyPressure[128];
        bool keyPressureInUse;
        int pitchBend;
        // Derived from the two range fields below; keep it in step through updateBendSensitivity.
        double bendSensitivity;
        int bendRangeLsb, bendRangeMsb;
        double vibratoPhase;
        double vibratoSpeed;
        double vibratoDepth;
        int64_t vibratoDelayUs;
        uint8_t lastRpnLsb, lastRpnMsb;
        bool isNrpn;
        uint8_t brightness;
        bool isDrumChannel;
        uint32_t glidingNoteCount;
        uint32_t extendedNoteCount;
        // Its pool is fixed at kNotesPerChannel, so room has to be made before a note is added to
        // a full list.
        pl_list<NoteInfo> activeNotes;

        MIDIchannel();

        notes_iterator find_activenote(unsigned note) const;
        // The first note with this key that occupies the chip channel.
        notes_iterator find_note_holding(unsigned note, unsigned chipChan) const;
        void resetAllControllers();
        void updateBendSensitivity();
    };

    struct KvlChannel
    {
        // Names a note by MIDI channel and key. Two notes of one key on the same MIDI channel have
        // equal locations, and find_user returns the first match.
        struct Location
        {
            uint16_t midiChannel;
            uint8_t note;

            bool operator==(const Location &o) const { return midiChannel == o.midiChannel && note == o.note; }
            bool operator!=(const Location &o) const { return !operator==(o); }
        };

        struct LocationData
        {
            Location loc;
            unsigned sustained;
            MIDIchannel::NoteInfo::Phys timbre;
            bool fixedSustain;
            int64_t keyOnTimeLeftUs;
            int64_t ageUs;
            uint8_t velocity; // of the note, once only a pedal holds it
        };

        using users_iterator = pl_list<LocationData>::iterator;

        int64_t keyOffTimeLeftUs;
        MIDIchannel::NoteInfo::Phys recentTimbre;
        pl_list<LocationData> users;
        // A voice taken while keyed on stays keyed off until this frame
        // (of MIDIplay::renderedFrames), so that the chip restarts the
        // envelope: a key-off and key-on in one instant would go unseen and
        // the new note would go on at the old one's faded level. -1: none.
        int64_t retriggerAt;
        bool retriggerStart; // the new note's timbre and key-on wait for it

        KvlChannel();

        users_iterator find_user(const Location &loc) const;
        void addAge(int64_t us);
    };

    struct MidiDevice
    {
        // Padded with zeros, but a name of 100 bytes fills it without a terminator, so do not
        // treat it as a C string.
        char name[100];
        size_t midiChannelOffset;
    };

    // The loaded song's controls and metadata (korvel_midiplay_song.cpp).
    KvlSong song();

    // Fields, in the engine's order.
    Korvel_UPtr<KorvelSequencer> sequencer;
    // Owned here while the sequencer keeps a bare pointer, so replacing it means updating the
    // sequencer as well.
    Korvel_UPtr<SQ_MidiRtInterface> sequencerInterface;
    uint32_t deviceFilterMask;
    // Grows in blocks of 16, one block per device, and goes back to 16 in resetMIDI.
    kvl_array<MIDIchannel> midiChannels;
    bool cmfPercussionMode;
    // The bank store holds a CMF song's instruments in place of embedded
    // bank setup.bankNumber, which the next load puts back.
    bool cmfBankInStore;
    uint8_t sysExDeviceId;
    int synthMode;

    KVL_NoteHook onNoteHook;
    void *onNoteUserData;
    KVL_LoopPointHook onLoopStart;
    void *onLoopStartUserData;
    KVL_LoopPointHook onLoopEnd;
    void *onLoopEndUserData;
    KVL_DebugMessageHook onDebugMessage;
    void *onDebugMessageUserData;
    // The host's raw-event and trigger hooks; the sequencer calls them
    // through the engine, so that each call marks the player busy.
    KVL_RawEventHook onRawEvent;
    void *onRawEventUserData;
    KVL_TriggerHandler onTrigger;
    void *onTriggerUserData;

    // Hooks calling back into the player. While a host hook runs (hookDepth
    // > 0) calls that would free or rebuild what the engine or the sequencer
    // is walking are refused, and real-time MIDI calls are queued and played
    // as soon as the engine is back at a safe point (the end of the current
    // step or call).
    struct PendingRt
    {
        uint8_t kind;
        uint8_t channel;
        uint8_t a;
        uint8_t b;
        uint16_t wide;
        size_t dataBegin; // SysEx bytes in pendingData
        size_t dataSize;
    };
    enum
    {
        RT_NoteOn, RT_NoteOff, RT_NoteAfterTouch, RT_ChannelAfterTouch, RT_Controller,
        RT_PatchChange, RT_PitchBend, RT_PitchBendML, RT_BankLSB, RT_BankMSB, RT_Bank,
        RT_SysEx, RT_ResetState, RT_Panic
    };
    enum { kMaxPendingRt = 4096, kMaxPendingData = 65536 };
    int hookDepth;
    bool drainingRt;
    std::vector<PendingRt> pendingRt;
    std::vector<uint8_t> pendingData;
    // Note hook calls made while a note change is under way wait here, so
    // that a stopped note has left its lists when its hook runs.
    struct DeferredNoteHook
    {
        int chipChannel;
        int note;
        int instrument;
        int pressure;
        double bend;
    };
    enum { kDeferredNoteHooks = 64 };
    DeferredNoteHook deferredNoteHooks[kDeferredNoteHooks];
    unsigned deferredNoteHookCount;
    int noteHookDeferDepth;

    struct HookScope
    {
        MIDIplay &play;
        explicit HookScope(MIDIplay &p) : play(p) { ++play.hookDepth; }
        ~HookScope() { --play.hookDepth; }
    };
    struct NoteHookDefer
    {
        MIDIplay &play;
        explicit NoteHookDefer(MIDIplay &p) : play(p) { ++play.noteHookDeferDepth; }
        ~NoteHookDefer()
        {
            if(--play.noteHookDeferDepth == 0)
                play.flushNoteHooks();
        }
    };
    bool inHook() const { return hookDepth > 0; }
    // True (and the reason in the error text) when a hook runs.
    bool refuseInHook(const char *call);
    bool queueRealTime(const PendingRt &e, const uint8_t *data = nullptr);
    void drainRealTime();
    void applyRealTime(const PendingRt &e);
    void flushNoteHooks();
    void debugMessage(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    MidiDevice midiDevices[kMaxMidiDevices];
    size_t midiDeviceCount;
    // Holds a first channel number for each track, not an index into midiDevices; 0 is the
    // starting value.
    size_t currentMidiDevice[kMaxMidiDevices];

    kvl_array<KvlChannel> chipChannels;
    std::vector<uint32_t> chipReservedChannels;
    uint64_t arpeggioCounter;
    std::string errorString;
    std::set<size_t> missingInstruments;
    std::set<size_t> missingMelodicBanks;
    std::set<size_t> missingPercussionBanks;
    Korvel_UPtr<OPL3> synth;
    int32_t outBuf[1024];
    KvlOutFilter outFilter; // off unless the host asks for it
    Setup setup;
    RenderClock clock;
    // Frames rendered since construction, the clock of the retrigger gaps.
    int64_t renderedFrames;
    size_t pendingRetriggers;
    // Frames until the next retrigger is due (no limit when none).
    int64_t framesToRetrigger() const;
    // The render loops report every stretch they render.
    void framesRendered(int64_t frames);
    // Starts the retrigger gap on chip channel c.
    void beginRetrigger(size_t c);
    // The gap on c is over: the note waiting for it gets its timbre, pan,
    // volume and pitch, and keys on.
    void startAfterGap(size_t c);

    // Dialect bits of synthMode.
    enum { Mode_GS = 0x01, Mode_XG = 0x02 };

    // Settings (korvel_midiplay_settings.cpp). Each stores the value in
    // setup and applies it at once unless music that programs the chips
    // itself holds them; arguments come checked.
    void setChipCount(unsigned chips);   // 1..100
    // False, with the error text, above six per chip.
    bool setFourOpChannels(int ops4);
    void setDeepVibrato(int value);      // negative: the bank's
    void setDeepTremolo(int value);
    void setScaleModulators(int value);
    void setLogarithmicVolumes(bool on);
    void setVolumeModel(int model);      // 0..14, KORVEL_VolumeModels
    void setEmulator(int emulator);      // an available emulator id
    // Every note stops; the store takes embedded set `bank` (an existing
    // number) and the settings apply again with its defaults.
    void selectEmbeddedBank(unsigned bank);
    void setRunAtPcmRate(bool on);
    void setSoftPanning(bool on);
    void setChannelAllocMode(int mode);  // KORVEL_ChannelAlloc
    void setFullRangeBrightness(bool on) { setup.fullRangeBrightness = on; }
    void setAutoArpeggio(bool on) { setup.autoArpeggio = on; }
    bool autoArpeggio() const { return setup.autoArpeggio; }
    unsigned chipsRequested() const { return setup.chipCount; }
    int fourOpsRequested() const { return setup.fourOpChannels; }
    int getChannelAllocMode() const;
    int volumeModelInForce() const;      // public number, 1..14
    unsigned chipsObtained() const;
    unsigned fourOpsObtained() const;
    bool deepVibratoOn() const;
    bool deepTremoloOn() const;
    const char *chipEmulatorName() const;
    const char *chipTypeName() const;

    // Reset steps.
    void applySetup();
    // The settings' share of a reset: resolves the automatic choices and
    // hands them to the chip manager. The setters use its parts.
    void configure();
    void applyDeepFlagsAndScaling();
    void applyVolumeModel();
    void applyFourOpChannels();
    void chipReset();
    void resetMIDI();
    void resetMIDIDefaults(int offset = 0);
    void partialReset();
    void realTime_ResetState();

    void setErrorString(const std::string &err) { errorString = err; }
    const std::string &getErrorString() const { return errorString; }
    void setDeviceId(uint8_t id) { sysExDeviceId = id; }

    // Devices (ports) mapped onto blocks of 16 MIDI channels.
    size_t chooseDevice(const char *name, size_t length);
    void realTime_deviceSwitch(size_t track, const char *name, size_t length);
    size_t realTime_currentDevice(size_t track);

    // Loading (banks: korvel_banks.cpp; music: korvel_load.cpp).
    bool LoadBank(const std::string &filename);
    bool LoadBank(const void *data, size_t size);
    bool LoadBank(FileAndMemReader &fr);
    bool LoadMIDI(const std::string &filename);
    bool LoadMIDI(const void *data, size_t size);
    bool LoadMIDI_pre();
    bool LoadMIDI_post();
    void initSequencerInterface();

    // Rendering (korvel_midiplay_render.cpp): n samples (an even count) of
    // the song or of the real-time iterators; returns the samples stored.
    enum { kRenderStepFrames = 512 }; // the longest stretch mixed at once
    // Where the mix goes: the host's buffers, through the C layer.
    struct RenderSink
    {
        // Stores up to n - written samples of `frames` mixed frames; returns
        // the samples stored.
        int32_t (*deliver)(void *context, const int32_t *mix, int32_t frames, int32_t written, int32_t n);
        void *context;
    };
    int32_t renderSong(int32_t n, RenderSink &sink);
    int32_t renderRealTime(int32_t n, RenderSink &sink);

    double Tick(double s, double granularity);
    // Moves the song (every note stopped first); the step in progress ends.
    void positionSeek(double seconds);
    void positionRewind();
    void TickIterators(double s);

    // MIDI entry points.
    bool realTime_NoteOn(uint8_t channel, uint8_t note, uint8_t velocity);
    void realTime_NoteOff(uint8_t channel, uint8_t note);
    void realTime_NoteAfterTouch(uint8_t channel, uint8_t note, uint8_t atVal);
    void realTime_ChannelAfterTouch(uint8_t channel, uint8_t atVal);
    void realTime_Controller(uint8_t channel, uint8_t type, uint8_t value);
    void realTime_PatchChange(uint8_t channel, uint8_t patch);
    // This overload takes the bend as one number, the next one as two separate bytes with the high
    // one first.
    void realTime_PitchBend(uint8_t channel, uint16_t pitch);
    void realTime_PitchBend(uint8_t channel, uint8_t msb, uint8_t lsb);
    void realTime_BankChangeLSB(uint8_t channel, uint8_t lsb);
    void realTime_BankChangeMSB(uint8_t channel, uint8_t msb);
    void realTime_BankChange(uint8_t channel, uint16_t bank);
    void realTime_rawOPL2(uint8_t reg, uint8_t value);
    bool realTime_rawOPL3_Chip(size_t chip, uint16_t reg, uint8_t value);
    bool realTime_SysEx(const uint8_t *msg, size_t size);
    void realTime_panic();

    bool reserveChipChannels(size_t chip, unsigned mask);
    unsigned getReservedChipChannels(size_t chip) const;

    void describeChannels(char *text, char *attrs, size_t size);

    // Note placement.
    int64_t calculateChipChannelGoodness(size_t c, const MIDIchannel::NoteInfo::Phys &voice) const;
    void prepareChipChannelForNewNote(size_t c, const MIDIchannel::NoteInfo::Phys &voice);
    void killOrEvacuate(size_t fromChannel, KvlChannel::users_iterator user,
                        MIDIchannel::notes_iterator note);
    bool killSecondVoicesIfOverflow(int &chipChannel);

    // Note update and release.
    void noteUpdate(size_t midiChan, MIDIchannel::notes_iterator i, unsigned props, int32_t select = -1);
    void noteUpdPatch(const KvlChannel::Location &loc, const MIDIchannel::NoteInfo::Phys &entry,
                      const OplInstMeta *ains, bool writeTimbre = true);
    void noteUpdOff(size_t midiChan, MIDIchannel::NoteInfo &info, const KvlChannel::Location &loc,
                    const MIDIchannel::NoteInfo::Phys &entry, bool requireStop);
    void noteUpdVolume(size_t midiChan, MIDIchannel::NoteInfo &info, const MIDIchannel::NoteInfo::Phys &entry);
    void noteUpdFreq(size_t midiChan, const KvlChannel::Location &loc, MIDIchannel::NoteInfo &info,
                     const MIDIchannel::NoteInfo::Phys &entry);
    void noteOff(size_t midiChan, uint8_t note, bool forceNow = false);
    void killSustainingNotes(int32_t midiChan, int32_t chipChan, unsigned sustainType);
    void markSostenutoNotes(int32_t midiChan);

    // Controllers, RPN and SysEx.
    void setRPN(size_t midiChan, unsigned value, bool isMsb);
    void updatePortamento(size_t midiChan);
    bool doUniversalSysEx(unsigned dev, bool realtime, const uint8_t *data, size_t size);
    bool doRolandSysEx(unsigned dev, const uint8_t *data, size_t size);
    bool doYamahaSysEx(unsigned dev, const uint8_t *data, size_t size);

    // Periodic effects.
    void updateVibrato(double amount);
    void updateArpeggio(double amount);
    void updateGlide(double amount);

private:
    // Young key-held users per (category, voice), counted once per channel
    // search so the scoring does not rescan every chip channel per user.
    struct YoungTimbreCount
    {
        unsigned category;
        MIDIchannel::NoteInfo::Phys timbre;
        uint32_t count;
    };
    enum { kYoungTimbreSlots = 256 };
    YoungTimbreCount m_youngCounts[kYoungTimbreSlots];
    // Number of filled entries in m_youngCounts, at most kYoungTimbreSlots.
    size_t m_youngCountsSize;
    bool m_youngCountsValid;
    void buildYoungTimbreCounts();
    uint32_t youngTimbreCount(unsigned category, const MIDIchannel::NoteInfo::Phys &timbre) const;

    bool setTriState(int value, int Setup::*stored, bool OPL3::*flag, bool OplBankSetup::*bankDefault);
    int64_t stretchFrames(int64_t stepFrames, int32_t remaining) const;
    int32_t renderStep(int32_t frames, RenderSink &sink, int32_t written, int32_t n);
    size_t mapChannel(size_t channel) const;
    // The channel allocation mode with the automatic choice resolved.
    int resolvedAllocMode() const;
    void rebuildChipChannels();
    void growReservedChannels();
    void allNotesUpdate(size_t midiChan, unsigned props);
    void noteOffAllKeys(size_t midiChan);
    void eraseNote(size_t midiChan, MIDIchannel::notes_iterator i);
    void releaseChipChannelFromNotes(size_t midiChan, unsigned chipChan);
    bool hostReserved(size_t chipChannel) const;
    bool findUserNote(const KvlChannel::LocationData &user, unsigned chipChan,
                      MIDIchannel::notes_iterator &out) const;
    void makeRoomForNote(size_t midiChan);
    const OplInstMeta *selectInstrument(size_t midiChan, bool isPercussion, size_t midiIns, size_t &bank);
    void reportMissingBank(size_t midiChan, bool isPercussion, size_t bank, size_t midiIns);
    void callNoteHook(size_t chipChan, int tone, int instrument, int pressure, double bend)
    {
        if(!onNoteHook)
            return;
        if(noteHookDeferDepth > 0)
        {
            if(deferredNoteHookCount == kDeferredNoteHooks)
                flushNoteHooks();
            DeferredNoteHook &d = deferredNoteHooks[deferredNoteHookCount++];
            d.chipChannel = (int)chipChan;
            d.note = tone;
            d.instrument = instrument;
            d.pressure = pressure;
            d.bend = bend;
            return;
        }
        HookScope busy(*this);
        onNoteHook(onNoteUserData, (int)chipChan, tone, instrument, pressure, bend);
    }

public:
    MIDIplay(const MIDIplay &) = delete;
    MIDIplay &operator=(const MIDIplay &) = delete;
};

// Sets the chip manager's four-operator count and rhythm mode from the loaded
// instruments of its bank store; with silent false also re-derives the
// channel categories. Always 0 (korvel_midiplay_settings.cpp).
int kvlCalculateFourOpChannels(MIDIplay *play, bool silent);

#endif // KORVEL_MIDIPLAY_HPP
