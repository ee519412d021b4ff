// The small operating-system layer the libraries stand on. Everything that
// differs between platforms goes through here: ovra-platform-posix.cpp and
// ovra-platform-win32.cpp implement it. The inference and common libraries
// reach it through this header, which is part of the tensor library's
// interface.
//
// Where the two halves differ:
// - Names are UTF-8. Windows turns them into wide-character calls and gives
//   absolute names longer than the classic 260-character limit the long-path
//   prefix, so such paths open, list and lock like short ones.
// - Error codes are errno values on POSIX and system error codes
//   (GetLastError) on Windows; ovra_plat_last_error_text gives the text.
// - Thread priority is a per-thread nice value on POSIX and a thread priority
//   on Windows; power throttling exists on Windows only.
// - Affinity masks above 64 CPUs: POSIX sets them whole; Windows applies the
//   processor group of the first CPU named, and only that group's CPUs.
// - The processor name comes from /proc/cpuinfo on Linux and from the
//   registry on Windows; memory status from /proc/meminfo and
//   GlobalMemoryStatusEx.
// - Dynamic libraries are dlopen'ed shared objects or LoadLibrary'd DLLs.
// - File locks are open-file-description locks on POSIX and LockFileEx
//   byte-range locks on Windows: both exclude a second handle of the same
//   process, and both end with the handle.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "ovra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Monotonic high-resolution counter and its ticks per second.
OVRA_API int64_t ovra_plat_counter(void);
OVRA_API int64_t ovra_plat_counter_frequency(void);

// 64-byte aligned heap blocks; null on failure.
OVRA_API void* ovra_plat_aligned_alloc(size_t size);
// Blocks aligned to `alignment` (a power of two); null on failure. Both kinds
// go back through ovra_plat_aligned_free.
OVRA_API void* ovra_plat_aligned_alloc_at(size_t size, size_t alignment);
OVRA_API void ovra_plat_aligned_free(void* ptr);
// The size of a virtual-memory page.
OVRA_API size_t ovra_plat_page_size(void);

// Run `fn` exactly once per `flag` (which starts zeroed), safe to race;
// callers that lose the race sleep until it has run.
typedef struct { volatile int state; } ovra_plat_once;
OVRA_API void ovra_plat_run_once(ovra_plat_once* flag, void (*fn)(void));

// The file calls of this layer (the opens here, ovra_plat_fread, the sync,
// the rename's opens and ovra_plat_write_all) make a call again that the
// system interrupted or found not ready (EINTR, EAGAIN), as network and
// user-space file systems answer on regular files: the C library's own
// stream calls give up on them. Windows's file calls have neither answer on
// a disk file; its half retries what its C runtime reports as EINTR.
// Opens a file by its UTF-8 name; null on failure.
OVRA_API FILE* ovra_plat_fopen_utf8(const char* path, const char* mode);
// Reads n items of `size` bytes as fread does, going on after a read that
// was interrupted or found no data yet (see ovra_plat_stream_retry): the
// items read whole, fewer at the end of the file or at a real error
// (ferror then set, the reason in errno and ovra_plat_last_error_text).
OVRA_API size_t ovra_plat_fread(void* dst, size_t size, size_t n, FILE* f);
// Opens an existing regular file (links followed) for reading in binary
// mode. Anything else is refused without waiting for a peer, as opening or
// reading a FIFO or a Windows named pipe would: null with *not_regular set
// for a FIFO, socket, device, folder, named pipe or console. Null with it
// cleared when nothing can be opened (errno and ovra_plat_last_error_text
// say why).
OVRA_API FILE* ovra_plat_fopen_regular(const char* path, bool* not_regular);

// A stream on a duplicate of the process's standard output, after which
// descriptor 1 points at standard error; null (nothing changed) on failure,
// ovra_plat_last_error_text saying why.
// On Windows both standard streams and the returned one are binary, and a
// standard input that is a console is read through its wide-character call
// by a thread of its own and handed on as UTF-8 (a line that begins with
// Ctrl+Z ends it; Ctrl+C during a read does not). A thread that cannot
// start is a failure (errno ENOMEM when memory ran short).
OVRA_API FILE* ovra_plat_take_stdout(void);

