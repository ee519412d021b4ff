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

#include "fs-trace.h"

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
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, trace, work, out);
    ASSERT_EQ(status, 0) << out;
    const std::vector<std::vector<std::string>> lines = fs_trace::lines_under(trace, work);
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
