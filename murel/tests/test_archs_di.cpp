// The draft model and the dense, sandwich-norm, routed and hybrid decoders
// from D to I, decoded from tiny files with seeded random weights: one batch
// against token by token with and without flash attention, windows, NumPy
// forward passes of one model of each family, the draft model's encoder and
// decoder fed from a target's captured layers, and the load-time refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "archs_mq_graph_util.h"
#include "model_load_util.h"

using namespace mqgraph;

namespace {

// These sizes depend on each other. H * HD = 4 * 8 = 32 = E, so a square {e, e} attention output
// fits the joined heads, and G * HD = 2 * 8 = 16 is the width of the keys and values. The Python
// calls further down repeat the sizes as literals (4, 2, 8, 24, 32), so a change here has to be
// carried into those strings as well.
constexpr uint32_t E = 32, H = 4, G = 2, HD = 8, FF = 48, X = 4, V = 24;
constexpr int64_t e = E, q_w = int64_t(H) * HD, kv_w = int64_t(G) * HD;

// The tests share one scratch directory for the whole suite and tell their files apart by name,
// while the log capture is a plain member and starts afresh for each test. A test that saves twice
// under one name replaces its own earlier file.
class ArchsDI : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        murel_backend_init();
        // Held by pointer because the directory has to be created after the suite starts and
        // removed before the backend is freed, which a static object's lifetime would not give.
        dir = new scratch_dir("archs-di");
    }
    static void TearDownTestSuite() {
        delete dir;
        murel_backend_free();
    }
    static std::string path(const std::string& name) { return dir->file(name + ".okto"); }
    static scratch_dir* dir;
    murel_log_capture log{OVRA_LOG_LEVEL_WARN};
};
scratch_dir* ArchsDI::dir = nullptr;

// Writes the tensors outside the layers. With `output` false the file has no output matrix:
// eurobert returns hidden states and needs none, and domynedge loads without one.
void head(tiny_file& tf, bool output = true) {
    tf.w("token_embd.weight", {e, V}, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    if (output) tf.w("output.weight", {e, V});
}

// Writes the four attention projections, either for L layers or, when `only` holds a prefix such
// as "blk.0.", for that one layer, in which case L is not read. `hd` sets the head size: 4 gives
// queries of 4 * 4 = 16 and keys and values of 2 * 4 = 8, where the default gives 32 and 16.
void attn(tiny_file& tf, uint32_t L, int64_t hd = HD, const std::string& only = "") {
    const int64_t q = int64_t(H) * hd, kv = int64_t(G) * hd;
    auto put = [&](const std::string& n, std::vector<int64_t> ne) {
        if (only.empty()) {
            tf.blk(L, n, ne);
        } else {
            tf.w(only + n, ne);
        }
    };
    put("attn_q.weight", {e, q});
    put("attn_k.weight", {e, kv});
    put("attn_v.weight", {e, kv});
    put("attn_output.weight", {q, e});
}

// The width defaults to the model's; the query and key norms pass the size of one head instead,
// because they act on each head separately.
void norm(tiny_file& tf, uint32_t L, const std::string& n, int64_t w = E) { tf.blk(L, n, {w}, 0.2f, 1.0f); }

// `p` is the full layer prefix with its trailing dot, so a caller can give a dense feed-forward to
// one layer and routed experts to the next.
void swiglu(tiny_file& tf, const std::string& p, int64_t ff = FF) {
    tf.w(p + "ffn_gate.weight", {e, ff});
    tf.w(p + "ffn_up.weight", {e, ff});
    tf.w(p + "ffn_down.weight", {ff, e});
}

// The expert width of 16 is fixed here and has to equal the expert_feed_forward_length that
// experts() writes. `shexp` is the total width of the shared expert, and 0 leaves its three
// tensors out.
void routed(tiny_file& tf, const std::string& p, int64_t shexp) {
    tf.w(p + "ffn_gate_inp.weight", {e, X}, 1.0f);
    tf.w(p + "ffn_gate_exps.weight", {e, 16, X});
    tf.w(p + "ffn_up_exps.weight", {e, 16, X});
    tf.w(p + "ffn_down_exps.weight", {16, e, X});
    if (shexp > 0) {
        tf.w(p + "ffn_gate_shexp.weight", {e, shexp});
        tf.w(p + "ffn_up_shexp.weight", {e, shexp});
        tf.w(p + "ffn_down_shexp.weight", {shexp, e});
    }
}

// Goes together with routed(): X is the last dimension of the expert tensors there, and `used` is
// how many of those 4 experts a token is sent to.
void experts(tiny_file& tf, uint32_t used) {
    tf.key("expert_count", X);
    tf.key("expert_used_count", used);
    tf.key("expert_feed_forward_length", uint32_t(16));
}

// The tiny file of each architecture, two layers unless given.
tiny_file di_file(const std::string& a, uint32_t L = 2) {
    // The names compared below select the tensors and keys. A name that matches no branch yields a
    // file with just the constructor's settings and this epsilon, so a new architecture needs its
    // own branch.
    tiny_file tf(a, L, E, H, G, FF, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    const std::string b1 = "blk.1.";
    if (a == "dream" || a == "ernie4_5" || a == "exaone" || a == "eurobert") {
        // eurobert shares this branch except for the output matrix.
        head(tf, a != "eurobert");
        attn(tf, L);
        norm(tf, L, "attn_norm.weight");
        norm(tf, L, "ffn_norm.weight");
        for (uint32_t i = 0; i < L; i++) swiglu(tf, "blk." + std::to_string(i) + ".");
        if (a == "ernie4_5") tf.blk(L, "attn_output.bias", {e}, 2.0f);  // loaded, never applied
    } else if (a == "ernie4_5-moe") {
        // layer 0 dense, layer 1 routed (every second layer) with a shared expert
        head(tf);
        experts(tf, 2);
        tf.key("interleave_moe_layer_step", uint32_t(2));
        // Must equal the 24 passed to routed() below, since this architecture states the shared
        // expert's width directly instead of deriving it from a count.
        tf.key("expert_shared_feed_forward_length", uint32_t(24));
        attn(tf, L);
        norm(tf, L, "attn_norm.weight");
        norm(tf, L, "ffn_norm.weight");
        swiglu(tf, "blk.0.");
        routed(tf, b1, 24);
    } else if (a == "exaone4") {
        head(tf);
        attn(tf, L);
        tf.blk(L, "attn_output.weight", {e, e});
        // These norms are HD = 8 wide because they apply to each head's queries and keys, while
        // the two post norms below cover the full width of 32.
        norm(tf, L, "attn_q_norm.weight", HD);
        norm(tf, L, "attn_k_norm.weight", HD);
        norm(tf, L, "post_attention_norm.weight");
        norm(tf, L, "post_ffw_norm.weight");
        for (uint32_t i = 0; i < L; i++) swiglu(tf, "blk." + std::to_string(i) + ".");
    } else if (a == "domynedge") {
        // layer 0 windowed with heads of 4 and 2 rotated values, layer 1 full attention with heads of 8
        head(tf, false);
        // The keys ending in _swa describe the windowed layer 0 and leave the general head size to
        // layer 1. The tensors have to follow: layer 0 gets queries of 4 * 4 = 16 and a key norm
        // of 4, layer 1 queries of 32 and a key norm of 8.
        tf.key("attention.sliding_window", uint32_t(3));
        tf.key("attention.key_length_swa", uint32_t(4));
        tf.key("attention.value_length_swa", uint32_t(4));
        tf.key("rope.dimension_count_swa", uint32_t(2));
        // A 1 marks a windowed layer and a 0 full attention, one entry a layer; a pattern shorter
        // than the layer count is refused at load.
        tf.key_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 0});
        tf.key_arr("attention.rope_pattern", std::vector<uint32_t>{1, 1});
        attn(tf, 1, 4, "blk.0.");
        attn(tf, 1, HD, b1);
        tf.w("blk.0.attn_k_norm.weight", {4}, 0.2f, 1.0f);
        tf.w("blk.1.attn_k_norm.weight", {HD}, 0.2f, 1.0f);
        for (const char* n : {"attn_norm.weight", "post_attention_norm.weight", "ffn_norm.weight",
                              "post_ffw_norm.weight"})
            norm(tf, L, n);
        for (uint32_t i = 0; i < L; i++) swiglu(tf, "blk." + std::to_string(i) + ".");
    } else if (a == "dots1" || a == "exaone-moe") {
        // a dense lead layer, then routed layers with a shared expert
        head(tf);
        experts(tf, 2);
        tf.key("leading_dense_block_count", uint32_t(1));
        if (a == "dots1") {
            // dots1 gives a number of shared experts, so their width is 1 * 16 = 16; exaone-moe
            // gives the width itself, 24. The routed() call in the loop below picks its size to
            // match.
            tf.key("expert_shared_count", uint32_t(1));
            tf.key("expert_gating_func", uint32_t(2));
            tf.key("expert_weights_norm", true);
            tf.key("expert_weights_scale", 2.5f);
        } else {
            tf.key("expert_shared_feed_forward_length", uint32_t(24));
            tf.key("expert_gating_func", uint32_t(1));
            // A window of 2 is too short for a test that expects the first token to reach every
            // position, so DecodersAgreeBatchedAndStepwise overrides it with 16.
            tf.key("attention.sliding_window", uint32_t(2));
        }
        attn(tf, L);
        norm(tf, L, "attn_norm.weight");
        norm(tf, L, "ffn_norm.weight");
        norm(tf, L, "attn_q_norm.weight", HD);
        norm(tf, L, "attn_k_norm.weight", HD);
        swiglu(tf, "blk.0.");
        // Starts at 1 because layer 0 is the dense lead layer. With L = 3, as one load case asks
        // for, layers 1 and 2 are both routed.
        for (uint32_t i = 1; i < L; i++) {
            const std::string p = "blk." + std::to_string(i) + ".";
            routed(tf, p, a == "dots1" ? 16 : 24);
            if (a == "dots1") tf.w(p + "exp_probs_b.bias", {X}, 0.3f);
        }
    } else if (a == "falcon") {
        tf.key("attention.layer_norm_epsilon", 1e-5f);
        head(tf);
        tf.w("output_norm.bias", {e}, 0.2f);
        norm(tf, L, "attn_norm.weight");
        tf.blk(L, "attn_norm.bias", {e}, 0.2f);
        // Queries, keys and values share one matrix: 32 + 2 * 16 = 64 outputs, the queries at full
        // width and keys and values at that of the 2 KV heads.
        tf.blk(L, "attn_qkv.weight", {e, e + 2 * kv_w});
        tf.blk(L, "attn_output.weight", {e, e});
        tf.blk(L, "ffn_up.weight", {e, FF});
        tf.blk(L, "ffn_down.weight", {FF, e});
    } else if (a == "falcon-h1") {
        // inner width 32 in 4 heads of 8 and 2 groups, state 8, kernel 4
        tf.key("ssm.conv_kernel", uint32_t(4));
        tf.key("ssm.inner_size", uint32_t(32));
        tf.key("ssm.state_size", uint32_t(8));
        // This key acts as the number of state-space heads: the inner width of 32 has to divide by
        // it, and a value of 5 is refused at load.
        tf.key("ssm.time_step_rank", uint32_t(4));
        tf.key("ssm.group_count", uint32_t(2));
        head(tf);
        // The projection yields 2 * 32 + 2 * 2 * 8 + 4 = 100 values: a gate of 32, the
        // convolution's 64 channels (32 inner values plus 2 groups * 2 * 8 state inputs) and one
        // time step for each of the 4 heads. The convolution tensors below have to keep those 64
        // channels.
        tf.blk(L, "ssm_in.weight", {e, 2 * 32 + 2 * 2 * 8 + 4});
        tf.blk(L, "ssm_conv1d.weight", {4, 64});
        tf.blk(L, "ssm_conv1d.bias", {64}, 0.2f);
        tf.blk(L, "ssm_dt.bias", {4}, 0.5f);
        tf.blk(L, "ssm_a", {1, 4}, 0.3f, -1.0f);
        tf.blk(L, "ssm_d", {1, 4}, 0.3f, 1.0f);
        // Split by group: 32 inner values over 2 groups make rows of 16.
        tf.blk(L, "ssm_norm.weight", {16, 2}, 0.2f, 1.0f);
        tf.blk(L, "ssm_out.weight", {32, e});
        attn(tf, L);
        norm(tf, L, "attn_norm.weight");
        // The name has no ".weight" suffix, which is what the loader looks up for this
        // architecture; a load case renames the tensor and expects a refusal.
        norm(tf, L, "ffn_norm");
        for (uint32_t i = 0; i < L; i++) swiglu(tf, "blk." + std::to_string(i) + ".");
        tf.blk(L, "ffn_up.bias", {FF}, 0.2f);
        tf.blk(L, "ffn_down.bias", {e}, 0.2f);
    }
    return tf;
}

