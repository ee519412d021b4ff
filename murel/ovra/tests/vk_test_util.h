// Helpers of the Vulkan tests: cases that need their own environment run in a
// child process of the test program, logging to a validation log of their own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
#ifdef _WIN32
        // abort() ends a Windows process with exit code 3, which cases also
        // return: the parent reads this code as the abort signal instead.
        signal(SIGABRT, [](int) { _exit(128 + SIGABRT); });
        // The parent reads the output as Linux prints it, without CR LF line ends.
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
#else
        for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
            dlopen(lib, RTLD_NOW | RTLD_NODELETE);
        }
#endif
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

#ifdef _WIN32
inline std::wstring child_wide(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], (int)w.size());
    w.resize(n > 0 ? n - 1 : 0);
    return w;
}

// The Windows form of the child start: the test program again, with its own
// environment block and its output in the two files.
inline child_result start_child(const std::string& name, const std::vector<std::pair<std::string, const char*>>& env,
                                const std::string& out_path, const std::string& err_path,
                                const std::string& settings) {
    std::vector<std::pair<std::string, const char*>> changes = {{"VELOTUNE_VK_CHILD", name.c_str()},
                                                                {"VK_LAYER_SETTINGS_PATH", settings.c_str()}};
    changes.insert(changes.end(), env.begin(), env.end());
    std::map<std::wstring, std::wstring> vars;  // names compared without case, as Windows does
    auto upper = [](std::wstring k) {
        for (auto& c : k) c = (wchar_t)towupper(c);
        return k;
    };
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        const std::wstring kv = p;
        const size_t eq = kv.find(L'=', 1);
        if (eq != std::wstring::npos) vars[upper(kv.substr(0, eq))] = kv;
    }
    if (block) FreeEnvironmentStringsW(block);
    for (const auto& c : changes) {
        const std::wstring key = child_wide(c.first);
        if (c.second == nullptr) {
            vars.erase(upper(key));
        } else {
            vars[upper(key)] = key + L"=" + child_wide(c.second);
        }
    }
    std::wstring new_block;
    for (const auto& kv : vars) new_block += kv.second + L'\0';
    new_block += L'\0';

    child_result r;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE out = CreateFileW(child_wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(child_wide(err_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring exe(32768, L'\0');
    exe.resize(GetModuleFileNameW(nullptr, &exe[0], (DWORD)exe.size()));
    std::wstring cmd = L"\"" + exe + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        &new_block[0], nullptr, &si, &pi);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (!started) return r;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (code == 128 + SIGABRT) {
        r.signal = SIGABRT;
    } else if (code >= 0xC0000000u) {  // an exception the process did not handle
        r.signal = SIGSEGV;
    } else {
        r.exit_code = (int)code;
    }
    return r;
}
#endif

// Runs child case `name` with the variables of `env` set (a null value unsets one).
inline child_result run_child_once(const std::string& name,
                                   const std::vector<std::pair<std::string, const char*>>& env) {
    static std::atomic<int> counter{0};
    const char* log_dir = getenv("VELOTUNE_VK_LOG_DIR");
    const std::string dir = log_dir ? log_dir : "/tmp";
#ifdef _WIN32
    const long pid_now = (long)GetCurrentProcessId();
#else
    const long pid_now = (long)getpid();
#endif
    const std::string tag = dir + "/child-" + std::to_string(pid_now) + "-" + std::to_string(counter++);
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
#ifdef _WIN32
    child_result r = start_child(name, env, out_path, err_path, settings);
#else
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
#endif
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    remove(out_path.c_str());
    remove(err_path.c_str());
    return r;
}

// The leak checker at a child's exit stops the child's threads with a tracer
// of its own, which now and then crashes while a driver thread is ending: the
// child then fails with the checker's fatal error, which says nothing of the
// case, and runs once more. A leak the checker reports fails as before.
inline child_result run_child(const std::string& name,
                              const std::vector<std::pair<std::string, const char*>>& env = {}) {
    child_result r = run_child_once(name, env);
    if (r.exit_code != 0 && r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos) {
        r = run_child_once(name, env);
    }
    return r;
}

}  // namespace vk_test
