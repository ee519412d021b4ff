// Gated delta net against a NumPy loop (head and sequence broadcast, snapshots,
// replay with and without keep) and its form that updates the state where it
// lies against the one that returns it, triangular solve against SciPy,
// triangle masks and running sums against NumPy.
#include "py_ref.h"

using namespace cpu_test;

namespace {

const float k_unwritten = 12345.0f;

const char* k_gdn_py =
    "def gdn(q, k, v, g, beta, st, K, nrep=None, pk=None, pv=None, pgb=None, keep=False):\n"
    "    ns, T, H, S = v.shape; Sq, Hq = q.shape[0], q.shape[2]; Sk, Hk = k.shape[0], k.shape[2]\n"
    "    out = np.zeros((ns, T, H, S)); slots = np.full((K, ns, H, S, S), 12345.0)\n"
    "    scale = 1 / np.sqrt(S)\n"
    "    def step(M, kk, vv, gg, bb):\n"
    "        M = M * np.exp(gg)[None, :]\n"
    "        delta = (vv - M @ kk) * bb\n"
    "        return M + np.outer(delta, kk)\n"
    "    for s in range(ns):\n"
    "        for h in range(H):\n"
    "            M = st[s, h].copy()\n"
    "            if pk is not None:\n"
    "                npend = pk.shape[1]\n"
    "                for e in range(int(nrep[s])):\n"
    "                    M = step(M, pk[s, e, h % Hk], pv[s, e, h], pgb[s, e, h], pgb[s, npend + e, h, 0])\n"
    "            if keep: slots[0, s, h] = M\n"
    "            for t in range(T):\n"
    "                M = step(M, k[s // (ns // Sk), t, h % Hk], v[s, t, h], g[s, t, h], beta[s, t, h, 0])\n"
    "                out[s, t, h] = scale * (M @ q[s // (ns // Sq), t, h % Hq])\n"
    "                f = T - 1 - t\n"
    "                if K > 1 and 0 <= f < K: slots[f, s, h] = M\n"
    "            if K == 1 and not keep: slots[0, s, h] = M\n"
    "    return np.concatenate([out.ravel(), slots.ravel()])\n";

struct gdn_case {
    int64_t S, H, Hq, Hk, T, ns, Sq, Sk;
    bool per_column;
    int K;
    int n_pend;                // 0 = no replay
    std::vector<int32_t> nrep;  // per sequence, with replay
    bool keep;
    int n_threads;
};

void run_threads(ovra_cgraph* g, int n_threads) { ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS); }

struct gdn_inputs {
    ovra_tensor *q, *k, *v, *g, *beta, *st;
    ovra_tensor *pk = nullptr, *pv = nullptr, *pgb = nullptr, *nrep = nullptr;
    ovra_tensor* y;
};

// The inputs of a case filled from rng, and the node over them.
gdn_inputs make_gdn(arena& ar, const gdn_case& c, std::mt19937& rng) {
    gdn_inputs in;
    const int64_t G = c.per_column ? c.S : 1;
    in.q = ar.tensor(OVRA_TYPE_F32, {c.S, c.Hq, c.T, c.Sq});
    in.k = ar.tensor(OVRA_TYPE_F32, {c.S, c.Hk, c.T, c.Sk});
    in.v = ar.tensor(OVRA_TYPE_F32, {c.S, c.H, c.T, c.ns});
    in.g = ar.tensor(OVRA_TYPE_F32, {G, c.H, c.T, c.ns});
    in.beta = ar.tensor(OVRA_TYPE_F32, {1, c.H, c.T, c.ns});
    in.st = ar.tensor(OVRA_TYPE_F32, {c.S, c.S, c.H, c.ns});
    fill_uniform(in.q, rng);
    fill_uniform(in.k, rng, -0.5f, 0.5f);
    fill_uniform(in.v, rng);
    fill_uniform(in.g, rng, -1.0f, 0.0f);
    fill_uniform(in.beta, rng, 0.0f, 1.0f);
    fill_uniform(in.st, rng, -0.5f, 0.5f);
    if (c.n_pend) {
        in.pk = ar.tensor(OVRA_TYPE_F32, {c.S, c.Hk, c.n_pend, c.ns});
        in.pv = ar.tensor(OVRA_TYPE_F32, {c.S, c.H, c.n_pend, c.ns});
        in.pgb = ar.tensor(OVRA_TYPE_F32, {G, c.H, 2 * c.n_pend, c.ns});
        in.nrep = ar.tensor(OVRA_TYPE_I32, {c.ns});
        fill_uniform(in.pk, rng, -0.5f, 0.5f);
        fill_uniform(in.pv, rng);
        fill_uniform(in.pgb, rng, -1.0f, 0.0f);
        for (int64_t s = 0; s < c.ns; ++s) static_cast<int32_t*>(in.nrep->data)[s] = c.nrep[s];
    }
    in.y = ovra_gated_delta_net_impl(ar.ctx, in.q, in.k, in.v, in.g, in.beta, in.st, in.pk, in.pv, in.pgb, in.nrep,
                                     c.K, c.keep);
    return in;
}

