// arwkv7: RMS norms, the RWKV7 time mix over one token shift and a SwiGLU block.
#include "archs-ag4.h"
#include "archs-rs.h"
#include "rwkv6-base.h"
#include "rwkv7-base.h"

using namespace murel_mq;

// Loads the hyperparameters and tensors of a recurrent decoder and builds its graph. Each layer
// norms its input, mixes it with the same input shifted by one token, then applies a gated
// feed-forward block, with a residual around both steps. The shift row is read from recurrent
// state at the start of a layer and written back after the time mix, which lets a sequence
// continue across micro-batches. The tensor loader settles whether a layer is gated, and the row
// count of its fused lerp tensor has to agree.
void murel_model_arwkv7::load_arch_hparams(murel_model_loader& ml) {
    murel_rwkv::load_rwkv7_hparams(*this, ml);
    // one shift row of n_embd a sequence: the graph stores the normed row only
    murel_rwkv::check_rwkv_hparams(*this, 1, true);
}

void murel_model_arwkv7::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t E = hp.n_embd, n_ff = hp.n_ff(0), V = n_vocab(*this);
    const int64_t decay = hp.n_lora_decay, iclr = hp.n_lora_iclr, gate = hp.n_lora_gate;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {E, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {E}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {E, V}, 0);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // Binds the layer index, so a call names only the tensor, its shape and, where they differ
        // from the defaults, the flags and suffix.
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int flags = 0, const char* s = "weight") {
            return create_tensor(tn(arch, id, s, il), ne, flags);
        };
        // layer 0's value mix is loaded but never applied: it sets the values the others mix with
        const int64_t R = i == 0 ? iclr : int64_t(hp.n_lora_value_res_mix);
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {E});
        l.time_mix_w0 = t(LLM_TENSOR_TIME_MIX_W0, {E});
        l.time_mix_w1 = t(LLM_TENSOR_TIME_MIX_W1, {E, decay});
        l.time_mix_w2 = t(LLM_TENSOR_TIME_MIX_W2, {decay, E});
        l.time_mix_a0 = t(LLM_TENSOR_TIME_MIX_A0, {E});
        l.time_mix_a1 = t(LLM_TENSOR_TIME_MIX_A1, {E, iclr});
        l.time_mix_a2 = t(LLM_TENSOR_TIME_MIX_A2, {iclr, E});
        l.time_mix_v0 = t(LLM_TENSOR_TIME_MIX_V0, {E});
        // The inner width R differs by layer: layer 0 uses n_lora_iclr and the later layers
        // n_lora_value_res_mix, so v1 and v2 must both take it from the same variable.
        l.time_mix_v1 = t(LLM_TENSOR_TIME_MIX_V1, {E, R});
        l.time_mix_v2 = t(LLM_TENSOR_TIME_MIX_V2, {R, E});
        l.time_mix_g1 = t(LLM_TENSOR_TIME_MIX_G1, {E, gate}, OPT);
        l.time_mix_g2 = t(LLM_TENSOR_TIME_MIX_G2, {gate, E}, OPT);
        int64_t rows = 6;
        // The row count is found by trying shapes: six rows first, then five if that throws. A
        // failure of the second attempt is not caught here and ends the load.
        try {
            l.time_mix_lerp_fused = t(LLM_TENSOR_TIME_MIX_LERP_FUSED, {E, 1, 1, 6});
        } catch (const std::exception&) {
            rows = 5;
            l.time_mix_lerp_fused = t(LLM_TENSOR_TIME_MIX_LERP_FUSED, {E, 1, 1, 5});
        }
        // the time mix reads a gate row exactly when both gate matrices exist
        const bool gated = l.time_mix_g1 && l.time_mix_g2;
        // With g1 alone, gated is false and a five-row lerp tensor would pass the row check below,
        // so a half-present pair has to be caught separately.
        if ((l.time_mix_g1 != nullptr) != (l.time_mix_g2 != nullptr)) {
            refuse(*this, murel_format("layer %d holds only one of time_mix_g1 and time_mix_g2", il));
        }
        // Both gate matrices with five rows are refused, and so are six rows without the gates.
        if (rows != (gated ? 6 : 5)) {
            refuse(*this, murel_format("layer %d: time_mix_lerp_fused has %d rows, the time mix %s gate needs %d", il,
                                       int(rows), gated ? "with a" : "without a", gated ? 6 : 5));
        }
        l.time_mix_k_k = t(LLM_TENSOR_TIME_MIX_K_K, {E});
        l.time_mix_k_a = t(LLM_TENSOR_TIME_MIX_K_A, {E});
        l.time_mix_r_k = t(LLM_TENSOR_TIME_MIX_R_K, {E});
        l.time_mix_key = t(LLM_TENSOR_TIME_MIX_KEY, {E, E});
        l.time_mix_value = t(LLM_TENSOR_TIME_MIX_VALUE, {E, E});
        l.time_mix_receptance = t(LLM_TENSOR_TIME_MIX_RECEPTANCE, {E, E});
        l.time_mix_ln = t(LLM_TENSOR_TIME_MIX_LN, {E}, OPT);
        l.time_mix_ln_b = t(LLM_TENSOR_TIME_MIX_LN, {E}, OPT, "bias");
        l.time_mix_output = t(LLM_TENSOR_TIME_MIX_OUTPUT, {E, E});
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {E});
        l.ffn_gate = t(LLM_TENSOR_FFN_GATE, {E, n_ff});
        l.ffn_down = t(LLM_TENSOR_FFN_DOWN, {n_ff, E});
        l.ffn_up = t(LLM_TENSOR_FFN_UP, {E, n_ff});
    }
}

