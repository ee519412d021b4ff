// KV cache construction, memory contexts, sequence edits and micro-batch
// placement.
#include "murel-kv-cache.h"

#include "murel-cparams.h"
#include "murel-impl.h"
#include "murel-model.h"

#include "ovra-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

// Builds the K/V tensors of a cache and keeps the table that says which position and which
// sequences each cell holds. A batch is split into micro-batches, and prepare() tries out their
// placement on the real cells and rolls it back; the context it leads to then repeats the
// placement for one micro-batch at a time through apply() and next(). Sequence edits change the
// cell table at once but leave tensor work pending, as shifts in the cells and as recorded stream
// copies, until an update context is applied. Caches may share the cells of a source cache, in
// which case edits and placement leave them to the source.
bool murel_kv_is_masked_swa(uint32_t n_swa, int32_t swa_type, murel_pos p0, murel_pos p1) {
    switch (swa_type) {
        case MUREL_SWA_TYPE_STANDARD:
            // With n_swa = 4 and p1 = 10, position 6 is masked (10 - 6 >= 4) and position 7 is
            // still visible.
            return p1 - p0 >= int32_t(n_swa);
        case MUREL_SWA_TYPE_CHUNKED:
            // Guards the division below; a window of 0 masks nothing here.
            if (n_swa == 0) return false;
            // Masks what lies before the chunk that holds p1: with n_swa = 4 and p1 = 10 the chunk
            // starts at 8, so 7 is masked and 8 is not.
            return p0 < int32_t((uint32_t(p1) / n_swa) * n_swa);
        case MUREL_SWA_TYPE_SYMMETRIC: {
            // The window reaches half to both sides, rounded down: n_swa = 5 leaves p1 - 2 to p1 +
            // 2 visible.
            const int32_t half = int32_t(n_swa / 2);
            return p1 - p0 < -half || p1 - p0 > half;
        }
        default:
            return false;
    }
}

// Fills t with a scaled Hadamard matrix, which is symmetric and its own inverse;
// build_rope_shift() relies on that to undo and redo the rotation with one matrix. The side n must
// be a power of two, since the doubling writes up to index 2d - 1, and t->data must point to
// memory the host can write.
void murel_kv_fill_rotation(ovra_tensor* t) {
    const int64_t n = t->ne[0];
    OVRA_ASSERT(t->ne[1] == n);
    std::vector<float> h(size_t(n * n), 0.0f);
    // Scaling by 1 / sqrt(n) makes the rows unit length, for example 0.125 for n = 64. Every later
    // entry is this value or its negative.
    h[0] = 1.0f / std::sqrt(float(n));
    for (int64_t d = 1; d < n; d *= 2) {
        for (int64_t i = 0; i < d; i++) {
            for (int64_t j = 0; j < d; j++) {
                const float x = h[size_t(i * n + j)];
                // Each pass copies the d by d corner to the right and below, and negated to the
                // diagonal, so the filled block grows from 1 to 2 to 4 until it reaches n.
                h[size_t(i * n + j + d)] = x;
                h[size_t((i + d) * n + j)] = x;
                h[size_t((i + d) * n + j + d)] = -x;
            }
        }
    }
    if (t->type == OVRA_TYPE_F32) {
        std::memcpy(t->data, h.data(), h.size() * sizeof(float));
    } else {
        ovra_quantize_chunk(t->type, h.data(), t->data, 0, 1, n * n, nullptr);
    }
}

static int env_int(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and one that does not start with a number both read as 0.
    return v ? std::atoi(v) : 0;
}

namespace {
// Orders buffer types by name, not by address, so two handles with the same name share one context
// and the walk over the map has a stable order.
struct buft_name_less {
    bool operator()(ovra_backend_buffer_type_t a, ovra_backend_buffer_type_t b) const {
        return std::strcmp(ovra_backend_buft_name(a), ovra_backend_buft_name(b)) < 0;
    }
};
}  // namespace

