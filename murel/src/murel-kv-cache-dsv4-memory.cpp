// The compressed-history memory: construction of its raw pair, compressed
// caches and compressor states, and its sequence operations.
#include "murel-kv-cache-dsv4.h"

#include "murel-arch.h"
#include "murel-impl.h"
#include "murel-model.h"

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <algorithm>
#include <string>

namespace {

constexpr double mib = 1024.0 * 1024.0;

// Zeroes slice `stream` of a 3-D tensor.
void zero_slice(ovra_tensor* tensor, uint32_t stream) {
    OVRA_ASSERT(ovra_is_contiguous(tensor));
    OVRA_ASSERT(tensor->ne[3] == 1);
    OVRA_ASSERT(stream < (uint32_t) tensor->ne[2]);
    ovra_backend_tensor_memset(tensor, 0, size_t(stream) * tensor->nb[2], tensor->nb[2]);
}

// A tensor without a buffer and one whose buffer has a null base both count as having no storage.
// Callers test this before zeroing or copying, so those tensors are skipped.
bool has_data(const ovra_tensor* t) {
    return t->buffer && ovra_backend_buffer_get_base(t->buffer) != nullptr;
}

}  // namespace

// ---- compressor state ----

murel_dsv4_comp_state::murel_dsv4_comp_state(const murel_model& model, bool no_alloc, bool offload, bool unified,
                                             uint32_t n_seq_max, uint32_t ratio, uint32_t rows, uint32_t width,
                                             uint32_t n_rs_seq, const char* name, const layer_filter_fn& filter)
    : ratio(ratio),
      rows(rows),
      width(width),
      n_stream(unified ? 1 : n_seq_max),
      n_rs_seq(n_rs_seq),
      bufs(no_alloc) {
    const char* fn = "murel_dsv4_comp_state";
    const uint32_t n_layer = model.hparams.n_layer();

    // One context per buffer type, keyed by its name, so layers on the same kind of memory share a
    // single allocation. The guard frees whatever contexts are still in the map if anything below
    // throws.
    std::map<std::string, std::pair<ovra_backend_buffer_type_t, ovra_context*>> ctx_map;
    struct ctx_guard {
        std::map<std::string, std::pair<ovra_backend_buffer_type_t, ovra_context*>>& m;
        ~ctx_guard() {
            for (auto& p : m) {
                if (p.second.second) ovra_free(p.second.second);
            }
        }
    } guard{ctx_map};

    // Slices are laid out in n_rs_seq + 1 groups of n_stream, so stream s in group g is slice s +
    // g * n_stream. With 4 streams and n_rs_seq = 2 there are 12 slices, and stream 1 owns 1, 5
    // and 9.
    const int64_t n_slices = int64_t(n_rs_seq + 1) * n_stream;
    for (uint32_t il = 0; il < n_layer; il++) {
        if (filter && !filter(int32_t(il))) continue;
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

        const std::string key = ovra_backend_buft_name(buft);
        auto it = ctx_map.find(key);
        if (it == ctx_map.end()) {
            // Room for tensor headers only, not data. A layer creates two tensors plus two views
            // per stream, hence 2 * (n_stream + 1). Multiplying by n_layer is an upper bound, as
            // the filter may drop layers.
            ovra_init_params params = {size_t(2u * (n_stream + 1) * n_layer) * ovra_tensor_overhead(), nullptr, true};
            ovra_context* ctx = ovra_init(params);
            if (!ctx) throw std::runtime_error("failed to create ovra context for DSV4 compressor state");
            // Until the emplace succeeds the guard cannot see this context, so a failed insertion
            // has to free it here.
            try {
                it = ctx_map.emplace(key, std::make_pair(buft, ctx)).first;
            } catch (...) {
                ovra_free(ctx);
                throw;
            }
        }
        ovra_context* ctx = it->second.second;

        layer rec;
        rec.il = int32_t(il);
        rec.kv = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, width, rows, n_slices);
        ovra_format_name(rec.kv, "dsv4_%s_state_kv_l%d", name, int(il));
        rec.score = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, width, rows, n_slices);
        ovra_format_name(rec.score, "dsv4_%s_state_score_l%d", name, int(il));
        // These views cover group 0 only, since the offset is s * nb[2] with no group term.
        // perform_copies works through them and therefore copies just that group.
        for (uint32_t s = 0; s < n_stream; s++) {
            rec.kv_streams.push_back(ovra_view_2d(ctx, rec.kv, width, rows, rec.kv->nb[1], s * rec.kv->nb[2]));
            rec.score_streams.push_back(
                ovra_view_2d(ctx, rec.score, width, rows, rec.score->nb[1], s * rec.score->nb[2]));
        }
        // Must precede the push_back: the current size is the index the record is about to get.
        // With a filter in place, this position differs from the model's layer number.
        layer_index[int32_t(il)] = layers.size();
        layers.push_back(std::move(rec));
    }

    size_t total = 0;
    for (auto& p : ctx_map) {
        ovra_context* ctx = p.second.second;
        p.second.second = nullptr;  // bufs owns it from here, also when allocation throws
        ovra_backend_buffer_t buf = bufs.alloc(ctx, p.second.first, "DSV4 compressor state");
        // With no_alloc the size is computed from the context's tensors rather than read from the
        // buffer, so the totals still report what a real allocation would need.
        const size_t size = no_alloc ? ovra_backend_alloc_ctx_tensors_from_buft_size(ctx, p.second.first)
                                     : ovra_backend_buffer_get_size(buf);
        total += size;
        MUREL_LOG_INFO("%s: %10s DSV4 %s state buffer size = %8.2f MiB\n", fn, ovra_backend_buffer_name(buf), name,
                       double(size) / mib);
    }
    MUREL_LOG_INFO("%s: %s ratio = %u, state = %u x %u, streams = %u, rs_seq = %u, layers = %zu, size = %7.2f MiB\n",
                   fn, name, ratio, rows, width, n_stream, n_rs_seq, layers.size(), double(total) / mib);
}

