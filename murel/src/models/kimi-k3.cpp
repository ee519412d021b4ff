// kimi-k3: per-channel-decay delta-rule layers and latent attention without
// rotary embedding, residuals mixed over block summaries, SiTU feed-forward
// blocks with routed experts in an optional latent width.
#include "kimi.h"

#include "archs-mq3.h"
#include "graph-helpers.h"
#include "murel-memory-hybrid-idx.h"
#include "murel-memory-recurrent.h"

#include <cmath>
#include <limits>

using namespace murel_mq;

namespace murel_kimi {

// The keys and checks kimi-k3 shares with its relatives, read in file order.
void load_kimi_hparams(murel_model_base& m, murel_model_loader& ml) {
    // Both model loaders here start with this function and then add their own keys. Values are
    // read first and checked afterwards, apart from the two derived settings in between, which
    // depend on keys read above them.
    murel_hparams& hp = m.hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q, false);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_KDA_HEAD_DIM, hp.n_embd_head_kda);
    // The result records whether the key was present, so the sign check below applies to a
    // supplied bound and leaves the default alone. That check is written as a negated comparison,
    // which also rejects NaN.
    const bool has_bound = ml.get_key_f32(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound, false);
    // Under MLA the value head size is replaced by the rank of the KV latent, so this must follow
    // the reads of the MLA lengths and of n_lora_kv.
    if (hp.is_mla()) hp.n_embd_head_v_impl = hp.n_lora_kv;
    // A layer with no K/V heads is a delta-rule layer. Head counts of 0, 0, 0, 8 mark the first
    // three as recurrent and the fourth as attention, and both tensor creation and the graph
    // follow that mark.
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key_i32(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key_u32(LLM_KV_EXPERT_LATENT_LENGTH, hp.n_expert_latent, false);
    ml.get_key_u32(LLM_KV_ATTN_RES_BLOCK_SIZE, hp.attn_res_block_size);
    ml.get_key_f32(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    ml.get_key_f32(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);
    // This floor for expert weight normalisation is fixed here, not read from the model file.
    hp.expert_weights_norm_eps = 1e-5f;

    check_mixer_sizes(m);
    // b * sigmoid(.) is a decay only for a negative bound b
    if (has_bound && !(hp.kda_gate_lower_bound < 0.0f)) {
        refuse(m, murel_format("kda.gate_lower_bound must be negative, got %g", double(hp.kda_gate_lower_bound)));
    }
    // The finite test is needed as well as the comparison, since infinity is above 0. The linear
    // beta below is tested for finiteness alone, so zero and negative values pass.
    if (!std::isfinite(hp.situ_beta) || !(hp.situ_beta > 0.0f)) {
        refuse(m, murel_format("activation.situ_beta must be a finite number above 0, got %g", double(hp.situ_beta)));
    }
    if (!std::isfinite(hp.situ_linear_beta)) {
        refuse(m, murel_format("activation.situ_linear_beta must be finite, got %g", double(hp.situ_linear_beta)));
    }
    if (!std::isfinite(hp.expert_weights_scale)) refuse(m, "the expert weight scale must be finite");
    // The expert counts and gating are checked when at least one layer lies past the dense lead. A
    // fully dense model skips them.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        check_experts(m, "");
        check_gating(m);
    }
}

