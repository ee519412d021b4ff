// The hy_v4 decoder: hyper-connection residual streams, latent attention over
// a K-only cache whose positions a lightning indexer may choose (layers without
// an indexer reuse the nearest earlier selection), leading dense layers, then
// experts with shared experts.
#include "hy.h"

#include "archs-mq-graph.h"
#include "archs-mq3.h"
#include "hyper-connections.h"
#include "latent-attn.h"

using namespace murel_mq;

// Loads a decoder and builds its compute graph in three stages: hyperparameters are read and
// checked, then tensors are created with shapes derived from them, then the graph constructor
// wires those tensors together. Each layer runs two halves, attention and feed-forward, and each
// half reads one row per token from the hyper-connection streams, computes on it and writes the
// result back. One selection pointer travels across the layer loop: a layer with its own indexer
// replaces it, and the others use what it holds. The indexer_top_k test must stay the same in
// loading and graph building.
murel_rope_params murel_model_hy_v4::get_rope_params_alt(const murel_cparams& cparams, int il) const {
    // Only the offset and the mode differ from the base parameters. With indexer heads of 128
    // values and 64 rotary dimensions the offset is 64, so values 0 to 63 pass through and 64 to
    // 127 are rotated.
    murel_rope_params rp = murel_model::get_rope_params_alt(cparams, il);
    // the first d_i - n_rot dimensions of an indexer head pass unrotated
    rp.rot_offset = int32_t(hparams.indexer_head_size) - rp.n_rot;
    rp.mode = hparams.rope_type;
    return rp;
}

namespace {

// Checks the latent-attention geometry the K-only cache and the graphs rely on.
void check_latent(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    if (!hp.is_mla()) {
        refuse(m, "hparams.is_mla() does not hold: the key and value lengths of the latent heads are needed");
    }
    // A key head is d_k wide, of which r values are rotary and d_k - r are not. The comparison is
    // >= because wk_b has d_k - r as its first dimension, which must not be zero: 192 with 64
    // rotary leaves 128.
    if (hp.n_rot(0) >= hp.n_embd_head_k_mla()) {
        refuse(m, murel_format("n_embd_head_qk_nope >= 1 does not hold: %u rotary dimensions of a %u-wide key head",
                               hp.n_rot(0), hp.n_embd_head_k_mla()));
    }
    if (hp.n_lora_q == 0 || hp.n_lora_kv == 0) refuse(m, "the query and key/value latent ranks must be > 0");
    // The cache stores one row a token: the latent, then the rotary key part.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (hp.n_head(il) == 0) refuse(m, murel_format("layer %u has no heads", il));
        // The per-layer key width describes the cache row here, not an attention head. A latent
        // rank of 512 with 64 rotary dimensions needs exactly one KV head of 576 values, however
        // many query heads the layer has.
        if (hp.n_head_kv(il) != 1 || hp.n_embd_head_k(il) != hp.n_lora_kv + hp.n_rot(0)) {
            refuse(m, murel_format("layer %u: the latent cache needs 1 KV head of %u values, got %u of %u", il,
                                   hp.n_lora_kv + hp.n_rot(0), hp.n_head_kv(il), hp.n_embd_head_k(il)));
        }
    }
}

}  // namespace

