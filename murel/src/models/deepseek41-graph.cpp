// The deepseek41 forward graph: engram rows, the compressed attention over
// shared caches with the top-k and candidate stages, and the streams whose
// block read weights come one block late.
#include "deepseek41.h"

#include "archs-mq-graph.h"
#include "graph-helpers.h"
#include "murel-graph-attn-inputs.h"
#include "murel-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void broken(const char* what) { OVRA_ABORT("OVRA_ASSERT(%s) failed", what); }

// A plain function rather than an assert macro, so the condition is evaluated in every build; a
// false one ends the process through broken.
void require(bool ok, const char* what) {
    if (!ok) broken(what);
}

// The environment is read on the first call and the answer is kept for the life of the process, so
// a later change has no effect. An unset variable means on. A set one goes through atoi, so "1" is
// on, while "0" and a word such as "off" both give 0 and turn it off.
bool sparse_env() {
    static const bool on = [] {
        const char* e = std::getenv("MUREL_DSV41_SPARSE");
        return e == nullptr || std::atoi(e) != 0;
    }();
    return on;
}

// A contiguous F32 tensor [ne0, ne1, ne2, ne3] of value; any is some F32 tensor the graph computes.
ovra_tensor* filled(ovra_context* ctx, ovra_tensor* any, float value, int64_t ne0, int64_t ne1, int64_t ne2,
                    int64_t ne3) {
    // The tensor passed as any lends one element as a source, so a constant needs no input of its
    // own; its value is overwritten. The copy made by ovra_cont keeps the fill away from the
    // memory of any.
    ovra_tensor* one = ovra_fill(ctx, ovra_cont(ctx, ovra_view_1d(ctx, any, 1, 0)), value);
    return ovra_repeat_4d(ctx, one, ne0, ne1, ne2, ne3);
}

// Tokens [t0, t0 + n) of every stream of t [ne0, T, ne2, n_stream].
ovra_tensor* token_rows(ovra_context* ctx, ovra_tensor* t, int64_t t0, int64_t n) {
    // A view, not a copy: the strides stay those of t, so with several streams and n below T the
    // result has holes between streams. Callers wrap it in ovra_cont or to_f32 where a packed
    // tensor is needed.
    return ovra_view_4d(ctx, t, t->ne[0], n, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], size_t(t0) * t->nb[1]);
}

ovra_tensor* to_f32(ovra_context* ctx, ovra_tensor* t) {
    // The F32 case still copies, so callers get a contiguous tensor either way and may reshape a
    // strided view after this.
    return t->type == OVRA_TYPE_F32 ? ovra_cont(ctx, t) : ovra_cast(ctx, t, OVRA_TYPE_F32);
}

}  // namespace

// Joins along dimension 1 in rounds, keeping the order of the list. Five parts a b c d e become ab
// cd e, then abcd e, then abcde. Each part is copied about log2 of the count times, where
// appending one by one would copy the first parts again at every step.
ovra_tensor* dsv41_concat_pairwise(ovra_context* ctx, std::vector<ovra_tensor*> list) {
    require(!list.empty(), "!list.empty()");
    while (list.size() > 1) {
        std::vector<ovra_tensor*> next;
        for (size_t i = 0; i + 1 < list.size(); i += 2) next.push_back(ovra_concat(ctx, list[i], list[i + 1], 1));
        if (list.size() % 2) next.push_back(list.back());
        list.swap(next);
    }
    return list[0];
}

