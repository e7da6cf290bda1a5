// SPDX-License-Identifier: MIT
// libFuzzer harness over the game-format readers. The first input byte picks
// the reader (XMI, MUS, HMI/HMP, CMF, GMF, RSXX, IMF, KLM); the rest is the
// file (FUZZ_READER in the environment overrides the pick). A loaded song is played, sought, rewound and played again.
#include "korvel_sequencer.hpp"
#include "sequencer/sq_formats.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void noteOn(void *, uint8_t, uint8_t, uint8_t) {}
void noteOff(void *, uint8_t, uint8_t) {}
void noteTouch(void *, uint8_t, uint8_t, uint8_t) {}
void chanTouch(void *, uint8_t, uint8_t) {}
void control(void *, uint8_t, uint8_t, uint8_t) {}
void patch(void *, uint8_t, uint8_t) {}
void bend(void *, uint8_t, uint8_t, uint8_t) {}
void sysex(void *, const uint8_t *data, size_t size)
{
    // Touch every byte so that an out-of-range payload shows up.
    volatile uint8_t sum = 0;
    for(size_t i = 0; i < size; ++i)
        sum = (uint8_t)(sum + data[i]);
}
void opl(void *, uint8_t, uint8_t) {}
void debug(void *, const char *, ...) {}

// Rows of the format table, by the selector byte.
const char *const kReaders[] = {"XMI", "MUS", "HMI/HMP", "CMF", "GMF", "RSXX", "IMF", "KLM"};
const size_t kReaderCount = sizeof(kReaders) / sizeof(kReaders[0]);

void play(KorvelSequencer &seq, int steps)
{
    for(int i = 0; i < steps && !seq.positionAtEnd(); ++i)
        seq.Tick(0.05, 1.0 / 44100.0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if(size < 1)
        return 0;
    // FUZZ_READER=<0..7> keeps a run on one reader.
    static const char *forced = std::getenv("FUZZ_READER");
    const size_t pick = forced ? (size_t)std::atoi(forced) : data[0];
    const SqFormatReader &reader = *sqFindFormatReader(kReaders[pick % kReaderCount]);

    SQ_MidiRtInterface iface;
    std::memset(&iface, 0, sizeof(iface));
    iface.onDebugMessage = debug;
    iface.rt_noteOn = noteOn;
    iface.rt_noteOff = noteOff;
    iface.rt_noteAfterTouch = noteTouch;
    iface.rt_channelAfterTouch = chanTouch;
    iface.rt_controllerChange = control;
    iface.rt_patchChange = patch;
    iface.rt_pitchBend = bend;
    iface.rt_systemExclusive = sysex;
    iface.rt_oplWrite = opl;

    KorvelSequencer seq;
    seq.setInterface(&iface);
    seq.setLoopEnabled((data[0] & 0x08) != 0);
    seq.setSongNum((data[0] & 0x10) ? -1 : 1);
    if(data[0] & 0x20)
        seq.setDeviceMask(0x0002);

    // A load that detects nothing resets the load state as every load does.
    static const uint8_t blank[14] = {0x01};
    seq.loadMIDI(blank, sizeof(blank));

    // The rest of the input, copied so that a read past its end is caught.
    uint8_t *copy = new uint8_t[size - 1 ? size - 1 : 1];
    if(size > 1)
        std::memcpy(copy, data + 1, size - 1);
    FileAndMemReader fr;
    fr.openData(copy, size - 1);
    if(sqRunFormatReader(reader, seq, fr))
    {
        play(seq, 40);
        seq.seek(seq.timeLength() / 2, 1.0 / 44100.0);
        play(seq, 20);
        seq.rewind();
        seq.setSongNum(2);
        play(seq, 20);
    }
    delete[] copy;
    return 0;
}
