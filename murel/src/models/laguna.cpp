// The laguna decoder: per-layer head counts, leading dense layers then experts
// with a shared expert, an optional periodic window whose layers rotate
// plainly, and a softplus gate on the attention per head or per element.
#include "archs-jz3.h"

#include "archs-mq-graph.h"

using namespace murel_mq;

murel_rope_params murel_model_laguna::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params p = murel_model_base::get_rope_params(cparams, il);
    // Window layers drop the context-extension corrections: with ext_factor 0 and attn_factor 1
    // there is no extrapolation mix and no magnitude change. Other layers keep what the base class
    // returns.
    if (hparams.is_swa(uint32_t(il))) {
        p.n_ctx_orig = int32_t(hparams.n_ctx_train);
        p.ext_factor = 0.0f;
        p.attn_factor = 1.0f;
        p.beta_fast = 0.0f;
        p.beta_slow = 0.0f;
    }
    return p;
}

void murel_model_laguna::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    // Zero stands for an absent key, since the read is optional; it is turned into the sigmoid
    // gating function further down.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // The default is set before the optional read, so a model without the key gets one shared
    // expert.
    hp.n_expert_shared = 1;
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    // A missing or zero width falls back to the shared expert count times the first layer's expert
    // width, for example 2 * 1024 = 2048. It needs both values, so it has to follow their reads.
    if (hp.n_ff_shexp == 0) hp.n_ff_shexp = hp.n_expert_shared * hp.n_ff_exp(0);
    hp.n_swa = 0;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    // Without a window size the window type is not set here, and the graph chooses its attention
    // input by that type.
    if (hp.n_swa != 0) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        murel_di::load_swa_layers(*this, ml, 4, true);
        // The window layers inherit the main frequency base unless their own key overrides it, so
        // this copy must come before the optional read. Their frequency scale is fixed at 1 and is
        // not read from the model.
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = 1.0f;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
        ml.get_key_u32(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa, false);
    }
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    // The layer count only picks a display label; an unlisted count gets type 0 and still loads.
    switch (hp.n_layer()) {
        case 40: type = size_label("30B.A3B"); break;
        case 48: type = size_label("118B.A8B"); break;
        case 70: type = size_label("230B.A10B"); break;
        default: type = 0;
    }
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // per-layer counts: KV heads that group each layer's query heads evenly
    check_heads(*this, false);
    // The graph uses one head size for the attention scale and for splitting the attention output
    // into heads, so key and value heads must be equally wide.
    if (hp.n_embd_head_v(0) != hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("n_embd_head == hparams.n_embd_head_k() does not hold (%u, %u)", hp.n_embd_head_v(0),
                                   hp.n_embd_head_k(0)));
    }
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        // Rotation acts inside a single head, so it cannot cover more dimensions than the head
        // has. The count is checked per layer because window layers may have their own.
        if (hp.n_rot(il) > hp.n_embd_head_k(0)) {
            refuse(*this, murel_format("layer %u: %u rotary dimensions exceed the head size %u", il, hp.n_rot(il),
                                       hp.n_embd_head_k(0)));
        }
    }
    // Expert settings matter only if some layer is routed. With 40 layers and 40 leading dense
    // ones these checks are skipped, as is the expert width when tensors are created.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        check_experts(*this, "");
        check_gating(*this);
    }
}

void murel_model_laguna::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0), n_ff = hp.n_ff(0);
    create_embd_and_head(*this, true);
    const bool routed = hp.n_layer_dense_lead < hp.n_layer();
    const int64_t ff_exp = routed ? n_ff_exp(*this) : 0;
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Head counts differ between layers, so projection widths are worked out per layer, while
        // the head size is taken from layer 0 for all of them.
        const int64_t H = hp.n_head(i), G = hp.n_head_kv(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, H * hk, G * hk, G * hv);
        // The query and key norms are one head wide and shared by the layer's heads, so they apply
        // to each head separately.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk}, 0);
        const std::string gate = tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il).str();
        int64_t width = H;
        // The gate's form is read from the stored tensor's shape, not from a setting. With 48
        // heads of size 128, a width of 48 means one gate per head and 6144 one per element; other
        // widths throw. If no metadata is found, the per-head width is requested.
        if (const ovra_tensor* t = ml.get_tensor_meta(gate)) {
            if (t->ne[1] != H) {
                if (t->ne[1] != H * hk) {
                    throw std::runtime_error(murel_format(
                        "Laguna: unexpected attention gate width %lld at layer %d (expected %lld per-head or %lld "
                        "per-element)",
                        (long long)t->ne[1], il, (long long)H, (long long)(H * hk)));
                }
                width = H * hk;
            }
        }
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, width}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, n_ff);
        } else {
            murel_di::create_routed(*this, l, il, ff_exp, false, hp.n_ff_shexp);
            // The graph hands this bias to the expert selection, so a routed layer without it is
            // refused at load time.
            if (!l.ffn_exp_probs_b) refuse(*this, murel_format("layer %d has no expert selection bias", il));
        }
    }
}

