// RMS normalisation on lavapipe, plain and with the runs fused after it, and
// additions that hand it their sums of squares; compared with the CPU backend.
#include "ovra-vulkan/ovra-vulkan-diagnostics.h"
#include "ovra-vulkan/ovra-vulkan-push-constants.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"
#include "ovra-cpu.h"

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using vk_test::run_child;

namespace {

const ovra_type F32 = OVRA_TYPE_F32;

// One graph with its context, inputs and buffer, built afresh for each run. It owns `ctx` and
// `buf` and frees both on destruction, so builders take it by reference and never by copy.
struct built {
    ovra_context* ctx = nullptr;
    ovra_cgraph* graph = nullptr;
    std::vector<ovra_tensor*> inputs;
    ovra_tensor* ids = nullptr;  // I64 row ids, filled in order of `id_values`
    std::vector<int64_t> id_values;
    ovra_tensor* out = nullptr;
    ovra_tensor* read = nullptr;  // read back when not `out`
    ovra_backend_buffer_t buf = nullptr;
    built() {
        // Room for 256 tensor headers and a graph of 256 nodes, but none for tensor data, which
        // comes later from the backend's own buffer. A builder that makes more tensors than that
        // has to raise both numbers.
        ctx = ovra_init({256 * ovra_tensor_overhead() + ovra_graph_overhead_custom(256, false), nullptr, true});
        graph = ovra_new_graph_custom(ctx, 256, false);
    }
    ~built() {
        // The buffer may be null, when a test looks at shapes only or the allocation failed.
        if (buf) ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    // The place in `inputs` picks the seed that fills the tensor. Where two calls are arguments of
    // one function, the language leaves their order open, but the same builder serves both
    // backends, so both still see equal data.
    ovra_tensor* in(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, ovra_type t = F32) {
        ovra_tensor* x = ovra_new_tensor_3d(ctx, t, n0, n1, n2);
        inputs.push_back(x);
        return x;
    }
};

typedef std::function<void(built&)> builder;

// Builds the graph, allocates it on the backend, fills the inputs, computes and returns the result
// as floats whatever its type. An empty vector means that the allocation or the computation
// failed, so callers check the size before comparing.
std::vector<float> run(ovra_backend_t backend, const builder& build) {
    built b;
    build(b);
    ovra_build_forward_expand(b.graph, b.out);
    b.buf = ovra_backend_alloc_ctx_tensors(b.ctx, backend);
    if (b.buf == nullptr) return {};
    for (size_t i = 0; i < b.inputs.size(); i++) {
        ovra_tensor* t = b.inputs[i];
        // Seeded by position, so a second run of the same builder on another backend gets
        // identical values.
        std::mt19937 rng(77 + (uint32_t)i);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        const int64_t n = ovra_nelements(t);
        if (t->type == F32) {
            std::vector<float> v(n);
            for (auto& x : v) x = u(rng);
            ovra_backend_tensor_set(t, v.data(), 0, n * 4);
        } else {
            // Whatever is not f32 is written as 16-bit floats, two bytes an element. Integer
            // tensors must therefore stay out of `inputs`, which is why the row ids have a field
            // of their own.
            std::vector<uint16_t> v(n);
            for (auto& x : v) x = t->type == OVRA_TYPE_BF16 ? ovra_fp32_to_bf16(u(rng)) : ovra_fp32_to_fp16(u(rng));
            ovra_backend_tensor_set(t, v.data(), 0, n * 2);
        }
    }
    // Written at 8 bytes an id, so `id_values` must hold no more entries than the tensor.
    if (b.ids) ovra_backend_tensor_set(b.ids, b.id_values.data(), 0, b.id_values.size() * 8);
    if (ovra_backend_graph_compute_async(backend, b.graph) != OVRA_EXIT_SUCCESS) return {};
    // The compute call is asynchronous; reading before this could return unfinished data.
    ovra_backend_synchronize(backend);
    const ovra_tensor* r = b.read ? b.read : b.out;
    const int64_t n = ovra_nelements(r);
    std::vector<float> v(n);
    if (r->type == F32) {
        ovra_backend_tensor_get(r, v.data(), 0, n * 4);
    } else {
        // Half and brain floats are widened after the read, so that one error measure serves all
        // result types.
        std::vector<uint16_t> h(n);
        ovra_backend_tensor_get(r, h.data(), 0, n * 2);
        for (int64_t i = 0; i < n; i++) v[i] = r->type == OVRA_TYPE_BF16 ? ovra_bf16_to_fp32(h[i]) : ovra_fp16_to_fp32(h[i]);
    }
    return v;
}

// Squared error over the squared size of the reference `c`, summed in double. For v = {1, 2.1} and
// c = {1, 2} it is 0.01 / 5 = 0.002. `v` must be at least as long as `c`. A reference of zeros
// returns the plain squared error instead of dividing by zero.
double nmse(const std::vector<float>& v, const std::vector<float>& c) {
    double num = 0, den = 0;
    for (size_t i = 0; i < c.size(); i++) {
        num += (double(v[i]) - c[i]) * (double(v[i]) - c[i]);
        den += double(c[i]) * c[i];
    }
    return den == 0 ? num : num / den;
}

ovra_tensor* norm(built& b, ovra_tensor* x) { return ovra_rms_norm(b.ctx, x, 1e-5f); }

// The rows of the parity table, by name.
std::map<std::string, builder> cases() {
    std::map<std::string, builder> c;
    c["plain 64x3"] = [](built& b) { b.out = norm(b, b.in(64, 3, 2)); };
    c["plain 129"] = [](built& b) { b.out = norm(b, b.in(129, 2)); };
    c["plain 1000 permuted"] = [](built& b) {
        // The permute turns 5 x 1,000 into 1,000 x 5, and the cont makes it contiguous before the
        // norm sees it.
        b.out = norm(b, ovra_cont(b.ctx, ovra_permute(b.ctx, b.in(5, 1000), 1, 0, 2, 3)));
    };
    c["times weight"] = [](built& b) { b.out = ovra_mul(b.ctx, norm(b, b.in(100, 4)), b.in(100)); };
    // The norm is the second operand here, so the fused run has to find it on either side of the
    // product.
    c["weight first"] = [](built& b) { b.out = ovra_mul(b.ctx, b.in(100, 4), norm(b, b.in(100, 4))); };
    c["plus residual"] = [](built& b) {
        b.out = ovra_add(b.ctx, ovra_mul(b.ctx, norm(b, b.in(300, 3)), b.in(300)), b.in(300, 3));
    };
    c["times scalar"] = [](built& b) {
        ovra_tensor* a = ovra_add(b.ctx, ovra_mul(b.ctx, norm(b, b.in(300, 3)), b.in(300)), b.in(300, 3));
        b.out = ovra_mul(b.ctx, a, b.in(1));
    };
    // Both target types share a builder. The name ends in the type's own name, giving "scattered
    // into f32" and "scattered into f16".
    for (ovra_type t : {F32, OVRA_TYPE_F16}) {
        c[std::string("scattered into ") + ovra_type_name(t)] = [t](built& b) {
            ovra_tensor* r = norm(b, b.in(16, 2, 3));
            // The norm's 16 x 2 x 3 result is seen as three rows of 32 floats, 128 bytes apart.
            ovra_tensor* v = ovra_view_2d(b.ctx, r, 32, 3, 32 * 4, 0);
            ovra_tensor* dst = b.in(32, 5, 1, t);
            b.ids = ovra_new_tensor_1d(b.ctx, OVRA_TYPE_I64, 3);
            // Out of order and with gaps: the three rows go to 4, 0 and 2 of five. Rows 1 and 3
            // keep their filler and are compared as well, so a stray write there shows up as an
            // error.
            b.id_values = {4, 0, 2};
            b.out = ovra_set_rows(b.ctx, dst, v, b.ids);
        };
    }
    // Brain-float norms: times an f32 weight, plus a residual of either float type, times a scalar.
    const ovra_type BF16 = OVRA_TYPE_BF16;
    c["bf16 times weight"] = [=](built& b) { b.out = ovra_mul(b.ctx, norm(b, b.in(300, 3, 1, BF16)), b.in(300)); };
    for (ovra_type t : {F32, BF16}) {
        c[std::string("bf16 plus residual ") + ovra_type_name(t)] = [=](built& b) {
            ovra_tensor* m = ovra_mul(b.ctx, norm(b, b.in(300, 3, 1, BF16)), b.in(300));
            b.out = ovra_add(b.ctx, m, b.in(300, 3, 1, t));
        };
    }
    c["bf16 times scalar"] = [=](built& b) {
        // 600 wide, twice the width of the other brain-float rows, with a one-element tensor as
        // the last factor.
        ovra_tensor* m = ovra_mul(b.ctx, norm(b, b.in(600, 2, 1, BF16)), b.in(600));
        b.out = ovra_mul(b.ctx, ovra_add(b.ctx, m, b.in(600, 2, 1, BF16)), b.in(1));
    };
    // Rows past lavapipe's workgroup-count limit of 65,535 in x and in y.
    c["65537 rows"] = [](built& b) { b.out = norm(b, b.in(8, 65537)); };
    // The same count moved to the third dimension, with one row in each plane, and fused with a
    // weight.
    c["65537 planes"] = [](built& b) { b.out = ovra_mul(b.ctx, norm(b, b.in(8, 1, 65537)), b.in(8)); };
    // One-row additions before a norm write partial sums of squares.
    c["add then norm"] = [](built& b) { b.out = norm(b, ovra_add(b.ctx, b.in(1000), b.in(1000))); };
    c["add then norm times weight"] = [](built& b) {
        b.out = ovra_mul(b.ctx, norm(b, ovra_add(b.ctx, b.in(1000), b.in(1000))), b.in(1000));
    };
    c["add then the residual chain"] = [](built& b) {
        ovra_tensor* h = ovra_add(b.ctx, b.in(1300), b.in(1300));
        ovra_tensor* a = ovra_add(b.ctx, ovra_mul(b.ctx, norm(b, h), b.in(1300)), b.in(1300));
        b.out = ovra_mul(b.ctx, a, b.in(1));
    };
    return c;
}

// Opens the first Vulkan device. Returns null when there is no registration or no device, and the
// caller frees the backend.
ovra_backend_t vk_backend() {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return nullptr;
    return ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
}

// Shapes of the functions looked up by name below. The casts are unchecked, so these have to
// follow the backend's own signatures.
typedef void (*stats_init_fn)(void*);
typedef int (*stats_get_fn)(void*, const char**, uint64_t*, int);

// Computes every row on Vulkan0 and the CPU; prints the fusion counts.
int parity_rows() {
    ovra_backend_t vk = vk_backend();
    ovra_backend_t cpu = ovra_backend_cpu_init();
    if (vk == nullptr || cpu == nullptr) return 1;
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    auto get = (void* (*)(ovra_backend_dev_t))ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_get");
    // The handle belongs to the device, not to one backend or graph. Statistics start once, ahead
    // of the loop, so the printed counts are totals over all rows.
    void* h = get(ovra_backend_reg_dev_get(reg, 0));
    ((stats_init_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_init"))(h);
    int rc = 0;
    // Only the presence of the variable matters, not its value.
    const bool unfused = getenv("OVRA_VK_DISABLE_FUSION") != nullptr;
    for (const auto& c : cases()) {
        // Without fusion the scatter would need a SET_ROWS encoder of its own.
        if (unfused && c.first.find("scattered") != std::string::npos) continue;
        const std::vector<float> v = run(vk, c.second), r = run(cpu, c.second);
        // A failed run comes back empty. Then the sizes differ, or both are empty, and the error
        // becomes 1.0, which is above every bound.
        const double e = v.size() == r.size() && !r.empty() ? nmse(v, r) : 1.0;
        // Bounds from the result type's precision: f32 2^-23, f16 2^-11 per value,
        // bf16 2^-8, rounded after each node on the CPU and once when fused.
        const double bound = c.first.find("bf16") != std::string::npos  ? 1e-4
                             : c.first.find("f16") != std::string::npos ? 1e-6
                                                                        : 1e-10;
        printf("%s: %s\n", c.first.c_str(), e < bound ? "ok" : "DIFFERS");
        if (e >= bound) rc = 1;
    }
    auto stats = (stats_get_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_get");
    const char* names[16];
    uint64_t counts[16];
    const int n = stats(h, names, counts, 16);
    for (int i = 0; i < n; i++) printf("%s=%llu\n", names[i], (unsigned long long)counts[i]);
    ovra_backend_free(cpu);
    ovra_backend_free(vk);
    return rc;
}

}  // namespace

VK_CHILD_CASE(parity) { return parity_rows(); }

// Twenty one-row additions each followed by a norm: the partial-sum area of
// 1,024 bytes holds the 32 sums of only the first few.
VK_CHILD_CASE(partials_run_out) {
    ovra_backend_t vk = vk_backend();
    ovra_backend_t cpu = ovra_backend_cpu_init();
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    auto get = (void* (*)(ovra_backend_dev_t))ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_get");
    void* h = get(ovra_backend_reg_dev_get(reg, 0));
    ((stats_init_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_init"))(h);
    const builder chain = [](built& b) {
        // One row of 16,384, with each norm feeding the next addition, so that twenty addition and
        // norm pairs stand in one graph. A wrong sum in an early pair carries through to the
        // result.
        ovra_tensor* x = b.in(16384);
        for (int k = 0; k < 20; k++) x = norm(b, ovra_add(b.ctx, x, b.in(16384)));
        b.out = x;
    };
    const std::vector<float> v = run(vk, chain), r = run(cpu, chain);
    const double e = v.size() == r.size() && !r.empty() ? nmse(v, r) : 1.0;
    // The fusion handle is the device record itself, which is where the alignment is read.
    const vk_device_struct& d = *(vk_device_struct*)h;
    // 32 sums of 4 bytes are 128, rounded up to the device's alignment. With an alignment of 64
    // that stays 128 and 8 uses fit in 1,024 bytes; with 256 it grows to 256 and 4 fit.
    const uint64_t per = (128 + d.partials_alignment - 1) / d.partials_alignment * d.partials_alignment;
    const char* names[16];
    uint64_t counts[16];
    const int n = ((stats_get_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_get"))(
        h, names, counts, 16);
    uint64_t used = 0;
    for (int i = 0; i < n; i++) {
        // `used` stays 0 if the name is not in the list, which then differs from the expected
        // count.
        if (strcmp(names[i], "ADD_RMS_NORM_PARTIALS") == 0) used = counts[i];
    }
    // The minimum with 20 covers a tiny alignment, as there are only twenty additions to serve.
    // The parent takes this line apart, so the order of the fields and the spaces between them
    // matter.
    printf("nmse_ok=%d used=%llu expected=%llu\n", (int)(e < 1e-10), (unsigned long long)used,
           (unsigned long long)std::min<uint64_t>(20, 1024 / per));
    ovra_backend_free(cpu);
    ovra_backend_free(vk);
    return 0;
}

// A multi-add on a device without its pipelines (lavapipe's push constants
// are too small for the record): the error text, then the abort.
VK_CHILD_CASE(multi_add_missing) {
    ovra_backend_t vk = vk_backend();
    built b;
    b.out = ovra_add(b.ctx, ovra_add(b.ctx, b.in(64), b.in(64)), b.in(64));
    ovra_build_forward_expand(b.graph, b.out);
    // Allocated because the encoder is called directly below, without the graph computation that
    // would normally lead to it.
    b.buf = ovra_backend_alloc_ctx_tensors(b.ctx, vk);
    ovra_backend_vk_context* ctx = ovra_vk_backend_context(vk);
    // One operation beyond the first, so the call at node 0 stands for both additions.
    ctx->num_additional_fused_ops = 1;
    // As on a device without the multi-operand addition.
    for (vk_pipeline& p : ctx->device->pipeline_multi_add) p.reset();
    // The variants that also write the sums of squares are emptied too, so neither table has a
    // pipeline to offer.
    for (vk_pipeline& p : ctx->device->pipeline_multi_add_rms) p.reset();
    vk_context c = ovra_vk_get_compute_ctx(ctx);
    ovra_vk_multi_add(ctx, *c, b.graph, 0);
    // Reached only if the encoder returns. The parent checks that this word is absent.
    printf("recorded\n");
    return 0;
}

VK_CHILD_MAIN();

TEST(VkMultiAdd, TensorsAndRecord) {
    built b;
    ovra_tensor* x = b.in(64, 3);
    ovra_tensor* y = b.in(64, 3);
    ovra_tensor* z = b.in(64, 3);
    // The view keeps the row distance of its 128-wide parent, so its rows are 512 bytes apart
    // while holding 256 bytes of data.
    ovra_tensor* w = ovra_view_2d(b.ctx, b.in(128, 3), 64, 3, 128 * 4, 0);  // a strided addend
    ovra_tensor* s1 = ovra_add(b.ctx, x, y);
    ovra_tensor* s2 = ovra_add(b.ctx, z, s1);  // the sum as the second operand
    ovra_tensor* s3 = ovra_add(b.ctx, w, s2);  // visited first, so the additions stay adjacent
    ovra_build_forward_expand(b.graph, s3);
    // Other nodes, such as the view, can come ahead of s1, so its index is searched for rather
    // than taken as 0. The loop has no bound and relies on s1 being in the graph.
    int first = 0;
    while (b.graph->nodes[first] != s1) first++;
    // 2 is the number of additions after the first. Three additions give four addends and the
    // result, five tensors, with each new addend picked out whichever side of its addition it
    // stands on.
    const std::vector<const ovra_tensor*> t = ovra_vk_multi_add_tensors(b.graph, first, 2);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_TRUE(t[0] == x && t[1] == y && t[2] == z && t[3] == w && t[4] == s3);
    const vk_op_multi_add_push_constants p = ovra_vk_multi_add_record(t, true);
    EXPECT_EQ(p.ne20, 64u);
    EXPECT_EQ(p.ne21, 3u);
    EXPECT_EQ(p.ne23, 1u);
    // Strides are in elements, not bytes: 256 / 4 = 64 for x and 512 / 4 = 128 for the view. Group
    // 4 is the result, s3.
    EXPECT_EQ(p.nb[0][1], 64u);
    EXPECT_EQ(p.nb[3][1], 128u);
    EXPECT_EQ(p.nb[4][0], 1u);
    EXPECT_EQ(p.nb[5][0], 0u);  // unused groups stay zero
    EXPECT_EQ(p.rms_partials, 1u);
}

// Run in a child because the missing pipeline ends the process, which would take the other tests
// down with it.
TEST(VkMultiAdd, MissingPipelineStops) {
    const vk_test::child_result r = run_child("multi_add_missing");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("ovra_vulkan: Error: Missing multi_add"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("recorded"), std::string::npos) << r.out;
}

TEST(VkRmsNorm, MatchesTheCpuWithAndWithoutFusion) {
    vk_test::child_result r = run_child("parity");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& c : cases()) {
        EXPECT_NE(r.out.find(c.first + ": ok\n"), std::string::npos) << c.first << "\n" << r.out;
    }
    // Runs counted once per graph they were fused in.
    EXPECT_NE(r.out.find("RMS_NORM_MUL=5\n"), std::string::npos) << r.out;  // four with weight, one after an add
    EXPECT_NE(r.out.find("RMS_NORM_MUL_ADD=3\n"), std::string::npos) << r.out;
    // The f32 and the brain-float "times scalar" rows, and the residual chain after an addition.
    EXPECT_NE(r.out.find("RMS_NORM_MUL_ADD_MUL=3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RMS_NORM_VIEW_SET_ROWS=2\n"), std::string::npos) << r.out;
    // Counted beside the run that follows: "add then norm times weight" adds one here and one to
    // RMS_NORM_MUL.
    EXPECT_NE(r.out.find("ADD_RMS_NORM_PARTIALS=3\n"), std::string::npos) << r.out;

    // Switched off, every node is encoded on its own (the scatter rows, which
    // have no SET_ROWS encoder of their own in this build, are left out).
    r = run_child("parity", {{"OVRA_VK_DISABLE_FUSION", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& c : cases()) {
        if (c.first.find("scattered") != std::string::npos) continue;
        EXPECT_NE(r.out.find(c.first + ": ok\n"), std::string::npos) << c.first << "\n" << r.out << r.err;
    }
    // The shorter name is also the beginning of the two longer ones, so this one search covers all
    // three.
    EXPECT_EQ(r.out.find("RMS_NORM_MUL"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ADD_RMS_NORM_PARTIALS"), std::string::npos) << r.out;
}

// The chains' modules that sum with subgroup additions (registered on the
// vendors whose drivers run them full; lavapipe has full subgroups but is
// none of them): put in the slots the fused runs use, they match the CPU.
TEST(VkRmsNorm, SubgroupAdditionChainsMatchTheCpu) {
    ovra_backend_t vk = vk_backend();
    ASSERT_NE(vk, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    vk_device_struct& d = *ovra_vk_backend_context(vk)->device;
    ASSERT_TRUE(d.subgroup_arithmetic && d.subgroup_require_full_support);
    // One replacement: the table row to compute, the slot its fused run takes the pipeline from,
    // and the module with its constants and binding count to put there.
    struct swap {
        const char* row;  // of the parity table
        vk_pipeline* slot;
        const char* module;
        std::vector<uint32_t> spec;
        uint32_t bindings;
    };
    // Static, because the registration callback captures nothing and can reach only variables that
    // outlast the call.
    static std::vector<swap> swaps;
    swaps = {
        {"times weight", &d.pipeline_rms_norm[0][1][0], "rms_norm_f32_subgroup", {0, 1, 0, 128, 1}, 4},
        {"plus residual", &d.pipeline_rms_norm_mul_add[0][0][2], "rms_norm_mul_add_f32_subgroup", {0, 1, 0, 512, 1}, 5},
        {"times scalar", &d.pipeline_rms_norm_mul_add[0][1][2], "rms_norm_mul_add_f32_subgroup", {0, 1, 1, 512, 1}, 5},
        {"bf16 plus residual f32", &d.pipeline_rms_norm_mul_add[2][0][2], "rms_norm_mul_add_bf16_f32_subgroup",
         {0, 1, 0, 512, 1}, 5},
        {"bf16 plus residual bf16", &d.pipeline_rms_norm_mul_add[3][0][2], "rms_norm_mul_add_bf16_bf16_subgroup",
         {0, 1, 0, 512, 1}, 5},
        {"bf16 times scalar", &d.pipeline_rms_norm_mul_add[3][1][2], "rms_norm_mul_add_bf16_bf16_subgroup",
         {0, 1, 1, 512, 1}, 5},
        {"scattered into f32", &d.pipeline_rms_norm_set_rows[0], "rms_norm_set_rows_f32_f32_subgroup", {0, 0, 0, 128, 1}, 4},
        {"scattered into f16", &d.pipeline_rms_norm_set_rows[1], "rms_norm_set_rows_f32_f16_subgroup", {0, 0, 0, 128, 1}, 4},
    };
    static std::vector<vk_pipeline> test_slots;
    // Brought to full size before the callback runs, since the callback hands out its elements by
    // index.
    test_slots.assign(swaps.size(), nullptr);
    ovra_vk_extra_registrations().push_back([](vk_device_struct& dev, vk_shader_load_pass& pass) {
        for (size_t i = 0; i < swaps.size(); i++) {
            // The index keeps the names apart where a module occurs twice, as
            // rms_norm_mul_add_f32_subgroup does, and lets the hook tell which entry ran.
            const std::string name = std::string(swaps[i].module) + "_" + std::to_string(i);
            ovra_vk_request_pipeline(dev, pass, test_slots[i], name.c_str(), *ovra_vk_find_shader_module(swaps[i].module),
                                     swaps[i].bindings, sizeof(vk_op_binary_push_constants), {1, 1, 1}, swaps[i].spec,
                                     1, true, true);
        }
    });
    // Loads again with the extra registration in place; this is what fills test_slots.
    ovra_vk_load_shaders(ovra_vk_backend_context(vk)->device);
    const std::map<std::string, builder> rows = cases();
    for (size_t i = 0; i < swaps.size(); i++) {
        SCOPED_TRACE(swaps[i].row);
        ASSERT_NE(test_slots[i], nullptr);
        // Exchanged rather than overwritten: the device's own pipeline waits in test_slots during
        // the run and goes back afterwards. The slot belongs to the shared device, so later tests
        // would otherwise run with the replacement.
        std::swap(*swaps[i].slot, test_slots[i]);
        std::set<std::string> ran;
        ovra_vk_test_dispatch_hook = [&ran](const vk_pipeline_struct& p, const std::array<uint32_t, 3>&) {
            ran.insert(p.name);
        };
        const std::vector<float> v = run(vk, rows.at(swaps[i].row));
        ovra_vk_test_dispatch_hook = nullptr;
        std::swap(*swaps[i].slot, test_slots[i]);
        const std::vector<float> r = run(cpu, rows.at(swaps[i].row));
        ASSERT_EQ(v.size(), r.size());
        // The same bounds as in parity_rows, again with "bf16" ahead of "f16".
        EXPECT_LT(nmse(v, r), std::string(swaps[i].row).find("bf16") != std::string::npos   ? 1e-4
                              : std::string(swaps[i].row).find("f16") != std::string::npos ? 1e-6
                                                                                            : 1e-10);
        // Matching values alone would not show that the replacement was used. If the run took its
        // pipeline from another slot, this name would be missing.
        EXPECT_EQ(ran.count(std::string(swaps[i].module) + "_" + std::to_string(i)), 1u);
    }
    // Removed so that a later shader load does not request these pipelines again.
    ovra_vk_extra_registrations().pop_back();
    // Drops the pipelines while the backend is still open; the static vector would otherwise keep
    // them beyond it.
    test_slots.clear();
    ovra_backend_free(cpu);
    ovra_backend_free(vk);
}

TEST(VkRmsNorm, PartialSumAreaRunsOut) {
    const vk_test::child_result r = run_child("partials_run_out");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected;
    const size_t at = r.out.find("expected=");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Skips the 9 characters of "expected=" and stops before the line break, so "expected=4" gives
    // "4". The number depends on the device's alignment, so it is read from the child and not
    // written here.
    expected = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
    // The space at the end stops a count of 4 from matching "used=40". nmse_ok=1 shows that the
    // norms left without stored sums still came out right.
    EXPECT_NE(r.out.find("nmse_ok=1 used=" + expected + " "), std::string::npos) << r.out;
    // If all twenty fitted, the area would never run out and the test would show nothing.
    EXPECT_LT(std::stoi(expected), 20);
}

// RMS_NORM + MUL + ROPE (and a VIEW + SET_ROWS after it) in one dispatch
// against the CPU's separate nodes; the userland lavapipe's 256 bytes of push
// constants hold the run's 236-byte record. Its subgroup-sum module, which
// this vendor does not take, is swapped in for one shape.
TEST(VkRmsNorm, NormMultiplyRotateMatchesTheSeparateNodes) {
    vk_parity::vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    vk_device_struct& d = *vk.dev();
    if (d.properties.limits.maxPushConstantsSize < 236) {
        // The machine's own lavapipe (128 bytes): the run is not formed there; the records test it.
        GTEST_SKIP() << "push constants of " << d.properties.limits.maxPushConstantsSize << " bytes";
    }
    // Static for the callback's sake, which captures nothing. It is emptied at the end of the
    // test, while the backend is still open.
    static vk_pipeline subgroup_slot;
    ovra_vk_extra_registrations().push_back([](vk_device_struct& dev, vk_shader_load_pass& pass) {
        ovra_vk_request_pipeline(dev, pass, subgroup_slot, "test_rms_norm_mul_rope_subgroup",
                                 *ovra_vk_find_shader_module("rms_norm_mul_rope_f32_f32_subgroup"), 7,
                                 sizeof(vk_op_rms_norm_mul_rope_push_constants), {1, 1, 1}, {0, 1, 0, 512, 1}, 1, true,
                                 true);
    });
    ovra_vk_load_shaders(vk.dev());
    ASSERT_NE(subgroup_slot, nullptr);
    struct shape {
        const char* what;
        int64_t ne0, heads, tokens, n_dims;
        int mode;
        bool ff, scatter, subgroup;
        const char* pipeline;
        bool two_streams = false;  // a cache of two streams, reshaped: the scatter stays a node of its own
    };
    // The number at the end of the pipeline name follows the row width: 64 and 128 take _128, 200
    // takes _256 and 1,000 takes _512. Where n_dims is less than the width, as with 128 of 200,
    // the other 72 values are not rotated.
    const shape shapes[] = {
        {"normal, whole row", 64, 4, 3, 64, 0, false, false, false, "rms_norm_mul_rope_f32_f32_128"},
        {"neox, part of a row of 200", 200, 2, 5, 128, 2, false, false, false, "rms_norm_mul_rope_f32_f32_256"},
        {"neox, frequency factors", 128, 3, 2, 128, 2, true, false, false, "rms_norm_mul_rope_f32_f32_128"},
        {"normal, 1000 wide, extended context", 1000, 2, 2, 96, 0, false, false, false,
         "rms_norm_mul_rope_f32_f32_512"},
        {"the same with subgroup sums", 1000, 2, 2, 96, 0, false, false, true, "test_rms_norm_mul_rope_subgroup"},
        {"neox, scattered into f16 rows", 64, 4, 3, 64, 2, false, true, false, "rms_norm_mul_rope_f32_f16_128"},
        {"neox, scattered into a two-stream f16 cache", 64, 4, 3, 64, 2, false, true, false,
         "rms_norm_mul_rope_f32_f32_128", true},
    };
    std::vector<vk_parity::parity_case> cases;
    for (const shape& sh : shapes) {
        const vk_parity::graph_builder build = [sh](vk_parity::graph_run& g) {
            ovra_tensor* x = g.in(F32, sh.ne0, sh.heads, sh.tokens);
            ovra_tensor* w = g.in(F32, sh.ne0);
            ovra_tensor* pos = g.in(OVRA_TYPE_I32, sh.tokens, 1, 1, 1, [](ovra_tensor* t, std::mt19937&) {
                std::vector<int32_t> v(ovra_nelements(t));
                // Positions 7, 20, 33 and so on. None is 0, where the rotation would change
                // nothing, and they differ, so a mix-up of tokens shows.
                for (size_t i = 0; i < v.size(); i++) v[i] = 7 + 13 * (int32_t)i;
                ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
            });
            ovra_tensor* ff = nullptr;
            if (sh.ff) {
                // One factor for each rotated pair, hence half of n_dims, and kept well above
                // zero.
                ff = g.in(F32, sh.n_dims / 2, 1, 1, 1, [](ovra_tensor* t, std::mt19937& rng) {
                    std::uniform_real_distribution<float> u(0.5f, 2.0f);
                    std::vector<float> v(ovra_nelements(t));
                    for (auto& e : v) e = u(rng);
                    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 4);
                });
            }
            // The wide row also takes the extended-context mix (a frequency scale of 0.5).
            const bool yarn = sh.ne0 == 1000;
            ovra_tensor* m = ovra_mul(g.ctx, ovra_rms_norm(g.ctx, x, 1e-5f), w);
            // With yarn off, the scale of 1 and the factor of 0 leave the frequencies plain.
            ovra_tensor* r = ovra_rope_ext(g.ctx, m, pos, ff, (int)sh.n_dims, sh.mode, 4096, 10000.0f,
                                           yarn ? 0.5f : 1.0f, yarn ? 1.0f : 0.0f, 1.0f, 32.0f, 1.0f);
            g.out = r;
            if (sh.scatter) {
                // Ten rows either way: 10 x 1 directly, or 5 x 2 streams that the reshape turns
                // into 10. Each row holds all heads of a token, 64 * 4 = 256 values.
                ovra_tensor* dst = g.in(OVRA_TYPE_F16, sh.ne0 * sh.heads, sh.two_streams ? 5 : 10,
                                        sh.two_streams ? 2 : 1);
                if (sh.two_streams) {
                    dst = ovra_reshape_2d(g.ctx, dst, sh.ne0 * sh.heads, 10);
                    ovra_build_forward_expand(g.graph, dst);  // ahead of the run, which stays whole
                }
                ovra_tensor* ids = g.in(OVRA_TYPE_I64, sh.tokens, 1, 1, 1, [](ovra_tensor* t, std::mt19937&) {
                    // Cut to the token count, so three tokens go to rows 6, 1 and 8: out of order,
                    // distinct and below 10. More than four tokens would pad with zeros and repeat
                    // row 0.
                    std::vector<int64_t> v = {6, 1, 8, 3};
                    v.resize(ovra_nelements(t));
                    ovra_backend_tensor_set(t, v.data(), 0, v.size() * 8);
                });
                // Joins the heads of a token into one row; nb[2] is the distance from one token to
                // the next.
                g.out = ovra_set_rows(g.ctx, dst, ovra_view_2d(g.ctx, r, sh.ne0 * sh.heads, sh.tokens, r->nb[2], 0),
                                      ids);
            }
        };
        // One dispatch: neither the plain norm, the product nor the rotation runs on its own, nor
        // the scatter but where the run cannot take it.
        std::vector<std::string> absent = {"rope_", "rms_norm_f32", "rms_norm_mul_f32", "mul_f32"};
        if (!sh.two_streams) absent.push_back("set_rows");
        // Results scattered into f16 rows carry that type's rounding, hence the wider bound.
        cases.push_back({sh.what, build, sh.scatter ? 1e-6 : 1e-10, {sh.pipeline}, nullptr, absent});
    }
    // One case at a time, so the replacement is in place only for its own shape. `cases` follows
    // the order of `shapes`, and the shared index relies on that.
    for (size_t i = 0; i < cases.size(); i++) {
        // The slot behind the _512 pipeline, which the 1,000-wide shape takes.
        vk_pipeline& slot = d.pipeline_rms_norm_mul_rope_f32_f32[2];
        if (shapes[i].subgroup) std::swap(slot, subgroup_slot);
        vk_parity::expect_parity({cases[i]});
        if (shapes[i].subgroup) std::swap(slot, subgroup_slot);
    }
    ovra_vk_extra_registrations().pop_back();
    subgroup_slot = nullptr;
}
