// .npy files against NumPy in both directions, and the files the readers and
// the writer refuse.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "npy.h"
#include "python_ref.h"

#ifdef _WIN32
#include <atomic>
#include <thread>

#include "child-process.h"
#include "ovra-platform.h"
#endif

namespace {

// Files NumPy writes, with the raw little-endian values beside each one.
const char* k_numpy_writes = R"PY(
import sys
import numpy as np
from numpy.lib import format as fmt
d = sys.argv[1]
def save(name, a, version=None):
    with open(d + name + '.npy', 'wb') as f:
        if version is None:
            np.save(f, a)
        else:
            fmt.write_array(f, a, version=version)
    np.ascontiguousarray(a).tofile(d + name + '.raw')
f = np.random.default_rng(7).standard_normal((3, 128)).astype('<f4')
save('f32_v1', f, (1, 0))
save('f32_v2', f, (2, 0))
save('f32_v3', f, (3, 0))
save('f32_flat', f.reshape(384))
save('f32_empty', np.zeros((0, 2), '<f4'))
save('f32_scalar', np.float32(-2.5))
ids = np.array([5, 6, 7])
save('i4', ids.astype('<i4'))
save('i8', ids.astype('<i8'))
save('i4_row', ids.astype('<i4').reshape(1, 3))
save('i8_col', ids.astype('<i8').reshape(3, 1))
save('i8_v2', np.array([-2147483648, 2147483647, 0], '<i8'), (2, 0))
save('i4_empty', np.zeros(0, '<i4'))
save('i8_big', np.array([1, 2**40], '<i8'))
save('f8', f.astype('<f8'))
save('f4_big_endian', f.astype('>f4'))
save('f2', f.astype('<f2'))
save('u4', ids.astype('<u4'))
save('i2', ids.astype('<i2'))
save('f4_fortran', np.asfortranarray(f[:, :5]))
save('structured', np.zeros(3, dtype=[('a', '<f4')]))
)PY";

// Checks what write_npy_f32 wrote against NumPy's reading of it.
const char* k_numpy_reads = R"PY(
import sys
import numpy as np
from numpy.lib import format as fmt
d = sys.argv[1]
for name, shape in [('w_7x128', (7, 128)), ('w_empty', (0, 2)), ('w_flat', (5,)), ('w_3d', (2, 3, 4)),
                    ('w_scalar', ())]:
    with open(d + name + '.npy', 'rb') as f:
        assert fmt.read_magic(f) == (1, 0), name
        got_shape, fortran, dtype = fmt.read_array_header_1_0(f)
        assert got_shape == shape, (name, got_shape)
        assert not fortran and dtype == np.dtype('<f4'), name
        assert f.tell() % 64 == 0, (name, f.tell())
    a = np.load(d + name + '.npy')
    raw = np.fromfile(d + name + '.raw', '<f4')
    assert a.shape == shape and a.dtype == np.dtype('<f4'), name
    assert a.tobytes() == raw.tobytes(), name
print('numpy read all files')
)PY";

// A file with the given preamble fields, header text and data bytes.
std::string npy_bytes(int major, const std::string& header, const std::string& data, const char* magic = "\x93NUMPY") {
    std::string s(magic, 6);
    s += char(major);
    s += char(0);
    const size_t n = header.size();
    s += char(n & 0xFF);
    s += char((n >> 8) & 0xFF);
    if (major >= 2) {
        s += char((n >> 16) & 0xFF);
        s += char((n >> 24) & 0xFF);
    }
    return s + header + data;
}

std::string f4_header(const std::string& shape) {
    return "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape + ", }\n";
}

void write_bytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
}

class NpyNumpy : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(pyref::run("numpy_writes", k_numpy_writes))
            << "needs NumPy for /usr/bin/python3 (scripts/setup.sh installs it)";
    }
    static std::string npy(const std::string& name) { return pyref::path(name + ".npy"); }
    static std::string raw(const std::string& name) { return pyref::path(name + ".raw"); }
};

