// The latent-attention decoders with routed and shared experts, decoded from
// tiny files with seeded random weights: one batch against token by token
// and two sequences against each alone, the absorbed latent attention against
// the expanded attn_kv_b form, NumPy forward passes of the main and the
// next-token graphs, and the files, contexts and micro-batches refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "archs_mq_graph_util.h"
#include "decode_run_util.h"
#include "mtp_run_util.h"
#include "murel-context.h"

using mqgraph::tiny_file;
using namespace runtest;

namespace {

// The sizes are tied together: E over H gives heads of 8, H value heads of D_V = 8 fill the 32
// inputs of the output projection, and X = 4 experts can split into two groups of two. Token ids
// in the tests must stay below V = 24. Many expected messages and reference calls spell these
// numbers out, so changing one here means changing those strings too.
constexpr uint32_t E = 32, H = 4, V = 24, X = 4;
// query latent 12, key/value latent 16, key heads of 8 + 4 rotary values, value heads of 8
constexpr int64_t e = E, Q_LAT = 12, KV_LAT = 16, ROT = 4, D_NOPE = 8, D_K = D_NOPE + ROT, D_V = 8, F_EXP = 16;

// The shared fixture. gtest builds a new instance for each test, so the scratch directory,
// captured log and file counter start afresh, while the backend is set up once for the suite.
// Tests hold models and contexts as locals, which are destroyed before the fixture and so before
// its directory and log.
class ArchsDS : public ::testing::Test {
protected:
    // Static suite hooks run once around all the tests of the fixture, so the backend is up before
    // the first model loads and is released after the last one is gone.
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-ds"};
    // The captured lines pile up over a test. A test that walks through several cases clears them
    // before each, or a message from an earlier case could satisfy a later check.
    murel_log_capture log{OVRA_LOG_LEVEL_WARN};
    // Also numbers the key-only files of Deepseek2KeyRulesByLayersAndVocabulary, so the two kinds
    // of file share one sequence.
    int n_files = 0;

