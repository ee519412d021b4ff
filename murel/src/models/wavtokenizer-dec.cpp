// The audio-token decoder: an input convolution, the posnet (residual,
// attention and norm blocks with group norms), ConvNeXt blocks and an output
// projection; one row a token, no sequence memory. The convolutions see the
// hidden state time-major ({T, C}); norms and projections channel-major.
#include "archs-jz.h"
#include "graph-helpers.h"

using namespace murel_mq;

// The posnet and ConvNeXt sizes are compared here but not read here, so they must already be in
// hparams when this runs. The three keys that are read carry no optional marker.
void murel_model_wavtokenizer_dec::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps);
    ml.get_key_f32(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hp.f_norm_group_eps);
    ml.get_key_u32(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hp.n_norm_groups);
    require_eps(*this, hp.f_norm_eps, "the layer norm epsilon");
    require_eps(*this, hp.f_norm_group_eps, "the group norm epsilon");
    // The index alone decides a posnet block's kind: 0, 1, 3 and 4 are residual, 2 is attention
    // and 5 is a lone norm. A count of 6 therefore passes, while a seventh block at index 6 would
    // fall into the residual branch. A smaller count is accepted and ends the sequence early.
    if (hp.posnet.n_layer > 6) refuse(*this, "unknown posnet layer");
    // The posnet result reaches the ConvNeXt blocks through a norm only, with no projection that
    // could change its width.
    if (hp.posnet.n_embd != hp.convnext.n_embd) refuse(*this, "hparams.posnet.n_embd == hparams.convnext.n_embd");
    const uint32_t F = hp.posnet.n_embd, G = hp.n_norm_groups;
    // The zero test comes first so that the modulo cannot divide by zero. For example, G = 32
    // accepts F = 768 (remainder 0) and refuses F = 770 (remainder 2).
    if (G == 0 || F % G != 0) {
        refuse(*this, murel_format("%u norm groups do not divide the posnet width %u", G, F));
    }
    type = 0;
}

