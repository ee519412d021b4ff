// The layer's durable file calls on both platforms (the Windows half under
// wine): a synced rename replaces its target whole, long non-ASCII names
// included, and leaves both names alone when it cannot happen; the free
// space of a volume is known through a folder or a file on it; a name's kind
// tells a missing file from a status that cannot be read, and a file stands
// in the way of a folder of its name.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host-process.h"
#include "ovra-platform.h"

namespace {

std::string scratch() {
    std::string dir = testing::TempDir() + "/ovra_plat_files_" + std::to_string(host_process::process_id()) +
                      "/\xce\xbc\xce\xbf\xce\xbd\xcf\x84\xce\xad\xce\xbb\xce\xbf-" + std::string(120, 'x') + "/" +
                      std::string(120, 'y');  // past the classic limit on Windows
    return dir;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string read_text(const std::string& path) {
    std::string out;
    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "rb");
    if (!f) return "<absent>";
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

TEST(PlatformFiles, DurableRenameReplacesTheTargetWhole) {
    const std::string dir = scratch();
    ASSERT_TRUE(ovra_plat_make_dirs(dir.c_str())) << dir;
    const std::string from = dir + "/new.tmp", to = dir + "/\xe6\xa8\xa1\xe5\x9e\x8b.okto";
    for (const std::string& left : {from, to}) ASSERT_TRUE(ovra_plat_remove(left.c_str()));

    ASSERT_TRUE(write_text(to, "old"));
    ASSERT_TRUE(write_text(from, "new bytes"));
    EXPECT_TRUE(ovra_plat_sync_file(from.c_str())) << ovra_plat_last_error_text();
    ASSERT_TRUE(ovra_plat_rename_durable(from.c_str(), to.c_str())) << ovra_plat_last_error_text();
    EXPECT_EQ(read_text(to), "new bytes");
    EXPECT_EQ(ovra_plat_path_kind(from.c_str()), OVRA_PLAT_PATH_MISSING);

    // A source that is not there: nothing is renamed and the target stays.
    EXPECT_FALSE(ovra_plat_sync_file(from.c_str()));
    EXPECT_FALSE(ovra_plat_rename_durable(from.c_str(), to.c_str()));
    EXPECT_EQ(read_text(to), "new bytes");
    // A target folder that is not there: the source stays.
    ASSERT_TRUE(write_text(from, "kept"));
    EXPECT_FALSE(ovra_plat_rename_durable(from.c_str(), (dir + "/missing/x").c_str()));
    EXPECT_EQ(read_text(from), "kept");
    for (const std::string& left : {from, to}) EXPECT_TRUE(ovra_plat_remove(left.c_str()));
}

#ifdef _WIN32
// What a refused rename onto a name becomes: a read-only file has its
// attribute taken off and is replaced (wine's own rename replaces it at
// once, Windows' refuses with ERROR_ACCESS_DENIED); a folder, a missing
// file and other codes fail; a sharing refusal is a held file.
TEST(PlatformFiles, ARefusedRenameOntoAReadOnlyFileClearsTheAttribute) {
    const std::string dir = scratch();
    ASSERT_TRUE(ovra_plat_make_dirs(dir.c_str())) << dir;
    const std::string ro = dir + "/read-only.npy", plain = dir + "/plain.npy";
    for (const std::string& f : {ro, plain}) {
        SetFileAttributesW(host_process::widen(f).c_str(), FILE_ATTRIBUTE_NORMAL);
        ASSERT_TRUE(write_text(f, "old"));
    }
    ASSERT_TRUE(SetFileAttributesW(host_process::widen(ro).c_str(), FILE_ATTRIBUTE_READONLY));
    const struct {
        std::string to;
        unsigned long err;
        enum ovra_plat_rename_refusal want;
    } cases[] = {
        {ro, ERROR_ACCESS_DENIED, OVRA_PLAT_REFUSAL_READ_ONLY},
        {ro, ERROR_SHARING_VIOLATION, OVRA_PLAT_REFUSAL_HELD},
        {plain, ERROR_ACCESS_DENIED, OVRA_PLAT_REFUSAL_HELD},  // the account may delete it: a mapped view
        {plain, ERROR_USER_MAPPED_FILE, OVRA_PLAT_REFUSAL_HELD},
        {dir, ERROR_ACCESS_DENIED, OVRA_PLAT_REFUSAL_FINAL},
        {dir + "/missing.npy", ERROR_ACCESS_DENIED, OVRA_PLAT_REFUSAL_FINAL},
        {ro, ERROR_DISK_FULL, OVRA_PLAT_REFUSAL_FINAL},
    };
    for (const auto& c : cases) EXPECT_EQ(ovra_plat_rename_refusal_of(c.to.c_str(), c.err), c.want) << c.to << " " << c.err;
    // Replaced whole, and the new file is not read-only.
    const std::string from = dir + "/new.tmp";
    ASSERT_TRUE(write_text(from, "new bytes"));
    ASSERT_TRUE(ovra_plat_rename_durable(from.c_str(), ro.c_str())) << ovra_plat_last_error_text();
    EXPECT_EQ(read_text(ro), "new bytes");
    EXPECT_EQ(GetFileAttributesW(host_process::widen(ro).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    for (const std::string& f : {ro, plain}) EXPECT_TRUE(ovra_plat_remove(f.c_str()));
}
#endif

TEST(PlatformFiles, FreeSpaceThroughAFolderOrAFile) {
    const std::string dir = scratch();
    ASSERT_TRUE(ovra_plat_make_dirs(dir.c_str())) << dir;
    const std::string file = dir + "/f.bin";
    ASSERT_TRUE(write_text(file, "x"));
    uint64_t by_dir = 0, by_file = 0;
    ASSERT_TRUE(ovra_plat_free_space(dir.c_str(), &by_dir)) << ovra_plat_last_error_text();
    ASSERT_TRUE(ovra_plat_free_space(file.c_str(), &by_file)) << ovra_plat_last_error_text();
    EXPECT_GT(by_dir, 0u);
    // One volume: the two answers differ only by what others wrote meanwhile.
    const uint64_t diff = by_dir > by_file ? by_dir - by_file : by_file - by_dir;
    EXPECT_LT(diff, uint64_t(1) << 30);
    // What the user may write, not what the volume holds free: the host's
    // Python says both (the two differ by the blocks kept for root).
    std::string out;
    ASSERT_EQ(host_process::run("/usr/bin/python3",
                                {"-c", "import os, sys; s = os.statvfs(sys.argv[1]); print(s.f_bavail * s.f_frsize)",
                                 host_process::host_path(dir)},
                                &out),
              0);
    const uint64_t user = strtoull(out.c_str(), nullptr, 10);
    EXPECT_LT(by_dir > user ? by_dir - user : user - by_dir, uint64_t(1) << 30) << by_dir << " " << user;
    uint64_t none = 0;
    EXPECT_FALSE(ovra_plat_free_space((dir + "/missing/deeper").c_str(), &none));
    EXPECT_TRUE(ovra_plat_remove(file.c_str()));
}

// What a name stands for: a regular file, something else, nothing (a name
// below a file included), or a status that cannot be read, which says why.
TEST(PlatformFiles, PathKindsAndUnreadableStatus) {
    const std::string dir = scratch();
    ASSERT_TRUE(ovra_plat_make_dirs(dir.c_str())) << dir;
    const std::string file = dir + "/f.bin";
    ASSERT_TRUE(write_text(file, "x"));
    EXPECT_EQ(ovra_plat_path_kind(file.c_str()), OVRA_PLAT_PATH_REGULAR);
    EXPECT_EQ(ovra_plat_path_kind(dir.c_str()), OVRA_PLAT_PATH_OTHER);
    EXPECT_EQ(ovra_plat_path_kind((dir + "/missing").c_str()), OVRA_PLAT_PATH_MISSING);
    EXPECT_EQ(ovra_plat_path_kind((file + "/below").c_str()), OVRA_PLAT_PATH_MISSING);
    // A file of the name is no folder made, and stays.
    EXPECT_FALSE(ovra_plat_make_dirs(file.c_str()));
    EXPECT_FALSE(ovra_plat_make_dirs((file + "/").c_str()));
    EXPECT_EQ(ovra_plat_path_kind(file.c_str()), OVRA_PLAT_PATH_REGULAR);
#ifndef _WIN32
    // Two links that name each other: no status at the end of them.
    const std::string a = dir + "/loop-a", b = dir + "/loop-b";
    for (const std::string& left : {a, b}) ASSERT_TRUE(ovra_plat_remove(left.c_str()));
    ASSERT_TRUE(ovra_plat_create_file_symlink("loop-b", a.c_str()));
    ASSERT_TRUE(ovra_plat_create_file_symlink("loop-a", b.c_str()));
    EXPECT_EQ(ovra_plat_path_kind(a.c_str()), OVRA_PLAT_PATH_ERROR);
    EXPECT_STREQ(ovra_plat_last_error_text(), strerror(ELOOP));
    EXPECT_EQ(ovra_plat_path_kind("/dev/null"), OVRA_PLAT_PATH_OTHER);
    for (const std::string& left : {a, b}) EXPECT_TRUE(ovra_plat_remove(left.c_str()));
#endif
    EXPECT_TRUE(ovra_plat_remove(file.c_str()));
}
