// Written files reach the disk before their names do: the atomic write and a
// download's own renames sync the file's data before the rename and the
// folder after it. On POSIX the test runs again with a preloaded trace of
// fsync and rename and reads their order; on Windows (under wine) the same
// writes run through the flush and the written-through rename.
#include "download.h"

#include "local_hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace commontest;
namespace fs = std::filesystem;

namespace {

// The writes under test, in `dir`: an atomic write into a folder not made
// yet, a direct download with its ETag sidecar, and a replacing atomic write.
void write_files(const std::string& dir) {
    local_hub hub("durable");
    ASSERT_TRUE(hub.ok());
    const std::string body = pattern(5000);
    hub.set_routes({{"/m.okto", {{"body", body}, {"ranges", true}, {"headers", {{"ETag", "\"d1\""}}}}}});
    fs_write_file_atomic(fs_path_from_utf8(dir + "/refs/main"), "0123456789012345678901234567890123456789");
    EXPECT_EQ(common_download_file_single(hub.url("m.okto"), dir + "/m.okto", common_download_opts{}), 200);
    fs_write_file_atomic(fs_path_from_utf8(dir + "/refs/main"), "9876543210987654321098765432109876543210");
    EXPECT_EQ(read_file(dir + "/m.okto"), body);
    EXPECT_EQ(read_file(dir + "/m.okto.etag"), "\"d1\"");
    EXPECT_EQ(read_file(dir + "/refs/main"), "9876543210987654321098765432109876543210");
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(dir + "/m.okto.downloadInProgress")));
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

std::string canonical(const std::string& p) { return fs::weakly_canonical(fs_path_from_utf8(p)).u8string(); }
#endif

}  // namespace

TEST(DurableWrites, DataIsSyncedBeforeTheRenameAndTheFolderAfter) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the traced run
        write_files(dir);
        return;
    }
    scratch_dir dir("durable");
    const std::string work = dir.file("work");
#ifdef _WIN32
    write_files(work);
#else
    const std::string trace = dir.file("trace.txt");
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string out;
    const int status = rerun_self({std::string("LD_PRELOAD=") + VELOTUNE_FS_TRACE_SHIM, "VELOTUNE_FS_TRACE=" + trace,
                                   "VELOTUNE_DURABLE_DIR=" + work,
                                   "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                  out);
    ASSERT_EQ(status, 0) << out;
    // The lines that name the work folder, in order.
    const std::string root = canonical(work);
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(read_file(trace));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x == "fsync" || x == "rename" ? x : canonical(x));
        if (w.size() >= 2 && w[1].compare(0, root.size(), root) == 0) lines.push_back(w);
    }
    std::vector<std::string> renamed;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i][0] != "rename") continue;
        ASSERT_EQ(lines[i].size(), 3u);
        const std::string& from = lines[i][1];
        const std::string& to = lines[i][2];
        renamed.push_back(fs::path(to).filename().u8string());
        ASSERT_GT(i, 0u) << to;
        EXPECT_EQ(lines[i - 1], (std::vector<std::string>{"fsync", from})) << "data before the rename of " << to;
        ASSERT_LT(i + 1, lines.size()) << to;
        EXPECT_EQ(lines[i + 1], (std::vector<std::string>{"fsync", fs::path(to).parent_path().u8string()}))
            << "folder after the rename of " << to;
    }
    // Both ref writes, the two sidecars and the download itself.
    EXPECT_EQ(renamed, (std::vector<std::string>{"main", "m.okto.downloadInProgress.etag", "m.okto", "m.okto.etag", "main"}));
#endif
}