// Flattens the slices into one long 2-D list of rows, so row r of slice k becomes row k * rows +
// r. With 8 rows per slice, row 3 of slice 5 is row 43.
ovra_tensor* murel_dsv4_comp_state::get_state_kv(ovra_context* ctx, int32_t il) const {
    const layer& l = layer_of(il);
    return ovra_view_2d(ctx, l.kv, width, int64_t(n_rs_seq + 1) * n_stream * rows, l.kv->nb[1], 0);
}

ovra_tensor* murel_dsv4_comp_state::get_state_score(ovra_context* ctx, int32_t il) const {
    const layer& l = layer_of(il);
    return ovra_view_2d(ctx, l.score, width, int64_t(n_rs_seq + 1) * n_stream * rows, l.score->nb[1], 0);
}

// Entries of idxs are row numbers in the flattened view of get_state_kv, so they must already
// include the stream and group offset. Row i of src lands in row idxs[i].
ovra_tensor* murel_dsv4_comp_state::cpy_state_kv(ovra_context* ctx, ovra_tensor* src, ovra_tensor* idxs,
                                                 int32_t il) const {
    return ovra_set_rows(ctx, get_state_kv(ctx, il), src, idxs);
}

ovra_tensor* murel_dsv4_comp_state::cpy_state_score(ovra_context* ctx, ovra_tensor* src, ovra_tensor* idxs,
                                                    int32_t il) const {
    return ovra_set_rows(ctx, get_state_score(ctx, il), src, idxs);
}

void murel_dsv4_comp_state::zero_all() {
    for (size_t i = 0; i < bufs.size(); i++) ovra_backend_buffer_clear(bufs.buffer(i), 0);
}

// A negative seq_id wipes the whole buffers; otherwise just that stream's slices are zeroed. With
// data false nothing happens at all.
void murel_dsv4_comp_state::clear(murel_seq_id seq_id, bool data) {
    if (!data) return;
    if (seq_id < 0) {
        zero_all();
        return;
    }
    OVRA_ASSERT((uint32_t) seq_id < n_stream);
    for (const layer& l : layers) {
        // Testing kv covers score too, because both tensors come from the same context and are
        // allocated together.
        if (!has_data(l.kv)) continue;
        // Walks the stream's slice in each group, not just group 0, so no earlier state of the
        // sequence survives in the rollback groups.
        for (uint32_t g = 0; g <= n_rs_seq; g++) {
            zero_slice(l.kv, uint32_t(seq_id) + g * n_stream);
            zero_slice(l.score, uint32_t(seq_id) + g * n_stream);
        }
    }
}

