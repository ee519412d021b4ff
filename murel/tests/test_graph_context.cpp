// The graph-building context's shared blocks computed on the CPU backend
// against NumPy: norms, every dense feed-forward kind, LoRA-adapted products.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "okto-writer.h"

namespace {

using graphtest::cpu_model;
using graphtest::graph_run;
using graphtest::numpy;
using graphtest::random_values;

// E and F differ, so a product with its dimensions swapped cannot pass by accident. T matches the
// three positions of the micro-batches built in these tests.
constexpr int64_t E = 8, F = 12, T = 3;

// Shapes here put the input width first, so {E, F} stores F runs of E floats. NumPy reads the same
// floats row-major as {F, E}, which is why the tests reverse each shape and never transpose the
// data itself.
struct ffn_model : cpu_model {
    ovra_tensor *up, *gate, *gate_seq, *down, *up_b, *gate_b, *down_b, *norm_w, *norm_b;
    // Host copies of the tensor contents, kept so that the NumPy side gets exactly the floats the
    // graph computes with.
    std::vector<float> v_up, v_gate, v_gate_seq, v_down, v_up_b, v_gate_b, v_down_b, v_norm_w, v_norm_b;
    ffn_model() {
        model.arch = LLM_ARCH_QWEN2;
        modeltest::set_dense_layers(model.hparams, 2, E, 2, 2, F);
        // The two epsilons differ, so a norm that picks the wrong one can be told apart. Both are
        // repeated as literals in the NumPy expressions of the norm test and must change together
        // with them.
        model.hparams.f_norm_eps = 1e-5f;
        model.hparams.f_norm_rms_eps = 1e-6f;
        up = add("blk.0.ffn_up.weight", {E, F});
        gate = add("blk.0.ffn_gate.weight", {E, F});
        // A sequential gate reads the up projection's output, which is F wide, so it has to be F
        // by F. It takes a block 1 name because block 0's gate name already belongs to the
        // parallel gate.
        gate_seq = add("blk.1.ffn_gate.weight", {F, F});
        down = add("blk.0.ffn_down.weight", {F, E});
        up_b = add("blk.0.ffn_up.bias", {F});
        gate_b = add("blk.0.ffn_gate.bias", {F});
        down_b = add("blk.0.ffn_down.bias", {E});
        norm_w = add("blk.0.attn_norm.weight", {E});
        norm_b = add("blk.0.attn_norm.bias", {E});
        // Tensors are declared first and filled afterwards: the values written below need the
        // storage allocated here.
        allocate();
        uint32_t seed = 10;
        // The explicit make_pair fixes the list's element type, so the remaining entries can be
        // plain braces. p is a copy, but p.second points at the member vector, so the assignment
        // fills the member. The nine tensors take seeds 10 to 18, apart from the seeds the tests
        // use for their own data.
        for (auto p : {std::make_pair(up, &v_up), {gate, &v_gate}, {gate_seq, &v_gate_seq}, {down, &v_down}, {up_b, &v_up_b},
                       {gate_b, &v_gate_b}, {down_b, &v_down_b}, {norm_w, &v_norm_w}, {norm_b, &v_norm_b}}) {
            *p.second = random_values(size_t(ovra_nelements(p.first)), seed++, 0.5f);
            set(p.first, *p.second);
        }
    }
};

// Records the names the graph builder reports through its callback. The callback captures this
// object's address, so it has to outlive the graph_run that holds the callback; the tests declare
// it first for that reason.
struct names {
    std::vector<std::string> seen;
    llm_graph_cb cb() {
        return [this](const murel_ubatch&, ovra_tensor*, const char* name, int) { seen.emplace_back(name); };
    }
    bool has(const std::string& n) const { return std::find(seen.begin(), seen.end(), n) != seen.end(); }
};

TEST(GraphContext, NormsMatchNumPy) {
    ffn_model m;
    graphtest::ubatch_data ub({0, 1, 2});
    const std::vector<float> x = random_values(E * T, 3);
    // ref is the right-hand side of a NumPy assignment to y, written in terms of x, w and b. Where
    // weights is false, neither w nor b is passed to the graph.
    struct norm_case {
        llm_norm_type type;
        bool weights;
        const char* ref;
    };
    const norm_case cases[] = {
        {LLM_NORM, true, "(x - x.mean(-1, keepdims=True)) / np.sqrt(x.var(-1, keepdims=True) + 1e-5) * w + b"},
        {LLM_NORM_RMS, true, "x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-6) * w + b"},
        {LLM_NORM_RMS, false, "x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-6)"},
        {static_cast<llm_norm_type>(7), true, "x * w + b"},  // no such kind: weights still apply
    };
    for (const norm_case& c : cases) {
        SCOPED_TRACE(int(c.type));
        names n;
        graph_run run(m.model, ub.ub, murel_cparams(), n.cb());
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        ovra_tensor* out = run.g->build_norm(in, c.weights ? m.norm_w : nullptr, c.weights ? m.norm_b : nullptr,
                                             c.type, 0);
        EXPECT_EQ(n.has("norm"), c.weights);  // the bare normalisation is not named
        run.compute(out, {{in, x}});
        numpy np;
        // The graph's {E, T} becomes {T, E} here, so axis -1 in the reference expressions runs
        // over the E values of one token, the same axis the graph normalises.
        np.put("x", x, {T, E});
        np.put("w", m.v_norm_w, {E});
        np.put("b", m.v_norm_b, {E});
        auto r = np.run("y = " + std::string(c.ref), {"y"});
        graphtest::expect_close(graphtest::get_f32(out), r["y"], 1e-5, 1e-4, "norm");
    }
}

TEST(GraphContext, FeedForwardKindsMatchNumPy) {
    ffn_model m;
    graphtest::ubatch_data ub({0, 1, 2});
    const std::vector<float> x = random_values(E * T, 4);
    const std::string silu = "def silu(v): return v / (1 + np.exp(-v))\n";
    // This is the tanh approximation of GELU, not the exact form with the error function. The two
    // differ slightly, so the reference has to use the same one as the graph.
    const std::string gelu =
        "def gelu(v): return 0.5 * v * (1 + np.tanh(np.sqrt(2 / np.pi) * (v + 0.044715 * v ** 3)))\n";
    // One combination of activation and gate kind. has_gate and biases decide which tensors are
    // passed and which stay null, and act states how h, the input of the down projection, follows
    // from g and u.
    struct ffn_case {
        const char* tag;
        llm_ffn_op_type op;
        llm_ffn_gate_type gate;
        bool has_gate, biases;
        const char* act;   // NumPy expression of g (gate output) and u (up output); h = activation
        const char* name;  // the activation's name
    };
    // Parallel rows multiply the activated gate by u. The sequential row activates the gate's
    // output alone, and the row without a gate activates u. For squared ReLU the name looked for
    // is that of the gated product, while the other parallel rows expect a name for activation and
    // product together.
    const ffn_case cases[] = {
        {"par silu", LLM_FFN_SILU, LLM_FFN_PAR, true, true, "h = silu(g) * u", "ffn_swiglu"},
        {"seq silu", LLM_FFN_SILU, LLM_FFN_SEQ, true, false, "h = silu(g)", "ffn_silu"},
        {"plain gelu", LLM_FFN_GELU, LLM_FFN_SEQ, false, true, "h = gelu(u)", "ffn_gelu"},
        {"par gelu", LLM_FFN_GELU, LLM_FFN_PAR, true, false, "h = gelu(g) * u", "ffn_geglu"},
        {"par relu", LLM_FFN_RELU, LLM_FFN_PAR, true, false, "h = np.maximum(g, 0) * u", "ffn_reglu"},
        {"par relu sqr", LLM_FFN_RELU_SQR, LLM_FFN_PAR, true, false, "h = np.maximum(g, 0) ** 2 * u",
         "ffn_gate_par"},
    };
    for (const ffn_case& c : cases) {
        SCOPED_TRACE(c.tag);
        names n;
        graph_run run(m.model, ub.ub, murel_cparams(), n.cb());
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        // The gate matrix must fit what it multiplies: F by F after the up projection, E by F
        // directly on the input. The plain GELU row passes a gate bias with a null gate matrix,
        // and its reference h leaves g out, so that bias must have no effect.
        ovra_tensor* out =
            run.g->build_ffn(in, m.up, c.biases ? m.up_b : nullptr, nullptr, c.has_gate ? (c.gate == LLM_FFN_SEQ ? m.gate_seq : m.gate) : nullptr,
                             c.biases ? m.gate_b : nullptr, nullptr, m.down, c.biases ? m.down_b : nullptr, nullptr,
                             nullptr, c.op, c.gate, 0);
        EXPECT_TRUE(n.has(c.name));
        EXPECT_TRUE(n.has("ffn_up"));
        EXPECT_EQ(n.has("ffn_down"), c.biases);  // named only before its bias
        run.compute(out, {{in, x}});

        numpy np;
        np.put("x", x, {T, E});
        np.put("Wu", m.v_up, {F, E});
        // The plain GELU row also comes through here. NumPy then computes a g that its h never
        // reads.
        if (c.gate == LLM_FFN_SEQ) {
            np.put("Wg", m.v_gate_seq, {F, F});
        } else {
            np.put("Wg", m.v_gate, {F, E});
        }
        np.put("Wd", m.v_down, {E, F});
        // A missing bias becomes a vector of zeros, so one NumPy formula serves the rows with and
        // without biases.
        np.put("bu", c.biases ? m.v_up_b : std::vector<float>(F, 0.0f), {F});
        np.put("bg", c.biases ? m.v_gate_b : std::vector<float>(F, 0.0f), {F});
        np.put("bd", c.biases ? m.v_down_b : std::vector<float>(E, 0.0f), {E});
        // Tokens are rows of x, hence x @ W.T with W stored as output by input. The gate line is
        // where the two kinds part: sequential starts from u, parallel from x.
        const std::string body = silu + gelu + "u = x @ Wu.T + bu\n" +
                                 (c.gate == LLM_FFN_SEQ ? "g = u @ Wg.T + bg\n" : "g = x @ Wg.T + bg\n") + c.act +
                                 "\ny = h @ Wd.T + bd";
        auto r = np.run(body, {"y"});
        graphtest::expect_close(graphtest::get_f32(out), r["y"], 2e-4, 2e-3, c.tag);
    }
}

TEST(GraphContext, FeedForwardWithoutUpNamesItsInputAndClampsParallelSilu) {
    ffn_model m;
    // The limit is looked up by layer, and the first call below passes layer 0. It has to be set
    // before that call, since the clamping becomes part of the graph as it is built.
    m.model.hparams.swiglu_clamp_shexp[0] = 0.25f;
    graphtest::ubatch_data ub({0, 1, 2});
    const std::vector<float> x = random_values(E * T, 5, 2.0f);
    {
        names n;
        graph_run run(m.model, ub.ub, murel_cparams(), n.cb());
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        ovra_tensor* out = run.g->build_ffn(in, m.up, nullptr, nullptr, m.gate, nullptr, nullptr, m.down, nullptr,
                                            nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, 0);
        EXPECT_TRUE(n.has("ffn_swiglu_limited"));
        EXPECT_TRUE(n.has("ffn_up_clamped"));
        run.compute(out, {{in, x}});
        numpy np;
        np.put("x", x, {T, E});
        np.put("Wu", m.v_up, {F, E});
        np.put("Wg", m.v_gate, {F, E});
        np.put("Wd", m.v_down, {E, F});
        // The up output is limited on both sides, the SiLU output only from above. SiLU can fall
        // to about -0.278, below -0.25, so clamping both factors the same way would give a
        // different result.
        auto r = np.run(
            "u = np.clip(x @ Wu.T, -0.25, 0.25)\ng = x @ Wg.T\ns = np.minimum(g / (1 + np.exp(-g)), 0.25)\n"
            "y = (s * u) @ Wd.T",
            {"y"});
        graphtest::expect_close(graphtest::get_f32(out), r["y"], 1e-4, 1e-3, "clamped");
    }
    {
        // a layer index of -1 takes the plain path; without up the input itself is named
        names n;
        graph_run run(m.model, ub.ub, murel_cparams(), n.cb());
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        // This graph is never computed. With all matrices null, the names reported while building
        // are the whole result.
        run.g->build_ffn(in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, LLM_FFN_RELU, LLM_FFN_SEQ, -1);
        EXPECT_TRUE(n.has("ffn_up"));
        EXPECT_TRUE(n.has("ffn_relu"));
    }
}

TEST(GraphContext, LoraAdaptedProductMatchesNumPy) {
    ffn_model m;
    constexpr int64_t r = 2;
    // The rank is 2: A maps E values to 2 and B maps 2 to F, so B @ A has the shape of the up
    // weight in NumPy order, F by E.
    const std::vector<float> a = random_values(E * r, 21), b = random_values(r * F, 22);
    okto_writer::file f;
    f.set("general.type", "adapter").set("general.architecture", "qwen2").set("adapter.type", "lora");
    f.set("adapter.lora.alpha", 3.0f);
    f.tensor("blk.0.ffn_up.weight.lora_a", OVRA_TYPE_F32, {E, r}, a);
    f.tensor("blk.0.ffn_up.weight.lora_b", OVRA_TYPE_F32, {r, F}, b);
    // The process id keeps test processes that run at the same time from writing the same file.
    const std::string path = testing::TempDir() + "/graph_lora_" + std::to_string(::getpid()) + ".okto";
    ASSERT_TRUE(f.save(path));
    murel_adapter_lora* ad = murel_adapter_lora_init(&m.model, path.c_str());
    // Removed before the assertion, which would leave the test on failure, so a failed load leaves
    // no file behind.
    std::remove(path.c_str());
    ASSERT_NE(ad, nullptr);
    const murel_adapter_loras loras = {{ad, 0.5f}};

    graphtest::ubatch_data ub({0, 1, 2});
    const std::vector<float> x = random_values(E * T, 6);
    // The second round multiplies by the gate weight, for which the adapter holds no pair. Its
    // product must come out unchanged even though the adapter is active.
    for (bool other_weight : {false, true}) {
        SCOPED_TRACE(other_weight);
        graph_run run(m.model, ub.ub, murel_cparams(), nullptr, &loras);
        ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
        ovra_tensor* out = run.g->build_lora_mm(other_weight ? m.gate : m.up, in);
        run.compute(out, {{in, x}});
        numpy np;
        np.put("x", x, {T, E});
        np.put("W", other_weight ? m.v_gate : m.v_up, {F, E});
        np.put("A", a, {r, E});
        np.put("B", b, {F, r});
        // The adapter's own scale times alpha over rank: 0.5 * 3 / 2 = 0.75. Zero turns the same
        // formula into the plain product for the weight without a pair.
        np.scalar("s", other_weight ? 0.0 : 0.5 * 3.0 / r);
        auto res = np.run("y = x @ (W + s * (B @ A)).T", {"y"});
        graphtest::expect_close(graphtest::get_f32(out), res["y"], 1e-5, 1e-4, "lora");
    }
}

TEST(GraphContext, InputRotationIsSharedByProductsOfOneInput) {
    ffn_model m;
    // a Walsh-Hadamard rotation (a backend may run it as a fast transform) in a buffer of its own
    ovra_init_params p = {4 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* rctx = ovra_init(p);
    ovra_tensor* r2 = ovra_new_tensor_2d(rctx, OVRA_TYPE_F32, E, E);
    // The context was created without data storage, so the matrix has memory only from here on and
    // can be filled only afterwards.
    ovra_backend_buffer_t rbuf = ovra_backend_alloc_ctx_tensors_from_buft(rctx, ovra_backend_cpu_buffer_type());
    cpu_model::set(r2, murel_hadamard_matrix(uint32_t(E)));
    // Both weights are bound to the same rotation tensor. Together with the shared input this is
    // what allows one rotated input to serve both products.
    m.model.hadamard.folded_bindings[m.up].rotation = r2;
    m.model.hadamard.folded_bindings[m.gate].rotation = r2;

    graphtest::ubatch_data ub({0, 1, 2});
    graph_run run(m.model, ub.ub);
    ovra_tensor* in = run.input(OVRA_TYPE_F32, {E, T});
    ovra_tensor* u = run.g->build_lora_mm(m.up, in);
    ovra_tensor* g = run.g->build_lora_mm(m.gate, in);
    // Operand 1 of a product is its input. Equal pointers mean both products read the very same
    // node, so the rotation is in the graph once; equal values alone would not show that.
    EXPECT_EQ(u->src[1], g->src[1]);
    EXPECT_EQ(run.res.derived.size(), 1u);
    // Adding the two products gives one output that depends on both, so a single compute checks
    // them together.
    ovra_tensor* sum = ovra_add(run.ctx(), u, g);
    const std::vector<float> x = random_values(E * T, 7);
    run.compute(sum, {{in, x}});
    numpy np;
    np.put("x", x, {T, E});
    np.put("Wu", m.v_up, {F, E});
    np.put("Wg", m.v_gate, {F, E});
    // Dividing by the square root of 8 makes the matrix orthonormal, with entries of about plus or
    // minus 0.354. The weights are used as stored, so only x is rotated in the reference.
    auto r = np.run("import scipy.linalg\nH = scipy.linalg.hadamard(8) / np.sqrt(8)\nxr = x @ H.T\n"
                    "y = xr @ Wu.T + xr @ Wg.T",
                    {"y"});
    graphtest::expect_close(graphtest::get_f32(sum), r["y"], 1e-5, 1e-4, "rotated");
    // Released after the compute, which still reads the rotation matrix from this buffer.
    ovra_backend_buffer_free(rbuf);
    ovra_free(rctx);
}

}  // namespace
