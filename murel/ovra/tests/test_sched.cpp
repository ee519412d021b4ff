// The backend scheduler over a fake non-host "GPU" and a fake "CPU" backend:
// node assignment, splits and input copies, allocation, compute and callbacks.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_backend.h"

namespace {

// Owns one context whose pool is sized for 256 tensor headers plus one graph of up to 256 nodes.
// The size leaves no room for tensor data, so a tensor made here has memory only after a scheduler
// or a buffer allocation gives it some.
struct Ctx {
    ovra_context* ctx;
    Ctx() { ctx = ovra_init({256 * ovra_tensor_overhead() + ovra_graph_overhead_custom(256, false), nullptr, true}); }
    ~Ctx() { ovra_free(ctx); }
    ovra_tensor* f32(const char* name, int64_t n0, int64_t n1 = 1) {
        return ovra_set_name(ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, n0, n1), name);
    }
    // Builds an operation node by hand instead of through the operator constructors. The result
    // takes its four dimensions from a, and b's shape is not checked against it, so the operand
    // order decides the shape. Further sources can be put in src[2] afterwards, as long as that
    // happens before the graph is built.
    ovra_tensor* op(ovra_op o, const char* name, ovra_tensor* a, ovra_tensor* b = nullptr, float scale = 1.0f) {
        ovra_tensor* t = ovra_new_tensor_impl(ctx, OVRA_TYPE_F32, 4, a->ne, nullptr, nullptr, 0);
        t->op = o;
        t->src[0] = a;
        t->src[1] = b;
        if (o == OVRA_OP_SCALE) ovra_set_op_params_f32(t, 0, scale);
        return ovra_set_name(t, name);
    }
    // With compute set to false the graph is expanded through the no-compute variant, which
    // UnneededInputsAreNotCopied uses to show that such a graph triggers no input copies.
    ovra_cgraph* graph(ovra_tensor* out, bool compute = true) {
        ovra_cgraph* g = ovra_new_graph_custom(ctx, 256, false);
        if (compute) {
            ovra_build_forward_expand(g, out);
        } else {
            ovra_build_forward_expand_no_compute(g, out);
        }
        return g;
    }
};

// Writes base, base + 0.5, base + 1.0 and so on; with base 3 element 2 is 4. It expects an F32
// tensor that already has a buffer. The write goes through the backend interface, so it also works
// for the fake GPU memory, where it is recorded in cfg.sets. Tests that count copies clear that
// list first.
void set_values(ovra_tensor* t, float base) {
    std::vector<float> v(ovra_nelements(t));
    for (size_t i = 0; i < v.size(); i++) v[i] = base + 0.5f * (float)i;
    ovra_backend_tensor_set(t, v.data(), 0, ovra_nbytes(t));
}

std::vector<float> values(ovra_tensor* t) {
    std::vector<float> v(ovra_nelements(t));
    ovra_backend_tensor_get(t, v.data(), 0, ovra_nbytes(t));
    return v;
}

fake::BuftConfig gpu_memory() {
    fake::BuftConfig cfg;
    cfg.name = "GPU_BUF";
    return cfg;
}

// A GPU (non-host memory) and a CPU backend, and weights placed on either.
struct Rig {
    // Declared before gpu because the initializer of gpu takes its buffer type from here. Members
    // are destroyed in reverse order, so it also outlives the buffers that ~Rig frees.
    fake::BufferType gpu_buft{gpu_memory()};
    fake::Backend gpu{"GPU", OVRA_BACKEND_DEVICE_TYPE_GPU, gpu_buft.get()};
    fake::Backend cpu{"CPU", OVRA_BACKEND_DEVICE_TYPE_CPU, ovra_backend_cpu_buffer_type()};
    // Both backends append to this one list, so it shows the order of events across backends, not
    // just within one.
    std::vector<std::string> trace;
    ovra_backend_sched_t sched = nullptr;
    Ctx weights;
    std::vector<ovra_backend_buffer_t> weight_buffers;

