// The MiniMax-M3 decoder: per-head Q/K norms, leading dense layers, shared
// experts, and block-sparse attention chosen by an indexer on indexer layers.
#include "archs-mq3.h"

using namespace murel_mq;

// Defaults are set before optional reads and the checks come last. Head, expert and indexer sizes
// must have passed these checks before load_arch_tensors sizes anything from them.
void murel_model_minimax_m3::load_arch_hparams(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_f32(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_u32(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr_u32(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key_u32(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key_f32(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key_bool(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    uint32_t gating = 0;
    ml.get_key_u32(LLM_KV_EXPERT_GATING_FUNC, gating);
    hp.expert_gating_func = int32_t(gating);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hp.indexer_block_size);
    ml.get_key_u32(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hp.indexer_local_blocks);
    // The default has to be written before the optional read below, which replaces it if the file
    // has the key. With 3 leading dense layers, layers 0 to 2 get 0 and the later ones get 1, so
    // sparse attention starts where the experts do.
    for (uint32_t il = 0; il < hp.n_layer(); il++) hp.indexer_types[il] = il >= hp.n_layer_dense_lead ? 1 : 0;
    ml.get_key_or_arr_u32(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    // Signed copies for the graph code, taken before the checks. The limit of 2^30 below keeps an
    // accepted block size positive as int32_t, which the negative mask in msa_n_pos needs.
    msa_block_size = int32_t(hp.indexer_block_size);
    msa_top_k = int32_t(hp.indexer_top_k);
    msa_local_blocks = int32_t(hp.indexer_local_blocks);

    // Zero needs its own test: 0 & (0 - 1) is 0, so it would pass the power-of-two test below.
    if (hp.indexer_block_size == 0) refuse(*this, "hparams.indexer_block_size > 0");
    // Positions are padded to whole blocks with a mask, which needs a power of two.
    if ((hp.indexer_block_size & (hp.indexer_block_size - 1)) != 0 || hp.indexer_block_size > (1u << 30)) {
        refuse(*this, murel_format("indexer block size must be a power of two, got %u", hp.indexer_block_size));
    }
    if (hp.indexer_top_k == 0) refuse(*this, "indexer top-k must be > 0");
    if (hp.indexer_head_size == 0) refuse(*this, "indexer key length must be > 0");
    require_eps(*this, hp.f_norm_rms_eps, "the RMS norm epsilon");
    check_heads(*this, false);
    check_head_sizes(*this, false);
    // Equality is allowed and means a model made of dense layers alone.
    if (hp.n_layer_dense_lead > hp.n_layer()) {
        refuse(*this, murel_format("%u leading dense layers exceed %u layers", hp.n_layer_dense_lead, hp.n_layer()));
    }
    // The head count rule below matters only if some layer uses the indexer, so a model without
    // such layers is not held to it.
    bool any_indexer = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) any_indexer = any_indexer || hp.is_indexer_full(il);
    // One indexer head scores the keys of each KV-head group.
    if (any_indexer && hp.indexer_n_head != hp.n_head_kv(0)) {
        refuse(*this, murel_format("%u indexer heads for %u KV heads: one indexer head per KV-head group",
                                   hp.indexer_n_head, hp.n_head_kv(0)));
    }
    // A purely dense model has no expert tensors, so the expert limits are skipped for it.
    if (hp.n_layer_dense_lead < hp.n_layer()) {
        check_experts(*this, "");
        check_gating(*this);
        if (hp.n_expert_shared == 0) refuse(*this, "shared expert count must be > 0");
        if (hp.n_ff_exp(0) == 0) refuse(*this, "expert feed-forward length must be > 0");
    }
    type = hp.n_layer() == 60 ? size_label("428B.A23B") : 0;
}

// Layers split twice and independently: dense or experts by the leading count, and with or without
// an indexer by the type array. The graph tests the same two conditions, so a change to either one
// here must be made there too.
void murel_model_minimax_m3::load_arch_tensors(murel_model_loader&) {
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, d = hp.n_embd_head_k(0), d_q = d * hp.n_head(0);
    // The shared experts are stored as one network of the combined width: 2 shared experts of
    // width 1024 give 2048.
    const int64_t x = hp.n_expert, f = hp.n_ff_exp(0), f_sh = f * hp.n_expert_shared;
    const int64_t d_i = hp.indexer_head_size, h_i = hp.indexer_n_head;
    create_embd_and_head(*this, false);
    for (uint32_t i = 0; i < hp.n_layer_all; i++) {
        murel_layer& l = layers[i];
        const int il = int(i);
        create_qkv_out(*this, l, il, d_q, hp.n_embd_v_gqa(0), hp.n_embd_v_gqa(0));
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", il), {n_embd}, 0);
        // The weights cover a single head and are applied to each head in turn, so the graph
        // normalises after splitting into heads.
        l.attn_q_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_Q_NORM, "weight", il), {d}, 0);
        l.attn_k_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_K_NORM, "weight", il), {d}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", il), {n_embd}, 0);
        if (i < hp.n_layer_dense_lead) {
            create_swiglu(*this, l, il, hp.n_ff(0));
        } else {
            l.ffn_gate_inp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_INP, "weight", il), {n_embd, x}, 0);
            l.ffn_exp_probs_b = create_tensor(tn(arch, LLM_TENSOR_EXP_PROBS_B, "bias", il), {x}, 0);
            create_experts(*this, l, il, f);
            l.ffn_gate_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), {n_embd, f_sh}, 0);
            l.ffn_up_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_UP_SHEXP, "weight", il), {n_embd, f_sh}, 0);
            l.ffn_down_shexp = create_tensor(tn(arch, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), {f_sh, n_embd}, 0);
        }
        // The type array is filled for the first n_layer() entries, so the layers beyond that are
        // kept away from it.
        if (i < hp.n_layer() && hp.is_indexer_full(i)) {
            l.indexer_q = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_PROJ, "weight", il), {n_embd, h_i * d_i}, 0);
            // Keys have a single indexer head of size d_i while queries have h_i of them. Each
            // indexer head scores the same key with its own query, and the cache holds one small
            // key per position.
            l.indexer_k = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_PROJ, "weight", il), {n_embd, d_i}, 0);
            l.indexer_q_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_Q_NORM, "weight", il), {d_i}, 0);
            l.indexer_k_norm = create_tensor(tn(arch, LLM_TENSOR_INDEXER_K_NORM, "weight", il), {d_i}, 0);
        }
    }
}

