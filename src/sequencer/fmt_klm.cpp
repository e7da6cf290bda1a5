// SPDX-License-Identifier: MIT
// KLM reader: channel commands over six melodic voices and the five rhythm
// voices of an OPL2 in rhythm mode, translated into register writes while
// loading. The 11-byte instruments live in cmfInstruments only meanwhile.
//
// Layout (little endian): delay units per second (16 bits), one byte, the
// offset of the song data (16 bits); the 11-byte instruments run from byte
// 5 up to that offset; the song data follows.
#include "fmt_common.hpp"
#include "sq_sequencer.hpp"

using namespace fmt_detail;

namespace {

// Turns a song of channel commands into one track of timed OPL register writes. The header gives
// the delay rate, the instrument records go into cmfInstruments, and the command loop then gathers
// writes in a pending row that a nonzero delay closes. KlmState holds copies of registers, because
// a command often changes a few bits while a write replaces the whole byte. Once the commands end,
// the last row is closed and the time line is built without tempo changes.
const size_t kChannels = 11;
const uint8_t kNoSlot = 0xFF;

// Operator register offsets and the register that carries the volume.
const uint8_t kModSlot[kChannels] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, kNoSlot, 0x12, kNoSlot, 0x11};
const uint8_t kCarSlot[kChannels] = {0x03, 0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x13, 0x14, kNoSlot, 0x15, kNoSlot};
// An entry is 0x40 plus the carrier offset, or plus the modulator offset where the voice has no
// carrier: channel 8 gives 0x40 + 0x12 = 0x52.
const uint8_t kVolumeReg[kChannels] = {0x43, 0x44, 0x45, 0x4B, 0x4C, 0x4D, 0x53, 0x54, 0x52, 0x55, 0x51};
// Bits of register 0xBD for channels 6..10: bass, snare, tom, cymbal, hi-hat.
const uint8_t kRhythmBit[kChannels] = {0, 0, 0, 0, 0, 0, 0x10, 0x08, 0x04, 0x02, 0x01};

const size_t kInstrumentSize = 11;

struct KlmState
{
    // Last value for register 0xBD. Bit 0x20, rhythm mode, stays set because the commands change
    // nothing but the kRhythmBit bits.
    uint8_t rhythm;
    // Last value for register 0xB0 + n: key-on bit 0x20 together with the octave and high pitch
    // bits, so a note-off or a note-on without pitch keeps the pitch.
    uint8_t key[kChannels];
    // Last level byte: the top two bits are key scaling, the low six the attenuation.
    uint8_t level[kChannels];
    uint64_t tick;
    MidiTrackRow row;
};

} // namespace