// The base is constructed with build off, so it adds none of its own graph and this body lays out
// the whole pass. The per-layer slots start null, which later code reads as "not produced yet".
// With build false the object stops after this setup.
murel_model_deepseek41::graph::graph(const llm_graph_params& params, bool build)
    : murel_model_deepseek4::graph(params, false) {
    top_k.assign(size_t(n_layer), nullptr);
    new_cells.assign(size_t(n_layer), nullptr);
    sparse = sparse_env();
    if (!build) return;
    const auto* m41 = dynamic_cast<const murel_model_deepseek41*>(&model);
    if (!m41) broken("the deepseek41 graph runs on a deepseek41 model");
    const uint32_t P = hparams.ple_ngram_heads;

    ovra_tensor* embd = build_inp_embd(model.tok_embd);
    ovra_tensor* inp_pos = llm_build_inp_pos(params);
    ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
    llm_graph_input_dsv4* inp = build_inp_dsv4();
    ovra_build_forward_expand(gf, inp->raw.self_attn_mask.kq_mask);

    auto rec = std::make_unique<llm_graph_input_dsv41>(*m41, inp->mctx);
    std::vector<ovra_tensor*> rows;
    // Rows are fetched only when the batch has token ids; otherwise rows stays empty and the layer
    // loop skips the engram step. Inputs are pushed in layer order, and that ordinal, not il, is
    // what n_engram counts below and what dsv41_engram_ids receives as e. Each token takes P table
    // rows, joined into one row of ple_head_dim * P.
    if (ubatch.token && P > 0) {
        for (int il = 0; il < n_layer; il++) {
            if (!hparams.is_ple(uint32_t(il))) continue;
            ovra_tensor* ids = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, int64_t(P) * n_tokens);
            ovra_set_input(ids);
            ovra_set_name(ids, ("engram_ids-" + std::to_string(il)).c_str());
            rec->ids.push_back(ids);
            ovra_tensor* r = ovra_get_rows(ctx0, model.per_layer_tok_embd, ids);
            r = ovra_reshape_2d(ctx0, r, int64_t(hparams.ple_head_dim) * P, n_tokens);
            cb(r, "engram_rows", il);
            ovra_build_forward_expand(gf, r);
            rows.push_back(r);
        }
    }
    // Needed just for batches that mix tokens with embedding rows. The shape [1, 1, n_tokens] lets
    // one factor per token broadcast over all streams of the gate.
    if (P > 0 && ubatch.token && ubatch.embd) {
        rec->keep = ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, 1, 1, n_tokens);
        ovra_set_input(rec->keep);
        ovra_set_name(rec->keep, "engram_keep");
    }
    // The pin has one value per block of compressed cells and token, and exists only if the source
    // layer's cache has a mask in this batch. The block count rounds up: 100 cells in blocks of 32
    // give (100 + 31) / 32 = 4, the last block holding 4 cells.
    const int32_t c = hparams.dsv41_cand_src;
    if (c >= 0) {
        rec->pin_csa = hparams.dsv4_compress_ratios[size_t(c)] == 2;
        const ovra_tensor* m = rec->pin_csa ? inp->csa.kq_mask : inp->hca.kq_mask;
        if (m) {
            const int64_t bs = hparams.dsv41_cand_block_size;
            rec->pin = ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, (m->ne[0] + bs - 1) / bs, m->ne[1], 1, m->ne[3]);
            ovra_set_input(rec->pin);
            ovra_set_name(rec->pin, "cand_pin");
        }
    }
    // The two pointers are taken out before the move, as rec is null afterwards. The input record
    // then belongs to res, while the layers go on using the tensors.
    ovra_tensor* keep = rec->keep;
    ovra_tensor* pin = rec->pin;
    res->add_input(std::move(rec));

    ovra_tensor* x = hc_enter(*this, hc, embd);
    dsv4_hc_late late;
    late.expand = true;
    size_t n_engram = 0;
    // Layers must be built in ascending order. A layer leaves its new cells, its top-k and its
    // candidate blocks in members that later layers pick up, and late carries state from one block
    // into the next.
    for (int il = 0; il < n_layer; il++) {
        if (P > 0 && hparams.is_ple(uint32_t(il)) && !rows.empty()) {
            x = build_engram(x, rows[n_engram++], keep, il);
            cb(x, "engram_out", il);
        }
        record_streams_inp(x, il);
        auto attn = [&](ovra_tensor* cur) { return build_attn_block(inp, cur, inp_pos, pin, il); };
        x = build_cvec(build_hc_block(x, dsv4_hc_weights::of(m->ext[size_t(il)]), attn, &late, il), il);
        cb(x, "l_out", il);
    }
    if (!late.prev) throw std::runtime_error("the deepseek41 graph needs at least one layer");

    // All streams of a token are flattened into one row, so that ovra_get_rows can pick the output
    // tokens in one go; the shape is restored right after. The late weights must be picked with
    // the same ids, or streams and weights of different tokens would meet in hc_collapse.
    ovra_tensor* flat = ovra_reshape_2d(ctx0, ovra_cont(ctx0, x), n_embd * hc.hc, n_tokens);
    ovra_tensor* xo = ovra_get_rows(ctx0, flat, inp_out_ids);
    xo = ovra_reshape_3d(ctx0, xo, n_embd, hc.hc, xo->ne[1]);
    ovra_tensor* pre = ovra_get_rows(ctx0, ovra_cont(ctx0, late.prev), inp_out_ids);
    ovra_tensor* h = hc_collapse(*this, hc, xo, pre, -1);
    cb(h, "hc_out", -1);
    h = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(h, "result_norm", -1);
    res->t_embd = h;
    ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, h);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    ovra_build_forward_expand(gf, logits);
}

// Adds a gated value, looked up by n-gram, to every stream. The stream and its key are compared to
// give one gate per stream and token, so the streams share the value but take in different amounts
// of it. The result has the shape of x, [n_embd, hc, n_tokens].
ovra_tensor* murel_model_deepseek41::graph::build_engram(ovra_tensor* x, ovra_tensor* rows, ovra_tensor* keep,
                                                         int il) const {
    const auto& m41 = static_cast<const murel_model_deepseek41&>(model);
    const dsv41_layer_ext& e = m41.ext41[size_t(il)];
    const int64_t E = n_embd, C = hc.hc, nt = x->ne[2];
    require(rows->ne[0] == int64_t(hparams.ple_head_dim) * hparams.ple_ngram_heads && rows->ne[1] == nt,
            "rows->ne[0] == (int64_t) (hparams.ple_head_dim*hparams.ple_n_heads) && rows->ne[1] == nt");
    // One projection yields C + 1 vectors of width E per token: C keys first, then the value. With
    // 4 streams the value therefore starts at element 4 * E of the row.
    ovra_tensor* kv = build_lora_mm(e.engram_kv, rows);
    cb(kv, "engram_kv", il);
    const size_t es = ovra_element_size(kv);
    // one key per stream, then the value every stream takes in
    ovra_tensor* k = ovra_cont(ctx0, ovra_view_3d(ctx0, kv, E, C, nt, size_t(E) * es, kv->nb[1], 0));
    ovra_tensor* v = ovra_cont(ctx0, ovra_view_3d(ctx0, kv, E, 1, nt, size_t(E) * es, kv->nb[1], size_t(C * E) * es));
    ovra_tensor* w = e.engram_gate;
    if (ovra_is_quantized(w->type)) w = ovra_cast(ctx0, w, OVRA_TYPE_F32);
    const float eps = hparams.f_norm_rms_eps;
    // A dot product weighted by w, taken per stream between normalised vectors. A sum of E terms
    // of about unit size grows like sqrt(E), and the scale takes that growth out. The result d is
    // [1, C, nt].
    ovra_tensor* prod = ovra_mul(ctx0, ovra_rms_norm(ctx0, x, eps), ovra_rms_norm(ctx0, k, eps));
    ovra_tensor* d = ovra_scale(ctx0, ovra_sum_rows(ctx0, ovra_mul(ctx0, prod, w)), 1.0f / std::sqrt(float(E)));
    cb(d, "engram_dot", il);
    // sigmoid(sign(d) * sqrt(max(|d|, 1e-6))) with sign(0) = +1
    ovra_tensor* sign = ovra_scale_bias(ctx0, ovra_step(ctx0, ovra_scale(ctx0, d, -1.0f)), -2.0f, 1.0f);
    // The step above is 1 for negative d alone, so the sign is -2 + 1 = -1 there and +1 for zero
    // and up. For d = -4 the magnitude is 2 and the gate sigmoid(-2), about 0.12; for d = 0 the
    // floor gives 0.001 and a gate just over 0.5.
    ovra_tensor* mag = ovra_sqrt(ctx0, ovra_clamp(ctx0, ovra_abs(ctx0, d), 1e-6f, INFINITY));
    ovra_tensor* gate = ovra_sigmoid(ctx0, ovra_mul(ctx0, sign, mag));
    // A sigmoid does not reach zero by itself at these magnitudes, so an embedding row would still
    // take in the value looked up for pad tokens. The factor 0 makes the addition below leave its
    // streams unchanged.
    if (keep) gate = ovra_mul(ctx0, gate, keep);
    cb(gate, "engram_gate", il);
    return ovra_add(ctx0, x, ovra_mul(ctx0, ovra_repeat_4d(ctx0, v, E, C, nt, 1), gate));
}

