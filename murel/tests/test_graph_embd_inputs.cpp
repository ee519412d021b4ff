// Input rows of micro-batches that mix token ids and caller embeddings, the
// position layout of embedding rows, and the copy of captured layer inputs
// into a draft model's device buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph_test_util.h"

namespace {

using graphtest::cpu_model;
using graphtest::graph_run;

// mixed_ubatch uses token ids 2 * i + 1. The largest case has four rows, so the ids reach 7 and
// stay below V.
constexpr int64_t E = 8, V = 10;

struct embd_model : cpu_model {
    ovra_tensor* tok;
    embd_model() {
        model.arch = LLM_ARCH_QWEN2;  // takes mixed micro-batches
        modeltest::set_dense_layers(model.hparams, 2, uint32_t(E), 2, 2, 16);
        tok = add("token_embd.weight", {E, V});
        allocate();
        set(tok, table());
    }
    // The values are distinct multiples of 0.25, which floats hold exactly, also after scaling by
    // 0.5 or 2. That is why the test can compare with equality. Being static, the table is also
    // available to code that has no model at hand.
    static std::vector<float> table() {
        std::vector<float> w(size_t(E * V));
        for (size_t i = 0; i < w.size(); i++) w[i] = float(i) * 0.25f - 3.0f;
        return w;
    }
};

// A micro-batch of rows that are token ids (type 0) or caller embeddings (type 1).
struct mixed_ubatch {
    graphtest::ubatch_data d;
    std::vector<murel_token> tokens;
    std::vector<float> embd;
    std::vector<int8_t> type;
    explicit mixed_ubatch(const std::vector<int8_t>& kinds, bool with_type = true)
        : d(positions(kinds.size())), type(kinds) {
        for (size_t i = 0; i < kinds.size(); i++) {
            // Both sources get an entry for every row, also the one the row does not use, so
            // indices line up with rows. Embedding values start at 100 and table values end at
            // 16.75, so a row taken from the wrong source is obvious: row 1, element 3 is 113.
            tokens.push_back(murel_token(2 * i + 1));
            for (int64_t e = 0; e < E; e++) embd.push_back(100.0f + float(i * 10) + float(e));
        }
        bool any_token = false, any_embd = false;
        // The conditional picks which flag to set: a nonzero kind marks embeddings, zero marks
        // tokens.
        for (int8_t k : kinds) (k ? any_embd : any_token) = true;
        // A source that no row uses is passed as null, and the row types are given only for a real
        // mix. This lets the tests cover uniform micro-batches too.
        d.ub.token = any_token ? tokens.data() : nullptr;
        d.ub.embd = any_embd ? embd.data() : nullptr;
        d.ub.type = with_type && any_token && any_embd ? type.data() : nullptr;
    }
    static std::vector<murel_pos> positions(size_t n) {
        std::vector<murel_pos> p;
        for (size_t i = 0; i < n; i++) p.push_back(murel_pos(i));
        return p;
    }
    // what row i of the input should hold at the given token-row scale
    std::vector<float> expected(float scale) const {
        const std::vector<float> w = embd_model::table();
        std::vector<float> out;
        for (size_t i = 0; i < type.size(); i++) {
            for (int64_t e = 0; e < E; e++) {
                // Caller rows are taken as they are and only table rows are scaled. Row 0 as a
                // token has id 1, whose first table value is 8 * 0.25 - 3 = -1, so a scale of 0.5
                // gives -0.5.
                out.push_back(type[i] ? embd[i * E + size_t(e)] : w[size_t(tokens[i]) * E + size_t(e)] * scale);
            }
        }
        return out;
    }
};

TEST(GraphEmbdInputs, MixedRowsTakeTableRowsOrCallerRowsAndScaleOnlyTokenRows) {
    struct row {
        const char* tag;
        std::vector<int8_t> kinds;
        float scale;
    };
    const row cases[] = {
        {"token, embedding, token at 0.5", {0, 1, 0}, 0.5f},
        {"embedding rows first", {1, 1, 0, 1}, 2.0f},
        {"tokens only", {0, 0}, 0.5f},
        {"embeddings only", {1, 1}, 0.5f},
        {"unscaled mix", {0, 1}, 1.0f},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.tag);
        embd_model m;
        mixed_ubatch ub(c.kinds);
        graph_run run(m.model, ub.d.ub);
        ovra_tensor* out = run.g->build_inp_embd(m.tok, c.scale);
        // Read right after the build, while the input just created is still the last in the list.
        // The list owns it.
        auto* inp = static_cast<llm_graph_input_embd*>(run.res.inputs.back().get());
        ASSERT_NE(inp->mixed_tokens, nullptr);
        EXPECT_EQ(inp->mixed_tokens->ne[0], ub.d.ub.n_token_entries());
        // A scale of 1 needs no multiplication, so no tensor of row scales is made.
        EXPECT_EQ(inp->scale_rows != nullptr, c.scale != 1.0f);
        run.compute(out);
        EXPECT_EQ(graphtest::get_f32(out), ub.expected(c.scale));
        if (inp->scale_rows) {
            std::vector<float> want;
            // Kinds 0, 1, 0 at scale 0.5 should give 0.5, 1, 0.5: the factor 1 leaves caller rows
            // unchanged.
            for (int8_t k : c.kinds) want.push_back(k || !ub.d.ub.token ? 1.0f : c.scale);
            EXPECT_EQ(graphtest::get_f32(inp->scale_rows), want);
        }
        // the table lookups of the rows this micro-batch does not take are never computed
        int computed_lookups = 0;
        // The lookup may be listed in the graph without being needed, so the count goes by the
        // compute flag and not by the node's presence. One lookup is expected with token rows,
        // none without.
        for (int i = 0; i < ovra_graph_n_nodes(run.g->gf); i++) {
            const ovra_tensor* n = ovra_graph_node(run.g->gf, i);
            if (n->op == OVRA_OP_GET_ROWS && (n->flags & OVRA_TENSOR_FLAG_COMPUTE)) computed_lookups++;
        }
        EXPECT_EQ(computed_lookups, ub.d.ub.token ? 1 : 0);
    }
}

