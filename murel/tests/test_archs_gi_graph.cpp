// Forward graphs of the Granite family, grok, grovemoe, hunyuan, internlm2
// and the hierarchical recurrent decoder through the library's entry points:
// one batch decodes as token by token and as two sequences side by side do,
// the logits are finite and follow the input; the Granite scales, grok's and
// grovemoe's experts against NumPy; the load-time refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_gi_files.h"
#include "decode_run_util.h"
#include "graph_test_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"

using namespace gitest;
using runtest::context_ptr;
using runtest::max_abs_diff;
using runtest::model_ptr;
using runtest::one_seq;
using runtest::tok_batch;

namespace {

using rows = std::vector<std::vector<float>>;

class ArchsGIGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-gi-graph"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    // The load's error message, empty when the file loads.
    std::string refusal(const arch_file& f) {
        const std::string path = dir.file("r.okto");
        EXPECT_TRUE(f.save(path));
        try {
            modeltest::load_model(path, murel_model_default_params());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    static context_ptr context(murel_model* m, uint32_t n_seq = 1, bool flash = false) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = n_seq == 1 ? 64 : 512;  // a sequence of its own needs 256 cells
        p.n_batch = 16;
        p.n_ubatch = 16;
        p.n_seq_max = n_seq;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        return context_ptr(murel_init_from_model(m, p));
    }

    // One decode call over the given sequences, positions from `first`; the
    // logits of every token, sequence after sequence.
    static rows decode_seqs(murel_context* c, const std::vector<std::vector<murel_token>>& seqs, size_t first,
                            size_t n, int32_t n_vocab) {
        rows out;
        std::vector<runtest::tok> toks;
        for (size_t s = 0; s < seqs.size(); s++) {
            for (size_t i = 0; i < n; i++) toks.push_back({seqs[s][first + i], murel_pos(first + i), murel_seq_id(s)});
        }
        murel_batch b = tok_batch(toks, 0, toks.size(), true);
        const int32_t r = murel_decode(c, b);
        murel_batch_free(b);
        EXPECT_EQ(r, 0);
        if (r != 0) return out;
        for (int32_t j = 0; j < int32_t(n * seqs.size()); j++) {
            const float* l = murel_get_logits_ith(c, j);
            EXPECT_NE(l, nullptr);
            if (!l) return {};
            out.emplace_back(l, l + n_vocab);
        }
        return out;
    }
    // Logits of every token of one sequence, `chunk` tokens a call.
    static rows decode(murel_context* c, const std::vector<murel_token>& toks, size_t chunk, int32_t n_vocab) {
        rows out;
        for (size_t at = 0; at < toks.size(); at += chunk) {
            const rows r = decode_seqs(c, {toks}, at, std::min(chunk, toks.size() - at), n_vocab);
            if (r.empty()) return out;
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }

    // Every token's logits of the file's model against the NumPy expression
    // `call` (a function of W and the token array), in one batch and token by token.
    void expect_matches_numpy(const arch_file& f, const std::vector<murel_token>& toks, const std::string& call) {
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::ostringstream body;
        body << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR
             << "/murel/tests')\nimport archs_gi_ref as R\n"
             << "W = {";
        int i = 0;
        for (const auto& t : f.values()) {
            std::vector<double> v(t.second.begin(), t.second.end());
            std::vector<int64_t> shape(f.tensors.at(t.first).rbegin(), f.tensors.at(t.first).rend());
            const std::string name = "t" + std::to_string(i++);
            py.put(name, v, shape);
            body << "'" << t.first << "': " << name << ", ";
        }
        body << "}\ntoks = np.array([";
        for (murel_token t : toks) body << t << ",";
        body << "])\nlogits = " << call << "\n";
        ASSERT_TRUE(py.run(body.str(), {"logits"}));
        const std::vector<double>& want = py.out("logits");
        for (size_t chunk : {toks.size(), size_t(1)}) {
            context_ptr ctx = context(m.get());
            ASSERT_NE(ctx, nullptr);
            const rows got = decode(ctx.get(), toks, chunk, int32_t(f.V));
            ASSERT_EQ(got.size() * f.V, want.size());
            for (size_t t = 0; t < got.size(); t++) {
                for (size_t v = 0; v < f.V; v++) {
                    const double w = want[t * f.V + v];
                    ASSERT_NEAR(got[t][v], w, 5e-4 + 5e-4 * std::fabs(w)) << "chunk " << chunk << " token " << t;
                }
            }
        }
    }
};

constexpr const char* kInklingDims = "inkling2: invalid dimensions, vocabulary, or layer pattern";

struct graph_case {
    const char* arch;
    std::function<void(arch_file&)> edit;
};

}  // namespace

// One batch gives what single-token decodes give (every layer's keys and
// values are cached), two sequences in one batch give what each gives alone,
// and the logits are finite and follow the input; flash attention gives the
// same logits, and a batch that asks for no outputs decodes.
TEST_F(ArchsGIGraph, BatchTokenByTokenAndTwoSequencesAgree) {
    const std::vector<graph_case> cases = {
        {"granite", nullptr},
        // No rotary embedding anywhere, no position input.
        {"granite", [](arch_file& f) { f.key("granite.rope.scaling.finetuned", false); }},
        // Deepstack blocks are zero for token input: the layer adds nothing.
        {"granite", [](arch_file& f) { f.akey_arr("deepstack_mapping", std::vector<int32_t>{-1, 1}); }},
        {"granitemoe", nullptr},
        {"graniteswitch", nullptr},
        {"granite_swa", nullptr},
        // Fused expert gate/up weights and a gate-free shared expert.
        {"granite_swa",
         [](arch_file& f) {
             for (const char* t : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) f.drop_blk(t);
             f.akey("expert_count", uint32_t(4));
             f.akey("expert_used_count", uint32_t(2));
             f.akey("expert_shared_feed_forward_length", uint32_t(16));
             f.blk("ffn_gate_inp.weight", {f.e, 4});
             f.blk("ffn_gate_up_exps.weight", {f.e, 2 * f.ff, 4});
             f.blk("ffn_down_exps.weight", {f.ff, f.e, 4});
             f.blk("ffn_up_shexp.weight", {f.e, 32});
             f.blk("ffn_down_shexp.weight", {16, f.e});
         }},
        {"grok", nullptr},
        {"grovemoe", nullptr},
        {"hunyuan-moe", nullptr},
        // Without its own width the shared expert is n_ff wide.
        {"hunyuan-moe",
         [](arch_file& f) {
             f.keys.erase("hunyuan-moe.expert_shared_feed_forward_length");
             f.blk("ffn_gate_shexp.weight", {f.e, f.ff});
             f.blk("ffn_up_shexp.weight", {f.e, f.ff});
             f.blk("ffn_down_shexp.weight", {f.ff, f.e});
         }},
        {"hunyuan-dense", nullptr},
        {"hunyuan_vl", nullptr},
        {"internlm2", nullptr},
        {"hrm_text", nullptr},
        {"inkling2", nullptr},
        // Every layer a block, no log scale, capped logits.
        {"inkling2",
         [](arch_file& f) {
             f.akey("attn_res.block_size", uint32_t(1));
             f.akey("attention.log_scale_alpha", 0.0f);
             f.akey("final_logit_softcapping", 2.0f);
         }},
        // Full layers only, and window layers only.
        {"inkling2",
         [](arch_file& f) {
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0, 0});
             f.drop("blk.1.attn_norm.weight");
             for (const char* n : {"attn_q_inp_norm", "attn_k_inp_norm", "attn_v_inp_norm"}) {
                 f.add(std::string("blk.1.") + n + ".weight", {f.e});
             }
             f.add("blk.1.attn_k_conv_proj.weight", {f.e, 3 * int64_t(f.g)});
             f.add("blk.1.attn_v_conv_proj.weight", {f.e, 3 * int64_t(f.g)});
             f.add("blk.1.attn_res_query.weight", {f.e, 3});
             f.add("blk.1.attn_rel_bias.weight", {4, 8});
         }},
        {"inkling2",
         [](arch_file& f) {
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{1, 1, 1});
             for (const char* l : {"blk.0.", "blk.2."}) {
                 const std::string p = l;
                 for (const char* n : {"attn_q_inp_norm", "attn_k_inp_norm", "attn_v_inp_norm", "attn_k_conv_proj",
                                       "attn_v_conv_proj"}) {
                     f.drop(p + n + ".weight");
                 }
                 f.add(p + "attn_norm.weight", {f.e});
                 f.add(p + "attn_rel_bias.weight", {4, 3});
             }
             f.add("blk.2.attn_res_query.weight", {f.e, 1});
         }},
        {"inkling2_loop", nullptr},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    for (const graph_case& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + (c.edit ? " (variant)" : ""));
        arch_file f = make(c.arch);
        if (c.edit) c.edit(f);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = int32_t(f.V);
        context_ptr one = context(m.get()), step = context(m.get());
        ASSERT_NE(one, nullptr);
        ASSERT_NE(step, nullptr);
        const rows a = decode(one.get(), toks, toks.size(), V);
        const rows b = decode(step.get(), toks, 1, V);
        ASSERT_EQ(a.size(), toks.size());
        ASSERT_EQ(b.size(), toks.size());
        for (size_t t = 0; t < toks.size(); t++) {
            for (float x : a[t]) ASSERT_TRUE(std::isfinite(x));
            EXPECT_LT(max_abs_diff(a[t], b[t]), 2e-3) << "token " << t;
        }
        EXPECT_GT(max_abs_diff(a[0], a[5]), 1e-3);
        context_ptr flash = context(m.get(), 1, true);
        ASSERT_NE(flash, nullptr);
        const rows fl = decode(flash.get(), toks, toks.size(), V);
        ASSERT_EQ(fl.size(), toks.size());
        for (size_t t = 0; t < toks.size(); t++) EXPECT_LT(max_abs_diff(a[t], fl[t]), 2e-2) << "flash, token " << t;
        {
            context_ptr quiet_ctx = context(m.get());
            murel_batch nb = tok_batch(one_seq(toks), 0, toks.size(), false);
            EXPECT_EQ(murel_decode(quiet_ctx.get(), nb), 0) << "no outputs";
            murel_batch_free(nb);
        }

        // A second sequence that differs in its first token, decoded beside the first.
        std::vector<murel_token> toks2 = toks;
        toks2[0] = 30;
        context_ptr other = context(m.get());
        const rows o = decode(other.get(), toks2, toks2.size(), V);
        ASSERT_EQ(o.size(), toks.size());
        EXPECT_GT(max_abs_diff(a[5], o[5]), 1e-4) << "the last token does not see the first";
        context_ptr both = context(m.get(), 2);
        ASSERT_NE(both, nullptr);
        rows j = decode_seqs(both.get(), {toks, toks2}, 0, 4, V);
        const rows j2 = decode_seqs(both.get(), {toks, toks2}, 4, 2, V);
        ASSERT_EQ(j.size(), 8u);
        ASSERT_EQ(j2.size(), 4u);
        for (size_t s = 0; s < 2; s++) {
            const rows& alone = s == 0 ? a : o;
            for (size_t t = 0; t < 6; t++) {
                const std::vector<float>& got = t < 4 ? j[s * 4 + t] : j2[s * 2 + (t - 4)];
                EXPECT_LT(max_abs_diff(got, alone[t]), 2e-3) << "sequence " << s << " token " << t;
            }
        }
    }
}

