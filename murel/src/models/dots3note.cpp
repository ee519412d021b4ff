// The dots3note decoder: latent attention whose full layers read only the
// cached positions a lightning indexer ranks highest and whose windowed
// layers have latent widths of their own, a sigmoid gate per head on the
// attention output, dense leading layers then routed and shared experts.
#include "archs-di.h"
#include "deepseek2.h"
#include "latent-attn.h"

#include "murel-graph-attn-inputs.h"
#include "murel-kv-cache-dsa.h"

using namespace murel_mq;

namespace {

// Latent width, key and value head sizes of layer il (the NextN layers take the windowed ones).
struct latent_dims {
    // dk counts the rotary values too: with dk 96 and 32 rotary values, 64 are left for the part
    // matched through the latent.
    int64_t L, dk, dv;
};

// Single source of the per-layer widths, used by the checks, the tensor shapes and the graph
// alike, so the three cannot drift apart. The index is compared with n_layer() first, so is_swa is
// not asked about a layer past the main stack.
latent_dims dims_of(const murel_hparams& hp, uint32_t il) {
    const bool full = il < hp.n_layer() && !hp.is_swa(il);
    if (full) return {hp.n_lora_kv, hp.n_embd_head_k_mla_impl, hp.n_embd_head_v_mla_impl};
    return {hp.n_lora_kv_swa, hp.n_embd_head_k_mla_swa, hp.n_embd_head_v_mla_swa};
}

}  // namespace

// Takes the base parameters for the layer, then replaces the frequency scale with the context's,
// whatever the base chose for il. The offset is zeroed because the graph splits the rotary values
// off before it rotates them.
murel_rope_params murel_model_dots3note::get_rope_params(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model_base::get_rope_params(cparams, il);
    rp.freq_scale = cparams.rope_freq_scale;
    // q_pe and k_pe hold the rotary part alone
    rp.rot_offset = 0;
    return rp;
}

// Resets the offset for the same reason as get_rope_params, but keeps the frequency scale that the
// parent returns.
murel_rope_params murel_model_dots3note::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    murel_rope_params rp = murel_model::get_rope_params_alt(cparams, il);
    rp.rot_offset = 0;
    return rp;
}

