// The process-wide backend registry and the loading of backend libraries.
//
// Backend libraries are searched in the executable's own directory (or an
// explicitly given directory) only, never in the current working directory:
// loading a library runs its code, and the working directory is whatever the
// user happens to stand in.

#include "ovra-backend-impl.h"
#include "ovra-cpu.h"
#include "ovra-platform.h"

#include <stdlib.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#ifdef OVRA_USE_VULKAN
// Declared here because the registry's constructor calls it in builds with OVRA_USE_VULKAN; a null
// result is ignored by register_backend.
extern "C" ovra_backend_reg_t ovra_backend_vk_reg(void);
#endif

#ifdef _WIN32
// The dot belongs to the value: scan_entry compares it with what extension_of returns, which
// includes the dot, and load_best appends it straight to a name.
#define OVRA_DL_EXT ".dll"
#else
#define OVRA_DL_EXT ".so"
#endif

namespace {

// unique_ptr calls this for a non-null handle, so an empty one, as built-in backends have, closes
// nothing.
struct dl_closer {
    void operator()(ovra_plat_dl lib) const { ovra_plat_dl_close(lib); }
};

// Owns one loaded library; releasing it unloads the library.
using ovra_dl_handle = std::unique_ptr<std::remove_pointer_t<ovra_plat_dl>, dl_closer>;

// A failed open gives an empty handle, which both callers test before they look up symbols in it.
ovra_dl_handle ovra_dl_load_library(const std::string& path) { return ovra_dl_handle(ovra_plat_dl_open(path.c_str())); }

void* ovra_dl_get_sym(const ovra_dl_handle& handle, const char* name) { return ovra_plat_dl_sym(handle.get(), name); }

std::string ovra_dl_error() { return ovra_plat_dl_error(); }

// Movable but not copyable, because the handle has a single owner. The reg and its devices come
// from the library's code, so the handle has to stay open as long as the entry is in use.
struct ovra_backend_reg_entry {
    ovra_backend_reg_t reg;
    ovra_dl_handle handle;  // empty for built-in backends
};

// Both lists only grow: entries are appended and not removed, so an index given out by the lookup
// functions keeps naming the same backend or device. List order matters, as lookups by name or
// type return the first match.
struct ovra_backend_registry {
    std::vector<ovra_backend_reg_entry> backends;
    std::vector<ovra_backend_dev_t> devices;

    // Runs on the first use of the registry. Backend code called from here must not call the
    // public registry functions, since that would re-enter the initialization of the static object
    // in ovra_backend_registry_get. Vulkan goes in before the CPU, so its devices come first in
    // the device list.
    ovra_backend_registry() {
        // Presence alone counts: the variable set to 0 or to an empty string disables Vulkan as
        // well.
        if (getenv("OVRA_DISABLE_VULKAN") != nullptr) {
            OVRA_LOG_DEBUG("Vulkan backend disabled by OVRA_DISABLE_VULKAN environment variable\n");
        } else {
#ifdef OVRA_USE_VULKAN
            register_backend(ovra_backend_vk_reg(), nullptr);
#endif
        }
        register_backend(ovra_backend_cpu_reg(), nullptr);
    }

    ~ovra_backend_registry() {
        // Backend code may still run from other static destructors: keep the libraries mapped.
        for (auto& entry : backends) (void)entry.handle.release();
    }

    // Adds a backend once, then its devices in the order it reports them. The handle is taken by
    // value, so on both early returns it is destroyed with the parameter and closes this one
    // opening of the library; the entry stored earlier keeps its own handle.
    void register_backend(ovra_backend_reg_t reg, ovra_dl_handle handle) {
        if (reg == nullptr) return;  // the handle, if any, is unloaded
        for (const auto& entry : backends) {
            if (entry.reg == reg) return;
        }
        // The entry is stored before the devices are asked for, so the library is already owned by
        // the list when its device functions run.
        backends.push_back({reg, std::move(handle)});
        for (size_t i = 0; i < ovra_backend_reg_dev_count(reg); i++) register_device(ovra_backend_reg_dev_get(reg, i));
    }

