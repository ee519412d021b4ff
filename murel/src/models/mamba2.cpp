// mamba2 loads its own keys and tensors and runs the mamba graph with the Mamba-2 mixer.
#include "archs-rs.h"

using namespace murel_mq;

// Fills in the Mamba-2 side of the shared loader and graph. The hparams step must come first,
// because the tensor shapes are computed from the sizes it reads and checks; the graph then
// selects its mixer by architecture.
void murel_model_mamba2::load_arch_hparams(murel_model_loader& ml) { murel_mamba::load_mamba_hparams(*this, ml, true); }

void murel_model_mamba2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d_conv = hp.ssm_d_conv, d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state;
    const int64_t n_head = hp.ssm_dt_rank, n_group = hp.ssm_n_group;
    const int64_t conv_dim = d_inner + 2 * n_group * d_state;
    // Inputs of the convolution, the gate and one time step a head, all from one projection. With
    // an inner width of 1536, one group, a state of 128 and 24 heads, conv_dim is 1792 and this is
    // 1792 + 1536 + 24 = 3352.
    const int64_t d_in_proj = 2 * d_inner + 2 * n_group * d_state + n_head;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, d_in_proj}, 0);
        l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {d_conv, conv_dim}, 0);
        l.ssm_conv1d_b = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "bias", il), {conv_dim}, 0);
        l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {n_head}, 0);
        l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {1, n_head}, 0);
        l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {1, n_head}, 0);
        // One row of weights a group. The division leaves no remainder because check_ssm_hparams
        // has refused inner widths that the groups do not split.
        l.ssm_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_NORM, "weight", il), {d_inner / n_group, n_group}, 0);
        l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {d_inner, n_embd}, 0);
    }
}

void murel_model_mamba2::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<murel_model_mamba::graph>(params);
}
