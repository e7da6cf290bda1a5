// SPDX-License-Identifier: MIT
// Instrument records and the bank store.
//
// The store is a chained hash map whose slots are allocated in blocks and
// never moved or freed while the map lives: notes keep pointers to the
// instruments they play, and real-time edits must not allocate once enough
// slots are reserved.
#ifndef KORVEL_BANK_HPP
#define KORVEL_BANK_HPP

#include <cstddef>
#include <cstdint>
#include <list>

#include "korvel_ptr.hpp"
#include "korvel.h"

namespace BanksDump { struct InstrumentEntry; }
struct FMBKInstrument;
struct FMBKFile;
class MIDIplay;
class OPL3;

// One two-operator voice, as the register values written to a chip channel.
struct OplTimbre
{
    // Registers 0x20, 0x60, 0x80, 0xE0 in bits 0-7, 8-15, 16-23, 24-31.
    uint32_t modulatorE862;
    uint32_t carrierE862;
    uint8_t modulator40;
    uint8_t carrier40;
    // Register 0xC0: feedback in bits 1-3, connection in bit 0.
    uint8_t feedConn;
    int8_t noteOffset;
};

enum OplInstFlags
{
    InstFlag_DoubleVoice = 0x01,
    InstFlag_Blank = 0x02,
    InstFlag_FourOp = 0x04,
    InstFlag_RhythmMask = 0x38,
    InstFlag_RM_BassDrum = 0x08,
    InstFlag_RM_Snare = 0x10,
    InstFlag_RM_TomTom = 0x18,
    InstFlag_RM_Cymbal = 0x20,
    InstFlag_RM_HiHat = 0x28,
    InstFlag_FixedNote = 0x40
};

// One instrument. Never stored in a file, so the layout is free.
struct OplInstMeta
{
    // The flags are reachable as OplInstMeta::InstFlag_* too.
    enum
    {
        InstFlag_DoubleVoice = ::InstFlag_DoubleVoice,
        InstFlag_Blank = ::InstFlag_Blank,
        InstFlag_FourOp = ::InstFlag_FourOp,
        InstFlag_RhythmMask = ::InstFlag_RhythmMask,
        InstFlag_RM_BassDrum = ::InstFlag_RM_BassDrum,
        InstFlag_RM_Snare = ::InstFlag_RM_Snare,
        InstFlag_RM_TomTom = ::InstFlag_RM_TomTom,
        InstFlag_RM_Cymbal = ::InstFlag_RM_Cymbal,
        InstFlag_RM_HiHat = ::InstFlag_RM_HiHat,
        InstFlag_FixedNote = ::InstFlag_FixedNote
    };

    OplTimbre timbres[2];
    // Note to play instead of the MIDI note; 0 plays the MIDI note, 128 or
    // more plays value - 128.
    uint8_t percussionKey;
    uint8_t flags;
    uint16_t keyOnMs;
    uint16_t keyOffMs;
    int8_t velocityOffset;
    // Detune of voice 2 in semitones (double-voice instruments).
    double voice2FineTune;
};

// Defaults of a bank set as a whole.
struct OplBankSetup
{
    int volumeModel = 1;   // driver model id (OplModelId), generic unless told
    bool deepTremolo = false;
    bool deepVibrato = false;
    bool scaleModulators = false;
    bool mt32Defaults = false; // MIDI channels start at volume 127, bend range 12
};

// Bank id: MSB * 256 + LSB, plus this for a percussion bank.
enum { kvlBankIdPercussion = 0x8000 };

template <class T>
class BasicBankMap
{
public:
    typedef size_t key_type;
    typedef T mapped_type;

    enum { hash_buckets = 256, minimum_allocation = 4 };

    struct Slot
    {
        Slot *next;
        Slot *prev;
        key_type key;
        T value;
    };

    // Laid out as the public KVL_Bank handle: bucket array, slot, bucket index.
    struct iterator
    {
        Slot **buckets;
        Slot *slot;
        size_t index;