#include "murel-graph-attn-inputs.h"
#include "murel-graph-context.h"
#include "murel-impl.h"
#include "murel-kv-cache-msa.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Positions padded to whole blocks; the block size is a power of two.
int64_t msa_n_pos(uint32_t n_pos_padded, int64_t D) { return (int64_t(n_pos_padded) + D - 1) & (-D); }

// A tensor may be absent because the other attention path was built, or lack a buffer because
// nothing was allocated for it. Both cases mean there is nothing to fill.
bool has_data(const ovra_tensor* t) { return t != nullptr && t->buffer != nullptr; }

}  // namespace

// Fills whichever inputs the built path has. Cell lookups and the position mask come from the
// cache context, so mctx must be the one for the current batch; the block bias is computed here
// from token positions.
void llm_graph_input_msa::set_input(const murel_ubatch* ubatch) {
    if (ubatch == nullptr) return;
    if (has_data(inp_pos_cells)) mctx->set_input_seq_cells(inp_pos_cells, ubatch);
    if (has_data(inp_pos_cells_f32)) mctx->set_input_seq_cells(inp_pos_cells_f32, ubatch);
    if (has_data(inp_cell_blocks)) mctx->set_input_cell_pos(inp_cell_blocks, ubatch, block_size);
    if (has_data(inp_pos_mask)) mctx->set_input_mask(inp_pos_mask, ubatch);
    if (has_data(inp_block_bias) && ubatch->pos) {
        const int64_t NB = inp_block_bias->ne[0];
        std::vector<float> bias(size_t(NB * inp_block_bias->ne[1]), 0.0f);
        for (uint32_t t = 0; t < ubatch->n_tokens; t++) {
            // With a block size of 64, position 200 falls in block 3.
            const int64_t b = ubatch->pos[t] / block_size;
            // Walks back from the token's own block and stops at block 0. For block 3 and 2 local
            // blocks, blocks 3 and 2 are raised; for block 0 just that one is.
            for (int64_t j = 0; j < local_blocks && j <= b; j++) {
                // The value dwarfs any ordinary score, so top-k takes the local blocks first. They
                // use up places in the top-k count rather than adding to it.
                if (b - j < NB) bias[size_t(t * NB + b - j)] = 1e30f;
            }
        }
        ovra_backend_tensor_set(inp_block_bias, bias.data(), 0, bias.size() * sizeof(float));
    }
}

