// Model loader, second half: weight lookups, shape checks, tensor creation
// with buffer-type selection and capability probes, the lazy-read registry,
// mappings and the loading of tensor data.
#include "murel-model-loader.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>

namespace {

// The comparison in add is "<=", so in auto mode a tensor of exactly 4294967296 bytes (4 GiB) is
// still read eagerly and one a single byte larger becomes lazy.
constexpr uint64_t LAZY_AUTO_MIN_BYTES = 4294967296ull;  // auto mode reads only larger weights lazily
// The upload loop steps through this many pinned buffers in turn, so up to this many transfers can
// be in flight before it has to wait for the oldest.
constexpr size_t N_UPLOAD_BUFFERS = 4;

// Works for multiples that are not powers of two, but the multiple must not be zero and value +
// multiple - 1 must not wrap. For example round_up(6808, 4096) gives 8192, and round_up(8192,
// 4096) stays 8192.
size_t round_up(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Throws instead of returning null when no CPU backend is registered, so callers use the result
// without a check.
ovra_backend_buffer_type_t cpu_device_buft() {
    ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) throw std::runtime_error("no CPU backend found");
    return ovra_backend_dev_buffer_type(cpu);
}

std::string shape_text(const std::vector<int64_t>& ne) {
    return murel_format_shape_list(ne);
}

// Buffers and events of the asynchronous upload ring; released in every exit path.
struct upload_ring {
    // Set last, once buffers, events and backend all exist. The loading loop compares it with a
    // tensor's own buffer type before it takes the asynchronous path.
    ovra_backend_buffer_type_t buft = nullptr;  // the only buffer type it uploads into
    ovra_backend_t backend = nullptr;
    std::vector<ovra_backend_buffer_t> buffers;
    // Event k guards buffer k: it is recorded after the upload out of that buffer is queued, and
    // waited on before the buffer is filled again.
    std::vector<ovra_backend_event_t> events;
    std::vector<uint8_t*> bases;
    // Slot to use for the next piece. It carries over from one tensor to the next, so a new tensor
    // does not begin by waiting on the slot used last.
    size_t next = 0;

    // Waits for the events before freeing the buffers, because a queued transfer may still be
    // reading from them. It also runs for a ring abandoned halfway through setup, where buffers
    // can be one entry longer than events; that is why the two lists are walked separately.
    ~upload_ring() {
        for (ovra_backend_event_t event : events) {
            ovra_backend_event_synchronize(event);
            ovra_backend_event_free(event);
        }
        for (ovra_backend_buffer_t buffer : buffers) ovra_backend_buffer_free(buffer);
        ovra_backend_free(backend);
    }
};

// Owns the CPU staging buffer of load_all_data, so a throw or an early return releases it. The
// loop replaces the buffer through the plain member, and must free the old one itself before doing
// so.
struct buffer_guard {
    ovra_backend_buffer_t buffer = nullptr;
    ~buffer_guard() { ovra_backend_buffer_free(buffer); }
};

}  // namespace

// ---- lazy reads ----

bool murel_lazy_reads::add(const std::string& name, const ovra_tensor* desc, const murel_weight_ref* entry) {
    if (mode == 0) return false;
    const uint64_t size = ovra_nbytes(desc);
    if (mode != 2 && size <= LAZY_AUTO_MIN_BYTES) return false;
    // Without an index entry, as in a no_alloc run, the tensor counts as lazy for buffer type
    // selection, but no range or name is stored, so contains() does not report it.
    if (entry == nullptr) return true;
    // Stored as a half-open range [begin, end) of file offsets, grouped by the file that holds the
    // weight.
    ranges[entry->file_index].emplace_back(entry->data_offset, entry->data_offset + size);
    names.insert(name);
    MUREL_LOG_INFO("%s: tensor %s (size = %zu MiB) lazy read enabled\n", __func__, name.c_str(),
                   static_cast<size_t>(size / (1024 * 1024)));
    return true;
}

// Matches by name, not by pointer, because add() saw the descriptor from the index while the
// loader asks about the tensor created from it later.
bool murel_lazy_reads::contains(const ovra_tensor* tensor) const {
    return names.count(ovra_get_name(tensor)) != 0;
}

// ---- lookups ----

bool murel_model_loader::buft_context_key_less::operator()(const std::pair<bool, ovra_backend_buffer_type_t>& a,
                                                           const std::pair<bool, ovra_backend_buffer_type_t>& b) const {
    if (a.first != b.first) return !a.first;
    const int cmp = strcmp(ovra_backend_buft_name(a.second), ovra_backend_buft_name(b.second));
    if (cmp != 0) return cmp < 0;
    return a.second < b.second;  // two types of one name stay apart
}

// The pointer refers into weight_index and is valid while that entry exists. An unknown name gives
// null, which callers use to tell file weights from other tensors.
const murel_weight_ref* murel_model_loader::get_weight(const std::string& name) const {
    auto it = weight_index.find(name);
    return it == weight_index.end() ? nullptr : &it->second;
}

const ovra_tensor* murel_model_loader::get_tensor_meta(const std::string& name) const {
    const murel_weight_ref* w = get_weight(name);
    return w == nullptr ? nullptr : w->tensor;
}

