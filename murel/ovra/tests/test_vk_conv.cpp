// Direct 2-D convolutions on the Vulkan backend (lavapipe, validation
// layer) against the CPU backend, and the tile-shape and per-shape parameter
// rules over capability records.
#include "vk_wine.h"
#include "ovra-vulkan/vk-ops.h"
#include "ovra-vulkan/ovra-vulkan-shaders.h"
#include "vk_parity.h"

#include "../src/ovra-impl.h"

using namespace vk_parity;

namespace {

const ovra_type F32 = OVRA_TYPE_F32, F16 = OVRA_TYPE_F16;

// The transposed convolution has no graph builder: made as the CPU reads it.
ovra_tensor* conv_transpose_2d(ovra_context* ctx, ovra_tensor* k, ovra_tensor* x, int stride) {
    const int64_t ne[4] = {(x->ne[0] - 1) * stride + k->ne[0], (x->ne[1] - 1) * stride + k->ne[1], k->ne[2],
                           x->ne[3]};
    ovra_tensor* r = ovra_new_tensor(ctx, F32, 4, ne);
    r->op = OVRA_OP_CONV_TRANSPOSE_2D;
    r->src[0] = k;
    r->src[1] = x;
    ovra_set_op_params_i32(r, 0, stride);
    return r;
}

std::vector<parity_case> conv_cases() {
    std::vector<parity_case> cases;
    struct row {
        const char* name;
        std::array<int64_t, 4> input;  // W, H, Cin, N
        int64_t cout, kw, kh;
        int s0, s1, p0, p1, d0, d1;
    };
    // Lavapipe reports no core count: the choice counts 32 cores, 2 tiles a
    // core. The large shapes need many positions: 1x1 kernels keep them cheap.
    const row rows[] = {
        {"shape0_cout128", {64, 64, 3, 2}, 128, 1, 1, 1, 1, 0, 0, 1, 1},
        {"shape1_small", {10, 9, 5, 2}, 48, 3, 3, 1, 1, 1, 1, 1, 1},
        {"shape2_cout16", {130, 128, 2, 1}, 16, 3, 1, 1, 1, 0, 0, 1, 1},
        {"shape3_cout48", {96, 90, 2, 1}, 48, 1, 1, 1, 1, 0, 0, 1, 1},
        {"aligned_1x1", {8, 4, 32, 1}, 64, 1, 1, 1, 1, 0, 0, 1, 1},
        {"strides_paddings_dilations", {23, 17, 6, 2}, 20, 3, 5, 2, 3, 2, 0, 2, 1},
        {"wide_kernel_padding", {15, 12, 3, 1}, 7, 5, 2, 1, 2, 0, 1, 1, 3},
    };
    for (const row& r : rows) {
        for (ovra_type kt : {F32, F16}) {
            const std::string pipe = kt == F32 ? "conv2d_f32" : "conv2d_f16_f32";
            cases.push_back({std::string("conv2d_") + r.name + (kt == F32 ? "_f32" : "_f16"),
                             [=](graph_run& g) {
                                 ovra_tensor* k = g.in(kt, r.kw, r.kh, r.input[2], r.cout);
                                 ovra_tensor* x = g.in(F32, r.input[0], r.input[1], r.input[2], r.input[3]);
                                 g.out = ovra_conv_2d_direct(g.ctx, k, x, r.s0, r.s1, r.p0, r.p1, r.d0, r.d1);
                             },
                             kt == F32 ? 1e-6 : 1e-5, {pipe}});
        }
    }
    for (ovra_type kt : {F32, F16}) {
        for (int stride : {1, 2}) {
            // A [3, 3, 64, 16] kernel: 64 output channels from 16 inputs.
            cases.push_back({std::string("conv_transpose_2d_s") + std::to_string(stride) + (kt == F32 ? "_f32" : "_f16"),
                             [=](graph_run& g) {
                                 ovra_tensor* k = g.in(kt, 3, 3, 64, 16);
                                 ovra_tensor* x = g.in(F32, 7, 6, 16, 2);
                                 g.out = conv_transpose_2d(g.ctx, k, x, stride);
                             },
                             kt == F32 ? 1e-6 : 1e-5,
                             {kt == F32 ? "conv_transpose_2d_f32" : "conv_transpose_2d_f16_f32"}});
        }
    }
    return cases;
}

void describe(vk_device_struct& d, uint32_t vendor, vk_device_architecture arch, uint32_t subgroup,
              uint32_t shared_kib) {
    d.vendor_id = vendor;
    d.architecture = arch;
    d.subgroup_size = subgroup;
    d.properties.limits.maxComputeSharedMemorySize = shared_kib * 1024;
}

}  // namespace

TEST(VkConv, MatchesTheCpu) { expect_parity(conv_cases()); }

