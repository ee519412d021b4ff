// Graphs on the meta backend: a small two-layer perceptron split over CPU
// members gives the single-device result, with the built-in all-reduce and
// with a member-registry communicator.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "meta_test_util.h"

using namespace metatest;

namespace {

// Every hidden split given to set_hidden_split has to add up to N_HID: 5 + 7, 4 + 3 + 5, 6 + 0 + 6
// and 2 + 3 + 1 + 4 + 2 all make 12.
constexpr int64_t N_IN = 8, N_HID = 12, N_TOK = 3;

// Handles into a context, which owns the tensors, so they end with that context. make_weights
// fills the fields by position: a field moved here must move there too, or two weights trade
// places without a compile error.
struct Weights {
    ovra_tensor *w1, *b1, *w2, *s, *b2, *w3, *b3, *w4, *w5, *b4;
};

// Host values of every weight, by name, drawn once.
std::map<std::string, std::vector<float>> host_values() {
    // The fixed seed is what makes results comparable: each Runner draws the values anew, and the
    // reference and the split run still start from equal weights.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto draw = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = u(rng);
        return v;
    };
    // The elements of a braced list are evaluated left to right, so the draws follow the order
    // written here, although the map then sorts by name. Each count must equal the element count
    // of the tensor of that name, such as 8 * 12 = 96 for w1.
    return {{"w1", draw(N_IN * N_HID)}, {"b1", draw(N_HID)}, {"w2", draw(N_HID * N_IN)}, {"s", draw(N_IN)},
            {"b2", draw(N_IN)},         {"w3", draw(N_IN * N_HID)}, {"b3", draw(N_HID)}, {"w4", draw(N_HID * N_IN)},
            {"w5", draw(N_HID * N_IN)}, {"b4", draw(N_IN)}};
}

// Creates the tensors with names and shapes only. Callers then allocate the context from a buffer
// type and call upload, which finds the values through these names.
Weights make_weights(ovra_context* ctx) {
    auto mk = [&](const char* name, std::initializer_list<int64_t> ne) {
        std::vector<int64_t> v(ne);
        ovra_tensor* t = ovra_new_tensor(ctx, OVRA_TYPE_F32, (int)v.size(), v.data());
        return ovra_set_name(t, name);
    };
    // The first extent is the one contracted by ovra_mul_mat: w1 {8, 12} times x {8, 3} gives {12,
    // 3}, and w2 {12, 8} takes that back to {8, 3}.
    return {mk("w1", {N_IN, N_HID}), mk("b1", {N_HID}),        mk("w2", {N_HID, N_IN}), mk("s", {N_IN}),
            mk("b2", {N_IN}),        mk("w3", {N_IN, N_HID}),  mk("b3", {N_HID}),       mk("w4", {N_HID, N_IN}),
            mk("w5", {N_HID, N_IN}), mk("b4", {N_IN})};
}

