// The worker with a block drafter over the real pipes: start-up and its
// refusals, greedy equality with target-only generation, prompt reuse, the
// draft statistics line, a chi-square test that speculative sampling keeps
// the target-only distribution of the first generated tokens, and the
// acceptance step at its equalities.
#include "lm_models.h"
#include "console_screen.h"
#include "host-process.h"
#include "lm_pipe.h"
#include "local_hub.h"
#include "peerless_pipe.h"
#include "dflash_test_util.h"
#include "qwen35_test_util.h"

#include "arg.h"
#include "common-batch.h"
#include "murel.h"
#include "ovra-platform.h"
#include "sampler.h"
#include "speculative.h"
#include "protocol.h"
#include "speculative_gen.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char* const PROGRAM = VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm";

std::string save(okto_writer::file f, const std::string& name) {
    const std::string path = lm_pipe::temp_dir() + "/" + name;
    EXPECT_TRUE(f.save(path));
    return path;
}

std::string target_model() {
    hybridtest::hybrid_shape s;
    s.n_vocab = lm_models::N_VOCAB;
    s.n_ctx = 256;
    s.ortho_eps = 0.0f;  // no loop epsilon: the drafter stays at the default depth
    okto_writer::file f = hybridtest::hybrid_file(s, {"tokenizer.ovra.model", "qwen35.loop.ortho_epsilon"});
    lm_models::add_vocab(f);
    return save(f, "drafter_target.okto");
}

drafttest::draft_shape dspark_shape() {
    drafttest::draft_shape s;
    s.variant = "dspark";
    s.n_vocab = lm_models::N_VOCAB;
    s.n_embd = 32;  // the target's width
    s.taps = {1, 3};
    return s;
}

// A draft over the target's vocabulary; `drop` leaves tensors out, `vocab_edit` renames a token.
std::string draft_model(const std::string& name, drafttest::draft_shape s = dspark_shape(),
                        const std::set<std::string>& drop = {}, bool vocab_edit = false) {
    std::set<std::string> d = drop;
    d.insert("tokenizer.ovra.model");
    okto_writer::file f = drafttest::draft_file(s, d, [&](okto_writer::file& g) {
        if (!vocab_edit) {
            lm_models::add_vocab(g);
            return;
        }
        // The same sizes with token 65 spelled differently.
        std::vector<std::string> tokens;
        std::vector<int32_t> types;
        for (int b = 0; b < 256; b++) {
            tokens.push_back(b == 65 ? std::string("zz") : unicode_byte_to_utf8(uint8_t(b)));
            types.push_back(1);
        }
        for (const std::string& t : {std::string("hi"), std::string("<|end|>"), lm_models::long_token_text()}) {
            tokens.push_back(t);
            types.push_back(t == "hi" ? 1 : 3);
        }
        g.set("tokenizer.ovra.model", std::string("gpt2"));
        g.set("tokenizer.ovra.pre", std::string("gpt-2"));
        g.set_arr("tokenizer.ovra.tokens", tokens);
        g.set_arr("tokenizer.ovra.token_type", types);
        g.set_arr("tokenizer.ovra.merges", std::vector<std::string>{"h i"});
        g.set("tokenizer.ovra.eos_token_id", uint32_t(lm_models::TOKEN_END));
    });
    return save(f, name);
}

std::vector<std::string> worker_args(const std::string& target, const std::string& draft) {
    std::vector<std::string> a = {"--model", target, "--threads", "2", "--context", "256"};
    if (!draft.empty()) {
        a.push_back("--drafter");
        a.push_back(draft);
    }
    return a;
}

// "sample" with seed, n, temperature, top_k, top_p, base, last_n, history_n,
// allow and deny ranges, no flag files, the draft limit and no stop ids.
struct settings {
    double temp = 0;
    int32_t top_k = 0;
    double top_p = 1.0;
    double base = 1.0;
    int32_t last_n = 0, history_n = 0;
    int32_t allow_lo = -1, allow_hi = -1;
};

std::string sample_line(uint64_t seed, int32_t n, const settings& s, int32_t draft_max) {
    std::ostringstream o;
    o << "sample " << seed << " " << n << " " << s.temp << " " << s.top_k << " " << s.top_p << " " << s.base << " "
      << s.last_n << " " << s.history_n << " " << s.allow_lo << " " << s.allow_hi << " -1 -1 - - " << draft_max
      << " 0\n";
    return o.str();
}

std::string prompt_line(const std::vector<int32_t>& ids) {
    std::string l = "p " + std::to_string(ids.size());
    for (int32_t id : ids) l += " " + std::to_string(id);
    return l + "\n";
}

// The produced ids of one request, up to and including its end line.
std::vector<int32_t> run(lm_pipe::worker& w, const std::string& request, std::string* end = nullptr) {
    w.send(request);
    std::vector<int32_t> ids;
    for (;;) {
        const std::string reply = w.line();
        if (reply.empty()) {
            ADD_FAILURE() << "reply stream ended\n" << w.err();
            return ids;
        }
        if (reply.rfind("tok ", 0) == 0) ids.push_back(std::stoi(reply.substr(4)));
        if (reply.rfind("end", 0) == 0) {
            if (end) *end = reply;
            return ids;
        }
    }
}

// The lines of a text in order, each run of digits as one '#' (times and
// free memory vary between runs).
std::vector<std::string> masked_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c >= '0' && c <= '9') {
            if (line.empty() || line.back() != '#') line += '#';
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line + " (no line end)");
    return lines;
}

class LmDrafter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        target = new std::string(target_model());
        draft = new std::string(draft_model("dspark.okto"));
    }
    static std::string* target;
    static std::string* draft;
};
std::string* LmDrafter::target = nullptr;
std::string* LmDrafter::draft = nullptr;

TEST_F(LmDrafter, StartsWithTheDrafterAndItsMarkovHead) {
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft));
    EXPECT_EQ(w.line(), "ready 259 F32\n") << w.err();
    EXPECT_EQ(w.finish(), 0);
    const std::string err = w.err();
    // The test writer stores the factors as f32: 4 bytes a value, rank 6.
    EXPECT_NE(err.find("[LM] draft markov head: rank=6 w1=0.0 MiB w2=0.0 MiB\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[LM] system: "), std::string::npos) << err;
    EXPECT_EQ(err.find("not available in this build"), std::string::npos) << err;
    // Without a GPU (the suites run without Vulkan) the option parse says the
    // layers stay on the CPU and what brings a GPU in, naming only what exists.
    if (err.find(" [gpu] ") == std::string::npos && err.find(" [igpu] ") == std::string::npos) {
        EXPECT_NE(err.find("warning: no usable GPU found, --gpu-layers option will be ignored\n"
                           "warning: one possible reason is that murelkit was compiled without GPU support\n"
                           "warning: the Vulkan backend (VELOTUNE_VULKAN, built when the Vulkan packages are found) "
                           "takes a GPU its loader lists, or the devices OVRA_VK_VISIBLE_DEVICES names: see \"Build "
                           "and test\" in README.md\n"),
                  std::string::npos)
            << err;
    }
}

// Every line of a run with the drafter, whose diagnostics come from two
// threads (the common logger's and the main one), arrives whole when standard
// error is a pipe with little room that the driving process reads late (in
// no-wait mode on Windows, non-blocking on POSIX): the lines of a run on a
// file, numbers aside (times and free memory vary), and no others.
TEST_F(LmDrafter, DiagnosticLinesStayWholeOnAStandardErrorReadLate) {
    auto lines_of = [](const std::string& text) {
        const std::vector<std::string> lines = masked_lines(text);
        return std::multiset<std::string>(lines.begin(), lines.end());
    };
    const std::string request = "tokenize 2\nhi\n";
    std::string blocking_out, late_out;
    lm_pipe::worker plain(PROGRAM, worker_args(*target, *draft));
    plain.send(request);
    EXPECT_EQ(plain.finish(&blocking_out), 0);
    const std::multiset<std::string> blocking = lines_of(plain.err());
    worker_process::launch how;
#ifdef _WIN32
    how.nowait_error = true;
#endif
    how.error_pipe_size = 4096;
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), how);
    w.send(request);
    w.close_input();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string late_text = w.error_output();
    EXPECT_EQ(w.finish(&late_out), 0);
    EXPECT_EQ(late_out, blocking_out);
    const std::multiset<std::string> late = lines_of(late_text);
    ASSERT_GT(blocking.size(), 20u);
    for (const std::string& line : blocking) EXPECT_GE(late.count(line), blocking.count(line)) << line;
    for (const std::string& line : late) EXPECT_EQ(blocking.count(line) > 0, true) << line;
}

// The option layer's warnings about variables that the drafter's words
// override come before the worker's own lines, whole and in order, on a
// standard error with little room that the driving process reads late; they
// name the worker's option (--context) and, for a value the worker fixes
// itself, say so instead of naming an option nobody typed.
TEST_F(LmDrafter, OverriddenVariableWarningsStayWholeAndInOrderOnAStandardErrorReadLate) {
    const std::string context_line =
        "warn: MUREL_ARG_CTX_SIZE environment variable is set, but will be overwritten by command line argument "
        "--context\n";
    const std::string batch_line =
        "warn: MUREL_ARG_BATCH environment variable is set, but will be overwritten by the worker's own value 512\n";
    // The library's lines come from the common logger's thread, which may
    // run ahead or behind the main one; the main thread's own keep its order.
    auto main_thread_lines = [](const std::string& text) {
        std::vector<std::string> kept;
        for (const std::string& line : masked_lines(text)) {
            if (line.rfind("[LM]", 0) == 0 || line.rfind("warn", 0) == 0 || line.rfind("ovra_vulkan:", 0) == 0) {
                kept.push_back(line);
            }
        }
        return kept;
    };
    worker_process::launch how;
    how.env = {{"MUREL_ARG_CTX_SIZE", "256"}, {"MUREL_ARG_BATCH", "512"}};
    const std::string request = "tokenize 2\nhi\n";
    std::string blocking_out, late_out;
    lm_pipe::worker plain(PROGRAM, worker_args(*target, *draft), how);
    plain.send(request);
    EXPECT_EQ(plain.finish(&blocking_out), 0);
    const std::string blocking_text = plain.err();
    // Both before the worker's first line of its own, in the order of the words.
    EXPECT_LT(blocking_text.find(context_line + batch_line), blocking_text.find("[LM] system: ")) << blocking_text;
    EXPECT_EQ(blocking_text.find("argument -b"), std::string::npos) << blocking_text;
    // 256 bytes of room: fewer than the lines before the worker's first.
#ifdef _WIN32
    how.nowait_error = true;
    how.error_pipe_size = 256;
#else
    how.error_pipe_size = 4096;  // a page, the least a Linux pipe holds
    how.error_pipe_fill = 4096 - 256;
#endif
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), how);
    w.send(request);
    w.close_input();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string late_text = w.error_output();
    EXPECT_EQ(w.finish(&late_out), 0);
    const size_t fill = size_t(how.error_pipe_fill);
    ASSERT_GE(late_text.size(), fill);
    EXPECT_EQ(late_text.substr(0, fill), std::string(fill, 'o'));
    late_text.erase(0, fill);
    EXPECT_EQ(late_out, blocking_out);
    EXPECT_LT(late_text.find(context_line + batch_line), late_text.find("[LM] system: ")) << late_text;
    const std::vector<std::string> blocking = main_thread_lines(blocking_text), late = main_thread_lines(late_text);
    ASSERT_GT(blocking.size(), 20u);
    EXPECT_EQ(late, blocking);
    // And no line of the library's is lost or torn.
    const std::vector<std::string> all_blocking = masked_lines(blocking_text), all_late = masked_lines(late_text);
    EXPECT_EQ(std::multiset<std::string>(all_late.begin(), all_late.end()),
              std::multiset<std::string>(all_blocking.begin(), all_blocking.end()));
}

#ifndef _WIN32
// A driving process that closed its end of the standard-error pipe: the
// worker serves on, SIGPIPE at its default, and a setting of the common
// logger's (JSON lines, which would go to the process's standard output) is
// refused with its line and status, not a signal.
TEST_F(LmDrafter, AClosedStandardErrorPipeIsNoReasonToStop) {
    for (const bool jsonl : {false, true}) {
        SCOPED_TRACE(jsonl);
        worker_process::launch how;
        how.error_pipe_closed = true;
        if (jsonl) how.env.push_back({"MUREL_ARG_LOG_JSONL", "1"});
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), how);
        w.send("tokenize 2\nhi\n");
        std::string out;
        EXPECT_EQ(w.finish(&out), jsonl ? 1 : 0);
        EXPECT_EQ(w.end_signal(), 0);
        if (jsonl) {
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(out.rfind("ready 259 F32\n", 0), 0u) << out;
    }
}
#endif

#ifdef _WIN32
// The worker's standard error on a console of its own on code page 437: 0
// when it ended with `code`, with a ready line exactly when that is 0, the
// screen holds one of `want`, and both pages are 437 again after and the
// screen's mode is as it was (colours do not switch it on).
int console_shows(const std::vector<std::string>& args, const std::vector<std::wstring>& want, DWORD code = 0) {
    SetEnvironmentVariableW(L"VELOTUNE_LOOP_DEPTH", nullptr);
    const console_screen::shown s = console_screen::run(PROGRAM, args);
    if (s.setup_failed) return s.setup_failed;
    const bool ready = s.replies.rfind("ready ", 0) == 0;
    if (s.exit_code == code && ready == (code == 0) && console_screen::holds_one_of(s, want) && s.restored)
        return 0;
    console_screen::describe(s);
    return 1;
}

