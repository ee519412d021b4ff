// The Gemma family decoded from tiny files with seeded random weights: one
// batch against token by token and two interleaved sequences against each
// alone, with and without flash attention; embedding rows scaled as each
// architecture scales them; the encoders' pooled embeddings; NumPy forward
// passes; and the load-time refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_mq_test_util.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "models/gemma.h"

using archsmq::arch_file;
using runtest::context_ptr;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::tok_batch;

namespace {

using rows = std::vector<std::vector<float>>;

// Norm weights around 1, everything else around 0.
void norms_near_one(arch_file& f) {
    // Matches on the tensor name, so it has to run after the file's tensors are added. A weight
    // that should sit near 1 but has no "norm" in its name, such as a gemma4 layer scale or the
    // rotation factors, gets its offset where it is added.
    for (const auto& t : f.tensors) {
        if (t.first.find("norm") != std::string::npos) f.offsets[t.first] = 1.0f;
    }
}

// Two layers of 32 wide, 4 heads of 8 over 2 KV heads, a vocabulary of 40.
arch_file gemma_file(const std::string& a, uint32_t L = 2) {
    arch_file f(a, L);
    // With 4 heads of 8 the query width q is 32, the same number as e. Shapes put the contiguous
    // dimension first: {e, V} is one run of e floats per token, which is how the embedding tests
    // index the table.
    const int64_t e = f.e, q = int64_t(f.hd) * f.h, ff = f.ff;
    f.rms();
    f.add("token_embd.weight", {e, f.V});
    f.add("output_norm.weight", {e});
    f.blk("attn_norm.weight", {e});
    f.qkv(q);
    f.blk("ffn_norm.weight", {e});
    f.blk("ffn_gate.weight", {e, ff});
    f.blk("ffn_up.weight", {e, ff});
    f.blk("ffn_down.weight", {ff, e});
    // Plain gemma norms only the inputs of attention and feed-forward; the other architectures
    // built here also norm both outputs, and so need two more weights per layer.
    if (a != "gemma") {
        f.blk("post_attention_norm.weight", {e});
        f.blk("post_ffw_norm.weight", {e});
    }
    // A window of 3 is shorter than the 6 and 7 token inputs used below, so the sliding-window
    // mask does cut something off. A full-length window would let a wrong mask pass unnoticed.
    if (a == "gemma2" || a == "gemma3") f.akey("attention.sliding_window", uint32_t(3));
    if (a == "gemma3" || a == "gemma-embedding" || a == "gemma-embedding2") {
        f.blk("attn_q_norm.weight", {f.hd});
        f.blk("attn_k_norm.weight", {f.hd});
    }
    if (a == "gemma-embedding" || a == "gemma-embedding2") {
        // a windowed and a full layer: the no-cache input fills both masks
        f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
    }
    if (a == "gemma-embedding") f.akey("attention.sliding_window", uint32_t(4));
    if (a == "gemma-embedding2") {
        // layer 1 has 2 query heads of its own; per-layer inputs of 4, output rows of 16
        f.akey("attention.sliding_window", uint32_t(4));
        // Layer 1 has 2 query heads of 8, so its query weight is 2 * 8 = 16 wide, not 32. The two
        // blk.1 shapes below therefore come after the f.qkv call, which gave both layers the
        // common width.
        f.akey_arr("attention.head_count", std::vector<uint32_t>{4, 2});
        f.akey("attention.key_length", uint32_t(8));
        f.akey("attention.value_length", uint32_t(8));
        f.akey("embedding_length_per_layer_input", uint32_t(4));
        f.akey("embedding_length_out", uint32_t(16));
        f.add("blk.1.attn_q.weight", {e, 16});
        f.add("blk.1.attn_output.weight", {16, e});
        // One projection yields the per-layer inputs of both layers at once: 2 layers * 4 = 8
        // outputs per row. The norm after it works on one layer's slice and so is 4 wide.
        f.add("per_layer_model_proj.weight", {e, 2 * 4});
        f.add("per_layer_proj_norm.weight", {4});
        // The output rows are 16 wide as embedding_length_out says, which is the width
        // EncodersPoolSequencesApart expects from the pooled result instead of the model width 32.
        f.add("output.weight", {e, 16});
        f.blk("inp_gate.weight", {e, 4});
        f.blk("proj.weight", {4, e});
        f.blk("post_norm.weight", {e});
        f.blk("layer_output_scale.weight", {1});
    }
    if (a == "gemma3n") {
        // the fixed sizes: 4 streams, per-layer inputs of 256, a residual of rank 64
        const int64_t P = 256, L8 = int64_t(L) * P;
        // Per-layer tables are L * 256 wide: 512 for the two-layer file, 6400 for the 25-layer
        // one. The window pattern key is left out, so the loader's default pattern applies unless
        // a case writes its own.
        f.akey("attention.sliding_window", uint32_t(3));
        // The third dimension is 3 for 4 streams, one matrix for each stream but the first. The
        // predict coefficients further down hold 4 * 4 = 16 values for each of the 4 router
        // outputs.
        f.add("altup_proj.weight", {e, e, 3});
        f.add("altup_unembd_proj.weight", {e, e, 3});
        f.add("per_layer_token_embd.weight", {L8, f.V});
        f.add("per_layer_model_proj.weight", {e, L8});
        f.add("per_layer_proj_norm.weight", {P});
        f.blk("attn_q_norm.weight", {f.hd});
        f.blk("attn_k_norm.weight", {f.hd});
        f.blk("inp_gate.weight", {e, P});
        f.blk("proj.weight", {P, e});
        f.blk("post_norm.weight", {e});
        f.blk("altup_correct_coef.weight", {4, 4});
        f.blk("altup_correct_scale.weight", {e});
        f.blk("altup_predict_coef.weight", {4, 16});
        f.blk("altup_router.weight", {e, 4});
        f.blk("altup_router_norm.weight", {e});
        f.blk("laurel_l.weight", {e, 64});
        f.blk("laurel_r.weight", {64, e});
        f.blk("laurel_post_norm.weight", {e});
    }
    // This comes last so that the norms the architecture branches added are covered too. A norm
    // weight drawn around 0 would all but erase the signal of its layer.
    norms_near_one(f);
    return f;
}

// gemma4: windowed layers with heads of 4, full layers with heads of 8 and
// frequency factors; the `shared` last layers without K and V; per-layer
// inputs of width P; experts in layer `expert`.
arch_file gemma4_file(uint32_t L, const std::vector<uint32_t>& pattern, uint32_t shared, int64_t P, int expert = -1) {
    // The pattern needs an entry for each of the L layers, since pattern[il] is read without a
    // bounds check. An entry of 1 makes the layer windowed, 0 makes it full.
    arch_file f("gemma4", L);
    const int64_t e = f.e, ff = f.ff;
    f.rms();
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey("attention.key_length", uint32_t(8));
    f.akey("attention.value_length", uint32_t(8));
    f.akey("attention.key_length_swa", uint32_t(4));
    f.akey("attention.value_length_swa", uint32_t(4));
    f.akey("rope.dimension_count", uint32_t(8));
    f.akey("rope.dimension_count_swa", uint32_t(4));
    f.akey_arr("attention.sliding_window_pattern", pattern);
    // The sharing layers are the last ones: with L = 4 and shared = 2, layers 0 and 1 own K and V,
    // layers 2 and 3 borrow them.
    f.akey("attention.shared_kv_layers", shared);
    f.akey("embedding_length_per_layer_input", uint32_t(P));
    f.add("token_embd.weight", {e, f.V});
    f.add("output_norm.weight", {e});
    // One factor per rotated pair: the full layers rotate 8 dimensions, hence 4 factors. The name
    // has no "norm" in it, so the offset of 1 is set by hand; factors around 0 would give extreme
    // rotation speeds.
    f.add("rope_freqs.weight", {4});
    f.offsets["rope_freqs.weight"] = 1.0f;
    // P = 0 leaves the per-layer inputs out altogether: the key says 0, and neither these three
    // tensors nor the three per-block ones at the end of the loop are written.
    if (P > 0) {
        f.add("per_layer_token_embd.weight", {P * L, f.V});
        f.add("per_layer_model_proj.weight", {e, P * L});
        f.add("per_layer_proj_norm.weight", {P});
    }
    for (uint32_t il = 0; il < L; il++) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // A windowed layer has q = 4 * 4 = 16 and kv = 4 * 2 = 8, a full layer q = 8 * 4 = 32 and
        // kv = 8 * 2 = 16. Tensor shapes hence differ from layer to layer within one file.
        const int64_t H = pattern[il] ? 4 : 8, q = H * f.h, kv = H * f.g;
        // The subtraction is unsigned. With more shared layers than layers, say 2 - 5, it wraps to
        // a huge number and every layer counts as owning its K and V, so the refusal case for that
        // count still gets a file to load.
        const bool own = il < L - shared;
        f.add(b + "attn_norm.weight", {e});
        f.add(b + "attn_q.weight", {e, q});
        // A sharing layer keeps its own queries, query norm and output weight but has no K, V or K
        // norm, because it reads the keys and values another layer cached.
        if (own) {
            f.add(b + "attn_k.weight", {e, kv});
            f.add(b + "attn_v.weight", {e, kv});
            f.add(b + "attn_k_norm.weight", {H});
        }
        f.add(b + "attn_output.weight", {q, e});
        f.add(b + "attn_q_norm.weight", {H});
        f.add(b + "post_attention_norm.weight", {e});
        f.add(b + "layer_output_scale.weight", {1});
        f.offsets[b + "layer_output_scale.weight"] = 1.0f;
        f.add(b + "ffn_norm.weight", {e});
        f.add(b + "ffn_gate.weight", {e, ff});
        f.add(b + "ffn_up.weight", {e, ff});
        f.add(b + "ffn_down.weight", {ff, e});
        f.add(b + "post_ffw_norm.weight", {e});
        // The expert weights come on top of the dense feed-forward ones, which the layer keeps.
        // The expert keys are written here as well, so a file with expert = -1 has none of them.
        if (int(il) == expert) {
            f.akey("expert_count", uint32_t(4));
            f.akey("expert_used_count", uint32_t(2));
            f.akey("expert_feed_forward_length", uint32_t(16));
            // The router scores 4 experts, of which 2 are used per token. Its scale vector
            // multiplies the input, so it gets an offset of 1 by hand, its name having no "norm"
            // in it.
            f.add(b + "ffn_gate_inp.weight", {e, 4});
            f.add(b + "ffn_gate_inp.scale", {e});
            f.offsets[b + "ffn_gate_inp.scale"] = 1.0f;
            f.add(b + "pre_ffw_norm_2.weight", {e});
            f.add(b + "post_ffw_norm_1.weight", {e});
            f.add(b + "post_ffw_norm_2.weight", {e});
            f.add(b + "ffn_gate_exps.weight", {e, 16, 4});
            f.add(b + "ffn_up_exps.weight", {e, 16, 4});
            f.add(b + "ffn_down_exps.weight", {16, e, 4});
        }
        if (P > 0) {
            f.add(b + "inp_gate.weight", {e, P});
            f.add(b + "proj.weight", {P, e});
            f.add(b + "post_norm.weight", {e});
        }
    }
    norms_near_one(f);
    return f;
}

