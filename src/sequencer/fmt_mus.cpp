// DMX MUS reader. Format detection already routes DMX MUS files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseMUS(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "DMX MUS");
}