// Zeroes the destination at once but only queues the copy; the data moves when the lists from
// take_copies reach perform_copies. As that copies group 0 alone, this clear is what leaves the
// destination's other groups at zero.
void murel_dsv4_comp_state::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst) {
    OVRA_ASSERT(seq_id_src >= 0 && (uint32_t) seq_id_src < n_stream);
    OVRA_ASSERT(seq_id_dst >= 0 && (uint32_t) seq_id_dst < n_stream);
    // Has to come before the clear, which would otherwise wipe the source of a self-copy.
    if (seq_id_src == seq_id_dst) return;
    clear(seq_id_dst, true);
    copy_src.push_back(seq_id_src);
    copy_dst.push_back(seq_id_dst);
}

// Hands over the queued pairs and empties the queue, so each copy is delivered once and a second
// call returns two empty lists. The explicit clears are needed because a moved-from vector has no
// guaranteed content.
std::pair<std::vector<int32_t>, std::vector<int32_t>> murel_dsv4_comp_state::take_copies() {
    std::pair<std::vector<int32_t>, std::vector<int32_t>> res(std::move(copy_src), std::move(copy_dst));
    copy_src.clear();
    copy_dst.clear();
    return res;
}

void murel_dsv4_comp_state::perform_copies(const murel_dsv4_comp_state& st, const std::vector<int32_t>& src,
                                           const std::vector<int32_t>& dst) {
    OVRA_ASSERT(src.size() == dst.size());
    // Pairs run in queue order, which matters for chains: after 0 to 1 and then 1 to 2, stream 2
    // ends up with the state of stream 0.
    for (size_t i = 0; i < src.size(); i++) {
        for (const layer& l : st.layers) {
            if (!has_data(l.kv)) continue;
            ovra_backend_tensor_copy(l.kv_streams.at(size_t(src[i])), l.kv_streams.at(size_t(dst[i])));
            ovra_backend_tensor_copy(l.score_streams.at(size_t(src[i])), l.score_streams.at(size_t(dst[i])));
        }
    }
}

// ---- the memory ----