std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    if (!v.empty()) memcpy(b.data(), v.data(), v.size() * 4);
    return b;
}

TEST_F(NpyNumpy, ReadsFloatArraysOfEveryVersion) {
    const std::vector<uint32_t> want = pyref::read_raw<uint32_t>(raw("f32_v1"));
    ASSERT_EQ(want.size(), 384u);
    for (const char* name : {"f32_v1", "f32_v2", "f32_v3"}) {
        const NpyArray a = read_npy_f32(npy(name).c_str());
        EXPECT_EQ(a.shape, (std::vector<int64_t>{3, 128})) << name;
        EXPECT_EQ(bits(a.data), want) << name;
    }
    const NpyArray flat = read_npy_f32(npy("f32_flat").c_str());
    EXPECT_EQ(flat.shape, (std::vector<int64_t>{384}));
    EXPECT_EQ(bits(flat.data), want);

    const NpyArray empty = read_npy_f32(npy("f32_empty").c_str());
    EXPECT_EQ(empty.shape, (std::vector<int64_t>{0, 2}));
    EXPECT_TRUE(empty.data.empty());

    const NpyArray scalar = read_npy_f32(npy("f32_scalar").c_str());
    EXPECT_TRUE(scalar.shape.empty());
    EXPECT_EQ(scalar.data, (std::vector<float>{-2.5f}));
}

TEST_F(NpyNumpy, ReadsIdListsOfEitherWidthAndAnyShape) {
    const std::vector<int32_t> ids = {5, 6, 7};
    // Hand-written headers may space the shape tuple differently.
    const std::string spaced = pyref::path("spaced.npy");
    write_bytes(spaced, npy_bytes(1, "{'descr': '<i4', 'fortran_order': False, 'shape': ( 1 , 3 , ), }\n",
                                  std::string("\5\0\0\0\6\0\0\0\7\0\0\0", 12)));
    EXPECT_EQ(read_npy_i32(spaced.c_str()), ids);
    for (const char* name : {"i4", "i8", "i4_row", "i8_col"}) EXPECT_EQ(read_npy_i32(npy(name).c_str()), ids) << name;
    EXPECT_EQ(read_npy_i32(npy("i8_v2").c_str()), (std::vector<int32_t>{INT32_MIN, INT32_MAX, 0}));
    EXPECT_TRUE(read_npy_i32(npy("i4_empty").c_str()).empty());
}

TEST_F(NpyNumpy, WritesFilesNumpyReads) {
    struct Case {
        const char* name;
        std::vector<int64_t> shape;
    };
    const Case cases[] = {{"w_7x128", {7, 128}}, {"w_empty", {0, 2}}, {"w_flat", {5}}, {"w_3d", {2, 3, 4}},
                          {"w_scalar", {}}};
    for (const Case& c : cases) {
        int64_t n = 1;
        for (int64_t d : c.shape) n *= d;
        std::vector<float> v(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) v[size_t(i)] = float(i) * 0.37f - 11.0f;
        write_npy_f32(npy(c.name).c_str(), v.data(), c.shape);
        pyref::write_raw(raw(c.name), v);
    }
    EXPECT_TRUE(pyref::run("numpy_reads", k_numpy_reads));
}

TEST_F(NpyNumpy, WrittenHeaderIsPaddedToWholeBlocks) {
    std::vector<float> v(7 * 128, 1.0f);
    write_npy_f32(npy("header_7x128").c_str(), v.data(), {7, 128});
    const std::vector<unsigned char> file = pyref::read_raw<unsigned char>(npy("header_7x128"));
    ASSERT_EQ(file.size(), 128u + v.size() * 4);
    std::string want("\x93NUMPY\x01\x00\x76\x00", 10);
    want += "{'descr': '<f4', 'fortran_order': False, 'shape': (7,128,), }";
    ASSERT_EQ(want.size(), 10u + 61u);
    want += std::string(56, ' ') + "\n";
    EXPECT_EQ(std::string(file.begin(), file.begin() + 128), want);
    EXPECT_EQ(memcmp(file.data() + 128, v.data(), v.size() * 4), 0);

    write_npy_f32(npy("header_empty").c_str(), nullptr, {0, 2});
    EXPECT_EQ(pyref::read_raw<unsigned char>(npy("header_empty")).size(), 128u);  // header only
    const NpyArray back = read_npy_f32(npy("header_empty").c_str());
    EXPECT_EQ(back.shape, (std::vector<int64_t>{0, 2}));
    EXPECT_TRUE(back.data.empty());
}