struct murel_model_laguna::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        // The usual dot-product scale; a head size of 64 gives 1/8.
        const float kq_scale = 1.0f / std::sqrt(float(d));
        const bool iswa = hparams.swa_type != MUREL_SWA_TYPE_NONE;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        // Exactly one of the two attention inputs is built, and the same flag picks the matching
        // attention call in each layer.
        llm_graph_input_attn_kv_iswa* inp_iswa = iswa ? build_inp_attn_kv_iswa() : nullptr;
        llm_graph_input_attn_kv* inp_kv = iswa ? nullptr : build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const int64_t H = hparams.n_head(uint32_t(il)), G = hparams.n_head_kv(uint32_t(il));
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv p = build_qkv(l, cur, d, H, G, il);
            // The gate is computed from the same normalised input as query, key and value, not
            // from the attention result it later scales.
            ovra_tensor* gate = build_lora_mm(l.attn_gate, cur);
            cb(gate, "attn_gate_proj", il);
            // Query and key are normalised before they are rotated.
            p.q = build_norm(p.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(p.q, "Qcur_normed", il);
            p.k = build_norm(p.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(p.k, "Kcur_normed", il);
            p.q = build_rope(p.q, inp_pos, il);
            p.k = build_rope(p.k, inp_pos, il);
            cb(p.q, "Qcur_rope", il);
            cb(p.k, "Kcur_rope", il);
            if (iswa) {
                // The output projection is passed as null in both calls, so attention returns the
                // joined heads, d * H values per token. The gate has to act on these before l.wo
                // mixes the heads.
                cur = build_attn_kv_iswa(inp_iswa, nullptr, nullptr, nullptr, p.q, p.k, p.v, nullptr, nullptr,
                                         nullptr, kq_scale, il);
            } else {
                cur = build_attn(inp_kv, nullptr, nullptr, nullptr, p.q, p.k, p.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            }
            cb(cur, "attn_out", il);
            // Softplus is ln(1 + e^x): an input of 0 gives about 0.69, strongly negative inputs
            // approach 0 and large ones grow without limit, so a gate can amplify as well as damp.
            gate = ovra_softplus(ctx0, gate);
            cb(gate, "attn_gate_softplus", il);
            const int64_t n_tok = cur->ne[1];
            // The graph tells the two gate forms apart by width alone. A per-head gate is shaped
            // [1, H, n_tok] so that its single value spreads over the d values of that head; a
            // per-element gate already matches the flat output.
            if (gate->ne[0] == H) {
                cur = ovra_mul(ctx0, ovra_reshape_3d(ctx0, cur, d, H, n_tok), ovra_reshape_3d(ctx0, gate, 1, H, n_tok));
                cur = ovra_reshape_2d(ctx0, cur, d * H, n_tok);
            } else {
                cur = ovra_mul(ctx0, cur, gate);
            }
            cb(cur, "attn_gated", il);
            cur = build_lora_mm(l.wo, cur, l.wo_s);
            cb(cur, "attn_o_proj", il);
            // In the last layer only the rows whose output is wanted go on, which spares the
            // feed-forward work for the rest. The residual input must be cut with the same ids, or
            // the addition below would not fit.
            if (il == n_layer - 1 && inp_out_ids) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // A layer counts as dense when it has no routing tensor, so the choice follows the
            // loaded tensors and not the layer number.
            if (!l.ffn_gate_inp) {
                cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                                 hparams.expert_weights_norm, hparams.expert_weights_scale,
                                                 hparams.expert_gating_func, il);
                cb(moe, "ffn_moe_out", il);
                // The shared expert sees the same normalised input as the routed experts and skips
                // the routing; its output is added unweighted.
                ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                            l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s,
                                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                cur = ovra_add(ctx0, moe, sh);
            }
            cb(cur, "ffn_out", il);
            // The residual is added before the control vector, so the vector acts on the full
            // layer output that the next layer reads.
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normalised state is published as the embedding result before the output head uses
        // it.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_laguna::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