// The NumPy call of a gemma4 file: its layer kinds, head sizes and sharing.
std::string gemma4_call(const std::vector<uint32_t>& pattern, uint32_t shared, int64_t P,
                        const std::string& extra = "") {
    // Writes the lists as Python text; the trailing comma is valid there. The pattern {1, 0} gives
    // "[1,0,]" for the layer kinds and "[4,8,]" for the head sizes, which must mirror the sizes
    // gemma4_file writes.
    std::string swa = "[", head = "[";
    for (uint32_t x : pattern) {
        swa += x ? "1," : "0,";
        head += x ? "4," : "8,";
    }
    swa += "]";
    head += "]";
    const size_t L = pattern.size();
    // The sharing is passed as the number of layers that own K and V, so shared must not exceed
    // the pattern's length. `extra` is pasted in as it stands and has to begin with a comma. The
    // reference returns hidden states, logits and the cache; [1] picks the logits.
    return "R.gemma4(W, toks, " + std::to_string(L) + ", 4, 2, 1e-5, 3, " + swa + ", " + head + ", " + head + ", " +
           std::to_string(L - shared) + ", P=" + std::to_string(P) + extra + ")[1]";
}

// Fixture for the tests below. It gives them a scratch directory, a log capture and helpers that
// turn a synthetic file into a model, a model into a context and a context into rows of logits.
// The two expect_ helpers bundle the checks that several architectures share, so a new variant
// mostly needs a new table row.
class ArchsGemma : public ::testing::Test {
protected:
    // The backend is set up once for the whole suite, before the first test loads a model, and
    // released after the last one.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-gemma"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};
    // The captured error lines are printed only when the test failed, since many cases provoke
    // errors on purpose. The members are still alive here, because a destructor's body runs before
    // they are destroyed.
    ~ArchsGemma() override {
        if (HasFailure()) for (const std::string& l : quiet.lines) std::fprintf(stderr, "%s", l.c_str());
    }

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    // The load's error message, empty when the file loads.
    std::string refusal(const arch_file& f) { return runtest::load_refusal(dir, f); }

    // The single way most tests get a context. Batch and micro-batch are both 16 rows, which caps
    // what one decode call may carry: two sequences of 8 tokens just fit.
    static context_ptr context(murel_model* m, uint32_t n_seq = 1, bool flash = false, bool embeddings = false) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = n_seq == 1 ? 64 : 512;  // a sequence of its own needs 256 cells
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_seq_max = n_seq;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.embeddings = embeddings;
        // Flash attention is set explicitly either way, so the plain and the flash runs differ by
        // what the caller asked for and not by an automatic choice.
        p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
        // Full-precision caches keep rounding out of the stepwise comparisons: a token decoded on
        // its own reads its predecessors from the cache and must still agree with the one-batch
        // run to 2e-3.
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        return context_ptr(murel_init_from_model(m, p));
    }

    // One decode call over the given sequences, positions from `first`; the
    // logits of every token, sequence after sequence.
    static rows decode_seqs(murel_context* c, const std::vector<std::vector<murel_token>>& seqs, size_t first,
                            size_t n, int32_t n_vocab) {
        // Tokens go in sequence by sequence, so row s * n + i of the result belongs to token first
        // + i of sequence s. With two sequences and n = 4, row 6 is the third token of sequence 1.
        // Each sequence must hold at least first + n tokens.
        rows out;
        std::vector<runtest::tok> toks;
        for (size_t s = 0; s < seqs.size(); s++) {
            for (size_t i = 0; i < n; i++) toks.push_back({seqs[s][first + i], murel_pos(first + i), murel_seq_id(s)});
        }
        murel_batch b = tok_batch(toks, 0, toks.size(), true);
        const int32_t r = murel_decode(c, b);
        murel_batch_free(b);
        // EXPECT is used because a fatal assertion needs a function that returns void. A failed
        // decode gives an empty result instead, which the callers catch by checking the row count.
        EXPECT_EQ(r, 0);
        if (r != 0) return out;
        for (int32_t j = 0; j < int32_t(n * seqs.size()); j++) {
            const float* l = murel_get_logits_ith(c, j);
            EXPECT_NE(l, nullptr);
            if (!l) return {};
            // The row is copied out, so it stays valid when a later decode on the same context
            // replaces the logits.
            out.emplace_back(l, l + n_vocab);
        }
        return out;
    }
    static rows decode(murel_context* c, const std::vector<murel_token>& toks, size_t chunk, int32_t n_vocab) {
        rows out;
        // Positions run on from chunk to chunk, and the context's cache supplies the earlier
        // tokens. With 6 tokens a chunk of 6 is one batch and a chunk of 1 is six calls. The chunk
        // must be above 0, or the loop would not advance.
        for (size_t at = 0; at < toks.size(); at += chunk) {
            const rows r = decode_seqs(c, {toks}, at, std::min(chunk, toks.size() - at), n_vocab);
            // Stopping early returns fewer rows than tokens, so the caller's size check fails
            // instead of rows being compared with the wrong token.
            if (r.empty()) return out;
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }

    // The decoder checks of every causal file: one batch against token by
    // token, flash attention on and off, two interleaved sequences against
    // each alone, finite logits that follow the input, within |cap| when set.
    void expect_decoder_consistent(const arch_file& f, float cap = 0.0f, double flash_tol = 2e-2) {
        // The run `a`, one batch without flash attention, is the yardstick; the other runs are
        // compared with it token by token. Agreement shows the paths are consistent with one
        // another, not that the numbers are right, which is the task of expect_matches_numpy.
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
        const int32_t V = int32_t(f.V);
        // Two contexts, because a context keeps what it has decoded: reusing one would put the
        // second run on top of the first run's cached tokens.
        context_ptr one = context(m.get()), step = context(m.get());
        ASSERT_NE(one, nullptr);
        ASSERT_NE(step, nullptr);
        const rows a = decode(one.get(), toks, toks.size(), V);
        const rows b = decode(step.get(), toks, 1, V);
        ASSERT_EQ(a.size(), toks.size());
        ASSERT_EQ(b.size(), toks.size());
        for (size_t t = 0; t < toks.size(); t++) {
            for (float x : a[t]) {
                ASSERT_TRUE(std::isfinite(x));
                if (cap > 0.0f) {
                    ASSERT_LT(std::fabs(x), cap);
                }
            }
            // Token by token, the mask is built for one row against the cache, while the batch
            // needs a mask among its own rows. An error in either, or in the cached positions,
            // shows up as a difference at the token it first affects.
            EXPECT_LT(max_abs_diff(a[t], b[t]), 2e-3) << "token " << t;
        }
        // Guards the comparisons themselves: a graph that gave the same logits for any input would
        // agree with itself in all the runs.
        EXPECT_GT(max_abs_diff(a[0], a[5]), 1e-3);
        // Flash attention is a separate path through the graph, so it is run both as one batch and
        // in single steps, against the plain logits. Its tolerance is a parameter because rounding
        // grows with the number of layers.
        for (bool flash_steps : {false, true}) {
            context_ptr fl = context(m.get(), 1, true);
            ASSERT_NE(fl, nullptr);
            const rows r = decode(fl.get(), toks, flash_steps ? 1 : toks.size(), V);
            ASSERT_EQ(r.size(), toks.size());
            for (size_t t = 0; t < toks.size(); t++) EXPECT_LT(max_abs_diff(a[t], r[t]), flash_tol) << "flash " << t;
        }
        std::vector<murel_token> toks2 = toks;
        // Token 4 changes from 11 to 30 while the last token stays 2. A change in the last row can
        // therefore reach it only through attention, and position 4 lies inside the window of 3
        // (positions 3, 4 and 5).
        toks2[4] = 30;
        context_ptr other = context(m.get());
        const rows o = decode(other.get(), toks2, toks2.size(), V);
        ASSERT_EQ(o.size(), toks.size());
        EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4) << "the last token does not see the one before";
        context_ptr both = context(m.get(), 2);
        ASSERT_NE(both, nullptr);
        // Both sequences are split into 4 and then 2 tokens, so the second call has to find the
        // right sequence's entries in a shared cache. The sequences agree up to position 3 and
        // differ at 4, so a mix-up changes the last two rows.
        const rows j = decode_seqs(both.get(), {toks, toks2}, 0, 4, V);
        const rows j2 = decode_seqs(both.get(), {toks, toks2}, 4, 2, V);
        ASSERT_EQ(j.size(), 8u);
        ASSERT_EQ(j2.size(), 4u);
        for (size_t s = 0; s < 2; s++) {
            const rows& alone = s == 0 ? a : o;
            for (size_t t = 0; t < 6; t++) {
                // Maps (s, t) to the call that produced it. Sequence 1, token 5 lies in the second
                // call at 1 * 2 + (5 - 4) = row 3; sequence 1, token 2 lies in the first at 1 * 4
                // + 2 = row 6.
                const std::vector<float>& got = t < 4 ? j[s * 4 + t] : j2[s * 2 + (t - 4)];
                EXPECT_LT(max_abs_diff(got, alone[t]), 2e-3) << "sequence " << s << " token " << t;
            }
        }
    }

    // Every token's logits of the file against the NumPy expression `call`
    // (of W and toks), decoded in one batch.
    void expect_matches_numpy(const arch_file& f, const std::vector<murel_token>& toks, const std::string& call,
                              double atol = 2e-3, bool embd_rows = false) {
        // Runs a reference written independently of the graph on the same weights. The script is
        // put together in the order Python needs: import, weights as `W`, the token array, then
        // `call`, whose value must be a (tokens, vocabulary) array named `logits`.
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::ostringstream body;
        body << archsref::import_ref("archs_gemma_ref");
        archsref::put_weights(py, body, f, "W");
        body << "toks = np.array([";
        for (murel_token t : toks) body << t << ",";
        body << "])\nlogits = " << call << "\n";
        ASSERT_TRUE(py.run(body.str(), {"logits"}));
        const std::vector<double>& want = py.out("logits");
        context_ptr ctx = context(m.get());
        ASSERT_NE(ctx, nullptr);
        rows got;
        if (embd_rows) {
            // the token table's rows handed in as embeddings
            const std::vector<float> table = f.values().at("token_embd.weight");
            // The batch is filled field by field because it carries rows of floats instead of
            // token ids. Row i is a copy of the table row of token i, at position i of sequence 0,
            // with its logits requested.
            murel_batch b = murel_batch_init(int32_t(toks.size()), int32_t(f.e), 1);
            for (size_t i = 0; i < toks.size(); i++) {
                for (uint32_t j = 0; j < f.e; j++) b.embd[i * f.e + j] = table[size_t(toks[i]) * f.e + j];
                b.pos[i] = murel_pos(i);
                b.n_seq_id[i] = 1;
                b.seq_id[i][0] = 0;
                b.logits[i] = 1;
            }
            // The count is set by hand once the rows are filled in; it tells the decoder how many
            // of the allocated rows are in use.
            b.n_tokens = int32_t(toks.size());
            ASSERT_EQ(murel_decode(ctx.get(), b), 0);
            murel_batch_free(b);
            for (size_t i = 0; i < toks.size(); i++) {
                const float* l = murel_get_logits_ith(ctx.get(), int32_t(i));
                ASSERT_NE(l, nullptr);
                got.emplace_back(l, l + f.V);
            }
        } else {
            got = decode(ctx.get(), toks, toks.size(), int32_t(f.V));
        }
        // The reference output is flat, row after row. Checking the total first keeps the index t
        // * V + v below within bounds even when a decode came back short.
        ASSERT_EQ(got.size() * f.V, want.size());
        for (size_t t = 0; t < got.size(); t++) {
            for (size_t v = 0; v < f.V; v++) {
                const double w = want[t * f.V + v];
                // The tolerance is absolute plus 0.2% of the expected value: at 0 it is 2e-3, at
                // 30 it is 0.062. The assertion ends the check at the first mismatch instead of
                // reporting thousands.
                ASSERT_NEAR(got[t][v], w, atol + 2e-3 * std::fabs(w)) << "token " << t << " id " << v;
            }
        }
    }
};