// Names outside ASCII show as written from the worker's first line on, with
// and without a drafter: the console decodes them as UTF-8, not in its former
// code page, which the console has again once the worker has ended, with
// its mode as it was, also after a FATAL line (which ends the worker without
// exit's handlers).
TEST_F(LmDrafter, ConsoleShowsNamesAsWrittenFromTheFirstLine) {
    // Copies under names outside ASCII and outside the console's code page.
    const std::string target = lm_pipe::temp_dir() + "/cible_\xc3\xa9\xce\xbb.okto";
    const std::string draft = lm_pipe::temp_dir() + "/brouillon_\xc3\xa9\xce\xbb.okto";
    for (const auto& copy : {std::make_pair(*LmDrafter::target, target), std::make_pair(*LmDrafter::draft, draft)}) {
        const std::string bytes = lm_pipe::read_file(copy.first);
        FILE* f = ovra_plat_fopen_utf8(copy.second.c_str(), "wb");
        ASSERT_NE(f, nullptr) << copy.second;
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(fclose(f), 0);
    }
    const std::vector<std::wstring> want = console_screen::utf8_forms("[LM] requested: model=", target);
    EXPECT_EXIT(exit(console_shows(worker_args(target, ""), want)), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(exit(console_shows(worker_args(target, draft), want)), ::testing::ExitedWithCode(0), "");
    const std::string absent = lm_pipe::temp_dir() + "/absent_\xc3\xa9\xce\xbb.okto";
    EXPECT_EXIT(exit(console_shows(worker_args(absent, ""), console_screen::utf8_forms("[LM] FATAL: cannot load ", absent), 1)),
                ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(LmDrafter, StartUpRefusals) {
    drafttest::draft_shape d2 = dspark_shape();
    d2.variant = "dflash2";
    struct refusal {
        const char* name;
        std::string draft;
        std::string line;  // a substring of the FATAL line
    };
    const refusal cases[] = {
        {"other vocabulary", draft_model("vocab.okto", dspark_shape(), {}, true), "does not share the target's vocabulary"},
        {"no w1", draft_model("no_w1.okto", dspark_shape(), {"markov_w1.weight"}), "cannot load the draft model"},
        {"no w2", draft_model("no_w2.okto", dspark_shape(), {"markov_w2.weight"}), "cannot load the draft model"},
        {"drafter type refused", draft_model("dflash2.okto", d2), "does not match the draft model"},
        {"missing draft file", lm_pipe::temp_dir() + "/absent.okto", "[LM] FATAL: Could not read draft OKTO metadata"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        lm_pipe::worker w(PROGRAM, worker_args(*target, c.draft));
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");  // no ready line
        const std::string err = w.err();
        if (std::string(c.name) != "missing draft file") {
            EXPECT_NE(err.find("[LM] FATAL: "), std::string::npos) << err;
        }
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
}

// With a drafter the option layer also reads its environment variables and
// option files: a value it applies shows in the requested settings, and one
// it refuses ends start-up with the worker's line naming the variable, or the
// file, line and key, and the value.
TEST_F(LmDrafter, OptionValuesFromTheEnvironmentAndOptionFilesAreNamed) {
    const std::string dir = lm_pipe::temp_dir() + "/option_files";
    const std::string machine = dir + "/machine", user = dir + "/user";
    // The user folder is $XDG_CONFIG_HOME/murelkit on POSIX, %APPDATA%\murelkit on Windows.
    auto write = [](const std::string& folder, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::u8path(folder) / "murelkit");
        std::ofstream((std::filesystem::u8path(folder) / "murelkit" / "config.ini").string(), std::ios::binary) << text;
    };
    auto file_of = [](const std::string& folder) {
        return (std::filesystem::u8path(folder) / "murelkit" / "config.ini").u8string();
    };
    struct option_case {
        const char* name;
        const char* machine_text;  // null: no such file
        const char* user_text;
        const char* ubatch;        // MUREL_ARG_UBATCH; null: unset
        std::string line;          // the last line of standard error; empty: the worker starts
    };
    const std::string tail = " (--ubatch-size, read for the drafter) is refused: ";
    const option_case cases[] = {
        {"variable applied", nullptr, nullptr, "10", ""},
        // A round keeps the draft limit plus one token at a micro-batch's tail.
        {"variable too small for the drafter", nullptr, nullptr, "7",
         "[LM] FATAL: the environment variable MUREL_ARG_UBATCH=\"7\"" + tail +
             "a micro-batch of 7 tokens is too small for the drafter (it needs at least 10)\n"},
        {"file too small for the drafter", nullptr, "[default]\nub = 9\n", nullptr,
         "[LM] FATAL: " + file_of(user) + " line 2: ub = \"9\"" + tail +
             "a micro-batch of 9 tokens is too small for the drafter (it needs at least 10)\n"},
        {"variable refused", nullptr, nullptr, "abc",
         "[LM] FATAL: the environment variable MUREL_ARG_UBATCH=\"abc\"" + tail + "invalid stoi argument\n"},
        {"user file refused", nullptr, "[*]\nc = 64\n\nubatch-size = x\n", nullptr,
         "[LM] FATAL: " + file_of(user) + " line 4: ubatch-size = \"x\"" + tail + "invalid stoi argument\n"},
        {"machine file out of range", "ub = 99999999999\n", nullptr, nullptr,
         "[LM] FATAL: " + file_of(machine) + " line 1: ub = \"99999999999\"" + tail + "stoi argument out of range\n"},
        {"handler refusal", nullptr, "cache-type-k = nope\n", nullptr,
         "[LM] FATAL: " + file_of(user) +
             " line 1: cache-type-k = \"nope\" (--cache-type-k, read for the drafter) is refused: Unsupported cache type: nope\n"},
        // The variable is what the parse reads over the file, and what the refusal names.
        {"variable over the file", nullptr, "ub = 64\n", "7",
         "[LM] FATAL: the environment variable MUREL_ARG_UBATCH=\"7\"" + tail +
             "a micro-batch of 7 tokens is too small for the drafter (it needs at least 10)\n"},
        {"file under the variable", nullptr, "ub = 7\n", "64", ""},
        // The later file wins before the check.
        {"user file over the machine's", "ub = 7\n", "ub = 64\n", nullptr, ""},
        // Every refused setting is named; the user's file, read last, ends the worker.
        {"a row the worker does not read", "json-schema = {}\n", "ignore-eos = true\n", nullptr,
         "[LM] FATAL: " + file_of(user) +
             " line 1: ignore-eos = \"true\" (--ignore-eos, read for the drafter) is refused: the worker takes no "
             "such setting from its surroundings\n"},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        std::filesystem::create_directories(std::filesystem::u8path(dir));
        if (c.machine_text) write(machine, c.machine_text);
        if (c.user_text) write(user, c.user_text);
        std::vector<std::pair<std::string, std::string>> env = {
            {"PROGRAMDATA", machine}, {"XDG_CONFIG_HOME", user}, {"APPDATA", user}};
        if (c.ubatch) env.push_back({"MUREL_ARG_UBATCH", c.ubatch});
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), env);
        if (c.line.empty()) {
            ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
            // The smallest micro-batch the drafter takes serves drafted and plain requests.
            settings greedy;
            EXPECT_EQ(run(w, sample_line(1, 12, greedy, 8) + prompt_line({104, 105})).size(), 12u);
            EXPECT_EQ(run(w, sample_line(1, 3, greedy, 0) + prompt_line({104})).size(), 3u);
            EXPECT_EQ(w.finish(), 0);
            const std::string n_ubatch = c.ubatch && std::string(c.ubatch) != "7" ? c.ubatch : "64";
            EXPECT_NE(w.err().find(" n_ubatch=" + n_ubatch + " "), std::string::npos) << w.err();
            continue;
        }
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), c.line) << w.err();
    }
    // An option file that cannot be taken is named with the step that failed
    // and the system's reason, not as refused options: one whose status
    // cannot be read (a link loop) too, since the settings it holds would be
    // lost without a word.
    struct unreadable_case {
        const char* name;
        std::function<void(const std::string& file)> make;
        const char* step;    // before the file's name
        std::string reason;  // after it
    };
    const std::string parse_failed = "[LM] FATAL: ";
    const unreadable_case unreadable[] = {
        {"a folder", [](const std::string& f) { std::filesystem::create_directories(std::filesystem::u8path(f)); },
         "the option file ", " is a folder, not a file"},
        {"a line of no kind",
         [&](const std::string&) { write(user, "[*]\nub = 64\n\n  ub = 32\n"); },
         "cannot parse the option file ", ": line 4 is no section header, key line, comment or blank line"},
#ifndef _WIN32
        {"a link loop", [](const std::string& f) { EXPECT_EQ(::symlink(f.c_str(), f.c_str()), 0); },
         "cannot read the status of the option file ", ": " + std::string(strerror(ELOOP))},
        {"a link that leads nowhere",
         [](const std::string& f) { EXPECT_EQ(::symlink((f + ".moved").c_str(), f.c_str()), 0); },
         "the option file ", " is a link that leads nowhere"},
        {"an unreadable file",
         [&](const std::string& f) {
             write(user, "ubatch-size = 7\n");
             ::chmod(f.c_str(), 0200);
         },
         "cannot open the option file ", ": " + std::string(strerror(EACCES))},
#endif
    };
    for (const unreadable_case& c : unreadable) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::permissions(std::filesystem::u8path(user) / "murelkit", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        std::filesystem::create_directories(std::filesystem::u8path(user) / "murelkit");
        const std::string file = file_of(user);
        c.make(file);
        worker_process::launch how;
        how.env = {{"XDG_CONFIG_HOME", user}, {"APPDATA", user}};
        how.no_dac_override = true;  // as an ordinary account, which root's override would hide
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), how);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1) << w.err();
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), parse_failed + c.step + file + c.reason + "\n") << w.err();
        std::filesystem::permissions(std::filesystem::u8path(user) / "murelkit", std::filesystem::perms::owner_all, ec);
    }
}

// A setting that names another model for the target, or a hub repository or
// another type for the drafter, whether a variable or an option-file key
// (other drafters would be re-sampled from logits that are not theirs), is refused before
// anything is fetched: the files the worker was named keep their bytes and
// nothing is left beside them, the hub sees no request and the cache stays empty.
TEST_F(LmDrafter, SettingsThatNameAnotherModelOrDrafterAreRefusedBeforeAnyDownload) {
    commontest::local_hub hub("lm-sources");
    ASSERT_TRUE(hub.ok());
    // What an old download would have written over the target.
    hub.set_routes({{"/other.okto", {{"body", "not the user's model"}, {"headers", {{"ETag", "\"o\""}}}}}});
    const std::string dir = lm_pipe::temp_dir() + "/model_sources";
    const std::string machine = dir + "/machine", user = dir + "/user", cache = dir + "/cache";
    const std::string model_dir = dir + "/m", draft_dir = dir + "/d";
    const std::string model = model_dir + "/lm.okto", drafter = draft_dir + "/dspark.okto";
    const std::string model_bytes = commontest::read_file(*target), draft_bytes = commontest::read_file(*draft);
    auto names_in = [](const std::string& folder) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(folder))) {
            out.insert(e.path().filename().u8string());
        }
        return out;
    };
    const std::string url = hub.url("other.okto");
    const std::string target_only = "the worker's target comes from --model alone\n";
    const std::string drafter_only = "the worker's drafter comes from --drafter alone\n";
    const std::string drafter_type = "the worker's drafter is of its own type, draft-dspark\n";
    struct source_case {
        const char* variable;  // set to value; null: the key goes to an option file
        const char* key;       // the user's option file holds "key = value" on its first line
        std::string value;
        const char* option;
        std::string reason;
    };
    const source_case cases[] = {
        {"MUREL_ARG_MODEL_URL", nullptr, url, "--model-url", target_only},
        {"MUREL_ARG_HF_REPO", nullptr, "acme/other:Q4_K_M", "--hf-repo", target_only},
        {"MUREL_ARG_DOCKER_REPO", nullptr, "acme/other", "--docker-repo", target_only},
        {"MUREL_ARG_HF_FILE", nullptr, "other.okto", "--hf-file", target_only},
        {"MUREL_ARG_SHARD", nullptr, model_dir + "/other.okto", "--ple", target_only},
        {"MUREL_ARG_SPEC_DRAFT_HF_REPO", nullptr, "acme/draft", "--spec-draft-hf", drafter_only},
        {nullptr, "model-url", url, "--model-url", target_only},
        {nullptr, "mu", url, "--model-url", target_only},
        {nullptr, "hf-repo", "acme/other", "--hf-repo", target_only},
        {nullptr, "docker-repo", "acme/other", "--docker-repo", target_only},
        {nullptr, "spec-draft-hf", "acme/draft", "--spec-draft-hf", drafter_only},
        {"MUREL_ARG_SPEC_TYPE", nullptr, "ngram-simple", "--spec-type", drafter_type},
        {nullptr, "spec-type", "draft-eagle3", "--spec-type", drafter_type},
    };
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : c.key);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        for (const std::string& f : {model_dir, draft_dir, user + "/murelkit"}) {
            std::filesystem::create_directories(std::filesystem::u8path(f));
        }
        commontest::write_file(model, model_bytes);
        commontest::write_file(drafter, draft_bytes);
        const std::string user_file = (std::filesystem::u8path(user) / "murelkit" / "config.ini").u8string();
        std::vector<std::pair<std::string, std::string>> env = {
            {"PROGRAMDATA", machine}, {"XDG_CONFIG_HOME", user}, {"APPDATA", user}, {"MUREL_CACHE", cache},
            {"MODEL_ENDPOINT", hub.base()}, {"MODEL_REGISTRY_ENDPOINT", hub.url("v2/")},
            {"MODEL_REGISTRY_AUTH_ENDPOINT", hub.base()}};
        std::string where;
        if (c.variable) {
            env.push_back({c.variable, c.value});
            where = "the environment variable " + std::string(c.variable) + "=\"" + c.value + "\"";
        } else {
            commontest::write_file(user_file, std::string(c.key) + " = " + c.value + "\n");
            where = user_file + " line 1: " + c.key + " = \"" + c.value + "\"";
        }
        hub.clear_log();
        lm_pipe::worker w(PROGRAM, worker_args(model, drafter), env);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()),
                  "[LM] FATAL: " + where + " (" + c.option + ", read for the drafter) is refused: " + c.reason)
            << w.err();
        EXPECT_TRUE(commontest::read_file(model) == model_bytes);
        EXPECT_TRUE(commontest::read_file(drafter) == draft_bytes);
        EXPECT_EQ(names_in(model_dir), std::set<std::string>{"lm.okto"});
        EXPECT_EQ(names_in(draft_dir), std::set<std::string>{"dspark.okto"});
        EXPECT_TRUE(hub.requests().empty()) << hub.requests().size();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(cache)));
    }
    // Empty values name no source: the worker serves its own files.
    commontest::write_file((std::filesystem::u8path(user) / "murelkit" / "config.ini").u8string(), "hf-repo =\n");
    lm_pipe::worker w(PROGRAM, worker_args(model, drafter),
                      std::vector<std::pair<std::string, std::string>>{
                          {"XDG_CONFIG_HOME", user}, {"APPDATA", user}, {"PROGRAMDATA", machine},
                          {"MUREL_ARG_MODEL_URL", ""}, {"MUREL_ARG_SPEC_DRAFT_HF_REPO", ""},
                          {"MUREL_CACHE", cache}, {"MODEL_ENDPOINT", hub.base()}});
    EXPECT_EQ(w.line(), "ready 259 F32\n") << w.err();
    EXPECT_EQ(w.finish(), 0);
    EXPECT_TRUE(commontest::read_file(model) == model_bytes);
    EXPECT_EQ(names_in(model_dir), std::set<std::string>{"lm.okto"});
    EXPECT_TRUE(hub.requests().empty());
}

