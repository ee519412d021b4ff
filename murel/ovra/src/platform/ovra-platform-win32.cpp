// The Windows half of the platform layer (64-bit Windows 10 and later).
#include "ovra-platform.h"

#include "ovra-platform-internal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// The last failure of a call that reports through errno rather than
// GetLastError (the C runtime's), kept per thread so the text matches it.
thread_local DWORD t_last_error = 0;

void remember_error(DWORD code) {
    t_last_error = code;
    SetLastError(code);
}

std::wstring to_wide(const char* utf8) {
    if (!utf8 || !*utf8) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &out[0], n);
    out.resize(size_t(n) - 1);
    return out;
}

std::string to_utf8(const wchar_t* wide) {
    if (!wide || !*wide) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &out[0], n, nullptr, nullptr);
    out.resize(size_t(n) - 1);
    return out;
}

// A UTF-8 name as the wide name the file calls take: made absolute, and with
// the long-path prefix (which also turns off the name's normalisation, so the
// separators become backslashes first) once it outgrows the classic limit.
// Empty when the name is not valid UTF-8 or cannot be made absolute.
std::wstring wide_path(const char* utf8) {
    std::wstring w = to_wide(utf8);
    if (w.empty()) {
        remember_error(ERROR_INVALID_NAME);
        return w;
    }
    if (w.rfind(L"\\\\?\\", 0) == 0) return w;
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return std::wstring();
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
    if (got == 0 || got >= n) return std::wstring();
    full.resize(got);
    // Short names keep their form (device names such as "NUL" included).
    if (full.size() < 240) return w;
    for (auto& c : full) {
        if (c == L'/') c = L'\\';
    }
    // \\.\C:\... is already a name of the device namespace, which the
    // prefix takes as it stands; any other \\ name is a share's.
    if (full.rfind(L"\\\\.\\", 0) == 0) return L"\\\\?\\" + full.substr(4);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace

int64_t ovra_plat_counter(void) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

int64_t ovra_plat_counter_frequency(void) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
}

void* ovra_plat_aligned_alloc(size_t size) { return _aligned_malloc(size ? size : 64, 64); }

void* ovra_plat_aligned_alloc_at(size_t size, size_t alignment) {
    return _aligned_malloc(size ? size : alignment, alignment);
}

void ovra_plat_aligned_free(void* ptr) { _aligned_free(ptr); }

size_t ovra_plat_page_size(void) {
    static const size_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return size_t(info.dwPageSize);
    }();
    return size;
}

FILE* ovra_plat_fopen_utf8(const char* path, const char* mode) {
    const std::wstring wpath = wide_path(path);
    const std::wstring wmode = to_wide(mode);
    if (wpath.empty() || wmode.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = _wfopen(wpath.c_str(), wmode.c_str());
    if (!f) remember_error(GetLastError());
    return f;
}

FILE* ovra_plat_fopen_regular(const char* path, bool* not_regular) {
    *not_regular = false;
    const std::wstring wpath = wide_path(path);
    // Folders open too (backup semantics), so that they are told apart below.
    // A named pipe's client end opens at once or fails; only its reads wait.
    HANDLE h = wpath.empty() ? INVALID_HANDLE_VALUE
                             : CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = wpath.empty() ? ERROR_INVALID_NAME : GetLastError();
        remember_error(err);
        // A file another process holds without sharing is busy, not broken.
        errno = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND         ? ENOENT
                : err == ERROR_ACCESS_DENIED                                      ? EACCES
                : err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION    ? EBUSY
                : err == ERROR_TOO_MANY_OPEN_FILES                                ? EMFILE
                : err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_OUTOFMEMORY      ? ENOMEM
                : err == ERROR_INVALID_NAME || err == ERROR_FILENAME_EXCED_RANGE ? ENOENT
                                                                                  : EIO;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        *not_regular = true;
        remember_error(ERROR_BAD_FILE_TYPE);
        errno = ENXIO;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "rb");
    if (!f) _close(fd);
    return f;
}

namespace {
// A pipe of the message kind read in message mode ends each read at the end
// of a message and fails a read shorter than the message with
// ERROR_MORE_DATA, which the C runtime takes for a failure and drops the
// bytes it did read with it. Read in byte mode, the same pipe gives its bytes
// as they come. Other handles are left as they are.
void read_pipe_as_bytes(int fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD state = 0;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE ||
        !GetNamedPipeHandleStateW(h, &state, nullptr, nullptr, nullptr, nullptr, 0) ||
        (state & PIPE_READMODE_MESSAGE) == 0) {
        return;
    }
    DWORD mode = PIPE_READMODE_BYTE | (state & PIPE_NOWAIT);
    if (SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) return;
    // A read-only end may lack the right to change its state; a second handle
    // of the same end that asks for it changes the mode they share.
    HANDLE again = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &again, GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                        FALSE, 0)) {
        SetNamedPipeHandleState(again, &mode, nullptr, nullptr);
        CloseHandle(again);
    }
}

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

struct console_feed {
    HANDLE console;  // the console's input, read in UTF-16
    HANDLE pipe;     // the end the process's standard input reads from
    bool wanted;     // false: the descriptor could not be moved, nothing is read
};

// Reads the console's input as UTF-16 and hands it on as UTF-8 until a line
// that begins with Ctrl+Z, the console's end, or the reader's going.
DWORD WINAPI console_feed_entry(LPVOID p) {
    const console_feed feed = *static_cast<console_feed*>(p);
    delete static_cast<console_feed*>(p);
    if (!feed.wanted) {
        CloseHandle(feed.pipe);
        CloseHandle(feed.console);
        return 0;
    }
    wchar_t buf[1024];
    wchar_t high = 0;  // the first half of a pair whose second half comes in the next read
    bool line_start = true;
    std::string out;
    for (;;) {
        DWORD n = 0;
        SetLastError(ERROR_SUCCESS);
        const BOOL read = ReadConsoleW(feed.console, buf, DWORD(sizeof(buf) / sizeof(buf[0])), &n, nullptr);
        // Ctrl+C during a read ends it with no characters, in a process
        // that ignores Ctrl+C too: the input goes on.
        if (n == 0 && GetLastError() == ERROR_OPERATION_ABORTED) continue;
        if (!read || n == 0) break;
        if (line_start && buf[0] == 0x1A) break;
        out.clear();
        for (DWORD i = 0; i < n; i++) {
            const wchar_t c = buf[i];
            if (high != 0) {
                const wchar_t first = high;
                high = 0;
                if (c >= 0xDC00 && c <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((uint32_t(first) - 0xD800) << 10) + (uint32_t(c) - 0xDC00));
                    continue;
                }
                append_utf8(out, 0xFFFD);
            }
            if (c >= 0xD800 && c <= 0xDBFF) {
                high = c;
            } else {
                append_utf8(out, c >= 0xDC00 && c <= 0xDFFF ? 0xFFFD : uint32_t(c));
            }
        }
        line_start = buf[n - 1] == L'\n';
        DWORD written = 0;
        for (size_t at = 0; at < out.size(); at += written) {
            if (!WriteFile(feed.pipe, out.data() + at, DWORD(out.size() - at), &written, nullptr)) {
                CloseHandle(feed.pipe);
                CloseHandle(feed.console);
                return 0;
            }
        }
    }
    CloseHandle(feed.pipe);  // the reader finds the end of its input
    CloseHandle(feed.console);
    return 0;
}

