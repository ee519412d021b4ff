// State-space and linear-attention recurrences against NumPy loops: the short
// convolution (and its form updating the stored columns in place against the
// joined-input one), the selective scan with state selection and snapshots, and the
// RWKV-6, gated linear attention and RWKV-7 state updates.
#include "py_ref.h"

using namespace cpu_test;

namespace {

// Runs out; `extra`, when given, joins the graph so that the run gets all n_threads.
void run_threads(arena& ar, ovra_tensor* out, int n_threads, ovra_tensor* extra = nullptr) {
    // Builds a new graph for out on each call, so a tensor passed here is computed together with
    // the nodes it depends on.
    ovra_cgraph* g = ar.graph(out);
    if (extra) ovra_build_forward_expand(g, extra);
    ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
}

// The result is not read by any test; the node is there only to add work to a graph. Its input is
// filled because the run does compute it.
ovra_tensor* busy_node(arena& ar) {
    ovra_tensor* a = ar.tensor(OVRA_TYPE_F32, {4, 8});
    fill_value(a, 1.0f);
    return ovra_cumsum(ar.ctx, a);
}

// Apart from the convolution, each function returns its outputs flattened and followed by the new
// states, the layout of the operator's single result tensor. The attention functions split T
// tokens evenly over n_seqs, L = T // n_seqs each: the first token of a sequence reads the given
// state, later ones the state just written. The scan passes a step above 20 through unchanged and
// applies softplus to the rest.
const char* k_rec_py =
    "def ssm_conv(sx, c):\n"
    "    sx = sx[0]; c = c[0, 0]; ns, di, ncs = sx.shape; dc = c.shape[1]; nt = ncs - dc + 1\n"
    "    y = np.zeros((ns, nt, di))\n"
    "    for s, t in np.ndindex(ns, nt): y[s, t] = (sx[s, :, t:t + dc] * c).sum(axis=1)\n"
    "    return y\n"
    "def ssm_scan(st, x, dt, A, B, C, ids, K):\n"
    "    ns, nt, nh, nr = x.shape; nc = st.shape[3]; ng = B.shape[2]; dt = dt[0]; A = A[0, 0]\n"
    "    y = np.zeros((ns, nt, nh, nr)); slots = np.full((K, ns, nh, nr, nc), 12345.0)\n"
    "    for i3 in range(ns):\n"
    "        s = st[ids[i3]].copy()\n"
    "        for t in range(nt):\n"
    "            for h in range(nh):\n"
    "                d = dt[i3, t, h]; dsp = d if d > 20 else np.log1p(np.exp(d)); g = h // (nh // ng)\n"
    "                s[h] = s[h] * np.exp(dsp * A[h])[None, :] + B[i3, t, g][None, :] * (x[i3, t, h] * dsp)[:, None]\n"
    "                y[i3, t, h] = s[h] @ C[i3, t, g]\n"
    "            rem = nt - 1 - t\n"
    "            if K > 1 and 1 <= rem < K: slots[rem, i3] = s\n"
    "            slots[0, i3] = s\n"
    "    return np.concatenate([y.ravel(), slots.ravel()])\n"
    "def heads(a): return a[0]\n"
    "def wkv6(k, v, r, tf, td, st, n_seqs):\n"
    "    k, v, r, td = map(heads, (k, v, r, td)); tf = tf[0, 0]; T, H, S = k.shape; L = T // n_seqs\n"
    "    y = np.zeros((T, H, S)); st = st.reshape(n_seqs, H, S, S); out = st.copy()\n"
    "    for t in range(T):\n"
    "        M = st[t // L] if t % L == 0 else out[t // L]\n"
    "        for h in range(H):\n"
    "            kv = np.outer(k[t, h], v[t, h])\n"
    "            y[t, h] = r[t, h] @ (kv * tf[h][:, None] + M[h])\n"
    "            out[t // L, h] = M[h] * td[t, h][:, None] + kv\n"
    "    return np.concatenate([y.ravel(), out.ravel()])\n"
    "def gla(k, v, q, g, st, n_seqs, scale):\n"
    "    k, v, q, g = map(heads, (k, v, q, g)); T, H, S = k.shape; L = T // n_seqs\n"
    "    y = np.zeros((T, H, S)); st = st.reshape(n_seqs, H, S, S); out = st.copy()\n"
    "    for t in range(T):\n"
    "        M = st[t // L] if t % L == 0 else out[t // L]\n"
    "        for h in range(H):\n"
    "            out[t // L, h] = M[h] * g[t, h][:, None] + np.outer(k[t, h], v[t, h])\n"
    "            y[t, h] = (scale * q[t, h]) @ out[t // L, h]\n"
    "    return np.concatenate([y.ravel(), out.ravel()])\n"
    "def wkv7(r, w, k, v, a, b, st, n_seqs):\n"
    "    r, w, k, v, a, b = map(heads, (r, w, k, v, a, b)); T, H, S = k.shape; L = T // n_seqs\n"
    "    y = np.zeros((T, H, S)); st = st.reshape(n_seqs, H, S, S); out = st.copy()\n"
    "    for t in range(T):\n"
    "        M = st[t // L] if t % L == 0 else out[t // L]\n"
    "        for h in range(H):\n"
    "            sa = M[h] @ a[t, h]\n"
    "            out[t // L, h] = M[h] * w[t, h][None, :] + np.outer(v[t, h], k[t, h]) + np.outer(sa, b[t, h])\n"
    "            y[t, h] = out[t // L, h] @ r[t, h]\n"
    "    return np.concatenate([y.ravel(), out.ravel()])\n";

class CpuRecurrent : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuRecurrent, SsmConvAndScanMatchNumpyLoops) {
    std::mt19937 rng(91);
    arena ar;
    py_ref::session py;
    py.code(k_rec_py);
    std::vector<ovra_tensor*> outs;
    std::vector<std::string> names;