TEST(GraphEmbdInputs, MixedInputReusedOnlyForTheSameNumberOfTokenRows) {
    embd_model m;
    mixed_ubatch built({0, 1, 0});
    graph_run run(m.model, built.d.ub);
    run.g->build_inp_embd(m.tok, 0.5f);
    llm_graph_input_i* inp = run.res.inputs.back().get();
    struct row {
        std::vector<int8_t> kinds;
        bool reusable;
    };
    // The graph was built for two token rows out of three. The first case has two as well, in
    // other places, and may reuse it. The second has one; the third has three, and four rows in
    // all.
    const row cases[] = {{{1, 0, 0}, true}, {{0, 1, 1}, false}, {{0, 1, 0, 0}, false}};
    for (const row& c : cases) {
        mixed_ubatch ub(c.kinds);
        // A fresh copy per case, so only the micro-batch differs from what the graph was built
        // with.
        llm_graph_params p = run.params;
        p.ubatch = ub.d.ub;
        EXPECT_EQ(inp->can_reuse(p), c.reusable) << c.kinds.size();
    }
}

// ---- positions of embedding rows ----

struct host_i32 {
    ovra_context* ctx;
    ovra_backend_buffer_t buf;
    ovra_tensor* t;
    explicit host_i32(int64_t n) {
        ovra_init_params p = {ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(p);
        t = ovra_new_tensor_1d(ctx, OVRA_TYPE_I32, n);
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~host_i32() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    std::vector<int32_t> values() const {
        // Reading through the data pointer works because the buffer is the CPU backend's.
        const int32_t* d = static_cast<const int32_t*>(t->data);
        return std::vector<int32_t>(d, d + t->ne[0]);
    }
};

TEST(GraphEmbdInputs, EmbeddingRowsExchangeTheirFirstAndLastPositionSections) {
    // sections one after the other: section k of row i at k * 3 + i
    const std::vector<murel_pos> p = {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32};
    struct row {
        const char* tag;
        std::vector<int8_t> kinds;
        int32_t order;
        std::vector<int32_t> want;
    };
    // Order 1 swaps sections 0 and 3 of embedding rows and leaves the middle two alone. In the
    // mixed case only row 1 is an embedding: its 1 and 31 change places, while rows 0 and 2 keep
    // theirs.
    const row cases[] = {
        {"text only", {0, 0, 0}, 1, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}},
        {"embeddings, order 0", {1, 1, 1}, 0, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}},
        {"embeddings, order 1", {1, 1, 1}, 1, {30, 31, 32, 10, 11, 12, 20, 21, 22, 0, 1, 2}},
        {"mixed, order 1", {0, 1, 0}, 1, {0, 31, 2, 10, 11, 12, 20, 21, 22, 30, 1, 32}},
    };
    for (const row& c : cases) {
        SCOPED_TRACE(c.tag);
        mixed_ubatch ub(c.kinds);
        // Each case works on its own copy of the positions, so no case can alter the input of the
        // next.
        std::vector<murel_pos> pos = p;
        ub.d.ub.pos = pos.data();
        // Four sections of three rows make the twelve values; this count must agree with the
        // number given to the position input below.
        ub.d.ub.n_pos = 4;
        host_i32 h(12);
        llm_graph_input_pos inp(4);
        inp.pos = h.t;
        inp.rope_section_order = c.order;
        inp.set_input(&ub.d.ub);
        EXPECT_EQ(h.values(), c.want);
    }
}

