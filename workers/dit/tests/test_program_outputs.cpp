// The files the audio worker writes, as a driving process meets them over
// its pipes: a worker stopped in a write, a name that is a link or a device,
// and names near the folder's length limit. Each write replaces the name
// whole or leaves what it held, and no temporary file stays behind.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "npy.h"
#include "ovra-platform.h"
#include "pipe_worker.h"
#include "python_ref.h"
#include "tiny_decoder.h"

namespace {

const char* const k_program = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-decoder-only";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A decoder whose every latent frame becomes 8192 stereo pairs (64 KiB of
// output), so that a few frames make a write of some length.
const std::string& model() {
    static const std::string path = [] {
        const std::string dir = pyref::path("outputs_weights/");
        EXPECT_TRUE(pyref::make_dir(dir)) << dir;
        tiny_decoder::Spec s;
        s.hop_size = 2048;
        s.samples_per_latent = 8192;
        const std::string p = pyref::path("outputs_decoder.okto");
        EXPECT_TRUE(tiny_decoder::write(p, dir, s));
        return p;
    }();
    return path;
}

std::string latents_file(const std::string& name, int T) {
    const std::string p = pyref::path(name);
    const std::vector<float> v = tiny_decoder::latents(T, 3);
    write_npy_f32(p.c_str(), v.data(), {T, 3});
    return p;
}

// A fresh, empty folder of the scratch folder, with a trailing '/'.
std::string fresh_dir(const std::string& name) {
    const std::string dir = pyref::path(name + "/");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_TRUE(pyref::make_dir(dir)) << dir;
    return dir;
}

// The names in a folder (links not followed).
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

// A symbolic link at `link` to `target`; under wine, which makes none, the
// host makes it.
bool make_link(const std::string& target, const std::string& link) {
    if (ovra_plat_create_file_symlink(target.c_str(), link.c_str())) return true;
#ifdef _WIN32
    return host_process::run("/bin/ln", {"-s", host_process::host_path(target), host_process::host_path(link)}) == 0;
#else
    return false;
#endif
}

// Wine shows a host link to a file as the file itself: no program under it
// can tell such a link from a file, and there is nothing to test.
const char* const k_no_link = "the system shows the link as the file it leads to";

// An old array the writes must either replace whole or leave as it is.
std::vector<char> write_old(const std::string& path, int64_t rows) {
    std::vector<float> v((size_t)rows * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f + (float)i;
    write_npy_f32(path.c_str(), v.data(), {rows, 2});
    return pyref::read_raw<char>(path);
}

}  // namespace

// A link stays a link: the file it leads to is replaced from a temporary
// beside it, in its own folder. A link to a device writes the device.
TEST(ProgramOutputs, AWriteThroughALinkReplacesTheFileItLeadsTo) {
    const std::string dir = fresh_dir("link_ok"), far = fresh_dir("link_ok_target");
    const std::string target = far + "target.npy", link = dir + "link.npy";
    write_old(target, 3);
    ASSERT_TRUE(make_link(target, link));
    if (!ovra_plat_is_link(link.c_str())) GTEST_SKIP() << k_no_link;
    const std::string lat = latents_file("link_ok_latents.npy", 2);

    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send("decode " + lat + " " + link + " 0 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 16384 ")) << w.err();
    EXPECT_EQ(w.finish(), 0) << w.err();

    EXPECT_TRUE(ovra_plat_is_link(link.c_str()));
    ASSERT_EQ(ovra_plat_path_kind(target.c_str()), OVRA_PLAT_PATH_REGULAR);
    EXPECT_EQ(read_npy_f32(target.c_str()).shape, (std::vector<int64_t>{16384, 2}));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"link.npy"});
    EXPECT_EQ(names_in(far), std::vector<std::string>{"target.npy"});
}