using NpyNumpyDeathTest = NpyNumpy;

TEST_F(NpyNumpyDeathTest, RefusesOtherElementTypes) {
    const testing::ExitedWithCode exit1(1);
    for (const char* name : {"f8", "f4_big_endian", "f2", "i4"})
        EXPECT_EXIT(read_npy_f32(npy(name).c_str()), exit1, "^\\[npy\\] FATAL: .*element type '.*' is not '<f4'\n$")
            << name;
    for (const char* name : {"f32_v1", "u4", "i2"})
        EXPECT_EXIT(read_npy_i32(npy(name).c_str()), exit1, "element type '.*' is not '<i4' or '<i8'") << name;
    EXPECT_EXIT(read_npy_f32(npy("f4_fortran").c_str()), exit1, "\\[npy\\] FATAL: .*Fortran-ordered");
    EXPECT_EXIT(read_npy_f32(npy("structured").c_str()), exit1, "header has no plain element type");
    EXPECT_EXIT(read_npy_i32(npy("structured").c_str()), exit1, "header has no plain element type");
    EXPECT_EXIT(read_npy_i32(npy("i8_big").c_str()), exit1, "\\[npy\\] FATAL: .*id 1099511627776 does not fit in 32 bits");
}

TEST(NpyDeathTest, RefusesMalformedFiles) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::string data12(12 * 4, '\0');
    const Case cases[] = {
        {"bad_magic", npy_bytes(1, f4_header("(12,)"), data12, "\x93NUMPZ"), "is not a .npy file"},
        {"too_short", std::string("\x93NUM", 4), "is not a .npy file"},
        {"version_0", npy_bytes(0, f4_header("(12,)"), data12), "unsupported format version 0.0"},
        {"version_4", npy_bytes(4, f4_header("(12,)"), data12), "unsupported format version 4.0"},
        {"cut_header", npy_bytes(1, f4_header("(12,)"), "").substr(0, 40), "truncated header"},
        {"cut_v2_length", npy_bytes(2, f4_header("(12,)"), "").substr(0, 11), "truncated header"},
        {"no_descr", npy_bytes(1, "{'fortran_order': False, 'shape': (12,), }\n", data12), "header has no plain element type"},
        {"negative_dim", npy_bytes(1, f4_header("(-1, 12)"), data12), "invalid shape \\(-1, 12\\)"},
        {"junk_dim", npy_bytes(1, f4_header("(3, x)"), data12), "invalid shape \\(3, x\\)"},
        {"no_tuple", npy_bytes(1, "{'descr': '<f4', 'shape': 12}\n", data12), "no shape tuple"},
        {"order_number", npy_bytes(1, "{'descr': '<f4', 'fortran_order': 0, 'shape': (12,), }\n", data12),
         "fortran_order is '0', not True or False"},
        {"order_longer_word", npy_bytes(1, "{'descr': '<f4', 'fortran_order': Falsey, 'shape': (12,), }\n", data12),
         "fortran_order is 'Falsey', not True or False"},
        {"order_quoted", npy_bytes(1, "{'descr': '<f4', 'fortran_order': 'False', 'shape': (12,), }\n", data12),
         "fortran_order is ''False'', not True or False"},
        {"overflow", npy_bytes(1, f4_header("(4611686018427387904, 4)"), data12), "is too large"},
        {"huge_dim", npy_bytes(1, f4_header("(99999999999999999999,)"), data12), "is too large"},
        {"short_data", npy_bytes(1, f4_header("(13,)"), data12), "data ends before the 13 elements of its shape"},
        {"huge_shape", npy_bytes(1, f4_header("(1000000000000,)"), data12), "data ends before the 1000000000000 "},
    };
    for (const Case& c : cases) {
        const std::string path = pyref::path(std::string(c.name) + ".npy");
        write_bytes(path, c.bytes);
        EXPECT_EXIT(read_npy_f32(path.c_str()), testing::ExitedWithCode(1),
                    std::string("^\\[npy\\] FATAL: .*") + c.message)
            << c.name;
    }
    // The token reader shares the header checks and counts by the shape too.
    const std::string ids = pyref::path("short_ids.npy");
    write_bytes(ids, npy_bytes(1, "{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }\n", std::string(12, '\0')));
    EXPECT_EXIT(read_npy_i32(ids.c_str()), testing::ExitedWithCode(1), "data ends before the 2 elements");
    write_bytes(ids, npy_bytes(1, "{'descr': '<i4', 'fortran_order': False, 'shape': (-3,), }\n", ""));
    EXPECT_EXIT(read_npy_i32(ids.c_str()), testing::ExitedWithCode(1), "invalid shape");
}

