// SPDX-License-Identifier: MIT
// The readers of the classic bank formats: detection, what each format's
// fields become, the error texts, the pitch a converted instrument sounds at
// (by FFT of a rendered note) and that a converted file plays exactly like
// its source. Fixtures are built here, byte by byte, from one test voice.
#include <gtest/gtest.h>

#include <korvel.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "banks/bank_formats.h"
#include "fmbk_file.h"
#include "models/opl_models.h"

namespace {

// Every fixture is one of these, sized and zero-filled up front and then patched in place, so
// bytes a builder does not write are zero and double as padding, string terminators and empty
// records.
typedef std::vector<uint8_t> Bytes;

// Deleter that hands a bank back to FMBK_Free instead of delete. A reader that fails yields a null
// pointer, and unique_ptr does not call the deleter on null, so failed reads need no special case.
struct FileFree
{
    void operator()(FMBKFile *f) const { FMBK_Free(f); }
};
typedef std::unique_ptr<FMBKFile, FileFree> FilePtr;

// The test voice in the Creative register order (m20 c20 m40 c40 m60 c60
// m80 c80 mE0 cE0 C0): a sustained sine carrier at multiplier 1 under a
// silent modulator, so the fundamental is the note itself.
const uint8_t kSine[11] = {0x21, 0x21, 0x3F, 0x00, 0xF0, 0xF0, 0x05, 0x05, 0, 0, 0x00};

// Stores the low 16 bits little-endian, so 0x0101 becomes 01 01 and 72 becomes 48 00. It does not
// grow the buffer: b must already hold at + 2 bytes.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

void put32(Bytes &b, size_t at, uint32_t v)
{
    for(int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

// Copies the characters without the terminating zero, so an eight-byte tag such as "#OPL_II#" does
// not spill into the next field. Shorter names are terminated by the zero fill of the buffer. A
// text with an embedded zero would be cut at strlen.
void putText(Bytes &b, size_t at, const char *text)
{
    std::memcpy(&b[at], text, std::strlen(text));
}

// ---- fixtures ---------------------------------------------------------------

// DMX voice from the Creative order.
void op2Voice(Bytes &b, size_t at, int noteOffset)
{
    // Regroups the registers by operator: m20, m60, m80, mE0, then m40 split into its top two bits
    // and its low six, then C0, then the same for the carrier. The modulator's 0x3F therefore
    // becomes 0x00 and 0x3F.
    const uint8_t v[16] = {kSine[0], kSine[4], kSine[6], kSine[8], (uint8_t)(kSine[2] & 0xC0), (uint8_t)(kSine[2] & 0x3F),
                           kSine[10], kSine[1], kSine[5], kSine[7], kSine[9], (uint8_t)(kSine[3] & 0xC0),
                           (uint8_t)(kSine[3] & 0x3F), 0, 0, 0};
    std::memcpy(&b[at], v, 16);
    // The offset is stored as 16-bit two's complement: -12 becomes 0xFFF4, written as F4 FF over
    // the last two zero bytes of v.
    put16(b, at + 14, (unsigned)(noteOffset & 0xFFFF));
}

// Program 0 one octave down; drum key 40 fixed at note 70.
Bytes op2Bank(bool tag = true)
{
    // 8 tag bytes, 175 records of 36 bytes (128 melodic and 47 drums) ending at 6308, then 175
    // names of 32 bytes, which gives 11908.
    Bytes b(11908, 0);
    putText(b, 0, "#OPL_II#");
    op2Voice(b, 8 + 4, -12);
    putText(b, 6308, "Sine");
    // Drum records follow the 128 melodic ones and begin at key 35, so key 40 is record 133 and
    // starts at 8 + 36 * 133 = 4796. Its first word flags a fixed note, byte 3 holds that note,
    // and the voice begins at byte 4.
    const size_t drum = 8 + 36 * (128 + 40 - 35);
    put16(b, drum, 0x0001);
    b[drum + 3] = 70;
    op2Voice(b, drum + 4, 0);
    // Dropping the eight tag bytes leaves 11900 bytes, the form in which the lump has to be
    // recognised without its tag.
    if(!tag)
        b.erase(b.begin(), b.begin() + 8);
    return b;
}

// A WAD holding the bank as its second lump.
Bytes wadWith(const Bytes &lump)
{
    Bytes b(16, 0);
    putText(b, 0, "PWAD");
    put32(b, 12, 0x04030201u); // a 4-byte lump before the bank
    const size_t pos = b.size();
    b.resize(pos + lump.size());
    // With an empty lump pos equals the buffer size, so taking &b[pos] would index past the end.
    if(!lump.empty())
        std::memcpy(&b[pos], lump.data(), lump.size());
    const size_t dir = b.size();
    // Two directory entries of 16 bytes: position, size, and an eight-byte name that the zero fill
    // pads. The bank's entry comes last, so its name occupies the final eight bytes of the file;
    // the error test relies on that to rename it.
    b.resize(dir + 32, 0);
    put32(b, 4, 2);
    put32(b, 8, (uint32_t)dir);
    put32(b, dir, 12);
    put32(b, dir + 4, 4);
    putText(b, dir + 8, "DEMO1");
    put32(b, dir + 16, (uint32_t)pos);
    put32(b, dir + 20, (uint32_t)lump.size());
    putText(b, dir + 24, "GENMIDI");
    return b;
}

// Writes five bytes in the order 20, 40, 60, 80, E0. The bool serves as an index offset: false
// picks the modulator's byte of each pair in kSine, true the carrier's byte next to it.
void ailOperator(uint8_t *o, bool carrier)
{
    o[0] = kSine[carrier];
    o[1] = kSine[2 + carrier];
    o[2] = kSine[4 + carrier];
    o[3] = kSine[6 + carrier];
    o[4] = kSine[8 + carrier];
}

// Program 0 a fifth up (two-operator), program 1 four-operator, drum key 40
// played at note 50.
Bytes ailBank()
{
    // Each index entry takes 6 bytes (program, bank, 32-bit offset) and an FF FF mark ends the
    // index, so the first timbre starts at 6 * 3 + 2 = 20. The timbres of 14, 25 and 14 bytes then
    // start at 20, 34 and 59, and the file ends at 73.
    const size_t entries = 3, first = 6 * entries + 2;
    Bytes b(first + 14 + 25 + 14, 0);
    // Bank 127 marks a drum, and the program byte then holds the key.
    const uint8_t index[3][2] = {{0, 0}, {1, 0}, {40, 127}};
    const size_t offsets[3] = {first, first + 14, first + 39};
    for(size_t i = 0; i < entries; ++i)
    {
        b[6 * i] = index[i][0];
        b[6 * i + 1] = index[i][1];
        put32(b, 6 * i + 2, (uint32_t)offsets[i]);
    }
    b[6 * entries] = 0xFF;
    b[6 * entries + 1] = 0xFF;
    for(size_t i = 0; i < entries; ++i)
    {
        uint8_t *t = &b[offsets[i]];
        const bool four = i == 1;
        t[0] = four ? 25 : 14;
        // One byte with two meanings: for a melodic timbre it is a transpose in semitones, for a
        // drum it is the note to play. Hence 7 for program 0, 50 for the drum and 0 for the
        // four-operator timbre.
        t[2] = i == 0 ? 7 : (i == 2 ? 50 : 0);
        ailOperator(t + 3, false);
        t[8] = 0;
        ailOperator(t + 9, true);
        if(four)
        {
            // The second operator pair follows the first after 14 bytes. Byte 19 between its two
            // operators is left at zero.
            ailOperator(t + 14, false);
            ailOperator(t + 20, true);
        }
    }
    return b;
}

// The 13 AdLib operator fields plus the waveform of one Creative operator.
void adlibFields(uint8_t *f, bool carrier)
{
    const uint8_t r20 = kSine[carrier], r40 = kSine[2 + carrier], r60 = kSine[4 + carrier], r80 = kSine[6 + carrier];
    // Splits the packed registers into one field per byte. 0x21 gives multiplier 1 and a set
    // sustain bit, 0xF0 gives attack 15 and decay 0, 0x05 gives sustain 0 and release 5. The third
    // field, feedback, is 0, and the last, connection, is 1, which has the opposite sense to bit 0
    // of register C0.
    const uint8_t v[13] = {(uint8_t)(r40 >> 6), (uint8_t)(r20 & 15), 0, (uint8_t)(r60 >> 4), (uint8_t)(r80 >> 4),
                           (uint8_t)((r20 >> 5) & 1), (uint8_t)(r60 & 15), (uint8_t)(r80 & 15), (uint8_t)(r40 & 63),
                           (uint8_t)(r20 >> 7), (uint8_t)((r20 >> 6) & 1), (uint8_t)((r20 >> 4) & 1), 1};
    std::memcpy(f, v, 13);
}

// AdLib (version 1): two used records, "SINE" and "ZUNUSED" unused. HMI
// (version 0): 128 records by position; a drum file maps key 40 to note 45.
Bytes adlibBank(bool hmi, bool drums)
{
    // The header is 28 bytes, a name entry 12 and a data record 30. Three AdLib records put the
    // data at 64 and the end at 154; 128 HMI records put them at 1564 and 5404.
    const size_t names = hmi ? 128 : 3, nameOff = 28, dataOff = nameOff + 12 * names;
    Bytes b(dataOff + 30 * names, 0);
    b[0] = hmi ? 0 : 1;
    putText(b, 2, "ADLIB-");
    put16(b, 8, hmi ? 127 : 2);
    put16(b, 10, hmi ? 127 : (unsigned)names);
    put32(b, 12, (uint32_t)nameOff);
    put32(b, 16, (uint32_t)dataOff);
    for(size_t i = 0; i < names; ++i)
    {
        uint8_t *n = &b[nameOff + 12 * i];
        // The index of the data record is a 16-bit field, but there are at most 128 records, so
        // writing its low byte is enough.
        n[0] = (uint8_t)i;
        // The same byte is a used flag in a melodic file and the note to play in an HMI drum file.
        // Key 40 gets 45 and the other keys get 60, so a reader that ignored the byte or took it
        // from the wrong record would miss the expected pitch.
        n[2] = drums ? (i == 40 ? 45 : 60) : (hmi || i < 2 ? 1 : 0);
        const char *text = hmi ? "Sine" : (i == 0 ? "ASINE" : (i == 1 ? "BSINE" : "ZUNUSED"));
        std::memcpy(n + 3, text, std::strlen(text));
        uint8_t *r = &b[dataOff + 30 * i];
        // The modulator's fields fill bytes 2 to 14 and the carrier's 15 to 27. Bytes 28 and 29
        // keep the zero fill, which agrees with the zero waveforms in kSine.
        adlibFields(r + 2, false);
        adlibFields(r + 15, true);
    }
    return b;
}

// Fills 14 bytes: the 11 registers, then voice, transpose and pitch. Negative values wrap to two's
// complement, so a transpose of -5 is stored as 0xFB. In the 16-byte slots of the callers the last
// two bytes stay zero.
void creativeRecord(uint8_t *r, int voice, int transpose, int pitch)
{
    std::memcpy(r, kSine, 11);
    r[11] = (uint8_t)voice;
    r[12] = (uint8_t)transpose;
    r[13] = (uint8_t)pitch;
}

// Program 0 five semitones down.
Bytes ibkBank()
{
    // 4 tag bytes and 128 records of 16 bytes end at 2052 (0x804), where 128 names of 9 bytes
    // begin, making 3204.
    Bytes b(3204, 0);
    putText(b, 0, "IBK\x1A");
    creativeRecord(&b[4], 0, -5, 0);
    putText(b, 0x804, "SINE");
    return b;
}

Bytes sbiFile(size_t size = 52)
{
    Bytes b(52, 0);
    putText(b, 0, "SBI\x1A");
    putText(b, 4, "Sine");
    creativeRecord(&b[36], 0, 0, 0);
    // Cuts the file after it is complete: 51 loses just one zero pad byte and still has to load,
    // while 40 ends inside the register block and has to be refused.
    b.resize(size);
    return b;
}

// .sb: program 0 an octave up; the drum file keys 40 to note 50. .o3:
// program 0 four-operator, drum key 40 to note 52.
Bytes sbiloadFile(bool o3, bool drums)
{
    // The files are 128 fixed-size records: 6656 bytes for .sb and 7680 for .o3. Just one record
    // is filled, and the rest stay zero and count as empty.
    const size_t rs = o3 ? 60 : 52;
    Bytes b(128 * rs, 0);
    const size_t n = drums ? 40 : 0;
    uint8_t *r = &b[n * rs];
    std::memcpy(r, o3 && !drums ? "4OP\x1A" : (o3 ? "2OP\x1A" : "SBI\x1A"), 4);
    std::memcpy(r + 4, "Sine", 4);
    // The transpose is centred on 64, so 76 means 12 semitones up and MIDI note 60 sounds as 72.
    // In drum records the pitch comes from the fixed key in byte 35 instead.
    r[32] = o3 ? 64 : (drums ? 0 : 76);
    r[35] = drums ? (o3 ? 52 : 50) : 0;
    std::memcpy(r + 36, kSine, 11);
    // The second pair's registers follow directly after the first 11, at 36 + 11 = 47, and end
    // within the 60-byte record.
    if(o3 && !drums)
        std::memcpy(r + 47, kSine, 11);
    return b;
}

// Program 0 up 7, with velocity offset -10; drum key 40 to note 52.
Bytes tmbBank()
{
    Bytes b(3328, 0);
    std::memcpy(&b[0], kSine, 11);
    b[11] = 7;
    // Stored as 0xF6 (246); a reader has to treat the byte as signed to get -10 back.
    b[12] = (uint8_t)-10;
    // The 128 drum timbres follow the melodic ones and are indexed by key, so key 40 starts at 13
    // * 168 = 2184. For a drum, byte 11 is the note itself and not an offset.
    uint8_t *d = &b[13 * (128 + 40)];
    std::memcpy(d, kSine, 11);
    d[11] = 52;
    return b;
}

// Version 1.1, two instruments, a music block holding only its end.
Bytes cmfFile()
{
    // A 40-byte header, two instruments of 16 bytes and four bytes of music. The offsets written
    // below follow from that: instruments at 40, music at 72.
    Bytes b(40 + 32 + 4, 0);
    putText(b, 0, "CTMF");
    put16(b, 4, 0x0101);
    put16(b, 6, 40);
    put16(b, 8, 72);
    put16(b, 10, 120);
    put16(b, 12, 120);
    put16(b, 36, 2);
    creativeRecord(&b[40], 0, 0, 0);
    creativeRecord(&b[56], 0, 0, 0);
    // Doubling the carrier's multiplier moves instrument 1 up an octave, so note 60 sounds as 72.
    // Instrument 0 stays at multiplier 1, which makes a mix-up of the two records audible in the
    // pitch test.
    b[56 + 1] = 0x22; // carrier multiplier 2
    const uint8_t end[4] = {0x00, 0xFF, 0x2F, 0x00};
    std::memcpy(&b[72], end, 4);
    return b;
}

// ---- rendering ----------------------------------------------------------------

const int kRate = 44100;

// Standard MIDI files are big-endian, unlike the bank fixtures, so the most significant byte goes
// first: 6 becomes 00 00 00 06.
void be32(std::string &s, uint32_t v)
{
    for(int i = 3; i >= 0; --i)
        s.push_back((char)((v >> (8 * i)) & 0xFF));
}

// Type 0, 480 ticks per quarter at 120 bpm: program, note on, 1.5 s, off.
std::string oneNoteSong(int channel, int program, int note)
{
    std::string trk;
    // The explicit lengths matter: a string built from the literal alone would stop at the zero
    // delta time and lose it.
    trk += std::string("\x00", 1) + (char)(0xC0 | channel) + (char)program;
    trk += std::string("\x00", 1) + (char)(0x90 | channel) + (char)note + (char)100;
    // The delta time 8B 20 is a variable-length number: 11 * 128 + 32 = 1440 ticks, three quarters
    // of 480, or 1.5 s at 120 bpm. The song has no tempo event because 120 bpm is the MIDI
    // default.
    trk += std::string("\x8B\x20", 2) + (char)(0x80 | channel) + (char)note + '\0';
    trk += std::string("\x00\xFF\x2F\x00", 4);
    std::string s("MThd", 4);
    be32(s, 6);
    s += std::string("\x00\x00\x00\x01\x01\xE0", 6);
    s += "MTrk";
    be32(s, (uint32_t)trk.size());
    return s + trk;
}

// The stereo output of a song with a bank image loaded first; empty when
// the bank does not load.
std::vector<short> render(const Bytes &bank, const std::string &song, std::string *error = nullptr)
{
    std::vector<short> out;
    KVL_Player *p = kvl_init(kRate);
    if(!p)
        return out;
    if(kvl_openBankData(p, bank.data(), (long)bank.size()) != 0)
    {
        // The message is copied before the player is closed, because it is obtained from that
        // player.
        if(error)
            *error = kvl_errorInfo(p);
        kvl_close(p);
        return out;
    }
    // EXPECT rather than ASSERT, since the fatal macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(kvl_openData(p, song.data(), song.size()), 0) << kvl_errorInfo(p);
    std::vector<short> buf(4096);
    for(;;)
    {
        const int got = kvl_play(p, (int)buf.size(), buf.data());
        // Output is counted in single samples, two per frame, so the limit of 4 * 44100 stands for
        // 2 s of stereo. It ends the loop even if the song keeps producing sound. The check comes
        // before the append, so the result can exceed the limit by less than one buffer.
        if(got <= 0 || out.size() > (size_t)kRate * 4)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    kvl_close(p);
    return out;
}

// In-place iterative radix-2 transform without scaling. The length must be a power of two, since
// both the reordering and the doubling of len depend on it; analyse() passes 32768.
void fft(std::vector<std::complex<double> > &a)
{
    const size_t n = a.size();
    // Puts the input into bit-reversed order. j counts upwards with its bits mirrored, carrying
    // from the top bit down, so for n = 8 index 1 pairs with 4 and 3 with 6. Swapping just when i
    // < j keeps a pair from being swapped back.
    for(size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for(; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if(i < j)
            std::swap(a[i], a[j]);
    }
    // Merges transforms of length len / 2 into transforms of length len. x steps through the roots
    // of unity by repeated multiplication, and u and v must both be read before either slot is
    // overwritten.
    for(size_t len = 2; len <= n; len <<= 1)
    {
        const double ang = -2 * M_PI / (double)len;
        const std::complex<double> w(std::cos(ang), std::sin(ang));
        for(size_t i = 0; i < n; i += len)
        {
            std::complex<double> x(1);
            for(size_t k = 0; k < len / 2; ++k)
            {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * x;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                x *= w;
            }
        }
    }
}

struct Tone
{
    double hz;
    double dbfs; // RMS level of the analysed stretch
};

// Strongest spectral peak of the mono mix between 0.2 s and 0.2 s + 2^15
// frames (Hann window, parabola over the log magnitudes).
Tone analyse(const std::vector<short> &stereo)
{
    // The stretch ends at frame 8820 + 32768 = 41588, about 0.94 s, well inside the 1.5 s the note
    // is held, so neither the attack nor the release enters the measurement.
    const size_t n = 32768, from = (size_t)(0.2 * kRate);
    Tone t = {0.0, -200.0};
    // A recording too short for the window reports 0 Hz at -200 dBFS, which fails the level and
    // pitch checks instead of reading past the end.
    if(stereo.size() / 2 < from + n)
        return t;
    std::vector<std::complex<double> > a(n);
    double energy = 0;
    for(size_t i = 0; i < n; ++i)
    {
        const double x = 0.5 * (stereo[2 * (from + i)] + stereo[2 * (from + i) + 1]) / 32768.0;
        // The energy is summed before the Hann window is applied, so the level is that of the
        // signal and not of its windowed copy.
        energy += x * x;
        a[i] = x * (0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)(n - 1)));
    }
    // The small addend keeps the logarithm finite: complete silence gives -200 dB.
    t.dbfs = 10 * std::log10(energy / (double)n + 1e-20);
    fft(a);
    // The search skips the bins next to DC and stops short of n / 2, so best - 1 and best + 1 are
    // valid bins for the parabola.
    size_t best = 2;
    for(size_t k = 2; k < n / 2 - 1; ++k)
    {
        if(std::abs(a[k]) > std::abs(a[best]))
            best = k;
    }
    const double l = std::log(std::abs(a[best - 1]) + 1e-12), c = std::log(std::abs(a[best]) + 1e-12),
                 r = std::log(std::abs(a[best + 1]) + 1e-12);
    // One bin is 44100 / 32768 = 1.35 Hz wide, nearly 9 cents at middle C, which is too coarse for
    // the 3-cent tolerance of the tests. The parabola's vertex places the peak between bins. Three
    // equal magnitudes would make the divisor zero, and the shift is then taken as 0.
    const double shift = (l - 2 * c + r) != 0 ? 0.5 * (l - r) / (l - 2 * c + r) : 0.0;
    t.hz = ((double)best + shift) * kRate / (double)n;
    return t;
}

// Loudest 50 ms of the first 0.6 s (dBFS RMS): drums are over long before
// the stretch analyse() takes.
double peakDb(const std::vector<short> &stereo)
{
    // 2205 frames. Successive windows advance by half of that, so a short hit cut by one window's
    // edge lies nearer the middle of a neighbouring one. With silence, or less than one window of
    // audio, the result is -200 dB.
    const size_t w = kRate / 20;
    double best = 0;
    for(size_t from = 0; from + w <= stereo.size() / 2 && from < (size_t)(0.6 * kRate); from += w / 2)
    {
        double e = 0;
        for(size_t i = from; i < from + w; ++i)
        {
            const double x = 0.5 * (stereo[2 * i] + stereo[2 * i + 1]) / 32768.0;
            e += x * x;
        }
        best = std::max(best, e / (double)w);
    }
    return 10 * std::log10(best + 1e-20);
}

double noteHz(double note)
{
    return 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
}

// Signed distance from a tempered note in hundredths of a semitone. A frequency of 0 gives minus
// infinity, which fails any EXPECT_NEAR.
double cents(double hz, double note)
{
    return 1200.0 * std::log2(hz / noteHz(note));
}

// What the bank's sound driver plays for a note: its own frequency table
// (the volume model of the bank picks it), not equal temperament, which the
// HMI and Apogee tables miss by about 9 cents.
double driverHz(int volumeModel, double note)
{
    uint16_t (*freq)(double, uint32_t *) = oplModel_genericFreq;
    switch(volumeModel)
    {
    case 2: freq = oplModel_dmxFreq; break;
    case 3: freq = oplModel_apogeeFreq; break;
    case 7: freq = oplModel_ailFreq; break;
    case 9: freq = oplModel_hmiFreq; break;
    default: break;
    }
    // Some notes come back with a shift count in mul. Zero means no correction, otherwise the
    // frequency is scaled by 2^mul, so 1 doubles it.
    uint32_t mul = 0;
    const uint16_t v = freq(note, &mul);
    // The low 10 bits are the F-number and the next 3 the block, converted by the OPL formula with
    // its 49716 Hz sample rate. F-number 580 in block 4 gives 580 * 49716 / 2^16, about 440 Hz.
    const double f = (double)(v & 0x3FF) * 49716.0 / std::pow(2.0, 20 - ((v >> 10) & 7));
    return f * (mul ? (double)(1u << mul) : 1.0);
}

// Returns false just when the file cannot be opened, which the callers use as a test for a missing
// file or tool. An empty file returns true and leaves out empty.
bool readAll(const std::string &path, Bytes &out)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if(!f)
        return false;
    out.clear();
    uint8_t buf[65536];
    size_t got;
    while((got = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + got);
    std::fclose(f);
    return true;
}

bool writeAll(const std::string &path, const Bytes &data)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if(!f)
        return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose stands first in the condition so that the file is closed even after a short write.
    // Its result counts too, since buffered data may reach the disk only at that point.
    return std::fclose(f) == 0 && ok;
}

// Serialises a bank as FMBK version 3. The buffer is sized by the library for that same version,
// so the two version arguments must agree.
Bytes toFmbk(const FMBKFile &file)
{
    Bytes out(FMBK_CalculateBankFileSize(&file, 3));
    EXPECT_EQ(FMBK_SaveBankToMem(&file, out.data(), out.size(), 3, 0), 0);
    return out;
}

// One fixture and where it should sound: a melodic program at MIDI note 60
// (channel 1) or a drum key on channel 10.
struct PitchCase
{
    const char *what;
    Bytes bank;
    const char *format;
    bool drum;
    int programOrKey;
    double expectNote;
};

// The expected notes follow from the values in the fixtures: 60 - 12 = 48 for the OP2 offset, 60 +
// 7 = 67 for AIL and TMB, 60 + (76 - 64) = 72 for .sb. Fixed-note drums give their stored note
// whatever key is struck. Program 33 for SBI checks that its single instrument answers on other
// programs than 0.
std::vector<PitchCase> pitchCases()
{
    return {
        {"OP2 note offset -12", op2Bank(), "DMX OP2", false, 0, 48},
        {"OP2 drum fixed note", op2Bank(), "DMX OP2", true, 40, 70},
        {"tag-less GENMIDI lump", op2Bank(false), "DMX OP2", false, 0, 48},
        {"GENMIDI inside a WAD", wadWith(op2Bank()), "DMX OP2", false, 0, 48},
        {"AIL transpose +7", ailBank(), "AIL GTL", false, 0, 67},
        {"AIL four-operator timbre", ailBank(), "AIL GTL", false, 1, 60},
        {"AIL drum: transpose is the key", ailBank(), "AIL GTL", true, 40, 50},
        {"AdLib BNK", adlibBank(false, false), "AdLib BNK", false, 1, 60},
        {"HMI melodic BNK", adlibBank(true, false), "AdLib BNK", false, 5, 60},
        {"HMI drum BNK: the flag is the key", adlibBank(true, true), "AdLib BNK", true, 40, 45},
        {"IBK transpose -5", ibkBank(), "Creative IBK", false, 0, 55},
        {"SBI on any program", sbiFile(), "Creative SBI", false, 33, 60},
        {"SBI without its last pad byte", sbiFile(51), "Creative SBI", false, 0, 60},
        {".sb transpose 76", sbiloadFile(false, false), "OSS/ALSA .sb", false, 0, 72},
        {".sb drum file fixed key", sbiloadFile(false, true), "OSS/ALSA .sb", true, 40, 50},
        {".o3 four-operator", sbiloadFile(true, false), "OSS/ALSA .o3", false, 0, 60},
        {".o3 drum file fixed key", sbiloadFile(true, true), "OSS/ALSA .o3", true, 40, 52},
        {"TMB transpose +7", tmbBank(), "Apogee TMB", false, 0, 67},
        {"TMB drum: transpose is the key", tmbBank(), "Apogee TMB", true, 40, 52},
        {"CMF instrument 1 at multiplier 2", cmfFile(), "CMF instruments", false, 1, 72},
    };
}

} // namespace

TEST(BankFormats, EachFixtureSoundsWhereItsFormatSays)
{
    for(const PitchCase &c : pitchCases())
    {
        SCOPED_TRACE(c.what);
        std::string error;
        const BankFormat *format = nullptr;
        // No path is passed, so the format has to be found from the bytes alone. The reader also
        // reports which format it chose.
        FilePtr file(kvlReadBankFile(c.bank.data(), c.bank.size(), nullptr, error, &format));
        ASSERT_TRUE(file) << error;
        EXPECT_STREQ(format->name, c.format);
        // Channel 9 counts from zero and is MIDI channel 10, the percussion channel. There the key
        // selects the drum; on channel 0 the program selects the instrument and the note stays at
        // 60.
        const std::string song = c.drum ? oneNoteSong(9, 0, c.programOrKey) : oneNoteSong(0, c.programOrKey, 60);
        const std::vector<short> pcm = render(c.bank, song, &error);
        ASSERT_FALSE(pcm.empty()) << error;
        const Tone t = analyse(pcm);
        EXPECT_GT(t.dbfs, -45.0) << "the note sounds";
        // The pitch is checked in two steps: closely against the table of the volume model that
        // the reader assigned, then that table loosely against equal temperament. The first alone
        // would accept a table that is itself far off.
        const double want = driverHz(file->volumeModel, c.expectNote);
        EXPECT_NEAR(1200.0 * std::log2(t.hz / want), 0.0, 3.0) << t.hz << " Hz against " << want
                                                                   << " Hz of note " << c.expectNote;
        EXPECT_NEAR(cents(want, c.expectNote), 0.0, 12.0) << "the driver's table is near the tempered note";
    }
}

TEST(BankFormats, FieldsOfEachFormat)
{
    std::string error;
    // The temporary bank lives until the end of this full expression, so the pointer stays valid
    // for the whole read.
    FilePtr op2(kvlReadBankFile(op2Bank().data(), 11908, nullptr, error, nullptr));
    ASSERT_TRUE(op2) << error;
    EXPECT_EQ(op2->volumeModel, 2);
    EXPECT_STREQ(op2->banksMelodic[0].ins[0].name, "Sine");
    EXPECT_EQ(op2->banksPercussion[0].ins[40].percussionKey, 70);
    // The percussion array is indexed by MIDI key, not by record: the file's first drum lands in
    // slot 35 and slot 34 has no source.
    EXPECT_TRUE(op2->banksPercussion[0].ins[34].instFlags & FMBK_Ins_IsBlank) << "keys below 35 are blank";

    const Bytes ail = ailBank();
    FilePtr a(kvlReadBankFile(ail.data(), ail.size(), nullptr, error, nullptr));
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->volumeModel, 7);
    EXPECT_EQ(a->banksMelodic[0].ins[0].noteOffset1, 7);
    EXPECT_EQ(a->banksMelodic[0].ins[1].instFlags & FMBK_Ins_4op, FMBK_Ins_4op);
    EXPECT_TRUE(a->banksMelodic[0].ins[2].instFlags & FMBK_Ins_IsBlank);

