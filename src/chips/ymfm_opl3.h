// Id 8, "YMFM OPL3": korvel's fast core behind a write queue, as ymfm is
// driven: register writes reach the chip one per native frame, in order.
#ifndef KORVEL_YMFM_OPL3_H
#define KORVEL_YMFM_OPL3_H

#include "opl_chip_base.h"
#include "opl3_fast/bulk_generate.h"
#include "opl3_fast/opl3_fast.h"

// Ring of pending register writes. When it is full the oldest pending write
// is applied at once, so nothing is lost and the order is kept.
template <class Core>
class KvlWriteQueueT
{
public:
    enum { capacity = 2048 };

    KvlWriteQueueT() : m_head(0), m_count(0) {}

    void clear() { m_head = m_count = 0; }
    uint32_t pending() const { return m_count; }

    void push(Core &core, uint16_t addr, uint8_t value)
    {
        if(m_count == capacity)
            applyOne(core);
        Entry &e = m_ring[(m_head + m_count) & (capacity - 1)];
        e.addr = addr;
        e.value = value;
        ++m_count;
    }

    // Applies the oldest pending write, if any.
    void applyOne(Core &core)
    {
        if(!m_count)
            return;
        const Entry &e = m_ring[m_head];
        m_head = (m_head + 1) & (capacity - 1);
        --m_count;
        core.writeReg(e.addr, e.value);
    }

private:
    struct Entry
    {
        uint16_t addr;
        uint8_t value;
    };
    Entry m_ring[capacity];
    uint32_t m_head;
    uint32_t m_count;
};

typedef KvlWriteQueueT<Opl3Fast> KvlWriteQueue;

class YmFmOPL3 final : public KvlBulkGenerateT<YmFmOPL3>
{
public:
    YmFmOPL3();
    ~YmFmOPL3() override;

    bool canRunAtPcmRate() const override { return false; }
    void setRate(uint32_t rate) override;
    void reset() override;
    void writeReg(uint16_t addr, uint8_t data) override;
    void nativeGenerate(int16_t *frame) override;
    // Equal to `frames` calls of nativeGenerate.
    void nativeGenerateBlock(int16_t *output, size_t frames);
    const char *emulatorName() override;
    int chipType() override { return CHIPTYPE_OPL3; }
    bool hasFullPanning() override { return false; }

    uint32_t pendingWrites() const { return m_queue.pending(); }

private:
    void restartCore();

    Opl3Fast m_core; // owned by value: no allocation that could fail
    KvlWriteQueue m_queue;
};

#endif
