// Recurrent-state inputs and state access in graphs, against the slots of a
// real recurrent or hybrid memory.
#include <gtest/gtest.h>

#include <cstring>

#include "graph_test_util.h"
#include "memory_test_util.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

using graphtest::graph_run;
using memtest::make_ubatch;

namespace {

// Every tensor of the graph context in one CPU buffer, so inputs can be filled and read without computing.
struct host_alloc {
    ovra_backend_buffer_t buf;
    explicit host_alloc(ovra_context* ctx) {
        // Only tensors that already exist in the context get storage, so a host_alloc is created
        // after the graph's inputs are built and before set_inputs writes to them. Being declared
        // after its graph_run, it is also destroyed before it.
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~host_alloc() { ovra_backend_buffer_free(buf); }
};

// Copies the raw storage without looking at the type, so the tensor must hold contiguous 32-bit
// integers in host memory.
std::vector<int32_t> ints(const ovra_tensor* t) {
    std::vector<int32_t> v(size_t(ovra_nelements(t)));
    std::memcpy(v.data(), t->data, v.size() * sizeof(int32_t));
    return v;
}

// For tensors that are only compared with each other, where the element type does not matter.
std::vector<uint8_t> bytes(const ovra_tensor* t) {
    const uint8_t* p = static_cast<const uint8_t*>(t->data);
    return std::vector<uint8_t>(p, p + ovra_nbytes(t));
}

// A state-space stand-in (odd layers recurrent) with CPU state buffers.
struct rs_model : graphtest::cpu_model {
    // Held by pointer because it can only be constructed once the constructor body has set up the
    // hyperparameters and allocated the model.
    std::unique_ptr<murel_memory_recurrent> mem;
    explicit rs_model(uint32_t n_rs_seq = 0, bool replay = false, uint32_t size = 4) {
        memtest::set_recurrent_layers(model.hparams, 2);
        model.arch = LLM_ARCH_QWEN35;
        allocate();
        // The layer predicate keeps this pointer, so the hyperparameters must outlive the memory.
        // They do: mem belongs to the derived part and is destroyed before the base that holds the
        // model.
        const murel_hparams* hp = &model.hparams;
        mem = std::make_unique<murel_memory_recurrent>(model, false, OVRA_TYPE_F32, OVRA_TYPE_F32, false, size, size,
                                                       n_rs_seq, replay,
                                                       [hp](int32_t il) { return hp->is_recr(uint32_t(il)); });
    }
    // Each set pairs sequence ids with a first position, and n is the token count: {{{0}, 0}} with
    // n = 2 stores positions 0 and 1, so the next batch for sequence 0 starts at 2. The return
    // type is void because ASSERT_TRUE returns without a value.
    void place(const std::vector<memtest::seq_set>& sets, uint32_t n) { ASSERT_TRUE(mem->find_slot(make_ubatch(sets, n))); }
};

// Source slot of every slot of the current range, read from the cells.
std::vector<int32_t> staged_sources(const murel_memory_recurrent& mem) {
    // Entry i belongs to cell head + i, so the result is valid only for the range set by the
    // latest find_slot.
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < mem.n; ++i) v.push_back(mem.cells[mem.head + i].src0);
    return v;
}

}  // namespace

