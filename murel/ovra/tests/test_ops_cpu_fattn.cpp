// Fused attention against a NumPy soft-max attention over a table of shapes:
// the row, tiled and split-key paths, grouped heads, masks, soft-cap, ALiBi,
// sinks, kv_rows with unused positions, the indexed bias and K/V types, masks
// far outside exp's range; and the backward kernel against finite differences.
#include "numpy_ref.h"
#include "ops-nn.h"

using namespace cpu_test;

namespace {

// Attention in float64; arrays in NumPy order (S, H, rows, D).
const char* k_attn_model = R"(
def attn(q, k, v, mask, sinks, kvr, bias, bins, scale, max_bias, softcap):
    S, H, N, DK = q.shape
    Hk, Hv = k.shape[1], v.shape[1]
    Sk, Sv = k.shape[0], v.shape[0]
    DV = v.shape[-1]
    out = np.zeros((S, N, H, DV))
    nhl = 2 ** int(np.floor(np.log2(H)))
    m0 = 2.0 ** (-max_bias / nhl); m1 = 2.0 ** (-(max_bias / 2) / nhl)
    for s in range(S):
        for h in range(H):
            slope = 1.0
            if max_bias > 0:
                slope = m0 ** (h + 1) if h < nhl else m1 ** (2 * (h - nhl) + 1)
            K = k[s // (S // Sk), h // (H // Hk)]
            V = v[s // (S // Sv), h // (H // Hv)]
            if kvr is not None:
                rows = kvr[0, 0, s].astype(int)
                valid = rows >= 0
                K = K[np.maximum(rows, 0)]; V = V[np.maximum(rows, 0)]
            else:
                valid = np.ones(K.shape[0], dtype=bool)
            n_kv = K.shape[0]
            sc = q[s, h] @ K.T * scale
            if softcap != 0:
                sc = softcap * np.tanh(sc / softcap)
            mv = np.zeros((N, n_kv))
            if mask is not None:
                mv = mask[s % mask.shape[0], h % mask.shape[1], :N, :n_kv].copy()
            if bias is not None:
                r = np.arange(N) + s * N
                b = bins[0, 0, r].astype(int)
                mv = mv + bias[0, r, h][np.arange(N)[:, None], b]
            mv = mv * slope
            ok = valid[None, :] & (mv != -np.inf)
            sc = np.where(ok, sc + np.where(ok, mv, 0), -np.inf)
            mx = sc.max(-1, keepdims=True)
            if sinks is not None:
                mx = np.maximum(mx, sinks.ravel()[h])
            mx = np.where(np.isfinite(mx), mx, 0)
            e = np.where(ok, np.exp(sc - mx), 0)
            tot = e.sum(-1, keepdims=True)
            if sinks is not None:
                tot = tot + np.exp(sinks.ravel()[h] - mx)
            o = e @ V
            out[s, :, h, :] = np.where(tot > 0, o / np.where(tot > 0, tot, 1), 0)
    return out
)";

struct fa_case {
    const char* name;
    int64_t DK, DV, N, n_kv, H, Hk, S;
    ovra_type kt, vt;
    bool mask, causal, sinks, kv_rows, bias;
    float softcap, max_bias;
    int threads;
    float spread;  // mask values drawn from [-spread, spread]
};

const fa_case k_cases[] = {
    {"decode f16 255 rows", 64, 64, 1, 255, 4, 4, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, false, false, false, 0, 0, 4, 1.0f},
    {"decode f16 511 split", 64, 64, 1, 511, 4, 4, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, false, false, false, 0, 0, 4, 1.0f},
    {"decode f16 512 split", 64, 64, 1, 512, 4, 4, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, false, false, false, 0, 0, 4, 1.0f},
    {"decode split kv_rows grouped", 64, 64, 1, 300, 8, 2, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, true, true, false, 0, 0, 5, 1.0f},
    {"decode split q8_0 alibi", 32, 32, 1, 1000, 4, 2, 1, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, true, false, false, false, false, 0, 8.0f, 7, 1.0f},
    {"decode f32 split sinks", 32, 48, 1, 515, 3, 1, 1, OVRA_TYPE_F32, OVRA_TYPE_F32, true, false, true, false, false, 0, 0, 8, 1.0f},
    {"decode split one thread", 32, 32, 1, 600, 2, 2, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, true, false, false, 0, 0, 1, 1.0f},
    {"verify of 5 split causal", 64, 64, 5, 520, 8, 2, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, true, false, false, 0, 0, 4, 1.0f},
    {"verify of 3 split q4_0 k alibi", 32, 32, 3, 300, 4, 2, 2, OVRA_TYPE_Q4_0, OVRA_TYPE_F16, true, true, false, false, false, 0, 8.0f, 5, 1.0f},
    {"grouped heads", 32, 32, 3, 40, 8, 2, 1, OVRA_TYPE_F32, OVRA_TYPE_F32, true, true, false, false, false, 0, 0, 3, 1.0f},
    {"softcap alibi", 16, 24, 5, 33, 12, 4, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, false, false, false, 30.0f, 8.0f, 4, 1.0f},
    {"sinks causal", 32, 32, 4, 20, 2, 2, 1, OVRA_TYPE_F32, OVRA_TYPE_F32, true, true, true, false, false, 0, 0, 2, 1.0f},
    {"no mask", 16, 16, 2, 9, 2, 1, 1, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false, false, false, false, 0, 0, 1, 1.0f},
    {"one key", 32, 32, 2, 1, 2, 1, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, true, false, false, 0, 0, 2, 1.0f},
    {"decode split no mask", 64, 64, 1, 300, 4, 2, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, false, false, false, 0, 0, 3, 1.0f},
    {"tiled f16 causal", 64, 64, 100, 130, 2, 1, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, false, false, false, 0, 0, 1, 1.0f},
    {"tiled f32 mixed", 48, 40, 70, 75, 4, 2, 2, OVRA_TYPE_F32, OVRA_TYPE_F32, true, true, true, false, false, 20.0f, 0, 4, 1.0f},
    {"tiled no mask", 32, 32, 64, 64, 1, 1, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, false, false, false, 0, 0, 2, 1.0f},
    // ALiBi on the tiles, and a key tile hidden from a whole query tile (queries 0-47 see no key).
    {"tiled alibi hidden tiles", 32, 32, 128, 80, 4, 2, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, false, false, false, 0, 8.0f, 3, 1.0f},
    {"bf16 kv", 32, 32, 3, 50, 2, 2, 1, OVRA_TYPE_BF16, OVRA_TYPE_BF16, true, false, false, false, false, 0, 0, 2, 1.0f},
    {"q8_0 v", 32, 32, 3, 50, 2, 2, 1, OVRA_TYPE_F16, OVRA_TYPE_Q8_0, true, false, false, false, false, 0, 0, 2, 1.0f},
    {"q8_0 k and v", 32, 32, 3, 50, 2, 2, 1, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, true, false, false, false, false, 0, 0, 2, 1.0f},
    {"q4_0 k split", 64, 64, 1, 520, 2, 1, 1, OVRA_TYPE_Q4_0, OVRA_TYPE_F16, true, false, false, false, false, 0, 0, 4, 1.0f},
    {"q4_0 v f32 k", 32, 64, 2, 30, 2, 1, 1, OVRA_TYPE_F32, OVRA_TYPE_Q4_0, true, true, false, false, false, 0, 0, 3, 1.0f},
    {"kv_rows rows", 32, 32, 3, 40, 2, 2, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, false, true, false, 0, 0, 3, 1.0f},
    {"kv_rows tiled", 32, 32, 66, 70, 2, 1, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, true, true, false, 0, 0, 3, 1.0f},
    {"indexed bias rows", 16, 16, 4, 24, 2, 2, 2, OVRA_TYPE_F32, OVRA_TYPE_F32, true, false, false, false, true, 0, 4.0f, 2, 1.0f},
    {"indexed bias tiled", 16, 16, 64, 24, 2, 2, 1, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, false, true, true, 0, 0, 2, 1.0f},
    // Mask values far outside exp's range (query row 0 of the last sequence open at one key only), on
    // the row, split and tiled paths: only the running maximum keeps the sums finite.
    {"wide mask rows sinks", 32, 32, 3, 40, 4, 2, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, true, false, false, 0, 0, 3, 300.0f},
    {"wide mask split decode", 64, 64, 1, 520, 4, 2, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, false, false, false, false, 0, 0, 4, 300.0f},
    {"wide mask split verify alibi sinks", 32, 32, 3, 300, 4, 2, 2, OVRA_TYPE_F32, OVRA_TYPE_F32, true, true, true, false, false, 0, 8.0f, 5, 3000.0f},
    {"wide mask tiled sinks", 64, 64, 70, 80, 2, 1, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, true, false, false, 0, 0, 3, 300.0f},
    {"wide mask tiled kv_rows", 32, 32, 66, 70, 2, 1, 2, OVRA_TYPE_F16, OVRA_TYPE_F16, true, true, false, true, false, 0, 0, 2, 150.0f},
};

// Values of a tensor of any type with a row dequantiser, as an F32 copy.
ovra_tensor* widened(arena& A, ovra_tensor* t) {
    if (t->type == OVRA_TYPE_F32 || t->type == OVRA_TYPE_F16 || t->type == OVRA_TYPE_BF16) return t;
    ovra_tensor* f = A.tensor(OVRA_TYPE_F32, {t->ne[0], t->ne[1], t->ne[2], t->ne[3]});
    const int64_t rows = ovra_nrows(t);
    for (int64_t r = 0; r < rows; ++r) {
        ovra_get_type_traits(t->type)->to_float((const char*)t->data + r * t->nb[1], (float*)f->data + r * t->ne[0],
                                                t->ne[0]);
    }
    return f;
}

ovra_tensor* filled(arena& A, std::mt19937& rng, ovra_type type, std::vector<int64_t> ne, float lo, float hi) {
    if (type == OVRA_TYPE_F32 || type == OVRA_TYPE_F16 || type == OVRA_TYPE_BF16) {
        ovra_tensor* t = A.tensor(type, ne);
        fill_uniform(t, rng, lo, hi);
        return t;
    }
    ovra_tensor* f = A.tensor(OVRA_TYPE_F32, ne);
    fill_uniform(f, rng, lo, hi);
    ovra_tensor* t = A.tensor(type, ne);
    const int64_t rows = ovra_nrows(f);
    for (int64_t r = 0; r < rows; ++r) {
        ovra_get_type_traits(type)->from_float_ref((const float*)f->data + r * ne[0], (char*)t->data + r * t->nb[1],
                                                   ne[0]);
    }
    return t;
}

// A node's graph on the reference path, one thread.
ovra_status run_reference(arena& A, ovra_tensor* node) {
    run_options ro;
    ro.n_threads = 1;
    ro.use_ref = true;
    return run_graph(A.graph(node), ro);
}

struct attn_inputs {
    ovra_tensor *q, *k, *v, *kvr;
};

// Queries, keys and values of a case in (-1, 1); with kv_rows, 7 spare K/V
// rows and every fifth position unused.
template <typename Case>
attn_inputs make_inputs(arena& A, std::mt19937& rng, const Case& c) {
    const int64_t k_rows = c.kv_rows ? c.n_kv + 7 : c.n_kv;
    const int64_t kS = c.kv_rows ? 1 : c.S;
    attn_inputs in;
    in.q = filled(A, rng, OVRA_TYPE_F32, {c.DK, c.N, c.H, c.S}, -1.0f, 1.0f);
    in.k = filled(A, rng, c.kt, {c.DK, k_rows, c.Hk, kS}, -1.0f, 1.0f);
    in.v = filled(A, rng, c.vt, {c.DV, k_rows, c.Hk, kS}, -1.0f, 1.0f);
    in.kvr = nullptr;
    if (c.kv_rows) {
        in.kvr = A.tensor(OVRA_TYPE_I32, {c.n_kv, c.S});
        std::uniform_int_distribution<int> rd(0, (int)k_rows - 1);
        for (int64_t i = 0; i < c.n_kv * c.S; ++i) ((int32_t*)in.kvr->data)[i] = (i % 5 == 3) ? -1 : rd(rng);
    }
    return in;
}

TEST(FlashAttnCpu, MatchesNumpyOnTheTable) {
    numpy_ref::session np;
    std::string body = k_attn_model;
    std::vector<std::string> outs;
    arena A(256u << 20);
    struct result {
        const fa_case* c;
        ovra_tensor* fast;
        ovra_tensor* ref;
    };
    std::vector<result> results;
    int idx = 0;
    for (const fa_case& c : k_cases) {
        std::mt19937 rng(100 + idx);
        const std::string s = std::to_string(idx++);
        const attn_inputs in = make_inputs(A, rng, c);
        ovra_tensor *q = in.q, *k = in.k, *v = in.v, *kvr = in.kvr;
        ovra_tensor* mask = nullptr;
        if (c.mask) {
            mask = A.tensor(OVRA_TYPE_F16, {c.n_kv, c.N, 1, c.S});
            fill_uniform(mask, rng, -c.spread, c.spread);
            for_each_index(mask, [&](int64_t ic, int64_t iq1, int64_t, int64_t i3) {
                if (c.causal && ic > c.n_kv - c.N + iq1) set_f32(mask, -INFINITY, ic, iq1, 0, i3);
                // Unused kv_rows positions keep a finite mask: both paths must skip them anyway.
            });
            if (c.spread > 1.0f) {
                // One visible key in use: the row's weight all goes to it.
                const int64_t s_last = c.S - 1;
                int64_t open = (7 * c.n_kv) % (c.n_kv - c.N + 1);
                while (c.kv_rows && (open + s_last * c.n_kv) % 5 == 3) open = (open + 1) % (c.n_kv - c.N + 1);
                for (int64_t ic = 0; ic < c.n_kv; ++ic) {
                    if (ic != open) set_f32(mask, -INFINITY, ic, 0, 0, s_last);
                }
            }
            if (c.N > 2) {
                // A fully masked query row.
                for (int64_t ic = 0; ic < c.n_kv; ++ic) set_f32(mask, -INFINITY, ic, 1, 0, 0);
            }
        }
        const float scale = 1.0f / std::sqrt((float)c.DK);
        ovra_tensor* nodes[2];
        for (int pass = 0; pass < 2; ++pass) {
            nodes[pass] = ovra_flash_attn_ext_kv_rows(A.ctx, q, k, v, mask, kvr, scale, c.max_bias, c.softcap);
        }
        ovra_tensor* sinks = nullptr;
        if (c.sinks) {
            sinks = filled(A, rng, OVRA_TYPE_F32, {c.H}, -1.0f, 2.0f);
            for (ovra_tensor* n : nodes) ovra_flash_attn_ext_add_sinks(n, sinks);
        }
        ovra_tensor* bias = nullptr;
        ovra_tensor* bins = nullptr;
        if (c.bias) {
            const int64_t n_bins = 5;
            bias = filled(A, rng, OVRA_TYPE_F32, {n_bins, c.H, c.N * c.S}, -2.0f, 2.0f);
            bins = A.tensor(OVRA_TYPE_I32, {c.n_kv, c.N * c.S});
            for (int64_t i = 0; i < c.n_kv * c.N * c.S; ++i) ((int32_t*)bins->data)[i] = (int32_t)((i * 7) % n_bins);
            for (ovra_tensor* n : nodes) ovra_flash_attn_ext_set_indexed_bias(n, bias, bins);
        }
        run_options opt;
        opt.n_threads = c.threads;
        ASSERT_EQ(run_graph(A.graph(nodes[0]), opt), OVRA_EXIT_SUCCESS) << c.name;
        opt.use_ref = true;
        ASSERT_EQ(run_graph(A.graph(nodes[1]), opt), OVRA_EXIT_SUCCESS) << c.name;
        results.push_back({&c, nodes[0], nodes[1]});

        np.put_tensor("q" + s, q);
        np.put_tensor("k" + s, widened(A, k));
        np.put_tensor("v" + s, widened(A, v));
        std::string args = "q" + s + ", k" + s + ", v" + s;
        auto opt_arg = [&](const char* pre, ovra_tensor* t) {
            if (t) {
                np.put_tensor(pre + s, t);
                args += std::string(", ") + pre + s;
            } else {
                args += ", None";
            }
        };
        opt_arg("mask", mask);
        opt_arg("sinks", sinks);
        opt_arg("kvr", kvr);
        opt_arg("bias", bias);
        opt_arg("bins", bins);
        char tail[128];
        snprintf(tail, sizeof(tail), ", %.9g, %.9g, %.9g)\n", scale, c.max_bias, c.softcap);
        body += "o" + s + " = attn(" + args + tail;
        outs.push_back("o" + s);
    }
    ASSERT_TRUE(np.run(body, outs));
    for (size_t i = 0; i < results.size(); ++i) {
        const fa_case& c = *results[i].c;
        const double tol = c.kt == OVRA_TYPE_BF16 ? 2e-2 : 2e-3;
        numpy_ref::expect_near_tensor(results[i].fast, np.out(outs[i]), tol, tol, std::string(c.name) + " (fast)");
        numpy_ref::expect_near_tensor(results[i].ref, np.out(outs[i]), tol, tol, std::string(c.name) + " (reference)");
        // The tiled and split paths agree with the row path far closer than with the reference.
        size_t bad = 0;
        for_each_index(results[i].fast, [&](int64_t a, int64_t b, int64_t d, int64_t e) {
            const float x = get_f32(results[i].fast, a, b, d, e), y = get_f32(results[i].ref, a, b, d, e);
            if (!(std::fabs(x - y) <= 1e-5f + 1e-4f * std::fabs(y)) && bad++ < 3) {
                ADD_FAILURE() << c.name << ": fast " << x << " row path " << y;
            }
        });
        if (c.mask && c.N > 2) {
            for (int64_t d = 0; d < c.DV; ++d) {
                EXPECT_EQ(get_f32(results[i].fast, d, 0, 1, 0), 0.0f) << c.name << ": fully masked row";
            }
        }
    }
}

TEST(FlashAttnCpu, SplitKvWithIdleThreads) {
    // 512 keys in 16 parts for each of 3 heads over 46 threads: 48 parts, and the merge's rows keep 43 threads idle.
    arena A;
    std::mt19937 rng(13);
    ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {16, 1, 3}, -1, 1);
    ovra_tensor* k = filled(A, rng, OVRA_TYPE_F16, {16, 512, 3}, -1, 1);
    ovra_tensor* v = filled(A, rng, OVRA_TYPE_F16, {16, 512, 3}, -1, 1);
    ovra_tensor* sinks = filled(A, rng, OVRA_TYPE_F32, {3}, 0, 1);
    ovra_tensor* o = ovra_flash_attn_ext(A.ctx, q, k, v, nullptr, 0.25f, 0.0f, 0.0f);
    ovra_tensor* r = ovra_flash_attn_ext(A.ctx, q, k, v, nullptr, 0.25f, 0.0f, 0.0f);
    ovra_flash_attn_ext_add_sinks(o, sinks);
    ovra_flash_attn_ext_add_sinks(r, sinks);
    ASSERT_EQ(run_graph_threads(A.graph(o), 46), OVRA_EXIT_SUCCESS);
    run_options ref;
    ref.n_threads = 1;
    ref.use_ref = true;
    ASSERT_EQ(run_graph(A.graph(r), ref), OVRA_EXIT_SUCCESS);
    for (int64_t i = 0; i < 16 * 3; ++i) EXPECT_NEAR(((float*)o->data)[i], ((float*)r->data)[i], 1e-5) << i;
}

TEST(FlashAttnCpu, PrecisionHintsAgree) {
    arena A;
    std::mt19937 rng(3);
    ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {32, 3, 2}, -1, 1);
    ovra_tensor* k = filled(A, rng, OVRA_TYPE_F16, {32, 20, 2}, -1, 1);
    ovra_tensor* v = filled(A, rng, OVRA_TYPE_F16, {32, 20, 2}, -1, 1);
    std::vector<uint8_t> first;
    for (int prec : {0, 10, 15}) {
        ovra_tensor* o = ovra_flash_attn_ext(A.ctx, q, k, v, nullptr, 0.2f, 0.0f, 0.0f);
        o->op_params[3] = prec;
        ASSERT_EQ(run_graph_threads(A.graph(o), 2), OVRA_EXIT_SUCCESS);
        if (first.empty()) first = bytes_of(o);
        EXPECT_EQ(bytes_of(o), first) << prec;
    }
}

