// The domynedge decoder: pre- and post-norms around attention and
// feed-forward block, a weightless Q norm, and sliding-window and rotary
// layers chosen per layer by the file, with head sizes of their own.
#include "archs-di.h"

using namespace murel_mq;

// Reads the settings in dependency order: the window size and the two per-layer patterns come
// before the checks that use them. The head-size check goes last and runs per layer, because this
// decoder lets the sizes differ between layers.
void murel_model_domyn_edge::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_u32(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hp.n_rot_swa);
    // The rotary part of a windowed head must fit inside that head, so 64 rotary values in a head
    // of 32 throw here, while 64 in 64 pass.
    if (hp.n_rot_swa > hp.n_embd_head_k_swa) {
        throw std::runtime_error(murel_format("invalid n_rot_swa: %u, max %u", hp.n_rot_swa, hp.n_embd_head_k_swa));
    }
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_pattern, true);
    // No separate rotary key is read for the windowed layers, so they take the base and scale of
    // the full ones.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    murel_di::require_window(*this);
    check_heads(*this, false);
    // Key and value heads must have the same size within a layer, though two layers may differ. A
    // layer of 128/128 with 64 rotary dimensions passes; 128/96 is refused.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.n_rot(il) > hp.n_embd_head_k(il) || hp.n_embd_head_k(il) != hp.n_embd_head_v(il)) {
            refuse(*this, murel_format("layer %u: head sizes %u/%u with %u rotary dimensions", il,
                                       hp.n_embd_head_k(il), hp.n_embd_head_v(il), hp.n_rot(il)));
        }
    }
    type = hp.n_layer() == 36 ? size_label("4B") : 0;
}

void murel_model_domyn_edge::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Head size and count are read inside the loop, so the projections and the K norm follow
        // layer i. The feed-forward width, in contrast, is that of layer 0 throughout.
        const int64_t d = hp.n_embd_head_k(i), H = hp.n_head(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_tensor_qkv(l, il, n_embd, d * H, hp.n_embd_k_gqa(i), hp.n_embd_v_gqa(i), 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {d * H, n_embd}, 0);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, 0);
        // The norm is d wide, the size of one head, so the heads of a layer share its weights.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, 0);
    }
}

struct murel_model_domyn_edge::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_attn = build_inp_attn_kv_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            res->t_layer_inp[size_t(il)] = inpL;
            // The output of one layer becomes the input of the next, so the order of the loop is
            // the order of the network.
            inpL = murel_di::sandwich_layer(*this, inpL, inp_pos, nullptr, inp_attn, inp_out_ids, il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The normalised state is published as the embedding result before the head turns it into
        // logits.
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_domyn_edge::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
