// SPDX-License-Identifier: MIT
// libFuzzer harness over the synthesis engine: the input is a stream of
// real-time events (notes, controllers, bends, SysEx, raw registers,
// reservations, settings changes, ticks). After the stream a panic must
// leave no note and no chip channel user behind.
#include "korvel_midiplay.hpp"
#include "korvel_opl3.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// Decodes the fuzz input into calls on one MIDIplay. Cursor hands out the bytes in order; each
// round of the loop takes an opcode and two operands, and some cases read further bytes of their
// own. When the input runs out, the final checks walk the MIDI channels and then the chip
// channels, and abort on anything left over.
class Cursor
{
public:
    Cursor(const uint8_t *data, size_t size) : m_data(data), m_size(size), m_pos(0) {}
    bool done() const { return m_pos >= m_size; }
    // Past the end this gives 0, so a record cut short still runs, with zero operands.
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // n is the wanted length on entry and the available one on return. The pointer refers to the
    // input itself, not to a copy.
    const uint8_t *take(size_t &n)
    {
        if(n > m_size - m_pos)
            n = m_size - m_pos;
        const uint8_t *p = m_data + m_pos;
        m_pos += n;
        return p;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos;
};

void noteHook(void *, int, int, int, int, double) {}
void debugHook(void *, const char *, ...) {}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A new player for each input keeps a failure reproducible from that input alone.
    MIDIplay mp(44100);
    mp.onNoteHook = &noteHook;
    mp.onDebugMessage = &debugHook;
    Cursor in(data, size);

    while(!in.done())
    {
        const uint8_t op = in.byte();
        const uint8_t a = in.byte();
        const uint8_t b = in.byte();
        switch(op % 16)
        {
        case 0:
        case 1:
        case 2: mp.realTime_NoteOn(a, b, in.byte()); break;
        case 3:
        case 4: mp.realTime_NoteOff(a, b); break;
        case 5: mp.realTime_Controller(a, b, in.byte()); break;
        case 6: mp.realTime_PatchChange(a, b); break;
        // All 16 bits are used, so bends above the 14-bit MIDI maximum of 16383 occur too.
        case 7: mp.realTime_PitchBend(a, (uint16_t)(b | (in.byte() << 8))); break;
        case 8: mp.realTime_NoteAfterTouch(a, b, in.byte()); break;
        case 9:
        {
            size_t n = b;
            const uint8_t *p = in.take(n);
            mp.realTime_SysEx(p, n);
            break;
        }
        // Steps run from 0 to 0.126 seconds.
        case 10: mp.TickIterators((a % 64) * 0.002); break;
        case 11: mp.realTime_rawOPL3_Chip(a % 4, (uint16_t)(b | (in.byte() << 8)), in.byte()); break;
        // The multiplication repeats b in the three low bytes: 0x05 becomes 0x050505.
        case 12: mp.reserveChipChannels(a % 4, (unsigned)b * 0x10101u); break;
        case 13: mp.setup.autoArpeggio = (a & 1) != 0; break;
        case 14:
            mp.setup.chipCount = 1 + a % 3;
            // Ranges from -1 to 6; the synth's own count is unsigned, so it gets 0 for -1.
            mp.setup.fourOpChannels = (int)(b % 8) - 1;
            mp.synth->chipCount = mp.setup.chipCount;
            mp.synth->fourOpCount = mp.setup.fourOpChannels < 0 ? 0 : (unsigned)mp.setup.fourOpChannels;
            mp.partialReset();
            break;
        case 15:
            if(a & 1)
                mp.realTime_panic();
            else
                mp.realTime_deviceSwitch(b % 4, (const char *)&a, 1);
            break;
        }
    }

    mp.realTime_panic();
    for(size_t c = 0; c < mp.midiChannels.size(); ++c)
    {
        if(!mp.midiChannels[c].activeNotes.empty())
            std::abort();
    }
    for(size_t c = 0; c < mp.chipChannels.size(); ++c)
    {
        if(!mp.chipChannels[c].users.empty())
            std::abort();
    }
    return 0;
}
