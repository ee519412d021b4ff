// Fitting context size and layer placement to the free device memory, the
// measurements behind it, the memory breakdown table and the placement
// encoding.
#include "fit.h"
#include "common-init.h"
#include "common-json.h"
#include "common-log.h"
#include "ovra-platform.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// Shrinks the context size and spreads layers over devices until the projected memory leaves the
// requested margins free. A candidate is judged by creating the model and a context with no_alloc
// set and adding up the bytes reported per device; the searches interpolate between a candidate
// that fits and one that does not. common_fit_params saves the caller's settings, runs fit_impl
// and takes the placement back when that throws. Probes write into the caller's tensor_split and
// override buffers, so the chosen placement has to be applied last. The breakdown table and its
// JSON form read the same kind of figures from a context.
constexpr int64_t MiB = 1024 * 1024;
constexpr uint32_t MAX_PATTERN_LAYERS = 1000;
const char* const FN_IMPL = "common_params_fit_impl";

void fit_log(int verbosity, ovra_log_level level, const char* fmt, ...) OVRA_ATTRIBUTE_FORMAT(3, 4);
// Returns before formatting when the message lies above the current verbosity; the arguments are
// evaluated all the same.
void fit_log(int verbosity, ovra_log_level level, const char* fmt, ...) {
    if (verbosity > common_log_get_verbosity()) return;
    va_list args;
    va_start(args, fmt);
    common_log_add_va(common_log_instance(), level, fmt, args);
    va_end(args);
}

// The first number is the lowest verbosity that shows the message: 1 for errors, 2 for warnings, 4
// for the progress of the search.
#define FIT_INF(...) fit_log(4, OVRA_LOG_LEVEL_INFO, __VA_ARGS__)
#define FIT_WRN(...) fit_log(2, OVRA_LOG_LEVEL_WARN, __VA_ARGS__)
#define FIT_ERR(...) fit_log(1, OVRA_LOG_LEVEL_ERROR, __VA_ARGS__)

// A suffix names the tensors that leave the device, not those that stay. ATTN sends out all four
// ffn names, UP keeps ffn_up, and GATE sends out ffn_down alone, so GATE keeps the most of a layer
// on the device, then UP, then ATTN. EXPERTS matches the _exps and _chexps tensors.
const char* pattern_suffix(uint32_t type) {
    switch (type) {
        case LAYER_FRACTION_ATTN: return "\\.ffn_(gate|up|gate_up|down).*";
        case LAYER_FRACTION_UP: return "\\.ffn_(gate|gate_up|down).*";
        case LAYER_FRACTION_GATE: return "\\.ffn_down.*";
        case LAYER_FRACTION_EXPERTS: return "\\.ffn_(up|down|gate_up|gate)_(ch|)exps";
        default: OVRA_ABORT("fatal error");
    }
}

}  // namespace

// Builds the pattern for one layer, such as blk\.7\.ffn_down.* for il = 7 and GATE. Override rules
// hold the bare pointer, so the strings live in a static cache and a string is left alone once it
// is built.
const char* overflow_pattern(uint32_t il, uint32_t type) {
    if (il >= MAX_PATTERN_LAYERS) {
        throw std::runtime_error("at most " + std::to_string(MAX_PATTERN_LAYERS) + " model layers are supported");
    }
    // Has to come before the cache is indexed, because an unknown type aborts here. The index type
    // - 1 needs the four accepted types to be numbered 1 to 4.
    const char* suffix = pattern_suffix(type);
    static std::array<std::vector<std::string>, 4> cache;
    static std::once_flag once[4];
    // Allocates all 1000 strings of a type at once: growing the vector later could move a string
    // whose c_str was already handed out.
    std::call_once(once[type - 1], [type] { cache[type - 1].assign(MAX_PATTERN_LAYERS, std::string()); });
    std::string& s = cache[type - 1][il];
    if (s.empty()) s = "blk\\." + std::to_string(il) + suffix;
    return s.c_str();
}

// Turns layer counts per device into load settings: the total in n_gpu_layers, the shares in
// tensor_split and one override for each partial layer. mparams ends up pointing at the caller's
// two buffers, so they must outlive it, and a later call overwrites what an earlier one wrote.
void apply_placement(const std::vector<layer_placement>& placements,
                     const std::vector<ovra_backend_buffer_type_t>& overflow_bufts, uint32_t L, uint32_t X,
                     float* tensor_split, murel_buft_override_rule* overrides, murel_model_params& mparams) {
    const size_t nd = placements.size();
    uint32_t sum = 0;
    for (const layer_placement& p : placements) sum += p.n_layer;
    mparams.n_gpu_layers = int32_t(sum);
    // A share is the plain layer count: 10 and 23 layers give 10.0 and 23.0. With one device there
    // is nothing to divide and the buffer is not written.
    if (nd > 1 && tensor_split) {
        for (size_t j = 0; j < nd; j++) tensor_split[j] = float(placements[j].n_layer);
    }
    // The X layers are not part of L or of the placements, so they are added here, on the last
    // device that holds layers. Counts of 10, 23 and 0 with X = 1 give a split of 10, 24 and 0 and
    // a total of 34. A placement without layers stays at 0.
    if (X != 0 && sum > 0) {
        mparams.n_gpu_layers = int32_t(sum + X);
        if (nd > 1 && tensor_split) {
            for (size_t j = nd; j-- > 0;) {
                if (placements[j].n_layer != 0) {
                    tensor_split[j] += float(X);
                    break;
                }
            }
        }
    }
    mparams.tensor_split = tensor_split;

    const size_t limit = murel_max_tensor_buft_overrides();
    size_t k = 0;
    // Placed layers are numbered from the end of the model: L = 32 with sum = 10 starts at 23, and
    // sum = 33 starts at 0. The sum must not exceed L + 1, or the unsigned result wraps.
    uint32_t c = L - sum + 1;
    for (size_t j = 0; j < nd; j++) {
        const layer_placement& p = placements[j];
        // A device takes its full layers first and its partial ones last: c = 5, n_layer = 8 and
        // n_part = 3 put the overrides on 10, 11 and 12.
        const uint32_t first = c + p.n_layer - p.n_part;
        for (uint32_t l = first; l < first + p.n_part; l++) {
            // One slot is kept for the null entry that ends the list. The list is closed before
            // the throw as well, so the buffer stays terminated.
            if (k + 1 >= limit) {
                overrides[k] = {nullptr, nullptr};
                mparams.tensor_buft_overrides = overrides;
                throw common_params_fit_exception("murel_max_tensor_buft_overrides() == " + std::to_string(limit) +
                                                  " is insufficient for model");
            }
            // The first partial layer is the one that can be cut at a chosen fraction and overflow
            // to a chosen buffer type; those after it send their expert tensors to the CPU.
            if (l == first) {
                overrides[k] = {overflow_pattern(l, p.overflow_type), overflow_bufts[j]};
            } else {
                overrides[k] = {overflow_pattern(l, LAYER_FRACTION_EXPERTS), ovra_backend_cpu_buffer_type()};
            }
            k++;
        }
        c += p.n_layer;
    }
    overrides[k] = {nullptr, nullptr};
    mparams.tensor_buft_overrides = overrides;
}