    // Convolution, with one tap and with four.
    int ci = 0;
    // One tap needs no earlier columns, four need three. The input is d_conv - 1 + n_t = 5 or 8
    // columns long, so both cases yield 5 outputs per channel.
    for (int64_t d_conv : {1, 4}) {
        const int64_t d_inner = 7, n_t = 5, n_s = 2;
        ovra_tensor* sx = ar.tensor(OVRA_TYPE_F32, {d_conv - 1 + n_t, d_inner, n_s});
        // Filter rows 6 floats apart: the row stride is honoured.
        ovra_tensor* c_mem = ar.tensor(OVRA_TYPE_F32, {6, d_inner});
        ovra_tensor* c = ovra_view_2d(ar.ctx, c_mem, d_conv, d_inner, c_mem->nb[1], 0);
        fill_uniform(sx, rng);
        fill_uniform(c_mem, rng);
        ovra_tensor* y = ovra_ssm_conv(ar.ctx, sx, c);
        run_threads(ar, y, 3);
        const std::string n = "conv" + std::to_string(ci++);
        py.put("sx" + n, sx);
        py.put("c" + n, c);
        py.want(n, "ssm_conv(sx" + n + ", c" + n + ")");
        outs.push_back(y);
        names.push_back(n);
    }

    // rows is the number of stored states and ns the number of sequences; ids names the starting
    // row for each sequence, so rows can be repeated or left out. nh must be a multiple of ng:
    // with 4 heads and 2 groups, heads 0 and 1 use group 0 and heads 2 and 3 use group 1. K is the
    // number of states kept.
    struct scan_case {
        int64_t nc, nr, nh, ng, nt, ns, rows;
        bool per_head;
        int K;
        std::vector<int32_t> ids;
    };
    // Slot 0 ends up with the state after the last token and slot r with the state r tokens
    // earlier. With 4 tokens and K = 3, the states after tokens 1, 2 and 3, counted from 0, land
    // in slots 2, 1 and 0; the one after token 0 is not kept.
    const scan_case cases[] = {
        // 40 components: one 32-block and a tail; both sequences start from state row 1.
        {40, 3, 4, 2, 3, 2, 3, true, 2, {1, 1}},
        // One decay rate per component.
        {5, 2, 3, 1, 2, 2, 3, false, 1, {2, 0}},
        // Two kept states but one token: slot 1 stays unwritten.
        {8, 2, 2, 2, 1, 1, 1, true, 2, {0}},
        // Three kept states over four tokens.
        {33, 2, 2, 1, 4, 2, 2, true, 3, {1, 0}},
    };
    int si = 0;
    for (const scan_case& c : cases) {
        ovra_tensor* s = ar.tensor(OVRA_TYPE_F32, {c.nc, c.nr, c.nh, c.rows});
        ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {c.nr, c.nh, c.nt, c.ns});
        ovra_tensor* dt = ar.tensor(OVRA_TYPE_F32, {c.nh, c.nt, c.ns});
        // The first dimension is 1 for one decay rate per head, or nc for one per component. The
        // script needs no switch for this, as NumPy broadcasts a row of length 1 over all
        // components.
        ovra_tensor* A = ar.tensor(OVRA_TYPE_F32, {c.per_head ? 1 : c.nc, c.nh});
        ovra_tensor* B = ar.tensor(OVRA_TYPE_F32, {c.nc, c.ng, c.nt, c.ns});
        ovra_tensor* C = ar.tensor(OVRA_TYPE_F32, {c.nc, c.ng, c.nt, c.ns});
        ovra_tensor* ids = ar.tensor(OVRA_TYPE_I32, {c.ns});
        fill_uniform(s, rng);
        fill_uniform(x, rng);
        fill_uniform(dt, rng, -3.0f, 1.0f);
        // Negative rates with a positive step keep the factor exp(step * A) below 1, so the states
        // decay instead of growing from token to token.
        fill_uniform(A, rng, -1.0f, -0.1f);
        fill_uniform(B, rng);
        fill_uniform(C, rng);
        // Softplus at exactly 20, the value itself above it.
        static_cast<float*>(dt->data)[0] = 20.0f;
        if (ovra_nelements(dt) > 1) static_cast<float*>(dt->data)[1] = 20.5f;
        for (int64_t i = 0; i < c.ns; ++i) static_cast<int32_t*>(ids->data)[i] = c.ids[i];
        ovra_tensor* y = ovra_ssm_scan(ar.ctx, s, x, dt, A, B, C, ids, c.K);
        // The script fills its slots with the same 12345 before the scan. A slot that no token
        // reaches must still hold it afterwards, so the two constants have to stay equal.
        fill_value(y, 12345.0f);
        run_threads(ar, y, 3);
        const std::string n = "scan" + std::to_string(si++);
        for (auto& p : std::vector<std::pair<std::string, ovra_tensor*>>{
                 {"s", s}, {"x", x}, {"dt", dt}, {"A", A}, {"B", B}, {"C", C}}) {
            py.put(p.first + n, p.second);
        }
        // The state indices are written into the call as a Python list, for example [1,1,]; Python
        // accepts the trailing comma.
        std::string idl = "[";
        for (int32_t v : c.ids) idl += std::to_string(v) + ",";
        py.want(n, "ssm_scan(s" + n + ", x" + n + ", dt" + n + ", A" + n + ", B" + n + ", C" + n + ", " + idl + "], " +
                       std::to_string(c.K) + ")");
        outs.push_back(y);
        names.push_back(n);
    }
    ASSERT_TRUE(py.run()) << "needs NumPy and SciPy for /usr/bin/python3";
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i]), py.get(names[i]), 1e-5, 1e-4, names[i]);
    }
}

