// The deepseek41 architecture through the library's entry points: one batch
// decodes as token by token and as each sequence alone does on the
// compressed-history memory; the engram ids and rows, the pooled cells, the
// index scores with the candidate stage and the attention over the chosen
// cells against NumPy; and the files the loader refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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
        // 40 tokens in parts of 12: one stream past 32 tokens takes the masked way with flash attention
        expect_consistent(deepseek41(), flash, 40, 36);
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
