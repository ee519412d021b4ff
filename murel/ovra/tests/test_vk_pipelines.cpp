// Pipelines, descriptor sets, dispatch and push-constant helpers of the
// Vulkan backend, with test-only shaders on lavapipe.
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "ovra-vulkan/ovra-vulkan-push-constants.h"
#include "ovra-vulkan/ovra-vulkan-variants.h"
#include "vk_parity.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

// The test shaders come in through their own table and are looked up with test_module, apart from
// the backend's modules that ovra_vk_find_shader_module returns.
extern const ovra_vk_shader_module ovra_vk_test_shader_modules[];
extern const size_t ovra_vk_test_shader_modules_count;

using vk_test::run_child;

namespace {

// A linear search by name. An unknown name records a non-fatal failure and yields an empty static
// entry, so the returned reference stays valid but its words pointer is null.
const ovra_vk_shader_module& test_module(const char* name) {
    for (size_t i = 0; i < ovra_vk_test_shader_modules_count; i++) {
        if (strcmp(ovra_vk_test_shader_modules[i].name, name) == 0) return ovra_vk_test_shader_modules[i];
    }
    ADD_FAILURE() << "no test module " << name;
    static ovra_vk_shader_module none = {};
    return none;
}

// Pushed to the shader as it lies in memory: 13 words, 52 bytes. The size must equal the one given
// at registration, or the dispatch aborts, which the "push" case provokes with 48.
struct copy12_params {
    uint32_t n;
    uint32_t offs[12];
};
// mp and L are the pair that ovra_vk_fastdiv_values computes for one divisor; count is the number
// of quotients.
struct fastdiv_params {
    uint32_t count, mp, L;
};

// Pipeline slots shared by every test in the process. The registration callback fills the first
// four; p_never stays out of it, so that one test can load a pipeline that was not registered.
vk_pipeline p_copy12, p_subgroup, p_fastdiv, p_coopmat, p_never;
// Counts runs of the callback, not pipelines.
int registrations = 0;

// The test pipelines join the loader's list before any device exists.
const bool registered = [] {
    ovra_vk_extra_registrations().push_back([](vk_device_struct& d, vk_shader_load_pass& pass) {
        registrations++;
        // Twelve bindings, 52 bytes of push constants and a workgroup divisor of 64 in x, so 100
        // elements need two workgroups. The slot is a global and is handed over by reference.
        ovra_vk_request_pipeline(d, pass, p_copy12, "test_copy12", test_module("test_copy12"), 12,
                                 sizeof(copy12_params), {64, 1, 1}, {}, 1);
        // A second registration of the same slot keeps the first metadata.
        ovra_vk_request_pipeline(d, pass, p_copy12, "test_copy12_again", test_module("test_copy12"), 12, 4,
                                 {1, 1, 1}, {}, 1);
        // The specialisation constant is deliberately twice the subgroup size, so the shader's two
        // output words differ and the test can tell the constant from the real subgroup size.
        ovra_vk_request_pipeline(d, pass, p_subgroup, "test_subgroup", test_module("test_subgroup"), 1, 4, {1, 1, 1},
                                 {d.subgroup_size * 2}, 1, false, true, d.subgroup_size);
        ovra_vk_request_pipeline(d, pass, p_fastdiv, "test_fastdiv", test_module("test_fastdiv"), 2,
                                 sizeof(fastdiv_params), {64, 1, 1}, {}, 1);
        // A module the build left out, as an older glslc leaves it.
        static const ovra_vk_shader_module unbuilt = {"test_needs_coopmat", nullptr, 0, "GL_KHR_cooperative_matrix",
                                                      "GL_KHR_cooperative_matrix"};
        // Registering a module with null words has to succeed; only compiling it aborts. Otherwise
        // one unbuilt shader would stop every device from being created.
        ovra_vk_request_pipeline(d, pass, p_coopmat, "test_needs_coopmat", unbuilt, 2, sizeof(fastdiv_params),
                                 {64, 1, 1}, {}, 1);
    });
    // The value is of no interest: initialising this constant is what runs the lambda before main.
    return true;
}();

using vk_parity::vk_backend;

// The offset and count are in 32-bit words, while the buffer call takes bytes, hence the factors
// of 4.
std::vector<uint32_t> read_words(vk_buffer& b, size_t offset, size_t n) {
    std::vector<uint32_t> out(n);
    ovra_vk_buffer_read(b, offset * 4, out.data(), n * 4);
    return out;
}

// One copy12 dispatch over n words, the operands of binding k at word offset offs[k].
void dispatch_copy12(vk_backend& be, vk_context_struct& c, std::vector<vk_buffer>& bufs, const uint32_t* offs,
                     uint32_t n, size_t n_bindings = 12, uint32_t push_size = sizeof(copy12_params),
                     uint32_t elements = 0) {
    const uint64_t align = be.dev()->properties.limits.minStorageBufferOffsetAlignment;
    std::vector<vk_buffer_range> ranges;
    copy12_params p = {n, {}};
    for (size_t k = 0; k < n_bindings; k++) {
        // Bind from the aligned-down offset and pass the remainder in words.
        const uint64_t byte = offs ? offs[k] * 4ull : 0;
        // With an alignment of 64, byte offset 100 binds at 64 and leaves 36 bytes, which the next
        // line passes as 9 words. The unit of 4 keeps that remainder a whole number of words.
        const uint64_t desc = ovra_vk_align_descriptor_offset(byte, align, 4);
        // The guard matters for the case with 13 bindings, since the params hold only twelve
        // offsets.
        if (k < 12) p.offs[k] = (uint32_t)((byte - desc) / 4);
        // The modulo lets a call with more bindings than buffers reuse them in turn, as binding 12
        // does with buffer 0.
        vk_buffer& b = bufs[k % bufs.size()];
        ranges.push_back({b, desc, b->size - desc});
    }
    // Each dispatch consumes one descriptor set, so one is requested just before it. The "no_set"
    // child leaves this out to hit the check.
    ovra_vk_request_descriptor_sets(be.ctx, p_copy12, 1);
    // A non-zero elements value changes only the workgroup count; the shader still receives n.
    // That lets the limit cases ask for huge dispatches with n at 0.
    ovra_vk_dispatch_pipeline(be.ctx, c, p_copy12, ranges, &p, push_size, {elements ? elements : n, 1, 1});
}

// ---- child cases: everything that must end the process ----

VK_CHILD_CASE(dispatch_checks) {
    vk_backend be;
    // Exit code 3 marks a child that found no backend, which the parent can tell from an abort by
    // signal.
    if (!be.ctx) return 3;
    be.ensure_compiled(p_copy12);
    std::vector<vk_buffer> bufs;
    for (int k = 0; k < 12; k++) bufs.push_back(ovra_vk_create_buffer_device(be.dev(), 4096));
    const char* which = getenv("VK_CASE");
    const uint32_t limit = be.dev()->properties.limits.maxComputeWorkGroupCount[0];
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    if (strcmp(which, "limit") == 0) {
        // Divided by the 64 of the registration, this gives exactly the allowed number of
        // workgroups. The second dispatch has one element more and so needs one group too many.
        dispatch_copy12(be, *c, bufs, nullptr, 0, 12, sizeof(copy12_params), limit * 64);
        printf("limit passed\n");
        // The next dispatch is expected to abort, and abort need not flush stdio, so without this
        // the parent could lose the line.
        fflush(stdout);
        dispatch_copy12(be, *c, bufs, nullptr, 0, 12, sizeof(copy12_params), limit * 64 + 1);
    } else if (strcmp(which, "wrap") == 0) {
        // Rounded up in 32 bits this count would wrap to no workgroup at all.
        dispatch_copy12(be, *c, bufs, nullptr, 0, 12, sizeof(copy12_params), UINT32_MAX);
    } else if (strcmp(which, "13") == 0) {
        dispatch_copy12(be, *c, bufs, nullptr, 16, 13);
    } else if (strcmp(which, "push") == 0) {
        // 48 bytes against the 52 registered for the pipeline.
        dispatch_copy12(be, *c, bufs, nullptr, 16, 12, 48);
    } else if (strcmp(which, "no_set") == 0) {
        // Builds valid ranges and params but requests no descriptor set, so the set check is the
        // one that must stop the dispatch.
        copy12_params p = {};
        std::vector<vk_buffer_range> ranges;
        for (auto& b : bufs) ranges.push_back({b, 0, b->size});
        ovra_vk_dispatch_pipeline(be.ctx, *c, p_copy12, ranges, p, {1, 1, 1});
    }
    // Reaching this line means that no check fired. expect_abort treats the word "returned" in the
    // output as a failure.
    printf("returned\n");
    return 0;
}

VK_CHILD_CASE(helper_checks) {
    const char* which = getenv("VK_CASE");
    // Offset 2 aligns down to 0 and leaves 2 bytes, not a multiple of 18. The search would have to
    // step another 16 bytes down, below the start of the buffer.
    if (strcmp(which, "below_zero") == 0) ovra_vk_align_descriptor_offset(2, 16, 18);
    if (strcmp(which, "a_offset") == 0) ovra_vk_pack_binary_offsets(65536, 0, 0);
    // Each field is at its maximum, so all 32 bits are set: 65535 * 65536 + 255 * 256 + 255 =
    // 4294967295. The neighbouring cases go one past each maximum.
    if (strcmp(which, "a_ok") == 0) printf("packed=%u\n", ovra_vk_pack_binary_offsets(65535, 255, 255));
    if (strcmp(which, "b_offset") == 0) ovra_vk_pack_binary_offsets(0, 256, 0);
    if (strcmp(which, "d_offset") == 0) ovra_vk_pack_binary_offsets(0, 0, 256);
    if (strcmp(which, "count") == 0) {
        ovra_init_params params = {4 * ovra_tensor_overhead(), nullptr, true};
        ovra_context* ctx = ovra_init(params);
        // The context has room for four tensor headers only, so this huge tensor costs no data
        // memory.
        ovra_tensor* big = ovra_new_tensor_4d(ctx, OVRA_TYPE_I8, 1024, 1024, 1024, 2);  // 2^31 elements
        ovra_vk_unary_push_constants_init(big, big);
    }
    if (strcmp(which, "ne_mismatch") == 0) {
        ovra_init_params params = {4 * ovra_tensor_overhead(), nullptr, true};
        ovra_context* ctx = ovra_init(params);
        // Six elements against eight: with no explicit count the two tensors must agree.
        ovra_vk_unary_push_constants_init(ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 6),
                                          ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 8));
    }
    printf("returned\n");
    return 0;
}

