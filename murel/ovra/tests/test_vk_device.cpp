// The Vulkan backend on lavapipe: the device list under the environment
// switches, device records, buffers and transfers.
#include "vk_wine.h"
#include "ovra-vulkan/ovra-vulkan-impl.h"
#include "vk_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>

using vk_test::run_child;

namespace {

// Writes the fixed text form that check_rows searches. A null registry ends the output after one
// line, so two calls in a row give exactly "reg=null\nreg=null". An empty list likewise gives
// "count=0\ncount=0".
void print_devices() {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr) {
        printf("reg=null\n");
        return;
    }
    const size_t n = ovra_backend_reg_dev_count(reg);
    printf("count=%zu\n", n);
    for (size_t i = 0; i < n; i++) {
        ovra_backend_dev_t dev = ovra_backend_reg_dev_get(reg, i);
        ovra_backend_dev_props props;
        ovra_backend_dev_get_props(dev, &props);
        // The id goes through a fallback text because printing a null pointer with %s is
        // undefined. The context cast holds only for devices taken from the Vulkan registry, as
        // here.
        printf("dev %s|%s|type=%d|fifth=%d|id=%s|min_batch=%d\n", props.name, props.description, (int)props.type,
               props.caps.load_from_host, props.device_id ? props.device_id : "null",
               static_cast<ovra_backend_vk_device_context*>(dev->context)->op_offload_min_batch_size);
    }
}

}  // namespace

// Prints the device list, then asks again: a failure must repeat itself.
VK_CHILD_CASE(device_list) {
    print_devices();
    print_devices();
    return 0;
}

// The registry entry must also come through the library's own registry.
VK_CHILD_CASE(registry_devices) {
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) {
        ovra_backend_dev_t dev = ovra_backend_dev_get(i);
        printf("dev %s\n", ovra_backend_dev_name(dev));
    }
    return 0;
}

// The library's registry and its best backend when the Vulkan instance cannot be made.
VK_CHILD_CASE(no_instance) {
    // Three roads lead to the backend in this case: the library's device list, the direct registry
    // call and the choice of the best backend. The parent test wants the reason for the missing
    // instance on standard error once for all three together.
    for (size_t i = 0; i < ovra_backend_dev_count(); i++) printf("dev %s\n", ovra_backend_dev_name(ovra_backend_dev_get(i)));
    print_devices();
    ovra_backend_t best = ovra_backend_init_best();
    printf("best=%s\n", best ? ovra_backend_name(best) : "none");
    ovra_backend_free(best);
    return 0;
}

// Device record fields that the switches set.
VK_CHILD_CASE(record) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    // Exit codes tell the causes apart: 3 means the needed devices are not visible, 4 below means
    // the backend did not start. Both fail the parent's check for 0.
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) == 0) return 3;
    ovra_backend_dev_t dev = ovra_backend_reg_dev_get(reg, 0);
    // An unusable switch value is an expected outcome, so this road reports it and returns 0. The
    // rows with "lots" and "x" end here and then look for the variable's name on standard error.
    if (ovra_backend_dev_buffer_type(dev) == nullptr) {
        printf("no buffer type\n");
        return 0;
    }
    vk_device d = ovra_vk_get_device(0);
    // The labels and the spaces between them are part of what the rows match: "max_nodes=1 " with
    // its trailing space cannot match "max_nodes=100 ". The casts make the 64-bit sizes fit %llu
    // on each platform.
    printf("max_nodes=%u mmvq=%d fp16=%d async=%d block=%llu maxalloc=%llu single=%d partials=%u\n",
           d->max_nodes_per_submit, d->mmvq_mode, d->fp16, d->support_async,
           (unsigned long long)d->suballocation_block_size, (unsigned long long)d->max_memory_allocation_size,
           d->single_queue, d->partials_alignment);
    ovra_backend_t backend = ovra_backend_dev_init(dev, nullptr);
    if (backend == nullptr) return 4;
    // Only the presence of the slots is printed. With OVRA_VK_DISABLE_ASYNC set, the get slot must
    // be null while the set and copy slots stay filled.
    printf("get_async=%d set_async=%d cpy_async=%d\n", backend->iface.get_tensor_async != nullptr,
           backend->iface.set_tensor_async != nullptr, backend->iface.cpy_tensor_async != nullptr);
    // A real buffer shows which memory the placement switches led to. The flags print as a decimal
    // sum: 15 is 1 + 2 + 4 + 8, that is device-local, host-visible, host-coherent and host-cached.
    vk_buffer b = ovra_vk_create_buffer_device(d, 256);
    printf("flags=%u\n", b->memory_property_flags);
    b.reset();
    ovra_backend_free(backend);
    return 0;
}