murel_kv_cache_dsv4::murel_kv_cache_dsv4(const murel_model& model, bool no_alloc, ovra_type type_k, ovra_type type_v,
                                         bool v_trans, bool offload, bool swa_full, uint32_t kv_size,
                                         uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_rs_seq,
                                         const layer_filter_fn& filter, const layer_reuse_fn& reuse)
    : hparams_raw(model.hparams),
      hparams_csa(model.hparams),
      hparams_hca(model.hparams),
      hparams_lid(model.hparams),
      n_seq_max(n_seq_max),
      n_rs_seq(n_rs_seq),
      rs_rollback(n_seq_max, 0),
      rs_avail(n_seq_max, 0) {
    const char* fn = "murel_kv_cache_dsv4";
    const murel_hparams& hp = model.hparams;
    // Changes only this object's own copies. The model's hparams, still read through hp below,
    // keep their value.
    for (murel_hparams* h : {&hparams_raw, &hparams_csa, &hparams_hca, &hparams_lid}) h->n_layer_nextn = 0;

    MUREL_LOG_INFO("%s: creating DSV4 raw KV cache\n", fn);
    hparams_raw.n_embd_head_k_mla_impl = hparams_raw.n_embd_head_k(0);
    hparams_raw.n_embd_head_v_mla_impl = hparams_raw.n_embd_head_k(0);
    kv_raw = std::make_unique<murel_kv_cache_iswa>(model, hparams_raw, no_alloc, type_k, type_v, v_trans, offload,
                                                   swa_full, false, kv_size, n_seq_max, n_ubatch, nullptr, filter,
                                                   reuse, nullptr);

    const bool v41 = model.arch == LLM_ARCH_DEEPSEEK41;
    // The ratios must be final before the filters and cache sizes below are built, since those
    // capture them by value.
    if (v41) {
        ratio_csa = 2;
        ratio_hca = 1;
    }
    const uint32_t head_k = hp.n_embd_head_k(0);
    const uint32_t idx_head = hp.indexer_head_size;
    // Gives each layer a single key/value head of the requested width, with keys and values
    // equally wide, in both the plain and the swa fields.
    auto set_heads = [](murel_hparams& h, uint32_t size) {
        h.n_head_kv_arr.fill(1);
        h.n_embd_head_k_impl = h.n_embd_head_v_impl = size;
        h.n_embd_head_k_swa = h.n_embd_head_v_swa = size;
    };
    for (murel_hparams* h : {&hparams_csa, &hparams_hca}) {
        if (v41) set_heads(*h, idx_head + head_k);
        // Reads the head size back after set_heads, so the mla sizes follow the widened head.
        // Swapping the two statements would leave them at the old width.
        h->n_embd_head_k_mla_impl = h->n_embd_head_v_mla_impl = h->n_embd_head_k(0);
    }
    set_heads(hparams_lid, idx_head);
    hparams_lid.rope_type = 2;
    hparams_lid.n_embd_head_k_mla_impl = hparams_lid.n_embd_head_v_mla_impl = hparams_lid.n_embd_head_k(0);

    const uint32_t n_layer = hp.n_layer();
    // Names the layer whose compressed rows a layer uses. Outside v41 that is the layer itself. In
    // v41 it comes from the table, where a negative entry falls back to the layer: an entry of 3
    // for layer 5 gives layer_src[5] = 3, while -1 gives 5.
    auto model_src = [&](uint32_t il) { return v41 ? hp.dsv41_kv_src[il] : int32_t(il); };
    layer_src.resize(n_layer);
    layer_owner.assign(n_layer, -1);
    for (uint32_t il = 0; il < n_layer; il++) {
        const int32_t s = model_src(il);
        layer_src[il] = s < 0 ? int32_t(il) : s;
    }
    // Needs ascending order, because the search below relies on the owners of lower layers being
    // final. Layers with ratio 0 have no compressed history and keep owner -1.
    for (uint32_t il = 0; il < n_layer; il++) {
        if (hp.dsv4_compress_ratios[il] == 0) continue;
        const int32_t src = layer_src[il];
        layer_owner[il] = src;
        if (src == int32_t(il) || !offload || model.dev_layer(src) == model.dev_layer(int(il))) continue;
        // Shared rows never cross devices: the first layer on this device keeps a copy the later ones share.
        layer_owner[il] = int32_t(il);
        // Example: source 3 sits on device A, and layers 5 and 7, which use it, on device B. Layer
        // 5 finds no earlier copy and owns its own; layer 7 then finds layer 5 and shares it.
        for (int32_t j = src + 1; j < int32_t(il); j++) {
            if (layer_owner[j] == j && layer_src[j] == src && model.dev_layer(j) == model.dev_layer(int(il))) {
                layer_owner[il] = j;
                break;
            }
        }
    }

    auto accepts = [filter](int32_t il) { return !filter || filter(il); };
    // Layer numbers beyond the table yield 0, which matches neither compression ratio, so the
    // filters reject them instead of reading out of bounds.
    auto ratio_of = [&hp, n_layer](int32_t il) -> uint32_t {
        return uint32_t(il) < n_layer ? hp.dsv4_compress_ratios[size_t(il)] : 0;
    };
    const uint32_t r_csa = ratio_csa, r_hca = ratio_hca;
    std::vector<int32_t> owner = layer_owner;
    // Admits owner layers, which includes the per-device copies. The owner table is captured by
    // value, so the filter does not depend on this constructor's locals.
    auto cache_filter = [accepts, ratio_of, owner](uint32_t r) -> layer_filter_fn {
        return [accepts, ratio_of, owner, r](int32_t il) {
            return accepts(il) && ratio_of(il) == r && uint32_t(il) < owner.size() && owner[size_t(il)] == il;
        };
    };
    // Narrower than the cache filter: in v41 a layer gets compressor state only if its table entry
    // names itself. A per-device copy has cache rows but no state, and receives its rows through
    // sync_shared_layers.
    auto state_filter = [accepts, ratio_of, v41, &hp](uint32_t r) -> layer_filter_fn {
        const murel_hparams* h = &hp;
        return [accepts, ratio_of, v41, h, r](int32_t il) {
            return accepts(il) && ratio_of(il) == r && (!v41 || h->dsv41_kv_src[size_t(il)] == il);
        };
    };
    const layer_filter_fn csa_filter = cache_filter(r_csa);
    // Rejects every layer in v41, where the CSA head already includes idx_head. The indexer cache
    // and state are still constructed, just without layers, so loops over the three pairs need no
    // null checks.
    const layer_filter_fn lid_filter = [csa_filter, v41](int32_t il) { return !v41 && csa_filter(il); };

    // Rounds up so a partly filled last block still has a cell, and never returns 0. A kv_size of
    // 1000 at ratio 128 gives 1127 / 128 = 8.
    auto comp_size = [kv_size](uint32_t ratio) { return std::max<uint32_t>(1, (kv_size + ratio - 1) / ratio); };
    auto make_cache = [&](const murel_hparams& h, uint32_t n, const layer_filter_fn& f) {
        // Pads to a multiple of 256 cells: 8 becomes 256, 300 becomes 512, and 1024 stays. The
        // sizes logged below are those before padding.
        const uint32_t size = (n + 255) / 256 * 256;
        return std::make_unique<murel_kv_cache>(model, no_alloc, h, type_k, type_v, v_trans, offload, false, size,
                                                n_seq_max, 0, MUREL_SWA_TYPE_NONE, nullptr, f, nullptr, nullptr, "",
                                                false);
    };
    const uint32_t n_csa = comp_size(r_csa), n_hca = comp_size(r_hca);
    MUREL_LOG_INFO("%s: creating DSV4 CSA compressed KV cache, size = %u cells\n", fn, n_csa);
    kv_csa = make_cache(hparams_csa, n_csa, csa_filter);
    MUREL_LOG_INFO("%s: creating DSV4 HCA compressed KV cache, size = %u cells\n", fn, n_hca);
    kv_hca = make_cache(hparams_hca, n_hca, cache_filter(r_hca));
    MUREL_LOG_INFO("%s: creating DSV4 lightning-indexer KV cache, size = %u cells\n", fn, n_csa);
    kv_lid = make_cache(hparams_lid, n_csa, lid_filter);

    MUREL_LOG_INFO("%s: creating DSV4 CSA compressor state\n", fn);
    state_csa = std::make_unique<murel_dsv4_comp_state>(model, no_alloc, offload, false, n_seq_max, r_csa,
                                                        v41 ? 2 : 8, v41 ? head_k : 2 * head_k, n_rs_seq, "csa",
                                                        state_filter(r_csa));
    MUREL_LOG_INFO("%s: creating DSV4 HCA compressor state\n", fn);
    state_hca = std::make_unique<murel_dsv4_comp_state>(model, no_alloc, offload, false, n_seq_max, r_hca,
                                                        v41 ? 1 : 128, head_k, n_rs_seq, "hca", state_filter(r_hca));
    MUREL_LOG_INFO("%s: creating DSV4 lightning-indexer compressor state\n", fn);
    // The ratio is a literal 4 here, while the cells of kv_lid are sized from r_csa. seq_rm
    // divides positions by the state's ratio, so outside v41 the two have to agree.
    state_lid = std::make_unique<murel_dsv4_comp_state>(model, no_alloc, offload, false, n_seq_max, 4, 8,
                                                        2 * idx_head, n_rs_seq, "lid", lid_filter);

    for (murel_kv_cache* c : {kv_csa.get(), kv_hca.get(), kv_lid.get()}) c->clear(true);
    for (murel_dsv4_comp_state* s : {state_csa.get(), state_hca.get(), state_lid.get()}) s->zero_all();
}

