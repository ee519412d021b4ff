// Tensor allocators: linear placement, context allocation, the dynamic
// offset planner and the graph allocator (with a property test on random graphs).

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "fake_backend.h"
#include "ovra-alloc-impl.h"

namespace {

// Builds tensors and graphs that start without data, hands them to the allocators and checks
// addresses, offsets, sizes and buffer counts; no graph is ever computed. Ctx owns the tensor and
// graph records, while the memory behind them comes from buffers that the tests or a Galloc
// release. The planner tests work on bare offsets and need neither. A graph test builds nodes
// through Ctx, collects them with graph(), reserves with a Galloc, places the graph and then
// compares data pointers. Reserving may be skipped only with a single buffer id, where placing
// does it by itself.
struct Ctx {
    ovra_context* ctx;
    explicit Ctx(size_t n = 512) {
        // The context has room for n tensor records plus one graph of 1024 nodes. A test that
        // builds a second graph in the same context takes its space from the unused tensor share,
        // so lowering n can make such a test run out.
        ctx = ovra_init({n * ovra_tensor_overhead() + ovra_graph_overhead_custom(1024, false), nullptr, true});
    }
    ~Ctx() { ovra_free(ctx); }
    ovra_tensor* i8(int64_t n) { return ovra_new_tensor_1d(ctx, OVRA_TYPE_I8, n); }
    ovra_tensor* f32(int64_t n0, int64_t n1 = 1) { return ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, n0, n1); }
    // Makes a node directly, past the checks of the library's operator functions. The result takes
    // the type and shape of `a` whatever the op or `b`, which is enough here because only
    // placement is looked at, not values.
    ovra_tensor* op(ovra_op o, ovra_tensor* a, ovra_tensor* b = nullptr) {
        ovra_tensor* t = ovra_new_tensor_impl(ctx, a->type, 4, a->ne, nullptr, nullptr, 0);
        t->op = o;
        t->src[0] = a;
        t->src[1] = b;
        return t;
    }
    // The graph gets what its outputs depend on, expanded in the order of `outs`. A tensor that no
    // output reaches stays outside it and is not placed.
    ovra_cgraph* graph(std::vector<ovra_tensor*> outs) {
        ovra_cgraph* g = ovra_new_graph_custom(ctx, 1024, false);
        for (auto* t : outs) ovra_build_forward_expand(g, t);
        return g;
    }
};

// With the 32-byte alignment seen here, 10 bytes take 32 and 50 take 64, so 96 of the 100 bytes
// are gone. The third tensor needs 32 and only 4 remain, which aborts. The death check runs in a
// child process, so the buffer can still be freed here afterwards.
TEST(Tallocr, AlignsAndStopsWhenFull) {
    Ctx c;
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 100);
    ovra_tallocr ta = ovra_tallocr_new(b);
    EXPECT_EQ(ta.offset, 0u);
    ovra_tensor* a = c.i8(10);
    ovra_tensor* b2 = c.i8(50);
    EXPECT_EQ(ovra_tallocr_alloc(&ta, a), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(ta.offset, 32u);
    EXPECT_EQ(ovra_tallocr_alloc(&ta, b2), OVRA_EXIT_SUCCESS);
    EXPECT_EQ((char*)b2->data - (char*)a->data, 32);
    ovra_tensor* d = c.i8(20);
    EXPECT_DEATH(ovra_tallocr_alloc(&ta, d), "not enough space in the buffer");
    ovra_backend_buffer_free(b);
}

TEST(CtxAlloc, ChunkPlanRespectsMaximumSize) {
    fake::BuftConfig cfg;
    // Alignment 1 switches rounding off, so the expected sizes are plain sums of the tensor sizes.
    cfg.alignment = 1;
    cfg.has_max_size = true;
    cfg.max_size = 100;
    fake::BufferType bt(cfg);
    Ctx c;
    // Chunks fill in tensor order: 60 + 60 would pass the maximum of 100, so the first chunk
    // closes at 60 and the second takes 60 + 30 = 90.
    ovra_tensor* t[3] = {c.i8(60), c.i8(60), c.i8(30)};
    EXPECT_EQ(ovra_backend_alloc_ctx_tensors_from_buft_size(c.ctx, bt.get()), 150u);
    ovra_backend_buffer_t b = ovra_backend_alloc_ctx_tensors_from_buft(c.ctx, bt.get());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(ovra_backend_buffer_is_multi_buffer(b));
    EXPECT_EQ(ovra_backend_buffer_get_size(b), 150u);
    // Two entries also prove that the size query above allocated nothing.
    EXPECT_EQ(bt.cfg.alloc_sizes, (std::vector<size_t>{60, 90}));
    EXPECT_NE(t[0]->buffer, t[1]->buffer);
    EXPECT_EQ(t[1]->buffer, t[2]->buffer);
    EXPECT_EQ((char*)t[2]->data - (char*)t[1]->data, 60);
    ovra_backend_buffer_free(b);
    // Freeing the multi-buffer releases both of its parts.
    EXPECT_EQ(bt.cfg.n_free, 2);
}