// Both modes start from the shared ctx_params(), so flash attention and the cache type are all
// that separates a plain run from a flash run.
murel_context_params params(bool flash) {
    murel_context_params p = ctx_params();
    p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
    // flash attention keeps a half-precision cache
    if (flash) p.type_k = p.type_v = OVRA_TYPE_F16;
    return p;
}

// Logits of every token, decoding `chunk` tokens per call; empty on failure.
std::vector<float> run(murel_model* model, const std::vector<murel_token>& toks, size_t chunk, bool flash) {
    murel_context* c = murel_init_from_model(model, params(flash));
    if (c == nullptr) return {};
    std::vector<float> out;
    for (size_t at = 0; at < toks.size(); at += chunk) {
        // The last call may be shorter: six tokens in chunks of 4 give 4 and then 2.
        const size_t m = std::min(chunk, toks.size() - at);
        batch_holder bh{int32_t(m)};
        for (size_t i = 0; i < m; ++i) {
            bh.b.token[i] = toks[at + i];
            // Positions count over the whole sequence and not within the chunk, otherwise a
            // stepwise run would put every token at position 0.
            bh.b.pos[i] = murel_pos(at + i);
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(m);
        // A failed decode just ends the loop. The context is still freed below, and the short
        // result is turned into an empty one.
        if (murel_decode(c, bh.b) != 0) break;
        for (size_t i = 0; i < m; ++i) {
            const float* l = murel_get_logits_ith(c, int32_t(i));
            if (l) out.insert(out.end(), l, l + V);
        }
    }
    murel_context_free(c);
    // A failed decode or a missing row leaves fewer than 6 * 24 = 144 values, so callers see
    // either the complete table or nothing.
    return out.size() == toks.size() * V ? out : std::vector<float>{};
}

// The V logits of position t. There is no bounds check: `v` must hold at least (t + 1) * V values,
// which is why callers first check that the run succeeded.
std::vector<float> row(const std::vector<float>& v, size_t t) {
    return std::vector<float>(v.begin() + long(t * V), v.begin() + long((t + 1) * V));
}

// Ids stay below V = 24. The id 4 is absent, so the tests can put it in any place and be sure the
// input really changed.
const std::vector<murel_token> toks = {3, 17, 5, 9, 1, 22};

// Rebuilds the weight table inside Python: each array whose name starts with w_ becomes an entry
// of W, with double underscores turned back into dots, so w_blk__0__attn_q__weight becomes
// blk.0.attn_q.weight. Single underscores stay. It reads globals(), so the arrays have to be put
// before the script runs.
std::string py_prelude() {
    return "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
           "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR
           "/murel/tests')\nimport archs_di_ref as D\nimport archs_ref as A\n";
}

// Runs one NumPy expression over the file's weights and the common tokens and returns its value as
// a flat array. `call` may refer to W, toks and the modules D and A that the prelude sets up.
// Passing `extra` lets the caller supply the session, for instance one that already holds more
// arrays.
std::vector<double> reference(const tiny_file& tf, const std::string& call, graphtest::numpy* extra = nullptr) {
    graphtest::numpy local;
    graphtest::numpy& np = extra ? *extra : local;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    return np.run(py_prelude() + "toks = toks.astype(int)\ny = " + call + "\n", {"y"})["y"];
}

}  // namespace

