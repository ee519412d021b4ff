// The MiniMax-01 decoder: lightning-attention layers with a carried
// key-by-value state, softmax-attention layers every interval, experts after each.
#include "archs-mq3.h"

using namespace murel_mq;

// The reads come first because the checks below judge what they produced, and the layer pattern
// must exist before anything asks which layers are recurrent. A required key is read without a
// flag; the ones passed false may be absent, and then the value set beforehand stands.
void murel_model_minimax_01::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_f32(LLM_KV_RESIDUAL_SCALE, hp.f_residual_scale);
    // A per-layer pattern in the file wins. When the key is absent, the pattern is worked out from
    // the interval instead, so the rest of the model reads one array either way.
    if (!ml.get_key_or_arr_u32(LLM_KV_ATTENTION_RECURRENT_LAYERS, hp.recurrent_layer_arr, hp.n_layer_all, false)) {
        uint32_t interval = 8;
        ml.get_key_u32(LLM_KV_FULL_ATTENTION_INTERVAL, interval, false);
        // Zero has to be refused here, before the loop, since the remainder by zero below is
        // undefined.
        if (interval == 0) refuse(*this, "full attention interval must be at least 1, got 0");
        for (uint32_t il = 0; il < hp.n_layer_all; il++) {
            // An entry of 1 marks a lightning layer and 0 a softmax layer. With interval 8, layers
            // 0 to 6 get 1 and layer 7 gets 0, because (7 + 1) % 8 is 0; with interval 1 no layer
            // is recurrent. Entries from n_layer() up to n_layer_all are set to 0.
            hp.recurrent_layer_arr[il] = il < hp.n_layer() && (il + 1) % interval != 0 ? 1 : 0;
        }
    }
    hp.n_embd_head_rec = hp.n_embd_head_k(0);

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The decay rate of layer il is 1 - il / (n_layer - 1).
    if (hp.n_layer() < 2)
        refuse(*this, murel_format("lightning attention needs at least 2 layers, got %u", hp.n_layer()));
    check_heads(*this, false);
    check_head_sizes(*this, false);
    check_experts(*this, "");
    type = hp.n_layer() == 80 ? size_label("456B") : 0;
}

// Sizes are taken from layer 0 and used for the whole stack, so the head counts and head size must
// be uniform. Both layer kinds share the input norm, the output projection and the experts; they
// differ in how the attention inputs are projected, and is_recr must give the same answer here as
// in the graph, or the graph would use tensors that were not created.
void murel_model_minimax_01::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, H = hp.n_head(0), d = hp.n_embd_head_k(0), d_attn = H * d;
    const int64_t n_ff = hp.n_ff(0), x = hp.n_expert;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        if (hp.is_recr(i)) {
            // This second norm is d_attn wide, not n_embd, because build_lightning applies it to
            // the joined heads before the output projection.
            l.attn_norm_2 = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "weight", il), {d_attn}, 0);
            // One matrix yields Q, K and V together, interleaved by head. With 2 heads of size 4
            // there are 24 outputs: head 0 owns 0 to 11, with its query in 0 to 3, key in 4 to 7
            // and value in 8 to 11, and head 1 owns the rest. The views in build_lightning depend
            // on this layout.
            l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, 3 * d_attn}, 0);
            // The gate has the width of the joined heads, since it multiplies them element by
            // element.
            l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, d_attn}, 0);
        } else {
            create_tensor_qkv(l, il, n_embd, d_attn, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        }
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {d_attn, n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        // The gate tensor may be absent from the file, whereas the down and up tensors are
        // required. The last dimension of these three tensors runs over the experts.
        l.ffn_gate_exps =
            create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, n_ff, x}, TENSOR_FLAG_OPTIONAL);
        l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {n_ff, n_embd, x}, 0);
        l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, n_ff, x}, 0);
    }
}

#include "murel-graph-context.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

#include <climits>
#include <limits>
#include <vector>

