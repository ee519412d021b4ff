// The mixture-of-experts block against a NumPy mixture of experts: routing,
// gating functions, weight normalisation and scaling, selection bias.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_test_util.h"

namespace {

using graphtest::cpu_model;
using graphtest::graph_run;
using graphtest::numpy;
using graphtest::random_values;

// The sizes of the weight tensors differ from one another, so a swapped dimension shows up as a
// shape error or wrong values. T must match the four positions of each batch. The NumPy script
// writes the width 8 and the count 2 as literals, so a change to E or K has to be made there as
// well.
constexpr int64_t E = 8, F = 6, NE = 5, K = 2, T = 4;

// One layer of expert weights, held twice: as tensors for the graph and as v_* vectors for NumPy,
// so both sides compute from identical numbers. Tensors are added before allocate() and filled
// after it, because they have no storage until then.
struct moe_model : cpu_model {
    ovra_tensor *router, *up, *gate, *down, *bias;
    std::vector<float> v_router, v_up, v_gate, v_down, v_bias;
    explicit moe_model(uint32_t k = K) {
        model.arch = LLM_ARCH_QWEN2;
        modeltest::set_dense_layers(model.hparams, 1, E, 2, 2, F);
        model.hparams.n_expert = NE;
        model.hparams.n_expert_used_arr[0] = k;
        router = add("blk.0.ffn_gate_inp.weight", {E, NE});
        up = add("blk.0.ffn_up_exps.weight", {E, F, NE});
        gate = add("blk.0.ffn_gate_exps.weight", {E, F, NE});
        down = add("blk.0.ffn_down_exps.weight", {F, E, NE});
        bias = add("blk.0.exp_probs_b.bias", {NE});
        allocate();
        // Seeds 40 to 44 go to the five tensors in list order, which makes the values repeatable
        // yet different for each tensor.
        uint32_t seed = 40;
        for (auto p : {std::make_pair(router, &v_router), {up, &v_up}, {gate, &v_gate}, {down, &v_down},
                       {bias, &v_bias}}) {
            *p.second = random_values(size_t(ovra_nelements(p.first)), seed++, 1.0f);
            set(p.first, *p.second);
        }
    }
};

// One setting of the expert block. A w_scale of 0 or 1 means no scaling, and biased adds the
// per-expert bias to the choice of experts but not to their weights.
struct moe_case {
    const char* tag;
    int32_t gating;
    bool norm_w;
    float w_scale;
    bool biased;
    llm_ffn_op_type op;
};

TEST(GraphMoe, ExpertBlockMatchesNumPy) {
    const moe_case cases[] = {
        {"softmax", LLM_EXPERT_GATING_FUNC_SOFTMAX, false, 0.0f, false, LLM_FFN_SILU},
        {"softmax normalised", LLM_EXPERT_GATING_FUNC_SOFTMAX, true, 1.0f, false, LLM_FFN_SILU},
        {"sigmoid biased scaled", LLM_EXPERT_GATING_FUNC_SIGMOID, true, 2.5f, true, LLM_FFN_SILU},
        {"softmax over chosen", LLM_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT, false, 0.0f, true, LLM_FFN_SILU},
        {"sqrt softplus gelu", LLM_EXPERT_GATING_FUNC_SQRT_SOFTPLUS, true, 0.0f, false, LLM_FFN_GELU},
    };
    moe_model m;
    graphtest::ubatch_data ub({0, 1, 2, 3});
    const std::vector<float> x = random_values(E * T, 7);
    for (const moe_case& c : cases) {
        SCOPED_TRACE(c.tag);
        graph_run run(m.model, ub.ub);
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        // An unbiased case passes a null bias here and an array of zeros to NumPy, which leaves
        // the ranking unchanged in the script without a special branch.
        ovra_tensor* out = run.g->build_moe_ffn(in, m.router, m.up, m.gate, m.down, c.biased ? m.bias : nullptr, NE,
                                                K, c.op, c.norm_w, c.w_scale, c.gating, 0);
        run.compute(out, {{in, x}});

        numpy np;
        // NumPy shapes are listed in reverse because ne[0] varies fastest: {E, T} here is (T, E)
        // there, over the same flat data.
        np.put("x", x, {T, E});
        np.put("Wr", m.v_router, {NE, E});
        np.put("Wu", m.v_up, {NE, F, E});
        np.put("Wg", m.v_gate, {NE, F, E});
        np.put("Wd", m.v_down, {NE, E, F});
        np.put("pb", c.biased ? m.v_bias : std::vector<float>(NE, 0.0f), {NE});
        // The script branches on the numeric value of the enum, so renumbering the gating
        // functions would send a case down another branch.
        np.scalar("gating", c.gating);
        np.scalar("norm_w", c.norm_w ? 1 : 0);
        np.scalar("w_scale", c.w_scale);
        np.scalar("gelu", c.op == LLM_FFN_GELU ? 1 : 0);
        // The bias enters only the argsort; the weights are then picked from the unbiased probs.
        // Gating 3 ranks raw logits and takes the softmax over the two chosen ones alone.
        // Normalising comes before scaling, since the division would otherwise cancel the scale:
        // chosen weights 0.3 and 0.2 become 0.6 and 0.4, then 1.5 and 1.0 with a scale of 2.5. The
        // lower bound on the sum keeps the divisor away from zero.
        auto r = np.run(R"(
logits = x @ Wr.T
if gating == 1:
    e = np.exp(logits - logits.max(-1, keepdims=True)); probs = e / e.sum(-1, keepdims=True)
elif gating == 2:
    probs = 1 / (1 + np.exp(-logits))
elif gating == 3:
    probs = logits
else:
    probs = np.sqrt(np.log1p(np.exp(logits)))
sel = np.argsort(-(probs + pb), axis=-1, kind='stable')[:, :2]
w = np.take_along_axis(probs, sel, -1)
if gating == 3:
    e = np.exp(w - w.max(-1, keepdims=True)); w = e / e.sum(-1, keepdims=True)
if norm_w:
    w = w / np.maximum(w.sum(-1, keepdims=True), 6.103515625e-05)
if w_scale not in (0.0, 1.0):
    w = w * w_scale
def act(g, u):
    if gelu:
        return 0.5 * g * (1 + np.tanh(np.sqrt(2 / np.pi) * (g + 0.044715 * g ** 3))) * u
    return g / (1 + np.exp(-g)) * u
y = np.zeros((x.shape[0], 8))
for t in range(x.shape[0]):
    for j in range(2):
        e_ = sel[t, j]
        h = act(Wg[e_] @ x[t], Wu[e_] @ x[t])
        y[t] += w[t, j] * (Wd[e_] @ h)
)",
                        {"y"});
        graphtest::expect_close(graphtest::get_f32(out), r["y"], 2e-4, 2e-3, c.tag);
    }
}

