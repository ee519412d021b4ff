// Helpers of the Vulkan tests: cases that need their own environment run in a
// child process of the test program, logging to a validation log of their own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vk_test {

struct child_result {
    int exit_code = -1;  // -1 when the child died of a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// A case that runs in a child process: prints its findings to standard
// output and returns the exit code.
inline std::map<std::string, std::function<int()>>& child_cases() {
    static std::map<std::string, std::function<int()>> cases;
    return cases;
}

struct child_case_registrar {
    child_case_registrar(const char* name, std::function<int()> f) { child_cases()[name] = std::move(f); }
};

#define VK_CHILD_CASE(name)                                                     \
    static int vk_child_##name();                                               \
    static vk_test::child_case_registrar vk_child_reg_##name(#name, vk_child_##name); \
    static int vk_child_##name()

// A child process started by run_child runs its case once every static
// object exists (as the test environment is set up) and exits.
class child_dispatch : public testing::Environment {
public:
    void SetUp() override {
        const char* name = getenv("VELOTUNE_VK_CHILD");
        if (name == nullptr) return;
        // Cases that destroy a failed instance unload the driver and the layer;
        // kept mapped, whatever they leak keeps its library name for the
        // sanitizer's suppressions.
        for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
            dlopen(lib, RTLD_NOW | RTLD_NODELETE);
        }
        auto it = child_cases().find(name);
        if (it == child_cases().end()) {
            fprintf(stderr, "no child case %s\n", name);
            _exit(99);
        }
        const int rc = it->second();
        fflush(stdout);
        fflush(stderr);
        exit(rc);
    }
};
#define VK_CHILD_MAIN() \
    static testing::Environment* const vk_child_dispatch_env = testing::AddGlobalTestEnvironment(new vk_test::child_dispatch)

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs child case `name` with the variables of `env` set (a null value unsets one).
inline child_result run_child(const std::string& name,
                              const std::vector<std::pair<std::string, const char*>>& env = {}) {
    static std::atomic<int> counter{0};
    const char* log_dir = getenv("VELOTUNE_VK_LOG_DIR");
    const std::string dir = log_dir ? log_dir : "/tmp";
    const std::string tag = dir + "/child-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    const std::string out_path = tag + ".out", err_path = tag + ".err", settings = tag + ".txt";
    {
        // Every child logs validation messages to a file of its own, which
        // the test wrapper reads with the others; the other settings are the
        // wrapper's (their names depend on the layer's version).
        const char* parent = getenv("VK_LAYER_SETTINGS_PATH");
        std::istringstream in(parent ? read_file(parent) : std::string());
        std::ofstream s(settings);
        const std::string log_key = "khronos_validation.log_filename";
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, log_key.size(), log_key) != 0) s << line << "\n";
        }
        s << log_key << " = " << tag << ".log\n";
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(98);
        setenv("VELOTUNE_VK_CHILD", name.c_str(), 1);
        setenv("VK_LAYER_SETTINGS_PATH", settings.c_str(), 1);
        for (const auto& kv : env) {
            if (kv.second == nullptr) {
                unsetenv(kv.first.c_str());
            } else {
                setenv(kv.first.c_str(), kv.second, 1);
            }
        }
        execl("/proc/self/exe", "/proc/self/exe", (char*)nullptr);
        _exit(97);
    }
    child_result r;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

}  // namespace vk_test
