// The exaone-moe decoder: per-head Q/K norms over the full/sliding-window
// cache pair (every fourth layer full attention without rotation), dense
// leading layers, then routed experts with a shared expert.
#include "archs-di.h"

using namespace murel_mq;

// Loads and builds a decoder that alternates windowed and full attention and switches from dense
// to routed blocks after a lead. The metadata stage settles window flags, rotary flags and routing
// values, in an order where defaults come before the keys that may replace them. The tensor stage
// walks n_layer_all layers, but those from n_layer() on are named with skip flags. The graph stage
// turns the stored settings into trunk options and uses the cache pair for the two attention
// kinds.
void murel_model_exaone_moe::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    hp.n_swa = 128;
    murel_di::load_swa_layers(*this, ml, 4, false);
    // The rotary flag copies the window flag, so a full-attention layer gets no rotation. The copy
    // has to follow load_swa_layers, which sets the flags.
    for (uint32_t i = 0; i < hp.n_layer_all; i++) hp.rope_pattern[i] = hp.swa_layers[i];
    // Windowed layers start from the full-attention rotary values. The optional key read later
    // replaces just the base, so a file without it uses one base for both kinds; copying after
    // that read would discard the file's value.
    hp.rope_freq_base_train_swa = hp.rope_freq_base_train;
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared, false);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    murel_di::load_routing_keys(*this, ml, true);
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa, false);
    murel_di::require_window(*this);
    check_heads(*this, false);
    check_head_sizes(*this, true);
    switch (hp.n_layer()) {
        case 32: type = size_label("30B.A3B"); break;
        case 48: type = size_label("235B.A22B"); break;
        default: type = 0;
    }
}

void murel_model_exaone_moe::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), V = n_vocab(*this);
    const int64_t n_q = d * hp.n_head(0), n_kv = d * hp.n_head_kv(0);
    // Optional is combined with unused so that a file which leaves these tensors out still loads.
    const int SKIP = TENSOR_FLAG_UNUSED | TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        // the trailing next-token-prediction layers are counted but not loaded
        const bool nextn = i >= hp.n_layer();
        const int f = nextn ? SKIP : 0;
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, f);
        create_tensor_qkv(l, il, n_embd, n_q, n_kv, n_kv, f);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {n_q, n_embd}, f);
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, f);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, f);
        if (!nextn) {
            // One factor per rotated pair, so 128 rotary dimensions need 64 entries. Layer 0 asks
            // for the tensor first and later layers ask for the same one again, hence the
            // duplicate flag.
            l.rope_freqs = create_tensor(tn(arch, LLM_TENSOR_ROPE_FREQS, "weight", il), {int64_t(hp.n_rot(0) / 2)},
                                         TENSOR_FLAG_OPTIONAL | (i != 0 ? TENSOR_FLAG_DUPLICATE : 0));
        }
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, f);
        // Trailing layers take the dense names with skip flags, so the routed branch sees just the
        // decoding layers past the dense lead.
        if (nextn || i < hp.n_layer_dense_lead) {
            const int64_t ff = hp.n_ff(0);
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n_embd, ff}, f);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n_embd, ff}, f);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {ff, n_embd}, f);
        } else {
            const int64_t f_e = hp.n_ff_exp(0);
            // A shared width of 0 falls back to the routed expert width: with 2048 per expert and
            // no shared value, the shared expert is 2048 wide too.
            murel_di::create_routed(*this, l, il, f_e, false, hp.n_ff_shexp != 0 ? int64_t(hp.n_ff_shexp) : f_e);
        }
        if (nextn) {
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n_embd, n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n_embd}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), {n_embd, V}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il), {n_embd, V}, SKIP);
        }
    }
}

struct murel_model_exaone_moe::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        OVRA_ASSERT(n_embd_head_k == hparams.n_embd_head_v());
        OVRA_ASSERT(n_embd_head_k == n_rot);
        murel_di::prenorm_opts o;
        o.attn = murel_di::prenorm_opts::kv_iswa;
        o.qk_norm = true;
        o.attn_out_name = "attn_out";
        // Gating function, weight normalisation and scale are taken from hparams and not fixed
        // here, so the graph follows what was loaded.
        o.gating = hparams.expert_gating_func;
        o.norm_w = hparams.expert_weights_norm;
        o.w_scale = hparams.expert_weights_scale;
        output_head(*this, murel_di::prenorm_trunk(*this, o));
    }
};

void murel_model_exaone_moe::build_arch_graph(const llm_graph_params& params) const {
    build_graph_with<graph>(params);
}
