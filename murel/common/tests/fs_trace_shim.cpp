// A file-system trace shim for the tests that check the order in which a
// file reaches the disk, preloaded (LD_PRELOAD) into a test program: every
// fsync, fdatasync and rename is appended to the file VELOTUNE_FS_TRACE
// names, one line each, "fsync <path>" (the path the descriptor was opened
// with, through /proc) or "rename <from> <to>", and then handed on to the
// C library. Built without the sanitizers; under them it is preloaded ahead
// of their runtime with its link-order check off.
//
// It can also make calls fail as disks and other C runtimes do:
//   VELOTUNE_FS_FAIL_FOLDER_SYNC=E   an fsync of a folder fails with errno E
//                                    (5, EIO, as a network file system gives)
//   VELOTUNE_FS_FULL_AT_FLUSH=TEXT   a stream on a file whose path holds TEXT
//                                    meets a full disk (/dev/full) at its
//                                    flush or close: its last buffered bytes
//                                    fail to be written
//   VELOTUNE_FS_CLOSE_HIDES_FLUSH=1  fclose returns 0 whatever its flush
//                                    did, as wine's C runtime does when its
//                                    last flush meets a full drive
//   VELOTUNE_FS_FAIL_CLOSE=TEXT      fclose of a stream on a file whose
//                                    path holds TEXT closes it and fails
//                                    with EIO, as a network file system
//                                    reports a failed write-back
//   VELOTUNE_FS_FAIL_FILE_SYNC=END   an fsync of a file whose path ends
//                                    with END fails with EIO
//   VELOTUNE_FS_FAIL_RENAME=END      a rename to a path that ends with END
//                                    fails with EXDEV
//   VELOTUNE_FS_FAIL_READ=END        a stream on a file whose path ends with
//                                    END gets a folder under it at its first
//                                    read, which fails as the system fails
//                                    it (EISDIR), error mark set
//   VELOTUNE_FS_FAIL_LSTAT=END       lstat of a path that ends with END
//                                    fails with EIO
//   VELOTUNE_FS_FAIL_STAT_ONCE=END   the first stat of a path that ends
//                                    with END fails with EIO
//   VELOTUNE_FS_FAIL_OPEN_ONCE=END   the first open of a path that ends
//                                    with END fails with EIO (streams
//                                    opened by name are not seen)
//   VELOTUNE_FS_FAIL_REMOVE=END      remove of a path that ends with END
//                                    fails with EACCES
//   VELOTUNE_FS_FAIL_FOPEN=END       fopen of a path that ends with END
//                                    fails with EMFILE (opens by descriptor
//                                    still work)
//   VELOTUNE_FS_FAIL_FILE_SYNC_SKIP=N  the first N of those fsyncs go
//                                    through, the later ones fail
//   VELOTUNE_FS_FAIL_REALPATH_ONCE=END  the first realpath of a path that
//                                    ends with END fails with ENOMEM, as
//                                    a passing shortage of memory makes it
//   VELOTUNE_FS_FAIL_REALPATH_SKIP=N  the one that fails is the N+1st
//   VELOTUNE_FS_AGAIN=STEP:E:END[:N]  the N+1st (default the first) call of
//                                    STEP on a file whose path ends with
//                                    END fails once with errno E (EINTR 4,
//                                    EAGAIN 11), as network and user-space
//                                    file systems answer: STEP open (fopen,
//                                    open), read (fread), write (fwrite and
//                                    fflush when they reach the file, write)
//                                    or sync (fsync, fdatasync). A stream's
//                                    call meets a descriptor that refuses it,
//                                    so that its error mark is set as the
//                                    system sets it; the file and its offset
//                                    stay as they are. The failed call is
//                                    traced as "again <path> <STEP>"
//   VELOTUNE_FS_AGAIN_MS=T           with VELOTUNE_FS_AGAIN, an open or a
//                                    descriptor's call fails so each time
//                                    it is made for T milliseconds from the
//                                    first, as an open meets a lease another
//                                    process holds until it is let go (each
//                                    failure traced)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void trace(const char* verb, const char* a, const char* b) {
    const char* file = getenv("VELOTUNE_FS_TRACE");
    if (!file) return;
    const int saved = errno;
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[3 * PATH_MAX];
        const int n = snprintf(line, sizeof(line), "%s %s%s%s\n", verb, a, b ? " " : "", b ? b : "");
        if (n > 0 && size_t(n) < sizeof(line)) {
            ssize_t put = write(fd, line, size_t(n));
            (void)put;
        }
        close(fd);
    }
    errno = saved;
}

void trace_fd(const char* verb, int fd) {
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    errno = saved;
    path[n > 0 ? n : 0] = 0;
    trace(verb, path, nullptr);
}

