// SPDX-License-Identifier: MIT
// Controllers, RPN/NRPN, pitch bend, aftertouch, program and bank changes,
// SysEx, raw register writes, reserved chip channels and the engine resets.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"

#include <cmath>

// Every note of the channel in list order; an update may remove the note.
void MIDIplay::allNotesUpdate(size_t midiChan, unsigned props)
{
    MIDIchannel &ch = midiChannels[midiChan];
    for(MIDIchannel::notes_iterator i = ch.activeNotes.begin(); i != ch.activeNotes.end();)
    {
        MIDIchannel::notes_iterator next = i.next();
        noteUpdate(midiChan, i, props, -1);
        i = next;
    }
}

// Each case stores the value in the channel and then calls allNotesUpdate only where sounding
// voices have to follow at once. Bank, portamento and soft pedal changes are picked up by the next
// note-on.
void MIDIplay::realTime_Controller(uint8_t channel, uint8_t type, uint8_t value)
{
    const size_t c = mapChannel(channel);
    MIDIchannel &ch = midiChannels[c];
    if(value > 127)
        value = 127;
    const bool cmf = synth->musicMode == OPL3::MODE_CMF;

    switch(type)
    {
    case 0: // bank select MSB
        ch.bankMsb = value;
        // Outside GS mode, MSB 126 or 127 makes the channel a drum channel and any other value
        // makes it melodic again. In GS mode the flag is left alone here, because doRolandSysEx
        // sets it.
        if(!(synthMode & Mode_GS))
            ch.isDrumChannel = (ch.bankMsb == 126 || ch.bankMsb == 127);
        break;
    case 1:
        // No voice is updated here: noteUpdFreq reads the value as vibrato depth the next time it
        // sets a pitch.
        ch.modulation = value;
        break;
    case 5: // portamento time MSB
        // The time is a 14-bit number built from two controllers, so each half must keep the
        // other. With MSB 1 and a stored LSB of 5 the result is 128 + 5 = 133.
        ch.portamentoTime = (uint16_t)((value << 7) | (ch.portamentoTime & 0x7F));
        updatePortamento(c);
        break;
    case 6:
        setRPN(c, value, true);
        break;
    case 7:
        ch.volume = value;
        allNotesUpdate(c, UPD_VOLUME);
        break;
    case 10:
        ch.panning = value;
        allNotesUpdate(c, UPD_PAN);
        break;
    case 11:
        ch.expression = value;
        allNotesUpdate(c, UPD_VOLUME);
        break;
    case 32: // bank select LSB
        ch.bankLsb = value;
        if(!(synthMode & Mode_GS))
            ch.isDrumChannel = (ch.bankMsb == 126 || ch.bankMsb == 127);
        break;
    case 37: // portamento time LSB
        ch.portamentoTime = (uint16_t)((ch.portamentoTime & 0x3F80) | value);
        updatePortamento(c);
        break;
    case 38:
        setRPN(c, value, false);
        break;
    case 64:
        ch.sustainPedal = value >= 64;
        // Notes whose keys went up under the pedal live on only as chip channel users, so no later
        // note-off would find them. They end here, except a user that sostenuto also holds.
        if(!ch.sustainPedal)
            killSustainingNotes((int32_t)c, -1, SUSTAIN_PEDAL);
        break;
    case 65:
        ch.portamentoOn = value >= 64;
        updatePortamento(c);
        break;
    case 66:
        if(value >= 64)
            markSostenutoNotes((int32_t)c);
        else
            killSustainingNotes((int32_t)c, -1, SUSTAIN_SOSTENUTO);
        break;
    case 67:
        ch.softPedal = value >= 64;
        break;
    case 74:
        ch.brightness = value;
        allNotesUpdate(c, UPD_VOLUME);
        break;
    case 98:
        // In CMF mode controllers 98, 100 and 101 are ignored, so the RPN selection stays as it
        // was.
        if(!cmf)
        {
            ch.lastRpnLsb = value;
            ch.isNrpn = true;
        }
        break;
    case 99:
        if(cmf)
        {
            // CMF reuses controller 99 for the deep vibrato and tremolo bits.
            synth->deepVibrato = (value & 1) != 0;
            synth->deepTremolo = (value & 2) != 0;
            synth->commitDeepFlags();
        }
        else
        {
            ch.lastRpnMsb = value;
            ch.isNrpn = true;
        }
        break;
    case 100:
        if(!cmf)
        {
            ch.lastRpnLsb = value;
            ch.isNrpn = false;
        }
        break;
    case 101:
        if(!cmf)
        {
            ch.lastRpnMsb = value;
            ch.isNrpn = false;
        }
        break;
    case 103:
        if(cmf)
            cmfPercussionMode = (value != 0);
        break;
    case 120: // all sound off
        // UPD_MUTE reaches noteUpdOff as requireStop. With the sustain pedal up, the last user
        // leaving a voice then also takes its volume to zero and clears its release time, where
        // controller 123 lets the release ring out.
        allNotesUpdate(c, UPD_OFF | UPD_MUTE);
        break;
    case 121: // reset all controllers
        ch.resetAllControllers();
        allNotesUpdate(c, UPD_PAN | UPD_VOLUME | UPD_PITCH);
        killSustainingNotes((int32_t)c, -1, SUSTAIN_ANY);
        break;
    case 123: // all notes off
        allNotesUpdate(c, UPD_OFF);
        break;
    default:
        break;
    }
}