// ---- the memory breakdown table ----

namespace {

// Prefixes are tried in list order on what is left, so a vendor name followed by a series name
// loses both. A series listed ahead of its vendor would stay in the text.
std::string strip_vendor(std::string d) {
    for (const char* prefix : {"NVIDIA ", "GeForce ", "Tesla ", "AMD ", "Radeon ", "Instinct "}) {
        const size_t n = strlen(prefix);
        if (d.compare(0, n, prefix) == 0) d.erase(0, n);
    }
    return d;
}

// Asks for the count, then fills a buffer of that size. The second answer may differ, so the
// result is cut to the smaller of the two, and a negative one gives an empty list.
std::vector<murel_memory_breakdown_entry> breakdown_of(const murel_context* ctx) {
    const int32_t n = murel_memory_breakdown_entries(ctx, nullptr, 0);
    if (n <= 0) return {};
    std::vector<murel_memory_breakdown_entry> out(static_cast<size_t>(n));
    const int32_t m = murel_memory_breakdown_entries(ctx, out.data(), out.size());
    out.resize(size_t(std::max(0, std::min(m, n))));
    return out;
}

// The order of this list is the device index that placements, margins, targets and rows use.
std::vector<ovra_backend_dev_t> model_devices(const murel_model* model) {
    std::vector<ovra_backend_dev_t> devs;
    for (int32_t i = 0; i < murel_model_n_devices(model); i++) devs.push_back(murel_model_get_device(model, i));
    return devs;
}

// Index of the model device the buffer type belongs to, or -1.
int device_index(const std::vector<ovra_backend_dev_t>& devs, ovra_backend_buffer_type_t buft) {
    ovra_backend_dev_t d = ovra_backend_buft_get_device(buft);
    if (d == nullptr) return -1;
    for (size_t i = 0; i < devs.size(); i++) {
        if (devs[i] == d) return int(i);
    }
    return -1;
}

}  // namespace

// Adds up the context's buffers into one row per model device, then the host row, then rows for
// buffer types that belong to neither. A device has its row even when nothing is allocated on it.
std::vector<memory_breakdown_row> memory_breakdown_rows(const murel_context* ctx) {
    const std::vector<ovra_backend_dev_t> devs = model_devices(murel_get_model(ctx));
    const std::vector<murel_memory_breakdown_entry> entries = breakdown_of(ctx);
    std::vector<memory_breakdown_row> dev_rows(devs.size());
    memory_breakdown_row host;
    host.kind = MEMORY_BREAKDOWN_HOST;
    host.name = "Host";
    std::set<ovra_backend_buffer_type_t> seen;
    for (const murel_memory_breakdown_entry& e : entries) {
        memory_breakdown_row* r = nullptr;
        // Host is asked first, so a type reported as host lands in the host row even if it also
        // has a device.
        if (ovra_backend_buft_is_host(e.buft)) {
            r = &host;
        } else {
            const int j = device_index(devs, e.buft);
            if (j >= 0) r = &dev_rows[size_t(j)];
        }
        if (!r) continue;
        r->model += e.model;
        r->context += e.context;
        r->compute += e.compute;
        seen.insert(e.buft);
    }
    std::vector<memory_breakdown_row> rows;
    for (size_t j = 0; j < devs.size(); j++) {
        memory_breakdown_row& r = dev_rows[j];
        r.kind = MEMORY_BREAKDOWN_DEVICE;
        r.name = ovra_backend_dev_name(devs[j]);
        r.description = strip_vendor(ovra_backend_dev_description(devs[j]));
        size_t free = 0, total = 0;
        ovra_backend_dev_memory(devs[j], &free, &total);
        r.total = total;
        r.free = free;
        rows.push_back(r);
    }
    rows.push_back(host);
    for (const murel_memory_breakdown_entry& e : entries) {
        // insert fails for a type the first pass has counted, so no buffer appears both in a
        // device or host row and in a row of its own.
        if (!seen.insert(e.buft).second) continue;
        memory_breakdown_row r;
        r.kind = MEMORY_BREAKDOWN_BUFFER_TYPE;
        r.name = ovra_backend_buft_name(e.buft);
        r.model = e.model;
        r.context = e.context;
        r.compute = e.compute;
        rows.push_back(r);
    }
    return rows;
}

namespace {

// The MiB figures of one row, shared by the table and the JSON event.
struct breakdown_mib {
    uint64_t total, free, self, model, context, compute;
    int64_t unaccounted;  // may be negative
};

// Each figure is rounded down by itself, so self can exceed the sum of its printed parts: three
// parts of 0.6 MiB print as 0, 0 and 0 while self prints as 1.
breakdown_mib mib_of(const memory_breakdown_row& r) {
    breakdown_mib m;
    m.total = r.total >> 20;
    m.free = r.free >> 20;
    m.self = (r.model + r.context + r.compute) >> 20;
    m.model = r.model >> 20;
    m.context = r.context >> 20;
    m.compute = r.compute >> 20;
    // Worked out in signed numbers, since free memory plus this context's share can exceed the
    // total. The division truncates toward zero: -1.5 MiB becomes -1.
    m.unaccounted =
        (int64_t(r.total) - int64_t(r.free) - int64_t(r.model) - int64_t(r.context) - int64_t(r.compute)) / MiB;
    return m;
}

}  // namespace