bool ends_with(const char* s, const char* end) {
    const size_t n = strlen(s), m = strlen(end);
    return m <= n && strcmp(s + n - m, end) == 0;
}

// True when fsync of `fd` is to fail (errno set then).
bool fail_sync(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const char* e = getenv("VELOTUNE_FS_FAIL_FOLDER_SYNC");
    if (e && S_ISDIR(st.st_mode)) {
        errno = atoi(e);
        return true;
    }
    const char* end = getenv("VELOTUNE_FS_FAIL_FILE_SYNC");
    if (!end || !S_ISREG(st.st_mode)) return false;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0) return false;
    path[n] = 0;
    if (!ends_with(path, end)) return false;
    static long passed = 0;
    const char* skip = getenv("VELOTUNE_FS_FAIL_FILE_SYNC_SKIP");
    if (skip && passed < atol(skip)) {
        passed++;
        return false;
    }
    errno = EIO;
    return true;
}

// A stream on a file the test names gets /dev/full under it, so that its
// next write (the flush of what it holds) fails with ENOSPC.
void fill_disk_under(FILE* f) {
    const char* text = getenv("VELOTUNE_FS_FULL_AT_FLUSH");
    if (!text || !f) return;
    const int saved = errno;
    const int fd = fileno(f);
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = fd < 0 ? -1 : readlink(link, path, sizeof(path) - 1);
    if (n > 0) {
        path[n] = 0;
        if (strstr(path, text)) {
            const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (full >= 0) {
                dup2(full, fd);
                close(full);
            }
        }
    }
    errno = saved;
}

// The path a stream's descriptor was opened with; empty when unknown.
bool stream_path(FILE* f, char (&path)[PATH_MAX]) {
    const int fd = f ? fileno(f) : -1;
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = fd < 0 ? -1 : readlink(link, path, sizeof(path) - 1);
    path[n > 0 ? n : 0] = 0;
    return n > 0;
}

// A stream on a file the test names gets a folder under it, so that its
// reads fail with the system's own error and the stream's mark.
void fail_reads_of(FILE* f) {
    const char* end = getenv("VELOTUNE_FS_FAIL_READ");
    if (!end) return;
    const int saved = errno;
    char path[PATH_MAX];
    if (stream_path(f, path) && ends_with(path, end)) {
        const int folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            dup2(folder, fileno(f));
            close(folder);
        }
    }
    errno = saved;
}

// The one "try again" answer VELOTUNE_FS_AGAIN asks for.
struct again_state {
    bool parsed = false, done = false;
    char step[8] = "";
    int err = 0;
    char end[PATH_MAX] = "";
    long skip = 0, seen = 0;
    long ms = 0;           // how long the answer lasts; 0: once
    bool failing = false;  // within those milliseconds
    timespec since = {};
};

long ms_since(const timespec& t) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
}

again_state& again() {
    static again_state a;
    if (a.parsed) return a;
    a.parsed = true;
    const char* v = getenv("VELOTUNE_FS_AGAIN");
    char end[PATH_MAX];
    long skip = 0;
    if (!v || sscanf(v, "%7[a-z]:%d:%4095[^:]:%ld", a.step, &a.err, end, &skip) < 3) {
        a.done = true;
        return a;
    }
    snprintf(a.end, sizeof(a.end), "%s", end);
    a.skip = skip;
    const char* ms = getenv("VELOTUNE_FS_AGAIN_MS");
    a.ms = ms ? atol(ms) : 0;
    return a;
}

// Whether the call of `step` on `path` is the one to fail; counts it.
bool again_now(const char* step, const char* path) {
    again_state& a = again();
    if (a.done || !path || strcmp(a.step, step) != 0 || !ends_with(path, a.end)) return false;
    if (a.failing) {
        if (ms_since(a.since) >= a.ms) {
            a.done = true;
            return false;
        }
    } else {
        if (a.seen++ != a.skip) return false;
        a.failing = a.ms > 0;
        a.done = !a.failing;
        clock_gettime(CLOCK_MONOTONIC, &a.since);
    }
    trace("again", path, step);
    return true;
}

// A system call of `step` on descriptor fd that is to fail (errno set then).
bool again_fd(const char* step, int fd) {
    const int saved = errno;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = fd < 0 ? -1 : readlink(link, path, sizeof(path) - 1);
    errno = saved;
    if (n <= 0) return false;
    path[n] = 0;
    if (!again_now(step, path)) return false;
    errno = again().err;
    return true;
}