void MIDIplay::setRPN(size_t midiChan, unsigned value, bool isMsb)
{
    MIDIchannel &ch = midiChannels[midiChan];
    const bool xg = (synthMode & Mode_XG) != 0;
    // Packs the whole selection into one number: bit 16 for NRPN, bit 17 for the data entry MSB,
    // then the parameter's MSB and LSB. Data entry MSB on NRPN 1/8 gives 0x10000 + 0x20000 + 0x100
    // + 8 = 0x30108.
    const unsigned key = (ch.isNrpn ? 0x10000u : 0u) + (isMsb ? 0x20000u : 0u) + ch.lastRpnMsb * 0x100u + ch.lastRpnLsb;

    switch(key)
    {
    case 0x00000: // bend range, cents
        ch.bendRangeLsb = (int)value;
        ch.updateBendSensitivity();
        break;
    case 0x20000: // bend range, semitones
        ch.bendRangeMsb = (int)value;
        ch.updateBendSensitivity();
        break;
    case 0x30108: // XG vibrato rate
        if(!xg)
            break;
        // Angular speed for the vibrato sine. Value 64 gets exactly 31.4159, five turns a second.
        // Value 0 gets the result of value 1, since the formula would divide by zero. The two
        // formulas nearly meet at the split: 99 gives about 19.8 and 100 about 19.4.
        if(value == 64)
            ch.vibratoSpeed = 31.41592653;
        else if(value == 0)
            ch.vibratoSpeed = 1963.495408125;
        else if(value < 100)
            ch.vibratoSpeed = 31.41592653 / ((double)value * 0.016);
        else
            ch.vibratoSpeed = 31.41592653 / ((double)value * 0.051153846 - 3.4965385);
        break;
    case 0x30109: // XG vibrato depth
        // Value 64 means no vibrato and lower values turn the sine over. At 127 the depth is 63 *
        // 0.0015 = 0.0945 per step, so full modulation of 127 swings the pitch by about 12
        // semitones.
        if(xg)
            ch.vibratoDepth = ((double)value - 64.0) * 0.15 * 0.01;
        break;
    case 0x3010A: // XG vibrato delay
        // Microseconds, growing exponentially: 1 gives 226, 127 gives about 5.07 seconds.
        // noteUpdFreq compares this with the age of the voice.
        if(xg)
            ch.vibratoDelayUs = value == 0 ? 0 : (int64_t)(209.2 * std::exp((double)value * 0.0795));
        break;
    default:
        break;
    }
}

void MIDIplay::updatePortamento(size_t midiChan)
{
    MIDIchannel &ch = midiChannels[midiChan];
    // The rate halves about every 2065 steps of the time: 350 near zero, about 1.43 at 16383.
    // Infinity stands for no glide, and realTime_NoteOn tests it with isfinite. A note copies the
    // rate when it starts, so a change here leaves running glides alone.
    if(ch.portamentoOn && ch.portamentoTime != 0)
        ch.portamentoRate = 350.0 * std::pow(2.0, -0.000484375 * (double)ch.portamentoTime);
    else
        ch.portamentoRate = std::numeric_limits<double>::infinity();
}

