// The worker driven over its real pipes, as the driving process drives it,
// and the small model files it loads; fork and exec on POSIX, CreateProcess on Windows.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <process.h>

#include "host-process.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lm_pipe {

inline std::string temp_dir() {
    // A plain array outlives every destructor that runs at exit.
    static char path[64] = "";
    if (!path[0]) {
#ifdef _WIN32
        std::error_code ec;
        const std::string dir =
            (std::filesystem::temp_directory_path(ec) / ("lm_program_" + std::to_string(_getpid()))).string();
        std::filesystem::create_directories(dir, ec);
        if (ec || dir.size() >= sizeof(path)) return std::filesystem::temp_directory_path(ec).string();
        snprintf(path, sizeof(path), "%s", dir.c_str());
#else
        char tmpl[] = "/tmp/lm_program_XXXXXX";
        if (!mkdtemp(tmpl)) return "/tmp";
        snprintf(path, sizeof(path), "%s", tmpl);
#endif
        // Removed when the test program ends (forked children leave through _exit or exec).
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        });
    }
    return path;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A worker process: pipes on standard input and output, standard error in a file.
class worker {
public:
#ifdef _WIN32
    // `program` is named without ".exe", as on POSIX.
    worker(const char* program, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
        static int counter = 0;
        err_path_ = temp_dir() + "/stderr_" + std::to_string(_getpid()) + "_" + std::to_string(counter++) + ".txt";
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &in_, &inherit, 0) || !CreatePipe(&out_, &child_out, &inherit, 0)) {
            ADD_FAILURE() << "pipe";
            return;
        }
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        HANDLE err = CreateFileW(host_process::widen(err_path_).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        const std::string exe = std::string(program) + ".exe";
        std::wstring cmd = quote(host_process::widen(exe));
        for (const std::string& a : args) cmd += L" " + quote(host_process::widen(a));
        const std::wstring block = environment(env);
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in;
        si.hStdOutput = child_out;
        si.hStdError = err;
        PROCESS_INFORMATION pi;
        ZeroMemory(&pi, sizeof(pi));
        if (CreateProcessW(host_process::widen(exe).c_str(), &cmd[0], nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block.c_str()), nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            CloseHandle(pi.hThread);
        } else {
            ADD_FAILURE() << "cannot start " << exe;
        }
        CloseHandle(child_in);
        CloseHandle(child_out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    }
#else
    worker(const char* program, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
        static int counter = 0;
        err_path_ = temp_dir() + "/stderr_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".txt";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            close(in[1]);
            close(out[0]);
            unsetenv("VELOTUNE_LOOP_DEPTH");
            for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        signal(SIGPIPE, SIG_IGN);
    }
#endif
#ifdef _WIN32
    ~worker() {
        close_input();
        if (out_) CloseHandle(out_);
        if (process_ && !waited_) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
        }
        if (process_) CloseHandle(process_);
    }
#else
    ~worker() {
        close_input();
        if (out_ >= 0) close(out_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
#endif
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

#ifdef _WIN32
    void send(const std::string& bytes) {
        // A worker that has already ended leaves the write short; the exit code tells.
        size_t at = 0;
        while (in_ && at < bytes.size()) {
            DWORD n = 0;
            if (!WriteFile(in_, bytes.data() + at, DWORD(bytes.size() - at), &n, nullptr)) return;
            at += n;
        }
    }
#else
    void send(const std::string& bytes) {
        // A worker that has already ended leaves the write short; the exit code tells.
        if (write(in_, bytes.data(), bytes.size()) < 0) return;
    }
#endif
#ifdef _WIN32
    void close_input() {
        if (in_) CloseHandle(in_);
        in_ = nullptr;
    }
#else
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
#endif
    // The next line of the reply stream with its "\n"; the rest (maybe empty) at its end.
    std::string line() {
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl + 1);
                buffered_.erase(0, nl + 1);
                return l;
            }
            if (!fill()) {
                std::string rest;
                rest.swap(buffered_);
                return rest;
            }
        }
    }
    // Exactly n bytes of the reply stream.
    std::string bytes(size_t n) {
        while (buffered_.size() < n && fill()) {
        }
        std::string b = buffered_.substr(0, n);
        buffered_.erase(0, b.size());
        return b;
    }
    // Closes standard input, collects the rest of the replies and returns the exit code (-1 for a signal).
    int finish(std::string* rest = nullptr) {
        close_input();
        std::string all;
        while (fill()) {
        }
        all.swap(buffered_);
        if (rest) *rest = all;
#ifdef _WIN32
        if (!process_) return -1;
        WaitForSingleObject(process_, INFINITE);
        waited_ = true;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) return -1;
        return int(code);
#else
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }
    std::string err() const { return read_file(err_path_); }

private:
#ifdef _WIN32
    // One argument as the C runtime's command-line parser reads it back.
    static std::wstring quote(const std::wstring& a) {
        std::wstring q = L"\"";
        size_t slashes = 0;
        for (wchar_t c : a) {
            if (c == L'\\') {
                slashes++;
                continue;
            }
            q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
            slashes = 0;
            q += c;
        }
        q.append(2 * slashes, L'\\');
        return q + L"\"";
    }
    // This process's environment without VELOTUNE_LOOP_DEPTH, with `env` set.
    static std::wstring environment(const std::vector<std::pair<std::string, std::string>>& env) {
        std::vector<std::wstring> vars;
        wchar_t* own = GetEnvironmentStringsW();
        for (const wchar_t* p = own; p && *p; p += wcslen(p) + 1) vars.emplace_back(p);
        if (own) FreeEnvironmentStringsW(own);
        auto drop = [&vars](const std::wstring& name) {
            const std::wstring prefix = name + L"=";
            std::vector<std::wstring> kept;
            for (const std::wstring& v : vars) {
                if (_wcsnicmp(v.c_str(), prefix.c_str(), prefix.size()) != 0) kept.push_back(v);
            }
            vars.swap(kept);
        };
        drop(L"VELOTUNE_LOOP_DEPTH");
        for (const auto& kv : env) {
            drop(host_process::widen(kv.first));
            vars.push_back(host_process::widen(kv.first) + L"=" + host_process::widen(kv.second));
        }
        std::wstring block;
        for (const std::wstring& v : vars) block += v + L'\0';
        return block + L'\0';
    }
    bool fill() {
        char buf[4096];
        DWORD n = 0;
        // A worker that hangs is ended by the test run's time limit.
        if (!out_ || !ReadFile(out_, buf, sizeof(buf), &n, nullptr) || n == 0) return false;
        buffered_.append(buf, size_t(n));
        return true;
    }

    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr, out_ = nullptr;
#else
    bool fill() {
        pollfd p = {out_, POLLIN, 0};
        // A hang guard, not a time limit: lavapipe replies under the sanitizers
        // on a loaded machine have taken minutes.
        if (poll(&p, 1, 480000) <= 0) {
            ADD_FAILURE() << "no output within the time limit";
            return false;
        }
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) return false;
        buffered_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
#endif
    bool waited_ = false;
    std::string buffered_;
    std::string err_path_;
};

}  // namespace lm_pipe
