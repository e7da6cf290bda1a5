// Loading entry points, format detection and the device report.
#include "korvel_sequencer.hpp"

#include <cerrno>
#include <cstring>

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

// KLM: byte 2 is 1 and the song offset O at 3..4 fits the input, with the
// instruments (11 bytes each) between offset 5 and O.
static bool detectKLM(const unsigned char *h, size_t fsize)
{
    if(h[2] != 1)
        return false;
    size_t o = (size_t)h[3] | ((size_t)h[4] << 8);
    if(o > fsize)
        return false;
    long diff = (long)o - 5;
    return diff % 11 == 0;
}

// Registers of an OPL2 chip that songs write (0: the IMF files' first record).
static bool opl2Register(unsigned r)
{
    if(r == 0x00 || r == 0x01 || r == 0x02 || r == 0x03 || r == 0x04 || r == 0x08 || r == 0xBD)
        return true;
    if((r >= 0x20 && r <= 0x35) || (r >= 0x40 && r <= 0x55) || (r >= 0x60 && r <= 0x75) ||
       (r >= 0x80 && r <= 0x95) || (r >= 0xE0 && r <= 0xF5))
        return (r & 0x07) < 6; // operator slots 6 and 7 of each group of 8 do not exist
    return (r >= 0xA0 && r <= 0xA8) || (r >= 0xB0 && r <= 0xB8) || (r >= 0xC0 && r <= 0xC8);
}

// IMF has no signature: its records are (register, value, delay). Real songs
// write real registers (bank files and instrument lumps read as records
// write many that do not exist), their length word fits the file, their
// delays are short next to the number of records (a bank read as a song
// lasts hours), their register words outweigh their delay words, and some
// write a value other than 0 (ASCII text in UTF-16 has none, nor any sound).
static bool detectIMF(FileAndMemReader &fr, const unsigned char *h, size_t fsize)
{
    if((h[0] & 0x03) != 0)
        return false;
    const size_t lengthWord = (size_t)h[0] | ((size_t)h[1] << 8);
    if(lengthWord != 0 && lengthWord > fsize - 2)
        return false;
    size_t keep = fr.tell();
    const size_t start = (h[0] || h[1]) ? 2 : 0;
    const size_t end = lengthWord ? lengthWord + 2 : fsize;
    fr.seek((long)start, SEEK_SET);
    uint64_t sumA = 0, sumB = 0;
    size_t records = 0, realRegisters = 0, values = 0;
    unsigned char rec[4];
    for(size_t pos = start; records < 16383 && pos + 4 <= end; pos += 4)
    {
        if(fr.read(rec, 1, 4) != 4)
            break;
        ++records;
        realRegisters += opl2Register(rec[0]) ? 1 : 0;
        values += rec[1] != 0 ? 1 : 0;
        sumA += (uint64_t)rec[0] | ((uint64_t)rec[1] << 8);
        sumB += (uint64_t)rec[2] | ((uint64_t)rec[3] << 8);
    }
    fr.seek((long)keep, SEEK_SET);
    if(records == 0 || values == 0)
        return false;
    if(realRegisters * 20 < records * 19) // under 95 %
        return false;
    // At 560 Hz: at most half a second a record, or a minute in all.
    const uint64_t maxTicks = records * 280 > 33600 ? (uint64_t)records * 280 : 33600;
    return sumB <= maxTicks && sumA > sumB;
}

bool KorvelSequencer::loadMIDI(FileAndMemReader &fr)
{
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
    format = FMT_MIDI;
    smfFormat = 0;
    cmfInstruments.release();
    rawSongsData.release();
    xmiTempoValues.release();
    smpteTiming = false;

    const size_t headerSize = 14;
    unsigned char h[headerSize];
    std::memset(h, 0, sizeof(h));
    fr.seek(0, SEEK_SET);
    if(fr.read(h, 1, headerSize) != headerSize)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }

    songBuilt = false;
    bool ok = false;
    bool matched = true;
    size_t fsize = fr.fileSize();

    if(std::memcmp(h, "MThd\0\0\0\x06", 8) == 0)
        fr.seek(0, SEEK_SET), ok = parseSMF(fr);
    else if(std::memcmp(h, "RIFF", 4) == 0)
        fr.seek(0, SEEK_SET), ok = parseRMI(fr);
    else if(std::memcmp(h, "GMF\x01", 4) == 0)
        fr.seek(0, SEEK_SET), ok = parseGMF(fr);
    else if(std::memcmp(h, "MUS\x1A", 4) == 0)
        fr.seek(0, SEEK_SET), ok = parseMUS(fr);
    else if(std::memcmp(h, "HMI-MIDISONG06", 14) == 0 || std::memcmp(h, "HMIMIDIP", 8) == 0)
        fr.seek(0, SEEK_SET), ok = parseHMI(fr);
    else if(std::memcmp(h, "FORM", 4) == 0 && std::memcmp(h + 8, "XDIR", 4) == 0)
        fr.seek(0, SEEK_SET), ok = parseXMI(fr);
    else if(std::memcmp(h, "CTMF", 4) == 0)
        fr.seek(0, SEEK_SET), ok = parseCMF(fr);
    else
        matched = false;

    if(!matched && (signed char)h[0] > 92 && (size_t)h[0] < fsize)
    {
        // RSXX: the first byte is the offset of the events; the signature
        // stands 16 bytes before them.
        unsigned char sig[6];
        fr.seek((long)h[0] - 16, SEEK_SET);
        if(fr.read(sig, 1, 6) == 6 && std::memcmp(sig, "rsxx}u", 6) == 0)
        {
            matched = true;
            fr.seek(0, SEEK_SET);
            ok = parseRSXX(fr);
        }
    }

    if(!matched)
    {
        fr.seek(0, SEEK_SET);
        if(detectKLM(h, fsize))
            matched = true, ok = parseKLM(fr);
        else if(detectIMF(fr, h, fsize))
            matched = true, fr.seek(0, SEEK_SET), ok = parseIMF(fr);
    }

    if(!matched)
    {
        errorString.set("Unknown or unsupported file format");
        return false;
    }

    if(!ok && songBuilt)
        clearSong();
    return ok;
}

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
    debugMessage("Available device names to filter tracks:\n%s", buf);
    devmask2string(buf, sizeof(buf), deviceMask);
    debugMessage("Requested filter by devices:\n%s", buf);
}