TEST(GraphRs, SlotInputsFollowTheMemory) {
    rs_model m;
    m.place({{{0}, 0}}, 2);
    m.place({{{1}, 0}}, 2);
    m.place({{{2}, 0}}, 1);
    // sequences 0 and 2 again, with 3 new: the range spans slots that are not in the batch
    const murel_ubatch ub = make_ubatch({{{0}, 2}, {{2}, 1}, {{3}, 0}}, 1);
    ASSERT_TRUE(m.mem->find_slot(ub));
    // Taken from the cells before any graph exists, so the expected copy list is independent of
    // the code that fills s_copy.
    const std::vector<int32_t> want = staged_sources(*m.mem);
    murel_memory_recurrent_context ctx(m.mem.get(), {ub});

    murel_cparams cp;
    graph_run run(m.model, ub, cp, nullptr, nullptr, &ctx);
    llm_graph_input_rs* inp = run.g->build_inp_rs();
    EXPECT_EQ(std::string(inp->s_copy->name), "rs_s_copy");
    EXPECT_EQ(inp->s_copy->ne[0], int64_t(m.mem->n));
    // One entry for each of the batch's three sequences; the remaining slots of the range are
    // handled through s_copy_extra.
    EXPECT_EQ(inp->s_copy_main->ne[0], 3);
    EXPECT_EQ(inp->s_copy_extra->ne[0], int64_t(m.mem->n) - 1);
    EXPECT_EQ(inp->head, m.mem->head);
    EXPECT_EQ(inp->rs_z, m.mem->rs_z);
    EXPECT_FALSE(inp->rs_replay);
    EXPECT_EQ(inp->rep_n, nullptr);
    EXPECT_EQ(inp->rep_cols, nullptr);

    host_alloc a(run.ctx());
    run.res.set_inputs(&run.params.ubatch);
    EXPECT_EQ(ints(inp->s_copy), want);

    // reuse needs the same slot count, sequence count, first slot and zero slot
    llm_graph_params p = run.params;
    // p is a copy, but it refers to the same memory context, which reads m.mem directly. Changing
    // head or rs_z below is therefore visible to can_reuse without building new parameters. Each
    // field is put back before the next is touched, so every refusal has a single cause.
    EXPECT_TRUE(inp->can_reuse(p));
    const uint32_t head = m.mem->head;
    m.mem->head = head + 1;
    EXPECT_FALSE(inp->can_reuse(p));
    m.mem->head = head;
    const int32_t rs_z = m.mem->rs_z;
    m.mem->rs_z = rs_z + 1;
    EXPECT_FALSE(inp->can_reuse(p));
    m.mem->rs_z = rs_z;
    // Two sequences instead of the three the graph was built for, with the memory itself
    // unchanged.
    p.ubatch = make_ubatch({{{0}, 2}, {{2}, 1}}, 1);
    EXPECT_FALSE(inp->can_reuse(p));
}

TEST(GraphRs, ReplayColumnsCountPendingSteps) {
    rs_model m(2, true);
    // Positions 0 to 2 are stored, then seq_rm cuts from position 2 to the end. Positions 0 and 1
    // remain, which is why the following batch starts again at 2.
    const murel_ubatch first = make_ubatch({{{0}, 0}}, 3);
    ASSERT_TRUE(m.mem->find_slot(first));
    ASSERT_TRUE(m.mem->seq_rm(0, 2, -1));  // 2 of the 3 tokens stay pending
    const murel_ubatch ub = make_ubatch({{{0}, 2}}, 1);
    ASSERT_TRUE(m.mem->find_slot(ub));
    murel_memory_recurrent_context ctx(m.mem.get(), {ub});

    murel_cparams cp;
    cp.n_rs_seq = 2;
    graph_run run(m.model, ub, cp, nullptr, nullptr, &ctx);
    llm_graph_input_rs* inp = run.g->build_inp_rs();
    ASSERT_TRUE(inp->rs_replay);
    EXPECT_EQ(std::string(inp->rep_cols->name), "rs_rep_cols");
    EXPECT_EQ(std::string(inp->rep_n->name), "rs_rep_n");
    EXPECT_EQ(inp->n_rep_cols, 3);  // convolution kernel 4
    EXPECT_EQ(inp->n_pend, 3);
    // The range holds a single slot, which belongs to the batch, so the full column tensor serves
    // as the main part and there is no extra part.
    EXPECT_EQ(inp->rep_cols_conv, inp->rep_cols);
    EXPECT_EQ(inp->rep_cols_extra, nullptr);
    host_alloc a(run.ctx());
    run.res.set_inputs(&run.params.ubatch);
    EXPECT_EQ(ints(inp->rep_n), (std::vector<int32_t>{2}));
    // The columns start at the slot's pending count and run for n_rep_cols entries: a count of 2
    // gives 2, 3 and 4.
    EXPECT_EQ(ints(inp->rep_cols), (std::vector<int32_t>{2, 3, 4}));

    // a context that allows fewer pending steps than the memory holds breaks the graph's contract
    murel_cparams tight;
    graph_run bad(m.model, ub, tight, nullptr, nullptr, &ctx);
    llm_graph_input_rs* binp = bad.g->build_inp_rs();
    // The inputs need storage before the death check, so that the process ends at the tested
    // assertion and not at a write to an unallocated tensor.
    host_alloc b(bad.ctx());
    // The call runs in a child process, so its abort does not stop the test. The memory still
    // reports 2 pending steps, and the text must match the message of the failed assertion.
    EXPECT_DEATH(binp->set_input_replay(&ctx, ub), "n_rep <= n_pend");
}

