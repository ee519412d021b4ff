// rwkv6qwen2: RMS norms, the RWKV6 time mix in its gated form over one token
// shift, and a SwiGLU feed-forward block.
#include "archs-rs.h"
#include "rwkv6-base.h"

using namespace murel_mq;

// Creates each layer's tensors and then builds a graph that chains the layers through inpL. A
// layer normalises its input, runs the time mix on it together with the previous token's
// normalised input, adds the residual, and passes the sum through a gated feed-forward with a
// residual of its own. Each sequence carries one shift row per layer from one ubatch to the next:
// it is loaded before the time mix and its replacement is stored right after. Only the time mix
// uses that row; the feed-forward sees the current token alone.
void murel_model_rwkv6qwen2::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, hs = hp.wkv_head_size, n_ff = hp.n_ff(0), V = n_vocab(*this);
    const int64_t mix = hp.time_mix_extra_dim, decay = hp.time_decay_extra_dim;
    const int64_t g0 = hp.n_head_kv(0);
    // Keys and values are full width when the key-value head count is zero or equals the number of
    // heads, and narrower otherwise. With E 896 and head size 64 there are 14 heads, so a count of
    // 0 or 14 gives 896 and a count of 2 gives 128.
    const int64_t attn_kv = (g0 == 0 || g0 == E / hs) ? E : g0 * hs;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    output_norm_b = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "bias"), {E}, OPT);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, flags);
        };
        // the plain form's group norm needs tensors this architecture does not hold
        const std::string first = tn(arch, LLM_TENSOR_TIME_MIX_FIRST, "weight", il).str();
        // Only the tensor's metadata is looked up, before any tensor of this layer is created.
        if (ml.get_tensor_meta(first.c_str())) {
            refuse(*this, murel_format("layer %d holds %s, whose time mix needs a group norm (time_mix_ln) that "
                                       "rwkv6qwen2 files do not carry",
                                       il, first.c_str()));
        }
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {E});
        // The five in this shape, in w2 and in lerp_fused is one shared count, so the three must
        // change together. With mix 64, w1 is E by 320 and w2 holds five 64 by E matrices.
        l.time_mix_w1 = t(LLM_TENSOR_TIME_MIX_W1, {E, 5 * mix});
        l.time_mix_w2 = t(LLM_TENSOR_TIME_MIX_W2, {mix, E, 5});
        l.time_mix_lerp_x = t(LLM_TENSOR_TIME_MIX_LERP_X, {E, 1, 1});
        l.time_mix_lerp_fused = t(LLM_TENSOR_TIME_MIX_LERP_FUSED, {E, 1, 1, 5});
        l.time_mix_decay = t(LLM_TENSOR_TIME_MIX_DECAY, {E});
        l.time_mix_decay_w1 = t(LLM_TENSOR_TIME_MIX_DECAY_W1, {E, decay});
        l.time_mix_decay_w2 = t(LLM_TENSOR_TIME_MIX_DECAY_W2, {decay, E});
        l.time_mix_key = t(LLM_TENSOR_TIME_MIX_KEY, {E, attn_kv});
        l.time_mix_value = t(LLM_TENSOR_TIME_MIX_VALUE, {E, attn_kv});
        l.time_mix_receptance = t(LLM_TENSOR_TIME_MIX_RECEPTANCE, {E, E});
        l.time_mix_gate = t(LLM_TENSOR_TIME_MIX_GATE, {E, E});
        // A bias is as long as its weight's output: attn_kv for key and value, E for receptance.
        l.time_mix_key_b = t(LLM_TENSOR_TIME_MIX_KEY, {attn_kv}, OPT, "bias");
        l.time_mix_value_b = t(LLM_TENSOR_TIME_MIX_VALUE, {attn_kv}, OPT, "bias");
        l.time_mix_receptance_b = t(LLM_TENSOR_TIME_MIX_RECEPTANCE, {E}, OPT, "bias");
        l.time_mix_output = t(LLM_TENSOR_TIME_MIX_OUTPUT, {E, E});
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {E});
        create_swiglu(*this, l, il, n_ff);
    }
}

struct murel_model_rwkv6qwen2::graph : llm_build_rwkv6_base {
    explicit graph(const llm_graph_params& params) : llm_build_rwkv6_base(params) {
        using namespace murel_rwkv;
        const int64_t T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        llm_graph_input_rs* rs_inp = build_inp_rs();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            // The flat batch is split into T tokens for each of S sequences, so that the shift
            // runs along tokens and never crosses from one sequence into another. This relies on
            // n_tokens being T * S.
            ovra_tensor* inpL3 = ovra_reshape_3d(ctx0, inpL, n_embd, T, S);
            ovra_tensor* shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);
            ovra_tensor* att_norm = build_norm(inpL3, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(att_norm, "attn_norm", il);
            ovra_tensor* cur =
                build_rwkv6_time_mix(rs_inp, att_norm, token_shifted(ctx0, shift, att_norm), ubatch, il);
            // The normalised row is kept, not the raw input, because the next ubatch compares its
            // first token with a normalised predecessor.
            ovra_tensor* new_shift = ovra_cont(ctx0, last_row(ctx0, att_norm));
            // Nothing later in the graph reads the store, so it has to be added here or it would
            // not be computed.
            ovra_build_forward_expand(gf, build_rwkv_token_shift_store(new_shift, ubatch, il));
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL3);
            cb(ffn_inp, "ffn_inp", il);
            ffn_inp = ovra_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
            // Rows are dropped only in the last layer and only after the time mix, since the
            // recurrent state and the shift row need every token.
            if (il == int(n_layer) - 1 && inp_out_ids) ffn_inp = ovra_get_rows(ctx0, ffn_inp, inp_out_ids);
            ovra_tensor* ffn_norm = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(ffn_norm, "ffn_norm", il);
            cur = build_ffn(ffn_norm, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is the normalised hidden state, taken before the output head.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_rwkv6qwen2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