namespace {

// Per-head base slopes 2^(-8/n) to the powers 1 .. n.
std::vector<float> la_slopes(uint32_t n) {
    // The exponent works out as 8/n. For n = 8, log2(n) - 3 is 0, so the base is 2^-1 = 0.5 and
    // the slopes run 0.5, 0.25 down to 1/256. For other head counts the last slope is still 2^-8,
    // and the steps between are finer. Low heads therefore forget fast and high heads slowly.
    const float base = powf(2.0f, -powf(2.0f, -(log2f(float(n)) - 3.0f)));
    std::vector<float> s(n);
    for (uint32_t i = 0; i < n; i++) s[i] = powf(base, float(i)) * base;
    return s;
}

// Writes the whole vector, so its length must match the tensor's element count. A buffer outside
// host memory aborts the process with the caller's text.
void host_set(ovra_tensor* t, const std::vector<float>& v, const char* what) {
    if (!ovra_backend_buffer_is_host(t->buffer)) OVRA_ABORT("%s", what);
    ovra_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

// Fills exponents, not factors, and leaves the layer's rate out. Each lightning layer multiplies
// them by its own rate and then takes exp, so one set of inputs serves layers that decay at
// different speeds.
void llm_graph_input_la::set_input(const murel_ubatch* ub) {
    if (ub == nullptr) return;
    const murel_ubatch& ubatch = *ub;
    const uint32_t n = hparams.n_head(0);
    const std::vector<float> slope = la_slopes(n);
    const int64_t T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
    // Decays count from the first position of each sequence's block.
    std::vector<int32_t> min_pos(size_t(S), INT32_MAX);
    // Positions lie sequence after sequence, so token i of sequence s is at s * T + i. The
    // starting value INT32_MAX makes the first position win the first comparison.
    for (int64_t s = 0; s < S; s++) {
        for (int64_t i = 0; i < T; i++) min_pos[size_t(s)] = std::min(min_pos[size_t(s)], ubatch.pos[s * T + i]);
    }
    if (inp_slopes) host_set(inp_slopes, slope, "ovra_backend_buffer_is_host(inp_slopes->buffer)");
    if (inp_q_decay || inp_k_decay) {
        std::vector<float> q(size_t(n * T * S)), k(q.size());
        for (int64_t s = 0; s < S; s++) {
            for (int64_t i = 0; i < T; i++) {
                const float r = float(ubatch.pos[s * T + i] - min_pos[size_t(s)]);
                for (uint32_t hd = 0; hd < n; hd++) {
                    // The head varies fastest, then the token, then the sequence, which is the
                    // memory order of a 1 x n_head x T x S tensor.
                    const size_t at = hd + n * size_t(i + T * s);
                    // The carried state ends one step before the block, hence the + 1. With T = 4
                    // the queries are 1, 2, 3 and 4 steps from the state.
                    q[at] = -slope[hd] * (r + 1.0f);
                    // Keys are aged to the block's last token: with T = 4 they get 3, 2, 1 and 0
                    // steps. The next block's first query adds one more step, so the newest key is
                    // then one step away, just as for neighbours inside a block. This count relies
                    // on positions rising by one within the block.
                    k[at] = -slope[hd] * (float(T - 1) - r);
                }
            }
        }
        if (inp_q_decay) host_set(inp_q_decay, q, "ovra_backend_buffer_is_host(inp_q_decay->buffer)");
        if (inp_k_decay) host_set(inp_k_decay, k, "ovra_backend_buffer_is_host(inp_k_decay->buffer)");
    }
    if (inp_diag_decay) {
        std::vector<float> d(size_t(T * T * n * S));
        for (int64_t s = 0; s < S; s++) {
            const int32_t mp = min_pos[size_t(s)];
            for (uint32_t hd = 0; hd < n; hd++) {
                for (int64_t i = 0; i < T; i++) {
                    for (int64_t j = 0; j < T; j++) {
                        // The block start cancels out, leaving the query position minus the key
                        // position: i is the query's row and j the key's column.
                        const int32_t delta = (ubatch.pos[s * T + i] - mp) + (mp - ubatch.pos[s * T + j]);
                        // A key later than its query gets minus infinity, which exp turns into 0,
                        // so this table is also the causal mask. A token against itself has delta
                        // 0 and factor 1. With slope 0.5 and delta 2 the exponent is -1 before the
                        // layer's rate.
                        d[size_t(j + T * (i + T * (hd + int64_t(n) * s)))] =
                            delta < 0 ? -std::numeric_limits<float>::infinity() : -slope[hd] * float(delta);
                    }
                }
            }
        }
        host_set(inp_diag_decay, d, "ovra_backend_buffer_is_host(inp_diag_decay->buffer)");
    }
}

// Reuse needs the same block length and sequence count, as both are baked into the tensor shapes.
// The sequence count is tested on the diagonal table alone, since the graph creates the query and
// key tables with the same S. The values themselves may differ, because set_input refills them.
bool llm_graph_input_la::can_reuse(const llm_graph_params& params) {
    const int64_t T = params.ubatch.n_seq_tokens, S = params.ubatch.n_seqs;
    return inp_q_decay && inp_k_decay && inp_diag_decay && inp_q_decay->ne[2] == T && inp_k_decay->ne[2] == T &&
           inp_diag_decay->ne[1] == T && inp_diag_decay->ne[3] == S;
}

struct murel_model_minimax_01::graph : llm_graph_context {
    // The constructor builds the complete graph. The decay inputs are created before the layer
    // loop because the lightning layers share them, and the recurrent and softmax halves of the
    // memory come from one hybrid input.
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        const int64_t T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        // The text of these exceptions states the condition that must hold, not what went wrong.
        if (S == 0) throw std::runtime_error("n_seqs != 0");
        // The lightning layers reshape the batch into T tokens by S sequences, which works only if
        // the sequences have equal length and the product covers the batch.
        if (!ubatch.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
        if (int64_t(ubatch.n_tokens) != T * S) throw std::runtime_error("ubatch.n_tokens == n_seq_tokens * n_seqs");

        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);

        auto la = std::make_unique<llm_graph_input_la>(hparams);
        la->inp_slopes = ovra_new_tensor_1d(ctx0, OVRA_TYPE_F32, n_head);
        // The leading dimension of 1 lets one factor per head and token broadcast over the d
        // elements of that head.
        la->inp_q_decay = ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, 1, n_head, T, S);
        la->inp_k_decay = ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, 1, n_head, T, S);
        la->inp_diag_decay = ovra_new_tensor_4d(ctx0, OVRA_TYPE_F32, T, T, n_head, S);
        const std::pair<ovra_tensor*, const char*> named[] = {{la->inp_slopes, "slopes"},
                                                              {la->inp_q_decay, "q_decay_exp"},
                                                              {la->inp_k_decay, "k_decay_exp"},
                                                              {la->inp_diag_decay, "diag_decay_exp"}};
        for (const auto& t : named) {
            ovra_set_input(t.first);
            cb(t.first, t.second, -1);
        }
        // Ownership moves into the result, so la is empty from here on and the layers use the
        // plain pointer that add_input hands back.
        llm_graph_input_la* decay = static_cast<llm_graph_input_la*>(res->add_input(std::move(la)));

