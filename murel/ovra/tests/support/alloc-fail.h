// Allocation failures on demand inside one test program: the Nth allocation
// from now fails, or every one from the Nth on. Include this header in one
// source file of the program only: it replaces the global operator new and
// delete (every form) and, on ELF systems, the C heap's malloc family, which
// then forward to the next definition (the C library's, or the sanitizer's
// in the sanitizer build). On Windows the program's C heap calls reach the
// hooks where the linker wraps them (ALLOC_FAIL_WRAPPED_HEAP, set by the
// build); c_heap_hooked() says whether the C heap can be made to fail.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#endif

#if defined(_WIN32) && defined(__GNUC__) && !defined(__clang__)
// There operator new takes the C heap and delete gives back to it, on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#if defined(_WIN32) && defined(ALLOC_FAIL_WRAPPED_HEAP)
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
void* __real__aligned_malloc(size_t size, size_t align);
}
#endif

// The hooks run before the sanitizers' own start-up (their start-up
// allocates): nothing in them may be instrumented.
#if defined(__GNUC__) || defined(__clang__)
#define ALLOC_FAIL_HOOK __attribute__((no_sanitize("address", "undefined")))
#else
#define ALLOC_FAIL_HOOK
#endif

namespace alloc_fail {

namespace detail {
enum mode_t : int { off = 0, nth = 1, from = 2 };
inline std::atomic<int> mode{off};
inline std::atomic<long> target{0};
inline std::atomic<long> seen{0};
inline std::atomic<long> failed{0};

// Allocations that are never failed: those of the C library's query of a
// thread's stack bounds, which the sanitizer runtime makes as each thread
// starts and cannot do without (replaced below to mark them).
inline thread_local int in_stack_query = 0;

// Whether this allocation is one to fail.
ALLOC_FAIL_HOOK inline bool take() {
    const int m = mode.load(std::memory_order_relaxed);
    if (m == off) return false;
    const long k = seen.fetch_add(1) + 1;
    const long n = target.load(std::memory_order_relaxed);
    if ((m == nth && k == n) || (m == from && k >= n)) {
        if (in_stack_query > 0) {
            if (m == nth) target.fetch_add(1);  // the next one fails instead
            return false;
        }
        failed.fetch_add(1);
        errno = ENOMEM;  // as the C heap sets it; the C library relies on it
        return true;
    }
    return false;
}

#ifndef _WIN32
using malloc_fn = void* (*)(size_t);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using free_fn = void (*)(void*);
using aligned_alloc_fn = void* (*)(size_t, size_t);
using posix_memalign_fn = int (*)(void**, size_t, size_t);
using memalign_fn = void* (*)(size_t, size_t);
using getattr_fn = int (*)(pthread_t, pthread_attr_t*);

struct heap {
    malloc_fn malloc_ = nullptr;
    calloc_fn calloc_ = nullptr;
    realloc_fn realloc_ = nullptr;
    free_fn free_ = nullptr;
    aligned_alloc_fn aligned_alloc_ = nullptr;
    posix_memalign_fn posix_memalign_ = nullptr;
    memalign_fn memalign_ = nullptr;
    getattr_fn getattr_ = nullptr;
};

// What the loader asks for while the next definitions are looked up comes
// from here and is never freed.
alignas(64) inline char boot_arena[1 << 16];
inline std::atomic<size_t> boot_used{0};
inline thread_local bool resolving = false;

ALLOC_FAIL_HOOK inline void* boot_alloc(size_t size, size_t align = 16) {
    size_t at = boot_used.load();
    size_t start = 0;
    do {
        start = (at + align - 1) & ~(align - 1);
        if (start + size > sizeof(boot_arena)) return nullptr;
    } while (!boot_used.compare_exchange_weak(at, start + size));
    return boot_arena + start;
}

ALLOC_FAIL_HOOK inline bool from_boot(const void* p) {
    return p >= static_cast<const void*>(boot_arena) && p < static_cast<const void*>(boot_arena + sizeof(boot_arena));
}

inline heap resolved_heap;
inline std::atomic<int> heap_state{0};  // 0: not looked up, 1: being looked up, 2: ready

ALLOC_FAIL_HOOK inline void resolve_heap() {
    resolving = true;
    heap& r = resolved_heap;
    r.malloc_ = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    r.calloc_ = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    r.realloc_ = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    r.free_ = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    r.aligned_alloc_ = reinterpret_cast<aligned_alloc_fn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    r.posix_memalign_ = reinterpret_cast<posix_memalign_fn>(dlsym(RTLD_NEXT, "posix_memalign"));
    r.memalign_ = reinterpret_cast<memalign_fn>(dlsym(RTLD_NEXT, "memalign"));
    r.getattr_ = reinterpret_cast<getattr_fn>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
    resolving = false;
}

ALLOC_FAIL_HOOK inline heap& next_heap() {
    if (heap_state.load(std::memory_order_acquire) != 2) {
        int expected = 0;
        if (heap_state.compare_exchange_strong(expected, 1)) {
            resolve_heap();
            heap_state.store(2, std::memory_order_release);
        } else {
            while (heap_state.load(std::memory_order_acquire) != 2) {
            }
        }
    }
    return resolved_heap;
}

ALLOC_FAIL_HOOK inline void* plain_alloc(size_t size) {
    if (resolving) return boot_alloc(size ? size : 1);
    return next_heap().malloc_(size);
}
ALLOC_FAIL_HOOK inline void* aligned(size_t align, size_t size) {
    if (resolving) return boot_alloc(size ? size : 1, align);
    void* p = nullptr;
    return next_heap().posix_memalign_(&p, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? p : nullptr;
}
ALLOC_FAIL_HOOK inline void plain_free(void* p) {
    if (p == nullptr || from_boot(p)) return;
    next_heap().free_(p);
}
#elif defined(ALLOC_FAIL_WRAPPED_HEAP)
// Past the wrapping: an operator new counts once.
inline void* plain_alloc(size_t size) { return __real_malloc(size ? size : 1); }
inline void* aligned(size_t align, size_t size) { return __real__aligned_malloc(size ? size : 1, align); }
inline void plain_free(void* p) { std::free(p); }
inline void aligned_free(void* p) { _aligned_free(p); }
#else
inline void* plain_alloc(size_t size) { return std::malloc(size ? size : 1); }
inline void* aligned(size_t align, size_t size) { return _aligned_malloc(size ? size : 1, align); }
inline void plain_free(void* p) { std::free(p); }
inline void aligned_free(void* p) { _aligned_free(p); }
#endif
}  // namespace detail

// Whether the C heap (malloc and its relatives) fails on demand here, or only operator new.
inline bool c_heap_hooked() {
#if !defined(_WIN32) || defined(ALLOC_FAIL_WRAPPED_HEAP)
    return true;
#else
    return false;
#endif
}

// Counts allocations from now on, failing none.
inline void count() {
    detail::mode.store(detail::off);
    detail::seen.store(0);
    detail::failed.store(0);
    detail::target.store(0);
    detail::mode.store(detail::nth);
}
// The nth allocation from now (1: the next) fails, and only it.
inline void fail_nth(long n) {
    detail::mode.store(detail::off);
    detail::seen.store(0);
    detail::failed.store(0);
    detail::target.store(n);
    detail::mode.store(detail::nth);
}
// Every allocation from the nth on fails.
inline void fail_from(long n) {
    detail::mode.store(detail::off);
    detail::seen.store(0);
    detail::failed.store(0);
    detail::target.store(n);
    detail::mode.store(detail::from);
}
// Stops counting and failing.
inline void off() { detail::mode.store(detail::off); }
// Allocations seen and failed since the last call above.
inline long seen() { return detail::seen.load(); }
inline long failed() { return detail::failed.load(); }

// Fails allocations as set up for the scope's lifetime.
struct scope {
    ~scope() { off(); }
};

}  // namespace alloc_fail

// ---- replacements ----

#ifndef _WIN32
extern "C" {
ALLOC_FAIL_HOOK void* malloc(size_t size) {
    if (alloc_fail::detail::take()) return nullptr;
    return alloc_fail::detail::plain_alloc(size);
}
ALLOC_FAIL_HOOK void* calloc(size_t n, size_t size) {
    using namespace alloc_fail::detail;
    if (resolving) {
        const size_t bytes = n * size;
        void* p = boot_alloc(bytes != 0 ? bytes : 1);
        if (p != nullptr) memset(p, 0, bytes);
        return p;
    }
    if (take()) return nullptr;
    return next_heap().calloc_(n, size);
}
ALLOC_FAIL_HOOK void* realloc(void* p, size_t size) {
    using namespace alloc_fail::detail;
    if (from_boot(p)) {
        void* q = plain_alloc(size);
        const size_t room = size_t(boot_arena + sizeof(boot_arena) - static_cast<char*>(p));
        if (q != nullptr) memcpy(q, p, size < room ? size : room);
        return q;
    }
    if (take()) return nullptr;
    return next_heap().realloc_(p, size);
}
ALLOC_FAIL_HOOK void free(void* p) { alloc_fail::detail::plain_free(p); }
ALLOC_FAIL_HOOK void* aligned_alloc(size_t align, size_t size) {
    if (alloc_fail::detail::take()) return nullptr;
    return alloc_fail::detail::aligned(align, size);
}
ALLOC_FAIL_HOOK int posix_memalign(void** out, size_t align, size_t size) {
    if (alloc_fail::detail::take()) return ENOMEM;
    void* p = alloc_fail::detail::aligned(align, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
ALLOC_FAIL_HOOK int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
    using namespace alloc_fail::detail;
    in_stack_query++;
    const int rc = next_heap().getattr_(thread, attr);
    in_stack_query--;
    return rc;
}
ALLOC_FAIL_HOOK void* memalign(size_t align, size_t size) {
    if (alloc_fail::detail::take()) return nullptr;
    return alloc_fail::detail::aligned(align, size);
}
}
#endif

#if defined(_WIN32) && defined(ALLOC_FAIL_WRAPPED_HEAP)
// The linker sends the calls of the statically linked code here (--wrap).
extern "C" {
void* __wrap_malloc(size_t size) { return alloc_fail::detail::take() ? nullptr : __real_malloc(size); }
void* __wrap_calloc(size_t n, size_t size) { return alloc_fail::detail::take() ? nullptr : __real_calloc(n, size); }
void* __wrap_realloc(void* p, size_t size) { return alloc_fail::detail::take() ? nullptr : __real_realloc(p, size); }
void* __wrap__aligned_malloc(size_t size, size_t align) {
    return alloc_fail::detail::take() ? nullptr : __real__aligned_malloc(size, align);
}
}
#endif

// Operator new takes the next heap directly, so that one allocation counts once.
void* operator new(size_t size) {
    if (alloc_fail::detail::take()) throw std::bad_alloc();
    void* p = alloc_fail::detail::plain_alloc(size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (alloc_fail::detail::take()) return nullptr;
    return alloc_fail::detail::plain_alloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(size_t size, std::align_val_t align) {
    if (alloc_fail::detail::take()) throw std::bad_alloc();
    void* p = alloc_fail::detail::aligned((size_t)align, size ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    if (alloc_fail::detail::take()) return nullptr;
    return alloc_fail::detail::aligned((size_t)align, size ? size : 1);
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete[](void* p) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete(void* p, size_t) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete[](void* p, size_t) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { alloc_fail::detail::plain_free(p); }
#ifdef _WIN32
void operator delete(void* p, std::align_val_t) noexcept { alloc_fail::detail::aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alloc_fail::detail::aligned_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { alloc_fail::detail::aligned_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { alloc_fail::detail::aligned_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { alloc_fail::detail::aligned_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    alloc_fail::detail::aligned_free(p);
}
#else
void operator delete(void* p, std::align_val_t) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { alloc_fail::detail::plain_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    alloc_fail::detail::plain_free(p);
}
#endif
