// The portability layer on both platforms: the CPU count follows the
// process's affinity set; long non-ASCII names open, list and lock; a lock
// holds against a second process; priority and affinity read back; address
// waits and the reader/writer lock's condition wake; the processor name, a
// backend library by name, the reply stream keeping other output off
// standard output, the report of bus errors in mapped files that shrink, and
// regular files opened without waiting on a pipe.
#include <gtest/gtest.h>

// host-process.h brings the Windows headers on Windows.
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child-process.h"
#include "host-process.h"
#include "ovra-cpu.h"
#include "ovra.h"
#include "ovra-platform.h"

// GCC names the thread sanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_THREAD__)
#define OVRA_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OVRA_TEST_TSAN 1
#endif
#endif

namespace {

// A folder path of more than 260 characters made of non-ASCII names (Greek,
// CJK, an accented Latin name), below the test's temporary folder.
std::string long_unicode_dir() {
    std::string dir = testing::TempDir() + "/ovra_plat_" + std::to_string(host_process::process_id());
    const char* parts[] = {"\xce\xb1\xce\xb2\xce\xb3\xce\xb4-\xce\xbc\xce\xbf\xce\xbd\xcf\x84\xce\xad\xce\xbb\xce\xbf-",
                           "\xe6\xa8\xa1\xe5\x9e\x8b\xe6\x96\x87\xe4\xbb\xb6\xe5\xa4\xb9-", "caf\xc3\xa9-r\xc3\xa9sum\xc3\xa9-"};
    for (int i = 0; dir.size() < 300; ++i) dir += std::string("/") + parts[i % 3] + std::string(40, 'x');
    return dir;
}

void collect_name(const char* name, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(name); }

#ifndef _WIN32
// Runs fn in a child pinned to the first n CPUs of `allowed`; fn's result is the child's exit code.
int in_pinned_child(const cpu_set_t& allowed, int n, int (*fn)(int)) {
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, k = 0; c < CPU_SETSIZE && k < n; ++c) {
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &set);
                ++k;
            }
        }
        if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(100);
        _exit(fn(n));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int check_count(int n) {
    if (ovra_plat_cpu_count() != n) return 1;
    if (ovra_cpu_count() != n) return 2;
    bool mask[CPU_SETSIZE];
    if (ovra_plat_process_affinity(mask, CPU_SETSIZE) != n) return 3;
    return 0;
}
#endif

}  // namespace

#ifndef _WIN32
TEST(Platform, CpuCountIsTheAffinitySet) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const int n_allowed = CPU_COUNT(&allowed);
    EXPECT_EQ(ovra_plat_cpu_count(), n_allowed);
    EXPECT_EQ(ovra_cpu_count(), n_allowed);

    for (int n : {1, std::min(3, n_allowed)}) EXPECT_EQ(in_pinned_child(allowed, n, check_count), 0) << n << " CPUs";
}
#endif

TEST(Platform, ProcessAffinityNamesTheCountedCpus) {
    constexpr int n = 1024;
    bool mask[n];
    ASSERT_EQ(ovra_plat_process_affinity(mask, n), ovra_plat_cpu_count());
#ifndef _WIN32
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(mask[i], i < CPU_SETSIZE && CPU_ISSET(i, &allowed)) << i;
#endif
    // A short mask holds the first CPUs only.
    bool two[2];
    EXPECT_EQ(ovra_plat_process_affinity(two, 2), int(mask[0]) + int(mask[1]));
    EXPECT_EQ(two[0], mask[0]);
    EXPECT_EQ(two[1], mask[1]);
}

// The counters of the affinity set's CPUs alone, numbered as the set is.
TEST(Platform, AffinityCpuTimesAreTheAffinitySets) {
    constexpr int n = 1024;
    bool mask[n];
    const int n_allowed = ovra_plat_process_affinity(mask, n);
    ovra_plat_cpu_time t[n];
    ASSERT_EQ(ovra_plat_affinity_cpu_times(t, n), n_allowed);
    for (int i = 0; i < n_allowed; ++i) {
        ASSERT_TRUE(t[i].cpu >= 0 && t[i].cpu < n && mask[t[i].cpu]) << t[i].cpu;
        EXPECT_LE(t[i].busy, t[i].total);
    }
    EXPECT_EQ(ovra_plat_affinity_cpu_times(t, 1), std::min(n_allowed, 1));
#ifdef _WIN32
    // A process kept to its second CPU reads that CPU alone.
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    if ((process & 3) == 3) {
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), 2));
        const int got = ovra_plat_affinity_cpu_times(t, n);
        SetProcessAffinityMask(GetCurrentProcess(), process);
        ASSERT_EQ(got, 1);
        EXPECT_EQ(t[0].cpu, 1);
    }
#else
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) >= 2) {
        EXPECT_EQ(in_pinned_child(allowed, 2, [](int k) {
                      ovra_plat_cpu_time one[8];
                      cpu_set_t now;
                      if (sched_getaffinity(0, sizeof(now), &now) != 0) return 10;
                      if (ovra_plat_affinity_cpu_times(one, 8) != k) return 1;
                      for (int i = 0; i < k; ++i) {
                          if (!CPU_ISSET(one[i].cpu, &now)) return 2;
                      }
                      return 0;
                  }),
                  0);
    }
