// Copies between f32 and the KV-cache block types, and row scatters into
// them, on lavapipe against the CPU backend's quantiser.
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16, I32 = OVRA_TYPE_I32, I64 = OVRA_TYPE_I64;
const ovra_type cache_types[] = {OVRA_TYPE_Q1_0, OVRA_TYPE_Q2_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1,
                                 OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1, OVRA_TYPE_Q8_0, OVRA_TYPE_IQ4_NL};

std::vector<uint8_t> bytes_of(const ovra_tensor* t) {
    std::vector<uint8_t> v(ovra_nbytes(t));
    ovra_backend_tensor_get(t, v.data(), 0, v.size());
    return v;
}

// Uniform values with a few exact zeros and one all-zero stretch of 128
// values (a block whose scale is 0).
void fill_values(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    const int64_t n = ovra_nelements(t);
    std::vector<float> v(n);
    for (int64_t i = 0; i < n; i++) v[i] = (i >= 128 && i < 256) || rng() % 17 == 0 ? 0.0f : u(rng);
    if (t->type == F32) {
        ovra_backend_tensor_set(t, v.data(), 0, n * 4);
    } else {
        std::vector<uint16_t> h(n);
        for (int64_t i = 0; i < n; i++) h[i] = ovra_fp32_to_fp16(v[i]);
        ovra_backend_tensor_set(t, h.data(), 0, n * 2);
    }
}

// Blocks made by the CPU quantiser from uniform values.
void fill_blocks(ovra_tensor* t, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(ovra_nelements(t));
    for (auto& x : v) x = u(rng);
    std::vector<uint8_t> q(ovra_nbytes(t));
    ovra_quantize_chunk(t->type, v.data(), q.data(), 0, ovra_nrows(t), t->ne[0], nullptr);
    ovra_backend_tensor_set(t, q.data(), 0, q.size());
}

// Distinct row ids in random order, as I32 or I64.
void fill_ids(ovra_tensor* t, std::mt19937& rng) {
    std::vector<int64_t> v(ovra_nelements(t));
    std::vector<int64_t> all(64);
    for (size_t i = 0; i < all.size(); i++) all[i] = (int64_t)i;
    std::shuffle(all.begin(), all.end(), rng);
    for (size_t i = 0; i < v.size(); i++) v[i] = all[i] % 16;
    if (t->type == I64) {
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * 8);
    } else {
        std::vector<int32_t> w(v.begin(), v.end());
        ovra_backend_tensor_set(t, w.data(), 0, w.size() * 4);
    }
}

// The bytes of the graph's result (or of `read`) after a run on `backend`.
std::vector<uint8_t> run_bytes(ovra_backend_t backend, const graph_builder& build,
                               std::multiset<std::string>* dispatched = nullptr) {
    graph_run g;
    if (!run_graph(g, backend, build, dispatched, 77)) return {};
    return bytes_of(g.read ? g.read : g.out);
}

// Distance between neighbouring levels of a block, in units of its scale.
float level_gap(ovra_type t) {
    if (t == OVRA_TYPE_Q1_0) return 2.0f;
    if (t == OVRA_TYPE_IQ4_NL) return 24.0f;
    return 1.0f;
}

// Blocks equal the CPU's; a block that differs (a rounding tie) decodes to
// values at most one level away, and such blocks are rare.
void expect_same_blocks(ovra_type t, const std::vector<uint8_t>& got, const std::vector<uint8_t>& ref) {
    ASSERT_EQ(got.size(), ref.size());
    const size_t bs = ovra_type_size(t), k = (size_t)ovra_blck_size(t), blocks = ref.size() / bs;
    const ovra_to_float_t to_float = ovra_get_type_traits(t)->to_float;
    size_t differing = 0;
    std::vector<float> a(k), b(k);
    for (size_t i = 0; i < blocks; i++) {
        if (memcmp(&got[i * bs], &ref[i * bs], bs) == 0) continue;
        differing++;
        to_float(&got[i * bs], a.data(), (int64_t)k);
        to_float(&ref[i * bs], b.data(), (int64_t)k);
        const float d = std::fabs(ovra_fp16_to_fp32((uint16_t)(ref[i * bs] | ref[i * bs + 1] << 8)));
        for (size_t j = 0; j < k; j++) ASSERT_LE(std::fabs(a[j] - b[j]), d * level_gap(t) * 1.01f) << "block " << i;
    }
    EXPECT_LE(differing * 50, blocks) << differing << " of " << blocks << " blocks differ";
}

