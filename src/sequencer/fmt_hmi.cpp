// HMI/HMP reader. Format detection already routes HMI/HMP files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseHMI(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "HMI/HMP");
}

bool KorvelSequencer::hmi_parseEvent(const HMIData &, const HMITrackDir &, FileAndMemReader &,
                                     MidiEvent &event, int &status)
{
    event.isValid = 0;
    status = -1;
    return false;
}

bool KorvelSequencer::hmi_cc_restore_on_cvt(MidiEvent *)
{
    return false;
}

bool KorvelSequencer::hmi_cc_restore_off_cvt(MidiEvent *)
{
    return false;
}
