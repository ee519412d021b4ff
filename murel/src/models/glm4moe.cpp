// The glm4moe decoder: grouped-query attention with optional per-head Q/K
// norms and multi-section rotation, a post-attention norm before the dense or
// routed feed-forward half (sigmoid gating with a selection bias by default,
// shared experts), and a next-token block with the same attention.
#include "deepseek2.h"

#include "archs-mq-graph.h"
#include "archs-mq3.h"
#include "models.h"

using namespace murel_mq;

// Reads the file's keys into hparams, then validates them. The checks come last because they look
// at values that several keys set together.
void murel_model_glm4_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Optional: the sections decide later whether embedding batches can be run, through
    // use_mrope().
    ml.get_key_or_arr_i32_4(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // A missing key leaves 0 here, which is turned into sigmoid gating, just as a stored 0 is.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    switch (hp.n_layer()) {
        case 46: type = size_label("106B.A12B"); break;
        case 48: type = size_label("102B.A12B"); break;
        case 92: type = size_label("355B.A32B"); break;
        default: type = 0; break;
    }

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The graphs split Q, K and V with one head size.
    check_head_sizes(*this, false);
    check_heads(*this, false);
    // Tested whatever the number of dense lead layers, so a file without experts is refused even
    // if each of its layers would be dense.
    if (hp.n_expert == 0) throw std::runtime_error("n_expert must be > 0 for GLM4_MOE MoE layers");
    if (hp.n_expert_used(0) == 0) throw std::runtime_error("n_expert_used must be > 0 for GLM4_MOE MoE layers");
    murel_ds::check_routing(*this);
}

// Creates the tensors of the main layers and of the trailing next-token layers in one loop. A
// layer gets either the dense feed-forward set or the routed one, and the graph picks between them
// with the same n_layer_dense_lead bound, so both places must change together.
void murel_model_glm4_moe::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), H = hp.n_head(0), x = hp.n_expert;
    // The shared experts are stored as one wider block: with f = 1408 and 2 shared experts, sh is
    // 2816.
    const int64_t f = n_ff_exp(*this), sh = f * hp.n_expert_shared, n_ff = hp.n_ff(0);
    const std::pair<int, int> flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const int F = i < hp.n_layer() ? flags.first : flags.second;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, F);
        create_qkv_out(*this, l, il, hk * H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), F);
        // Each norm has hk entries, the width of one head, so all heads share the same weights. A
        // file may leave them out, and glm4moe_attention then skips the norm on finding a null
        // pointer.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, F | TENSOR_FLAG_OPTIONAL);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, F | TENSOR_FLAG_OPTIONAL);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, F);
        if (i < hp.n_layer_dense_lead) {
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, n_ff}, F);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {n_ff, n_embd}, F);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, n_ff}, F);
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, F);
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, F);
            l.ffn_gate_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_EXPS, "weight", il), {n_embd, f, x}, F);
            l.ffn_down_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), {f, n_embd, x}, F);
            l.ffn_up_exps = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_EXPS, "weight", il), {n_embd, f, x}, F);
            // With no shared expert sh is 0, so the three tensors are not requested and their
            // pointers stay unset. The graph repeats this test before it uses them.
            if (hp.n_expert_shared > 0) {
                l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, F);
                l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, F);
                l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, F);
            }
        }
        if (i >= hp.n_layer()) murel_hybrid::create_nextn(*this, l, il, n_vocab(*this), F);
        // A routed layer has no ffn_down and a dense one has no ffn_down_shexp, so null entries
        // are skipped rather than used as keys.
        for (ovra_tensor* w : {l.wo, l.ffn_down, l.ffn_down_shexp}) {
            if (w) precision_hints[w] = 15;
        }
    }
}

