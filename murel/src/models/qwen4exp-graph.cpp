// The hybrid decoder over hyper-connection streams: the streams' low-rank
// entry and post steps, the pooled-key sparse attention and the layer stack.
#include "archs-jz4.h"
#include "archs-mq.h"
#include "hybrid-layers.h"
#include "kpool-indexer.h"

#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-memory-hybrid-idx.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"
#include "murel-kv-cache.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

namespace {

// The table rows of the per-layer n-gram embeddings: every token's n-grams of
// orders 2 .. N hashed into each head's range of the table.
struct llm_graph_input_qwen4exp_ple : llm_graph_input_i {
    // mctx may be null at this point. set_input refuses to run without it, and can_reuse replaces
    // it when the graph serves another batch.
    llm_graph_input_qwen4exp_ple(const murel_model_qwen4exp& model, const murel_kv_cache_context* mctx)
        : model(model), mctx(mctx) {}

    // For each token this collects the last N ids, newest first, hashes every order from 2 to N
    // and writes one table row per head. The rows of a token are adjacent, so token j owns entries
    // j * Hp up to (j + 1) * Hp - 1, the order that build_ple_embd relies on when it reshapes.
    void set_input(const murel_ubatch* ubatch) override {
        if (!ubatch) return;
        if (!mctx) throw std::runtime_error("mctx != nullptr");
        const murel_hparams& hp = model.hparams;
        const uint32_t T = ubatch->n_tokens, N = hp.ple_ngram_size, P = hp.ple_heads_per_ngram;
        const uint32_t Hp = hp.ple_ngram_heads;
        // A token that belongs to several sequences could have a different past in each of them,
        // while there is room for only one set of rows per token.
        for (uint32_t j = 0; j < T; j++) {
            if (ubatch->n_seq_id[j] != 1) {
                throw std::runtime_error("PLE n-gram embeddings do not support tokens shared by multiple sequences");
            }
        }
        // Each token gets N - 1 previous ids, oldest first. With N = 3, the id just before the
        // token is in column 1 and the one before that in column 0, which is why the loop below
        // indexes with N - 1 - k.
        mctx->get_token_history(*ubatch, N - 1, history);
        const int32_t eos = int32_t(hp.ple_eos_token_id);
        // Positions given as embeddings have no token id, so they are hashed as the image token,
        // or as the end token when the image id is 0.
        const int32_t subst = int32_t(hp.ple_image_token_id != 0 ? hp.ple_image_token_id : hp.ple_eos_token_id);
        std::vector<int32_t> rows(size_t(Hp) * T);
        std::vector<int32_t> c(N);
        for (uint32_t j = 0; j < T; j++) {
            const bool embd_row = !ubatch->token || (ubatch->type && ubatch->type[j] != 0);
            c[0] = embd_row ? subst : ubatch->token[j];
            bool ended = false;
            for (uint32_t k = 1; k < N; k++) {
                const int32_t id = history[size_t(j) * (N - 1) + (N - 1 - k)];
                // Once a missing id or an end token is met, ended stays set and all older places
                // read as the end token. Text before a boundary therefore cannot affect the hash:
                // with N = 4 and the past 7, eos, 9 (newest first), c becomes current, 7, eos,
                // eos.
                ended = ended || id < 0 || id == eos;
                c[k] = ended ? eos : id;
            }
            // The hash is carried from one order to the next. Order 2 combines c[0] and c[1], and
            // order 3 only mixes c[2] into that value, so the orders must be visited in ascending
            // sequence. The products wrap modulo 2^64 by design of unsigned arithmetic.
            uint64_t hash = 0;
            for (uint32_t n = 2; n <= N; n++) {
                if (n == 2) hash = hp.ple_layer_multipliers[0] * uint64_t(int64_t(c[0]));
                hash ^= hp.ple_layer_multipliers[n - 1] * uint64_t(int64_t(c[n - 1]));
                for (uint32_t q = 0; q < P; q++) {
                    // Heads are grouped by order. With N = 3 and P = 4, order 2 fills heads 0 to 3
                    // and order 3 fills heads 4 to 7, so ple_ngram_heads has to equal (N - 1) * P.
                    const uint32_t h = (n - 2) * P + q;
                    // The remainder picks a row inside the head's own range and the offset moves
                    // it to that range: a hash of 1003 with size 100 and offset 200 gives row 203.
                    rows[size_t(j) * Hp + h] =
                        int32_t(hash % hp.ple_head_vocab_sizes[h] + hp.ple_head_offsets[h]);
                }
            }
        }
        // The rows are known before the graph runs, so a table registered for prefetching can have
        // them requested ahead of the lookup.
        if (model.prefetch_tensors.count(model.per_layer_tok_embd)) {
            murel_prefetch_tensor_rows(model.per_layer_tok_embd, rows.data(), rows.size());
        }
        ovra_backend_tensor_set(ids, rows.data(), 0, rows.size() * sizeof(int32_t));
    }

