// The block drafter with a low-rank Markov head: its tensors, the head that
// corrects the draft logits position by position inside each block (with an
// optional recurrent state, confidence head and sampling walk) and its graph.
#include "dflash.h"

#include "murel-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix = nullptr, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

// Column p of every block of x [w, L * b] as a contiguous [w, b].
ovra_tensor* block_col(ovra_context* ctx, ovra_tensor* x, int64_t L, int64_t b, int64_t p) {
    // With L = 4 and b = 2, position 1 picks columns 1 and 5. The view steps a whole block at a
    // time, so it is copied to be contiguous.
    ovra_tensor* x3 = ovra_reshape_3d(ctx, x, x->ne[0], L, b);
    return ovra_cont(ctx, ovra_view_2d(ctx, x3, x3->ne[0], b, x3->nb[2], size_t(p) * x3->nb[1]));
}

// Float f of row p of every block of x [w, L * b], as [1, b].
ovra_tensor* block_float(ovra_context* ctx, ovra_tensor* x, int64_t L, int64_t b, int64_t p, int64_t f) {
    // Works like block_col but takes a single float: the offset skips p rows and then f values,
    // and the view again steps by whole blocks.
    ovra_tensor* x3 = ovra_reshape_3d(ctx, x, x->ne[0], L, b);
    const size_t off = size_t(p) * x3->nb[1] + size_t(f) * x3->nb[0];
    return ovra_cont(ctx, ovra_view_2d(ctx, x3, 1, b, x3->nb[2], off));
}

// Position-major [w, b] pieces (one a block position) in token order, [w, L * b].
ovra_tensor* token_order(ovra_context* ctx, const std::vector<ovra_tensor*>& per_pos) {
    // The pieces stack to [w, b, L]; swapping the last two dimensions puts the positions of a
    // block next to each other. With two blocks A and B and L = 2, the pieces (A0, B0) and (A1,
    // B1) become A0, A1, B0, B1. The list must hold at least one piece, since its shape is read
    // afterwards.
    ovra_tensor* all = nullptr;
    for (ovra_tensor* t : per_pos) {
        ovra_tensor* t3 = ovra_reshape_3d(ctx, t, t->ne[0], t->ne[1], 1);
        all = all ? ovra_concat(ctx, all, t3, 2) : t3;
    }
    const int64_t w = all->ne[0], b = all->ne[1], L = all->ne[2];
    return ovra_reshape_2d(ctx, ovra_cont(ctx, ovra_permute(ctx, all, 0, 2, 1, 3)), w, L * b);
}

// Tensors a graph's context holds.
int64_t tensors_in(const ovra_context* ctx) {
    // Walks the whole context, so the cost grows with the graph; the head calls it at most twice.
    int64_t n = 0;
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) ++n;
    return n;
}

// Takes the first token of each block: with L = 4 and b = 2 these are tokens 0 and 4. They seed
// the walk as the previous tokens.
ovra_tensor* anchor_ids(ovra_context* ctx, ovra_tensor* tokens, int64_t L, int64_t b) {
    ovra_tensor* t2 = ovra_reshape_2d(ctx, tokens, L, b);
    return ovra_reshape_1d(ctx, ovra_cont(ctx, ovra_view_2d(ctx, t2, 1, b, t2->nb[1], 0)), b);
}

struct draw_inputs {
    // The rows of a block are shared out: row 0 is the context vector, float 0 of a later row is
    // the random threshold for that position, and float 1 of row 1 is the inverse temperature.
    ovra_tensor* state = nullptr;  // [n_embd, n_tok]
    ovra_tensor* inv_t = nullptr;  // [1, b]
    // This is 1 for a block that takes the best token and 0 for one that samples. Like inv_t it
    // stays null if no position is left to draw, and then no draw step runs.
    ovra_tensor* greedy_sel = nullptr;
    int64_t L = 0;
    int64_t b = 0;
    int64_t n_cand = 0;
    int64_t n_embd = 0;
};

