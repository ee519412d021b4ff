// A piece of a test run in a second process of the test program, where the
// piece may end the process (an assertion, a crash, exit at the end of a
// program), must start from a fresh process or must run beside the test (a
// lock held from another process). The program is started again with only
// that test selected and the piece named in VELOTUNE_TEST_CHILD; the test
// reads it (child_process::job), does that piece alone and ends with its
// result (child_process::finish). Windows has no fork, so both platforms
// start the program afresh and a test's child runs alike on both.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host-process.h"  // the Windows headers on Windows

#ifdef _WIN32
#include <algorithm>
#include <cwchar>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace child_process {

constexpr const char* k_job_variable = "VELOTUNE_TEST_CHILD";

// The piece this process was started for, or null in a program started normally.
inline const char* job() {
    // Through the layer: a job names UTF-8 paths, and on Windows the
    // runtime's copies of the environment hold the code page's text only.
    static const std::string j = [] {
        const int64_t n = ovra_plat_getenv(k_job_variable, nullptr, 0);
        std::string v(n > 0 ? size_t(n) + 1 : 0, '\0');
        if (n <= 0 || ovra_plat_getenv(k_job_variable, &v[0], v.size()) != n) return std::string();
        v.resize(size_t(n));
        return v;
    }();
    return j.empty() ? nullptr : j.c_str();
}

// Ends a child with `code` once its standard streams are flushed; neither exit
// handlers nor static destructors run.
[[noreturn]] inline void finish(int code) {
    fflush(stdout);
    fflush(stderr);
    std::_Exit(code);
}

struct outcome {
    int status = -1;  // the exit code; 128 + the signal number when a signal ended it (POSIX); -1: it did not run
    std::string out;  // what it wrote to standard output
    std::string err;  // and to standard error
};

// Variables set in the child (an empty value removes one).
using env_list = std::vector<std::pair<std::string, std::string>>;

namespace detail {

inline std::string read_and_remove(const std::string& path) {
    std::string text;
    if (FILE* f = ovra_plat_fopen_utf8(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        fclose(f);
    }
    ovra_plat_remove(path.c_str());
    return text;
}

#ifdef _WIN32
// This process's environment with `env` applied, as CreateProcessW takes it:
// NAME=VALUE strings sorted by name without regard to case, then an empty one.
inline std::wstring environment_block(const env_list& env) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : env) {
        const std::wstring wname = host_process::widen(name);
        // A leading '=' belongs to the name (the per-drive folders).
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring& e) {
                                         const size_t eq = e.find(L'=', 1);
                                         return eq != std::wstring::npos && _wcsicmp(e.substr(0, eq).c_str(), wname.c_str()) == 0;
                                     }),
                      entries.end());
        if (!value.empty()) entries.push_back(wname + L"=" + host_process::widen(value));
    }
    std::sort(entries.begin(), entries.end(),
              [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    std::wstring out;
    for (const auto& e : entries) out += e + L'\0';
    out += L'\0';
    return out;
}

// A file the child writes to, through a handle it inherits.
inline HANDLE inheritable_file(const std::string& path) {
    SECURITY_ATTRIBUTES sa;
    memset(&sa, 0, sizeof(sa));
    sa.nLength = sizeof(sa);
    sa.bInheritHandle = TRUE;
    return CreateFileW(host_process::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
#else
// This process's environment with `env` applied.
inline std::vector<std::string> environment(const env_list& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& v : env) replaced = replaced || entry.compare(0, v.first.size() + 1, v.first + "=") == 0;
        if (!replaced) entries.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (!value.empty()) entries.push_back(name + "=" + value);
    }
    return entries;
}
#endif

}  // namespace detail

// This test program started again with only `test` ("Suite.Name") selected,
// `job` in VELOTUNE_TEST_CHILD and the variables of `env`. It runs beside the
// caller until wait(); its standard output and error are collected (the
// test's own output stays clean).
class child {
public:
    child(const std::string& test, const std::string& job, const env_list& env = {}) {
        static int counter = 0;
        std::error_code ec;
        const std::string base =
            (std::filesystem::temp_directory_path(ec) /
             ("child_" + std::to_string(host_process::process_id()) + "_" + std::to_string(counter++)))
                .string();
        if (ec) return;
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        env_list vars = env;
        vars.emplace_back(k_job_variable, job);
        const std::string filter = "--gtest_filter=" + test;
#ifdef _WIN32
        std::wstring exe(32768, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, &exe[0], DWORD(exe.size()));
        if (n == 0 || n >= exe.size()) return;
        exe.resize(n);
        HANDLE out = detail::inheritable_file(out_path_);
        HANDLE err = detail::inheritable_file(err_path_);
        std::wstring block = detail::environment_block(vars);
        PROCESS_INFORMATION pi;
        if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
            host_process::detail::create_process(exe, {exe, host_process::widen(filter)}, out, err, &block[0], &pi)) {
            process_ = pi.hProcess;
            CloseHandle(pi.hThread);
        }
        // The child holds its own copies.
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
#else
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec) return;
        // Everything the child needs is made before it starts: a forked copy of a
        // process with threads may only exec.
        const std::vector<std::string> entries = detail::environment(vars);
        std::vector<char*> envp;
        for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
#endif
    }
    ~child() { wait(); }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    bool started() const {
#ifdef _WIN32
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }

    // Waits for the child's end (once) and gives what it did.
    const outcome& wait() {
        if (waited_) return result_;
        waited_ = true;
#ifdef _WIN32
        if (process_ != nullptr) {
            WaitForSingleObject(process_, INFINITE);
            DWORD code = 0;
            if (GetExitCodeProcess(process_, &code)) result_.status = int(code);
            CloseHandle(process_);
            process_ = nullptr;
        }
#else
        if (pid_ > 0) {
            int status = 0;
            pid_t w;
            while ((w = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
            if (w == pid_) result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
#endif
        if (!out_path_.empty()) {
            result_.out = detail::read_and_remove(out_path_);
            result_.err = detail::read_and_remove(err_path_);
        }
        return result_;
    }

private:
    std::string out_path_, err_path_;  // empty: nothing started
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
    bool waited_ = false;
    outcome result_;
};

// Runs the child of `test` and `job` to its end.
inline outcome run_self(const std::string& test, const std::string& job, const env_list& env = {}) {
    return child(test, job, env).wait();
}

}  // namespace child_process
