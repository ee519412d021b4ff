// The audio worker's array writes where the folder or the disk falls short
// after the data is written: a folder the worker may write and enter but not
// list (mode 0300), a folder sync that fails, a disk that fills at the
// last flush under a C runtime whose close does not say so, a close that
// fails, and (Linux) a full disk of its own. A rename that
// took place is a written file and a reply; a last flush that failed is the
// write's failure. On POSIX the faults come from access rights and a
// preloaded shim; under wine the last flush fails for real.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "npy.h"
#include "pipe_worker.h"
#include "python_ref.h"
#include "tiny_decoder.h"
#include "tiny_dit.h"

namespace {

const char* const k_program = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit";

struct Models {
    std::string dit, decoder;
};

const Models& models() {
    static const Models m = [] {
        Models r;
        r.dit = pyref::path("folders_dit.okto");
        r.decoder = pyref::path("folders_decoder.okto");
        EXPECT_TRUE(tiny_dit::write(r.dit));
        const std::string dir = pyref::path("folders_decoder/");
        EXPECT_TRUE(pyref::make_dir(dir)) << dir;
        tiny_decoder::Spec spec;
        spec.latent_channels = 128;
        EXPECT_TRUE(tiny_decoder::write(r.decoder, dir, spec));
        return r;
    }();
    return m;
}

// An id list as a (n,) int32 .npy file.
std::string ids(const std::string& name, const std::vector<int32_t>& v) {
    const std::string p = pyref::path(name);
    char header[128];
    snprintf(header, sizeof(header), "{'descr': '<i4', 'fortran_order': False, 'shape': (%zu,), }", v.size());
    std::string h = header;
    while ((10 + h.size() + 1) % 64 != 0) h += ' ';
    h += '\n';
    FILE* f = fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    fwrite(magic, 1, 8, f);
    const uint16_t len = (uint16_t)h.size();
    fwrite(&len, 2, 1, f);
    fwrite(h.data(), 1, h.size(), f);
    fwrite(v.data(), 4, v.size(), f);
    fclose(f);
    return p;
}

// The requests' inputs: 3 codes, a prompt and lyrics, no source latents.
struct Inputs {
    std::string codes, prompt, lyric, source;
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs r{ids("folders_codes.npy", {1, 2, 3}), ids("folders_prompt.npy", {1, 2}),
                 ids("folders_lyric.npy", {4, 5, 6}), pyref::path("folders_source.npy")};
        write_npy_f32(r.source.c_str(), nullptr, {0, 128});
        return r;
    }();
    return in;
}

std::string dit_request(const std::string& out) {
    const Inputs& in = inputs();
    return "dit " + in.codes + " " + in.prompt + " " + in.lyric + " " + in.source + " " + out + " 5 0 2 euler 0\n";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A fresh, empty folder of the scratch folder (no trailing '/').
std::string fresh_dir(const std::string& name) {
    const std::string dir = pyref::path(name);
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
    EXPECT_TRUE(pyref::make_dir(dir + "/")) << dir;
    return dir;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().u8string());
    return names;
}

#ifndef _WIN32
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The preloaded shim with the given switches (the sanitizers' runtime told
// that it comes second).
worker_process::launch with_shim(const std::vector<std::pair<std::string, std::string>>& env) {
    worker_process::launch how;
    how.env = env;
    how.env.push_back({"LD_PRELOAD", VELOTUNE_FS_TRACE_SHIM});
    const char* asan = std::getenv("ASAN_OPTIONS");
    how.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    return how;
}

// Runs a dit and a decode request writing into `dir` and expects both
// answered, the arrays whole under their names, and a warning for each that
// names the file, its folder and `reason`.
void expect_written_with_warnings(const std::string& dir, const worker_process::launch& how, const std::string& reason) {
    const Models& m = models();
    const std::string lat = dir + "/latents.npy", audio = dir + "/audio.npy";
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program, how);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send(dit_request(lat));
    EXPECT_TRUE(starts_with(w.line(), "ok 3 ")) << w.err();
    w.send("decode " + lat + " " + audio + " 0 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 6144 ")) << w.err();
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 0) << w.err();
    EXPECT_EQ(rest, "");
    for (const std::string& file : {lat, audio}) {
        EXPECT_TRUE(has(w.err(), "[npy] warning: " + file + " is written, but its folder " + dir +
                                     " cannot be synced: " + reason + "\n"))
            << w.err();
    }
    ::chmod(dir.c_str(), 0700);
    // The reader ends the process on a missing file.
    ASSERT_TRUE(std::filesystem::exists(lat) && std::filesystem::exists(audio));
    EXPECT_EQ(read_npy_f32(lat.c_str()).shape, (std::vector<int64_t>{3, 128}));
    EXPECT_EQ(read_npy_f32(audio.c_str()).shape, (std::vector<int64_t>{6144, 2}));
    EXPECT_EQ(names_in(dir).size(), 2u) << "a temporary file is left";
}
#endif

}  // namespace