// 64-bit positions of buffered streams.
OVRA_API int ovra_plat_fseek64(FILE* f, int64_t offset, int whence);
OVRA_API int64_t ovra_plat_ftell64(FILE* f);

// Threads. The start routine runs `fn(arg)`; create gives null when the
// system will not start it (ovra_plat_last_error_text says why: "Resource
// temporarily unavailable" at a process or thread limit). Join waits for it
// to end and releases the handle. Join returns 0 on success, else the
// system's error code, and then the handle stays the caller's.
typedef struct ovra_plat_thread_s* ovra_plat_thread;
OVRA_API ovra_plat_thread ovra_plat_thread_create(void* (*fn)(void*), void* arg);
OVRA_API int ovra_plat_thread_join(ovra_plat_thread thread);
// Best effort: return false where the system refuses (no privileges).
// prio: -1 low, 0 normal, 1 medium, 2 high, 3 realtime; applies to the calling thread.
OVRA_API bool ovra_plat_thread_set_priority(int prio);
OVRA_API bool ovra_plat_thread_set_affinity(const bool* mask, int n);
// The process's affinity set as a mask of n CPUs, numbered as
// ovra_plat_thread_set_affinity numbers them (Windows: the CPUs of the
// process's processor group); returns how many of them are set, 0 when the
// system does not say.
OVRA_API int ovra_plat_process_affinity(bool* mask, int n);
// Switches off execution-speed power throttling of the calling thread where
// the system has it; true where there is nothing to switch off.
OVRA_API bool ovra_plat_thread_disable_power_throttling(void);
// Error code of the last failed system call of the calling thread.
OVRA_API int ovra_plat_last_error(void);
// Offers the calling thread's CPU to another thread that is ready to run.
OVRA_API void ovra_plat_thread_yield(void);
// Sleeps while *addr holds `expected`, until a wake on addr; may return early.
OVRA_API void ovra_plat_wait_on_address(volatile int32_t* addr, int32_t expected);
// Wakes every thread sleeping on addr.
OVRA_API void ovra_plat_wake_by_address_all(volatile int32_t* addr);

// A reader/writer lock and a condition to sleep on while holding the lock
// shared: the system's slim reader/writer lock and condition variable on
// Windows, the C++ library's shared mutex and condition on POSIX. New ones
// are null when memory runs out; free takes null.
typedef struct ovra_plat_rwlock_s* ovra_plat_rwlock;
OVRA_API ovra_plat_rwlock ovra_plat_rwlock_new(void);
OVRA_API void ovra_plat_rwlock_free(ovra_plat_rwlock lock);
OVRA_API void ovra_plat_rwlock_lock(ovra_plat_rwlock lock);
OVRA_API void ovra_plat_rwlock_unlock(ovra_plat_rwlock lock);
OVRA_API void ovra_plat_rwlock_lock_shared(ovra_plat_rwlock lock);
OVRA_API void ovra_plat_rwlock_unlock_shared(ovra_plat_rwlock lock);
typedef struct ovra_plat_cond_s* ovra_plat_cond;
OVRA_API ovra_plat_cond ovra_plat_cond_new(void);
OVRA_API void ovra_plat_cond_free(ovra_plat_cond cond);
// Gives up the caller's shared hold of lock, sleeps until a broadcast (or
// wakes early) and holds the lock shared again before it returns.
OVRA_API void ovra_plat_cond_wait_shared(ovra_plat_cond cond, ovra_plat_rwlock lock);
// Wakes every thread asleep on cond.
OVRA_API void ovra_plat_cond_broadcast(ovra_plat_cond cond);

// Machine information.
// CPUs the process may run on (its affinity set, which containers and CPU
// pinning restrict), at least 1.
OVRA_API int ovra_plat_cpu_count(void);
OVRA_API bool ovra_plat_memory_status(size_t* free_bytes, size_t* total_bytes);
// Physical cores of the machine; 0 when the system does not say.
OVRA_API int ovra_plat_physical_core_count(void);
// Processor name, or an empty string when the system does not say.
OVRA_API const char* ovra_plat_cpu_name(void);
// The one-minute load average of the machine; false where the system keeps
// none (Windows).
OVRA_API bool ovra_plat_load_average(double* out);

