// The hybrid inputs over a K-only cache and over the sliding-window pair,
// against the plain inputs of their members built over the same memory.
#include <gtest/gtest.h>

#include <cstring>

#include "graph_test_util.h"
#include "memory_test_util.h"
#include "murel-memory-hybrid.h"
#include "murel-memory-recurrent.h"

using graphtest::graph_run;

namespace {

// Puts the tensors of a graph context into host memory so that the tests can read t->data
// directly. The data pointers hold only while this object lives. It has to be created once the
// inputs are built, since it allocates the tensors present in the context at that moment.
struct host_alloc {
    ovra_backend_buffer_t buf;
    explicit host_alloc(ovra_context* ctx) {
        buf = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~host_alloc() { ovra_backend_buffer_free(buf); }
};

// A null tensor gives an empty vector, so two absent tensors compare equal and an absent one
// differs from any tensor that has data. The tensor's data must lie in host memory.
std::vector<uint8_t> bytes(const ovra_tensor* t) {
    if (t == nullptr) return {};
    const uint8_t* p = static_cast<const uint8_t*>(t->data);
    return std::vector<uint8_t>(p, p + ovra_nbytes(t));
}

// Copies the elements as 32-bit integers without checking the type. Unlike bytes() it does not
// accept null.
std::vector<int32_t> ints(const ovra_tensor* t) {
    std::vector<int32_t> v(size_t(ovra_nelements(t)));
    std::memcpy(v.data(), t->data, v.size() * sizeof(int32_t));
    return v;
}

// Four layers: 0 and 2 windowed attention, 1 recurrent, 3 full attention.
struct pair_model : graphtest::cpu_model {
    pair_model() {
        memtest::set_recurrent_layers(model.hparams, 4);
        // Overrides the layer choice made by the helper above: after the fill, layer 1 is the sole
        // recurrent layer.
        model.hparams.recurrent_layer_arr.fill(0);
        model.hparams.recurrent_layer_arr[1] = 1;
        model.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
        model.hparams.n_swa = 4;
        // The windowed layers have their own head sizes, separate from those of the full layers.
        // The last test in this file picks between the two when it shapes q, k and v.
        model.hparams.n_embd_head_k_swa = 16;
        model.hparams.n_embd_head_v_swa = 16;
        model.hparams.n_rot_swa = 16;
        model.hparams.set_swa_pattern(4);
        model.arch = LLM_ARCH_QWEN35;
        allocate();
    }
};

// Odd layers recurrent, even layers over one cache.
struct plain_model : graphtest::cpu_model {
    plain_model() {
        memtest::set_recurrent_layers(model.hparams, 2);
        model.arch = LLM_ARCH_QWEN35;
        allocate();
    }
};

// A memory with seq 0 at positions 0..2 and the context of its next batch (seqs in `seqs`, 2 tokens each at 3).
struct staged {
    // Declared before mc, so it is destroyed after it and outlives the context that was made from
    // it.
    murel_batch_allocr balloc{1, false};
    murel_memory_context_ptr mc;
    // Returns void because the ASSERT macros leave the function with a plain return. The first
    // batch is decoded completely, the second is only prepared and applied, so inputs built from
    // mc see cells left by an earlier batch. With seqs {0, 1} the micro-batch has four tokens:
    // sequence 0 goes on at 3 and 4, and sequence 1 starts at 3.
    void init(murel_memory_i& mem, const std::vector<murel_seq_id>& seqs) {
        ASSERT_EQ(memtest::decode(mem, memtest::make_batch({0}, 3), 16), MUREL_MEMORY_STATUS_SUCCESS);
        ASSERT_TRUE(balloc.init(memtest::make_batch(seqs, 2, 3), nullptr, false));
        mc = mem.init_batch(balloc, 16, false);
        ASSERT_EQ(mc->get_status(), MUREL_MEMORY_STATUS_SUCCESS);
        ASSERT_TRUE(mc->apply());
    }
};

std::unique_ptr<murel_memory_hybrid_iswa> make_pair_memory(const pair_model& m) {
    return std::make_unique<murel_memory_hybrid_iswa>(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, false, 64,
                                                      16, OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2, 0, false, true);
}

// Whether rows exist is compared first, because bytes() alone would not tell a missing tensor from
// one of zero bytes. The mask sizes are asserted before the contents, so a shape mismatch is
// reported as such and not as a long dump of bytes.
void expect_same_part(const murel_kv_attn_mask& got, const murel_kv_attn_mask& want) {
    ASSERT_EQ(got.rows == nullptr, want.rows == nullptr);
    EXPECT_EQ(bytes(got.rows), bytes(want.rows));
    ASSERT_EQ(ovra_nbytes(got.kq_mask), ovra_nbytes(want.kq_mask));
    EXPECT_EQ(bytes(got.kq_mask), bytes(want.kq_mask));
}

// Compares the two halves of the pair separately, the full cache's and the window's, so a failure
// names the cache that differs.
void expect_same_pair(const llm_graph_input_attn_kv_iswa* got, const llm_graph_input_attn_kv_iswa* want) {
    EXPECT_EQ(bytes(got->k_idxs), bytes(want->k_idxs));
    EXPECT_EQ(bytes(got->v_idxs), bytes(want->v_idxs));
    EXPECT_EQ(bytes(got->k_idxs_swa), bytes(want->k_idxs_swa));
    EXPECT_EQ(bytes(got->v_idxs_swa), bytes(want->v_idxs_swa));
    expect_same_part(got->self_kq_mask, want->self_kq_mask);
    expect_same_part(got->self_kq_mask_swa, want->self_kq_mask_swa);
    EXPECT_EQ(got->k_rot, want->k_rot);
    EXPECT_EQ(got->k_rot_swa, want->k_rot_swa);
}

// Tells whether leaf can be reached from t by walking back through the graph. The null test ends
// the walk at unused source slots. Nodes reached by several paths are visited again each time,
// which is fine for the small graphs built here.
bool depends_on(const ovra_tensor* t, const ovra_tensor* leaf) {
    if (t == nullptr) return false;
    if (t == leaf) return true;
    // A path that runs through a view counts as a dependency too.
    if (depends_on(t->view_src, leaf)) return true;
    for (const ovra_tensor* s : t->src) {
        if (depends_on(s, leaf)) return true;
    }
    return false;
}

// Reuse follows the recurrent member's first and zero slot, whatever the attention part says.
template <typename Inp>
void expect_reuse_follows_slots(Inp* inp, const llm_graph_params& params, murel_memory_recurrent& recr) {
    // The baseline. Each change below is undone before the next one, so a refusal has one cause,
    // and the second true shows that the slots are back where they were.
    EXPECT_TRUE(inp->can_reuse(params));
    // The memory object itself is changed, not the input: can_reuse has to compare the slot noted
    // when the graph was built with the one the memory has now.
    recr.head += 1;
    EXPECT_FALSE(inp->can_reuse(params));
    recr.head -= 1;
    recr.rs_z += 1;
    EXPECT_FALSE(inp->can_reuse(params));
    recr.rs_z -= 1;
    EXPECT_TRUE(inp->can_reuse(params));
    llm_graph_params other = params;
    other.ubatch = memtest::make_ubatch({{{0}, 3}}, 3);  // more tokens than the graph was built for
    EXPECT_FALSE(inp->can_reuse(other));
    // Starts again from the good parameters, so that the missing memory context is the only
    // difference. It must lead to a refusal and not to a null access.
    other = params;
    other.mctx = nullptr;
    EXPECT_FALSE(inp->can_reuse(other));
}

}  // namespace

// Builds three graphs over one memory context: the hybrid input, and the plain attention and
// recurrent inputs over the contexts of its two members. The same micro-batch is written through
// each of them, and the resulting tensors must agree byte for byte.
TEST(GraphRsHybrid, PairInputMatchesItsMembers) {
    for (bool kv_rows : {false, true}) {
        SCOPED_TRACE(kv_rows);
        pair_model m;
        auto mem = make_pair_memory(m);
        staged st;
        st.init(*mem, {0, 1});
        // The cast holds because make_pair_memory built this kind of memory, so its batch context
        // is of the matching type.
        const auto* hctx = static_cast<const murel_memory_hybrid_iswa_context*>(st.mc.get());
        const murel_ubatch& ub = hctx->get_ubatch();

        murel_cparams cp;
        cp.causal_attn = true;
        cp.kv_rows = kv_rows;
        graph_run hyb(m.model, ub, cp, nullptr, nullptr, hctx);
        llm_graph_input_mem_hybrid_iswa* inp = hyb.g->build_inp_mem_hybrid_iswa();
        // The plain graph gets the attention member's own context, so it looks at the same cells
        // as the hybrid one. The recurrent graph below does likewise.
        graph_run kv(m.model, ub, cp, nullptr, nullptr, hctx->get_attn());
        llm_graph_input_attn_kv_iswa* kinp = kv.g->build_inp_attn_kv_iswa();
        graph_run rs(m.model, ub, cp, nullptr, nullptr, hctx->get_recr());
        llm_graph_input_rs* rinp = rs.g->build_inp_rs();
        // with KV rows asked for, the masks are built over the rows
        EXPECT_EQ(inp->get_attn()->self_kq_mask.rows != nullptr, kv_rows);

        // The buffers come after the inputs are built, so that their tensors exist, and before
        // set_inputs, which needs memory to write to.
        host_alloc a(hyb.ctx()), b(kv.ctx()), c(rs.ctx());
        hyb.res.set_inputs(&hyb.params.ubatch);
        kv.res.set_inputs(&kv.params.ubatch);
        rs.res.set_inputs(&rs.params.ubatch);
        expect_same_pair(inp->get_attn(), kinp);
        EXPECT_EQ(ints(inp->get_recr()->s_copy), ints(rinp->s_copy));
        EXPECT_EQ(inp->get_recr()->head, rinp->head);
        EXPECT_EQ(inp->get_recr()->rs_z, rinp->rs_z);

        // Comes last because it changes the recurrent memory for a while.
        expect_reuse_follows_slots(inp, hyb.params, *mem->get_mem_recr());
    }
}

// Relative positions: cell position p0 seen from token position p1 is p1 - p0, or the limit
// when the cell is empty, lies ahead, or is as far as the limit or further.
TEST(GraphRsHybrid, PairInputWithRelativePositions) {
    pair_model m;
    auto mem = make_pair_memory(m);
    staged st;
    st.init(*mem, {0});  // cells 0..4 hold positions 0..4 of seq 0
    const auto* hctx = static_cast<const murel_memory_hybrid_iswa_context*>(st.mc.get());
    const murel_ubatch& ub = hctx->get_ubatch();
    const murel_kv_cache_context* base = hctx->get_attn()->get_base();
    const murel_kv_cache_context* swa = hctx->get_attn()->get_swa();

    murel_cparams cp;
    cp.causal_attn = true;
    cp.kv_rows = true;  // the relative index needs dense masks: rows are never used
    graph_run hyb(m.model, ub, cp, nullptr, nullptr, hctx);
    // The limits differ, 2 for the full cache and 3 for the window, so an input that mixed the two
    // up would fail the comparison below.
    llm_graph_input_mem_hybrid_iswa_rel* inp = hyb.g->build_inp_mem_hybrid_iswa_rel(2, 3);
    // The reference is built without rows, since the relative input must fall back to dense masks
    // although cp asks for rows.
    murel_cparams plain = cp;
    plain.kv_rows = false;
    graph_run kv(m.model, ub, plain, nullptr, nullptr, hctx->get_attn());
    llm_graph_input_attn_kv_iswa* kinp = kv.g->build_inp_attn_kv_iswa();
    graph_run rs(m.model, ub, cp, nullptr, nullptr, hctx->get_recr());
    llm_graph_input_rs* rinp = rs.g->build_inp_rs();

    EXPECT_EQ(inp->get_attn()->self_kq_mask.rows, nullptr);
    EXPECT_EQ(inp->get_attn()->self_kq_mask_swa.rows, nullptr);
    EXPECT_EQ(std::string(inp->rel_pos->name), "attn_inp_rel_pos");
    EXPECT_EQ(std::string(inp->rel_pos_swa->name), "attn_inp_rel_pos_swa");
    // The first dimension runs over the visible cells and the second over the two tokens. These
    // are asserted because the expected values below are laid out from them.
    ASSERT_EQ(inp->rel_pos->ne[0], int64_t(base->get_n_kv()));
    ASSERT_EQ(inp->rel_pos_swa->ne[0], int64_t(swa->get_n_kv()));
    ASSERT_EQ(inp->rel_pos->ne[1], 2);

    host_alloc a(hyb.ctx()), b(kv.ctx()), c(rs.ctx());
    hyb.res.set_inputs(&hyb.params.ubatch);
    kv.res.set_inputs(&kv.params.ubatch);
    rs.res.set_inputs(&rs.params.ubatch);
    expect_same_pair(inp->get_attn(), kinp);
    EXPECT_EQ(ints(inp->get_recr()->s_copy), ints(rinp->s_copy));

    // With limit 2, the token at position 3 gives 2, 2, 1, 0, 2 for cells 0 to 4: cell 0 is too
    // far, cell 1 is exactly at the limit, cell 4 lies ahead. The token at 4 gives 2, 2, 2, 1, 0.
    // With limit 3 the first row becomes 3, 2, 1, 0, 3. Further cells are empty and give the
    // limit.
    const auto want_rel = [](int64_t n_kv, int32_t limit) {
        std::vector<int32_t> v;
        // Tokens in the outer loop and cells in the inner one, because the cells are the tensor's
        // fastest-running dimension.
        for (int32_t p1 : {3, 4}) {
            for (int32_t p0 = 0; p0 < int32_t(n_kv); ++p0) {
                // The cell index stands in for the position here, which works because cells 0 to 4
                // were filled in order.
                const bool used = p0 <= 4;
                v.push_back(!used || p1 < p0 || p1 - p0 >= limit ? limit : p1 - p0);
            }
        }
        return v;
    };
    EXPECT_EQ(ints(inp->rel_pos), want_rel(inp->rel_pos->ne[0], 2));
    EXPECT_EQ(ints(inp->rel_pos_swa), want_rel(inp->rel_pos_swa->ne[0], 3));

    expect_reuse_follows_slots(inp, hyb.params, *mem->get_mem_recr());
    // a relative index narrower than the visible cells cannot serve
    inp->rel_pos_swa->ne[0] -= 1;
    // The width was changed in the tensor's header alone. Restoring it must make the input usable
    // again, which shows that the width was the reason for the refusal.
    EXPECT_FALSE(inp->can_reuse(hyb.params));
    inp->rel_pos_swa->ne[0] += 1;
    EXPECT_TRUE(inp->can_reuse(hyb.params));
}

// The same scheme as for the pair, with a single cache. A K-only input has key indices and one
// mask, so there are no value indices to compare.
TEST(GraphRsHybrid, KOnlyInputMatchesItsMembers) {
    plain_model m;
    murel_memory_hybrid mem(m.model, false, OVRA_TYPE_F16, OVRA_TYPE_F16, false, 32, 0, MUREL_SWA_TYPE_NONE,
                            OVRA_TYPE_F32, OVRA_TYPE_F32, 2, 2, 0, false, false, true);
    staged st;
    st.init(mem, {0, 1});
    const auto* hctx = static_cast<const murel_memory_hybrid_context*>(st.mc.get());
    const murel_ubatch& ub = hctx->get_ubatch();

    murel_cparams cp;
    cp.causal_attn = true;
    graph_run hyb(m.model, ub, cp, nullptr, nullptr, hctx);
    llm_graph_input_mem_hybrid_k* inp = hyb.g->build_inp_mem_hybrid_k();
    graph_run kv(m.model, ub, cp, nullptr, nullptr, hctx->get_attn());
    llm_graph_input_attn_k* kinp = kv.g->build_inp_attn_k();
    graph_run rs(m.model, ub, cp, nullptr, nullptr, hctx->get_recr());
    llm_graph_input_rs* rinp = rs.g->build_inp_rs();

    host_alloc a(hyb.ctx()), b(kv.ctx()), c(rs.ctx());
    hyb.res.set_inputs(&hyb.params.ubatch);
    kv.res.set_inputs(&kv.params.ubatch);
    rs.res.set_inputs(&rs.params.ubatch);
    EXPECT_EQ(bytes(inp->get_attn()->k_idxs), bytes(kinp->k_idxs));
    expect_same_part(inp->get_attn()->self_kq_mask, kinp->self_kq_mask);
    EXPECT_EQ(ints(inp->get_recr()->s_copy), ints(rinp->s_copy));

    expect_reuse_follows_slots(inp, hyb.params, *mem.get_mem_recr());
}

// Full layers read the full cache's relative index, windowed layers the window's.
TEST(GraphRsHybrid, AttentionPicksTheIndexOfTheLayersCache) {
    pair_model m;
    auto mem = make_pair_memory(m);
    staged st;
    st.init(*mem, {0});
    const auto* hctx = static_cast<const murel_memory_hybrid_iswa_context*>(st.mc.get());
    const murel_ubatch& ub = hctx->get_ubatch();
    murel_cparams cp;
    cp.kv_unified = true;
    const murel_hparams& hp = m.model.hparams;
    // One windowed layer and one full layer. Each gets a graph of its own, so nothing built for
    // one layer can appear in the other's dependencies.
    for (int il : {0, 3}) {
        SCOPED_TRACE(il);
        graph_run run(m.model, ub, cp, nullptr, nullptr, hctx);
        llm_graph_input_mem_hybrid_iswa_rel* inp = run.g->build_inp_mem_hybrid_iswa_rel(4, 4);
        const bool swa = hp.is_swa(uint32_t(il));
        // The head width has to match the cache the layer uses, or the new keys and values would
        // not fit it.
        const int64_t d = swa ? hp.n_embd_head_k_swa : hp.n_embd_head_k(uint32_t(il));
        const int64_t h = hp.n_head(uint32_t(il)), hkv = hp.n_head_kv(uint32_t(il));
        ovra_tensor* q = run.input(OVRA_TYPE_F32, {d, h, 2});
        ovra_tensor* k = run.input(OVRA_TYPE_F32, {d, hkv, 2});
        ovra_tensor* v = run.input(OVRA_TYPE_F32, {d, hkv, 2});
        ovra_tensor* bias = run.input(OVRA_TYPE_F32, {4, h, 2});
        ovra_tensor* out = run.g->build_attn_mem_hybrid_iswa(inp, nullptr, nullptr, nullptr, q, k, v, bias, nullptr,
                                                             1.0f, il);
        ovra_build_forward_expand(run.g->gf, out);
        // The graph is never computed; its structure alone is judged. Both directions are checked:
        // the layer must read its own cache's index and must not touch the other one.
        EXPECT_EQ(depends_on(out, inp->rel_pos), !swa);
        EXPECT_EQ(depends_on(out, inp->rel_pos_swa), swa);
    }
}