// Makes all cells first and then pads them to the widest of their column, header included, which
// is why the table is walked twice. The formats end each line with a newline.
std::vector<std::string> memory_breakdown_lines(const std::vector<memory_breakdown_row>& rows) {
    struct table_row {
        bool device;
        bool header;
        std::array<std::string, 8> cells;
    };
    std::vector<table_row> table;
    table.push_back({false, true, {"memory breakdown [MiB]", "total", "free", "self", "model", "context", "compute",
                                   "unaccounted"}});
    for (const memory_breakdown_row& r : rows) {
        const breakdown_mib m = mib_of(r);
        if (r.kind == MEMORY_BREAKDOWN_DEVICE) {
            table.push_back({true, false,
                             {"  - " + r.name + " (" + r.description + ")", std::to_string(m.total),
                              std::to_string(m.free), std::to_string(m.self), std::to_string(m.model),
                              std::to_string(m.context), std::to_string(m.compute), std::to_string(m.unaccounted)}});
        } else {
            // Rows other than devices have no total, free or unaccounted figure; the empty cells
            // are padded to blanks and keep the columns in place.
            table.push_back({false, false,
                             {"  - " + r.name, "", "", std::to_string(m.self), std::to_string(m.model),
                              std::to_string(m.context), std::to_string(m.compute), ""}});
        }
    }
    std::array<size_t, 8> width = {};
    for (const table_row& t : table) {
        for (size_t c = 0; c < 8; c++) width[c] = std::max(width[c], t.cells[c].size());
    }
    std::vector<std::string> lines;
    for (const table_row& t : table) {
        std::array<std::string, 8> p;
        for (size_t c = 0; c < 8; c++) {
            const std::string pad(width[c] - t.cells[c].size(), ' ');
            p[c] = c == 0 ? t.cells[c] + pad : pad + t.cells[c];
        }
        char buf[1024];
        const char* fn = "common_memory_breakdown_print";
        if (t.header) {
            // The three formats must stay equally wide: the gaps here stand where device lines
            // have their =, + and parentheses. A change to one needs the same change in the
            // others.
            snprintf(buf, sizeof buf, "%s: | %s | %s   %s    %s   %s   %s   %s    %s |\n", fn, p[0].c_str(),
                     p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str(), p[5].c_str(), p[6].c_str(), p[7].c_str());
        } else if (t.device) {
            snprintf(buf, sizeof buf, "%s: | %s | %s = %s + (%s = %s + %s + %s) + %s |\n", fn, p[0].c_str(),
                     p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str(), p[5].c_str(), p[6].c_str(), p[7].c_str());
        } else {
            snprintf(buf, sizeof buf, "%s: | %s | %s   %s    %s = %s + %s + %s    %s |\n", fn, p[0].c_str(),
                     p[1].c_str(), p[2].c_str(), p[3].c_str(), p[4].c_str(), p[5].c_str(), p[6].c_str(), p[7].c_str());
        }
        lines.push_back(buf);
    }
    return lines;
}

// Uses the same MiB figures as the table. The keys description, total, free and unaccounted exist
// for devices alone, so a reader has to expect rows without them.
common_json memory_breakdown_json(const std::vector<memory_breakdown_row>& rows) {
    common_json out_rows = common_json::array();
    for (const memory_breakdown_row& r : rows) {
        const breakdown_mib m = mib_of(r);
        if (r.kind == MEMORY_BREAKDOWN_DEVICE) {
            out_rows.push_back({{"kind", "device"},
                                {"name", r.name},
                                {"description", r.description},
                                {"total", m.total},
                                {"free", m.free},
                                {"self", m.self},
                                {"model", m.model},
                                {"context", m.context},
                                {"compute", m.compute},
                                {"unaccounted", m.unaccounted}});
        } else {
            out_rows.push_back({{"kind", r.kind == MEMORY_BREAKDOWN_HOST ? "host" : "buffer_type"},
                                {"name", r.name},
                                {"self", m.self},
                                {"model", m.model},
                                {"context", m.context},
                                {"compute", m.compute}});
        }
    }
    return common_json::object_of({{"unit", "MiB"}, {"rows", std::move(out_rows)}});
}

void common_memory_breakdown_print(const murel_context* ctx) {
    // Collected once, so that the text lines and the JSON event show the same figures even if free
    // memory changes meanwhile.
    const std::vector<memory_breakdown_row> rows = memory_breakdown_rows(ctx);
    for (const std::string& l : memory_breakdown_lines(rows)) FIT_INF("%s", l.c_str());
    if (common_log_is_jsonl()) {
        common_log_add_json(common_log_instance(), "fit_memory_breakdown", memory_breakdown_json(rows));
    }
}

// ---- measurement ----

namespace {

// The libraries' log callback replaced for one measurement: messages below
// the level pass on as debug messages. Process-wide while it lives.
struct log_filter {
    // Static because filter is a plain function with no access to the object. Only one log_filter
    // may live at a time: a second one would take filter itself as prev_cb, and filter would then
    // call itself without end.
    static ovra_log_callback prev_cb;
    static void* prev_ud;
    static int32_t level;

    explicit log_filter(int32_t lvl) {
        murel_log_get(&saved_cb, &saved_ud);
        // Filled in before filter is installed, so the first message already finds the previous
        // callback and the level.
        prev_cb = saved_cb;
        prev_ud = saved_ud;
        level = lvl;
        murel_log_set(filter, nullptr);
    }
    ~log_filter() { murel_log_set(saved_cb, saved_ud); }
    log_filter(const log_filter&) = delete;
    log_filter& operator=(const log_filter&) = delete;

    static void filter(ovra_log_level lvl, const char* text, void*) {
        const ovra_log_level out = int32_t(lvl) < level ? OVRA_LOG_LEVEL_DEBUG : lvl;
        // Without a previous callback, messages at or above the level are written straight out and
        // the lowered ones are dropped.
        if (prev_cb) {
            prev_cb(out, text, prev_ud);
        } else if (out != OVRA_LOG_LEVEL_DEBUG) {
            ovra_plat_log_write(text, strlen(text));
        }
    }

    ovra_log_callback saved_cb = nullptr;
    void* saved_ud = nullptr;
};
ovra_log_callback log_filter::prev_cb = nullptr;
void* log_filter::prev_ud = nullptr;
int32_t log_filter::level = 0;

struct model_guard {
    murel_model* model = nullptr;
    murel_context* ctx = nullptr;
    // The context goes before the model it was made from. This runs on a throw too, so a failed
    // measurement does not keep its model.
    ~model_guard() {
        if (ctx) murel_context_free(ctx);
        if (model) murel_model_free(model);
    }
};

}  // namespace

