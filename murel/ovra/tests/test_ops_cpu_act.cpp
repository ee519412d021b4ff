// Gated linear units and the GELU/SiLU activations against NumPy over every
// kind, form and element type, the edges they name, and the two gradients.
#include "numpy_ref.h"

using namespace cpu_test;

namespace {

const ovra_type k_types[] = {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16};

double tol_of(ovra_type t) { return t == OVRA_TYPE_F32 ? 2e-3 : t == OVRA_TYPE_F16 ? 4e-3 : 2e-2; }

const char* k_act_model = R"(
import scipy.special
def gelu(x): return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * x * (1 + 0.044715 * x * x)))
def gelu_erf(x): return 0.5 * x * (1 + scipy.special.erf(x / np.sqrt(2)))
def sig(x): return 1 / (1 + np.exp(-x))
def glu(kind, x, g, alpha, limit):
    if kind == 0: return np.where(x > 0, x * g, 0.0)
    if kind == 1: return gelu(x) * g
    if kind == 2: return x * sig(x) * g
    if kind == 3:
        xc = np.minimum(x, limit); gc = np.clip(g, -limit, limit)
        return xc * sig(xc * alpha) * (gc + 1)
    if kind == 4: return gelu_erf(x) * g
    if kind == 5: return x * sig(1.702 * x) * g
    xc = np.minimum(x, limit); gc = np.clip(g, -limit, limit)
    return xc * sig(xc) * gc
)";

TEST(GluCpu, EveryKindFormAndTypeMatchesNumpy) {
    arena A;
    std::mt19937 rng(31);
    numpy_ref::session np;
    std::string body = k_act_model;
    std::vector<std::pair<ovra_tensor*, std::string>> checks;
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 512, false);
    int idx = 0;
    for (ovra_type type : k_types) {
        for (int kind = 0; kind < OVRA_GLU_OP_COUNT; ++kind) {
            for (int form = 0; form < 3; ++form) {  // single, single swapped (odd row), two sources
                const int64_t ne00 = form == 1 ? 41 : 40;
                ovra_tensor* a = A.tensor(type, {ne00, 3, 2});
                fill_uniform(a, rng, -4.0f, 4.0f);
                ovra_tensor* b = nullptr;
                if (form == 2) {
                    b = A.tensor(type, {ne00, 3, 2});
                    fill_uniform(b, rng, -3.0f, 3.0f);
                }
                ovra_tensor* y = ovra_glu_impl(A.ctx, a, b, (ovra_glu_op)kind, form == 1);
                const float alpha = 1.5f, limit = 2.5f;
                ovra_set_op_params_f32(y, 2, alpha);
                ovra_set_op_params_f32(y, 3, limit);
                ovra_build_forward_expand(g, y);
                const std::string s = std::to_string(idx++);
                np.put_tensor("a" + s, a);
                if (b) np.put_tensor("b" + s, b);
                const int64_t nc = form == 2 ? ne00 : ne00 / 2;
                std::string xs, gs;
                if (form == 0) {
                    xs = "a" + s + "[..., :" + std::to_string(nc) + "]";
                    gs = "a" + s + "[..., " + std::to_string(nc) + ":" + std::to_string(2 * nc) + "]";
                } else if (form == 1) {
                    gs = "a" + s + "[..., :" + std::to_string(nc) + "]";
                    xs = "a" + s + "[..., " + std::to_string(nc) + ":" + std::to_string(2 * nc) + "]";
                } else {
                    xs = "a" + s;
                    gs = "b" + s;
                }
                body += "y" + s + " = glu(" + std::to_string(kind) + ", " + xs + ", " + gs + ", 1.5, 2.5)\n";
                checks.push_back({y, s});
            }
        }
    }
    ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
    std::vector<std::string> outs;
    for (auto& c : checks) outs.push_back("y" + c.second);
    ASSERT_TRUE(np.run(body, outs));
    for (auto& c : checks) {
        const ovra_tensor* y = c.first;
        numpy_ref::expect_near_tensor(y, np.out("y" + c.second), tol_of(y->type), tol_of(y->type),
                                      std::string("glu ") + ovra_glu_op_name(ovra_get_glu_op(y)) + " " +
                                          ovra_type_name(y->type) + " case " + c.second);
    }
}

