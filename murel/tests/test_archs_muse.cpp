// Muse Glimmer and Muse Spark decoded from tiny files against float64 NumPy
// forward passes (archs_muse_ref.py): sliding-window and full layers over the
// pair of caches, rotation only on the windowed layers, the gated attention,
// the post-norms, Spark's residual mixing and latent experts under each
// gating kind, scaled and capped logits; in one batch and in uneven
// micro-batches, flash attention off and on.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../ovra/tests/numpy_ref.h"
#include "archs_mq3_files.h"
#include "archs_ref_util.h"
#include "decode_run_util.h"
#include "loader_test_util.h"
#include "murel-context.h"
#include "murel-model.h"

using archsmq::arch_file;
using runtest::context_ptr;
using runtest::model_ptr;

namespace {

class ArchsMuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"archs-muse"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_ERROR};

    model_ptr load(const arch_file& f) { return runtest::load_file(dir, f); }
    static archsref::context_of contexts(murel_model* m) {
        return [m](uint32_t n_seq, bool flash, uint32_t) {
            return context_ptr(murel_init_from_model(m, runtest::ctx_params(flash, n_seq, 16, OVRA_TYPE_F32)));
        };
    }
    // The reference's logits of `call` (a function of archs_muse_ref, imported as R) over the file's weights.
    static std::vector<double> numpy(const arch_file& f, const std::string& call) {
        numpy_ref::session py;
        std::ostringstream body;
        body << archsref::import_ref("archs_muse_ref");
        archsref::put_weights(py, body, f, "W");
        body << "out = " << call << "\n";
        EXPECT_TRUE(py.run(body.str(), {"out"}));
        return py.out("out");
    }
};

// The tiny file with a window of 3 (shorter than the prompt), norm weights
// and the residual mixing weights around 1 (distinct per channel), the rest around 0.
arch_file muse_file(const std::string& a, uint32_t n_layer) {
    arch_file f = mq3test::make(a, n_layer);
    f.akey("attention.sliding_window", uint32_t(3));
    for (const auto& t : f.tensors) {
        if (t.first.find("norm") != std::string::npos || t.first.find("resid") != std::string::npos) {
            f.offsets[t.first] = 1.0f;
        }
    }
    return f;
}

// Every layer's `name` weights scaled by s, so the norm after it sees values
// small enough for its epsilon to count.
void scale_layers(arch_file& f, const std::string& name, float s) {
    for (uint32_t i = 0; i < f.L; i++) f.scales["blk." + std::to_string(i) + "." + name] = s;
}

struct muse_case {
    const char* what;
    std::function<arch_file()> make;
    const char* call;  // the reference, W and ids given
};

const std::vector<murel_token> ids = {3, 17, 5, 29, 11, 2, 38, 23};
const std::vector<std::vector<size_t>> splits = {{8}, {1}, {3, 5}, {2, 6}};

}  // namespace

// Muse Glimmer: without a pattern every fourth layer is full attention without
// rotation, and without a sliding-window base the windowed layers rotate at
// the ordinary one; a per-layer pattern, a sliding-window base and a cap; the
// post-norms' fixed epsilon on small outputs.
TEST_F(ArchsMuse, GlimmerMatchesNumPy) {
    const std::vector<muse_case> cases = {
        {"default pattern, base 10000, no cap", [] { return muse_file("muse-glimmer", 4); },
         "R.glimmer(W, ids, 4, 4, 2, 8, 1e-5, [1, 1, 1, 0], 3, 10000.0, 0.5)"},
        {"pattern 0 1 1 0, base 500, cap 1",
         [] {
             arch_file f = muse_file("muse-glimmer", 4);
             f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>{0, 1, 1, 0});
             f.akey("rope.freq_base_swa", 500.0f);
             f.akey("final_logit_softcapping", 1.0f);
             return f;
         },
         "R.glimmer(W, ids, 4, 4, 2, 8, 1e-5, [0, 1, 1, 0], 3, 500.0, 0.5, cap=1.0)"},
        // outputs of about 1e-4: both post-norms divide by the fixed 1e-8, not the file's 1e-5
        {"attention and feed-forward outputs small",
         [] {
             arch_file f = muse_file("muse-glimmer", 4);
             scale_layers(f, "attn_output.weight", 1e-4f);
             scale_layers(f, "ffn_down.weight", 1e-4f);
             return f;
         },
         "R.glimmer(W, ids, 4, 4, 2, 8, 1e-5, [1, 1, 1, 0], 3, 10000.0, 0.5)"},
    };
    for (const muse_case& c : cases) {
        SCOPED_TRACE(c.what);
        const arch_file f = c.make();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::vector<double> want = numpy(f, std::string("(lambda ids: ") + c.call + ")(" +
                                                      archsref::py_list(ids) + ")");
        ASSERT_NO_FATAL_FAILURE(
            archsref::expect_splits_match(contexts(m.get()), ids, want, int32_t(f.V), splits, 2e-4, true));
    }
}

// Muse Spark: a windowed rotating layer and a full one, the per-head output
// norm, alpha on the residual and beta on the block output, the latent
// experts routed by the full-width input under each gating kind, the post-FFW
// weight before its norm, and each post-norm's epsilon on outputs small enough
// for it to count. (On outputs of ordinary size that norm cancels any common
// factor of a token's expert weights: their normalisation shows only in the
// last case.)
TEST_F(ArchsMuse, SparkMatchesNumPy) {
    auto spark = [](uint32_t gating) {
        return [=] {
            arch_file f = muse_file("muse-spark", 2);
            f.akey("expert_gating_func", gating);
            return f;
        };
    };
    const char* ref = "R.spark(W, ids, 2, 4, 2, 8, 1e-5, 1e-6, [1, 0], 3, 5000.0, 0.5, 20.0, 2, ";
    const std::vector<muse_case> cases = {
        {"sigmoid gating", spark(2), "2, True, 1.0)"},
        {"softmax gating", spark(1), "1, True, 1.0)"},
        {"softmax over the selected logits", spark(3), "3, True, 1.0)"},
        {"root of softplus", spark(4), "4, True, 1.0)"},
        // attention, expert and latent-up outputs of about 1e-3: each of the three
        // post-norms divides by the file's post-norm epsilon (1e-6), not its RMS one (1e-5)
        {"outputs small before each post-norm",
         [] {
             arch_file f = muse_file("muse-spark", 2);
             scale_layers(f, "attn_output.weight", 1e-3f);
             scale_layers(f, "ffn_down_exps.weight", 1e-3f);
             scale_layers(f, "ffn_latent_up.weight", 1e-3f);
             return f;
         },
         "2, True, 1.0)"},
    };
    for (const muse_case& c : cases) {
        SCOPED_TRACE(c.what);
        const arch_file f = c.make();
        model_ptr m = load(f);
        ASSERT_NE(m, nullptr);
        const std::vector<double> want = numpy(f, std::string("(lambda ids: ") + ref + c.call + ")(" +
                                                      archsref::py_list(ids) + ")");
        ASSERT_NO_FATAL_FAILURE(
            archsref::expect_splits_match(contexts(m.get()), ids, want, int32_t(f.V), splits, 2e-4, true));
    }
}