// Tears down in the reverse of construction order: states, then compressed caches, and the raw
// cache last.
murel_kv_cache_dsv4::~murel_kv_cache_dsv4() {
    state_lid.reset();
    state_hca.reset();
    state_csa.reset();
    kv_lid.reset();
    kv_hca.reset();
    kv_csa.reset();
    kv_raw.reset();
}

// Index 0 is CSA, 1 is HCA and anything else the indexer. comp_state uses the same mapping, so one
// index always selects a cache together with its own state.
murel_kv_cache* murel_kv_cache_dsv4::comp_cache(int which) const {
    return which == 0 ? kv_csa.get() : which == 1 ? kv_hca.get() : kv_lid.get();
}

murel_dsv4_comp_state* murel_kv_cache_dsv4::comp_state(int which) const {
    return which == 0 ? state_csa.get() : which == 1 ? state_hca.get() : state_lid.get();
}

murel_dsv4_comp_params murel_kv_cache_dsv4::comp_params(int which) const {
    const murel_dsv4_comp_state* st = comp_state(which);
    murel_dsv4_comp_params p;
    p.ratio = st->get_ratio();
    p.overlap = st->is_overlapping();
    p.per_sequence = which != 1;
    p.rows = st->get_rows();
    // Taken from the cache itself, so it is the padded cell count and not the smaller number
    // computed from kv_size.
    p.cells = comp_cache(which)->get_size();
    p.n_stream = st->get_n_stream();
    p.n_rs_seq = n_rs_seq;
    return p;
}

