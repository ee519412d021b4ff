// Forward graphs of the short-convolution decoders through the library's
// entry points: the rolling convolution state across micro-batches (one
// batch, token by token, uneven splits, interleaved sequences, rollback)
// against NumPy, the decision model's masks and scores, and the load-time
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_lfm_files.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-graph-context.h"
#include "murel-model.h"

using namespace lfmtest;
using runtest::context_ptr;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::tok;

namespace {

using archsref::expect_rows_near;
using archsref::py_list;
using archsref::rows;

class ArchsLfm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-lfm"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    std::string refusal(const arch_file& f) { return archsref::full_load_refusal(dir, f); }
    static context_ptr context(murel_model* m, uint32_t n_seq = 1, bool flash = false, uint32_t n_rs_seq = 0,
                               bool embeddings = false) {
        murel_context_params p = runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
        p.n_rs_seq = n_rs_seq;
        p.embeddings = embeddings;
        return context_ptr(murel_init_from_model(m, p));
    }
    static archsref::context_of contexts(murel_model* m) {
        return [m](uint32_t n_seq, bool flash, uint32_t n_rs_seq) { return context(m, n_seq, flash, n_rs_seq); };
    }
    static rows decode(murel_context* c, const std::vector<tok>& toks, const std::vector<size_t>& splits,
                       int32_t n_vocab) {
        return archsref::decode_splits(c, toks, splits, n_vocab);
    }
    // The NumPy expression `call` of W (the file's weights) and the other names set by `prelude`.
    static std::vector<double> numpy(const arch_file& f, const std::string& prelude, const std::string& call) {
        numpy_ref::session py;
        std::ostringstream body;
        body << archsref::import_ref("archs_lfm_ref");
        archsref::put_weights(py, body, f, "W");
        body << "" << prelude << "\nout = " << call << "\n";
        EXPECT_TRUE(py.run(body.str(), {"out"}));
        return py.out("out");
    }
};

struct file_case {
    const char* what;
    const char* arch;
    std::function<void(arch_file&)> edit;
    const char* ref_args;  // of R.lfm2 after W and the tokens
};

const std::vector<file_case>& decoder_cases() {
    static const std::vector<file_case> cases = {
        {"lfm2", "lfm2", nullptr, ""},
        {"lfm2 with a window of 3", "lfm2", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(3)); },
         "n_swa=3"},
        {"lfm2moe", "lfm2moe", nullptr, "n_used=2"},
        // a kernel of 4 keeps three columns of state
        {"lfm2 with kernel 4", "lfm2",
         [](arch_file& f) {
             f.akey("shortconv.l_cache", uint32_t(4));
             f.blk("shortconv.conv.weight", {4, f.e});
             f.drop("blk.1.shortconv.conv.weight");
         },
         "L=4"},
        {"lfm3", "lfm3", nullptr, ""},
        {"lfm3 without post-norms", "lfm3",
         [](arch_file& f) {
             f.drop_blk("post_attention_norm.weight");
             f.drop_blk("post_ffw_norm.weight");
         },
         ""},
    };
    return cases;
}

}  // namespace

// Each decoder against NumPy in one batch, token by token and in uneven
// micro-batches (the convolution continues from the stored last inputs),
// with and without flash attention; the logits are finite and follow the input.
TEST_F(ArchsLfm, DecodersMatchNumPyAcrossMicroBatches) {
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    for (const file_case& c : decoder_cases()) {
        SCOPED_TRACE(c.what);
        arch_file f = make(c.arch);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::string fn = c.arch == std::string("lfm3") ? "R.lfm3(W, " : "R.lfm2(W, ";
        const std::vector<double> want =
            numpy(f, "", fn + py_list(ids) + (*c.ref_args ? ", " : "") + c.ref_args + ")");
        ASSERT_NO_FATAL_FAILURE(archsref::expect_splits_match(contexts(m.get()), ids, want, int32_t(f.V),
                                                              {{ids.size()}, {1}, {4, 3}, {2, 5}, {3, 1}}, 5e-4, true));
    }
}

// Two sequences whose tokens alternate in the batches keep apart states and
// caches: each gets what it gets alone, over two calls of uneven length.
TEST_F(ArchsLfm, InterleavedSequencesDecodeAsAlone) {
    for (const file_case& c : decoder_cases()) {
        SCOPED_TRACE(c.what);
        arch_file f = make(c.arch);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        ASSERT_NO_FATAL_FAILURE(archsref::expect_interleaved_as_alone(contexts(m.get()), int32_t(f.V)));
    }
}