// With a drafter the worker takes from its variables and option files only
// the rows it has a use for: every row of the parser's table is set once as
// an option-file key and once as each of its variables. A row the worker
// reads serves the replies of the run without it; any other is refused
// before ready, naming where it stands, and what it names (a log file, a
// listing, a usage text, an exit) is neither opened, written nor run.
TEST_F(LmDrafter, EveryRowFromAVariableOrAnOptionFileIsReadOrRefused) {
    const std::string dir = lm_pipe::temp_dir() + "/every_row";
    const std::string user = dir + "/user", victim = dir + "/victim.txt";
    const std::string user_file = (std::filesystem::u8path(user) / "murelkit" / "config.ini").u8string();
    const std::string victim_bytes = "what the user keeps here\n";
    // The rows read, each with a value that serves what the worker serves
    // without it (the command line's rows are overridden by its own words).
    const std::map<std::string, std::string> read_rows = {
        {"--model", dir + "/absent.okto"}, {"--spec-draft-model", dir + "/absent.okto"}, {"--ctx-size", "128"},
        {"--batch-size", "64"}, {"--gpu-layers", "0"}, {"--spec-draft-ngl", "0"}, {"--spec-draft-n-max", "2"},
        {"--spec-draft-backend-sampling", "1"}, {"--threads", "3"}, {"--threads-batch", "3"},
        {"--spec-draft-threads", "3"}, {"--spec-draft-threads-batch", "3"}, {"--ubatch-size", "512"},
        {"--flash-attn", "auto"}, {"--swa-full", "0"}, {"--kv-unified", "0"}, {"--kv-offload", "1"},
        {"--cache-type-k", "f16"}, {"--cache-type-v", "f16"}, {"--rope-scaling", "none"}, {"--rope-scale", "1"},
        {"--rope-freq-base", "0"}, {"--rope-freq-scale", "0"}, {"--yarn-orig-ctx", "0"}, {"--yarn-ext-factor", "-1"},
        {"--yarn-attn-factor", "-1"}, {"--yarn-beta-slow", "-1"}, {"--yarn-beta-fast", "-1"},
        {"--spec-draft-n-ubatch", "0"}, {"--spec-draft-type-k", "f16"}, {"--spec-draft-type-v", "f16"},
        {"--spec-draft-p-min", "0"},
        // A model hub's token, which whoever fetches the models may keep in its environment.
        {"--hf-token", "hf_the_users_token"},
    };
    // The rows that name another source, refused with their own reason.
    const std::map<std::string, std::string> source_rows = {
        {"--model-url", "the worker's target comes from --model alone"},
        {"--docker-repo", "the worker's target comes from --model alone"},
        {"--hf-repo", "the worker's target comes from --model alone"},
        {"--hf-file", "the worker's target comes from --model alone"},
        {"--ple", "the worker's target comes from --model alone"},
        {"--spec-draft-hf", "the worker's drafter comes from --drafter alone"},
        {"--spec-type", "the worker's drafter is of its own type, draft-dspark"},
    };
    settings greedy;
    const std::string drafted = sample_line(1, 12, greedy, 8) + prompt_line({104, 105});
    const std::string plain = sample_line(1, 6, greedy, 0) + prompt_line({104});
    std::vector<int32_t> drafted_ids, plain_ids;
    {
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft));
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        drafted_ids = run(w, drafted);
        plain_ids = run(w, plain);
        ASSERT_EQ(w.finish(), 0);
    }
    ASSERT_EQ(drafted_ids.size(), 12u);
    struct row_case {
        std::string option;  // the long name
        std::string key;     // in the option file; empty: the variable
        std::string variable;
        std::string value;
    };
    std::vector<row_case> cases;
    common_params scratch;
    const common_option_context table = common_params_parser_init(scratch, COMMON_EXAMPLE_LM_WORKER);
    std::set<std::string> seen;
    for (const common_option& o : table.options) {
        const std::string option = common_option_long_name(o);
        seen.insert(option);
        const auto read = read_rows.find(option);
        // A text value names the file that must keep its bytes.
        std::string value = read != read_rows.end() ? read->second : o.handler_string ? victim : "1";
        std::string key = o.names.at(0);
        key.erase(0, key.find_first_not_of('-'));
        // "version" in a file is the file format's own key, never an option.
        if (key != "version") cases.push_back({option, key, "", value});
        for (const std::string& e : o.get_env_names()) cases.push_back({option, "", e, value});
    }
    for (const auto& r : read_rows) EXPECT_EQ(seen.count(r.first), 1u) << r.first;
    EXPECT_GT(cases.size(), 200u);
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.key.empty() ? c.variable : c.key);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        std::filesystem::create_directories(std::filesystem::u8path(user) / "murelkit");
        commontest::write_file(victim, victim_bytes);
        std::vector<std::pair<std::string, std::string>> env = {
            {"PROGRAMDATA", dir + "/machine"}, {"XDG_CONFIG_HOME", user}, {"APPDATA", user}};
        std::string where;
        if (c.key.empty()) {
            env.push_back({c.variable, c.value});
            where = "[LM] FATAL: the environment variable " + c.variable + "=";
        } else {
            commontest::write_file(user_file, c.key + " = " + c.value + "\n");
            where = "[LM] FATAL: " + user_file + " line 1: " + c.key + " = ";
        }
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), env);
        if (read_rows.count(c.option)) {
            ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
            EXPECT_EQ(run(w, drafted), drafted_ids);
            EXPECT_EQ(run(w, plain), plain_ids);
            EXPECT_EQ(w.finish(), 0);
        } else {
            std::string rest;
            EXPECT_EQ(w.finish(&rest), 1);
            EXPECT_EQ(rest, "");
            const auto source = source_rows.find(c.option);
            const std::string reason =
                source != source_rows.end() ? source->second : "the worker takes no such setting from its surroundings";
            const std::string last = worker_process::last_line(w.err());
            EXPECT_EQ(last.rfind(where, 0), 0u) << w.err();
            const std::string end = " (" + c.option + ", read for the drafter) is refused: " + reason + "\n";
            EXPECT_TRUE(last.size() > end.size() && last.compare(last.size() - end.size(), end.size(), end) == 0)
                << last;
        }
        EXPECT_TRUE(commontest::read_file(victim) == victim_bytes);
    }
}

// The README's drafter paragraphs list the rows the worker reads: each row
// named between "Of the rows of its option table" and "Every other row" is
// one of the worker's list, and each of the list is named there, and each
// variable named there is one of those rows'.
TEST(LmDrafterReadme, ListsExactlyTheRowsRead) {
    std::ifstream in(VELOTUNE_SOURCE_DIR "/README.md", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t from = readme.find("Of the rows of\nits option table the worker takes");
    const size_t to = readme.find("Every other row set in a variable", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string part = readme.substr(from, to - from);
    common_params scratch;
    const common_option_context table = common_params_parser_init(scratch, COMMON_EXAMPLE_LM_WORKER);
    std::map<std::string, std::string> long_of;  // every spelling and variable -> the row's long name
    for (const common_option& o : table.options) {
        for (const std::string& n : o.get_names()) long_of[n] = common_option_long_name(o);
        for (const std::string& e : o.get_env_names()) long_of[e] = common_option_long_name(o);
    }
    const std::vector<std::string> rows = lm_drafter_read_rows();
    const std::set<std::string> read(rows.begin(), rows.end());
    EXPECT_EQ(read.size(), rows.size());
    std::set<std::string> named;
    for (size_t at = part.find('`'); at != std::string::npos; at = part.find('`', at + 1)) {
        const size_t close = part.find('`', at + 1);
        if (close == std::string::npos) break;
        std::string word = part.substr(at + 1, close - at - 1);
        at = close;
        word = word.substr(0, word.find('='));
        if (word.rfind("-", 0) != 0 && word.rfind("MUREL_ARG_", 0) != 0) continue;
        const auto row = long_of.find(word);
        ASSERT_NE(row, long_of.end()) << word;
        EXPECT_EQ(read.count(row->second), 1u) << word << " is named but not read";
        named.insert(row->second);
    }
    for (const std::string& r : rows) EXPECT_EQ(named.count(r), 1u) << r << " is read but not named";
}

// Where a row is set in both places, the refusal names what the parse reads:
// the variable over the file. A list row reads both, so an empty variable
// leaves the file's entry standing, and that is refused. A value-less row in
// a file reads the words its variable honours, and refuses any other.
TEST_F(LmDrafter, RefusalsNameTheValueTheParseReads) {
    const std::string dir = lm_pipe::temp_dir() + "/read_values";
    const std::string user = dir + "/user";
    const std::string user_file = (std::filesystem::u8path(user) / "murelkit" / "config.ini").u8string();
    struct read_case {
        const char* name;
        std::string file_text;
        const char* variable;  // null: none
        const char* value;
        std::string line;  // the last line of standard error; empty: the worker starts
        const char* requested;  // a piece of the requested lines when it starts
    };
    const std::string target_only = "the worker's target comes from --model alone\n";
    const std::string not_read = "the worker takes no such setting from its surroundings\n";
    // The default micro-batch, as far as the context of 256 holds it, on one sequence.
    const char* const whole_batch = "[LM] target context created: n_ctx=256 n_ctx_seq=256 n_batch=256 n_ubatch=256 n_seq_max=1 ";
    const read_case cases[] = {
        {"source row in both", "hf-repo = acme/file\n", "MUREL_ARG_HF_REPO", "acme/variable",
         "[LM] FATAL: the environment variable MUREL_ARG_HF_REPO=\"acme/variable\" (--hf-repo, read for the drafter) "
         "is refused: " + target_only, nullptr},
        {"row not read in both", "np = 4\n", "MUREL_ARG_N_PARALLEL", "2",
         "[LM] FATAL: the environment variable MUREL_ARG_N_PARALLEL=\"2\" (--parallel, read for the drafter) is "
         "refused: " + not_read, nullptr},
        {"empty variable after a file's shard", "shard = " + dir + "/other.okto\n", "MUREL_ARG_SHARD", "",
         "[LM] FATAL: " + user_file + " line 1: shard = \"" + dir + "/other.okto\" (--ple, read for the drafter) is "
         "refused: " + target_only, nullptr},
        {"empty variable over a file's repository", "hf-repo = acme/file\n", "MUREL_ARG_HF_REPO", "", "", nullptr},
        {"flag off in the file", "swa-full = false\n", nullptr, nullptr, "", " swa_full=0 "},
        {"flag off by its other word", "swa-full = no\n", nullptr, nullptr, "", " swa_full=0 "},
        {"flag on in the file", "swa-full = true\n", nullptr, nullptr, "", " swa_full=1 "},
        {"flag alone in the file", "swa-full =\n", nullptr, nullptr, "", " swa_full=1 "},
        {"flag off by its variable", "", "MUREL_ARG_SWA_FULL", "false", "", " swa_full=0 "},
        {"flag word unread", "swa-full = maybe\n", nullptr, nullptr,
         "[LM] FATAL: " + user_file +
             " line 1: swa-full = \"maybe\" (--swa-full, read for the drafter) is refused: invalid boolean value\n",
         nullptr},
        {"negated flag off", "no-kv-offload = false\n", nullptr, nullptr, "", " offload_kqv=1 "},
        {"negated flag on", "no-kv-offload = true\n", nullptr, nullptr, "", " offload_kqv=0 "},
        // The draft's micro-batch holds a round as the target's does; 0 is the target's.
        {"draft micro-batch too small", "", "MUREL_ARG_SPEC_DRAFT_N_UBATCH", "2",
         "[LM] FATAL: the environment variable MUREL_ARG_SPEC_DRAFT_N_UBATCH=\"2\" (--spec-draft-n-ubatch, read for "
         "the drafter) is refused: a micro-batch of 2 tokens is too small for the drafter (it needs at least 10)\n",
         nullptr},
        {"draft micro-batch in the file", "spec-draft-n-ubatch = 9\n", nullptr, nullptr,
         "[LM] FATAL: " + user_file + " line 1: spec-draft-n-ubatch = \"9\" (--spec-draft-n-ubatch, read for the "
         "drafter) is refused: a micro-batch of 9 tokens is too small for the drafter (it needs at least 10)\n",
         nullptr},
        {"draft micro-batch that holds a round", "spec-draft-n-ubatch = 10\n", nullptr, nullptr, "", nullptr},
        // A micro-batch of 0 or less is the batch of 512.
        {"micro-batch 0", "ub = 0\n", nullptr, nullptr, "", whole_batch},
        {"micro-batch below 0", "", "MUREL_ARG_UBATCH", "-3", "", whole_batch},
        // Only the sections [*] and [default] (and the lines before any) are read.
        {"a named section", "[other]\nub = 7\nnp = 4\n", nullptr, nullptr, "", whole_batch},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        std::filesystem::create_directories(std::filesystem::u8path(user) / "murelkit");
        commontest::write_file(user_file, c.file_text);
        std::vector<std::pair<std::string, std::string>> env = {
            {"PROGRAMDATA", dir + "/machine"}, {"XDG_CONFIG_HOME", user}, {"APPDATA", user}};
        if (c.variable) env.push_back({c.variable, c.value});
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), env);
        if (c.line.empty()) {
            ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
            settings greedy;
            EXPECT_EQ(run(w, sample_line(1, 12, greedy, 8) + prompt_line({104, 105})).size(), 12u);
            EXPECT_EQ(w.finish(), 0);
            if (c.requested) {
                EXPECT_NE(w.err().find(c.requested), std::string::npos) << w.err();
            }
            continue;
        }
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");
        EXPECT_EQ(worker_process::last_line(w.err()), c.line) << w.err();
    }
}