// Granite's four scales: unset ones (absent, 0) are skipped and the attention
// scale falls back to 1/sqrt(d); the logits are always divided by the logit
// scale. Also without RoPE, with a tied head, and with routed and shared experts.
TEST_F(ArchsGIGraph, GraniteMatchesNumPy) {
    struct ref_case {
        const char* what;
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* args;  // after W, toks, n_layer, H, G, D, eps, base
    };
    const std::vector<ref_case> cases = {
        {"defaults", "granite", nullptr, "logit=2.0"},
        {"every scale set, tied head", "granite",
         [](arch_file& f) {
             f.akey("embedding_scale", 3.0f);
             f.akey("residual_scale", 0.5f);
             f.akey("attention.scale", 0.2f);
             f.akey("logit_scale", 0.25f);
             f.drop("output.weight");
         },
         "emb=3.0, res=0.5, attn=0.2, logit=0.25"},
        {"no rotary embedding", "granite", [](arch_file& f) { f.key("granite.rope.scaling.finetuned", false); },
         "logit=2.0, rope_on=False"},
        {"experts with a shared expert", "granitemoe",
         [](arch_file& f) {
             f.akey("residual_scale", 0.7f);
             f.akey("expert_shared_feed_forward_length", uint32_t(24));
             f.blk("ffn_gate_shexp.weight", {f.e, 24});
             f.blk("ffn_up_shexp.weight", {f.e, 24});
             f.blk("ffn_down_shexp.weight", {24, f.e});
         },
         "res=0.7, logit=2.0, n_used=2"},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9};
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make(c.arch);
        if (c.edit) c.edit(f);
        std::ostringstream call;
        call << "R.granite(W, toks, " << f.L << ", " << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0, "
             << c.args << ")";
        expect_matches_numpy(f, toks, call.str());
    }
}

