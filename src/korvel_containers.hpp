// SPDX-License-Identifier: MIT
// The engine's containers: a linked list over a pool allocated once, and
// an array without spare capacity. Neither allocates while notes play.
#ifndef KORVEL_CONTAINERS_HPP
#define KORVEL_CONTAINERS_HPP

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

// One cell of a pl_list: links and a value.
template <class T>
struct pl_cell
{
    // Null in the first element and in free cells. In the end cell it names the last element, or
    // null when the list is empty.
    pl_cell *prev;
    // Leads to the next element, with the last one pointing to the end cell. In a free cell the
    // same field chains the free list.
    pl_cell *next;
    T value;
};

template <class T>
struct pl_iterator
{
    pl_cell<T> *cell;

    // The default is a null cell, which is not the end() of any list and must not be dereferenced
    // or stepped.
    explicit pl_iterator(pl_cell<T> *c = nullptr) : cell(c) {}
    T &operator*() const { return cell->value; }
    T *operator->() const { return &cell->value; }
    bool operator==(const pl_iterator &o) const { return cell == o.cell; }
    bool operator!=(const pl_iterator &o) const { return cell != o.cell; }
    pl_iterator &operator++() { cell = cell->next; return *this; }
    // Stepping back from end() gives the last element; stepping back from the first gives a null
    // cell, so compare with begin() before moving.
    pl_iterator &operator--() { cell = cell->prev; return *this; }
    pl_iterator next() const { return pl_iterator(cell->next); }
};

// Doubly linked list over a pool of cells allocated once: inserting and
// erasing never allocate. Callers check size() < capacity() before inserting.
template <class T>
class pl_list
{
public:
    using iterator = pl_iterator<T>;

    // A capacity of zero allocates nothing, and the list is then both empty and full. The first
    // link aims at the embedded end cell, so begin() equals end() from the start.
    explicit pl_list(size_t capacity = 0)
        : m_size(0), m_capacity(0), m_cells(nullptr), m_first(&m_endCell), m_free(nullptr), m_cellsOwned(false)
    {
        initEndCell();
        if(capacity)
            reserveCells(capacity);
    }

    ~pl_list() { freeCells(); }

    pl_list(const pl_list &other)
        : m_size(0), m_capacity(0), m_cells(nullptr), m_first(&m_endCell), m_free(nullptr), m_cellsOwned(false)
    {
        initEndCell();
        // Takes the source's capacity rather than its size, so the copy has the same room for
        // later inserts.
        reserveCells(other.m_capacity);
        copyElementsFrom(other);
    }

    pl_list(pl_list &&other) noexcept
        : m_size(0), m_capacity(0), m_cells(nullptr), m_first(&m_endCell), m_free(nullptr), m_cellsOwned(false)
    {
        initEndCell();
        takeFrom(other);
    }

    pl_list &operator=(const pl_list &other)
    {
        if(this == &other)
            return *this;
        // The present pool is kept when the elements fit. With capacity 4, a source of 6 elements
        // and capacity 8 brings a new pool of 8; a source of 3 leaves it at 4.
        if(m_capacity < other.m_size)
        {
            freeCells();
            reserveCells(other.m_capacity);
        }
        copyElementsFrom(other);
        return *this;
    }

    pl_list &operator=(pl_list &&other) noexcept
    {
        if(this == &other)
            return *this;
        // The own pool has to go first, because takeFrom overwrites the pointer to it.
        freeCells();
        takeFrom(other);
        return *this;
    }

    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    bool full() const { return m_size >= m_capacity; }

    iterator begin() const { return iterator(m_first); }
    // The cast lets a const list hand out the ordinary iterator type; constness of the list does
    // not protect its elements.
    iterator end() const { return iterator(const_cast<pl_cell<T> *>(&m_endCell)); }
    // Needs a non-empty list: otherwise this is the end cell's value, which is no element.
    T &front() const { return m_first->value; }

    void clear()
    {
        m_size = 0;
        m_first = &m_endCell;
        m_endCell.prev = nullptr;
        m_free = nullptr;
        // Walks backwards so that the free list starts at cell 0 and inserts then use the pool in
        // memory order. The cost follows the capacity, not the number of elements.
        for(size_t i = m_capacity; i-- > 0;)
        {
            pl_cell<T> &c = m_cells[i];
            c.value = T();
            c.prev = nullptr;
            c.next = m_free;
            m_free = &c;
        }
    }

    // Links a pooled cell before pos; throws only when the pool is exhausted.
    iterator insert(iterator pos, const T &value)
    {
        pl_cell<T> *cell = m_free;
        if(!cell)
            throw std::bad_alloc();
        m_free = cell->next;
        pl_cell<T> *at = pos.cell;
        cell->next = at;
        cell->prev = at->prev;
        // Without a predecessor the new cell becomes the first, which the test on m_first below
        // takes care of. The same steps serve an empty list, where pos is the end cell.
        if(at->prev)
            at->prev->next = cell;
        at->prev = cell;
        if(at == m_first)
            m_first = cell;
        cell->value = value;
        ++m_size;
        return iterator(cell);
    }

    iterator push_back(const T &value) { return insert(end(), value); }

