// A worker program's standard error as a Windows console shows it: the
// program runs with a console of its own on code page 437 (in a test's child
// process, so that the test's output stays where it goes), or two programs
// share one, and the screen and the console's code pages are read back once
// they have ended. Wine gives a
// console code pages only with a display, which the Windows test pass has.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host-process.h"

namespace console_screen {

struct shown {
    int setup_failed = 0;  // nonzero: the step that could not be taken
    DWORD exit_code = 1;
    std::string replies;     // what the program wrote to standard output
    std::wstring screen;     // every row of the console, wrapped lines joined
    std::wstring rows;       // the rows that hold text, one a line, for messages
    bool restored = false;   // both code pages and the screen's mode are as the console had them before the run
    DWORD mode = 0;          // the screen's mode after the run
};

// The screen buffer's mode when the console was made: the programs on it
// share the mode and leave it as it is.
inline DWORD& made_mode() {
    static DWORD mode = 0;
    return mode;
}

// A new console for this process, both code pages set to `page`, and its
// screen buffer for the programs' standard error (inheritable); null when
// it cannot be made.
inline HANDLE open_console(UINT page) {
    FreeConsole();
    if (!AllocConsole() || !SetConsoleCP(page) || !SetConsoleOutputCP(page)) return nullptr;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (con == INVALID_HANDLE_VALUE || !GetConsoleMode(con, &made_mode())) return nullptr;
    SetConsoleScreenBufferSize(con, COORD{400, 1000});  // every line kept, best effort
    return con;
}

// A program started on the console: standard input and output are pipes.
struct on_console {
    PROCESS_INFORMATION pi = {};
    HANDLE in = nullptr;   // its standard input's writing end
    HANDLE out = nullptr;  // its standard output's reading end
    std::string replies;

    // Starts `program` (without ".exe"); false when it cannot be. With
    // `console_in` (inheritable), standard input is that console input.
    bool start(const std::string& program, const std::vector<std::string>& args, HANDLE con,
               HANDLE console_in = nullptr) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE in_read = nullptr, out_write = nullptr;
        if (console_in) {
            if (!DuplicateHandle(GetCurrentProcess(), console_in, GetCurrentProcess(), &in_read, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS))
                return false;
        } else if (!CreatePipe(&in_read, &in, &inherit, 0)) {
            return false;
        }
        if (!CreatePipe(&out, &out_write, &inherit, 0)) return false;
        if (in) SetHandleInformation(in, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
        SetStdHandle(STD_INPUT_HANDLE, in_read);
        std::vector<std::wstring> wargs = {host_process::widen(program + ".exe")};
        for (const std::string& a : args) wargs.push_back(host_process::widen(a));
        const bool started = host_process::detail::create_process(wargs[0], wargs, out_write, con, nullptr, &pi);
        CloseHandle(in_read);
        CloseHandle(out_write);
        return started;
    }
    void send(const std::string& bytes) {
        DWORD n = 0;
        for (size_t at = 0; at < bytes.size() && WriteFile(in, bytes.data() + at, DWORD(bytes.size() - at), &n, nullptr);)
            at += n;
    }
    // Reads standard output until it holds `lines` lines (or ends).
    void read_lines(size_t lines) {
        char buf[4096];
        DWORD n = 0;
        while (size_t(std::count(replies.begin(), replies.end(), '\n')) < lines &&
               ReadFile(out, buf, sizeof(buf), &n, nullptr) && n > 0)
            replies.append(buf, n);
    }
    // Closes its input, reads the rest of its output and waits for its end.
    DWORD finish() {
        if (in) CloseHandle(in);
        in = nullptr;
        read_lines(size_t(-1));
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        return code;
    }
};

// Reads the screen into s; false when it cannot be read.
inline bool read_screen(HANDLE con, shown& s) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(con, &info)) return false;
    std::wstring row(size_t(info.dwSize.X), L' ');
    for (SHORT y = 0; y < info.dwSize.Y; y++) {
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(con, &row[0], DWORD(row.size()), COORD{0, y}, &got)) return false;
        s.screen.append(row, 0, got);  // a wrapped line goes on in the next row
        const size_t end = row.find_last_not_of(L' ', got ? got - 1 : 0);
        if (got && end != std::wstring::npos) s.rows += row.substr(0, end + 1) + L"\n";
    }
    return true;
}

// The end of a run: the program's exit code and output once it has ended,
// the screen, and whether the pages are `page` again.
inline shown& ended(on_console& p, HANDLE con, UINT page, shown& s) {
    s.exit_code = p.finish();
    s.replies = p.replies;
    if (!read_screen(con, s)) {
        s.setup_failed = 5;
        return s;
    }
    s.restored = GetConsoleCP() == page && GetConsoleOutputCP() == page && GetConsoleMode(con, &s.mode) &&
                 s.mode == made_mode();
    return s;
}