    Rig() {
        gpu.state.trace = &trace;
        cpu.state.trace = &trace;
    }
    // The scheduler goes first, then the weight buffers. The contexts in owned are members and are
    // destroyed after this body, so the weight tensors' headers are still there while their
    // buffers are freed.
    ~Rig() {
        ovra_backend_sched_free(sched);
        for (auto* b : weight_buffers) ovra_backend_buffer_free(b);
    }
    // Creates the scheduler. Tests that change dev_cfg do it before this call, because refresh()
    // runs here. The order of bs matters: the CPU has to come last, which SchedNew.Preconditions
    // checks, and an earlier backend wins ties. Call it once per Rig, since the destructor frees
    // the one scheduler held in sched.
    void make(bool with_gpu = true, bool parallel = false, bool op_offload = false) {
        gpu.refresh();
        cpu.refresh();
        std::vector<ovra_backend_t> bs;
        if (with_gpu) bs.push_back(gpu.get());
        bs.push_back(cpu.get());
        sched = ovra_backend_sched_new(bs.data(), nullptr, (int)bs.size(), 256, parallel, op_offload);
    }
    // A weight of n floats in the given memory, usage weights.
    ovra_tensor* weight(const char* name, ovra_backend_buffer_type_t buft, int64_t n, float base) {
        Ctx* c = new Ctx;  // one context per weight so each gets its own buffer
        owned.emplace_back(c);
        ovra_tensor* w = c->f32(name, n);
        // This allocates for the whole context, so the tensor has to exist before the call, and
        // the values can be written only after it.
        ovra_backend_buffer_t b = ovra_backend_alloc_ctx_tensors_from_buft(c->ctx, buft);
        // The usage mark is what makes the tensor count as a weight when nodes are placed:
        // operations are pulled to the memory their weight lives in.
        ovra_backend_buffer_set_usage(b, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        weight_buffers.push_back(b);
        set_values(w, base);
        return w;
    }
    // Keeps the weight contexts alive for as long as the Rig, since the tensors returned by
    // weight() live in them.
    std::vector<std::unique_ptr<Ctx>> owned;
};

// x (input) -> MUL with weight w -> ADD y (input) -> SCALE: the shape of most tests.
struct Chain {
    ovra_tensor *x, *y, *mul, *add, *out;
    ovra_cgraph* g;
    // The weight is the first operand of MUL, so mul, add and out take their size from w while x
    // and y are fixed at 8 floats. A test that computes the chain therefore passes a weight of 8.
    // In mul, src[0] is the weight and src[1] the input.
    Chain(Ctx& c, ovra_tensor* w) {
        x = c.f32("x", 8);
        y = c.f32("y", 8);
        ovra_set_input(x);
        ovra_set_input(y);
        mul = c.op(OVRA_OP_MUL, "mul", w, x);
        add = c.op(OVRA_OP_ADD, "add", mul, y);
        out = c.op(OVRA_OP_SCALE, "out", add, nullptr, 0.25f);
        ovra_set_output(out);
        g = c.graph(out);
    }
    // Call it after the graph is allocated: x and y have no memory before that. It writes to the
    // original inputs, and the scheduler copies them to the GPU during compute.
    void fill() {
        set_values(x, 1.0f);
        set_values(y, -2.0f);
    }
};

// The weight places mul on the GPU, and add and out follow although neither reads a weight. The
// inputs stay on the CPU.
TEST(SchedAssign, WeightOnGpuPullsItsConsumersAndCopiesTheInput) {
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make();
    Ctx c;
    Chain ch(c, w);
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
    EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, ch.mul), r.gpu.get());
    EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, ch.add), r.gpu.get());
    EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, ch.out), r.gpu.get());
    EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, ch.x), r.cpu.get());
    // The CPU holds just the inputs, which are leaves and not operations, so it gets no split of
    // its own.
    EXPECT_EQ(ovra_backend_sched_get_n_splits(r.sched), 1);
    // Allocation rewrites the node's sources: src[1] now points to the GPU copy, named
    // backend#tensor#copy, and no longer to x. Code that fills inputs must keep its own pointer to
    // x.
    EXPECT_STREQ(ch.mul->src[1]->name, "GPU#x#0");
    EXPECT_STREQ(ch.add->src[1]->name, "GPU#y#0");
    EXPECT_EQ(ovra_backend_buffer_get_type(ch.out->buffer), r.gpu_buft.get());
    EXPECT_EQ(ovra_backend_buffer_get_type(ch.x->buffer), ovra_backend_cpu_buffer_type());
    EXPECT_GT(ovra_backend_sched_get_buffer_size(r.sched, r.gpu.get()), 0u);
    EXPECT_EQ(ovra_backend_sched_get_buffer_type(r.sched, r.cpu.get()), ovra_backend_cpu_buffer_type());
}