// Records of two device indices: one each, shared across threads.
VK_CHILD_CASE(two_records) {
    ovra_backend_reg_t reg = ovra_backend_vk_reg();
    if (reg == nullptr || ovra_backend_reg_dev_count(reg) < 2) return 3;
    vk_device a, b;
    // Both threads ask for index 0 at once, so the first creation of the record may be raced. Each
    // writes its own variable, and the joins come before the comparison, so the test adds no race
    // of its own.
    std::thread t1([&] { a = ovra_vk_get_device(0); });
    std::thread t2([&] { b = ovra_vk_get_device(0); });
    t1.join();
    t2.join();
    vk_device c = ovra_vk_get_device(1);
    // With "0,0" both indices name one physical device. The expected line is same=1 other=1
    // samephys=1: a record belongs to an index, not to the hardware behind it.
    printf("same=%d other=%d samephys=%d\n", a == b, a != c, a->physical_device == c->physical_device);
    ovra_backend_dev_t d0 = ovra_backend_reg_dev_get(reg, 0), d1 = ovra_backend_reg_dev_get(reg, 1);
    ovra_backend_buffer_type_t b0 = ovra_backend_dev_buffer_type(d0), b1 = ovra_backend_dev_buffer_type(d1);
    // Support is decided per record: d0 must refuse the buffer type of d1 although the same
    // physical device lies under both. The CPU type and the Vulkan host type are refused too.
    printf("own=%d other=%d cpu=%d host=%d\n", d0->iface.supports_buft(d0, b0), d0->iface.supports_buft(d0, b1),
           d0->iface.supports_buft(d0, ovra_backend_cpu_buffer_type()),
           d0->iface.supports_buft(d0, ovra_backend_vk_host_buffer_type()));
    try {
        // The list "0,0" makes indices 0 and 1 valid, so 2 is the first one out of range. It must
        // throw something derived from std::exception, whose text the parent matches.
        ovra_vk_get_device(2);
        printf("index 2 accepted\n");
    } catch (const std::exception& e) {
        printf("index 2: %s\n", e.what());
    }
    return 0;
}