    // A device is identified by its pointer; registering the same one twice leaves a single entry
    // at its first position.
    void register_device(ovra_backend_dev_t device) {
        for (auto* d : devices) {
            if (d == device) return;
        }
        devices.push_back(device);
    }

    // Opens a library, checks it and hands it to register_backend. Each early return destroys the
    // local handle and thereby unloads the library, so nothing obtained from it may be kept on
    // those paths. The silent flag mutes the failure messages; a successful load is logged either
    // way.
    ovra_backend_reg_t load_backend(const std::string& path, bool silent) {
        ovra_dl_handle handle = ovra_dl_load_library(path);
        if (!handle) {
            if (!silent) {
                OVRA_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path.c_str(), ovra_dl_error().c_str());
            }
            return nullptr;
        }
        // The score function is optional here, unlike in scan_entry: a library without it goes
        // straight on to its init. A score of 0 means it cannot run on this system, and asking
        // first keeps its init from running there.
        auto score = reinterpret_cast<ovra_backend_score_t>(ovra_dl_get_sym(handle, "ovra_backend_score"));
        if (score && score() == 0) {
            if (!silent) OVRA_LOG_INFO("%s: backend %s is not supported on this system\n", "load_backend", path.c_str());
            return nullptr;
        }
        auto init = reinterpret_cast<ovra_backend_init_t>(ovra_dl_get_sym(handle, "ovra_backend_init"));
        if (init == nullptr) {
            if (!silent) OVRA_LOG_ERROR("%s: failed to find ovra_backend_init in %s\n", "load_backend", path.c_str());
            return nullptr;
        }
        ovra_backend_reg_t reg = init();
        if (reg == nullptr) {
            if (!silent) {
                OVRA_LOG_ERROR("%s: failed to initialize backend from %s: ovra_backend_init returned NULL\n",
                               "load_backend", path.c_str());
            }
            return nullptr;
        }
        // The version is a field of the reg, so it can be compared only after init has returned.
        // This has to come before the reg's function table is used, because the table's layout
        // depends on the version.
        if (reg->api_version != OVRA_BACKEND_API_VERSION) {
            if (!silent) {
                OVRA_LOG_ERROR("%s: failed to initialize backend from %s: incompatible API version (backend: %d, "
                               "current: %d)\n",
                               "load_backend", path.c_str(), reg->api_version, OVRA_BACKEND_API_VERSION);
            }
            return nullptr;
        }
        // The name is fetched through the library's own function, so this must stay ahead of the
        // move that gives the handle away.
        OVRA_LOG_INFO("%s: loaded %s backend from %s\n", "load_backend", ovra_backend_reg_name(reg), path.c_str());
        register_backend(reg, std::move(handle));
        return reg;
    }
};

// The registry is built on the first call from any registry function, and the language makes that
// construction happen once even when threads race to it. Built-in backends are therefore present
// before the first lookup or load returns.
ovra_backend_registry& ovra_backend_registry_get() {
    static ovra_backend_registry registry;
    return registry;
}

// Compares without regard to case for ASCII letters, independent of the locale. "CPU" equals
// "cpu", while "cpu" and "cpu0" differ: the loop stops at the end of the shorter one and the other
// still has a character left.
bool names_equal(const char* a, const char* b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; };
    while (*a && *b && lower(*a) == lower(*b)) {
        a++;
        b++;
    }
    return *a == 0 && *b == 0;
}

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last dot of a file name starts its extension; a leading dot does not.
std::string extension_of(const std::string& file_name) {
    // "ovra-cpu-a.b.so" gives ".so", while ".so" alone and a name without a dot give an empty
    // string.
    size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return file_name.substr(dot);
}

}  // namespace

// ---- registry ----

void ovra_backend_register(ovra_backend_reg_t reg) { ovra_backend_registry_get().register_backend(reg, nullptr); }

size_t ovra_backend_reg_count(void) { return ovra_backend_registry_get().backends.size(); }

// The index must be below the count; the assertion stops a bad one before it reaches the vector.
ovra_backend_reg_t ovra_backend_reg_get(size_t index) {
    OVRA_ASSERT(index < ovra_backend_reg_count());
    return ovra_backend_registry_get().backends[index].reg;
}