// The worker reads each option file and variable once and gives every
// setting one meaning wherever it stands: a header keeps the keys before it,
// a word means the same in a variable and a key (a negated name inverts it in
// both), a row the worker overrides is named in a warning, a value no
// evaluation survives is refused, an empty source row names no source, and
// every refused setting is named, the last on the line that ends the worker.
TEST_F(LmDrafter, EverySettingHasOneReadingAndOneMeaning) {
    const std::string dir = lm_pipe::temp_dir() + "/one_reading";
    const std::string machine = dir + "/machine", user = dir + "/user";
    const std::string M = (std::filesystem::u8path(machine) / "murelkit" / "config.ini").u8string();
    const std::string U = (std::filesystem::u8path(user) / "murelkit" / "config.ini").u8string();
    using env_list = std::vector<std::pair<std::string, std::string>>;
    struct surroundings_case {
        const char* name;
        const char* machine_text;  // null: no such file
        const char* user_text;
        env_list env;                    // after the folders' variables
        std::vector<std::string> lines;  // in this order in standard error
        std::string fatal;               // the last line; empty: the worker serves
    };
    const std::string not_read = "the worker takes no such setting from its surroundings";
    const std::string small7 = "a micro-batch of 7 tokens is too small for the drafter (it needs at least 10)";
    const std::string ub7 = " (--ubatch-size, read for the drafter) is refused: " + small7 + "\n";
    auto var = [](const std::string& name, const std::string& value) {
        return "the environment variable " + name + "=\"" + value + "\"";
    };
    auto over = [](const std::string& what, const std::string& by) {
        return "warn: " + what + " is set, but will be overwritten by " + by + "\n";
    };
    auto over_var = [](const std::string& name, const std::string& by) {
        return "warn: " + name + " environment variable is set, but will be overwritten by " + by + "\n";
    };
    const surroundings_case cases[] = {
        // A header never drops the keys before it, nor a second header of the same name the first's.
        {"a key before a header", nullptr, "ubatch-size = 7\n[default]\n", {}, {}, "[LM] FATAL: " + U + " line 1: ubatch-size = \"7\"" + ub7},
        {"a refused row before a header", nullptr, "lora = a.okto\n[default]\n", {}, {},
         "[LM] FATAL: " + U + " line 1: lora = \"a.okto\" (--lora, read for the drafter) is refused: " + not_read + "\n"},
        {"two [*] headers", nullptr, "[*]\nub = 7\n[*]\nflash-attn = on\n", {}, {}, "[LM] FATAL: " + U + " line 2: ub = \"7\"" + ub7},
        {"two [default] headers", nullptr, "[default]\nub = 7\n[default]\nswa-full = 1\n", {}, {},
         "[LM] FATAL: " + U + " line 2: ub = \"7\"" + ub7},
        // One table of words; a negated name inverts its value in a variable as in a key.
        {"negated variable false", nullptr, nullptr, {{"MUREL_ARG_NO_KV_OFFLOAD", "false"}}, {" offload_kqv=1 "}, ""},
        {"negated variable true", nullptr, nullptr, {{"MUREL_ARG_NO_KV_OFFLOAD", "true"}}, {" offload_kqv=0 "}, ""},
        {"negated key false", nullptr, "no-kv-offload = false\n", {}, {" offload_kqv=1 "}, ""},
        {"negated variable of the key's name", nullptr, "MUREL_ARG_NO_KV_OFFLOAD = false\n", {}, {" offload_kqv=1 "}, ""},
        {"no in a key", nullptr, "kv-offload = no\n", {}, {" offload_kqv=0 "}, ""},
        {"no in a variable", nullptr, nullptr, {{"MUREL_ARG_KV_OFFLOAD", "no"}}, {" offload_kqv=0 "}, ""},
        {"empty variable", nullptr, nullptr, {{"MUREL_ARG_NO_KV_OFFLOAD", ""}}, {" offload_kqv=0 "}, ""},
        {"empty flag variable", nullptr, nullptr, {{"MUREL_ARG_SWA_FULL", ""}}, {" swa_full=1 "}, ""},
        {"no for unified memory", nullptr, "kvu = no\n", {}, {" kv_unified=0\n"}, ""},
        {"negated unified memory off", nullptr, "no-kvu = 0\n", {}, {" kv_unified=1\n"}, ""},
        {"negated unified variable off", nullptr, nullptr, {{"MUREL_ARG_NO_KV_UNIFIED", "0"}}, {" kv_unified=1\n"}, ""},
        {"no for flash attention", nullptr, "flash-attn = no\n", {}, {" flash_attn=disabled "}, ""},
        {"negated variable of no word", nullptr, nullptr, {{"MUREL_ARG_NO_KV_OFFLOAD", "maybe"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_NO_KV_OFFLOAD", "maybe") +
             " (--kv-offload, read for the drafter) is refused: invalid boolean value\n"},
        {"negated key of no word", nullptr, "no-kv-offload = maybe\n", {}, {},
         "[LM] FATAL: " + U + " line 1: no-kv-offload = \"maybe\" (--kv-offload, read for the drafter) is refused: "
         "invalid boolean value\n"},
        // The rows the worker overrides act in no source, each named once.
        {"context 0 in a variable", nullptr, nullptr, {{"MUREL_ARG_CTX_SIZE", "0"}},
         {over_var("MUREL_ARG_CTX_SIZE", "command line argument --context"), " fit_params_min_ctx=4096 "}, ""},
        {"overridden keys", nullptr, "ctx-size = 0\nbatch-size = 64\nmodel = x.okto\nthreads = 3\nspec-draft-n-max = 2\n", {},
         {over(U + " line 1: ctx-size = \"0\"", "command line argument --context"),
          over(U + " line 2: batch-size = \"64\"", "the worker's own value 512"),
          over(U + " line 3: model = \"x.okto\"", "command line argument --model"),
          over(U + " line 4: threads = \"3\"", "the worker's own thread count 2"),
          over(U + " line 5: spec-draft-n-max = \"2\"", "the worker's own value 8"), " fit_params_min_ctx=4096 "},
         ""},
        {"threads in a variable", nullptr, nullptr, {{"MUREL_ARG_THREADS", "3"}},
         {over_var("MUREL_ARG_THREADS", "the worker's own thread count 2"), " n_threads=2 "}, ""},
        {"negated overridden variable", nullptr, nullptr, {{"MUREL_ARG_NO_SPEC_DRAFT_BACKEND_SAMPLING", "abc"}},
         {over_var("MUREL_ARG_NO_SPEC_DRAFT_BACKEND_SAMPLING", "the worker's own setting")}, ""},
        {"the worker's own drafter type", nullptr, nullptr, {{"MUREL_ARG_SPEC_TYPE", "draft-dspark"}},
         {over_var("MUREL_ARG_SPEC_TYPE", "the worker's own value draft-dspark")}, ""},
        {"the worker's own drafter type in a key", nullptr, "spec-type = draft-dspark\n", {},
         {over(U + " line 1: spec-type = \"draft-dspark\"", "the worker's own value draft-dspark")}, ""},
        // RoPE and YaRN values no evaluation survives.
        {"RoPE scale 0", nullptr, nullptr, {{"MUREL_ARG_ROPE_SCALE", "0"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_ROPE_SCALE", "0") +
             " (--rope-scale, read for the drafter) is refused: a RoPE scale is a finite number above 0\n"},
        {"RoPE scale 0 in a key", nullptr, "rope-scale = 0\n", {}, {},
         "[LM] FATAL: " + U + " line 1: rope-scale = \"0\" (--rope-scale, read for the drafter) is refused: a RoPE "
         "scale is a finite number above 0\n"},
        {"negative RoPE base", nullptr, "rope-freq-base = -1\n", {}, {},
         "[LM] FATAL: " + U + " line 1: rope-freq-base = \"-1\" (--rope-freq-base, read for the drafter) is refused: "
         "a RoPE base frequency is 0 (the model's) or a finite number above 0\n"},
        {"YaRN attention factor past the float range squared", nullptr, "yarn-attn-factor = 99999999999999999999\n",
         {}, {},
         "[LM] FATAL: " + U + " line 1: yarn-attn-factor = \"99999999999999999999\" (--yarn-attn-factor, read for the "
         "drafter) is refused: a YaRN attention factor whose square passes the float range makes every attention "
         "score not finite\n"},
        {"YaRN factor not a number", nullptr, nullptr, {{"MUREL_ARG_YARN_EXT_FACTOR", "nan"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_YARN_EXT_FACTOR", "nan") +
             " (--yarn-ext-factor, read for the drafter) is refused: a YaRN value is a finite number\n"},
        {"RoPE scale that serves", nullptr, "rope-scale = 2\n", {}, {" rope_freq_scale=0.5 "}, ""},
        // The first rotation angle of a position is the position times the frequency scale.
        {"RoPE frequency scale past the float range at the last position", nullptr, "rope-freq-scale = 1e38\n", {}, {},
         "[LM] FATAL: " + U + " line 1: rope-freq-scale = \"1e38\" (--rope-freq-scale, read for the drafter) is "
         "refused: a RoPE frequency scale of 1e+38 takes the context's last position (255) past the float range\n"},
        {"RoPE scale past the float range at the last position", nullptr, nullptr, {{"MUREL_ARG_ROPE_SCALE", "1e-38"}},
         {},
         "[LM] FATAL: " + var("MUREL_ARG_ROPE_SCALE", "1e-38") + " (--rope-scale, read for the drafter) is refused: a "
         "RoPE frequency scale of 1e+38 takes the context's last position (255) past the float range\n"},
        {"YaRN mix factor past the float range at the last position", nullptr, nullptr,
         {{"MUREL_ARG_YARN_EXT_FACTOR", "1e38"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_YARN_EXT_FACTOR", "1e38") + " (--yarn-ext-factor, read for the drafter) is "
         "refused: a YaRN extrapolation mix factor of 1e+38 takes the context's last position (255) past the float "
         "range\n"},
        {"YaRN mix factor within the float range at the last position", nullptr, "yarn-ext-factor = 1e35\n", {},
         {"yarn=1e+35/"}, ""},
        {"RoPE frequency scale within the float range at the last position", nullptr, "rope-freq-scale = 1e36\n", {},
         {" rope_freq_scale=1e+36 "}, ""},
        // An empty source row names no source.
        {"empty shard variable", nullptr, nullptr, {{"MUREL_ARG_SHARD", ""}}, {}, ""},
        {"empty shard key", nullptr, "shard =\nple =\n", {}, {}, ""},
        {"empty drafter type", nullptr, "spec-type =\n", {{"MUREL_ARG_SPEC_TYPE", ""}}, {}, ""},
        // The user's file wins before anything is judged.
        {"unreadable value under the user's", "ub = x\n", "ub = 64\n", {}, {" n_ubatch=64 "}, ""},
        // Every refused setting is named, in the order read.
        {"two refused rows", nullptr, "ignore-eos = true\njson-schema = {}\n", {},
         {"[LM] " + U + " line 1: ignore-eos = \"true\" (--ignore-eos, read for the drafter) is refused: " + not_read + "\n"},
         "[LM] FATAL: " + U + " line 2: json-schema = \"{}\" (--json-schema, read for the drafter) is refused: " +
             not_read + "\n"},
        {"a file's and a variable's", "np = 4\n", nullptr, {{"MUREL_ARG_UBATCH", "7"}},
         {"[LM] " + M + " line 1: np = \"4\" (--parallel, read for the drafter) is refused: " + not_read + "\n"},
         "[LM] FATAL: " + var("MUREL_ARG_UBATCH", "7") + ub7},
        // Names of no row the worker has are refused, not ignored.
        {"a library row's variable", nullptr, nullptr, {{"MUREL_ARG_PORT", "8080"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_PORT", "8080") + " is refused: " + not_read + "\n"},
        {"a variable of no row", nullptr, nullptr, {{"MUREL_ARG_FOO", "1"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_FOO", "1") + " is refused: " + not_read + "\n"},
#ifdef _WIN32
        // Windows reads a name in any letter case: so is one of no row refused.
        {"a variable of no row in other letters", nullptr, nullptr, {{"Murel_Arg_Port", "8080"}}, {},
         "[LM] FATAL: " + var("Murel_Arg_Port", "8080") + " is refused: " + not_read + "\n"},
        {"a row's variable in other letters", nullptr, nullptr, {{"murel_arg_ubatch", "7"}}, {},
         "[LM] FATAL: " + var("MUREL_ARG_UBATCH", "7") + ub7},
#endif
        {"a library row's key", nullptr, "port = 8080\n", {}, {},
         "[LM] FATAL: " + U + " line 1: port = \"8080\" is refused: " + not_read + "\n"},
        {"version", nullptr, "version = anything\n", {}, {},
         "[LM] FATAL: " + U + " line 1: version = \"anything\" (--version, read for the drafter) is refused: " +
             not_read + "\n"},
        // A byte order mark starts the text; a byte outside UTF-8 is named as that.
        {"byte order mark", nullptr, "\xEF\xBB\xBFub = 64\n", {}, {" n_ubatch=64 "}, ""},
        {"no UTF-8 in a comment", nullptr, "ub = 64\n# caf\xE9\n", {}, {},
         "[LM] FATAL: cannot parse the option file " + U + ": line 2 holds a byte that is not UTF-8 text\n"},
        // A folder named by a relative path is said and not read.
        {"relative machine folder", nullptr, nullptr, {{"PROGRAMDATA", "machine"}},
         {"[LM] PROGRAMDATA=\"machine\" is no absolute folder: no option file is read from it\n"}, ""},
#ifndef _WIN32
        {"relative user folder", nullptr, nullptr, {{"XDG_CONFIG_HOME", "user"}, {"HOME", "home"}},
         {"[LM] XDG_CONFIG_HOME=\"user\" is no absolute folder: no option file is read from it\n",
          "[LM] HOME=\"home\" is no absolute folder: no option file is read from it\n"},
         ""},
#endif
    };
    settings greedy;
    for (const surroundings_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        std::filesystem::create_directories(std::filesystem::u8path(machine) / "murelkit");
        std::filesystem::create_directories(std::filesystem::u8path(user) / "murelkit");
        if (c.machine_text) commontest::write_file(M, c.machine_text);
        if (c.user_text) commontest::write_file(U, c.user_text);
        env_list env = {{"PROGRAMDATA", machine}, {"XDG_CONFIG_HOME", user}, {"APPDATA", user}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), env);
        if (c.fatal.empty()) {
            const std::string ready = w.line();
            EXPECT_EQ(ready, "ready 259 F32\n") << w.err();
            if (ready == "ready 259 F32\n") {
                EXPECT_EQ(run(w, sample_line(1, 12, greedy, 8) + prompt_line({104, 105})).size(), 12u);
            }
            EXPECT_EQ(w.finish(), 0);
        } else {
            std::string rest;
            EXPECT_EQ(w.finish(&rest), 1);
            EXPECT_EQ(rest, "");
            EXPECT_EQ(worker_process::last_line(w.err()), c.fatal) << w.err();
        }
        const std::string err = w.err();
        size_t at = 0;
        for (const std::string& l : c.lines) {
            at = err.find(l, at);
            EXPECT_NE(at, std::string::npos) << l << "\n" << err;
            if (at == std::string::npos) break;
        }
    }
}

// An option file is read once, as a regular file of a bounded size: any
// other kind is refused at once without being read (nothing waits, nothing
// reads standard input), and a call that fails at any step of the one
// reading ends the start-up naming the step, even where a second reading
// would pass. A folder the account may not search holds no file of its own:
// one warning, then the worker serves.
TEST_F(LmDrafter, OptionFilesAreReadOnceAsRegularFilesOfBoundedSize) {
    const std::string dir = lm_pipe::temp_dir() + "/file_kinds";
    const std::string user = dir + "/user";
    const std::string U = (std::filesystem::u8path(user) / "murelkit" / "config.ini").u8string();
    struct kind_case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> extra_env;  // POSIX: through the test programs' file-system shim
        std::string fatal;                   // empty: the worker serves
    };
    const std::string other = " is no regular file (a device, pipe or socket)\n";
    const kind_case cases[] = {
        {"larger than its bound", [&] { commontest::write_file(U, std::string((1 << 20) + 1, '#')); }, {},
         "[LM] FATAL: the option file " + U + " is larger than 1 MiB\n"},
        {"at its bound", [&] { commontest::write_file(U, "ub = 64\n" + std::string((1 << 20) - 8, '#')); }, {}, ""},
#ifndef _WIN32
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(U.c_str(), 0600), 0); }, {}, "[LM] FATAL: the option file " + U + other},
        {"a link to an endless device", [&] { ASSERT_EQ(::symlink("/dev/zero", U.c_str()), 0); }, {},
         "[LM] FATAL: the option file " + U + other},
        {"a link to standard input", [&] { ASSERT_EQ(::symlink("/dev/stdin", U.c_str()), 0); }, {},
         "[LM] FATAL: the option file " + U + other},
        // A source row behind a failed call would reach for the hub if a second reading applied it.
        {"a failed status", [&] { commontest::write_file(U, "hf-repo = user/model\n"); },
         {"VELOTUNE_FS_FAIL_STAT_ONCE=/murelkit/config.ini"},
         "[LM] FATAL: cannot read the status of the option file " + U + ": " + strerror(EIO) + "\n"},
        {"a failed open", [&] { commontest::write_file(U, "hf-repo = user/model\n"); },
         {"VELOTUNE_FS_FAIL_OPEN_ONCE=/murelkit/config.ini"},
         "[LM] FATAL: cannot open the option file " + U + ": " + strerror(EIO) + "\n"},
        {"a failed read", [&] { commontest::write_file(U, "hf-repo = user/model\n"); },
         {"VELOTUNE_FS_FAIL_READ=/murelkit/config.ini"},
         "[LM] FATAL: cannot read the option file " + U + ": " + strerror(EISDIR) + "\n"},
        {"an unsearchable folder",
         [&] {
             commontest::write_file(U, "ubatch-size = 7\n");
             ASSERT_EQ(::chmod(std::filesystem::u8path(U).parent_path().c_str(), 0600), 0);
         },
         {}, ""},
#endif
    };
    settings greedy;
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::permissions(std::filesystem::u8path(user) / "murelkit", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
        std::filesystem::create_directories(std::filesystem::u8path(user) / "murelkit");
        c.make();
        worker_process::launch how;
        how.env = {{"PROGRAMDATA", ""}, {"XDG_CONFIG_HOME", user}, {"APPDATA", user}};
#ifndef _WIN32
        if (!c.extra_env.empty()) {
            how.env.push_back({"LD_PRELOAD", VELOTUNE_FS_TRACE_SHIM});
            const char* asan = std::getenv("ASAN_OPTIONS");
            how.env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
        }
#endif
        for (const std::string& e : c.extra_env) how.env.push_back({e.substr(0, e.find('=')), e.substr(e.find('=') + 1)});
        how.no_dac_override = true;  // as an ordinary account, which root's override would hide
        lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), how);
        if (c.fatal.empty()) {
            ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
            EXPECT_EQ(run(w, sample_line(1, 12, greedy, 8) + prompt_line({104, 105})).size(), 12u);
            EXPECT_EQ(w.finish(), 0);
            if (std::string(c.name) == "an unsearchable folder") {
                const std::string warning = "[LM] cannot read the status of the option file " + U + ": " +
                                            strerror(EACCES) + "; it is taken as no file\n";
                EXPECT_NE(w.err().find(warning), std::string::npos) << w.err();
            }
        } else {
            std::string rest;
            EXPECT_EQ(w.finish(&rest), 1);
            EXPECT_EQ(rest, "");
            EXPECT_EQ(worker_process::last_line(w.err()), c.fatal) << w.err();
        }
    }
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::u8path(user) / "murelkit", std::filesystem::perms::owner_all, ec);
}

// A round keeps the draft limit plus one token at the tail of a micro-batch,
// which follows the context the library holds (a multiple of 256), not the
// count asked for: the smallest contexts serve drafted requests. A negative
// one is refused as without a drafter.
TEST_F(LmDrafter, SmallContextsHoldADraftRound) {
    for (int n_ctx = -1; n_ctx <= 10; n_ctx++) {
        if (n_ctx == 0) continue;  // the file's own context
        SCOPED_TRACE(n_ctx);
        std::vector<std::string> args = worker_args(*target, *draft);
        args[5] = std::to_string(n_ctx);
        lm_pipe::worker w(PROGRAM, args);
        if (n_ctx < 0) {
            std::string rest;
            EXPECT_EQ(w.finish(&rest), 1);
            EXPECT_EQ(rest, "");
            const std::string line = "[LM] FATAL: --context -1 is not a context size (a number of tokens, or 0 for "
                                     "the model file's own)\n";
            EXPECT_NE(w.err().find(line), std::string::npos) << w.err();
            continue;
        }
        // Contexts come in multiples of 256, and the micro-batch follows what the context holds.
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        settings greedy;
        EXPECT_EQ(run(w, sample_line(1, 3, greedy, 0) + prompt_line({104, 105})).size(), 3u);
        EXPECT_EQ(run(w, sample_line(1, 12, greedy, 8) + prompt_line({104, 105})).size(), 12u);
        EXPECT_EQ(w.finish(), 0);
        EXPECT_NE(w.err().find("[LM] context: " + std::to_string(n_ctx) +
                               " tokens asked for: the context holds 256 (rounded up to a multiple of 256)\n"),
                  std::string::npos)
            << w.err();
        EXPECT_NE(w.err().find(" n_ubatch=256 "), std::string::npos) << w.err();
    }
}

// Under the default options (a context of 24576) the looped target, trained
// on 256 positions, gets a context of 256, said in one line, with a drafter
// or without: a prompt past it ends at its first chunk past the limit, and a
// generation that reaches it ends at position 256 after the tokens before it.
TEST_F(LmDrafter, AContextPastTheModelsPositionsEndsWhereTheModelDoes) {
    const std::string cut = "[LM] context: 24576 tokens asked for, the model serves 256 positions: the context holds 256\n";
    std::vector<int32_t> long_prompt, near_end;
    for (int i = 0; i < 300; i++) long_prompt.push_back(1 + (i * 7) % 250);
    near_end.assign(long_prompt.begin(), long_prompt.begin() + 250);
    struct row {
        const char* what;
        std::string draft;
        std::string request;
        size_t toks;  // tok lines before the end
    };
    const row rows[] = {
        {"prompt past the limit", "", sample_line(1, 4, settings{}, 0) + prompt_line(long_prompt), 0},
        {"generation past the limit", "", sample_line(1, 20, settings{}, 0) + prompt_line(near_end), 7},
        {"prompt past the limit, drafter", *draft, sample_line(1, 4, settings{}, 4) + prompt_line(long_prompt), 0},
        {"generation past the limit, drafter", *draft, sample_line(1, 20, settings{}, 4) + prompt_line(near_end), 7},
    };
    std::vector<int32_t> target_only;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args = {"--model", *target, "--threads", "2"};
        if (!r.draft.empty()) {
            args.push_back("--drafter");
            args.push_back(r.draft);
        }
        lm_pipe::worker w(PROGRAM, args);
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        w.send(r.request);
        std::string out;
        EXPECT_EQ(w.finish(&out), 1);
        std::vector<int32_t> ids;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            ASSERT_EQ(line.rfind("tok ", 0), 0u) << line;
            ids.push_back(std::stoi(line.substr(4)));
        }
        EXPECT_EQ(ids.size(), r.toks);
        // Greedy: the drafter's tokens are the target's.
        if (r.toks > 0 && target_only.empty()) target_only = ids;
        if (r.toks > 0) {
            EXPECT_EQ(ids, target_only);
        }
        const std::string err = w.err();
        EXPECT_NE(err.find(cut), std::string::npos) << err;
        EXPECT_EQ(err.find(cut), err.rfind(cut));
        EXPECT_NE(err.find("[LM] target context created: n_ctx=256 "), std::string::npos) << err;
        EXPECT_EQ(worker_process::last_line(err), "[LM] FATAL: decode failed at token 256\n") << err;
    }
    // A context asked for within the model's positions is made as asked, without the line.
    lm_pipe::worker w(PROGRAM, worker_args(*target, ""));
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(w.err().find("[LM] context:"), std::string::npos) << w.err();
}

TEST_F(LmDrafter, GreedyEqualsTargetOnlyWithReuseAndCounts) {
    const std::vector<int32_t> prompt = {104, 105, 33, 10, 72};
    settings greedy;
    const std::vector<std::pair<std::vector<int32_t>, int32_t>> requests = {
        {prompt, 20}, {prompt, 1}, {{5, 6, 7}, 9}};
    // Target-only reference, one fresh worker.
    std::vector<std::vector<int32_t>> want;
    {
        lm_pipe::worker w(PROGRAM, worker_args(*target, ""));
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        for (const auto& r : requests) want.push_back(run(w, sample_line(1, r.second, greedy, 0) + prompt_line(r.first)));
        // The extension of the first request.
        std::vector<int32_t> ext = prompt;
        ext.insert(ext.end(), want[0].begin(), want[0].end());
        ext.push_back(9);
        want.push_back(run(w, sample_line(1, 6, greedy, 0) + prompt_line(ext)));
        EXPECT_EQ(w.finish(), 0);
    }
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft));
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    std::vector<std::vector<int32_t>> got;
    for (const auto& r : requests) got.push_back(run(w, sample_line(1, r.second, greedy, 4) + prompt_line(r.first)));
    // A target-only request in between: the next speculative one starts afresh.
    EXPECT_EQ(run(w, sample_line(1, 9, greedy, 0) + prompt_line({5, 6, 7})), want[2]);
    std::vector<int32_t> ext = prompt;
    ext.insert(ext.end(), want[0].begin(), want[0].end());
    ext.push_back(9);
    got.push_back(run(w, sample_line(1, 6, greedy, 8) + prompt_line(ext)));
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(got, want);

    // One statistics line a speculative request: produced, rounds, held of offered.
    const std::string err = w.err();
    const std::string tag = "[LM] draft model: ";
    std::vector<int32_t> produced;
    for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
        int n = 0, rounds = 0, held = 0, offered = 0;
        ASSERT_EQ(sscanf(err.c_str() + at + tag.size(), "%d tokens in %d rounds, %d of %d proposals held;", &n,
                         &rounds, &held, &offered),
                  4);
        produced.push_back(n);
        EXPECT_LE(held, offered);
        // Every round yields its accepted proposals and one more token, the last round maybe cut short.
        EXPECT_LE(n, held + rounds);
        if (n > 1) {
            EXPECT_GT(offered, 0);
        }
    }
    EXPECT_EQ(produced, (std::vector<int32_t>{20, 1, 9, 6})) << err;
}

// The example models (the main job's), written by their tool.
std::pair<std::string, std::string> example_models() {
    const std::string dir = lm_pipe::temp_dir();
    const std::string tool = VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-example-model";
    const std::pair<std::string, std::string> paths = {dir + "/example_lm.okto", dir + "/example_drafter.okto"};
    for (const auto& made : {std::vector<std::string>{paths.first}, std::vector<std::string>{paths.second, "--drafter"}}) {
        if (std::filesystem::exists(made[0])) continue;
        lm_pipe::worker t(tool.c_str(), made);
        EXPECT_EQ(t.finish(), 0) << t.err();
    }
    return paths;
}

// A request line with every id of the vocabulary a stop id: it ends with its first sampled token.
std::string stopped_at_once(std::string line, int32_t n_vocab) {
    line.resize(line.size() - 2);  // the N_STOP word "0" and the line end
    line += std::to_string(n_vocab);
    for (int32_t id = 0; id < n_vocab; id++) line += " " + std::to_string(id);
    return line + "\n";
}

// The reply of a continuing prompt (one that extends the previous prompt and
// its tokens) is the one the same requests in a fresh worker give, while its
// positions were evaluated in other batches than a fresh evaluation of that
// prompt uses, so at a temperature above 0 it need not be the reply the
// request alone gets. A prompt evaluated from its first token gets that reply
// whatever came before: one that does not extend the previous one, and with a
// drafter one after a request that ended with a stop id or inside its last
// round (one token to produce and the drafter's proposal held). Among the
// cases, the pair whose continuing reply departs from the lone one on this
// example model.
TEST(LmContinuing, RepliesAreThoseOfTheSameRequestsInAFreshWorker) {
    const auto models = example_models();
    const int32_t n_vocab = 321;
    // The first request's line, that line ending at its first sampled token,
    // its prompt; the second request's line and what its prompt adds to the
    // first prompt and the first reply.
    struct pair_case {
        std::string first, first_stopped;
        std::vector<int32_t> prompt;
        std::string second, second_one;  // the second line, and that line producing one token
        std::vector<int32_t> added;
    };
    std::vector<pair_case> cases;
    std::mt19937 rng(160);
    for (int i = 0; i < 12; i++) {
        std::vector<int32_t> p(size_t(4 + rng() % 20)), added(size_t(1 + rng() % 4));
        for (int32_t& id : p) id = int32_t(rng() % uint32_t(n_vocab));
        for (int32_t& id : added) id = int32_t(rng() % uint32_t(n_vocab));
        settings warm;
        warm.temp = i % 2 == 0 ? 1.3 : 0.8;
        warm.top_k = i % 3 == 0 ? 0 : 40;
        warm.base = 1.3;
        warm.last_n = 64;
        warm.history_n = 1000000;
        // The first request evaluates its prompt and produces a few tokens or none.
        cases.push_back({sample_line(uint64_t(i), int32_t(i % 3) * 2, warm, 3),
                         stopped_at_once(sample_line(uint64_t(i), 4, warm, 3), n_vocab), p,
                         sample_line(uint64_t(1000 + i), 24, warm, 8), sample_line(uint64_t(1000 + i), 1, warm, 8),
                         added});
    }
    cases.push_back({"sample 0 0 1.3 40 0.9 1.0 0 0 257 320 -1 -1 - - 3 1 258\n",
                     stopped_at_once("sample 0 4 1.3 40 0.9 1.0 0 0 -1 -1 -1 -1 - - 3 0\n", n_vocab),
                     {132, 11, 315, 313, 139, 22, 276, 305, 309, 145},
                     "sample 18446744073709551615 48 1.3 400 1.0 1.3 0 1000000 -1 -1 -1 -1 - - 8 0\n",
                     "sample 18446744073709551615 1 1.3 400 1.0 1.3 0 1000000 -1 -1 -1 -1 - - 8 0\n", {126, 232, 14}});

    const std::string unrelated = "sample 5 6 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 4 0\n" + prompt_line({7, 8, 9, 10});
    for (const bool drafted : {false, true}) {
        std::vector<std::string> args = {"--model", models.first, "--context", "1024", "--threads", "2"};
        if (drafted) {
            args.push_back("--drafter");
            args.push_back(models.second);
        }
        auto fresh = [&]() {
            auto w = std::make_unique<lm_pipe::worker>(PROGRAM, args);
            EXPECT_EQ(w->line(), "ready 321 F32\n") << w->err();
            return w;
        };
        int departed = 0, held_last = 0;
        for (size_t c = 0; c < cases.size(); c++) {
            const pair_case& k = cases[c];
            SCOPED_TRACE((drafted ? "drafter, case " : "target only, case ") + std::to_string(c));
            std::unique_ptr<lm_pipe::worker> w = fresh();
            const std::string first = k.first + prompt_line(k.prompt);
            const std::vector<int32_t> first_reply = run(*w, first);
            std::vector<int32_t> next = k.prompt;
            next.insert(next.end(), first_reply.begin(), first_reply.end());
            next.insert(next.end(), k.added.begin(), k.added.end());
            const std::string second = k.second + prompt_line(next);
            const std::vector<int32_t> continued = run(*w, second);
            // Evaluated from its first token: after a prompt it does not extend,
            // and with a drafter after a request that ended with a stop id.
            EXPECT_EQ(run(*w, unrelated).size(), 6u);
            const std::vector<int32_t> after_unrelated = run(*w, second);
            std::vector<int32_t> after_stop;
            if (drafted) {
                std::string end;
                EXPECT_TRUE(run(*w, k.first_stopped + prompt_line(k.prompt), &end).empty());
                EXPECT_EQ(end.rfind("end stop ", 0), 0u) << end;
                after_stop = run(*w, second);
            }
            EXPECT_EQ(w->finish(), 0) << w->err();

            std::unique_ptr<lm_pipe::worker> alone_w = fresh();
            const std::vector<int32_t> alone = run(*alone_w, second);
            EXPECT_EQ(alone_w->finish(), 0);
            std::unique_ptr<lm_pipe::worker> again = fresh();
            EXPECT_EQ(run(*again, first), first_reply);
            EXPECT_EQ(run(*again, second), continued);
            EXPECT_EQ(again->finish(), 0);

            EXPECT_EQ(after_unrelated, alone);
            if (drafted) {
                EXPECT_EQ(after_stop, alone);
                // One token to produce: a round drafts one, and when the target
                // holds it the round's own token falls past the length.
                std::unique_ptr<lm_pipe::worker> one = fresh();
                const std::vector<int32_t> token = run(*one, k.second_one + prompt_line(k.prompt));
                std::vector<int32_t> after_one = k.prompt;
                after_one.insert(after_one.end(), token.begin(), token.end());
                after_one.insert(after_one.end(), k.added.begin(), k.added.end());
                const std::string third = k.second + prompt_line(after_one);
                const std::vector<int32_t> continued_one = run(*one, third);
                EXPECT_EQ(one->finish(), 0);
                const std::string err = one->err();
                const std::string tag = "[LM] draft model: ";
                int n = 0, rounds = 0, held = 0, offered = 0;
                ASSERT_NE(err.find(tag), std::string::npos) << err;
                ASSERT_EQ(sscanf(err.c_str() + err.find(tag) + tag.size(), "%d tokens in %d rounds, %d of %d",
                                 &n, &rounds, &held, &offered), 4) << err;
                if (held == 1) {
                    held_last++;
                    std::unique_ptr<lm_pipe::worker> alone_one = fresh();
                    EXPECT_EQ(run(*alone_one, third), continued_one);
                    EXPECT_EQ(alone_one->finish(), 0);
                }
            }
            if (continued != alone) departed++;
        }
        printf("%s: %d of %d continuing replies depart from the lone ones; %d one-token requests held their proposal\n",
               drafted ? "drafter" : "target only", departed, int(cases.size()), held_last);
    }
}

// The exact target-only distribution of the first token after `prompt`.
token_distribution first_token_distribution(const std::string& model, const std::vector<int32_t>& prompt,
                                            const settings& s) {
    murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    murel_model* m = murel_model_load_from_file(model.c_str(), murel_model_default_params());
    EXPECT_NE(m, nullptr);
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 256;
    cp.n_threads = cp.n_threads_batch = 2;
    murel_context* ctx = murel_init_from_model(m, cp);
    EXPECT_NE(ctx, nullptr);
    std::vector<int32_t> tokens = prompt;
    murel_batch b = {};
    b.n_tokens = int32_t(tokens.size());
    b.token = tokens.data();
    EXPECT_EQ(murel_decode(ctx, b), 0);
    const float* row = murel_get_logits_ith(ctx, -1);
    lm_worker_sample_request r;
    r.temperature = s.temp;
    r.top_k = s.top_k;
    r.top_p = s.top_p;
    r.penalty_base = s.base;
    r.penalty_last_n = s.last_n;
    r.history_n = s.history_n;
    r.allow_lo = s.allow_lo;
    r.allow_hi = s.allow_hi;
    const size_t h = std::min(prompt.size(), size_t(std::max(s.history_n, 0)));
    const std::vector<int32_t> history(prompt.end() - std::ptrdiff_t(h), prompt.end());
    token_distribution d;
    sample_distribution(lm_models::N_VOCAB, r, row, history, d);
    murel_context_free(ctx);
    murel_model_free(m);
    murel_log_set(nullptr, nullptr);
    return d;
}

// The accept-or-resample step on distributions exact in binary, with the
// uniforms set by the test: acceptance is strict (p_t > u * p_d), and the
// residual keeps only the tokens whose target probability exceeds the draft's.
TEST(LmAcceptance, StrictRuleAndResidualAtEquality) {
    struct acceptance_case {
        const char* name;
        token_distribution target, draft;
        int32_t x;
        std::vector<double> uniforms;  // the draws the step takes, in order
        bool accepted;
        int32_t token;
        token_distribution residual;  // after a rejection
    };
    const std::vector<acceptance_case> cases = {
        {"p_t = 0, u = 0: a token the target cannot give is refused", {{1, 0.75}, {2, 0.25}}, {{3, 1.0}}, 3,
         {0.0, 0.0}, false, 1, {{1, 0.75}, {2, 0.25}}},
        {"p_t = 0 listed, u = 0", {{1, 1.0}, {4, 0.0}}, {{4, 0.5}, {1, 0.5}}, 4, {0.0, 0.5}, false, 1, {{1, 1.0}}},
        {"p_t = u * p_d is refused", {{2, 0.75}, {1, 0.25}}, {{1, 0.5}, {2, 0.5}}, 1, {0.5, 0.0}, false, 2,
         {{2, 1.0}}},
        {"p_t just above u * p_d is held", {{2, 0.75}, {1, 0.25}}, {{1, 0.5}, {2, 0.5}}, 1, {0.4375}, true, 1, {}},
        {"p_t = p_d is held for every u below 1", {{5, 0.5}, {6, 0.5}}, {{5, 0.5}, {6, 0.5}}, 6, {0.9999999999},
         true, 6, {}},
        {"a token whose excess is 0 stays out of the residual", {{0, 0.5}, {1, 0.25}, {2, 0.25}},
         {{2, 0.5}, {0, 0.25}, {1, 0.25}}, 2, {0.75, 0.999}, false, 0, {{0, 1.0}}},
        {"residual weights by excess: the pick at its boundary", {{0, 0.5}, {1, 0.25}, {2, 0.125}, {3, 0.125}},
         {{3, 0.5}, {2, 0.25}, {0, 0.125}, {1, 0.125}}, 3, {0.5, 0.75}, false, 1, {{0, 0.75}, {1, 0.25}}},
        {"just below that boundary", {{0, 0.5}, {1, 0.25}, {2, 0.125}, {3, 0.125}},
         {{3, 0.5}, {2, 0.25}, {0, 0.125}, {1, 0.125}}, 3, {0.5, 0.7499999}, false, 0, {{0, 0.75}, {1, 0.25}}},
        {"a token absent from the draft has draft probability 0", {{0, 0.5}, {7, 0.5}}, {{0, 1.0}}, 0, {0.5, 0.0},
         false, 7, {{7, 1.0}}},
        // Ids 1, 2 and 3 were in the drafts of the cases above and are not in these: each reads as 0 here.
        {"an id an earlier draft held and this one lacks has draft probability 0", {{0, 0.5}, {3, 0.5}},
         {{0, 1.0}}, 0, {0.5, 0.25}, false, 3, {{3, 1.0}}},
        {"two such ids keep their whole target weights", {{1, 0.5}, {2, 0.5}}, {{0, 1.0}}, 0, {0.0, 0.5}, false,
         2, {{1, 0.5}, {2, 0.5}}},
        {"nothing in excess: the target itself", {{0, 0.5}}, {{0, 0.5}, {1, 0.5}}, 1, {0.0, 0.25}, false, 0,
         {{0, 0.5}}},
    };
    // One step for all cases: its scratch must be clean between calls.
    lm_acceptance step(8);
    for (const acceptance_case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t taken = 0;
        const lm_acceptance::verdict v = step.check(c.target, c.draft, c.x, [&] {
            if (taken == c.uniforms.size()) {
                ADD_FAILURE() << "more draws than expected";
                return 0.0;
            }
            return c.uniforms[taken++];
        });
        EXPECT_EQ(taken, c.uniforms.size());
        EXPECT_EQ(v.accepted, c.accepted);
        EXPECT_EQ(v.token, c.token);
        if (c.accepted || v.accepted) continue;
        EXPECT_EQ(step.residual().size(), c.residual.size());
        if (step.residual().size() != c.residual.size()) continue;
        for (size_t i = 0; i < c.residual.size(); i++) {
            EXPECT_EQ(step.residual()[i].id, c.residual[i].id);
            EXPECT_EQ(step.residual()[i].p, c.residual[i].p);
        }
    }
}

double chi_square_p(const token_distribution& expected, const std::map<int32_t, int>& counts) {
    const std::string path = lm_pipe::temp_dir() + "/chi_square.txt";
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::map<int32_t, double> p;
    for (const token_entry& e : expected) p[e.id] = e.p;
    std::map<int32_t, int> all = counts;
    for (const auto& kv : p) all.emplace(kv.first, 0);
    for (const auto& kv : all) fprintf(f, "%.17g %d\n", p.count(kv.first) ? p[kv.first] : 0.0, kv.second);
    fclose(f);
    std::string out;
    EXPECT_EQ(host_process::run("/usr/bin/python3",
                                {VELOTUNE_SOURCE_DIR "/workers/lm/tests/chi_square.py", host_process::host_path(path)},
                                &out),
              0);
    return atof(out.c_str());
}

// Speculative sampling draws the first token from exactly the target-only
// distribution, whatever the drafter proposes: many fixed seeds, one
// chi-square test a sampler setting at the 0.1 % level.
// A drafter whose rows are not finite (a broken file: its output norm is NaN)
// proposes nothing: each draft ends at its first row with a warning, and the
// greedy tokens are the target-only ones.
TEST_F(LmDrafter, ADrafterWhoseRowsAreNotFiniteProposesNothing) {
    const drafttest::draft_shape s = dspark_shape();
    const std::vector<float> nan_norm(s.n_embd, NAN);
    okto_writer::file f = drafttest::draft_file(s, {"tokenizer.ovra.model", "output_norm.weight"},
                                                [&](okto_writer::file& g) {
                                                    lm_models::add_vocab(g);
                                                    g.tensor("output_norm.weight", OVRA_TYPE_F32, {s.n_embd},
                                                             nan_norm.data());
                                                });
    const std::string broken = save(f, "drafter_nan.okto");
    const std::vector<int32_t> prompt = {104, 105, 33};
    settings greedy;
    lm_pipe::worker plain(PROGRAM, worker_args(*target, ""));
    ASSERT_EQ(plain.line(), "ready 259 F32\n") << plain.err();
    const std::vector<int32_t> want = run(plain, sample_line(1, 8, greedy, 0) + prompt_line(prompt));
    EXPECT_EQ(plain.finish(), 0);

    lm_pipe::worker w(PROGRAM, worker_args(*target, broken));
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    EXPECT_EQ(run(w, sample_line(1, 8, greedy, 4) + prompt_line(prompt)), want);
    EXPECT_EQ(w.finish(), 0);
    const std::string err = w.err();
    EXPECT_NE(err.find("draft row 0 is not finite; the draft ends there"), std::string::npos) << err;
    EXPECT_NE(err.find("0 of 0 proposals held"), std::string::npos) << err;
}

// Drafters that cannot follow the target's batches (each process reports a
// failure) and propose nothing.
struct unfollowing_drafting : lm_drafting {
    common_speculative_seq_params params;
    int processed = 0;
    void begin(const std::vector<int32_t>&) override {}
    bool process(const common_batch&) override {
        processed++;
        return false;
    }
    common_speculative_seq_params& request() override { return params; }
    void draft() override {}
    void accept(uint16_t) override {}
};

std::vector<int32_t> tok_ids(FILE* f, std::string* end) {
    rewind(f);
    std::vector<int32_t> ids;
    char line[4096];
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "tok ", 4) == 0) ids.push_back(atoi(line + 4));
        if (strncmp(line, "end", 3) == 0) *end = line;
    }
    return ids;
}

