/*
 * Converts a DMX instrument lump into an FMBK bank with one melodic and one percussion set, and
 * can first pull that lump out of a WAD. dmxFindGenmidiInWad copies the lump out; dmxToFmbk checks
 * it and passes each record with its name to dmxInstrument, which decodes one or two voices.
 * dmxEstimateDelays then works out how long the instrument sounds. It reads the converted
 * registers and flags, so it has to run after they are filled in.
 */
#include "dmx_genmidi.h"

#include <cstring>

namespace {

const char kDmxMagic[8] = {'#', 'O', 'P', 'L', '_', 'I', 'I', '#'};
const size_t kDmxCount = 175;
const size_t kDmxRecord = 36;
const size_t kDmxNameSize = 32;
const size_t kFirstDrumKey = 35;
const uint8_t kVolumeDmx = 2;

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Six bytes: 0x20, 0x60, 0x80, 0xE0, key scale bits, output level.
FMBKOperator dmxOperator(const uint8_t *b)
{
    FMBKOperator op;
    op.reg20 = b[0];
    op.reg60 = b[1];
    op.reg80 = b[2];
    op.regE0 = b[3];
    op.reg40 = (uint8_t)(b[4] | b[5]);
    return op;
}

// A 16-byte voice: modulator, feedback/connection, carrier, one unused
// byte, signed 16-bit note offset. FMBK order is carrier, then modulator.
void dmxVoice(const uint8_t *v, FMBKOperator *carMod, uint8_t &fbConn, int16_t &note)
{
    // The swap matters to dmxEstimateDelays too, which takes the first operator of each pair as
    // the one that is heard.
    carMod[1] = dmxOperator(v);
    carMod[0] = dmxOperator(v + 7);
    // The driver sets the output bits itself; only feedback and
    // connection belong to the timbre.
    fbConn = (uint8_t)(v[6] & 0x0F);
    // The cast restores the sign: 0xFFF4 becomes -12.
    note = (int16_t)le16(v + 14);
}

FMBKInstrument dmxInstrument(const uint8_t *rec, const uint8_t *name, bool drum)
{
    FMBKInstrument ins;
    std::memset(&ins, 0, sizeof(ins));
    std::memcpy(ins.name, name, kDmxNameSize);
    const uint16_t flags = le16(rec);
    const uint8_t fineTune = rec[2];
    const uint8_t fixedNote = rec[3];
    dmxVoice(rec + 4, &ins.operators[0], ins.fbConn1, ins.noteOffset1);
    if(flags & 0x04)
    {
        // Double voice; the fine tune (128 = none) detunes the second one.
        dmxVoice(rec + 20, &ins.operators[2], ins.fbConn2, ins.noteOffset2);
        ins.instFlags |= FMBK_Ins_4op | FMBK_Ins_Pseudo4op;
        // Goes through eight unsigned bits to get a signed offset: 130 gives 2, 120 gives -8.
        ins.secondVoiceDetune = (int8_t)(uint8_t)(fineTune - 128);
    }
    if(flags & 0x01)
    {
        ins.percussionKey = fixedNote;
        if(!drum)
            ins.instFlags |= FMBK_Ins_FixedNote;
    }
    dmxEstimateDelays(ins, ins.delayOnMs, ins.delayOffMs);
    return ins;
}

// ---- sounding-time estimate ------------------------------------------------
// Datasheet figures: a full attack at rate 1 takes 2826.24 ms, a 96 dB decay
// or release at rate 1 39280 ms; each rate step halves the time. Rate 15
// attacks at once, rate 0 never moves; key scaling is ignored. Kept in step
// with tools/gen_bankdb.py.

const int64_t kNever = -1;
// Stands for kNever in the 16-bit results and also caps finite times.
const uint16_t kSustainedMs = 40000;

int64_t attackUs(unsigned rate)
{
    if(rate == 0)
        return kNever;
    if(rate == 15)
        return 0;
    // Rate 4, for example, gives 2826240 >> 3 = 353280 microseconds.
    return 2826240 >> (rate - 1);
}

int64_t decayUs(unsigned rate, unsigned db)
{
    // Tested before the rate, so a decay over no distance takes no time even at rate 0.
    if(db == 0)
        return 0;
    if(rate == 0)
        return kNever;
    // Scales the 96 dB time to the wanted drop: rate 5 over 48 dB is 39280000 >> 4 = 2455000,
    // times 48 / 96 = 1227500 microseconds.
    return ((int64_t)(39280000 >> (rate - 1)) * db) / 96;
}

// kNever is -1, so it must be caught before the sum or it would count as a time.
int64_t addTimes(int64_t a, int64_t b)
{
    return (a == kNever || b == kNever) ? kNever : a + b;
}

// kNever wins over every finite time, although as a number it is the smaller one.
int64_t later(int64_t a, int64_t b)
{
    return (a == kNever || b == kNever) ? kNever : (a > b ? a : b);
}

uint16_t toMs(int64_t us)
{
    if(us == kNever)
        return kSustainedMs;
    // Rounds up, so a sound of one microsecond still counts as 1 ms, and 2826240 becomes 2827.
    int64_t ms = (us + 999) / 1000;
    return (uint16_t)(ms < kSustainedMs ? ms : kSustainedMs);
}

void operatorTimes(const FMBKOperator &op, int64_t &on, int64_t &off)
{
    const unsigned ar = op.reg60 >> 4, dr = op.reg60 & 15;
    const unsigned sl = op.reg80 >> 4, rr = op.reg80 & 15;
    // With attack rate 0 the operator never becomes audible, so it reports zero rather than kNever
    // and cannot lengthen the result.
    if(ar == 0)
    {
        on = off = 0;
        return;
    }
    const unsigned slDb = sl * 3;
    int64_t held;
    if(op.reg20 & 0x20) // envelope holds at the sustain level while keyed
        held = sl < 15 ? kNever : 0;
    else
        held = decayUs(rr, 96 - slDb);
    // Attack, decay to the sustain level, then the rest of the fall. With rates ar 15, dr 5, rr 5,
    // sl 4 (12 dB) and no hold: 0 + 306875 + 2148125 = 2455000 microseconds.
    on = addTimes(addTimes(attackUs(ar), decayUs(dr, slDb)), held);
    off = decayUs(rr, 96);
}

} // namespace

