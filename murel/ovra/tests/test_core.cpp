#include <gtest/gtest.h>

#include "ovra-impl.h"

TEST(Smoke, Init) {
    ovra_init_params p = {1024, nullptr, false};
    ovra_context* ctx = ovra_init(p);
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    EXPECT_NE(t->data, nullptr);
    ovra_free(ctx);
}
