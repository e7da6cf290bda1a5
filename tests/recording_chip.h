// SPDX-License-Identifier: MIT
// A chip core that makes no sound and logs everything written to it, so tests
// can check register sequences. Install it with
//   RecordingLog log;  opl.setChipFactory(&RecordingChip::create, &log);
// Every chip made by that factory appends to the same log.
#ifndef KORVEL_TESTS_RECORDING_CHIP_H
#define KORVEL_TESTS_RECORDING_CHIP_H

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>
#include "chips/opl_chip_base.h"

struct RecordedWrite
{
    uint32_t chip;
    uint16_t reg;
    uint8_t value;

    bool operator==(const RecordedWrite &o) const
    {
        return chip == o.chip && reg == o.reg && value == o.value;
    }
    bool operator!=(const RecordedWrite &o) const { return !(*this == o); }
};

inline std::ostream &operator<<(std::ostream &os, const RecordedWrite &w)
{
    char buf[40];
    std::snprintf(buf, sizeof(buf), "{chip %u, 0x%03X = 0x%02X}",
                  (unsigned)w.chip, (unsigned)w.reg, (unsigned)w.value);
    return os << buf;
}

struct RecordedPan
{
    uint32_t chip;
    uint16_t channel;
    uint8_t pan;

    bool operator==(const RecordedPan &o) const
    {
        return chip == o.chip && channel == o.channel && pan == o.pan;
    }
};

inline std::ostream &operator<<(std::ostream &os, const RecordedPan &p)
{
    return os << "{chip " << p.chip << ", pan ch 0x" << std::hex << p.channel
              << std::dec << " = " << (unsigned)p.pan << "}";
}

// Shared by all chips of one factory: what they report and what they saw.
struct RecordingLog
{
    // Behaviour of chips created from now on.
    int chipType = CHIPTYPE_OPL3;
    bool fullPanning = false;
    bool pcmRateCapable = true;

    std::vector<RecordedWrite> writes;
    std::vector<RecordedPan> pans;
    std::vector<uint32_t> setRateCalls;   // rates, in call order
    int created = 0;
    int destroyed = 0;
    int lastEmulator = -1;

    void clear()
    {
        writes.clear();
        pans.clear();
        setRateCalls.clear();
    }

    // Writes to one chip, in order.
    std::vector<RecordedWrite> writesTo(uint32_t chip) const
    {
        std::vector<RecordedWrite> out;
        for(const RecordedWrite &w : writes)
            if(w.chip == chip)
                out.push_back(w);
        return out;
    }

    bool anyWriteAtOrAbove(uint16_t reg) const
    {
        for(const RecordedWrite &w : writes)
            if(w.reg >= reg)
                return true;
        return false;
    }
};

class RecordingChip final : public OPLChipBaseT<RecordingChip>
{
public:
    explicit RecordingChip(RecordingLog *log)
        : m_log(log), m_type(log->chipType), m_fullPanning(log->fullPanning),
          m_pcmCapable(log->pcmRateCapable)
    {
        ++m_log->created;
    }
    ~RecordingChip() override { ++m_log->destroyed; }

    // OPL3::ChipFactory signature; userData is the RecordingLog.
    static OPLChipBase *create(int emulator, void *userData)
    {
        RecordingLog *log = static_cast<RecordingLog *>(userData);
        log->lastEmulator = emulator;
        return new RecordingChip(log);
    }

    bool canRunAtPcmRate() const override { return m_pcmCapable; }
    void setRate(uint32_t rate) override
    {
        OPLChipBaseT<RecordingChip>::setRate(rate);
        m_log->setRateCalls.push_back(rate);
    }
    void writeReg(uint16_t addr, uint8_t data) override
    {
        m_log->writes.push_back(RecordedWrite{chipId(), addr, data});
    }
    void writePan(uint16_t addr, uint8_t data) override
    {
        m_log->pans.push_back(RecordedPan{chipId(), addr, data});
    }
    void nativeGenerate(int16_t *frame) override { frame[0] = frame[1] = 0; }
    const char *emulatorName() override { return "Recording"; }
    int chipType() override { return m_type; }
    bool hasFullPanning() override { return m_fullPanning; }

private:
    RecordingLog *m_log;
    int m_type;
    bool m_fullPanning;
    bool m_pcmCapable;
};

#endif // KORVEL_TESTS_RECORDING_CHIP_H