    const Bytes bnk = adlibBank(false, false);
    FilePtr b(kvlReadBankFile(bnk.data(), bnk.size(), nullptr, error, nullptr));
    ASSERT_TRUE(b) << error;
    EXPECT_STREQ(b->banksMelodic[0].ins[0].name, "ASINE");
    EXPECT_STREQ(b->banksMelodic[0].ins[1].name, "BSINE");
    EXPECT_TRUE(b->banksMelodic[0].ins[2].instFlags & FMBK_Ins_IsBlank) << "an unused record is left out";
    EXPECT_EQ(b->banksMelodic[0].ins[0].fbConn1, 0) << "connection field 1 (FM) is register bit 0 clear";

    const Bytes tmb = tmbBank();
    FilePtr t(kvlReadBankFile(tmb.data(), tmb.size(), "x.tmb", error, nullptr));
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(t->volumeModel, 3);
    // The stored byte 0xF6 must come back as a negative number; read as unsigned it would be 246.
    EXPECT_EQ(t->banksMelodic[0].ins[0].velocityOffset, -10);

    const Bytes o3 = sbiloadFile(true, false);
    FilePtr o(kvlReadBankFile(o3.data(), o3.size(), nullptr, error, nullptr));
    ASSERT_TRUE(o) << error;
    // Compares the complete flag set, so any other flag alongside four-operator fails as well.
    EXPECT_EQ(o->banksMelodic[0].ins[0].instFlags, FMBK_Ins_4op);
    EXPECT_EQ(o->banksMelodic[0].ins[0].noteOffset1, 0) << "transpose 64 is none";
}