VK_CHILD_CASE(missing_module) {
    vk_backend be;
    if (!be.ctx) return 3;
    // The slot was registered with null words, so the abort has to come from this compile and not
    // from creating the backend.
    ovra_vk_load_shaders(be.dev(), p_coopmat);
    printf("returned\n");
    return 0;
}

VK_CHILD_CASE(descriptor_reuse_off) {
    vk_backend be;
    if (!be.ctx) return 3;
    be.ensure_compiled(p_copy12);
    std::vector<vk_buffer> bufs;
    for (int k = 0; k < 12; k++) bufs.push_back(ovra_vk_create_buffer_device(be.dev(), 1024));
    // Both rounds record the same work. With reuse on, the second would write nothing; with the
    // variable set by the parent, each must report 2 writes.
    for (int round = 0; round < 2; round++) {
        // The counter is cumulative over the process, so only the difference across the run means
        // anything.
        const uint64_t before = ovra_vk_descriptor_writes.load();
        be.run([&](vk_context_struct& c) {
            dispatch_copy12(be, c, bufs, nullptr, 8);
            dispatch_copy12(be, c, bufs, nullptr, 8);
        });
        printf("round %d writes=%llu\n", round, (unsigned long long)(ovra_vk_descriptor_writes.load() - before));
    }
    return 0;
}

// Dispatches with debug labels, across a submit boundary inside an open label.
VK_CHILD_CASE(debug_labels) {
    vk_backend be;
    if (!be.ctx) return 3;
    printf("labels=%d\n", vk_instance.debug_utils_support);
    // Leaves with code 0 but without "done", so the parent's text match still fails when labels
    // are unavailable.
    if (!vk_instance.debug_utils_support) return 0;
    be.ensure_compiled(p_copy12);
    std::vector<vk_buffer> bufs;
    for (int k = 0; k < 12; k++) bufs.push_back(ovra_vk_create_buffer_device(be.dev(), 1024));
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    VkDebugUtilsLabelEXT l = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT, nullptr, "outer", {1, 1, 1, 1}};
    vk_instance.pfn_vkCmdBeginDebugUtilsLabelEXT(c->s->buffer->buf, &l);
    // The list is kept in step by hand with the label just opened in the command buffer. It is
    // what still knows about the open label once recording moves to another command buffer.
    c->labels.push_back("outer");
    dispatch_copy12(be, *c, bufs, nullptr, 8);
    ovra_vk_ctx_begin(*be.dev(), *c);  // the label continues in the new command buffer
    dispatch_copy12(be, *c, bufs, nullptr, 8);
    printf("open=%zu\n", c->labels.size());
    // The command buffer is read from the context again, because ovra_vk_ctx_begin has replaced
    // the one in which the label was opened.
    vk_instance.pfn_vkCmdEndDebugUtilsLabelEXT(c->s->buffer->buf);
    c->labels.pop_back();
    ovra_vk_synchronize(be.ctx);
    ovra_vk_graph_cleanup(be.ctx);
    printf("done\n");
    return 0;
}

