// The block drafter with a lattice scorer: its metadata and tensors, and the
// graph that scores the top candidates of every draft position with a small
// transformer over all candidates of the block.
#include "dflash.h"

#include "murel-impl.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Loads a scoring head for a block drafter and builds the graph that fills a lattice of candidate
// scores. The metadata check has to pass before the tensors are created, since it guarantees the
// divisions and row widths the graph relies on. At run time the drafter's layers and output go
// first; the lattice step then takes their logits and hidden states, picks K candidates for each
// draft position, mixes all candidates of a block in a small transformer and scores neighbouring
// positions against each other. The result is packed into rows of n_embd values, one for each
// token, and handed out through res->t_h_nextn.
murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix = nullptr, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

}  // namespace

// The block size, the hidden size and selector_top_k are tested here but not read here, so they
// must already be set when this runs.
void murel_model_dflash::check_lilicorr_metadata(murel_model_loader& ml) {
    murel_hparams& hp = hparams;
    ml.get_key_u32(LLM_KV_LILICORR_CANDIDATE_TOPK, hp.lilicorr_candidate_topk);
    ml.get_key_u32(LLM_KV_LILICORR_NUM_HEADS, hp.lilicorr_num_heads);
    ml.get_key_u32(LLM_KV_LILICORR_NUM_LAYERS, hp.lilicorr_num_layers);
    ml.get_key_f32(LLM_KV_LILICORR_VECTOR_EPS, hp.lilicorr_vector_eps);
    ml.get_key_f32(LLM_KV_LILICORR_LOGIT_SCALE, hp.lilicorr_logit_scale);
    const uint64_t K = hp.lilicorr_candidate_topk, D = hp.lilicorr_hidden_size, H = hp.lilicorr_num_heads;
    // A block needs at least two positions, because the first is the anchor and only the rest are
    // drafts. K * (K + 1) is the room a lattice row needs for K ids and K * K scores: n_embd =
    // 2048 allows K = 44 (1980 values) but not 45 (2070). A NaN epsilon fails the last comparison
    // and is rejected too.
    const bool ok = hp.dflash_block_size >= 2 && D != 0 && H != 0 && D % H == 0 && K != 0 &&
                    hp.lilicorr_num_layers != 0 && hp.selector_top_k == 0 && K * (K + 1) <= hp.n_embd &&
                    hp.lilicorr_vector_eps >= 0.0f;
    if (!ok) throw std::runtime_error("invalid LiLiCorr DFlash metadata");
}