// Turns runs of ratio tokens into cache cells. New projections are joined to the rows carried over
// from earlier batches, the complete blocks are pooled and written, and the rows are handed to
// build_state_save. Nothing is returned: readers get the cells from the cache or from new_cells.
void murel_model_deepseek41::graph::build_compressor(llm_graph_input_dsv4* inp, ovra_tensor* cur, uint32_t ratio,
                                                     int il) {
    using F = llm_graph_input_dsv4_comp;
    const murel_layer& l = model.layers[size_t(il)];
    const dsv4_layer_ext& e = m->ext[size_t(il)];
    const bool csa = ratio == 2;
    const llm_graph_input_dsv4_comp& part = csa ? inp->csa : inp->hca;
    const murel_kv_cache_dsv4_context* mctx = inp->mctx;
    const murel_dsv4_comp_state* state = csa ? mctx->get_csa_state() : mctx->get_hca_state();
    const murel_dsv4_comp_kv* cache = csa ? mctx->get_csa() : mctx->get_hca();
    const int64_t hd = hparams.n_embd_head_k(0);
    if (!state->has_layer(il)) broken("the compressor state holds the layer");

    ovra_tensor* kv_new = build_lora_mm(e.comp_kv, cur);
    // a single row per cell: its pooling weight is 1 whatever the score
    ovra_tensor* score_new = ratio > 1 ? build_lora_mm(e.comp_gate, cur) : ovra_fill(ctx0, kv_new, 0.0f);

    ovra_tensor *st_kv = nullptr, *st_score = nullptr;
    build_state_restore(state, part, il, st_kv, st_score);
    // Without write indexes the batch has no cell to store. The pooling is skipped, but the state
    // is still saved below, since a later batch may need these rows to complete a block.
    ovra_tensor* write_idxs = part.idx[F::STATE_WRITE_IDXS];
    if (write_idxs) {
        ovra_tensor* write_pos = part.idx[F::STATE_WRITE_POS];
        ovra_tensor* read_idxs = part.idx[F::STATE_READ_IDXS];
        require(write_pos && read_idxs && read_idxs->ne[0] == int64_t(ratio) * write_pos->ne[0],
                "ci.state_read_idxs->ne[0] == ratio*n_blocks");
        // Only the first live rows of the state go in front of the new ones. The read indexes
        // refer to this joined list, so row i of the batch sits at live + i; changing the order or
        // the number of state rows would shift every index.
        const int64_t live = state->get_generation_rows();
        auto live_rows = [&](ovra_tensor* t) { return ovra_view_2d(ctx0, t, t->ne[0], live, t->nb[1], 0); };
        ovra_tensor* kv_all = ovra_concat(ctx0, live_rows(st_kv), kv_new, 1);
        ovra_tensor* score_all = ovra_concat(ctx0, live_rows(st_score), score_new, 1);
        ovra_tensor* latent = build_comp_pool(kv_all, score_all, read_idxs, write_pos, e.comp_norm, ratio, hd, false,
                                              "comp_latent", il, false);
        ovra_tensor* idx_k = build_lora_mm(l.indexer_k, latent);
        idx_k = build_norm(idx_k, l.indexer_k_norm, nullptr, LLM_NORM_RMS, il);
        const murel_rope_params rp = rope_set(il, true);
        // A cell is the latent of width hd followed by the index key, both rotated to the block's
        // position. Attention reads the cell from offset 0 and build_index_select from offset hd,
        // so this order is a contract between the three methods.
        ovra_tensor* cells = ovra_concat(ctx0, rope(latent, write_pos, rp), rope(idx_k, write_pos, rp), 0);
        cb(cells, "comp_cells", il);
        // The write is put into the graph at once because a later read through get_k is a view of
        // the same cache memory and does not depend on this node. Graph order is what makes the
        // read see the new cells.
        ovra_build_forward_expand(gf, cache->cpy_k(ctx0, cells, write_idxs, il));
        new_cells[size_t(il)] = cells;
    }
    build_state_save(part, st_kv, st_score, kv_new, score_new);
}