// grok's MoE layer: GELU experts with normalised weights, the dense branch
// joined over sqrt(2) where the layer has one, norms on both sides of each
// sub-layer, soft-capped attention; the default and set output scales.
TEST_F(ArchsGIGraph, GrokMatchesNumPy) {
    struct ref_case {
        const char* what;
        std::function<void(arch_file&)> edit;
        const char* args;
    };
    const std::vector<ref_case> cases = {
        // Embeddings scaled by 78 saturate nothing: the norms come first.
        {"defaults", nullptr, "2"},
        {"layer 1 without a dense branch, post-norm fallback, capped logits",
         [](arch_file& f) {
             for (const char* t : {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}) {
                 f.drop("blk.1." + std::string(t));
             }
             f.drop("blk.1.layer_output_norm.weight");
             f.add("blk.1.post_ffw_norm.weight", {f.e});
             f.akey("embedding_scale", 1.5f);
             f.akey("attention.output_scale", 0.5f);
             f.akey("attn_logit_softcapping", 2.0f);
             f.akey("logit_scale", 3.0f);
             f.akey("final_logit_softcapping", 1.5f);
         },
         "2, emb=1.5, out_scale=0.5, cap=2.0, logit=3.0, final_cap=1.5"},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22};
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make("grok");
        if (c.edit) c.edit(f);
        std::ostringstream call;
        call << "R.grok(W, toks, " << f.L << ", " << f.h << ", " << f.g << ", " << f.hd << ", 1e-5, 10000.0, "
             << c.args << ")";
        expect_matches_numpy(f, toks, call.str());
    }
}