// Fills every tensor of the context, so the context may hold weights only: a name without an entry
// makes at() throw. Entries without a tensor are ignored, which lets a graph with just w1 and w2
// use the full map.
void upload(ovra_context* ctx, const std::map<std::string, std::vector<float>>& values) {
    for (ovra_tensor* t = ovra_get_first_tensor(ctx); t; t = ovra_get_next_tensor(ctx, t)) {
        const std::vector<float>& v = values.at(t->name);
        // The byte count comes from the host vector, not from the tensor, so the two must agree.
        // The write hands over the whole tensor from offset 0, also when its members each keep
        // only a share.
        ovra_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

// Two layers: the first scales its partial product by a mirrored factor, the
// second sums two partial branches; either way one all-reduce per layer.
ovra_tensor* build_mlp(ovra_context* ctx, const Weights& w, ovra_tensor* x) {
    // With the hidden split, a member holds some rows of w1 and the matching part of b1, and x in
    // full. It computes its own hidden units completely, so nothing has to be summed here.
    ovra_tensor* h1 = ovra_tanh(ctx, ovra_add(ctx, ovra_mul_mat(ctx, w.w1, x), w.b1));
    // w2 is split along the contracted extent, so each member's product covers its own hidden
    // units only and the true value is the sum over members. Scaling by s can come before that
    // sum, as s * (a + b) = s * a + s * b. Adding b2 cannot: three members would count it three
    // times. The all-reduce therefore falls on "scaled".
    ovra_tensor* y1 = ovra_add(ctx, ovra_set_name(ovra_mul(ctx, ovra_mul_mat(ctx, w.w2, h1), w.s), "scaled"), w.b2);
    // y1 is whole again on every member at this point, which the second layer needs in order to
    // split its hidden units like the first.
    ovra_tensor* h2 = ovra_relu(ctx, ovra_add(ctx, ovra_mul_mat(ctx, w.w3, y1), w.b3));
    // Both products are partial, and adding them member by member keeps the total: (a0 + b0) + (a1
    // + b1) equals (a0 + a1) + (b0 + b1). One reduction of "o2" thus replaces one per branch.
    ovra_tensor* o2 = ovra_add(ctx, ovra_mul_mat(ctx, w.w4, h2), ovra_mul_mat(ctx, w.w5, ovra_tanh(ctx, h2)));
    ovra_tensor* y2 = ovra_add(ctx, ovra_set_name(o2, "o2"), w.b4);
    ovra_set_output(y2);
    return y2;
}

// The variant shifts the phase, so two variants give different inputs and a result left over from
// another run does not pass for the new one. Element 2 of variant 1, for example, is sin(0.74 +
// 1).
std::vector<float> input_values(int variant) {
    std::vector<float> v(N_IN * N_TOK);
    for (size_t i = 0; i < v.size(); i++) v[i] = std::sin(0.37f * (float)i + (float)variant);
    return v;
}

// Runs the perceptron on one backend whose weights live in wbuft and whose
// graph is placed in gbuft.
struct Runner {
    // Weights and graph tensors sit in separate contexts, because the weights are allocated as a
    // whole context while the graph's tensors are placed by the graph allocator.
    ovra_context* wctx = new_ctx(16);
    ovra_context* gctx = new_ctx(64);
    ovra_backend_buffer_t wbuf = nullptr;
    ovra_gallocr_t galloc = nullptr;
    ovra_cgraph* graph = nullptr;
    ovra_tensor* x = nullptr;
    ovra_tensor* y = nullptr;
    // Borrowed: the destructor does not free it. Tests put the Runner in an inner block so that
    // its buffers are gone before the backend is freed.
    ovra_backend_t backend;

    // The order is fixed: create weights, allocate them, upload, then build the graph on top of
    // them and allocate it. A failed check is recorded but does not stop the constructor, since
    // the ASSERT macros cannot be used in one.
    Runner(ovra_backend_t be, ovra_backend_buffer_type_t buft) : backend(be) {
        Weights w = make_weights(wctx);
        wbuf = ovra_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        EXPECT_NE(wbuf, nullptr);
        upload(wctx, host_values());
        // x belongs to the graph context. In wctx it would be allocated as a weight, and upload
        // would throw for it, as host_values has no "x".
        x = ovra_new_tensor_2d(gctx, OVRA_TYPE_F32, N_IN, N_TOK);
        ovra_set_name(x, "x");
        ovra_set_input(x);
        y = build_mlp(gctx, w, x);
        graph = ovra_new_graph_custom(gctx, 256, false);
        ovra_build_forward_expand(graph, y);
        galloc = ovra_gallocr_new_n(&buft, 1);
        // x and y get their memory here, so run can write x and tests can clear y's buffer only
        // after construction.
        EXPECT_TRUE(ovra_gallocr_alloc_graph(galloc, graph));
    }
    // Frees the memory first and the contexts holding the tensor records last. The results of run
    // are host copies and stay valid after this.
    ~Runner() {
        ovra_gallocr_free(galloc);
        ovra_backend_buffer_free(wbuf);
        ovra_free(gctx);
        ovra_free(wctx);
    }
    // A copy would hold the same handles, and both destructors would free them.
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Can be called again and again on the same graph and allocation. Each call writes x afresh,
    // computes, waits and copies y out.
    std::vector<float> run(int variant) {
        std::vector<float> in = input_values(variant);
        ovra_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
        // The compute call may return before the work is done, so the output may be read only
        // after the synchronize below.
        EXPECT_EQ(ovra_backend_graph_compute_async(backend, graph), OVRA_EXIT_SUCCESS);
        ovra_backend_synchronize(backend);
        // y has 8 * 3 = 24 elements, so 24 floats here match the 96 bytes read below.
        std::vector<float> out((size_t)ovra_nelements(y));
        ovra_backend_tensor_get(y, out.data(), 0, ovra_nbytes(y));
        return out;
    }
};

// Runs the same Runner on a single CPU backend, so that the expected values come from the same
// weights, input and graph with no split at all.
std::vector<float> reference(int variant) {
    ovra_backend_t cpu = ovra_backend_cpu_init();
    ovra_backend_set_n_threads(cpu, 2);
    std::vector<float> out;
    {
        // The block ends the Runner before the backend it uses is freed. The result survives
        // because it was copied into out.
        Runner r(cpu, ovra_backend_cpu_buffer_type());
        out = r.run(variant);
    }
    ovra_backend_free(cpu);
    return out;
}

// A size mismatch returns from this helper alone, not from the calling test, and keeps the loop
// from reading past the shorter vector.
void expect_near(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    // Splitting changes the order of the float additions, so equality is not expected. The bound
    // is absolute near zero and relative for large values: 1e-4 for a wanted 0, 4e-4 for a wanted
    // 3.
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-4f * (1.0f + std::fabs(want[i]))) << i;
}

// Hidden units split by `hid`; the rest mirrored.
void set_hidden_split(StateTable& table, const std::vector<int64_t>& hid) {
    // Axis 1 of w1 and w3 counts the hidden units. Weights not named in this function, s, b2 and
    // b4, get no entry.
    ss_t rows = ss_axis(OVRA_BACKEND_SPLIT_AXIS_1);
    // hid[j] is the number of hidden units of member j. A 0 is allowed and leaves that member
    // without any.
    for (size_t j = 0; j < hid.size(); j++) rows.ne[j] = hid[j];
    // The columns reuse the shares of the rows. Both have to agree per member, since the hidden
    // units a member computes with w1 are the very ones it contracts with its part of w2.
    ss_t cols = rows;
    cols.axis = OVRA_BACKEND_SPLIT_AXIS_0;
    table.states["w1"] = rows;
    table.states["w3"] = rows;
    table.states["b1"] = cols;
    table.states["b3"] = cols;
    table.states["w2"] = cols;
    table.states["w4"] = cols;
    table.states["w5"] = cols;
}

// The caller owns the returned backend. Fill the split table before this call, as the tests do,
// and free the backend after everything that uses it.
ovra_backend_t init_meta(ovra_backend_dev_t dev) {
    ovra_backend_t be = ovra_backend_dev_init(dev, nullptr);
    EXPECT_TRUE(ovra_backend_is_meta(be));
    // The thread count is set on each member, because the members are the ones that compute.
    for (size_t j = 0; j < ovra_backend_meta_n_backends(be); j++) {
        ovra_backend_set_n_threads(ovra_backend_meta_simple_backend(be, j), 2);
    }
    return be;
}

// ---- wrapped CPU members: FILL done here, optional communicator ----

struct Wrap {
    // Maps each wrapper to the CPU backend doing its work. wrap_init adds the entry and wrap_free
    // removes it. It is static, like the rest of this struct, because the callbacks are plain
    // function pointers without room for a test's own state.
    static inline std::map<ovra_backend_t, ovra_backend_t> inner;
    static inline int n_fill = 0, n_comm_init = 0, n_allreduce = 0, n_comm_free = 0;
    // The WrappedMembers constructor resets both flags, so a test sets them after it. offer_comm
    // must also be set before init_meta, which already looks the communicator up.
    static inline bool offer_comm = false, comm_serves = true;
    // Written by comm_init. Its address also serves as the communicator handle, which lets the
    // other callbacks check that they get back what was handed out.
    static inline size_t comm_members = 0;
    static inline std::vector<std::string> reduced;  // names of the all-reduced nodes
};

ovra_status wrap_compute(ovra_backend_t b, ovra_cgraph* g) {
    // Only a graph made of a single FILL node is handled here. Any other graph, even one
    // containing a FILL among other nodes, goes to the CPU backend.
    if (g->n_nodes == 1 && g->nodes[0]->op == OVRA_OP_FILL) {
        ovra_tensor* t = g->nodes[0];
        // memset writes zero bytes, which is right for a fill value of 0.0f alone, so any other
        // value has to be reported.
        EXPECT_EQ(ovra_get_op_params_f32(t, 0), 0.0f);
        memset(t->data, 0, ovra_nbytes(t));
        Wrap::n_fill++;
        return OVRA_EXIT_SUCCESS;
    }
    ovra_backend_t in = Wrap::inner.at(b);
    // The inner backend is passed along, not the wrapper, so that the CPU function works on its
    // own object.
    return in->iface.graph_compute(in, g);
}

// The inner backend is looked up and freed before the entry goes. The wrapper itself was made with
// new in wrap_init, hence the delete.
void wrap_free(ovra_backend_t b) {
    ovra_backend_free(Wrap::inner.at(b));
    Wrap::inner.erase(b);
    delete b;
}

ovra_backend_t wrap_init(ovra_backend_dev_t dev, const char* params) {
    ovra_backend_t in = ovra_backend_dev_init(cpu_dev(), params);
    // The wrapper starts as a copy of the CPU backend, so each function not replaced below stays
    // the CPU's. It shares what the original points to, and wrap_free therefore releases the inner
    // backend only once.
    auto* b = new ovra_backend(*in);
    b->iface.graph_compute = wrap_compute;
    b->iface.free = wrap_free;
    // Makes the wrapper report the wrapped device, and through it the registry that offers the
    // communicator, instead of the plain CPU.
    b->device = dev;
    Wrap::inner[b] = in;
    return b;
}

void* comm_init(ovra_backend_t* backends, size_t n) {
    Wrap::n_comm_init++;
    // The communicator must receive the wrappers themselves. The inner backends are values of the
    // map, not keys, and would fail here.
    for (size_t j = 0; j < n; j++) EXPECT_EQ(Wrap::inner.count(backends[j]), 1u);
    Wrap::comm_members = n;
    return &Wrap::comm_members;
}

// Sums the members' parts on the host and writes the total to all of them. Returning false
// declines the job, and the meta backend then has to do the sum itself.
bool comm_allreduce(void* comm, ovra_tensor** tensors) {
    EXPECT_EQ(comm, &Wrap::comm_members);
    Wrap::n_allreduce++;
    // Recorded before the decision to decline, so the list of reduced nodes is the same in both
    // cases.
    Wrap::reduced.push_back(tensors[0]->name);
    if (!Wrap::comm_serves) return false;
    const size_t n = (size_t)ovra_nelements(tensors[0]);
    std::vector<float> sum(n, 0.0f), part(n);
    for (size_t j = 0; j < Wrap::comm_members; j++) {
        // A member that skipped the segment contributes nothing.
        if (!(tensors[j]->flags & OVRA_TENSOR_FLAG_COMPUTE)) continue;
        ovra_backend_tensor_get(tensors[j], part.data(), 0, n * sizeof(float));
        for (size_t i = 0; i < n; i++) sum[i] += part[i];
    }
    // Also writes to members that skipped their part, since the nodes after the reduction need the
    // whole value everywhere. Parts of 5 and 25, for instance, leave 30 in both.
    for (size_t j = 0; j < Wrap::comm_members; j++) ovra_backend_tensor_set(tensors[j], sum.data(), 0, n * sizeof(float));
    return true;
}

void comm_free(void* comm) {
    EXPECT_EQ(comm, &Wrap::comm_members);
    Wrap::n_comm_free++;
}

// Hands the functions out as void pointers, so the compiler checks no signature on the way: the
// three callbacks must keep the parameters their caller uses. Without offer_comm each lookup gives
// null, which means no communicator.
void* wrap_proc(ovra_backend_reg_t, const char* name) {
    if (!Wrap::offer_comm) return nullptr;
    if (strcmp(name, "ovra_backend_comm_init") == 0) return (void*)comm_init;
    if (strcmp(name, "ovra_backend_comm_allreduce_tensor") == 0) return (void*)comm_allreduce;
    if (strcmp(name, "ovra_backend_comm_free") == 0) return (void*)comm_free;
    return nullptr;
}

const char* wrap_reg_name(ovra_backend_reg_t) { return "WRAP"; }
// The registry lists no devices, as the tests hand the device pointers to the Fixture directly.
size_t wrap_reg_count(ovra_backend_reg_t) { return 0; }

// The devices point to reg and ptrs points into devs, so this object must stay in place and
// outlive the Fixture and the backend. Tests declare it first, which destroys it last.
struct WrappedMembers {
    ovra_backend_reg reg = {};
    std::vector<ovra_backend_device> devs;
    std::vector<ovra_backend_dev_t> ptrs;

    // devs gets its full size here and must not grow later, or the pointers collected below would
    // dangle.
    explicit WrappedMembers(size_t n) : devs(n) {
        reg.api_version = OVRA_BACKEND_API_VERSION;
        reg.iface.get_name = wrap_reg_name;
        reg.iface.get_device_count = wrap_reg_count;
        reg.iface.get_proc_address = wrap_proc;
        for (ovra_backend_device& d : devs) {
            // Each device is a copy of the CPU device with two changes: backends come from
            // wrap_init, and lookups go to wrap_proc through reg.
            d = *cpu_dev();
            d.iface.init_backend = wrap_init;
            d.reg = &reg;
            ptrs.push_back(&d);
        }
        // The counters are shared by the tests of the process, so each test that builds this
        // object starts again from zero.
        Wrap::n_fill = Wrap::n_comm_init = Wrap::n_allreduce = Wrap::n_comm_free = 0;
        Wrap::offer_comm = false;
        Wrap::comm_serves = true;
        Wrap::reduced.clear();
    }
};

}  // namespace

