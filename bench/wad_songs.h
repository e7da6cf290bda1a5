// SPDX-License-Identifier: MIT
// The MIDI lumps (D_*) of a Doom WAD, for the whole-song benchmarks.
#ifndef KORVEL_BENCH_WAD_SONGS_H
#define KORVEL_BENCH_WAD_SONGS_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Loads a whole WAD into memory, walks its lump directory and appends the songs it finds to the
// caller's vector, leaving earlier entries in place. A file that cannot be read or has another
// signature adds nothing and reports nothing.
struct WadSong
{
    std::string name; // wad file name ":" lump name
    std::string data;
};

// The caller must ensure that at + 3 is inside d. The uint8_t casts stop a byte such as 0x80 from
// sign-extending over the higher bytes.
inline uint32_t wadLe32(const std::string &d, size_t at)
{
    return (uint32_t)(uint8_t)d[at] | ((uint32_t)(uint8_t)d[at + 1] << 8) |
           ((uint32_t)(uint8_t)d[at + 2] << 16) | ((uint32_t)(uint8_t)d[at + 3] << 24);
}

inline void readWadSongs(const std::string &path, std::vector<WadSong> &out)
{
    std::ifstream in(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if(d.size() < 12 || (d.compare(0, 4, "IWAD") != 0 && d.compare(0, 4, "PWAD") != 0))
        return;
    uint32_t count = wadLe32(d, 4), table = wadLe32(d, 8);
    for(uint32_t i = 0; i < count && (uint64_t)table + 16ull * (i + 1) <= d.size(); ++i)
    {
        size_t e = table + 16u * i;
        uint32_t pos = wadLe32(d, e), size = wadLe32(d, e + 4);
        // An eight-character name has no terminating zero, hence strnlen.
        std::string name(d.data() + e + 8, strnlen(d.data() + e + 8, 8));
        if(name.compare(0, 2, "D_") != 0 || (uint64_t)pos + size > d.size() || size < 4)
            continue;
        if(d.compare(pos, 4, "MThd") != 0)
            continue;
        // Without a slash, rfind gives npos and npos + 1 is 0, so the whole path is kept.
        out.push_back(WadSong{path.substr(path.rfind('/') + 1) + ":" + name, d.substr(pos, size)});
    }
}

#endif
