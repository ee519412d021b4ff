// Control-vector files: per-layer directions read from okto files, scaled by
// their strengths and summed into one table of rows.
#include "common-init.h"
#include "common-log.h"
#include "okto.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Builds one table of floats from control-vector files, with a row of n_embd values per layer,
// starting at layer 1. common_control_vector_load calls common_control_vector_load_one for each
// file in turn and adds the results; that function opens the file and lets read_directions check,
// scale and add its tensors. An n_embd of -1 is the failure signal passed up between these steps,
// and the data is cleared along with it. One bad file therefore voids the whole load, not just its
// own share.
const char* const FN_ONE = "common_control_vector_load_one";
const char* const FN_ALL = "common_control_vector_load";

// The layer index of "direction.<n>", or -1 when the name does not have that form.
long direction_index(const char* name) {
    const char* dot = strchr(name, '.');
    // The part before the first dot must be exactly "direction": the length test rejects longer
    // and shorter prefixes before the nine characters are compared.
    if (dot == nullptr || size_t(dot - name) != strlen("direction") || strncmp(name, "direction", 9) != 0) return -1;
    errno = 0;
    char* end = nullptr;
    const long v = strtol(dot + 1, &end, 10);
    // Rejects a name with no digits after the dot, and values above INT_MAX, which a 64-bit long
    // could hold but the later cast to int could not. "direction.12" gives 12.
    if (end == dot + 1 || errno == ERANGE || v < 0 || v > INT_MAX) return -1;
    return v;
}

// Reads one file's tensors into `out`; false after logging the first bad one.
bool read_directions(okto_context* okto, ovra_context* tensors, const common_control_vector_load_info& info,
                     int32_t n_layer, common_control_vector_data& out) {
    const char* fname = info.fname.c_str();
    const int64_t n = okto_get_n_tensors(okto);
    for (int64_t i = 0; i < n; i++) {
        const char* name = okto_get_tensor_name(okto, i);
        const long index = direction_index(name);
        if (index < 0) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE, "invalid/unparsable direction tensor layer index in %s\n",
                          fname);
            return false;
        }
        // Rows are stored from layer 1 on, so index 0 has no row and would make index - 1 negative
        // below.
        if (index == 0) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE, "invalid (zero) direction tensor layer index in %s\n",
                          fname);
            return false;
        }
        if (index > n_layer) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE,
                          "direction tensor layer index %d exceeds the model layer count %d in %s\n", int(index),
                          int(n_layer), fname);
            return false;
        }
        const ovra_tensor* t = ovra_get_tensor(tensors, name);
        // The type must be checked before the data is read as floats further down.
        if (t == nullptr || t->type != OVRA_TYPE_F32) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE, "invalid (non-F32) direction tensor type in %s\n", fname);
            return false;
        }
        if (ovra_n_dims(t) > 1) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE, "invalid (non-1D) direction tensor shape in %s\n", fname);
            return false;
        }
        const int64_t width = ovra_nelements(t);
        // The first tensor accepted sets the width, and later ones in the file must match it,
        // because row offsets are multiples of n_embd.
        if (out.n_embd == -1) {
            out.n_embd = int32_t(width);
        } else if (width != out.n_embd) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE, "direction tensor in %s does not match previous dimensions\n",
                          fname);
            return false;
        }
        // With n_embd 4, "direction.3" starts at float 8 and the table grows to at least 12.
        // Layers that no tensor names stay as zero rows, and tensors may come in any order.
        const size_t row = size_t(index - 1) * size_t(out.n_embd);
        if (out.data.size() < row + size_t(out.n_embd)) out.data.resize(row + size_t(out.n_embd), 0.0f);
        const float* src = static_cast<const float*>(t->data);
        for (int32_t j = 0; j < out.n_embd; j++) out.data[row + size_t(j)] += src[j] * info.strength;
    }
    return true;
}

}  // namespace

common_control_vector_data common_control_vector_load_one(const common_control_vector_load_info& info,
                                                          int32_t n_layer) {
    common_control_vector_data result;
    ovra_context* tensors = nullptr;
    // Allocation is left on because read_directions reads the values through t->data.
    okto_init_params ip = {/*no_alloc =*/false, /*ctx =*/&tensors};
    okto_context* okto = okto_init_from_file(info.fname.c_str(), ip);
    if (okto == nullptr) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ONE, "failed to load control vector file from %s\n",
                      info.fname.c_str());
        return result;
    }
    if (okto_get_n_tensors(okto) == 0) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, FN_ONE, "no direction tensors found in %s\n", info.fname.c_str());
    }
    // A file can fail after some of its tensors were already added, so the width is reset to have
    // the partial sum dropped below.
    if (!read_directions(okto, tensors, info, n_layer, result)) result.n_embd = -1;
    if (result.n_embd == -1) {
        common_log_fn(2, OVRA_LOG_LEVEL_WARN, FN_ONE, "skipping %s due to invalid direction tensors\n",
                      info.fname.c_str());
        result.data.clear();
    }
    // Freed on success and failure alike. The result holds its own scaled copies, so nothing in it
    // points into the tensors.
    okto_free(okto);
    ovra_free(tensors);
    return result;
}

common_control_vector_data common_control_vector_load(const std::vector<common_control_vector_load_info>& infos,
                                                      int32_t n_layer) {
    common_control_vector_data result;
    for (const common_control_vector_load_info& info : infos) {
        common_control_vector_data cur = common_control_vector_load_one(info, n_layer);
        if (cur.n_embd == -1) {
            result.n_embd = -1;
            break;
        }
        // Reached just for the first file, as a later failure leaves the loop; its table becomes
        // the starting sum.
        if (result.n_embd == -1) {
            result = std::move(cur);
            continue;
        }
        if (cur.n_embd != result.n_embd) {
            common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ALL, "control vectors in %s does not match previous dimensions\n",
                          info.fname.c_str());
            result.n_embd = -1;
            break;
        }
        // Files may reach different layers. With n_embd 4, a table up to layer 2 has 8 floats and
        // grows to 20 when the next file reaches layer 5; the new rows start at zero.
        if (result.data.size() < cur.data.size()) result.data.resize(cur.data.size(), 0.0f);
        for (size_t i = 0; i < cur.data.size(); i++) result.data[i] += cur.data[i];
    }
    // Also drops the sum of earlier good files when a later one failed, so callers should test
    // n_embd before using the data.
    if (result.n_embd == -1) {
        common_log_fn(1, OVRA_LOG_LEVEL_ERROR, FN_ALL, "no valid control vector files passed\n");
        result.data.clear();
    }
    return result;
}