// Works in stages that depend on each other: cells and streams first, then one record per layer,
// then the layers that reuse a record, then the buffers, and last the rotation matrices, which are
// placed by looking at the buffers the K and V tensors got. With share_src set, that cache must
// outlive this one, because its cells, tensors and answers are used through a raw pointer.
murel_kv_cache::murel_kv_cache(const murel_model& model, bool no_alloc, const murel_hparams& hparams,
                               ovra_type type_k, ovra_type type_v, bool v_trans, bool offload, bool unified,
                               uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa, int32_t swa_type,
                               murel_kv_cache* share_src, const layer_filter_fn& filter, const layer_reuse_fn& reuse,
                               const layer_share_fn& share, const std::string& name_prefix, bool indexer_rope)
    : model(model),
      hparams(hparams),
      v_trans(v_trans),
      n_seq_max(n_seq_max),
      n_stream(unified ? 1 : n_seq_max),
      n_swa(n_swa),
      indexer_rope(indexer_rope),
      rot_bufs(no_alloc),
      swa_type(swa_type),
      kv_bufs(no_alloc),
      share_src(share_src) {
    const char* fn = "murel_kv_cache";

    if (share_src) {
        v_cells = share_src->v_cells;
        const uint32_t m = share_src->get_size();
        // Cell i has to mean the same row in both caches, so the source's size wins over the
        // requested one.
        if (kv_size != m) {
            MUREL_LOG_WARN("%s: kv_size = %u overridden to %u to match the shared source cache\n", fn, kv_size, m);
            kv_size = m;
        }
    } else {
        v_cells = std::make_shared<std::vector<murel_kv_cells>>();
    }

    OVRA_ASSERT(n_stream == 1 || n_stream == n_seq_max);

    v_heads.assign(n_stream, 0);
    if (share_src) {
        // The source's positions stay: a cache built on shared cells (a draft
        // context) must not wipe what the source holds.
        if (v_cells->size() != n_stream) {
            throw std::runtime_error(murel_format("%s: %u streams requested, the shared source cache has %zu", fn,
                                                  n_stream, v_cells->size()));
        }
    } else {
        v_cells->resize(n_stream);
        for (auto& c : *v_cells) c.resize(kv_size);
    }

    // In a unified cache every sequence maps to stream 0. Otherwise sequence s owns stream s, and
    // the shortened table makes the range checks in the sequence operations refuse ids from
    // n_stream upwards.
    seq_to_stream.assign(MUREL_KV_MAX_SEQ, 0);
    if (n_stream > 1) {
        seq_to_stream.resize(n_stream);
        for (uint32_t s = 0; s < n_stream; s++) seq_to_stream[s] = s;
    }

    // Transposed V uses one index tensor for the layers together, so they need a common width, and
    // the widest layer sets it.
    const uint32_t n_embd_v_max = hparams.n_embd_v_gqa_max();
    if (v_trans && hparams.is_n_embd_v_gqa_variable()) {
        MUREL_LOG_WARN("%s: the V embeddings have different sizes across layers and FA is not enabled - padding V "
                       "cache to %d\n",
                       fn, int(n_embd_v_max));
    }

    // No V tensors are made for such a model; code that walks the records has to expect a null v.
    const bool k_only = hparams.is_mla();

    std::map<ovra_backend_buffer_type_t, ovra_context*, buft_name_less> ctx_map;
    auto ctx_for_buft = [&](ovra_backend_buffer_type_t buft) -> ovra_context* {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) return it->second;
        // Room for the metadata of K, V and one view of each per stream: with 2 streams and 32
        // layers that is 2 * 3 * 32 = 192 tensors. The tensor data is allocated later, by kv_bufs.
        ovra_init_params params = {size_t(2u * (1u + n_stream) * hparams.n_layer_all) * ovra_tensor_overhead(),
                                   nullptr, true};
        ovra_context* ctx = ovra_init(params);
        if (!ctx) return nullptr;
        try {
            ctx_map.emplace(buft, ctx);
        } catch (...) {
            // The guard below frees just what is in the map, so a context that failed to get in
            // must be freed here.
            ovra_free(ctx);
            throw;
        }
        return ctx;
    };
    // Contexts not yet handed to kv_bufs are freed when construction throws.
    struct ctx_guard {
        std::map<ovra_backend_buffer_type_t, ovra_context*, buft_name_less>& m;
        ~ctx_guard() {
            for (auto& p : m) {
                if (p.second) ovra_free(p.second);
            }
        }
    } guard{ctx_map};

    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        if (!hparams.has_own_kv(il)) {
            MUREL_LOG_DEBUG("%s: layer %3d: does not have KV cache\n", fn, int(il));
            continue;
        }
        if (filter && !filter(int32_t(il))) {
            MUREL_LOG_DEBUG("%s: layer %3d: filtered\n", fn, int(il));
            continue;
        }
        if (share && share_src) {
            const int32_t j = share(int32_t(il));
            if (j >= 0) {
                auto it = share_src->map_layer_ids.find(j);
                if (it == share_src->map_layer_ids.end()) {
                    throw std::runtime_error(
                        murel_format("%s: layer %d shares layer %d, which the source cache does not hold", fn,
                                     int(il), int(j)));
                }
                // Copies the record, not the data: the tensors stay in the source's buffers and
                // both caches read and write the same memory. Only the layer number is replaced by
                // this cache's own.
                murel_kv_cache_layer rec = share_src->layers.at(size_t(it->second));
                rec.il = il;
                map_layer_ids[int32_t(il)] = int32_t(layers.size());
                layers.push_back(rec);
                MUREL_LOG_WARN("%s: layer %3d: sharing with layer %d. k = %p, v = %p\n", fn, int(il), int(j),
                               rec.k ? rec.k->data : nullptr, rec.v ? rec.v->data : nullptr);
                continue;
            }
        }

        const int32_t hk = int32_t(hparams.n_embd_head_k(il));
        // Tracks whether the layers agree on a head size: 0 means none seen yet, a positive value
        // is the common size, and -1 means they differ and stays. Sizes 64, 64 give 64, while 64,
        // 128 give -1, which rules out the ordinary rotation further down.
        if (n_embd_head_k_all == 0) {
            n_embd_head_k_all = hk;
        } else if (n_embd_head_k_all > 0 && n_embd_head_k_all != hk) {
            n_embd_head_k_all = -1;
        }
        if (!k_only) {
            const int32_t hv = int32_t(hparams.n_embd_head_v(il));
            if (n_embd_head_v_all == 0) {
                n_embd_head_v_all = hv;
            } else if (n_embd_head_v_all > 0 && n_embd_head_v_all != hv) {
                n_embd_head_v_all = -1;
            }
        }

        ovra_backend_buffer_type_t buft;
        const char* dev_name;
        if (offload) {
            ovra_backend_dev_t dev = model.dev_layer(int(il));
            buft = ovra_backend_dev_buffer_type(dev);
            dev_name = ovra_backend_dev_name(dev);
        } else {
            buft = ovra_backend_cpu_buffer_type();
            dev_name = "CPU";
        }
        MUREL_LOG_DEBUG("%s: layer %3d: dev = %s\n", fn, int(il), dev_name);

        ovra_context* ctx = ctx_for_buft(buft);
        if (!ctx) throw std::runtime_error("failed to create ovra context for kv cache");

        const int64_t n_embd_k = hparams.n_embd_k_gqa(il);
        // Transposed V takes the common width even in narrower layers; cpy_v() fills the
        // difference with zeros.
        const int64_t n_embd_v = v_trans ? n_embd_v_max : hparams.n_embd_v_gqa(il);

        murel_kv_cache_layer rec;
        rec.il = il;
        // Laid out as embedding, cell, stream. The views and row indices in the graph code depend
        // on this order.
        rec.k = ovra_new_tensor_3d(ctx, type_k, n_embd_k, kv_size, n_stream);
        ovra_format_name(rec.k, "cache_%sk_l%d", name_prefix.c_str(), int(il));
        if (!k_only) {
            rec.v = ovra_new_tensor_3d(ctx, type_v, n_embd_v, kv_size, n_stream);
            ovra_format_name(rec.v, "cache_%sv_l%d", name_prefix.c_str(), int(il));
        }
        // One view per stream, used by update() to copy whole streams. A null is stored when there
        // is no V so that the two lists keep the same length.
        for (uint32_t s = 0; s < n_stream; s++) {
            rec.k_stream.push_back(ovra_view_2d(ctx, rec.k, n_embd_k, kv_size, rec.k->nb[1], s * rec.k->nb[2]));
            rec.v_stream.push_back(
                rec.v ? ovra_view_2d(ctx, rec.v, n_embd_v, kv_size, rec.v->nb[1], s * rec.v->nb[2]) : nullptr);
        }
        // The cache may count more layers than the model has records for; the scales are read only
        // where a record exists.
        if (il < model.layers.size()) {
            rec.k_scale = model.layers[il].k_scale;
            rec.v_scale = model.layers[il].v_scale;
        }
        // The index is taken before the push, so it names the record added on the next line.
        map_layer_ids[int32_t(il)] = int32_t(layers.size());
        layers.push_back(rec);
    }

    // A reusing layer gets no tensors; it is pointed at the record of another layer. This has to
    // run after the loop above, because the layer it refers to must already be in the map.
    if (reuse) {
        MUREL_LOG_DEBUG("%s: reusing layers:\n", fn);
        for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
            const int32_t il_reuse = reuse(int32_t(il));
            if (il_reuse < 0) {
                MUREL_LOG_DEBUG("%s: - layer %3d: no reuse\n", fn, int(il));
                continue;
            }
            if (filter && !filter(int32_t(il))) {
                MUREL_LOG_DEBUG("%s: - layer %3d: filtered\n", fn, int(il));
                continue;
            }
            OVRA_ASSERT(map_layer_ids.find(il_reuse) != map_layer_ids.end());
            map_layer_ids[int32_t(il)] = map_layer_ids[il_reuse];
            MUREL_LOG_DEBUG("%s: - layer %3d: reuse layer %d, is_swa = %d\n", fn, int(il), int(il_reuse),
                            hparams.is_swa(il) ? 1 : 0);
        }
    }

    // Turns the collected metadata into one buffer per buffer type. If every layer was filtered
    // out or borrowed from the source, the map is empty and nothing is allocated.
    for (auto& p : ctx_map) {
        ovra_context* ctx = p.second;
        p.second = nullptr;  // kv_bufs owns it from here, also when allocation throws
        ovra_backend_buffer_t buf = kv_bufs.alloc(ctx, p.first, "kv cache");
        MUREL_LOG_INFO("%s: %10s KV buffer size = %8.2f MiB\n", fn, ovra_backend_buffer_name(buf),
                       double(ovra_backend_buffer_get_size(buf)) / (1024.0 * 1024.0));
    }

    size_t size_k = 0, size_v = 0;
    // Counts borrowed records too, so for a cache with shared layers this total can exceed what
    // memory_breakdown() reports for its own buffers.
    for (const auto& l : layers) {
        size_k += ovra_nbytes(l.k);
        if (l.v) size_v += ovra_nbytes(l.v);
    }
    MUREL_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u/%u seqs), K (%s): %7.2f MiB, V (%s): %7.2f "
                   "MiB\n",
                   fn, double(float(size_k + size_v) / (1024.0f * 1024.0f)), kv_size, int(layers.size()), n_seq_max,
                   n_stream, ovra_type_name(type_k), double(float(size_k) / (1024.0f * 1024.0f)),
                   ovra_type_name(type_v), double(float(size_v) / (1024.0f * 1024.0f)));

    if (share_src) {
        // K and V in shared tensors must be rotated in the same way by both caches, so the
        // source's choice is taken over unchanged.
        n_rot_k = share_src->n_rot_k;
        n_rot_v = share_src->n_rot_v;
        n_embd_head_k_all = share_src->n_embd_head_k_all;
        n_embd_head_v_all = share_src->n_embd_head_v_all;
    } else {
        const bool disabled = env_int("MUREL_ATTN_ROT_DISABLE") != 0;
        if (disabled) MUREL_LOG_INFO("%s: attention rotation force disabled (%s)\n", fn, "MUREL_ATTN_ROT_DISABLE");
        // Rotation is meant for quantized K with one head size across the layers, and that size
        // must divide into blocks of 64.
        bool rot_k = !disabled && n_embd_head_k_all > 0 && ovra_is_quantized(type_k) &&
                     hparams.n_layer_all > 0 && hparams.n_embd_head_k(0) % 64 == 0;
        // The indexer cache is the one whose K head (in the hyper-parameters it
        // was given) is the indexer key; the latent key width says nothing about
        // it. The rotation works on blocks of 64, so a smaller head keeps its keys.
        const uint32_t head_k = hparams.n_embd_head_k();
        // This case turns rotation on whatever the K type is, and also when the environment
        // variable disables it for the others.
        if (model.has_mla_indexer() && head_k > 0 && head_k % 64 == 0 && hparams.indexer_head_size == head_k) {
            rot_k = true;
        }
        const bool rot_v = !disabled && n_embd_head_v_all > 0 && ovra_is_quantized(type_v) &&
                           hparams.n_layer_all > 0 && hparams.n_embd_head_v(0) % 64 == 0;
        if (rot_k) {
            n_rot_k = 64;
            // A head size of 0 (no layer of its own) has no largest power of two: keep 64.
            if (n_embd_head_k_all > 0 && n_embd_head_k_all % 128 == 0) {
                // Finds the largest power of two that divides the head size: 512 gives 512, 384
                // gives 128 and 192 stays at 64. The chunks in mul_rot() then fit the head
                // exactly.
                uint32_t p = 128;
                while (uint32_t(n_embd_head_k_all) % (2 * p) == 0) p *= 2;
                n_rot_k = p;
            }
        }
        if (rot_v) n_rot_v = 64;
    }
    MUREL_LOG_INFO("%s: n_rot_k = %u, n_embd_head_k_all = %d\n", fn, n_rot_k, n_embd_head_k_all);
    MUREL_LOG_INFO("%s: n_rot_v = %u, n_embd_head_v_all = %d\n", fn, n_rot_v, n_embd_head_v_all);

    if (n_rot_k != 0 || n_rot_v != 0) {
        const int32_t hmax = std::max(n_embd_head_k_all, n_embd_head_v_all);
        // Prepares a host copy for each power of two from 64 up to the larger head size, because
        // init_rotation() looks matrices up by side length. Heads of 256 give 64, 128 and 256.
        for (int32_t n = 64; n <= hmax; n *= 2) {
            std::vector<float>& m = rot_host[n];
            m.assign(size_t(n) * size_t(n), 0.0f);
            ovra_init_params params = {ovra_tensor_overhead(), nullptr, true};
            ovra_context* tmp = ovra_init(params);
            if (!tmp) throw std::runtime_error("failed to create ovra context for rotation matrices");
            ovra_tensor* t = ovra_new_tensor_2d(tmp, OVRA_TYPE_F32, n, n);
            // The tensor is just a header over the vector's memory, so the values remain in
            // rot_host after the temporary context is freed.
            t->data = m.data();
            murel_kv_fill_rotation(t);
            ovra_free(tmp);
        }
    }

    // Must follow the buffer allocation, since the matrices are placed by the buffer type of each
    // layer's K and V.
    init_rotation(name_prefix);

    debug = env_int("MUREL_KV_CACHE_DEBUG");
}