VK_CHILD_CASE(pipeline_stats) {
    vk_backend be;
    if (!be.ctx) return 3;
    // Tells the parent whether to expect statistics at all.
    printf("exec_props=%d\n", be.dev()->pipeline_executable_properties_support);
    // Compiles one pipeline whose name matches the parent's filter and one whose name does not, so
    // the filter is tested both ways.
    be.ensure_compiled(p_fastdiv);
    be.ensure_compiled(p_copy12);
    return 0;
}

// A tensor placed at a byte offset of a Vulkan backend buffer.
struct placed_tensor {
    ovra_context* ctx;
    ovra_tensor* t;
    placed_tensor(ovra_backend_buffer_t buf, ovra_type type, int64_t n, size_t offset) {
        // Room for four tensors rather than one, so a test can add views of the placed tensor to
        // the same context.
        ovra_init_params params = {4 * ovra_tensor_overhead(), nullptr, true};
        ctx = ovra_init(params);
        t = ovra_new_tensor_1d(ctx, type, n);
        // Gives the tensor an exact address, base plus offset, instead of leaving the choice to an
        // allocator. The caller must keep offset plus tensor size within the buffer.
        ovra_backend_tensor_alloc(buf, t, (char*)ovra_backend_buffer_get_base(buf) + offset);
    }
    // Frees the tensor's context only. The backend buffer belongs to the caller, and
    // SubbuffersAndOverlaps frees it before these objects go out of scope.
    ~placed_tensor() { ovra_free(ctx); }
};

VK_CHILD_CASE(binding_checks) {
    vk_backend be;
    if (!be.ctx) return 3;
    ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(&be.dev()->buffer_type, 1 << 16);
    const char* which = getenv("VK_CASE");
    const size_t align = be.dev()->properties.limits.minStorageBufferOffsetAlignment;
    // Four bytes past an aligned offset, so binding the 64-byte tensor from the aligned offset
    // below takes 68 bytes.
    placed_tensor t(buf, OVRA_TYPE_F32, 16, align + 4);
    if (strcmp(which, "misaligned") == 0) ovra_vk_tensor_subbuffer(be.ctx, t.t, false);
    if (strcmp(which, "range") == 0) {
        // A range limit just above the tensor: its misalignment pushes the binding over it.
        be.dev()->properties.limits.maxStorageBufferRange = (uint32_t)ovra_nbytes(t.t) + 2;
        printf("aligned ok=%d\n", ovra_vk_tensor_subbuffer(be.ctx, t.t, true).size == ovra_nbytes(t.t) + 4);
        fflush(stdout);
    }
    if (strcmp(which, "range_ok") == 0) {
        // Exactly 68 bytes, the size of the binding: the limit itself is allowed.
        be.dev()->properties.limits.maxStorageBufferRange = (uint32_t)ovra_nbytes(t.t) + 4;
        ovra_vk_tensor_subbuffer(be.ctx, t.t, true);
        printf("returned\n");
        return 0;
    }
    ovra_vk_tensor_subbuffer(be.ctx, t.t, true);
    printf("returned\n");
    return 0;
}

VK_CHILD_MAIN();

// Requires three things of the child: death by SIGABRT, the message on stderr and no "returned" on
// stdout. Messages are matched as text and several are the asserted expressions themselves, so
// rewording a check in the backend means changing the string here.
void expect_abort(const char* child, const char* vk_case, const char* message) {
    auto r = run_child(child, {{"VK_CASE", vk_case}});
    EXPECT_EQ(r.signal, SIGABRT) << vk_case << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << vk_case << "\n" << r.err;
    EXPECT_EQ(r.out.find("returned"), std::string::npos) << vk_case;
}

// ---- pipelines ----

TEST(VkPipelines, RegisteredAtDeviceCreationCompiledOnFirstUse) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    EXPECT_GE(registrations, 1);
    // The counter belongs to the process, so this holds only if no earlier test in the same
    // process has compiled a pipeline.
    EXPECT_EQ(ovra_vk_compile_count.load(), 0);
    ASSERT_TRUE(p_copy12 && p_copy12->registered);
    EXPECT_FALSE(p_copy12->compiled);
    // The first registration's metadata stays.
    EXPECT_EQ(p_copy12->name, "test_copy12");
    // The second registration gave a push size of 4 and a divisor of 1; 52 and 64 show that it was
    // ignored.
    EXPECT_EQ(p_copy12->push_constant_size, sizeof(copy12_params));
    EXPECT_EQ(p_copy12->wg_denoms[0], 64u);

    be.ensure_compiled(p_copy12);
    EXPECT_TRUE(p_copy12->compiled);
    EXPECT_EQ(ovra_vk_compile_count.load(), 1);
    ovra_vk_load_shaders(be.dev(), p_copy12);  // compiled: returns at once
    // Built by hand, so its registered flag was never set by a request.
    p_never = std::make_shared<vk_pipeline_struct>();
    ovra_vk_load_shaders(be.dev(), p_never);  // never registered: returns at once
    EXPECT_FALSE(p_never->compiled);
    EXPECT_EQ(ovra_vk_compile_count.load(), 1);
}

TEST(VkPipelines, TwoThreadsOneCompile) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    // Other tests may have compiled already, so the test compares with the count taken here. It
    // also relies on a new backend leaving p_fastdiv uncompiled.
    const int before = ovra_vk_compile_count.load();
    std::thread a([&] { ovra_vk_load_shaders(be.dev(), p_fastdiv); });
    std::thread b([&] { ovra_vk_load_shaders(be.dev(), p_fastdiv); });
    a.join();
    b.join();
    EXPECT_TRUE(p_fastdiv->compiled);
    EXPECT_EQ(ovra_vk_compile_count.load(), before + 1);
}

