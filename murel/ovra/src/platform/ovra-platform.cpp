// The part of the platform layer both halves share: what is built on the
// layer's own calls.
#include "ovra-platform.h"

#include "ovra-platform-internal.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void ovra_plat_run_once(ovra_plat_once* flag, void (*fn)(void)) {
    // 0 = not run, 1 = running, 2 = done; the losers sleep on the state.
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(flag->state), "atomic int layout");
    volatile int32_t* word = reinterpret_cast<volatile int32_t*>(&flag->state);
    auto* state = reinterpret_cast<std::atomic<int32_t>*>(const_cast<int32_t*>(word));
    if (state->load(std::memory_order_acquire) == 2) return;
    int32_t expected = 0;
    if (state->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        fn();
        state->store(2, std::memory_order_release);
        ovra_plat_wake_by_address_all(word);
        return;
    }
    int32_t seen;
    while ((seen = state->load(std::memory_order_acquire)) != 2) ovra_plat_wait_on_address(word, seen);
}

namespace {
// 0: free, 1: held, 2: held with sleepers. A word and the layer's address
// waits: a library mutex may take memory at its first lock (Windows).
std::atomic<int32_t> g_standard_streams{0};

volatile int32_t* standard_streams_word() {
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "atomic int layout");
    return reinterpret_cast<volatile int32_t*>(&g_standard_streams);
}
}  // namespace

void ovra_plat_internal::standard_streams_lock() {
    int32_t seen = 0;
    if (g_standard_streams.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
    // Marked as slept on before every sleep, so that the holder wakes us.
    if (seen != 2) seen = g_standard_streams.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        ovra_plat_wait_on_address(standard_streams_word(), 2);
        seen = g_standard_streams.exchange(2, std::memory_order_acquire);
    }
}

void ovra_plat_internal::standard_streams_unlock() {
    if (g_standard_streams.exchange(0, std::memory_order_release) == 2) {
        ovra_plat_wake_by_address_all(standard_streams_word());
    }
}

size_t ovra_plat_fread(void* dst, size_t size, size_t n, FILE* f) {
    if (size == 0 || n == 0) return 0;
    // Byte by byte in count, so that the bytes of an item a failed read ended
    // inside of are not lost.
    const size_t want = n > SIZE_MAX / size ? (SIZE_MAX / size) * size : n * size;
    const int before = errno;
    size_t got = 0;
    while (got < want) {
        got += fread(static_cast<char*>(dst) + got, 1, want - got, f);
        if (got == want || !ferror(f) || !ovra_plat_stream_retry(f, false)) break;
    }
    // Without an error errno is left as fread leaves it: a read made again
    // that then met the end of the file keeps no "try again" for the caller.
    if (!ferror(f)) errno = before;
    return got / size;
}

enum ovra_plat_rename_result ovra_plat_rename_durable(const char* from, const char* to) {
    return ovra_plat_rename_durable_noting(from, to, nullptr);
}

enum ovra_plat_rename_result ovra_plat_rename_durable_noting(const char* from, const char* to, bool* sync_failed) {
    if (sync_failed) *sync_failed = false;
    // The data first, so that the new name never stands for bytes still in flight.
    if (!ovra_plat_sync_file(from)) {
        if (sync_failed) *sync_failed = true;
        return OVRA_PLAT_RENAME_FAILED;
    }
    return ovra_plat_internal::rename_synced(from, to);
}

void ovra_plat_log_write(const char* text, size_t size) {
    if (text == nullptr || size == 0) return;
    (void)ovra_plat_write_all(stderr, text, size);
}

void ovra_plat_log_vprintf(const char* format, va_list args) {
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof(small), format, args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    if (size_t(n) < sizeof(small)) {
        va_end(copy);
        ovra_plat_log_write(small, size_t(n));
        return;
    }
    // A long text in one piece; without memory for it, as much as fits,
    // ended as a line so that the next diagnostic is not run into it.
    char* big = static_cast<char*>(malloc(size_t(n) + 1));
    if (big == nullptr) {
        va_end(copy);
        small[sizeof(small) - 2] = '\n';
        ovra_plat_log_write(small, sizeof(small) - 1);
        return;
    }
    vsnprintf(big, size_t(n) + 1, format, copy);
    va_end(copy);
    ovra_plat_log_write(big, size_t(n));
    free(big);
}

void ovra_plat_log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ovra_plat_log_vprintf(format, args);
    va_end(args);
}