namespace murel_hy {

void read_hc_hparams(murel_model_loader& ml, murel_model_base& m) {
    murel_hparams& hp = m.hparams;
    ml.get_key_u32(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key_f32(LLM_KV_HYPER_CONNECTION_MAGNITUDE, hp.hc_magnitude);
    // The count multiplies tensor shapes, so it is bounded before load_arch_tensors uses it. With
    // n_embd 4096 and 4 streams, a block's fn tensor is [16384, 8].
    if (hp.dsv4_hc_mult == 0 || hp.dsv4_hc_mult > 64) {
        refuse(m, murel_format("hyper-connection count must be 1 to 64, got %u", hp.dsv4_hc_mult));
    }
}

// Only reads; the checks sit in check_latent_moe_hparams so that a model can read its own keys in
// between.
void read_latent_moe_hparams(murel_model_loader& ml, murel_model_base& m) {
    murel_hparams& hp = m.hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_u32(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key_u32(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key_u32(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.n_embd_head_k_mla_impl);
    ml.get_key_u32(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.n_embd_head_v_mla_impl);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    // Starts at 0 so that a file without this optional key is told apart from one that names a
    // gating function; check_latent_moe_hparams then decides whether that matters.
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating, false);
    hp.expert_gating_func = int32_t(gating);
}

// Call this after the head counts, latent ranks and dense layer count have been read, since it
// compares them with each other. A model whose leading dense layers cover the whole stack skips
// the gating check.
void check_latent_moe_hparams(const murel_model_base& m) {
    const murel_hparams& hp = m.hparams;
    require_eps(m, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_latent(m);
    // The expert builder knows no gating function 0: a file with expert layers must name one.
    if (hp.n_layer_dense_lead < hp.n_layer()) check_gating(m);
}

}  // namespace murel_hy

// The order matters: the RMS epsilon must be read before it is copied for the indexer, and the
// latent checks come last, when the values they compare are in place.
void murel_model_hy_v4::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    murel_hy::read_latent_moe_hparams(ml, *this);
    ml.get_key_or_arr_f32(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, false);
    murel_hy::read_hc_hparams(ml, *this);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size, false);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k, false);
    // A top_k of 0, also the case to expect when the optional key is absent, turns the indexer
    // off: no indexer tensors are created and the graph takes the plain K-only attention input.
    if (hp.indexer_top_k != 0) {
        // The indexer key norm is the one LLM_NORM in this graph, while the other norms are
        // LLM_NORM_RMS. It gets the same epsilon as they do.
        hp.f_norm_eps = hp.f_norm_rms_eps;
        // The rotary part must be strictly narrower than the indexer head, which keeps the offset
        // derived in get_rope_params_alt at 1 or more. A key length of 64 with 64 rotary
        // dimensions is rejected.
        if (hp.indexer_n_head == 0 || hp.n_rot(0) >= hp.indexer_head_size) {
            throw std::runtime_error("hy_v4: bad indexer head count / key length");
        }
        // Cleared before the optional read so that the types are defined even if the file does not
        // give them.
        hp.indexer_types.fill(0);
        ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
        // Layers without an indexer take the selection left by an earlier layer. Rejecting the
        // file here reports the problem at load time instead of at the abort in attention().
        if (!hp.is_indexer_full(0)) {
            throw std::runtime_error("hy_v4: layer 0 must own an indexer, nothing precedes it to share");
        }
    }
    murel_hy::check_latent_moe_hparams(*this);
    type = 0;
}

