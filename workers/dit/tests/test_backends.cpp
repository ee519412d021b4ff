// Backend set-up of the audio worker: device choice, the shared pair and its
// release, schedulers, thread counts and the folding of repeated log lines.
// This program's own operator new can be made to fail, as memory running out
// does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends.h"
#include "failing-new.h"
#include "ovra-cpu.h"

TEST(Backends, ThreadCountIsHalfTheHardwareThreads) {
    EXPECT_EQ(backend_thread_count(16), 8);
    EXPECT_EQ(backend_thread_count(15), 7);
    EXPECT_EQ(backend_thread_count(1), 1);
    EXPECT_EQ(backend_thread_count(0), 1);
}

TEST(Backends, RepeatedLibraryLinesAreFolded) {
    const std::string long_line = std::string(300, 'x') + "\n";
    testing::internal::CaptureStderr();
    for (const char* line : {"one\n", "same\n", "same\n", "same\n", "two\n", "pair\n", "pair\n", "three\n"})
        dedup_log_callback(OVRA_LOG_LEVEL_INFO, line, nullptr);
    // Stored truncated, so never equal to what is stored.
    dedup_log_callback(OVRA_LOG_LEVEL_INFO, long_line.c_str(), nullptr);
    dedup_log_callback(OVRA_LOG_LEVEL_INFO, long_line.c_str(), nullptr);
    dedup_log_callback(OVRA_LOG_LEVEL_INFO, "end\n", nullptr);
    dedup_log_callback(OVRA_LOG_LEVEL_INFO, "end\n", nullptr);  // pending at the end: no summary
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "one\nsame\n[Dedup] Previous line repeated 3 times total\ntwo\npair\n"
              "[Dedup] Previous line repeated 2 times total\nthree\n" +
                  long_line + long_line + "end\n");
}

