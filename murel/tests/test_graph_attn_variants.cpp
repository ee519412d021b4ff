// Attention over the cache variants, each against a NumPy attention built
// from its masks: the sliding-window pair, K-only caches, sparse attention
// with an indexer selection, the position-indexed cache and cross-attention;
// their reuse tests and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "memory_test_util.h"
#include "murel-context.h"
#include "murel-graph-context.h"

namespace {

using graphtest::graph_run;
using graphtest::numpy;
using graphtest::random_values;

// Some of the NumPy snippets below spell this count as a literal 6, so a change here has to be
// carried into them.
constexpr int64_t N = 6;  // tokens of the one sequence, in micro-batches of 4 and 2

// A model with hyperparameters and a device per layer, enough to build caches and graphs. The
// caches take the hyperparameters when they are made, so latent() and window() are called before
// that.
struct bare_model {
    modeltest::stand_in_model model;
    bare_model(uint32_t n_layer, uint32_t n_embd, uint32_t n_head, uint32_t n_head_kv) {
        modeltest::set_dense_layers(model.hparams, n_layer, n_embd, n_head, n_head_kv, 32);
        model.arch = LLM_ARCH_MUREL;
        model.hparams.n_ctx_train = 64;
        // every layer on the CPU device, for builders that ask a layer's device
        ovra_backend_dev_t cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
        model.pimpl->cpu_buft_list = {{cpu, ovra_backend_cpu_buffer_type()}};
        // Every layer entry points at the one buffer type list inside the model, so that list has
        // to be filled and stay in place as long as the layers are used.
        model.pimpl->pl_layers.assign(n_layer, {cpu, &model.pimpl->cpu_buft_list});
    }
    // A latent cache: one K head of `head` values, of which V takes the leading ones.
    void latent(uint32_t head) {
        murel_hparams& hp = model.hparams;
        for (uint32_t i = 0; i < hp.n_layer_all; i++) hp.n_head_kv_arr[i] = 1;
        // The windowed K width is overwritten as well, so latent() has to follow window(). After
        // window(3, 4) and latent(8) a windowed layer has K heads of 8; in the reverse order it
        // would be left with 4.
        hp.n_embd_head_k_impl = hp.n_embd_head_k_swa = head;
        hp.n_embd_head_k_mla_impl = head;
        hp.n_embd_head_v_mla_impl = head;
    }
    void window(uint32_t n_swa, uint32_t head) {
        murel_hparams& hp = model.hparams;
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        hp.n_swa = n_swa;
        hp.swa_layers[0] = 1;  // layer 0 windowed, layer 1 full
        // The windowed layer has its own head sizes. The tests whose layers share one head width
        // pass that width here, so that the same tensor shapes fit both layers.
        hp.n_embd_head_k_swa = hp.n_embd_head_v_swa = hp.n_rot_swa = head;
    }
};

// What one micro-batch's graph reads and which tensors it yields.
struct step {
    // The first entry is the tensor handed to compute(), so there has to be at least one. The
    // number of entries must be the same for each micro-batch, because results are joined by
    // index.
    std::vector<ovra_tensor*> outs;
    std::vector<std::pair<ovra_tensor*, std::vector<float>>> data;
    std::vector<std::pair<ovra_tensor*, std::vector<int32_t>>> ints;
    std::function<void()> after;  // reads back what the computed graph holds
};

// Rows p0 .. p0+T-1 of a per-token array of width w.
std::vector<float> rows(const std::vector<float>& all, int64_t p0, int64_t T, int64_t w) {
    // With p0 = 4, T = 2 and w = 16 this returns values 64 up to 96, the data of tokens 4 and 5.
    return std::vector<float>(all.begin() + p0 * w, all.begin() + (p0 + T) * w);
}

// One sequence of N tokens through the memory in micro-batches of 4, a graph per
// micro-batch; the outputs of every graph, concatenated per output index.
std::vector<std::vector<float>> run_batches(const murel_model& model, murel_memory_i& mem, const murel_cparams& cp,
                                            const std::function<step(graph_run&, int64_t, int64_t)>& build) {
    murel_batch_ext b = memtest::make_batch({0}, int(N));
    murel_batch_allocr balloc(1, false);
    // The checks here are EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a
    // value and cannot be used in a function that returns one.
    EXPECT_TRUE(balloc.init(b, nullptr, false));
    // The six tokens are split into micro-batches of 4 and 2, so the second graph depends on rows
    // that the first one stored.
    murel_memory_context_ptr ctx = mem.init_batch(balloc, 4, false);
    EXPECT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    std::vector<std::vector<float>> got;
    int64_t p0 = 0;
    // The context starts out on its first micro-batch, so next() is called only after that one has
    // been handled.
    do {
        // apply() comes before the graph is built and run, as both read the cache state of the
        // current micro-batch through ctx.
        EXPECT_TRUE(ctx->apply());
        const murel_ubatch& ub = ctx->get_ubatch();
        graph_run run(model, ub, cp, nullptr, nullptr, ctx.get());
        const int64_t T = ub.n_tokens;
        step s = build(run, p0, T);
        // Only the first output is passed to compute(). The others are marked as outputs and added
        // to the graph beforehand, so that they are computed too and can still be read afterwards.
        for (size_t i = 1; i < s.outs.size(); i++) {
            ovra_set_output(s.outs[i]);
            ovra_build_forward_expand(run.g->gf, s.outs[i]);
        }
        run.compute(s.outs[0], s.data, s.ints);
        // The callback runs inside the loop body because the tensors it reads belong to run, which
        // is destroyed at the end of each pass.
        if (s.after) s.after();
        got.resize(s.outs.size());
        for (size_t i = 0; i < s.outs.size(); i++) {
            const std::vector<float> o = graphtest::get_f32(s.outs[i]);
            // Tokens are the slowest-varying dimension of an output, so appending the parts of 4
            // and 2 tokens gives the same array as one run over all six.
            got[i].insert(got[i].end(), o.begin(), o.end());
        }
        p0 += T;
    } while (ctx->next());
    EXPECT_EQ(p0, N);
    return got;
}

// attn(q, k, v, ok, scale): per head, softmax over the admitted keys; KV heads shared by groups.
const char* const attn_py = R"(
def attn(q, k, v, ok, scale):
    T, H, _ = q.shape
    g = H // k.shape[1]
    mask = np.where(ok, 0.0, -np.inf)
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        s = q[:, h, :] @ k[:, h // g, :].T * scale + mask
        p = np.exp(s - s.max(-1, keepdims=True))
        out[:, h, :] = (p / p.sum(-1, keepdims=True)) @ v[:, h // g, :]
    return out
pos = np.arange(q.shape[0])
causal = pos[None, :] <= pos[:, None]
)";

// The fused path gets the looser bound, 3e-3 against 1e-5 for the explicit one. Callers pass ten
// times this value as the second tolerance.
double tol(bool flash) { return flash ? 3e-3 : 1e-5; }

// ---- sliding-window pair ----

// A windowed layer and a full layer over the pair, in one graph per micro-batch.
TEST(GraphAttnIswa, BothLayerKindsMatchNumPy) {
    constexpr int64_t D = 4, H = 4, HKV = 2;
    struct mode {
        bool flash, kv_rows;
    };
    // KV rows are tried only together with flash attention; the explicit path runs once, without
    // them.
    for (const mode md : {mode{false, false}, mode{true, false}, mode{true, true}}) {
        const bool flash = md.flash;
        SCOPED_TRACE(testing::Message() << "flash " << flash << " kv rows " << md.kv_rows);
        bare_model m(2, uint32_t(D * H), uint32_t(H), uint32_t(HKV));
        m.window(3, uint32_t(D));
        const ovra_type t = OVRA_TYPE_F32;
        // The cache is made anew for each mode, both to start empty and because its !flash
        // argument follows the attention path.
        murel_kv_cache_iswa kv(m.model, false, t, t, !flash, false, false, true, 16, 1, 4);
        murel_cparams cp;
        cp.flash_attn = flash;
        cp.kv_unified = true;
        cp.kv_rows = md.kv_rows;
        std::vector<float> vq[2], vk[2], vv[2];
        for (int il = 0; il < 2; il++) {
            // Each layer has its own seeds, so a layer that read the other's K or V would not
            // match its reference.
            vq[il] = random_values(size_t(N * H * D), 10 + uint32_t(il));
            vk[il] = random_values(size_t(N * HKV * D), 20 + uint32_t(il));
            vv[il] = random_values(size_t(N * HKV * D), 30 + uint32_t(il));
        }
        auto got = run_batches(m.model, kv, cp, [&](graph_run& run, int64_t p0, int64_t T) {
            // One input object serves both layers. It carries a mask for the full cache and one
            // for the window cache, and build_attn_kv_iswa picks between them by the layer index.
            llm_graph_input_attn_kv_iswa* inp = run.g->build_inp_attn_kv_iswa();
            EXPECT_EQ(inp->self_kq_mask.kq_mask->ne[0], 16);
            // The rows tensors exist exactly when the context asks for KV rows, and then for both
            // caches.
            EXPECT_EQ(inp->self_kq_mask.rows != nullptr, md.kv_rows);
            EXPECT_EQ(inp->self_kq_mask_swa.rows != nullptr, md.kv_rows);
            step s;
            for (int il = 0; il < 2; il++) {
                ovra_tensor* q = run.input(OVRA_TYPE_F32, {D, H, T});
                ovra_tensor* k = run.input(OVRA_TYPE_F32, {D, HKV, T});
                ovra_tensor* v = run.input(OVRA_TYPE_F32, {D, HKV, T});
                s.outs.push_back(run.g->build_attn_kv_iswa(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr,
                                                           nullptr, 0.5f, il));
                // Only the rows of the current micro-batch are fed in; whatever older tokens
                // contribute has to come from the cache.
                s.data.push_back({q, rows(vq[il], p0, T, D * H)});
                s.data.push_back({k, rows(vk[il], p0, T, D * HKV)});
                s.data.push_back({v, rows(vv[il], p0, T, D * HKV)});
            }
            return s;
        });
        numpy np;
        for (int il = 0; il < 2; il++) {
            const std::string n = std::to_string(il);
            np.put("q" + n, vq[il], {N, H, D});
            np.put("k" + n, vk[il], {N, HKV, D});
            np.put("v" + n, vv[il], {N, HKV, D});
        }
        // The shared snippet reads q.shape when it is executed, so q must be bound before it, here
        // to q0. With a window of 3, token 4 sees positions 2, 3 and 4, of which 2 and 3 were
        // stored by the first micro-batch.
        auto r = np.run(std::string("q = q0\n") + attn_py + R"(
win = causal & (pos[:, None] - pos[None, :] < 3)
o0 = attn(q0, k0, v0, win, 0.5)
o1 = attn(q1, k1, v1, causal, 0.5)
)",
                        {"o0", "o1"});
        graphtest::expect_close(got[0], r["o0"], tol(flash), tol(flash) * 10, "window layer");
        graphtest::expect_close(got[1], r["o1"], tol(flash), tol(flash) * 10, "full layer");
    }
}

// A layer that reads what another layer of its kind stored passes no K and V.
TEST(GraphAttnIswa, LayerWithoutNewRowsStoresNothing) {
    bare_model m(2, 16, 4, 2);
    m.window(3, 4);
    murel_kv_cache_iswa kv(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, true, false, false, true, 16, 1, 4);
    // This context covers the whole cache without placing a batch, which is enough here because
    // the graph is built and inspected but not computed.
    auto ctx = kv.init_full();
    murel_cparams cp;
    cp.kv_unified = true;
    graphtest::ubatch_data ub({0, 1});
    graph_run run(m.model, ub.ub, cp, nullptr, nullptr, ctx.get());
    llm_graph_input_attn_kv_iswa* inp = run.g->build_inp_attn_kv_iswa();
    ovra_tensor* q = run.input(OVRA_TYPE_F32, {4, 4, 2});
    // Null K and V tell the builder that the layer has nothing new to store. It still attends, to
    // what layer 1 has in the full cache.
    ovra_tensor* out =
        run.g->build_attn_kv_iswa(inp, nullptr, nullptr, nullptr, q, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1);
    ovra_build_forward_expand(run.g->gf, out);
    for (int i = 0; i < ovra_graph_n_nodes(run.g->gf); i++) {
        // SET_ROWS is the operation that would write new rows into the cache, so one such node
        // would mean the layer stores something.
        EXPECT_NE(ovra_graph_node(run.g->gf, i)->op, OVRA_OP_SET_ROWS);
    }
    // The output still has the full width of 4 heads of 4 values.
    EXPECT_EQ(out->ne[0], 16);
}

// The hybrid attention part adds, per query row and head, a bias chosen by the clipped distance.
TEST(GraphAttnIswa, RelativePositionBiasMatchesNumPy) {
    // B is the number of bias values per row and head, one for each clipped distance from 0 to 3.
    // NKV is the number of cells, and so the width of the index tensor.
    constexpr int64_t D = 4, H = 4, HKV = 2, B = 4, NKV = 16;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        bare_model m(2, uint32_t(D * H), uint32_t(H), uint32_t(HKV));
        m.window(3, uint32_t(D));
        murel_kv_cache_iswa kv(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, !flash, false, false, true, NKV, 1, 4);
        murel_cparams cp;
        cp.flash_attn = flash;
        cp.kv_unified = true;
        const std::vector<float> vq = random_values(size_t(N * H * D), 91), vk = random_values(size_t(N * HKV * D), 92),
                                 vv = random_values(size_t(N * HKV * D), 93), vb = random_values(size_t(N * H * B), 94, 2.0f);
        auto got = run_batches(m.model, kv, cp, [&](graph_run& run, int64_t p0, int64_t T) {
            // The implementation function hands over ownership of the input instead of registering
            // it. It is moved into run.res, which then keeps it alive with the graph, and the
            // returned pointer is cast back to its concrete type. The cast of mctx is valid
            // because run_batches was given this kind of cache.
            std::unique_ptr<llm_graph_input_attn_kv_iswa> owned =
                run.g->build_attn_inp_kv_iswa_impl(static_cast<const murel_kv_cache_iswa_context*>(run.g->mctx), false);
            llm_graph_input_attn_kv_iswa* inp =
                static_cast<llm_graph_input_attn_kv_iswa*>(run.res.add_input(std::move(owned)));
            EXPECT_EQ(inp->self_kq_mask.kq_mask->ne[0], NKV);
            step s;
            ovra_tensor* q = run.input(OVRA_TYPE_F32, {D, H, T});
            ovra_tensor* k = run.input(OVRA_TYPE_F32, {D, HKV, T});
            ovra_tensor* v = run.input(OVRA_TYPE_F32, {D, HKV, T});
            // per query row and head, a bias per clipped distance
            ovra_tensor* bias = run.input(OVRA_TYPE_F32, {B, H, T});
            // For each query token this holds one index per cache cell, which selects a bias out
            // of the token's B values.
            ovra_tensor* rel = run.input(OVRA_TYPE_I32, {NKV, T});
            s.outs.push_back(run.g->build_attn_mem_hybrid_iswa(inp, rel, nullptr, nullptr, nullptr, nullptr, q, k, v,
                                                               bias, nullptr, 0.5f, 1));
            std::vector<int32_t> rp;
            for (int64_t t = 0; t < T; t++) {
                // The index treats cell j as holding position j, which is true for one sequence
                // that fills an empty cache in order. Token 5 and cell 3 give 2, token 5 and cell
                // 1 give 4, clipped to 3. Cells that are still empty get an index as well, but the
                // mask hides them.
                for (int64_t j = 0; j < NKV; j++) rp.push_back(int32_t(std::min<int64_t>(std::abs(p0 + t - j), B - 1)));
            }
            s.data = {{q, rows(vq, p0, T, D * H)}, {k, rows(vk, p0, T, D * HKV)}, {v, rows(vv, p0, T, D * HKV)},
                      {bias, rows(vb, p0, T, B * H)}};
            s.ints = {{rel, rp}};
            return s;
        });
        numpy np;
        np.put("q", vq, {N, H, D});
        np.put("k", vk, {N, HKV, D});
        np.put("v", vv, {N, HKV, D});
        np.put("bias", vb, {N, H, B});
        // The bias is added to the scores before the softmax. It is looked up per query row, so
        // the same distance can give a different bias for another token or head.
        auto r = np.run(std::string(attn_py) + R"(
d = np.minimum(np.abs(pos[:, None] - pos[None, :]), 3)
o = np.zeros((6, 4, 4))
for h in range(4):
    b = np.take_along_axis(bias[:, h, :], d, axis=1)
    s = q[:, h, :] @ k[:, h // 2, :].T * 0.5 + b + np.where(causal, 0.0, -np.inf)
    p = np.exp(s - s.max(-1, keepdims=True))
    o[:, h, :] = (p / p.sum(-1, keepdims=True)) @ v[:, h // 2, :]
)",
                        {"o"});
        graphtest::expect_close(got[0], r["o"], tol(flash), tol(flash) * 10, "relative bias");
    }
}

// ---- K-only caches ----

// V is the leading part of each cached K row; with an up-projection per head or without.
TEST(GraphAttnK, LatentCacheMatchesNumPy) {
    // Each cached K row has 8 values, of which the first 6 serve as V. The optional projection
    // turns those 6 into 3 per head.
    constexpr int64_t DK = 8, DV = 6, DO = 3, H = 2;
    struct kcase {
        const char* tag;
        bool flash, v_mla, windowed;
    };
    const kcase cases[] = {
        {"explicit", false, false, false},
        {"fused", true, false, false},
        {"explicit up-projection", false, true, false},
        {"fused up-projection", true, true, false},
        {"window pair, windowed layer", false, false, true},
    };
    for (const kcase& c : cases) {
        SCOPED_TRACE(c.tag);
        bare_model m(2, 16, uint32_t(H), 1);
        // The window is set first because latent() must have the last word on the K width of the
        // windowed layer.
        if (c.windowed) m.window(3, 4);
        m.latent(uint32_t(DK));
        std::unique_ptr<murel_memory_i> mem;
        // The graph input created further down has to fit the kind of cache made here, so both
        // places branch on the same flag.
        if (c.windowed) {
            mem = std::make_unique<murel_kv_cache_iswa>(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false,
                                                        false, true, 16, 1, 4);
        } else {
            mem = std::make_unique<murel_kv_cache>(m.model, false, m.model.hparams, OVRA_TYPE_F32, OVRA_TYPE_F32,
                                                   false, false, true, 16, 1, 0, MUREL_SWA_TYPE_NONE, nullptr, nullptr,
                                                   nullptr, nullptr, "", false);
        }
        murel_cparams cp;
        cp.flash_attn = c.flash;
        cp.kv_unified = true;
        const std::vector<float> vq = random_values(size_t(N * H * DK), 41), vk = random_values(size_t(N * DK), 42),
                                 vm = random_values(size_t(H * DO * DV), 43);
        auto got = run_batches(m.model, *mem, cp, [&](graph_run& run, int64_t p0, int64_t T) {
            step s;
            ovra_tensor* q = run.input(OVRA_TYPE_F32, {DK, H, T});
            ovra_tensor* k = run.input(OVRA_TYPE_F32, {DK, 1, T});
            // V width only: a view of the new K rows
            ovra_tensor* v = ovra_view_3d(run.ctx(), k, DV, 1, T, k->nb[1], k->nb[2], 0);
            // One matrix of 6 by 3 per query head. With it the output has 2 * 3 = 6 values per
            // token, without it 2 * 6 = 12, because the heads then return plain V rows.
            ovra_tensor* v_mla = c.v_mla ? run.input(OVRA_TYPE_F32, {DV, DO, H}) : nullptr;
            if (c.windowed) {
                llm_graph_input_attn_k_iswa* inp = run.g->build_inp_attn_k_iswa();
                // Layer 0 is the windowed one, so this call exercises the window half of the pair.
                s.outs.push_back(
                    run.g->build_attn_k_iswa(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, v_mla, 0.5f, 0));
            } else {
                llm_graph_input_attn_k* inp = run.g->build_inp_attn_k();
                s.outs.push_back(
                    run.g->build_attn_k(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, v_mla, 0.5f, 0));
            }
            s.data = {{q, rows(vq, p0, T, DK * H)}, {k, rows(vk, p0, T, DK)}};
            // The projection does not depend on the tokens, so the whole array is fed to every
            // micro-batch instead of a slice.
            if (v_mla) s.data.push_back({v_mla, vm});
            return s;
        });
        numpy np;
        np.put("q", vq, {N, H, DK});
        np.put("k", vk, {N, 1, DK});
        np.put("vm", vm, {H, DO, DV});
        np.scalar("up", c.v_mla ? 1 : 0);
        np.scalar("win", c.windowed ? 3 : 0);
        // The slice to 6 values mirrors DV. With one KV head, both query heads map to K head 0.
        // The up-projection is applied to the attention result, separately for each head, and not
        // to V beforehand.
        auto r = np.run(std::string(attn_py) + R"(
ok = causal & ((pos[:, None] - pos[None, :] < win) if win else True)
o = attn(q, k, k[:, :, :6], ok, 0.5)
if up: o = np.einsum('thv,hov->tho', o, vm)
)",
                        {"o"});
        graphtest::expect_close(got[0], r["o"], tol(c.flash), tol(c.flash) * 10, c.tag);
    }
}

