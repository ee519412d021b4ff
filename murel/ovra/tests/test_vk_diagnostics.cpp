// The Vulkan backend's instruments: performance keys and table, labels, the
// memory logger and the fusion-statistics functions.
#include "ovra-vulkan/ovra-vulkan-diagnostics.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include "ovra-alloc.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using vk_test::run_child;

namespace {

// Holds a context with room for 256 tensor records and one graph of up to 512 nodes. A test that
// runs a graph gives its tensors storage afterwards, with ovra_backend_alloc_ctx_tensors; the
// tests of keys and labels need shapes alone and allocate none. The destructor frees the context
// when the scope ends, so no tensor or graph taken from it may be used later than that.
struct meta_ctx {
    ovra_context* ctx = ovra_init({256 * ovra_tensor_overhead() + ovra_graph_overhead_custom(512, false), nullptr, true});
    ~meta_ctx() { ovra_free(ctx); }
};

// Restarts one character after the previous hit, so overlapping hits count separately: "aa" occurs
// twice in "aaa".
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// The signatures to which the addresses from ovra_backend_reg_get_proc_address are cast. The
// lookup returns an untyped address, so a mismatch with the backend's function is not caught at
// compile time. The reset function has the shape of the init function and is cast to the same
// type.
typedef void (*stats_init_fn)(void*);
typedef int (*stats_get_fn)(void*, const char**, uint64_t*, int);
typedef void* (*fusion_get_fn)(ovra_backend_dev_t);

// A chain of `nodes` scales on Vulkan0, computed `graphs` times.
int run_scales(int graphs, int nodes) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    // A machine without a Vulkan device makes the child return 1, and the parents assert an exit
    // code of 0, so the tests fail there instead of skipping.
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 1;
    ovra_backend_t backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
    meta_ctx m;
    ovra_cgraph* g = ovra_new_graph_custom(m.ctx, 512, false);
    ovra_tensor* x = ovra_new_tensor_1d(m.ctx, OVRA_TYPE_F32, 64);
    ovra_tensor* y = x;
    // One turn appends two nodes, a scale and a SILU, and reads the result of the turn before.
    // With nodes = 3 a graph has 3 SCALE and 3 SILU nodes in one dependent chain, which is where
    // the parent's counts come from: ten graphs give "SCALE: 30 x".
    for (int i = 0; i < nodes; i++) y = ovra_silu(m.ctx, ovra_scale(m.ctx, y, 0.5f));
    ovra_build_forward_expand(g, y);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(m.ctx, backend);
    std::vector<float> v(64, 1.0f);
    ovra_backend_tensor_set(x, v.data(), 0, v.size() * 4);
    int rc = 0;
    for (int i = 0; i < graphs && rc == 0; i++) {
        // A marker on the stream that also carries the timing tables. The parent compares text
        // positions to tell after which graph a table came out.
        fprintf(stderr, "graph %d\n", i);
        if (ovra_backend_graph_compute_async(backend, g) != OVRA_EXIT_SUCCESS) rc = 1;
        // Waits for the graph in the same turn, so that its work is done before the next marker is
        // written.
        ovra_backend_synchronize(backend);
    }
    // Separates tables printed while graphs ran from the one printed for the graphs still pending
    // when the backend is freed.
    fprintf(stderr, "freeing\n");
    ovra_backend_buffer_free(buf);
    ovra_backend_free(backend);
    return rc;
}

}  // namespace

// Runs in a process of its own, started by run_child with the logger's environment variables; the
// returned value is what the parent reads as exit_code. Twelve graphs are two more than the
// frequency of 10 in one of its runs.
VK_CHILD_CASE(perf_graphs) { return run_scales(12, 3); }

// The input arrives by a queued device copy, as the scheduler hands a split its inputs, just before the graph.
VK_CHILD_CASE(perf_after_async_copy) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 1;
    ovra_backend_t backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
    meta_ctx m;
    ovra_cgraph* g = ovra_new_graph_custom(m.ctx, 512, false);
    ovra_tensor* src = ovra_new_tensor_1d(m.ctx, OVRA_TYPE_F32, 64);
    ovra_tensor* x = ovra_new_tensor_1d(m.ctx, OVRA_TYPE_F32, 64);
    ovra_tensor* y = ovra_scale(m.ctx, x, 0.5f);
    ovra_build_forward_expand(g, y);
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(m.ctx, backend);
    std::vector<float> v(64, 3.0f), out(64, 0.0f);
    ovra_backend_tensor_set(src, v.data(), 0, v.size() * 4);
    // x gets its values from this copy alone, so the result is right only if the graph runs after
    // the copy.
    ovra_backend_tensor_copy_async(backend, backend, src, x);
    int rc = ovra_backend_graph_compute_async(backend, g) == OVRA_EXIT_SUCCESS ? 0 : 1;
    ovra_backend_synchronize(backend);
    ovra_backend_tensor_get(y, out.data(), 0, out.size() * 4);
    // 3.0 scaled by 0.5 is 1.5, looked up in the last element. The code 2 sets wrong data apart
    // from a failed compute or a missing device, which return 1.
    if (out[63] != 1.5f) rc = 2;
    ovra_backend_buffer_free(buf);
    ovra_backend_free(backend);
    return rc;
}

