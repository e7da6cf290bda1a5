// XMI reader. Format detection already routes XMI files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseXMI(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "XMI");
}

int KorvelSequencer::Convert_xmi2midi_multi(uint8_t *, uint32_t, miditrack_arr<SQ_ByteArray, true> &dest,
                                            uint32_t)
{
    dest.release();
    return -1;
}

// The number is kept for the next XMI load even while none is loaded.
void KorvelSequencer::setSongNum(int track)
{
    currentSong = track;
}
