// The hy family through the library's entry points: one batch decodes as
// token by token and as each sequence alone does; the hyper-connection
// streams, the lightning-indexer selection with latent attention, the pooled
// indexer and the engram lookup against NumPy; the NextN draft graph; and the
// files the loaders refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archs_hy_files.h"
#include "decode_run_util.h"
#include "graph_test_util.h"
#include "loader_test_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "mtp_run_util.h"
#include "models/engram.h"

using namespace hytest;
using namespace mtptest;
using namespace runtest;

namespace {

// The tests share this fixture, and gtest builds a fresh one for each of them, so a test may
// change cache_type or read the captured log lines without affecting the next. The helpers build
// an arch_file in memory, write it through the scratch directory and load it with the library's
// own loader, so a test exercises file parsing as well as graph building.
class ArchsHy : public ::testing::Test {
protected:
    // The backend is started once for the suite rather than once per test. HyEngramHash below is a
    // plain TEST outside this suite: it calls the hash function directly and loads no model.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-hy"};
    // Captures log output at warning level. HyV4FlashNextNBlockIsNotDrafted reads its lines to
    // find out why a context was refused, since a refused context comes back as nothing but a null
    // pointer.
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    // With mtp set the loader is asked for the NextN block too, which a draft context needs; the
    // other tests leave it off.
    model_ptr load(const arch_file& f, bool mtp = false) { return load_file(dir, f, mtp); }
    std::string load_error(const arch_file& f) { return load_refusal(dir, f); }
    // Read each time ctx_params runs, so a change affects contexts created afterwards and leaves
    // existing ones as they are.
    ovra_type cache_type = OVRA_TYPE_F32;

    murel_context_params ctx_params(bool flash = false, uint32_t n_seq = 1) const {
        return runtest::ctx_params(flash, n_seq, 16, cache_type);
    }
    context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1) const {
        return context_ptr(murel_init_from_model(m, ctx_params(flash, n_seq)));
    }

    void check_streams(const arch_file& f, int64_t HC, int last_layer);
    void check_pooled_indexer(bool fused);

    // One batch, token by token and two interleaved sequences agree; the logits follow the input.
    void expect_consistent(const arch_file& f, bool flash) {
        // The model is held here while the lambda below makes contexts from its raw pointer, so it
        // must stay alive until the shared check returns.
        model_ptr m = load(f);
        // A fatal assertion returns from this helper alone. The loops that call it go on to their
        // next case, and SCOPED_TRACE names the one that failed.
        ASSERT_NE(m, nullptr);
        runtest::expect_consistent(int32_t(f.V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); });
    }
};

}  // namespace

// Runs each small file with and without flash attention. The shared check compares the library
// with itself, so it finds disagreement between ways of batching but not a formula that is wrong
// everywhere; the NumPy tests below cover that.
TEST_F(ArchsHy, BatchEqualsTokenByTokenAndSequencesStayApart) {
    struct graph_case {
        const char* what;
        // A generator rather than a finished file, so both flash settings start from a newly built
        // arch_file and no edit carries over.
        std::function<arch_file()> file;
    };
    const std::vector<graph_case> cases = {
        {"hy_v3", [] { return hy_v3(); }},
        // No output matrix: the token embedding serves as head; experts with sigmoid gates and weight norm.
        {"hy_v3 tied head",
         [] {
             arch_file f = hy_v3();
             f.drop("output.weight");
             // key takes the full name with the architecture in front, whereas akey and akey_arr
             // take the part after it.
             f.key("hy_v3.expert_weights_norm", true);
             return f;
         }},
        {"hy_v4 with the indexer", [] { return hy_v4(true); }},
        {"hy_v4_flash", [] { return hy_v4_flash(true); }},
        {"hy_v4_flash without engram", [] { return hy_v4_flash(false); }},
        // Multi-section rotary positions: sections of 1 and 1 pairs over the 4 rotary values.
        {"hy_v4_flash sections",
         [] {
             arch_file f = hy_v4_flash(true);
             f.akey_arr("rope.dimension_sections", std::vector<int32_t>{1, 1, 0, 0});
             return f;
         }},
        // Experts in a latent width of 16 between routed down and up projections.
        {"hy_v4_flash latent experts",
         [] {
             arch_file f = hy_v4_flash(true);
             f.akey("expert_latent_length", uint32_t(16));
             // Layers 1 and 2 are the ones with experts here. Shapes list the input width first,
             // so the routed down matrix narrows f.e to 16, the experts work from 16 to 16, and
             // the routed up matrix widens the result back to f.e.
             for (const char* b : {"blk.1.", "blk.2."}) {
                 const std::string p = b;
                 f.add(p + "ffn_routed_down.weight", {f.e, 16});
                 f.add(p + "ffn_routed_up.weight", {16, f.e});
                 f.add(p + "ffn_gate_exps.weight", {16, 16, 4});
                 f.add(p + "ffn_up_exps.weight", {16, 16, 4});
                 f.add(p + "ffn_down_exps.weight", {16, 16, 4});
             }
             return f;
         }},
        {"hy_v4 without the indexer", [] { return hy_v4(false); }},
        // One stream: its read weight is a sigmoid plus eps, not 1.
        {"hy_v4 one stream", [] { return hy_v4(true, 1); }},
        // Every layer owns its indexer.
        {"hy_v4 two indexers",
         [] {
             arch_file f = hy_v4(true);
             // A 1 marks a layer that owns an indexer, so layer 1 now needs the tensors added
             // below. The query matrix yields D_I values for each of the N_IH indexer heads, while
             // the key matrix yields a single D_I-wide row that the heads share.
             f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 1});
             f.add("blk.1.indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH});
             f.add("blk.1.indexer.attn_k.weight", {f.e, D_I});
             f.add("blk.1.indexer.k_norm.weight", {D_I});
             f.add("blk.1.indexer.k_norm.bias", {D_I});
             f.add("blk.1.indexer.proj.weight", {f.e, N_IH});
             return f;
         }},
    };
    for (const graph_case& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? " flash" : ""));
            expect_consistent(c.file(), flash);
        }
    }
    // Half-precision caches: the latent rows and the pooled indexer rows are read back as F16.
    cache_type = OVRA_TYPE_F16;
    // Only the two architectures with an indexer are repeated, because the point is the extra
    // cached rows. Both sides of each comparison use the same cache type, so rounding to half
    // precision does not by itself make them differ.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "F16 cache, flash" : "F16 cache");
        expect_consistent(hy_v4(true), flash);
        expect_consistent(hy_v4_flash(true), flash);
    }
}

