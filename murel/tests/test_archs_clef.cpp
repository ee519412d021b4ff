// The clef decision model decoded from a tiny hybrid file with a random
// decision head: one request a micro-batch with and without flash attention,
// nothing carried between requests, the span layouts of requests as a table,
// the head against NumPy on the trunk's states, the whole model against NumPy
// from the token ids, and the refused files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_clef_files.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "model_load_util.h"
#include "murel-batch.h"
#include "murel-context.h"
#include "murel-model.h"
#include "qwen35_test_util.h"

using cleftest::clef_file;
using cleftest::Hd;
using runtest::context_ptr;
using runtest::model_ptr;

namespace {

// One request: token ids and their decision groups, one sequence unless `seqs` says otherwise.
struct request {
    std::vector<murel_token> toks;
    std::vector<int32_t> groups;  // empty: the request carries none
    std::vector<murel_seq_id> seqs;
};

class ArchsClef : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"archs-clef"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};
    ~ArchsClef() override {
        if (HasFailure()) {
            for (const std::string& l : quiet.lines) std::fprintf(stderr, "%s", l.c_str());
        }
    }

    model_ptr load(clef_file& f) {
        const std::string path = dir.file("clef.okto");
        EXPECT_TRUE(f.save(path));
        return model_ptr(murel_model_load_from_file(path.c_str(), murel_model_default_params()));
    }
    std::string refusal(clef_file& f) {
        const std::string path = dir.file("bad.okto");
        EXPECT_TRUE(f.save(path));
        try {
            modeltest::load_model(path, murel_model_default_params());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    static context_ptr context(murel_model* m, bool flash, runtest::tensor_tap* tap = nullptr) {
        murel_context_params p = murel_context_default_params();
        p.n_ctx = 512;  // two sequences of 256 cells each
        p.n_batch = p.n_ubatch = 32;
        p.n_seq_max = 2;
        p.n_threads = p.n_threads_batch = 2;
        p.embeddings = true;
        p.flash_attn_type = flash ? MUREL_FLASH_ATTN_TYPE_ENABLED : MUREL_FLASH_ATTN_TYPE_DISABLED;
        if (tap) {
            p.cb_eval = runtest::tensor_tap::callback;
            p.cb_eval_user_data = tap;
        }
        return context_ptr(murel_init_from_model(m, p));
    }
    // The scores of every row, empty when the decode fails.
    static std::vector<float> scores(murel_context* c, const request& r) {
        murel_batch_ext* b = murel_batch_ext_init(c);
        for (size_t i = 0; i < r.toks.size(); i++) {
            const murel_seq_id s = r.seqs.empty() ? 0 : r.seqs[i];
            const int32_t k = murel_batch_ext_add_token(b, s, r.toks[i]);
            EXPECT_GE(k, 0);
            const murel_pos p = murel_pos(i);
            murel_batch_ext_set_pos(b, k, &p);
            murel_batch_ext_set_output(b, k, true);
            if (!r.groups.empty()) murel_batch_ext_set_decision_group(b, k, r.groups[i]);
        }
        const int32_t st = murel_process(c, 1, b);
        murel_batch_ext_free(b);
        if (st != 0) return {};
        const float* e = c->embd.data;
        if (!e) return {};
        return std::vector<float>(e, e + r.toks.size());
    }
};

const request edge = {{3, 17, 5, 9, 1, 22, 7, 30, 12}, {0, 0, 1, 1, 0, 4, 4, 0, 4}, {}};

}  // namespace