std::map<ovra_backend_buffer_type_t, size_t> murel_kv_cache_dsv4::memory_breakdown() const {
    std::map<ovra_backend_buffer_type_t, size_t> res = kv_raw->memory_breakdown();
    for (int w = 0; w < 3; w++) {
        // A buffer type the raw cache does not use starts at 0 through operator[], so the sum
        // holds for types found only in compressed caches or states.
        for (const auto& p : comp_cache(w)->memory_breakdown()) res[p.first] += p.second;
    }
    for (int w = 0; w < 3; w++) {
        for (const auto& p : comp_state(w)->memory_breakdown()) res[p.first] += p.second;
    }
    return res;
}

// ---- sequence operations ----

void murel_kv_cache_dsv4::clear_seqs(murel_seq_id seq_id, bool data) {
    if (seq_id < 0) {
        for (int w = 0; w < 3; w++) {
            comp_cache(w)->clear(data);
            comp_state(w)->clear(-1, true);
        }
        std::fill(rs_rollback.begin(), rs_rollback.end(), 0);
        std::fill(rs_avail.begin(), rs_avail.end(), 0);
        return;
    }
    OVRA_ASSERT((uint32_t) seq_id < n_seq_max);
    for (int w = 0; w < 3; w++) {
        murel_kv_cache* c = comp_cache(w);
        c->seq_rm(seq_id, -1, -1);
        if (data) {
            // Zeroes the sequence's slice of each key tensor, the same tensors that
            // sync_shared_layers copies between devices.
            for (const murel_kv_cache_layer& l : c->get_layers()) {
                if (has_data(l.k)) zero_slice(l.k, uint32_t(seq_id));
            }
        }
    }
    for (int w = 0; w < 3; w++) comp_state(w)->clear(seq_id, true);
    // Both counters must drop along with the states: the slices a rollback would return to have
    // just been zeroed.
    rs_rollback[size_t(seq_id)] = 0;
    rs_avail[size_t(seq_id)] = 0;
}

void murel_kv_cache_dsv4::clear(bool data) {
    kv_raw->clear(data);
    // Passes true whatever the caller asked for, so compressed rows are wiped even when the raw
    // cache keeps its bytes.
    clear_seqs(-1, true);
}

// Supports open-ended removal only, in three cases: the whole sequence, a start past the last
// position, or a short rollback. Anything else returns false before any cache is changed.
bool murel_kv_cache_dsv4::seq_rm(murel_seq_id seq_id, murel_pos p0, murel_pos p1) {
    if (p1 >= 0) return false;
    if (seq_id >= 0 && uint32_t(seq_id) >= n_seq_max) return false;
    if (p0 <= 0) {
        const bool r = kv_raw->seq_rm(seq_id, p0, p1);
        // Runs only after the raw cache agreed, so a refused removal leaves both sides as they
        // were.
        if (r) clear_seqs(seq_id < 0 ? -1 : seq_id, true);
        return r;
    }
    if (seq_id < 0 || uint32_t(seq_id) >= n_seq_max) return false;
    const murel_pos pmax = kv_raw->seq_pos_max(seq_id);
    // No raw position lies in the range, but compressed rows may. Positions are scaled by each
    // ratio: with pmax 9, p0 10 and ratio 4, compressed positions from 10 / 4 = 2 upward go.
    if (p0 > pmax) {
        bool r = kv_raw->seq_rm(seq_id, p0, -1);
        for (int w = 0; w < 3; w++) {
            // The call stands left of && so that each cache is trimmed even when an earlier one
            // has failed.
            r = comp_cache(w)->seq_rm(seq_id, p0 / murel_pos(comp_state(w)->get_ratio()), -1) && r;
        }
        return r;
    }
    // Counts the positions to drop: pmax 9 and p0 8 give 2. That is accepted only if rs_avail
    // covers it and no earlier rollback is still pending.
    const int32_t n = pmax - p0 + 1;
    if (n > rs_avail[size_t(seq_id)] || rs_rollback[size_t(seq_id)] != 0) return false;
    const bool r = kv_raw->seq_rm(seq_id, p0, p1);
    // Only the raw cache has changed at this point. The compressed caches and states stay as they
    // are, and the distance is recorded in rs_rollback.
    if (r) rs_rollback[size_t(seq_id)] = uint32_t(n);
    return r;
}