    // Each file its own name: a loaded model maps its file.
    model_ptr load(tiny_file tf, bool mtp = false) {
        // Names run m0.okto, m1.okto and so on. Reusing a name would rewrite a file that an
        // earlier model of the same test may still have mapped.
        const std::string p = dir.file("m" + std::to_string(n_files++) + ".okto");
        // EXPECT and not ASSERT: gtest's ASSERT macros return void from the enclosing function,
        // which does not compile in one that returns a value.
        EXPECT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        // Off by default, so a test that wants the next-token block has to ask for it here as well
        // as write the block into the file.
        mp.load_mtp = mtp;
        // The caller owns the model from here on. A failed load shows up as a null pointer, which
        // the tests check before use.
        return model_ptr(murel_model_load_from_file(p.c_str(), mp));
    }
    // The message the load fails with, empty when the file loads.
    std::string refusal(tiny_file tf) {
        // One fixed name is enough here, unlike in load: the model that loads is a discarded
        // temporary, gone at the end of its statement, so no earlier model holds the file when the
        // next call rewrites it.
        const std::string p = dir.file("bad.okto");
        EXPECT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mode = MUREL_LOAD_MODE_NONE;
        try {
            // The last argument is true because several cases expect a refusal about a tensor,
            // such as a missing output.weight. The key-rule test passes false and gets by with a
            // file that has no weights at all.
            modeltest::load_model(p, mp, {}, true);
        } catch (const std::exception& ex) {
            // The text is copied into the returned string before the exception object is
            // destroyed, so the result stays valid after the handler ends.
            return ex.what();
        }
        // An empty string is the success value. Cases that expect a file to load compare with it
        // exactly, and the others search the text for a fragment.
        return "";
    }
    // The cache type is F32 here, so that storing rows adds no half-precision rounding to
    // comparisons as tight as 2e-4. The F16 caches are tested apart, with parameters built in
    // place.
    static murel_context_params params(bool flash = false, uint32_t n_seq = 1) {
        return runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
    }
    // Returns null when the parameters or the model are refused, which some tests expect. The
    // model goes in as a plain pointer and stays with the caller; the tests declare the model
    // first, so the context is destroyed before it.
    static context_ptr context(murel_model* m, bool flash = false, uint32_t n_seq = 1) {
        return context_ptr(murel_init_from_model(m, params(flash, n_seq)));
    }
    // The main graph's NextN hidden state of every token of ids, decoded in one batch.
    static void nextn_states(murel_model* m, const std::vector<murel_token>& ids, std::vector<float>& hs) {
        // A void function, so the ASSERT checks can leave it early. They leave only this function,
        // which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        context_ptr c = context(m);
        ASSERT_NE(c, nullptr);
        // Set before the decode, since the states read back below are produced while the batch
        // runs.
        c->set_embeddings_nextn(true, false);
        // The final true matters to the loop below, which reads a state for each of the tokens and
        // not just for the last one.
        murel_batch b = tok_batch(one_seq(ids), 0, ids.size(), true);
        ASSERT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        for (size_t i = 0; i < ids.size(); i++) {
            const float* h = murel_get_embeddings_nextn_ith(c.get(), int32_t(i));
            ASSERT_NE(h, nullptr);
            // The row is copied because the pointer comes from the context, which ends with this
            // function. Rows are appended and nothing is cleared first, so hs must come in empty:
            // seven tokens then give 7 * 32 = 224 floats, with the row of token i at i * 32.
            hs.insert(hs.end(), h, h + E);
        }
    }
    // Returns null if the model has no usable next-token block, and the refusal tests rely on
    // that. The caller feeds the hidden states itself, usually those nextn_states collected from a
    // main context on the same model.
    static context_ptr mtp_context(murel_model* m) {
        murel_context_params p = params();
        // Type 1 picks the next-token graph: the same value on a file without such a block is
        // refused as "context type MTP requested".
        p.ctx_type = 1;
        context_ptr c(murel_init_from_model(m, p));
        // A refused context is null, so the setting is skipped and the null is passed on for the
        // test to judge.
        if (c) c->set_embeddings_nextn(true, false);
        return c;
    }
};

// All normalisation weights come through here and so share the same two settings, 0.2 and 1.0,
// apart from the projections, which use tiny_file's defaults or a setting of their own.
void norm(tiny_file& tf, const std::string& n, int64_t w) { tf.w(n, {w}, 0.2f, 1.0f); }

// The feed-forward tensors of layer il: dense, or four experts and one shared expert.
void ffn(tiny_file& tf, const std::string& p, bool dense) {
    // A shape lists the input width first, so gate and up are {32, 48} and down is the reverse.
    // The 48 repeats the feed-forward width the callers give the tiny_file constructor, and the
    // two have to match.
    if (dense) {
        tf.w(p + "ffn_gate.weight", {e, 48});
        tf.w(p + "ffn_up.weight", {e, 48});
        tf.w(p + "ffn_down.weight", {48, e});
        // Leaves before the expert tensors, so a layer carries one set or the other. The tests
        // that turn a routed layer into a dense one have to swap the whole set by hand.
        return;
    }
    // One output per expert: each token gets four scores, of which the routing keeps
    // expert_used_count.
    tf.w(p + "ffn_gate_inp.weight", {e, X}, 1.0f);
    // The experts are stacked along the last dimension, so a single tensor of 32 x 16 x 4 holds
    // the gate matrices of all four.
    tf.w(p + "ffn_gate_exps.weight", {e, F_EXP, X});
    tf.w(p + "ffn_up_exps.weight", {e, F_EXP, X});
    tf.w(p + "ffn_down_exps.weight", {F_EXP, e, X});
    // The shared expert is as wide as one routed expert because the files using this helper set
    // expert_shared_count to 1. With two shared experts the width doubles, as moe_file does for
    // deepseek.
    tf.w(p + "ffn_gate_shexp.weight", {e, F_EXP});
    tf.w(p + "ffn_up_shexp.weight", {e, F_EXP});
    tf.w(p + "ffn_down_shexp.weight", {F_EXP, e});
}

// The latent attention tensors of one layer.
void mla_layer(tiny_file& tf, const std::string& p, bool lite) {
    norm(tf, p + "attn_norm.weight", e);
    // The two forms end in the same 4 * 12 = 48 query values. Lite gets there in one matrix; the
    // other goes through a latent of 12 with a norm in between. The caller must leave out the
    // q_lora_rank key for lite, so that keys and tensors agree.
    if (lite) {
        tf.w(p + "attn_q.weight", {e, int64_t(H) * D_K});
    } else {
        tf.w(p + "attn_q_a.weight", {e, Q_LAT});
        norm(tf, p + "attn_q_a_norm.weight", Q_LAT);
        tf.w(p + "attn_q_b.weight", {Q_LAT, int64_t(H) * D_K});
    }
    // Produces 20 values a token: 16 of latent, normalised by the next tensor, and 4 rotary key
    // values shared by all the heads. That is the row the latent cache holds.
    tf.w(p + "attn_kv_a_mqa.weight", {e, KV_LAT + ROT});
    norm(tf, p + "attn_kv_a_norm.weight", KV_LAT);
    // The latent is the second dimension here but the first in attn_v_b below. This orientation
    // lets the absorbed form multiply each head's 8 position-free query values into the latent
    // space, and compare them there with the 16 cached values, without expanding any key.
    tf.w(p + "attn_k_b.weight", {D_NOPE, KV_LAT, int64_t(H)}, 0.5f);
    // Takes 16 latent values to 8 value entries per head. Four heads of 8 make the 32 inputs of
    // attn_output.
    tf.w(p + "attn_v_b.weight", {KV_LAT, D_V, int64_t(H)}, 0.5f);
    tf.w(p + "attn_output.weight", {int64_t(H) * D_V, e});
    norm(tf, p + "ffn_norm.weight", e);
}

// deepseek2: n_layer main layers (layer 0 dense, the rest routed) on the latent
// path; with `nextn` one next-token block after them; lite without the query bottleneck.
tiny_file ds2_file(uint32_t n_layer = 2, bool nextn = false, bool lite = false, const char* arch = "deepseek2") {
    // The next-token block counts as a block of the file, so block_count is one more than the
    // number of main layers, and nextn_predict_layers tells the loader that the last one is not a
    // main layer.
    const uint32_t n_all = n_layer + (nextn ? 1 : 0);
    // The 1 is the KV head count: on the latent path all heads read one shared cache row. The
    // loader checks this and refuses another layout with "the latent cache needs 1 KV head of 20
    // values".
    tiny_file tf(arch, n_all, E, H, 1, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    // These two lengths describe the latent row, 16 + 4 = 20 and 16, and not a head. The sizes of
    // a head, 12 and 8, go into the _mla keys further down, whose presence makes the model take
    // the latent path.
    tf.key("attention.key_length", uint32_t(KV_LAT + ROT));
    tf.key("attention.value_length", uint32_t(KV_LAT));
    tf.key("rope.dimension_count", uint32_t(ROT));
    tf.key("leading_dense_block_count", uint32_t(1));
    // Left out for lite, whose layers have attn_q and no bottleneck tensors.
    if (!lite) tf.key("attention.q_lora_rank", uint32_t(Q_LAT));
    tf.key("attention.kv_lora_rank", uint32_t(KV_LAT));
    tf.key("attention.key_length_mla", uint32_t(D_K));
    tf.key("attention.value_length_mla", uint32_t(D_V));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    // Written only when the file really ends in such a block; without the key all the blocks are
    // main layers.
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    tf.w("output.weight", {e, V});
    // The loop runs over n_all, so the next-token block gets the same latent attention and routed
    // experts as a main layer. With il == 0 as the sole dense layer, the block is routed, which
    // its graph demands.
    for (uint32_t il = 0; il < n_all; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        mla_layer(tf, p, lite);
        ffn(tf, p, il == 0);
    }
    if (nextn) {
        const std::string p = "blk." + std::to_string(n_layer) + ".";
        // The input is twice as wide, 64 values: the normalised token embedding and the normalised
        // hidden state side by side, projected back to 32.
        tf.w(p + "nextn.eh_proj.weight", {2 * e, e});
        norm(tf, p + "nextn.enorm.weight", e);
        norm(tf, p + "nextn.hnorm.weight", e);
        // This norm, the head and the token table below belong to the block itself. A file may
        // leave them out, and the graph then falls back on those of the model;
        // NextNBlocksMatchNumPy drops them one at a time.
        norm(tf, p + "nextn.shared_head_norm.weight", e);
        tf.w(p + "nextn.shared_head_head.weight", {e, V});
        tf.w(p + "nextn.embed_tokens.weight", {e, V}, 1.0f);
    }
    return tf;
}

// The same model with every layer's attn_k_b / attn_v_b folded into one
// attn_kv_b, run as ordinary multi-head attention over the K/V cache.
tiny_file expanded(tiny_file tf, uint32_t n_layer) {
    // Erasing needs the full key name, architecture prefix included, while tf.key adds the prefix
    // itself. The function therefore works on deepseek2 files only. With both keys gone the loader
    // no longer sees a latent model.
    tf.keys.erase("deepseek2.attention.key_length_mla");
    tf.keys.erase("deepseek2.attention.value_length_mla");
    // The cache now holds ordinary per-head rows, so KV heads go from 1 to 4 and the lengths from
    // 20 and 16 to 12 and 8. These calls replace the values ds2_file wrote.
    tf.key("attention.head_count_kv", H);
    tf.key("attention.key_length", uint32_t(D_K));
    tf.key("attention.value_length", uint32_t(D_V));
    // n_layer has to cover each block of the file: one left out would keep split tensors that the
    // changed keys no longer describe.
    for (uint32_t il = 0; il < n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Copies, since both tensors are erased before the merged one is stored.
        const std::vector<float> kb = tf.weights.at(p + "attn_k_b.weight").second;  // [h][l][d]
        const std::vector<float> vb = tf.weights.at(p + "attn_v_b.weight").second;  // [h][j][l]
        // Only the position-free 8 of the 12 key values are expanded from the latent. The 4 rotary
        // ones still come straight from attn_kv_a_mqa, so a head takes 8 + 8 = 16 rows and not 20.
        const int64_t row = D_NOPE + D_V;
        // 16 latent inputs times 16 rows times 4 heads make 1024 floats, and the two inner loops
        // together write each of them once.
        std::vector<float> kvb(size_t(KV_LAT * row * H));  // [h * row + i][l]
        for (int64_t h = 0; h < H; h++) {
            for (int64_t l = 0; l < KV_LAT; l++) {
                for (int64_t d = 0; d < D_NOPE; d++) {
                    // Transposes as it copies: the source runs fastest over d, the target over l.
                    // For h = 1, l = 2, d = 3 it reads (16 + 2) * 8 + 3 = 147 and writes (16 + 3)
                    // * 16 + 2 = 306.
                    kvb[size_t((h * row + d) * KV_LAT + l)] = kb[size_t((h * KV_LAT + l) * D_NOPE + d)];
                }
                for (int64_t j = 0; j < D_V; j++) {
                    // The values already run fastest over l, so rows just move behind the key rows
                    // of their head. For h = 1, j = 2, l = 5 it reads (8 + 2) * 16 + 5 = 165 and
                    // writes (16 + 8 + 2) * 16 + 5 = 421.
                    kvb[size_t((h * row + D_NOPE + j) * KV_LAT + l)] = vb[size_t((h * D_V + j) * KV_LAT + l)];
                }
            }
        }
        tf.weights.erase(p + "attn_k_b.weight");
        tf.weights.erase(p + "attn_v_b.weight");
        // The shape is {16, 64}, a plain matrix with the heads folded into the rows, where the two
        // tensors it replaces were three-dimensional.
        tf.weights[p + "attn_kv_b.weight"] = {{KV_LAT, row * H}, kvb};
    }
    return tf;
}

// deepseek2-ocr: separate Q, K and V of n_embd each over whole heads.
tiny_file ocr_file() {
    // H is passed twice, so there are as many KV heads as query heads. No latent key and no
    // output.weight is written: the logits come from the token table.
    tiny_file tf("deepseek2-ocr", 2, E, H, H, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    for (uint32_t il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        norm(tf, p + "attn_norm.weight", e);
        // All four are square because 4 heads of 8 are exactly the embedding width for queries,
        // keys and values alike.
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"}) {
            tf.w(p + n, {e, e});
        }
        norm(tf, p + "ffn_norm.weight", e);
        ffn(tf, p, il == 0);
    }
    return tf;
}

// Puts the per-token rows end to end, so token i starts at i * V, which is the layout the NumPy
// comparison and the slices of the sparse test expect.
std::vector<float> flat(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// Logits of every token of `ids` in one sequence, `chunk` tokens a call, in a fresh context.
std::vector<float> logits_of(murel_model* m, const std::vector<murel_token>& ids, size_t chunk,
                             murel_context_params p) {
    context_ptr c(murel_init_from_model(m, p));
    // A refused context gives an empty result and not a failure. Most callers therefore check for
    // ids.size() * V = 168 values before they compare.
    if (!c) return {};
    // The chunk sets how the same tokens are split: ids.size() decodes them in one call and 1
    // decodes them singly, so that later tokens read the earlier ones back from the cache.
    return flat(decode(c.get(), one_seq(ids), chunk, int32_t(V)));
}

// Opens each reference script. Weights reach Python as variables named w_ plus the tensor name
// with dots as double underscores, so w_blk__0__attn_q__weight is turned back into
// W['blk.0.attn_q.weight']. The closing newline lets a test append its own call directly.
std::string prelude() {
    return "W = {k[2:].replace('__', '.'): v for k, v in list(globals().items()) if k.startswith('w_')}\n"
           "import sys\nsys.path.insert(0, '" VELOTUNE_SOURCE_DIR "/murel/tests')\nimport archs_ds_ref as D\n";
}

// Seven ids, all below V = 24. The length matters: it exceeds the top-k of 3 and the sliding
// window of 3 used below, so the later tokens really drop cells.
const std::vector<murel_token> ids = {3, 17, 5, 9, 1, 22, 7};

// deepseek32 or glm-dsa (below).
tiny_file sparse_file(const std::string& a, uint32_t top_k, uint32_t n_layer = 2, bool nextn = false,
                      std::vector<uint32_t> indexed = {});

}  // namespace

// Every variant decodes alike in one batch, token by token and with a second
// sequence interleaved, with and without flash attention.
TEST_F(ArchsDS, BatchEqualsTokenByTokenAndSequencesStayApart) {
    // Holds a function that builds the file, not a built one, so the cases stay independent and
    // each load starts from an unmodified file.
    struct variant {
        const char* what;
        std::function<tiny_file()> file;
    };
    const std::vector<variant> cases = {
        {"deepseek2 latent", [] { return ds2_file(); }},
        {"deepseek2 expanded attn_kv_b", [] { return expanded(ds2_file(), 2); }},
        // 26 main layers make a lite model: attn_q in place of the query bottleneck
        {"deepseek2 lite", [] { return ds2_file(26, false, true); }},
        {"deepseek2 attention temperature",
         [] {
             tiny_file tf = ds2_file();
             // The scale goes together with a length above 0; alone it is refused at load, as
             // LoadRefusals checks.
             tf.key("attention.temperature_scale", 0.5f);
             tf.key("attention.temperature_length", uint32_t(2));
             return tf;
         }},
        {"deepseek2 two expert groups, one kept, sigmoid with bias",
         [] {
             // Four experts in two groups with one group kept leave exactly the two experts the
             // routing uses, so both come from the same group.
             tiny_file tf = ds2_file();
             tf.key("expert_group_count", uint32_t(2));
             tf.key("expert_group_used_count", uint32_t(1));
             tf.key("expert_gating_func", uint32_t(2));
             tf.key("expert_weights_norm", true);
             // Layer 1 is the one routed main layer of this file, so a single bias tensor covers
             // the model.
             tf.w("blk.1.exp_probs_b.bias", {X}, 0.3f);
             return tf;
         }},
        {"deepseek2 fused expert gate and up, tied head",
         [] {
             tiny_file tf = ds2_file();
             // Without output.weight the token table serves as the head.
             tf.weights.erase("output.weight");
             tf.weights.erase("blk.1.ffn_gate_exps.weight");
             tf.weights.erase("blk.1.ffn_up_exps.weight");
             // Stands in for the two tensors erased above, so its middle dimension is 2 * 16 = 32:
             // gate and up of an expert share one matrix.
             tf.w("blk.1.ffn_gate_up_exps.weight", {e, 2 * F_EXP, X});
             return tf;
         }},
        {"deepseek2-ocr", [] { return ocr_file(); }},
    };
    for (const variant& c : cases) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flash ? " flash" : ""));
            // Reloaded for each flash setting, under a new file name, so neither setting can
            // profit from state left in the other's model.
            model_ptr m = load(c.file());
            ASSERT_NE(m, nullptr);
            // The helper asks for as many sequences as it needs and gets a fresh context for each
            // run. Flash attention is held to 2e-2 and not 2e-4, as its results differ more
            // between ways of batching.
            expect_consistent(int32_t(V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); },
                              flash ? 2e-2 : 2e-4);
        }
    }
    // Half-precision caches: the latent rows (and the sparse model's indexer rows) are read back as F16.
    for (const char* a : {"deepseek2", "deepseek32"}) {
        // Wrapped in std::string because a bare == on two char pointers would compare addresses
        // and not text.
        model_ptr m = load(std::string(a) == "deepseek2" ? ds2_file() : sparse_file(a, 3));
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) {
            SCOPED_TRACE(std::string(a) + " F16 cache" + (flash ? " flash" : ""));
            // Passes no tolerance, so the helper's default applies: the F32 bound of 2e-4 is not
            // demanded of half-precision rows.
            expect_consistent(int32_t(V), [&](uint32_t n_seq) {
                const murel_context_params p = runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F16);
                return context_ptr(murel_init_from_model(m.get(), p));
            });
        }
    }
}