// `text` as a regular expression that matches it literally (Windows paths
// hold backslashes).
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (strchr("\\.^$|()[]{}*+?", c)) out += '\\';
        out += c;
    }
    return out;
}

// Names outside this process's scratch folder: a death test's child on
// Windows is a new process with a folder of its own, so the parent's name of
// a scratch file is not the child's.
std::string absent(const std::string& name) { return testing::TempDir() + "velotune_dit_absent/" + name; }

TEST(NpyDeathTest, MissingFileCannotBeOpened) {
    const std::string path = absent("missing.npy");
    EXPECT_EXIT(read_npy_f32(path.c_str()), testing::ExitedWithCode(1),
                "^\\[npy\\] FATAL: cannot open " + literal(path) + ": .+\n$");
    EXPECT_EXIT(read_npy_i32(""), testing::ExitedWithCode(1), "^\\[npy\\] FATAL: cannot open : .+\n$");
}

#ifndef _WIN32
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool k_sanitized = true;
#else
const bool k_sanitized = false;
#endif

// Takes all the memory the process can still get, for a death test's child:
// its address space bounded to what it holds now, then the allocator's free
// blocks taken, every size of them. Nothing is given back.
void use_up_memory() {
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (!statm || fscanf(statm, "%llu", &pages) != 1) _exit(3);
    fclose(statm);
    rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    // Large blocks first, then every small size, since the allocator keeps
    // freed small blocks apart by size. The blocks are chained, so that the
    // compiler cannot leave the calls out.
    static void* volatile held = nullptr;
    const auto take_all = [](size_t size) {
        while (void** block = static_cast<void**>(malloc(size))) {
            *block = held;
            held = block;
        }
    };
    for (size_t size = size_t(1) << 20; size > 4096; size /= 2) take_all(size);
    for (size_t size = 4096; size >= 8; size -= 8) take_all(size);
}

