// SPDX-License-Identifier: MIT
// The engine's side of the sequencer: the callback adapters and the music
// load entry points with the per-format chip setup.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"
#include "korvel_bank.hpp"
#include "korvel_sequencer.hpp"

namespace
{
// The pointer must be the MIDIplay that initSequencerInterface stored as user data, because the
// cast cannot check it.
inline MIDIplay *engineOf(void *userData)
{
    return static_cast<MIDIplay *>(userData);
}

// The sequencer calls through plain function pointers, so each event type has a small adapter that
// finds the engine and forwards the event.
void rtNoteOn(void *u, uint8_t channel, uint8_t note, uint8_t velocity)
{
    engineOf(u)->realTime_NoteOn(channel, note, velocity);
}

void rtNoteOff(void *u, uint8_t channel, uint8_t note)
{
    engineOf(u)->realTime_NoteOff(channel, note);
}

void rtNoteAfterTouch(void *u, uint8_t channel, uint8_t note, uint8_t atVal)
{
    engineOf(u)->realTime_NoteAfterTouch(channel, note, atVal);
}

void rtChannelAfterTouch(void *u, uint8_t channel, uint8_t atVal)
{
    engineOf(u)->realTime_ChannelAfterTouch(channel, atVal);
}

void rtControllerChange(void *u, uint8_t channel, uint8_t type, uint8_t value)
{
    engineOf(u)->realTime_Controller(channel, type, value);
}

void rtPatchChange(void *u, uint8_t channel, uint8_t patch)
{
    engineOf(u)->realTime_PatchChange(channel, patch);
}

// The high part of the bend comes first and the low part second, in the order the engine method
// takes them.
void rtPitchBend(void *u, uint8_t channel, uint8_t msb, uint8_t lsb)
{
    engineOf(u)->realTime_PitchBend(channel, msb, lsb);
}

void rtSysEx(void *u, const uint8_t *msg, size_t size)
{
    engineOf(u)->realTime_SysEx(msg, size);
}

void rtDeviceSwitch(void *u, size_t track, const char *data, size_t length)
{
    engineOf(u)->realTime_deviceSwitch(track, data, length);
}

size_t rtCurrentDevice(void *u, size_t track)
{
    return engineOf(u)->realTime_currentDevice(track);
}

void rtRawOPL(void *u, uint8_t reg, uint8_t value)
{
    engineOf(u)->realTime_rawOPL2(reg, value);
}

void rtSongBegin(void *u)
{
    engineOf(u)->realTime_ResetState();
}

// CMF instrument i goes to program i mod 128 of a bank whose key keeps
// 0-127 melodic and 128-255 percussion.
size_t cmfBankKey(size_t i)
{
    // With 128 programs per bank, i / 128 is the bank. Its lowest bit selects percussion, the next
    // seven form the LSB and bit 15 of i becomes MSB 1. So 200 goes to key 0x8000, program 72, and
    // 300 to key 0x0001, program 44.
    return (((i >> 7) & 1) << 15) | ((i >> 7) & 0x100) | ((i >> 8) & 0x7F);
}

void cmfToInstrument(const CmfInstrument &in, OplInstMeta &out)
{
    const uint8_t *b = in.data;
    OplTimbre t;
    // The data alternates modulator and carrier for each register, so even bytes go here and odd
    // ones to the carrier. Just the low three bits of the waveform byte are kept.
    t.modulatorE862 = (uint32_t)b[0] | ((uint32_t)b[4] << 8) | ((uint32_t)b[6] << 16) | ((uint32_t)(b[8] & 7) << 24);
    t.carrierE862 = (uint32_t)b[1] | ((uint32_t)b[5] << 8) | ((uint32_t)b[7] << 16) | ((uint32_t)(b[9] & 7) << 24);
    t.modulator40 = b[2];
    t.carrier40 = b[3];
    t.feedConn = b[10] & 0x0F;
    t.noteOffset = 0;
    out.timbres[0] = t;
    // Both voices get the same timbre, but the flags below stay zero, so the instrument is neither
    // four-operator nor double-voice.
    out.timbres[1] = t;
    out.percussionKey = 0;
    out.flags = 0;
    out.keyOnMs = 1000;
    out.keyOffMs = 500;
    out.voice2FineTune = 0.0;
}
}

void MIDIplay::initSequencerInterface()
{
    SQ_MidiRtInterface *seq = new SQ_MidiRtInterface;
    // Callbacks not assigned below stay null instead of holding random addresses.
    std::memset(seq, 0, sizeof(SQ_MidiRtInterface));
    sequencerInterface.reset(seq);

    // The hooks are copied as they are now. Changing one in the engine later does not reach the
    // sequencer unless the interface is updated too.
    seq->onDebugMessage = onDebugMessage;
    seq->onDebugMessage_userData = onDebugMessageUserData;
    seq->onLoopStart = onLoopStart;
    seq->onLoopStart_userData = onLoopStartUserData;
    seq->onLoopEnd = onLoopEnd;
    seq->onLoopEnd_userData = onLoopEndUserData;
    // Song start goes to the engine's own reset, not to a user hook, hence the engine as its user
    // data.
    seq->onSongStart = rtSongBegin;
    seq->onSongStart_userData = this;

    seq->rtUserData = this;
    seq->rt_noteOn = rtNoteOn;
    seq->rt_noteOff = rtNoteOff;
    seq->rt_noteAfterTouch = rtNoteAfterTouch;
    seq->rt_channelAfterTouch = rtChannelAfterTouch;
    seq->rt_controllerChange = rtControllerChange;
    seq->rt_patchChange = rtPatchChange;
    seq->rt_pitchBend = rtPitchBend;
    seq->rt_systemExclusive = rtSysEx;
    seq->rt_deviceSwitch = rtDeviceSwitch;
    seq->rt_currentDevice = rtCurrentDevice;
    seq->rt_oplWrite = rtRawOPL;

    // Set directly: the streaming clock keeps its defaults.
    sequencer->rtInterface = seq;
}