// Scores the compressed cells for each token and returns the indexes of the best ones. A score is
// the weighted sum over heads of relu(query . key), plus the mask. It also stores the result in
// top_k for layers that share this selection, and it either produces or applies the candidate
// blocks when that stage is on.
ovra_tensor* murel_model_deepseek41::graph::build_index_select(const llm_graph_input_dsv4_comp& part,
                                                               ovra_tensor* comp_all, ovra_tensor* qr,
                                                               ovra_tensor* cur, ovra_tensor* inp_pos,
                                                               ovra_tensor* cand_pin, int il) {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t a = hparams.indexer_head_size, c = hparams.indexer_n_head, hd = hparams.n_embd_head_k(0);
    ovra_tensor* M = part.kq_mask;
    const int64_t n_comp = M->ne[0], ns = comp_all->ne[3], T = n_tokens / ns;

    ovra_tensor* keys = ovra_view_4d(ctx0, comp_all, a, 1, n_comp, ns, comp_all->nb[1], comp_all->nb[2],
                                     comp_all->nb[3], size_t(hd) * ovra_element_size(comp_all));
    // The fused operator takes all tokens in one call and is used with an F16 mask. The long form
    // computes the same kind of score from basic operations, and needs packed F32 keys for the
    // reshape further down.
    const bool fused = sparse && M->type == OVRA_TYPE_F16;
    if (!fused) keys = to_f32(ctx0, keys);
    ovra_tensor* iq = ovra_reshape_3d(ctx0, build_lora_mm(l.indexer_q, qr), a, c, n_tokens);
    iq = rope(iq, inp_pos, rope_set(il, true));
    iq = ovra_reshape_4d(ctx0, ovra_cont(ctx0, iq), a, c, T, ns);
    ovra_tensor* w = ovra_scale(ctx0, build_lora_mm(l.indexer_proj, cur), 1.0f / std::sqrt(float(c * a)));
    w = ovra_reshape_4d(ctx0, ovra_cont(ctx0, w), c, T, 1, ns);
    require(M->ne[1] == T, "ci.kq_mask->ne[1] == n_tok");

    // The long form creates [n_comp, n, c, ns] values, so tokens are cut into chunks that hold
    // this near 2^26 elements, yet into no more than 64 chunks to bound the graph. With T = 512,
    // one stream, 65536 cells and 64 heads, the limits are 8 and 16, so 16 tokens go at a time in
    // 32 chunks.
    const int64_t chunk =
        fused ? T : std::max<int64_t>({(T + 63) / 64, (int64_t(1) << 26) / (ns * n_comp * c), int64_t(1)});
    const int32_t cs = hparams.dsv41_cand_src;
    // The source layer chooses the blocks and layers after it are confined to them; layers before
    // it score all cells. Block numbers mean the same cells only while the cell count matches,
    // hence the checks below.
    const bool pick = il == cs && cand_pin != nullptr;
    const bool use = cs >= 0 && cs < il && cand_blocks != nullptr;
    const int64_t bs = hparams.dsv41_cand_block_size, n_blk = bs > 0 ? (n_comp + bs - 1) / bs : 0;
    require(!pick || cand_pin->ne[0] == n_blk, "!pick_blk || cand_pin->ne[0] == n_blk");
    require(!use || cand_n_comp == n_comp, "!use_blk || cand_n_comp == n_comp");
    // [a, n_comp, 1, ns]: dimension 1 of the index keys is 1, so the swap is a reshape
    ovra_tensor* keysT = fused ? nullptr : ovra_reshape_4d(ctx0, keys, a, n_comp, 1, ns);

    std::vector<ovra_tensor*> tops, blocks;
    for (int64_t t0 = 0; t0 < T; t0 += chunk) {
        const int64_t n = std::min(chunk, T - t0);
        ovra_tensor* score = nullptr;
        if (fused) {
            score = ovra_lightning_indexer(ctx0, iq, keys, w, M);
        } else {
            ovra_tensor* qc = ovra_view_4d(ctx0, iq, a, c, n, ns, iq->nb[1], iq->nb[2], iq->nb[3], size_t(t0) * iq->nb[2]);
            qc = ovra_permute(ctx0, qc, 0, 2, 1, 3);                              // [a, n, c, ns]
            ovra_tensor* s = ovra_mul_mat(ctx0, keysT, qc);                        // [n_comp, n, c, ns]
            // Heads move to dimension 0 because ovra_sum_rows sums along it, and the weights [c,
            // n, 1, ns] then broadcast over the cells. The relu comes before the weights: dots of
            // 2 and -3 with weights 0.5 and 1 give 1, not -2.
            s = ovra_cont(ctx0, ovra_permute(ctx0, s, 2, 1, 0, 3));               // [c, n, n_comp, ns]
            s = ovra_sum_rows(ctx0, ovra_mul(ctx0, ovra_relu(ctx0, s), token_rows(ctx0, w, t0, n)));
            score = ovra_cont(ctx0, ovra_permute(ctx0, s, 2, 1, 0, 3));           // [n_comp, n, 1, ns]
            score = ovra_add(ctx0, score, to_f32(ctx0, token_rows(ctx0, M, t0, n)));
        }
        cb(score, "idx_score", il);
        if (pick) {
            ovra_tensor* s2 = ovra_reshape_2d(ctx0, ovra_cont(ctx0, score), n_comp, n * ns);
            // Pooling drops an incomplete last window, so 100 cells in blocks of 32 would give 3
            // blocks and lose cells 96 to 99. Padding with 28 columns of -INFINITY yields the
            // fourth block without changing its maximum.
            if (n_blk * bs > n_comp) {
                ovra_tensor* pad = filled(ctx0, s2, -INFINITY, n_blk * bs - n_comp, n * ns, 1, 1);
                s2 = ovra_concat(ctx0, s2, pad, 0);
            }
            ovra_tensor* b = ovra_pool_1d(ctx0, s2, OVRA_OP_POOL_MAX, int(bs), int(bs), 0);
            // The pin lifts the block of the newest visible cell above the others. A block whose
            // cells are all masked stays at -INFINITY, since adding a finite number does not
            // change it.
            b = ovra_add(ctx0, ovra_reshape_4d(ctx0, b, n_blk, n, 1, ns), token_rows(ctx0, cand_pin, t0, n));
            cb(b, "cand_block_score", il);
            blocks.push_back(ovra_top_k(ctx0, b, int(std::min<int64_t>(n_blk, hparams.dsv41_cand_top_k_blocks))));
        } else if (use) {
            const int64_t k_blk = cand_blocks->ne[0];
            ovra_tensor* chosen = ovra_cont(ctx0, token_rows(ctx0, cand_blocks, t0, n));
            ovra_tensor* mk = filled(ctx0, score, -INFINITY, 1, n_blk, n * ns, 1);
            ovra_tensor* zeros = filled(ctx0, score, 0.0f, 1, k_blk, n * ns, 1);
            // Blocks start at -INFINITY and the chosen ones are set to 0, then each entry is
            // repeated bs times to cover its cells. With 4 blocks of 32 and blocks 1 and 3 chosen,
            // cells 32 to 63 and 96 to 127 become 0; the view below cuts the row back to n_comp.
            mk = ovra_set_rows(ctx0, mk, zeros, ovra_reshape_3d(ctx0, chosen, k_blk, n * ns, 1));
            mk = ovra_reshape_2d(ctx0, ovra_repeat_4d(ctx0, mk, bs, n_blk, n * ns, 1), n_blk * bs, n * ns);
            mk = ovra_cont(ctx0, ovra_view_2d(ctx0, mk, n_comp, n * ns, mk->nb[1], 0));
            mk = ovra_reshape_4d(ctx0, mk, n_comp, n, 1, ns);
            cb(mk, "cand_mask", il);
            score = ovra_add(ctx0, score, mk);
        }
        // The count is capped because no more than n_comp cells exist. If fewer than that are
        // visible to a token, masked cells fill the remaining places, so the attention must still
        // apply the mask to what was selected.
        tops.push_back(ovra_top_k(ctx0, score, int(std::min<int64_t>(hparams.indexer_top_k, n_comp))));
    }
    // The blocks are kept in full token order, so later layers can slice them by their own chunks.
    if (pick) {
        cand_blocks = dsv41_concat_pairwise(ctx0, blocks);
        cand_n_comp = n_comp;
    }
    ovra_tensor* top = ovra_cont(ctx0, dsv41_concat_pairwise(ctx0, tops));
    cb(top, "idx_top_k", il);
    top_k[size_t(il)] = top;
    return top;
}

