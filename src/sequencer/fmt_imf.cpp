// IMF reader. Format detection already routes IMF files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseIMF(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "IMF");
}
