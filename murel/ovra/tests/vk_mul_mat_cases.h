// Types, bounds and checks shared by the matrix-product tests on lavapipe.
#pragma once

#include <gtest/gtest.h>

#include "ovra-backend.h"
#include "ovra.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vk_mm {

const ovra_type all_types[] = {
    OVRA_TYPE_F32,    OVRA_TYPE_F16,     OVRA_TYPE_BF16,   OVRA_TYPE_Q1_0,  OVRA_TYPE_Q2_0,    OVRA_TYPE_Q4_0,
    OVRA_TYPE_Q4_1,   OVRA_TYPE_Q5_0,    OVRA_TYPE_Q5_1,   OVRA_TYPE_Q8_0,  OVRA_TYPE_Q2_K,    OVRA_TYPE_Q3_K,
    OVRA_TYPE_Q4_K,   OVRA_TYPE_Q5_K,    OVRA_TYPE_Q6_K,   OVRA_TYPE_TQ1_0, OVRA_TYPE_TQ2_0,   OVRA_TYPE_IQ1_S,
    OVRA_TYPE_IQ1_M,  OVRA_TYPE_IQ2_XXS, OVRA_TYPE_IQ2_XS, OVRA_TYPE_IQ2_S, OVRA_TYPE_IQ3_XXS, OVRA_TYPE_IQ3_S,
    OVRA_TYPE_IQ4_XS, OVRA_TYPE_IQ4_NL,  OVRA_TYPE_MXFP4,  OVRA_TYPE_NVFP4,
};

inline std::string lower(const char* s) {
    std::string out;
    for (; *s; s++) out += (char)tolower(*s);
    return out;
}

inline bool is_float(ovra_type t) { return t == OVRA_TYPE_F32 || t == OVRA_TYPE_F16 || t == OVRA_TYPE_BF16; }

// The name prefix of the pipelines a type's weights take with f32
// activations in one product family ("matmul_", "matmul_id_", ...).
inline std::string f32_activation_set(const std::string& family, ovra_type a, bool f16acc) {
    const std::string acc = f16acc ? "_f16acc_" : "_";
    switch (a) {
        case OVRA_TYPE_F32: return family + "f32_f32_";
        case OVRA_TYPE_F16: return family + "f16_f32" + acc;
        case OVRA_TYPE_BF16: return family + "bf16_";
        default: break;
    }
    const std::string n = lower(ovra_type_name(a));
    if (n.compare(0, 2, "iq") == 0 || a == OVRA_TYPE_MXFP4 || a == OVRA_TYPE_NVFP4) return family + n + "_f32" + acc;
    return family + "quant_f32" + acc;
}

// NMSE bounds by weights and accumulator.
inline double bound(ovra_type a, bool f16acc) {
    if (a == OVRA_TYPE_F32) return 1e-6;
    if (is_float(a)) return f16acc ? 2e-4 : 1e-5;
    return f16acc ? 5e-4 : 2e-4;
}

// Each of `want` is a prefix of one of the pipeline names that ran.
template <typename names_t>
void expect_prefixes_ran(const names_t& ran, const std::vector<std::string>& want) {
    std::string names;
    for (const auto& t : ran) names += t + " ";
    for (const std::string& w : want) {
        bool found = false;
        for (const auto& t : ran) found = found || t.compare(0, w.size(), w) == 0;
        EXPECT_TRUE(found) << "no " << w << " in: " << names;
    }
}

// Pairs (m rows each) whose id names none of the n_as experts are zero rows on
// Vulkan; the CPU reference ran them as expert 0, so its rows are cleared.
inline void expect_zero_rows_for_missing_experts(const std::vector<float>& got, std::vector<float>& ref,
                                                 const std::vector<int32_t>& ids, int64_t n_as, int64_t m) {
    for (size_t pair = 0; pair < ids.size(); pair++) {
        if (ids[pair] >= 0 && ids[pair] < n_as) continue;
        for (int64_t r = 0; r < m; r++) {
            ASSERT_EQ(got[pair * m + r], 0.0f) << "pair " << pair;
            ref[pair * m + r] = 0.0f;
        }
    }
}

// Uniform values in [-1, 1] stored in `t`'s type (block types by the CPU quantiser, rows of ne[0]).
inline void fill_values(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t n = ovra_nelements(t), k = t->ne[0];
    std::vector<float> x(n);
    for (auto& v : x) v = u(rng);
    std::vector<uint8_t> q(ovra_nbytes(t));
    if (t->type == OVRA_TYPE_F32) {
        memcpy(q.data(), x.data(), q.size());
    } else if (t->type == OVRA_TYPE_F16 || t->type == OVRA_TYPE_BF16) {
        ovra_get_type_traits(t->type)->from_float_ref(x.data(), q.data(), n);
    } else {
        std::vector<float> imatrix(k, 1.0f);
        ovra_quantize_chunk(t->type, x.data(), q.data(), 0, n / k, k,
                            ovra_quantize_requires_imatrix(t->type) ? imatrix.data() : nullptr);
    }
    ovra_backend_tensor_set(t, q.data(), 0, q.size());
}

// Expert ids as given on the device; the CPU run takes ids naming no expert (< 0 or >= n_as) as
// expert 0, whose rows the checks then compare as zeros.
inline std::function<void(ovra_tensor*, std::mt19937&)> expert_ids(std::vector<int32_t> ids, int64_t n_as, bool cpu) {
    return [ids = std::move(ids), n_as, cpu](ovra_tensor* t, std::mt19937&) {
        std::vector<int32_t> v = ids;
        if (cpu) {
            for (auto& e : v) e = e < 0 || e >= n_as ? 0 : e;
        }
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    };
}

// The ids given, or when none a pattern over every one of n_as experts (nei0 a token, nei1 tokens).
inline std::vector<int32_t> ids_or_pattern(std::vector<int32_t> ids, int64_t n_as, int64_t nei0, int64_t nei1) {
    if (ids.empty()) {
        for (int64_t i = 0; i < nei0 * nei1; i++) ids.push_back((int32_t)((i * 3 + i / nei0) % n_as));
    }
    return ids;
}

}  // namespace vk_mm