// The tiled path splits its query rows between threads at any row, so tiles
// start and end at other rows with other thread counts: the same bits all the
// same, with a short last key tile (75 keys: 64 and 11) and grouped heads.
TEST(FlashAttnCpu, TiledPathIsBitIdenticalAcrossThreadCounts) {
    for (ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        arena A;
        std::mt19937 rng(7);
        ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {64, 130, 6}, -1, 1);
        ovra_tensor* k = filled(A, rng, t, {64, 75, 2}, -1, 1);
        ovra_tensor* v = filled(A, rng, t, {64, 75, 2}, -1, 1);
        ovra_tensor* o = ovra_flash_attn_ext(A.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        ovra_cgraph* g = A.graph(o);
        std::vector<uint8_t> first;
        for (int n_threads : {1, 3, 7, 16}) {
            fill_value(o, 12345.0f);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
            if (first.empty()) first = bytes_of(o);
            else EXPECT_EQ(bytes_of(o), first) << ovra_type_name(t) << ", " << n_threads << " threads";
        }
    }
}

// With the reference switch, float caches take the key-by-key row path too: for
// one query row and for a batch of them, on one thread and on several, the
// output has the bytes of that path written out here key by key (the K type's
// dot product against the query in its partner type, the online soft-max with
// expf, V added in groups of 8 by fused multiply-add and the rest by a product
// and a sum, then one scale by 1/S). The model's products go through volatile
// stores, so that this file's compilation cannot fuse them into the sums.
TEST(FlashAttnCpu, ReferenceSwitchTakesTheRowPathForFloatCaches) {
    for (const ovra_type t : {OVRA_TYPE_F32, OVRA_TYPE_F16}) {
        for (const int64_t N : {(int64_t)1, (int64_t)70}) {
            arena A;
            std::mt19937 rng(29);
            const int64_t DK = 40, DV = 44, H = 2, n_kv = 300;
            ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {DK, N, H}, -1, 1);
            ovra_tensor* k = filled(A, rng, t, {DK, n_kv, 1}, -1, 1);
            ovra_tensor* v = filled(A, rng, t, {DV, n_kv, 1}, -1, 1);
            ovra_tensor* mask = A.tensor(OVRA_TYPE_F16, {n_kv, N});
            fill_uniform(mask, rng, -1.0f, 1.0f);
            for (int64_t ic = 0; ic < n_kv; ic += 7) set_f32(mask, -INFINITY, ic, 0);
            const float scale = 0.15f;
            ovra_tensor* o = ovra_flash_attn_ext(A.ctx, q, k, v, mask, scale, 0.0f, 0.0f);
            ovra_cgraph* g = A.graph(o);

            const ovra_type_traits_cpu* kt = ovra_get_type_traits_cpu(t);
            std::vector<uint8_t> qq(ovra_row_size(kt->vec_dot_type, DK));
            std::vector<float> want((size_t)(DV * H * N)), vrow(DV);
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                for (int64_t h = 0; h < H; ++h) {
                    ovra_get_type_traits_cpu(kt->vec_dot_type)
                        ->from_float((const float*)((const char*)q->data + iq1 * q->nb[1] + h * q->nb[2]), qq.data(),
                                     DK);
                    float* acc = &want[(size_t)((iq1 * H + h) * DV)];
                    float M = -INFINITY, S = 0.0f;
                    for (int64_t ic = 0; ic < n_kv; ++ic) {
                        const float mv = get_f32(mask, ic, iq1);
                        if (mv == -INFINITY) continue;
                        float sc = 0.0f;
                        kt->vec_dot((int)DK, &sc, 0, (const char*)k->data + ic * k->nb[1], 0, qq.data(), 0, 1);
                        volatile float scaled = sc * scale;
                        sc = scaled + mv;
                        float ms = 1.0f, vs = 1.0f;
                        if (sc > M) {
                            ms = expf(M - sc);
                            ovra_vec_scale_f32((int)DV, acc, ms);
                            M = sc;
                        } else {
                            vs = expf(sc - M);
                        }
                        const char* vr = (const char*)v->data + ic * v->nb[1];
                        if (t == OVRA_TYPE_F16) {
                            for (int64_t d = 0; d < DV; ++d) {
                                const float x = ovra_fp16_to_fp32(((const uint16_t*)vr)[d]);
                                if (d < DV / 8 * 8) {
                                    acc[d] = std::fma(x, vs, acc[d]);
                                } else {
                                    volatile float p = x * vs;
                                    acc[d] = acc[d] + p;
                                }
                            }
                        } else {
                            ovra_vec_mad_f32((int)DV, acc, (const float*)vr, vs);
                        }
                        volatile float kept = S * ms;
                        S = kept + vs;
                    }
                    ovra_vec_scale_f32((int)DV, acc, S == 0.0f ? 0.0f : 1.0f / S);
                }
            }
            for (int n_threads : {1, 3}) {
                run_options ro;
                ro.n_threads = n_threads;
                ro.use_ref = true;
                fill_value(o, 12345.0f);
                ASSERT_EQ(run_graph(g, ro), OVRA_EXIT_SUCCESS);
                size_t bad = 0;
                for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                    for (int64_t h = 0; h < H; ++h) {
                        for (int64_t d = 0; d < DV; ++d) {
                            const float got = get_f32(o, d, h, iq1), w = want[(size_t)((iq1 * H + h) * DV + d)];
                            if (memcmp(&got, &w, 4) != 0 && bad++ < 3) {
                                ADD_FAILURE() << ovra_type_name(t) << " N " << N << " threads " << n_threads
                                              << " row " << iq1 << " head " << h << " [" << d << "]: " << got
                                              << " vs " << w;
                            }
                        }
                    }
                }
                EXPECT_EQ(bad, 0u);
            }
        }
    }
}