// grovemoe's chunk experts follow the routed choice; with more experts used
// than there are chunk experts, each token uses only as many chunk experts.
TEST_F(ArchsGIGraph, GrovemoeMatchesNumPy) {
    for (uint32_t used : {2u, 3u}) {
        SCOPED_TRACE(used);
        arch_file f = make("grovemoe");
        f.akey("expert_used_count", used);
        std::ostringstream call;
        call << "R.grovemoe(W, toks, " << f.L << ", " << f.h << ", " << f.g << ", " << f.hd
             << ", 1e-5, 10000.0, 4, " << used << ", 2, 0.5)";
        expect_matches_numpy(f, {3, 17, 5, 38, 0, 22}, call.str());
    }
}

// Files the graphs cannot run, or whose settings would divide by zero, fail
// to load with a message instead of aborting or computing NaN.
TEST_F(ArchsGIGraph, UnusableFilesAreRefused) {
    struct refusal_case {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;  // a part of the load's error
    };
    const std::vector<refusal_case> cases = {
        {"granite", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "the RMS norm epsilon must be a positive number"},
        {"granite", [](arch_file& f) { f.akey("logit_scale", 0.0f); }, "logit scale must be a non-zero number"},
        {"granite", [](arch_file& f) { f.keys.erase("granite.logit_scale"); }, "granite.logit_scale"},
        {"granite", [](arch_file& f) { f.akey_arr("deepstack_mapping", std::vector<int32_t>{1, 2, 5}); },
         "Invalid deepstack index: 5 > 3"},
        {"granite", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "4 heads are not a multiple of 3 KV heads"},
        {"granite_swa",
         [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 0}); },
         "the sliding-window pattern marks no layer"},
        {"granite_swa", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "the sliding window must be at least one position"},
        {"graniteswitch", [](arch_file& f) { f.akey("adapters.count", uint32_t(4097)); },
         "graniteswitch: invalid adapter count 4097"},
        {"graniteswitch", [](arch_file& f) { f.akey("adapters.lora_rank", uint32_t(4097)); },
         "graniteswitch: invalid lora rank 4097"},
        {"graniteswitch",
         [](arch_file& f) { f.akey_arr("adapters.token_ids_activate", std::vector<int32_t>{30, 31}); },
         "graniteswitch: adapter token id arrays (2 activate, 3 substitute) do not match adapter count 3"},
        {"graniteswitch",
         [](arch_file& f) { f.akey_arr("adapters.token_ids_substitute", std::vector<int32_t>{1, -1, 3}); },
         "graniteswitch: substitute token id -1 out of range [0, 40)"},
        {"graniteswitch",
         [](arch_file& f) { f.akey_arr("adapters.token_ids_substitute", std::vector<int32_t>{1, 40, 3}); },
         "graniteswitch: substitute token id 40 out of range [0, 40)"},
        {"graniteswitch", [](arch_file& f) { f.akey("block_count", uint32_t(512)); },
         "graniteswitch: block count 512 exceeds MUREL_MAX_LAYERS"},
        {"grok",
         [](arch_file& f) {
             f.akey("expert_count", uint32_t(0));
             f.akey("expert_used_count", uint32_t(0));
         },
         "grok model cannot have zero experts"},
        {"grok", [](arch_file& f) { f.akey("attn_logit_softcapping", 0.0f); },
         "the attention soft-cap must be a positive number"},
        // neither a layer output norm nor its fallback
        {"grok", [](arch_file& f) { f.drop("blk.1.layer_output_norm.weight"); }, "blk.1.post_ffw_norm.weight"},
        {"grok", [](arch_file& f) { f.drop("blk.0.ffn_gate.weight"); }, "incomplete dense feed-forward branch"},
        {"grovemoe", [](arch_file& f) { f.akey("experts_per_group", uint32_t(0)); },
         "n_group_experts must be > 0 for GROVEMOE"},
        {"grovemoe", [](arch_file& f) { f.akey("experts_per_group", uint32_t(3)); },
         "4 experts do not divide into groups of 3"},
        {"internlm2", [](arch_file& f) { f.drop("output.weight"); }, "output.weight"},
        {"hunyuan-moe", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", -1.0f); },
         ".attention.layer_norm_rms_epsilon has invalid value"},
        {"hrm_text", [](arch_file& f) { f.akey("block_count", uint32_t(5)); },
         "hrm: cache-slot count 6 (layers_per_stack 1, h_cycles 2, l_cycles 2) does not match block_count 5"},
        {"hrm_text", [](arch_file& f) { f.akey("hrm.l_cycles", uint32_t(0)); },
         "layers_per_stack 1, h_cycles 2 and l_cycles 0 must all be at least 1"},
        {"inkling2", [](arch_file& f) { f.akey("shortconv.l_cache", uint32_t(1)); }, kInklingDims},
        {"inkling2", [](arch_file& f) { f.akey("shortconv.l_cache", uint32_t(65)); }, kInklingDims},
        {"inkling2",
         [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1}); },
         kInklingDims},
        {"inkling2", [](arch_file& f) { f.akey("vocab_size_unpadded", uint32_t(41)); }, kInklingDims},
        {"inkling2", [](arch_file& f) { f.akey("vocab_size_unpadded", uint32_t(39)); },
         "inkling2: tokenizer size must equal the unpadded vocabulary size"},
        {"inkling2", [](arch_file& f) { f.akey("attention.log_scale_alpha", -0.5f); },
         "inkling2: invalid logarithmic scale"},
        {"inkling2", [](arch_file& f) { f.akey("attention.qk_clip", 0.0f); },
         "inkling2: normalization, clipping and scaling parameters must be finite and positive"},
        {"inkling2", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "inkling2: invalid attention or expert dimensions"},
        {"inkling2_loop", [](arch_file& f) { f.akey("loop.start", uint32_t(0)); },
         "inkling2_loop: invalid loop core [0, 2) with block size 1, 3 passes or gate rank 4 for 3 layers"},
        {"inkling2_loop", [](arch_file& f) { f.akey("loop.count", uint32_t(1)); },
         "inkling2_loop: invalid loop core [1, 2) with block size 1, 1 passes or gate rank 4 for 3 layers"},
        {"inkling2_loop", [](arch_file& f) { f.akey("attn_res.block_size", uint32_t(2)); },
         "inkling2_loop: invalid loop core [1, 2) with block size 2, 3 passes or gate rank 4 for 3 layers"},
        {"inkling2_loop",
         [](arch_file& f) {
             f.akey("block_count", uint32_t(4));
             f.akey("nextn_predict_layers", uint32_t(1));
         },
         "inkling2_loop: invalid loop core [1, 2) with block size 1, 3 passes or gate rank 4 for 3 layers"},
        {"inkling2_loop", [](arch_file& f) { f.akey("loop.count", uint32_t(600)); },
         "inkling2_loop: 602 cache slots exceed the maximum of 512"},
        {"inkling2_loop", [](arch_file& f) { f.drop("blk.1.loop_v_ctrl_gain.weight"); },
         "blk.1.loop_v_ctrl_gain.weight"},
    };
    for (const refusal_case& c : cases) {
        arch_file f = make(c.arch);
        c.edit(f);
        const std::string got = refusal(f);
        EXPECT_NE(got.find(c.message), std::string::npos) << c.arch << ": " << (got.empty() ? "loaded" : got);
    }
}

