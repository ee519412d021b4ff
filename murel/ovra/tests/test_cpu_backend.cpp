// The CPU registry entry, device and backend: names, properties, exported
// functions, setters, scratch handling, supports_op, and graphs built with
// the operator constructors and run through the backend interface.
#include "cpu_test_util.h"

#include "ovra-alloc.h"

#include <string>

using namespace cpu_test;

namespace {

// Index 0 is the one accepted index; index 1 stops on an assertion, as the death test below shows.
// Repeated calls give the same handle, so tests can compare devices by pointer.
ovra_backend_dev_t cpu_device() { return ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 0); }

// A backend that lives for one test.
struct cpu_backend {
    // Owned by this struct and freed once in the destructor, so keep a single holder for each
    // handle.
    ovra_backend_t backend;
    cpu_backend() : backend(ovra_backend_cpu_init()) {}
    ~cpu_backend() { ovra_backend_free(backend); }
    // The cast is unchecked and holds because the backend came from ovra_backend_cpu_init. It lets
    // tests read state such as work_size and plan directly.
    ovra_backend_cpu_context* ctx() const { return static_cast<ovra_backend_cpu_context*>(backend->context); }
};

TEST(CpuBackend, RegistryEntryAndDevice) {
    ovra_backend_reg_t reg = ovra_backend_cpu_reg();
    EXPECT_EQ(reg->api_version, 3);
    EXPECT_STREQ(ovra_backend_reg_name(reg), "CPU");
    EXPECT_EQ(ovra_backend_reg_dev_count(reg), 1u);
    ovra_backend_dev_t dev = cpu_device();
    EXPECT_EQ(dev, cpu_device());
    EXPECT_EQ(ovra_backend_dev_backend_reg(dev), reg);
    EXPECT_STREQ(ovra_backend_dev_name(dev), "CPU");
    EXPECT_GT(strlen(ovra_backend_dev_description(dev)), 0u);
    EXPECT_EQ(ovra_backend_dev_type(dev), OVRA_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(ovra_backend_dev_buffer_type(dev), ovra_backend_cpu_buffer_type());
    EXPECT_EQ(ovra_backend_dev_host_buffer_type(dev), nullptr);

    // Left uninitialised on purpose of no value: the checks below read what get_props writes into
    // it.
    ovra_backend_dev_props props;
    ovra_backend_dev_get_props(dev, &props);
    EXPECT_STREQ(props.name, "CPU");
    EXPECT_STREQ(props.description, ovra_backend_dev_description(dev));
    EXPECT_EQ(props.type, OVRA_BACKEND_DEVICE_TYPE_CPU);
    EXPECT_EQ(props.device_id, nullptr);
    EXPECT_GT(props.memory_total, 0u);
    // Memory figures differ from machine to machine, so they are checked against each other and
    // not against fixed numbers.
    EXPECT_LE(props.memory_free, props.memory_total);
    EXPECT_FALSE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_FALSE(props.caps.events);
    EXPECT_TRUE(props.caps.load_from_host);
    EXPECT_FALSE(props.caps.direct_host_upload);

    EXPECT_TRUE(dev->iface.supports_buft(dev, ovra_backend_cpu_buffer_type()));
    // The repacking type is the only extra buffer type.
    EXPECT_EQ(ovra_backend_dev_get_extra_bufts(dev)[0], ovra_backend_cpu_repack_buffer_type());
    // A null entry ends the array, so a caller can walk it without a count.
    EXPECT_EQ(ovra_backend_dev_get_extra_bufts(dev)[1], nullptr);
}

TEST(CpuBackend, ExportedFunctions) {
    ovra_backend_reg_t reg = ovra_backend_cpu_reg();
    struct named {
        const char* name;
        void* fn;
    };
    // Each exported name is paired with the address that the lookup must return. The names match
    // their functions except ovra_backend_cpu_numa_init, which leads to ovra_numa_init.
    const named exports[] = {
        {"ovra_backend_set_n_threads", (void*)ovra_backend_set_n_threads},
        {"ovra_backend_dev_get_extra_bufts", (void*)ovra_backend_dev_get_extra_bufts},
        {"ovra_backend_get_features", (void*)ovra_backend_get_features},
        {"ovra_backend_set_abort_callback", (void*)ovra_backend_set_abort_callback},
        {"ovra_backend_cpu_numa_init", (void*)ovra_numa_init},
        {"ovra_backend_cpu_is_numa", (void*)ovra_backend_cpu_is_numa},
        {"ovra_backend_cpu_set_use_ref", (void*)ovra_backend_cpu_set_use_ref},
        {"ovra_threadpool_new", (void*)ovra_threadpool_new},
        {"ovra_threadpool_free", (void*)ovra_threadpool_free},
        {"ovra_threadpool_pause", (void*)ovra_threadpool_pause},
        {"ovra_backend_cpu_set_threadpool", (void*)ovra_backend_cpu_set_threadpool},
    };
    for (const named& e : exports) EXPECT_EQ(ovra_backend_reg_get_proc_address(reg, e.name), e.fn) << e.name;
    // An unknown name gives null instead of stopping, so a caller can probe for an optional
    // function.
    EXPECT_EQ(ovra_backend_reg_get_proc_address(reg, "ovra_backend_unknown"), nullptr);
    EXPECT_FALSE(ovra_backend_cpu_is_numa());

    // The lookup returns an untyped pointer, so the compiler cannot check this signature. It has
    // to be kept equal to that of ovra_backend_get_features by hand.
    typedef const ovra_cpu_feature* (*features_fn)(ovra_backend_reg_t);
    auto features = (features_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_get_features");
    std::vector<std::string> names;
    const ovra_cpu_feature* f = features(reg);
    // An entry with a null name ends the list. The cursor is declared outside the loop so that the
    // value of that last entry can be checked afterwards.
    for (; f->name != nullptr; ++f) {
        names.push_back(f->name);
        EXPECT_STREQ(f->value, "1");
    }
    EXPECT_EQ(f->value, nullptr);
    const std::vector<std::string> expect_prefix = {"SSE3", "SSSE3", "AVX", "AVX2", "F16C", "FMA", "BMI2"};
    // Seven leading names plus REPACK make at least eight. This has to be an ASSERT, because a
    // shorter list could make begin() + 7 below run past the end.
    ASSERT_GE(names.size(), expect_prefix.size() + 1);
    // The order counts as well as the content. Further names may stand between BMI2 and REPACK,
    // but a CPU or build that reports fewer than these seven fails here.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), expect_prefix);
    EXPECT_EQ(names.back(), "REPACK");
}

TEST(CpuBackend, SettersAndThreadPools) {
    cpu_backend b;
    EXPECT_TRUE(ovra_backend_is_cpu(b.backend));
    EXPECT_FALSE(ovra_backend_is_cpu(nullptr));
    EXPECT_STREQ(ovra_backend_name(b.backend), "CPU");
    EXPECT_EQ(ovra_backend_get_device(b.backend), cpu_device());
    // A new backend starts with four threads and no pool of its own choosing; the setters below
    // change that state.
    EXPECT_EQ(b.ctx()->n_threads, 4);
    EXPECT_EQ(b.ctx()->threadpool, nullptr);

    ovra_backend_set_n_threads(b.backend, 3);
    EXPECT_EQ(b.ctx()->n_threads, 3);
    ovra_backend_cpu_set_use_ref(b.backend, true);
    EXPECT_TRUE(b.ctx()->use_ref);

    // One parameter record serves both pools. They have to be two separate objects, since the
    // checks below follow which of them gets paused.
    ovra_threadpool_params p = ovra_threadpool_params_default(2);
    ovra_threadpool* first = ovra_threadpool_new(&p);
    ovra_threadpool* second = ovra_threadpool_new(&p);
    ovra_backend_cpu_set_threadpool(b.backend, first);
    ovra_backend_cpu_set_threadpool(b.backend, first);
    EXPECT_EQ(first->pause.load(), 0);  // the same pool again is not paused
    // Replacing a pool pauses the one that is dropped: first goes from 0 to 1 here, while setting
    // it twice above left it at 0.
    ovra_backend_cpu_set_threadpool(b.backend, second);
    EXPECT_EQ(first->pause.load(), 1);
    EXPECT_EQ(b.ctx()->threadpool, second);
    // Null detaches the current pool and pauses it too. Detaching before the two frees below also
    // means that b, which is destroyed later, no longer points at a freed pool.
    ovra_backend_cpu_set_threadpool(b.backend, nullptr);
    EXPECT_EQ(second->pause.load(), 1);
    EXPECT_EQ(b.ctx()->threadpool, nullptr);
    ovra_threadpool_free(first);
    ovra_threadpool_free(second);
}

TEST(CpuBackendDeath, SettersRequireACpuBackend) {
    // Everything but the guid is zero, so the check has to turn this backend away before it uses
    // any other field.
    ovra_backend other = {};
    static ovra_guid other_guid = {1};
    other.guid = &other_guid;
    // The expected text is a regular expression, hence the escaped parentheses. It quotes the
    // asserted expression, so renaming the parameter backend_cpu in the setter changes the message
    // and breaks the match.
    EXPECT_DEATH(ovra_backend_set_n_threads(&other, 2), "OVRA_ASSERT\\(ovra_backend_is_cpu\\(backend_cpu\\)\\) failed");
    // Null fails the same assertion instead of being dereferenced, in line with
    // ovra_backend_is_cpu(nullptr) being false.
    EXPECT_DEATH(ovra_backend_cpu_set_use_ref(nullptr, true),
                 "OVRA_ASSERT\\(ovra_backend_is_cpu\\(backend_cpu\\)\\) failed");
    EXPECT_DEATH(ovra_backend_reg_dev_get(ovra_backend_cpu_reg(), 1), "OVRA_ASSERT\\(index == 0\\) failed");
}

TEST(CpuBackend, SupportsOp) {
    arena a;
    ovra_backend_dev_t dev = cpu_device();
    // A 32 by 8 weight and a 32 by 2 input share the dimension 32 and give an 8 by 2 result. The
    // shapes stay fixed, so the answers below depend on the type pair. Nothing is computed, so the
    // tensors need no values.
    auto mm = [&](ovra_type wt, ovra_type xt) {
        return a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {8, 2}, {a.tensor(wt, {32, 8}), a.tensor(xt, {32, 2})});
    };
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, mm(OVRA_TYPE_Q4_0, OVRA_TYPE_F16)));  // partner type Q8_0
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, mm(OVRA_TYPE_Q4_0, OVRA_TYPE_F32)));
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, mm(OVRA_TYPE_Q4_0, OVRA_TYPE_Q8_0)));
    // F16 input is accepted for an F32 weight but refused for Q4_0 above and BF16 below, so
    // support is decided for the pair and not for the input type alone.
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, mm(OVRA_TYPE_F32, OVRA_TYPE_F16)));
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, mm(OVRA_TYPE_BF16, OVRA_TYPE_F16)));
    ovra_tensor* hadamard = mm(OVRA_TYPE_BF16, OVRA_TYPE_BF16);
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, hadamard));
    // This is the node that was just accepted with one parameter changed, so op_params[1] alone
    // turns the answer to false.
    hadamard->op_params[1] = 1;
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, hadamard));

    ovra_tensor* sm_back = a.node(OVRA_OP_SOFT_MAX_BACK, OVRA_TYPE_F32, {4},
                                  {a.tensor(OVRA_TYPE_F32, {4}), a.tensor(OVRA_TYPE_F32, {4})});
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, sm_back));
    // Again an accepted node with one change. Ordered and equality comparisons with NaN are false,
    // so a check that only rejects values below or above a bound would let it through.
    ovra_set_op_params_f32(sm_back, 1, NAN);
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, sm_back));

    // The destination type matters for a copy as well: F32 is a plain source, yet writing IQ2_XXS
    // is refused.
    ovra_tensor* cpy = a.node(OVRA_OP_CPY, OVRA_TYPE_IQ2_XXS, {256}, {a.tensor(OVRA_TYPE_F32, {256})});
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, cpy));
    ovra_tensor* view = a.node(OVRA_OP_VIEW, OVRA_TYPE_F32, {4}, {a.tensor(OVRA_TYPE_F32, {4})});
    EXPECT_TRUE(ovra_backend_dev_supports_op(dev, view));
    ovra_tensor* grb = a.node(OVRA_OP_GET_ROWS_BACK, OVRA_TYPE_F32, {4}, {a.tensor(OVRA_TYPE_BF16, {4})});
    EXPECT_FALSE(ovra_backend_dev_supports_op(dev, grb));
}

