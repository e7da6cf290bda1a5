// SPDX-License-Identifier: MIT
// The one interface every emulated chip is reached through, and the
// core-independent part: output-rate bookkeeping, the linear resampler from
// the chips' native 49716 Hz. Buffered and bulk generation live in host/.
#ifndef KORVEL_OPL_CHIP_BASE_H
#define KORVEL_OPL_CHIP_BASE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/resample_kernel.h"

enum
{
    CHIPTYPE_OPL3 = 0,
    CHIPTYPE_OPL2 = 1,
    CHIPTYPE_ESFM = 2
};

// Native sample rate of every OPL chip: 14.31818 MHz / 288.
static const uint32_t kOplNativeRate = 49716;

// Lowest output rate that gives a resampler step above 0 (rate * 1024 / 49716 >= 1).
static const uint32_t kOplMinOutputRate = 49;
// Highest output rate whose step keeps the interpolation products
// (sample x step, at most 32768 x 65535) inside signed 32 bits.
static const uint32_t kOplMaxOutputRate = 3181823;

class OPLChipBase
{
public:
    enum { nativeRate = 49716 };

protected:
    uint32_t m_id;
    uint32_t m_rate;

public:
    OPLChipBase() : m_id(0), m_rate(44100) {}
    virtual ~OPLChipBase() {}

    uint32_t chipId() const { return m_id; }
    void setChipId(uint32_t id) { m_id = id; }

    virtual bool canRunAtPcmRate() const = 0;
    virtual bool isRunningAtPcmRate() const = 0;
    virtual bool setRunningAtPcmRate(bool r) = 0;
    virtual void setRate(uint32_t rate) = 0;
    virtual uint32_t effectiveRate() const = 0;
    virtual void reset() = 0;
    virtual void writeReg(uint16_t addr, uint8_t data) = 0;
    // Continuous pan position of one channel (0 left .. 127 right).
    virtual void writePan(uint16_t addr, uint8_t data) { (void)addr; (void)data; }

    virtual void nativePreGenerate() = 0;
    virtual void nativePostGenerate() = 0;
    virtual void nativeGenerate(int16_t *frame) = 0;
    virtual void resampledGenerate(int32_t *frame) = 0;

    // Bulk variants: interleaved left, right.
    virtual void generate(int16_t *output, size_t frames) = 0;        // clamped to 16 bits
    virtual void generateAndMix(int16_t *output, size_t frames) = 0;  // sums clamped
    virtual void generate32(int32_t *output, size_t frames) = 0;      // unclamped
    virtual void generateAndMix32(int32_t *output, size_t frames) = 0;// wrap-around sums

    virtual const char *emulatorName() = 0;
    virtual int chipType() = 0;
    virtual bool hasFullPanning() = 0;

private:
    OPLChipBase(const OPLChipBase &);
    OPLChipBase &operator=(const OPLChipBase &);
};

// Everything but the core. T is the binding itself, so the per-frame calls
// below bind statically.
template <class T>
class OPLChipBaseT : public OPLChipBase
{
public:
    OPLChipBaseT()
        : m_runningAtPcmRate(false), m_sampleCounter(0), m_divider(KvlRatioDivider::forRatio(908))
    {
        m_oldSamples[0] = m_oldSamples[1] = 0;
        m_samples[0] = m_samples[1] = 0;
    }

    bool isRunningAtPcmRate() const override { return m_runningAtPcmRate; }

    bool setRunningAtPcmRate(bool r) override
    {
        if(r == m_runningAtPcmRate)
            return true;
        if(r && !static_cast<const T *>(this)->canRunAtPcmRate())
            return false;
        m_runningAtPcmRate = r;
        static_cast<T *>(this)->setRate(m_rate);
        return true;
    }

    // Bindings call this first from their own setRate, then restart the core.
    void setRate(uint32_t rate) override
    {
        uint32_t oldRate = m_rate;
        m_rate = rate;
        clearResampler();
        if(rate != oldRate)
        {
            m_divider = KvlRatioDivider::forRatio(computeRateRatio(rate));
        }
    }

    uint32_t effectiveRate() const override
    {
        return m_runningAtPcmRate ? m_rate : (uint32_t)nativeRate;
    }

