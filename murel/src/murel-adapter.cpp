/*
 * Loads LoRA adapters from a file and keeps control vectors, two kinds of small tensors laid over
 * a loaded model's weights and activations. Loading a LoRA runs in stages: parse and check the
 * metadata, pair the a and b tensors, check them against the base model, allocate device memory,
 * and copy the data in. A model keeps a set of its adapters, which freeing one adapter and freeing
 * the model both have to keep in step. Control vectors are allocated on first use and added to a
 * layer's tensor while a graph is built.
 */
#include "murel-adapter.h"

#include "murel-arch.h"
#include "murel-impl.h"
#include "murel-mmap.h"
#include "murel-model-impl.h"
#include "murel-model.h"

#include "okto.h"
#include "ovra-platform.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

// ---- LoRA adapters ----

murel_adapter_lora::~murel_adapter_lora() {
    for (ovra_backend_buffer_t b : bufs) ovra_backend_buffer_free(b);
    for (ovra_context* c : ctxs) ovra_free(c);
}

// Looks a base weight up by tensor name, so the match rests on the name that the adapter file
// carries. The pointer leads into ab_map and dies with the adapter; null means that this adapter
// leaves the weight alone.
murel_adapter_lora_weight* murel_adapter_lora::get_weight(const ovra_tensor* w) {
    auto it = ab_map.find(w->name);
    return it == ab_map.end() ? nullptr : &it->second;
}

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A missing key yields an empty string, which then fails the comparison with 'adapter' or 'lora'
// in the loader.
std::string kv_string(const okto_context* ctx, const char* key) {
    const int64_t id = okto_find_key(ctx, key);
    if (id < 0) return "";
    // a non-string value is still a value; compare its text
    if (okto_get_kv_type(ctx, id) != OKTO_TYPE_STRING) return okto_kv_to_str(ctx, id);
    return okto_get_val_str(ctx, id);
}

// Frees the parsed file and its tensor headers on every way out of the loader, including a throw.
struct okto_holder {
    okto_context* ctx = nullptr;
    ovra_context* tensors = nullptr;
    ~okto_holder() {
        if (ctx) okto_free(ctx);
        if (tensors) ovra_free(tensors);
    }
};

bool same_outer_dims(const ovra_tensor* f, const ovra_tensor* w) { return f->ne[2] == w->ne[2] && f->ne[3] == w->ne[3]; }

}  // namespace