// The absorbed query over the K-only cache and the expanded per-head keys and
// values give the same logits, in one batch and token by token.
TEST_F(ArchsDS, LatentAndExpandedAttentionAgree) {
    {
        const tiny_file tf = ds2_file();
        // Both files come from the same tf, and expanded works on its own copy, so any difference
        // in the logits is down to the attention path and not to the weights.
        model_ptr a = load(tf), b = load(expanded(tf, 2));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Makes sure the two models really take different paths; if both took the same one, the
        // comparisons below would pass without showing anything.
        EXPECT_TRUE(a->hparams.is_mla());
        EXPECT_FALSE(b->hparams.is_mla());
        const std::vector<float> la = logits_of(a.get(), ids, ids.size(), params());
        // Checked before any difference is taken, as logits_of returns an empty vector when a
        // context is refused.
        ASSERT_EQ(la.size(), ids.size() * V);
        // One result is the yardstick for the other three: the expanded form in one batch, then
        // token by token, and the latent form token by token. Two token-by-token runs drifting the
        // same way would thus still be caught.
        EXPECT_LT(max_abs_diff(la, logits_of(b.get(), ids, ids.size(), params())), 2e-4);
        EXPECT_LT(max_abs_diff(la, logits_of(b.get(), ids, 1, params())), 2e-4);
        EXPECT_LT(max_abs_diff(la, logits_of(a.get(), ids, 1, params())), 2e-4);
    }
}

// The main graph on the latent path with group-limited sigmoid routing, a
// linearly scaled rotation (the softmax scaled by mscale^2) and the attention
// temperature, against NumPy.
TEST_F(ArchsDS, Deepseek2MatchesNumPy) {
    // A value of 0 in the last two fields means the key is not written at all, and a freq_scale of
    // 1 leaves the context at its defaults, so each row switches on one feature.
    struct ref_case {
        const char* what;
        float freq_scale, yarn_log_mul, temp_scale;
    };
    for (const ref_case& rc : {ref_case{"plain", 1.0f, 0.0f, 0.0f}, ref_case{"scaled", 0.5f, 0.1f, 0.0f},
                               ref_case{"temperature", 1.0f, 0.0f, 0.3f}}) {
        SCOPED_TRACE(rc.what);
        tiny_file tf = ds2_file();
        // These routing settings are repeated as literals in the Python call below (two used,
        // sigmoid, normalised, 2.5, two groups, one kept). A change here has to be made there too.
        tf.key("expert_group_count", uint32_t(2));
        tf.key("expert_group_used_count", uint32_t(1));
        tf.key("expert_gating_func", uint32_t(2));
        tf.key("expert_weights_norm", true);
        tf.key("expert_weights_scale", 2.5f);
        tf.w("blk.1.exp_probs_b.bias", {X}, 0.3f);
        if (rc.yarn_log_mul != 0.0f) tf.key("rope.scaling.yarn_log_multiplier", rc.yarn_log_mul);
        if (rc.temp_scale != 0.0f) {
            tf.key("attention.temperature_scale", rc.temp_scale);
            tf.key("attention.temperature_length", uint32_t(3));
        }
        model_ptr m = load(tf);
        ASSERT_NE(m, nullptr);
        murel_context_params p = params();
        // The scaling is asked for through the context and not the file, so the type and the scale
        // have to be set together.
        if (rc.freq_scale != 1.0f) {
            p.rope_scaling_type = MUREL_ROPE_SCALING_TYPE_LINEAR;
            p.rope_freq_scale = rc.freq_scale;
        }
        const std::vector<float> got = logits_of(m.get(), ids, ids.size(), p);
        ASSERT_EQ(got.size(), ids.size() * V);
        graphtest::numpy np;
        tf.put(np);
        // Handed over as int32; the Python side widens the ids before it uses them as indices.
        np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
        char call[300];
        // The yarn multiplier is divided by 0.1 because the file holds a tenth of the value the
        // reference takes: 0.1 in the key becomes 1 in the call. The closing 3 is the temperature
        // length, which has no effect in the rows whose scale is 0.
        snprintf(call, sizeof call,
                 "y, _ = D.deepseek2(W, toks.astype(int), 2, 4, 4, 1e-6, 1, 2, 2, True, 2.5, 2, 1, %g, %g, %g, 3)\n",
                 double(rc.freq_scale), double(rc.yarn_log_mul) / 0.1, double(rc.temp_scale));
        graphtest::expect_close(got, np.run(prelude() + call, {"y"})["y"], 2e-4, 2e-3, "deepseek2");
    }
}


// mistral4 is deepseek2 under another name: the same weights give the same
// logits, with or without a next-token block loaded from its file.
TEST_F(ArchsDS, Mistral4RunsTheDeepseek2MainGraph) {
    model_ptr ref = load(ds2_file());
    ASSERT_NE(ref, nullptr);
    const std::vector<float> want = logits_of(ref.get(), ids, ids.size(), params());
    for (bool nextn : {false, true}) {
        SCOPED_TRACE(nextn ? "with a next-token block" : "plain");
        // The flag goes in twice: once to write the block into the file and once to have it
        // loaded, so the second pass has the extra tensors in memory while the main graph runs.
        model_ptr m = load(ds2_file(2, nextn, false, "mistral4"), nextn);
        ASSERT_NE(m, nullptr);
        // Compared for exact equality, with no tolerance: the graph and the weights are the same.
        // This also relies on the seeded weights depending neither on the architecture name nor on
        // the extra block.
        EXPECT_EQ(logits_of(m.get(), ids, ids.size(), params()), want);
    }
}

// A file of the next-token block alone loads and runs only as an MTP context;
// the main context is refused with a message.
TEST_F(ArchsDS, NextNOnlyFileRunsOnlyTheNextNGraph) {
    tiny_file tf = ds2_file(2, true);
    for (auto it = tf.weights.begin(); it != tf.weights.end();) {
        // rfind with a start of 0 tests for a prefix. The dot at the end is part of it, so that
        // "blk.1." would not match a block 10.
        const bool main_layer = it->first.rfind("blk.0.", 0) == 0 || it->first.rfind("blk.1.", 0) == 0;
        // Erasing ends the validity of the iterator, so the loop goes on from the one erase
        // returns. Block 2 and the tensors of the whole model, such as the token table and output
        // head, stay.
        it = main_layer ? tf.weights.erase(it) : std::next(it);
    }
    model_ptr m = load(tf, true);
    ASSERT_NE(m, nullptr);
    // The model itself loads; the refusal comes when a main context is made from it, which is why
    // the message is looked for in the log.
    EXPECT_EQ(context(m.get()), nullptr);
    EXPECT_TRUE(log.contains("holds only the next-token-prediction block"));
    context_ptr c = mtp_context(m.get());
    ASSERT_NE(c, nullptr);
    std::vector<float> hs(ids.size() * E);
    // There is no main graph to take hidden states from, so a sine supplies fixed, varied values.
    // The check that follows therefore looks at the number of logits and not at their values.
    for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::sin(0.37 * double(i) + 0.2));
    EXPECT_EQ(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.size(), ids.size() * V);
}

