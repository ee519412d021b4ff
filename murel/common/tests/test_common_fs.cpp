// The cache and configuration folders under a temporary HOME, cache-file
// names that would leave the folder, and atomic whole-file writes.
#include "common-fs.h"
#include "common-init.h"
#include "common_test_util.h"
#include "ovra-platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "host-process.h"  // the Windows headers
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using commontest::env_guard;
using commontest::scratch_dir;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_entries(const std::string& dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(fs_path_from_utf8(dir)); it != fs::directory_iterator(); ++it) n++;
    return n;
}

struct CommonFs : ::testing::Test {
    scratch_dir home{"fs-home"};
    env_guard h{"HOME", home.path().c_str()};
    env_guard c{"MUREL_CACHE", nullptr};
    env_guard xc{"XDG_CACHE_HOME", nullptr};
    env_guard xg{"XDG_CONFIG_HOME", nullptr};
#ifdef _WIN32
    // The per-user application-data folders, local and roaming.
    std::string local = fs_path_to_utf8(fs::absolute(fs_path_from_utf8(home.file("local"))));
    std::string roaming = fs_path_to_utf8(fs::absolute(fs_path_from_utf8(home.file("roaming"))));
    env_guard la{"LOCALAPPDATA", local.c_str()};
    env_guard ad{"APPDATA", roaming.c_str()};
    fs::path cache_dir() const { return fs_path_from_utf8(local) / "murelkit"; }
    fs::path config_dir() const { return fs_path_from_utf8(roaming) / "murelkit"; }
#else
    fs::path cache_dir() const { return fs_path_from_utf8(home.path()) / ".cache" / "murelkit"; }
    fs::path config_dir() const { return fs_path_from_utf8(home.path()) / ".config" / "murelkit"; }
#endif
};

TEST_F(CommonFs, FoldersFollowTheEnvironment) {
    EXPECT_EQ(fs_get_cache_directory(), cache_dir());
    EXPECT_EQ(fs_get_config_directory(), config_dir());
    EXPECT_FALSE(fs::exists(cache_dir().parent_path()));  // naming creates nothing
    {
        env_guard e("MUREL_CACHE", "rel/cache");  // taken as it is
        EXPECT_EQ(fs_get_cache_directory(), fs::path("rel/cache"));
    }
#ifdef _WIN32
    auto expect_refusal = [](fs::path (*lookup)(), const char* message) {
        try {
            lookup();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), message);
        }
    };
    // The home folder and the POSIX variables play no part.
    {
        env_guard e("HOME", nullptr);
        env_guard x("XDG_CACHE_HOME", home.file("xdg").c_str());
        EXPECT_EQ(fs_get_cache_directory(), cache_dir());
        EXPECT_EQ(fs_get_config_directory(), config_dir());
    }
    {
        env_guard e("LOCALAPPDATA", nullptr);
        expect_refusal(fs_get_cache_directory, "Failed to find %LOCALAPPDATA% directory");
        EXPECT_EQ(fs_get_config_directory(), config_dir());  // each folder has its own variable
    }
    {
        env_guard e("APPDATA", nullptr);
        expect_refusal(fs_get_config_directory, "Failed to find %APPDATA% directory");
    }
#else
    {
        env_guard e("MUREL_CACHE", "");  // empty counts as unset
        EXPECT_EQ(fs_get_cache_directory(), cache_dir());
    }
    {
        const std::string xdg = fs_path_to_utf8(fs::absolute(fs_path_from_utf8(home.file("xdg"))));
        env_guard e("XDG_CACHE_HOME", xdg.c_str());
        env_guard g("XDG_CONFIG_HOME", xdg.c_str());
        EXPECT_EQ(fs_get_cache_directory(), fs_path_from_utf8(xdg) / "murelkit");
        EXPECT_EQ(fs_get_config_directory(), fs_path_from_utf8(xdg) / "murelkit");
    }
    {
        env_guard e("XDG_CACHE_HOME", "relative");  // only absolute folders count
        EXPECT_EQ(fs_get_cache_directory(), cache_dir());
    }
    {
        env_guard e("HOME", nullptr);
        EXPECT_THROW(fs_get_cache_directory(), std::runtime_error);
        EXPECT_THROW(fs_get_config_directory(), std::runtime_error);
    }