void murel_model_dflash::load_tensors_lilicorr(murel_model_loader& loader) {
    const murel_hparams& hp = hparams;
    lilicorr_tensors& t = lilicorr;
    loader.get_key_u32(LLM_KV_LILICORR_FACTOR_DIM, t.factor_dim);
    loader.get_key_u32(LLM_KV_LILICORR_MLP_HIDDEN_SIZE, t.mlp_hidden);
    const uint32_t n_l = hp.lilicorr_num_layers;
    if (t.factor_dim == 0 || t.mlp_hidden == 0 || layers.size() < n_l) {
        throw std::runtime_error("invalid LiLiCorr head dimensions");
    }
    // Taking the top K of the logits needs at least K vocabulary entries.
    if (hp.lilicorr_candidate_topk > hp.n_vocab) throw std::runtime_error("invalid LiLiCorr DFlash metadata");
    const int64_t n_embd = hp.n_embd, D = hp.lilicorr_hidden_size, K = hp.lilicorr_candidate_topk;
    const int64_t B = hp.dflash_block_size, Hh = hp.lilicorr_num_heads, F = t.factor_dim, Hm = t.mlp_hidden;
    // Number of candidates in one block, which is the sequence length of the small transformer: B
    // = 8 and K = 4 give 28.
    const int64_t P = (B - 1) * K;
    const int L0 = int(hp.n_layer_all);
    const int opt = TENSOR_FLAG_OPTIONAL;
    // Weight and bias are required. The scale is optional, and it is requested only when the
    // caller passes a place to store it.
    auto proj = [&](murel_tensor_id id, int bid, int64_t n_in, int64_t n_out, ovra_tensor*& w, ovra_tensor*& b,
                    ovra_tensor** s) {
        w = create_tensor(tn(arch, id, "weight", bid), {n_in, n_out}, 0);
        b = create_tensor(tn(arch, id, "bias", bid), {n_out}, 0);
        if (s) *s = create_tensor(tn(arch, id, "scale", bid), {1}, opt);
    };
    // When the widths match no projection is loaded, and the null token_proj tells the graph to
    // use the embeddings as they are.
    if (n_embd != D) {
        proj(LLM_TENSOR_LILICORR_TOKEN_PROJ, -1, n_embd, D, t.token_proj, t.token_proj_b, &t.token_proj_s);
    }
    proj(LLM_TENSOR_LILICORR_PASS_HIDDEN_PROJ, -1, n_embd, D, t.pass_hidden_proj, t.pass_hidden_proj_b,
         &t.pass_hidden_proj_s);
    // The feature network is named with the block index just after the head's own layers: with L0
    // = 6 and two layers, those take 6 and 7 and the features take 8.
    const int fb = L0 + int(n_l);
    t.feat_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", fb), {5}, 0);
    t.feat_norm_b = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "bias", fb), {5}, 0);
    proj(LLM_TENSOR_FFN_UP, fb, 5, D, t.feat_up, t.feat_up_b, nullptr);
    proj(LLM_TENSOR_FFN_DOWN, fb, D, D, t.feat_down, t.feat_down_b, nullptr);
    t.slot_embedding = create_tensor(tn(arch, LLM_TENSOR_LILICORR_SLOT_EMBEDDING, "weight"), {D, B - 1}, 0);
    t.rank_embedding = create_tensor(tn(arch, LLM_TENSOR_LILICORR_RANK_EMBEDDING, "weight"), {D, K}, 0);
    // One bias for each pair of candidates and each head, shared by all layers. Its shape ties the
    // loaded weights to this exact block size and K.
    t.attention_bias = create_tensor(tn(arch, LLM_TENSOR_LILICORR_ATTENTION_BIAS, "bias"), {P, P, Hh}, 0);
    proj(LLM_TENSOR_LILICORR_CONTEXT_PROJ, -1, n_embd, D, t.context_proj, t.context_proj_b, &t.context_proj_s);
    t.layers.assign(n_l, lilicorr_layer{});
    for (uint32_t j = 0; j < n_l; ++j) {
        lilicorr_layer& l = t.layers[j];
        const int bid = L0 + int(j);
        l.attn_norm = create_tensor(tn(arch, LLM_TENSOR_ATTN_NORM, "weight", bid), {D}, 0);
        l.ffn_norm = create_tensor(tn(arch, LLM_TENSOR_FFN_NORM, "weight", bid), {D}, 0);
        // Unlike the other tensors of the layer, this one is numbered by j from 0 and not by the
        // offset bid. It holds query, key and value in one matrix, hence 3 * D.
        proj(LLM_TENSOR_LILICORR_LAYERS_ATTN_IN_PROJ, int(j), D, 3 * D, l.in_proj, l.in_proj_b, nullptr);
        proj(LLM_TENSOR_ATTN_OUTPUT, bid, D, D, l.wo, l.wo_b, &l.wo_s);
        proj(LLM_TENSOR_FFN_UP, bid, D, Hm, l.up, l.up_b, &l.up_s);
        proj(LLM_TENSOR_FFN_DOWN, bid, Hm, D, l.down, l.down_b, &l.down_s);
    }
    t.output_norm = create_tensor(tn(arch, LLM_TENSOR_LILICORR_OUTPUT_NORM, "weight"), {D}, 0);
    t.anchor_norm = create_tensor(tn(arch, LLM_TENSOR_LILICORR_ANCHOR_NORM, "weight"), {D}, 0);
    // The input is three vectors of width D side by side: candidate, anchor and their product.
    proj(LLM_TENSOR_LILICORR_FACTOR_INPUT_PROJ, -1, 3 * D, D, t.factor_input_proj, t.factor_input_proj_b, nullptr);
    proj(LLM_TENSOR_LILICORR_OUT_HEAD, -1, D, F, t.out_head, t.out_head_b, nullptr);
    proj(LLM_TENSOR_LILICORR_IN_HEAD, -1, D, F, t.in_head, t.in_head_b, nullptr);
    proj(LLM_TENSOR_LILICORR_ANCHOR_OUT_HEAD, -1, D, F, t.anchor_out_head, t.anchor_out_head_b, nullptr);
    load_conv_tensors();
}

