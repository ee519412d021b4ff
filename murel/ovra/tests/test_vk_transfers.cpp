// Transfers, pinned host memory, events, submission and the keep-alive
// thread of the Vulkan backend on lavapipe.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

using vk_test::run_child;

namespace {

using vk_parity::vk_backend;

// A buffer whose transfers take the staging road although lavapipe's memory is host-visible.
vk_buffer staged_buffer(vk_device& dev, size_t size) {
    vk_buffer b = ovra_vk_create_buffer_device(dev, size);
    // Just the flag in the buffer's record is cleared. The memory stays mapped, so bytes_of can
    // still look at the result directly.
    b->memory_property_flags &= ~VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    return b;
}

// Reads through the mapping with no synchronisation of its own: whatever writes the buffer must
// have finished before the call.
std::vector<uint8_t> bytes_of(vk_buffer& b) {
    std::vector<uint8_t> out(b->size);
    memcpy(out.data(), b->mapped, b->size);  // the test reads the mapping itself
    return out;
}

// A tensor of `n` floats placed at `offset` in a backend buffer.
struct placed {
    ovra_context* ctx;
    ovra_tensor* t;
    // The context holds the tensor's description and no data; the floats live in `buf`, so offset
    // plus 4 * n bytes must fit in it.
    placed(ovra_backend_buffer_t buf, size_t n, size_t offset) {
        ovra_init_params params = {2 * ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(params);
        t = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, (int64_t)n);
        ovra_backend_tensor_alloc(buf, t, (char*)ovra_backend_buffer_get_base(buf) + offset);
    }
    // Frees the description alone. The buffer belongs to the test, which may free it before this
    // destructor runs.
    ~placed() { ovra_free(ctx); }
};

// ---- child cases ----

VK_CHILD_CASE(unaligned_async_fill) {
    vk_backend be;
    // Exit code 3 means in these cases that the backend could not be set up, which sets it apart
    // from a failed check in the parent.
    if (!be.ctx) return 3;
    vk_buffer b = ovra_vk_create_buffer_device(be.dev(), 64);
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    ovra_vk_buffer_memset_async(*c, b, 4, 0, 8);
    printf("aligned ok\n");
    // The next fill is expected to abort, and an abort need not flush stdio. Without this flush
    // the parent might never see that the aligned fill passed.
    fflush(stdout);
    ovra_vk_buffer_memset_async(*c, b, 1, 0, 7);
    printf("returned\n");
    return 0;
}

// Prints how many submissions each batch call took. The parent runs it with a block size of 2048,
// where the four 1000-byte requests split into two groups, and again with the default, where they
// fit in one.
VK_CHILD_CASE(batches) {
    vk_backend be;
    if (!be.ctx) return 3;
    printf("block=%llu\n", (unsigned long long)be.dev()->suballocation_block_size);
    const size_t n = 4, size = 1000;
    std::vector<vk_buffer> bufs;
    std::vector<std::vector<uint8_t>> data(n, std::vector<uint8_t>(size)), back(n, std::vector<uint8_t>(size, 0));
    std::vector<vk_buffer_io_request> writes, reads;
    for (size_t i = 0; i < n; i++) {
        // 3000 bytes leave room for two separate ranges: the writes end at 1103 at the latest, and
        // the copies below land at 1200 to 2200.
        bufs.push_back(staged_buffer(be.dev(), 3 * size));
        // Each buffer starts its byte sequence 7 higher than the one before, so data that ends up
        // in the wrong buffer is noticed. The values wrap at 256.
        std::iota(data[i].begin(), data[i].end(), (uint8_t)(i * 7));
        writes.push_back({bufs[i], 100 + i, data[i].data(), size});
        reads.push_back({bufs[i], 100 + i, back[i].data(), size});
    }
    // The counter runs for the whole process, so each batch is measured as a difference.
    uint64_t before = ovra_vk_batch_submissions.load();
    ovra_vk_buffer_write_batch(writes);
    printf("write submissions=%llu\n", (unsigned long long)(ovra_vk_batch_submissions.load() - before));
    before = ovra_vk_batch_submissions.load();
    ovra_vk_buffer_read_batch(reads);
    printf("read submissions=%llu\n", (unsigned long long)(ovra_vk_batch_submissions.load() - before));
    bool ok = true;
    for (size_t i = 0; i < n; i++) ok = ok && back[i] == data[i];
    printf("read back equal=%d\n", ok);
    std::vector<vk_buffer_copy_request> copies;
    // Buffer i is copied into buffer i + 1, at an offset its own data does not reach. The three
    // copies total 3000 bytes, more than the small block, yet one submission is expected.
    for (size_t i = 0; i + 1 < n; i++) copies.push_back({bufs[i + 1], 1200, bufs[i], 100 + i, size});
    before = ovra_vk_batch_submissions.load();
    ovra_vk_buffer_copy_batch(copies);
    printf("copy submissions=%llu\n", (unsigned long long)(ovra_vk_batch_submissions.load() - before));
    std::vector<uint8_t> got(size);
    // Buffer 2 received its copy from buffer 1, hence the comparison with data[1].
    ovra_vk_buffer_read(bufs[2], 1200, got.data(), size);
    printf("copy equal=%d\n", got == data[1]);
    return 0;
}

// Looks up one pinned allocation through two device indexes, then moves data through each. The
// environment variables select the mode, and the parent compares the printed line with what that
// mode should give.
VK_CHILD_CASE(pinned_import) {
    vk_backend b0(0), b1(1);
    if (!b0.ctx || !b1.ctx) return 3;
    printf("import_mode=%d\n", vk_instance.multi_device_host_import);
    // Cleared before the allocation below, so that the allocation and each lookup run in the same
    // mode. The presence of the variable counts, not its value.
    if (getenv("VK_DEVICE0_MODE")) vk_instance.multi_device_host_import = false;
    // An alignment that no pinned range meets makes device 1's import fail.
    if (getenv("VK_BREAK_IMPORT_1")) b1.dev()->min_imported_host_pointer_alignment = 12289;
    uint8_t* p = (uint8_t*)ovra_vk_host_malloc(10000);
    if (p == nullptr) return 4;
    vk_buffer a0, a1, again;
    size_t off = 0;
    printf("dev0=%d", ovra_vk_host_get(b0.dev(), p + 10, a0, off));
    // Printed in a call of its own: the order in which arguments are evaluated is unspecified, so
    // `off` could otherwise be read before the lookup has written it.
    printf(" off=%zu", off);
    printf(" dev1=%d", ovra_vk_host_get(b1.dev(), p + 20, a1, off));
    printf(" dev1_again=%d", ovra_vk_host_get(b1.dev(), p + 30, again, off));
    // a1 is tested first so that two failed lookups, both null, do not pass as a reused import.
    printf(" reused=%d distinct=%d\n", a1 && again == a1, a0 != a1);
    printf("mask=%u\n", vk_instance.import_failure_mask);
    // Pinned reads and writes through the device of each index.
    for (int k = 0; k < 2; k++) {
        vk_backend& be = k == 0 ? b0 : b1;
        vk_buffer dst = staged_buffer(be.dev(), 256);
        // The second round flips bits with 0x55, so bytes left over from device 0 cannot make
        // device 1's round trip look right. The target at p + 1000 is zeroed for the same reason.
        for (int i = 0; i < 256; i++) p[i] = (uint8_t)(i ^ (k * 0x55));
        ovra_vk_buffer_write(dst, 0, p, 256);
        memset(p + 1000, 0, 256);
        ovra_vk_buffer_read(dst, 0, p + 1000, 256);
        printf("roundtrip%d=%d\n", k, memcmp(p, p + 1000, 256) == 0);
    }
    ovra_vk_host_free(p);
    return 0;
}

VK_CHILD_CASE(no_device_host) {
    // Run with an empty device list. The registry must still exist and report zero devices, while
    // the host buffer type and pinned allocation both give null.
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    printf("reg=%d count=%zu\n", reg != nullptr, reg ? ovra_backend_reg_dev_count(reg) : 0);
    printf("host_buft=%d malloc=%d\n", ovra_backend_vk_host_buffer_type() != nullptr, ovra_vk_host_malloc(64) != nullptr);
    return 0;
}

VK_CHILD_CASE(keepalive) {
    const auto t0 = std::chrono::steady_clock::now();
    vk_backend be;
    if (!be.ctx) return 3;
    // A joinable thread is the sign that the switch was accepted; with the switch off, the parent
    // expects thread=0 and no fill count is printed.
    printf("thread=%d\n", be.ctx->keepalive_thread.joinable());
    if (be.ctx->keepalive_thread.joinable()) {
        // Polls for up to 50 x 100 ms, five seconds, which leaves several of the one-second
        // intervals for the first fill to happen.
        for (int i = 0; i < 50 && be.ctx->keepalive_fills.load() == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        printf("fills=%d\n", be.ctx->keepalive_fills.load() > 0);
    }
    const auto t1 = std::chrono::steady_clock::now();
    ovra_backend_free(be.backend);
    // Cleared so that `be` does not still hold the freed backend when it goes out of scope.
    be.backend = nullptr;
    const double free_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    // Freeing has to stop the keep-alive thread too, and must not take a second or more to do it.
    printf("free_fast=%d\n", free_s < 1.0);
    OVRA_UNUSED(t0);
    return 0;
}

// Waits on a fence that nothing will signal; a timer ends the process.
VK_CHILD_CASE(stuck_fence) {
    vk_backend be;
    if (!be.ctx) return 3;
    // Logging every 200 ms gives the wait several chances to report before the timer fires at 900
    // ms.
    ovra_vk_wait_log_interval_ms = 200;
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        // _exit does not flush stdio and runs no destructors. That suits a process whose main
        // thread is still blocked, but the log has to be pushed out first.
        fflush(stderr);
        _exit(0);
    }).detach();
    ovra_vk_wait_fence(*be.dev(), be.ctx->fence, "the test's fence");
    printf("returned\n");
    return 0;
}