// A link that leads nowhere yet is written through: its target is created.
TEST(ProgramOutputs, AWriteThroughALinkToNothingCreatesItsTarget) {
    const std::string dir = fresh_dir("link_new"), far = fresh_dir("link_new_target");
    const std::string target = far + "made.npy", link = dir + "link.npy";
    ASSERT_TRUE(make_link(target, link));
    if (!ovra_plat_is_link(link.c_str())) GTEST_SKIP() << k_no_link;
    const std::string lat = latents_file("link_new_latents.npy", 1);
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send("decode " + lat + " " + link + " 0 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << w.err();
    EXPECT_EQ(w.finish(), 0) << w.err();
    EXPECT_TRUE(ovra_plat_is_link(link.c_str()));
    ASSERT_EQ(ovra_plat_path_kind(target.c_str()), OVRA_PLAT_PATH_REGULAR);
    EXPECT_EQ(read_npy_f32(target.c_str()).shape, (std::vector<int64_t>{8192, 2}));
    EXPECT_EQ(names_in(far), std::vector<std::string>{"made.npy"});
}

#ifndef _WIN32
// POSIX only: a failed write is provoked with a file-size limit, which
// Windows does not have (and under wine it reaches wine itself). The link
// stays, and the file it leads to keeps its bytes, or, where the write
// made it, is gone again.
TEST(ProgramOutputs, AFailedWriteThroughALinkLeavesTheFileItLeadsTo) {
    const struct {
        const char* name;
        int64_t old_rows;  // the target's rows before the write; 0: no target yet
    } cases[] = {
        // 100,000 rows: 800 KB, past the limit below, as the new 256 KiB are.
        {"link_fail", 100000},
        {"link_fail_new", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = fresh_dir(c.name), far = fresh_dir(std::string(c.name) + "_target");
        const std::string target = far + "target.npy", link = dir + "link.npy";
        const std::vector<char> old_bytes = c.old_rows ? write_old(target, c.old_rows) : std::vector<char>();
        ASSERT_TRUE(make_link(target, link));
        const std::string lat = latents_file(std::string(c.name) + "_latents.npy", 4);

        worker_process::launch how;
        how.file_size_limit = 100 << 10;
        pipe_worker::Worker w({"--decoder", model()}, k_program, how);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        w.send("decode " + lat + " " + link + " 0 0\n");
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1) << w.err();
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), "[npy] FATAL: write to " + link + " failed: " + strerror(EFBIG) + "\n") << w.err();
        EXPECT_TRUE(ovra_plat_is_link(link.c_str()));
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"link.npy"});
        if (c.old_rows) {
            EXPECT_EQ(pyref::read_raw<char>(target), old_bytes);
            EXPECT_EQ(names_in(far), std::vector<std::string>{"target.npy"});
        } else {
            EXPECT_EQ(names_in(far), std::vector<std::string>{});
        }
    }
}

// Devices cannot be replaced: the device itself, or a link to it, is written in place.
TEST(ProgramOutputs, ADeviceIsWrittenInPlace) {
    const std::string dir = fresh_dir("device");
    const std::string link = dir + "null.npy";
    ASSERT_TRUE(make_link("/dev/null", link));
    const std::string lat = latents_file("device_latents.npy", 1);
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    for (const std::string& out : {std::string("/dev/null"), link}) {
        w.send("decode " + lat + " " + out + " 0 0\n");
        EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << out << "\n" << w.err();
    }
    EXPECT_EQ(w.finish(), 0) << w.err();
    EXPECT_TRUE(ovra_plat_is_link(link.c_str()));
    EXPECT_EQ(ovra_plat_path_kind("/dev/null"), OVRA_PLAT_PATH_OTHER);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"null.npy"});
}
#endif

// Started without a standard error, the worker gives it the null device:
// the reply stream holds protocol lines only, and the worker serves.
TEST(ProgramOutputs, WithoutStandardErrorTheRepliesHoldProtocolLinesOnly) {
    const std::string lat = latents_file("no_stderr_latents.npy", 1);
    worker_process::launch how;
    how.close_error = true;
    pipe_worker::Worker w({"--decoder", model()}, k_program, how);
    EXPECT_TRUE(starts_with(w.line(), "ready "));
    w.send("decode " + lat + " " + pyref::path("no_stderr_out.npy") + " 0 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 8192 "));
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

#ifndef _WIN32
// A driving process that closed its end of the standard-error pipe, and
// SIGPIPE at its default: the diagnostics have nowhere to go and are
// dropped, and the worker serves on.
TEST(ProgramOutputs, AClosedStandardErrorPipeIsNoReasonToStop) {
    const std::string lat = latents_file("closed_stderr_latents.npy", 1);
    worker_process::launch how;
    how.error_pipe_closed = true;
    pipe_worker::Worker w({"--decoder", model()}, k_program, how);
    EXPECT_TRUE(starts_with(w.line(), "ready "));
    w.send("decode " + lat + " " + pyref::path("closed_stderr_out.npy") + " 0 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 8192 "));
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