// The files the loaders refuse, each with the message that names the fault.
TEST_F(ArchsHy, RefusedFiles) {
    struct bad_case {
        std::function<arch_file()> file;
        // A fragment to be found in the loader's error, not the whole text. It has to be specific
        // enough to show that the intended check fired and not an earlier one.
        const char* message;
    };
    // Wraps an edit in a generator that starts from a fresh hy_v4 file with the indexer. The edit
    // is captured by value because the returned lambda outlives this call's parameter.
    const auto v4 = [](std::function<void(arch_file&)> edit) {
        return [edit] {
            arch_file f = hy_v4(true);
            edit(f);
            return f;
        };
    };
    const std::vector<bad_case> cases = {
        {[] {
             arch_file f = hy_v3();
             f.drop("blk.0.ffn_up.weight");
             return f;
         },
         "hy_v3: layer 0 has neither a router nor a dense feed-forward block"},
        {v4([](arch_file& f) { f.keys.erase("hy_v4.attention.indexer.types"); }),
         "hy_v4: layer 0 must own an indexer, nothing precedes it to share"},
        {v4([](arch_file& f) { f.akey("attention.indexer.key_length", uint32_t(ROT)); }),
         "hy_v4: bad indexer head count / key length"},
        {v4([](arch_file& f) { f.akey("attention.indexer.head_count", uint32_t(0)); }),
         "hy_v4: bad indexer head count / key length"},
        {v4([](arch_file& f) { f.keys.erase("hy_v4.expert_gating_func"); }),
         "hy_v4: expert gating function must be 1 to 4, got 0"},
        {v4([](arch_file& f) {
             // Both counts go to zero together, so that a used count larger than the expert count
             // cannot be what is refused.
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         }),
         "n_expert must be > 0"},
        {v4([](arch_file& f) { f.akey("attention.key_length", uint32_t(KV_LAT)); }),
         "hy_v4: layer 0: the latent cache needs 1 KV head of 20 values, got 1 of 16"},
        {[] {
             // The indexer is left out because its 8-wide keys are narrower than the 12 rotary
             // dimensions set next, which could bring up a different refusal first. With 12 of 12
             // key dimensions rotary, 12 - 12 = 0 remain without position, below the required 1.
             arch_file f = hy_v4(false);
             f.akey("rope.dimension_count", uint32_t(D_K));
             return f;
         },
         "hy_v4: n_embd_head_qk_nope >= 1 does not hold: 12 rotary dimensions of a 12-wide key head"},
        {v4([](arch_file& f) { f.keys.erase("hy_v4.attention.key_length_mla"); }),
         "key not found in model: hy_v4.attention.key_length_mla"},
        {v4([](arch_file& f) { f.akey("hyper_connection.count", uint32_t(0)); }),
         "hy_v4: hyper-connection count must be 1 to 64, got 0"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        // The second load_error call runs only when the expectation fails, since gtest evaluates
        // streamed operands only then. It rebuilds and reloads the file to print the message that
        // was actually given.
        EXPECT_NE(load_error(c.file()).find(c.message), std::string::npos) << load_error(c.file());
    }
    // Leading dense layers beyond the stack: no expert tensors are looked for.
    arch_file f = hy_v4(true);
    // The stack has two layers, so a count of 5 makes both of them dense. The zero expert counts
    // and the missing gating function set below are refused in the cases above, but must be
    // accepted here because no layer routes to experts.
    f.akey("leading_dense_block_count", uint32_t(5));
    f.akey("expert_count", uint32_t(0));
    f.akey("expert_used_count", uint32_t(0));
    f.keys.erase("hy_v4.expert_gating_func");
    for (const char* t : {"ffn_gate_inp.weight", "exp_probs_b.bias", "ffn_gate_exps.weight", "ffn_up_exps.weight",
                          "ffn_down_exps.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                          "ffn_down_shexp.weight"}) {
        f.drop(std::string("blk.1.") + t);
    }
    // Layer 1 lost its experts, so it gets dense matrices in their place: gate and up go from f.e
    // to f.ff, and down goes back.
    f.add("blk.1.ffn_gate.weight", {f.e, f.ff});
    f.add("blk.1.ffn_up.weight", {f.e, f.ff});
    f.add("blk.1.ffn_down.weight", {f.ff, f.e});
    EXPECT_EQ(load_error(f), "");
}

namespace {

// Decodes the tokens of sequence 0 in the given batch sizes through a context
// that taps `names`; each decode call's taps are handed to `each`.
void decode_tapped(murel_model* m, const std::vector<murel_token>& toks, const std::vector<size_t>& parts,
                   tensor_tap& tap, const std::function<void(size_t first, size_t n)>& each,
                   bool fused_ops = true) {
    murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
    // The callback has to be in the parameters before the context is created from them. The tap is
    // passed as a bare pointer, so it must outlive the context, which ends with this function.
    p.cb_eval = tensor_tap::callback;
    p.cb_eval_user_data = &tap;
    context_ptr c(murel_init_from_model(m, p));
    // Assertions in this helper return to the caller without ending the test. That is why callers
    // check HasFatalFailure() before they touch tap.got.
    ASSERT_NE(c, nullptr);
    if (!fused_ops) {
        // the loops a device without the fused nodes runs
        murel_cparams& cp = const_cast<murel_cparams&>(c->get_cparams());
        cp.fused_top_k_mask = cp.fused_hc_pre = cp.fused_hc_post = false;
        cp.auto_fused_top_k_mask = cp.auto_fused_hc = false;
    }
    const std::vector<tok> seq = one_seq(toks);
    size_t at = 0;
    for (size_t n : parts) {
        // Clearing before each decode means the check below proves that this very call produced
        // each named tensor. It also means that after the loop tap.got holds the last part alone:
        // with parts {6, 1} that is the seventh token, and rows of earlier tokens must be saved in
        // the each callback.
        tap.got.clear();
        murel_batch b = tok_batch(seq, at, n, true);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (const std::string& name : tap.names) ASSERT_EQ(tap.got.count(name), 1u) << name;
        each(at, n);
        at += n;
    }
}

// The hyper-connection steps in NumPy: block read, write-back and head collapse.
const char* HC_REF = R"(
def sig(z): return 1.0 / (1.0 + np.exp(-z))
def rms(v, w=None):
    y = v / np.sqrt((v * v).mean(-1, keepdims=True) + 1e-5)
    return y if w is None else y * w
def read(X, fn, scale, base):
    T, hc, n = X.shape
    mixes = rms(X.reshape(T, hc * n)) @ fn.T
    pre = sig(mixes[:, :hc] * scale[0] + base[:hc]) + EPS
    post = MAG * sig(mixes[:, hc:] * scale[1] + base[hc:]) + EPS
    return (pre[:, :, None] * X).sum(1), pre, post
def write(X, f, post): return X + post[:, :, None] * f[:, None, :]
def rel(a, b): return np.abs(a - b).max() / max(np.abs(b).max(), 1e-6)
)";

}  // namespace

// Layer 0's two stream reads and write-backs and the head collapse over the
// final streams against NumPy: the loops of hy_v4 (three streams, F32 steps)
// and the fused read and write nodes of hy_v4_flash (two streams).
TEST_F(ArchsHy, HyperConnectionStreamsMatchNumPy) {
    // The engram is off in the flash file because it would change the streams between hc_init and
    // layer 0's first read, and the reference feeds hc_init straight into that read.
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "hy_v4_flash" : "hy_v4");
        check_streams(flash ? hy_v4_flash(false) : hy_v4(false), flash ? 2 : 3, flash ? 3 : 2);
    }
}