// Returns the first backend whose name matches regardless of case, or null when none does.
ovra_backend_reg_t ovra_backend_reg_by_name(const char* name) {
    for (size_t i = 0; i < ovra_backend_reg_count(); i++) {
        ovra_backend_reg_t reg = ovra_backend_reg_get(i);
        if (names_equal(ovra_backend_reg_name(reg), name)) return reg;
    }
    return nullptr;
}

size_t ovra_backend_dev_count(void) { return ovra_backend_registry_get().devices.size(); }

ovra_backend_dev_t ovra_backend_dev_get(size_t index) {
    OVRA_ASSERT(index < ovra_backend_dev_count());
    return ovra_backend_registry_get().devices[index];
}

ovra_backend_dev_t ovra_backend_dev_by_name(const char* name) {
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_dev_t dev = ovra_backend_dev_get(i);
        if (names_equal(ovra_backend_dev_name(dev), name)) return dev;
    }
    return nullptr;
}

// With several devices of one type the one registered first wins, so registration order decides
// which GPU ovra_backend_init_best uses.
ovra_backend_dev_t ovra_backend_dev_by_type(enum ovra_backend_device_type type) {
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_dev_t dev = ovra_backend_dev_get(i);
        if (ovra_backend_dev_type(dev) == type) return dev;
    }
    return nullptr;
}

ovra_backend_t ovra_backend_init_by_type(enum ovra_backend_device_type type, const char* params) {
    // Null has two meanings for the caller: no device of this type is registered, or the device
    // could not make a backend.
    ovra_backend_dev_t dev = ovra_backend_dev_by_type(type);
    return dev ? ovra_backend_dev_init(dev, params) : nullptr;
}

// ---- device choice of the audio worker ----

ovra_backend_t ovra_backend_init_by_name(const char* name, const char* params) {
    ovra_backend_dev_t dev = ovra_backend_dev_by_name(name);
    return dev ? ovra_backend_dev_init(dev, params) : nullptr;
}

// A discrete GPU, else an integrated one, else the CPU; no fallback when the
// chosen device's backend cannot be made.
ovra_backend_t ovra_backend_init_best(void) {
    ovra_backend_dev_t dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_GPU);
    if (!dev) dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_IGPU);
    if (!dev) dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    return dev ? ovra_backend_dev_init(dev, nullptr) : nullptr;
}

// ---- loading backend libraries ----

ovra_backend_reg_t ovra_backend_load(const char* path) {
    // A path given explicitly is loaded with messages on, so the reason for a null result is in
    // the log.
    return ovra_backend_registry_get().load_backend(path, false);
}

namespace {

// State that load_best passes through the directory listing to scan_entry. The two pointers are
// borrowed from load_best, whose strings must outlive the listing.
struct dir_scan {
    const std::string* dir;
    const std::string* prefix;
    bool silent;
    int best_score;
    std::string best_path;
};

// Called for each directory entry. The name and file kind are checked before the library is
// opened, because opening it already runs its code. The library is opened just to read its score
// and is closed again on return; the winner is opened anew by load_backend.
void scan_entry(const char* name, void* user) {
    auto* scan = static_cast<dir_scan*>(user);
    const std::string file_name = name;
    // For a name shorter than the prefix, compare uses what there is and reports a difference, so
    // short names need no check of their own.
    if (file_name.compare(0, scan->prefix->size(), *scan->prefix) != 0) return;
    if (extension_of(file_name) != OVRA_DL_EXT) return;
    const std::string path = *scan->dir + file_name;
    if (ovra_plat_path_kind(path.c_str()) != OVRA_PLAT_PATH_REGULAR) return;

    ovra_dl_handle handle = ovra_dl_load_library(path);
    if (!handle) {
        if (!scan->silent) {
            OVRA_LOG_ERROR("%s: failed to load %s: %s\n", "ovra_backend_load_best", path.c_str(),
                           ovra_dl_error().c_str());
        }
        return;
    }
    auto score_fn = reinterpret_cast<ovra_backend_score_t>(ovra_dl_get_sym(handle, "ovra_backend_score"));
    if (score_fn == nullptr) {
        if (!scan->silent) {
            OVRA_LOG_INFO("%s: failed to find ovra_backend_score in %s\n", "ovra_backend_load_best", path.c_str());
        }
        return;
    }
    const int score = score_fn();
    // Strictly greater, so of two equal scores the one listed first stays. As best_score starts at
    // 0, a library scoring 0 is not chosen.
    if (score > scan->best_score) {
        scan->best_score = score;
        scan->best_path = path;
    }
}

}  // namespace