#endif
}

// Environment values as UTF-8, set (and empty) or not set, from the
// process's own environment: on Windows set here through the system's call
// only, which the C runtime's copy never sees.
TEST(Platform, EnvironmentReadsTheProcesssOwn) {
    const std::string value = "\xce\xb1\xce\xb2\xce\xb3-\xe6\xa8\xa1\xe5\x9e\x8b-caf\xc3\xa9";
    auto set = [](const char* v) {
#ifdef _WIN32
        return SetEnvironmentVariableW(L"OVRA_PLAT_TEST_ENV", v ? host_process::widen(v).c_str() : nullptr) != 0 || !v;
#else
        return v ? setenv("OVRA_PLAT_TEST_ENV", v, 1) == 0 : unsetenv("OVRA_PLAT_TEST_ENV") == 0;
#endif
    };
    ASSERT_TRUE(set(value.c_str()));
    const int64_t n = ovra_plat_getenv("OVRA_PLAT_TEST_ENV", nullptr, 0);
    ASSERT_EQ(n, int64_t(value.size()));
    std::string back(size_t(n) + 1, '\0');
    EXPECT_EQ(ovra_plat_getenv("OVRA_PLAT_TEST_ENV", &back[0], back.size()), n);
    back.resize(size_t(n));
    EXPECT_EQ(back, value);
    char tiny[4] = "old";
    EXPECT_EQ(ovra_plat_getenv("OVRA_PLAT_TEST_ENV", tiny, sizeof(tiny)), n);  // too small: only the length
    EXPECT_STREQ(tiny, "old");
#ifdef _WIN32
    EXPECT_EQ(getenv("OVRA_PLAT_TEST_ENV"), nullptr);  // the runtime's copy holds nothing of it
#endif
    ASSERT_TRUE(set(""));
    EXPECT_EQ(ovra_plat_getenv("OVRA_PLAT_TEST_ENV", tiny, sizeof(tiny)), 0);
    EXPECT_STREQ(tiny, "");
    ASSERT_TRUE(set(nullptr));
    EXPECT_EQ(ovra_plat_getenv("OVRA_PLAT_TEST_ENV", nullptr, 0), -1);
}

TEST(Platform, LongUnicodePathsOpenListAndLock) {
    const std::string dir = long_unicode_dir();
    ASSERT_GT(dir.size(), 260u);
    ASSERT_TRUE(host_process::make_dirs(dir)) << dir;
    const std::string name = "\xe6\xa8\xa1\xe5\x9e\x8b-model.okto";
    const std::string path = dir + "/" + name;
    const std::string payload = "long path payload \xce\xa9\n";
    // Process numbers repeat under wine, so an earlier run may have left this folder.
    for (const std::string& left : {path, dir + "/.lock"}) ASSERT_TRUE(ovra_plat_remove(left.c_str())) << left;

    FILE* f = ovra_plat_fopen_utf8(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << ovra_plat_last_error_text();
    ASSERT_EQ(fwrite(payload.data(), 1, payload.size(), f), payload.size());
    ASSERT_EQ(fclose(f), 0);

    EXPECT_EQ(ovra_plat_path_kind(path.c_str()), OVRA_PLAT_PATH_REGULAR);
    EXPECT_EQ(ovra_plat_path_kind(dir.c_str()), OVRA_PLAT_PATH_OTHER);
    EXPECT_EQ(ovra_plat_path_kind((dir + "/missing").c_str()), OVRA_PLAT_PATH_MISSING);
    EXPECT_TRUE(ovra_plat_is_directory(dir.c_str()));
    EXPECT_FALSE(ovra_plat_is_directory(path.c_str()));
    EXPECT_FALSE(ovra_plat_is_directory((dir + "/missing").c_str()));
    EXPECT_FALSE(ovra_plat_is_link(path.c_str()));
    EXPECT_FALSE(ovra_plat_is_link(dir.c_str()));
    std::vector<std::string> names;
    ASSERT_TRUE(ovra_plat_list_dir(dir.c_str(), collect_name, &names));
    EXPECT_EQ(names, std::vector<std::string>{name});

    f = ovra_plat_fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ovra_plat_fseek64(f, 0, SEEK_END), 0);
    EXPECT_EQ(ovra_plat_ftell64(f), (int64_t)payload.size());
    ASSERT_EQ(ovra_plat_fseek64(f, 5, SEEK_SET), 0);
    std::string back(payload.size() - 5, '\0');
    EXPECT_EQ(fread(&back[0], 1, back.size(), f), back.size());
    fclose(f);
    EXPECT_EQ(back, payload.substr(5));

    // The lock file sits in the long folder too.
    ovra_plat_file_lock lock = ovra_plat_file_lock_open((dir + "/.lock").c_str());
    ASSERT_NE(lock, nullptr) << ovra_plat_last_error_text();
    EXPECT_EQ(ovra_plat_file_lock_try(lock), 0);
    ovra_plat_file_lock_close(lock);
}