    // Reuse needs the same number of tokens, because the length of ids is fixed at Hp * n_tokens.
    // The cache context is rebound even so, since set_input must read the history of the new batch
    // and not of the one the graph was built for.
    bool can_reuse(const llm_graph_params& params) override {
        const auto* h = dynamic_cast<const murel_memory_hybrid_context*>(params.mctx);
        mctx = h ? h->get_attn() : nullptr;
        return mctx && int64_t(model.hparams.ple_ngram_heads) * params.ubatch.n_tokens == ids->ne[0];
    }

    ovra_tensor* ids = nullptr;  // I32 [Hp * n_tokens]
    const murel_model_qwen4exp& model;
    const murel_kv_cache_context* mctx;
    // Kept as a member so that its storage can be used again by later calls of set_input.
    std::vector<int32_t> history;
};

}  // namespace

struct murel_model_qwen4exp::graph : hybrid_layers {
    using site = murel_model_qwen4exp::hc_site;

    // The same object as model, under its concrete type, to reach the stream weights in extra and
    // output_hc.
    const murel_model_qwen4exp& qm;
    const int64_t Hc;
    // Stays null when the memory is of another kind; both graphs test it before they build the
    // pooled-key input.
    const murel_memory_hybrid_idx_context* mctx_hi = nullptr;
    // Null means that no layer of this graph uses pooled selection.
    murel_kpool::llm_graph_input_kpool* inp_kpool = nullptr;
    ovra_tensor* inp_pos = nullptr;
    ovra_tensor* sel = nullptr;  // selection mask of the attention layer being built, or null
    // state tensor -> its rows already gathered in this graph
    mutable std::map<const ovra_tensor*, ovra_tensor*> state_rows;

    // `main` false: the base state only, for the next-token-prediction graph.
    explicit graph(const llm_graph_params& params, bool main = true)
        : hybrid_layers(params, hybrid_kind::qwen4exp),
          qm(static_cast<const murel_model_qwen4exp&>(model)),
          Hc(hparams.dsv4_hc_mult) {
        if (main) build_main();
    }

    // When this holds, the hidden state of every token is wanted, so build_main cannot drop rows
    // in the last layer and picks the output rows after the state has been published.
    bool nextn_all_rows() const { return cparams.embeddings_nextn && !cparams.embeddings_nextn_masked; }

    // Streams x [E, Hc, rows] -> (the block input [E, rows], the inject logits [Hc, rows] or null).
    std::pair<ovra_tensor*, ovra_tensor*> build_hc_enter(ovra_tensor* x, const site& s, int il) const {
        const int64_t E = n_embd, rows = x->ne[2];
        const float inv = 1.0f / float(Hc);
        // The norm runs over the E values of each stream separately. Its weight is stored flat and
        // reshaped here, so each stream has its own scale.
        ovra_tensor* n = ovra_mul(ctx0, ovra_rms_norm(ctx0, x, norm_rms_eps), ovra_reshape_2d(ctx0, s.norm, E, Hc));
        ovra_tensor* nf = ovra_reshape_2d(ctx0, n, Hc * E, rows);
        cb(nf, "hc_norm", il);
        // The rank of the gate's bottleneck is read from the up projection and is also the point
        // where the joined projection below is split.
        const int64_t R = s.up->ne[0];
        ovra_tensor* d = nullptr;
        ovra_tensor* inject = nullptr;
        // One matrix may hold both projections. With R = 64 and 4 streams each column has 68
        // values: the first 64 feed the gate and the last 4 are the inject logits, hence the view
        // offset of R elements.
        if (s.down_inject) {
            ovra_tensor* p = ovra_scale(ctx0, build_lora_mm(s.down_inject, nf), inv);
            const size_t es = ovra_element_size(p);
            d = ovra_cont(ctx0, ovra_view_2d(ctx0, p, R, rows, p->nb[1], 0));
            inject = ovra_cont(ctx0, ovra_view_2d(ctx0, p, Hc, rows, p->nb[1], size_t(R) * es));
            cb(inject, "hc_inject", il);
        } else {
            d = ovra_scale(ctx0, build_lora_mm(s.down, nf), inv);
        }
        ovra_tensor* gate = build_lora_mm(s.up, ovra_silu(ctx0, d));
        cb(gate, "hc_gate", il);
        ovra_tensor* g3 = ovra_reshape_3d(ctx0, gate, E, Hc, rows);
        ovra_tensor* mixed = nullptr;
        // The fused operator takes the gate before the sigmoid. Callers that pass il = -1, such as
        // the final head entry, always take the explicit branch, as the fused operator is
        // registered under a layer number.
        if (cparams.fused_hc_pre && il >= 0) {
            mixed = ovra_dsv4_hc_pre_scaled(ctx0, n, g3, inv);
            res->add_fused_op({LLM_FUSED_OP_HC_PRE, mixed, il});
        } else {
            // The block input is the mean over the streams of the normed value times its sigmoid
            // gate. The first view is copied so that the sum starts from a contiguous tensor.
            ovra_tensor* p = ovra_mul(ctx0, n, ovra_sigmoid(ctx0, g3));
            for (int64_t h = 0; h < Hc; h++) {
                ovra_tensor* v = ovra_view_2d(ctx0, p, E, rows, p->nb[2], size_t(h) * p->nb[1]);
                mixed = h == 0 ? ovra_cont(ctx0, v) : ovra_add(ctx0, mixed, v);
            }
            mixed = ovra_scale(ctx0, mixed, inv);
        }
        cb(mixed, "hc_mixed", il);
        // A site with neither inject matrix returns null as its second value. That suits the head
        // entries, whose callers take only the first value; build_hc_post needs a real tensor.
        if (!s.down_inject && s.inject) {
            inject = ovra_scale(ctx0, build_lora_mm(s.inject, nf), inv);
            cb(inject, "hc_inject", il);
        }
        return {mixed, inject};
    }