    void reset() override { clearResampler(); }

    void nativePreGenerate() override {}
    void nativePostGenerate() override {}

    // floor(rate * 1024 / 49716) in 64 bits, kept within 1..65535 so the
    // resampler loop always ends and its products never overflow.
    static int32_t computeRateRatio(uint32_t rate)
    {
        uint64_t r = ((uint64_t)rate * 1024u) / (uint64_t)nativeRate;
        if(r < 1)
            r = 1;
        if(r > 65535)
            r = 65535;
        return (int32_t)r;
    }

    int32_t rateRatio() const { return m_divider.ratio; }

    // The interpolated frame between the last two native frames.
    int32_t interpolate(int32_t older, int32_t newer, int32_t counter) const
    {
        return m_divider.divide(older * (m_divider.ratio - counter) + newer * counter);
    }

    void resampledGenerate(int32_t *output) override
    {
        T *self = static_cast<T *>(this);
        if(m_runningAtPcmRate)
        {
            int16_t in[2];
            self->nativeGenerate(in);
            output[0] = (int32_t)in[0];
            output[1] = (int32_t)in[1];
            return;
        }

        int32_t samplecnt = m_sampleCounter;
        const int32_t rateratio = m_divider.ratio;
        while(samplecnt >= rateratio)
        {
            m_oldSamples[0] = m_samples[0];
            m_oldSamples[1] = m_samples[1];
            int16_t buffer[2];
            self->nativeGenerate(buffer);
            m_samples[0] = buffer[0];
            m_samples[1] = buffer[1];
            samplecnt -= rateratio;
        }
        output[0] = interpolate(m_oldSamples[0], m_samples[0], samplecnt);
        output[1] = interpolate(m_oldSamples[1], m_samples[1], samplecnt);
        m_sampleCounter = samplecnt + 1024;
    }

    void generate(int16_t *output, size_t frames) override
    {
        T *self = static_cast<T *>(this);
        self->nativePreGenerate();
        for(size_t i = 0; i < frames; ++i)
        {
            int32_t f[2];
            self->resampledGenerate(f);
            output[0] = clamp16(f[0]);
            output[1] = clamp16(f[1]);
            output += 2;
        }
        self->nativePostGenerate();
    }

    void generateAndMix(int16_t *output, size_t frames) override
    {
        T *self = static_cast<T *>(this);
        self->nativePreGenerate();
        for(size_t i = 0; i < frames; ++i)
        {
            int32_t f[2];
            self->resampledGenerate(f);
            output[0] = clamp16((int32_t)output[0] + f[0]);
            output[1] = clamp16((int32_t)output[1] + f[1]);
            output += 2;
        }
        self->nativePostGenerate();
    }

    void generate32(int32_t *output, size_t frames) override
    {
        T *self = static_cast<T *>(this);
        self->nativePreGenerate();
        for(size_t i = 0; i < frames; ++i)
        {
            self->resampledGenerate(output);
            output += 2;
        }
        self->nativePostGenerate();
    }

    void generateAndMix32(int32_t *output, size_t frames) override
    {
        T *self = static_cast<T *>(this);
        self->nativePreGenerate();
        for(size_t i = 0; i < frames; ++i)
        {
            int32_t f[2];
            self->resampledGenerate(f);
            // Plain 32-bit addition; clamping happens once, at conversion.
            output[0] = (int32_t)((uint32_t)output[0] + (uint32_t)f[0]);
            output[1] = (int32_t)((uint32_t)output[1] + (uint32_t)f[1]);
            output += 2;
        }
        self->nativePostGenerate();
    }

protected:
    void clearResampler()
    {
        m_oldSamples[0] = m_oldSamples[1] = 0;
        m_samples[0] = m_samples[1] = 0;
        m_sampleCounter = 0;
    }

    static int16_t clamp16(int32_t v)
    {
        return (int16_t)(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }

    bool m_runningAtPcmRate;
    int32_t m_oldSamples[2];
    int32_t m_samples[2];
    int32_t m_sampleCounter;
    KvlRatioDivider m_divider; // by the rate ratio
};

#endif // KORVEL_OPL_CHIP_BASE_H