// Looks for scored variants first and falls back to the plain name. For "cpu" with the ".so"
// extension, "ovra-cpu-x.so" is a candidate of the first pass; "ovra-cpu.so" lacks the dash after
// the name and is tried just in the second.
static ovra_backend_reg_t load_best(const char* name, bool silent, const char* search_path) {
    const std::string prefix = std::string("ovra-") + name + "-";
    std::vector<std::string> dirs;
    if (search_path != nullptr) {
        std::string dir = search_path;
        // File names are appended without a separator, so the directory has to end in a slash. An
        // empty path stays empty and is skipped by both loops, rather than turning into the root
        // directory.
        if (!dir.empty() && !ends_with(dir, "/")) dir += "/";
        dirs.push_back(dir);
    } else {
        dirs.push_back(ovra_plat_exe_dir());
    }

    dir_scan scan = {nullptr, &prefix, silent, 0, {}};
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        scan.dir = &dir;
        if (!ovra_plat_list_dir(dir.c_str(), scan_entry, &scan)) {
            OVRA_LOG_DEBUG("%s: failed to enumerate %s: %s\n", __func__, dir.c_str(), ovra_plat_last_error_text());
        }
    }
    // Reached with a score above 0 only if some variant can run here. The result is returned as it
    // is: if this load fails, the plain name is not tried.
    if (scan.best_score > 0) return ovra_backend_registry_get().load_backend(scan.best_path, silent);

    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        const std::string path = dir + "ovra-" + name + OVRA_DL_EXT;
        switch (ovra_plat_path_kind(path.c_str())) {
            case OVRA_PLAT_PATH_MISSING:
                break;
            case OVRA_PLAT_PATH_ERROR:
                OVRA_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", __func__, path.c_str(),
                               ovra_plat_last_error_text());
                break;
            // Whatever exists under the plain name goes to load_backend, which reports a failure
            // to open it unless silent.
            default:
                return ovra_backend_registry_get().load_backend(path, silent);
        }
    }
    return nullptr;
}

ovra_backend_reg_t ovra_backend_load_best(const char* name, bool silent, const char* search_path) {
    // The search builds names for every folder entry, in the folder listing's callback too.
    try {
        // Running out of memory ends as null, the same result as finding no library, so callers
        // have one failure case to handle.
        return load_best(name, silent, search_path);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: out of memory while looking for the %s backend\n", "ovra_backend_load_best", name);
        return nullptr;
    }
}

// The order of the names is the order of registration, which puts a loadable CPU library behind
// the accelerators. Libraries that are missing or fail to load are passed over quietly, since most
// systems have few of them.
void ovra_backend_load_all(void) {
    static const char* const names[] = {"blas",   "zendnn", "zdnn",   "cann",     "cuda",    "hip",
                                        "metal",  "rpc",    "sycl",   "vulkan",   "virtgpu", "opencl",
                                        "hexagon", "musa",  "openvino", "cpu"};
    for (const char* name : names) ovra_backend_load_best(name, true, nullptr);
    // Read through the layer, which gives it as UTF-8 (on Windows from the
    // wide environment), the form the loader takes names in.
    try {
        // The first call asks for the length alone; a negative result ends the function, as there
        // is nothing to load.
        const int64_t n = ovra_plat_getenv("OVRA_BACKEND_PATH", nullptr, 0);
        if (n < 0) return;
        // One byte more than the length leaves room for the terminator, which the resize below
        // cuts off again.
        std::string path(size_t(n) + 1, '\0');
        if (ovra_plat_getenv("OVRA_BACKEND_PATH", &path[0], path.size()) != n) return;  // changed meanwhile
        path.resize(size_t(n));
        ovra_backend_registry_get().load_backend(path.c_str(), false);
    } catch (const std::bad_alloc&) {
        OVRA_LOG_ERROR("%s: out of memory while loading the backend OVRA_BACKEND_PATH names\n", __func__);
    }
}