TEST(VkIm2col, MatchesTheCpu) {
    std::vector<parity_case> cases;
    for (ovra_type dt : {F32, F16}) {
        const std::string suffix = dt == F32 ? "_f32" : "_f16";
        const std::string pipe = dt == F32 ? "im2col_f32" : "im2col_f32_f16";
        cases.push_back({"im2col_2d" + suffix,
                         [=](graph_run& g) {
                             g.out = ovra_im2col(g.ctx, g.in(F16, 3, 5, 4, 6), g.in(F32, 19, 14, 4, 2), 2, 1, 1, 2, 1, 2,
                                                 true, dt);
                         },
                         0, {pipe}});
        cases.push_back({"im2col_1d" + suffix,
                         [=](graph_run& g) {
                             g.out = ovra_im2col(g.ctx, g.in(F16, 5, 3, 8), g.in(F32, 40, 3, 2), 3, 0, 2, 0, 2, 0, false,
                                                 dt);
                         },
                         0, {pipe}});
        // A row longer than the 4,096 columns of the first dispatch dimension.
        cases.push_back({"im2col_long_rows" + suffix,
                         [=](graph_run& g) {
                             g.out = ovra_im2col(g.ctx, g.in(F16, 3, 3, 600, 2), g.in(F32, 6, 5, 600, 1), 1, 1, 1, 1, 1,
                                                 1, true, dt);
                         },
                         0, {pipe}});
    }
    expect_parity(cases);
}

TEST(VkConv, TileShapeChoice) {
    vk_device_struct d;
    struct row {
        uint32_t cores, cout, npq, shape;
    } rows[] = {
        {32, 16, 1000000, 2},  // tiles(2) = 3,907 >= 64
        {32, 16, 4096, 1},     // tiles(2) = 16, tiles(3) = 32
        {0, 16, 4096, 1},      // no core count: 32
        {32, 128, 8192, 0},    // tiles(0) = 64
        {32, 128, 8064, 1},     // 63 tiles
        {32, 48, 8192, 3},
        {32, 64, 8192, 3},
        {80, 64, 8192, 1},     // 64 tiles, 160 needed
        {0, 33, 100, 1},
    };
    for (const row& r : rows) {
        d.shader_core_count = r.cores;
        EXPECT_EQ(ovra_vk_conv_select_shape(d, r.cout, r.npq), r.shape) << r.cores << " " << r.cout << " " << r.npq;
    }
    // On the cooperative-matrix path many output channels take shape 3.
    d.shader_core_count = 32;
    d.coopmat_support = d.coopmat_f16_acc_f16_16 = true;
    EXPECT_EQ(ovra_vk_conv_select_shape(d, 128, 1 << 20), 3u);
}

TEST(VkConv, ParametersPerShape) {
    // Intel without cooperative matrices: scalar modules, pad 0, no collectives.
    vk_device_struct intel;
    describe(intel, 0x8086, INTEL_SIMD16, 16, 64);
    intel.subgroup_shuffle = true;
    for (uint32_t s = 0; s < 5; s++) {
        const vk_conv_shape_params c = ovra_vk_conv_shape_params(intel, s);
        EXPECT_EQ(c.variant, VK_CONV_SCALAR);
        EXPECT_EQ(c.pad, 0u);
        EXPECT_EQ(c.use_collectives, 0u);
    }
    // AMD class 1 with shuffles: collectives, BS_CRS unchanged by min(64, .), pad 1.
    vk_device_struct amd;
    describe(amd, 0x1002, AMD_WAVE64, 64, 64);
    amd.subgroup_shuffle = true;
    const vk_conv_shape_params a1 = ovra_vk_conv_shape_params(amd, 1);
    EXPECT_EQ(a1.use_collectives, 1u);
    EXPECT_EQ(a1.bs_crs, 32u);
    EXPECT_EQ(a1.pad, 1u);
    EXPECT_TRUE(a1.full_subgroups_2d);
    // NVIDIA class 9 with cooperative matrix 1: shapes 1-4 on cm1 with subgroups of 32, shape 0 unrolled scalar.
    vk_device_struct nv;
    describe(nv, 0x10DE, NVIDIA_COOPMAT, 32, 96);
    nv.subgroup_shuffle = nv.coopmat_support = nv.coopmat_f16_acc_f16_16 = nv.subgroup_size_control = true;
    EXPECT_EQ(ovra_vk_conv_shape_params(nv, 0).variant, VK_CONV_UNROLLED);
    EXPECT_EQ(ovra_vk_conv_shape_params(nv, 0).use_collectives, 0u);
    for (uint32_t s = 1; s < 5; s++) {
        const vk_conv_shape_params c = ovra_vk_conv_shape_params(nv, s);
        EXPECT_EQ(c.variant, VK_CONV_CM1) << s;
        EXPECT_EQ(c.required_subgroup_size, 32u) << s;
    }
    // Subgroups of 64 with cm1: shape 2 has WM 16, WN 128, WG 256.
    nv.subgroup_size = 64;
    const vk_conv_shape_params c2 = ovra_vk_conv_shape_params(nv, 2);
    EXPECT_EQ(c2.wm, 16u);
    EXPECT_EQ(c2.wn, 128u);
    EXPECT_EQ(c2.wg, 256u);
    // 16 KiB of shared memory, nothing else: shape 4 needs 28,928 bytes and falls back.
    vk_device_struct small;
    describe(small, 0x1234, OTHER, 32, 16);
    const vk_conv_shape_params f4 = ovra_vk_conv_shape_params(small, 4);
    EXPECT_EQ(f4.bs_crs, 8u);
    EXPECT_EQ(f4.csh_store, 0u);
    EXPECT_EQ(f4.variant, VK_CONV_UNROLLED);
}