TEST(BankFormats, DetectionByContentThenExtension)
{
    struct Case
    {
        const char *what;
        Bytes data;
        const char *path;
        const char *format; // null: nothing fits
    };
    Bytes fmbk;
    {
        // A freshly initialised bank with one melodic and one percussion set is enough here,
        // because detection is tested and not the instruments.
        FilePtr f(FMBK_Init(1, 1));
        fmbk = toFmbk(*f);
    }
    // The pairs show where content is ambiguous. The same 52 bytes are an SBI without a path but
    // one sbiload record when named .SB, in upper case too. The 100 bytes of 01 fit no format, so
    // a known extension still names the reader whose error text is to be reported.
    const Case cases[] = {
        {"a signature beats a wrong extension", op2Bank(), "bank.tmb", "DMX OP2"},
        {"FMBK", fmbk, nullptr, "FMBK"},
        {"a 52-byte SBI", sbiFile(52), nullptr, "Creative SBI"},
        {"52 bytes named .sb are one sbiload record", sbiFile(52), "ONE.SB", "OSS/ALSA .sb"},
        {"an AIL index ended at 6n", ailBank(), "x.bin", "AIL GTL"},
        {"3328 bytes with no tag", tmbBank(), nullptr, "Apogee TMB"},
        {"a full .o3 drum file", sbiloadFile(true, true), nullptr, "OSS/ALSA .o3"},
        {"nothing fits, the extension names the reader", Bytes(100, 1), "x.ibk", "Creative IBK"},
        {"nothing fits", Bytes(100, 1), "x.dat", nullptr},
    };
    for(const Case &c : cases)
    {
        const BankFormat *f = kvlDetectBankFormat(c.data.data(), c.data.size(), c.path);
        if(!c.format)
            EXPECT_EQ(f, nullptr) << c.what;
        else
        {
            ASSERT_NE(f, nullptr) << c.what;
            EXPECT_STREQ(f->name, c.format) << c.what;
        }
    }
}