void create_kda_tensors(murel_model_base& m, murel_layer& l, int il, int64_t rank) {
    const murel_hparams& hp = m.hparams;
    // C is the joined width of the delta-rule heads: 8 heads of 64 give 512. It comes from the
    // layer 0 head count and need not equal n.
    const int64_t n = hp.n_embd, H = hp.n_head(0), d = hp.n_embd_head_kda, C = H * d, K = hp.ssm_d_conv;
    // A rank of 0 means the caller gave none, and the head size is used instead.
    const int64_t R = rank != 0 ? rank : d;
    auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* suffix = "weight") {
        return m.create_tensor(tn(m.arch, id, suffix, il), ne, 0);
    };
    // Each channel has its own kernel of length K, and the middle dimension of 1 means channels
    // are not mixed. Q, K and V are filtered separately.
    l.ssm_conv1d_q = t(LLM_TENSOR_SSM_CONV1D_Q, {K, 1, C});
    l.ssm_conv1d_k = t(LLM_TENSOR_SSM_CONV1D_K, {K, 1, C});
    l.ssm_conv1d_v = t(LLM_TENSOR_SSM_CONV1D_V, {K, 1, C});
    m.create_tensor_qkv(l, il, n, C, C, C, 0);
    // The shared helper may fill a fused wqkv instead of three matrices. The filters above are
    // separate for Q, K and V, so a fused layout is refused here instead of leaving null
    // projections for the graph.
    if (l.wqkv || !l.wq || !l.wk || !l.wv) {
        refuse(m, murel_format("layer %d: the delta-rule layers read separate attn_q, attn_k and attn_v", il));
    }
    // These two matrices form a low-rank map from n to C. With n = C = 4096 and R = 128 they hold
    // about 1.05 million values, against 16.8 million for a full matrix.
    l.ssm_f_a = t(LLM_TENSOR_SSM_F_A, {n, R});
    l.ssm_f_b = t(LLM_TENSOR_SSM_F_B, {R, C});
    l.ssm_beta = t(LLM_TENSOR_SSM_BETA, {n, H});
    // The null suffix asks for a tensor name without a weight or bias ending. This tensor holds
    // one value per head, while the bias below it has one per channel.
    l.ssm_a = t(LLM_TENSOR_SSM_A, {H}, nullptr);
    l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, {C}, "bias");
    l.ssm_g = t(LLM_TENSOR_SSM_G, {n, C});
    l.ssm_norm = t(LLM_TENSOR_SSM_NORM, {d});
    l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {C, n});
}

// The dense or routed SiTU feed-forward tensors of layer il.
void create_situ_ffn(murel_model_base& m, murel_layer& l, int il) {
    const murel_hparams& hp = m.hparams;
    const uint32_t u = uint32_t(il);
    const int64_t n = hp.n_embd, X = hp.n_expert, F = hp.n_ff_exp(0);
    // Without a latent width the experts work directly at n, so the expert shapes below serve both
    // cases.
    const int64_t L = hp.n_expert_latent != 0 ? hp.n_expert_latent : n;
    // The shared experts form one block: F = 1024 with 2 of them gives 2048. The minimum of 1
    // keeps the width above zero when the count is 0; the tensors are optional, so they may then
    // be absent.
    const int64_t S = F * std::max<int64_t>(hp.n_expert_shared, 1);
    const int OPT = m.TENSOR_FLAG_OPTIONAL;
    auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0, const char* sfx = "weight") {
        return m.create_tensor(tn(m.arch, id, sfx, il), ne, flags);
    };
    if (u < hp.n_layer_dense_lead) {
        create_swiglu(m, l, il, hp.n_ff(0));
        // Returning here leaves the router and expert tensors uncreated for the leading dense
        // layers. The graph uses the same layer limit to choose its branch.
        return;
    }
    // The router reads the full width n even when the experts themselves work in the latent width.
    l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X});
    l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, 0, "bias");
    l.ffn_gate_exps = t(LLM_TENSOR_FFN_GATE_EXPS, {L, F, X});
    l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {F, L, X});
    l.ffn_up_exps = t(LLM_TENSOR_FFN_UP_EXPS, {L, F, X});
    if (hp.n_expert_latent != 0) {
        // This pair leads into the latent width and back to n. The norm has L entries, so it fits
        // values that are still in the latent width.
        l.ffn_latent_down = t(LLM_TENSOR_FFN_ROUTED_DOWN, {n, L});
        l.ffn_latent_up = t(LLM_TENSOR_FFN_ROUTED_UP, {L, n});
        l.ffn_post_exp_norm = t(LLM_TENSOR_FFN_ROUTED_NORM, {L}, OPT);
    }
    l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, S}, OPT);
    l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {S, n}, OPT);
    l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, S}, OPT);
    // Negating each pointer compares presence rather than address. Since the three tensors are
    // optional one by one, this check makes sure that a layer has all of them or none.
    if (!l.ffn_gate_shexp != !l.ffn_down_shexp || !l.ffn_gate_shexp != !l.ffn_up_shexp) {
        refuse(m, murel_format("layer %d has an incomplete shared expert", il));
    }
}

}  // namespace murel_kimi

