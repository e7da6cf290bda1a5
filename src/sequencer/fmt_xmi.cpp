// SPDX-License-Identifier: MIT
// XMI reader (Miles Extended MIDI): each song of the IFF file is converted
// into a Standard MIDI File image, kept in rawSongsData; the selected image
// is then read by the SMF reader with the XMI dialect.
//
// Conversion: intervals (sums of bytes) become delta times, notes with a
// duration become a note on plus a later note on with velocity 0, the
// branch table becomes ":XBRN:xx" markers, and XMI's fixed 120 Hz timing
// becomes a division with every delta tripled.
#include "fmt_common.hpp"
#include "sq_sequencer.hpp"

#include <algorithm>
#include <cstdlib>

using namespace fmt_detail;

namespace {

const size_t kBranchSlots = 128;
// Zero bytes parseXMI puts behind the file, so that an event cut short by
// the file's end completes; the converter's input is that much longer.
const uint32_t kXmiPadding = 20;
const uint32_t kDefaultTempo = 500000;

inline uint64_t align2(uint64_t x)
{
    return (x + 1) & ~(uint64_t)1;
}

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t)readBEint(p, 4);
}

// One MIDI event of the song being converted.
struct XmiEvent
{
    uint64_t time;   // output ticks
    uint32_t serial; // creation order: events of equal time keep it
    uint8_t status;
    uint8_t data[2];
    size_t payloadOffset; // in XmiSong::payload
    size_t payloadLength;
};

struct XmiSong
{
    miditrack_arr<XmiEvent, false> events;
    SQ_ByteArray payload;
    uint16_t division;
    uint64_t tempoValue; // the division is 3 * tempoValue / 25000, before truncation
};

struct XmiConverter
{
    const uint8_t *data;
    uint64_t size;
    int64_t branchOffset[kBranchSlots]; // -1: no branch point with this id
    bool oom;
    // Bytes the songs' streams may still walk. A stream runs past its chunk
    // when it has no end of track, so thousands of songs could each walk the
    // rest of the file: real files stay far below this.
    uint64_t scanBudget;

    XmiConverter(const uint8_t *d, uint64_t s) : data(d), size(s), oom(false), scanBudget(16 * s + (1u << 20))
    {
        clearBranches();
    }

    void clearBranches()
    {
        for(size_t i = 0; i < kBranchSlots; ++i)
            branchOffset[i] = -1;
    }

    bool has(uint64_t pos, uint64_t bytes) const
    {
        return pos <= size && size - pos >= bytes;
    }

    bool tagAt(uint64_t pos, const char *tag) const
    {
        return has(pos, 4) && std::memcmp(data + pos, tag, 4) == 0;
    }

    // Variable-length number of at most 4 bytes; false when the data ends.
    bool varLen(uint64_t &pos, uint32_t &out) const
    {
        out = 0;
        for(int i = 0; i < 4; ++i)
        {
            if(pos >= size)
                return false;
            uint8_t b = data[pos++];
            out = (out << 7) | (b & 0x7F);
            if(!(b & 0x80))
                break;
        }
        return true;
    }

    XmiEvent *newEvent(XmiSong &song, uint64_t time, uint8_t status)
    {
        XmiEvent e;
        std::memset(&e, 0, sizeof(e));
        e.time = time;
        e.serial = (uint32_t)song.events.size();
        e.status = status;
        size_t cap = song.events.capacity();
        if(song.events.size() + 1 >= cap && !song.events.reserve(std::max<size_t>(4096, cap * 2)))
        {
            oom = true;
            return NULL;
        }
        if(!song.events.push_back(e, 4096))
        {
            oom = true;
            return NULL;
        }
        return &song.events.back();
    }

    bool addPayload(XmiSong &song, XmiEvent *e, const uint8_t *bytes, size_t length)
    {
        size_t at = song.payload.size();
        // Doubling keeps many small payloads linear in time.
        if(at + length > song.payload.capacity() &&
           !song.payload.reserve(std::max(at + length, song.payload.capacity() * 2)))
        {
            oom = true;
            return false;
        }
        if(!song.payload.resize(at + length))
        {
            oom = true;
            return false;
        }
        if(length)
            std::memcpy(song.payload.data() + at, bytes, length);
        e->payloadOffset = at;
        e->payloadLength = length;
        return true;
    }

