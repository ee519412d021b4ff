// Parity harness of the Vulkan operator tests: one graph built twice, run on
// the CPU backend and on lavapipe, with the pipelines each Vulkan run
// dispatched recorded for the checks of which variant ran.
#pragma once

#include "ovra-vulkan/ovra-vulkan-impl.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vk_parity {

// The first (or index-th) Vulkan device as a backend, when there is one.
struct vk_backend {
    ovra_backend_t backend = nullptr;
    ovra_backend_vk_context* ctx = nullptr;
    explicit vk_backend(size_t index = 0) {
        ovra_backend_reg_t reg = ovra_backend_vk_reg();
        if (reg == nullptr || ovra_backend_reg_dev_count(reg) <= index) return;
        backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, index), nullptr);
        ctx = backend ? ovra_vk_backend_context(backend) : nullptr;
    }
    ~vk_backend() {
        if (backend) ovra_backend_free(backend);
    }
    vk_backend(const vk_backend&) = delete;
    vk_backend& operator=(const vk_backend&) = delete;
    vk_device& dev() { return ctx->device; }
    // Records what `fn` dispatches into one compute context, runs it and waits.
    template <typename F>
    void run(F&& fn) {
        vk_context c = ovra_vk_get_compute_ctx(ctx);
        fn(*c);
        ovra_vk_synchronize(ctx);
        ovra_vk_graph_cleanup(ctx);
    }
    void ensure_compiled(const vk_pipeline& p) {
        if (!p->compiled) ovra_vk_load_shaders(dev(), p);
    }
};

typedef std::function<void(ovra_tensor*, std::mt19937&)> filler;

// Uniform values in [-1, 1] for floats, 0..n-1 for I32 unless a filler is given.
inline void fill_uniform(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t n = ovra_nelements(t);
    if (t->type == OVRA_TYPE_F32) {
        std::vector<float> v(n);
        for (auto& x : v) x = u(rng);
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else if (t->type == OVRA_TYPE_F16) {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = ovra_fp32_to_fp16(u(rng));
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 2);
    } else if (t->type == OVRA_TYPE_BF16) {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = ovra_fp32_to_bf16(u(rng));
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 2);
    } else if (t->type == OVRA_TYPE_I32) {
        std::vector<int32_t> v(n);
        for (int64_t i = 0; i < n; i++) v[i] = (int32_t)i;
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
    } else {
        std::vector<uint8_t> v(ovra_nbytes(t));
        for (auto& x : v) x = (uint8_t)rng();
        ovra_backend_tensor_set(t, v.data(), 0, v.size());
    }
}

// One graph in its own context; `in` makes the leaves.
struct graph_run {
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    std::vector<ovra_tensor*> inputs;
    std::vector<filler> fillers;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* out = nullptr;   // the graph's result
    ovra_tensor* read = nullptr;  // what is read back, when not `out`
    bool on_cpu = false;
    graph_run() {
        ctx = ovra_init({256 * ovra_tensor_overhead() + ovra_graph_overhead_custom(256, false), nullptr, true});
        graph = ovra_new_graph_custom(ctx, 256, false);
    }
    ~graph_run() {
        if (buf) ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    ovra_tensor* in(ovra_type t, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1, filler f = nullptr) {
        ovra_tensor* x = ovra_new_tensor_4d(ctx, t, n0, n1, n2, n3);
        ovra_set_name(x, ("in" + std::to_string(inputs.size())).c_str());
        inputs.push_back(x);
        fillers.push_back(f ? f : filler(fill_uniform));
        return x;
    }
};

typedef std::function<void(graph_run&)> graph_builder;

inline std::vector<float> read_values(const ovra_tensor* t) {
    const int64_t n = ovra_nelements(t);
    std::vector<float> v(n);
    if (t->type == OVRA_TYPE_F32) {
        ovra_backend_tensor_get(t, v.data(), 0, n * 4);
    } else if (t->type == OVRA_TYPE_I32) {
        std::vector<int32_t> h(n);
        ovra_backend_tensor_get(t, h.data(), 0, n * 4);
        for (int64_t i = 0; i < n; i++) v[i] = (float)h[i];
    } else if (t->type == OVRA_TYPE_BF16) {
        std::vector<uint16_t> h(n);
        ovra_backend_tensor_get(t, h.data(), 0, n * 2);
        for (int64_t i = 0; i < n; i++) {
            const uint32_t w = (uint32_t)h[i] << 16;
            memcpy(&v[i], &w, 4);
        }
    } else if (ovra_is_quantized(t->type)) {
        // Blocks compared as their 16-bit words.
        std::vector<uint16_t> h(ovra_nbytes(t) / 2);
        ovra_backend_tensor_get(t, h.data(), 0, h.size() * 2);
        v.assign(h.begin(), h.end());
    } else {
        std::vector<uint16_t> h(n);
        ovra_backend_tensor_get(t, h.data(), 0, n * 2);
        for (int64_t i = 0; i < n; i++) v[i] = ovra_fp16_to_fp32(h[i]);
    }
    return v;
}

// Allocates the tensors of `g` on `backend` and fills input i from seed
// `seed + i`; false when the allocation fails.
inline bool alloc_inputs(graph_run& g, ovra_backend_t backend, uint32_t seed = 1234) {
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, backend);
    if (g.buf == nullptr) return false;
    for (size_t i = 0; i < g.inputs.size(); i++) {
        std::mt19937 rng(seed + (uint32_t)i);
        g.fillers[i](g.inputs[i], rng);
    }
    return true;
}

