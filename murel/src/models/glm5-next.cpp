// glm5-next: KDA linear-attention layers beside rotation-free absorbed latent
// attention whose cells a pooled-key indexer selects (full-indexer layers
// compute the selection, shared ones reuse it), on four hyper-connection
// streams; dense SwiGLU lead layers, then routed experts with a shared
// expert, all clamped by the file's limits. One NextN block runs as the MTP graph.
#include "archs-ag4.h"
#include "delta-net-base.h"
#include "hyper-connections.h"
#include "kpool-indexer.h"
#include "latent-attn.h"
#include "models.h"

#include <cmath>
#include <limits>

using namespace murel_mq;

namespace {

// The indexer key norm's epsilon when the file gives none.
constexpr float INDEXER_NORM_EPS = 1e-6f;
// q and k of the KDA layers are L2-normed with this epsilon.
constexpr float KDA_L2_EPS = 1e-6f;

}  // namespace

// Reads the keys, sets each default before the optional read that may replace it, and refuses
// values the graphs can't run. Several later steps use fields set earlier: the layer kinds must be
// known before the attention checks, and the pool size before the top-k test.
void murel_model_glm5_next::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    hp.f_norm_eps = INDEXER_NORM_EPS;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_SSM_CONV_KERNEL, hp.ssm_d_conv);
    ml.get_key_u32(LLM_KV_KDA_HEAD_DIM, hp.n_embd_head_kda);
    // Minus infinity means no lower bound, so the gate is limited only when the file gives a
    // value.
    hp.kda_gate_lower_bound = -std::numeric_limits<float>::infinity();
    ml.get_key_f32(LLM_KV_KDA_GATE_LOWER_BOUND, hp.kda_gate_lower_bound, false);
    // Attention uses the cached latent vector as its values too and widens it afterwards, so the
    // value width is the KV latent rank and not the width of a finished value head.
    hp.n_embd_head_v_impl = hp.n_lora_kv;
    // The KV head count decides the layer kind: 0 marks a recurrent KDA layer and any other count
    // an attention layer. Counts of 0, 0, 0, 1 give flags 1, 1, 1, 0. Later checks, the tensor
    // loader and the graph branch on is_recr, so this has to come before them.
    for (uint32_t il = 0; il < hp.n_layer_all; il++) hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0 ? 1 : 0;
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // Zero stands for an absent key and maps to sigmoid, as does a stored 0.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = gating == 0 ? LLM_EXPERT_GATING_FUNC_SIGMOID : int32_t(gating);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    // The copy makes the routed experts' limits the default for the shared expert. It has to stay
    // between the two reads: earlier it would copy unread values, later it would overwrite the
    // file's own.
    hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
    hp.indexer_kpool_select_tail = true;
    ml.get_key_bool(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, hp.indexer_kpool_select_tail, false);
    // The selection is made in whole pools, so top_k must be a multiple of the pool size: a pool
    // of 4 with top_k 2048 means 512 pools, while 2050 is refused. Testing kpool > 1 first also
    // keeps a pool size of 0 from reaching the modulo. A top_k of 0 passes here and is caught
    // further down.
    if (!(hp.indexer_kpool > 1 && hp.indexer_top_k % hp.indexer_kpool == 0)) {
        refuse(*this, murel_format("hparams.indexer_kpool > 1 && hparams.indexer_top_k %% hparams.indexer_kpool == 0 "
                                   "does not hold (kpool %u, top_k %u)",
                                   hp.indexer_kpool, hp.indexer_top_k));
    }
    // without the tail a token sees only completed pools: the first tokens of every sequence would see no cell
    if (!hp.indexer_kpool_select_tail) {
        refuse(*this, "attention.indexer.kpool_select_tail false leaves the first tokens of a sequence no cell to "
                      "attend");
    }
    // Each layer counts as full unless the file's array says otherwise, so the fill must precede
    // the read.
    hp.indexer_types.fill(1);
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iterations);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    // The tensor shapes and the graph take the stream count from this field, but only four streams
    // are accepted.
    if (hp.dsv4_hc_mult != 4) refuse(*this, "mHC with hc_mult != 4 is not supported");
    type = hp.n_layer() == 45 ? size_label("320B.A18B") : 0;

    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    require_eps(*this, hp.f_norm_eps, "the indexer key norm epsilon");
    require_eps(*this, hp.hc_eps, "the hyper-connection epsilon");
    // Attention here is built without any rotation, so a file that asks for rotated dimensions
    // would be computed wrongly.
    if (hp.n_rot(0) != 0) refuse(*this, "GLM5-Next MLA is nope-only: rope.dimension_count must be 0");
    if (hp.ssm_d_conv == 0) refuse(*this, "ssm.conv_kernel must be at least 1");
    if (hp.n_embd_head_kda == 0) refuse(*this, "kda.head_dim must be at least 1");
    // a full selection needs pools to pick and keys to score them with
    if (hp.indexer_top_k == 0 || hp.indexer_n_head == 0 || hp.indexer_head_size == 0) {
        refuse(*this, murel_format("the indexer needs a top-k, heads and a key length above 0, got %u, %u and %u",
                                   hp.indexer_top_k, hp.indexer_n_head, hp.indexer_head_size));
    }
    check_heads(*this, false, true);
    // a shared-indexer layer reuses the selection of the attention layer before it
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        // KDA layers neither compute nor use a selection, so they are passed over. If layers 0 to
        // 2 are recurrent, layer 3 is the one that must be full.
        if (hp.is_recr(il)) continue;
        if (!hp.is_indexer_full(il)) {
            refuse(*this, murel_format("shared indexer layer must follow a full indexer layer: attention layer %u is "
                                       "the first and is not a full one",
                                       il));
        }
        // Only the first attention layer needs the test: once it is full, each later shared layer
        // has a selection to reuse.
        break;
    }
    for (uint32_t il = 0; il < hp.n_layer_all; il++) {
        // The cache holds one compressed vector per cell, shared by all query heads, hence one KV
        // head exactly as wide as the latent rank. The loop runs to n_layer_all, so the NextN
        // layer is held to the same rule.
        if (!hp.is_recr(il) && (hp.n_head_kv(il) != 1 || hp.n_embd_head_k(il) != hp.n_lora_kv)) {
            refuse(*this, murel_format("layer %u: the latent cache needs 1 KV head of %u values, got %u of %u", il,
                                       hp.n_lora_kv, hp.n_head_kv(il), hp.n_embd_head_k(il)));
        }
    }
    check_gating(*this);
    // Skipped when the dense lead covers all layers, as no expert is used then.
    if (hp.n_layer_dense_lead < hp.n_layer_all) check_experts(*this, "");
    // Rejects NaN as well as both infinities, either of which would spread through each routed
    // layer's output.
    if (!std::isfinite(hp.expert_weights_scale)) refuse(*this, "the expert weight scale must be finite");
}