// Thread a is held inside a failing compile while b asks for the same pipeline. Both, and a later
// call, must get the same error, and the slot must end neither compiled nor marked as requested.
TEST(VkPipelines, FailedCompileReleasesWaitersAndRepeats) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    std::atomic<bool> entered{false}, release{false};
    // The hook captures the two flags by reference, so it must be removed before they go out of
    // scope.
    ovra_vk_test_compile_hook = [&](const vk_pipeline_struct& p) {
        if (p.name != "test_fastdiv") return;
        // Tells the main thread that a owns the compile, so b is started only after that.
        entered = true;
        while (!release) std::this_thread::yield();
        throw std::runtime_error("compile refused by the test");
    };
    std::string first, second, later;
    // Each thread catches its own exception, since one that leaves a thread function ends the
    // process.
    std::thread a([&] {
        try {
            ovra_vk_load_shaders(be.dev(), p_fastdiv);
        } catch (const std::exception& e) {
            first = e.what();
        }
    });
    while (!entered) std::this_thread::yield();
    std::thread b([&] {  // waits for the compile that a runs
        try {
            ovra_vk_load_shaders(be.dev(), p_fastdiv);
        } catch (const std::exception& e) {
            second = e.what();
        }
    });
    // Gives b time to start waiting. If b is slower it still gets the same error, so the delay
    // affects what is exercised, not the result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    a.join();
    b.join();
    ovra_vk_test_compile_hook = nullptr;
    try {
        // The hook is gone by now, so the old message can only come from the remembered failure; a
        // fresh compile would not raise it.
        ovra_vk_load_shaders(be.dev(), p_fastdiv);
    } catch (const std::exception& e) {
        later = e.what();
    }
    EXPECT_EQ(first, "compile refused by the test");
    EXPECT_EQ(second, first);
    EXPECT_EQ(later, first);
    EXPECT_FALSE(p_fastdiv->compiled);
    EXPECT_FALSE(p_fastdiv->compile_requested);
}

TEST(VkPipelines, MissingModuleAbortsOnCompile) {
    // The text names both the module and the extension stored in the unbuilt entry, so a user can
    // see what the shader compiler lacked.
    expect_abort("missing_module", "", "shader module test_needs_coopmat was not built (glslc lacks GL_KHR_cooperative_matrix)");
}

TEST(VkPipelines, SpecialisationAndFullSubgroups) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    be.ensure_compiled(p_subgroup);
    vk_buffer out = ovra_vk_create_buffer_device(be.dev(), 16);
    be.run([&](vk_context_struct& c) {
        ovra_vk_request_descriptor_sets(be.ctx, p_subgroup, 1);
        // The uint32_t(1) stands in for a params struct: its 4 bytes match the registered push
        // size. One element with a divisor of 1 is one workgroup.
        ovra_vk_dispatch_pipeline(be.ctx, c, p_subgroup, {{out, 0, 16}}, uint32_t(1), {1, 1, 1});
    });
    auto w = read_words(out, 0, 2);
    EXPECT_EQ(w[0], be.dev()->subgroup_size);
    EXPECT_EQ(w[1], be.dev()->subgroup_size * 2);
}