    // Every stream h gets 2 sigmoid(inject_h) times the block output.
    ovra_tensor* build_hc_post(ovra_tensor* x, ovra_tensor* out, ovra_tensor* inject, int il) const {
        const int64_t E = n_embd, rows = out->ne[1];
        // The factor lies between 0 and 2, and a logit of 0 gives exactly 1, which adds the block
        // output unchanged.
        ovra_tensor* post = ovra_scale(ctx0, ovra_sigmoid(ctx0, inject), 2.0f);
        ovra_tensor* y = nullptr;
        if (cparams.fused_hc_post && il >= 0) {
            y = ovra_dsv4_hc_post(ctx0, out, x, post, nullptr);
            res->add_fused_op({LLM_FUSED_OP_HC_POST, y, il});
        } else {
            // The output is copied for every stream, while post is shaped [1, Hc, rows] so that
            // one factor covers all E values of a stream.
            ovra_tensor* o = ovra_repeat_4d(ctx0, ovra_reshape_3d(ctx0, out, E, 1, rows), E, Hc, rows, 1);
            y = ovra_add(ctx0, x, ovra_mul(ctx0, o, ovra_reshape_3d(ctx0, post, 1, Hc, rows)));
        }
        cb(y, "hc_combine", il);
        return y;
    }

    // Raw keys go to the indexer cache, the pools completed now get their
    // pooled keys, and the best pools of every query are selected.
    ovra_tensor* build_kpool_indexer(ovra_tensor* x, int il) const {
        const murel_layer& l = model.layers[size_t(il)];
        const int64_t Di = hparams.indexer_head_size, Hi = hparams.indexer_n_head, T = n_tokens;
        const int64_t kp = inp_kpool->kpool;
        // The graph has a single pool input with one pool size, so every pooled layer must use
        // that same ratio.
        if (hparams.dsv4_compress_ratios[size_t(il)] != inp_kpool->kpool) {
            throw std::runtime_error("hparams.dsv4_compress_ratios[il] == kpool");
        }
        ovra_tensor* kr = build_lora_mm(l.indexer_k, x);
        cb(kr, "indexer_k_raw", il);
        ovra_tensor* zero = ovra_fill(ctx0, ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, Di, T), 0.0f);
        // A cache row is 2 * Di wide: the raw key comes first and the second half starts as zeros.
        ovra_tensor* row = ovra_reshape_3d(ctx0, ovra_concat(ctx0, kr, zero, 0), 2 * Di, 1, T);
        // The raw keys must be stored before the members are gathered below, because a pool
        // completed by this batch contains tokens of this batch.
        murel_kpool::store_token_rows(*this, inp_kpool, row, il);

        const murel_idx_kv_split split = mctx_hi->get_idx_kv_split(ctx0, il, Di);
        ovra_tensor* mem = murel_kpool::new_pool_members(*this, inp_kpool, split, Di);
        const int64_t n_new = mem->ne[2];
        ovra_tensor* mean = nullptr;
        // mem is [Di, kp, n_new], so view j holds member j of every new pool. Summing kp views and
        // scaling by 1 / kp gives each pool's mean.
        for (int64_t j = 0; j < kp; j++) {
            ovra_tensor* v = ovra_view_2d(ctx0, mem, Di, n_new, mem->nb[2], size_t(j) * mem->nb[1]);
            mean = j == 0 ? ovra_cont(ctx0, v) : ovra_add(ctx0, mean, v);
        }
        mean = ovra_scale(ctx0, mean, 1.0f / float(kp));
        ovra_tensor* pk = build_norm(mean, l.indexer_k_norm, nullptr, LLM_NORM_RMS, il);
        // The mean is normed first and rotated last, with the pool's own position; the queries
        // below are likewise normed and then rotated, with the token positions.
        pk = build_rope(ovra_reshape_3d(ctx0, pk, Di, 1, n_new), inp_kpool->new_pool_pos, il);
        murel_kpool::store_pool_keys(*this, inp_kpool, split, ovra_reshape_2d(ctx0, pk, Di, n_new), il);