// Each step is checked on its own: the reference takes the graph's tapped tensors as input and
// predicts only the next one. The attention and feed-forward outputs are taken as given, so an
// error in those blocks does not show here, and an error in one stream step does not spread to the
// next.
void ArchsHy::check_streams(const arch_file& f, int64_t HC, int last_layer) {
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    // Layers count from 0, so last_layer is the number of layers: 2 gives l_out-1 for hy_v4 and 3
    // gives l_out-2 for hy_v4_flash. The head collapse reads the streams that this layer leaves.
    const std::string last = "l_out-" + std::to_string(last_layer - 1);
    tap.names = {"hc_init",    "attn_norm-0", "attn_out-0", "hc_attn_out-0", "hc_pre-0",    "hc_post_gate-0",
                 "ffn_norm-0", "ffn_out-0",   "l_out-0",    last,            "hc_head_pre", "hc_head"};
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11};
    const int64_t T = int64_t(toks.size()), E = f.e;
    decode_tapped(m.get(), toks, {toks.size()}, tap, [&](size_t, size_t) {});
    if (HasFatalFailure()) return;
    graphtest::numpy np;
    put_weights(np, f);
    np.scalar("EPS", 0.01);
    np.scalar("MAG", 2.0);
    np.scalar("T", double(T));
    // NumPy shapes put the slowest axis first, the reverse of the order used when tensors are
    // added to a file. The tapped floats are one flat run, token by token, then stream by stream,
    // then by embedding value.
    const std::vector<int64_t> streams = {T, HC, E}, rows = {T, E};
    np.put("X0", tap.got["hc_init"], streams);
    np.put("attn_norm", tap.got["attn_norm-0"], rows);
    np.put("a", tap.got["attn_out-0"], rows);
    np.put("X_mid", tap.got["hc_attn_out-0"], streams);
    np.put("pre_ffn", tap.got["hc_pre-0"], {T, HC});
    np.put("post_ffn", tap.got["hc_post_gate-0"], {T, HC});
    np.put("ffn_norm", tap.got["ffn_norm-0"], rows);
    np.put("fo", tap.got["ffn_out-0"], rows);
    np.put("X1", tap.got["l_out-0"], streams);
    np.put("X2", tap.got[last], streams);
    np.put("head_pre", tap.got["hc_head_pre"], {T, HC});
    np.put("head", tap.got["hc_head"], rows);
    // The weights appear under their tensor names with w_ in front and dots turned into
    // underscores. The errors are relative to the largest reference value, so 1e-4 means the same
    // for big and small tensors. The first read's gates are not compared directly: they show
    // through attn_norm and X_mid.
    auto r = np.run(std::string(HC_REF) + R"(
x, pre, post = read(X0, w_blk_0_hc_attn_fn_weight, w_blk_0_hc_attn_scale_weight, w_blk_0_hc_attn_base_weight)
err_attn_in = rel(attn_norm, rms(x, w_blk_0_attn_norm_weight))
err_attn_out = rel(X_mid, write(X0, a, post))
y, pre2, post2 = read(X_mid, w_blk_0_hc_ffn_fn_weight, w_blk_0_hc_ffn_scale_weight, w_blk_0_hc_ffn_base_weight)
err_coeffs = max(rel(pre_ffn, pre2), rel(post_ffn, post2))
err_ffn_in = rel(ffn_norm, rms(y, w_blk_0_ffn_norm_weight))
err_l_out = rel(X1, write(X_mid, fo, post2))
mixes = rms(X2.reshape(int(T), -1)) @ w_output_hc_fn_weight.T
want_pre = sig(mixes * w_output_hc_scale_weight[0] + w_output_hc_base_weight) + EPS
err_head = max(rel(head_pre, want_pre), rel(head, (want_pre[:, :, None] * X2).sum(1)))
# every stream starts as the embedding, and the read weights are not 1 even where the streams agree
start = np.abs(X0 - X0[:, :1, :]).max() + (0.0 if np.abs(pre - 1).min() > 1e-3 else 1.0)
)",
                    {"err_attn_in", "err_attn_out", "err_coeffs", "err_ffn_in", "err_l_out", "err_head", "start"});
    for (const char* k : {"err_attn_in", "err_attn_out", "err_coeffs", "err_ffn_in", "err_l_out", "err_head"}) {
        // The size is checked before element 0 is read, so a result that did not come back ends
        // the test here instead of being indexed while empty.
        ASSERT_EQ(r[k].size(), 1u) << k;
        EXPECT_LT(r[k][0], 1e-4) << k;
    }
    // Exact zero is right despite the floating point: start is the largest difference between
    // copies of the same embedding, plus 1 if some read weight lies within 1e-3 of 1. Either
    // condition alone makes it nonzero.
    EXPECT_EQ(r["start"][0], 0.0);
}