// Runs the same graph once with the CPU alone and once with both backends; with_gpu is also the
// index into results.
TEST(SchedAssign, TwoBackendResultEqualsCpuOnly) {
    std::vector<float> results[2];
    for (int with_gpu = 0; with_gpu < 2; with_gpu++) {
        Rig r;
        ovra_tensor* w = r.weight("w", with_gpu ? r.gpu_buft.get() : ovra_backend_cpu_buffer_type(), 8, 3.0f);
        r.make(with_gpu);
        Ctx c;
        Chain ch(c, w);
        // a CPU-pinned tail reading the GPU result: a second split with a copy back
        ovra_tensor* tail = c.op(OVRA_OP_ADD, "tail", ch.out, ch.x);
        ovra_cgraph* g = c.graph(tail);
        // The pin has to be set before allocation, because allocation decides the assignment.
        // Without it nothing here would force tail off the GPU.
        ovra_backend_sched_set_tensor_backend(r.sched, tail, r.cpu.get());
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
        // With the GPU, mul, add and out form the first split and tail the second. On the CPU
        // alone all four nodes share one split.
        EXPECT_EQ(ovra_backend_sched_get_n_splits(r.sched), with_gpu ? 2 : 1);
        if (with_gpu) {
            EXPECT_STREQ(tail->src[0]->name, "CPU#out#0");
        }
        ch.fill();
        ASSERT_EQ(ovra_backend_sched_graph_compute(r.sched, g), OVRA_EXIT_SUCCESS);
        results[with_gpu] = values(tail);
        // The GPU split is computed once; in the round without a GPU in the scheduler the counter
        // stays at 0.
        EXPECT_EQ(r.gpu.state.n_compute, with_gpu);
    }
    // (3 + .5i) * (1 + .5i) + (-2 + .5i), scaled by .25, plus (1 + .5i)
    for (int i = 0; i < 8; i++) {
        // For i = 2: a = 4, x = 2, y = -1, so the result is (8 - 1) * 0.25 + 2 = 3.75.
        float a = 3 + 0.5f * i, x = 1 + 0.5f * i, y = -2 + 0.5f * i;
        EXPECT_FLOAT_EQ(results[0][i], (a * x + y) * 0.25f + x);
    }
    // Stricter than the check above, which tolerates a few units of rounding: both placements must
    // give exactly equal floats.
    EXPECT_EQ(results[0], results[1]);
}

// The device accepts MUL for offloading in both rounds, so the scheduler's op_offload flag is the
// only difference. Without it mul stays on the CPU, where its weight lives.
TEST(SchedAssign, HostWeightOffloadedOnlyWhenAsked) {
    for (bool offload : {false, true}) {
        Rig r;
        r.gpu.dev_cfg.has_offload = true;
        r.gpu.dev_cfg.offload_ops = {OVRA_OP_MUL};
        ovra_tensor* w = r.weight("w", ovra_backend_cpu_buffer_type(), 8, 1.0f);
        r.make(true, false, offload);
        Ctx c;
        Chain ch(c, w);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
        EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, ch.mul), offload ? r.gpu.get() : r.cpu.get());
        if (offload) {
            EXPECT_STREQ(ch.mul->src[0]->name, "GPU#w#0");  // the weight is copied up
        }
    }
}

// The node reads x (CPU), w (GPU weight) and y (CPU). As a MUL it follows its weight to the GPU;
// as a ROPE the weight has no pull and the sources are counted, two against one for the CPU.
TEST(SchedAssign, RopeIsNotPlacedByItsWeight) {
    for (ovra_op o : {OVRA_OP_MUL, OVRA_OP_ROPE}) {
        Rig r;
        r.gpu.dev_cfg.unsupported_ops = {OVRA_OP_SCALE};  // keep the GPU from spreading
        ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 1.0f);
        r.make();
        Ctx c;
        ovra_tensor* x = c.f32("x", 8);
        ovra_tensor* y = c.f32("y", 8);
        ovra_set_input(x);
        ovra_set_input(y);
        ovra_tensor* n = c.op(o, "n", x, w);
        // Set before the graph is built, so that y is reached as a leaf and takes part in the
        // count.
        n->src[2] = y;
        ovra_cgraph* g = c.graph(c.op(OVRA_OP_SCALE, "s", n));
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
        // Without the weight's pull, two CPU-readable sources beat one GPU one.
        EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, n), o == OVRA_OP_ROPE ? r.cpu.get() : r.gpu.get());
    }
}

// A node nothing pulls goes where most of its sources can be read; at an even
// count (one GPU source, one CPU source) the earlier backend keeps it.
TEST(SchedAssign, AnEvenCountKeepsTheEarlierBackend) {
    // With one CPU source the count is 1 to 1 and the GPU, first in the backend list, keeps the
    // node. With two it is 2 to 1 for the CPU.
    for (int n_cpu_sources : {1, 2}) {
        SCOPED_TRACE(n_cpu_sources);
        Rig r;
        r.gpu.dev_cfg.unsupported_ops = {OVRA_OP_SCALE};  // keep the GPU from spreading
        ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 1.0f);
        r.make();
        Ctx c;
        ovra_tensor* x = c.f32("x", 8);
        ovra_set_input(x);
        ovra_tensor* n = c.op(OVRA_OP_ROPE, "n", x, w);  // a rope is not placed by its weight
        if (n_cpu_sources == 2) {
            n->src[2] = c.f32("y", 8);
            ovra_set_input(n->src[2]);
        }
        ovra_cgraph* g = c.graph(c.op(OVRA_OP_SCALE, "s", n));
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
        EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, n), n_cpu_sources == 1 ? r.gpu.get() : r.cpu.get());
    }
}