// The test model with a target and a draft context of 256 positions over it,
// and a drafting that follows nothing, set up for generate_speculative.
struct unfollowing_setup {
    murel_model* m = nullptr;
    murel_context* ctx = nullptr;
    murel_context* draft_ctx = nullptr;
    unfollowing_drafting drafting;
    lm_speculative_setup setup;
    lm_generation_state state;
    lm_piece_fn piece;

    explicit unfollowing_setup(const std::string& model) {
        murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
        m = murel_model_load_from_file(model.c_str(), murel_model_default_params());
        if (!m) return;
        murel_context_params cp = murel_context_default_params();
        cp.n_ctx = 256;
        cp.n_threads = cp.n_threads_batch = 2;
        ctx = murel_init_from_model(m, cp);
        draft_ctx = murel_init_from_model(m, cp);
        setup.ctx = ctx;
        setup.draft_ctx = draft_ctx;
        setup.drafting = &drafting;
        state.n_vocab = lm_models::N_VOCAB;
        state.n_batch = 512;
        const murel_vocab* vocab = murel_model_get_vocab(m);
        piece = [vocab](int32_t id, char* buf, int32_t size) {
            return murel_token_to_piece(vocab, id, buf, size, 0, true);
        };
    }
    ~unfollowing_setup() {
        if (draft_ctx) murel_context_free(draft_ctx);
        if (ctx) murel_context_free(ctx);
        if (m) murel_model_free(m);
        murel_log_set(nullptr, nullptr);
    }
    unfollowing_setup(const unfollowing_setup&) = delete;
    unfollowing_setup& operator=(const unfollowing_setup&) = delete;
};