TEST(GraphMoe, OneExpertGivesAContiguousCopyAndScaleOneAddsNoNode) {
    // The model's expert count is set to 1 to agree with the count passed to build_moe_ffn below.
    moe_model m(1);
    graphtest::ubatch_data ub({0, 1, 2, 3});
    graph_run run(m.model, ub.ub);
    ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
    ovra_tensor* out = run.g->build_moe_ffn(in, m.router, m.up, m.gate, m.down, nullptr, NE, 1, LLM_FFN_SILU, false,
                                            1.0f, LLM_EXPERT_GATING_FUNC_SOFTMAX, 0);
    // With one expert there is nothing to add up, so the block has to end in an explicit
    // contiguous copy of that expert's output.
    EXPECT_EQ(out->op, OVRA_OP_CONT);
    EXPECT_EQ(out->ne[0], E);
    EXPECT_EQ(out->ne[1], T);
    // Multiplying by 1.0 would not change a value, so comparing results could not reveal it; the
    // operations in the graph are searched instead.
    for (int i = 0; i < ovra_graph_n_nodes(run.g->gf); i++) EXPECT_NE(ovra_graph_node(run.g->gf, i)->op, OVRA_OP_SCALE);
}

TEST(GraphMoe, RandomRoutingIdsAreDistinctAndRepeatable) {
    moe_model m;
    graphtest::ubatch_data ub({7, 8, 9, 10});
    std::vector<int32_t> first;
    // Each round builds a new graph from the same batch. Equal ids in both show that they do not
    // depend on the graph or on how often ids were drawn before.
    for (int round = 0; round < 2; round++) {
        graph_run run(m.model, ub.ub);
        ovra_tensor* ids = run.g->build_inp_moe_ids(K, T);
        EXPECT_EQ(run.g->build_inp_moe_ids(K, T), ids);  // one input, one view per shape
        EXPECT_EQ(run.res.t_moe_ids.size(), 1u);
        // Asking for fewer experts adds a second entry to t_moe_ids, but as a view of the wide
        // tensor, so both shapes read the same drawn ids. The wide shape is requested first here.
        ovra_tensor* narrow = run.g->build_inp_moe_ids(1, T);
        EXPECT_EQ(run.res.t_moe_ids.size(), 2u);
        EXPECT_EQ(narrow->view_src, ids);
        ovra_tensor* f = ovra_cast(run.ctx(), ids, OVRA_TYPE_F32);
        run.compute(f);
        std::vector<float> got = graphtest::get_f32(f);
        std::vector<int32_t> v(got.begin(), got.end());
        for (int64_t t = 0; t < T; t++) {
            // The ids of one token lie side by side: with K = 2, token 2 owns v[4] and v[5]. They
            // must differ, or one expert would be picked twice, and they must lie in 0..4 to index
            // the five experts.
            EXPECT_NE(v[size_t(t * K)], v[size_t(t * K + 1)]);
            for (int64_t j = 0; j < K; j++) {
                EXPECT_GE(v[size_t(t * K + j)], 0);
                EXPECT_LT(v[size_t(t * K + j)], NE);
            }
        }
        if (round == 0) {
            first = v;
        } else {
            EXPECT_EQ(v, first);
        }
    }
}

}  // namespace