// The GPU can read the memory of s but does not support SCALE, and the CPU could run SCALE but
// cannot read GPU_BUF. The tensor is already placed, so the scheduler cannot move it and stops.
TEST(SchedAssign, PreAllocatedTensorThatNoBackendCanRun) {
    Rig r;
    r.gpu.dev_cfg.unsupported_ops = {OVRA_OP_SCALE};
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 1.0f);
    r.make();
    Ctx c;
    ovra_tensor* v = ovra_view_1d(c.ctx, w, 8, 0);
    ovra_tensor* s = c.op(OVRA_OP_SCALE, "s", v);
    s->view_src = w;  // a pre-placed result in memory only the GPU reads
    s->buffer = w->buffer;
    s->data = w->data;
    ovra_cgraph* g = c.graph(c.op(OVRA_OP_ADD, "a", s, v));
    // A death test runs its statement in a child process, so the scheduler in this process is not
    // touched by the failed call.
    EXPECT_DEATH(ovra_backend_sched_alloc_graph(r.sched, g),
                 "pre-allocated tensor \\(s\\) in a buffer \\(GPU_BUF\\) that cannot run the operation \\(SCALE\\)");
}

// Reshape and transpose only reinterpret memory: the 8 x 2 tensor becomes 4 x 4 over the same 16
// floats. Even with nothing to calculate there is still one split.
TEST(SchedSplit, OnlyViewsGiveOneSplitWithoutInputs) {
    Rig r;
    r.make();
    Ctx c;
    ovra_tensor* x = c.f32("x", 8, 2);
    ovra_set_input(x);
    ovra_tensor* t = ovra_transpose(c.ctx, ovra_reshape_2d(c.ctx, x, 4, 4));
    ovra_cgraph* g = c.graph(t);
    // No alloc_graph call comes first: computing a graph that is not allocated yet allocates it.
    ASSERT_EQ(ovra_backend_sched_graph_compute(r.sched, g), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(ovra_backend_sched_get_n_splits(r.sched), 1);
    // Both views start at offset 0, so the result has the very address of x.
    EXPECT_EQ(t->data, x->data);
}

TEST(SchedSplit, UnneededInputsAreNotCopied) {
    for (bool compute : {true, false}) {
        Rig r;
        ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 1.0f);
        r.make();
        Ctx c;
        ovra_tensor* x = c.f32("x", 8);
        ovra_set_input(x);
        ovra_tensor* out = c.op(OVRA_OP_MUL, "mul", w, x);
        ovra_cgraph* g = c.graph(out, compute);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
        set_values(x, 1.0f);
        // Creating the weight already wrote to GPU memory, so the list is emptied to count just
        // the writes made by compute.
        r.gpu_buft.cfg.sets.clear();
        ASSERT_EQ(ovra_backend_sched_graph_compute(r.sched, g), OVRA_EXIT_SUCCESS);
        // The one write is the copy of x; w already lives on the GPU and needs none.
        EXPECT_EQ(r.gpu_buft.cfg.sets.size(), compute ? 1u : 0u);
    }
}

// With parallel set and a device that has events, the scheduler keeps four copies of each split
// input, so a new input can be written while an earlier graph may still be running.
TEST(SchedSplit, ParallelCopiesAndEvents) {
    Rig r;
    r.gpu.dev_cfg.has_events = true;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make(true, true);
    EXPECT_EQ(ovra_backend_sched_get_n_copies(r.sched), 4);
    for (int step = 0; step < 3; step++) {
        Ctx c;
        Chain ch(c, w);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
        // Copies rotate with every allocation; the graph input itself is its current copy.
        EXPECT_EQ(std::string(ch.mul->src[1]->name), "GPU#x#" + std::to_string(step));
        EXPECT_TRUE(ch.mul->src[1]->flags & OVRA_TENSOR_FLAG_INPUT);
        EXPECT_TRUE(ch.mul->src[1]->flags & OVRA_TENSOR_FLAG_OUTPUT);
        ch.fill();
        ASSERT_EQ(ovra_backend_sched_graph_compute_async(r.sched, ch.g), OVRA_EXIT_SUCCESS);
        // The compute call is asynchronous, so the results may be read only after this wait.
        ovra_backend_sched_synchronize(r.sched);
        std::vector<float> v = values(ch.out);
        // Element 2 has w = 4, x = 2 and y = -1, which gives 1.75.
        EXPECT_FLOAT_EQ(v[2], (4.0f * 2.0f - 1.0f) * 0.25f);
        // The next step builds its tensors in a new context, so the scheduler must drop its
        // assignments for these before they are freed.
        ovra_backend_sched_reset(r.sched);
    }
}

TEST(SchedSplit, ScratchWhoseLastComesBeforeItsFirst) {
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    // The hook sees the split's graph and asks for 64 bytes that live from the last node to the
    // first. That range is reversed, and it is caught during allocation.
    r.gpu.state.optimize = [](ovra_cgraph* g, ovra_backend_graph_hooks* h) {
        h->add_scratch(h->user_data, 64, g->nodes[g->n_nodes - 1], g->nodes[0]);
    };
    r.make();
    Ctx c;
    Chain ch(c, w);
    EXPECT_DEATH(ovra_backend_sched_alloc_graph(r.sched, ch.g),
                 "scratch_pending.count\\(keep\\[k \\+ s\\]\\) == 0 && \"add_scratch: last is before first\"");
}