void MIDIplay::realTime_PitchBend(uint8_t channel, uint16_t pitch)
{
    const size_t c = mapChannel(channel);
    // 8192 is the centre, so 0 to 16383 becomes -8192 to 8191. noteUpdFreq multiplies it by the
    // bend sensitivity.
    midiChannels[c].pitchBend = (int)pitch - 8192;
    allNotesUpdate(c, UPD_PITCH);
}

void MIDIplay::realTime_PitchBend(uint8_t channel, uint8_t msb, uint8_t lsb)
{
    const size_t c = mapChannel(channel);
    midiChannels[c].pitchBend = (int)msb * 128 + lsb - 8192;
    allNotesUpdate(c, UPD_PITCH);
}

void MIDIplay::realTime_NoteAfterTouch(uint8_t channel, uint8_t note, uint8_t atVal)
{
    MIDIchannel &ch = midiChannels[mapChannel(channel)];
    MIDIchannel::notes_iterator i = ch.find_activenote(note);
    if(i != ch.activeNotes.end())
        i->pressure = atVal;

    // The pressure is also kept per key, so that a note started later on this key begins with it.
    uint8_t &slot = ch.keyPressure[note & 0x7F];
    if(slot == atVal)
        return;
    slot = atVal;
    if(atVal != 0)
    {
        ch.keyPressureInUse = true;
        return;
    }
    // Clearing one key does not mean all are clear, so the table is scanned before
    // keyPressureInUse may drop. The scan runs only when a value changes to zero.
    bool any = false;
    for(unsigned k = 0; k < 128 && !any; ++k)
        any = ch.keyPressure[k] != 0;
    ch.keyPressureInUse = any;
}

void MIDIplay::realTime_ChannelAfterTouch(uint8_t channel, uint8_t atVal)
{
    midiChannels[mapChannel(channel)].channelPressure = atVal;
}

void MIDIplay::realTime_PatchChange(uint8_t channel, uint8_t patch)
{
    // The bank holds 128 programs.
    midiChannels[mapChannel(channel)].program = patch & 0x7F;
}

void MIDIplay::realTime_BankChangeLSB(uint8_t channel, uint8_t lsb)
{
    midiChannels[mapChannel(channel)].bankLsb = lsb;
}

void MIDIplay::realTime_BankChangeMSB(uint8_t channel, uint8_t msb)
{
    midiChannels[mapChannel(channel)].bankMsb = msb;
}

void MIDIplay::realTime_BankChange(uint8_t channel, uint16_t bank)
{
    // The low byte goes to the LSB and the high byte to the MSB, so 0x0105 gives MSB 1 and LSB 5.
    // Sounding notes keep their instrument; the next note-on reads the new bank.
    MIDIchannel &ch = midiChannels[mapChannel(channel)];
    ch.bankLsb = (uint8_t)(bank & 0xFF);
    ch.bankMsb = (uint8_t)((bank >> 8) & 0xFF);
}

// ---------------------------------------------------------------------------
// Raw chip access and reserved channels
// ---------------------------------------------------------------------------

void MIDIplay::realTime_rawOPL2(uint8_t reg, uint8_t value)
{
    if(synth->chips.empty())
        return;
    if(reg >= 0xC0 && reg <= 0xCF)
        value |= 0x30; // both outputs
    synth->chips[0]->writeReg(reg, value);
}

bool MIDIplay::realTime_rawOPL3_Chip(size_t chip, uint16_t reg, uint8_t value)
{
    // Chip, register range and chip type are checked before anything is written, so a false result
    // means that no register was touched.
    if(chip >= synth->chipCount || chip >= synth->chips.size())
        return false;
    // Two register banks of 0x100 each; an OPL2 has only the first.
    if(reg > 0x1FF)
        return false;
    if(reg >= 0x100 && synth->currentChipType == CHIPTYPE_OPL2)
        return false;
    synth->writeReg(chip, reg, value);
    return true;
}

