// The .npy writer's output reaches the disk before its name does: the
// temporary's data is synced before the rename and the folder after it. On
// POSIX the test runs again with a preloaded trace of fsync and rename and
// reads their order; on Windows (under wine) the same writes run through the
// flush and the written-through rename.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "fs-trace.h"

#include "npy.h"
#include "ovra-platform.h"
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
    std::string out;
    const int status = fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, trace, dir, out);
    ASSERT_EQ(status, 0) << out;
    const std::string root = fs_trace::canonical(dir);
    const std::vector<std::vector<std::string>> lines = fs_trace::lines_under(trace, dir);
    int renames = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i][0] != "rename") continue;
        renames++;
        ASSERT_EQ(lines[i].size(), 3u);
        EXPECT_EQ(lines[i][2], fs_trace::canonical(dir + "out.npy"));
        ASSERT_GT(i, 0u);
        EXPECT_EQ(lines[i - 1], (std::vector<std::string>{"fsync", lines[i][1]})) << "data before the rename";
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1], (std::vector<std::string>{"fsync", root})) << "folder after the rename";
    }
    EXPECT_EQ(renames, 2);
#endif
}

#ifndef _WIN32
// A step of the write that the system refuses ends the process with a line
// that names the step and the reason: a status of the name that cannot be
// read (the name is then not replaced on a guess), a data sync before the
// rename, and a temporary that cannot be removed after it. The old array
// stays as it was.
TEST(NpyDurable, AFailedStepIsNamedWithItsReason) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim: it ends in the write
        const std::vector<float> v = {7, 8};
        write_npy_f32((std::string(dir) + "out.npy").c_str(), v.data(), {2});
        return;
    }
    const std::string eio = strerror(EIO);
    const struct {
        const char* name;
        std::vector<std::string> shim;
        std::string line;      // after the folder's name
        std::string left;      // a line before it, after the folder's name; empty: none
        bool link;             // out.npy a link to real.npy
    } cases[] = {
        {"status", {"VELOTUNE_FS_FAIL_LSTAT=/out.npy"}, "[npy] FATAL: cannot read the status of @out.npy: " + eio, "", true},
        {"sync", {"VELOTUNE_FS_FAIL_FILE_SYNC=.tmp"}, "[npy] FATAL: cannot sync the data written for @out.npy to the disk: " + eio, "", false},
        {"sync, kept temporary", {"VELOTUNE_FS_FAIL_FILE_SYNC=.tmp", "VELOTUNE_FS_FAIL_REMOVE=.tmp"},
         "[npy] FATAL: cannot sync the data written for @out.npy to the disk: " + eio,
         ", left by the failed write: " + std::string(strerror(EACCES)), false},
        // The rename's own sync of the data, after the first went through: no rename was tried.
        {"second sync", {"VELOTUNE_FS_FAIL_FILE_SYNC=.tmp", "VELOTUNE_FS_FAIL_FILE_SYNC_SKIP=1"},
         "[npy] FATAL: cannot sync the data written for @out.npy to the disk: " + eio, "", false},
    };
    // A link whose resolution fails: one that leads to an old output is not
    // written through in place (its bytes and inode stay); one that leads
    // nowhere is written through, and what the failed write made there is
    // removed though the new target's name could not be had at once.
    const struct {
        const char* name;
        bool dangling;                  // real.npy missing
        std::vector<std::string> shim;  // the first realpath of out.npy fails, or the one after SKIP
        int status;
        std::string line;  // after the folder's name; empty: none
    } links[] = {
        {"old output", false, {"VELOTUNE_FS_FAIL_REALPATH_ONCE=/out.npy"}, 1,
         "[npy] FATAL: cannot resolve the link @out.npy: " + std::string(strerror(ENOMEM))},
        {"old output, a full disk after", false,
         {"VELOTUNE_FS_FAIL_REALPATH_ONCE=/out.npy", "VELOTUNE_FS_FULL_AT_FLUSH=real.npy"}, 1,
         "[npy] FATAL: cannot resolve the link @out.npy: " + std::string(strerror(ENOMEM))},
        {"dangling", true, {"VELOTUNE_FS_FAIL_REALPATH_ONCE=/out.npy"}, 0, ""},
        {"dangling, new target", true,
         {"VELOTUNE_FS_FAIL_REALPATH_ONCE=/out.npy", "VELOTUNE_FS_FAIL_REALPATH_SKIP=1",
          "VELOTUNE_FS_FULL_AT_FLUSH=real.npy"},
         1, "[npy] FATAL: write to @out.npy failed: " + std::string(strerror(ENOSPC))},
    };
    for (const auto& c : links) {
        SCOPED_TRACE(c.name);
        const std::string dir = pyref::path("durable_steps/");
        fs::remove_all(dir);
        ASSERT_TRUE(pyref::make_dir(dir));
        const std::vector<float> old = {1, 2, 3};
        if (!c.dangling) write_npy_f32((dir + "real.npy").c_str(), old.data(), {3});
        std::ifstream before_file(dir + "real.npy", std::ios::binary);
        const std::string before((std::istreambuf_iterator<char>(before_file)), std::istreambuf_iterator<char>());
        struct stat st_before = {};
        if (!c.dangling) {
            ASSERT_EQ(stat((dir + "real.npy").c_str(), &st_before), 0);
        }
        fs::create_symlink("real.npy", dir + "out.npy");
        std::string out;
        EXPECT_EQ(fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, pyref::path("durable-steps-trace.txt"), dir, out, c.shim),
                  c.status)
            << out;
        if (!c.line.empty()) {
            std::string line = c.line;
            line.replace(line.find('@'), 1, dir);
            EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
        }
        EXPECT_TRUE(ovra_plat_is_link((dir + "out.npy").c_str()));
        if (!c.dangling) {
            std::ifstream after_file(dir + "real.npy", std::ios::binary);
            const std::string after((std::istreambuf_iterator<char>(after_file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(after, before) << out;
            struct stat st_after = {};
            ASSERT_EQ(stat((dir + "real.npy").c_str(), &st_after), 0);
            EXPECT_EQ(st_after.st_ino, st_before.st_ino);
        } else if (c.status == 0) {
            EXPECT_EQ(read_npy_f32((dir + "real.npy").c_str()).data, (std::vector<float>{7, 8})) << out;
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "real.npy"))) << out;
        }
        size_t names = 0;
        for (const auto& entry : fs::directory_iterator(dir)) names += entry.path().filename() != "out.npy" ? 1 : 0;
        EXPECT_EQ(names, c.dangling && c.status != 0 ? 0u : 1u) << out;  // no temporary left
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = pyref::path("durable_steps/");
        fs::remove_all(dir);
        ASSERT_TRUE(pyref::make_dir(dir));
        const std::vector<float> old = {1, 2, 3};
        write_npy_f32((dir + (c.link ? "real.npy" : "out.npy")).c_str(), old.data(), {3});
        if (c.link) fs::create_symlink("real.npy", dir + "out.npy");
        std::string out;
        EXPECT_EQ(fs_trace::rerun_traced(VELOTUNE_FS_TRACE_SHIM, pyref::path("durable-steps-trace.txt"), dir, out, c.shim), 1);
        auto at = [&](const std::string& text) {
            std::string line = text;
            line.replace(line.find('@'), 1, dir);
            return line;
        };
        const size_t fatal = out.find(at(c.line) + "\n");
        EXPECT_NE(fatal, std::string::npos) << out;
        EXPECT_EQ(read_npy_f32((dir + "out.npy").c_str()).data, old);
        EXPECT_EQ(ovra_plat_is_link((dir + "out.npy").c_str()), c.link);
        std::vector<std::string> rest;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().u8string();
            if (name != "out.npy" && name != "real.npy") rest.push_back(entry.path().u8string());
        }
        if (c.left.empty()) {
            EXPECT_TRUE(rest.empty()) << out;
            continue;
        }
        ASSERT_EQ(rest.size(), 1u) << out;
        const size_t kept = out.find("[npy] cannot remove " + rest[0] + c.left + "\n");
        EXPECT_NE(kept, std::string::npos) << out;
        EXPECT_LT(kept, fatal) << out;
    }
}