// Every causal architecture: one batch and token by token agree with and
// without flash attention, the logits are finite and follow every earlier token.
TEST_F(ArchsDI, DecodersAgreeBatchedAndStepwise) {
    for (const char* a : {"ernie4_5", "ernie4_5-moe", "exaone", "exaone4", "domynedge", "dots1", "exaone-moe",
                          "falcon", "falcon-h1"}) {
        SCOPED_TRACE(a);
        tiny_file tf = di_file(a);
        // With the file's window of 2, a change of token 0 could not reach position 5 and the last
        // check of this loop would fail. A window of 16 covers all six tokens.
        if (std::string(a) == "exaone-moe") tf.key("attention.sliding_window", uint32_t(16));
        const std::string p = path(a);
        ASSERT_TRUE(tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        // The whole prompt in one plain batch is the yardstick for the four runs below.
        const std::vector<float> ref = run(m.model, toks, toks.size(), false);
        ASSERT_TRUE(all_finite(ref));
        // the GELU table reads half-precision inputs: rounding steps of the products show through
        const double tol = std::string(a) == "falcon" ? 2e-3 : 2e-4;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash" : "plain");
            // Flash runs get 2e-2 because their cache is half precision. The plain stepwise run is
            // held to the tighter limit, as only the order of the arithmetic differs.
            EXPECT_LT(max_abs_diff(run(m.model, toks, 1, flash), ref), flash ? 2e-2 : tol);
            // The plain case repeats the reference run in a new context, hence the limit of 1e-5.
            EXPECT_LT(max_abs_diff(run(m.model, toks, toks.size(), flash), ref), flash ? 2e-2 : 1e-5);
        }
        std::vector<murel_token> other = toks;
        other[0] = 4;
        const std::vector<float> changed = run(m.model, other, other.size(), false);
        ASSERT_EQ(changed.size(), ref.size());
        // Token 0 precedes or equals every position, so each of the six rows has to move. A row
        // that stays put would mean that attention lost the start of the sequence.
        for (size_t t = 0; t < toks.size(); t++) EXPECT_GT(max_abs_diff(row(ref, t), row(changed, t)), 1e-5) << t;
    }
}

// dream attends over the whole block: a later token changes the first position.
TEST_F(ArchsDI, DreamAttendsBothWays) {
    // The file claims causal attention, and the test passes if the architecture decides otherwise.
    // Under a causal mask row 0 would depend on token 0 alone, and changing the last token could
    // not move it.
    tiny_file tf = di_file("dream");
    tf.key("attention.causal", true);  // overruled
    const std::string p = path("dream");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    const std::vector<float> a = run(m.model, toks, toks.size(), false);
    ASSERT_TRUE(all_finite(a));
    std::vector<murel_token> other = toks;
    other.back() = 4;
    const std::vector<float> b = run(m.model, other, other.size(), false);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_GT(max_abs_diff(row(a, 0), row(b, 0)), 1e-5);
}

// A window of two over two windowed layers: position 5 sees positions 3 to 5
// only; a full-attention layer (the pattern's 0) lets it see the first token.
TEST_F(ArchsDI, SlidingWindowsHideEarlyTokens) {
    // `hides_first` states whether token 0 is out of reach of position 5 after both layers. One
    // full layer is enough to bring it back, whatever the other layer's window is.
    struct win_case {
        const char* arch;
        std::vector<uint32_t> pattern;  // empty: the architecture's own
        bool hides_first;
    };
    for (const win_case& c : {win_case{"exaone-moe", {}, true}, win_case{"exaone-moe", {1, 0}, false},
                              win_case{"domynedge", {1, 1}, true}, win_case{"domynedge", {1, 0}, false}}) {
        SCOPED_TRACE(std::string(c.arch) + (c.hides_first ? " windowed" : " with a full layer"));
        tiny_file tf = di_file(c.arch);
        // A window of 2 covers a position and the one before it. Position 5 reads 4 and 5 in the
        // upper layer, and 4 has read 3 in the lower one, so two windowed layers reach back to 3
        // and no further.
        tf.key("attention.sliding_window", uint32_t(2));
        if (!c.pattern.empty()) tf.key_arr("attention.sliding_window_pattern", c.pattern);
        // Indexing the pattern is valid because the architecture is tested first: both domynedge
        // cases carry two entries, while an exaone-moe case has an empty pattern.
        if (std::string(c.arch) == "domynedge" && c.pattern[1] == 1) {
            // both layers now have the windowed head size of 4
            attn(tf, 1, 4, "blk.1.");
            tf.w("blk.1.attn_k_norm.weight", {4}, 0.2f, 1.0f);
        }
        const std::string p = path(std::string(c.arch) + "-win");
        ASSERT_TRUE(tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        const std::vector<float> a = run(m.model, toks, toks.size(), false);
        ASSERT_TRUE(all_finite(a));
        EXPECT_LT(max_abs_diff(run(m.model, toks, 1, true), a), 2e-2);
        // Token 0 lies outside the reach and token 4 inside it. The second change guards against a
        // window that hides everything, which would pass the first check as well.
        for (size_t changed : {size_t(0), size_t(4)}) {
            std::vector<murel_token> other = toks;
            other[changed] = 4;
            const std::vector<float> b = run(m.model, other, other.size(), false);
            ASSERT_EQ(b.size(), a.size());
            if (changed == 0 && c.hides_first) {
                // Exactly zero and not merely small: a masked position gets no attention weight,
                // so the arithmetic for row 5 is the same in both runs.
                EXPECT_EQ(max_abs_diff(row(a, 5), row(b, 5)), 0.0);
            } else {
                EXPECT_GT(max_abs_diff(row(a, 5), row(b, 5)), 1e-5) << "changed " << changed;
            }
        }
    }
}

// One representative of each family against its NumPy forward pass.
TEST_F(ArchsDI, FamiliesMatchNumPy) {
    // Pairs a file with the Python call that should reproduce it. The literals in a call restate
    // the keys di_file wrote, so the two have to be edited together.
    struct np_case {
        const char* name;
        tiny_file tf;
        std::string call;
    };
    // The same file without its group norm, convolution bias and output matrix. It goes through
    // the same Python call as the full file, so only the contents of W differ between the two
    // cases.
    tiny_file h1_plain = di_file("falcon-h1");
    h1_plain.weights.erase("blk.0.ssm_norm.weight");
    h1_plain.weights.erase("blk.1.ssm_norm.weight");
    h1_plain.weights.erase("blk.0.ssm_conv1d.bias");
    h1_plain.weights.erase("output.weight");
    std::vector<np_case> cases;
    // the attention-output bias the file holds stays out of the layer
    cases.push_back({"ernie4_5", di_file("ernie4_5"),
                     "A.dense_decoder({k: v for k, v in W.items() if 'attn_output.bias' not in k}, toks, 2, 4, 2, 8, "
                     "1e-6, 10000.0, neox=False)"});
    // The epsilon is 1e-5 here because falcon uses the layer-norm key, not the RMS key with 1e-6
    // that di_file writes for each file.
    cases.push_back({"falcon", di_file("falcon"),
                     "A.dense_decoder(W, toks, 2, 4, 2, 8, 1e-5, 10000.0, norm='ln', parallel=True, ffn='gelu')"});
    // After the epsilon come the settings of the routed layer: 2 experts used, gating function 2,
    // normalised weights, a scale of 2.5 and one dense lead layer.
    cases.push_back({"dots1", di_file("dots1"), "D.routed_decoder(W, toks, 2, 4, 2, 1e-6, 2, 2, True, 2.5, 1)"});
    // Head sizes [4, 8] and both patterns are listed by layer; 3 is the window and the final 2 the
    // number of rotated values in the windowed heads.
    cases.push_back({"domynedge", di_file("domynedge"),
                     "D.sandwich(W, toks, 2, 4, 2, [4, 8], 1e-6, 3, [1, 0], [1, 1], 2)"});
    // The last five numbers follow the order of the file's ssm keys: kernel 4, inner width 32,
    // state 8, 4 heads and 2 groups.
    cases.push_back({"falcon-h1", di_file("falcon-h1"), "D.falcon_h1(W, toks, 2, 4, 2, 1e-6, 4, 32, 8, 4, 2)"});
    cases.push_back({"falcon-h1 without the optional tensors", h1_plain,
                     "D.falcon_h1(W, toks, 2, 4, 2, 1e-6, 4, 32, 8, 4, 2)"});
    for (np_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path(std::string("np-") + c.tf.a);
        ASSERT_TRUE(c.tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        const std::vector<float> got = run(m.model, toks, toks.size(), false);
        ASSERT_EQ(got.size(), toks.size() * V);
        // falcon has the wider limit for the same GELU rounding that loosens its stepwise
        // comparison.
        const double atol = std::string(c.name) == "falcon" ? 2e-3 : 2e-4;
        graphtest::expect_close(got, reference(c.tf, c.call), atol, 2e-3, c.name);
    }
}

// The encoder returns the normed last hidden state of every token and no logits.
TEST_F(ArchsDI, EurobertEncodes) {
    tiny_file tf = di_file("eurobert");
    tf.key("attention.causal", false);
    const std::string p = path("eurobert");
    ASSERT_TRUE(tf.save(p));
    loaded m(p);
    ASSERT_NE(m.model, nullptr);
    murel_context_params cp = ctx_params();
    // Asks for hidden states. The file has no output matrix, so the result is read from the
    // context's embedding buffer and not through the logits getter.
    cp.embeddings = true;
    murel_context* c = murel_init_from_model(m.model, cp);
    ASSERT_NE(c, nullptr);
    batch_holder bh{int32_t(toks.size())};
    for (size_t i = 0; i < toks.size(); ++i) {
        bh.b.token[i] = toks[i];
        bh.b.pos[i] = murel_pos(i);
        bh.b.n_seq_id[i] = 1;
        bh.b.seq_id[i][0] = 0;
        // Every token is marked as an output, which makes the buffer hold 6 rows of 32 values in
        // token order; the copy below relies on that count.
        bh.b.logits[i] = 1;
    }
    bh.b.n_tokens = int32_t(toks.size());
    ASSERT_EQ(murel_decode(c, bh.b), 0);
    const float* embd = c->embd.data;
    ASSERT_NE(embd, nullptr);
    std::vector<float> got(embd, embd + toks.size() * E);
    // the reference: the decoder stack up to its final norm, attending both ways
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(toks.size())});
    // Two changes turn the decoder reference into an encoder. An identity output matrix of 32
    // makes its logits equal the normed hidden states, and the wrapper forces causal to False. The
    // original function has to be saved under another name before it is replaced, because the
    // wrapper would otherwise call itself without end.
    auto r = np.run(py_prelude() +
                        "toks = toks.astype(int)\n"
                        "W['output.weight'] = np.eye(32)\n"
                        "A.attention_causal = A.attention\n"
                        "A.attention = lambda q, k, v, causal, max_bias=0.0: A.attention_causal(q, k, v, False)\n"
                        "y = A.dense_decoder(W, toks, 2, 4, 2, 8, 1e-6, 10000.0)\n",
                    {"y"});
    graphtest::expect_close(got, r["y"], 2e-4, 2e-3, "eurobert");
    murel_context_free(c);
}

