#include "delta-net-base.h"

#include "murel-memory-recurrent.h"

#include <stdexcept>

std::pair<ovra_tensor*, ovra_tensor*> llm_build_delta_net_base::build_delta_net_core(ovra_tensor* q, ovra_tensor* k,
                                                                                     ovra_tensor* v, ovra_tensor* g,
                                                                                     ovra_tensor* b,
                                                                                     ovra_tensor* s) const {
    const int64_t S_k = q->ne[0], H_k = q->ne[1], n_tok = q->ne[2], n_seqs = q->ne[3];
    const int64_t S_v = v->ne[0], H_v = v->ne[1];
    OVRA_ASSERT(S_k == S_v);
    OVRA_ASSERT(H_v % H_k == 0);
    OVRA_ASSERT(k->ne[0] == S_k && k->ne[1] == H_k && k->ne[2] == n_tok && k->ne[3] == n_seqs);
    OVRA_ASSERT(v->ne[0] == S_v && v->ne[1] == H_v && v->ne[2] == n_tok && v->ne[3] == n_seqs);
    OVRA_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);
    OVRA_ASSERT(g->ne[1] == H_v && g->ne[2] == n_tok && g->ne[3] == n_seqs);
    OVRA_ASSERT(b->ne[0] == 1 && b->ne[1] == H_v && b->ne[2] == n_tok && b->ne[3] == n_seqs);
    OVRA_ASSERT(s->ne[0] == S_v && s->ne[1] == S_v && s->ne[2] == H_v && s->ne[3] == n_seqs);

    ovra_tensor* res = ovra_gated_delta_net(ctx0, q, k, v, g, b, s, 1);
    const size_t es = ovra_element_size(res);
    ovra_tensor* out = ovra_view_4d(ctx0, res, S_v, H_v, n_tok, n_seqs, es * S_v, es * S_v * H_v,
                                    es * S_v * H_v * n_tok, 0);
    ovra_tensor* state = ovra_view_4d(ctx0, res, S_v, S_v, H_v, n_seqs, es * S_v, es * S_v * S_v,
                                      es * S_v * S_v * H_v, es * size_t(S_v * H_v * n_tok * n_seqs));
    return {out, state};
}

ovra_tensor* llm_build_delta_net_base::build_conv_input(llm_graph_input_rs* inp, ovra_tensor* conv_states_all,
                                                        ovra_tensor* x, int64_t d_conv, int64_t channels,
                                                        int il) const {
    if (cparams.rs_replay) {
        // The per-sequence column history of replay mode is not built; refuse the graph rather than misread it.
        throw std::runtime_error("delta-net graphs with recurrent rollback replay are not supported");
    }
    const int64_t n_conv = d_conv - 1;
    const int64_t n_seqs = x->ne[2];
    ovra_tensor* states = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
    cb(states, "conv_states", il);
    states = ovra_reshape_3d(ctx0, states, n_conv, channels, n_seqs);
    cb(states, "conv_states_reshaped", il);
    ovra_tensor* xt = ovra_transpose(ctx0, x);
    cb(xt, "qkv_mixed_transposed", il);
    ovra_tensor* conv_input = ovra_concat(ctx0, states, xt, 0);
    cb(conv_input, "conv_input", il);
    build_rs_store(inp, conv_states_all, conv_input, n_conv, 0);
    return conv_input;
}

ovra_tensor* llm_build_delta_net_base::build_delta_net(llm_graph_input_rs* inp, ovra_tensor* ssm_states_all,
                                                       ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                       ovra_tensor* g, ovra_tensor* b, ovra_tensor* s,
                                                       int il) const {
    if (cparams.rs_replay) {
        throw std::runtime_error("delta-net graphs with recurrent rollback replay are not supported");
    }
    OVRA_ASSERT(cparams.n_rs_seq == 0);
    auto [out, state] = build_delta_net_core(q, k, v, g, b, s);
    cb(out, "attn_output", il);
    cb(state, "new_state", il);
    const int64_t n_seqs = s->ne[3];
    const int64_t n_embd_s = hparams.n_embd_s();
    ovra_tensor* dst = ovra_view_2d(ctx0, ssm_states_all, n_embd_s, n_seqs, ssm_states_all->nb[1],
                                    size_t(inp->mctx->get_head()) * ssm_states_all->nb[1]);
    ovra_build_forward_expand(gf, ovra_cpy(ctx0, state, dst));
    return out;
}