TEST(VkDispatch, DebugLabels) {
    auto r = run_child("debug_labels", {{"OVRA_VK_DEBUG_MARKERS", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // open=1 after the new command buffer shows that the label was neither dropped from the list
    // nor added twice.
    EXPECT_NE(r.out.find("labels=1\nopen=1\ndone"), std::string::npos) << r.out << r.err;
}

TEST(VkPipelines, StatisticsPrintedForMatchingName) {
    auto r = run_child("pipeline_stats", {{"OVRA_VK_PIPELINE_STATS", "fastdiv"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Printing statistics depends on the driver supporting executable properties. Without support,
    // nothing may be printed even though the filter matches.
    if (r.out.find("exec_props=1") != std::string::npos) {
        EXPECT_NE(r.err.find("ovra_vulkan: pipeline stats for test_fastdiv:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("pipeline stats for test_copy12"), std::string::npos);
    } else {
        EXPECT_EQ(r.err.find("pipeline stats"), std::string::npos);
    }
}

// ---- SPIR-V adaptations ----

std::vector<uint32_t> module_words(const char* name) {
    const auto& m = test_module(name);
    // The size of a module is in bytes, so it is divided by 4 to get words.
    return std::vector<uint32_t>(m.words, m.words + m.size / 4);
}

// Counts instructions with the given opcode, optionally only those whose word at operand_at equals
// operand. Word 0 is the opcode itself, which is why 0 can mean "no operand filter".
int count_op(const std::vector<uint32_t>& w, uint32_t op, uint32_t operand_at = 0, uint32_t operand = 0) {
    int n = 0;
    // Starts after the five header words. The high half of an instruction's first word is its
    // length, and a length of 0 ends the walk, which would otherwise never advance.
    for (size_t pos = 5; pos < w.size() && (w[pos] >> 16) > 0;) {
        const uint32_t wc = w[pos] >> 16;
        // Comparing operand_at with the length keeps the test from reading into the next
        // instruction.
        if ((w[pos] & 0xffff) == op && (operand_at == 0 || (operand_at < wc && w[pos + operand_at] == operand))) n++;
        pos += wc;
    }
    return n;
}

#ifndef _WIN32
bool spirv_val(const std::vector<uint32_t>& words) {
    char path[] = "/tmp/vk-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    if (write(fd, words.data(), words.size() * 4) != (ssize_t)(words.size() * 4)) return false;
    close(fd);
    const std::string cmd = std::string("spirv-val --target-env vulkan1.2 ") + path + " 2>&1";
    const int rc = system(cmd.c_str());
    unlink(path);
    // A shell that cannot find spirv-val also returns non-zero, so the validator must be installed
    // for the test to pass.
    return rc == 0;
}
#endif

// The matrix-vector families keep their three flavours' modules side by
// side, in the order shared memory, hybrid, subgroup; other names have none.
TEST(VkSpirv, ThreeFlavourTablesOfTheMatrixVectorFamilies) {
    EXPECT_GT(ovra_vk_spirv_variant_family_count(), 0u);
    const char* const suffix[3] = {"_shmem", "_hybrid", "_subgroup"};
    for (const char* family : {"mmv_q4_0_f32", "mmv_f16_f32", "mmv_id_iq4_nl_f32"}) {
        SCOPED_TRACE(family);
        const vk_spirv_variants* v = ovra_vk_spirv_variants(family);
        ASSERT_NE(v, nullptr);
        for (int f = 0; f < 3; f++) {
            const ovra_vk_shader_module* m = ovra_vk_find_shader_module((std::string(family) + suffix[f]).c_str());
            ASSERT_NE(m, nullptr);
            // Pointer equality, not equal contents: the table must refer to the very module that
            // the lookup by name returns.
            EXPECT_EQ(v->modules[f], m);
            EXPECT_EQ(v->data[f], m->words);
            EXPECT_EQ(v->len[f], m->size);
            EXPECT_GT(v->len[f], 0u);
        }
    }
    // A module of one flavour, a full module name and an unknown family.
    for (const char* none : {"rms_norm_bf16", "mmv_q4_0_f32_shmem", "mmv_q4_0"}) {
        EXPECT_EQ(ovra_vk_spirv_variants(none), nullptr) << none;
    }
}

TEST(VkSpirv, FloatControlsInsertedOnce) {
    for (const char* name : {"test_copy12", "test_subgroup", "test_fastdiv"}) {
        const auto words = module_words(name);
        const auto out = ovra_vk_spirv_add_float_controls(words, true, true);
        // Opcodes 17 and 10 are compared with the counts in the input, because a module may
        // already hold such instructions; the opcode 16 entries are expected exactly once in the
        // result.
        EXPECT_EQ(count_op(out, 17, 1, 4467) - count_op(words, 17, 1, 4467), 1) << name;
        EXPECT_EQ(count_op(out, 17, 1, 4464) - count_op(words, 17, 1, 4464), 1) << name;
        EXPECT_EQ(count_op(out, 16, 2, 4462), 1) << name;
        EXPECT_EQ(count_op(out, 16, 2, 4459), 1) << name;
        EXPECT_EQ(count_op(out, 10) - count_op(words, 10), 1) << name;
#ifndef _WIN32
        // The host's validator is not reached from under wine; the Linux pass validates the same words.
        EXPECT_TRUE(spirv_val(out)) << name;
#endif
        // With both options off the words must come back unchanged.
        EXPECT_EQ(ovra_vk_spirv_add_float_controls(words, false, false), words);
    }
}

// A hand-made module: header, the decode-vector extension and capability, and one tensor load.
std::vector<uint32_t> decode_vector_module(uint32_t ta_mask, uint32_t extra_words) {
    std::vector<uint32_t> w = {0x07230203, 0x10600, 0, 100, 0};
    w.push_back(2u << 16 | 17);
    w.push_back(1);  // OpCapability Shader
    const char* ext = "SPV_NV_cooperative_matrix_decode_vector";
    // Adding 4 before dividing leaves room for the terminating zero: 39 characters take 10 words,
    // and a string of 40 would take 11. The zero fill supplies the terminator and padding.
    std::vector<uint32_t> text((strlen(ext) + 4) / 4, 0);
    memcpy(text.data(), ext, strlen(ext));
    // An instruction's first word holds its length in the high half and its opcode in the low
    // half. The length counts that word too, hence the + 1.
    w.push_back((uint32_t)(text.size() + 1) << 16 | 10);
    w.insert(w.end(), text.begin(), text.end());
    w.push_back(2u << 16 | 17);
    w.push_back(5447);
    // OpCooperativeMatrixLoadTensorNV: type, result, pointer, object, layout, memory mask 0, ta mask, extras.
    std::vector<uint32_t> load = {0, 1, 2, 3, 4, 5, 0, ta_mask};
    for (uint32_t i = 0; i < extra_words; i++) load.push_back(60 + i);
    load[0] = (uint32_t)load.size() << 16 | 5367;
    w.insert(w.end(), load.begin(), load.end());
    return w;
}

TEST(VkSpirv, DecodeVectorRemoval) {
    std::vector<uint32_t> out;
    const auto plain = module_words("test_fastdiv");
    EXPECT_FALSE(ovra_vk_spirv_patch_decode_vector(plain.data(), plain.size(), out));
    // Mask with clamp value (bit 0) and decode function (bit 2): the decode word goes.
    const auto m = decode_vector_module(0x5, 2);
    ASSERT_TRUE(ovra_vk_spirv_patch_decode_vector(m.data(), m.size(), out));
    // The extension and capability 5447 are gone, the load shrinks from 10 words to 9, its mask
    // from 0x5 to 0x1, and of the extras 60 and 61 only the clamp value 60 stays.
    const std::vector<uint32_t> want = {0x07230203, 0x10600, 0, 100, 0, 2u << 16 | 17, 1,
                                        9u << 16 | 5367, 1, 2, 3, 4, 5, 0, 0x1, 60};
    EXPECT_EQ(out, want);
    // Mask 0x5 accounts for two extra words, so the load should have 10 words in all, but this one
    // has 11.
    auto bad = decode_vector_module(0x5, 3);  // one word too many for its mask
    EXPECT_DEATH(ovra_vk_spirv_patch_decode_vector(bad.data(), bad.size(), out), "wc == pre_n \\+ 1 \\+ keep_ta_extras \\+ 1");
    auto cut = decode_vector_module(0x5, 2);
    // The load is the last instruction and 10 words long, so this index is its first word. It now
    // claims 20 words where 10 are left.
    cut[cut.size() - 10] = 20u << 16 | 5367;  // a word count running past the end
    EXPECT_DEATH(ovra_vk_spirv_patch_decode_vector(cut.data(), cut.size(), out), "wc > 0 && pos \\+ wc <= word_count");
}

TEST(VkSpirv, LoopMergeScanPicksInnermostUnrollInsideNone) {
    // Loops: A (None) contains B (Unroll) which contains C (Unroll); D (Unroll) outside.
    std::vector<uint32_t> w = {0x07230203, 0x10600, 0, 100, 0};
    // Appends a loop merge and returns the index of its control word, the one the scan may change,
    // so the checks below can look it up in the output.
    auto merge = [&](uint32_t merge_id, uint32_t control) {
        for (uint32_t word : {4u << 16 | 246, merge_id, 99u, control}) w.push_back(word);
        return w.size() - 1;
    };
    // A label with a loop's merge id marks the end of that loop, so the order of the calls below
    // decides the nesting.
    auto label = [&](uint32_t id) {
        w.push_back(2u << 16 | 248);
        w.push_back(id);
    };
    // The loops open as 10, 11, 12 and close as 12, 11, 10, which nests them. Loop 13 opens only
    // after all three have closed.
    merge(10, 0);
    const size_t b = merge(11, 1);
    const size_t c = merge(12, 1);
    label(12);
    label(11);
    label(10);
    merge(13, 1);
    label(13);
    std::vector<uint32_t> out;
    ASSERT_TRUE(ovra_vk_spirv_scan_loop_merges(w.data(), w.size(), out));
    EXPECT_EQ(out[b], 2u);  // B holds another loop; C does not
    EXPECT_EQ(out[c], 1u);
    std::vector<uint32_t> broken = w;
    // Word 5 is the first after the header, so this sets the first instruction's length to 0. The
    // scan must return false rather than abort or loop forever.
    broken[5] = 0;
    EXPECT_FALSE(ovra_vk_spirv_scan_loop_merges(broken.data(), broken.size(), out));
}

// ---- dispatch and descriptors ----

TEST(VkDispatch, ChecksAbort) {
    expect_abort("dispatch_checks", "limit", "maxComputeWorkGroupCount[0]");
    // Run again to see stdout, which expect_abort does not return. "limit passed" proves that the
    // abort came from the second dispatch and not from the one at exactly the limit.
    auto r = run_child("dispatch_checks", {{"VK_CASE", "limit"}});
    EXPECT_NE(r.out.find("limit passed"), std::string::npos) << r.out;
    expect_abort("dispatch_checks", "wrap", "maxComputeWorkGroupCount[0]");
    expect_abort("dispatch_checks", "13", "descriptor_buffer_infos.size() <= MAX_PARAMETER_COUNT");
    expect_abort("dispatch_checks", "push", "pipeline->push_constant_size == push_constant_size");
    expect_abort("dispatch_checks", "no_set", "ctx->descriptor_set_idx < ctx->descriptor_sets.size()");
}

TEST(VkDispatch, TwelveBindingsAtMisalignments) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    be.ensure_compiled(p_copy12);
    const uint32_t n = 100;
    const uint32_t align_words = (uint32_t)(be.dev()->properties.limits.minStorageBufferOffsetAlignment / 4);
    std::vector<vk_buffer> bufs;
    std::vector<std::vector<uint32_t>> host(12, std::vector<uint32_t>(1024));
    std::mt19937 rng(3);
    uint32_t offs[12];
    for (int k = 0; k < 12; k++) {
        // Spreads the offsets and moves most of them off the alignment. With 16-word alignment,
        // binding 0 starts at word 1 and binding 11 at 15 + 1 + 11 = 27. The condition avoids a
        // modulo by zero when the alignment is a single word.
        offs[k] = (uint32_t)(k * 13 % 64) + (align_words > 1 ? 1 + k % (align_words - 1) : 0);
        for (auto& x : host[k]) x = rng() % 1000;
        bufs.push_back(ovra_vk_create_buffer_device(be.dev(), 4096));
        ovra_vk_buffer_write(bufs[k], 0, host[k].data(), 4096);
    }
    be.run([&](vk_context_struct& c) { dispatch_copy12(be, c, bufs, offs, n); });
    // Reads the whole destination, not just the written range, so a stray write before or after it
    // shows up.
    auto got = read_words(bufs[11], 0, 1024);
    for (uint32_t i = 0; i < 1024; i++) {
        uint32_t want = host[11][i];
        if (i >= offs[11] && i < offs[11] + n) {
            want = 0;
            // Maps a destination word back to each source's own offset: with the 16-word alignment
            // above, word 27 of buffer 11 sums word 1 of buffer 0 and its counterparts in the
            // other ten.
            for (int k = 0; k < 11; k++) want += host[k][i - offs[11] + offs[k]];
        }
        ASSERT_EQ(got[i], want) << "word " << i;
    }
}

TEST(VkDispatch, DescriptorReuse) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    be.ensure_compiled(p_copy12);
    std::vector<vk_buffer> bufs;
    for (int k = 0; k < 12; k++) bufs.push_back(ovra_vk_create_buffer_device(be.dev(), 1024));
    // Records the same two dispatches each time and returns how many descriptor sets had to be
    // written for them.
    auto graph = [&] {
        const uint64_t before = ovra_vk_descriptor_writes.load();
        be.run([&](vk_context_struct& c) {
            dispatch_copy12(be, c, bufs, nullptr, 8);
            dispatch_copy12(be, c, bufs, nullptr, 8);
            EXPECT_EQ(be.ctx->descriptor_set_idx, 2u);  // two dispatches, two sets
        });
        return ovra_vk_descriptor_writes.load() - before;
    };
    EXPECT_EQ(graph(), 2u);
    EXPECT_EQ(graph(), 0u);  // the same graph again writes nothing
    // Drops the old buffer before the new one is created. A driver may then give the new buffer
    // the same handle, so comparing handles would not be enough to notice the change.
    bufs[3].reset();
    bufs[3] = ovra_vk_create_buffer_device(be.dev(), 1024);
    EXPECT_EQ(graph(), 2u);  // a buffer was destroyed: everything is written again
    // The value is "0" and reuse is still expected to be off: setting the variable at all is what
    // counts.
    auto r = run_child("descriptor_reuse_off", {{"OVRA_VK_DISABLE_DESCRIPTOR_REUSE", "0"}});
    EXPECT_NE(r.out.find("round 0 writes=2"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("round 1 writes=2"), std::string::npos) << r.out;
}

TEST(VkDescriptors, SetGrowth) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    auto* ctx = be.ctx;
    std::vector<size_t> sizes;
    for (uint32_t need : {1u, 2u, 3u}) {
        ctx->pipeline_descriptor_set_requirements = need;
        ovra_vk_allocate_descriptor_sets(ctx);
        sizes.push_back(ctx->descriptor_sets.size());
    }
    // The pool grows to the larger of the need and one and a half times the current size, rounded
    // down. From 1 that is still 1, so the need of 2 decides.
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3}));
    ctx->pipeline_descriptor_set_requirements = 255;
    ovra_vk_allocate_descriptor_sets(ctx);
    EXPECT_EQ(ctx->descriptor_sets.size(), 255u);
    ctx->pipeline_descriptor_set_requirements = 256;
    ovra_vk_allocate_descriptor_sets(ctx);
    // 255 + 127 = 382, more than the 256 asked for. The cache must grow along with the sets, one
    // entry for each.
    EXPECT_EQ(ctx->descriptor_sets.size(), 382u);
    EXPECT_EQ(ctx->descriptor_pools.size(), 2u);
    EXPECT_EQ(ctx->descriptor_cache.size(), 382u);
}

TEST(VkDescriptors, ThousandDispatchesFromTenSets) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    auto* ctx = be.ctx;
    ctx->pipeline_descriptor_set_requirements = 10;
    ovra_vk_allocate_descriptor_sets(ctx);
    // Puts the need back to zero while the ten sets stay, so the loop starts with sets in stock.
    ctx->pipeline_descriptor_set_requirements = 0;
    std::vector<size_t> steps;
    for (int graph = 0; graph < 2; graph++) {
        for (int i = 0; i < 1000; i++) {
            const size_t before = ctx->descriptor_sets.size();
            // One more set per dispatch, as a graph that is recorded step by step would ask for.
            ctx->pipeline_descriptor_set_requirements++;
            ovra_vk_allocate_descriptor_sets(ctx);
            if (ctx->descriptor_sets.size() != before) steps.push_back(ctx->descriptor_sets.size());
        }
        ctx->pipeline_descriptor_set_requirements = 0;
    }
    // The first growth comes with dispatch 11: 10 + 5 = 15, then 15 + 7 = 22 and so on. The second
    // graph adds no step, since 1234 sets already cover its 1000 dispatches.
    EXPECT_EQ(steps, (std::vector<size_t>{15, 22, 33, 49, 73, 109, 163, 244, 366, 549, 823, 1234}));
    EXPECT_EQ(ctx->descriptor_pools.size(), 5u);
}

TEST(VkDescriptors, MisalignmentArithmetic) {
    EXPECT_EQ(ovra_vk_align_descriptor_offset(100, 64, 4), 64u);  // 36 bytes = 9 elements
    // Aligning 18 down to 16 leaves 2 bytes, which is no whole block, so the offset drops by
    // another 16 to 0.
    EXPECT_EQ(ovra_vk_align_descriptor_offset(18, 16, 18), 0u);   // one 18-byte block
    // The remainder of 36 bytes is three units of 12, so no further step down is needed.
    EXPECT_EQ(ovra_vk_align_descriptor_offset(100, 64, 12), 64u);
    EXPECT_EQ(ovra_vk_align_descriptor_offset(128, 64, 4), 128u);
    expect_abort("helper_checks", "below_zero", "descriptor_offset >= alignment");
}

TEST(VkBindings, SubbuffersAndOverlaps) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(&be.dev()->buffer_type, 1 << 16);
    ovra_backend_buffer_t other = ovra_backend_buft_alloc_buffer(&be.dev()->buffer_type, 1 << 12);
    const uint64_t align = be.dev()->properties.limits.minStorageBufferOffsetAlignment;
    placed_tensor a(buf, OVRA_TYPE_F32, 16, 4 * align + 20);
    vk_buffer_range r = ovra_vk_tensor_subbuffer(be.ctx, a.t, true);
    // With an alignment of 16, 20 % 16 is 4: the binding starts 4 bytes before the tensor and is
    // 68 bytes long instead of 64.
    EXPECT_EQ(r.offset, 4 * align + 20 - (20 % align));
    EXPECT_EQ(r.size, 64 + 20 % align);
    EXPECT_EQ(get_misalign_bytes(be.ctx, a.t), 20 % align);
    EXPECT_EQ(ovra_vk_tensor_offset(a.t), 4 * align + 20);
    // A view: its source's allocation plus its own view offset.
    ovra_tensor* v = ovra_view_1d(a.ctx, a.t, 4, 8);
    // The view was never allocated, so its buffer is set by hand before the backend is asked for
    // its offset.
    v->buffer = buf;
    EXPECT_EQ(ovra_vk_tensor_offset_in_buffer(be.ctx, v), 4 * align + 28);
    vk_buffer_range clamped = ovra_vk_subbuffer_clamped(be.ctx, r.buffer, 100);
    // Runs from offset 100 to the end of the 65536-byte buffer, 65436 bytes.
    EXPECT_EQ(clamped.size, (1u << 16) - 100);

    // Counted from 4 * align, a covers bytes 20 to 84, inside covers 40 to 48, and after starts at
    // 84, where a ends. Elsewhere has the same offsets as a but lies in another buffer.
    placed_tensor same(buf, OVRA_TYPE_F32, 16, 4 * align + 20), inside(buf, OVRA_TYPE_F32, 2, 4 * align + 40),
        after(buf, OVRA_TYPE_F32, 4, 4 * align + 84), elsewhere(other, OVRA_TYPE_F32, 16, 4 * align + 20);
    EXPECT_TRUE(ovra_vk_tensors_overlap(a.t, same.t, false));
    // The last argument excuses two tensors with the same range, as for an operation in place. A
    // partial overlap still counts, as the next two checks show in both directions.
    EXPECT_FALSE(ovra_vk_tensors_overlap(a.t, same.t, true));
    EXPECT_TRUE(ovra_vk_tensors_overlap(a.t, inside.t, true));
    EXPECT_TRUE(ovra_vk_tensors_overlap(inside.t, a.t, true));
    EXPECT_FALSE(ovra_vk_tensors_overlap(a.t, after.t, false));
    EXPECT_FALSE(ovra_vk_tensors_overlap(a.t, elsewhere.t, false));
    ovra_backend_buffer_free(other);
    ovra_backend_buffer_free(buf);

    expect_abort("binding_checks", "misaligned", "allow_misalign || misalign_bytes == 0");
    expect_abort("binding_checks", "range", "above maxStorageBufferRange");
    auto ok = run_child("binding_checks", {{"VK_CASE", "range_ok"}});
    EXPECT_NE(ok.out.find("returned"), std::string::npos) << ok.err;
}

TEST(VkBindings, ScratchGrowthWaitsForPendingWork) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    be.ensure_compiled(p_copy12);
    be.ctx->prealloc_size_x = 4096;
    ovra_vk_preallocate_buffers(be.ctx, nullptr);
    // Only x was given a size, yet all three scratch buffers must exist afterwards.
    ASSERT_TRUE(be.ctx->prealloc_x && be.ctx->prealloc_y && be.ctx->prealloc_split_k);
    EXPECT_EQ(be.ctx->prealloc_x->size, 4096u);
    // Work that reads the x buffer is in flight when it grows.
    std::vector<vk_buffer> bufs(12, be.ctx->prealloc_x);
    vk_context c = ovra_vk_get_compute_ctx(be.ctx);
    dispatch_copy12(be, *c, bufs, nullptr, 64);
    // Submits by hand, without a fence and without waiting, then marks the work as pending and
    // drops the compute context. This leaves the state that a growing buffer has to cope with.
    ovra_vk_ctx_end(*c);
    ovra_vk_submit(*c, VK_NULL_HANDLE);
    be.ctx->submit_pending = true;
    be.ctx->compute_ctx.reset();
    be.ctx->prealloc_size_x = 8192;
    // Any non-null pointer will do: it is never dereferenced here, only expected to be cleared
    // when y is replaced, since the record of what y holds is then stale.
    be.ctx->prealloc_y_last_tensor_used = reinterpret_cast<const ovra_tensor*>(&be);
    be.ctx->prealloc_size_y = 64;
    ovra_vk_preallocate_buffers(be.ctx, nullptr);
    EXPECT_FALSE(be.ctx->submit_pending);  // synchronised before the old buffer went
    EXPECT_EQ(be.ctx->prealloc_x->size, 8192u);
    EXPECT_EQ(be.ctx->prealloc_y_last_tensor_used, nullptr);
    ovra_vk_graph_cleanup(be.ctx);
}

