// KLM reader. Format detection already routes KLM files here; until the reader
// is written they fail with a plain error text.
#include "korvel_sequencer.hpp"

bool KorvelSequencer::parseKLM(FileAndMemReader &fr)
{
    return failUnsupportedFormat(fr, "KLM");
}