// Dynamic libraries.
typedef struct ovra_plat_dl_s* ovra_plat_dl;
OVRA_API ovra_plat_dl ovra_plat_dl_open(const char* path);
// A system library by its file name, searched among the system's libraries
// only (on Windows the system folder, never the program's or the current
// folder, so that no file placed beside the program stands in for it).
OVRA_API ovra_plat_dl ovra_plat_dl_open_system(const char* name);
OVRA_API void* ovra_plat_dl_sym(ovra_plat_dl lib, const char* name);
OVRA_API void ovra_plat_dl_close(ovra_plat_dl lib);
OVRA_API const char* ovra_plat_dl_error(void);
// A function of the system's own library (kernel32.dll on Windows, the C
// library on POSIX) looked up by name, for calls that older systems or the
// compiler's headers lack; null where the system has no such function.
OVRA_API void* ovra_plat_system_function(const char* name);
// Directory holding the running executable, with a trailing '/'; empty when unknown.
OVRA_API const char* ovra_plat_exe_dir(void);
// Calls fn(name, user) for every entry of a directory (not "." or ".."); false when it cannot be read.
OVRA_API bool ovra_plat_list_dir(const char* dir, void (*fn)(const char* name, void* user), void* user);

// ---- file status for the backend loader ----
enum ovra_plat_path_kind {
    OVRA_PLAT_PATH_MISSING = 0,  // nothing of that name
    OVRA_PLAT_PATH_REGULAR = 1,  // a regular file (links followed)
    OVRA_PLAT_PATH_OTHER = 2,    // a directory, device, ... (Windows: the reserved device names
                                 // NUL, CON, PRN, AUX, COM1-9 and LPT1-9 in any folder and with
                                 // any extension, and \\.\NAME, whether or not they exist)
    OVRA_PLAT_PATH_ERROR = 3,    // the status could not be read; see ovra_plat_last_error_text
};
OVRA_API enum ovra_plat_path_kind ovra_plat_path_kind(const char* path);
// Text of the last failed system call of this thread, in UTF-8 (Windows:
// the system's text in the user's language, without its line end).
OVRA_API const char* ovra_plat_last_error_text(void);
// Whether the name itself is a link, not followed: a symbolic link on POSIX;
// on Windows a symbolic link or a mount point (junction), to a file or a
// folder. Other reparse points (cloud-sync placeholders, deduplicated files)
// are what they stand for, not links; a reparse point whose kind the system
// does not say (tag 0, as wine shows a host link) counts as a link. False
// when there is nothing of that name.
OVRA_API bool ovra_plat_is_link(const char* path);
// The same question for a caller that must not take a status it cannot
// read for an answer (a writer about to replace the name).
enum ovra_plat_link_state {
    OVRA_PLAT_LINK_NO = 0,     // no link, or nothing of that name (nor any: a name too long)
    OVRA_PLAT_LINK_YES = 1,    // a link, as ovra_plat_is_link says
    OVRA_PLAT_LINK_ERROR = 2,  // the status could not be read; see ovra_plat_last_error_text
};
OVRA_API enum ovra_plat_link_state ovra_plat_link_state(const char* path);
#ifdef _WIN32
// Whether a reparse point of that tag is a link in the sense above.
OVRA_API bool ovra_plat_reparse_tag_is_link(uint32_t tag);
#endif
// The absolute name of an existing file or folder with every link on the
// way resolved, as UTF-8 (on Windows without the long-path prefix): written
// to out (cap bytes with the terminating NUL); the length it needs, 0 when
// it cannot be formed (ovra_plat_last_error_text says why).
OVRA_API size_t ovra_plat_real_path(const char* path, char* out, size_t cap);
// Whether the name is a folder (a link to one included).
OVRA_API bool ovra_plat_is_directory(const char* path);

