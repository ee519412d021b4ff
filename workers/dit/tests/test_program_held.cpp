// Outputs of the audio worker that another process holds, and the names that
// are no plain files on Windows (a named pipe, NUL:, a long name of the
// device namespace): the worker replaces a held file once it is let go, and
// refuses one held for good with a line that says so, leaving the old bytes
// and no temporary; the others are written in place or by their long form.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console_screen.h"
#include "npy.h"
#include "ovra-platform.h"
#include "pipe_worker.h"
#include "python_ref.h"
#include "tiny_decoder.h"

namespace {

const char* const k_program = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-decoder-only";
const char* const k_holder = VELOTUNE_BINARY_DIR "/workers/dit/velotune-test-file-holder";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A decoder whose latent frame becomes 8192 stereo pairs.
const std::string& model() {
    static const std::string path = [] {
        const std::string dir = pyref::path("held_weights/");
        EXPECT_TRUE(pyref::make_dir(dir)) << dir;
        tiny_decoder::Spec s;
        s.hop_size = 2048;
        s.samples_per_latent = 8192;
        const std::string p = pyref::path("held_decoder.okto");
        EXPECT_TRUE(tiny_decoder::write(p, dir, s));
        return p;
    }();
    return path;
}

std::string latents_file() {
    const std::string p = pyref::path("held_latents.npy");
    const std::vector<float> v = tiny_decoder::latents(1, 3);
    write_npy_f32(p.c_str(), v.data(), {1, 3});
    return p;
}

std::string fresh_dir(const std::string& name) {
    const std::string dir = pyref::path(name + "/");
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
    EXPECT_TRUE(pyref::make_dir(dir)) << dir;
    return dir;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(dir)))
        names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

// The old output: a one-element array.
const std::vector<float> k_old = {42.0f};

// A process holding `path` as `mode` says for `ms` milliseconds, started and
// holding once made.
struct holder {
    worker_process::child process;
    holder(const std::string& path, const char* mode, int ms)
        : process(k_holder, {path, mode, std::to_string(ms)}, pyref::path("holder_err.txt")) {
        EXPECT_EQ(process.line(), "held\n") << mode;
    }
};

// Held for a moment, as a scanner or an indexer holds a new file: the write
// waits for it and replaces it.
TEST(ProgramHeld, AnOutputHeldForAMomentIsReplacedOnceLetGo) {
    const std::string dir = fresh_dir("held_briefly");
    const std::string out = dir + "out.npy";
    write_npy_f32(out.c_str(), k_old.data(), {1});
    const std::string lat = latents_file();
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    holder h(out, "read", 1200);
    w.send("decode " + lat + " " + out + " 0 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << w.err();
    EXPECT_EQ(w.finish(), 0) << w.err();
    EXPECT_EQ(read_npy_f32(out.c_str()).shape, (std::vector<int64_t>{8192, 2}));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.npy"});
}

// Held for good: Windows refuses to replace a file another process has open
// without sharing its deletion, or mapped. After a short wait the worker
// ends with a line that names the file and says another process holds it;
// the old bytes stay and no temporary is left. POSIX replaces such a file
// (the holder keeps reading the old bytes).
TEST(ProgramHeld, AnOutputHeldForGoodIsRefusedNamingTheHolder) {
    const std::string lat = latents_file();
    for (const char* mode : {"read", "crt", "map"}) {
        SCOPED_TRACE(mode);
        const std::string dir = fresh_dir(std::string("held_") + mode);
        const std::string out = dir + "out.npy";
        write_npy_f32(out.c_str(), k_old.data(), {1});
        // Before the worker: started after it, the holder would inherit (on
        // POSIX) the end of the worker's input that the test closes.
        holder h(out, mode, 60000);
        pipe_worker::Worker w({"--decoder", model()}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send("decode " + lat + " " + out + " 0 0\n");
        std::string rest;
#ifdef _WIN32
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OVRA_PLAT_HELD_RENAME_MS));
        EXPECT_EQ(rest, "");
        const std::string line = worker_process::last_line(w.err());
        const std::string head = "[npy] FATAL: cannot replace " + out + " with the written file: another process holds it (";
        EXPECT_TRUE(starts_with(line, head)) << w.err();
        EXPECT_EQ(line.substr(line.size() - 2), ")\n") << line;
        const NpyArray old = read_npy_f32(out.c_str());
        EXPECT_EQ(old.data, k_old);
#else
        EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << w.err();
        EXPECT_EQ(w.finish(&rest), 0) << w.err();
        EXPECT_EQ(read_npy_f32(out.c_str()).shape, (std::vector<int64_t>{8192, 2}));
#endif
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.npy"});
    }
}

