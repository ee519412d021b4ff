// Operator constructors for recurrent and linear-attention layers. Their results
// pack the per-token outputs first and the updated states of all sequences after them.
#include "ovra-ops-impl.h"

// Convolution over an input that already has its history in front. With sx->ne[0] = 10 and d_conv
// = 4, three columns are history and 7 outputs result. The layout is turned round on the way: time
// is dimension 0 in sx but dimension 1 in the result.
ovra_tensor* ovra_ssm_conv(ovra_context* ctx, ovra_tensor* sx, ovra_tensor* c) {
    OVRA_ASSERT(ovra_is_3d(sx));
    OVRA_ASSERT(ovra_is_matrix(c));

    const int64_t d_conv = c->ne[0];
    const int64_t d_inner = c->ne[1];
    const int64_t n_t = sx->ne[0] - d_conv + 1;  // sx carries d_conv - 1 columns of history
    const int64_t n_s = sx->ne[2];

    OVRA_ASSERT(sx->ne[1] == d_inner);
    // Zero is allowed: sx then holds just the history and the result is empty.
    OVRA_ASSERT(n_t >= 0);

    ovra_tensor* result = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, d_inner, n_t, n_s);
    result->op = OVRA_OP_SSM_CONV;
    result->src[0] = sx;
    result->src[1] = c;
    return result;
}

// Takes history and new input as separate tensors, so no joined sx is needed. x has d_inner first
// and time second, the reverse of sx in ovra_ssm_conv, and its whole length counts as output: no
// d_conv - 1 is taken off.
ovra_tensor* ovra_ssm_conv_to_state(ovra_context* ctx, ovra_tensor* state, ovra_tensor* x, ovra_tensor* c) {
    OVRA_ASSERT(ovra_is_matrix(c));
    OVRA_ASSERT(state->type == OVRA_TYPE_F32 && x->type == OVRA_TYPE_F32);
    OVRA_ASSERT(ovra_is_contiguous(state));
    OVRA_ASSERT(x->nb[0] == sizeof(float));
    const int64_t d_conv = c->ne[0], d_inner = c->ne[1];
    OVRA_ASSERT(d_conv >= 1);
    // With d_conv = 4 the state holds 3 columns for each inner channel; with d_conv = 1 there is
    // no history and the state is empty.
    OVRA_ASSERT(state->ne[0] == d_conv - 1 && state->ne[1] == d_inner && state->ne[3] == 1);
    OVRA_ASSERT(x->ne[0] == d_inner && x->ne[2] == state->ne[2] && x->ne[3] == 1);

    ovra_tensor* result = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, d_inner, x->ne[1], x->ne[2]);
    // Marks the form with a separate state. Both forms share one op, and here src[0] is the state
    // alone while src[2] brings the input.
    ovra_set_op_params_i32(result, 0, 1);
    result->op = OVRA_OP_SSM_CONV;
    result->src[0] = state;
    result->src[1] = c;
    result->src[2] = x;
    return result;
}