    bool convertStream(uint64_t start, XmiSong &song);
    bool channelMessage(uint64_t &pos, XmiSong &song, uint64_t time, uint8_t status, int size);
    bool branchMarkers(uint64_t pos, uint64_t start, XmiSong &song, uint64_t time,
                       const uint8_t *ids, size_t idCount);
};

bool XmiConverter::branchMarkers(uint64_t pos, uint64_t start, XmiSong &song, uint64_t time,
                                 const uint8_t *ids, size_t idCount)
{
    static const char hex[] = "0123456789ABCDEF";
    for(size_t i = 0; i < idCount; ++i)
    {
        uint8_t id = ids[i];
        if((uint64_t)branchOffset[id] != pos - start)
            continue;
        XmiEvent *e = newEvent(song, time, 0xFF);
        if(!e)
            return false;
        e->data[0] = 0x06; // marker
        uint8_t text[8] = {':', 'X', 'B', 'R', 'N', ':', (uint8_t)hex[id >> 4], (uint8_t)hex[id & 0x0F]};
        if(!addPayload(song, e, text, sizeof(text)))
            return false;
    }
    return true;
}

// Returns false when the event does not fit in the data (the stream ends).
bool XmiConverter::channelMessage(uint64_t &pos, XmiSong &song, uint64_t time, uint8_t status, int size)
{
    if(!has(pos, (uint64_t)(size == 3 ? 2 : size)))
        return false;
    uint8_t d0 = data[pos];
    const uint8_t channel = status & 0x0F;

    if((status & 0xF0) == 0xB0)
    {
        if(d0 == 114 && channel != 9)
            d0 = 32; // bank select LSB on the melodic channels
        else if(d0 == 0)
        {
            uint8_t v = data[pos + 1];
            pos += 2;
            XmiEvent *e = newEvent(song, time, status);
            if(!e)
                return false;
            e->data[0] = 0;
            e->data[1] = v == 127 ? 0 : v;
            return true;
        }
    }

    if(size == 3)
    {
        // The duration must be complete before anything of the note is kept.
        uint64_t durPos = pos + 2;
        uint32_t duration = 0;
        if(!varLen(durPos, duration))
            return false;
        uint8_t note = d0, velocity = data[pos + 1];
        pos = durPos;
        XmiEvent *on = newEvent(song, time, status);
        if(!on)
            return false;
        on->data[0] = note;
        on->data[1] = velocity;
        XmiEvent *off = newEvent(song, time + 3ull * duration, status);
        if(!off)
            return false;
        off->data[0] = note;
        off->data[1] = 0;
        return true;
    }

    XmiEvent *e = newEvent(song, time, status);
    if(!e)
        return false;
    e->data[0] = d0;
    if(size == 2)
        e->data[1] = data[pos + 1];
    pos += (uint64_t)size;
    return true;
}