// The scratch each path lays out fits the size the plan asks for, without
// the plan's slack of a cache line a thread: a buffer of exactly that size
// with guard bytes after it gives the bytes of a planned run and leaves the
// guard as it was. The size is, in bytes, the larger of the tiles'
// 4 x threads x (128 DK + 128 DV + 8208) and the rows'
// 4 x (threads x (max(64 (DK + DV + 16) + DV + 16, 128 DK + 128 DV + 8192) + 16) +
// H x rows x parts x (DV + 2)), where up to 8 query rows over 256 keys or more
// have parts of max(32, keys / 32) keys.
TEST(FlashAttnCpu, ScratchFitsItsPlannedSize) {
    struct scratch_case {
        const char* name;
        int64_t DK, DV, N, n_kv, H, Hk;
        size_t size_on_3;  // bytes on three threads
    };
    const scratch_case cases[] = {
        {"tiled", 64, 64, 130, 75, 6, 2, 4 * 3 * (128 * 64 + 128 * 64 + 8208)},
        {"rows, grouped heads", 40, 24, 3, 50, 8, 2, 4 * 3 * (128 * 40 + 128 * 24 + 8208)},
        {"split keys", 64, 32, 1, 700, 4, 4, 4 * (3 * (128 * 64 + 128 * 32 + 8208) + 4 * 22 * (32 + 2))},
        {"split keys, many heads", 16, 16, 1, 600, 1024, 1024, 4 * (3 * (128 * 16 + 128 * 16 + 8208) + 1024 * 19 * (16 + 2))},
        {"rows, many heads", 16, 16, 1, 255, 1024, 1024, 4 * 3 * (128 * 16 + 128 * 16 + 8208)},
        {"split keys, five rows", 16, 16, 5, 600, 256, 256, 4 * (3 * (128 * 16 + 128 * 16 + 8208) + 256 * 5 * 19 * (16 + 2))},
    };
    for (const scratch_case& c : cases) {
        arena A;
        std::mt19937 rng(11);
        ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {c.DK, c.N, c.H}, -1, 1);
        ovra_tensor* k = filled(A, rng, OVRA_TYPE_F16, {c.DK, c.n_kv, c.Hk}, -1, 1);
        ovra_tensor* v = filled(A, rng, OVRA_TYPE_F16, {c.DV, c.n_kv, c.Hk}, -1, 1);
        ovra_tensor* o = ovra_flash_attn_ext(A.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        ovra_cgraph* g = A.graph(o);
        EXPECT_EQ(ovra_flash_attn_ext_work_size(o, 3), c.size_on_3) << c.name;
        for (int n_threads : {1, 3, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n_threads) + " threads");
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
            const std::vector<uint8_t> want = bytes_of(o);
            fill_value(o, 0.0f);
            ovra_cplan plan = ovra_graph_plan(g, n_threads, nullptr);
            const size_t size = ovra_flash_attn_ext_work_size(o, size_t(plan.n_threads));
            ASSERT_LE(size, plan.work_size);
            constexpr size_t guard = 4096;
            std::vector<uint8_t> buffer(size + guard + 64, 0x5a);
            uint8_t* work = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64;
            plan.work_data = work;
            plan.work_size = size;
            ASSERT_EQ(ovra_graph_compute(g, &plan), OVRA_EXIT_SUCCESS);
            EXPECT_EQ(bytes_of(o), want);
            size_t touched = 0;
            for (size_t i = 0; i < guard; ++i) touched += work[size + i] != 0x5a;
            EXPECT_EQ(touched, 0u);
        }
    }
}