// A console as standard input (descriptor fd) gives its bytes in its input
// code page, which is not the process's to change: it is read in UTF-16 by
// a thread instead, and the descriptor reads that text as UTF-8 from a pipe.
// Other handles are left as they are. False, the system's reason kept and
// the descriptor still on the console, when the thread cannot be set up:
// the worker would otherwise read its input in the wrong code page, or from
// a pipe with no writer, which ends at once.
bool console_input_as_utf8(int fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return true;
    HANDLE console = nullptr, read_end = nullptr, write_end = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &console, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
        !CreatePipe(&read_end, &write_end, nullptr, 0)) {
        const DWORD err = GetLastError();
        if (console) CloseHandle(console);
        remember_error(err);
        return false;
    }
    _doserrno = 0;
    const int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
    auto* feed = pipe_fd >= 0 ? new (std::nothrow) console_feed{console, write_end, true} : nullptr;
    // Started held, so that where the descriptor cannot be moved the
    // thread ends without reading the console.
    const HANDLE thread =
        feed != nullptr ? CreateThread(nullptr, 0, console_feed_entry, feed, CREATE_SUSPENDED, nullptr) : nullptr;
    DWORD err = thread != nullptr ? ERROR_SUCCESS
                : feed != nullptr ? GetLastError()
                : pipe_fd >= 0    ? ERROR_NOT_ENOUGH_MEMORY
                                  : (_doserrno != 0 ? DWORD(_doserrno) : ERROR_TOO_MANY_OPEN_FILES);
    if (thread != nullptr) {
        _doserrno = 0;
        if (_dup2(pipe_fd, fd) == 0) {
            ResumeThread(thread);
            CloseHandle(thread);
            _close(pipe_fd);
            return true;
        }
        err = _doserrno != 0 ? DWORD(_doserrno) : ERROR_INVALID_HANDLE;
        feed->wanted = false;  // the thread closes both handles and frees it
        ResumeThread(thread);
        CloseHandle(thread);
        _close(pipe_fd);
        remember_error(err);
        return false;
    }
    delete feed;
    CloseHandle(console);
    CloseHandle(write_end);
    if (pipe_fd >= 0) {
        _close(pipe_fd);
    } else {
        CloseHandle(read_end);
    }
    remember_error(err);
    return false;
}

// Whether a read that found the end of input on descriptor fd met an empty
// message on a pipe that is still open, rather than its real end: the C
// runtime takes a read of no bytes for the end. The descriptor is opened
// again on the same pipe (the runtime remembers an end it once saw), and a
// pipe in no-wait mode without data is waited on in a short sleep.
bool pipe_still_open(int fd) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD avail = 0, state = 0;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE ||
        !PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr))
        return false;
    const bool wait = avail == 0 && GetNamedPipeHandleStateW(h, &state, nullptr, nullptr, nullptr, nullptr, 0) &&
                      (state & PIPE_NOWAIT) != 0;
    HANDLE again = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
    const int fresh = _open_osfhandle(reinterpret_cast<intptr_t>(again), _O_RDONLY | _O_BINARY);
    if (fresh < 0) {
        CloseHandle(again);
        return false;
    }
    const bool moved = _dup2(fresh, fd) == 0;
    _close(fresh);
    if (!moved) return false;
    if (wait) Sleep(1);
    return true;
}
}  // namespace