// Layer 0's lightning indexer and the sparse latent attention of the last of
// seven tokens against NumPy; layer 1 owns no indexer and builds none.
TEST_F(ArchsHy, LightningIndexerSelectionWithLatentAttentionMatchesNumPy) {
    const arch_file f = hy_v4(true);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"indexer_q-0", "indexer_k-0", "indexer_weights-0", "indexer_score-0",
                 "Qcur-0",      "Kcur-0",      "attn_kqv-0"};
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8};
    // The second decode computes keys for its one new token, the older ones being in the cache.
    // The reference needs all seven rows, so the six from the first call and the one from the
    // second are joined here in token order.
    std::map<std::string, std::vector<float>> past;
    decode_tapped(m.get(), toks, {6, 1}, tap, [&](size_t, size_t) {
        for (const char* n : {"indexer_k-0", "Kcur-0"}) {
            past[n].insert(past[n].end(), tap.got[n].begin(), tap.got[n].end());
        }
    });
    if (HasFatalFailure()) return;
    // decode_tapped clears got before each part but leaves seen alone, so these checks cover both
    // decodes.
    EXPECT_EQ(tap.seen.count("indexer_score-1"), 0u);
    EXPECT_EQ(tap.seen.count("indexer_q-1"), 0u);
    EXPECT_EQ(tap.seen.count("indexer_k-1"), 0u);
    // A cached row is the 16 latent values followed by 4 rotary ones, 20 in all. Scores use the
    // full row, while the values are rebuilt from the first 16 alone.
    const int64_t T = 7, H = f.h, W = KV_LAT + ROT;
    const std::vector<float>& score = tap.got["indexer_score-0"];
    // The graph may score more cells than are filled, so only the first seven scores, one per
    // token, are compared.
    ASSERT_GE(score.size(), size_t(T));
    graphtest::numpy np;
    put_weights(np, f);
    np.put("iq", tap.got["indexer_q-0"], {N_IH, D_I});
    np.put("ik", past["indexer_k-0"], {T, D_I});
    np.put("w", tap.got["indexer_weights-0"], {N_IH});
    np.put("score", std::vector<float>(score.begin(), score.begin() + T), {T});
    np.put("q", tap.got["Qcur-0"], {H, W});
    np.put("k", past["Kcur-0"], {T, W});
    np.put("o", tap.got["attn_kqv-0"], {H, D_V});
    // The indexer keeps the best 4 of 7 cells. Each head's sink then joins the softmax as one more
    // score that carries no value, so the weights of the real cells sum to less than 1: two scores
    // of 0 with a sink of 0 give 1/3 each, and the last third goes nowhere. Subtracting mx, which
    // includes the sink, keeps the exponentials from overflowing.
    auto r = np.run(R"(
want_score = (np.maximum(iq @ ik.T, 0.0) * w[:, None]).sum(0)
err_score = np.abs(want_score - score).max() / np.abs(want_score).max()
keep = np.argsort(-want_score)[:4]
sinks = w_blk_0_attn_sinks_weight
def attend(sel):
    out = np.zeros((4, 8))
    for h in range(4):
        s = k[sel] @ q[h] / np.sqrt(12.0)
        mx = max(s.max(), sinks[h])
        p = np.exp(s - mx) / (np.exp(s - mx).sum() + np.exp(sinks[h] - mx))
        out[h] = w_blk_0_attn_v_b_weight[h] @ (p @ k[sel, :16])
    return out
sparse, dense = attend(keep), attend(np.arange(7))
err_sparse = np.abs(o - sparse).max() / np.abs(sparse).max()
err_dense = np.abs(o - dense).max() / np.abs(sparse).max()
)",
                    {"err_score", "err_sparse", "err_dense"});
    ASSERT_EQ(r["err_sparse"].size(), 1u);
    EXPECT_LT(r["err_score"][0], 1e-4);
    EXPECT_LT(r["err_sparse"][0], 1e-4);
    // Guards the check above: if attending to all seven cells gave nearly the same output, a graph
    // that ignored the selection would pass as well.
    EXPECT_GT(r["err_dense"][0], 1e-2);
}

// The NextN block of hy_v3 as a draft head: one batch equals token by token,
// the logits follow both the token and the hidden state, and a head index
// past the blocks fails the decode instead of building a graph.
TEST_F(ArchsHy, HyV3NextNDraftGraph) {
    const arch_file f = hy_v3();
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_layer_nextn, 1u);
    // Each run gets its own context, because a used one already holds these positions in its
    // cache. ctx_type 1 selects the draft graph, and the NextN capture is switched on before the
    // first decode so that run_mtp can return the hidden states too.
    auto mtp_context = [&]() {
        murel_context_params p = ctx_params();
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m.get(), p));
        if (c) c->set_embeddings_nextn(true, false);
        return c;
    };
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    std::vector<float> hs(toks.size() * f.e);
    // Made-up hidden states, one row of f.e values per token. The sine keeps them between -1 and
    // 1, differing from row to row and the same in every run.
    for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::sin(0.37 * double(i) + 0.2));
    context_ptr one = mtp_context(), step = mtp_context();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(step, nullptr);
    // The fourth argument is the batch size: all six tokens at once here, one at a time in the
    // next call. The tolerance of 2e-3 leaves room for rounding that differs between batch shapes.
    const mtp_out a = run_mtp(one.get(), toks, hs, toks.size(), f.e, f.V);
    const mtp_out b = run_mtp(step.get(), toks, hs, 1, f.e, f.V);
    ASSERT_EQ(a.logits.size(), toks.size() * f.V);
    ASSERT_EQ(b.logits.size(), a.logits.size());
    for (float x : a.logits) ASSERT_TRUE(std::isfinite(x));
    EXPECT_LT(max_abs_diff(a.logits, b.logits), 2e-3);
    EXPECT_LT(max_abs_diff(a.h, b.h), 2e-3);
    const size_t last = toks.size() - 1;
    // The two variations below alter the last token's input, so only its row is compared: with six
    // tokens it starts at 5 * V and runs to the end.
    const auto last_row = [&](const mtp_out& o) {
        return std::vector<float>(o.logits.begin() + long(last * f.V), o.logits.end());
    };
    {
        std::vector<float> hs2 = hs;
        // Shifts the last hidden row and keeps the tokens. The next block does the opposite, so a
        // draft graph that dropped either of its two inputs fails one of them.
        for (size_t j = 0; j < f.e; j++) hs2[last * f.e + j] += 0.5f;
        context_ptr c = mtp_context();
        const mtp_out o = run_mtp(c.get(), toks, hs2, toks.size(), f.e, f.V);
        ASSERT_EQ(o.logits.size(), a.logits.size());
        EXPECT_GT(max_abs_diff(last_row(a), last_row(o)), 1e-4);
    }
    {
        std::vector<murel_token> toks2 = toks;
        toks2[last] = 30;
        context_ptr c = mtp_context();
        const mtp_out o = run_mtp(c.get(), toks2, hs, toks.size(), f.e, f.V);
        ASSERT_EQ(o.logits.size(), a.logits.size());
        EXPECT_GT(max_abs_diff(last_row(a), last_row(o)), 1e-4);
    }
    context_ptr c = mtp_context();
    ASSERT_NE(c, nullptr);
    // The file declares one NextN block, so 0 is the only valid head and 1 is the first index past
    // it. Empty logits are how run_mtp reports the failed decode.
    c->set_mtp_head(1);
    EXPECT_TRUE(run_mtp(c.get(), toks, hs, toks.size(), f.e, f.V).logits.empty());
}