        // Read only after the new pooled keys are stored, so that pools completed in this batch
        // can already be selected.
        ovra_tensor* keys = murel_kpool::pool_keys(*this, inp_kpool, split, Di, "indexer_k", il);
        ovra_tensor* q = ovra_reshape_3d(ctx0, build_lora_mm(l.indexer_q, x), Di, Hi, T);
        q = build_rope(build_norm(q, l.indexer_q_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
        cb(q, "indexer_q", il);
        // Every head gets the same weight 1 / sqrt(Di), for example 0.25 when Di is 16.
        ovra_tensor* w = ovra_fill(ctx0, ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, Hi, T), 1.0f / std::sqrt(float(Di)));
        return murel_kpool::select_pools(*this, inp_kpool, q, keys, w, hparams.indexer_top_k, true, il);
    }

    // Attention over the cache cells that the selection mask leaves open.
    ovra_tensor* build_attn_qsa(llm_graph_input_attn_kv* inp, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                float kq_scale, int il) const {
        const murel_kv_cache_context* kctx = inp->mctx;
        // A rotation list shorter than the layer index means that the layer has no rotation.
        auto rot = [il](const std::vector<ovra_tensor*>& r) { return size_t(il) < r.size() ? r[size_t(il)] : nullptr; };
        ovra_tensor* k_rot = rot(inp->k_rot);
        ovra_tensor* v_rot = rot(inp->v_rot);
        // Queries and keys must go through the same matrix, or their dot products would no longer
        // match. The value rotation is handled separately and applied again to the result.
        if (k_rot) {
            q = build_mm_nd(ctx0, q, k_rot);
            k = build_mm_nd(ctx0, k, k_rot);
        }
        if (v_rot) v = build_mm_nd(ctx0, v, v_rot);
        ovra_tensor* k_scale = kctx->get_k_scale(il);
        ovra_tensor* v_scale = kctx->get_v_scale(il);
        // The factors cancel in the dot product: with a scale of 2, the query is doubled and the
        // key halved. Only the stored key changes its range.
        if (k_scale) {
            q = ovra_mul(ctx0, q, k_scale);
            k = ovra_div(ctx0, k, k_scale);
        }
        if (v_scale) v = ovra_div(ctx0, v, v_scale);
        ovra_build_forward_expand(gf, q);
        ovra_build_forward_expand(gf, v);
        ovra_build_forward_expand(gf, k);
        // The cache writes are put into the graph before get_k and get_v are taken. Those calls
        // are not given the copy nodes, so this order is what lets the batch attend to its own
        // keys and values.
        ovra_build_forward_expand(gf, kctx->cpy_k(ctx0, k, inp->k_idxs, il));
        ovra_build_forward_expand(gf, kctx->cpy_v(ctx0, v, inp->v_idxs, il));
        ovra_tensor* kc = kctx->get_k(ctx0, il);
        ovra_tensor* vc = kctx->get_v(ctx0, il);
        const int64_t n_stream = kc->ne[3];
        // The mask has one column entry per cache cell and one row per token over all streams, so
        // its first size must match the cells and its second must divide evenly.
        if (!(sel->ne[0] == kc->ne[2] && sel->ne[1] % n_stream == 0)) {
            throw std::runtime_error("sel->ne[0] == k->ne[2] && sel->ne[1] % n_stream == 0");
        }
        // The rows are shared out among the streams: a mask of 256 cells by 8 tokens with 2
        // streams becomes [256, 4, 1, 2].
        ovra_tensor* mask = ovra_reshape_4d(ctx0, sel, sel->ne[0], sel->ne[1] / n_stream, 1, n_stream);
        cb(mask, "kq_mask_qsa", il);
        ovra_tensor* out =
            build_attn_mha(q, kc, vc, nullptr, mask, nullptr, nullptr, nullptr, inp_kpool->n_sel, kq_scale, il);
        // Undone in reverse order: the values were rotated and then divided, so the result is
        // multiplied first and rotated afterwards.
        if (v_scale) out = ovra_mul(ctx0, out, v_scale);
        cb(out, "kqv_out", il);
        if (v_rot) out = build_mm_nd(ctx0, out, v_rot);
        return out;
    }

    ovra_tensor* attend(llm_graph_input_attn_kv* inp, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, float kq_scale,
                        int il) const override {
        // sel is set by the graph builders just before build_gated_attn and cleared right after
        // it, so a mask cannot reach a layer it was not made for.
        if (sel) return build_attn_qsa(inp, q, k, v, kq_scale, il);
        return hybrid_layers::attend(inp, q, k, v, kq_scale, il);
    }

