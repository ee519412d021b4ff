// Written files reach the disk before their names do: the atomic write, a
// download's own renames and a rename into another folder sync the file's
// data before the rename and the new name's folder after it. On POSIX the test runs again with a preloaded trace of
// fsync and rename and reads their order; on Windows (under wine) the same
// writes run through the flush and the written-through rename.
#include "download.h"

#include "local_hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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
    // A rename into another folder: the folder that now holds the name is the one synced.
    fs::create_directories(fs_path_from_utf8(dir + "/staged"));
    fs::create_directories(fs_path_from_utf8(dir + "/placed"));
    write_file(dir + "/staged/moved.okto", "moved");
    EXPECT_TRUE(fs_rename_file_durable(fs_path_from_utf8(dir + "/staged/moved.okto"),
                                       fs_path_from_utf8(dir + "/placed/moved.okto")));
    EXPECT_EQ(read_file(dir + "/placed/moved.okto"), "moved");
}


#ifdef __linux__
// This thread without the override of files' access rights, as an ordinary
// account, for the guard's life (an account without it loses nothing).
class no_dac_override {
public:
    no_dac_override() {
        if (syscall(SYS_capget, &head_, saved_) != 0) return;
        __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
        less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &head_, less) == 0;
    }
    ~no_dac_override() {
        if (dropped_) syscall(SYS_capset, &head_, saved_);
    }
    bool ok() const { return dropped_; }

private:
    __user_cap_header_struct head_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

// An atomic write and a download into `dir`, a folder whose sync fails for
// `reason`: both are in place, each rename with a warning naming the file,
// the folder and the reason.
void write_into_unsynced_folder(const std::string& dir, const std::string& reason) {
    local_hub hub("unsynced");
    ASSERT_TRUE(hub.ok());
    const std::string body = pattern(3000);
    hub.set_routes({{"/m.okto", {{"body", body}, {"ranges", true}}}});
    log_capture log(2);
    ASSERT_NO_THROW(fs_write_file_atomic(fs_path_from_utf8(dir + "/main"), "abc"));
    EXPECT_EQ(common_download_file_single(hub.url("m.okto"), dir + "/m.okto", common_download_opts{}), 200);
    const std::string text = log.text();
    for (const char* name : {"/main", "/m.okto"}) {
        EXPECT_NE(text.find(dir + name + " is in place, but its folder " + dir + " cannot be synced: " + reason),
                  std::string::npos)
            << text;
    }
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(read_file(dir + "/main"), "abc");
    EXPECT_EQ(read_file(dir + "/m.okto"), body);
    EXPECT_FALSE(fs::exists(fs_path_from_utf8(dir + "/m.okto.downloadInProgress")));
}
#endif

}  // namespace

#ifdef __linux__
// A folder the account may write and enter but not list (mode 0300) cannot
// be opened to be synced: the renames took place, and the writes are done.
TEST(DurableWrites, AFolderTheAccountCannotListTakesTheWrites) {
    scratch_dir dir("unlisted");
    const std::string work = dir.file("work");
    ASSERT_TRUE(fs_make_dirs(fs_path_from_utf8(work)));
    ASSERT_EQ(chmod(work.c_str(), 0300), 0);
    no_dac_override guard;
    ASSERT_TRUE(guard.ok());
    write_into_unsynced_folder(work, "Permission denied");
}

// A file system that fails a folder's sync (EIO, as a network one can).
TEST(DurableWrites, AFolderSyncThatFailsLeavesTheWritesDone) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the failing sync
        write_into_unsynced_folder(dir, "Input/output error");
        return;
    }
    scratch_dir dir("eio");
    const std::string work = dir.file("work");
    ASSERT_TRUE(fs_make_dirs(fs_path_from_utf8(work)));
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), work, out,
                                              {"VELOTUNE_FS_FAIL_FOLDER_SYNC=5"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A download whose data cannot be synced, or whose rename fails: its line
// names the call and the system's reason, and the one attempt made.
TEST(DurableWrites, ADownloadWhoseSyncOrRenameFailsSaysWhich) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the failing calls
        local_hub hub("unrenamed");
        ASSERT_TRUE(hub.ok());
        hub.set_routes({{"/s.okto", {{"body", pattern(3000)}, {"ranges", true}, {"headers", {{"ETag", "\"s\""}}}}},
                        {"/r.okto", {{"body", pattern(3000)}, {"ranges", true}, {"headers", {{"ETag", "\"r\""}}}}}});
        const std::string d = dir;
        log_capture log(2);
        EXPECT_EQ(common_download_file_single(hub.url("s.okto"), d + "/s.okto", common_download_opts{}), -1);
        EXPECT_EQ(common_download_file_single(hub.url("r.okto"), d + "/r.okto", common_download_opts{}), -1);
        const std::string text = log.text();
        EXPECT_NE(text.find("unable to sync file: " + d + "/s.okto.downloadInProgress: Input/output error\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("unable to rename file: " + d + "/r.okto.downloadInProgress to " + d +
                            "/r.okto: Invalid cross-device link\n"),
                  std::string::npos)
            << text;
        size_t once = 0;
        for (size_t at = 0; (at = text.find("download failed after 1 attempt\n", at)) != std::string::npos; at++) once++;
        EXPECT_EQ(once, 2u) << text;
        EXPECT_EQ(hub.count("GET", "/s.okto"), 1);
        EXPECT_EQ(hub.count("GET", "/r.okto"), 1);
        return;
    }
    scratch_dir dir("unrenamed");
    const std::string work = dir.file("work");
    ASSERT_TRUE(fs_make_dirs(fs_path_from_utf8(work)));
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), work, out,
                                              {"VELOTUNE_FS_FAIL_FILE_SYNC=/s.okto.downloadInProgress",
                                               "VELOTUNE_FS_FAIL_RENAME=/r.okto"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The disk fills at the last flush of a short text, under a C runtime whose
// close reports nothing (wine's): the write fails with the disk's reason and
// the old text stays, with no temporary file beside it.
TEST(DurableWrites, ALastFlushThatFailsIsAFailedWrite) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {
        const fs::path target = fs_path_from_utf8(std::string(dir) + "/main");
        try {
            fs_write_file_atomic(target, "new");
            ADD_FAILURE() << "the write is taken as done";
        } catch (const fs_write_error& e) {
            EXPECT_EQ(e.reason, "No space left on device");
        }
        EXPECT_EQ(read_file(std::string(dir) + "/main"), "old");
        size_t names = 0;
        for (const auto& entry : fs::directory_iterator(fs_path_from_utf8(dir))) names += entry.is_regular_file();
        EXPECT_EQ(names, 1u);
        return;
    }
    scratch_dir dir("full");
    const std::string work = dir.file("work");
    fs_write_file_atomic(fs_path_from_utf8(work + "/main"), "old");
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, dir.file("trace.txt"), work, out,
                                              {"VELOTUNE_FS_FULL_AT_FLUSH=" + work + "/", "VELOTUNE_FS_CLOSE_HIDES_FLUSH=1"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
#endif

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
    EXPECT_EQ(renamed, (std::vector<std::string>{"main", "m.okto.downloadInProgress.etag", "m.okto", "m.okto.etag", "main",
                                                 "moved.okto"}));
#endif
}