// A non-blocking standard error whose pipe others' output has filled, read
// late: the worker waits for room, and its FATAL line arrives last.
TEST(ProgramOutputs, AFullNonBlockingStandardErrorLosesNoLine) {
    const std::string missing = pyref::path("full_stderr_nothing.npy");
    worker_process::launch how;
    how.error_pipe_size = 4096;
    how.error_pipe_fill = 4096;
    pipe_worker::Worker w({"--decoder", model()}, k_program, how);
    w.send("decode " + missing + " " + pyref::path("full_stderr_out.npy") + " 0 0\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string err = w.error_output();
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_TRUE(starts_with(out, "ready ")) << out;
    ASSERT_GE(err.size(), size_t(4096));
    EXPECT_EQ(err.substr(0, 4096), std::string(4096, 'o'));
    EXPECT_NE(err.find("[Load] "), std::string::npos) << err.substr(4096);
    EXPECT_EQ(worker_process::last_line(err), "[npy] FATAL: cannot open " + missing + ": " + strerror(ENOENT) + "\n")
        << err.substr(4096);
}
#endif

#ifdef _WIN32
// The reserved device names, in any folder and with any extension, and the
// device namespace's are devices: written in place, as /dev/null is.
TEST(ProgramOutputs, ReservedDeviceNamesAreWrittenInPlace) {
    const std::string dir = fresh_dir("devices");
    const std::string lat = latents_file("devices_latents.npy", 1);
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    for (const std::string& out : {std::string("NUL"), std::string("nul.npy"), dir + "NUL.npy",
                                   std::string("\\\\.\\NUL")}) {
        w.send("decode " + lat + " " + out + " 0 0\n");
        EXPECT_TRUE(starts_with(w.line(), "ok 8192 ")) << out << "\n" << w.err();
    }
    EXPECT_EQ(w.finish(), 0) << w.err();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
    for (const char* name : {"CON", "con.log", "C:\\folder\\PRN.txt", "aux", "COM1.npy", "lpt9", "//./NUL"}) {
        EXPECT_EQ(ovra_plat_path_kind(name), OVRA_PLAT_PATH_OTHER) << name;
    }
    for (const std::string& name : {dir + "NULL.npy", dir + "com0.npy", dir + "console.npy", dir + "nul.d\\x.npy"}) {
        EXPECT_EQ(ovra_plat_path_kind(name.c_str()), OVRA_PLAT_PATH_MISSING) << name;
    }
}

// Whether the text is valid UTF-8 (no overlong forms, no surrogates).
static bool valid_utf8(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
    return s.empty() || n > 0;
}

// Under a Russian locale the system's reasons come translated; the line
// holds them in UTF-8, not in the locale's code page. Wine takes its locale
// from the Unix environment it starts in, so the host starts the worker.
TEST(ProgramOutputs, FailureReasonsAreUtf8UnderAnotherLocale) {
    const std::string locales = pyref::path("locales");
    ASSERT_TRUE(host_process::make_dirs(locales));
    const std::string host_locales = host_process::host_path(locales);
    ASSERT_EQ(host_process::run("/usr/bin/localedef", {"-c", "-i", "ru_RU", "-f", "UTF-8", host_locales + "/ru_RU.UTF-8"}),
              0);
    const std::string missing = pyref::path("locale_nothing.okto");
    std::string err;
    const int code = host_process::run(
        "/usr/bin/env",
        {"LOCPATH=" + host_locales, "LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8", "WINEDEBUG=-all", "/bin/sh", "-c",
         "exec /usr/lib/wine/wine64 \"$1\" --decoder \"$2\" 2>&1 >/dev/null </dev/null", "sh",
         host_process::host_path(std::string(k_program) + ".exe"), missing},
        &err);
    EXPECT_EQ(code, 1) << err;
    const std::string head = "[OKTO] Cannot open " + missing + ": ";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at + head.size(), err.find('\n', at) - at - head.size());
    EXPECT_TRUE(valid_utf8(line)) << line;
    // A translated reason: letters outside ASCII, and no line end of its own.
    EXPECT_TRUE(std::any_of(line.begin(), line.end(), [](char c) { return (unsigned char)c >= 0x80; })) << line;
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.back(), ' ');
    EXPECT_NE(line.back(), '\r');
}
#endif