// Reads the settings first and validates them afterwards, since the checks compare values from
// different keys: latent widths, head sizes, layer flags and rotary counts. The tensor shapes and
// the graph rely on the relations established here.
void murel_model_dots3note::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    // This epsilon is a constant, unlike the RMS one above, which comes from the file.
    hp.f_norm_eps = 1e-6f;
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK_SWA, hp.n_lora_kv_swa);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, hp.n_embd_head_k_mla_swa);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, hp.n_embd_head_v_mla_swa);
    hp.swa_type = MUREL_SWA_TYPE_STANDARD;
    ml.get_key_u32(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_f32(LLM_KV_ROPE_FREQ_BASE_SWA, hp.rope_freq_base_train_swa);
    // The windowed layers have a frequency base of their own in the file but share the frequency
    // scale.
    hp.rope_freq_scale_train_swa = hp.rope_freq_scale_train;
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    murel_di::load_layer_flags(*this, ml, LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, true);
    type = hp.n_layer() == 46 ? size_label("288B.A19B") : 0;

    murel_di::require_window(*this);
    check_heads(*this, false);
    if (hp.indexer_n_head == 0 || hp.indexer_head_size == 0 || hp.indexer_top_k == 0) {
        refuse(*this, "indexer head count, key length and top-k must be > 0");
    }
    if (hp.n_lora_q == 0) refuse(*this, "the query latent width is 0");
    // Layer 0 sets the rotary count for the whole model. The loop below refuses a layer that
    // differs, which lets the loader and the graph use a single R.
    const uint32_t R = hp.n_rot(0);
    // The indexer rotates its own heads with the same count, so its head must hold at least R
    // values. The graph asserts this again.
    if (R > hp.indexer_head_size) {
        refuse(*this, murel_format("n_rot <= n_embd_indexer_head does not hold (%u, %u)", R, hp.indexer_head_size));
    }
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        const latent_dims d = dims_of(hp, il);
        if (hp.n_rot(il) != R) refuse(*this, murel_format("layer %u rotates %u values, layer 0 %u", il, hp.n_rot(il), R));
        // dk must exceed R, not merely equal it: the K expansion tensor is dk - R wide, and with
        // dk 64 and R 64 it would have no width at all.
        if (d.L == 0 || d.dk <= R || d.dv == 0) {
            refuse(*this, murel_format("layer %u: latent width %lld and head sizes %lld/%lld with %u rotary values", il,
                                       (long long)d.L, (long long)d.dk, (long long)d.dv, R));
        }
        // the K-only cache keeps one row a token: the latent, then the rotary part
        if (hp.n_head_kv(il) != 1 || int64_t(hp.n_embd_head_k(il)) != d.L + R) {
            // A latent width of 512 with 64 rotary values needs one KV head of 576; the file has
            // to state the sum, not the size of an expanded head.
            refuse(*this, murel_format("layer %u: the latent cache needs 1 KV head of %lld values, got %u of %u", il,
                                       (long long)(d.L + R), hp.n_head_kv(il), hp.n_embd_head_k(il)));
        }
        // every full layer runs the indexer
        if (!hp.is_swa(il) && !hp.is_indexer_full(il)) {
            // The graph builds an indexer for each layer that is not windowed, and its tensors are
            // loaded by the flag, so a mismatch would leave the graph with null tensors.
            refuse(*this, murel_format("full-attention layer %u has no indexer", il));
        }
    }
    // The gating function matters only if a layer lies past the dense lead, so a fully dense stack
    // may carry another value.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        if (gating < 1 || gating > 4) refuse(*this, murel_format("expert gating function %u is not one of 1 to 4", gating));
    }
}

// Declares the tensors of the main layers as required and those of the trailing NextN layers as
// optional and unused. The shapes come from dims_of, so a full and a windowed layer may have
// latent and head tensors of different sizes.
void murel_model_dots3note::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    if (!hp.is_mla()) throw std::runtime_error("DOTS3NOTE architecture requires MLA");
    const int64_t n = hp.n_embd, V = n_vocab(*this), R = hp.n_rot(0), Qr = hp.n_lora_q;
    const int64_t F = hp.n_ff(0), D_i = hp.indexer_head_size, H_i = hp.indexer_n_head, X = hp.n_expert;
    const int SKIP = TENSOR_FLAG_UNUSED | TENSOR_FLAG_OPTIONAL;
    create_embd_and_head(*this, true);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        const bool main = i < hp.n_layer();
        // One flag value serves the tensors common to both kinds of layer: 0 makes a missing
        // tensor an error in the main stack, SKIP lets it be absent after it.
        const int f = main ? 0 : SKIP;
        const latent_dims d = dims_of(hp, i);
        const int64_t H = hp.n_head(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n}, f);
        l.attn_q_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {Qr}, f);
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {d.L}, f);
        // This norm covers the R rotary key values alone; the latent has its own norm, d.L wide.
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {R}, f);
        l.wq_a = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n, Qr}, f);
        l.wq_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {Qr, H * d.dk}, f);
        // One projection yields both things the cache stores for a token, the latent in the first
        // d.L values and the rotary key in the last R.
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n, d.L + R}, f);
        // The first dimension is the head's side and the second the latent's, the reverse of wv_b.
        // It carries the query into the latent space, so cached latents serve directly as keys,
        // while wv_b expands latents into values.
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {d.dk - R, d.L, H}, f);
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {d.L, d.dv, H}, f);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {d.dv * H, n}, f);
        // One gate value per head, computed from the n values of the layer input.
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n, H}, f);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n}, f);
        if (main && hp.is_indexer_full(i)) {
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {D_i}, 0);
            l.indexer_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "bias", il), {D_i}, 0);
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n, H_i}, 0);
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {n, D_i}, 0);
            // The indexer query starts from the Qr-wide query latent that attention also uses, not
            // from the n-wide state.
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {Qr, D_i * H_i}, 0);
        }
        // Requiring a main layer sends the NextN layers to the other branch, although their index
        // is past the dense lead. There they ask for plain feed-forward tensors, which may be
        // absent.
        if (main && i >= hp.n_layer_dense_lead) {
            if (X == 0 || hp.n_expert_used(i) == 0) throw std::runtime_error("n_expert and n_expert_used must be > 0");
            // The shared experts form one block: with an expert width of 1024 and two shared
            // experts, S is 2048.
            const int64_t F_e = hp.n_ff_exp(0), S = F_e * hp.n_expert_shared;
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n, X}, 0);
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {X}, 0);
            create_experts(*this, l, il, F_e);
            l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n, S}, 0);
            l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n, S}, 0);
            l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {S, n}, 0);
        } else {
            l.ffn_gate = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE, "weight", il), {n, F}, f);
            l.ffn_up = create_tensor(tn(arch, LLM_TENSOR_FFN_UP, "weight", il), {n, F}, f);
            l.ffn_down = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN, "weight", il), {F, n}, f);
        }
        // The results are dropped because no layer field keeps them; the calls just declare the
        // names and shapes to the loader. The first tensor takes 2 * n inputs, the width of two
        // states side by side.
        if (!main) {
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il), {2 * n, n}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_ENORM, "weight", il), {n}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_HNORM, "weight", il), {n}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il), {n}, SKIP);
            create_tensor(tn(arch, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il), {n, V}, SKIP);
        }
    }
}