// ---- push constants ----

TEST(VkPushConstants, FastDivisionHostPairs) {
    // The pairs fit L = ceil(log2 d) and mp = floor(2^32 * (2^L - d) / d) + 1. For d = 10, L is 4
    // and 2^32 * 6 / 10 rounds down to 2576980377, plus 1. The last row needs L = 32, so L does
    // not fit in five bits.
    struct row {
        uint32_t d, mp, L;
    } rows[] = {{1, 1, 0}, {2, 1, 1}, {1024, 1, 10}, {3, 1431655766, 2}, {7, 613566757, 3},
                {10, 2576980378u, 4}, {2147483649u, 4294967293u, 32}};
    for (const auto& r : rows) {
        const vk_fastdiv f = ovra_vk_fastdiv_values(r.d);
        EXPECT_EQ(f.mp, r.mp) << r.d;
        EXPECT_EQ(f.L, r.L) << r.d;
    }
}

TEST(VkPushConstants, ShaderQuotientsEqualIntegerDivision) {
    vk_backend be;
    ASSERT_NE(be.ctx, nullptr);
    be.ensure_compiled(p_fastdiv);
    std::mt19937 rng(11);
    // Dividends stay below 2^31, the same bound that the push-constant helpers set on element
    // counts, and include both ends of that range.
    std::vector<uint32_t> n = {0, 1, 2, 3, 1000, 0x7ffffffeu, 0x7fffffffu};
    while (n.size() < 256) n.push_back(rng() & 0x7fffffffu);
    const size_t bytes = n.size() * 4;
    vk_buffer in = ovra_vk_create_buffer_device(be.dev(), bytes), out = ovra_vk_create_buffer_device(be.dev(), bytes);
    ovra_vk_buffer_write(in, 0, n.data(), bytes);
    std::vector<uint32_t> divisors = {1, 2, 3, 7, 10, 255, 256, 65535, 65537, 0x40000000u, 0x7fffffffu, 0x80000000u};
    // Gives 1 to 2^31, so never a zero divisor.
    for (int i = 0; i < 8; i++) divisors.push_back(1 + rng() % 0x80000000u);
    for (uint32_t d : divisors) {
        const vk_fastdiv f = ovra_vk_fastdiv_values(d);
        be.run([&](vk_context_struct& c) {
            ovra_vk_request_descriptor_sets(be.ctx, p_fastdiv, 1);
            ovra_vk_dispatch_pipeline(be.ctx, c, p_fastdiv, {{in, 0, bytes}, {out, 0, bytes}},
                                      fastdiv_params{(uint32_t)n.size(), f.mp, f.L}, {(uint32_t)n.size(), 1, 1});
        });
        // The same output buffer serves every divisor, so it is read back before the next run
        // overwrites it.
        auto q = read_words(out, 0, n.size());
        for (size_t i = 0; i < n.size(); i++) ASSERT_EQ(q[i], n[i] / d) << n[i] << " / " << d;
    }
}

