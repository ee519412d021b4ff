// Helpers of the operator-kernel tests: graph runs with a fixed thread count,
// raw element access and a NumPy runner.
#pragma once

#include "cpu_test_util.h"
#include "host-process.h"
#include "ops-common.h"

#include <cstdio>
#include <string>

namespace ops_test {

using namespace cpu_test;

// Runs `out` on n threads. Nodes that plan a single task only see nth > 1 when
// another node asks for more, so a tiny DUP rides along to make nth = n.
inline void run(arena& a, ovra_tensor* out, int n_threads = 4, bool widen = true) {
    ovra_cgraph* g = ovra_new_graph_custom(a.ctx, 64, false);
    ovra_build_forward_expand(g, out);
    if (widen && n_threads > 1) {
        ovra_tensor* x = a.tensor(OVRA_TYPE_F32, {(int64_t)n_threads * 4});
        fill_value(x, 1.0f);
        ovra_build_forward_expand(g, a.node(OVRA_OP_DUP, OVRA_TYPE_F32, {x->ne[0]}, {x}));
    }
    ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
}

template <typename T>
inline T get(const ovra_tensor* t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    T v;
    memcpy(&v, elem_ptr(t, i0, i1, i2, i3), sizeof(T));
    return v;
}

template <typename T>
inline void put(ovra_tensor* t, T v, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    memcpy(elem_ptr(t, i0, i1, i2, i3), &v, sizeof(T));
}

// Fills a packed tensor from a flat list, element order.
template <typename T>
inline void load(ovra_tensor* t, const std::vector<T>& v) {
    int64_t k = 0;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { put<T>(t, v[(size_t)k++], i0, i1, i2, i3); });
}

template <typename T>
inline std::vector<T> values(const ovra_tensor* t) {
    std::vector<T> out;
    for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { out.push_back(get<T>(t, i0, i1, i2, i3)); });
    return out;
}

// Death tests fork after thread pools have existed; re-executing is safer.
inline void use_threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

inline void set_op_f32(ovra_tensor* t, int i, float v) { memcpy(&t->op_params[i], &v, sizeof(v)); }

inline uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float float_of(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// File names in `code` go through host_process::host_path.
inline int run_numpy(const std::string& code) {
    static int counter = 0;
    return host_process::python_code(code, testing::TempDir() + "/ovra_np_" + std::to_string(host_process::process_id()) +
                                               "_" + std::to_string(counter++) + ".py");
}

template <typename T>
inline void write_file(const std::string& path, const std::vector<T>& v) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(v.data(), sizeof(T), v.size(), f), v.size());
    fclose(f);
}

template <typename T>
inline std::vector<T> read_file(const std::string& path, size_t n) {
    std::vector<T> v(n);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    const size_t got = fread(v.data(), sizeof(T), n, f);
    fclose(f);
    if (got != n) return {};
    return v;
}

}  // namespace ops_test
