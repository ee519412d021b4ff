// The deepseek41 architecture through the library's entry points: one batch
// decodes as token by token and as each sequence alone does on the
// compressed-history memory; the engram ids and rows, the pooled cells, the
// index scores with the candidate stage and the attention over the chosen
// cells against NumPy; embedding-row batches, the dense paths, and the files
// the loader refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "child-process.h"
#include "dsv4_run_util.h"
#include "models/deepseek41.h"

using namespace dsv4test;

namespace {

class ArchsDsv41 : public Dsv4Run {
protected:
    ArchsDsv41() : Dsv4Run("archs-dsv41") {}
};

}  // namespace

TEST_F(ArchsDsv41, BatchEqualsTokenByTokenAndSequencesStayApart) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        // 13 tokens: six cells on the ratio-2 layers, the first tokens out of the window of 8
        expect_consistent(deepseek41(), flash, 13, 13);
        // uneven parts split blocks of 2 and the 3-grams over two calls
        expect_consistent(deepseek41(), flash, 13, 5);
        // 40 tokens in parts of 36: one stream past 32 tokens takes the masked way with flash attention
        expect_consistent(deepseek41(), flash, 40, 36);
        // one token a sequence a call: with two streams each token gathers its own cells
        expect_consistent(deepseek41(), flash, 13, 1);
    }
    // without engram and without the candidate stage
    expect_consistent(deepseek41(false, false), false, 13, 5);
    cache_type = OVRA_TYPE_F16;
    expect_consistent(deepseek41(), true, 13, 13);
}

namespace {

// The file's engram constants as Python, the multipliers exact.
const char* const ENGRAM_REF = R"(
M64 = (1 << 64) - 1
MULT = [0x9E3779B97F4A7C15, 0xBF58476D1CE4E5B9, 0x94D049BB133111EB,
        0x2545F4914F6CDD1D, 0xD6E8FEB86659FD93, 0xA0761D6478BD642F]
SIZES = [5, 7, 11, 13, 17, 19, 23, 29]
OFFS = [int(sum(SIZES[:i])) for i in range(len(SIZES))]
TMAP = [-1 if i == 7 else (i * 5 + 3) % 31 for i in range(36)]
PAD = TMAP[35]
N, H = 3, 2
P = (N - 1) * H
def mapped(i):
    i = int(i)
    return TMAP[i] if 0 <= i < len(TMAP) else -1
# ids of engram layer e for tokens `cur` (None for embedding rows) whose
# previous tokens, newest first, are prev[t] (None where there is none)
def engram_ids(e, cur, prev):
    out = []
    for t in range(len(cur)):
        g0 = -1 if cur[t] is None else mapped(cur[t])
        gap = g0 == -1
        g = [PAD if gap else g0]
        for d in range(1, N):
            u = -1 if prev[t][d - 1] is None else mapped(prev[t][d - 1])
            gap = gap or u == -1
            g.append(PAD if gap else u)
        h = (g[0] * MULT[e * N]) & M64
        row = []
        for j in range(1, N):
            h ^= (g[j] * MULT[e * N + j]) & M64
            for k in range(H):
                i = e * P + (j - 1) * H + k
                row.append(h % SIZES[i] + OFFS[i])
        out.append(row)
    return np.array(out, dtype=np.float64)
)";

}  // namespace