// Takes one of three paths: target features, the plain drafter, or the drafter followed by the
// lattice. The first two return early.
murel_model_dflash::graph_lilicorr::graph_lilicorr(const llm_graph_params& params) : graph_base(params) {
    dflash_require_unmixed(ubatch);
    if (is_target_features()) {
        ovra_tensor* f = build_target_kv();
        if (f) res->t_h_nextn = f;
        return;
    }
    const int64_t B = hparams.dflash_block_size;
    // The lattice needs anchor states and exactly one full block for each sequence, so with B = 8
    // and three sequences the batch must hold 24 tokens. Any other batch gets the plain drafter
    // output.
    const bool lattice =
        ubatch.embd_state != nullptr && ubatch.n_seqs_unq > 0 && int64_t(n_tokens) == B * int64_t(ubatch.n_seqs_unq);
    if (!lattice) {
        ovra_tensor* tokens = build_inp_tokens();
        build_output(build_layers(tokens));
        return;
    }
    auto inp = std::make_unique<llm_graph_input_embd_h>(n_embd, n_embd);
    ovra_tensor* tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
    ovra_set_input(tokens);
    ovra_set_name(tokens, "inp_tokens");
    ovra_tensor* s_h = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd, n_tokens);
    ovra_set_input(s_h);
    ovra_set_name(s_h, "inp_anchor_state");
    inp->tokens = tokens;
    inp->h = s_h;
    res->t_tokens = tokens;
    res->add_input(std::move(inp));
    // This must come before the lattice, which reads the logits and hidden states from res.
    build_output(build_layers(tokens));
    build_lilicorr_lattice(dflash_target_tok_embd(*this, dmodel), s_h);
}