// inputs -> relu(x) * y + (w . x)^T-shaped product, all through the constructors.
struct e2e_graph {
    ovra_context* ctx;
    ovra_tensor *x, *y, *w, *out, *mm;
    ovra_cgraph* g;
    // Null until the constructor's last step, so the test can assert that the allocation worked
    // before it writes any data.
    ovra_backend_buffer_t buffer = nullptr;

    e2e_graph() {
        // Room for 64 tensor records and one graph of 64 nodes. Tensor data is not counted here,
        // because it goes into the buffer allocated at the end.
        ovra_init_params p = {64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true};
        ctx = ovra_init(p);
        x = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 64, 3);
        y = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 64, 1);
        w = ovra_new_tensor_2d(ctx, OVRA_TYPE_F16, 64, 64);
        // The single column of y is repeated over the three columns of x, so act is 64 by 3.
        ovra_tensor* act = ovra_mul(ctx, ovra_relu(ctx, x), y);
        // w is square, so the product keeps the 64 by 3 shape of act and the two can be added. act
        // is used twice, so its data must last until the addition.
        mm = ovra_mul_mat(ctx, w, act);
        out = ovra_add(ctx, mm, act);
        g = ovra_new_graph_custom(ctx, 64, false);
        ovra_build_forward_expand(g, out);
        // This comes after all constructors because it places the tensors that the context holds
        // at this point. A tensor made later would have no data.
        buffer = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    }
    ~e2e_graph() {
        ovra_backend_buffer_free(buffer);
        ovra_free(ctx);
    }
};