bool ovra_plat_stderr_fill_missing(void) {
    // Started without a standard-error handle, the C runtime marks
    // descriptor 2 open on no handle (-2), and the stream has no descriptor.
    auto missing = [](int fd) {
        const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
        return h == -1 || h == -2 || h == 0;
    };
    if (!missing(2) && !missing(_fileno(stderr))) return true;
    if (missing(2)) {
        const int fd = _open("NUL", _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            remember_error(GetLastError());
            return false;
        }
        const bool moved = fd == 2 || _dup2(fd, 2) == 0;
        if (fd != 2) _close(fd);
        if (!moved) {
            remember_error(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    if (missing(_fileno(stderr))) {
#ifdef _UCRT
        if (freopen("NUL", "wb", stderr) == nullptr) {
            remember_error(ERROR_INVALID_HANDLE);
            return false;
        }
#else
        // The old runtime's freopen refuses a stream without a descriptor;
        // its stream record is open, so it takes descriptor 2 as it stands.
        stderr->_file = 2;
#endif
    }
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
    return true;
}

FILE* ovra_plat_take_stdout(void) {
    // Without a standard-error handle, descriptor 1 could not point at it.
    if (!ovra_plat_stderr_fill_missing()) return nullptr;
    fflush(stdout);
    // The C runtime's calls fail with the system's code, or with none of
    // their own (a descriptor table that is full).
    // Taken before the clean-up, which may set it again.
    auto code_of = [](DWORD own) { return _doserrno != 0 ? DWORD(_doserrno) : own; };
    _doserrno = 0;
    const int fd = _dup(1);
    if (fd < 0) {
        remember_error(code_of(ERROR_TOO_MANY_OPEN_FILES));
        return nullptr;
    }
    // Replies and requests are bytes: no CR is added before a line feed.
    _setmode(fd, _O_BINARY);
    FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) {
        const DWORD code = code_of(ERROR_NOT_ENOUGH_MEMORY);
        _close(fd);
        remember_error(code);
        return nullptr;
    }
    if (_dup2(2, 1) < 0) {
        const DWORD code = code_of(ERROR_INVALID_HANDLE);
        fclose(f);
        remember_error(code);
        return nullptr;
    }
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    read_pipe_as_bytes(0);
    if (!console_input_as_utf8(0)) {
        // Descriptor 1 back on standard output, so that nothing is changed.
        const DWORD code = t_last_error;
        _dup2(_fileno(f), 1);
        fclose(f);
        remember_error(code);
        errno = code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY ? ENOMEM : EIO;
        return nullptr;
    }
    return f;
}

int ovra_plat_fseek64(FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }

int64_t ovra_plat_ftell64(FILE* f) { return _ftelli64(f); }

struct ovra_plat_thread_s {
    HANDLE handle;
    void* (*fn)(void*);
    void* arg;
};

namespace {
DWORD WINAPI thread_entry(LPVOID p) {
    auto* t = static_cast<ovra_plat_thread_s*>(p);
    t->fn(t->arg);
    return 0;
}
}  // namespace

ovra_plat_thread ovra_plat_thread_create(void* (*fn)(void*), void* arg) {
    auto* t = new (std::nothrow) ovra_plat_thread_s{nullptr, fn, arg};
    if (t == nullptr) {
        remember_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->handle = CreateThread(nullptr, 0, thread_entry, t, 0, nullptr);
    if (!t->handle) {
        remember_error(GetLastError());
        delete t;
        return nullptr;
    }
    return t;
}

int ovra_plat_thread_join(ovra_plat_thread thread) {
    if (!thread) return 0;
    // A thread waiting for its own end would wait forever: refuse it, as
    // the POSIX half's join does.
    if (GetThreadId(thread->handle) == GetCurrentThreadId()) return EDEADLK;
    if (WaitForSingleObject(thread->handle, INFINITE) != WAIT_OBJECT_0) return (int)GetLastError();
    CloseHandle(thread->handle);
    delete thread;
    return 0;
}

bool ovra_plat_thread_set_priority(int prio) {
    int level;
    switch (prio) {
        case -1: level = THREAD_PRIORITY_BELOW_NORMAL; break;
        case 1: level = THREAD_PRIORITY_ABOVE_NORMAL; break;
        case 2: level = THREAD_PRIORITY_HIGHEST; break;
        case 3: level = THREAD_PRIORITY_TIME_CRITICAL; break;
        default: level = THREAD_PRIORITY_NORMAL; break;
    }
    if (SetThreadPriority(GetCurrentThread(), level)) return true;
    remember_error(GetLastError());
    return false;
}

namespace {
// The thread power-throttling record and its information class; the
// compiler's headers predate them, so SetThreadInformation is looked up.
struct power_throttling_state {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
};
constexpr int THREAD_POWER_THROTTLING_CLASS = 3;
constexpr ULONG POWER_THROTTLING_VERSION = 1;
constexpr ULONG POWER_THROTTLING_EXECUTION_SPEED = 0x1;
using set_thread_information_fn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
}  // namespace

bool ovra_plat_thread_disable_power_throttling(void) {
    static const auto set_info =
        reinterpret_cast<set_thread_information_fn>(ovra_plat_system_function("SetThreadInformation"));
    if (set_info == nullptr) return true;  // a system without throttling
    power_throttling_state state = {POWER_THROTTLING_VERSION, POWER_THROTTLING_EXECUTION_SPEED, 0};
    if (set_info(GetCurrentThread(), THREAD_POWER_THROTTLING_CLASS, &state, sizeof(state))) return true;
    remember_error(GetLastError());
    return false;
}

int ovra_plat_last_error(void) { return (int)t_last_error; }

void ovra_plat_thread_yield(void) { SwitchToThread(); }

void ovra_plat_wait_on_address(volatile int32_t* addr, int32_t expected) {
    // The system compares *addr with expected before it sleeps, so a wake
    // between the caller's check and the sleep is not lost.
    WaitOnAddress(const_cast<int32_t*>(addr), &expected, sizeof(expected), INFINITE);
}

void ovra_plat_wake_by_address_all(volatile int32_t* addr) { WakeByAddressAll(const_cast<int32_t*>(addr)); }

// The system's own lock and condition: both sleep through the system's
// address waits, where the C++ runtime's POSIX-model forms wait on kernel
// semaphores.
struct ovra_plat_rwlock_s {
    SRWLOCK lock;
};

struct ovra_plat_cond_s {
    CONDITION_VARIABLE cond;
};

ovra_plat_rwlock ovra_plat_rwlock_new(void) {
    auto* lock = new (std::nothrow) ovra_plat_rwlock_s;
    if (lock != nullptr) InitializeSRWLock(&lock->lock);
    return lock;
}

void ovra_plat_rwlock_free(ovra_plat_rwlock lock) { delete lock; }

void ovra_plat_rwlock_lock(ovra_plat_rwlock lock) { AcquireSRWLockExclusive(&lock->lock); }

void ovra_plat_rwlock_unlock(ovra_plat_rwlock lock) { ReleaseSRWLockExclusive(&lock->lock); }

void ovra_plat_rwlock_lock_shared(ovra_plat_rwlock lock) { AcquireSRWLockShared(&lock->lock); }

void ovra_plat_rwlock_unlock_shared(ovra_plat_rwlock lock) { ReleaseSRWLockShared(&lock->lock); }

ovra_plat_cond ovra_plat_cond_new(void) {
    auto* cond = new (std::nothrow) ovra_plat_cond_s;
    if (cond != nullptr) InitializeConditionVariable(&cond->cond);
    return cond;
}

void ovra_plat_cond_free(ovra_plat_cond cond) { delete cond; }

void ovra_plat_cond_wait_shared(ovra_plat_cond cond, ovra_plat_rwlock lock) {
    SleepConditionVariableSRW(&cond->cond, &lock->lock, INFINITE, CONDITION_VARIABLE_LOCKMODE_SHARED);
}

void ovra_plat_cond_broadcast(ovra_plat_cond cond) { WakeAllConditionVariable(&cond->cond); }

bool ovra_plat_thread_set_affinity(const bool* mask, int n) {
    // Processor groups hold up to 64 CPUs each, numbered one group after the
    // other; a thread runs in one group: the group of the first CPU named.
    const WORD groups = GetActiveProcessorGroupCount();
    int first = 0;
    for (WORD g = 0; g < groups; ++g) {
        const int in_group = (int)GetActiveProcessorCount(g);
        KAFFINITY bits = 0;
        for (int i = 0; i < in_group && first + i < n; ++i) {
            if (mask[first + i]) bits |= KAFFINITY(1) << i;
        }
        if (bits) {
            GROUP_AFFINITY affinity;
            memset(&affinity, 0, sizeof(affinity));
            affinity.Mask = bits;
            affinity.Group = g;
            if (SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr)) return true;
            remember_error(GetLastError());
            return false;
        }
        first += in_group;
    }
    remember_error(ERROR_INVALID_PARAMETER);
    return false;
}

int ovra_plat_cpu_count(void) {
    // The CPUs of the process's affinity set in its group (a process starts
    // in one processor group).
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        int count = 0;
        for (DWORD_PTR m = process_mask; m; m &= m - 1) ++count;
        return count;
    }
    return ovra_plat_cpu_count_online();
}

int ovra_plat_process_affinity(bool* mask, int n) {
    memset(mask, 0, (size_t)std::max(n, 0) * sizeof(bool));
    DWORD_PTR process_mask = 0, system_mask = 0;
    GROUP_AFFINITY current;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) ||
        !GetThreadGroupAffinity(GetCurrentThread(), &current)) {
        remember_error(GetLastError());
        return 0;
    }
    // The process's mask is of its group: the group the thread runs in, whose
    // CPUs follow those of the groups before it.
    int first = 0;
    for (WORD g = 0; g < current.Group; ++g) first += (int)GetActiveProcessorCount(g);
    int count = 0;
    for (int i = 0; i < 64 && first + i < n; ++i) {
        if (process_mask & (DWORD_PTR(1) << i)) {
            mask[first + i] = true;
            ++count;
        }
    }
    return count;
}

bool ovra_plat_load_average(double* out) {
    (void)out;
    return false;
}

bool ovra_plat_memory_status(size_t* free_bytes, size_t* total_bytes) {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) {
        remember_error(GetLastError());
        return false;
    }
    *free_bytes = (size_t)status.ullAvailPhys;
    *total_bytes = (size_t)status.ullTotalPhys;
    return true;
}

int ovra_plat_physical_core_count(void) {
    DWORD size = 0;
    if (GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return 0;
    }
    std::string buf(size, '\0');
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(&buf[0]);
    if (!GetLogicalProcessorInformationEx(RelationProcessorCore, first, &size)) return 0;
    int cores = 0;
    for (DWORD at = 0; at < size;) {
        const auto* rec = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + at);
        if (rec->Size == 0) break;
        if (rec->Relationship == RelationProcessorCore) cores += rec->Processor.GroupCount;
        at += rec->Size;
    }
    return cores;
}

const char* ovra_plat_cpu_name(void) {
    static std::string name;
    static std::once_flag once;
    std::call_once(once, [] {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ,
                          &key) != ERROR_SUCCESS) {
            return;
        }
        DWORD size = 0;
        if (RegQueryValueExA(key, "ProcessorNameString", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
            size > 0) {
            std::string value(size, '\0');
            if (RegQueryValueExA(key, "ProcessorNameString", nullptr, nullptr, reinterpret_cast<LPBYTE>(&value[0]),
                                 &size) == ERROR_SUCCESS) {
                const size_t nul = value.find('\0');
                if (nul != std::string::npos) value.resize(nul);
                name = value;
            }
        }
        RegCloseKey(key);
    });
    return name.c_str();
}

