// Graph inputs of the compressed-history memory: tensors and contents
// against the plans and positions, masks per visible compressed rows, the
// raw cache's indices and mask, reuse and the debug line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "memory_test_util.h"
#include "murel-graph-dsv4.h"
#include "murel-kv-cache-dsv4.h"
#include "murel-log-capture.h"

namespace {

// A three-layer model and the memory built from it. The model is declared first, so it is
// destroyed last and outlives the memory that was constructed with it.
struct dsv4_setup {
    modeltest::stand_in_model model;
    std::unique_ptr<murel_kv_cache_dsv4> mem;
    explicit dsv4_setup(uint32_t n_rs_seq = 0) {
        // The hyperparameters have to be complete before the memory is constructed from the model
        // at the end of this constructor.
        murel_hparams& hp = model.hparams;
        modeltest::set_dense_layers(hp, 3, 32, 2, 1, 16);
        model.arch = LLM_ARCH_DEEPSEEK4;
        hp.swa_type = MUREL_SWA_TYPE_STANDARD;
        hp.n_swa = 256;
        hp.n_embd_head_k_swa = hp.n_embd_head_v_swa = hp.n_rot_swa = 16;
        hp.set_swa_pattern(0);
        hp.indexer_head_size = 8;
        // Layers 1 and 2 get different ratios and layer 0 none, so one model covers both
        // compressed caches as well as a layer without compression.
        hp.dsv4_compress_ratios[1] = 4;
        hp.dsv4_compress_ratios[2] = 128;
        mem = std::make_unique<murel_kv_cache_dsv4>(model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, false, true,
                                                    64, 1, 64, n_rs_seq, nullptr, nullptr);
    }
    // The context of one more token after the positions stored.
    murel_memory_context_ptr step(murel_pos pos, murel_batch_allocr& balloc) {
        // The caller supplies balloc and keeps it for as long as the context; the tests use a
        // separate one for each context. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        const murel_batch_ext b = memtest::make_batch({0}, 1, pos);
        EXPECT_TRUE(balloc.init(b, nullptr, false));
        murel_memory_context_ptr ctx = mem->init_batch(balloc, 64, false);
        EXPECT_EQ(ctx->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
        EXPECT_TRUE(ctx->apply());
        return ctx;
    }
};

// Copies the tensor out as raw bytes. T must have the size of the tensor's element type, since
// nothing here converts or checks it.
template <typename T>
std::vector<T> values(const ovra_tensor* t) {
    std::vector<T> v(size_t(ovra_nelements(t)));
    ovra_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(T));
    return v;
}

// Returns the mask as floats whichever of the two types it has. Anything but F32 is read as 16-bit
// halves; minus infinity survives the conversion, so the row checks work for both.
std::vector<float> mask_values(const ovra_tensor* t) {
    if (t->type == OVRA_TYPE_F32) return values<float>(t);
    std::vector<float> out;
    for (uint16_t h : values<uint16_t>(t)) out.push_back(ovra_fp16_to_fp32(h));
    return out;
}

// Columns before n are open, the rest closed.
void expect_mask_row(const std::vector<float>& m, size_t row, size_t width, size_t n) {
    // Open means exactly 0 and closed means minus infinity, as added to attention scores before
    // softmax. With n = 0 the whole row must be closed.
    for (size_t j = 0; j < width; j++) {
        const float x = m[row * width + j];
        if (j < n) {
            EXPECT_EQ(x, 0.0f) << j;
        } else {
            EXPECT_TRUE(std::isinf(x) && x < 0) << j;
        }
    }
}

}  // namespace

