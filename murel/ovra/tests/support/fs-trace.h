// The durable-write tests on POSIX: the current test runs again with the
// preloaded trace of fsync and rename (tests/fs_trace_shim.cpp of the
// common library), and the trace is read back as lines of words.
#pragma once

#ifndef _WIN32

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs_trace {

inline std::string canonical(const std::string& p) {
    return std::filesystem::weakly_canonical(std::filesystem::u8path(p)).u8string();
}

// Runs the current test again with `shim` preloaded, tracing to `trace`,
// and VELOTUNE_DURABLE_DIR set to `dir` (the traced run's sign that it is
// one), and the shim's switches in `more` ("NAME=VALUE"); its exit status,
// and its output in `out`.
inline int rerun_traced(const char* shim, const std::string& trace, const std::string& dir, std::string& out,
                        const std::vector<std::string>& more = {}) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + shim, "VELOTUNE_FS_TRACE=" + trace,
                                    "VELOTUNE_DURABLE_DIR=" + dir,
                                    "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    env.insert(env.end(), more.begin(), more.end());
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string cmd = "env";
    for (const std::string& e : env) cmd += " '" + e + "'";
    cmd += " '" + std::string(exe) + "' '--gtest_filter=" + t->test_suite_name() + "." + t->name() + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, got);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the current test again with the shim failing the call `spec` names
// once ("STEP:ERRNO:END[:N]", VELOTUNE_FS_AGAIN), from a fresh trace: the
// run must end with status 0 and the trace must show the call was failed.
// The run's output, for the caller's own checks.
inline std::string rerun_with_call_failed_once(const char* shim, const std::string& trace, const std::string& dir,
                                               const std::string& spec) {
    std::remove(trace.c_str());
    std::string out;
    EXPECT_EQ(rerun_traced(shim, trace, dir, out, {"VELOTUNE_FS_AGAIN=" + spec}), 0) << out;
    std::ifstream traced(trace);
    const std::string calls((std::istreambuf_iterator<char>(traced)), std::istreambuf_iterator<char>());
    EXPECT_NE(calls.find("again "), std::string::npos) << "the call was not failed";
    return out;
}

// The trace's lines whose first path lies under `root`, in order, each as
// its call ("fsync", "rename") and its paths made canonical.
inline std::vector<std::vector<std::string>> lines_under(const std::string& trace, const std::string& root) {
    const std::string base = canonical(root);
    std::vector<std::vector<std::string>> lines;
    std::ifstream file(trace);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x == "fsync" || x == "rename" ? x : canonical(x));
        if (w.size() >= 2 && w[1].compare(0, base.size(), base) == 0) lines.push_back(w);
    }
    return lines;
}

}  // namespace fs_trace

#endif