// A call on the files of a write and a read that the system interrupted
// (EINTR) or found not ready (EAGAIN), as network and user-space file
// systems answer, is made again: the array is written and read whole, and
// no line is said. Each open, write, read and sync of the exchange in turn.
TEST(NpyDurable, InterruptedAndWouldBlockCallsAreMadeAgain) {
    if (const char* dir = std::getenv("VELOTUNE_DURABLE_DIR")) {  // the run with the shim
        const std::vector<float> v = {7, 8};
        write_npy_f32((std::string(dir) + "out.npy").c_str(), v.data(), {2});
        EXPECT_EQ(read_npy_f32((std::string(dir) + "out.npy").c_str()).data, v);
        return;
    }
    const char* steps[] = {
        "open:.tmp:0",             // the temporary created
        "write:.tmp:0",            // its bytes
        "open:.tmp:1",             // opened for its sync
        "sync:.tmp:0",             // the sync
        "open:.tmp:2",             // opened again for the rename's sync
        "sync:.tmp:1",             // the rename's sync
        "open:durable_again:0",    // the folder opened for its sync
        "sync:durable_again:0",    // the folder's sync
        "open:/out.npy:0",         // the array opened to be read
        "read:/out.npy:0",         // its bytes
    };
    for (const char* step : steps) {
        for (const int err : {EINTR, EAGAIN}) {
            std::string spec = step;
            spec.insert(spec.find(':') + 1, std::to_string(err) + ":");
            SCOPED_TRACE(spec);
            const std::string dir = pyref::path("durable_again/");
            fs::remove_all(dir);
            ASSERT_TRUE(pyref::make_dir(dir));
            const std::vector<float> old = {1, 2, 3};
            write_npy_f32((dir + "out.npy").c_str(), old.data(), {3});
            const std::string trace = pyref::path("durable-again-trace.txt");
            const std::string out = fs_trace::rerun_with_call_failed_once(VELOTUNE_FS_TRACE_SHIM, trace, dir, spec);
            EXPECT_EQ(out.find("[npy]"), std::string::npos) << out;
            EXPECT_EQ(read_npy_f32((dir + "out.npy").c_str()).data, (std::vector<float>{7, 8}));
        }
    }
}
#endif