        const float res_scale = hparams.f_residual_scale;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* h = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            ovra_tensor* cur = nullptr;
            // Lightning layers get no rotary embedding: order reaches them through the decay
            // tables. The softmax layers rotate Q and K by position instead.
            if (hparams.is_recr(uint32_t(il))) {
                cur = build_lightning(inp->get_recr(), decay, l, h, il);
            } else {
                llm_qkv qkv = build_qkv(l, h, d, n_head, n_head_kv, il);
                ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
                ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
                cb(q, "Qcur", il);
                cb(k, "Kcur", il);
                cb(qkv.v, "Vcur", il);
                cur = build_attn(inp->get_attn(), l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr,
                                 1.0f / std::sqrt(float(d)), il);
            }
            // After the last attention step the remaining work is needed only for tokens whose
            // output was requested. Both h and cur must be cut by the same ids, or the sum below
            // would pair different tokens. The cut comes after build_lightning, so the carried
            // state still takes in the entire block.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                h = ovra_get_rows(ctx0, h, inp_out_ids);
            }
            // The residual is the normalised input.
            ovra_tensor* scaled = ovra_scale(ctx0, h, res_scale);
            cb(scaled, "residual_scaled_attn", il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, scaled);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* t = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            ovra_tensor* moe = build_moe_ffn(t, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true,
                                             hparams.expert_weights_scale, LLM_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(moe, "ffn_moe_out", il);
            // As with the attention step, the skip path carries the normalised tensor t and not
            // ffn_inp, so the scale applies to a normalised value.
            scaled = ovra_scale(ctx0, t, res_scale);
            cb(scaled, "residual_scaled_ffn", il);
            ovra_tensor* out = ovra_add(ctx0, moe, scaled);
            cb(out, "ffn_out", il);
            inpL = build_cvec(out, il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding output is the normalised state ahead of the output matrix.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // Linear attention with per-head exponential decay, block-wise over each
    // sequence's tokens, carrying a key-by-value state between micro-batches.
    ovra_tensor* build_lightning(llm_graph_input_rs* inp_rs, const llm_graph_input_la* la, const murel_layer& l,
                                 ovra_tensor* h, int il) const {
        const int64_t d = n_embd_head_v, H = n_head, T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        // The state of one sequence is a d x d matrix per head, so this size must equal d * d * H
        // for the reshape below to hold. With d = 4 and H = 2 that is 32 values.
        const int64_t n_s = hparams.n_embd_s();
        // Runs from just over 1 at layer 0 down to 1e-5 at the last layer, so deeper layers forget
        // more slowly. The small term matters: a rate of exactly 0 times the minus infinity in the
        // diagonal table would give NaN, while 1e-5 leaves it at minus infinity. The divisor is
        // why the loader refuses fewer than 2 layers.
        const float rate = float(1.0 - double(il) / double(n_layer - 1) + 1e-5);
        ovra_tensor* slope_rate = ovra_scale(ctx0, la->inp_slopes, rate);
        cb(slope_rate, "slope_rate", il);

        ovra_tensor* x = ovra_reshape_4d(ctx0, h, n_embd, T, 1, S);
        ovra_tensor* qkv = build_lora_mm(l.wqkv, x);
        cb(qkv, "QKVcur", il);
        // The activation runs before the split, so it acts on queries, keys and values alike.
        qkv = ovra_silu(ctx0, qkv);
        cb(qkv, "QKVcur_silu", il);
        qkv = ovra_reshape_4d(ctx0, qkv, 3 * d, H, T, S);
        const size_t es = ovra_element_size(qkv);
        // The three views share one buffer and its strides, starting 0, d and 2d elements into
        // each head's 3d slice. They are not contiguous, which is why the permuted forms below are
        // copied with ovra_cont.
        ovra_tensor* Q = ovra_view_4d(ctx0, qkv, d, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], 0);
        ovra_tensor* K = ovra_view_4d(ctx0, qkv, d, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], size_t(d) * es);
        ovra_tensor* V = ovra_view_4d(ctx0, qkv, d, H, T, S, qkv->nb[1], qkv->nb[2], qkv->nb[3], size_t(2 * d) * es);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);

        const murel_memory_recurrent_context* rctx = inp_rs->mctx;
        ovra_tensor* s_l = rctx->get_s_l(il);
        // Fetches the states of the S sequences of this batch, which are then shaped as key by
        // value by head by sequence.
        ovra_tensor* kv_old = build_rs(inp_rs, s_l, int32_t(n_s), int32_t(S));
        kv_old = ovra_reshape_4d(ctx0, ovra_cont(ctx0, kv_old), d, d, H, S);
        cb(kv_old, "kv_old", il);

        // Scaling the exponent first and then taking exp equals raising the factor to the power of
        // the rate.
        ovra_tensor* q_decay = ovra_exp(ctx0, ovra_scale(ctx0, la->inp_q_decay, rate));
        cb(q_decay, "q_decay", il);
        ovra_tensor* k_decay = ovra_exp(ctx0, ovra_scale(ctx0, la->inp_k_decay, rate));
        cb(k_decay, "k_decay", il);
        ovra_tensor* diag_decay = ovra_exp(ctx0, ovra_scale(ctx0, la->inp_diag_decay, rate));
        cb(diag_decay, "diag_decay", il);

        // What the carried state gives each query.
        ovra_tensor* q_s = ovra_mul(ctx0, Q, q_decay);
        cb(q_s, "q_s", il);
        ovra_tensor* q_s_trans = ovra_cont(ctx0, ovra_permute(ctx0, q_s, 0, 2, 1, 3));
        cb(q_s_trans, "q_s_trans", il);
        // Multiplying over the key axis of the state leaves a value vector for each query. This
        // replaces a pass over earlier tokens, so the cost does not grow with the length of the
        // past.
        ovra_tensor* inter = ovra_mul_mat(ctx0, kv_old, q_s_trans);
        cb(inter, "qkv_none_diag", il);

        // What the block's own earlier tokens give.
        ovra_tensor* q_trans = ovra_cont(ctx0, ovra_permute(ctx0, Q, 0, 2, 1, 3));
        cb(q_trans, "q_trans", il);
        ovra_tensor* k_trans = ovra_cont(ctx0, ovra_permute(ctx0, K, 0, 2, 1, 3));
        cb(k_trans, "k_trans", il);
        ovra_tensor* qk = ovra_mul_mat(ctx0, k_trans, q_trans);
        cb(qk, "qk", il);
        // The product has keys along the first axis and queries along the second, matching the
        // layout set_input gave the diagonal table. Later keys are multiplied by 0 here; no
        // softmax follows.
        ovra_tensor* qk_s = ovra_mul(ctx0, qk, diag_decay);
        cb(qk_s, "qk_s", il);
        ovra_tensor* v_trans = ovra_cont(ctx0, ovra_permute(ctx0, V, 1, 2, 0, 3));
        cb(v_trans, "v_trans", il);
        ovra_tensor* intra = ovra_mul_mat(ctx0, v_trans, qk_s);
        cb(intra, "qkv_diag", il);

        ovra_tensor* o = ovra_add(ctx0, inter, intra);
        cb(o, "qkv", il);
        // The output is placed in the graph before the state copy below, so the old state is read
        // ahead of being overwritten.
        ovra_build_forward_expand(gf, o);

        // The state after the block: decayed by T steps plus the block's keys and values.
        ovra_tensor* neg = ovra_scale(ctx0, slope_rate, float(double(T) * -1.0));
        cb(neg, "slopes_neg", il);
        ovra_tensor* block_decay = ovra_exp(ctx0, neg);
        cb(block_decay, "block_decay", il);
        // One factor per head, shaped to broadcast over that head's whole key-by-value matrix and
        // over the sequences.
        block_decay = ovra_reshape_3d(ctx0, block_decay, 1, 1, H);
        cb(block_decay, "block_decay_3d", il);
        ovra_tensor* kv_old_s = ovra_mul(ctx0, kv_old, block_decay);
        cb(kv_old_s, "kv_old_s", il);
        ovra_tensor* k_after = ovra_mul(ctx0, K, k_decay);
        cb(k_after, "k_after_decay", il);
        ovra_tensor* k_after_trans = ovra_cont(ctx0, ovra_permute(ctx0, k_after, 1, 2, 0, 3));
        cb(k_after_trans, "k_after_decay_trans", il);
        ovra_tensor* kv_cur = ovra_mul_mat(ctx0, k_after_trans, v_trans);
        cb(kv_cur, "kv_cur", il);
        // With g as the decay of one step and T = 2, the new state is g^2 * old + g * k0 * v0 + k1
        // * v1. The next query, one step on, sees g^3 * old + g^2 * k0 * v0 + g * k1 * v1, which
        // is what a single longer block would give. Splitting a sequence into micro-batches thus
        // leaves the mathematics unchanged.
        ovra_tensor* kv_new = ovra_add(ctx0, kv_old_s, kv_cur);
        cb(kv_new, "kv_new", il);
        // The target is S consecutive states starting at the memory's head cell, each n_s elements
        // long.
        ovra_tensor* dst = ovra_view_1d(ctx0, s_l, n_s * S, size_t(n_s) * rctx->get_head() * ovra_element_size(s_l));
        // The logits do not depend on this copy, so it has to be added to the graph by hand;
        // otherwise the state would not be carried to the next micro-batch.
        ovra_build_forward_expand(gf, ovra_cpy(ctx0, kv_new, dst));

        ovra_tensor* out = ovra_cont(ctx0, ovra_permute(ctx0, o, 0, 2, 1, 3));
        cb(out, "qkv_permuted", il);
        out = ovra_reshape_4d(ctx0, out, H * d, T, 1, S);
        // The sums above are not divided by a total weight as softmax would do, so this norm over
        // the joined heads brings them back to a steady size.
        out = build_norm(out, l.attn_norm_2, nullptr, LLM_NORM_RMS, il);
        cb(out, "qkv_norm", il);
        // The gate is computed from the same normalised input as Q, K and V, and the sigmoid keeps
        // it between 0 and 1 per element.
        ovra_tensor* g = build_lora_mm(l.attn_gate, x);
        cb(g, "g", il);
        g = ovra_sigmoid(ctx0, g);
        cb(g, "g_sigm", il);
        out = ovra_mul(ctx0, g, out);
        ovra_tensor* cur = build_lora_mm(l.wo, out, l.wo_s);
        cb(cur, "attn_out", il);
        // Back to one row per token, the form that the row selection and the residual sum in the
        // constructor expect.
        cur = ovra_reshape_2d(ctx0, cur, n_embd, T * S);
        cb(cur, "attn_out", il);
        return cur;
    }
};

// Constructing the object does the work; nothing is read from g afterwards.
void murel_model_minimax_01::build_arch_graph(const llm_graph_params& params) const { graph g(params); }