// One sampling step over z [V, b]: the draw row of position p and the chosen ids.
std::pair<ovra_tensor*, ovra_tensor*> build_draw_row(ovra_context* ctx, const draw_inputs& in, ovra_tensor* z,
                                                     int64_t p) {
    const int64_t V = z->ne[0], b = in.b, N = in.n_cand;
    // The candidates are sorted separately below, so the order in which top_k returns them does
    // not matter. The reshapes to a row width of 1 let get_rows pick different entries for each
    // block.
    ovra_tensor* cand = ovra_top_k(ctx, z, int(N));
    ovra_tensor* vals = ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, z, 1, V, b), cand), N, b);
    ovra_tensor* order = ovra_argsort(ctx, vals, OVRA_SORT_ORDER_DESC);
    ovra_tensor* ids = ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, cand, 1, N, b), order), N, b);
    vals = ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, vals, 1, N, b), order), N, b);
    ovra_tensor* probs = ovra_soft_max(ctx, ovra_mul(ctx, vals, in.inv_t));
    // Picks the first candidate whose running sum exceeds u. With probabilities 0.5, 0.3, 0.2 and
    // u = 0.6 the sums are 0.5, 0.8, 1.0; two lie above, so the index is 3 - 2 = 1. The lower
    // clamp matters when rounding leaves no sum above u: the count becomes 1 and the last
    // candidate is taken instead of index N.
    ovra_tensor* u = block_float(ctx, in.state, in.L, b, p, 0);
    ovra_tensor* above = ovra_step(ctx, ovra_sub(ctx, ovra_cumsum(ctx, probs), u));
    ovra_tensor* count = ovra_clamp(ctx, ovra_sum_rows(ctx, above), 1.0f, float(N));
    ovra_tensor* idx = ovra_cast(ctx, ovra_scale_bias(ctx, count, -1.0f, float(N)), OVRA_TYPE_I32);
    ovra_tensor* sampled = ovra_get_rows(ctx, ovra_reshape_3d(ctx, ids, 1, N, b), ovra_reshape_2d(ctx, idx, 1, b));
    sampled = ovra_cast(ctx, ovra_reshape_2d(ctx, sampled, 1, b), OVRA_TYPE_F32);
    ovra_tensor* greedy = ovra_cast(ctx, ovra_reshape_2d(ctx, ovra_argmax(ctx, z), 1, b), OVRA_TYPE_F32);
    // Selects without a branch: a selector of 1 gives sampled + (greedy - sampled), a selector of
    // 0 leaves the sampled id. The ids are floats here, which hold whole numbers exactly up to
    // 2^24.
    ovra_tensor* chosen = ovra_add(ctx, sampled, ovra_mul(ctx, in.greedy_sel, ovra_sub(ctx, greedy, sampled)));
    // Multiplying by 0 and adding N makes a constant column with the right shape for the
    // concatenation.
    ovra_tensor* n_col = ovra_scale_bias(ctx, chosen, 0.0f, float(N));
    ovra_tensor* row = ovra_concat(ctx, chosen, n_col, 0);
    row = ovra_concat(ctx, row, ovra_cast(ctx, ids, OVRA_TYPE_F32), 0);
    row = ovra_concat(ctx, row, probs, 0);
    // A row holds the chosen id, N, the N candidate ids, their N probabilities and zeros up to
    // n_embd. With 64 candidates the first 130 floats are used; the caller checks beforehand that
    // they fit.
    row = ovra_pad(ctx, row, int(in.n_embd - row->ne[0]), 0, 0, 0);
    return {row, ovra_reshape_1d(ctx, ovra_cast(ctx, chosen, OVRA_TYPE_I32), b)};
}

}  // namespace