// ---- environment ----
// An environment variable's value as UTF-8: its length in bytes, written to
// out with the terminating NUL when cap is larger; -1 when it is not set.
// Windows reads the process's own environment block, which holds every
// character (the C runtime's copy, made from the code page's narrow one
// under a narrow main, may not).
OVRA_API int64_t ovra_plat_getenv(const char* name, char* out, size_t cap);
// Calls fn with the name of every variable of the process's environment, as
// UTF-8, in the environment's order; false (nothing listed) when the system
// cannot give the block (ovra_plat_last_error_text says why).
OVRA_API bool ovra_plat_list_env(void (*fn)(const char* name, void* user), void* user);

// ---- process, console and time ----
// Process priority class: -1 below normal, 0 normal, 1 above normal, 2 high,
// 3 realtime. False where the system refuses; ovra_plat_last_error says why.
OVRA_API bool ovra_plat_process_set_priority(int prio);
// CPUs online in the machine, whatever the affinity set; at least 1.
OVRA_API int ovra_plat_cpu_count_online(void);
// Time counters of one CPU since the system started, in the system's units:
// `busy` is every state but idle (and waiting for I/O), `total` all of them.
// CPUs are numbered as in the affinity set (within the processor group on
// Windows).
struct ovra_plat_cpu_time {
    int cpu;
    uint64_t busy;
    uint64_t total;
};
// One reading of the counters of up to `max` CPUs: the number written, 0
// when the system does not say.
OVRA_API int ovra_plat_cpu_times(struct ovra_plat_cpu_time* out, int max);
// The counters of the CPUs the process may run on only (its affinity set),
// read together so that both are numbered alike; 0 when the system does not
// say.
OVRA_API int ovra_plat_affinity_cpu_times(struct ovra_plat_cpu_time* out, int max);
#ifndef _WIN32
// The per-CPU lines ("cpuN ...") of a /proc/stat text, which the POSIX half
// reads; lines that do not parse are left out. The number written.
OVRA_API int ovra_plat_parse_cpu_times(const char* text, struct ovra_plat_cpu_time* out, int max);
#endif
// Whether the stream is a terminal (a console on Windows).
OVRA_API bool ovra_plat_is_terminal(FILE* stream);
// A console's code pages are left as they are: they belong to the console,
// which every process on it shares and which outlives them. Windows hands a
// console UTF-16 instead: ovra_plat_write_all converts the UTF-8 it writes
// there, and standard input from a console arrives as UTF-8 (see
// ovra_plat_take_stdout and ovra_plat_set_binary).
// Whether the console behind the stream interprets colour escape sequences:
// on Windows, whether its mode already has it do so (the mode is the
// console's, which the process leaves as it is, like its code pages); true
// for a stream that is no console and for POSIX terminals, which interpret
// them as they are.
OVRA_API bool ovra_plat_console_takes_vt(FILE* stream);
// Local broken-down time of t; false when it cannot be converted.
OVRA_API bool ovra_plat_localtime(time_t t, struct tm* out);
// Runs fn(arg) on a new thread whose stack has `stack_bytes` reserved (committed
// only as it is touched) and waits for it; false when the thread cannot start.
OVRA_API bool ovra_plat_run_on_stack(void (*fn)(void*), void* arg, size_t stack_bytes);

// ---- symbolic links ----
// A symbolic link to a file at `link` whose content is `target` (relative
// to the link's folder, or absolute). Windows creates it without privileges
// where the system allows that (developer mode), else with them. False when
// it cannot be made; ovra_plat_last_error_text says why.
OVRA_API bool ovra_plat_create_file_symlink(const char* target, const char* link);