// Returns the descriptor from the index, or null for an absent tensor that is not required. A
// tensor that is present with the wrong shape throws even when it is optional. With count_only
// just the number of elements has to agree, which is what create_tensor asks for when it reshapes.
const ovra_tensor* murel_model_loader::check_tensor_dims(const std::string& name, const std::vector<int64_t>& ne,
                                                         bool required, bool count_only) const {
    const ovra_tensor* cur = get_tensor_meta(name);
    if (cur == nullptr) {
        if (required) throw std::runtime_error(murel_format("%s: tensor '%s' not found", __func__, name.c_str()));
        return nullptr;
    }
    // Longer lists are refused up front, since the per-dimension loop looks only at the first
    // OVRA_MAX_DIMS entries and would miss the excess.
    bool ok = ne.size() <= OVRA_MAX_DIMS;
    if (ok && count_only) {
        // Overflow-checked product: a file-given count must not wrap into a match.
        int64_t product = 1;
        for (int64_t d : ne) {
            // Dividing the limit by d tests the product before it is formed, as signed overflow
            // would be undefined. The d != 0 test avoids a division by zero; a zero dimension is
            // accepted and makes the product 0.
            if (d < 0 || (d != 0 && product > INT64_MAX / d)) {
                ok = false;
                break;
            }
            product *= d;
        }
        ok = ok && product == ovra_nelements(cur);
    } else if (ok) {
        for (size_t i = 0; i < OVRA_MAX_DIMS; ++i) {
            // Dimensions the caller leaves out must be 1 in the file: a request for {4096} matches
            // a stored {4096, 1, 1, 1} but not {4096, 2, 1, 1}.
            const int64_t want = i < ne.size() ? ne[i] : 1;
            if (cur->ne[i] != want) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        throw std::runtime_error(murel_format("%s: tensor '%s' has wrong shape; expected %s, got %s", __func__,
                                              name.c_str(), shape_text(ne).c_str(),
                                              murel_format_tensor_shape(cur).c_str()));
    }
    return cur;
}

// ---- tensor creation ----

ovra_context* murel_model_loader::context_for(const murel_hparams& hparams, bool lazy,
                                              ovra_backend_buffer_type_t buft) {
    auto key = std::make_pair(lazy, buft);
    auto it = buft_contexts.find(key);
    if (it != buft_contexts.end()) return it->second.get();
    // Sized for tensor records alone, not their data. With 32 layers and 291 tensors this gives 64
    // + 291 + 1 = 356 records. The surplus over n_tensors leaves room for duplicates, which are
    // not part of that count.
    const size_t n_records = 2 * static_cast<size_t>(hparams.n_layer()) + static_cast<size_t>(n_tensors) + 1;
    ovra_init_params params = {n_records * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    if (ctx == nullptr) throw std::runtime_error("failed to create ovra context");
    buft_contexts.emplace(key, ovra_context_ptr(ctx));
    return ctx;
}

// Checks the shape against the file, settles laziness, picks a buffer type by probing, then makes
// the tensor's record in the matching context. No data is read here; load_all_data later finds the
// bytes through the tensor's name. Null means that an optional tensor is absent or that the tensor
// is unused.
ovra_tensor* murel_model_loader::create_tensor(const murel_hparams& hparams, const buft_list* buft_list_cpu,
                                               const buft_list* buft_list_input, const buft_list* buft_list_output,
                                               const buft_list* buft_list_layer, const murel_tensor_name_format& tn,
                                               const std::initializer_list<int64_t>& ne, int flags) {
    const std::string name = tn.str();
    MUREL_LOG_DEBUG("%s: loading tensor %s\n", __func__, name.c_str());
    const std::vector<int64_t> shape(ne);
    const ovra_tensor* desc =
        check_tensor_dims(name, shape, !(flags & TENSOR_FLAG_OPTIONAL), (flags & TENSOR_FLAG_RESHAPE) != 0);
    if (desc == nullptr) return nullptr;

    bool lazy = false;
    if (flags & TENSOR_FLAG_LAZY_CANDIDATE) {
        const murel_weight_ref* entry = nullptr;
        if (!no_alloc) {
            entry = get_weight(name);
            if (entry == nullptr) {
                throw std::runtime_error(murel_format("%s: tensor '%s' not found", "require_weight", name.c_str()));
            }
        }
        lazy = lazy_reads.add(name, desc, entry);
    }

    // Works on a copy: reshaping rewrites its dimensions and strides, and probing sets its buffer
    // for a while. The descriptor in the index must keep describing the file, as later lookups and
    // size sums read it.
    ovra_tensor t_meta = *desc;
    if (flags & TENSOR_FLAG_RESHAPE) {
        const int64_t blck = ovra_blck_size(t_meta.type);
        // The new rows must hold whole blocks and the bytes must stay the same.
        if (shape.empty() || blck <= 0 || shape[0] % blck != 0) {
            throw std::runtime_error(murel_format("%s: tensor '%s' has wrong shape; expected %s, got %s",
                                                  "check_tensor_dims", name.c_str(), shape_text(shape).c_str(),
                                                  murel_format_tensor_shape(desc).c_str()));
        }
        for (size_t i = 0; i < OVRA_MAX_DIMS; ++i) t_meta.ne[i] = i < shape.size() ? shape[i] : 1;
        // Strides are rebuilt from the new dimensions, since the copied ones describe the old
        // shape. For F32 and {4096, 2, 4} they become 4, 16384, 32768 and 131072 bytes.
        t_meta.nb[0] = ovra_type_size(t_meta.type);
        t_meta.nb[1] = ovra_row_size(t_meta.type, t_meta.ne[0]);
        t_meta.nb[2] = t_meta.nb[1] * t_meta.ne[1];
        t_meta.nb[3] = t_meta.nb[2] * t_meta.ne[2];
        if (ovra_nbytes(&t_meta) != ovra_nbytes(desc)) {
            OVRA_ABORT("OVRA_ASSERT(%s) failed", "ovra_nbytes(&t_meta) == ovra_nbytes(cur)");
        }
    }

    ovra_backend_buffer_type_t buft = select_buft(hparams, &t_meta, name, tn, flags, lazy, buft_list_cpu,
                                                  buft_list_input, buft_list_output, buft_list_layer);
    if (buft == nullptr) return nullptr;

    ovra_context* ctx = context_for(hparams, lazy, buft);
    // The lookup covers only the context chosen above. If an earlier tensor of this name went to
    // another buffer type, a second copy is created; if it is in this context, it is shared and
    // neither counter moves.
    if (flags & TENSOR_FLAG_DUPLICATE) {
        if (ovra_tensor* existing = ovra_get_tensor(ctx, name.c_str())) return existing;
    }
    ovra_tensor* t = ovra_dup_tensor(ctx, &t_meta);
    ovra_set_name(t, name.c_str());
    if (flags & TENSOR_FLAG_DUPLICATE) {
        // A second copy is loaded from the file again, so its bytes join the total behind the
        // progress fraction. It stays out of n_tensors_created, because done_getting_tensors
        // compares that count with the number of tensors in the file.
        size_data += ovra_nbytes(t);
    } else {
        n_tensors_created++;
    }
    return t;
}

// Works out the operation the weight will serve, then picks a buffer type whose device can run it.
// Lazy tensors skip the lists and overrides. Otherwise a matching override is tried first, then
// the list of the tensor's layer kind in order, and finally a host type may be swapped for the CPU
// one when mapping. Null is returned only for unused tensors; finding no type throws.
ovra_backend_buffer_type_t murel_model_loader::select_buft(
    const murel_hparams& hparams, ovra_tensor* t, const std::string& name, const murel_tensor_name_format& tn,
    int flags, bool lazy, const buft_list* buft_list_cpu, const buft_list* buft_list_input,
    const buft_list* buft_list_output, const buft_list* buft_list_layer) {
    murel_tensor_id id = tn.tensor;
    // A duplicated token embedding is placed as the output tensor: it is probed with that tensor's
    // operation and draws from the output list instead of the input list.
    if (id == LLM_TENSOR_TOKEN_EMBD && (flags & TENSOR_FLAG_DUPLICATE)) id = LLM_TENSOR_OUTPUT;

    const murel_tensor_info* info = nullptr;
    try {
        info = &llm_tensor_info_of(id);
    } catch (const std::out_of_range&) {
        throw std::runtime_error(murel_format("missing tensor info mapping for %s", name.c_str()));
    }

    if (info->op == OVRA_OP_NONE || (flags & TENSOR_FLAG_UNUSED)) {
        MUREL_LOG_WARN("model has unused tensor %s (size = %zu bytes) -- ignoring\n", name.c_str(), ovra_nbytes(t));
        // An ignored tensor is never loaded, so its bytes leave the total or progress would stop
        // short of the end. It still counts as created, which keeps the final check against
        // n_tensors balanced.
        size_data -= ovra_nbytes(t);
        n_tensors_created++;
        return nullptr;
    }

    ovra_op op = info->op;
    // The table gives one operation per tensor kind, but a bias is added, not multiplied. Probing
    // it with the weight's operation would test something the graph does not run on it.
    if (tn.suffix != nullptr && strcmp(tn.suffix, "bias") == 0) {
        op = info->op == OVRA_OP_MUL_MAT_ID ? OVRA_OP_ADD_ID : OVRA_OP_ADD;
    } else if (tn.suffix != nullptr && (strcmp(tn.suffix, "lora_a") == 0 || strcmp(tn.suffix, "lora_b") == 0) &&
               hparams.no_rope_layer >= 0) {
        op = OVRA_OP_MUL_MAT_ID;
    }

    // The row gather widens float and block tables to F32 rows but copies an
    // I32 table as integers, which only the expert-id map is read as.
    if (op == OVRA_OP_GET_ROWS && t->type == OVRA_TYPE_I32 && tn.tensor != LLM_TENSOR_FFN_GATE_TID2EID) {
        throw std::runtime_error(murel_format("tensor %s has type %s: its rows are read as floats", name.c_str(),
                                              ovra_type_name(t->type)));
    }

    if (info->layer == LLM_TENSOR_LAYER_REPEATING && tn.bid == -1) {
        OVRA_ABORT("repeating layer tensor %s used without a layer number", name.c_str());
    }
    if (info->layer != LLM_TENSOR_LAYER_REPEATING && tn.bid != -1) {
        OVRA_ABORT("input/output layer tensor %s used with a layer number", name.c_str());
    }

    // Comes after the checks above so that lazy tensors pass them too, and before the overrides,
    // which therefore have no effect on a lazy tensor.
    if (lazy) return cpu_device_buft();

    const buft_list* list = nullptr;
    switch (info->layer) {
        case LLM_TENSOR_LAYER_INPUT: list = buft_list_input; break;
        case LLM_TENSOR_LAYER_REPEATING:
            if (buft_list_layer == nullptr) OVRA_ABORT("OVRA_ASSERT(%s) failed", "buft_list_layer != nullptr");
            list = buft_list_layer;
            break;
        case LLM_TENSOR_LAYER_OUTPUT: list = buft_list_output; break;
        default: OVRA_ABORT("invalid layer %d for tensor %s", static_cast<int>(info->layer), name.c_str());
    }

    ovra_backend_buffer_type_t buft = nullptr;
    if (tensor_buft_overrides != nullptr) {
        // The table ends at a null pattern and the first matching rule wins, so specific rules
        // belong before general ones. regex_search matches anywhere in the name: the pattern
        // "blk\.1" matches "blk.1.x" and also "blk.10.x".
        for (const murel_buft_override_rule* rule = tensor_buft_overrides; rule->pattern != nullptr; ++rule) {
            if (!std::regex_search(name, std::regex(rule->pattern))) continue;
            buft = rule->buft;
            // The plain CPU type stands for the CPU as a whole here, so the first type in the CPU
            // list that supports the operation is taken. If none does, buft is null and the normal
            // list below decides. Other override types are used without a probe.
            if (buft == ovra_backend_cpu_buffer_type()) {
                buft = first_supported_buft(hparams, t, op, buft_list_cpu);
                if (mapping_enabled) {
                    static std::once_flag warned;
                    std::call_once(warned, [] {
                        MUREL_LOG_WARN("murel_model_loader: tensor overrides to CPU are used with mmap enabled - "
                                       "consider using --load-mode none for better performance\n");
                    });
                }
            }
            if (buft != nullptr) {
                MUREL_LOG_DEBUG("tensor %s (%zu MiB %s) buffer type overridden to %s\n", name.c_str(),
                                static_cast<size_t>(ovra_nbytes(t) / (1024 * 1024)), ovra_type_name(t->type),
                                ovra_backend_buft_name(buft));
            }
            break;
        }
    }
    if (buft == nullptr) {
        buft = first_supported_buft(hparams, t, op, list);
        if (buft == nullptr) {
            throw std::runtime_error(murel_format("failed to find a compatible buffer type for tensor %s", name.c_str()));
        }
    }

    if (mapping_enabled) {
        // Pinned host memory buys nothing when the data is served from the mapping.
        bool is_host_type = false;
        ovra_backend_dev_t own = ovra_backend_buft_get_device(buft);
        if (own != nullptr && ovra_backend_dev_host_buffer_type(own) == buft) is_host_type = true;
        // A host type need not name its device as owner, so the list is searched as well for a
        // device that offers this type as its host buffer type.
        for (const auto& entry : *list) {
            if (entry.second == buft && entry.first != nullptr && ovra_backend_dev_host_buffer_type(entry.first) == buft) {
                is_host_type = true;
            }
        }
        if (is_host_type) buft = cpu_device_buft();
    }

    // Runs after the overrides and the mapping swap, so those count as departures from the
    // preferred type too. Details are kept for the first such tensor only; later ones just raise
    // the count that done_getting_tensors reports.
    if (!list->empty() && buft != list->front().second) {
        if (fallback.count == 0) {
            fallback.name = name;
            fallback.type_name = ovra_type_name(t->type);
            fallback.preferred = list->front().second;
            fallback.used = buft;
        }
        fallback.count++;
    }
    return buft;
}

// The list order is the preference order, and the first type that passes the probe wins. An empty
// list is a caller error and aborts, whereas a list with no suitable type returns null for the
// caller to handle.
ovra_backend_buffer_type_t murel_model_loader::first_supported_buft(const murel_hparams& hparams, ovra_tensor* tensor,
                                                                    ovra_op op, const buft_list* list) const {
    if (list == nullptr || list->empty()) OVRA_ABORT("OVRA_ASSERT(%s) failed", "!buft_list->empty()");
    for (const auto& entry : *list) {
        if (weight_buft_supported(hparams, tensor, op, entry.second, entry.first)) return entry.second;
    }
    return nullptr;
}

// Builds a one-operation graph around the weight and asks the device whether it can run it with
// the weight in this buffer type. The other inputs get shapes that fit the weight's dimensions.
// Nothing is computed. The weight's buffer must be null on entry and is null again on return.
bool murel_model_loader::weight_buft_supported(const murel_hparams& hparams, ovra_tensor* w, ovra_op op,
                                               ovra_backend_buffer_type_t buft, ovra_backend_dev_t dev) {
    OVRA_ASSERT(w != nullptr);
    if (buft == nullptr) return false;  // a device that could not be set up holds nothing
    if (op == OVRA_OP_NONE) return true;

    // Eight records suffice for the cases below; the scan, for instance, needs six inputs and a
    // result. A new case with more tensors needs a larger figure. The context is owned by ctx, so
    // the early returns release it.
    ovra_init_params params = {8 * ovra_tensor_overhead(), nullptr, true};
    ovra_context_ptr ctx(ovra_init(params));
    if (!ctx) throw std::runtime_error("failed to create ovra context");
    ovra_context* c = ctx.get();

    const int64_t ne0 = w->ne[0], ne1 = w->ne[1], ne2 = w->ne[2], ne3 = w->ne[3];
    ovra_tensor* probe = nullptr;
    switch (op) {
        case OVRA_OP_ADD: probe = ovra_add(c, ovra_new_tensor_4d(c, OVRA_TYPE_F32, ne0, ne1, ne2, ne3), w); break;
        case OVRA_OP_ADD_ID: {
            const int64_t k = hparams.n_expert_used_max();
            OVRA_ASSERT(k > 0 && "n_expert_used > 0");
            ovra_tensor* a = ovra_new_tensor_3d(c, OVRA_TYPE_F32, ne0, k, 512);
            ovra_tensor* ids = ovra_new_tensor_2d(c, OVRA_TYPE_I32, k, 512);
            probe = ovra_add_id(c, a, w, ids);
            break;
        }
        case OVRA_OP_MUL: probe = ovra_mul(c, ovra_new_tensor_4d(c, OVRA_TYPE_F32, ne0, ne1, ne2, ne3), w); break;
        case OVRA_OP_DIV: probe = ovra_div(c, ovra_new_tensor_1d(c, OVRA_TYPE_F32, ne0), w); break;
        case OVRA_OP_MUL_MAT:
            // The first dimension must equal the weight's for the product to be defined, and the
            // outer two are copied for the same reason.
            probe = ovra_mul_mat(c, w, ovra_new_tensor_4d(c, OVRA_TYPE_F32, ne0, 512, ne2, ne3));
            break;
        case OVRA_OP_MUL_MAT_ID: {
            const int64_t k = hparams.no_rope_layer >= 0 ? 1 : hparams.n_expert_used_max();
            OVRA_ASSERT(k > 0 && "n_ids_used > 0");
            ovra_tensor* b = ovra_new_tensor_3d(c, OVRA_TYPE_F32, ne0, k, 512);
            ovra_tensor* ids = ovra_new_tensor_2d(c, OVRA_TYPE_I32, k, 512);
            probe = ovra_mul_mat_id(c, w, b, ids);
            break;
        }
        case OVRA_OP_SCALE: probe = ovra_scale(c, w, 1.0f); break;
        case OVRA_OP_GET_ROWS: probe = ovra_get_rows(c, w, ovra_new_tensor_1d(c, OVRA_TYPE_I32, 512)); break;
        case OVRA_OP_SET_ROWS: {
            // Row indices of another element type cannot serve the operation anywhere.
            if (w->type != OVRA_TYPE_I64 && w->type != OVRA_TYPE_I32) return false;
            ovra_tensor* dst = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 1, ne0);
            ovra_tensor* src = ovra_new_tensor_2d(c, OVRA_TYPE_F32, 1, ne0);
            probe = ovra_set_rows(c, dst, src, w);
            break;
        }
        case OVRA_OP_ROPE: {
            if (w->type != OVRA_TYPE_F32) return false;
            const int64_t n_head = hparams.n_head();
            const int64_t head_dim = hparams.n_embd_head_v();
            ovra_tensor* a = ovra_new_tensor_3d(c, OVRA_TYPE_F32, head_dim, n_head, 512);
            ovra_tensor* pos = ovra_new_tensor_1d(c, OVRA_TYPE_I32, 512);
            probe = ovra_rope_ext(c, a, pos, w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
            break;
        }
        case OVRA_OP_IM2COL: {
            const int64_t n_embd_inp = hparams.n_embd_inp();
            ovra_tensor* b = ovra_new_tensor_4d(c, OVRA_TYPE_F32, n_embd_inp, ne1, 1, 1);
            probe = ovra_im2col(c, w, b, 1, 0, 0, 0, 1, 0, false, OVRA_TYPE_F16);
            break;
        }
        case OVRA_OP_SSM_CONV: {
            // A kernel of width ne0 slid over ne0 + 511 inputs has exactly 512 positions: with ne0
            // = 4 the input is 515 long.
            ovra_tensor* sx = ovra_new_tensor_3d(c, OVRA_TYPE_F32, ne0 + 511, ne1, 3);
            probe = ovra_ssm_conv(c, sx, w);
            break;
        }
        case OVRA_OP_SSM_SCAN: {
            // A first dimension of 1 does not reveal the state size, so it is then taken from the
            // hyperparameters. The weight's second dimension is used as the head count, and the
            // inner size is split evenly among the heads.
            const int64_t d_state = ne0 == 1 ? hparams.ssm_d_state : ne0;
            const int64_t n_head = ne1;
            const int64_t head_dim = hparams.ssm_d_inner / n_head;
            const int64_t n_group = hparams.ssm_n_group ? hparams.ssm_n_group : 1;
            ovra_tensor* s = ovra_new_tensor_4d(c, OVRA_TYPE_F32, d_state, head_dim, n_head, 3);
            ovra_tensor* x = ovra_new_tensor_4d(c, OVRA_TYPE_F32, head_dim, n_head, 512, 3);
            ovra_tensor* dt = ovra_new_tensor_3d(c, OVRA_TYPE_F32, n_head, 512, 3);
            ovra_tensor* b = ovra_new_tensor_4d(c, OVRA_TYPE_F32, d_state, n_group, 512, 3);
            ovra_tensor* cc = ovra_new_tensor_4d(c, OVRA_TYPE_F32, d_state, n_group, 512, 3);
            ovra_tensor* ids = ovra_new_tensor_1d(c, OVRA_TYPE_I32, 3);
            probe = ovra_ssm_scan(c, s, x, dt, w, b, cc, ids, 1);
            break;
        }
        case OVRA_OP_RWKV_WKV6: {
            ovra_tensor* k = ovra_new_tensor_3d(c, OVRA_TYPE_F32, 123, 123, 123);
            ovra_tensor* v = ovra_new_tensor_3d(c, OVRA_TYPE_F32, 123, 123, 123);
            ovra_tensor* r = ovra_new_tensor_3d(c, OVRA_TYPE_F32, 123, 123, 123);
            ovra_tensor* td = ovra_new_tensor_3d(c, OVRA_TYPE_F32, 123, 123, 123);
            ovra_tensor* state = ovra_new_tensor_4d(c, OVRA_TYPE_F32, 123, 123, 123, 123);
            probe = ovra_rwkv_wkv6(c, k, v, r, w, td, state);
            break;
        }
        // An operation newly added to the tensor table needs a case here, or creating such a
        // tensor aborts.
        default:
            OVRA_ABORT("%s: missing test for op %s for tensor %s", __func__, ovra_op_name(op), ovra_get_name(w));
    }

    OVRA_ASSERT(w->buffer == nullptr);
    // A zero-sized buffer is enough, since it carries the buffer type that the device looks at.
    // The probe refers to w itself, so setting the field now is visible through the graph built
    // above.
    w->buffer = ovra_backend_buft_alloc_buffer(buft, 0);
    // Without its buffer the probe would be asked of no buffer type at all, and
    // the weight could land where its operation cannot run.
    if (w->buffer == nullptr) throw std::bad_alloc();
    // The answer may itself run short; the probe buffer goes either way.
    struct probe_buffer {
        ovra_tensor* w;
        ~probe_buffer() {
            ovra_backend_buffer_free(w->buffer);
            w->buffer = nullptr;
        }
    } held{w};
    return ovra_backend_dev_supports_op(dev, probe);
}

// To be called after all create_tensor calls. Created and ignored tensors count, duplicates do
// not, so a mismatch means that the file holds tensors the model never asked for, or that some
// were requested twice.
void murel_model_loader::done_getting_tensors() const {
    if (n_tensors_created > n_tensors) {
        throw std::runtime_error(murel_format("%s: too many tensors created; expected %d, got %d", __func__, n_tensors,
                                              n_tensors_created));
    }
    if (n_tensors_created < n_tensors) {
        throw std::runtime_error(murel_format("%s: wrong number of tensors; expected %d, got %d", __func__, n_tensors,
                                              n_tensors_created));
    }
    if (fallback.count > 0) {
        MUREL_LOG_DEBUG("%s: tensor '%s' (%s) (and %zu others) cannot be used with preferred buffer type %s, "
                        "using %s instead\n",
                        __func__, fallback.name.c_str(), fallback.type_name.c_str(), fallback.count - 1,
                        ovra_backend_buft_name(fallback.preferred), ovra_backend_buft_name(fallback.used));
    }
}

// ---- mappings ----

void murel_model_loader::init_mappings(bool prefetch, murel_mlocks* mlock_mmaps) {
    if (mapping_enabled || !lazy_reads.ranges.empty()) {
        bool numa = false;
        if (ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU)) {
            ovra_backend_reg_t reg = ovra_backend_dev_backend_reg(cpu);
            using is_numa_fn = bool (*)();
            // The query is fetched by name from the CPU backend's registry entry, and a backend
            // that does not offer it counts as not NUMA.
            auto is_numa = reinterpret_cast<is_numa_fn>(ovra_backend_reg_get_proc_address(reg, "ovra_backend_cpu_is_numa"));
            if (is_numa != nullptr) numa = is_numa();
        }
        for (size_t i = 0; i < files.size(); ++i) {
            std::vector<std::pair<size_t, size_t>> skip;
            auto lazy = lazy_reads.ranges.find(static_cast<uint16_t>(i));
            if (lazy != lazy_reads.ranges.end()) {
                for (const auto& r : lazy->second) skip.emplace_back(r.first, r.second);
            }
            // When the mapping exists for lazy tensors alone, the rest are read through the file,
            // so prefetching the mapping would read their bytes twice.
            const size_t prefetch_count = prefetch && mapping_enabled ? SIZE_MAX : 0;
            std::unique_ptr<murel_mmap> mapping(new murel_mmap(files[i].get(), prefetch_count, numa, skip));
            // Starts as an inverted, empty span (file size, 0), so the first placed tensor sets
            // both ends through min and max. It records which part of the mapping is in use.
            mapping_spans.emplace_back(mapping->size(), 0);
            if (mlock_mmaps != nullptr) {
                std::unique_ptr<murel_mlock> lock(new murel_mlock());
                lock->attach(mapping->base());
                mlock_mmaps->push_back(std::move(lock));
            }
            mappings.push_back(std::move(mapping));
        }
    }
    // Added to the current value, not assigned, because create_tensor has already adjusted
    // size_data for unused tensors and duplicates. It happens whether or not anything is mapped.
    for (const auto& entry : weight_index) size_data += ovra_nbytes(entry.second.tensor);
}

// Returns the sorted, disjoint byte ranges of file idx that ctx's tensors occupy, with the ranges
// of other contexts' tensors cut out. Gaps between the context's own tensors are left out as well.
// A context with no tensor in this file gives an empty list.
std::vector<std::pair<size_t, size_t>> murel_model_loader::get_mapping_ranges(size_t idx, ovra_context* ctx) const {
    OVRA_ASSERT(idx < mappings.size());
    using range_list = std::vector<std::pair<size_t, size_t>>;
    range_list own, foreign;
    std::set<const murel_weight_ref*> mine;
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t != nullptr; t = ovra_get_next_tensor(ctx, t)) {
        const murel_weight_ref* w = get_weight(ovra_get_name(t));
        if (w == nullptr || w->file_index != idx) continue;
        mine.insert(w);
        own.emplace_back(w->data_offset, w->data_offset + ovra_nbytes(t));
    }
    for (const auto& entry : buft_contexts) {
        ovra_context* other = entry.second.get();
        if (other == ctx) continue;
        for (ovra_tensor* t = ovra_get_first_tensor(other); t != nullptr; t = ovra_get_next_tensor(other, t)) {
            const murel_weight_ref* w = get_weight(ovra_get_name(t));
            // A weight that also appears in ctx, such as a duplicated tensor, is not foreign;
            // cutting it out would leave ctx without bytes it needs.
            if (w == nullptr || w->file_index != idx || mine.count(w)) continue;
            foreign.emplace_back(w->data_offset, w->data_offset + ovra_nbytes(t));
        }
    }
    auto normalise = [](range_list& list) {
        std::sort(list.begin(), list.end());
        range_list merged;
        for (const auto& r : list) {
            // Touching ranges are joined as well as overlapping ones: [0, 100) and [100, 300)
            // become [0, 300). The sweep below relies on both lists being sorted and disjoint.
            if (!merged.empty() && r.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, r.second);
            } else {
                merged.push_back(r);
            }
        }
        list.swap(merged);
    };
    normalise(own);
    normalise(foreign);
    range_list out;
    for (const auto& r : own) {
        // The cursor marks the first byte not yet given out or cut away. With own [0, 300) and
        // foreign [120, 160) it emits [0, 120), jumps to 160 and emits [160, 300).
        size_t cursor = r.first;
        for (const auto& f : foreign) {
            if (!(cursor < f.second && f.first < r.second)) continue;
            if (cursor < f.first) out.emplace_back(cursor, f.first);
            cursor = std::max(cursor, f.second);
        }
        if (cursor < r.second) out.emplace_back(cursor, r.second);
    }
    return out;
}