namespace {

// The attention of one layer (shared by the main layers and the next-token block).
ovra_tensor* glm4moe_attention(const llm_graph_context& g, llm_graph_input_attn_kv* inp, const murel_layer& l,
                               ovra_tensor* cur, ovra_tensor* pos, int il, bool mtp) {
    // One head width serves Q, K and V, which holds because loading checks the head sizes.
    const int64_t h = g.n_embd_head_v;
    // Prefixes tensor names with mtp_ in the next-token block, so they can be told apart from the
    // main layers' names.
    const auto name = [&](ovra_tensor* t, const char* n) { g.cb(t, (std::string(mtp ? "mtp_" : "") + n).c_str(), il); };
    llm_qkv qkv = g.build_qkv(l, cur, h, g.n_head, g.n_head_kv, il);
    // The norms run on the split heads and before the rotation. Their weights differ per
    // component, so normalising after the rotation would scale the two halves of a rotated pair
    // unevenly and disturb the position encoding.
    if (l.attn_q_norm) {
        qkv.q = g.build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        name(qkv.q, "Qcur_normed");
    }
    if (l.attn_k_norm) {
        qkv.k = g.build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        name(qkv.k, "Kcur_normed");
    }
    // Only Q and K are rotated, as positions act on the attention scores and not on the values
    // that are summed.
    qkv.q = g.build_rope(qkv.q, pos, il);
    qkv.k = g.build_rope(qkv.k, pos, il);
    name(qkv.q, "Qcur");
    name(qkv.k, "Kcur");
    name(qkv.v, "Vcur");
    // Scores are scaled by one over the square root of the head width: a width of 128 gives about
    // 0.088.
    return g.build_attn(inp, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, nullptr, nullptr,
                        1.0f / std::sqrt(float(h)), il);
}

}  // namespace

struct murel_model_glm4_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        // Layer 0's attention norm stands for all main layers: it is null when only the next-token
        // block was loaded, and nothing below could be built then.
        if (model.layers[0].attn_norm == nullptr) {
            throw std::runtime_error(model.arch_name() +
                                     ": the file holds only the next-token-prediction block; only an MTP context "
                                     "can run it");
        }
        // Embedding rows carry positions of their own sections only under multi-section rotation.
        if (ubatch.embd && !hparams.use_mrope()) {
            throw std::runtime_error("This OKTO does not support multimodal. Please reconvert it.");
        }
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        // True when the next-token hidden state is wanted for each token of the batch and not just
        // for those that produce output.
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            cur = glm4moe_attention(*this, inp_attn, l, cur, inp_pos, il, false);
            // Rows without output are dropped in the last layer, after attention, because their
            // keys and values must still reach the cache. With 512 tokens and one output, the last
            // feed-forward half works on one row. Both cur and the residual inpL are cut with the
            // same ids, or the addition below would not match. In unmasked mode all rows stay.
            if (il == n_layer - 1 && !nextn_unmasked) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "post_attn_norm", il);
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                                nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                // The selection bias and the gating function steer which experts are picked, and
                // the result is scaled by expert_weights_scale.
                ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                                 hparams.expert_weights_norm, hparams.expert_weights_scale,
                                                 hparams.expert_gating_func, il);
                cb(moe, "ffn_moe_out", il);
                if (hparams.n_expert_shared > 0) {
                    // The shared experts read the same normed input as the routed ones, not their
                    // output, and the two results are added.
                    ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr,
                                                nullptr, l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                                LLM_FFN_PAR, il);
                    cb(sh, "ffn_shexp_out", il);
                    moe = ovra_add(ctx0, moe, sh);
                }
                cur = moe;
            }
            cb(cur, "ffn_out", il);
            // What build_cvec returns is both this layer's output and the next layer's input.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        // Receives the output ids as well as the flag, since in unmasked mode the rows have not
        // been cut yet.
        ovra_tensor* h = build_nextn_output_norm(inpL, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        output_head(*this, h);
    }
};

// The next-token block with the main layers' attention over the ordinary cache.
struct murel_model_glm4_moe::graph_mtp : llm_graph_context {
    // Leaves the block's frame to build_mtp and supplies two callbacks: one checks the layer's
    // attention tensors, the other builds the attention.
    explicit graph_mtp(const llm_graph_params& params) : llm_graph_context(params) {
        murel_ds::build_mtp(
            *this, params, "GLM4_MOE MTP",
            [](const murel_layer& l) {
                // The output projection is compulsory. Q, K and V may come fused in wqkv or as
                // three separate tensors, and a partial set of separate ones is refused.
                if (!l.wo || (!l.wqkv && (!l.wq || !l.wk || !l.wv))) {
                    throw std::runtime_error("GLM4_MOE MTP: MTP block missing its attention tensors");
                }
            },
            [&](const murel_layer& l, ovra_tensor* cur, ovra_tensor* pos, int il) {
                // Uses the same function as the main layers, so a change to the norms or the
                // rotation there applies to both graphs.
                return glm4moe_attention(*this, build_inp_attn_kv(), l, cur, pos, il, true);
            },
            true);
    }
};

// The MTP type selects the next-token graph and all other types the main one. The early return
// keeps both from being built for one request.
void murel_model_glm4_moe::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