// Layer 1's pooled indexer for the last of seven tokens against NumPy: the
// pooled keys of the three complete groups, their scores, and attention over
// the best group's cells plus the token's own latest cells.
TEST_F(ArchsHy, PooledIndexerMatchesNumPy) {
    // Both ways of selecting cells are held to the same NumPy reference, so they must agree with
    // each other as well.
    for (bool fused : {true, false}) {
        SCOPED_TRACE(fused ? "fused selection" : "selection by gathered cells");
        check_pooled_indexer(fused);
    }
}

// Layer 1 is the one examined because it is the full-attention layer, between two sliding-window
// layers that own no indexer. As in the hy_v4 test, the last token is decoded alone and the
// earlier keys are collected along the way.
void ArchsHy::check_pooled_indexer(bool fused) {
    const arch_file f = hy_v4_flash(false);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"indexer_q-1", "indexer_k-1", "indexer_pool_k-1", "indexer_weights-1",
                 "indexer_score-1", "Qcur-1", "Kcur-1", "attn_kqv-1"};
    // The pool size is 2, so seven tokens fill the groups of cells 0-1, 2-3 and 4-5, and cell 6
    // begins a fourth that is still incomplete. An odd count is needed to have such a tail.
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2, 8};
    std::map<std::string, std::vector<float>> past;
    decode_tapped(
        m.get(), toks, {6, 1}, tap,
        [&](size_t, size_t) {
            for (const char* n : {"indexer_k-1", "Kcur-1"}) {
                past[n].insert(past[n].end(), tap.got[n].begin(), tap.got[n].end());
            }
        },
        fused);
    if (HasFatalFailure()) return;
    const int64_t T = 7, H = f.h, W = KV_LAT + ROT;
    const std::vector<float>& score = tap.got["indexer_score-1"];
    const std::vector<float>& pool_k = tap.got["indexer_pool_k-1"];
    // Just the three complete groups are compared, so anything the graph holds beyond them is cut
    // off before the values go to NumPy.
    ASSERT_GE(score.size(), size_t(3));
    ASSERT_GE(pool_k.size(), size_t(3 * D_I));
    graphtest::numpy np;
    put_weights(np, f);
    np.put("iq", tap.got["indexer_q-1"], {N_IH, D_I});
    np.put("ik", past["indexer_k-1"], {T, D_I});
    np.put("w", tap.got["indexer_weights-1"], {N_IH});
    np.put("score", std::vector<float>(score.begin(), score.begin() + 3), {3});
    np.put("pool_k", std::vector<float>(pool_k.begin(), pool_k.begin() + 3 * D_I), {3, D_I});
    np.put("q", tap.got["Qcur-1"], {H, W});
    np.put("k", past["Kcur-1"], {T, W});
    np.put("o", tap.got["attn_kqv-1"], {H, D_V});
    // Pooling takes a softmax over the two slots separately for each key dimension, then
    // normalises and rotates the result by the position of the group's first cell: group 2 uses
    // position 4. Of the top_k of 4 cells, 2 are reserved for the tail, which leaves room for one
    // history group. If group 1 scores best, the last token attends to cells 2, 3 and 6.
    auto r = np.run(R"(
def rms(v, w): return v / np.sqrt((v * v).mean(-1, keepdims=True) + 1e-5) * w
def rope(v, p, base=10000.0):
    out = v.copy()
    for j in range(2):  # adjacent pairs of the last 4 dimensions
        th = p * base ** (-2.0 * j / 4)
        a, b = v[4 + 2 * j], v[5 + 2 * j]
        out[4 + 2 * j], out[5 + 2 * j] = a * np.cos(th) - b * np.sin(th), a * np.sin(th) + b * np.cos(th)
    return out
val = ik @ w_blk_1_indexer_compressor_value_weight.T
gat = ik @ w_blk_1_indexer_compressor_gate_weight.T
ape = w_blk_1_indexer_compressor_ape_weight  # [slot, dim]
want_k = np.zeros((3, 8))
for p in range(3):
    z = gat[2 * p:2 * p + 2] + ape
    e = np.exp(z - z.max(0))
    pooled = ((e / e.sum(0)) * val[2 * p:2 * p + 2]).sum(0)
    want_k[p] = rope(rms(pooled, w_blk_1_indexer_compressor_norm_weight), 2 * p)
err_pool = np.abs(pool_k - want_k).max() / np.abs(want_k).max()
want_score = (np.maximum(iq @ want_k.T, 0.0) * w[:, None]).sum(0)
err_score = np.abs(want_score - score).max() / np.abs(want_score).max()
best = int(np.argmax(want_score))
sinks = w_blk_1_attn_sinks_weight
def attend(sel):
    out = np.zeros((4, 8))
    for h in range(4):
        s = k[sel] @ q[h] / np.sqrt(12.0)
        mx = max(s.max(), sinks[h])
        pr = np.exp(s - mx) / (np.exp(s - mx).sum() + np.exp(sinks[h] - mx))
        out[h] = w_blk_1_attn_v_b_weight[h] @ (pr @ k[sel, :16])
    return out
sparse = attend(np.array([2 * best, 2 * best + 1, 6]))
err_sparse = np.abs(o - sparse).max() / np.abs(sparse).max()
err_dense = np.abs(o - attend(np.arange(7))).max() / np.abs(sparse).max()
)",
                    {"err_pool", "err_score", "err_sparse", "err_dense"});
    ASSERT_EQ(r["err_sparse"].size(), 1u);
    EXPECT_LT(r["err_pool"][0], 1e-4);
    EXPECT_LT(r["err_score"][0], 1e-4);
    EXPECT_LT(r["err_sparse"][0], 1e-4);
    EXPECT_GT(r["err_dense"][0], 1e-2);
}