// build_rs over a layer's state tensor: the graph's output rows and the state rows it leaves behind.
TEST(GraphRs, GathersSlotsAndZeroesTheClearedOne) {
    // The state rows can be fetched by the default path, with a null function, or by a function
    // the caller supplies. The supplied one does a plain row lookup, so both passes must give the
    // same rows.
    for (bool callable : {false, true}) {
        SCOPED_TRACE(callable);
        rs_model m;
        m.place({{{0}, 0}}, 2);
        m.place({{{1}, 0}}, 2);
        m.place({{{2}, 0}}, 1);
        const murel_ubatch ub = make_ubatch({{{0}, 2}, {{2}, 1}, {{3}, 0}}, 1);
        ASSERT_TRUE(m.mem->find_slot(ub));
        const std::vector<int32_t> src = staged_sources(*m.mem);
        const uint32_t n_rs = m.mem->n, head = m.mem->head;
        const int32_t rs_z = m.mem->rs_z;
        // Guards against an empty test: without extra slots the loop over k >= 3 would check
        // nothing, and without a zero slot no row would be cleared.
        ASSERT_GT(n_rs, 3u);  // slots beyond the batch's sequences are moved too
        ASSERT_GE(rs_z, 0);
        murel_memory_recurrent_context ctx(m.mem.get(), {ub});

        // In this model the odd layers are recurrent, so layer 1 is the one with a state to read.
        ovra_tensor* s = m.mem->s_l[1];
        const int64_t w = s->ne[0];
        // Random contents make the slots distinguishable, so a row taken from the wrong source
        // cannot pass by chance.
        std::vector<float> init = graphtest::random_values(size_t(ovra_nelements(s)), 7);
        ovra_backend_tensor_set(s, init.data(), 0, init.size() * sizeof(float));

        graph_run run(m.model, ub, murel_cparams(), nullptr, nullptr, &ctx);
        llm_graph_input_rs* inp = run.g->build_inp_rs();
        llm_graph_get_rows_fn rows = nullptr;
        if (callable) rows = [](ovra_context* c, ovra_tensor* st, ovra_tensor* ids) { return ovra_get_rows(c, st, ids); };
        // The 3 is the number of sequences in the batch: that many rows are returned, while the
        // other slots of the range are moved inside the state tensor.
        ovra_tensor* out = run.g->build_rs(inp, s, int32_t(w), 3, rows);
        ovra_tensor* o = ovra_cont(run.ctx(), out);
        // Computing the output also carries out the clearing and the slot moves that build_rs
        // placed in the graph; the state is read back below to check them.
        run.compute(o);

        // the source rows as they are after the zero slot was cleared
        auto row = [&](int32_t slot) {
            std::vector<float> r(init.begin() + slot * w, init.begin() + (slot + 1) * w);
            // Clearing comes before gathering, so a slot whose source is rs_z must receive zeros
            // and not the random values stored there.
            if (slot == rs_z) std::fill(r.begin(), r.end(), 0.0f);
            return r;
        };
        std::vector<float> got = graphtest::get_f32(o);
        ASSERT_EQ(got.size(), size_t(3 * w));
        // Output row k belongs to slot head + k and must equal the row of that slot's source,
        // which need not be the slot itself.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(std::vector<float>(got.begin() + k * w, got.begin() + (k + 1) * w), row(src[size_t(k)])) << k;
        }
        std::vector<float> after(init.size());
        ovra_backend_tensor_get(s, after.data(), 0, after.size() * sizeof(float));
        // The extra slots are not part of the output. Their source rows must have been written
        // into the state tensor itself, at row head + k.
        for (uint32_t k = 3; k < n_rs; ++k) {
            const int64_t r = head + k;
            EXPECT_EQ(std::vector<float>(after.begin() + r * w, after.begin() + (r + 1) * w), row(src[k])) << k;
        }
        // The zero slot can lie inside the extra range, where a moved row overwrites it after the
        // clearing; the loop above has then checked it already. Anywhere else, including the first
        // three slots, which build_rs does not write back, it must still be zero.
        if (uint32_t(rs_z) < head + 3 || uint32_t(rs_z) >= head + n_rs) {
            EXPECT_EQ(std::vector<float>(after.begin() + rs_z * w, after.begin() + (rs_z + 1) * w),
                      std::vector<float>(size_t(w), 0.0f));
        }
    }
}