// Heads that share a K and V plane are attended together: every head keeps
// its own soft-max in key order, so the bytes equal those of one head at a
// time: the reference path's, and for float caches (whose reference is the
// row path, not the tiles) each head's own node on the same path. The rows are
// compared at several thread counts; the split path has a test of its own below.
TEST(FlashAttnCpu, GroupedHeadsGiveTheOneHeadBytes) {
    struct group_case {
        const char* name;
        int64_t DK, DV, N, n_kv, H, Hk, S;
        ovra_type kt, vt;
        bool head_masks, sinks, kv_rows, bias;
        float softcap, max_bias;
        std::vector<int> threads;
    };
    const ovra_type F16 = OVRA_TYPE_F16, F32 = OVRA_TYPE_F32;
    const group_case cases[] = {
        {"verify f16 rows", 128, 128, 5, 255, 8, 2, 1, F16, F16, false, false, false, false, 0, 0, {1, 3, 8}},
        {"decode rows eight heads", 64, 72, 1, 255, 8, 1, 1, F16, F16, true, true, false, false, 0, 0, {1, 5}},
        {"q8_0 six heads", 32, 32, 3, 70, 6, 1, 1, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, false, true, false, false, 20.0f,
         8.0f, {1, 4}},
        {"f32 twelve heads kv_rows", 48, 40, 2, 50, 12, 1, 2, F32, F32, true, false, true, false, 0, 0, {1, 2}},
        {"bf16 indexed bias", 32, 32, 4, 24, 4, 2, 1, OVRA_TYPE_BF16, OVRA_TYPE_BF16, false, false, false, true, 0,
         4.0f, {1, 3}},
        {"q4_0 k q8_0 v", 64, 64, 4, 90, 4, 1, 1, OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_0, true, true, false, false, 0, 0,
         {1, 6}},
    };
    int idx = 0;
    for (const group_case& c : cases) {
        arena A(64u << 20);
        std::mt19937 rng(300 + idx++);
        const attn_inputs in = make_inputs(A, rng, c);
        ovra_tensor *q = in.q, *k = in.k, *v = in.v, *kvr = in.kvr;
        // Causal, with random finite values; per head where asked, where each
        // head masks other keys; a fully masked query row where there are three.
        ovra_tensor* mask = A.tensor(OVRA_TYPE_F16, {c.n_kv, c.N, c.head_masks ? c.H : 1, c.S});
        fill_uniform(mask, rng, -1.0f, 1.0f);
        for_each_index(mask, [&](int64_t ic, int64_t iq1, int64_t h, int64_t i3) {
            const bool hidden = ic > c.n_kv - c.N + iq1 || (c.head_masks && (ic + h) % 5 == 0) ||
                                (c.N >= 3 && iq1 == 1);
            if (hidden) set_f32(mask, -INFINITY, ic, iq1, h, i3);
        });
        ovra_tensor* sinks = c.sinks ? filled(A, rng, OVRA_TYPE_F32, {c.H}, -1.0f, 2.0f) : nullptr;
        const int64_t n_bins = 5;
        ovra_tensor* bias = c.bias ? filled(A, rng, OVRA_TYPE_F32, {n_bins, c.H, c.N * c.S}, -2.0f, 2.0f) : nullptr;
        ovra_tensor* bins = nullptr;
        if (c.bias) {
            bins = A.tensor(OVRA_TYPE_I32, {c.n_kv, c.N * c.S});
            for (int64_t i = 0; i < c.n_kv * c.N * c.S; ++i) ((int32_t*)bins->data)[i] = (int32_t)((i * 3) % n_bins);
        }
        const float scale = 1.0f / std::sqrt((float)c.DK);
        auto node = [&]() {
            ovra_tensor* o = ovra_flash_attn_ext_kv_rows(A.ctx, q, k, v, mask, kvr, scale, c.max_bias, c.softcap);
            if (sinks) ovra_flash_attn_ext_add_sinks(o, sinks);
            if (bias) ovra_flash_attn_ext_set_indexed_bias(o, bias, bins);
            return o;
        };
        std::vector<uint8_t> want;
        if ((c.kt == F32 || c.kt == F16) && c.vt == c.kt) {
            // Float caches: each head alone on the same path (the reference switch takes the row path).
            ASSERT_TRUE(!bias && c.max_bias == 0.0f) << c.name;  // head-numbered inputs stay whole below
            want.assign(sizeof(float) * (size_t)(c.DV * c.H * c.N * c.S), 0);
            const int64_t rk = c.H / c.Hk;
            auto head = [&](ovra_tensor* t, int64_t h) {
                return ovra_view_4d(A.ctx, t, t->ne[0], t->ne[1], 1, t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                    (size_t)h * t->nb[2]);
            };
            for (int64_t h = 0; h < c.H; ++h) {
                ovra_tensor* mh = mask;
                if (c.head_masks) {  // the attention reads a contiguous mask: the head's planes copied out
                    mh = A.tensor(OVRA_TYPE_F16, {c.n_kv, c.N, 1, c.S});
                    for (int64_t i3 = 0; i3 < c.S; ++i3) {
                        const char* from = (const char*)mask->data + h * mask->nb[2] + i3 * mask->nb[3];
                        memcpy((char*)mh->data + i3 * mh->nb[3], from, mh->nb[3]);
                    }
                }
                ovra_tensor* oh = ovra_flash_attn_ext_kv_rows(A.ctx, head(q, h), head(k, h / rk), head(v, h / rk), mh,
                                                              kvr, scale, c.max_bias, c.softcap);
                if (sinks) ovra_flash_attn_ext_add_sinks(oh, ovra_view_1d(A.ctx, sinks, 1, (size_t)h * sizeof(float)));
                ASSERT_EQ(run_graph_threads(A.graph(oh), 1), OVRA_EXIT_SUCCESS) << c.name;
                for (int64_t r = 0; r < c.N * c.S; ++r) {
                    memcpy(want.data() + sizeof(float) * (size_t)((r * c.H + h) * c.DV),
                           (const char*)oh->data + r * oh->nb[2], sizeof(float) * (size_t)c.DV);
                }
            }
        } else {
            ovra_tensor* ref = node();
            ASSERT_EQ(run_reference(A, ref), OVRA_EXIT_SUCCESS) << c.name;
            want = bytes_of(ref);
        }
        ovra_tensor* o = node();
        ovra_cgraph* g = A.graph(o);
        for (int n_threads : c.threads) {
            fill_value(o, 12345.0f);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS) << c.name;
            EXPECT_EQ(bytes_of(o), want) << c.name << ", " << n_threads << " threads";
        }
    }
}

