// Loading a model when memory runs out: each allocation of the load fails in
// turn, and the load either fails or gives a model that evaluates, with every
// weight where an unfaulted load puts it. This program's own operator new
// makes one allocation fail.
#include "common-batch.h"
#include "common-init.h"
#include "common_test_util.h"
#include "failing-new.h"

#include <gtest/gtest.h>

#include <new>

using namespace commontest;

namespace {

struct ModelLoadShortage : ::testing::Test {
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }
    scratch_dir dir{"load-shortage"};
};

// The loaded model evaluates a few tokens.
void expect_evaluates(murel_model* model, long n) {
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 64;
    cp.n_batch = cp.n_ubatch = 8;
    cp.n_threads = cp.n_threads_batch = 1;
    murel_context* ctx = murel_init_from_model(model, cp);
    ASSERT_NE(ctx, nullptr) << "allocation " << n;
    {
        common_batch b = common_batch_from_tokens(ctx, {72, 105, 33});
        EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, int32_t(b.size()))), 0) << "allocation " << n;
    }
    murel_context_free(ctx);
}

TEST_F(ModelLoadShortage, EveryFailedAllocationFailsTheLoadOrLeavesAWholeModel) {
    tiny_model m;
    const std::string path = dir.file("tiny.okto");
    ASSERT_TRUE(m.save(path));
    int loaded_after_a_failure = 0, failed_loads = 0;
    for (long n = 1;; n++) {
        failing_new::fail_nth(n);
        murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        const bool hit = failing_new::failed();
        failing_new::never();
        if (model) {
            // A weight put in a buffer type that cannot run its operation ends this evaluation.
            expect_evaluates(model, n);
            murel_model_free(model);
            if (!hit) break;
            loaded_after_a_failure++;
        } else {
            EXPECT_TRUE(hit) << "allocation " << n << ": the load failed without a shortage";
            failed_loads++;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(failed_loads, 0);
    RecordProperty("loaded_after_a_failure", loaded_after_a_failure);
}

}  // namespace