TEST(GraphRs, NoClearedSlotMeansAnEmptyFill) {
    rs_model m;
    m.place({{{0}, 0}}, 1);
    const murel_ubatch ub = make_ubatch({{{0}, 1}}, 1);
    ASSERT_TRUE(m.mem->find_slot(ub));
    m.mem->rs_z = -1;  // every slot of the range is someone's source
    murel_memory_recurrent_context ctx(m.mem.get(), {ub});
    ovra_tensor* s = m.mem->s_l[1];
    std::vector<float> init = graphtest::random_values(size_t(ovra_nelements(s)), 3);
    ovra_backend_tensor_set(s, init.data(), 0, init.size() * sizeof(float));
    graph_run run(m.model, ub, murel_cparams(), nullptr, nullptr, &ctx);
    llm_graph_input_rs* inp = run.g->build_inp_rs();
    ovra_tensor* out = ovra_cont(run.ctx(), run.g->build_rs(inp, s, int32_t(s->ne[0]), 1));
    // Without a zero slot the fill is not left out of the graph but stays there with zero
    // elements, so the node itself is searched for.
    bool empty_fill = false;
    for (int i = 0; i < ovra_graph_n_nodes(run.g->gf); ++i) {
        ovra_tensor* n = ovra_graph_node(run.g->gf, i);
        if (n->op == OVRA_OP_FILL && ovra_nelements(n) == 0) empty_fill = true;
    }
    EXPECT_TRUE(empty_fill);
    run.compute(out);
    std::vector<float> after(init.size());
    ovra_backend_tensor_get(s, after.data(), 0, after.size() * sizeof(float));
    // Nothing is cleared and the range has no extra slots to move, so the whole state must come
    // through untouched.
    EXPECT_EQ(after, init);
    const int64_t w = s->ne[0];
    // The output is still read through the cell's source slot, so the expected row is looked up
    // there and not assumed to be head.
    const int32_t from = m.mem->cells[m.mem->head].src0;
    EXPECT_EQ(graphtest::get_f32(out), std::vector<float>(init.begin() + from * w, init.begin() + (from + 1) * w));
}

// build_rs_store: the final state of each row, and with rollback the last windows newest first.
TEST(GraphRs, StoreWritesFinalStatesAndRollbackWindows) {
    struct store_case {
        uint32_t n_rs_seq;
        int64_t T;
    };
    // Three cases: no rollback, more history than steps, and more steps than history. The trace
    // number joins both fields, so 32 means n_rs_seq = 3 with T = 2.
    for (const store_case c : {store_case{0, 3}, store_case{3, 2}, store_case{1, 3}}) {
        SCOPED_TRACE(c.n_rs_seq * 10 + c.T);
        rs_model m(c.n_rs_seq);
        const murel_ubatch ub = make_ubatch({{{1}, 0}}, 1);
        // Sequence 0 takes a slot first, so the store has an occupied neighbour that it must leave
        // alone.
        m.place({{{0}, 0}}, 1);
        ASSERT_TRUE(m.mem->find_slot(ub));
        murel_memory_recurrent_context ctx(m.mem.get(), {ub});
        ovra_tensor* s = m.mem->s_l[1];
        // The state tensor holds P blocks of size rows, one block for each history position: the
        // current state first, then one for each step of rollback.
        const int64_t w = s->ne[0], size = m.mem->size, P = c.n_rs_seq + 1;
        ASSERT_EQ(s->ne[1], size * P);
        // The source values are never negative, so -1 marks every element that was not written.
        std::vector<float> init(size_t(ovra_nelements(s)), -1.0f);
        ovra_backend_tensor_set(s, init.data(), 0, init.size() * sizeof(float));

        const int64_t n_state = 4, n_rows = w / n_state;
        murel_cparams cp;
        cp.n_rs_seq = c.n_rs_seq;
        graph_run run(m.model, ub, cp, nullptr, nullptr, &ctx);
        llm_graph_input_rs* inp = run.g->build_inp_rs();
        // Each row has n_state leading elements followed by T new ones, so the state after the
        // last step is the final n_state elements.
        ovra_tensor* y = run.input(OVRA_TYPE_F32, {c.T + n_state, n_rows, 1});
        std::vector<float> yv(size_t(ovra_nelements(y)));
        for (size_t i = 0; i < yv.size(); ++i) yv[i] = float(i);
        ovra_tensor* node = run.g->build_rs_store(inp, s, y, n_state, 0);
        run.compute(node, {{y, yv}});

        std::vector<float> after(init.size());
        ovra_backend_tensor_get(s, after.data(), 0, after.size() * sizeof(float));
        const int64_t head = m.mem->head;
        // Only as many windows are written as there are both steps and history positions: n_rs_seq
        // = 3 with T = 2 gives min(4, 2) = 2, and history positions 2 and 3 keep their -1.
        const int64_t K = c.n_rs_seq == 0 ? 1 : std::min<int64_t>(P, c.T);
        for (int64_t p = 0; p < P; ++p) {
            const float* col = after.data() + (p * size + head) * w;
            for (int64_t j = 0; j < n_rows; ++j) {
                for (int64_t e = 0; e < n_state; ++e) {
                    // history position p holds the state p steps before the last
                    const float want = p < K ? yv[size_t(j * (c.T + n_state) + c.T - p + e)] : -1.0f;
                    ASSERT_EQ(col[j * n_state + e], want) << p << " " << j << " " << e;
                }
            }
        }
        // nothing outside the head slot's columns changes
        for (int64_t r = 0; r < size * P; ++r) {
            // The head slot appears once in each history block, so its rows are those with the
            // same remainder: with size 4 and head 1 they would be 1, 5, 9 and 13.
            if (r % size == head) continue;
            for (int64_t e = 0; e < w; ++e) ASSERT_EQ(after[size_t(r * w + e)], -1.0f) << r;
        }
    }
}