// Fills adapter from the file or throws. What it has already allocated hangs on adapter.ctxs and
// adapter.bufs, so the caller cleans up a failed load by deleting the adapter.
void murel_adapter_lora_init_impl(murel_model& model, FILE* file, murel_adapter_lora& adapter) {
    static const char* fn = "murel_adapter_lora_init_impl";

    okto_holder parsed;
    // The first member asks for tensor headers without data; load reads the data later straight
    // from the file.
    okto_init_params params = {true, &parsed.tensors};
    parsed.ctx = okto_init_from_file_impl(file, params);
    if (parsed.ctx == nullptr) throw std::runtime_error("failed to load lora adapter from file");
    std::unique_ptr<murel_file> mfile = murel_file_from_fp(file);
    const okto_context* octx = parsed.ctx;

    MUREL_LOG_INFO("%s: Dumping metadata keys/values.\n", fn);
    const int64_t n_kv = okto_get_n_kv(octx);
    for (int64_t i = 0; i < n_kv; i++) {
        const okto_type type = okto_get_kv_type(octx, i);
        const char* tname = okto_type_name(type);
        std::string type_text = tname ? tname : "?";
        if (type == OKTO_TYPE_ARRAY) {
            const char* ename = okto_type_name(okto_get_arr_type(octx, i));
            type_text = murel_format("%s[%s,%zu]", type_text.c_str(), ename ? ename : "?", okto_get_arr_n(octx, i));
        }
        const char* key = okto_get_key(octx, i);
        // The full text is kept for murel_adapter_meta_val_str, but arrays are left out; the
        // shortened text below is for the log.
        if (type != OKTO_TYPE_ARRAY) adapter.metadata[key] = okto_kv_to_str(octx, i);
        std::string value = okto_kv_to_str(octx, i, 40);
        if (value.size() > 40) value = value.substr(0, 37) + "...";
        std::string shown;
        for (char c : value) {
            if (c == '\n') {
                shown += "\\n";
            } else {
                shown += c;
            }
        }
        MUREL_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", fn, int(i), key, type_text.c_str(), shown.c_str());
    }

    const std::string general_type = kv_string(octx, "general.type");
    if (general_type != "adapter") throw std::runtime_error("expect general.type to be 'adapter', but got: " + general_type);

    const std::string arch_name = kv_string(octx, "general.architecture");
    if (llm_arch_from_string(arch_name) != model.arch) throw std::runtime_error("model arch and LoRA arch mismatch");

    const std::string adapter_type = kv_string(octx, "adapter.type");
    if (adapter_type != "lora") throw std::runtime_error("expect adapter.type to be 'lora', but got: " + adapter_type);

    {
        const int64_t id = okto_find_key(octx, "adapter.lora.alpha");
        if (id >= 0) {
            // a value of another type would end the process in the reader
            if (okto_get_kv_type(octx, id) != OKTO_TYPE_FLOAT32)
                throw std::runtime_error("invalid okto type for adapter.lora.alpha");
            adapter.alpha = okto_get_val_f32(octx, id);
        }
    }
    {
        const char* key = "adapter.alora.invocation_tokens";
        const int64_t id = okto_find_key(octx, key);
        if (id >= 0) {
            if (okto_get_kv_type(octx, id) != OKTO_TYPE_ARRAY)
                throw std::runtime_error(std::string("invalid okto type for ") + key);
            if (okto_get_arr_type(octx, id) != OKTO_TYPE_UINT32)
                throw std::runtime_error(std::string("invalid okto element type for ") + key);
            const size_t n = okto_get_arr_n(octx, id);
            const uint32_t* data = static_cast<const uint32_t*>(okto_get_arr_data(octx, id));
            adapter.alora_invocation_tokens.assign(data, data + n);
        }
    }

    // Keyed by base tensor name: 'blk.0.attn_q.weight.lora_a' loses its 7-character suffix and
    // meets its partner under 'blk.0.attn_q.weight'. A half that does not turn up stays null and
    // is refused below.
    std::map<std::string, murel_adapter_lora_weight> pairs;
    for (ovra_tensor* t = ovra_get_first_tensor(parsed.tensors); t; t = ovra_get_next_tensor(parsed.tensors, t)) {
        const std::string name = t->name;
        if (ends_with(name, ".lora_a")) {
            pairs[name.substr(0, name.size() - 7)].a = t;
        } else if (ends_with(name, ".lora_b")) {
            pairs[name.substr(0, name.size() - 7)].b = t;
        } else if (ends_with(name, "_norm.weight")) {
            continue;
        } else {
            throw std::runtime_error("LoRA tensor '" + name + "' has unexpected suffix");
        }
    }

    ovra_backend_dev_t cpu_dev = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev == nullptr) throw std::runtime_error(murel_format("%s: no CPU backend found", fn));
    std::vector<ovra_backend_buffer_type_t> extra_bufts;
    {
        using get_extra_bufts_t = ovra_backend_buffer_type_t* (*)(ovra_backend_dev_t);
        // An optional entry point: a null result leaves extra_bufts empty, and the fallback below
        // does not trigger.
        auto get_extra = reinterpret_cast<get_extra_bufts_t>(
            ovra_backend_reg_get_proc_address(ovra_backend_dev_backend_reg(cpu_dev), "ovra_backend_dev_get_extra_bufts"));
        if (get_extra) {
            for (ovra_backend_buffer_type_t* p = get_extra(cpu_dev); p && *p; ++p) extra_bufts.push_back(*p);
        }
    }

    std::map<ovra_backend_buffer_type_t, ovra_context*> ctx_map;
    const size_t n_file_tensors = size_t(okto_get_n_tensors(octx));
    // Creates one context per buffer type, because a context is later allocated as a whole in one
    // type. It holds headers only and has room for all tensors of the file, so it suffices even if
    // they all land in one type. The context goes to adapter.ctxs at once so that a later throw
    // does not leak it.
    auto ctx_for = [&](ovra_backend_buffer_type_t buft) {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) return it->second;
        ovra_init_params p = {(n_file_tensors + 1) * ovra_tensor_overhead(), nullptr, true};
        ovra_context* c = ovra_init(p);
        if (!c) throw std::runtime_error("failed to create the adapter's tensor context");
        adapter.ctxs.push_back(c);
        ctx_map[buft] = c;
        return c;
    };

    const std::string bad_shape = "' has incorrect shape (hint: maybe wrong base model?)";
    for (auto& kv : pairs) {
        const std::string& name = kv.first;
        const murel_adapter_lora_weight& w = kv.second;
        if (w.a == nullptr || w.b == nullptr)
            throw std::runtime_error("LoRA tensor pair for '" + name + "' is missing one component");
        const ovra_tensor* base = model.get_tensor(name.c_str());
        if (base == nullptr)
            throw std::runtime_error("LoRA tensor '" + name + "' does not exist in base model (hint: maybe wrong base model?)");
        if (model.hadamard.inverse.count(name))
            throw std::runtime_error("LoRA tensor '" + name +
                                     "' targets a prism.hadamard latent lookup table, which is not supported");

        if (base->buffer == nullptr)
            throw std::runtime_error("LoRA tensor '" + name + "' has a base weight without data");
        // The pair goes where its base weight lives, except for the CPU's extra buffer types,
        // which are replaced by the plain CPU type.
        ovra_backend_buffer_type_t buft = ovra_backend_buffer_get_type(base->buffer);
        for (ovra_backend_buffer_type_t e : extra_bufts) {
            if (e == buft) {
                MUREL_LOG_WARN("%s: lora for '%s' cannot use buft '%s', fallback to CPU\n", fn, name.c_str(),
                               ovra_backend_buft_name(buft));
                buft = ovra_backend_dev_buffer_type(cpu_dev);
                break;
            }
        }
        MUREL_LOG_DEBUG("%s: lora for '%s' -> '%s'\n", fn, name.c_str(), ovra_backend_buft_name(buft));
        ovra_context* dev_ctx = ctx_for(buft);

        if (ends_with(name, "token_embd.weight")) {
            // rows of a are gathered by token id: a [r, n_vocab], b [r, n_embd]
            if (base->ne[0] != w.b->ne[1] || base->ne[1] != w.a->ne[1] || w.a->ne[0] != w.b->ne[0] ||
                w.a->ne[2] != 1 || w.a->ne[3] != 1 || w.b->ne[2] != 1 || w.b->ne[3] != 1)
                throw std::runtime_error("tensor '" + name + bad_shape);
        } else {
            // outer dimensions too: a product over mismatched expert counts cannot be built
            if (base->ne[0] != w.a->ne[0] || base->ne[1] != w.b->ne[1] || !same_outer_dims(w.a, base) ||
                !same_outer_dims(w.b, base))
                throw std::runtime_error("tensor '" + name + bad_shape);
            // Both halves must agree on the rank. For a base of [4096, 1024] and rank 8, a is
            // [4096, 8] and b is [8, 1024].
            if (w.a->ne[1] != w.b->ne[0])
                throw std::runtime_error(
                    "lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)");
        }

        // These are headers with the file tensor's type and shape; storage comes from the
        // allocation loop below and data from load.
        ovra_tensor* a = ovra_dup_tensor(dev_ctx, w.a);
        ovra_tensor* b = ovra_dup_tensor(dev_ctx, w.b);
        ovra_set_name(a, w.a->name);
        ovra_set_name(b, w.b->name);
        adapter.ab_map[name] = {a, b};
    }

    for (auto& cb : ctx_map) {
        ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(cb.second, cb.first);
        if (buf == nullptr) throw std::runtime_error("failed to allocate buffer for lora adapter\n");
        MUREL_LOG_INFO("%s: %10s LoRA buffer size = %8.2f MiB\n", fn, ovra_backend_buffer_name(buf),
                       ovra_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        adapter.bufs.push_back(buf);
    }

    {
        std::vector<uint8_t> read_buf;
        const size_t data_offset = okto_get_data_offset(octx);
        // Copies one tensor from the file to its device twin through a host buffer that is reused.
        // The bounds test subtracts before it adds, so a huge offset cannot wrap: with max 255,
        // data_offset 100 and rel 200, 200 > 155 stops it before the sum is formed.
        auto load = [&](ovra_tensor* orig, ovra_tensor* dev) {
            const int64_t id = okto_find_tensor(octx, orig->name);
            const size_t rel = size_t(okto_get_tensor_offset(octx, id));
            const size_t size = ovra_nbytes(orig);
            const size_t max = std::numeric_limits<size_t>::max();
            if (rel > max - data_offset || data_offset + rel > max - size ||
                data_offset + rel + size > mfile->size())
                throw std::runtime_error(murel_format(
                    "LoRA tensor '%s' data is not within the file bounds, file is corrupted or incomplete", orig->name));
            read_buf.resize(size);
            mfile->seek(data_offset + rel, SEEK_SET);
            mfile->read_raw(read_buf.data(), size);
            ovra_backend_tensor_set(dev, read_buf.data(), 0, size);
        };
        for (auto& kv : adapter.ab_map) {
            const murel_adapter_lora_weight& orig = pairs.at(kv.first);
            load(orig.a, kv.second.a);
            load(orig.b, kv.second.b);
        }
    }

    // Registered last, so a load that throws leaves no pointer in the set to an adapter that the
    // caller deletes.
    model.loras.insert(&adapter);
    MUREL_LOG_INFO("%s: loaded %zu tensors from lora file\n", fn, adapter.ab_map.size() * 2);
}