        iterator() : buckets(NULL), slot(NULL), index(hash_buckets) {}
        iterator(Slot **b, Slot *s, size_t i) : buckets(b), slot(s), index(i) {}

        Slot &operator*() const { return *slot; }
        Slot *operator->() const { return slot; }

        iterator &operator++()
        {
            if(slot && slot->next)
            {
                slot = slot->next;
                return *this;
            }
            size_t i = index + 1;
            while(i < hash_buckets && !buckets[i])
                ++i;
            if(i < hash_buckets)
            {
                slot = buckets[i];
                index = i;
            }
            else
            {
                slot = NULL;
                index = hash_buckets;
            }
            return *this;
        }

        bool operator==(const iterator &o) const { return slot == o.slot && index == o.index; }
        bool operator!=(const iterator &o) const { return !(*this == o); }
    };

    BasicBankMap()
        : m_buckets(new Slot *[hash_buckets]()), m_freeslots(NULL), m_size(0), m_capacity(0)
    {}

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }

    static size_t bucketOf(key_type key)
    {
        return ((key & 0x7F) | ((key >> 8) << 7)) & 0xFF;
    }

    iterator begin() const
    {
        for(size_t i = 0; i < hash_buckets; ++i)
        {
            if(m_buckets[i])
                return iterator(m_buckets.get(), m_buckets[i], i);
        }
        return end();
    }

    iterator end() const { return iterator(m_buckets.get(), NULL, hash_buckets); }

    iterator find(key_type key) const
    {
        size_t index = bucketOf(key);
        for(Slot *s = m_buckets[index]; s; s = s->next)
        {
            if(s->key == key)
                return iterator(m_buckets.get(), s, index);
        }
        return end();
    }

    // Inserts a zeroed value when the key is absent; may allocate.
    T &operator[](key_type key)
    {
        iterator it = find(key);
        if(it != end())
            return it->value;
        if(!m_freeslots)
            reserve(m_capacity + minimum_allocation);
        return insertFromFree(key)->value;
    }

    // Inserts a zeroed value only when a slot is free; never allocates.
    // Returns end() when the key is absent and no slot is free.
    iterator insertNoAlloc(key_type key)
    {
        iterator it = find(key);
        if(it != end() || !m_freeslots)
            return it;
        Slot *s = insertFromFree(key);
        return iterator(m_buckets.get(), s, bucketOf(key));
    }

    // Ensures at least `count` slots in total. May throw std::bad_alloc, in
    // which case nothing changes.
    void reserve(size_t count)
    {
        if(count <= m_capacity)
            return;
        size_t grow = count - m_capacity;
        if(grow < minimum_allocation)
            grow = minimum_allocation;
        // The shared owner frees the block itself when its counter cannot
        // be allocated.
        Korvel_SPtrArray<Slot> block(new Slot[grow]);
        m_allocations.push_back(block);
        m_capacity += grow;
        // Push in reverse so the block's first slot is handed out first.
        for(size_t i = grow; i-- > 0;)
        {
            Slot &s = block[i];
            s.value = T();
            s.key = 0;
            pushFree(&s);
        }
    }

    // True when `it` names a slot that is linked in this map at its bucket.
    bool isValid(const iterator &it) const
    {
        if(it.buckets != m_buckets.get() || !it.slot || it.index >= hash_buckets)
            return false;
        for(Slot *s = m_buckets[it.index]; s; s = s->next)
        {
            if(s == it.slot)
                return true;
        }
        return false;
    }

    void erase(iterator it)
    {
        Slot *s = it.slot;
        if(!s)
            return;
        unlink(s, it.index);
        s->value = T();
        pushFree(s);
        --m_size;
    }

    // Every bank goes back to the free list; the capacity stays.
    void clear()
    {
        for(size_t i = 0; i < hash_buckets; ++i)
        {
            while(m_buckets[i])
            {
                Slot *s = m_buckets[i];
                unlink(s, i);
                s->value = T();
                pushFree(s);
            }
        }
        m_size = 0;
    }