// MTP contexts on files whose next-token graph cannot be built fail with the message.
TEST_F(ArchsDS, MtpContextRefusals) {
    // An offset of 0 means the context must be refused when it is created. Any other value is set
    // on a context that works, and then the decode must fail.
    struct mtp_case {
        const char* what;
        std::function<void(tiny_file&)> edit;
        int32_t offset;
        const char* message;
    };
    const std::vector<mtp_case> cases = {
        {"no next-token block", [](tiny_file&) {}, 0,
         "context type MTP requested but model doesn't contain MTP layers"},
        {"attention temperature",
         [](tiny_file& t) {
             t.key("attention.temperature_scale", 0.5f);
             t.key("attention.temperature_length", uint32_t(2));
         },
         0, "GLM4 MTP: does not support attention temperature scaling"},
        {"a dense next-token layer", [](tiny_file& t) { t.key("leading_dense_block_count", uint32_t(3)); }, 0,
         "GLM4 MTP: MTP block expected to use MoE FFN"},
        // without the projection the file's NextN tensors are all optional
        {"no input projection", [](tiny_file& t) { t.weights.erase("blk.2.nextn.eh_proj.weight"); }, 0,
         "GLM4 MTP: MTP block missing nextn.eh_proj"},
        {"head index past the blocks", [](tiny_file&) {}, 1, "GLM4 MTP: nextn_layer_offset 1 out of range"},
        {"head index below 0", [](tiny_file&) {}, -1, "GLM4 MTP: nextn_layer_offset -1 out of range"},
    };
    for (const mtp_case& mc : cases) {
        SCOPED_TRACE(mc.what);
        // The label of the row decides how the file is built, here and again for the dense case
        // below, so rewording a label changes the test.
        tiny_file tf = ds2_file(2, std::string(mc.what) != "no next-token block");
        mc.edit(tf);
        // Raising the dense count to 3 makes blocks 1 and 2 dense as well. Their tensors have to
        // follow, or the file would be refused at load and the context check would not be reached.
        if (std::string(mc.what) == "a dense next-token layer") {
            for (const char* n : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) {
                tf.w(std::string("blk.1.") + n, {e, 48});
                tf.w(std::string("blk.2.") + n, {e, 48});
            }
            // The loop gave ffn_down the shape of the other two. Swapping the dimensions is
            // enough, since 32 * 48 values fit either way and the weights are random.
            tf.weights["blk.1.ffn_down.weight"].first = {48, e};
            tf.weights["blk.2.ffn_down.weight"].first = {48, e};
            for (const char* n : {"ffn_gate_inp.weight", "ffn_gate_exps.weight", "ffn_up_exps.weight",
                                  "ffn_down_exps.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                                  "ffn_down_shexp.weight"}) {
                tf.weights.erase(std::string("blk.1.") + n);
                tf.weights.erase(std::string("blk.2.") + n);
            }
        }
        // All the cases must load, as these faults are found when the context is made or decodes.
        model_ptr m = load(tf, true);
        ASSERT_NE(m, nullptr);
        // Drops what loading logged and what earlier rows left, so the message found at the end
        // belongs to this case.
        log.lines.clear();
        if (mc.offset == 0) {
            EXPECT_EQ(mtp_context(m.get()), nullptr);
        } else {
            // the head index is set on a working context: the decode that would read past the blocks fails
            context_ptr c = mtp_context(m.get());
            ASSERT_NE(c, nullptr);
            // The file has one next-token block, so 0 is the one valid offset; 1 and -1 lie just
            // outside on either side.
            c->set_mtp_head(mc.offset);
            std::vector<float> hs(ids.size() * E, 0.5f);
            EXPECT_TRUE(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.empty());
            // Back to the valid head on the same context, to show that the failed decode did not
            // leave it unusable.
            c->set_mtp_head(0);
            EXPECT_EQ(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.size(), ids.size() * V);
        }
        // The conditional keeps the failure text from calling back() on an empty list of lines.
        EXPECT_TRUE(log.contains(mc.message)) << (log.lines.empty() ? "" : log.lines.back());
    }
}

// Files the graphs could not run, refused at load with a message naming the fault.
TEST_F(ArchsDS, LoadRefusals) {
    struct refusal_case {
        const char* what;
        std::function<tiny_file()> make;
        const char* message;  // empty: the file loads
    };
    // Turns an edit into a function that builds an edited file. The edit is captured by value
    // because the returned lambda outlives the parameter; a reference would dangle by the time the
    // case runs.
    const auto ds2 = [](std::function<void(tiny_file&)> edit) {
        return [edit] {
            tiny_file tf = ds2_file();
            edit(tf);
            return tf;
        };
    };
    const auto ocr = [](std::function<void(tiny_file&)> edit) {
        return [edit] {
            tiny_file tf = ocr_file();
            edit(tf);
            return tf;
        };
    };
    const std::vector<refusal_case> cases = {
        {"a zero RMS epsilon", ds2([](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); }),
         "deepseek2: the RMS norm epsilon must be a positive number, got 0"},
        {"a NaN RMS epsilon", ocr([](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", NAN); }),
         "deepseek2-ocr.attention.layer_norm_rms_epsilon has invalid value"},
        {"no heads", ds2([](tiny_file& t) { t.key("attention.head_count", uint32_t(0)); }), "has 0 heads"},
        {"heads the KV heads do not group", ocr([](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); }),
         "not a multiple of 3 KV heads"},
        {"gating id 5", ds2([](tiny_file& t) { t.key("expert_gating_func", uint32_t(5)); }),
         "expert gating function must be 1 to 4, got 5"},
        {"no experts",
         ds2([](tiny_file& t) {
             // Both counts go to 0 together. With the used count still at 2, the file would break
             // the rule on used experts as well, and another message could come first.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         }),
         "n_expert must be > 0"},
        {"more experts used than exist", ds2([](tiny_file& t) { t.key("expert_used_count", uint32_t(5)); }),
         "used-expert count 5"},
        {"expert groups of one expert", ds2([](tiny_file& t) {
             // Four experts do not split evenly into three groups, while the kept count of 1 is
             // valid, so the division is the one thing wrong.
             t.key("expert_group_count", uint32_t(3));
             t.key("expert_group_used_count", uint32_t(1));
         }),
         "does not divide the 4 experts"},
        {"no expert group kept", ds2([](tiny_file& t) {
             // The split into two groups is valid here; only the kept count is out of range.
             t.key("expert_group_count", uint32_t(2));
             t.key("expert_group_used_count", uint32_t(0));
         }),
         "used expert group count 0"},
        {"kept groups holding fewer experts than used", ds2([](tiny_file& t) {
             // Three experts are fewer than the four that exist, so the plain count check passes.
             // The group rule does not: one kept group of 4 / 2 = 2 experts cannot supply three.
             t.key("expert_group_count", uint32_t(2));
             t.key("expert_group_used_count", uint32_t(1));
             t.key("expert_used_count", uint32_t(3));
         }),
         "1 kept groups of 2 experts hold fewer than the 3 experts used"},
        {"no position-free key part", ds2([](tiny_file& t) { t.key("rope.dimension_count", uint32_t(D_K)); }),
         "n_embd_head_qk_nope >= 1 does not hold: 12 rotary dimensions of a 12-wide key head"},
        {"an empty latent", ds2([](tiny_file& t) { t.key("attention.kv_lora_rank", uint32_t(0)); }),
         "the key/value latent width (kv_lora_rank) is 0"},
        {"a temperature without a length", ds2([](tiny_file& t) { t.key("attention.temperature_scale", 0.5f); }),
         "an attention temperature scale needs a temperature length above 0"},
        {"a latent cache row of the wrong width",
         ds2([](tiny_file& t) { t.key("attention.key_length", uint32_t(16)); }),
         "the latent cache needs 1 KV head of 20 values, got 1 of 16"},
        {"expanded heads without their own keys",
         [] {
             // The expanded file is valid with 4 KV heads. Setting 2 leaves the tensors alone and
             // breaks the rule that each expanded head has its own keys and values.
             tiny_file tf = expanded(ds2_file(), 2);
             tf.key("attention.head_count_kv", uint32_t(2));
             return tf;
         },
         "layer 0: 2 KV heads for 4 expanded heads"},
        {"ocr heads narrower than n_embd / n_head", ocr([](tiny_file& t) {
             // Four heads of 4 cover 16 of the 32 embedding values, so the query, key and value
             // projections cannot be cut into whole heads.
             t.key("attention.key_length", uint32_t(4));
             t.key("attention.value_length", uint32_t(4));
         }),
         "n_embd 32 is not divisible into 4 heads of 4"},
        {"every layer dense needs no experts", ds2([](tiny_file& t) {
             // The one case here that must load. With both layers dense no expert is ever routed
             // to, so zero experts and a gating id of 9, outside the accepted 1 to 4, must not
             // matter.
             t.key("leading_dense_block_count", uint32_t(2));
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
             t.key("expert_gating_func", uint32_t(9));
             // Layer 1 was routed in ds2_file, so its dense tensors are added and its expert
             // tensors removed to match the raised dense count.
             t.w("blk.1.ffn_gate.weight", {e, 48});
             t.w("blk.1.ffn_up.weight", {e, 48});
             t.w("blk.1.ffn_down.weight", {48, e});
             for (const char* n : {"ffn_gate_inp.weight", "ffn_gate_exps.weight", "ffn_up_exps.weight",
                                   "ffn_down_exps.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                                   "ffn_down_shexp.weight"}) {
                 t.weights.erase(std::string("blk.1.") + n);
             }
         }),
         ""},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = refusal(c.make());
        // The empty message needs its own branch: find("") succeeds on any text, so a refusal
        // would pass for a successful load.
        if (c.message[0] == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
        }
    }
}

// deepseek2-ocr rotates at the base frequency it was trained with: a context
// giving another one is refused with the base named, the model stays usable.
TEST_F(ArchsDS, OcrRefusesAnotherBaseFrequency) {
    model_ptr m = load(ocr_file());
    ASSERT_NE(m, nullptr);
    murel_context_params p = params();
    // Twice the 10000 the message names as the required base.
    p.rope_freq_base = 20000.0f;
    EXPECT_EQ(context_ptr(murel_init_from_model(m.get(), p)), nullptr);
    EXPECT_TRUE(log.contains("the rotary base frequency must be 10000, the context gives 20000"));
    // A context with the default parameters still works, so the refusal concerned the request and
    // not the loaded model.
    EXPECT_NE(context(m.get()), nullptr);
}

// Micro-batches the next-token input cannot be filled from fail their decode
// with the input's message; the context decodes a proper one afterwards.
TEST_F(ArchsDS, MtpMicroBatchRefusals) {
    model_ptr m = load(ds2_file(2, true), true);
    ASSERT_NE(m, nullptr);
    context_ptr c = mtp_context(m.get());
    ASSERT_NE(c, nullptr);
    std::vector<float> hs(ids.size() * E);
    for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::cos(0.3 * double(i)));
    // 7 tokens of 24 logits, 168 values: the size of a complete run, used after each refusal.
    const size_t full = ids.size() * V;
    // tokens without the hidden state they continue from
    murel_batch b = tok_batch(one_seq(ids), 0, 3, true);
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(log.contains("this graph requires a state embedding"));
    // The same context now gets the tokens with their states. This run also fills positions 0 to
    // 6, which the mixed batch below continues from.
    EXPECT_EQ(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.size(), full);
    // a token and an embedding row in one micro-batch
    murel_batch_ext* x = murel_batch_ext_init(c.get());
    ASSERT_NE(x, nullptr);
    const std::vector<float> row(E, 0.25f);
    // The first entry is a token, the second an embedding row. Both carry a state row and ask for
    // output, so the earlier refusal about a missing state does not apply and the mix itself is
    // what fails.
    for (int i = 0; i < 2; i++) {
        const int32_t k =
            i == 0 ? murel_batch_ext_add_token(x, 0, 3) : murel_batch_ext_add_embd(x, 0, row.data(), 1, E);
        // The add calls give back the index of the new entry, negative on failure; the setters
        // below need that index.
        ASSERT_GE(k, 0);
        // Positions 7 and 8, straight after the seven tokens already decoded, so that the
        // positions give no reason to refuse the batch.
        const murel_pos p = murel_pos(ids.size()) + i;
        murel_batch_ext_set_pos(x, k, &p);
        murel_batch_ext_set_embd_state(x, k, row.data(), 1, E);
        murel_batch_ext_set_output(x, k, true);
    }
    EXPECT_NE(murel_process(c.get(), 1, x), 0);
    murel_batch_ext_free(x);
    EXPECT_TRUE(log.contains("does not support batches mixing token and embedding entries"));
    // The successful run left positions 0 to 6 in the cache. The next one starts over with the
    // same tokens, so the cells are cleared first.
    murel_memory_clear(murel_get_memory(c.get()), true);
    EXPECT_EQ(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.size(), full);
}

namespace {

// dbrx, arctic or deepseek: two layers, heads of 8 (4 query, 2 KV heads), four
// experts of two used; deepseek's layer 0 dense, then routed and shared experts.
tiny_file moe_file(const std::string& a, float clamp = 0.0f) {
    // The key and value width is 2 KV heads of 8. The experts are 16 wide as well, but that is a
    // separate choice which happens to give the same number.
    const int64_t kv = 16, ff = 16;
    tiny_file tf(a, 2, E, H, 2, uint32_t(ff), V);
    // dbrx reads the plain layer-norm epsilon, the other two the RMS one.
    tf.key(a == "dbrx" ? "attention.layer_norm_epsilon" : "attention.layer_norm_rms_epsilon", 1e-5f);
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    // Written even for a clamp of 0, because the loader insists on the key: MoeDecoderLoadRefusals
    // erases it and expects a refusal.
    if (a == "dbrx") tf.key("attention.clamp_kqv", clamp);
    if (a == "deepseek") {
        tf.key("leading_dense_block_count", uint32_t(1));
        tf.key("expert_feed_forward_length", uint32_t(F_EXP));
        tf.key("expert_shared_count", uint32_t(2));
        tf.key("expert_weights_scale", 2.0f);
    }
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    // arctic gets no output head, so its logits come from the token table.
    if (a != "arctic") tf.w("output.weight", {e, V});
    for (uint32_t il = 0; il < 2; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        norm(tf, p + "attn_norm.weight", e);
        if (a == "dbrx") {
            // One matrix for all three: 32 query outputs, then 16 for keys and 16 for values, 64
            // in all.
            tf.w(p + "attn_qkv.weight", {e, e + 2 * kv}, 0.6f);
            norm(tf, p + "attn_output_norm.weight", e);
        } else {
            tf.w(p + "attn_q.weight", {e, e});
            tf.w(p + "attn_k.weight", {e, kv});
            tf.w(p + "attn_v.weight", {e, kv});
            norm(tf, p + "ffn_norm.weight", e);
        }
        tf.w(p + "attn_output.weight", {e, e});
        // arctic runs a dense feed-forward in each layer besides the experts, so these tensors
        // come on top of the expert ones below, with a separate norm for the expert input.
        if (a == "arctic") {
            tf.w(p + "ffn_gate.weight", {e, e});
            tf.w(p + "ffn_up.weight", {e, e});
            tf.w(p + "ffn_down.weight", {e, e});
            norm(tf, p + "ffn_norm_exps.weight", e);
        }
        if (a == "deepseek" && il == 0) {
            tf.w(p + "ffn_gate.weight", {e, ff});
            tf.w(p + "ffn_up.weight", {e, ff});
            tf.w(p + "ffn_down.weight", {ff, e});
            // Layer 0 of deepseek ends here without expert tensors, in line with its
            // leading_dense_block_count of 1.
            continue;
        }
        const int64_t fe = a == "deepseek" ? F_EXP : ff;
        tf.w(p + "ffn_gate_inp.weight", {e, X}, 1.0f);
        tf.w(p + "ffn_gate_exps.weight", {e, fe, X});
        tf.w(p + "ffn_up_exps.weight", {e, fe, X});
        tf.w(p + "ffn_down_exps.weight", {fe, e, X});
        if (a == "deepseek") {
            // Two shared experts are stored as one feed-forward of twice the width, 2 * 16 = 32.
            tf.w(p + "ffn_gate_shexp.weight", {e, 2 * F_EXP});
            tf.w(p + "ffn_up_shexp.weight", {e, 2 * F_EXP});
            tf.w(p + "ffn_down_shexp.weight", {2 * F_EXP, e});
        }
    }
    return tf;
}

}  // namespace

// dbrx (clamps of 0, 0.5 and 8), arctic and deepseek decode alike in one batch,
// token by token and beside another sequence, and match NumPy.
TEST_F(ArchsDS, MoeDecodersMatchNumPy) {
    struct moe_case {
        const char* arch;
        float clamp;
        const char* call;
    };
    // The row with a clamp of 8 uses the reference without any clamp. It matches only as long as
    // no query, key or value reaches 8, which the last check of this test confirms.
    const std::vector<moe_case> cases = {
        {"dbrx", 0.0f, "D.moe_decoder(W, toks, 'dbrx', 2, 4, 2, 8, 1e-5, 2)"},
        {"dbrx", 0.5f, "D.moe_decoder(W, toks, 'dbrx', 2, 4, 2, 8, 1e-5, 2, clamp=0.5)"},
        {"dbrx", 8.0f, "D.moe_decoder(W, toks, 'dbrx', 2, 4, 2, 8, 1e-5, 2)"},
        {"arctic", 0.0f, "D.moe_decoder(W, toks, 'arctic', 2, 4, 2, 8, 1e-5, 2)"},
        {"deepseek", 0.0f, "D.moe_decoder(W, toks, 'deepseek', 2, 4, 2, 8, 1e-5, 2, dense_lead=1, scale=2.0)"},
    };
    for (const moe_case& mc : cases) {
        SCOPED_TRACE(std::string(mc.arch) + " clamp " + std::to_string(mc.clamp));
        tiny_file tf = moe_file(mc.arch, mc.clamp);
        model_ptr m = load(tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) {
            expect_consistent(int32_t(V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); },
                              flash ? 2e-2 : 2e-4);
        }
        // The reference comparison runs without flash attention, so it keeps the tight tolerances.
        const std::vector<float> got = logits_of(m.get(), ids, ids.size(), params());
        graphtest::numpy np;
        tf.put(np);
        np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
        graphtest::expect_close(got, np.run(prelude() + "toks = toks.astype(int)\ny = " + mc.call + "\n", {"y"})["y"],
                                2e-4, 2e-3, mc.arch);
    }
    // the clamp of 0.5 binds on these weights, the clamp of 8 does not
    model_ptr none = load(moe_file("dbrx", 0.0f)), tight = load(moe_file("dbrx", 0.5f));
    model_ptr wide = load(moe_file("dbrx", 8.0f));
    const std::vector<float> a = logits_of(none.get(), ids, ids.size(), params());
    // Shows that the clamp takes effect: without this, a loader that ignored the key would show up
    // only in the NumPy comparison.
    EXPECT_GT(max_abs_diff(a, logits_of(tight.get(), ids, ids.size(), params())), 1e-3);
    EXPECT_LT(max_abs_diff(a, logits_of(wide.get(), ids, ids.size(), params())), 1e-6);
}

// The head sizes, epsilons, head counts and expert counts these decoders cannot run with.
TEST_F(ArchsDS, MoeDecoderLoadRefusals) {
    struct refusal_case {
        const char* arch;
        std::function<void(tiny_file&)> edit;
        const char* message;
    };
    const std::vector<refusal_case> cases = {
        {"dbrx", [](tiny_file& t) { t.key("attention.layer_norm_epsilon", -1.0f); },
         "dbrx.attention.layer_norm_epsilon has invalid value"},
        {"arctic", [](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", INFINITY); },
         "arctic.attention.layer_norm_rms_epsilon has invalid value"},
        {"deepseek", [](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); },
         "not a multiple of 3 KV heads"},
        {"dbrx", [](tiny_file& t) { t.key("attention.head_count", uint32_t(0)); }, "has 0 heads"},
        {"arctic", [](tiny_file& t) { t.key("rope.dimension_count", uint32_t(4)); },
         "n_embd_head == n_rot does not hold (8, 4)"},
        {"deepseek", [](tiny_file& t) { t.key("attention.key_length", uint32_t(16)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold (8, 16)"},
        {"dbrx",
         [](tiny_file& t) {
             // As in the deepseek2 cases, both counts are zeroed so that the architecture's own
             // message is the one that appears.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         },
         "DBRX model cannot have zero experts"},
        {"arctic",
         [](tiny_file& t) {
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         },
         "n_expert must be > 0"},
        {"deepseek", [](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); }, "used-expert count 0"},
        {"dbrx", [](tiny_file& t) { t.keys.erase("dbrx.attention.clamp_kqv"); }, "dbrx.attention.clamp_kqv"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.message);
        tiny_file tf = moe_file(c.arch);
        // Each edit starts from a valid file with a clamp of 0, so the edited key alone causes the
        // refusal.
        c.edit(tf);
        const std::string got = refusal(tf);
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
    }
}

namespace {

// Width of an indexer key and number of indexer heads. The width must be at least the 4 rotary
// dimensions, or the loader refuses the file.
constexpr int64_t D_I = 8, N_IH = 2;

// deepseek32 or glm-dsa: deepseek2's layers with an indexer of two heads of 8 in
// the layers `indexed` names (all when empty), sigmoid routing with a bias.
tiny_file sparse_file(const std::string& a, uint32_t top_k, uint32_t n_layer, bool nextn,
                      std::vector<uint32_t> indexed) {
    // Used for its weights alone. Its keys carry the deepseek2 prefix and would not be found under
    // another architecture, so they are written again below for the new name.
    tiny_file src = ds2_file(n_layer, nextn);
    tiny_file tf(a, n_layer + (nextn ? 1 : 0), E, H, 1, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("attention.key_length", uint32_t(KV_LAT + ROT));
    tf.key("attention.value_length", uint32_t(KV_LAT));
    tf.key("rope.dimension_count", uint32_t(ROT));
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("attention.q_lora_rank", uint32_t(Q_LAT));
    tf.key("attention.kv_lora_rank", uint32_t(KV_LAT));
    tf.key("attention.key_length_mla", uint32_t(D_K));
    tf.key("attention.value_length_mla", uint32_t(D_V));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    // deepseek32 requires this key, while glm-dsa loads without it; SparseLoadRefusals checks
    // both.
    tf.key("expert_gating_func", uint32_t(2));
    tf.key("expert_weights_norm", true);
    tf.key("attention.indexer.head_count", uint32_t(N_IH));
    tf.key("attention.indexer.key_length", uint32_t(D_I));
    tf.key("attention.indexer.top_k", top_k);
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    tf.weights = src.weights;
    // Filling the list includes the next-token block, so by default that block carries indexer
    // tensors too. The parameter is a copy, and the caller's list does not change.
    if (indexed.empty()) {
        for (uint32_t i = 0; i < n_layer + (nextn ? 1 : 0); i++) indexed.push_back(i);
    }
    for (uint32_t il : indexed) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // The indexer key is normalised with a weight and a bias, unlike the other norms of the
        // file, which have no bias.
        norm(tf, p + "indexer.k_norm.weight", D_I);
        tf.w(p + "indexer.k_norm.bias", {D_I}, 0.2f);
        tf.w(p + "indexer.proj.weight", {e, N_IH}, 1.0f);
        // A single key of 8 values is shared by the indexer heads; just the queries below are made
        // per head.
        tf.w(p + "indexer.attn_k.weight", {e, D_I}, 1.0f);
        // Starts from the query latent of 12 and not from the embedding, and gives 2 heads of 8.
        // The indexer therefore needs the bottleneck that lite models lack.
        tf.w(p + "indexer.attn_q_b.weight", {Q_LAT, D_I * N_IH}, 1.0f);
    }
    // Starts at 1 because layer 0 is dense and has no routing scores to bias.
    for (uint32_t il = 1; il < n_layer + (nextn ? 1 : 0); il++) {
        tf.w("blk." + std::to_string(il) + ".exp_probs_b.bias", {X}, 0.3f);
    }
    return tf;
}

}  // namespace

// The sparse models decode alike in one batch, token by token and beside
// another sequence, with more and fewer visible cells than top-k, and match
// NumPy's cell selection and the attention it masks.
TEST_F(ArchsDS, SparseAttentionMatchesNumPy) {
    struct sparse_case {
        const char* what;
        std::function<tiny_file()> file;
        const char* call;
    };
    // Each case fills in three things: the number of main layers, the top-k and a Python True or
    // False. The rest is fixed to the sizes sparse_file writes.
    const char* ref = "D.deepseek2(W, toks, %u, 4, 4, 1e-6, 1, 2, 2, True, 0.0, indexer=(%u, %s, 1e-6))";
    const std::vector<sparse_case> cases = {
        {"deepseek32 top-k 3", [] { return sparse_file("deepseek32", 3); }, "2 3 True"},
        {"deepseek32 top-k 64", [] { return sparse_file("deepseek32", 64); }, "2 64 True"},
        {"glm-dsa top-k 3", [] { return sparse_file("glm-dsa", 3); }, "2 3 False"},
        // a long training context: layers 0 to 2 run the indexer, layer 3 reuses layer 2's cells
        {"glm-dsa default types of a long context",
         [] {
             // Layer 3 has no indexer tensors, and the loader refuses a full indexer layer that
             // lacks them. The file therefore loads only if the default types make layer 3 a
             // reusing one.
             tiny_file tf = sparse_file("glm-dsa", 3, 4, false, {0, 1, 2});
             tf.key("context_length", uint32_t(1048576));
             return tf;
         },
         "4 3 False"},
    };
    for (const sparse_case& c : cases) {
        SCOPED_TRACE(c.what);
        tiny_file tf = c.file();
        model_ptr m = load(tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) {
            expect_consistent(int32_t(V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); },
                              flash ? 2e-2 : 2e-4);
        }
        unsigned nl = 0, k = 0;
        char neox[8] = {};
        // %7s leaves room for the terminating zero in the eight bytes of neox. A count of 3 makes
        // sure the row was read completely before the call is built.
        ASSERT_EQ(sscanf(c.call, "%u %u %7s", &nl, &k, neox), 3);
        char call[300];
        snprintf(call, sizeof call, ref, nl, k, neox);
        const std::vector<float> got = logits_of(m.get(), ids, ids.size(), params());
        graphtest::numpy np;
        tf.put(np);
        np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
        graphtest::expect_close(got, np.run(prelude() + "toks = toks.astype(int)\ny, _ = " + call + "\n", {"y"})["y"],
                                2e-4, 2e-3, c.what);
    }
    // fewer cells than top-k: every cell is read, so the first three tokens agree with top-k 64
    model_ptr a = load(sparse_file("deepseek32", 3)), b = load(sparse_file("deepseek32", 64));
    // Two models with the same weights that differ in top-k alone, so the logits can be compared
    // directly.
    const std::vector<float> la = logits_of(a.get(), ids, ids.size(), params());
    const std::vector<float> lb = logits_of(b.get(), ids, ids.size(), params());
    ASSERT_EQ(la.size(), ids.size() * V);
    // Token t sees t + 1 cells, so tokens 0 to 2 see at most three and a top-k of 3 drops nothing.
    // Their logits are the first 3 * 24 = 72 values.
    EXPECT_LT(max_abs_diff(std::vector<float>(la.begin(), la.begin() + 3 * V),
                           std::vector<float>(lb.begin(), lb.begin() + 3 * V)), 1e-5);
    // From the fourth token on, a top-k of 3 has to leave cells out while 64 still keeps them all.
    // The difference shows that the selection really masks something.
    EXPECT_GT(max_abs_diff(la, lb), 1e-4);
}

// The next-token blocks fed with the main graph's h_nextn: one chunk against
// token by token, against the NumPy block; the head fallbacks as rows. The
// sparse models run their main graph over the sparse cache and the block over
// the ordinary one.
TEST_F(ArchsDS, NextNBlocksMatchNumPy) {
    // Lists the tensors to remove from a complete file, so that each row exercises one way of
    // falling back on the model's own tensors.
    struct head_case {
        const char* what;
        std::vector<const char*> drop;
    };
    const std::vector<head_case> heads = {
        {"own table, head and head norm", {}},
        {"token table of the model", {"blk.2.nextn.embed_tokens.weight"}},
        {"output norm of the model", {"blk.2.nextn.shared_head_norm.weight"}},
        {"head of the model", {"blk.2.nextn.shared_head_head.weight"}},
        {"tied head of the model", {"blk.2.nextn.shared_head_head.weight", "output.weight"}},
    };
    struct arch_case {
        const char* arch;
        std::function<tiny_file()> file;
        const char* main_ref;  // the main graph's final normed state
        const char* routing;   // gating and normalised weights of the block's experts
    };
    // The routing text differs because the deepseek2 file sets no gating key and takes the default
    // of 1 without normalised weights, while the sparse files set sigmoid and normalisation.
    const std::vector<arch_case> archs = {
        {"deepseek2", [] { return ds2_file(2, true); }, "D.deepseek2(W, toks, 2, 4, 4, 1e-6, 1, 2, 1, False, 0.0)",
         "1, False"},
        {"deepseek32", [] { return sparse_file("deepseek32", 3, 2, true); },
         "D.deepseek2(W, toks, 2, 4, 4, 1e-6, 1, 2, 2, True, 0.0, indexer=(3, True, 1e-6))", "2, True"},
        {"glm-dsa", [] { return sparse_file("glm-dsa", 3, 2, true); },
         "D.deepseek2(W, toks, 2, 4, 4, 1e-6, 1, 2, 2, True, 0.0, indexer=(3, False, 1e-6))", "2, True"},
    };
    for (const arch_case& ac : archs) {
        for (const head_case& hc : heads) {
            SCOPED_TRACE(std::string(ac.arch) + ": " + hc.what);
            tiny_file tf = ac.file();
            // Dropped before both the save and np.put, so the reference has to make the same
            // fallbacks as the graph.
            for (const char* n : hc.drop) tf.weights.erase(n);
            model_ptr m = load(tf, true);
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(m->hparams.n_layer_nextn, 1u);
            std::vector<float> hs;
            // nextn_states leaves only itself when a check fails; this wrapper also stops the test
            // before it uses incomplete states.
            ASSERT_NO_FATAL_FAILURE(nextn_states(m.get(), ids, hs));
            // Two contexts, as each keeps its own cache: the token-by-token run must not find
            // cells that the single chunk left behind.
            context_ptr one = mtp_context(m.get()), step = mtp_context(m.get());
            ASSERT_NE(one, nullptr);
            ASSERT_NE(step, nullptr);
            const mtptest::mtp_out a = mtptest::run_mtp(one.get(), ids, hs, ids.size(), E, V);
            const mtptest::mtp_out s = mtptest::run_mtp(step.get(), ids, hs, 1, E, V);
            ASSERT_EQ(a.logits.size(), ids.size() * V);
            ASSERT_EQ(s.logits.size(), a.logits.size());
            // Both the logits and the states the block passes on must agree, since the states
            // would feed a further step.
            EXPECT_LT(max_abs_diff(a.logits, s.logits), 2e-4);
            EXPECT_LT(max_abs_diff(a.h, s.h), 2e-4);
            graphtest::numpy np;
            tf.put(np);
            np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
            // The reference block gets the states the engine produced, not its own. An error in
            // the main graph then shows in the h_main comparison and does not blur that of the
            // block.
            np.put("hs", hs, {int64_t(ids.size()), int64_t(E)});
            auto r = np.run(prelude() + "toks = toks.astype(int)\n_, h_main = " + ac.main_ref +
                                "\ny, hh = D.nextn(W, 2, toks, hs, 4, 4, 1e-6, 2, " + ac.routing + ", 0.0)\n",
                            {"h_main", "y", "hh"});
            graphtest::expect_close(hs, r["h_main"], 2e-4, 2e-3, "main h_nextn");
            graphtest::expect_close(a.logits, r["y"], 2e-4, 2e-3, "next-token logits");
            graphtest::expect_close(a.h, r["hh"], 2e-4, 2e-3, "next-token h_nextn");
        }
    }
}

// Indexer sizes and layer layouts the sparse graphs cannot run with, refused at load.
TEST_F(ArchsDS, SparseLoadRefusals) {
    struct refusal_case {
        const char* arch;
        std::function<void(tiny_file&)> edit;
        const char* message;  // empty: the file loads
    };
    // In the types array a 1 marks a layer that runs its own indexer and a 0 one that reuses
    // earlier cells. So {0, 1} is refused, as layer 0 has nothing before it to reuse, and {1, 0}
    // loads.
    const std::vector<refusal_case> cases = {
        {"deepseek32", [](tiny_file& t) { t.key("attention.indexer.top_k", uint32_t(0)); },
         "indexer head count, key length and top-k must be > 0, got 2, 8 and 0"},
        {"glm-dsa", [](tiny_file& t) { t.key("attention.indexer.head_count", uint32_t(0)); },
         "indexer head count, key length and top-k must be > 0, got 0, 8 and 3"},
        {"deepseek32", [](tiny_file& t) { t.key("attention.indexer.key_length", uint32_t(2)); },
         "hparams.n_rot() <= n_embd_indexer_head does not hold (4, 2)"},
        {"deepseek32", [](tiny_file& t) { t.keys.erase("deepseek32.expert_gating_func"); },
         "deepseek32.expert_gating_func"},
        {"glm-dsa", [](tiny_file& t) { t.keys.erase("glm-dsa.expert_gating_func"); }, ""},
        {"deepseek32", [](tiny_file& t) { t.keys.erase("deepseek32.attention.key_length_mla"); },
         "DEEPSEEK32 architecture requires MLA"},
        {"glm-dsa", [](tiny_file& t) { t.keys.erase("glm-dsa.attention.value_length_mla"); },
         "GLM_DSA architecture requires MLA"},
        {"glm-dsa", [](tiny_file& t) { t.key_arr("attention.indexer.types", std::vector<uint32_t>{0, 1}); },
         "shared indexer layer must follow a previous full indexer layer"},
        {"glm-dsa", [](tiny_file& t) { t.key_arr("attention.indexer.types", std::vector<uint32_t>{1, 0}); }, ""},
        {"glm-dsa", [](tiny_file& t) { t.weights.erase("blk.1.indexer.k_norm.bias"); },
         "full indexer layer 1 lacks some of its indexer tensors"},
        {"glm-dsa", [](tiny_file& t) { t.key("attention.layer_norm_epsilon", 0.0f); },
         "glm-dsa: the layer norm epsilon must be a positive number, got 0"},
        {"deepseek32", [](tiny_file& t) {
             // The same arithmetic as for deepseek2: one kept group of two experts against three
             // used, here through the sparse loader.
             t.key("expert_group_count", uint32_t(2));
             t.key("expert_group_used_count", uint32_t(1));
             t.key("expert_used_count", uint32_t(3));
         },
         "1 kept groups of 2 experts hold fewer than the 3 experts used"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        tiny_file tf = sparse_file(c.arch, 3);
        c.edit(tf);
        const std::string got = refusal(tf);
        // Two glm-dsa rows expect the file to load, and they need an exact comparison because an
        // empty fragment is found in any message.
        if (c.message[0] == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
        }
    }
}

// A constant indexer key row normalises to its bias instead of NaN: the key
// norm of glm-dsa has a positive epsilon.
TEST_F(ArchsDS, GlmDsaIndexerKeyNormOfAConstantRow) {
    tiny_file tf = sparse_file("glm-dsa", 3);
    // Zeroing the 32 * 8 weights makes each indexer key of layer 0 a row of zeros with no
    // variance. The norm then divides 0 by the root of the epsilon, gives 0 and leaves the bias;
    // with an epsilon of 0 it would be 0 / 0.
    tf.weights["blk.0.indexer.attn_k.weight"].second.assign(size_t(e * D_I), 0.0f);
    model_ptr m = load(tf);
    ASSERT_NE(m, nullptr);
    // sparse_file writes no plain layer-norm epsilon, so the positive value comes from the loader.
    EXPECT_GT(m->hparams.f_norm_eps, 0.0f);
    const std::vector<float> got = logits_of(m.get(), ids, ids.size(), params());
    ASSERT_EQ(got.size(), ids.size() * V);
    // A NaN in one layer would spread through the following ones to the logits, so looking at the
    // final values is enough.
    for (float x : got) ASSERT_TRUE(std::isfinite(x));
}

namespace {

// flint: three layers of heads of 8 (4 query, 2 KV), layer 0 dense, layers 1
// and 2 routed with sigmoid gating, a bias and a shared expert; layer 1
// windowed over 3 tokens, layer 2 without rotation.
tiny_file flint_file() {
    // Head width 32 / 4 = 8, and 2 KV heads of 8 give 16.
    const int64_t hd = 8, kv = 16;
    tiny_file tf("flint", 3, E, H, 2, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    // Deliberately unlike the 16 of a routed expert: with equal widths, mixing up the two lengths
    // would go unnoticed.
    tf.key("expert_shared_feed_forward_length", uint32_t(24));
    tf.key("expert_weights_norm", true);
    tf.key("expert_weights_scale", 1.5f);
    tf.key("expert_gating_func", uint32_t(2));
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    // One entry per layer, and the loader refuses a shorter array. Here layer 1 alone is windowed,
    // and in the next array layer 2 alone goes without rotation, so each feature sits in a layer
    // of its own.
    tf.key_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1, 0});
    tf.key_arr("attention.rope_pattern", std::vector<uint32_t>{1, 1, 0});
    // Shorter than the seven test tokens, so the window cuts cells off from the fourth token on.
    tf.key("attention.sliding_window", uint32_t(3));
    tf.key("rope.freq_base_swa", 500.0f);  // never used: every layer takes the context's base
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    tf.w("output.weight", {e, V});
    for (uint32_t il = 0; il < 3; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        norm(tf, p + "attn_norm.weight", e);
        tf.w(p + "attn_q.weight", {e, e});
        tf.w(p + "attn_k.weight", {e, kv});
        tf.w(p + "attn_v.weight", {e, kv});
        tf.w(p + "attn_output.weight", {e, e});
        // The query and key norms work on a single head, so they are 8 wide and not 32 or 16.
        norm(tf, p + "attn_q_norm.weight", hd);
        norm(tf, p + "attn_k_norm.weight", hd);
        // One value per head.
        tf.w(p + "attn_sinks.weight", {int64_t(H)}, 1.0f);
        norm(tf, p + "ffn_norm.weight", e);
        if (il == 0) {
            ffn(tf, p, true);
            continue;
        }
        // The routed layers do not use ffn() because it would write a shared expert 16 wide, where
        // this file needs 24.
        tf.w(p + "ffn_gate_inp.weight", {e, X}, 1.0f);
        tf.w(p + "exp_probs_b.bias", {X}, 0.3f);
        tf.w(p + "ffn_gate_exps.weight", {e, F_EXP, X});
        tf.w(p + "ffn_up_exps.weight", {e, F_EXP, X});
        tf.w(p + "ffn_down_exps.weight", {F_EXP, e, X});
        tf.w(p + "ffn_gate_shexp.weight", {e, 24});
        tf.w(p + "ffn_up_shexp.weight", {e, 24});
        tf.w(p + "ffn_down_shexp.weight", {24, e});
    }
    return tf;
}

}  // namespace

// flint decodes alike in one batch, token by token and beside another
// sequence, and matches NumPy with its sinks, window and rotation-free layer.
TEST_F(ArchsDS, FlintMatchesNumPy) {
    tiny_file tf = flint_file();
    model_ptr m = load(tf);
    ASSERT_NE(m, nullptr);
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        expect_consistent(int32_t(V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); },
                          flash ? 2e-2 : 2e-4);
    }
    const std::vector<float> got = logits_of(m.get(), ids, ids.size(), params());
    graphtest::numpy np;
    tf.put(np);
    np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
    // The lists and numbers repeat what flint_file wrote: window pattern, rotation pattern, a
    // window of 3, the routing settings and a scale of 1.5. They are not read from the file, so
    // the two must be changed together.
    graphtest::expect_close(got,
                            np.run(prelude() + "toks = toks.astype(int)\ny = D.flint(W, toks, 4, 2, 8, 1e-6, "
                                               "[0, 1, 0], [1, 1, 0], 3, 1, 2, 2, True, 1.5)\n",
                                   {"y"})["y"],
                            2e-4, 2e-3, "flint");
}

// Pattern arrays shorter than the layers, a window of 0 and the other faults flint's loader refuses.
TEST_F(ArchsDS, FlintLoadRefusals) {
    struct refusal_case {
        std::function<void(tiny_file&)> edit;
        const char* message;  // empty: the file loads
    };
    // Each edit breaks one rule of an otherwise valid three-layer file. The two pattern rows give
    // 2 and 1 entries, and the message must name both counts.
    const std::vector<refusal_case> cases = {
        {[](tiny_file& t) { t.key_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1}); },
         "flint.attention.sliding_window_pattern holds 2 entries for 3 layers"},
        {[](tiny_file& t) { t.key_arr("attention.rope_pattern", std::vector<uint32_t>{1}); },
         "flint.attention.rope_pattern holds 1 entries for 3 layers"},
        {[](tiny_file& t) { t.key("attention.sliding_window", uint32_t(0)); }, "a sliding window of 0 tokens"},
        {[](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", 0.0f); },
         "flint: the RMS norm epsilon must be a positive number"},
        {[](tiny_file& t) { t.key("rope.dimension_count", uint32_t(4)); }, "n_embd_head == n_rot does not hold (8, 4)"},
        {[](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(3)); }, "not a multiple of 3 KV heads"},
        {[](tiny_file& t) { t.key("expert_gating_func", uint32_t(0)); },
         "expert gating function must be 1 to 4, got 0"},
        {[](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); }, "used-expert count 0"},
        {[](tiny_file& t) { t.weights.erase("output.weight"); }, "output.weight"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.message);
        tiny_file tf = flint_file();
        c.edit(tf);
        const std::string got = refusal(tf);
        EXPECT_NE(got.find(c.message), std::string::npos) << got;
    }
}