// Takes the rank from the file's first factor and derives the other shapes from it. The optional
// tensors decide what the head does later: joint_proj makes it recurrent, and conf_proj adds
// confidences.
void murel_model_dflash::load_tensors_dspark(int64_t n_vd) {
    const char* fn = "load_tensors_dspark";
    const murel_hparams& hp = hparams;
    const int64_t n_embd = hp.n_embd, n_vocab = hp.n_vocab, n_taps = int64_t(target_layer_ids.size());
    const int opt = TENSOR_FLAG_OPTIONAL;
    const ovra_tensor* w1 = ml->get_tensor_meta("markov_w1.weight");
    const int64_t R = w1 ? w1->ne[0] : 0;
    if (R <= 0) throw std::runtime_error("DSpark markov rank must be above 0");
    markov_w1 = create_tensor(tn(arch, LLM_TENSOR_MARKOV_W1, "weight"), {R, n_vocab}, 0);
    // The first factor is indexed by previous token over the full vocabulary, while the second
    // scores the n_vd draft tokens.
    markov_w2 = create_tensor(tn(arch, LLM_TENSOR_MARKOV_W2, "weight"), {R, n_vd}, 0);
    markov_w2_s = create_tensor(tn(arch, LLM_TENSOR_MARKOV_W2, "scale"), {1}, opt);
    markov_w2_b = create_tensor(tn(arch, LLM_TENSOR_MARKOV_W2, "bias"), {n_vd}, opt);
    conf_proj = create_tensor(tn(arch, LLM_TENSOR_CONF_PROJ, "weight"), {R + n_embd, 1}, opt);
    conf_proj_b = create_tensor(tn(arch, LLM_TENSOR_CONF_PROJ, "bias"), {1}, opt);
    // The input is the recurrent state and the token embedding, R each, then the hidden state and,
    // if present, the context vector. R 256 and n_embd 1024 give 1536, or 2560 with context. The 3
    // * R outputs are later cut into three parts.
    const int64_t J = 2 * R + (hp.has_markov_context ? 2 * n_embd : n_embd);
    joint_proj = create_tensor(tn(arch, LLM_TENSOR_JOINT_PROJ, "weight"), {J, 3 * R}, opt);
    // The bias is compulsory once the projection exists, because the head adds it without a null
    // check.
    joint_proj_b = create_tensor(tn(arch, LLM_TENSOR_JOINT_PROJ, "bias"), {3 * R}, joint_proj ? 0 : opt);
    if (hp.has_markov_context) {
        markov_ctx_mix = create_tensor(tn(arch, LLM_TENSOR_MARKOV_CTX_MIX, "weight"), {n_taps}, 0);
        markov_ctx_norm = create_tensor(tn(arch, LLM_TENSOR_MARKOV_CTX_NORM, "weight"), {n_embd}, 0);
    }
    if (target_family == FAMILY_OWN) {
        if (hp.dflash_block_size >= 2) {
            // There is one column fewer than the block has positions, so a block size of 1 would
            // ask for an empty tensor; hence the lower limit of 2.
            mask_embd = create_tensor(tn(arch, LLM_TENSOR_MASK_EMBD, "weight"),
                                      {n_embd, int64_t(hp.dflash_block_size) - 1}, opt);
        } else if (ml->get_tensor_meta("mask_embd.weight")) {
            throw std::runtime_error("DSpark 'mask_embd.weight' needs a block size of at least 2");
        }
    }
    if (hp.has_markov_context) {
        // The sampling walk starts after the anchor and writes draw rows, not confidences.
        if (conf_proj) throw std::runtime_error("DSpark confidence head cannot run with 'has_markov_context'");
        // An absent key counts as true, so the file has to state the setting explicitly.
        auto it = okto_kv.find("dflash.sample_from_anchor");
        if (it == okto_kv.end() || it->second == "true") {
            throw std::runtime_error("DSpark with 'has_markov_context' requires 'dflash.sample_from_anchor' false");
        }
    }
    MUREL_LOG_INFO("%s: DFlash with DSpark markov head (rank = %lld)\n", fn, (long long) R);
}