// Attends over the raw window and, for ratio 2 or 1, over the selected compressed cells in the
// same softmax. The order inside matters: new cells are written first, then the selection is
// found, then raw keys are stored and the two key sets joined. Any other ratio uses raw keys
// alone.
ovra_tensor* murel_model_deepseek41::graph::build_attn_block(llm_graph_input_dsv4* inp, ovra_tensor* cur,
                                                             ovra_tensor* inp_pos, ovra_tensor* cand_pin, int il) {
    const murel_layer& l = model.layers[size_t(il)];
    const int64_t hd = hparams.n_embd_head_k(0), a = hparams.indexer_head_size;
    const murel_rope_params rp = rope_set(il, false);
    const float kq_scale = 1.0f / std::sqrt(float(hd));
    ovra_tensor *qr = nullptr, *q = nullptr, *kv = nullptr;
    build_q_kv(cur, inp_pos, rp, false, il, qr, q, kv);

    const uint32_t ratio = hparams.dsv4_compress_ratios[size_t(il)];
    ovra_tensor* out = nullptr;
    const llm_graph_input_dsv4_comp* part = ratio == 2 ? &inp->csa : ratio == 1 ? &inp->hca : nullptr;
    if (part) {
        using F = llm_graph_input_dsv4_comp;
        const murel_kv_cache_dsv4_context* mctx = inp->mctx;
        const murel_dsv4_comp_state* state = ratio == 2 ? mctx->get_csa_state() : mctx->get_hca_state();
        const murel_dsv4_comp_kv* cache = ratio == 2 ? mctx->get_csa() : mctx->get_hca();
        const int32_t kv_src = hparams.dsv41_kv_src[size_t(il)], idx_src = hparams.dsv41_idx_src[size_t(il)];
        const int32_t src = mctx->get_layer_owner(il);
        require(kv_src >= 0 && state && int64_t(state->get_ratio()) == ratio,
                "hparams.dsv41_kv_src[il] >= 0 && (int64_t) comp_state->get_ratio() == ratio");
        // Only a layer that is its own source compresses, and it must do so before get_k below, so
        // that this batch's cells can be read by this batch.
        if (kv_src == il && part->idx[F::STATE_POS]) build_compressor(inp, cur, ratio, il);
        if (src == il && kv_src != il && new_cells[size_t(kv_src)] && part->idx[F::STATE_WRITE_IDXS]) {
            // this layer keeps its own copy of the source's cells
            ovra_build_forward_expand(gf, cache->cpy_k(ctx0, new_cells[size_t(kv_src)],
                                                       part->idx[F::STATE_WRITE_IDXS], il));
        }
        // This test follows the writes so that cells are stored even when none can be read yet.
        // Clearing part then leaves out null and sends the layer to raw attention at the end.
        if (!part->kq_mask) part = nullptr;
        if (part) {
            const int64_t n_comp = part->kq_mask->ne[0];
            ovra_tensor* comp_all = cache->get_k(ctx0, src);
            require(comp_all->ne[0] == hd + a && n_comp <= comp_all->ne[2],
                    "comp_all->ne[0] == n_embd_head + n_idx_embd && n_comp <= comp_all->ne[2]");
            const int64_t ns = comp_all->ne[3];
            // A layer that borrows a selection relies on its source having been built earlier in
            // the loop; otherwise the slot is still null and the check below aborts.
            ovra_tensor* top = idx_src == il ? build_index_select(*part, comp_all, qr, cur, inp_pos, cand_pin, il)
                                             : top_k[size_t(idx_src)];
            require(top != nullptr, "top_k && \"DeepSeek-V4.1: top-k source layer produced no top-k\"");
            const int64_t k = top->ne[0];

            const llm_graph_input_dsv4_raw& raw = inp->raw;
            ovra_tensor* rot = nullptr;
            ovra_tensor* raw_k = build_raw_write(inp, q, kv, rot, il);
            const int64_t n_kv = raw_k->ne[2];
            ovra_tensor* raw_mask = raw.self_attn_mask.kq_mask;

            // Here each token gets its own short key list instead of a mask over all cells. That
            // costs a copy of the raw keys per token when one stream has several tokens, so it is
            // limited to 32 of them. With one token per stream, dimension 3 of the raw keys
            // already matches the tokens and no copy is needed.
            const bool gathered = sparse && cparams.flash_attn && raw_mask->type == OVRA_TYPE_F16 &&
                                  part->kq_mask->type == OVRA_TYPE_F16 &&
                                  ((ns == 1 && n_tokens <= 32) || n_tokens == ns);
            ovra_tensor* keys = nullptr;
            ovra_tensor* mask = nullptr;
            int64_t n_kv_max = 0;
            if (gathered) {
                ovra_tensor*& sorted = sorted_sel[idx_src];
                if (!sorted) {
                    require(n_comp <= (INT64_C(1) << 24), "n_comp <= (INT64_C(1) << 24)");
                    // ascending cell order through F32 keys, exact below 2^24
                    ovra_tensor* t2 = ovra_reshape_2d(ctx0, top, k, n_tokens);
                    // The argsort gives positions, not cells, so a second lookup fetches the cells
                    // in that order: a selection 7, 2, 5 gives positions 1, 2, 0 and then cells 2,
                    // 5, 7. The result is kept per source layer for others that share it.
                    ovra_tensor* order = ovra_argsort(ctx0, ovra_cast(ctx0, t2, OVRA_TYPE_F32), OVRA_SORT_ORDER_ASC);
                    sorted = ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, t2, 1, k, n_tokens), order);
                    sorted = ovra_reshape_2d(ctx0, sorted, k, n_tokens);
                    cb(sorted, "comp_top_k_sorted", il);
                }
                // The key needs both layers: src decides whose cells are read and idx_src which of
                // them, and two layers may agree on one and differ in the other.
                ovra_tensor*& sel = keys_sel[{src, idx_src}];
                if (!sel) {
                    ovra_tensor* lat = ovra_view_3d(ctx0, comp_all, hd, n_comp, ns, comp_all->nb[2], comp_all->nb[3], 0);
                    // One stream has a single plane of cells, so the indexes of all tokens are
                    // flattened into one list. With several streams there is one token in each,
                    // and column t of sorted picks from plane t.
                    ovra_tensor* idx = ns == 1 ? ovra_reshape_1d(ctx0, sorted, k * n_tokens) : sorted;
                    sel = ovra_reshape_4d(ctx0, ovra_get_rows(ctx0, lat, idx), hd, 1, k, n_tokens);
                    // Raw and compressed rows enter one attention, so whenever build_raw_write
                    // sets rot the compressed rows must go through it too. The keys are also the
                    // values, which is why rot is applied to the result again after the attention.
                    if (rot) sel = build_mm_nd(ctx0, sel, rot);
                    if (sel->type != raw_k->type) sel = ovra_cast(ctx0, sel, raw_k->type);
                    cb(sel, "comp_k_sel", il);
                }
                ovra_tensor* rk = raw_k;
                if (ns == 1 && n_tokens > 1) {
                    if (ovra_is_quantized(raw_k->type)) {
                        // repeated doubling: quantised rows cannot be repeated directly
                        ovra_tensor* acc = nullptr;
                        ovra_tensor* pow2 = raw_k;
                        // Walks the bits of n_tokens. For 5, binary 101, acc takes one copy, pow2
                        // grows to 2 and then 4, and the last bit adds 4 for a total of 5. The
                        // test rest > 1 avoids a doubling that nobody would use.
                        for (int64_t rest = n_tokens; rest > 0; rest >>= 1) {
                            if (rest & 1) acc = acc ? ovra_concat(ctx0, acc, pow2, 3) : pow2;
                            if (rest > 1) pow2 = ovra_concat(ctx0, pow2, pow2, 3);
                        }
                        rk = acc;
                    } else {
                        rk = ovra_repeat_4d(ctx0, raw_k, hd, 1, n_kv, n_tokens);
                    }
                }
                // Raw cells come first and compressed ones second, along the cell dimension. Both
                // mask branches join their parts in this same order, and must keep doing so.
                keys = ovra_concat(ctx0, rk, sel, 2);
                ovra_tensor*& gm = mask_sel[idx_src];
                if (!gm) {
                    // The mask values are fetched with the same sorted indexes as the keys, so a
                    // masked cell that only filled up the top-k stays hidden. The cast brings them
                    // back to the type of the raw mask for the join.
                    ovra_tensor* g = ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, part->kq_mask, 1, n_comp, n_tokens), sorted);
                    g = ovra_cast(ctx0, ovra_reshape_4d(ctx0, g, k, 1, 1, n_tokens), OVRA_TYPE_F16);
                    gm = ovra_concat(ctx0, ovra_reshape_4d(ctx0, raw_mask, raw_mask->ne[0], 1, 1, n_tokens), g, 0);
                    cb(gm, "comp_kq_mask_sel", il);
                }
                mask = gm;
            } else {
                // This path keeps all n_comp cells as keys and leaves the selection to the mask.
                // The view skips the index key at the end of each cell, so it is not contiguous,
                // and each branch below ends in a packed tensor of the raw key type.
                ovra_tensor* ck = ovra_view_4d(ctx0, comp_all, hd, 1, n_comp, ns, comp_all->nb[1], comp_all->nb[2],
                                               comp_all->nb[3], 0);
                if (rot) {
                    ck = build_mm_nd(ctx0, to_f32(ctx0, ck), rot);
                    if (ck->type != raw_k->type) ck = ovra_cast(ctx0, ck, raw_k->type);
                } else if (ovra_is_quantized(ck->type)) {
                    ck = ovra_cast(ctx0, ovra_cast(ctx0, ck, OVRA_TYPE_F32), raw_k->type);
                } else {
                    ck = ck->type != raw_k->type ? ovra_cast(ctx0, ck, raw_k->type) : ovra_cont(ctx0, ck);
                }
                cb(ck, "comp_k", il);
                keys = ovra_concat(ctx0, raw_k, ck, 2);
                ovra_tensor* tm = build_top_k_kq_mask(part->kq_mask, top, "comp_top_k_mask", il);
                mask = ovra_concat(ctx0, raw_mask, tm, 0);
                cb(mask, "comp_kq_mask", il);
                // An upper bound on the keys a token can see: with a window of 128, 256 raw cells
                // and k = 512 it is 128 + 512 = 640. It stays 0 on the gathered path, where the
                // key list is already short.
                n_kv_max = sparse ? std::min<int64_t>(hparams.n_swa, raw_mask->ne[0]) + k : 0;
            }
            out = build_attn_mha(q, keys, keys, nullptr, mask, nullptr, l.attn_sinks, nullptr, n_kv_max, kq_scale, il);
            if (rot) out = build_mm_nd(ctx0, out, rot);
            cb(out, "attn_comp", il);
        }
    }
    if (!out) out = build_attn_raw(inp, q, kv, l.attn_sinks, kq_scale, il);
    return build_attn_output(out, inp_pos, rp, il);
}