// Runs a stream call; when it is the one to fail, under the stream's
// descriptor lies one that refuses the call (`flags` the way it is open),
// and errno then says "try again". A call that reached no descriptor is
// not counted.
template <typename Call>
auto again_stream(const char* step, FILE* f, int flags, Call call) -> decltype(call()) {
    again_state& a = again();
    char path[PATH_MAX];
    if (a.done || strcmp(a.step, step) != 0 || !stream_path(f, path) || !ends_with(path, a.end) ||
        a.seen != a.skip) {
        if (!a.done && strcmp(a.step, step) == 0 && stream_path(f, path) && ends_with(path, a.end)) a.seen++;
        return call();
    }
    const int fd = fileno(f);
    const int saved = dup(fd), refusing = open("/dev/null", flags | O_CLOEXEC);
    if (saved < 0 || refusing < 0 || dup2(refusing, fd) < 0) return call();
    close(refusing);
    const bool had_error = ferror(f) != 0;
    const auto r = call();
    dup2(saved, fd);
    close(saved);
    if (!had_error && ferror(f)) {
        a.seen++;
        a.done = true;
        trace("again", path, step);
        errno = a.err;
    }
    return r;
}

bool fail_call(const char* variable, const char* path, int err) {
    const char* end = getenv(variable);
    if (!end || !path || !ends_with(path, end)) return false;
    errno = err;
    return true;
}

// The same for the first matching call of the process only, as a passing
// fault of a network file system gives.
bool fail_once(const char* variable, const char* path, int err) {
    static bool stat_failed = false, open_failed = false;
    bool& failed = strstr(variable, "STAT") ? stat_failed : open_failed;
    if (failed || !fail_call(variable, path, err)) return false;
    failed = true;
    return true;
}

}  // namespace

extern "C" {

size_t fread(void* dst, size_t size, size_t n, FILE* f) {
    static size_t (*next)(void*, size_t, size_t, FILE*);
    if (!next) next = reinterpret_cast<size_t (*)(void*, size_t, size_t, FILE*)>(dlsym(RTLD_NEXT, "fread"));
    fail_reads_of(f);
    return again_stream("read", f, O_WRONLY, [&] { return next(dst, size, n, f); });
}

// The checked form that fortified callers reach.
size_t __fread_chk(void* dst, size_t cap, size_t size, size_t n, FILE* f) {
    static size_t (*next)(void*, size_t, size_t, size_t, FILE*);
    if (!next) next = reinterpret_cast<size_t (*)(void*, size_t, size_t, size_t, FILE*)>(dlsym(RTLD_NEXT, "__fread_chk"));
    fail_reads_of(f);
    return again_stream("read", f, O_WRONLY, [&] { return next(dst, cap, size, n, f); });
}

size_t fwrite(const void* src, size_t size, size_t n, FILE* f) {
    static size_t (*next)(const void*, size_t, size_t, FILE*);
    if (!next) next = reinterpret_cast<size_t (*)(const void*, size_t, size_t, FILE*)>(dlsym(RTLD_NEXT, "fwrite"));
    return again_stream("write", f, O_RDONLY, [&] { return next(src, size, n, f); });
}

ssize_t write(int fd, const void* src, size_t n) {
    static ssize_t (*next)(int, const void*, size_t);
    if (!next) next = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
    if (fd > 2 && again_fd("write", fd)) return -1;
    return next(fd, src, n);
}

int open(const char* path, int flags, ...) {
    static int (*next)(const char*, int, ...);
    if (!next) next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    if (fail_once("VELOTUNE_FS_FAIL_OPEN_ONCE", path, EIO)) return -1;
    if (again_now("open", path)) {
        errno = again().err;
        return -1;
    }
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static int (*next)(const char*, int, ...);
    if (!next) next = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open64"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    if (fail_once("VELOTUNE_FS_FAIL_OPEN_ONCE", path, EIO)) return -1;
    if (again_now("open", path)) {
        errno = again().err;
        return -1;
    }
    return next(path, flags, mode);
}

// The checked forms that fortified callers reach.
int __open_2(const char* path, int flags) {
    static int (*next)(const char*, int);
    if (!next) next = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open_2"));
    if (fail_once("VELOTUNE_FS_FAIL_OPEN_ONCE", path, EIO)) return -1;
    if (again_now("open", path)) {
        errno = again().err;
        return -1;
    }
    return next(path, flags);
}

int __open64_2(const char* path, int flags) {
    static int (*next)(const char*, int);
    if (!next) next = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_NEXT, "__open64_2"));
    if (fail_once("VELOTUNE_FS_FAIL_OPEN_ONCE", path, EIO)) return -1;
    if (again_now("open", path)) {
        errno = again().err;
        return -1;
    }
    return next(path, flags);
}