ovra_plat_dl ovra_plat_dl_open(const char* path) {
    // Errors of a missing library come back to the caller, not as a dialog.
    const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const std::wstring wpath = wide_path(path);
    HMODULE lib = wpath.empty() ? nullptr : LoadLibraryW(wpath.c_str());
    if (!lib) remember_error(wpath.empty() ? ERROR_INVALID_NAME : GetLastError());
    SetErrorMode(old_mode);
    return reinterpret_cast<ovra_plat_dl>(lib);
}

ovra_plat_dl ovra_plat_dl_open_system(const char* name) {
    const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const std::wstring wname = to_wide(name);
    HMODULE lib = wname.empty() ? nullptr : LoadLibraryExW(wname.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) remember_error(wname.empty() ? ERROR_INVALID_NAME : GetLastError());
    SetErrorMode(old_mode);
    return reinterpret_cast<ovra_plat_dl>(lib);
}

void* ovra_plat_dl_sym(ovra_plat_dl lib, const char* name) {
    if (!lib) return nullptr;
    FARPROC p = GetProcAddress(reinterpret_cast<HMODULE>(lib), name);
    if (!p) remember_error(GetLastError());
    // An exported symbol's address, whatever its type.
    void* out;
    static_assert(sizeof(out) == sizeof(p), "function and data pointers");
    memcpy(&out, &p, sizeof(out));
    return out;
}

void* ovra_plat_system_function(const char* name) {
    // The system library is loaded in every process and stays loaded.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC p = kernel ? GetProcAddress(kernel, name) : nullptr;
    void* out;
    static_assert(sizeof(out) == sizeof(p), "function and data pointers");
    memcpy(&out, &p, sizeof(out));
    return out;
}

void ovra_plat_dl_close(ovra_plat_dl lib) {
    if (lib) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}

const char* ovra_plat_dl_error(void) { return ovra_plat_last_error_text(); }

const char* ovra_plat_exe_dir(void) {
    static std::string dir;
    static std::once_flag once;
    std::call_once(once, [] {
        std::wstring buf(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetModuleFileNameW(nullptr, &buf[0], (DWORD)buf.size());
            if (n == 0) return;
            if (n < buf.size()) {
                buf.resize(n);
                break;
            }
            buf.resize(buf.size() * 2);
        }
        if (buf.rfind(L"\\\\?\\", 0) == 0) buf = buf.substr(4);
        std::string p = to_utf8(buf.c_str());
        for (auto& c : p) {
            if (c == '\\') c = '/';
        }
        const auto slash = p.rfind('/');
        if (slash != std::string::npos) dir = p.substr(0, slash + 1);
    });
    return dir.c_str();
}

bool ovra_plat_list_dir(const char* dir, void (*fn)(const char* name, void* user), void* user) {
    std::string pattern = dir ? dir : "";
    if (pattern.empty()) pattern = ".";
    if (pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
    pattern += '*';
    const std::wstring wpattern = wide_path(pattern.c_str());
    if (wpattern.empty()) return false;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(wpattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        remember_error(err);
        return err == ERROR_FILE_NOT_FOUND;  // an empty folder
    }
    do {
        if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
        const std::string name = to_utf8(data.cFileName);
        fn(name.c_str(), user);
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return true;
}

namespace {

// Whether the name is one of the reserved device names (NUL, CON, PRN, AUX,
// COM1 to COM9, LPT1 to LPT9), which Windows takes in any folder, with any
// extension and with a colon after it (NUL:), a name of the device namespace
// (\\.\NUL) or a named pipe (\\.\pipe\NAME).
bool is_device_name(const char* path) {
    std::string name(path);
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("//./", 0) == 0) {
        const size_t sep = name.find_first_of("\\/", 4);
        if (sep == std::string::npos) return true;
        std::string top = name.substr(4, sep - 4);
        for (char& c : top) c = char(tolower(static_cast<unsigned char>(c)));
        return top == "pipe" && sep + 1 < name.size();
    }
    if (!name.empty() && name.back() == ':') name.pop_back();
    const size_t slash = name.find_last_of("\\/:");
    std::string base = name.substr(slash == std::string::npos ? 0 : slash + 1);
    base = base.substr(0, base.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = char(toupper(static_cast<unsigned char>(c)));
    if (base == "NUL" || base == "CON" || base == "PRN" || base == "AUX") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

}  // namespace

enum ovra_plat_path_kind ovra_plat_path_kind(const char* path) {
    if (path != nullptr && is_device_name(path)) return OVRA_PLAT_PATH_OTHER;
    const std::wstring wpath = wide_path(path);
    if (wpath.empty()) return OVRA_PLAT_PATH_ERROR;
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        remember_error(err);
        return (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? OVRA_PLAT_PATH_MISSING
                                                                            : OVRA_PLAT_PATH_ERROR;
    }
    return (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ? OVRA_PLAT_PATH_OTHER
                                                                        : OVRA_PLAT_PATH_REGULAR;
}

const char* ovra_plat_last_error_text(void) {
    // Wide, then UTF-8: the ANSI form would be in the system's code page,
    // not in the UTF-8 every other text of the programs is in.
    thread_local char text[1024];
    const DWORD code = t_last_error;
    wchar_t wide[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide, DWORD(sizeof(wide) / sizeof(wide[0])),
                             nullptr);
    while (n > 0 && (wide[n - 1] == L'\n' || wide[n - 1] == L'\r' || wide[n - 1] == L' ')) n--;
    const int got = n == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, wide, int(n), text, int(sizeof(text) - 1), nullptr, nullptr);
    if (got <= 0) {
        // A code the system has no text for: its number, as the system's tools print it.
        snprintf(text, sizeof(text), "system error %lu (0x%08lX)", (unsigned long)code, (unsigned long)code);
    } else {
        text[got] = '\0';
    }
    return text;
}

bool ovra_plat_reparse_tag_is_link(uint32_t tag) {
    // Placeholders of synced folders, deduplicated and compressed files carry
    // tags of their own and are read as the files and folders they are.
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == 0;
}

enum ovra_plat_link_state ovra_plat_link_state(const char* path) {
    // The standard library here never reports a link: the attribute of the
    // name itself says there is a reparse point, and its tag what kind.
    if (path != nullptr && is_device_name(path)) return OVRA_PLAT_LINK_NO;
    std::wstring wpath = wide_path(path);
    if (wpath.empty()) return OVRA_PLAT_LINK_ERROR;
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        remember_error(err);
        // A name the system cannot hold (too long, or of characters it refuses) names nothing.
        const bool none = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME ||
                          err == ERROR_FILENAME_EXCED_RANGE;
        return none ? OVRA_PLAT_LINK_NO : OVRA_PLAT_LINK_ERROR;
    }
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return OVRA_PLAT_LINK_NO;
    // The folder's entry holds the tag; looking it up opens nothing, so a
    // placeholder is not fetched.
    while (wpath.size() > 1 && (wpath.back() == L'\\' || wpath.back() == L'/')) wpath.pop_back();
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        // Of unknown kind: taken for a link, which is never walked into.
        remember_error(GetLastError());
        return OVRA_PLAT_LINK_YES;
    }
    FindClose(h);
    return ovra_plat_reparse_tag_is_link(data.dwReserved0) ? OVRA_PLAT_LINK_YES : OVRA_PLAT_LINK_NO;
}

bool ovra_plat_is_link(const char* path) { return ovra_plat_link_state(path) == OVRA_PLAT_LINK_YES; }

size_t ovra_plat_real_path(const char* path, char* out, size_t cap) {
    const std::wstring wpath = wide_path(path);
    if (wpath.empty()) return 0;
    // No access asked: the name is resolved, nothing read.
    HANDLE h = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        remember_error(GetLastError());
        return 0;
    }
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = 0;
    for (;;) {
        n = GetFinalPathNameByHandleW(h, &name[0], DWORD(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0 || n < name.size()) break;
        name.resize(n);  // the size it needs, with the NUL
    }
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (n == 0) {
        remember_error(err);
        return 0;
    }
    name.resize(n);
    // The system's own form carries the long-path prefix; the layer adds it
    // again where a name needs it.
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) name = L"\\\\" + name.substr(8);
    else if (name.rfind(L"\\\\?\\", 0) == 0) name = name.substr(4);
    const std::string utf8 = to_utf8(name.c_str());
    if (utf8.empty()) return 0;
    if (out && cap > utf8.size()) memcpy(out, utf8.c_str(), utf8.size() + 1);
    return utf8.size();
}