bool KorvelSequencer::parseKLM(FileAndMemReader &fr)
{
    struct Guard // the instruments never outlive the load
    {
        miditrack_arr<CmfInstrument, false> &list;
        // Runs on the error returns too, so they need no cleanup of their own.
        ~Guard() { list.release(); }
    } guard = {cmfInstruments};

    unsigned char h[5];
    if(fr.read(h, 1, 5) != 5)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }
    const uint64_t unitsPerSecond = readLEint(h, 2);
    const size_t songOffset = (size_t)readLEint(h + 3, 2);
    const size_t fsize = fr.fileSize();
    if(songOffset >= fsize)
    {
        errorString.set("Song data offset is out of file size\n");
        return false;
    }
    if(unitsPerSecond == 0)
    {
        // Every delay would last forever.
        errorString.set("Invalid KLM file: the delay rate is zero!\n");
        return false;
    }

    format = FMT_KLM;
    if(!buildSmfSetupReset(1))
        return false;
    if(!eventBank.reserve(fsize / 56 + 16) || !dataBank.reserve(1000))
        return failOutOfMemory();
    // A quarter note of 500000 microseconds times invDeltaTicks gives this tempo, so a tick is
    // half a delay unit and the delays below are doubled. At 100 units a second, a delay of 50
    // becomes 100 ticks of 1/200 second: half a second.
    invDeltaTicks = fraction(1, unitsPerSecond * 1000000);
    tempo = fraction(1, unitsPerSecond * 2);

    cmfInstruments.clear();
    fr.seek(5, SEEK_SET);
    while(fr.tell() < songOffset)
    {
        CmfInstrument ins;
        std::memset(&ins, 0, sizeof(ins));
        if(fr.read(ins.data, 1, kInstrumentSize) != kInstrumentSize)
        {
            errorString.set("Unexpected file ending on attempt to read KLM instruments raw data!");
            return false;
        }
        if(!cmfInstruments.push_back(ins, 256))
            return failOutOfMemory();
    }
    // The records must end exactly at the offset. With offset 30 they end at 16, 27 and 38, and 38
    // is refused; an offset below 5 reads no record and fails here as well.
    if(fr.tell() != songOffset)
    {
        errorString.set("Invalid KLM file: instrument data goes after the song offset!");
        return false;
    }

    KlmState st;
    std::memset(&st, 0, sizeof(st));
    st.rhythm = 0x20;
    // The same values as the setup writes to 0xB6, 0xB7 and 0xB8 below.
    st.key[6] = 0x0A;
    st.key[7] = 0x0A;
    st.key[8] = 0x09;

    MidiTrackQueue &queue = trackData[0];
    bool oom = false;
    // A lambda cannot leave parseKLM, so a failed allocation is noted in oom, which the command
    // loop and the code after it test.
    auto write = [&](uint8_t reg, uint8_t value) {
        if(!addEventToBank(st.row, makeOplWrite(reg, value)))
            oom = true;
    };
    // A row starts at the current tick and its delay is the wait after its events, so the tick
    // moves on only after absPos is taken.
    auto closeRow = [&](uint64_t delay) {
        st.row.delay = delay;
        st.row.absPos = st.tick;
        st.tick += delay;
        if(!queue.push_back(st.row))
            oom = true;
        clearRow(st.row);
    };
    auto fail = [&](const char *text) {
        errorString.set(text);
        return false;
    };
    auto readBytes = [&](unsigned char *out, size_t n) { return fr.read(out, 1, n) == n; };

    // Rhythm mode on, fixed pitches of bass, snare and tom, keys off.
    static const uint8_t setup[7][2] = {{0xBD, 0x20}, {0xA6, 0x57}, {0xB6, 0x0A}, {0xA7, 0x03},
                                        {0xB7, 0x0A}, {0xA8, 0x57}, {0xB8, 0x09}};
    for(size_t i = 0; i < 7; ++i)
        write(setup[i][0], setup[i][1]);

    fr.seek((long)songOffset, SEEK_SET);
    bool songEnd = false;
    while(!songEnd && !oom)
    {
        unsigned char c;
        if(fr.read(&c, 1, 1) != 1)
        {
            // Running out exactly at the file end counts as the end of the song, so the 0xFF
            // command is optional.
            if(fr.tell() < fsize)
                return fail("Unexpected file ending on attempt to read KLM song command data!");
            break;
        }

        const uint8_t high = c & 0xF0;
        const size_t n = c & 0x0F;
        if(high == 0xF0)
        {
            unsigned char d[2];
            uint64_t delay = 0;
            switch(c)
            {
            case 0xFD:
                if(!readBytes(d, 1))
                    return fail("Unexpected file ending on attempt to read KLM song short delay data!");
                delay = 2u * d[0];
                break;
            case 0xFE:
                if(!readBytes(d, 2))
                    return fail("Unexpected file ending on attempt to read KLM song short delay data!");
                delay = 2u * readLEint(d, 2);
                break;
            case 0xFF:
                if(st.row.eventsBegin != st.row.eventsEnd)
                    closeRow(0);
                songEnd = true;
                break;
            default:
                return fail("Received unsupported special song command value!");
            }
            // A zero delay leaves the row open, and the next commands still fall on the same tick.
            if(delay != 0)
                closeRow(delay);
            continue;
        }

        // The low nibble can reach 15, but the channel tables end at 10.
        if(n >= kChannels)
            return fail("Channel out of range!");
        const bool rhythmVoice = n >= 6;

        switch(high)
        {
        case 0x00: // note off
            if(!rhythmVoice)
            {
                // Clearing just the key-on bit lets the note fade at its own pitch.
                st.key[n] &= (uint8_t)~0x20;
                write((uint8_t)(0xB0 + n), st.key[n]);
            }
            else
            {
                st.rhythm &= (uint8_t)~kRhythmBit[n];
                write(0xBD, st.rhythm);
            }
            break;

        case 0x10: // note on with pitch
            // Pitch bytes follow for channels 0 to 6. For 7 to 10 none are read, as taking two
            // there would swallow the next commands.
            if(n <= 6)
            {
                unsigned char f[2];
                if(!readBytes(f, 2))
                    return fail("Unexpected file ending on attempt to read KLM song note-on frequency data!");
                write((uint8_t)(0xA0 + n), f[0]);
                if(n == 6)
                    write(0xB6, f[1] & 0xDF); // the bass drum keys through 0xBD only
                else
                {
                    st.key[n] = f[1] | 0x20;
                    write((uint8_t)(0xB0 + n), st.key[n]);
                }
            }
            else
            {
                st.rhythm |= kRhythmBit[n];
                write(0xBD, st.rhythm);
            }
            break;

        case 0x20: // volume
        {
            unsigned char v;
            if(!readBytes(&v, 1))
                return fail("Unexpected file ending on attempt to read KLM song volume data!");
            // Volume runs opposite to attenuation: 127 gives 0, 100 gives 13 and 0 gives 63.
            int attenuation = (127 - (int)v) / 2;
            st.level[n] = (uint8_t)((st.level[n] & 0xC0) | (attenuation & 0x3F));
            write(kVolumeReg[n], st.level[n]);
            break;
        }

        case 0x30: // instrument
        {
            unsigned char i;
            if(!readBytes(&i, 1))
                return fail("Unexpected file ending on attempt to read KLM song instrument select data!");
            if(i >= cmfInstruments.size())
                return fail("Selected instrument in KLM file is out of range!");
            const uint8_t *ins = cmfInstruments[i].data;
            // Instrument bytes come in pairs in this register order, modulator at the even index
            // and carrier at the odd one; byte 10 is the feedback and connection value.
            static const uint8_t regBase[5] = {0x40, 0x60, 0x80, 0x20, 0xE0};
            if(kModSlot[n] != kNoSlot)
            {
                for(size_t k = 0; k < 5; ++k)
                    write((uint8_t)(regBase[k] + kModSlot[n]), ins[k * 2]);
            }
            if(kCarSlot[n] != kNoSlot)
            {
                // Remembered so that a later volume command keeps the key scaling bits of this
                // instrument.
                st.level[n] = ins[1];
                for(size_t k = 0; k < 5; ++k)
                    write((uint8_t)(regBase[k] + kCarSlot[n]), ins[k * 2 + 1]);
            }
            // On an OPL3, bits 0x30 switch on the left and right outputs.
            if(n <= 6)
                write((uint8_t)(0xC0 + n), ins[10] | 0x30);
            break;
        }

        case 0x40: // note on
            if(!rhythmVoice)
            {
                st.key[n] |= 0x20;
                write((uint8_t)(0xB0 + n), st.key[n]);
            }
            else
            {
                st.rhythm |= kRhythmBit[n];
                write(0xBD, st.rhythm);
            }
            break;

        default:
            return fail("Received unsupported normal song command value!");
        }
    }
    if(oom)
        return failOutOfMemory();

    cmfInstruments.release();
    // Holds writes still pending when the file ended without 0xFF; otherwise it is an empty
    // closing row.
    closeRow(0);
    if(oom)
        return failOutOfMemory();
    initTracksBegin(0);
    TempoList noTempos;
    if(!buildTimeLine(noTempos, 0, 0))
        return failOutOfMemory();
    return true;
}