// The hashed table rows of every token against NumPy: directly for tokens at
// the start of a sequence, after missing history, outside the token map and
// mapped to nothing, and for embedding rows; then through a decode, where the
// history comes from the raw cache, the gathered rows and the gated update of
// the streams.
TEST_F(ArchsDsv41, EngramIdsAndUpdateMatchNumPy) {
    const dsv4_file f = deepseek41();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const auto& m41 = *static_cast<const murel_model_deepseek41*>(m.get());
    ASSERT_EQ(m41.hparams.ple_ngram_heads, 4u);

    // tokens, positions and their two previous ids (oldest first, -1 for none in the cache)
    std::vector<murel_token> toks = {3, 38, 7, 12, 20, 5, 36, 9};
    std::vector<murel_pos> pos = {0, 1, 2, 5, 9, 3, 7, 4};
    std::vector<int32_t> history = {-1, -1, -1, 3, 3, 38, 11, 14, -1, 20, 30, 7, 39, 12, 2, 7};
    murel_ubatch ub;
    ub.n_tokens = uint32_t(toks.size());
    ub.token = toks.data();
    ub.pos = pos.data();
    std::vector<std::vector<int32_t>> got;
    for (uint32_t e = 0; e < 2; e++) got.push_back(dsv41_engram_ids(m41, e, ub, history));
    ub.token = nullptr;
    got.push_back(dsv41_engram_ids(m41, 1, ub, history));

    graphtest::numpy np;
    for (size_t i = 0; i < got.size(); i++) np.put("got" + std::to_string(i), got[i], {int64_t(toks.size()), 4});
    np.put("toks", toks, {int64_t(toks.size())});
    np.put("pos", pos, {int64_t(toks.size())});
    np.put("hist", history, {int64_t(toks.size()), 2});
    auto r = np.run(std::string(ENGRAM_REF) + R"(
prev = [[None if pos[t] - d < 0 or hist[t][2 - d] < 0 else hist[t][2 - d] for d in (1, 2)] for t in range(len(toks))]
err = max(np.abs(got0 - engram_ids(0, list(toks), prev)).max(), np.abs(got1 - engram_ids(1, list(toks), prev)).max(),
          np.abs(got2 - engram_ids(1, [None] * len(toks), prev)).max())
)",
                    {"err"});
    ASSERT_EQ(r["err"].size(), 1u);
    EXPECT_EQ(r["err"][0], 0.0);

    tensor_tap tap;
    tap.names = {"l_out-0", "engram_rows-1", "engram_rows-3", "engram_out-1"};
    const std::vector<murel_token> seq = {3, 38, 7, 12, 20, 5, 36, 9, 1, 14, 7, 22};
    decode_tapped(m.get(), seq, tap, true);
    if (HasFatalFailure()) return;
    const int64_t T = int64_t(seq.size()), E = f.e;
    graphtest::numpy np2;
    put_weights(np2, f);
    np2.put("seq", seq, {T});
    np2.put("x0", tap.got["l_out-0"], {T, 4, E});
    np2.put("rows1", tap.got["engram_rows-1"], {T, 4 * ENGRAM_DIM});
    np2.put("rows3", tap.got["engram_rows-3"], {T, 4 * ENGRAM_DIM});
    np2.put("x1", tap.got["engram_out-1"], {T, 4, E});
    auto r2 = np2.run(std::string(DSV4_REF) + ENGRAM_REF + R"(
T = len(seq)
prev = [[seq[t - d] if t - d >= 0 else None for d in (1, 2)] for t in range(T)]
table = w_per_layer_token_embd_weight
err_rows = 0.0
for e, rows in ((0, rows1), (1, rows3)):
    ids = engram_ids(e, list(seq), prev).astype(int)
    err_rows = max(err_rows, np.abs(rows - table[ids].reshape(T, -1)).max())
kv = rows1 @ w_blk_1_engram_kv_weight.T
k = kv[:, :4 * x0.shape[2]].reshape(T, 4, -1)
v = kv[:, 4 * x0.shape[2]:]
d = (rms(x0) * rms(k) * w_blk_1_engram_gate_weight).sum(-1) / np.sqrt(x0.shape[2])
gate = sig(np.where(d >= 0, 1.0, -1.0) * np.sqrt(np.maximum(np.abs(d), 1e-6)))
err_out = rel(x1, x0 + v[:, None, :] * gate[:, :, None])
)",
                      {"err_rows", "err_out"});
    ASSERT_EQ(r2["err_rows"].size(), 1u);
    EXPECT_EQ(r2["err_rows"][0], 0.0);
    ASSERT_EQ(r2["err_out"].size(), 1u);
    EXPECT_LT(r2["err_out"][0], 1e-4);
}

