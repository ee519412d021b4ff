// Chameleon: per-head layer norms on Q and K, an optional norm-after layout,
// and the image-token logits held at the lowest float.
#include "archs-ag.h"
#include "archs-mq3.h"

#include <cfloat>

using namespace murel_mq;

namespace {
// Ids [4, 4 + 8192) are image tokens the text head never emits.
constexpr int64_t kFirstImageId = 4, kImageIds = 8192;
}  // namespace

void murel_model_chameleon::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_ag::load_rms_hparams(*this, ml, true, true);
    ml.get_key_bool(LLM_KV_SWIN_NORM, hp.swin_norm, false);
    // The Q and K head norms are plain layer norms and need this epsilon; the other norms of the
    // decoder are RMS norms with their own.
    hp.f_norm_eps = 1e-5f;
    switch (hp.n_layer()) {
        case 32: type = size_label("7B"); break;
        case 48: type = size_label("34B"); break;
        default: type = 0;
    }
}

void murel_model_chameleon::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // The graph overwrites a fixed range of columns in each logit row, ids 4 to 8195. A vocabulary
    // of fewer than 8196 ids would put that view past the end of the row, so such a file is
    // refused before a tensor is created.
    if (n_vocab(*this) < kFirstImageId + kImageIds) {
        refuse(*this, murel_format("the vocabulary of %lld ids does not hold the %lld image ids from id %lld",
                                   (long long)n_vocab(*this), (long long)kImageIds, (long long)kFirstImageId));
    }
    const int64_t n_embd = hp.n_embd, gqa = hp.n_embd_v_gqa(0), hd = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0), G = hp.n_head_kv(0);
    const int opt = TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // One column of scale factors per head, so each head is normalised with its own weights. K
        // has G columns because it has only as many heads as there are KV heads. The biases may be
        // absent.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hd, H}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hd, G}, 0);
        l.attn_q_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "bias", il), {hd, H}, opt);
        l.attn_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "bias", il), {hd, G}, opt);
        create_qkv_out(*this, l, il, n_embd, gqa, gqa);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
}

struct murel_model_chameleon::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        decoder_opts o;
        o.qk_head_norm = true;
        o.qk_norm_kind = LLM_NORM;
        o.swin = hparams.swin_norm;
        ovra_tensor* cur = build_lora_mm(model.output, decoder_trunk(*this, o));
        cb(cur, "result_output_with_img_logits", -1);
        // Every output row, so a sequence's logits do not depend on its place in the batch.
        ovra_tensor* ids = ovra_cont(ctx0, view_cols(ctx0, cur, kImageIds, cur->ne[1], kFirstImageId));
        // The copied columns only lend their shape and type, 8192 by the number of output rows;
        // the fill replaces their values. The lowest finite float leaves these ids practically no
        // probability after a soft-max without bringing infinities into the logits.
        ovra_tensor* img = ovra_fill(ctx0, ids, -FLT_MAX);
        cb(img, "img_logits", -1);
        // Writes the block back with the row stride of cur, starting four elements into the row
        // (16 bytes for F32). Ids 0 to 3 and those from 8196 on keep their logits.
        cur = ovra_set_impl(ctx0, cur, img, cur->nb[1], cur->nb[2], cur->nb[3],
                            size_t(kFirstImageId) * ovra_element_size(cur), false);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_chameleon::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