// Turns the loader's exceptions into a log line and null. Closing the file is left to the caller,
// as murel_adapter_lora_init does.
murel_adapter_lora* murel_adapter_lora_init_from_file_ptr(murel_model* model, FILE* file) {
    if (file == nullptr) {
        MUREL_LOG_ERROR("%s: file is NULL\n", "murel_adapter_lora_init_from_file_ptr");
        return nullptr;
    }
    if (model == nullptr) {
        MUREL_LOG_ERROR("%s: model is NULL\n", "murel_adapter_lora_init_from_file_ptr");
        return nullptr;
    }
    murel_adapter_lora* adapter = nullptr;
    try {
        adapter = new murel_adapter_lora(model);
        murel_adapter_lora_init_impl(*model, file, *adapter);
        return adapter;
    } catch (const std::exception& e) {
        MUREL_LOG_ERROR("%s: failed to apply lora adapter: %s\n", "murel_adapter_lora_init_from_file_ptr", e.what());
        // The pointer is still null if creating the adapter itself threw, and deleting null does
        // nothing.
        delete adapter;
        return nullptr;
    }
}

murel_adapter_lora* murel_adapter_lora_init(murel_model* model, const char* path_lora) {
    MUREL_LOG_INFO("%s: loading lora adapter from '%s' ...\n", "murel_adapter_lora_init", path_lora ? path_lora : "");
    if (model == nullptr || path_lora == nullptr) {
        MUREL_LOG_ERROR("%s: no model or no path\n", "murel_adapter_lora_init");
        return nullptr;
    }
    bool not_regular = false;
    FILE* f = ovra_plat_fopen_regular(path_lora, &not_regular);
    if (f == nullptr) {
        MUREL_LOG_ERROR("%s: failed to open '%s': %s\n", "murel_adapter_lora_init", path_lora,
                        not_regular ? "not a regular file" : ovra_plat_last_error_text());
        return nullptr;
    }
    murel_adapter_lora* adapter = murel_adapter_lora_init_from_file_ptr(model, f);
    // After a successful load the tensor data sits in the adapter's own buffers, so the file can
    // be closed on success and failure alike.
    fclose(f);
    return adapter;
}