#endif
}

TEST_F(CommonFs, CacheFileCreatesTheFolderAndRefusesEscapes) {
    const fs::path dir = cache_dir();
    EXPECT_EQ(fs_get_cache_file("model.okto"), dir / "model.okto");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(fs_get_cache_file("other.json"), dir / "other.json");  // existing folder is fine

    for (const char* bad : {"../evil", "sub/file", "a\\b", "..", ".", "", "/etc/passwd"}) {
        try {
            fs_get_cache_file(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("invalid cache file name"), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "sub"));

    // A folder that cannot be created names itself.
    const std::string blocker = home.file("blocker");
    std::ofstream(fs_path_from_utf8(blocker)) << "x";
    env_guard e("MUREL_CACHE", (blocker + "/cache").c_str());
    try {
        fs_get_cache_file("f");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& err) {
        EXPECT_EQ(std::string(err.what()), "failed to create cache directory: " + blocker + "/cache");
    }
}

TEST_F(CommonFs, IsDirectory) {
    const std::string file = home.file("plain");
    std::ofstream(fs_path_from_utf8(file)) << "x";
    EXPECT_TRUE(fs_is_directory(home.path()));
    EXPECT_FALSE(fs_is_directory(file));
    EXPECT_FALSE(fs_is_directory(home.file("missing")));
    // Past the classic 260 characters, through the layer's long form.
    std::string deep = home.path();
    while (deep.size() < 300) deep += u8"/\u00e9\u03bb\u4e2d-" + std::string(30, 'd');
    ASSERT_TRUE(fs_make_dirs(fs_path_from_utf8(deep)));
    EXPECT_TRUE(fs_is_directory(deep));
    fs_write_file_atomic(fs_path_from_utf8(deep + "/f"), "x");
    EXPECT_FALSE(fs_is_directory(deep + "/f"));
    std::string text;
    ASSERT_TRUE(fs_read_file(fs_path_from_utf8(deep + "/f"), text));
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(fs_read_file(fs_path_from_utf8(deep + "/missing"), text));
}

// A folder name outside any code page (Greek, CJK) set through the system's
// own call only, as the process's environment holds it; the C runtime's copy
// never sees it.
void set_in_system(const char* name, const char* utf8) {
#ifdef _WIN32
    const std::wstring wname = host_process::widen(name);
    if (utf8) ASSERT_TRUE(SetEnvironmentVariableW(wname.c_str(), host_process::widen(utf8).c_str()));
    else SetEnvironmentVariableW(wname.c_str(), nullptr);
#else
    if (utf8) ASSERT_EQ(setenv(name, utf8, 1), 0);
    else ASSERT_EQ(unsetenv(name), 0);
#endif
}

TEST_F(CommonFs, EnvironmentIsTheProcesssOwn) {
    const std::string cache = home.file(u8"\u03c7\u03c1\u03ae\u03c3\u03c4\u03b7\u03c2-\u7528\u6237");
    set_in_system("MUREL_CACHE", cache.c_str());
    EXPECT_TRUE(common_getenv_is_set("MUREL_CACHE"));
    EXPECT_EQ(common_getenv_string("MUREL_CACHE"), cache);
    EXPECT_EQ(fs_get_cache_directory(), fs_path_from_utf8(cache));
    const fs::path file = fs_get_cache_file("f.json");
    EXPECT_EQ(file, fs_path_from_utf8(cache) / "f.json");
    EXPECT_TRUE(fs_is_directory(cache));
    set_in_system("MUREL_CACHE", "");
    EXPECT_TRUE(common_getenv_is_set("MUREL_CACHE"));  // set, and empty
    EXPECT_EQ(common_getenv_string("MUREL_CACHE"), "");
    EXPECT_EQ(fs_get_cache_directory(), cache_dir());  // empty counts as unset
    set_in_system("MUREL_CACHE", nullptr);
    EXPECT_FALSE(common_getenv_is_set("MUREL_CACHE"));
#ifdef _WIN32
    // The per-user folder under a user name outside the code page.
    const std::string local_u = home.file(u8"\u03c7\u03c1\u03ae\u03c3\u03c4\u03b7\u03c2/AppData/Local");
    set_in_system("LOCALAPPDATA", local_u.c_str());
    EXPECT_EQ(fs_get_cache_directory(), fs_path_from_utf8(local_u) / "murelkit");
    set_in_system("LOCALAPPDATA", local.c_str());
#endif
    // Long values come whole.
    const std::string long_value(5000, 'v');
    set_in_system("MUREL_TEST_LONG", long_value.c_str());
    EXPECT_EQ(common_getenv_string("MUREL_TEST_LONG"), long_value);
    set_in_system("MUREL_TEST_LONG", nullptr);
}

TEST_F(CommonFs, AtomicWriteReplacesWholeFiles) {
    const fs::path target = fs_path_from_utf8(home.path()) / "new" / "deeper" / "t.json";
    fs_write_file_atomic(target, "first");
    EXPECT_EQ(read_file(target), "first");
    fs_write_file_atomic(target, std::string("a\0b", 3));
    EXPECT_EQ(read_file(target), std::string("a\0b", 3));
    fs_write_file_atomic(target, "");
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(count_entries(fs_path_to_utf8(target.parent_path())), 1u);  // no temporary left
}

TEST_F(CommonFs, FailedWriteLeavesTargetAndNoTemporary) {
    // The rename fails when the target is a non-empty folder.
    const fs::path target = fs_path_from_utf8(home.path()) / "busy";
    fs::create_directories(target / "inside");
    try {
        fs_write_file_atomic(target, "data");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to write file: " + fs_path_to_utf8(target));
    }
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(count_entries(home.path()), 1u);

#ifdef _WIN32
    // The rename fails while another handle holds the target open without
    // letting it be deleted (a share violation).
    const fs::path held = fs_path_from_utf8(home.path()) / "held";
    fs_write_file_atomic(held, "old");
    HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_THROW(fs_write_file_atomic(held, "new"), std::runtime_error);
    CloseHandle(h);
    EXPECT_EQ(read_file(held), "old");
    EXPECT_EQ(count_entries(home.path()), 2u);  // the folder and the held file
#else
    // The temporary cannot be opened in a folder without write access.
    if (geteuid() != 0) {
        const fs::path ro = fs_path_from_utf8(home.path()) / "ro";
        fs::create_directories(ro);
        fs_write_file_atomic(ro / "keep", "old");
        chmod(ro.c_str(), 0555);
        EXPECT_THROW(fs_write_file_atomic(ro / "keep", "new"), std::runtime_error);
        chmod(ro.c_str(), 0755);
        EXPECT_EQ(read_file(ro / "keep"), "old");
        EXPECT_EQ(count_entries(ro.string()), 1u);
    }
#endif
}

// A copy stands under its target name only once it is whole: one that fails
// midway leaves the old target as it was and no temporary beside it, and
// while one is under way the target name is not there.
TEST_F(CommonFs, CopyAppearsOnlyWhole) {
    const fs::path dir = fs_path_from_utf8(home.path()) / "copy";
    fs::create_directories(dir);
    const fs::path target = dir / "m.okto", source = dir / "source";
    fs_write_file_atomic(target, "old");
#ifdef _WIN32
    // Another handle holds the target open for reading and writing but not
    // for deletion: the target may be written into, but not replaced.
    fs_write_file_atomic(source, std::string(1 << 20, 's'));
    HANDLE h = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(fs_copy_file(source, target));
    CloseHandle(h);
    fs::remove(source);
#else
    // A folder opens for reading here, and its first read fails.
    fs::create_directories(source);
    EXPECT_FALSE(fs_copy_file(source, target));
    fs::remove(source);
#endif
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(count_entries(fs_path_to_utf8(dir)), 1u);

#ifndef _WIN32
    // A source that delivers its bytes only when asked: half of them are
    // written, the target name is looked at, then the rest follow.
    const fs::path pipe = dir / "pipe", fresh = dir / "fresh.okto";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string bytes(1 << 20, 'p');
    bool copied = false;
    std::thread copier([&] { copied = fs_copy_file(pipe, fresh); });
    std::FILE* w = std::fopen(pipe.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size() / 2, w), bytes.size() / 2);
    // Past a pipe's capacity the copier has been reading, so it has opened what it writes.
    std::fflush(w);
    EXPECT_FALSE(fs::exists(fresh)) << "the copy's name is there before its bytes";
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size() / 2, w), bytes.size() / 2);
    std::fclose(w);
    copier.join();
    EXPECT_TRUE(copied);
    EXPECT_EQ(read_file(fresh), bytes);
    fs::remove(pipe);
    EXPECT_EQ(count_entries(fs_path_to_utf8(dir)), 2u);  // the old target and the copy, no temporary