#ifndef _WIN32
// A folder the worker may write and enter but not list cannot be opened to
// be synced: the renamed arrays are in place and the requests answered.
TEST(ProgramFolders, AFolderTheWorkerCannotListStillTakesItsArrays) {
    const std::string dir = fresh_dir("folders_0300");
    ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
    worker_process::launch how;
    how.no_dac_override = true;
    expect_written_with_warnings(dir, how, "Permission denied");
}

// A file system that fails the folder's sync (EIO, as a network one can).
TEST(ProgramFolders, AFolderSyncThatFailsStillAnswers) {
    const std::string dir = fresh_dir("folders_eio");
    expect_written_with_warnings(dir, with_shim({{"VELOTUNE_FS_FAIL_FOLDER_SYNC", "5"}}), "Input/output error");
}

// The disk fills at the last flush of a small array, and the C runtime's
// close reports nothing: the flush itself is the check, so the write fails
// as any failed write does, with nothing left under the name.
TEST(ProgramFolders, ALastFlushThatFailsIsAFailedWrite) {
    const std::string dir = fresh_dir("folders_full");
    const Models& m = models();
    const std::string lat = dir + "/latents.npy";
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program,
                          with_shim({{"VELOTUNE_FS_FULL_AT_FLUSH", dir + "/"}, {"VELOTUNE_FS_CLOSE_HIDES_FLUSH", "1"}}));
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send(dit_request(lat));
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1) << w.err();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(worker_process::last_line(w.err()), "[npy] FATAL: write to " + lat + " failed: " + strerror(ENOSPC) + "\n")
        << w.err();
    EXPECT_TRUE(names_in(dir).empty());
}

// A model file whose first read fails (the shim swaps a folder in under
// the stream) is named with the read's reason before the tagged line, not
// taken for a file of the wrong kind.
TEST(ProgramFolders, AModelFileWhoseReadFailsIsNamedWithItsReason) {
    const Models& m = models();
    const struct {
        std::string file;  // the model whose read fails
        std::string last;  // the tagged line
    } cases[] = {
        {m.dit, "[DiT] FATAL: cannot load " + m.dit + "\n"},
        {m.decoder, "[AudioDecoder] FATAL: cannot load " + m.decoder + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = std::filesystem::u8path(c.file).filename().u8string();
        pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program,
                              with_shim({{"VELOTUNE_FS_FAIL_READ", "/" + name}}));
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1) << w.err();
        EXPECT_EQ(rest, "");
        const std::string err = w.err();
        const size_t named = err.find("okto_init_from_reader: reading the magic failed: " + std::string(strerror(EISDIR)) + "\n");
        EXPECT_NE(named, std::string::npos) << err;
        EXPECT_EQ(err.find("failed to read magic"), std::string::npos) << err;
        EXPECT_EQ(worker_process::last_line(err), c.last) << err;
    }
}
#endif