namespace {

// glm4moe: heads of 8 (4 query, 2 KV) with Q/K norms, layer 0 dense, the
// others routed with a bias and one shared expert; with `nextn` a next-token
// block after n_layer main layers.
tiny_file glm4moe_file(uint32_t n_layer = 2, bool nextn = false) {
    const int64_t hd = 8, kv = 16;
    // As in ds2_file, the next-token block is counted in block_count and marked by
    // nextn_predict_layers.
    const uint32_t n_all = n_layer + (nextn ? 1 : 0);
    tiny_file tf("glm4moe", n_all, E, H, 2, 48, V);
    tf.key("attention.layer_norm_rms_epsilon", 1e-6f);
    tf.key("leading_dense_block_count", uint32_t(1));
    tf.key("expert_feed_forward_length", uint32_t(F_EXP));
    tf.key("expert_shared_count", uint32_t(1));
    tf.key("expert_weights_norm", true);
    tf.key("expert_count", X);
    tf.key("expert_used_count", uint32_t(2));
    if (nextn) tf.key("nextn_predict_layers", uint32_t(1));
    tf.w("token_embd.weight", {e, V}, 1.0f);
    norm(tf, "output_norm.weight", e);
    tf.w("output.weight", {e, V});
    for (uint32_t il = 0; il < n_all; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        norm(tf, p + "attn_norm.weight", e);
        tf.w(p + "attn_q.weight", {e, e});
        tf.w(p + "attn_k.weight", {e, kv});
        tf.w(p + "attn_v.weight", {e, kv});
        tf.w(p + "attn_output.weight", {e, e});
        norm(tf, p + "attn_q_norm.weight", hd);
        norm(tf, p + "attn_k_norm.weight", hd);
        // No ffn_norm is written in this file; the second norm of each layer goes by this name.
        norm(tf, p + "post_attention_norm.weight", e);
        if (il == 0) {
            ffn(tf, p, true);
            continue;
        }
        // Also reached by the next-token block, so that block has routed experts and its own
        // routing bias.
        ffn(tf, p, false);
        tf.w(p + "exp_probs_b.bias", {X}, 0.3f);
    }
    if (nextn) {
        const std::string p = "blk." + std::to_string(n_layer) + ".";
        // Unlike the deepseek2 block, this one has neither a token table nor a head of its own, so
        // the model's token_embd and output serve both graphs.
        tf.w(p + "nextn.eh_proj.weight", {2 * e, e});
        norm(tf, p + "nextn.enorm.weight", e);
        norm(tf, p + "nextn.hnorm.weight", e);
        norm(tf, p + "nextn.shared_head_norm.weight", e);
    }
    return tf;
}

}  // namespace

