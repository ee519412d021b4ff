// The backend registry and the loading of backend libraries, with small test
// libraries built next to this test and copied under backend file names.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "failing-new.h"  // this program's operator new; one allocation fails on demand
#include "ovra-backend.h"
#include "ovra-platform.h"

#ifdef _WIN32
#include "host-process.h"  // the Windows headers
#endif

namespace fs = std::filesystem;

namespace {

// One string serves every capture here, because the callback keeps no object of its own, so two
// captures alive at once would mix or wipe each other's text.
std::string logged;
// Puts the level in front as a number, so that a single substring check covers both:
// "2:load_backend: loaded" is found only if that message came at level 2.
void capture(ovra_log_level level, const char* text, void*) {
    logged += std::to_string((int)level) + ":" + text;
}

struct LogCapture {
    LogCapture() {
        logged.clear();
        ovra_log_set(capture, nullptr);
    }
    // Installs a null callback and not the one that was set before, so a capture nested inside
    // another would end the outer one too.
    ~LogCapture() { ovra_log_set(nullptr, nullptr); }
    bool has(const std::string& s) const { return logged.find(s) != std::string::npos; }
};

// A backend library's file name: `stem` and the platform's suffix (.so, .dll).
std::string lib(const std::string& stem) { return stem + OVRA_TESTBE_SUFFIX; }

// A fresh directory holding copies of test libraries under the given names.
struct LibDir {
    std::string dir;
    // Each pair is a variant and a target name: {"a", lib("ovra-testbe-x10")} copies the library
    // testbe-a to ovra-testbe-x10 plus suffix. The suffix is not added to the target here, so
    // callers pass it in.
    explicit LibDir(std::vector<std::pair<std::string, std::string>> files) {
        std::string tmpl = testing::TempDir() + "ovra-testbe-XXXXXX";
        // mkdtemp writes the chosen name over the trailing X characters, hence the writable
        // buffer. A failure is only recorded, as a constructor cannot hold a fatal assertion,
        // which returns from the function.
        const char* made = mkdtemp(&tmpl[0]);
        EXPECT_NE(made, nullptr) << tmpl;
        dir = made ? made : tmpl;
        for (auto& [variant, name] : files) {
            fs::copy_file(fs::path(OVRA_TESTBE_DIR) / lib("testbe-" + variant), fs::path(dir) / name);
        }
    }
    // Windows keeps a loaded library's file, so a folder may stay behind there.
    ~LibDir() {
        // With an error code, remove_all reports a file it cannot delete instead of throwing out
        // of a destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    const char* c_str() const { return dir.c_str(); }
};

// Called once per folder entry; the empty string means no name was seen yet, so later names leave
// the first in place.
void collect_first(const char* name, void* first) {
    auto* s = static_cast<std::string*>(first);
    if (s->empty()) *s = name;
}

// ---- registry ----

TEST(Registry, FirstUseHonoursTheVulkanSwitch) {
    // In a child process, so that this is the registry's first use.
    EXPECT_EXIT(
        {
            setenv("OVRA_DISABLE_VULKAN", "1", 1);
            LogCapture cap;
            size_t n = ovra_backend_reg_count();
            bool ok = cap.has("1:Vulkan backend disabled by OVRA_DISABLE_VULKAN environment variable\n");
            // Without Vulkan only the CPU entry can be there.
            for (size_t i = 0; i < n; i++) ok = ok && strcmp(ovra_backend_reg_name(ovra_backend_reg_get(i)), "CPU") == 0;
            exit(ok && n <= 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Holds its own address in reg.context, and the callbacks, which capture nothing, find the object
// through it. A copy or move would therefore leave context pointing at the old object. The device
// list is read at call time, so it can be filled after construction.
struct FakeReg {
    std::string name;
    std::vector<ovra_backend_dev_t> devs;
    ovra_backend_reg reg = {};
    explicit FakeReg(std::string n) : name(std::move(n)) {
        reg.api_version = OVRA_BACKEND_API_VERSION;
        reg.iface.get_name = [](ovra_backend_reg_t r) { return static_cast<FakeReg*>(r->context)->name.c_str(); };
        reg.iface.get_device_count = [](ovra_backend_reg_t r) { return static_cast<FakeReg*>(r->context)->devs.size(); };
        reg.iface.get_device = [](ovra_backend_reg_t r, size_t i) { return static_cast<FakeReg*>(r->context)->devs[i]; };
        reg.context = this;
    }
};

// Works through context as FakeReg does. Only the name and type callbacks are set, so it serves
// lookups but no call that would start a backend on the device.
struct FakeDev {
    std::string name;
    ovra_backend_device_type type;
    ovra_backend_device dev = {};
    FakeDev(std::string n, ovra_backend_device_type t) : name(std::move(n)), type(t) {
        dev.iface.get_name = [](ovra_backend_dev_t d) { return static_cast<FakeDev*>(d->context)->name.c_str(); };
        dev.iface.get_type = [](ovra_backend_dev_t d) { return static_cast<FakeDev*>(d->context)->type; };
        dev.context = this;
    }
};

TEST(Registry, EntriesAndDevicesAreUnique) {
    // Static, because the registry hands out these very pointers and nothing here takes them out
    // again: later tests in the same process still walk over them.
    static FakeDev gpu0("Fake_GPU0", OVRA_BACKEND_DEVICE_TYPE_GPU), gpu1("Fake_GPU1", OVRA_BACKEND_DEVICE_TYPE_GPU),
        cpu("Fake_Cpu", OVRA_BACKEND_DEVICE_TYPE_CPU);
    static FakeReg first("FakeFirst"), second("FakeSecond");
    first.devs = {&gpu0.dev};
    second.devs = {&gpu0.dev, &gpu1.dev, &cpu.dev};  // gpu0 already listed under the first entry

    // Other entries may be present already, so the counts are relative. Four register calls add
    // two entries, as the repeat and the null add none, and the lists of one and three devices add
    // three, as gpu0 counts once.
    const size_t regs = ovra_backend_reg_count(), devs = ovra_backend_dev_count();
    ovra_backend_register(&first.reg);
    ovra_backend_register(&second.reg);
    ovra_backend_register(&second.reg);
    ovra_backend_register(nullptr);
    EXPECT_EQ(ovra_backend_reg_count(), regs + 2);
    EXPECT_EQ(ovra_backend_dev_count(), devs + 3);
    EXPECT_EQ(ovra_backend_dev_get(devs), &gpu0.dev);
    EXPECT_EQ(ovra_backend_dev_get(devs + 1), &gpu1.dev);

    EXPECT_EQ(ovra_backend_reg_by_name("fakesecond"), &second.reg);
    EXPECT_EQ(ovra_backend_reg_by_name("FAKEFIRST"), &first.reg);
    EXPECT_EQ(ovra_backend_reg_by_name("FakeFirst1"), nullptr);
    EXPECT_EQ(ovra_backend_reg_by_name("FakeFirs"), nullptr);
    EXPECT_EQ(ovra_backend_dev_by_name("fake_gpu1"), &gpu1.dev);
    EXPECT_EQ(ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_IGPU), nullptr);
    EXPECT_EQ(ovra_backend_init_by_type(OVRA_BACKEND_DEVICE_TYPE_IGPU, nullptr), nullptr);
    ovra_backend_dev_t first_cpu = ovra_backend_dev_by_type(OVRA_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(first_cpu, nullptr);  // found even though GPU devices come before it
    EXPECT_EQ(ovra_backend_dev_type(first_cpu), OVRA_BACKEND_DEVICE_TYPE_CPU);

    EXPECT_DEATH(ovra_backend_reg_get(ovra_backend_reg_count()), "OVRA_ASSERT\\(index < ovra_backend_reg_count\\(\\)\\)");
    EXPECT_DEATH(ovra_backend_dev_get(ovra_backend_dev_count()), "OVRA_ASSERT\\(index < ovra_backend_dev_count\\(\\)\\)");
}

// ---- loading ----

TEST(Loader, HighestScoreWins) {
    LibDir d({{"a", lib("ovra-testbe-x10")}, {"b", lib("ovra-testbe-x20")}, {"zero", lib("ovra-testbe-x0")}});
    LogCapture cap;
    const size_t devs = ovra_backend_dev_count();
    ovra_backend_reg_t reg = ovra_backend_load_best("testbe", false, d.c_str());
    ASSERT_NE(reg, nullptr);
    // Variant b was copied under the x20 name, so the registered name and the path in the log must
    // both point at that file, and the device count shows that the other two candidates added
    // nothing.
    EXPECT_STREQ(ovra_backend_reg_name(reg), "TESTBE_B");
    EXPECT_TRUE(cap.has("2:load_backend: loaded TESTBE_B backend from " + d.path(lib("ovra-testbe-x20")) + "\n"));
    EXPECT_EQ(ovra_backend_reg_by_name("testbe_b"), reg);
    EXPECT_EQ(ovra_backend_dev_count(), devs + 1);
    EXPECT_NE(ovra_backend_dev_by_name("TESTBE_B_DEV"), nullptr);
    // Loading the same library again registers nothing new.
    EXPECT_EQ(ovra_backend_load(d.path(lib("ovra-testbe-x20")).c_str()), reg);
    EXPECT_EQ(ovra_backend_dev_count(), devs + 1);
}

TEST(Loader, EqualScoresKeepTheFirstListed) {
    LibDir d({{"b", lib("ovra-testbe-p")}, {"c", lib("ovra-testbe-q")}});
    std::string first;  // in the order the loader lists the folder
    // Folder order depends on the file system, so the listing decides which of the two equally
    // scored variants is expected: b if the p file comes first, c otherwise.
    ASSERT_TRUE(ovra_plat_list_dir(d.c_str(), collect_first, &first));
    ovra_backend_reg_t reg = ovra_backend_load_best("testbe", true, d.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(ovra_backend_reg_name(reg), first == lib("ovra-testbe-p") ? "TESTBE_B" : "TESTBE_C");
}

TEST(Loader, PlainLibraryWhenNoVariantScores) {
    LibDir d({{"zero", lib("ovra-testbe-none")}, {"a", lib("ovra-testbe")}, {"b", lib("ovra-testbe-b") + ".1"}});
    LogCapture cap;
    ovra_backend_reg_t reg = ovra_backend_load_best("testbe", false, d.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(ovra_backend_reg_name(reg), "TESTBE_A");  // the numbered copy was not a candidate
}

TEST(Loader, VariantWithoutScoreIsSkipped) {
    LibDir d({{"noscore", lib("ovra-testbe-ns")}, {"b", lib("ovra-testbe-b") + ".1"}});
    {
        // A scope of its own ends this capture before the next one clears the shared string.
        LogCapture cap;
        EXPECT_EQ(ovra_backend_load_best("testbe", false, d.c_str()), nullptr);
        EXPECT_TRUE(cap.has("2:ovra_backend_load_best: failed to find ovra_backend_score in " +
                            d.path(lib("ovra-testbe-ns")) + "\n"));
    }
    LogCapture quiet;
    EXPECT_EQ(ovra_backend_load_best("testbe", true, d.c_str()), nullptr);
    EXPECT_EQ(logged, "");
}

TEST(Loader, AShortageWhileSearchingGivesNullWithoutAnException) {
    LibDir d({{"noscore", lib("ovra-testbe-ns")}, {"b", lib("ovra-testbe-b") + ".1"}});
    LogCapture quiet;
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until a run finishes without
    // reaching the one chosen. If the search makes five, runs 1 to 5 are hit and run 6 ends the
    // loop with failures at 5. The result is null in that last run too, as the folder holds
    // nothing loadable.
    for (long n = 1;; n++) {
        failing_new::fail_nth(n);
        bool thrown = false;
        ovra_backend_reg_t reg = nullptr;
        try {
            reg = ovra_backend_load_best("testbe", true, d.c_str());
        } catch (...) {
            thrown = true;
        }
        const bool hit = failing_new::failed();
        // Switched off before the checks, which allocate through the same operator new.
        failing_new::never();
        EXPECT_FALSE(thrown) << "allocation " << n;
        EXPECT_EQ(reg, nullptr) << "allocation " << n;
        if (!hit || thrown) break;
        failures++;
    }
    EXPECT_GT(failures, 2);  // the search's own names and those made for each folder entry
}

TEST(Loader, AShortageWhileLoadingEveryBackendLetsNoExceptionOut) {
    LogCapture quiet;
    // The searches by name come first and are the test above's: the sweep
    // covers what reading the variable adds to them.
    failing_new::allocations_of(ovra_backend_load_all);  // what a first use keeps
    const long searches = failing_new::allocations_of(ovra_backend_load_all);
    setenv("OVRA_BACKEND_PATH", lib("/nonexistent/ovra-testbe").c_str(), 1);
    // Counted with the variable set, and so higher than searches: with 40 and 46, the loop fails
    // allocations 41 to 46. The missing file keeps the runs alike, as none of them registers a
    // backend from it.
    const long all = failing_new::allocations_of(ovra_backend_load_all);
    int failures = 0;
    for (long n = searches + 1; n <= all; n++) {
        failing_new::fail_nth(n);
        bool thrown = false;
        try {
            ovra_backend_load_all();
        } catch (...) {
            thrown = true;
        }
        const bool hit = failing_new::failed();
        failing_new::never();
        EXPECT_FALSE(thrown) << "allocation " << n;
        if (!hit || thrown) break;
        failures++;
    }
    unsetenv("OVRA_BACKEND_PATH");
    EXPECT_GT(failures, 2);
}

TEST(Loader, BrokenLibrariesAreRefused) {
    struct Case {
        const char* variant;
        std::string message;
    } cases[] = {
        {"v2", ": incompatible API version (backend: 2, current: 3)\n"},
        {"noinit", "4:load_backend: failed to find ovra_backend_init in "},
        {"null", ": ovra_backend_init returned NULL\n"},
        {"zero", "2:load_backend: backend "},
    };
    for (const Case& k : cases) {
        // Each case has its own folder, so the shared file name stands for a new path every time.
        LibDir d(std::vector<std::pair<std::string, std::string>>{{k.variant, lib("ovra-testbe")}});
        const size_t regs = ovra_backend_reg_count();
        LogCapture cap;
        EXPECT_EQ(ovra_backend_load(d.path(lib("ovra-testbe")).c_str()), nullptr) << k.variant;
        EXPECT_TRUE(cap.has(k.message)) << logged;
        EXPECT_EQ(ovra_backend_reg_count(), regs);
    }
    LibDir d(std::vector<std::pair<std::string, std::string>>{{"v2", lib("ovra-testbe")}});
    LogCapture cap;
    ovra_backend_load_best("testbe", false, d.c_str());
    EXPECT_TRUE(cap.has("4:load_backend: failed to initialize backend from " + d.path(lib("ovra-testbe")) +
                        ": incompatible API version (backend: 2, current: 3)\n"));
}

TEST(Loader, NeverSearchesTheWorkingDirectory) {
    LibDir d({{"b", lib("ovra-testbe-x20")}, {"a", lib("ovra-testbe")}});
    const fs::path cwd = fs::current_path();
    fs::current_path(d.dir);
    LogCapture cap;
    // Not a fatal assertion, so that the working directory is restored below whatever the outcome;
    // the folder is also removed only after that.
    EXPECT_EQ(ovra_backend_load_best("testbe", false, nullptr), nullptr);
    fs::current_path(cwd);
    EXPECT_FALSE(cap.has("loaded"));
}

TEST(Loader, BackendPathNamingAMissingFile) {
    setenv("OVRA_BACKEND_PATH", lib("/nonexistent/ovra-testbe").c_str(), 1);
    LogCapture cap;
    ovra_backend_load_all();
    unsetenv("OVRA_BACKEND_PATH");
    EXPECT_TRUE(cap.has("4:load_backend: failed to load " + lib("/nonexistent/ovra-testbe") + ": ")) << logged;
}

// A library whose folder name lies outside the code page (Greek, CJK), the
// variable set through the system's own call on Windows: the loader gets the
// name whole, as the environment holds it.
TEST(Loader, BackendPathOutsideTheCodePage) {
    LibDir d({});
    const std::string sub = d.dir + "/\xce\xb2\xce\xb9\xce\xb2\xce\xbb\xce\xaf\xce\xb1-\xe6\xa8\xa1\xe5\x9d\x97";
    ASSERT_TRUE(fs::create_directories(fs::u8path(sub)));
    const std::string path = sub + "/" + lib("ovra-testbe");
    // u8path reads the bytes as UTF-8 on every platform; a plain path would go through the code
    // page on Windows.
    fs::copy_file(fs::path(OVRA_TESTBE_DIR) / lib("testbe-a"), fs::u8path(path));
#ifdef _WIN32
    auto widen = [](const std::string& s) { return fs::u8path(s).wstring(); };
    ASSERT_TRUE(SetEnvironmentVariableW(L"OVRA_BACKEND_PATH", widen(path).c_str()));
#else
    setenv("OVRA_BACKEND_PATH", path.c_str(), 1);
#endif
    LogCapture cap;
    ovra_backend_load_all();
#ifdef _WIN32
    SetEnvironmentVariableW(L"OVRA_BACKEND_PATH", nullptr);
#else
    unsetenv("OVRA_BACKEND_PATH");
#endif
    // The logged path must equal the UTF-8 bytes, so a name damaged on the way through the
    // environment would show here.
    EXPECT_TRUE(cap.has("2:load_backend: loaded TESTBE_A backend from " + path + "\n")) << logged;
}

}  // namespace