void murel_model_hy_v4::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    // Head count and feed-forward widths are taken from layer 0 and shape the tensors of all
    // layers below.
    const int64_t n_embd = hp.n_embd, V = n_vocab(*this), hc = hp.dsv4_hc_mult, H = hp.n_head(0);
    const int64_t q_lat = hp.n_lora_q, kv = hp.n_lora_kv, r = hp.n_rot(0);
    const int64_t d_k = hp.n_embd_head_k_mla(), d_v = hp.n_embd_head_v_mla();
    const int64_t d_i = hp.indexer_head_size, n_ih = hp.indexer_n_head;
    // The shared experts are stored as one feed-forward block of their summed width: two shared
    // experts of 1024 give sh = 2048.
    const int64_t n_ff = hp.n_ff(0), f = hp.n_ff_exp(0), x = hp.n_expert, sh = f * hp.n_expert_shared;
    tok_embd = create_tensor(tn(arch, LLM_TENSOR_TOKEN_EMBD, "weight"), {n_embd, V}, 0);
    output_norm = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_NORM, "weight"), {n_embd}, 0);
    output = create_tensor(tn(arch, LLM_TENSOR_OUTPUT, "weight"), {n_embd, V}, 0);
    hc_head.fn = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_FN, "weight"), {n_embd * hc, hc}, 0);
    hc_head.base = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_BASE, "weight"), {hc}, 0);
    hc_head.scale = create_tensor(tn(arch, LLM_TENSOR_OUTPUT_HC_SCALE, "weight"), {1}, 0);
    // Sized for n_layer_all, while the loop fills only the first n_layer() entries; the rest keep
    // null tensors. The graph indexes this vector by layer number, in step with layers.
    ext.assign(hp.n_layer_all, hy_layer_ext{});
    for (uint32_t i = 0; i < hp.n_layer(); i++) {
        murel_layer& l = layers[i];
        hy_layer_ext& e = ext[i];
        const int il = int(i);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        l.attn_sinks = create_tensor(tn(arch, LLM_TENSOR_ATTN_SINKS, "weight", il), {H}, 0);
        l.wq_a = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A, "weight", il), {n_embd, q_lat}, 0);
        l.attn_q_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), {q_lat}, 0);
        l.wq_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_B, "weight", il), {q_lat, H * d_k}, 0);
        // One projection yields both parts of a cache row: kv latent values followed by r rotary
        // key values. The split in attention() relies on this order and on the width kv + r.
        l.wkv_a_mqa = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), {n_embd, kv + r}, 0);
        // Covers only the kv latent values; the rotary key part goes on without a norm.
        l.attn_kv_a_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), {kv}, 0);
        // The first dimension matches the unrotated part of a query head, not the latent. The
        // graph hands this tensor to the query builder, so queries are brought to the latent width
        // and the cached latent need not be expanded into per-head keys.
        l.wk_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_B, "weight", il), {d_k - r, kv, H}, 0);
        // Takes the latent to d_v values for each head. It is passed to the attention builder
        // together with the latent, which is why no values need a cache of their own.
        l.wv_b = create_tensor(tn(arch, LLM_TENSOR_ATTN_V_B, "weight", il), {kv, d_v, H}, 0);
        l.wo = create_tensor(tn(arch, LLM_TENSOR_ATTN_OUTPUT, "weight", il), {H * d_v, n_embd}, 0);
        l.attn_gate = create_tensor(tn(arch, LLM_TENSOR_ATTN_GATE, "weight", il), {n_embd, H * d_v}, 0);
        // Only layers that own an indexer have these tensors; elsewhere they are not created.
        // attention() asks the same is_indexer_full question before it touches them.
        if (hp.indexer_top_k != 0 && hp.is_indexer_full(i)) {
            // The indexer query starts from the q_lat-wide latent that attention has already
            // computed, whereas the key and the head weights start from the n_embd-wide block
            // input.
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), {q_lat, d_i * n_ih}, 0);
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_ATTN_K, "weight", il), {n_embd, d_i}, 0);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, 0);
            l.indexer_k_norm_b = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "bias", il), {d_i}, 0);
            l.indexer_proj = create_tensor(tn(arch, LLM_TENSOR_INDEXER_PROJ, "weight", il), {n_embd, n_ih}, 0);
        }
        e.hc_attn.fn = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_FN, "weight", il), {n_embd * hc, 2 * hc}, 0);
        e.hc_ffn.fn = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_FN, "weight", il), {n_embd * hc, 2 * hc}, 0);
        e.hc_attn.base = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_BASE, "weight", il), {2 * hc}, 0);
        e.hc_ffn.base = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_BASE, "weight", il), {2 * hc}, 0);
        e.hc_attn.scale = create_tensor(tn(arch, LLM_TENSOR_HC_ATTN_SCALE, "weight", il), {2}, 0);
        e.hc_ffn.scale = create_tensor(tn(arch, LLM_TENSOR_HC_FFN_SCALE, "weight", il), {2}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        // The graph constructor makes the same comparison, so both must change together. The
        // continue leaves the router, expert and shared-expert tensors of a dense layer uncreated.
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, n_ff);
            continue;
        }
        // The expert counts are checked inside the loop, past the dense branch, so a model with
        // only dense layers may have no experts at all.
        if (x == 0) throw std::runtime_error("n_expert must be > 0");
        if (hp.n_expert_used(i) == 0) throw std::runtime_error("n_expert_used must be > 0");
        // Routing cannot pick more experts than exist: 8 used of 64 passes, 65 of 64 is refused.
        if (hp.n_expert_used(i) > x) {
            refuse(*this, murel_format("%u experts used of %u", hp.n_expert_used(i), uint32_t(x)));
        }
        l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
        // Optional: the graph passes it on to build_moe_ffn whether or not the file has it.
        l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, TENSOR_FLAG_OPTIONAL);
        create_experts(*this, l, il, f);
        l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, sh}, 0);
        l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, sh}, 0);
        l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {sh, n_embd}, 0);
    }
}