void murel_model_kimi_k3::load_arch_hparams(murel_model_loader& ml) {
    murel_kimi::load_kimi_hparams(*this, ml);
    type = hparams.n_layer() == 93 ? size_label("2.8T.A50B") : 0;
}

void murel_model_kimi_k3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n = hp.n_embd, V = n_vocab(*this);
    // A block size of 0 turns block mixing off. The score tensors are then not requested, and the
    // graph tests the same value before using them.
    const bool res = hp.attn_res_block_size != 0;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, V}, 0);
    if (res) output_res_score = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_RES_SCORE, "weight"), {n}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, 0);
        if (res) {
            l.attn_res_score = create_tensor(tn(arch, LLM_TENSOR_ATTN_RES_SCORE, "weight", il), {n}, 0);
            l.ffn_res_score = create_tensor(tn(arch, LLM_TENSOR_FFN_RES_SCORE, "weight", il), {n}, 0);
        }
        // The mixer type is chosen per layer, while the feed-forward tensors below depend on the
        // dense lead instead. The two choices are independent.
        if (hp.is_recr(i)) {
            murel_kimi::create_kda_tensors(*this, l, il);
        } else {
            murel_kimi::create_mla_tensors(*this, l, il);
        }
        murel_kimi::create_situ_ffn(*this, l, il);
    }
    // the sparse relative serves the absorbed form only and says so itself
    if (arch != LLM_ARCH_KIMI_K31) murel_kimi::check_mla_forms(*this);
}

