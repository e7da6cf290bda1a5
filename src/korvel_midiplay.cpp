// SPDX-License-Identifier: MIT
// Engine state: construction, the reset steps, MIDI channel records and the
// MIDI devices.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_bank.hpp"
#include "korvel_sequencer.hpp"
#include "chips/chip_registry.h"

#include <cmath>

// ---------------------------------------------------------------------------
// Notes and chip channel records
// ---------------------------------------------------------------------------

MIDIplay::MIDIchannel::NoteInfo::Phys *MIDIplay::MIDIchannel::NoteInfo::phys_find(unsigned chipChan)
{
    // Only the first chipChannelCount slots count as taken; the scan never looks at the rest. The
    // returned pointer aims into the note's own array, so phys_erase can leave it on another entry
    // or on a cleared slot.
    for(uint32_t i = 0; i < chipChannelCount; ++i)
    {
        if(chipChannels[i].chipChan == chipChan)
            return &chipChannels[i];
    }
    return nullptr;
}

MIDIplay::MIDIchannel::NoteInfo::Phys *
MIDIplay::MIDIchannel::NoteInfo::phys_ensure(unsigned chipChan, const OplTimbre *timbre, bool pseudo4op)
{
    Phys *ph = phys_find(chipChan);
    if(!ph)
    {
        // The limit applies to new entries only. A chip channel the note already occupies is
        // updated below even when both slots are taken, so a caller needs to handle null just for
        // a third channel.
        if(chipChannelCount >= 2)
            return nullptr;
        ph = &chipChannels[chipChannelCount++];
        ph->chipChan = (uint16_t)chipChan;
    }
    ph->timbre = timbre;
    ph->pseudo4op = pseudo4op;
    return ph;
}

void MIDIplay::MIDIchannel::NoteInfo::phys_erase(unsigned chipChan)
{
    for(uint32_t i = 0; i < chipChannelCount; ++i)
    {
        if(chipChannels[i].chipChan != chipChan)
            continue;
        // Closes the gap so that the taken slots stay contiguous from 0. Erasing the first of two
        // moves slot 1 into slot 0, drops the count to 1 and clears slot 1.
        for(uint32_t j = i + 1; j < chipChannelCount; ++j)
            chipChannels[j - 1] = chipChannels[j];
        --chipChannelCount;
        chipChannels[chipChannelCount] = Phys();
        return;
    }
}

MIDIplay::MIDIchannel::MIDIchannel()
    : defaultVolume(100), defaultBendRangeLsb(0), defaultBendRangeMsb(2),
      bankLsb(0), bankMsb(0), program(0), volume(100), expression(127), panning(64),
      modulation(0), channelPressure(0), portamentoTime(0), sustainPedal(false),
      softPedal(false), portamentoOn(false), portamentoSource(-1),
      portamentoRate(std::numeric_limits<double>::infinity()), keyPressureInUse(false),
      pitchBend(0), bendSensitivity(0.0), bendRangeLsb(0), bendRangeMsb(2),
      vibratoPhase(0.0), vibratoSpeed(31.41592653), vibratoDepth(0.5 / 127.0), vibratoDelayUs(0),
      lastRpnLsb(0), lastRpnMsb(0), isNrpn(false), brightness(127), isDrumChannel(false),
      glidingNoteCount(0), extendedNoteCount(0), activeNotes(kNotesPerChannel)
{
    std::memset(keyPressure, 0, sizeof(keyPressure));
    // The initializer list leaves bendSensitivity at 0.0, which would mute the pitch wheel; the
    // real factor is derived here from the range of 2 set above.
    updateBendSensitivity();
}

MIDIplay::MIDIchannel::notes_iterator MIDIplay::MIDIchannel::find_activenote(unsigned note) const
{
    // A linear walk in list order. With no match the result is activeNotes.end(), which must be
    // checked for before it is dereferenced.
    notes_iterator it = activeNotes.begin();
    for(; it != activeNotes.end(); ++it)
    {
        if(it->note == note)
            break;
    }
    return it;
}

MIDIplay::MIDIchannel::notes_iterator MIDIplay::MIDIchannel::find_note_holding(unsigned note, unsigned chipChan) const
{
    notes_iterator it = activeNotes.begin();
    for(; it != activeNotes.end(); ++it)
    {
        if(it->note == note && it->phys_find(chipChan))
            break;
    }
    return it;
}