// glm4moe decodes alike in one batch, token by token and beside another
// sequence, with and without Q/K norms, shared experts and multi-section
// rotation, and its main graph and next-token block match NumPy.
TEST_F(ArchsDS, Glm4moeMatchesNumPy) {
    struct variant {
        const char* what;
        std::function<void(tiny_file&)> edit;
        // False leaves out the NumPy comparison; such a variant is only checked for agreeing with
        // itself across the ways of batching.
        bool reference;
    };
    // In the last row the sections 2 + 1 + 1 + 0 add up to 4, one for each rotated pair of an
    // 8-wide head.
    const std::vector<variant> cases = {
        {"Q/K norms, shared experts", [](tiny_file&) {}, true},
        {"no Q/K norms, no shared experts",
         [](tiny_file& t) {
             for (const char* n :
                  {"blk.0.attn_q_norm.weight", "blk.0.attn_k_norm.weight", "blk.1.attn_q_norm.weight",
                   "blk.1.attn_k_norm.weight", "blk.1.ffn_gate_shexp.weight", "blk.1.ffn_up_shexp.weight",
                   "blk.1.ffn_down_shexp.weight"}) {
                 t.weights.erase(n);
             }
             // The count goes to 0 together with the removed tensors. Layer 0 is dense and has no
             // shared expert to remove.
             t.key("expert_shared_count", uint32_t(0));
         },
         true},
        {"multi-section rotation",
         [](tiny_file& t) { t.key_arr("rope.dimension_sections", std::vector<int32_t>{2, 1, 1, 0}); }, false},
    };
    for (const variant& c : cases) {
        SCOPED_TRACE(c.what);
        tiny_file tf = glm4moe_file();
        c.edit(tf);
        model_ptr m = load(tf);
        ASSERT_NE(m, nullptr);
        for (bool flash : {false, true}) {
            expect_consistent(int32_t(V), [&](uint32_t n_seq) { return context(m.get(), flash, n_seq); },
                              flash ? 2e-2 : 2e-4);
        }
        if (!c.reference) continue;
        const std::vector<float> got = logits_of(m.get(), ids, ids.size(), params());
        graphtest::numpy np;
        tf.put(np);
        np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
        graphtest::expect_close(
            got,
            np.run(prelude() + "toks = toks.astype(int)\ny, _ = D.glm4moe(W, toks, 2, 4, 2, 8, 1e-6, 1, 2, True)\n",
                   {"y"})["y"],
            2e-4, 2e-3, "glm4moe");
    }
    // the next-token block, fed the main graph's h_nextn, one chunk and token by token
    for (bool own_head : {true, false}) {
        SCOPED_TRACE(own_head ? "head norm of the block" : "output norm of the model");
        tiny_file tf = glm4moe_file(2, true);
        // Without its own head norm the block falls back on the model's output_norm. The tensor is
        // missing from the reference's weights as well, so NumPy has to do the same.
        if (!own_head) tf.weights.erase("blk.2.nextn.shared_head_norm.weight");
        model_ptr m = load(tf, true);
        ASSERT_NE(m, nullptr);
        std::vector<float> hs;
        ASSERT_NO_FATAL_FAILURE(nextn_states(m.get(), ids, hs));
        context_ptr one = mtp_context(m.get()), step = mtp_context(m.get());
        ASSERT_NE(one, nullptr);
        ASSERT_NE(step, nullptr);
        const mtptest::mtp_out a = mtptest::run_mtp(one.get(), ids, hs, ids.size(), E, V);
        const mtptest::mtp_out s = mtptest::run_mtp(step.get(), ids, hs, 1, E, V);
        ASSERT_EQ(a.logits.size(), ids.size() * V);
        EXPECT_LT(max_abs_diff(a.logits, s.logits), 2e-4);
        graphtest::numpy np;
        tf.put(np);
        np.put("toks", std::vector<int32_t>(ids.begin(), ids.end()), {int64_t(ids.size())});
        np.put("hs", hs, {int64_t(ids.size()), int64_t(E)});
        // The first call recomputes the states of the main graph to check hs; the second runs
        // block 2 on the engine's hs, so the two comparisons stay independent.
        auto r = np.run(prelude() +
                            "toks = toks.astype(int)\n_, h_main = D.glm4moe(W, toks, 2, 4, 2, 8, 1e-6, 1, 2, True)\n"
                            "y, hh = D.glm4moe_nextn(W, 2, toks, hs, 4, 2, 8, 1e-6, 2, True)\n",
                        {"h_main", "y", "hh"});
        graphtest::expect_close(hs, r["h_main"], 2e-4, 2e-3, "main h_nextn");
        graphtest::expect_close(a.logits, r["y"], 2e-4, 2e-3, "next-token logits");
        graphtest::expect_close(a.h, r["hh"], 2e-4, 2e-3, "next-token h_nextn");
    }
}

