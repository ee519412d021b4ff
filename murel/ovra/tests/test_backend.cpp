// Backend interface wrappers, tensor data transfer and the plain CPU buffer types.

#include <gtest/gtest.h>

#include <vector>

#include "fake_backend.h"

namespace {

// Owns one context for a test's tensors and releases it on scope exit, after the test body has
// freed its buffers. Tensors made here start without a buffer: BoundsAndEmptyWrites sees "tensor
// buffer not set" until place() has run.
struct Ctx {
    ovra_context* ctx;
    // The budget is n tensor headers plus 4096 spare bytes. Tensor data is not counted, so even
    // the 2.5 MiB tensor in MemsetEmulationWritesMegabytePieces fits, because its bytes live in a
    // separate buffer.
    explicit Ctx(size_t n = 64) { ctx = ovra_init({n * ovra_tensor_overhead() + 4096, nullptr, true}); }
    ~Ctx() { ovra_free(ctx); }
    ovra_tensor* f32(int64_t n0, int64_t n1 = 1) { return ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, n0, n1); }
};

// A tensor placed at the start of a fresh buffer of `buft`.
ovra_backend_buffer_t place(ovra_backend_buffer_type_t buft, ovra_tensor* t) {
    // The buffer is exactly as large as the tensor, so its base is the only address where the
    // tensor fits. The caller must free the returned buffer.
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(buft, ovra_nbytes(t));
    // EXPECT is required here: the fatal ASSERT macros only work in functions returning void.
    EXPECT_EQ(ovra_backend_tensor_alloc(b, t, ovra_backend_buffer_get_base(b)), OVRA_EXIT_SUCCESS);
    return b;
}

// The fake type counts calls in bt.cfg, so counters still at 0 prove that a zero-size request is
// answered without calling the type, from allocation through clear to free.
TEST(BackendBuffer, ZeroByteBufferNeverReachesTheType) {
    fake::BufferType bt;
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(bt.get(), 0);
    // Stop here on null, since the lines below use b.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bt.cfg.n_alloc, 0);
    EXPECT_EQ(ovra_backend_buffer_get_size(b), 0u);
    EXPECT_EQ(ovra_backend_buffer_get_base(b), nullptr);
    EXPECT_EQ(ovra_backend_buffer_get_type(b), bt.get());
    EXPECT_EQ(ovra_backend_buffer_get_usage(b), OVRA_BACKEND_BUFFER_USAGE_ANY);
    ovra_backend_buffer_clear(b, 7);  // empty clear slot is not called for size 0
    EXPECT_EQ(bt.cfg.n_clear, 0);
    ovra_backend_buffer_free(b);
    EXPECT_EQ(bt.cfg.n_free, 0);
    // Freeing null must be a no-op; CopyPaths relies on this for its unused slots.
    ovra_backend_buffer_free(nullptr);
}

TEST(BackendBuffer, Defaults) {
    fake::BufferType bt;
    EXPECT_EQ(ovra_backend_buft_get_max_size(bt.get()), SIZE_MAX);
    EXPECT_FALSE(ovra_backend_buft_is_host(bt.get()));
    EXPECT_EQ(ovra_backend_buft_get_device(bt.get()), nullptr);
    EXPECT_STREQ(ovra_backend_name(nullptr), "NULL");
    Ctx c;
    ovra_tensor* t = c.f32(10);
    // 10 floats of 4 bytes give 40. The size is not rounded up to the 32-byte alignment.
    EXPECT_EQ(ovra_backend_buft_get_alloc_size(bt.get(), t), 40u);
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(bt.get(), 64);
    EXPECT_EQ(ovra_backend_buffer_init_tensor(b, t), OVRA_EXIT_SUCCESS);
    EXPECT_STREQ(ovra_backend_buffer_name(b), "FAKE");
    EXPECT_EQ(ovra_backend_buffer_get_alignment(b), 32u);
    ovra_backend_buffer_free(b);
    EXPECT_EQ(bt.cfg.n_free, 1);
}

