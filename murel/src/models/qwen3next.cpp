// The hybrid mixture-of-experts decoder with grouped delta-net projections
// and plain rotary positions.
#include "models.h"

#include "murel-impl.h"

#include <stdexcept>

namespace {

murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

// Two storage layouts of the input projection are accepted, and the widths make them
// interchangeable. With a state size of 128, 16 groups and a rank of 32, key_w is 2048, val_w is
// 4096 and conv_ch is 8192. The joined tensor is then 12288 wide, which equals wqkv (8192) plus
// the gate (4096).
void create_delta_net(murel_model_base& m, murel_layer& l, int il, int flags) {
    const murel_hparams& hp = m.hparams;
    const murel_arch_id a = m.arch;
    const int64_t n_embd = hp.n_embd;
    const int64_t key_w = int64_t(hp.ssm_d_state) * hp.ssm_n_group;
    const int64_t val_w = int64_t(hp.ssm_d_state) * hp.ssm_dt_rank;
    const int64_t dt_rank = hp.ssm_dt_rank;
    const int64_t conv_ch = 2 * key_w + val_w;
    const int opt = flags | m.TENSOR_FLAG_OPTIONAL;
    // All three projections are requested as optional, whatever the caller's flags say, because a
    // file needs only one of the layouts. The check after them decides whether enough was found.
    l.ssm_in = m.create_tensor(tn(a, LLM_TENSOR_SSM_IN, "weight", il), {n_embd, 2 * key_w + 2 * val_w}, opt);
    l.wqkv = m.create_tensor(tn(a, LLM_TENSOR_ATTN_QKV, "weight", il), {n_embd, conv_ch}, opt);
    l.attn_gate = m.create_tensor(tn(a, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, val_w}, opt);
    // Layers that the caller already marked as unused or optional may lack both layouts. For the
    // others a joined ssm_in is enough on its own, while wqkv counts only together with attn_gate.
    if (!(flags & (m.TENSOR_FLAG_UNUSED | m.TENSOR_FLAG_OPTIONAL)) && !(l.wqkv && l.attn_gate) && !l.ssm_in) {
        throw std::runtime_error(murel_format("%s: delta-net layer %d needs %s, or %s and %s", m.arch_name().c_str(),
                                              il, tn(a, LLM_TENSOR_SSM_IN, "weight", il).str().c_str(),
                                              tn(a, LLM_TENSOR_ATTN_QKV, "weight", il).str().c_str(),
                                              tn(a, LLM_TENSOR_ATTN_GATE, "weight", il).str().c_str()));
    }
    // From here on the caller's flags apply unchanged. The convolution has conv_ch channels, so it
    // covers queries, keys and values but not the gate's val_w columns.
    l.ssm_conv1d = m.create_tensor(tn(a, LLM_TENSOR_SSM_CONV1D, "weight", il), {int64_t(hp.ssm_d_conv), conv_ch}, flags);
    l.ssm_dt_b = m.create_tensor(tn(a, LLM_TENSOR_SSM_DT, "bias", il), {dt_rank}, flags);
    l.ssm_a = m.create_tensor(tn(a, LLM_TENSOR_SSM_A_NOSCAN, nullptr, il), {dt_rank}, flags);
    l.ssm_ba = m.create_tensor(tn(a, LLM_TENSOR_SSM_BA, "weight", il), {n_embd, 2 * dt_rank}, flags);
    l.ssm_norm = m.create_tensor(tn(a, LLM_TENSOR_SSM_NORM, "weight", il), {int64_t(hp.ssm_d_state)}, flags);
    l.ssm_out = m.create_tensor(tn(a, LLM_TENSOR_SSM_OUT, "weight", il), {val_w, n_embd}, flags);
}

}  // namespace

void murel_model_qwen3next::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    murel_hybrid::load_ssm_hparams(ml, hp);
    murel_hybrid::load_recurrent_flags(ml, hp);
    murel_hybrid::check_hybrid_hparams(hp, true);

    // n_layer() leaves out the next-token-prediction layers, which are numbered from n_layer() up
    // to n_layer_all. Other depths get type 0 and still load.
    type = hp.n_layer() == 48 ? 116 : 0;  // 80B.A3B
}

void murel_model_qwen3next::load_arch_tensors(murel_model_loader& loader) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The context sizes its logits by the hyper-parameter; files without the key give the vocabulary's size.
    if (hparams.n_vocab == 0) hparams.n_vocab = uint32_t(n_vocab);
    if (hp.n_expert == 0) throw std::runtime_error(arch_name() + " model cannot have zero experts");

    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_OPTIONAL);
    // Without a separate output matrix the head shares the token embedding, requested a second
    // time as a duplicate of a tensor that is already created.
    if (!output) {
        output = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, n_vocab}, TENSOR_FLAG_DUPLICATE);
    }

    // Layer 0 sets the expert width for the whole model. If no expert width is given, the total is
    // divided by the experts used per token: 5120 with 10 used experts gives 512.
    const int64_t n_ff_exp = hp.n_ff_exp(0) != 0 ? hp.n_ff_exp(0) : hp.n_ff(0) / hp.n_expert_used(0);
    // Main layers and next-token-prediction layers get separate flags, so one group can be treated
    // differently from the other when the file does not hold both.
    const int main_flags = nextn_tensor_flags(loader, LLM_TENSOR_ATTN_NORM).first;
    const int nextn_flags = nextn_tensor_flags(loader, LLM_TENSOR_ATTN_NORM).second;
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool nextn = i >= hp.n_layer();
        const int flags = nextn ? nextn_flags : main_flags;
        // Unlike the expert width above, the shared expert's fallback is taken from each layer's
        // own feed-forward length.
        const int64_t n_ff_shexp = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : hp.n_ff(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, flags);
        l.attn_post_norm = create_tensor(tn(arch, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il), {n_embd}, flags);
        // The layer kind decides only the mixing block. The two norms before it and the expert
        // block after it are requested for both kinds.
        if (hp.is_recr(i)) {
            create_delta_net(*this, l, il, flags);
        } else {
            murel_hybrid::create_gated_attn(*this, l, il, flags);
        }
        murel_hybrid::create_moe(*this, l, il, n_ff_exp, n_ff_shexp, flags);
        if (nextn) murel_hybrid::create_nextn(*this, l, il, n_vocab, flags);
    }
}
