// Recurrent and linear-attention constructors.
#include "ops_cases.h"

using namespace ops_test;

namespace {

// Selective scan with d_state 16, head_dim 8, 4 heads, 5 tokens, 2 sequences and 10 state slots.
struct Scan {
    // The fields follow the argument order of ovra_ssm_scan. They are plain pointers to tensors
    // created in the caller's context, so a case can replace one before building the node.
    ovra_tensor *s, *x, *dt, *A, *B, *C, *ids;
};

// Returns a set of operands that passes every check when K is 1, so a rejected case needs to spoil
// just one of them. The initialiser is positional and must keep the order of the fields.
Scan scan_inputs(ovra_context* c) {
    return {F32(c, 16, 8, 4, 10), F32(c, 8, 4, 5, 2), F32(c, 4, 5, 2), F32(c, 1, 4),
            F32(c, 16, 1, 5, 2),  F32(c, 16, 1, 5, 2), I32(c, 2)};
}

// K is 64 bits wide so that a case can pass a value beyond the int32 range and reach the
// constructor's own check.
ovra_tensor* scan(ovra_context* c, const Scan& in, int64_t K = 1) {
    return ovra_ssm_scan(c, in.s, in.x, in.dt, in.A, in.B, in.C, in.ids, K);
}

// RWKV / GLA operands with S = 64, H = 32, 10 tokens and 2 sequences.
ovra_tensor* tok(ovra_context* c) { return F32(c, 64, 32, 10); }
// Each sequence needs S * S * H = 64 * 64 * 32 = 131072 values, and dimension 1 counts the
// sequences. The token operands carry no sequence dimension, so this is where the constructors can
// learn the count.
ovra_tensor* rwkv_state(ovra_context* c) { return F32(c, 64 * 64 * 32, 2); }

// Gated delta net with S_k = 64, S_v = 32, 4 heads, 5 tokens, 2 sequences and 3 pending tokens.
struct Gdn {
    // The first six fields are needed for any node. The last four belong to replay and have to be
    // passed together or left out together.
    ovra_tensor *q, *k, *v, *g, *beta, *state, *pend_k, *pend_v, *pend_gb, *n_rep;
};

// Builds a consistent set for both forms of the op. The key width 64 differs from the value width
// 32, so a check that confuses them fails. pend_gb has 6 rows for 3 pending tokens because it
// holds both a gate and a beta for each, and n_rep has one count per sequence.
Gdn gdn_inputs(ovra_context* c) {
    return {F32(c, 64, 4, 5, 2), F32(c, 64, 4, 5, 2), F32(c, 32, 4, 5, 2), F32(c, 32, 4, 5, 2),
            F32(c, 1, 4, 5, 2),  F32(c, 32, 32, 4, 2), F32(c, 64, 4, 3, 2), F32(c, 32, 4, 3, 2),
            F32(c, 32, 4, 6, 2), I32(c, 2)};
}

// Builds the node without replay by passing null for the four pending operands. keep can still be
// set, which the rejected table uses to form an invalid combination.
ovra_tensor* gdn(ovra_context* c, const Gdn& in, int K = 1, bool keep = false) {
    return ovra_gated_delta_net_impl(c, in.q, in.k, in.v, in.g, in.beta, in.state, nullptr, nullptr, nullptr,
                                     nullptr, K, keep);
}

// The replay constructor takes no K; the nodes it builds record 1 in slot 0.
ovra_tensor* replay(ovra_context* c, const Gdn& in, bool keep = true) {
    return ovra_gated_delta_net_replay(c, in.q, in.k, in.v, in.g, in.beta, in.state, in.pend_k, in.pend_v,
                                       in.pend_gb, in.n_rep, keep);
}

}  // namespace