std::string type_name(ovra_type t) { return ovra_type_name(t); }

}  // namespace

TEST(VkQuantCopy, QuantisingCopiesMatchTheCpuQuantiser) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (ovra_type t : cache_types) {
        // The third case has 1,152 blocks of the 32-value types: their dispatch folds into y.
        for (int c = 0; c < 3; c++) {
            const bool permuted = c == 1;
            const int64_t rows = c == 2 ? 72 : 3;
            SCOPED_TRACE(type_name(t) + (permuted ? " from a permuted source" : "") + (c == 2 ? " in 72 rows" : ""));
            const graph_builder build = [=](graph_run& g) {
                ovra_tensor* src = permuted ? ovra_permute(g.ctx, g.in(F32, 256, 2, 3, 1, fill_values), 0, 2, 1, 3)
                                            : g.in(F32, 256, rows, 2, 1, fill_values);
                g.out = ovra_cpy(g.ctx, src, g.in(t, 256, rows, 2));
            };
            std::multiset<std::string> ran;
            const std::vector<uint8_t> ref = run_bytes(cpu, build), got = run_bytes(vk.backend, build, &ran);
            ASSERT_FALSE(ref.empty());
            expect_same_blocks(t, got, ref);
            EXPECT_EQ(ran.count("cpy_f32_" + type_name(t)), 1u);
        }
    }
    ovra_backend_free(cpu);
}

TEST(VkQuantCopy, DequantisingCopiesMatchTheCpu) {
    std::vector<parity_case> cases;
    for (ovra_type t : cache_types) {
        const std::string name = "cpy_" + type_name(t) + "_f32";
        cases.push_back({name, [=](graph_run& g) {
                             g.out = ovra_cpy(g.ctx, g.in(t, 256, 3, 2, 1, fill_blocks), g.in(F32, 256, 3, 2));
                         }, 0, {name}});
        // Into rows of a wider tensor: every value lands at its strided place, the rest stays.
        cases.push_back({name + " into strided rows", [=](graph_run& g) {
                             ovra_tensor* dst = g.in(F32, 300, 6);
                             ovra_tensor* rows = ovra_view_2d(g.ctx, dst, 256, 6, dst->nb[1], 0);
                             g.out = ovra_cpy(g.ctx, g.in(t, 256, 6, 1, 1, fill_blocks), rows);
                             g.read = dst;
                         }, 0, {name}});
    }
    expect_parity(cases);
}

TEST(VkQuantCopy, ScattersIntoBlockTypesMatchTheCpu) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    for (ovra_type t : cache_types) {
        for (ovra_type src : {F32, F16}) {
            for (ovra_type ids : {I32, I64}) {
                const std::string name = "set_rows_" + type_name(src) + "_" + type_name(t) + "_" + type_name(ids);
                SCOPED_TRACE(name);
                const graph_builder build = [=](graph_run& g) {
                    g.out = ovra_set_rows(g.ctx, g.in(t, 256, 16, 2, 1, fill_blocks), g.in(src, 256, 10, 2, 1, fill_values),
                                          g.in(ids, 10, 1, 1, 1, fill_ids));
                };
                std::multiset<std::string> ran;
                const std::vector<uint8_t> ref = run_bytes(cpu, build), got = run_bytes(vk.backend, build, &ran);
                ASSERT_FALSE(ref.empty());
                expect_same_blocks(t, got, ref);
                EXPECT_EQ(ran.count(name), 1u);
            }
        }
    }
    ovra_backend_free(cpu);
}