// ---- sparse attention ----

// Each token attends to the cells the indexer chose for it, within the causal mask;
// beside a sliding-window cache, the window layer reads the window cache.
TEST(GraphAttnDsa, SelectedCellsMatchNumPy) {
    constexpr int64_t DK = 8, DV = 6, H = 2, KSEL = 2;
    struct mode {
        // fused_mask selects another way to build the selection mask. It is checked against the
        // same reference, so both ways must admit the same cells.
        bool flash, windowed, fused_mask;
    };
    for (const mode md : {mode{false, false, false}, mode{true, false, false}, mode{false, true, false},
                          mode{true, true, false}, mode{false, false, true}, mode{true, false, true}}) {
        const bool flash = md.flash;
        SCOPED_TRACE(testing::Message() << "flash " << flash << " windowed " << md.windowed << " fused mask "
                                        << md.fused_mask);
        bare_model m(2, 16, uint32_t(H), 1);
        if (md.windowed) m.window(3, 4);
        m.latent(uint32_t(DK));
        // The sparse caches keep indexer keys of their own width, here 4 beside the 8 of the main
        // K rows. The selection itself is fed in as a tensor, so no indexer scores are needed.
        m.model.hparams.indexer_head_size = 4;
        std::unique_ptr<murel_memory_i> mem;
        if (md.windowed) {
            mem = std::make_unique<murel_kv_cache_dsa_iswa>(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false,
                                                            false, true, 16, 1, 4, nullptr, nullptr, nullptr);
        } else {
            mem = std::make_unique<murel_kv_cache_dsa>(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false, true,
                                                       16, 1, 0, MUREL_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
        }
        murel_cparams cp;
        cp.flash_attn = flash;
        cp.kv_unified = true;
        cp.fused_top_k_mask = md.fused_mask;
        const std::vector<float> vq = random_values(size_t(N * H * DK), 61), vk = random_values(size_t(N * DK), 62);
        // token p keeps itself and the cell at p / 2; a selected cell ahead of it stays masked
        std::vector<int32_t> sel;
        for (int32_t p = 0; p < N; p++) {
            sel.push_back(p / 2);
            // Token 4 selects cells 2 and 4. Token 0 selects cell 0 twice, which must count once.
            // Token 1 selects cells 0 and 3; cell 3 is filled by the same micro-batch but lies
            // ahead, so only the causal mask removes it and token 1 attends to cell 0 alone.
            sel.push_back(p == 1 ? 3 : p);
        }
        auto got = run_batches(m.model, *mem, cp, [&](graph_run& run, int64_t p0, int64_t T) {
            llm_graph_input_attn_k_dsa* inp = nullptr;
            llm_graph_input_attn_k* inp_swa = nullptr;
            if (md.windowed) {
                llm_graph_input_attn_k_dsa_iswa* pair = run.g->build_inp_attn_k_dsa_iswa();
                // The pair owns both inputs, so the plain pointers taken here are valid only as
                // long as it is.
                inp = pair->inp_dsa.get();
                inp_swa = pair->inp_swa.get();
            } else {
                inp = run.g->build_inp_attn_k_dsa();
            }
            // The indexer's mask is F16 in every mode, while the type of the main mask follows the
            // attention path.
            EXPECT_EQ(inp->self_kq_mask_idx.kq_mask->type, OVRA_TYPE_F16);
            EXPECT_EQ(inp->self_kq_mask.kq_mask->type, flash ? OVRA_TYPE_F16 : OVRA_TYPE_F32);
            step s;
            ovra_tensor* q = run.input(OVRA_TYPE_F32, {DK, H, T});
            ovra_tensor* k = run.input(OVRA_TYPE_F32, {DK, 1, T});
            ovra_tensor* v = ovra_view_3d(run.ctx(), k, DV, 1, T, k->nb[1], k->nb[2], 0);
            ovra_tensor* top_k = run.input(OVRA_TYPE_I32, {KSEL, T});
            // Layer 1 is the full layer, so the selection is tested on the sparse cache and not on
            // the window cache.
            s.outs.push_back(run.g->build_attn_k_dsa(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr,
                                                     nullptr, top_k, 0.5f, 1));
            // The second output exists only in the windowed modes. It sends the same q, k and v
            // through layer 0, which ignores the selection, and the comparison at the end is
            // guarded by the same flag.
            if (inp_swa) {
                s.outs.push_back(
                    run.g->build_attn_k(inp_swa, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 0.5f, 0));
            }
            s.data = {{q, rows(vq, p0, T, DK * H)}, {k, rows(vk, p0, T, DK)}};
            // The slice is taken by token, but the values in it are cell numbers of the whole
            // cache, so the second micro-batch can point at cells filled by the first.
            s.ints = {{top_k, std::vector<int32_t>(sel.begin() + p0 * KSEL, sel.begin() + (p0 + T) * KSEL)}};
            return s;
        });
        numpy np;
        np.put("q", vq, {N, H, DK});
        np.put("k", vk, {N, 1, DK});
        np.put("sel", sel, {N, KSEL});
        // The reference sets flags in a boolean table, so a cell selected twice is still admitted
        // once. The window result w is computed in every mode but compared only where a window
        // layer ran.
        auto r = np.run(std::string(attn_py) + R"(
chosen = np.zeros((6, 6), dtype=bool)
for t in range(6):
    chosen[t, sel[t].astype(int)] = True
o = attn(q, k, k[:, :, :6], causal & chosen, 0.5)
w = attn(q, k, k[:, :, :6], causal & (pos[:, None] - pos[None, :] < 3), 0.5)
)",
                        {"o", "w"});
        graphtest::expect_close(got[0], r["o"], tol(flash), tol(flash) * 10, "sparse attention");
        if (md.windowed) graphtest::expect_close(got[1], r["w"], tol(flash), tol(flash) * 10, "window layer");
    }
}

