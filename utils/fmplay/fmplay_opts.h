// SPDX-License-Identifier: MIT
// fmplay's settings: the options it shares with fmtape (bank, emulator,
// chips, four-op channels, rate, volume model) come from the tools' common
// helpers; loops, song, tempo and the buffer are fmplay's own.
#ifndef FMPLAY_OPTS_H
#define FMPLAY_OPTS_H

#include <korvel.h>

#include <cli_common.h>

#include <string>

namespace fmplay
{

struct Settings
{
    kvlcli::CommonOptions common;
    bool rateGiven = false; // otherwise 44100 or 48000, as the device opens
    bool loop = false;      // the song's loop on
    int loops = 0;          // with loop: 0 forever, N times
    int song = 0;
    double tempo = 1.0;
    int bufferFrames = 512;

    Settings()
    {
        common.emulator = 0; // the library's default, named so it can be shown
        common.chips = 2;
    }
    // The embedded set in use, -1 for a bank file.
    int bankNumber() const
    {
        switch(common.bank.kind)
        {
        case kvlcli::BankChoice::Embedded:
            return common.bank.number;
        case kvlcli::BankChoice::Default:
            return 0;
        default:
            return -1;
        }
    }
};

inline bool isOpl2Emulator(int id)
{
    return id == KORVEL_EMU_MAME_OPL2 || id == KORVEL_EMU_YMFM_OPL2 ||
           id == KORVEL_EMU_NUKED_OPL2 || id == KORVEL_EMU_DOSBOX_OPL2;
}

// A player at `rate` with the settings; with a path, the song loaded. NULL
// with the reason in `error` on failure.
inline KVL_Player *makePlayer(const Settings &s, long rate, const char *path, std::string &error)
{
    KVL_Player *p = kvl_init(rate);
    if(!p)
    {
        error = kvl_errorString();
        return nullptr;
    }
    if(kvlcli::applyCommon(p, s.common, error) != 0)
    {
        kvl_close(p);
        return nullptr;
    }
    kvl_setLoopEnabled(p, s.loop);
    kvl_setLoopCount(p, s.loops > 0 ? s.loops : -1); // the library's negative count: forever
    if(path)
    {
        kvl_selectSongNum(p, s.song); // taken at load
        if(kvl_openFile(p, path) != 0)
        {
            error = kvl_errorInfo(p);
            kvl_close(p);
            return nullptr;
        }
    }
    kvl_setTempo(p, s.tempo);
    return p;
}

} // namespace fmplay

#endif