murel_kv_cache::~murel_kv_cache() = default;

// Gives each layer its own rotation tensors, in the same type of buffer as the K or V they are
// multiplied with, then copies the host matrices into them. It does nothing when rotation is off
// or the cache has no layers.
void murel_kv_cache::init_rotation(const std::string& prefix) {
    if ((n_rot_k == 0 && n_rot_v == 0) || layers.empty()) return;
    std::map<ovra_backend_buffer_type_t, ovra_context*, buft_name_less> ctx_map;
    struct ctx_guard {
        std::map<ovra_backend_buffer_type_t, ovra_context*, buft_name_less>& m;
        ~ctx_guard() {
            for (auto& p : m) {
                if (p.second) ovra_free(p.second);
            }
        }
    } guard{ctx_map};
    auto make = [&](ovra_tensor* src, uint32_t n, const char* kind, uint32_t il) -> ovra_tensor* {
        ovra_backend_buffer_type_t buft = ovra_backend_buffer_get_type(src->buffer);
        auto it = ctx_map.find(buft);
        if (it == ctx_map.end()) {
            // At most one K and one V matrix per layer, hence two headers per record.
            ovra_init_params params = {2 * layers.size() * ovra_tensor_overhead(), nullptr, true};
            ovra_context* ctx = ovra_init(params);
            if (!ctx) throw std::runtime_error("failed to create ovra context for rotation matrices");
            try {
                it = ctx_map.emplace(buft, ctx).first;
            } catch (...) {
                ovra_free(ctx);
                throw;
            }
        }
        ovra_tensor* t = ovra_new_tensor_2d(it->second, OVRA_TYPE_F32, n, n);
        ovra_format_name(t, "cache_%s%s_rot_l%d", prefix.c_str(), kind, int(il));
        return t;
    };
    for (auto& l : layers) {
        if (n_rot_k != 0 && l.k) l.k_rot = make(l.k, n_rot_k, "k", l.il);
        if (n_rot_v != 0 && l.v) l.v_rot = make(l.v, n_rot_v, "v", l.il);
    }
    for (auto& p : ctx_map) {
        ovra_context* ctx = p.second;
        // Clearing the entry first hands the context to rot_bufs, so the guard does not free it a
        // second time if the allocation throws.
        p.second = nullptr;
        ovra_backend_buffer_t buf = rot_bufs.alloc(ctx, p.first, "rotation matrices");
        ovra_backend_buffer_set_usage(buf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        MUREL_LOG_INFO("%s: %10s rotation buffer size = %8.2f MiB\n", "init_rotation", ovra_backend_buffer_name(buf),
                       double(ovra_backend_buffer_get_size(buf)) / 1024.0 / 1024.0);
    }
    // Without real memory behind the tensors there is nothing to upload to.
    if (rot_bufs.get_no_alloc()) return;
    for (auto& l : layers) {
        for (ovra_tensor* t : {l.k_rot, l.v_rot}) {
            if (!t) continue;
            const std::vector<float>& m = rot_host.at(int32_t(t->ne[0]));
            ovra_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(float));
        }
    }
}