TEST(SchedSplit, ScratchAndDependenciesAreAllocated) {
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    // Static so that the hook, a lambda without captures, can hand the tensor back to the test.
    static ovra_tensor* scratch;
    r.gpu.state.optimize = [](ovra_cgraph* g, ovra_backend_graph_hooks* h) {
        // Asks for 100 bytes that live from the first node, mul, to the last, out.
        scratch = h->add_scratch(h->user_data, 100, g->nodes[0], g->nodes[g->n_nodes - 1]);
        // Makes the last node depend on the first, which extends the life of mul beyond add, its
        // only reader. Without this its memory would be free for reuse when out is placed.
        h->add_dep(h->user_data, g->nodes[0], g->nodes[g->n_nodes - 1]);
        h->add_dep(h->user_data, g->nodes[0], g->nodes[g->n_nodes - 1]);  // once only
    };
    r.make();
    Ctx c;
    Chain ch(c, w);
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
    ASSERT_NE(scratch->data, nullptr);
    // The name carries a running number and the name of the first node in the range.
    EXPECT_STREQ(scratch->name, "scratch-0 (mul)");
    EXPECT_EQ(ovra_backend_buffer_get_type(scratch->buffer), r.gpu_buft.get());
    // mul is kept alive until out ran: its memory is not reused by out.
    char* m = (char*)ch.mul->data;
    char* o = (char*)ch.out->data;
    // Each result is 8 floats, 32 bytes. Two ranges are disjoint when one ends at or before the
    // start of the other.
    EXPECT_TRUE(o + 32 <= m || m + 32 <= o);
    char* s = (char*)scratch->data;
    // The scratch range includes the last node, so out must not overlap it either.
    EXPECT_TRUE(s + 100 <= o || o + 32 <= s);
}

// After reserving with a sample graph, later graphs of the same shape must fit in the buffers
// already there. This is checked by the debug switch and by counting allocations.
TEST(SchedAlloc, ReservedSchedulerReusesItsBuffers) {
    setenv("OVRA_SCHED_DEBUG_REALLOC", "2", 1);  // any re-reservation after the reserve would stop
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make();
    // The switch is read by the time make() returns, so it can be removed here and does not leak
    // into other tests.
    unsetenv("OVRA_SCHED_DEBUG_REALLOC");
    {
        Ctx c;
        Chain ch(c, w);
        // Reserving takes only sizes from this graph; its context is gone before the first real
        // allocation.
        ASSERT_TRUE(ovra_backend_sched_reserve(r.sched, ch.g));
    }
    // The count already includes the buffer of the weight, so the later checks compare against
    // this number and not against zero.
    const int allocs = r.gpu_buft.cfg.n_alloc;
    const size_t gpu_size = ovra_backend_sched_get_buffer_size(r.sched, r.gpu.get());
    EXPECT_GT(gpu_size, 0u);
    for (int step = 0; step < 3; step++) {
        Ctx c;
        Chain ch(c, w);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
        ch.fill();
        ASSERT_EQ(ovra_backend_sched_graph_compute(r.sched, ch.g), OVRA_EXIT_SUCCESS);
        EXPECT_FLOAT_EQ(values(ch.out)[0], (3.0f * 1.0f - 2.0f) * 0.25f);
        ovra_backend_sched_reset(r.sched);
    }
    EXPECT_EQ(r.gpu_buft.cfg.n_alloc, allocs);
    Ctx c;
    Chain ch(c, w);
    // One entry per backend in the order given to make(), so sizes[0] belongs to the GPU.
    size_t sizes[2];
    // Reports the needed sizes without allocating, as the unchanged count below confirms.
    ovra_backend_sched_reserve_size(r.sched, ch.g, sizes);
    EXPECT_EQ(sizes[0], gpu_size);
    EXPECT_EQ(r.gpu_buft.cfg.n_alloc, allocs);
}

// ---- compute ----

TEST(SchedCompute, AllocationFailureIsAStatus) {
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make();
    // Switched on after the weight has its buffer, so that the failure hits the scheduler's own
    // allocation during compute.
    r.gpu_buft.cfg.fail_alloc = true;
    Ctx c;
    Chain ch(c, w);
    // The failure is expected to log, so the output is silenced for this call and the default
    // logger restored after it.
    ovra_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    EXPECT_EQ(ovra_backend_sched_graph_compute_async(r.sched, ch.g), OVRA_STATUS_ALLOC_FAILED);
    ovra_log_set(nullptr, nullptr);
    EXPECT_EQ(r.gpu.state.n_compute, 0);
}