TEST(CpuBackend, ConstructedGraphThroughTheBackend) {
    e2e_graph e;
    ASSERT_NE(e.buffer, nullptr);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> xv(64 * 3), yv(64), wf(64 * 64);
    std::vector<uint16_t> wv(64 * 64);
    for (float& v : xv) v = dist(rng);
    for (float& v : yv) v = dist(rng);
    for (size_t i = 0; i < wv.size(); ++i) {
        // The weight is rounded to half and widened again, so the reference uses the value the
        // kernel sees. For example, 0.1 becomes 0.0999755859375.
        wv[i] = ovra_fp32_to_fp16(dist(rng));
        wf[i] = ovra_fp16_to_fp32(wv[i]);
    }
    ovra_backend_tensor_set(e.x, xv.data(), 0, xv.size() * 4);
    ovra_backend_tensor_set(e.y, yv.data(), 0, yv.size() * 4);
    ovra_backend_tensor_set(e.w, wv.data(), 0, wv.size() * 2);

    // Declared after e, so it is destroyed first and the backend is gone before the graph's memory
    // is released.
    cpu_backend b;
    // Eight threads outnumber the three result columns, which also covers a split with more
    // threads than columns.
    for (int n_threads : {1, 3, 8}) {
        ovra_backend_set_n_threads(b.backend, n_threads);
        ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, e.g), OVRA_EXIT_SUCCESS);
        std::vector<float> out(64 * 3);
        ovra_backend_tensor_get(e.out, out.data(), 0, out.size() * 4);
        for (int t = 0; t < 3; ++t) {
            std::vector<double> act(64);
            // act is an F32 tensor, so the reference keeps it in single precision too. yv is
            // indexed without t because y has one column for all three.
            for (int k = 0; k < 64; ++k) act[k] = (float)(std::max(xv[t * 64 + k], 0.0f) * yv[k]);
            for (int i = 0; i < 64; ++i) {
                // The sum starts at act[i], which is the final addition, and then gathers row i of
                // w times column t. With t = 1 and i = 2 the result is compared with out[66].
                double ref = act[i];
                for (int k = 0; k < 64; ++k) ref += (double)wf[i * 64 + k] * act[k];
                ASSERT_NEAR(out[t * 64 + i], ref, 1e-5) << n_threads;
            }
        }
    }

    // Through a plan as well.
    ovra_backend_graph_plan_t plan = b.backend->iface.graph_plan_create(b.backend, e.g);
    // The plan is made with the eight threads left over from the loop, and the backend that
    // created it also computes and frees it.
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(b.backend->iface.graph_plan_compute(b.backend, plan), OVRA_EXIT_SUCCESS);
    b.backend->iface.graph_plan_free(b.backend, plan);
}

