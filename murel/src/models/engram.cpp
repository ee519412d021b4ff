// The engram of hy_v4_flash: metadata checks, the n-gram hashing on the host,
// its graph input and the gated stream update.
#include "engram.h"

#include "archs-mq.h"
#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-kv-cache-dsa.h"

#include <cmath>

using namespace murel_mq;

namespace {

[[noreturn]] void inconsistent() { throw std::runtime_error("hy_v4_flash engram metadata is inconsistent"); }

// Keeps the RMS norms in hy_engram_step from dividing by zero on an all-zero row.
constexpr float ENGRAM_EPS = 1.1920929e-7f;  // 2^-23

// The main cache of the full-attention part of a sparse sliding-window memory.
const murel_kv_cache_context* full_main(const murel_memory_context_i* mctx) {
    // The cast is unchecked, so a non-null memory context must really be of this type. Null is
    // passed through, and set_input then does nothing.
    const auto* p = static_cast<const murel_kv_cache_dsa_iswa_context*>(mctx);
    return p ? p->get_base()->get_main() : nullptr;
}

}  // namespace

void hy_engram_load_hparams(murel_model_loader& ml, murel_model_hy_v4_flash& m) {
    murel_hparams& hp = m.hparams;
    hy_engram_params& p = m.engram;
    // Starts from an empty record, because the offsets and sizes are appended below and n_rows is
    // a running maximum.
    p = hy_engram_params{};
    std::vector<uint32_t> layers;
    ml.get_arr_u32(LLM_KV_PLE_LAYERS, layers, false);
    // With no engram layers the model simply runs without this part, and the other keys are not
    // even read.
    if (layers.empty()) return;
    ml.get_key_u32(LLM_KV_PLE_NGRAM_SIZE, p.ngram);
    ml.get_key_u32(LLM_KV_PLE_HEADS_PER_NGRAM, p.heads);
    ml.get_key_u32(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, p.head_dim);
    std::vector<uint64_t> offsets, sizes;
    ml.get_arr_u64(LLM_KV_PLE_LAYER_MULTIPLIERS, p.multipliers);
    ml.get_arr_u64(LLM_KV_PLE_HEAD_OFFSETS, offsets);
    ml.get_arr_u64(LLM_KV_PLE_HEAD_VOCAB_SIZES, sizes);
    ml.get_key_u32(LLM_KV_ENGRAM_PAD_TOKEN_ID, p.pad_index);
    ml.get_arr_i32(LLM_KV_ENGRAM_TOKEN_MAP, p.token_map);

    const uint64_t n = layers.size();
    if (p.ngram <= 1 || p.ngram > 64 || p.heads == 0 || p.head_dim == 0) inconsistent();
    const uint64_t G = uint64_t(p.ngram - 1) * p.heads;
    // Each layer has one multiplier per window slot and one bucket range per column. Two layers
    // with ngram 3 and 4 heads give G = 2 * 4 = 8 columns, so 2 * 3 = 6 multipliers and 16 offsets
    // and sizes are expected.
    if (G == 0 || n * G > 64 || p.multipliers.size() != n * p.ngram || offsets.size() != n * G ||
        sizes.size() != n * G || p.pad_index >= p.token_map.size()) {
        inconsistent();
    }
    for (size_t i = 0; i < layers.size(); i++) {
        // Strictly rising order is relied on later: hy_engram_build_inputs walks the layers
        // upwards and set_input hashes by list position, so entry j must be the j-th engram layer.
        // Duplicates would break the same match.
        if (layers[i] >= hp.n_layer() || (i > 0 && layers[i] <= layers[i - 1])) {
            throw std::runtime_error(
                murel_format("hy_v4_flash engram layer %u is out of range or out of order", layers[i]));
        }
        hp.ple_layers.set(layers[i]);
    }
    for (size_t e = 0; e < offsets.size(); e++) {
        if (sizes[e] < 2 || offsets[e] > 2147483647ull || offsets[e] + sizes[e] > 2147483647ull) {
            throw std::runtime_error(murel_format("hy_v4_flash engram head %zu: bucket range out of range", e));
        }
        p.offsets.push_back(int32_t(offsets[e]));
        p.sizes.push_back(int32_t(sizes[e]));
        // The table must reach the end of the furthest bucket range: ranges starting at 0 with
        // 1000 rows and at 1000 with 500 rows need 1500 rows.
        p.n_rows = std::max<int64_t>(p.n_rows, int64_t(offsets[e] + sizes[e]));
    }
    p.n_cols = uint32_t(G);
    p.n_layers = uint32_t(n);
    p.layers = std::move(layers);
}