TEST(SchedCompute, BackendStatusStopsLaterSplits) {
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make();
    Ctx c;
    Chain ch(c, w);
    ovra_tensor* tail = c.op(OVRA_OP_ADD, "tail", ch.out, ch.x);
    ovra_cgraph* g = c.graph(tail);
    ovra_backend_sched_set_tensor_backend(r.sched, tail, r.cpu.get());
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
    // Set after allocation, so it affects the compute of the GPU split. The value must come back
    // to the caller unchanged, and the CPU split with tail must not run.
    r.gpu.state.status = (ovra_status)-7;
    EXPECT_EQ(ovra_backend_sched_graph_compute_async(r.sched, g), (ovra_status)-7);
    EXPECT_EQ(r.cpu.state.n_compute, 0);
}

// A split with no inputs to copy has no copy that would make it wait for the backend before it.
// The trace must still show the wait.
TEST(SchedCompute, SplitWithoutInputsWaitsForThePreviousBackend) {
    Rig r;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make();
    Ctx c;
    ovra_tensor* x = c.f32("x", 8);
    ovra_set_input(x);
    ovra_tensor* m = c.op(OVRA_OP_MUL, "m", w, x);
    ovra_tensor* s = c.op(OVRA_OP_SCALE, "s", x, nullptr, 2.0f);  // reads only CPU memory
    ovra_tensor* both = c.op(OVRA_OP_ADD, "both", m, m);
    ovra_cgraph* g = ovra_new_graph_custom(c.ctx, 256, false);
    // Expanding the nodes one by one fixes the order m, s, both. Together with the pins this gives
    // the splits GPU, CPU, GPU.
    ovra_build_forward_expand(g, m);
    ovra_build_forward_expand(g, s);
    ovra_build_forward_expand(g, both);
    ovra_backend_sched_set_tensor_backend(r.sched, s, r.cpu.get());
    ovra_backend_sched_set_tensor_backend(r.sched, both, r.gpu.get());
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
    ASSERT_EQ(ovra_backend_sched_get_n_splits(r.sched), 3);
    set_values(x, 1.0f);
    r.trace.clear();
    ASSERT_EQ(ovra_backend_sched_graph_compute_async(r.sched, g), OVRA_EXIT_SUCCESS);
    // GPU split, then the CPU split (no inputs) after waiting for the GPU, then the GPU again.
    auto first_cpu = std::find(r.trace.begin(), r.trace.end(), "compute:CPU");
    ASSERT_NE(first_cpu, r.trace.end());
    // The entry directly before the first CPU compute must be the wait for the GPU; a wait
    // anywhere earlier is not enough.
    EXPECT_EQ(*(first_cpu - 1), "sync:GPU");
}

// asked collects the nodes offered before they run, seen those handed over after they ran.
// want_all is the answer to every offer, and stop_at names the node after which the callback asks
// to stop.
struct EvalLog {
    std::vector<std::string> asked, seen;
    bool want_all = false;
    std::string stop_at;
};

// Called in two phases. With ask set, the return value says whether the caller wants to see this
// node once it is computed; otherwise the node is ready and the return value says whether to go
// on.
bool eval_cb(ovra_tensor* t, bool ask, void* ud) {
    auto* log = static_cast<EvalLog*>(ud);
    if (ask) {
        log->asked.push_back(t->name);
        return log->want_all;
    }
    log->seen.push_back(t->name);
    return t->name != log->stop_at;
}

// Nodes that nobody wants to see are computed together; a wanted node ends the batch, so its
// result can be shown. The chain has three GPU nodes and the CPU node tail.
TEST(SchedCompute, EvalCallbackDecidesTheGranularity) {
    struct Case {
        bool want_all;
        const char* stop_at;
        int gpu_computes, cpu_computes;
        size_t seen;
    } cases[] = {
        {false, "", 1, 1, 0},  // one view per split
        {true, "", 3, 1, 4},   // one per node
        {true, "add", 2, 1, 3},  // stop within the GPU split; the CPU split still runs
    };
    for (const Case& k : cases) {
        Rig r;
        ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
        r.make();
        Ctx c;
        Chain ch(c, w);
        ovra_tensor* tail = c.op(OVRA_OP_ADD, "tail", ch.out, ch.x);
        ovra_cgraph* g = c.graph(tail);
        ovra_backend_sched_set_tensor_backend(r.sched, tail, r.cpu.get());
        EvalLog log;
        log.want_all = k.want_all;
        log.stop_at = k.stop_at;
        ovra_backend_sched_set_eval_callback(r.sched, eval_cb, &log);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
        ch.fill();
        // Taken after allocation, so that waits from setting up are not counted as waits for the
        // callback.
        const int gpu_syncs = r.gpu.state.n_sync;
        ASSERT_EQ(ovra_backend_sched_graph_compute_async(r.sched, g), OVRA_EXIT_SUCCESS);
        EXPECT_EQ(r.gpu.state.n_compute, k.gpu_computes) << k.want_all << k.stop_at;
        EXPECT_EQ(r.cpu.state.n_compute, k.cpu_computes);
        EXPECT_EQ(log.seen.size(), k.seen);
        // At least one wait per GPU batch, because a result must be finished before it is shown.
        EXPECT_GE(r.gpu.state.n_sync - gpu_syncs, k.gpu_computes);
        if (!k.want_all) {
            // Every node is offered once even if none is wanted: mul, add, out and tail.
            EXPECT_EQ(log.asked.size(), 4u);
        }
    }
}