ovra_tensor* ovra_ssm_scan(ovra_context* ctx, ovra_tensor* s, ovra_tensor* x, ovra_tensor* dt, ovra_tensor* A,
                           ovra_tensor* B, ovra_tensor* C, ovra_tensor* ids, int64_t K) {
    OVRA_ASSERT(K >= 1);
    // K is stored in a 32-bit slot below, so a larger value would be cut by the cast.
    OVRA_ASSERT(K <= INT32_MAX);
    OVRA_ASSERT(ovra_is_contiguous(s));
    OVRA_ASSERT(ovra_is_contiguous(dt));
    OVRA_ASSERT(ovra_is_contiguous(A));
    OVRA_ASSERT(x->nb[0] == ovra_type_size(x->type));
    OVRA_ASSERT(B->nb[0] == ovra_type_size(B->type));
    OVRA_ASSERT(C->nb[0] == ovra_type_size(C->type));
    // x, B and C need to be packed only through dimension 1. Larger strides in dimensions 2 and 3
    // are accepted, so views into a bigger tensor can be passed, while s, dt and A must be
    // contiguous throughout.
    OVRA_ASSERT(x->nb[1] == x->ne[0]*x->nb[0]);
    OVRA_ASSERT(B->nb[1] == B->ne[0]*B->nb[0]);
    OVRA_ASSERT(C->nb[1] == C->ne[0]*C->nb[0]);
    OVRA_ASSERT(ovra_are_same_shape(B, C));
    OVRA_ASSERT(ids->type == OVRA_TYPE_I32);

    {
        const int64_t d_state = s->ne[0];
        const int64_t head_dim = x->ne[0];
        const int64_t n_head = x->ne[1];
        const int64_t n_seq_tokens = x->ne[2];
        const int64_t n_seqs = x->ne[3];

        OVRA_ASSERT(dt->ne[0] == n_head);
        OVRA_ASSERT(dt->ne[1] == n_seq_tokens);
        OVRA_ASSERT(dt->ne[2] == n_seqs);
        OVRA_ASSERT(ovra_is_3d(dt));
        OVRA_ASSERT(s->ne[1] == head_dim);
        OVRA_ASSERT(s->ne[2] == n_head);
        OVRA_ASSERT(B->ne[0] == d_state);
        OVRA_ASSERT(B->ne[2] == n_seq_tokens);
        OVRA_ASSERT(B->ne[3] == n_seqs);
        // One id for each sequence of the batch. The number of states in s is not compared with
        // n_seqs, and the result is sized by ids, not by s->ne[3].
        OVRA_ASSERT(ids->ne[0] == n_seqs);
        OVRA_ASSERT(ovra_is_vector(ids));
        OVRA_ASSERT(A->ne[1] == n_head);
        OVRA_ASSERT(ovra_is_matrix(A));

        if (A->ne[0] != 1) {
            // A decay per state element allows a single state snapshot only.
            OVRA_ASSERT(A->ne[0] == d_state);
            OVRA_ASSERT(K == 1);
        }
    }

    // Outputs y, then K state snapshots of each sequence.
    const int64_t n_state = s->ne[0] * s->ne[1] * s->ne[2] * ids->ne[0] * K;
    ovra_tensor* result = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, ovra_nelements(x) + n_state);
    ovra_set_op_params_i32(result, 0, (int32_t)K);
    result->op = OVRA_OP_SSM_SCAN;
    result->src[0] = s;
    result->src[1] = x;
    result->src[2] = dt;
    result->src[3] = A;
    result->src[4] = B;
    result->src[5] = C;
    result->src[6] = ids;
    return result;
}

// Outputs {S * H, n_tokens} followed by the states {S * H, S * n_seqs}.
static ovra_tensor* new_recurrent_result(ovra_context* ctx, int64_t S, int64_t H, int64_t n_tokens, int64_t n_seqs) {
    // A state of S * S * H elements fills S rows of width S * H, so outputs and states fit one 2-D
    // tensor. With S = 64, H = 32, 10 tokens and 2 sequences it is {2048, 138}: rows 0 to 9 are
    // outputs, rows 10 to 137 states.
    return ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, S * H, n_tokens + S * n_seqs, 1, 1);
}

