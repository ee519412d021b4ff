// The Nemotron-H hybrids (main graph and next-token graph) and the ModernBERT
// encoder with its decision head against float64 NumPy forward passes of
// their definitions, over tiny files: logits, handed-on hidden states and
// scores, across micro-batch splits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_mq3_files.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "mtp_run_util.h"

using namespace mq3test;
using archsref::expect_rows_near;
using archsref::py_list;
using runtest::context_ptr;
using runtest::model_ptr;

namespace {

class ArchsMQ3Ref : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-mq3-ref"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f, bool mtp = false) { return runtest::load_file(dir, f, mtp); }

    // The NumPy values of `outs` after `code`, which sees W (the file's weights) and R (the reference).
    static std::vector<std::vector<double>> numpy(const arch_file& f, const std::string& code,
                                                  const std::vector<std::string>& outs) {
        numpy_ref::session py;
        std::ostringstream body;
        body << archsref::import_ref("archs_mq3_ref");
        archsref::put_weights(py, body, f, "W");
        body << code << "\n";
        std::vector<std::vector<double>> r;
        if (!py.run(body.str(), outs)) {
            ADD_FAILURE() << "the reference did not run";
            return r;
        }
        for (const std::string& o : outs) r.push_back(py.out(o));
        return r;
    }
};

// Layer 0 Mamba-2, layer 1 attention, layers 2 and 3 feed-forward; the scan's decay stays below 1.
arch_file nemotron(const char* arch) {
    arch_file f = make(arch);
    f.offsets["blk.0.ssm_a"] = -1.0f;
    return f;
}

// Experts of width `latent` behind the projections in and out of it, in every expert layer of [first, last].
void latent_experts(arch_file& f, uint32_t latent, uint32_t first, uint32_t last) {
    f.akey("moe_latent_size", latent);
    for (uint32_t i = first; i <= last; i++) {
        const std::string p = "blk." + std::to_string(i) + ".";
        const int64_t E = f.tensors.at(p + "ffn_up_exps.weight")[2], F = f.tensors.at(p + "ffn_up_exps.weight")[1];
        f.add(p + "ffn_latent_down.weight", {f.e, latent});
        f.add(p + "ffn_latent_up.weight", {latent, f.e});
        f.add(p + "ffn_up_exps.weight", {latent, F, E});
        f.add(p + "ffn_down_exps.weight", {F, latent, E});
    }
}

struct nemotron_case {
    const char* what;
    const char* arch;
    std::function<void(arch_file&)> edit;
    const char* eps;       // of every RMS norm
    const char* ref_args;  // further arguments of R.nemotron_h
};

}  // namespace