void murel_model_dflash::graph_lilicorr::build_lilicorr_lattice(ovra_tensor* tok_embd, ovra_tensor* anchors) const {
    const lilicorr_tensors& t = dmodel.lilicorr;
    ovra_context* ctx = ctx0;
    const int64_t n_blk = ubatch.n_seqs_unq;
    if (!(n_blk > 0 && n_tokens % n_blk == 0)) throw std::runtime_error("n_blocks > 0 && n_tokens % n_blocks == 0");
    ovra_tensor* logits = res->t_logits;
    // Every position must have logits, because the code below cuts the rows into blocks of B; a
    // batch with some outputs left out would not line up.
    if (logits->ne[1] != n_tokens) throw std::runtime_error("res->t_logits->ne[1] == n_tokens");
    if (!(anchors && tok_embd)) throw std::runtime_error("anchors && tok_embd");
    const int64_t B = hparams.dflash_block_size;
    if (n_tokens / n_blk != B) throw std::runtime_error("tokens_per_block == block_size");
    const int64_t K = hparams.lilicorr_candidate_topk, D = hparams.lilicorr_hidden_size;
    const int64_t Hh = hparams.lilicorr_num_heads, hd = D / Hh, F = t.factor_dim;
    const int64_t Pc = (B - 1) * K, Nc = Pc * n_blk, V = logits->ne[0];
    const float eps = norm_rms_eps, lambda = hparams.lilicorr_logit_scale, eps_v = hparams.lilicorr_vector_eps;
    auto rms = [&](ovra_tensor* x, ovra_tensor* w) { return ovra_mul(ctx, ovra_rms_norm(ctx, x, eps), w); };
    auto lin = [&](ovra_tensor* w, ovra_tensor* x, ovra_tensor* b, ovra_tensor* s) {
        ovra_tensor* y = build_lora_mm(w, x, s);
        return b ? ovra_add(ctx, y, b) : y;
    };
    // draft positions 1 .. B - 1 of every block of x [w, B * n_blk]
    auto drafts = [&](ovra_tensor* x) {
        // Starting one row in skips the anchor of each block: with B = 4 and two blocks, rows 1 to
        // 3 and 5 to 7 remain. The gaps between blocks make the view non-contiguous, so it is
        // copied before anyone reshapes it.
        ovra_tensor* x3 = ovra_reshape_3d(ctx, x, x->ne[0], B, n_blk);
        return ovra_cont(ctx, ovra_view_3d(ctx, x3, x->ne[0], B - 1, n_blk, x3->nb[1], x3->nb[2], x3->nb[1]));
    };

    // candidates, best first, and their probabilities
    ovra_tensor* ids = ovra_top_k(ctx, logits, int(K));
    // Reshaping the logits to [1, V, n_tokens] makes each vocabulary entry a row, so the lookup
    // picks K values separately for each token.
    ovra_tensor* lv =
        ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, logits, 1, V, n_tokens), ids), K, n_tokens);
    // Sorts the candidates by logit explicitly. Column 0 must be the best one, because the gap,
    // the rank features and the rank embedding all depend on this order.
    ovra_tensor* order = ovra_argsort(ctx, lv, OVRA_SORT_ORDER_DESC);
    ids = ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, ids, 1, K, n_tokens), order), K, n_tokens);
    // The softmax runs over the full vocabulary, so the K candidate probabilities generally sum to
    // less than 1.
    ovra_tensor* p = ovra_soft_max(ctx, logits);
    ovra_tensor* pc =
        ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, p, 1, V, n_tokens), ids), K, n_tokens);
    ovra_tensor* cand_ids = drafts(ids);  // [K, B - 1, n_blk]
    ovra_tensor* cand_p = drafts(pc);

    // five features a candidate
    ovra_tensor* ell = ovra_log(ctx, cand_p);
    ovra_tensor* top = ovra_view_3d(ctx, ell, 1, B - 1, n_blk, ell->nb[1], ell->nb[2], 0);
    // Log-probability relative to the best candidate, so 0 for the best and negative or 0 for the
    // rest: probabilities 0.5 and 0.25 give a gap of about -0.69.
    ovra_tensor* gap = ovra_sub(ctx, ell, top);
    ovra_tensor* rank = ovra_arange(ctx, 0.0f, float(K), 1.0f);
    // Maps ranks to the range 0 to 1, so K = 5 gives 0, 0.25, 0.5, 0.75 and 1. A single candidate
    // gets 0 and avoids dividing by zero.
    ovra_tensor* rank_f = ovra_scale(ctx, rank, K > 1 ? 1.0f / float(K - 1) : 0.0f);
    // Computes step(0.5 - rank), which is 1 for rank 0 (0.5) and 0 from rank 1 on (-0.5 and
    // below).
    ovra_tensor* is_top = ovra_step(ctx, ovra_scale_bias(ctx, rank, -1.0f, 0.5f));
    auto spread = [&](ovra_tensor* r) {
        return ovra_repeat_4d(ctx, ovra_reshape_3d(ctx, r, K, 1, 1), K, B - 1, n_blk, 1);
    };
    auto row = [&](ovra_tensor* x) { return ovra_reshape_2d(ctx, ovra_cont(ctx, x), 1, Nc); };
    // The order of the five features must match the loaded norm and projection weights:
    // log-probability, probability, gap, scaled rank, top flag.
    ovra_tensor* feats = ovra_concat(ctx, row(ell), row(cand_p), 0);
    feats = ovra_concat(ctx, feats, row(gap), 0);
    feats = ovra_concat(ctx, feats, row(spread(rank_f)), 0);
    feats = ovra_concat(ctx, feats, row(spread(is_top)), 0);  // [5, Nc]

    // Flattening makes the rank run fastest, then the position, then the block. Everything of
    // length Nc below uses this order.
    ovra_tensor* tok = ovra_get_rows(ctx, tok_embd, ovra_reshape_1d(ctx, cand_ids, Nc));
    if (t.token_proj) tok = lin(t.token_proj, tok, t.token_proj_b, t.token_proj_s);
    ovra_tensor* hs = lin(t.pass_hidden_proj, ovra_reshape_2d(ctx, drafts(res->t_embd), n_embd, (B - 1) * n_blk),
                          t.pass_hidden_proj_b, t.pass_hidden_proj_s);
    // All K candidates of a position share its hidden state, so it is repeated K times to line up
    // with the token embeddings.
    hs = ovra_reshape_2d(
        ctx, ovra_repeat_4d(ctx, ovra_reshape_3d(ctx, hs, D, 1, (B - 1) * n_blk), D, K, (B - 1) * n_blk, 1), D, Nc);
    ovra_tensor* g = ovra_add(ctx, ovra_mul(ctx, ovra_norm(ctx, feats, 1e-5f), t.feat_norm), t.feat_norm_b);
    ovra_tensor* fe = lin(t.feat_down, ovra_silu(ctx, lin(t.feat_up, g, t.feat_up_b, nullptr)), t.feat_down_b, nullptr);
    ovra_tensor* pe =
        ovra_add(ctx, ovra_repeat_4d(ctx, ovra_reshape_3d(ctx, t.slot_embedding, D, 1, B - 1), D, K, B - 1, 1),
                 ovra_reshape_3d(ctx, t.rank_embedding, D, K, 1));
    ovra_tensor* x = ovra_add(ctx, ovra_add(ctx, tok, hs), fe);
    // The position and rank embeddings are the same for each block, so x is split by block to let
    // them broadcast over n_blk.
    x = ovra_reshape_2d(ctx, ovra_add(ctx, ovra_reshape_3d(ctx, x, D, Pc, n_blk), ovra_reshape_3d(ctx, pe, D, Pc, 1)),
                        D, Nc);
    cb(x, "lilicorr_inp", -1);

    // Stepping B rows at a time picks row 0, the anchor, of each block.
    ovra_tensor* anc_in = ovra_cont(ctx, ovra_view_2d(ctx, ovra_reshape_3d(ctx, anchors, n_embd, B, n_blk), n_embd,
                                                      n_blk, anchors->nb[1] * size_t(B), 0));
    ovra_tensor* c = lin(t.context_proj, anc_in, t.context_proj_b, t.context_proj_s);  // [D, n_blk]

    const float kq_scale = 1.0f / std::sqrt(float(hd));
    for (size_t j = 0; j < t.layers.size(); ++j) {
        const lilicorr_layer& l = t.layers[j];
        ovra_tensor* qkv = lin(l.in_proj, rms(x, l.attn_norm), l.in_proj_b, nullptr);  // [3D, Nc]
        auto part = [&](int k) {
            // [hd, Hh, Pc, n_blk] -> [hd, Pc, Hh, n_blk]
            ovra_tensor* v = ovra_view_4d(ctx, qkv, hd, Hh, Pc, n_blk, size_t(hd) * qkv->nb[0], qkv->nb[1],
                                          qkv->nb[1] * size_t(Pc), size_t(k) * size_t(D) * qkv->nb[0]);
            return v;
        };
        ovra_tensor* q = ovra_cont(ctx, ovra_permute(ctx, part(0), 0, 2, 1, 3));
        ovra_tensor* k = ovra_cont(ctx, ovra_permute(ctx, part(1), 0, 2, 1, 3));
        ovra_tensor* vt = ovra_cont(ctx, ovra_permute(ctx, part(2), 1, 2, 0, 3));  // [Pc, hd, Hh, n_blk]
        ovra_tensor* kq = ovra_mul_mat(ctx, k, q);                                 // [Pc keys, Pc queries, Hh, n_blk]
        // The learned bias is added before the softmax, and no causal mask is applied, so a
        // candidate can also attend to later positions. Blocks stay apart because they sit in
        // their own dimension.
        kq = ovra_add(ctx, ovra_scale(ctx, kq, kq_scale), t.attention_bias);
        kq = ovra_soft_max(ctx, kq);
        ovra_tensor* o = ovra_mul_mat(ctx, vt, kq);  // [hd, Pc, Hh, n_blk]
        o = ovra_reshape_2d(ctx, ovra_cont(ctx, ovra_permute(ctx, o, 0, 2, 1, 3)), D, Nc);
        x = ovra_add(ctx, x, lin(l.wo, o, l.wo_b, l.wo_s));
        ovra_tensor* h = ovra_silu(ctx, lin(l.up, rms(x, l.ffn_norm), l.up_b, l.up_s));
        x = ovra_add(ctx, x, lin(l.down, h, l.down_b, l.down_s));
        cb(x, "lilicorr_l_out", int(j));
    }

    ovra_tensor* s = rms(x, t.output_norm);
    ovra_tensor* a = rms(c, t.anchor_norm);
    ovra_tensor* a_b =
        ovra_reshape_2d(ctx, ovra_repeat_4d(ctx, ovra_reshape_3d(ctx, a, D, 1, n_blk), D, Pc, n_blk, 1), D, Nc);
    // The elementwise product gives the projection a direct interaction between each candidate and
    // its block's anchor.
    ovra_tensor* y = ovra_concat(ctx, ovra_concat(ctx, s, a_b, 0), ovra_mul(ctx, s, a_b), 0);
    y = ovra_silu(ctx, lin(t.factor_input_proj, y, t.factor_input_proj_b, nullptr));
    // With unit-length factors the dot products below are cosines, and lilicorr_logit_scale alone
    // sets their range.
    ovra_tensor* out_f = ovra_l2_norm(ctx, lin(t.out_head, y, t.out_head_b, nullptr), eps_v);
    ovra_tensor* in_f = ovra_l2_norm(ctx, lin(t.in_head, y, t.in_head_b, nullptr), eps_v);
    ovra_tensor* anc_f = ovra_l2_norm(ctx, lin(t.anchor_out_head, a, t.anchor_out_head_b, nullptr), eps_v);
    out_f = ovra_reshape_4d(ctx, out_f, F, K, B - 1, n_blk);
    in_f = ovra_reshape_4d(ctx, in_f, F, K, B - 1, n_blk);

    // position 1: anchor to candidate, then zeros
    ovra_tensor* in1 = ovra_cont(ctx, ovra_view_3d(ctx, in_f, F, K, n_blk, in_f->nb[1], in_f->nb[3], 0));
    ovra_tensor* s1 = ovra_mul_mat(ctx, in1, ovra_reshape_3d(ctx, anc_f, F, 1, n_blk));  // [K, 1, n_blk]
    // Position 1 has a single predecessor, the anchor, so it has just K scores. Zeros fill it up
    // to K * K so that it can be joined with the other positions: K = 4 gives 4 scores and 12
    // zeros.
    s1 = ovra_pad(ctx, ovra_reshape_3d(ctx, ovra_scale(ctx, s1, lambda), K, 1, n_blk), int(K * K - K), 0, 0, 0);
    ovra_tensor* scores = s1;  // [K * K, positions, n_blk]
    // With B = 2 there is only one draft position and so no pair of neighbours to score.
    if (B > 2) {
        auto positions = [&](ovra_tensor* f4, int64_t first) {
            return ovra_cont(ctx, ovra_view_4d(ctx, f4, F, K, B - 2, n_blk, f4->nb[1], f4->nb[2], f4->nb[3],
                                               size_t(first) * f4->nb[2]));
        };
        // Each position's incoming factors meet the outgoing factors of the position before it. In
        // the flattened row the score of a pair sits at cur + K * prev, so K = 4, prev = 2, cur =
        // 1 is entry 9.
        ovra_tensor* st = ovra_mul_mat(ctx, positions(in_f, 1), positions(out_f, 0));  // [K cur, K prev, B - 2, n_blk]
        st = ovra_reshape_3d(ctx, ovra_scale(ctx, st, lambda), K * K, B - 2, n_blk);
        scores = ovra_concat(ctx, scores, st, 1);
    }
    // The ids become floats to share a tensor with the scores; a 32-bit float holds integers
    // exactly up to 16777216.
    ovra_tensor* rows =
        ovra_concat(ctx, ovra_cast(ctx, cand_ids, OVRA_TYPE_F32), scores, 0);      // [K + K*K, B - 1, n_blk]
    // The metadata check keeps this padding from being negative: n_embd = 1024 and K = 4 leave
    // 1004 zeros after 20 values. The extra row in front brings each block back to B rows, which
    // the reshape to n_tokens needs.
    rows = ovra_pad_ext(ctx, rows, 0, int(n_embd - K - K * K), 1, 0, 0, 0, 0, 0);  // anchor row in front
    ovra_tensor* lattice = ovra_reshape_2d(ctx, rows, n_embd, n_tokens);
    cb(lattice, "lilicorr_lattice", -1);
    // Marks the lattice as a graph output so that its data is still there to read after the
    // computation.
    ovra_set_output(lattice);
    res->t_h_nextn = lattice;
    ovra_build_forward_expand(gf, lattice);
}