// The hunyuan dense routine enlarges the trained RoPE base by alpha^(d/(d-2));
// without alpha the base stays.
TEST_F(ArchsGIGraph, HunyuanDenseScalesTheRopeBaseByAlpha) {
    for (float alpha : {0.0f, 1000.0f}) {
        arch_file f = make("hunyuan-dense");
        if (alpha > 0.0f) f.akey("rope.scaling.alpha", alpha);
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const double want = alpha > 0.0f ? 10000.0 * std::pow(1000.0, 8.0 / 6.0) : 10000.0;
        EXPECT_NEAR(m->hparams.rope_freq_base_train, want, want * 1e-6) << alpha;
    }
}

// A position shift of the cache re-rotates keys that were normed after their
// rotation: hunyuan-moe and hunyuan-dense divide the K-norm weight out and
// back in, so the shifted keys are those a fresh decode at the new positions
// stores; hunyuan_vl rotates the weighted keys as they are. One layer: the
// weighted norms make deeper layers' inputs depend on absolute positions.
TEST_F(ArchsGIGraph, HunyuanPositionShiftMatchesAFreshDecode) {
    for (const char* a : {"hunyuan-moe", "hunyuan-dense", "hunyuan_vl"}) {
        SCOPED_TRACE(a);
        const bool exact = std::string(a) != "hunyuan_vl";
        arch_file f = make(a, 1);
        // K-norm weights away from 0: dividing them out loses no precision.
        f.offsets["blk.0.attn_k_norm.weight"] = 1.0f;
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const int32_t V = 40;
        auto step = [&](murel_context* c, murel_token t, murel_pos pos) {
            murel_batch b = murel_batch_init(1, 0, 1);
            b.n_tokens = 1;
            b.token[0] = t;
            b.pos[0] = pos;
            b.n_seq_id[0] = 1;
            b.seq_id[0][0] = 0;
            b.logits[0] = 1;
            EXPECT_EQ(murel_decode(c, b), 0);
            murel_batch_free(b);
            const float* l = murel_get_logits_ith(c, -1);
            return l ? std::vector<float>(l, l + V) : std::vector<float>();
        };
        context_ptr shifted = context(m.get()), fresh = context(m.get());
        for (murel_pos i = 0; i < 3; i++) {
            step(shifted.get(), murel_token(3 + i), i);
            step(fresh.get(), murel_token(3 + i), i + 5);
        }
        murel_memory_i* mem = murel_get_memory(shifted.get());
        ASSERT_TRUE(mem->get_can_shift());
        mem->seq_add(0, 0, -1, 5);
        const std::vector<float> got = step(shifted.get(), 9, 8), want = step(fresh.get(), 9, 8);
        ASSERT_EQ(got.size(), size_t(V));
        if (exact) {
            EXPECT_LT(max_abs_diff(got, want), 1e-4);
        } else {
            EXPECT_GT(max_abs_diff(got, want), 1e-4);
        }
    }
}