void murel_model_wavtokenizer_dec::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, F = hp.posnet.n_embd, D = hp.convnext.n_embd, n_ff = hp.n_ff(0);
    const int64_t n_out = hp.n_embd_out();
    // Flags are fixed at 0 here, so no tensor of this model is marked optional.
    auto t = [this](murel_tensor_id id, const char* suffix, int i, std::initializer_list<int64_t> ne) {
        return create_tensor(tn(arch, id, suffix, i), ne, 0);
    };
    tok_embd = t(LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab(*this)});
    // The input convolution is placed as a layer tensor (of the first layer) though its name has no index.
    conv1d = t(LLM_TENSOR_CONV1D, "weight", 0, {7, n_embd, F});
    // The {1, F} shape lets one bias value per channel broadcast over the time axis of a {T, F}
    // result; a plain {F} would line up with time instead.
    conv1d_b = t(LLM_TENSOR_CONV1D, "bias", 0, {1, F});
    posnet.assign(hp.posnet.n_layer, posnet_block{});
    for (uint32_t i = 0; i < hp.posnet.n_layer; i++) {
        posnet_block& b = posnet[i];
        const int il = int(i);
        // Blocks 2 and 5 share the same norm tensors, but block 5 stops there. The graph repeats
        // this choice by index, so both places must change together.
        if (i == 2 || i == 5) {
            b.attn_norm = t(LLM_TENSOR_POSNET_ATTN_NORM, "weight", il, {1, F});
            b.attn_norm_b = t(LLM_TENSOR_POSNET_ATTN_NORM, "bias", il, {1, F});
            if (i == 5) continue;
            // A kernel of width 1 makes each of these a linear map of a single time step; mixing
            // between steps comes only from the attention weights.
            b.q = t(LLM_TENSOR_POSNET_ATTN_Q, "weight", il, {1, F, F});
            b.q_b = t(LLM_TENSOR_POSNET_ATTN_Q, "bias", il, {1, F});
            b.k = t(LLM_TENSOR_POSNET_ATTN_K, "weight", il, {1, F, F});
            b.k_b = t(LLM_TENSOR_POSNET_ATTN_K, "bias", il, {1, F});
            b.v = t(LLM_TENSOR_POSNET_ATTN_V, "weight", il, {1, F, F});
            b.v_b = t(LLM_TENSOR_POSNET_ATTN_V, "bias", il, {1, F});
            b.o = t(LLM_TENSOR_POSNET_ATTN_OUTPUT, "weight", il, {1, F, F});
            b.o_b = t(LLM_TENSOR_POSNET_ATTN_OUTPUT, "bias", il, {1, F});
            continue;
        }
        b.norm1 = t(LLM_TENSOR_POSNET_NORM1, "weight", il, {1, F});
        b.norm1_b = t(LLM_TENSOR_POSNET_NORM1, "bias", il, {1, F});
        // Both convolutions keep F channels, which the residual add at the end of the block
        // depends on.
        b.conv1 = t(LLM_TENSOR_POSNET_CONV1, "weight", il, {3, F, F});
        b.conv1_b = t(LLM_TENSOR_POSNET_CONV1, "bias", il, {1, F});
        b.norm2 = t(LLM_TENSOR_POSNET_NORM2, "weight", il, {1, F});
        b.norm2_b = t(LLM_TENSOR_POSNET_NORM2, "bias", il, {1, F});
        b.conv2 = t(LLM_TENSOR_POSNET_CONV2, "weight", il, {3, F, F});
        b.conv2_b = t(LLM_TENSOR_POSNET_CONV2, "bias", il, {1, F});
    }
    // Unlike the {1, F} group norms, this one is {F}, because it runs on the flipped,
    // channel-major state.
    tok_norm = t(LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "weight", -1, {F});
    tok_norm_b = t(LLM_TENSOR_OUTPUT_TOKEN_EMBD_NORM, "bias", -1, {F});
    convnext.assign(hp.convnext.n_layer, convnext_block{});
    for (uint32_t i = 0; i < hp.convnext.n_layer; i++) {
        convnext_block& b = convnext[i];
        const int il = int(i);
        // The 1 in the middle is the input channel count of each filter: D filters, each seeing
        // only its own channel.
        b.dw = t(LLM_TENSOR_CONVNEXT_DW, "weight", il, {7, 1, D});
        b.dw_b = t(LLM_TENSOR_CONVNEXT_DW, "bias", il, {1, D});
        b.norm = t(LLM_TENSOR_CONVNEXT_NORM, "weight", il, {D});
        b.norm_b = t(LLM_TENSOR_CONVNEXT_NORM, "bias", il, {D});
        // Channels are mixed by this pair of matrices, D to n_ff and back to D, so the result can
        // be added to the block input. The n_ff of layer 0 serves all blocks.
        b.pw1 = t(LLM_TENSOR_CONVNEXT_PW1, "weight", il, {D, n_ff});
        b.pw1_b = t(LLM_TENSOR_CONVNEXT_PW1, "bias", il, {n_ff});
        b.pw2 = t(LLM_TENSOR_CONVNEXT_PW2, "weight", il, {n_ff, D});
        b.pw2_b = t(LLM_TENSOR_CONVNEXT_PW2, "bias", il, {D});
        b.gamma = t(LLM_TENSOR_CONVNEXT_GAMMA, "weight", il, {D});
    }
    output_norm = t(LLM_TENSOR_OUTPUT_NORM, "weight", -1, {D});
    output_norm_b = t(LLM_TENSOR_OUTPUT_NORM, "bias", -1, {D});
    output = t(LLM_TENSOR_OUTPUT, "weight", -1, {D, n_out});
    output_b = t(LLM_TENSOR_OUTPUT, "bias", -1, {n_out});
}

// The convolutions and the posnet attention span the whole micro-batch.
bool murel_model_wavtokenizer_dec::accepts_ubatch(const murel_ubatch& ubatch, std::string& why) const {
    // The graph has no mask and no notion of sequence borders, so rows of a second sequence would
    // bleed into the first. The reason text is written only on refusal.
    if (ubatch.n_seqs_unq <= 1) return true;
    why = murel_format("wavtokenizer-dec: a batch holds the tokens of one sequence, this one holds %u",
                       ubatch.n_seqs_unq);
    return false;
}