// ---- contexts ----

murel_kv_cache_context::murel_kv_cache_context(murel_memory_status status) : status(status) {}

// Describes the cache at its largest, with n_kv covering every cell and a slot that spans the
// streams. The single index 0 per stream is a placeholder that keeps the slot non-empty; apply()
// on this context places nothing.
murel_kv_cache_context::murel_kv_cache_context(murel_kv_cache* kv) : status(MUREL_MEMORY_STATUS_OK), kv(kv) {
    n_kv = kv->get_size();
    const uint32_t ns = kv->get_n_stream();
    // Row counts are kept for a unified cache only; get_n_kv_rows() likewise answers 0 with
    // several streams.
    n_kv_rows = ns == 1 ? n_kv : 0;
    slot_info si;
    si.s0 = 0;
    si.s1 = ns - 1;
    for (uint32_t s = 0; s < ns; s++) {
        si.strm.push_back(s);
        si.idxs.push_back({0});
    }
    sinfos.push_back(std::move(si));
}

// Carries pending work for update(). Without a shift or copies the status is NO_CHANGE, which
// tells the caller there is nothing to apply.
murel_kv_cache_context::murel_kv_cache_context(murel_kv_cache* kv, murel_context* lctx, bool do_shift,
                                               stream_copy_info sc_info)
    : status(do_shift || !sc_info.empty() ? MUREL_MEMORY_STATUS_OK : MUREL_MEMORY_STATUS_NO_CHANGE),
      kv(kv),
      lctx(lctx),
      do_shift(do_shift),
      sc_info(std::move(sc_info)) {}

// The two vectors run in parallel: entry i of sinfos is the slot for micro-batch i. Call apply()
// before building a graph, as it sets n_kv for the current entry, and next() to move on.
murel_kv_cache_context::murel_kv_cache_context(murel_kv_cache* kv, slot_info_vec_t sinfos,
                                               std::vector<murel_ubatch> ubatches)
    : status(MUREL_MEMORY_STATUS_OK), kv(kv), sinfos(std::move(sinfos)), ubatches(std::move(ubatches)) {}

// Returns whether another micro-batch is current afterwards: with three it gives true, true,
// false. After the last one the index stays at the end, where get_ubatch() throws.
bool murel_kv_cache_context::next() {
    if (i_cur >= ubatches.size()) return false;
    ++i_cur;
    return i_cur < ubatches.size();
}

bool murel_kv_cache_context::apply() {
    if (!kv) return false;  // status only
    if (ubatches.empty()) {
        if (!sinfos.empty()) return true;  // the full context describes, it does not place
        // update context: the inference context attaches its scheduler and graph result first
        OVRA_ASSERT(env && "update context applied without its graph environment");
        kv->update(*env, do_shift, sc_info);
        return true;
    }
    // Placement comes first because n_kv and n_kv_rows are computed from the cells as they stand
    // with this micro-batch in them.
    kv->apply_ubatch(sinfos.at(i_cur), ubatches[i_cur]);
    n_kv = kv->get_n_kv(sinfos[i_cur]);
    n_kv_rows = kv->get_n_kv_rows(ubatches[i_cur]);
    return true;
}

const murel_ubatch& murel_kv_cache_context::get_ubatch() const { return ubatches.at(i_cur); }

// Has to be called on an update context before apply(), which asserts on it. The struct is copied,
// but what its pointers refer to must live until then.
void murel_kv_cache_context::set_update_env(const murel_kv_update_env& e) {
    env = std::make_unique<murel_kv_update_env>(e);
}

// This and the forwarders below add the slot of the current micro-batch, so their result changes
// with next(). Once the last micro-batch is passed, the checked access throws.
ovra_tensor* murel_kv_cache_context::get_k(ovra_context* ctx, int32_t il) const {
    return kv->get_k(ctx, il, n_kv, sinfos.at(i_cur));
}
ovra_tensor* murel_kv_cache_context::get_v(ovra_context* ctx, int32_t il) const {
    return kv->get_v(ctx, il, n_kv, sinfos.at(i_cur));
}
ovra_tensor* murel_kv_cache_context::cpy_k(ovra_context* ctx, ovra_tensor* k_cur, ovra_tensor* k_idxs,
                                           int32_t il) const {
    return kv->cpy_k(ctx, k_cur, k_idxs, il, sinfos.at(i_cur));
}
ovra_tensor* murel_kv_cache_context::cpy_v(ovra_context* ctx, ovra_tensor* v_cur, ovra_tensor* v_idxs,
                                           int32_t il) const {
    return kv->cpy_v(ctx, v_cur, v_idxs, il, sinfos.at(i_cur));
}
ovra_tensor* murel_kv_cache_context::build_input_k_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const {
    return kv->build_input_k_idxs(ctx, ubatch);
}
ovra_tensor* murel_kv_cache_context::build_input_v_idxs(ovra_context* ctx, const murel_ubatch& ubatch) const {
    return kv->build_input_v_idxs(ctx, ubatch);
}
ovra_tensor* murel_kv_cache_context::get_k_scale(int32_t il) const { return kv->get_k_scale(il); }
ovra_tensor* murel_kv_cache_context::get_v_scale(int32_t il) const { return kv->get_v_scale(il); }
std::vector<ovra_tensor*> murel_kv_cache_context::get_k_rot() const { return kv->get_k_rot(); }
std::vector<ovra_tensor*> murel_kv_cache_context::get_v_rot() const { return kv->get_v_rot(); }
void murel_kv_cache_context::set_input_k_idxs(ovra_tensor* dst, const murel_ubatch* ubatch) const {
    kv->set_input_k_idxs(dst, ubatch, sinfos.at(i_cur));
}
void murel_kv_cache_context::set_input_v_idxs(ovra_tensor* dst, const murel_ubatch* ubatch) const {
    kv->set_input_v_idxs(dst, ubatch, sinfos.at(i_cur));
}
void murel_kv_cache_context::set_input_kq_mask(const murel_kv_attn_mask& mask, const murel_ubatch* ubatch,
                                               bool causal_attn) const {
    // No slot is passed on: the mask is filled from the cells alone, so it reflects what has been
    // applied so far.
    kv->set_input_kq_mask(mask, ubatch, causal_attn);
}
void murel_kv_cache_context::set_input_pos_bucket(ovra_tensor* dst, const murel_ubatch* ubatch) const {
    kv->set_input_pos_bucket(dst, ubatch);
}
void murel_kv_cache_context::set_input_rel_pos(ovra_tensor* dst, const murel_ubatch* ubatch, int32_t limit) const {
    kv->set_input_rel_pos(dst, ubatch, limit);
}
void murel_kv_cache_context::set_input_pool_masks(ovra_tensor* pool_idxs, ovra_tensor* pool_pos,
                                                  ovra_tensor* pool_mask, ovra_tensor* tail_idxs,
                                                  const murel_ubatch* ubatch, uint32_t kpool) const {
    kv->set_input_pool_masks(pool_idxs, pool_pos, pool_mask, tail_idxs, ubatch, kpool, sinfos.at(i_cur), n_kv);
}
void murel_kv_cache_context::get_token_history(const murel_ubatch& ubatch, uint32_t n,
                                               std::vector<int32_t>& out) const {
    kv->get_token_history(ubatch, n, out);
}