// Only a failed evaluation of the target ends a speculative request: with
// drafters that cannot follow, every round samples from the target, and the
// greedy tokens are the target-only ones, also for a prompt the memory
// continues.
TEST_F(LmDrafter, DraftersThatCannotFollowEndNoRequest) {
    const std::vector<int32_t> prompt = {104, 105, 33, 10, 72};
    settings greedy;
    lm_pipe::worker plain(PROGRAM, worker_args(*target, ""));
    ASSERT_EQ(plain.line(), "ready 259 F32\n") << plain.err();
    const std::vector<int32_t> want = run(plain, sample_line(1, 6, greedy, 0) + prompt_line(prompt));
    // The prompt and its reply with the reply's last token replaced, and a prompt that continues nothing.
    std::vector<int32_t> replaced = prompt;
    replaced.insert(replaced.end(), want.begin(), want.end());
    replaced.back() = 7;
    const std::vector<int32_t> unrelated = {9, 8, 7};
    std::vector<std::vector<int32_t>> want_next;
    for (const std::vector<int32_t>& p : {replaced, unrelated}) {
        want_next.push_back(run(plain, sample_line(1, 6, greedy, 0) + prompt_line(p)));
    }
    EXPECT_EQ(plain.finish(), 0);

    unfollowing_setup u(*target);
    ASSERT_NE(u.ctx, nullptr);
    ASSERT_NE(u.draft_ctx, nullptr);
    unfollowing_drafting& drafting = u.drafting;
    lm_worker_sample_request request;
    request.temperature = 0.0;
    request.n_predict = 6;
    request.draft_max = 4;
    FILE* reply = tmpfile();
    ASSERT_NE(reply, nullptr);
    EXPECT_NO_THROW(generate_speculative(u.state, u.setup, request, prompt, u.piece, reply));
    std::string end;
    EXPECT_EQ(tok_ids(reply, &end), want);
    EXPECT_EQ(end, "end length\n");
    EXPECT_EQ(drafting.processed, 7);  // the prefill's chunk and six rounds
    fclose(reply);

    // The memory holds the prompt and the reply but its last token, so the
    // prompt with that token replaced is continued: its prefill evaluates
    // nothing, only the six rounds go through. One that does not start with
    // them is evaluated from its first token, a chunk before its rounds.
    const int evaluations[] = {6, 7};
    const std::vector<int32_t>* next[] = {&replaced, &unrelated};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const int before = drafting.processed;
        reply = tmpfile();
        ASSERT_NE(reply, nullptr);
        EXPECT_NO_THROW(generate_speculative(u.state, u.setup, request, *next[i], u.piece, reply));
        EXPECT_EQ(tok_ids(reply, &end), want_next[i]);
        EXPECT_EQ(drafting.processed - before, evaluations[i]);
        fclose(reply);
    }
}

// The target's own batches over a context, noting where each evaluation starts.
class noting_evaluator : public lm_evaluator {
public:
    explicit noting_evaluator(murel_context* ctx) : ctx_(ctx) {}
    std::vector<int32_t> starts;  // the first position of each decode
    int clears = 0;
    void clear() override {
        clears++;
        murel_memory_clear(murel_get_memory(ctx_), true);
    }
    bool decode(const int32_t* tokens, int32_t n, int32_t pos0, bool want_output) override {
        starts.push_back(pos0);
        common_batch batch(ctx_);
        for (int32_t i = 0; i < n; i++) batch.add_token(tokens[i], pos0 + i, 0, want_output && i == n - 1);
        return murel_process(ctx_, 1, batch.get_sub_batch(0, n)) == 0;
    }
    const float* last_logits() override { return murel_get_logits_ith(ctx_, -1); }
    void set_vocab_window(int32_t first, int32_t length) override { murel_set_vocab_window(ctx_, first, length); }

private:
    murel_context* ctx_;
};

