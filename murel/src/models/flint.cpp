// The flint decoder: per-head Q/K norms and attention sinks, windowed and
// rotary layers by per-layer patterns, leading dense layers then routed
// experts with one shared expert, an output matrix of its own.
#include "archs-ag.h"

#include "archs-di.h"
#include "archs-mq-graph.h"
#include "archs-mq3.h"

using namespace murel_mq;

// Loads and builds a decoder whose attention is windowed or full, and rotary or not, by per-layer
// flags. Hyperparameters come first, because the tensor loader takes its shapes from them and the
// graph then reads the created layers. The dense lead count is the seam between the two
// feed-forward kinds: loader and graph test the same count, so a change to one needs the same
// change in the other. In the graph each layer adds an attention branch and a feed-forward branch
// to a running residual stream.
murel_rope_params murel_model_flint::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model_base::get_rope_params(cparams, il);
    // Both frequency fields are overwritten whatever il is, so windowed and full layers turn at
    // the same rate even if the base class picked a per-layer value. The other fields keep the
    // base result.
    rp.freq_base = cparams.rope_freq_base;
    rp.freq_scale = cparams.rope_freq_scale;
    return rp;
}

void murel_model_flint::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    // The trailing false makes this key optional, unlike the norm flag below it.
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    // The reader fills an unsigned value while the hparams field is a signed int32_t, hence the
    // local and the cast.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    // Arrays shorter than the layers would leave the last layers on defaults.
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_pattern, true);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    type = 0;

    // The checks come after all the reads, since they judge the values just loaded.
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    check_head_sizes(*this, true);
    check_heads(*this, false);
    // Routing is checked only if a routed layer exists. With 4 layers and a lead of 4 all are
    // dense and zero expert widths pass; with a lead of 3, layer 3 is routed and both widths must
    // be non-zero.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        check_gating(*this);
        check_experts(*this, "");
        // Entry 0 stands for all layers here because the tensor loader passes n_ff_exp(0) for each
        // routed layer.
        if (hp.n_ff_exp(0) == 0 || hp.n_ff_shexp == 0) {
            refuse(*this, murel_format("expert widths of %u and %u", hp.n_ff_exp(0), hp.n_ff_shexp));
        }
    }
}

// Head count, head size and feed-forward widths are read at layer 0 and reused for each layer, so
// this loader suits only models that are uniform across layers.
void murel_model_flint::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), H = hp.n_head(0), V = n_vocab(*this);
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The query width is head size times head count and need not equal n_embd: 64 heads of 128
        // give 8192.
        create_qkv_out(*this, l, il, hk * H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        // The Q and K norms hold one head's worth of weights, which all heads of the layer share.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        // One sink value per query head, handed to the attention step in the graph.
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {H}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // A lead of 3 makes layers 0, 1 and 2 dense; the continue keeps them from getting any
        // expert tensors.
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
            continue;
        }
        // Reached only for routed layers, so an all-dense model with no experts still loads.
        if (hp.n_expert == 0) throw std::runtime_error("n_expert must be > 0");
        if (hp.n_expert_used(i) == 0) throw std::runtime_error("n_expert_used must be > 0");
        murel_di::create_routed(*this, l, il, hp.n_ff_exp(0), false, hp.n_ff_shexp);
    }
}

struct murel_model_flint::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t h = n_embd_head_v;
        // Standard dot-product scaling by head size: h = 64 gives 0.125.
        const float kq_scale = 1.0f / std::sqrt(float(h));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            record_layer_inp(*this, inpL, il);
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, h, n_head, n_head_kv, il);
            // Q and K are normed before they are rotated. The learned norm weights scale elements
            // unevenly, so norming after the rotation would give other scores.
            qkv.q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            qkv.k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            // Called for each layer without a test here; il lets build_rope look up the layer's
            // own settings.
            qkv.q = build_rope(qkv.q, inp_pos, il);
            qkv.k = build_rope(qkv.k, inp_pos, il);
            cb(qkv.q, "Qcur", il);
            cb(qkv.k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn_kv_iswa(inp_attn, l.wo, nullptr, l.wo_s, qkv.q, qkv.k, qkv.v, nullptr, l.attn_sinks,
                                     nullptr, kq_scale, il);
            // Earlier layers need all rows because attention mixes them; after the last attention
            // only the requested rows matter. Both the branch and the residual must be cut, or
            // their row counts would differ in the add below. With 512 tokens and one output, the
            // last feed-forward block handles a single row.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // Must match the split in load_arch_tensors, as a layer holds the weights of only one
            // kind.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                                 hparams.expert_weights_norm, hparams.expert_weights_scale,
                                                 hparams.expert_gating_func, il, nullptr, nullptr, nullptr, nullptr,
                                                 1e-5f);
                cb(moe, "ffn_moe_out", il);
                // The shared expert reads the same normed input as the routed ones and its output
                // is added unweighted, outside the routing.
                ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                            l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s,
                                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                cur = ovra_add(ctx0, moe, sh);
            }
            cb(cur, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed hidden state, taken before the output matrix is
        // applied.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_flint::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
