// rwkv6: layer norms, the RWKV6 time mix and the token-shifted channel mix;
// its hyper-parameter step serves rwkv6qwen2 too.
#include "archs-rs.h"
#include "rwkv6-base.h"

using namespace murel_mq;

namespace murel_rwkv {

// Validates, loads and runs a recurrent decoder whose layers pass state between batches in two
// ways: the kernel state handled by the inherited time mix, and a token-shift store with one row
// for each of the two mixes. The check runs after the keys are read and before tensors are
// created, because tensor shapes and the graph's head split divide by the head size. Each layer
// loads its shift rows, runs the time mix, stores the new rows, then runs the channel mix.
void check_rwkv_hparams(const murel_model_base& m, uint32_t token_shifts, bool rms) {
    const murel_hparams& hp = m.hparams;
    const uint32_t hs = hp.wkv_head_size;
    // The zero test comes first so that the modulo never divides by zero.
    if (hs == 0 || hp.n_embd % hs != 0) {
        refuse(m, murel_format("n_embd %u is not divisible into heads of %u", hp.n_embd, hs));
    }
    const uint32_t n_head = hp.n_embd / hs;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const uint32_t g = hp.n_head_kv(il);
        // Zero and n_head both mean that the time mix does no grouping. Otherwise the heads must
        // split evenly: n_embd 2048 with heads of 64 gives 32 heads, so 8 KV heads pass and 12 are
        // refused.
        if (g != 0 && g != n_head && n_head % g != 0) {
            refuse(m, murel_format("n_head %% n_head_kv == 0 does not hold: layer %u has %u heads and %u KV heads", il,
                                   n_head, g));
        }
    }
    // The graph addresses rows of the shift store by fixed offsets, so a different count would
    // make those views read the wrong place.
    if (hp.token_shift_count != token_shifts) {
        refuse(m, murel_format("token_shift_count is %u, the graph needs %u", hp.token_shift_count, token_shifts));
    }
    if (rms) {
        require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    } else {
        require_eps(m, hp.f_norm_eps, "the layer norm epsilon");
    }
}

}  // namespace murel_rwkv

void murel_model_rwkv6::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    // Both epsilons are optional at this point because the architecture decides which one counts;
    // the check below then tests just that one.
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    ml.get_key_u32(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
    ml.get_key_u32(LLM_KV_TIME_MIX_EXTRA_DIM, hp.time_mix_extra_dim);
    ml.get_key_u32(LLM_KV_TIME_DECAY_EXTRA_DIM, hp.time_decay_extra_dim);
    ml.get_key_u32(LLM_KV_RESCALE_EVERY_N_LAYERS, hp.rescale_every_n_layers, false);
    ml.get_key_u32(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);
    // This step is shared: rwkv6qwen2 needs one shift row and the RMS epsilon, rwkv6 needs two
    // rows and the layer norm epsilon.
    const bool qwen2 = arch == LLM_ARCH_RWKV6QWEN2;
    murel_rwkv::check_rwkv_hparams(*this, qwen2 ? 1 : 2, qwen2);
    switch (hp.n_layer()) {
        case 24: type = size_label("1.6B"); break;
        // A depth of 32 is shared by two sizes, so the width tells them apart; an unknown
        // combination gets type 0, which does not stop loading.
        case 32: type = hp.n_embd == 2560 ? size_label("3B") : hp.n_embd == 4096 ? size_label("7B") : 0; break;
        case 61: type = size_label("14B"); break;
        case 64: type = size_label("32B"); break;
        default: type = 0;
    }
}

