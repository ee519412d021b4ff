// rwkv7: layer norms, the RWKV7 time mix and a channel mix of keys and values.
#include "archs-rs.h"
#include "rwkv6-base.h"
#include "rwkv7-base.h"

using namespace murel_mq;

// Reads the shared RWKV7 hyper-parameters, creates the tensors and builds a graph of time mix
// followed by channel mix. Both halves of a layer look at the previous token, so each sequence
// stores two shift rows per layer: the normalised time-mix input and the normalised channel-mix
// input. The rows are loaded at the start of a layer and replaced once both norms exist. The first
// layer's values travel through the loop in v_first, which ties the layers to ascending order.
void murel_model_rwkv7::load_arch_hparams(murel_model_loader& ml) {
    murel_rwkv::load_rwkv7_hparams(*this, ml);
    murel_rwkv::check_rwkv_hparams(*this, 2, false);
}

void murel_model_rwkv7::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, n_ff = hp.n_ff(0), V = n_vocab(*this);
    const int64_t decay = hp.n_lora_decay, iclr = hp.n_lora_iclr, gate = hp.n_lora_gate;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    // This norm is named with layer index 0 but belongs to the model: it is applied once, to the
    // embeddings.
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), {E}, 0);
    tok_norm_b = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), {E}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {E}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, 0);
        };
        // layer 0's value mix is loaded but never applied: it sets the values the others mix with
        const int64_t R = i == 0 ? iclr : int64_t(hp.n_lora_value_res_mix);
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {E});
        l.attn_norm_b = t(LLM_TENSOR_ATTN_NORM, {E}, "bias");
        l.attn_norm_2 = t(LLM_TENSOR_ATTN_NORM_2, {E});
        l.attn_norm_2_b = t(LLM_TENSOR_ATTN_NORM_2, {E}, "bias");
        l.time_mix_w0 = t(LLM_TENSOR_TIME_MIX_W0, {E});
        l.time_mix_w1 = t(LLM_TENSOR_TIME_MIX_W1, {E, decay});
        l.time_mix_w2 = t(LLM_TENSOR_TIME_MIX_W2, {decay, E});
        l.time_mix_a0 = t(LLM_TENSOR_TIME_MIX_A0, {E});
        l.time_mix_a1 = t(LLM_TENSOR_TIME_MIX_A1, {E, iclr});
        l.time_mix_a2 = t(LLM_TENSOR_TIME_MIX_A2, {iclr, E});
        l.time_mix_v0 = t(LLM_TENSOR_TIME_MIX_V0, {E});
        // R is the iclr rank in layer 0 and the value-mix rank in the others, so these two shapes
        // can differ between layers. With ranks 64 and 16, v1 is E by 64 in layer 0 and E by 16
        // after it.
        l.time_mix_v1 = t(LLM_TENSOR_TIME_MIX_V1, {E, R});
        l.time_mix_v2 = t(LLM_TENSOR_TIME_MIX_V2, {R, E});
        l.time_mix_g1 = t(LLM_TENSOR_TIME_MIX_G1, {E, gate});
        l.time_mix_g2 = t(LLM_TENSOR_TIME_MIX_G2, {gate, E});
        // Six rows go with the gate tensors above, which are required here, so the time mix takes
        // its gated path in every layer.
        l.time_mix_lerp_fused = t(LLM_TENSOR_TIME_MIX_LERP_FUSED, {E, 1, 1, 6});
        l.time_mix_k_k = t(LLM_TENSOR_TIME_MIX_K_K, {E});
        l.time_mix_k_a = t(LLM_TENSOR_TIME_MIX_K_A, {E});
        l.time_mix_r_k = t(LLM_TENSOR_TIME_MIX_R_K, {E});
        l.time_mix_key = t(LLM_TENSOR_TIME_MIX_KEY, {E, E});
        l.time_mix_value = t(LLM_TENSOR_TIME_MIX_VALUE, {E, E});
        l.time_mix_receptance = t(LLM_TENSOR_TIME_MIX_RECEPTANCE, {E, E});
        // Weight and bias are both required, which turns on the per-head normalisation in the time
        // mix.
        l.time_mix_ln = t(LLM_TENSOR_TIME_MIX_LN, {E});
        l.time_mix_ln_b = t(LLM_TENSOR_TIME_MIX_LN, {E}, "bias");
        l.time_mix_output = t(LLM_TENSOR_TIME_MIX_OUTPUT, {E, E});
        l.channel_mix_lerp_k = t(LLM_TENSOR_CHANNEL_MIX_LERP_K, {E, 1, 1});
        l.channel_mix_key = t(LLM_TENSOR_CHANNEL_MIX_KEY, {E, n_ff});
        l.channel_mix_value = t(LLM_TENSOR_CHANNEL_MIX_VALUE, {n_ff, E});
    }
}

