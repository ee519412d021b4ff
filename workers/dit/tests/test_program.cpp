// The audio worker driven over its pipes as the driving process drives it:
// options, the device check, ready lines, requests, replies and exit codes.
// Uses the decoder-only test build; the shipped program is checked to refuse
// to start without its diffusion transformer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "console_screen.h"
#include "npy.h"
#include "ovra-backend.h"
#include "peerless_pipe.h"
#include "pipe_worker.h"
#include "python_ref.h"
#include "tiny_decoder.h"

namespace {

const char* const k_program = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-decoder-only";
const char* const k_shipped = VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit";

// The decoder-only build unless a test names another program.
struct Worker : pipe_worker::Worker {
    explicit Worker(const std::vector<std::string>& args, const char* program = k_program,
                    const std::vector<int>& cpus = {})
        : pipe_worker::Worker(args, program, cpus) {}
};

const std::string& model() {
    static const std::string path = [] {
        const std::string dir = pyref::path("program_weights/");
        EXPECT_TRUE(pyref::make_dir(dir)) << dir;
        const std::string p = pyref::path("program_decoder.okto");
        EXPECT_TRUE(tiny_decoder::write(p, dir));
        return p;
    }();
    return path;
}

// T frames of latents with `channels` values each, as a (T, channels) file.
std::string latents_file(const std::string& name, int T, int channels = 3) {
    const std::string p = pyref::path(name);
    const std::vector<float> v = tiny_decoder::latents(T, channels);
    write_npy_f32(p.c_str(), v.data(), {T, channels});
    return p;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

TEST(Program, UnknownDeviceListsTheDevicesAndLoadsNothing) {
    std::string expected = "--device no-such-gpu not found. Available:";
    for (size_t i = 0; i < ovra_backend_dev_count(); ++i)
        expected += std::string(" ") + ovra_backend_dev_name(ovra_backend_dev_get(i));
    expected += "\n";

    Worker w({"--decoder", model(), "--device", "no-such-gpu"});
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_EQ(out, "");
    // The libraries' debug lines (the Vulkan backend's device count, say) may come first.
    const std::string err = w.err();
    EXPECT_TRUE(err.size() >= expected.size() && err.compare(err.size() - expected.size(), expected.size(), expected) == 0)
        << err;
}

TEST(Program, ReadyLinesAndOptionPairs) {
    {
        // Device names match without regard to case; end of input right after ready exits 0.
        Worker w({"--device", "cpu", "--decoder", model()});
        EXPECT_EQ(w.line(), "ready CPU midpoint\n");
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 0);
        EXPECT_EQ(rest, "");
        EXPECT_NE(w.err().find("[Load] AudioDecoder backend: CPU (CPU threads: "), std::string::npos) << w.err();
    }
    {
        // An unknown name is skipped with its value, a later pair wins, a trailing name is ignored.
        Worker w({"--colour", "--decoder", "--expected-refiner", "first", "--decoder", model(), "--expected-refiner",
                  "final", "--device"});
        EXPECT_EQ(w.line(), "ready CPU midpoint final\n");
        EXPECT_EQ(w.finish(), 0);
    }
}

TEST(Program, CpuThreadsFollowTheCpusTheProcessMayUse) {
    // Pinned to at most four CPUs (as a container or CPU pinning would), the
    // worker takes half of them, not half the machine's.
    const std::vector<int> all = worker_process::allowed_cpus();
    ASSERT_FALSE(all.empty());
    const std::vector<int> few(all.begin(), all.begin() + std::min<size_t>(4, all.size()));
    const int n = int(few.size());
    Worker w({"--decoder", model()}, k_program, few);
    EXPECT_EQ(w.line(), "ready CPU midpoint\n");
    EXPECT_EQ(w.finish(), 0);
    const std::string expected = "(CPU threads: " + std::to_string(std::max(1, n / 2)) + ")\n";
    EXPECT_NE(w.err().find(expected), std::string::npos) << w.err();
}

TEST(Program, RequestsRepliesAndEndOfInput) {
    const std::string lat = latents_file("two.npy", 2), out = pyref::path("out.npy"), out2 = pyref::path("out2.npy");
    Worker w({"--decoder", model()});
    ASSERT_EQ(w.line(), "ready CPU midpoint\n");

    // Unknown words, wrong case and empty lines get no reply; CRLF is a plain line end.
    w.send("hello there\n\n   \nDECODE " + lat + " " + out + " 0 0\n");
    w.send("decode " + lat + " " + out + " 0 0\r\n");
    const std::string reply = w.line();
    EXPECT_TRUE(starts_with(reply, "ok 4096 ")) << reply;
    const NpyArray a = read_npy_f32(out.c_str());
    EXPECT_EQ(a.shape, (std::vector<int64_t>{4096, 2}));

    // Resuming at the end: nothing left to decode.
    w.send("decode " + lat + " " + out2 + " 4096 1 extra words\n");
    const std::string empty = w.line();
    EXPECT_TRUE(starts_with(empty, "ok 0 ")) << empty;
    EXPECT_EQ(read_npy_f32(out2.c_str()).shape, (std::vector<int64_t>{0, 2}));

    // Resuming inside the sequence gives the tail of the whole.
    w.send("decode " + lat + " " + out2 + " 4000 0\n");
    EXPECT_TRUE(starts_with(w.line(), "ok 96 "));
    const NpyArray tail = read_npy_f32(out2.c_str());
    ASSERT_EQ(tail.data.size(), 192u);
    for (size_t i = 0; i < tail.data.size(); ++i) ASSERT_EQ(tail.data[i], a.data[4000 * 2 + i]) << i;

    std::string rest;
    EXPECT_EQ(w.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

// Names outside ASCII (and the code page) reach the worker as UTF-8, on the
// command line and in requests.
// A driving process that writes a request in parts, pausing between them,
// and reads the replies late: the worker serves it the same whether its
// pipes block or, as some runtimes hand them over, do not (POSIX; Windows
// pipes block). A read that finds no data yet is no end of input, and a full
// pipe no closed reader.
TEST(Program, NonBlockingStreamsServeAsBlockingOnes) {
    const std::string lat = latents_file("streams.npy", 2), out = pyref::path("streams_out.npy");
    const std::string first = "decode " + lat + " " + out + " 0 0\n", empty = "decode " + lat + " " + out + " 4096 1\n";
    // The replies without their seconds.
    auto without_seconds = [](const std::string& replies) {
        std::string kept;
        for (size_t at = 0; at < replies.size();) {
            const size_t end = replies.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = replies.substr(at, end - at);
            kept += line.substr(0, line.find(' ', 3)) + "\n";
            at = end + 1;
        }
        return kept;
    };
    {
        // Blocking pipes: every request sent, the replies read late. Replies
        // past the pipe's room; on Windows, whose pipes hold a few kB and
        // where the sender does not read meanwhile, the requests must not
        // wait on replies that wait on it.
#ifdef _WIN32
        const int n = 100;
#else
        const int n = 400;
#endif
        std::string many;
        for (int i = 0; i < n; i++) many += empty;
        worker_process::launch how;
        how.output_pipe_size = 4096;  // Linux: the 400 replies fill it
        pipe_worker::Worker w({"--decoder", model()}, k_program, how);
        EXPECT_EQ(w.line(), "ready CPU midpoint\n");
        for (const std::string& part : {first.substr(0, 7 + lat.size()), first.substr(7 + lat.size()), many}) {
            // Nothing to read meanwhile: the worker waits for the part.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            w.send(part);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a slow reader
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 0) << w.err();
        std::string expected = "ok 4096\n";
        for (int i = 0; i < n; i++) expected += "ok 0\n";
        EXPECT_EQ(without_seconds(rest), expected);
    }
#ifdef __linux__
    // Non-blocking pipes, one request at a time: each part goes out once the
    // worker sleeps waiting for input, so that it has found none and must wait
    // for its pipe to be readable. Then requests whose replies fill several pages
    // go out at once, and are read only once the worker sleeps with its
    // one-page pipe full, waiting for it to be writable. A wait for the wrong
    // event never ends, and the guard ends the worker.
    worker_process::launch how;
    how.nonblocking = true;
    how.output_pipe_size = 4096;
    how.input_pipe_size = 1 << 20;  // the batch lands whole, so no read waits inside it
    how.output_guard_ms = 60000;
    pipe_worker::Worker w({"--decoder", model()}, k_program, how);
    ASSERT_EQ(w.line(), "ready CPU midpoint\n") << w.err();
    const std::vector<std::vector<std::string>> exchanges = {
        {"decode " + lat, " " + out + " 0 0", "\n"}, {empty}, {"decode ", lat + " " + out + " 4096 1\n"}};
    const char* const expected[] = {"ok 4096\n", "ok 0\n", "ok 0\n"};
    for (size_t i = 0; i < exchanges.size(); i++) {
        for (const std::string& part : exchanges[i]) {
            ASSERT_TRUE(worker_process::wait_until([&] { return w.asleep_in_poll(); })) << w.err();
            w.send(part);
        }
        ASSERT_EQ(without_seconds(w.line()), expected[i]) << w.err();
    }
    const int n = 700;  // 14-byte replies: more than two pages
    std::string many;
    for (int i = 0; i < n; i++) many += empty;
    ASSERT_LT(many.size(), size_t(1) << 20);
    w.send(many);
    ASSERT_TRUE(worker_process::wait_until([&] { return w.output_queued() > 4096 - 64 && w.asleep_in_poll(); }))
        << w.err();
    std::string replies;
    for (int i = 0; i < n; i++) {
        const std::string line = w.line();
        ASSERT_FALSE(line.empty()) << i << "\n" << w.err();
        replies += line;
    }
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 0) << w.err();
    EXPECT_EQ(rest, "");
    std::string all_empty;
    for (int i = 0; i < n; i++) all_empty += "ok 0\n";
    EXPECT_EQ(without_seconds(replies), all_empty);
#endif
}

#ifndef _WIN32
// Request and reply streams that fail: a read error (a folder as standard
// input) ends the requests as their end does, with a line naming it; a reply
// stream on a full disk names the disk's error, not a closed reader.
TEST(Program, FailingStreamsAreNamed) {
    {
        worker_process::launch how;
        how.stdin_path = pyref::path("");
        pipe_worker::Worker w({"--decoder", model()}, k_program, how);
        std::string out;
        EXPECT_EQ(w.finish(&out), 0);
        EXPECT_EQ(out, "ready CPU midpoint\n");
        EXPECT_EQ(worker_process::last_line(w.err()),
                  "[DiT] cannot read the next request: " + std::string(strerror(EISDIR)) + "\n");
    }
    worker_process::launch how;
    how.stdout_path = "/dev/full";
    pipe_worker::Worker w({"--decoder", model()}, k_program, how);
    EXPECT_EQ(w.finish(), 1);
    EXPECT_EQ(worker_process::last_line(w.err()),
              "[DiT] FATAL: cannot write to the reply stream: " + std::string(strerror(ENOSPC)) + "\n");
}
#endif

TEST(Program, ModelAndArrayPathsAreUtf8) {
    const std::string decoder = pyref::path(u8"d\u00e9codeur-\u03bb-\u6a21\u578b.okto");
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::u8path(model()), std::filesystem::u8path(decoder),
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string lat = latents_file(u8"latents-\u00e9-\u03bb-\u4e2d.npy", 2);
    const std::string out = pyref::path(u8"sortie-\u00e9-\u03bb-\u4e2d.npy");
    Worker w({"--decoder", decoder});
    ASSERT_EQ(w.line(), "ready CPU midpoint\n") << w.err();
    w.send("decode " + lat + " " + out + " 0 0\n");
    const std::string reply = w.line();
    EXPECT_TRUE(starts_with(reply, "ok 4096 ")) << reply;
    EXPECT_EQ(read_npy_f32(out.c_str()).shape, (std::vector<int64_t>{4096, 2}));
    EXPECT_EQ(w.finish(), 0);
}

TEST(Program, FailedRequestsEndTheWorkerWithoutAReply) {
    struct Case {
        const char* what;
        std::string request;
        std::string message;
    };
    const std::string lat = latents_file("one.npy", 1), out = pyref::path("fail.npy");
    const std::vector<Case> cases = {
        {"latent rows of the wrong length", "decode " + latents_file("wide.npy", 2, 4) + " " + out + " 0 0\n",
         "[AudioDecoder] FATAL: " + pyref::path("wide.npy") + " holds 8 values, not 2 frames x 3 latent channels\n"},
        {"negative start", "decode " + lat + " " + out + " -1 0\n", "[AudioDecoder] FATAL: start_sample -1 is negative\n"},
        {"missing latents file", "decode " + pyref::path("nothing.npy") + " " + out + " 0 0\n", "[npy] "},
        // The written file's name is looked for first: nothing would be read for nothing.
        {"both paths left out", "decode\n", "[AudioDecoder] FATAL: missing out_path: the request names no file to write\n"},
#ifndef _WIN32
        // The system's reason, and a read that fails said as a read error.
        {"missing latents file", "decode " + pyref::path("nothing.npy") + " " + out + " 0 0\n",
         "[npy] FATAL: cannot open " + pyref::path("nothing.npy") + ": " + strerror(ENOENT) + "\n"},
        {"latents path a folder", "decode " + pyref::path("") + " " + out + " 0 0\n",
         "[npy] FATAL: " + pyref::path("") + ": read error: " + strerror(EISDIR) + "\n"},
        {"output folder missing", "decode " + lat + " " + pyref::path("no_such_dir/out.npy") + " 0 0\n",
         "[npy] FATAL: cannot create " + pyref::path("no_such_dir/out.npy") + ": " + strerror(ENOENT) + "\n"},
#endif
        {"no diffusion transformer in this build", "condition a.npy b.npy\n",
         "[DiT] FATAL: this test build has no diffusion transformer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Worker w({"--decoder", model()});
        ASSERT_EQ(w.line(), "ready CPU midpoint\n");
        w.send(c.request);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        EXPECT_NE(w.err().find(c.message), std::string::npos) << w.err();
    }
}

// Weights of types no kernel reads: the decode request ends the worker with a
// line naming the node, not with an abort inside a kernel.
TEST(Program, WeightsNoBackendRunsEndTheWorkerWithTheirNode) {
    const std::pair<const char*, ovra_type> cases[] = {
        {"bottleneck.conv1.bias", OVRA_TYPE_I32},
        {"block.0.alpha", OVRA_TYPE_I8},
        {"output.bias", OVRA_TYPE_F64},
        {"block.1.conv1.weight", OVRA_TYPE_BF16},
    };
    const std::string lat = latents_file("retyped.npy", 2), out = pyref::path("retyped_out.npy");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        tiny_decoder::Spec spec;
        spec.retyped = c.first;
        spec.retyped_as = c.second;
        const std::string dir = pyref::path("retyped_weights/");
        ASSERT_TRUE(pyref::make_dir(dir)) << dir;
        const std::string path = pyref::path("retyped_decoder.okto");
        ASSERT_TRUE(tiny_decoder::write(path, dir, spec));
        Worker w({"--decoder", path});
        ASSERT_EQ(w.line(), "ready CPU midpoint\n") << w.err();
        w.send("decode " + lat + " " + out + " 0 0\n");
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        const std::string err = w.err();
        EXPECT_NE(err.find("[AudioDecoder] FATAL: no backend runs operator "), std::string::npos) << err;
        const size_t named = err.find(std::string("'") + c.first);
        ASSERT_NE(named, std::string::npos) << err;
        EXPECT_NE(err.find(std::string("' (") + ovra_type_name(c.second) + ")", named), std::string::npos) << err;
    }
}

TEST(Program, StartUpFailures) {
    {
        Worker w({"--decoder", pyref::path("absent.okto")});
        EXPECT_EQ(w.finish(), 1);
        // The system's reason first, then the load's line.
        const std::string opened = "[OKTO] Cannot open " + pyref::path("absent.okto") + ": ";
        const std::string loaded = "[AudioDecoder] FATAL: cannot load " + pyref::path("absent.okto") + "\n";
        const std::string err = w.err();
        const size_t at = err.find(opened);
        ASSERT_NE(at, std::string::npos) << err;
        const size_t reason_end = err.find('\n', at);
        EXPECT_GT(reason_end, at + opened.size()) << err;
        EXPECT_EQ(err.substr(reason_end + 1), loaded) << err;
#ifndef _WIN32
        EXPECT_EQ(err.substr(at + opened.size(), reason_end - at - opened.size()), strerror(ENOENT));
#endif
    }
    {
        Worker w({});
        EXPECT_EQ(w.finish(), 1);
        EXPECT_NE(w.err().find("[AudioDecoder] FATAL: cannot load (no --decoder given)\n"), std::string::npos);
    }
    {
        // The shipped program never starts without its diffusion transformer.
        Worker w({"--dit", "dit.okto", "--decoder", model()}, k_shipped);
        std::string out;
        EXPECT_EQ(w.finish(&out), 1);
        EXPECT_EQ(out, "");
        EXPECT_NE(w.err().find("[DiT] FATAL: cannot load dit.okto\n"), std::string::npos) << w.err();
    }
}

// A model file that is a pipe with no writer (a FIFO; a named pipe on
// Windows) is refused at once with the load's lines, as a folder is, instead
// of waiting for data that never comes.
TEST(Program, ModelFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    struct row {
        const char* what;
        bool dit;  // the pipe is the diffusion transformer's file, else the decoder's
        const char* program;
        const char* tag;
    };
    const row rows[] = {
        {"decoder", false, k_program, "[AudioDecoder]"},
        {"diffusion transformer", true, k_shipped, "[DiT]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        peerless_pipe::pipe p(pyref::path(""), std::string("model_pipe_") + (r.dit ? "dit" : "decoder") + ".okto");
        ASSERT_TRUE(p.made()) << p.path();
        const std::vector<std::string> args =
            r.dit ? std::vector<std::string>{"--dit", p.path(), "--decoder", model()}
                  : std::vector<std::string>{"--decoder", p.path()};
        int code = -1;
        std::string out, err;
        const bool waited = peerless_pipe::waited(p, std::chrono::seconds(30), [&] {
            Worker w(args, r.program);
            code = w.finish(&out);
            err = w.err();
        });
        EXPECT_FALSE(waited) << "the worker waited on the pipe";
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, "");
        // The step that failed with the system's reason: mmap's own for such a file on POSIX.
#ifdef _WIN32
        const std::string mapping = "[OKTO] CreateFileMapping failed " + p.path() + ": ";
#else
        const std::string mapping = "[OKTO] mmap failed " + p.path() + ": " + strerror(ENODEV) + "\n";
#endif
        EXPECT_NE(err.find(mapping), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("\n") + r.tag + " FATAL: cannot load " + p.path() + "\n"), std::string::npos) << err;
    }
}

// A folder named as a model file ends start-up with the system's reason for
// it (a FIFO or a device gives its own, above).
TEST(Program, ModelFilesThatAreFoldersAreRefusedWithTheirReason) {
    const std::string folder = pyref::path("model_folder.okto");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(folder), ec);
    ASSERT_FALSE(ec) << ec.message();
    const struct {
        std::vector<std::string> args;
        const char* program;
        const char* tag;
    } rows[] = {
        {{"--dit", folder, "--decoder", model()}, k_shipped, "[DiT]"},
        {{"--decoder", folder}, k_program, "[AudioDecoder]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tag);
        Worker w(r.args, r.program);
        std::string out;
        EXPECT_EQ(w.finish(&out), 1);
        EXPECT_EQ(out, "");
#ifndef _WIN32
        EXPECT_NE(w.err().find("[OKTO] mmap failed " + folder + ": " + strerror(EISDIR) + "\n"), std::string::npos)
            << w.err();
#endif
        EXPECT_NE(w.err().find(std::string(r.tag) + " FATAL: cannot load " + folder + "\n"), std::string::npos) << w.err();
    }
}

#ifdef _WIN32
// An empty message on a message-mode standard input (the server end or the
// client end of the pipe, waiting or in no-wait mode) is no end of input,
// inside a request and between two: both are answered.
TEST(Program, AnEmptyMessageIsNoEndOfInput) {
    const std::string lat = latents_file("messages.npy", 2), out = pyref::path("messages_out.npy");
    const std::vector<std::string> messages = {"decode " + lat, "", " " + out + " 0 0\n", "",
                                               "decode " + lat + " " + out + " 4096 1\n"};
    for (const worker_process::message_input_kind& k : worker_process::message_input_kinds()) {
        SCOPED_TRACE(k.name);
        pipe_worker::Worker w({"--decoder", model()}, k_program, k.how);
        ASSERT_EQ(w.line(), "ready CPU midpoint\n") << w.err();
        EXPECT_TRUE(w.send_messages(messages));
        EXPECT_TRUE(starts_with(w.line(), "ok 4096 ")) << w.err();
        EXPECT_TRUE(starts_with(w.line(), "ok 0 ")) << w.err();
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
}

// The worker's standard error on a console of its own on code page 437: 0
// when it ended with `code` (any code after a Ctrl+C), a ready line exactly
// when it ended with 0 or was interrupted, the screen holds one of `want`
// and both pages are 437 again after.
int console_shows(const char* program, const std::vector<std::string>& args, DWORD code,
                  const std::vector<std::wstring>& want, bool interrupt = false) {
    const console_screen::shown s = console_screen::run(program, args, interrupt);
    if (s.setup_failed) return s.setup_failed;
    const bool ready = starts_with(s.replies, "ready ");
    if ((interrupt || s.exit_code == code) && ready == (interrupt || code == 0) && console_screen::holds_one_of(s, want) &&
        s.restored)
        return 0;
    console_screen::describe(s);
    return 1;
}

// Names outside ASCII (and the console's code page) show as written from the
// worker's first line on: the shipped program's fatal line for a missing
// model and the test build's load lines. The console has its own pages again
// once the worker has ended: after the fatal line, at the end of its input
// and after a Ctrl+C.
TEST(Program, ConsoleShowsNamesAsWrittenFromTheFirstLine) {
    const std::string decoder = pyref::path("d\xc3\xa9" "codeur_\xce\xbb.okto");
    const std::string absent = pyref::path("absent_\xc3\xa9\xce\xbb.okto");
    std::error_code ec;
    std::filesystem::copy_file(std::filesystem::u8path(model()), std::filesystem::u8path(decoder),
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EXIT(exit(console_shows(k_shipped, {"--dit", absent, "--decoder", decoder}, 1,
                                   console_screen::utf8_forms("[DiT] FATAL: cannot load ", absent))),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(console_shows(k_program, {"--decoder", decoder}, 0,
                                   console_screen::utf8_forms("[OKTO] ", decoder + ": "))),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(console_shows(k_program, {"--decoder", decoder}, 0,
                                   console_screen::utf8_forms("[OKTO] ", decoder + ": "), true)),
                ::testing::ExitedWithCode(0), "");
}
#endif

#ifdef _WIN32
// Two workers on one console, as a driving application that starts both on
// its own console: the console's pages are its own and stay as they were,
// and a name outside ASCII and the page shows as written in the later
// worker's line once the first has ended, and after both the pages are as
// before.
int two_on_one_console(UINT page) {
    const std::string absent = pyref::path("absent_\xc3\xa9\xce\xbb.npy");
    const std::string request = "decode " + absent + " " + pyref::path("two_out.npy") + " 0 0\n";
    DWORD first = 1;
    const console_screen::shown s = console_screen::run_two(k_program, {"--decoder", model()}, k_program,
                                                            {"--decoder", model()}, page, request, &first);
    if (s.setup_failed) return s.setup_failed;
    const bool shown = console_screen::holds_one_of(s, console_screen::utf8_forms("[npy] FATAL: cannot open ", absent));
    if (first == 0 && s.exit_code == 1 && shown && s.restored) return 0;
    console_screen::describe(s);
    return 1;
}

// A request typed on the console, the worker's standard input: the name in
// it, outside ASCII and the console's input page, arrives as typed, and the
// worker's line names it so.
int typed_on_console() {
    const std::string absent = pyref::path("typed_\xc3\xa9\xce\xbb.npy");
    const std::string request = "decode " + absent + " " + pyref::path("typed_out.npy") + " 0 0\n";
    const console_screen::shown s =
        console_screen::run_typed(k_program, {"--decoder", model()}, 850, host_process::widen(request));
    if (s.setup_failed) return s.setup_failed;
    const bool shown = console_screen::holds_one_of(s, console_screen::utf8_forms("[npy] FATAL: cannot open ", absent));
    if (s.exit_code == 1 && shown && s.restored) return 0;
    console_screen::describe(s);
    return 1;
}

TEST(Program, ARequestTypedOnTheConsoleArrivesAsTyped) {
    EXPECT_EXIT(exit(typed_on_console()), ::testing::ExitedWithCode(0), "");
}

// Ctrl+Z typed at the start of a line on the console, the worker's standard
// input, is the end of its input: the worker ends as at the end of a pipe.
int ctrl_z_on_console() {
    const console_screen::shown s =
        console_screen::run_typed(k_program, {"--decoder", model()}, 850, L"\x1a\n");
    if (s.setup_failed) return s.setup_failed;
    if (s.exit_code == 0 && s.replies.find("ready") != std::string::npos) return 0;
    console_screen::describe(s);
    return 1;
}

TEST(Program, CtrlZTypedOnTheConsoleEndsTheInput) {
    EXPECT_EXIT(exit(ctrl_z_on_console()), ::testing::ExitedWithCode(0), "");
}

// Two workers on one console write lines of about 3,000 UTF-16 units at once,
// while the driving application writes there too: each line, longer than
// the pieces a console write was once cut into, shows whole.
int long_lines_side_by_side() {
    std::string absent[2];
    for (int w = 0; w < 2; w++) {
        absent[w] = pyref::path(w == 0 ? "long_a" : "long_b");
        for (int part = 0; part < 24; part++) {
            absent[w] += "/";
            for (int i = 0; i < 120; i++)
                absent[w] += i % 5 == 4 ? "\xc3\xa9" : std::string(1, char('a' + (w * 7 + part + i) % 26));
        }
        absent[w] += ".npy";
    }
    auto request = [](const std::string& in) { return "decode " + in + " " + pyref::path("long_out.npy") + " 0 0\n"; };
    DWORD first = 0;
    const console_screen::shown s = console_screen::run_side_by_side(k_program, {"--decoder", model()}, 850,
                                                                     request(absent[0]), request(absent[1]), &first);
    if (s.setup_failed) return s.setup_failed;
    auto whole = [&](const std::string& in) {
        return console_screen::holds_one_of(s, console_screen::utf8_forms("[npy] FATAL: cannot open ", in));
    };
    const bool shown = whole(absent[0]) && whole(absent[1]);
    if (first == 1 && s.exit_code == 1 && shown && s.restored) return 0;
    console_screen::describe(s);
    return 1;
}

TEST(Program, TwoWorkersOnOneConsoleWriteLongLinesWhole) {
    EXPECT_EXIT(exit(long_lines_side_by_side()), ::testing::ExitedWithCode(0), "");
}

TEST(Program, TwoWorkersOnOneConsoleLeaveItsPages) {
    for (const UINT page : {850u, 1252u}) {
        SCOPED_TRACE(page);
        EXPECT_EXIT(exit(two_on_one_console(page)), ::testing::ExitedWithCode(0), "");
    }
}
#endif

// The example-models tool takes the folder it writes into first: a name that
// begins with "-" (--help, say) is refused, and nothing is written into a
// folder of that name.
TEST(Program, ExampleModelsToolRefusesAnOutputNameBeginningWithADash) {
    const std::filesystem::path dir = std::filesystem::path(pyref::path("dash_names"));
    std::filesystem::create_directories(dir / "-out");
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir);  // the tool writes names relative to where it runs
    for (const char* name : {"--help", "-out"}) {
        Worker w({name}, VELOTUNE_BINARY_DIR "/workers/dit/velotune-dit-example-models");
        EXPECT_EQ(w.finish(), 2) << name;
        EXPECT_NE(w.err().find(std::string("refusing to write into ") + name +
                               ": an output name may not begin with '-'"),
                  std::string::npos)
            << w.err();
    }
    std::filesystem::current_path(was);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "-out"));
    EXPECT_FALSE(std::filesystem::exists(dir / "--help"));
}