int lstat(const char* path, struct stat* st) {
    static int (*next)(const char*, struct stat*);
    if (!next) next = reinterpret_cast<int (*)(const char*, struct stat*)>(dlsym(RTLD_NEXT, "lstat"));
    if (fail_call("VELOTUNE_FS_FAIL_LSTAT", path, EIO)) return -1;
    return next(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    static int (*next)(const char*, struct stat64*);
    if (!next) next = reinterpret_cast<int (*)(const char*, struct stat64*)>(dlsym(RTLD_NEXT, "lstat64"));
    if (fail_call("VELOTUNE_FS_FAIL_LSTAT", path, EIO)) return -1;
    return next(path, st);
}

int stat(const char* path, struct stat* st) {
    static int (*next)(const char*, struct stat*);
    if (!next) next = reinterpret_cast<int (*)(const char*, struct stat*)>(dlsym(RTLD_NEXT, "stat"));
    if (fail_once("VELOTUNE_FS_FAIL_STAT_ONCE", path, EIO)) return -1;
    return next(path, st);
}

int stat64(const char* path, struct stat64* st) {
    static int (*next)(const char*, struct stat64*);
    if (!next) next = reinterpret_cast<int (*)(const char*, struct stat64*)>(dlsym(RTLD_NEXT, "stat64"));
    if (fail_once("VELOTUNE_FS_FAIL_STAT_ONCE", path, EIO)) return -1;
    return next(path, st);
}

FILE* fopen(const char* path, const char* mode) {
    static FILE* (*next)(const char*, const char*);
    if (!next) next = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"));
    if (fail_call("VELOTUNE_FS_FAIL_FOPEN", path, EMFILE)) return nullptr;
    if (again_now("open", path)) {
        errno = again().err;
        return nullptr;
    }
    return next(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    static FILE* (*next)(const char*, const char*);
    if (!next) next = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen64"));
    if (fail_call("VELOTUNE_FS_FAIL_FOPEN", path, EMFILE)) return nullptr;
    if (again_now("open", path)) {
        errno = again().err;
        return nullptr;
    }
    return next(path, mode);
}

char* realpath(const char* path, char* resolved) {
    static char* (*next)(const char*, char*);
    if (!next) next = reinterpret_cast<char* (*)(const char*, char*)>(dlsym(RTLD_NEXT, "realpath"));
    static bool failed = false;
    static long seen = 0;
    if (!failed && fail_call("VELOTUNE_FS_FAIL_REALPATH_ONCE", path, ENOMEM)) {
        const char* skip = getenv("VELOTUNE_FS_FAIL_REALPATH_SKIP");
        if (seen++ == (skip ? atol(skip) : 0)) {
            failed = true;
            return nullptr;
        }
        errno = 0;
    }
    return next(path, resolved);
}

int remove(const char* path) {
    static int (*next)(const char*);
    if (!next) next = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "remove"));
    if (fail_call("VELOTUNE_FS_FAIL_REMOVE", path, EACCES)) return -1;
    return next(path);
}

int fsync(int fd) {
    static int (*next)(int);
    if (!next) next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    trace_fd("fsync", fd);
    if (fail_sync(fd) || again_fd("sync", fd)) return -1;
    return next(fd);
}

int fflush(FILE* f) {
    static int (*next)(FILE*);
    if (!next) next = reinterpret_cast<int (*)(FILE*)>(dlsym(RTLD_NEXT, "fflush"));
    fill_disk_under(f);
    if (f == nullptr) return next(f);
    return again_stream("write", f, O_RDONLY, [&] { return next(f); });
}

int fclose(FILE* f) {
    static int (*next)(FILE*);
    if (!next) next = reinterpret_cast<int (*)(FILE*)>(dlsym(RTLD_NEXT, "fclose"));
    fill_disk_under(f);
    bool fail = false;
    if (const char* text = f ? getenv("VELOTUNE_FS_FAIL_CLOSE") : nullptr) {
        char link[64], path[PATH_MAX];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fileno(f));
        const ssize_t n = readlink(link, path, sizeof(path) - 1);
        path[n > 0 ? n : 0] = 0;
        fail = n > 0 && strstr(path, text);
    }
    const int r = next(f);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    const char* hide = getenv("VELOTUNE_FS_CLOSE_HIDES_FLUSH");
    return hide && *hide == '1' ? 0 : r;
}

int fdatasync(int fd) {
    static int (*next)(int);
    if (!next) next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    trace_fd("fsync", fd);
    if (fail_sync(fd) || again_fd("sync", fd)) return -1;
    return next(fd);
}

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (!next) next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    const char* end = getenv("VELOTUNE_FS_FAIL_RENAME");
    if (end && ends_with(to, end)) {
        errno = EXDEV;
        return -1;
    }
    const int r = next(from, to);
    // Only a rename that took place: its place in the order is what counts.
    if (r == 0) trace("rename", from, to);
    return r;
}

}  // extern "C"
