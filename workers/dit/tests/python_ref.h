// Runs reference computations in NumPy/SciPy and exchanges raw arrays with
// them through files in a per-process scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pyref {

inline pid_t& scratch_owner() {
    static pid_t owner = 0;
    return owner;
}

inline std::string& scratch_name() {
    static std::string dir;
    return dir;
}

inline void remove_scratch() {
    // Death-test children exit through here too; only the creator cleans up.
    if (getpid() != scratch_owner()) return;
    const std::string cmd = "rm -rf '" + scratch_name() + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", scratch_name().c_str());
}

// A fresh directory for this test process, with a trailing '/', removed at exit.
inline const std::string& scratch_dir() {
    std::string& dir = scratch_name();
    if (dir.empty()) {
        dir = testing::TempDir() + "velotune_dit_" + std::to_string(getpid()) + "/";
        const std::string cmd = "mkdir -p '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot create " << dir;
        scratch_owner() = getpid();
        atexit(remove_scratch);
    }
    return dir;
}

inline std::string path(const std::string& name) { return scratch_dir() + name; }

// Runs a Python script (stored in the scratch directory) with the scratch
// directory as its only argument; true when it exits with 0.
inline bool run(const std::string& name, const std::string& script) {
    const std::string file = path(name + ".py");
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) return false;
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    const std::string cmd = "/usr/bin/python3 '" + file + "' '" + scratch_dir() + "'";
    return system(cmd.c_str()) == 0;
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