class CpuDelta : public ::testing::Test {
protected:
    void SetUp() override { ovra_cpu_init(); }
};

TEST_F(CpuDelta, GatedDeltaNetMatchesNumpyLoop) {
    const gdn_case cases[] = {
        // Value heads 0..3 read query and key heads 0, 1, 0, 1.
        {8, 4, 2, 2, 5, 2, 2, 2, false, 1, 0, {}, false, 4},
        // Three sequences share one query and key sequence; three snapshots of two tokens leave slot 2 unwritten.
        {8, 2, 2, 2, 2, 3, 1, 1, true, 3, 0, {}, false, 3},
        // No tokens: slot 0 holds the initial state.
        {4, 2, 2, 2, 0, 2, 2, 2, false, 1, 0, {}, false, 2},
        // No tokens and two snapshots: nothing is written.
        {4, 2, 2, 2, 0, 2, 2, 2, false, 2, 0, {}, false, 2},
        // Replay, the state after it kept in slot 0; one sequence replays nothing.
        {8, 2, 1, 2, 3, 3, 3, 3, true, 1, 3, {2, 0, 3}, true, 4},
        // Replay without keep: slot 0 is the state after the tokens.
        {6, 3, 3, 1, 2, 2, 2, 2, false, 1, 2, {1, 2}, false, 1},
        // More threads than (head, sequence) pairs; a 33-wide state crosses the dot product's 32 steps.
        {33, 1, 1, 1, 2, 1, 1, 1, true, 1, 0, {}, false, 4},
        // One token without replay takes the single-pass path: scalar and per-column gates, broadcast heads
        // and sequences, a 33-wide state.
        {8, 4, 2, 1, 1, 2, 1, 2, false, 1, 0, {}, false, 3},
        {33, 3, 1, 3, 1, 2, 2, 1, true, 1, 0, {}, false, 2},
        // ... its rows in equal runs across the states' ends: 6 states of 33 rows on 8 threads, 8 of 128 on 15.
        {33, 3, 1, 3, 1, 2, 2, 1, true, 1, 0, {}, false, 8},
        {128, 8, 4, 4, 1, 1, 1, 1, false, 1, 0, {}, false, 15},
        // Rows of a multiple of 32 take the register path, in runs of 16 tokens and 16 rows: 40 tokens and 48
        // rows end in part runs; snapshots taken inside a run.
        {32, 2, 1, 2, 40, 1, 1, 1, false, 1, 0, {}, false, 1},
        {64, 1, 1, 1, 37, 2, 1, 2, true, 3, 0, {}, false, 3},
        {96, 1, 1, 1, 1, 1, 1, 1, true, 1, 0, {}, false, 1},
    };
    std::mt19937 rng(21);
    arena ar(256u << 20);
    py_ref::session py;
    py.code(k_gdn_py);
    std::vector<ovra_tensor*> outs;
    int idx = 0;
    for (const gdn_case& c : cases) {
        const gdn_inputs in = make_gdn(ar, c, rng);
        ovra_tensor *q = in.q, *k = in.k, *v = in.v, *g = in.g, *beta = in.beta, *st = in.st;
        ovra_tensor *pk = in.pk, *pv = in.pv, *pgb = in.pgb;
        ovra_tensor* y = in.y;
        fill_value(y, k_unwritten);
        run_threads(ar.graph(y), c.n_threads);
        outs.push_back(y);

        const std::string n = std::to_string(idx++);
        for (auto& p : std::vector<std::pair<std::string, ovra_tensor*>>{
                 {"q", q}, {"k", k}, {"v", v}, {"g", g}, {"b", beta}, {"st", st}}) {
            py.put(p.first + n, p.second);
        }
        std::string call = "gdn(q" + n + ", k" + n + ", v" + n + ", g" + n + ", b" + n + ", st" + n + ", " +
                           std::to_string(c.K);
        if (c.n_pend) {
            py.put("pk" + n, pk);
            py.put("pv" + n, pv);
            py.put("pgb" + n, pgb);
            std::string reps = "[";
            for (int32_t r : c.nrep) reps += std::to_string(r) + ",";
            call += ", " + reps + "], pk" + n + ", pv" + n + ", pgb" + n + ", " + (c.keep ? "True" : "False");
        }
        py.want("y" + n, call + ")");
    }
    ASSERT_TRUE(py.run()) << "needs NumPy and SciPy for /usr/bin/python3";
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i]), py.get("y" + std::to_string(i)), 1e-5, 1e-4,
                            "gated delta net case " + std::to_string(i));
    }
}