VK_CHILD_CASE(serialized) {
    vk_backend be;
    if (!be.ctx) return 3;
    vk_buffer x = ovra_vk_create_buffer_device(be.dev(), 256);
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    ovra_vk_buffer_memset_async(*c, x, 0, 0x09090909u, 256);
    ovra_vk_ctx_end(*c);
    // Stands in for a graph run: the ended context becomes that of node 0, and compute_ctx is let
    // go so that it is no longer the one being recorded.
    be.ctx->tensor_ctxs = {c};
    be.ctx->compute_ctx.reset();
    ovra_vk_flush_node_ctx(be.ctx, 0, true);  // serialised: with the context's fence, never the almost-ready one
    printf("almost_ready=%d pending=%d\n", be.ctx->almost_ready_fence_pending, be.ctx->submit_pending);
    vk_batch_counters counters;
    counters.flops_per_batch = 100;
    ovra_init_params params = {4 * ovra_tensor_overhead() + ovra_graph_overhead_custom(8, false), nullptr, true};
    ovra_context* g_ctx = ovra_init(params);
    ovra_cgraph* g = ovra_new_graph_custom(g_ctx, 8, false);
    // The graph has no nodes; it is passed so that the submission can be noted. The range 0 to 4
    // is inclusive, so the next batch begins at node 5.
    ovra_vk_wait_serialized_submission(be.ctx, g, 0, 4, counters);
    printf("pending=%d first=%d last=%d next=%d\n", be.ctx->submit_pending, be.dev()->last_submitted_first,
           be.dev()->last_submitted_last, counters.first_node_of_batch);
    // The last byte of the buffer shows that the fill ran to its end before the wait returned.
    printf("filled=%d\n", ((uint8_t*)x->mapped)[255] == 9);
    ovra_vk_graph_cleanup(be.ctx);
    ovra_free(g_ctx);
    return 0;
}