TEST(BankFormats, ErrorTextForEachWayAFileIsWrong)
{
    struct Case
    {
        const char *what;
        Bytes data;
        const char *path;
        const char *text;
    };
    Bytes cutOp2 = op2Bank();
    cutOp2.resize(9000);
    Bytes wadNoLump = wadWith(Bytes(10, 0));
    // Overwrites seven of the last eight bytes, the name field of the final directory entry, and
    // leaves its zero terminator. The WAD stays well-formed but has no lump of the wanted name.
    std::memcpy(&wadNoLump[wadNoLump.size() - 8], "GENMIDX", 7);
    Bytes wadOut = wadWith(op2Bank());
    put32(wadOut, 8, 0xFFFFFF00u);
    Bytes ailNoEnd = ailBank();
    // The index is 18 bytes long before its end mark, so 17 bytes stop inside the third entry.
    ailNoEnd.resize(17);
    Bytes ailOut = ailBank();
    put32(ailOut, 2, 5000);
    Bytes ailCut = ailBank();
    // The drum timbre is the last one, at 59 to 72. Removing three bytes cuts that one and leaves
    // the other two complete, so the message has to name 127:40.
    ailCut.resize(ailCut.size() - 3);
    Bytes ailEmpty = {0xFF, 0xFF};
    Bytes bnkNames = adlibBank(false, false);
    put32(bnkNames, 12, 100000);
    Bytes bnkData = adlibBank(false, false);
    // Bytes 28 and 29 are the data index in the first name entry. Record 500 would lie far beyond
    // the three that exist.
    put16(bnkData, 28, 500);
    Bytes bnkNone = adlibBank(false, false);
    for(size_t i = 0; i < 3; ++i)
        bnkNone[28 + 12 * i + 2] = 0;
    Bytes ibkShort = ibkBank();
    ibkShort.pop_back();
    Bytes sbSize = sbiloadFile(false, false);
    sbSize.pop_back();
    Bytes sbKey = sbiloadFile(false, false);
    // Record 3 begins at 52 * 3 = 156. It was empty before, so this gives it a key that is neither
    // empty nor known.
    std::memcpy(&sbKey[52 * 3], "XYZ\x1A", 4);
    Bytes sb4op = sbiloadFile(false, false);
    std::memcpy(&sb4op[52 * 3], "4OP\x1A", 4);
    Bytes cmfVer = cmfFile();
    put16(cmfVer, 4, 0x0200);
    Bytes cmfCut = cmfFile();
    // 40 instruments of 16 bytes from offset 40 would need 680 bytes, and the file has 76.
    put16(cmfCut, 36, 40);
    const Case cases[] = {
        {"cut OP2", cutOp2, nullptr, "DMX OP2: the bank is cut short (9000 of 11908 bytes)"},
        {"WAD without GENMIDI", wadNoLump, nullptr, "WAD: no GENMIDI lump"},
        {"WAD directory outside", wadOut, nullptr, "WAD: the lump directory lies outside the file"},
        {"OP2 named but untagged", Bytes(500, 0), "x.op2",
         "DMX OP2: no \"#OPL_II#\" tag, and not the 11900 bytes of a tag-less GENMIDI lump"},
        {"AIL index without its end", ailNoEnd, "x.ad", "AIL GTL: the timbre index has no 0xFF 0xFF end mark"},
        {"AIL offset outside", ailOut, "x.ad", "AIL GTL: timbre 0:0 lies outside the file"},
        {"AIL timbre cut", ailCut, "x.ad", "AIL GTL: timbre 127:40 is cut short"},
        {"AIL empty index", ailEmpty, "x.opl", "AIL GTL: the timbre index is empty"},
        {"BNK names outside", bnkNames, nullptr, "AdLib BNK: the name list or the data records lie outside the file"},
        {"BNK record outside", bnkData, nullptr, "AdLib BNK: instrument 0 points past the end of the file"},
        {"BNK nothing used", bnkNone, nullptr, "AdLib BNK: no instrument is marked as used"},
        {"IBK size", ibkShort, nullptr, "IBK: a bank is 3204 bytes, this one 3203"},
        {"SBI short", sbiFile(40), nullptr, "SBI: an instrument is 51 or 52 bytes, this one 40"},
        {".sb size", sbSize, "std.sb", "OSS/ALSA .sb: the size (6655) is not a multiple of 52-byte records"},
        {".sb bad key", sbKey, "std.sb", "OSS/ALSA .sb: record 3 has no \"SBI\"/\"2OP\"/\"4OP\" key"},
        {".sb four-operator", sb4op, "std.sb", "OSS/ALSA .sb: record 3 is four-operator, which only .o3 files hold"},
        {".o3 all empty", Bytes(7680, 0), "std.o3", "OSS/ALSA .o3: every record is empty"},
        {"TMB size", Bytes(3000, 0), "x.tmb", "Apogee TMB: a timbre bank is 3328 bytes (256 x 13), this one 3000"},
        {"CMF version", cmfVer, nullptr, "CMF: unknown version 2.0"},
        {"CMF instruments past the end", cmfCut, nullptr,
         "CMF: the instrument block (40 records at 40) runs past the end of the file"},
    };
    for(const Case &c : cases)
    {
        std::string error;
        FilePtr f(kvlReadBankFile(c.data.data(), c.data.size(), c.path, error, nullptr));
        EXPECT_FALSE(f) << c.what;
        EXPECT_EQ(error, c.text) << c.what;

        // Through the public interface the same text, and the bank in place stays.
        KVL_Player *p = kvl_init(kRate);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kvl_openBankData(p, c.data.data(), (long)c.data.size()), -1) << c.what;
        // kvl_openBankData receives no file name. Cases that depend on an extension may therefore
        // fail with another text there, and just their return value is compared.
        if(!c.path)
        {
            EXPECT_EQ(std::string(kvl_errorInfo(p)), c.text) << c.what;
        }
        kvl_close(p);
    }
}