#ifdef __linux__
// A full disk of its own: the test runs again in a private mount namespace
// (unshare maps the user to root there) with a small tmpfs, which it fills
// before the worker writes its array there. The write fails with the
// system's reason and leaves nothing under the name.
TEST(ProgramFolders, AFullDiskNamesItsReason) {
    const char* disk = std::getenv("VELOTUNE_SMALL_DISK");
    if (!disk) {
        const std::string mount = fresh_dir("folders_tmpfs");
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        ASSERT_GT(n, 0);
        exe[n] = 0;
        const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
        const std::string run = "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=65536 velotune "
                                "\"$1\" && VELOTUNE_SMALL_DISK=\"$1\" exec \"$2\" \"$3\"' sh '" + mount + "' '" +
                                exe + "' '--gtest_filter=" + t->test_suite_name() + "." + t->name() + "' 2>&1";
        std::string out;
        FILE* p = popen(run.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        for (size_t got; (got = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, got);
        const int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    const std::string dir = disk;
    {
        FILE* fill = fopen((dir + "/filler").c_str(), "wb");
        ASSERT_NE(fill, nullptr);
        const std::vector<char> block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), fill) == block.size() && fflush(fill) == 0) {
        }
        fclose(fill);
    }
    const Models& m = models();
    const std::string lat = dir + "/latents.npy";
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program);
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send(dit_request(lat));
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1) << w.err();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(worker_process::last_line(w.err()), "[npy] FATAL: write to " + lat + " failed: " + strerror(ENOSPC) + "\n")
        << w.err();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"filler"});
}

// The data is flushed whole and the close fails (a network file system
// reports its failed write-back there): the write fails with that reason,
// and nothing is left under the name.
TEST(ProgramFolders, ACloseThatFailsIsAFailedWrite) {
    const std::string dir = fresh_dir("folders_close");
    const Models& m = models();
    const std::string lat = dir + "/latents.npy";
    pipe_worker::Worker w({"--dit", m.dit, "--decoder", m.decoder}, k_program,
                          with_shim({{"VELOTUNE_FS_FAIL_CLOSE", dir + "/"}}));
    ASSERT_TRUE(starts_with(w.line(), "ready ")) << w.err();
    w.send(dit_request(lat));
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 1) << w.err();
    EXPECT_EQ(rest, "");
    EXPECT_EQ(worker_process::last_line(w.err()), "[npy] FATAL: write to " + lat + " failed: " + strerror(EIO) + "\n")
        << w.err();
    EXPECT_TRUE(names_in(dir).empty());
}

#endif

#ifdef _WIN32
// Wine's C runtime returns 0 from fclose when its last flush fails. The
// worker runs under the same wine, started from the host with a file-size
// limit whose signal is ignored, so that the flush of the small array fails
// (EFBIG, as a full drive's fails with ENOSPC) and the close hides it: the
// flush checked before the close makes it the write's failure.
TEST(ProgramFolders, ALastFlushThatFailsIsAFailedWrite) {
    const std::string dir = fresh_dir("folders_full");
    const Models& m = models();
    const std::string lat = host_process::host_path(dir) + "/latents.npy";
    const std::string requests = pyref::path("folders_full_requests.txt"), out = pyref::path("folders_full_out.txt"),
                      err = pyref::path("folders_full_err.txt");
    FILE* f = fopen(requests.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string request = dit_request(lat);
    fwrite(request.data(), 1, request.size(), f);
    fclose(f);
    // 2 KiB: the 3.5 KiB of latents pass it at the last flush.
    const std::string script =
        "ulimit -f 2; trap '' XFSZ; WINEDEBUG=-all exec /usr/lib/wine/wine64 \"$1\" --dit \"$2\" --decoder \"$3\" "
        "< \"$4\" > \"$5\" 2> \"$6\"";
    const int rc = host_process::run(
        "/bin/sh", {"-c", script, "sh", std::string(k_program) + ".exe",
                    host_process::host_path(m.dit), host_process::host_path(m.decoder),
                    host_process::host_path(requests), host_process::host_path(out), host_process::host_path(err)});
    const std::vector<char> out_bytes = pyref::read_raw<char>(out), err_bytes = pyref::read_raw<char>(err);
    const std::string replies(out_bytes.begin(), out_bytes.end()), diagnostics(err_bytes.begin(), err_bytes.end());
    EXPECT_EQ(rc, 1) << diagnostics;
    EXPECT_TRUE(starts_with(replies, "ready ")) << replies;
    EXPECT_EQ(replies.find("\nok "), std::string::npos) << replies;
    // The C runtime gives the reason wine maps the host's EFBIG to.
    const std::string said = worker_process::last_line(diagnostics), failed = "[npy] FATAL: write to " + lat + " failed: ";
    EXPECT_EQ(said.compare(0, failed.size(), failed), 0) << diagnostics;
    EXPECT_GT(said.size(), failed.size() + 1) << diagnostics;
    EXPECT_TRUE(names_in(dir).empty());
}
#endif