// The callback is offered the copy of a host weight into GPU memory. Returning true means it has
// taken care of the copy and the scheduler skips its own. This one writes nothing when it takes
// over, so the value of m is not checked.
TEST(SchedCompute, InputCopyCallbackTakesOverHostWeights) {
    for (bool take : {false, true}) {
        Rig r;
        ovra_tensor* w = r.weight("w", ovra_backend_cpu_buffer_type(), 8, 3.0f);
        r.make();
        Ctx c;
        ovra_tensor* x = r.weight("xw", r.gpu_buft.get(), 8, 1.0f);
        ovra_tensor* m = c.op(OVRA_OP_MUL, "m", x, w);
        ovra_cgraph* g = c.graph(m);
        static int offered;
        // The counter is static for the sake of the lambda without captures, so it has to be reset
        // in each round.
        offered = 0;
        ovra_backend_sched_set_input_copy_callback(
            r.sched,
            [](ovra_backend_t, ovra_tensor* in, ovra_tensor* cpy, ovra_cgraph*, void* ud) {
                offered++;
                EXPECT_STREQ(in->name, "w");
                EXPECT_STREQ(cpy->name, "GPU#w#0");
                return *static_cast<bool*>(ud);
            },
            &take);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
        EXPECT_EQ(ovra_backend_sched_get_tensor_backend(r.sched, m), r.gpu.get());
        r.gpu_buft.cfg.sets.clear();
        ASSERT_EQ(ovra_backend_sched_graph_compute(r.sched, g), OVRA_EXIT_SUCCESS);
        EXPECT_EQ(offered, 1);
        // The list was cleared just before compute, so the single write in the round that declines
        // is the scheduler's copy of w.
        EXPECT_EQ(r.gpu_buft.cfg.sets.size(), take ? 0u : 1u);
    }
}

TEST(SchedCompute, ResultsOfAnEarlierSplitArePrefetched) {
    // GPU splits 0 and 2, CPU splits 1 and 3; split 3 reads a result of split 0.
    Rig r;
    r.gpu.dev_cfg.has_events = true;
    // Lets the GPU start a download without blocking, which the early fetch relies on.
    r.gpu.dev_cfg.has_get_async = true;
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
    r.make();
    Ctx c;
    ovra_tensor* x = c.f32("x", 8);
    ovra_set_input(x);
    ovra_tensor* a = c.op(OVRA_OP_MUL, "a", w, x);               // GPU, split 0
    ovra_tensor* b = c.op(OVRA_OP_SCALE, "b", x, nullptr, 2.0f);  // CPU, split 1
    ovra_tensor* d = c.op(OVRA_OP_ADD, "d", w, a);               // GPU, split 2
    ovra_tensor* e = c.op(OVRA_OP_ADD, "e", a, b);               // CPU, split 3
    // A third source makes split 3 need results from both GPU splits, a from split 0 and d from
    // split 2. ADD sums just the first two sources, so d does not show in the value.
    e->src[2] = d;
    ovra_cgraph* g = ovra_new_graph_custom(c.ctx, 256, false);
    for (ovra_tensor* t : {a, b, d, e}) ovra_build_forward_expand(g, t);
    ovra_backend_sched_set_tensor_backend(r.sched, b, r.cpu.get());
    ovra_backend_sched_set_tensor_backend(r.sched, e, r.cpu.get());
    ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, g));
    ASSERT_EQ(ovra_backend_sched_get_n_splits(r.sched), 4);
    set_values(x, 1.0f);
    r.trace.clear();
    ASSERT_EQ(ovra_backend_sched_graph_compute(r.sched, g), OVRA_EXIT_SUCCESS);
    // a is downloaded before the GPU computes split 2; d by the ordinary copy after it.
    std::vector<std::string> gpu_work;
    for (auto& s : r.trace) {
        if (s == "compute:GPU" || s.rfind("get_async:", 0) == 0) gpu_work.push_back(s);
    }
    // The order is the point: the download of a must lie between the two GPU computes. If it were
    // started when split 3 needs it, it would come last.
    EXPECT_EQ(gpu_work, (std::vector<std::string>{"compute:GPU", "get_async:a", "compute:GPU"}));
    std::vector<float> v = values(e);
    for (int i = 0; i < 8; i++) {
        float wv = 3 + 0.5f * i, xv = 1 + 0.5f * i;
        // For i = 2: w = 4 and x = 2, so e is 8 + 4 = 12.
        EXPECT_FLOAT_EQ(v[i], wv * xv + 2 * xv);
    }
}

