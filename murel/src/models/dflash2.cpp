// The block drafter with block convolutions and a candidate selector: its
// tensors, the in-block depthwise convolution and the transition lattice.
#include "dflash.h"

#include "murel-impl.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

murel_tensor_name_format tn(murel_arch_id arch, murel_tensor_id id, const char* suffix = nullptr, int bid = -1) {
    return murel_tensor_name_format(arch, id, suffix, bid);
}

// Splits the micro-batch into one block per distinct sequence and returns the shared length: 12
// tokens over 3 sequences give blocks of 4. The zero test comes first so that the remainder is
// never taken by zero. The reshapes to [w, L, b] in this file depend on these two numbers
// multiplying back to n_tokens.
void require_blocks(const llm_graph_context& g, int64_t& n_blocks, int64_t& block_len) {
    n_blocks = g.ubatch.n_seqs_unq;
    if (!(n_blocks > 0 && g.n_tokens % n_blocks == 0)) {
        throw std::runtime_error("n_blocks > 0 && n_tokens % n_blocks == 0");
    }
    block_len = g.n_tokens / n_blocks;
}

// Columns [first, first + n) of every block of x [w, L, b], as [w, n, b].
ovra_tensor* block_cols(ovra_context* ctx, ovra_tensor* x3, int64_t first, int64_t n) {
    // This is a view with the parent's strides, so it has gaps between blocks whenever n is less
    // than L. Callers copy it with ovra_cont before reshaping.
    return ovra_view_3d(ctx, x3, x3->ne[0], n, x3->ne[2], x3->nb[1], x3->nb[2], size_t(first) * x3->nb[1]);
}

}  // namespace

void murel_model_dflash::load_tensors_dflash2() {
    const char* fn = "load_tensors_dflash2";
    const murel_hparams& hp = hparams;
    const uint32_t S = hp.selector_rank, B = hp.dflash_block_size, k = hp.selector_top_k;
    const uint32_t K = hp.conv_kernel_size, C = hp.conv_group_size;
    if (S == 0 || B == 0 || k == 0 || K == 0 || C == 0) {
        throw std::runtime_error("DFlash2 model is missing conv/selector metadata");
    }
    // A lattice row is n_embd wide and stores k candidate ids plus k * k scores, so k = 8 needs 8
    // * 9 = 72 channels. The product is taken in 64 bits so that a large k cannot wrap past the
    // test.
    if (uint64_t(hp.n_embd) < uint64_t(k) * (k + 1)) {
        throw std::runtime_error("DFlash2 hidden size is too small for the selector lattice");
    }
    if (k > hp.n_vocab) {
        throw std::runtime_error(murel_format("DFlash2 selector_top_k %u exceeds the vocabulary of %u", k, hp.n_vocab));
    }
    const int64_t n_vocab = hp.n_vocab, n_embd = hp.n_embd;
    // Both vocabulary tables hold S values per token id, so a row lookup yields a factor.
    // selector_hidden maps a hidden state to the same S values, which lets the three be multiplied
    // elementwise.
    selector_predecessor = create_tensor(tn(arch, LLM_TENSOR_SELECTOR_PREDECESSOR, "weight"), {S, n_vocab}, 0);
    selector_successor = create_tensor(tn(arch, LLM_TENSOR_SELECTOR_SUCCESSOR, "weight"), {S, n_vocab}, 0);
    selector_hidden = create_tensor(tn(arch, LLM_TENSOR_SELECTOR_HIDDEN, "weight"), {n_embd, S}, 0);
    load_conv_tensors();
    MUREL_LOG_INFO("%s: DFlash2 conv kernel = %u, group = %u, selector rank = %u, top-k = %u\n", fn, K, C, S, k);
}