TEST_F(CpuRecurrent, SsmScanRefusesStateIndicesOutsideTheStates) {
    arena ar;
    // With two stored states the valid indices are 0 and 1. The loop below tries 2, the first one
    // past the end, and -1.
    const int64_t nc = 4, nr = 2, nh = 2, nt = 1, ns = 2, rows = 2;
    ovra_tensor* s = ar.tensor(OVRA_TYPE_F32, {nc, nr, nh, rows});
    ovra_tensor* x = ar.tensor(OVRA_TYPE_F32, {nr, nh, nt, ns});
    ovra_tensor* dt = ar.tensor(OVRA_TYPE_F32, {nh, nt, ns});
    ovra_tensor* A = ar.tensor(OVRA_TYPE_F32, {1, nh});
    ovra_tensor* B = ar.tensor(OVRA_TYPE_F32, {nc, 1, nt, ns});
    ovra_tensor* C = ar.tensor(OVRA_TYPE_F32, {nc, 1, nt, ns});
    ovra_tensor* ids = ar.tensor(OVRA_TYPE_I32, {ns});
    for (ovra_tensor* t : {s, x, dt, A, B, C}) fill_value(t, 0.5f);
    ovra_tensor* y = ovra_ssm_scan(ar.ctx, s, x, dt, A, B, C, ids, 1);
    // One graph serves both attempts, because the indices are read from the tensor's data when the
    // graph runs, not when it is built.
    ovra_cgraph* g = ar.graph(y);
    for (int32_t bad : {2, -1}) {
        // The first sequence keeps a valid index, so the failure can come only from the second
        // one; checking just the first entry would not be enough.
        static_cast<int32_t*>(ids->data)[0] = 0;
        static_cast<int32_t*>(ids->data)[1] = bad;
        // The expected text is a regular expression, hence the escaped parentheses.
        EXPECT_DEATH(run_graph_threads(g, 2), "OVRA_ASSERT\\(id >= 0 && id < n_state_rows\\) failed");
    }
}