// Creates the model and a context to read their memory figures, then frees both. The result has
// one entry per model device, in the model's order, and the host as its last entry. Throws
// std::runtime_error when the model, the context or the CPU device is not to be had.
std::vector<device_memory_data> common_get_device_memory_data(const std::vector<std::string>& paths,
                                                              const murel_model_params& mparams,
                                                              const murel_context_params& cparams,
                                                              fit_model_figures& figures, int32_t log_level) {
    // Declared before model_guard and therefore destroyed after it, so messages from freeing the
    // context and the model are filtered as well.
    log_filter filter(log_level);
    // A copy, so that the caller's own no_alloc and load_mode stay as they are.
    murel_model_params mp = mparams;
    mp.no_alloc = true;
    mp.load_mode = MUREL_LOAD_MODE_NONE;
    model_guard g;
    g.model = common_load_model_from_files(paths, mp);
    if (!g.model) throw std::runtime_error("failed to load model");
    g.ctx = murel_init_from_model(g.model, cparams);
    if (!g.ctx) throw std::runtime_error("failed to create murel_context from model");

    const std::vector<ovra_backend_dev_t> devs = model_devices(g.model);
    const size_t nd = devs.size();
    std::vector<device_memory_data> out(nd + 1);
    for (const murel_memory_breakdown_entry& e : breakdown_of(g.ctx)) {
        device_memory_data* r = nullptr;
        if (ovra_backend_buft_is_host(e.buft)) {
            r = &out[nd];
        } else {
            const int j = device_index(devs, e.buft);
            if (j >= 0) r = &out[size_t(j)];
        }
        // Buffers of neither the host nor a model device do not enter the fit.
        if (!r) continue;
        r->model += int64_t(e.model);
        r->context += int64_t(e.context);
        r->compute += int64_t(e.compute);
    }
    ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) throw std::runtime_error("no CPU backend found");
    size_t free = 0, total = 0;
    ovra_backend_dev_memory(cpu, &free, &total);
    out[nd].free = int64_t(free);
    out[nd].total = int64_t(total);
    for (size_t i = 0; i < nd; i++) {
        size_t f = 0, t = 0;
        ovra_backend_dev_memory(devs[i], &f, &t);
        // A GPU that reports 0 and 0 keeps these figures, so its target is never above zero. Other
        // device types without figures are given those of system memory.
        if (f == 0 && t == 0) {
            const ovra_backend_device_type type = ovra_backend_dev_type(devs[i]);
            if (type == OVRA_BACKEND_DEVICE_TYPE_GPU || type == OVRA_BACKEND_DEVICE_TYPE_IGPU) {
                FIT_WRN("%s: device %s did not report memory; --fit will not use it\n", "common_get_device_memory_data",
                        ovra_backend_dev_name(devs[i]));
            } else {
                f = free;
                t = total;
            }
        }
        out[i].free = int64_t(f);
        out[i].total = int64_t(t);
    }
    figures.devices = devs;
    const uint32_t n_layer = uint32_t(std::max(0, murel_model_n_layer(g.model)));
    const uint32_t n_nextn = uint32_t(std::max(0, murel_model_n_nextn_layers(g.model)));
    // L counts the layers that placements deal with, X those that are added on top of them. With
    // 30 layers and 1 nextn layer, load_mtp gives L = 31 and X = 0; without it L = 30 and X = 1.
    figures.L = mparams.load_mtp ? n_layer + n_nextn : n_layer;
    figures.X = mparams.load_mtp ? 0 : n_nextn;
    figures.T = uint32_t(std::max(0, murel_model_n_ctx_train(g.model)));
    figures.E = uint32_t(std::max(0, murel_model_n_expert(g.model)));
    common_memory_breakdown_print(g.ctx);
    return out;
}

// ---- fitting ----

namespace {

int64_t sum_used(const device_memory_data& d) { return d.model + d.context + d.compute; }

// The extra model's bytes on the target's devices, measured once a context size.
struct extra_memory {
    const fit_extra_model* extra;
    // A reference, so add sees the context size that fit_impl has set by then.
    const murel_context_params& target_cparams;
    int32_t log_level;
    std::vector<device_memory_data> cache;
    uint32_t cache_n_ctx = 0;

    void add(std::vector<device_memory_data>& list, const std::vector<ovra_backend_dev_t>& target_devs) {
        if (!extra) return;
        const size_t nd = target_devs.size();
        // Probes that change the placement of the target alone reuse this measurement; a new
        // context size calls for a new one. The cache has one entry per target device and the host
        // last, like the lists it is added to.
        if (cache.empty() || cache_n_ctx != target_cparams.n_ctx) {
            // Writes into the caller's own parameters of the extra model, so the change outlasts
            // this call.
            extra->cparams->n_ctx = target_cparams.n_ctx;
            FIT_INF("%s: getting device memory data for the extra model at a context size of %u:\n", "operator ()",
                    target_cparams.n_ctx);
            try {
                fit_model_figures fig;
                const std::vector<device_memory_data> m =
                    common_get_device_memory_data(extra->paths, *extra->mparams, *extra->cparams, fig, log_level);
                cache.assign(nd + 1, device_memory_data());
                cache[nd].model = m.back().model;
                cache[nd].context = m.back().context;
                cache[nd].compute = m.back().compute;
                // Devices are matched by handle, as the extra model may list them in another
                // order. The host is the last entry of m and was copied above, hence i + 1; a
                // device the target does not use is dropped.
                for (size_t i = 0; i + 1 < m.size() && i < fig.devices.size(); i++) {
                    for (size_t j = 0; j < nd; j++) {
                        if (fig.devices[i] != target_devs[j]) continue;
                        cache[j].model += m[i].model;
                        cache[j].context += m[i].context;
                        cache[j].compute += m[i].compute;
                        break;
                    }
                }
                // With shares_target set the weight bytes are not charged a second time, while
                // context and compute still are.
                if (extra->shares_target) {
                    for (device_memory_data& d : cache) d.model = 0;
                }
            } catch (const std::runtime_error& e) {
                FIT_WRN("%s: failed to measure the memory of the extra model, fitting without it: %s\n", "operator ()",
                        e.what());
                // Zeros are cached like a real result, so a failing extra model is not tried again
                // until the context size changes.
                cache.assign(nd + 1, device_memory_data());
            }
            cache_n_ctx = target_cparams.n_ctx;
        }
        for (size_t i = 0; i < list.size() && i < cache.size(); i++) {
            list[i].model += cache[i].model;
            list[i].context += cache[i].context;
            list[i].compute += cache[i].compute;
        }
    }
};

// The state of one fit. Each measurement of the main model overwrites fig, whose device order is
// the index for the vectors of fit_impl.
struct fit_call {
    const std::vector<std::string>& paths;
    murel_model_params* mparams;
    murel_context_params* cparams;
    float* tensor_split;
    murel_buft_override_rule* overrides;
    int32_t log_level;
    extra_memory extra;
    fit_model_figures fig;

    // Leaves the extra model out, unlike measure_placement: fit_impl adds it itself, once
    // cparams->n_ctx has its value.
    std::vector<device_memory_data> measure() {
        std::vector<device_memory_data> d = common_get_device_memory_data(paths, *mparams, *cparams, fig, log_level);
        return d;
    }