TEST(VkPushConstants, Refusals) {
    expect_abort("helper_checks", "count", "element count 2147483648 is 2^31 or more");
    expect_abort("helper_checks", "ne_mismatch", "ne != 0 || (ovra_nelements(src0) == ovra_nelements(dst))");
    expect_abort("helper_checks", "a_offset", "a_offset <= 0xFFFF");
    expect_abort("helper_checks", "b_offset", "b_offset <= 0xFF");
    expect_abort("helper_checks", "d_offset", "d_offset <= 0xFF");
    auto r = run_child("helper_checks", {{"VK_CASE", "a_ok"}});
    EXPECT_NE(r.out.find("packed=4294967295"), std::string::npos) << r.out;
}

TEST(VkPushConstants, CopyUnitsAndInitialisers) {
    struct row {
        ovra_type t;
        uint32_t unit;
    } rows[] = {{OVRA_TYPE_F32, 4}, {OVRA_TYPE_F16, 2}, {OVRA_TYPE_Q4_0, 2}, {OVRA_TYPE_Q8_0, 2},
                {OVRA_TYPE_Q4_1, 4}, {OVRA_TYPE_Q4_K, 8}, {OVRA_TYPE_Q5_0, 2}};
    for (const auto& r : rows) EXPECT_EQ(ovra_vk_type_copy_unit(r.t), r.unit) << ovra_type_name(r.t);

    ovra_init_params params = {8 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* a = ovra_new_tensor_3d(ctx, OVRA_TYPE_F16, 6, 5, 4);
    ovra_tensor* b = ovra_new_tensor_3d(ctx, OVRA_TYPE_F32, 6, 5, 4);
    vk_op_unary_push_constants p = ovra_vk_unary_push_constants_init(a, b);
    // 6 * 5 * 4 = 120 elements. The strides are in elements of each tensor's own type: 6 per row
    // for a and 30 per plane for b.
    EXPECT_EQ(p.ne, 120u);
    EXPECT_EQ(p.nb01, 6u);
    EXPECT_EQ(p.nb12, 30u);
    // Derives the division pairs from the sizes already in p, so it must come after the
    // initialiser.
    ovra_vk_init_pushconst_fastdiv(p);
    const vk_fastdiv f30 = ovra_vk_fastdiv_values(30);
    EXPECT_EQ(p.ne0_01mp, f30.mp);
    // The shift amounts share one word; this one sits at bit 8 in a field of six bits, enough for
    // the largest L of 32. The divisor 30 is 6 * 5, the first two dimensions together.
    EXPECT_EQ((p.ne0_Ls >> 8) & 63, f30.L);
    vk_op_sum_rows_push_constants s = ovra_vk_sum_rows_push_constants_init(a, b, 6);
    // A row of b is 24 bytes, and 24 / 2 is 12; divided by b's own type size it would be 6.
    EXPECT_EQ(s.nb11, 12u);  // the F32 destination's strides divided by the F16 type size
    EXPECT_EQ(s.weight, 1.0f);
    ovra_free(ctx);
}

}  // namespace