bool MIDIplay::LoadMIDI_pre()
{
    // The reset comes first, so the setup is applied to a fresh MIDI state.
    resetMIDI();
    applySetup();
    return true;
}

static bool loadThroughReader(MIDIplay &play, FileAndMemReader &fr)
{
    play.resetMIDI();
    play.applySetup();
    // Passed on before loadMIDI, so the filter is already in place while the song is read.
    play.sequencer->setDeviceMask(play.deviceFilterMask);
    if(!play.sequencer->loadMIDI(fr))
    {
        // A CMF song the sequencer keeps keeps its instruments too.
        play.setErrorString(play.sequencer->getErrorString());
        // The engine has been reset by now even though the load failed. LoadMIDI_post is skipped,
        // so the chip setup for a new format does not take place.
        fr.close();
        return false;
    }
    fr.close();
    // Songs after a CMF song play with the bank the CMF instruments
    // replaced, set up as that bank sets up the engine.
    if(play.cmfBankInStore)
    {
        // Cleared before LoadMIDI_post runs, because that method may set it again when the new
        // song is CMF as well.
        play.cmfBankInStore = false;
        if(play.synth->embeddedBank == ~0u)
        {
            play.synth->setEmbeddedBank(play.setup.bankNumber);
            // Both ran above while the CMF instruments were still in the store, so they are
            // repeated for the restored bank.
            play.resetMIDI();
            play.applySetup();
        }
    }
    return play.LoadMIDI_post();
}

bool MIDIplay::LoadMIDI(const std::string &filename)
{
    FileAndMemReader fr;
    fr.openFile(filename.c_str());
    // Only what gives a first byte is read whole: a directory opens, but its
    // size as the stream reports it is any number up to LONG_MAX.
    unsigned char first;
    if(fr.isValid() && fr.read(&first, 1, 1) == 1)
    {
        // The probe consumed one byte; rewinding lets the whole file be cached from its beginning.
        // A file that fails the probe is still passed on, so the sequencer reports the error.
        fr.seek(0, SEEK_SET);
        fr.cacheWholeFile();
    }
    return loadThroughReader(*this, fr);
}

bool MIDIplay::LoadMIDI(const void *data, size_t size)
{
    FileAndMemReader fr;
    fr.openData(data, size);
    return loadThroughReader(*this, fr);
}

// Runs after the sequencer has accepted a song. The switch chooses mode, chip count and
// four-operator channels, and the steps after it rebuild the chips from those choices, so a new
// format has to set them before that point.
bool MIDIplay::LoadMIDI_post()
{
    OPL3 &s = *synth;
    const int format = sequencer->getFormat();
    bool opl2Mode = false;

    switch(format)
    {
    case FMT_CMF:
    {
        const miditrack_arr<CmfInstrument, false> &instruments = sequencer->getRawCmfInstruments();
        // A bank loaded from a file cannot be put back afterwards.
        cmfBankInStore = s.embeddedBank != ~0u;
        s.m_insBanks.clear();
        // Keeps i within 16 bits, the range in which cmfBankKey and the program number together
        // give each instrument its own place.
        const size_t count = instruments.size() & 0xFFFF;
        for(size_t i = 0; i < count; ++i)
        {
            OPL3::Bank &bank = s.m_insBanks[cmfBankKey(i)];
            cmfToInstrument(instruments[i], bank.ins[i & 127]);
        }
        s.embeddedBank = ~0u;
        s.rhythmMode = true;
        s.musicMode = OPL3::MODE_CMF;
        s.setVolumeScaleModel(OplModel_NativeOPL3);
        // One chip whatever the setup asks for; the default case takes the setup's count again for
        // the next ordinary song.
        s.chipCount = 1;
        s.fourOpCount = 0;
        opl2Mode = true;
        break;
    }
    case FMT_IMF:
    case FMT_KLM:
        // The bank store is left alone for these formats, unlike for CMF.
        s.fourOpCount = 0;
        s.rhythmMode = false;
        s.musicMode = OPL3::MODE_IMF;
        s.chipCount = 1;
        opl2Mode = true;
        break;
    case FMT_RSXX:
        s.musicMode = OPL3::MODE_RSXX;
        s.setVolumeScaleModel(OplModel_RSXX);
        s.chipCount = 1;
        s.fourOpCount = 0;
        break;
    default:
        if(format == FMT_XMIDI)
            s.musicMode = OPL3::MODE_XMIDI;
        s.chipCount = setup.chipCount;
        // A negative setting asks for a calculated number, which comes after chipCount is set for
        // this song.
        if(setup.fourOpChannels < 0)
            kvlCalculateFourOpChannels(this, true);
        break;
    }

    resetMIDIDefaults(0);
    clock.restartStep();
    // Has to follow the switch, since the channel list is rebuilt for the chip count chosen there.
    chipReset();
    rebuildChipChannels();
    growReservedChannels();
    if(opl2Mode)
        s.toggleOPL3(false);
    return true;
}