// Corrects the logits one position after another, because the correction at a position depends on
// the token picked at the one before. It replaces the logits in the result and, with a state or a
// confidence head, also fills t_h_nextn. The logits must already be there, and the embedding too
// when confidences are computed.
void build_markov_head(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* tokens,
                       ovra_tensor* hidden, ovra_tensor* state, bool softcap) {
    ovra_context* ctx = g.ctx0;
    const murel_hparams& hp = m.hparams;
    if (!m.markov_w1 || !m.markov_w2) throw std::runtime_error("DSpark markov weights not loaded");
    const int64_t ws = g.cparams.vocab_window_start, wlen = g.cparams.vocab_window_size;
    // The window is used only without a draft-to-target map; with one, the corrections are spread
    // over the full logits width instead.
    const bool windowed = wlen > 0 && !m.d2t;
    const bool is_rnn = m.joint_proj != nullptr;
    if (is_rnn && !hidden) throw std::runtime_error("!is_rnn || hidden != nullptr");
    ovra_tensor* logits = g.res->t_logits;
    const int64_t V = logits->ne[0], n_tok = logits->ne[1], n_embd = hp.n_embd, n_vocab = hp.n_vocab;
    const int64_t R = m.markov_w1->ne[0];

    int64_t block_size = 0;
    {
        auto it = m.okto_kv.find("dflash.block_size");
        if (it == m.okto_kv.end())
            throw std::runtime_error("DSpark draft requires 'dflash.block_size' in OKTO metadata");
        // Text that is not a number parses as 0 and is refused by the next check.
        block_size = std::strtoll(it->second.c_str(), nullptr, 10);
        if (block_size <= 0) throw std::runtime_error("block_size > 0");
    }
    bool from_anchor = true;
    {
        auto it = m.okto_kv.find("dflash.sample_from_anchor");
        if (it != m.okto_kv.end()) from_anchor = it->second == "true";
    }
    const int64_t start = from_anchor ? 0 : 1;
    // Each sequence in the batch forms one block, so 12 tokens of 3 sequences give L = 4, and 13
    // tokens are refused.
    const int64_t b = g.ubatch.n_seqs_unq;
    if (!(b > 0 && n_tok % b == 0)) throw std::runtime_error("DSpark markov head requires equal-size blocks");
    const int64_t L = n_tok / b;
    if (L > block_size) {
        // Uncorrected, but still as wide as the vocabulary the context reads.
        if (windowed) {
            logits = pad_vocab_window(ctx, logits, ws, n_vocab);
            g.res->t_logits = logits;
        }
        return;
    }

    ovra_tensor* w1 = m.markov_w1;
    ovra_tensor* w2 = m.markov_w2;
    ovra_tensor* w2_b = m.markov_w2_b;
    // Tokens picked from windowed logits are numbered from the window's start, while the anchor
    // keeps its full id. With a window starting at 1000, a picked index 5 must read row 1005,
    // which the shifted view provides.
    ovra_tensor* w1_next = w1;
    if (windowed) {
        w1_next = ovra_view_2d(ctx, w1, R, wlen, w1->nb[1], size_t(ws) * w1->nb[1]);
        w2 = ovra_view_2d(ctx, w2, R, wlen, w2->nb[1], size_t(ws) * w2->nb[1]);
        if (w2_b) w2_b = ovra_view_1d(ctx, w2_b, wlen, size_t(ws) * ovra_element_size(w2_b));
    }
    ovra_tensor* prev = anchor_ids(ctx, tokens, L, b);
    const bool has_conf = m.conf_proj != nullptr;
    draw_inputs din;
    ovra_tensor* mctx_rows = nullptr;
    if (state) {
        if (!(!has_conf && !from_anchor && state->ne[0] == n_embd)) {
            throw std::runtime_error("!has_conf && !sample_from_anchor && rnn_state->ne[0] == n_embd");
        }
        mctx_rows = block_col(ctx, state, L, b, 0);
        din.state = state;
        din.L = L;
        din.b = b;
        din.n_embd = n_embd;
        // The temperature sits in row 1, so it can be read only when a block has a second
        // position; start is 1 on this path.
        if (start < L) {
            din.inv_t = block_float(ctx, state, L, b, 1, 1);
            // Turns the inverse temperature into the selector: 0 gives 1, the greedy choice, and a
            // positive value such as 2 gives 0.
            din.greedy_sel = ovra_scale_bias(ctx, ovra_step(ctx, din.inv_t), -1.0f, 1.0f);
        }
    }
    const int64_t n_cand = std::min<int64_t>(V, 64);
    din.n_cand = n_cand;
    if (state && 2 + 2 * n_cand > n_embd) throw std::runtime_error("!rnn_state || 2 + 2*n_cand <= n_embd");
    const float c = softcap ? hp.f_final_logit_softcapping : 0.0f;

    ovra_tensor* emb = g.res->t_embd;
    std::vector<ovra_tensor*> rows, confs, draws;
    // Position 0 is not drafted here, so its logits pass through unchanged. The confidence and
    // draw lists get an entry as well, a row of zeros for the draws, because token_order needs one
    // piece per position to restore n_tok rows.
    if (start == 1) {
        ovra_tensor* z0 = block_col(ctx, logits, L, b, 0);
        rows.push_back(z0);
        if (has_conf) confs.push_back(ovra_sigmoid(ctx, block_float(ctx, logits, L, b, 0, 0)));
        if (state) draws.push_back(ovra_scale(ctx, mctx_rows, 0.0f));
    }
    ovra_tensor* h_s = nullptr;
    const int64_t before = L > start + 1 ? tensors_in(ctx) : 0;  // counted only for a head to check
    for (int64_t i = start; i < L; ++i) {
        if (i == start + 1) {
            // Each position adds its own tensors, no more than the first did, and
            // putting the rows (and the draws or confidences) in token order two
            // more each: a block the graph's context cannot hold (it has room for
            // max_nodes) is refused before it fills it.
            const int64_t used = tensors_in(ctx), first = used - before;
            const int64_t orders = state || has_conf ? 2 : 1;
            // With 100 tensors so far, 40 of them from the first position, L = 4, start 0 and one
            // ordering, the estimate at i = 1 is 100 + 3 * 40 + 12 + 8 = 240.
            if (used + (L - i) * first + orders * (2 * L + 4) + 8 > g.res->max_nodes)
                throw std::runtime_error("DSpark markov head of " + std::to_string(L) +
                                         " positions does not fit a graph of " + std::to_string(g.res->max_nodes) +
                                         " nodes");
        }
        // The anchor is looked up in the full factor, later tokens in the windowed one.
        ovra_tensor* e = ovra_get_rows(ctx, i == start ? w1 : w1_next, prev);
        if (e->type != OVRA_TYPE_F32) e = ovra_cast(ctx, e, OVRA_TYPE_F32);
        if (is_rnn) {
            // Scaling the embedding by 0 gives a zero starting state of the right shape, [R, b].
            ovra_tensor* hs = h_s ? h_s : ovra_scale(ctx, e, 0.0f);
            // The order of the pieces is fixed by the columns of joint_proj: state, embedding,
            // hidden state, context.
            ovra_tensor* x = ovra_concat(ctx, hs, e, 0);
            x = ovra_concat(ctx, x, block_col(ctx, hidden, L, b, i), 0);
            if (mctx_rows) x = ovra_concat(ctx, x, mctx_rows, 0);
            ovra_tensor* y = ovra_add(ctx, g.build_lora_mm(m.joint_proj, x), m.joint_proj_b);
            auto part = [&](int64_t k) { return ovra_view_2d(ctx, y, R, b, y->nb[1], size_t(k * R) * y->nb[0]); };
            ovra_tensor* gate = ovra_sigmoid(ctx, part(0));
            ovra_tensor* cand = ovra_tanh(ctx, part(1));
            // This equals gate * hs + (1 - gate) * cand: a gate of 0.75 with an old state of 1 and
            // a candidate of 0 gives 0.75.
            h_s = ovra_add(ctx, cand, ovra_mul(ctx, gate, ovra_sub(ctx, hs, cand)));
            // From here on e is the third part of the output, so both the correction and the
            // confidence use it in place of the plain embedding.
            e = ovra_tanh(ctx, part(2));
        }
        // the scale of the second factor applies whether or not the head is windowed
        ovra_tensor* corr = windowed ? ovra_mul_mat(ctx, w2, e) : g.build_lora_mm(w2, e, m.markov_w2_s);
        if (windowed && m.markov_w2_s) corr = ovra_mul(ctx, corr, m.markov_w2_s);
        if (w2_b) corr = ovra_add(ctx, corr, w2_b);
        // The correction covers the draft vocabulary and is scattered into a zero tensor as wide
        // as the logits. If draft token 2 maps to target token 17, its value lands in row 17;
        // target tokens without a draft counterpart get no correction.
        if (m.d2t) {
            ovra_tensor* one = ovra_view_1d(ctx, corr, 1, 0);
            ovra_tensor* zero = ovra_fill(ctx, ovra_repeat_4d(ctx, one, 1, V, b, 1), 0.0f);
            corr = ovra_set_rows(ctx, zero, ovra_reshape_3d(ctx, corr, 1, corr->ne[0], b), m.d2t);
            corr = ovra_reshape_2d(ctx, corr, V, b);
        }
        ovra_tensor* z = ovra_add(ctx, block_col(ctx, logits, L, b, i), corr);
        // Soft capping bends values smoothly into the range -c to c: with c = 30, a logit of 30
        // becomes about 22.8. It follows the correction, so the sum is what gets capped.
        if (c > 0.0f) z = ovra_scale(ctx, ovra_tanh(ctx, ovra_scale(ctx, z, 1.0f / c)), c);
        rows.push_back(z);
        if (has_conf) {
            // The embedding comes first and the R values of e second, matching the R + n_embd
            // inputs of conf_proj.
            ovra_tensor* x = ovra_concat(ctx, block_col(ctx, emb, L, b, i), e, 0);
            ovra_tensor* s = g.build_lora_mm(m.conf_proj, x);
            if (m.conf_proj_b) s = ovra_add(ctx, s, m.conf_proj_b);
            confs.push_back(ovra_sigmoid(ctx, s));
        }
        // The chosen token conditions the next position. Without a state it is the argmax, which
        // the last position can skip because nothing follows it.
        if (state) {
            const auto drawn = build_draw_row(ctx, din, z, i);
            draws.push_back(drawn.first);
            prev = drawn.second;
        } else if (i + 1 < L) {
            prev = ovra_argmax(ctx, z);
        }
    }
    ovra_tensor* out = token_order(ctx, rows);
    if (windowed) out = pad_vocab_window(ctx, out, ws, n_vocab);
    if (state) {
        ovra_tensor* d = token_order(ctx, draws);
        g.cb(d, "dspark_draws", -1);
        g.res->t_h_nextn = d;
        // The draws are not an input of the logits, so they must be added to the graph separately
        // or they would not be computed.
        ovra_build_forward_expand(g.gf, d);
    } else if (has_conf) {
        // A token has a single confidence, repeated n_embd times so that the result has the row
        // width of an embedding.
        ovra_tensor* d = ovra_repeat_4d(ctx, token_order(ctx, confs), n_embd, n_tok, 1, 1);
        g.cb(d, "dspark_conf", -1);
        g.res->t_h_nextn = d;
        ovra_build_forward_expand(g.gf, d);
    }
    g.cb(out, "result_output", -1);
    g.res->t_logits = out;
    ovra_build_forward_expand(g.gf, out);
}