#include "murel-graph-context.h"

struct murel_model_hy_v4::graph : llm_graph_context {
    const murel_model_hy_v4& m;

    // The positions the lightning indexer of layer il scores highest for every token.
    ovra_tensor* indexer(llm_graph_input_attn_k_dsa* inp, const murel_layer& l, ovra_tensor* x, ovra_tensor* q_lat,
                         ovra_tensor* pos, int il) const {
        const int64_t d_i = hparams.indexer_head_size, n_ih = hparams.indexer_n_head;
        // All indexer heads come out of one product and are then separated, giving [d_i, n_ih,
        // n_tokens].
        ovra_tensor* qi = ovra_reshape_3d(ctx0, ovra_mul_mat(ctx0, l.indexer_q, q_lat), d_i, n_ih, n_tokens);
        qi = build_rope_indexer(qi, pos, il);
        cb(qi, "indexer_q", il);
        // The key is normalised at its full d_i width before rotation, with both a weight and a
        // bias.
        ovra_tensor* ki = build_norm(ovra_mul_mat(ctx0, l.indexer_k, x), l.indexer_k_norm, l.indexer_k_norm_b,
                                     LLM_NORM, il);
        // There is a single key head, which all n_ih query heads are scored against. It uses the
        // same positions as the query.
        ki = build_rope_indexer(ovra_reshape_3d(ctx0, ki, d_i, 1, n_tokens), pos, il);
        cb(ki, "indexer_k", il);
        const murel_kv_cache_context* idx = inp->mctx->get_idx();
        // The store is put into the graph before the cache is read. The view from get_k does not
        // itself depend on the copy, so this order is what lets the current tokens' keys be seen
        // by the scoring.
        ovra_build_forward_expand(gf, idx->cpy_k(ctx0, ki, inp->k_idxs_idx, il));
        ovra_tensor* kc = idx->get_k(ctx0, il);
        // The last dimension of the cached keys is the number of streams, and the tokens divide
        // evenly among them: 512 tokens in 4 streams become 128 per stream in the query and weight
        // shapes below.
        const int64_t ns = kc->ne[3];
        ovra_tensor* w = ovra_mul_mat(ctx0, l.indexer_proj, x);
        qi = ovra_reshape_4d(ctx0, ovra_cont(ctx0, qi), d_i, n_ih, n_tokens / ns, ns);
        w = ovra_reshape_4d(ctx0, w, n_ih, n_tokens / ns, 1, ns);
        // The scale uses the total indexer width: 32 heads of 128 values make 4096, so the weights
        // are multiplied by 1/64.
        w = ovra_scale(ctx0, w, 1.0f / std::sqrt(float(n_ih * d_i)));
        cb(w, "indexer_weights", il);
        ovra_tensor* score = ovra_lightning_indexer(ctx0, qi, kc, w, inp->self_kq_mask_idx.kq_mask);
        cb(score, "indexer_score", il);
        // No more positions can be chosen than were scored. With top_k 2048 and 256 scored
        // positions k is 256; once there are more than 2048 it stays at 2048.
        const int64_t k = std::min<int64_t>(score->ne[0], hparams.indexer_top_k);
        ovra_tensor* top = ovra_cont(ctx0, ovra_top_k(ctx0, score, int(k)));
        // Folds the streams back into one token dimension, so the selection is k positions for
        // each token of the batch, whichever layer uses it.
        return ovra_reshape_2d(ctx0, top, k, n_tokens);
    }