namespace {

// The draft file: one layer over [token, g] of width 2E; without token table
// and head it borrows the target's.
tiny_file eagle3_file(bool own_vocab, bool norm_before) {
    // `own_vocab` adds a token table and a head of 10 entries, the length of d2t_ids.
    // `norm_before` sets two keys and adds the norm over the three joined feature rows, 3 * 32 =
    // 96 wide; keys and tensor have to change together.
    tiny_file tf("eagle3", 1, E, H, G, FF, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    // Deliberately out of order: a reader that sorts the list would feed the projection its inputs
    // in the wrong places.
    tf.key_arr("target_layers", std::vector<int32_t>{0, 2, 1});
    tf.key("target_hidden_size", E);
    tf.key("norm_before_residual", norm_before);
    tf.key("norm_before_fc", norm_before);
    // Projects the three layer rows of 32 values each down to one g row of 32.
    tf.w("fc.weight", {3 * e, e});
    if (norm_before) tf.w("enc.output_norm.weight", {3 * e}, 0.2f, 1.0f);
    tf.w("output_norm.weight", {e}, 0.2f, 1.0f);
    if (own_vocab) {
        tf.w("token_embd.weight", {e, V}, 1.0f);
        tf.w("output.weight", {e, 10});
    }
    tf.w("blk.0.attn_norm.weight", {e}, 0.2f, 1.0f);
    tf.w("blk.0.attn_norm_2.weight", {e}, 0.2f, 1.0f);
    // Queries, keys and values read 64 inputs, the token's row and its g row side by side. That is
    // also why there are two attention norms of 32 above, one for each half.
    tf.w("blk.0.attn_q.weight", {2 * e, q_w});
    tf.w("blk.0.attn_k.weight", {2 * e, kv_w});
    tf.w("blk.0.attn_v.weight", {2 * e, kv_w});
    tf.w("blk.0.attn_output.weight", {q_w, e});
    tf.w("blk.0.ffn_norm.weight", {e}, 0.2f, 1.0f);
    swiglu(tf, "blk.0.");
    return tf;
}

// Declared early because LoadRefusals builds this file, while the definition stands next to the
// test that uses it most. Both are in the same unnamed namespace, so they name one function.
tiny_file dots3note_file(uint32_t top_k);

// The draft vocabulary of 10 entries placed at every other target id from 3 on.
const std::vector<int64_t> d2t_ids = {3, 5, 7, 9, 11, 13, 15, 17, 19, 21};

// Frees the context at the end of its scope, including when an ASSERT returns early. It must not
// be copied, since both copies would free the same context.
struct ctx_ptr {
    murel_context* c;
    ~ctx_ptr() { murel_context_free(c); }
};

// Fills in the header by hand from the context and its model, and returns the batch by value, so
// no free call goes with it. n_vocab is the target's 24 even for the draft with its own 10-entry
// head, because the tokens fed in are target ids.
murel_batch_ext ext_batch(murel_context* c) {
    murel_batch_ext ext;
    const murel_model* m = murel_get_model(c);
    ext.header.n_batch = murel_n_batch(c);
    ext.header.n_embd_inp = m->hparams.n_embd_inp();
    ext.header.n_embd_inp_ext = m->hparams.n_embd_inp_ext();
    ext.header.memory = murel_get_memory(c);
    ext.header.n_vocab = int32_t(V);
    return ext;
}

}  // namespace

// The target records the inputs of the three tapped layers; their rows, side
// by side in the file's order, feed the encoder, whose g rows and the tokens
// feed the decoder. Both match NumPy: the borrowed token table and head, and
// the own ones with the draft vocabulary spread over the target's.
TEST_F(ArchsDI, Eagle3DraftsFromThreeTargetLayers) {
    tiny_file tgt = di_file("ernie4_5", 3);
    const std::string tp = path("eagle3-target");
    ASSERT_TRUE(tgt.save(tp));
    loaded target(tp);
    ASSERT_NE(target.model, nullptr);
    ctx_ptr tc{murel_init_from_model(target.model, ctx_params())};
    ASSERT_NE(tc.c, nullptr);
    // The recording has to be switched on before the decode, as the rows are collected while the
    // graph runs.
    for (uint32_t lid : {0u, 1u, 2u}) ASSERT_TRUE(tc.c->set_embeddings_layer_inp(lid, true));
    const size_t T = toks.size();
    {
        batch_holder bh{int32_t(T)};
        for (size_t i = 0; i < T; ++i) {
            bh.b.token[i] = toks[i];
            bh.b.pos[i] = murel_pos(i);
            bh.b.n_seq_id[i] = 1;
            bh.b.seq_id[i][0] = 0;
            bh.b.logits[i] = 1;
        }
        bh.b.n_tokens = int32_t(T);
        ASSERT_EQ(murel_decode(tc.c, bh.b), 0);
    }
    // encoder rows: layers 0, 2, 1 as the file lists them
    std::vector<float> feats(T * 3 * E);
    // Must list the layers as target_layers in eagle3_file does, since the encoder gets one joined
    // row and cannot tell which part came from which layer.
    const uint32_t order[3] = {0, 2, 1};
    for (size_t k = 0; k < 3; k++) {
        const float* rows = murel_get_embeddings_layer_inp(tc.c, order[k]);
        ASSERT_NE(rows, nullptr);
        // Row t starts at t * 96 and its k-th part at k * 32 within it. For t = 1, k = 2 and j = 5
        // the index is 96 + 64 + 5 = 165, filled from value 1 * 32 + 5 = 37 of layer 1.
        for (size_t t = 0; t < T; t++)
            for (size_t j = 0; j < E; j++) feats[t * 3 * E + k * E + j] = rows[t * E + j];
    }
    // the first tapped input is the token table row itself
    const std::vector<float>& tok_tab = tgt.weights.at("token_embd.weight").second;
    // Index 96 is the first value of row 1 in the part for layer 0, and toks[1] is 17, so it is
    // compared with entry 17 * 32 = 544 of the table. The exact match also shows that nothing
    // scales the embedding on its way into layer 0.
    EXPECT_EQ(feats[3 * E], tok_tab[size_t(toks[1]) * E]);

    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own vocabulary with d2t" : "target vocabulary");
        // One flag drives both options, so the second pass covers the own vocabulary and the extra
        // encoder norm together.
        tiny_file df = eagle3_file(own, own);
        // Written straight to the file because the map has to be I64, and so it is not among the
        // weights the helper writes; the Python side gets its own copy below.
        if (own) df.f.tensor("d2t", OVRA_TYPE_I64, {int64_t(d2t_ids.size())}, d2t_ids);
        const std::string dp = path(own ? "eagle3-own" : "eagle3");
        ASSERT_TRUE(df.save(dp));
        loaded draft(dp);
        ASSERT_NE(draft.model, nullptr);
        EXPECT_TRUE(murel_model_has_encoder(draft.model));
        ASSERT_EQ(murel_model_dflash_n_target_layers(draft.model), 3);
        // The middle entry is 2 only if the file's order 0, 2, 1 was kept; a sorted list would
        // have 1 there.
        EXPECT_EQ(murel_model_dflash_target_layer_ids(draft.model)[1], 2);
        murel_context_params cp = ctx_params();
        // The draft context refers to the target's context, so the target must outlive it. The
        // scopes see to that: `dc` ends with each pass of the loop, `tc` with the test.
        cp.ctx_other = tc.c;
        ctx_ptr dc{murel_init_from_model(draft.model, cp)};
        ASSERT_NE(dc.c, nullptr);
        // Needed before either stage runs: the g rows of the encoder and the pre-norm states of
        // the decoder are both read through the nextn getters.
        dc.c->set_embeddings_nextn(true, false);

        murel_batch_ext enc = ext_batch(dc.c);
        for (size_t t = 0; t < T; t++) {
            const int32_t i = murel_batch_ext_add_embd(&enc, 0, feats.data() + t * 3 * E, 1, 3 * E);
            ASSERT_GE(i, 0);
            const murel_pos p = murel_pos(t);
            murel_batch_ext_set_pos(&enc, i, &p);
            murel_batch_ext_set_output(&enc, i, true);
        }
        // The second argument picks the stage: 0 runs the encoder, and 1, further down, the
        // decoder.
        ASSERT_EQ(murel_process(dc.c, 0, &enc), 0);
        const float* gp = murel_get_embeddings_nextn(dc.c);
        ASSERT_NE(gp, nullptr);
        // Copied out at once, because the decoder run below puts its own states behind the same
        // getter.
        const std::vector<float> g(gp, gp + T * E);

        murel_batch_ext dec = ext_batch(dc.c);
        for (size_t t = 0; t < T; t++) {
            const int32_t i = murel_batch_ext_add_token(&dec, 0, toks[t]);
            ASSERT_GE(i, 0);
            // Each entry carries a token together with the g row of the same position; the decoder
            // refuses a batch that lacks either.
            ASSERT_TRUE(murel_batch_ext_set_embd(&dec, i, g.data() + t * E, 1, E));
            const murel_pos p = murel_pos(t);
            murel_batch_ext_set_pos(&dec, i, &p);
            murel_batch_ext_set_output(&dec, i, true);
        }
        ASSERT_EQ(murel_process(dc.c, 1, &dec), 0);
        std::vector<float> logits, pre;
        for (size_t t = 0; t < T; t++) {
            const float* l = murel_get_logits_ith(dc.c, int32_t(t));
            const float* h = murel_get_embeddings_nextn_ith(dc.c, int32_t(t));
            ASSERT_NE(l, nullptr);
            ASSERT_NE(h, nullptr);
            // A row is V = 24 wide in both passes. With the own head, its 10 scores have been
            // spread over the target ids before they are read here.
            logits.insert(logits.end(), l, l + V);
            pre.insert(pre.end(), h, h + E);
        }
        // position by position, with flash attention, the same logits
        {
            murel_context_params fp = params(true);
            fp.ctx_other = tc.c;
            // A new context with an empty cache. The g rows of the first context are reused, so
            // this compares the decoder's stepping and not the encoder.
            ctx_ptr sc{murel_init_from_model(draft.model, fp)};
            ASSERT_NE(sc.c, nullptr);
            std::vector<float> steps;
            for (size_t t = 0; t < T; t++) {
                murel_batch_ext one = ext_batch(sc.c);
                const int32_t i = murel_batch_ext_add_token(&one, 0, toks[t]);
                ASSERT_TRUE(murel_batch_ext_set_embd(&one, i, g.data() + t * E, 1, E));
                const murel_pos p = murel_pos(t);
                murel_batch_ext_set_pos(&one, i, &p);
                murel_batch_ext_set_output(&one, i, true);
                ASSERT_EQ(murel_process(sc.c, 1, &one), 0);
                // The index is 0 at every step because each batch holds a single entry.
                const float* l = murel_get_logits_ith(sc.c, 0);
                ASSERT_NE(l, nullptr);
                steps.insert(steps.end(), l, l + V);
            }
            ASSERT_EQ(steps.size(), logits.size());
            for (size_t k = 0; k < steps.size(); k++) {
                // Ids outside the map hold an infinite score. The difference of two equal
                // infinities is NaN, which a tolerance check would fail, so these are compared for
                // equality.
                if (std::isinf(logits[k])) {
                    EXPECT_EQ(steps[k], logits[k]);
                } else {
                    EXPECT_NEAR(steps[k], logits[k], 2e-2);
                }
            }
        }
        if (own) {
            // only the ids the map lists can win
            for (size_t t = 0; t < T; t++) {
                size_t finite = 0;
                for (size_t v = 0; v < V; v++) finite += std::isfinite(logits[t * V + v]) ? 1 : 0;
                // 10 of the 24 ids are in the map, which leaves 14 without a finite score in every
                // row.
                EXPECT_EQ(finite, d2t_ids.size());
            }
        }

        graphtest::numpy np;
        df.put(np);
        // The w_ prefix makes the prelude pick the map up as W['d2t'].
        if (own) np.put("w_d2t", d2t_ids, {int64_t(d2t_ids.size())});
        np.put("feats", feats, {int64_t(T), int64_t(3 * E)});
        // The decoder reference starts from the g rows the model computed, so an error in the
        // encoder shows up under "g" and does not blur the decoder's result.
        np.put("g_in", g, {int64_t(T), int64_t(E)});
        np.put("toks", std::vector<int32_t>(toks.begin(), toks.end()), {int64_t(T)});
        // The target's table and head are passed in both passes; W holds the draft's own ones only
        // in the second.
        np.put("t_embd", tok_tab, {int64_t(V), int64_t(E)});
        np.put("t_out", tgt.weights.at("output.weight").second, {int64_t(V), int64_t(E)});
        // The format yields well under 300 characters. A longer script would be cut off by
        // snprintf without an error here, so the buffer has to grow with it.
        char call[300];
        snprintf(call, sizeof call,
                 "g = D.eagle3_encode(W, feats, 1e-6, %s)\n"
                 "logits, pre = D.eagle3_decode(W, toks.astype(int), g_in, 4, 2, 1e-6, %s, 24, t_embd, t_out)\n",
                 own ? "True" : "False", own ? "True" : "False");
        auto r = np.run(py_prelude() + call, {"g", "logits", "pre"});
        graphtest::expect_close(g, r["g"], 2e-4, 2e-3, "g");
        graphtest::expect_close(pre, r["pre"], 2e-4, 2e-3, "pre-norm state");
        graphtest::expect_close(logits, r["logits"], 2e-4, 2e-3, "logits");
    }
}