void murel_adapter_lora_free(murel_adapter_lora* adapter) {
    if (adapter == nullptr) return;
    // Leaving the set first keeps murel_model_free_adapters from deleting the same adapter again.
    if (adapter->model) adapter->model->loras.erase(adapter);
    delete adapter;
}

int32_t murel_adapter_meta_val_str(const murel_adapter_lora* adapter, const char* key, char* buf, size_t buf_size) {
    if (adapter == nullptr || key == nullptr) {
        if (buf && buf_size > 0) buf[0] = '\0';
        return -1;
    }
    auto it = adapter->metadata.find(key);
    if (it == adapter->metadata.end()) {
        if (buf && buf_size > 0) buf[0] = '\0';
        return -1;
    }
    // snprintf returns the full length even when it cuts the text: a value 'lora' with buf_size 3
    // writes 'lo' and returns 4, so a caller can detect truncation or measure with buf_size 0.
    return snprintf(buf, buf_size, "%s", it->second.c_str());
}

void murel_model_free_adapters(murel_model& model) {
    // One at a time out of the set, without a copy of it: this runs in the
    // model's destructor, where an allocation that fails would end the process.
    while (!model.loras.empty()) {
        murel_adapter_lora* a = *model.loras.begin();
        model.loras.erase(model.loras.begin());
        a->model = nullptr;
        delete a;
    }
}

