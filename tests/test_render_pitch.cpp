// SPDX-License-Identifier: MIT
// A one-note song per case, rendered through the whole library and analysed:
// the fundamental lands within 1 % of the note's frequency and louder
// velocities give louder output, under two volume models.
#include <gtest/gtest.h>

#include <korvel.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
// Builds a small MIDI file in memory, renders it to a mono signal and measures pitch and level in
// a window while the note is held. The expected frequency comes from the key plus the offset
// stored in the instrument, so a transposed instrument still matches. For a given key and volume
// model, the levels must rise with the velocity.
const int kRate = 44100;

// Most significant byte first, as MIDI chunk lengths need: 6 becomes 00 00 00 06.
void put32(std::string &s, uint32_t v)
{
    for(int i = 3; i >= 0; --i)
        s.push_back((char)((v >> (8 * i)) & 0xFF));
}

// Type 0, 480 ticks per quarter at 120 bpm: program, note on, 1.5 s, note off.
std::string oneNoteSong(int program, int note, int velocity)
{
    std::string trk;
    // The explicit lengths matter: these strings contain zero bytes, where a plain literal would
    // end.
    trk += std::string("\x00\xC0", 2) + (char)program;
    trk += std::string("\x00\x90", 2) + (char)note + (char)velocity;
    // The delta is in variable-length form: 8B 20 is 11 * 128 + 32 = 1440.
    trk += std::string("\x8B\x20\x80", 3) + (char)note + '\0'; // delta 1440 = 1.5 s
    trk += std::string("\x00\xFF\x2F\x00", 4);
    std::string s("MThd", 4);
    put32(s, 6);
    s += std::string("\x00\x00\x00\x01\x01\xE0", 6);
    s += "MTrk";
    put32(s, (uint32_t)trk.size());
    return s + trk;
}

std::vector<double> renderMono(const std::string &song, int volumeModel)
{
    KVL_Player *p = kvl_init(kRate);
    EXPECT_NE(p, nullptr);
    kvl_setVolumeRangeModel(p, volumeModel);
    EXPECT_EQ(kvl_openData(p, song.data(), song.size()), 0) << kvl_errorInfo(p);
    std::vector<double> mono;
    std::vector<short> buf(4096);
    for(;;)
    {
        int got = kvl_play(p, (int)buf.size(), buf.data());
        // Besides the end of the song, more than three seconds of output stops the loop, so a song
        // that never ends cannot hang the test.
        if(got <= 0 || mono.size() > (size_t)kRate * 3)
            break;
        for(int i = 0; i + 1 < got; i += 2)
            mono.push_back(0.5 * (buf[i] + buf[i + 1]));
    }
    kvl_close(p);
    return mono;
}

// Autocorrelation around the expected period, refined by a parabola.
double fundamental(const std::vector<double> &x, size_t from, size_t len, double expectHz)
{
    // For 440 Hz the lag is about 100.2 samples and the search runs from 85 to 116, too narrow to
    // land an octave off. Samples up to from + len + hi are read, so x must reach beyond that.
    const double expectLag = kRate / expectHz;
    const int lo = (int)(expectLag * 0.85), hi = (int)(expectLag * 1.15) + 1;
    std::vector<double> r(hi + 2, 0.0);
    // One lag more on both sides, so the parabola has its neighbours even when the peak sits on lo
    // or hi.
    for(int lag = lo - 1; lag <= hi + 1; ++lag)
    {
        double acc = 0, e0 = 0, e1 = 0;
        for(size_t i = from; i < from + len; ++i)
        {
            acc += x[i] * x[i + lag];
            e0 += x[i] * x[i];
            e1 += x[i + lag] * x[i + lag];
        }
        // Dividing by the energy of both windows keeps a decaying note from favouring short lags;
        // the small term avoids 0 / 0 on silence.
        r[lag] = acc / std::sqrt(e0 * e1 + 1e-9);
    }
    int best = lo;
    for(int lag = lo; lag <= hi; ++lag)
        if(r[lag] > r[best])
            best = lag;
    double a = r[best - 1], b = r[best], c = r[best + 1];
    // Neighbours 0.8 and 0.9 around a peak of 1.0 shift it by 0.17 towards the higher one. A flat
    // top gets no shift.
    double shift = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0.0;
    return kRate / (best + shift);
}

double rms(const std::vector<double> &x, size_t from, size_t len)
{
    double acc = 0;
    for(size_t i = from; i < from + len && i < x.size(); ++i)
        acc += x[i] * x[i];
    return std::sqrt(acc / (double)len);
}

// The note actually played: the key plus the instrument's first-voice offset.
int soundingNote(int program, int note)
{
    KVL_Player *p = kvl_init(kRate);
    KVL_BankId id = {0, 0, 0};
    KVL_Bank bank;
    KVL_Instrument ins;
    // Stays 0 when the bank or the instrument cannot be read, which leaves the key as it is.
    int offset = 0;
    if(kvl_getBank(p, &id, 0, &bank) == 0 && kvl_getInstrument(p, &bank, (unsigned)program, &ins) == 0)
        offset = ins.noteOffset1;
    kvl_close(p);
    return note + offset;
}
} // namespace

TEST(RenderPitch, FundamentalAndLevel)
{
    const int program = 73; // flute: a strong fundamental
    for(int model : {KORVEL_VolumeModel_DMX, KORVEL_VolumeModel_Generic})
    {
        for(int note : {48, 60, 72})
        {
            double expectHz = 440.0 * std::pow(2.0, (soundingNote(program, note) - 69) / 12.0);
            double previousLevel = 0;
            for(int velocity : {40, 80, 127})
            {
                std::vector<double> x = renderMono(oneNoteSong(program, note, velocity), model);
                ASSERT_GT(x.size(), (size_t)kRate) << "model " << model << " note " << note;
                // From 0.25 s to 0.5 s: past the attack and well before the note off at 1.5 s.
                const size_t from = kRate / 4, len = kRate / 4;
                double level = rms(x, from, len);
                ASSERT_GT(level, 20.0) << "silent: model " << model << " note " << note << " velocity " << velocity;
                double hz = fundamental(x, from, len, expectHz);
                EXPECT_NEAR(hz, expectHz, expectHz * 0.01)
                    << "model " << model << " note " << note << " velocity " << velocity;
                EXPECT_GT(level, previousLevel)
                    << "model " << model << " note " << note << " velocity " << velocity;
                previousLevel = level;
            }
        }
    }
}