// Runs `program` (without ".exe") with `args`, standard error on the new
// console. Standard input is closed at once; with `interrupt`, it stays open
// until the ready line, then `requests` go out, and once `due()` holds the
// console gets a Ctrl+C (this process ignores it).
inline shown run(const std::string& program, const std::vector<std::string>& args, bool interrupt = false,
                 const std::string& requests = "", const std::function<bool()>& due = {}) {
    shown s;
    HANDLE con = open_console(437);
    if (!con) {
        s.setup_failed = 2;
        return s;
    }
    on_console p;
    if (!p.start(program, args, con)) {
        s.setup_failed = 4;
        return s;
    }
    if (interrupt) {
        p.read_lines(1);
        p.send(requests);
        while (due && !due()) Sleep(1);
        SetConsoleCtrlHandler(nullptr, TRUE);
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            s.setup_failed = 7;
            return s;
        }
        // Ended by the event, not by the end of its input.
        if (WaitForSingleObject(p.pi.hProcess, 60000) != WAIT_OBJECT_0) {
            s.setup_failed = 8;
            return s;
        }
    }
    return ended(p, con, 437, s);
}

// Runs `program` with standard input and error on a new console on code
// page `page`, where `typed` is typed (a "\n" as the Enter key) before it
// starts, and reads it back once the program has ended.
inline shown run_typed(const std::string& program, const std::vector<std::string>& args, UINT page,
                       const std::wstring& typed) {
    shown s;
    HANDLE con = open_console(page);
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE keys = con ? CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr)
                      : INVALID_HANDLE_VALUE;
    if (keys == INVALID_HANDLE_VALUE) {
        s.setup_failed = 2;
        return s;
    }
    std::vector<INPUT_RECORD> records;
    for (const wchar_t c : typed) {
        INPUT_RECORD r = {};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = TRUE;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.uChar.UnicodeChar = c == L'\n' ? L'\r' : c;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\n' ? VK_RETURN : 0;
        records.push_back(r);
        r.Event.KeyEvent.bKeyDown = FALSE;
        records.push_back(r);
    }
    DWORD written = 0;
    if (!WriteConsoleInputW(keys, records.data(), DWORD(records.size()), &written) || written != records.size()) {
        s.setup_failed = 3;
        return s;
    }
    on_console p;
    if (!p.start(program, args, con, keys)) {
        s.setup_failed = 4;
        return s;
    }
    return ended(p, con, page, s);
}

// Two programs on one console on code page `page`, as a driving application
// that starts both on its own: the first runs until the second is ready,
// then ends at the end of its input; the second is then sent `requests` and
// ends. The exit codes are the first's and the second's; `restored` says
// whether the pages are `page` again after both.
inline shown run_two(const std::string& first, const std::vector<std::string>& first_args, const std::string& second,
                     const std::vector<std::string>& second_args, UINT page, const std::string& requests,
                     DWORD* first_exit) {
    shown s;
    HANDLE con = open_console(page);
    if (!con) {
        s.setup_failed = 2;
        return s;
    }
    on_console a, b;
    if (!a.start(first, first_args, con)) {
        s.setup_failed = 3;
        return s;
    }
    a.read_lines(1);
    if (!b.start(second, second_args, con)) {
        s.setup_failed = 4;
        return s;
    }
    b.read_lines(1);
    *first_exit = a.finish();
    b.send(requests);
    return ended(b, con, page, s);
}

// Two runs of `program` on one console on code page `page` at once, as a
// driving application that starts both and writes to the console itself:
// once both are ready each is sent its requests, and this process writes
// "~" to the console, one call a character, until both have ended. The exit
// codes are the first's and the second's.
inline shown run_side_by_side(const std::string& program, const std::vector<std::string>& args, UINT page,
                              const std::string& first_requests, const std::string& second_requests,
                              DWORD* first_exit) {
    shown s;
    HANDLE con = open_console(page);
    if (!con) {
        s.setup_failed = 2;
        return s;
    }
    on_console a, b;
    if (!a.start(program, args, con) || !b.start(program, args, con)) {
        s.setup_failed = 3;
        return s;
    }
    a.read_lines(1);
    b.read_lines(1);
    std::atomic<bool> done{false};
    std::thread others([&] {
        DWORD n = 0;
        // Bounded, so that the workers' lines stay on the screen.
        for (int i = 0; i < 100000 && !done.load(); i++) WriteConsoleW(con, L"~", 1, &n, nullptr);
    });
    a.send(first_requests);
    b.send(second_requests);
    *first_exit = a.finish();
    b.finish();
    done = true;
    others.join();
    return ended(b, con, page, s);
}

// Whether the screen holds one of `want`.
inline bool holds_one_of(const shown& s, const std::vector<std::wstring>& want) {
    for (const std::wstring& w : want) {
        if (s.screen.find(w) != std::wstring::npos) return true;
    }
    return false;
}

// The form a console shows a UTF-8 text in, whatever its page: as written.
inline std::vector<std::wstring> utf8_forms(const std::string& prefix, const std::string& text) {
    return {host_process::widen(prefix + text)};
}

// For a failed expectation: what the run left.
inline void describe(const shown& s) {
    fprintf(stderr, "exit %lu, replies \"%s\", pages %u/%u, mode %lx (made %lx), screen:\n%s\n", s.exit_code,
            s.replies.c_str(), GetConsoleCP(), GetConsoleOutputCP(), (unsigned long)s.mode, (unsigned long)made_mode(),
            host_process::narrow(s.rows.c_str()).c_str());
}

}  // namespace console_screen
#endif