// A decoding query or a verifying batch over a long cache is attended in
// parts of the keys, whose records are merged in key order: parts follow the
// key count alone, so the bytes are the same on 1, 3, 7 and 16 threads
// (results pre-filled with NaN), each row of a batch has the bytes it has
// alone, and all are close to the row path's, with a last part of one key,
// unused kv_rows positions over two streams, masked parts (the first two,
// holding the sinks' term, and every key), grouped heads and causal rows.
TEST(FlashAttnCpu, SplitKeysAreBitIdenticalAcrossThreadCounts) {
    enum masking { random_keys, first_parts, every_key };
    struct split_case {
        const char* name;
        int64_t DK, DV, N, n_kv, H, Hk, S;
        ovra_type kt, vt;
        bool sinks, kv_rows;
        masking masked;
    };
    const ovra_type F16 = OVRA_TYPE_F16, F32 = OVRA_TYPE_F32;
    const split_case cases[] = {
        {"600 keys, eight heads on two planes, sinks", 64, 64, 1, 600, 8, 2, 1, F16, F16, true, false, random_keys},
        {"257 keys: a last part of one", 32, 32, 1, 257, 4, 1, 1, F16, F16, false, false, random_keys},
        {"kv_rows over two streams", 64, 64, 1, 300, 8, 2, 2, F16, F16, true, true, random_keys},
        {"first two parts masked, sinks", 32, 48, 1, 400, 3, 1, 1, F32, F32, true, false, first_parts},
        {"every key masked", 32, 32, 1, 300, 2, 2, 1, F16, F16, false, false, every_key},
        {"4100 keys in parts of 136, q8_0", 64, 64, 1, 4100, 2, 1, 1, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, false, false,
         random_keys},
        {"verify of 5, eight heads on two planes", 128, 128, 5, 600, 8, 2, 1, F16, F16, false, false, random_keys},
        {"verify of 8, kv_rows, sinks", 64, 64, 8, 300, 4, 2, 2, F16, F16, true, true, random_keys},
        {"verify of 3, q8_0, first parts masked", 32, 32, 3, 500, 2, 1, 1, OVRA_TYPE_Q8_0, OVRA_TYPE_Q8_0, true,
         false, first_parts},
        {"verify of 2, every key masked", 32, 32, 2, 300, 2, 2, 1, F32, F32, false, false, every_key},
    };
    int idx = 0;
    for (const split_case& c : cases) {
        arena A(64u << 20);
        std::mt19937 rng(500 + idx++);
        const attn_inputs in = make_inputs(A, rng, c);
        ovra_tensor* mask = A.tensor(OVRA_TYPE_F16, {c.n_kv, c.N, 1, c.S});
        fill_uniform(mask, rng, -1.0f, 1.0f);
        // Causal over the batch's last keys.
        for_each_index(mask, [&](int64_t ic, int64_t iq1, int64_t, int64_t i3) {
            const bool hidden = c.masked == every_key || (c.masked == first_parts && ic < 64) ||
                                (ic + i3) % 7 == 2 || ic > c.n_kv - c.N + iq1;
            if (hidden) set_f32(mask, -INFINITY, ic, iq1, 0, i3);
        });
        ovra_tensor* sinks = c.sinks ? filled(A, rng, OVRA_TYPE_F32, {c.H}, -1.0f, 2.0f) : nullptr;
        auto node = [&]() {
            ovra_tensor* o = ovra_flash_attn_ext_kv_rows(A.ctx, in.q, in.k, in.v, mask, in.kvr, 0.125f, 0.0f, 0.0f);
            if (sinks) ovra_flash_attn_ext_add_sinks(o, sinks);
            return o;
        };
        ovra_tensor* ref = node();
        ASSERT_EQ(run_reference(A, ref), OVRA_EXIT_SUCCESS) << c.name;
        ovra_tensor* o = node();
        ovra_cgraph* g = A.graph(o);
        std::vector<uint8_t> first;
        for (int n_threads : {1, 3, 7, 16}) {
            fill_value(o, NAN);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS) << c.name;
            if (first.empty()) first = bytes_of(o);
            else EXPECT_EQ(bytes_of(o), first) << c.name << ", " << n_threads << " threads";
        }
        // Each row of a batch alone: its query row and mask row, on 3 threads.
        for (int64_t iq1 = 0; c.N > 1 && iq1 < c.N; ++iq1) {
            ovra_tensor* q1 = A.tensor(OVRA_TYPE_F32, {c.DK, 1, c.H, c.S});
            ovra_tensor* m1 = A.tensor(OVRA_TYPE_F16, {c.n_kv, 1, 1, c.S});
            for_each_index(q1, [&](int64_t d, int64_t, int64_t h, int64_t i3) {
                set_f32(q1, get_f32(in.q, d, iq1, h, i3), d, 0, h, i3);
            });
            for_each_index(m1, [&](int64_t ic, int64_t, int64_t, int64_t i3) {
                set_f32(m1, get_f32(mask, ic, iq1, 0, i3), ic, 0, 0, i3);
            });
            ovra_tensor* o1 = ovra_flash_attn_ext_kv_rows(A.ctx, q1, in.k, in.v, m1, in.kvr, 0.125f, 0.0f, 0.0f);
            if (sinks) ovra_flash_attn_ext_add_sinks(o1, sinks);
            ASSERT_EQ(run_graph_threads(A.graph(o1), 3), OVRA_EXIT_SUCCESS) << c.name;
            for (int64_t i3 = 0; i3 < c.S; ++i3) {
                const size_t row = (size_t)(c.H * c.DV) * sizeof(float);
                EXPECT_EQ(memcmp(first.data() + (size_t)(i3 * c.N + iq1) * row,
                                 static_cast<const uint8_t*>(o1->data) + (size_t)i3 * row, row),
                          0)
                    << c.name << ": row " << iq1 << " of sequence " << i3 << " alone";
            }
        }
        size_t bad = 0;
        for_each_index(o, [&](int64_t a, int64_t b, int64_t d, int64_t e) {
            const float x = get_f32(o, a, b, d, e), y = get_f32(ref, a, b, d, e);
            if (c.masked == every_key) {
                EXPECT_EQ(x, 0.0f) << c.name;
            }
            if (!(std::fabs(x - y) <= 1e-5f + 1e-4f * std::fabs(y)) && bad++ < 3) {
                ADD_FAILURE() << c.name << ": split " << x << " row path " << y;
            }
        });
    }
}