// glm4moe's output, down and shared-down projections carry precision hint 15; the others none.
TEST_F(ArchsDS, Glm4moePrecisionHints) {
    model_ptr m = load(glm4moe_file());
    ASSERT_NE(m, nullptr);
    // Looks a tensor up by its address, using a pointer to the layer's member, and gives -1 if it
    // has no hint. A tensor the layer lacks could also give -1, so the checks for "no hint" below
    // pick tensors that exist in that layer.
    const auto hint = [&](const murel_layer& l, ovra_tensor* murel_layer::*w) {
        const auto it = m->precision_hints.find(l.*w);
        return it == m->precision_hints.end() ? -1 : it->second;
    };
    const murel_layer& dense = m->layers[0];
    const murel_layer& routed = m->layers[1];
    EXPECT_EQ(hint(dense, &murel_layer::wo), 15);
    EXPECT_EQ(hint(dense, &murel_layer::ffn_down), 15);
    EXPECT_EQ(hint(routed, &murel_layer::wo), 15);
    EXPECT_EQ(hint(routed, &murel_layer::ffn_down_shexp), 15);
    // The counterpart to the checks above: the up projection and the routed experts' down
    // projection have no entry, so the hint is not simply put on all tensors.
    EXPECT_EQ(hint(dense, &murel_layer::ffn_up), -1);
    EXPECT_EQ(hint(routed, &murel_layer::ffn_down_exps), -1);
}

