// Meta device and buffer type, split-state inference, member tensors and the
// scatter and gather of host data.

#include <gtest/gtest.h>

#include <string>

#include "fake_backend.h"
#include "meta_test_util.h"

using namespace metatest;

namespace {

// Runs the meta device, which presents several backends as one, over fake members and checks how
// tensors are shared out among them. The device tests build meta devices straight from the fakes
// and query them. Most others declare weights with a split state on a Fixture, allocate them
// together with place_weights, and pass computed nodes through place, where a split that cannot be
// supported aborts. They then read back either the inferred state or the bytes each member holds.
// Expected aborts run in a child process, so the parent's objects stay usable after them.
ss_t mirrored_fn(const ovra_tensor*, void*) { return ss_axis(OVRA_BACKEND_SPLIT_AXIS_MIRRORED); }
// Returns the same state as mirrored_fn but is a separate function, which lets the tests tell
// devices apart by callback alone.
ss_t other_fn(const ovra_tensor*, void*) { return ss_axis(OVRA_BACKEND_SPLIT_AXIS_MIRRORED); }

// The buffer types come before the backends because members are initialised in declaration order
// and each backend takes its type's handle. The alignments are chosen to relate differently: 32
// divides 64, but 32 does not divide 48.
struct Devices {
    fake::BufferType bt_a{[] {
        fake::BuftConfig c;
        c.name = "A";
        c.alignment = 32;
        return c;
    }()};
    fake::BufferType bt_b{[] {
        fake::BuftConfig c;
        c.name = "B";
        c.alignment = 64;
        return c;
    }()};
    fake::BufferType bt_c{[] {
        fake::BuftConfig c;
        c.name = "C";
        c.alignment = 48;
        return c;
    }()};
    fake::Backend a{"GA", OVRA_BACKEND_DEVICE_TYPE_GPU, bt_a.get()};
    fake::Backend b{"GB", OVRA_BACKEND_DEVICE_TYPE_GPU, bt_b.get()};
    fake::Backend c{"GC", OVRA_BACKEND_DEVICE_TYPE_GPU, bt_c.get()};
};

}  // namespace

TEST(MetaDevice, IdentityNamesAndMemory) {
    Devices d;
    ovra_backend_dev_t one[] = {&d.a.dev};
    ovra_backend_dev_t m1 = ovra_backend_meta_device(one, 1, mirrored_fn, nullptr);
    EXPECT_STREQ(ovra_backend_dev_name(m1), "Meta(GA)");
    EXPECT_EQ(ovra_backend_dev_type(m1), OVRA_BACKEND_DEVICE_TYPE_META);
    EXPECT_TRUE(ovra_backend_dev_is_meta(m1));
    EXPECT_FALSE(ovra_backend_dev_is_meta(&d.a.dev));
    EXPECT_FALSE(ovra_backend_dev_is_meta(nullptr));

    ovra_backend_dev_t two[] = {&d.a.dev, &d.b.dev};
    ovra_backend_dev_t m2 = ovra_backend_meta_device(two, 2, mirrored_fn, nullptr);
    EXPECT_STREQ(ovra_backend_dev_name(m2), "Meta(GA,GB)");
    EXPECT_STREQ(ovra_backend_dev_description(m2), "Meta(GA,GB)");
    // Asking again with the same members, callback and user data returns the same pointer, so
    // devices can be compared by address. Changing any one of the three, as the next lines do,
    // gives another device.
    EXPECT_EQ(ovra_backend_meta_device(two, 2, mirrored_fn, nullptr), m2);
    int ud = 0;
    EXPECT_NE(ovra_backend_meta_device(two, 2, other_fn, nullptr), m2);
    EXPECT_NE(ovra_backend_meta_device(two, 2, mirrored_fn, &ud), m2);
    EXPECT_NE(ovra_backend_meta_device(two, 1, mirrored_fn, nullptr), m2);

    size_t free = 0, total = 0;
    ovra_backend_dev_memory(m2, &free, &total);
    // 2u << 30 is 2147483648 bytes, or 2 GiB; the unsigned literal matters because the value does
    // not fit a 32-bit int.
    EXPECT_EQ(free, 2u << 30);
    EXPECT_EQ(total, 2u << 30);
    ovra_backend_dev_props props;
    ovra_backend_dev_get_props(m2, &props);
    EXPECT_EQ(props.type, OVRA_BACKEND_DEVICE_TYPE_META);
    EXPECT_FALSE(props.caps.async);  // the fakes are not async
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_EQ(props.memory_total, 2u << 30);

    ovra_backend_buffer_type_t buft = ovra_backend_dev_buffer_type(m2);
    EXPECT_EQ(ovra_backend_meta_device_get_buffer_type(m2), buft);
    EXPECT_STREQ(ovra_backend_buft_name(buft), "Meta(A,B)");
    EXPECT_TRUE(ovra_backend_buft_is_meta(buft));
    EXPECT_FALSE(ovra_backend_buft_is_meta(d.bt_a.get()));
    // The meta type leads back to the meta device, not to one of its members.
    EXPECT_EQ(ovra_backend_buft_get_device(buft), m2);
    EXPECT_FALSE(ovra_backend_buft_is_host(buft));

    // One fake repeated is enough here, since the count alone must trigger the abort. Zero members
    // are refused as well.
    ovra_backend_dev_t many[17];
    for (auto& m : many) m = &d.a.dev;
    EXPECT_DEATH(ovra_backend_meta_device(many, 17, mirrored_fn, nullptr),
                 "OVRA_ASSERT\\(n_devs <= OVRA_BACKEND_META_MAX_DEVICES\\) failed");
    EXPECT_DEATH(ovra_backend_meta_device(many, 0, mirrored_fn, nullptr), "OVRA_ASSERT\\(n_devs > 0");
    // Valid indices of a two-member device are 0 and 1, so 2 is the first one out of range.
    EXPECT_DEATH(ovra_backend_meta_dev_simple_dev(m2, 2), "index < meta_dev_ctx->simple_devs.size\\(\\)");
    EXPECT_DEATH(ovra_backend_meta_device_get_buffer_type(&d.a.dev), "ovra_backend_dev_is_meta\\(dev\\)");
}