// 20 tokens in one batch. Layer 1 pools every token, layer 2 every 2 tokens;
// both write cells of latent and index key. Layers 1, 2 and 4 score the cells
// they may see, layer 2 also scores blocks of 2 cells with the newest one
// pinned, and layer 4 chooses only inside the 2 blocks layer 2 kept; layer 3
// reuses layer 2's choice. The cells, scores and block scores against NumPy,
// the kept blocks and every choice as a valid top-k of them, and the attention
// over the raw window and the chosen cells: without flash attention through
// the masked way (with the fused and the unfused top-k mask), with it through
// the gathered keys and the fused index scores.
TEST_F(ArchsDsv41, CompressedAttentionMatchesNumPy) {
    const dsv4_file f = deepseek41();
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    struct run {
        bool fused, flash;
        double tol;
    };
    for (const run& rn : {run{true, false, 1e-4}, run{false, false, 1e-4}, run{true, true, 5e-3}}) {
        SCOPED_TRACE(std::string(rn.flash ? "flash" : "no flash") + (rn.fused ? ", fused" : ", loops"));
        tensor_tap tap;
        for (int il = 1; il <= 4; il++) {
            for (const char* n : {"attn_norm", "qr_norm", "q", "kv", "attn_comp"}) {
                tap.names.push_back(std::string(n) + "-" + std::to_string(il));
            }
        }
        for (const char* n : {"comp_cells-1", "comp_cells-2", "idx_score-1", "idx_score-2", "idx_score-4",
                              "cand_block_score-2", "cand_mask-4"}) {
            tap.names.push_back(n);
        }
        const std::vector<murel_token> toks = ids_of(20, 6);
        decode_tapped(m.get(), toks, tap, rn.fused, rn.flash);
        if (HasFatalFailure()) return;
        const int64_t T = int64_t(toks.size()), E = f.e, H = f.h;
        graphtest::numpy np;
        put_weights(np, f);
        np.scalar("WINDOW", WINDOW);
        np.scalar("TOP_K", TOP_K);
        np.scalar("ROT", ROT);
        for (int il = 1; il <= 4; il++) {
            const std::string s = std::to_string(il);
            np.put("cur" + s, tap.got["attn_norm-" + s], {T, E});
            np.put("qr" + s, tap.got["qr_norm-" + s], {T, Q_LAT});
            np.put("q" + s, tap.got["q-" + s], {T, H, HD});
            np.put("kv" + s, tap.got["kv-" + s], {T, HD});
            np.put("att" + s, tap.got["attn_comp-" + s], {T, H, HD});
        }
        np.put("cells1", tap.got["comp_cells-1"], {T, HD + D_I41});
        np.put("cells2", tap.got["comp_cells-2"], {T / 2, HD + D_I41});
        for (const char* s : {"1", "2", "4"}) {
            const std::vector<float>& v = tap.got[std::string("idx_score-") + s];
            np.put(std::string("sc") + s, v, {T, int64_t(v.size()) / T});
        }
        const std::vector<float>& bsc = tap.got["cand_block_score-2"];
        np.put("bsc", bsc, {T, int64_t(bsc.size()) / T});
        const std::vector<float>& cm = tap.got["cand_mask-4"];
        np.put("cmask", cm, {T, int64_t(cm.size()) / T});
        auto r = np.run(std::string(DSV4_REF) + R"(
import itertools
T = cur1.shape[0]
pos = np.arange(T, dtype=np.float64)
HDIM, A = 16, 16
W = {}
for il in range(5):
    W[il] = {k[len('w_blk_%d_' % il):]: v for k, v in globals().items() if k.startswith('w_blk_%d_' % il)}
# ratio r pools blocks of r tokens; ratio 1 gives every row the weight 1
def cells_of(il, r):
    cur = globals()['cur%d' % il]
    kv = cur @ W[il]['attn_compressor_kv_weight'].T
    sc = cur @ W[il]['attn_compressor_gate_weight'].T if r > 1 else np.zeros_like(kv)
    nb = T // r
    lat = np.array([(kv[b * r:(b + 1) * r] * softmax(sc[b * r:(b + 1) * r], 0)).sum(0) for b in range(nb)])
    lat = rms(lat, W[il]['attn_compressor_norm_weight'])
    ik = rms(lat @ W[il]['indexer_attn_k_weight'].T, W[il]['indexer_k_norm_weight'])
    p = np.arange(nb) * float(r)
    return np.concatenate([rope(lat, p, 160000.0, int(ROT)), rope(ik, p, 160000.0, int(ROT))], 1)
err_cells = max(rel(cells1, cells_of(1, 1)), rel(cells2, cells_of(2, 2)))

def score_of(il, cells, r, n_comp):
    iq = (globals()['qr%d' % il] @ W[il]['indexer_attn_q_b_weight'].T).reshape(T, -1, A)
    iq = rope(iq, pos[:, None], 160000.0, int(ROT))
    w = globals()['cur%d' % il] @ W[il]['indexer_proj_weight'].T / np.sqrt(iq.shape[1] * A)
    s = np.full((T, n_comp), -np.inf)
    for t in range(T):
        vis = (t + 1) // r
        s[t, :vis] = (w[t][:, None] * np.maximum(0, iq[t] @ cells[:vis, HDIM:].T)).sum(0)
    return s
def err_masked(got, want):
    if got.shape != want.shape or (np.isinf(got) != np.isinf(want)).any(): return np.inf
    f = np.isfinite(want)
    return np.abs(got[f] - want[f]).max() / np.abs(want[f]).max()
err_score = max(err_masked(sc1, score_of(1, cells1, 1, sc1.shape[1])), err_masked(sc2, score_of(2, cells2, 2, sc2.shape[1])),
                err_masked(sc4, score_of(4, cells2, 2, sc4.shape[1])))

# blocks of 2 cells: the best score of each, the newest visible block pinned; the
# pooling starts from the lowest finite value, which a block of hidden cells keeps
bsc = np.where(bsc <= -3.4e38, -np.inf, bsc)
n_blk = bsc.shape[1]
pad = np.full((T, n_blk * 2 - sc2.shape[1]), -np.inf)
blk = np.concatenate([sc2, pad], 1).reshape(T, n_blk, 2).max(2)
pinned = np.zeros((T, n_blk), dtype=bool)
for t in range(T):
    if (t + 1) // 2 > 0: pinned[t, ((t + 1) // 2 - 1) // 2] = True
err_blk = max(err_masked(np.where(pinned, 0, bsc), np.where(pinned, 0, blk)), float((bsc[pinned] < 1e29).sum()))
# the kept blocks: two a token, none scoring below one left out
kept = cmask[:, ::2] == 0
blk_p = np.where(pinned, np.inf, blk)
bad_kept = sum(int(kept[t].sum() != 2 or blk_p[t][kept[t]].min() < blk_p[t][~kept[t]].max() - 1e-5) for t in range(T))
err_cmask = float(((cmask != 0) & ~np.isneginf(cmask)).sum() + (np.repeat(kept, 2, 1)[:, :cmask.shape[1]] != (cmask == 0)).sum())

# every choice of the k best finite scores; ties at the k-th may go either way
def choices(s):
    k = min(int(TOP_K), len(s))
    v = np.sort(s)[::-1][k - 1]
    fin = [j for j in range(len(s)) if np.isfinite(s[j])]
    if not np.isfinite(v): return [fin]
    sure = [j for j in fin if s[j] > v + 1e-6]
    tied = [j for j in fin if abs(s[j] - v) <= 1e-6]
    return [sure + list(c) for c in itertools.combinations(tied, k - len(sure))]
def attend(q, kv, comp, pick, sinks, t):
    keys = np.concatenate([kv[max(0, t - int(WINDOW) + 1):t + 1], comp[pick, :HDIM]], 0)
    z = q @ keys.T / 4.0
    mx = np.maximum(z.max(1), sinks)
    p = np.exp(z - mx[:, None])
    return (p @ keys) / (p.sum(1) + np.exp(sinks - mx))[:, None]
def err_att(il, cells, s):
    q, kv, att = globals()['q%d' % il], globals()['kv%d' % il], globals()['att%d' % il]
    sinks = W[il]['attn_sinks_weight']
    e = max(min(np.abs(att[t] - attend(q[t], kv, cells, c, sinks, t)).max() for c in choices(s[t])) for t in range(T))
    return e / np.abs(att).max()
sc4r = sc4 + cmask
err_attn = max(err_att(1, cells1, sc1), err_att(2, cells2, sc2), err_att(3, cells2, sc2), err_att(4, cells2, sc4r))
# the candidate restriction changes some token's choice
restricted = sum(int(set(choices(sc4r[t])[0]) != set(choices(sc4[t])[0])) for t in range(T))
)",
                        {"err_cells", "err_score", "err_blk", "bad_kept", "err_cmask", "err_attn", "restricted"});
        for (const char* k : {"err_cells", "err_score", "err_blk", "err_attn"}) {
            ASSERT_EQ(r[k].size(), 1u) << k;
            EXPECT_LT(r[k][0], rn.tol) << k;
        }
        EXPECT_EQ(r["bad_kept"][0], 0.0);
        EXPECT_EQ(r["err_cmask"][0], 0.0);
        EXPECT_GT(r["restricted"][0], 0.0);
    }
}

