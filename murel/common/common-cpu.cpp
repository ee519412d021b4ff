// CPU mask and range parsing, thread-block completion and the compute thread
// pools of an initialised context.
#include "common-cpu.h"
#include "common-init.h"
#include "common-log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Turns textual CPU selections into a 512-entry boolean mask and carries finished thread settings
// over into thread-pool parameters. Both parsers add to the mask they are given without clearing
// it, so a mask and a range can be combined. A negative thread count has to be resolved by
// postprocess_cpu_params before the pool parameters are built, since that last step passes the
// count on as it is.
bool parse_cpu_mask(const std::string& mask, bool (&boolmask)[512]) {
    size_t start = 0;
    if (mask.size() >= 2 && mask[0] == '0' && mask[1] == 'x') start = 2;
    // 128 digits of four bits cover exactly 512 entries, so the cap keeps the indices below in
    // range. An empty mask or a bare 0x sets nothing and succeeds.
    const size_t n_digits = std::min(mask.size() - start, size_t(128));
    const size_t end = start + n_digits;
    for (size_t i = start, k = 0; i < end; i++, k++) {
        const char c = mask[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, "parse_cpu_mask", "Invalid hex character '%c' at position %d\n", c,
                          int(i));
            return false;
        }
        // The first digit is the most significant. In 0x1F the 1 has base 4 and sets entry 4,
        // while the F has base 0 and sets entries 0 to 3.
        const size_t base = 4 * (n_digits - 1 - k);
        for (int bit = 0; bit < 4; bit++) {
            if (v & (1 << bit)) boolmask[base + size_t(bit)] = true;
        }
    }
    return true;
}

namespace {

// An unsigned decimal as the standard conversion reads it; false when the text holds no number or it is out of range.
bool read_index(const std::string& text, unsigned long long& out) {
    // White space is skipped by hand because strtoull would skip it too and then accept a minus
    // sign, wrapping the value round.
    const char* s = text.c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    if (*s == '-') return false;  // a negative bound names no CPU
    // strtoull leaves errno alone on success, so an old ERANGE would look like an overflow here.
    errno = 0;
    char* end = nullptr;
    out = strtoull(s, &end, 10);
    return end != s && errno != ERANGE;
}

}  // namespace

bool parse_cpu_range(const std::string& range, bool (&boolmask)[512]) {
    static const char* const fn = "parse_cpu_range";
    const size_t dash = range.find('-');
    if (dash == std::string::npos) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "Format of CPU range is invalid! Expected [<start>]-[<end>].\n");
        return false;
    }
    // An omitted bound keeps its default: "-7" means 0 to 7 and "4-" means 4 to 511.
    unsigned long long start = 0, end = 511;
    if (dash > 0 && !read_index(range.substr(0, dash), start)) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "Invalid CPU range start: '%s'\n", range.c_str());
        return false;
    }
    if (start >= 512) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "Start index out of bounds!\n");
        return false;
    }
    if (dash + 1 < range.size() && !read_index(range.substr(dash + 1), end)) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "Invalid CPU range end: '%s'\n", range.c_str());
        return false;
    }
    if (end >= 512) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, fn, "End index out of bounds!\n");
        return false;
    }
    for (unsigned long long i = start; i <= end; i++) boolmask[i] = true;
    return true;
}

void postprocess_cpu_params(common_cpu_params& cpuparams, const common_cpu_params* role_model) {
    if (cpuparams.n_threads < 0) {
        if (role_model) {
            // The copy replaces mask, priority and the rest too, and takes the role model's count
            // unchanged, so the role model must be completed first.
            cpuparams = *role_model;
        } else {
            cpuparams.n_threads = common_cpu_get_num_physical_cores();
        }
    }
    int32_t n_set = 0;
    for (bool b : cpuparams.cpumask) n_set += b ? 1 : 0;
    if (n_set != 0 && n_set < cpuparams.n_threads) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, "postprocess_cpu_params",
                      "Not enough set bits in CPU mask (%d) to satisfy requested thread count: %d\n", n_set,
                      cpuparams.n_threads);
    }
}

ovra_threadpool_params common_threadpool_params_from_cpu_params(const common_cpu_params& params) {
    ovra_threadpool_params tp;
    ovra_threadpool_params_init(&tp, params.n_threads);
    // Without a valid mask, the one left by ovra_threadpool_params_init stays in force.
    if (params.mask_valid) memcpy(tp.cpumask, params.cpumask, sizeof(tp.cpumask));
    tp.prio = params.priority;
    tp.poll = params.poll;
    tp.strict_cpu = params.strict_cpu;
    return tp;
}