// Files the graphs could not run, refused at load with a message naming the fault.
TEST_F(ArchsDI, LoadRefusals) {
    // `make` builds the file when its case runs, so an edit made for one case cannot reach
    // another.
    struct refusal {
        const char* what;
        std::function<tiny_file()> make;
        const char* message;  // empty: the file loads
    };
    // Wraps a base file and one edit into a builder. The inner lambda copies what it captures,
    // since it is called after `with` has returned. `L` matters only for files from di_file;
    // eagle3 and dots3note have a fixed number of layers.
    auto with = [](const char* a, std::function<void(tiny_file&)> edit, uint32_t L = 2) {
        return [=]() {
            const std::string arch = a;
            tiny_file tf = arch == "eagle3"      ? eagle3_file(false, false)
                           : arch == "dots3note" ? dots3note_file(3)
                                                 : di_file(a, L);
            edit(tf);
            return tf;
        };
    };
    const std::vector<refusal> cases = {
        {"eagle3 without target layers", with("eagle3", [](tiny_file& t) { t.keys.erase("eagle3.target_layers"); }),
         "EAGLE3 model requires 'extract_layers' in OKTO metadata"},
        {"eagle3 with two target layers",
         with("eagle3", [](tiny_file& t) { t.key_arr("target_layers", std::vector<int32_t>{0, 1}); }),
         "EAGLE3 requires exactly 3 entries in 'extract_layers'"},
        {"eagle3 with four target layers",
         with("eagle3", [](tiny_file& t) { t.key_arr("target_layers", std::vector<int32_t>{0, 1, 2, 3}); }),
         "EAGLE3 requires exactly 3 entries in 'extract_layers'"},
        {"eagle3 with two layers", with("eagle3", [](tiny_file& t) { t.key("block_count", uint32_t(2)); }),
         "exactly one layer"},
        {"eagle3 with a d2t of floats",
         with("eagle3", [](tiny_file& t) { t.w("d2t", {10}); }), "d2t must be a vector of I64 ids"},
        {"eagle3 with a d2t id past the vocabulary",
         with("eagle3",
              [](tiny_file& t) {
                  // The head shrinks to 2 entries to agree with the two-id map below, which leaves
                  // the id as the one thing wrong: 24 is the first value past the last valid id,
                  // 23.
                  t.w("output.weight", {e, 2});
                  t.f.tensor("d2t", OVRA_TYPE_I64, {2}, std::vector<int64_t>{1, 24});
              }),
         "maps to token 24 outside the vocabulary"},
        {"a zero RMS epsilon", with("ernie4_5", [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); }),
         "epsilon must be a positive number"},
        {"a zero layer-norm epsilon", with("falcon", [](tiny_file& t) { t.key("attention.layer_norm_epsilon", 0.0f); }),
         "epsilon must be a positive number"},
        {"heads that KV heads do not divide",
         with("exaone", [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); }), "not a multiple"},
        {"dots1 without a gating function", with("dots1", [](tiny_file& t) { t.keys.erase("dots1.expert_gating_func"); }),
         "expert gating function 0"},
        {"dots1 routed layers without experts", with("dots1", [](tiny_file& t) {
             // Both counts drop to 0 together, so the file does not also ask for more experts than
             // it has.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         }),
         "n_expert must be > 0"},
        {"ernie4_5-moe with a routed-layer step of 0",
         with("ernie4_5-moe", [](tiny_file& t) { t.key("interleave_moe_layer_step", uint32_t(0)); }),
         "routed-layer step is 0"},
        {"exaone-moe with a window of 0",
         with("exaone-moe", [](tiny_file& t) { t.key("attention.sliding_window", uint32_t(0)); }), "window of 0"},
        {"exaone-moe with a window pattern shorter than the layers",
         with("exaone-moe",
              [](tiny_file& t) { t.key_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1}); }),
         "holds 1 entries for 2 layers"},
        {"domynedge with a rope pattern shorter than the layers",
         with("domynedge", [](tiny_file& t) { t.key_arr("attention.rope_pattern", std::vector<uint32_t>{1}); }),
         "holds 1 entries for 2 layers"},
        {"domynedge rotating more than its windowed head",
         with("domynedge", [](tiny_file& t) { t.key("rope.dimension_count_swa", uint32_t(5)); }),
         "invalid n_rot_swa: 5, max 4"},
        {"domynedge rotating all of its windowed head",
         with("domynedge", [](tiny_file& t) { t.key("rope.dimension_count_swa", uint32_t(4)); }), ""},
        {"falcon-h1 heads that do not split the inner width",
         with("falcon-h1", [](tiny_file& t) { t.key("ssm.time_step_rank", uint32_t(5)); }), "not divisible into 5 heads"},
        {"falcon-h1 with ffn_norm.weight in place of ffn_norm", with("falcon-h1",
                                                                    [](tiny_file& t) {
                                                                        for (const char* p : {"blk.0.", "blk.1."}) {
                                                                            // Copies the tensor to the new name before erasing
                                                                            // the old one, so its data and shape stay as they
                                                                            // were.
                                                                            t.weights[std::string(p) + "ffn_norm.weight"] =
                                                                                t.weights.at(std::string(p) + "ffn_norm");
                                                                            t.weights.erase(std::string(p) + "ffn_norm");
                                                                        }
                                                                    }),
         "blk.0.ffn_norm"},
        {"dots1 without a head", with("dots1", [](tiny_file& t) { t.weights.erase("output.weight"); }),
         "output.weight"},
        {"dots3note with a full layer lacking the indexer",
         with("dots3note",
              [](tiny_file& t) { t.key_arr("attention.indexer.types", std::vector<uint32_t>{0, 0}); }),
         "full-attention layer 0 has no indexer"},
        {"dots3note without the selection bias", with("dots3note", [](tiny_file& t) {
             t.weights.erase("blk.1.exp_probs_b.bias");
         }),
         "blk.1.exp_probs_b.bias"},
        {"dots3note with a latent cache row of the wrong width",
         with("dots3note", [](tiny_file& t) { t.key("attention.key_length", uint32_t(16)); }),
         "the latent cache needs 1 KV head of 20 values"},
        {"dots3note with a window of 0",
         with("dots3note", [](tiny_file& t) { t.key("attention.sliding_window", uint32_t(0)); }), "window of 0"},
        {"exaone-moe without a head", with("exaone-moe", [](tiny_file& t) { t.weights.erase("output.weight"); }), ""},
        {"exaone-moe with a next-token-prediction layer, counted and skipped",
         with(
             "exaone-moe",
             [](tiny_file& t) {
                 // The file is built with three layers and this key turns the last, blk.2, into
                 // the prediction layer. The edits below replace its routed feed-forward with a
                 // dense one and add the nextn tensors; the file is expected to load.
                 t.key("nextn_predict_layers", uint32_t(1));
                 for (auto it = t.weights.begin(); it != t.weights.end();) {
                     // The substring "exp" covers both the expert and the shared-expert tensors.
                     // The router's ffn_gate_inp does not contain it and needs a test of its own.
                     const bool routed_2 = it->first.rfind("blk.2.", 0) == 0 &&
                                           (it->first.find("exp") != std::string::npos ||
                                            it->first.find("gate_inp") != std::string::npos);
                     // Erasing invalidates the iterator, so the loop continues from the one erase
                     // returns.
                     it = routed_2 ? t.weights.erase(it) : std::next(it);
                 }
                 swiglu(t, "blk.2.");
                 t.w("blk.2.nextn.eh_proj.weight", {2 * e, e});
                 t.w("blk.2.nextn.enorm.weight", {e});
                 t.w("blk.2.nextn.hnorm.weight", {e});
             },
             3),
         ""},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        tiny_file tf = c.make();
        const std::string p = path("refusal");
        ASSERT_TRUE(tf.save(p));
        std::string err;
        try {
            // This loader reports a refusal by throwing, which gives access to the message. If
            // nothing is thrown `err` stays empty, and a case that expects a message then fails
            // because the text is not found.
            modeltest::load_model(p, murel_model_default_params());
        } catch (const std::exception& ex) {
            err = ex.what();
        }
        // The empty message needs its own branch: searching for an empty string succeeds in any
        // text, so a refused file would pass as loaded.
        if (c.message[0] == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

// exaone4's 64-layer size: every fourth layer attends over the whole cache
// without rotation, the others over the window with their own rotary base;
// 30 layers keep one cache and rotate everywhere.
TEST_F(ArchsDI, Exaone4LayerPattern) {
    // The layer count alone selects the pattern: both files have the same keys, yet the windows
    // apply at 64 layers and not at 30.
    for (uint32_t L : {64u, 30u}) {
        SCOPED_TRACE(L);
        tiny_file tf = di_file("exaone4", L);
        tf.key("attention.sliding_window", uint32_t(2));
        tf.key("rope.freq_base_swa", 500.0f);
        const std::string p = path("exaone4-" + std::to_string(L));
        ASSERT_TRUE(tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        const murel_hparams& hp = m.model->hparams;
        for (uint32_t il = 0; il < 8; il++) {
            // For 64 layers il % 4 == 3 makes layers 3 and 7 of the first eight full, and those
            // have no rotation. For 30 layers `full` is true throughout while rotation stays on,
            // which is why the second check tests L again.
            const bool full = L == 30 || il % 4 == 3;
            EXPECT_EQ(hp.is_swa(il), !full) << il;
            EXPECT_EQ(hp.has_rope(il), L == 30 || !full) << il;
        }
        // Holds for both sizes: the 30-layer file keeps the window it read, even though no checked
        // layer uses it.
        EXPECT_EQ(hp.n_swa, 2u);
        EXPECT_EQ(std::string(llm_type_name(m.model->type)), L == 64 ? "32B" : "1.2B");
        const std::vector<float> a = run(m.model, toks, toks.size(), false);
        ASSERT_TRUE(all_finite(a));
        EXPECT_LT(max_abs_diff(run(m.model, toks, 1, false), a), 2e-4);
        EXPECT_LT(max_abs_diff(run(m.model, toks, 1, true), a), 2e-2);
        if (L == 64) {
            // the base of the windowed layers takes part
            tiny_file other = di_file("exaone4", L);
            // The same file without rope.freq_base_swa. The weights are seeded and come out equal,
            // so a difference in the logits can only stem from the base of 500.
            other.key("attention.sliding_window", uint32_t(2));
            const std::string q = path("exaone4-base");
            ASSERT_TRUE(other.save(q));
            loaded m2(q);
            ASSERT_NE(m2.model, nullptr);
            EXPECT_GT(max_abs_diff(run(m2.model, toks, toks.size(), false), a), 1e-5);
        }
    }
}

namespace {

// Layer 0: full attention over a latent of 16 (+4 rotary) with the indexer,
// dense feed-forward; layer 1: windowed over a latent of 8, routed experts.
tiny_file dots3note_file(uint32_t top_k) {
    // One KV head, because the cache stores a single latent row shared by all query heads instead
    // of keys for each head.
    tiny_file tf("dots3note", 2, E, H, 1, FF, V);
    const int64_t Qr = 16, R = 4, Di = 8, Hi = 2;
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    // The cache row is the latent plus the rotary part: 16 + 4 = 20 here, and 8 + 4 = 12 for the
    // windowed layer below. The value lengths, 16 and 8, are the bare latents. A row of another
    // width is refused at load.
    tf.key("attention.key_length", uint32_t(20));
    tf.key("attention.value_length", uint32_t(16));
    tf.key("attention.key_length_swa", uint32_t(12));
    tf.key("attention.value_length_swa", uint32_t(8));
    tf.key("rope.dimension_count", uint32_t(R));
    tf.key("expert_shared_count", uint32_t(1));
    experts(tf, 2);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_gating_func", uint32_t(2));
    tf.key("expert_weights_norm", true);
    tf.key("attention.q_lora_rank", uint32_t(Qr));
    tf.key("attention.kv_lora_rank", uint32_t(16));
    // The _mla lengths are the real head sizes after expansion, 12 for keys and 8 for values, as
    // opposed to the cache widths above.
    tf.key("attention.key_length_mla", uint32_t(12));
    tf.key("attention.value_length_mla", uint32_t(8));
    tf.key("attention.kv_lora_rank_swa", uint32_t(8));
    tf.key("attention.key_length_mla_swa", uint32_t(8));
    tf.key("attention.value_length_mla_swa", uint32_t(4));
    tf.key("attention.sliding_window", uint32_t(3));
    tf.key("rope.freq_base_swa", 1000.0f);
    // Layer 0 is full and layer 1 windowed. The indexer types below are the mirror image, as a
    // full layer without an indexer is refused.
    tf.key_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1});
    tf.key("attention.indexer.head_count", uint32_t(Hi));
    tf.key("attention.indexer.key_length", uint32_t(Di));
    tf.key("attention.indexer.top_k", top_k);
    tf.key_arr("attention.indexer.types", std::vector<uint32_t>{1, 0});
    head(tf);
    for (uint32_t il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Latent, key and value sizes of the layer, which have to agree with the keys above: 16,
        // 12, 8 for the full layer and 8, 8, 4 for the windowed one.
        const int64_t L = il == 0 ? 16 : 8, dk = il == 0 ? 12 : 8, dv = il == 0 ? 8 : 4;
        tf.w(p + "attn_norm.weight", {e}, 0.2f, 1.0f);
        tf.w(p + "attn_q_a_norm.weight", {Qr}, 0.2f, 1.0f);
        tf.w(p + "attn_kv_a_norm.weight", {L}, 0.2f, 1.0f);
        tf.w(p + "attn_k_norm.weight", {R}, 0.2f, 1.0f);
        tf.w(p + "attn_q_a.weight", {e, Qr});
        tf.w(p + "attn_q_b.weight", {Qr, int64_t(H) * dk});
        tf.w(p + "attn_kv_a_mqa.weight", {e, L + R});
        // Only the part of the key that is not rotated comes from the latent: 12 - 4 = 8 values a
        // head in layer 0 and 8 - 4 = 4 in layer 1. The remaining R = 4 are the rotary values that
        // attn_kv_a_mqa puts after the latent.
        tf.w(p + "attn_k_b.weight", {dk - R, L, int64_t(H)});
        tf.w(p + "attn_v_b.weight", {L, dv, int64_t(H)});
        tf.w(p + "attn_output.weight", {dv * H, e});
        tf.w(p + "attn_gate.weight", {e, int64_t(H)});
        tf.w(p + "ffn_norm.weight", {e}, 0.2f, 1.0f);
    }
    tf.w("blk.0.indexer.k_norm.weight", {Di}, 0.2f, 1.0f);
    tf.w("blk.0.indexer.k_norm.bias", {Di}, 0.2f);
    tf.w("blk.0.indexer.proj.weight", {e, Hi}, 1.0f);
    // The indexer's key is a single vector of 8, while the query matrix below gives 8 * 2 = 16
    // values, one vector for each of its 2 heads. The projection above has one output for each
    // head.
    tf.w("blk.0.indexer.attn_k.weight", {e, Di}, 1.0f);
    tf.w("blk.0.indexer.attn_q_b.weight", {Qr, Di * Hi}, 1.0f);
    swiglu(tf, "blk.0.");
    routed(tf, "blk.1.", 16);
    tf.w("blk.1.exp_probs_b.bias", {X}, 0.3f);
    return tf;
}

}  // namespace