// The engram of layer 0 end to end against NumPy: the n-gram hashes of the
// token window (pad before position 0 and in place of token 5, which has no
// engram id), the gathered rows and the gated update of both streams.
TEST_F(ArchsHy, EngramLookupMatchesNumPy) {
    const arch_file f = hy_v4_flash(true);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    tensor_tap tap;
    tap.names = {"hc_init", "engram_out-0"};
    // Token 5 sits at position 2, in the middle, so the test sees it both as the current token and
    // as an earlier entry in the windows of positions 3 and 4.
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    decode_tapped(m.get(), toks, {toks.size()}, tap, [&](size_t, size_t) {});
    if (HasFatalFailure()) return;
    // A default engram_meta has to describe the same tables that hy_v4_flash(true) writes to its
    // file, because the reference hashes with this copy.
    const engram_meta g;
    const int64_t T = int64_t(toks.size()), E = f.e;
    graphtest::numpy np;
    put_weights(np, f);
    np.put("X", tap.got["hc_init"], {T, 2, E});
    np.put("out", tap.got["engram_out-0"], {T, 2, E});
    np.put("toks", toks, {T});
    np.put("tmap", g.token_map, {int64_t(g.token_map.size())});
    np.put("sizes", g.sizes, {int64_t(g.sizes.size())});
    np.put("offsets", g.offsets, {int64_t(g.offsets.size())});
    // 64-bit multipliers do not survive a trip through doubles: handed over as Python integers
    std::string mult = "mult = [";
    // The comma left after the last number is valid in a Python list, and the script that follows
    // begins with the closing bracket.
    for (uint64_t v : g.multipliers) mult += std::to_string(v) + ",";
    // Windows of 3 give two n-gram orders with 2 heads each, so 4 columns: order 2, head 1 lands
    // in column (2 - 1) * 2 + 1 = 3. The hash grows by one XOR per order, so the trigram hash
    // continues from the bigram one. At position 3 the window is token 29's entry, the pad in
    // place of token 5, then token 17's entry. The projection yields three rows per token: a key
    // for each stream and one shared value.
    auto r = np.run(mult + R"(]
M64 = 2 ** 64
N, Hh, G, D = 3, 2, 4, 4
pad = int(tmap[1])
emap = lambda t: int(tmap[int(t)])
ids = np.zeros((len(toks), G), dtype=np.int64)
valid = np.zeros((len(toks), G))
for t in range(len(toks)):
    cur = emap(toks[t])
    win = [pad if cur == -1 else cur]
    for k in range(1, N):
        v = emap(toks[t - k]) if t >= k else -1
        win.append(pad if v == -1 else v)
    h = (win[0] % M64) * mult[0] % M64
    for o in range(1, N):
        h ^= (win[o] % M64) * mult[o] % M64
        for hh in range(Hh):
            c = (o - 1) * Hh + hh
            ids[t, c] = h % int(sizes[c]) + int(offsets[c])
            valid[t, c] = 1.0 if cur != -1 else 0.0
eps = 2.0 ** -23
def rms(v): return v / np.sqrt((v * v).mean(-1, keepdims=True) + eps)
rows = w_per_layer_token_embd_weight[ids]  # [T, G, D]
r = (rms(rows) * w_blk_0_engram_lookup_norm_weight[None] * valid[:, :, None]).reshape(len(toks), G * D)
kv = (r @ w_blk_0_engram_kv_weight.T).reshape(len(toks), 3, -1) + w_blk_0_engram_kv_b_weight[None]
keys, value = kv[:, :2], kv[:, 2]
dot = (rms(X) * rms(keys) * w_blk_0_engram_gate_weight[None]).sum(-1) / np.sqrt(X.shape[-1])
gate = 1.0 / (1.0 + np.exp(-np.where(dot >= 0, 1.0, -1.0) * np.sqrt(np.maximum(np.abs(dot), 1e-6))))
v = rms(value) * w_blk_0_engram_pre_gamma_weight
scale = gate[:, :, None] + w_blk_0_engram_hc_scale_weight[None]
delta = v[:, None, :] * scale * (valid.sum(1) > 0)[:, None, None]
want = X + delta
err = np.abs(out - want).max() / np.abs(delta).max()
untouched = np.abs(out[2] - X[2]).max()
)",
                    {"err", "untouched"});
    ASSERT_EQ(r["err"].size(), 1u);
    EXPECT_LT(r["err"][0], 1e-4);
    // Exact equality holds because the update is multiplied by a mask of 0 at that position, so
    // the streams must pass through unchanged and not merely stay close.
    EXPECT_EQ(r["untouched"][0], 0.0);  // token 5 maps to no engram id
}