TEST(CtxAlloc, OversizedOneBufferAndNothingToPlace) {
    fake::BuftConfig cfg;
    cfg.has_max_size = true;
    cfg.max_size = 64;
    fake::BufferType bt(cfg);
    {
        Ctx c;
        // A tensor above the maximum of 64 is not split or refused: it gets a chunk of its own,
        // 200 rounded up to 7 * 32 = 224. A plan with one chunk returns that buffer directly, not
        // wrapped in a multi-buffer.
        c.i8(200);
        ovra_backend_buffer_t b = ovra_backend_alloc_ctx_tensors_from_buft(c.ctx, bt.get());
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(ovra_backend_buffer_is_multi_buffer(b));
        EXPECT_EQ(ovra_backend_buffer_get_size(b), 224u);  // its own aligned size
        ovra_backend_buffer_free(b);
    }
    {
        Ctx c;
        ovra_tensor* a = c.f32(4);
        // The view takes 2 floats from byte 8 of a 4-float tensor. It needs no room of its own,
        // only its source's buffer and an address 8 bytes in.
        ovra_tensor* v = ovra_view_1d(c.ctx, a, 2, 8);
        ovra_backend_buffer_t b = ovra_backend_alloc_ctx_tensors_from_buft(c.ctx, bt.get());
        EXPECT_EQ(v->buffer, a->buffer);
        EXPECT_EQ((char*)v->data, (char*)a->data + 8);
        ovra_backend_buffer_free(b);
        // all tensors placed now: no plan entry, null
        EXPECT_EQ(ovra_backend_alloc_ctx_tensors_from_buft(c.ctx, bt.get()), nullptr);
    }
    Ctx empty;
    EXPECT_EQ(ovra_backend_alloc_ctx_tensors_from_buft(empty.ctx, bt.get()), nullptr);
    EXPECT_EQ(ovra_backend_alloc_ctx_tensors_from_buft_size(empty.ctx, bt.get()), 0u);
}

TEST(CtxAlloc, FailureReleasesPartialBuffers) {
    fake::BuftConfig cfg;
    cfg.has_max_size = true;
    cfg.max_size = 64;
    fake::BufferType bt(cfg);
    Ctx c;
    // Each tensor fills the maximum of 64 exactly, so the plan has three chunks.
    for (int i = 0; i < 3; i++) c.i8(64);
    ovra_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    bt.cfg.fail_alloc = true;
    EXPECT_EQ(ovra_backend_alloc_ctx_tensors_from_buft(c.ctx, bt.get()), nullptr);
    ovra_log_set(nullptr, nullptr);
    // The attempt counts even though it failed, and the remaining two chunks are not tried after
    // it.
    EXPECT_EQ(bt.cfg.n_alloc, 1);
    bt.cfg.fail_alloc = false;
    // The retry works on the same context because the failed call left its tensors unplaced;
    // otherwise there would be nothing left to plan and the result would be null.
    ovra_backend_buffer_t b = ovra_backend_alloc_ctx_tensors_from_buft(c.ctx, bt.get());
    EXPECT_TRUE(ovra_backend_buffer_is_multi_buffer(b));
    EXPECT_EQ(ovra_backend_buffer_get_size(b), 192u);
    ovra_backend_buffer_free(b);
    // Three frees for the three chunks of the second call: the failed call added none.
    EXPECT_EQ(bt.cfg.n_free, 3);
}