// inkling2 and its loop against NumPy over ten tokens, so that the full
// layers' keys pass beyond their 8 relative offsets onto the padded bias
// entry and the window layer sees 3 positions: the clipped and log-scaled
// queries, convolutions with taps, residual mixes over the block history, the
// sigmoid-routed experts and, for the loop, three passes of the core with
// messages and gates from the previous pass.
TEST_F(ArchsGIGraph, Inkling2AndItsLoopMatchNumPy) {
    struct ref_case {
        const char* what;
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* settings;  // overrides of the default settings
        const char* loop;
    };
    const std::vector<ref_case> cases = {
        {"inkling2", "inkling2", nullptr, "", "None"},
        {"every layer a block, no log scale, capped logits", "inkling2",
         [](arch_file& f) {
             f.akey("attn_res.block_size", uint32_t(1));
             f.akey("attention.log_scale_alpha", 0.0f);
             f.akey("final_logit_softcapping", 2.0f);
         },
         "B=1, alpha=0.0, cap=2.0", "None"},
        {"three passes of layer 1", "inkling2_loop", nullptr, "B=1", "(1, 2, 3)"},
        // one pass builds no messages: the stored layers alone
        {"one varying pass", "inkling2_loop",
         [](arch_file& f) {
             f.akey("loop.count", uint32_t(1));
             f.akey("loop.varying", true);
         },
         "B=1", "None"},
        // the core as the last layers: no suffix, messages from a two-block core
        {"two passes of layers 1 and 2", "inkling2_loop",
         [](arch_file& f) {
             f.akey("loop.end", uint32_t(3));
             f.akey("loop.count", uint32_t(2));
             f.add("blk.2.loop_msg_query.weight", {f.e, 4});
             for (const char* j : {"q", "k", "v", "ffn"}) {
                 const std::string p = std::string("blk.2.loop_") + j + "_ctrl_";
                 f.add(p + "down.weight", {2 * f.e, 4});
                 f.add(p + "gain.weight", {4, f.e});
                 f.add(p + "forget.weight", {4, f.e});
             }
         },
         "B=1", "(1, 3, 2)"},
    };
    const std::vector<murel_token> toks = {3, 17, 5, 38, 0, 22, 9, 14, 31, 6};
    for (const ref_case& c : cases) {
        SCOPED_TRACE(c.what);
        arch_file f = make(c.arch);
        if (c.edit) c.edit(f);
        std::ostringstream call;
        call << "R.Inkling2(W, dict(dict(eps=1e-5, H=4, G=2, d=8, R=4, K=3, n_swa=3, extent=8, swa=[0, 1, 0], "
                "qk_clip=2.0, rel_clip=1.5, alpha=0.5, floor=2, B=2, n_used=2, beta=2.0, lin=3.0, unpadded=40, "
                "n_layer=3), "
             << c.settings << ")).forward(toks, " << c.loop << ")";
        expect_matches_numpy(f, toks, call.str());
    }
}