// ---- position-indexed cache ----

TEST(GraphAttnMsa, MainCacheAttentionMatchesNumPyAndFillsIndexerCells) {
    constexpr int64_t D = 4, H = 4, HKV = 2;
    bare_model m(2, uint32_t(D * H), uint32_t(H), uint32_t(HKV));
    // The indexer needs a key width of its own, but this test stores no indexer keys and looks
    // only at the cells they would go to.
    m.model.hparams.indexer_head_size = 8;
    murel_kv_cache_msa kv(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, true, false, true, 16, 1, 0,
                          MUREL_SWA_TYPE_NONE, nullptr, nullptr, nullptr);
    murel_cparams cp;
    cp.kv_unified = true;
    const std::vector<float> vq = random_values(size_t(N * H * D), 71), vk = random_values(size_t(N * HKV * D), 72),
                             vv = random_values(size_t(N * HKV * D), 73);
    std::vector<int64_t> idx_cells, main_cells;
    auto got = run_batches(m.model, kv, cp, [&](graph_run& run, int64_t p0, int64_t T) {
        // The argument asks for the indexer's cell index tensor, which the check below expects to
        // exist.
        llm_graph_input_attn_kv_msa* inp = run.g->build_inp_attn_kv_msa(true);
        EXPECT_NE(inp->k_idxs_msa, nullptr);
        // No other node of this graph uses the tensor. Without this line it would get no data, and
        // the callback below would have nothing to read.
        ovra_build_forward_expand(run.g->gf, inp->k_idxs_msa);  // an indexer store would read it
        step s;
        ovra_tensor* q = run.input(OVRA_TYPE_F32, {D, H, T});
        ovra_tensor* k = run.input(OVRA_TYPE_F32, {D, HKV, T});
        ovra_tensor* v = run.input(OVRA_TYPE_F32, {D, HKV, T});
        s.outs.push_back(run.g->build_attn(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 0.5f, 0));
        s.data = {{q, rows(vq, p0, T, D * H)}, {k, rows(vk, p0, T, D * HKV)}, {v, rows(vv, p0, T, D * HKV)}};
        // The callback captures the input by pointer and the two vectors by reference. It is run
        // after compute(), when the index tensors are filled, and collects the cells of both
        // micro-batches in order.
        s.after = [inp, &idx_cells, &main_cells] {
            const int64_t* a = static_cast<const int64_t*>(inp->k_idxs_msa->data);
            const int64_t* b = static_cast<const int64_t*>(inp->k_idxs->data);
            idx_cells.insert(idx_cells.end(), a, a + inp->k_idxs_msa->ne[0]);
            main_cells.insert(main_cells.end(), b, b + inp->k_idxs->ne[0]);
        };
        return s;
    });
    // both caches place every token in the same cell
    EXPECT_EQ(idx_cells, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(idx_cells, main_cells);
    numpy np;
    np.put("q", vq, {N, H, D});
    np.put("k", vk, {N, HKV, D});
    np.put("v", vv, {N, HKV, D});
    auto r = np.run(std::string(attn_py) + "o = attn(q, k, v, causal, 0.5)\n", {"o"});
    graphtest::expect_close(got[0], r["o"], 1e-5, 1e-4, "main cache attention");
}

// ---- cross-attention ----

struct cross_fixture {
    bare_model m{1, 16, 4, 2};
    murel_cross cross;
    cross_fixture() {
        // encoder positions 0-2 belong to sequence 0, 3-4 to sequence 1, position 5 to both
        cross.n_embd = 16;
        cross.n_enc = 6;
        // The encoder output needs the right size, 16 values for each of 6 positions, but its
        // content is irrelevant, because the attention test feeds K and V directly.
        cross.v_embd.assign(size_t(16 * 6), 0.0f);
        cross.seq_ids_enc = {{0}, {0}, {0}, {1}, {1}, {0, 1}};
    }
};

// A graph whose context sees the cross-attention state.
void with_cross(graph_run& run, const murel_cross* cross) {
    // The graph context is rebuilt from the changed parameters, so this has to be called before
    // any input is taken from run.g. Only the pointer is stored, so the cross state must outlive
    // the run.
    run.g.reset();
    run.params.cross = cross;
    run.g = std::make_unique<llm_graph_context>(run.params);
}

TEST(GraphAttnCross, DecoderTokensSeeTheirSequencesEncoderOutput) {
    constexpr int64_t D = 4, H = 4, HKV = 2, E = 6, T = 4;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        cross_fixture f;
        // Positions restart for the second sequence, so position 0 occurs twice and only the
        // sequence ids tell the tokens apart.
        graphtest::ubatch_data ub({0, 1, 0, 1}, {0, 0, 1, 1});
        murel_cparams cp;
        cp.flash_attn = flash;
        graph_run run(f.m.model, ub.ub, cp);
        with_cross(run, &f.cross);
        llm_graph_input_attn_cross* inp = run.g->build_inp_attn_cross();
        // The mask has one column per encoder position and one row per decoder token, 6 by 4, so
        // it is not square as in self-attention.
        EXPECT_EQ(inp->cross_attn_mask->ne[0], E);
        EXPECT_EQ(inp->cross_attn_mask->ne[1], T);
        ovra_tensor* q = run.input(OVRA_TYPE_F32, {D, H, T});
        // K and V come from the 6 encoder positions and q from the 4 decoder tokens. No cache
        // takes part.
        ovra_tensor* k = run.input(OVRA_TYPE_F32, {D, HKV, E});
        ovra_tensor* v = run.input(OVRA_TYPE_F32, {D, HKV, E});
        ovra_tensor* out =
            run.g->build_attn_cross(inp, nullptr, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr, 0.5f, 0);
        const std::vector<float> vq = random_values(size_t(T * H * D), 81), vk = random_values(size_t(E * HKV * D), 82),
                                 vv = random_values(size_t(E * HKV * D), 83);
        run.compute(out, {{q, vq}, {k, vk}, {v, vv}});
        numpy np;
        np.put("q", vq, {T, H, D});
        np.put("k", vk, {E, HKV, D});
        np.put("v", vv, {E, HKV, D});
        // no causal mask: a decoder token at position 0 sees every encoder position of its sequence
        auto r = np.run(std::string(attn_py) + R"(
enc = [{0}, {0}, {0}, {1}, {1}, {0, 1}]
dec = [0, 0, 1, 1]
ok = np.array([[dec[i] in enc[j] for j in range(6)] for i in range(4)])
o = attn(q, k, v, ok, 0.5)
)",
                        {"o"});
        // Rows 0 and 1 may use encoder positions 0, 1, 2 and 5, rows 2 and 3 positions 3, 4 and 5.
        // Position 5 counts for both because it carries both ids.
        graphtest::expect_close(graphtest::get_f32(out), r["o"], tol(flash), tol(flash) * 10, "cross attention");
    }
}