// Hashes the n-grams ending at each token into table rows for engram layer e. One running hash
// serves all lengths: after step j it covers j + 1 tokens, and H heads are read from it before the
// next older token is mixed in. The output is grouped by token, then by n-gram length, then by
// head.
std::vector<int32_t> dsv41_engram_ids(const murel_model_deepseek41& model, uint32_t e, const murel_ubatch& ubatch,
                                      const std::vector<int32_t>& history) {
    const murel_hparams& hp = model.hparams;
    const uint32_t N = hp.ple_ngram_size, H = hp.ple_heads_per_ngram, P = hp.ple_ngram_heads;
    const std::vector<int32_t>& map = model.engram_token_map;
    const int64_t n_map = int64_t(map.size());
    const int32_t pad = map[hp.engram_pad_token_id];
    const uint64_t* mult = hp.ple_layer_multipliers.data() + size_t(e) * N;
    // An id outside the map becomes -1, the same mark used for embedding rows and for positions
    // before the start, so all of them are handled as a gap.
    const auto mapped = [&](int64_t id) { return id >= 0 && id < n_map ? map[size_t(id)] : -1; };
    require(history.size() >= size_t(ubatch.n_tokens) * (N - 1), "history.size() == n_tokens*(ngram - 1)");
    std::vector<int32_t> out(size_t(P) * ubatch.n_tokens);
    std::vector<int32_t> g(N);
    for (uint32_t t = 0; t < ubatch.n_tokens; t++) {
        const bool row = ubatch.token == nullptr || (ubatch.type != nullptr && ubatch.type[t] != 0);
        const int32_t cur = row ? -1 : mapped(ubatch.token[t]);
        bool gap = cur == -1;
        g[0] = gap ? pad : cur;
        for (uint32_t d = 1; d < N; d++) {
            int32_t u = -1;
            // History holds N - 1 ids per token with the newest last. For N = 3 and t = 2 the
            // entries are 4 and 5, and distance 1 reads entry 5, distance 2 entry 4. At position
            // 1, distance 2 falls before the start and counts as missing.
            if (ubatch.pos[t] - murel_pos(d) >= 0) u = mapped(history[size_t(t + 1) * (N - 1) - d]);
            // once a token is missing every older one is the pad too
            gap = gap || u == -1;
            g[d] = gap ? pad : u;
        }
        // wrapping 64-bit products of the sign-extended values
        uint64_t hash = uint64_t(int64_t(g[0])) * mult[0];
        for (uint32_t j = 1; j < N; j++) {
            hash ^= uint64_t(int64_t(g[j])) * mult[j];
            for (uint32_t h = 0; h < H; h++) {
                // Heads of one length share the hash and differ by their own table size and
                // offset. A hash of 12345 with size 1000 and offset 5000 gives row 5345.
                const size_t i = size_t(e) * P + size_t(j - 1) * H + h;
                out[size_t(t) * P + size_t(j - 1) * H + h] =
                    int32_t(hash % uint64_t(hp.ple_head_vocab_sizes[i]) + hp.ple_head_offsets[i]);
            }
        }
    }
    return out;
}

