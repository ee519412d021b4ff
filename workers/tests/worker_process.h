// A worker program driven over its real pipes, as the driving process drives
// it: standard input and output are pipes, standard error goes to a file.
// fork and exec on POSIX, CreateProcess on Windows.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "host-process.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace worker_process {

// How the child starts beside its arguments.
struct launch {
    std::vector<std::string> unset_env;                       // removed from the inherited environment
    std::vector<std::pair<std::string, std::string>> env;     // then set
    std::vector<int> cpus;                                    // its affinity set; empty: inherited
    bool ignore_sigpipe = false;  // POSIX: writes to a closed pipe fail instead of ending it (as on Windows)
    long long file_size_limit = 0;  // POSIX: bytes a file it writes may grow to (ulimit -f); 0: inherited
    size_t address_space = 0;     // POSIX: the child's soft RLIMIT_AS in bytes; 0 keeps the inherited one
    bool nonblocking = false;     // POSIX: its standard input and output pipes start with O_NONBLOCK set
    std::string stdin_path = {};  // POSIX: standard input opened from this path instead of the pipe
    std::string stdout_path = {}; // POSIX: standard output opened (for writing) on this path instead of the pipe
    int output_pipe_size = 0;     // Linux: bytes the standard output pipe holds (at least a page); 0: the default
                                  // Windows (with nowait_output): the named pipe's buffer
    bool no_dac_override = false; // Linux: started without the override of files' access rights
                                  // (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), as an ordinary account
    bool close_error = false;     // no standard error: descriptor 2 closed (POSIX), no handle (Windows)
    // Linux: standard error is a non-blocking pipe of this many bytes (at least
    // a page), already holding error_pipe_fill bytes of others' output; read
    // with error_output(). 0: a file.
    int error_pipe_size = 0;
    int error_pipe_fill = 0;
    // POSIX: standard error is a pipe whose reading end was closed before
    // the start, and SIGPIPE has its default action (unless ignore_sigpipe),
    // as a driving process that dropped its end hands it over.
    bool error_pipe_closed = false;
    // Windows: standard input (output) is the server end of a named pipe in
    // no-wait mode; the test reads standard output polling with PeekNamedPipe.
    bool nowait_input = false;
    bool nowait_output = false;
    // Windows: standard input is a pipe of the message kind read in message
    // mode (in no-wait mode with nowait_input); each send is one message.
    bool message_input = false;
    // Windows, with message_input: the child reads the client end of the
    // pipe, not the server end.
    bool message_input_client = false;
    // Windows: standard error is the server end of a named pipe of
    // error_pipe_size bytes (0: 4096) in no-wait mode; read with error_output().
    bool nowait_error = false;
    int input_pipe_size = 0;      // Linux: bytes the standard input pipe holds; 0: the default
    int output_guard_ms = 480000; // POSIX: how long a read of its output waits before the test fails and ends it
    // POSIX: how long error_output() waits for the child to close standard
    // error before the test fails and ends it (the tests read it from CPU runs
    // of a few seconds).
    int error_guard_ms = 60000;
};

#ifdef _WIN32
// The message-mode standard inputs a driving process may hand over: the
// server end or the client end of the pipe, waiting or in no-wait mode.
struct message_input_kind {
    const char* name;
    launch how;
};
inline std::vector<message_input_kind> message_input_kinds() {
    std::vector<message_input_kind> kinds(3);
    kinds[0].name = "server end";
    kinds[1].name = "client end";
    kinds[1].how.message_input_client = true;
    kinds[2].name = "no-wait server end";
    kinds[2].how.nowait_input = true;
    for (message_input_kind& k : kinds) k.how.message_input = true;
    return kinds;
}
#endif

// The CPU numbers of this process's affinity set (within its processor group
// on Windows); empty when it cannot be read.
inline std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
        for (int i = 0; i < int(sizeof(process) * 8); i++) {
            if (process & (DWORD_PTR(1) << i)) cpus.push_back(i);
        }
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int i = 0; i < CPU_SETSIZE; i++) {
            if (CPU_ISSET(i, &set)) cpus.push_back(i);
        }
    }