// S is the size of a head, H the number of heads and T the number of tokens over all sequences. T
// must be a multiple of n_seqs: 4 tokens in 2 sequences make tokens 0 and 1 the first and 2 and 3
// the second.
struct lin_case {
    int64_t S, H, T, n_seqs;
    int n_threads;
    bool widen;  // another node in the graph lets the run use every requested thread
};

TEST_F(CpuRecurrent, LinearAttentionRecurrencesMatchNumpyLoops) {
    // The last three sizes split into 32-channel blocks in different ways: 40 is one block and 8
    // left over, 64 is two blocks with nothing left, and 33 leaves a single channel.
    const lin_case cases[] = {
        {8, 3, 4, 2, 2, false},
        // Every token its own sequence.
        {4, 2, 3, 3, 1, false},
        // More threads than heads: the surplus threads get no heads.
        {8, 2, 2, 1, 4, true},
        // Head sizes around the 32-channel blocks of RWKV-7.
        {40, 2, 3, 1, 3, false},
        {64, 1, 2, 2, 2, false},
        {33, 1, 2, 1, 1, false},
    };
    std::mt19937 rng(101);
    // The tensors of all the cases stay here until the comparison after the loop, hence the
    // explicit size.
    arena ar(256u << 20);
    py_ref::session py;
    py.code(k_rec_py);
    std::vector<ovra_tensor*> outs;
    std::vector<std::string> names;
    int idx = 0;
    for (const lin_case& c : cases) {
        const std::vector<int64_t> tok = {c.S, c.H, c.T};
        // Makes a fresh random input with one value per channel, head and token. The calls draw
        // from one generator, so adding or moving a call changes the data of all later ones.
        auto tokens = [&](float lo, float hi) {
            ovra_tensor* t = ar.tensor(OVRA_TYPE_F32, tok);
            fill_uniform(t, rng, lo, hi);
            return t;
        };
        const std::string n = std::to_string(idx++);
        const std::string ns = std::to_string(c.n_seqs);
        // Each sequence holds one S x S matrix per head. The script reshapes the same values to
        // (n_seqs, H, S, S).
        ovra_tensor* state = ar.tensor(OVRA_TYPE_F32, {c.S * c.S * c.H, c.n_seqs});
        fill_uniform(state, rng, -0.5f, 0.5f);
        py.put("st" + n, state);

        ovra_tensor *k = tokens(-1, 1), *v = tokens(-1, 1), *r = tokens(-1, 1), *td = tokens(0.5f, 1.0f);
        ovra_tensor* tf = ar.tensor(OVRA_TYPE_F32, {c.S, c.H});
        fill_uniform(tf, rng);
        // The output is taken before the state is updated. With size 1, M = 4, k = 2, v = 3, r = 1
        // and tf = td = 0.5, the output is 2 * 3 * 0.5 + 4 = 7 and the new state is 4 * 0.5 + 6 =
        // 8.
        ovra_tensor* w6 = ovra_rwkv_wkv6(ar.ctx, k, v, r, tf, td, state);
        for (auto& p : std::vector<std::pair<std::string, ovra_tensor*>>{
                 {"k", k}, {"v", v}, {"r", r}, {"tf", tf}, {"td", td}}) {
            py.put(p.first + n, p.second);
        }
        py.want("w6_" + n, "wkv6(k" + n + ", v" + n + ", r" + n + ", tf" + n + ", td" + n + ", st" + n + ", " + ns + ")");

        ovra_tensor *q = tokens(-1, 1), *g = tokens(0.5f, 1.0f);
        // Here the state is updated first and then read, scaled by the last argument. With M = 4,
        // k = 2, v = 3, q = 1 and g = 0.5, the state becomes 4 * 0.5 + 6 = 8 and the output 0.375
        // * 8 = 3.
        ovra_tensor* gl = ovra_gated_linear_attn(ar.ctx, k, v, q, g, state, 0.375f);
        py.put("q" + n, q);
        py.put("g" + n, g);
        py.want("gl_" + n, "gla(k" + n + ", v" + n + ", q" + n + ", g" + n + ", st" + n + ", " + ns + ", 0.375)");

        ovra_tensor *w = tokens(0.5f, 1.0f), *a = tokens(-0.3f, 0.3f), *b = tokens(-0.3f, 0.3f);
        // The matrix is stored the other way round, with v along the rows and k along the columns,
        // so the decay w works on columns. The product of the old state with a is taken before the
        // update. With M = 4, w = a = 0.5, k = 2, v = 3, b = 0.25 and r = 1, the new state and the
        // output are both 2 + 6 + 2 * 0.25 = 8.5.
        ovra_tensor* w7 = ovra_rwkv_wkv7(ar.ctx, r, w, k, v, a, b, state);
        py.put("w" + n, w);
        py.put("a" + n, a);
        py.put("b" + n, b);
        py.want("w7_" + n, "wkv7(r" + n + ", w" + n + ", k" + n + ", v" + n + ", a" + n + ", b" + n + ", st" + n +
                               ", " + ns + ")");

        // This order must match the three names pushed below, because the comparison pairs outputs
        // and names by position.
        for (ovra_tensor* t : {w6, gl, w7}) {
            run_threads(ar, t, c.n_threads, c.widen ? busy_node(ar) : nullptr);
            outs.push_back(t);
        }
        names.push_back("w6_" + n);
        names.push_back("gl_" + n);
        names.push_back("w7_" + n);
    }
    ASSERT_TRUE(py.run());
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i]), py.get(names[i]), 1e-5, 1e-4, names[i]);
    }
}