// One constructor serves both architectures. The sparse flag switches the attention layers to the
// indexed form, while the delta-rule layers, block mixing and feed-forward path are shared.
struct murel_model_kimi_k3::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params& params) : llm_build_delta_net_base(params) {
        const murel_hparams& hp = hparams;
        ovra_tensor* x = build_inp_embd(model.tok_embd, 1.0f);
        cb(x, "inp_embd", -1);
        llm_graph_input_rs* inp_rs = nullptr;
        llm_graph_input_attn_k* inp_k = nullptr;
        llm_graph_input_attn_kv* inp_kv = nullptr;
        const bool sparse = model.arch == LLM_ARCH_KIMI_K31;
        const murel_kv_cache_context* mctx_idx = nullptr;
        // The delta-rule layers need recurrent state and the attention layers need a cache, so
        // both inputs come from one hybrid memory. Exactly one of inp_k and inp_kv is set, and
        // build_mla receives both and must work with the one that is not null.
        if (hp.is_mla() || sparse) {
            llm_graph_input_mem_hybrid_k* inp = build_inp_mem_hybrid_k();
            inp_rs = inp->get_recr();
            inp_k = inp->get_attn();
            if (sparse) {
                // The cast is unchecked, so a sparse model must be run with the indexed hybrid
                // memory context. If that context has no indexer cache, the size comparison below
                // is skipped.
                mctx_idx = static_cast<const murel_memory_hybrid_idx_context*>(mctx)->get_idx();
                if (mctx_idx && mctx_idx->get_n_kv() != inp_k->mctx->get_n_kv()) {
                    OVRA_ABORT("the indexer cache must track the attention cache cell for cell");
                }
            }
        } else {
            llm_graph_input_mem_hybrid* inp = build_inp_mem_hybrid();
            inp_rs = inp->get_recr();
            inp_kv = inp->get_attn();
        }
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
        // The recurrent mixer sees the batch as a rectangle of sequences by tokens. Four sequences
        // of 16 tokens make 64, and sequences of unequal length would break that layout.
        OVRA_ASSERT(n_seqs != 0);
        OVRA_ASSERT(ubatch.equal_seqs());
        OVRA_ASSERT(int64_t(ubatch.n_tokens) == n_seq_tokens * n_seqs);
        const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), r = hp.n_rot(0);
        const int64_t r_kv = hp.n_lora_kv, d_kda = hp.n_embd_head_kda, C = n_head * d_kda;
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        const float eps = hp.f_norm_rms_eps;
        const uint32_t bsz = hp.attn_res_block_size;
        ovra_tensor* blocks = nullptr;  // [n_embd, m, n_tokens]
        ovra_tensor* sel = nullptr;     // the indexer's pick, carried to the shared-indexer layers
        int64_t n_sel = 0;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t u = uint32_t(il);
            res->t_layer_inp[size_t(il)] = x;
            ovra_tensor* v = x;
            bool opens = false;
            if (bsz != 0) {
                // Mixing happens before x is stored as a new block, so the current state does not
                // enter the mix twice. At layer 0 there is no block yet and x is used unmixed.
                if (blocks) v = build_block_mix(*this, blocks, x, l.attn_res_score, eps, il);
                // With a block size of 4, layers 0, 4 and 8 add a summary. Layer 4 therefore mixes
                // one block with x for its attention input, but two blocks for its feed-forward
                // input.
                if (u % bsz == 0) {
                    ovra_tensor* x3 = ovra_reshape_3d(ctx0, x, n_embd, 1, n_tokens);
                    blocks = blocks ? ovra_concat(ctx0, blocks, x3, 1) : x3;
                    opens = true;
                }
            }
            ovra_tensor* cur = build_norm(v, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            // Expanding the graph here places the normalised input ahead of the nodes that the
            // mixer adds.
            ovra_build_forward_expand(gf, cur);
            ovra_tensor* o = nullptr;
            if (hp.is_recr(u)) {
                o = build_kda_mixer(cur, l, inp_rs, hp.ssm_d_conv, d_kda, n_head, C, n_seq_tokens, n_seqs, il);
            } else if (sparse) {
                // sel and n_sel live outside the loop and are passed by address, so a layer that
                // computes a pick leaves it for later shared-indexer layers. Delta-rule layers in
                // between do not touch them.
                o = murel_kimi::build_mla_sparse(*this, cur, l, mctx_idx, inp_k, &sel, &n_sel, d_k, r_kv, r, d_k - r,
                                                 kq_scale, il);
            } else {
                o = murel_kimi::build_mla(*this, cur, l, inp_k, inp_kv, d_k, d_v, r_kv, r, d_k - r, kq_scale, il);
            }
            // At the start of a block, x has just been saved as a summary, so the running sum
            // restarts from o alone. Adding x again would count it both in the sum and in the
            // blocks.
            ovra_tensor* a = opens ? o : ovra_add(ctx0, x, o);
            cb(a, "prefix_sum_attn", il);
            // When mixing is on, layer 0 has already created the first block, so blocks is not
            // null by this point.
            ovra_tensor* f_in = bsz != 0 && blocks ? build_block_mix(*this, blocks, a, l.ffn_res_score, eps, il) : a;
            ovra_tensor* t = build_norm(f_in, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            ovra_tensor* f = nullptr;
            if (u < hp.n_layer_dense_lead) {
                ovra_tensor* gate = ovra_mul_mat(ctx0, l.ffn_gate, t);
                ovra_tensor* up = ovra_mul_mat(ctx0, l.ffn_up, t);
                f = ovra_mul_mat(ctx0, l.ffn_down, build_situ_glu(ctx0, gate, up, hp.situ_beta, hp.situ_linear_beta));
                cb(f, "ffn_out", il);
            } else {
                f = build_latent_moe_ffn(t, l, il);
            }
            // The residual is the unmixed sum a, not f_in. The block mix shapes what the
            // feed-forward block reads without entering the running sum directly.
            x = build_cvec(ovra_add(ctx0, a, f), il);
            cb(x, "l_out", il);
        }
        if (bsz != 0 && blocks) {
            const auto& m = static_cast<const murel_model_kimi_k3&>(model);
            // The last mix combines the stored blocks with the final running sum, using a score
            // vector that belongs to the model and not to a layer.
            x = build_block_mix(*this, blocks, x, m.output_res_score, eps, -1);
        }
        // Rows are selected after the final mix, not inside the last layer. The blocks hold one
        // entry per token of the batch, so dropping rows from x earlier would leave the two with
        // different token counts.
        if (inp_out_ids) x = ovra_get_rows(ctx0, x, inp_out_ids);
        ovra_tensor* cur = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = ovra_mul_mat(ctx0, model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_kimi_k3::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }

void murel_model_kimi_k31::load_arch_hparams(murel_model_loader& ml) {
    murel_kimi::load_kimi_hparams(*this, ml);
    murel_hparams& hp = hparams;
    // The default is stored before the optional read, so it remains in place when the key is
    // absent.
    hp.f_norm_eps = 1e-5f;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    // The list is filled first because the key is optional. Without it, each layer keeps type 1.
    hp.indexer_types.fill(1);
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    if (hp.indexer_top_k != 0) {
        if (hp.indexer_n_head == 0 || hp.indexer_head_size == 0) {
            refuse(*this, "hparams.indexer_n_head > 0 && hparams.indexer_head_size > 0");
        }
        // The indexer's query matrix takes the MLA q latent as input, so a rank of 0 would leave
        // it with no input width.
        if (hp.n_lora_q == 0) refuse(*this, "the indexer queries come from the MLA q latent");
        require_eps(*this, hp.f_norm_eps, "the indexer key norm epsilon");
    }
    // the first attention layer must compute the pick the later ones reuse
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.is_recr(il)) continue;
        // Delta-rule layers are skipped and the loop stops after the first attention layer. If
        // layers 0 to 2 are recurrent, just layer 3 is tested. A top-k of 0 therefore passes only
        // when the model has no attention layer.
        if (hp.indexer_top_k == 0 || !hp.is_indexer_full(il)) {
            refuse(*this, murel_format("layer %u: shared indexer layer must follow a full indexer layer", il));
        }
        break;
    }
    type = hp.n_layer() == 93 ? size_label("2.8T.A50B") : 0;
}