// The hybrid input against the plain inputs of its two members.
TEST(GraphRs, HybridInputMatchesItsMembers) {
    graphtest::cpu_model m;
    memtest::set_recurrent_layers(m.model.hparams, 2);
    m.model.arch = LLM_ARCH_QWEN35;
    m.allocate();
    murel_memory_hybrid mem(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, 32, 0, MUREL_SWA_TYPE_NONE,
                            OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2, 0, false, false, true);
    // Leaves earlier tokens of sequence 0 in both member memories, so the batch under test does
    // not start from empty ones.
    ASSERT_EQ(memtest::decode(mem, memtest::make_batch({0}, 3), 16), MUREL_MEMORY_STATUS_SUCCESS);

    murel_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(memtest::make_batch({0, 1}, 2, 3), nullptr, false));
    murel_memory_context_ptr mc = mem.init_batch(balloc, 16, false);
    ASSERT_EQ(mc->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
    // The contexts must be applied before the graphs are built, because the inputs read the cells
    // and slots this batch was given.
    ASSERT_TRUE(mc->apply());
    // A plain pointer into mc, so mc has to stay alive as long as the three graphs use it.
    const auto* hctx = static_cast<const murel_memory_hybrid_context*>(mc.get());
    const murel_ubatch& ub = hctx->get_ubatch();

    murel_cparams cp;
    cp.causal_attn = true;
    // Three graphs share one batch: this one sees the hybrid context, the other two see its
    // attention and recurrent members directly. Any difference in the filled inputs must therefore
    // come from the hybrid wrapper.
    graph_run hyb(m.model, ub, cp, nullptr, nullptr, hctx);
    llm_graph_input_mem_hybrid* inp = hyb.g->build_inp_mem_hybrid();
    graph_run kv(m.model, ub, cp, nullptr, nullptr, hctx->get_attn());
    llm_graph_input_attn_kv* kinp = kv.g->build_inp_attn_kv();
    graph_run rs(m.model, ub, cp, nullptr, nullptr, hctx->get_recr());
    llm_graph_input_rs* rinp = rs.g->build_inp_rs();

    host_alloc a(hyb.ctx()), b(kv.ctx()), c(rs.ctx());
    hyb.res.set_inputs(&hyb.params.ubatch);
    kv.res.set_inputs(&kv.params.ubatch);
    rs.res.set_inputs(&rs.params.ubatch);
    // Indices and mask are compared as raw bytes, which demands exact equality whatever their
    // element types are.
    EXPECT_EQ(bytes(inp->get_attn()->k_idxs), bytes(kinp->k_idxs));
    EXPECT_EQ(bytes(inp->get_attn()->v_idxs), bytes(kinp->v_idxs));
    EXPECT_EQ(bytes(inp->get_attn()->self_kq_mask.kq_mask), bytes(kinp->self_kq_mask.kq_mask));
    EXPECT_EQ(ints(inp->get_recr()->s_copy), ints(rinp->s_copy));
    EXPECT_EQ(ints(inp->get_recr()->s_copy), staged_sources(*mem.get_mem_recr()));

    // reuse: the same contexts fit; a moved first slot or zero slot does not, though the attention part would
    EXPECT_TRUE(inp->can_reuse(hyb.params));
    murel_memory_recurrent& recr = *mem.get_mem_recr();
    // Head is restored before rs_z is moved, so each refusal is caused by one field. The last
    // check shows that the refusals came from those changes and that can_reuse keeps no memory of
    // them.
    recr.head += 1;
    EXPECT_FALSE(inp->can_reuse(hyb.params));
    recr.head -= 1;
    recr.rs_z += 1;
    EXPECT_FALSE(inp->can_reuse(hyb.params));
    recr.rs_z -= 1;
    EXPECT_TRUE(inp->can_reuse(hyb.params));
}
