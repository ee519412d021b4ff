// An allocation-fault shim for the workers' driver tests, preloaded
// (LD_PRELOAD) into a worker program: it counts every allocation the program
// asks for and fails the Nth, or every one from N on, and likewise thread
// creation. Built without the sanitizers; under them it is preloaded ahead of
// their runtime (with its link-order check off) and hands each call on to the
// next definition, theirs.
//
//   VELOTUNE_FAULT_ALLOC=N       fail the Nth allocation (1 is the first)
//   VELOTUNE_FAULT_ALLOC_FROM=1  and every allocation after it
//   VELOTUNE_FAULT_THREAD=N      fail the Nth pthread_create with EAGAIN
//   VELOTUNE_FAULT_THREAD_FROM=1 and every one after it (a process or thread
//                                limit reached)
//   VELOTUNE_FAULT_DUP=E         every dup fails with errno E (a descriptor
//                                limit reached: EMFILE, 24)
//   VELOTUNE_FAULT_REPORT=PATH   at exit, write "allocations A threads T main M\n"
//                                there, M counting those made before main
//   VELOTUNE_FAULT_PROGRAM=PATH  fail only in the program of that path, not
//                                in programs it starts (such as the sanitizers'
//                                symbolizer, which inherits the environment)
//
// velotune_fault_fail_after(K) (found with dlsym) lets the next K allocations
// through and fails every later one, for tests that run their own code under
// a shortage.
//
// Counted: malloc, calloc, realloc and reallocarray of a non-zero size,
// aligned_alloc, posix_memalign, memalign, valloc, pvalloc, strdup, strndup
// and every form of operator new and new[]. A call made inside another
// counted call (libstdc++'s operator new calls malloc) is not counted again.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