TEST(VkConv, SupportTable) {
    vk_device_struct d;
    d.properties.limits.maxStorageBufferRange = UINT32_MAX;
    d.properties.limits.minStorageBufferOffsetAlignment = 64;
    ovra_context* c = ovra_init({64 * ovra_tensor_overhead(), nullptr, true});
    ovra_tensor* k = ovra_new_tensor_4d(c, F32, 3, 3, 4, 8);
    ovra_tensor* x = ovra_new_tensor_4d(c, F32, 16, 16, 4, 1);
    ovra_tensor* kb = ovra_new_tensor_4d(c, OVRA_TYPE_BF16, 3, 3, 4, 8);
    // An input of 2^32 elements: its 32-bit index products would wrap.
    ovra_tensor* big = ovra_new_tensor_4d(c, F32, 65536, 16384, 4, 1);
    ovra_tensor* xh = ovra_new_tensor_4d(c, F16, 16, 16, 4, 1);
    const struct {
        const char* name;
        ovra_tensor* node;
        bool expected;
    } rows[] = {
        {"f32 kernel", ovra_conv_2d_direct(c, k, x, 1, 1, 1, 1, 1, 1), true},
        {"bf16 kernel", ovra_conv_2d_direct(c, kb, x, 1, 1, 1, 1, 1, 1), false},
        {"f16 input", ovra_conv_2d_direct(c, k, xh, 1, 1, 1, 1, 1, 1), false},
        {"2^32 input elements", ovra_conv_2d_direct(c, k, big, 1, 1, 1, 1, 1, 1), false},
        {"transposed", conv_transpose_2d(c, ovra_new_tensor_4d(c, F32, 3, 3, 8, 4), x, 2), true},
    };
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_device_supports_op(d, r.node), r.expected) << r.name;
    ovra_free(c);
}

namespace {

// No graph builder makes this node: made as the CPU reads it. Kernel
// {KW, KH, KD, IC * OC}, input {IW, IH, ID, IC * N}; s, p, d per axis.
ovra_tensor* im2col_3d(ovra_context* ctx, ovra_tensor* k, ovra_tensor* x, int IC, const int (&spd)[9], ovra_type t) {
    const int64_t N = x->ne[3] / IC;
    int64_t o[3];
    for (int i = 0; i < 3; i++) o[i] = (x->ne[i] + 2 * spd[3 + i] - spd[6 + i] * (k->ne[i] - 1) - 1) / spd[i] + 1;
    ovra_tensor* r = ovra_new_tensor_4d(ctx, t, IC * k->ne[0] * k->ne[1] * k->ne[2], o[0], o[1], o[2] * N);
    r->op = OVRA_OP_IM2COL_3D;
    r->src[0] = k;
    r->src[1] = x;
    for (int i = 0; i < 9; i++) ovra_set_op_params_i32(r, i, spd[i]);
    ovra_set_op_params_i32(r, 9, IC);
    return r;
}

}  // namespace

TEST(VkIm2col3d, MatchesTheCpu) {
    std::vector<parity_case> cases;
    const struct {
        const char* name;
        int spd[9];
    } rows[] = {{"plain", {1, 1, 1, 0, 0, 0, 1, 1, 1}},
                {"strided_padded_dilated", {2, 1, 2, 1, 2, 0, 1, 2, 1}}};
    for (const auto& r : rows) {
        for (ovra_type t : {F32, F16}) {
            const std::string pipe = t == F32 ? "im2col_3d_f32" : "im2col_3d_f32_f16";
            cases.push_back({std::string("im2col_3d_") + r.name + "_" + ovra_type_name(t),
                             [=](graph_run& g) {
                                 // 3 input channels, batch 2.
                                 g.out = im2col_3d(g.ctx, g.in(F16, 3, 2, 2, 3 * 4), g.in(F32, 9, 7, 6, 3 * 2), 3,
                                                   r.spd, t);
                             },
                             0, {pipe}});
        }
    }
    // The source a view that starts 5 floats into its tensor.
    cases.push_back({"im2col_3d_view",
                     [](graph_run& g) {
                         ovra_tensor* base = g.in(F32, 5 + 8 * 6 * 5 * 2);
                         ovra_tensor* x = ovra_view_4d(g.ctx, base, 8, 6, 5, 2, 8 * 4, 8 * 6 * 4, 8 * 6 * 5 * 4, 5 * 4);
                         const int spd[9] = {1, 2, 1, 1, 1, 1, 1, 1, 1};
                         g.out = im2col_3d(g.ctx, g.in(F16, 2, 3, 2, 4), x, 2, spd, F32);
                     },
                     0, {"im2col_3d_f32"}});
    expect_parity(cases);
}

namespace {

// The 3-D convolution has no graph builder either. Kernel {KW, KH, KD, IC * OC},
// input {IW, IH, ID, IC * N}, result {OW, OH, OD, OC * N}.
ovra_tensor* conv_3d(ovra_context* ctx, ovra_tensor* k, ovra_tensor* x, int IC, int OC, const int (&spd)[9]) {
    const int64_t N = x->ne[3] / IC;
    int64_t o[3];
    for (int i = 0; i < 3; i++) o[i] = (x->ne[i] + 2 * spd[3 + i] - spd[6 + i] * (k->ne[i] - 1) - 1) / spd[i] + 1;
    ovra_tensor* r = ovra_new_tensor_4d(ctx, F32, o[0], o[1], o[2], OC * N);
    r->op = OVRA_OP_CONV_3D;
    r->src[0] = k;
    r->src[1] = x;
    for (int i = 0; i < 9; i++) ovra_set_op_params_i32(r, i, spd[i]);
    ovra_set_op_params_i32(r, 9, IC);
    ovra_set_op_params_i32(r, 10, (int)N);
    ovra_set_op_params_i32(r, 11, OC);
    return r;
}

}  // namespace