// ---- debug switches ----

std::string captured;
// Appends instead of assigning, because one line of output may arrive in several pieces.
void capture(ovra_log_level level, const char* text, void*) {
    if (level == OVRA_LOG_LEVEL_DEBUG) captured += text;
}

// Level 1 prints the splits; level 2 adds a line per node.
TEST(SchedDebug, SplitAndNodeLines) {
    for (const char* level : {"1", "2"}) {
        setenv("OVRA_SCHED_DEBUG", level, 1);
        Rig r;
        ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 8, 3.0f);
        r.make();
        unsetenv("OVRA_SCHED_DEBUG");
        Ctx c;
        Chain ch(c, w);
        captured.clear();
        ovra_log_set(capture, nullptr);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
        ovra_log_set(nullptr, nullptr);
        // The two inputs are 32 bytes each, which shows as 0K. The match includes the column
        // padding, so a change of the print format needs a change here.
        EXPECT_NE(captured.find("\n## SPLIT #0: GPU # 2 inputs: [x (   0K)] [y (   0K)] \n"), std::string::npos)
            << captured;
        const std::string node_line = "node #  0 (       MUL):                  mul (   0K) [  GPU         ] use=1,c=1:";
        // Compares two booleans: the node line must be present at level 2 and absent at level 1.
        EXPECT_EQ(captured.find(node_line) != std::string::npos, level[0] == '2') << captured;
    }
}

// At this level the first allocation may reserve memory, but a later graph that no longer fits the
// plan stops the process.
TEST(SchedDebug, UnexpectedReallocationStops) {
    setenv("OVRA_SCHED_DEBUG_REALLOC", "1", 1);
    Rig r;
    // With 64 floats in the weight, mul, add and out have the same size in both graphs. What grows
    // is x and y, from 32 to 256 bytes. The first graph is allocated but not computed.
    ovra_tensor* w = r.weight("w", r.gpu_buft.get(), 64, 3.0f);
    r.make();
    unsetenv("OVRA_SCHED_DEBUG_REALLOC");
    {
        Ctx c;
        Chain ch(c, w);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(r.sched, ch.g));
        ovra_backend_sched_reset(r.sched);
    }
    // Same structure and assignment, larger tensors: the plan no longer fits.
    Ctx c;
    ovra_tensor* x = c.f32("x", 64);
    ovra_tensor* y = c.f32("y", 64);
    ovra_set_input(x);
    ovra_set_input(y);
    ovra_tensor* out =
        c.op(OVRA_OP_SCALE, "out", c.op(OVRA_OP_ADD, "add", c.op(OVRA_OP_MUL, "mul", w, x), y), nullptr, 0.25f);
    ovra_set_output(out);
    ovra_cgraph* g = c.graph(out);
    // The expected message counts 7 nodes although the test builds three operations: the scheduler
    // reports its own graph, which holds more than those. The 3 leafs match w, x and y.
    EXPECT_DEATH(ovra_backend_sched_alloc_graph(r.sched, g),
                 "ovra_backend_sched_alloc_splits: unexpected graph reallocation \\(graph size = 7, nodes = 7, "
                 "leafs = 3\\), debug_realloc = 1");
}

// Checks three rules: the last backend is a CPU, each buffer type is usable by the backend at the
// same index, and queries name a backend the scheduler was created with.
TEST(SchedNew, Preconditions) {
    fake::BufferType bt;
    fake::Backend gpu("GPU", OVRA_BACKEND_DEVICE_TYPE_GPU, bt.get());
    ovra_backend_t only_gpu[1] = {gpu.get()};
    EXPECT_DEATH(ovra_backend_sched_new(only_gpu, nullptr, 1, 64, false, false),
                 "ovra_backend_dev_type\\(ovra_backend_get_device\\(backends\\[n_backends - 1\\]\\)\\) == "
                 "OVRA_BACKEND_DEVICE_TYPE_CPU");
    fake::Backend cpu("CPU", OVRA_BACKEND_DEVICE_TYPE_CPU, ovra_backend_cpu_buffer_type());
    ovra_backend_t bs[1] = {cpu.get()};
    ovra_backend_buffer_type_t wrong[1] = {bt.get()};
    EXPECT_DEATH(ovra_backend_sched_new(bs, wrong, 1, 64, false, false),
                 "ovra_backend_supports_buft\\(backends\\[b\\], sched->bufts\\[b\\]\\)");
    // Null in place of the buffer types is accepted and leaves the choice to the scheduler.
    ovra_backend_sched_t s = ovra_backend_sched_new(bs, nullptr, 1, 64, false, false);
    EXPECT_DEATH(ovra_backend_sched_get_buffer_size(s, gpu.get()),
                 "backend_index >= 0 && backend_index < sched->n_backends");
    ovra_backend_sched_free(s);
    // Freeing null does nothing, which ~Rig relies on when make() was not called.
    ovra_backend_sched_free(nullptr);
}

}  // namespace