// Flash attention on and off give the same scores, the same request twice in
// a row gives the same scores, and other options give other scores.
TEST_F(ArchsClef, RequestsScoreAlone) {
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused trunk projections" : "separate trunk projections");
        clef_file f;
        f.s.fused_qkvz = f.s.fused_ba = fused;
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        context_ptr c = context(m.get(), false), fl = context(m.get(), true);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(fl, nullptr);
        const std::vector<float> a = scores(c.get(), edge);
        ASSERT_EQ(a.size(), edge.toks.size());
        for (float x : a) ASSERT_TRUE(std::isfinite(x));
        EXPECT_NE(a[0], a[1]);
        EXPECT_EQ(a[8], 0.0f);  // past the options: the bias
        EXPECT_EQ(scores(c.get(), edge), a);
        const std::vector<float> b = scores(fl.get(), edge);
        ASSERT_EQ(b.size(), a.size());
        for (size_t i = 0; i < a.size(); i++) EXPECT_NEAR(b[i], a[i], 2e-2) << i;
        request other = edge;
        other.toks[6] = 2;
        const std::vector<float> o = scores(c.get(), other);
        ASSERT_EQ(o.size(), a.size());
        EXPECT_GT(std::fabs(o[0] - a[0]), 1e-6);
    }
}