// Cells are copied right away, but compressor states are merely queued, so the copy is complete
// only once the queued pairs have been performed.
void murel_kv_cache_dsv4::seq_cp(murel_seq_id seq_id_src, murel_seq_id seq_id_dst, murel_pos p0, murel_pos p1) {
    OVRA_ASSERT(p0 <= 0 && p1 < 0 && "DSV4 only supports full sequence copies");
    kv_raw->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    for (int w = 0; w < 3; w++) comp_cache(w)->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    for (int w = 0; w < 3; w++) comp_state(w)->seq_cp(seq_id_src, seq_id_dst);
    // The destination's rollback slices were zeroed, so it starts with no history to return to. A
    // self-copy clears nothing and keeps its counters.
    if (seq_id_dst != seq_id_src) {
        rs_rollback[size_t(seq_id_dst)] = 0;
        rs_avail[size_t(seq_id_dst)] = 0;
    }
}

void murel_kv_cache_dsv4::seq_keep(murel_seq_id seq_id) {
    OVRA_ASSERT(seq_id >= 0 && (uint32_t) seq_id < n_seq_max);
    kv_raw->seq_keep(seq_id);
    for (uint32_t i = 0; i < n_seq_max; i++) {
        if (int32_t(i) == seq_id) continue;
        kv_raw->seq_rm(int32_t(i), -1, -1);
        // Also resets the rollback counters, so the dropped sequences can be reused as if new.
        clear_seqs(int32_t(i), true);
    }
}

void murel_kv_cache_dsv4::seq_add(murel_seq_id seq_id, murel_pos p0, murel_pos p1, murel_pos shift) {
    kv_raw->seq_add(seq_id, p0, p1, shift);
}

void murel_kv_cache_dsv4::seq_div(murel_seq_id seq_id, murel_pos p0, murel_pos p1, int d) {
    kv_raw->seq_div(seq_id, p0, p1, d);
}

murel_pos murel_kv_cache_dsv4::seq_pos_min(murel_seq_id seq_id) const {
    if (seq_id < 0 || uint32_t(seq_id) >= n_seq_max) return -1;
    return kv_raw->seq_pos_min(seq_id);
}

murel_pos murel_kv_cache_dsv4::seq_pos_max(murel_seq_id seq_id) const {
    if (seq_id < 0 || uint32_t(seq_id) >= n_seq_max) return -1;
    return kv_raw->seq_pos_max(seq_id);
}

// Brings the per-device copies up to date with their source layer. Clearing the flag first makes
// repeated calls free until it is set again.
void murel_kv_cache_dsv4::sync_shared_layers() {
    if (!sync_pending) return;
    sync_pending = false;
    for (int w = 0; w < 3; w++) {
        murel_kv_cache* c = comp_cache(w);
        for (const murel_kv_cache_layer& l : c->get_layers()) {
            const int32_t src = layer_src.at(l.il);
            // The caches hold owner layers only, so a layer whose source is another one must be a
            // per-device copy. Outside v41 each layer is its own source and nothing is copied.
            if (src == int32_t(l.il)) continue;
            ovra_tensor* t_src = c->get_layer_k(src);
            ovra_tensor* t_dst = l.k;
            // The copy takes the whole tensor, all streams at once, which needs identical type and
            // shape on both sides.
            OVRA_ASSERT(t_src->type == t_dst->type && ovra_are_same_shape(t_src, t_dst));
            if (has_data(t_src)) ovra_backend_tensor_copy(t_src, t_dst);
        }
    }
}