// Creates the tensors of all layers, with the shape set chosen by two independent questions:
// recurrent or attention, and dense or routed. Those that have no field in murel_layer go into
// ext, under the same layer index.
void murel_model_glm5_next::load_arch_tensors(murel_model_loader& ml) {
    const murel_hparams& hp = hparams;
    // C is the full KDA width, heads times head size: 32 heads of 64 give 2048.
    const int64_t n = hp.n_embd, H = hp.n_head(0), S = hp.n_embd_head_kda, C = H * S, K = hp.ssm_d_conv;
    const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla(), L = hp.n_lora_kv, rq = hp.n_lora_q;
    // With the four streams that loading insists on, mix is 4 * (4 + 2) = 24 coefficients per
    // token.
    const int64_t hc = hp.dsv4_hc_mult, mix = hc * (hc + 2), c = hp.indexer_head_size, X = hp.n_expert;
    const int OPT = TENSOR_FLAG_OPTIONAL;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n, n_vocab(*this)}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n, n_vocab(*this)}, 0);
    // Gives each layer, NextN included, a fresh entry, so that ext[i] and layers[i] can be indexed
    // together here and in the graph.
    ext.assign(hp.n_layer_all, layer_ext());
    const std::pair<int, int> flags = nextn_tensor_flags(ml, LLM_TENSOR_ATTN_NORM);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        layer_ext& e = ext[i];
        const int il = int(i);
        const bool main = i < hp.n_layer();
        // Main and NextN layers take separate flag sets, so one group can be treated differently
        // from the other in the same loop.
        const int F = main ? flags.first : flags.second;
        auto t = [&](murel_tensor_id id, std::initializer_list<int64_t> ne, int fl, const char* sfx = "weight") {
            return create_tensor(tn(arch, id, sfx, il), ne, fl);
        };
        l.attn_norm = t(LLM_TENSOR_ATTN_NORM, {n}, F);
        l.ffn_norm = t(LLM_TENSOR_FFN_NORM, {n}, F);
        // The NextN block runs on a single stream, so it has no hyper-connection tensors to load.
        if (main) {
            e.hc_attn_fn = t(LLM_TENSOR_HC_ATTN_FN, {n * hc, mix}, F);
            e.hc_attn_base = t(LLM_TENSOR_HC_ATTN_BASE, {mix}, F);
            e.hc_attn_scale = t(LLM_TENSOR_HC_ATTN_SCALE, {3}, F);
            e.hc_ffn_fn = t(LLM_TENSOR_HC_FFN_FN, {n * hc, mix}, F);
            e.hc_ffn_base = t(LLM_TENSOR_HC_FFN_BASE, {mix}, F);
            e.hc_ffn_scale = t(LLM_TENSOR_HC_FFN_SCALE, {3}, F);
        }
        if (hp.is_recr(i)) {
            for (auto p : {std::make_pair(LLM_TENSOR_SSM_CONV1D_Q, &l.ssm_conv1d_q),
                           std::make_pair(LLM_TENSOR_SSM_CONV1D_K, &l.ssm_conv1d_k),
                           std::make_pair(LLM_TENSOR_SSM_CONV1D_V, &l.ssm_conv1d_v)}) {
                *p.second = t(p.first, {K, 1, C, 1}, F | OPT);
                // The convolution kernels may be stored with four dimensions or three. The first
                // try is optional so that a mismatch is not fatal, and the second falls back to
                // the layer's own flags.
                if (!*p.second) *p.second = t(p.first, {K, 1, C}, F);
            }
            create_tensor_qkv(l, il, n, C, C, C, F);
            // the short convolutions read the three projections one by one
            if (l.wqkv) {
                refuse(*this, murel_format("KDA layer %d stores a fused attn_qkv; it needs attn_q, attn_k and attn_v",
                                           il));
            }
            l.ssm_f_a = t(LLM_TENSOR_SSM_F_A, {n, S}, F);
            l.ssm_f_b = t(LLM_TENSOR_SSM_F_B, {S, C}, F);
            l.ssm_beta = t(LLM_TENSOR_SSM_BETA, {n, H}, F);
            // The null suffix asks for the bare tensor name, unlike the weight and bias tensors
            // around it.
            l.ssm_a = t(LLM_TENSOR_SSM_A, {H}, F, nullptr);
            l.ssm_dt_b = t(LLM_TENSOR_SSM_DT, {C}, F, "bias");
            l.ssm_g_a = t(LLM_TENSOR_SSM_G_A, {n, S}, F);
            l.ssm_g_b = t(LLM_TENSOR_SSM_G_B, {S, C}, F);
            l.ssm_norm = t(LLM_TENSOR_SSM_NORM, {S}, F);
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {C, n}, F);
        } else {
            l.attn_q_a_norm = t(LLM_TENSOR_ATTN_Q_A_NORM, {rq}, F);
            l.attn_kv_a_norm = t(LLM_TENSOR_ATTN_KV_A_NORM, {L}, F);
            l.wq_a = t(LLM_TENSOR_ATTN_Q_A, {n, rq}, F);
            l.wq_b = t(LLM_TENSOR_ATTN_Q_B, {rq, d_k * H}, F);
            l.wkv_a_mqa = t(LLM_TENSOR_ATTN_KV_A_MQA, {n, L}, F);
            // Holds one matrix per head between the d_k-wide query space and the L-wide latent
            // space. It is applied to the query, so keys are never expanded from the cache.
            l.wk_b = t(LLM_TENSOR_ATTN_K_B, {d_k, L, H}, F);
            l.wv_b = t(LLM_TENSOR_ATTN_V_B, {L, d_v, H}, F);
            l.wo = t(LLM_TENSOR_ATTN_OUTPUT, {d_v * H, n}, F);
            // The indexer may be missing only on a shared main layer. A NextN layer keeps the
            // strict flags because attention always computes a fresh selection there, whatever
            // indexer_types says.
            const int FI = main && !hp.is_indexer_full(i) ? F | OPT : F;
            l.indexer_k_norm = t(LLM_TENSOR_INDEXER_K_NORM, {c}, FI);
            l.indexer_k_norm_b = t(LLM_TENSOR_INDEXER_K_NORM, {c}, FI, "bias");
            l.indexer_proj = t(LLM_TENSOR_INDEXER_PROJ, {n, int64_t(hp.indexer_n_head)}, FI);
            l.indexer_k = t(LLM_TENSOR_INDEXER_ATTN_K, {n, c}, FI);
            // The input width is rq, not n: the indexer's queries are made from the compressed
            // query latent that attention has already computed.
            l.indexer_q = t(LLM_TENSOR_INDEXER_ATTN_Q_B, {rq, c * hp.indexer_n_head}, FI);
            e.idx_gate = t(LLM_TENSOR_INDEXER_COMPRESSOR_GATE, {n, c}, FI);
            e.idx_ape = t(LLM_TENSOR_INDEXER_COMPRESSOR_APE, {c, int64_t(hp.indexer_kpool)}, FI);
        }
        // Lead layers all take the width of entry 0, whereas routed layers below look up their own
        // expert width.
        if (i < hp.n_layer_dense_lead) {
            l.ffn_gate = t(LLM_TENSOR_FFN_GATE, {n, hp.n_ff(0)}, F);
            l.ffn_down = t(LLM_TENSOR_FFN_DOWN, {hp.n_ff(0), n}, F);
            l.ffn_up = t(LLM_TENSOR_FFN_UP, {n, hp.n_ff(0)}, F);
        } else {
            const int64_t f = hp.n_ff_exp(i), sh = f * hp.n_expert_shared;
            // Creating this tensor only for routed layers matters beyond loading: build_ffn_block
            // takes a null ffn_gate_inp as the sign of a dense layer.
            l.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, {n, X}, F);
            l.ffn_exp_probs_b = t(LLM_TENSOR_EXP_PROBS_B, {X}, F, "bias");
            l.ffn_gate_exps = t(LLM_TENSOR_FFN_GATE_EXPS, {n, f, X}, F);
            l.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, {f, n, X}, F);
            l.ffn_up_exps = t(LLM_TENSOR_FFN_UP_EXPS, {n, f, X}, F);
            l.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, {n, sh}, F);
            l.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, {sh, n}, F);
            l.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, {n, sh}, F);
        }
        if (!main) murel_hybrid::create_nextn(*this, l, il, n_vocab(*this), F);
    }
}