// The files the loader refuses, each with the message that names the fault.
TEST_F(ArchsDsv41, RefusedFiles) {
    using u32s = std::vector<uint32_t>;
    const std::vector<bad_case> cases = {
        {[](dsv4_file& f) { f.akey("attention.indexer.top_k", uint32_t(0)); }, "DeepSeek-V4.1 indexer top_k must be > 0"},
        {[](dsv4_file& f) { f.akey_arr("attention.kv_source_layers", u32s{1, 5}); },
         "DeepSeek-V4.1 kv/index source layer out of range"},
        {[](dsv4_file& f) { f.akey_arr("attention.indexer.source_layers", std::vector<int32_t>{1, 2, -1}); },
         "DeepSeek-V4.1 kv/index source layer out of range"},
        {[](dsv4_file& f) { f.akey_arr("attention.kv_source_layers", u32s{0, 1, 2}); },
         "DeepSeek-V4.1 source layer 0 has compress ratio 0"},
        {[](dsv4_file& f) { f.akey_arr("attention.compress_ratios", u32s{0, 1, 2, 2, 3}); },
         "DeepSeek-V4.1 layer 4: ratio 3 without a matching kv/index source"},
        // layer 2 would read the cells of the ratio-1 layer
        {[](dsv4_file& f) { f.akey_arr("attention.kv_source_layers", u32s{1}); },
         "DeepSeek-V4.1 layer 2: ratio 2 without a matching kv/index source"},
        // its choice would name cells of another cache
        {[](dsv4_file& f) { f.akey_arr("attention.indexer.source_layers", u32s{1, 4}); },
         "DeepSeek-V4.1 layer 2: ratio 2 without a matching kv/index source"},
        {[](dsv4_file& f) { f.akey("attention.indexer.candidate_source_layer", int32_t(3)); },
         "DeepSeek-V4.1 invalid candidate selection (source must be an index source, block size and top-k blocks > 0)"},
        {[](dsv4_file& f) { f.akey("attention.indexer.candidate_source_layer", int32_t(9)); },
         "DeepSeek-V4.1 invalid candidate selection"},
        {[](dsv4_file& f) { f.akey("attention.indexer.candidate_block_size", uint32_t(0)); },
         "DeepSeek-V4.1 invalid candidate selection"},
        {[](dsv4_file& f) { f.keys.erase("deepseek41.attention.indexer.candidate_top_k_blocks"); },
         "key not found in model: deepseek41.attention.indexer.candidate_top_k_blocks"},
        {[](dsv4_file& f) { f.akey("attention.indexer.candidate_source_layer", int32_t(1)); },
         "DeepSeek-V4.1 candidate consumers must share the source's compress ratio"},
        {[](dsv4_file& f) { f.akey("ple.ngram_size", uint32_t(1)); }, "DeepSeek-V4.1 engram metadata is inconsistent"},
        {[](dsv4_file& f) { f.akey_arr("ple.layer_multipliers", std::vector<uint64_t>{1, 2, 3, 4, 5}); },
         "DeepSeek-V4.1 engram metadata is inconsistent"},
        {[](dsv4_file& f) { f.akey("engram.pad_token_id", uint32_t(36)); },
         "DeepSeek-V4.1 engram metadata is inconsistent"},
        {[](dsv4_file& f) { f.akey_arr("ple.layer_multipliers", u32s{1, 2, 3, 4, 5, 6}); },
         "deepseek41.ple.layer_multipliers"},
        {[](dsv4_file& f) { f.akey_arr("ple.layers", u32s{3, 1}); },
         "DeepSeek-V4.1 engram layer 1 is out of range or out of order"},
        {[](dsv4_file& f) { f.akey_arr("ple.layers", u32s{1, 5}); },
         "DeepSeek-V4.1 engram layer 5 is out of range or out of order"},
        {[](dsv4_file& f) { f.akey_arr("ple.head_vocab_sizes", std::vector<uint64_t>{5, 7, 11, 1, 17, 19, 23, 29}); },
         "DeepSeek-V4.1 engram head 3: bucket range out of range"},
        {[](dsv4_file& f) {
             f.akey_arr("ple.head_offsets", std::vector<uint64_t>{0, 5, 12, 23, 36, 53, 72, 2147483640});
         },
         "DeepSeek-V4.1 engram head 7: bucket range out of range"},
        // one row fewer than the largest bucket range ends at
        {[](dsv4_file& f) { f.add("per_layer_token_embd.weight", {ENGRAM_DIM, 123}); },
         "per_layer_token_embd.weight has 123 rows, too few for the Engram heads (124)"},
        {[](dsv4_file& f) { f.drop("per_layer_token_embd.weight"); }, "per_layer_token_embd.weight"},
        {[](dsv4_file& f) { f.drop("blk.4.indexer.proj.weight"); }, "blk.4.indexer.proj.weight"},
        {[](dsv4_file& f) { f.drop("blk.1.indexer.attn_k.weight"); }, "blk.1.indexer.attn_k.weight"},
        {[](dsv4_file& f) { f.drop("blk.3.engram_gate.weight"); }, "blk.3.engram_gate.weight"},
        {[](dsv4_file& f) { f.akey("attention.indexer.key_length", uint32_t(4)); },
         "n_embd_indexer_head >= n_embd_indexer_head_rope does not hold (4, 8)"},
        {[](dsv4_file& f) { f.akey("attention.indexer.head_count", uint32_t(0)); }, "the indexer needs heads"},
        // the deepseek4 checks run first
        {[](dsv4_file& f) { f.akey("hyper_connection.count", uint32_t(3)); }, "hc == 4 does not hold: 3 streams"},
    };
    expect_refused(deepseek41(), cases);
    {
        // a larger table than the heads need loads with all its rows
        dsv4_file f = deepseek41();
        f.add("per_layer_token_embd.weight", {ENGRAM_DIM, 130});
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->per_layer_tok_embd->ne[1], 130);
    }
    {
        // no layer routes by token id, whatever the inherited count says: no table is looked for
        dsv4_file f = deepseek41();
        f.akey("hash_layer_count", uint32_t(2));
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        context_ptr c = context(m.get());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(decode(c.get(), one_seq(ids_of(3, 1)), 3, int32_t(f.V)).size(), 3u);
    }
    {
        // no engram layers: no table and no engram tensors are looked for
        dsv4_file f = deepseek41(false);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->per_layer_tok_embd, nullptr);
        EXPECT_EQ(m->hparams.ple_ngram_heads, 0u);
    }
    {
        // the architecture has no next-token-prediction graph: asking for one fails with a message
        model_ptr m = load(deepseek41());
        ASSERT_NE(m, nullptr);
        llm_graph_params gp;
        gp.model = m.get();
        gp.gtype = LLM_GRAPH_TYPE_MTP;
        try {
            static_cast<const murel_model_deepseek41*>(m.get())->build_arch_graph(gp);
            ADD_FAILURE() << "an MTP graph was built";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("DeepSeek-V4.1 has no MTP graph"), std::string::npos) << e.what();
        }
    }
}

