// The .npy writer's output reaches the disk before its name does: the
// temporary's data is synced before the rename and the folder after it. On
// POSIX the test runs again with a preloaded trace of fsync and rename and
// reads their order; on Windows (under wine) the same writes run through the
// flush and the written-through rename.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "npy.h"
#include "python_ref.h"

namespace fs = std::filesystem;

namespace {

// A new file, then the same name replaced.
void write_arrays(const std::string& dir) {
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {-1, -2};
    write_npy_f32((dir + "out.npy").c_str(), a.data(), {2, 3});
    write_npy_f32((dir + "out.npy").c_str(), b.data(), {2});
    const NpyArray back = read_npy_f32((dir + "out.npy").c_str());
    EXPECT_EQ(back.shape, (std::vector<int64_t>{2}));
    EXPECT_EQ(back.data, b);
    size_t names = 0;
    for (const auto& entry : fs::directory_iterator(dir)) names += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(names, 1u);  // no temporary left
}

#ifndef _WIN32
// Runs the current test again in a child with `env` (NAME=value words)
// added; its exit status, and its output in `out`.
int rerun_self(const std::vector<std::string>& env, std::string& out) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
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

std::string canonical(const std::string& p) { return fs::weakly_canonical(p).string(); }
#endif

}  // namespace

TEST(NpyDurable, DataIsSyncedBeforeTheRenameAndTheFolderAfter) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the traced run
        write_arrays(dir);
        return;
    }
    const std::string dir = pyref::path("durable/");
    fs::remove_all(dir);
    ASSERT_TRUE(pyref::make_dir(dir));
#ifdef _WIN32
    write_arrays(dir);
#else
    const std::string trace = pyref::path("durable-trace.txt");
    fs::remove(trace);
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string out;
    const int status = rerun_self({std::string("LD_PRELOAD=") + VELOTUNE_FS_TRACE_SHIM, "VELOTUNE_FS_TRACE=" + trace,
                                   "VELOTUNE_DURABLE_DIR=" + dir,
                                   "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                  out);
    ASSERT_EQ(status, 0) << out;
    const std::string root = canonical(dir);
    std::vector<std::vector<std::string>> lines;  // those that name the folder, in order
    std::ifstream file(trace);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x == "fsync" || x == "rename" ? x : canonical(x));
        if (w.size() >= 2 && w[1].compare(0, root.size(), root) == 0) lines.push_back(w);
    }
    int renames = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i][0] != "rename") continue;
        renames++;
        ASSERT_EQ(lines[i].size(), 3u);
        EXPECT_EQ(lines[i][2], canonical(dir + "out.npy"));
        ASSERT_GT(i, 0u);
        EXPECT_EQ(lines[i - 1], (std::vector<std::string>{"fsync", lines[i][1]})) << "data before the rename";
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1], (std::vector<std::string>{"fsync", root})) << "folder after the rename";
    }
    EXPECT_EQ(renames, 2);
#endif
}