bool ovra_plat_is_directory(const char* path) {
    const std::wstring wpath = wide_path(path);
    const DWORD attrs = wpath.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (!wpath.empty()) remember_error(GetLastError());
        return false;
    }
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// ---- environment ----

int64_t ovra_plat_getenv(const char* name, char* out, size_t cap) {
    const std::wstring wname = to_wide(name);
    if (wname.empty()) return -1;
    // The block itself: the C runtime's wide copy is made from its narrow
    // one, whose characters outside the code page are lost.
    std::wstring value(64, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), &value[0], DWORD(value.size()));
        if (n == 0) {
            const DWORD err = GetLastError();
            if (err != ERROR_SUCCESS) {
                remember_error(err);
                return -1;
            }
            value.clear();  // set, and empty
            break;
        }
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);  // the size it needs, with the NUL; it may grow meanwhile
    }
    const std::string utf8 = to_utf8(value.c_str());
    if (out && cap > utf8.size()) memcpy(out, utf8.c_str(), utf8.size() + 1);
    return int64_t(utf8.size());
}

bool ovra_plat_list_env(void (*fn)(const char* name, void* user), void* user) {
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        remember_error(GetLastError());
        return false;
    }
    // Entries end with a NUL, the block with an empty one; names that begin
    // with '=' are the per-drive folders, not variables.
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
        if (*e == L'=') continue;
        const wchar_t* eq = wcschr(e, L'=');
        const std::wstring name(e, eq ? size_t(eq - e) : wcslen(e));
        fn(to_utf8(name.c_str()).c_str(), user);
    }
    FreeEnvironmentStringsW(block);
    return true;
}

// ---- process, console and time ----

bool ovra_plat_process_set_priority(int prio) {
    DWORD cls;
    switch (prio) {
        case -1: cls = BELOW_NORMAL_PRIORITY_CLASS; break;
        case 1: cls = ABOVE_NORMAL_PRIORITY_CLASS; break;
        case 2: cls = HIGH_PRIORITY_CLASS; break;
        case 3: cls = REALTIME_PRIORITY_CLASS; break;
        default: cls = NORMAL_PRIORITY_CLASS; break;
    }
    if (SetPriorityClass(GetCurrentProcess(), cls)) return true;
    remember_error(GetLastError());
    return false;
}

int ovra_plat_cpu_count_online(void) {
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? (int)n : 1;
}

int ovra_plat_cpu_times(struct ovra_plat_cpu_time* out, int max) {
    // The per-processor times of the calling thread's processor group, from
    // the system information call (looked up by name: no import library
    // declares it). Kernel time includes idle time.
    struct processor_times {
        LARGE_INTEGER idle, kernel, user, dpc, interrupt;
        ULONG interrupts;
    };
    using query_fn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    static const query_fn query = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        FARPROC p = ntdll ? GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
        query_fn fn = nullptr;
        static_assert(sizeof(fn) == sizeof(p), "function pointers");
        memcpy(&fn, &p, sizeof(fn));
        return fn;
    }();
    const int system_processor_performance_information = 8;
    if (query == nullptr || max <= 0) return 0;
    std::vector<processor_times> times(64);
    ULONG got = 0;
    if (query(system_processor_performance_information, times.data(), ULONG(times.size() * sizeof(times[0])),
              &got) < 0) {
        return 0;
    }
    const int n = std::min<int>(max, int(got / sizeof(processor_times)));
    for (int i = 0; i < n; i++) {
        const uint64_t idle = uint64_t(times[i].idle.QuadPart), kernel = uint64_t(times[i].kernel.QuadPart),
                       user = uint64_t(times[i].user.QuadPart);
        const uint64_t total = kernel + user;
        out[i] = {i, total > idle ? total - idle : 0, total};
    }
    return n;
}

int ovra_plat_affinity_cpu_times(struct ovra_plat_cpu_time* out, int max) {
    // Both in the calling thread's processor group: the process's mask is of
    // its group, and the counters are numbered within the group.
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (max <= 0 || !GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        if (max > 0) remember_error(GetLastError());
        return 0;
    }
    struct ovra_plat_cpu_time all[64];
    const int n_all = ovra_plat_cpu_times(all, 64);
    int n = 0;
    for (int i = 0; i < n_all && n < max; ++i) {
        if (all[i].cpu >= 0 && all[i].cpu < 64 && (process_mask & (DWORD_PTR(1) << all[i].cpu))) out[n++] = all[i];
    }
    return n;
}

bool ovra_plat_is_terminal(FILE* stream) { return stream && _isatty(_fileno(stream)) != 0; }