// The constructor builds the whole graph. Between blocks cur is time-major, and each step that
// needs channels first flips it and flips back before the next convolution.
struct murel_model_wavtokenizer_dec::graph : llm_graph_context {
    // x {T, C} to {C, T} and back.
    ovra_tensor* flip(ovra_tensor* x) const { return ovra_cont(ctx0, ovra_transpose(ctx0, x)); }

    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const auto& m = static_cast<const murel_model_wavtokenizer_dec&>(model);
        ovra_tensor* cur = flip(build_inp_embd(m.tok_embd));
        // The length must stay T, since later blocks add their input to their output. For a 7-wide
        // kernel at stride 1 that takes 3 padded steps a side: T + 6 - 6 = T.
        cur = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, m.conv1d, cur, 1, 1), m.conv1d_b);
        // Attention has a single head over the full posnet width, hence F under the root; F = 768
        // gives about 0.036.
        const float kq_scale = 1.0f / std::sqrt(float(hparams.posnet.n_embd));
        for (size_t i = 0; i < m.posnet.size(); i++) {
            const posnet_block& b = m.posnet[i];
            const int il = int(i);
            if (i == 2) {
                ovra_tensor* n = build_norm(cur, b.attn_norm, b.attn_norm_b, LLM_NORM_GROUP, il);
                ovra_tensor* q = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, b.q, n, 1, 1), b.q_b);
                ovra_tensor* k = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, b.k, n, 1, 1), b.k_b);
                ovra_tensor* v = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, b.v, n, 1, 1), b.v_b);
                // Flipping puts channels first, so the product sums over F and leaves one score
                // for each key and query pair.
                ovra_tensor* kq = ovra_mul_mat(ctx0, flip(k), flip(q));  // {T keys, T queries}
                // The null mask lets each step attend to later steps as well as earlier ones.
                kq = ovra_soft_max_ext(ctx0, kq, nullptr, kq_scale, 0.0f);
                // Here v stays time-major on purpose: the product sums over the keys, so the
                // result is already laid out for the next convolution.
                ovra_tensor* o = ovra_mul_mat(ctx0, kq, v);  // {T, F}
                o = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, b.o, o, 1, 1), b.o_b);
                cur = ovra_add(ctx0, o, cur);
            } else if (i == 5) {
                // No residual add here; the normed state replaces cur.
                cur = build_norm(cur, b.attn_norm, b.attn_norm_b, LLM_NORM_GROUP, il);
            } else {
                // The norm and activation precede each convolution, and cur itself stays untouched
                // until the add.
                ovra_tensor* a = build_norm(cur, b.norm1, b.norm1_b, LLM_NORM_GROUP, il);
                a = ovra_silu(ctx0, a);
                a = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, b.conv1, a, 1, 1), b.conv1_b);
                a = build_norm(a, b.norm2, b.norm2_b, LLM_NORM_GROUP, il);
                a = ovra_silu(ctx0, a);
                a = ovra_add(ctx0, ovra_conv_1d_ph(ctx0, b.conv2, a, 1, 1), b.conv2_b);
                cur = ovra_add(ctx0, a, cur);
            }
            cb(cur, "posnet_out", il);
        }
        cur = flip(build_norm(flip(cur), m.tok_norm, m.tok_norm_b, LLM_NORM, -1));
        for (size_t i = 0; i < m.convnext.size(); i++) {
            const convnext_block& b = m.convnext[i];
            const int il = int(i);
            ovra_tensor* a = ovra_add(ctx0, ovra_conv_1d_dw_ph(ctx0, b.dw, cur, 1, 1), b.dw_b);
            // From this flip until the one in the residual add, a is channel-major, as the norm,
            // both matrices and gamma require.
            a = build_norm(flip(a), b.norm, b.norm_b, LLM_NORM, il);
            a = build_ffn(a, b.pw1, b.pw1_b, nullptr, nullptr, nullptr, nullptr, b.pw2, b.pw2_b, nullptr, nullptr,
                          LLM_FFN_GELU, LLM_FFN_SEQ, il);
            a = ovra_mul(ctx0, a, b.gamma);
            cur = ovra_add(ctx0, flip(a), cur);
            cb(cur, "convnext_out", il);
        }
        // The state is not flipped back this time, because the output projection also reads
        // channels first.
        cur = build_norm(flip(cur), m.output_norm, m.output_norm_b, LLM_NORM, -1);
        cur = ovra_add(ctx0, build_lora_mm(m.output, cur), m.output_b);
        // Only the rows the caller asked for, in the order it asked.
        cur = ovra_get_rows(ctx0, cur, build_inp_out_ids());
        cb(cur, "result_embd", -1);
        res->t_embd = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_wavtokenizer_dec::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