VK_CHILD_CASE(summary_line) {
    // Asking for the registry is enough to make the backend log its device summary, which the
    // parent reads from stderr.
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    return reg ? 0 : 3;
}

VK_CHILD_MAIN();

// ---- transfers ----

class VkTransfer : public testing::Test {
protected:
    // A fatal failure in SetUp skips the test body, so the tests below can use be.ctx without
    // checking it.
    void SetUp() override { ASSERT_NE(be.ctx, nullptr); }
    vk_backend be;
};

TEST_F(VkTransfer, FillTable) {
    // Covers an unaligned start, an aligned start with a size that is no multiple of 4, a single
    // byte, the whole buffer and an empty range. Vulkan's own fill command takes multiples of 4,
    // so the odd ranges need other handling.
    struct row {
        size_t offset, size;
    } rows[] = {{1, 7}, {4, 6}, {2, 1}, {0, 64}, {5, 0}};
    for (const auto& r : rows) {
        for (bool staged : {false, true}) {
            vk_buffer b = staged ? staged_buffer(be.dev(), 64) : ovra_vk_create_buffer_device(be.dev(), 64);
            // The surrounding 0xee bytes reveal a fill that spills over either end of its range.
            std::vector<uint8_t> want(64, 0xee);
            ovra_vk_buffer_write(b, 0, want.data(), 64);
            // All four bytes of the pattern are equal, so the expected result is the same wherever
            // the range starts within a word.
            ovra_vk_buffer_memset(b, r.offset, 0x5a5a5a5au, r.size);
            memset(want.data() + r.offset, 0x5a, r.size);
            EXPECT_EQ(bytes_of(b), want) << r.offset << "+" << r.size << (staged ? " staged" : "");
        }
    }
    // The asynchronous form has to abort on such a range, which would take the test program down
    // with it; hence the child process.
    auto res = run_child("unaligned_async_fill");
    EXPECT_EQ(res.signal, SIGABRT);
    EXPECT_NE(res.out.find("aligned ok"), std::string::npos);
    EXPECT_NE(res.err.find("asynchronous fill of an unaligned range (offset 1, size 7)"), std::string::npos) << res.err;
}