struct next_functions {
    void* (*malloc)(size_t);
    void* (*calloc)(size_t, size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
    void* (*aligned_alloc)(size_t, size_t);
    int (*posix_memalign)(void**, size_t, size_t);
    void* (*memalign)(size_t, size_t);
    void* (*valloc)(size_t);
    void* (*pvalloc)(size_t);
    char* (*strdup)(const char*);
    char* (*strndup)(const char*, size_t);
    int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    void* (*new_plain)(size_t);
    void* (*new_array)(size_t);
    void* (*new_aligned)(size_t, std::align_val_t);
    void* (*new_array_aligned)(size_t, std::align_val_t);
};

next_functions next;
std::atomic<int> resolved{0};  // 0 not yet, 1 under way, 2 done

// What dlsym allocates while the next definitions are looked up comes from
// here; such blocks are never freed.
alignas(64) char bootstrap[65536];
std::atomic<size_t> bootstrap_used{0};

// Depth of counted calls on this thread.
__thread int depth __attribute__((tls_model("initial-exec")));

struct settings {
    unsigned long long fail_at = 0;  // 0: never
    bool from = false;
    unsigned long long thread_fail_at = 0;
    bool thread_from = false;
    int dup_errno = 0;  // 0: dup works
    char report[4096] = "";
    char project_dir[4096] = "";  // the project's own libraries lie below it
};
settings config;
std::atomic<unsigned long long> allocations{0}, threads{0}, before_main{0};
int (*program_main)(int, char**, char**);
// Allocations before main called from the program's image or the project's libraries: a fault
// there ends the process before it can say anything, so there must be none.
const void* program_base = nullptr;
std::atomic<bool> in_main{false};
std::atomic<unsigned long long> program_before_main{0};

unsigned long long number(const char* text) {
    unsigned long long n = 0;
    for (; text && *text >= '0' && *text <= '9'; text++) n = n * 10 + unsigned(*text - '0');
    return n;
}

void* bootstrap_alloc(size_t size) {
    const size_t rounded = (size + 63) & ~size_t(63);
    const size_t at = bootstrap_used.fetch_add(rounded);
    if (at + rounded > sizeof(bootstrap)) return nullptr;
    return bootstrap + at;
}

bool from_bootstrap(const void* p) {
    return p >= static_cast<const void*>(bootstrap) && p < static_cast<const void*>(bootstrap + sizeof(bootstrap));
}

// The sanitizers intercept the C library's file and string functions and
// may not be set up yet: the shim makes its own system calls and loops.
long sys_open(const char* path, int flags) { return syscall(SYS_openat, AT_FDCWD, path, flags, 0644); }

// `v` ("NAME=value") when it sets `name`, its value; else null.
const char* value_of(const char* v, const char* name) {
    for (; *name; v++, name++) {
        if (*v != *name) return nullptr;
    }
    return *v == '=' ? v + 1 : nullptr;
}

// The first allocations come before the C library has set up its
// environment, so the settings are read from the process's initial one.
void read_settings() {
    static char env[1 << 18];
    const long fd = sys_open("/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t size = 0;
    for (long n; size < sizeof(env) - 1 && (n = syscall(SYS_read, fd, env + size, sizeof(env) - 1 - size)) > 0;) {
        size += size_t(n);
    }
    syscall(SYS_close, fd);
    env[size] = '\0';
    char self[4096];
    const long self_size = syscall(SYS_readlink, "/proc/self/exe", self, sizeof(self) - 1);
    self[self_size > 0 ? self_size : 0] = '\0';
    for (const char* v = env; v < env + size;) {
        if (const char* x = value_of(v, "VELOTUNE_FAULT_ALLOC")) config.fail_at = number(x);
        if (const char* x = value_of(v, "VELOTUNE_FAULT_ALLOC_FROM")) config.from = number(x) != 0;
        if (const char* x = value_of(v, "VELOTUNE_FAULT_THREAD")) config.thread_fail_at = number(x);
        if (const char* x = value_of(v, "VELOTUNE_FAULT_THREAD_FROM")) config.thread_from = number(x) != 0;
        if (const char* x = value_of(v, "VELOTUNE_FAULT_DUP")) config.dup_errno = int(number(x));
        if (const char* x = value_of(v, "VELOTUNE_FAULT_REPORT")) {
            for (size_t i = 0; i + 1 < sizeof(config.report) && x[i]; i++) config.report[i] = x[i];
        }
        if (const char* x = value_of(v, "VELOTUNE_FAULT_PROJECT_DIR")) {
            for (size_t i = 0; i + 1 < sizeof(config.project_dir) && x[i]; i++) config.project_dir[i] = x[i];
        }
        if (const char* x = value_of(v, "VELOTUNE_FAULT_PROGRAM")) {
            size_t i = 0;
            while (x[i] && x[i] == self[i]) i++;
            if (x[i] != self[i]) {
                config = settings();
                return;
            }
        }
        while (*v) v++;
        v++;
    }
}

template <typename F>
void find(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Looks the next definitions up once. Calls made meanwhile on the looking
// thread (dlsym's own) are served from the bootstrap block.
void resolve() {
    if (resolved.load(std::memory_order_acquire) == 2) return;
    int expected = 0;
    if (!resolved.compare_exchange_strong(expected, 1)) {
        while (resolved.load(std::memory_order_acquire) != 2) {
        }
        return;
    }
    depth++;
    find(next.malloc, "malloc");
    find(next.calloc, "calloc");
    find(next.realloc, "realloc");
    find(next.free, "free");
    find(next.aligned_alloc, "aligned_alloc");
    find(next.posix_memalign, "posix_memalign");
    find(next.memalign, "memalign");
    find(next.valloc, "valloc");
    find(next.pvalloc, "pvalloc");
    find(next.strdup, "strdup");
    find(next.strndup, "strndup");
    find(next.pthread_create, "pthread_create");
    find(next.new_plain, "_Znwm");
    find(next.new_array, "_Znam");
    find(next.new_aligned, "_ZnwmSt11align_val_t");
    find(next.new_array_aligned, "_ZnamSt11align_val_t");
    read_settings();
    depth--;
    resolved.store(2, std::memory_order_release);
}

bool resolving() { return resolved.load(std::memory_order_acquire) != 2 && depth > 0; }

// Whether `caller` lies in the program's image or in a library of the project's.
bool own_code(const void* caller) {
    Dl_info info;
    if (!dladdr(caller, &info)) return false;
    if (program_base && info.dli_fbase == program_base) return true;
    const char* dir = config.project_dir;
    const char* name = info.dli_fname;
    if (!dir[0] || !name) return false;
    while (*dir && *dir == *name) dir++, name++;
    return *dir == '\0' && *name == '/';
}

// Enters a counted call from `caller`: false when this one is to fail.
bool enter(const void* caller) {
    resolve();
    const int outer = depth++;
    if (outer > 0) return true;
    const unsigned long long n = allocations.fetch_add(1) + 1;
    // The libraries' initializers run before the program's start is known.
    if (caller && !in_main.load(std::memory_order_relaxed) && own_code(caller)) program_before_main++;
    const unsigned long long at = config.fail_at;
    return at == 0 || (config.from ? n < at : n != at);
}

struct scope {
    bool ok;
    explicit scope(const void* caller) : ok(enter(caller)) {}
    ~scope() { depth--; }
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;
};

void* failed() {
    errno = ENOMEM;
    return nullptr;
}

void* new_or_throw(void* (*next_new)(size_t), size_t size, const void* caller) {
    void* p;
    {
        scope s(caller);
        if (!s.ok) throw std::bad_alloc();
        p = next_new(size);
    }
    return p;
}

void* new_aligned_or_throw(void* (*next_new)(size_t, std::align_val_t), size_t size, std::align_val_t a,
                           const void* caller) {
    void* p;
    {
        scope s(caller);
        if (!s.ok) throw std::bad_alloc();
        p = next_new(size, a);
    }
    return p;
}

void put_number(char*& at, unsigned long long n) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = char('0' + n % 10);
        n /= 10;
    } while (n);
    while (k) *at++ = digits[--k];
}

__attribute__((destructor)) void write_report() {
    if (!config.report[0]) return;
    char line[160], *at = line;
    for (const char* w = "allocations "; *w;) *at++ = *w++;
    put_number(at, allocations.load());
    for (const char* w = " threads "; *w;) *at++ = *w++;
    put_number(at, threads.load());
    for (const char* w = " main "; *w;) *at++ = *w++;
    put_number(at, before_main.load());
    for (const char* w = " program "; *w;) *at++ = *w++;
    put_number(at, program_before_main.load());
    *at++ = '\n';
    const long fd = sys_open(config.report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    // A short write shows as a missing count, which fails the test.
    syscall(SYS_write, fd, line, size_t(at - line));
    syscall(SYS_close, fd);
}

int counted_main(int argc, char** argv, char** envp) {
    before_main.store(allocations.load());
    in_main.store(true);
    return program_main(argc, argv, envp);
}

}  // namespace

extern "C" {

// The C library's start of the program, wrapped to note the count at main.
__attribute__((visibility("default"))) int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                                                             void (*init)(), void (*fini)(), void (*rtld_fini)(),
                                                             void* stack_end) {
    using start_t = int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(), void (*)(), void*);
    program_main = main;
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(main), &info)) program_base = info.dli_fbase;
    const start_t next_start = reinterpret_cast<start_t>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return next_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
    if (resolving()) return bootstrap_alloc(size);
    scope s(__builtin_return_address(0));
    return s.ok ? next.malloc(size) : failed();
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    if (resolving()) return bootstrap_alloc(count * size);  // zero: static storage, never handed out twice
    scope s(__builtin_return_address(0));
    return s.ok ? next.calloc(count, size) : failed();
}