class MetaMlp : public ::testing::TestWithParam<int> {};

TEST_P(MetaMlp, MatchesSingleDevice) {
    const int n = GetParam();
    // Keyed by the member count. A new value in the Values list below needs an entry here, or at()
    // throws.
    static const std::map<int, std::vector<int64_t>> splits = {
        {1, {12}}, {2, {5, 7}}, {3, {4, 3, 5}}, {5, {2, 3, 1, 4, 2}}};
    Fixture f((size_t)n);
    set_hidden_split(f.table, splits.at(n));
    ovra_backend_t be = init_meta(f.dev);
    EXPECT_EQ(ovra_backend_meta_n_backends(be), (size_t)n);
    const std::vector<float> want0 = reference(0), want1 = reference(1);
    {
        Runner r(be, f.buft);
        // uid 0: the member graphs are rebuilt on every compute.
        expect_near(r.run(0), want0);
        // The second input shows that a repeated compute picks up the new x.
        expect_near(r.run(1), want1);
        // A graph with a uid keeps its member graphs between computes.
        r.graph->uid = ovra_graph_next_uid();
        // Variant 0 follows variant 1, so output left from the run before would not match.
        expect_near(r.run(0), want0);
        // This run works on the kept member graphs, which must still read the changed input.
        expect_near(r.run(1), want1);
        // Every member holds the synchronised output.
        for (size_t j = 1; j < (size_t)n; j++) EXPECT_EQ(member_data(r.y, j), member_data(r.y, 0));
    }
    ovra_backend_free(be);
}