// The names of the pipelines dispatched while it lives.
struct dispatch_record {
    std::multiset<std::string> names;
    dispatch_record() {
        ovra_vk_test_dispatch_hook = [this](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
            names.insert(p.name);
        };
    }
    ~dispatch_record() { ovra_vk_test_dispatch_hook = nullptr; }
    dispatch_record(const dispatch_record&) = delete;
    dispatch_record& operator=(const dispatch_record&) = delete;
};

// Builds the graph of `g` on `backend`, fills input i from seed `seed + i`
// and computes; false on failure. The names of the pipelines dispatched go
// to `dispatched` when given.
inline bool run_graph(graph_run& g, ovra_backend_t backend, const graph_builder& build,
                      std::multiset<std::string>* dispatched = nullptr, uint32_t seed = 1234) {
    g.on_cpu = strcmp(ovra_backend_name(backend), "CPU") == 0;
    build(g);
    ovra_build_forward_expand(g.graph, g.out);
    if (!alloc_inputs(g, backend, seed)) return false;
    if (dispatched) {
        ovra_vk_test_dispatch_hook = [dispatched](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
            dispatched->insert(p.name);
        };
    }
    const ovra_status st = ovra_backend_graph_compute_async(backend, g.graph);
    ovra_backend_synchronize(backend);
    ovra_vk_test_dispatch_hook = nullptr;
    return st == OVRA_EXIT_SUCCESS;
}

// The output's values after run_graph (empty on failure).
inline std::vector<float> compute(ovra_backend_t backend, const graph_builder& build,
                                  std::multiset<std::string>* dispatched = nullptr) {
    graph_run g;
    if (!run_graph(g, backend, build, dispatched)) return {};
    return read_values(g.read ? g.read : g.out);
}

inline double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += (double(v[i]) - c[i]) * (double(v[i]) - c[i]);
        den += double(c[i]) * c[i];
    }
    return den == 0 ? num : num / den;
}

struct parity_case {
    std::string name;
    graph_builder build;
    double bound;                        // NMSE; 0: equal
    std::vector<std::string> pipelines;  // each must be among those dispatched
    // Applied to both results before they are compared (a selection compared as a set).
    std::function<void(std::vector<float>&)> canonical = nullptr;
    std::vector<std::string> absent = {};  // no pipeline named with these prefixes may run (folded nodes)
};

// Sorts each row of n values: a per-row selection in any order becomes comparable.
inline std::function<void(std::vector<float>&)> rows_as_sets(size_t n) {
    return [n](std::vector<float>& v) {
        for (size_t r = 0; r + n <= v.size(); r += n) std::sort(v.begin() + r, v.begin() + r + n);
    };
}

// Runs each case on both backends and compares.
inline void expect_parity(const std::vector<parity_case>& cases) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (const parity_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::multiset<std::string> ran;
        std::vector<float> ref = compute(cpu, c.build);
        std::vector<float> got = compute(vk.backend, c.build, &ran);
        if (c.canonical) {
            c.canonical(ref);
            c.canonical(got);
        }
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(got.size(), ref.size());
        if (c.bound == 0) {
            size_t bad = 0;
            for (size_t i = 0; i < ref.size(); i++) {
                if (!(got[i] == ref[i]) && !(std::isnan(got[i]) && std::isnan(ref[i]))) bad++;
            }
            EXPECT_EQ(bad, 0u);
        } else {
            EXPECT_LT(nmse(got, ref), c.bound);
        }
        for (const std::string& p : c.pipelines) EXPECT_EQ(ran.count(p) > 0, true) << "pipeline " << p << " did not run";
        for (const std::string& p : c.absent) {
            for (const std::string& r : ran) EXPECT_NE(r.rfind(p, 0), 0u) << "pipeline " << r << " ran";
        }
    }
    ovra_backend_free(cpu);
}

}  // namespace vk_parity