bool XmiConverter::convertStream(uint64_t start, XmiSong &song)
{
    uint8_t ids[kBranchSlots];
    size_t idCount = 0;
    for(size_t i = 0; i < kBranchSlots; ++i)
    {
        if(branchOffset[i] >= 0)
            ids[idCount++] = (uint8_t)i;
    }

    if(scanBudget == 0)
        return false;
    uint64_t pos = start;
    uint64_t time = 0;
    uint64_t tempoValue = kDefaultTempo;
    bool tempoSeen = false;

    // The stream runs to an end of track or the end of the data, whatever
    // the chunk length says.
    while(pos < size && !oom)
    {
        if(idCount && !branchMarkers(pos, start, song, time, ids, idCount))
            break;

        uint64_t interval = 0;
        while(pos < size && data[pos] < 0x80)
            interval += data[pos++];
        if(pos >= size)
            break;
        time += interval * 3;
        const uint8_t status = data[pos++];

        const uint8_t kind = status & 0xF0;
        if(kind == 0x90)
        {
            if(!channelMessage(pos, song, time, status, 3))
                break;
            continue;
        }
        if(kind == 0xC0 || kind == 0xD0)
        {
            if(!channelMessage(pos, song, time, status, 1))
                break;
            continue;
        }
        if(kind < 0xF0)
        {
            if(!channelMessage(pos, song, time, status, 2))
                break;
            continue;
        }

        uint8_t metaType = 0;
        if(status == 0xFF)
        {
            if(pos >= size)
                break;
            metaType = data[pos++];
        }
        uint32_t length = 0;
        if(!varLen(pos, length) || !has(pos, length))
            break;

        if(status == 0xFF && metaType == 0x51)
        {
            if(tempoSeen)
            {
                pos += length; // only the first tempo of a song counts
                continue;
            }
            uint8_t t[3] = {0, 0, 0};
            for(uint32_t i = 0; i < 3 && i < length; ++i)
                t[i] = data[pos + i];
            tempoValue = 3ull * readBEint(t, 3);
            tempoSeen = true;
        }

        XmiEvent *e = newEvent(song, time, status);
        if(!e)
            break;
        e->data[0] = metaType;
        if(!addPayload(song, e, data + pos, length))
            break;
        pos += length;
        if(status == 0xFF && metaType == 0x2F)
            break;
    }
    if(oom)
        return false;
    const uint64_t walked = pos > start ? pos - start : 0;
    scanBudget = walked < scanBudget ? scanBudget - walked : 0;

    uint64_t division = (3 * tempoValue / 25000) & 0xFFFF;
    if(division == 0)
        return false;
    song.division = (uint16_t)division;
    song.tempoValue = tempoValue;
    return true;
}

// Writes (or, without a buffer, measures) one SMF image.
struct ImageWriter
{
    uint8_t *out;
    size_t pos;

    void byte(uint8_t b)
    {
        if(out)
            out[pos] = b;
        ++pos;
    }
    void bytes(const void *p, size_t n)
    {
        if(out && n)
            std::memcpy(out + pos, p, n);
        pos += n;
    }
    void be(uint64_t v, int n)
    {
        for(int i = n - 1; i >= 0; --i)
            byte((uint8_t)(v >> (8 * i)));
    }
    void varLen(uint64_t v)
    {
        uint8_t buf[10];
        int n = 0;
        buf[n++] = (uint8_t)(v & 0x7F);
        while(v >>= 7)
            buf[n++] = (uint8_t)(0x80 | (v & 0x7F));
        while(n > 0)
            byte(buf[--n]);
    }
};

bool eventBefore(const XmiEvent &a, const XmiEvent &b)
{
    if(a.time != b.time)
        return a.time < b.time;
    return a.serial < b.serial;
}

void writeImage(ImageWriter &w, const XmiSong &song, uint16_t smfType)
{
    w.bytes("MThd", 4);
    w.be(6, 4);
    w.be(smfType, 2);
    w.be(1, 2);
    w.be(song.division, 2);
    w.bytes("MTrk", 4);
    const size_t lengthAt = w.pos;
    w.be(0, 4);

    uint64_t lastTime = 0;
    int lastStatus = -1;
    for(size_t i = 0; i < song.events.size(); ++i)
    {
        const XmiEvent &e = song.events[i];
        w.varLen(e.time - lastTime);
        lastTime = e.time;
        if(e.status != lastStatus || e.status >= 0xF0)
            w.byte(e.status);
        lastStatus = e.status;

        const uint8_t kind = e.status & 0xF0;
        if(kind == 0xC0 || kind == 0xD0)
            w.byte(e.data[0]);
        else if(kind < 0xF0)
        {
            w.byte(e.data[0]);
            w.byte(e.data[1]);
        }
        else
        {
            if(e.status == 0xFF)
                w.byte(e.data[0]);
            w.varLen(e.payloadLength);
            w.bytes(song.payload.data() + e.payloadOffset, e.payloadLength);
            if(e.status == 0xFF && e.data[0] == 0x2F)
                break;
        }
    }

    if(w.out)
    {
        uint64_t trackLength = w.pos - lengthAt - 4;
        for(int i = 0; i < 4; ++i)
            w.out[lengthAt + (size_t)i] = (uint8_t)(trackLength >> (8 * (3 - i)));
    }
}