// Fills the inputs that the graph constructor created, using the cache context last stored in
// mctx. Ids for all engram layers are computed before any is uploaded, so that the prefetch can
// ask for all their table rows in one call.
void llm_graph_input_dsv41::set_input(const murel_ubatch* ubatch) {
    if (ubatch == nullptr || mctx == nullptr) return;
    const murel_hparams& hp = model.hparams;
    const uint32_t n = ubatch->n_tokens;
    if (!ids.empty()) {
        std::vector<int32_t> history;
        mctx->get_raw()->get_token_history(*ubatch, hp.ple_ngram_size - 1, history);
        std::vector<std::vector<int32_t>> all;
        std::vector<int32_t> combined;
        for (size_t e = 0; e < ids.size(); e++) {
            all.push_back(dsv41_engram_ids(model, uint32_t(e), *ubatch, history));
            combined.insert(combined.end(), all.back().begin(), all.back().end());
        }
        const ovra_tensor* table = model.per_layer_tok_embd;
        if (table && model.prefetch_tensors.count(table)) {
            murel_prefetch_tensor_rows(table, combined.data(), combined.size());
        }
        for (size_t e = 0; e < ids.size(); e++) {
            // A tensor without a buffer was not allocated for this graph, so there is nowhere to
            // write its data.
            if (!ids[e]->buffer) continue;
            require(ovra_nelements(ids[e]) == int64_t(all[e].size()), "ids->ne[0] == n_heads*n_tokens");
            ovra_backend_tensor_set(ids[e], all[e].data(), 0, all[e].size() * sizeof(int32_t));
        }
    }
    if (keep && keep->buffer) {
        std::vector<float> v(n);
        for (uint32_t t = 0; t < n; t++) {
            // This test must stay equal to the one in dsv41_engram_ids: the rows hashed as pads
            // there are the ones whose gate is closed here.
            const bool row = ubatch->token == nullptr || (ubatch->type != nullptr && ubatch->type[t] != 0);
            v[t] = row ? 0.0f : 1.0f;
        }
        ovra_backend_tensor_set(keep, v.data(), 0, v.size() * sizeof(float));
    }
    if (pin && pin->buffer) {
        const murel_dsv4_comp_plan& plan = pin_csa ? mctx->get_csa_plan(*ubatch) : mctx->get_hca_plan(*ubatch);
        const int64_t n_blk = pin->ne[0], bs = hp.dsv41_cand_block_size;
        require(int64_t(plan.n_visible.size()) == int64_t(n), "(int64_t) plan.n_visible.size() == (int64_t) ubatch->n_tokens");
        std::vector<float> v(size_t(n_blk) * n, 0.0f);
        for (uint32_t t = 0; t < n; t++) {
            // With 70 visible cells and blocks of 32 the newest is cell 69, in block 69 / 32 = 2.
            // A token that sees no cell keeps a row of zeros. The bonus is huge but finite, so it
            // outranks ordinary scores without turning a masked block into NaN.
            const int64_t nv = plan.n_visible[t];
            if (nv <= 0) continue;
            // the block of the newest visible cell always stays a candidate
            require((nv - 1) / bs < n_blk, "(nv - 1)/bs < n_blk");
            v[size_t(t) * size_t(n_blk) + size_t((nv - 1) / bs)] = 1.0e30f;
        }
        ovra_backend_tensor_set(pin, v.data(), 0, v.size() * sizeof(float));
    }
}