TEST(GraphAttnCross, MaskFallsBackToTheTrainingContextWithoutEncoderOutput) {
    cross_fixture f;
    murel_cross empty;
    graphtest::ubatch_data ub({0, 1});
    graph_run run(f.m.model, ub.ub);
    with_cross(run, &empty);
    // Without encoder output there is no length to size the mask by, so it takes n_ctx_train,
    // which bare_model sets to 64.
    EXPECT_EQ(run.g->build_inp_attn_cross()->cross_attn_mask->ne[0], 64);
}

// A host mask for set_input outside a graph.
struct host_mask {
    // The struct owns the context and the buffer, and t is valid only while it lives.
    ovra_context* ctx;
    ovra_backend_buffer_t buf;
    ovra_tensor* t;
    host_mask(int64_t ne0, int64_t ne1) {
        // Room for a single tensor header; the mask values are placed in the buffer allocated
        // after the tensor is created.
        ovra_init_params p = {ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(p);
        t = ovra_new_tensor_4d(ctx, OVRA_TYPE_F32, ne0, ne1, 1, 1);
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~host_mask() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
};

TEST(GraphAttnCrossDeathTest, RefusesEqualSequencesAndAMissingEncoderRun) {
    cross_fixture f;
    graphtest::ubatch_data ub({0, 1});
    // Six encoder positions by two decoder tokens, the shape that matches the fixture and the
    // micro-batch.
    host_mask hm(6, 2);
    llm_graph_input_attn_cross inp(&f.cross);
    inp.cross_attn_mask = hm.t;
    // The flag is changed on a copy, so the second check still gets a micro-batch that passes the
    // equal-sequences check and reaches the one for missing encoder output.
    murel_ubatch eq = ub.ub;
    eq.b_equal_seqs = 1;
    // The statement runs in a child process, so the test goes on after it. The pattern is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(inp.set_input(&eq), "!ubatch->equal_seqs\\(\\)");
    murel_cross none;
    llm_graph_input_attn_cross before(&none);
    before.cross_attn_mask = hm.t;
    EXPECT_DEATH(before.set_input(&ub.ub), "murel_encode must be called first");
}

// ---- creators ----

TEST(GraphAttnVariantsDeathTest, CreatorsRefuseTheWrongWindowKind) {
    bare_model plain(2, 16, 4, 2);
    bare_model windowed(2, 16, 4, 2);
    windowed.window(3, 4);
    graphtest::ubatch_data ub({0});
    {
        graph_run run(plain.model, ub.ub);
        // No memory context is passed to these runs, so the expected message can only appear if
        // the creator checks the window type before it uses the cache.
        EXPECT_DEATH(run.g->build_inp_attn_kv_iswa(), "Use murel_kv_cache for non-SWA");
        EXPECT_DEATH(run.g->build_inp_attn_k_iswa(), "Use murel_kv_cache for non-SWA");
    }
    {
        graph_run run(windowed.model, ub.ub);
        // The reverse case: creators for a single cache refuse a model with a window and point to
        // the paired cache.
        EXPECT_DEATH(run.g->build_inp_attn_k(), "Use murel_kv_cache_iswa for SWA");
        EXPECT_DEATH(run.g->build_inp_attn_kv_msa(false), "Use murel_kv_cache_iswa for SWA");
    }
}

// ---- reuse ----

// The inputs of one micro-batch serve the next only when its cells and masks have their shapes.
TEST(GraphAttnVariants, ReuseFollowsTokenCountAndVisibleCells) {
    bare_model m(2, 16, 4, 2);
    m.window(3, 4);
    murel_kv_cache_iswa kv(m.model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false, false, true, 16, 1, 4);
    murel_cparams cp;
    cp.kv_unified = true;
    murel_batch_ext b = memtest::make_batch({0}, 6);
    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, nullptr, false));
    // micro-batches of 2: the second has the first's token count, the third as well
    murel_memory_context_ptr ctx = kv.init_batch(balloc, 2, false);
    ASSERT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    ASSERT_TRUE(ctx->apply());
    graph_run run(m.model, ctx->get_ubatch(), cp, nullptr, nullptr, ctx.get());
    llm_graph_input_attn_kv_iswa* inp = run.g->build_inp_attn_kv_iswa();
    // the tests look at tensors the graph allocated: both layer kinds read their cache
    ovra_tensor* q = run.input(OVRA_TYPE_F32, {4, 4, 2});
    // One tensor serves as K and V of both layers. The values do not matter, as the result of this
    // graph is never compared.
    ovra_tensor* kv_new = run.input(OVRA_TYPE_F32, {4, 2, 2});
    ovra_tensor* o0 = run.g->build_attn_kv_iswa(inp, nullptr, nullptr, nullptr, q, kv_new, kv_new, nullptr, nullptr,
                                                nullptr, 1.0f, 0);
    ovra_tensor* o1 = run.g->build_attn_kv_iswa(inp, nullptr, nullptr, nullptr, q, kv_new, kv_new, nullptr, nullptr,
                                                nullptr, 1.0f, 1);
    // The sum joins both layers into one graph, so a single run allocates the masks and indices of
    // both caches.
    run.compute(ovra_add(run.ctx(), o0, o1), {{q, std::vector<float>(32, 0.5f)}, {kv_new, std::vector<float>(16, 1.0f)}});
    llm_graph_params same = run.params;
    // The parameters the graph was built with must pass, or a refusal further down would prove
    // nothing.
    EXPECT_TRUE(inp->can_reuse(same));
    ASSERT_TRUE(ctx->next());
    ASSERT_TRUE(ctx->apply());
    llm_graph_params next = run.params;
    next.ubatch = ctx->get_ubatch();
    // The context is the same object, now moved on to the second micro-batch, while the copied
    // micro-batch had to be replaced by hand.
    next.mctx = ctx.get();
    // the masks span every cell of both small caches, so only the token count matters
    const auto* pctx = static_cast<const murel_kv_cache_iswa_context*>(ctx.get());
    // If the number of visible cells had changed, the mask would have another width and the next
    // check would be about that instead of the token count.
    ASSERT_EQ(pctx->get_base()->get_n_kv(), inp->n_kv);
    EXPECT_TRUE(inp->can_reuse(next));
    // After the check the input refers to the context from the new parameters, from which the next
    // run fills its masks.
    EXPECT_EQ(inp->mctx, pctx);

