// SPDX-License-Identifier: MIT
// Loading entry points (detection and reading through the format table of
// sq_formats.cpp) and the device report.
#include "sq_sequencer.hpp"
#include "sq_formats.hpp"

#include <cerrno>
#include <cstring>

// Loads a song from a file, a memory block or an open reader, and reports which devices its tracks
// can be filtered by. The first two overloads only open a reader and hand it to the third, which
// resets the song state, probes the header against the format table and runs the matching row. The
// report prints the device masks as lists of names.
bool KorvelSequencer::loadMIDI(const std::string &filename)
{
    FileAndMemReader fr;
    fr.openFile(filename.c_str());
    return loadMIDI(fr);
}

bool KorvelSequencer::loadMIDI(const void *data, size_t size)
{
    FileAndMemReader fr;
    fr.openData(data, size);
    return loadMIDI(fr);
}

bool KorvelSequencer::loadMIDI(FileAndMemReader &fr)
{
    // Cleared for each load, since readEventStream appends this text to its error message.
    parsingErrorsString.clear();
    if(!fr.isValid())
    {
        errorString.set("Invalid data stream!\n");
        errorString.append(std::strerror(errno));
        return false;
    }

    atEnd = false;
    loop.fullReset();
    deviceMaskAvailable = DEV_ANY;
    // Defaults for readers that set no format or track layout of their own.
    format = FMT_MIDI;
    smfFormat = 0;
    cmfInstruments.release();
    rawSongsData.release();
    xmiTempoValues.release();
    smpteTiming = false;

    unsigned char h[SqFormatProbe::kHeaderSize];
    std::memset(h, 0, sizeof(h));
    fr.seek(0, SEEK_SET);
    // Detectors compare header bytes without checking a length, so input shorter than 14 bytes is
    // refused here.
    if(fr.read(h, 1, sizeof(h)) != sizeof(h))
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }

    // Lowered before the reader runs, so that after a failure it tells whether this load got as
    // far as building a song.
    songBuilt = false;
    const SqFormatProbe probe = {h, fr.fileSize(), fr};
    size_t count = 0;
    const SqFormatReader *readers = sqFormatReaders(count);
    const SqFormatReader *found = nullptr;
    // The first match wins, so the table's order decides between formats whose checks overlap.
    for(size_t i = 0; i < count && !found; ++i)
        if(readers[i].detect(probe))
            found = &readers[i];
    if(!found)
    {
        errorString.set("Unknown or unsupported file format");
        return false;
    }
    // Detection may leave the reader elsewhere: a first byte of 93 makes the RSXX check seek to 77
    // and read on from there.
    fr.seek(0, SEEK_SET);
    const bool ok = sqRunFormatReader(*found, *this, fr);

    if(!ok && songBuilt)
        clearSong();
    return ok;
}

// The index is the bit number in the device mask, so the order is fixed: mask 0x6 gives OPL2 and
// OPL3.
static const char *const sq_deviceNames[] = {
    "General MIDI", "OPL2", "OPL3", "Roland MT-32", "AWE32", "WaveBlaster", "ProAudio Spectrum",
    "SoundMan16", "Digital MIDI", "Ensoniq SoundScape", "WaveTable", "Gravis Ultrasound",
    "PC Speaker", "Callback", "Sound Master II"
};

// Names of the set device bits, wrapped near 78 columns, in at most 199 characters.
static void devmask2string(char *out, size_t outSize, uint32_t mask)
{
    if(mask == DEV_ANY)
    {
        std::snprintf(out, outSize, "<ANY>");
        return;
    }
    size_t len = 0, lineLen = 0;
    bool first = true;
    out[0] = '\0';
    for(size_t bit = 0; bit < sizeof(sq_deviceNames) / sizeof(sq_deviceNames[0]); ++bit)
    {
        if(!(mask & (1u << bit)))
            continue;
        const char *name = sq_deviceNames[bit];
        size_t nameLen = std::strlen(name);
        const char *fmt = first ? "    %s" : ", %s";
        // The 2 counts the comma and space before the name.
        if(!first && lineLen + nameLen + 2 > 78)
        {
            int n = std::snprintf(out + len, outSize - len, ",\n");
            len += n > 0 ? (size_t)n : 0;
            if(len >= outSize - 1)
                break;
            lineLen = 0;
            fmt = "    %s";
        }
        int n = std::snprintf(out + len, outSize - len, fmt, name);
        if(n < 0)
            break;
        size_t added = (size_t)n;
        // snprintf returns the full length even when it cut the text, so len is held at the last
        // byte, where the terminator goes.
        if(len + added >= outSize - 1)
        {
            len = outSize - 1;
            break;
        }
        len += added;
        lineLen += added;
        first = false;
    }
    out[len < outSize ? len : outSize - 1] = '\0';
}

void KorvelSequencer::debugPrintDevices()
{
    if(!rtInterface || !rtInterface->onDebugMessage)
        return;
    if(deviceMaskAvailable == DEV_ANY)
    {
        debugMessage("Available device names to filter tracks: <ANY>");
        return;
    }
    char buf[200];
    devmask2string(buf, sizeof(buf), deviceMaskAvailable);
    // Both lists share buf, so this one is printed before the next call overwrites it.
    debugMessage("Available device names to filter tracks:\n%s", buf);
    devmask2string(buf, sizeof(buf), deviceMask);
    debugMessage("Requested filter by devices:\n%s", buf);
}