// Decides whether the built graph fits the next batch by comparing tensor shapes with what that
// batch needs. The context is replaced before the checks because set_input works from mctx and
// must see the cache plan of the new batch.
bool llm_graph_input_dsv41::can_reuse(const llm_graph_params& params) {
    const auto* ctx = dynamic_cast<const murel_kv_cache_dsv4_context*>(params.mctx);
    if (!ctx) return false;
    mctx = ctx;
    const murel_hparams& hp = model.hparams;
    const murel_ubatch& ub = params.ubatch;
    const int64_t n = ub.n_tokens;
    for (const ovra_tensor* t : ids) {
        if (t->ne[0] != int64_t(hp.ple_ngram_heads) * n) return false;
    }
    // Whether keep exists is part of the graph's structure, so a graph built for plain tokens
    // cannot serve a mixed batch, nor the other way round.
    const bool want_keep = !ids.empty() && ub.embd != nullptr;
    if ((keep != nullptr) != want_keep) return false;
    if (keep && keep->ne[2] != n) return false;
    if (pin) {
        const murel_dsv4_comp_plan& plan = pin_csa ? ctx->get_csa_plan(ub) : ctx->get_hca_plan(ub);
        const int64_t bs = hp.dsv41_cand_block_size;
        // The pin must match in blocks and in tokens: 100 cells in blocks of 32 require ne[0] = 4,
        // and the tokens per stream times the streams must equal n. A plan without cells is
        // refused, as the pin was made for a mask that had some.
        if (plan.n_kv <= 0 || (plan.n_kv + bs - 1) / bs != pin->ne[0] || n != pin->ne[3] * pin->ne[1]) return false;
    }
    return true;
}
