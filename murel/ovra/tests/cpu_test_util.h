// Shared fixture of the CPU backend tests: tensors with data in an arena,
// hand-built nodes, graph runs with a chosen thread count, and conversions
// for reference values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ovra-cpu-impl.h"

namespace cpu_test {

// An allocating arena that lives for one test.
struct arena {
    ovra_context* ctx;
    explicit arena(size_t mem = 64u << 20) {
        ovra_init_params p = {mem, nullptr, false};
        ctx = ovra_init(p);
    }
    ~arena() { ovra_free(ctx); }
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;

    ovra_tensor* tensor(ovra_type type, std::vector<int64_t> ne) {
        while (ne.size() < 4) ne.push_back(1);
        return ovra_new_tensor(ctx, type, 4, ne.data());
    }

    // A node of `op` reading `srcs`, with its own data.
    ovra_tensor* node(ovra_op op, ovra_type type, std::vector<int64_t> ne, std::vector<ovra_tensor*> srcs) {
        ovra_tensor* t = tensor(type, ne);
        t->op = op;
        for (size_t i = 0; i < srcs.size(); ++i) t->src[i] = srcs[i];
        return t;
    }

    ovra_tensor* unary(ovra_unary_op kind, ovra_type type, ovra_tensor* a) {
        ovra_tensor* t = node(OVRA_OP_UNARY, type, {a->ne[0], a->ne[1], a->ne[2], a->ne[3]}, {a});
        t->op_params[0] = kind;
        return t;
    }

    ovra_cgraph* graph(ovra_tensor* out, size_t size = 256) {
        ovra_cgraph* g = ovra_new_graph_custom(ctx, size, false);
        ovra_build_forward_expand(g, out);
        return g;
    }
};

// Element access by logical index through the strides.
inline char* elem_ptr(const ovra_tensor* t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    return static_cast<char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline float bf16_to_f32(uint16_t h) {
    uint32_t u = (uint32_t)h << 16;
    float f;
    memcpy(&f, &u, 4);
    return f;
}

inline float get_f32(const ovra_tensor* t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char* p = elem_ptr(t, i0, i1, i2, i3);
    switch (t->type) {
        case OVRA_TYPE_F32: {
            float v;
            memcpy(&v, p, 4);
            return v;
        }
        case OVRA_TYPE_F16: {
            uint16_t h;
            memcpy(&h, p, 2);
            return ovra_fp16_to_fp32(h);
        }
        case OVRA_TYPE_BF16: {
            uint16_t h;
            memcpy(&h, p, 2);
            return bf16_to_f32(h);
        }
        default:
            ADD_FAILURE() << "get_f32 of type " << ovra_type_name(t->type);
            return 0.0f;
    }
}

inline void set_f32(ovra_tensor* t, float v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    char* p = elem_ptr(t, i0, i1, i2, i3);
    switch (t->type) {
        case OVRA_TYPE_F32: memcpy(p, &v, 4); break;
        case OVRA_TYPE_F16: {
            uint16_t h = ovra_fp32_to_fp16(v);
            memcpy(p, &h, 2);
            break;
        }
        case OVRA_TYPE_BF16: {
            uint16_t h = ovra_fp32_to_bf16(v);
            memcpy(p, &h, 2);
            break;
        }
        default: ADD_FAILURE() << "set_f32 of type " << ovra_type_name(t->type);
    }
}

template <typename F>
inline void for_each_index(const ovra_tensor* t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) f(i0, i1, i2, i3);
}

inline void fill_uniform(ovra_tensor* t, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set_f32(t, dist(rng), i0, i1, i2, i3); });
}

inline void fill_value(ovra_tensor* t, float v) {
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { set_f32(t, v, i0, i1, i2, i3); });
}

// Raw bytes of a tensor's elements in logical order, for bit-exact comparisons.
inline std::vector<uint8_t> bytes_of(const ovra_tensor* t) {
    std::vector<uint8_t> out;
    const size_t es = ovra_type_size(t->type);
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        const char* p = elem_ptr(t, i0, i1, i2, i3);
        out.insert(out.end(), p, p + es);
    });
    return out;
}

// Plans and runs a graph; the scratch buffer lives for the call.
struct run_options {
    int n_threads = 4;
    ovra_threadpool* pool = nullptr;
    bool use_ref = false;
    ovra_abort_callback abort_callback = nullptr;
    void* abort_data = nullptr;
};

inline ovra_status run_graph(ovra_cgraph* g, const run_options& opt = run_options()) {
    ovra_cplan plan = ovra_graph_plan(g, opt.n_threads, opt.pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = plan.work_size ? work.data() : nullptr;
    plan.use_ref = opt.use_ref;
    plan.abort_callback = opt.abort_callback;
    plan.abort_callback_data = opt.abort_data;
    return ovra_graph_compute(g, &plan);
}

inline ovra_status run_graph_threads(ovra_cgraph* g, int n_threads) {
    run_options opt;
    opt.n_threads = n_threads;
    return run_graph(g, opt);
}

// Runs g on one thread, then on two to eight: out must keep the one-thread bytes.
inline void expect_one_thread_bytes_up_to_eight(ovra_cgraph* g, ovra_tensor* out, const char* what) {
    ASSERT_EQ(run_graph_threads(g, 1), OVRA_EXIT_SUCCESS) << what;
    const std::vector<uint8_t> expect = bytes_of(out);
    for (int n = 2; n <= 8; ++n) {
        fill_value(out, 0.0f);
        ASSERT_EQ(run_graph_threads(g, n), OVRA_EXIT_SUCCESS) << what;
        ASSERT_EQ(bytes_of(out), expect) << what << " on " << n << " threads";
    }
}

// Round-trip of a float through a storage type, the value a kernel sees.
inline float through(ovra_type type, float v) {
    switch (type) {
        case OVRA_TYPE_F16: return ovra_fp16_to_fp32(ovra_fp32_to_fp16(v));
        case OVRA_TYPE_BF16: return bf16_to_f32(ovra_fp32_to_bf16(v));
        default: return v;
    }
}

// Relative spacing of a storage type at 1.0.
inline double type_eps(ovra_type type) {
    switch (type) {
        case OVRA_TYPE_F16: return 1.0 / 1024;
        case OVRA_TYPE_BF16: return 1.0 / 128;
        default: return 1.0 / (1 << 23);
    }
}

// The forms of the kernels with wide variants that this build runs here: the
// 8-column and AVX2 ones (false), then the 512-bit and VNNI ones (true) where
// the processor has them or the build emulates them.
inline std::vector<bool> wide_forms() {
    std::vector<bool> forms = {false};
    if (ovra_cpu_has_avx512()) forms.push_back(true);
    return forms;
}

// Holds the kernels' run-time choice to one form while it lives: the graph
// runs, planners and dispatch tables then take that form.
class wide_form {
  public:
    explicit wide_form(bool wide) {
        ovra_cpu_force_wide(wide ? ovra_cpu_wide::detect : ovra_cpu_wide::off);
        EXPECT_EQ(ovra_cpu_has_avx512(), wide) << "the wide forms do not run here";
    }
    ~wide_form() { ovra_cpu_force_wide(ovra_cpu_wide::detect); }
    wide_form(const wide_form&) = delete;
    wide_form& operator=(const wide_form&) = delete;
};

inline const char* form_name(bool wide) { return wide ? "wide form" : "8-column form"; }

}  // namespace cpu_test