bool llm_graph_input_msa::can_reuse(const llm_graph_params& params) {
    // The new context is stored first because the comparisons below, and set_input on a reused
    // graph, read from it.
    mctx = static_cast<const murel_kv_cache_msa_context*>(params.mctx);
    if (mctx == nullptr) return false;
    const int64_t n_tok = params.ubatch.n_tokens;
    // Streams, as the graph counts them: one for a unified cache, otherwise one per distinct
    // sequence.
    const int64_t s = params.cparams.kv_unified ? 1 : params.ubatch.n_seqs_unq;
    const int64_t N = msa_n_pos(mctx->get_n_pos_padded(), block_size);
    auto is = [](const ovra_tensor* t, int64_t a, int64_t b) { return t && t->ne[0] == a && t->ne[1] == b; };
    bool ok = is(inp_pos_cells, N, s) && inp_block_bias && inp_block_bias->ne[1] == n_tok &&
              N == int64_t(block_size) * inp_block_bias->ne[0] && is(inp_pos_mask, N, n_tok);
    // Having as many streams as tokens means one token per stream, which uses the float cell
    // table; otherwise the cell-to-block table is used. A batch that switches between these two
    // cases needs a new graph, even if the other shapes agree.
    ok = ok && ((inp_pos_cells_f32 && s == n_tok && !inp_cell_blocks) ||
                (!inp_pos_cells_f32 && s != n_tok && inp_cell_blocks));
    if (inp_pos_cells_f32) ok = ok && is(inp_pos_cells_f32, N, s);
    // Here the table is indexed by cache cell, so a change in the number of cells in use also
    // rules out reuse.
    if (inp_cell_blocks) ok = ok && is(inp_cell_blocks, mctx->get_main()->get_n_kv(), s);
    return ok;
}

struct murel_model_minimax_m3::graph : llm_graph_context {
    const murel_model_minimax_m3& m3;
    llm_graph_input_attn_kv_msa* inp = nullptr;
    llm_graph_input_msa* msa = nullptr;
    // Set only when a stream has more than one token, as only that path adds the cache mask to a
    // block mask.
    ovra_tensor* kq_mask_f32 = nullptr;
    // Streams, tokens per stream, cache cells, padded positions and blocks. They stay 0 until
    // build_msa_input runs, and build_msa relies on them.
    int64_t ns = 0, n_tps = 0, n_kv = 0, N_pos = 0, NB = 0;