// One variant of a file. A null `edit` takes the file as gemma_file builds it; a `cap` of 0 means
// the logits are not bounded, otherwise it must match the final cap the file ends up with.
struct graph_case {
    const char* what;
    const char* arch;
    std::function<void(arch_file&)> edit;
    float cap = 0.0f;
};

}  // namespace

TEST_F(ArchsGemma, DecodersAgreeBatchedStepwiseAndSideBySide) {
    // Each row goes through expect_decoder_consistent. Where an edit sets a final cap, the number
    // is repeated as the row's last field, so the logits must also stay below it.
    const std::vector<graph_case> cases = {
        {"gemma", "gemma", nullptr},
        {"gemma with a fused QKV weight", "gemma",
         [](arch_file& f) {
             for (const char* t : {"attn_q.weight", "attn_k.weight", "attn_v.weight"}) f.drop_blk(t);
             // The fused weight holds Q, K and V side by side: 8 * (4 + 2 * 2) = 64 outputs, the
             // 32 + 16 + 16 of the three weights dropped above. Leaving those in would give the
             // file both forms.
             f.blk("attn_qkv.weight", {f.e, int64_t(f.hd) * (f.h + 2 * f.g)});
         }},
        // every second layer full, a window of 3 on the others, both caps at their defaults
        {"gemma2, default pattern", "gemma2", nullptr, 30.0f},
        {"gemma2, windowed layers only, small caps", "gemma2",
         [](arch_file& f) {
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1});
             f.akey("attn_logit_softcapping", 0.5f);
             f.akey("final_logit_softcapping", 1.5f);
         },
         1.5f},
        {"gemma2, both caps switched off", "gemma2",
         [](arch_file& f) {
             // A cap of 0 stands for no cap. This row therefore passes no bound, and the logits
             // need only be finite.
             f.akey("attn_logit_softcapping", 0.0f);
             f.akey("final_logit_softcapping", 0.0f);
         }},
        {"gemma3, default period of 6", "gemma3", nullptr},
        {"gemma3, explicit pattern and a cap", "gemma3",
         [](arch_file& f) {
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1});
             f.akey("final_logit_softcapping", 2.0f);
         },
         2.0f},
        {"gemma3 without a window, own head", "gemma3",
         [](arch_file& f) {
             // f.keys is indexed by the full key with its architecture prefix, whereas akey takes
             // the name without it. The added output.weight gives the file a head of its own in
             // place of the token table.
             f.keys.erase("gemma3.attention.sliding_window");
             f.add("output.weight", {f.e, f.V});
         }},
    };
    for (const graph_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = gemma_file(c.arch);
        if (c.edit) c.edit(f);
        expect_decoder_consistent(f, c.cap);
    }
}

// A window of 3 hides token 0 from token 5 on a sliding-window layer; a full
// layer lets it through.
TEST_F(ArchsGemma, WindowsHideEarlyTokens) {
    // `hides` says whether token 0 must be out of reach. With a window of 3 a layer looks back 2
    // positions, so two windowed layers take token 5 to 3 and then to 1, one short of token 0.
    const struct {
        const char* arch;
        std::vector<uint32_t> pattern;
        bool hides;
    } cases[] = {{"gemma2", {1, 1}, true}, {"gemma2", {1, 0}, false}, {"gemma3", {1, 1}, true},
                 {"gemma3", {0, 1}, false}};
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + (c.hides ? " windowed" : " with a full layer"));
        arch_file f = gemma_file(c.arch);
        f.akey_arr("attention.sliding_window_pattern", c.pattern);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        std::vector<murel_token> toks2 = toks;
        toks2[0] = 30;
        // Fresh contexts for both inputs, so that nothing cached from the first can reach the
        // second.
        context_ptr c1 = context(m.get()), c2 = context(m.get());
        const rows a = decode(c1.get(), toks, toks.size(), int32_t(f.V));
        const rows b = decode(c2.get(), toks2, toks2.size(), int32_t(f.V));
        ASSERT_EQ(a.size(), 6u);
        ASSERT_EQ(b.size(), 6u);
        if (c.hides) {
            // The comparison is exact on purpose. A masked token contributes nothing at all, so
            // the two runs do the same arithmetic on the same numbers; a tolerance would hide a
            // small leak through the mask.
            EXPECT_EQ(max_abs_diff(a[5], b[5]), 0.0);
        } else {
            // One full layer is enough, whichever position it has: it passes token 0 on to token 5
            // directly, or to positions the windowed layer then reads.
            EXPECT_GT(max_abs_diff(a[5], b[5]), 1e-5);
        }
    }
}

// Rows handed in as embeddings: gemma and gemma2 scale every row by
// sqrt(n_embd), gemma3 and gemma3n only rows they looked up themselves.
TEST_F(ArchsGemma, EmbeddingRowsScaledByArchitecture) {
    // Decodes the same input twice, as token ids and as rows of the token table, and expects equal
    // logits. Which side multiplies by sqrt(n_embd) differs by architecture, so the rows are
    // prepared to suit.
    for (const char* a : {"gemma", "gemma2", "gemma3", "gemma3n"}) {
        SCOPED_TRACE(a);
        // embedding rows take the per-layer rows of token 0: only token 0 compares
        const std::vector<murel_token> toks = std::string(a) == "gemma3n" ? std::vector<murel_token>{0, 0, 0, 0}
                                                                           : std::vector<murel_token>{3, 17, 5, 29};
        arch_file f = gemma_file(a);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = int32_t(f.V);
        context_ptr tc = context(m.get());
        const rows want = decode(tc.get(), toks, toks.size(), V);
        ASSERT_EQ(want.size(), toks.size());
        const std::vector<float> table = f.values().at("token_embd.weight");
        const bool rows_scaled = std::string(a) == "gemma" || std::string(a) == "gemma2";
        // For gemma3 and gemma3n the caller has to scale: sqrt(32) is about 5.66. For gemma and
        // gemma2 the graph does it, so the rows go in as they are; scaling them here too would
        // apply the factor twice.
        const float s = rows_scaled ? 1.0f : std::sqrt(float(f.e));
        murel_batch b = murel_batch_init(int32_t(toks.size()), int32_t(f.e), 1);
        for (size_t i = 0; i < toks.size(); i++) {
            for (uint32_t j = 0; j < f.e; j++) b.embd[i * f.e + j] = table[size_t(toks[i]) * f.e + j] * s;
            b.pos[i] = murel_pos(i);
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            b.logits[i] = 1;
        }
        b.n_tokens = int32_t(toks.size());
        context_ptr ec = context(m.get());
        ASSERT_EQ(murel_decode(ec.get(), b), 0);
        murel_batch_free(b);
        for (size_t i = 0; i < toks.size(); i++) {
            const float* l = murel_get_logits_ith(ec.get(), int32_t(i));
            ASSERT_NE(l, nullptr);
            EXPECT_LT(max_abs_diff(std::vector<float>(l, l + V), want[i]), 1e-3) << "row " << i;
        }
    }
}

