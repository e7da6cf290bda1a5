// SPDX-License-Identifier: MIT
// Replaces the global allocation functions of a test program with counting
// ones. Include it in exactly one file of a test executable.
#ifndef KORVEL_TEST_COUNTING_ALLOCATOR_H
#define KORVEL_TEST_COUNTING_ALLOCATOR_H

#include <cstdlib>
#include <new>

namespace
{
bool g_counting = false;
size_t g_allocations = 0;
}

void *operator new(size_t size)
{
    if(g_counting)
    {
        ++g_allocations;
        if(std::getenv("ALLOC_TRAP"))
            __builtin_trap();
    }
    void *p = std::malloc(size ? size : 1);
    if(!p)
        throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size)
{
    return operator new(size);
}

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try
    {
        return operator new(size);
    }
    catch(...)
    {
        return nullptr;
    }
}

void *operator new[](size_t size, const std::nothrow_t &tag) noexcept
{
    return operator new(size, tag);
}

// These replacements take their memory from malloc, so free is the match; GCC
// cannot see that once it inlines a new/delete pair and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Counts the allocations made while it lives.
namespace
{
struct CountScope
{
    CountScope() { g_allocations = 0; g_counting = true; }
    ~CountScope() { g_counting = false; }
};
}

#endif