// The latent decoder decodes alike in one batch and token by token; its
// indexer keeps every position while there are no more than top-k of them,
// then chooses among them.
TEST_F(ArchsDI, Dots3noteLatentSparseAttention) {
    std::vector<std::vector<float>> by_k;
    // With six tokens, 3 forces a choice from position 3 on, and 64 never does.
    for (uint32_t top_k : {3u, 64u}) {
        SCOPED_TRACE(top_k);
        tiny_file tf = dots3note_file(top_k);
        const std::string p = path("dots3note-" + std::to_string(top_k));
        ASSERT_TRUE(tf.save(p));
        loaded m(p);
        ASSERT_NE(m.model, nullptr);
        const std::vector<float> a = run(m.model, toks, toks.size(), false);
        ASSERT_TRUE(all_finite(a));
        EXPECT_LT(max_abs_diff(run(m.model, toks, 1, false), a), 2e-4);
        EXPECT_LT(max_abs_diff(run(m.model, toks, 2, true), a), 2e-2);
        std::vector<murel_token> other = toks;
        other[0] = 4;
        const std::vector<float> b = run(m.model, other, other.size(), false);
        ASSERT_EQ(b.size(), a.size());
        // Row 1 is compared, not the last one: only two positions exist there, so neither a top-k
        // of 3 nor the window of 3 can drop token 0. Further on the indexer may rightly leave it
        // out.
        EXPECT_GT(max_abs_diff(row(a, 1), row(b, 1)), 1e-5);
        by_k.push_back(a);
    }
    ASSERT_EQ(by_k.size(), 2u);
    for (size_t k = 0; k < 2; k++) {
        const uint32_t top_k = k == 0 ? 3 : 64;
        SCOPED_TRACE(top_k);
        // The file is built a second time for the reference; the seeded weights make it equal to
        // the one that was decoded.
        graphtest::expect_close(by_k[k],
                                reference(dots3note_file(top_k),
                                          "D.dots3note(W, toks, 4, 1e-6, 4, " + std::to_string(top_k) +
                                              ", 3, [0, 1], 1, 2)"),
                                2e-4, 2e-3, "dots3note");
    }
    // Positions 0 to 2 have at most 3 candidates, so a top-k of 3 keeps them all and both settings
    // must agree. At position 5 three of six are dropped, and the logits have to differ.
    for (size_t t = 0; t < 3; t++) EXPECT_LT(max_abs_diff(row(by_k[0], t), row(by_k[1], t)), 1e-5) << t;
    EXPECT_GT(max_abs_diff(row(by_k[0], 5), row(by_k[1], 5)), 1e-5);
}