TEST(MetaDevice, SupportsBuftNeedsSameMembersInOrder) {
    Devices d;
    ovra_backend_dev_t ab[] = {&d.a.dev, &d.b.dev};
    ovra_backend_dev_t ba[] = {&d.b.dev, &d.a.dev};
    ovra_backend_dev_t m_ab = ovra_backend_meta_device(ab, 2, mirrored_fn, nullptr);
    // A different callback makes this a different device from m_ab, yet its buffer type is
    // accepted below because only the member list and its order count. The reversed list and a
    // member's own plain type are refused.
    ovra_backend_dev_t m_ab2 = ovra_backend_meta_device(ab, 2, other_fn, nullptr);
    ovra_backend_dev_t m_ba = ovra_backend_meta_device(ba, 2, mirrored_fn, nullptr);
    EXPECT_TRUE(m_ab->iface.supports_buft(m_ab, ovra_backend_dev_buffer_type(m_ab2)));
    EXPECT_FALSE(m_ab->iface.supports_buft(m_ab, ovra_backend_dev_buffer_type(m_ba)));
    EXPECT_FALSE(m_ab->iface.supports_buft(m_ab, d.bt_a.get()));
}

TEST(MetaDevice, AlignmentMaxSizeAndAllocSize) {
    Devices d;
    ovra_backend_dev_t ab[] = {&d.a.dev, &d.b.dev};
    ovra_backend_dev_t ba[] = {&d.b.dev, &d.a.dev};
    ovra_backend_dev_t ca[] = {&d.c.dev, &d.a.dev};
    // The strictest member decides: 32 and 64 give 64 in either order, and 32 divides it, so one
    // offset suits both members.
    EXPECT_EQ(ovra_backend_buft_get_alignment(ovra_backend_dev_buffer_type(ovra_backend_meta_device(ab, 2, mirrored_fn, nullptr))), 64u);
    EXPECT_EQ(ovra_backend_buft_get_alignment(ovra_backend_dev_buffer_type(ovra_backend_meta_device(ba, 2, mirrored_fn, nullptr))), 64u);
    ovra_backend_buffer_type_t bad = ovra_backend_dev_buffer_type(ovra_backend_meta_device(ca, 2, mirrored_fn, nullptr));
    // With 48 and 32 the largest is 48, and 48 % 32 leaves 16, so no member's alignment covers the
    // other and the query aborts.
    EXPECT_DEATH(ovra_backend_buft_get_alignment(bad), "OVRA_ASSERT\\(max_alignment % alignment == 0\\) failed");

    d.bt_a.cfg.has_max_size = true;
    d.bt_a.cfg.max_size = 1000;
    d.bt_b.cfg.has_alloc_size = true;
    d.bt_b.cfg.alloc_extra = 100;
    d.bt_a.refresh();
    d.bt_b.refresh();
    ovra_backend_buffer_type_t buft = ovra_backend_dev_buffer_type(ovra_backend_meta_device(ab, 2, mirrored_fn, nullptr));
    // Only A sets a limit, and that is enough to bound the meta type, since a mirrored tensor has
    // to fit on each member.
    EXPECT_EQ(ovra_backend_buft_get_max_size(buft), 1000u);
    ovra_context* ctx = new_ctx(4);
    ovra_tensor* t = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 10);
    // Ten floats take 40 bytes on A and 40 + 100 = 140 on B. The result is the larger need, not
    // the sum of 180.
    EXPECT_EQ(buft->iface.get_alloc_size(buft, t), 140u);
    ovra_free(ctx);
}

TEST(MetaDevice, HostBufferTypeAndSupportsOp) {
    Devices d;
    ovra_backend_dev_t ab[] = {&d.a.dev, &d.b.dev};
    ovra_backend_dev_t m = ovra_backend_meta_device(ab, 2, mirrored_fn, nullptr);
    EXPECT_EQ(ovra_backend_dev_host_buffer_type(m), nullptr);
    fake::BufferType host;
    // The lambda captures nothing, so it converts to the plain function pointer the interface
    // takes; it finds its settings through the device's context instead.
    auto host_of = [](ovra_backend_dev_t dev) -> ovra_backend_buffer_type_t {
        return static_cast<fake::DevConfig*>(dev->context)->extra_bufts.empty()
                   ? nullptr
                   : *static_cast<fake::DevConfig*>(dev->context)->extra_bufts.begin();
    };
    d.a.dev.iface.get_host_buffer_type = host_of;
    d.b.dev.iface.get_host_buffer_type = host_of;
    d.a.dev_cfg.extra_bufts.insert(host.get());
    EXPECT_EQ(ovra_backend_dev_host_buffer_type(m), nullptr);  // member b has none
    d.b.dev_cfg.extra_bufts.insert(host.get());
    // Both members now name the same host type, and the meta device returns that very type rather
    // than a wrapper.
    EXPECT_EQ(ovra_backend_dev_host_buffer_type(m), host.get());

    ovra_context* ctx = new_ctx(8);
    ovra_tensor* x = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    ovra_tensor* y = ovra_add(ctx, x, x);
    EXPECT_TRUE(ovra_backend_dev_supports_op(m, y));
    // Taking the operator away from one member is enough to make the meta device refuse it, as the
    // work would run on both.
    d.b.dev_cfg.unsupported_ops.insert(OVRA_OP_ADD);
    EXPECT_FALSE(ovra_backend_dev_supports_op(m, y));
    ovra_free(ctx);
}