// ---- files by UTF-8 name ----
// The calls of the common library's cache, so that its long names work on
// Windows as the layer's other file calls do.
// Creates a folder and its missing parents; true when it is a folder then.
OVRA_API bool ovra_plat_make_dirs(const char* path);
// Renames a file, replacing a file of the new name; false on failure.
OVRA_API bool ovra_plat_rename(const char* from, const char* to);
// Removes a file or an empty folder; true when nothing of that name is left.
OVRA_API bool ovra_plat_remove(const char* path);
// Writes a file's data and size through to the disk (fsync; FlushFileBuffers
// on Windows); false when the file cannot be opened or the system refuses.
OVRA_API bool ovra_plat_sync_file(const char* path);
// What ovra_plat_rename_durable did. Only FAILED is zero, so that a caller
// asking "was it renamed?" tests the result as a truth value.
enum ovra_plat_rename_result {
    OVRA_PLAT_RENAME_FAILED = 0,       // not renamed: the old names stay (ovra_plat_last_error_text says why)
    OVRA_PLAT_RENAME_DONE = 1,         // renamed, the new name on the disk
    OVRA_PLAT_RENAME_FOLDER_UNSYNCED = 2,  // renamed, but the folder holding the new name could not be
                                           // opened or synced (ovra_plat_last_error_text says why)
};
// Renames a file so that the new name survives a power loss with the file's
// bytes behind it: the data is synced before the rename, and the folder
// that holds the new name after it. FAILED when the data cannot be synced
// or the rename fails; once the rename took place the file is under its new
// name whatever follows, and a folder the account may write but not open
// (mode 0300) or a sync the file system refuses gives FOLDER_UNSYNCED. A file
// system that cannot sync a folder at all (EINVAL, ENOTSUP) gives DONE: its
// renames are as durable as they get. On Windows the rename is written
// through instead of a folder sync, so the result is DONE or FAILED; a file
// under the new name that another process holds (open without sharing its
// deletion, or mapped) is tried again for OVRA_PLAT_HELD_RENAME_MS, and
// then the failure says so (ovra_plat_last_error_is_held).
OVRA_API enum ovra_plat_rename_result ovra_plat_rename_durable(const char* from, const char* to);
// The same rename, saying of a FAILED one whether its data sync failed
// (*sync_failed true: nothing was renamed) or the rename itself; the sync
// failure can then be named as such.
OVRA_API enum ovra_plat_rename_result ovra_plat_rename_durable_noting(const char* from, const char* to,
                                                                      bool* sync_failed);
// How long a rename waits for a held file to be let go, in milliseconds.
#define OVRA_PLAT_HELD_RENAME_MS 2000
// A read-only file under the new name is replaced on both systems: Windows
// refuses the rename, and the attribute is taken off for it (put back when
// the rename fails all the same); the new file has the attributes it was
// written with.
#ifdef _WIN32
// What ovra_plat_rename_durable makes of the system's refusal (error code
// `err`) to put a file over `to`.
enum ovra_plat_rename_refusal {
    OVRA_PLAT_REFUSAL_FINAL = 0,      // fails with the system's reason
    OVRA_PLAT_REFUSAL_HELD = 1,       // another process holds it: tried again, then named as held
    OVRA_PLAT_REFUSAL_READ_ONLY = 2,  // read-only: the attribute is taken off and the rename tried again
};
OVRA_API enum ovra_plat_rename_refusal ovra_plat_rename_refusal_of(const char* to, unsigned long err);
#endif
// Bytes the calling user may still write on the volume that holds `path`
// (an existing file or folder); false when the system cannot say.
OVRA_API bool ovra_plat_free_space(const char* path, uint64_t* bytes);
// The name the layer's file calls give the system for `path`, as UTF-8
// (with the long-path prefix on Windows): written to out (cap bytes with the
// terminating NUL); the length it needs, 0 when the name cannot be formed.
OVRA_API size_t ovra_plat_system_name(const char* path, char* out, size_t cap);

// ---- file locks ----
// An exclusive lock on the first byte of a file, created when missing.
typedef struct ovra_plat_file_lock_s* ovra_plat_file_lock;
// Opens (creates) the lock file; null when it cannot be opened.
OVRA_API ovra_plat_file_lock ovra_plat_file_lock_open(const char* path);
// 0: locked now; 1: another handle holds it; 2: the system call failed.
OVRA_API int ovra_plat_file_lock_try(ovra_plat_file_lock lock);
// Closes the file, which drops the lock.
OVRA_API void ovra_plat_file_lock_close(ovra_plat_file_lock lock);

// ---- arguments of the worker programs ----
// The program's arguments as UTF-8, as every name the layer takes: on
// Windows read again from the wide command line (the C runtime's argv holds
// the code page's characters only); on POSIX left as they are. The strings
// live as long as the process.
OVRA_API void ovra_plat_utf8_args(int* argc, char*** argv);