// Loading the FMBK conversion plays the same samples as loading the source.
TEST(BankFormats, ConvertedFilePlaysLikeItsSource)
{
    for(const PitchCase &c : pitchCases())
    {
        SCOPED_TRACE(c.what);
        std::string error;
        FilePtr file(kvlReadBankFile(c.bank.data(), c.bank.size(), nullptr, error, nullptr));
        ASSERT_TRUE(file) << error;
        const std::string song = c.drum ? oneNoteSong(9, 0, c.programOrKey) : oneNoteSong(0, c.programOrKey, 60);
        const std::vector<short> fromSource = render(c.bank, song);
        const std::vector<short> fromFmbk = render(toFmbk(*file), song);
        // The comparison is sample for sample with no tolerance. The check for a non-empty source
        // recording is needed because two failed renders would also compare equal.
        ASSERT_FALSE(fromSource.empty());
        EXPECT_TRUE(fromSource == fromFmbk);
    }
}

TEST(BankFormats, MergeTakesEachInputsInstruments)
{
    std::string error;
    const Bytes mel = adlibBank(true, false), drum = adlibBank(true, true);
    FilePtr m(kvlReadBankFile(mel.data(), mel.size(), nullptr, error, nullptr));
    FilePtr d(kvlReadBankFile(drum.data(), drum.size(), nullptr, error, nullptr));
    ASSERT_TRUE(m && d);
    EXPECT_TRUE(m->banksPercussion[0].ins[40].instFlags & FMBK_Ins_IsBlank);
    EXPECT_TRUE(d->banksMelodic[0].ins[0].instFlags & FMBK_Ins_IsBlank);
    // The array holds borrowed pointers. The inputs stay owned by m and d, and the merged bank is
    // a separate file with its own owner.
    const FMBKFile *both[2] = {m.get(), d.get()};
    FilePtr merged(kvlMergeBankFiles(both, 2));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->banksCountMelodic, 1);
    EXPECT_EQ(merged->banksCountPercussion, 1);
    EXPECT_EQ(merged->volumeModel, 9);
    EXPECT_STREQ(merged->banksMelodic[0].name, "HMI melodic");
    EXPECT_STREQ(merged->banksPercussion[0].name, "HMI drums");
    EXPECT_FALSE(merged->banksMelodic[0].ins[0].instFlags & FMBK_Ins_IsBlank);
    EXPECT_EQ(merged->banksPercussion[0].ins[40].percussionKey, 45);

    // Two melodic banks of different numbers stay apart.
    const Bytes ail = ailBank();
    Bytes ail2 = ail;
    // Byte 1 is the bank number of the first index entry. Program 1 stays in bank 0, so the file
    // now has two melodic banks, 0 and 3, and merging it with the unmodified file must still give
    // two.
    ail2[1] = 3; // program 0 into bank 3
    FilePtr a(kvlReadBankFile(ail.data(), ail.size(), nullptr, error, nullptr));
    FilePtr a2(kvlReadBankFile(ail2.data(), ail2.size(), nullptr, error, nullptr));
    ASSERT_TRUE(a && a2);
    EXPECT_EQ(a2->banksCountMelodic, 2);
    EXPECT_EQ(a2->banksMelodic[1].lsb, 3);
    const FMBKFile *pair[2] = {a.get(), a2.get()};
    FilePtr m2(kvlMergeBankFiles(pair, 2));
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->banksCountMelodic, 2);
}