TEST(GluCpu, EdgeValues) {
    arena A;
    const float xs[] = {0.0f, -1.0f, NAN, -10.0f, 10.0f, 9.99f, 5.0f, 0.5f};
    const float gs[] = {2.0f, 2.0f, 2.0f, 3.0f, 3.0f, 1.0f, -3.0f, NAN};
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {8});
    ovra_tensor* gt = A.tensor(OVRA_TYPE_F32, {8});
    memcpy(x->data, xs, sizeof(xs));
    memcpy(gt->data, gs, sizeof(gs));
    ovra_tensor* re = ovra_glu_impl(A.ctx, x, gt, OVRA_GLU_OP_REGLU, false);
    ovra_tensor* ge = ovra_glu_impl(A.ctx, x, gt, OVRA_GLU_OP_GEGLU, true);  // swapped is ignored here
    ovra_tensor* cl = ovra_swiglu_clamp(A.ctx, x, gt, 1.0f);
    ovra_tensor* oai = ovra_swiglu_oai(A.ctx, x, gt, 1.0f, 1.0f);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    for (ovra_tensor* t : {re, ge, cl, oai}) ovra_build_forward_expand(g, t);
    ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);
    const float* r = (const float*)re->data;
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_EQ(r[2], 0.0f) << "REGLU of NaN";
    const float* e = (const float*)ge->data;
    EXPECT_EQ(e[3], 0.0f);
    EXPECT_EQ(e[4], 30.0f);
    const float table = ovra_fp16_to_fp32(ovra_table_gelu_f16[ovra_fp32_to_fp16(9.99f)]);
    EXPECT_EQ(e[5], table * 1.0f);
    const float* c = (const float*)cl->data;
    const float s1 = 1.0f / (1.0f + std::exp(-1.0f));
    EXPECT_NEAR(c[6], s1 * -1.0f, 1e-6) << "x=5 used as 1, g=-3 used as -1";
    EXPECT_TRUE(std::isnan(c[2]));
    EXPECT_TRUE(std::isnan(c[7]));
    const float* o = (const float*)oai->data;
    EXPECT_NEAR(o[6], s1 * 0.0f, 1e-6) << "(g' + 1) with g' = -1";
    EXPECT_TRUE(std::isnan(o[2]));
}

TEST(UnaryCpu, GeluFamilyAndSiluMatchNumpy) {
    arena A;
    std::mt19937 rng(8);
    numpy_ref::session np;
    std::string body = k_act_model;
    const ovra_unary_op kinds[] = {OVRA_UNARY_OP_GELU, OVRA_UNARY_OP_GELU_QUICK, OVRA_UNARY_OP_SILU,
                                   OVRA_UNARY_OP_GELU_ERF};
    const char* refs[] = {"gelu(x{})", "x{} * sig(1.702 * x{})", "x{} * sig(x{})", "gelu_erf(x{})"};
    std::vector<std::pair<ovra_tensor*, std::string>> checks;
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 256, false);
    int idx = 0;
    for (ovra_type type : k_types) {
        for (int k = 0; k < 4; ++k) {
            ovra_tensor* x = A.tensor(type, {45, 3, 2});
            fill_uniform(x, rng, -6.0f, 6.0f);
            ovra_tensor* y = ovra_unary(A.ctx, x, kinds[k]);
            ovra_build_forward_expand(g, y);
            const std::string s = std::to_string(idx++);
            np.put_tensor("x" + s, x);
            std::string ref = refs[k];
            for (size_t p; (p = ref.find("{}")) != std::string::npos;) ref.replace(p, 2, s);
            body += "y" + s + " = " + ref + "\n";
            checks.push_back({y, s});
        }
    }
    ASSERT_EQ(run_graph_threads(g, 4), OVRA_EXIT_SUCCESS);
    std::vector<std::string> outs;
    for (auto& c : checks) outs.push_back("y" + c.second);
    ASSERT_TRUE(np.run(body, outs));
    for (auto& c : checks) {
        numpy_ref::expect_near_tensor(c.first, np.out("y" + c.second), tol_of(c.first->type), tol_of(c.first->type),
                                      std::string("unary ") + ovra_unary_op_name(ovra_get_unary_op(c.first)) + " " +
                                          ovra_type_name(c.first->type));
    }
}

// The bfloat16 GELU is computed, not looked up: each value where the cubic
// term shows, from -3 (below it 1 + tanh in single precision keeps fewer
// digits than a bfloat16 holds) up to 6, lies within one bfloat16 step of
// the float64 value.
TEST(UnaryCpu, Bf16GeluWithinAStepOfFloat64) {
    arena A;
    std::vector<uint16_t> bits;
    for (uint32_t b = 0; b < 0x10000; ++b) {
        const float x = ovra_bf16_to_fp32(uint16_t(b));
        if (std::fabs(x) >= 0.0625f && x >= -3.0f && x <= 6.0f) bits.push_back(uint16_t(b));
    }
    ovra_tensor* x = A.tensor(OVRA_TYPE_BF16, {(int64_t)bits.size()});
    memcpy(x->data, bits.data(), bits.size() * sizeof(uint16_t));
    ovra_tensor* y = ovra_gelu(A.ctx, x);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 16, false);
    ovra_build_forward_expand(g, y);
    ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);
    numpy_ref::session np;
    np.put_tensor("x", x);
    ASSERT_TRUE(np.run(std::string(k_act_model) + "y = gelu(x)\n", {"y"}));
    const std::vector<double>& want = np.out("y");
    ASSERT_EQ(want.size(), bits.size());
    int off = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        const double got = ovra_bf16_to_fp32(((const uint16_t*)y->data)[i]);
        const double step = std::ldexp(1.0, std::ilogb(want[i]) - 7);  // bfloat16 keeps 8 significant bits
        if (std::fabs(got - want[i]) > step && off++ < 5) {
            ADD_FAILURE() << "gelu(" << ovra_bf16_to_fp32(bits[i]) << ") = " << got << ", float64 " << want[i];
        }
    }
    EXPECT_EQ(off, 0) << "of " << bits.size() << " values";
}