// An id past the destination's rows writes nothing: the destination keeps
// its other rows and the tensor after it stays untouched.
TEST(VkQuantCopy, ScatterIdsPastTheRowsWriteNothing) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    graph_run g;
    ovra_tensor* dst = g.in(OVRA_TYPE_Q8_0, 64, 4, 1, 1, fill_blocks);
    ovra_tensor* guard = g.in(OVRA_TYPE_Q8_0, 64, 4, 1, 1, fill_blocks);
    ovra_tensor* ids = g.in(I32, 2, 1, 1, 1, [](ovra_tensor* t, std::mt19937&) {
        const int32_t v[2] = {4, 1};  // one past the last row, then row 1
        ovra_backend_tensor_set(t, v, 0, sizeof(v));
    });
    g.out = ovra_set_rows(g.ctx, dst, g.in(F32, 64, 2, 1, 1, fill_values), ids);
    ovra_build_forward_expand(g.graph, g.out);
    g.buf = ovra_backend_alloc_ctx_tensors(g.ctx, vk.backend);
    ASSERT_NE(g.buf, nullptr);
    for (size_t i = 0; i < g.inputs.size(); i++) {
        std::mt19937 rng(5 + (uint32_t)i);
        g.fillers[i](g.inputs[i], rng);
    }
    const std::vector<uint8_t> before = bytes_of(dst), guard_before = bytes_of(guard);
    ASSERT_EQ(ovra_backend_graph_compute_async(vk.backend, g.graph), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(vk.backend);
    const std::vector<uint8_t> after = bytes_of(dst);
    const size_t row = ovra_row_size(OVRA_TYPE_Q8_0, 64);
    EXPECT_EQ(bytes_of(guard), guard_before);
    for (size_t r = 0; r < 4; r++) {
        const bool same = std::equal(after.begin() + r * row, after.begin() + (r + 1) * row, before.begin() + r * row);
        EXPECT_EQ(same, r != 1) << "row " << r;
    }
}

// Block operands are bound whole: packed, at the binding alignment, rows of whole blocks.
TEST(VkQuantCopy, SupportNeedsWholeAlignedBlockOperands) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* f = ovra_new_tensor_2d(c, F32, 256, 4);
    ovra_tensor* h = ovra_new_tensor_2d(c, F16, 256, 4);
    ovra_tensor* q = ovra_new_tensor_2d(c, OVRA_TYPE_Q4_0, 256, 4);
    ovra_tensor* qk = ovra_new_tensor_2d(c, OVRA_TYPE_Q4_K, 256, 4);
    ovra_tensor* q_big = ovra_new_tensor_2d(c, OVRA_TYPE_Q4_0, 256, 16);
    // One block in (18 bytes) is off any binding alignment; a whole multiple of it is aligned.
    ovra_tensor* q_off = ovra_view_2d(c, q_big, 256, 4, q_big->nb[1], ovra_type_size(OVRA_TYPE_Q4_0));
    const uint64_t align = d.properties.limits.minStorageBufferOffsetAlignment;
    ovra_tensor* q_on = ovra_view_2d(c, q_big, 256, 4, q_big->nb[1], ovra_type_size(OVRA_TYPE_Q4_0) * align);
    ovra_tensor* f_odd = ovra_new_tensor_2d(c, F32, 48, 4);
    ovra_tensor* q_odd = ovra_new_tensor_1d(c, OVRA_TYPE_Q4_0, 192);
    ovra_tensor* ids = ovra_new_tensor_1d(c, I64, 4);
    struct row {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"f32 into q4_0", ovra_cpy(c, f, q), true},
        {"q4_0 into f32", ovra_cpy(c, q, f), true},
        {"f16 into q4_0 (no pipeline)", ovra_cpy(c, h, q), false},
        {"f32 into q4_k (not a cache type)", ovra_cpy(c, f, qk), false},
        {"f32 into a misaligned q4_0 view", ovra_cpy(c, f, q_off), false},
        {"f32 into an aligned q4_0 view", ovra_cpy(c, f, q_on), true},
        {"rows of 48 into blocks of 32", ovra_cpy(c, f_odd, q_odd), false},
        {"scatter into q4_0", ovra_set_rows(c, q, f, ids), true},
        {"scatter into a misaligned q4_0 view", ovra_set_rows(c, q_off, f, ids), false},
        {"scatter from f16 into q4_0", ovra_set_rows(c, q, h, ids), true},
    };
    for (const row& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    ovra_free(c);
}
