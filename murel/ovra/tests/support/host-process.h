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
    static const unix_name_fn unix_name = [] {
        unix_name_fn fn = nullptr;
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC p = kernel ? GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
        static_assert(sizeof(fn) == sizeof(p), "function pointers");
        memcpy(&fn, &p, sizeof(fn));
        return fn;
    }();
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

// Runs the host program `program` (an absolute host path) with `args` and
// returns its exit status (-1 when it cannot start). With `out`, its standard
// output is collected there; else it goes to the test's own output.
inline int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
#ifdef _WIN32
    std::wstring cmd = L"\"" + widen(program) + L"\"";
    for (const auto& a : args) cmd += L" \"" + widen(a) + L"\"";
    std::wstring app = L"Z:" + widen(program);
    for (auto& c : app) {
        if (c == L'/') c = L'\\';
    }
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (out && !CreatePipe(&rd, &wr, &inherit, 0)) return -1;
    if (rd) SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out ? wr : GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    const BOOL started = CreateProcessW(app.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    if (wr) CloseHandle(wr);
    if (!started) {
        if (rd) CloseHandle(rd);
        return -1;
    }
    if (out) {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(rd, buf, sizeof(buf), &n, nullptr) && n > 0) out->append(buf, n);
        CloseHandle(rd);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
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

}  // namespace host_process