// A cross-device copy while another thread transfers on the source device.
VK_CHILD_CASE(cross_device_copy) {
    if (ovra_backend_reg_dev_count(ovra_backend_vk_reg()) < 2) return 3;
    vk_device d0 = ovra_vk_get_device(0), d1 = ovra_vk_get_device(1);
    // 65536 bytes. The iota below stores i modulo 256 in byte i, so the pattern repeats every 256
    // bytes, and the target vector starts as zeros so that a copy that moved nothing is noticed.
    const size_t n = 1 << 16;
    vk_buffer src = ovra_vk_create_buffer_checked(d0, n, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    vk_buffer dst = ovra_vk_create_buffer_checked(d1, n, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    vk_buffer busy = ovra_vk_create_buffer_checked(d0, n, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    std::vector<uint8_t> a(n), b(n, 0), noise(n, 0x5a);
    std::iota(a.begin(), a.end(), 0);
    ovra_vk_buffer_write(src, 0, a.data(), n);
    std::atomic<bool> stop{false};
    // The thread writes to a third buffer, so it competes for the source device but never changes
    // the bytes being copied. The source was filled before the thread starts.
    std::thread t([&] {
        while (!stop) ovra_vk_buffer_write(busy, 0, noise.data(), n);
    });
    // Repeated to give the copies many chances to overlap with the other thread's writes. The
    // result is the same after each round, so one comparison at the end is enough.
    for (int i = 0; i < 20; i++) ovra_vk_buffer_copy(dst, 0, src, 0, n);
    // The flag must be set before the join, since the thread's loop has no other end. It is atomic
    // because two threads touch it without a lock.
    stop = true;
    t.join();
    ovra_vk_buffer_read(dst, 0, b.data(), n);
    printf("equal=%d\n", a == b);
    return 0;
}

// Run with OVRA_VK_FORCE_MAX_BUFFER_SIZE set to 4096, so the two sizes here stand on either side
// of the limit: 4096 must succeed and 4097 must give a null buffer. A change of the limit in the
// parent test needs the same change here.
VK_CHILD_CASE(buffer_limits) {
    if (ovra_backend_reg_dev_count(ovra_backend_vk_reg()) < 1) return 3;
    vk_device d = ovra_vk_get_device(0);
    ovra_backend_buffer_type_t buft = &d->buffer_type;
    ovra_backend_buffer_t at = ovra_backend_buft_alloc_buffer(buft, 4096);
    printf("at_limit=%d\n", at != nullptr);
    if (at) ovra_backend_buffer_free(at);
    // Sends the first answer out before the allocation that must fail. Text still held by stdio
    // would be lost if the process ended abnormally there.
    fflush(stdout);
    ovra_backend_buffer_t above = ovra_backend_buft_alloc_buffer(buft, 4097);
    printf("above_limit=%d\n", above != nullptr);
    return 0;
}

// Prints nothing itself. One allocation and one release give the logger two events to write on
// standard error, and the parent runs the case with and without the switch.
VK_CHILD_CASE(memory_logger) {
    if (ovra_backend_reg_dev_count(ovra_backend_vk_reg()) < 1) return 3;
    ovra_backend_buffer_t b = ovra_backend_buft_alloc_buffer(&ovra_vk_get_device(0)->buffer_type, 4096);
    ovra_backend_buffer_free(b);
    return 0;
}

// A view whose source lies in a CPU buffer, initialised in a Vulkan buffer.
VK_CHILD_CASE(foreign_view) {
    if (ovra_backend_reg_dev_count(ovra_backend_vk_reg()) < 1) return 3;
    ovra_backend_buffer_t vk = ovra_backend_buft_alloc_buffer(&ovra_vk_get_device(0)->buffer_type, 256);
    ovra_backend_buffer_t cpu = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 256);
    // Room for four tensor records and no data: each tensor's storage comes from a backend buffer
    // instead. This is what lets the source and the view be tied to different buffers.
    ovra_init_params params = {4 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* src = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 16);
    ovra_backend_tensor_alloc(cpu, src, ovra_backend_buffer_get_base(cpu));
    ovra_tensor* view = ovra_view_1d(ctx, src, 4, 0);
    // Set by hand to build the mismatch: the view claims the Vulkan buffer while its source lies
    // in the CPU one. The next call must abort on that, so "returned" is printed only if the check
    // let it pass.
    view->buffer = vk;
    vk->iface.init_tensor(vk, view);
    printf("returned\n");
    return 0;
}

VK_CHILD_MAIN();

namespace {

// One run of a child and what it must print. It stays a plain aggregate so that the tables can use
// nested braces, and fields left out at the end take their defaults. The texts and environment
// values are borrowed pointers that must live until the run is over.
struct row {
    const char* what;
    std::vector<std::pair<std::string, const char*>> env;
    std::vector<const char*> out;  // substrings expected on standard output
    std::vector<const char*> err;  // substrings expected on standard error
    const char* not_out = nullptr;
};

// Starts a new process for each row, so a switch or a device record from one row cannot reach the
// next. The checks are EXPECT, so one failing row does not hide the others, and each message
// begins with the row's own label.
void check_rows(const char* child, const std::vector<row>& rows) {
    for (const row& r : rows) {
        auto res = run_child(child, r.env);
        EXPECT_EQ(res.exit_code, 0) << r.what << "\n" << res.out << res.err;
        for (const char* s : r.out) EXPECT_NE(res.out.find(s), std::string::npos) << r.what << ": " << s << "\n" << res.out;
        for (const char* s : r.err) EXPECT_NE(res.err.find(s), std::string::npos) << r.what << ": " << s << "\n" << res.err;
        // Null means that the row forbids nothing. The forbidden text is looked for on standard
        // output only.
        if (r.not_out) {
            EXPECT_EQ(res.out.find(r.not_out), std::string::npos) << r.what << "\n" << res.out;
        }
    }
}

TEST(VkDeviceList, Switches) {
    // "0" followed by sixteen times ",0" makes 17 entries, one more than the 16 devices the row
    // expects to be kept.
    std::string seventeen = "0";
    for (int i = 0; i < 16; i++) seventeen += ",0";
    // The row keeps only the pointer from c_str(), so the string has to outlive the call to
    // check_rows.
    static std::string s17 = seventeen;
    // Some rows fix the parsing rules by example. "7x" gives 7 and "abc" gives 0, as atoi does.
    // "0,x,1" gives one device: the entry before the x counts, and index 1, an error when it
    // stands alone, raises none here. The newline in "count=1\n" keeps 16 from matching.
    check_rows("device_list",
               {
                   {"default: lavapipe is a CPU device", {{"OVRA_VK_VISIBLE_DEVICES", nullptr}}, {"count=0\ncount=0"}, {}},
                   {"0", {{"OVRA_VK_VISIBLE_DEVICES", "0"}},
                    {"count=1", "dev Vulkan0|llvmpipe", "type=1|fifth=1|id=null|min_batch=32"}, {}},
                   {"offload batch as atoi", {{"OVRA_VK_VISIBLE_DEVICES", "0"}, {"OVRA_OP_OFFLOAD_MIN_BATCH", "abc"}},
                    {"min_batch=0"}, {}},
                   {"offload batch 7", {{"OVRA_VK_VISIBLE_DEVICES", "0"}, {"OVRA_OP_OFFLOAD_MIN_BATCH", "7x"}},
                    {"min_batch=7"}, {}},
                   {"0,0", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}}, {"count=2", "dev Vulkan1|llvmpipe"}, {}},
                   {"1: the same failure twice", {{"OVRA_VK_VISIBLE_DEVICES", "1"}}, {"reg=null\nreg=null"},
                    {"Invalid device index 1 in OVRA_VK_VISIBLE_DEVICES."}},
                   {"0,x,1", {{"OVRA_VK_VISIBLE_DEVICES", "0,x,1"}}, {"count=1\n"}, {}},
                   {"empty", {{"OVRA_VK_VISIBLE_DEVICES", ""}}, {"count=0"}, {}, "No devices found"},
                   {"17 indices", {{"OVRA_VK_VISIBLE_DEVICES", s17.c_str()}}, {"count=16"}, {"dropped the entries 0"}},
                   {"bad logger frequency", {{"OVRA_VK_VISIBLE_DEVICES", "0"}, {"OVRA_VK_PERF_LOGGER_FREQUENCY", "abc"}},
                    {"reg=null\nreg=null"}, {}},
               });
}

TEST(VkDeviceList, RegistryShowsVulkan0) {
    // The last two rows have empty lists of expected text, so they check the exit code and that
    // Vulkan0 is absent.
    check_rows("registry_devices", {
                                       {"visible", {{"OVRA_VK_VISIBLE_DEVICES", "0"}}, {"dev Vulkan0"}, {}},
                                       {"default", {{"OVRA_VK_VISIBLE_DEVICES", nullptr}}, {}, {}, "Vulkan0"},
                                       {"disabled", {{"OVRA_DISABLE_VULKAN", "1"}}, {}, {}, "Vulkan0"},
                                   });
}

// No Vulkan instance: here no driver; under wine, no display (wine's Vulkan then fails instance
// creation). The backend says why, once, and the graphs run on the CPU.
TEST(VkDeviceList, NoInstanceFallsBackToTheCpu) {
#ifdef _WIN32
    // wine takes the display from the environment it started with, not from a child's block: the
    // Windows pass runs this test once more without one (VELOTUNE_VK_NO_DISPLAY set). With a
    // display, wine's Vulkan must offer the device.
    const std::vector<std::pair<std::string, const char*>> env = {};
    // With a display the test takes the opposite expectation and returns. The fallback checks
    // below therefore run on Windows only in the pass that sets this variable.
    if (getenv("VELOTUNE_VK_NO_DISPLAY") == nullptr) {
        auto res = run_child("no_instance", {{"OVRA_VK_VISIBLE_DEVICES", "0"}});
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        EXPECT_NE(res.out.find("best=Vulkan0"), std::string::npos) << res.out << res.err;
        return;
    }
#else
    // The loader knows the driver list under a newer and an older variable name. Both point to a
    // path that does not exist, so no installed driver is picked up under either.
    const std::vector<std::pair<std::string, const char*>> env = {{"VK_DRIVER_FILES", "/nonexistent/icd.json"},
                                                                  {"VK_ICD_FILENAMES", "/nonexistent/icd.json"}};
#endif
    auto res = run_child("no_instance", env);
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("reg=null"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("best=CPU"), std::string::npos) << res.out;
    // Stricter than looking for a device name: the word may not occur anywhere on standard output,
    // neither in the device lines nor in the name of the best backend.
    EXPECT_EQ(res.out.find("Vulkan"), std::string::npos) << res.out;
    // Here vk::createInstance fails; under wine without a display the loader reports Vulkan 1.0 only.
    const std::string said = "ovra_vulkan: no Vulkan instance (";
    // The text stops at the opening parenthesis because the reason inside differs between
    // platforms. The position serves twice: the ending is searched from it, and a second message
    // from one past it. The ASSERT must come between, as npos + 1 would wrap to 0 and search from
    // the start.
    const size_t at = res.err.find(said);
    ASSERT_NE(at, std::string::npos) << res.err;
    EXPECT_NE(res.err.find("): running without the Vulkan backend\n", at), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find(said, at + 1), std::string::npos) << "said twice:\n" << res.err;
}

TEST(VkDeviceRecord, Switches) {
    // Each row sets only the switches it is about, so device 0 must already be visible to the
    // child, or it exits with 3. Where two switches meet, the row shows which wins: disabling mmvq
    // beats forcing it, and a block size of 99999999999999 is cut to the allocation limit of
    // 1000000.
    check_rows("record",
               {
                   {"defaults", {}, {"max_nodes=100 mmvq=0", "async=1", "get_async=1 set_async=1 cpy_async=1"}, {}},
                   {"0 nodes read as 1", {{"OVRA_VK_MAX_NODES_PER_SUBMIT", "0"}}, {"max_nodes=1 "}, {}},
                   {"mmvq off wins", {{"OVRA_VK_DISABLE_MMVQ", "1"}, {"OVRA_VK_FORCE_MMVQ", "1"}}, {"mmvq=-1"}, {}},
                   {"fp16 off", {{"OVRA_VK_DISABLE_F16", "1"}}, {"fp16=0"}, {}},
                   {"no async get", {{"OVRA_VK_DISABLE_ASYNC", "1"}}, {"async=0", "get_async=0 set_async=1 cpy_async=1"}, {}},
                   {"block lowered to the allocation limit",
                    {{"OVRA_VK_SUBALLOCATION_BLOCK_SIZE", "99999999999999"}, {"OVRA_VK_FORCE_MAX_ALLOCATION_SIZE", "1000000"}},
                    {"block=1000000 maxalloc=1000000"}, {}},
                   // lavapipe has one memory type, with every flag: each placement finds it.
                   {"host memory preferred", {{"OVRA_VK_PREFER_HOST_MEMORY", "1"}}, {"flags=15"}, {}},
                   {"no host-visible vidmem", {{"OVRA_VK_DISABLE_HOST_VISIBLE_VIDMEM", "1"}}, {"flags=15"}, {}},
                   {"sysmem fallback", {{"OVRA_VK_ALLOW_SYSMEM_FALLBACK", "1"}}, {"flags=15"}, {}},
                   {"memory priority", {{"OVRA_VK_ENABLE_MEMORY_PRIORITY", "1"}}, {"flags=15"}, {}},
                   {"graphics queue allowed", {{"OVRA_VK_ALLOW_GRAPHICS_QUEUE", "1"}}, {"single=1"}, {}},
                   {"bad node count named", {{"OVRA_VK_MAX_NODES_PER_SUBMIT", "lots"}}, {"no buffer type"},
                    {"OVRA_VK_MAX_NODES_PER_SUBMIT"}},
                   {"bad buffer size named", {{"OVRA_VK_FORCE_MAX_BUFFER_SIZE", "x"}}, {"no buffer type"},
                    {"OVRA_VK_FORCE_MAX_BUFFER_SIZE"}},
               });
}

TEST(VkDeviceRecord, OneRecordPerIndex) {
    check_rows("two_records", {{"0,0", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}},
                                {"same=1 other=1 samephys=1", "own=1 other=0 cpu=0 host=0", "index 2: Invalid Vulkan device index"},
                                {}}});
}