// Image size measured first, so every image is allocated once at its exact
// size, however long its payloads are.
bool buildImage(SQ_ByteArray &image, const XmiSong &song, uint16_t smfType)
{
    ImageWriter measure = {NULL, 0};
    writeImage(measure, song, smfType);
    if(!image.resize(measure.pos))
        return false;
    ImageWriter w = {image.data(), 0};
    writeImage(w, song, smfType);
    return true;
}

void failSongs(miditrack_arr<SQ_ByteArray, true> &dest)
{
    dest.release();
}

// Conversion result for a failed allocation (other failures give -1).
const int kOutOfMemory = -2;

} // namespace

int KorvelSequencer::Convert_xmi2midi_multi(uint8_t *in, uint32_t insize,
                                            miditrack_arr<SQ_ByteArray, true> &dest, uint32_t)
{
    dest.release();
    xmiTempoValues.release();
    XmiConverter cv(in, insize);
    const uint64_t size = insize;

    if(size <= 7 || !cv.tagAt(0, "FORM"))
        return -1;
    const uint64_t formLength = be32(in + 4);
    if(size <= 11 || !cv.tagAt(8, "XDIR") || formLength <= 4)
        return -1;

    // The song count from the INFO chunk of the XDIR form.
    uint64_t counted = 4, pos = 12;
    bool infoFound = false;
    uint64_t infoLength = 0;
    while(counted < formLength)
    {
        if(!cv.has(pos, 10))
            return -1;
        infoLength = be32(in + pos + 4);
        if(cv.tagAt(pos, "INFO"))
        {
            infoFound = true;
            break;
        }
        pos += 8 + align2(infoLength);
        counted += align2(infoLength) + 9;
    }
    if(!infoFound || infoLength < 2)
        return -1;
    const size_t songCount = (size_t)readLEint(in + pos + 8, 2);
    if(songCount == 0)
        return -1;

    pos = 8 + align2(formLength);
    if(!cv.has(pos, 12) || !cv.tagAt(pos, "CAT ") || !cv.tagAt(pos + 8, "XMID"))
        return -1;
    pos += 12;

    // Songs are converted one by one into images; each needs an EVNT chunk,
    // so the work stays proportional to the data present.
    const uint16_t smfType = songCount > 1 ? 2 : 0;
    size_t done = 0;
    while(done < songCount)
    {
        if(!cv.has(pos, 8))
            break;
        uint64_t chunkLength = be32(in + pos + 4);
        if(cv.tagAt(pos, "FORM"))
        {
            if(!cv.has(pos, 20))
                break;
            pos += 12;
            chunkLength = be32(in + pos + 4);
        }
        const uint64_t dataStart = pos + 8;
        const uint64_t next = dataStart + align2(chunkLength);

        if(cv.tagAt(pos, "RBRN"))
        {
            // Only entries inside the data are read, whatever the count says.
            if(chunkLength > 1 && cv.has(dataStart, 2))
            {
                uint64_t count = readLEint(in + dataStart, 2);
                if(chunkLength - 2 >= 6 * count)
                {
                    for(uint64_t i = 0; i < count; ++i)
                    {
                        uint64_t at = dataStart + 2 + 6 * i;
                        if(!cv.has(at, 6))
                            break;
                        uint64_t id = readLEint(in + at, 2);
                        if(id < kBranchSlots)
                            cv.branchOffset[id] = (int64_t)readLEint(in + at + 2, 4);
                    }
                }
            }
        }
        else if(cv.tagAt(pos, "EVNT"))
        {
            // A stream declared longer than the file holds is a broken file,
            // as a track chunk of a MIDI file would be.
            if(dataStart + chunkLength > (size > kXmiPadding ? size - kXmiPadding : 0))
            {
                failSongs(dest);
                xmiTempoValues.release();
                return -1;
            }
            XmiSong song;
            song.division = 0;
            if(!cv.convertStream(dataStart, song))
            {
                failSongs(dest);
                return cv.oom ? kOutOfMemory : -1;
            }
            std::sort(song.events.data(), song.events.data() + song.events.size(), eventBefore);
            if((done == dest.capacity() && !dest.reserve(std::min(songCount, std::max<size_t>(16, done * 2)))) ||
               !dest.resize(done + 1) || !buildImage(dest[done], song, smfType) ||
               !xmiTempoValues.push_back(song.tempoValue, 16))
            {
                failSongs(dest);
                return kOutOfMemory;
            }
            cv.clearBranches();
            ++done;
        }
        pos = next;
    }

    if(done < songCount)
    {
        failSongs(dest);
        xmiTempoValues.release();
        return -1;
    }
    return 0;
}