// The span layouts: valid ones give finite scores, the others fail the decode
// with the reason and leave the context usable.
TEST_F(ArchsClef, SpanLayouts) {
    clef_file f;
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    context_ptr c = context(m.get(), false);
    ASSERT_NE(c, nullptr);
    const struct {
        const char* what;
        request r;
        const char* error;  // null: scored
        size_t n_options;
    } cases[] = {
        {"question, two options", edge, nullptr, 2},
        {"three option tokens form one option", {{3, 17, 5, 9, 1}, {1, 1, 4, 4, 4}, {}}, nullptr, 1},
        {"an option before any question", {{3, 17, 5, 9}, {4, 4, 1, 1}, {}}, "an option at entry 0 before any question",
         0},
        {"a question without an option", {{3, 17, 5, 9, 1, 2}, {1, 1, 4, 0, 2, 2}, {}}, "question 1 has no option", 0},
        {"two sequences", {{3, 17, 5, 9}, {1, 4, 1, 4}, {0, 0, 1, 1}}, "the request spans more than one sequence", 0},
        {"group 5", {{3, 17, 5, 9}, {1, 4, 0, 5}, {}}, "decision group 5 at entry 3", 0},
        {"no decision groups", {{3, 17, 5, 9}, {}, {}}, "the request marks no questions", 0},
        {"one token", {{3}, {1}, {}}, "question 0 has no option", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        quiet.lines.clear();
        const std::vector<float> s = scores(c.get(), k.r);
        if (k.error == nullptr) {
            ASSERT_EQ(s.size(), k.r.toks.size());
            for (float x : s) ASSERT_TRUE(std::isfinite(x));
        } else {
            EXPECT_TRUE(s.empty());
            std::string all;
            for (const std::string& l : quiet.lines) all += l;
            EXPECT_NE(all.find("malformed decision request"), std::string::npos) << all;
            EXPECT_NE(all.find(k.error), std::string::npos) << all;
            // the context still answers a good request
            EXPECT_EQ(scores(c.get(), edge).size(), edge.toks.size());
        }
    }
}

// The head against NumPy for the request 0 0 1 1 0 4 4 0 4, on the trunk's
// normalised states as the graph computed them.
TEST_F(ArchsClef, DecisionHeadMatchesNumPy) {
    clef_file f;
    f.B = 2;
    model_ptr m = load(f);
    ASSERT_NE(m, nullptr);
    runtest::tensor_tap tap;
    tap.names = {"result_norm"};
    context_ptr c = context(m.get(), false, &tap);
    ASSERT_NE(c, nullptr);
    const std::vector<float> got = scores(c.get(), edge);
    ASSERT_EQ(got.size(), edge.toks.size());
    const std::vector<float>& n = tap.got["result_norm"];
    const int64_t E = f.s.n_embd, T = int64_t(edge.toks.size());
    ASSERT_EQ(n.size(), size_t(E * T));
    numpy_ref::session py;
    std::ostringstream body;
    body << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR
         << "/murel/tests')\nimport archs_clef_ref as C\nW = {";
    int i = 0;
    for (const auto& t : f.values) {
        std::vector<double> v(t.second.second.begin(), t.second.second.end());
        std::vector<int64_t> shape(t.second.first.rbegin(), t.second.first.rend());
        const std::string id = "t" + std::to_string(i++);
        py.put(id, v, shape);
        body << "'" << t.first << "': " << id << ", ";
    }
    body << "}\n";
    py.put("n", std::vector<double>(n.begin(), n.end()), {T, E});
    // the head of the file reads the output matrix for the option tokens
    const murel_model* mp = m.get();
    std::vector<float> out(size_t(ovra_nelements(mp->output)));
    ovra_backend_tensor_get(mp->output, out.data(), 0, out.size() * sizeof(float));
    py.put("out_w", std::vector<double>(out.begin(), out.end()), {int64_t(f.s.n_vocab), E});
    body << "s = C.head(W, n, np.array([";
    for (murel_token t : edge.toks) body << t << ",";
    body << "]), [";
    for (int32_t g : edge.groups) body << g << ",";
    body << "], 1, 2, 2, out_w)\n";
    ASSERT_TRUE(py.run(body.str(), {"s"}));
    const std::vector<double>& want = py.out("s");
    ASSERT_EQ(want.size(), got.size());
    for (size_t k = 0; k < got.size(); k++) EXPECT_NEAR(got[k], want[k], 1e-3 + 1e-3 * std::fabs(want[k])) << k;
}

// The scores against NumPy from the token ids (trunk and head): one question,
// and several questions of every type in two orders with one to three options
// each; one or two routing blocks, separate or fused trunk projections, a
// rotation whose sections send pairs to the fourth position stream, flash
// attention off and on. Every row is compared: the real options, the empty
// padded ones and the bias past them.
TEST_F(ArchsClef, ScoresMatchNumPyFromTokens) {
    // questions of types 0, 1, 2 with 2, 2 and 1 options
    const request three = {{3, 17, 5, 9, 1, 22, 7, 30, 12, 4, 8, 33, 2, 19, 6, 25, 11, 14, 27},
                           {0, 1, 1, 0, 4, 0, 4, 4, 0, 2, 0, 4, 0, 4, 0, 3, 3, 0, 4},
                           {}};
    // types 2, 0, 1 with 2, 1 and 3 options
    const request reordered = {{10, 3, 26, 8, 31, 5, 0, 18, 9, 36, 1, 7, 20, 13, 2, 39, 24, 6, 15, 28},
                               {3, 3, 0, 4, 0, 4, 4, 1, 0, 4, 0, 2, 2, 0, 4, 0, 4, 0, 4, 4},
                               {}};
    // 14 of the 16 head values rotated at base 100 over sections 0 3 2 1 (sum 6):
    // pairs 0, 3 and 6 take the fourth position stream, which is 0 for a
    // token, and the others the token's position, pair 6 wrapping to sector 0
    auto multi_section = [](clef_file& f) {
        f.n_rot = 14;
        f.rope_base = 100.0f;
        f.sections = {0, 3, 2, 1};
    };
    const struct {
        const char* what;
        uint32_t R, B;
        bool fused;
        request r;
        std::function<void(clef_file&)> rope;  // null: the trunk file's rotation
    } cases[] = {
        {"one question of type 0", 1, 2, false, edge, nullptr},
        {"questions of types 0, 1, 2", 1, 2, false, three, nullptr},
        {"questions of types 2, 0, 1", 1, 2, false, reordered, nullptr},
        {"two routing blocks, one decision block, fused projections", 2, 1, true, three, nullptr},
        {"pairs on the fourth position stream", 1, 2, false, reordered, multi_section},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        clef_file f;
        f.R = k.R;
        f.B = k.B;
        f.s.fused_qkvz = f.s.fused_ba = k.fused;
        if (k.rope) k.rope(f);
        const std::vector<int32_t> sections = f.sections.empty() ? std::vector<int32_t>{2, 3, 3, 0} : f.sections;
        const okto_writer::file file = f.build();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        numpy_ref::session py;
        std::ostringstream body;
        body << "import sys\nsys.path.insert(0, '" << VELOTUNE_SOURCE_DIR
             << "/murel/tests')\nimport archs_clef_ref as C\nW = {";
        int i = 0;
        for (const okto_writer::tensor_desc& t : file.tensors()) {
            ASSERT_EQ(t.type, OVRA_TYPE_F32) << t.name;
            std::vector<float> v(t.data.size() / sizeof(float));
            std::memcpy(v.data(), t.data.data(), v.size() * sizeof(float));
            std::vector<int64_t> shape(t.ne.begin(), t.ne.begin() + t.n_dims);
            std::reverse(shape.begin(), shape.end());
            const std::string id = "t" + std::to_string(i++);
            py.put(id, std::vector<double>(v.begin(), v.end()), shape);
            body << "'" << t.name << "': " << id << ", ";
        }
        const hybridtest::hybrid_shape& s = f.s;
        body << "}\nrecr = [";
        for (uint32_t il = 0; il < s.n_layer; il++) body << (hybridtest::is_recurrent(s, il) ? 1 : 0) << ",";
        body << "]\ntrunk = dict(recurrent=recr, H=" << s.n_head << ", G=" << s.n_head_kv << ", d=" << s.head
             << ", Sk=" << s.d_state << ", Hk=" << s.n_group << ", Hv=" << s.dt_rank
             << ", d_inner=" << s.d_state * s.dt_rank << ", eps=" << f.rms_eps.value_or(s.rms_eps) << ", n_rot=" << f.n_rot.value_or(s.head / 2)
             << ", base=" << f.rope_base.value_or(10000.0f) << ", sections=[" << sections[0] << ", " << sections[1]
             << ", " << sections[2] << ", " << sections[3] << "])\ns = C.scores(W, np.array([";
        for (murel_token t : k.r.toks) body << t << ",";
        body << "]), [";
        for (int32_t g : k.r.groups) body << g << ",";
        body << "], trunk, " << k.R << ", " << k.B << ", " << Hd << ", 1e-5)\n";
        ASSERT_TRUE(py.run(body.str(), {"s"}));
        const std::vector<double>& want = py.out("s");
        ASSERT_EQ(want.size(), k.r.toks.size());
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash attention" : "no flash attention");
            context_ptr c = context(m.get(), flash);
            ASSERT_NE(c, nullptr);
            const std::vector<float> got = scores(c.get(), k.r);
            ASSERT_EQ(got.size(), want.size());
            const double tol = flash ? 5e-3 : 2e-4;
            for (size_t j = 0; j < got.size(); j++) EXPECT_NEAR(got[j], want[j], tol + tol * std::fabs(want[j])) << j;
        }
    }
}