// A draft that borrows the target's table and head needs them at its width;
// its decoder needs a token and a g row at every position.
TEST_F(ArchsDI, Eagle3RefusesWhatItCannotDecode) {
    // A complete target that is valid except for its width of 16: 2 heads of 8 give queries of 16,
    // and one KV head gives keys and values of 8. It loads by itself, so the refusal below comes
    // from pairing it with a draft of width 32.
    tiny_file narrow("ernie4_5", 1, 16, 2, 1, 16, V);
    narrow.key("attention.layer_norm_rms_epsilon", 1e-6f);
    narrow.w("token_embd.weight", {16, V});
    narrow.w("output_norm.weight", {16});
    narrow.w("output.weight", {16, V});
    for (const char* n : {"attn_norm.weight", "ffn_norm.weight"}) narrow.w(std::string("blk.0.") + n, {16});
    narrow.w("blk.0.attn_q.weight", {16, 16});
    narrow.w("blk.0.attn_k.weight", {16, 8});
    narrow.w("blk.0.attn_v.weight", {16, 8});
    narrow.w("blk.0.attn_output.weight", {16, 16});
    for (const char* n : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) narrow.w(std::string("blk.0.") + n, {16, 16});
    tiny_file wide = di_file("ernie4_5", 3);
    const std::string np_ = path("eagle3-narrow"), wp = path("eagle3-wide"), dp = path("eagle3-refuse");
    ASSERT_TRUE(narrow.save(np_));
    ASSERT_TRUE(wide.save(wp));
    // The draft has no vocabulary of its own, which is what makes it depend on a target; with its
    // own table and head there would be nothing to borrow.
    ASSERT_TRUE(eagle3_file(false, false).save(dp));
    loaded tn(np_), tw(wp), draft(dp);
    ASSERT_NE(tn.model, nullptr);
    ASSERT_NE(tw.model, nullptr);
    ASSERT_NE(draft.model, nullptr);
    ctx_ptr cn{murel_init_from_model(tn.model, ctx_params())};
    ctx_ptr cw{murel_init_from_model(tw.model, ctx_params())};
    ASSERT_NE(cn.c, nullptr);
    ASSERT_NE(cw.c, nullptr);
    murel_context_params cp = ctx_params();
    EXPECT_EQ(murel_init_from_model(draft.model, cp), nullptr);  // no target at all
    cp.ctx_other = cn.c;
    EXPECT_EQ(murel_init_from_model(draft.model, cp), nullptr);
    EXPECT_TRUE(log.contains("requires token embeddings of width 32"));
    cp.ctx_other = cw.c;
    // The wide target matches, so the same draft file now gets a context, and the remaining checks
    // are about batches and not about setup.
    ctx_ptr dc{murel_init_from_model(draft.model, cp)};
    ASSERT_NE(dc.c, nullptr);
    // tokens without g rows
    batch_holder bh{2};
    for (int i = 0; i < 2; ++i) {
        bh.b.token[i] = toks[size_t(i)];
        bh.b.pos[i] = i;
        bh.b.n_seq_id[i] = 1;
        bh.b.seq_id[i][0] = 0;
        bh.b.logits[i] = 1;
    }
    bh.b.n_tokens = 2;
    // A plain batch has room for the token ids but not for g rows beside them, so the decoder
    // turns it down with an error code and a message.
    EXPECT_EQ(murel_decode(dc.c, bh.b), -1);
    EXPECT_TRUE(log.contains("needs a token and a g row for every position"));
    // an encode of token ids has no target features to project
    murel_batch_ext enc = ext_batch(dc.c);
    for (int i = 0; i < 2; ++i) {
        const int32_t k = murel_batch_ext_add_token(&enc, 0, toks[size_t(i)]);
        ASSERT_GE(k, 0);
        const murel_pos p = i;
        murel_batch_ext_set_pos(&enc, k, &p);
        murel_batch_ext_set_output(&enc, k, true);
    }
    // Here the stage is the encoder, which projects target features of 96 values; token ids alone
    // give it no row to read.
    EXPECT_NE(murel_process(dc.c, 0, &enc), 0);
    EXPECT_TRUE(log.contains("EAGLE3 reads an embedding row at every position"));
}