// A verifying batch over a long cache takes all its query rows at once: each
// key row (in tiles, on F32 or F16 keys) and value row of a part is widened
// once for every row and head of the group. Each row keeps its own soft-max,
// so its bytes are those it has alone (query row, mask row and bias row of
// its own) on 1, 4 and 15 threads (results pre-filled with NaN): the causal mask of a verify,
// per-head masks, rows that see none of a part's keys while others do, sinks,
// kv_rows, the indexed bias, soft-cap and ALiBi, a full score tile of 8 rows
// by 8 heads, and quantised caches, which attend key by key.
TEST(FlashAttnCpu, BatchRowsAttendedTogetherGiveEachRowsBytes) {
    struct batch_case {
        const char* name;
        int64_t DK, DV, N, n_kv, H, Hk, S;
        ovra_type kt, vt;
        bool head_masks, staggered, sinks, kv_rows, bias;
        float softcap, max_bias;
    };
    const ovra_type F16 = OVRA_TYPE_F16, F32 = OVRA_TYPE_F32, Q8 = OVRA_TYPE_Q8_0, Q4 = OVRA_TYPE_Q4_0;
    const batch_case cases[] = {
        {"verify of 5, eight heads on two planes", 128, 128, 5, 600, 8, 2, 1, F16, F16, false, false, false, false,
         false, 0, 0},
        {"verify of 8, eight heads a plane, head masks, sinks, kv_rows", 64, 64, 8, 300, 8, 1, 2, F16, F16, true, true,
         true, true, false, 0, 0},
        {"verify of 2, f32, soft-cap, ALiBi, rows apart", 32, 48, 2, 400, 4, 2, 1, F32, F32, false, true, false, false,
         false, 20.0f, 8.0f},
        {"verify of 7, indexed bias", 32, 32, 7, 260, 4, 2, 2, F16, F16, false, true, false, false, true, 0, 0},
        {"verify of 5, q8_0, rows apart, sinks", 128, 128, 5, 600, 8, 2, 1, Q8, Q8, false, true, true, false, false, 0,
         0},
        {"verify of 3, q4_0 keys, f16 values, head masks", 32, 32, 3, 300, 4, 2, 2, Q4, F16, true, true, true, false,
         false, 0, 0},
    };
    int idx = 0;
    for (const batch_case& c : cases) {
        SCOPED_TRACE(c.name);
        arena A(64u << 20);
        std::mt19937 rng(700 + idx++);
        const attn_inputs in = make_inputs(A, rng, c);
        const int64_t Hm = c.head_masks ? c.H : 1, n_bins = 5;
        ovra_tensor* mask = A.tensor(OVRA_TYPE_F16, {c.n_kv, c.N, Hm, c.S});
        fill_uniform(mask, rng, -1.0f, 1.0f);
        // Causal over the batch's last keys; staggered rows see no key below 45 per row, so in parts
        // of 32 keys one row sees a part that the row before it does not.
        for_each_index(mask, [&](int64_t ic, int64_t iq1, int64_t h, int64_t i3) {
            const bool hidden = ic > c.n_kv - c.N + iq1 || (c.head_masks && (ic + h) % 5 == 0) ||
                                (c.staggered && ic < 45 * iq1) || (ic + i3) % 11 == 4;
            if (hidden) set_f32(mask, -INFINITY, ic, iq1, h, i3);
        });
        ovra_tensor* sinks = c.sinks ? filled(A, rng, OVRA_TYPE_F32, {c.H}, -1.0f, 2.0f) : nullptr;
        ovra_tensor* bias = c.bias ? filled(A, rng, OVRA_TYPE_F32, {n_bins, c.H, c.N * c.S}, -2.0f, 2.0f) : nullptr;
        ovra_tensor* bins = nullptr;
        if (c.bias) {
            bins = A.tensor(OVRA_TYPE_I32, {c.n_kv, c.N * c.S});
            for (int64_t i = 0; i < c.n_kv * c.N * c.S; ++i) ((int32_t*)bins->data)[i] = (int32_t)((i * 7 / 3) % n_bins);
        }
        auto node = [&](ovra_tensor* q, ovra_tensor* m, ovra_tensor* b, ovra_tensor* bi) {
            ovra_tensor* o = ovra_flash_attn_ext_kv_rows(A.ctx, q, in.k, in.v, m, in.kvr, 0.125f, c.max_bias, c.softcap);
            if (sinks) ovra_flash_attn_ext_add_sinks(o, sinks);
            if (b) ovra_flash_attn_ext_set_indexed_bias(o, b, bi);
            return o;
        };
        ovra_tensor* o = node(in.q, mask, bias, bins);
        ovra_cgraph* g = A.graph(o);
        std::vector<uint8_t> first;
        for (int n_threads : {1, 4, 15}) {
            fill_value(o, NAN);
            ASSERT_EQ(run_graph_threads(g, n_threads), OVRA_EXIT_SUCCESS);
            if (first.empty()) first = bytes_of(o);
            else EXPECT_EQ(bytes_of(o), first) << n_threads << " threads";
        }
        for (int64_t iq1 = 0; iq1 < c.N; ++iq1) {
            ovra_tensor* q1 = A.tensor(OVRA_TYPE_F32, {c.DK, 1, c.H, c.S});
            ovra_tensor* m1 = A.tensor(OVRA_TYPE_F16, {c.n_kv, 1, Hm, c.S});
            for_each_index(q1, [&](int64_t d, int64_t, int64_t h, int64_t i3) {
                set_f32(q1, get_f32(in.q, d, iq1, h, i3), d, 0, h, i3);
            });
            for_each_index(m1, [&](int64_t ic, int64_t, int64_t h, int64_t i3) {
                set_f32(m1, get_f32(mask, ic, iq1, h, i3), ic, 0, h, i3);
            });
            ovra_tensor *b1 = nullptr, *bi1 = nullptr;
            if (c.bias) {
                b1 = A.tensor(OVRA_TYPE_F32, {n_bins, c.H, c.S});
                bi1 = A.tensor(OVRA_TYPE_I32, {c.n_kv, c.S});
                for_each_index(b1, [&](int64_t e, int64_t h, int64_t i3, int64_t) {
                    set_f32(b1, get_f32(bias, e, h, i3 * c.N + iq1), e, h, i3);
                });
                for (int64_t i3 = 0; i3 < c.S; ++i3) {
                    memcpy((int32_t*)bi1->data + i3 * c.n_kv, (const int32_t*)bins->data + (i3 * c.N + iq1) * c.n_kv,
                           sizeof(int32_t) * (size_t)c.n_kv);
                }
            }
            ovra_tensor* o1 = node(q1, m1, b1, bi1);
            ASSERT_EQ(run_graph_threads(A.graph(o1), 1), OVRA_EXIT_SUCCESS);
            for (int64_t i3 = 0; i3 < c.S; ++i3) {
                const size_t row = (size_t)(c.H * c.DV) * sizeof(float);
                EXPECT_EQ(memcmp(first.data() + (size_t)(i3 * c.N + iq1) * row,
                                 static_cast<const uint8_t*>(o1->data) + (size_t)i3 * row, row),
                          0)
                    << "row " << iq1 << " of sequence " << i3 << " alone";
            }
        }
    }
}