// Loads what a C++ exception needs to pass through the C library's own frames
// (a std::call_once body that throws, say) while memory is still plenty: on
// POSIX the C library loads the unwinder at its first need, and when memory
// has run short by then it cannot and ends the process. Nothing to do on
// Windows, where the programs have the unwinder linked in. The workers call it
// first thing.
OVRA_API void ovra_plat_load_unwinder(void);

// ---- standard streams of the worker programs ----
// Puts the stream in binary mode (no line-ending translation); true where
// there is no such translation (POSIX). On Windows a pipe read in message
// mode is switched to byte mode too, so that a message longer than a read
// is read on instead of failing (ovra_plat_take_stdout does the same for
// standard input), and standard input that is a console is read as
// ovra_plat_take_stdout reads it (false when its thread cannot start).
OVRA_API bool ovra_plat_set_binary(FILE* stream);
// After a read or a write on the stream failed: true when the call only
// found no data (or no room) on a descriptor set non-blocking, which the
// driving process may hand over, or was interrupted; the stream can then be
// read (written) again and its error flag is cleared. False for a real error
// (ovra_plat_last_error_text says which), the stream left as it is.
// Windows: anonymous pipes block, and a pipe in no-wait mode that has no
// data is waited on in short sleeps. After a read found the end of input
// (feof): true, the mark cleared, when the stream is a pipe that is still
// open at its other end, where an empty message comes as a read of no
// bytes; false at a real end (always on POSIX).
OVRA_API bool ovra_plat_stream_retry(FILE* stream, bool writing);
// Writes every byte straight to the stream's descriptor, after flushing what
// its buffer holds: a stdio buffer that meets a full non-blocking pipe drops
// its bytes. Waits while the descriptor has no room and goes on after an
// interrupted call. False when the system refuses the write
// (ovra_plat_last_error_text says why). Windows: a pipe in no-wait mode
// without room for the whole rest takes it in smaller pieces, down to one
// byte, before the writer waits; a console gets the text as UTF-16 through
// its wide-character call, its code pages untouched (a character split
// between two calls is held until its last byte comes; bytes that are no
// UTF-8 show as U+FFFD).
OVRA_API bool ovra_plat_write_all(FILE* stream, const void* data, size_t size);
// Writes one diagnostic text to standard error with one call of
// ovra_plat_write_all, so that a full non-blocking (no-wait) pipe is waited
// on instead of losing the text, and a console gets a line's bytes together
// (one byte a call splits its characters). Callers assemble a whole line
// first. Failures are ignored: there is nowhere left to tell them.
OVRA_API void ovra_plat_log_write(const char* text, size_t size);
// Formats the text (any length) and writes it as ovra_plat_log_write does;
// without memory for a long text, as much as fits, ended as a line.
OVRA_API void ovra_plat_log_printf(const char* format, ...) OVRA_ATTRIBUTE_FORMAT(1, 2);
OVRA_API void ovra_plat_log_vprintf(const char* format, va_list args);
// Gives a missing standard error (a closed descriptor 2, or on Windows no
// standard-error handle) the null device, so that no file the program opens
// later takes its place and diagnostics never reach another stream. False
// when it cannot.
OVRA_API bool ovra_plat_stderr_fill_missing(void);
// Whether the last failed call of this thread found the reader of a pipe
// gone (EPIPE; ERROR_BROKEN_PIPE or ERROR_NO_DATA on Windows).
OVRA_API bool ovra_plat_last_error_is_closed_pipe(void);
// Whether the last failed call of this thread found its file held by
// another process (Windows: ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION);
// never on POSIX, where a file that is open may be replaced all the same.
OVRA_API bool ovra_plat_last_error_is_held(void);
// Whether the last failed call of this thread failed for want of memory
// (ENOMEM; ERROR_NOT_ENOUGH_MEMORY or ERROR_OUTOFMEMORY on Windows).
OVRA_API bool ovra_plat_last_error_is_out_of_memory(void);