namespace {

// Logits of a batch of embedding rows (one sequence) through a context that taps tap.names.
std::vector<float> decode_rows(murel_model* m, const std::vector<float>& rows, size_t n, tensor_tap& tap) {
    murel_context_params p = ctx_params(false, 1, 32, OVRA_TYPE_F32);
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m, p));
    if (!c) return {};
    const size_t e = rows.size() / n;
    murel_batch b = murel_batch_init(int32_t(n), int32_t(e), 1);
    std::copy(rows.begin(), rows.end(), b.embd);
    for (size_t i = 0; i < n; i++) {
        b.pos[i] = murel_pos(i);
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = int32_t(n);
    tap.got.clear();
    const int32_t r = murel_decode(c.get(), b);
    murel_batch_free(b);
    if (r != 0) return {};
    const int32_t V = murel_vocab_n_tokens(murel_model_get_vocab(m));
    std::vector<float> out;
    for (size_t i = 0; i < n; i++) {
        const float* l = murel_get_logits_ith(c.get(), int32_t(i));
        if (!l) return {};
        out.insert(out.end(), l, l + V);
    }
    return out;
}

}  // namespace

// A batch of embedding rows runs without engram lookups and routes its
// experts with the bias for such rows; token batches keep the plain bias.
TEST_F(ArchsDsv41, EmbeddingRowsSkipTheEngramAndRouteWithTheirBias) {
    std::vector<float> rows;
    for (size_t i = 0; i < 6 * 32; i++) rows.push_back(std::sin(0.37f * float(i)));
    std::vector<std::vector<float>> from_rows, from_tokens;
    for (float sign : {1.0f, -1.0f}) {
        // the row bias picks experts 0 and 1, or 2 and 3
        dsv4_file f = deepseek41();
        f.blk("exp_probs_b_vl.bias", {N_EXP});
        for (int il = 0; il < 5; il++) {
            f.fixed["blk." + std::to_string(il) + ".exp_probs_b_vl.bias"] = {10 * sign, 10 * sign, -10 * sign, -10 * sign};
        }
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        tensor_tap tap;
        tap.names = {"engram_out-1", "engram_rows-1", "ffn_moe_out-0"};
        from_rows.push_back(decode_rows(m.get(), rows, 6, tap));
        ASSERT_EQ(from_rows.back().size(), 6u * f.V);
        for (float x : from_rows.back()) ASSERT_TRUE(std::isfinite(x));
        EXPECT_EQ(tap.got.count("engram_out-1"), 0u);
        EXPECT_EQ(tap.got.count("engram_rows-1"), 0u);
        EXPECT_EQ(tap.got.count("ffn_moe_out-0"), 1u);
        context_ptr c = context(m.get());
        ASSERT_NE(c, nullptr);
        const auto t = decode(c.get(), one_seq(ids_of(6, 3)), 6, int32_t(f.V));
        ASSERT_EQ(t.size(), 6u);
        from_tokens.push_back(t.back());
    }
    EXPECT_GT(max_abs_diff(from_rows[0], from_rows[1]), 1e-4);
    EXPECT_EQ(max_abs_diff(from_tokens[0], from_tokens[1]), 0.0);
}