// ---- memory interface: contexts ----

murel_memory_context_ptr murel_kv_cache::init_batch(murel_batch_allocr& balloc, uint32_t n_ubatch, bool embd_all) {
    // Restarts the split, so that a batch already split by an earlier attempt is handed out again
    // from its first token.
    balloc.split_reset();
    std::vector<murel_ubatch> ubatches;
    while (true) {
        // With several streams find_slot() wants the same number of tokens for each sequence,
        // which rules out the simple split used for a unified cache.
        murel_ubatch ub = n_stream == 1 ? balloc.split_simple(n_ubatch)
                          : embd_all    ? balloc.split_seq(n_ubatch)
                                        : balloc.split_equal(n_ubatch, true, 0);
        if (ub.n_tokens == 0) break;
        ubatches.push_back(std::move(ub));
    }
    // Tokens left over after the splitter returned an empty micro-batch mean the batch could not
    // be divided, and an empty batch is refused in the same way.
    if (balloc.get_n_used() < balloc.get_n_tokens() || ubatches.empty()) {
        return std::make_unique<murel_kv_cache_context>(MUREL_MEMORY_STATUS_PREPARE_FAILED);
    }
    // This only finds the slots and rolls its trial back. The cells change for good when the
    // returned context is applied.
    slot_info_vec_t sinfos = prepare(ubatches);
    if (sinfos.empty()) return std::make_unique<murel_kv_cache_context>(MUREL_MEMORY_STATUS_PREPARE_FAILED);
    return std::make_unique<murel_kv_cache_context>(this, std::move(sinfos), std::move(ubatches));
}

murel_memory_context_ptr murel_kv_cache::init_full() { return std::make_unique<murel_kv_cache_context>(this); }

murel_memory_context_ptr murel_kv_cache::init_update(murel_context* lctx, bool optimize) {
    (void)optimize;
    bool do_shift = false;
    for (const auto& c : *v_cells) do_shift = do_shift || c.get_has_shift();
    // The pending copies move into the context, so they run once. A context that is dropped
    // without apply() takes them with it, leaving the target stream's cells filled but its tensors
    // not copied.
    stream_copy_info sc = std::move(sc_info);
    sc_info = {};
    return std::make_unique<murel_kv_cache_context>(this, lctx, do_shift, std::move(sc));
}

bool murel_kv_cache::get_can_shift() const {
    if (model.arch == LLM_ARCH_STEP35) return false;
    // A cell keeps a single pending delta, which cannot describe positions with several
    // components.
    return hparams.n_pos_per_embd() <= 1;
}

// Reads the first stream's table; the constructor gives the streams it creates equal sizes.
uint32_t murel_kv_cache::get_size() const { return (*v_cells).at(seq_to_stream.at(0)).size(); }

const murel_kv_cells& murel_kv_cache::get_seq_cells(murel_seq_id seq_id) const {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return (*v_cells).at(seq_to_stream[size_t(seq_id)]);
}

uint32_t murel_kv_cache::get_seq_stream(murel_seq_id seq_id) const {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return seq_to_stream[size_t(seq_id)];
}

// ---- sequence operations ----

static void normalise_range(murel_pos& p0, murel_pos& p1) {
    if (p0 < 0) p0 = 0;
    if (p1 < 0) p1 = std::numeric_limits<murel_pos>::max();
}

void murel_kv_cache::head_back(uint32_t stream, uint32_t f) {
    // Moves the search start back to the lowest freed cell so that find_slot() fills the gap
    // early. It never moves it forward, and f equal to the table size means nothing was freed.
    if (f < (*v_cells)[stream].size() && f < v_heads[stream]) v_heads[stream] = f;
}

void murel_kv_cache::clear(bool data) {
    // A cache on shared cells only forgets its own view: the source keeps its positions.
    if (!share_src) {
        for (auto& c : *v_cells) c.reset();
    }
    std::fill(v_heads.begin(), v_heads.end(), 0);
    if (data) {
        // Clears this cache's own buffers; tensors borrowed from a source live in the source's
        // buffers and keep their data.
        for (size_t i = 0; i < kv_bufs.size(); i++) ovra_backend_buffer_clear(kv_bufs.buffer(i), 0);
    }
}

bool murel_kv_cache::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    OVRA_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));
    if (share_src) return true;
    normalise_range(p0, p1);
    // One sequence loses its range here. With seq_id -1 the loop below empties the matching cells
    // outright, whichever sequences hold them, in every stream.
    if (seq_id >= 0) {
        const uint32_t stream = seq_to_stream[size_t(seq_id)];
        const uint32_t f = (*v_cells)[stream].seq_rm_range(seq_id, p0, p1);
        head_back(stream, f);
        return true;
    }
    for (uint32_t s = 0; s < n_stream; s++) {
        murel_kv_cells& cells = (*v_cells)[s];
        uint32_t f = cells.size();
        for (uint32_t i = 0; i < cells.size(); i++) {
            if (!cells.is_empty(i) && cells.pos_in(i, p0, p1)) {
                cells.rm(i);
                f = std::min(f, i);
            }
        }
        head_back(s, f);
    }
    return true;
}