__attribute__((visibility("default"))) void free(void* p) {
    if (!p || from_bootstrap(p)) return;
    resolve();
    next.free(p);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
    if (from_bootstrap(p)) {
        char* q = static_cast<char*>(malloc(size));
        const char* from = static_cast<const char*>(p);
        for (size_t i = 0; q && i < size && from + i < bootstrap + sizeof(bootstrap); i++) q[i] = from[i];
        return q;
    }
    if (size == 0 || resolving()) {
        resolve();
        return next.realloc(p, size);
    }
    scope s(__builtin_return_address(0));
    return s.ok ? next.realloc(p, size) : failed();
}

// Through realloc, so that the block comes from the allocator that frees it.
__attribute__((visibility("default"))) void* reallocarray(void* p, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return failed();
    return realloc(p, count * size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.aligned_alloc(alignment, size) : failed();
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.posix_memalign(out, alignment, size) : ENOMEM;
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.memalign(alignment, size) : failed();
}

__attribute__((visibility("default"))) void* valloc(size_t size) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.valloc(size) : failed();
}

__attribute__((visibility("default"))) void* pvalloc(size_t size) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.pvalloc(size) : failed();
}

__attribute__((visibility("default"))) char* strdup(const char* text) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.strdup(text) : static_cast<char*>(failed());
}

__attribute__((visibility("default"))) char* strndup(const char* text, size_t n) {
    scope s(__builtin_return_address(0));
    return s.ok ? next.strndup(text, n) : static_cast<char*>(failed());
}

__attribute__((visibility("default"))) void velotune_fault_fail_after(unsigned long long k) {
    resolve();
    config.from = true;
    config.fail_at = allocations.load() + k + 1;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
    resolve();
    const unsigned long long n = threads.fetch_add(1) + 1;
    if (config.thread_fail_at != 0 && (n == config.thread_fail_at || (config.thread_from && n > config.thread_fail_at))) {
        return EAGAIN;
    }
    return next.pthread_create(thread, attr, start, arg);
}

__attribute__((visibility("default"))) int dup(int fd) {
    resolve();
    if (config.dup_errno != 0) {
        errno = config.dup_errno;
        return -1;
    }
    return int(syscall(SYS_dup, fd));
}

}  // extern "C"

__attribute__((visibility("default"))) void* operator new(size_t size) { return new_or_throw(next.new_plain, size, __builtin_return_address(0)); }

__attribute__((visibility("default"))) void* operator new[](size_t size) {
    return new_or_throw(next.new_array, size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a) {
    return new_aligned_or_throw(next.new_aligned, size, a, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a) {
    return new_aligned_or_throw(next.new_array_aligned, size, a, __builtin_return_address(0));
}

// The nothrow forms go through the throwing ones, as the C++ library's own do,
// so that each pairs with the delete of its kind.
__attribute__((visibility("default"))) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t a,
                                                          const std::nothrow_t&) noexcept {
    try {
        return operator new(size, a);
    } catch (...) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t a,
                                                            const std::nothrow_t&) noexcept {
    try {
        return operator new[](size, a);
    } catch (...) {
        return nullptr;
    }
}
