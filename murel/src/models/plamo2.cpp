// The PLaMo-2 hybrid: state-space layers (no KV heads) and attention layers with sandwich norms.
#include "archs-mq.h"

using namespace murel_mq;

namespace {

// Width of the time-step bottleneck.
int64_t plamo2_dt_dim(uint32_t n_embd) { return n_embd < 1040 ? 64 : int64_t(n_embd / 16); }

}  // namespace

void murel_model_plamo2::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_SSM_INNER_SIZE, hp.ssm_d_inner);
    ml.get_key_u32(LLM_KV_SSM_STATE_SIZE, hp.ssm_d_state);
    ml.get_key_u32(LLM_KV_SSM_TIME_STEP_RANK, hp.ssm_dt_rank);
    ml.get_key_u32(LLM_KV_SSM_GROUP_COUNT, hp.ssm_n_group);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH, hp.n_embd_head_k_impl, false);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH, hp.n_embd_head_v_impl, false);
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // The scan splits the inner width into equal heads and knows no groups.
    if (hp.ssm_n_group != 0) refuse(*this, murel_format("ssm group count must be 0, got %u", hp.ssm_n_group));
    if (hp.ssm_dt_rank == 0 || hp.ssm_d_inner % hp.ssm_dt_rank != 0) {
        refuse(*this, murel_format("ssm inner size %u is not divisible into %u heads", hp.ssm_d_inner, hp.ssm_dt_rank));
    }
    if (hp.ssm_d_conv == 0 || hp.ssm_d_state == 0) refuse(*this, "ssm convolution kernel and state size must be > 0");
    check_heads(*this, false, true);

    switch (hp.n_layer()) {
        case 16: type = size_label("1B"); break;
        case 32:
            type = hp.n_embd == 2048 ? size_label("2B") : hp.n_embd == 4096 ? size_label("8B") : 0;
            break;
        default: type = 0;
    }
}

void murel_model_plamo2::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state, n_heads = hp.ssm_dt_rank;
    const int64_t dt_dim = plamo2_dt_dim(hp.n_embd);
    const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        if (hp.is_recr(i)) {
            l.ssm_in = create_tensor(tn(arch, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, 2 * d_inner}, 0);
            l.ssm_conv1d = create_tensor(tn(arch, LLM_TENSOR_SSM_CONV1D, "weight", il), {int64_t(hp.ssm_d_conv), d_inner}, 0);
            l.ssm_x = create_tensor(tn(arch, LLM_TENSOR_SSM_X, "weight", il), {d_inner, dt_dim + 2 * d_state}, 0);
            l.ssm_dt = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "weight", il), {dt_dim, n_heads}, 0);
            l.ssm_dt_b = create_tensor(tn(arch, LLM_TENSOR_SSM_DT, "bias", il), {n_heads}, 0);
            l.ssm_a = create_tensor(tn(arch, LLM_TENSOR_SSM_A, nullptr, il), {n_heads}, 0);
            l.ssm_d = create_tensor(tn(arch, LLM_TENSOR_SSM_D, nullptr, il), {n_heads}, 0);
            l.ssm_out = create_tensor(tn(arch, LLM_TENSOR_SSM_OUT, "weight", il), {d_inner, n_embd}, 0);
            l.ssm_dt_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_DT_NORM, nullptr, il), {dt_dim}, 0);
            l.ssm_b_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_B_NORM, nullptr, il), {d_state}, 0);
            l.ssm_c_norm = create_tensor(tn(arch, LLM_TENSOR_SSM_C_NORM, nullptr, il), {d_state}, 0);
        } else {
            const int64_t h = hp.n_head(i), g = hp.n_head_kv(i);
            l.wqkv = create_tensor(tn(arch, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, h * hk + g * (hk + hv)}, 0);
            l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {hk, h}, 0);
            l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {hk, g}, 0);
            l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {h * hv, n_embd}, 0);
        }
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il), {n_embd}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {int64_t(hp.n_ff(0)), n_embd}, 0);
        l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, 2 * int64_t(hp.n_ff(0))}, 0);
        l.ffn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_FFW_NORM, nullptr, il), {n_embd}, 0);
    }
}
