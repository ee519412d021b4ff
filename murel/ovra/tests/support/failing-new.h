// A test program's own global operator new and delete, with a control that
// makes one allocation from now fail, as it does when memory runs out: the
// throwing forms throw std::bad_alloc, the nothrow forms return null. They
// stand on malloc and free, so the sanitizers still see every block.
//
// Replacement functions are defined here: include this header in one source
// file of one test program only. The aligned forms are left to the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_new {

// Allocations to let through before the one that fails; -1: none fails.
inline std::atomic<long>& countdown() {
    static std::atomic<long> n{-1};
    return n;
}

// The `n`th allocation from now (1: the next one) fails, on any thread.
inline void fail_nth(long n) { countdown().store(n - 1); }
inline void never() { countdown().store(-1); }
// Whether the armed failure has happened.
inline bool failed() { return countdown().load() == -1; }

inline bool take() {
    long n = countdown().load();
    while (n >= 0) {
        if (countdown().compare_exchange_weak(n, n - 1)) return n == 0;
    }
    return false;
}

// Blocks handed out by the forms below and not yet deleted: what a failed
// call leaves behind shows as a count that does not come back.
inline std::atomic<long>& live() {
    static std::atomic<long> n{0};
    return n;
}

// Not inlined: the compiler would otherwise see malloc's block sizes inside
// the library's containers and warn about bounds it cannot follow.
[[gnu::noinline]] inline void* allocate(std::size_t size) {
    if (take()) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) live()++;
    return p;
}

inline void release(void* p) {
    if (!p) return;
    live()--;
    std::free(p);
}

[[gnu::noinline]] inline void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}

// How many allocations `body` makes, none of them failing.
template <typename F>
long allocations_of(F&& body) {
    const long plenty = 1L << 30;  // long is 32 bits on Windows
    fail_nth(plenty);
    body();
    const long used = plenty - 1 - countdown().load();
    never();
    return used;
}

}  // namespace failing_new

void* operator new(std::size_t size) { return failing_new::allocate_or_throw(size); }
void* operator new[](std::size_t size) { return failing_new::allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failing_new::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failing_new::allocate(size); }
void operator delete(void* p) noexcept { failing_new::release(p); }
void operator delete[](void* p) noexcept { failing_new::release(p); }
void operator delete(void* p, std::size_t) noexcept { failing_new::release(p); }
void operator delete[](void* p, std::size_t) noexcept { failing_new::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing_new::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failing_new::release(p); }