TEST(MetaSplit, AxisNamesAndEquality) {
    EXPECT_STREQ(ovra_backend_split_axis_name(OVRA_BACKEND_SPLIT_AXIS_2), "2");
    EXPECT_STREQ(ovra_backend_split_axis_name(OVRA_BACKEND_SPLIT_AXIS_MIRRORED), "MIRRORED");
    EXPECT_STREQ(ovra_backend_split_axis_name(OVRA_BACKEND_SPLIT_AXIS_PARTIAL), "PARTIAL");
    EXPECT_STREQ(ovra_backend_split_axis_name(OVRA_BACKEND_SPLIT_AXIS_NONE), "NONE");
    EXPECT_STREQ(ovra_backend_split_axis_name(OVRA_BACKEND_SPLIT_AXIS_UNKNOWN), "UNKNOWN");
    // A value outside the named axes aborts instead of returning some default string.
    EXPECT_DEATH(ovra_backend_split_axis_name((ovra_backend_split_axis)5), "fatal error");

    // Equal totals per member, laid out differently.
    ss_t a = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {3, 5}, 2);
    ss_t b = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {6, 10});
    ss_t c = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {6, 10});
    ss_t p = ss_axis(OVRA_BACKEND_SPLIT_AXIS_PARTIAL);
    ss_t q = ss_axis(OVRA_BACKEND_SPLIT_AXIS_PARTIAL);
    // Equality looks at the axis and at each member's total: 3 + 3 = 6 and 5 + 5 = 10, so a equals
    // b. Segment layout does not count, so equal states may still interleave their data
    // differently. The same totals on another axis, as in c, are not equal.
    EXPECT_TRUE(ovra_backend_meta_split_states_equal(&a, &b, 2));
    EXPECT_FALSE(ovra_backend_meta_split_states_equal(&b, &c, 2));
    EXPECT_TRUE(ovra_backend_meta_split_states_equal(&p, &q, 2));
}

// ---- split-state inference ----