TEST(OpsRecurrent, Accepted) {
    run_accepted({
        {"ssm_conv",
         [](ovra_context* c) {
             // A kernel of width 4 uses up 3 columns of history, so 8 columns leave 5 outputs. The
             // result puts the 16 channels first, then the steps.
             auto sx = F32(c, 8, 16, 2), w = F32(c, 4, 16);
             return Built{ovra_ssm_conv(c, sx, w), {sx, w}};
         },
         OVRA_OP_SSM_CONV, OVRA_TYPE_F32, {16, 5, 2, 1}, {}},
        {"ssm_conv of history only",
         [](ovra_context* c) {
             // With exactly 3 columns no output step remains. The constructor must accept this and
             // return a node with an extent of 0, not treat it as an error.
             auto sx = F32(c, 3, 16, 2), w = F32(c, 4, 16);
             return Built{ovra_ssm_conv(c, sx, w), {sx, w}};
         },
         OVRA_OP_SSM_CONV, OVRA_TYPE_F32, {16, 0, 2, 1}, {}},
        {"ssm_scan with a decay per head keeps K snapshots",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // K is stored in slot 0 as well as entering the output size.
             return Built{scan(c, in, 3), {in.s, in.x, in.dt, in.A, in.B, in.C, in.ids}};
         },
         // 8*4*5*2 outputs + 16*8*4 state values * 2 sequences * 3 snapshots
         OVRA_OP_SSM_SCAN, OVRA_TYPE_F32, {320 + 3072, 1, 1, 1}, {3}},
        {"ssm_scan with a decay per state element",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // The state is 16 * 8 * 4 = 512 values per sequence, or 1024 for the 2 sequences in
             // the batch. The 10 state slots do not enter the size. This decay shape is accepted
             // with a single snapshot only.
             in.A = F32(c, 16, 4);
             return Built{scan(c, in, 1), {in.s, in.x, in.dt, in.A, in.B, in.C, in.ids}};
         },
         OVRA_OP_SSM_SCAN, OVRA_TYPE_F32, {320 + 1024, 1, 1, 1}, {1}},
        {"rwkv_wkv6",
         [](ovra_context* c) {
             // The result is S * H = 64 * 32 = 2048 wide. Its rows are the 10 token outputs
             // followed by S = 64 state rows for each of the 2 sequences, 10 + 128 = 138. tf is
             // the one matrix here without a token dimension.
             auto k = tok(c), v = tok(c), r = tok(c), tf = F32(c, 64, 32), td = tok(c), s = rwkv_state(c);
             return Built{ovra_rwkv_wkv6(c, k, v, r, tf, td, s), {k, v, r, tf, td, s}};
         },
         OVRA_OP_RWKV_WKV6, OVRA_TYPE_F32, {2048, 138, 1, 1}, {}},
        {"gated_linear_attn",
         [](ovra_context* c) {
             // The output layout is the one of rwkv_wkv6, with the scale added in slot 0.
             auto k = tok(c), v = tok(c), q = tok(c), g = tok(c), s = rwkv_state(c);
             return Built{ovra_gated_linear_attn(c, k, v, q, g, s, 0.125f), {k, v, q, g, s}};
         },
         OVRA_OP_GATED_LINEAR_ATTN, OVRA_TYPE_F32, {2048, 138, 1, 1}, {f2i(0.125f)}},
        {"rwkv_wkv7",
         [](ovra_context* c) {
             // The six token operands have the same shape, so no shape check can notice two of
             // them swapped; the order of the expected sources is what pins it down.
             auto r = tok(c), w = tok(c), k = tok(c), v = tok(c), a = tok(c), b = tok(c), s = rwkv_state(c);
             return Built{ovra_rwkv_wkv7(c, r, w, k, v, a, b, s), {r, w, k, v, a, b, s}};
         },
         OVRA_OP_RWKV_WKV7, OVRA_TYPE_F32, {2048, 138, 1, 1}, {}},
        {"gated_delta_net with two snapshots",
         [](ovra_context* c) {
             // The width is 128 * 16 = 2048. Rows are 7 tokens plus 2 snapshots of 128 state rows
             // each, 7 + 256 = 263. The gate here is one value wide, the other permitted form
             // besides the full value width.
             auto q = F32(c, 128, 16, 7), k = F32(c, 128, 16, 7), v = F32(c, 128, 16, 7), g = F32(c, 1, 16, 7),
                  beta = F32(c, 1, 16, 7), s = F32(c, 128, 128, 16);
             return Built{ovra_gated_delta_net_impl(c, q, k, v, g, beta, s, nullptr, nullptr, nullptr, nullptr, 2,
                                                    false),
                          {q, k, v, g, beta, s}};
         },
         OVRA_OP_GATED_DELTA_NET, OVRA_TYPE_F32, {2048, 263, 1, 1}, {2}},
        {"gated_delta_net with a gate per value element",
         [](ovra_context* c) {
             // The width follows the values, 32 * 4 = 128, and not the keys. For 2 sequences there
             // are 5 token rows and 32 state rows each, 74 in total.
             Gdn in = gdn_inputs(c);
             return Built{gdn(c, in), {in.q, in.k, in.v, in.g, in.beta, in.state}};
         },
         OVRA_OP_GATED_DELTA_NET, OVRA_TYPE_F32, {128, 2 * (32 + 5), 1, 1}, {1}},
        {"gated_delta_net replaying pending tokens",
         [](ovra_context* c) {
             // Slots 0 to 2 hold K, the number of pending tokens and the keep flag. The output
             // size matches the node without replay, so the 3 pending tokens add no rows. The ten
             // sources must appear in argument order.
             Gdn in = gdn_inputs(c);
             return Built{replay(c, in, true),
                          {in.q, in.k, in.v, in.g, in.beta, in.state, in.pend_k, in.pend_v, in.pend_gb, in.n_rep}};
         },
         OVRA_OP_GATED_DELTA_NET, OVRA_TYPE_F32, {128, 74, 1, 1}, {1, 3, 1}},
        {"replay without keeping the state",
         [](ovra_context* c) {
             // Turning keep off changes slot 2 alone; the shape still includes room for the state.
             Gdn in = gdn_inputs(c);
             return Built{replay(c, in, false),
                          {in.q, in.k, in.v, in.g, in.beta, in.state, in.pend_k, in.pend_v, in.pend_gb, in.n_rep}};
         },
         OVRA_OP_GATED_DELTA_NET, OVRA_TYPE_F32, {128, 74, 1, 1}, {1, 3, 0}},
    });
}