// With fewer states than threads the states are cut into blocks of value
// rows (uneven here: 33 or 40 rows in blocks of 8 or more), and a single
// token's rows where blocks would not share them evenly go to the threads in
// equal runs across the states' ends (a decode step's 8 heads of 128 on 15
// threads, 3 heads of 33 on 5 and 8): the same bits at every thread count, on
// the token, single-token, replay and snapshot paths.
TEST_F(CpuDelta, GatedDeltaNetIsBitIdenticalAcrossThreadCounts) {
    const gdn_case cases[] = {
        {128, 8, 4, 4, 1, 1, 1, 1, false, 1, 0, {}, false, 0},
        {33, 3, 1, 3, 1, 2, 2, 1, true, 1, 0, {}, false, 0},
        {33, 1, 1, 1, 3, 1, 1, 1, false, 1, 0, {}, false, 0},
        {40, 2, 1, 2, 2, 1, 1, 1, true, 3, 0, {}, false, 0},
        {33, 1, 1, 1, 1, 2, 1, 2, true, 1, 0, {}, false, 0},
        {33, 2, 2, 1, 2, 1, 1, 1, true, 1, 2, {2}, true, 0},
        {64, 1, 1, 1, 20, 1, 1, 1, false, 2, 0, {}, false, 0},
    };
    std::mt19937 rng(22);
    for (const gdn_case& c : cases) {
        arena ar(64u << 20);
        const gdn_inputs in = make_gdn(ar, c, rng);
        ovra_cgraph* g = ar.graph(in.y);
        std::vector<uint8_t> first;
        for (int n_threads : {1, 2, 5, 8, 15}) {
            fill_value(in.y, k_unwritten);
            run_threads(g, n_threads);
            if (first.empty()) first = bytes_of(in.y);
            else ASSERT_EQ(bytes_of(in.y), first) << "S " << c.S << " T " << c.T << ", " << n_threads << " threads";
        }
    }
}

TEST_F(CpuDelta, GatedDeltaNetRefusesAReplayCountBeyondThePendingRows) {
    arena ar;
    const int64_t S = 4, H = 1, T = 1, ns = 2, n_pend = 2;
    ovra_tensor* q = ar.tensor(OVRA_TYPE_F32, {S, H, T, ns});
    ovra_tensor* k = ar.tensor(OVRA_TYPE_F32, {S, H, T, ns});
    ovra_tensor* v = ar.tensor(OVRA_TYPE_F32, {S, H, T, ns});
    ovra_tensor* g = ar.tensor(OVRA_TYPE_F32, {1, H, T, ns});
    ovra_tensor* beta = ar.tensor(OVRA_TYPE_F32, {1, H, T, ns});
    ovra_tensor* st = ar.tensor(OVRA_TYPE_F32, {S, S, H, ns});
    ovra_tensor* pk = ar.tensor(OVRA_TYPE_F32, {S, H, n_pend, ns});
    ovra_tensor* pv = ar.tensor(OVRA_TYPE_F32, {S, H, n_pend, ns});
    ovra_tensor* pgb = ar.tensor(OVRA_TYPE_F32, {1, H, 2 * n_pend, ns});
    ovra_tensor* nrep = ar.tensor(OVRA_TYPE_I32, {ns});
    for (ovra_tensor* t : {q, k, v, g, beta, st, pk, pv, pgb}) fill_value(t, 0.5f);
    ovra_tensor* y = ovra_gated_delta_net_replay(ar.ctx, q, k, v, g, beta, st, pk, pv, pgb, nrep, false);
    ovra_cgraph* gr = ar.graph(y);
    for (int32_t bad : {3, -1}) {
        static_cast<int32_t*>(nrep->data)[0] = 1;
        static_cast<int32_t*>(nrep->data)[1] = bad;
        EXPECT_DEATH(run_graph_threads(gr, 2), "OVRA_ASSERT\\(n_r >= 0 && n_r <= n_pend\\) failed");
    }
}