// With rollback slots, a draft of three tokens of which one is taken back
// continues exactly as a direct decode of the kept tokens.
TEST_F(ArchsLfm, RollbackContinuesFromTheKeptTokens) {
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38, 23};
    for (const char* arch : {"lfm2", "lfm2moe", "lfm3"}) {
        SCOPED_TRACE(arch);
        model_ptr m = load(make(arch));
        ASSERT_NE(m, nullptr);
        const int32_t V = 40;
        ASSERT_NO_FATAL_FAILURE(archsref::expect_rollback_continues(contexts(m.get()), V));
        const std::vector<tok> all = runtest::one_seq(ids);
        // without rollback slots the convolution state cannot be taken back
        context_ptr plain = context(m.get());
        ASSERT_EQ(decode(plain.get(), all, {8}, V).size(), 8u);
        EXPECT_FALSE(murel_memory_seq_rm(murel_get_memory(plain.get()), 0, 7, -1));
    }
}

// Sizes by the first feed-forward width or the layer count; the window picks
// the cache pair; a context returning embeddings gets no logits.
TEST_F(ArchsLfm, ModelTypesWindowAndEmbeddings) {
    {
        arch_file f = make("lfm2");
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.swa_type, MUREL_SWA_TYPE_NONE);
        EXPECT_STREQ(llm_type_name(m->type), "?B");
        context_ptr c = context(m.get(), 1, false, 0, true);
        ASSERT_NE(c, nullptr);
        murel_batch b = runtest::tok_batch(runtest::one_seq({3, 4}), 0, 2, true);
        EXPECT_EQ(murel_decode(c.get(), b), 0);
        murel_batch_free(b);
        ASSERT_NE(c->embd.data, nullptr);
        for (size_t i = 0; i < 2 * f.e; i++) EXPECT_TRUE(std::isfinite(c->embd.data[i]));
    }
    {
        arch_file f = make("lfm2");
        f.akey("attention.sliding_window", uint32_t(4096));
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.swa_type, MUREL_SWA_TYPE_STANDARD);
        EXPECT_TRUE(m->hparams.is_swa(1));
        EXPECT_FALSE(m->hparams.is_swa(0));
        // every layer rotates with the context's base
        murel_cparams cp;
        cp.rope_freq_base = 1234.0f;
        cp.rope_freq_scale = 0.5f;
        EXPECT_EQ(m->get_rope_params(cp, 1).freq_base, 1234.0f);
    }
    {
        arch_file f = make("lfm2moe");
        f.akey("block_count", uint32_t(24));
        std::vector<uint32_t> kv(24, 0);
        kv[1] = f.g;
        f.akey_arr("attention.head_count_kv", kv);
        for (uint32_t i = 3; i < 24; i++) {
            const std::string p = "blk." + std::to_string(i) + ".";
            for (const auto& t : std::vector<std::string>{
                     "attn_norm.weight", "ffn_norm.weight", "shortconv.conv.weight", "shortconv.in_proj.weight",
                     "shortconv.out_proj.weight", "ffn_gate_inp.weight", "exp_probs_b.bias", "ffn_gate_exps.weight",
                     "ffn_up_exps.weight", "ffn_down_exps.weight"}) {
                f.add(p + t, f.tensors.at("blk.2." + t));
            }
        }
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr) << refusal(f);
        EXPECT_STREQ(llm_type_name(m->type), "8B.A1B");
    }
}

namespace {

// One row of a decision request: a token, or an embedding row (media) when id < 0.
struct entry {
    murel_seq_id seq;
    murel_pos pos;
    murel_token id;
    bool output = true;
};

// The embedding row a media entry carries: deterministic, of unit scale.
std::vector<float> media_row(size_t i, size_t n) {
    std::vector<float> v(n);
    for (size_t j = 0; j < n; j++) v[j] = std::sin(0.7f * float(i) + 0.31f * float(j));
    return v;
}

// The scores of the output rows, in entry order; empty when the request fails.
rows score(murel_context* c, const std::vector<entry>& es, size_t n_embd) {
    murel_batch_ext* b = murel_batch_ext_init(c);
    size_t n_out = 0;
    for (size_t i = 0; i < es.size(); i++) {
        const std::vector<float> row = media_row(i, n_embd);
        const int32_t k = es[i].id >= 0 ? murel_batch_ext_add_token(b, es[i].seq, es[i].id)
                                         : murel_batch_ext_add_embd(b, es[i].seq, row.data(), 1, n_embd);
        EXPECT_GE(k, 0);
        murel_batch_ext_set_pos(b, k, &es[i].pos);
        murel_batch_ext_set_output(b, k, es[i].output);
        n_out += es[i].output;
    }
    const int32_t r = murel_process(c, 0, b);
    murel_batch_ext_free(b);
    if (r != 0 || c->embd.data == nullptr) return {};
    rows out;
    for (size_t i = 0; i < n_out; i++) out.emplace_back(c->embd.data + 3 * i, c->embd.data + 3 * i + 3);
    return out;
}

// The NumPy call of the decision model over the entries.
std::string decision_call(const std::vector<entry>& es, size_t n_embd) {
    std::ostringstream s, x, seq, pos, media, out;
    for (size_t i = 0; i < es.size(); i++) {
        if (es[i].id >= 0) {
            x << "W['token_embd.weight'][" << es[i].id << "],";
        } else {
            x << "np.array([";
            for (float v : media_row(i, n_embd)) x << v << ",";
            x << "]),";
        }
        seq << es[i].seq << ",";
        pos << es[i].pos << ",";
        media << (es[i].id < 0 ? "True" : "False") << ",";
        if (es[i].output) out << i << ",";
    }
    s << "R.lfm2_decision(W, np.array([" << x.str() << "]), [" << seq.str() << "], [" << pos.str() << "], ["
      << media.str() << "], [" << out.str() << "])";
    return s.str();
}

}  // namespace

