// The Nanbeige decoder: the stored layers form one block that runs n_loops
// times, replicated at load time, with the output norm between loops.
#include "archs-mq3.h"

#include "murel-graph-context.h"

using namespace murel_mq;

// Loops are unrolled here: the per-layer arrays of the stored block are copied once per extra loop
// and the layer total is raised, so later code walks a plain stack of n_layer_phys * n_loops
// layers. The epsilon and head checks run last, on the unrolled hyperparameters.
void murel_model_nanbeige::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    uint32_t loops = 1;
    ml.get_key_u32(LLM_KV_NUM_LOOPS, loops, false);
    if (loops < 1) refuse(*this, "n_loops_u >= 1 does not hold: the loop count must be at least 1");
    skip_loop_final_norm = false;
    ml.get_key_bool(LLM_KV_SKIP_LOOP_FINAL_NORM, skip_loop_final_norm, false);
    // Taken before n_layer_all grows below, since the stored count is still needed to place
    // tensors and to find the loop boundaries.
    n_layer_phys = int32_t(hp.n_layer());
    // The product is formed in size_t: where that is 64 bits wide, 32 layers times 2^27 loops
    // gives 2^32 and is refused, while 32-bit arithmetic would wrap to 0 and pass. The bound also
    // keeps each index k written below under MUREL_MAX_LAYERS.
    if (size_t(n_layer_phys) * size_t(loops) > size_t(MUREL_MAX_LAYERS)) {
        refuse(*this, murel_format("(size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) MUREL_MAX_LAYERS does not "
                                   "hold: %d layers run %u times",
                                   n_layer_phys, loops));
    }
    // The repeated block would land on the next-token layers' slots.
    if (loops > 1 && hp.n_layer_nextn > 0) refuse(*this, "a looped model cannot carry next-token-prediction layers");
    n_loops = loops;
    if (n_loops > 1) {
        const uint32_t P = uint32_t(n_layer_phys);
        // Pass 0 is the source, so copying starts at 1. With P = 3 and two loops, slots 3, 4 and 5
        // receive the values of slots 0, 1 and 2.
        for (uint32_t i = 1; i < n_loops; i++) {
            for (uint32_t j = 0; j < P; j++) {
                const uint32_t k = i * P + j;
                hp.n_head_arr[k] = hp.n_head_arr[j];
                hp.n_head_kv_arr[k] = hp.n_head_kv_arr[j];
                hp.n_ff_arr[k] = hp.n_ff_arr[j];
                hp.swa_layers[k] = hp.swa_layers[j];
                hp.recurrent_layer_arr[k] = hp.recurrent_layer_arr[j];
            }
        }
        hp.n_layer_all = P * n_loops;
    }

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    type = 0;
}

void murel_model_nanbeige::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_q = int64_t(hp.n_embd_head_k(0)) * hp.n_head(0);
    const uint32_t P = n_layer_phys > 0 ? uint32_t(n_layer_phys) : hp.n_layer();
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < P; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        create_qkv_out(*this, l, il, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0));
        l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0)) / 2},
                                     TENSOR_FLAG_OPTIONAL | (i == 0 ? 0 : TENSOR_FLAG_DUPLICATE));
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        create_swiglu(*this, l, il, hp.n_ff(0));
    }
    // Later loops take copies of the layer entries, whose tensor pointers lead to the same
    // weights, so extra loops add no weight tensors. This has to follow the creation loop, or the
    // copies would miss the tensors.
    for (uint32_t i = 1; i < n_loops; i++) {
        for (uint32_t j = 0; j < P; j++) layers[i * P + j] = layers[j];
    }
}

struct murel_model_nanbeige::graph : llm_graph_context {
    graph(const murel_model_nanbeige& m, const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t d = n_embd_head_v;
        const int64_t P = m.n_layer_phys > 0 ? m.n_layer_phys : n_layer;
        // A zero attention scale means unset: the usual 1/sqrt(d) applies, for example 0.125 for
        // heads 64 wide.
        const float kq_scale =
            hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt(float(d));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_kv* inp_attn = build_inp_attn_kv();
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* cur = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, cur, d, n_head, n_head_kv, il);
            ovra_tensor* q = build_rope(qkv.q, inp_pos, il);
            ovra_tensor* k = build_rope(qkv.k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            cur = build_attn(inp_attn, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
            cb(cur, "attn_out", il);
            // From here on the last layer handles output rows alone. The residual input is cut
            // with the same ids, otherwise the two operands of the addition below would differ in
            // row count.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn(cur, l.ffn_up, l.ffn_up_b, l.ffn_up_s, l.ffn_gate, l.ffn_gate_b, l.ffn_gate_s, l.ffn_down,
                            l.ffn_down_b, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(cur, "ffn_out", il);
            cur = ovra_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            inpL = build_cvec(cur, il);
            cb(inpL, "l_out", il);
            // A pass ends where il + 1 is a multiple of P. With P = 4 and two loops the norm runs
            // after il = 3, so layer 4 receives normalized input; after il = 7 it is left out,
            // because the closing norm below covers the last pass.
            if (m.n_loops > 1 && (il + 1) % P == 0 && il + 1 < n_layer && !m.skip_loop_final_norm) {
                inpL = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, il);
                cb(inpL, "loop_norm", il);
            }
        }
        // This norm runs whatever skip_loop_final_norm says; the flag governs the boundaries
        // between loops.
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_nanbeige::build_arch_graph(const llm_graph_params& params) const { graph g(*this, params); }
