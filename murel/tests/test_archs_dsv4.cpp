// The deepseek4 architecture through the library's entry points: one batch
// decodes as token by token and as each sequence alone does on the
// compressed-history memory; the stream coefficients, the pooled keys and the
// compressed attention against NumPy; and the files the loader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dsv4_run_util.h"
#include "mtp_run_util.h"

using namespace dsv4test;
using namespace mtptest;

namespace {

class ArchsDsv4 : public Dsv4Run {
protected:
    ArchsDsv4() : Dsv4Run("archs-dsv4") {}
};

}  // namespace

TEST_F(ArchsDsv4, BatchEqualsTokenByTokenAndSequencesStayApart) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // 13 tokens: three pooled blocks on the ratio-4 layer, the first tokens out of the window of 8
        expect_consistent(deepseek4(), flash, 13, 13);
        // decoded in uneven parts, with a block split over two of them
        expect_consistent(deepseek4(), flash, 13, 5);
    }
    // past the first 128 tokens the last layer's pooled key enters, over batches that split its window
    for (bool flash : {false, true}) expect_consistent(deepseek4(), flash, 136, 40);
    cache_type = OVRA_TYPE_F16;
    expect_consistent(deepseek4(), false, 13, 13);
}

// Layer 0's stream coefficients (read weights, write gates and the Sinkhorn
// mixing matrix), its read and its mixed write-back against NumPy, through
// the fused nodes and through the loops; with no rounds the matrix is that
// of one round.
TEST_F(ArchsDsv4, HyperConnectionCoefficientsMatchNumPy) {
    for (uint32_t iters : {3u, 0u}) {
        dsv4_file f = deepseek4();
        f.akey("hyper_connection.sinkhorn_iterations", iters);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        for (bool fused : {true, false}) {
            SCOPED_TRACE(std::string(fused ? "fused" : "loops") + ", rounds " + std::to_string(iters));
            tensor_tap tap;
            tap.names = {"hc_init", "hc_pre-0", "hc_post-0", "hc_comb-0", "hc_attn_pre-0", "attn_out-0",
                         "hc_attn_post-0"};
            const std::vector<murel_token> toks = ids_of(6, 3);
            decode_tapped(m.get(), toks, tap, fused);
            if (HasFatalFailure()) return;
            const int64_t T = int64_t(toks.size()), E = f.e;
            graphtest::numpy np;
            put_weights(np, f);
            np.scalar("EPS", 0.01);
            np.scalar("ITERS", double(iters));
            np.put("X0", tap.got["hc_init"], {T, 4, E});
            np.put("pre", tap.got["hc_pre-0"], {T, 4});
            np.put("post", tap.got["hc_post-0"], {T, 4});
            np.put("comb", tap.got["hc_comb-0"], {T, 4, 4});
            np.put("x_in", tap.got["hc_attn_pre-0"], {T, E});
            np.put("a", tap.got["attn_out-0"], {T, E});
            np.put("X1", tap.got["hc_attn_post-0"], {T, 4, E});
            auto r = np.run(std::string(DSV4_REF) + R"(
def coeffs(X, fn, sc, bs):
    T = X.shape[0]
    mixes = rms(X.reshape(T, -1)) @ fn.T
    pre = sig(mixes[:, 0:4] * sc[0] + bs[0:4]) + EPS
    post = 2.0 * sig(mixes[:, 4:8] * sc[1] + bs[4:8])
    M = (mixes[:, 8:24] * sc[2] + bs[8:24]).reshape(T, 4, 4).transpose(0, 2, 1)   # M[t, i, j]
    P = softmax(M, 1) + EPS
    P = P / (P.sum(2, keepdims=True) + EPS)
    for _ in range(max(int(ITERS), 1) - 1):
        P = P / (P.sum(1, keepdims=True) + EPS)
        P = P / (P.sum(2, keepdims=True) + EPS)
    return pre, post, P
pa, qa, Pa = coeffs(X0, w_blk_0_hc_attn_fn_weight, w_blk_0_hc_attn_scale_weight, w_blk_0_hc_attn_base_weight)
err_read = rel(x_in, (pa[:, :, None] * X0).sum(1))
err_write = rel(X1, qa[:, :, None] * a[:, None, :] + np.einsum('tij,tje->tie', Pa, X0))
# the names of the feed-forward half's coefficients are the last given
pf, qf, P = coeffs(X1, w_blk_0_hc_ffn_fn_weight, w_blk_0_hc_ffn_scale_weight, w_blk_0_hc_ffn_base_weight)
err_coeffs = max(rel(pre, pf), rel(post, qf), rel(comb, P.transpose(0, 2, 1)))
row_sums = np.abs(P.sum(2) - 1).max()
)",
                            {"err_coeffs", "err_read", "err_write", "row_sums"});
            for (const char* k : {"err_coeffs", "err_read", "err_write"}) {
                ASSERT_EQ(r[k].size(), 1u) << k;
                EXPECT_LT(r[k][0], 1e-4) << k;
            }
            EXPECT_LT(r["row_sums"][0], 0.05);
        }
    }
}