// The decision model against NumPy: media rows 3 to 5 inside text rows of
// one sequence (the kinds' masks and the neighbour masks) and two sequences
// in one batch (no attention or convolution across them); flash attention alike.
TEST_F(ArchsLfm, DecisionModelMatchesNumPy) {
    arch_file f = make("lfm2_decision");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    ASSERT_EQ(m->hparams.n_embd_out(), 3u);
    const std::vector<murel_token> text = {3, 17, 5, 29, 11, 2, 38, 23, 9};
    struct req {
        const char* what;
        std::vector<entry> es;
    };
    std::vector<req> reqs;
    {
        req r{"media rows 3 to 5", {}};
        for (int i = 0; i < 9; i++) r.es.push_back({0, i, i >= 3 && i <= 5 ? -1 : text[size_t(i)]});
        reqs.push_back(r);
    }
    {
        req r{"two sequences", {}};
        for (int i = 0; i < 5; i++) r.es.push_back({0, i, text[size_t(i)]});
        for (int i = 0; i < 4; i++) r.es.push_back({1, i, i == 1 ? -1 : text[size_t(8 - i)]});
        reqs.push_back(r);
    }
    for (const req& r : reqs) {
        SCOPED_TRACE(r.what);
        const std::vector<double> want = numpy(f, "", decision_call(r.es, f.e));
        for (bool flash : {false, true}) {
            murel_context_params p = runtest::ctx_params(flash, 2, 16, OVRA_TYPE_F32);
            p.embeddings = true;
            p.pooling_type = 0;
            context_ptr c(murel_init_from_model(m.get(), p));
            ASSERT_NE(c, nullptr);
            const rows got = score(c.get(), r.es, f.e);
            expect_rows_near(got, want, 3, flash ? 1e-2 : 5e-4, flash ? "flash" : "no flash");
        }
    }
    // Each sequence of the two-sequence request alone gives the same scores.
    murel_context_params p = runtest::ctx_params(false, 2, 16, OVRA_TYPE_F32);
    p.embeddings = true;
    p.pooling_type = 0;
    context_ptr c(murel_init_from_model(m.get(), p));
    const std::vector<entry>& both = reqs[1].es;
    const rows joint = score(c.get(), both, f.e);
    ASSERT_EQ(joint.size(), 9u);
    const rows first = score(c.get(), std::vector<entry>(both.begin(), both.begin() + 5), f.e);
    ASSERT_EQ(first.size(), 5u);
    for (size_t i = 0; i < 5; i++) EXPECT_LT(max_abs_diff(joint[i], first[i]), 1e-4) << i;
}

