#include "delta-net-base.h"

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