TEST(VkConv3d, MatchesTheCpu) {
    std::vector<parity_case> cases;
    const struct {
        const char* name;
        int IC, OC, N;
        int spd[9];
    } rows[] = {{"plain", 3, 5, 2, {1, 1, 1, 0, 0, 0, 1, 1, 1}},
                {"strided_padded_dilated", 2, 70, 1, {2, 1, 2, 1, 2, 0, 1, 2, 1}}};
    for (const auto& r : rows) {
        for (ovra_type kt : {F32, F16}) {
            cases.push_back({std::string("conv3d_") + r.name + "_" + ovra_type_name(kt),
                             [=](graph_run& g) {
                                 g.out = conv_3d(g.ctx, g.in(kt, 3, 2, 3, r.IC * r.OC), g.in(F32, 9, 7, 6, r.IC * r.N),
                                                 r.IC, r.OC, r.spd);
                             },
                             kt == F32 ? 1e-6 : 1e-5, {kt == F32 ? "conv3d_f32" : "conv3d_f16_f32"}});
        }
    }
    expect_parity(cases);
}

TEST(VkConv3d, SplitKChoice) {
    vk_device_struct d;
    d.coopmat2 = true;
    d.shader_core_count = 80;
    d.properties.limits.maxComputeSharedMemorySize = 49152;
    d.properties.limits.maxComputeWorkGroupCount[0] = 65535;
    d.properties.limits.maxStorageBufferRange = 1u << 30;
    ovra_context* ctx = ovra_init({8 * ovra_tensor_overhead(), nullptr, true});
    // OC 256, NPQ 1,024 (one batch of 4 x 16 x 16), an F16 3 x 3 x 3 kernel over 256 channels.
    auto node = [&](int OC) {
        ovra_tensor* k = ovra_new_tensor_4d(ctx, F16, 3, 3, 3, 256 * OC);
        ovra_tensor* r = ovra_new_tensor_4d(ctx, F32, 16, 16, 4, OC);
        r->src[0] = k;
        ovra_set_op_params_i32(r, 9, 256);
        ovra_set_op_params_i32(r, 10, 1);
        ovra_set_op_params_i32(r, 11, OC);
        return r;
    };
    const struct {
        int OC;
        bool disabled, coopmat2;
        uint32_t split;
    } rows[] = {{256, false, true, 16}, {96, false, true, 1}, {256, true, true, 1}, {256, false, false, 1}};
    for (const auto& r : rows) {
        d.coopmat2 = r.coopmat2;
        ovra_tensor* n = node(r.OC);
        uint32_t split = 0;
        const uint32_t shape = ovra_vk_conv3d_split_k_choice(d, n->src[0], n, r.disabled, split);
        EXPECT_EQ(split, r.split) << r.OC << " " << r.disabled;
        if (r.split > 1) EXPECT_EQ(shape, 4u);
        else EXPECT_EQ(shape, ovra_vk_conv_select_shape(d, r.OC, 1024));
    }
    ovra_free(ctx);
}

// Every tile shape and split factor the 3-D recording can take, on this device
// against the CPU: the split runs write their shares of K into the scratch and
// the reduction adds them (the split choice itself needs cooperative matrix 2).
TEST(VkConv3d, ShapesAndSplitRecording) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const int spd[9] = {1, 2, 1, 1, 0, 1, 1, 1, 2};
    // 70 output channels over 2 batches: CRS = 6 x 27 = 162, off every block and share.
    auto build = [&](graph_run& g, ovra_type kt) {
        return conv_3d(g.ctx, g.in(kt, 3, 3, 3, 6 * 70), g.in(F32, 9, 8, 7, 6 * 2), 6, 70, spd);
    };
    for (ovra_type kt : {F32, F16}) {
        const std::vector<float> ref = compute(cpu, [&](graph_run& g) { g.out = build(g, kt); });
        for (uint32_t shape = 0; shape < 5; shape++) {
            for (uint32_t split : {1u, 4u}) {
                // Shares of 48 of the 162 values of K, the last one short.
                if (split > 1 && shape != 4 && shape != 1) continue;
                SCOPED_TRACE(std::string(ovra_type_name(kt)) + " shape " + std::to_string(shape) + " split " +
                             std::to_string(split));
                graph_run g;
                ovra_tensor* y = build(g, kt);
                ASSERT_TRUE(alloc_inputs(g, vk.backend));
                std::multiset<std::string> ran;
                {
                    const vk_parity::dispatch_record record;
                    vk.run([&](vk_context_struct& c) {
                        ovra_vk_conv_3d_record(vk.ctx, c, y->src[0], y->src[1], y, shape, split);
                    });
                    ran = record.names;
                }
                const std::vector<float> got = read_values(y);
                ASSERT_EQ(got.size(), ref.size());
                EXPECT_LT(nmse(got, ref), kt == F32 ? 1e-6 : 1e-5);
                EXPECT_EQ(ran.count(kt == F32 ? "conv3d_f32" : "conv3d_f16_f32"), 1u);
                EXPECT_EQ(ran.count("split_k_reduce"), split > 1 ? 1u : 0u);
            }
        }
    }
    ovra_backend_free(cpu);
}