void murel_model_dflash::load_conv_tensors() {
    const murel_hparams& hp = hparams;
    const int64_t K = hp.conv_kernel_size, C = hp.conv_group_size, n_embd = hp.n_embd;
    // Without a kernel or group size the layers keep null convolution tensors.
    // load_tensors_dflash2 has already refused zeros by the time it calls this.
    if (K == 0 || C == 0) return;
    if (n_embd % C != 0) throw std::runtime_error("DFlash hidden size must be divisible by conv_group_size");
    const int64_t G = n_embd / C;
    for (uint32_t i = 0; i < hp.n_layer(); ++i) {
        const int il = int(i);
        // draft_layers must already hold an entry for each layer here, as it is indexed and not
        // grown.
        draft_layer& d = draft_layers[i];
        d.attn_conv_base = create_tensor(tn(arch, LLM_TENSOR_ATTN_CONV_BASE, nullptr, il), {n_embd, K, 2}, 0);
        // The projection emits one value per side, lag and channel group for each token, hence 2 *
        // K * G, while the base kernel has a value for each channel.
        d.attn_conv_proj = create_tensor(tn(arch, LLM_TENSOR_ATTN_CONV_PROJ, "weight", il), {n_embd, 2 * K * G}, 0);
        d.ffn_conv_base = create_tensor(tn(arch, LLM_TENSOR_FFN_CONV_BASE, nullptr, il), {n_embd, K, 2}, 0);
        d.ffn_conv_proj = create_tensor(tn(arch, LLM_TENSOR_FFN_CONV_PROJ, "weight", il), {n_embd, 2 * K * G}, 0);
    }
}

// Computes, for each token t, the sum over lags i of x[t - i] times a kernel that t itself
// supplies through dyn. The result has the shape [n_embd, n_tokens], with blocks kept apart.
ovra_tensor* build_block_conv(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* x, ovra_tensor* dyn,
                              ovra_tensor* base, int side) {
    ovra_context* ctx = g.ctx0;
    int64_t b = 0, L = 0;
    require_blocks(g, b, L);
    if (!(dyn && base && side >= 0 && side < 2)) throw std::runtime_error("dynamic && base && side >= 0 && side < 2");
    const int64_t n_embd = m.hparams.n_embd, K = m.hparams.conv_kernel_size, C = m.hparams.conv_group_size;
    const int64_t G = n_embd / C, n_tok = g.n_tokens;
    if (!ovra_is_contiguous(x)) x = ovra_cont(ctx, x);
    x = ovra_reshape_2d(ctx, x, n_embd, n_tok);
    if (!ovra_is_contiguous(dyn)) dyn = ovra_cont(ctx, dyn);
    ovra_tensor* x3 = ovra_reshape_3d(ctx, x, n_embd, L, b);
    const size_t es = ovra_element_size(dyn);
    ovra_tensor* y = nullptr;
    // Lags of L or more would reach only before the block, so they are skipped. Kernel values sit
    // by side, then lag, then group: with K = 4 and G = 8, side 1 and lag 2 start at value (4 + 2)
    // * 8 = 48 of the token's row.
    for (int64_t i = 0; i < std::min(L, K); ++i) {
        // this token's kernel: its group value spread over the group's channels, plus the shared base
        ovra_tensor* d = ovra_view_2d(ctx, dyn, G, n_tok, dyn->nb[1], size_t((int64_t(side) * K + i) * G) * es);
        // The leading dimension of 1 is what gets repeated C times, so the copies of a group's
        // value land on adjacent channels and channel c uses group c / C.
        d = ovra_reshape_3d(ctx, ovra_cont(ctx, d), 1, G, n_tok);
        ovra_tensor* w = ovra_reshape_2d(ctx, ovra_repeat_4d(ctx, d, C, G, n_tok, 1), n_embd, n_tok);
        ovra_tensor* bi =
            ovra_view_1d(ctx, base, n_embd, size_t((int64_t(side) * K + i) * n_embd) * ovra_element_size(base));
        if (base->type != OVRA_TYPE_F32) bi = ovra_cast(ctx, bi, OVRA_TYPE_F32);
        w = ovra_add(ctx, w, bi);
        // the input i positions earlier in the same block, zero before the block's start
        ovra_tensor* s = x;
        if (i > 0) {
            // Drops the last i columns of each block and pads i zero columns in front: for L = 4
            // and i = 1 the inputs become 0, x0, x1, x2. Shifting the flat tensor instead would
            // leak the end of one block into the next.
            s = ovra_cont(ctx, block_cols(ctx, x3, 0, L - i));
            s = ovra_reshape_2d(ctx, ovra_pad_ext(ctx, s, 0, 0, int(i), 0, 0, 0, 0, 0), n_embd, n_tok);
        }
        ovra_tensor* term = ovra_mul(ctx, s, w);
        y = y ? ovra_add(ctx, y, term) : term;
    }
    return y;
}