// A type may ask for more than ovra_nbytes() only for an empty op, a quantized tensor or an op
// that may expand. The three tensors cover an expanding op, a quantized type and a case with no
// exemption.
TEST(BackendBuffer, AllocSizeLargerThanDataOnlyForSomeNodes) {
    fake::BuftConfig cfg;
    cfg.has_alloc_size = true;
    cfg.alloc_extra = 16;
    fake::BufferType bt(cfg);
    Ctx c;
    ovra_tensor* mm = c.f32(4);
    // The op is written straight into the tensor, because the size check reads only its op and
    // type and needs no graph.
    mm->op = OVRA_OP_MUL_MAT;
    // 4 floats are 16 bytes, plus alloc_extra 16, gives 32.
    EXPECT_EQ(ovra_backend_buft_get_alloc_size(bt.get(), mm), 32u);
    ovra_tensor* q = ovra_new_tensor_1d(c.ctx, OVRA_TYPE_Q4_0, 32);
    q->op = OVRA_OP_ADD;
    // 32 Q4_0 elements form one block of 18 bytes. ADD earns no exemption, so it is the quantized
    // type that lets 34 pass.
    EXPECT_EQ(ovra_backend_buft_get_alloc_size(bt.get(), q), 18u + 16u);
    ovra_tensor* add = c.f32(4);
    add->op = OVRA_OP_ADD;
    // Same ADD on plain floats: 32 exceeds 16 and no exemption applies. EXPECT_DEATH runs its
    // statement in a child process, so counters and tensors in this process stay as they were.
    EXPECT_DEATH(ovra_backend_buft_get_alloc_size(bt.get(), add),
                 "OVRA_ASSERT\\(size <= ovra_nbytes\\(tensor\\) \\|\\| ovra_op_is_empty\\(tensor->op\\) \\|\\| "
                 "ovra_is_quantized\\(tensor->type\\) \\|\\| ovra_op_alloc_size_may_expand\\(tensor->op\\)\\) failed");
}