// The adapter in force follows the activation tokens of each sequence: none
// gives adapter 0, an activation token uses its own adapter at once, adapters
// 1 and 3 give 2 to the tokens after both; activation tokens embed as their
// substitutes. Checked against NumPy in one batch and token by token, which
// reads the earlier activations back from the router layer's cache.
TEST_F(ArchsGIGraph, GraniteSwitchMatchesNumPy) {
    const std::vector<std::vector<murel_token>> seqs = {
        {3, 17, 5, 38, 0, 22},
        {3, 30, 5, 38, 32, 22, 9},
    };
    const std::vector<std::vector<int>> want_ids = {{0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 2, 2, 2}};
    for (size_t i = 0; i < seqs.size(); i++) {
        SCOPED_TRACE(i);
        arch_file f = make("graniteswitch");
        std::ostringstream call, ids;
        for (int id : want_ids[i]) ids << id << ",";
        call << "R.granite_switch(W, toks, 2, 4, 2, 8, 1e-5, 10000.0, {30: (1, 1), 31: (2, 2), 32: (3, 3)}, "
                "logit=2.0)\nassert list(logits[1]) == ["
             << ids.str() << "], logits[1]\nlogits = logits[0]";
        expect_matches_numpy(f, seqs[i], call.str());
    }
}

// Embedding rows cannot drive the router: the decode fails with an error.
TEST_F(ArchsGIGraph, GraniteSwitchRefusesEmbeddingRows) {
    model_ptr m = load(make("graniteswitch"));
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    murel_batch b = murel_batch_init(2, 32, 1);
    for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 32; j++) b.embd[i * 32 + j] = 0.01f * float(j - i);
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = 1;
    }
    b.n_tokens = 2;
    EXPECT_NE(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
}

// The router's keys and values live in the KV cache: trimming the sequence
// past an activation token drops its adapter, as if it had never been seen.
TEST_F(ArchsGIGraph, GraniteSwitchAdapterFollowsTheSequenceMemory) {
    model_ptr m = load(make("graniteswitch"));
    ASSERT_NE(m, nullptr);
    context_ptr trimmed = context(m.get()), fresh = context(m.get());
    const rows a = decode(trimmed.get(), {3, 30, 5}, 3, 40);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_TRUE(murel_memory_seq_rm(murel_get_memory(trimmed.get()), 0, 1, -1));
    const rows got = decode_seqs(trimmed.get(), {{3, 5}}, 1, 1, 40);
    const rows want = decode(fresh.get(), {3, 5}, 2, 40);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_LT(max_abs_diff(got[0], want[1]), 1e-4);
    // with the activation token kept, the same token reads adapter 1
    EXPECT_GT(max_abs_diff(a[2], want[1]), 1e-3);
}

// granite_swa rotates its sliding-window layers with the context's frequency
// base and scale, not the window's own.
TEST_F(ArchsGIGraph, GraniteSwaWindowLayersRotateWithTheContextBase) {
    arch_file f = make("granite_swa");
    f.akey("rope.freq_base_swa", 500.0f);
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->hparams.is_swa(0));
    murel_cparams cp;
    cp.rope_freq_base = 1234.0f;
    cp.rope_freq_scale = 0.5f;
    for (int il : {0, 1}) {
        const murel_rope_params p = m->get_rope_params(cp, il);
        EXPECT_EQ(p.freq_base, 1234.0f) << il;
        EXPECT_EQ(p.freq_scale, 0.5f) << il;
    }
}

// hrm_text's nested cycles against NumPy: two cycles of two low-level visits
// and one high-level visit, each visit in its own cache slot; with an
// embedding scale and with a tied head.
TEST_F(ArchsGIGraph, HrmTextMatchesNumPy) {
    for (bool variant : {false, true}) {
        SCOPED_TRACE(variant);
        arch_file f = make("hrm_text");
        if (variant) {
            f.akey("embedding_scale", 2.5f);
            f.drop("output.weight");
        }
        std::ostringstream call;
        call << "R.hrm_text(W, toks, 1, 2, 2, 4, 2, 8, 1e-5, 10000.0" << (variant ? ", emb=2.5" : "") << ")";
        expect_matches_numpy(f, {3, 17, 5, 38, 0, 22}, call.str());
    }
}

// The loop records its layer inputs in visit order: layer 0, the three passes
// of the core (each starting again from layer 0's output), then layer 2 with
// the last pass's result, and the final normed state after the last visit.
TEST_F(ArchsGIGraph, Inkling2LoopCapturesLayerInputsInVisitOrder) {
    model_ptr m = load(make("inkling2_loop"));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_layer(), 5u);
    context_ptr c = context(m.get());
    ASSERT_NE(c, nullptr);
    for (uint32_t lid = 0; lid <= 5; lid++) ASSERT_TRUE(c->set_embeddings_layer_inp(lid, true)) << lid;
    ASSERT_EQ(decode(c.get(), {3, 17, 5}, 3, 40).size(), 3u);
    std::vector<std::vector<float>> in;
    for (uint32_t lid = 0; lid <= 5; lid++) {
        const float* p = murel_get_embeddings_layer_inp(c.get(), lid);
        ASSERT_NE(p, nullptr) << lid;
        in.emplace_back(p, p + 3 * 32);
    }
    EXPECT_GT(max_abs_diff(in[0], in[1]), 1e-3);
    EXPECT_EQ(max_abs_diff(in[1], in[2]), 0.0);
    EXPECT_EQ(max_abs_diff(in[1], in[3]), 0.0);
    EXPECT_GT(max_abs_diff(in[3], in[4]), 1e-3);
    EXPECT_GT(max_abs_diff(in[4], in[5]), 1e-3);
}