#endif
    return cpus;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The last line of a text (with its "\n"), or the text when it has one line.
inline std::string last_line(const std::string& text) {
    const size_t nl = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Polls `ready` every millisecond until it holds; false when `guard_ms` pass first.
template <typename Condition>
bool wait_until(Condition ready, int guard_ms = 60000) {
    for (int waited = 0; !ready(); waited++) {
        if (waited >= guard_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class child {
public:
    // `program` is named without ".exe" on every platform.
    child(const std::string& program, const std::vector<std::string>& args, const std::string& err_path,
          const launch& how = {})
        : err_path_(err_path) {
        start(program, args, how);
    }
    ~child() {
        close_input();
#ifdef _WIN32
        if (out_) CloseHandle(out_);
        if (err_) CloseHandle(err_);
        if (process_ && !waited_) {
            TerminateProcess(process_, 1);
            WaitForSingleObject(process_, INFINITE);
        }
        if (process_) CloseHandle(process_);
#else
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
#endif
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // A child that has already ended leaves the write short; its exit code tells.
    void send(const std::string& bytes) {
        size_t at = 0;
#ifdef _WIN32
        while (in_ && at < bytes.size()) {
            DWORD n = 0;
            if (!WriteFile(in_, bytes.data() + at, DWORD(bytes.size() - at), &n, nullptr)) return;
            at += n;
        }
#else
        while (in_ >= 0 && at < bytes.size()) {
            const ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += size_t(n);
        }
#endif
    }
#ifdef _WIN32
    // With message_input: one message each, "" for a message of no bytes;
    // false when an empty one cannot be written.
    bool send_messages(const std::vector<std::string>& messages) {
        bool sent = true;
        for (const std::string& m : messages) {
            DWORD n = 0;
            if (m.empty()) {
                sent = sent && in_ && WriteFile(in_, "", 0, &n, nullptr);
            } else {
                send(m);
            }
        }
        return sent;
    }
#endif
    void close_input() {
#ifdef _WIN32
        if (in_) CloseHandle(in_);
        in_ = nullptr;
#else
        if (in_ >= 0) close(in_);
        in_ = -1;
#endif
    }
    // Stops reading: the child's writes to standard output fail from now on.
    void close_output() {
#ifdef _WIN32
        if (out_) CloseHandle(out_);
        out_ = nullptr;
#else
        if (out_ >= 0) close(out_);
        out_ = -1;
#endif
    }
    // The next line of standard output with its "\n"; the rest (maybe empty) at its end.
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
    // Exactly n bytes of standard output (fewer at its end).
    std::string bytes(size_t n) {
        while (buffered_.size() < n && fill()) {
        }
        std::string b = buffered_.substr(0, n);
        buffered_.erase(0, b.size());
        return b;
    }
    // Closes standard input, collects the rest of the output and returns the
    // exit code (-1 for a signal or a child that never started).
    int finish(std::string* rest = nullptr) {
        close_input();
        while (fill()) {
        }
        std::string all;
        all.swap(buffered_);
        if (rest) *rest = all;
#ifdef _WIN32
        if (!process_) return -1;
        WaitForSingleObject(process_, INFINITE);
        waited_ = true;
        DWORD code = 0;
        return GetExitCodeProcess(process_, &code) ? int(code) : -1;
#else
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    }
    std::string err() const { return read_file(err_path_); }

#ifndef _WIN32
    // With error_pipe_size: everything standard error's pipe holds until the
    // child (and whoever shares the pipe) has closed it. A child that still
    // holds it after the guard (a wait for room that never ends) fails the
    // test and is ended, so that the test ends too.
    std::string error_output() {
        std::string all;
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(error_guard_ms_);
        while (err_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p = {err_, POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&p, 1, int(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                ADD_FAILURE() << "standard error was not closed within " << error_guard_ms_
                              << " ms: the child is ended, " << all.size() << " bytes read";
                if (pid_ > 0 && !waited_) kill(pid_, SIGKILL);
                break;
            }
            const ssize_t n = read(err_, buf, sizeof(buf));
            if (n <= 0) break;
            all.append(buf, size_t(n));
        }
        return all;
    }
    // Bytes waiting in its standard output pipe; -1 when they cannot be counted.
    int output_queued() const {
        int n = 0;
        return out_ >= 0 && ioctl(out_, FIONREAD, &n) == 0 ? n : -1;
    }
#ifdef __linux__
    // Whether its main thread sleeps in poll (or ppoll) now.
    bool asleep_in_poll() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/syscall");
        long nr = -1;
        f >> nr;
#ifdef SYS_poll
        if (nr == SYS_poll) return true;
#endif
        return f && nr == SYS_ppoll;
    }
#endif
    // Sends the child a signal; false when it cannot be sent.
    bool kill_with(int sig) { return pid_ > 0 && !waited_ && kill(pid_, sig) == 0; }
    // After finish: the signal that ended the child, 0 when it exited.
    int end_signal() const { return signal_; }
#endif

private:
#ifdef _WIN32
    void start(const std::string& program, const std::vector<std::string>& args, const launch& how) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        const DWORD out_size = how.output_pipe_size > 0 ? DWORD(how.output_pipe_size) : 4096;
        const bool made = (how.nowait_input || how.message_input
                               ? named_pipe(true, 4096, how.nowait_input ? PIPE_NOWAIT : PIPE_WAIT, &child_in, &in_,
                                            how.message_input, how.message_input_client)
                               : CreatePipe(&child_in, &in_, &inherit, 0)) &&
                          (how.nowait_output ? named_pipe(false, out_size, PIPE_NOWAIT, &child_out, &out_)
                                             : CreatePipe(&out_, &child_out, &inherit, 0));
        if (!made) {
            ADD_FAILURE() << "pipe";
            return;
        }
        polling_ = how.nowait_output;
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        HANDLE err = INVALID_HANDLE_VALUE;
        if (how.nowait_error) {
            const DWORD size = how.error_pipe_size > 0 ? DWORD(how.error_pipe_size) : 4096;
            if (!named_pipe(false, size, PIPE_NOWAIT, &err, &err_)) {
                ADD_FAILURE() << "standard error pipe";
                return;
            }
            SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
        } else if (!how.close_error) {
            err = CreateFileW(host_process::widen(err_path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        const std::wstring exe = host_process::widen(program + ".exe");
        std::wstring cmd = host_process::detail::quoted(exe);
        for (const std::string& a : args) cmd += L" " + host_process::detail::quoted(host_process::widen(a));
        const std::wstring block = environment(how);
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in;
        si.hStdOutput = child_out;
        si.hStdError = how.close_error ? nullptr : err;
        PROCESS_INFORMATION pi;
        ZeroMemory(&pi, sizeof(pi));
        // Suspended until its affinity set is in place, so that the program
        // reads the set it was given.
        if (CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                           const_cast<wchar_t*>(block.c_str()), nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            DWORD_PTR mask = 0;
            for (int c : how.cpus) {
                if (c >= 0 && c < int(sizeof(mask) * 8)) mask |= DWORD_PTR(1) << c;
            }
            if (!how.cpus.empty() && (mask == 0 || !SetProcessAffinityMask(pi.hProcess, mask))) {
                ADD_FAILURE() << "cannot set the affinity set of " << program;
                TerminateProcess(pi.hProcess, 126);
            }
            ResumeThread(pi.hThread);
            CloseHandle(pi.hThread);
        } else {
            ADD_FAILURE() << "cannot start " << program << ".exe";
        }
        CloseHandle(child_in);
        CloseHandle(child_out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    }
    // A named pipe whose server end (the child's, inheritable) is in the given
    // wait mode; the client end, in waiting mode, is this process's.
    // `child_reads`: the child reads from it (its standard input).
    // `child_is_client`: the ends change hands, and the child's client end
    // is read in message mode and in the given wait mode.
    static bool named_pipe(bool child_reads, DWORD size, DWORD wait, HANDLE* child_end, HANDLE* own_end,
                           bool messages = false, bool child_is_client = false) {
        HANDLE server = nullptr, client = nullptr;
        if (!named_pipe_ends(child_reads, size, child_is_client ? PIPE_WAIT : wait, &server, &client, messages,
                             child_is_client))
            return false;
        *child_end = child_is_client ? client : server;
        *own_end = child_is_client ? server : client;
        if (!child_is_client) return true;
        DWORD mode = PIPE_READMODE_MESSAGE | wait;
        return SetNamedPipeHandleState(client, &mode, nullptr, nullptr) != 0;
    }
    static bool named_pipe_ends(bool child_reads, DWORD size, DWORD wait, HANDLE* server, HANDLE* client,
                                bool messages, bool child_is_client) {
        static long counter = 0;
        const std::wstring name = L"\\\\.\\pipe\\velotune-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(InterlockedIncrement(&counter));
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        // The server end reads what the client end writes, or the other way.
        const bool server_reads = child_reads != child_is_client;
        *server = CreateNamedPipeW(name.c_str(), server_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND,
                                   (messages ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE) |
                                       wait,
                                   1, size,
                                   size, 0, child_is_client ? nullptr : &inherit);
        if (*server == INVALID_HANDLE_VALUE) return false;
        *client = CreateFileW(name.c_str(), server_reads ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0,
                              child_is_client ? &inherit : nullptr, OPEN_EXISTING, 0, nullptr);
        return *client != INVALID_HANDLE_VALUE;
    }
    // This process's environment with the launch's changes, as a block.
    static std::wstring environment(const launch& how) {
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
        for (const std::string& name : how.unset_env) drop(host_process::widen(name));
        for (const auto& kv : how.env) {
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
        // A polling reader takes only what is there, as a driver on a no-wait
        // pipe of its own would.
        // A hang guard as on POSIX, not a time limit.
        for (ULONGLONG start = GetTickCount64(); polling_ && out_;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &avail, nullptr)) return false;
            if (avail > 0) break;
            if (GetTickCount64() - start > 480000) {
                ADD_FAILURE() << "no output within the time limit";
                return false;
            }
            Sleep(1);
        }
        // A child that hangs is ended by the test run's time limit.
        if (!out_ || !ReadFile(out_, buf, sizeof(buf), &n, nullptr) || n == 0) return false;
        buffered_.append(buf, size_t(n));
        return true;
    }

public:
    // With nowait_error: everything standard error's pipe holds until the
    // child has closed it.
    std::string error_output() {
        std::string all;
        char buf[4096];
        DWORD n = 0;
        while (err_ && ReadFile(err_, buf, sizeof(buf), &n, nullptr) && n > 0) all.append(buf, n);
        return all;
    }

private:
    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr, out_ = nullptr, err_ = nullptr;
    bool polling_ = false;
#else
    void start(const std::string& program, const std::vector<std::string>& args, const launch& how) {
        int in[2], out[2], errp[2] = {-1, -1};
        if (pipe(in) != 0 || pipe(out) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        if (how.error_pipe_size > 0) {
            const std::string others(size_t(how.error_pipe_fill), 'o');
            int flags = -1;
            if (pipe(errp) != 0
#ifdef F_SETPIPE_SZ
                || fcntl(errp[1], F_SETPIPE_SZ, how.error_pipe_size) < 0
#endif
                || (flags = fcntl(errp[1], F_GETFL)) == -1 || fcntl(errp[1], F_SETFL, flags | O_NONBLOCK) == -1 ||
                write(errp[1], others.data(), others.size()) != ssize_t(others.size())) {
                ADD_FAILURE() << "standard error pipe";
                return;
            }
        }
        if (how.error_pipe_closed) {
            if (pipe(errp) != 0) {
                ADD_FAILURE() << "standard error pipe";
                return;
            }
            close(errp[0]);  // before the start, so that no process holds it
            errp[0] = -1;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
#ifdef F_SETPIPE_SZ
            if (how.output_pipe_size > 0 && fcntl(1, F_SETPIPE_SZ, how.output_pipe_size) < 0) _exit(126);
            if (how.input_pipe_size > 0 && fcntl(0, F_SETPIPE_SZ, how.input_pipe_size) < 0) _exit(126);
#endif
            if (how.nonblocking) {
                for (int fd : {0, 1}) {
                    const int flags = fcntl(fd, F_GETFL);
                    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) _exit(126);
                }
            }
            if (!how.stdin_path.empty()) {
                const int fd = open(how.stdin_path.c_str(), O_RDONLY);
                if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
            }
            if (!how.stdout_path.empty()) {
                const int fd = open(how.stdout_path.c_str(), O_WRONLY);
                if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            }
            if (how.close_error) {
                close(2);
            } else if (how.error_pipe_size > 0 || how.error_pipe_closed) {
                if (dup2(errp[1], 2) < 0) _exit(126);
            } else {
                const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(err, 2);
            }
            if (how.error_pipe_size > 0) close(errp[0]);
            if (how.error_pipe_size > 0 || how.error_pipe_closed) close(errp[1]);
            if (how.error_pipe_closed && !how.ignore_sigpipe) signal(SIGPIPE, SIG_DFL);
            close(in[1]);
            close(out[0]);
            if (how.ignore_sigpipe) signal(SIGPIPE, SIG_IGN);  // kept across exec
            if (how.file_size_limit > 0) {
                // Started as a shell starts it under the limit: the signal a
                // write past it raises has its default action.
                signal(SIGXFSZ, SIG_DFL);
                rlimit limit;
                if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
                limit.rlim_cur = rlim_t(how.file_size_limit);
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            }
            for (const std::string& name : how.unset_env) unsetenv(name.c_str());
            for (const auto& kv : how.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (!how.cpus.empty()) {
#ifdef __linux__
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c : how.cpus) CPU_SET(c, &set);
                if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(126);
#else
                _exit(126);
#endif
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (how.address_space != 0) {
                rlimit lim;
                if (getrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
                lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || rlim_t(how.address_space) < lim.rlim_max
                                   ? rlim_t(how.address_space)
                                   : lim.rlim_max;
                if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
            }
#ifdef __linux__
            if (how.no_dac_override) {
                // Out of the bounding, inheritable and ambient sets, the program
                // started does not get them; an account that may not drop them
                // from the bounding set (EPERM) has not got them.
                for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) _exit(126);
                }
                prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
                __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
                __user_cap_data_struct caps[2];
                if (syscall(SYS_capget, &head, caps) != 0) _exit(126);
                caps[0].inheritable &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
                if (syscall(SYS_capset, &head, caps) != 0) _exit(126);
            }
#endif
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        guard_ms_ = how.output_guard_ms;
        error_guard_ms_ = how.error_guard_ms;
        in_ = in[1];
        out_ = out[0];
        if (errp[1] >= 0) close(errp[1]);
        err_ = errp[0];
        if (pid_ < 0) {
            ADD_FAILURE() << "fork";
            close_input();
        }
        signal(SIGPIPE, SIG_IGN);
    }
    bool fill() {
        if (out_ < 0) return false;
        pollfd p = {out_, POLLIN, 0};
        // A hang guard, not a time limit: lavapipe replies under the sanitizers
        // on a loaded machine have taken minutes. A child that hangs is ended,
        // so that finish does not wait on it too.
        if (poll(&p, 1, guard_ms_) <= 0) {
            ADD_FAILURE() << "no output within the time limit";
            if (pid_ > 0 && !waited_) kill(pid_, SIGKILL);
            return false;
        }
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof(buf));
        if (n <= 0) return false;
        buffered_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int guard_ms_ = 480000;
    int error_guard_ms_ = 60000;
    int signal_ = 0;
#endif
    bool waited_ = false;
    std::string buffered_;
    std::string err_path_;
};

}  // namespace worker_process
