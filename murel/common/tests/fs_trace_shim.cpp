// A file-system trace shim for the tests that check the order in which a
// file reaches the disk, preloaded (LD_PRELOAD) into a test program: every
// fsync, fdatasync and rename is appended to the file VELOTUNE_FS_TRACE
// names, one line each, "fsync <path>" (the path the descriptor was opened
// with, through /proc) or "rename <from> <to>", and then handed on to the
// C library. Built without the sanitizers; under them it is preloaded ahead
// of their runtime with its link-order check off.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

}  // namespace

extern "C" {

int fsync(int fd) {
    static int (*next)(int);
    if (!next) next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    trace_fd("fsync", fd);
    return next(fd);
}

int fdatasync(int fd) {
    static int (*next)(int);
    if (!next) next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    trace_fd("fsync", fd);
    return next(fd);
}

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*);
    if (!next) next = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    const int r = next(from, to);
    // Only a rename that took place: its place in the order is what counts.
    if (r == 0) trace("rename", from, to);
    return r;
}

}  // extern "C"
