// A worker program's standard error as a Windows console shows it: the
// program runs with a console of its own on code page 437 (in a test's child
// process, so that the test's output stays where it goes), and the screen
// and the console's code pages are read back once it has ended. Wine gives a
// console code pages only with a display, which the Windows test pass has.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host-process.h"

namespace console_screen {

struct shown {
    int setup_failed = 0;  // nonzero: the step that could not be taken
    DWORD exit_code = 1;
    std::string replies;     // what the program wrote to standard output
    std::wstring screen;     // every row of the console, wrapped lines joined
    std::wstring rows;       // the rows that hold text, one a line, for messages
    bool restored = false;   // both code pages are 437 again after the run
};

// Runs `program` (without ".exe") with `args`, standard error on the new
// console. Standard input is closed at once; with `interrupt`, it stays open
// until the ready line, and the console gets a Ctrl+C instead (this process
// ignores it).
inline shown run(const std::string& program, const std::vector<std::string>& args, bool interrupt = false) {
    shown s;
    FreeConsole();
    if (!AllocConsole() || !SetConsoleCP(437) || !SetConsoleOutputCP(437)) {
        s.setup_failed = 2;
        return s;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (con == INVALID_HANDLE_VALUE || !CreatePipe(&in_read, &in_write, &inherit, 0) ||
        !CreatePipe(&out_read, &out_write, &inherit, 0)) {
        s.setup_failed = 3;
        return s;
    }
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetConsoleScreenBufferSize(con, COORD{400, 1000});  // every line kept, best effort
    SetStdHandle(STD_INPUT_HANDLE, in_read);
    std::vector<std::wstring> wargs = {host_process::widen(program + ".exe")};
    for (const std::string& a : args) wargs.push_back(host_process::widen(a));
    PROCESS_INFORMATION pi;
    if (!host_process::detail::create_process(wargs[0], wargs, out_write, con, nullptr, &pi)) {
        s.setup_failed = 4;
        return s;
    }
    CloseHandle(in_read);
    CloseHandle(out_write);
    char buf[4096];
    DWORD n = 0;
    if (interrupt) {
        while (s.replies.find('\n') == std::string::npos && ReadFile(out_read, buf, sizeof(buf), &n, nullptr) && n > 0)
            s.replies.append(buf, n);
        SetConsoleCtrlHandler(nullptr, TRUE);
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            s.setup_failed = 7;
            return s;
        }
        // Ended by the event, not by the end of its input.
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
            s.setup_failed = 8;
            return s;
        }
    }
    CloseHandle(in_write);
    while (ReadFile(out_read, buf, sizeof(buf), &n, nullptr) && n > 0) s.replies.append(buf, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &s.exit_code);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(con, &info)) {
        s.setup_failed = 5;
        return s;
    }
    std::wstring row(size_t(info.dwSize.X), L' ');
    for (SHORT y = 0; y < info.dwSize.Y; y++) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(con, &row[0], DWORD(row.size()), COORD{0, y}, &got)) {
            s.setup_failed = 6;
            return s;
        }
        s.screen.append(row, 0, got);  // a wrapped line goes on in the next row
        const size_t end = row.find_last_not_of(L' ', got ? got - 1 : 0);
        if (got && end != std::wstring::npos) s.rows += row.substr(0, end + 1) + L"\n";
    }
    s.restored = GetConsoleCP() == 437 && GetConsoleOutputCP() == 437;
    return s;
}

// Whether the screen holds one of `want`.
inline bool holds_one_of(const shown& s, const std::vector<std::wstring>& want) {
    for (const std::wstring& w : want) {
        if (s.screen.find(w) != std::wstring::npos) return true;
    }
    return false;
}

// The form a console shows a UTF-8 text in once its page is UTF-8: as
// written. The workers hand a console each line in one write; a line handed
// over a byte at a time (as the C runtime writes an unbuffered stream) shows
// one replacement character a byte outside ASCII under wine.
inline std::vector<std::wstring> utf8_forms(const std::string& prefix, const std::string& text) {
    return {host_process::widen(prefix + text)};
}

// For a failed expectation: what the run left.
inline void describe(const shown& s) {
    fprintf(stderr, "exit %lu, replies \"%s\", pages %u/%u, screen:\n%s\n", s.exit_code, s.replies.c_str(),
            GetConsoleCP(), GetConsoleOutputCP(), host_process::narrow(s.rows.c_str()).c_str());
}

}  // namespace console_screen
#endif