INSTANTIATE_TEST_SUITE_P(Members, MetaMlp, ::testing::Values(1, 2, 3, 5));

TEST(MetaCompute, MemberWithoutShareContributesZeros) {
    WrappedMembers wm(3);
    Fixture f(3, wm.ptrs);
    // The middle member has no hidden unit, so its share of each layer's product is an empty sum,
    // which counts as 0.
    set_hidden_split(f.table, {6, 0, 6});
    ovra_backend_t be = init_meta(f.dev);
    const std::vector<float> want = reference(2);
    {
        Runner r(be, f.buft);
        // The output sits in the graph's buffer, not in that of the weights, so the uploaded
        // values stay. Bytes of 0x7f make floats of about 3.4e38: one left in a member's part
        // would swamp the sum.
        ovra_backend_buffer_clear(r.y->buffer, 0x7f);  // no zero by chance
        expect_near(r.run(2), want);
        // The empty member's two partial results were zero-filled.
        EXPECT_EQ(Wrap::n_fill, 2);
    }
    ovra_backend_free(be);
}

TEST(MetaCompute, RunsUnderTheScheduler) {
    Fixture f(3);
    set_hidden_split(f.table, {4, 3, 5});
    ovra_backend_t be = init_meta(f.dev);
    ovra_backend_t cpu = ovra_backend_cpu_init();
    ovra_backend_set_n_threads(cpu, 2);
    const std::vector<float> want0 = reference(6), want1 = reference(7);
    {
        // The steps of Runner are spelled out here because the scheduler, not a graph allocator,
        // places the graph.
        ovra_context* wctx = new_ctx(16);
        ovra_context* gctx = new_ctx(64);
        Weights w = make_weights(wctx);
        ovra_backend_buffer_t wbuf = ovra_backend_alloc_ctx_tensors_from_buft(wctx, f.buft);
        ASSERT_NE(wbuf, nullptr);
        // Marked before the scheduler assigns the nodes. The checks below expect it to put the
        // whole graph where these weights are.
        ovra_backend_buffer_set_usage(wbuf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
        upload(wctx, host_values());
        ovra_tensor* x = ovra_new_tensor_2d(gctx, OVRA_TYPE_F32, N_IN, N_TOK);
        ovra_set_input(x);
        ovra_tensor* y = build_mlp(gctx, w, x);
        ovra_cgraph* g = ovra_new_graph_custom(gctx, 256, false);
        ovra_build_forward_expand(g, y);
        // The CPU backend is the alternative the scheduler could have used, which is what gives
        // the check for one split its meaning.
        ovra_backend_t backends[] = {be, cpu};
        ovra_backend_sched_t sched = ovra_backend_sched_new(backends, nullptr, 2, 256, false, false);
        ASSERT_TRUE(ovra_backend_sched_alloc_graph(sched, g));
        EXPECT_EQ(ovra_backend_sched_get_n_splits(sched), 1);  // the whole graph on the meta backend
        EXPECT_EQ(ovra_backend_sched_get_tensor_backend(sched, y), be);
        // Both inputs go through one allocation, each compared with its own reference.
        for (int variant : {6, 7}) {
            std::vector<float> in = input_values(variant);
            ovra_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
            ASSERT_EQ(ovra_backend_sched_graph_compute(sched, g), OVRA_EXIT_SUCCESS);
            std::vector<float> out((size_t)ovra_nelements(y));
            ovra_backend_tensor_get(y, out.data(), 0, ovra_nbytes(y));
            expect_near(out, variant == 6 ? want0 : want1);
        }
        ovra_backend_sched_free(sched);
        ovra_backend_buffer_free(wbuf);
        ovra_free(gctx);
        ovra_free(wctx);
    }
    ovra_backend_free(cpu);
    ovra_backend_free(be);
}

TEST(MetaCompute, EmptyCpuMemberIsZeroFilledByItsBackend) {
    Fixture f(3);
    // Here the first member is the empty one and the members are plain CPU backends, so the zero
    // fill runs in the CPU backend and not in wrap_compute.
    set_hidden_split(f.table, {0, 7, 5});
    ovra_backend_t be = init_meta(f.dev);
    const std::vector<float> want = reference(5);
    {
        Runner r(be, f.buft);
        ovra_backend_buffer_clear(r.y->buffer, 0x7f);  // no zero by chance
        expect_near(r.run(5), want);
    }
    ovra_backend_free(be);
}

// A mirrored node between a partial product and the scaling that absorbs it
// does not depend on the product: a member that skips the product still needs it.
TEST(MetaCompute, SkippingMemberKeepsIndependentSideWork) {
    auto build = [](ovra_context* ctx, ovra_tensor* w1, ovra_tensor* w2, ovra_tensor* x) {
        // With w1 and w2 split by hidden units, o1 is partial, and a member without hidden units
        // has nothing to compute for it.
        ovra_tensor* o1 = ovra_mul_mat(ctx, w2, ovra_tanh(ctx, ovra_mul_mat(ctx, w1, x)));
        ovra_tensor* m = ovra_tanh(ctx, x);
        // m is used twice: as the factor of the partial product and again after the reduction.
        // Skipping m along with o1 would leave the final add on that member with a stale value.
        ovra_tensor* out = ovra_add(ctx, ovra_mul(ctx, o1, m), m);
        ovra_set_output(out);
        return out;
    };
    const std::map<std::string, std::vector<float>> values = host_values();
    const std::vector<float> in = input_values(8);
    auto run = [&](ovra_backend_t be, ovra_backend_buffer_type_t buft) {
        ovra_context* wctx = new_ctx(4);
        ovra_context* gctx = new_ctx(32);
        ovra_tensor* w1 = ovra_set_name(ovra_new_tensor_2d(wctx, OVRA_TYPE_F32, N_IN, N_HID), "w1");
        ovra_tensor* w2 = ovra_set_name(ovra_new_tensor_2d(wctx, OVRA_TYPE_F32, N_HID, N_IN), "w2");
        ovra_backend_buffer_t wbuf = ovra_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        upload(wctx, values);
        ovra_tensor* x = ovra_new_tensor_2d(gctx, OVRA_TYPE_F32, N_IN, N_TOK);
        ovra_set_input(x);
        ovra_tensor* out = build(gctx, w1, w2, x);
        ovra_cgraph* g = ovra_new_graph_custom(gctx, 64, false);
        ovra_build_forward_expand(g, out);
        ovra_gallocr_t galloc = ovra_gallocr_new_n(&buft, 1);
        EXPECT_TRUE(ovra_gallocr_alloc_graph(galloc, g));
        // Comes after the allocation, which gives out its buffer, and before x is written, as x is
        // placed by the same allocator and could be wiped by the clear.
        ovra_backend_buffer_clear(out->buffer, 0x7f);
        ovra_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
        EXPECT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
        ovra_backend_synchronize(be);
        std::vector<float> got((size_t)ovra_nelements(out));
        ovra_backend_tensor_get(out, got.data(), 0, ovra_nbytes(out));
        ovra_gallocr_free(galloc);
        ovra_backend_buffer_free(wbuf);
        ovra_free(gctx);
        ovra_free(wctx);
        return got;
    };
    ovra_backend_t cpu = ovra_backend_cpu_init();
    const std::vector<float> want = run(cpu, ovra_backend_cpu_buffer_type());
    ovra_backend_free(cpu);

    Fixture f(2);
    // Member 0 skips the product altogether and member 1 computes it all.
    set_hidden_split(f.table, {0, 12});
    ovra_backend_t be = init_meta(f.dev);
    expect_near(run(be, f.buft), want);
    ovra_backend_free(be);
}

TEST(MetaCompute, CommunicatorServesOrDeclines) {
    for (bool serves : {true, false}) {
        WrappedMembers wm(3);
        Wrap::offer_comm = true;
        Wrap::comm_serves = serves;
        Fixture f(3, wm.ptrs);
        set_hidden_split(f.table, {4, 4, 4});
        ovra_backend_t be = init_meta(f.dev);
        // The communicator is made once, while the backend is set up, before any graph runs.
        EXPECT_EQ(Wrap::n_comm_init, 1);
        const int variant = serves ? 3 : 4;  // no stale result can pass
        const std::vector<float> want = reference(variant);
        {
            Runner r(be, f.buft);
            expect_near(r.run(variant), want);
            // One per layer: the mirrored scaling and the sum of both branches run before it.
            EXPECT_EQ(Wrap::reduced, (std::vector<std::string>{"scaled", "o2"})) << serves;
        }
        ovra_backend_free(be);
        EXPECT_EQ(Wrap::n_comm_free, 1);
    }
    // A single member looks no communicator up.
    WrappedMembers one(1);
    // The constructor above cleared the flag. Set again, it shows that the count of 0 comes from
    // there being one member, not from nothing being on offer.
    Wrap::offer_comm = true;
    Fixture f(1, one.ptrs);
    ovra_backend_t be = init_meta(f.dev);
    EXPECT_EQ(Wrap::n_comm_init, 0);
    ovra_backend_free(be);
    EXPECT_EQ(Wrap::n_comm_free, 0);
}

TEST(MetaCompute, ExpertSumRunsBeforeTheAllReduce) {
    WrappedMembers wm(2);
    Wrap::offer_comm = true;
    Fixture f(2, wm.ptrs);
    // Member 0 takes one of the four contracted entries and member 1 the other three, for w and e
    // alike.
    const ss_t cols = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {1, 3});
    ovra_tensor* w = f.weight("w", OVRA_TYPE_F32, {4, 2}, &cols);
    ovra_tensor* e = f.weight("e", OVRA_TYPE_F32, {4, 3, 2}, &cols);  // three experts, two tokens
    ovra_tensor* bias = f.weight("bias", OVRA_TYPE_F32, {2});
    // Gives the declared weights their memory, so it has to follow the last f.weight call and
    // precede the first write.
    f.place_weights();
    std::vector<float> wv(8), ev(24);
    for (size_t i = 0; i < wv.size(); i++) wv[i] = 0.5f * (float)i - 1.0f;
    for (size_t i = 0; i < ev.size(); i++) ev[i] = std::cos((float)i);
    // If the bias went in before the reduction, both members would add it and the result would be
    // off by 10 and 20.
    const float bv[2] = {10, 20};
    ovra_backend_tensor_set(w, wv.data(), 0, sizeof(float) * wv.size());
    ovra_backend_tensor_set(e, ev.data(), 0, sizeof(float) * ev.size());
    ovra_backend_tensor_set(bias, bv, 0, sizeof(bv));
    ovra_backend_t be = init_meta(f.dev);
    {
        ovra_context* gctx = new_ctx(32);
        ovra_tensor* p = ovra_mul_mat(gctx, w, e);  // [2, 3, 2], partial
        ovra_cgraph* g = ovra_new_graph_custom(gctx, 64, false);
        ovra_tensor* v[3];
        for (int k = 0; k < 3; k++) {
            // View k picks expert k for both tokens. A step of p->nb[1] is 8 bytes and one of
            // p->nb[2] is 24, so view 2 starts at byte 16 and finds its second token at byte 40.
            v[k] = ovra_view_2d(gctx, p, 2, 2, p->nb[2], (size_t)k * p->nb[1]);
            // Expanding the views first puts all three in the graph ahead of the adds, so the
            // reduction has to wait past several nodes for the sum.
            ovra_build_forward_expand(g, v[k]);
        }
        ovra_tensor* sum = ovra_set_name(ovra_add(gctx, ovra_add(gctx, v[0], v[1]), v[2]), "expert_sum");
        ovra_tensor* out = ovra_add(gctx, sum, bias);
        ovra_set_output(out);
        ovra_build_forward_expand(g, out);
        ovra_backend_buffer_type_t buft = f.buft;
        ovra_gallocr_t galloc = ovra_gallocr_new_n(&buft, 1);
        ASSERT_TRUE(ovra_gallocr_alloc_graph(galloc, g));
        EXPECT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
        ovra_backend_synchronize(be);
        // One reduction of 2 * 2 values, instead of one of the full 2 * 3 * 2 product.
        EXPECT_EQ(Wrap::reduced, (std::vector<std::string>{"expert_sum"}));
        float got[4];
        ovra_backend_tensor_get(out, got, 0, sizeof(got));
        for (int t = 0; t < 2; t++) {
            for (int o = 0; o < 2; o++) {
                float want = bv[o];
                for (int k = 0; k < 3; k++) {
                    // w holds four entries per output and e holds 3 * 4 = 12 per token, hence the
                    // strides. Token 1, expert 2 starts at ev[20].
                    for (int i = 0; i < 4; i++) want += wv[o * 4 + i] * ev[t * 12 + k * 4 + i];
                }
                EXPECT_NEAR(got[t * 2 + o], want, 1e-4f) << t << "," << o;
            }
        }
        ovra_gallocr_free(galloc);
        ovra_free(gctx);
    }
    ovra_backend_free(be);
}