// The hy_v4_flash files the loader refuses, in the order its checks run, and
// the limits it accepts.
TEST_F(ArchsHy, HyV4FlashRefusedFiles) {
    struct bad_case {
        // An edit of the standard file instead of a generator, since each case here starts from
        // hy_v4_flash with the engram.
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // Changes head 0's bucket count and first row, and leaves the other heads as they were. The
    // range must fit row ids of 32 bits: 5 buckets from 2147483645 would end past 2147483647. A
    // head with a single bucket is refused too.
    const auto engram_sizes = [](arch_file& f, uint64_t first_size, uint64_t first_offset) {
        engram_meta g;
        g.sizes[0] = first_size;
        g.offsets[0] = first_offset;
        f.akey_arr("ple.head_vocab_sizes", g.sizes);
        f.akey_arr("ple.head_offsets", g.offsets);
    };
    const std::vector<bad_case> cases = {
        {[](arch_file& f) { f.akey_arr("rope.dimension_sections", std::vector<int32_t>{1, 1, 1, 1}); },
         "hy_v4_flash: rope sections must sum to n_rot / 2"},
        // checked before any sliding-window rule
        {[](arch_file& f) {
             f.akey_arr("attention.indexer.types", std::vector<uint32_t>{0, 0, 0});
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0, 0});
         },
         "hy_v4_flash: no layer owns an indexer"},
        {[](arch_file& f) { f.akey("attention.indexer.top_k", uint32_t(5)); },
         "hy_v4_flash: indexer top_k 5 must be a multiple of the pool size 2"},
        {[](arch_file& f) { f.akey("attention.indexer.kpool", uint32_t(1)); },
         "hy_v4_flash: indexer top_k 4 must be a multiple of the pool size 1"},
        {[](arch_file& f) { f.akey("attention.indexer.top_k", uint32_t(2)); },
         "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group"},
        {[](arch_file& f) {
             // A zero top_k also breaks the rule on reserving a tail group, tested just above.
             // Switching tail selection off takes that rule out of the way, so the plain lower
             // bound is what answers.
             f.akey("attention.indexer.top_k", uint32_t(0));
             f.key("hy_v4_flash.attention.indexer.kpool_select_tail", false);
         },
         "hy_v4_flash: indexer top_k must be > 0"},
        {[](arch_file& f) { f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 1, 0}); },
         "hy_v4_flash: layer 0 is a sliding-window layer and cannot own an indexer"},
        {[](arch_file& f) { f.akey("attention.indexer.key_length", uint32_t(ROT)); },
         "hy_v4_flash: layer 1 indexer key length 4 must be larger than the rope dimension 4"},
        {[](arch_file& f) {
             // Making each layer a full-attention layer that owns an indexer satisfies the
             // ownership rules, which leaves the missing sliding-window layer as the only
             // complaint.
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0, 0});
             f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 1, 1});
         },
         "hy_v4_flash: no sliding-window layer, expected a hybrid stack"},
        {[](arch_file& f) { f.akey("attention.key_length_mla_swa", uint32_t(16)); },
         "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare "
         "key/value 16/0 against 12/8"},
        {[](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(2)); },
         "hy_v4_flash: layer 0 has n_head_kv 2, expected 1 for MLA"},
        {[](arch_file& f) { f.akey("ple.ngram_size", uint32_t(1)); }, "hy_v4_flash engram metadata is inconsistent"},
        {[](arch_file& f) { f.akey("engram.pad_token_id", uint32_t(40)); },
         "hy_v4_flash engram metadata is inconsistent"},
        // 65 lookups a token: one layer of 65 bigram heads
        {[](arch_file& f) {
             // The other keys are resized to match, two multipliers for the window of 2 and 65
             // offsets and sizes, so the arrays agree with each other and the number of lookups is
             // what remains to refuse.
             f.akey_arr("ple.layers", std::vector<uint32_t>{0});
             f.akey("ple.ngram_size", uint32_t(2));
             f.akey("ple.heads_per_ngram", uint32_t(65));
             f.akey_arr("ple.layer_multipliers", std::vector<uint64_t>{3, 5});
             f.akey_arr("ple.head_offsets", std::vector<uint64_t>(65, 0));
             f.akey_arr("ple.head_vocab_sizes", std::vector<uint64_t>(65, 2));
         },
         "hy_v4_flash engram metadata is inconsistent"},
        {[](arch_file& f) { f.akey_arr("ple.layers", std::vector<uint32_t>{1, 0}); },
         "hy_v4_flash engram layer 0 is out of range or out of order"},
        {[](arch_file& f) { f.akey_arr("ple.layers", std::vector<uint32_t>{1, 1}); },
         "hy_v4_flash engram layer 1 is out of range or out of order"},
        {[](arch_file& f) { f.akey_arr("ple.layers", std::vector<uint32_t>{0, 3}); },
         "hy_v4_flash engram layer 3 is out of range or out of order"},
        {[&](arch_file& f) { engram_sizes(f, 1, 0); }, "hy_v4_flash engram head 0: bucket range out of range"},
        {[&](arch_file& f) { engram_sizes(f, 5, 2147483645ull); },
         "hy_v4_flash engram head 0: bucket range out of range"},
        {[](arch_file& f) {
             // Layer 2 becomes a full-attention layer while the indexer list still names layer 1
             // alone. Unlike in hy_v4, sharing the indexer of an earlier layer is not accepted.
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 0});
         },
         "hy_v4_flash: full-attention layer 2 owns no indexer"},
        {[](arch_file& f) { f.keys.erase("hy_v4_flash.expert_gating_func"); },
         "hy_v4_flash: expert gating function must be 1 to 4, got 0"},
        {[](arch_file& f) {
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         },
         "hy_v4_flash: n_expert and n_expert_used must be > 0"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.message);
        arch_file f = hy_v4_flash(true);
        c.edit(f);
        // Keeping the message avoids a second load for the failure text.
        const std::string err = load_error(f);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // 32 groups of 64 cells, one of them the tail, pass.
    arch_file f = hy_v4_flash(true);
    // 2048 cells in groups of 64 make exactly 32 groups.
    f.akey("attention.indexer.top_k", uint32_t(2048));
    f.akey("attention.indexer.kpool", uint32_t(64));
    // The compressor holds one D_I-wide row per slot of a group, so its shape has to follow the
    // pool size from 2 to 64.
    f.add("blk.1.indexer_compressor_ape.weight", {D_I, 64});
    EXPECT_EQ(load_error(f), "");
}

// A NextN block in a hy_v4_flash file is declared but not loaded: the main
// graph runs, a draft context over the block is refused.
TEST_F(ArchsHy, HyV4FlashNextNBlockIsNotDrafted) {
    arch_file f = hy_v4_flash(false);
    // The block count includes the NextN block: 3 layers of the main stack plus 1. The
    // sliding-window pattern needs an entry for it as well.
    f.L = 4;
    f.akey("block_count", f.L);
    f.akey("nextn_predict_layers", uint32_t(1));
    f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0, 1, 0});
    model_ptr m = load(f, true);
    ASSERT_NE(m, nullptr);
    // The block was asked for through the mtp flag, so a null tensor in layer 3 shows that the
    // loader left it out on purpose and still accepted the file.
    EXPECT_EQ(m->layers[3].attn_norm, nullptr);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(decode(c.get(), one_seq({3, 17, 5}), 3, int32_t(f.V)).size(), 3u);
    murel_context_params p = ctx_params();
    p.ctx_type = 1;
    // Drops warnings from the load and the main context, so the text searched below can only come
    // from the refused draft context.
    quiet.lines.clear();
    EXPECT_EQ(context_ptr(murel_init_from_model(m.get(), p)), nullptr);
    std::string log;
    // The pieces are joined before the search, so a message that was logged in several parts is
    // still found.
    for (const std::string& l : quiet.lines) log += l;
    EXPECT_NE(log.find("hy_v4_flash: the MTP block is not supported yet"), std::string::npos) << log;
}