// Sizes round up to 32, so the five requests lie at 0, 32, 96, 128 and 192 and end at 224. The
// last one stays allocated throughout, which keeps the freed blocks before it from joining the
// open end of the chunk.
TEST(DynTallocr, RoundsMergesAndPrefersTheLaterEqualFit) {
    ovra_dyn_tallocr* a = ovra_dyn_tallocr_new(32, 1 << 20);
    ovra_buffer_address x = ovra_dyn_tallocr_alloc(a, 1, nullptr);
    EXPECT_EQ(x.chunk, 0);
    EXPECT_EQ(x.offset, 0u);
    EXPECT_EQ(a->chunks[0]->free_blocks[0].size, (1u << 20) - 32);
    ovra_buffer_address y = ovra_dyn_tallocr_alloc(a, 40, nullptr);  // 64
    ovra_buffer_address z = ovra_dyn_tallocr_alloc(a, 32, nullptr);
    ovra_buffer_address w = ovra_dyn_tallocr_alloc(a, 64, nullptr);
    ovra_dyn_tallocr_alloc(a, 32, nullptr);
    EXPECT_EQ(y.offset, 32u);
    EXPECT_EQ(w.offset, 128u);
    EXPECT_EQ(a->chunks[0]->max_size, 224u);
    // Frees pass the size that was requested, not the rounded one; the planner rounds it again, so
    // 1 gives back 32 bytes and 40 gives back 64.
    ovra_dyn_tallocr_free_bytes(a, x, 1);
    ovra_dyn_tallocr_free_bytes(a, y, 40);  // follows x: merged
    // One block for the merged range 0..96 and one for the open end after 224.
    EXPECT_EQ(a->chunks[0]->n_free_blocks, 2);
    EXPECT_EQ(a->chunks[0]->free_blocks[0].size, 96u);
    ovra_dyn_tallocr_free_bytes(a, w, 64);  // two inner blocks of 96 and 64
    // 50 rounds to 64, which fills the block at 128 exactly, while the one at 0 would leave 32
    // over.
    ovra_buffer_address u = ovra_dyn_tallocr_alloc(a, 50, nullptr);
    EXPECT_EQ(u.offset, 128u);  // the tighter fit
    ovra_dyn_tallocr_free_bytes(a, u, 50);
    // z covers 96..128, between the free ranges 0..96 and 128..192, so this free has to join on
    // both sides and leave one block of 192.
    ovra_dyn_tallocr_free_bytes(a, z, 32);  // 0..224 minus the last 32 is free: one block
    EXPECT_EQ(a->chunks[0]->free_blocks[0].size, 192u);
    ovra_dyn_tallocr_free(a);

    // Equal inner blocks: the later one is taken.
    ovra_dyn_tallocr* b = ovra_dyn_tallocr_new(1, 1000);
    std::vector<ovra_buffer_address> v;
    for (int i = 0; i < 4; i++) v.push_back(ovra_dyn_tallocr_alloc(b, 10, nullptr));
    ovra_dyn_tallocr_free_bytes(b, v[0], 10);
    // Blocks 1 and 3 stay allocated, so the holes at 0 and 20 can neither merge with each other
    // nor with the open end.
    ovra_dyn_tallocr_free_bytes(b, v[2], 10);
    EXPECT_EQ(ovra_dyn_tallocr_alloc(b, 10, nullptr).offset, 20u);
    ovra_dyn_tallocr_free(b);
}

TEST(DynTallocr, ChunksAndTheirOpenEnds) {
    ovra_dyn_tallocr* a = ovra_dyn_tallocr_new(1, 100);
    ovra_buffer_address big = ovra_dyn_tallocr_alloc(a, 300, nullptr);  // larger than a chunk
    EXPECT_EQ(big.chunk, 0);
    // The chunk grows to the 300 bytes requested and is full at once, so later requests have to go
    // elsewhere.
    EXPECT_EQ(a->chunks[0]->n_free_blocks, 0);
    ovra_buffer_address p = ovra_dyn_tallocr_alloc(a, 60, nullptr);
    EXPECT_EQ(p.chunk, 1);
    ovra_buffer_address q = ovra_dyn_tallocr_alloc(a, 30, nullptr);
    // Placed after q so that q, once freed, is an inner block and not part of the open end. The 10
    // bytes after r do the same in chunk 2.
    ovra_dyn_tallocr_alloc(a, 5, nullptr);
    EXPECT_EQ(q.chunk, 1);
    ovra_buffer_address r = ovra_dyn_tallocr_alloc(a, 50, nullptr);  // chunk 1 has 5 left: new chunk 2
    EXPECT_EQ(r.chunk, 2);
    ovra_dyn_tallocr_alloc(a, 10, nullptr);
    // A fitting inner block in chunk 2 wins over a tighter one in chunk 1.
    ovra_dyn_tallocr_free_bytes(a, q, 30);
    ovra_dyn_tallocr_free_bytes(a, r, 50);
    // Chunk 1 would leave 5 of its 30 bytes and chunk 2 leaves 25 of its 50, yet chunk 2 is
    // chosen: tightness is not what decides between chunks.
    EXPECT_EQ(ovra_dyn_tallocr_alloc(a, 25, nullptr).chunk, 2);
    ovra_dyn_tallocr_free(a);
}

TEST(DynTallocr, FreeBlockTableFull) {
    ovra_dyn_tallocr* a = ovra_dyn_tallocr_new(1, 1 << 20);
    std::vector<ovra_buffer_address> v;
    for (int i = 0; i < 600; i++) v.push_back(ovra_dyn_tallocr_alloc(a, 1, nullptr));
    // Frees 255 even-numbered bytes whose odd neighbours stay allocated, so none can merge. With
    // the open end that makes 256 entries, the full table.
    for (int i = 0; i < 255 * 2; i += 2) ovra_dyn_tallocr_free_bytes(a, v[i], 1);
    EXPECT_EQ(a->chunks[0]->n_free_blocks, 256);
    // Byte 520 also lies between allocated neighbours and would need entry 257. A free that
    // touches an existing free block would merge and need no new entry.
    EXPECT_DEATH(ovra_dyn_tallocr_free_bytes(a, v[520], 1),
                 "OVRA_ASSERT\\(chunk->n_free_blocks < MAX_FREE_BLOCKS && \"out of free blocks\"\\) failed");
    ovra_dyn_tallocr_free(a);
}