// ---- loading data ----

bool murel_model_loader::load_all_data(ovra_context* ctx, const std::vector<ovra_backend_buffer_t>& bufs,
                                       murel_mlocks* lmlocks, murel_progress_callback progress_callback,
                                       void* progress_callback_user_data) {
    if (size_data == 0) OVRA_ABORT("OVRA_ASSERT(%s) failed", "size_data != 0 && \"call init_mappings() first\"");

    size_t max_alignment = 1;
    for (const auto& f : files) max_alignment = std::max(max_alignment, f->get_alignment());
    // Aligning the start of a buffer costs up to a - 1 bytes, and the two extra units cover that.
    // With an alignment of 4096 and the worst shift of 4095, 64 MiB + 4096 bytes of whole units
    // remain.
    const size_t staging_size = max_alignment == 1 ? 1024 * 1024 : 64 * 1024 * 1024 + 2 * max_alignment;

    // Asynchronous uploads through pinned buffers, when the target device allows them.
    std::unique_ptr<upload_ring> ring;
    // Every early return leaves ring null, which is not an error: device tensors then go through
    // the staging buffer. The ring is also skipped when tensors are checked, since that path does
    // not validate the data it sends.
    [&] {
        const char* fn = "load_all_data";
        if (mapping_enabled || check_tensors) return;
        if (bufs.empty() || bufs.front() == nullptr) {
            MUREL_LOG_DEBUG("%s: no buffer found for async uploads\n", fn);
            return;
        }
        ovra_backend_buffer_type_t buft = ovra_backend_buffer_get_type(bufs.front());
        ovra_backend_dev_t dev = ovra_backend_buft_get_device(buft);
        if (dev == nullptr) {
            MUREL_LOG_DEBUG("%s: no device found for buffer type %s for async uploads\n", fn,
                            ovra_backend_buft_name(buft));
            return;
        }
        if (buft != ovra_backend_dev_buffer_type(dev)) {
            MUREL_LOG_DEBUG("%s: buffer type %s is not the default buffer type for device %s for async uploads\n",
                            fn, ovra_backend_buft_name(buft), ovra_backend_dev_name(dev));
            return;
        }
        ovra_backend_dev_props props = {};
        ovra_backend_dev_get_props(dev, &props);
        if (!props.caps.async || !props.caps.host_buffer || !props.caps.events) {
            MUREL_LOG_DEBUG("%s: device %s does not support async, host buffers or events\n", fn,
                            ovra_backend_dev_name(dev));
            return;
        }
        ovra_backend_buffer_type_t host_buft = ovra_backend_dev_host_buffer_type(dev);
        if (host_buft == nullptr) {
            MUREL_LOG_DEBUG("%s: no host buffer type found for device %s\n", fn, ovra_backend_dev_name(dev));
            return;
        }
        std::unique_ptr<upload_ring> r(new upload_ring());
        for (size_t k = 0; k < N_UPLOAD_BUFFERS; ++k) {
            ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(host_buft, staging_size);
            if (buf == nullptr) {
                MUREL_LOG_DEBUG("%s: failed to allocate host buffer for async uploads for device %s\n", fn,
                                ovra_backend_dev_name(dev));
                return;
            }
            r->buffers.push_back(buf);
            r->bases.push_back(static_cast<uint8_t*>(ovra_backend_buffer_get_base(buf)));
            ovra_backend_event_t event = ovra_backend_event_new(dev);
            if (event == nullptr) {
                MUREL_LOG_DEBUG("%s: failed to create event for async uploads for device %s\n", fn,
                                ovra_backend_dev_name(dev));
                return;
            }
            r->events.push_back(event);
        }
        r->backend = ovra_backend_dev_init(dev, nullptr);
        if (r->backend == nullptr) {
            MUREL_LOG_DEBUG("%s: failed to initialize backend for device %s for async uploads\n", fn,
                            ovra_backend_dev_name(dev));
            return;
        }
        MUREL_LOG_DEBUG("%s: using async uploads for device %s, buffer type %s, backend %s\n", fn,
                        ovra_backend_dev_name(dev), ovra_backend_buft_name(buft), ovra_backend_name(r->backend));
        r->buft = buft;
        ring = std::move(r);
    }();

    std::vector<ovra_tensor*> tensors;
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t != nullptr; t = ovra_get_next_tensor(ctx, t)) {
        tensors.push_back(t);
    }
    if (!mapping_enabled) {
        auto in_device = [](const ovra_tensor* t) { return t->buffer != nullptr && !ovra_backend_buffer_is_host(t->buffer); };
        // Device tensors come first, largest first, which lets the staging buffer be reused for
        // the smaller ones that follow. Host tensors compare as equal, so the stable sort keeps
        // their original order.
        std::stable_sort(tensors.begin(), tensors.end(), [&](const ovra_tensor* a, const ovra_tensor* b) {
            const bool da = in_device(a), db = in_device(b);
            if (da != db) return da;
            return da && ovra_nbytes(a) > ovra_nbytes(b);
        });
    }

    buffer_guard staging;
    std::vector<std::future<std::pair<ovra_tensor*, bool>>> validations;
    auto validate_async = [&](ovra_tensor* t, const void* data, size_t n) {
        validations.push_back(std::async(std::launch::async, [t, data, n] {
            return std::make_pair(t, ovra_validate_row_data(t->type, data, n));
        }));
    };
    // Tasks read tensor bytes: they finish before anything those bytes live in goes away.
    struct task_waiter {
        std::vector<std::future<std::pair<ovra_tensor*, bool>>>& tasks;
        ~task_waiter() {
            for (auto& task : tasks) {
                if (task.valid()) task.wait();
            }
        }
    } waiter{validations};

    for (ovra_tensor* cur : tensors) {
        const murel_weight_ref* w = get_weight(ovra_get_name(cur));
        // A tensor with no entry in the index has no file data, so it is left untouched and adds
        // nothing to progress.
        if (w == nullptr) continue;
        if (progress_callback != nullptr &&
            !progress_callback(static_cast<float>(static_cast<double>(size_loaded) / static_cast<double>(size_data)),
                               progress_callback_user_data)) {
            return false;
        }
        const size_t n = ovra_nbytes(cur);
        const uint64_t offset = w->data_offset;
        murel_file* file = files.at(w->file_index).get();
        // The index checked the descriptor's range; the created tensor must not read further.
        if (offset > file->size() || n > file->size() - offset) {
            throw std::runtime_error(murel_format(
                "tensor '%s' data is not within the file bounds, model is corrupted or incomplete", ovra_get_name(cur)));
        }

        if (mapping_enabled || lazy_reads.contains(cur)) {
            const murel_mmap& mapping = *mappings.at(w->file_index);
            uint8_t* addr = static_cast<uint8_t*>(mapping.base()) + offset;
            ovra_backend_buffer_t buf_mmap = nullptr;
            // Looks for a buffer that covers the tensor's whole range inside the mapping, which
            // means it was made over the mapped file. A null entry is skipped.
            for (ovra_backend_buffer_t buf : bufs) {
                if (buf == nullptr) continue;
                uint8_t* base = static_cast<uint8_t*>(ovra_backend_buffer_get_base(buf));
                if (base != nullptr && addr >= base && addr + n <= base + ovra_backend_buffer_get_size(buf)) {
                    buf_mmap = buf;
                    break;
                }
            }
            if (check_tensors) validate_async(cur, addr, n);
            // A tensor that already has storage is filled by copying from the mapping. One without
            // storage is placed directly at its mapped address, which needs a buffer over the
            // mapping; with neither, there is nowhere to put the data.
            if (buf_mmap == nullptr || cur->data != nullptr) {
                if (buf_mmap == nullptr && cur->data == nullptr) {
                    OVRA_ABORT("OVRA_ASSERT(%s) failed", "buf_mmap || cur->data");
                }
                ovra_backend_tensor_set(cur, addr, 0, n);
            } else {
                if (ovra_backend_tensor_alloc(buf_mmap, cur, addr) != OVRA_EXIT_SUCCESS) {
                    throw std::runtime_error(murel_format("failed to place tensor '%s'", ovra_get_name(cur)));
                }
                // Lazy tensors are not locked, because locking would pull their pages into memory
                // at once.
                if (lmlocks != nullptr && !lazy_reads.contains(cur)) lmlocks->at(w->file_index)->extend_to(offset + n);
                auto& span = mapping_spans.at(w->file_index);
                // Only tensors that live in the mapping widen the span. Copied ones no longer need
                // their pages, so these may be released at the end.
                span.first = std::min<uint64_t>(span.first, offset);
                span.second = std::max<uint64_t>(span.second, offset + n);
            }
        } else if (cur->buffer == nullptr || ovra_backend_buffer_is_host(cur->buffer)) {
            OVRA_ASSERT(cur->data != nullptr);
            file->seek(offset, SEEK_SET);
            file->read_raw(cur->data, n);
            // The read has finished by now, so the task sees complete data, and the tensor's own
            // memory is not reused by later iterations.
            if (check_tensors) validate_async(cur, cur->data, n);
        } else if (ring && ovra_backend_buffer_get_type(cur->buffer) == ring->buft) {
            // Other buffer types (a repacking one among them) take whole tensors only.
            const size_t a = file->get_alignment();
            // Reads begin and end on alignment units, so bytes around the tensor come along. With
            // offset 10000, n 5000 and alignment 4096: start is 8192, lead 1808 and end 16384, so
            // 8192 bytes are read and 1808 to 6808 are the tensor's.
            const size_t start = offset / a * a;
            const size_t lead = offset - start;
            const size_t end = round_up(offset + n, a);
            file->seek(start, SEEK_SET);
            size_t read = 0;
            size_t tensor_off = 0;
            while (read < end - start) {
                const size_t k = ring->next;
                // Waits until the last upload out of this buffer is done; filling it earlier would
                // overwrite bytes still being sent.
                ovra_backend_event_synchronize(ring->events[k]);
                uint8_t* base = ring->bases[k];
                uint8_t* dest = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(base), a));
                // Keep each transfer a whole number of alignment units for the direct path.
                const size_t room = (staging_size - static_cast<size_t>(dest - base)) / a * a;
                const size_t want = std::min(end - start - read, room);
                const size_t before = file->tell();
                file->read_raw_unsafe(dest, want);
                // The position difference gives the bytes really read, which can be fewer than
                // requested, as when the rounded end lies past the end of the file. Reading
                // nothing is an error, as the loop would otherwise never finish.
                const size_t got = file->tell() - before;
                if (got == 0) throw std::runtime_error("unexpectedly reached end of file");
                const size_t piece_begin = start + read;  // file offset of dest[0]
                // Skips the bytes before the tensor, which concern the first piece, or several if
                // reads come back shorter than lead. In that case copy_from exceeds copy_to and
                // nothing is sent.
                const size_t copy_from = read < lead ? lead - read : 0;
                const size_t copy_to = std::min(got, offset + n - piece_begin);
                if (copy_to > copy_from) {
                    ovra_backend_tensor_set_async(ring->backend, cur, dest + copy_from, tensor_off, copy_to - copy_from);
                    tensor_off += copy_to - copy_from;
                }
                // Recorded even if nothing was copied, so the wait at the top of the loop holds
                // for every slot. It must follow the upload, since it marks that upload's
                // completion.
                ovra_backend_event_record(ring->events[k], ring->backend);
                read += got;
                ring->next = (k + 1) % N_UPLOAD_BUFFERS;
                // Stops once the tensor is complete, as the padding up to the rounded end may not
                // exist at the end of the file.
                if (tensor_off == n) break;
            }
        } else {
            const size_t a = file->get_alignment();
            const size_t start = offset / a * a;
            const size_t lead = offset - start;
            const size_t total = round_up(lead + n, a);
            // The extra a - 1 bytes allow the start to be moved up to an aligned address. For the
            // 6808 bytes of lead and data with alignment 4096, total is 8192 and need is 12287.
            const size_t need = total + a - 1;
            const size_t have = staging.buffer ? ovra_backend_buffer_get_size(staging.buffer) : 0;
            // Reuses the buffer unless it is too small or more than twice the need, so one large
            // tensor does not hold memory for all the small ones after it. A buffer of 100 units
            // serves a need of 60, but is replaced for a need of 40.
            if (staging.buffer == nullptr || have < need || have > 2 * need) {
                ovra_backend_buffer_free(staging.buffer);
                staging.buffer = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), need);
                if (staging.buffer == nullptr) {
                    throw std::runtime_error(murel_format("failed to allocate a %zu-byte staging buffer", need));
                }
            }
            uint8_t* base = static_cast<uint8_t*>(ovra_backend_buffer_get_base(staging.buffer));
            uint8_t* dest = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(base), a));
            file->seek(start, SEEK_SET);
            file->read_raw_unsafe(dest, total);
            ovra_backend_tensor_set(cur, dest + lead, 0, n);
            // Checked on the spot and not in a task, because the next tensor may overwrite or free
            // the staging buffer.
            if (check_tensors && !ovra_validate_row_data(cur->type, dest + lead, n)) {
                throw std::runtime_error(murel_format("tensor '%s' has invalid data", ovra_get_name(cur)));
            }
        }
        size_loaded += n;
    }

    // The ring's destructor waits for its events, so uploads have finished before completion is
    // reported below.
    ring.reset();

    bool all_valid = true;
    // Collects every result before throwing, so that the log names all the bad tensors and not
    // just the first.
    for (auto& task : validations) {
        const auto result = task.get();
        if (!result.second) {
            MUREL_LOG_ERROR("%s: tensor '%s' has invalid data\n", __func__, ovra_get_name(result.first));
            all_valid = false;
        }
    }
    if (!all_valid) throw std::runtime_error("found tensors with invalid data");

    // True once the contexts loaded so far cover the whole total, so earlier calls neither trim
    // the mappings nor report completion.
    if (size_loaded >= size_data) {
        if (mapping_enabled) {
            for (size_t i = 0; i < mappings.size(); ++i) {
                const auto& span = mapping_spans[i];
                // Gives back the parts before and after the span in use. If no tensor was placed
                // in a file, the span is still (size, 0): the first call releases the whole
                // mapping and the test on the second end prevents a second release.
                mappings[i]->release_range(0, span.first);
                if (span.second != 0) mappings[i]->release_range(span.second, mappings[i]->size());
            }
        }
        if (progress_callback != nullptr) {
            // Freed before the callback runs, so the staging memory is not held during whatever
            // the callback does.
            ovra_backend_buffer_free(staging.buffer);
            staging.buffer = nullptr;
            // The callback's last answer becomes the result, so it can still return false after
            // all the data has been loaded.
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}