TEST(GraphEmbdInputsDeathTest, UnknownSectionOrderOfEmbeddingRowsAborts) {
    mixed_ubatch ub({1, 1, 1});
    // Twelve zeros are enough, as the section order is rejected whatever the positions are. The
    // rows must be embeddings, though, since the order applies to those.
    std::vector<murel_pos> pos(12, 0);
    ub.d.ub.pos = pos.data();
    host_i32 h(12);
    llm_graph_input_pos inp(4);
    inp.pos = h.t;
    inp.rope_section_order = 2;
    EXPECT_DEATH(inp.set_input(&ub.d.ub), "unsupported rope section order");
}

// ---- captured layer inputs to the device buffer ----

struct dev_copy {
    cpu_model m;
    ovra_context* ctx = nullptr;
    ovra_backend_buffer_t buf = nullptr;
    ovra_tensor* dev = nullptr;
    std::shared_ptr<murel_ubatch::data_t> data = std::make_shared<murel_ubatch::data_t>();
    graphtest::ubatch_data ub{{0, 1, 2}};
    murel_cparams cp;

    explicit dev_copy(int64_t blocks) {
        m.model.arch = LLM_ARCH_QWEN2;
        modeltest::set_dense_layers(m.model.hparams, 3, 4, 2, 2, 8);
        m.allocate();
        ovra_init_params p = {ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(p);
        dev = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 4 * blocks, 5);
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
        // No test value is -1, so cells the copy leaves alone can be told from cells it writes.
        graphtest::cpu_model::set(dev, std::vector<float>(size_t(4 * blocks * 5), -1.0f));
        // Token t of the micro-batch belongs to batch row 4, 0 or 2. Rows 1 and 3 have no token
        // and must stay untouched.
        data->batch_idxs = {4, 0, 2};
        ub.ub.data = data;
        // Layers 0 and 2 are captured. Blocks are packed in the order of the captured layers, so
        // layer 2 goes to block 1, not block 2.
        cp.embeddings_layer_inp = {true, false, true, false};
        cp.embeddings_layer_inp_dev = true;
    }
    ~dev_copy() {
        ovra_backend_buffer_free(buf);
        ovra_free(ctx);
    }
    // graph_run has already made a graph context when its constructor returns, without the device
    // tensor. That context is dropped, the tensor is put into the parameters, and a new context is
    // made from them. Changes to cp must come before this call.
    std::unique_ptr<graph_run> run() {
        auto r = std::make_unique<graph_run>(m.model, ub.ub, cp);
        r->g.reset();
        r->params.layer_inp_dev = dev;
        r->g = std::make_unique<llm_graph_context>(r->params);
        return r;
    }
};