// Most cases start from a valid operand set and replace one tensor. Where a layout check is the
// target, the replacement is transposed or permuted back to the right shape, so that just its
// strides are wrong.
TEST(OpsRecurrent, Rejected) {
    // An input of 2 columns is one short of the 3 that the kernel needs as history, so the step
    // count would be -1. The upper limit on K follows from its 32-bit parameter slot, and the cast
    // comes before the addition so that the test value itself does not overflow an int.
    run_rejected({
        {"ssm_conv 4-D input", [](ovra_context* c) { ovra_ssm_conv(c, F32(c, 8, 16, 2, 2), F32(c, 4, 16)); },
         "ovra_is_3d(sx)"},
        {"ssm_conv 3-D kernel", [](ovra_context* c) { ovra_ssm_conv(c, F32(c, 8, 16, 2), F32(c, 4, 16, 2)); },
         "ovra_is_matrix(c)"},
        {"ssm_conv channels", [](ovra_context* c) { ovra_ssm_conv(c, F32(c, 8, 12, 2), F32(c, 4, 16)); },
         "sx->ne[1] == d_inner"},
        {"ssm_conv shorter than its history", [](ovra_context* c) { ovra_ssm_conv(c, F32(c, 2, 16, 2), F32(c, 4, 16)); },
         "n_t >= 0"},
        {"ssm_scan K = 0", [](ovra_context* c) { scan(c, scan_inputs(c), 0); }, "K >= 1"},
        {"ssm_scan K beyond int32", [](ovra_context* c) { scan(c, scan_inputs(c), (int64_t)INT32_MAX + 1); },
         "K <= INT32_MAX"},
        {"ssm_scan permuted state",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // The permutation gives back the expected {16, 8, 4, 10}, but dimension 1 now has a
             // larger stride than dimension 2.
             in.s = ovra_permute(c, F32(c, 16, 4, 8, 10), 0, 2, 1, 3);
             scan(c, in);
         },
         "ovra_is_contiguous(s)"},
        {"ssm_scan x with padded rows",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             ovra_tensor* wide = F32(c, 16, 4, 5, 2);
             // The view takes 8 of 16 columns and keeps the stride of the wide tensor: 64 bytes
             // where 8 packed floats need 32.
             in.x = ovra_view_4d(c, wide, 8, 4, 5, 2, wide->nb[1], wide->nb[2], wide->nb[3], 0);
             scan(c, in);
         },
         "x->nb[1] == x->ne[0]*x->nb[0]"},
        {"ssm_scan B and C differ",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // Changing one of the pair is enough, 2 against 1 in dimension 1.
             in.C = F32(c, 16, 2, 5, 2);
             scan(c, in);
         },
         "ovra_are_same_shape(B, C)"},
        {"ssm_scan I64 ids",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             in.ids = T(c, OVRA_TYPE_I64, 2);
             scan(c, in);
         },
         "ids->type == OVRA_TYPE_I32"},
        {"ssm_scan dt heads",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // The head count is 4 in the other operands, so 3 conflicts with it.
             in.dt = F32(c, 3, 5, 2);
             scan(c, in);
         },
         "dt->ne[0] == n_head"},
        {"ssm_scan state heads",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             in.s = F32(c, 16, 8, 3, 10);
             scan(c, in);
         },
         "s->ne[2] == n_head"},
        {"ssm_scan B state width",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // Both are replaced together, otherwise the check that they have the same shape would
             // fail first and hide the width check.
             in.B = in.C = F32(c, 8, 1, 5, 2);
             scan(c, in);
         },
         "B->ne[0] == d_state"},
        {"ssm_scan one id per sequence",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // The batch has 2 sequences and needs exactly one id for each.
             in.ids = I32(c, 3);
             scan(c, in);
         },
         "ids->ne[0] == n_seqs"},
        {"ssm_scan A heads",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // A width of 1 is a valid form, which leaves the head count as the error.
             in.A = F32(c, 1, 3);
             scan(c, in);
         },
         "A->ne[1] == n_head"},
        {"ssm_scan A of another width",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // The width may be 1 or the state width 16. A width of 3 is neither.
             in.A = F32(c, 3, 4);
             scan(c, in);
         },
         "A->ne[0] == d_state"},
        {"ssm_scan per-element decay with snapshots",
         [](ovra_context* c) {
             Scan in = scan_inputs(c);
             // The same decay tensor is accepted with K = 1 in the table above; the request for 2
             // snapshots is what makes it invalid.
             in.A = F32(c, 16, 4);
             scan(c, in, 2);
         },
         "K == 1"},
        {"wkv6 transposed k",
         [](ovra_context* c) {
             // Transposing {32, 64, 10} gives the expected {64, 32, 10}, so the layout check is
             // the one to fail.
             ovra_rwkv_wkv6(c, ovra_transpose(c, F32(c, 32, 64, 10)), tok(c), tok(c), F32(c, 64, 32), tok(c),
                            rwkv_state(c));
         },
         "ovra_is_contiguous(k)"},
        {"wkv6 v shape",
         [](ovra_context* c) {
             // S, H and the token count come from k, so 9 tokens here disagree with its 10.
             ovra_rwkv_wkv6(c, tok(c), F32(c, 64, 32, 9), tok(c), F32(c, 64, 32), tok(c), rwkv_state(c));
         },
         "v->ne[0] == S && v->ne[1] == H && v->ne[2] == n_tokens"},
        {"wkv6 td shape",
         [](ovra_context* c) {
             ovra_rwkv_wkv6(c, tok(c), tok(c), tok(c), F32(c, 64, 32), F32(c, 64, 16, 10), rwkv_state(c));
         },
         "td->ne[0] == S && td->ne[1] == H && td->ne[2] == n_tokens"},
        {"wkv6 state size",
         [](ovra_context* c) {
             // The state has 64 * 64 * 16 * 2 = 131072 elements where 262144 are required.
             ovra_rwkv_wkv6(c, tok(c), tok(c), tok(c), F32(c, 64, 32), tok(c), F32(c, 64 * 64 * 16, 2));
         },
         "ovra_nelements(state) == S * S * H * n_seqs"},
        {"gla q shape",
         [](ovra_context* c) { ovra_gated_linear_attn(c, tok(c), tok(c), F32(c, 32, 32, 10), tok(c), rwkv_state(c), 1); },
         "q->ne[0] == S && q->ne[1] == H && q->ne[2] == n_tokens"},
        {"gla g shape",
         [](ovra_context* c) { ovra_gated_linear_attn(c, tok(c), tok(c), tok(c), F32(c, 64, 32, 5), rwkv_state(c), 1); },
         "g->ne[0] == S && g->ne[1] == H && g->ne[2] == n_tokens"},
        {"gla transposed state",
         [](ovra_context* c) {
             // The transpose restores one row of 131072 values per sequence, so the element count
             // is right and the strides are not.
             ovra_gated_linear_attn(c, tok(c), tok(c), tok(c), tok(c), ovra_transpose(c, F32(c, 2, 64 * 64 * 32)), 1);
         },
         "ovra_is_contiguous(state)"},
        {"wkv7 transposed a",
         [](ovra_context* c) {
             ovra_rwkv_wkv7(c, tok(c), tok(c), tok(c), tok(c), ovra_transpose(c, F32(c, 32, 64, 10)), tok(c),
                            rwkv_state(c));
         },
         "ovra_is_contiguous(a)"},
        {"wkv7 w shape",
         [](ovra_context* c) {
             ovra_rwkv_wkv7(c, tok(c), F32(c, 64, 32, 11), tok(c), tok(c), tok(c), tok(c), rwkv_state(c));
         },
         "w->ne[0] == S && w->ne[1] == H && w->ne[2] == n_tokens"},
        {"wkv7 b shape",
         [](ovra_context* c) {
             ovra_rwkv_wkv7(c, tok(c), tok(c), tok(c), tok(c), tok(c), F32(c, 16, 32, 10), rwkv_state(c));
         },
         "b->ne[0] == S && b->ne[1] == H && b->ne[2] == n_tokens"},
        {"wkv7 state size",
         [](ovra_context* c) {
             // Dimension 1 announces 3 sequences, which calls for 393216 elements, but the extra
             // dimension doubles that to 786432.
             ovra_rwkv_wkv7(c, tok(c), tok(c), tok(c), tok(c), tok(c), tok(c), F32(c, 64 * 64 * 32, 3, 2));
         },
         "ovra_nelements(state) == S * S * H * n_seqs"},
        {"gdn K = 0", [](ovra_context* c) { gdn(c, gdn_inputs(c), 0); }, "K >= 1"},
        {"gdn q with unpacked rows",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The shape is the expected {64, 4, 5, 2}, but neighbouring elements of a row lie 16
             // bytes apart.
             in.q = ovra_transpose(c, F32(c, 4, 64, 5, 2));
             gdn(c, in);
         },
         "ovra_is_contiguous_rows(q)"},
        {"gdn permuted g",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The rows themselves stay packed here, so a row-wise check like the one for q would
             // pass. The gate needs full contiguity, and the swapped strides of dimensions 1 and 2
             // break it.
             in.g = ovra_permute(c, F32(c, 32, 5, 4, 2), 0, 2, 1, 3);
             gdn(c, in);
         },
         "ovra_is_contiguous(g)"},
        {"gdn F16 v",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             in.v = T(c, OVRA_TYPE_F16, 32, 4, 5, 2);
             gdn(c, in);
         },
         "v->type == OVRA_TYPE_F32"},
        {"gdn F16 state",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             in.state = T(c, OVRA_TYPE_F16, 32, 32, 4, 2);
             gdn(c, in);
         },
         "state->type == OVRA_TYPE_F32"},
        {"gdn gate width",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The gate width may be 1 or the value width 32, and 16 is neither.
             in.g = F32(c, 16, 4, 5, 2);
             gdn(c, in);
         },
         "g->ne[0] == 1 || g->ne[0] == S_v"},
        {"gdn beta width",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // Unlike the gate, beta has no per-element form, so even the full value width is
             // refused.
             in.beta = F32(c, 32, 4, 5, 2);
             gdn(c, in);
         },
         "beta->ne[0] == 1"},
        {"gdn state rows",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The state must be square in the value width: 32 by 32, not 32 by the key width of
             // 64.
             in.state = F32(c, 32, 64, 4, 2);
             gdn(c, in);
         },
         "state->ne[1] == S_v"},
        {"gdn state sequences",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // One state is not shared among sequences; 2 sequences need 2.
             in.state = F32(c, 32, 32, 4, 1);
             gdn(c, in);
         },
         "state->ne[3] == n_seqs"},
        {"gdn with only pend_k",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The presence of pend_k decides whether this is a replay, and the other three must
             // then be present as well.
             ovra_gated_delta_net_impl(c, in.q, in.k, in.v, in.g, in.beta, in.state, in.pend_k, nullptr, nullptr,
                                       nullptr, 1, false);
         },
         "(pend_v != NULL) == replay && (pend_gb != NULL) == replay && (n_rep != NULL) == replay"},
        {"gdn with replay counts but no pending tokens",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The opposite mismatch: without pend_k there is no replay, so a count tensor has
             // nothing to refer to.
             ovra_gated_delta_net_impl(c, in.q, in.k, in.v, in.g, in.beta, in.state, nullptr, nullptr, nullptr,
                                       in.n_rep, 1, false);
         },
         "(pend_v != NULL) == replay && (pend_gb != NULL) == replay && (n_rep != NULL) == replay"},
        {"gdn keep without replay", [](ovra_context* c) { gdn(c, gdn_inputs(c), 1, true); }, "replay || !keep"},
        {"replay with snapshots",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The general constructor is called directly because the replay form offers no way to
             // pass a K of 2.
             ovra_gated_delta_net_impl(c, in.q, in.k, in.v, in.g, in.beta, in.state, in.pend_k, in.pend_v,
                                       in.pend_gb, in.n_rep, 2, false);
         },
         "K == 1"},
        {"replay F16 pending values",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             in.pend_v = T(c, OVRA_TYPE_F16, 32, 4, 3, 2);
             replay(c, in);
         },
         "pend_k->type == OVRA_TYPE_F32 && pend_v->type == OVRA_TYPE_F32 && pend_gb->type == OVRA_TYPE_F32"},
        {"replay F32 counts",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The length is right, so the failure comes from the type: the counts must be
             // integers.
             in.n_rep = F32(c, 2);
             replay(c, in);
         },
         "n_rep->type == OVRA_TYPE_I32"},
        {"replay transposed pending keys",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The pending keys have the right shape after the transpose, but their elements are
             // 16 bytes apart instead of 4.
             in.pend_k = ovra_transpose(c, F32(c, 4, 64, 3, 2));
             replay(c, in);
         },
         "pend_k->nb[0] == sizeof(float) && pend_v->nb[0] == sizeof(float) && pend_gb->nb[0] == sizeof(float)"},
        {"replay pending key width",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // Pending keys must be as wide as the current ones, 64. The value width 32 is the
             // likely mix-up.
             in.pend_k = F32(c, 32, 4, 3, 2);
             replay(c, in);
         },
         "pend_k->ne[0] == k->ne[0] && pend_k->ne[1] == k->ne[1] && pend_k->ne[3] == n_seqs"},
        {"replay pending value count",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // The number of pending tokens is taken from pend_k, which has 3, so 2 rows of values
             // do not match.
             in.pend_v = F32(c, 32, 4, 2, 2);
             replay(c, in);
         },
         "pend_v->ne[0] == S_v && pend_v->ne[1] == H && pend_v->ne[2] == n_pend && pend_v->ne[3] == n_seqs"},
        {"replay gates and betas for n_pend rows only",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // Three rows would cover the gates or the betas but not both; 2 * 3 = 6 are needed.
             in.pend_gb = F32(c, 32, 4, 3, 2);
             replay(c, in);
         },
         "pend_gb->ne[0] == g->ne[0] && pend_gb->ne[1] == H && pend_gb->ne[2] == 2*n_pend && pend_gb->ne[3] == n_seqs"},
        {"replay one count per sequence",
         [](ovra_context* c) {
             Gdn in = gdn_inputs(c);
             // Each of the 2 sequences has its own replay count, so a third entry is refused and
             // not ignored.
             in.n_rep = I32(c, 3);
             replay(c, in);
         },
         "ovra_is_contiguous(n_rep) && ovra_nelements(n_rep) == n_seqs"},
    });
}