// Bigram hashing (N = 2, H = 1: one lookup a token) by hand: a token without
// engram id, an embedding row in a mixed micro-batch and a token id past the
// map hash with the pad value in their place and are not valid.
TEST(HyEngramHash, TokensWithoutIdHashWithThePadValue) {
    hy_engram_params p;
    p.ngram = 2;
    p.heads = 1;
    p.n_cols = 1;
    p.n_layers = 1;
    p.head_dim = 4;
    // An index into token_map and not a value: the pad that goes into the hash is token_map[0],
    // which is 4.
    p.pad_index = 0;
    p.token_map = {4, -1, 9};  // pad value 4; token 1 has no engram id
    // One multiplier per window position, the current token first and then the one before it.
    p.multipliers = {3, 5};
    p.sizes = {7};
    p.offsets = {10};
    // Offset 10 plus 7 buckets gives 17 rows, so the largest id the hash can produce is 16.
    p.n_rows = 17;
    std::vector<murel_token> toks = {2, 1, 0, 999, 2};
    std::vector<murel_pos> pos = {0, 1, 2, 3, 4};
    std::vector<int8_t> type = {0, 0, 1, 0, 0};  // entry 2 is an embedding row
    murel_ubatch ub;
    ub.n_tokens = uint32_t(toks.size());
    ub.token = toks.data();
    ub.pos = pos.data();
    ub.type = type.data();
    // The token before each entry, one apiece because the window is 2. It is -1 at position 0,
    // which has no predecessor, and at entry 3, which follows the embedding row.
    const std::vector<int32_t> history = {-1, 2, 1, -1, 999};
    // Filled with -1, which is neither a possible id nor a valid flag, so an entry that the hash
    // failed to write would show up.
    std::vector<int32_t> ids(toks.size(), -1);
    std::vector<float> valid(toks.size(), -1.0f);
    hy_engram_hash(p, 0, ub, history, ids.data(), valid.data());
    // (w0 * 3) ^ (w1 * 5), modulo 7, plus 10
    EXPECT_EQ(ids, (std::vector<int32_t>{11, 15, 13, 13, 11}));
    // Validity follows the entry's own token. Entries 0 and 4 count although the pad stands in for
    // their predecessor: both give (9 * 3) ^ (4 * 5) = 27 ^ 20 = 15, then 15 % 7 + 10 = 11. Entry
    // 1 hashes the pad and then token 2, 12 ^ 45 = 33, so id 15, yet it is not valid.
    EXPECT_EQ(valid, (std::vector<float>{1, 0, 0, 0, 1}));
    for (int32_t id : ids) EXPECT_LT(id, p.n_rows);
}

// With the NextN capture on, hy_v3 and hy_v4_flash hand on a hidden state for
// every token of the micro-batch while only the last one is an output: the
// rows equal those of token-by-token decodes, the logits those without capture.
TEST_F(ArchsHy, NextNHiddenStatesCoverEveryToken) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "hy_v4_flash" : "hy_v3");
        const arch_file f = flash ? hy_v4_flash(true) : hy_v3();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::vector<murel_token> toks = {3, 17, 5, 29};
        const size_t n = toks.size();
        // Decodes count tokens from index first at their true positions, so consecutive calls on
        // one context continue the same sequence. With last_only set, just the final token of the
        // batch is marked as an output.
        auto run = [&](murel_context* c, size_t first, size_t count, bool last_only) {
            murel_batch b = murel_batch_init(int32_t(count), 0, 1);
            for (size_t i = 0; i < count; i++) {
                b.token[i] = toks[first + i];
                b.pos[i] = murel_pos(first + i);
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = 0;
                b.logits[i] = !last_only || i + 1 == count;
            }
            b.n_tokens = int32_t(count);
            const int32_t r = murel_decode(c, b);
            murel_batch_free(b);
            return r;
        };
        // Three contexts on one model: one batch with capture, single steps with capture, and one
        // batch without it.
        context_ptr batch = context(m.get()), steps = context(m.get()), plain = context(m.get());
        ASSERT_TRUE(batch && steps && plain);
        batch->set_embeddings_nextn(true, false);
        steps->set_embeddings_nextn(true, false);
        ASSERT_EQ(run(batch.get(), 0, n, true), 0);
        std::vector<std::vector<float>> rows;
        for (size_t i = 0; i < n; i++) {
            // The index runs over the tokens of the batch and not over its outputs, so rows 0 to 2
            // must exist although no logits were requested for them.
            const float* h = murel_get_embeddings_nextn_ith(batch.get(), int32_t(i));
            ASSERT_NE(h, nullptr) << i;
            rows.emplace_back(h, h + f.e);
        }
        const float* l = murel_get_logits_ith(batch.get(), int32_t(n - 1));
        ASSERT_NE(l, nullptr);
        const std::vector<float> logits(l, l + f.V);
        for (size_t i = 0; i < n; i++) {
            // Each step is a batch of one token, so its hidden state is at index 0 whatever its
            // position in the sequence.
            ASSERT_EQ(run(steps.get(), i, 1, true), 0);
            const float* h = murel_get_embeddings_nextn_ith(steps.get(), 0);
            ASSERT_NE(h, nullptr);
            EXPECT_LT(max_abs_diff(rows[i], std::vector<float>(h, h + f.e)), 2e-3) << i;
        }
        // Capturing needs hidden rows that a normal run can drop before the head. This run shows
        // that keeping them does not change which row the logits come from.
        ASSERT_EQ(run(plain.get(), 0, n, true), 0);
        const float* lp = murel_get_logits_ith(plain.get(), int32_t(n - 1));
        ASSERT_NE(lp, nullptr);
        EXPECT_LT(max_abs_diff(logits, std::vector<float>(lp, lp + f.V)), 2e-3);
    }
}

// hy_v3 records every layer's input for drafters; the stream architectures
// record none and refuse the capture up front. The router biases load under
// their two names (no suffix in hy_v3, ".bias" in hy_v4).
TEST_F(ArchsHy, LayerInputCaptures) {
    {
        const arch_file f = hy_v3();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->layers[1].ffn_exp_probs_b, nullptr);
        context_ptr c = context(m.get());
        ASSERT_NE(c, nullptr);
        // The request comes before the decode because the input of layer 1 is recorded while the
        // graph runs.
        ASSERT_TRUE(c->set_embeddings_layer_inp(1, true));
        ASSERT_EQ(decode(c.get(), one_seq({3, 17, 5}), 3, int32_t(f.V)).size(), 3u);
        EXPECT_NE(murel_get_embeddings_layer_inp(c.get(), 1), nullptr);
    }
    for (bool flash : {false, true}) {
        model_ptr m = load(flash ? hy_v4_flash(false) : hy_v4(true));
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->layers[1].ffn_exp_probs_b, nullptr);
        context_ptr c = context(m.get());
        ASSERT_NE(c, nullptr);
        // The refusal comes from the setter itself, so a caller learns of it before decoding
        // anything and does not meet a missing buffer later.
        EXPECT_FALSE(c->set_embeddings_layer_inp(0, true));
    }
}