// ---- graph allocator ----

struct Galloc {
    std::vector<ovra_backend_buffer_type_t> bufts;
    ovra_gallocr_t g;
    explicit Galloc(std::vector<ovra_backend_buffer_type_t> b) : bufts(std::move(b)) {
        g = ovra_gallocr_new_n(bufts.data(), (int)bufts.size());
    }
    ~Galloc() { ovra_gallocr_free(g); }
};

// Whether two placed tensors share bytes.
bool overlaps(const ovra_tensor* a, const ovra_tensor* b) {
    const char *a0 = (const char*)a->data, *b0 = (const char*)b->data;
    return a0 < b0 + ovra_nbytes(b) && b0 < a0 + ovra_nbytes(a);
}

// `add` is the only reader of x and y and has their layout, so it may write over either; x, the
// first source, is taken if it is free to go. Marked as an output, x must survive the graph and y
// takes its place.
TEST(Gallocr, InPlaceOnlyForASoleConsumerOfTheSameLayout) {
    for (bool x_output : {false, true}) {
        Ctx c;
        ovra_tensor* x = c.f32(16);
        ovra_tensor* y = c.f32(16);
        ovra_tensor* z = c.f32(16);
        ovra_tensor* add = c.op(OVRA_OP_ADD, x, y);
        ovra_tensor* mul = c.op(OVRA_OP_MUL, add, z);
        if (x_output) x->flags |= OVRA_TENSOR_FLAG_OUTPUT;
        ovra_cgraph* g = c.graph({mul});
        Galloc ga({ovra_backend_cpu_buffer_type()});
        ASSERT_TRUE(ovra_gallocr_reserve_n(ga.g, g, nullptr, nullptr));
        ASSERT_TRUE(ovra_gallocr_alloc_graph(ga.g, g));
        if (x_output) {
            EXPECT_NE(add->data, x->data);
            EXPECT_EQ(add->data, y->data);  // y is just as good
        } else {
            EXPECT_EQ(add->data, x->data);
        }
        // `add` is read by `mul` alone, so the same memory passes on once more.
        EXPECT_EQ(mul->data, add->data);
        EXPECT_EQ(add->buffer, x->buffer);
        EXPECT_EQ(ovra_backend_buffer_get_usage(add->buffer), OVRA_BACKEND_BUFFER_USAGE_COMPUTE);
    }
}

TEST(Gallocr, TwoConsumersAndOutputsKeepTheirMemory) {
    Ctx c;
    ovra_tensor* x = c.f32(16);
    ovra_tensor* s = c.op(OVRA_OP_SCALE, x);
    // `b` still has to read s when `a` runs, so `a` may not overwrite it. `b` is then the last
    // reader of both and may take either one.
    ovra_tensor* a = c.op(OVRA_OP_SQR, s);   // s has two consumers
    ovra_tensor* b = c.op(OVRA_OP_ADD, a, s);
    ovra_tensor* out = c.op(OVRA_OP_SQRT, b);
    out->flags |= OVRA_TENSOR_FLAG_OUTPUT;
    ovra_tensor* tail = c.op(OVRA_OP_CONT, out);
    ovra_tensor* tail2 = c.op(OVRA_OP_SCALE, tail);
    ovra_cgraph* g = c.graph({tail2});
    Galloc ga({ovra_backend_cpu_buffer_type()});
    ASSERT_TRUE(ovra_gallocr_alloc_graph(ga.g, g));  // one id: reserves by itself
    EXPECT_NE(a->data, s->data);
    EXPECT_TRUE(b->data == a->data || b->data == s->data);
    EXPECT_NE(tail->data, out->data);
    // `out` has no reader left by now, but the output flag keeps its memory from being handed to
    // later nodes.
    EXPECT_NE(tail2->data, out->data);
}