// Only regular files open for reading through ovra_plat_fopen_regular, a
// link to one included; a folder, a device and a pipe with no writer (a FIFO;
// a named pipe's server end on Windows) are refused at once and said to be
// no regular files, and so is the FIFO by the read-only mapping.
TEST(Platform, OnlyRegularFilesOpenAndPipesAreRefusedWithoutWaiting) {
    const std::string dir = testing::TempDir() + "/ovra_plat_regular_" + std::to_string(host_process::process_id());
    ASSERT_TRUE(host_process::make_dirs(dir)) << dir;
    const std::string file = dir + "/model.okto", missing = dir + "/missing.okto";
    FILE* w = ovra_plat_fopen_utf8(file.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    fputs("payload", w);
    fclose(w);
#ifdef _WIN32
    const std::string pipe = "\\\\.\\pipe\\ovra_plat_regular_" + std::to_string(host_process::process_id());
    // Two instances: each open below takes one for good.
    HANDLE server[2];
    for (HANDLE& h : server) {
        h = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    const std::string device = "NUL", link = file;
#else
    const std::string pipe = dir + "/fifo.okto", device = "/dev/null", link = dir + "/link.okto";
    unlink(pipe.c_str());
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    unlink(link.c_str());
    ASSERT_EQ(symlink("model.okto", link.c_str()), 0);
#endif
    struct row {
        std::string path;
        bool opens, not_regular;
    };
    const row rows[] = {
        {file, true, false}, {link, true, false}, {missing, false, false},
        {dir, false, true},  {device, false, true}, {pipe, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        bool not_regular = !r.not_regular;
        FILE* f = ovra_plat_fopen_regular(r.path.c_str(), &not_regular);
        EXPECT_EQ(f != nullptr, r.opens);
        EXPECT_EQ(not_regular, r.not_regular);
        if (!f) continue;
        char back[16] = "";
        EXPECT_EQ(fread(back, 1, sizeof(back), f), 7u);
        EXPECT_EQ(std::string(back, 7), "payload");
        fclose(f);
    }
    errno = 0;
    bool not_regular = true;
    EXPECT_EQ(ovra_plat_fopen_regular(missing.c_str(), &not_regular), nullptr);
    EXPECT_EQ(errno, ENOENT);
    enum ovra_plat_map_failure failure = OVRA_PLAT_MAP_OPEN;
    EXPECT_EQ(ovra_plat_map_readonly(pipe.c_str(), &failure), nullptr);
    EXPECT_EQ(failure, OVRA_PLAT_MAP_FILE);
#ifdef _WIN32
    for (HANDLE h : server) CloseHandle(h);
#else
    unlink(pipe.c_str());
    unlink(link.c_str());
#endif
    ovra_plat_remove(file.c_str());
    ovra_plat_remove(dir.c_str());
}

// An existing name with the links on its way resolved; the C++ library's
// canonical is the reference on POSIX. Under wine the host makes the link
// (wine shows a host link as the folder it names), and the name stays short:
// wine names no file past the classic limit by its handle.
TEST(Platform, RealPathsResolveLinks) {
    auto real = [](const std::string& path) {
        const size_t n = ovra_plat_real_path(path.c_str(), nullptr, 0);
        std::string out(n + 1, '\0');
        EXPECT_EQ(ovra_plat_real_path(path.c_str(), &out[0], out.size()), n);
        out.resize(n);
        return out;
    };
#ifdef _WIN32
    const std::string dir = testing::TempDir() + "/ovra_real_" + std::to_string(host_process::process_id()) +
                            "-caf\xc3\xa9-\xce\xbb";
#else
    const std::string dir = long_unicode_dir() + "-real";
#endif
    ASSERT_TRUE(ovra_plat_make_dirs((dir + "/a").c_str())) << ovra_plat_last_error_text();
    const std::string file = dir + "/a/f";
    FILE* f = ovra_plat_fopen_utf8(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const std::string got = real(file);
    ASSERT_FALSE(got.empty()) << ovra_plat_last_error_text();
    EXPECT_EQ(ovra_plat_path_kind(got.c_str()), OVRA_PLAT_PATH_REGULAR) << got;
    char tiny[4];
    EXPECT_EQ(ovra_plat_real_path(file.c_str(), tiny, sizeof(tiny)), got.size());  // too small: only the length
    EXPECT_EQ(ovra_plat_real_path((dir + "/missing").c_str(), nullptr, 0), 0u);
#ifdef _WIN32
    // The system's form without its long-path prefix.
    EXPECT_NE(got.rfind("\\\\?\\", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - 4), "\\a\\f") << got;
    host_process::run("/bin/rm", {"-f", host_process::host_path(dir + "/l")});  // process numbers repeat
    ASSERT_EQ(host_process::run("/bin/ln", {"-s", "a", host_process::host_path(dir + "/l")}), 0);
#else
    ASSERT_TRUE(ovra_plat_remove((dir + "/l").c_str()));  // process numbers repeat
    EXPECT_GT(got.size(), 260u);
    EXPECT_EQ(got, std::filesystem::canonical(std::filesystem::u8path(file)).u8string());
    ASSERT_EQ(symlink("a", (dir + "/l").c_str()), 0);
#endif
    EXPECT_EQ(real(dir + "/l/f"), got);
    EXPECT_EQ(real(dir + "/l/../a/./f"), got);
#ifdef _WIN32
    host_process::run("/bin/rm", {host_process::host_path(dir + "/l")});
#endif
}

#ifndef _WIN32
// A writer about to replace a name asks whether it is a link and must not
// take a status it cannot read for "no": a name under a link loop is no
// answer, while nothing of that name, or a name too long for any, is none.
TEST(Platform, LinkStateTellsAStatusItCannotReadFromNoLink) {
    const std::string dir = testing::TempDir() + "/ovra_plat_links_" + std::to_string(host_process::process_id());
    ASSERT_TRUE(host_process::make_dirs(dir)) << dir;
    for (const char* name : {"/file", "/link", "/dangling", "/loop"}) unlink((dir + name).c_str());
    FILE* f = ovra_plat_fopen_utf8((dir + "/file").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nothing", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir + "/loop").c_str()), 0);
    const struct {
        std::string path;
        enum ovra_plat_link_state state;
    } rows[] = {
        {dir + "/file", OVRA_PLAT_LINK_NO},        {dir + "/missing", OVRA_PLAT_LINK_NO},
        {dir + "/file/x", OVRA_PLAT_LINK_NO},      {dir + "/" + std::string(300, 'n'), OVRA_PLAT_LINK_NO},
        {dir + "/link", OVRA_PLAT_LINK_YES},       {dir + "/dangling", OVRA_PLAT_LINK_YES},
        {dir + "/loop/x", OVRA_PLAT_LINK_ERROR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(ovra_plat_link_state(r.path.c_str()), r.state);
        EXPECT_EQ(ovra_plat_is_link(r.path.c_str()), r.state == OVRA_PLAT_LINK_YES);
        if (r.state == OVRA_PLAT_LINK_ERROR) {
            EXPECT_STREQ(ovra_plat_last_error_text(), strerror(ELOOP));
        }
    }
}
#endif

#ifdef _WIN32
// Of the reparse points only symbolic links and mount points (junctions) are
// links; the others (cloud-sync placeholders, deduplicated and compressed
// files, app aliases, WSL links) are read as the files and folders they are.
// Wine makes none of them (it shows a host link to a folder with tag 0), so
// the tags are checked as values.
TEST(Platform, ReparseTagsThatAreLinks) {
    const struct {
        uint32_t tag;
        bool link;
    } cases[] = {
        {0xA000000Cu, true},   // symbolic link
        {0xA0000003u, true},   // mount point
        {0u, true},            // no kind said
        {0x9000001Au, false},  // cloud files placeholder
        {0x9000601Au, false},  // cloud files placeholder, sixth form
        {0x80000013u, false},  // deduplicated file
        {0x80000017u, false},  // compressed (overlay) file
        {0x8000001Bu, false},  // app execution alias
        {0xA000001Du, false},  // WSL symbolic link
    };
    for (const auto& c : cases) EXPECT_EQ(ovra_plat_reparse_tag_is_link(c.tag), c.link) << std::hex << c.tag;
}
#endif

// The names the file calls give the system: on Windows the absolute name with
// the long-path prefix from 240 characters on (a network name in its UNC
// form), shorter names as given; on POSIX every name as given.
TEST(Platform, SystemNamesTakeTheLongPathFormPastTheLimit) {
    auto system_name = [](const std::string& path) {
        const size_t n = ovra_plat_system_name(path.c_str(), nullptr, 0);
        std::string out(n + 1, '\0');
        EXPECT_EQ(ovra_plat_system_name(path.c_str(), &out[0], out.size()), n);
        out.resize(n);
        return out;
    };
    // A folder of its own: the listing test expects its folder to hold one name.
    const std::string dir = long_unicode_dir() + "-calls", deep = dir + "/sub/f.okto";
    EXPECT_EQ(system_name("rel/f.okto"), "rel/f.okto");
#ifdef _WIN32
    EXPECT_EQ(system_name("C:/short/f.okto"), "C:/short/f.okto");
    const std::string got = system_name(deep);
    EXPECT_EQ(got.rfind("\\\\?\\", 0), 0u) << got;
    EXPECT_GT(got.size(), 300u);
    EXPECT_EQ(got.substr(got.size() - 11), "\\sub\\f.okto") << got;
    EXPECT_EQ(got.find('/'), std::string::npos) << got;
    const std::string unc = "//server/share/" + std::string(250, 'x');
    EXPECT_EQ(system_name(unc), "\\\\?\\UNC\\server\\share\\" + std::string(250, 'x'));
#else
    EXPECT_EQ(system_name(deep), deep);
#endif
    char tiny[4];
    EXPECT_EQ(ovra_plat_system_name("rel/f.okto", tiny, sizeof(tiny)), 10u);  // too small: only the length

    // Folders, renames and removals by such names.
    ASSERT_TRUE(ovra_plat_make_dirs((dir + "/a/b").c_str())) << ovra_plat_last_error_text();
    EXPECT_TRUE(ovra_plat_make_dirs((dir + "/a/b/").c_str()));
    const std::string from = dir + "/a/b/x", to = dir + "/a/y";
    for (const std::string& p : {from, to}) {
        FILE* f = ovra_plat_fopen_utf8(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        fputs(p == from ? "from" : "to", f);
        fclose(f);
    }
    EXPECT_FALSE(ovra_plat_make_dirs((from + "/c").c_str()));  // a file is in the way
    ASSERT_TRUE(ovra_plat_rename(from.c_str(), to.c_str())) << ovra_plat_last_error_text();
    EXPECT_EQ(ovra_plat_path_kind(from.c_str()), OVRA_PLAT_PATH_MISSING);
    FILE* f = ovra_plat_fopen_utf8(to.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char back[8] = {};
    EXPECT_EQ(fread(back, 1, sizeof(back), f), 4u);
    fclose(f);
    EXPECT_STREQ(back, "from");
    EXPECT_FALSE(ovra_plat_rename(from.c_str(), to.c_str()));
    EXPECT_TRUE(ovra_plat_remove(to.c_str()));
    EXPECT_TRUE(ovra_plat_remove(to.c_str()));  // nothing left of that name
    EXPECT_TRUE(ovra_plat_remove((dir + "/no-folder/x").c_str()));  // nor below a missing folder
    EXPECT_EQ(ovra_plat_path_kind(to.c_str()), OVRA_PLAT_PATH_MISSING);
    EXPECT_FALSE(ovra_plat_remove((dir + "/a").c_str()));  // a folder that is not empty stays
    EXPECT_TRUE(ovra_plat_remove((dir + "/a/b").c_str()));
    EXPECT_EQ(ovra_plat_path_kind((dir + "/a/b").c_str()), OVRA_PLAT_PATH_MISSING);
    EXPECT_TRUE(ovra_plat_remove((dir + "/a").c_str()));
}

TEST(Platform, LockHoldsAgainstASecondHandleAndProcess) {
    if (const char* job = child_process::job()) {
        // The second process: only the attempt on the lock its job names.
        ovra_plat_file_lock lock = ovra_plat_file_lock_open(job);
        const int r = lock ? ovra_plat_file_lock_try(lock) : 3;
        ovra_plat_file_lock_close(lock);
        child_process::finish(r);
    }
    // The lock attempt's result in a second process (0, 1, 2, 3: no file), or -1.
    auto try_lock_in_second_process = [](const std::string& path) {
        return child_process::run_self("Platform.LockHoldsAgainstASecondHandleAndProcess", path).status;
    };
    const std::string path = testing::TempDir() + "/ovra_plat_lock_" + std::to_string(host_process::process_id());
    ovra_plat_file_lock first = ovra_plat_file_lock_open(path.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(ovra_plat_file_lock_try(first), 0);

    ovra_plat_file_lock second = ovra_plat_file_lock_open(path.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ovra_plat_file_lock_try(second), 1) << "a second handle of this process";
    EXPECT_EQ(try_lock_in_second_process(path), 1) << "a second process";

    ovra_plat_file_lock_close(first);  // closing drops the lock
    EXPECT_EQ(try_lock_in_second_process(path), 0);
    EXPECT_EQ(ovra_plat_file_lock_try(second), 0);
    ovra_plat_file_lock_close(second);
    remove(path.c_str());

    // A name no file can have: no lock, a failure the caller can report.
    EXPECT_EQ(ovra_plat_file_lock_open((testing::TempDir() + "/no/such/folder/x.lock").c_str()), nullptr);
}

TEST(Platform, ThreadPriorityAndAffinityReadBack) {
    // On a thread of its own, so the test thread keeps its settings.
    std::thread([] {
        // Lowering needs no privileges on either platform.
        ASSERT_TRUE(ovra_plat_thread_set_priority(-1));
#ifdef _WIN32
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
#else
        EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid)), 5);
#endif
        EXPECT_TRUE(ovra_plat_thread_disable_power_throttling());

        const int n = std::min(ovra_plat_cpu_count(), 64);
        std::vector<char> mask(64, 0);
        const int cpu = n - 1;  // the last CPU the process may use
        mask[cpu] = 1;
        bool m[64];
        for (int i = 0; i < 64; ++i) m[i] = mask[i] != 0;
#ifdef _WIN32
        // The last CPU of the process's set, which need not start at CPU 0
        // (a container's CPU set, taskset).
        bool allowed[64];
        ASSERT_GT(ovra_plat_process_affinity(allowed, 64), 0);
        int last = -1;
        for (int i = 0; i < 64; ++i) {
            if (allowed[i]) last = i;
        }
        for (int i = 0; i < 64; ++i) m[i] = i == last;
        ASSERT_TRUE(ovra_plat_thread_set_affinity(m, 64)) << ovra_plat_last_error_text();
        GROUP_AFFINITY got;
        ASSERT_TRUE(GetThreadGroupAffinity(GetCurrentThread(), &got));
        EXPECT_EQ(got.Mask, KAFFINITY(1) << last);
#else
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        int c = -1;
        for (int i = 0, k = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &allowed) && k++ == cpu) c = i;
        }
        ASSERT_GE(c, 0);
        for (int i = 0; i < 64; ++i) m[i] = i == c;
        if (c >= 64) return;
        ASSERT_TRUE(ovra_plat_thread_set_affinity(m, 64));
        cpu_set_t got;
        ASSERT_EQ(sched_getaffinity(0, sizeof(got), &got), 0);
        EXPECT_EQ(CPU_COUNT(&got), 1);
        EXPECT_TRUE(CPU_ISSET(c, &got));
#endif
        bool none[64] = {};
        EXPECT_FALSE(ovra_plat_thread_set_affinity(none, 64)) << "an empty mask is refused";
    }).join();
}

TEST(Platform, WaitOnAddressWakes) {
    // The word is shared between threads, so it is an atomic whose own 32 bits
    // the calls wait and wake on, as the library's callers use them.
    std::atomic<int32_t> state{0};
    static_assert(sizeof(state) == sizeof(int32_t), "the sleepers wait on the atomic's own word");
    volatile int32_t* word = reinterpret_cast<volatile int32_t*>(&state);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            while (state.load() == 0) ovra_plat_wait_on_address(word, 0);
            woken.fetch_add(1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken.load(), 0);
    state.store(1);
    ovra_plat_wake_by_address_all(word);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    // A value that differs already returns at once.
    ovra_plat_wait_on_address(word, 0);
}

TEST(Platform, ReaderWriterLockAndConditionWake) {
    ovra_plat_rwlock lock = ovra_plat_rwlock_new();
    ovra_plat_cond cond = ovra_plat_cond_new();
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(cond, nullptr);
    // Shared holders hold together: a second one gets in while the first holds.
    std::atomic<int> in{0};
    ovra_plat_rwlock_lock_shared(lock);
    std::thread([&] {
        ovra_plat_rwlock_lock_shared(lock);
        in = 1;
        ovra_plat_rwlock_unlock_shared(lock);
    }).join();
    ovra_plat_rwlock_unlock_shared(lock);
    EXPECT_EQ(in.load(), 1);
    // An exclusive holder keeps a shared one out until it lets go.
    in = 0;
    ovra_plat_rwlock_lock(lock);
    std::thread reader([&] {
        ovra_plat_rwlock_lock_shared(lock);
        in = 1;
        ovra_plat_rwlock_unlock_shared(lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(in.load(), 0);
    ovra_plat_rwlock_unlock(lock);
    reader.join();
    EXPECT_EQ(in.load(), 1);
    // Sleepers give up their shared hold (else the exclusive lock below would
    // never be had) and one broadcast wakes them all.
    int go = 0;
    std::atomic<int> asleep{0}, woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            ovra_plat_rwlock_lock_shared(lock);
            asleep.fetch_add(1);
            while (go == 0) ovra_plat_cond_wait_shared(cond, lock);
            ovra_plat_rwlock_unlock_shared(lock);
            woken.fetch_add(1);
        });
    }
    while (asleep.load() < 4) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0);
    ovra_plat_rwlock_lock(lock);
    go = 1;
    ovra_plat_cond_broadcast(cond);
    ovra_plat_rwlock_unlock(lock);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    ovra_plat_cond_free(cond);
    ovra_plat_rwlock_free(lock);
    ovra_plat_cond_free(nullptr);
    ovra_plat_rwlock_free(nullptr);
}

TEST(Platform, ProcessorNameIsTheMachines) {
    // The host's own description of its processor (wine answers from it too).
    std::ifstream info("/proc/cpuinfo");
    std::string line, want;
    while (std::getline(info, line)) {
        if (line.rfind("model name", 0) == 0) {
            want = line.substr(line.find(':') + 1);
            want.erase(0, want.find_first_not_of(" \t"));
            break;
        }
    }
    std::string got = ovra_plat_cpu_name();
    got.erase(0, got.find_first_not_of(" "));
    got.erase(got.find_last_not_of(" ") + 1);
    want.erase(want.find_last_not_of(" ") + 1);
    ASSERT_FALSE(want.empty()) << "no processor name in /proc/cpuinfo";
    EXPECT_EQ(got, want);
}

TEST(Platform, BackendLibraryByName) {
    const std::string lib = std::string(OVRA_TESTBE_DIR) + "/testbe-a" + OVRA_TESTBE_SUFFIX;
    ovra_plat_dl dl = ovra_plat_dl_open(lib.c_str());
    ASSERT_NE(dl, nullptr) << lib << ": " << ovra_plat_dl_error();
    using score_fn = int (*)(void);
    void* sym = ovra_plat_dl_sym(dl, "ovra_backend_score");
    ASSERT_NE(sym, nullptr);
    score_fn score;
    memcpy(&score, &sym, sizeof(score));
    EXPECT_EQ(score(), 10);
    EXPECT_NE(ovra_plat_dl_sym(dl, "ovra_backend_init"), nullptr);
    EXPECT_EQ(ovra_plat_dl_sym(dl, "no_such_symbol"), nullptr);
    ovra_plat_dl_close(dl);

    const std::string missing = std::string(OVRA_TESTBE_DIR) + "/testbe-missing" + OVRA_TESTBE_SUFFIX;
    EXPECT_EQ(ovra_plat_dl_open(missing.c_str()), nullptr);
    EXPECT_STRNE(ovra_plat_dl_error(), "") << "a missing library has a message";
}

// A system library loads by its name alone; on Windows one placed beside the program under a
// name the system lacks is never taken for it.
TEST(Platform, SystemLibraryOnlyFromTheSystem) {
#ifdef _WIN32
    ovra_plat_dl sys = ovra_plat_dl_open_system("kernel32.dll");
    ASSERT_NE(sys, nullptr) << ovra_plat_dl_error();
    EXPECT_NE(ovra_plat_dl_sym(sys, "GetProcAddress"), nullptr);
    ovra_plat_dl_close(sys);
    const std::string planted = std::string(ovra_plat_exe_dir()) + "testbe-planted.dll";
    std::error_code ec;
    std::filesystem::copy_file(std::string(OVRA_TESTBE_DIR) + "/testbe-a.dll", planted,
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    ovra_plat_dl by_path = ovra_plat_dl_open(planted.c_str());
    EXPECT_NE(by_path, nullptr) << ovra_plat_dl_error();
    ovra_plat_dl_close(by_path);
    EXPECT_EQ(ovra_plat_dl_open_system("testbe-planted.dll"), nullptr);
    EXPECT_STRNE(ovra_plat_dl_error(), "");
    std::filesystem::remove(planted, ec);
#else
    ovra_plat_dl sys = ovra_plat_dl_open_system("libc.so.6");
    ASSERT_NE(sys, nullptr) << ovra_plat_dl_error();
    EXPECT_NE(ovra_plat_dl_sym(sys, "malloc"), nullptr);
    ovra_plat_dl_close(sys);
    EXPECT_EQ(ovra_plat_dl_open_system("libovra-no-such-library.so"), nullptr);
#endif
}

TEST(Platform, AlignedBlocksAtAnyPowerOfTwo) {
    for (size_t align : {size_t(32), size_t(4096), size_t(65536)}) {
        for (size_t size : {size_t(1), align, 3 * align + 5}) {
            void* p = ovra_plat_aligned_alloc_at(size, align);
            ASSERT_NE(p, nullptr) << size << " at " << align;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << size << " at " << align;
            memset(p, 0x5a, size);
            ovra_plat_aligned_free(p);
        }
    }
}

namespace {

std::atomic<ovra_plat_thread> g_self{nullptr};

void* join_self(void* out) {
    ovra_plat_thread self;
    while ((self = g_self.load()) == nullptr) std::this_thread::yield();
    static_cast<std::atomic<int>*>(out)->store(ovra_plat_thread_join(self));
    return nullptr;
}

}  // namespace

// A join reports its result: 0 for a thread that ended, the system's error
// for one that cannot be joined (a thread joining itself), whose handle then
// stays usable.
TEST(Platform, ThreadJoinReportsItsResult) {
#ifdef OVRA_TEST_TSAN
    // Its interceptor drops the thread after the failed self-join, and the
    // caller's own join then stops the process on the sanitizer's check.
    GTEST_SKIP() << "the thread sanitizer cannot join a thread that tried to join itself";
#endif
    std::atomic<int> self_rc{-1};
    ovra_plat_thread t = ovra_plat_thread_create(join_self, &self_rc);
    ASSERT_NE(t, nullptr);
    g_self.store(t);
    // The thread's own join fails at once; the handle is still the caller's.
    while (self_rc.load() == -1) std::this_thread::yield();
    EXPECT_EQ(self_rc.load(), EDEADLK);
    EXPECT_EQ(ovra_plat_thread_join(t), 0);
    EXPECT_EQ(ovra_plat_thread_join(nullptr), 0);
}

// What a program prints to standard output, before and after taking the reply
// stream, and what it writes to the stream: the replies alone reach the original
// standard output, in order, and the rest goes to standard error.
TEST(Platform, ReplyStreamKeepsOtherOutputOffStandardOutput) {
    if (child_process::job()) {
        printf("@job\n");  // what the test framework printed ends here
        fflush(stdout);
        printf("before\n");  // still buffered when the stream is taken
        FILE* reply = ovra_open_reply_stream();
        if (reply == nullptr) child_process::finish(2);
        printf("library\n");
        fflush(stdout);
#ifdef _WIN32
        if (_write(1, "raw\n", 4) != 4) child_process::finish(3);
#else
        if (write(1, "raw\n", 4) != 4) child_process::finish(3);
#endif
        fputs("reply\n", reply);
        fclose(reply);
        child_process::finish(0);
    }
    const child_process::outcome child =
        child_process::run_self("Platform.ReplyStreamKeepsOtherOutputOffStandardOutput", "reply");
    EXPECT_EQ(child.status, 0);
    const size_t job = child.out.find("@job");
    ASSERT_NE(job, std::string::npos) << child.out;
    const std::string replies = child.out.substr(child.out.find('\n', job) + 1);
#ifdef _WIN32
    // What was written before the stream was taken is console text, with the
    // carriage returns of the text mode; the replies are bytes.
    EXPECT_EQ(replies, "before\r\nreply\n");
#else
    EXPECT_EQ(replies, "before\nreply\n");
#endif
    EXPECT_EQ(child.err, "library\nraw\n");
}

#ifndef _WIN32
namespace {

// Runs one job of the fault test on a file of three pages that it then cuts
// to nothing, and touches the second page; the exit code says what went
// wrong when the touch did not end it.
[[noreturn]] void fault_job(const std::string& kind, const std::string& path) {
    const size_t page = ovra_plat_page_size();
    if (FILE* f = fopen(path.c_str(), "wb")) {
        const std::string bytes(3 * page, 'x');
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    if (!ovra_plat_map_fault_report("[test]")) child_process::finish(2);
    // The table holds 64 ranges, and a range forgotten frees its slot.
    static char cells[65];
    int watched = 0;
    while (watched < 65 && ovra_plat_map_fault_watch(cells + watched, 1, "cell")) ++watched;
    for (int i = 0; i < watched; ++i) ovra_plat_map_fault_unwatch(cells + i);
    if (watched != 64) child_process::finish(3);

    const volatile uint8_t* data = nullptr;
    if (kind == "watched" || kind == "threads") {
        enum ovra_plat_map_failure failure;
        ovra_plat_mapping m = ovra_plat_map_readonly(path.c_str(), &failure);
        if (!m) child_process::finish(4);
        data = ovra_plat_mapping_data(m);
    } else if (kind == "unwatched") {
        const int fd = open(path.c_str(), O_RDONLY);
        void* base = fd < 0 ? MAP_FAILED : mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) child_process::finish(4);
        data = static_cast<const uint8_t*>(base);
    } else {
        // A bus error sent by a process, not raised by a read.
        if (!ovra_plat_map_fault_watch(cells, sizeof(cells), "cells")) child_process::finish(4);
        raise(SIGBUS);
        child_process::finish(5);
    }
    if (truncate(path.c_str(), 0) != 0) child_process::finish(6);
    if (kind == "threads") {
        // Many threads read lost pages at once, as a thread pool does, and
        // each one's read faults.
        std::atomic<bool> go{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 16; ++i) {
            readers.emplace_back([&go, data, page, i] {
                while (!go.load(std::memory_order_acquire)) {
                }
                (void)data[page * size_t(1 + i % 2)];
            });
        }
        go.store(true, std::memory_order_release);
        for (std::thread& t : readers) t.join();
        child_process::finish(9);
    }
    const uint8_t byte = data[page];
    child_process::finish(byte == 'x' ? 7 : 8);
}

}  // namespace

// A file cut short under its mapping: a read of a lost page of a watched
// mapping ends the process with the tagged line and exit code 1; a bus error
// anywhere else goes to the action there was before (the default one, which
// ends the process by the signal, or a sanitizer's report).
TEST(Platform, BusErrorsInShrunkMappingsEndWithTheTaggedLine) {
#ifdef OVRA_TEST_TSAN
    GTEST_SKIP() << "the thread sanitizer's own bus-error handler ends the children whose faults the test expects";
#endif
    const std::string dir = testing::TempDir();
    if (const char* job = child_process::job()) {
        const std::string kind = job;
        fault_job(kind, dir + "/ovra_fault_" + kind + ".bin");
    }
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    const std::string name = "Platform.BusErrorsInShrunkMappingsEndWithTheTaggedLine";
    // However many threads fault, one line is written. Threads that fault at
    // once do not always race to the line, so that job runs a few times.
    for (const char* kind : {"watched", "threads", "threads", "threads", "threads"}) {
        const child_process::outcome watched = child_process::run_self(name, kind);
        EXPECT_EQ(watched.status, 1) << kind << ": " << watched.err;
        EXPECT_EQ(watched.err, "[test] FATAL: the model file " + dir + "/ovra_fault_" + kind +
                                   ".bin changed on disk while in use\n");
    }
    for (const char* kind : {"unwatched", "sent"}) {
        const child_process::outcome other = child_process::run_self(name, kind);
        EXPECT_EQ(other.err.find("[test]"), std::string::npos) << kind << ": " << other.err;
        if (sanitized) {
            EXPECT_NE(other.err.find("AddressSanitizer"), std::string::npos) << kind << ": " << other.err;
        } else {
            EXPECT_EQ(other.status, 128 + SIGBUS) << kind << ": " << other.err;
        }
    }
    for (const char* kind : {"watched", "threads", "unwatched", "sent"})
        remove((dir + "/ovra_fault_" + kind + ".bin").c_str());
}
#endif