bool ovra_plat_create_file_symlink(const char* target, const char* link) {
    // The target is stored as given, with the separators the system resolves.
    std::wstring to = to_wide(target);
    for (auto& c : to) {
        if (c == L'/') c = L'\\';
    }
    const std::wstring at = wide_path(link);
    if (to.empty() || at.empty()) {
        remember_error(ERROR_INVALID_NAME);
        return false;
    }
    const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Systems before the flag refuse it as a parameter error.
    if (!CreateSymbolicLinkW(at.c_str(), to.c_str(), unprivileged) && !CreateSymbolicLinkW(at.c_str(), to.c_str(), 0)) {
        remember_error(GetLastError());
        return false;
    }
    // Some systems (wine) report success without making the link; a link
    // that is not there would lose the file it was to stand for.
    const DWORD made = GetFileAttributesW(at.c_str());
    if (made == INVALID_FILE_ATTRIBUTES || !(made & FILE_ATTRIBUTE_REPARSE_POINT)) {
        remember_error(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

// ---- files by UTF-8 name ----

namespace {
// CreateDirectoryW on the wide name and, when its parent is missing, on the
// parent first.
bool make_dirs_wide(const std::wstring& w) {
    if (CreateDirectoryW(w.c_str(), nullptr)) return true;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
        const DWORD attrs = GetFileAttributesW(w.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return true;
        err = ERROR_DIRECTORY;
    } else if (err == ERROR_PATH_NOT_FOUND) {
        const size_t sep = w.find_last_of(L"\\/");
        if (sep != std::wstring::npos && sep > 0 && make_dirs_wide(w.substr(0, sep))) {
            if (CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return true;
        }
        err = GetLastError();
    }
    remember_error(err);
    return false;
}
}  // namespace

bool ovra_plat_make_dirs(const char* path) {
    std::wstring w = wide_path(path);
    while (w.size() > 1 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    if (w.empty()) return false;
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return true;
        remember_error(ERROR_DIRECTORY);
        return false;
    }
    return make_dirs_wide(w);
}

bool ovra_plat_rename(const char* from, const char* to) {
    const std::wstring a = wide_path(from), b = wide_path(to);
    if (a.empty() || b.empty()) return false;
    if (MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    remember_error(GetLastError());
    return false;
}

bool ovra_plat_remove(const char* path) {
    const std::wstring w = wide_path(path);
    if (w.empty()) return false;
    if (DeleteFileW(w.c_str())) return true;
    DWORD err = GetLastError();
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        if (RemoveDirectoryW(w.c_str())) return true;
        err = GetLastError();
    }
    remember_error(err);
    // A missing folder on the way also leaves nothing of that name.
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool ovra_plat_sync_file(const char* path) {
    const std::wstring w = wide_path(path);
    if (w.empty()) return false;
    // Flushing takes a handle with write access; others may keep the file open.
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        remember_error(GetLastError());
        return false;
    }
    const bool ok = FlushFileBuffers(h) != 0;
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) remember_error(err);
    return ok;
}

enum ovra_plat_rename_refusal ovra_plat_rename_refusal_of(const char* to, unsigned long err) {
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_USER_MAPPED_FILE)
        return OVRA_PLAT_REFUSAL_HELD;
    if (err != ERROR_ACCESS_DENIED) return OVRA_PLAT_REFUSAL_FINAL;
    const std::wstring w = wide_path(to);
    const DWORD attrs = w.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return OVRA_PLAT_REFUSAL_FINAL;
    if (attrs & FILE_ATTRIBUTE_READONLY) return OVRA_PLAT_REFUSAL_READ_ONLY;
    // Open without sharing its deletion, a second open asking to delete it
    // fails so; one that the account may make while the rename was refused
    // all the same finds a view of it mapped.
    HANDLE probe = CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION ? OVRA_PLAT_REFUSAL_HELD : OVRA_PLAT_REFUSAL_FINAL;
    CloseHandle(probe);
    return OVRA_PLAT_REFUSAL_HELD;
}

namespace {
DWORD read_only_off(const std::wstring& path);
bool move_noting_read_only(const std::wstring& from, const std::wstring& to, DWORD read_only_attrs);
void read_only_back(const std::wstring& path, DWORD attrs);
}  // namespace

enum ovra_plat_rename_result ovra_plat_internal::rename_synced(const char* from, const char* to) {
    const std::wstring a = wide_path(from), b = wide_path(to);
    if (a.empty() || b.empty()) return OVRA_PLAT_RENAME_FAILED;
    // A folder cannot be flushed here as on POSIX; the rename is written
    // through to the disk before the call returns instead. A file that
    // another process holds (a scanner, an indexer, a player) refuses to be
    // replaced: tried again for a short while, then given up.
    // A read-only file is replaced, as POSIX replaces it: its attribute is
    // taken off for the rename, and put back should the rename still fail.
    const ULONGLONG start = GetTickCount64();
    DWORD pause = 10;
    DWORD read_only_attrs = 0;  // the attributes taken off; 0: none
    for (;;) {
        if (move_noting_read_only(a, b, read_only_attrs)) return OVRA_PLAT_RENAME_DONE;
        const DWORD err = GetLastError();
        const enum ovra_plat_rename_refusal refusal = ovra_plat_rename_refusal_of(to, err);
        if (refusal == OVRA_PLAT_REFUSAL_READ_ONLY && read_only_attrs == 0) {
            read_only_attrs = read_only_off(b);
            if (read_only_attrs != 0) continue;
        }
        const bool held = refusal == OVRA_PLAT_REFUSAL_HELD;
        if (!held || GetTickCount64() - start >= OVRA_PLAT_HELD_RENAME_MS) {
            if (read_only_attrs != 0) read_only_back(b, read_only_attrs);
            // A held file is named as such, whichever code the system gave.
            remember_error(held ? ERROR_SHARING_VIOLATION : err);
            return OVRA_PLAT_RENAME_FAILED;
        }
        Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 200);
    }
}

bool ovra_plat_free_space(const char* path, uint64_t* bytes) {
    std::wstring w = wide_path(path);
    if (w.empty()) return false;
    // The call takes a folder: a file is asked about through its own.
    const DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        const size_t cut = w.find_last_of(L"\\/");
        w = cut == std::wstring::npos ? std::wstring(L".") : w.substr(0, cut + 1);
    }
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) {
        remember_error(GetLastError());
        return false;
    }
    *bytes = uint64_t(avail.QuadPart);
    return true;
}

void ovra_plat_load_unwinder(void) {}  // linked into the programs

void ovra_plat_utf8_args(int* argc, char*** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) return;  // the runtime's arguments stay
    static std::vector<std::string> text;
    static std::vector<char*> pointers;
    text.clear();
    for (int i = 0; i < n; i++) text.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    pointers.clear();
    for (std::string& t : text) pointers.push_back(&t[0]);
    pointers.push_back(nullptr);
    *argc = n;
    *argv = pointers.data();
}

size_t ovra_plat_system_name(const char* path, char* out, size_t cap) {
    const std::wstring w = wide_path(path);
    const std::string name = to_utf8(w.c_str());
    if (name.empty()) return 0;
    if (out && cap > name.size()) memcpy(out, name.c_str(), name.size() + 1);
    return name.size();
}

bool ovra_plat_console_takes_vt(FILE* stream) {
    if (!stream) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return true;  // no console: nothing to ask
    // The mode belongs to the console's screen buffer, which every process
    // on it shares and which outlives them: it is read, never set.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool ovra_plat_localtime(time_t t, struct tm* out) { return localtime_s(out, &t) == 0; }

namespace {
struct stack_job {
    void (*fn)(void*);
    void* arg;
};

DWORD WINAPI stack_job_entry(LPVOID p) {
    auto* job = static_cast<stack_job*>(p);
    job->fn(job->arg);
    return 0;
}
}  // namespace

bool ovra_plat_run_on_stack(void (*fn)(void*), void* arg, size_t stack_bytes) {
    stack_job job{fn, arg};
    HANDLE h = CreateThread(nullptr, stack_bytes, stack_job_entry, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h) {
        remember_error(GetLastError());
        return false;
    }
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return true;
}

// ---- file locks ----

struct ovra_plat_file_lock_s {
    HANDLE handle;
};

ovra_plat_file_lock ovra_plat_file_lock_open(const char* path) {
    const std::wstring wpath = wide_path(path);
    if (wpath.empty()) return nullptr;
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        remember_error(GetLastError());
        return nullptr;
    }
    return new ovra_plat_file_lock_s{h};
}