// ---- real files -------------------------------------------------------------

namespace {

// A file that may or may not be installed, with the format it must be detected as and one program
// or drum key to play from it.
struct RealFile
{
    const char *path;
    const char *format;
    bool drum;
    int programOrKey;
};

const char *kFreedoom = "/usr/share/games/doom/freedoom2.wad";

const RealFile kRealFiles[] = {
    {"/usr/share/sounds/opl3/std.o3", "OSS/ALSA .o3", false, 0},
    {"/usr/share/sounds/opl3/std.sb", "OSS/ALSA .sb", false, 0},
    {"/usr/share/sounds/opl3/drums.o3", "OSS/ALSA .o3", true, 36},
    {"/usr/share/sounds/opl3/drums.sb", "OSS/ALSA .sb", true, 36},
    {KORVEL_SHARED_DIR "/corpus/banks/arduinoopl2_MELODIC.BNK", "AdLib BNK", false, 0},
    {KORVEL_SHARED_DIR "/corpus/banks/arduinoopl2_DRUM.BNK", "AdLib BNK", true, 36},
    {KORVEL_SHARED_DIR "/corpus/banks/adplug_go-_-go.bnk", "AdLib BNK", false, 0},
    {KORVEL_SHARED_DIR "/corpus/banks/freedoom_instr001.sbi", "Creative SBI", false, 0},
    {KORVEL_SHARED_DIR "/corpus/cmf/adplug_2.CMF", "CMF instruments", false, 0},
    {"/usr/share/games/doom/freedoom2.wad", "DMX OP2", false, 0},
    {"/usr/share/games/doom/freedoom2.wad", "DMX OP2", true, 36},
};

} // namespace

