#include "ovra-platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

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

void ovra_plat_aligned_free(void* ptr) { free(ptr); }

void ovra_plat_run_once(ovra_plat_once* flag, void (*fn)(void)) {
    // 0 = not run, 1 = running, 2 = done
    auto* state = reinterpret_cast<std::atomic<int>*>(const_cast<int*>(&flag->state));
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "atomic int layout");
    int expected = 0;
    if (state->load(std::memory_order_acquire) == 2) return;
    if (state->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        fn();
        state->store(2, std::memory_order_release);
        return;
    }
    while (state->load(std::memory_order_acquire) != 2) sched_yield();
}

FILE* ovra_plat_fopen_utf8(const char* path, const char* mode) { return fopen(path, mode); }

FILE* ovra_plat_take_stdout(void) {
    fflush(stdout);
    const int fd = dup(1);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    if (dup2(2, 1) < 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

int ovra_plat_fseek64(FILE* f, int64_t offset, int whence) { return fseeko(f, (off_t)offset, whence); }

int64_t ovra_plat_ftell64(FILE* f) { return (int64_t)ftello(f); }

struct ovra_plat_thread_s {
    pthread_t handle;
};

ovra_plat_thread ovra_plat_thread_create(void* (*fn)(void*), void* arg) {
    auto* t = new ovra_plat_thread_s;
    if (pthread_create(&t->handle, nullptr, fn, arg) != 0) {
        delete t;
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

int ovra_plat_cpu_count(void) {
    // The set grows until it holds every CPU the kernel knows of (EINVAL: too small).
    for (int n_cpus = CPU_SETSIZE; n_cpus <= (1 << 20); n_cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(n_cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(n_cpus);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? count : 1;
        if (err != EINVAL) break;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

bool ovra_plat_memory_status(size_t* free_bytes, size_t* total_bytes) {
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

void* ovra_plat_dl_sym(ovra_plat_dl lib, const char* name) { return lib ? dlsym(lib, name) : nullptr; }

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
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        fn(e->d_name, user);
    }
    closedir(d);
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