// Within one stream a copy merely tags the source's cells with the second sequence, so no tensor
// data moves. Between streams the cell table is rebuilt at once and the tensor copy is recorded
// for the next update.
void murel_kv_cache::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) {
    OVRA_ASSERT(seq_id_src >= 0 && (size_t) seq_id_src < seq_to_stream.size());
    OVRA_ASSERT(seq_id_dst >= 0 && (size_t) seq_id_dst < seq_to_stream.size());
    if (share_src) return;
    const uint32_t s0 = seq_to_stream[size_t(seq_id_src)];
    const uint32_t s1 = seq_to_stream[size_t(seq_id_dst)];
    if (s0 == s1) {
        if (seq_id_src == seq_id_dst) return;
        normalise_range(p0, p1);
        murel_kv_cells& cells = (*v_cells)[s0];
        for (uint32_t i = 0; i < cells.size(); i++) {
            if (!cells.is_empty(i) && cells.pos_in(i, p0, p1) && cells.seq_has(i, seq_id_src)) {
                cells.seq_add(i, seq_id_dst);
            }
        }
        return;
    }
    const int64_t size = get_size();
    // Whole streams are copied, so a partial range is refused. With 4096 cells, (0, -1) counts as
    // full, while p1 = 100 does not.
    const bool is_full = !((p0 > 0 && p0 + 1 < size) || (p1 > 0 && p1 + 1 < size));
    OVRA_ASSERT(is_full && "seq_cp() is only supported for full KV buffers");

    sc_info.ssrc.push_back(s0);
    sc_info.sdst.push_back(s1);

    murel_kv_cells& src = (*v_cells)[s0];
    murel_kv_cells& dst = (*v_cells)[s1];
    // Whatever the target stream held is dropped, because its tensors will be overwritten as a
    // whole.
    dst.reset();
    for (uint32_t i = 0; i < src.size(); i++) {
        if (src.is_empty(i) || !src.seq_has(i, seq_id_src)) continue;
        // The copied K is still rotated for the position before the pending shift, so the target
        // needs the same delta. A cell at 10 with shift -3 is set to 10 + 3 = 13 and then moved by
        // -3, which leaves it at 10 with its rotation still due.
        dst.pos_set(i, src.pos_get(i) - src.get_shift(i));
        dst.seq_add(i, seq_id_dst);
        if (src.get_shift(i) != 0) dst.pos_add(i, src.get_shift(i));
        dst.extra_set(i, src.extra_get(i));
    }
    // Cells keep their indices across the copy, so the source's search start fits the target as
    // well.
    v_heads[s1] = v_heads[s0];
}

// Works in the stream of seq_id alone; with one stream per sequence, the other sequences are left
// as they are.
void murel_kv_cache::seq_keep(murel_seq_id seq_id) {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    if (share_src) return;
    const uint32_t stream = seq_to_stream[size_t(seq_id)];
    murel_kv_cells& cells = (*v_cells)[stream];
    uint32_t f = cells.size();
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (cells.seq_keep(i, seq_id)) f = std::min(f, i);
    }
    head_back(stream, f);
}

// Changes the positions right away, while K keeps its old rotation until an update context with
// do_shift has run. Cells shared with other sequences move for them too, since a cell has one
// position.
void murel_kv_cache::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    if (share_src) return;
    if (!get_can_shift()) {
        MUREL_LOG_ERROR("%s: this cache cannot shift positions; sequence %d left unchanged\n", "seq_add", seq_id);
        return;
    }
    if (shift == 0) return;
    normalise_range(p0, p1);
    if (p0 == p1) return;
    const uint32_t stream = seq_to_stream[size_t(seq_id)];
    murel_kv_cells& cells = (*v_cells)[stream];
    uint32_t f = cells.size();
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (cells.is_empty(i) || !cells.pos_in(i, p0, p1) || !cells.seq_has(i, seq_id)) continue;
        if (cells.pos_add(i, shift)) f = std::min(f, i);
    }
    // Unlike head_back() this may also move the start forward: to the lowest cell for which
    // pos_add() returned true, or to 0 if there was none.
    v_heads[stream] = f < cells.size() ? f : 0;
}

// Divides the positions in the range and, like seq_add(), relies on a later update to bring K in
// line. The search start is left alone.
void murel_kv_cache::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    if (share_src) return;
    if (!get_can_shift()) {
        MUREL_LOG_ERROR("%s: this cache cannot shift positions; sequence %d left unchanged\n", "seq_div", seq_id);
        return;
    }
    if (d == 0) {
        MUREL_LOG_ERROR("%s: divisor 0 refused; sequence %d left unchanged\n", "seq_div", seq_id);
        return;
    }
    if (d == 1) return;
    normalise_range(p0, p1);
    if (p0 == p1) return;
    murel_kv_cells& cells = (*v_cells)[seq_to_stream[size_t(seq_id)]];
    for (uint32_t i = 0; i < cells.size(); i++) {
        if (cells.is_empty(i) || !cells.pos_in(i, p0, p1) || !cells.seq_has(i, seq_id)) continue;
        cells.pos_div(i, d);
    }
}

murel_pos murel_kv_cache::seq_pos_min(murel_seq_id seq_id) const {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    if (share_src) return share_src->seq_pos_min(seq_id);
    return (*v_cells)[seq_to_stream[size_t(seq_id)]].seq_pos_min(seq_id);
}

murel_pos murel_kv_cache::seq_pos_max(murel_seq_id seq_id) const {
    OVRA_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    if (share_src) return share_src->seq_pos_max(seq_id);
    return (*v_cells)[seq_to_stream[size_t(seq_id)]].seq_pos_max(seq_id);
}

std::map<ovra_backend_buffer_type_t, size_t> murel_kv_cache::memory_breakdown() const {
    auto res = kv_bufs.memory_breakdown();
    // Adds to the existing entry, as rotation matrices share buffer types with the K and V
    // tensors.
    for (const auto& p : rot_bufs.memory_breakdown()) res[p.first] += p.second;
    return res;
}

// ---- placement ----

slot_info_vec_t murel_kv_cache::prepare(const std::vector<murel_ubatch>& ubatches) {
    // What is needed to undo one trial placement. prepare() applies each micro-batch for real so
    // that the next one sees its cells as taken, then puts the cells and heads back.
    struct state_t {
        slot_info sinfo;
        std::vector<uint32_t> v_heads_old;
        std::vector<murel_kv_cells> v_cells;
    };
    slot_info_vec_t res;
    std::vector<state_t> states;
    bool success = true;
    for (const auto& ub : ubatches) {
        slot_info sinfo = find_slot(ub, false);
        if (sinfo.empty()) {
            success = false;
            break;
        }
        res.push_back(sinfo);
        state_t st;
        st.sinfo = sinfo;
        // Heads and cells must be saved before apply_ubatch() overwrites them. Just the cells
        // named by the slot are copied, not the whole table.
        st.v_heads_old = v_heads;
        for (size_t s = 0; s < sinfo.strm.size(); s++) {
            st.v_cells.push_back((*v_cells)[sinfo.strm[s]].cp(sinfo.idxs[s]));
        }
        states.push_back(std::move(st));
        apply_ubatch(sinfo, ub);
    }
    // An empty list of micro-batches is a caller error; init_batch() filters that case out
    // beforehand.
    OVRA_ASSERT(!states.empty() || !success);
    // Goes backwards so that a cell written by two micro-batches ends up with the contents it had
    // before the first.
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
        for (size_t s = 0; s < it->sinfo.strm.size(); s++) {
            const uint32_t strm = it->sinfo.strm[s];
            (*v_cells)[strm].set(it->sinfo.idxs[s], it->v_cells[s]);
            v_heads[strm] = it->v_heads_old[strm];
        }
    }
    // One failure voids the whole batch: slots found for earlier micro-batches are not returned.
    if (!success) return {};
    return res;
}