TEST(Gallocr, ReReservationWithOneIdOnlyAndSharedTypes) {
    fake::BufferType bt;
    Ctx c;
    ovra_tensor* x = c.f32(64);
    ovra_tensor* n1 = c.op(OVRA_OP_CONT, x);
    ovra_tensor* n2 = c.op(OVRA_OP_CONT, n1);
    ovra_cgraph* g1 = c.graph({n2});
    ovra_tensor* n3 = c.op(OVRA_OP_CONT, n2);
    ovra_cgraph* g2 = c.graph({n3});

    Galloc two({bt.get(), bt.get()});
    // The same list serves nodes and leaves: g1 has two nodes and one leaf, so both uses stay
    // within its three entries.
    int ids[3] = {0, 1, 0};
    ASSERT_TRUE(ovra_gallocr_reserve_n(two.g, g1, ids, ids));
    EXPECT_GT(ovra_gallocr_get_buffer_size(two.g, 0), 0u);
    EXPECT_EQ(ovra_gallocr_get_buffer_size(two.g, 1), 0u);  // shares id 0's buffers
    size_t sizes[2];
    ovra_gallocr_reserve_n_size(two.g, g1, ids, ids, sizes);
    // The size query reports the shared plan under both ids, unlike ovra_gallocr_get_buffer_size,
    // which gives 0 for the second. Adding up these sizes would count the shared memory twice.
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[0], ovra_gallocr_get_buffer_size(two.g, 0));
    // The reservation describes two nodes and g2 has three. With several ids the call has no id
    // list to plan the new node from, so it refuses; with one id there is nothing to choose and it
    // plans again.
    EXPECT_FALSE(ovra_gallocr_alloc_graph(two.g, g2));  // one node more, two ids

    Galloc one({bt.get()});
    ASSERT_TRUE(ovra_gallocr_reserve_n(one.g, g1, nullptr, nullptr));
    const int allocs = bt.cfg.n_alloc;
    EXPECT_TRUE(ovra_gallocr_alloc_graph(one.g, g2));
    EXPECT_EQ(n3->buffer != nullptr, true);
    // A smaller graph keeps the current buffers.
    Ctx c2;
    ovra_tensor* s = c2.f32(8);
    ovra_cgraph* small = c2.graph({c2.op(OVRA_OP_CONT, s)});
    const int before = bt.cfg.n_alloc;
    ASSERT_TRUE(ovra_gallocr_reserve_n(one.g, small, nullptr, nullptr));
    EXPECT_EQ(bt.cfg.n_alloc, before);
    // The longer graph may fit in the buffers already there, so the count is allowed to stay
    // equal.
    EXPECT_GE(before, allocs);
}

TEST(Gallocr, SizeOnlyReservationNeverLeavesTensorsWithoutMemory) {
    fake::BufferType bt;
    Ctx c;
    ovra_tensor* x = c.f32(64);
    ovra_tensor* n1 = c.op(OVRA_OP_CONT, x);
    ovra_cgraph* g = c.graph({n1});
    Galloc two({bt.get(), ovra_backend_cpu_buffer_type()});
    size_t sizes[2];
    ovra_gallocr_reserve_n_size(two.g, g, nullptr, nullptr, sizes);
    // x and n1 are 256 bytes each and both live while the copy runs, giving 512. Null id lists put
    // everything under id 0, so id 1 needs nothing.
    EXPECT_EQ(sizes[0], 512u);
    EXPECT_EQ(sizes[1], 0u);
    EXPECT_EQ(bt.cfg.n_alloc, 0);
    // The records match the graph, but id 0 has no buffers: placing must fail visibly.
    EXPECT_FALSE(ovra_gallocr_alloc_graph(two.g, g));
    EXPECT_EQ(n1->data, nullptr);
    ASSERT_TRUE(ovra_gallocr_reserve_n(two.g, g, nullptr, nullptr));
    EXPECT_TRUE(ovra_gallocr_alloc_graph(two.g, g));
    EXPECT_NE(n1->data, nullptr);

    // With one id the allocator reserves by itself instead.
    Ctx c2;
    ovra_tensor* y = c2.f32(64);
    ovra_cgraph* g2 = c2.graph({c2.op(OVRA_OP_CONT, y)});
    Galloc one({bt.get()});
    size_t size1;
    ovra_gallocr_reserve_n_size(one.g, g2, nullptr, nullptr, &size1);
    EXPECT_TRUE(ovra_gallocr_alloc_graph(one.g, g2));
    EXPECT_NE(y->data, nullptr);
}

TEST(Gallocr, FailedBufferAllocationIsReported) {
    fake::BuftConfig cfg;
    cfg.fail_alloc = true;
    fake::BufferType bt(cfg);
    Ctx c;
    ovra_tensor* x = c.f32(64);
    ovra_cgraph* g = c.graph({c.op(OVRA_OP_CONT, x)});
    Galloc ga({bt.get()});
    // Static so that the lambda can reach it without a capture, which a plain function pointer
    // does not allow. It outlives the test, hence the clear() before use when tests are repeated
    // in one process.
    static std::string logged;
    logged.clear();
    ovra_log_set([](ovra_log_level, const char* t, void*) { logged += t; }, nullptr);
    EXPECT_FALSE(ovra_gallocr_reserve_n(ga.g, g, nullptr, nullptr));
    // With one id, placing tries to reserve again, meets the same failure and must report it too.
    EXPECT_FALSE(ovra_gallocr_alloc_graph(ga.g, g));
    ovra_log_set(nullptr, nullptr);
    EXPECT_NE(logged.find("ovra_gallocr_reserve_n_impl: failed to allocate FAKE buffer of size 512"),
              std::string::npos);
}

