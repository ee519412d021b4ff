// Runs reference computations in NumPy/SciPy and exchanges raw arrays with
// them through files in a per-process scratch directory.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host-process.h"

namespace pyref {

inline long this_process() {
#ifdef _WIN32
    return long(_getpid());
#else
    return long(getpid());
#endif
}

inline long& scratch_owner() {
    static long owner = 0;
    return owner;
}

inline std::string& scratch_name() {
    static std::string dir;
    return dir;
}

inline void remove_scratch() {
    // Death-test children exit through here too; only the creator cleans up.
    if (this_process() != scratch_owner()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_name(), ec);
#ifndef _WIN32
    // Windows keeps files that are still mapped or open (a death-test child
    // ends while it holds them), and its temporary folder is cleaned anyway.
    if (ec) fprintf(stderr, "cannot remove %s\n", scratch_name().c_str());
#endif
}

// A fresh directory for this test process, with a trailing '/', removed at exit.
inline const std::string& scratch_dir() {
    std::string& dir = scratch_name();
    if (dir.empty()) {
        dir = testing::TempDir() + "velotune_dit_" + std::to_string(this_process()) + "/";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) ADD_FAILURE() << "cannot create " << dir;
        scratch_owner() = this_process();
        atexit(remove_scratch);
    }
    return dir;
}

inline std::string path(const std::string& name) { return scratch_dir() + name; }

// Creates a directory and its parents; true when it exists afterwards.
inline bool make_dir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return !ec;
}

// The host's name of a file or folder of the test (a folder keeps its
// trailing '/'), for paths inside Python code: the same text on Linux.
inline std::string host(const std::string& name) {
    if (name.empty() || name.back() != '/') return host_process::host_path(name);
    return host_process::host_path(name.substr(0, name.size() - 1)) + "/";
}

// Runs a Python script (stored in the scratch directory) with the scratch
// directory as its only argument; true when it exits with 0.
inline bool run(const std::string& name, const std::string& script) {
    const std::string file = path(name + ".py");
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return false;
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    return host_process::run("/usr/bin/python3", {host(file), host(scratch_dir())}) == 0;
}

template <typename T>
void write_raw(const std::string& file, const std::vector<T>& v) {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr) << file;
    const size_t written = v.empty() ? 0 : fwrite(v.data(), sizeof(T), v.size(), f);
    ASSERT_EQ(fclose(f), 0);
    ASSERT_EQ(written, v.size());
}

// The whole file as elements of T; empty when it cannot be read.
template <typename T>
std::vector<T> read_raw(const std::string& file) {
    std::vector<T> v;
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return v;
    T x;
    while (fread(&x, sizeof(T), 1, f) == 1) v.push_back(x);
    fclose(f);
    return v;
}

}  // namespace pyref
