// The metis16 graph: the block of lpp layers runs once a pass over M residual
// streams; a per-token depth memory, a route vector and a continuation head tie
// the passes together. Tokens meet only inside the mixers.
#include "archs-rs.h"

#include <cmath>

// Builds the whole computation from the constructor. The token embeddings are copied into M
// streams, and each layer then reads the memory, forms a route vector, runs attention or a Mamba-2
// mixer, and runs routed experts; both sublayers read one vector from the streams and write one
// back. Attention layers and pass ends append a memory entry, which later reads see, so the order
// of these calls is part of the model. The continuation value is recorded in entries but does not
// cut the loop short: all passes are built.
struct murel_model_metis16::graph : llm_build_mamba_base {
    // Must stay declared ahead of the sizes below: members are initialised in declaration order,
    // and M, L and R are read through it.
    const murel_model_metis16& m;
    const int64_t M, L, R, N;
    ovra_tensor* mem_k = nullptr;  // [L, entries, N]
    ovra_tensor* mem_v = nullptr;  // [entries, L, N]
    // Entries written so far, and also the index of the next entry's bias row. Two attention
    // layers a pass over 3 passes make 3 * (2 + 1) = 9 entries, so mem_entry_bias needs 9 rows.
    int64_t n_entries = 0;

    explicit graph(const llm_graph_params& params)
        : llm_build_mamba_base(params),
          m(static_cast<const murel_model_metis16&>(model)),
          M(m.n_stream),
          L(m.mem_len),
          R(m.route_len),
          N(n_tokens) {
        build();
    }

    // Mean over the streams of X [M, n_embd, N]: [n_embd, N].
    ovra_tensor* pool(ovra_tensor* X) const { return ovra_reshape_2d(ctx0, ovra_mean(ctx0, X), n_embd, N); }

    // Matrix product through the LoRA-aware helper, plus a bias when one is given.
    ovra_tensor* lin(ovra_tensor* w, ovra_tensor* x, ovra_tensor* b = nullptr) const {
        ovra_tensor* y = build_lora_mm(w, x);
        return b ? ovra_add(ctx0, y, b) : y;
    }

    // Mixes the streams with pass p's matrix (the pending streams, [M, n_embd * N])
    // and returns them with the normed read-out of the streams.
    std::pair<ovra_tensor*, ovra_tensor*> stream_read(ovra_tensor* X, ovra_tensor* mix, ovra_tensor* read,
                                                      ovra_tensor* norm_w, int64_t p, int il) const {
        ovra_tensor* Xm = ovra_reshape_2d(ctx0, X, M, n_embd * N);
        // The mixing matrices of all passes lie in one tensor, a slice a pass; the view picks
        // slice p without copying.
        ovra_tensor* mix_p = ovra_view_2d(ctx0, mix, M, M, mix->nb[1], size_t(p) * mix->nb[2]);
        ovra_tensor* pending = ovra_mul_mat(ctx0, mix_p, Xm);
        ovra_tensor* read_p = ovra_view_2d(ctx0, read, M, 1, read->nb[1], size_t(p) * read->nb[1]);
        // The read-out is taken from the streams as they came in, not from the mixed ones, so
        // mixing affects only what is carried forward.
        ovra_tensor* u = ovra_reshape_2d(ctx0, ovra_mul_mat(ctx0, read_p, Xm), n_embd, N);
        return {pending, build_norm(u, norm_w, nullptr, LLM_NORM_RMS, il)};
    }

    // The pending streams plus write[i, p] * y in every stream i: [M, n_embd, N].
    ovra_tensor* stream_write(ovra_tensor* pending, ovra_tensor* y, ovra_tensor* write, int64_t p) const {
        ovra_tensor* w_p = ovra_view_2d(ctx0, write, M, 1, write->nb[1], size_t(p) * write->nb[1]);
        // The output is repeated over the streams first, so that each stream can scale its own
        // copy by its write weight.
        ovra_tensor* yy = ovra_repeat(ctx0, ovra_reshape_2d(ctx0, y, 1, n_embd * N), pending);
        ovra_tensor* X = ovra_add(ctx0, pending, ovra_mul(ctx0, yy, w_p));
        return ovra_reshape_3d(ctx0, X, M, n_embd, N);
    }