struct murel_model_rwkv7::graph : llm_build_rwkv7_base {
    explicit graph(const llm_graph_params& params) : llm_build_rwkv7_base(params) {
        using namespace murel_rwkv;
        const int64_t T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        // Size in bytes of one embedding row, used as the offset of the second shift row; 768
        // floats make 3072 bytes.
        const size_t row = size_t(n_embd) * sizeof(float);
        // Has to start null and outlive the loop: a null value is how the time mix recognises the
        // first layer.
        ovra_tensor* v_first = nullptr;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        llm_graph_input_rs* rs_inp = build_inp_rs();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* inpL3 = ovra_reshape_3d(ctx0, inpL, n_embd, T, S);
            ovra_tensor* shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);
            // Row 0 of each sequence belongs to the time mix and row 1 to the channel mix. The
            // concat that builds new_shift must keep this order.
            ovra_tensor* att_shift = ovra_view_3d(ctx0, shift, n_embd, 1, S, shift->nb[1], shift->nb[2], 0);
            ovra_tensor* ffn_shift = ovra_view_3d(ctx0, shift, n_embd, 1, S, shift->nb[1], shift->nb[2], row);

            ovra_tensor* att_norm = build_norm(inpL3, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(att_norm, "attn_norm", il);
            ovra_tensor* cur = build_rwkv7_time_mix(rs_inp, att_norm, token_shifted(ctx0, att_shift, att_norm),
                                                    v_first, ubatch, il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL3);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* ffn_norm = build_norm(ffn_inp, l.attn_norm_2, l.attn_norm_2_b, LLM_NORM, il);
            cb(ffn_norm, "ffn_norm", il);
            // The shift is taken while ffn_norm still holds every token by sequence. After the row
            // selection below, a token's neighbour might be gone.
            ovra_tensor* x_prev = token_shifted(ctx0, ffn_shift, ffn_norm);
            // Joining along dimension 1 gives two rows per sequence, the last token's att_norm and
            // then its ffn_norm.
            ovra_tensor* new_shift = ovra_concat(ctx0, last_row(ctx0, att_norm), last_row(ctx0, ffn_norm), 1);
            // The logits do not depend on this store, so it must be added to the graph by hand.
            ovra_build_forward_expand(gf, build_rwkv_token_shift_store(new_shift, ubatch, il));

            ffn_inp = ovra_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
            ffn_norm = ovra_reshape_2d(ctx0, ffn_norm, n_embd, n_tokens);
            // The reshape needs contiguous memory, which the shifted tensor may not have, hence
            // the copy.
            x_prev = ovra_reshape_2d(ctx0, ovra_cont(ctx0, x_prev), n_embd, n_tokens);
            // All three tensors are cut with the same ids so that their rows stay paired. If only
            // token 3 is wanted, its x_prev row still holds token 2's values.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                ffn_inp = ovra_get_rows(ctx0, ffn_inp, inp_out_ids);
                ffn_norm = ovra_get_rows(ctx0, ffn_norm, inp_out_ids);
                x_prev = ovra_get_rows(ctx0, x_prev, inp_out_ids);
            }
            // A weight of 0 uses the current token and 1 the previous one, per channel.
            ovra_tensor* xk = ovra_add(ctx0, ovra_mul(ctx0, ovra_sub(ctx0, x_prev, ffn_norm), l.channel_mix_lerp_k),
                                       ffn_norm);
            // Negative activations become 0 and positive ones are squared: -3 gives 0 and 3 gives
            // 9.
            ovra_tensor* k = ovra_sqr(ctx0, ovra_relu(ctx0, build_lora_mm(l.channel_mix_key, xk)));
            cur = build_cvec(ovra_add(ctx0, build_lora_mm(l.channel_mix_value, k), ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is taken after the final norm and before the output head.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_rwkv7::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
