#include "ovra-platform.h"

#include "ovra-platform-internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define OVRA_PLAT_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVRA_PLAT_LEAK_CHECKER 1
#endif
#endif
#ifndef OVRA_PLAT_LEAK_CHECKER
#define OVRA_PLAT_LEAK_CHECKER 0
#endif
#if OVRA_PLAT_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

int64_t ovra_plat_counter(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t ovra_plat_counter_frequency(void) { return 1000000000LL; }

void* ovra_plat_aligned_alloc(size_t size) {
    void* p = nullptr;
#ifdef MADV_HUGEPAGE
    // Weights, caches and recurrent states stream through buffers this large
    // once a token: in 4 KiB pages each page costs a page walk and stops the
    // hardware prefetcher at its end. Aligned to 2 MiB, the kernel can back
    // them with large pages (best effort: nothing changes where it cannot).
    const size_t huge = size_t(2) << 20;
    if (size >= 2 * huge) {
        if (posix_memalign(&p, huge, size) != 0) return nullptr;
        (void)madvise(p, size, MADV_HUGEPAGE);
        return p;
    }
#endif
    if (posix_memalign(&p, 64, size ? size : 64) != 0) return nullptr;
    return p;
}

void* ovra_plat_aligned_alloc_at(size_t size, size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (rounded < size) return nullptr;
    return aligned_alloc(alignment, rounded ? rounded : alignment);
}

void ovra_plat_aligned_free(void* ptr) { free(ptr); }

size_t ovra_plat_page_size(void) {
    static const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? size_t(size) : 4096;
}

namespace {

// A call on a regular file that a network or user-space file system
// interrupted or found not ready yet, which is to be made again.
bool try_again(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

// open(2), again after an interrupted or would-block attempt. A
// non-blocking open of a file another process holds a lease on (an NFS
// server's delegation, say) would block until that is let go, up to the
// system's lease break time: waited out a millisecond at a time, not spun on.
int open_file(const char* path, int flags) {
    for (;;) {
        const int fd = ::open(path, flags);
        if (fd >= 0 || !try_again(errno)) return fd;
        if (errno != EINTR) {
            const timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

FILE* ovra_plat_fopen_utf8(const char* path, const char* mode) {
    for (;;) {
        FILE* f = fopen(path, mode);
        if (f != nullptr || !try_again(errno)) return f;
    }
}

FILE* ovra_plat_fopen_regular(const char* path, bool* not_regular) {
    *not_regular = false;
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = open_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *not_regular = true;
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    FILE* f = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "rb");
    if (f == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

bool ovra_plat_stderr_fill_missing(void) {
    if (fcntl(2, F_GETFD) != -1 || errno != EBADF) return true;
    // Not close-on-exec: descriptor 2 of a child is standard error too.
    const int fd = open("/dev/null", O_WRONLY);
    if (fd < 0) return false;
    if (fd == 2) return true;
    const bool moved = dup2(fd, 2) == 2;
    const int err = errno;
    close(fd);
    errno = err;
    return moved;
}

FILE* ovra_plat_take_stdout(void) {
    // A closed descriptor 2 would be the duplicate below, and the replies
    // would go where diagnostics go.
    if (!ovra_plat_stderr_fill_missing()) return nullptr;
    fflush(stdout);
    const int fd = dup(1);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    // The failed step's reason outlives the clean-up.
    if (f == nullptr) {
        const int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    if (dup2(2, 1) < 0) {
        const int err = errno;
        fclose(f);
        errno = err;
        return nullptr;
    }
    return f;
}

// Every offset of a file goes through these: a 32-bit off_t would wrap past 2 GiB.
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

int ovra_plat_fseek64(FILE* f, int64_t offset, int whence) { return fseeko(f, (off_t)offset, whence); }

int64_t ovra_plat_ftell64(FILE* f) { return (int64_t)ftello(f); }

struct ovra_plat_thread_s {
    pthread_t handle;
};

ovra_plat_thread ovra_plat_thread_create(void* (*fn)(void*), void* arg) {
    auto* t = new (std::nothrow) ovra_plat_thread_s;
    if (t == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // pthread_create gives its reason as the result, not in errno.
    const int rc = pthread_create(&t->handle, nullptr, fn, arg);
    if (rc != 0) {
        delete t;
        errno = rc;
        return nullptr;
    }
    return t;
}

int ovra_plat_thread_join(ovra_plat_thread thread) {
    if (!thread) return 0;
    const int rc = pthread_join(thread->handle, nullptr);
    if (rc == 0) delete thread;
    return rc;
}

bool ovra_plat_thread_set_priority(int prio) {
    // Higher priority means a lower nice value; raising it needs privileges.
    // Linux keeps a nice value per thread, addressed by the thread id.
    int nice_value = -5 * prio;
    return setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), nice_value) == 0;
}

bool ovra_plat_thread_disable_power_throttling(void) { return true; }

int ovra_plat_last_error(void) { return errno; }

void ovra_plat_thread_yield(void) { sched_yield(); }

void ovra_plat_wait_on_address(volatile int32_t* addr, int32_t expected) {
    // The kernel compares *addr with expected before it sleeps, so a wake
    // between the caller's check and the sleep is not lost.
    syscall(SYS_futex, const_cast<int32_t*>(addr), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void ovra_plat_wake_by_address_all(volatile int32_t* addr) {
    syscall(SYS_futex, const_cast<int32_t*>(addr), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

struct ovra_plat_rwlock_s {
    std::shared_mutex mutex;
};

struct ovra_plat_cond_s {
    std::condition_variable_any cond;
};

ovra_plat_rwlock ovra_plat_rwlock_new(void) { return new (std::nothrow) ovra_plat_rwlock_s; }

void ovra_plat_rwlock_free(ovra_plat_rwlock lock) { delete lock; }

void ovra_plat_rwlock_lock(ovra_plat_rwlock lock) { lock->mutex.lock(); }

void ovra_plat_rwlock_unlock(ovra_plat_rwlock lock) { lock->mutex.unlock(); }

void ovra_plat_rwlock_lock_shared(ovra_plat_rwlock lock) { lock->mutex.lock_shared(); }

void ovra_plat_rwlock_unlock_shared(ovra_plat_rwlock lock) { lock->mutex.unlock_shared(); }

ovra_plat_cond ovra_plat_cond_new(void) {
    // The condition allocates its own mutex: a shortage there throws.
    try {
        return new ovra_plat_cond_s;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ovra_plat_cond_free(ovra_plat_cond cond) { delete cond; }

void ovra_plat_cond_wait_shared(ovra_plat_cond cond, ovra_plat_rwlock lock) {
    // The caller holds the lock shared; the guard only lends that hold to the wait.
    std::shared_lock<std::shared_mutex> guard(lock->mutex, std::adopt_lock);
    cond->cond.wait(guard);
    guard.release();
}

void ovra_plat_cond_broadcast(ovra_plat_cond cond) { cond->cond.notify_all(); }

bool ovra_plat_thread_set_affinity(const bool* mask, int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    for (int i = 0; i < n && i < CPU_SETSIZE; ++i) {
        if (mask[i]) {
            CPU_SET(i, &set);
            any = true;
        }
    }
    if (!any) return false;
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

namespace {
struct cpu_set_free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// Calls `each(cpu)` for every CPU of the calling thread's affinity set, which
// a thread inherits from the thread that made it: the set grows until it
// holds every CPU the kernel knows of (EINVAL: too small). Allocates only the
// set, so that the counts below hold when memory runs short; false (no call)
// when the system does not say or the set cannot be had.
template <typename F>
bool for_each_affinity_cpu(F&& each) {
    for (int n_cpus = CPU_SETSIZE; n_cpus <= (1 << 20); n_cpus *= 2) {
        const std::unique_ptr<cpu_set_t, cpu_set_free> set(CPU_ALLOC(n_cpus));
        if (!set) return false;
        const size_t size = CPU_ALLOC_SIZE(n_cpus);
        if (sched_getaffinity(0, size, set.get()) == 0) {
            for (int i = 0; i < n_cpus; ++i) {
                if (CPU_ISSET_S(i, size, set.get())) each(i);
            }
            return true;
        }
        if (errno != EINVAL) return false;
    }
    return false;
}

// The affinity set's CPUs in order; empty when the system does not say.
std::vector<int> affinity_cpus() {
    std::vector<int> cpus;
    for_each_affinity_cpu([&](int cpu) { cpus.push_back(cpu); });
    return cpus;
}
}  // namespace

int ovra_plat_cpu_count(void) {
    int count = 0;
    for_each_affinity_cpu([&](int) { ++count; });
    if (count > 0) return count;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int ovra_plat_process_affinity(bool* mask, int n) {
    memset(mask, 0, (size_t)std::max(n, 0) * sizeof(bool));
    int count = 0;
    for_each_affinity_cpu([&](int cpu) {
        if (cpu < n) {
            mask[cpu] = true;
            ++count;
        }
    });
    return count;
}

bool ovra_plat_load_average(double* out) { return getloadavg(out, 1) == 1; }

static bool memory_status(size_t* free_bytes, size_t* total_bytes) {
    std::ifstream f("/proc/meminfo");
    if (!f) return false;
    std::string key;
    size_t value = 0;
    std::string unit;
    size_t total = 0, avail = 0;
    bool have_total = false, have_avail = false;
    while (f >> key >> value) {
        std::getline(f, unit);
        if (key == "MemTotal:") {
            total = value * 1024;
            have_total = true;
        } else if (key == "MemAvailable:") {
            avail = value * 1024;
            have_avail = true;
        }
    }
    if (!have_total) return false;
    *total_bytes = total;
    *free_bytes = have_avail ? avail : total;
    return true;
}

bool ovra_plat_memory_status(size_t* free_bytes, size_t* total_bytes) {
    try {
        return memory_status(free_bytes, total_bytes);
    } catch (const std::bad_alloc&) {
        return false;  // unknown, as without the file
    }
}

namespace {
bool read_long(const std::string& path, long& out) {
    try {
        std::ifstream f(path);
        return bool(f >> out);
    } catch (const std::bad_alloc&) {
        return false;
    }
}
}  // namespace

int ovra_plat_physical_core_count(void) {
    // Distinct (package, core) pairs of the online processors.
    DIR* dir = opendir("/sys/devices/system/cpu");
    if (dir == nullptr) return 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, closedir);
    try {
        std::set<std::pair<long, long>> cores;
        while (dirent* e = readdir(dir)) {
            const char* name = e->d_name;
            if (strncmp(name, "cpu", 3) != 0 || !isdigit(static_cast<unsigned char>(name[3]))) continue;
            const std::string base = std::string("/sys/devices/system/cpu/") + name + "/topology/";
            long package = 0, core = 0;
            if (!read_long(base + "core_id", core)) continue;
            read_long(base + "physical_package_id", package);
            cores.insert({package, core});
        }
        return (int)cores.size();
    } catch (const std::bad_alloc&) {
        return 0;  // unknown, as when the folder cannot be read
    }
}

const char* ovra_plat_cpu_name(void) {
    static std::string name;
    static std::once_flag once;
    std::call_once(once, [] {
        std::ifstream f("/proc/cpuinfo");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("model name", 0) == 0) {
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    name = line.substr(colon + 1);
                    size_t b = name.find_first_not_of(" \t");
                    name = b == std::string::npos ? std::string() : name.substr(b);
                }
                break;
            }
        }
    });
    return name.c_str();
}

ovra_plat_dl ovra_plat_dl_open(const char* path) {
    return reinterpret_cast<ovra_plat_dl>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

ovra_plat_dl ovra_plat_dl_open_system(const char* name) {
    // A bare name is searched in the system's library folders (and the
    // program's own run path).
    return ovra_plat_dl_open(name);
}

void* ovra_plat_dl_sym(ovra_plat_dl lib, const char* name) { return lib ? dlsym(lib, name) : nullptr; }

void* ovra_plat_system_function(const char* name) { return dlsym(RTLD_DEFAULT, name); }

void ovra_plat_dl_close(ovra_plat_dl lib) {
    if (lib) dlclose(lib);
}

const char* ovra_plat_dl_error(void) {
    const char* e = dlerror();
    return e ? e : "";
}

const char* ovra_plat_exe_dir(void) {
    static std::string dir;
    static std::once_flag once;
    std::call_once(once, [] {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        if (n <= 0) return;
        buf[n] = 0;
        std::string p(buf);
        auto slash = p.rfind('/');
        if (slash != std::string::npos) dir = p.substr(0, slash + 1);
    });
    return dir.c_str();
}

bool ovra_plat_list_dir(const char* dir, void (*fn)(const char* name, void* user), void* user) {
    DIR* d = opendir(dir);
    if (!d) return false;
    // Closed also when fn throws (when memory runs out, say).
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(d, closedir);
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        fn(e->d_name, user);
    }
    return true;
}

// ---- file status for the backend loader ----

enum ovra_plat_path_kind ovra_plat_path_kind(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? OVRA_PLAT_PATH_MISSING : OVRA_PLAT_PATH_ERROR;
    }
    return S_ISREG(st.st_mode) ? OVRA_PLAT_PATH_REGULAR : OVRA_PLAT_PATH_OTHER;
}

const char* ovra_plat_last_error_text(void) { return strerror(errno); }

enum ovra_plat_link_state ovra_plat_link_state(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        // A name too long for its folder names nothing, a link least of all.
        return (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) ? OVRA_PLAT_LINK_NO : OVRA_PLAT_LINK_ERROR;
    }
    return S_ISLNK(st.st_mode) ? OVRA_PLAT_LINK_YES : OVRA_PLAT_LINK_NO;
}

bool ovra_plat_is_link(const char* path) { return ovra_plat_link_state(path) == OVRA_PLAT_LINK_YES; }

size_t ovra_plat_real_path(const char* path, char* out, size_t cap) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr) return 0;
    const size_t n = strlen(resolved);
    if (out && cap > n) memcpy(out, resolved, n + 1);
    free(resolved);
    return n;
}

bool ovra_plat_is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- environment ----

int64_t ovra_plat_getenv(const char* name, char* out, size_t cap) {
    const char* v = getenv(name);
    if (v == nullptr) return -1;
    const size_t n = strlen(v);
    if (out && cap > n) memcpy(out, v, n + 1);
    return int64_t(n);
}

bool ovra_plat_list_env(void (*fn)(const char* name, void* user), void* user) {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        const char* eq = strchr(*e, '=');
        fn(std::string(*e, eq ? size_t(eq - *e) : strlen(*e)).c_str(), user);
    }
    return true;
}

// ---- process, console and time ----

bool ovra_plat_process_set_priority(int prio) {
    // Nice values standing for the priority classes; raising needs privileges.
    int nice_value;
    switch (prio) {
        case -1: nice_value = 5; break;
        case 1: nice_value = -5; break;
        case 2: nice_value = -10; break;
        case 3: nice_value = -20; break;
        default: nice_value = 0; break;
    }
    return setpriority(PRIO_PROCESS, 0, nice_value) == 0;
}

int ovra_plat_cpu_count_online(void) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

int ovra_plat_parse_cpu_times(const char* text, struct ovra_plat_cpu_time* out, int max) {
    int n = 0;
    for (const char* line = text; line && *line && n < max;) {
        const char* end = strchr(line, '\n');
        const std::string l(line, end ? size_t(end - line) : strlen(line));
        line = end ? end + 1 : nullptr;
        // "cpu" alone is the sum of all CPUs.
        if (l.size() < 4 || l.compare(0, 3, "cpu") != 0 || !isdigit((unsigned char)l[3])) continue;
        char* at = nullptr;
        const long cpu = strtol(l.c_str() + 3, &at, 10);
        if (cpu < 0 || cpu > 1 << 20) continue;
        // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
        uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int k = 0;
        while (k < 8) {
            while (*at == ' ' || *at == '\t') at++;
            if (!isdigit((unsigned char)*at)) break;
            v[k++] = strtoull(at, &at, 10);
        }
        if (k < 4) continue;
        const uint64_t idle = v[3] + v[4];
        const uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        out[n++] = {int(cpu), busy, busy + idle};
    }
    return n;
}

int ovra_plat_cpu_times(struct ovra_plat_cpu_time* out, int max) {
    std::ifstream f("/proc/stat", std::ios::binary);
    if (!f) return 0;
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return ovra_plat_parse_cpu_times(text.c_str(), out, max);
}

int ovra_plat_affinity_cpu_times(struct ovra_plat_cpu_time* out, int max) {
    // /proc/stat numbers its CPUs as the affinity set does.
    const std::vector<int> allowed = affinity_cpus();
    if (allowed.empty() || max <= 0) return 0;
    std::vector<ovra_plat_cpu_time> all(size_t(std::max(allowed.back() + 1, ovra_plat_cpu_count_online())) + 64);
    const int n_all = ovra_plat_cpu_times(all.data(), int(all.size()));
    int n = 0;
    for (int i = 0; i < n_all && n < max; ++i) {
        if (std::binary_search(allowed.begin(), allowed.end(), all[i].cpu)) out[n++] = all[i];
    }
    return n;
}

bool ovra_plat_is_terminal(FILE* stream) { return stream && isatty(fileno(stream)) != 0; }

bool ovra_plat_create_file_symlink(const char* target, const char* link) { return symlink(target, link) == 0; }

// ---- files by UTF-8 name ----

bool ovra_plat_make_dirs(const char* path) {
    std::string p = path ? path : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    const size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0 && !ovra_plat_make_dirs(p.substr(0, slash).c_str())) return false;
    // A folder another process made meanwhile counts as made.
    return mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

bool ovra_plat_rename(const char* from, const char* to) { return rename(from, to) == 0; }

bool ovra_plat_remove(const char* path) { return remove(path) == 0 || errno == ENOENT; }

namespace {

// fsync of an open descriptor, again after an interrupted or would-block attempt.
bool sync_fd(int fd) {
    while (fsync(fd) != 0) {
        if (!try_again(errno)) return false;
    }
    return true;
}

// The folder that holds `path`: its name up to the last "/", or ".".
std::string parent_folder(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, size_t(slash - path));
}

}  // namespace

bool ovra_plat_sync_file(const char* path) {
    const int fd = open_file(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_fd(fd);
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

enum ovra_plat_rename_result ovra_plat_internal::rename_synced(const char* from, const char* to) {
    if (rename(from, to) != 0) return OVRA_PLAT_RENAME_FAILED;
    // The new directory entry reaches the disk only with its folder. From
    // here on the file is under its new name, whatever the folder allows.
    const int fd = open_file(parent_folder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OVRA_PLAT_RENAME_FOLDER_UNSYNCED;
    bool ok = sync_fd(fd);
    // Some file systems cannot sync a folder; their renames are as durable as they get.
    if (!ok && (errno == EINVAL || errno == ENOTSUP)) ok = true;
    const int err = errno;
    close(fd);
    errno = err;
    return ok ? OVRA_PLAT_RENAME_DONE : OVRA_PLAT_RENAME_FOLDER_UNSYNCED;
}

bool ovra_plat_free_space(const char* path, uint64_t* bytes) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) return false;
    *bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    return true;
}

void ovra_plat_utf8_args(int* argc, char*** argv) {
    (void)argc;  // the bytes as given are the names
    (void)argv;
}

void ovra_plat_load_unwinder(void) {
    // The C library's first stack walk loads the unwinder it shares with its
    // exception cleanups, and keeps it for the life of the process: the leak
    // checker is not to report the loader's records of it.
#if OVRA_PLAT_LEAK_CHECKER
    __lsan_disable();
#endif
    void* frame = nullptr;
    backtrace(&frame, 1);
#if OVRA_PLAT_LEAK_CHECKER
    __lsan_enable();
#endif
}

size_t ovra_plat_system_name(const char* path, char* out, size_t cap) {
    const size_t n = strlen(path);
    if (out && cap > n) memcpy(out, path, n + 1);
    return n;
}

bool ovra_plat_console_takes_vt(FILE* stream) {
    (void)stream;  // terminals interpret the sequences as they are
    return true;
}

bool ovra_plat_localtime(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

namespace {
struct stack_job {
    void (*fn)(void*);
    void* arg;
};

void* stack_job_entry(void* p) {
    auto* job = static_cast<stack_job*>(p);
    job->fn(job->arg);
    return nullptr;
}
}  // namespace

bool ovra_plat_run_on_stack(void (*fn)(void*), void* arg, size_t stack_bytes) {
    const size_t page = 4096;
    stack_bytes = (stack_bytes + page - 1) / page * page;
    void* mem = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_job job{fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, stack_job_entry, &job);
    pthread_attr_destroy(&attr);
    if (rc == 0) pthread_join(thread, nullptr);
    munmap(mem, stack_bytes);
    if (rc != 0) errno = rc;
    return rc == 0;
}

// ---- file locks ----

struct ovra_plat_file_lock_s {
    int fd;
};

ovra_plat_file_lock ovra_plat_file_lock_open(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd == -1) return nullptr;
    return new ovra_plat_file_lock_s{fd};
}

int ovra_plat_file_lock_try(ovra_plat_file_lock lock) {
    // An open-file-description lock: two descriptors exclude each other even
    // inside one process.
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(lock->fd, F_OFD_SETLK, &fl) == 0) return 0;
    return (errno == EAGAIN || errno == EACCES) ? 1 : 2;
}

void ovra_plat_file_lock_close(ovra_plat_file_lock lock) {
    if (!lock) return;
    close(lock->fd);
    delete lock;
}

// ---- standard streams of the worker programs ----

bool ovra_plat_set_binary(FILE* stream) { return stream != nullptr; }

namespace {

// Sleeps until fd can be read (written); a descriptor in error or hung up
// counts as ready, so that the next call reports what happened.
bool wait_for_descriptor(int fd, bool writing) {
    pollfd p = {fd, short(writing ? POLLOUT : POLLIN), 0};
    for (;;) {
        if (poll(&p, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Descriptor 2, or descriptor 1 where it is the same file (the workers point
// it there once they have taken the replies' stream): both are standard error.
bool is_standard_error(int fd) {
    if (fd == STDERR_FILENO) return true;
    if (fd != STDOUT_FILENO) return false;
    const int saved = errno;
    struct stat out, err;
    const bool same = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
                      out.st_ino == err.st_ino;
    errno = saved;
    return same;
}

// SIGPIPE held back from the calling thread while it writes to standard
// error: a driving process that closed its end of that pipe gets the write
// failed (EPIPE) instead of the process ended, and the signal the write
// raised is taken back. Any other stream (a standard output of its own, the
// replies') keeps the signal.
class pipe_signal_held {
public:
    explicit pipe_signal_held(bool wanted) {
        if (!wanted) return;
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
        sigset_t pending;
        was_pending_ = held_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~pipe_signal_held() {
        if (!held_) return;
        const int saved = errno;
        sigset_t pending;
        if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now = {0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    pipe_signal_held(const pipe_signal_held&) = delete;
    pipe_signal_held& operator=(const pipe_signal_held&) = delete;

private:
    sigset_t pipe_ = {}, old_ = {};
    bool held_ = false, was_pending_ = false;
};

}  // namespace

bool ovra_plat_stream_retry(FILE* stream, bool writing) {
    const int err = errno;
    if (stream == nullptr || !ferror(stream)) return false;
    if (err != EINTR && !would_block(err)) return false;
    if (would_block(err) && !wait_for_descriptor(fileno(stream), writing)) return false;
    clearerr(stream);
    return true;
}

bool ovra_plat_write_all(FILE* stream, const void* data, size_t size) {
    if (stream == nullptr) {
        errno = EBADF;
        return false;
    }
    const ovra_plat_internal::stream_hold hold(stream);
    const pipe_signal_held held(is_standard_error(fileno(stream)));
    for (;;) {
        if (fflush(stream) == 0) break;
        if (!ovra_plat_stream_retry(stream, true)) return false;
    }
    const int fd = fileno(stream);
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n > 0) {
            at += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block(errno)) {
            if (!wait_for_descriptor(fd, true)) return false;
            continue;
        }
        if (n == 0) errno = EIO;  // no progress and no reason: never loop on it
        return false;
    }
    return true;
}

bool ovra_plat_last_error_is_closed_pipe(void) { return errno == EPIPE; }

bool ovra_plat_last_error_is_held(void) { return false; }  // an open file is renamed over and deleted alike

bool ovra_plat_last_error_is_out_of_memory(void) { return errno == ENOMEM; }

// ---- read-only file mappings ----

struct ovra_plat_mapping_s {
    void* base;
    int64_t size;
};

ovra_plat_mapping ovra_plat_map_readonly(const char* path, enum ovra_plat_map_failure* failure) {
    // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
    const int fd = open_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *failure = OVRA_PLAT_MAP_OPEN;
        return nullptr;
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        // What mmap itself would say of a folder, a device or an empty file.
        const int err = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? ENODEV : EINVAL;
        close(fd);
        errno = err;
        *failure = known && S_ISREG(st.st_mode) ? OVRA_PLAT_MAP_EMPTY : OVRA_PLAT_MAP_FILE;
        return nullptr;
    }
    void* base = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int map_error = errno;
    // The mapping holds the file; the descriptor is not needed any more.
    close(fd);
    if (base == MAP_FAILED) {
        errno = map_error;
        *failure = OVRA_PLAT_MAP_VIEW;
        return nullptr;
    }
    (void)ovra_plat_map_fault_watch(base, (size_t)st.st_size, path);  // a full table leaves it unwatched
    return new ovra_plat_mapping_s{base, (int64_t)st.st_size};
}

const char* ovra_plat_map_step_name(enum ovra_plat_map_failure failure) {
    return failure == OVRA_PLAT_MAP_OPEN ? "open" : "mmap";
}

const uint8_t* ovra_plat_mapping_data(ovra_plat_mapping mapping) {
    return mapping ? static_cast<const uint8_t*>(mapping->base) : nullptr;
}

int64_t ovra_plat_mapping_size(ovra_plat_mapping mapping) { return mapping ? mapping->size : 0; }

void ovra_plat_unmap(ovra_plat_mapping mapping) {
    if (!mapping) return;
    ovra_plat_map_fault_unwatch(mapping->base);
    munmap(mapping->base, (size_t)mapping->size);
    delete mapping;
}

// ---- file-size limits ----

bool ovra_plat_ignore_file_size_signal(void) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGXFSZ, &action, nullptr) == 0;
}

// ---- files being written when the process is stopped ----

namespace {

// The held name. The handler may run on any thread while the writer goes
// on, so whoever moves the state out of "held" owns the buffer: the handler
// by an exchange, the writer by a compare-and-swap that fails once a handler
// has taken it (the process is then ending).
constexpr int k_stop_free = 0, k_stop_held = 1, k_stop_taken = 2;
std::atomic<int> g_stop_state{k_stop_free};
char g_stop_path[4096];
std::atomic<bool> g_stop_installed{false};
const int k_stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

void on_stop(int sig) {
    const int saved = errno;
    if (g_stop_state.exchange(k_stop_taken, std::memory_order_acq_rel) == k_stop_held) unlink(g_stop_path);
    // The default action then ends the process once the handler returns and
    // the signal, blocked while it runs, is delivered again.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
    errno = saved;
}

// A handler owns the state: wait for it to end the process.
[[noreturn]] void stop_taken() {
    for (;;) pause();
}

}  // namespace

bool ovra_plat_remove_on_stop_install(void) {
    bool expected = false;
    if (!g_stop_installed.compare_exchange_strong(expected, true)) return true;
    bool ok = true;
    for (int sig : k_stop_signals) {
        struct sigaction previous;
        if (sigaction(sig, nullptr, &previous) != 0) {
            ok = false;
            continue;
        }
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = on_stop;
        sigemptyset(&action.sa_mask);
        // The other two wait while one runs, so that one handler removes the file.
        for (int other : k_stop_signals) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        if (sigaction(sig, &action, nullptr) != 0) ok = false;
    }
    return ok;
}

bool ovra_plat_remove_on_stop_hold(const char* path) {
    const size_t n = strlen(path);
    if (n >= sizeof(g_stop_path)) return false;
    ovra_plat_remove_on_stop_release();  // a name still held is let go first
    memcpy(g_stop_path, path, n + 1);
    int free_state = k_stop_free;
    if (!g_stop_state.compare_exchange_strong(free_state, k_stop_held, std::memory_order_acq_rel)) stop_taken();
    return true;
}

void ovra_plat_remove_on_stop_release(void) {
    int held = k_stop_held;
    if (g_stop_state.compare_exchange_strong(held, k_stop_free, std::memory_order_acq_rel)) return;
    if (held == k_stop_taken) stop_taken();
}

size_t ovra_plat_name_max(const char* dir) {
    errno = 0;
    const long n = pathconf(dir && *dir ? dir : ".", _PC_NAME_MAX);
    return n > 0 ? (size_t)n : 255;
}

// ---- faults in mapped model files ----

namespace {

// The watched ranges. A signal handler may take no lock and allocate nothing,
// so it scans this fixed table, whose slots are claimed and published with
// atomic stores; the tag and the action before ours are written once, before
// the handler is installed. This is the layer's only process-wide table.
struct fault_slot {
    std::atomic<int> state;           // 0 free, 1 being filled or emptied, 2 watched
    std::atomic<uintptr_t> begin, end;
    std::atomic<const char*> path;    // owned by the slot while watched
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the bus-error handler reads the table without locks");
constexpr int k_fault_slots = 64;
fault_slot g_fault_slots[k_fault_slots];
char g_fault_tag[32];
struct sigaction g_fault_previous;
std::atomic<bool> g_fault_installed{false};
// Set by the first thread that reports a fault: threads faulting at once
// would each write the line before the first one's exit ends them all.
std::atomic<int> g_fault_reported{0};

void fault_append(char* line, size_t cap, size_t& n, const char* text) {
    while (*text && n < cap) line[n++] = *text++;
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
    (void)context;
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (fault_slot& s : g_fault_slots) {
        if (s.state.load(std::memory_order_acquire) != 2) continue;
        if (at < s.begin.load(std::memory_order_relaxed) || at >= s.end.load(std::memory_order_relaxed)) continue;
        // Only lock-free atomics, write(2), pause(2) and _exit(2) from here
        // on: all are async-signal-safe. A thread that comes second sleeps
        // until the first one's exit ends the process.
        if (g_fault_reported.exchange(1, std::memory_order_acq_rel) != 0) {
            for (;;) pause();
        }
        char line[4096 + 128];
        const size_t cap = sizeof(line) - 1;  // room for the newline
        size_t n = 0;
        fault_append(line, cap, n, g_fault_tag);
        fault_append(line, cap, n, " FATAL: the model file ");
        fault_append(line, cap, n, s.path.load(std::memory_order_relaxed));
        fault_append(line, cap, n, " changed on disk while in use");
        line[n++] = '\n';
        for (size_t done = 0; done < n;) {
            const ssize_t w = write(2, line + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += (size_t)w;
        }
        _exit(1);
    }
    // Not a watched range: the action before ours takes the fault over. A
    // fault of the hardware repeats as the instruction runs again; one sent by
    // a process is sent again.
    sigaction(SIGBUS, &g_fault_previous, nullptr);
    if (info->si_code <= 0) raise(sig);
}

}  // namespace

bool ovra_plat_map_fault_report(const char* tag) {
    bool expected = false;
    if (!g_fault_installed.compare_exchange_strong(expected, true)) return true;
    snprintf(g_fault_tag, sizeof(g_fault_tag), "%s", tag ? tag : "");
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &g_fault_previous) != 0) {
        g_fault_installed.store(false);
        return false;
    }
    return true;
}

bool ovra_plat_map_fault_watch(const void* base, size_t size, const char* path) {
    if (!base || size == 0) return false;
    const size_t len = strlen(path ? path : "");
    char* copy = new (std::nothrow) char[len + 1];
    if (!copy) return false;
    memcpy(copy, path ? path : "", len + 1);
    for (fault_slot& s : g_fault_slots) {
        int free_slot = 0;
        if (!s.state.compare_exchange_strong(free_slot, 1, std::memory_order_acquire)) continue;
        s.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
        s.end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_relaxed);
        s.path.store(copy, std::memory_order_relaxed);
        s.state.store(2, std::memory_order_release);
        return true;
    }
    delete[] copy;
    return false;
}

void ovra_plat_map_fault_unwatch(const void* base) {
    if (!base) return;
    for (fault_slot& s : g_fault_slots) {
        if (s.begin.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(base)) continue;
        int watched = 2;
        if (!s.state.compare_exchange_strong(watched, 1, std::memory_order_acquire)) continue;
        if (s.begin.load(std::memory_order_relaxed) != reinterpret_cast<uintptr_t>(base)) {
            s.state.store(2, std::memory_order_release);  // refilled meanwhile for another range
            continue;
        }
        const char* path = s.path.load(std::memory_order_relaxed);
        s.path.store(nullptr, std::memory_order_relaxed);
        s.begin.store(0, std::memory_order_relaxed);
        s.end.store(0, std::memory_order_relaxed);
        s.state.store(0, std::memory_order_release);
        delete[] path;
        return;
    }
}
