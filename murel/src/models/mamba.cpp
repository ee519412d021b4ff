// The pure state-space decoders: every layer is an RMS norm and a Mamba mixer
// on the residual, without a feed-forward block. mamba runs the Mamba-1 mixer,
// mamba2 (loaded in mamba2.cpp) the Mamba-2 mixer, through one graph.
#include "archs-rs.h"

using namespace murel_mq;

namespace murel_mamba {

// The keys both architectures read; mamba2 adds the group count.
void load_mamba_hparams(murel_model_base& m, murel_model_loader& ml, bool mamba2) {
    murel_hparams& hp = m.hparams;
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    // With mamba2 this field carries a head count instead of a rank: load_arch_tensors in
    // mamba2.cpp reads it back as n_head.
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    if (mamba2) {
        ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    } else {
        // The trailing false makes the key optional, so a model without it keeps the default of
        // the field.
        ml.get_key_bool(LLM_KV_SSM_DT_B_C_RMS, hp.ssm_dt_b_c_rms, false);
    }
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // Has to follow the reads above, since it judges the sizes they store; tensor shapes are later
    // computed from those sizes.
    check_ssm_hparams(m, mamba2);
    const uint32_t e = hp.n_embd;
    // The label needs both depth and width to match. With 64 layers, a width of 2560 gives 3B for
    // either architecture, while 4096 gives 7B only for mamba2; an unlisted pair leaves the type
    // at 0 and does not stop the load.
    switch (hp.n_layer()) {
        case 24: m.type = e == 768 ? size_label("0.1B") : 0; break;
        case 48:
            m.type = e == 1024   ? size_label("0.4B")
                     : e == 1536 ? size_label("0.8B")
                     : e == 2048 ? size_label("1.5B")
                                 : 0;
            break;
        case 64: m.type = e == 2560 ? size_label("3B") : (mamba2 && e == 4096) ? size_label("7B") : 0; break;
        default: m.type = 0;
    }
}

}  // namespace murel_mamba

void murel_model_mamba::load_arch_hparams(murel_model_loader& ml) { murel_mamba::load_mamba_hparams(*this, ml, false); }

void murel_model_mamba::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d_conv = hp.ssm_d_conv, d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state;
    const int64_t dt_rank = hp.ssm_dt_rank;
    // The inner width must be exactly twice the embedding width: 768 needs 1536, and any other
    // value ends the load before a tensor is created.
    if (d_inner != 2 * n_embd) throw std::runtime_error("only an expansion factor of 2 is supported for now");
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The output is two inner widths because one half goes through the convolution and scan
        // and the other half gates the result.
        l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, 2 * d_inner}, 0);
        l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {d_conv, d_inner}, 0);
        l.ssm_conv1d_b = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "bias", il), {d_inner}, 0);
        // One projection yields the low-rank time step and the B and C vectors of the scan: a rank
        // of 48 and a state of 16 give 48 + 2 * 16 = 80 outputs.
        l.ssm_x = create_tensor(tn(arch, LLM_TENSOR_SSM_X, "weight", il), {d_inner, dt_rank + 2 * d_state}, 0);
        l.ssm_dt = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "weight", il), {dt_rank, d_inner}, 0);
        l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {d_inner}, 0);
        l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {d_state, d_inner}, 0);
        l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {d_inner}, 0);
        l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {d_inner, n_embd}, 0);
    }
}

murel_model_mamba::graph::graph(const llm_graph_params& params) : llm_build_mamba_base(params) {
    ovra_tensor* inpL = build_inp_embd(model.tok_embd);
    llm_graph_input_rs* rs_inp = build_inp_rs();
    ovra_tensor* inp_out_ids = build_inp_out_ids();
    // mamba2 builds this same graph class, so the mixer is picked from the loaded architecture and
    // not from the type of the graph.
    const bool mamba2 = model.arch == LLM_ARCH_MAMBA2;
    for (int il = 0; il < int(n_layer); il++) {
        res->t_layer_inp[size_t(il)] = inpL;
        ovra_tensor* cur = build_norm(inpL, model.layers[size_t(il)].attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        cur = mamba2 ? build_mamba2_layer(rs_inp, cur, ubatch, il) : build_mamba_layer(rs_inp, cur, ubatch, il);
        // Rows are dropped only after the last mixer, because the scan must pass over every token
        // to leave the right state behind. The residual is cut with the same ids, or the addition
        // below would meet different row counts. A null inp_out_ids keeps all rows.
        if (il == int(n_layer) - 1 && inp_out_ids) {
            cur = ovra_get_rows(ctx0, cur, inp_out_ids);
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        cur = build_cvec(ovra_add(ctx0, cur, inpL), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model.output, cur, model.output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
    ovra_build_forward_expand(gf, cur);
}

void murel_model_mamba::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
