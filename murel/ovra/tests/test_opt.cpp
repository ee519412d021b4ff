// Releasing an optimisation context frees everything it holds (leaks show under ASan).
#include <gtest/gtest.h>

#include "ovra-opt-impl.h"

// Neither test asserts anything after ovra_opt_free: each passes if the call returns, first for
// null, then for a context filled by hand.
TEST(OptFree, NullIsIgnored) { ovra_opt_free(nullptr); }

TEST(OptFree, ReleasesBuffersContextsAndVectors) {
    ovra_opt_context* opt = new ovra_opt_context;
    opt->buf_static = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 4096);
    opt->buf_cpu = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 256);
    ASSERT_NE(opt->buf_static, nullptr);
    ASSERT_NE(opt->buf_cpu, nullptr);
    ovra_init_params params = {4 * ovra_tensor_overhead(), nullptr, true};
    opt->ctx_static = ovra_init(params);
    opt->ctx_cpu = ovra_init(params);
    opt->ctx_compute = ovra_init(params);
    ovra_tensor* t = ovra_new_tensor_1d(opt->ctx_static, OVRA_TYPE_F32, 16);
    // All 300 entries repeat one tensor made in ctx_static, so they are borrowed pointers; only
    // the vectors' own storage is extra to release.
    opt->grad_accs.assign(100, t);
    opt->grad_m.assign(100, t);
    opt->grad_v.assign(100, t);
    ovra_opt_free(opt);
}