TEST(MetaSplit, OperatorRules) {
    Fixture f(2);
    // Shapes list dimension 0 first, so {16, 8} means 8 rows of 16 elements and a split along axis
    // 1 shares out whole rows.
    const ss_t w_d1 = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {3, 5});
    const ss_t w_d0 = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {4, 12});
    const ss_t w_r0 = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {3, 5});
    ovra_tensor* wu = f.weight("wu", OVRA_TYPE_F32, {16, 8}, &w_d1);    // rows split 3/5
    ovra_tensor* wd = f.weight("wd", OVRA_TYPE_F32, {16, 6}, &w_d0);    // columns split 4/12
    ovra_tensor* rs = f.weight("rs", OVRA_TYPE_F32, {8, 4}, &w_r0);     // [8 split 3/5, 4]
    ovra_tensor* bias1 = f.weight("bias1", OVRA_TYPE_F32, {16, 1});     // mirrored, one row
    ovra_tensor* bias8 = f.weight("bias8", OVRA_TYPE_F32, {16, 8});     // mirrored, full
    // A tensor without elements can be placed, but its axis stays UNKNOWN, so code that reads
    // states has to expect that value.
    ovra_tensor* empty = f.weight("empty", OVRA_TYPE_F32, {0, 4});
    f.place_weights();
    ASSERT_NE(f.wbuf, nullptr);

    auto get = [](const ovra_tensor* t, bool sync = true) { return ovra_backend_meta_get_split_state(t, sync); };
    EXPECT_EQ(get(empty).axis, OVRA_BACKEND_SPLIT_AXIS_UNKNOWN);
    // A weight declared without a state is mirrored.
    EXPECT_EQ(get(bias1).axis, OVRA_BACKEND_SPLIT_AXIS_MIRRORED);

    ovra_tensor* x = f.input(OVRA_TYPE_F32, {16, 2});
    EXPECT_EQ(get(x).axis, OVRA_BACKEND_SPLIT_AXIS_MIRRORED);

    // Rows of the weight split 3/5: the product is split along dimension 0 as 3/5.
    ovra_tensor* h = f.place(ovra_mul_mat(f.cctx, wu, x));
    ss_t sh = get(h);
    EXPECT_EQ(sh.axis, OVRA_BACKEND_SPLIT_AXIS_0);
    EXPECT_EQ(shares(sh, 2), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(h, 0)->ne[0], 3);
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(h, 1)->ne[0], 5);
    // Strides belong to the member's own shape: 5 floats or 20 bytes per row here, where the full
    // tensor has 8 floats or 32 bytes.
    EXPECT_EQ(ovra_backend_meta_get_simple_tensor(h, 1)->nb[1], 5 * sizeof(float));

    // Contraction over a split dimension: partial until synchronised.
    ovra_tensor* y = f.place(ovra_mul_mat(f.cctx, wd, wd));
    // Each member adds up only its own 4 or 12 of the 16 products, so neither holds the final
    // value. Passing false asks for this raw state, passing true for the state after the members'
    // sums have been combined.
    EXPECT_EQ(get(y, false).axis, OVRA_BACKEND_SPLIT_AXIS_PARTIAL);
    EXPECT_EQ(get(y, true).axis, OVRA_BACKEND_SPLIT_AXIS_MIRRORED);
    ovra_tensor* ys = f.place(ovra_scale(f.cctx, y, 2.0f));
    EXPECT_EQ(get(ys, false).axis, OVRA_BACKEND_SPLIT_AXIS_MIRRORED);  // consumers see the synchronised value

    // Unary keeps the split; norms keep a split along dimension 1 only.
    ovra_tensor* hr = f.place(ovra_relu(f.cctx, h));
    EXPECT_EQ(shares(get(hr), 2), (std::vector<int64_t>{3, 5}));
    ovra_tensor* ht = f.place(ovra_transpose(f.cctx, h));
    // Transposing turns the {8, 2} product into {2, 8}, so the split moves from dimension 0 to 1
    // with its shares unchanged.
    EXPECT_EQ(get(ht).axis, OVRA_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(shares(get(ht), 2), (std::vector<int64_t>{3, 5}));
    ovra_tensor* htc = f.place(ovra_cont(f.cctx, ht));
    // The norm runs along dimension 0. With the split on dimension 1 each member has whole rows
    // and can normalise them alone.
    ovra_tensor* n1 = f.place(ovra_rms_norm(f.cctx, htc, 1e-5f));
    EXPECT_EQ(get(n1).axis, OVRA_BACKEND_SPLIT_AXIS_1);
    // Here the rows themselves are cut 3/5, so no member could compute a row's norm. The node is
    // built outside the death check, so only placing it is expected to abort.
    ovra_tensor* n0 = ovra_rms_norm(f.cctx, h, 1e-5f);
    EXPECT_DEATH(f.place(n0), "OVRA_ASSERT\\(src_ss\\[0\\].axis != OVRA_BACKEND_SPLIT_AXIS_0\\) failed");

    // Broadcast of a mirrored one-row operand keeps the split, a full-size one cannot meet it.
    ovra_tensor* wt = f.place(ovra_scale(f.cctx, wu, 1.0f));  // [16, 8] split along dimension 1
    // bias1 has a single row that is repeated over the other operand, so each member can add its
    // full copy to however many rows it holds.
    ovra_tensor* ok = f.place(ovra_add(f.cctx, wt, bias1));
    EXPECT_EQ(get(ok).axis, OVRA_BACKEND_SPLIT_AXIS_1);
    EXPECT_EQ(shares(get(ok), 2), (std::vector<int64_t>{3, 5}));
    // bias8 keeps all 8 rows on each member, which cannot be matched with the 3 or 5 rows of wt
    // found there.
    EXPECT_DEATH(f.place(ovra_add(f.cctx, wt, bias8)),
                 "OVRA_ASSERT\\(ret.axis != OVRA_BACKEND_SPLIT_AXIS_UNKNOWN\\) failed");

    // [8 split 3/5, 4] reshaped to [32]: dimension 0, four repetitions of 3/5.
    ovra_tensor* flat = f.place(ovra_reshape_1d(f.cctx, rs, 32));
    ss_t sf = get(flat);
    EXPECT_EQ(sf.axis, OVRA_BACKEND_SPLIT_AXIS_0);
    // nr counts how often the 3/5 pattern repeats: 4 * (3 + 5) = 32. Member 0 therefore owns
    // elements 0 to 2, 8 to 10, 16 to 18 and 24 to 26, not one run of 12.
    EXPECT_EQ(sf.nr[0], 4u);
    EXPECT_EQ(sf.ne[0], 3);
    EXPECT_EQ(sf.ne[1], 5);

    // Products of a split with a mismatched split are refused by name.
    EXPECT_DEATH(f.place(ovra_mul_mat(f.cctx, wu, wt)), "unsupported mul_mat split states: node=");
}

TEST(MetaSplit, CacheFollowsChangesAndDebugLine) {
    setenv("OVRA_META_DEBUG", "1", 1);
    Fixture f(2);  // buffers read the level when they are created
    const ss_t w_d1 = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {3, 5});
    ovra_tensor* w = f.weight("w", OVRA_TYPE_F32, {4, 8}, &w_d1);
    f.place_weights();
    ovra_tensor* x = f.input(OVRA_TYPE_F32, {4, 2});
    ovra_set_name(x, "x");

    // Static storage lets the capture-free callback reach the string. It keeps its contents if the
    // test is repeated in one process, hence the clear.
    static std::string logged;
    logged.clear();
    ovra_log_set([](ovra_log_level level, const char* text, void*) {
        if (level == OVRA_LOG_LEVEL_DEBUG) logged += text;
    }, nullptr);
    ovra_tensor* y = ovra_mul_mat(f.cctx, w, x);
    // The name has to be set before placing, because the expected line is logged during place and
    // prints it.
    ovra_set_name(y, "y");
    f.place(y);
    // The log callback and the environment variable both outlive this test, so both are reset for
    // the ones that follow.
    ovra_log_set(nullptr, nullptr);
    unsetenv("OVRA_META_DEBUG");
    // Each bracket holds the operator, the axis and one share per member written as size x
    // repetitions. A mirrored tensor has no shares and prints 0x1.
    EXPECT_NE(logged.find("SPLIT_STATE: {w[NONE, 1, {3x1, 5x1}], x[NONE, MIRRORED, {0x1, 0x1}]} -> y[MUL_MAT, 0, {3x1, 5x1}]\n"),
              std::string::npos)
        << logged;

    // The weight now claims another split: the changed record is re-inferred.
    f.table.states["w"] = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {6, 2});
    EXPECT_EQ(shares(ovra_backend_meta_get_split_state(w, true), 2), (std::vector<int64_t>{3, 5}));  // cached
    w->flags ^= OVRA_TENSOR_FLAG_PARAM;  // any change of the record counts
    EXPECT_EQ(shares(ovra_backend_meta_get_split_state(w, true), 2), (std::vector<int64_t>{6, 2}));
    // Flipping the same bit again restores the original flags.
    w->flags ^= OVRA_TENSOR_FLAG_PARAM;
}