TEST_F(VkTransfer, BatchesSplitIntoGroups) {
    auto r = run_child("batches", {{"OVRA_VK_SUBALLOCATION_BLOCK_SIZE", "2048"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("block=2048"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("write submissions=2"), std::string::npos) << r.out;  // 2 x 1000 bytes a group
    EXPECT_NE(r.out.find("read submissions=2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read back equal=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("copy submissions=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("copy equal=1"), std::string::npos) << r.out;
    auto big = run_child("batches");
    EXPECT_NE(big.out.find("write submissions=1"), std::string::npos) << big.out;
}

TEST_F(VkTransfer, AsyncSlots) {
    ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(&be.dev()->buffer_type, 4096);
    ASSERT_NE(buf, nullptr);
    // The 64 floats occupy bytes 256 to 511 of the buffer, so a transfer that ignores the tensor's
    // offset misses them.
    placed t(buf, 64, 256);
    std::vector<float> x(64), y(64, 0);
    std::iota(x.begin(), x.end(), 0.5f);
    // From unpinned memory the set completes before it returns.
    be.backend->iface.set_tensor_async(be.backend, t.t, x.data(), 0, sizeof(float) * 64);
    vk_buffer& vb = static_cast<ovra_backend_vk_buffer_context*>(buf->context)->buffer;
    EXPECT_EQ(memcmp((uint8_t*)vb->mapped + 256, x.data(), sizeof(float) * 64), 0);
    // Into pinned memory the get is one recorded copy, done at synchronize.
    float* pinned = (float*)ovra_vk_host_malloc(sizeof(float) * 64);
    ASSERT_NE(pinned, nullptr);
    memset(pinned, 0, sizeof(float) * 64);
    be.backend->iface.get_tensor_async(be.backend, t.t, pinned, 0, sizeof(float) * 64);
    // A live compute context shows that the copy has been recorded and still waits for submission.
    EXPECT_FALSE(be.ctx->compute_ctx.expired());
    ovra_backend_synchronize(be.backend);
    EXPECT_EQ(memcmp(pinned, x.data(), sizeof(float) * 64), 0);
    // 2-D: 4 rows of 8 floats, every other row of the tensor.
    std::vector<float> rows(32, 0);
    // Sizes are in bytes: 4 rows of 32, taken 64 apart in the tensor and packed 32 apart in
    // `rows`. Row r therefore starts at float 16 * r in the source and at 8 * r in the result.
    be.backend->iface.get_tensor_2d_async(be.backend, t.t, rows.data(), 0, 32, 4, 64, 32);
    ovra_backend_synchronize(be.backend);
    for (int r = 0; r < 4; r++) EXPECT_EQ(rows[r * 8], x[r * 16]) << r;
    ovra_vk_host_free(pinned);
    ovra_backend_buffer_free(buf);
}

TEST_F(VkTransfer, HostBufferTensorsAndSmallIdleCopy) {
    ovra_backend_buffer_type_t host = ovra_backend_vk_host_buffer_type();
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(ovra_backend_buft_name(host), "Vulkan_Host");
    ovra_backend_buffer_t hbuf = ovra_backend_buft_alloc_buffer(host, 1000);
    ASSERT_NE(hbuf, nullptr);
    // The buffer reports 32 bytes more than were asked for: 1000 + 32.
    EXPECT_EQ(ovra_backend_buffer_get_size(hbuf), 1032u);
    placed h(hbuf, 64, 0);
    std::vector<float> x(64), y(64, 0);
    std::iota(x.begin(), x.end(), 2.0f);
    be.backend->iface.set_tensor_async(be.backend, h.t, x.data(), 0, sizeof(float) * 64);
    be.backend->iface.get_tensor_async(be.backend, h.t, y.data(), 0, sizeof(float) * 64);
    // Compared without a synchronize: for a tensor in host memory, set and get have taken effect
    // when they return.
    EXPECT_EQ(x, y);

    ovra_backend_buffer_t dbuf = ovra_backend_buft_alloc_buffer(&be.dev()->buffer_type, 1024);
    placed d(dbuf, 64, 0);
    // Idle backend, host-visible destination, small: copied at once.
    ASSERT_TRUE(be.backend->iface.cpy_tensor_async(be.backend, be.backend, h.t, d.t));
    // No compute context was opened, so the copy was not recorded for later, and the mapping can
    // be checked at once.
    EXPECT_TRUE(be.ctx->compute_ctx.expired());
    vk_buffer& vb = static_cast<ovra_backend_vk_buffer_context*>(dbuf->context)->buffer;
    EXPECT_EQ(memcmp(vb->mapped, x.data(), sizeof(float) * 64), 0);
    // From a CPU tensor that is not pinned: refused.
    ovra_backend_buffer_t cbuf = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 1024);
    placed c(cbuf, 64, 0);
    // False means that nothing was copied and the caller has to find another way.
    EXPECT_FALSE(be.backend->iface.cpy_tensor_async(be.backend, be.backend, c.t, d.t));
    ovra_backend_buffer_free(cbuf);
    ovra_backend_buffer_free(dbuf);
    ovra_backend_buffer_free(hbuf);
}

TEST_F(VkTransfer, ReadBackLandsAfterItsBatch) {
    // `b` is staged and `dst` is ordinary memory, so the read needs a last copy on the CPU, which
    // is valid once the GPU work has finished.
    vk_buffer a = ovra_vk_create_buffer_device(be.dev(), 1 << 20), b = staged_buffer(be.dev(), 1 << 20);
    std::vector<uint8_t> src(1 << 20), dst(1 << 20, 0);
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 31 + 7);
    ovra_vk_buffer_write(a, 0, src.data(), src.size());
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    ovra_vk_buffer_copy_async(*c, b, 0, a, 0, src.size());
    ASSERT_TRUE(ovra_vk_buffer_read_2d_async(*c, b, 0, dst.data(), src.size(), src.size(), src.size(), 1, true));
    // Marks node 0 as the end of this context, which is the node flushed below.
    c->exit_tensor_idx = 0;
    be.ctx->tensor_ctxs = {c};
    ovra_vk_ctx_end(*c);
    be.ctx->compute_ctx.reset();
    ovra_vk_flush_node_ctx(be.ctx, 0, false);
    // Checked before ovra_vk_synchronize on purpose: the flush itself must wait for the batch and
    // then deliver the bytes to `dst`.
    EXPECT_EQ(dst, src);
    ovra_vk_synchronize(be.ctx);
    ovra_vk_graph_cleanup(be.ctx);
}

// ---- pinned registry ----

TEST_F(VkTransfer, PinnedLookups) {
    uint8_t* p = (uint8_t*)ovra_vk_host_malloc(1000);
    ASSERT_NE(p, nullptr);
    vk_buffer buf;
    size_t off = 0;
    // The range is half-open: p + 999 is the last byte inside, and p + 1000 already fails. A
    // failed lookup also resets the buffer and offset left by the one before.
    EXPECT_TRUE(ovra_vk_host_get(be.dev(), p + 999, buf, off));
    EXPECT_EQ(off, 999u);
    EXPECT_TRUE(buf != nullptr);
    EXPECT_FALSE(ovra_vk_host_get(be.dev(), p + 1000, buf, off));
    EXPECT_TRUE(buf == nullptr);
    EXPECT_EQ(off, 0u);
    testing::internal::CaptureStderr();
    ovra_vk_host_free(nullptr);
    // 5000 is well past the 1000 bytes allocated, so this pointer matches no range. It must lead
    // to a warning and leave the real allocation in place.
    ovra_vk_host_free(p + 5000);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING: failed to free pinned memory: memory not in map"),
              std::string::npos);
    ovra_vk_host_free(p + 10);  // a pointer inside frees the range
    EXPECT_FALSE(ovra_vk_host_get(be.dev(), p, buf, off));
}

TEST(VkPinned, Modes) {
    // Listing device 0 twice gives two device indexes on a machine with one device. In this mode
    // the pinned memory is known to device 0 alone.
    auto dev0 = run_child("pinned_import", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}, {"VK_DEVICE0_MODE", "1"}});
    EXPECT_EQ(dev0.exit_code, 0) << dev0.err;
    EXPECT_NE(dev0.out.find("dev0=1 off=10 dev1=0"), std::string::npos) << dev0.out;
    EXPECT_NE(dev0.out.find("roundtrip0=1"), std::string::npos) << dev0.out;
    EXPECT_NE(dev0.out.find("roundtrip1=1"), std::string::npos) << dev0.out;  // device 1 goes through staging

    auto imp = run_child("pinned_import", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}});
    ASSERT_EQ(imp.exit_code, 0) << imp.err;
    // Whether each device can import host memory depends on the driver, so these checks run just
    // where the mode is on.
    if (imp.out.find("import_mode=1") != std::string::npos) {
        EXPECT_NE(imp.out.find("dev0=1 off=10 dev1=1 dev1_again=1 reused=1 distinct=1"), std::string::npos) << imp.out;
        EXPECT_NE(imp.out.find("roundtrip1=1"), std::string::npos) << imp.out;
        auto broken = run_child("pinned_import", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}, {"VK_BREAK_IMPORT_1", "1"}});
        EXPECT_NE(broken.out.find("dev0=1 off=10 dev1=0 dev1_again=0"), std::string::npos) << broken.out;
        // Bit k of the mask stands for device k, so a failure on device 1 alone gives 2. The
        // second lookup fails as well, and the round trip still has to work through staging.
        EXPECT_NE(broken.out.find("mask=2"), std::string::npos) << broken.out;
        EXPECT_NE(broken.err.find("Vulkan1: host memory import failed, using staging"), std::string::npos) << broken.err;
        EXPECT_NE(broken.out.find("roundtrip1=1"), std::string::npos) << broken.out;
    }
    auto none = run_child("no_device_host", {{"OVRA_VK_VISIBLE_DEVICES", ""}});
    EXPECT_NE(none.out.find("reg=1 count=0"), std::string::npos) << none.out;
    EXPECT_NE(none.out.find("host_buft=0 malloc=0"), std::string::npos) << none.out;
}