// POSIX only (RLIMIT_AS): a file the reader cannot open because memory ran
// out is not reported as a file that cannot be opened.
TEST(NpyDeathTest, OpeningWithoutMemoryNamesTheShortage) {
    if (k_sanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    const std::string path = pyref::path("opened_without_memory.npy");
    const float v[4] = {1, 2, 3, 4};
    write_npy_f32(path.c_str(), v, {2, 2});
    const std::string message = "^\\[npy\\] FATAL: out of memory while opening " + literal(path) + "\n$";
    // Both readers open the file before they read its header.
    EXPECT_EXIT((use_up_memory(), read_npy_f32(path.c_str())), testing::ExitedWithCode(1), message);
    EXPECT_EXIT((use_up_memory(), read_npy_i32(path.c_str())), testing::ExitedWithCode(1), message);
}
#endif

TEST(NpyDeathTest, FailedWritesAreFatal) {
    const float v[4] = {1, 2, 3, 4};
    const std::string nowhere = absent("no_such_dir/out.npy");
    EXPECT_EXIT(write_npy_f32(nowhere.c_str(), v, {2, 2}), testing::ExitedWithCode(1),
                "^\\[npy\\] FATAL: cannot create " + literal(nowhere) + ": .+\n$");
    EXPECT_EXIT(write_npy_f32(pyref::path("neg.npy").c_str(), v, {2, -2}), testing::ExitedWithCode(1),
                "invalid shape dimension -2");
#ifndef _WIN32
    // A device whose writes fail (Windows has none such).
    if (FILE* full = fopen("/dev/full", "wb")) {
        fclose(full);
        EXPECT_EXIT(write_npy_f32("/dev/full", v, {2, 2}), testing::ExitedWithCode(1),
                    "^\\[npy\\] FATAL: write to /dev/full failed: " + literal(strerror(ENOSPC)) + "\n$");
    }
#endif
}

// Every name in a folder.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(NpyDeathTest, FailedWriteLeavesNoPartialFileAndTheOldOneWhole) {
    const std::string dir = pyref::path("replace/");
    ASSERT_TRUE(pyref::make_dir(dir));
    const std::string old_file = dir + "old.npy", new_file = dir + "new.npy";
    const std::string old_bytes = npy_bytes(1, f4_header("(2,)"), std::string("\0\0\x80\x3f\0\0\0\x40", 8));
    write_bytes(old_file, old_bytes);
    std::vector<float> big(2048 * 128);
    for (size_t i = 0; i < big.size(); ++i) big[i] = float(i);
#ifndef _WIN32
    // Writes past 64 KiB fail with EFBIG, as on a full disk, once the signal
    // that would end the process is ignored.
    auto limited_write = [&big](const std::string& path) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {64 << 10, 64 << 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        write_npy_f32(path.c_str(), big.data(), {2048, 128});
    };
    for (const std::string& path : {old_file, new_file}) {
        EXPECT_EXIT(limited_write(path), testing::ExitedWithCode(1),
                    "^\\[npy\\] FATAL: write to " + literal(path) + " failed: " + literal(strerror(EFBIG)) + "\n$");
    }
    const std::vector<char> kept = pyref::read_raw<char>(old_file);
    EXPECT_TRUE(std::string(kept.begin(), kept.end()) == old_bytes) << "the old file holds " << kept.size() << " bytes";
    EXPECT_EQ(names_in(dir), std::set<std::string>{"old.npy"});  // no partial new file, no temporary one
#endif
    // A write that completes replaces the old file whole.
    write_npy_f32(old_file.c_str(), big.data(), {2048, 128});
    const NpyArray back = read_npy_f32(old_file.c_str());
    EXPECT_EQ(back.shape, (std::vector<int64_t>{2048, 128}));
    EXPECT_EQ(bits(back.data), bits(big));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"old.npy"});
#ifndef _WIN32
    // A link is written through, as before: its target takes the data.
    const std::string link = dir + "link.npy";
    ASSERT_EQ(symlink("old.npy", link.c_str()), 0);
    write_npy_f32(link.c_str(), big.data(), {16, 128});
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_npy_f32(old_file.c_str()).shape, (std::vector<int64_t>{16, 128}));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"link.npy", "old.npy"}));
#endif
}