TEST(FlashAttnCpuDeath, Refusals) {
    arena A;
    std::mt19937 rng(3);
    ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {16, 2, 1}, -1, 1);
    ovra_tensor* k = filled(A, rng, OVRA_TYPE_F16, {16, 8, 1}, -1, 1);
    ovra_tensor* v = filled(A, rng, OVRA_TYPE_F16, {16, 8, 1}, -1, 1);
    ovra_tensor* mask = A.tensor(OVRA_TYPE_F16, {4, 2});
    fill_value(mask, 0.0f);
    ovra_tensor* kvr = A.tensor(OVRA_TYPE_I32, {4, 1});
    const int32_t rows[] = {0, 1, 8, 2};  // 8 is past the 8 rows of K and V
    memcpy(kvr->data, rows, sizeof(rows));
    ovra_tensor* o = ovra_flash_attn_ext_kv_rows(A.ctx, q, k, v, mask, kvr, 0.25f, 0.0f, 0.0f);
    EXPECT_DEATH(run_graph_threads(A.graph(o), 1),
                 "OVRA_ASSERT\\(row < 0 \\|\\| \\(row < k->ne\\[1\\] && row < v->ne\\[1\\]\\)\\) failed");

    ovra_tensor* p = ovra_flash_attn_ext(A.ctx, q, k, v, nullptr, 0.25f, 0.0f, 0.0f);
    p->op_params[3] = 5;
    EXPECT_DEATH(run_graph_threads(A.graph(p), 1), "fatal error");
}