// Builds one of two graphs. A batch of target features just fills the key/value side and returns
// early. Otherwise the drafter's layers and output are built, and the Markov head corrects the
// result.
murel_model_dflash::graph_dspark::graph_dspark(const llm_graph_params& params) : graph_base(params) {
    dflash_require_unmixed(ubatch);
    if (is_target_features()) {
        build_target_kv();
        return;
    }
    // The state input exists only if the batch brings one. A model with a Markov context but no
    // state in the batch skips the head below and keeps its uncorrected logits.
    const bool with_state = hparams.has_markov_context && ubatch.embd_state != nullptr;
    ovra_tensor* tokens = nullptr;
    ovra_tensor* state = nullptr;
    if (with_state) {
        auto inp = std::make_unique<llm_graph_input_embd_h>(n_embd, n_embd);
        tokens = ovra_new_tensor_1d(ctx0, OVRA_TYPE_I32, n_tokens);
        ovra_set_input(tokens);
        ovra_set_name(tokens, "inp_tokens");
        state = ovra_new_tensor_2d(ctx0, OVRA_TYPE_F32, n_embd, n_tokens);
        ovra_set_input(state);
        ovra_set_name(state, "inp_draw_state");
        // The input object must know both tensors before it is moved into the result, which owns
        // it from then on.
        inp->tokens = tokens;
        inp->h = state;
        res->t_tokens = tokens;
        res->add_input(std::move(inp));
    } else {
        tokens = build_inp_tokens();
    }
    // A block's tokens see the cached context and the anchor, not one another.
    if (dmodel.mask_embd && uses_swa_pair) inp_attn_swa->self_kq_mask_swa.use_seq_first_pos = true;
    ovra_tensor* hidden = build_layers(tokens);
    // The output has to be built before the head, which reads the logits and the embedding from
    // the result rather than from its arguments.
    build_output(hidden);
    if (!hparams.has_markov_context) {
        build_markov_head(*this, dmodel, tokens, nullptr, nullptr, false);
    } else if (state) {
        // Soft capping is requested on this path alone, so the draws come from capped logits.
        build_markov_head(*this, dmodel, tokens, hidden, state, true);
    }
}