    // Returns the bytes used per device under placement pl, with the extra model and without the
    // host. The load parameters are a copy, but tensor_split and overrides are the caller's real
    // buffers and hold this probe afterwards.
    std::vector<int64_t> measure_placement(const std::vector<layer_placement>& pl,
                                           const std::vector<ovra_backend_buffer_type_t>& bufts) {
        murel_model_params mp = *mparams;
        apply_placement(pl, bufts, fig.L, fig.X, tensor_split, overrides, mp);
        std::vector<device_memory_data> d = common_get_device_memory_data(paths, mp, *cparams, fig, log_level);
        extra.add(d, fig.devices);
        FIT_INF("%s: memory for test allocation by device:\n", FN_IMPL);
        std::vector<int64_t> out;
        for (size_t i = 0; i < pl.size() && i + 1 < d.size(); i++) {
            const int64_t used = sum_used(d[i]);
            FIT_INF("%s: id=%zu, n_layer=%2u, n_part=%2u, overflow_type=%d, mem=%6" PRId64 " MiB\n", FN_IMPL, i,
                    pl[i].n_layer, pl[i].n_part, int(pl[i].overflow_type), used / MiB);
            out.push_back(used);
        }
        // Keeps one entry per placement, so that callers can index by device even if fewer were
        // measured.
        out.resize(pl.size(), 0);
        return out;
    }
};

// The bisection step between a placement that fits (mem) and one that does not (mem_high); 0 ends the search.
uint32_t interpolated_step(int64_t target, int64_t mem, int64_t mem_high, uint32_t delta) {
    if (mem_high <= mem) return 0;  // memory does not grow with the layers: nothing to interpolate
    // Assumes that memory grows evenly with the layers: target 8000, mem 2000, mem_high 14000 and
    // delta 10 give 6000 * 10 / 12000 = 5 layers.
    const int64_t raw = ((target - mem) * int64_t(delta)) / (mem_high - mem);
    uint32_t step = uint32_t(raw);
    step = std::max(step, 1u);
    // Callers pass a delta above 1, so the step lies between 1 and delta - 1. Whichever end the
    // trial replaces, the gap shrinks and the search comes to an end.
    step = std::min(step, delta - 1);
    return step;
}

// Works in stages: project the use, cut the context, check that the placement may be changed, fill
// the devices with layers, and for expert models turn partial layers into full ones. Returns as
// soon as a stage is enough, with the choice in mp and cp. Throws common_params_fit_exception when
// a setting of the caller or a missing buffer forbids the next stage.
void fit_impl(fit_call& f, const size_t* margins, uint32_t n_ctx_min) {
    murel_model_params& mp = *f.mparams;
    murel_context_params& cp = *f.cparams;
    if (mp.split_mode == MUREL_SPLIT_MODE_TENSOR) {
        throw common_params_fit_exception("murel_params_fit is not implemented for SPLIT_MODE_TENSOR, abort");
    }
    // Without a unified cache the context is divided among the sequences, so sizes per sequence
    // are multiplied by S: a minimum of 4096 with 4 sequences becomes 16384.
    const uint32_t S = cp.kv_unified ? 1 : std::max(cp.n_seq_max, 1u);
    const uint32_t U = cp.n_ctx;

    FIT_INF("%s: getting device memory data for initial parameters:\n", FN_IMPL);
    std::vector<device_memory_data> D = f.measure();
    // Multiplied in 64 bits and capped, since T * S may not fit in 32 bits.
    const uint32_t C_full = uint32_t(std::min<uint64_t>(uint64_t(f.fig.T) * S, 0xFFFFFFFFu));
    const uint32_t C_min = uint32_t(std::min<uint64_t>(uint64_t(n_ctx_min) * S, 0xFFFFFFFFu));
    // 0 means that the caller left the size open. With S = 1 C_full is T and the first measurement
    // stands; with more sequences the memory is measured again at the larger size.
    if (U == 0) {
        cp.n_ctx = C_full;
        if (S > 1) {
            FIT_INF("%s: context size unset and KV cache not unified -> using %u for %u sequences:\n", FN_IMPL, C_full,
                    S);
            D = f.measure();
        }
    }
    // Has to follow the filling in of n_ctx, because the extra model is measured at that size.
    f.extra.add(D, f.fig.devices);
    const size_t nd = f.fig.devices.size();
    std::vector<int64_t> M;
    // Without devices the first margin applies to host memory; otherwise margins needs one entry
    // per device.
    if (nd == 0) {
        M.push_back(int64_t(margins[0]));
    } else {
        for (size_t i = 0; i < nd; i++) M.push_back(int64_t(margins[i]));
    }
    std::vector<std::string> names;
    size_t name_width = 0;
    for (ovra_backend_dev_t d : f.fig.devices) {
        names.push_back(std::string(ovra_backend_dev_name(d)) + " (" + ovra_backend_dev_description(d) + ")");
        name_width = std::max(name_width, names.back().size());
    }
    for (std::string& n : names) n.resize(name_width, ' ');

    // Projection.
    int64_t surplus = 0, sum_used_all = 0, sum_free = 0, W = 0, sum_M = 0;
    if (nd == 0) {
        // D holds the host entry alone here. The room is counted from total memory, not from the
        // free figure.
        const device_memory_data& h = D[0];
        const int64_t used = sum_used(h), room = h.total - used;
        sum_used_all = used;
        FIT_INF("%s: projected to use %" PRId64 " MiB of host memory vs. %" PRId64 " MiB of total host memory\n",
                FN_IMPL, used / MiB, h.total / MiB);
        if (room >= M[0]) {
            FIT_INF("%s: will leave %" PRId64 " >= %" PRId64 " MiB of system memory, no changes needed\n", FN_IMPL,
                    room / MiB, M[0] / MiB);
            return;
        }
        surplus = room - M[0];
    } else {
        int64_t sum_after = 0;
        bool all_met = true;
        if (nd > 1) FIT_INF("%s: projected memory use with initial parameters [MiB]:\n", FN_IMPL);
        for (size_t i = 0; i < nd; i++) {
            const int64_t used = sum_used(D[i]), after = D[i].free - used;
            sum_used_all += used;
            sum_free += D[i].free;
            sum_after += after;
            sum_M += M[i];
            W += D[i].model;
            // Kept per device, as the sum can hide a shortage: 10000 and 2000 free with 4000 and
            // 3000 used leave 5000 in total, yet the second device is 1000 over.
            all_met = all_met && after >= M[i];
            if (nd > 1) {
                FIT_INF("%s:   - %s: %6" PRId64 " total, %6" PRId64 " used, %6" PRId64 " free vs. target of %6" PRId64
                        "\n",
                        FN_IMPL, names[i].c_str(), D[i].total / MiB, used / MiB, after / MiB, M[i] / MiB);
            }
        }
        FIT_INF("%s: projected to use %" PRId64 " MiB of device memory vs. %" PRId64 " MiB of free device memory\n",
                FN_IMPL, sum_used_all / MiB, sum_free / MiB);
        if (nd == 1 && all_met) {
            FIT_INF("%s: will leave %" PRId64 " >= %" PRId64 " MiB of free device memory, no changes needed\n", FN_IMPL,
                    sum_after / MiB, M[0] / MiB);
            return;
        }
        if (nd > 1 && all_met) {
            FIT_INF("%s: targets for free memory can be met on all devices, no changes needed\n", FN_IMPL);
            return;
        }
        surplus = sum_after - sum_M;
    }

    // Context reduction.
    if (surplus < 0) {
        if (nd <= 1) {
            FIT_INF("%s: cannot meet free memory target of %" PRId64 " MiB, need to reduce device memory by %" PRId64
                    " MiB\n",
                    FN_IMPL, M[0] / MiB, -surplus / MiB);
        } else {
            FIT_INF("%s: cannot meet free memory targets on all devices, need to use %" PRId64 " MiB less in total\n",
                    FN_IMPL, -surplus / MiB);
        }
        // The context is cut only when the caller left it open. A shortage on one device that the
        // others can make up for never gets here, since surplus is then not negative; layer
        // placement deals with it.
        if (U != 0) {
            FIT_INF("%s: context size set by user to %u -> no change\n", FN_IMPL, cp.n_ctx);
        } else if (C_full > C_min) {
            // The bytes that may be used in total with the margins kept free.
            int64_t A = nd == 0 ? D[0].total - M[0] : sum_free - sum_M;
            if (nd > 1) {
                // A negative n_gpu_layers becomes a huge unsigned value, so min picks L. The
                // reserve allows for whole layers that do not divide evenly: W = 32000 MiB in 32
                // layers on 2 devices sets aside 1000 * 3 / 2 = 1500 MiB, or 500 MiB with experts.
                const uint32_t layers = std::min(uint32_t(mp.n_gpu_layers), f.fig.L);
                // No reserve when no layer is placed on the devices.
                if (layers > 0) A -= (W / int64_t(layers)) * int64_t(nd + 1) / (f.fig.E > 0 ? 6 : 2);
            }
            // Measuring at the minimum gives the second point of a line from context size to
            // memory. The size stays at C_min when even that is too much, and the placement stage
            // goes on from there.
            cp.n_ctx = C_min;
            std::vector<device_memory_data> Dm = f.measure();
            f.extra.add(Dm, f.fig.devices);
            int64_t mem_min = 0;
            if (nd == 0) {
                mem_min = sum_used(Dm[0]);
            } else {
                for (size_t i = 0; i < nd; i++) mem_min += sum_used(Dm[i]);
            }
            const int64_t saved = sum_used_all - mem_min;
            if (mem_min < A && saved > 0) {
                // With C_full = 131072, C_min = 4096, A = 10000, mem_min = 6000 and saved = 16000,
                // the 4000 to spare buy 4000 * 126976 / 16000 = 31744 more, so n_ctx = 35840.
                const int64_t extra_ctx = ((A - mem_min) * int64_t(C_full - C_min)) / saved;
                uint64_t n_ctx = uint64_t(C_min) + uint64_t(std::max<int64_t>(extra_ctx, 0));
                n_ctx = std::min<uint64_t>(n_ctx, C_full);
                // Rounds down to a multiple of 256 per sequence. The max that follows protects the
                // minimum: 4200 rounds to 4096, which a C_min of 4100 raises again.
                n_ctx -= n_ctx % (uint64_t(256) * S);
                cp.n_ctx = uint32_t(std::max<uint64_t>(n_ctx, C_min));
                FIT_INF("%s: context size reduced from %u to %u -> need %" PRId64 " MiB less memory in total\n", FN_IMPL,
                        C_full, cp.n_ctx, int64_t(C_full - cp.n_ctx) * (saved / int64_t(C_full - C_min)) / MiB);
                // On one device a total that fits is the whole answer. With several, each has its
                // own limit, so the layers still have to be placed.
                if (nd <= 1) {
                    FIT_INF("%s: entire model can be fit by reducing context\n", FN_IMPL);
                    return;
                }
                FIT_INF("%s: entire model should be fit across devices by reducing context\n", FN_IMPL);
            } else {
                FIT_INF("%s: context size reduced from %u to %u -> need %" PRId64 " MiB less memory in total\n", FN_IMPL,
                        C_full, C_min, saved / MiB);
            }
        } else if (n_ctx_min == 0xFFFFFFFFu) {
            // The largest n_ctx_min also puts C_min at the cap, which C_full cannot exceed, so the
            // cut above was skipped.
            FIT_INF("%s: user has requested full context size of %u -> no change\n", FN_IMPL, C_full);
        } else {
            FIT_INF("%s: default model context size is %u which is <= the min. context size of %u -> no change\n",
                    FN_IMPL, C_full, C_min);
        }
    }
    // Without devices there are no layers to move, so cutting the context was the only remedy.
    if (nd == 0) throw common_params_fit_exception("was unable to fit model into system memory by reducing context, abort");

    // Preconditions for changing the placement.
    if (mp.n_gpu_layers != murel_model_default_params().n_gpu_layers) {
        // A value other than the default counts as the caller's choice and is not overridden.
        throw common_params_fit_exception("n_gpu_layers already set by user to " + std::to_string(mp.n_gpu_layers) +
                                          ", abort");
    }
    if (nd > 1 && !f.tensor_split) {
        throw common_params_fit_exception("did not provide a buffer to write the tensor_split to, abort");
    }
    if (nd > 1 && mp.tensor_split) {
        // An array of zeros passes as not set; one nonzero share is enough to stop.
        for (size_t i = 0; i < nd; i++) {
            if (mp.tensor_split[i] != 0.0f) throw common_params_fit_exception("model_params::tensor_split already set by user, abort");
        }
    }
    if (nd > 1 && mp.split_mode == MUREL_SPLIT_MODE_ROW) {
        throw common_params_fit_exception("changing weight allocation for MUREL_SPLIT_MODE_ROW not implemented, abort");
    }
    if (!f.overrides) throw common_params_fit_exception("did not provide buffer to set tensor_buft_overrides, abort");
    // A list that starts with its null entry is empty and may be replaced.
    if (mp.tensor_buft_overrides &&
        (mp.tensor_buft_overrides[0].pattern != nullptr || mp.tensor_buft_overrides[0].buft != nullptr)) {
        throw common_params_fit_exception("model_params::tensor_buft_overrides already set by user, abort");
    }

    // Expert probe.
    int64_t surplus_dense = 0;
    const uint32_t E = f.fig.E;
    if (E > 0) {
        static const std::string all_experts = "blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps";
        // The rule keeps the bare pointer, which is why the pattern is static. With the closing
        // null rule this needs two slots in the buffer.
        f.overrides[0] = {all_experts.c_str(), ovra_backend_cpu_buffer_type()};
        f.overrides[1] = {nullptr, nullptr};
        mp.tensor_buft_overrides = f.overrides;
        FIT_INF("%s: getting device memory data with all MoE tensors moved to system memory:\n", FN_IMPL);
        std::vector<device_memory_data> De = f.measure();
        f.extra.add(De, f.fig.devices);
        // Summed over the devices: a positive total means room for more than the dense weights,
        // and this decides below whether partial layers are turned into full ones.
        for (size_t i = 0; i < nd; i++) surplus_dense += De[i].free - M[i] - sum_used(De[i]);
        if (surplus_dense > 0) {
            FIT_INF("%s: with only dense weights in device memory there is a total surplus of %" PRId64 " MiB\n",
                    FN_IMPL, surplus_dense / MiB);
        } else {
            FIT_INF("%s: with only dense weights in device memory there is still a total deficit of %" PRId64 " MiB\n",
                    FN_IMPL, -surplus_dense / MiB);
        }
        // Empties the list while mp goes on pointing at the buffer, so the probe's rule does not
        // stay in force.
        f.overrides[0] = {nullptr, nullptr};
    }

    std::vector<int64_t> target(nd);
    for (size_t i = 0; i < nd; i++) {
        // The bytes a device may hold in total. From here on D is read for its free figures alone,
        // so a context cut after it was measured does no harm.
        target[i] = D[i].free - M[i];
        FIT_INF("%s: id=%zu, target=%" PRId64 " MiB\n", FN_IMPL, i, target[i] / MiB);
    }

    std::vector<layer_placement> ngl(nd);
    // Where the first partial layer of each device overflows to: the CPU, until the last stage may
    // choose the next device instead.
    std::vector<ovra_backend_buffer_type_t> bufts(nd, ovra_backend_cpu_buffer_type());
    // The baseline with no layers placed. It is the lower end of the first interpolation on each
    // device.
    std::vector<int64_t> mem = f.measure_placement(ngl, bufts);
    const uint32_t L = f.fig.L;

    // Back-to-front filling.
    FIT_INF(E > 0 ? "%s: filling dense-only layers back-to-front:\n" : "%s: filling dense layers back-to-front:\n",
            FN_IMPL);
    // Starts at the last device, and each earlier one is offered what the later ones could not
    // take.
    for (size_t id = nd; id-- > 0;) {
        uint32_t after = 0;
        for (size_t j = id + 1; j < nd; j++) after += ngl[j].n_layer;
        // With L = 32 and 20 layers placed further back, 13 remain.
        const uint32_t R = L + 1 - after;
        std::vector<layer_placement> high = ngl;
        high[id].n_layer = R;
        // In expert models layers go in as partial ones, with their expert tensors left to the
        // CPU. The last device leaves one of its count out of n_part: R = 33 gives 32.
        if (E > 0) high[id].n_part = id == nd - 1 ? (R > 0 ? R - 1 : 0) : R;
        if (R != 0) {
            std::vector<int64_t> mem_high = f.measure_placement(high, bufts);
            // The rest does not fit as a whole, so search between ngl, the count accepted so far,
            // and high, which is too much. An end is replaced together with its memory figures, as
            // interpolated_step needs both to match.
            if (mem_high[id] > target[id]) {
                uint32_t delta = high[id].n_layer - ngl[id].n_layer;
                FIT_INF("%s: start filling device %u, delta=%u\n", FN_IMPL, unsigned(id), delta);
                while (delta > 1) {
                    const uint32_t step = interpolated_step(target[id], mem[id], mem_high[id], delta);
                    if (step == 0) break;
                    std::vector<layer_placement> test = ngl;
                    test[id].n_layer += step;
                    // On the last device the first step leaves one layer out of n_part: a step of
                    // 5 gives 5 layers with 4 partial, and 3 more give 8 with 7.
                    if (E > 0) test[id].n_part += (id == nd - 1 && test[id].n_part == 0) ? step - 1 : step;
                    std::vector<int64_t> mem_test = f.measure_placement(test, bufts);
                    if (mem_test[id] > target[id]) {
                        high = test;
                        mem_high = mem_test;
                        FIT_INF("%s: set ngl_per_device_high[%d].n_layer=%u\n", FN_IMPL, int(id), high[id].n_layer);
                    } else {
                        ngl = test;
                        mem = mem_test;
                        FIT_INF("%s: set ngl_per_device[%d].n_layer=%u\n", FN_IMPL, int(id), ngl[id].n_layer);
                    }
                    delta = high[id].n_layer - ngl[id].n_layer;
                }
            } else {
                // Everything left fits on this device, so R is 0 for the earlier ones and they are
                // skipped.
                ngl = high;
                mem = mem_high;
                FIT_INF("%s: set ngl_per_device[%d].n_layer=%u\n", FN_IMPL, int(id), ngl[id].n_layer);
            }
        }
        FIT_INF("%s:   - %s: %2u layers, %6" PRId64 " MiB used, %6" PRId64 " MiB free\n", FN_IMPL, names[id].c_str(),
                ngl[id].n_layer, mem[id] / MiB, (D[id].free - mem[id]) / MiB);
    }
    // Models without experts are finished here, and so are those with no room beyond the dense
    // weights: their partial layers stay partial.
    if (!(E > 0 && surplus_dense > 0)) {
        apply_placement(ngl, bufts, L, f.fig.X, f.tensor_split, f.overrides, mp);
        return;
    }

    // Front-to-back conversion of dense-only layers into full layers.
    size_t id_dense_start = nd;
    // Finds the start of the unbroken run of devices at the end that hold layers. If the last
    // device holds none, the value stays nd and the conversion loop does not run.
    for (size_t j = nd; j-- > 0;) {
        if (ngl[j].n_layer == 0) break;
        id_dense_start = j;
    }
    FIT_INF("%s: converting dense-only layers to full layers and filling them front-to-back with overflow to next "
            "device/system memory:\n",
            FN_IMPL);
    size_t id = 0;
    // id is the device being filled with full layers, id_dense_start the first that still gives
    // partial ones away. id must not pass it, and it is declared outside the loop for the report
    // that follows.
    for (; id_dense_start < nd && id <= id_dense_start; id++) {
        std::vector<layer_placement> high = ngl;
        for (size_t j = id_dense_start; j < nd; j++) {
            // The upper end makes all remaining layers full ones on this device, except one that
            // the last device keeps. For j == id the two changes to n_layer cancel, and clearing
            // n_part alone turns its layers full in place.
            const uint32_t k = j == nd - 1 ? (high[j].n_layer > 0 ? high[j].n_layer - 1 : 0) : high[j].n_layer;
            high[id].n_layer += k;
            high[j].n_layer -= k;
            high[j].n_part = 0;
        }
        std::vector<int64_t> mem_high = f.measure_placement(high, bufts);
        if (mem_high[id] <= target[id]) {
            ngl = high;
            mem = mem_high;
            id_dense_start = nd - 1;
            FIT_INF("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n", FN_IMPL, id,
                    ngl[id].n_layer, ngl[id].n_part, id_dense_start);
        } else {
            // Measured in full layers, n_layer less n_part, because converting a layer in place
            // does not change n_layer.
            uint32_t delta = (high[id].n_layer - high[id].n_part) - (ngl[id].n_layer - ngl[id].n_part);
            while (delta > 1) {
                const uint32_t step = interpolated_step(target[id], mem[id], mem_high[id], delta);
                if (step == 0) break;
                std::vector<layer_placement> test = ngl;
                uint32_t moved = 0;
                size_t j = id_dense_start;
                for (; j < nd; j++) {
                    // Takes partial layers from the front of the run: a step of 5 with 3 on device
                    // 1 and 10 on device 2 takes 3 and 2, and j stops at 2.
                    const uint32_t n = std::min(step - moved, test[j].n_part);
                    test[j].n_layer -= n;
                    test[j].n_part -= n;
                    test[id].n_layer += n;
                    moved += n;
                    if (test[j].n_part > 0 || j == nd - 1) break;
                }
                j = std::min(j, nd - 1);
                if (moved == 0) break;  // nothing left to convert
                std::vector<int64_t> mem_test = f.measure_placement(test, bufts);
                if (mem_test[id] > target[id]) {
                    high = test;
                    mem_high = mem_test;
                    FIT_INF("%s: set ngl_per_device_high[%zu].(n_layer, n_part)=(%u, %u), id_dense_start_high=%zu\n",
                            FN_IMPL, id, high[id].n_layer, high[id].n_part, j);
                } else {
                    ngl = test;
                    mem = mem_test;
                    // Moved along only with an accepted placement; after a rejected probe the
                    // start must still match ngl.
                    id_dense_start = j;
                    FIT_INF("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n", FN_IMPL,
                            id, ngl[id].n_layer, ngl[id].n_part, id_dense_start);
                }
                delta = (high[id].n_layer - high[id].n_part) - (ngl[id].n_layer - ngl[id].n_part);
            }
            // One more layer that overflows into the next device or system memory.
            const layer_placement& src = ngl[id_dense_start];
            // The last device has to keep one layer, hence the higher limit there.
            const bool has_dense =
                src.n_part > 0 && (id_dense_start == nd - 1 ? src.n_layer > 1 : src.n_layer > 0);
            if (has_dense) {
                std::vector<layer_placement> test = ngl;
                // Hands over one partial layer that stays partial, so on device id it is the one
                // apply_placement cuts by overflow_type. If id is id_dense_start the counts
                // cancel, and only the treatment of its first partial layer changes.
                test[id_dense_start].n_layer -= 1;
                test[id_dense_start].n_part -= 1;
                test[id].n_layer += 1;
                test[id].n_part += 1;
                // Goes one device further when the giver has no partial layers left. It can reach
                // nd, which ends the outer loop.
                const size_t new_start = test[id_dense_start].n_part == 0 ? id_dense_start + 1 : id_dense_start;
                std::vector<ovra_backend_buffer_type_t> test_bufts = bufts;
                if (id != nd - 1) test_bufts[id] = ovra_backend_dev_buffer_type(f.fig.devices[id + 1]);
                auto fits = [&](const std::vector<int64_t>& m) {
                    // The next device is checked too, since it takes in the overflow.
                    return m[id] < target[id] && (id == nd - 1 || m[id + 1] < target[id + 1]);
                };
                // Placement, buffer types, memory figures and start are adopted together, because
                // the next round and the final apply rely on their agreement.
                auto take = [&](const std::vector<int64_t>& m, const char* kind) {
                    ngl = test;
                    bufts = test_bufts;
                    mem = m;
                    id_dense_start = new_start;
                    FIT_INF("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, %s), "
                            "id_dense_start=%zu\n",
                            FN_IMPL, id, ngl[id].n_layer, ngl[id].n_part, kind, id_dense_start);
                };
                // UP is the middle choice and goes first: if it fits, GATE may keep more on the
                // device, and if not, ATTN keeps less there. Two probes at most settle it.
                test[id].overflow_type = LAYER_FRACTION_UP;
                FIT_INF("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_UP\n", FN_IMPL);
                std::vector<int64_t> mem_test = f.measure_placement(test, test_bufts);
                if (fits(mem_test)) {
                    take(mem_test, "UP");
                    test[id].overflow_type = LAYER_FRACTION_GATE;
                    FIT_INF("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_GATE\n", FN_IMPL);
                    mem_test = f.measure_placement(test, test_bufts);
                    // When GATE does not fit, the UP placement taken before it stays.
                    if (fits(mem_test)) take(mem_test, "GATE");
                } else {
                    test[id].overflow_type = LAYER_FRACTION_ATTN;
                    FIT_INF("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_ATTN\n", FN_IMPL);
                    mem_test = f.measure_placement(test, test_bufts);
                    if (fits(mem_test)) take(mem_test, "ATTN");
                }
            }
        }
        FIT_INF("%s:   - %s: %2u layers (%2u overflowing), %6" PRId64 " MiB used, %6" PRId64 " MiB free\n", FN_IMPL,
                names[id].c_str(), ngl[id].n_layer, ngl[id].n_part, mem[id] / MiB, (D[id].free - mem[id]) / MiB);
    }
    // Devices the loop did not reach still get their line in the report.
    for (; id < nd; id++) {
        FIT_INF("%s:   - %s: %2u layers (%2u overflowing), %6" PRId64 " MiB used, %6" PRId64 " MiB free\n", FN_IMPL,
                names[id].c_str(), ngl[id].n_layer, ngl[id].n_part, mem[id] / MiB, (D[id].free - mem[id]) / MiB);
    }
    // The buffers hold the last probe, which may have been rejected, so the chosen placement is
    // written once more, now with the real mp.
    apply_placement(ngl, bufts, L, f.fig.X, f.tensor_split, f.overrides, mp);
}

}  // namespace