// The controllers that controller 121 resets.
void MIDIplay::MIDIchannel::resetAllControllers()
{
    // Volume, panning, bank, program and the selected RPN are left as they are.
    expression = 127;
    modulation = 0;
    channelPressure = 0;
    portamentoTime = 0;
    sustainPedal = false;
    softPedal = false;
    portamentoOn = false;
    portamentoSource = -1;
    portamentoRate = std::numeric_limits<double>::infinity();
    std::memset(keyPressure, 0, sizeof(keyPressure));
    keyPressureInUse = false;
    pitchBend = 0;
    // The range returns to the channel's own defaults, 2 semitones or the 12 that
    // resetMIDIDefaults() sets, and has to be in place before the factor is recomputed from it.
    bendRangeLsb = defaultBendRangeLsb;
    bendRangeMsb = defaultBendRangeMsb;
    updateBendSensitivity();
    vibratoSpeed = 31.41592653;
    vibratoDepth = 0.5 / 127.0;
    vibratoDelayUs = 0;
}

// Must run after each change of bendRangeMsb or bendRangeLsb, since bendSensitivity is a cached
// product. With a range of 2 and 0 the factor is 256 / 1048576, so a pitchBend of 8192 gives 2
// semitones.
void MIDIplay::MIDIchannel::updateBendSensitivity()
{
    // pitchBend * bendSensitivity is the bend in semitones.
    bendSensitivity = (double)(bendRangeMsb * 128 + bendRangeLsb) * (1.0 / 1048576.0);
}

MIDIplay::KvlChannel::KvlChannel()
    : keyOffTimeLeftUs(0), recentTimbre(), users(kUsersPerChipChannel), retriggerAt(-1),
      retriggerStart(false)
{}

// A user is identified by its MIDI channel and key together; returns users.end() when that pair
// does not hold this chip channel.
MIDIplay::KvlChannel::users_iterator MIDIplay::KvlChannel::find_user(const Location &loc) const
{
    users_iterator it = users.begin();
    for(; it != users.end(); ++it)
    {
        if(it->loc == loc)
            break;
    }
    return it;
}

void MIDIplay::KvlChannel::addAge(int64_t us)
{
    // A floor of about 149 hours below zero, in microseconds, that keeps the countdown of a very
    // long note from running on towards overflow.
    const int64_t minKeyOnTime = -536870911000LL;
    if(users.empty())
    {
        // An unoccupied channel only counts down its release time: 300 us left and a step of 500
        // us end at 0, not at -200.
        keyOffTimeLeftUs -= us;
        if(keyOffTimeLeftUs < 0)
            keyOffTimeLeftUs = 0;
        return;
    }

    // While anyone uses the channel there is no release to wait for, so a leftover from the
    // previous note is dropped.
    keyOffTimeLeftUs = 0;
    for(users_iterator it = users.begin(); it != users.end(); ++it)
    {
        // A user with fixedSustain keeps its remaining key-on time unchanged, yet its age below
        // still advances.
        if(!it->fixedSustain)
        {
            it->keyOnTimeLeftUs -= us;
            if(it->keyOnTimeLeftUs < minKeyOnTime)
                it->keyOnTimeLeftUs = minKeyOnTime;
        }
        // The age saturates at INT64_MAX. The comparison subtracts from the limit instead of
        // adding first, because the addition itself could overflow; this relies on us not being
        // negative.
        it->ageUs = it->ageUs > INT64_MAX - us ? INT64_MAX : it->ageUs + us;
    }
}

// ---------------------------------------------------------------------------
// Construction and resets
// ---------------------------------------------------------------------------

MIDIplay::RenderClock::RenderClock(KvlSampleRate rate)
    : sampleRate(rate),
      minDelay(rate ? 1.0 / (double)rate : 0.0),
      maxDelay(rate ? 512.0 / (double)rate : 0.0),
      pendingDelay(0.0),
      delayCarry(0.0),
      skipSamples(0),
      stepTime(0.0),
      iteratorFrames(0),
      iteratorStep(0.0),
      tailFrames(0),
      tailQuietFrames(0),
      emptySteps(0)
{
}