// Real banks load and their notes sound, at levels near Freedoom's piano
// (not the same instruments, so the band is wide; the figures are printed).
TEST(BankFormats, RealFilesLoadAndSound)
{
    Bytes freedoom;
    if(!readAll(kFreedoom, freedoom))
        GTEST_SKIP() << "freedoom is not installed (" << kFreedoom << ")";
    // One recording serves as the yardstick for the melodic files below, measured with the same
    // function, note and velocity.
    const double reference = peakDb(render(freedoom, oneNoteSong(0, 0, 60)));
    size_t tried = 0;
    for(const RealFile &r : kRealFiles)
    {
        Bytes data;
        if(!readAll(r.path, data))
            continue;
        ++tried;
        SCOPED_TRACE(r.path);
        std::string error;
        const BankFormat *format = nullptr;
        FilePtr file(kvlReadBankFile(data.data(), data.size(), r.path, error, &format));
        ASSERT_TRUE(file) << error;
        EXPECT_STREQ(format->name, r.format);
        const std::string song = r.drum ? oneNoteSong(9, 0, r.programOrKey) : oneNoteSong(0, r.programOrKey, 60);
        const std::vector<short> pcm = render(data, song);
        EXPECT_TRUE(render(toFmbk(*file), song) == pcm) << "its FMBK conversion plays the same";
        const double level = peakDb(pcm);
        std::printf("%s %s: peak %.1f dBFS (Freedoom piano %.1f), spectral peak %.1f Hz\n", r.path,
                    r.drum ? "drum 36" : "program 0", level, reference, analyse(pcm).hz);
        EXPECT_GT(level, -40.0) << "sounds";
        if(!r.drum)
        {
            EXPECT_NEAR(level, reference, 20.0) << "level near Freedoom's piano";
        }
    }
    // Both Freedoom entries are counted once the WAD could be read, so fewer than four means at
    // most one other file was found. The checks above have run by then; the skip reports that
    // coverage was thin.
    if(tried < 4)
        GTEST_SKIP() << "alsa-tools or ../shared missing: only " << tried << " files found";
}