// After a drafted request that ended inside a round (here with a stop id), the
// memory holds that round's positions, so a request of the target alone is
// evaluated from its first token even when its prompt starts with the
// previous prompt; after one that ended between rounds it continues.
TEST_F(LmDrafter, TheTargetAloneAfterADraftedStopEvaluatesFromTheFirstToken) {
    const std::vector<int32_t> prompt = {104, 105, 33, 10, 72};
    std::vector<int32_t> next = prompt;
    next.push_back(7);
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "after end stop" : "after end length");
        unfollowing_setup u(*target);
        ASSERT_NE(u.ctx, nullptr);
        ASSERT_NE(u.draft_ctx, nullptr);
        lm_worker_sample_request request;
        request.temperature = 0.0;
        request.draft_max = 4;
        request.n_predict = stopped ? 6 : 0;
        if (stopped) {
            for (int32_t id = 0; id < lm_models::N_VOCAB; id++) request.stop_ids.push_back(id);
        }
        FILE* reply = tmpfile();
        ASSERT_NE(reply, nullptr);
        EXPECT_NO_THROW(generate_speculative(u.state, u.setup, request, prompt, u.piece, reply));
        std::string end;
        EXPECT_TRUE(tok_ids(reply, &end).empty());
        EXPECT_EQ(end.rfind(stopped ? "end stop " : "end length\n", 0), 0u) << end;
        fclose(reply);

        noting_evaluator alone(u.ctx);
        lm_worker_sample_request plain;
        plain.temperature = 0.0;
        plain.n_predict = 2;
        reply = tmpfile();
        ASSERT_NE(reply, nullptr);
        EXPECT_NO_THROW(generate_target_only(u.state, alone, plain, next, u.piece, reply));
        EXPECT_EQ(tok_ids(reply, &end).size(), 2u);
        fclose(reply);
        ASSERT_FALSE(alone.starts.empty());
        // The memory held the prompt but its last token: continued, the
        // prompt's last two tokens; from the first token, all of it.
        EXPECT_EQ(alone.clears, stopped ? 1 : 0);
        EXPECT_EQ(alone.starts[0], stopped ? 0 : int32_t(prompt.size()) - 1);
    }
}

// A drafter whose evaluation fails (here every one: it follows no batch and
// proposes nothing) ends its draft for that round, and the round is one
// target-only step with the same draw: a sampled reply, not only a greedy
// one, is exactly the target-only reply to the same request.
TEST_F(LmDrafter, ADrafterWhoseEvaluationFailsGivesTheTargetOnlyReply) {
    const std::vector<int32_t> prompt = {5, 3, 17, 5, 22, 9};
    settings sampled;
    sampled.temp = 0.9;
    sampled.top_k = 40;
    sampled.top_p = 0.95;
    sampled.last_n = 64;
    lm_pipe::worker plain(PROGRAM, worker_args(*target, ""));
    ASSERT_EQ(plain.line(), "ready 259 F32\n") << plain.err();
    std::string want_end;
    const std::vector<int32_t> want = run(plain, sample_line(7, 12, sampled, 0) + prompt_line(prompt), &want_end);
    EXPECT_EQ(plain.finish(), 0);
    ASSERT_EQ(want.size(), 12u) << want_end;

    murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    murel_model* m = murel_model_load_from_file(target->c_str(), murel_model_default_params());
    ASSERT_NE(m, nullptr);
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 256;
    cp.n_batch = 512;
    cp.n_threads = cp.n_threads_batch = 2;
    murel_context* ctx = murel_init_from_model(m, cp);
    murel_context* draft_ctx = murel_init_from_model(m, cp);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(draft_ctx, nullptr);
    unfollowing_drafting drafting;
    lm_speculative_setup setup;
    setup.ctx = ctx;
    setup.draft_ctx = draft_ctx;
    setup.drafting = &drafting;
    lm_generation_state state;
    state.n_vocab = lm_models::N_VOCAB;
    state.n_batch = 512;
    lm_worker_sample_request request;
    request.seed = 7;
    request.n_predict = 12;
    request.temperature = sampled.temp;
    request.top_k = sampled.top_k;
    request.top_p = sampled.top_p;
    request.penalty_last_n = sampled.last_n;
    request.draft_max = 8;
    const murel_vocab* vocab = murel_model_get_vocab(m);
    const lm_piece_fn piece = [vocab](int32_t id, char* buf, int32_t size) {
        return murel_token_to_piece(vocab, id, buf, size, 0, true);
    };
    FILE* reply = tmpfile();
    ASSERT_NE(reply, nullptr);
    EXPECT_NO_THROW(generate_speculative(state, setup, request, prompt, piece, reply));
    std::string end;
    EXPECT_EQ(tok_ids(reply, &end), want);
    EXPECT_EQ(end, want_end);
    fclose(reply);
    murel_context_free(draft_ctx);
    murel_context_free(ctx);
    murel_model_free(m);
    murel_log_set(nullptr, nullptr);
}

// The block a scripted drafter proposes: the letters a, b, c, ... up to the
// limit, its rows the model's logits after those letters from an empty memory.
std::vector<int32_t> letter_block(murel_context* dctx, int32_t n) {
    murel_memory_clear(murel_get_memory(dctx), true);
    common_batch b(dctx);
    std::vector<int32_t> d;
    for (int32_t i = 0; i < n; i++) {
        d.push_back(97 + i);
        b.add_token(97 + i, i, 0, true);
    }
    EXPECT_EQ(murel_process(dctx, 1, b.get_sub_batch(0, n)), 0);
    return d;
}

// A drafter that always fills the round's limit and records each round's
// limit and accepted count.
struct letter_drafting : lm_drafting {
    murel_context* dctx;
    common_speculative_seq_params params;
    std::vector<int32_t> limits, held;
    explicit letter_drafting(murel_context* c) : dctx(c) {}
    void begin(const std::vector<int32_t>&) override {}
    bool process(const common_batch&) override { return true; }
    common_speculative_seq_params& request() override { return params; }
    void draft() override {
        limits.push_back(params.n_max);
        *params.result = letter_block(dctx, params.n_max);
    }
    void accept(uint16_t n) override { held.push_back(n); }
};

// As the worker's target: room to roll the recurrent state back over a round.
murel_context* drafter_test_context(murel_model* m) {
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 256;
    cp.n_rs_seq = 8;
    cp.n_batch = 512;
    cp.n_threads = cp.n_threads_batch = 2;
    return murel_init_from_model(m, cp);
}

// The reply of a speculative request over letter blocks, replayed from the
// rule on contexts of its own: a round drafts max(1, min(n - produced - 1,
// draft_max)) letters, draws one uniform a proposal, one a proposal tested,
// then one for the residual or the bonus pick.
std::vector<int32_t> replay_letter_rounds(murel_model* m, const lm_worker_sample_request& r,
                                          const std::vector<int32_t>& prompt) {
    murel_context* ctx = drafter_test_context(m);
    murel_context* dctx = drafter_test_context(m);
    EXPECT_TRUE(ctx && dctx);
    const lm_logit_window window = lm_request_logit_window(lm_models::N_VOCAB, r);
    murel_set_vocab_window(ctx, window.first, window.length);
    murel_set_vocab_window(dctx, window.first, window.length);
    std::mt19937_64 rng(r.seed);
    const size_t history_n = std::min(prompt.size(), size_t(std::max(r.history_n, 0)));
    std::vector<int32_t> history(prompt.end() - std::ptrdiff_t(history_n), prompt.end());
    common_batch b(ctx);
    for (size_t i = 0; i + 1 < prompt.size(); i++) b.add_token(prompt[i], int32_t(i), 0, false);
    EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, int32_t(b.size()))), 0);
    int32_t last = prompt.back(), n_past = int32_t(prompt.size()) - 1;
    std::vector<int32_t> out;
    while (int32_t(out.size()) < r.n_predict) {
        const int32_t limit = std::max(1, std::min(r.n_predict - int32_t(out.size()) - 1, r.draft_max));
        const std::vector<int32_t> drafts = letter_block(dctx, limit);
        std::vector<int32_t> proposals, c = history;
        std::vector<token_distribution> dists(drafts.size());
        for (size_t i = 0; i < drafts.size(); i++) {
            sample_distribution(lm_models::N_VOCAB, r, murel_get_logits_ith(dctx, int32_t(i)), c, dists[i]);
            proposals.push_back(pick_token(dists[i], uniform_draw(rng)));
            c.push_back(proposals.back());
        }
        b.clear();
        b.add_token(last, n_past, 0, true);
        for (size_t i = 0; i < proposals.size(); i++) b.add_token(proposals[i], n_past + 1 + int32_t(i), 0, true);
        EXPECT_EQ(murel_process(ctx, 1, b.get_sub_batch(0, int32_t(b.size()))), 0);
        n_past += 1;
        std::vector<int32_t> accepted;
        c = history;
        for (size_t j = 0;; j++) {
            token_distribution t;
            sample_distribution(lm_models::N_VOCAB, r, murel_get_logits_ith(ctx, int32_t(j)), c, t);
            if (j == proposals.size()) {
                accepted.push_back(pick_token(t, uniform_draw(rng)));
                break;
            }
            auto p_of = [](const token_distribution& d, int32_t id) {
                for (const token_entry& e : d)
                    if (e.id == id) return e.p;
                return 0.0;
            };
            const double p_t = p_of(t, proposals[j]), p_d = p_of(dists[j], proposals[j]);
            if (p_t > uniform_draw(rng) * p_d) {
                accepted.push_back(proposals[j]);
                c.push_back(proposals[j]);
                continue;
            }
            token_distribution residual;
            double sum = 0;
            for (const token_entry& e : t) {
                const double excess = e.p - p_of(dists[j], e.id);
                if (excess > 0) {
                    residual.push_back({e.id, excess});
                    sum += excess;
                }
            }
            for (token_entry& e : residual) e.p /= sum;
            accepted.push_back(pick_token(residual, uniform_draw(rng)));
            break;
        }
        n_past += int32_t(accepted.size()) - 1;
        murel_memory_seq_rm(murel_get_memory(ctx), 0, n_past, -1);
        for (int32_t t : accepted) {
            if (int32_t(out.size()) == r.n_predict) break;
            last = t;
            history.push_back(t);
            out.push_back(t);
        }
    }
    murel_context_free(dctx);
    murel_context_free(ctx);
    return out;
}

// In the last rounds the drafter may propose one token fewer than remain: the
// target's bonus or correction fills the last place. One more proposal there
// changes nothing a greedy reply shows, but a sampled one draws its uniforms
// in another order.
TEST_F(LmDrafter, TheLastRoundsDraftOneFewerThanRemain) {
    const std::vector<int32_t> prompt = {5, 3, 17, 5, 22, 9};
    murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    murel_model* m = murel_model_load_from_file(target->c_str(), murel_model_default_params());
    ASSERT_NE(m, nullptr);
    const murel_vocab* vocab = murel_model_get_vocab(m);
    const lm_piece_fn piece = [vocab](int32_t id, char* buf, int32_t size) {
        return murel_token_to_piece(vocab, id, buf, size, 0, true);
    };
    int held_somewhere = 0;
    // n_predict and draft_max: the remainder binds, then draft_max does.
    const std::pair<int32_t, int32_t> limits[] = {{2, 8}, {3, 8}, {5, 8}, {7, 2}};
    for (const auto& lim : limits) {
        const int32_t n = lim.first, draft_max = lim.second;
        for (uint64_t seed = 1; seed <= 6; seed++) {
            SCOPED_TRACE("n_predict " + std::to_string(n) + " draft_max " + std::to_string(draft_max) + " seed " +
                         std::to_string(seed));
            lm_worker_sample_request request;
            request.seed = seed;
            request.n_predict = n;
            request.temperature = 1.0;
            request.draft_max = draft_max;
            if (seed % 2 == 0) {  // penalties over a history of two prompt tokens and the reply
                request.penalty_base = 3.0;
                request.penalty_last_n = 4;
                request.history_n = 2;
            }
            murel_context* ctx = drafter_test_context(m);
            murel_context* dctx = drafter_test_context(m);
            ASSERT_TRUE(ctx && dctx);
            letter_drafting drafting(dctx);
            lm_speculative_setup setup;
            setup.ctx = ctx;
            setup.draft_ctx = dctx;
            setup.drafting = &drafting;
            lm_generation_state state;
            state.n_vocab = lm_models::N_VOCAB;
            FILE* reply = tmpfile();
            ASSERT_NE(reply, nullptr);
            try {
                generate_speculative(state, setup, request, prompt, piece, reply);
            } catch (const lm_decode_failure& f) {
                ADD_FAILURE() << "decode failed at " << f.token;
            } catch (const lm_request_error& e) {
                ADD_FAILURE() << e.message;
            }
            std::string end;
            const std::vector<int32_t> got = tok_ids(reply, &end);
            fclose(reply);
            EXPECT_EQ(end, "end length\n");
            ASSERT_EQ(drafting.limits.size(), drafting.held.size());
            int32_t produced = 0;
            for (size_t k = 0; k < drafting.limits.size(); k++) {
                EXPECT_EQ(drafting.limits[k], std::max(1, std::min(n - produced - 1, draft_max))) << "round " << k;
                produced += drafting.held[k] + 1;
                held_somewhere += drafting.held[k];
            }
            EXPECT_GE(produced, n);
            EXPECT_EQ(got, replay_letter_rounds(m, request, prompt));
            murel_context_free(dctx);
            murel_context_free(ctx);
        }
    }
    EXPECT_GT(held_somewhere, 0);  // some rounds hold proposals, so later limits depend on them
    murel_model_free(m);
    murel_log_set(nullptr, nullptr);
}

// The same limit in the worker with its drafter, read from the statistics
// line: with n_predict 2 every round offers one proposal; with 3 the first
// offers two and every later round one.
TEST_F(LmDrafter, StatisticsShowOneProposalFewerThanRemain) {
    settings sampled;
    sampled.temp = 1.0;
    const std::vector<int32_t> prompt = {104, 105, 33, 10, 72};
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft));
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    std::vector<int32_t> ns;
    for (int32_t n : {2, 3})
        for (uint64_t seed = 1; seed <= 8; seed++) {
            std::string end;
            EXPECT_EQ(run(w, sample_line(seed, n, sampled, 8) + prompt_line(prompt), &end).size(), size_t(n));
            EXPECT_EQ(end, "end length\n");
            ns.push_back(n);
        }
    EXPECT_EQ(w.finish(), 0);
    const std::string err = w.err();
    const std::string tag = "[LM] draft model: ";
    size_t k = 0;
    int multi_round = 0;
    for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1), k++) {
        int n = 0, rounds = 0, held = 0, offered = 0;
        ASSERT_EQ(sscanf(err.c_str() + at + tag.size(), "%d tokens in %d rounds, %d of %d proposals held;", &n,
                         &rounds, &held, &offered),
                  4);
        ASSERT_LT(k, ns.size());
        EXPECT_EQ(n, ns[k]);
        EXPECT_EQ(offered, rounds + ns[k] - 2) << "request " << k;
        multi_round += rounds > 1;
    }
    EXPECT_EQ(k, ns.size()) << err;
    EXPECT_GT(multi_round, 0);  // some first rounds end early, so later limits show too
}