// A read-only old output is replaced, as on Linux, where the folder's rights
// decide; the new file is not read-only. Held for good as well, it keeps its
// bytes and its attribute, and the line says another process holds it.
TEST(ProgramHeld, AReadOnlyOutputIsReplaced) {
    const std::string lat = latents_file();
    const std::string dir = fresh_dir("held_read_only");
    const std::string out = dir + "out.npy";
    auto set_read_only = [&](bool on) {
#ifdef _WIN32
        const std::wstring w = host_process::widen(out);
        const DWORD attrs = GetFileAttributesW(w.c_str());
        return attrs != INVALID_FILE_ATTRIBUTES &&
               SetFileAttributesW(w.c_str(), on ? attrs | FILE_ATTRIBUTE_READONLY : attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
#else
        std::error_code ec;
        std::filesystem::permissions(std::filesystem::u8path(out), on ? std::filesystem::perms(0444) : std::filesystem::perms(0644), ec);
        return !ec;
#endif
    };
    auto is_read_only = [&] {
#ifdef _WIN32
        return (GetFileAttributesW(host_process::widen(out).c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
#else
        return (std::filesystem::status(std::filesystem::u8path(out)).permissions() & std::filesystem::perms::owner_write) ==
               std::filesystem::perms::none;
#endif
    };
    write_npy_f32(out.c_str(), k_old.data(), {1});
    ASSERT_TRUE(set_read_only(true));
    {
        pipe_worker::Worker w({"--decoder", model()}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send("decode " + lat + " " + out + " 0 0\n");
        EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << w.err();
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
    EXPECT_EQ(read_npy_f32(out.c_str()).shape, (std::vector<int64_t>{8192, 2}));
    EXPECT_FALSE(is_read_only());
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.npy"});
#ifdef _WIN32
    ASSERT_TRUE(set_read_only(false));
    write_npy_f32(out.c_str(), k_old.data(), {1});
    ASSERT_TRUE(set_read_only(true));
    {
        holder h(out, "read", 60000);
        pipe_worker::Worker w({"--decoder", model()}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send("decode " + lat + " " + out + " 0 0\n");
        EXPECT_EQ(w.finish(), 1);
        EXPECT_NE(w.err().find("[npy] FATAL: cannot replace " + out + " with the written file: another process holds it ("),
                  std::string::npos)
            << w.err();
    }
    EXPECT_EQ(read_npy_f32(out.c_str()).data, k_old);
    EXPECT_TRUE(is_read_only());
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.npy"});
    set_read_only(false);
#endif
}

#ifdef _WIN32
// The worker on a console of its own, interrupted by Ctrl+C while it waits
// for its held output to be let go: 0 when it ended then, before its wait
// gave up with a FATAL line, leaving the old output alone and no temporary.
int interrupted_while_held(bool read_only) {
    const std::string lat = latents_file();
    const std::string dir = fresh_dir(read_only ? "held_interrupted_read_only" : "held_interrupted");
    const std::string out = dir + "out.npy";
    write_npy_f32(out.c_str(), k_old.data(), {1});
    const std::wstring wout = host_process::widen(out);
    if (read_only && !SetFileAttributesW(wout.c_str(), FILE_ATTRIBUTE_READONLY)) return 9;
    holder h(out, "read", 60000);
    // Once the temporary beside it is written whole, the worker waits on the rename.
    auto waiting = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir), ec)) {
            if (e.path().filename().u8string() != "out.npy" && e.file_size(ec) == 128 + 2 * 8192 * 4) return true;
        }
        return false;
    };
    const console_screen::shown s =
        console_screen::run(k_program, {"--decoder", model()}, true, "decode " + lat + " " + out + " 0 0\n", waiting);
    if (s.setup_failed) return s.setup_failed;
    const std::vector<std::string> names = names_in(dir);
    const bool fatal = s.screen.find(L"FATAL") != std::wstring::npos;
    const bool attribute_kept = !read_only || (GetFileAttributesW(wout.c_str()) & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only) SetFileAttributesW(wout.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (names == std::vector<std::string>{"out.npy"} && read_npy_f32(out.c_str()).data == k_old && !fatal &&
        attribute_kept)
        return 0;
    if (!attribute_kept) fprintf(stderr, "the old output is no longer read-only\n");
    console_screen::describe(s);
    for (const std::string& n : names) fprintf(stderr, "left: %s\n", n.c_str());
    return 1;
}

// Ctrl+C while the worker waits for a held output to be let go: the
// temporary it wrote is removed before it ends, and the old output stays.
TEST(ProgramHeld, CtrlCWhileAnOutputIsHeldLeavesNoTemporary) {
    EXPECT_EXIT(exit(interrupted_while_held(false)), ::testing::ExitedWithCode(0), "");
    // A read-only one, whose attribute is off while the rename is tried, has it back.
    EXPECT_EXIT(exit(interrupted_while_held(true)), ::testing::ExitedWithCode(0), "");
}

// A named pipe given as an output is written in place, as a FIFO on Linux:
// the reader at its other end gets the whole array.
TEST(ProgramHeld, ANamedPipeOutputIsWrittenInPlace) {
    const std::string name = "\\\\.\\pipe\\velotune-npy-" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(ovra_plat_path_kind(name.c_str()), OVRA_PLAT_PATH_OTHER);
    HANDLE pipe = CreateNamedPipeW(host_process::widen(name).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::string got;
    std::thread reader([&] {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buf[65536];
        DWORD n = 0;
        while (ReadFile(pipe, buf, sizeof(buf), &n, nullptr) && n > 0) got.append(buf, n);
    });
    const std::string lat = latents_file();
    {
        pipe_worker::Worker w({"--decoder", model()}, k_program);
        EXPECT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send("decode " + lat + " " + name + " 0 0\n");
        EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << w.err();
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
    reader.join();
    CloseHandle(pipe);
    ASSERT_EQ(got.size(), size_t(128 + 2 * 8192 * 4));
    EXPECT_EQ(got.substr(0, 6), "\x93NUMPY");
    EXPECT_NE(got.find("'shape': (8192,2,)"), std::string::npos) << got.substr(0, 128);
}

// NUL: is the null device, as NUL is; a name of the device namespace past
// the classic length limit (\\.\C:\...) takes the long-path prefix as a
// drive's name, not as a share's.
TEST(ProgramHeld, NulWithAColonAndLongDeviceNamespaceNamesAreWritten) {
    const std::string dir = fresh_dir("held_long");
    char real[4096];
    const size_t n = ovra_plat_real_path(dir.c_str(), real, sizeof(real));
    ASSERT_GT(n, 0u) << dir << ": " << ovra_plat_last_error_text();
    ASSERT_LT(n, sizeof(real));
    const std::string deep = std::string(real) + "\\" + std::string(120, 'a') + "\\" + std::string(120, 'b') + "\\";
    ASSERT_TRUE(pyref::make_dir(deep));
    const std::string out = "\\\\.\\" + deep + "out.npy";
    ASSERT_GT(out.size(), size_t(260));
    EXPECT_EQ(ovra_plat_path_kind("NUL:"), OVRA_PLAT_PATH_OTHER);
    const std::string lat = latents_file();
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    for (const std::string& name : {std::string("NUL:"), out}) {
        w.send("decode " + lat + " " + name + " 0 0\n");
        EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << name << "\n" << w.err();
    }
    EXPECT_EQ(w.finish(), 0) << w.err();
    EXPECT_EQ(read_npy_f32(out.c_str()).shape, (std::vector<int64_t>{8192, 2}));
    std::vector<std::string> names;  // through the layer: the C++ library's calls stop at 260 characters
    ASSERT_TRUE(ovra_plat_list_dir(deep.c_str(), [](const char* name, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(name);
    }, &names));
    EXPECT_EQ(names, std::vector<std::string>{"out.npy"});
}

// A device as a model file: the reason for a code the system has no text for
// names the code in a form that says what it is.
TEST(ProgramHeld, AReasonWithoutTextNamesItsCode) {
    pipe_worker::Worker w({"--decoder", "NUL"}, k_program);
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_EQ(out, "");
    wchar_t text[512];
    const DWORD has = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     ERROR_BAD_FILE_TYPE, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    const std::string line = "[OKTO] CreateFileMapping failed NUL: ";
    const size_t at = w.err().find(line);
    ASSERT_NE(at, std::string::npos) << w.err();
    const std::string reason = w.err().substr(at + line.size(), w.err().find('\n', at) - at - line.size());
    if (has == 0) {
        EXPECT_EQ(reason, "system error 222 (0x000000DE)");
    }
    EXPECT_EQ(reason.find("Win32 error code"), std::string::npos) << reason;
}
#endif

}  // namespace