TEST(Gallocr, TensorInitialisationFailureIsReported) {
    fake::BufferType bt;
    Ctx c;
    ovra_tensor* x = c.f32(64);
    ovra_cgraph* g = c.graph({c.op(OVRA_OP_CONT, x)});
    Galloc ga({bt.get()});
    ASSERT_TRUE(ovra_gallocr_reserve_n(ga.g, g, nullptr, nullptr));
    // Set only after the reservation, so the buffers exist and the failure arises while tensors
    // are being placed in them.
    bt.cfg.init_status = OVRA_STATUS_ALLOC_FAILED;
    ovra_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    EXPECT_FALSE(ovra_gallocr_alloc_graph(ga.g, g));
    ovra_log_set(nullptr, nullptr);
}

// A gated norm as a decode step builds it: the norm of one result times the
// SiLU of a copied view of another, read by a product through a reshape. A
// backend may compute such small row-wise nodes inside the product's pass,
// reading their sources there, so the sources keep their memory until the
// product has run and its result lies apart from them. Past the few columns
// of a decode or verifying step the sources give their memory back at once,
// and the product's result takes the freed range as before.
TEST(Gallocr, SourcesOfSmallRowWiseNodesLiveUntilTheProductReadingThem) {
    const int64_t n = 1024;
    for (const int64_t cols : {1, 5, 32}) {
        // One column is 4 KiB, so 1 and 5 columns (4 and 20 KiB) are within the 64 KiB limit and
        // 32 columns (128 KiB) are beyond it. The test must follow the allocator if that limit
        // changes.
        const bool small = (size_t)(n * cols) * sizeof(float) <= 64 * 1024;
        Ctx c;
        ovra_tensor* x = c.f32(n, cols);
        ovra_tensor* x2 = c.f32(2 * n, cols);
        ovra_tensor* w = c.f32(n, n);
        ovra_tensor* s = c.f32(n);
        ovra_tensor* y = ovra_scale(c.ctx, x, 0.5f);
        ovra_tensor* z = ovra_scale(c.ctx, x2, 2.0f);
        // The view takes the second half of each 2n-wide row and keeps the row stride of z, so the
        // copy reads z's own memory.
        ovra_tensor* zc = ovra_cont(c.ctx, ovra_view_2d(c.ctx, z, n, cols, z->nb[1], (size_t)n * sizeof(float)));
        ovra_tensor* g = ovra_mul(c.ctx, ovra_mul(c.ctx, ovra_rms_norm(c.ctx, y, 1e-6f), s), ovra_silu(c.ctx, zc));
        ovra_tensor* out = ovra_mul_mat(c.ctx, w, ovra_reshape_2d(c.ctx, g, n, cols));
        // Reading x again here keeps it alive past the product, so y cannot be computed in its
        // place and `out` cannot land on it.
        ovra_tensor* sum = ovra_add(c.ctx, out, x);
        sum->flags |= OVRA_TENSOR_FLAG_OUTPUT;
        ovra_cgraph* gr = c.graph({sum});
        Galloc ga({ovra_backend_cpu_buffer_type()});
        ASSERT_TRUE(ovra_gallocr_reserve_n(ga.g, gr, nullptr, nullptr));
        ASSERT_TRUE(ovra_gallocr_alloc_graph(ga.g, gr));
        const bool apart = !overlaps(out, y) && !overlaps(out, z);
        // Checked in both directions: a small product must avoid y and z, and a large one must
        // reuse one of them, so holding sources for too long fails as well.
        EXPECT_EQ(apart, small) << cols << " columns";
    }
}