// ---- events ----

TEST(VkEvents, RecordWaitSynchronize) {
    // Two backends on the same device, each with its own compute context, so that work in one can
    // be made to wait for work in the other.
    vk_backend a, b;
    ASSERT_NE(a.ctx, nullptr);
    ASSERT_NE(b.ctx, nullptr);
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(ovra_backend_vk_reg(), 0);
    ovra_backend_event_t ev = ovra_backend_event_new(dev);
    ASSERT_NE(ev, nullptr);
    auto* st = static_cast<vk_event_state*>(ev->context);
    // Never recorded: both return at once.
    ovra_backend_event_synchronize(ev);
    ovra_backend_event_wait(b.backend, ev);
    ovra_backend_synchronize(b.backend);

    vk_buffer x = ovra_vk_create_buffer_device(a.dev(), 4096), y = ovra_vk_create_buffer_device(a.dev(), 4096);
    vk_context ca = ovra_vk_get_compute_ctx(a.ctx);
    ovra_vk_buffer_memset_async(*ca, x, 0, 0x01020304u, 4096);
    ovra_backend_event_record(ev, a.backend);
    // The copy recorded in `b` reads what `a` fills. Without this wait nothing orders the two, and
    // the copy could read `x` too early.
    ovra_backend_event_wait(b.backend, ev);
    vk_context cb = ovra_vk_get_compute_ctx(b.ctx);
    ovra_vk_sync_buffers(b.ctx, *cb);
    ovra_vk_buffer_copy_async(*cb, y, 0, x, 0, 4096);
    ovra_backend_synchronize(b.backend);
    ovra_backend_event_synchronize(ev);
    std::vector<uint32_t> got(1024);
    memcpy(got.data(), y->mapped, 4096);
    EXPECT_EQ(got, std::vector<uint32_t>(1024, 0x01020304u));

    ovra_backend_event_free(ev);

    // Two records, then a synchronisation: the first event is recycled.
    ev = ovra_backend_event_new(dev);
    st = static_cast<vk_event_state*>(ev->context);
    ovra_backend_event_record(ev, a.backend);
    // The first event may still be in use by the GPU when the second record comes, so it is set
    // aside in used_events and another one is taken. Synchronising moves it to free_events, where
    // the third record finds it.
    VkEvent first = st->event;
    ovra_backend_event_record(ev, a.backend);
    EXPECT_EQ(st->used_events.size(), 1u);
    ovra_backend_event_synchronize(ev);
    EXPECT_TRUE(st->used_events.empty());
    EXPECT_EQ(st->free_events, std::vector<VkEvent>{first});
    ovra_backend_event_record(ev, a.backend);
    EXPECT_EQ(st->event, first);
    // Freed right after a record: the layer would report an event in use.
    ovra_backend_event_free(ev);
    // Lets the submitted work that refers to the event finish before the backends go away.
    ovra_backend_synchronize(a.backend);
}

