// SPDX-License-Identifier: MIT
// Stand-ins for the game-music readers in builds that leave them out
// (KORVEL_WITH_GAME_FORMATS=OFF): the formats are still recognised, so the
// load fails saying what is missing rather than "unknown format".
#ifdef KORVEL_NO_GAME_FORMATS
#include "sq_sequencer.hpp"
#include "sq_builder.hpp"
#include "sq_formats.hpp"

namespace
{

bool leftOut(ErrString &error, const char *format)
{
    error.setFmt("This build of korvel reads MIDI and RMI only: %s music is left out", format);
    return false;
}

} // namespace

bool sqReadGMF(SqSongBuilder &song, FileAndMemReader &) { return leftOut(song.error(), "GMF"); }
bool KorvelSequencer::parseHMI(FileAndMemReader &) { return leftOut(errorString, "HMI/HMP"); }
bool KorvelSequencer::parseXMI(FileAndMemReader &) { return leftOut(errorString, "XMI"); }
bool KorvelSequencer::parseCMF(FileAndMemReader &) { return leftOut(errorString, "CMF"); }
bool KorvelSequencer::parseRSXX(FileAndMemReader &) { return leftOut(errorString, "RSXX"); }
bool sqReadIMF(SqSongBuilder &song, FileAndMemReader &) { return leftOut(song.error(), "IMF"); }
bool sqReadMUS(SqSongBuilder &song, FileAndMemReader &) { return leftOut(song.error(), "MUS"); }
bool KorvelSequencer::parseKLM(FileAndMemReader &) { return leftOut(errorString, "KLM"); }

// Only XMI files hold several songs; the number is kept as the readers keep it.
void KorvelSequencer::setSongNum(int song) { currentSong = song < 0 ? 0 : song; }

#endif
