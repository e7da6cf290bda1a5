// SPDX-License-Identifier: MIT
// The library's own owning pointers: a unique owner and reference-counted
// owners of one object or of an array, each deleting through a deleter type.
#ifndef KORVEL_PTR_HPP
#define KORVEL_PTR_HPP

#include <cstddef>

// The owning pointers below build a fresh deleter for each deletion, so a deleter must be
// default-constructible and cannot carry state from one call to the next.
template <class T>
struct KORVEL_DefaultDelete
{
    void operator()(T *x) { delete x; }
};

// Memory from new[] must go back through delete[], so array owners take this deleter instead of
// the default one.
template <class T>
struct KORVEL_DefaultArrayDelete
{
    void operator()(T *x) { delete[] x; }
};

template <class T, class Deleter = KORVEL_DefaultDelete<T> >
class Korvel_UPtr
{
    T *m_p;
public:
    explicit Korvel_UPtr(T *p = NULL) : m_p(p) {}
    ~Korvel_UPtr() { reset(); }

    // Passing the pointer already held does nothing, so the object is not deleted while it is
    // still owned. Otherwise the old object is deleted before the new pointer is stored.
    void reset(T *p = NULL)
    {
        if(p != m_p)
        {
            if(m_p)
            {
                Deleter del;
                del(m_p);
            }
            m_p = p;
        }
    }

    // Gives up ownership without deleting: the owner becomes empty and the caller must now free
    // the object.
    T *release()
    {
        T *p = m_p;
        m_p = NULL;
        return p;
    }

    T *get() const { return m_p; }
    T &operator*() const { return *m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != NULL; }

private:
    // Private and without a body, so copying does not compile for users. Two unique owners would
    // otherwise delete the same object twice.
    Korvel_UPtr(const Korvel_UPtr &);
    Korvel_UPtr &operator=(const Korvel_UPtr &);
};

// Reference-counted owner; the counter is allocated separately.
template <class T, class Deleter>
class Korvel_BasicSPtr
{
    T *m_p;
    // Null exactly when m_p is null; all owners copied from one another point to the same counter.
    // It is a plain integer, so owners of one object need outside locking when used from several
    // threads.
    size_t *m_counter;
public:
    explicit Korvel_BasicSPtr(T *p = NULL) : m_p(p), m_counter(p ? newCounter(p) : NULL) {}
    ~Korvel_BasicSPtr() { reset(); }

    Korvel_BasicSPtr(const Korvel_BasicSPtr &other) : m_p(other.m_p), m_counter(other.m_counter)
    {
        if(m_counter)
            ++*m_counter;
    }

    Korvel_BasicSPtr &operator=(const Korvel_BasicSPtr &other)
    {
        if(this == &other)
            return *this;
        // Dropping the old reference first is harmless even when both owners share one object: the
        // count goes 2, 1, 2 and does not touch zero, because other still holds its own reference.
        reset();
        m_p = other.m_p;
        m_counter = other.m_counter;
        if(m_counter)
            ++*m_counter;
        return *this;
    }

    // The new object gets its own counter starting at 1, so p must not already belong to another
    // owner.
    void reset(T *p = NULL)
    {
        if(p == m_p)
            return;
        // Allocated before the old object is let go: if this throws, the owner still holds its
        // previous object and counter.
        size_t *counter = p ? newCounter(p) : NULL;
        if(m_p && --*m_counter == 0)
        {
            Deleter del;
            del(m_p);
            delete m_counter;
        }
        m_p = p;
        m_counter = counter;
    }

    T *get() const { return m_p; }
    T &operator*() const { return *m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != NULL; }

private:
    // The object is owned from the moment it is handed over: when its
    // counter cannot be allocated, it is deleted before the failure goes on.
    static size_t *newCounter(T *p)
    {
        try
        {
            return new size_t(1);
        }
        catch(...)
        {
            Deleter del;
            del(p);
            throw;
        }
    }
};

template <class T>
class Korvel_SPtr : public Korvel_BasicSPtr<T, KORVEL_DefaultDelete<T> >
{
public:
    explicit Korvel_SPtr(T *p = NULL) : Korvel_BasicSPtr<T, KORVEL_DefaultDelete<T> >(p) {}
};

template <class T>
class Korvel_SPtrArray : public Korvel_BasicSPtr<T, KORVEL_DefaultArrayDelete<T> >
{
public:
    explicit Korvel_SPtrArray(T *p = NULL) : Korvel_BasicSPtr<T, KORVEL_DefaultArrayDelete<T> >(p) {}
    T &operator[](size_t i) const { return this->get()[i]; }
};

#endif // KORVEL_PTR_HPP