struct murel_model_arwkv7::graph : llm_build_rwkv7_base {
    explicit graph(const llm_graph_params& params) : llm_build_rwkv7_base(params) {
        using namespace murel_rwkv;
        const int64_t T = ubatch.n_seq_tokens, S = ubatch.n_seqs;
        // Declared outside the loop because it carries layer 0's values to the later layers; it is
        // null when layer 0 starts.
        ovra_tensor* v_first = nullptr;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        llm_graph_input_rs* rs_inp = build_inp_rs();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            // Splits the flat token dimension into T tokens for each of S sequences, so the shift
            // runs within a sequence. This needs n_tokens to equal T * S.
            ovra_tensor* inpL3 = ovra_reshape_3d(ctx0, inpL, n_embd, T, S);
            ovra_tensor* shift = build_rwkv_token_shift_load(rs_inp, ubatch, il);
            ovra_tensor* att_norm = build_norm(inpL3, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(att_norm, "attn_norm", il);
            ovra_tensor* cur =
                build_rwkv7_time_mix(rs_inp, att_norm, token_shifted(ctx0, shift, att_norm), v_first, ubatch, il);
            // the store copies contiguous rows: the last row of each sequence is a strided view
            ovra_tensor* new_shift = ovra_cont(ctx0, last_row(ctx0, att_norm));
            // Nothing on the path to the logits reads the stored row, so the write must be added
            // to the graph explicitly. Without it the next micro-batch would load an old shift
            // row.
            ovra_build_forward_expand(gf, build_rwkv_token_shift_store(new_shift, ubatch, il));

            // Flattens back to one row a token, the layout the row selection below indexes: 3
            // tokens in each of 2 sequences become 6 rows.
            ovra_tensor* ffn_inp = ovra_reshape_2d(ctx0, ovra_add(ctx0, cur, inpL3), n_embd, n_tokens);
            cb(ffn_inp, "ffn_inp", il);
            // Rows without a requested output are dropped only in the last layer and only after
            // its time mix, since the recurrent state and the shift row need every token. A null
            // inp_out_ids keeps all rows.
            if (il == int(n_layer) - 1 && inp_out_ids) ffn_inp = ovra_get_rows(ctx0, ffn_inp, inp_out_ids);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(cur, "l_out", il);
            inpL = cur;
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings are the normed hidden state before the output matrix, holding just the
        // rows kept in the last layer.
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_arwkv7::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