TEST(MetaCompute, PerExpertPartialBiasRunsBeforeTheAllReduce) {
    WrappedMembers wm(2);
    Wrap::offer_comm = true;
    Fixture f(2, wm.ptrs);
    const ss_t cols = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {3, 1});
    // A partial bias is stored as member parts that add up to it, so it may join the partial
    // product before the reduction and is still counted once.
    const ss_t partial = ss_split(OVRA_BACKEND_SPLIT_AXIS_PARTIAL, {1, 1});
    ovra_tensor* w = f.weight("w", OVRA_TYPE_F32, {4, 2}, &cols);
    ovra_tensor* e = f.weight("e", OVRA_TYPE_F32, {4, 2, 3}, &cols);  // two experts used, three tokens
    ovra_tensor* bias = f.weight("bias", OVRA_TYPE_F32, {2, 4}, &partial);  // per expert, four experts
    ovra_tensor* ids = f.weight("ids", OVRA_TYPE_I32, {2, 3});
    f.place_weights();
    std::vector<float> wv(8), ev(24), bv(8);
    for (size_t i = 0; i < wv.size(); i++) wv[i] = 0.25f * (float)i - 0.5f;
    for (size_t i = 0; i < ev.size(); i++) ev[i] = std::sin((float)i);
    for (size_t i = 0; i < bv.size(); i++) bv[i] = 10.0f * (float)(i + 1);
    // Token 0 uses experts 3 and 0, token 1 uses expert 1 twice, and token 2 uses 2 and 0: out of
    // order, repeated and shared between tokens.
    const int32_t iv[6] = {3, 0, 1, 1, 2, 0};
    ovra_backend_tensor_set(w, wv.data(), 0, sizeof(float) * wv.size());
    ovra_backend_tensor_set(e, ev.data(), 0, sizeof(float) * ev.size());
    ovra_backend_tensor_set(bias, bv.data(), 0, sizeof(float) * bv.size());
    ovra_backend_tensor_set(ids, iv, 0, sizeof(iv));
    ovra_backend_t be = init_meta(f.dev);
    {
        ovra_context* gctx = new_ctx(16);
        ovra_tensor* p = ovra_mul_mat(gctx, w, e);  // [2, 2, 3], partial
        ovra_tensor* biased = ovra_set_name(ovra_add_id(gctx, p, bias, ids), "biased");
        ovra_tensor* out = ovra_scale(gctx, biased, 2.0f);
        ovra_set_output(out);
        ovra_cgraph* g = ovra_new_graph_custom(gctx, 16, false);
        ovra_build_forward_expand(g, out);
        ovra_backend_buffer_type_t buft = f.buft;
        ovra_gallocr_t galloc = ovra_gallocr_new_n(&buft, 1);
        ASSERT_TRUE(ovra_gallocr_alloc_graph(galloc, g));
        EXPECT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
        ovra_backend_synchronize(be);
        // The reduction belongs on "biased": the product alone would be too early, and the scaling
        // after it works on whole values.
        EXPECT_EQ(Wrap::reduced, (std::vector<std::string>{"biased"}));
        float got[12];
        ovra_backend_tensor_get(out, got, 0, sizeof(got));
        for (int t = 0; t < 3; t++) {
            for (int k = 0; k < 2; k++) {
                for (int o = 0; o < 2; o++) {
                    // The bias row is chosen through ids. For token 0, slot 0 the expert is 3, so
                    // the two outputs start from bv[6] = 70 and bv[7] = 80.
                    float want = bv[iv[t * 2 + k] * 2 + o];
                    for (int i = 0; i < 4; i++) want += wv[o * 4 + i] * ev[t * 8 + k * 4 + i];
                    // The scaled bias alone reaches 160, so the bound is wider than in the expert
                    // sum test.
                    EXPECT_NEAR(got[t * 4 + k * 2 + o], 2.0f * want, 1e-3f) << t << "," << k << "," << o;
                }
            }
        }
        ovra_gallocr_free(galloc);
        ovra_free(gctx);
    }
    ovra_backend_free(be);
}