// 136 tokens in one batch: layer 1 pools a key every 4 tokens over overlapping
// windows (the first one over the filler row), its indexer picks 2 of them per
// token; layer 2 pools the first 128 tokens into one key that only the last
// tokens see. The pooled keys, the plain and compressed rotary sets and the
// attention over the raw window and the chosen keys with sinks against NumPy,
// with the fused and the unfused top-k masks.
TEST_F(ArchsDsv4, CompressedAttentionMatchesNumPy) {
    const dsv4_file f = deepseek4();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    for (bool fused : {true, false}) {
        SCOPED_TRACE(fused ? "fused" : "loops");
        tensor_tap tap;
        tap.names = {"q_norm-0", "q-0", "attn_raw-0", "attn_norm-1", "q_norm-1", "q-1", "kv-1",
                     "csa_state_compress-1", "lid_state_compress-1", "lid_state_compress_rot-1", "lid_q_rot-1",
                     "lid_weights-1", "attn_csa_lid-1", "kv-0", "attn_norm-2", "q-2", "kv-2",
                     "hca_state_compress-2", "attn_hca-2"};
        const std::vector<murel_token> toks = ids_of(136, 5);
        decode_tapped(m.get(), toks, tap, fused);
        if (HasFatalFailure()) return;
        const int64_t T = int64_t(toks.size()), E = f.e, H = f.h;
        graphtest::numpy np;
        put_weights(np, f);
        np.scalar("WINDOW", WINDOW);
        np.scalar("TOP_K", TOP_K);
        np.scalar("ROT", ROT);
        for (int il = 0; il < 3; il++) {
            const std::string s = std::to_string(il);
            np.put("q" + s, tap.got["q-" + s], {T, H, HD});
            np.put("kv" + s, tap.got["kv-" + s], {T, HD});
        }
        np.put("qn0", tap.got["q_norm-0"], {T, H, HD});
        np.put("qn1", tap.got["q_norm-1"], {T, H, HD});
        np.put("raw0", tap.got["attn_raw-0"], {T, H, HD});
        np.put("cur1", tap.got["attn_norm-1"], {T, E});
        np.put("cur2", tap.got["attn_norm-2"], {T, E});
        np.put("ck1", tap.got["csa_state_compress-1"], {T / 4, HD});
        np.put("lk1", tap.got["lid_state_compress-1"], {T / 4, D_I});
        np.put("lk1_rot", tap.got["lid_state_compress_rot-1"], {T / 4, D_I});
        np.put("lq1", tap.got["lid_q_rot-1"], {T, N_IH, D_I});
        np.put("lw1", tap.got["lid_weights-1"], {T, N_IH});
        np.put("att1", tap.got["attn_csa_lid-1"], {T, H, HD});
        np.put("ck2", tap.got["hca_state_compress-2"], {1, HD});
        np.put("att2", tap.got["attn_hca-2"], {T, H, HD});
        auto r = np.run(std::string(DSV4_REF) + R"(
import itertools
T = cur1.shape[0]
pos = np.arange(T, dtype=np.float64)
# blocks of `ratio` rows: with overlap the previous window's first halves, then the block's own second halves
def pool(cur, wkv, wgate, ape, norm, ratio, hd, overlap):
    kv = cur @ wkv.T
    sc = cur @ wgate.T + ape[np.arange(T) % ratio]
    out = []
    for b in range(T // ratio):
        rows = np.arange(b * ratio, (b + 1) * ratio)
        K, S = kv[rows], sc[rows]
        if overlap:
            if b == 0:
                pk, ps = np.zeros((ratio, 2 * hd)), np.full((ratio, 2 * hd), -np.inf)
            else:
                pk, ps = kv[rows - ratio], sc[rows - ratio]
            K = np.concatenate([pk[:, :hd], K[:, hd:]], 0)
            S = np.concatenate([ps[:, :hd], S[:, hd:]], 0)
        w = softmax(S, 0)
        out.append((K * w).sum(0))
    return rope(rms(np.array(out), norm), np.arange(T // ratio) * ratio * 1.0, 160000.0, int(ROT))
want_ck1 = pool(cur1, w_blk_1_attn_compressor_kv_weight, w_blk_1_attn_compressor_gate_weight,
                w_blk_1_attn_compressor_ape_weight, w_blk_1_attn_compressor_norm_weight, 4, 16, True)
want_lk1 = pool(cur1, w_blk_1_indexer_compressor_kv_weight, w_blk_1_indexer_compressor_gate_weight,
                w_blk_1_indexer_compressor_ape_weight, w_blk_1_indexer_compressor_norm_weight, 4, 64, True)
want_ck2 = pool(cur2, w_blk_2_attn_compressor_kv_weight, w_blk_2_attn_compressor_gate_weight,
                w_blk_2_attn_compressor_ape_weight, w_blk_2_attn_compressor_norm_weight, 128, 16, False)
err_pool = max(rel(ck1, want_ck1), rel(lk1, want_lk1), rel(ck2, want_ck2))
# a ratio-0 layer rotates with the plain base, a compressed one with the compressed base
err_rope = max(rel(q0, rope(qn0, pos[:, None], 10000.0, int(ROT))), rel(q1, rope(qn1, pos[:, None], 160000.0, int(ROT))))

def attend(q, kv, comp, pick, sinks, t0=0):
    out = np.zeros_like(q)
    for i in range(q.shape[0]):
        t = t0 + i
        keys = kv[max(0, t - int(WINDOW) + 1):t + 1]
        if comp is not None:
            keys = np.concatenate([keys, comp[pick(t)]], 0)
        z = q[i] @ keys.T / 4.0
        mx = np.maximum(z.max(1), sinks)
        p = np.exp(z - mx[:, None])
        out[i] = (p @ keys) / (p.sum(1) + np.exp(sinks - mx))[:, None]
    return out
# the indexer's choice; keys tied at the k-th score (heads whose weights cut every product to 0) may be taken in any order
def lid_picks(t):
    vis = (t + 1) // 4
    s = np.array([(lw1[t] * np.maximum(0, lq1[t] @ lk1_rot[j])).sum() for j in range(vis)])
    k = min(int(TOP_K), vis)
    if k == 0: return [np.zeros(0, dtype=int)]
    v = np.sort(s)[::-1][k - 1]
    sure = [j for j in range(vis) if s[j] > v + 1e-9]
    tied = [j for j in range(vis) if abs(s[j] - v) <= 1e-9]
    return [np.array(sure + list(c), dtype=int) for c in itertools.combinations(tied, k - len(sure))]
want1 = [[attend(q1[t:t + 1], kv1, ck1, lambda u: p, w_blk_1_attn_sinks_weight, t0=t)[0] for p in lid_picks(t)] for t in range(T)]
err_raw = rel(raw0, attend(q0, kv0, None, None, w_blk_0_attn_sinks_weight))
err_csa = max(min(np.abs(att1[t] - w).max() for w in want1[t]) for t in range(T)) / np.abs(att1).max()
err_hca = rel(att2, attend(q2, kv2, ck2, lambda t: np.arange((t + 1) // 128), w_blk_2_attn_sinks_weight))
# the last tokens do see the pooled key of layer 2
seen = rel(att2[-1], attend(q2, kv2, None, None, w_blk_2_attn_sinks_weight)[-1])
)",
                        {"err_pool", "err_rope", "err_raw", "err_csa", "err_hca", "seen"});
        for (const char* k : {"err_pool", "err_rope", "err_raw", "err_csa", "err_hca"}) {
            ASSERT_EQ(r[k].size(), 1u) << k;
            EXPECT_LT(r[k][0], 1e-4) << k;
        }
        EXPECT_GT(r["seen"][0], 1e-3);
    }
}

// The files the loader refuses, each with the message that names the fault.
TEST_F(ArchsDsv4, RefusedFiles) {
    const std::vector<bad_case> cases = {
        {[](dsv4_file& f) { f.akey("hyper_connection.count", uint32_t(3)); }, "hc == 4 does not hold: 3 streams"},
        {[](dsv4_file& f) { f.akey("hyper_connection.epsilon", 0.0f); },
         "the hyper-connection epsilon must be a positive number, got 0"},
        {[](dsv4_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number, got 0"},
        {[](dsv4_file& f) { f.akey("attention.sliding_window", uint32_t(0)); }, "the sliding window must be > 0"},
        {[](dsv4_file& f) { f.akey("attention.output_group_count", uint32_t(3)); },
         "n_head % n_groups == 0 does not hold: 4 heads in 3 output groups"},
        {[](dsv4_file& f) { f.akey("attention.output_group_count", uint32_t(0)); },
         "n_head % n_groups == 0 does not hold: 4 heads in 0 output groups"},
        {[](dsv4_file& f) { f.akey("attention.value_length", uint32_t(8)); },
         "n_embd_head == n_embd_head_v does not hold (16, 8)"},
        {[](dsv4_file& f) { f.akey("attention.indexer.top_k", uint32_t(0)); },
         "the lightning indexer needs heads and a top-k > 0"},
        {[](dsv4_file& f) { f.akey("attention.indexer.key_length", uint32_t(4)); },
         "n_embd_indexer_head >= n_embd_indexer_head_rope does not hold (4, 8)"},
        {[](dsv4_file& f) { f.akey("expert_gating_func", uint32_t(2)); },
         "DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring"},
        {[](dsv4_file& f) { f.akey_arr("attention.compress_ratios", std::vector<uint32_t>{0, 4}); },
         "DeepSeek-V4 compress_ratios is shorter than block_count"},
        {[](dsv4_file& f) {
             f.akey_arr("attention.compress_ratios", std::vector<uint32_t>{0, 4, 8});
             f.add("blk.2.attn_compressor_ape.weight", {HD, 8});
         },
         "DeepSeek-V4 loader only supports compression ratios 0, 4, and 128"},
        {[](dsv4_file& f) { f.akey("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5: the model has 4 experts"},
        {[](dsv4_file& f) { f.keys.erase("deepseek4.hyper_connection.sinkhorn_iterations"); },
         "key not found in model: deepseek4.hyper_connection.sinkhorn_iterations"},
        // a routing table of floats would be read as expert ids
        {[](dsv4_file& f) {
             f.ints.erase("blk.0.ffn_gate_tid2eid.weight");
             f.add("blk.0.ffn_gate_tid2eid.weight", {int64_t(N_USED), f.V});
         },
         "blk.0.ffn_gate_tid2eid.weight must hold I32 expert ids, not f32"},
        {[](dsv4_file& f) { f.drop("blk.1.indexer_compressor_norm.weight"); },
         "blk.1.indexer_compressor_norm.weight"},
    };
    expect_refused(deepseek4(), cases);
    {
        // a routing table naming an expert past the layer's four is refused once the data is read
        dsv4_file f = deepseek4();
        f.ints["blk.0.ffn_gate_tid2eid.weight"][7] = int32_t(N_EXP);
        EXPECT_EQ(load(f), nullptr);
        EXPECT_TRUE(quiet.contains("blk.0.ffn_gate_tid2eid.weight names expert 4 of 4"));
    }
    // every layer raw-only: no compressor and no indexer tensors are looked for
    EXPECT_EQ(load_error(deepseek4({0, 0}, 0)), "");
}

// The next-token-prediction block over the exported streams: the main graph
// hands over every token's four streams, one batch equals token by token, the
// logits follow both the token and the streams; a file whose block lacks its
// projection loads without one and its graph is refused.
TEST_F(ArchsDsv4, NextTokenPredictionBlock) {
    const dsv4_file f = deepseek4_mtp();
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_layer_nextn, 1u);
    const uint32_t W = 4 * f.e, V = f.V;
    const std::vector<murel_token> toks = ids_of(6, 4);
    // the main graph's streams of every token
    std::vector<float> hs;
    {
        context_ptr c = context(m.get());
        ASSERT_NE(c, nullptr);
        c->set_embeddings_nextn(true, false);
        ASSERT_EQ(decode(c.get(), one_seq(toks), toks.size(), int32_t(V)).size(), toks.size());
        for (size_t i = 0; i < toks.size(); i++) {
            const float* h = murel_get_embeddings_nextn_ith(c.get(), int32_t(i));
            ASSERT_NE(h, nullptr);
            hs.insert(hs.end(), h, h + W);
        }
    }
    auto mtp_context = [&]() {
        murel_context_params p = ctx_params(false, 1, 32, cache_type);
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m.get(), p));
        if (c) c->set_embeddings_nextn(true, false);
        return c;
    };
    context_ptr one = mtp_context(), step = mtp_context();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(step, nullptr);
    const mtp_out a = run_mtp(one.get(), toks, hs, toks.size(), W, V);
    const mtp_out b = run_mtp(step.get(), toks, hs, 1, W, V);
    ASSERT_EQ(a.logits.size(), toks.size() * V);
    ASSERT_EQ(b.logits.size(), a.logits.size());
    for (float x : a.logits) ASSERT_TRUE(std::isfinite(x));
    EXPECT_LT(max_abs_diff(a.logits, b.logits), 2e-3);
    EXPECT_LT(max_abs_diff(a.h, b.h), 2e-3);
    const size_t last = toks.size() - 1;
    const auto last_row = [&](const mtp_out& o) { return std::vector<float>(o.logits.begin() + long(last * V), o.logits.end()); };
    {
        std::vector<float> hs2 = hs;
        for (size_t j = 0; j < W; j++) hs2[last * W + j] += 0.5f;
        context_ptr c = mtp_context();
        EXPECT_GT(max_abs_diff(last_row(a), last_row(run_mtp(c.get(), toks, hs2, toks.size(), W, V))), 1e-4);
    }
    {
        std::vector<murel_token> toks2 = toks;
        toks2[last] = (toks2[last] + 9) % 40;
        context_ptr c = mtp_context();
        EXPECT_GT(max_abs_diff(last_row(a), last_row(run_mtp(c.get(), toks2, hs, toks.size(), W, V))), 1e-4);
    }

    // without the block's projection the file loads as a model whose layers are all main layers
    dsv4_file g = deepseek4_mtp();
    g.drop("blk.2.nextn.eh_proj.weight");
    for (const std::string& t : std::vector<std::string>(
             {"nextn.enorm.weight", "nextn.hnorm.weight", "nextn.shared_head_norm.weight"})) {
        g.drop("blk.2." + t);
    }
    model_ptr n = load(g, true);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hparams.n_layer_nextn, 0u);
    murel_context_params p = ctx_params(false, 1, 32, cache_type);
    p.ctx_type = 1;
    context_ptr c(murel_init_from_model(n.get(), p));
    if (c) {
        EXPECT_TRUE(run_mtp(c.get(), toks, hs, toks.size(), W, V).logits.empty());
    }
}

// An embeddings context holds the collapsed, normalised hidden state: rows of
// the model width, not the width of the four streams the next-token block
// reads; one row per output, and pooled by sequence as the same rows average.
TEST_F(ArchsDsv4, EmbeddingsAreTheNormalisedHiddenState) {
    const dsv4_file f = deepseek4();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const size_t E = f.e, stride = m->hparams.n_embd_out();
    ASSERT_EQ(stride, 4 * E);
    std::vector<float> w(E);
    ovra_backend_tensor_get(m->output_norm, w.data(), 0, E * sizeof(float));
    const float eps = m->hparams.f_norm_rms_eps;
    const std::vector<murel_token> toks = ids_of(5, 6);
    for (int32_t pooling : {0, 1}) {
        SCOPED_TRACE("pooling " + std::to_string(pooling));
        tensor_tap tap;
        tap.names = {"hc_head"};
        murel_context_params p = ctx_params(false, 1, 32, cache_type);
        p.embeddings = true;
        p.pooling_type = pooling;
        p.cb_eval = tensor_tap::callback;
        p.cb_eval_user_data = &tap;
        context_ptr c(murel_init_from_model(m.get(), p));
        ASSERT_NE(c, nullptr);
        murel_batch b = runtest::tok_batch(one_seq(toks), 0, toks.size(), true);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        murel_synchronize(c.get());
        // the final norm of the collapsed streams, row by row
        const std::vector<float>& h = tap.got["hc_head"];
        ASSERT_EQ(h.size(), toks.size() * E);
        std::vector<std::vector<float>> want(toks.size(), std::vector<float>(E));
        for (size_t t = 0; t < toks.size(); t++) {
            double ss = 0;
            for (size_t k = 0; k < E; k++) ss += double(h[t * E + k]) * h[t * E + k];
            const double r = 1.0 / std::sqrt(ss / double(E) + eps);
            for (size_t k = 0; k < E; k++) want[t][k] = float(h[t * E + k] * r * w[k]);
        }
        if (pooling == 0) {
            ASSERT_GE(c->embd.size, toks.size() * stride);
            for (size_t t = 0; t < toks.size(); t++) {
                const float* row = c->embd.data + t * stride;
                EXPECT_LT(max_abs_diff(std::vector<float>(row, row + E), want[t]), 1e-5) << "row " << t;
                // the rest of the row holds nothing
                for (size_t k = E; k < stride; k++) ASSERT_EQ(row[k], 0.0f) << "row " << t;
            }
        } else {
            ASSERT_EQ(c->embd_seq.count(0), 1u);
            std::vector<float> mean(E, 0.0f);
            for (size_t t = 0; t < toks.size(); t++) {
                for (size_t k = 0; k < E; k++) mean[k] += want[t][k] / float(toks.size());
            }
            EXPECT_LT(max_abs_diff(c->embd_seq[0], mean), 1e-5);
        }
    }
}