ovra_tensor* solve_tri_node(arena& ar, ovra_tensor* a, ovra_tensor* b) {
    return ar.node(OVRA_OP_SOLVE_TRI, OVRA_TYPE_F32, {b->ne[0], b->ne[1], b->ne[2], b->ne[3]}, {a, b});
}

TEST_F(CpuDelta, SolveTriMatchesScipy) {
    struct st_case {
        int64_t n, k, B2, B3;
        int n_threads;
    };
    const st_case cases[] = {{5, 3, 2, 2, 3}, {1, 4, 1, 1, 2}, {16, 1, 3, 1, 4}, {7, 2, 1, 1, 1}};
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> diag(0.5f, 2.0f);
    arena ar;
    py_ref::session py;
    std::vector<ovra_tensor*> outs;
    int idx = 0;
    for (const st_case& c : cases) {
        ovra_tensor* a = ar.tensor(OVRA_TYPE_F32, {c.n, c.n, c.B2, c.B3});
        ovra_tensor* b = ar.tensor(OVRA_TYPE_F32, {c.k, c.n, c.B2, c.B3});
        // The upper triangle holds values the solve must not read.
        fill_uniform(a, rng, -0.5f, 0.5f);
        fill_uniform(b, rng);
        for (int64_t i3 = 0; i3 < c.B3; ++i3)
            for (int64_t i2 = 0; i2 < c.B2; ++i2)
                for (int64_t i = 0; i < c.n; ++i) {
                    set_f32(a, (rng() & 1) ? diag(rng) : -diag(rng), i, i, i2, i3);
                    for (int64_t t = i + 1; t < c.n; ++t) set_f32(a, 1e6f, t, i, i2, i3);
                }
        ovra_tensor* x = solve_tri_node(ar, a, b);
        run_threads(ar.graph(x), c.n_threads);
        outs.push_back(x);
        const std::string n = std::to_string(idx++);
        py.put("a" + n, a);
        py.put("b" + n, b);
        py.want("x" + n, "np.stack([np.stack([scipy.linalg.solve_triangular(a" + n + "[i, j], b" + n +
                             "[i, j], lower=True) for j in range(a" + n + ".shape[1])]) for i in range(a" + n +
                             ".shape[0])])");
    }
    ASSERT_TRUE(py.run());
    for (size_t i = 0; i < outs.size(); ++i) {
        py_ref::expect_near(py_ref::values_of(outs[i]), py.get("x" + std::to_string(i)), 1e-5, 1e-4, "solve_tri");
    }

    // A zero on the diagonal is not checked: the quotient follows IEEE arithmetic.
    ovra_tensor* a = ar.tensor(OVRA_TYPE_F32, {2, 2});
    ovra_tensor* b = ar.tensor(OVRA_TYPE_F32, {1, 2});
    const float av[] = {1, 0, 1, 0}, bv[] = {1, 2};
    memcpy(a->data, av, sizeof(av));
    memcpy(b->data, bv, sizeof(bv));
    ovra_tensor* x = solve_tri_node(ar, a, b);
    run_threads(ar.graph(x), 1);
    EXPECT_EQ(get_f32(x, 0, 0), 1.0f);
    EXPECT_TRUE(std::isinf(get_f32(x, 0, 1)) && get_f32(x, 0, 1) > 0);

    // A whose size differs from B's row count would be read out of bounds.
    ovra_tensor* a3 = ar.tensor(OVRA_TYPE_F32, {3, 3});
    ovra_tensor* b2 = ar.tensor(OVRA_TYPE_F32, {1, 2});
    ovra_tensor* bad = solve_tri_node(ar, a3, b2);
    ovra_cgraph* gb = ar.graph(bad);
    EXPECT_DEATH(run_graph_threads(gb, 1), "OVRA_ASSERT\\(ne00 == ne11\\) failed");
}