    graphtest::ubatch_data three({0, 1, 2});
    llm_graph_params other = next;
    // Three tokens do not fit index tensors and mask rows made for two, so reuse is refused
    // although the cache context is the same.
    other.ubatch = three.ub;
    EXPECT_FALSE(inp->can_reuse(other));
}

// A K-only graph is never reused once its cache could use KV rows; otherwise the token count decides.
TEST(GraphAttnVariants, KOnlyInputReuse) {
    // The third field is the expected answer for the setting and token count in the first two.
    struct row {
        bool kv_rows, other_count, reusable;
    };
    // The positions carry on after the two tokens of the first micro-batch, so the case differs
    // from a regular second micro-batch only in having one token more.
    graphtest::ubatch_data three({2, 3, 4});
    for (const row& c : {row{false, false, true}, row{false, true, false}, row{true, false, false}}) {
        bare_model m(2, 16, 2, 1);
        m.latent(8);
        murel_kv_cache kv(m.model, false, m.model.hparams, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false, true, 16, 1, 0,
                          MUREL_SWA_TYPE_NONE, nullptr, nullptr, nullptr, nullptr, "", false);
        murel_cparams cp;
        cp.kv_unified = true;
        cp.kv_rows = c.kv_rows;
        murel_batch_ext b = memtest::make_batch({0}, 4);
        murel_batch_allocr balloc(1, false);
        ASSERT_TRUE(balloc.init(b, nullptr, false));
        murel_memory_context_ptr ctx = kv.init_batch(balloc, 2, false);
        ASSERT_TRUE(ctx->apply());
        graph_run run(m.model, ctx->get_ubatch(), cp, nullptr, nullptr, ctx.get());
        llm_graph_input_attn_k* inp = run.g->build_inp_attn_k();
        // The input has no rows tensor even when the context asks for KV rows. With that setting
        // reuse is refused although the token count is unchanged.
        EXPECT_EQ(inp->self_kq_mask.rows, nullptr);
        ASSERT_TRUE(ctx->next());
        ASSERT_TRUE(ctx->apply());
        llm_graph_params next = run.params;
        // The regular second micro-batch has two tokens like the first, so it can be reused; the
        // replacement has three.
        next.ubatch = c.other_count ? three.ub : ctx->get_ubatch();
        EXPECT_EQ(inp->can_reuse(next), c.reusable) << c.kv_rows << " " << c.other_count;
    }
}

}  // namespace