void murel_model_rwkv6::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, hs = hp.wkv_head_size, n_ff = hp.n_ff(0), V = n_vocab(*this);
    const int64_t mix = hp.time_mix_extra_dim, decay = hp.time_decay_extra_dim;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    tok_norm = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), {E}, 0);
    tok_norm_b = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), {E}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {E}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Shorthand for the weight tensors of this layer; biases are created directly because the
        // suffix is fixed here.
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0) {
            return create_tensor(tn(arch, id, "weight", il), ne, flags);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {E});
        l.attn_norm_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "bias", il), {E}, 0);
        l.attn_norm_2 = t(LLM_TENSOR_ATTN_NORM_2, {E});
        l.attn_norm_2_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM_2, "bias", il), {E}, 0);
        // The five low-rank codes share this one matrix, so its output is 5 * mix wide, and the
        // time mix recovers mix by dividing by 5.
        l.time_mix_w1 = t(LLM_TENSOR_TIME_MIX_W1, {E, 5 * mix});
        l.time_mix_w2 = t(LLM_TENSOR_TIME_MIX_W2, {mix, E, 5});
        l.time_mix_lerp_x = t(LLM_TENSOR_TIME_MIX_LERP_X, {E, 1, 1});
        // These five and the fused table are optional one by one, since a file may hold either
        // form; the check below requires one complete form.
        l.time_mix_lerp_w = t(LLM_TENSOR_TIME_MIX_LERP_W, {E, 1, 1}, OPT);
        l.time_mix_lerp_k = t(LLM_TENSOR_TIME_MIX_LERP_K, {E, 1, 1}, OPT);
        l.time_mix_lerp_v = t(LLM_TENSOR_TIME_MIX_LERP_V, {E, 1, 1}, OPT);
        l.time_mix_lerp_r = t(LLM_TENSOR_TIME_MIX_LERP_R, {E, 1, 1}, OPT);
        l.time_mix_lerp_g = t(LLM_TENSOR_TIME_MIX_LERP_G, {E, 1, 1}, OPT);
        l.time_mix_lerp_fused = t(LLM_TENSOR_TIME_MIX_LERP_FUSED, {E, 1, 1, 5}, OPT);
        // without the fused table the time mix reads all five per-channel tables
        if (!l.time_mix_lerp_fused) {
            // Same order as the lerp array beside it, so the message names the first table that is
            // absent.
            const char* names[5] = {"w", "k", "v", "r", "g"};
            ovra_tensor* lerp[5] = {l.time_mix_lerp_w, l.time_mix_lerp_k, l.time_mix_lerp_v, l.time_mix_lerp_r,
                                    l.time_mix_lerp_g};
            for (int j = 0; j < 5; j++) {
                if (!lerp[j]) {
                    refuse(*this, murel_format("layer %d has neither blk.%d.time_mix_lerp_fused nor "
                                               "blk.%d.time_mix_lerp_%s",
                                               il, il, il, names[j]));
                }
            }
        }
        // Required here, and its presence is what makes the time mix choose the RWKV6 kernel and
        // the per-head normalisation over the gated-linear form.
        l.time_mix_first = t(LLM_TENSOR_TIME_MIX_FIRST, {hs, E / hs});
        l.time_mix_decay = t(LLM_TENSOR_TIME_MIX_DECAY, {E});
        // The decay is low-rank too: w1 narrows to the decay width and w2 widens back to E, giving
        // a per-token correction added to time_mix_decay.
        l.time_mix_decay_w1 = t(LLM_TENSOR_TIME_MIX_DECAY_W1, {E, decay});
        l.time_mix_decay_w2 = t(LLM_TENSOR_TIME_MIX_DECAY_W2, {decay, E});
        l.time_mix_key = t(LLM_TENSOR_TIME_MIX_KEY, {E, E});
        l.time_mix_value = t(LLM_TENSOR_TIME_MIX_VALUE, {E, E});
        l.time_mix_receptance = t(LLM_TENSOR_TIME_MIX_RECEPTANCE, {E, E});
        l.time_mix_gate = t(LLM_TENSOR_TIME_MIX_GATE, {E, E});
        l.time_mix_ln = t(LLM_TENSOR_TIME_MIX_LN, {E});
        l.time_mix_ln_b = create_tensor(tn(arch, LLM_TENSOR_TIME_MIX_LN, "bias", il), {E}, 0);
        l.time_mix_output = t(LLM_TENSOR_TIME_MIX_OUTPUT, {E, E});
        l.channel_mix_lerp_k = t(LLM_TENSOR_CHANNEL_MIX_LERP_K, {E, 1, 1});
        l.channel_mix_lerp_r = t(LLM_TENSOR_CHANNEL_MIX_LERP_R, {E, 1, 1});
        l.channel_mix_key = t(LLM_TENSOR_CHANNEL_MIX_KEY, {E, n_ff});
        l.channel_mix_value = t(LLM_TENSOR_CHANNEL_MIX_VALUE, {n_ff, E});
        l.channel_mix_receptance = t(LLM_TENSOR_CHANNEL_MIX_RECEPTANCE, {E, E});
    }
}