// Holds the building blocks that both graphs use, and builds the main graph itself when asked to.
struct murel_model_glm5_next::graph : llm_build_delta_net_base {
    // The same model under its own type, needed to reach ext.
    const murel_model_glm5_next& m;
    hc_config hc;

    // With main false the constructor only prepares the settings, which lets graph_mtp reuse the
    // helpers without building the main layers. The cast relies on this graph being built for a
    // glm5-next model only.
    explicit graph(const llm_graph_params& params, bool main = true)
        : llm_build_delta_net_base(params), m(static_cast<const murel_model_glm5_next&>(model)) {
        hc.n_embd = n_embd;
        hc.hc = hparams.dsv4_hc_mult;
        hc.eps = hparams.hc_eps;
        hc.rms_eps = hparams.f_norm_rms_eps;
        hc.magnitude = 2.0f;
        hc.f32 = true;
        hc.fusable = true;
        hc.sinkhorn_iters = hparams.hc_sinkhorn_iterations;
        if (main) build_main();
    }

    // Called once per graph; the returned input is then passed to each attention layer, so all of
    // them work from the same pool layout.
    murel_kpool::llm_graph_input_kpool* build_inp_kpool() const {
        murel_kpool::kpool_input_opts o;
        o.top_k = hparams.indexer_top_k;
        o.select_tail = hparams.indexer_kpool_select_tail;
        return murel_kpool::build_inp_kpool(*this, mctx, hparams.indexer_kpool, o);
    }