TEST(GraphLayerInpDevCopy, CapturedLayersFillTheirColumnBlocksAtTheBatchRows) {
    dev_copy f(2);
    auto run = f.run();
    ovra_tensor* l0 = run->input(OVRA_TYPE_F32, {4, 3});
    ovra_tensor* l2 = run->input(OVRA_TYPE_F32, {4, 3});
    // Stands in for a model's graph, which would record these tensors itself. The index is the
    // layer number, not the block number.
    run->res.t_layer_inp[0] = l0;
    run->res.t_layer_inp[2] = l2;
    run->g->build_layer_inp_dev_copy();
    std::vector<float> v0, v2;
    for (int i = 0; i < 12; i++) {
        v0.push_back(float(i));
        v2.push_back(float(50 + i));
    }
    // Only l0 is named as the output, yet the device tensor must be filled as well: the copies
    // have to be part of the graph in their own right.
    run->compute(l0, {{l0, v0}, {l2, v2}});
    const std::vector<float> got = graphtest::get_f32(f.dev);
    std::vector<float> want(40, -1.0f);
    const int dest[3] = {4, 0, 2};
    for (int t = 0; t < 3; t++) {
        for (int e = 0; e < 4; e++) {
            // A device row has 8 columns: 4 for layer 0, then 4 for layer 2. For t = 0 and e = 1,
            // the value 1 goes to 4 * 8 + 1 = 33 and the value 51 to 37.
            want[size_t(dest[t] * 8 + e)] = v0[size_t(t * 4 + e)];
            want[size_t(dest[t] * 8 + 4 + e)] = v2[size_t(t * 4 + e)];
        }
    }
    EXPECT_EQ(got, want);
}

TEST(GraphLayerInpDevCopy, NothingWithoutTheSwitch) {
    dev_copy f(2);
    // Layers stay flagged and their tensors are left null. Without the early return, the build
    // would therefore abort as in the death test below.
    f.cp.embeddings_layer_inp_dev = false;
    auto run = f.run();
    const size_t before = run->res.inputs.size();
    run->g->build_layer_inp_dev_copy();
    EXPECT_EQ(run->res.inputs.size(), before);
}

TEST(GraphLayerInpDevCopyDeathTest, MissingLayerOrMismatchedWidthAborts) {
    {
        dev_copy f(2);
        auto run = f.run();
        // Layer 2 is flagged too but left null, which is what must stop the build. EXPECT_DEATH
        // runs the call in a child process, so the test goes on afterwards.
        run->res.t_layer_inp[0] = run->input(OVRA_TYPE_F32, {4, 3});
        EXPECT_DEATH(run->g->build_layer_inp_dev_copy(), "layer input tensor is null");
    }
    {
        dev_copy f(3);  // room for three captured layers, two flagged
        auto run = f.run();
        run->res.t_layer_inp[0] = run->input(OVRA_TYPE_F32, {4, 3});
        run->res.t_layer_inp[2] = run->input(OVRA_TYPE_F32, {4, 3});
        // Two layers of 4 columns fill 8, but the device tensor is 12 wide. Leaving the last block
        // unfilled is refused.
        EXPECT_DEATH(run->g->build_layer_inp_dev_copy(), "col\\*n_embd == layer_inp_dev->ne\\[0\\]");
    }
    {
        dev_copy f(2);
        auto run = f.run();
        run->res.t_layer_inp[0] = run->input(OVRA_TYPE_F32, {4, 3});
        // The device tensor has the right width for two layers here, so only layer 2's own width
        // of 5, against the model's 4, can fail.
        run->res.t_layer_inp[2] = run->input(OVRA_TYPE_F32, {5, 3});
        EXPECT_DEATH(run->g->build_layer_inp_dev_copy(), "src->ne\\[0\\] == n_embd");
    }
}

}  // namespace