    // Decides once for the whole graph whether sparse attention can run, sets up the shared inputs
    // and then chains the layers. When it cannot run, indexer layers fall back to the dense
    // attention used by the others.
    graph(const murel_model_minimax_m3& m, const llm_graph_params& params) : llm_graph_context(params), m3(m) {
        const int64_t d = n_embd_head_v;
        const float kq_scale = 1.0f / std::sqrt(float(d));
        ovra_tensor* inpL = build_inp_embd(model.tok_embd);
        ovra_tensor* inp_pos = llm_build_inp_pos(params);

        // Sparse attention needs flash attention and one cache stream per sequence. A single
        // sequence meets the second condition even with a unified cache.
        const bool use_msa = cparams.flash_attn && (cparams.n_seq_max == 1 || !cparams.kv_unified);
        if (!cparams.flash_attn) {
            // Graphs are built again and again, so the static flag limits this warning to one per
            // process.
            static std::once_flag once;
            std::call_once(once, [] {
                MUREL_LOG_WARN(
                    "%s: flash attention disabled; MSA requires it -> running DENSE attention (output may "
                    "be degraded). Enable flash attention for MSA.\n",
                    "graph");
            });
        } else if (!use_msa) {
            static std::once_flag once;
            std::call_once(once, [] {
                MUREL_LOG_WARN(
                    "%s: unified KV cache with n_seq_max > 1; MSA needs per-sequence streams -> running "
                    "DENSE attention. Output may be degraded. Drop --kv-unified to enable MSA.\n",
                    "graph");
            });
        }
        // This must come before build_msa_input, which takes its shapes from the mask and the
        // cache context created here.
        inp = build_inp_attn_kv_msa(use_msa);
        if (use_msa) build_msa_input();

        ovra_tensor* inp_out_ids = llm_build_inp_out_ids(params);
        // The size test guards the index: the extra entry at n_layer asks for the output of the
        // last layer, as if it were the input of one more.
        const bool capture_last =
            cparams.embeddings_layer_inp.size() > size_t(n_layer) && cparams.embeddings_layer_inp[size_t(n_layer)];
        for (int il = 0; il < n_layer; il++) {
            const murel_layer& l = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;
            ovra_tensor* h = build_norm(inpL, l.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(h, "attn_norm", il);
            llm_qkv qkv = build_qkv(l, h, d, n_head, n_head_kv, il);
            ovra_tensor* q = build_norm(qkv.q, l.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "Qcur_normed", il);
            ovra_tensor* k = build_norm(qkv.k, l.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(k, "Kcur_normed", il);
            q = build_rope(q, inp_pos, il);
            k = build_rope(k, inp_pos, il);
            cb(q, "Qcur", il);
            cb(k, "Kcur", il);
            cb(qkv.v, "Vcur", il);
            ovra_tensor* cur = nullptr;
            // build_msa returns the joined heads without the output projection, so it is applied
            // here. build_attn receives the projection as an argument.
            if (use_msa && hparams.is_indexer_full(uint32_t(il))) {
                cur = build_msa(l, h, q, k, qkv.v, inp_pos, kq_scale, il);
                cb(cur, "kqv_out", il);
                if (l.wo) cur = build_lora_mm(l.wo, cur, l.wo_s);
            } else {
                cur = build_attn(inp, l.wo, nullptr, l.wo_s, q, k, qkv.v, nullptr, nullptr, nullptr, kq_scale, il);
            }
            // A requested capture needs the rows of every token, so the cut to output ids is then
            // put off until after the loop.
            if (il == n_layer - 1 && !capture_last) {
                cur = ovra_get_rows(ctx0, cur, inp_out_ids);
                inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
            }
            ovra_tensor* ffn_inp = ovra_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);
            ovra_tensor* t = build_norm(ffn_inp, l.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(t, "ffn_norm", il);
            ovra_tensor* out = nullptr;
            // The same boundary as in load_arch_tensors: below it the dense tensors exist, from it
            // on the expert tensors.
            if (uint32_t(il) < hparams.n_layer_dense_lead) {
                out = build_ffn(t, l.ffn_up, nullptr, l.ffn_up_s, l.ffn_gate, nullptr, l.ffn_gate_s, l.ffn_down,
                                nullptr, l.ffn_down_s, nullptr, LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
            } else {
                ovra_tensor* moe =
                    build_moe_ffn(t, l.ffn_gate_inp, l.ffn_up_exps, l.ffn_gate_exps, l.ffn_down_exps, l.ffn_exp_probs_b,
                                  n_expert, n_expert_used, LLM_FFN_SWIGLU_OAI_MOE, hparams.expert_weights_norm,
                                  hparams.expert_weights_scale, hparams.expert_gating_func, il);
                cb(moe, "ffn_moe_out", il);
                ovra_tensor* sh = build_ffn(t, l.ffn_up_shexp, nullptr, l.ffn_up_shexp_s, l.ffn_gate_shexp, nullptr,
                                            l.ffn_gate_shexp_s, l.ffn_down_shexp, nullptr, l.ffn_down_shexp_s, nullptr,
                                            LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                // The routed and the shared experts read the same normalised input, and their
                // results are added. The shared part does not pass through the router.
                out = ovra_add(ctx0, moe, sh);
            }
            cb(out, "ffn_out", il);
            inpL = build_cvec(ovra_add(ctx0, out, ffn_inp), il);
            cb(inpL, "l_out", il);
        }
        if (capture_last) {
            res->t_layer_inp[size_t(n_layer)] = inpL;
            // The cut skipped in the last layer happens here, after the full tensor has been
            // recorded.
            inpL = ovra_get_rows(ctx0, inpL, inp_out_ids);
        }
        ovra_tensor* cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        res->t_embd = cur;
        cur = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        res->t_logits = cur;
        ovra_build_forward_expand(gf, cur);
    }

    // Reads the batch layout off the attention mask and creates the inputs shared by the indexer
    // layers. It creates one of two lookup tables, according to the number of tokens per stream.
    void build_msa_input() {
        ovra_tensor* kq_mask = inp->self_kq_mask.kq_mask;
        if (kq_mask->type != OVRA_TYPE_F16)
            throw std::runtime_error("msa_kqm->type == OVRA_TYPE_F16 (MSA requires the FA (f16) mask)");
        n_kv = kq_mask->ne[0];
        n_tps = kq_mask->ne[1];
        ns = kq_mask->ne[3];
        // The streams must hold equally many tokens, since the code below finds stream j's tokens
        // at j * n_tps.
        if (n_tps * ns != n_tokens) throw std::runtime_error("n_tps*ns == n_tokens");
        const int64_t D = m3.msa_block_size;
        // Rounds up to whole blocks: 100 positions with blocks of 64 give (100 + 63) & -64 = 128,
        // so NB is 2.
        N_pos = msa_n_pos(inp->mctx_msa->get_n_pos_padded(), D);
        NB = N_pos / D;
        auto in = std::make_unique<llm_graph_input_msa>();
        in->mctx = inp->mctx_msa;
        in->block_size = m3.msa_block_size;
        in->local_blocks = m3.msa_local_blocks;
        in->inp_block_bias = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, NB, n_tokens);
        in->inp_pos_mask = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, N_pos, n_tokens);
        in->inp_pos_cells = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, N_pos, ns);
        ovra_set_input(in->inp_block_bias);
        ovra_set_input(in->inp_pos_mask);
        ovra_set_input(in->inp_pos_cells);
        ovra_set_name(in->inp_block_bias, "msa_block_bias");
        ovra_set_name(in->inp_pos_mask, "msa_pos_mask");
        ovra_set_name(in->inp_pos_cells, "msa_pos_cells");
        // A lone token reads few positions, so the chosen cells are gathered. This needs cell
        // numbers as floats, because they go through scaling and addition. With more tokens each
        // query picks its own blocks, so the cache is read in place under a mask instead.
        if (n_tps == 1) {
            in->inp_pos_cells_f32 = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, N_pos, ns);
            ovra_set_input(in->inp_pos_cells_f32);
            ovra_set_name(in->inp_pos_cells_f32, "msa_pos_cells_f32");
        } else {
            in->inp_cell_blocks = ovra_new_tensor_2d(ctx0, OVRA_TYPE_I32, n_kv, ns);
            ovra_set_input(in->inp_cell_blocks);
            ovra_set_name(in->inp_cell_blocks, "msa_cell_blocks");
            // The block mask is computed in F32, so the cache mask is widened to be added to it.
            kq_mask_f32 = ovra_cast(ctx0, kq_mask, OVRA_TYPE_F32);
        }
        msa = static_cast<llm_graph_input_msa*>(res->add_input(std::move(in)));
    }