// ---- backward ----

const char* k_back_loss = R"(
def loss(q, k, v, d, masked):
    # q, d: (S, H, N, D); k: (S, Hk, M, D); v stored transposed: (S, Hk, D, M)
    S, H, N, D = q.shape
    Hk, M = k.shape[1], k.shape[2]
    P = M - N
    tot = 0.0
    for s in range(S):
        for h in range(H):
            sc = q[s, h] @ k[s, h % Hk].T / np.sqrt(D)
            if masked:
                sc = np.where(np.arange(M)[None, :] <= P + np.arange(N)[:, None], sc, -np.inf)
            p = np.exp(sc - sc.max(-1, keepdims=True)); p /= p.sum(-1, keepdims=True)
            tot += (d[s, h] * (p @ v[s, h % Hk].T)).sum()
    return tot
def grads(q, k, v, d, masked, eps=1e-6):
    out = []
    for a in (q, k, v):
        g = np.zeros_like(a)
        it = np.nditer(a, flags=['multi_index'])
        for _ in it:
            i = it.multi_index
            old = a[i]
            a[i] = old + eps; lp = loss(q, k, v, d, masked)
            a[i] = old - eps; lm = loss(q, k, v, d, masked)
            a[i] = old
            g[i] = (lp - lm) / (2 * eps)
        out.append(g.ravel())
    return out
)";

TEST(FlashAttnBackCpu, MatchesFiniteDifferences) {
    struct bcase {
        int64_t D, N, M, H, Hk, S;
        bool masked;
        int threads;
        float amp;  // queries drawn from [-amp, amp]
    };
    const bcase cases[] = {{4, 3, 3, 2, 2, 1, true, 2, 1.0f}, {5, 1, 5, 2, 1, 1, false, 1, 1.0f},
                           {4, 2, 4, 4, 2, 2, true, 3, 1.0f}, {3, 2, 2, 1, 1, 1, false, 4, 1.0f},
                           // scores beyond exp's range
                           {4, 3, 4, 2, 2, 1, true, 2, 400.0f}, {5, 2, 5, 2, 1, 1, false, 1, 300.0f}};
    for (const bcase& c : cases) {
        arena A;
        std::mt19937 rng((unsigned)(c.D * 7 + c.M));
        ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {c.D, c.N, c.H, c.S}, -c.amp, c.amp);
        ovra_tensor* k = filled(A, rng, OVRA_TYPE_F32, {c.D, c.M, c.Hk, c.S}, -1, 1);
        ovra_tensor* v = filled(A, rng, OVRA_TYPE_F32, {c.M, c.D, c.Hk, c.S}, -1, 1);
        ovra_tensor* d = filled(A, rng, OVRA_TYPE_F32, {c.D, c.N, c.H, c.S}, -1, 1);
        const int64_t nq = ovra_nelements(q), nk = ovra_nelements(k), nv = ovra_nelements(v);
        auto up4 = [](int64_t n) { return (n + 3) / 4 * 4; };
        const int64_t total = up4(nq) + up4(nk) + nv;
        ovra_tensor* g = A.node(OVRA_OP_FLASH_ATTN_BACK, OVRA_TYPE_F32, {total}, {q, k, v, d});
        g->op_params[0] = c.masked ? 1 : 0;
        fill_value(g, 7.0f);  // zeroed by the kernel
        ASSERT_EQ(run_graph_threads(A.graph(g), c.threads), OVRA_EXIT_SUCCESS);

        numpy_ref::session np;
        np.put_tensor("q", q);
        np.put_tensor("k", k);
        np.put_tensor("v", v);
        np.put_tensor("d", d);
        np.put_scalar("masked", c.masked ? 1 : 0);
        ASSERT_TRUE(np.run(std::string(k_back_loss) + "gq, gk, gv = grads(q, k, v, d, bool(masked))\n",
                           {"gq", "gk", "gv"}));
        const float* out = (const float*)g->data;
        const std::vector<double>& gq = np.out("gq");
        for (int64_t i = 0; i < nq; ++i) EXPECT_NEAR(out[i], gq[i], 1e-4) << "grad q " << i;
        const std::vector<double>& gk = np.out("gk");
        const std::vector<double>& gv = np.out("gv");
        const float* ok = out + up4(nq);
        const float* ov = ok + up4(nk);
        for (int64_t s = 0; s < c.S; ++s)
            for (int64_t h = 0; h < c.Hk; ++h)
                for (int64_t j = 0; j < c.D * c.M; ++j) {
                    const int64_t src = (s * c.Hk + h) * c.D * c.M + j;
                    EXPECT_NEAR(ok[src], gk[src], 1e-4) << "grad k " << src;
                    EXPECT_NEAR(ov[src], gv[src], 1e-4) << "grad v " << src;
                }
    }
}

TEST(FlashAttnBackCpuDeath, Refusals) {
    arena A;
    std::mt19937 rng(1);
    ovra_tensor* q = filled(A, rng, OVRA_TYPE_F32, {4, 5}, -1, 1);
    ovra_tensor* k = filled(A, rng, OVRA_TYPE_F32, {4, 3}, -1, 1);
    ovra_tensor* v = filled(A, rng, OVRA_TYPE_F32, {3, 4}, -1, 1);
    ovra_tensor* g = A.node(OVRA_OP_FLASH_ATTN_BACK, OVRA_TYPE_F32, {64}, {q, k, v, q});
    EXPECT_DEATH(run_graph_threads(A.graph(g), 1), "OVRA_ASSERT\\(P >= 0\\) failed");
    g->op_params[0] = 2;
    EXPECT_DEATH(run_graph_threads(A.graph(g), 1), "OVRA_ASSERT\\(t == 0 \\|\\| t == 1\\) failed");
}

}  // namespace
