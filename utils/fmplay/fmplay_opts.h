// fmplay's settings: parsing of the options it shares with fmtape (bank,
// emulator, chips, volume model, loops) and the making of a configured player.
// Kept apart so that it can move onto the shared CLI helpers.
#ifndef FMPLAY_OPTS_H
#define FMPLAY_OPTS_H

#include <korvel.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fmplay
{

struct Settings
{
    int bank = 0;
    int emulator = 0;
    int chips = 2;
    int fourOps = -1;     // automatic
    int volumeModel = 0;  // the bank's own
    int loops = -1;       // -1: looping off; 0: forever; N: N times
    int song = 0;
    double tempo = 1.0;
    long rate = 0;        // 0: what the device gives, 44100 or 48000
    int bufferFrames = 512;
};

inline bool parseLong(const char *s, long lo, long hi, long &out)
{
    if(!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if(errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

inline bool parseDouble(const char *s, double lo, double hi, double &out)
{
    if(!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(s, &end);
    if(errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

inline std::string lower(const char *s)
{
    std::string r(s ? s : "");
    for(char &c : r)
        c = (char)std::tolower((unsigned char)c);
    return r;
}

// A number, or a name: exact (any case) first, then the one name that
// contains the text. -1 when nothing or several match.
inline int resolveName(const char *text, const std::vector<std::string> &names,
                       const std::vector<int> &ids)
{
    long n;
    if(parseLong(text, 0, 1000000, n))
    {
        for(int id : ids)
            if(id == n)
                return id;
        return -1;
    }
    const std::string t = lower(text);
    for(size_t i = 0; i < names.size(); ++i)
        if(lower(names[i].c_str()) == t)
            return ids[i];
    int found = -1;
    for(size_t i = 0; i < names.size(); ++i)
        if(lower(names[i].c_str()).find(t) != std::string::npos)
        {
            if(found >= 0)
                return -1;
            found = ids[i];
        }
    return found;
}

struct Catalog
{
    std::vector<std::string> bankNames, emuNames;
    std::vector<int> bankIds, emuIds;
};

// Emulator ids the library accepts, with their names.
inline Catalog makeCatalog()
{
    Catalog c;
    const char *const *names = kvl_getBankNames();
    for(int i = 0; names && names[i]; ++i)
    {
        c.bankNames.push_back(names[i]);
        c.bankIds.push_back(i);
    }
    KVL_Player *p = kvl_init(44100);
    if(p)
    {
        for(int id = 0; id < KORVEL_EMU_end; ++id)
            if(kvl_switchEmulator(p, id) == 0)
            {
                c.emuNames.push_back(kvl_chipEmulatorName(p));
                c.emuIds.push_back(id);
            }
        kvl_close(p);
    }
    return c;
}

static const char *const kModelNames[KORVEL_VolumeModel_Count] = {
    "auto", "generic", "native", "dmx", "apogee", "9x", "dmx-fixed", "apogee-fixed",
    "ail", "9x-generic-fm", "hmi", "hmi-old", "ms-adlib", "dmx-fixed-hmi", "vantor"};

inline int resolveModel(const char *text)
{
    std::vector<std::string> names(kModelNames, kModelNames + KORVEL_VolumeModel_Count);
    std::vector<int> ids;
    for(int i = 0; i < KORVEL_VolumeModel_Count; ++i)
        ids.push_back(i);
    return resolveName(text, names, ids);
}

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
    bool ok = kvl_switchEmulator(p, s.emulator) == 0 && kvl_setNumChips(p, s.chips) == 0 &&
              kvl_setBank(p, s.bank) == 0 && kvl_setNumFourOpsChn(p, s.fourOps) == 0;
    if(ok)
    {
        kvl_setVolumeRangeModel(p, s.volumeModel);
        kvl_setLoopEnabled(p, s.loops >= 0);
        if(s.loops >= 0)
            kvl_setLoopCount(p, s.loops);
        if(path)
        {
            kvl_selectSongNum(p, s.song); // taken at load
            ok = kvl_openFile(p, path) == 0;
        }
    }
    if(!ok)
    {
        error = kvl_errorInfo(p);
        kvl_close(p);
        return nullptr;
    }
    kvl_setTempo(p, s.tempo);
    return p;
}

} // namespace fmplay

#endif