    // Attention of consecutive query heads over their shared KV head, restricted by the mask.
    ovra_tensor* msa_group_attn(ovra_tensor* q, ovra_tensor* k, ovra_tensor* v, ovra_tensor* mask, int64_t R,
                                float scale, int il) const {
        const int64_t d = q->ne[0], HQ = q->ne[1], T = q->ne[2], Gp = k->ne[3];
        // C is the number of query tokens handled per group. With 8 query heads over 2 KV heads, R
        // is 4; five tokens of one stream give 5 * 8 / (4 * 2) = 5. In the gathered case the
        // streams are folded into Gp, and C is 1.
        const int64_t C = T * HQ / (R * Gp);
        // Catches a remainder lost in the integer division above, which would leave the reshape
        // with the wrong element count.
        if (Gp * C * R != HQ * T) throw std::runtime_error("Gp*C*R == HQ*T");
        if (mask->type != OVRA_TYPE_F16) throw std::runtime_error("mask->type == OVRA_TYPE_F16");
        // Turns Q into d x C x R x Gp, so that the R query heads of a group sit on the head axis
        // and broadcast over the single KV head there. The groups take the last axis, where each
        // one meets its own keys and mask.
        q = ovra_permute(ctx0, ovra_reshape_4d(ctx0, ovra_cont(ctx0, q), d, R, Gp, C), 0, 2, 3, 1);
        ovra_tensor* r = ovra_flash_attn_ext(ctx0, q, k, v, mask, scale, hparams.f_max_alibi_bias, 0.0f);
        ovra_set_prec(r, OVRA_PREC_F32);
        cb(r, "msa_fattn", il);
        // Puts the groups back beside their query heads, so the reshape joins the heads in their
        // first order, one row per token.
        r = ovra_cont(ctx0, ovra_permute(ctx0, r, 0, 1, 3, 2));
        return ovra_reshape_2d(ctx0, r, HQ * d, T);
    }

