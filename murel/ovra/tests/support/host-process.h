// Starting the machine's own programs from a test (the host's /usr/bin/python3
// for NumPy references), on Linux and from a Windows test program run under
// wine: there the program is started by its path on wine's Z: drive, and
// file names handed to it are turned into the host's names.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ovra-platform.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The 16-bit pointer words, which tests use as names.
#undef near
#undef far

#include <cstring>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace host_process {

#ifdef _WIN32
inline std::wstring widen(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    w.resize(w.size() - 1);
    return w;
}

inline std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}
#endif

// This process's id, for file names that parallel test processes keep apart.
inline long process_id() {
#ifdef _WIN32
    return long(_getpid());
#else
    return long(getpid());
#endif
}

// The host's name of a file the test names: the same text on Linux; under
// wine the Unix name wine gives the Windows name, or the name unchanged
// outside wine.
inline std::string host_path(const std::string& path) {
#ifdef _WIN32
    using unix_name_fn = char*(CDECL*)(LPCWSTR);
    static const auto unix_name = reinterpret_cast<unix_name_fn>(ovra_plat_system_function("wine_get_unix_file_name"));
    if (unix_name == nullptr) return path;
    char* name = unix_name(widen(path).c_str());
    if (name == nullptr) return path;
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
#else
    return path;
#endif
}

#ifdef _WIN32
namespace detail {

// One argument quoted so that the C runtime's split of the command line
// gives it back unchanged.
inline std::wstring quoted(const std::wstring& arg) {
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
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

// Starts `app` with `args` (the first is the program's name), this process's
// standard input, `out` and `err` (inheritable handles; null: this process's
// own) as standard output and error, and the environment block `env` (wide
// strings; null: this process's). False when it cannot start.
inline bool create_process(const std::wstring& app, const std::vector<std::wstring>& args, HANDLE out, HANDLE err,
                           wchar_t* env, PROCESS_INFORMATION* pi) {
    std::wstring cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? L"" : L" ") + quoted(a);
    STARTUPINFOW si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = err ? err : GetStdHandle(STD_ERROR_HANDLE);
    memset(pi, 0, sizeof(*pi));
    return CreateProcessW(app.c_str(), &cmd[0], nullptr, nullptr, TRUE, env ? CREATE_UNICODE_ENVIRONMENT : 0, env,
                          nullptr, &si, pi) != 0;
}

// Starts a host program by its path on wine's Z: drive, with this process's
// standard handles, and does not wait for it; false when it cannot start.
inline bool start(const std::string& program, const std::vector<std::string>& args) {
    std::wstring app = L"Z:" + widen(program);
    for (auto& c : app) {
        if (c == L'/') c = L'\\';
    }
    std::vector<std::wstring> wargs = {widen(program)};
    for (const auto& a : args) wargs.push_back(widen(a));
    // Wine gives no handles for a host program: the record keeps whatever it
    // held, and closing that could close one of this process's own handles.
    PROCESS_INFORMATION pi;
    return create_process(app, wargs, nullptr, nullptr, nullptr, &pi);
}

inline bool read_file(const std::string& path, std::string* out) {
    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

inline bool write_file(const std::string& path, const std::string& text) {
    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
    if (!f) return false;
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && written;
}

}  // namespace detail
#endif

// Runs the host program `program` (an absolute host path) with `args` and
// returns its exit status (-1 when it cannot start). With `out`, its standard
// output is collected there; else it goes to the test's own output.
//
// Under wine a host program started by CreateProcess is not waited for and
// its exit code and redirected output do not come back, so the host's Python
// runs the program: it writes the output to a file and the exit status to a
// second one, which appears (renamed into place) once the program has ended.
inline int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
#ifdef _WIN32
    static int counter = 0;
    std::error_code ec;
    const std::string base = (std::filesystem::temp_directory_path(ec) /
                              ("host_run_" + std::to_string(process_id()) + "_" + std::to_string(counter++)))
                                 .string();
    if (ec) return -1;
    const std::string launcher = base + ".py", status = base + ".status", output = base + ".out";
    static const char* const launcher_code =
        "import os, subprocess, sys\n"
        "rc = 127\n"
        "try:\n"
        "    o = open(sys.argv[2], 'wb') if sys.argv[2] != '-' else None\n"
        "    rc = subprocess.call(sys.argv[3:], stdout=o)\n"
        "    if o: o.close()\n"
        "finally:\n"
        "    with open(sys.argv[1] + '.part', 'w') as f: f.write(str(rc))\n"
        "    os.replace(sys.argv[1] + '.part', sys.argv[1])\n";
    if (!detail::write_file(launcher, launcher_code)) return -1;
    std::vector<std::string> launch = {host_path(launcher), host_path(status), out ? host_path(output) : "-", program};
    launch.insert(launch.end(), args.begin(), args.end());
    int rc = -1;
    if (detail::start("/usr/bin/python3", launch)) {
        // Bounded, so that a host that never answers fails the test instead of hanging it.
        std::string text;
        for (int waited_ms = 0; waited_ms < 1800 * 1000 && !detail::read_file(status, &text); waited_ms += 5) Sleep(5);
        if (!text.empty()) rc = atoi(text.c_str());
        if (out && !detail::read_file(output, out)) rc = -1;
    }
    ovra_plat_remove(launcher.c_str());
    ovra_plat_remove(status.c_str());
    ovra_plat_remove(output.c_str());
    return rc;
#else
    std::string cmd = "'" + program + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    if (!out) return system(cmd.c_str());
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
    return pclose(p);
#endif
}

// Creates every folder of `dir`, however long its path (the long-path prefix
// on Windows, where the C++ library's calls stop at 260 characters).
inline bool make_dirs(const std::string& dir) {
#ifdef _WIN32
    std::wstring w = widen(dir);
    for (auto& c : w) {
        if (c == L'/') c = L'\\';
    }
    std::wstring full(32768, L'\0');
    const DWORD n = GetFullPathNameW(w.c_str(), DWORD(full.size()), &full[0], nullptr);
    if (n == 0 || n >= full.size()) return false;
    full.resize(n);
    full = L"\\\\?\\" + full;
    for (size_t at = full.find(L'\\', 7); at != std::wstring::npos; at = full.find(L'\\', at + 1)) {
        CreateDirectoryW(full.substr(0, at).c_str(), nullptr);
    }
    return CreateDirectoryW(full.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
#else
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return !ec;
#endif
}

// The host's Python on a script file (named as the test names it).
inline int python(const std::string& script_path, std::string* out = nullptr) {
    return run("/usr/bin/python3", {host_path(script_path)}, out);
}

// The host's Python on `code`, written to the script file `script_path` (a
// name of this process's; removed afterwards). File names in `code` must be
// host names (host_path).
inline int python_code(const std::string& code, const std::string& script_path) {
    FILE* f = ovra_plat_fopen_utf8(script_path.c_str(), "wb");
    if (!f) return -1;
    const bool written = fwrite(code.data(), 1, code.size(), f) == code.size();
    if (fclose(f) != 0 || !written) return -1;
    const int rc = python(script_path);
    ovra_plat_remove(script_path.c_str());
    return rc;
}

}  // namespace host_process
