// Attention among the tokens of a micro-batch: the cache-less masks and the
// shared attention builder (grouped heads, explicit and fused paths) against NumPy.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "kv_test_util.h"

namespace {

using graphtest::cpu_model;
using graphtest::graph_run;
using graphtest::numpy;
using graphtest::random_values;

// A two-layer model whose four query heads share two KV heads. A window type other than NONE makes
// layer 1 the windowed layer, so a test reaches the window mask by passing il 1 and the full mask
// by passing il 0.
struct attn_model : cpu_model {
    attn_model(int32_t swa_type = MUREL_SWA_TYPE_NONE, uint32_t n_swa = 0) {
        model.arch = LLM_ARCH_QWEN2;
        modeltest::set_dense_layers(model.hparams, 2, 16, 4, 2, 32);
        model.hparams.swa_type = swa_type;
        model.hparams.n_swa = n_swa;
        model.hparams.swa_layers[1] = swa_type != MUREL_SWA_TYPE_NONE;
        allocate();
    }
};

// The mask values a host F32 tensor received, rows of its first dimension.
std::vector<float> fill(const graphtest::ubatch_data& ub, bool causal, uint32_t n_swa, int32_t kind,
                        const int32_t* groups = nullptr, bool alibi = false) {
    // The context has room for tensor headers only, so the values of m live in the CPU buffer,
    // which is allocated once the tensor exists.
    ovra_init_params p = {2 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(p);
    const int64_t n = ub.ub.n_tokens;
    // Each token gets a row of 256 columns, the same stride that visible() and the alibi checks
    // index with. The micro-batches here hold at most ten tokens, so the columns past them are
    // padding.
    ovra_tensor* m = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 256, n);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    llm_fill_mask_no_cache(m, ub.ub, causal, n_swa, kind, groups, alibi);
    // The values are copied out before the buffer and the context that hold m are freed.
    std::vector<float> v = graphtest::get_f32(m);
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
    return v;
}

// Visible columns of each row below n.
std::vector<std::vector<int>> visible(const std::vector<float>& m, int n) {
    // The braces make n empty rows, because a size_t does not convert implicitly to an inner
    // vector and the count constructor is chosen.
    std::vector<std::vector<int>> out{size_t(n)};
    for (int i = 0; i < n; i++) {
        // The scan covers the padding too, so an unmasked padding column would show up as an extra
        // index and fail the comparison.
        for (int j = 0; j < 256; j++) {
            if (m[size_t(i * 256 + j)] != -INFINITY) out[size_t(i)].push_back(j);
        }
    }
    return out;
}

TEST(GraphAttnMask, CacheLessRules) {
    using vv = std::vector<std::vector<int>>;
    {
        graphtest::ubatch_data ub({0, 1, 2});
        EXPECT_EQ(visible(fill(ub, true, 0, MUREL_SWA_TYPE_NONE), 3), (vv{{0}, {0, 1}, {0, 1, 2}}));
    }
    {
        // two sequences never mix, causal or not
        graphtest::ubatch_data ub({0, 1, 0, 1}, {0, 0, 1, 1});
        EXPECT_EQ(visible(fill(ub, false, 0, MUREL_SWA_TYPE_NONE), 4), (vv{{0, 1}, {0, 1}, {2, 3}, {2, 3}}));
        // Tokens 2 and 3 restart at position 0. Token 0 is no later than token 2, so only the
        // sequence check keeps it out of row 2, which is left with {2}.
        EXPECT_EQ(visible(fill(ub, true, 0, MUREL_SWA_TYPE_NONE), 4), (vv{{0}, {0, 1}, {2}, {2, 3}}));
    }
    {
        // group ids 1, 1, 2 and a token of group 0 that sees all
        graphtest::ubatch_data ub({0, 1, 2, 3});
        const int32_t groups[4] = {1, 1, 2, 0};
        // Group 0 works in both directions: token 3 sees every token and appears in every row.
        // Otherwise the ids must match, so token 2, alone in group 2, sees itself and token 3.
        EXPECT_EQ(visible(fill(ub, false, 0, MUREL_SWA_TYPE_NONE, groups), 4),
                  (vv{{0, 1, 3}, {0, 1, 3}, {2, 3}, {0, 1, 2, 3}}));
    }
    std::vector<murel_pos> ten;
    for (int i = 0; i < 10; i++) ten.push_back(i);
    graphtest::ubatch_data ub(ten);
    // A standard window of 2 admits distances below 2: from position 5, position 4 is 1 away and
    // stays, position 3 is 2 away and is masked.
    EXPECT_EQ(visible(fill(ub, true, 2, MUREL_SWA_TYPE_STANDARD), 10)[5], (std::vector<int>{4, 5}));
    // Position 6 lies in the chunk that starts at 6 / 4 * 4 = 4, and the causal rule ends the row
    // at 6.
    EXPECT_EQ(visible(fill(ub, true, 4, MUREL_SWA_TYPE_CHUNKED), 10)[6], (std::vector<int>{4, 5, 6}));
    // The chunk start limits only the past. Without the causal rule, positions 8 and 9 stay
    // visible although they belong to the next chunk.
    EXPECT_EQ(visible(fill(ub, false, 4, MUREL_SWA_TYPE_CHUNKED), 10)[6], (std::vector<int>{4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(visible(fill(ub, false, 4, MUREL_SWA_TYPE_SYMMETRIC), 10)[5], (std::vector<int>{3, 4, 5, 6, 7}));
    // The reach to each side is half the window in integer division, so 5 gives 2 just as 4 does,
    // and both rows run from 3 to 7.
    EXPECT_EQ(visible(fill(ub, false, 5, MUREL_SWA_TYPE_SYMMETRIC), 10)[5], (std::vector<int>{3, 4, 5, 6, 7}));
    EXPECT_EQ(visible(fill(ub, true, 2, 9), 10)[5], (std::vector<int>{0, 1, 2, 3, 4, 5}));  // unknown kind: none
    const std::vector<float> alibi = fill(ub, true, 0, MUREL_SWA_TYPE_NONE, nullptr, true);
    // With alibi on, a visible entry holds the negated distance instead of 0: row 5, column 3
    // gives -|5 - 3| = -2.
    EXPECT_EQ(alibi[5 * 256 + 3], -2.0f);
    EXPECT_EQ(alibi[5 * 256 + 5], 0.0f);
}

TEST(GraphAttnMask, InputBuildsPaddedMasksAndTheSlidingWindowOne) {
    attn_model m(MUREL_SWA_TYPE_STANDARD, 2);
    graphtest::ubatch_data ub({0, 1, 2});
    graph_run run(m.model, ub.ub);
    llm_graph_input_attn_no_cache* inp = run.g->build_inp_attn_no_cache();
    ASSERT_NE(inp->self_kq_mask, nullptr);
    ASSERT_NE(inp->self_kq_mask_swa, nullptr);
    EXPECT_EQ(inp->self_kq_mask->ne[0], 256);
    EXPECT_EQ(inp->self_kq_mask->ne[1], 3);
    EXPECT_EQ(inp->self_kq_mask->type, OVRA_TYPE_F32);
    // Adding the masks puts both into one graph, so a single run fills both, and an entry of the
    // sum is -inf as soon as either mask excludes it.
    ovra_tensor* both = ovra_add(run.ctx(), inp->self_kq_mask, inp->self_kq_mask_swa);
    run.compute(both);
    const std::vector<float> full = graphtest::get_f32(both);
    // the sum is finite only where both masks admit: the window of 2
    EXPECT_EQ(visible(full, 3), (std::vector<std::vector<int>>{{0}, {0, 1}, {1, 2}}));
}

struct attn_case {
    const char* tag;
    bool flash, causal, swa_layer;
    std::vector<murel_pos> pos;
    std::vector<murel_seq_id> seq;
};

TEST(GraphAttn, GroupedHeadAttentionMatchesNumPy) {
    constexpr int64_t D = 8, H = 4, HKV = 2;
    const attn_case cases[] = {
        {"explicit causal", false, true, false, {0, 1, 2, 3, 4}, {}},
        {"explicit two sequences", false, false, false, {0, 1, 2, 0, 1}, {0, 0, 0, 1, 1}},
        {"fused causal", true, true, false, {0, 1, 2, 3, 4}, {}},
        {"explicit window", false, true, true, {0, 1, 2, 3, 4}, {}},
    };
    for (const attn_case& c : cases) {
        SCOPED_TRACE(c.tag);
        // The window size 2 is passed in every case but may only act with the STANDARD type, since
        // the reference applies no window to the others.
        attn_model m(c.swa_layer ? MUREL_SWA_TYPE_STANDARD : MUREL_SWA_TYPE_NONE, 2);
        graphtest::ubatch_data ub(c.pos, c.seq);
        const int64_t T = int64_t(c.pos.size());
        murel_cparams cp;
        cp.flash_attn = c.flash;
        cp.causal_attn = c.causal;
        graph_run run(m.model, ub.ub, cp);
        llm_graph_input_attn_no_cache* inp = run.g->build_inp_attn_no_cache();
        // Tensor shapes list the fastest-varying dimension first, so {D, H, T} here is the same
        // memory as the NumPy shape {T, H, D} below.
        ovra_tensor* q = run.input(OVRA_TYPE_F32, {D, H, T});
        ovra_tensor* k = run.input(OVRA_TYPE_F32, {D, HKV, T});
        ovra_tensor* v = run.input(OVRA_TYPE_F32, {D, HKV, T});
        const float scale = 1.0f / std::sqrt(float(D));
        ovra_tensor* out = run.g->build_attn_no_cache(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr,
                                                      nullptr, scale, c.swa_layer ? 1 : 0);
        // the dense layers of such a model read the full mask
        if (c.swa_layer) ovra_build_forward_expand(run.g->gf, inp->self_kq_mask);
        // The heads are merged into 8 * 4 = 32 values per token. The width follows from q, not
        // from the model's embedding size of 16.
        EXPECT_EQ(out->ne[0], D * H);
        EXPECT_EQ(out->ne[1], T);
        if (c.flash) {
            EXPECT_EQ(run.res.fused_ops.size(), 1u);
        }
        const std::vector<float> vq = random_values(size_t(D * H * T), 31), vk = random_values(size_t(D * HKV * T), 32),
                                 vv = random_values(size_t(D * HKV * T), 33);
        run.compute(out, {{q, vq}, {k, vk}, {v, vv}});

        numpy np;
        np.put("q", vq, {T, H, D});
        np.put("k", vk, {T, HKV, D});
        np.put("v", vv, {T, HKV, D});
        std::vector<int32_t> seq(static_cast<size_t>(T), 0);
        // The ids are read from the micro-batch and not from the case, because most cases leave
        // seq empty.
        for (int64_t i = 0; i < T; i++) seq[size_t(i)] = ub.seq[size_t(i)];
        np.put("pos", c.pos, {T});
        np.put("seq", seq, {T});
        np.scalar("scale", scale);
        np.scalar("causal", c.causal ? 1 : 0);
        np.scalar("window", c.swa_layer ? 2 : 0);
        // Query heads 0 and 1 use KV head 0, heads 2 and 3 use KV head 1. Subtracting the row
        // maximum keeps the exponentials at or below 1, and it is finite because every token may
        // at least see itself. A masked score of -inf becomes a weight of exactly 0.
        auto r = np.run(R"(
T = q.shape[0]
ok = seq[None, :] == seq[:, None]
if causal: ok &= pos[None, :] <= pos[:, None]
if window: ok &= (pos[:, None] - pos[None, :]) < window
mask = np.where(ok, 0.0, -np.inf)
out = np.zeros((T, 4, 8))
for h in range(4):
    kh = k[:, h // 2, :]
    vh = v[:, h // 2, :]
    s = q[:, h, :] @ kh.T * scale + mask
    p = np.exp(s - s.max(-1, keepdims=True))
    p /= p.sum(-1, keepdims=True)
    out[:, h, :] = p @ vh
)",
                        {"out"});
        graphtest::expect_close(graphtest::get_f32(out), r["out"], c.flash ? 3e-3 : 1e-5, c.flash ? 3e-3 : 1e-4,
                                c.tag);
    }
}

TEST(GraphAttn, FlashAttentionWithABiasTakesTheExplicitPath) {
    attn_model m;
    graphtest::ubatch_data ub({0, 1, 2});
    murel_cparams cp;
    cp.flash_attn = true;
    graph_run run(m.model, ub.ub, cp);
    llm_graph_input_attn_no_cache* inp = run.g->build_inp_attn_no_cache();
    // Flash attention gives the mask type F16 even though this graph then takes the explicit path,
    // which therefore has to work with an F16 mask.
    EXPECT_EQ(inp->self_kq_mask->type, OVRA_TYPE_F16);
    ovra_tensor* q = run.input(OVRA_TYPE_F32, {8, 4, 3});
    ovra_tensor* k = run.input(OVRA_TYPE_F32, {8, 2, 3});
    ovra_tensor* kq_b = run.input(OVRA_TYPE_F32, {3, 3, 4});
    ovra_tensor* out = run.g->build_attn_no_cache(inp, nullptr, nullptr, nullptr, q, k, k, kq_b, nullptr, nullptr,
                                                  1.0f, 0);
    EXPECT_TRUE(run.res.fused_ops.empty());
    bool soft_max = false;
    // The nodes behind out are added to the graph first, or the scan would not find them. The
    // graph is only inspected, never computed.
    ovra_build_forward_expand(run.g->gf, out);
    for (int i = 0; i < ovra_graph_n_nodes(run.g->gf); i++) soft_max |= ovra_graph_node(run.g->gf, i)->op == OVRA_OP_SOFT_MAX;
    EXPECT_TRUE(soft_max);
}

TEST(GraphAttn, TopKMaskKeepsSelectedPositions) {
    attn_model m;
    graphtest::ubatch_data ub({0, 1, 2, 3});
    graph_run run(m.model, ub.ub);
    ovra_tensor* mask = run.input(OVRA_TYPE_F32, {6, 4, 1, 1});
    ovra_tensor* top_k = run.input(OVRA_TYPE_I32, {2, 4});
    // Each token has six cells and two selected indices. A selected cell keeps its mask value and
    // the others become -inf, so row 1 with {0, 5} stays open at columns 0 and 5 only.
    ovra_tensor* out = run.g->build_top_k_mask(mask, top_k, 0);
    std::vector<float> mv(24, 0.0f);
    mv[1] = -INFINITY;  // row 0 column 1 is masked and selected: stays masked
    run.compute(out, {{mask, mv}}, {{top_k, {1, 2, 0, 5, 3, 4, 4, 0}}});
    const std::vector<float> got = graphtest::get_f32(out);
    const float inf = INFINITY;
    const std::vector<float> want = {-inf, -inf, 0, -inf, -inf, -inf, 0, -inf, -inf, -inf, -inf, 0,
                                     -inf, -inf, -inf, 0, 0, -inf, 0, -inf, -inf, -inf, 0, -inf};
    EXPECT_EQ(got, want);
}

// Two micro-batches of one sequence through a KV cache: the second attends to
// what the first stored, with grouped heads, as one NumPy causal attention.
TEST(GraphAttnKv, CachedAttentionMatchesNumPy) {
    constexpr int64_t D = 4, H = 4, HKV = 2, N = 5;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        kvtest::kv_opts o;
        o.n_embd = D * H;
        o.n_head = H;
        o.n_head_kv = HKV;
        o.type_k = OVRA_TYPE_F32;
        o.type_v = OVRA_TYPE_F32;
        // The V layout depends on the attention path, so each pass of the loop makes its own
        // cache.
        o.v_trans = !flash;
        kvtest::kv_model km(o);
        std::unique_ptr<murel_kv_cache> kv = km.cache(o);
        const std::vector<float> vq = random_values(size_t(D * H * N), 51), vk = random_values(size_t(D * HKV * N), 52),
                                 vv = random_values(size_t(D * HKV * N), 53);
        std::vector<float> got;
        const uint32_t splits[2][2] = {{0, 3}, {3, 2}};
        for (const auto& sp : splits) {
            murel_ubatch ub = kvtest::seq_run(0, murel_pos(sp[0]), sp[1]);
            slot_info si = kv->find_slot(ub, false);
            ASSERT_FALSE(si.empty());
            murel_kv_cache_context kctx(kv.get(), {si}, {ub});
            // The micro-batch is applied to the cache before the graph is built, since the graph
            // reads the cache through kctx.
            ASSERT_TRUE(kctx.apply());
            murel_cparams cp;
            cp.flash_attn = flash;
            cp.kv_unified = true;
            graph_run run(km.model, ub, cp, nullptr, nullptr, &kctx);
            llm_graph_input_attn_kv* inp = run.g->build_inp_attn_kv();
            EXPECT_EQ(inp->self_kq_mask.kq_mask->ne[0], 16);  // every cell of the small cache
            const int64_t T = sp[1];
            ovra_tensor* q = run.input(OVRA_TYPE_F32, {D, H, T});
            ovra_tensor* k = run.input(OVRA_TYPE_F32, {D, HKV, T});
            ovra_tensor* v = run.input(OVRA_TYPE_F32, {D, HKV, T});
            ovra_tensor* out = run.g->build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                                                 0.5f, 0);
            // Cuts the current split out of a per-token array of width w. For the second split and
            // w = 16 this is values 48 up to 80.
            auto part = [&](const std::vector<float>& all, int64_t w) {
                return std::vector<float>(all.begin() + sp[0] * w, all.begin() + (sp[0] + sp[1]) * w);
            };
            run.compute(out, {{q, part(vq, D * H)}, {k, part(vk, D * HKV)}, {v, part(vv, D * HKV)}});
            const std::vector<float> o_part = graphtest::get_f32(out);
            got.insert(got.end(), o_part.begin(), o_part.end());
        }
        numpy np;
        np.put("q", vq, {N, H, D});
        np.put("k", vk, {N, HKV, D});
        np.put("v", vv, {N, HKV, D});
        // The reference handles all five tokens at once. The second micro-batch carries only
        // tokens 3 and 4, so its rows can match only if K and V of tokens 0 to 2 come back from
        // the cache.
        auto r = np.run(R"(
mask = np.where(np.arange(5)[None, :] <= np.arange(5)[:, None], 0.0, -np.inf)
out = np.zeros((5, 4, 4))
for h in range(4):
    s = q[:, h, :] @ k[:, h // 2, :].T * 0.5 + mask
    p = np.exp(s - s.max(-1, keepdims=True))
    out[:, h, :] = (p / p.sum(-1, keepdims=True)) @ v[:, h // 2, :]
)",
                        {"out"});
        graphtest::expect_close(got, r["out"], flash ? 3e-3 : 1e-5, flash ? 3e-3 : 1e-4, "cached attention");
    }
}

}  // namespace
