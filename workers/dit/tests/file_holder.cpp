// A second process that holds a file, as a player, a scanner or a
// memory-mapped load holds an output of the audio worker:
//   velotune-test-file-holder PATH MODE MILLISECONDS
// opens PATH, writes "held\n" on standard output and lets the file go after
// MILLISECONDS. MODE: "read" (open for reading, shared for reading only),
// "crt" (the C runtime's read-and-write mode), "map" (a mapped view, the
// handles closed). Exit code 2 when the file cannot be held.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ovra-platform.h"

int main(int argc, char** argv) {
    ovra_plat_utf8_args(&argc, &argv);
    if (argc != 4) return 2;
    const std::string mode = argv[2];
    FILE* f = nullptr;
#ifdef _WIN32
    const int n = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, nullptr, 0);
    std::wstring path(size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, &path[0], n);
    HANDLE h = INVALID_HANDLE_VALUE;
    const void* view = nullptr;
    if (mode == "read") {
        h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
    } else if (mode == "crt") {
        f = ovra_plat_fopen_utf8(argv[1], "r+b");
        if (f == nullptr) return 2;
    } else if (mode == "map") {
        h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE m = h == INVALID_HANDLE_VALUE ? nullptr : CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
        view = m ? MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (m) CloseHandle(m);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        if (view == nullptr) return 2;
    } else {
        return 2;
    }
#else
    void* view = nullptr;
    f = ovra_plat_fopen_utf8(argv[1], mode == "crt" ? "r+b" : "rb");
    if (f == nullptr) return 2;
    if (mode == "map") {
        view = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fileno(f), 0);
        if (view == MAP_FAILED) return 2;
    }
#endif
    ovra_plat_set_binary(stdout);
    fputs("held\n", stdout);
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[3])));
#ifdef _WIN32
    if (view) UnmapViewOfFile(view);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
#else
    if (view) munmap(view, 1);
#endif
    if (f) fclose(f);
    return 0;
}