// Fills G ids and G flags per token for the j-th engram layer, column by column within a token.
// Columns are grouped by n-gram length: the first H use two tokens, the next H three, and so on up
// to N.
void hy_engram_hash(const hy_engram_params& p, uint32_t j, const murel_ubatch& ub, const std::vector<int32_t>& history,
                    int32_t* ids, float* valid) {
    const uint32_t N = p.ngram, H = p.heads, G = p.n_cols;
    const int64_t n_map = int64_t(p.token_map.size());
    // pad_index is a position in token_map, not an engram id, so the padding value is looked up
    // like any token; loading has checked that bound.
    const int32_t pad = p.token_map[p.pad_index];
    // The engram id of a token id, -1 for none or an id outside the map.
    const auto map = [&](int64_t id) { return id >= 0 && id < n_map ? p.token_map[size_t(id)] : -1; };
    const uint64_t* m = p.multipliers.data() + size_t(j) * N;
    std::vector<int32_t> w(N);
    for (uint32_t t = 0; t < ub.n_tokens; t++) {
        // A position without a token id or with a nonzero type still gets ids, hashed with padding
        // in slot 0, but all its flags are 0 so the lookup is masked out later.
        const bool plain = ub.token != nullptr && (ub.type == nullptr || ub.type[t] == 0);
        const int32_t cur = plain ? map(ub.token[t]) : -1;
        w[0] = cur == -1 ? pad : cur;
        for (uint32_t k = 1; k < N; k++) {
            // Fewer than k tokens precede this position, so the slot is padded without reading
            // history. At position 1 with N = 3, slot 1 is looked up and slot 2 is padding.
            if (ub.pos[t] < murel_pos(k)) {
                w[k] = pad;
                continue;
            }
            // Each token owns N - 1 history entries, oldest first, while w runs backwards from the
            // current token. With N = 4, slot 1 reads entry 2 and slot 3 reads entry 0.
            const int32_t v = map(history[size_t(t) * (N - 1) + (N - 1 - k)]);
            w[k] = v == -1 ? pad : v;
        }
        // wrapping 64-bit products of the sign-extended window values
        uint64_t hash = uint64_t(int64_t(w[0])) * m[0];
        for (uint32_t o = 1; o < N; o++) {
            // The hash is extended, not restarted, so each longer n-gram builds on the shorter
            // one. Heads of one length share the hash and differ only in their bucket ranges.
            hash ^= uint64_t(int64_t(w[o])) * m[o];
            for (uint32_t h = 0; h < H; h++) {
                const uint32_t c = (o - 1) * H + h;
                const size_t e = size_t(j) * G + c;
                // The remainder is taken unsigned, so it lies in [0, size) before the offset is
                // added. A hash of 1007 with size 100 and offset 300 gives row 307.
                ids[size_t(t) * G + c] = int32_t(hash % uint64_t(p.sizes[e])) + p.offsets[e];
                // Validity follows the current token alone; padded earlier slots do not clear it.
                valid[size_t(t) * G + c] = cur != -1 ? 1.0f : 0.0f;
            }
        }
    }
}

