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

#include "fs-trace.h"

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