TEST(VkTransfers, CrossDeviceCopyUnderLoad) {
    check_rows("cross_device_copy", {{"0,0", {{"OVRA_VK_VISIBLE_DEVICES", "0,0"}}, {"equal=1"}, {}}});
}

TEST(VkBuffers, MaxBufferSize) {
    check_rows("buffer_limits", {{"limit 4096",
                                  {{"OVRA_VK_FORCE_MAX_BUFFER_SIZE", "4096"}},
                                  {"at_limit=1", "above_limit=0"},
                                  {"ovra_vulkan: Device memory allocation of size 4097 failed.",
                                   "ovra_vulkan: Requested buffer size exceeds device buffer size limit"}}});
}

// These runs are checked by hand because check_rows cannot express them: one needs text to be
// absent from standard error, the other must end by a signal rather than with exit code 0.
TEST(VkBuffers, MemoryLoggerAndForeignView) {
    auto r = run_child("memory_logger", {{"OVRA_VK_MEMORY_LOGGER", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("ovra_vulkan memory: ovra_backend_vk_buffer_type_alloc_buffer(4096)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ovra_vulkan memory: ovra_backend_vk_buffer_free_buffer()\n"), std::string::npos) << r.err;
    // The same case without the switch: the logger must be silent unless asked for.
    auto quiet = run_child("memory_logger");
    EXPECT_EQ(quiet.err.find("ovra_vulkan memory:"), std::string::npos) << quiet.err;
    auto v = run_child("foreign_view");
    // The abort has to come from one particular assertion, so its expression is matched as text.
    // Rewording that condition in the backend means changing the string below too.
    EXPECT_EQ(v.signal, SIGABRT) << v.out << v.err;
    EXPECT_NE(v.err.find("tensor->view_src->buffer->buft == buffer->buft"), std::string::npos) << v.err;
}

// The test wrapper enables the validation layer; the layer opens its log
// file when it loads, so a missing file means the tests run unchecked.
TEST(VkValidation, LayerIsLoaded) {
    // Checked with ASSERT because the value is turned into a std::string below, which a null
    // pointer must not reach.
    const char* dir = getenv("VELOTUNE_VK_LOG_DIR");
    ASSERT_NE(dir, nullptr) << "not run through tests/vk/run-vk-test.sh";
    // Has to come before the log is opened: asking for the registry creates the Vulkan instance,
    // and layers load with the instance.
    ASSERT_NE(ovra_backend_vk_reg(), nullptr);
    std::ifstream log(std::string(dir) + "/main.log");
    EXPECT_TRUE(log.good()) << "VK_LAYER_KHRONOS_validation did not load (package vulkan-validationlayers)";
}

#if OVRA_VK_CURRENT_HEADERS
// This lavapipe offers cooperative matrices 2 with some of their features: the
// feature structure reads back and the flexible-dimension modes list.
TEST(VkProbing, Coopmat2FeaturesAndFlexibleModesOnTheDevice) {
    // Also fills vk_instance, whose handle and device indices are used below.
    ASSERT_NE(ovra_backend_vk_reg(), nullptr);
    const std::vector<VkPhysicalDevice> pds = ovra_vk_enumerate_physical_devices();
    ASSERT_FALSE(pds.empty());
    // The backend's index 0 is not necessarily the first physical device, so the position is
    // looked up in the instance's own index list.
    VkPhysicalDevice pd = pds[vk_instance.device_indices[0]];
    uint32_t n = 0;
    // The usual two calls: the first, with a null array, only gives the count, and the second
    // fills a vector of that size.
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> ext(n);
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, ext.data());
    bool has = false;
    for (const VkExtensionProperties& e : ext) has = has || strcmp(e.extensionName, VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME) == 0;
    SKIP_ON_WINE_IF(!has, "no cooperative matrices 2");
    // Reached when the skip above did not apply. A missing extension is then a failure, so the
    // probing cannot go untested unnoticed.
    ASSERT_TRUE(has) << "the test device lacks " VK_NV_COOPERATIVE_MATRIX_2_EXTENSION_NAME;
    // Zeroed first, so a flag reads as true only if the driver wrote it. The structure is filled
    // through the pNext chain, which recognises it by sType, so both sType fields must be set
    // before the query.
    VkPhysicalDeviceCooperativeMatrix2FeaturesNV cm2 = {};
    cm2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COOPERATIVE_MATRIX_2_FEATURES_NV;
    VkPhysicalDeviceFeatures2 f = {};
    f.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f.pNext = &cm2;
    vkGetPhysicalDeviceFeatures2(pd, &f);
    // One feature out of seven is enough here: this proves that the query reached the structure,
    // not that the device supports everything.
    EXPECT_TRUE(cm2.cooperativeMatrixWorkgroupScope || cm2.cooperativeMatrixFlexibleDimensions ||
                cm2.cooperativeMatrixReductions || cm2.cooperativeMatrixConversions ||
                cm2.cooperativeMatrixPerElementOperations || cm2.cooperativeMatrixTensorAddressing ||
                cm2.cooperativeMatrixBlockLoads);
    const std::vector<vk_coopmat2_mode> modes = ovra_vk_coopmat2_flexible_modes(vk_instance.instance, pd);
    ASSERT_FALSE(modes.empty());
    for (const vk_coopmat2_mode& m : modes) {
        // A zero in any one of the three factors makes the product zero, so one check covers them
        // all.
        EXPECT_GT(m.m * m.n * m.k, 0u);
        // Workgroup-scope modes name their workgroup size.
        if (m.scope == VK_SCOPE_WORKGROUP_KHR) {
            EXPECT_GT(m.invocations, 0u);
        }
    }
    // The record's cooperative matrices 2 follow the rule: on only with all seven features.
    const bool all = cm2.cooperativeMatrixWorkgroupScope && cm2.cooperativeMatrixFlexibleDimensions &&
                     cm2.cooperativeMatrixReductions && cm2.cooperativeMatrixConversions &&
                     cm2.cooperativeMatrixPerElementOperations && cm2.cooperativeMatrixTensorAddressing &&
                     cm2.cooperativeMatrixBlockLoads;
    // The rule is tested in one direction only. If the device reports all seven features, nothing
    // is asserted about the record.
    if (!all) {
        EXPECT_FALSE(ovra_vk_get_device(0)->coopmat2);
    }
}
#endif

// ---- in-process cases on Vulkan0 ----

class VkOnDevice : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(ovra_backend_vk_reg(), nullptr);
        ASSERT_GE(ovra_backend_reg_dev_count(ovra_backend_vk_reg()), 1u);
    }
    // googletest builds a new fixture for each test, but the record behind index 0 is shared
    // within the process. State left on it, such as counters, carries over from one test to the
    // next.
    vk_device dev = ovra_vk_get_device(0);
};