TEST(MetaSplit, PlacedStatesAreChecked) {
    {
        // Each case gets its own fixture: the abort happens in the child process, so the parent's
        // copy is left with its weights unplaced.
        Fixture f(2);
        // The total is right, 16 + 48 = 64, but this type packs 32 elements into a block, and both
        // shares would cut a block in half.
        const ss_t bad = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {16, 48});  // not whole blocks of 32
        f.weight("q", OVRA_TYPE_Q4_0, {64, 2}, &bad);
        EXPECT_DEATH(f.place_weights(), "OVRA_ASSERT\\(ret.ne\\[s\\*n_bufs \\+ j\\] % granularity == 0\\) failed");
    }
    {
        Fixture f(2);
        // 1 + 2 = 3 leaves one of the 4 rows without an owner.
        const ss_t bad = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {1, 2});
        f.weight("w", OVRA_TYPE_F32, {4, 4}, &bad);
        EXPECT_DEATH(f.place_weights(), "OVRA_ASSERT\\(ne_sum == tensor->ne\\[ret.axis\\]\\) failed");
    }
    {
        Fixture f(2);
        ss_t bad = ss_axis(OVRA_BACKEND_SPLIT_AXIS_PARTIAL);
        // A partial tensor has its full shape on the members, so there is no dimension that could
        // be cut into several segments.
        bad.n_segments = 2;
        f.weight("w", OVRA_TYPE_F32, {4}, &bad);
        EXPECT_DEATH(f.place_weights(), "OVRA_ASSERT\\(ret.n_segments == 1\\) failed");
    }
}

// ---- member tensors and transfer ----

TEST(MetaBuffer, SplitAlongDimension0RoundTrip) {
    Fixture f(2);
    const ss_t st = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {3, 5});
    ovra_tensor* t = f.weight("t", OVRA_TYPE_F32, {8, 4}, &st);
    f.place_weights();
    ASSERT_TRUE(ovra_backend_buffer_is_meta(f.wbuf));
    // The meta tensor's address is a fixed constant, not a pointer to its contents. The bytes lie
    // in the members' buffers and have to be reached through the tensor set, get and copy calls.
    EXPECT_EQ(t->data, (void*)(uintptr_t)0x2000000000000000ull);
    std::vector<float> v(32);
    for (int i = 0; i < 32; i++) v[i] = (float)i;
    ovra_backend_tensor_set(t, v.data(), 0, sizeof(float) * 32);

    ovra_tensor* m0 = ovra_backend_meta_get_simple_tensor(t, 0);
    ovra_tensor* m1 = ovra_backend_meta_get_simple_tensor(t, 1);
    EXPECT_EQ(m0->ne[0], 3);
    EXPECT_EQ(m1->ne[0], 5);
    EXPECT_EQ(m0->ne[1], 4);
    std::vector<float> e0, e1;
    for (int r = 0; r < 4; r++) {
        // The first three columns of each row go to member 0, so e0 begins 0, 1, 2, 8, 9, 10 and
        // e1 begins 3 to 7, then 11 to 15. Members store their parts packed, without gaps.
        for (int c = 0; c < 8; c++) (c < 3 ? e0 : e1).push_back((float)(r * 8 + c));
    }
    EXPECT_EQ(member_data(t, 0), e0);
    EXPECT_EQ(member_data(t, 1), e1);
    std::vector<float> back(32, -1);
    ovra_backend_tensor_get(t, back.data(), 0, sizeof(float) * 32);
    EXPECT_EQ(back, v);

    // Rows 1..2 only.
    std::vector<float> rows(16, 100.0f);
    // A full row is 8 floats or 32 bytes, so offset 32 and size 64 cover elements 8 to 23.
    ovra_backend_tensor_set(t, rows.data(), 32, 64);
    ovra_backend_tensor_get(t, back.data(), 0, sizeof(float) * 32);
    for (int i = 0; i < 32; i++) EXPECT_EQ(back[i], (i >= 8 && i < 24) ? 100.0f : (float)i) << i;
    // Bytes 96 to 127 are the last row, elements 24 to 31.
    ovra_backend_tensor_memset(t, 0, 96, 32);
    ovra_backend_tensor_get(t, back.data(), 0, sizeof(float) * 32);
    for (int i = 24; i < 32; i++) EXPECT_EQ(back[i], 0.0f);
    // Transfers to a tensor split along dimension 0 go by whole rows, and offset 4 is not a
    // multiple of the 32-byte row.
    EXPECT_DEATH(ovra_backend_tensor_set(t, v.data(), 4, 32), "OVRA_ASSERT\\(offset % chunk_size_full == 0\\) failed");

    EXPECT_DEATH(ovra_backend_meta_get_simple_tensor(t, 2), "index < buf_ctx->bufs.size\\(\\)");
    // Member 0 needs only 3 * 4 floats or 48 bytes. The size reported is that of the largest
    // member, not the sum over both.
    EXPECT_EQ(ovra_backend_buffer_get_size(f.wbuf), 96u);  // member 1's 80 bytes, aligned

    // Over host members the meta buffer is still not host memory: copies gather and scatter.
    EXPECT_FALSE(ovra_backend_buffer_is_host(f.wbuf));
    ovra_context* hctx = new_ctx(4);
    ovra_tensor* h = ovra_new_tensor_2d(hctx, OVRA_TYPE_F32, 8, 4);
    ovra_backend_buffer_t hbuf = ovra_backend_alloc_ctx_tensors_from_buft(hctx, ovra_backend_cpu_buffer_type());
    // The source comes first: this call gathers the members' parts into plain host memory, and the
    // later one with the arguments swapped scatters them again.
    ovra_backend_tensor_copy(t, h);
    ovra_backend_tensor_get(t, v.data(), 0, sizeof(float) * 32);
    EXPECT_EQ(std::vector<float>((float*)h->data, (float*)h->data + 32), v);
    // The negated values differ from what t already holds, so the copy back cannot pass by leaving
    // t untouched.
    for (int i = 0; i < 32; i++) ((float*)h->data)[i] = (float)(-i);
    ovra_backend_tensor_copy(h, t);
    ovra_backend_tensor_get(t, back.data(), 0, sizeof(float) * 32);
    EXPECT_EQ(back, std::vector<float>((float*)h->data, (float*)h->data + 32));
    ovra_backend_buffer_free(hbuf);
    ovra_free(hctx);
}

