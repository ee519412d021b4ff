// This test program started again as a second process, for what needs a
// fresh process (state computed once per process) or two processes at once
// (file locks). The child runs one named task in place of the tests and
// exits with its status; the test file registers its tasks with
//
//   const bool child_task = commontest::child_task_entry(&run_task);
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace commontest {

constexpr const char* k_child_task_var = "VELOTUNE_COMMON_TEST_CHILD";

// In a child: once the test program's main has started, runs the task named
// by the environment instead of the tests and ends the process with its
// status. Returns whether this process is such a child.
inline bool child_task_entry(int (*run_task)(const std::string& task)) {
    const char* task = getenv(k_child_task_var);
    if (task == nullptr || *task == '\0') return false;
    struct entry : testing::Environment {
        explicit entry(int (*fn)(const std::string&), std::string t) : fn_(fn), task_(std::move(t)) {}
        void SetUp() override {
            const int rc = fn_(task_);
            fflush(nullptr);
            std::_Exit(rc);
        }
        int (*fn_)(const std::string&);
        std::string task_;
    };
    testing::AddGlobalTestEnvironment(new entry(run_task, task));
    return true;
}

// A running child. The environment it gets is this process's at the start
// (set the variables it needs around the construction), with the task named.
class self_child {
public:
    explicit self_child(const std::string& task) {
        setenv(k_child_task_var, task.c_str(), 1);
#ifdef _WIN32
        std::wstring exe(32768, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, &exe[0], DWORD(exe.size()));
        exe.resize(n);
        std::wstring cmd = L"\"" + exe + L"\"";
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        ZeroMemory(&pi, sizeof(pi));
        if (n > 0 && CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            CloseHandle(pi.hThread);
        }
#else
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (posix_spawn(&pid_, self, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
#endif
        unsetenv(k_child_task_var);
    }
    ~self_child() { wait(); }
    self_child(const self_child&) = delete;
    self_child& operator=(const self_child&) = delete;

    bool started() const {
#ifdef _WIN32
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }
    // Waits for the child's end: its exit status, -1 when it did not start
    // or ended by a signal.
    int wait() {
        if (status_ != -2) return status_;
        status_ = -1;
#ifdef _WIN32
        if (process_ == nullptr) return status_;
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process_, &code)) status_ = int(code);
        CloseHandle(process_);
        process_ = nullptr;
#else
        int st = 0;
        if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_ && WIFEXITED(st)) status_ = WEXITSTATUS(st);
#endif
        return status_;
    }

private:
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
    int status_ = -2;  // not waited for yet
};

}  // namespace commontest