// Returns 0 after a successful fit, 1 when the fit gave up and 2 after a runtime error. On success
// mparams may point into tensor_split and tensor_buft_overrides, so the caller has to keep both as
// long as it uses mparams. The margins are in bytes.
int common_fit_params(const std::vector<std::string>& paths, murel_model_params* mparams,
                      murel_context_params* cparams, float* tensor_split,
                      murel_buft_override_rule* tensor_buft_overrides, const size_t* margins, uint32_t n_ctx_min,
                      const fit_extra_model* extra, int32_t log_level) {
    static const char* const fn = "common_fit_params";
    const int64_t t0 = murel_time_us();
    // A failed fit keeps the context size it chose (the unset size filled in, or shrunk to what memory holds),
    // which the caller loads with; every placement it tried is taken back.
    const murel_model_params saved_m = *mparams;
    std::vector<float> saved_split;
    // Copies the full length, so a buffer passed in must hold murel_max_devices() entries.
    if (tensor_split) saved_split.assign(tensor_split, tensor_split + murel_max_devices());
    std::vector<murel_buft_override_rule> saved_overrides;
    if (tensor_buft_overrides) {
        // The buffer must have the full length of murel_max_tensor_buft_overrides(), the limit up
        // to which apply_placement writes.
        saved_overrides.assign(tensor_buft_overrides, tensor_buft_overrides + murel_max_tensor_buft_overrides());
    }
    // The extra model's record refers to *cparams itself and so follows each change of n_ctx.
    // Values are given by position and must keep the order of the members.
    fit_call f{paths, mparams, cparams, tensor_split, tensor_buft_overrides, log_level, {extra, *cparams, log_level, {}, 0}, {}};
    int result = 0;
    try {
        fit_impl(f, margins, n_ctx_min);
        FIT_INF("%s: successfully fit params to free device memory\n", fn);
    } catch (const common_params_fit_exception& e) {
        FIT_WRN("%s: failed to fit params to free device memory: %s\n", fn, e.what());
        result = 1;
    } catch (const std::runtime_error& e) {
        FIT_ERR("%s: encountered an error while trying to fit params to free device memory: %s\n", fn, e.what());
        result = 2;
    }
    if (result != 0) {
        *mparams = saved_m;
        // The restored mparams may point into these buffers, so their contents have to be put back
        // along with it.
        if (tensor_split) std::copy(saved_split.begin(), saved_split.end(), tensor_split);
        if (tensor_buft_overrides) std::copy(saved_overrides.begin(), saved_overrides.end(), tensor_buft_overrides);
    }
    FIT_INF("%s: fitting params to free memory took %.2f seconds\n", fn, double(murel_time_us() - t0) * 1e-6);
    return result;
}