// Bit n of the mask keeps channel n of the chip away from the voice searches. hostReserved reads
// it with 23 channels to a chip, so bit 2 of chip 1 stands for chip channel 25. A new mask
// replaces the chip's old one.
bool MIDIplay::reserveChipChannels(size_t chip, unsigned mask)
{
    const size_t chips = synth->chipCount;
    if(chip >= chips)
        return false;
    if(chipReservedChannels.size() < chips)
        chipReservedChannels.assign(chips, 0);
    chipReservedChannels[chip] = mask;
    return true;
}

unsigned MIDIplay::getReservedChipChannels(size_t chip) const
{
    if(chip >= chipReservedChannels.size())
        return 0;
    return chipReservedChannels[chip];
}

// ---------------------------------------------------------------------------
// SysEx
// ---------------------------------------------------------------------------

bool MIDIplay::realTime_SysEx(const uint8_t *msg, size_t size)
{
    if(!msg || size < 4 || msg[0] != 0xF0 || msg[size - 1] != 0xF7)
        return false;

    const unsigned manufacturer = msg[1];
    const unsigned dev = msg[2];
    const uint8_t *data = msg + 3;
    // The four bytes taken off are F0, manufacturer, device and F7. The shortest accepted message
    // therefore leaves a size of 0, and each handler has to check the size before it reads data.
    const size_t dataSize = size - 4;

    switch(manufacturer)
    {
    case 0x7E: return doUniversalSysEx(dev, false, data, dataSize);
    case 0x7F: return doUniversalSysEx(dev, true, data, dataSize);
    case 0x41: return doRolandSysEx(dev, data, dataSize);
    case 0x43: return doYamahaSysEx(dev, data, dataSize);
    default: return false;
    }
}

bool MIDIplay::doUniversalSysEx(unsigned dev, bool realtime, const uint8_t *data, size_t size)
{
    const bool devicematch = dev == 0x7F || dev == sysExDeviceId;
    if(!devicematch || size < 2)
        return false;

    // Combines the real-time flag and both sub-ids into one number: real-time 04 01 becomes
    // 0x10401, non-real-time 09 01 becomes 0x00901.
    const unsigned address = (realtime ? 0x10000u : 0u) + (unsigned)(data[0] & 0x7F) * 0x100u + (data[1] & 0x7F);
    switch(address)
    {
    case 0x00901: // GM System On
        if(onDebugMessage)
            debugMessage("SysEx: GM System On");
        synthMode = 0;
        realTime_ResetState();
        return true;
    case 0x00902: // GM System Off
        if(onDebugMessage)
            debugMessage("SysEx: GM System Off");
        synthMode = Mode_XG;
        realTime_ResetState();
        return true;
    case 0x10401: // Master Volume: 04 01 lsb msb
        if(size != 4)
            return false;
        // Only the MSB in data[3] counts. Sounding voices hold levels worked out with the old
        // master volume, so every channel gets a volume update.
        synth->masterVolume = data[3] & 0x7F;
        for(size_t c = 0; c < midiChannels.size(); ++c)
            allNotesUpdate(c, UPD_VOLUME);
        return true;
    default:
        return false;
    }
}