// A file that pads its vocabulary size (48) past the tokenizer's 40 tokens:
// the logits rows are the tokenizer's width, and so are the rows of the
// samplers inside the graph, read back for several outputs of one sequence.
TEST_F(ArchsGIGraph, Inkling2PaddedVocabularyBackendSampledRows) {
    arch_file f = make("inkling2");
    const uint32_t V = f.V, padded = 48;
    f.V = padded;
    f.akey("vocab_size", padded);
    f.akey("vocab_size_unpadded", V);
    f.add("token_embd.weight", {f.e, padded});
    f.add("output.weight", {f.e, padded});
    std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
    std::vector<int32_t> types = {2, 3, 3};
    while (pieces.size() < V) {
        pieces.push_back("p" + std::to_string(pieces.size()));
        types.push_back(1);
    }
    const std::vector<float> scores(V, -1.0f);
    f.key("tokenizer.ovra.model", std::string("murel"));
    f.keys["tokenizer.ovra.tokens"] = [pieces](okto_writer::file& o) { o.set_arr("tokenizer.ovra.tokens", pieces); };
    f.keys["tokenizer.ovra.token_type"] = [types](okto_writer::file& o) { o.set_arr("tokenizer.ovra.token_type", types); };
    f.keys["tokenizer.ovra.scores"] = [scores](okto_writer::file& o) { o.set_arr("tokenizer.ovra.scores", scores); };
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_vocab, padded);
    ASSERT_EQ(murel_vocab_n_tokens(murel_model_get_vocab(m.get())), int32_t(V));

    const std::vector<murel_token> toks = {3, 17, 5, 29, 11, 2};
    context_ptr plain = context(m.get());
    ASSERT_NE(plain, nullptr);
    const rows want = decode(plain.get(), toks, toks.size(), int32_t(V));
    ASSERT_EQ(want.size(), toks.size());

    constexpr int K = 5;
    murel_sampler* chain = murel_sampler_chain_init(murel_sampler_chain_default_params());
    murel_sampler_chain_add(chain, murel_sampler_init_top_k(K));
    murel_sampler_chain_add(chain, murel_sampler_init_dist(7));
    murel_context_params p = murel_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 16;
    p.n_ubatch = 16;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.type_k = OVRA_TYPE_F32;
    p.type_v = OVRA_TYPE_F32;
    p.n_outputs_max_per_seq = uint32_t(toks.size());
    murel_sampler_seq_config cfg = {0, chain};
    p.samplers = &cfg;
    p.n_samplers = 1;
    context_ptr c(murel_init_from_model(m.get(), p));
    ASSERT_NE(c, nullptr);
    murel_batch b = tok_batch(one_seq(toks), 0, toks.size(), true);
    ASSERT_EQ(murel_decode(c.get(), b), 0);
    murel_batch_free(b);
    for (int32_t j = 0; j < int32_t(toks.size()); j++) {
        SCOPED_TRACE("output " + std::to_string(j));
        ASSERT_EQ(murel_get_sampled_logits_count_ith(c.get(), j), uint32_t(K));
        ASSERT_EQ(murel_get_sampled_probs_count_ith(c.get(), j), uint32_t(K));
        const float* l = murel_get_sampled_logits_ith(c.get(), j);
        const float* pr = murel_get_sampled_probs_ith(c.get(), j);
        const murel_token* ids = murel_get_sampled_candidates_ith(c.get(), j);
        ASSERT_NE(l, nullptr);
        ASSERT_NE(pr, nullptr);
        std::vector<float> sorted = want[size_t(j)];
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        double z = 0;
        for (int k = 0; k < K; k++) z += std::exp(double(l[k]) - double(sorted[0]));
        bool picked = false;
        for (int k = 0; k < K; k++) {
            ASSERT_GE(ids[k], 0);
            ASSERT_LT(ids[k], murel_token(V));
            EXPECT_NEAR(l[k], want[size_t(j)][size_t(ids[k])], 5e-4) << k;
            EXPECT_GE(l[k], sorted[K - 1] - 5e-4f) << k;
            EXPECT_NEAR(pr[k], std::exp(double(l[k]) - double(sorted[0])) / z, 1e-4) << k;
            picked = picked || ids[k] == murel_get_sampled_token_ith(c.get(), j);
        }
        EXPECT_TRUE(picked);
    }
    // Without sampled logits the count is the rows' width, the tokenizer's.
    EXPECT_EQ(murel_get_sampled_logits_count_ith(plain.get(), 0), V);
    murel_sampler_free(chain);
}