ovra_tensor* ovra_rwkv_wkv6(ovra_context* ctx, ovra_tensor* k, ovra_tensor* v, ovra_tensor* r, ovra_tensor* tf,
                            ovra_tensor* td, ovra_tensor* state) {
    OVRA_ASSERT(ovra_is_contiguous(k));
    OVRA_ASSERT(ovra_is_contiguous(v));
    OVRA_ASSERT(ovra_is_contiguous(r));
    OVRA_ASSERT(ovra_is_contiguous(tf));
    OVRA_ASSERT(ovra_is_contiguous(td));
    OVRA_ASSERT(ovra_is_contiguous(state));

    const int64_t S = k->ne[0];
    const int64_t H = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    // The sequence count is read from the state's dimension 1, so the state has to be passed as {S
    // * S * H, n_seqs}. n_tokens counts the tokens of the whole batch, not those of one sequence.
    const int64_t n_seqs = state->ne[1];
    OVRA_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    OVRA_ASSERT(r->ne[0] == S && r->ne[1] == H && r->ne[2] == n_tokens);
    OVRA_ASSERT(td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens);
    // Ties the state to the room that new_recurrent_result reserves behind the outputs: S * H wide
    // times S * n_seqs rows is the same number of elements.
    OVRA_ASSERT(ovra_nelements(state) == S * S * H * n_seqs);

    ovra_tensor* result = new_recurrent_result(ctx, S, H, n_tokens, n_seqs);
    result->op = OVRA_OP_RWKV_WKV6;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = r;
    result->src[3] = tf;
    result->src[4] = td;
    result->src[5] = state;
    return result;
}

// Same shapes and result layout as ovra_rwkv_wkv6, with a gate g and a scale in slot 0. The
// sources are stored in the order k, v, q, g, not the q, k, v order of the fused attention node.
ovra_tensor* ovra_gated_linear_attn(ovra_context* ctx, ovra_tensor* k, ovra_tensor* v, ovra_tensor* q,
                                    ovra_tensor* g, ovra_tensor* state, float scale) {
    OVRA_ASSERT(ovra_is_contiguous(k));
    OVRA_ASSERT(ovra_is_contiguous(v));
    OVRA_ASSERT(ovra_is_contiguous(q));
    OVRA_ASSERT(ovra_is_contiguous(g));
    OVRA_ASSERT(ovra_is_contiguous(state));

    const int64_t S = k->ne[0];
    const int64_t H = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs = state->ne[1];
    OVRA_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    OVRA_ASSERT(q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens);
    OVRA_ASSERT(g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens);
    // As S and H come from k, a state made for another head size or count is stopped here.
    OVRA_ASSERT(ovra_nelements(state) == S * S * H * n_seqs);

    ovra_tensor* result = new_recurrent_result(ctx, S, H, n_tokens, n_seqs);
    ovra_set_op_params_f32(result, 0, scale);
    result->op = OVRA_OP_GATED_LINEAR_ATTN;
    result->src[0] = k;
    result->src[1] = v;
    result->src[2] = q;
    result->src[3] = g;
    result->src[4] = state;
    return result;
}

// Sizes are taken from k although r is the first source. The state is the last source, in slot 6,
// whereas ovra_rwkv_wkv6 has it in slot 5.
ovra_tensor* ovra_rwkv_wkv7(ovra_context* ctx, ovra_tensor* r, ovra_tensor* w, ovra_tensor* k, ovra_tensor* v,
                            ovra_tensor* a, ovra_tensor* b, ovra_tensor* state) {
    OVRA_ASSERT(ovra_is_contiguous(r));
    OVRA_ASSERT(ovra_is_contiguous(w));
    OVRA_ASSERT(ovra_is_contiguous(k));
    OVRA_ASSERT(ovra_is_contiguous(v));
    OVRA_ASSERT(ovra_is_contiguous(a));
    OVRA_ASSERT(ovra_is_contiguous(b));
    OVRA_ASSERT(ovra_is_contiguous(state));

    const int64_t S = k->ne[0];
    const int64_t H = k->ne[1];
    const int64_t n_tokens = k->ne[2];
    const int64_t n_seqs = state->ne[1];
    OVRA_ASSERT(w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens);
    OVRA_ASSERT(v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens);
    OVRA_ASSERT(a->ne[0] == S && a->ne[1] == H && a->ne[2] == n_tokens);
    OVRA_ASSERT(b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens);
    OVRA_ASSERT(ovra_nelements(state) == S * S * H * n_seqs);

    ovra_tensor* result = new_recurrent_result(ctx, S, H, n_tokens, n_seqs);
    result->op = OVRA_OP_RWKV_WKV7;
    result->src[0] = r;
    result->src[1] = w;
    result->src[2] = k;
    result->src[3] = v;
    result->src[4] = a;
    result->src[5] = b;
    result->src[6] = state;
    return result;
}