// The slowest audible operator of either voice decides each result, and on and off are compared
// separately, so they may come from different operators.
void dmxEstimateDelays(const FMBKInstrument &ins, uint16_t &onMs, uint16_t &offMs)
{
    int64_t on = 0, off = 0;
    const size_t voices = (ins.instFlags & FMBK_Ins_4op) ? 2 : 1;
    for(size_t v = 0; v < voices; ++v)
    {
        const uint8_t fb = v == 0 ? ins.fbConn1 : ins.fbConn2;
        const size_t count = (fb & 1) ? 2 : 1; // additive: the modulator sounds too
        for(size_t o = 0; o < count; ++o)
        {
            int64_t opOn, opOff;
            operatorTimes(ins.operators[v * 2 + o], opOn, opOff);
            on = later(on, opOn);
            off = later(off, opOff);
        }
    }
    onMs = toMs(on);
    offMs = toMs(off);
}

bool dmxFindGenmidiInWad(const std::vector<uint8_t> &wad, std::vector<uint8_t> &lump)
{
    if(wad.size() < 12 || (std::memcmp(wad.data(), "IWAD", 4) != 0
                           && std::memcmp(wad.data(), "PWAD", 4) != 0))
        return false;
    const uint32_t count = le32(&wad[4]);
    const uint32_t dir = le32(&wad[8]);
    // Checking dir first keeps the subtraction from wrapping, and dividing the remaining space by
    // the 16-byte entry size avoids an overflow in count * 16.
    if(dir > wad.size() || count > (wad.size() - dir) / 16)
        return false;
    for(uint32_t i = 0; i < count; ++i)
    {
        const uint8_t *e = &wad[dir + 16 * i];
        // The ninth byte keeps a terminator behind names that fill all eight characters.
        char name[9] = {0};
        std::memcpy(name, e + 8, 8);
        if(std::strcmp(name, "GENMIDI") != 0)
            continue;
        const uint32_t pos = le32(e), size = le32(e + 4);
        // The first entry with this name decides: a range outside the WAD ends the search and
        // leaves lump untouched.
        if(pos > wad.size() || size > wad.size() - pos)
            return false;
        lump.assign(wad.begin() + pos, wad.begin() + pos + size);
        return true;
    }
    return false;
}

FMBKFile *dmxToFmbk(const std::vector<uint8_t> &lump, std::string &error)
{
    // Comes to 8 + 175 * (36 + 32) = 11908 bytes. A longer lump is accepted and its tail ignored.
    const size_t need = sizeof(kDmxMagic) + kDmxCount * (kDmxRecord + kDmxNameSize);
    if(lump.size() < sizeof(kDmxMagic) || std::memcmp(lump.data(), kDmxMagic, sizeof(kDmxMagic)) != 0)
    {
        error = "not a DMX instrument bank (no \"#OPL_II#\" header)";
        return NULL;
    }
    if(lump.size() < need)
    {
        error = "DMX instrument bank is truncated";
        return NULL;
    }
    FMBKFile *file = FMBK_Init(1, 1);
    if(!file)
    {
        error = "out of memory";
        return NULL;
    }
    file->version = FMBK_LATEST_VERSION;
    file->volumeModel = kVolumeDmx;
    std::strncpy(file->banksMelodic[0].name, "DMX melodic", 32);
    std::strncpy(file->banksPercussion[0].name, "DMX percussion", 32);
    // Marks every key blank first. The loop below replaces whole entries, which clears the mark
    // just for the keys that have a record.
    for(size_t p = 0; p < 128; ++p)
        file->banksPercussion[0].ins[p].instFlags = FMBK_Ins_IsBlank;

    const uint8_t *records = lump.data() + sizeof(kDmxMagic);
    // The names form a table of their own behind all the records, in the same order.
    const uint8_t *names = records + kDmxCount * kDmxRecord;
    for(size_t i = 0; i < kDmxCount; ++i)
    {
        const bool drum = i >= 128;
        FMBKInstrument ins = dmxInstrument(records + i * kDmxRecord, names + i * kDmxNameSize, drum);
        // Record 128 lands on key 35 and the last one, 174, on key 81.
        if(drum)
            file->banksPercussion[0].ins[kFirstDrumKey + i - 128] = ins;
        else
            file->banksMelodic[0].ins[i] = ins;
    }
    return file;
}
