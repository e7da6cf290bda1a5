// GMF reader. Format detection already routes GMF files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseGMF(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "GMF");
}
