// Parity of the integer products (integer dot products, integer cooperative
// matrices) with the CPU: quantised weights, and activations that the CPU run
// takes through the same Q8_1 rounding the device's products apply.
#pragma once

#include <gtest/gtest.h>

#include "ovra-backend.h"
#include "ovra-cpu.h"
#include "ovra-quants.h"
#include "vk_mul_mat_cases.h"
#include "vk_parity.h"

#include <random>
#include <set>
#include <string>
#include <vector>

namespace vk_q8 {

// NMSE bound of an integer product against the CPU over the same Q8_1 activations.
const double k_bound = 2e-4;

// Uniform f32 activations; for the CPU run quantised to q8_1 and back (blocks of 32, scale
// max|x| / 127, codes rounded half away from zero).
inline vk_parity::filler activations(bool cpu) {
    return [cpu](ovra_tensor* t, std::mt19937& rng) {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const int64_t n = ovra_nelements(t);
        std::vector<float> x(n);
        for (auto& v : x) v = u(rng);
        if (cpu) {
            std::vector<block_q8_1> q(n / 32);
            quantize_row_q8_1_ref(x.data(), q.data(), n);
            for (int64_t i = 0; i < n; i++) x[i] = ovra_fp16_to_fp32(q[i / 32].d) * q[i / 32].qs[i % 32];
        }
        ovra_backend_tensor_set(t, x.data(), 0, n * 4);
    };
}

// Runs `build` on the CPU and on `be`; NMSE within the bound, `want` prefixes among the pipelines
// run, and with ids the rows of missing experts zero.
inline void check(vk_parity::vk_backend& be, const std::string& name, const vk_parity::graph_builder& build,
                  const std::vector<std::string>& want, const std::vector<int32_t>* ids = nullptr, int64_t n_as = 0,
                  int64_t m = 0) {
    SCOPED_TRACE(name);
    static ovra_backend_t cpu = ovra_backend_cpu_init();
    std::vector<float> ref = vk_parity::compute(cpu, build);
    std::multiset<std::string> ran;
    const std::vector<float> got = vk_parity::compute(be.backend, build, &ran);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(got.size(), ref.size());
    if (ids) {
        ASSERT_NO_FATAL_FAILURE(vk_mm::expect_zero_rows_for_missing_experts(got, ref, *ids, n_as, m));
    }
    EXPECT_LE(vk_parity::nmse(got, ref), k_bound);
    vk_mm::expect_prefixes_ran(ran, want);
}

// Each type's weights (K 256, 40 rows) against 20 columns in two batches over
// one weight: the tiled q8_1 sets, after the activations' quantiser.
template <typename Types>
void check_tiled_sets(vk_parity::vk_backend& be, const Types& types) {
    for (ovra_type a : types) {
        const std::string t = vk_mm::lower(ovra_type_name(a));
        check(be, t, [&](vk_parity::graph_run& g) {
            ovra_tensor* w = g.in(a, 256, 40, 1, 1, vk_mm::fill_values);
            ovra_tensor* x = g.in(OVRA_TYPE_F32, 256, 20, 2, 1, activations(g.on_cpu));
            g.out = ovra_mul_mat(g.ctx, w, x);
        }, {"quantize_q8_1_x4", "matmul_" + t + "_q8_1_"});
    }
}

}  // namespace vk_q8