// ---- read-only file mappings ----
// A regular, non-empty file mapped whole for reading.
typedef struct ovra_plat_mapping_s* ovra_plat_mapping;
enum ovra_plat_map_failure {
    OVRA_PLAT_MAP_OPEN = 1,  // the file could not be opened
    OVRA_PLAT_MAP_FILE = 2,  // not a regular file, empty, or no mapping object
    OVRA_PLAT_MAP_VIEW = 3,  // the view could not be mapped
    OVRA_PLAT_MAP_EMPTY = 4, // an empty file, which has nothing to map
};
// Null on failure, with *failure set to the step that failed and
// ovra_plat_last_error_text saying why (a folder or a device: "Is a
// directory", "No such device" on POSIX).
OVRA_API ovra_plat_mapping ovra_plat_map_readonly(const char* path, enum ovra_plat_map_failure* failure);
// The system call a failed step stands for, as messages name it:
// "CreateFileMapping" and "MapViewOfFile" on Windows, "mmap" for both on
// POSIX (whose check of the file stands in for mmap's own), "open" for the
// open on both.
OVRA_API const char* ovra_plat_map_step_name(enum ovra_plat_map_failure failure);
OVRA_API const uint8_t* ovra_plat_mapping_data(ovra_plat_mapping mapping);
OVRA_API int64_t ovra_plat_mapping_size(ovra_plat_mapping mapping);
OVRA_API void ovra_plat_unmap(ovra_plat_mapping mapping);

// ---- file-size limits ----
// A write past the process's file-size limit (ulimit -f) raises SIGXFSZ on
// POSIX, whose default action ends the process without a word. Ignored, the
// write fails with EFBIG instead and the caller's write-failure path runs, as
// on a full disk. Windows has no such limit or signal: nothing to do there.
// False when the system refuses.
OVRA_API bool ovra_plat_ignore_file_size_signal(void);

// ---- files being written when the process is stopped ----
// A program that writes a file under a temporary name and renames it once
// whole holds that name while it writes. SIGTERM, SIGINT or SIGHUP arriving
// then removes the held file (unlink alone, from a buffer filled before the
// file is created) and ends the process as the signal would have; a signal
// while nothing is held ends it as before. A signal the process started with
// ignored stays ignored. Windows: a console control event (Ctrl+C,
// Ctrl+Break, the window closed) removes the held file, once the writer has
// closed it if it is still open, and the process then ends as before.
// Installs the handlers once; false when the system refuses one.
OVRA_API bool ovra_plat_remove_on_stop_install(void);
// Holds `path` as the file to remove; false (nothing held) when the name is
// longer than 4095 bytes (on Windows, when it cannot be converted or there
// is no memory for it). One name at a time, held by one thread.
OVRA_API bool ovra_plat_remove_on_stop_hold(const char* path);
// Lets the held name go: called once the file is renamed or removed.
OVRA_API void ovra_plat_remove_on_stop_release(void);
// The longest name the folder takes for an entry, in bytes (UTF-16 units on
// Windows); 255 when the system does not say.
OVRA_API size_t ovra_plat_name_max(const char* dir);

// ---- faults in mapped model files ----
// A file that shrinks on disk while it is mapped loses the pages past its new
// end, and on POSIX a read of them raises a bus error (SIGBUS). Once a program
// has installed the report, such a fault inside a watched range writes
// "<tag> FATAL: the model file <path> changed on disk while in use" on
// standard error and ends the process with exit code 1 (one line, however
// many threads fault at once); a bus error anywhere
// else goes to the action that was in place before (the default one, a
// crash, unless a sanitizer set its own). The mappings of ovra_plat_map_readonly
// watch themselves. Windows refuses to shrink a file while a view of it is
// mapped, so there the report and the watches do nothing.
// Installs the report once (later calls keep the first tag, at most 31 bytes
// of it); false when the system refuses the handler.
OVRA_API bool ovra_plat_map_fault_report(const char* tag);
// Watches [base, base + size) of a mapping of `path`; false when the table of
// 64 ranges is full, and a fault there stays a crash.
OVRA_API bool ovra_plat_map_fault_watch(const void* base, size_t size, const char* path);
// Forgets the range that starts at base; called before the range is unmapped.
OVRA_API void ovra_plat_map_fault_unwatch(const void* base);

#ifdef __cplusplus
}
#endif