bool MIDIplay::doRolandSysEx(unsigned dev, const uint8_t *data, size_t size)
{
    const bool devicematch = dev == 0x7F || (dev & 0x0F) == sysExDeviceId;
    if(!devicematch || size < 6)
        return false;

    // model, command, three address bytes, values, checksum
    unsigned sum = 0;
    // The sum covers address and values but not model, command or checksum, and its negative
    // modulo 128 must match. For 40 00 7F 00 the sum is 191, and -191 modulo 128 is 0x41.
    for(size_t k = 2; k + 1 < size; ++k)
        sum += data[k] & 0x7F;
    const unsigned checksum = data[size - 1] & 0x7F;
    if(((0u - sum) & 0x7F) != checksum)
    {
        if(onDebugMessage)
            debugMessage("SysEx: Caught invalid roland SysEx message!");
        return false;
    }

    const unsigned model = data[0] & 0x7F;
    const unsigned command = data[1] & 0x7F;
    // Size 7 means exactly one value byte, which is what makes the read of data[5] below valid.
    if(command != 0x12 || size != 7 || (dev & 0xF0) != 0x10)
        return false;

    const unsigned address = ((unsigned)(data[2] & 0x7F) << 16) | ((unsigned)(data[3] & 0x7F) << 8) | (data[4] & 0x7F);
    const unsigned value = data[5] & 0x7F;
    if(model != 0x42)
        return false;

    if(address == 0x40007F) // GS reset
    {
        if(onDebugMessage)
            debugMessage("SysEx: Caught Roland Mode Set: %02X", value);
        // The mode must be set before the reset, because realTime_ResetState clears the drum flags
        // only when it sees Mode_GS.
        synthMode = Mode_GS;
        realTime_ResetState();
        return true;
    }
    if(address == 0x00007F) // GS system mode set
    {
        if(onDebugMessage)
            debugMessage("SysEx: Caught Roland System Mode Set: %02X", value);
        synthMode = Mode_GS;
        realTime_ResetState();
        return true;
    }
    // The mask drops the low nibble of the middle byte, which is the part number. At least 16
    // channels are required because the table below yields indices up to 15.
    if((address & 0xFFF0FF) == 0x401015 && midiChannels.size() >= 16) // use part x for rhythm
    {
        // Part 0 is channel index 9, parts 1 to 9 are indices 0 to 8, and parts 10 to 15 keep
        // their number. Address 0x401015 thus changes index 9 and 0x401A15 index 10.
        static const uint8_t partToChannel[16] = {9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15};
        const unsigned part = (address >> 8) & 0x0F;
        const unsigned channel = partToChannel[part];
        if(onDebugMessage)
            debugMessage("SysEx: Caught Roland Percussion set: %02X on channel %u (from %X)",
                           value, channel, part);
        midiChannels[channel].isDrumChannel = (value == 1 || value == 2);
        return true;
    }
    return false;
}

bool MIDIplay::doYamahaSysEx(unsigned dev, const uint8_t *data, size_t size)
{
    const bool devicematch = dev == 0x7F || (dev & 0x0F) == sysExDeviceId;
    if(!devicematch || size < 4 || (data[0] & 0x7F) != 0x4C || (dev & 0xF0) != 0x10)
        return false;

    const unsigned address = ((unsigned)(data[1] & 0x7F) << 16) | ((unsigned)(data[2] & 0x7F) << 8) | (data[3] & 0x7F);
    // Size 5 is the model, three address bytes and one value; there is no checksum to test.
    if(address == 0x00007E && size == 5) // XG System On
    {
        const unsigned value = data[4] & 0x7F;
        if(onDebugMessage)
            debugMessage("SysEx: Caught Yamaha XG System On: %02X", value);
        synthMode = Mode_XG;
        realTime_ResetState();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Engine resets
// ---------------------------------------------------------------------------

void MIDIplay::realTime_ResetState()
{
    for(size_t c = 0; c < midiChannels.size(); ++c)
    {
        MIDIchannel &ch = midiChannels[c];
        ch.volume = ch.defaultVolume;
        ch.panning = 64;
        ch.resetAllControllers();
        ch.brightness = 127;
        ch.vibratoPhase = 0.0;
        // The selection returns to RPN 0/0, so a data entry that follows without a new selection
        // sets the bend range.
        ch.lastRpnLsb = 0;
        ch.lastRpnMsb = 0;
        ch.isNrpn = false;
        if(synthMode & Mode_GS)
            ch.isDrumChannel = false;
        allNotesUpdate(c, UPD_PAN | UPD_VOLUME | UPD_PITCH);
        allNotesUpdate(c, UPD_OFF);
    }
    synth->masterVolume = 127;
}

void MIDIplay::partialReset()
{
    // Every note goes, also a second note of one key, before the chip
    // channel layout changes under them.
    for(size_t c = 0; c < midiChannels.size(); ++c)
        noteOffAllKeys(c);
    // With a sustain pedal down the loop above only turns voices into pedal-held users. They must
    // go while chipChannels still has the old layout, since they are keyed off by their index in
    // it.
    killSustainingNotes(-1, -1, SUSTAIN_ANY);

    clock.restartStep();
    synth->runAtPcmRate = setup.runAtPcmRate;
    chipReset();
    rebuildChipChannels();
    growReservedChannels();
    resetMIDIDefaults(0);
}