bool always_abort(void* data) {
    // data must point to an int that outlives the run. The count is raised without locking, so it
    // suits a callback made by one thread at a time.
    ++*static_cast<int*>(data);
    return true;
}

// Two products of one BF16 weight, over eight columns and over one: the
// first needs the larger scratch.
struct two_products {
    // Holds the tensors and graphs that the pointers below refer to, so they are valid as long as
    // this struct lives.
    arena a;
    ovra_tensor* out_big;
    ovra_cgraph* g_big;
    ovra_cgraph* g_small;
    explicit two_products(unsigned seed) {
        std::mt19937 rng(seed);
        ovra_tensor* wb = a.tensor(OVRA_TYPE_BF16, {256, 16});
        ovra_tensor* big = a.tensor(OVRA_TYPE_F32, {256, 8});
        ovra_tensor* small = a.tensor(OVRA_TYPE_F32, {256, 1});
        fill_uniform(wb, rng);
        fill_uniform(big, rng);
        fill_uniform(small, rng);
        // This result is kept by name because a test reads its values; the small one is reached
        // through its graph alone.
        out_big = a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {16, 8}, {wb, big});
        g_big = a.graph(out_big);
        g_small = a.graph(a.node(OVRA_OP_MUL_MAT, OVRA_TYPE_F32, {16, 1}, {wb, small}));
    }
};