// The three scores of every row pool like any embedding: their mean, the
// first row or the last; rank pooling, which would apply the classifier the
// head has applied already, is refused when the context is created.
TEST_F(ArchsLfm, DecisionScoresPoolAndRankPoolingIsRefused) {
    const arch_file f = make("lfm2_decision");
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11};
    auto context_with = [&](murel_pooling_kind pooling) {
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.embeddings = true;
        p.pooling_type = pooling;
        return context_ptr(murel_init_from_model(m.get(), p));
    };
    auto run = [&](murel_context* c) {
        murel_batch b = runtest::tok_batch(runtest::one_seq(toks), 0, toks.size(), true);
        const int32_t r = murel_decode(c, b);
        murel_batch_free(b);
        return r;
    };
    context_ptr plain = context_with(MUREL_POOLING_NONE);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(run(plain.get()), 0);
    const size_t n = toks.size();
    std::vector<std::vector<float>> r(n);
    for (size_t i = 0; i < n; i++) r[i].assign(plain->embd.data + 3 * i, plain->embd.data + 3 * i + 3);
    std::vector<float> mean(3, 0.0f);
    for (size_t j = 0; j < 3; j++) {
        for (size_t i = 0; i < n; i++) mean[j] += r[i][j] / float(n);
    }
    const struct {
        murel_pooling_kind type;
        std::vector<float> want;
    } pooled[] = {{MUREL_POOLING_MEAN, mean}, {MUREL_POOLING_CLS, r[0]}, {MUREL_POOLING_LAST, r[n - 1]}};
    for (const auto& k : pooled) {
        SCOPED_TRACE(int(k.type));
        context_ptr c = context_with(k.type);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(run(c.get()), 0);
        ASSERT_EQ(c->embd_seq.count(0), 1u);
        const std::vector<float>& got = c->embd_seq[0];
        ASSERT_EQ(got.size(), 3u);
        for (size_t j = 0; j < 3; j++) EXPECT_NEAR(got[j], k.want[j], 1e-5) << j;
    }
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    EXPECT_EQ(context_with(MUREL_POOLING_RANK), nullptr);
    EXPECT_TRUE(log.contains("decision head: rank pooling does not apply to decision scores"));
}

// Files the graphs cannot compute with fail to load with the condition
// they break, and no model is created.
TEST_F(ArchsLfm, UnusableFilesAreRefused) {
    struct refusal_case {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    auto kernel = [](uint32_t L) {
        return [L](arch_file& f) {
            f.akey("shortconv.l_cache", L);
            for (const char* b : {"blk.0.", "blk.2."}) f.add(std::string(b) + "shortconv.conv.weight", {L, f.e});
        };
    };
    const std::vector<refusal_case> cases = {
        {"lfm2", kernel(1), "hparams.n_shortconv_l_cache > 1"},
        {"lfm2", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"lfm2", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", NAN); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"lfm2",
         [&](arch_file& f) {
             kernel(4)(f);
             f.akey("attention.causal", false);
         },
         "a model that is not causal needs an odd shortconv.l_cache, got 4"},
        {"lfm2", [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "hparams.n_embd_v_gqa(il) == hparams.n_embd_k_gqa(il)"},
        {"lfm2",
         [](arch_file& f) {
             f.akey("attention.key_length", uint32_t(4));
             f.akey("attention.value_length", uint32_t(4));
         },
         "layer 1: 4 heads of 4 do not make the width 32"},
        {"lfm2moe",
         [](arch_file& f) {
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         },
         "n_expert && n_expert_used"},
        {"lfm2moe", [](arch_file& f) { f.akey("expert_used_count", uint32_t(5)); }, "invalid used-expert count 5"},
        {"lfm2moe", [](arch_file& f) { f.akey("expert_gating_func", int32_t(0)); },
         "expert gating function must be 1 to 4, got 0"},
        {"lfm2moe", [](arch_file& f) { f.keys.erase("lfm2moe.expert_gating_func"); }, "lfm2moe.expert_gating_func"},
        {"lfm2_decision",
         [](arch_file& f) {
             f.akey("shortconv.l_cache", uint32_t(5));
             f.add("blk.0.shortconv.conv.weight", {5, f.e});
         },
         "hparams.n_shortconv_l_cache == 3"},
        {"lfm2_decision", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(4)); },
         "a decision model cannot have sliding-window attention layers"},
        {"lfm2_decision", [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{0, 2, 2}); },
         "decision layer 2: 4 heads over 2 KV heads of 8 do not fill the width 32"},
        {"lfm2_decision", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); },
         "the decision head's layer norm epsilon must be a positive number"},
        {"lfm2_decision", [](arch_file& f) { f.akey("decision.block_count", uint32_t(3)); }, "invalid decision head"},
        {"lfm2_decision", [](arch_file& f) { f.akey("attention.causal", true); }, "invalid decision head"},
        {"lfm2_decision", [](arch_file& f) { f.key("tokenizer.ovra.token_type_count", uint32_t(2)); },
         "decision model must have one token type per question type"},
        {"lfm2_decision", [](arch_file& f) { f.add("dense_2.weight", {f.e, 3}); },
         "lfm2: a decision model's scores take no dense output projection (dense_2)"},
        {"lfm3", [](arch_file& f) { f.akey("shortconv.l_cache", uint32_t(1)); }, "hparams.n_shortconv_l_cache > 1"},
        {"lfm3", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "a sliding window of 0 tokens"},
        {"lfm3", [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1}); },
         "holds 2 entries for 3 layers"},
        {"lfm3", [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0, 0}); },
         "LFM3 requires sliding window attention layers"},
        {"lfm3", [](arch_file& f) { f.keys.erase("lfm3.rope.freq_base_swa"); }, "lfm3.rope.freq_base_swa"},
        {"lfm3", [](arch_file& f) { f.drop("blk.1.post_ffw_norm.weight"); },
         "LFM3 requires both post norms or neither"},
        {"lfm3", [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "LFM3 requires equal key and value sizes"},
        {"lfm3", [](arch_file& f) { f.drop("rope_freqs.weight"); }, "rope_freqs.weight"},
        {"lfm3", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
    };
    for (const refusal_case& c : cases) {
        arch_file f = make(c.arch);
        c.edit(f);
        const std::string got = refusal(f);
        EXPECT_NE(got.find(c.message), std::string::npos) << c.arch << ": " << (got.empty() ? "loaded" : got);
    }
}

