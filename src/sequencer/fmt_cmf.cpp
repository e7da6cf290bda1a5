// Creative CMF reader. Format detection already routes Creative CMF files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseCMF(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "Creative CMF");
}