    // Appends one entry a token, built from the pooled streams and from R + 3 numbers: the expert
    // embedding, the routing entropy, the top probability and the continuation. Keys grow along
    // dimension 1 and values along dimension 0, the layouts memory_read multiplies with. A null c
    // counts as zero, as in the first pass, when no continuation has been computed yet.
    void memory_write(ovra_tensor* X, ovra_tensor* ex, ovra_tensor* H, ovra_tensor* top1, ovra_tensor* c) {
        if (c == nullptr) c = ovra_fill(ctx0, top1, 0.0f);
        ovra_tensor* s = ovra_concat(ctx0, ovra_concat(ctx0, ex, H, 0), ovra_concat(ctx0, top1, c, 0), 0);
        ovra_tensor* bias =
            ovra_view_1d(ctx0, m.mem_entry_bias, L, size_t(n_entries) * m.mem_entry_bias->nb[1]);
        ovra_tensor* e = ovra_add(ctx0, lin(m.mem_state_write, pool(X)), lin(m.mem_meta_write, s));
        e = ovra_add(ctx0, e, bias);
        ovra_tensor* key = ovra_reshape_3d(ctx0, lin(m.mem_key, e, m.mem_key_b), L, 1, N);
        ovra_tensor* value = ovra_reshape_3d(ctx0, lin(m.mem_value, e, m.mem_value_b), 1, L, N);
        mem_k = mem_k ? ovra_concat(ctx0, mem_k, key, 1) : key;
        mem_v = mem_v ? ovra_concat(ctx0, mem_v, value, 0) : value;
        n_entries++;
    }

    // Each stream reads its token's entries; the gated read-out joins the
    // streams and the ungated mean over the streams is returned.
    ovra_tensor* memory_read(ovra_tensor*& X) const {
        ovra_tensor* Xt = ovra_cont(ctx0, ovra_permute(ctx0, X, 1, 0, 2, 3));  // [n_embd, M, N]
        ovra_tensor* q = lin(m.mem_query, Xt, m.mem_query_b);                 // [L, M, N]
        ovra_tensor* scores = ovra_mul_mat(ctx0, mem_k, q);                   // [entries, M, N]
        // The softmax runs over the entries, so each stream's weights for its token sum to 1; the
        // scale is one over the root of the key length.
        ovra_tensor* alpha = ovra_soft_max_ext(ctx0, scores, nullptr, 1.0f / std::sqrt(float(L)), 0.0f);
        ovra_tensor* o = ovra_mul_mat(ctx0, mem_v, alpha);                    // [L, M, N]
        o = lin(m.mem_out, o, m.mem_out_b);                                   // [n_embd, M, N]
        ovra_tensor* gate = ovra_sum_rows(ctx0, ovra_mul(ctx0, Xt, m.stream_gate));  // [1, M, N]
        gate = ovra_sigmoid(ctx0, ovra_add(ctx0, gate, ovra_reshape_2d(ctx0, m.stream_gate_b, 1, M)));
        ovra_tensor* op = ovra_cont(ctx0, ovra_permute(ctx0, o, 1, 0, 2, 3));  // [M, n_embd, N]
        // X is a reference, so the caller's streams change here. Anything computed from X after
        // the call includes the memory.
        X = ovra_add(ctx0, X, ovra_mul(ctx0, op, ovra_reshape_3d(ctx0, gate, M, 1, N)));
        return pool(op);
    }