// Which module serves each shape: cm2 with cooperative matrix 2, cm1 where the
// rule gives it, the scalar module elsewhere; every cooperative-matrix module is embedded.
TEST(VkConv, ModulePerShape) {
    vk_device_struct nv;
    describe(nv, 0x10DE, NVIDIA_COOPMAT, 32, 96);
    nv.subgroup_shuffle = nv.coopmat_support = nv.coopmat_f16_acc_f16_16 = nv.subgroup_size_control = true;
    EXPECT_EQ(ovra_vk_conv_module_name("conv2d_f32", ovra_vk_conv_shape_params(nv, 0).variant), "conv2d_f32_unroll");
    for (uint32_t s = 1; s < 5; s++) {
        const vk_conv_shape_params c = ovra_vk_conv_shape_params(nv, s);
        EXPECT_EQ(ovra_vk_conv_module_name("conv3d_f16_f32", c.variant), "conv3d_f16_f32_cm1") << s;
        // Each subgroup owns whole 16 x 16 matrices and the workgroup covers the tile.
        EXPECT_EQ(c.wm % 16, 0u);
        EXPECT_EQ(c.wn % 16, 0u);
        EXPECT_EQ(c.wg, c.bs_k / c.wm * (c.bs_npq / c.wn) * 32) << s;
        EXPECT_EQ(c.bs_crs % 16, 0u);
        EXPECT_EQ(c.pad, 8u);
        EXPECT_EQ(c.csh_store, 1u);
    }
    vk_device_struct cm2;
    describe(cm2, 0x10DE, NVIDIA_COOPMAT, 32, 96);
    cm2.subgroup_shuffle = cm2.coopmat_support = cm2.coopmat_f16_acc_f16_16 = cm2.subgroup_size_control = true;
    cm2.coopmat2 = true;
    for (uint32_t s = 0; s < 5; s++) {
        const vk_conv_shape_params c = ovra_vk_conv_shape_params(cm2, s);
        EXPECT_EQ(c.variant, VK_CONV_CM2);
        EXPECT_EQ(ovra_vk_conv_module_name("conv_transpose_2d_f32", c.variant), "conv_transpose_2d_f32_cm2");
        // The tile leaves through Csh or in strips through Ash: both fit the shape's shared memory.
        EXPECT_EQ(c.csh_store, s != 0 && s != 4 ? 1u : 0u) << s;
        EXPECT_EQ(c.pad, 8u);
    }
    // This lavapipe lists 8 x 8 x 8 only, in subgroups of 8: no cm1 convolution.
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    for (uint32_t s = 0; s < 5; s++) EXPECT_NE(ovra_vk_conv_shape_params(*vk.dev(), s).variant, VK_CONV_CM1);
    for (const char* m : {"conv2d_f32_cm1", "conv2d_f16_f32_cm1", "conv_transpose_2d_f32_cm1",
                          "conv_transpose_2d_f16_f32_cm1", "conv3d_f32_cm1", "conv3d_f16_f32_cm1", "conv2d_f32_cm2",
                          "conv2d_f16_f32_cm2", "conv_transpose_2d_f32_cm2", "conv_transpose_2d_f16_f32_cm2",
                          "conv3d_f32_cm2", "conv3d_f16_f32_cm2"}) {
        const ovra_vk_shader_module* e = ovra_vk_find_shader_module(m);
        ASSERT_NE(e, nullptr) << m;
        // Built, or an empty entry in a build whose glslc lacks cooperative matrices.
        EXPECT_TRUE(e->words != nullptr ? e->size > 0 : e->missing_extension != nullptr) << m;
    }
}

extern const ovra_vk_shader_module ovra_vk_test_shader_modules[];
extern const size_t ovra_vk_test_shader_modules_count;

namespace {

// Gives this device the cm1 convolutions: the shape parameters of subgroups of
// 32 on its own subgroup size, and the same modules built for 8 x 8 x 8
// matrices. Records the modules asked for.
struct cm1_on_this_device {
    std::set<std::string> modules;
    std::set<uint32_t> shapes;
    cm1_on_this_device(const vk_device_struct& d) {
        const uint32_t sg = d.subgroup_size, limit = d.properties.limits.maxComputeSharedMemorySize;
        ovra_vk_conv_test_params_hook = [this, sg, limit, &d](uint32_t s, vk_conv_shape_params& c) {
            if (s == 0) return;
            const uint32_t wm[5] = {0, 16, 32, 32, 16}, wn[5] = {0, 16, 32, 32, 16};
            const vk_conv_shape& t = ovra_vk_conv_shapes[s];
            const uint32_t wg = t.bs_k / wm[s] * (t.bs_npq / wn[s]) * sg;
            const uint32_t shared = (t.bs_k * t.bs_npq + t.bs_crs * (t.bs_npq + 8) + (8 + t.bs_crs) * t.bs_k) * 2;
            if (shared > limit || wg > d.properties.limits.maxComputeWorkGroupInvocations) return;
            c.bs_crs = t.bs_crs;
            c.pad = 8;
            c.wm = wm[s];
            c.wn = wn[s];
            c.wg = wg;
            c.csh_store = 1;
            c.use_cm1 = c.use_cm = true;
            c.required_subgroup_size = d.subgroup_size_control ? sg : 0;
            c.full_subgroups_2d = true;
            c.variant = VK_CONV_CM1;
            shapes.insert(s);
        };
        ovra_vk_conv_test_module_hook = [this](const std::string& name) -> const ovra_vk_shader_module* {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, "_cm1") != 0) return nullptr;
            modules.insert(name);
            const std::string test = "test_" + name + "_e8";
            for (size_t i = 0; i < ovra_vk_test_shader_modules_count; i++) {
                if (test == ovra_vk_test_shader_modules[i].name) return &ovra_vk_test_shader_modules[i];
            }
            return nullptr;
        };
    }
    ~cm1_on_this_device() {
        ovra_vk_conv_test_params_hook = nullptr;
        ovra_vk_conv_test_module_hook = nullptr;
    }
};

}  // namespace