int ovra_plat_file_lock_try(ovra_plat_file_lock lock) {
    OVERLAPPED at;
    memset(&at, 0, sizeof(at));
    if (LockFileEx(lock->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    const DWORD err = GetLastError();
    remember_error(err);
    return (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) ? 1 : 2;
}

void ovra_plat_file_lock_close(ovra_plat_file_lock lock) {
    if (!lock) return;
    CloseHandle(lock->handle);
    delete lock;
}

// ---- standard streams of the worker programs ----

bool ovra_plat_set_binary(FILE* stream) {
    if (!stream || _setmode(_fileno(stream), _O_BINARY) == -1) {
        remember_error(ERROR_INVALID_HANDLE);
        return false;
    }
    read_pipe_as_bytes(_fileno(stream));
    return stream != stdin || console_input_as_utf8(_fileno(stream));
}

bool ovra_plat_stream_retry(FILE* stream, bool writing) {
    if (stream == nullptr) return false;
    if (!writing && !ferror(stream) && feof(stream)) {
        if (!pipe_still_open(_fileno(stream))) return false;
        clearerr(stream);
        return true;
    }
    if (!ferror(stream)) return false;
    const int err = errno;
    const DWORD os = DWORD(_doserrno);
    // A read on a pipe in no-wait mode that has no data fails with
    // ERROR_NO_DATA; on a write the same code means the reader is gone.
    const bool no_data = !writing && os == ERROR_NO_DATA;
    if (err != EINTR && !no_data) {
        remember_error(os != 0 ? os : writing ? ERROR_WRITE_FAULT : ERROR_READ_FAULT);
        return false;
    }
    if (no_data) Sleep(1);
    clearerr(stream);
    return true;
}

namespace {
// The first bytes of a character that a write to a console ended inside of,
// kept for the next write to the same handle; a few handles at once (the
// standard streams and the reply stream).
struct console_carry {
    HANDLE handle;
    unsigned char bytes[3];
    size_t n;
};
SRWLOCK g_console_carry_lock = SRWLOCK_INIT;
console_carry g_console_carry[4];

// The length of the UTF-8 sequence that starts at byte(0) of the n bytes
// byte() gives, its code point in *cp (U+FFFD for bytes that are no UTF-8,
// which take the longest prefix of a sequence they begin); 0 when the bytes
// end inside a sequence that may still be whole.
template <typename Byte>
size_t utf8_sequence(Byte byte, size_t n, uint32_t* cp) {
    const unsigned char lead = byte(0);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        *cp = 0xFFFD;
        return 1;
    }
    uint32_t value = lead & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; i++) {
        if (i >= n) return 0;
        const unsigned char c = byte(i);
        if (c < lo || c > hi) {
            *cp = 0xFFFD;
            return i;
        }
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (c & 0x3F);
    }
    *cp = value;
    return len;
}

bool write_console_units(HANDLE h, const wchar_t* units, size_t n) {
    while (n > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(h, units, DWORD(n), &done, nullptr)) {
            remember_error(GetLastError());
            return false;
        }
        if (done == 0) {
            remember_error(ERROR_WRITE_FAULT);
            return false;
        }
        units += done;
        n -= done;
    }
    return true;
}

// Writes UTF-8 to a console as UTF-16 in one call: a console keeps out
// another process's text only within one call, so a line written in pieces
// could be split by a second worker or the driving application on the same
// console. A line longer than the stack's buffer is converted into one taken
// from the heap; only when there is no memory for it (the out-of-memory
// line goes this way too) is it written in the stack buffer's pieces.
bool write_console(HANDLE h, const char* data, size_t size) {
    AcquireSRWLockExclusive(&g_console_carry_lock);
    console_carry* slot = nullptr;
    for (console_carry& c : g_console_carry) {
        if (c.handle == h) slot = &c;
    }
    unsigned char before[3];
    const size_t n_before = slot ? slot->n : 0;
    if (slot) memcpy(before, slot->bytes, n_before);
    const size_t total = n_before + size;
    auto byte = [&](size_t i) { return i < n_before ? before[i] : static_cast<unsigned char>(data[i - n_before]); };
    // No character takes more units than it has bytes.
    wchar_t stack_units[1024];
    wchar_t* units = stack_units;
    size_t cap = sizeof(stack_units) / sizeof(stack_units[0]);
    std::unique_ptr<wchar_t[]> heap_units;
    if (total > cap) {
        heap_units.reset(new (std::nothrow) wchar_t[total]);
        if (heap_units) {
            units = heap_units.get();
            cap = total;
        }
    }
    size_t n_units = 0, at = 0;
    bool ok = true;
    while (ok && at < total) {
        uint32_t cp = 0;
        const size_t len = utf8_sequence([&](size_t i) { return byte(at + i); }, total - at, &cp);
        if (len == 0) break;  // the rest begins a character the next write ends
        at += len;
        if (n_units + (cp >= 0x10000 ? 2 : 1) > cap) {
            ok = write_console_units(h, units, n_units);
            n_units = 0;
        }
        if (cp >= 0x10000) {
            units[n_units++] = wchar_t(0xD800 + ((cp - 0x10000) >> 10));
            units[n_units++] = wchar_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units[n_units++] = wchar_t(cp);
        }
    }
    if (ok && n_units > 0) ok = write_console_units(h, units, n_units);
    const size_t rest = ok ? total - at : 0;
    if (rest > 0 && !slot) {
        for (console_carry& c : g_console_carry) {
            if (c.n == 0) slot = &c;
        }
        if (!slot) slot = &g_console_carry[0];  // more consoles than kept: the oldest piece is dropped
    }
    if (slot) {
        for (size_t i = 0; i < rest; i++) slot->bytes[i] = byte(at + i);
        slot->n = rest;
        slot->handle = rest > 0 ? h : nullptr;
    }
    ReleaseSRWLockExclusive(&g_console_carry_lock);
    return ok;
}
}  // namespace

bool ovra_plat_write_all(FILE* stream, const void* data, size_t size) {
    if (stream == nullptr) {
        remember_error(ERROR_INVALID_HANDLE);
        return false;
    }
    const ovra_plat_internal::stream_hold hold(stream);
    if (fflush(stream) != 0) {
        remember_error(_doserrno != 0 ? DWORD(_doserrno) : ERROR_WRITE_FAULT);
        return false;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE) {
        remember_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // A console shows bytes in its code page, which is not ours to change.
    DWORD console_mode = 0;
    if (GetConsoleMode(handle, &console_mode)) return write_console(handle, static_cast<const char*>(data), size);
    // A pipe in no-wait mode refuses a write larger than its free room
    // whole (0 bytes written): smaller pieces go in as the reader drains
    // it, down to one byte, and only then is it waited on.
    const DWORD most = DWORD(1) << 30;
    const char* at = static_cast<const char*>(data);
    DWORD piece = size > most ? most : DWORD(size);
    while (size > 0) {
        if (piece > size) piece = DWORD(size);
        DWORD n = 0;
        if (!WriteFile(handle, at, piece, &n, nullptr)) {
            remember_error(GetLastError());
            return false;
        }
        if (n == 0) {
            if (piece > 1) {
                piece /= 2;
                continue;
            }
            Sleep(1);
            piece = size > most ? most : DWORD(size);
            continue;
        }
        at += n;
        size -= n;
    }
    return true;
}

bool ovra_plat_last_error_is_closed_pipe(void) {
    return t_last_error == ERROR_BROKEN_PIPE || t_last_error == ERROR_NO_DATA;
}

bool ovra_plat_last_error_is_held(void) {
    return t_last_error == ERROR_SHARING_VIOLATION || t_last_error == ERROR_LOCK_VIOLATION;
}

bool ovra_plat_last_error_is_out_of_memory(void) {
    return t_last_error == ERROR_NOT_ENOUGH_MEMORY || t_last_error == ERROR_OUTOFMEMORY;
}

// ---- read-only file mappings ----

struct ovra_plat_mapping_s {
    const void* base;
    int64_t size;
};

ovra_plat_mapping ovra_plat_map_readonly(const char* path, enum ovra_plat_map_failure* failure) {
    const std::wstring name = wide_path(path);
    HANDLE file = name.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        remember_error(name.empty() ? ERROR_INVALID_NAME : GetLastError());
        *failure = OVRA_PLAT_MAP_OPEN;
        return nullptr;
    }
    LARGE_INTEGER size;
    size.QuadPart = 0;
    HANDLE map = nullptr;
    DWORD map_error = ERROR_BAD_FILE_TYPE;
    bool empty = false;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        if (!GetFileSizeEx(file, &size)) {
            map_error = GetLastError();
        } else if (size.QuadPart <= 0) {
            empty = true;
            map_error = ERROR_FILE_INVALID;  // what CreateFileMapping says of an empty file
        } else {
            map = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
            map_error = GetLastError();
        }
    }
    // The mapping object holds the file, and the view holds the mapping.
    CloseHandle(file);
    if (!map) {
        remember_error(map_error);
        *failure = empty ? OVRA_PLAT_MAP_EMPTY : OVRA_PLAT_MAP_FILE;
        return nullptr;
    }
    const void* base = MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0);
    const DWORD view_error = GetLastError();
    CloseHandle(map);
    if (!base) {
        remember_error(view_error);
        *failure = OVRA_PLAT_MAP_VIEW;
        return nullptr;
    }
    return new ovra_plat_mapping_s{base, (int64_t)size.QuadPart};
}