bool KorvelSequencer::parseXMI(FileAndMemReader &fr)
{
    const std::string path = fr.fileName();
    unsigned char h[14];
    if(fr.read(h, 1, 14) != 14)
    {
        errorString.set("Unexpected end of file at header!\n");
        return false;
    }
    if(std::memcmp(h, "FORM", 4) != 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Invalid format, FORM signature is not found!\n");
        return false;
    }
    if(std::memcmp(h + 8, "XDIR", 4) != 0)
    {
        errorString.set(path.c_str());
        errorString.append(": Invalid format\n");
        return false;
    }

    const size_t size = fr.fileSize();
    if(size > UINT32_MAX - kXmiPadding)
    {
        errorString.set("Invalid XMI data format!");
        return false;
    }
    fr.seek(0, SEEK_SET);
    // 20 zero bytes behind the file complete an event cut short by its end.
    uint8_t *buffer = static_cast<uint8_t *>(std::calloc(size + kXmiPadding, 1));
    if(!buffer)
    {
        errorString.set("Out of memory!");
        return false;
    }
    if(fr.read(buffer, 1, size) != size)
    {
        std::free(buffer);
        errorString.set("Failed to read XMI file data!\n");
        return false;
    }
    fr.close();

    miditrack_arr<SQ_ByteArray, true> songs;
    int rc = Convert_xmi2midi_multi(buffer, (uint32_t)(size + kXmiPadding), songs, 0);
    std::free(buffer);
    if(rc < 0)
    {
        // Running out of memory is no fault of the file.
        errorString.set(rc == kOutOfMemory ? "Out of memory!" : "Invalid XMI data format!");
        return false;
    }

    if(currentSong < 0)
        currentSong = 0;
    if((size_t)currentSong >= songs.size())
        currentSong = (int)songs.size() - 1;
    rawSongsData.swap(songs);

    const SQ_ByteArray &image = rawSongsData[(size_t)currentSong];
    FileAndMemReader mfr;
    mfr.openData(image.data(), image.size());
    format = FMT_XMIDI;
    if(parseSMF(mfr))
        return true;
    rawSongsData.release(); // no song switching after a failed load
    return false;
}

// A negative number selects the first song; the number is kept for the next
// XMI load even while none is loaded.
void KorvelSequencer::setSongNum(int song)
{
    currentSong = song < 0 ? 0 : song;
    if(rawSongsData.empty() || format != FMT_XMIDI)
        return;

    const size_t count = rawSongsData.size();
    if((size_t)currentSong >= count)
        currentSong = (int)count - 1;

    if(rtInterface && rtInterface->rt_controllerChange)
    {
        for(uint8_t ch = 0; ch < 16; ++ch)
            rtInterface->rt_controllerChange(rtInterface->rtUserData, ch, 123, 0);
    }

    atEnd = false;
    loop.fullReset();
    loop.caughtStart = true;
    smfFormat = 0;

    const SQ_ByteArray &image = rawSongsData[(size_t)currentSong];
    FileAndMemReader mfr;
    mfr.openData(image.data(), image.size());
    // A song that fails to build (no memory, say) leaves no song: neither
    // half of it nor the one before. The error text tells why.
    if(!parseSMF(mfr))
        clearSong();
    format = FMT_XMIDI;
}