private:
    void pushFree(Slot *s)
    {
        s->prev = NULL;
        s->next = m_freeslots;
        if(m_freeslots)
            m_freeslots->prev = s;
        m_freeslots = s;
    }

    Slot *popFree()
    {
        Slot *s = m_freeslots;
        m_freeslots = s->next;
        if(m_freeslots)
            m_freeslots->prev = NULL;
        s->next = NULL;
        return s;
    }

    Slot *insertFromFree(key_type key)
    {
        Slot *s = popFree();
        size_t index = bucketOf(key);
        s->key = key;
        s->value = T();
        s->prev = NULL;
        s->next = m_buckets[index];
        if(s->next)
            s->next->prev = s;
        m_buckets[index] = s;
        ++m_size;
        return s;
    }

    void unlink(Slot *s, size_t index)
    {
        if(s->prev)
            s->prev->next = s->next;
        else
            m_buckets[index] = s->next;
        if(s->next)
            s->next->prev = s->prev;
        s->next = NULL;
        s->prev = NULL;
    }

    BasicBankMap(const BasicBankMap &);
    BasicBankMap &operator=(const BasicBankMap &);

    Korvel_SPtrArray<Slot *> m_buckets;
    std::list<Korvel_SPtrArray<Slot> > m_allocations;
    Slot *m_freeslots;
    size_t m_size;
    size_t m_capacity;
};

// Detune of voice 2 in semitones from the signed 1/64-semitone byte of bank
// files and the embedded database: an arithmetic shift on the sum, so the
// result lies in -2.0 .. 1.96875 (7 gives 0.09375).
double kvlDetuneToFineTune(int detune);

// Embedded database entry into an instrument. Voices whose operators are
// missing are left as they were.
void kvlFromInstrument(const BanksDump::InstrumentEntry &in, OplInstMeta &out);
// FMBK file record into an instrument (as the bank loader fills the store).
void kvlFromFmbkInstrument(const FMBKInstrument &in, OplInstMeta &out);
// Public record <-> instrument.
void cvt_KVLI_to_FMIns(OplInstMeta &out, const KVL_Instrument &in);
void cvt_FMIns_to_KVLI(KVL_Instrument &out, const OplInstMeta &in);

// The bank functions of the public interface over one chip manager's store;
// the kvl_ functions forward to these. A KVL_Bank handle is checked against
// the store before use, so a stale handle is refused instead of followed.
// No store ever needs more slots than there are distinct bank ids.
enum { kvlMaxBankSlots = 0x18000 };
int kvlBankReserve(OPL3 &synth, unsigned count);
int kvlBankGet(OPL3 &synth, const KVL_BankId *id, int flags, KVL_Bank *bank);
int kvlBankGetId(OPL3 &synth, const KVL_Bank *bank, KVL_BankId *id);
int kvlBankRemove(OPL3 &synth, KVL_Bank *bank);
int kvlBankFirst(OPL3 &synth, KVL_Bank *bank);
int kvlBankNext(OPL3 &synth, KVL_Bank *bank);
int kvlBankGetInstrument(OPL3 &synth, const KVL_Bank *bank, unsigned index, KVL_Instrument *ins);
int kvlBankSetInstrument(OPL3 &synth, KVL_Bank *bank, unsigned index, const KVL_Instrument *ins);
int kvlBankLoadEmbedded(OPL3 &synth, KVL_Bank *bank, int num);
// Replaces the store and the bank setup with a loaded bank file, marks the
// store as not embedded and drops the patch caches.
void kvlBankLoadFmbk(OPL3 &synth, const FMBKFile &file);
// Error text of the bank loader for an FMBK error code.
const char *kvlFmbkErrorText(int code);
// Number of embedded bank sets.
size_t kvlEmbeddedBanksCount();

#endif // KORVEL_BANK_HPP