TEST_F(CpuDelta, TriKeepsOneTriangle) {
    arena ar;
    std::mt19937 rng(41);
    for (ovra_type type : {OVRA_TYPE_F32, OVRA_TYPE_F16, OVRA_TYPE_BF16}) {
        ovra_tensor* a = ar.tensor(type, {5, 4, 3, 2});
        fill_uniform(a, rng, 1.0f, 2.0f);  // no zeros in the source
        for (int kind = 0; kind < 4; ++kind) {
            ovra_tensor* t = ar.node(OVRA_OP_TRI, type, {5, 4, 3, 2}, {a});
            t->op_params[0] = kind;
            run_threads(ar.graph(t), 3);
            const size_t es = ovra_type_size(type);
            for_each_index(t, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const bool keep[4] = {i0 >= i1, i0 > i1, i0 <= i1, i0 < i1};
                std::vector<uint8_t> zero(es, 0);
                const void* want = keep[kind] ? (const void*)elem_ptr(a, i0, i1, i2, i3) : (const void*)zero.data();
                ASSERT_EQ(memcmp(elem_ptr(t, i0, i1, i2, i3), want, es), 0)
                    << ovra_type_name(type) << " kind " << kind << " at " << i0 << "," << i1;
            });
        }
    }
    ovra_tensor* one = ar.tensor(OVRA_TYPE_F32, {1, 1});
    set_f32(one, 3.0f, 0);
    ovra_tensor* t0 = ar.node(OVRA_OP_TRI, OVRA_TYPE_F32, {1, 1}, {one});
    ovra_tensor* t1 = ar.node(OVRA_OP_TRI, OVRA_TYPE_F32, {1, 1}, {one});
    t1->op_params[0] = 1;
    run_threads(ar.graph(t0), 1);
    run_threads(ar.graph(t1), 1);
    EXPECT_EQ(get_f32(t0, 0), 3.0f);
    EXPECT_EQ(get_f32(t1, 0), 0.0f);

    ovra_tensor* t4 = ar.node(OVRA_OP_TRI, OVRA_TYPE_F32, {1, 1}, {one});
    t4->op_params[0] = 4;
    ovra_cgraph* g4 = ar.graph(t4);
    EXPECT_DEATH(run_graph_threads(g4, 1), "invalid tri type");
}

TEST_F(CpuDelta, CumsumMatchesNumpyInSinglePrecision) {
    arena ar;
    std::mt19937 rng(51);
    // Rows of 37 floats, 40 apart: the strides are honoured.
    ovra_tensor* mem = ar.tensor(OVRA_TYPE_F32, {40, 6, 2, 1});
    fill_uniform(mem, rng, -10, 10);
    ovra_tensor* a = ovra_view_3d(ar.ctx, mem, 37, 6, 2, mem->nb[1], mem->nb[2], 0);
    set_f32(a, NAN, 5, 2, 1);
    ovra_tensor* c = ovra_cumsum(ar.ctx, a);
    run_threads(ar.graph(c), 4);

    py_ref::session py;
    py.put("a", a);
    py.want("c", "np.cumsum(a.astype(np.float32), axis=-1, dtype=np.float32)");
    ASSERT_TRUE(py.run());
    const std::vector<float> ref = py.get("c"), got = py_ref::values_of(c);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(ref[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            EXPECT_EQ(got[i], ref[i]) << i;
        }
    }
    // The NaN poisons the rest of its own row only.
    EXPECT_FALSE(std::isnan(get_f32(c, 4, 2, 1)));
    EXPECT_TRUE(std::isnan(get_f32(c, 36, 2, 1)));
    EXPECT_FALSE(std::isnan(get_f32(c, 0, 3, 1)));

    ovra_tensor* s = ar.tensor(OVRA_TYPE_F32, {3});
    const float sv[] = {1, 2, 3};
    memcpy(s->data, sv, sizeof(sv));
    ovra_tensor* cs = ovra_cumsum(ar.ctx, s);
    run_threads(ar.graph(cs), 2);
    EXPECT_EQ(get_f32(cs, 0), 1.0f);
    EXPECT_EQ(get_f32(cs, 1), 3.0f);
    EXPECT_EQ(get_f32(cs, 2), 6.0f);
}