#endif
}

// The cache's file calls take UTF-8 names, also past the classic 260
// characters (the long-path form on Windows).
TEST_F(CommonFs, CacheFileCallsTakeUtf8AndLongNames) {
    std::string dir = home.path();
    while (dir.size() < 300) dir += u8"/\u00e9\u03bb\u4e2d-" + std::string(30, 'x');
    const fs::path d = fs_path_from_utf8(dir);
    ASSERT_TRUE(fs_make_dirs(d)) << dir;
    EXPECT_TRUE(fs_make_dirs(d));  // present already
    EXPECT_TRUE(fs_exists(d));
    const fs::path a = d / fs_path_from_utf8(u8"\u6a21\u578b.okto"), b = d / "b.okto", c = d / "c.okto";
    EXPECT_FALSE(fs_exists(a));
    std::FILE* out = fs_open_file(a, "wb");
    ASSERT_NE(out, nullptr);
    std::fputs("first line\nsecond", out);
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_EQ(fs_file_size(a), 17);
    std::string line;
    ASSERT_TRUE(fs_read_first_line(a, line));
    EXPECT_EQ(line, "first line");
    EXPECT_TRUE(fs_copy_file(a, b));
    fs_write_file_atomic(c, "other");
    EXPECT_TRUE(fs_rename_file(b, c));  // replaces c
    EXPECT_EQ(fs_file_size(c), 17);
    EXPECT_FALSE(fs_exists(b));
    EXPECT_TRUE(fs_remove_file(c));
    EXPECT_TRUE(fs_remove_file(c));  // nothing left of that name
    EXPECT_FALSE(fs_exists(c));
    EXPECT_EQ(fs_file_size(c), -1);
    EXPECT_EQ(fs_file_size(d), -1);  // a folder has no file size
    EXPECT_FALSE(fs_copy_file(c, b));
    EXPECT_FALSE(fs_rename_file(c, b));
    EXPECT_FALSE(fs_make_dirs(a / "sub"));  // a file stands in the way
    std::vector<std::string> names;
    ovra_plat_list_dir(dir.c_str(), [](const char* n, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(n); },
                       &names);
    EXPECT_EQ(names, std::vector<std::string>{u8"\u6a21\u578b.okto"});
}