// Names up to the folder's limit of 255 take a write; the temporary's name,
// longer than the output's, is shortened to fit (at a character boundary).
TEST(ProgramOutputs, NamesUpToTheFolderLimitAreWritten) {
    const std::string dir = fresh_dir("long_names");
    std::string two_byte;  // 125 characters of two bytes: 250 bytes
    for (int i = 0; i < 125; ++i) two_byte += "\xC3\xA9";
    const std::vector<std::string> names = {
        std::string(231, 'b') + ".npy",  // 235 bytes
        std::string(251, 'c') + ".npy",  // 255 bytes
        "d" + two_byte + ".npy",         // 255 bytes
    };
    const std::string lat = latents_file("long_names_latents.npy", 1);
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        w.send("decode " + lat + " " + dir + name + " 0 0\n");
        ASSERT_TRUE(starts_with(w.line(), "ok 8192 ")) << w.err();
        // The reader ends the process on a file it cannot open.
        ASSERT_EQ(ovra_plat_path_kind((dir + name).c_str()), OVRA_PLAT_PATH_REGULAR);
        EXPECT_EQ(read_npy_f32((dir + name).c_str()).shape, (std::vector<int64_t>{8192, 2}));
    }
#ifndef _WIN32
    // One past the limit the system refuses the name itself.
    const std::string too_long = dir + std::string(252, 'e') + ".npy";
    w.send("decode " + lat + " " + too_long + " 0 0\n");
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(worker_process::last_line(w.err()),
              "[npy] FATAL: cannot create " + too_long + ": the name is longer than its folder takes\n")
        << w.err();
#else
    EXPECT_EQ(w.finish(), 0) << w.err();
#endif
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir), expected);
}

#ifndef _WIN32
namespace {

// Sets a signal's action to the default for the test's length: a worker
// inherits an ignored signal across its start.
struct DefaultAction {
    int sig;
    struct sigaction saved;
    explicit DefaultAction(int s) : sig(s) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, &saved);
    }
    ~DefaultAction() { sigaction(sig, &saved, nullptr); }
};

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool has_temporary(const std::string& dir) {
    for (const std::string& name : names_in(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return true;
    return false;
}

}  // namespace

// POSIX only: the worker's Windows form gets console control events, which
// it does not handle. Stopped while its temporary file exists, the worker
// removes it and ends by the signal; the old file under the name is whole.
TEST(ProgramOutputs, AWorkerStoppedInAWriteLeavesNoTemporaryFile) {
    // 256 frames: 16 MiB written.
    const std::string lat = latents_file("stop_latents.npy", 256);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const DefaultAction keep(sig);
        const std::string dir = fresh_dir("stop_" + std::to_string(sig));
        const std::string out = dir + "out.npy";
        std::vector<char> old_bytes = write_old(out, 3);

        pipe_worker::Worker w({"--decoder", model()}, k_program);
        ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
        bool stopped = false;
        ino_t before = 0;
        for (int attempt = 0; attempt < 20 && !stopped; ++attempt) {
            before = inode_of(out);
            w.send("decode " + lat + " " + out + " 0 0\n");
            // Watch the folder until the temporary shows, or the write is done
            // (a rename gives the name another file): then try again.
            for (;;) {
                if (has_temporary(dir)) {
                    ASSERT_TRUE(w.kill_with(sig));
                    stopped = true;
                    break;
                }
                if (inode_of(out) != before) {
                    ASSERT_TRUE(starts_with(w.line(), "ok 2097152 ")) << w.err();
                    old_bytes = pyref::read_raw<char>(out);
                    break;
                }
            }
        }
        ASSERT_TRUE(stopped) << "the write was never caught";
        std::string rest;
        EXPECT_EQ(w.finish(&rest), -1) << w.err();
        EXPECT_EQ(w.end_signal(), sig);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.npy"});
        if (inode_of(out) == before)
            EXPECT_EQ(pyref::read_raw<char>(out), old_bytes);
        else  // the rename came just before the signal: the new file is whole
            EXPECT_EQ(read_npy_f32(out.c_str()).shape, (std::vector<int64_t>{2097152, 2}));
    }

    // A stop while nothing is written ends the worker by the signal as before.
    pipe_worker::Worker w({"--decoder", model()}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    ASSERT_TRUE(w.kill_with(SIGTERM));
    EXPECT_EQ(w.finish(), -1);
    EXPECT_EQ(w.end_signal(), SIGTERM);
}
#endif