// The cm1 convolution modules run on this device's 8 x 8 x 8 half-precision
// matrices in subgroups of 8, against the CPU: 2-D and transposed at the
// shapes the choice gives, 3-D at every shape the device's limits allow.
TEST(VkConv, CooperativeMatrixModules) {
    vk_backend vk;
    ASSERT_NE(vk.backend, nullptr);
    const vk_device_struct& d = *vk.dev();
    cm1_on_this_device cm1(d);
    const ovra_vk_shader_module* probe = ovra_vk_conv_test_module_hook("conv2d_f32_cm1");
    ASSERT_NE(probe, nullptr);
    // A glslc without cooperative matrices (the sanitizer build's) leaves the modules empty.
    if (probe->words == nullptr) GTEST_SKIP() << "no cooperative-matrix modules in this build";
    cm1.modules.clear();
    SKIP_ON_WINE_IF(!(d.coopmat_support && d.coopmat_acc_f16_support), "no cooperative matrices");
    ASSERT_TRUE(d.coopmat_support && d.coopmat_acc_f16_support);
    ASSERT_EQ(d.subgroup_size, 8u);
    std::vector<parity_case> cases;
    // Half-precision products and sums (about 5e-7 here).
    const double bound = 5e-6;
    const struct {
        const char* name;
        std::array<int64_t, 4> input;  // W, H, Cin, N
        int64_t cout, kw, kh;
        int s0, s1, p0, p1, d0, d1;
    } rows[] = {
        {"shape1", {11, 9, 5, 2}, 40, 3, 2, 1, 2, 1, 0, 1, 1},
        {"shape2", {131, 127, 2, 1}, 12, 3, 1, 1, 1, 1, 0, 1, 1},
        {"shape3", {97, 90, 2, 1}, 50, 1, 2, 1, 1, 0, 0, 1, 2},
        {"shape3_aligned", {64, 64, 16, 1}, 64, 1, 1, 1, 1, 0, 0, 1, 1},
    };
    for (const auto& r : rows) {
        for (ovra_type kt : {F32, F16}) {
            cases.push_back({std::string("conv2d_cm1_") + r.name + "_" + ovra_type_name(kt),
                             [=](graph_run& g) {
                                 ovra_tensor* k = g.in(kt, r.kw, r.kh, r.input[2], r.cout);
                                 ovra_tensor* x = g.in(F32, r.input[0], r.input[1], r.input[2], r.input[3]);
                                 g.out = ovra_conv_2d_direct(g.ctx, k, x, r.s0, r.s1, r.p0, r.p1, r.d0, r.d1);
                             },
                             bound, {kt == F32 ? "conv2d_f32" : "conv2d_f16_f32"}});
        }
    }
    cases.push_back({"conv_transpose_2d_cm1_f16",
                     [=](graph_run& g) {
                         g.out = conv_transpose_2d(g.ctx, g.in(F16, 3, 3, 40, 16), g.in(F32, 7, 6, 16, 2), 2);
                     },
                     bound, {"conv_transpose_2d_f16_f32"}});
    expect_parity(cases);
    EXPECT_TRUE(cm1.shapes.count(1) && cm1.shapes.count(2) && cm1.shapes.count(3));
    for (const char* m : {"conv2d_f32_cm1", "conv2d_f16_f32_cm1", "conv_transpose_2d_f16_f32_cm1"}) {
        EXPECT_EQ(cm1.modules.count(m), 1u) << m;
    }

    // 3-D, every shape on cm1 that fits, with and without a split of K.
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const int spd[9] = {2, 1, 1, 0, 1, 1, 1, 1, 1};
    auto build = [&](graph_run& g, ovra_type kt) {
        return conv_3d(g.ctx, g.in(kt, 2, 3, 2, 5 * 36), g.in(F32, 12, 9, 6, 5 * 2), 5, 36, spd);
    };
    for (ovra_type kt : {F32, F16}) {
        const std::vector<float> ref = compute(cpu, [&](graph_run& g) { g.out = build(g, kt); });
        for (uint32_t shape = 1; shape < 5; shape++) {
            if (!cm1.shapes.count(shape)) continue;
            // Each pipeline costs this device a slow compile: f32 kernels whole, f16 ones split.
            for (uint32_t split : {kt == F32 ? 1u : 3u}) {
                SCOPED_TRACE(std::string(ovra_type_name(kt)) + " shape " + std::to_string(shape) + " split " +
                             std::to_string(split));
                graph_run g;
                ovra_tensor* y = build(g, kt);
                ASSERT_TRUE(alloc_inputs(g, vk.backend));
                vk.run([&](vk_context_struct& c) {
                    ovra_vk_conv_3d_record(vk.ctx, c, y->src[0], y->src[1], y, shape, split);
                });
                const std::vector<float> got = read_values(y);
                ASSERT_EQ(got.size(), ref.size());
                EXPECT_LT(nmse(got, ref), bound);
            }
        }
        EXPECT_EQ(cm1.modules.count(kt == F32 ? "conv3d_f32_cm1" : "conv3d_f16_f32_cm1"), 1u);
    }
    ovra_backend_free(cpu);
}