// ---- control vectors ----

murel_adapter_cvec::~murel_adapter_cvec() {
    for (ovra_backend_buffer_t b : bufs) ovra_backend_buffer_free(b);
    for (ovra_context* c : ctxs) ovra_free(c);
}

// Creates one zeroed vector per layer from 1 to n_layer - 1, in the buffer type chosen for that
// layer, and runs once for an object. On false some tensors exist without storage, which is why
// apply tests storage_ok.
bool murel_adapter_cvec::init(const murel_model& model) {
    OVRA_ASSERT(tensors.empty());
    OVRA_ASSERT(ctxs.empty());
    OVRA_ASSERT(bufs.empty());

    const int n_layer = int(model.hparams.n_layer());
    std::map<ovra_backend_buffer_type_t, ovra_context*> ctx_map;
    // Layer 0 gets no vector; the null slot lets tensors be indexed by layer number.
    tensors.push_back(nullptr);
    for (int il = 1; il < n_layer; il++) {
        ovra_backend_buffer_type_t buft = model.select_buft(il);
        ovra_context*& c = ctx_map[buft];
        if (c == nullptr) {
            ovra_init_params p = {size_t(n_layer) * ovra_tensor_overhead(), nullptr, true};
            c = ovra_init(p);
            if (!c) throw std::runtime_error("failed to create the control vector's tensor context");
            ctxs.push_back(c);
        }
        tensors.push_back(ovra_new_tensor_1d(c, OVRA_TYPE_F32, model.hparams.n_embd));
    }
    for (auto& cb : ctx_map) {
        ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(cb.second, cb.first);
        if (buf == nullptr) {
            MUREL_LOG_ERROR("%s: failed to allocate buffer for control vector\n", "init");
            return false;
        }
        // Zeros make a layer that apply has not filled add nothing.
        ovra_backend_buffer_clear(buf, 0);
        bufs.push_back(buf);
    }
    storage_ok = true;
    return true;
}

// Sets or switches off the control vector. data holds n_embd floats per layer starting with layer
// 1, and both ends of il_start to il_end are included. Tensors are created at the first call with
// data and reused after that.
bool murel_adapter_cvec::apply(const murel_model& model, const float* data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end) {
    if (data == nullptr) {
        // An end of -1 makes tensor_for return null for every layer; the tensors stay allocated
        // for a later call.
        layer_start = -1;
        layer_end = -1;
        return true;
    }
    if (n_embd != int32_t(model.hparams.n_embd)) {
        MUREL_LOG_ERROR("%s: control vector n_embd does not match model\n", "apply");
        return false;
    }
    if (tensors.empty() && !init(model)) return false;
    // an earlier failed allocation left tensors without storage: refuse, never write into them
    if (!storage_ok) {
        MUREL_LOG_ERROR("%s: failed to allocate buffer for control vector\n", "apply");
        return false;
    }
    layer_start = il_start;
    layer_end = il_end;
    const int n_layer = int(model.hparams.n_layer());
    for (int il = 1; il < n_layer; il++) {
        // Layer 1 starts at 0. With n_embd = 4, layer 3 starts at 8 and needs len >= 12; a layer
        // whose slice is not fully there keeps its present contents.
        const size_t off = size_t(n_embd) * size_t(il - 1);
        if (len >= off + size_t(n_embd)) {
            ovra_backend_tensor_set(tensors[il], data + off, 0, size_t(n_embd) * sizeof(float));
        }
    }
    return true;
}

ovra_tensor* murel_adapter_cvec::tensor_for(int il) const {
    // Null covers layers outside the range, layer 0 and an object that has no tensors yet, so
    // graph code can ask for any il.
    if (il < 0 || il < layer_start || il > layer_end || size_t(il) >= tensors.size()) return nullptr;
    return tensors[il];
}

// Returns cur itself when the layer has no vector, which adds no node to the graph.
ovra_tensor* murel_adapter_cvec::apply_to(ovra_context* ctx, ovra_tensor* cur, int il) const {
    ovra_tensor* layer_dir = tensor_for(il);
    if (layer_dir != nullptr) cur = ovra_add(ctx, cur, layer_dir);
    return cur;
}