// The names the cache's links are made from: the existing part with its
// links resolved, the rest lexically normalised, past the classic limit on
// POSIX (wine names no file that long by its handle). On POSIX the C++
// library's own weakly_canonical is the reference.
TEST_F(CommonFs, WeaklyCanonicalResolvesTheExistingPart) {
#ifdef _WIN32
    const size_t length = 0;
#else
    const size_t length = 300;
#endif
    std::string dir = home.path() + u8"/\u00e9\u03bb\u4e2d-w";
    while (dir.size() < length) dir += u8"/\u00e9\u03bb\u4e2d-" + std::string(30, 'w');
    const fs::path d = fs_path_from_utf8(dir);
    ASSERT_TRUE(fs_make_dirs(d / "blobs"));
    fs_write_file_atomic(d / "blobs" / "f", "x");
    fs::path blob, parent;
    ASSERT_TRUE(fs_weakly_canonical(d / "blobs" / "f", blob));
    ASSERT_TRUE(fs_weakly_canonical(d / "snapshots" / "c" / "sub" / "..", parent));
    EXPECT_EQ(blob.lexically_relative(parent).generic_u8string(), "../../blobs/f");
    EXPECT_EQ(ovra_plat_path_kind(fs_path_to_utf8(blob).c_str()), OVRA_PLAT_PATH_REGULAR);
    EXPECT_TRUE(fs_exists_no_follow(d / "blobs" / "f"));
    EXPECT_TRUE(fs_exists_no_follow(d / "blobs"));
    EXPECT_FALSE(fs_exists_no_follow(d / "missing"));
    fs::path rel;
    ASSERT_TRUE(fs_weakly_canonical(fs::path("no-such-folder") / ".." / "x", rel));
    EXPECT_EQ(rel, fs::path("x"));  // nothing of it exists: it stays relative
#ifndef _WIN32
    ASSERT_EQ(symlink("blobs", (dir + "/l").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    for (const fs::path& p : {d / "l" / "f", d / "l" / "new" / ".." / "g", d / "blobs" / "." / "f" / "",
                              d / "dangling" / "x", fs::path(".") / "no-such-folder"}) {
        fs::path got;
        ASSERT_TRUE(fs_weakly_canonical(p, got)) << p;
        EXPECT_EQ(got, fs::weakly_canonical(p)) << p;
    }
    EXPECT_TRUE(fs_exists_no_follow(d / "dangling"));  // a link whose target is gone
    EXPECT_TRUE(fs_exists_no_follow(d / "l"));
#endif
}

}  // namespace

// What the listing, the free space and the reads say, and when they say they
// cannot: a folder that cannot be listed keeps the names found before, a
// first line is what comes before the line feed (the whole text without
// one), and a status that cannot be read is an error, not a missing file.
TEST_F(CommonFs, ListingsReadsAndStatusSayWhatTheyFound) {
    const fs::path d = fs_path_from_utf8(home.file(u8"list-\u00e9"));
    ASSERT_TRUE(fs_make_dirs(d / "sub"));
    fs_write_file_atomic(d / "one", "no line feed");
    fs_write_file_atomic(d / "two", "");
    std::vector<std::string> names = {"kept"};
    ASSERT_TRUE(fs_list_dir(d, names));
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "one", "sub", "two"}));
    names = {"kept"};
    EXPECT_FALSE(fs_list_dir(d / "missing", names));
    EXPECT_FALSE(fs_list_dir(d / "one", names));
    EXPECT_EQ(names, std::vector<std::string>{"kept"});

    uint64_t by_dir = 0, by_file = 0, none = 7;
    ASSERT_TRUE(fs_free_space(d, by_dir));
    ASSERT_TRUE(fs_free_space(d / "one", by_file));
    EXPECT_GT(by_dir, 0u);
    EXPECT_LT(by_dir > by_file ? by_dir - by_file : by_file - by_dir, uint64_t(1) << 30);
    EXPECT_FALSE(fs_free_space(d / "missing" / "deeper", none));

    std::string line = "old";
    ASSERT_TRUE(fs_read_first_line(d / "one", line));
    EXPECT_EQ(line, "no line feed");
    ASSERT_TRUE(fs_read_first_line(d / "two", line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(fs_read_first_line(d / "missing", line));
    EXPECT_FALSE(fs_read_first_line(d / "sub", line));  // a folder reads as an error
    std::string text;
    EXPECT_FALSE(fs_read_file(d / "sub", text));

    // Below a file: nothing there, no error.
    EXPECT_FALSE(fs_exists(d / "one" / "below"));
    EXPECT_FALSE(fs_is_directory(fs_path_to_utf8(d / "one" / "below")));
#ifndef _WIN32
    // Two links that name each other have no status at their end.
    const fs::path a = d / "loop-a", b = d / "loop-b";
    ASSERT_EQ(symlink("loop-b", fs_path_to_utf8(a).c_str()), 0);
    ASSERT_EQ(symlink("loop-a", fs_path_to_utf8(b).c_str()), 0);
    const std::string why = "cannot read the status of " + fs_path_to_utf8(a) + ": " + strerror(ELOOP);
    for (int call = 0; call < 2; call++) {
        try {
            call == 0 ? fs_exists(a) : fs_is_directory(fs_path_to_utf8(a));
            ADD_FAILURE() << "no error for " << (call == 0 ? "fs_exists" : "fs_is_directory");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), why);
        }
    }
    EXPECT_TRUE(fs_exists_no_follow(a));  // the link itself is there
#endif
}