slot_info murel_kv_cache::find_slot(const murel_ubatch& ubatch, bool cont) const {
    if (debug > 0) {
        for (uint32_t s = 0; s < ubatch.n_seqs_unq; s++) {
            const uint32_t stream = seq_to_stream.at(size_t(ubatch.seq_id_unq[s]));
            const murel_kv_cells& cells = (*v_cells)[stream];
            MUREL_LOG_DEBUG("%s: stream[%d], n = %5d, used = %5d, head = %5d, size = %5d, n_swa = %5d\n",
                            "find_slot", int(stream), int(cells.used_max_p1()), int(cells.get_used()),
                            int(v_heads[stream]), int(get_size()), int(n_swa));
            // The cell maps print at level 2 for a sliding window cache and from level 3 for
            // others. In the first map a dot is an empty cell, a number is its only sequence and M
            // marks a cell held by several.
            if ((debug == 2 && n_swa > 0) || debug > 2) {
                std::string ss;
                for (uint32_t i = 0; i < cells.size(); i++) {
                    if (cells.is_empty(i)) {
                        ss += '.';
                    } else if (cells.seq_count(i) == 1) {
                        ss += std::to_string(cells.seq_get(i));
                    } else {
                        ss += 'M';
                    }
                    if (i % 256 == 255) ss += " *\n";
                }
                MUREL_LOG_DEBUG("\n%s\n", ss.c_str());
                ss.clear();
                for (uint32_t i = 0; i < cells.size(); i++) {
                    std::string cur = cells.is_empty(i) ? "." : std::to_string(cells.pos_get(i));
                    while (cur.size() < 5) cur += ' ';
                    ss += cur;
                    if (i % 256 == 255) ss += " *";
                    if (i % 64 == 63) ss += '\n';
                }
                MUREL_LOG_DEBUG("\n%s\n", ss.c_str());
            }
            for (int32_t q = 0; q < MUREL_KV_MAX_SEQ; q++) {
                if (cells.seq_pos_min(q) < 0) continue;
                MUREL_LOG_DEBUG("%s: stream[%d] min[%d] = %5d, max[%d] = %5d\n", "find_slot", int(stream), q,
                                cells.seq_pos_min(q), q, cells.seq_pos_max(q));
            }
        }
    }

    uint32_t n_tokens = ubatch.n_tokens;
    uint32_t n_seqs = 1;
    // Each stream is searched separately for its share: 12 tokens of 3 sequences need 4 cells in
    // each of 3 streams. A unified cache looks for the whole micro-batch in one stream.
    if (n_stream > 1) {
        OVRA_ASSERT(n_tokens % ubatch.n_seqs_unq == 0);
        n_seqs = ubatch.n_seqs_unq;
        n_tokens = n_tokens / n_seqs;
    }

    slot_info res;
    res.s0 = MUREL_KV_MAX_SEQ;
    res.s1 = 0;
    res.strm.resize(n_seqs);
    res.idxs.resize(n_seqs);

    for (uint32_t s = 0; s < n_seqs; s++) {
        const murel_seq_id seq_id = ubatch.seq_id_unq[s];
        if (n_stream > 1) {
            // Tokens must be grouped by sequence, with block s starting at s * n_tokens;
            // apply_ubatch() reads them by the same rule.
            OVRA_ASSERT(ubatch.n_seq_id[s * n_tokens] == 1);
            OVRA_ASSERT(ubatch.seq_id[s * n_tokens][0] == seq_id);
        }
        const uint32_t stream = seq_to_stream.at(size_t(seq_id));
        res.s0 = std::min(res.s0, stream);
        res.s1 = std::max(res.s1, stream);
        res.strm[s] = stream;
        res.idxs[s].reserve(n_tokens);

        const murel_kv_cells& cells = (*v_cells)[stream];
        const uint32_t size = cells.size();
        uint32_t head = v_heads[stream];
        // A start far beyond the used cells suggests free room nearer the front. With 100 used
        // cells and 32 tokens the limit is 164, so a head of 200 restarts at 0 and one of 150
        // stays.
        if (head > cells.get_used() + 2 * n_tokens) head = 0;

        if (n_tokens > size) {
            MUREL_LOG_ERROR("%s: n_tokens = %d > size = %u\n", "find_slot", int(n_tokens), size);
            return {};
        }

        uint32_t n_tested = 0;
        // A contiguous search tests a window of n_tokens cells at a time, the other one cell at a
        // time, collecting free cells wherever they lie.
        const uint32_t n_test = cont ? n_tokens : 1;
        while (true) {
            while (head + n_test > size) {
                // The tail that is too short for a window counts as tested, or the search might
                // not end: with 256 cells, head 250 and a window of 10, it adds 6 and wraps to 0.
                n_tested += size - head;
                head = 0;
            }
            for (uint32_t i = 0; i < n_test; i++) {
                const uint32_t idx = head;
                head++;
                n_tested++;
                bool can_use = cells.is_empty(idx);
                if (!can_use && cells.seq_count(idx) == 1) {
                    const murel_seq_id q = cells.seq_get(idx);
                    // A used cell may be taken over if a single sequence holds it and its position
                    // will be outside the window for that sequence's next token. Cells held by
                    // several sequences are left alone.
                    can_use = murel_kv_is_masked_swa(n_swa, swa_type, cells.pos_get(idx), cells.seq_pos_max(q) + 1);
                }
                if (can_use) {
                    res.idxs[s].push_back(idx);
                } else if (cont) {
                    // The head already stands past the cell that failed, so the next window begins
                    // right after it.
                    break;
                }
            }
            if (res.idxs[s].size() == n_tokens) break;
            if (cont) res.idxs[s].clear();
            // Having looked at as many cells as the stream has, the search gives up; the empty
            // slot tells prepare() that the micro-batch does not fit.
            if (n_tested >= size) return {};
        }
    }
    return res;
}