TEST_F(VkOnDevice, EmptyBufferTouchesNothing) {
    // Taken as a starting value because earlier tests on the same record may already have moved
    // the counter. Making and dropping the empty buffer must leave it alone, while the 64-byte
    // buffer's whole life adds exactly one.
    const uint64_t gen = dev->buffer_generation.load();
    vk_buffer b = ovra_vk_create_buffer_device(dev, 0);
    EXPECT_EQ(b->handle, (VkBuffer)VK_NULL_HANDLE);
    b.reset();
    EXPECT_EQ(dev->buffer_generation.load(), gen);
    vk_buffer c = ovra_vk_create_buffer_device(dev, 64);
    c.reset();
    EXPECT_EQ(dev->buffer_generation.load(), gen + 1);
}

// Every road, against a host copy, with the bytes around each range unchanged.
TEST_F(VkOnDevice, TransfersMatchHostCopies) {
    const size_t n = 4096;
    // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> ref(n), src(n), out(n);
    for (auto& x : ref) x = (uint8_t)rng();
    for (auto& x : src) x = (uint8_t)rng();
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags HVC = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    for (bool direct : {true, false}) {
        vk_buffer b = ovra_vk_create_buffer(dev, n, {direct ? HVC : DL});
        // The test device's single memory type has every flag, so even a buffer asked for as
        // device-local comes back host-visible. Clearing the bit in the buffer's record, not in
        // the memory, makes the transfer code treat it as unmappable.
        if (!direct) b->memory_property_flags &= ~VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;  // take the staging road
        std::vector<uint8_t> want = ref;
        ovra_vk_buffer_write(b, 0, ref.data(), n);
        ovra_vk_buffer_write(b, 100, src.data(), 33);
        memcpy(want.data() + 100, src.data(), 33);
        // 2-D: 5 rows of 7 bytes, source pitch 11, destination pitch 13.
        ovra_vk_buffer_write_2d(b, 1000, src.data(), 11, 13, 7, 5);
        for (int r = 0; r < 5; r++) memcpy(want.data() + 1000 + r * 13, src.data() + r * 11, 7);
        // Covers bytes 2001 to 2007: three bytes before the 4-byte boundary at 2004, then one
        // whole word. Vulkan's fill command accepts only offsets and sizes that are multiples of
        // 4, so the ragged part needs its own handling. All four bytes of the value are equal, so
        // a plain memset gives the same result.
        ovra_vk_buffer_memset(b, 2001, 0x77777777u, 7);
        memset(want.data() + 2001, 0x77, 7);
        ovra_vk_buffer_memset(b, 2100, 0x11111111u, 6 + 2);  // 4-aligned start
        memset(want.data() + 2100, 0x11, 8);
        // A single byte in the middle of the word 2200 to 2203, so the range contains no whole
        // word at all.
        ovra_vk_buffer_memset(b, 2202, 0x22222222u, 1);
        memset(want.data() + 2202, 0x22, 1);
        // Source and destination are the same buffer, which is allowed because the ranges 0 to 63
        // and 3000 to 3063 do not overlap.
        ovra_vk_buffer_copy(b, 3000, b, 0, 64);
        memcpy(want.data() + 3000, want.data(), 64);
        ovra_vk_buffer_read(b, 0, out.data(), n);
        EXPECT_EQ(out, want) << (direct ? "direct" : "staging");
        // The host rows are 9 bytes apart but only 7 are read, so the 0xee filling shows whether
        // the 2 bytes between rows were left alone.
        std::vector<uint8_t> rows(5 * 9, 0xee), want_rows(5 * 9, 0xee);
        ovra_vk_buffer_read_2d(b, 1000, rows.data(), 13, 9, 7, 5);
        for (int r = 0; r < 5; r++) memcpy(want_rows.data() + r * 9, want.data() + 1000 + r * 13, 7);
        EXPECT_EQ(rows, want_rows) << (direct ? "direct" : "staging");
    }
}