// An up-sampling convolution into its column copy, the copy's crop plus a
// resized shortcut plus a bias, then a snake: a backend may store all of it
// from the convolution's pass while that still reads its input, so none of
// it takes the input's memory.
TEST(Gallocr, ConvolutionInputsLiveThroughTheNodesItsPassMayStore) {
    const int64_t W = 16, H = 8, C = 4;
    Ctx c;
    ovra_tensor* x = ovra_new_tensor_4d(c.ctx, OVRA_TYPE_F32, W, H, C, 1);
    ovra_tensor* k = ovra_new_tensor_4d(c.ctx, OVRA_TYPE_F32, 3, 3, C, C);
    ovra_tensor* k2 = ovra_new_tensor_4d(c.ctx, OVRA_TYPE_F32, 3, 3, C / 2, C / 2);
    ovra_tensor* short_in = ovra_new_tensor_3d(c.ctx, OVRA_TYPE_F32, W, H, C / 2);
    ovra_tensor* bias = ovra_new_tensor_3d(c.ctx, OVRA_TYPE_F32, 1, 1, C / 2);
    ovra_tensor* u = ovra_conv_2d_direct(c.ctx, k, x, 1, 1, 1, 1, 1, 1);
    // The channel pairs move to the front and become neighbouring columns: 16 x 8 x 4 elements
    // turn into 32 x 8 x 2. The copy has the same 2048 bytes as x, so x's range would fit it
    // exactly if it were given back after the convolution.
    u = ovra_cont(c.ctx, ovra_permute(c.ctx, ovra_reshape_4d(c.ctx, u, W, H, 2, C / 2), 1, 2, 0, 3));
    ovra_tensor* copy = u;
    u = ovra_reshape_3d(c.ctx, u, 2 * W, H, C / 2);
    // This crop cuts nothing off, but it still puts a view between the copy and the addition,
    // which the allocator has to look through.
    u = ovra_view_3d(c.ctx, u, 2 * W, H, C / 2, u->nb[1], u->nb[2], 0);
    ovra_tensor* sc = ovra_interpolate(c.ctx, short_in, 2 * W, H, C / 2, 1, OVRA_SCALE_MODE_NEAREST);
    ovra_tensor* sum = ovra_add(c.ctx, ovra_add(c.ctx, u, sc), bias);
    ovra_tensor* t = ovra_sqr(c.ctx, ovra_sin(c.ctx, ovra_mul(c.ctx, sum, bias)));
    ovra_tensor* snake = ovra_add(c.ctx, sum, ovra_mul(c.ctx, t, bias));
    ovra_tensor* next = ovra_conv_2d_direct(c.ctx, k2, ovra_reshape_4d(c.ctx, snake, 2 * W, H, C / 2, 1), 1, 1, 1,
                                            1, 1, 1);
    // Further nodes after the snake keep it an ordinary intermediate result instead of the end of
    // the graph.
    ovra_tensor* tail = ovra_scale(c.ctx, next, 2.0f);
    ovra_cgraph* g = c.graph({tail});
    Galloc ga({ovra_backend_cpu_buffer_type()});
    ASSERT_TRUE(ovra_gallocr_reserve_n(ga.g, g, nullptr, nullptr));
    ASSERT_TRUE(ovra_gallocr_alloc_graph(ga.g, g));
    const ovra_tensor* run[] = {copy, sum->src[0], sum, t, snake};
    for (const ovra_tensor* r : run) {
        EXPECT_FALSE(overlaps(r, x)) << ovra_op_name(r->op) << " over the convolution's input";
        EXPECT_FALSE(overlaps(r, k));
    }
}