TEST(Backends, SharedCpuPairIsMadeOnceAndFreedOnce) {
    testing::internal::CaptureStderr();
    BackendPair first = acquire_backends("DiT");
    BackendPair second = acquire_backends("AudioDecoder");
    const std::string err = testing::internal::GetCapturedStderr();

    const int threads = backend_thread_count(ovra_cpu_count());
    EXPECT_NE(err.find("[Load] DiT backend: CPU (CPU threads: " + std::to_string(threads) + ")\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("[Load] AudioDecoder backend: CPU (shared)\n"), std::string::npos) << err;
    ASSERT_NE(first.main, nullptr);
    EXPECT_EQ(first.main, first.cpu);
    EXPECT_FALSE(first.is_gpu);
    EXPECT_EQ(second.main, first.main);
    EXPECT_EQ(second.cpu, first.cpu);

    ovra_backend_sched_t sched = first.new_scheduler(4096);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(ovra_backend_sched_get_buffer_type(sched, first.main), ovra_backend_get_default_buffer_type(first.main));
    ovra_backend_sched_free(sched);

    release_backends();
    release_backends();
    release_backends();  // past zero: nothing
    // A later acquisition builds a new pair.
    testing::internal::CaptureStderr();
    BackendPair again = acquire_backends("DiT");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(CPU threads: "), std::string::npos);
    EXPECT_NE(again.main, nullptr);
    release_backends();
}

TEST(Backends, NamedDeviceIsMatchedWithoutRegardToCase) {
    selected_device = std::string("cPu");
    testing::internal::CaptureStderr();
    BackendPair pair = acquire_backends("DiT");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Load] DiT backend: CPU (CPU threads: "), std::string::npos);
    EXPECT_EQ(pair.main, pair.cpu);
    release_backends();
    selected_device.reset();
}

TEST(BackendsDeath, UnknownNamedDeviceHasNoBackend) {
    EXPECT_EXIT(
        {
            selected_device = std::string("no-such-device");
            acquire_backends("DiT");
        },
        testing::ExitedWithCode(1), "\\[Load\\] FATAL: no backend available\n");
}

namespace {

// A registry entry with devices of chosen types whose backends are plain records.
struct FakeDevice {
    std::string name;
    ovra_backend_device_type type;
    ovra_backend_device dev = {};
    ovra_backend backend = {};
    FakeDevice(std::string n, ovra_backend_device_type t) : name(std::move(n)), type(t) {
        dev.iface.get_name = [](ovra_backend_dev_t d) { return static_cast<FakeDevice*>(d->context)->name.c_str(); };
        dev.iface.get_type = [](ovra_backend_dev_t d) { return static_cast<FakeDevice*>(d->context)->type; };
        dev.iface.init_backend = [](ovra_backend_dev_t d, const char*) {
            return &static_cast<FakeDevice*>(d->context)->backend;
        };
        dev.context = this;
        backend.device = &dev;
    }
};

struct FakeRegistry {
    std::vector<ovra_backend_dev_t> devs;
    ovra_backend_reg reg = {};
    FakeRegistry() {
        reg.api_version = OVRA_BACKEND_API_VERSION;
        reg.iface.get_name = [](ovra_backend_reg_t) { return "Fake"; };
        reg.iface.get_device_count = [](ovra_backend_reg_t r) { return static_cast<FakeRegistry*>(r->context)->devs.size(); };
        reg.iface.get_device = [](ovra_backend_reg_t r, size_t i) { return static_cast<FakeRegistry*>(r->context)->devs[i]; };
        reg.context = this;
    }
};

}  // namespace

// In child processes: registering devices changes the process-wide registry.
TEST(BackendsDeath, BestDeviceIsDiscreteThenIntegratedThenCpu) {
    EXPECT_EXIT(
        {
            ovra_backend_t b = ovra_backend_init_best();
            const bool cpu = b && strcmp(ovra_backend_name(b), "CPU") == 0;
            ovra_backend_free(b);
            exit(cpu ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            static FakeDevice igpu("Fake_iGPU", OVRA_BACKEND_DEVICE_TYPE_IGPU);
            static FakeDevice gpu("Fake_GPU", OVRA_BACKEND_DEVICE_TYPE_GPU);
            static FakeRegistry reg;
            reg.devs.push_back(&igpu.dev);
            reg.devs.push_back(&gpu.dev);
            ovra_backend_register(&reg.reg);
            const bool discrete = ovra_backend_init_best() == &gpu.backend;
            const bool by_name = ovra_backend_init_by_name("fake_igpu", nullptr) == &igpu.backend &&
                                 ovra_backend_init_by_name("Fake", nullptr) == nullptr;
            exit(discrete && by_name ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            static FakeDevice igpu("Fake_iGPU", OVRA_BACKEND_DEVICE_TYPE_IGPU);
            static FakeRegistry reg;
            reg.devs.push_back(&igpu.dev);
            ovra_backend_register(&reg.reg);
            exit(ovra_backend_init_best() == &igpu.backend ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// A device whose backend cannot be made is no backend, unless it is the CPU,
// whose backend fails only when memory runs out: then the line says so.
TEST(BackendsDeath, ACpuBackendWithoutMemoryNamesTheShortage) {
    // What the process makes once, at its first backend, is made before
    // memory runs out.
    const auto warm_up = [] {
        acquire_backends("DiT");
        release_backends();
    };
    // The last line; the library's lines at start-up come before it.
    const std::string no_memory = "\\[Load\\] FATAL: out of memory while starting the CPU backend\n$";
    // Named in either case, or chosen as the best device (here the CPU); its
    // first allocation failing, or its second.
    for (const char* name : {"CPU", "cpu", ""}) {
        for (long nth : {1, 2}) {
            EXPECT_EXIT(
                {
                    warm_up();
                    if (*name) selected_device = std::string(name);
                    failing_new::fail_nth(nth);
                    acquire_backends("DiT");
                },
                testing::ExitedWithCode(1), no_memory)
                << (*name ? name : "the best device") << ", allocation " << nth;
        }
    }
    // A GPU whose backend cannot be made keeps the plain line, named or chosen.
    for (const bool named : {false, true}) {
        EXPECT_EXIT(
            {
                static FakeDevice gpu("Fake_GPU", OVRA_BACKEND_DEVICE_TYPE_GPU);
                gpu.dev.iface.init_backend = [](ovra_backend_dev_t, const char*) -> ovra_backend_t { return nullptr; };
                static FakeRegistry reg;
                reg.devs.push_back(&gpu.dev);
                init_backends_once();
                ovra_backend_register(&reg.reg);
                if (named) selected_device = std::string("fake_gpu");
                acquire_backends("DiT");
            },
            testing::ExitedWithCode(1), "\\[Load\\] FATAL: no backend available\n$")
            << (named ? "named" : "chosen");
    }
}