// The memory sets are tried in order; what a failure reports depends on the last set.
TEST_F(VkOnDevice, AllocationFailureNamesTheCause) {
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags none = VK_MEMORY_PROPERTY_PROTECTED_BIT;  // no memory type of this device
    // Turns the outcome into text, either the exception's message or "created", so that success
    // and failure are compared in the same way. A buffer that was made is dropped at once.
    auto error = [&](std::vector<VkMemoryPropertyFlags> sets) -> std::string {
        try {
            ovra_vk_create_buffer(dev, 4096, sets);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "created";
    };
    int asked = 0;
    // While installed, the hook makes each allocation it is asked about fail. It is global and
    // holds a reference to a local counter, so it must be cleared before the test returns. The
    // checks in between are EXPECT, which do not leave the function early.
    ovra_vk_test_allocate_hook = [&](uint32_t) {
        asked++;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    };
    // The device-local allocation fails and no type matches the last set.
    EXPECT_NE(error({DL, none}).find("No suitable memory type found"), std::string::npos);
    // Proves that the hook was reached, so the message above followed a forced failure and not a
    // skipped allocation.
    EXPECT_GT(asked, 0);
    // The last set's own allocation fails: its error travels on.
    EXPECT_NE(error({none, DL}).find("vk::Device::allocateMemory"), std::string::npos);
    ovra_vk_test_allocate_hook = nullptr;
    // Without the hook the same sets show the real device: an unmatched set alone fails, but
    // followed by a matching one it is merely passed over.
    EXPECT_NE(error({none}).find("No suitable memory type found"), std::string::npos);
    EXPECT_EQ(error({none, DL}), "created");
}

TEST_F(VkOnDevice, BackendBufferSlots) {
    ovra_backend_buffer_type_t buft = &dev->buffer_type;
    EXPECT_STREQ(ovra_backend_buft_name(buft), "Vulkan0");
    ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(buft, 1024);
    ASSERT_NE(buf, nullptr);
    // The base is a fixed number, not mapped memory, and must not be dereferenced. Tensor
    // addresses only carry an offset from it: 64 bytes in gives 0x1040, and 512 gives 0x1200.
    EXPECT_EQ(ovra_backend_buffer_get_base(buf), (void*)0x1000);

    ovra_init_params params = {16 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 16);
    ovra_tensor* b = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 16);
    ovra_tensor* empty = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 0);
    ovra_tensor* host = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 16);
    ASSERT_EQ(ovra_backend_tensor_alloc(buf, a, (char*)ovra_backend_buffer_get_base(buf) + 64), OVRA_EXIT_SUCCESS);
    ASSERT_EQ(ovra_backend_tensor_alloc(buf, b, (char*)ovra_backend_buffer_get_base(buf) + 512), OVRA_EXIT_SUCCESS);
    ASSERT_EQ(ovra_backend_tensor_alloc(buf, empty, (char*)ovra_backend_buffer_get_base(buf) + 900), OVRA_EXIT_SUCCESS);
    ovra_backend_buffer_t cpu = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 64);
    ASSERT_EQ(ovra_backend_tensor_alloc(cpu, host, ovra_backend_buffer_get_base(cpu)), OVRA_EXIT_SUCCESS);

    std::vector<float> x(16), y(16, 0);
    // The values run from 1 to 16 with no zero among them, so copied data can be told from the
    // cleared tensor further down.
    std::iota(x.begin(), x.end(), 1.0f);
    ovra_backend_tensor_set(a, x.data(), 0, sizeof(float) * 16);
    EXPECT_TRUE(buf->iface.cpy_tensor(buf, a, b));
    ovra_backend_tensor_get(b, y.data(), 0, sizeof(float) * 16);
    EXPECT_EQ(x, y);
    EXPECT_FALSE(buf->iface.cpy_tensor(buf, host, b));  // from a CPU buffer: the caller copies
    // An empty source counts as copied: there is nothing to move, so the caller need not fall back
    // to its own copy.
    EXPECT_TRUE(buf->iface.cpy_tensor(buf, empty, b));
    ovra_tensor* srcs[2] = {a, host};
    ovra_tensor* dsts[2] = {b, b};
    // Cleared first so that a partial batch is visible. The valid source comes first in the list,
    // and if it were copied before the foreign one is noticed, its values would show here.
    ovra_backend_tensor_memset(b, 0, 0, sizeof(float) * 16);
    EXPECT_FALSE(buf->iface.cpy_tensors(buf, srcs, dsts, 2));  // one foreign source: nothing copied
    ovra_backend_tensor_get(b, y.data(), 0, sizeof(float) * 16);
    EXPECT_EQ(y, std::vector<float>(16, 0.0f));
    ovra_backend_buffer_free(cpu);
    ovra_backend_buffer_free(buf);
    ovra_free(ctx);
}