    iterator erase(iterator pos)
    {
        pl_cell<T> *cell = pos.cell;
        // Saved before the cell joins the free list, which reuses the field. pos must be a live
        // element and not end(), whose next is null.
        pl_cell<T> *next = cell->next;
        if(cell->prev)
            cell->prev->next = next;
        next->prev = cell->prev;
        if(cell == m_first)
            m_first = next;
        // Resets the value at once, so what it held is released now and not when the cell is used
        // again.
        cell->value = T();
        cell->prev = nullptr;
        cell->next = m_free;
        // The freed cell is the next one handed out, so an old iterator to it may soon show a
        // different element.
        m_free = cell;
        --m_size;
        return iterator(next);
    }

private:
    size_t m_size;
    size_t m_capacity;
    pl_cell<T> *m_cells;
    pl_cell<T> *m_first;
    pl_cell<T> *m_free;
    // Part of the list object itself, so its address changes with the list; takeFrom has to repair
    // the links that lead to it. It also makes a default constructor necessary for T.
    pl_cell<T> m_endCell;
    bool m_cellsOwned;

    void initEndCell()
    {
        m_endCell.prev = nullptr;
        m_endCell.next = nullptr;
    }

    void reserveCells(size_t capacity)
    {
        // Comes before the other fields are set: if it throws, the list remains empty with no
        // pool.
        m_cells = new pl_cell<T>[capacity];
        m_capacity = capacity;
        m_cellsOwned = true;
        clear();
    }

    void freeCells()
    {
        if(m_cellsOwned)
            delete[] m_cells;
        m_cells = nullptr;
        m_capacity = 0;
        m_size = 0;
        // Restores the state of a list built with no capacity, so the object can take a new pool
        // or be destroyed.
        m_first = &m_endCell;
        m_endCell.prev = nullptr;
        m_free = nullptr;
        m_cellsOwned = false;
    }

    void copyElementsFrom(const pl_list &other)
    {
        // Empties the target first, so copying a list onto itself would lose the elements;
        // operator= rules that out beforehand.
        clear();
        for(iterator it = other.begin(); it != other.end(); ++it)
        {
            if(full())
                break;
            push_back(*it);
        }
    }

    // Adopts other's pool; the end cell is embedded, so its links are re-aimed.
    void takeFrom(pl_list &other)
    {
        m_size = other.m_size;
        m_capacity = other.m_capacity;
        m_cells = other.m_cells;
        m_free = other.m_free;
        m_cellsOwned = other.m_cellsOwned;
        // An empty source points at its own end cell, which does not move along, so the address
        // must be replaced by this list's.
        if(other.m_first == &other.m_endCell)
            m_first = &m_endCell;
        else
            m_first = other.m_first;
        // The last element still links to the other list's end cell and is re-aimed here. The
        // cells themselves stay in place, so iterators to elements remain usable after a move.
        m_endCell.prev = other.m_endCell.prev;
        if(m_endCell.prev)
            m_endCell.prev->next = &m_endCell;
        // Leaves the source empty with no pool, so its destructor does not delete the cells a
        // second time.
        other.m_cells = nullptr;
        other.m_cellsOwned = false;
        other.m_capacity = 0;
        other.m_size = 0;
        other.m_free = nullptr;
        other.m_first = &other.m_endCell;
        other.m_endCell.prev = nullptr;
    }
};

// The engine's array: malloc'd storage without spare capacity.
template <class T, bool OwnsResources = true>
class kvl_array
{
public:
    kvl_array() : m_data(nullptr), m_size(0) {}
    ~kvl_array() { clear(); }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T *data() const { return m_data; }
    T &operator[](size_t i) const { return m_data[i]; }
    T *begin() const { return m_data; }
    T *end() const { return m_data + m_size; }

    void clear()
    {
        for(size_t i = 0; i < m_size; ++i)
            m_data[i].~T();
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
    }

    void resize_fill(size_t n, const T &value)
    {
        // Destroys the old elements first, so value must not refer to one of them.
        clear();
        if(n == 0)
            return;
        m_data = allocate(n);
        // m_size grows with each finished element, so if a constructor throws, clear() destroys
        // exactly those that exist.
        for(; m_size < n; ++m_size)
            new(&m_data[m_size]) T();
        for(size_t i = 0; i < n; ++i)
            m_data[i] = value;
    }

    // Grows to n elements; existing ones are moved, new ones default-made.
    void expand(size_t n)
    {
        // Never shrinks; a smaller or equal n leaves elements and pointers as they are.
        if(n <= m_size)
            return;
        T *storage = allocate(n);
        for(size_t i = 0; i < m_size; ++i)
        {
            // Storage is raw, so each element is built in place by moving and its source
            // destroyed. Growing from 2 to 4 moves 0 and 1 and makes 2 and 3 below; pointers into
            // the old storage become invalid.
            new(&storage[i]) T(std::move(m_data[i]));
            m_data[i].~T();
        }
        std::free(m_data);
        m_data = storage;
        for(; m_size < n; ++m_size)
            new(&m_data[m_size]) T();
    }

private:
    T *m_data;
    size_t m_size;

    static T *allocate(size_t n)
    {
        void *p = std::malloc(n * sizeof(T));
        if(!p)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }

public:
    // Two arrays sharing one block would destroy and free it twice, so copying is ruled out.
    kvl_array(const kvl_array &) = delete;
    kvl_array &operator=(const kvl_array &) = delete;
};

#endif // KORVEL_CONTAINERS_HPP