TEST(CpuBackend, AbortCallbackAndScratchThatOnlyGrows) {
    two_products p(1);
    ovra_cgraph* g_big = p.g_big;
    ovra_cgraph* g_small = p.g_small;

    cpu_backend b;
    ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, g_big), OVRA_EXIT_SUCCESS);
    // Size and address are noted after the larger graph. Shrinking or reallocating for the smaller
    // one would change one of them.
    const size_t size = b.ctx()->work_size;
    const uint8_t* data = b.ctx()->work_data;
    EXPECT_GT(size, 0u);
    ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, g_small), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(b.ctx()->work_size, size);
    EXPECT_EQ(b.ctx()->work_data, data);

    int calls = 0;
    ovra_backend_set_abort_callback(b.backend, always_abort, &calls);
    EXPECT_EQ(ovra_backend_graph_compute_async(b.backend, g_small), OVRA_EXIT_ABORTED);
    // The first true ends the run, so the callback is asked once even though the backend has its
    // default of four threads.
    EXPECT_EQ(calls, 1);
}

// The scheduler runs a split again unchanged under its uid and the backend
// keeps the split's plan; a graph record that holds other nodes under a new
// uid, or none (a graph made by hand), or a run on another thread count, is
// planned again, so its scratch is what its own nodes need.
TEST(CpuBackend, AGraphKeepsItsPlanOnlyWhileItKeepsItsUid) {
    two_products p(5);
    ovra_tensor* out_big = p.out_big;
    ovra_cgraph* g_big = p.g_big;
    ovra_cgraph* g_small = p.g_small;
    // Planned for eight threads, the count the backends below use, since scratch size can depend
    // on it.
    const size_t big_work = ovra_graph_plan(g_big, 8, nullptr).work_size;
    // If the small graph needed as much scratch, the later work_size check would pass even with a
    // stale plan.
    ASSERT_GT(big_work, ovra_graph_plan(g_small, 8, nullptr).work_size);

    cpu_backend ref;
    ovra_backend_set_n_threads(ref.backend, 8);
    ASSERT_EQ(ovra_backend_graph_compute_async(ref.backend, g_big), OVRA_EXIT_SUCCESS);
    // A copy, because out_big is overwritten in the loop; 16 by 8 makes 128 floats.
    const std::vector<float> want(static_cast<const float*>(out_big->data),
                                  static_cast<const float*>(out_big->data) + 16 * 8);

    for (const bool with_uid : {false, true}) {
        cpu_backend b;
        ovra_backend_set_n_threads(b.backend, 8);
        // One local record holds first the small graph and then the big one. Its address stays the
        // same, so the address cannot tell the backend that the nodes changed.
        ovra_cgraph g = *g_small;
        g.uid = ovra_graph_next_uid();
        ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, &g), OVRA_EXIT_SUCCESS);
        // The second run under an unchanged uid is the one that can reuse the kept plan.
        ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, &g), OVRA_EXIT_SUCCESS);
        g = *g_big;
        // Zero stands for no uid; the other pass takes a fresh one. Both must lead to a new plan.
        g.uid = with_uid ? ovra_graph_next_uid() : 0;
        // out_big still holds the correct values from the reference run. Filling it with NaN makes
        // a run that skips the product fail the comparison.
        std::fill_n(static_cast<float*>(out_big->data), 16 * 8, std::nanf(""));
        ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, &g), OVRA_EXIT_SUCCESS);
        EXPECT_GE(b.ctx()->work_size, big_work) << with_uid;
        EXPECT_EQ(memcmp(out_big->data, want.data(), want.size() * sizeof(float)), 0) << with_uid;

        // The uid is not touched here, so in the pass with a uid the thread count alone must cause
        // the new plan.
        ovra_backend_set_n_threads(b.backend, 1);
        ASSERT_EQ(ovra_backend_graph_compute_async(b.backend, &g), OVRA_EXIT_SUCCESS);
        EXPECT_EQ(b.ctx()->plan.n_threads, 1) << with_uid;
        EXPECT_EQ(memcmp(out_big->data, want.data(), want.size() * sizeof(float)), 0) << with_uid;
    }
}

}  // namespace