// Hashes all layers first and uploads afterwards, so that the table rows of every layer can be
// prefetched in one call before the graph reads them.
void llm_graph_input_hy_v4_flash::set_input(const murel_ubatch* ubatch) {
    if (ids.empty() || ubatch == nullptr || mctx == nullptr) return;
    const hy_engram_params& p = model.engram;
    std::vector<int32_t> history;
    mctx->get_token_history(*ubatch, p.ngram - 1, history);
    const size_t n = size_t(p.n_cols) * ubatch->n_tokens;
    std::vector<std::vector<int32_t>> all_ids(ids.size(), std::vector<int32_t>(n, 0));
    std::vector<std::vector<float>> all_valid(ids.size(), std::vector<float>(n, 0.0f));
    std::vector<int32_t> combined;
    for (size_t j = 0; j < ids.size(); j++) {
        hy_engram_hash(p, uint32_t(j), *ubatch, history, all_ids[j].data(), all_valid[j].data());
        combined.insert(combined.end(), all_ids[j].begin(), all_ids[j].end());
    }
    const ovra_tensor* table = model.per_layer_tok_embd;
    if (table && model.prefetch_tensors.count(table)) {
        murel_prefetch_tensor_rows(table, combined.data(), combined.size());
    }
    for (size_t j = 0; j < ids.size(); j++) {
        // Tensors without a buffer have no storage to write to and are skipped, each of the pair
        // on its own.
        if (ids[j]->buffer) ovra_backend_tensor_set(ids[j], all_ids[j].data(), 0, n * sizeof(int32_t));
        if (valid[j]->buffer) ovra_backend_tensor_set(valid[j], all_valid[j].data(), 0, n * sizeof(float));
    }
}

bool llm_graph_input_hy_v4_flash::can_reuse(const llm_graph_params& params) {
    // Must come before any return: a reused graph keeps this input object, and set_input would
    // otherwise take token history from the previous batch's memory context.
    mctx = full_main(params.mctx);
    if (ids.empty()) return true;
    for (const ovra_tensor* t : ids) {
        // The id tensors have a fixed length, so the token count must match: 8 columns and 32
        // tokens need exactly 256 entries.
        if (t->ne[0] != int64_t(model.engram.n_cols) * params.ubatch.n_tokens) return false;
    }
    return true;
}

hy_engram_inputs hy_engram_build_inputs(const llm_graph_context& g, const murel_model_hy_v4_flash& m,
                                        const murel_kv_cache_context* main) {
    hy_engram_inputs out;
    const hy_engram_params& p = m.engram;
    // Without token ids there is nothing to hash, so the returned lists are empty and no input is
    // registered. Callers must allow for that before indexing rows or valid.
    if (g.ubatch.token == nullptr || p.n_cols == 0) return out;
    auto inp = std::make_unique<llm_graph_input_hy_v4_flash>(m, main);
    const int64_t n = int64_t(p.n_cols) * g.n_tokens;
    for (uint32_t il = 0; il < uint32_t(g.n_layer); il++) {
        if (!g.hparams.is_ple(il)) continue;
        ovra_tensor* ids = ovra_new_tensor_1d(g.ctx0, OVRA_TYPE_I32, n);
        ovra_set_input(ids);
        ovra_set_name(ids, murel_format("engram_ids-%u", il).c_str());
        ovra_tensor* valid = ovra_new_tensor_1d(g.ctx0, OVRA_TYPE_F32, n);
        ovra_set_input(valid);
        ovra_set_name(valid, murel_format("engram_valid-%u", il).c_str());
        ovra_tensor* rows = ovra_get_rows(g.ctx0, m.per_layer_tok_embd, ids);
        rows = ovra_reshape_3d(g.ctx0, rows, p.head_dim, p.n_cols, g.n_tokens);
        g.cb(rows, "engram_rows", int(il));
        ovra_build_forward_expand(g.gf, rows);
        inp->ids.push_back(ids);
        inp->valid.push_back(valid);
        out.rows.push_back(rows);
        out.valid.push_back(valid);
    }
    g.res->add_input(std::move(inp));
    return out;
}