TEST(MetaBuffer, SplitAlongDimension1AndInterleavedSegments) {
    Fixture f(3);
    // A share of zero is allowed in the middle of the list; member 1 then holds nothing, and
    // member 2 follows directly after member 0.
    const ss_t s1 = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {1, 0, 2});
    // Two repetitions of 2/1/1 along dimension 0, like fused projections.
    const ss_t sr = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {2, 1, 1}, 2);
    ovra_tensor* a = f.weight("a", OVRA_TYPE_F32, {2, 3}, &s1);
    ovra_tensor* b = f.weight("b", OVRA_TYPE_F32, {8, 2}, &sr);
    f.place_weights();
    std::vector<float> va = {0, 1, 2, 3, 4, 5};
    ovra_backend_tensor_set(a, va.data(), 0, sizeof(float) * 6);
    EXPECT_EQ(member_data(a, 0), (std::vector<float>{0, 1}));
    EXPECT_TRUE(member_data(a, 1).empty());
    EXPECT_EQ(member_data(a, 2), (std::vector<float>{2, 3, 4, 5}));

    std::vector<float> vb(16);
    for (int i = 0; i < 16; i++) vb[i] = (float)i;
    ovra_backend_tensor_set(b, vb.data(), 0, sizeof(float) * 16);
    // Row 0 is 0 to 7 and the pattern 2/1/1 runs over it twice: member 0 takes 0, 1 and 4, 5,
    // member 1 takes 2 and 6, member 2 takes 3 and 7. Each member's pieces end up side by side in
    // its own row.
    EXPECT_EQ(member_data(b, 0), (std::vector<float>{0, 1, 4, 5, 8, 9, 12, 13}));
    EXPECT_EQ(member_data(b, 1), (std::vector<float>{2, 6, 10, 14}));
    EXPECT_EQ(member_data(b, 2), (std::vector<float>{3, 7, 11, 15}));
    std::vector<float> back(16);
    ovra_backend_tensor_get(b, back.data(), 0, sizeof(float) * 16);
    EXPECT_EQ(back, vb);
    // Offset 32 refers to the tensor only. The data lands at the start of back, so its first 8
    // values are compared with the second row.
    ovra_backend_tensor_get(b, back.data(), 32, 32);  // second row
    EXPECT_EQ(std::vector<float>(back.begin(), back.begin() + 8), std::vector<float>(vb.begin() + 8, vb.end()));
}