// The bidirectional lfm3 keeps no memory: full layers see the whole
// sequence, window layers their causal window, and the convolution only
// earlier rows of the token's own sequence. Against NumPy, and two sequences
// in one batch give what each gives alone.
TEST_F(ArchsLfm, NonCausalLfm3MatchesNumPyAndKeepsSequencesApart) {
    arch_file f = make("lfm3");
    f.akey("attention.causal", false);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    const int32_t V = int32_t(f.V);
    const std::vector<murel_token> a = {3, 17, 5, 29, 11, 2}, b = {30, 8, 1, 36, 14};
    rows alone[2];
    for (int s = 0; s < 2; s++) {
        const std::vector<murel_token>& ids = s == 0 ? a : b;
        const std::vector<double> want = numpy(f, "", "R.lfm3(W, " + py_list(ids) + ", causal=False)");
        for (bool flash : {false, true}) {
            context_ptr c = context(m.get(), 2, flash);
            ASSERT_NE(c, nullptr);
            const rows got = runtest::decode(c.get(), runtest::one_seq(ids), ids.size(), V);
            expect_rows_near(got, want, size_t(V), flash ? 2e-2 : 5e-4, flash ? "flash" : "no flash");
            if (!flash) alone[s] = got;
        }
    }
    std::vector<tok> both = runtest::one_seq(a, 0);
    for (const tok& t : runtest::one_seq(b, 1)) both.push_back(t);
    context_ptr c = context(m.get(), 2);
    const rows got = runtest::decode(c.get(), both, both.size(), V);
    ASSERT_EQ(got.size(), 11u);
    for (size_t i = 0; i < 11; i++) {
        EXPECT_LT(max_abs_diff(got[i], i < 6 ? alone[0][i] : alone[1][i - 6]), 2e-3) << "row " << i;
    }
}

// An lfm2 file that is not causal and has no decision head keeps its memory
// and convolves centred on each position (zeros past the batch's end);
// attention sees the whole sequence. Against NumPy, and two sequences in one
// batch give what each gives alone.
TEST_F(ArchsLfm, NonCausalLfm2ConvolvesCentred) {
    arch_file f = make("lfm2");
    f.akey("attention.causal", false);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr) << refusal(f);
    const std::vector<murel_token> a = {3, 17, 5, 29, 11, 2}, b = {30, 8, 1, 36, 14};
    rows alone[2];
    for (int s = 0; s < 2; s++) {
        const std::vector<murel_token>& ids = s == 0 ? a : b;
        const std::vector<double> want = numpy(f, "", "R.lfm2(W, " + py_list(ids) + ", causal=False)");
        context_ptr c = context(m.get(), 2);
        ASSERT_NE(c, nullptr);
        alone[s] = runtest::decode(c.get(), runtest::one_seq(ids), ids.size(), int32_t(f.V));
        expect_rows_near(alone[s], want, f.V, 5e-4, "sequence " + std::to_string(s));
    }
    std::vector<tok> both = runtest::one_seq(a, 0);
    for (const tok& t : runtest::one_seq(b, 1)) both.push_back(t);
    context_ptr c = context(m.get(), 2);
    const rows got = runtest::decode(c.get(), both, both.size(), int32_t(f.V));
    ASSERT_EQ(got.size(), 11u);
    for (size_t i = 0; i < 11; i++) {
        EXPECT_LT(max_abs_diff(got[i], i < 6 ? alone[0][i] : alone[1][i - 6]), 2e-3) << "row " << i;
    }
}