TEST_F(CpuRecurrent, HeadCountMustDivideTheChannels) {
    arena ar;
    const int64_t S = 4, H = 3, T = 2;
    std::vector<ovra_tensor*> srcs;
    for (int i = 0; i < 5; ++i) srcs.push_back(ar.tensor(OVRA_TYPE_F32, {S, H, T}));
    srcs.push_back(ar.tensor(OVRA_TYPE_F32, {S * S * H, 1}));
    // The node is made by hand to get a width the sources do not support: 4 * 3 + 1 = 13 channels
    // for 3 heads leave a remainder of 1. The T + S rows are the T output rows and S rows for the
    // one sequence's state.
    ovra_tensor* y = ar.node(OVRA_OP_RWKV_WKV6, OVRA_TYPE_F32, {S * H + 1, T + S}, srcs);
    ovra_cgraph* g = ar.graph(y);
    EXPECT_DEATH(run_graph_threads(g, 2), "OVRA_ASSERT\\(C % HEADS == 0\\) failed");
}

// The convolution that reads its stored columns and writes the last ones back
// gives the outputs of the joined-input form and leaves the joined input's
// last columns in the state, bit for bit, over several steps: fewer new
// columns than stored ones (the stored ones shift), as many, more; inputs
// with a padded row stride; 1, 3 and 8 threads.
TEST_F(CpuRecurrent, SsmConvToStateMatchesTheJoinedInput) {
    struct conv_case {
        int64_t d_conv, d_inner, n_t, n_s;
    };
    // Stored against new columns: 3 and 1 or 3 and 2 make old columns shift, 3 and 3 replace them
    // all, 2 and 5 leave some new columns out of the state, and the last case stores none.
    const conv_case cases[] = {{4, 7, 1, 1}, {4, 9, 1, 2}, {4, 9, 2, 2}, {4, 5, 3, 1}, {3, 6, 5, 2}, {1, 4, 2, 2}};
    std::mt19937 rng(92);
    for (const conv_case& cc : cases) {
        for (int n_threads : {1, 3, 8}) {
            arena ar;
            const int64_t n_conv = cc.d_conv - 1;
            ovra_tensor* c = ar.tensor(OVRA_TYPE_F32, {cc.d_conv, cc.d_inner});
            ovra_tensor* st = ar.tensor(OVRA_TYPE_F32, {n_conv, cc.d_inner, cc.n_s});
            // The reference needs its own copy of the state: the operator under test overwrites
            // st, which would change the joined input for a later run.
            ovra_tensor* st_ref = ar.tensor(OVRA_TYPE_F32, {n_conv, cc.d_inner, cc.n_s});
            // x rows 3 floats longer than the channels
            ovra_tensor* x_mem = ar.tensor(OVRA_TYPE_F32, {cc.d_inner + 3, cc.n_t, cc.n_s});
            // The view keeps the row stride of the wider memory, so consecutive tokens lie d_inner
            // + 3 floats apart.
            ovra_tensor* x = ovra_view_3d(ar.ctx, x_mem, cc.d_inner, cc.n_t, cc.n_s, x_mem->nb[1], x_mem->nb[2], 0);
            fill_uniform(c, rng);
            fill_uniform(st, rng);
            // a one-tap filter stores no columns (no memory to copy)
            auto copy_state = [&] {
                if (ovra_nbytes(st) > 0) memcpy(st_ref->data, st->data, ovra_nbytes(st));
            };
            // Both forms must start from the same stored columns before the first step.
            copy_state();

            // The new input has channels along dimension 0, while the convolution runs over
            // columns there, so it is transposed first. The stored columns come before the new
            // ones, which gives n_conv + n_t columns.
            ovra_tensor* joined = ovra_concat(ar.ctx, st_ref, ovra_transpose(ar.ctx, x), 0);
            ovra_tensor* y_ref = ovra_ssm_conv(ar.ctx, joined, c);
            ovra_tensor* y = ovra_ssm_conv_to_state(ar.ctx, st, x, c);
            // Both graphs are built once and run again at each step; they read whatever st, st_ref
            // and x hold at that time.
            ovra_cgraph* g_ref = ar.graph(y_ref);
            ovra_cgraph* g = ar.graph(y);
            for (int step = 0; step < 3; ++step) {
                // The whole memory is refilled, the 3 floats between rows included, so a kernel
                // that ignored the stride would read random values and differ.
                fill_uniform(x_mem, rng);
                // The marker replaces the previous step's outputs, so an element that is not
                // written cannot pass by holding an old result.
                fill_value(y, 12345.0f);
                ASSERT_EQ(run_graph_threads(g_ref, n_threads), OVRA_EXIT_SUCCESS);
                ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
                const std::string at = "d_conv " + std::to_string(cc.d_conv) + " n_t " + std::to_string(cc.n_t) +
                                       " step " + std::to_string(step) + ", " + std::to_string(n_threads) +
                                       " threads";
                // Bytes are compared rather than values, so even a different rounding or the sign
                // of a zero fails the test.
                ASSERT_EQ(bytes_of(y), bytes_of(y_ref)) << at;
                // the stored columns now are the joined input's last n_conv columns
                for (int64_t s = 0; s < cc.n_s; ++s) {
                    for (int64_t i = 0; i < cc.d_inner; ++i) {
                        for (int64_t j = 0; j < n_conv; ++j) {
                            // Column j of the state must equal joined column j + n_t. With 3
                            // stored and 1 new, columns 1 to 3 are wanted: two old ones moved down
                            // by one, then the new one. With 2 stored and 5 new, columns 5 and 6
                            // are wanted, both new.
                            const float want = *reinterpret_cast<const float*>(
                                static_cast<const char*>(joined->data) + (j + cc.n_t) * joined->nb[0] +
                                i * joined->nb[1] + s * joined->nb[2]);
                            const float got = static_cast<const float*>(st->data)[(s * cc.d_inner + i) * n_conv + j];
                            ASSERT_EQ(memcmp(&got, &want, sizeof(float)), 0) << at << " column " << j;
                        }
                    }
                }
                // Carries the updated state over to the reference, so the next step starts from
                // equal columns. Without it the reference would keep reading the initial state and
                // the second step would already differ.
                copy_state();
            }
        }
    }
}

}  // namespace