// One row a fault: the file changed, the message the load fails with.
TEST_F(ArchsClef, RefusedFiles) {
    const struct {
        const char* what;
        std::function<void(clef_file&)> edit;
        const char* message;
    } cases[] = {
        {"no decision heads", [](clef_file& f) { f.heads = 0; }, "invalid size of the decision head"},
        {"too many routing blocks", [](clef_file& f) { f.R = 513; }, "invalid size of the decision head"},
        {"a width that does not split into the heads", [](clef_file& f) { f.heads = 3; },
         "invalid width of the decision head"},
        {"a decision width of 0", [](clef_file& f) { f.d = 0; }, "invalid width of the decision head"},
        {"no memory projection", [](clef_file& f) { f.drop.insert("decision.proj_memory.weight"); },
         "the decision head is missing"},
        {"no layer norm epsilon", [](clef_file& f) { f.drop.insert("clef.attention.layer_norm_epsilon"); },
         "clef.attention.layer_norm_epsilon"},
        {"a zero layer norm epsilon", [](clef_file& f) { f.ln_eps = 0.0f; },
         "the layer norm epsilon must be a positive number"},
        {"a NaN layer norm epsilon", [](clef_file& f) { f.ln_eps = std::nanf(""); },
         "clef.attention.layer_norm_epsilon has invalid value nan"},
        {"a negative RMS epsilon", [](clef_file& f) { f.rms_eps = -1e-6f; },
         "clef.attention.layer_norm_rms_epsilon has invalid value -1e-06"},
        {"KV heads that do not group", [](clef_file& f) { f.s.n_head_kv = 3; f.s.n_head = 2; },
         "heads do not group over 3 KV heads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clef_file f;
        c.edit(f);
        const std::string why = refusal(f);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}