VK_CHILD_CASE(perf_fused) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 1;
    ovra_backend_t backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(reg, 0), nullptr);
    meta_ctx m;
    ovra_cgraph* g = ovra_new_graph_custom(m.ctx, 512, false);
    ovra_tensor* x = ovra_new_tensor_2d(m.ctx, OVRA_TYPE_F32, 64, 4);
    ovra_tensor* w = ovra_new_tensor_1d(m.ctx, OVRA_TYPE_F32, 64);
    // The norm feeds the multiplication and nothing else, and w has one row that is repeated over
    // the 4 rows of x. The parent expects the pair as one interval named after the fusion, and no
    // MUL row of its own.
    ovra_build_forward_expand(g, ovra_silu(m.ctx, ovra_mul(m.ctx, ovra_rms_norm(m.ctx, x, 1e-6f), w)));
    ovra_backend_buffer_t buf = ovra_backend_alloc_ctx_tensors(m.ctx, backend);
    std::vector<float> v(256, 1.0f);
    ovra_backend_tensor_set(x, v.data(), 0, 256 * 4);
    ovra_backend_tensor_set(w, v.data(), 0, 64 * 4);
    const int rc = ovra_backend_graph_compute_async(backend, g) == OVRA_EXIT_SUCCESS ? 0 : 1;
    ovra_backend_synchronize(backend);
    ovra_backend_buffer_free(buf);
    ovra_backend_free(backend);
    return rc;
}

VK_CHILD_CASE(marked_graph) {
    const int rc = run_scales(2, 6);
    // Printed after run_scales, which has opened the device by then, so the value describes the
    // instance that ran the graphs.
    printf("debug_utils=%d\n", (int)vk_instance.debug_utils_support);
    return rc;
}

VK_CHILD_CASE(memory_lines) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 1;
    vk_device d = ovra_vk_get_device(0);
    vk_buffer b = ovra_vk_create_buffer_device(d, 2048);
    ovra_vk_destroy_buffer(b);
    // A buffer the logger has lost track of.
    vk_buffer lost = ovra_vk_create_buffer_device(d, 512);
    // Dropping the entry by hand makes the destroy below meet a handle the logger does not know,
    // which has to give an error line and not a negative total.
    d->memory_logger->allocations.erase(lost->handle);
    ovra_vk_destroy_buffer(lost);
    return 0;
}