// to_state: the final state goes back into state, the result holds the outputs only.
static ovra_tensor* gated_delta_net_node(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                         ovra_tensor* g, ovra_tensor* beta, ovra_tensor* state, ovra_tensor* pend_k,
                                         ovra_tensor* pend_v, ovra_tensor* pend_gb, ovra_tensor* n_rep, int K,
                                         bool keep, bool to_state) {
    // q, k and v need packed rows only, so permuted or strided views can pass; the gate, beta and
    // state must be contiguous as a whole.
    OVRA_ASSERT(ovra_is_contiguous_rows(q));
    OVRA_ASSERT(ovra_is_contiguous_rows(k));
    OVRA_ASSERT(ovra_is_contiguous_rows(v));
    OVRA_ASSERT(ovra_is_contiguous(g));
    OVRA_ASSERT(ovra_is_contiguous(beta));
    OVRA_ASSERT(ovra_is_contiguous(state));

    OVRA_ASSERT(q->type == OVRA_TYPE_F32);
    OVRA_ASSERT(k->type == OVRA_TYPE_F32);
    OVRA_ASSERT(v->type == OVRA_TYPE_F32);
    OVRA_ASSERT(g->type == OVRA_TYPE_F32);
    OVRA_ASSERT(beta->type == OVRA_TYPE_F32);
    OVRA_ASSERT(state->type == OVRA_TYPE_F32);

    const int64_t S_v = v->ne[0];
    const int64_t H = v->ne[1];
    const int64_t n_tokens = v->ne[2];
    const int64_t n_seqs = v->ne[3];

    OVRA_ASSERT(g->ne[0] == 1 || g->ne[0] == S_v);  // one gate per head, or per value element
    OVRA_ASSERT(beta->ne[0] == 1);
    OVRA_ASSERT(state->ne[0] == S_v);
    // The state is one square S_v by S_v matrix for each head and sequence.
    OVRA_ASSERT(state->ne[1] == S_v);
    OVRA_ASSERT(state->ne[2] == H);
    OVRA_ASSERT(state->ne[3] == n_seqs);
    OVRA_ASSERT(K >= 1);

    // state has room for a single snapshot, so several cannot be asked for when the result goes
    // back into it.
    OVRA_ASSERT(!to_state || K == 1);

    // Per sequence: n_tokens output rows, then K state snapshots of S_v rows each (none kept in the result
    // when they go back into state).
    const int64_t n_rows = n_seqs * ((to_state ? 0 : K * S_v) + n_tokens);
    ovra_tensor* result = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, S_v * H, n_rows, 1, 1);
    ovra_set_op_params_i32(result, 0, K);
    ovra_set_op_params_i32(result, 3, to_state ? 1 : 0);
    result->op = OVRA_OP_GATED_DELTA_NET;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    result->src[3] = g;
    result->src[4] = beta;
    result->src[5] = state;

    // pend_k decides whether this is a replay. The four pending tensors come together or not at
    // all; a partial set fails the assertion.
    const bool replay = pend_k != NULL;
    OVRA_ASSERT((pend_v != NULL) == replay && (pend_gb != NULL) == replay && (n_rep != NULL) == replay);
    if (!replay) {
        // keep has a meaning only for pending tokens, so it is refused without them.
        OVRA_ASSERT(replay || !keep);
        return result;
    }

    const int64_t n_pend = pend_k->ne[2];
    // A replay allows one snapshot only, also when the state stays in the result.
    OVRA_ASSERT(K == 1);
    OVRA_ASSERT(pend_k->type == OVRA_TYPE_F32 && pend_v->type == OVRA_TYPE_F32 && pend_gb->type == OVRA_TYPE_F32);
    OVRA_ASSERT(n_rep->type == OVRA_TYPE_I32);
    OVRA_ASSERT(pend_k->nb[0] == sizeof(float) && pend_v->nb[0] == sizeof(float) && pend_gb->nb[0] == sizeof(float));
    // Pending tokens must have the same sizes per head as the current k and v, but their number
    // n_pend is independent of n_tokens. It is read from pend_k, and the other two are held to it.
    OVRA_ASSERT(pend_k->ne[0] == k->ne[0] && pend_k->ne[1] == k->ne[1] && pend_k->ne[3] == n_seqs);
    OVRA_ASSERT(pend_v->ne[0] == S_v && pend_v->ne[1] == H && pend_v->ne[2] == n_pend && pend_v->ne[3] == n_seqs);
    // Gate and beta rows of the pending tokens, one after the other.
    OVRA_ASSERT(pend_gb->ne[0] == g->ne[0] && pend_gb->ne[1] == H && pend_gb->ne[2] == 2*n_pend && pend_gb->ne[3] == n_seqs);
    // One I32 count for each sequence, so sequences in a batch may differ in it.
    OVRA_ASSERT(ovra_is_contiguous(n_rep) && ovra_nelements(n_rep) == n_seqs);

    ovra_set_op_params_i32(result, 1, (int32_t)n_pend);
    ovra_set_op_params_i32(result, 2, keep ? 1 : 0);
    result->src[6] = pend_k;
    result->src[7] = pend_v;
    result->src[8] = pend_gb;
    result->src[9] = n_rep;
    return result;
}