// With MUREL_DSV41_SPARSE=0 (read once a process, so in a child process of
// this test) flash attention neither gathers cells nor scores them with the
// fused node, and the logits are those of the sparse paths up to rounding.
TEST_F(ArchsDsv41, SparsePathsOffGiveTheSameLogits) {
    const std::vector<murel_token> toks = ids_of(13, 4);
    auto run = [&](tensor_tap& tap) {
        tap.names = {"comp_k_sel-2", "comp_k-2"};
        model_ptr m = load(deepseek41());
        EXPECT_NE(m, nullptr);
        if (!m) return std::vector<float>();
        murel_context_params p = ctx_params(true, 1, 32, OVRA_TYPE_F32);
        p.cb_eval = tensor_tap::callback;
        p.cb_eval_user_data = &tap;
        context_ptr c(murel_init_from_model(m.get(), p));
        EXPECT_NE(c, nullptr);
        if (!c) return std::vector<float>();
        std::vector<float> out;
        for (const auto& l : decode(c.get(), one_seq(toks), toks.size(), int32_t(40))) out.insert(out.end(), l.begin(), l.end());
        return out;
    };
    const char* child_out = child_process::job();
    if (child_out) {
        // the child: the logits, then 1 when the gathered keys were built
        tensor_tap tap;
        std::vector<float> out = run(tap);
        out.push_back(tap.got.count("comp_k_sel-2") ? 1.0f : 0.0f);
        FILE* fo = fopen(child_out, "wb");
        ASSERT_NE(fo, nullptr);
        ASSERT_EQ(fwrite(out.data(), sizeof(float), out.size(), fo), out.size());
        fclose(fo);
        return;
    }
    tensor_tap tap;
    const std::vector<float> sparse = run(tap);
    ASSERT_EQ(sparse.size(), toks.size() * 40);
    EXPECT_EQ(tap.got.count("comp_k_sel-2"), 1u);
    const std::string path = dir.file("dense.f32");
    const child_process::outcome child =
        child_process::run_self("ArchsDsv41.SparsePathsOffGiveTheSameLogits", path, {{"MUREL_DSV41_SPARSE", "0"}});
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    std::vector<float> dense(sparse.size() + 1);
    FILE* fi = fopen(path.c_str(), "rb");
    ASSERT_NE(fi, nullptr);
    const size_t n = fread(dense.data(), sizeof(float), dense.size(), fi);
    fclose(fi);
    ASSERT_EQ(n, dense.size());
    EXPECT_EQ(dense.back(), 0.0f);
    dense.pop_back();
    EXPECT_LT(max_abs_diff(sparse, dense), 2e-3);
}