// The main graph against NumPy in one batch, token by token and in uneven
// micro-batches, with flash attention off and on: the scan and convolution
// carry their state, the attention layer its cache; dense and expert layers
// use the squared ReLU, the router a sigmoid over the full-width input, the
// selection bias only to choose, and the shared expert is added.
TEST_F(ArchsMQ3Ref, NemotronMatchesNumPy) {
    const std::vector<nemotron_case> cases = {
        {"dense", "nemotron_h", nullptr, "1e-5", ""},
        // Biases on the dense layers, a convolution bias, a tied head and the layer
        // norm epsilon standing in for the absent RMS one.
        {"dense, biases, tied head, one epsilon", "nemotron_h",
         [](arch_file& f) {
             f.add("blk.2.ffn_up.bias", {32});
             f.add("blk.2.ffn_down.bias", {f.e});
             f.add("blk.0.ssm_conv1d.bias", {64 + 2 * 2 * 8});
             f.drop("output.weight");
             f.akey("attention.layer_norm_epsilon", 0.05f);
         },
         "0.05", ""},
        {"experts", "nemotron_h_moe", nullptr, "1e-5", ""},
        {"experts, weights normalised and scaled", "nemotron_h_moe",
         [](arch_file& f) {
             f.key(f.a + ".expert_weights_norm", true);
             f.akey("expert_weights_scale", 2.5f);
         },
         "1e-5", "norm_w=True, scale=2.5"},
        // As wide as the model, the latent input fits the router: only the values tell them apart.
        {"latent experts as wide as the model", "nemotron_h_moe",
         [](arch_file& f) {
             latent_experts(f, 32, 2, 3);
             f.key(f.a + ".expert_weights_norm", true);
         },
         "1e-5", "norm_w=True"},
        // Latent experts; the router still reads the layer's full-width input.
        {"latent experts", "nemotron_h_moe", [](arch_file& f) { latent_experts(f, 16, 2, 3); }, "1e-5", ""},
        // Layer 3's router has three columns: the layer runs three experts.
        {"a layer with fewer experts", "nemotron_h_moe",
         [](arch_file& f) {
             f.add("blk.3.ffn_gate_inp.weight", {f.e, 3});
             f.add("blk.3.exp_probs_b.bias", {3});
             f.add("blk.3.ffn_up_exps.weight", {f.e, 16, 3});
             f.add("blk.3.ffn_down_exps.weight", {16, f.e, 3});
         },
         "1e-5", ""},
    };
    const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38};
    for (const nemotron_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = nemotron(c.arch);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        std::ostringstream call;
        call << "logits, _ = R.nemotron_h(W, " << py_list(ids) << ", 'maff', " << f.h << ", " << f.g << ", "
             << c.eps << ", (4, 64, 8, 4, 2), k=2" << (*c.ref_args ? ", " : "") << c.ref_args << ")";
        const auto want = numpy(f, call.str(), {"logits"});
        ASSERT_EQ(want.size(), 1u);
        const archsref::context_of contexts = [&](uint32_t n_seq, bool flash, uint32_t n_rs_seq) {
            murel_context_params p = runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32);
            p.n_rs_seq = n_rs_seq;
            return context_ptr(murel_init_from_model(m.get(), p));
        };
        ASSERT_NO_FATAL_FAILURE(archsref::expect_splits_match(contexts, ids, want[0], int32_t(f.V),
                                                              {{ids.size()}, {1}, {4, 3}}, 3e-4, true));
    }
}

namespace {

// The shared nemotron_h_moe file with a next-token block (layer 4), its first
// layer's decay set as the other reference files have it.
arch_file nemotron_mtp_ref() {
    arch_file f = mq3test::nemotron_mtp();
    f.offsets["blk.0.ssm_a"] = -1.0f;
    return f;
}

}  // namespace

// The next-token graph against NumPy over given hidden rows, in one batch and
// token by token: its logits and the state it hands on (a layer norm with the
// layer-norm epsilon, where the block's other norms are RMS norms); the expert
// step as in the main graph, its router reading the block's full-width state.
TEST_F(ArchsMQ3Ref, NemotronNextTokenGraphMatchesNumPy) {
    struct mtp_case {
        const char* what;
        std::function<void(arch_file&)> edit;
        const char* ref_args;  // of R.nemotron_mtp after the epsilons
    };
    const std::vector<mtp_case> cases = {
        {"experts", nullptr, "k=2"},
        {"latent experts as wide as the model, weights normalised and scaled, two epsilons",
         [](arch_file& f) {
             latent_experts(f, 32, 2, 4);
             f.key(f.a + ".expert_weights_norm", true);
             f.akey("expert_weights_scale", 1.5f);
             f.akey("attention.layer_norm_epsilon", 0.05f);
             f.akey("attention.layer_norm_rms_epsilon", 1e-5f);
         },
         "k=2, norm_w=True, scale=1.5"},
        {"latent experts, tied head", [](arch_file& f) {
             latent_experts(f, 16, 2, 4);
             f.drop("output.weight");
         },
         "k=2"},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    for (const mtp_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = nemotron_mtp_ref();
        if (c.edit) c.edit(f);
        model_ptr m = load(f, true);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->hparams.n_layer_nextn, 1u);
        std::vector<float> hs(toks.size() * f.e);
        for (size_t i = 0; i < hs.size(); i++) hs[i] = float(std::sin(0.37 * double(i) + 0.2));
        std::ostringstream call;
        call.precision(9);
        call << "hs = np.array([";
        for (float v : hs) call << v << ",";
        call << "]).reshape(" << toks.size() << ", " << f.e << ")\n"
             << "logits, h = R.nemotron_mtp(W, " << py_list(toks) << ", hs, 4, " << f.h << ", " << f.g << ", "
             << m->hparams.f_norm_rms_eps << ", " << m->hparams.f_norm_eps << ", " << c.ref_args << ")";
        const auto want = numpy(f, call.str(), {"logits", "h"});
        ASSERT_EQ(want.size(), 2u);
        for (size_t chunk : {toks.size(), size_t(1)}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
            p.ctx_type = 1;
            context_ptr ctx(murel_init_from_model(m.get(), p));
            ASSERT_NE(ctx, nullptr);
            ctx->set_embeddings_nextn(true, false);
            const mtptest::mtp_out got = mtptest::run_mtp(ctx.get(), toks, hs, chunk, f.e, f.V);
            ASSERT_EQ(got.logits.size(), toks.size() * f.V);
            ASSERT_NO_FATAL_FAILURE(expect_rows_near({got.logits}, want[0], got.logits.size(), 3e-4, "logits"));
            ASSERT_NO_FATAL_FAILURE(expect_rows_near({got.h}, want[1], got.h.size(), 3e-4, "handed-on state"));
        }
    }
}