void murel_model_kimi_k31::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    // This runs before the base loader because the MLA setting affects both the derived sizes and
    // the choice of cache.
    if (!hp.is_mla()) refuse(*this, "the sparse latent attention needs both MLA head sizes");
    // The base loader must run first, since the loop below inspects the projections it creates and
    // then adds the indexer tensors to the same layers.
    murel_model_kimi_k3::load_arch_tensors(ml);
    const int64_t n = hp.n_embd, h_i = hp.indexer_head_size, n_i = hp.indexer_n_head, r_q = hp.n_lora_q;
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        if (hp.is_recr(i)) continue;
        murel_layer& l = layers[i];
        const int il = int(i);
        // The base loader leaves out its check of the MLA forms for this architecture, so the
        // required q, K and V factors are tested here for each attention layer.
        if (!l.wq_a || !l.wq_b) refuse(*this, murel_format("layer %d: K3.1 MLA is served from the q latent", il));
        if (!l.wk_b || !l.wv_b) refuse(*this, murel_format("layer %d: layer.wk_b && layer.wv_b does not hold", il));
        // Layers that reuse an earlier pick have no indexer weights of their own, so nothing more
        // is requested for them.
        if (hp.indexer_top_k == 0 || !hp.is_indexer_full(i)) continue;
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* sfx = "weight") {
            return create_tensor(tn(arch, id, sfx, il), ne, 0);
        };
        // Queries have n_i heads but the key has a single head that they share. With a head size
        // of 128 and 32 heads, the query is 4096 wide and the key 128, which is also the size of
        // the key norm.
        l.indexer_q = t(LLM_TENSOR_INDEXER_ATTN_Q_B, {r_q, h_i * n_i});
        l.indexer_k = t(LLM_TENSOR_INDEXER_ATTN_K, {n, h_i});
        l.indexer_k_norm = t(LLM_TENSOR_INDEXER_K_NORM, {h_i});
        l.indexer_k_norm_b = t(LLM_TENSOR_INDEXER_K_NORM, {h_i}, "bias");
        l.indexer_proj = t(LLM_TENSOR_INDEXER_PROJ, {n, n_i});
    }
}