// A batch mixing token ids and embedding rows is refused with a message
// before any micro-batch is built, and the context decodes on afterwards.
TEST_F(ArchsDsv41, MixedBatchIsRefusedAndTheContextLivesOn) {
    model_ptr m = load(deepseek41());
    ASSERT_NE(m, nullptr);
    const size_t E = 32;
    const std::vector<float> row(E, 0.25f);
    const std::vector<murel_token> toks = ids_of(4, 3);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    {
        murel_log_capture log{OVRA_LOG_LEVEL_ERROR};
        murel_batch_ext* x = murel_batch_ext_init(c.get());
        for (int i = 0; i < 4; i++) {
            const int32_t k = i % 2 == 0 ? murel_batch_ext_add_token(x, 0, toks[size_t(i)])
                                         : murel_batch_ext_add_embd(x, 0, row.data(), 1, E);
            ASSERT_GE(k, 0);
            const murel_pos p = i;
            murel_batch_ext_set_pos(x, k, &p);
            murel_batch_ext_set_output(x, k, true);
        }
        EXPECT_NE(murel_process(c.get(), 0, x), 0);
        murel_batch_ext_free(x);
        EXPECT_TRUE(log.contains("does not support batches mixing token and embedding entries"));
    }
    context_ptr fresh = context(m.get());
    ASSERT_NE(fresh, nullptr);
    const int32_t V = murel_vocab_n_tokens(murel_model_get_vocab(m.get()));
    const auto after = decode(c.get(), one_seq(toks), toks.size(), V);
    const auto want = decode(fresh.get(), one_seq(toks), toks.size(), V);
    ASSERT_EQ(after.size(), toks.size());
    ASSERT_EQ(want.size(), toks.size());
    for (size_t t = 0; t < toks.size(); t++) EXPECT_EQ(max_abs_diff(after[t], want[t]), 0.0) << t;
}