TEST(MetaBuffer, PartialAndMirrored) {
    Fixture f(3);
    // For a partial tensor the numbers are not sizes but mark which members contribute. Here
    // members 0 and 1 do, so each gets half of a written value and member 2 gets zeros, which
    // keeps the sum over all members equal to the original.
    const ss_t p110 = ss_split(OVRA_BACKEND_SPLIT_AXIS_PARTIAL, {1, 1, 0});
    const ss_t p000 = ss_axis(OVRA_BACKEND_SPLIT_AXIS_PARTIAL);
    ovra_tensor* bias = f.weight("bias", OVRA_TYPE_F32, {4}, &p110);
    ovra_tensor* all = f.weight("all", OVRA_TYPE_F32, {3}, &p000);
    ovra_tensor* mir = f.weight("mir", OVRA_TYPE_F32, {2});
    ovra_tensor* half = f.weight("half", OVRA_TYPE_F16, {2}, &p000);
    f.place_weights();

    const float v[4] = {1, 2, 3, 4};
    ovra_backend_tensor_set(bias, v, 0, sizeof(v));
    EXPECT_EQ(member_data(bias, 0), (std::vector<float>{0.5f, 1, 1.5f, 2}));
    EXPECT_EQ(member_data(bias, 1), (std::vector<float>{0.5f, 1, 1.5f, 2}));
    EXPECT_EQ(member_data(bias, 2), (std::vector<float>{0, 0, 0, 0}));
    const float w[3] = {3, 6, 9};
    ovra_backend_tensor_set(all, w, 0, sizeof(w));
    // With no contributor marked, all three take part, so 3, 6, 9 is stored as 1, 2, 3 on each.
    for (size_t j = 0; j < 3; j++) EXPECT_EQ(member_data(all, j), (std::vector<float>{1, 2, 3}));
    float out[4];
    // No member holds the real values of a partial tensor, so reading it aborts instead of
    // returning one member's portion.
    EXPECT_DEATH(ovra_backend_tensor_get(bias, out, 0, sizeof(out)), "fatal error");
    // Zero is the one fill value that needs no sharing out, as zeros on each member still sum to
    // zero.
    EXPECT_DEATH(ovra_backend_tensor_memset(bias, 1, 0, 16), "OVRA_ASSERT\\(value == 0\\) failed");
    // Writing a partial tensor divides the values, which is done for 32-bit floats only; other
    // types abort.
    EXPECT_DEATH(ovra_backend_tensor_set(half, v, 0, 4), "OVRA_ASSERT\\(tensor->type == OVRA_TYPE_F32\\) failed");
    ovra_backend_tensor_memset(bias, 0, 0, 16);
    for (size_t j = 0; j < 3; j++) EXPECT_EQ(member_data(bias, j), (std::vector<float>{0, 0, 0, 0}));

    // Mirrored: written everywhere, read from member 0 only.
    const float m[2] = {7, 8};
    ovra_backend_tensor_set(mir, m, 0, sizeof(m));
    for (size_t j = 0; j < 3; j++) EXPECT_EQ(member_data(mir, j), (std::vector<float>{7, 8}));
    const float other[2] = {-1, -1};
    // Making member 1's copy differ on purpose shows which copy the following read returns.
    ovra_backend_tensor_set(ovra_backend_meta_get_simple_tensor(mir, 1), other, 0, sizeof(other));
    float got[2];
    ovra_backend_tensor_get(mir, got, 0, sizeof(got));
    EXPECT_EQ(got[0], 7.0f);
    EXPECT_EQ(got[1], 8.0f);
}

TEST(MetaBuffer, EmptyShareGivesEmptyMemberBuffer) {
    Fixture f(2);
    const ss_t st = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {4, 0});
    f.weight("a", OVRA_TYPE_F32, {8, 4}, &st);
    f.weight("b", OVRA_TYPE_F32, {2, 4}, &st);
    f.place_weights();
    ASSERT_NE(f.wbuf, nullptr);
    // A member with nothing to hold still has a buffer object, of size 0, so callers can ask each
    // member without a special case.
    EXPECT_EQ(ovra_backend_buffer_get_size(ovra_backend_meta_buffer_simple_buffer(f.wbuf, 1)), 0u);
    // Member 0 holds both tensors whole, 8 * 4 + 2 * 4 = 40 floats. The check is a lower bound
    // because alignment may add padding.
    EXPECT_GE(ovra_backend_buffer_get_size(ovra_backend_meta_buffer_simple_buffer(f.wbuf, 0)), 40u * sizeof(float));
    EXPECT_GE(ovra_backend_buffer_get_size(f.wbuf), 40u * sizeof(float));
}