    // The rolling convolution state of a sequence is gathered once per graph.
    ovra_tensor* conv_input(llm_graph_input_rs* inp, ovra_tensor* states_all, ovra_tensor* x, int64_t d_conv,
                            int64_t channels, int il) const override {
        // d_conv counts the current column as well, so the state holds d_conv - 1 past columns per
        // channel.
        const int64_t n_conv = d_conv - 1, n_seqs = x->ne[2];
        // With replay or several kept states per sequence, the history version builds the input,
        // and the map of gathered rows is not used.
        if (cparams.rs_replay || cparams.n_rs_seq > 0) {
            return build_conv_input_hist(inp, states_all, x, n_conv, channels, il);
        }
        const int64_t row_total = states_all->ne[0];
        if (n_conv * channels != row_total) throw std::runtime_error("state_cols * channels == row_total");
        auto it = state_rows.find(states_all);
        // A second call with the same state tensor takes the rows from the map and adds no further
        // gather. The map is mutable because this method is const.
        if (it == state_rows.end()) {
            it = state_rows.emplace(states_all, build_rs(inp, states_all, int32_t(row_total), int32_t(n_seqs))).first;
        }
        ovra_tensor* states = ovra_reshape_3d(ctx0, it->second, n_conv, channels, n_seqs);
        cb(states, "conv_state_at", il);
        // x arrives as [channels, tokens, sequences] and is transposed to put time first. The past
        // columns come before the new ones, giving n_conv + tokens columns per channel.
        ovra_tensor* conv = ovra_concat(ctx0, states, ovra_transpose(ctx0, x), 0);
        build_rs_store(inp, states_all, conv, n_conv, 0);
        return conv;
    }