namespace {

// A classifier of n labels, named in the file.
void labels(arch_file& f, int64_t n) {
    f.add("cls.output.weight", {f.e, n});
    f.add("cls.output.bias", {n});
    std::vector<std::string> names;
    for (int64_t i = 0; i < n; i++) names.push_back("label" + std::to_string(i));
    const std::string k = f.a + ".classifier.output_labels";
    f.keys[k] = [k, names](okto_writer::file& w) { w.set_arr(k, names); };
}

// Encodes the tokens as one sequence, every row an output.
int32_t encode(murel_context* c, const std::vector<murel_token>& toks, uint32_t n_vocab) {
    murel_batch_ext ext;
    ext.header.n_batch = murel_n_batch(c);
    ext.header.n_embd_inp = murel_get_model(c)->hparams.n_embd;
    ext.header.n_vocab = int32_t(n_vocab);
    for (size_t i = 0; i < toks.size(); i++) {
        murel_batch_ext_entry e;
        e.token = toks[i];
        e.pos[0] = murel_pos(i);
        e.seq_ids = {0};
        e.output = true;
        ext.entries.push_back(e);
    }
    return murel_process(c, 0, &ext);
}

// The first n rows of `width` values of the last encode's embeddings.
archsref::rows embd_rows(murel_context* c, size_t n, size_t width) {
    archsref::rows out;
    if (c->embd.data == nullptr) return out;
    for (size_t i = 0; i < n; i++) out.emplace_back(c->embd.data + i * width, c->embd.data + (i + 1) * width);
    return out;
}

struct bert_case {
    const char* what;
    uint32_t n_layer;
    std::function<void(arch_file&)> edit;
    const char* ref_args;  // of R.modern_bert after the layer and head counts
    size_t width;          // of an output row
};

}  // namespace