void murel_kv_cache::apply_ubatch(const slot_info& sinfo, const murel_ubatch& ubatch) {
    if (share_src) return;
    // The highest position overwritten per sequence, or -1 for none; the purge after the loop
    // needs it.
    std::vector<murel_pos> max_rm(MUREL_KV_MAX_SEQ, -1);
    const uint32_t size = sinfo.size();
    for (uint32_t s = 0; s < sinfo.n_stream(); s++) {
        murel_kv_cells& cells = (*v_cells)[sinfo.strm[s]];
        for (uint32_t j = 0; j < size; j++) {
            const uint32_t i = s * size + j;
            const uint32_t idx = sinfo.idxs[s][j];
            if (!cells.is_empty(idx)) {
                // One sequence is enough to look at, because find_slot() offers used cells only
                // when a single sequence holds them.
                const murel_seq_id q = cells.seq_get(idx);
                if (q >= 0) max_rm[size_t(q)] = std::max(max_rm[size_t(q)], cells.pos_get(idx));
                cells.rm(idx);
            }
            cells.pos_set(idx, ubatch.pos[i]);
            if (ubatch.n_pos > 2 || ubatch.token || hparams.ple_ngram_heads != 0) {
                murel_kv_cell_extra e;
                if (ubatch.n_pos > 2) {
                    // Positions come in blocks of n_tokens, one block per component: with 8
                    // tokens, token 3 has its y at index 11 and its x at index 19.
                    e.x = ubatch.pos[i + 2 * ubatch.n_tokens];
                    e.y = ubatch.pos[i + ubatch.n_tokens];
                }
                // The token id is kept for get_token_history(). Entries with a non-zero type or
                // without token ids store the placeholder, or -1 when the model has no n-gram
                // heads.
                if (ubatch.token && !(ubatch.type && ubatch.type[i] != 0)) {
                    e.token = ubatch.token[i];
                } else {
                    e.token = hparams.ple_ngram_heads != 0 ? hparams.ple_placeholder_token : -1;
                }
                cells.extra_set(idx, e);
            }
            for (int32_t k = 0; k < ubatch.n_seq_id[i]; k++) cells.seq_add(idx, ubatch.seq_id[i][k]);
        }
    }
    for (int32_t q = 0; q < MUREL_KV_MAX_SEQ; q++) {
        if (max_rm[size_t(q)] == -1) continue;
        OVRA_ASSERT(size_t(q) < seq_to_stream.size());
        const murel_kv_cells& cells = (*v_cells)[seq_to_stream[size_t(q)]];
        const murel_pos pmin = cells.seq_pos_min(q);
        // Once a position has been overwritten, lower ones of that sequence must go too, or it
        // would have a hole. If 5 was replaced while 3 and 4 remain, the range [3, 6) is removed.
        if (pmin <= max_rm[size_t(q)]) {
            MUREL_LOG_DEBUG("%s: purging positions [%d, %d] of sequence %d from KV cache\n", "apply_ubatch", pmin,
                            max_rm[size_t(q)], q);
            seq_rm(q, pmin, max_rm[size_t(q)] + 1);
        }
    }
    // The next search starts after the last cell used. This may equal the stream size, which
    // find_slot() handles by wrapping to 0.
    for (uint32_t s = 0; s < sinfo.n_stream(); s++) v_heads[sinfo.strm[s]] = sinfo.idxs[s].back() + 1;
}

uint32_t murel_kv_cache::get_n_kv(const slot_info& sinfo) const {
    uint32_t res = 0;
    for (uint32_t s = 0; s < sinfo.n_stream(); s++) {
        const murel_kv_cells& cells = (*v_cells)[sinfo.strm[s]];
        // Rounds up to a multiple of 256, so the graph's shape changes in steps and not with each
        // token: 300 used cells give 512, or 400 if the stream has just 400. The widest stream
        // decides for all of them.
        const uint32_t padded = std::max<uint32_t>(256, (cells.used_max_p1() + 255) / 256 * 256);
        res = std::max(res, std::min(cells.size(), padded));
    }
    return res;
}

std::vector<murel_kv_seq_group> murel_kv_cache::seq_groups(const murel_ubatch& ubatch, uint32_t g) const {
    std::vector<murel_kv_seq_group> groups(g);
    const uint32_t t = ubatch.n_tokens / g;
    if (g == 1) {
        groups[0].seqs.assign(ubatch.seq_id_unq, ubatch.seq_id_unq + ubatch.n_seqs_unq);
    } else {
        // With several groups the tokens come in equal blocks, and the first token's sequence
        // names the group.
        for (uint32_t k = 0; k < g; k++) groups[k].seqs = {ubatch.seq_id[k * t][0]};
    }
    if (n_swa != 0 && (swa_type == MUREL_SWA_TYPE_STANDARD || swa_type == MUREL_SWA_TYPE_CHUNKED)) {
        for (uint32_t k = 0; k < g; k++) {
            // The lowest position of the group looks back the furthest, so it sets the threshold
            // for the group.
            murel_pos m = ubatch.pos[k * t];
            for (uint32_t i = k * t; i < k * t + t; i++) m = std::min(m, ubatch.pos[i]);
            // The first position still visible from m, in line with murel_kv_is_masked_swa(): for
            // m = 10 and n_swa = 4 that is 7 for the standard window and 8 for the chunked one.
            groups[k].threshold = swa_type == MUREL_SWA_TYPE_STANDARD ? m + 1 - int32_t(n_swa)
                                                                      : m - m % int32_t(n_swa);
        }
    }
    return groups;
}

// Estimates how many cells one group can attend to, as the largest count over the groups, padded
// to 256 and capped at the cache size.
uint32_t murel_kv_cache::get_n_kv_rows(const murel_ubatch& ubatch) const {
    if (n_stream > 1) return 0;
    const uint32_t g = ubatch.n_seq_groups();
    const auto groups = seq_groups(ubatch, g);
    const murel_kv_cells& cells = (*v_cells)[0];
    uint32_t rows = 0;
    for (const auto& grp : groups) {
        size_t count = 0;
        for (murel_seq_id q : grp.seqs) {
            // A negative threshold excludes nothing, so the sequence's entries are counted in
            // full.
            count += grp.threshold < 0 ? cells.seq_entries_get(q).size() : cells.seq_count_from(q, grp.threshold);
        }
        // Cells shared by several sequences of a group were counted more than once, and this bound
        // limits the sum.
        count = std::min<size_t>(count, cells.used_max_p1());
        rows = std::max(rows, uint32_t(count));
    }
    return std::min(std::max<uint32_t>(256, (rows + 255) / 256 * 256), get_size());
}

// Fills one row of n entries per token with the ids that came before it, oldest first, so the last
// column is the direct predecessor. It reads the cells, so the micro-batch must have been applied
// for its own tokens to be found.
void murel_kv_cache::get_token_history(const murel_ubatch& ubatch, uint32_t n, std::vector<int32_t>& out) const {
    out.assign(size_t(n) * ubatch.n_tokens, -1);
    if (n == 0) return;
    const bool positional = ubatch.token != nullptr && ubatch.type == nullptr;
    std::vector<uint32_t> rank(ubatch.n_tokens, 0);
    std::unordered_map<murel_seq_id, std::vector<uint32_t>> order;
    // Where positions do not simply count tokens, the order within the micro-batch is used:
    // rank[i] is token i's place among those of its sequence.
    if (!positional) {
        for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
            auto& lst = order[ubatch.seq_id[i][0]];
            rank[i] = uint32_t(lst.size());
            lst.push_back(i);
        }
    }
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        const murel_seq_id q = ubatch.seq_id[i][0];
        const murel_kv_cells& cells = get_seq_cells(q);
        for (uint32_t j = 0; j < n; j++) {
            const int32_t c = int32_t(n - j);
            murel_pos d;
            if (positional) {
                d = ubatch.pos[i] - c;
            } else {
                const auto& lst = order[q];
                const int32_t k = int32_t(rank[i]);
                // Steps back through the micro-batch first and, once before its start, on from the
                // first token's position. With that position at 7, rank 1 and c = 2, the target is
                // 7 - 1 = 6.
                d = k - c >= 0 ? ubatch.pos[lst[size_t(k - c)]] : ubatch.pos[lst[0]] + (k - c);
            }
            // Before the start of the sequence there is no token, and the entry keeps its -1.
            if (d < 0) continue;
            uint32_t cell;
            if (cells.seq_find_at_or_before(q, d, cell)) out[size_t(i) * n + j] = cells.extra_get(cell).token;
        }
    }
}