// The Gemma 2/3 layer against NumPy: both caps, windows, the query scale and,
// for gemma3, the Q/K norms.
TEST_F(ArchsGemma, SandwichLayerMatchesNumPy) {
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    {
        SCOPED_TRACE("gemma2");
        arch_file f = gemma_file("gemma2");
        // The two caps and the windowed rotation base are set to distinct values and repeated in
        // the NumPy call. If the graph swapped the caps or used one base for both kinds of layer,
        // the logits would differ.
        f.akey("attn_logit_softcapping", 0.8f);
        f.akey("final_logit_softcapping", 3.0f);
        f.akey("rope.freq_base_swa", 500.0f);
        expect_matches_numpy(f, toks,
                             "R.gemma2(W, toks, 2, 4, 2, 1e-5, 3, [1, 0], 1 / np.sqrt(np.float32(8)), 0.8, 3.0, "
                             "base_swa=500.0)");
    }
    {
        // no freq_base_swa: the windowed layers rotate at 10000 whatever the main base
        SCOPED_TRACE("gemma3");
        arch_file f = gemma_file("gemma3");
        // The pattern is written out because the default period of 6 would make both layers
        // windowed. With {1, 0} layer 1 is full and rotates at the main base of 1000, so the two
        // bases can be told apart.
        f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
        f.akey("rope.freq_base", 1000.0f);
        f.add("output.weight", {f.e, f.V});
        expect_matches_numpy(f, toks,
                             "R.gemma2(W, toks, 2, 4, 2, 1e-5, 3, [1, 0], 1 / np.sqrt(np.float32(8)), 0.0, 0.0, "
                             "qk_norm=True, base=1000.0, base_swa=10000.0)");
    }
}

namespace {

// Mean-pooled embeddings of each sequence, all decoded in one batch.
std::vector<std::vector<float>> pooled(murel_context* c, const std::vector<std::vector<murel_token>>& seqs) {
    // Sequences may have different lengths; the tokens are laid one after another, positions
    // restarting at 0 for each sequence. Together they must fit one micro-batch of 16. The context
    // must have embeddings and a pooling type set, as the result is read from its per-sequence
    // store.
    std::vector<runtest::tok> toks;
    for (size_t s = 0; s < seqs.size(); s++) {
        for (size_t i = 0; i < seqs[s].size(); i++) toks.push_back({seqs[s][i], murel_pos(i), murel_seq_id(s)});
    }
    murel_batch b = tok_batch(toks, 0, toks.size(), true);
    const int32_t r = murel_decode(c, b);
    murel_batch_free(b);
    EXPECT_EQ(r, 0);
    std::vector<std::vector<float>> out;
    // An empty result marks a failed decode; the callers check the number of sequences before they
    // index into it.
    if (r != 0) return out;
    for (size_t s = 0; s < seqs.size(); s++) out.push_back(c->embd_seq[murel_seq_id(s)]);
    return out;
}

}  // namespace

// The encoders have no cache: two sequences in one batch pool to what each
// gives alone; the embeddings are finite, have the output width and follow
// later tokens (attention runs both ways) as far as the windows let them.
TEST_F(ArchsGemma, EncodersPoolSequencesApart) {
    // `width` is the expected length of a pooled row. `first_sees_last` says whether changing the
    // last of 6 tokens may alter row 0, which depends on the windows of the two layers.
    const struct {
        const char* what;
        const char* arch;
        std::function<void(arch_file&)> edit;
        size_t width;
        bool first_sees_last = true;
    } cases[] = {
        {"gemma-embedding", "gemma-embedding", nullptr, 32},
        {"gemma-embedding with dense projections", "gemma-embedding",
         [](arch_file& f) {
             // The projections chain 32 to 48 to 32, so the pooled row ends up at the model width
             // again. The feature keys and the two weight shapes have to agree.
             f.akey("dense_2_feat_in", uint32_t(32));
             f.akey("dense_2_feat_out", uint32_t(48));
             f.akey("dense_3_feat_in", uint32_t(48));
             f.akey("dense_3_feat_out", uint32_t(32));
             f.add("dense_2.weight", {f.e, 48});
             f.add("dense_3.weight", {48, f.e});
         },
         32},
        {"gemma-embedding2", "gemma-embedding2", nullptr, 16},
        // the default period of 6: both layers windowed, the full-attention mask unread; with a
        // window of 4 a row sees 2 positions either way a layer, so row 0 never reaches row 5
        {"gemma-embedding, windowed layers only", "gemma-embedding",
         [](arch_file& f) { f.keys.erase("gemma-embedding.attention.sliding_window_pattern"); }, 32, false},
        {"gemma-embedding, full layers only", "gemma-embedding",
         [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0}); }, 32},
    };
    const std::vector<murel_token> s0 = {3, 17, 5, 29, 11, 2}, s1 = {8, 1, 33, 7, 19};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = gemma_file(c.arch);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        // The parameters are filled here because the fixture's context() does not set a pooling
        // type.
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 512;  // each sequence's share is rounded down to 256 cells
        p.n_batch = p.n_ubatch = 16;
        p.n_seq_max = 2;
        p.n_threads = p.n_threads_batch = 2;
        p.embeddings = true;
        p.pooling_type = 1;  // mean
        // The lambda takes `p` by reference, so contexts made after a change to `p` follow it. The
        // second half of the loop relies on this when it switches the pooling type.
        auto ctx = [&]() { return context_ptr(murel_init_from_model(m.get(), p)); };
        context_ptr both = ctx(), a = ctx(), b = ctx();
        ASSERT_NE(both, nullptr);
        const auto j = pooled(both.get(), {s0, s1});
        const auto ja = pooled(a.get(), {s0});
        const auto jb = pooled(b.get(), {s1});
        ASSERT_EQ(j.size(), 2u);
        ASSERT_EQ(ja.size(), 1u);
        ASSERT_EQ(jb.size(), 1u);
        ASSERT_EQ(j[0].size(), c.width);
        for (float x : j[0]) ASSERT_TRUE(std::isfinite(x));
        // The sequences have 6 and 5 tokens, so in the shared batch the second starts at row 6
        // although its positions start at 0. Attention or pooling that crossed this border would
        // move the result away from the solo run.
        EXPECT_LT(max_abs_diff(j[0], ja[0]), 1e-4);
        EXPECT_LT(max_abs_diff(j[1], jb[0]), 1e-4);
        // Guards the two checks above: embeddings that ignored their input would agree with the
        // solo runs just as well.
        EXPECT_GT(max_abs_diff(j[0], j[1]), 1e-4);
        // the first row (pooled alone) sees the last token
        p.pooling_type = 2;
        // From here on a sequence's embedding is its first row alone. A mean would change with the
        // last token even if no attention ran backwards, so it could not show what row 0 sees.
        std::vector<murel_token> late = s0;
        late.back() = 30;
        context_ptr f0 = ctx(), f1 = ctx();
        const auto first = pooled(f0.get(), {s0});
        const auto first_late = pooled(f1.get(), {late});
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(first_late.size(), 1u);
        if (c.first_sees_last) {
            EXPECT_GT(max_abs_diff(first[0], first_late[0]), 1e-5);
        } else {
            // Exact equality, as for the decoders' windows: row 0 reaches row 2 in the first layer
            // and row 4 in the second, so row 5 must leave no trace.
            EXPECT_EQ(max_abs_diff(first[0], first_late[0]), 0.0);
        }
    }
}