// A function of its own so that EXPECT_DEATH can run it as one statement. The last call is meant
// to end the process, so nothing is released after it.
void set_batch_with_foreign_tensor(vk_device& dev) {
    ovra_backend_buffer_t buf = ovra_backend_buft_alloc_buffer(&dev->buffer_type, 256);
    ovra_init_params params = {4 * ovra_tensor_overhead(), nullptr, true};
    ovra_context* ctx = ovra_init(params);
    ovra_tensor* a = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    ovra_tensor* host = ovra_new_tensor_1d(ctx, OVRA_TYPE_F32, 4);
    ovra_set_name(host, "foreign");
    ovra_backend_tensor_alloc(buf, a, (char*)ovra_backend_buffer_get_base(buf));
    ovra_backend_buffer_t cpu = ovra_backend_buft_alloc_buffer(ovra_backend_cpu_buffer_type(), 64);
    ovra_backend_tensor_alloc(cpu, host, ovra_backend_buffer_get_base(cpu));
    float data[4] = {};
    // The valid tensor comes first, so the check has to look past the first entry. Each size is 16
    // bytes, four floats.
    ovra_tensor* ts[2] = {a, host};
    const void* ds[2] = {data, data};
    size_t offs[2] = {0, 0}, sizes[2] = {16, 16};
    buf->iface.set_tensors(buf, ts, ds, offs, sizes, 2);
}

TEST_F(VkOnDevice, BatchWithForeignTensorStops) {
    // The statement runs in a child process, so this one keeps its device. The test fails if the
    // call returns or if the message does not name the tensor.
    EXPECT_DEATH(set_batch_with_foreign_tensor(dev), "tensor 'foreign' of a batch is not in a Vulkan buffer");
}

TEST_F(VkOnDevice, SynchronizeWithNothingPendingSubmitsNothing) {
    ovra_backend_t backend = ovra_backend_dev_init(ovra_backend_reg_dev_get(ovra_backend_vk_reg(), 0), nullptr);
    ASSERT_NE(backend, nullptr);
    int submits = 0;
    // Installed only after the backend exists, so work submitted while it starts is not counted.
    // The hook refers to a local counter and is cleared below before that goes out of scope.
    ovra_vk_test_submit_hook = [&] { submits++; };
    ovra_backend_synchronize(backend);
    EXPECT_EQ(submits, 0);
    ovra_vk_test_submit_hook = nullptr;
    ovra_backend_free(backend);
}

}  // namespace