    // Latent attention of layer il on the normed block input x; `top` carries the selection.
    ovra_tensor* attention(llm_graph_input_attn_k* inp_k, llm_graph_input_attn_k_dsa* inp_dsa, const murel_layer& l,
                           ovra_tensor* x, ovra_tensor* pos, ovra_tensor*& top, int il) const {
        const int64_t H = hparams.n_head(uint32_t(il)), d_k = hparams.n_embd_head_k_mla();
        const int64_t kv = hparams.n_lora_kv, r = n_rot;
        // This latent serves twice: the indexer derives its queries from it, and wq_b expands it
        // into the attention queries.
        ovra_tensor* q_lat = ovra_mul_mat(ctx0, l.wq_a, x);
        q_lat = build_norm(q_lat, l.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        // `top` is a reference to the caller's pointer, so the assignment outlives this call. If
        // layers 0 and 3 own indexers, layers 1 and 2 attend with the selection of layer 0, and
        // layer 4 with that of layer 3.
        if (inp_dsa && hparams.is_indexer_full(uint32_t(il))) {
            top = indexer(inp_dsa, l, x, q_lat, pos, il);
            cb(top, "top_k", il);
        }
        if (inp_dsa && top == nullptr) OVRA_ABORT("OVRA_ASSERT(top_k != nullptr) failed");

        ovra_tensor* q = ovra_mul_mat(ctx0, l.wq_b, q_lat);
        const murel_latent::latent_q_parts qp = murel_latent::split_latent_q(ctx0, q, d_k, r, H);
        ovra_tensor* c = ovra_mul_mat(ctx0, l.wkv_a_mqa, x);
        const murel_latent::latent_kv_parts kp = murel_latent::split_latent_kv(ctx0, c, kv, r);
        // The split parts are made contiguous before they are rotated. Queries and keys must use
        // the same positions, or their products would no longer depend on relative distance.
        ovra_tensor* q_pe = build_rope(ovra_cont(ctx0, qp.pe), pos, il);
        cb(q_pe, "q_pe", il);
        ovra_tensor* k_pe = build_rope(ovra_cont(ctx0, kp.pe), pos, il);
        cb(k_pe, "k_pe", il);
        // Only the latent part is normalised; k_pe joins it afterwards to form the cached key.
        ovra_tensor* kv_c = build_norm(ovra_cont(ctx0, kp.kv), l.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv_c, "kv_cmpr", il);
        // wk_b is applied on the query side here, so that the query matches the latent row in the
        // cache instead of a per-head key.
        ovra_tensor* Q = murel_latent::build_latent_q(*this, qp.nope, q_pe, l.wk_b, il);
        const murel_latent::latent_qkv kvs = murel_latent::build_latent_kv(*this, kv_c, k_pe, il);
        ovra_tensor* K = kvs.k;
        ovra_tensor* V = kvs.v;
        // The scale follows the full key head width d_k, not the width of the cache row: d_k = 256
        // gives 1/16.
        const float kq_scale = 1.0f / std::sqrt(float(d_k));
        // Exactly one of the two inputs is non-null. Both calls pass the same sinks and wv_b; only
        // the sparse one also takes the selected positions.
        ovra_tensor* att =
            inp_dsa ? build_attn_k_dsa(inp_dsa, nullptr, nullptr, nullptr, Q, K, V, nullptr, l.attn_sinks, l.wv_b,
                                       top, kq_scale, il)
                    : build_attn_k(inp_k, nullptr, nullptr, nullptr, Q, K, V, nullptr, l.attn_sinks, l.wv_b,
                                   kq_scale, il);
        cb(att, "attn_kqv", il);
        // The gate is computed from the block input x, not from the attention result, and scales
        // each of the H * d_v values by a factor between 0 and 1 before wo mixes the heads.
        att = ovra_mul(ctx0, att, ovra_sigmoid(ctx0, ovra_mul_mat(ctx0, l.attn_gate, x)));
        cb(att, "attn_gated", il);
        ovra_tensor* out = build_lora_mm(l.wo, att);
        cb(out, "attn_out", il);
        return out;
    }

    explicit graph(const llm_graph_params& params)
        : llm_graph_context(params), m(static_cast<const murel_model_hy_v4&>(model)) {
        hc_config hc;
        hc.n_embd = n_embd;
        hc.hc = hparams.dsv4_hc_mult;
        hc.eps = hparams.hc_eps;
        hc.rms_eps = hparams.f_norm_rms_eps;
        hc.magnitude = hparams.hc_magnitude;
        hc.f32 = true;
        ovra_tensor* embd = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);
        llm_graph_input_attn_k* inp_k = nullptr;
        llm_graph_input_attn_k_dsa* inp_dsa = nullptr;
        // Creates one attention input and leaves the other null; attention() uses that null to
        // choose its path.
        if (hparams.indexer_top_k != 0) {
            inp_dsa = build_inp_attn_k_dsa();
        } else {
            inp_k = build_inp_attn_k();
        }
        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        ovra_tensor* X = hc_enter(*this, hc, embd);
        // Declared outside the loop so that a selection survives from one layer to the next.
        ovra_tensor* top = nullptr;
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            const hy_layer_ext& e = m.ext[size_t(il)];
            // Gives the row the half-layer computes on and also `post`, which has to be handed to
            // the hc_write of the same half.
            hc_read rd = hc_block_read(*this, hc, X, e.hc_attn.fn, e.hc_attn.scale, e.hc_attn.base, il);
            ovra_tensor* x = build_norm(rd.x, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "attn_norm", il);
            ovra_tensor* a = attention(inp_k, inp_dsa, l, x, inp_pos, top, il);
            // X goes in beside the attention output, so the write takes the place of a plain
            // residual addition. The feed-forward half must read X_mid, or it would miss what
            // attention added.
            ovra_tensor* X_mid = hc_write(*this, hc, a, X, rd.post, il);
            cb(X_mid, "hc_attn_out", il);
            hc_read rf = hc_block_read(*this, hc, X_mid, e.hc_ffn.fn, e.hc_ffn.scale, e.hc_ffn.base, il);
            ovra_tensor* y = build_norm(rf.x, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "ffn_norm", il);
            ovra_tensor* f = nullptr;
            // Dense layers come first: with n_layer_dense_lead = 3, layers 0 to 2 take this branch
            // and layer 3 is the first with experts.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                f = build_ffn(y, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                              nullptr, l.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe = build_moe_ffn(y, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps,
                                                 l.ffn_exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU,
                                                 hparams.expert_weights_norm, hparams.expert_weights_scale,
                                                 hparams.expert_gating_func, il);
                cb(moe, "ffn_moe_out", il);
                ovra_tensor* sh = build_ffn(y, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                            l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s,
                                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                // The routed and the shared experts see the same normed input y, and their outputs
                // are added without a further gate.
                f = ovra_add(ctx0, moe, sh);
            }
            cb(f, "ffn_out", il);
            X = hc_write(*this, hc, f, X_mid, rf.post, il);
            cb(X, "l_out", il);
        }
        // Rows are picked only after the last layer, so the layers compute on all tokens while the
        // collapse, the final norm and the logits cover just the requested outputs.
        X = hc_get_rows(*this, hc, X, inp_out_ids);
        // The leading :: is needed: without it the name would find the model's hc_head member,
        // because this struct is nested in the model class.
        ovra_tensor* h = ::hc_head(*this, hc, X, m.hc_head.fn, m.hc_head.scale, m.hc_head.base);
        h = build_norm(h, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(h, "result_norm", -1);
        // The embedding result is the collapsed and normed row, taken before the output matrix.
        res->t_embd = h;
        ovra_tensor* logits = ovra_mul_mat(ctx0, model.output, h);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        ovra_build_forward_expand(gf, logits);
    }
};

void murel_model_hy_v4::build_arch_graph(const llm_graph_params& params) const { build_graph_with<graph>(params); }