// A negative N_PREDICT sets no length, so its rounds draft up to DRAFT_MAX
// tokens, as a request with room left does: on the example models a request
// that only a stop id ends offers more proposals than it has rounds, and the
// same as the request with a length it does not reach.
TEST(LmUnlimited, RoundsDraftUpToTheDraftLimit) {
    const auto models = example_models();
    lm_pipe::worker w(PROGRAM, {"--model", models.first, "--drafter", models.second, "--context", "512",
                                "--threads", "2"});
    ASSERT_EQ(w.line(), "ready 321 F32\n") << w.err();
    std::string stop = " 8";  // ids 0 to 7 end the request, after 62 tokens at this seed
    for (int id = 0; id < 8; id++) stop += " " + std::to_string(id);
    std::vector<std::vector<int32_t>> replies;
    for (const char* n : {"-1", "-7", "400"}) {
        const std::string line = std::string("sample 4 ") + n + " 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 8" + stop +
                                 "\n" + prompt_line({7, 8, 9, 10});
        std::string end;
        replies.push_back(run(w, line, &end));
        EXPECT_EQ(end.rfind("end stop ", 0), 0u) << n << ": " << end;
    }
    EXPECT_EQ(w.finish(), 0);
    EXPECT_EQ(replies[0], replies[2]);
    EXPECT_EQ(replies[1], replies[2]);
    EXPECT_EQ(replies[0].size(), 62u);
    const std::string err = w.err();
    const std::string tag = "[LM] draft model: ";
    std::vector<int> offered_by_request;
    for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
        int n = 0, rounds = 0, held = 0, offered = 0;
        ASSERT_EQ(sscanf(err.c_str() + at + tag.size(), "%d tokens in %d rounds, %d of %d proposals held;", &n,
                         &rounds, &held, &offered),
                  4);
        EXPECT_GT(offered, rounds) << err.substr(at, 120);
        offered_by_request.push_back(offered);
    }
    ASSERT_EQ(offered_by_request.size(), 3u) << err;
    EXPECT_EQ(offered_by_request[0], offered_by_request[2]);
    EXPECT_EQ(offered_by_request[1], offered_by_request[2]);
}

// --vocab-only has no effect with a drafter: the whole model loads and
// computes, so the worker's thread default holds, and the common library's
// thread variable is overridden by it as by --threads.
TEST_F(LmDrafter, VocabOnlyWithADrafterTakesTheThreadDefault) {
    lm_pipe::worker w(PROGRAM, {"--model", *target, "--drafter", *draft, "--vocab-only", "--context", "256"},
                      std::vector<std::pair<std::string, std::string>>{{"MUREL_ARG_THREADS", "13"}});
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    EXPECT_EQ(run(w, sample_line(1, 12, settings{}, 8) + prompt_line({104, 105})).size(), 12u);
    EXPECT_EQ(w.finish(), 0);
    const std::string err = w.err();
    int n_default = 0;
    const size_t at = err.find("[LM] threads: ");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_EQ(sscanf(err.c_str() + at, "[LM] threads: %d by default", &n_default), 1);
    EXPECT_GT(n_default, 0);
    EXPECT_NE(err.find(" n_threads=" + std::to_string(n_default) + " n_threads_batch=" + std::to_string(n_default) + " "),
              std::string::npos)
        << err;
}

// The token that ends a request is not evaluated: a request whose last token
// comes from the context's last position ends with its length, with a
// drafter or without, and the next request continues as it would.
TEST_F(LmDrafter, ARequestEndingAtTheContextsLastPositionEndsWithItsLength) {
    std::vector<int32_t> near_end;
    for (int i = 0; i < 250; i++) near_end.push_back(1 + (i * 7) % 250);
    struct row {
        const char* what;
        bool drafter;
        int32_t draft_max;
    };
    const row rows[] = {{"target only", false, 0}, {"drafter, draft limit 0", true, 0}, {"drafter, drafted", true, 4}};
    std::vector<int32_t> first;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        lm_pipe::worker w(PROGRAM, worker_args(*target, r.drafter ? *draft : ""));
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        std::string end;
        // Positions 250 to 255 hold six of the tokens; the seventh comes from position 255.
        const std::vector<int32_t> ids = run(w, sample_line(1, 7, settings{}, r.draft_max) + prompt_line(near_end), &end);
        EXPECT_EQ(end, "end length\n") << w.err();
        EXPECT_EQ(ids.size(), 7u);
        if (first.empty()) first = ids;
        EXPECT_EQ(ids, first);  // greedy: the drafter's tokens are the target's
        // A shorter prompt afterwards is served from its first token.
        EXPECT_EQ(run(w, sample_line(1, 3, settings{}, r.draft_max) + prompt_line({104, 105})).size(), 3u);
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
}

TEST_F(LmDrafter, FirstTokensFollowTheTargetOnlyDistribution) {
    const std::vector<int32_t> prompt = {104, 105, 33, 10, 72};
    settings plain;
    plain.temp = 1.0;
    settings nucleus;
    nucleus.temp = 0.7;
    nucleus.top_p = 0.8;
    nucleus.top_k = 40;
    settings penalised;
    penalised.temp = 1.3;
    penalised.base = 1.5;
    penalised.last_n = 8;
    penalised.history_n = 4;
    settings allowed;  // the Markov correction applies inside the allow range
    allowed.temp = 1.0;
    allowed.allow_lo = 97;
    allowed.allow_hi = 110;
    const std::pair<const char*, settings> cases[] = {
        {"temperature 1", plain}, {"top-p and top-k", nucleus}, {"penalties", penalised}, {"allow range", allowed}};
    constexpr int n_samples = 3000, chunk = 100;
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft));
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        std::map<int32_t, int> counts;
        for (int done = 0; done < n_samples; done += chunk) {
            std::string batch;
            for (int i = 0; i < chunk; i++) batch += sample_line(uint64_t(50000 + done + i), 2, c.second, 1) + prompt_line(prompt);
            w.send(batch);
            for (int i = 0; i < chunk; i++) {
                int32_t first = -1;
                for (;;) {
                    const std::string reply = w.line();
                    ASSERT_FALSE(reply.empty()) << w.err();
                    if (first < 0 && reply.rfind("tok ", 0) == 0) first = std::stoi(reply.substr(4));
                    if (reply.rfind("end", 0) == 0) break;
                }
                counts[first]++;
            }
        }
        const token_distribution want = first_token_distribution(*target, prompt, c.second);
        ASSERT_FALSE(want.empty());
        const double p = chi_square_p(want, counts);
        EXPECT_GE(p, 1e-3);
    }
    EXPECT_EQ(w.finish(), 0);
    // Rounds of one proposal: some refused (the residual is drawn from), some held.
    const std::string err = w.err();
    EXPECT_NE(err.find("[LM] draft model: 2 tokens in 2 rounds, 0 of 2 proposals held"), std::string::npos);
    EXPECT_NE(err.find("[LM] draft model: 2 tokens in 1 rounds, 1 of 1 proposals held"), std::string::npos);
}

}  // namespace

namespace {

// The speculative generator's token lines go through the same checked writes:
// with SIGPIPE ignored and the replies closed, an endless drafted sample ends
// the worker at its first token line instead of filling the context.
TEST_F(LmDrafter, AClosedReplyStreamEndsADraftedSample) {
    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft), {}, true);
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    w.close_output();
    w.send(sample_line(1, 100000, settings{}, 4) + prompt_line({104, 105}));
    EXPECT_EQ(w.finish(), 1) << w.err();
    const std::string err = w.err();
    EXPECT_EQ(worker_process::last_line(err), "[LM] FATAL: the reply stream is closed\n") << err;
    EXPECT_EQ(err.find("decode failed"), std::string::npos) << err;
}

// A model, drafter or adapter file that is a pipe with no writer (a FIFO; a
// named pipe on Windows) is refused at once with the load's line, as a folder
// is, instead of waiting for data that never comes.
TEST_F(LmDrafter, ModelFilesThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    struct row {
        const char* what;
        std::vector<std::string> args;  // "PIPE" stands for the pipe's name
        std::string line;               // the last line on standard error, the pipe's name for "PIPE"
    };
    const std::vector<row> rows = {
        {"model", {"--model", "PIPE"}, "[LM] FATAL: cannot load PIPE\n"},
        {"checked model", {"--model", "PIPE", "--expect-ortho-eps", "0"}, "[LM] FATAL: Could not read target OKTO metadata from PIPE\n"},
        {"drafter", {"--model", *target, "--drafter", "PIPE"}, "[LM] FATAL: Could not read draft OKTO metadata from PIPE\n"},
        {"adapter", {"--model", *target, "--threads", "2", "--lora", "PIPE"}, "[LM] FATAL: cannot apply the LoRA adapter\n"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        peerless_pipe::pipe p(lm_pipe::temp_dir(), "model_pipe_" + std::to_string(n++) + ".okto");
        ASSERT_TRUE(p.made()) << p.path();
        auto named = [&](std::string s) {
            const size_t at = s.find("PIPE");
            return at == std::string::npos ? s : s.replace(at, 4, p.path());
        };
        std::vector<std::string> args;
        for (const std::string& a : r.args) args.push_back(named(a));
        int code = -1;
        std::string out, err;
        const bool waited = peerless_pipe::waited(p, std::chrono::seconds(30), [&] {
            lm_pipe::worker w(PROGRAM, args);
            code = w.finish(&out);
            err = w.err();
        });
        EXPECT_FALSE(waited) << "the worker waited on the pipe";
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(worker_process::last_line(err), named(r.line)) << err;
    }
}

// Sampling values that are not finite, or a penalty base that would make the
// penalised logits so, are refused as malformed requests naming the word,
// before any token is written, with a drafter and without; the values next
// to them are served.
TEST_F(LmDrafter, SamplingValuesThatBreakTheLogitsAreRefusedBeforeAnyToken) {
    struct row {
        std::string fields;  // seed n temperature top_k top_p base last_n history_n
        std::string refusal;  // empty: served
    };
    const std::vector<row> rows = {
        {"7 5 0.9 40 0.95 0 64 0", "penalty_base 0 over a window of up to 5 tokens would make the penalised logits not finite"},
        {"7 5 0.9 40 0.95 nan 64 0", "penalty_base is not finite: \"nan\""},
        {"7 5 0.9 40 0.95 nan 0 0", "penalty_base is not finite: \"nan\""},
        {"7 5 nan 40 0.95 1 0 0", "temperature is not finite: \"nan\""},
        {"7 5 -inf 0 1 1 0 0", "temperature is not finite: \"-inf\""},
        {"7 5 1e999 0 1 1 0 0", "temperature is not finite: \"1e999\""},
        {"7 5 1 0 infinity 1 0 0", "top_p is not finite: \"infinity\""},
        {"7 5 1 0 1 1e-320 8 1", "penalty_base 1e-320 over a window of up to 6 tokens would make the penalised logits not finite"},
        {"7 6 1 0 1 0.001 64 8", "penalty_base 0.001 over a window of up to 10 tokens would make the penalised logits not finite"},
        {"7 5 1 0 1 -1e30 64 0", "penalty_base -1e30 over a window of up to 5 tokens would make the penalised logits not finite"},
        // The window the request can fill bounds the strongest penalty.
        {"7 5 1 0 1 0.001 64 0", ""},
        // A history_n past the 4 prompt tokens holds the prompt: 4 + 5 tokens, as history_n 4 does.
        {"7 5 1 0 1 0.001 64 1000", ""},
        {"7 5 1 0 1 0.001 64 4", ""},
        {"7 0 1 0 1 0 64 0", ""},        // nothing to produce: the window stays empty
        {"7 5 1 0 1 1e30 64 8", ""},     // growing powers only push negative logits down
        {"7 5 1 0 1 -0.5 64 8", ""},
        {"7 5 0 0 1 0 0 0", ""},         // no penalty window: the base is not used
        {"7 5 -1 0 -1 1 0 0", ""},       // a temperature or share that is not positive takes the top entry
    };
    const std::string good = "sample 1 2 1 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\n" + prompt_line({104, 105});
    for (const bool drafted : {false, true}) {
        std::map<std::string, std::string> served;
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(drafted ? "drafter: " : "target only: ") + r.fields);
            lm_pipe::worker w(PROGRAM, worker_args(*target, drafted ? *draft : ""));
            ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
            std::string end;
            run(w, good, &end);
            EXPECT_EQ(end.rfind("end ", 0), 0u);
            w.send("sample " + r.fields + " -1 -1 -1 -1 - - " + (drafted ? "4" : "0") + " 0\n" +
                   prompt_line({3, 104, 105, 33}));
            std::string rest;
            const int code = w.finish(&rest);
            const std::string err = w.err();
            if (r.refusal.empty()) {
                EXPECT_EQ(code, 0) << err;
                EXPECT_EQ(worker_process::last_line(rest).rfind("end ", 0), 0u) << rest;
                served[r.fields] = rest;
                continue;
            }
            EXPECT_EQ(code, 1);
            EXPECT_EQ(rest, "");
            EXPECT_EQ(worker_process::last_line(err), "[LM] FATAL: " + r.refusal + "\n") << err;
        }
        EXPECT_EQ(served["7 5 1 0 1 0.001 64 1000"], served["7 5 1 0 1 0.001 64 4"]);
    }
}

// A penalty base above 1 multiplies a negative logit at every repetition:
// with one allowed token it reaches -inf after some tokens. With a drafter
// and without, the worker says so, naming the penalty and the range, after
// the same tokens; the logits are finite.
TEST_F(LmDrafter, APenaltyThatMasksEveryAllowedTokenIsNamed) {
    std::string plain_out, plain_line;
    int32_t v = 0;
    for (; v < 40 && plain_line.empty(); v++) {
        // A token whose logit is negative: a positive one only shrinks towards 0.
        lm_pipe::worker w(PROGRAM, worker_args(*target, ""));
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        settings s;
        s.base = 4;
        s.last_n = 300;
        s.allow_lo = s.allow_hi = v;
        w.send(sample_line(0, 120, s, 0) + prompt_line({v}));
        std::string out;
        if (w.finish(&out) == 0) continue;
        plain_out = out;
        plain_line = worker_process::last_line(w.err());
    }
    ASSERT_FALSE(plain_line.empty()) << "no allowed token with a negative logit";
    v--;
    EXPECT_EQ(plain_line.rfind("[LM] FATAL: every allowed token was penalised to -inf at position ", 0), 0u) << plain_line;
    const std::string range = " (penalty_base 4 over the last 300 tokens, allow range " + std::to_string(v) + ".." +
                              std::to_string(v) + ")\n";
    EXPECT_EQ(plain_line.substr(plain_line.size() - std::min(plain_line.size(), range.size())), range);
    EXPECT_FALSE(plain_out.empty());

    lm_pipe::worker w(PROGRAM, worker_args(*target, *draft));
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    settings s;
    s.base = 4;
    s.last_n = 300;
    s.allow_lo = s.allow_hi = v;
    w.send(sample_line(0, 120, s, 4) + prompt_line({v}));
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_EQ(out, plain_out);
    EXPECT_EQ(worker_process::last_line(w.err()), plain_line) << w.err();
}

#ifndef _WIN32
// A drafter file cut short under its mapping while four threads read it: each
// faulting thread used to write the line, up to four times (most runs, not
// all, hence a few). One line comes, then exit code 1. (Windows refuses to
// shrink a mapped file.)
TEST_F(LmDrafter, ADrafterFileCutShortEndsTheWorkerWithOneLine) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::string cut = draft_model("dspark_cut.okto");
        std::vector<std::string> args = worker_args(*target, cut);
        args[3] = "4";  // --threads
        args.push_back("--gpu-layers");
        args.push_back("0");
        lm_pipe::worker w(PROGRAM, args);
        ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
        std::error_code ec;
        std::filesystem::resize_file(cut, 0, ec);
        ASSERT_FALSE(ec) << ec.message();
        w.send(sample_line(1, 64, settings{}, 4) + prompt_line({104, 105}));
        EXPECT_EQ(w.finish(), 1) << w.err();
        const std::string err = w.err();
        const std::string line = "[LM] FATAL: the model file " + cut + " changed on disk while in use\n";
        EXPECT_EQ(worker_process::last_line(err), line) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    }
}
#endif

}  // namespace