// One row a fault: the file changed, the message the load fails with.
TEST_F(ArchsGemma, RefusedFiles) {
    // `message` is a fragment looked up in the load error, so a row pins the reason for the
    // refusal and not merely that loading failed. `edit` is called without a null check and must
    // be set.
    const struct {
        const char* what;
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
        uint32_t L = 2;
    } cases[] = {
        {"zero RMS epsilon", "gemma", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"NaN RMS epsilon", "gemma3",
         [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", std::nanf("")); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"negative RMS epsilon", "gemma-embedding2",
         [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", -1e-5f); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"infinite RMS epsilon", "gemma-embedding",
         [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", INFINITY); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"zero RMS epsilon", "gemma2", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"KV heads that do not group", "gemma", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {"no KV heads", "gemma2", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(0)); },
         "has 4 heads and 0 KV heads"},
        {"no heads", "gemma3", [](arch_file& f) { f.akey("attention.head_count", uint32_t(0)); }, "has 0 heads"},
        {"a layer's heads that do not group", "gemma-embedding2",
         [](arch_file& f) { f.akey_arr("attention.head_count", std::vector<uint32_t>{4, 3}); },
         "layer 1: 3 heads are not a multiple of 2 KV heads"},
        {"unequal K and V head sizes", "gemma",
         [](arch_file& f) {
             // Both lengths are written out, so the file itself states the conflict. Two different
             // sizes would leave the shapes of the K and V weights and of the output without a
             // common head size.
             f.akey("attention.key_length", uint32_t(8));
             f.akey("attention.value_length", uint32_t(4));
         },
         "K head size 8 and V head size 4 differ"},
        {"unequal K and V head sizes", "gemma2",
         [](arch_file& f) {
             f.akey("attention.key_length", uint32_t(8));
             f.akey("attention.value_length", uint32_t(4));
         },
         "K head size 8 and V head size 4 differ"},
        {"unequal K and V head sizes", "gemma3",
         [](arch_file& f) {
             f.akey("attention.key_length", uint32_t(8));
             f.akey("attention.value_length", uint32_t(4));
         },
         "K head size 8 and V head size 4 differ"},
        {"unequal K and V head sizes", "gemma-embedding",
         [](arch_file& f) {
             f.akey("attention.key_length", uint32_t(8));
             f.akey("attention.value_length", uint32_t(4));
         },
         "K head size 8 and V head size 4 differ"},
        {"unequal K and V head sizes", "gemma-embedding2",
         [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "EmbeddingGemma2 requires n_embd_head_k == n_embd_head_v"},
        {"a window of 0", "gemma2", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        {"a NaN attention cap", "gemma2", [](arch_file& f) { f.akey("attn_logit_softcapping", std::nanf("")); },
         "the attention logit cap must be a finite number"},
        {"an infinite final cap", "gemma2", [](arch_file& f) { f.akey("final_logit_softcapping", INFINITY); },
         "the final logit cap must be a finite number"},
        {"a NaN final cap", "gemma3", [](arch_file& f) { f.akey("final_logit_softcapping", std::nanf("")); },
         "the final logit cap must be a finite number"},
        {"dense_2_feat_in other than n_embd", "gemma-embedding",
         [](arch_file& f) { f.akey("dense_2_feat_in", uint32_t(16)); }, "dense_2_feat_in must be equal to n_embd"},
        {"dense_3_feat_out other than n_embd", "gemma-embedding",
         [](arch_file& f) { f.akey("dense_3_feat_out", uint32_t(16)); }, "dense_3_feat_out must be equal to n_embd"},
        {"dense projections that do not chain", "gemma-embedding",
         [](arch_file& f) {
             // The outer widths stay at 32 and each weight fits its own pair of keys, 32 to 48 and
             // 40 to 32. The inner widths that fail to meet are thus the one thing wrong with the
             // file.
             f.akey("dense_2_feat_out", uint32_t(48));
             f.akey("dense_3_feat_in", uint32_t(40));
             f.add("dense_2.weight", {f.e, 48});
             f.add("dense_3.weight", {40, f.e});
         },
         "dense_2_feat_out 48 does not match dense_3_feat_in 40"},
        {"a per-layer input width of 0", "gemma-embedding2",
         [](arch_file& f) { f.akey("embedding_length_per_layer_input", uint32_t(0)); },
         "a per-layer input width of 0"},
        {"zero RMS epsilon", "gemma3n", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"KV heads that do not group", "gemma3n", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {"unequal K and V head sizes", "gemma3n",
         [](arch_file& f) {
             f.akey("attention.key_length", uint32_t(8));
             f.akey("attention.value_length", uint32_t(4));
         },
         "K head size 8 and V head size 4 differ"},
        {"a window of 0", "gemma3n", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        {"a feed-forward width of 1", "gemma3n", [](arch_file& f) { f.akey("feed_forward_length", uint32_t(1)); },
         "a feed-forward width of 1 is below 2"},
        // layer 18 is a full layer: the windowed sharing layers 20 and 21 would read a full cache
        {"a windowed sharing layer over a full source", "gemma3n",
         [](arch_file& f) {
             // Windowed sharing layers read layer 18 and full ones layer 19, so those two sources
             // must be windowed and full in turn. With both made full, layer 20 is the first to
             // meet a source of the wrong kind.
             std::vector<uint32_t> pat(22, 1);
             pat[18] = pat[19] = 0;
             f.akey_arr("attention.sliding_window_pattern", pat);
         },
         "layer 20 (sliding window) reads the KV of layer 18, which is a full-attention layer", 22},
        {"a full sharing layer over a windowed source", "gemma3n",
         [](arch_file& f) {
             // Here the sources 18 and 19 are both windowed. Layer 20 is windowed too and reads
             // layer 18 without conflict, so the refusal names layer 21, the full one.
             std::vector<uint32_t> pat(22, 1);
             pat[21] = 0;
             f.akey_arr("attention.sliding_window_pattern", pat);
         },
         "layer 21 (full attention) reads the KV of layer 19, which is a sliding-window layer", 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.what);
        arch_file f = gemma_file(c.arch, c.L);
        c.edit(f);
        const std::string why = refusal(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

// gemma3n with fewer layers than the first sharing layer and with 25 layers,
// whose layers 20 to 23 read the KV of layer 18 and layer 24 that of layer 19.
TEST_F(ArchsGemma, Gemma3nDecodesAndMatchesNumPy) {
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    // Two layers stop well before layer 20, so no layer shares its K and V; 25 layers include
    // windowed sharing layers, 20 to 23, and a full one, 24.
    for (uint32_t L : {2u, 25u}) {
        SCOPED_TRACE(std::to_string(L) + " layers");
        arch_file f = gemma_file("gemma3n", L);
        // flash attention reads half-precision K and V: over 25 random layers
        // the rounding grows to about 1% of the capped logits
        expect_decoder_consistent(f, 30.0f, L > 2 ? 0.5 : 2e-2);
        std::string swa = "[";
        // Spells out for NumPy the default pattern the loader uses, as the file has no pattern
        // key: every fifth layer is full. Over 25 layers that is 4, 9, 14, 19 and 24, which makes
        // layer 18 windowed and layer 19 full, as their readers need.
        for (uint32_t il = 0; il < L; il++) swa += il % 5 == 4 ? "0," : "1,";
        expect_matches_numpy(f, toks, "R.gemma3n(W, toks, " + std::to_string(L) + ", 4, 2, 1e-5, 3, " + swa + "])");
    }
}

namespace {

// The first fields are the arguments of gemma4_file. `expert` is a layer index, or -1 for none.
// `cap` bounds the logits in the consistency check, with 0 for no bound, and `extra` has to tell
// NumPy about whatever `edit` changed.
struct g4_case {
    const char* what;
    std::vector<uint32_t> pattern;
    uint32_t shared;
    int64_t P;
    int expert;
    std::function<void(arch_file&)> edit;
    float cap;
    std::string extra;  // NumPy arguments
};

// The rows without an edit rely on the default final cap, which both the file and the NumPy call
// leave unstated. Rows that change the cap state it three times: in the file, as the bound and as
// an argument to the reference.
std::vector<g4_case> gemma4_cases() {
    return {
        {"no shared layers, no per-layer inputs", {1, 0}, 0, 0, -1, nullptr, 30.0f, ""},
        {"two shared layers with per-layer inputs", {1, 0, 1, 0}, 2, 4, -1, nullptr, 30.0f, ""},
        {"shared layers, per-layer inputs and an expert layer", {1, 0, 1, 0}, 2, 4, 1, nullptr, 30.0f, ""},
        {"a layer without values, uncapped", {1, 0}, 0, 4, -1,
         [](arch_file& f) {
             // Layer 0 keeps its K weight but loses V, so the loader has to accept the absence and
             // the graph has to do without it. The reference gets no argument for this; it works
             // from the same set of weights.
             f.drop("blk.0.attn_v.weight");
             f.akey("final_logit_softcapping", 0.0f);
         },
         0.0f, ", final_cap=0.0"},
        {"the head in the file, a cap of 2", {1, 0, 0}, 1, 0, 0,
         [](arch_file& f) {
             f.add("output.weight", {f.e, f.V});
             f.akey("final_logit_softcapping", 2.0f);
         },
         2.0f, ", final_cap=2.0"},
    };
}

}  // namespace

// Every variant: one batch against token by token, two interleaved sequences
// against each alone, flash attention, and the logits against NumPy.
TEST_F(ArchsGemma, Gemma4DecodesAndMatchesNumPy) {
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    for (const g4_case& c : gemma4_cases()) {
        SCOPED_TRACE(c.what);
        // The layer count is the pattern's length, so file and NumPy call cannot disagree on it.
        arch_file f = gemma4_file(uint32_t(c.pattern.size()), c.pattern, c.shared, c.P, c.expert);
        if (c.edit) c.edit(f);
        expect_decoder_consistent(f, c.cap);
        expect_matches_numpy(f, toks, gemma4_call(c.pattern, c.shared, c.P, c.extra));
    }
}

// The rows kept from the first sharing layer on, as the host plans them.
TEST_F(ArchsGemma, Gemma4PruningPlan) {
    const struct {
        const char* what;
        // S streams of R rows lie one after another in `output`. `take` lists the rows to keep,
        // `keep` per stream, as indices into the whole batch; `out` gives the places within `take`
        // that hold requested rows.
        int64_t S, R;
        std::vector<int8_t> output;
        int64_t keep;
        std::vector<int32_t> take, out;
    } cases[] = {
        {"two streams of 8, outputs at 7 and at 2 and 5",
         2,
         8,
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0},
         2,
         {7, 7, 10, 13},
         {0, 2, 3}},
        {"a stream without outputs keeps its first row", 2, 4, {0, 0, 0, 0, 0, 0, 0, 1}, 1, {0, 7}, {1}},
        {"no outputs at all", 1, 4, {0, 0, 0, 0}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // In the first case the streams want 1 and 2 rows, so keep is 2. Stream 0 fills its second
        // place by repeating row 7; stream 1 gives 8 + 2 = 10 and 8 + 5 = 13. Place 1 is the
        // filler, so `out` is 0, 2, 3.
        EXPECT_EQ(llm_graph_input_gemma4_prune::keep_of(c.output.data(), c.S, c.R), c.keep);
        std::vector<int32_t> take, out;
        llm_graph_input_gemma4_prune::plan(c.output.data(), c.S, c.R, c.keep, take, out);
        EXPECT_EQ(take, c.take);
        EXPECT_EQ(out, c.out);
    }
}

// Pruning drops the rows nobody asked for from the first sharing layer on; a
// capture of that layer's input switches it off. The wanted rows' logits
// agree, two sequences in their own streams and one alone, and a batch that
// wants no output decodes.
TEST_F(ArchsGemma, Gemma4PruningKeepsTheWantedLogits) {
    // With 4 layers and 2 shared, layer 2 is the first sharing layer. Pruning happens there, so
    // layer 3 is the place to count how many rows are left.
    const std::vector<uint32_t> pattern = {1, 0, 1, 0};
    arch_file f = gemma4_file(4, pattern, 2, 4, 1);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const int32_t V = int32_t(f.V);
    const std::vector<murel_token> s0 = {3, 17, 5, 38, 0, 22, 9, 12}, s1 = {8, 1, 33, 7, 19, 2, 25, 30};
    struct run_case {
        const char* what;
        uint32_t n_seq;
        std::vector<std::vector<int8_t>> wanted;  // per sequence
    };
    const run_case runs[] = {
        {"two streams", 2, {{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 1, 0, 0}}},
        {"a stream without outputs", 2, {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0}}},
        {"one sequence", 1, {{1, 0, 0, 0, 0, 1, 0, 1}}},
        {"no outputs", 1, {{0, 0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const run_case& r : runs) {
        SCOPED_TRACE(r.what);
        std::vector<runtest::tok> toks;
        std::vector<int8_t> wanted;
        for (uint32_t s = 0; s < r.n_seq; s++) {
            for (size_t i = 0; i < 8; i++) {
                toks.push_back({(s == 0 ? s0 : s1)[i], murel_pos(i), murel_seq_id(s)});
                wanted.push_back(r.wanted[s][i]);
            }
        }
        // Index 0 is the run with pruning switched off, index 1 the run with it on.
        rows got[2];
        size_t rows_at_layer3[2] = {0, 0};
        for (int pruned = 0; pruned < 2; pruned++) {
            // The context holds a pointer to the tap, so the tap is declared first and outlives
            // it. Each run has a tap of its own, which keeps their row counts apart.
            runtest::tensor_tap tap;
            tap.names = {"attn_norm-3"};
            murel_context_params p = murel_context_default_params();
            p.n_ctx = r.n_seq == 1 ? 64 : 512;
            p.n_batch = p.n_ubatch = 16;
            p.n_seq_max = r.n_seq;
            p.n_threads = p.n_threads_batch = 2;
            p.type_k = p.type_v = OVRA_TYPE_F32;
            p.cb_eval = runtest::tensor_tap::callback;
            p.cb_eval_user_data = &tap;
            context_ptr c(murel_init_from_model(m.get(), p));
            ASSERT_NE(c, nullptr);
            if (!pruned) {
                // Capturing the input of layer 2 needs that input for all rows, so the graph must
                // not prune there. This is what makes the first run the reference.
                ASSERT_TRUE(c->set_embeddings_layer_inp(2, true));
            }
            murel_batch b = tok_batch(toks, 0, toks.size(), false);
            // The batch is made with no outputs requested, then each row's flag is set from the
            // case.
            for (size_t i = 0; i < toks.size(); i++) b.logits[i] = wanted[i];
            ASSERT_EQ(murel_decode(c.get(), b), 0);
            murel_batch_free(b);
            for (size_t i = 0; i < toks.size(); i++) {
                // Logits are fetched by batch index and only for rows that were asked for. Both
                // runs collect them in the same order, so they can be compared by position.
                if (!wanted[i]) continue;
                const float* l = murel_get_logits_ith(c.get(), int32_t(i));
                ASSERT_NE(l, nullptr);
                got[pruned].emplace_back(l, l + V);
            }
            // The tapped tensor is e floats wide, so its size divided by e is the number of rows
            // that reached layer 3. If the tensor was not seen, the entry reads as empty and
            // counts 0 rows.
            rows_at_layer3[pruned] = tap.got["attn_norm-3"].size() / f.e;
        }
        ASSERT_EQ(got[0].size(), got[1].size());
        for (size_t j = 0; j < got[0].size(); j++) EXPECT_LT(max_abs_diff(got[0][j], got[1][j]), 1e-4) << j;
        // the pruned graph runs its last layers on the largest per-stream output count of every stream
        size_t keep = 0;
        // For "two streams" the counts are 1 and 2, so keep is 2 and layer 3 runs on 2 * 2 = 4
        // rows instead of 16. For "no outputs" it is 0. Without these counts a graph that did not
        // prune at all would pass the comparison of logits.
        for (const auto& w : r.wanted) keep = std::max(keep, size_t(std::count(w.begin(), w.end(), 1)));
        EXPECT_EQ(rows_at_layer3[0], toks.size());
        EXPECT_EQ(rows_at_layer3[1], keep * r.n_seq);
    }
}

// Embedding rows: not scaled, and every row takes the per-layer rows of token 0.
TEST_F(ArchsGemma, Gemma4EmbeddingRowsMatchNumPy) {
    const std::vector<uint32_t> pattern = {1, 0, 1, 0};
    arch_file f = gemma4_file(4, pattern, 2, 4, 1);
    // The reference is given the table rows without the sqrt(n_embd) factor, and the final `true`
    // makes the C++ side hand in the same rows instead of token ids.
    expect_matches_numpy(f, {3, 17, 5, 38, 0, 22}, gemma4_call(pattern, 2, 4, ", embd=W['token_embd.weight'][toks]"),
                         2e-3, true);
}

// In some rows the layer pattern or the sharing count is itself the fault, so `edit` may be null
// here. With n layers owning K and V, a windowed sharing layer reads layer n - 2 and a full one
// layer n - 1: for {0, 1, 1} with one shared, n is 2 and layer 2 reads layer 0, which is full.
TEST_F(ArchsGemma, Gemma4RefusedFiles) {
    const struct {
        const char* what;
        std::vector<uint32_t> pattern;
        uint32_t shared;
        int expert;
        std::function<void(arch_file&)> edit;
        const char* message;
    } cases[] = {
        {"zero RMS epsilon", {1, 0}, 0, -1, [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"KV heads that do not group", {1, 0}, 0, -1,
         [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 3}); },
         "layer 1: 4 heads are not a multiple of 3 KV heads"},
        {"unequal head sizes of layer 0", {0, 1}, 0, -1,
         [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "Gemma 4 requires n_embd_head_k == n_embd_head_v"},
        // layer 0 is windowed: the unequal full sizes show in layer 1 only
        {"unequal head sizes of a later layer", {1, 0}, 0, -1,
         [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "layer 1: K head size 8 and V head size 4 differ"},
        {"unequal windowed head sizes", {0, 1}, 0, -1,
         [](arch_file& f) { f.akey("attention.value_length_swa", uint32_t(8)); },
         "Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa"},
        {"a window of 0", {1, 0}, 0, -1, [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        {"a NaN cap", {1, 0}, 0, -1, [](arch_file& f) { f.akey("final_logit_softcapping", std::nanf("")); },
         "the final logit cap must be a finite number"},
        {"one layer left with its own KV", {1, 0, 1, 0}, 3, -1, nullptr,
         "3 shared KV layers of 4: hparams.n_layer_kv_from_start >= 2 does not hold"},
        {"more shared layers than layers", {1, 0}, 5, -1, nullptr,
         "5 shared KV layers of 2: hparams.n_layer_kv_from_start >= 2 does not hold"},
        {"a full sharing layer over a windowed source", {1, 1, 0}, 1, -1, nullptr,
         "layer 2 (full attention) reads the KV of layer 1, which is a sliding-window layer"},
        {"a windowed sharing layer over a full source", {0, 1, 1}, 1, -1, nullptr,
         "layer 2 (sliding window) reads the KV of layer 0, which is a full-attention layer"},
        {"an expert layer without an expert width", {1, 0}, 0, 1,
         [](arch_file& f) { f.keys.erase("gemma4.expert_feed_forward_length"); },
         "expert layer 1 has an expert width of 0"},
        {"more experts used than there are", {1, 0}, 0, 1,
         [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Per-layer inputs are left out (P = 0), since none of these refusals depends on them. The
        // edit comes after the file is complete, so it can also erase keys that gemma4_file wrote.
        arch_file f = gemma4_file(uint32_t(c.pattern.size()), c.pattern, c.shared, 0, c.expert);
        if (c.edit) c.edit(f);
        const std::string why = refusal(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

namespace {

// The drafter: two layers (windowed with heads of hs, full with heads of hf)
// of width 16 over a target of width 32.
arch_file assistant_file(const std::vector<uint32_t>& pattern = {1, 0}, int64_t hf = 8, int64_t hs = 4) {
    // The layer count comes from the pattern, and the third argument makes the file 16 wide. `hf`
    // and `hs` are parameters so that a test can build a drafter whose heads do not fit the
    // target's.
    const uint32_t L = uint32_t(pattern.size());
    arch_file f("gemma4-assistant", L, 16);
    const int64_t e = 16, et = 32, ff = 48;
    f.rms();
    f.akey("feed_forward_length", uint32_t(ff));
    // All of the drafter's layers count as next-token layers; a count of 0 is refused, as
    // AssistantRefusals shows.
    f.akey("nextn_predict_layers", L);
    f.akey("embedding_length_out", uint32_t(et));
    f.akey("attention.sliding_window", uint32_t(3));
    f.akey("attention.key_length", uint32_t(hf));
    f.akey("attention.value_length", uint32_t(hf));
    f.akey("attention.key_length_swa", uint32_t(hs));
    f.akey("attention.value_length_swa", uint32_t(hs));
    f.akey("rope.dimension_count", uint32_t(hf));
    f.akey("rope.dimension_count_swa", uint32_t(hs));
    f.akey_arr("attention.sliding_window_pattern", pattern);
    f.add("token_embd.weight", {e, f.V});
    f.add("output_norm.weight", {e});
    // The drafter works at width 16 but talks to the target at 32. Its input is two target-wide
    // rows joined, the token's embedding and the hidden state, hence 2 * 32 = 64 in; the post
    // projection turns its result back into a hidden state of 32.
    f.add("nextn.post_projection.weight", {e, et});
    f.add("nextn.pre_projection.weight", {2 * et, e});
    f.add("rope_freqs.weight", {hf / 2});
    f.offsets["rope_freqs.weight"] = 1.0f;
    for (uint32_t il = 0; il < L; il++) {
        const std::string b = "blk." + std::to_string(il) + ".";
        // The layer has query weights but no K or V: it attends over the target's cache. Its head
        // size must therefore match that of the target layer it reads, 4 for windowed and 8 for
        // full with the defaults.
        const int64_t H = pattern[il] ? hs : hf;
        f.add(b + "attn_norm.weight", {e});
        f.add(b + "attn_q.weight", {e, 4 * H});
        f.add(b + "attn_output.weight", {4 * H, e});
        f.add(b + "attn_q_norm.weight", {H});
        f.add(b + "post_attention_norm.weight", {e});
        f.add(b + "layer_output_scale.weight", {1});
        f.offsets[b + "layer_output_scale.weight"] = 1.0f;
        f.add(b + "ffn_norm.weight", {e});
        f.add(b + "ffn_gate.weight", {e, ff});
        f.add(b + "ffn_up.weight", {e, ff});
        f.add(b + "ffn_down.weight", {ff, e});
        f.add(b + "post_ffw_norm.weight", {e});
    }
    norms_near_one(f);
    return f;
}

using archsref::put_weights;

// One draft step: a row per token (or embedding row) at the given positions,
// each with its hidden state; the logits and next hidden states of every row.
struct draft_out {
    // Flat arrays, 40 logits and 32 hidden values per row. They stay empty when the step is
    // refused, so `status` has to be checked before they are read.
    std::vector<float> logits, h;
    int32_t status = 0;
};
draft_out draft_step(murel_context* c, const std::vector<murel_token>& toks, const std::vector<float>* embd,
                     const std::vector<float>& hid, const std::vector<murel_pos>& pos, bool hidden = true) {
    draft_out o;
    murel_batch_ext* b = murel_batch_ext_init(c);
    // The row count comes from `pos`, so `toks` may be empty when embedding rows are given. The
    // literals 32 and 40 are the target's width and the vocabulary of the files used here.
    const size_t n = pos.size();
    for (size_t i = 0; i < n; i++) {
        const int32_t k = embd ? murel_batch_ext_add_embd(b, 0, embd->data() + i * 32, 1, 32)
                               : murel_batch_ext_add_token(b, 0, toks[i]);
        EXPECT_GE(k, 0);
        // Leaving the state out produces the incomplete row whose refusal the drafting test
        // checks.
        if (hidden) {
            EXPECT_TRUE(murel_batch_ext_set_embd_state(b, k, hid.data() + i * 32, 1, 32));
        }
        murel_batch_ext_set_pos(b, k, &pos[i]);
        murel_batch_ext_set_output(b, k, true);
    }
    // The status is handed to the caller unchecked because one caller wants a failure. The batch
    // is freed before the status is looked at, so a refused step releases it too.
    o.status = murel_process(c, 1, b);
    murel_batch_ext_free(b);
    if (o.status != 0) return o;
    for (size_t i = 0; i < n; i++) {
        const float* l = murel_get_logits_ith(c, int32_t(i));
        // The hidden states are available because the test switched them on with
        // set_embeddings_nextn; they serve as the `hid` of a following step.
        const float* h = murel_get_embeddings_nextn_ith(c, int32_t(i));
        EXPECT_NE(l, nullptr);
        EXPECT_NE(h, nullptr);
        if (!l || !h) return o;
        o.logits.insert(o.logits.end(), l, l + 40);
        o.h.insert(o.h.end(), h, h + 32);
    }
    return o;
}

}  // namespace

// The drafter beside its target: after the target decodes a prompt the
// drafter's logits and hidden states match NumPy over the target's cached
// keys and values; two steps chain through the hidden state; embedding rows
// take the place of tokens; a row without a hidden state is refused and the
// context stays usable.
TEST_F(ArchsGemma, AssistantDraftsOverTheTargetCache) {
    const std::vector<uint32_t> tp = {1, 0, 1, 0};
    arch_file tf = gemma4_file(4, tp, 2, 4, 1);
    arch_file af = assistant_file();
    model_ptr target = runtest::load_file(dir, tf);
    ASSERT_NE(target, nullptr);
    const std::string apath = dir.file("assistant.okto");
    ASSERT_TRUE(af.save(apath));
    model_ptr draft(murel_model_load_from_file(apath.c_str(), murel_model_default_params()));
    ASSERT_NE(draft, nullptr);
    context_ptr tc = context(target.get());
    ASSERT_NE(tc, nullptr);
    const std::vector<murel_token> prompt = {3, 17, 5, 38, 0, 22};
    // The target has to decode first: the drafter has no keys and values of its own and attends to
    // those the target cached for positions 0 to 5.
    ASSERT_EQ(decode(tc.get(), prompt, prompt.size(), 40).size(), prompt.size());

    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = p.n_ubatch = 16;
    p.n_threads = p.n_threads_batch = 2;
    p.type_k = p.type_v = OVRA_TYPE_F32;
    p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
    // The drafter's context refers to the target's. `tc` is declared before `dc`, so it is
    // destroyed after it and the reference stays valid throughout.
    p.ctx_other = tc.get();
    p.ctx_type = 1;  // a drafting context: rows carry hidden states of the target's width
    context_ptr dc(murel_init_from_model(draft.get(), p));
    ASSERT_NE(dc, nullptr);
    dc->set_embeddings_nextn(true, false);

    // Two rows of arbitrary but reproducible values between -2 and 2 stand in for the target's
    // hidden states. They are fed unchanged to NumPy, so the comparison does not depend on where
    // they came from.
    std::vector<float> hid(2 * 32);
    for (size_t i = 0; i < hid.size(); i++) hid[i] = std::sin(0.7f * float(i)) * 2.0f;
    const std::vector<murel_token> dtoks = {9, 30};
    const draft_out s1 = draft_step(dc.get(), dtoks, nullptr, hid, {6, 7});
    ASSERT_EQ(s1.status, 0);
    // the drafter stores nothing: a chained step starts after the target's last cached position again
    const draft_out s2 = draft_step(dc.get(), {12, 4}, nullptr, s1.h, {6, 7});
    ASSERT_EQ(s2.status, 0);
    const std::vector<float> table = tf.values().at("token_embd.weight");
    // The rows are cut from the target's 32-wide table, not from the drafter's own table, which is
    // 16 wide. They go in unscaled.
    std::vector<float> erows;
    for (murel_token t : dtoks) erows.insert(erows.end(), table.begin() + t * 32, table.begin() + (t + 1) * 32);
    const draft_out se = draft_step(dc.get(), {}, &erows, hid, {6, 7});
    ASSERT_EQ(se.status, 0);
    for (const draft_out* o : {&s1, &s2, &se}) {
        ASSERT_EQ(o->logits.size(), 80u);
        for (float x : o->logits) ASSERT_TRUE(std::isfinite(x));
    }
    // the embedding rows of the target's own table: the token step again
    EXPECT_LT(max_abs_diff(se.logits, s1.logits), 1e-4);
    // Other tokens and another hidden state must change the logits; otherwise the agreement above
    // would say nothing.
    EXPECT_GT(max_abs_diff(s1.logits, s2.logits), 1e-3);

    numpy_ref::session py;
    std::ostringstream body;
    body << archsref::import_ref("archs_gemma_ref");
    put_weights(py, body, tf, "WT");
    put_weights(py, body, af, "WA");
    std::vector<double> h0(hid.begin(), hid.end());
    py.put("h0", h0, {2, 32});
    // The reference decodes the prompt with the target's weights to obtain its cache, then keeps
    // the K and V of layers 0 and 1, the windowed and the full layer that own theirs. Its second
    // step starts from its own h1, so an error of the first step is carried along on each side
    // separately.
    body << "W = WT\n_, _, kv = R.gemma4(WT, np.array([3, 17, 5, 38, 0, 22]), 4, 4, 2, 1e-5, 3, [1, 0, 1, 0], "
            "[4, 8, 4, 8], [4, 8, 4, 8], 2, P=4)\n"
         << "W = WA\nkvs = [kv[0], kv[1]]\n"
         << "l1, h1 = R.assistant(WA, WT, np.array([9, 30]), h0, [6, 7], kvs, np.arange(6), 4, 1e-5, 3, [1, 0], "
            "[4, 8])\n"
         << "l2, h2 = R.assistant(WA, WT, np.array([12, 4]), h1, [6, 7], kvs, np.arange(6), 4, 1e-5, 3, [1, 0], "
            "[4, 8])\n";
    ASSERT_TRUE(py.run(body.str(), {"l1", "h1", "l2", "h2"}));
    // A fatal assertion inside the lambda leaves only the lambda, so the remaining comparisons
    // still run and a failure shows which of the four quantities are off.
    const auto near = [](const std::vector<float>& got, const std::vector<double>& want, const char* what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_NEAR(got[i], want[i], 2e-3 + 2e-3 * std::fabs(want[i])) << what << " " << i;
        }
    };
    near(s1.logits, py.out("l1"), "first logits");
    near(s1.h, py.out("h1"), "first hidden states");
    near(s2.logits, py.out("l2"), "chained logits");
    near(s2.h, py.out("h2"), "chained hidden states");

    // a row without a hidden state is refused; the next step runs
    const draft_out bad = draft_step(dc.get(), dtoks, nullptr, hid, {6, 7}, false);
    EXPECT_NE(bad.status, 0);
    // The call returns only a status, so the reason is looked for in the captured log. This makes
    // sure the step failed for the missing state and not for something else.
    bool said = false;
    for (const std::string& l : quiet.lines) said = said || l.find("requires a state embedding") != std::string::npos;
    EXPECT_TRUE(said);
    // The first step is repeated with its original input. Agreement to 1e-5 shows that the refused
    // step left nothing behind that changes later results.
    const draft_out again = draft_step(dc.get(), dtoks, nullptr, hid, {6, 7});
    ASSERT_EQ(again.status, 0);
    EXPECT_LT(max_abs_diff(again.logits, s1.logits), 1e-5);
}

// The drafter's files and contexts that cannot work, each refused with its reason.
TEST_F(ArchsGemma, AssistantRefusals) {
    const struct {
        const char* what;
        std::function<void(arch_file&)> edit;
        const char* message;
    } files[] = {
        {"no next-token layers", [](arch_file& f) { f.akey("nextn_predict_layers", uint32_t(0)); },
         "the file has no next-token layers"},
        {"no target width", [](arch_file& f) { f.keys.erase("gemma4-assistant.embedding_length_out"); },
         "Gemma 4 assistant requires embedding_length_out to carry the target hidden size"},
        {"zero RMS epsilon", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"a window of 0", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        // layer 0 is windowed: its sizes are the windowed ones
        {"unequal head sizes of layer 0", [](arch_file& f) { f.akey("attention.value_length_swa", uint32_t(8)); },
         "Gemma 4 assistant requires n_embd_head_k == n_embd_head_v"},
    };
    // These faults lie in the drafter's file alone and come to light when it is loaded, before any
    // target is involved.
    for (const auto& c : files) {
        SCOPED_TRACE(c.what);
        arch_file f = assistant_file();
        c.edit(f);
        const std::string why = refusal(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }

    // contexts: the target each drafter file is put beside
    const struct {
        // Here both files load without error, and the fault lies in how they are paired. It can
        // only show when the drafter's context is created beside the target's.
        const char* what;
        arch_file target;
        arch_file draft;
        bool other;
        const char* message;
    } ctxs[] = {
        {"no other context", gemma4_file(4, {1, 0, 1, 0}, 2, 4), assistant_file(), false,
         "Gemma4Assistant requires ctx_other to be set"},
        {"a target that is not gemma4", gemma_file("gemma3"), assistant_file(), true, "not a gemma4 target"},
        {"a target of another width", gemma4_file(4, {1, 0, 1, 0}, 2, 4),
         [] {
             // Moves the drafter to a target width of 48 consistently: the key and both
             // projections change together, with 2 * 48 = 96 inputs. The file is valid by itself,
             // so the clash with the target's 32 is left for the context to find.
             arch_file f = assistant_file();
             f.akey("embedding_length_out", uint32_t(48));
             f.tensors["nextn.post_projection.weight"] = {16, 48};
             f.tensors["nextn.pre_projection.weight"] = {96, 16};
             return f;
         }(),
         true, "the target's width 32 is not the assistant's input width 48"},
        {"a windowed layer over a full target layer", gemma4_file(4, {0, 1, 0, 1}, 0, 0), assistant_file(), true,
         "layer 0 is a sliding-window layer, the target layer 2 it reads is not"},
        {"heads that do not fit the target's", gemma4_file(4, {1, 0, 1, 0}, 2, 4), assistant_file({1, 0}, 4, 4), true,
         "layer 1 has heads of 4, the target layer 1 it reads has 8/8"},
    };
    for (const auto& c : ctxs) {
        SCOPED_TRACE(c.what);
        model_ptr target = runtest::load_file(dir, c.target);
        ASSERT_NE(target, nullptr);
        const std::string apath = dir.file("assistant.okto");
        ASSERT_TRUE(c.draft.save(apath));
        model_ptr draft(murel_model_load_from_file(apath.c_str(), murel_model_default_params()));
        ASSERT_NE(draft, nullptr);
        context_ptr tc = context(target.get());
        ASSERT_NE(tc, nullptr);
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 64;
        p.n_batch = p.n_ubatch = 16;
        p.ctx_type = 1;
        p.ctx_other = c.other ? tc.get() : nullptr;
        // The target and drafter loads, and earlier rows, may have logged errors. Clearing them
        // means the message found below comes from this context's creation.
        quiet.lines.clear();
        context_ptr dc(murel_init_from_model(draft.get(), p));
        EXPECT_EQ(dc, nullptr);
        // The lines are joined, so the search does not depend on how the log splits a message.
        std::string all;
        for (const std::string& l : quiet.lines) all += l;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
    }
}

// With next-token hidden states on and unmasked, "h_nextn" has a row per
// micro-batch row, the logits only the wanted one; pruning stays off.
TEST_F(ArchsGemma, Gemma4HiddenStatesOfEveryRow) {
    const std::vector<uint32_t> pattern = {1, 0, 1, 0};
    arch_file f = gemma4_file(4, pattern, 2, 4, 1);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22};
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    // The second argument turns the mask off: hidden states come out for all rows, whether or not
    // their logits were requested. Pruning would drop exactly those rows, which is why it has to
    // stay off here.
    c->set_embeddings_nextn(true, false);
    murel_batch b = tok_batch(runtest::one_seq(toks), 0, toks.size(), false);
    // Just the last row asks for logits. The loop below still expects a hidden state for each of
    // the 6 rows.
    b.logits[toks.size() - 1] = 1;
    ASSERT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    std::vector<float> hidden;
    for (size_t i = 0; i < toks.size(); i++) {
        const float* h = murel_get_embeddings_nextn_ith(c.get(), int32_t(i));
        ASSERT_NE(h, nullptr) << i;
        hidden.insert(hidden.end(), h, h + f.e);
    }
    const float* l = murel_get_logits_ith(c.get(), int32_t(toks.size() - 1));
    ASSERT_NE(l, nullptr);
    const std::vector<float> last(l, l + f.V);
    numpy_ref::session py;
    std::ostringstream body;
    body << archsref::import_ref("archs_gemma_ref");
    put_weights(py, body, f, "W");
    // The hidden states are flattened to match the rows collected above one after another, and of
    // the reference's logits only the last row is kept, the one the batch asked for.
    body << "n, logits, _ = R.gemma4(W, np.array([3, 17, 5, 38, 0, 22]), 4, 4, 2, 1e-5, 3, [1, 0, 1, 0], "
            "[4, 8, 4, 8], [4, 8, 4, 8], 2, P=4)\nn = n.reshape(-1)\nlast = logits[-1]\n";
    ASSERT_TRUE(py.run(body.str(), {"n", "last"}));
    const std::vector<double>& wn = py.out("n");
    const std::vector<double>& wl = py.out("last");
    ASSERT_EQ(wn.size(), hidden.size());
    for (size_t i = 0; i < wn.size(); i++) ASSERT_NEAR(hidden[i], wn[i], 2e-3 + 2e-3 * std::fabs(wn[i])) << i;
    for (size_t i = 0; i < wl.size(); i++) ASSERT_NEAR(last[i], wl[i], 2e-3 + 2e-3 * std::fabs(wl[i])) << i;
}

// The per-layer token table read lazily from the file: its rows are prefetched
// for the micro-batch's tokens (and token 0 for embedding rows), the logits
// are those of the table held in memory.
TEST_F(ArchsGemma, Gemma4LazyPerLayerTable) {
    const std::vector<uint32_t> pattern = {1, 0, 1, 0};
    arch_file f = gemma4_file(4, pattern, 2, 4, 1);
    const std::string path = dir.file("lazy.okto");
    ASSERT_TRUE(f.save(path));
    murel_model_params mp = murel_model_default_params();
    model_ptr held(murel_model_load_from_file(path.c_str(), mp));
    // The parameters are changed after the first load, so the two models come from the same file
    // and differ in the lazy mode alone.
    mp.lazy_mode = 2;
    model_ptr lazy(murel_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(lazy, nullptr);
    // Checks that the two loads really took different paths: the table is registered for
    // prefetching in the lazy model and not in the other. If both held it in memory, the
    // comparison below would prove nothing.
    EXPECT_EQ(held->prefetch_tensors.count(held->per_layer_tok_embd), 0u);
    EXPECT_EQ(lazy->prefetch_tensors.count(lazy->per_layer_tok_embd), 1u);
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22};
    context_ptr a = context(held.get()), b = context(lazy.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const rows ra = decode(a.get(), toks, toks.size(), int32_t(f.V));
    const rows rb = decode(b.get(), toks, toks.size(), int32_t(f.V));
    ASSERT_EQ(ra.size(), toks.size());
    ASSERT_EQ(rb.size(), toks.size());
    // Exact equality is expected, because the table's rows are the same whether read ahead from
    // the file or held in memory, and the rest of the computation is identical. Any difference
    // means a wrong or missing row.
    for (size_t t = 0; t < toks.size(); t++) EXPECT_EQ(max_abs_diff(ra[t], rb[t]), 0.0) << t;
}