    // The selection mask [n_kv, n_tokens] of an indexer layer over the normed input x and the query latent.
    ovra_tensor* build_kpool_indexer(ovra_tensor* x, ovra_tensor* q_resid, const murel_layer& l,
                                     const murel_kpool::llm_graph_input_kpool* kp, int il) const {
        // Gathers the indexer's weights from two places: most are in the layer itself, while the
        // gate and ape tensors are in ext at the same index.
        murel_kpool::kpool_indexer_weights w;
        w.attn_q_b = l.indexer_q;
        w.attn_k = l.indexer_k;
        w.k_norm = l.indexer_k_norm;
        w.k_norm_b = l.indexer_k_norm_b;
        w.gate = m.ext[size_t(il)].idx_gate;
        w.ape = m.ext[size_t(il)].idx_ape;
        w.proj = l.indexer_proj;
        return murel_kpool::build_kpool_indexer(*this, x, q_resid, w, kp, il);
    }

    // Absorbed latent attention without rotation over the selected cells; *sel
    // is the selection this layer used (computed here on indexer layers).
    ovra_tensor* build_attn_mla_sel(ovra_tensor* x, const murel_layer& l, llm_graph_input_attn_k* inp,
                                    const murel_kpool::llm_graph_input_kpool* kp, ovra_tensor** sel, int il) const {
        const murel_hparams& hp = hparams;
        const int64_t H = n_head, d_k = hp.n_embd_head_k_mla(), L = hp.n_lora_kv, T = n_tokens;
        // The scale uses d_k and not the latent width L, although Q and K meet in latent space.
        // Moving the key matrix over to the query leaves each score equal to the product of
        // d_k-wide vectors. A d_k of 256 gives 0.0625.
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        // This latent has two users: it is expanded into the attention query and also feeds the
        // indexer's queries.
        ovra_tensor* q_resid = build_norm(ovra_mul_mat(ctx0, l.wq_a, x), l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(q_resid, "q_resid", il);
        ovra_tensor* q = ovra_reshape_3d(ctx0, ovra_mul_mat(ctx0, l.wq_b, q_resid), d_k, H, T);
        // The norm is applied before caching, so cells read back later need no further treatment.
        ovra_tensor* kv = build_norm(ovra_mul_mat(ctx0, l.wkv_a_mqa, x), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        kv = ovra_reshape_3d(ctx0, kv, L, 1, T);
        cb(kv, "kv_cmpr", il);
        // Brings each head's query from d_k to L values, so it can be multiplied with the cached
        // latents directly.
        ovra_tensor* q_abs = murel_latent::build_latent_q(*this, q, nullptr, l.wk_b, il);
        cb(q_abs, "q_absorbed", il);
        // Covers the visible cells, with the cell count in dimension 2 and the streams in
        // dimension 3. The selection mask has to agree with both.
        ovra_tensor* k = inp->mctx->get_k(ctx0, il);
        const int64_t n_kv = k->ne[2], n_stream = k->ne[3];
        // Layers past the main ones always compute a selection. Shared layers skip this and keep
        // what *sel holds from the last full layer.
        if (il >= int(n_layer) || hp.is_indexer_full(uint32_t(il))) {
            ovra_tensor* s = build_kpool_indexer(x, q_resid, l, kp, il);
            // The mask needs one row per cell and a token count that splits evenly over the
            // streams, since it is reshaped next: 12 tokens over 3 streams become 4 columns in
            // each.
            if (!(s->ne[0] == n_kv && s->ne[1] % n_stream == 0)) {
                OVRA_ABORT("OVRA_ASSERT(sel->ne[0] == k->ne[2] && sel->ne[1] %% n_stream == 0) failed");
            }
            *sel = ovra_reshape_4d(ctx0, s, n_kv, s->ne[1] / n_stream, 1, n_stream);
        }
        // the load refuses a shared layer with no indexer layer before it
        OVRA_ASSERT(*sel != nullptr && "shared indexer layer must follow a full indexer layer");
        ovra_build_forward_expand(gf, q_abs);
        ovra_build_forward_expand(gf, kv);
        // Added to the graph before the attention nodes, so the cells of this batch are written
        // before attention reads them. Without this order a token could miss its own entry and
        // those of its neighbours in the batch.
        ovra_build_forward_expand(gf, inp->mctx->cpy_k(ctx0, kv, inp->k_idxs, il));
        cb(*sel, "kq_mask_dsa", il);
        // The values are a view of the same cache memory as the keys, so nothing is stored twice.
        // wv_b, passed to the attention call, expands the latent result to the value width.
        ovra_tensor* v = ovra_view_4d(ctx0, k, L, k->ne[1], k->ne[2], k->ne[3], k->nb[1], k->nb[2], k->nb[3], 0);
        // The selection takes the place of the usual attention mask, so cells it leaves out add
        // nothing to the result.
        ovra_tensor* a = build_attn_mha(q_abs, k, v, nullptr, *sel, nullptr, nullptr, l.wv_b, kp->n_sel, kq_scale, il);
        cb(a, "kqv_out", il);
        ovra_tensor* out = ovra_mul_mat(ctx0, l.wo, a);
        cb(out, "attn_out", il);
        return out;
    }

    // Routed experts plus the shared expert, or the dense block of a lead layer.
    ovra_tensor* build_ffn_block(ovra_tensor* cur, const murel_layer& l, int il, const char* prefix = "") const {
        const murel_hparams& hp = hparams;
        const std::string p(prefix);
        // Decides by the tensor and not by the layer index, so the same function serves main and
        // NextN layers.
        if (!l.ffn_gate_inp) {
            return build_ffn(cur, l.ffn_up, nullptr, nullptr, l.ffn_gate, nullptr, nullptr, l.ffn_down, nullptr,
                             nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        ovra_tensor* moe = build_moe_ffn(cur, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                         l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                         hp.expert_weights_norm, hp.expert_weights_scale, hp.expert_gating_func, il);
        cb(moe, (p + "ffn_moe_out").c_str(), il);
        // The shared expert reads the same input as the routed ones, and its output is added to
        // theirs.
        ovra_tensor* sh = build_ffn(cur, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr, nullptr,
                                    l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, (p + "ffn_shexp").c_str(), il);
        return ovra_add(ctx0, moe, sh);
    }

    void build_main() {
        require_main_layers(m);
        const murel_hparams& hp = hparams;
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        cb(inpL, "inp_embd", -1);
        // One input object covers both kinds of memory: KDA layers take its recurrent part and
        // attention layers its attention part.
        llm_graph_input_mem_hybrid_k* inp = build_inp_mem_hybrid_k();
        murel_kpool::llm_graph_input_kpool* kp = build_inp_kpool();
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
        OVRA_ASSERT(n_seqs != 0);
        // the hybrid memory splits equally; anything else is refused, not computed
        if (!ubatch.equal_seqs()) throw std::runtime_error("ubatch.equal_seqs()");
        // The recurrent layers treat the batch as a rectangle of sequences by tokens: 3 sequences
        // of 8 tokens must make exactly 24.
        OVRA_ASSERT(int64_t(ubatch.n_tokens) == n_seq_tokens * n_seqs);
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
        const int64_t S = hp.n_embd_head_kda, H = n_head;

        // From here on X carries all four streams. Each half-layer mixes them down to one, works
        // on that, and writes the result back to all.
        ovra_tensor* X = hc_enter(*this, hc, inpL);
        // Declared outside the loop so that a selection outlives its layer: a shared layer finds
        // the one left by the nearest full layer before it, even with KDA layers in between.
        ovra_tensor* sel = nullptr;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const layer_ext& e = m.ext[size_t(il)];
            // One set of coefficients serves a whole half-layer: pre collapses the streams, while
            // post and comb write the result back. They are derived from X as it is before the
            // update.
            hc_mix a = hc_mix_coeffs(*this, hc, X, e.hc_attn_fn, e.hc_attn_scale, e.hc_attn_base, il);
            ovra_tensor* x = hc_collapse(*this, hc, X, a.pre, il);
            cb(x, "hc_attn_pre", il);
            ovra_tensor* cur = build_norm(x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);
            ovra_build_forward_expand(gf, cur);
            if (hp.is_recr(uint32_t(il))) {
                kda_mixer_opts ko;
                ko.l2_sum_eps = KDA_L2_EPS;
                // The mixer needs the sequence count and length separately, because each sequence
                // carries its own recurrent state.
                cur = build_kda_mixer(cur, l, inp->get_recr(), hp.ssm_d_conv, S, H, S * H, n_seq_tokens, n_seqs, il,
                                      ko);
            } else {
                cur = build_attn_mla_sel(cur, l, inp->get_attn(), kp, &sel, il);
            }
            // Takes the old X along with the new output, so the earlier content of the streams is
            // carried on. This plays the part of the residual addition.
            X = hc_write(*this, hc, cur, X, a.post, il, a.comb);
            cb(X, "hc_attn_post", il);
            // Computed afresh, since X has changed: the attention half's coefficients belong to
            // the earlier streams.
            hc_mix f = hc_mix_coeffs(*this, hc, X, e.hc_ffn_fn, e.hc_ffn_scale, e.hc_ffn_base, il);
            x = hc_collapse(*this, hc, X, f.pre, il);
            cb(x, "hc_ffn_pre", il);
            cur = build_norm(x, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            cur = build_ffn_block(cur, l, il);
            cb(cur, "ffn_out", il);
            X = build_cvec(hc_write(*this, hc, cur, X, f.post, il, f.comb), il);
            cb(X, "l_out", il);
        }
        // Rows without output are dropped only after the last layer and in all streams at once. In
        // unmasked mode they stay, and the ids are handed to the output norm step.
        if (!nextn_unmasked && inp_out_ids) X = hc_get_rows(*this, hc, X, inp_out_ids);
        // Averages the four streams into the single hidden state that the output norm and head
        // expect.
        ovra_tensor* head = hc_mean(*this, X);
        cb(head, "hc_head", -1);
        ovra_tensor* h = build_nextn_output_norm(head, model.output_norm, LLM_NORM_RMS, inp_out_ids, nextn_unmasked);
        ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, h);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// The NextN block on one stream: the next token's embedding and the main
// model's hidden state projected together, one indexed attention layer (always
// a full indexer) and the expert block.
struct murel_model_glm5_next::graph_mtp : graph {
    // Passes false to the base so that only its settings are prepared, then checks the block's
    // requirements before creating any input. The rest is a plain pre-norm layer with ordinary
    // residual additions and no streams.
    explicit graph_mtp(const llm_graph_params& params) : graph(params, false) {
        const murel_hparams& hp = hparams;
        const auto require = [](bool ok, const char* what) {
            if (!ok) throw std::runtime_error(what);
        };
        require(hp.n_layer_nextn > 0, "GLM5-Next MTP requires n_layer_nextn > 0");
        require(hp.n_layer_nextn == 1, "GLM5-Next MTP currently supports a single NextN block");
        const int off = cparams.nextn_layer_offset;
        // Together with the single-block rule above, this leaves 0 as the one valid offset.
        require(off >= 0 && off < int(hp.n_layer_nextn), "nextn_layer_offset out of range [0, n_layer_nextn)");
        // NextN layers are stored right after the main ones: with 45 main layers the block is
        // layer 45.
        const int il = int(n_layer) + off;
        const murel_layer& l = model.layers[size_t(il)];
        require(l.nextn.eh_proj && l.nextn.enorm && l.nextn.hnorm,
                "GLM5-Next MTP block is missing - load the model with MTP enabled");
        require(hp.n_embd_out() == uint32_t(n_embd), "GLM5-Next MTP hidden width mismatch");
        // The block may bring its own norm and head. If it lacks one, the main model's takes its
        // place.
        ovra_tensor* head_norm = l.nextn.shared_head_norm ? l.nextn.shared_head_norm : model.output_norm;
        require(head_norm != nullptr, "GLM5-Next MTP: missing both nextn.shared_head_norm and output_norm");
        ovra_tensor* head = l.nextn.shared_head_head ? l.nextn.shared_head_head : model.output;
        // Chosen by the same test as head, so a head is never paired with the scale of the other
        // one.
        ovra_tensor* head_s = l.nextn.shared_head_head ? l.nextn.shared_head_head_s : model.output_s;
        require(head != nullptr, "GLM5-Next MTP: missing both nextn.shared_head_head and output");
        require(!ubatch.is_mixed(), "mixed token/embd ubatch is not supported here");

        llm_graph_input_mem_hybrid_k* inp = build_inp_mem_hybrid_k();
        murel_kpool::llm_graph_input_kpool* kp = build_inp_kpool();
        // the block has no recurrent layer; its copy indices still get their values
        ovra_build_forward_expand(gf, inp->get_recr()->s_copy);
        ovra_tensor* inp_out_ids = build_inp_out_ids();
        ovra_tensor* h = nullptr;
        // Returns the token embedding and hands back the hidden state through h. The block's own
        // embedding table is preferred to the main model's.
        ovra_tensor* tok = build_inp_mtp(l.nextn.embed_tokens ? l.nextn.embed_tokens : model.tok_embd, n_embd, il, &h);
        const bool nextn_unmasked = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        ovra_tensor* eh = build_mtp_eh_proj(l, tok, h, il);
        ovra_tensor* cur = build_norm(eh, l.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_attn_norm", il);
        // Starts empty, which is fine because a layer at or past n_layer always fills it.
        ovra_tensor* sel = nullptr;
        ovra_tensor* attn = build_attn_mla_sel(cur, l, inp->get_attn(), kp, &sel, il);
        cb(attn, "mtp_attn_out", il);
        // Rows are cut after attention, so the cache still receives each token. The projected
        // input eh is the residual and must be cut with the same ids.
        if (!nextn_unmasked && inp_out_ids) {
            attn = ovra_get_rows(ctx0, attn, inp_out_ids);
            eh = ovra_get_rows(ctx0, eh, inp_out_ids);
        }
        ovra_tensor* x = ovra_add(ctx0, attn, eh);
        cb(x, "mtp_ffn_inp", il);
        cur = build_norm(x, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "mtp_ffn_norm", il);
        cur = build_ffn_block(cur, l, il, "mtp_");
        cb(cur, "mtp_ffn_out", il);
        x = ovra_add(ctx0, cur, x);
        cb(x, "mtp_post_ffn", il);
        ovra_tensor* hn = build_norm(x, head_norm, nullptr, LLM_NORM_RMS, -1);
        cb(hn, "h_nextn", -1);
        // Stored after the norm but before the cut below, so in unmasked mode callers get a row
        // for each token while the logits cover only the output rows. In masked mode the rows were
        // already cut after attention.
        res->t_h_nextn = hn;
        if (nextn_unmasked && inp_out_ids) hn = ovra_get_rows(ctx0, hn, inp_out_ids);
        cb(hn, "mtp_shared_head_norm", -1);
        ovra_tensor* logits = build_lora_mm(head, hn, head_s);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

// The MTP type returns early with the NextN graph, and any other type builds the main one.
void murel_model_glm5_next::build_arch_graph(const llm_graph_params& params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) return build_graph_with<graph_mtp>(params);
    build_graph_with<graph>(params);
}