// The general form with the state in the result. It takes K above 1 when the pending tensors are
// null, and with them becomes a replay.
ovra_tensor* ovra_gated_delta_net_impl(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                       ovra_tensor* g, ovra_tensor* beta, ovra_tensor* state, ovra_tensor* pend_k,
                                       ovra_tensor* pend_v, ovra_tensor* pend_gb, ovra_tensor* n_rep, int K,
                                       bool keep) {
    return gated_delta_net_node(ctx, q, k, v, g, beta, state, pend_k, pend_v, pend_gb, n_rep, K, keep, false);
}

ovra_tensor* ovra_gated_delta_net_to_state(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                           ovra_tensor* g, ovra_tensor* beta, ovra_tensor* state) {
    // Fixes K at 1 and passes no pending tensors, so keep has to be false. The caller finds the
    // new state in the state tensor, not behind the outputs.
    return gated_delta_net_node(ctx, q, k, v, g, beta, state, nullptr, nullptr, nullptr, nullptr, 1, false, true);
}

ovra_tensor* ovra_gated_delta_net_replay(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                         ovra_tensor* g, ovra_tensor* beta, ovra_tensor* state, ovra_tensor* pend_k,
                                         ovra_tensor* pend_v, ovra_tensor* pend_gb, ovra_tensor* n_rep, bool keep) {
    // K is fixed at 1, the one value a replay accepts. The pending tensors must be given: with
    // four nulls this would build a plain node.
    return ovra_gated_delta_net_impl(ctx, q, k, v, g, beta, state, pend_k, pend_v, pend_gb, n_rep, 1, keep);
}

ovra_tensor* ovra_gated_delta_net_replay_to_state(ovra_context* ctx, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                                                  ovra_tensor* g, ovra_tensor* beta, ovra_tensor* state,
                                                  ovra_tensor* pend_k, ovra_tensor* pend_v, ovra_tensor* pend_gb,
                                                  ovra_tensor* n_rep, bool keep) {
    // Calls the shared builder directly because ovra_gated_delta_net_impl always passes false for
    // to_state. The result is the n_seqs * n_tokens output rows alone, and the pending tensors add
    // no rows to it.
    return gated_delta_net_node(ctx, q, k, v, g, beta, state, pend_k, pend_v, pend_gb, n_rep, 1, keep, true);
}