// Scores each candidate of a position against each possible predecessor. It reads t_logits and
// t_embd from the result, so both must be set before the call.
void build_selector_lattice(const llm_graph_context& g, const murel_model_dflash& m, ovra_tensor* tokens) {
    ovra_context* ctx = g.ctx0;
    const murel_hparams& hp = m.hparams;
    int64_t b = 0, L = 0;
    require_blocks(g, b, L);
    ovra_tensor* logits = g.res->t_logits;
    if (logits->ne[1] != g.n_tokens) throw std::runtime_error("res->t_logits->ne[1] == n_tokens");
    const int64_t k = hp.selector_top_k, V = logits->ne[0], n_tok = g.n_tokens, n_embd = hp.n_embd;
    const int64_t P = std::min<int64_t>(hp.dflash_block_size, L);
    const int64_t S = hp.selector_rank;

    // the k best candidates of every token, best first
    ovra_tensor* cand = ovra_top_k(ctx, logits, int(k));
    // Viewing each logit as a one-element row lets the lookup pick values per token. The sort
    // order is then applied to ids and values alike, keeping them paired: ids {2, 1} with values
    // {1.5, 2.0} become {1, 2} with {2.0, 1.5}.
    ovra_tensor* vals = ovra_get_rows(ctx, ovra_reshape_3d(ctx, logits, 1, V, n_tok), cand);
    vals = ovra_reshape_2d(ctx, vals, k, n_tok);
    ovra_tensor* order = ovra_argsort(ctx, vals, OVRA_SORT_ORDER_DESC);
    cand = ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, cand, 1, k, n_tok), order), k, n_tok);
    vals = ovra_reshape_2d(ctx, ovra_get_rows(ctx, ovra_reshape_3d(ctx, vals, 1, k, n_tok), order), k, n_tok);
    ovra_tensor* hid = g.build_lora_mm(m.selector_hidden, g.res->t_embd);

    ovra_tensor* cand3 = ovra_reshape_3d(ctx, cand, k, L, b);
    ovra_tensor* vals3 = ovra_reshape_3d(ctx, vals, k, L, b);
    ovra_tensor* hid3 = ovra_reshape_3d(ctx, hid, S, L, b);
    auto at = [&](ovra_tensor* t3, int64_t p) {
        return ovra_reshape_2d(ctx, ovra_cont(ctx, block_cols(ctx, t3, p, 1)), t3->ne[0], b);
    };
    const float c = hp.f_final_logit_softcapping;
    ovra_tensor* zero_row = nullptr;
    ovra_tensor* rows = nullptr;  // [n_embd, b, positions so far]
    auto append = [&](ovra_tensor* r) {
        r = ovra_reshape_3d(ctx, r, n_embd, b, 1);
        rows = rows ? ovra_concat(ctx, rows, r, 2) : r;
    };
    // Position 0 has no transition to score, but its zero row is kept so that position p is found
    // at row p of its block.
    zero_row =
        ovra_scale(ctx, ovra_cont(ctx, ovra_view_2d(ctx, g.res->t_embd, n_embd, b, g.res->t_embd->nb[1], 0)), 0.0f);
    append(zero_row);
    for (int64_t p = 1; p < P; ++p) {
        ovra_tensor* ids = at(cand3, p);  // [k, b]
        ovra_tensor* succ = ovra_get_rows(ctx, m.selector_successor, ovra_reshape_1d(ctx, ids, k * b));
        succ = ovra_reshape_3d(ctx, succ, S, k, b);
        ovra_tensor* pred = nullptr;
        int64_t n_pred = k;
        // The predecessor of position 1 is the block's known first token, so there is just one.
        // Later positions take the k candidates of the position before.
        if (p == 1) {
            ovra_tensor* t2 = ovra_reshape_2d(ctx, tokens, L, b);
            pred = ovra_reshape_1d(ctx, ovra_cont(ctx, ovra_view_2d(ctx, t2, 1, b, t2->nb[1], 0)), b);
            n_pred = 1;
        } else {
            pred = ovra_reshape_1d(ctx, at(cand3, p - 1), k * b);
        }
        ovra_tensor* e = ovra_reshape_3d(ctx, ovra_get_rows(ctx, m.selector_predecessor, pred), S, n_pred, b);
        // With the hidden factor folded into the predecessor, the product below gives sum over s
        // of succ[s] * pred[s] * hid[s] for each pair.
        e = ovra_mul(ctx, e, ovra_reshape_3d(ctx, at(hid3, p), S, 1, b));
        ovra_tensor* score = ovra_mul_mat(ctx, succ, e);  // [k candidates, predecessors, b]
        // Copies the single predecessor's scores into k columns so that position 1 has the same k
        // * k layout as the rest.
        if (n_pred == 1) score = ovra_repeat_4d(ctx, score, k, k, b, 1);
        // The candidate's own logit is added under each predecessor, making the transition term a
        // correction to it.
        score = ovra_add(ctx, score, ovra_reshape_3d(ctx, at(vals3, p), k, 1, b));
        if (hp.selector_softcap_after_correction && c > 0.0f) {
            score = ovra_scale(ctx, ovra_tanh(ctx, ovra_scale(ctx, score, 1.0f / c)), c);
        }
        // The ids come first, then k scores per predecessor, so candidate j after predecessor i is
        // at k + i * k + j. Ids are cast because a row has a single type; a 32-bit float holds
        // integers exactly up to 2^24.
        ovra_tensor* row =
            ovra_concat(ctx, ovra_cast(ctx, ids, OVRA_TYPE_F32), ovra_reshape_2d(ctx, score, k * k, b), 0);
        // The padding count cannot be negative, since load_tensors_dflash2 requires n_embd to be
        // at least k * (k + 1).
        append(ovra_pad(ctx, row, int(n_embd - k - k * k), 0, 0, 0));
    }
    // block by block, positions in order
    ovra_tensor* lattice = ovra_cont(ctx, ovra_permute(ctx, rows, 0, 2, 1, 3));
    // Blocks are packed P rows apart, not L: with L = 8, P = 6 and b = 2, the second block starts
    // at row 6 and rows 12 to 15 are padding.
    lattice = ovra_reshape_2d(ctx, lattice, n_embd, P * b);
    if (P < L) {
        // One row per token, as the context copies them: the rows past P * b stay zero.
        lattice = ovra_pad(ctx, lattice, 0, int((L - P) * b), 0, 0);
    }
    g.cb(lattice, "dflash2_lattice", -1);
    g.res->t_h_nextn = lattice;
    // No other output depends on the lattice, so it has to be added to the graph explicitly to be
    // computed.
    ovra_build_forward_expand(g.gf, lattice);
}

murel_model_dflash::graph_dflash2::graph_dflash2(const llm_graph_params& params) : graph_base(params) {
    dflash_require_unmixed(ubatch);
    // A micro-batch of target rows only fills the draft cache and yields no logits or lattice. For
    // token blocks, build_output must run before the selector, which reads its logits.
    if (is_target_features()) {
        build_target_kv();
        return;
    }
    ovra_tensor* tokens = build_inp_tokens();
    build_output(build_layers(tokens));
    build_selector_lattice(*this, dmodel, tokens);
}