namespace {

const char* const k_conv_pipelines[] = {"conv2d_f32",     "conv2d_f16_f32", "conv_transpose_2d_f32",
                                        "conv_transpose_2d_f16_f32", "conv3d_f32", "conv3d_f16_f32"};

// The number of loops a module marks for unrolling.
int unroll_marked_loops(const ovra_vk_shader_module& m) {
    const uint32_t op_loop_merge = 246, unroll = 0x1;
    int n = 0;
    for (size_t i = 5; i < m.size / 4;) {
        const uint32_t count = m.words[i] >> 16, op = m.words[i] & 0xFFFFu;
        if (count == 0) break;
        if (op == op_loop_merge && count >= 4 && (m.words[i + 3] & unroll) != 0) n++;
        i += count;
    }
    return n;
}

// The words each convolution pipeline of a device record is registered with, by name and shape.
std::map<std::pair<std::string, uint32_t>, const uint32_t*> registered_conv_modules(vk_device_struct& d) {
    const vk_conv2d_key k2 = {1, 1, 1, 1, 1, 1, 3, 3, 0};
    const vk_conv3d_key k3 = {1, 1, 1, 0, 0, 0, 1, 1, 1, 3, 3, 3, 0, 1};
    for (uint32_t s = 0; s < 5; s++) {
        d.pipeline_conv2d_f32[s][k2] = d.pipeline_conv2d_f16_f32[s][k2] = nullptr;
        d.pipeline_conv_transpose_2d_f32[s][k2] = d.pipeline_conv_transpose_2d_f16_f32[s][k2] = nullptr;
        d.pipeline_conv3d_f32[s][k3] = d.pipeline_conv3d_f16_f32[s][k3] = nullptr;
    }
    std::vector<vk_pipeline> all;
    std::vector<const uint32_t*> spirv;
    vk_shader_load_pass pass;
    pass.registered = &all;
    pass.registered_spirv = &spirv;
    ovra_vk_register_conv_pipelines(d, pass);
    ovra_vk_register_conv3d_pipelines(d, pass);
    std::map<std::pair<std::string, uint32_t>, const uint32_t*> out;
    for (size_t i = 0; i < all.size() && i < spirv.size(); i++) {
        for (uint32_t s = 0; s < 5; s++) {
            for (const auto* m : {&d.pipeline_conv2d_f32[s], &d.pipeline_conv2d_f16_f32[s],
                                  &d.pipeline_conv_transpose_2d_f32[s], &d.pipeline_conv_transpose_2d_f16_f32[s]}) {
                if (m->begin()->second == all[i]) out[{all[i]->name, s}] = spirv[i];
            }
            for (const auto* m : {&d.pipeline_conv3d_f32[s], &d.pipeline_conv3d_f16_f32[s]}) {
                if (m->begin()->second == all[i]) out[{all[i]->name, s}] = spirv[i];
            }
        }
    }
    return out;
}

}  // namespace

// Each unrolled module is its scalar module with the tile product's three loops marked.
TEST(VkConv, UnrolledModulesMarkTheirLoops) {
    for (const char* p : k_conv_pipelines) {
        const ovra_vk_shader_module* plain = ovra_vk_find_shader_module(p);
        const ovra_vk_shader_module* unrolled = ovra_vk_find_shader_module((std::string(p) + "_unroll").c_str());
        ASSERT_NE(plain, nullptr) << p;
        ASSERT_NE(unrolled, nullptr) << p;
        ASSERT_NE(plain->words, nullptr) << p;
        ASSERT_NE(unrolled->words, nullptr) << p;
        EXPECT_EQ(unroll_marked_loops(*plain), 0) << p;
        EXPECT_EQ(unroll_marked_loops(*unrolled), 3) << p;
    }
}