const char* ovra_plat_map_step_name(enum ovra_plat_map_failure failure) {
    switch (failure) {
        case OVRA_PLAT_MAP_OPEN: return "open";
        case OVRA_PLAT_MAP_VIEW: return "MapViewOfFile";
        default: return "CreateFileMapping";
    }
}

const uint8_t* ovra_plat_mapping_data(ovra_plat_mapping mapping) {
    return mapping ? static_cast<const uint8_t*>(mapping->base) : nullptr;
}

int64_t ovra_plat_mapping_size(ovra_plat_mapping mapping) { return mapping ? mapping->size : 0; }

void ovra_plat_unmap(ovra_plat_mapping mapping) {
    if (!mapping) return;
    UnmapViewOfFile(mapping->base);
    delete mapping;
}

// ---- file-size limits ----
// Windows sets no per-process limit on file sizes and has no signal for one:
// a write that cannot grow a file (a full disk, a quota) fails with an error
// code, which the callers' write-failure paths see already.

bool ovra_plat_ignore_file_size_signal(void) { return true; }

// ---- files being written when the process is stopped ----

namespace {
// The file to remove on a console control event, in the system's form.
SRWLOCK g_stop_lock = SRWLOCK_INIT;
std::wstring g_stop_path;
// A read-only file whose attribute a rename in progress has taken off, and
// its attributes, put back should the process be stopped meanwhile.
const wchar_t* g_stop_read_only = nullptr;
DWORD g_stop_read_only_attrs = 0;

// The attribute comes off and is noted under the lock, so a control event
// either finds it noted or finds it still on: a stop between the two would
// leave the old file writable for good. Returns the attributes taken off, 0
// when they could not be.
DWORD read_only_off(const std::wstring& path) {
    AcquireSRWLockExclusive(&g_stop_lock);
    const DWORD attrs = GetFileAttributesW(path.c_str());
    const DWORD plain = attrs & ~DWORD(FILE_ATTRIBUTE_READONLY);
    const bool off =
        attrs != INVALID_FILE_ATTRIBUTES && SetFileAttributesW(path.c_str(), plain ? plain : FILE_ATTRIBUTE_NORMAL);
    if (off) {
        g_stop_read_only = path.c_str();
        g_stop_read_only_attrs = attrs;
    }
    ReleaseSRWLockExclusive(&g_stop_lock);
    return off ? attrs : 0;
}

// With the attribute off, the rename and the end of the note are one step
// for a control event, which would otherwise mark the new file read-only.
// The system's error code is kept for the caller.
bool move_noting_read_only(const std::wstring& from, const std::wstring& to, DWORD read_only_attrs) {
    if (read_only_attrs == 0) return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    AcquireSRWLockExclusive(&g_stop_lock);
    const bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    const DWORD err = GetLastError();
    if (moved) g_stop_read_only = nullptr;
    ReleaseSRWLockExclusive(&g_stop_lock);
    SetLastError(err);
    return moved;
}

void read_only_back(const std::wstring& path, DWORD attrs) {
    AcquireSRWLockExclusive(&g_stop_lock);
    SetFileAttributesW(path.c_str(), attrs);
    g_stop_read_only = nullptr;
    ReleaseSRWLockExclusive(&g_stop_lock);
}

// Runs on a thread of its own while the writer goes on. The lock stays
// taken: the writer neither lets the name go nor takes another before the
// process ends.
BOOL WINAPI remove_on_control_event(DWORD event) {
    AcquireSRWLockExclusive(&g_stop_lock);
    // A file still open for writing refuses its deletion until the writer
    // closes it, which it does soon; ten seconds, should it never. A closed
    // console, a logoff or a shutdown ends the process about five seconds
    // after the event whatever the handler does: the wait ends before.
    const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    const ULONGLONG wait_ms = ending ? 3500 : 10000;
    const ULONGLONG start = GetTickCount64();
    while (!g_stop_path.empty()) {
        if (DeleteFileW(g_stop_path.c_str())) break;
        const DWORD err = GetLastError();
        if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || GetTickCount64() - start >= wait_ms) break;
        Sleep(10);
    }
    if (g_stop_read_only) SetFileAttributesW(g_stop_read_only, g_stop_read_only_attrs);
    return FALSE;  // the next handler (in the end the system's) ends the process as before
}
}  // namespace

bool ovra_plat_remove_on_stop_install(void) {
    static const bool installed = SetConsoleCtrlHandler(remove_on_control_event, TRUE) != 0;
    if (!installed) remember_error(GetLastError());
    return installed;
}

bool ovra_plat_remove_on_stop_hold(const char* path) {
    AcquireSRWLockExclusive(&g_stop_lock);
    bool held = false;
    try {
        g_stop_path = wide_path(path);
        held = !g_stop_path.empty();
    } catch (const std::bad_alloc&) {
        g_stop_path.clear();
    }
    ReleaseSRWLockExclusive(&g_stop_lock);
    return held;
}

void ovra_plat_remove_on_stop_release(void) {
    AcquireSRWLockExclusive(&g_stop_lock);
    g_stop_path.clear();
    ReleaseSRWLockExclusive(&g_stop_lock);
}
size_t ovra_plat_name_max(const char* dir) {
    (void)dir;
    return 255;
}

// ---- faults in mapped model files ----
// A mapped file cannot shrink here (the system refuses with
// ERROR_USER_MAPPED_FILE, or the open for writing fails on the sharing mode),
// so no read of a view can find its pages gone.

bool ovra_plat_map_fault_report(const char* tag) {
    (void)tag;
    return true;
}

bool ovra_plat_map_fault_watch(const void* base, size_t size, const char* path) {
    (void)path;
    return base != nullptr && size != 0;
}

void ovra_plat_map_fault_unwatch(const void* base) { (void)base; }