// Turns the looked-up rows into one key per stream and one shared value, gates the value by how
// well each stream matches its key, and adds the result to the streams. The shape of streams is E
// x C x nt.
ovra_tensor* hy_engram_step(const llm_graph_context& g, const murel_model_hy_v4_flash& m, const hc_config& hc,
                            ovra_tensor* streams, ovra_tensor* rows, ovra_tensor* valid, int il) {
    ovra_context* ctx = g.ctx0;
    const hy_layer_ext& e = m.ext[size_t(il)];
    const int64_t D = m.engram.head_dim, G = m.engram.n_cols, nt = streams->ne[2], E = hc.n_embd, C = hc.hc;
    if (!(rows->ne[0] == D && rows->ne[1] == G && rows->ne[2] == nt)) {
        OVRA_ABORT("OVRA_ASSERT(rows->ne[0] == head_dim && rows->ne[1] == n_cols && rows->ne[2] == nt) failed");
    }
    ovra_tensor* v3 = ovra_reshape_3d(ctx, valid, 1, G, nt);
    ovra_tensor* r = ovra_mul(ctx, ovra_rms_norm(ctx, rows, ENGRAM_EPS), e.engram_lookup_norm);
    // The mask is applied after the norm, so an invalid column enters the projection as exact
    // zeros.
    r = ovra_reshape_2d(ctx, ovra_mul(ctx, r, v3), D * G, nt);
    g.cb(r, "engram_rows_normed", il);
    ovra_tensor* kv = ovra_reshape_3d(ctx, g.build_lora_mm(e.engram_kv, r), E, C + 1, nt);
    kv = ovra_add(ctx, kv, e.engram_kv_b);
    g.cb(kv, "engram_kv", il);
    // Each token has C + 1 vectors in kv: the first C are keys and the last is the value, at byte
    // offset C * nb[1]. The key view skips that last row per token, leaving gaps that ovra_cont
    // removes.
    ovra_tensor* keys = ovra_cont(ctx, ovra_view_3d(ctx, kv, E, C, nt, kv->nb[1], kv->nb[2], 0));
    ovra_tensor* value = ovra_cont(ctx, ovra_view_3d(ctx, kv, E, 1, nt, kv->nb[1], kv->nb[2], size_t(C) * kv->nb[1]));
    ovra_tensor* gw = e.engram_gate;
    if (gw->type != OVRA_TYPE_F32) gw = ovra_cast(ctx, gw, OVRA_TYPE_F32);
    ovra_tensor* prod = ovra_mul(ctx, ovra_rms_norm(ctx, streams, ENGRAM_EPS), ovra_rms_norm(ctx, keys, ENGRAM_EPS));
    // Yields one number per stream and token. Normalised vectors have a squared length of about E,
    // so before the gate weights the scaled sum stays within sqrt(E), or 64 for E = 4096.
    ovra_tensor* dot = ovra_scale(ctx, ovra_sum_rows(ctx, ovra_mul(ctx, prod, gw)), 1.0f / std::sqrt(float(E)));
    g.cb(dot, "engram_dot", il);
    // sign(dot) * sqrt(max(|dot|, 1e-6)) with sign(0) = +1
    ovra_tensor* sign = ovra_scale_bias(ctx, ovra_step(ctx, ovra_scale(ctx, dot, -1.0f)), -2.0f, 1.0f);
    ovra_tensor* mag = ovra_sqrt(ctx, ovra_clamp(ctx, ovra_abs(ctx, dot), 1e-6f, INFINITY));
    // A dot of -4 becomes -2 and a gate of about 0.12; a dot of 4 gives about 0.88.
    ovra_tensor* gate = ovra_sigmoid(ctx, ovra_mul(ctx, sign, mag));
    g.cb(gate, "engram_gate", il);
    ovra_tensor* v = ovra_mul(ctx, ovra_rms_norm(ctx, value, ENGRAM_EPS), e.engram_pre_gamma);
    ovra_tensor* scale = ovra_add(ctx, ovra_repeat_4d(ctx, gate, E, C, nt, 1), e.engram_hc_scale);
    g.cb(scale, "engram_scale", il);
    // Tokens with no valid column must leave the streams unchanged. Zeroed rows alone do not
    // ensure this, since the bias engram_kv_b can still produce a value, so the whole delta is
    // multiplied by 0 for them.
    ovra_tensor* any = ovra_step(ctx, ovra_sum_rows(ctx, ovra_reshape_2d(ctx, valid, G, nt)));
    ovra_tensor* delta = ovra_mul(ctx, ovra_repeat_4d(ctx, v, E, C, nt, 1), scale);
    delta = ovra_mul(ctx, delta, ovra_reshape_3d(ctx, any, 1, 1, nt));
    g.cb(delta, "engram_delta", il);
    ovra_tensor* out = ovra_add(ctx, streams, delta);
    g.cb(out, "engram_out", il);
    return out;
}