// fmbank: a pair in, one bank out; printing any format; exit codes.
TEST(BankFormats, FmbankConvertsPrintsAndFails)
{
    const std::string tool = std::string(KORVEL_BINARY_DIR) + "/bin/fmbank";
    // The contents are not used; reading the tool is a plain way to find out whether it exists.
    Bytes probe;
    if(!readAll(tool, probe))
        GTEST_SKIP() << "fmbank was not built";
    const std::string dir = std::string(KORVEL_BINARY_DIR) + "/tests/";
    const std::string mel = dir + "fmbank_MELODIC.BNK", drum = dir + "fmbank_DRUM.BNK", out = dir + "fmbank_pair.fmbk";
    ASSERT_TRUE(writeAll(mel, adlibBank(true, false)));
    ASSERT_TRUE(writeAll(drum, adlibBank(true, true)));
    // Removes the result of an earlier run, so that a conversion which writes nothing cannot pass
    // by means of an old file.
    std::remove(out.c_str());
    const std::string q = "\"" + tool + "\" ";
    // The paths are quoted because the build directory may contain spaces.
    ASSERT_EQ(std::system((q + "convert \"" + mel + "\" \"" + drum + "\" -o \"" + out + "\"").c_str()), 0);
    Bytes bank;
    ASSERT_TRUE(readAll(out, bank));
    int err = 0;
    FilePtr f(FMBK_LoadBankFromMem(bank.data(), bank.size(), &err));
    ASSERT_TRUE(f) << err;
    EXPECT_FALSE(f->banksMelodic[0].ins[0].instFlags & FMBK_Ins_IsBlank);
    EXPECT_EQ(f->banksPercussion[0].ins[40].percussionKey, 45);

    // The pair plays both kinds of note.
    EXPECT_NEAR(1200 * std::log2(analyse(render(bank, oneNoteSong(9, 0, 40))).hz / driverHz(9, 45)), 0.0, 3.0);
    // Program 3 comes from the melodic file and key 40 from the drum file, so together the two
    // checks show that both halves survived the conversion. The 9 is the HMI volume model.
    EXPECT_NEAR(1200 * std::log2(analyse(render(bank, oneNoteSong(0, 3, 60))).hz / driverHz(9, 60)), 0.0, 3.0);

    std::FILE *p = popen((q + "print \"" + drum + "\"").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    std::string first, key40;
    while(std::fgets(line, sizeof(line), p))
    {
        if(first.empty())
            first = line;
        // The prefix is exactly 13 characters and names percussion bank 0:0, key 40. Just that
        // line is kept for the check of the stored note.
        if(std::strncmp(line, "P000:000 #040", 13) == 0)
            key40 = line;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(first, "AdLib BNK bank: 1 melodic, 1 percussion, volume model 9, chip flags 00\n");
    EXPECT_NE(key40.find("\"Sine\" 00 2op key=45"), std::string::npos) << key40;

    const std::string bad = dir + "fmbank_bad.tmb";
    ASSERT_TRUE(writeAll(bad, Bytes(100, 0)));
    struct Case
    {
        std::string args;
        int status;
    };
    // The statuses separate two kinds of failure: 1 when the arguments are fine but a file is bad
    // or missing, 2 when the command line itself is wrong, such as no input, no output, a repeated
    // -o or an unknown command. Help counts as success.
    const Case cases[] = {
        {"convert \"" + bad + "\" -o \"" + dir + "x.fmbk\"", 1},
        {"print \"" + bad + "\"", 1},
        {"print \"" + dir + "no_such_file\"", 1},
        {"convert -o \"" + dir + "x.fmbk\"", 2},
        {"convert \"" + mel + "\"", 2},
        {"convert \"" + mel + "\" -o", 2},
        {"convert \"" + mel + "\" -o a -o b", 2},
        {"convert \"" + mel + "\" -o a -v 9", 2},
        {"frobnicate", 2},
        {"--help", 0},
    };
    for(const Case &c : cases)
    {
        const int rc = std::system((q + c.args + " >/dev/null 2>&1").c_str());
        // std::system returns a wait status, not the exit code. WEXITSTATUS is meaningful only
        // after a normal exit, so that is asserted first.
        ASSERT_TRUE(WIFEXITED(rc)) << c.args;
        EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
    }
    // The reader's own text on a bad file.
    p = popen((q + "print \"" + bad + "\" 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    while(std::fgets(line, sizeof(line), p))
        text += line;
    pclose(p);
    EXPECT_NE(text.find("Apogee TMB: a timbre bank is 3328 bytes (256 x 13), this one 100"), std::string::npos)
        << text;
}

// The free GM sets the build makes from alsa-tools: each is exactly the
// merge of its melodic and drum file, and loads and plays by path.
TEST(BankFormats, BuiltFreeSetsAreTheMergedPatchFiles)
{
    const std::string dir = "/usr/share/sounds/opl3/";
    const std::string built = std::string(KORVEL_BINARY_DIR) + "/share/korvel/banks/";
    // Each row pairs the extension of the source files with the name of the set built from them.
    const char *const sets[2][2] = {{"o3", "alsa-gm-opl3-4op.fmbk"}, {"sb", "alsa-gm-opl2-2op.fmbk"}};
    Bytes probe;
    if(!readAll(dir + "std.o3", probe))
        GTEST_SKIP() << "alsa-tools is not installed (" << dir << ")";
    if(!readAll(std::string(KORVEL_BINARY_DIR) + "/bin/fmbank", probe))
        GTEST_SKIP() << "fmbank was not built, so neither were the sets";
    for(const auto &set : sets)
    {
        SCOPED_TRACE(set[1]);
        Bytes std_, drums, bank;
        ASSERT_TRUE(readAll(dir + "std." + set[0], std_));
        ASSERT_TRUE(readAll(dir + "drums." + set[0], drums));
        ASSERT_TRUE(readAll(built + set[1], bank)) << "built by the korvel_free_banks target";
        std::string error;
        // The name given has no extension, so the format has to be recognised from the contents.
        FilePtr a(kvlReadBankFile(std_.data(), std_.size(), "std", error, nullptr));
        FilePtr b(kvlReadBankFile(drums.data(), drums.size(), "drums", error, nullptr));
        ASSERT_TRUE(a && b) << error;
        const FMBKFile *pair[2] = {a.get(), b.get()};
        FilePtr merged(kvlMergeBankFiles(pair, 2));
        ASSERT_TRUE(merged);
        // Byte equality also fixes the serialisation: the set on disk has to match a version 3
        // bank as toFmbk() writes it, not merely hold the same instruments.
        EXPECT_TRUE(toFmbk(*merged) == bank);

        size_t melodic = 0, fourOp = 0, percussion = 0;
        for(size_t p = 0; p < 128; ++p)
        {
            melodic += !(merged->banksMelodic[0].ins[p].instFlags & FMBK_Ins_IsBlank);
            fourOp += (merged->banksMelodic[0].ins[p].instFlags & FMBK_Ins_4op) != 0;
            percussion += !(merged->banksPercussion[0].ins[p].instFlags & FMBK_Ins_IsBlank);
        }
        EXPECT_EQ(melodic, 128u);
        // Keys 35 to 81 inclusive are 81 - 35 + 1 = 47 drums.
        EXPECT_EQ(percussion, 47u) << "drum keys 35-81";
        size_t keyed4op = 0;
        // Counts the four-operator keys in the source itself, stepping by the record size of the
        // format: 60 bytes for .o3, 52 for .sb. The count from the file is then the expected
        // value, so no number has to be fixed here.
        for(size_t pos = 0; pos + 4 <= std_.size(); pos += set[0][0] == 'o' ? 60 : 52)
            keyed4op += std::memcmp(&std_[pos], "4OP\x1A", 4) == 0;
        EXPECT_EQ(fourOp, keyed4op) << "every 4OP record, and only those";
        if(set[0][0] == 'o')
        {
            EXPECT_GT(fourOp, 100u);
        }

        KVL_Player *p = kvl_init(kRate);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(kvl_openBankFile(p, (built + set[1]).c_str()), 0) << kvl_errorInfo(p);
        kvl_close(p);
        EXPECT_GT(peakDb(render(bank, oneNoteSong(0, 0, 60))), -40.0);
        EXPECT_GT(peakDb(render(bank, oneNoteSong(9, 0, 38))), -40.0);
    }
}

// A melodic file opened by path takes the drum file its driver pairs it with
// from beside it; by data, or under another name, it stays melodic only.
TEST(BankFormats, MelodicFileByPathTakesItsDrumFile)
{
    const std::string dir = std::string(KORVEL_BINARY_DIR) + "/tests/";
    struct Case
    {
        const char *melodic, *drums;
        Bytes melodicData, drumData;
        int key;
        double note;
        // False for the file whose name does not belong to a known pair, although a drum file lies
        // beside it.
        bool paired;
    };
    // Each pair gets a directory of its own, so no case can pick up the drum file of another. The
    // last case uses the same bytes as the first under a different melodic name, which leaves the
    // name as the sole difference.
    const Case cases[] = {
        {"hmi_pair/MELODIC.BNK", "hmi_pair/DRUM.BNK", adlibBank(true, false), adlibBank(true, true), 40, 45, true},
        {"sb_pair/std.sb", "sb_pair/drums.sb", sbiloadFile(false, false), sbiloadFile(false, true), 40, 50, true},
        {"o3_pair/std.o3", "o3_pair/drums.o3", sbiloadFile(true, false), sbiloadFile(true, true), 40, 52, true},
        {"other_pair/GAME.BNK", "other_pair/DRUM.BNK", adlibBank(true, false), adlibBank(true, true), 40, 45, false},
    };
    for(const Case &c : cases)
    {
        SCOPED_TRACE(c.melodic);
        const std::string m = dir + c.melodic, d = dir + c.drums;
        ASSERT_EQ(std::system(("mkdir -p \"" + m.substr(0, m.rfind('/')) + "\"").c_str()), 0);
        ASSERT_TRUE(writeAll(m, c.melodicData));
        ASSERT_TRUE(writeAll(d, c.drumData));
        KVL_Player *p = kvl_init(kRate);
        ASSERT_NE(p, nullptr);
        // The melodic file is opened by path because the directory is needed to find its
        // neighbour. render() passes the bank as data and so cannot be used here.
        ASSERT_EQ(kvl_openBankFile(p, m.c_str()), 0) << kvl_errorInfo(p);
        const std::string song = oneNoteSong(9, 0, c.key);
        ASSERT_EQ(kvl_openData(p, song.data(), song.size()), 0);
        std::vector<short> pcm, buf(4096);
        // The same limit of about 2 s as in render(): the loop ends when the song does or when
        // enough samples are collected.
        for(int got; (got = kvl_play(p, (int)buf.size(), buf.data())) > 0 && pcm.size() < (size_t)kRate * 4;)
            pcm.insert(pcm.end(), buf.begin(), buf.begin() + got);
        kvl_close(p);
        if(c.paired)
        {
            EXPECT_GT(peakDb(pcm), -40.0) << "the drum sounds";
            // The tolerance is wider than in the fixture test because the note is compared with
            // equal temperament, which a driver's own table can miss by several cents.
            EXPECT_NEAR(cents(analyse(pcm).hz, c.note), 0.0, 12.0);
        }
        else
            EXPECT_LT(peakDb(pcm), -90.0) << "no drum file by that name: drums stay silent";
    }
}
