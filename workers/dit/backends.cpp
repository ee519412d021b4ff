// Backend set-up of the audio worker.
#include "backends.h"

#include "ovra-platform.h"

#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "ovra-cpu.h"

// Keeps one process-wide pair of backends, a main device and the CPU, behind a reference count,
// and folds repeated log lines. The first acquire_backends call installs the log callback, loads
// the backend libraries and opens the pair. Later calls only raise the count, and release_backends
// must be called once for each acquire. Setting selected_device has no effect while a pair is
// held, because it is read only when one is opened.
std::optional<std::string> selected_device;

namespace {

BackendPair g_pair;
int32_t g_refs = 0;

// Log folding: the last printed line (at most 255 characters) and how often it came.
char g_last_line[256];
int32_t g_repeats = 0;

}  // namespace

void dedup_log_callback(enum ovra_log_level level, const char* text, void* user_data) {
    (void)level;
    (void)user_data;
    if (!text) return;
    // The count test matters before the first line: the buffer is still all zeros then, so an
    // empty text would compare equal and never be printed.
    if (g_repeats > 0 && strcmp(text, g_last_line) == 0) {
        ++g_repeats;
        return;
    }
    // For A, A, A, B: A is printed once, the count reaches 3, and B's arrival prints "repeated 3
    // times total" before B. A line seen once gets no summary.
    if (g_repeats > 1) ovra_plat_log_printf("[Dedup] Previous line repeated %d times total\n", g_repeats);
    ovra_plat_log_printf("%s", text);
    snprintf(g_last_line, sizeof(g_last_line), "%s", text);
    g_repeats = 1;
    fflush(stderr);
}

void init_backends_once() {
    static const bool done = [] {
        // Set before the loading below, so that what the libraries log while loading is folded
        // too.
        ovra_log_set(dedup_log_callback, nullptr);
        ovra_backend_load_all();
        return true;
    }();
    (void)done;
}

int backend_thread_count(int cpus) {
    // Integer division: 7 CPUs give 3 threads, and 1 gives 0, which is raised to 1.
    const int n = cpus / 2;
    return n < 1 ? 1 : n;
}

ovra_backend_t init_cpu_backend(int n_threads) {
    ovra_backend_t backend = nullptr;
    if (ovra_backend_dev_t dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU)) {
        backend = ovra_backend_dev_init(dev, nullptr);
    }
    if (!backend) backend = ovra_backend_init_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!backend) return nullptr;

    ovra_backend_dev_t dev = ovra_backend_get_device(backend);
    ovra_backend_reg_t reg = dev ? ovra_backend_dev_backend_reg(dev) : nullptr;
    if (reg) {
        typedef void (*set_n_threads_fn)(ovra_backend_t, int);
        // The setter is looked up by name at run time; a backend without it is still returned,
        // with its thread count left as it was.
        auto set_n_threads = (set_n_threads_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_set_n_threads");
        if (set_n_threads) set_n_threads(backend, n_threads);
    }
    return backend;
}

BackendPair acquire_backends(const char* label) {
    init_backends_once();
    if (g_refs > 0) {
        ++g_refs;
        ovra_plat_log_printf("[Load] %s backend: %s (shared)\n", label, ovra_backend_name(g_pair.main));
        return g_pair;
    }

    ovra_backend_t main_backend = selected_device ? ovra_backend_init_by_name(selected_device->c_str(), nullptr)
                                                  : ovra_backend_init_best();
    if (!main_backend) {
        // The device the call above chose. The CPU's backend fails to start
        // only when its records cannot be allocated.
        ovra_backend_dev_t dev = nullptr;
        if (selected_device) {
            dev = ovra_backend_dev_by_name(selected_device->c_str());
        } else {
            dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_GPU);
            if (!dev) dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_IGPU);
            if (!dev) dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
        }
        if (dev && ovra_backend_dev_type(dev) == OVRA_BACKEND_DEVICE_TYPE_CPU) {
            dit_fatal("[Load] FATAL: out of memory while starting the CPU backend\n");
        }
        dit_fatal("[Load] FATAL: no backend available\n");
    }

    const int n_threads = backend_thread_count(ovra_cpu_count());

    BackendPair pair;
    if (strcmp(ovra_backend_name(main_backend), "CPU") == 0) {
        // This instance has not been given the thread count, so it is replaced by one from
        // init_cpu_backend, and both members then hold the same handle.
        ovra_backend_free(main_backend);
        pair.cpu = init_cpu_backend(n_threads);
        pair.main = pair.cpu;
    } else {
        pair.main = main_backend;
        pair.cpu = init_cpu_backend(n_threads);
    }
    // Covers both branches; in the CPU case main is null as well, and its name is read just below.
    if (!pair.cpu) dit_fatal("[Load] FATAL: failed to init CPU backend\n");

    ovra_plat_log_printf("[Load] %s backend: %s (CPU threads: %d)\n", label, ovra_backend_name(pair.main), n_threads);
    pair.is_gpu = strcmp(ovra_backend_name(pair.main), "CPU") != 0;
    g_pair = pair;
    g_refs = 1;
    return pair;
}

void release_backends() {
    if (g_refs <= 0) return;
    if (--g_refs > 0) return;
    // With the CPU as main both members are one handle, which must be freed only once.
    if (g_pair.main && g_pair.main != g_pair.cpu) ovra_backend_free(g_pair.main);
    if (g_pair.cpu) ovra_backend_free(g_pair.cpu);
    g_pair = BackendPair();
}

void require_schedulable(ovra_backend_sched_t sched, struct ovra_cgraph* graph, const char* tag) {
    char why[512];
    if (!ovra_backend_sched_graph_supported(sched, graph, why, sizeof(why))) dit_fatal("%s FATAL: %s\n", tag, why);
}

ovra_backend_sched_t BackendPair::new_scheduler(int graph_size) const {
    ovra_backend_t backends[2] = {main, cpu};
    ovra_backend_buffer_type_t bufts[2] = {ovra_backend_get_default_buffer_type(main), nullptr};
    // With one backend only the first entries are passed, so the null second buffer type goes
    // unread.
    const int n = main == cpu ? 1 : 2;
    if (n == 2) {
        ovra_backend_dev_t dev = ovra_backend_get_device(main);
        ovra_backend_buffer_type_t host = dev ? ovra_backend_dev_host_buffer_type(dev) : nullptr;
        bufts[1] = host ? host : ovra_backend_get_default_buffer_type(cpu);
    }
    ovra_backend_sched_t sched = ovra_backend_sched_new(backends, bufts, n, (size_t)graph_size, false, true);
    if (!sched) dit_fatal("[Load] FATAL: failed to create scheduler\n");
    return sched;
}