// ---- submission ----

TEST(VkSubmit, FailedSubmissionLeavesNoPromise) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    vk_buffer x = ovra_vk_create_buffer_device(be.dev(), 256);
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    ovra_vk_buffer_memset_async(*c, x, 0, 7, 256);
    ovra_vk_ctx_end(*c);
    be.ctx->tensor_ctxs = {c};
    be.ctx->compute_ctx.reset();
    int fails = 1;
    // Throws on the first submission after `fails` is set to 1 and lets later ones through.
    ovra_vk_test_submit_hook = [&] {
        if (fails-- > 0) throw std::runtime_error("submission refused by the test");
    };
    EXPECT_THROW(ovra_vk_flush_node_ctx(be.ctx, 0, true), std::runtime_error);
    // Both flags promise a fence that will be signalled. They must stay false after a failed
    // submission, or the next synchronize would wait for a fence that never comes.
    EXPECT_FALSE(be.ctx->almost_ready_fence_pending);
    EXPECT_FALSE(be.ctx->submit_pending);

    ovra_backend_event_t ev = ovra_backend_event_new(ovra_backend_reg_dev_get(ovra_backend_vk_reg(), 0));
    fails = 1;
    // Here the failure ends the process. That happens in the death test's child, so `fails` is
    // still 1 in this process, and the hook has to be removed before the synchronize below.
    EXPECT_DEATH(ovra_backend_event_record(ev, be.backend), "submission refused by the test");
    ovra_vk_test_submit_hook = nullptr;
    ovra_vk_synchronize(be.ctx);  // returns: nothing waits for an unsignalled fence
    ovra_vk_graph_cleanup(be.ctx);
    ovra_backend_event_free(ev);
}

