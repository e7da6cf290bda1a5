// SPDX-License-Identifier: MIT
// Ring of pending register writes, for bindings that hand the chip one write
// per native frame. When it is full the oldest pending write is applied at
// once, so nothing is lost and the order is kept.
#ifndef KORVEL_WRITE_QUEUE_H
#define KORVEL_WRITE_QUEUE_H

#include <cstdint>

// Core needs writeReg(uint16_t addr, uint8_t value).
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

#endif