// glm4moe refuses embedding rows without multi-section rotation, with the
// message, and decodes tokens afterwards; its load refusals.
TEST_F(ArchsDS, Glm4moeRefusals) {
    model_ptr m = load(glm4moe_file());
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    // A nonzero second argument gives the batch embedding rows of that width in place of token
    // ids, which is the input this test wants refused.
    murel_batch b = murel_batch_init(2, int32_t(E), 1);
    for (int i = 0; i < 2; i++) {
        // Row i starts at i * 32. The repeating pattern of 0 to 0.4 is arbitrary, as the batch is
        // refused whatever it holds.
        for (uint32_t j = 0; j < E; j++) b.embd[i * int32_t(E) + int32_t(j)] = 0.1f * float(j % 5);
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    // The init call only reserves room for two entries; this says how many are filled.
    b.n_tokens = 2;
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    EXPECT_TRUE(log.contains("This OKTO does not support multimodal. Please reconvert it."));
    // decode gives one row per token, not yet flattened, so the expected size is 7 and not 168.
    // The same context is used, which shows the refusal left it working.
    EXPECT_EQ(decode(c.get(), one_seq(ids), ids.size(), int32_t(V)).size(), ids.size());

    struct refusal_case {
        std::function<void(tiny_file&)> edit;
        const char* message;
    };
    const std::vector<refusal_case> cases = {
        {[](tiny_file& t) {
             // With both counts at 0 the generic check on used experts lets the file through to
             // the architecture's own rule, the one this message comes from.
             t.key("expert_count", uint32_t(0));
             t.key("expert_used_count", uint32_t(0));
         },
         "n_expert must be > 0 for GLM4_MOE MoE layers"},
        // the generic expert keys refuse this before the architecture's own check
        {[](tiny_file& t) { t.key("expert_used_count", uint32_t(0)); }, "invalid used-expert count 0"},
        {[](tiny_file& t) { t.key("attention.key_length", uint32_t(16)); },
         "n_embd_head == hparams.n_embd_head_k() does not hold (8, 16)"},
        {[](tiny_file& t) { t.key("attention.layer_norm_rms_epsilon", -0.5f); },
         "glm4moe.attention.layer_norm_rms_epsilon has invalid value"},
        {[](tiny_file& t) { t.key("attention.head_count_kv", uint32_t(0)); }, "has 4 heads and 0 KV heads"},
        {[](tiny_file& t) { t.key("expert_gating_func", uint32_t(7)); },
         "expert gating function must be 1 to 4, got 7"},
        {[](tiny_file& t) {
             // Three used experts against one kept group of two, now through this loader's keys.
             t.key("expert_group_count", uint32_t(2));
             t.key("expert_group_used_count", uint32_t(1));
             t.key("expert_used_count", uint32_t(3));
         },
         "1 kept groups of 2 experts hold fewer than the 3 experts used"},
        {[](tiny_file& t) { t.weights.erase("blk.1.exp_probs_b.bias"); }, "blk.1.exp_probs_b.bias"},
    };
    for (const refusal_case& rc : cases) {
        SCOPED_TRACE(rc.message);
        tiny_file tf = glm4moe_file();
        rc.edit(tf);
        const std::string got = refusal(tf);
        EXPECT_NE(got.find(rc.message), std::string::npos) << got;
    }
}

// The layer-count and vocabulary rules of deepseek2's keys: the default gating
// (sigmoid for 47 or 48 layers of a 154880-token vocabulary), the lite models
// (no query bottleneck key read) and the size label.
TEST_F(ArchsDS, Deepseek2KeyRulesByLayersAndVocabulary) {
    struct rule_case {
        uint32_t n_layer, n_vocab;
        int gating_key;  // -1: no key
        int32_t gating;
        bool lite;
        const char* label;
    };
    // Read in pairs. 48 layers give sigmoid with 154880 tokens but a lite model with 128256. A
    // stored gating of 0 counts as unset and still gets the default, while a stored 1 overrides it
    // for 47 layers. The label is "?B" for layer counts without one of their own.
    const std::vector<rule_case> cases = {
        {47, 154880, -1, 2, false, "30B.A3B"}, {48, 154880, 0, 2, false, "?B"},  {48, 128256, -1, 1, true, "?B"},
        {27, 24, -1, 1, true, "16B"},           {26, 24, -1, 1, true, "?B"},      {2, 24, -1, 1, false, "?B"},
        {47, 154880, 1, 1, false, "30B.A3B"},   {61, 24, 3, 3, false, "671B"},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_layer) + " layers, " + std::to_string(c.n_vocab) + " tokens");
        tiny_file tf = ds2_file();
        // The rules depend on keys alone. Dropping the tensors lets a two-layer file claim 61
        // layers or 154880 tokens without holding weights for them.
        tf.weights.clear();
        tf.key("block_count", c.n_layer);
        tf.key("vocab_size", c.n_vocab);
        // The test against -1 keeps a stored 0 apart from no key at all, and the table has a row
        // for that difference.
        if (c.gating_key >= 0) tf.key("expert_gating_func", uint32_t(c.gating_key));
        const std::string p = dir.file("keys" + std::to_string(n_files++) + ".okto");
        ASSERT_TRUE(tf.save(p));
        murel_model_params mp = murel_model_default_params();
        mp.load_mode = MUREL_LOAD_MODE_NONE;
        // The last argument is false, so the missing tensors are not asked for.
        modeltest::loaded_model lm = modeltest::load_model(p, mp, {}, false);
        EXPECT_EQ(lm.model->hparams.expert_gating_func, c.gating);
        // The file still carries a q_lora_rank of 12, so a 0 here shows that the lite rule skipped
        // the key and not that it was absent.
        EXPECT_EQ(lm.model->hparams.n_lora_q, c.lite ? 0u : uint32_t(Q_LAT));
        EXPECT_EQ(lm.model->type_name(), c.label);
    }
}

// Every next-token graph names its architecture when a head index past the
// blocks or a block without its projection cannot be built.
TEST_F(ArchsDS, MtpRefusalsNameTheArchitecture) {
    struct arch_case {
        const char* label;
        std::function<tiny_file()> file;
    };
    const std::vector<arch_case> archs = {
        {"DEEPSEEK32 MTP", [] { return sparse_file("deepseek32", 3, 2, true); }},
        {"GLM_DSA MTP", [] { return sparse_file("glm-dsa", 3, 2, true); }},
        {"GLM4_MOE MTP", [] { return glm4moe_file(2, true); }},
    };
    // Constant states are good enough, as the checks look at messages and at the number of logits.
    std::vector<float> hs(ids.size() * E, 0.5f);
    for (const arch_case& ac : archs) {
        SCOPED_TRACE(ac.label);
        {
            // The inner block frees this model and its context before the file without a
            // projection is loaded below.
            model_ptr m = load(ac.file(), true);
            ASSERT_NE(m, nullptr);
            context_ptr c = mtp_context(m.get());
            ASSERT_NE(c, nullptr);
            c->set_mtp_head(1);
            // Cleared after the context is created, so the message must come from the failing
            // decode.
            log.lines.clear();
            EXPECT_TRUE(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.empty());
            EXPECT_TRUE(log.contains(std::string(ac.label) + ": nextn_layer_offset 1 out of range"));
            c->set_mtp_head(0);
            EXPECT_EQ(mtptest::run_mtp(c.get(), ids, hs, ids.size(), E, V).logits.size(), ids.size() * V);
        }
        tiny_file tf = ac.file();
        // The file is built afresh and the projection of its block 2 removed. It still loads, and
        // the fault comes to light when the context is created.
        tf.weights.erase("blk.2.nextn.eh_proj.weight");
        model_ptr m = load(tf, true);
        ASSERT_NE(m, nullptr);
        log.lines.clear();
        EXPECT_EQ(mtp_context(m.get()), nullptr);
        EXPECT_TRUE(log.contains(std::string(ac.label) + ": MTP block missing nextn.eh_proj"));
    }
}