// The vendor's unroll switch picks the module every convolution pipeline of a tile shape is
// registered with: Intel the plain scalar one, AMD the plain one for shape 0 unless it is of class
// 1, NVIDIA without matrix cores and other vendors the unrolled one; cm1 shapes keep theirs.
TEST(VkConv, VendorChoosesTheUnrolledModules) {
    struct row {
        const char* what;
        uint32_t vendor;
        vk_device_architecture arch;
        uint32_t subgroup;
        bool coopmat;
        const char* modules[5];  // the suffix per shape
    };
    const row rows[] = {
        {"Intel", 0x8086, INTEL_SIMD16, 16, false, {"", "", "", "", ""}},
        {"AMD class 3", 0x1002, AMD_WAVE32, 32, false, {"", "_unroll", "_unroll", "_unroll", "_unroll"}},
        {"AMD class 1", 0x1002, AMD_WAVE64, 64, false, {"_unroll", "_unroll", "_unroll", "_unroll", "_unroll"}},
        {"NVIDIA", 0x10DE, NVIDIA_NO_COOPMAT, 32, false, {"_unroll", "_unroll", "_unroll", "_unroll", "_unroll"}},
        {"NVIDIA cm1", 0x10DE, NVIDIA_COOPMAT, 32, true, {"_unroll", "_cm1", "_cm1", "_cm1", "_cm1"}},
        {"other", 0x1234, OTHER, 32, false, {"_unroll", "_unroll", "_unroll", "_unroll", "_unroll"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        vk_device_struct d;
        describe(d, r.vendor, r.arch, r.subgroup, 96);
        d.subgroup_shuffle = true;
        d.coopmat_support = d.coopmat_f16_acc_f16_16 = d.subgroup_size_control = r.coopmat;
        const auto got = registered_conv_modules(d);
        for (uint32_t s = 0; s < 5; s++) {
            for (const char* p : k_conv_pipelines) {
                const std::string want = std::string(p) + r.modules[s];
                const ovra_vk_shader_module* m = ovra_vk_find_shader_module(want.c_str());
                ASSERT_NE(m, nullptr) << want;
                const auto it = got.find({p, s});
                ASSERT_NE(it, got.end()) << p << " shape " << s;
                EXPECT_EQ(it->second, m->words) << p << " shape " << s << " is not registered with " << want;
            }
        }
    }
}

namespace {

// Records the convolution modules the loader takes; with `plain` every shape
// takes the plain scalar module, as on an Intel device.
struct conv_module_record {
    std::set<std::string> modules;
    explicit conv_module_record(bool plain) {
        if (plain) {
            ovra_vk_conv_test_params_hook = [](uint32_t, vk_conv_shape_params& c) {
                c.unroll = false;
                c.variant = VK_CONV_SCALAR;
            };
        }
        ovra_vk_conv_test_module_hook = [this](const std::string& name) -> const ovra_vk_shader_module* {
            modules.insert(name);
            return nullptr;
        };
    }
    ~conv_module_record() {
        ovra_vk_conv_test_params_hook = nullptr;
        ovra_vk_conv_test_module_hook = nullptr;
    }
};

// 2-D, transposed and 3-D convolutions with f32 and f16 kernels. Each geometry
// gives its own pipeline keys, so its pipelines are compiled from the modules
// of the run that first meets them.
std::vector<parity_case> scalar_module_cases(int kw, int kh, int stride, int pad, int dil) {
    std::vector<parity_case> cases;
    for (ovra_type kt : {F32, F16}) {
        const std::string t = kt == F32 ? "f32" : "f16_f32";
        const double bound = kt == F32 ? 1e-6 : 1e-5;
        cases.push_back({"conv2d_" + t,
                         [=](graph_run& g) {
                             g.out = ovra_conv_2d_direct(g.ctx, g.in(kt, kw, kh, 6, 40), g.in(F32, 19, 13, 6, 2),
                                                         stride, 1, pad, 0, dil, 1);
                         },
                         bound, {"conv2d_" + t}});
        cases.push_back({"conv_transpose_2d_" + t,
                         [=](graph_run& g) {
                             g.out = conv_transpose_2d(g.ctx, g.in(kt, kw, kw, 24, 10), g.in(F32, 6, 5, 10, 2), stride + 1);
                         },
                         bound, {"conv_transpose_2d_" + t}});
        const int spd[9] = {stride, 1, 1, pad, 0, 1, dil, 1, 1};
        cases.push_back({"conv3d_" + t,
                         [=](graph_run& g) {
                             g.out = conv_3d(g.ctx, g.in(kt, kw, kh, 2, 3 * 9), g.in(F32, 11, 8, 5, 3 * 2), 3, 9, spd);
                         },
                         bound, {"conv3d_" + t}});
    }
    return cases;
}

}  // namespace

// On lavapipe (no vendor switch, no cm1 convolutions) every shape takes the unrolled modules,
// and they match the CPU under the validation layer; so do the plain ones forced as Intel's.
TEST(VkConv, ScalarModulesMatchTheCpu) {
    {
        vk_backend vk;
        ASSERT_NE(vk.backend, nullptr);
        for (uint32_t s = 0; s < 5; s++) EXPECT_EQ(ovra_vk_conv_shape_params(*vk.dev(), s).variant, VK_CONV_UNROLLED);
    }
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "unrolled");
        conv_module_record record(plain);
        expect_parity(plain ? scalar_module_cases(2, 3, 2, 1, 2) : scalar_module_cases(3, 2, 1, 2, 1));
        for (const char* p : k_conv_pipelines) {
            const std::string want = std::string(p) + (plain ? "" : "_unroll");
            const std::string other = std::string(p) + (plain ? "_unroll" : "");
            EXPECT_EQ(record.modules.count(want), 1u) << want;
            EXPECT_EQ(record.modules.count(other), 0u) << other;
        }
    }
}

