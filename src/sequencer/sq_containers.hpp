// SPDX-License-Identifier: MIT
// Storage of the sequencer: a growable array over malloc'ed storage and a
// linked list of rows whose nodes never move once appended.
#ifndef KORVEL_SQ_CONTAINERS_HPP
#define KORVEL_SQ_CONTAINERS_HPP

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// Growable array. Owning = false: plain records, moved and copied bytewise.
// Owning = true: elements with resources of their own; they are constructed
// and destroyed one by one, but still relocated bytewise (none of them
// points into itself). Every growing operation reports allocation failure
// by returning false and leaves the array as it was.
template <class T, bool Owning>
class miditrack_arr
{
public:
    T *data_;
    size_t size_;
    size_t capacity_;

    miditrack_arr() : data_(NULL), size_(0), capacity_(0) {}
    virtual ~miditrack_arr() { release(); }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T *data() { return data_; }
    const T *data() const { return data_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T &back() { return data_[size_ - 1]; }

    // Capacity of at least n elements (never shrinks).
    bool reserve(size_t n)
    {
        if(n <= capacity_)
            return true;
        if(n > ((size_t)-1) / sizeof(T))
            return false;
        void *p = std::realloc(static_cast<void *>(data_), n * sizeof(T));
        if(!p)
            return false;
        data_ = static_cast<T *>(p);
        capacity_ = n;
        return true;
    }

    // New elements are zero-filled (plain) or default-constructed (owning).
    bool resize(size_t n)
    {
        if(n == 0)
        {
            release();
            return true;
        }
        if(n < size_)
        {
            destroyRange(n, size_);
            size_ = n;
            return true;
        }
        if(!reserve(n))
            return false;
        initRange(size_, n);
        size_ = n;
        return true;
    }

    // Appends a copy; storage grows by `step` elements at a time.
    bool push_back(const T &v, size_t step = 4096)
    {
        if(size_ + 1 >= capacity_)
        {
            if(step == 0 || capacity_ > ((size_t)-1) - step)
                return false;
            if(!reserve(capacity_ + step))
                return false;
        }
        if(Owning)
            new(static_cast<void *>(data_ + size_)) T(v);
        else
            std::memcpy(static_cast<void *>(data_ + size_), static_cast<const void *>(&v), sizeof(T));
        ++size_;
        return true;
    }

    // Size 0, storage kept.
    void clear()
    {
        destroyRange(0, size_);
        size_ = 0;
    }

    // Size 0, storage freed.
    void release()
    {
        clear();
        std::free(static_cast<void *>(data_));
        data_ = NULL;
        capacity_ = 0;
    }

    void swap(miditrack_arr &o)
    {
        T *d = data_; data_ = o.data_; o.data_ = d;
        size_t s = size_; size_ = o.size_; o.size_ = s;
        size_t c = capacity_; capacity_ = o.capacity_; o.capacity_ = c;
    }

private:
    miditrack_arr(const miditrack_arr &);
    miditrack_arr &operator=(const miditrack_arr &);

    void initRange(size_t from, size_t to)
    {
        if(Owning)
        {
            for(size_t i = from; i < to; ++i)
                new(static_cast<void *>(data_ + i)) T();
        }
        else if(to > from)
            std::memset(static_cast<void *>(data_ + from), 0, (to - from) * sizeof(T));
    }

    void destroyRange(size_t from, size_t to)
    {
        if(!Owning)
            return;
        for(size_t i = from; i < to; ++i)
            data_[i].~T();
    }
};

// Doubly linked list of plain records (track rows); a node never moves.
// Nodes come from blocks of growing size: a dense song holds a row for
// every few bytes of its file, and one allocation per row cost a malloc
// header each.
template <class T>
class TrackQueueList_t
{
public:
    struct Node
    {
        Node *prev;
        Node *next;
        T value;
    };

    Node *first;
    Node *last;
    size_t count;

    TrackQueueList_t() : first(NULL), last(NULL), count(0), blocks(NULL), blockUsed(0), blockSize(0) {}
    ~TrackQueueList_t() { clear(); }

    bool empty() const { return count == 0; }
    size_t size() const { return count; }

    bool push_back(const T &v)
    {
        Node *n = allocNode();
        if(!n)
            return false;
        std::memset(static_cast<void *>(n), 0, sizeof(Node));
        std::memcpy(static_cast<void *>(&n->value), static_cast<const void *>(&v), sizeof(T));
        n->prev = last;
        if(last)
            last->next = n;
        else
            first = n;
        last = n;
        ++count;
        return true;
    }

    void clear()
    {
        while(blocks)
        {
            Block *next = blocks->next;
            std::free(blocks);
            blocks = next;
        }
        blockUsed = blockSize = 0;
        first = last = NULL;
        count = 0;
    }

private:
    struct Block
    {
        Block *next;
        Node nodes[1];
    };

    Block *blocks; // newest first
    size_t blockUsed;
    size_t blockSize;

    Node *allocNode()
    {
        if(blockUsed == blockSize)
        {
            // 2 nodes first (many tracks hold little), doubling up to 4096.
            size_t n = blockSize ? (blockSize < 4096 ? blockSize * 2 : 4096) : 2;
            Block *b = static_cast<Block *>(std::malloc(sizeof(Block) + (n - 1) * sizeof(Node)));
            if(!b)
                return NULL;
            b->next = blocks;
            blocks = b;
            blockSize = n;
            blockUsed = 0;
        }
        return &blocks->nodes[blockUsed++];
    }

    TrackQueueList_t(const TrackQueueList_t &);
    TrackQueueList_t &operator=(const TrackQueueList_t &);
};

#endif // KORVEL_SQ_CONTAINERS_HPP