// Builds the layers one after another on the pre-norm pattern. A layer compresses its state into a
// query latent and a key/value latent, attends with the indexer or with the window, gates the
// heads, and then runs the dense or routed feed-forward block. Both attention kinds draw on one
// input object with a part for each.
struct murel_model_dots3note::graph : llm_graph_context {
    explicit graph(const llm_graph_params& params) : llm_graph_context(params) {
        const int64_t R = n_rot, D_i = hparams.indexer_head_size;
        OVRA_ASSERT(hparams.is_mla());
        OVRA_ASSERT(hparams.n_rot() <= uint32_t(D_i));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = build_inp_pos();
        llm_graph_input_attn_k_dsa_iswa* inp = build_inp_attn_k_dsa_iswa();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        for (int il = 0; il < int(n_layer); il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const uint32_t i = uint32_t(il);
            const bool full = !hparams.is_swa(i);
            const latent_dims d = dims_of(hparams, i);
            const int64_t H = hparams.n_head(i);
            // The scale uses the whole key head, rotary part included, although the product is
            // taken over latent rows: dk 256 gives 1/16.
            const float kq_scale = 1.0f / std::sqrt(float(d.dk));
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* x = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            ovra_tensor* qr = ovra_mul_mat(ctx0, l.wq_a, x);
            cb(qr, "qr", il);
            qr = build_norm(qr, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(qr, "qr", il);

            // The indexer runs on the normalised query latent and the normalised layer input, so
            // it must follow both. Its ranking is handed to the attention call below; windowed
            // layers have none and pass null.
            ovra_tensor* top =
                full ? murel_ds::build_indexer(*this, inp->inp_dsa.get(), l, qr, x, inp_pos, il) : nullptr;

            ovra_tensor* q = ovra_mul_mat(ctx0, l.wq_b, qr);
            cb(q, "q", il);
            const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx0, q, d.dk, R, H);
            cb(qp.nope, "q_nope", il);
            cb(qp.pe, "q_pe", il);
            // The width of c is d.L + R, and the split must follow the order in which wkv_a_mqa
            // lays the values out.
            ovra_tensor* c = ovra_mul_mat(ctx0, l.wkv_a_mqa, x);
            cb(c, "kv_cmpr_pe", il);
            const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx0, c, d.L, R);
            cb(kp.kv, "kv_cmpr", il);
            cb(kp.pe, "k_pe", il);
            // The rotary key part is normalised before it is rotated, while the rotary query part
            // is rotated as it is. The split parts are made contiguous first.
            ovra_tensor* k_pe = build_norm(ovra_cont(ctx0, kp.pe), l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k_pe, "k_pe", il);
            ovra_tensor* q_pe = build_rope(ovra_cont(ctx0, qp.pe), inp_pos, il);
            cb(q_pe, "q_pe", il);
            k_pe = build_rope(k_pe, inp_pos, il);
            cb(k_pe, "k_pe", il);
            ovra_tensor* kv_cmpr = build_norm(ovra_cont(ctx0, kp.kv), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(kv_cmpr, "kv_cmpr", il);

            // wk_b moves the unrotated query into the latent space, and the rotary query joins it.
            // The query then matches a cached row of latent plus rotary key, and keys need not be
            // expanded for past tokens.
            ovra_tensor* Q = murel_latent::build_latent_q(*this, qp.nope, q_pe, l.wk_b, il);
            // Keys and values both start from the normalised latent, which is why one cached row
            // can serve both; wv_b goes to the attention call to do the value expansion.
            const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(*this, kv_cmpr, k_pe, il);
            ovra_tensor* K = kvs.k;
            ovra_tensor* kv = kvs.v;
            // The output projection is passed as null on both paths, because the gate has to act
            // on the separate heads before wo mixes them.
            ovra_tensor* cur = full ? build_attn_k_dsa(inp->inp_dsa.get(), nullptr, nullptr, nullptr, Q, K, kv,
                                                       nullptr, nullptr, l.wv_b, top, kq_scale, il)
                                    : build_attn_k(inp->inp_swa.get(), nullptr, nullptr, nullptr, Q, K, kv, nullptr,
                                                   nullptr, l.wv_b, kq_scale, il);
            cb(cur, "attn_out", il);

            // The gate reads the normalised layer input, not the attention result, and the sigmoid
            // keeps its factors between 0 and 1.
            ovra_tensor* g = build_lora_mm(l.attn_gate, x);
            cb(g, "attn_gate", il);
            g = ovra_sigmoid(ctx0, g);
            cb(g, "attn_gate_sigmoid", il);
            // The gate has size 1 in the first dimension and is broadcast over the dv values of a
            // head. With dv 128 and 32 heads, a token's 32 gate values scale 4096 attention
            // values, 128 each.
            cur = ovra_mul(ctx0, ovra_reshape_3d(ctx0, cur, d.dv, H, n_tokens), ovra_reshape_3d(ctx0, g, 1, H, n_tokens));
            cb(cur, "attn_gated", il);
            cur = ovra_reshape_2d(ctx0, cur, d.dv * H, n_tokens);
            cur = build_lora_mm(l.wo, cur, l.wo_s);
            cb(cur, "attn_output", il);
            // After the last attention block just the rows that produce output are needed. The
            // residual must be cut with the same ids, or the addition below would see different
            // row counts; the final feed-forward block then works on the smaller set.
            if (il == n_layer - 1) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            cur = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The same test against the dense lead decides which tensors were loaded, so the two
            // conditions have to change together.
            if (i < hparams.n_layer_dense_lead) {
                cur = build_ffn(cur, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                                 hparams.expert_weights_norm, hparams.expert_weights_scale,
                                                 hparams.expert_gating_func, il);
                cb(moe, "ffn_moe_out", il);
                // The shared expert reads the same normalised input as the routed ones, and its
                // result is added without passing through the gating or the expert scale.
                ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                            l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                            LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                cur = ovra_add(ctx0, moe, sh);
            }
            cb(cur, "ffn_out", il);
            // The residual added here is ffn_inp, the state after attention, and the control
            // vector is applied to the sum before the next layer sees it.
            inpL = build_cvec(ovra_add(ctx0, cur, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embedding result is taken after the final norm and before the output matrix.
        res->t_embd = cur;
        cur = ovra_mul_mat(ctx0, model.output, cur);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }
};

void murel_model_dots3note::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