    // The hashed table rows of every token [E, T].
    ovra_tensor* build_ple_embd() {
        // With another kind of memory the input gets a null context, and the failure is raised
        // later, when set_input runs.
        const auto* h = dynamic_cast<const murel_memory_hybrid_context*>(mctx);
        auto inp = std::make_unique<llm_graph_input_qwen4exp_ple>(qm, h ? h->get_attn() : nullptr);
        inp->ids = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, int64_t(hparams.ple_ngram_heads) * n_tokens);
        ovra_set_input(inp->ids);
        ovra_tensor* rows = ovra_get_rows(ctx0, model.per_layer_tok_embd, inp->ids);
        res->add_input(std::move(inp));
        if (model.per_layer_tok_embd_s) rows = ovra_scale(ctx0, rows, model.per_layer_embd_scale);
        // The lookup returns one row per head. The heads of a token are adjacent, so the reshape
        // joins them into one column: 8 heads of 32 values give 256 per token.
        rows = ovra_reshape_2d(ctx0, rows, int64_t(hparams.ple_ngram_heads) * hparams.ple_n_embd, n_tokens);
        cb(rows, "ple_embd", -1);
        ovra_build_forward_expand(gf, rows);
        return rows;
    }

    // The n-gram rows injected into the streams through a gated value and a
    // causal depthwise convolution of dilation N with its own rolling state.
    ovra_tensor* build_ple_block(llm_graph_input_rs* inp, ovra_tensor* e, ovra_tensor* x, int il) const {
        const auto& ex = qm.extra[size_t(il)];
        const int64_t E = n_embd, T = n_tokens, N = hparams.ple_ngram_size, Kp = hparams.ple_conv_kernel;
        const int64_t nst = ubatch.n_seq_tokens, ns = ubatch.n_seqs;
        const float eps = norm_rms_eps;
        auto nw = [&](ovra_tensor* w) { return ovra_reshape_2d(ctx0, w, E, Hc); };
        // The key projection gives every stream its own key, to be compared with that stream's
        // current content.
        ovra_tensor* k = ovra_reshape_3d(ctx0, build_lora_mm(ex.ple_key, e), E, Hc, T);
        k = ovra_mul(ctx0, ovra_rms_norm(ctx0, k, eps), nw(ex.ple_norm_key));
        ovra_tensor* q = ovra_mul(ctx0, ovra_rms_norm(ctx0, x, eps), nw(ex.ple_norm_query));
        // One score per stream and token: the dot product over E values, divided by sqrt(E) so
        // that its size does not grow with the width.
        ovra_tensor* s = ovra_scale(ctx0, ovra_sum_rows(ctx0, ovra_mul(ctx0, k, q)), 1.0f / std::sqrt(float(E)));
        // sgn(s) sqrt(max(|s|, 1e-6))
        ovra_tensor* mag = ovra_sqrt(ctx0, ovra_clamp(ctx0, ovra_abs(ctx0, s), 1e-6f, INFINITY));
        // The signed root dampens large scores: 4 gives sigmoid(2), about 0.88, and -4 gives about
        // 0.12. A score of 0 has sign 0 and gives 0.5.
        ovra_tensor* gate = ovra_sigmoid(ctx0, ovra_mul(ctx0, ovra_sgn(ctx0, s), mag));
        cb(gate, "ple_gate", il);
        // The value is projected once per token and shared by the streams; only the gate makes
        // their shares differ.
        ovra_tensor* v = ovra_reshape_3d(ctx0, build_lora_mm(ex.ple_value, e), E, 1, T);
        ovra_tensor* gv = ovra_mul(ctx0, ovra_repeat_4d(ctx0, v, E, Hc, T, 1), gate);
        cb(gv, "ple_gated_value", il);
        ovra_tensor* cin = ovra_mul(ctx0, ovra_rms_norm(ctx0, gv, eps), nw(ex.ple_norm_conv));
        // Streams and embedding values are merged into Hc * E independent channels, and the tokens
        // are divided into ns sequences of nst each, so that no window crosses from one sequence
        // into another.
        cin = ovra_reshape_3d(ctx0, cin, Hc * E, nst, ns);
        // The reach into the past for Kp taps spaced N apart: N = 3 and Kp = 4 need 9 columns.
        // conv_input expects the full width, hence n_conv + 1 in the call.
        const int64_t n_conv = N * (Kp - 1);
        ovra_tensor* buf = conv_input(inp, inp->mctx->get_ple_r_l(il), cin, n_conv + 1, Hc * E, il);
        ovra_tensor* kern = ex.ple_conv1d;
        // The taps are multiplied element by element with the windows, so a kernel stored in
        // another type is converted first.
        if (kern->type != OVRA_TYPE_F32) kern = ovra_cast(ctx0, kern, OVRA_TYPE_F32);
        ovra_tensor* y = nullptr;
        // The convolution is a sum of shifted windows, one per tap. Tap 0 meets the oldest column,
        // and the last tap starts at column n_conv, which is the current token, so no later token
        // is ever read.
        for (int64_t i = 0; i < Kp; i++) {
            // columns t + i*N of every channel, as [Hc*E, nst, ns]
            ovra_tensor* win = ovra_view_3d(ctx0, buf, nst, Hc * E, ns, buf->nb[1], buf->nb[2],
                                            size_t(i * N) * buf->nb[0]);
            // Channels go first again, so that the tap's Hc * E values, one per channel, spread
            // over all tokens and sequences.
            win = ovra_cont(ctx0, ovra_permute(ctx0, win, 1, 0, 2, 3));
            ovra_tensor* kc = ovra_view_2d(ctx0, kern, 1, Hc * E, kern->nb[1], size_t(i) * kern->nb[0]);
            kc = ovra_cont(ctx0, kc);
            ovra_tensor* term = ovra_mul(ctx0, win, ovra_reshape_3d(ctx0, kc, Hc * E, 1, 1));
            y = i == 0 ? term : ovra_add(ctx0, y, term);
        }
        y = ovra_reshape_3d(ctx0, ovra_silu(ctx0, y), E, Hc, T);
        cb(y, "ple_conv_out", il);
        return ovra_add(ctx0, ovra_add(ctx0, x, gv), y);
    }

    // Callers must make sure that an indexer cache exists and that qm.kpool is above 0 before
    // calling this.
    void build_inp_kpool() {
        murel_kpool::kpool_input_opts o;
        o.top_k = hparams.indexer_top_k;
        o.select_tail = true;
        o.sel_mask = false;
        o.new_pool_pos = true;
        inp_kpool = murel_kpool::build_inp_kpool(*this, mctx, qm.kpool, o);
    }

    void build_main() {
        // A missing attention norm in layer 0 shows that the main layers were not loaded, so this
        // is refused before any node uses their null weights.
        if (!qm.extra.empty() && qm.extra[0].attn.norm == nullptr && hparams.n_layer_nextn > 0) {
            murel_mq::refuse(qm,
                             "the file holds only the next-token-prediction block; only its MTP graph can be built");
        }
        const int64_t E = n_embd;
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        mctx_hi = dynamic_cast<const murel_memory_hybrid_idx_context*>(mctx);
        const bool has_idx = mctx_hi && mctx_hi->get_idx();
        // The selection mask is made over the indexer's cells and then applied to the attention
        // cache, so cell i must mean the same token in both.
        if (has_idx && mctx_hi->get_idx()->get_n_kv() != mctx_hi->get_attn()->get_n_kv()) {
            throw std::runtime_error("the indexer cache must track the attention cache cell for cell");
        }
        ovra_tensor* ple = hparams.ple_ngram_heads != 0 ? build_ple_embd() : nullptr;
        ovra_tensor* emb = build_inp_embd(model.tok_embd, 1.0f);
        cb(emb, "model.input_embed", -1);
        if (has_idx && qm.kpool > 0) build_inp_kpool();
        inp_pos = llm_build_inp_pos(res->params);
        // Null when no output is requested; the row picks below test for it.
        ovra_tensor* out_ids = n_outputs > 0 ? llm_build_inp_out_ids(res->params) : nullptr;

        // All streams start as equal copies of the token embedding and drift apart through their
        // own gates and inject factors.
        ovra_tensor* x = ovra_repeat_4d(ctx0, ovra_reshape_3d(ctx0, emb, E, 1, n_tokens), E, Hc, n_tokens, 1);
        cb(x, "hc_init", -1);
        const auto& capture = cparams.embeddings_layer_inp;
        for (int il = 0; il < n_layer; il++) {
            const auto& ex = qm.extra[size_t(il)];
            // A captured layer input is the mean of the streams, taken before the n-gram block
            // changes them. Both lists are checked for length, since either may be shorter than
            // the layer count.
            if (size_t(il) < capture.size() && capture[size_t(il)] && size_t(il) < res->t_layer_inp.size()) {
                ovra_tensor* m = nullptr;
                for (int64_t h = 0; h < Hc; h++) {
                    ovra_tensor* v = ovra_view_2d(ctx0, x, E, x->ne[2], x->nb[2], size_t(h) * x->nb[1]);
                    m = h == 0 ? ovra_cont(ctx0, v) : ovra_add(ctx0, m, v);
                }
                m = ovra_scale(ctx0, m, 1.0f / float(Hc));
                cb(m, "layer_inp", il);
                ovra_build_forward_expand(gf, m);
                res->t_layer_inp[size_t(il)] = m;
            }
            // The n-gram block comes before the entry step, so the layer's own mixing block
            // already sees what was injected.
            if (ple && hparams.is_ple(uint32_t(il))) x = build_ple_block(inp->get_recr(), ple, x, il);
            auto [in, inject] = build_hc_enter(x, ex.attn, il);
            ovra_build_forward_expand(gf, in);
            ovra_tensor* out = nullptr;
            if (hparams.is_recr(uint32_t(il))) {
                out = build_delta_net_layer(inp->get_recr(), in, il);
            } else {
                // A ratio of 0 marks a layer that attends without pool selection, even if other
                // layers in the graph use it.
                const bool pooled = inp_kpool && hparams.dsv4_compress_ratios[size_t(il)] != 0;
                sel = pooled ? build_kpool_indexer(in, il) : nullptr;
                out = build_gated_attn(inp->get_attn(), in, inp_pos, il);
                sel = nullptr;
            }
            // In the last layer, rows without an output are dropped before the expert block to
            // save its work. out, inject and x must be cut with the same ids, because
            // build_hc_post combines them row by row.
            if (il == n_layer - 1 && out_ids && !nextn_all_rows()) {
                out = ovra_get_rows(ctx0, out, out_ids);
                inject = ovra_get_rows(ctx0, inject, out_ids);
                // The rows are the third dimension of x, so the streams are flattened to one
                // column per token for the pick and then restored.
                x = ovra_get_rows(ctx0, ovra_reshape_2d(ctx0, x, Hc * E, x->ne[2]), out_ids);
                x = ovra_reshape_3d(ctx0, x, E, Hc, x->ne[1]);
            }
            x = build_hc_post(x, out, inject, il);
            // The second entry reads the streams as updated by the first block, with its own gate
            // and inject weights.
            auto [fin, finject] = build_hc_enter(x, ex.ffn, il);
            ovra_tensor* f = build_moe_ffn_shexp(fin, il);
            cb(f, "ffn_out", il);
            x = build_hc_post(x, f, finject, il);
            cb(x, "l_last", il);
        }
        // The next-token-prediction graph takes all streams as its input, so the state is
        // published Hc * E wide, before the head mixes them into one. It has a row for every token
        // only if the last layer did not cut them.
        ovra_tensor* h = ovra_reshape_2d(ctx0, x, Hc * E, x->ne[2]);
        cb(h, "h_nextn", -1);
        res->t_h_nextn = h;
        ovra_build_forward_expand(gf, h);
        // The late pick for the case where the last layer kept all rows; only the head then works
        // on the reduced set.
        if (out_ids && nextn_all_rows()) {
            x = ovra_reshape_3d(ctx0, ovra_get_rows(ctx0, h, out_ids), E, Hc, out_ids->ne[0]);
        }
        ovra_tensor* y = build_hc_enter(x, qm.output_hc, -1).first;
        cb(y, "result_norm", -1);
        res->t_embd = y;
        // Without outputs there are no logits, but y is still added to the graph so that the
        // embedding result is computed.
        if (n_outputs == 0) {
            ovra_build_forward_expand(gf, y);
            return;
        }
        ovra_tensor* logits = build_lora_mm(model.output, y);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// The single next-token-prediction block: each stream projected from the
// token embedding and the normed stream of the main graph's state, one gated
// attention layer, the expert block and the block's own head entry.
struct murel_model_qwen4exp::graph_mtp : murel_model_qwen4exp::graph {
    // Passing false gives the shared helpers and members without the main layers.
    explicit graph_mtp(const llm_graph_params& params) : graph(params, false) {
        const int64_t E = n_embd, W = Hc * E;
        // The block is stored directly after the main layers, so its index equals n_layer.
        const int il = int(n_layer);
        if (hparams.n_layer_nextn != 1) throw std::runtime_error("qwen4exp MTP has a single block");
        if (ubatch.is_mixed()) throw std::runtime_error("mixed token/embd ubatch is not supported here");
        // The incoming state must hold all streams side by side: 4 streams of 2048 need a width of
        // 8192.
        if (int64_t(hparams.n_embd_out()) != W) throw std::runtime_error("qwen4exp MTP hidden width mismatch");
        const murel_layer& layer = model.layers[size_t(il)];
        const auto& ex = qm.extra[size_t(il)];
        // Checked before use, since these weights can be null when the block was not loaded.
        if (!layer.nextn.eh_proj || !layer.nextn.enorm || !layer.nextn.hnorm || !ex.head.norm) {
            throw std::runtime_error("MTP block missing, load the model with MTP enabled");
        }
        if (hparams.is_recr(uint32_t(il))) {
            throw std::runtime_error(murel_format("qwen4exp MTP: NextN layer %d is not a full-attention layer", il));
        }

        auto hin = std::make_unique<llm_graph_input_embd_h>(E, W);
        ovra_tensor* tok = nullptr;
        // The block accepts either token ids, looked up in the main model's embedding table, or
        // ready embeddings of width E.
        if (ubatch.token) {
            hin->tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
            ovra_set_input(hin->tokens);
            res->t_tokens = hin->tokens;
            tok = ovra_get_rows(ctx0, model.tok_embd, hin->tokens);
        } else {
            hin->embd = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, E, n_tokens);
            ovra_set_input(hin->embd);
            tok = hin->embd;
        }
        cb(tok, "mtp_tok_embd", il);
        // This has to come before the move below, which hands hin over to the result and leaves
        // the pointer empty.
        ovra_tensor* h = build_inp_mtp_h(hin.get(), W);
        res->add_input(std::move(hin));

        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        // the block has no recurrent layer, but the state input is set all the same
        if (inp->get_recr()->s_copy) ovra_build_forward_expand(gf, inp->get_recr()->s_copy);
        mctx_hi = dynamic_cast<const murel_memory_hybrid_idx_context*>(mctx);
        if (mctx_hi && mctx_hi->get_idx() && qm.kpool > 0) {
            if (mctx_hi->get_idx()->get_n_kv() != mctx_hi->get_attn()->get_n_kv()) {
                throw std::runtime_error("the indexer cache must track the attention cache cell for cell");
            }
            build_inp_kpool();
        }
        inp_pos = llm_build_inp_pos(res->params);
        ovra_tensor* out_ids = n_outputs > 0 ? llm_build_inp_out_ids(res->params) : nullptr;

        // The flat state is divided into its streams again, and each is normed with its own part
        // of the weight.
        ovra_tensor* hn = build_norm(ovra_reshape_3d(ctx0, h, E, Hc, n_tokens),
                                     ovra_reshape_2d(ctx0, layer.nextn.hnorm, E, Hc), nullptr, LLM_NORM_RMS, il);
        cb(hn, "mtp_hnorm", il);
        ovra_tensor* en = build_norm(tok, layer.nextn.enorm, nullptr, LLM_NORM_RMS, il);
        // The token embedding is repeated for each stream, so that the join below gives every
        // stream 2 * E values.
        en = ovra_repeat_4d(ctx0, ovra_reshape_3d(ctx0, en, E, 1, n_tokens), E, Hc, n_tokens, 1);
        cb(en, "mtp_enorm", il);
        // The embedding comes first and the state second; the trained projection depends on this
        // order. The result is back to E values per stream.
        ovra_tensor* x = build_lora_mm(layer.nextn.eh_proj, ovra_concat(ctx0, en, hn, 0));
        cb(x, "mtp_eh_proj", il);

        auto [in, inject] = build_hc_enter(x, ex.attn, il);
        // A layer without a pool ratio, or a graph without the pool input, leaves sel null and
        // gets the usual attention.
        sel = inp_kpool && hparams.dsv4_compress_ratios[size_t(il)] != 0 ? build_kpool_indexer(in, il) : nullptr;
        ovra_tensor* out = build_gated_attn(inp->get_attn(), in, inp_pos, il);
        sel = nullptr;
        x = build_hc_post(x, out, inject, il);
        auto [fin, finject] = build_hc_enter(x, ex.ffn, il);
        x = build_hc_post(x, build_moe_ffn_shexp(fin, il), finject, il);

        // Unlike build_main, all rows go through the expert block here, and the output rows are
        // picked afterwards.
        ovra_tensor* flat = ovra_reshape_2d(ctx0, x, W, n_tokens);
        ovra_tensor* rows = out_ids ? ovra_get_rows(ctx0, flat, out_ids) : flat;
        // Masked mode publishes only the output rows, while otherwise every token's state is
        // published; the head works on the output rows in both cases.
        ovra_tensor* state = cparams.embeddings_nextn_masked ? rows : flat;
        cb(state, "h_nextn", il);
        res->t_h_nextn = state;
        ovra_build_forward_expand(gf, state);
        // The block has its own entry weights for the head but shares the output matrix with the
        // main model.
        ovra_tensor* y = build_hc_enter(ovra_reshape_3d(ctx0, rows, E, Hc, rows->ne[1]), ex.head, il).first;
        cb(y, "result_norm", -1);
        res->t_embd = y;
        ovra_tensor* logits = build_lora_mm(model.output, y);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// The constructors do all the building and leave the results in the shared result object, so the
// local graph may go out of scope at once.
void murel_model_qwen4exp::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        graph_mtp g(params);
        return;
    }
    graph g(params);
}