MIDIplay::MIDIplay(KvlSampleRate sampleRate)
    : deviceFilterMask(6), cmfPercussionMode(false), cmfBankInStore(false), sysExDeviceId(0), synthMode(Mode_XG),
      onNoteHook(nullptr), onNoteUserData(nullptr), onLoopStart(nullptr), onLoopStartUserData(nullptr),
      onLoopEnd(nullptr), onLoopEndUserData(nullptr), onDebugMessage(nullptr), onDebugMessageUserData(nullptr),
      onRawEvent(nullptr), onRawEventUserData(nullptr), onTrigger(nullptr), onTriggerUserData(nullptr),
      hookDepth(0), drainingRt(false), deferredNoteHookCount(0), noteHookDeferDepth(0),
      midiDeviceCount(0), arpeggioCounter(0), clock(sampleRate), m_youngCountsSize(0),
      m_youngCountsValid(false)
{
    std::memset(midiDevices, 0, sizeof(midiDevices));
    std::memset(currentMidiDevice, 0, sizeof(currentMidiDevice));
    std::memset(outBuf, 0, sizeof(outBuf));
    pendingRt.reserve(64);
    renderedFrames = 0;
    pendingRetriggers = 0;

    // Plain defaults that applySetup() reads further down, so they have to be filled in before it
    // runs. The -1 entries are automatic choices, resolved in configure().
    setup.emulatorId = kvl_getLowestEmulator();
    setup.runAtPcmRate = false;
    setup.bankNumber = 0;
    setup.fourOpChannels = -1;
    setup.chipCount = 2;
    setup.deepTremolo = -1;
    setup.deepVibrato = -1;
    setup.logarithmicVolumes = false;
    setup.volumeModel = 0;
    setup.scaleModulators = -1;
    setup.fullRangeBrightness = false;
    setup.autoArpeggio = false;

    // The order matters: resetMIDI() and applySetup() both dereference synth.
    // realTime_ResetState() comes last, once the 16 MIDI channels and the chip channel records
    // exist.
    synth.reset(new OPL3);
    sequencer.reset(new KorvelSequencer);
    initSequencerInterface();
    resetMIDI();
    applySetup();
    realTime_ResetState();
}

MIDIplay::~MIDIplay()
{
    synth.reset();
    missingInstruments.clear();
    missingMelodicBanks.clear();
    missingPercussionBanks.clear();
    errorString.clear();
    chipReservedChannels.clear();
    chipChannels.clear();
    midiChannels.clear();
    sequencerInterface.reset();
    sequencer.reset();
}

void MIDIplay::rebuildChipChannels()
{
    // Emptying first gives every channel a fresh record, with no users or retrigger gap from the
    // former layout. Notes in midiChannels are not touched and would still refer to chip channels
    // by their old numbers.
    chipChannels.clear();
    chipChannels.expand(synth->numChannels);
    // The gaps being counted vanished with the old records.
    pendingRetriggers = 0;
}

void MIDIplay::growReservedChannels()
{
    // With the same number of chips or fewer, the vector and its masks stay untouched.
    size_t chips = synth->chipCount;
    if(chipReservedChannels.size() < chips)
        chipReservedChannels.assign(chips, 0);
}

void MIDIplay::applySetup()
{
    synth->musicMode = OPL3::MODE_MIDI;
    // The chip setup is about to change, so the unfinished step is dropped. After that configure()
    // precedes chipReset(), and the two sizing calls follow because they read numChannels and
    // chipCount from the chip manager.
    clock.restartStep();
    configure();
    chipReset();
    rebuildChipChannels();
    growReservedChannels();
    arpeggioCounter = 0;
}

void MIDIplay::chipReset()
{
    OPL3 &s = *synth;
    // A reset keeps the chips of the same emulator and count; they take the
    // output-rate mode here, before the reset rewrites their registers.
    for(size_t i = 0; i < s.chips.size(); ++i)
        s.chips[i]->setRunningAtPcmRate(s.runAtPcmRate);
    s.reset(setup.emulatorId, clock.sampleRate);
}

void MIDIplay::resetMIDI()
{
    synth->masterVolume = 127;
    sysExDeviceId = 0;
    synthMode = Mode_XG;
    arpeggioCounter = 0;

    // With the table empty and each track back at offset 0, the next device to be named gets
    // channels 0 to 15 again.
    std::memset(midiDevices, 0, sizeof(midiDevices));
    midiDeviceCount = 0;
    std::memset(currentMidiDevice, 0, sizeof(currentMidiDevice));

    // Shrinks back to one block of 16 and overwrites each channel, which is why the defaults are
    // applied only afterwards.
    midiChannels.resize_fill(16, MIDIchannel());
    resetMIDIDefaults(0);

    missingInstruments.clear();
    missingMelodicBanks.clear();
    missingPercussionBanks.clear();
}