// The form that writes the final state back into its source gives the outputs
// and the state the returning form gives, bit for bit, over several steps
// (each step's state the next one's input), at 1, 3 and 8 threads: single-token
// and multi-token paths, scalar and per-column gates, broadcast heads and
// sequences, states cut into blocks of rows; with replay, the state after the
// folded pending tokens (keep) or after the tokens, one sequence folding none.
TEST_F(CpuDelta, GatedDeltaNetToStateMatchesTheReturnedState) {
    const gdn_case cases[] = {
        {8, 4, 2, 1, 1, 2, 1, 2, false, 1, 0, {}, false, 0},
        {33, 3, 1, 3, 1, 2, 2, 1, true, 1, 0, {}, false, 0},
        {16, 2, 2, 2, 3, 1, 1, 1, true, 1, 0, {}, false, 0},
        {40, 1, 1, 1, 2, 2, 2, 2, false, 1, 0, {}, false, 0},
        {8, 2, 1, 2, 3, 3, 3, 3, true, 1, 3, {2, 0, 3}, true, 0},
        {40, 2, 2, 1, 1, 2, 2, 2, false, 1, 2, {1, 0}, false, 0},
        {16, 3, 3, 3, 2, 1, 1, 1, true, 1, 2, {2}, false, 0},
    };
    std::mt19937 rng(23);
    for (const gdn_case& c : cases) {
        for (int n_threads : {1, 3, 8}) {
            arena ar(64u << 20);
            const gdn_inputs in = make_gdn(ar, c, rng);
            ovra_tensor* st2 = ar.tensor(OVRA_TYPE_F32, {c.S, c.S, c.H, c.ns});
            memcpy(st2->data, in.st->data, ovra_nbytes(st2));
            ovra_tensor* y2 =
                c.n_pend ? ovra_gated_delta_net_replay_to_state(ar.ctx, in.q, in.k, in.v, in.g, in.beta, st2, in.pk,
                                                                in.pv, in.pgb, in.nrep, c.keep)
                         : ovra_gated_delta_net_to_state(ar.ctx, in.q, in.k, in.v, in.g, in.beta, st2);
            ASSERT_EQ(y2->ne[0], c.S * c.H);
            ASSERT_EQ(y2->ne[1], c.T * c.ns);
            ovra_cgraph* g1 = ar.graph(in.y);
            ovra_cgraph* g2 = ar.graph(y2);
            const size_t out_bytes = ovra_nbytes(y2), st_bytes = ovra_nbytes(st2);
            ASSERT_EQ(ovra_nbytes(in.y), out_bytes + st_bytes);
            for (int step = 0; step < 3; ++step) {
                fill_value(y2, k_unwritten);
                run_threads(g1, n_threads);
                run_threads(g2, n_threads);
                const uint8_t* y = static_cast<const uint8_t*>(in.y->data);
                const std::string at = "S " + std::to_string(c.S) + " T " + std::to_string(c.T) + " pending " +
                                       std::to_string(c.n_pend) + " step " +
                                       std::to_string(step) + ", " + std::to_string(n_threads) + " threads";
                ASSERT_EQ(bytes_of(y2), std::vector<uint8_t>(y, y + out_bytes)) << at;
                ASSERT_EQ(bytes_of(st2), std::vector<uint8_t>(y + out_bytes, y + out_bytes + st_bytes)) << at;
                // the returned state is the next step's input of the returning form
                memcpy(in.st->data, y + out_bytes, st_bytes);
                fill_uniform(in.v, rng);
            }
        }
    }
}

}  // namespace