TEST(UnaryCpu, GeluEdges) {
    arena A;
    const float xs[] = {-10.0f, 10.0f, -9.99f, 9.99f};
    ovra_tensor* x = A.tensor(OVRA_TYPE_F32, {4});
    memcpy(x->data, xs, sizeof(xs));
    ovra_tensor* y = ovra_gelu(A.ctx, x);
    ovra_tensor* h = A.tensor(OVRA_TYPE_F16, {2});
    ((uint16_t*)h->data)[0] = 0x0000;
    ((uint16_t*)h->data)[1] = 0x3C00;
    ovra_tensor* yh = ovra_gelu(A.ctx, h);
    ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
    ovra_build_forward_expand(g, y);
    ovra_build_forward_expand(g, yh);
    ASSERT_EQ(run_graph_threads(g, 2), OVRA_EXIT_SUCCESS);
    const float* r = (const float*)y->data;
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 10.0f);
    for (int i = 2; i < 4; ++i) EXPECT_EQ(r[i], ovra_fp16_to_fp32(ovra_table_gelu_f16[ovra_fp32_to_fp16(xs[i])]));
    EXPECT_EQ(((const uint16_t*)yh->data)[0], 0x0000);
    EXPECT_EQ(((const uint16_t*)yh->data)[1], ovra_table_gelu_f16[0x3C00]);
}

TEST(UnaryCpu, ActivationGradients) {
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        arena A;
        std::mt19937 rng(12);
        ovra_tensor* dy = A.tensor(type, {30, 4});
        ovra_tensor* x = A.tensor(type, {30, 4});
        fill_uniform(dy, rng);
        fill_uniform(x, rng, -5.0f, 5.0f);
        set_f32(x, 0.0f, 0, 0);
        ovra_tensor* sb = A.node(OVRA_OP_SIGMOID_BACK, type, {30, 4}, {dy, x});
        ovra_tensor* sl = A.node(OVRA_OP_SILU_BACK, type, {30, 4}, {dy, x});
        ovra_cgraph* g = ovra_new_graph_custom(A.ctx, 64, false);
        ovra_build_forward_expand(g, sb);
        ovra_build_forward_expand(g, sl);
        ASSERT_EQ(run_graph_threads(g, 3), OVRA_EXIT_SUCCESS);
        EXPECT_NEAR(get_f32(sb, 0, 0), 0.25f * get_f32(dy, 0, 0), 1e-3);
        EXPECT_NEAR(get_f32(sl, 0, 0), 0.5f * get_f32(dy, 0, 0), 1e-3);
        numpy_ref::session np;
        np.put_tensor("dy", dy);
        np.put_tensor("x", x);
        ASSERT_TRUE(np.run("s = 1 / (1 + np.exp(-x))\nsb = dy * s * (1 - s)\nsl = dy * s * (1 + x * (1 - s))",
                           {"sb", "sl"}));
        numpy_ref::expect_near_tensor(sb, np.out("sb"), 1e-3, tol_of(type), "sigmoid_back");
        numpy_ref::expect_near_tensor(sl, np.out("sl"), 1e-3, tol_of(type), "silu_back");
    }
}

TEST(ActCpuDeath, Refusals) {
    arena A;
    ovra_tensor* a = A.tensor(OVRA_TYPE_F32, {8, 2});
    ovra_tensor* b = A.tensor(OVRA_TYPE_F16, {8, 2});
    ovra_tensor* y = A.node(OVRA_OP_GLU, OVRA_TYPE_F32, {8, 2}, {a, b});
    EXPECT_DEATH(run_graph_threads(A.graph(y), 1), "OVRA_ASSERT\\(src0->type == src1->type\\) failed");
    ovra_tensor* ai = A.tensor(OVRA_TYPE_I32, {8, 2});
    ovra_tensor* u = A.node(OVRA_OP_UNARY, OVRA_TYPE_I32, {8, 2}, {ai});
    u->op_params[0] = OVRA_UNARY_OP_GELU;
    EXPECT_DEATH(run_graph_threads(A.graph(u), 1), "fatal error");
    ovra_tensor* xb = A.tensor(OVRA_TYPE_BF16, {8, 2});
    ovra_tensor* sb = A.node(OVRA_OP_SIGMOID_BACK, OVRA_TYPE_BF16, {8, 2}, {xb, xb});
    EXPECT_DEATH(run_graph_threads(A.graph(sb), 1), "fatal error");
    ovra_tensor* dy = A.tensor(OVRA_TYPE_F32, {8, 3});
    ovra_tensor* sm = A.node(OVRA_OP_SIGMOID_BACK, OVRA_TYPE_F32, {8, 2}, {dy, a});
    EXPECT_DEATH(run_graph_threads(A.graph(sm), 1), "OVRA_ASSERT\\(ovra_are_same_shape\\(src1, grad\\)\\) failed");
}

}  // namespace