    void build() {
        const murel_hparams& hp = hparams;
        const int64_t P = m.n_pass, lpp = m.lpp, hk = hp.n_embd_head_k(0), n_used = hp.n_expert_used(0);
        const int64_t X_n = hp.n_expert;
        const size_t es = sizeof(float);

        ovra_tensor* x = build_inp_embd(model.tok_embd);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_out_ids = build_inp_out_ids();

        // Only lends its shape to the repeat below; its contents are not read.
        ovra_tensor* X = ovra_new_tensor_3d(ctx0, OVRA_TYPE_F32, M, n_embd, N);
        X = ovra_repeat(ctx0, ovra_reshape_3d(ctx0, x, 1, n_embd, N), X);
        // Without this term all streams would start out identical.
        X = ovra_add(ctx0, X, m.stream_embd);
        cb(X, "streams_in", -1);
        ovra_tensor* prev = pool(X);
        ovra_tensor* hist = nullptr;
        ovra_tensor* cont = nullptr;
        ovra_tensor* ex = nullptr;

        for (int64_t p = 0; p < P; p++) {
            ovra_tensor* H = nullptr;
            ovra_tensor* top1 = nullptr;
            for (int64_t k = 0; k < lpp; k++) {
                // Counts on across the passes, so each pass has its own layer index, and with it
                // its own cache or recurrent state. With 4 layers a pass, layer 1 of pass 2 is 2 *
                // 4 + 1 = 9.
                const int il = int(p * lpp + k);
                const murel_layer& l = model.layers[size_t(il)];
                const bool attn = !hp.is_recr(uint32_t(il));

                // Null only until the first entry is written. The read must precede the pooling
                // below, because it adds to X and the route vector is meant to see that.
                ovra_tensor* r_mem = mem_k ? memory_read(X) : nullptr;
                ovra_tensor* r = lin(m.route_state, pool(X));
                if (r_mem) r = ovra_add(ctx0, r, lin(m.route_retr, r_mem));
                if (hist) r = ovra_add(ctx0, r, lin(m.route_hist, hist));
                // The tanh keeps the route vector within -1 and 1 however many terms were added.
                r = ovra_tanh(ctx0, ovra_add(ctx0, r, m.route_b));

                auto [pend, cur] = stream_read(X, l.hc_attn_mix, l.hc_attn_read, l.attn_norm, p, il);
                ovra_tensor* y = nullptr;
                if (attn) {
                    const int64_t nh = hp.n_head(uint32_t(il)), nkv = hp.n_head_kv(uint32_t(il));
                    ovra_tensor* qkv = build_lora_mm(l.wqkv, cur, l.wqkv_s);
                    // A low-rank addition to the joint Q, K and V projection, scaled by one number
                    // a pass; this is how attention can differ between passes.
                    ovra_tensor* pass = lin(l.attn_pass_lora_up, lin(l.attn_pass_lora_down, cur));
                    ovra_tensor* g_p = ovra_view_1d(ctx0, l.attn_pass_gate, 1, size_t(p) * es);
                    qkv = ovra_add(ctx0, qkv, ovra_mul(ctx0, pass, g_p));
                    // Cuts heads out of the joint projection, counted in whole heads. With a head
                    // size of 64, 8 query heads and 2 key heads, Q starts at 0, K at 8 * 64 = 512
                    // and V at 10 * 64 = 640.
                    auto part = [&](int64_t heads, int64_t first) {
                        return ovra_cont(ctx0, ovra_view_3d(ctx0, qkv, hk, heads, N, size_t(hk) * es, qkv->nb[1],
                                                            size_t(first * hk) * es));
                    };
                    y = build_attn(inp->get_attn(), l.wo, nullptr, l.wo_s, part(nh, 0), part(nkv, nh),
                                   part(nkv, nh + nkv), nullptr, nullptr, nullptr, 1.0f / std::sqrt(float(hk)), il);
                } else {
                    y = build_mamba2_layer(inp->get_recr(), cur, ubatch, il);
                }
                cb(y, "mixer_out", il);
                X = stream_write(pend, y, l.hc_attn_write, p);

                // Reads the streams again after the mixer has written, so the experts see this
                // layer's mixer output.
                auto [pend_f, t] = stream_read(X, l.hc_ffn_mix, l.hc_ffn_read, l.ffn_norm, p, il);
                ovra_tensor* z = lin(l.ffn_latent_down, t);
                // The router sees the latent token joined with the route vector, so memory and
                // earlier routing influence which experts are chosen.
                ovra_tensor* g = lin(l.ffn_gate_inp, ovra_concat(ctx0, z, r, 0), l.ffn_gate_inp_b);
                // The bias affects only the choice of experts. Their weights, and the statistics
                // below, use g without it.
                ovra_tensor* ids = ovra_argsort_top_k(ctx0, ovra_add(ctx0, g, l.ffn_exp_probs_b), int(n_used));
                ovra_tensor* moe = build_moe_ffn(z, nullptr, nullptr, nullptr, l.ffn_down_exps, nullptr, X_n, n_used,
                                                 LLM_FFN_SILU, false, 0.0f, LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT,
                                                 int(k), g, l.ffn_gate_up_exps, ids);
                ovra_tensor* shared = build_ffn(z, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr,
                                                nullptr, l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                                LLM_FFN_PAR, int(k));
                ovra_tensor* f = lin(l.ffn_latent_up, ovra_add(ctx0, moe, shared));
                cb(f, "ffn_out", il);

                // the experts' route embeddings under the same weights the experts got
                ovra_tensor* w_sel = ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, g, 1, X_n, N), ids);
                w_sel = ovra_soft_max(ctx0, ovra_reshape_2d(ctx0, w_sel, n_used, N));
                // Row lookup takes a flat list here: the ids of all tokens are strung together and
                // the result is folded back to n_used columns a token.
                ovra_tensor* flat_ids = ovra_reshape_1d(ctx0, ovra_cont(ctx0, ids), n_used * N);
                ovra_tensor* cols = ovra_reshape_3d(ctx0, ovra_get_rows(ctx0, l.ffn_exp_embd, flat_ids), R, n_used, N);
                cols = ovra_cont(ctx0, ovra_permute(ctx0, cols, 1, 0, 2, 3));  // [n_used, R, N]
                ex = ovra_reshape_2d(ctx0, ovra_mul_mat(ctx0, cols, ovra_reshape_3d(ctx0, w_sel, n_used, 1, N)), R, N);

                // Computed only where a memory entry will need them: at attention layers and at
                // the last layer, whose values the entry at the end of the pass reuses.
                if (attn || k == lpp - 1) {
                    ovra_tensor* pi = ovra_soft_max(ctx0, g);
                    // The clamp keeps a probability of zero from turning into zero times minus
                    // infinity. The sum below gives the entropy: two experts at 0.5 each yield
                    // about 0.693.
                    ovra_tensor* lg = ovra_log(ctx0, ovra_clamp(ctx0, pi, 1e-9f, 1.0f));
                    H = ovra_scale(ctx0, ovra_sum_rows(ctx0, ovra_mul(ctx0, pi, lg)), -1.0f);
                    ovra_tensor* best = ovra_argsort_top_k(ctx0, pi, 1);
                    top1 = ovra_reshape_2d(ctx0, ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, pi, 1, X_n, N), best), 1, N);
                }

                X = stream_write(pend_f, f, l.hc_ffn_write, p);
                cb(X, "streams", il);
                // Running average that halves older layers each time and carries on across passes.
                // Two equal embeddings of 1 give 0.5 and then 0.75.
                hist = hist ? ovra_add(ctx0, ovra_scale(ctx0, ex, 0.5f), ovra_scale(ctx0, hist, 0.5f))
                            : ovra_scale(ctx0, ex, 0.5f);
                if (attn) memory_write(X, ex, H, top1, cont);
            }

            // Changes the streams once more, so the pooled state below, and the next pass, include
            // this read.
            ovra_tensor* r_mem = memory_read(X);
            ovra_tensor* mp = pool(X);
            // Change since the end of the previous pass, or since the input streams in the first
            // one.
            ovra_tensor* d = ovra_sub(ctx0, mp, prev);
            ovra_tensor* r_end = ovra_add(ctx0, lin(m.route_state, mp), lin(m.route_retr, r_mem));
            r_end = ovra_add(ctx0, r_end, lin(m.route_diff, d));
            if (hist) r_end = ovra_add(ctx0, r_end, lin(m.route_hist, hist));
            r_end = ovra_tanh(ctx0, ovra_add(ctx0, r_end, m.route_b));
            ovra_tensor* hid = ovra_add(ctx0, lin(m.cont_state, mp), lin(m.cont_retr, r_mem));
            hid = ovra_add(ctx0, ovra_add(ctx0, hid, lin(m.cont_diff, d)), lin(m.cont_route, r_end));
            hid = ovra_silu(ctx0, ovra_add(ctx0, hid, m.cont_hidden_b));
            ovra_tensor* c_logit = lin(m.cont_out, hid, m.cont_out_b);
            ovra_tensor* num = ovra_sqrt(ctx0, ovra_mean(ctx0, ovra_sqr(ctx0, d)));
            // The floor avoids a division by zero when the pooled state is all zeros.
            ovra_tensor* den = ovra_clamp(ctx0, ovra_sqrt(ctx0, ovra_mean(ctx0, ovra_sqr(ctx0, mp))), 1e-6f, INFINITY);
            ovra_tensor* rho = ovra_tanh(ctx0, ovra_div(ctx0, num, den));
            // The relative change lies between 0 and 1 after the tanh, so this shifts the logit by
            // -0.5 for no change and by almost +0.5 for a large one.
            c_logit = ovra_add(ctx0, c_logit, ovra_scale_bias(ctx0, rho, 1.0f, -0.5f));
            // Bounding the logit keeps the sigmoid away from its flat ends.
            cont = ovra_sigmoid(ctx0, ovra_clamp(ctx0, c_logit, -m.cont_limit, m.cont_limit));
            cb(cont, "continuation", int(p));
            // the last pass's continuation feeds only its memory entry, which nothing reads
            ovra_build_forward_expand(gf, cont);
            // A second entry after the last layer, this time with the continuation just computed;
            // the entries inside the pass carried the previous one.
            memory_write(X, ex, H, top1, cont);
            prev = mp;
        }

        ovra_tensor* v = pool(X);
        // Rows are selected only here, after all passes, because the streams, the memory and the
        // reshapes above are sized for all N tokens.
        if (inp_out_ids) v = ovra_get_rows(ctx0, v, inp_out_ids);
        ovra_tensor* cur = build_norm(v, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_metis16::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