void MIDIplay::resetMIDIDefaults(int offset)
{
    if(offset < 0)
        offset = 0;
    // Only the default fields change here; a channel's live bend range follows at its next
    // resetAllControllers().
    const bool mt32 = synth->musicMode == OPL3::MODE_RSXX || synth->m_insBankSetup.mt32Defaults;
    if(!mt32)
        return;
    // Starting at offset lets chooseDevice() prepare a newly added block without touching the
    // channels of earlier devices.
    for(size_t c = (size_t)offset; c < midiChannels.size(); ++c)
    {
        MIDIchannel &ch = midiChannels[c];
        ch.defaultVolume = 127;
        ch.defaultBendRangeLsb = 0;
        ch.defaultBendRangeMsb = 12;
    }
}

size_t MIDIplay::mapChannel(size_t channel) const
{
    // Numbers beyond the existing channels fold onto the first 16: with 16 channels, 18 becomes 2,
    // while with 32 it stays 18. This needs midiChannels to hold at least 16 entries.
    if(channel >= midiChannels.size())
        channel &= 0x0F;
    return channel;
}

// ---------------------------------------------------------------------------
// MIDI devices
// ---------------------------------------------------------------------------

size_t MIDIplay::chooseDevice(const char *name, size_t length)
{
    if(!name)
        length = 0;
    // Names count up to 100 bytes, the size of the field, so a stored name that fills it has no
    // terminating zero.
    const size_t len = length < 100 ? length : 100;

    for(size_t i = 0; i < midiDeviceCount; ++i)
    {
        // An empty name takes the first registered device. If there is none yet, the code below
        // registers a nameless one at offset 0.
        if(len == 0 || std::memcmp(midiDevices[i].name, name, len) == 0)
            return midiDevices[i].midiChannelOffset;
    }

    // Once the table is full, further names share the first block of channels.
    if(midiDeviceCount >= kMaxMidiDevices)
        return 0;

    MidiDevice &dev = midiDevices[midiDeviceCount];
    std::memset(dev.name, 0, sizeof(dev.name));
    if(len)
        std::memcpy(dev.name, name, len);
    // Blocks follow the order of registration: the third device starts at channel 32.
    dev.midiChannelOffset = midiDeviceCount * 16;
    ++midiDeviceCount;

    // Channel numbers reach the engine as bytes: channels past 255 could
    // never be played, so they are not made (16 KB each).
    if(dev.midiChannelOffset < kAddressableChannels)
    {
        // The 16th device, at offset 240, is the last to get channels of its own. Later ones still
        // receive an offset, which mapChannel() folds onto the first 16.
        midiChannels.expand(dev.midiChannelOffset + 16);
        resetMIDIDefaults((int)dev.midiChannelOffset);
    }
    return dev.midiChannelOffset;
}

void MIDIplay::realTime_deviceSwitch(size_t track, const char *name, size_t length)
{
    // An out-of-range track is ignored here and reads as offset 0 in realTime_currentDevice().
    if(track >= kMaxMidiDevices)
        return;
    currentMidiDevice[track] = chooseDevice(name, length);
}

size_t MIDIplay::realTime_currentDevice(size_t track)
{
    if(track >= kMaxMidiDevices)
        return 0;
    return currentMidiDevice[track];
}

double MIDIplay::Tick(double s, double granularity)
{
    return sequencer->Tick(s, granularity);
}

// ---------------------------------------------------------------------------
// Song position
// ---------------------------------------------------------------------------

void MIDIplay::positionSeek(double seconds)
{
    // Notes have to stop before the sequencer moves, as the note-offs that would end them may lie
    // in the part being skipped.
    realTime_panic();
    // The sequencer returns the song time to the next event at the new position; the fraction of a
    // frame carried from the old one no longer applies.
    clock.pendingDelay = sequencer->seek(seconds, clock.minDelay);
    clock.delayCarry = 0.0;
    // The rest of a step begun before the seek belongs to the old position.
    clock.restartStep();
    // A song that had already ended may play again, so its tail is measured afresh.
    clock.tailFrames = clock.tailQuietFrames = 0;
    // Real-time calls that hooks queued meanwhile are played now, after the clock has been settled
    // for the new position.
    drainRealTime();
}

void MIDIplay::positionRewind()
{
    realTime_panic();
    sequencer->rewind();
    clock.restartStep();
    drainRealTime();
}