// Random graphs: no two tensors alive at the same time share bytes, unless
// the later one was legitimately computed in place of the earlier one.
TEST(Gallocr, PropertyNoLiveOverlapOnRandomGraphs) {
    // A fixed seed with plain remainders, not library distributions, gives the same sequence of
    // random numbers with every standard library, so a reported iteration can be repeated.
    std::mt19937 rng(1234);
    // products among them, so that some sources outlive the row-wise nodes that read them
    const ovra_op ops[] = {OVRA_OP_ADD, OVRA_OP_MUL, OVRA_OP_SCALE, OVRA_OP_SQR, OVRA_OP_CONT, OVRA_OP_DUP,
                           OVRA_OP_MUL_MAT};
    int inplace_seen = 0;
    for (int iter = 0; iter < 200; iter++) {
        Ctx c;
        std::vector<ovra_tensor*> pool;
        const int n_leafs = 1 + rng() % 4;
        for (int i = 0; i < n_leafs; i++) pool.push_back(c.f32(8 + 8 * (rng() % 3), 4));
        const int n_nodes = 3 + rng() % 30;
        for (int i = 0; i < n_nodes; i++) {
            ovra_tensor* a = pool[rng() % pool.size()];
            ovra_tensor* t;
            switch (rng() % 8) {
                // Three cases in eight make views or reshapes, which share their source's storage.
                // A reshape needs contiguous data, so a transposed source is copied instead.
                case 0: t = ovra_is_contiguous(a) ? ovra_reshape_1d(c.ctx, a, ovra_nelements(a)) : ovra_cont(c.ctx, a); break;
                case 1: t = ovra_transpose(c.ctx, a); break;
                case 2: t = ovra_view_1d(c.ctx, a, a->ne[0], 0); break;
                default: {
                    // The divisor must match the number of entries in `ops`.
                    ovra_op o = ops[rng() % 7];
                    ovra_tensor* b = (o == OVRA_OP_ADD || o == OVRA_OP_MUL || o == OVRA_OP_MUL_MAT)
                                         ? pool[rng() % pool.size()]
                                         : nullptr;
                    t = c.op(o, a, b);
                    if (rng() % 2 == 0 && a->ne[0] % 16 == 0) {
                        // a result that differs in size from its source
                        t->ne[0] = a->ne[0] / 2;
                        // op() set the strides for the full width, so they are rebuilt for the
                        // halved one; otherwise the byte size would still span the old rows.
                        t->nb[1] = t->nb[0] * t->ne[0];
                        t->nb[2] = t->nb[1] * t->ne[1];
                        t->nb[3] = t->nb[2] * t->ne[2];
                    }
                }
            }
            if (rng() % 7 == 0) t->flags |= OVRA_TENSOR_FLAG_OUTPUT;
            pool.push_back(t);
        }
        ovra_cgraph* g = ovra_new_graph_custom(c.ctx, 1024, false);
        for (auto* t : pool) {
            // Only computed tensors can be roots here. The last tensor is added below in any case,
            // so the graph has an end even when no output was drawn.
            if (t->op != OVRA_OP_NONE && (t->flags & OVRA_TENSOR_FLAG_OUTPUT)) ovra_build_forward_expand(g, t);
        }
        ovra_build_forward_expand(g, pool.back());
        if (g->n_nodes == 0) continue;

        Galloc ga({ovra_backend_cpu_buffer_type()});
        ASSERT_TRUE(ovra_gallocr_reserve_n(ga.g, g, nullptr, nullptr));
        ASSERT_TRUE(ovra_gallocr_alloc_graph(ga.g, g));

        // Life of each storage tensor: [def, last use], leaves from -1, outputs to the end.
        std::map<ovra_tensor*, std::pair<int, int>> life;
        // Views own no bytes, so their uses count for the tensor behind them. One step is enough
        // as long as view_src names the owner itself, even for a view of a view.
        auto storage = [](ovra_tensor* t) { return t->view_src ? t->view_src : t; };
        for (int i = 0; i < g->n_nodes; i++) {
            if (!g->nodes[i]->view_src) life.emplace(g->nodes[i], std::make_pair(i, i));
        }
        // Starting all leaves at -1 makes them live together before the first node, so no two of
        // them may share bytes.
        for (int i = 0; i < g->n_leafs; i++) life.emplace(storage(g->leafs[i]), std::make_pair(-1, -1));
        for (int i = 0; i < g->n_nodes; i++) {
            ovra_tensor* n = g->nodes[i];
            // A view node extends its storage to its own position even if nothing reads the view.
            // at() throws for a storage that was not recorded, instead of adding an empty life.
            int& last = life.at(storage(n)).second;
            last = std::max(last, i);
            for (auto* s : n->src) {
                if (s) life.at(storage(s)).second = std::max(life.at(storage(s)).second, i);
            }
        }
        for (auto& [t, l] : life) {
            // One past the last node index, so that every tensor defined after an output is
            // compared with it.
            if (t->flags & OVRA_TENSOR_FLAG_OUTPUT) l.second = g->n_nodes;
        }
        auto inplace_ok = [&](ovra_tensor* p, ovra_tensor* t) {
            // t computed in p's place: an in-place candidate reading p as its last use.
            if (t->op == OVRA_OP_CONT || t->op == OVRA_OP_DUP) return false;
            bool reads = false;
            for (auto* s : t->src) reads |= s == p;
            // The last use of p must be t itself. Because uses through views are counted in p's
            // life, a later read through a view also rules the exception out.
            return reads && p->data == t->data && ovra_are_same_layout(p, t) &&
                   !(p->flags & OVRA_TENSOR_FLAG_OUTPUT) && life[p].second == life[t].first;
        };
        std::vector<ovra_tensor*> ts;
        for (auto& kv : life) ts.push_back(kv.first);
        for (size_t i = 0; i < ts.size(); i++) {
            for (size_t j = i + 1; j < ts.size(); j++) {
                ovra_tensor *a = ts[i], *b = ts[j];
                auto la = life[a], lb = life[b];
                // Both ends are inclusive: a source last read by node i and the result of node i
                // count as alive together, since the node reads while it writes. Sharing is then
                // accepted only through inplace_ok.
                bool time = la.first <= lb.second && lb.first <= la.second;
                char *a0 = (char*)a->data, *b0 = (char*)b->data;
                bool mem = a0 < b0 + ovra_nbytes(b) && b0 < a0 + ovra_nbytes(a);
                if (!(time && mem)) continue;
                // The map is ordered by address and not by graph position, so either of the two
                // may be the later one.
                bool ok = inplace_ok(a, b) || inplace_ok(b, a);
                inplace_seen += ok;
                EXPECT_TRUE(ok) << "iteration " << iter << ": " << a->name << " [" << la.first << "," << la.second
                                << "] and " << b->name << " [" << lb.first << "," << lb.second << "] overlap";
            }
        }
    }
    // Proves that the graphs did produce in-place results; without any, the exception above would
    // have gone untested.
    EXPECT_GT(inplace_seen, 0);
}

}  // namespace