#ifdef _WIN32
// A file another handle holds open without letting it be deleted cannot be
// replaced: the write fails with the rename and leaves the file as it was.
TEST(NpyDeathTest, ReplacingAFileHeldOpenFailsAndLeavesIt) {
    // A folder the death test's child, a new process, finds too; the child
    // cannot remove the held file, nor needs to write it again.
    const std::string dir = absent("held/");
    const std::string held = dir + "held.npy";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_TRUE(pyref::make_dir(dir));
    const std::string old_bytes = npy_bytes(1, f4_header("(2,)"), std::string("\0\0\x80\x3f\0\0\0\x40", 8));
    if (!std::filesystem::exists(held)) write_bytes(held, old_bytes);
    const HANDLE h = CreateFileW(host_process::widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const float v[4] = {1, 2, 3, 4};
    EXPECT_EXIT(write_npy_f32(held.c_str(), v, {2, 2}), testing::ExitedWithCode(1),
                "^\\[npy\\] FATAL: cannot replace " + literal(held) + " with the written file: ");
    CloseHandle(h);
    const std::vector<char> kept = pyref::read_raw<char>(held);
    EXPECT_TRUE(std::string(kept.begin(), kept.end()) == old_bytes) << "the held file holds " << kept.size() << " bytes";
    EXPECT_EQ(names_in(dir), std::set<std::string>{"held.npy"});
    std::filesystem::remove_all(dir, ec);
}
#endif

#if defined(_WIN32) && defined(NPY_STOP_WRAPPED)
// The hooks the linker sends the library's calls to: the control handler
// the library installs, kept for the test to call, a sync of the data
// during which Ctrl+C comes, and deletions once it has.
namespace stop_hooks {
std::atomic<PHANDLER_ROUTINE> handler{nullptr};
std::atomic<bool> stop_at_sync{false};
std::atomic<bool> delete_pending{false};
}  // namespace stop_hooks

extern "C" {
using ctrl_handler_fn = BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL);
using flush_fn = BOOL(WINAPI*)(HANDLE);
using delete_fn = BOOL(WINAPI*)(LPCWSTR);
extern ctrl_handler_fn __real___imp_SetConsoleCtrlHandler;
extern flush_fn __real___imp_FlushFileBuffers;
extern delete_fn __real___imp_DeleteFileW;
static BOOL WINAPI hooked_ctrl_handler(PHANDLER_ROUTINE routine, BOOL add) {
    if (routine != nullptr && add) stop_hooks::handler = routine;
    return __real___imp_SetConsoleCtrlHandler(routine, add);
}
// Ctrl+C while the written file is synced and another process (an indexer,
// say) has it open: the handler, on a thread of its own as the system runs
// it, removes the file, whose name stays until that other handle goes; the
// sync fails; and the system ends the process a while after the handler
// returns.
static BOOL WINAPI hooked_flush(HANDLE h) {
    if (!stop_hooks::stop_at_sync.exchange(false)) return __real___imp_FlushFileBuffers(h);
    std::thread([] { stop_hooks::handler.load()(CTRL_C_EVENT); }).join();
    stop_hooks::delete_pending = true;
    std::thread([] {
        Sleep(1500);
        child_process::finish(7);
    }).detach();
    SetLastError(ERROR_IO_DEVICE);
    return FALSE;
}
// Windows refuses to delete a file whose deletion is pending while another
// handle keeps it; wine does not.
static BOOL WINAPI hooked_delete(LPCWSTR name) {
    if (!stop_hooks::delete_pending.load()) return __real___imp_DeleteFileW(name);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}
ctrl_handler_fn __wrap___imp_SetConsoleCtrlHandler = hooked_ctrl_handler;
flush_fn __wrap___imp_FlushFileBuffers = hooked_flush;
delete_fn __wrap___imp_DeleteFileW = hooked_delete;
}

// Ctrl+C that removes the temporary while the writer syncs it: the process
// ends by the stop without a line about the sync or the removal failing,
// which the stop caused.
TEST(NpyStop, ACtrlCThatRemovedTheTemporaryLeavesNoLine) {
    const std::string dir = absent("stopped/");
    const std::string out = dir + "out.npy";
    if (child_process::job()) {
        if (!ovra_plat_remove_on_stop_install() || stop_hooks::handler.load() == nullptr) child_process::finish(2);
        stop_hooks::stop_at_sync = true;
        const float v[4] = {1, 2, 3, 4};
        write_npy_f32(out.c_str(), v, {4});
        child_process::finish(4);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ASSERT_TRUE(pyref::make_dir(dir));
    const child_process::outcome child = child_process::run_self("NpyStop.ACtrlCThatRemovedTheTemporaryLeavesNoLine", "1");
    EXPECT_EQ(child.status, 7) << child.err;
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(names_in(dir), std::set<std::string>{});
    std::filesystem::remove_all(dir, ec);
}
#endif

}  // namespace