// The encoder and its decision head against NumPy: bias-free layer norms,
// NeoX rotation with the global or the windowed base, the symmetric window on
// windowed layers, the gated feed-forward of the activation the file names,
// attention over the whole sequence; the head's three passes give 3 x labels scores a row,
// question type 0 first.
TEST_F(ArchsMQ3Ref, ModernBertMatchesNumPy) {
    auto windowed = [](arch_file& f) {
        f.akey("attention.sliding_window", uint32_t(4));
        f.akey("rope.freq_base", 1000.0f);
        f.akey("rope.freq_base_swa", 50.0f);
    };
    const std::vector<bert_case> cases = {
        {"windowed layers 1 and 2", 3, windowed, "window=4, swa=[0, 1, 1], base=1000.0, base_swa=50.0", 32},
        {"tanh GeGLU, no first attention norm, period 2", 3,
         [&](arch_file& f) {
             windowed(f);
             f.akey("attention.sliding_window_pattern", uint32_t(2));
             f.akey("hidden_activation", std::string("gelu_new"));
             f.drop("blk.0.attn_norm.weight");
         },
         "act='gelu_tanh', window=4, swa=[0, 1, 0], base=1000.0, base_swa=50.0", 32},
        {"SwiGLU", 2, [](arch_file& f) { f.akey("hidden_activation", std::string("silu")); }, "act='silu'", 32},
        {"decision head, one label", 3, [](arch_file& f) { add_decision_blocks(f, 1); }, "n_decision=1", 3},
        // One encoder layer, windowed; the decision layers attend globally.
        {"decision head of two blocks, two labels", 3,
         [&](arch_file& f) {
             windowed(f);
             f.akey("attention.sliding_window_pattern", uint32_t(0));
             add_decision_blocks(f, 2);
             labels(f, 2);
         },
         "n_decision=2, window=4, swa=[1, 0, 0], base=1000.0, base_swa=50.0", 6},
        {"decision head, three labels", 3,
         [&](arch_file& f) {
             add_decision_blocks(f, 1);
             labels(f, 3);
         },
         "n_decision=1", 9},
    };
    const std::vector<murel_token> toks = {4, 9, 1, 33, 12, 27, 6};
    for (const bert_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make("modern-bert", c.n_layer);
        f.key(f.a + ".attention.causal", false);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        std::ostringstream call;
        call << "out = R.modern_bert(W, " << py_list(toks) << ", " << f.L << ", " << f.h << ", 1e-5"
             << (*c.ref_args ? ", " : "") << c.ref_args << ")";
        const auto want = numpy(f, call.str(), {"out"});
        ASSERT_EQ(want.size(), 1u);
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.embeddings = true;
        p.pooling_type = 0;  // one row a token
        context_ptr ctx(murel_init_from_model(m.get(), p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(encode(ctx.get(), toks, f.V), 0);
        ASSERT_NO_FATAL_FAILURE(
            expect_rows_near(embd_rows(ctx.get(), toks.size(), c.width), want[0], c.width, 3e-4, "embeddings"));
    }
}

// Without decision blocks the scorer tensors make the ranking head of the
// encoder: per sequence, the mean row (the first with the file's pooling
// type 2) through the dense layer, the classifier activation (the erf GELU
// unless the file names one), the classifier norm and one score a label.
TEST_F(ArchsMQ3Ref, ModernBertRankingHeadMatchesNumPy) {
    struct rank_case {
        const char* what;
        int64_t n_labels;
        std::function<void(arch_file&)> edit;
        const char* ref_args;  // of R.classifier after the epsilon
    };
    const std::vector<rank_case> cases = {
        {"mean rows, three labels", 3, nullptr, ""},
        {"first row, tanh, two labels", 2,
         [](arch_file& f) {
             f.akey("classifier.pooling_type", uint32_t(2));
             f.akey("classifier.activation", std::string("tanh"));
         },
         "act='tanh', pool='first'"},
    };
    const std::vector<murel_token> toks = {4, 9, 1, 33, 12, 27, 6};
    for (const rank_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make("modern-bert", 2);
        f.key(f.a + ".attention.causal", false);
        f.add("cls.weight", {f.e, f.e});
        f.add("cls.norm.weight", {f.e});
        labels(f, c.n_labels);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        std::ostringstream call;
        call << "enc = R.modern_bert(W, " << py_list(toks) << ", " << f.L << ", " << f.h << ", 1e-5)\n"
             << "out = R.classifier(W, enc, 1e-5" << (*c.ref_args ? ", " : "") << c.ref_args << ")";
        const auto want = numpy(f, call.str(), {"out"});
        ASSERT_EQ(want.size(), 1u);
        murel_context_params p = runtest::ctx_params(false, 1, 16, OVRA_TYPE_F32);
        p.embeddings = true;
        p.pooling_type = 4;  // rank
        context_ptr ctx(murel_init_from_model(m.get(), p));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(encode(ctx.get(), toks, f.V), 0);
        ASSERT_EQ(ctx->embd_seq[0].size(), size_t(c.n_labels));
        ASSERT_NO_FATAL_FAILURE(expect_rows_near({ctx->embd_seq[0]}, want[0], size_t(c.n_labels), 3e-4, "scores"));
    }
}
