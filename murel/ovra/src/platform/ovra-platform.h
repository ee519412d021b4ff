// The small operating-system layer the tensor library stands on. Everything
// that differs between platforms goes through here; the POSIX implementation
// lives in ovra-platform-posix.cpp.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Monotonic high-resolution counter and its ticks per second.
int64_t ovra_plat_counter(void);
int64_t ovra_plat_counter_frequency(void);

// 64-byte aligned heap blocks; null on failure.
void* ovra_plat_aligned_alloc(size_t size);
void ovra_plat_aligned_free(void* ptr);

// Run `fn` exactly once per `flag` (which starts zeroed), safe to race.
typedef struct { volatile int state; } ovra_plat_once;
void ovra_plat_run_once(ovra_plat_once* flag, void (*fn)(void));

// Opens a file by its UTF-8 name; null on failure.
FILE* ovra_plat_fopen_utf8(const char* path, const char* mode);

// A stream on a duplicate of the process's standard output, after which
// descriptor 1 points at standard error; null (nothing changed) on failure.
FILE* ovra_plat_take_stdout(void);

// 64-bit positions of buffered streams.
int ovra_plat_fseek64(FILE* f, int64_t offset, int whence);
int64_t ovra_plat_ftell64(FILE* f);

// Threads. The start routine runs `fn(arg)`; join waits for it to end and
// releases the handle. Join returns 0 on success, else the system's error
// code, and then the handle stays the caller's.
typedef struct ovra_plat_thread_s* ovra_plat_thread;
ovra_plat_thread ovra_plat_thread_create(void* (*fn)(void*), void* arg);
int ovra_plat_thread_join(ovra_plat_thread thread);
// Best effort: return false where the system refuses (no privileges).
// prio: -1 low, 0 normal, 1 medium, 2 high, 3 realtime; applies to the calling thread.
bool ovra_plat_thread_set_priority(int prio);
bool ovra_plat_thread_set_affinity(const bool* mask, int n);
// Switches off execution-speed power throttling of the calling thread where
// the system has it; true where there is nothing to switch off.
bool ovra_plat_thread_disable_power_throttling(void);
// Error code of the last failed system call of the calling thread.
int ovra_plat_last_error(void);
// Offers the calling thread's CPU to another thread that is ready to run.
void ovra_plat_thread_yield(void);
// Sleeps while *addr holds `expected`, until a wake on addr; may return early.
void ovra_plat_wait_on_address(volatile int32_t* addr, int32_t expected);
// Wakes every thread sleeping on addr.
void ovra_plat_wake_by_address_all(volatile int32_t* addr);

// Machine information.
// CPUs the process may run on (its affinity set, which containers and CPU
// pinning restrict), at least 1.
int ovra_plat_cpu_count(void);
bool ovra_plat_memory_status(size_t* free_bytes, size_t* total_bytes);
// Processor name, or an empty string when the system does not say.
const char* ovra_plat_cpu_name(void);

// Dynamic libraries.
typedef struct ovra_plat_dl_s* ovra_plat_dl;
ovra_plat_dl ovra_plat_dl_open(const char* path);
void* ovra_plat_dl_sym(ovra_plat_dl lib, const char* name);
void ovra_plat_dl_close(ovra_plat_dl lib);
const char* ovra_plat_dl_error(void);
// Directory holding the running executable, with a trailing '/'; empty when unknown.
const char* ovra_plat_exe_dir(void);
// Calls fn(name, user) for every entry of a directory (not "." or ".."); false when it cannot be read.
bool ovra_plat_list_dir(const char* dir, void (*fn)(const char* name, void* user), void* user);

// ---- file status for the backend loader ----
enum ovra_plat_path_kind {
    OVRA_PLAT_PATH_MISSING = 0,  // nothing of that name
    OVRA_PLAT_PATH_REGULAR = 1,  // a regular file (links followed)
    OVRA_PLAT_PATH_OTHER = 2,    // a directory, device, ...
    OVRA_PLAT_PATH_ERROR = 3,    // the status could not be read; see ovra_plat_last_error_text
};
enum ovra_plat_path_kind ovra_plat_path_kind(const char* path);
// Text of the last failed system call of this thread.
const char* ovra_plat_last_error_text(void);

#ifdef __cplusplus
}
#endif