TEST(BackendBuffer, MultiBufferUsageAndClear) {
    fake::BufferType bt;
    ovra_backend_buffer_t parts[3];
    // Sizes 10, 20 and 30 add up to the 60 expected of the multi buffer.
    for (int i = 0; i < 3; i++) parts[i] = ovra_backend_buft_alloc_buffer(bt.get(), 10 * (i + 1));
    ovra_backend_buffer_t mb = ovra_backend_multi_buffer_alloc_buffer(parts, 3);
    EXPECT_TRUE(ovra_backend_buffer_is_multi_buffer(mb));
    EXPECT_FALSE(ovra_backend_buffer_is_multi_buffer(parts[0]));
    EXPECT_EQ(ovra_backend_buffer_get_size(mb), 60u);
    // The parts are separate allocations, so there is no single base address to report.
    EXPECT_EQ(ovra_backend_buffer_get_base(mb), nullptr);
    ovra_backend_buffer_set_usage(mb, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (auto* p : parts) EXPECT_EQ(ovra_backend_buffer_get_usage(p), OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(ovra_backend_buffer_get_usage(mb), OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    ovra_backend_buffer_clear(mb, 0);
    EXPECT_EQ(bt.cfg.n_clear, 3);
    // The multi buffer owns its parts: this one call frees all three, and the pointers in parts
    // must not be used or freed afterwards.
    ovra_backend_buffer_free(mb);
    EXPECT_EQ(bt.cfg.n_free, 3);
}

TEST(BackendDevice, PropsAreZeroedAndEventsOptional) {
    fake::BufferType bt;
    fake::Backend gpu("GPU", OVRA_BACKEND_DEVICE_TYPE_GPU, bt.get());
    ovra_backend_dev_props props;
    // Filling with 0xab first means a field the device leaves alone would read as garbage. A null
    // device_id and a false caps.async therefore show the struct was cleared before the device
    // filled it.
    memset(&props, 0xab, sizeof(props));
    ovra_backend_dev_get_props(&gpu.dev, &props);
    EXPECT_STREQ(props.name, "GPU");
    EXPECT_EQ(props.device_id, nullptr);
    EXPECT_FALSE(props.caps.async);
    // Without event support, creating an event yields null, while waiting on one below aborts.
    // Callers have to check the result of creation.
    EXPECT_EQ(ovra_backend_event_new(&gpu.dev), nullptr);
    EXPECT_EQ(ovra_backend_event_new(nullptr), nullptr);
    EXPECT_EQ(ovra_backend_dev_host_buffer_type(&gpu.dev), nullptr);
    EXPECT_FALSE(ovra_backend_offload_op(gpu.get(), nullptr));
    EXPECT_DEATH(ovra_backend_event_wait(gpu.get(), nullptr), "OVRA_ASSERT\\(backend->iface.event_wait != NULL\\)");
    EXPECT_DEATH(ovra_backend_dev_name(nullptr), "OVRA_ASSERT\\(device\\) failed");
}

TEST(TensorTransfer, BoundsAndEmptyWrites) {
    fake::BufferType bt;
    Ctx c;
    ovra_tensor* t = c.f32(4);
    // Five floats, one more than the tensor holds, so the 17-byte read tried below stays inside
    // the host array.
    float v[5] = {1, 2, 3, 4, 5};
    // For a set, the missing buffer is caught even with size 0, unlike the memset on the next
    // line.
    EXPECT_DEATH(ovra_backend_tensor_set(t, v, 0, 0), "tensor buffer not set");
    ovra_backend_tensor_memset(t, 0, 0, 0);  // size 0 returns before any check
    ovra_backend_buffer_t b = place(bt.get(), t);
    // Once the tensor has a buffer, an empty write returns early and the type records nothing.
    ovra_backend_tensor_set(t, v, 0, 0);
    EXPECT_TRUE(bt.cfg.sets.empty());
    ovra_backend_tensor_set(t, v, 4, 12);  // ends exactly at nbytes
    // 4 + 13 = 17, one byte past the tensor's 16.
    EXPECT_DEATH(ovra_backend_tensor_set(t, v, 4, 13),
                 "OVRA_ASSERT\\(offset \\+ size <= ovra_nbytes\\(tensor\\) && \"tensor write out of bounds\"\\)");
    EXPECT_DEATH(ovra_backend_tensor_get(t, v, 0, 17), "tensor read out of bounds");
    float out[4];
    // Reads back the range written above, so out[0] is tensor element 1. out[3] is left unset and
    // must not be checked.
    ovra_backend_tensor_get(t, out, 4, 12);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[2], 3.0f);
    ovra_backend_buffer_free(b);
}

TEST(TensorTransfer, StridedFallsBackToPieces) {
    fake::BufferType bt;
    Ctx c;
    ovra_tensor* t = c.f32(16);
    ovra_backend_buffer_t b = place(bt.get(), t);
    std::vector<float> src(16);
    for (int i = 0; i < 16; i++) src[i] = (float)i;
    // Zero the whole tensor so that bytes between the pieces have a known value to compare with
    // later.
    ovra_backend_tensor_memset(t, 0, 0, 64);
    bt.cfg.sets.clear();
    // The arguments after the data are offset, size, piece count, tensor stride and host stride.
    // With one piece the strides do not matter and a single 8-byte write at offset 4 results.
    ovra_backend_tensor_set_2d(t, src.data(), 4, 8, 1, 16, 12);
    ASSERT_EQ(bt.cfg.sets.size(), 1u);
    EXPECT_EQ(bt.cfg.sets[0].offset, 4u);
    bt.cfg.sets.clear();
    // three pieces of 8 bytes: tensor offsets 0, 16, 32; host offsets 0, 12, 24
    ovra_backend_tensor_set_2d(t, src.data(), 0, 8, 3, 16, 12);
    ASSERT_EQ(bt.cfg.sets.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(bt.cfg.sets[k].offset, 16 * k);
        EXPECT_EQ(bt.cfg.sets[k].size, 8u);
    }
    std::vector<float> back(16);
    ovra_backend_tensor_get(t, back.data(), 0, 64);
    // In floats, piece 1 lands on elements 4 and 5 (byte 16) and piece 2 on 8 and 9 (byte 32),
    // taken from host elements 3 and 6 (bytes 12 and 24).
    EXPECT_EQ(back[4], 3.0f);  // piece 1 came from host float 3
    EXPECT_EQ(back[9], 7.0f);  // piece 2 from host float 6, second element
    EXPECT_EQ(back[6], 0.0f);  // between pieces: untouched
    ovra_backend_tensor_set_2d(t, src.data(), 0, 8, 0, 16, 12);  // nothing
    EXPECT_EQ(bt.cfg.sets.size(), 3u);
    ovra_backend_buffer_free(b);

    // With the slot, one call carries all pieces, bounds checked as a whole.
    fake::BuftConfig cfg;
    cfg.has_2d = true;
    fake::BufferType bt2(cfg);
    ovra_tensor* t2 = c.f32(16);
    ovra_backend_buffer_t b2 = place(bt2.get(), t2);
    // The last piece ends at 2 * 16 + 8 = 40, within 64 bytes. Only the call count is checked, as
    // nothing was written to t2.
    ovra_backend_tensor_get_2d(t2, back.data(), 0, 8, 3, 16, 12);
    EXPECT_EQ(bt2.cfg.n_get_2d, 1);
    // The last of four pieces would end at 3 * 20 + 8 = 68, past 64, although the first three fit.
    EXPECT_DEATH(ovra_backend_tensor_set_2d(t2, src.data(), 0, 8, 4, 20, 8),
                 "offset \\+ \\(n_copies-1\\)\\*stride_tensor \\+ size <= ovra_nbytes\\(tensor\\) && \"tensor write "
                 "out of bounds\"");
    ovra_backend_buffer_free(b2);
}

TEST(TensorTransfer, MemsetEmulationWritesMegabytePieces) {
    fake::BuftConfig cfg;
    // Without a memset slot the fill has to be emulated with ordinary writes, which the fake
    // records in sets.
    cfg.has_memset = false;
    fake::BufferType bt(cfg);
    Ctx c;
    // 2.5 MiB is 2621440 bytes, or 655360 floats. The half megabyte forces a short last piece: 1
    // MiB, 1 MiB, then 1 << 19 bytes.
    const int64_t n = (int64_t)(2.5 * 1024 * 1024) / 4;
    ovra_tensor* t = c.f32(n);
    ovra_backend_buffer_t b = place(bt.get(), t);
    ovra_backend_tensor_memset(t, 0x3c, 0, ovra_nbytes(t));
    ASSERT_EQ(bt.cfg.sets.size(), 3u);
    EXPECT_EQ(bt.cfg.sets[0].size, 1u << 20);
    EXPECT_EQ(bt.cfg.sets[1].offset, 1u << 20);
    EXPECT_EQ(bt.cfg.sets[2].size, (1u << 19));
    // The last byte shows that the short piece was written too. Reading through t->data works
    // because the fake keeps its data in ordinary process memory.
    EXPECT_EQ(((uint8_t*)t->data)[ovra_nbytes(t) - 1], 0x3c);
    ovra_backend_buffer_free(b);

    fake::BufferType bt2;  // with the slot
    ovra_tensor* t2 = c.f32(8);
    ovra_backend_buffer_t b2 = place(bt2.get(), t2);
    ovra_backend_tensor_memset(t2, 1, 4, 8);
    EXPECT_EQ(bt2.cfg.n_memset, 1);
    EXPECT_TRUE(bt2.cfg.sets.empty());
    ovra_backend_buffer_free(b2);
}

// Tensors are filled with distinct bases, so the value read after a copy tells which source it
// came from, while the counters tell which path was taken. The steps build on each other: later
// expected values depend on earlier copies.
TEST(TensorTransfer, CopyPaths) {
    Ctx c;
    fake::BufferType dev_a;                  // non-host, no direct copy
    fake::BuftConfig cc;
    cc.has_cpy = true;
    fake::BufferType dev_b(cc);              // non-host, copies within its type
    ovra_backend_buffer_type_t host = ovra_backend_cpu_buffer_type();

    // Returns a tensor holding base to base + 5 and hands its buffer out through keep, which the
    // test frees at the end.
    auto filled = [&](ovra_backend_buffer_type_t buft, float base, ovra_backend_buffer_t* keep) {
        ovra_tensor* t = c.f32(6);
        *keep = place(buft, t);
        float v[6];
        for (int i = 0; i < 6; i++) v[i] = base + i;
        ovra_backend_tensor_set(t, v, 0, sizeof(v));
        return t;
    };
    // Returns the last element, index 5, so a tensor filled from base 10 gives 15. Each call is
    // itself a read and shows up in the type's gets.
    auto read0 = [](ovra_tensor* t) {
        float v[6];
        ovra_backend_tensor_get(t, v, 0, sizeof(v));
        return v[5];
    };
    // Five of the eight slots are used. The others stay null, which the free loop at the end
    // tolerates.
    std::vector<ovra_backend_buffer_t> keep(8);
    ovra_tensor* h = filled(host, 10, &keep[0]);
    ovra_tensor* a1 = filled(dev_a.get(), 20, &keep[1]);
    ovra_tensor* a2 = filled(dev_a.get(), 30, &keep[2]);
    ovra_tensor* b1 = filled(dev_b.get(), 40, &keep[3]);
    ovra_tensor* b2 = filled(dev_b.get(), 50, &keep[4]);

    dev_a.cfg.sets.clear();
    dev_a.cfg.gets.clear();
    // The source comes first: h (10 to 15) goes into a1, whose last element becomes 15.
    ovra_backend_tensor_copy(h, a1);  // host source: one write
    EXPECT_EQ(read0(a1), 15.0f);
    EXPECT_EQ(dev_a.cfg.sets.size(), 1u);
    ovra_backend_tensor_copy(a2, h);  // host destination: one read
    EXPECT_EQ(read0(h), 35.0f);
    ovra_backend_tensor_copy(b1, b2);  // direct copy
    EXPECT_EQ(dev_b.cfg.n_cpy, 1);
    EXPECT_EQ(read0(b2), 45.0f);
    dev_a.cfg.sets.clear();
    dev_a.cfg.gets.clear();
    ovra_backend_tensor_copy(a2, a1);  // through a host block: one read, one write
    EXPECT_EQ(read0(a1), 35.0f);
    // One read for the copy and one for read0. Before this copy a1 ended in 15, so 35 can only
    // have come from a2.
    EXPECT_EQ(dev_a.cfg.gets.size(), 2u);  // includes read0's
    EXPECT_EQ(dev_a.cfg.sets.size(), 1u);
    ovra_backend_tensor_copy(a1, a1);  // onto itself: nothing
    EXPECT_EQ(dev_a.cfg.sets.size(), 1u);

    ovra_tensor* odd = c.f32(6);
    // Only the row stride changes, from 24 to 28 bytes; shape and type still match. The layout is
    // checked before the missing buffer of odd matters.
    odd->nb[1] += 4;
    EXPECT_DEATH(ovra_backend_tensor_copy(a1, odd), "cannot copy tensors with different layouts");
    for (auto* b : keep) ovra_backend_buffer_free(b);
}

TEST(TensorTransfer, AsyncFallsBackToSynchronizeAndWrite) {
    fake::BufferType bt;
    fake::Backend gpu("GPU", OVRA_BACKEND_DEVICE_TYPE_GPU, bt.get());
    Ctx c;
    ovra_tensor* t = c.f32(4);
    ovra_backend_buffer_t b = place(bt.get(), t);
    float v[4] = {1, 2, 3, 4};
    ovra_backend_tensor_set_async(gpu.get(), t, v, 0, sizeof(v));
    // The backend is synchronized once, and the data then goes through the plain write, which the
    // buffer type records.
    EXPECT_EQ(gpu.state.n_sync, 1);
    EXPECT_EQ(bt.cfg.sets.size(), 1u);
    // Two 4-byte pieces: v[0] goes to byte 0 and v[1] to byte 8. That adds two writes to the
    // first, making 3, and turns element 2 from 3 into 2, as read back below.
    ovra_backend_tensor_set_2d_async(gpu.get(), t, v, 0, 4, 2, 8, 4);
    EXPECT_EQ(bt.cfg.sets.size(), 3u);
    float out[4];
    ovra_backend_tensor_get_async(gpu.get(), t, out, 0, sizeof(out));
    EXPECT_EQ(out[2], 2.0f);
    EXPECT_DEATH(ovra_backend_tensor_set_async(gpu.get(), t, v, 4, 16), "tensor write out of bounds");
    ovra_tensor* u = c.f32(4);
    // u was never placed in a buffer. The check fires even for size 0, so an empty async write
    // still needs an allocated tensor.
    EXPECT_DEATH(ovra_backend_tensor_set_async(gpu.get(), u, v, 0, 0), "tensor not allocated");
    ovra_backend_buffer_free(b);
}

TEST(TensorPlacement, AllocAndViews) {
    Ctx c;
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 256);
    ovra_tensor* t = c.f32(32);
    char* base = (char*)ovra_backend_buffer_get_base(b);
    // 32 floats take 128 bytes, so t occupies bytes 64 to 191 of the 256.
    EXPECT_EQ(ovra_backend_tensor_alloc(b, t, base + 64), OVRA_EXIT_SUCCESS);
    EXPECT_EQ(t->buffer, b);
    ovra_tensor* v = ovra_view_1d(c.ctx, t, 4, 64);
    // Clear the address so that the expected value below can only come from
    // ovra_backend_view_init(), which adds the view offset of 64 to the source's address and takes
    // over its buffer.
    v->data = nullptr;
    EXPECT_EQ(ovra_backend_view_init(v), OVRA_EXIT_SUCCESS);
    EXPECT_EQ((char*)v->data, base + 64 + 64);
    EXPECT_EQ(v->buffer, b);
    ovra_tensor* big = c.f32(64);
    // 64 floats fill all 256 bytes, so starting at 4 they would end at 260, past the buffer.
    EXPECT_DEATH(ovra_backend_tensor_alloc(b, big, base + 4),
                 "ovra_backend_buffer_is_meta\\(buffer\\) \\|\\| \\(char \\*\\) addr");
    // t already has a buffer; a placed tensor cannot be placed again, even at a valid address.
    EXPECT_DEATH(ovra_backend_tensor_alloc(b, t, base), "OVRA_ASSERT\\(tensor->buffer == NULL\\)");
    ovra_backend_buffer_free(b);
}

TEST(CpuBuffer, TypesAndHostPointers) {
    ovra_backend_buffer_type_t cpu = ovra_backend_cpu_buffer_type();
    EXPECT_STREQ(ovra_backend_buft_name(cpu), "CPU");
    EXPECT_TRUE(ovra_backend_buft_is_host(cpu));
    EXPECT_EQ(ovra_backend_buft_get_alignment(cpu), 32u);
    EXPECT_EQ(ovra_backend_buft_get_max_size(cpu), SIZE_MAX);

    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(cpu, 100);
    EXPECT_EQ((uintptr_t)ovra_backend_buffer_get_base(b) % 32, 0u);
    ovra_backend_buffer_clear(b, 0x5a);
    // Byte 99 is the last one requested, so the clear covers the full size.
    EXPECT_EQ(((uint8_t*)ovra_backend_buffer_get_base(b))[99], 0x5a);
    ovra_backend_buffer_free(b);

    // The 64-byte alignment fixes the outcome of both offsets: mem + 16 always misses the 32-byte
    // requirement and mem + 32 always meets it.
    alignas(64) static uint8_t mem[256];
    memset(mem, 0x11, sizeof(mem));
    EXPECT_DEATH(ovra_backend_cpu_buffer_from_ptr(mem + 16, 64),
                 "\\(uintptr_t\\)ptr % TENSOR_ALIGNMENT == 0 && \"buffer pointer must be aligned\"");
    ovra_backend_buffer_t m = ovra_backend_cpu_buffer_from_ptr(mem + 32, 128);
    EXPECT_STREQ(ovra_backend_buffer_name(m), "CPU_Mapped");
    EXPECT_EQ(ovra_backend_buffer_get_base(m), mem + 32);
    EXPECT_TRUE(ovra_backend_buffer_is_host(m));
    ovra_backend_buffer_free(m);  // the caller's memory stays
    EXPECT_EQ(mem[40], 0x11);
}

TEST(CpuBuffer, AllocationFailureIsReportedAsNull) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts on impossible sizes";
#endif
    // Static because the log callback is a plain function pointer: its lambda cannot capture, so
    // it can reach only variables with static storage.
    static std::string logged;
    ovra_log_set([](ovra_log_level, const char* text, void*) { logged += text; }, nullptr);
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), SIZE_MAX / 2);
    // Remove the callback before checking, so that later messages do not end up in this string.
    ovra_log_set(nullptr, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(logged.find("ovra_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size"),
              std::string::npos);
}

}  // namespace