    // Stores the indexer keys and the normal K and V, scores the stored positions with the
    // indexer, keeps the best blocks per head, and attends to those alone. Cache writes are put
    // into the graph ahead of the reads, as a query must also be able to see its own batch.
    ovra_tensor* build_msa(const murel_layer& l, ovra_tensor* h, ovra_tensor* q, ovra_tensor* k, ovra_tensor* v,
                           ovra_tensor* inp_pos, float scale, int il) const {
        const int64_t d = n_embd_head_v, HQ = n_head, HKV = n_head_kv, R = HQ / HKV;
        const int64_t d_i = hparams.indexer_head_size, H_I = hparams.indexer_n_head, D = m3.msa_block_size;
        const murel_kv_cache_context* main = inp->mctx_msa->get_main();
        const murel_kv_cache_context* idx = inp->mctx_msa->get_idx();

        // Indexer queries and keys; the keys of every position are kept in the indexer cache.
        ovra_tensor* iq = ovra_reshape_3d(ctx0, build_lora_mm(l.indexer_q, h), d_i, H_I, n_tokens);
        // One key per position, shared by the indexer heads, against H_I queries per token above.
        ovra_tensor* ik = ovra_reshape_3d(ctx0, build_lora_mm(l.indexer_k, h), d_i, 1, n_tokens);
        iq = build_rope(build_norm(iq, l.indexer_q_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
        ik = build_rope(build_norm(ik, l.indexer_k_norm, nullptr, LLM_NORM_RMS, il), inp_pos, il);
        cb(iq, "msa_iq", il);
        cb(ik, "msa_ik", il);
        // The copy goes into the graph before get_k is used, so the scores include the tokens of
        // this batch. Nothing else in the graph would pull the copy in.
        ovra_build_forward_expand(gf, idx->cpy_k(ctx0, ik, inp->k_idxs_msa, il));
        ovra_tensor* Ki = idx->get_k(ctx0, il);

        ovra_tensor* k_rot = il < int(inp->k_rot.size()) ? inp->k_rot[size_t(il)] : nullptr;
        ovra_tensor* v_rot = il < int(inp->v_rot.size()) ? inp->v_rot[size_t(il)] : nullptr;
        // Q and K must be rotated by the same matrix, since their dot product is what counts. The
        // indexer's own pair stays out of this.
        if (k_rot) {
            q = build_mm_nd(ctx0, q, k_rot);
            k = build_mm_nd(ctx0, k, k_rot);
        }
        if (v_rot) v = build_mm_nd(ctx0, v, v_rot);
        ovra_build_forward_expand(gf, q);
        ovra_build_forward_expand(gf, k);
        ovra_build_forward_expand(gf, v);
        ovra_build_forward_expand(gf, main->cpy_k(ctx0, k, inp->k_idxs, il));
        ovra_build_forward_expand(gf, main->cpy_v(ctx0, v, inp->v_idxs, il));
        ovra_tensor* K = main->get_k(ctx0, il);
        ovra_tensor* V = main->get_v(ctx0, il);
        // Gathering and the views below take a value row of d elements per head and cell, which a
        // transposed V would not offer.
        if (V->nb[1] > V->nb[2]) throw std::runtime_error("!(v->nb[1] > v->nb[2]) (MSA assumes v_trans=false (FA on))");
        // Indexer head h picks the blocks for KV head h, so the two counts must match.
        if (K->ne[1] != H_I) throw std::runtime_error("HKV == Hd (MSA: one indexer head per GQA group)");
        if (K->ne[3] != ns) throw std::runtime_error("k->ne[3] == ns");
        // A short context may have fewer blocks than top-k asks for: with top-k 16 and 2 blocks,
        // kk is 2 and the choice covers everything.
        const int64_t kk = std::min<int64_t>(m3.msa_top_k, NB);

        ovra_tensor* cur = nullptr;
        if (n_tps == 1) {
            // Scores of every stored position, max-pooled into blocks.
            ovra_tensor* ki = ovra_view_3d(ctx0, Ki, d_i, n_kv, ns, Ki->nb[2], Ki->nb[3], 0);
            // Rows are fetched through the position table, so the keys come out in position order
            // whatever cell they are stored in. Pooling into blocks depends on this order.
            ovra_tensor* keys = ovra_reshape_4d(ctx0, ovra_get_rows(ctx0, ki, msa->inp_pos_cells), d_i, N_pos, 1, ns);
            ovra_tensor* sc = ovra_mul_mat(ctx0, keys, ovra_reshape_4d(ctx0, ovra_cont(ctx0, iq), d_i, H_I, 1, ns));
            ovra_set_prec(sc, OVRA_PREC_F32);
            // The mask goes in before the pooling, so a hidden position cannot supply the maximum
            // of its block.
            sc = ovra_add(ctx0, sc, ovra_reshape_4d(ctx0, msa->inp_pos_mask, N_pos, 1, 1, ns));
            // Window and stride are both D, turning N_pos scores into NB block maxima per head.
            ovra_tensor* bs = ovra_pool_2d(ctx0, sc, OVRA_OP_POOL_MAX, int(D), 1, int(D), 1, 0, 0);
            cb(bs, "msa_bs", il);
            // The local bias is per block, so it is added after the pooling and before the choice.
            bs = ovra_add(ctx0, bs, ovra_reshape_4d(ctx0, msa->inp_block_bias, NB, 1, 1, ns));
            ovra_tensor* sel = ovra_top_k(ctx0, bs, int(kk));
            cb(sel, "msa_sel", il);
            // Every position of the chosen blocks.
            ovra_tensor* first = ovra_scale(ctx0, ovra_cast(ctx0, sel, OVRA_TYPE_F32), float(D));
            first = ovra_repeat_4d(ctx0, ovra_reshape_4d(ctx0, first, 1, kk, H_I, ns), D, kk, H_I, ns);
            // Block number times D gives the first position, and the range adds the offsets: block
            // 3 with D = 64 yields 192 to 255. The arithmetic is in float and the result is cast
            // back to integers for the row lookup.
            ovra_tensor* pos = ovra_add(ctx0, first, ovra_arange(ctx0, 0.0f, float(D), 1.0f));
            ovra_tensor* pos_idx = ovra_cast(ctx0, ovra_reshape_2d(ctx0, pos, H_I * kk * D, ns), OVRA_TYPE_I32);
            // Their cells, as rows of K and V with the KV head inside the cell.
            ovra_tensor* cells =
                ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, msa->inp_pos_cells_f32, 1, N_pos, ns), pos_idx);
            // In the flattened cache the row of a head is cell * HKV + head: cell 10, head 2 of 4
            // is row 42. These row numbers are computed as F32, which is exact for whole numbers
            // up to 2^24.
            cells = ovra_scale(ctx0, ovra_reshape_4d(ctx0, cells, 1, D * kk, H_I, ns), float(HKV));
            // Shaped to line up with the indexer head axis, so that KV head h is paired with the
            // cells that indexer head h chose.
            ovra_tensor* heads = ovra_reshape_4d(ctx0, ovra_arange(ctx0, 0.0f, float(HKV), 1.0f), 1, 1, HKV, 1);
            ovra_tensor* rows =
                ovra_cast(ctx0, ovra_reshape_2d(ctx0, ovra_add(ctx0, cells, heads), D * kk * HKV, ns), OVRA_TYPE_I32);
            // Folds heads and cells into one row axis by stepping with nb[1], which matches the
            // row numbers above.
            ovra_tensor* kv_k = ovra_view_3d(ctx0, K, d, HKV * n_kv, ns, K->nb[1], K->nb[3], 0);
            ovra_tensor* kv_v = ovra_view_3d(ctx0, V, d, HKV * n_kv, ns, V->nb[1], V->nb[3], 0);
            // Gathered rows come back widened: back to the cache's type (F16 for a
            // quantised cache), so the attention reads what the cache holds.
            auto gather = [&](ovra_tensor* cache, ovra_tensor* src) {
                ovra_tensor* g = ovra_reshape_4d(ctx0, ovra_get_rows(ctx0, src, rows), d, kk * D, 1, ns * HKV);
                const ovra_type t = ovra_is_quantized(cache->type) ? OVRA_TYPE_F16 : cache->type;
                return t == g->type ? g : ovra_cast(ctx0, g, t);
            };
            ovra_tensor* gk = gather(K, kv_k);
            ovra_tensor* gv = gather(V, kv_v);
            // The mask is fetched for the same positions as the rows. A chosen block may contain
            // positions this token must not see, and they stay hidden.
            ovra_tensor* gm = ovra_get_rows(ctx0, ovra_reshape_3d(ctx0, msa->inp_pos_mask, 1, N_pos, ns), pos_idx);
            gm = ovra_cast(ctx0, ovra_reshape_4d(ctx0, gm, kk * D, 1, 1, ns * HKV), OVRA_TYPE_F16);
            cur = msa_group_attn(q, gk, gv, gm, R, scale, il);
        } else {
            ovra_tensor* outs = nullptr;
            // Streams have separate caches and cell tables, so they are handled in turn.
            for (int64_t j = 0; j < ns; j++) {
                // Stream j's queries start after j * n_tps tokens of H_I rows each. The copy makes
                // that offset valid by packing the rows tightly.
                ovra_tensor* iq_j =
                    ovra_view_2d(ctx0, ovra_cont(ctx0, iq), d_i, H_I * n_tps, ovra_row_size(OVRA_TYPE_F32, d_i),
                                 size_t(j * n_tps * H_I) * ovra_row_size(OVRA_TYPE_F32, d_i));
                ovra_tensor* ki = ovra_view_2d(ctx0, Ki, d_i, n_kv, Ki->nb[2], size_t(j) * Ki->nb[3]);
                ovra_tensor* cells_j =
                    ovra_view_1d(ctx0, msa->inp_pos_cells, N_pos, size_t(j) * msa->inp_pos_cells->nb[1]);
                ovra_tensor* keys = ovra_get_rows(ctx0, ki, cells_j);
                ovra_tensor* sc = ovra_mul_mat(ctx0, keys, iq_j);
                ovra_set_prec(sc, OVRA_PREC_F32);
                // Splits the score columns back into heads and tokens, so the mask, which has one
                // row per token, broadcasts over the heads.
                sc = ovra_reshape_3d(ctx0, sc, N_pos, H_I, n_tps);
                ovra_tensor* pm = ovra_view_3d(ctx0, msa->inp_pos_mask, N_pos, 1, n_tps, msa->inp_pos_mask->nb[1],
                                               msa->inp_pos_mask->nb[1], size_t(j * n_tps) * msa->inp_pos_mask->nb[1]);
                sc = ovra_add(ctx0, sc, pm);
                ovra_tensor* bs = ovra_pool_2d(ctx0, sc, OVRA_OP_POOL_MAX, int(D), 1, int(D), 1, 0, 0);
                cb(bs, "msa_bs", il);
                ovra_tensor* bb =
                    ovra_view_3d(ctx0, msa->inp_block_bias, NB, 1, n_tps, msa->inp_block_bias->nb[1],
                                 msa->inp_block_bias->nb[1], size_t(j * n_tps) * msa->inp_block_bias->nb[1]);
                bs = ovra_add(ctx0, bs, bb);
                cb(bs, "msa_bsf", il);
                // Heads and tokens are merged into one axis, so that each query of each head has
                // its own list of rows to set.
                ovra_tensor* sel = ovra_reshape_2d(ctx0, ovra_top_k(ctx0, bs, int(kk)), kk, H_I * n_tps);
                // Block mask: 0 on the chosen blocks, minus infinity elsewhere.
                ovra_tensor* bm = ovra_reshape_3d(ctx0, ovra_fill(ctx0, bs, -1e30f), 1, NB, H_I * n_tps);
                ovra_tensor* zeros = ovra_fill(
                    ctx0, ovra_reshape_3d(ctx0, ovra_cast(ctx0, sel, OVRA_TYPE_F32), 1, kk, H_I * n_tps), 0.0f);
                // Writes a 0 at each chosen block. With NB = 4 and blocks 3 and 1 chosen, the
                // entries become -1e30, 0, -1e30, 0.
                bm = ovra_set_rows(ctx0, bm, zeros, sel);
                // Moves the heads to the outer axis, because they become the group axis of the
                // attention mask.
                bm = ovra_cont(ctx0, ovra_permute(ctx0, ovra_reshape_3d(ctx0, bm, NB, H_I, n_tps), 0, 2, 1, 3));
                cb(bm, "msa_block_mask", il);
                // The mask of every cell: its block's entry plus the stream's causal mask.
                ovra_tensor* bt = ovra_cont(ctx0, ovra_transpose(ctx0, ovra_reshape_2d(ctx0, bm, NB, n_tps * H_I)));
                ovra_tensor* cb_j =
                    ovra_view_1d(ctx0, msa->inp_cell_blocks, n_kv, size_t(j) * msa->inp_cell_blocks->nb[1]);
                // The block mask was transposed so that a row stands for a block; looking up a
                // cell's block copies that row, giving the cell the block's entry for each query.
                // The second transpose puts the cells first again.
                ovra_tensor* cm = ovra_cont(ctx0, ovra_transpose(ctx0, ovra_get_rows(ctx0, bt, cb_j)));
                cm = ovra_reshape_3d(ctx0, cm, n_kv, n_tps, H_I);
                ovra_tensor* km = ovra_view_3d(ctx0, kq_mask_f32, n_kv, n_tps, 1, kq_mask_f32->nb[1],
                                               kq_mask_f32->nb[2], size_t(j) * kq_mask_f32->nb[3]);
                // The block entry says whether the block was chosen; the cache mask still hides
                // cells this stream's token must not see.
                cm = ovra_add(ctx0, cm, km);
                // In half precision the largest finite value is 65504, so -1e30 becomes minus
                // infinity here and the cells outside the chosen blocks get no weight.
                cm = ovra_cast(ctx0, ovra_reshape_4d(ctx0, cm, n_kv, n_tps, 1, H_I), OVRA_TYPE_F16);
                cb(cm, "msa_mask4", il);
                ovra_tensor* q_j =
                    ovra_view_3d(ctx0, q, d, HQ, n_tps, q->nb[1], q->nb[2], size_t(j * n_tps) * q->nb[2]);
                // Swaps strides instead of copying: cells move to the second axis and KV heads to
                // the last, where msa_group_attn expects its groups.
                ovra_tensor* k_j =
                    ovra_view_4d(ctx0, K, d, n_kv, 1, HKV, K->nb[2], K->nb[2] * n_kv, K->nb[1], size_t(j) * K->nb[3]);
                ovra_tensor* v_j =
                    ovra_view_4d(ctx0, V, d, n_kv, 1, HKV, V->nb[2], V->nb[2] * n_kv, V->nb[1], size_t(j) * V->nb[3]);
                ovra_tensor* o = msa_group_attn(q_j, k_j, v_j, cm, R, scale, il);
                // Results are joined along the token axis in stream order, which is the order of
                // the tokens in the batch.
                outs = outs ? ovra_concat(ctx0, outs, o, 1) : o;
            }
            cur = outs;
        }
        // The output is a weighted sum of rotated values, so the rotation is applied once more;
        // this restores plain values for a matrix that is its own inverse.
        if (v_rot) cur = build_mm_nd(ctx0, cur, v_rot);
        return cur;
    }
};

// The model is passed along as well, because the graph needs the msa_ settings that this class
// holds.
void murel_model_minimax_m3::build_arch_graph(const llm_graph_params& params) const { graph g(*this, params); }