TEST(GraphDsv4, InputsCarryThePlansAndTheMasksOfTheVisibleRows) {
    dsv4_setup s(2);
    // Stores positions 0 to 7, so the single token added below at position 8 is the ninth.
    ASSERT_EQ(memtest::decode(*s.mem, memtest::make_batch({0}, 8), 64), MUREL_MEMORY_STATUS_SUCCESS);
    murel_batch_allocr balloc(1, false);
    murel_memory_context_ptr ctx = s.step(8, balloc);
    const auto* dctx = static_cast<const murel_kv_cache_dsv4_context*>(ctx.get());
    const murel_ubatch& ub = ctx->get_ubatch();

    murel_cparams cp;
    cp.flash_attn = false;
    cp.causal_attn = true;
    graphtest::graph_run run(s.model, ub, cp, nullptr, nullptr, ctx.get());
    llm_graph_input_dsv4* inp = run.g->build_inp_dsv4();
    // The graph's input tensors have no storage until this call, so it must come before set_input
    // writes into them.
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(run.ctx(), ovra_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    // The capture has to be in place, and debug switched on, before set_input, because the lines
    // checked at the end are logged during that call.
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    inp->debug = 1;
    inp->set_input(&ub);

    using F = llm_graph_input_dsv4_comp;
    const murel_dsv4_comp_plan& plan = dctx->get_csa_plan(ub);
    // one token at position 8: ring row 0, no window closes, so one filler block at the last cell
    EXPECT_EQ(values<int32_t>(inp->csa.idx[F::STATE_POS]), (std::vector<int32_t>{0}));
    EXPECT_EQ(values<int32_t>(inp->csa.idx[F::STATE_PERSIST_DST_IDXS]), (std::vector<int32_t>{0}));
    // The caches are 256 cells wide here, so the last cell is 255.
    EXPECT_EQ(values<int64_t>(inp->csa.idx[F::STATE_WRITE_IDXS]), (std::vector<int64_t>{255}));
    EXPECT_EQ(values<int32_t>(inp->csa.idx[F::STATE_READ_IDXS]), std::vector<int32_t>(8, 8));
    // These two lists are compared with the plan itself: what matters is that they arrive in the
    // tensors unchanged, not which rows the plan chose.
    EXPECT_EQ(values<int32_t>(inp->csa.idx[F::STATE_SNAPSHOT_DST_IDXS]), plan.state_snapshot_dst_idxs);
    EXPECT_EQ(values<int32_t>(inp->csa.idx[F::STATE_RESTORE_SRC_IDXS]), plan.state_restore_src_idxs);
    EXPECT_EQ(std::string(ovra_get_name(inp->csa.idx[F::STATE_READ_IDXS])), "dsv4_csa_state_read_idxs");
    EXPECT_EQ(std::string(ovra_get_name(inp->lid.kq_mask)), "dsv4_lid_kq_mask");
    EXPECT_EQ(inp->csa.idx[F::STATE_WRITE_IDXS]->type, OVRA_TYPE_I64);

    // masks: (8 + 1) div 4 = 2 rows of the ratio-4 caches are visible, none of the ratio-128 one
    EXPECT_EQ(inp->csa.kq_mask->type, OVRA_TYPE_F32);
    EXPECT_EQ(inp->lid.kq_mask->type, OVRA_TYPE_F16);
    EXPECT_EQ(inp->csa.kq_mask->ne[0], 256);
    expect_mask_row(mask_values(inp->csa.kq_mask), 0, 256, 2);
    expect_mask_row(mask_values(inp->lid.kq_mask), 0, 256, 2);
    // (8 + 1) div 128 = 0, so the row is closed from the first column to the last.
    expect_mask_row(mask_values(inp->hca.kq_mask), 0, 256, 0);

    // the raw cache: the token's cell, and a mask open on the 9 stored positions of the sequence
    const slot_info& w = dctx->get_raw()->get_sinfo_write();
    const int64_t size = s.mem->get_raw()->get_swa()->get_size();
    // A cell index counts across streams: the stream number times the cells per stream, plus the
    // cell within the stream. The size is taken from the sliding-window cache inside the raw one.
    EXPECT_EQ(values<int64_t>(inp->raw.k_idxs), (std::vector<int64_t>{int64_t(w.strm[0]) * size + w.idxs[0][0]}));
    EXPECT_EQ(std::string(ovra_get_name(inp->raw.self_attn_mask.kq_mask)), "attn_inp_kq_mask");
    const std::vector<float> raw = mask_values(inp->raw.self_attn_mask.kq_mask);
    // Positions 0 to 8, the token itself included. All of them lie inside the window of 256, so
    // none is masked out by distance.
    EXPECT_EQ(std::count(raw.begin(), raw.end(), 0.0f), 9);

    // The same position 8 lands on different rows: row 0 for ratio 4, of which 8 is a multiple,
    // and row 8 for ratio 128. The two lines therefore also show that each block logs its own
    // plan.
    EXPECT_TRUE(graphtest::logged(logs.lines, "dsv4_set_comp_inputs: csa n_tokens=1, n_stream=1, "
                                              "state_persist_dst=[0], state_write_pos=[0]"));
    EXPECT_TRUE(graphtest::logged(logs.lines, "dsv4_set_comp_inputs: hca n_tokens=1, n_stream=1, "
                                              "state_persist_dst=[8], state_write_pos=[0]"));
    ovra_backend_buffer_free(buf);
}

TEST(GraphDsv4, ReuseNeedsTheSameListsAndMaskShapes) {
    dsv4_setup s(0);
    murel_batch_allocr b0(1, false), b1(1, false), b2(1, false);
    murel_memory_context_ptr c0 = s.step(0, b0);
    // A copy, not a reference, so the parameters kept by the run start from a separate micro-batch
    // value.
    const murel_ubatch ub0 = c0->get_ubatch();
    murel_cparams cp;
    graphtest::graph_run run(s.model, ub0, cp, nullptr, nullptr, c0.get());
    llm_graph_input_dsv4* inp = run.g->build_inp_dsv4();
    using F = llm_graph_input_dsv4_comp;
    EXPECT_EQ(inp->csa.idx[F::STATE_RESTORE_SRC_IDXS], nullptr);  // no snapshots, no restore list
    EXPECT_EQ(inp->csa.idx[F::STATE_SNAPSHOT_SRC_IDXS], nullptr);

    // the next single token plans lists of the same sizes
    murel_memory_context_ptr c1 = s.step(1, b1);
    // Only the memory context and the micro-batch are replaced. Everything else stays as it was
    // when the graph was built, so the answer depends on the new plans alone.
    llm_graph_params p = run.params;
    p.mctx = c1.get();
    p.ubatch = c1->get_ubatch();
    EXPECT_TRUE(inp->can_reuse(p));
    // A successful check also points the input at the new context. Otherwise a reused graph would
    // be filled from the plans of the earlier one.
    EXPECT_EQ(inp->mctx, c1.get());

    // a memory with snapshots plans restore lists the graph has no tensor for
    dsv4_setup t(1);
    murel_memory_context_ptr c2 = t.step(0, b2);
    p.mctx = c2.get();
    p.ubatch = c2->get_ubatch();
    EXPECT_FALSE(inp->can_reuse(p));
}

TEST(GraphDsv4, CompressedBlockFromAPlan) {
    // a block built and filled from a plan by hand: the fields that are empty have no tensor
    murel_dsv4_comp_plan plan;
    // Four tokens in two streams: n_visible has one entry per token, while the lists may have
    // other lengths. The lists not set here stay empty.
    plan.state_pos = {1, 2};
    plan.state_write_idxs = {3};
    plan.state_write_pos = {0};
    plan.n_visible = {0, 3, 1, 2};
    plan.n_kv = 256;
    plan.n_stream = 2;
    ovra_init_params ip = {ovra_tensor_overhead() * 16, nullptr, true};
    ovra_context* ctx = ovra_init(ip);
    murel_cparams cp;
    cp.flash_attn = true;
    const llm_graph_input_dsv4_comp blk = dsv4_build_comp_inputs(ctx, plan, "hca", cp, 2);
    using F = llm_graph_input_dsv4_comp;
    // Goes through all the fields, so a tensor created for an empty list is caught as well as one
    // missing for a filled list.
    for (int f = 0; f < F::N_FIELDS; f++) {
        const bool present = f == F::STATE_POS || f == F::STATE_WRITE_IDXS || f == F::STATE_WRITE_POS;
        EXPECT_EQ(blk.idx[f] != nullptr, present) << F::field_name(f);
    }
    ASSERT_NE(blk.kq_mask, nullptr);
    EXPECT_EQ(blk.kq_mask->type, OVRA_TYPE_F16);  // flash attention
    // Four tokens over two streams give two mask rows per stream, with the streams in the last
    // dimension.
    EXPECT_EQ(blk.kq_mask->ne[1], 2);
    EXPECT_EQ(blk.kq_mask->ne[3], 2);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    murel_log_capture logs(OVRA_LOG_LEVEL_INFO);
    dsv4_set_comp_inputs(blk, plan, "hca", true, 4, 2);
    EXPECT_EQ(values<int32_t>(blk.idx[F::STATE_POS]), plan.state_pos);
    const std::vector<float> m = mask_values(blk.kq_mask);
    // The flattened mask has stream 0 in rows 0 and 1 and stream 1 in rows 2 and 3, in the order
    // of n_visible: 0, 3, 1 and 2 open columns. Row 0 checks a token that sees nothing.
    for (size_t i = 0; i < 4; i++) expect_mask_row(m, i, 256, size_t(plan.n_visible[i]));
    EXPECT_TRUE(graphtest::logged(logs.lines, "hca n_tokens=4, n_stream=2, state_persist_dst=[], state_write_pos=[0]"));

    // With no cells there is nothing to mask, so the block must come back without a mask tensor
    // rather than with one of width zero.
    murel_dsv4_comp_plan none;
    none.n_kv = 0;
    const llm_graph_input_dsv4_comp empty = dsv4_build_comp_inputs(ctx, none, "csa", cp, 1);
    EXPECT_EQ(empty.kq_mask, nullptr);
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
}