namespace {

// ---- fusion candidates ----

TEST(FuseSubgraph, IntermediatesMustStayInsideAndViewOnlyWeights) {
    ovra_context* ctx = ovra_init({64 * ovra_tensor_overhead() + ovra_graph_overhead_custom(64, false), nullptr, true});
    ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 8);
    ovra_tensor* b = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 8);
    ovra_tensor* w = ovra_new_tensor_2d(ctx, OVRA_TYPE_F32, 4, 2);
    // Only a, b and w exist at this point, so only they get memory in wb. The tensors below are
    // created afterwards, and r reaches wb through w, the tensor it views.
    ovra_backend_buffer_t wb = ovra_backend_alloc_ctx_tensors_from_buft(ctx, ovra_backend_cpu_buffer_type());
    ovra_tensor* r = ovra_reshape_1d(ctx, w, 8);     // node 0: views w
    ovra_tensor* t1 = ovra_add(ctx, r, a);           // node 1
    ovra_tensor* t2 = ovra_mul(ctx, t1, b);          // node 2
    ovra_tensor* t3 = ovra_sqr(ctx, t1);             // node 3: reads t1 outside {1, 2}
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 64, false);
    // Expanding t2 pulls in r, t1 and t2 as nodes 0 to 2. t3 stays out of the graph until it is
    // expanded later, so for now t1 is read only by t2.
    ovra_build_forward_expand(g, t2);
    const enum ovra_op add_mul[2] = {OVRA_OP_ADD, OVRA_OP_MUL};
    const int idx12[2] = {1, 2};
    // Outputs are named by graph index, not by position in the candidate list: 2 means t2, which
    // leaves t1 as the intermediate.
    const int out2[1] = {2};
    EXPECT_TRUE(ovra_can_fuse_subgraph_ext(g, idx12, 2, add_mul, out2, 1));
    const enum ovra_op mul_add[2] = {OVRA_OP_MUL, OVRA_OP_ADD};
    // The ops must match the nodes in order; the same two ops swapped are refused.
    EXPECT_FALSE(ovra_can_fuse_subgraph_ext(g, idx12, 2, mul_add, out2, 1));
    // The graph has three nodes, so index 9 lies past its end. This gives false rather than an
    // abort.
    const int past[2] = {1, 9};
    EXPECT_FALSE(ovra_can_fuse_subgraph_ext(g, past, 2, add_mul, out2, 1));
    ovra_build_forward_expand(g, t3);
    EXPECT_FALSE(ovra_can_fuse_subgraph_ext(g, idx12, 2, add_mul, out2, 1));  // t1 has a reader outside

    // The reshape (an intermediate) views w: allowed only when w's buffer holds weights.
    const enum ovra_op rs_add[2] = {OVRA_OP_RESHAPE, OVRA_OP_ADD};
    const int idx01[2] = {0, 1};
    const int out1[1] = {1};
    // A fresh graph holding just r and t1, so t2 and t3 do not count as readers of t1 here.
    ovra_cgraph* g2 = ovra_new_graph_custom(ctx, 64, false);
    ovra_build_forward_expand(g2, t1);
    EXPECT_FALSE(ovra_can_fuse_subgraph_ext(g2, idx01, 2, rs_add, out1, 1));
    // Nothing but the buffer's usage changes between these calls, so the answer follows the usage
    // at the time of the call.
    ovra_backend_buffer_set_usage(wb, OVRA_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_TRUE(ovra_can_fuse_subgraph_ext(g2, idx01, 2, rs_add, out1, 1));
    ovra_backend_buffer_set_usage(wb, OVRA_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_FALSE(ovra_can_fuse_subgraph_ext(g2, idx01, 2, rs_add, out1, 1));
    ovra_set_output(t1);
    // Naming node 0 as the output turns t1 into an intermediate, which a tensor marked as a graph
    // output may not be.
    const int out0[1] = {0};
    EXPECT_FALSE(ovra_can_fuse_subgraph_ext(g2, idx01, 2, rs_add, out0, 1));  // t1 is a graph output
    // An empty output list is a caller error and aborts instead of returning false.
    EXPECT_DEATH(ovra_can_fuse_subgraph_ext(g2, idx01, 2, rs_add, out0, 0), "outputs && num_outputs > 0");
    ovra_backend_buffer_free(wb);
    ovra_free(ctx);
}

}  // namespace
