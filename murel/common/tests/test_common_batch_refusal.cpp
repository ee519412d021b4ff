// The extended batch builder when its batch cannot be had: the builder is
// refused at construction, instead of being kept without a batch and ending
// the process at its first use. This program's own operator new makes one
// allocation fail.
#include "common-batch.h"
#include "common-init.h"
#include "common_test_util.h"
#include "failing-new.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

using namespace commontest;

namespace {

struct CommonBatchRefusal : ::testing::Test {
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"batch-refusal"};
    murel_model* model = nullptr;
    murel_context* ctx = nullptr;

    void SetUp() override {
        tiny_model m;
        const std::string path = dir.file("tiny.okto");
        ASSERT_TRUE(m.save(path));
        model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        ASSERT_NE(model, nullptr);
        murel_context_params cp = murel_context_default_params();
        cp.n_ctx = 64;
        cp.n_batch = cp.n_ubatch = 8;
        cp.n_threads = cp.n_threads_batch = 1;
        ctx = murel_init_from_model(model, cp);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        failing_new::never();
        if (ctx) murel_context_free(ctx);
        if (model) murel_model_free(model);
    }
};

TEST_F(CommonBatchRefusal, ABatchThatCannotBeAllocatedRefusesTheBuilder) {
    // The extended batch is the builder's first allocation.
    failing_new::fail_nth(1);
    EXPECT_THROW(common_batch refused(ctx), std::bad_alloc);
    ASSERT_TRUE(failing_new::failed());

    // With memory back the same context builds and evaluates a batch.
    common_batch b = common_batch_from_tokens(ctx, {72, 105});
    EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, int32_t(b.size()))), 0);
    EXPECT_NE(murel_get_logits_ith(ctx, -1), nullptr);
}

TEST_F(CommonBatchRefusal, ABuilderWithoutAContextIsRefused) {
    EXPECT_THROW(common_batch refused(nullptr), std::invalid_argument);
}

}  // namespace