TEST(VkSubmit, WaitsAreBoundedAndVisible) {
    auto r = run_child("stuck_fence");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("returned"), std::string::npos);
    // The message names both the fence and the device, so a hang can be traced from the log alone.
    EXPECT_NE(r.err.find("ovra_vulkan: still waiting for the test's fence on Vulkan0"), std::string::npos) << r.err;
}

TEST(VkSubmit, SerializedSubmissions) {
    auto r = run_child("serialized", {{"OVRA_VK_SERIALIZE_SUBMISSIONS", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("almost_ready=0 pending=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pending=0 first=0 last=4 next=5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("filled=1"), std::string::npos) << r.out;
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    vk_batch_counters c;
    c.flops_per_batch = 10;
    std::vector<uint64_t> thresholds;
    // The first three waits double the threshold, 10 to 20, 40 and 80; from then on it stays.
    // Nothing is pending here and the graph is null, which the call has to accept.
    for (int i = 0; i < 5; i++) {
        ovra_vk_wait_serialized_submission(be.ctx, nullptr, 0, 0, c);
        thresholds.push_back(c.flops_per_batch);
    }
    EXPECT_EQ(thresholds, (std::vector<uint64_t>{20, 40, 80, 80, 80}));
}

TEST(VkSubmit, PoolTrimming) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    vk_device_struct& d = *be.dev();
    vk_command_pool& pool = d.compute_queue->cmd_pool;
    // Starts from an empty pool, so the counts below are exact.
    ovra_vk_command_pool_cleanup(d, pool);
    EXPECT_EQ(ovra_vk_command_pool_in_use_count(pool), 0u);
    for (int i = 0; i < 9; i++) ovra_vk_create_cmd_buffer(d, pool);
    // Nine buffers in use are left alone; with the tenth, trimming resets the pool and the count
    // drops to 0.
    ovra_vk_trim_command_pools(d);
    EXPECT_EQ(ovra_vk_command_pool_in_use_count(pool), 9u);
    ovra_vk_create_cmd_buffer(d, pool);
    ovra_vk_trim_command_pools(d);
    EXPECT_EQ(ovra_vk_command_pool_in_use_count(pool), 0u);
}

// ---- keep-alive and reports ----

TEST(VkKeepalive, Switch) {
    auto on = run_child("keepalive", {{"OVRA_VK_KEEPALIVE", "1"}});
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_NE(on.err.find("ovra_vulkan: OVRA_VK_KEEPALIVE=1s on Vulkan0"), std::string::npos) << on.err;
    // The three lines are matched as one string, which also fixes their order.
    EXPECT_NE(on.out.find("thread=1\nfills=1\nfree_fast=1"), std::string::npos) << on.out;
    // Zero, a negative number and text that is no number all leave the thread off.
    for (const char* v : {"0", "-1", "abc"}) {
        auto off = run_child("keepalive", {{"OVRA_VK_KEEPALIVE", v}});
        EXPECT_NE(off.out.find("thread=0"), std::string::npos) << v << off.out;
    }
}

struct log_capture {
    std::string text;
    ovra_log_callback old_cb = nullptr;
    void* old_ud = nullptr;
    log_capture() {
        ovra_log_get(&old_cb, &old_ud);
        // The object's own address is handed over as user data, so it must stay where it is until
        // the destructor restores the previous callback.
        ovra_log_set([](ovra_log_level, const char* t, void* ud) { static_cast<log_capture*>(ud)->text += t; }, this);
    }
    ~log_capture() { ovra_log_set(old_cb, old_ud); }
};

TEST(VkReports, FaultAndNodeLists) {
    log_capture log;
    vk_fault_report f;
    f.description = "page fault";
    f.addresses = {{1, 0x1000, 0xfff}};
    f.vendors = {{"ring hang", 0x2a, 0x7}};
    ovra_vk_log_device_fault("Vulkan0", f);
    // The whole text is compared, so any change to the wording, the order or the hexadecimal form
    // of the report shows up here.
    EXPECT_EQ(log.text,
              "ovra_vulkan: device fault on Vulkan0: page fault\n"
              "  address fault 0: type=1 address=0x1000 precision=0xfff\n"
              "  vendor fault 0: ring hang (code=0x2a data=0x7)\n");
    log.text.clear();
    ovra_init_params params = {16 * ovra_tensor_overhead() + ovra_graph_overhead_custom(16, false), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    ovra_tensor* b = ovra_set_name(ovra_add(ctx, a, a), "sum");
    ovra_tensor* c = ovra_set_name(ovra_scale(ctx, b, 2.0f), "scaled");
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 16, false);
    ovra_build_forward_expand(g, c);
    // Gives the second node a cost of 3e9 and the first none. A node with zero cost is listed
    // without the bracketed figure.
    ovra_vk_node_flops = [&](const ovra_tensor* t) { return t == c ? 3e9 : 0.0; };
    // The range runs to node 5 although the graph has two nodes; the listing has to stop at the
    // end of the graph.
    ovra_vk_print_graph_nodes(g, 0, 5);
    ovra_vk_node_flops = nullptr;
    EXPECT_EQ(log.text,
              "  node 0: sum (ADD)\n"
              "  node 1: scaled (SCALE) [3.00 GFLOP]\n"
              "  total: 2 ops, 3.00 GFLOP\n");
    ovra_free(ctx);
}

TEST(VkReports, DeviceLost) {
    log_capture log;
    vk_device_struct d;  // a made-up record without the fault extension
    d.name = "Vulkan2";
    ovra_vk_report_device_lost(d);
    EXPECT_EQ(log.text, "ovra_vulkan: device lost on Vulkan2\n");
    log.text.clear();
    ovra_init_params params = {8 * ovra_tensor_overhead() + ovra_graph_overhead_custom(8, false), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    ovra_tensor* b = ovra_set_name(ovra_sqr(ctx, a), "squared");
    ovra_cgraph* g = ovra_new_graph_custom(ctx, 8, false);
    ovra_build_forward_expand(g, b);
    // With serialised submissions the last submitted range is known, so the report can name the
    // nodes likely to blame. The range is inclusive: 0 to 0 is one node.
    d.serialize_submissions = true;
    d.last_submitted_graph = g;
    d.last_submitted_first = 0;
    d.last_submitted_last = 0;
    ovra_vk_report_device_lost(d);
    EXPECT_EQ(log.text,
              "ovra_vulkan: device lost on Vulkan2, likely caused by previous submission (nodes 0 to 0):\n"
              "  node 0: squared (SQR)\n"
              "  total: 1 ops, 0.00 GFLOP\n");
    ovra_free(ctx);
}

TEST(VkReports, SummaryLineThenCpuWarning) {
    // A new process sets up the registry from scratch, so its log lines are certain to appear in
    // the captured output.
    auto r = run_child("summary_line");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t line = r.err.find("ovra_vulkan: 0 = llvmpipe");
    const size_t warn = r.err.find("ovra_vulkan: Warning: Device type is CPU. This is probably not the device you want.");
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_GT(warn, line);
    // Needed besides the comparison above: npos is the largest size_t, so a missing warning would
    // still count as coming after the summary line.
    EXPECT_NE(warn, std::string::npos);
}

}  // namespace
