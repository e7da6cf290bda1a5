// RSXX reader. Format detection already routes RSXX files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseRSXX(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "RSXX");
}