VK_CHILD_CASE(stats_while_computing) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 1;
    auto get = (fusion_get_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_get");
    auto init = (stats_init_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_init");
    auto stats = (stats_get_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_get");
    void* h = get(ovra_backend_reg_dev_get(reg, 0));
    // Collection has to be on before the records below are made, because a record made earlier is
    // dropped.
    init(h);
    std::atomic<bool> stop{false};
    std::thread reader([&]() {
        while (!stop.load()) {
            const char* names[8];
            uint64_t counts[8];
            const int n = stats(h, names, counts, 8);
            for (int i = 0; i < n; i++) {
                // An empty name would mean that the reader saw a half-made entry. abort ends the
                // child at once, so the parent sees a failing exit code.
                if (names[i][0] == 0) abort();
            }
        }
    });
    vk_device_struct& d = *(vk_device_struct*)h;
    // The names run from K0 to K6. 2000 is 7 * 285 + 5, so five names get 286 records and two get
    // 285, which the parent checks as names=7 total=2000. The graphs of scales and SILUs run next
    // must therefore add no fusion of their own.
    for (int i = 0; i < 2000; i++) ovra_vk_fusion_stats_record(d, "K" + std::to_string(i % 7));
    const int rc = run_scales(3, 4);
    stop = true;
    // The reader is joined before the last read, so the printed totals come from one thread after
    // the records are complete.
    reader.join();
    const char* names[8];
    uint64_t counts[8];
    const int n = stats(h, names, counts, 8);
    uint64_t total = 0;
    for (int i = 0; i < n; i++) total += counts[i];
    printf("names=%d total=%llu\n", n, (unsigned long long)total);
    return rc;
}

VK_CHILD_MAIN();

TEST(VkPerfLogger, KeysAndFlops) {
    meta_ctx m;
    vk_device_struct plain, cm2;
    cm2.coopmat2 = true;
    ovra_tensor* x = ovra_new_tensor_2d(m.ctx, OVRA_TYPE_F32, 4096, 7);
    ovra_tensor* norm = ovra_rms_norm(m.ctx, x, 1e-6f);
    ovra_tensor* w = ovra_new_tensor_2d(m.ctx, OVRA_TYPE_Q4_K, 4096, 4096);
    ovra_tensor* v1 = ovra_new_tensor_2d(m.ctx, OVRA_TYPE_F32, 4096, 1);
    ovra_tensor* v6 = ovra_new_tensor_2d(m.ctx, OVRA_TYPE_F32, 4096, 6);
    ovra_tensor* b3 = ovra_new_tensor_4d(m.ctx, OVRA_TYPE_F32, 4096, 9, 3, 1);
    ovra_tensor* w3 = ovra_new_tensor_4d(m.ctx, OVRA_TYPE_F16, 4096, 32, 3, 1);
    ovra_tensor* topk = ovra_top_k(m.ctx, ovra_new_tensor_2d(m.ctx, OVRA_TYPE_F32, 100, 3), 5);

    struct row {
        const vk_device_struct* d;
        ovra_tensor* node;
        const char* fusion;
        std::string key;
        uint64_t flops;
    };
    // The expected operation count is (2k - 1) * m * n * batch, as one output element takes k
    // products and k - 1 sums. For k = 4096, m = 32, n = 9 and batch = 3 that is 8191 * 864 =
    // 7077024. Six columns still carry the MUL_MAT_VEC key on the plain record, but MUL_MAT on the
    // one with cooperative matrices 2.
    const std::vector<row> rows = {
        {&plain, norm, "RMS_NORM_MUL", "RMS_NORM_MUL RMS_NORM(4096,7,1,1)", 0},
        {&plain, ovra_mul_mat(m.ctx, w, v1), nullptr, "MUL_MAT_VEC q4_K m=4096 n=1 k=4096", 8191ull * 4096},
        {&plain, ovra_mul_mat(m.ctx, w, v6), nullptr, "MUL_MAT_VEC q4_K m=4096 n=6 k=4096", 8191ull * 4096 * 6},
        {&cm2, ovra_mul_mat(m.ctx, w, v6), nullptr, "MUL_MAT q4_K m=4096 n=6 k=4096", 8191ull * 4096 * 6},
        {&plain, ovra_mul_mat(m.ctx, w3, b3), nullptr, "MUL_MAT f16 m=32 n=9 k=4096 batch=3", 8191ull * 32 * 9 * 3},
        {&plain, ovra_silu(m.ctx, x), "X", "X SILU", 0},
        {&plain, topk, nullptr, "TOP_K K=5 (100,3,1,1)", 0},
        {&plain, ovra_add(m.ctx, x, x), nullptr, "ADD", 0},
    };
    for (const row& r : rows) {
        // Starts at 1 so that the rows expecting 0 show that the function writes the count, even
        // for nodes without a flop formula.
        uint64_t f = 1;
        EXPECT_EQ(ovra_vk_perf_logger_node_name(*r.d, r.node, r.fusion, &f), r.key);
        EXPECT_EQ(f, r.flops) << r.key;
    }
}

TEST(VkPerfLogger, TableAndFrequency) {
    vk_perf_logger l;
    EXPECT_EQ(ovra_vk_perf_logger_format(l, false, 1), "");  // nothing recorded: the graph does not count
    EXPECT_EQ(l.print_count, 0u);
    // 24 times 3500 ns is 84 us. With 4 us of B, 0.2 us of C and nothing from D the total line
    // reads 88.2 us.
    l.timings["A"] = std::vector<uint64_t>(24, 3500);
    l.timings["B"] = {1000, 3000};
    l.flops["B"] = {4000, 8000};  // 12e3 flop in 4e3 ns
    l.timings["C"] = {100, 100};
    l.flops["C"] = {50};  // a zero count was left out: no rate
    l.timings["D"] = {0};
    l.flops["D"] = {10};  // no time: no rate
    EXPECT_EQ(ovra_vk_perf_logger_format(l, false, 1),
              "----------------\nVulkan Timings:\n"
              "A: 24 x 3.5 us = 84 us\n"
              "B: 2 x 2 us = 4 us (3 GFLOPS/s)\n"
              "C: 2 x 0.1 us = 0.2 us\n"
              "D: 1 x 0 us = 0 us\n"
              "Total time: 88.2 us.\n");
    // Formatting a table empties the logger, so the next table starts from zero.
    EXPECT_TRUE(l.timings.empty() && l.flops.empty());
    // With frequency 3 only every third graph prints, unless forced.
    for (int i = 1; i <= 3; i++) {
        // Filled again in each turn, since a graph without timings is not counted towards the
        // frequency.
        l.timings["A"] = {1000};
        EXPECT_EQ(ovra_vk_perf_logger_format(l, false, 3).empty(), i != 3) << i;
    }
    l.timings["A"] = {1000};
    EXPECT_FALSE(ovra_vk_perf_logger_format(l, true, 3).empty());
}

TEST(VkPerfLogger, OnLavapipe) {
    // Ten graphs then a table; two more pending until the backend is freed.
    vk_test::child_result r =
        run_child("perf_graphs", {{"OVRA_VK_PERF_LOGGER", "1"}, {"OVRA_VK_PERF_LOGGER_FREQUENCY", "10"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, "Vulkan Timings:"), 2) << r.err;
    const size_t first = r.err.find("Vulkan Timings:");
    EXPECT_GT(first, r.err.find("graph 9\n"));
    EXPECT_LT(first, r.err.find("graph 10\n"));
    EXPECT_GT(r.err.rfind("Vulkan Timings:"), r.err.find("freeing\n"));
    // Ten graphs with three SCALE nodes each make up the first table; the two graphs left over go
    // into the second.
    EXPECT_NE(r.err.find("\nSCALE: 30 x "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nSILU: 30 x "), std::string::npos) << r.err;

    // A graph after a queued input copy is timed, and reads the copied input.
    r = run_child("perf_after_async_copy", {{"OVRA_VK_PERF_LOGGER", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("\nSCALE: 1 x "), std::string::npos) << r.err;

    // A fused run is one interval under its fusion's key; in concurrent mode too.
    for (const char* concurrent : {"0", "1"}) {
        std::vector<std::pair<std::string, const char*>> env = {{"OVRA_VK_PERF_LOGGER", "1"}};
        if (concurrent[0] == '1') env.push_back({"OVRA_VK_PERF_LOGGER_CONCURRENT", "1"});
        const vk_test::child_result f = run_child("perf_fused", env);
        ASSERT_EQ(f.exit_code, 0) << f.err;
        EXPECT_NE(f.err.find("\nRMS_NORM_MUL RMS_NORM(64,4,1,1): 1 x "), std::string::npos) << f.err;
        // A MUL row here would mean that the multiplication was timed again outside its fusion.
        EXPECT_EQ(f.err.find("\nMUL: "), std::string::npos) << f.err;
    }

    // 0 is read as 1: a table after every graph.
    r = run_child("perf_graphs", {{"OVRA_VK_PERF_LOGGER", "1"}, {"OVRA_VK_PERF_LOGGER_FREQUENCY", "0"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("OVRA_VK_PERF_LOGGER_FREQUENCY=0 is read as 1"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "Vulkan Timings:"), 12) << r.err;

    // Concurrent mode times the stretches between barriers: the dependent
    // chain has one barrier per node, so every node gets its own interval.
    r = run_child("perf_graphs", {{"OVRA_VK_PERF_LOGGER", "1"}, {"OVRA_VK_PERF_LOGGER_CONCURRENT", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, "Vulkan Timings:"), 12) << r.err;
    EXPECT_NE(r.err.find("\nSCALE: 3 x "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nSILU: 3 x "), std::string::npos) << r.err;
}

TEST(VkLabels, TextsAndBalanceAcrossSubmits) {
    meta_ctx m;
    ovra_cgraph* g = ovra_new_graph_custom(m.ctx, 512, false);
    ovra_tensor* x = ovra_new_tensor_2d(m.ctx, OVRA_TYPE_F32, 8, 2);
    ovra_tensor* norm = ovra_set_name(ovra_rms_norm(m.ctx, x, 1e-6f), "norm_out");
    ovra_build_forward_expand(g, ovra_mul(m.ctx, norm, x));
    // The last argument is the number of further nodes fused into the one at index 0. The
    // operations are joined with a plus, while the name shown is that of the first node, even
    // though the fused result is written by the second.
    EXPECT_EQ(ovra_vk_node_label_text(g, 0, 1), "RMS_NORM+MUL norm_out");
    EXPECT_EQ(ovra_vk_node_label_text(g, 0, 0), "RMS_NORM norm_out");
    EXPECT_EQ(ovra_vk_dispatch_label_text("soft_max_f32", 7, 1, 1), "soft_max_f32 (7,1,1)");

    // Under the validation layer: node and dispatch labels inside batches of
    // one node each, and the queue label around the graph.
    const vk_test::child_result r =
        run_child("marked_graph", {{"OVRA_VK_DEBUG_MARKERS", "1"}, {"OVRA_VK_MAX_NODES_PER_SUBMIT", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("debug_utils=1\n"), std::string::npos) << r.out;
}

TEST(VkMemoryLogger, SizesAndLines) {
    // 1610612736 is 1.5 * 2^30. Sizes under 1024 print as whole bytes, larger ones with two
    // decimals.
    EXPECT_EQ(ovra_vk_format_size(1610612736ull), "1.50 GiB");
    EXPECT_EQ(ovra_vk_format_size(512), "512 B");
    EXPECT_EQ(ovra_vk_format_size(1023), "1023 B");
    EXPECT_EQ(ovra_vk_format_size(2048), "2.00 KiB");
    EXPECT_EQ(ovra_vk_format_size(3u << 20), "3.00 MiB");

    const vk_test::child_result r = run_child("memory_lines", {{"OVRA_VK_MEMORY_LOGGER", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // lavapipe's memory is device-local.
    EXPECT_NE(r.err.find("ovra_vulkan memory: Vulkan0: +2.00 KiB device at 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ovra_vulkan memory: Vulkan0: -2.00 KiB device at 0x"), std::string::npos) << r.err;
    // The totals have to come back to zero once the 2 KiB buffer is gone.
    EXPECT_NE(r.err.find(". Total device: 0 B, total host: 0 B\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ovra_vulkan memory: ERROR Vulkan0: Attempted to deallocate unknown device memory at 0x"),
              std::string::npos)
        << r.err;
}

TEST(VkFusionStats, ProcAddressFunctions) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    ASSERT_NE(reg, nullptr);
    // Lookup goes by the whole name: neither a shortened name nor one with a trailing underscore
    // may find a function.
    EXPECT_EQ(ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats"), nullptr);
    EXPECT_EQ(ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_get_"), nullptr);
    auto set_enabled =
        (void (*)(void*, bool))ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_set_enabled");
    auto init = (stats_init_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_init");
    auto reset = (stats_init_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_reset");
    auto stats = (stats_get_fn)ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_stats_get");
    ASSERT_TRUE(set_enabled && init && reset && stats);
    ASSERT_NE(ovra_backend_reg_get_proc_address(reg, "ovra_backend_fusion_get"), nullptr);

    // On a record of its own: the functions take the record as their handle.
    vk_device_struct d;
    void* h = &d;
    ovra_vk_fusion_stats_record(d, "MULTI_ADD_3");
    EXPECT_EQ(stats(h, nullptr, nullptr, 0), 0);  // not collecting yet
    init(h);
    for (const char* n : {"SNAKE", "MULTI_ADD_3", "RMS_NORM_MUL", "MULTI_ADD_3", "TOPK_QSA", "MUL_MAT_ADD"}) {
        ovra_vk_fusion_stats_record(d, n);
    }
    // Six records carry five different names. Null arrays with a capacity of 0 ask for the number
    // of names alone.
    EXPECT_EQ(stats(h, nullptr, nullptr, 0), 5);
    const char* names[5] = {};
    uint64_t counts[5] = {};
    // A capacity below the number of names fills that many entries in alphabetical order and
    // leaves the rest of the arrays alone. MULTI_ADD_3 counts 2 and not 3, because the record made
    // before init was dropped.
    ASSERT_EQ(stats(h, names, counts, 2), 2);
    EXPECT_STREQ(names[0], "MULTI_ADD_3");
    EXPECT_EQ(counts[0], 2u);
    EXPECT_STREQ(names[1], "MUL_MAT_ADD");
    EXPECT_EQ(names[2], nullptr);
    // Reset zeroes the counts but keeps the names, so the five entries are still listed
    // afterwards.
    reset(h);
    ASSERT_EQ(stats(h, names, nullptr, 5), 5);
    EXPECT_STREQ(names[4], "TOPK_QSA");
    ASSERT_EQ(stats(h, names, counts, 5), 5);
    for (uint64_t c : counts) EXPECT_EQ(c, 0u);
    set_enabled(h, false);
    EXPECT_TRUE(d.disable_fusion.load());
    set_enabled(h, true);
    EXPECT_FALSE(d.disable_fusion.load());
}

TEST(VkFusionStats, ReadWhileGraphsRun) {
    const vk_test::child_result r = run_child("stats_while_computing");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("names=7 total=2000\n"), std::string::npos) << r.out;
}