struct murel_model_rwkv6::graph : llm_build_rwkv6_base {
    explicit graph(const llm_graph_params& params) : llm_build_rwkv6_base(params) {
        using namespace murel_rwkv;
        const int64_t T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        // Byte size of one shift row, used as the offset of the second row.
        const size_t row = size_t(n_embd) * sizeof(float);
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
        llm_graph_input_rs* rs_inp = build_inp_rs();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* inpL3 = ovra_reshape_3d(ctx0, inpL, n_embd, T, S);
            ovra_tensor* shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);
            // Row 0 holds the last normed attention input and row 1 the last normed channel-mix
            // input of each sequence. The store below concatenates in the same order, and swapping
            // one side alone would feed each mix the other's history.
            ovra_tensor* att_shift = ovra_view_3d(ctx0, shift, n_embd, 1, S, shift->nb[1], shift->nb[2], 0);
            ovra_tensor* ffn_shift = ovra_view_3d(ctx0, shift, n_embd, 1, S, shift->nb[1], shift->nb[2], row);

            ovra_tensor* att_norm = build_norm(inpL3, l.attn_norm, l.attn_norm_b, LLM_NORM, il);
            cb(att_norm, "attn_norm", il);
            ovra_tensor* cur = build_rwkv6_time_mix(rs_inp, att_norm, token_shifted(ctx0, att_shift, att_norm),
                                                    ubatch, il);
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL3);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* ffn_norm = build_norm(ffn_inp, l.attn_norm_2, l.attn_norm_2_b, LLM_NORM, il);
            cb(ffn_norm, "ffn_norm", il);
            ovra_tensor* x_prev = token_shifted(ctx0, ffn_shift, ffn_norm);
            // The rows saved are the normed inputs, matching what token_shifted prepends next
            // time. They are taken before the output selection, which may drop a sequence's last
            // token.
            ovra_tensor* new_shift = ovra_concat(ctx0, last_row(ctx0, att_norm), last_row(ctx0, ffn_norm), 1);
            // No later node uses the store, so it is added to the graph explicitly; otherwise the
            // next batch would start from stale rows.
            ovra_build_forward_expand(gf, build_rwkv_token_shift_store(new_shift, ubatch, il));

            ffn_inp = ovra_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
            ffn_norm = ovra_reshape_2d(ctx0, ffn_norm, n_embd, n_tokens);
            // With one token per sequence x_prev is a view into the shift store, whose stride
            // between sequences also covers the second row. Making it contiguous first lets the
            // reshape work.
            x_prev = ovra_reshape_2d(ctx0, ovra_cont(ctx0, x_prev), n_embd, n_tokens);
            // In the last layer just the requested rows go on, and the three tensors are cut
            // together to stay aligned. The shift has to be done already: if only token 3 is
            // wanted, its predecessor is token 2, not the previous selected row.
            if (il == int(n_layer) - 1 && inp_out_ids) {
                ffn_inp = ovra_get_rows(ctx0, ffn_inp, inp_out_ids);
                ffn_norm = ovra_get_rows(ctx0, ffn_norm, inp_out_ids);
                x_prev = ovra_get_rows(ctx0, x_prev, inp_out_ids);
            }
            // channel mix
            ovra_tensor* sx = ovra_sub(ctx0, x_prev, ffn_norm);
            // Per-channel blend with the previous token: a lerp of 0 keeps the current value and 1
            // takes the previous one.
            ovra_tensor* xk = ovra_add(ctx0, ovra_mul(ctx0, sx, l.channel_mix_lerp_k), ffn_norm);
            ovra_tensor* xr = ovra_add(ctx0, ovra_mul(ctx0, sx, l.channel_mix_lerp_r), ffn_norm);
            ovra_tensor* r = ovra_sigmoid(ctx0, build_lora_mm(l.channel_mix_receptance, xr));
            // Squared ReLU: -2 becomes 0 and 3 becomes 9, before the value matrix projects back to
            // n_embd and the sigmoid r scales it.
            ovra_tensor* k = ovra_sqr(ctx0, ovra_relu(ctx0, build_lora_mm(l.channel_mix_key, xk)));
            cur = ovra_add(ctx0, ovra_mul(ctx0, r, build_lora_mm(l.channel_mix_value, k)), ffn_inp);
            const uint32_t every = hparams.rescale_every_n_layers;
            // Halves the whole hidden state, residual included, at regular depths: with every = 6
            // this happens after layers 5, 11 and so on. Zero switches it off and must be tested
            // before the modulo.
            if (every != 0 && uint32_t(il + 1) % every == 0) cur = ovra_scale(ctx0, cur, 0.5f);
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normed state, taken before the output matrix turns it into
        // logits.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_rwkv6::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