TEST(MetaCompute, AsyncTransferAndPartialOutput) {
    Fixture f(2);
    const ss_t rows = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {1, 3});
    const ss_t cols = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {2, 2});
    ovra_tensor* w = f.weight("w", OVRA_TYPE_F32, {4, 4}, &rows);
    ovra_tensor* a = f.weight("a", OVRA_TYPE_F32, {4, 2}, &cols);
    ovra_tensor* b = f.weight("b", OVRA_TYPE_F32, {4, 2}, &cols);
    f.place_weights();
    ovra_backend_t be = init_meta(f.dev);

    std::vector<float> v(16), back(16, 0.0f);
    for (int i = 0; i < 16; i++) v[i] = (float)i;
    ovra_backend_tensor_set_async(be, w, v.data(), 0, sizeof(float) * 16);
    // The write may still be running when the call returns, so this must come before the members
    // are inspected.
    ovra_backend_synchronize(be);
    // Member 0 has one row of four values, so it holds 0 to 3, and the other twelve belong to
    // member 1.
    EXPECT_EQ(member_data(w, 0), std::vector<float>(v.begin(), v.begin() + 4));
    ovra_backend_tensor_get_async(be, w, back.data(), 0, sizeof(float) * 16);
    ovra_backend_synchronize(be);
    // The read joins the uneven shares back in the original order.
    EXPECT_EQ(back, v);
    // An async write has to start at the tensor's beginning. The death test runs it in a child
    // process, so w and be stay usable here.
    EXPECT_DEATH(ovra_backend_tensor_set_async(be, w, v.data(), 16, 16), "OVRA_ASSERT\\(offset == 0\\) failed");

    // A graph ending in a partial product: no all-reduce, and no read-back.
    std::vector<float> av = {1, 2, 3, 4, 5, 6, 7, 8};
    ovra_backend_tensor_set(a, av.data(), 0, sizeof(float) * 8);
    ovra_backend_tensor_set(b, av.data(), 0, sizeof(float) * 8);
    ovra_tensor* p = ovra_mul_mat(f.cctx, a, b);
    ovra_cgraph* g = ovra_new_graph_custom(f.cctx, 16, false);
    ovra_build_forward_expand(g, p);
    // p needs its memory before the compute call, and no graph allocator is used in this test.
    f.place(p);
    EXPECT_EQ(ovra_backend_graph_compute_async(be, g), OVRA_EXIT_SUCCESS);
    ovra_backend_synchronize(be);
    // Each member holds its own half of the contraction.
    EXPECT_EQ(member_data(p, 0), (std::vector<float>{5, 17, 17, 61}));
    // The rows are 1 2 3 4 and 5 6 7 8. Member 1 contracts the last two entries: 9 + 16 = 25, 21 +
    // 32 = 53, 49 + 64 = 113. Added to member 0 this gives 30, 70, 70, 174, which no single member
    // holds.
    EXPECT_EQ(member_data(p, 1), (std::vector<float>{25, 53, 53, 113}));
    float out[4];
    EXPECT_DEATH(ovra_backend_tensor_get(p, out, 0, sizeof(out)), "fatal error");
    ovra_backend_free(be);
}
