// The exaone4 decoder: post-norms after attention and feed-forward block,
// per-head Q/K norms; the 64-layer size mixes windowed rotary layers with
// full-attention layers without rotation.
#include "archs-di.h"

using namespace murel_mq;

// Configures a decoder whose depth decides its attention: 64 layers turn on the sliding window,
// and the window type stored then selects one of two graph instantiations. Metadata is read first,
// because the tensor stage takes its shapes from it and build_arch_graph reads the window type.
// The tensor stage also visits the layers past n_layer(), with skip flags. The graph embeds the
// tokens, passes the stream through one sandwich layer after another, normalises it and hands it
// to the output head.
void murel_model_exaone4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    if (hp.n_layer() == 64) {
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        hp.n_swa = 4096;
        murel_di::load_swa_layers(*this, ml, 4, false);
        // Rotation follows the window flags, so they have to be loaded first; a layer without a
        // window is left without rotation.
        for (uint32_t i = 0; i < hp.n_layer_all; i++) hp.rope_pattern[i] = hp.swa_layers[i];
        // These copies are the fallback for the optional key below, which replaces the base alone
        // and leaves the scale equal to the full-attention one.
        hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
        hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
        ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    }
    // Read outside the branch, after the 4096 default: a value in the file replaces it and a
    // missing key keeps it. The window check further down has to come after this read.
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    murel_di::require_window(*this);
    // the output projection is n_embd square: the heads fill n_embd
    check_heads(*this, true);
    // The graph asserts the same equalities; refusing here reports the three sizes at load time,
    // before a graph is built.
    if (hp.n_embd_head_k(0) != hp.n_embd_head_v(0) || hp.n_rot(0) != hp.n_embd_head_k(0)) {
        refuse(*this, murel_format("head sizes %u/%u and %u rotary dimensions differ", hp.n_embd_head_k(0),
                                   hp.n_embd_head_v(0), hp.n_rot(0)));
    }
    switch (hp.n_layer()) {
        case 30: type = size_label("1.2B"); break;
        case 64: type = size_label("32B"); break;
        default: type = 0;
    }
}

void murel_model_exaone4::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0);
    const int64_t n_q = d * hp.n_head(0);
    create_embd_and_head(*this, true);
    const int SKIP = TENSOR_FLAG_UNUSED | TENSOR_FLAG_OPTIONAL;
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // the trailing next-token-prediction layers are counted but not loaded
        const bool nextn = i >= hp.n_layer();
        const int f = nextn ? SKIP : 0;
        create_tensor_qkv(l, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_embd, n_embd}, f);
        if (!nextn) {
            // Layer 0 introduces the shared factors and the other decoding layers request them
            // again as duplicates. Trailing layers skip this, since no graph layer uses them.
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                         TENSOR_FLAG_OPTIONAL | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        }
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, f);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, f);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, f);
        l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, int64_t(hp.n_ff(0))}, f);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, int64_t(hp.n_ff(0))}, f);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, f);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, "weight", il), {n_embd}, f);
        if (nextn) {
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, SKIP);
        }
    }
}

// The parameter picks the cache kind at compile time. Exactly one of the two attention inputs is
// created and the other stays null; both are passed on to the layer builder, so iswa has to agree
// with the cache in use.
template <bool iswa> struct murel_model_exaone4::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        OVRA_ASSERT(n_embd_head_k == hparams.n_embd_head_v());
        OVRA_ASSERT(n_embd_head_k == n_rot);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_kv_iswa* inp_iswa = iswa ? build_inp_attn_kv_iswa() : nullptr;
        llm_graph_input_attn_kv* inp_kv = iswa ? nullptr : build_inp_attn_kv();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            // Recorded before inpL is overwritten, so the entry holds what goes into the layer and
            // not its result.
            res->t_layer_inp[size_t(il)] = inpL;
            inpL = murel_di::sandwich_layer(*this, inpL, inp_pos, inp_kv, inp_iswa, inp_out_ids, il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        output_head(*this, cur);
    }
};

void murel_model_exaone4::build_arch_graph(const llm_graph_params& params) const {
    // Tests the window type and not the depth, so the choice rests on the one value that
    // load_arch_hparams sets for 64 layers.
    if (hparams.swa_type == MUREL_SWA_TYPE_STANDARD) {
        build_graph_with<graph<true>>(params);
    } else {
        build_graph_with<graph<false>>(params);
    }
}