TEST(MetaBuffer, UsageReachesMembersAndViewsFollowTheSplit) {
    Fixture f(2);
    const ss_t st = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {3, 5});
    ovra_tensor* t = f.weight("t", OVRA_TYPE_F32, {8, 4}, &st);
    f.place_weights();
    ovra_backend_buffer_set_usage(f.wbuf, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Setting the usage on the meta buffer must reach the member buffers as well.
    for (size_t j = 0; j < 2; j++) {
        EXPECT_EQ(ovra_backend_buffer_get_usage(ovra_backend_meta_buffer_simple_buffer(f.wbuf, j)),
                  OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    std::vector<float> v(32);
    for (int i = 0; i < 32; i++) v[i] = (float)i;
    ovra_backend_tensor_set(t, v.data(), 0, sizeof(float) * 32);

    // Rows 1..2 as a view: each member's view starts at its own row 1.
    ovra_tensor* rows = f.place(ovra_view_2d(f.cctx, t, 8, 2, t->nb[1], t->nb[1]));
    EXPECT_EQ(member_data(rows, 0), (std::vector<float>{8, 9, 10, 16, 17, 18}));
    EXPECT_EQ(member_data(rows, 1), (std::vector<float>{11, 12, 13, 14, 15, 19, 20, 21, 22, 23}));
}

TEST(MetaSplit, RuleTable) {
    Fixture f(2);
    const ss_t d1 = ss_split(OVRA_BACKEND_SPLIT_AXIS_1, {3, 5});
    const ss_t d0 = ss_split(OVRA_BACKEND_SPLIT_AXIS_0, {4, 12});
    const ss_t d2 = ss_split(OVRA_BACKEND_SPLIT_AXIS_2, {2, 4});
    ovra_tensor* A = f.weight("A", OVRA_TYPE_F32, {16, 8}, &d1);
    ovra_tensor* B = f.weight("B", OVRA_TYPE_F32, {16, 8}, &d0);
    ovra_tensor* M8 = f.weight("M8", OVRA_TYPE_F32, {16, 8});
    ovra_tensor* Q = f.weight("Q", OVRA_TYPE_F32, {16, 4, 6}, &d2);   // [head dim, tokens, heads]
    ovra_tensor* K = f.weight("K", OVRA_TYPE_F32, {16, 5, 6}, &d2);
    ovra_tensor* MQ = f.weight("MQ", OVRA_TYPE_F32, {16, 4, 6});
    ovra_tensor* MK = f.weight("MK", OVRA_TYPE_F32, {16, 5, 6});
    // The indices are never filled in, because this test infers states and computes nothing.
    ovra_tensor* idx = f.weight("idx", OVRA_TYPE_I32, {3});
    f.place_weights();
    ovra_context* c = f.cctx;

    // One expected inference result: the node to place, the axis it must get and the size of each
    // member's share. An entry whose axis is a dimension has to list both shares, since the loop
    // reads the second one.
    struct Row {
        const char* what;
        ovra_tensor* node;
        ovra_backend_split_axis axis;
        std::vector<int64_t> shares;  // empty: not split along a dimension
    };
    // The nodes are all built here but only placed in the loop. Where an operator reorders
    // dimensions the expected axis moves along: the permutation takes dimension 2 to 1, and
    // attention returns its heads on dimension 1 although its inputs have them on 2.
    const Row rows[] = {
        {"concat along an unsplit dimension", ovra_concat(c, A, A, 0), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"concat with a mirrored operand", ovra_concat(c, A, M8, 0), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"concat along the split dimension", ovra_concat(c, M8, M8, 1), OVRA_BACKEND_SPLIT_AXIS_MIRRORED, {}},
        {"rows of a column split", ovra_get_rows(c, B, idx), OVRA_BACKEND_SPLIT_AXIS_0, {4, 12}},
        {"soft-max keeps the split", ovra_soft_max(c, A), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"sum of rows along dimension 1", ovra_sum_rows(c, A), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"gated unit of two halves", ovra_swiglu_split(c, A, A), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"padding an unsplit dimension", ovra_pad(c, A, 2, 0, 0, 0), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"heads moved to dimension 1", ovra_permute(c, Q, 0, 2, 1, 3), OVRA_BACKEND_SPLIT_AXIS_1, {2, 4}},
        {"mirrored weights by split activations", ovra_mul_mat(c, M8, A), OVRA_BACKEND_SPLIT_AXIS_1, {3, 5}},
        {"per-head product", ovra_mul_mat(c, K, Q), OVRA_BACKEND_SPLIT_AXIS_2, {2, 4}},
        {"per-head product with mirrored activations", ovra_mul_mat(c, K, MQ), OVRA_BACKEND_SPLIT_AXIS_2, {2, 4}},
        {"attention over split heads", ovra_flash_attn_ext(c, Q, K, K, nullptr, 1.0f, 0.0f, 0.0f),
         OVRA_BACKEND_SPLIT_AXIS_1, {2, 4}},
        {"attention over mirrored heads", ovra_flash_attn_ext(c, MQ, MK, MK, nullptr, 1.0f, 0.0f, 0.0f),
         OVRA_BACKEND_SPLIT_AXIS_MIRRORED, {}},
    };
    for (const Row& r : rows) {
        f.place(r.node);
        // The raw state is asked for, so a result that came out partial would show up as such
        // instead of as mirrored.
        const ss_t s = ovra_backend_meta_get_split_state(r.node, false);
        EXPECT_EQ(s.axis, r.axis) << r.what;
        if (!r.shares.empty()) {
            EXPECT_EQ(shares(s, 2), r.shares) << r.what;
        }
        // The state is only a description, so this also checks that the member tensor was really
        // created with that size.
        if (ovra_meta_axis_is_dim(s.axis)) {
            EXPECT_EQ(ovra_backend_meta_get_simple_tensor(r.node, 1)->ne[s.axis], r.shares[1]) << r.what;
        }
    }

    // Joining along the dimension that is split would mix A's 3 or 5 local rows with all 8
    // mirrored rows on each member.
    EXPECT_DEATH(f.place(ovra_concat(c, A, M8, 1)), "OVRA_ASSERT\\(concat_axis != src_ss\\[0\\].axis\\) failed");
    // Indices count rows of the full tensor, while the rows of A are spread over the members, so a
    // lookup could need a row held elsewhere.
    EXPECT_DEATH(f.place(ovra_get_rows(c, A, idx)), "OVRA_ASSERT\\(ret.axis != OVRA_BACKEND_SPLIT_AXIS_UNKNOWN\\)");
    // The sum runs along dimension 0, where B is cut 4/12, so no member could finish a row's total
    // alone.
    EXPECT_DEATH(f.place(ovra_sum_rows(c, B)), "OVRA_ASSERT\\(src_ss\\[0\\].axis != OVRA_BACKEND_SPLIT_AXIS_0\\)");
    // For axis 0 the assertion reads op_params[1], the padding added at the end of that dimension,
    // which is 2 here. Such padding would have to go to just one member.
    EXPECT_DEATH(f.place(ovra_pad(c, B, 2, 0, 0, 0)),
                 "OVRA_ASSERT\\(tensor->op_params\\[2\\*src_ss\\[0\\].axis \\+ 1\\] == 0\\) failed");
    // Keys and values must be split alike or both be mirrored; here the keys are mirrored while
    // the values are split.
    EXPECT_DEATH(f.place(ovra_flash_attn_ext(c, Q, MK, K, nullptr, 1.0f, 0.0f, 0.0f)),
                 "OVRA_ASSERT\\(kv_split \\|\\| kv_mirrored\\) failed");
    // A mirrored query is accepted only with mirrored keys, so split keys and values abort here
    // although they agree with each other.
    EXPECT_DEATH(f.place(ovra_flash_attn_ext(c, MQ, K, K, nullptr, 1.0f, 0.0f, 0.0f)),
                 "OVRA_ASSERT\\(src_ss\\[1\\].axis == OVRA_BACKEND_SPLIT_AXIS_MIRRORED\\) failed");
}
