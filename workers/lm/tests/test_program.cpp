// The worker program over its real pipes: start-up failures, the loop
// configuration check, the ready line, tokenize, detokenize and the
// reactions to malformed requests.
#include "address_space_sweep.h"
#include "example_lm.h"
#include "lm_models.h"
#include "lm_pipe.h"
#include "stand_in_arch.h"

#include "host-process.h"

#include "murel.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

using namespace std::string_literals;

struct outcome_lines {
    int code = 0;
    std::string out, err;
};

const char* const PROGRAM = VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-stand-in";
const char* const REAL_PROGRAM = VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm";

using env_list = std::vector<std::pair<std::string, std::string>>;

std::string save(okto_writer::file f, const std::string& name) {
    const std::string path = lm_pipe::temp_dir() + "/" + name;
    EXPECT_TRUE(f.save(path));
    return path;
}

okto_writer::file draft_file(const std::vector<std::string>& tap_keys) {
    okto_writer::file f;
    f.set("general.architecture", std::string("murel"));
    for (const std::string& k : tap_keys) f.set(k, uint32_t(1));
    return f;
}

class LmProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vocab = save(lm_models::vocab_file(), "vocab.okto");
        okto_writer::file eps = lm_models::vocab_file();
        eps.set("qwen35.loop.ortho_epsilon", 0.25f);
        vocab_eps = save(eps, "vocab_eps.okto");
        weights_murel = save(lm_models::vocab_file("murel", true), "weights_murel.okto");
        draft_plain = save(draft_file({}), "draft_plain.okto");
        draft_tap2 = save(draft_file({"velotune.brisk.draft_taps.2"}), "draft_tap2.okto");
        draft_tap3 = save(draft_file({"velotune.brisk.draft_taps.3"}), "draft_tap3.okto");
        garbage = lm_pipe::temp_dir() + "/garbage.okto";
        FILE* f = fopen(garbage.c_str(), "wb");
        fputs("not a model file", f);
        fclose(f);
    }

    // Runs the worker to its end with the given input; the replies and the exit code.
    struct outcome {
        int code;
        std::string out;
        std::string err;
    };
    static outcome run(const std::vector<std::string>& args, const std::string& input = "",
                       const env_list& env = {}, const char* program = PROGRAM) {
        lm_pipe::worker w(program, args, env);
        w.send(input);
        outcome o;
        o.code = w.finish(&o.out);
        o.err = w.err();
        return o;
    }

    // The ready line the worker should print for a file: the description's last word.
    static std::string expected_ready(const std::string& path, bool vocab_only, const std::string& suffix = "") {
        lm_stand_in::register_arch();
        murel_model_params p = murel_model_default_params();
        p.vocab_only = vocab_only;
        murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
        murel_model* m = murel_model_load_from_file(path.c_str(), p);
        murel_log_set(nullptr, nullptr);
        if (!m) return "(not loaded)";
        char desc[128] = "";
        murel_model_desc(m, desc, sizeof(desc));
        const int32_t n_vocab = murel_vocab_n_tokens(murel_model_get_vocab(m));
        murel_model_free(m);
        const char* space = strrchr(desc, ' ');
        return "ready " + std::to_string(n_vocab) + " " + (space ? space + 1 : desc) + suffix + "\n";
    }

    static std::vector<std::string> vocab_only() { return {"--model", vocab, "--vocab-only"}; }

    static std::string vocab, vocab_eps, weights_murel, draft_plain, draft_tap2, draft_tap3, garbage;
};

std::string LmProgram::vocab, LmProgram::vocab_eps, LmProgram::weights_murel, LmProgram::draft_plain,
    LmProgram::draft_tap2, LmProgram::draft_tap3, LmProgram::garbage;

// Every start-up failure: one line on standard error, exit code 1, no ready line.
TEST_F(LmProgram, StartupFailures) {
    struct row {
        std::vector<std::string> args;
        env_list env;
        std::string line;
    };
    const std::string missing = lm_pipe::temp_dir() + "/missing.okto";
    const std::vector<row> rows = {
        {{}, {}, "[LM] FATAL: cannot load \n"},
        {{"--expect-ortho-eps", "0"}, {}, "[LM] FATAL: Could not read target OKTO metadata from \n"},
        {{"--model", missing, "--expect-ortho-eps", "0"}, {}, "[LM] FATAL: Could not read target OKTO metadata from " + missing + "\n"},
        {{"--model", vocab, "--expect-ortho-eps", "0.5"}, {},
         "OKTO loop configuration differs from the selected checkpoint. Convert its language-model OKTO again "
         "(expected epsilon 0.5, found 0).\n"},
        {{"--model", vocab_eps, "--expect-ortho-eps", "0"}, {},
         "OKTO loop configuration differs from the selected checkpoint. Convert its language-model OKTO again "
         "(expected epsilon 0, found 0.25).\n"},
        {{"--model", vocab, "--drafter", missing}, {}, "[LM] FATAL: Could not read draft OKTO metadata from " + missing + "\n"},
        {{"--model", vocab, "--expect-ortho-eps", "abc"}, {},
         "[LM] FATAL: the value of --expect-ortho-eps is not a number\n"},
        {{"--model", vocab, "--expect-ortho-eps", "1e999"}, {},
         "[LM] FATAL: the value of --expect-ortho-eps is not a number\n"},
        {{"--model", garbage}, {}, "[LM] FATAL: cannot load " + garbage + "\n"},
        {{"--model", missing, "--vocab-only"}, {}, "[LM] FATAL: cannot load " + missing + "\n"},
        {{"--model", vocab, "--vocab-only", "--lora", missing}, {}, "[LM] FATAL: cannot apply the LoRA adapter\n"},
        // Refused before loading, as with a drafter (whose parse would fit it to memory).
        {{"--model", weights_murel, "--context", "-1"}, {},
         "[LM] FATAL: --context -1 is not a context size (a number of tokens, or 0 for the model file's own)\n"},
        // A drafter that passes the check takes the common library's loading path.
        {{"--model", vocab, "--drafter", draft_plain}, {}, "[LM] FATAL: cannot load " + vocab + "\n"},
    };
    for (const row& r : rows) {
        std::string joined;
        for (const std::string& a : r.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const outcome o = run(r.args, "tokenize 1\na\n", r.env);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        // Exactly one line of the worker's own, the last one printed.
        ASSERT_GE(o.err.size(), r.line.size());
        EXPECT_EQ(o.err.substr(o.err.size() - r.line.size()), r.line) << o.err;
        EXPECT_EQ(o.err.find("ready"), std::string::npos);
    }
    // The program itself fails the same way for an architecture the library has no class for.
    const std::string unknown = save(lm_models::vocab_file("gptj"), "vocab_gptj.okto");
    const outcome real = run({"--model", unknown, "--vocab-only"}, "", {}, REAL_PROGRAM);
    EXPECT_EQ(real.code, 1);
    EXPECT_EQ(real.out, "");
    EXPECT_NE(real.err.find("[LM] FATAL: cannot load " + unknown + "\n"), std::string::npos);
}

// The drafter stays (and the vocabulary-only target cannot be loaded on its path) or is dropped (and the worker
// runs target-only) by the target's epsilon, the loop depth and the tap keys.
TEST_F(LmProgram, LoopConfiguration) {
    struct row {
        std::string target, draft;
        env_list env;
        bool dropped;
    };
    const std::vector<row> rows = {
        {vocab, draft_plain, {}, false},
        {vocab, draft_plain, {{"VELOTUNE_LOOP_DEPTH", "3"}}, true},
        {vocab, draft_plain, {{"VELOTUNE_LOOP_DEPTH", "2"}}, false},
        {vocab, draft_tap2, {}, true},
        {vocab, draft_tap3, {{"VELOTUNE_LOOP_DEPTH", "3"}}, true},
        {vocab_eps, draft_tap3, {{"VELOTUNE_LOOP_DEPTH", "3"}}, false},
        {vocab_eps, draft_tap2, {{"VELOTUNE_LOOP_DEPTH", "3"}}, true},
        {vocab_eps, draft_tap2, {}, false},
        {vocab_eps, draft_plain, {}, true},
    };
    const std::string dropped_line = "[LM] using target-only sampling for this loop configuration\n";
    for (const row& r : rows) {
        SCOPED_TRACE(r.target + " " + r.draft + (r.env.empty() ? "" : " depth " + r.env[0].second));
        const outcome o = run({"--model", r.target, "--drafter", r.draft, "--vocab-only"}, "", r.env);
        if (r.dropped) {
            EXPECT_EQ(o.code, 0) << o.err;
            EXPECT_NE(o.err.find(dropped_line), std::string::npos);
            EXPECT_EQ(o.out, expected_ready(r.target, true));
        } else {
            EXPECT_EQ(o.code, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.find(dropped_line), std::string::npos);
            EXPECT_NE(o.err.find("[LM] FATAL: cannot load " + r.target + "\n"), std::string::npos) << o.err;
        }
    }
}

TEST_F(LmProgram, ReadyLineForms) {
    struct row {
        std::vector<std::string> extra;
        std::string suffix;
    };
    const std::vector<row> rows = {
        {{}, ""},
        {{"--expect-ortho-eps", "0"}, " loop-checked"},     // absent key counts as 0
        {{"--expect-ortho-eps", "-1"}, ""},                 // negative: no check
        {{"--expect-ortho-eps", "-0.5"}, ""},
        {{"--expect-ortho-eps", "0x0p+0"}, " loop-checked"},
        {{"--lora"}, ""},                                   // a trailing value option is ignored
        {{"stray", "--threads", "0"}, ""},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = vocab_only();
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        SCOPED_TRACE(r.suffix);
        const outcome o = run(args);
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, expected_ready(vocab, true, r.suffix));
    }
    const outcome eps = run({"--model", vocab_eps, "--vocab-only", "--expect-ortho-eps", "0.25"});
    EXPECT_EQ(eps.out, expected_ready(vocab_eps, true, " loop-checked"));
    EXPECT_EQ(expected_ready(vocab, true).rfind("ready 259 ", 0), 0u);
}

// The report on standard error: requested values, devices, the model lines.
TEST_F(LmProgram, StartupReport) {
    const outcome o = run({"--model", vocab, "--vocab-only", "--context", "100", "--gpu-layers", "7", "--threads", "3"});
    EXPECT_EQ(o.code, 0);
    const std::string expected[] = {
        "[LM] requested: model=" + vocab + "\n",
        "[LM]   drafter=none context=100 gpu_layers=7 vocab_only=1 n_batch=512 n_threads=-1\n",
        " logical cores | ",
        "[LM] ovra devices: ",
        "[LM] target model params: n_gpu_layers=7 split_mode=layer main_gpu=0 devices=all tensor_split=none "
        "load_mode=auto lazy_mode=auto vocab_only=1 ",
        "[LM] target model loaded: " + vocab + "\n",
        " | architecture=murel name=lm-test\n",
        "[LM]   n_params=0.000 B size=0.00 GiB n_vocab=259\n",
        "[LM]   vocabulary only: no tensors loaded, no shape to report\n",
    };
    size_t at = 0;
    for (const std::string& e : expected) {
        const size_t p = o.err.find(e, at);
        ASSERT_NE(p, std::string::npos) << e << "\n" << o.err;
        at = p + e.size();
    }
    // The vocabulary's notice about its control token is counted, not shown.
    EXPECT_EQ(o.err.find("is not marked as EOG"), std::string::npos);
    EXPECT_NE(o.err.find("[LM] filtered 1 vocabulary notices (control tokens that are not EOG)\n"), std::string::npos);
}

std::string after_ready(const std::string& out) {
    const size_t nl = out.find('\n');
    return nl == std::string::npos ? "" : out.substr(nl + 1);
}

TEST_F(LmProgram, Tokenize) {
    std::string input;
    input += "tokenize 2\nhi\n";
    input += std::string("tokenize 4\na\n\0b\n", 16);        // line feed and NUL are text
    input += "tokenize 7\n<|end|>\n";                         // special texts are parsed
    input += "tokenize 0\n\n";                                // n = 0 still eats the separator
    input += "tokenize 0\ntokenize 1\nz\n";                   // ... or the next request's first byte
    input += "\nhello 3\ntokenize 1\nq\n";                    // unknown and empty lines: no reply
    input += "tokenize 5\nab";                                // input ends inside the payload
    const outcome o = run(vocab_only(), input);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(after_ready(o.out),
              "ids 1 256\n"
              "ids 4 97 10 0 98\n"
              "ids 1 257\n"
              "ids 0\n"
              "ids 0\n"
              "ids 1 113\n"
              "ids 5 97 98 0 0 0\n");
}

// A request or prompt line longer than any request (16 MiB) is refused as
// it arrives, with the bound named; one of exactly that length is read whole.
TEST_F(LmProgram, ARequestLinePastTheBoundIsRefused) {
    const size_t bound = 16u << 20;
    const std::string refused = "[LM] FATAL: request line longer than 16777216 bytes, more than any request takes\n";
    const std::string longest(bound, 'x');
    const outcome whole = run(vocab_only(), longest + "\ntokenize 2\nhi\n", {}, REAL_PROGRAM);
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(after_ready(whole.out), "ids 1 256\n");
    const struct {
        const char* what;
        std::string input;
    } cases[] = {
        {"request line", longest + "x\ntokenize 2\nhi\n"},
        {"without a line feed", longest + "x"},
        {"prompt line", "sample 1 1 0 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\n" + longest + "x\n"},
    };
    for (const auto& c : cases) {
        const outcome o = run(vocab_only(), c.input, {}, REAL_PROGRAM);
        EXPECT_EQ(o.code, 1) << c.what << "\n" << o.err;
        EXPECT_EQ(after_ready(o.out), "") << c.what;
        EXPECT_EQ(worker_process::last_line(o.err), refused) << c.what << "\n" << o.err;
    }
#ifndef _WIN32
    // Standard input that never ends a line.
    worker_process::launch how;
    how.stdin_path = "/dev/zero";
    lm_pipe::worker w(REAL_PROGRAM, vocab_only(), how);
    std::string out;
    EXPECT_EQ(w.finish(&out), 1) << w.err();
    EXPECT_EQ(after_ready(out), "");
    EXPECT_EQ(worker_process::last_line(w.err()), refused) << w.err();
#endif
}

// Bytes that start no UTF-8 sequence read as U+FFFD, the three byte tokens
// of EF BF BD, so a payload can need three ids a byte: the buffer grows to
// the count the library reports, up to the payload limit.
TEST_F(LmProgram, TokenizeBytesThatAreNotUtf8) {
    const std::string replacement = " 239 191 189";
    auto repeated = [](const std::string& text, size_t n) {
        std::string r;
        r.reserve(text.size() * n);
        for (size_t i = 0; i < n; i++) r += text;
        return r;
    };
    // Latin-1 lyrics: each accented letter is one byte that starts no sequence.
    const std::string latin1 = "Caf\xe9 cr\xe8me, d\xe9j\xe0 vu, na\xefve";
    std::string latin1_ids;
    size_t latin1_count = 0;
    for (unsigned char b : latin1) {
        latin1_ids += b < 0x80 ? " " + std::to_string(b) : replacement;
        latin1_count += b < 0x80 ? 1 : 3;
    }
    const size_t limit = size_t(4) << 20;
    struct row {
        const char* what;
        std::string payload, ids;
    };
    const std::vector<row> rows = {
        {"five 0xff", std::string(5, '\xff'), "ids 15" + repeated(replacement, 5)},
        {"latin-1", latin1, "ids " + std::to_string(latin1_count) + latin1_ids},
        {"a merge before a lone byte", "hi\xff", "ids 4 256" + replacement},
        {"64 KiB of 0xff", std::string(size_t(64) << 10, '\xff'),
         "ids " + std::to_string(3 << 16) + repeated(replacement, size_t(64) << 10)},
        // One token a byte until five bytes that are not UTF-8 end the payload limit.
        {"the payload limit", std::string(limit - 5, 'a') + std::string(5, '\xff'),
         "ids " + std::to_string(limit + 10) + repeated(" 97", limit - 5) + repeated(replacement, 5)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // One worker a row: a reply larger than the pipe would wait for a
        // reader while the next payload is still being written.
        const outcome o = run(vocab_only(), "tokenize " + std::to_string(r.payload.size()) + "\n" + r.payload + "\n");
        EXPECT_EQ(o.code, 0) << o.err;
        const std::string got = after_ready(o.out);
        EXPECT_TRUE(got == r.ids + "\n") << got.substr(0, 200);
    }
}

TEST_F(LmProgram, Detokenize) {
    lm_pipe::worker w(PROGRAM, vocab_only());
    EXPECT_EQ(w.line(), expected_ready(vocab, true));
    w.send("detokenize 0\n");
    EXPECT_EQ(w.line(), "text 0\n");
    EXPECT_EQ(w.line(), "\n");
    w.send("detokenize 4 256 10 0 257\n");
    EXPECT_EQ(w.line(), "text 11\n");
    EXPECT_EQ(w.bytes(12), std::string("hi\n\0<|end|>\n", 12));
    // 100 + 2 bytes do not fit (2 + 4) * 16: the second call produces them.
    w.send("detokenize 2 258 256\n");
    EXPECT_EQ(w.line(), "text 102\n");
    EXPECT_EQ(w.bytes(103), lm_models::long_token_text() + "hi\n");
    EXPECT_EQ(w.finish(), 0);
}

// A driving process that writes a request in parts, pausing between them,
// and reads the replies late: the worker serves it the same whether its
// pipes block or, as some runtimes hand them over, do not (POSIX; Windows
// pipes block). A read that finds no data yet is no end of input, and a full
// pipe no closed reader.
TEST_F(LmProgram, NonBlockingStreamsServeAsBlockingOnes) {
    std::string long_ids = "detokenize 1000";
    for (int i = 0; i < 1000; i++) long_ids += " 258";
    long_ids += "\n";
    std::string long_text;
    for (int i = 0; i < 1000; i++) long_text += lm_models::long_token_text();
    struct exchange {
        std::vector<std::string> parts;  // the request, sent in these parts
        std::string reply;
    };
    // The long reply comes last: a writer that also sent more while it did
    // not read would wait on the worker, which waits on it (Windows pipes
    // hold a few kB).
    const std::vector<exchange> exchanges = {
        {{"tokenize 11\nhello", " world\n"}, "ids 11 104 101 108 108 111 32 119 111 114 108 100\n"},
        {{"tokenize 2\n", "hi", "\n"}, "ids 1 256\n"},
        {{long_ids}, "text " + std::to_string(long_text.size()) + "\n" + long_text + "\n"},
    };
    std::string expected = expected_ready(vocab, true);
    for (const exchange& e : exchanges) expected += e.reply;

    // Blocking pipes: every part sent, the replies read late.
    {
        lm_pipe::worker w(PROGRAM, vocab_only());
        const std::string ready = w.line();
        for (const exchange& e : exchanges) {
            for (const std::string& part : e.parts) {
                // Nothing to read meanwhile: the worker waits for the part.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                w.send(part);
            }
        }
        // A slow reader: 100 kB of reply fill the pipe before it reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 0) << w.err();
        EXPECT_TRUE(ready + rest == expected) << (ready + rest).substr(0, 200) << "\n" << w.err();
    }
#ifdef __linux__
    // Non-blocking pipes, one request at a time: each part goes out once the
    // worker sleeps waiting for input, so that it has found none and must wait
    // for its pipe to be readable; the long reply is read only once the worker
    // sleeps with its one-page pipe full, waiting for it to be writable. A
    // wait for the wrong event never ends, and the guard ends the worker.
    worker_process::launch how;
    how.nonblocking = true;
    how.output_pipe_size = 4096;
    how.output_guard_ms = 60000;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    ASSERT_EQ(w.line(), expected_ready(vocab, true)) << w.err();
    for (const exchange& e : exchanges) {
        for (const std::string& part : e.parts) {
            ASSERT_TRUE(worker_process::wait_until([&] { return w.asleep_in_poll(); })) << w.err();
            w.send(part);
        }
        if (e.reply.size() > 4096) {
            ASSERT_TRUE(worker_process::wait_until([&] { return w.output_queued() > 0 && w.asleep_in_poll(); }))
                << w.err();
        }
        const std::string reply = w.bytes(e.reply.size());
        ASSERT_TRUE(reply == e.reply) << reply.substr(0, 200) << "\n" << w.err();
    }
    std::string rest;
    EXPECT_EQ(w.finish(&rest), 0) << w.err();
    EXPECT_EQ(rest, "");
#endif
}

#ifdef _WIN32
// A standard input in no-wait mode, as some drivers hand it over, fed a
// payload 7 bytes at a time with pauses: every byte received counts, and
// the next request is answered.
TEST_F(LmProgram, ANoWaitStandardInputKeepsEveryPayloadByte) {
    std::string payload;
    for (int i = 0; i < 3000; i++) payload += char('a' + i % 26);
    std::string expected;
    {
        lm_pipe::worker w(PROGRAM, vocab_only());
        w.line();
        w.send("tokenize 3000\n" + payload + "\n");
        expected = w.line();
        EXPECT_EQ(w.finish(), 0);
    }
    ASSERT_EQ(expected.compare(0, 4, "ids "), 0) << expected;
    worker_process::launch how;
    how.nowait_input = true;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    EXPECT_EQ(w.line(), expected_ready(vocab, true));
    w.send("tokenize 3000\n");
    for (size_t at = 0; at < payload.size(); at += 7) {
        w.send(payload.substr(at, 7));
        Sleep(3);
    }
    w.send("\ntokenize 2\nhi\n");
    EXPECT_EQ(w.line(), expected);
    EXPECT_EQ(w.line(), "ids 1 256\n");
    EXPECT_EQ(w.finish(), 0) << w.err();
}

// A standard input that is a pipe of the message kind, read in message mode,
// carrying a request of 8 KiB as one message: the worker reads it whole, as
// over a plain pipe, and answers the next one.
TEST_F(LmProgram, AMessageModeStandardInputKeepsALargeRequest) {
    std::string payload;
    for (int i = 0; i < 8192; i++) payload += char('a' + i % 26);
    const std::string request = "tokenize 8192\n" + payload + "\n";
    std::string expected;
    {
        lm_pipe::worker w(PROGRAM, vocab_only());
        w.line();
        w.send(request);
        expected = w.line();
        EXPECT_EQ(w.finish(), 0);
    }
    ASSERT_EQ(expected.compare(0, 4, "ids "), 0) << expected;
    worker_process::launch how;
    how.message_input = true;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    EXPECT_EQ(w.line(), expected_ready(vocab, true));
    w.send(request);
    w.send("tokenize 2\nhi\n");
    EXPECT_EQ(w.line(), expected);
    EXPECT_EQ(w.line(), "ids 1 256\n");
    EXPECT_EQ(w.finish(), 0) << w.err();
}

// An empty message on a message-mode standard input (the server end or the
// client end of the pipe, waiting or in no-wait mode) is no end of input:
// inside a payload, as a request's whole empty payload and between requests,
// the replies are those of the same bytes over a plain pipe.
TEST_F(LmProgram, AnEmptyMessageIsNoEndOfInput) {
    // The messages; "" is an empty one.
    const std::vector<std::string> messages = {"tokenize 10\nabc", "", "defghij\ntokenize 0\n", "", "\n", "",
                                               "tokenize 2\nhi\n", "", "tokenize 2\nhi\n"};
    std::string all;
    for (const std::string& m : messages) all += m;
    std::string expected;
    {
        lm_pipe::worker w(PROGRAM, vocab_only());
        w.line();
        w.send(all);
        EXPECT_EQ(w.finish(&expected), 0);
    }
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 4) << expected;
    for (const worker_process::message_input_kind& k : worker_process::message_input_kinds()) {
        SCOPED_TRACE(k.name);
        lm_pipe::worker w(PROGRAM, vocab_only(), k.how);
        EXPECT_EQ(w.line(), expected_ready(vocab, true));
        EXPECT_TRUE(w.send_messages(messages));
        std::string replies;
        for (int i = 0; i < 4; i++) replies += w.line();
        EXPECT_EQ(replies, expected);
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
}

// A standard output in no-wait mode on a 64-byte pipe, read by a driver that
// polls: a reply longer than the pipe goes through as the reader drains it.
TEST_F(LmProgram, ANoWaitStandardOutputTakesRepliesLongerThanItsPipe) {
    std::string request = "detokenize 60";
    for (int i = 0; i < 60; i++) request += " 104";
    worker_process::launch how;
    how.nowait_output = true;
    how.output_pipe_size = 64;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    EXPECT_EQ(w.line(), expected_ready(vocab, true));
    w.send(request + "\n");
    EXPECT_EQ(w.line(), "text 60\n");
    EXPECT_EQ(w.line(), std::string(60, 'h') + "\n");
    EXPECT_EQ(w.finish(), 0) << w.err();
}

// A model file another process holds open without sharing is named as
// such, not as a broken disk.
TEST_F(LmProgram, AHeldModelFileIsNamedAsHeld) {
    const std::string held = lm_pipe::temp_dir() + "/held.okto";
    ASSERT_TRUE(lm_models::vocab_file().save(held));
    HANDLE h = CreateFileW(host_process::widen(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    wchar_t wide[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_SHARING_VIOLATION, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide, 256, nullptr);
    while (n > 0 && (wide[n - 1] == L'\n' || wide[n - 1] == L'\r' || wide[n - 1] == L' ')) n--;
    char reason[1024];
    const int got = WideCharToMultiByte(CP_UTF8, 0, wide, int(n), reason, int(sizeof(reason)), nullptr, nullptr);
    ASSERT_GT(got, 0);
    lm_pipe::worker w(PROGRAM, {"--model", held, "--vocab-only"});
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    CloseHandle(h);
    EXPECT_EQ(out, "");
    EXPECT_NE(w.err().find("failed to open OKTO file '" + held + "' (" + std::string(reason, size_t(got)) + ")"),
              std::string::npos)
        << w.err();
}
#endif

// Started without a standard error, the worker gives it the null device:
// the reply stream holds protocol lines only, and the worker serves.
TEST_F(LmProgram, WithoutStandardErrorTheRepliesHoldProtocolLinesOnly) {
    worker_process::launch how;
    how.close_error = true;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    w.send("tokenize 2\nhi\n");
    std::string out;
    EXPECT_EQ(w.finish(&out), 0);
    EXPECT_EQ(out, expected_ready(vocab, true) + "ids 1 256\n");
}

#ifndef _WIN32
// A driving process that closed its end of the standard-error pipe, and
// SIGPIPE at its default: the diagnostics have nowhere to go and are
// dropped, and the worker serves on.
TEST_F(LmProgram, AClosedStandardErrorPipeIsNoReasonToStop) {
    worker_process::launch how;
    how.error_pipe_closed = true;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    w.send("tokenize 2\nhi\n");
    std::string out;
    EXPECT_EQ(w.finish(&out), 0);
    EXPECT_EQ(out, expected_ready(vocab, true) + "ids 1 256\n");
}

// A non-blocking standard error whose pipe others' output has filled, read
// late: the worker waits for room, and every line arrives, its FATAL line
// last.
TEST_F(LmProgram, AFullNonBlockingStandardErrorLosesNoLine) {
    worker_process::launch how;
    how.error_pipe_size = 4096;
    how.error_pipe_fill = 4096;
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    w.send("detokenize 1 x\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string err = w.error_output();
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_EQ(out, expected_ready(vocab, true));
    ASSERT_GE(err.size(), size_t(4096));
    EXPECT_EQ(err.substr(0, 4096), std::string(4096, 'o'));
    EXPECT_NE(err.find("[LM] requested: model=" + vocab + "\n", 4096), std::string::npos) << err.substr(4096);
    EXPECT_EQ(worker_process::last_line(err), "[LM] FATAL: token id is not a number: \"x\"\n") << err.substr(4096);
}

// Request and reply streams that fail: a read error (a folder as standard
// input) ends the requests as their end does, with a line naming it; a reply
// stream on a full disk names the disk's error, not a closed reader.
TEST_F(LmProgram, FailingStreamsAreNamed) {
    {
        worker_process::launch how;
        how.stdin_path = lm_pipe::temp_dir();
        lm_pipe::worker w(PROGRAM, vocab_only(), how);
        std::string out;
        EXPECT_EQ(w.finish(&out), 0);
        EXPECT_EQ(out, expected_ready(vocab, true));
        EXPECT_NE(w.err().find("[LM] cannot read the next request: " + std::string(strerror(EISDIR)) + "\n"),
                  std::string::npos)
            << w.err();
    }
    worker_process::launch how;
    how.stdout_path = "/dev/full";
    lm_pipe::worker w(PROGRAM, vocab_only(), how);
    EXPECT_EQ(w.finish(), 1);
    EXPECT_EQ(worker_process::last_line(w.err()),
              "[LM] FATAL: cannot write to the reply stream: " + std::string(strerror(ENOSPC)) + "\n");
}

// A read that fails inside a request: standard input is a terminal whose
// other side goes away (the read then fails with EIO) once the worker holds
// the request line and part of what follows it.
TEST_F(LmProgram, AReadErrorInsideARequestIsNamed) {
    struct row {
        std::string sent;
        std::string line;
    };
    const std::vector<row> rows = {
        {"tokenize 11\nhello", "[LM] FATAL: cannot read the 11 bytes to tokenize: "},
        {"tokenize 5\nhello", "[LM] FATAL: cannot read the 5 bytes to tokenize: "},  // the separator is missing
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 0\n1 2", "[LM] FATAL: cannot read the prompt line: "},
    };
    for (const row& r : rows) {
        const int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0) << strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string slave_path = ptsname(master);
        const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0) << strerror(errno);
        termios raw;
        ASSERT_EQ(tcgetattr(slave, &raw), 0);
        cfmakeraw(&raw);  // bytes as they come: no line editing, no echo
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);

        worker_process::launch how;
        how.stdin_path = slave_path;
        lm_pipe::worker w(PROGRAM, vocab_only(), how);
        EXPECT_EQ(w.line(), expected_ready(vocab, true));
        ASSERT_EQ(write(master, r.sent.data(), r.sent.size()), ssize_t(r.sent.size()));
        // The worker has taken every byte when the terminal holds none.
        for (int i = 0; i < 1000; i++) {
            int queued = 0;
            ASSERT_EQ(ioctl(slave, FIONREAD, &queued), 0);
            if (queued == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(master);
        std::string out;
        EXPECT_EQ(w.finish(&out), 1) << r.sent;
        EXPECT_EQ(out, "") << r.sent;
        EXPECT_EQ(worker_process::last_line(w.err()), r.line + std::string(strerror(EIO)) + "\n") << w.err();
        close(slave);
    }
}
#endif

// Each malformed request ends the worker with one FATAL line and no reply of its own.
TEST_F(LmProgram, MalformedRequests) {
    const std::string good_sample = "sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 0\n";
    struct row {
        std::string request;
        std::string reason;
        bool last = false;  // nothing follows the request
    };
    const std::vector<row> rows = {
        {"tokenize\n", "missing byte count"},
        {"tokenize x\n", "byte count is not a number: \"x\""},
        {"tokenize -1\n", "byte count is not a number: \"-1\""},
        {"tokenize 4194305\n", "byte count 4194305 is above the limit of 4194304"},
        {"tokenize 268435456\n", "byte count 268435456 is above the limit of 4194304"},
        {"detokenize\n", "missing id count"},
        {"detokenize 2 1\n", "missing token id"},
        {"detokenize 1 259\n", "token id 259 is outside the vocabulary of 259 tokens"},
        {"detokenize 1 -1\n", "token id -1 is outside the vocabulary of 259 tokens"},
        {"detokenize 1048577\n", "id count 1048577 is above the limit of 1048576"},
        {"detokenize 1 1.5\n", "token id is not a number: \"1.5\""},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - -\n", "missing draft_max"},
        {"sample 1 4 warm 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 0\n", "temperature is not a number: \"warm\""},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 1 300\n", "stop id 300 is outside the vocabulary"},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 250 260 -1 -1 - - 0 0\n", "allow range 250..260 would offer token 259"},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 10 9 -1 -1 - - 0 0\n", "allow range 10..9 holds no token"},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 300 400 - - 0 0\n", "deny range 300..400 would offer token 259"},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 0 258 - - 0 0\n", "the deny range leaves no token to sample"},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 \"unterminated - 0 0\n", "unterminated quoted pause path"},
        {good_sample, "missing prompt line", true},
        {good_sample + "p\n", "missing id count"},
        {good_sample + "p 0\n", "empty prompt"},
        {good_sample + "p 2 5 259\n", "prompt token 259 is outside the vocabulary"},
        {good_sample + "p 2 5\n", "missing prompt token"},
        {good_sample + "p 1 5\n", "sample needs a model context; the worker was started with --vocab-only"},
        // A NUL byte inside a word: no number, no file name, shown as \0.
        {"detokenize 1 65\0x\n"s, "token id is not a number: \"65\\0x\""},
        {"tokenize 3\0" "9\n"s, "byte count is not a number: \"3\\09\""},
        {"sample 1\0 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 0\n"s, "seed is not a number: \"1\\0\""},
        {"sample 1 4 1.0\0x 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 0\n"s, "temperature is not a number: \"1.0\\0x\""},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 1 7\0\n"s, "stop id is not a number: \"7\\0\""},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 flag\0x - 0 0\n"s, "pause path holds a NUL byte: \"flag\\0x\""},
        {"sample 1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 - \"a b\0\" 0 0\n"s, "halt path holds a NUL byte: \"a b\\0\""},
        {good_sample + "p 1 5\0" "1\n"s, "prompt token is not a number: \"5\\01\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.request);
        // A good request before the bad one is answered in full.
        const outcome o = run(vocab_only(), "tokenize 1\na\n" + r.request + (r.last ? "" : "tokenize 1\nb\n"));
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(after_ready(o.out), "ids 1 97\n");
        const std::string tail = o.err.substr(o.err.rfind("[LM] FATAL: ") == std::string::npos ? 0 : o.err.rfind("[LM] FATAL: "));
        EXPECT_EQ(tail.rfind("[LM] FATAL: ", 0), 0u) << o.err;
        EXPECT_NE(tail.find(r.reason), std::string::npos) << tail;
        EXPECT_EQ(tail.back(), '\n');
        EXPECT_EQ(tail.find('\n'), tail.size() - 1);
    }
}

}  // namespace

namespace {

std::string read_reference(const std::string& cases) {
    const std::string dir = lm_pipe::temp_dir();
    const std::string in = dir + "/generate_case.txt", out = dir + "/generate_ref.txt";
    FILE* f = fopen(in.c_str(), "w");
    fputs(cases.c_str(), f);
    fclose(f);
    EXPECT_EQ(host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/workers/lm/tests/generate_ref.py",
                                                     host_process::host_path(in), host_process::host_path(out)}),
              0);
    return lm_pipe::read_file(out);
}

class LmSample : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        model = lm_pipe::temp_dir() + "/dream.okto";
        ASSERT_TRUE(lm_models::vocab_file("dream", true).save(model));
    }
    static std::string model;
};
std::string LmSample::model;

std::string sample_line(const std::string& fields, const std::string& pause = "-", const std::string& halt = "-") {
    // fields: seed n T top_k top_p base last_n history_n allow_lo allow_hi deny_lo deny_hi n_stop stops...
    std::vector<std::string> w;
    std::string word;
    for (char c : fields + " ") {
        if (c == ' ') {
            if (!word.empty()) w.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    std::string line = "sample";
    for (size_t i = 0; i < 12; i++) line += " " + w[i];
    line += " " + pause + " " + halt + " 0";
    for (size_t i = 12; i < w.size(); i++) line += " " + w[i];
    return line + "\n";
}

// Generated tokens equal the NumPy reference of the sampler and its
// MT19937-64 draws over the logits the model computes.
TEST_F(LmSample, MatchesTheReference) {
    std::string long_prompt = "p 600";
    for (int i = 0; i < 600; i++) long_prompt += " " + std::to_string((i * 31) % 259);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"5489 20 0.8 0 0.9 1.3 8 3 -1 -1 -1 -1 0", "p 3 104 105 33"},
        {"7 30 1.5 0 1.0 1.0 0 0 97 122 -1 -1 1 257", "p 2 256 10"},      // allow range and a stop id
        {"11 25 1.0 5 0.95 0.8 16 100 -1 -1 0 200 0", "p 2 3 4"},         // deny range inside the vocabulary
        {"3 10 0 0 1.0 1.0 0 -3 -1 -1 -1 -1 0", "p 1 50"},                // temperature 0: the top entry
        {"9 10 1.0 0 0 1.0 0 0 -1 -1 -1 -1 0", "p 1 52"},                 // top_p 0: the first entry
        {"2 12 1.0 1 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 53"},               // top_k 1
        {"4 0 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 54"},                // nothing to produce
        {"1 5 0 0 1.0 1.0 0 0 1 1 -1 -1 1 2", "p 1 0"},                   // the stop id wins at once
        {"6 15 1.0 0 1.0 1.0 0 0 -1 -1 100 258 0", "p 1 7"},              // deny range to the end
        {"8 8 1.0 0 1.0 1.2 32 40 -1 -1 -1 -1 0", long_prompt},           // two prompt chunks
        {"12 20 1.0 0 1.0 3.0 8 2 -1 -1 -1 -1 0", "p 6 40 41 42 43 44 45"},  // the history holds two prompt tokens
        {"5489 20 0.8 0 0.9 1.3 8 3 -1 -1 -1 -1 0", "p 3 104 105 33"},    // the same request again
    };
    std::string cases = "n_vocab 259 embd 8\n", input;
    for (const auto& r : rows) {
        cases += r.first + "\n" + r.second + "\n";
        input += sample_line(r.first) + r.second + "\n";
    }
    const std::string expected = read_reference(cases);
    ASSERT_FALSE(expected.empty());

    lm_pipe::worker w(PROGRAM, {"--model", model, "--threads", "2"});
    EXPECT_EQ(w.line(), "ready 259 F32\n");
    w.send(input);
    std::string out;
    EXPECT_EQ(w.finish(&out), 0) << w.err();
    EXPECT_EQ(out, expected);
    // One stage line a request.
    const std::string err = w.err();
    size_t stages = 0;
    for (size_t p = err.find("[LM] stage: "); p != std::string::npos; p = err.find("[LM] stage: ", p + 1)) stages++;
    EXPECT_EQ(stages, rows.size());
    EXPECT_NE(err.find("[LM] stage: 0 tokens, prefill "), std::string::npos);
    EXPECT_NE(err.find("[LM] target context created: n_ctx=24576 "), std::string::npos);
    EXPECT_NE(err.find(" n_threads=2 n_threads_batch=2 pooling="), std::string::npos);
}

TEST_F(LmSample, FlagFiles) {
    const std::string dir = lm_pipe::temp_dir() + "/flag dir";
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    ASSERT_FALSE(made) << dir;
    const std::string pause = dir + "/pause", halt = dir + "/halt", absent = dir + "/absent";
    auto touch = [](const std::string& p) { fclose(fopen(p.c_str(), "w")); };
    touch(pause);
    touch(halt);
    // A backslash escapes the next character inside quotes (Windows names have them).
    auto quote = [](const std::string& p) {
        std::string q = "\"";
        for (char c : p) q += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
        return q + "\"";
    };
    const std::string quoted_pause = quote(pause), quoted_halt = quote(halt);
    const std::string quoted_absent = quote(absent);
    const std::string fields = "1 5 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0";
    lm_pipe::worker w(PROGRAM, {"--model", model});
    EXPECT_EQ(w.line(), "ready 259 F32\n");
    w.send(sample_line(fields, quoted_pause, quoted_halt) + "p 1 5\n");
    EXPECT_EQ(w.line(), "end paused\n");
    w.send(sample_line(fields, quoted_absent, quoted_halt) + "p 1 5\n");
    EXPECT_EQ(w.line(), "end halted\n");
    // A directory counts as present too; "-" names no file.
    w.send(sample_line(fields, "-", quote(dir)) + "p 1 5\n");
    EXPECT_EQ(w.line(), "end halted\n");
    w.send(sample_line(fields, quoted_absent, "-") + "p 1 5\n");
    for (int i = 0; i < 5; i++) EXPECT_EQ(w.line().rfind("tok ", 0), 0u);
    EXPECT_EQ(w.line(), "end length\n");
    EXPECT_EQ(w.finish(), 0);
    const std::string err = w.err();
    EXPECT_NE(err.find("[LM] stage: 0 tokens"), std::string::npos);
    // Started without --threads: the default count reaches the context.
    const size_t at = err.find("[LM] threads: ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string n = std::to_string(atoi(err.c_str() + at + 14));
    EXPECT_GE(std::stoi(n), 1);
    EXPECT_NE(err.find(" n_threads=" + n + " n_threads_batch=" + n + " pooling="), std::string::npos) << err;
}

#ifndef _WIN32
// A pause or halt file whose status cannot be read for a reason other than
// its absence counts as absent: the request runs on, with one line a request
// that names the path and the reason. (POSIX: a name too long and a link to
// itself fail the query for every account, root's included.)
TEST_F(LmSample, FlagFilesWhoseStatusCannotBeReadCountAsAbsentAndAreNamed) {
    const std::string dir = lm_pipe::temp_dir() + "/unreadable flags";
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    ASSERT_FALSE(made) << dir;
    const std::string too_long = dir + "/" + std::string(300, 'x');
    const std::string looped = dir + "/loop";
    std::filesystem::create_symlink(looped, looped, made);
    ASSERT_FALSE(made) << made.message();
    struct row {
        std::string pause, halt, line;
    };
    const row rows[] = {
        {too_long, "-", "[LM] cannot look at the pause file " + too_long + ": File name too long; it counts as absent\n"},
        {"-", looped,
         "[LM] cannot look at the halt file " + looped + ": Too many levels of symbolic links; it counts as absent\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        lm_pipe::worker w(PROGRAM, {"--model", model});
        ASSERT_EQ(w.line(), "ready 259 F32\n");
        // Two requests of three tokens: four looks each, one line each.
        for (int request = 0; request < 2; request++) {
            w.send(sample_line("1 3 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0", "\"" + r.pause + "\"", "\"" + r.halt + "\"") +
                   "p 1 5\n");
            for (int i = 0; i < 3; i++) EXPECT_EQ(w.line().rfind("tok ", 0), 0u);
            EXPECT_EQ(w.line(), "end length\n");
        }
        EXPECT_EQ(w.finish(), 0);
        const std::string err = w.err();
        const size_t first = err.find(r.line);
        ASSERT_NE(first, std::string::npos) << err;
        const size_t second = err.find(r.line, first + 1);
        ASSERT_NE(second, std::string::npos) << err;
        EXPECT_EQ(err.find(r.line, second + 1), std::string::npos) << err;
        EXPECT_EQ(err.find("[LM] cannot look at the", first + 1), second) << err;
    }
}
#endif

// Hostile requests and broken model files: a NaN or infinite weight, a top_k
// far above the vocabulary. (A penalty base that would overflow the logits is
// refused with the request.)
// Every picked token is a valid, allowed one, or the request ends with a
// FATAL line and exit code 1.
TEST_F(LmSample, NonFiniteLogitsAndHugeTopK) {
    const std::string nan_model = lm_pipe::temp_dir() + "/dream_nan.okto";
    const std::string inf_model = lm_pipe::temp_dir() + "/dream_inf.okto";
    ASSERT_TRUE(lm_models::vocab_file("dream", true, NAN).save(nan_model));
    ASSERT_TRUE(lm_models::vocab_file("dream", true, INFINITY).save(inf_model));
    struct row {
        const char* what;
        std::string model, fields, prompt;
        int32_t lo, hi;  // every token lies in [lo, hi]; lo < 0: the request fails
    };
    const std::vector<row> rows = {
        {"NaN logit of token 0", nan_model, "1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 8", -1, -1},
        {"NaN at top_k 1", nan_model, "1 4 1.0 1 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 8", -1, -1},
        {"NaN outside the allow range", nan_model, "1 4 1.0 0 1.0 1.0 0 0 1 5 -1 -1 0", "p 1 8", 1, 5},
        {"infinite weight", inf_model, "1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 16", -1, -1},
        {"top_k 2^31-1", model, "1 4 1.0 2147483647 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 3", 0, 258},
        {"top_k 2^31-1 in a deny range", model, "1 4 1.0 2147483647 1.0 1.0 0 0 -1 -1 10 258 0", "p 1 3", 0, 9},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        lm_pipe::worker w(PROGRAM, {"--model", r.model});
        EXPECT_EQ(w.line(), "ready 259 F32\n");
        w.send(sample_line(r.fields) + r.prompt + "\n");
        std::string out;
        const int code = w.finish(&out);
        const std::string err = w.err();
        if (r.lo < 0) {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(out, "");
            EXPECT_NE(err.find("[LM] FATAL: logits are not finite at position 0\n"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(code, 0) << err;
        std::istringstream lines(out);
        std::string word;
        int toks = 0;
        while (lines >> word) {
            if (word == "end") break;
            ASSERT_EQ(word, "tok");
            int32_t id = -1;
            std::string hex;
            lines >> id >> hex;
            EXPECT_GE(id, r.lo);
            EXPECT_LE(id, r.hi);
            toks++;
        }
        EXPECT_EQ(toks, 4) << out;
    }
}

std::string last_line(const std::string& text) {
    const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    return start == std::string::npos ? text : text.substr(start + 1);
}

std::string long_prompt(int n) {
    std::string p = "p " + std::to_string(n);
    for (int i = 0; i < n; i++) p += " " + std::to_string(i % 250 + 1);
    return p + "\n";
}

// After prompt chunks whose graphs outgrow the reservation, tearing the
// context down warns about the compute buffer. Whatever ends the worker, a
// request it cannot serve or a prompt past the full context, its FATAL line is
// the last line on standard error.
TEST_F(LmSample, TheFatalLineIsTheLastLine) {
    // A context of 64 asked for: batches of 64, a memory of 256 positions.
    const std::string with_memory = lm_pipe::temp_dir() + "/murel_weights_fatal.okto";
    ASSERT_TRUE(lm_models::vocab_file("murel", true).save(with_memory));
    const std::string warm = sample_line("1 0 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0") + long_prompt(40);
    struct row {
        const char* what;
        std::string request;
        std::string last;
    };
    const std::vector<row> rows = {
        {"full context", sample_line("1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0") + long_prompt(300),
         "[LM] FATAL: decode failed at token 232\n"},  // chunks of 64 after the 40 reused tokens
        {"sample line", "sample 1 4 warm 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\n",
         "[LM] FATAL: temperature is not a number: \"warm\"\n"},
        {"prompt line", sample_line("1 4 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0") + "p 1 9999\n",
         "[LM] FATAL: prompt token 9999 is outside the vocabulary of 259 tokens\n"},
        {"empty allow range", sample_line("1 4 1.0 0 1.0 1.0 0 0 9 8 -1 -1 0"),
         "[LM] FATAL: allow range 9..8 holds no token and no stop id is given\n"},
        {"tokenize", "tokenize 4194305\n", "[LM] FATAL: byte count 4194305 is above the limit of 4194304\n"},
        {"detokenize", "detokenize 1 259\n", "[LM] FATAL: token id 259 is outside the vocabulary of 259 tokens\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        lm_pipe::worker w(PROGRAM, {"--model", with_memory, "--context", "64"});
        ASSERT_EQ(w.line().rfind("ready ", 0), 0u) << w.err();
        w.send(warm);
        ASSERT_EQ(w.line(), "end length\n") << w.err();
        w.send(r.request);
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        const std::string err = w.err();
        EXPECT_EQ(last_line(err), r.last) << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    }
    // A worker that ends with its input shows the warning the fatal ends hide.
    lm_pipe::worker w(PROGRAM, {"--model", with_memory, "--context", "64"});
    w.line();
    w.send(warm);
    EXPECT_EQ(w.line(), "end length\n");
    EXPECT_EQ(w.finish(), 0);
    const std::string err = w.err();
    EXPECT_NE(err.find("does not match expectation"), std::string::npos) << err.substr(err.size() > 1500 ? err.size() - 1500 : 0);
}

// Ranges the sampler serves, inverted or running past the vocabulary: the
// tokens stay inside what the ranges offer, and the worker serves the next
// request.
TEST_F(LmSample, InvertedAndOverhangingRangesAreServed) {
    struct row {
        const char* what;
        std::string fields;
        int32_t lo, hi;        // every token lies in [lo, hi]
        std::string end_line;  // empty: "end length" after 4 tokens
    };
    const std::vector<row> rows = {
        {"allow 10..9 with stop 5", "1 4 1.0 0 1.0 1.0 0 0 10 9 -1 -1 1 5", 5, 5, "end stop 5\n"},
        {"allow 7000..-3 with stop 5", "1 4 1.0 0 1.0 1.0 0 0 7000 -3 -1 -1 1 5", 5, 5, "end stop 5\n"},
        {"deny 5..400", "1 4 1.0 0 1.0 1.0 0 0 -1 -1 5 400 0", 0, 4, ""},
        {"deny 250..2^31-1", "1 4 1.0 0 1.0 1.0 0 0 -1 -1 250 2147483647 0", 0, 249, ""},
        {"deny 200..100", "1 4 1.0 0 1.0 1.0 0 0 -1 -1 200 100 0", 0, 258, ""},
        {"deny 259..258", "1 4 1.0 0 1.0 1.0 0 0 -1 -1 259 258 0", 0, 258, ""},
        {"deny 3..-1, top_k 2", "1 4 1.0 2 1.0 1.0 0 0 -1 -1 3 -1 0", 0, 258, ""},
    };
    lm_pipe::worker w(PROGRAM, {"--model", model});
    ASSERT_EQ(w.line(), "ready 259 F32\n");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        w.send(sample_line(r.fields) + "p 1 3\n");
        int toks = 0;
        for (;;) {
            const std::string line = w.line();
            ASSERT_FALSE(line.empty()) << w.err();
            if (line.rfind("end ", 0) == 0) {
                EXPECT_EQ(line, r.end_line.empty() ? std::string("end length\n") : r.end_line);
                break;
            }
            ASSERT_EQ(line.rfind("tok ", 0), 0u) << line;
            const int32_t id = std::stoi(line.substr(4));
            EXPECT_GE(id, r.lo);
            EXPECT_LE(id, r.hi);
            toks++;
        }
        EXPECT_EQ(toks, r.end_line.empty() ? 4 : 0);
    }
    EXPECT_EQ(w.finish(), 0) << w.err();
}

// Pearson's p-value of the counts against weights proportional to `weight`
// (0: never drawn), through SciPy.
double chi_square_p(const std::vector<double>& weight, const std::vector<int>& counts, const std::string& name) {
    const std::string path = lm_pipe::temp_dir() + "/" + name + ".txt";
    FILE* f = fopen(path.c_str(), "w");
    for (size_t i = 0; i < weight.size(); i++) fprintf(f, "%.17g %d\n", weight[i], counts[i]);
    fclose(f);
    std::string out;
    EXPECT_EQ(host_process::run("/usr/bin/python3",
                                {VELOTUNE_SOURCE_DIR "/workers/lm/tests/chi_square.py", host_process::host_path(path)},
                                &out),
              0);
    return atof(out.c_str());
}

// The first token after one prompt token, drawn at temperature 1 under a deny
// range: every token outside the range, or every token when the range is
// inverted (it holds none), weighted by exp of its logit, each once. An
// inverted range used to offer the ids between its ends twice, at twice their
// weight. The counts are tested per id and pooled into those ids and the rest.
TEST_F(LmSample, DrawsUnderADenyRangeFollowTheSoftmaxOfWhatItLeaves) {
    struct row {
        int32_t lo, hi;
    };
    const row rows[] = {{200, 100}, {259, 5}, {3, -1}, {5, 2147483647}, {100, 200}};
    constexpr int n_draws = 4000, chunk = 200;
    const int32_t prompt = 3;
    const std::vector<float> logits = lm_models::logits_after(prompt);
    lm_pipe::worker w(PROGRAM, {"--model", model, "--threads", "2"});
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.lo) + ".." + std::to_string(r.hi));
        std::vector<int> counts(lm_models::N_VOCAB, 0);
        for (int done = 0; done < n_draws; done += chunk) {
            std::string batch;
            for (int i = 0; i < chunk; i++) {
                batch += sample_line(std::to_string(7000 + done + i) + " 1 1.0 0 1.0 1.0 0 0 -1 -1 " +
                                     std::to_string(r.lo) + " " + std::to_string(r.hi) + " 0") +
                         "p 1 " + std::to_string(prompt) + "\n";
            }
            w.send(batch);
            for (int i = 0; i < chunk; i++) {
                const std::string tok = w.line();
                ASSERT_EQ(tok.rfind("tok ", 0), 0u) << tok << w.err();
                const int32_t id = std::stoi(tok.substr(4));
                ASSERT_GE(id, 0);
                ASSERT_LT(id, lm_models::N_VOCAB);
                counts[size_t(id)]++;
                ASSERT_EQ(w.line(), "end length\n");
            }
        }
        const bool inverted = r.lo > r.hi;
        std::vector<double> weight(lm_models::N_VOCAB), left_weight;
        std::vector<int> left_counts;
        for (int32_t v = 0; v < lm_models::N_VOCAB; v++) {
            const bool denied = !inverted && v >= r.lo && v <= r.hi;
            weight[size_t(v)] = denied ? 0.0 : std::exp(double(logits[size_t(v)]) - 2.0);
            if (denied) {
                EXPECT_EQ(counts[size_t(v)], 0) << v;
                continue;
            }
            left_weight.push_back(weight[size_t(v)]);
            left_counts.push_back(counts[size_t(v)]);
        }
        EXPECT_GE(chi_square_p(left_weight, left_counts, "deny_ids"), 1e-3);
        if (!inverted) continue;
        // The ids strictly between the ends, pooled against the rest.
        std::vector<double> pooled_weight(2, 0.0);
        std::vector<int> pooled(2, 0);
        for (int32_t v = 0; v < lm_models::N_VOCAB; v++) {
            const size_t cell = v > r.hi && v < r.lo ? 0 : 1;
            pooled_weight[cell] += weight[size_t(v)];
            pooled[cell] += counts[size_t(v)];
        }
        EXPECT_GE(chi_square_p(pooled_weight, pooled, "deny_pooled"), 1e-3) << pooled[0] << " of " << n_draws;
    }
    EXPECT_EQ(w.finish(), 0) << w.err();
}

// More compute threads than the machine can run are refused at start-up.
TEST_F(LmProgram, ThreadCountAboveTheMachine) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    for (const std::string& n : {std::to_string(4 * hw + 1), std::string("70000"), std::string("2147483647")}) {
        SCOPED_TRACE(n);
        const outcome o = run({"--model", vocab, "--vocab-only", "--threads", n}, "tokenize 1\na\n");
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("[LM] FATAL: --threads " + n + " is more than this machine can run (at most " +
                             std::to_string(4 * hw) + ")\n"),
                  std::string::npos)
            << o.err;
    }
    const outcome o = run({"--model", vocab, "--vocab-only", "--threads", std::to_string(4 * hw)}, "tokenize 1\na\n");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(after_ready(o.out), "ids 1 97\n");
}

// A penalty base above 1 multiplies a negative logit at every repetition:
// with one allowed token it reaches -inf after some tokens. That is said as
// such, naming the penalty and the range; the logits are finite.
TEST_F(LmSample, APenaltyThatMasksEveryAllowedTokenIsNamed) {
    int32_t v = 0;
    while (lm_models::logits_after(v)[size_t(v)] >= 0) v++;
    const double logit = lm_models::logits_after(v)[size_t(v)];
    // Each token before the failing one repeats v once more.
    int32_t position = 1;
    while (!std::isinf(static_cast<float>(logit * std::pow(4.0, position)))) position++;
    const std::string id = std::to_string(v);
    lm_pipe::worker w(PROGRAM, {"--model", model});
    EXPECT_EQ(w.line(), "ready 259 F32\n");
    w.send(sample_line("0 200 0.9 0 1 4 300 0 " + id + " " + id + " -1 -1 0") + "p 1 " + id + "\n");
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    char tok[32];
    snprintf(tok, sizeof(tok), "tok %d %02x\n", v, unsigned(v));  // the piece of a byte token is its byte
    std::string toks;
    for (int i = 0; i < position; i++) toks += tok;
    EXPECT_EQ(out, toks);
    EXPECT_EQ(last_line(w.err()), "[LM] FATAL: every allowed token was penalised to -inf at position " +
                                      std::to_string(position) + " (penalty_base 4 over the last 300 tokens, allow range " +
                                      id + ".." + id + ")\n")
        << w.err();
}

// A context below 512 positions clamps its batch: prompts go in chunks of
// that size. One the memory cannot take fails the evaluation with one FATAL
// line (the index of the failed chunk's first token) and exit code 1.
TEST_F(LmSample, ShortContextChunksAndDecodeFailure) {
    const std::string with_memory = lm_pipe::temp_dir() + "/murel_weights.okto";
    ASSERT_TRUE(lm_models::vocab_file("murel", true).save(with_memory));
    auto prompt = [](int n) {
        std::string p = "p " + std::to_string(n);
        for (int i = 0; i < n; i++) p += " " + std::to_string(i % 250 + 1);
        return p + "\n";
    };
    {
        lm_pipe::worker w(PROGRAM, {"--model", with_memory, "--context", "7"});
        EXPECT_EQ(w.line().rfind("ready ", 0), 0u);
        w.send(sample_line("1 2 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0") + prompt(40));
        EXPECT_EQ(w.line().rfind("tok ", 0), 0u);
        EXPECT_EQ(w.line().rfind("tok ", 0), 0u);
        EXPECT_EQ(w.line(), "end length\n");
        EXPECT_EQ(w.finish(), 0) << w.err();
    }
    lm_pipe::worker w(PROGRAM, {"--model", with_memory, "--context", "8"});
    w.line();
    w.send(sample_line("1 3 1.0 0 1.0 1.0 0 0 -1 -1 -1 -1 0") + prompt(5000));
    std::string out;
    EXPECT_EQ(w.finish(&out), 1);
    EXPECT_EQ(out, "");
    const std::string err = w.err();
    const size_t at = err.rfind("[LM] FATAL: decode failed at token ");
    ASSERT_NE(at, std::string::npos) << err;
    const std::string tail = err.substr(at + 35);
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_EQ(tail.find('\n'), tail.size() - 1);
    EXPECT_EQ(std::stoi(tail) % 8, 0) << tail;
    EXPECT_GT(std::stoi(tail), 0) << tail;
}

}  // namespace

// A LoRA adapter over the stand-in's output head is applied; one made for
// another architecture is refused.
TEST_F(LmProgram, LoraAdapter) {
    auto adapter = [](const std::string& arch) {
        okto_writer::file f;
        f.set("general.type", "adapter").set("general.architecture", arch).set("adapter.type", "lora");
        f.set("adapter.lora.alpha", 2.0f);
        const int64_t rank = 2;
        f.tensor("output.weight.lora_a", OVRA_TYPE_F32, {lm_models::N_EMBD, rank},
                 std::vector<float>(size_t(lm_models::N_EMBD * rank), 0.125f));
        f.tensor("output.weight.lora_b", OVRA_TYPE_F32, {rank, int64_t(lm_models::N_VOCAB)},
                 std::vector<float>(size_t(rank * lm_models::N_VOCAB), 0.25f));
        return f;
    };
    const std::string good = save(adapter("murel"), "lora_murel.okto");
    const std::string other = save(adapter("qwen2"), "lora_qwen2.okto");
    outcome o = run({"--model", weights_murel, "--lora", good}, "tokenize 1\na\n");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1), expected_ready(weights_murel, false, " lora-loaded"));
    o = run({"--model", weights_murel, "--lora", other});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("[LM] FATAL: cannot apply the LoRA adapter\n"), std::string::npos) << o.err;
}

// The example-model tool has no options before its output name: a first word
// that begins with "-" (--help, say) is refused, and no file takes its name.
TEST(LmExampleTool, RefusesAnOutputNameBeginningWithADash) {
    const std::filesystem::path dir = std::filesystem::path(lm_pipe::temp_dir()) / "dash_names";
    std::filesystem::create_directories(dir);
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir);  // the tool writes names relative to where it runs
    for (const char* name : {"--help", "-x.okto"}) {
        lm_pipe::worker w(VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm-example-model", {name});
        EXPECT_EQ(w.finish(), 2) << name;
        EXPECT_NE(w.err().find(std::string("refusing to write ") + name + ": an output name may not begin with '-'"),
                  std::string::npos)
            << w.err();
    }
    std::filesystem::current_path(was);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

#ifndef _WIN32
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LM_SANITIZED 1
#endif
#endif

// POSIX only (RLIMIT_AS; a Windows process has no address-space limit to
// start under). From too little memory to start at all to enough for a
// sample: every start and every request ends with the ready line and a reply
// or with a tagged line and exit code 1.
TEST(LmProgramLimits, TooLittleMemoryAtStartEndsWithATaggedLine) {
#ifdef LM_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
#endif
    const std::string model = lm_pipe::temp_dir() + "/sweep_lm.okto";
    ASSERT_TRUE(example_lm::make(example_lm::small_shape()).save(model));
    address_space_sweep::worker_runs w;
    w.program = REAL_PROGRAM;
    w.probe_args = {"--model", model, "--expect-ortho-eps", "x"};
    w.probe_message = "[LM] FATAL: the value of --expect-ortho-eps is not a number\n";
    w.args = {"--model", model, "--threads", "4"};
    // Eight tokens drawn after a two-token prompt: the context's graphs run.
    w.request = "sample 1 8 0 0 1.0 1.0 0 0 -1 -1 -1 -1 - - 0 0\np 2 7 9\n";
    w.reply = "tok ";
    w.tags = {"[LM]"};
    w.err_path = [] {
        static int n = 0;
        return lm_pipe::temp_dir() + "/sweep_stderr_" + std::to_string(n++) + ".txt";
    };
    address_space_sweep::sweep(w, 64);
}

// POSIX only, as above. Just past the least address space in which the
// worker gets ready, a request whose buffers do not fit ends it with a line
// that names the shortage.
TEST(LmProgramLimits, ARequestWithoutMemoryEndsWithTheOutOfMemoryLine) {
#ifdef LM_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limits allow";
#endif
    const std::string model = lm_pipe::temp_dir() + "/short_lm.okto";
    ASSERT_TRUE(example_lm::make(example_lm::small_shape()).save(model));
    address_space_sweep::worker_runs w;
    w.program = REAL_PROGRAM;
    w.args = {"--model", model, "--threads", "1"};
    w.tags = {"[LM]"};
    w.err_path = [] {
        static int n = 0;
        return lm_pipe::temp_dir() + "/short_stderr_" + std::to_string(n++) + ".txt";
    };
    const size_t big = size_t(16) << 30;
    ASSERT_TRUE(address_space_sweep::ready(address_space_sweep::run(w, w.args, big, "")));
    const size_t least = address_space_sweep::least(0, big, [&](size_t limit) {
        return address_space_sweep::ready(address_space_sweep::run(w, w.args, limit, ""));
    });
    // 4 MiB of text to tokenize: its buffers take more than 4 MiB on top.
    const size_t n = size_t(4) << 20;
    const std::string request = "tokenize " + std::to_string(n) + "\n" + std::string(n, 'a') + "\n";
    // A megabyte over the least, for the few pages a start takes more or less from run to run.
    const address_space_sweep::run_result r = address_space_sweep::run(w, w.args, least + (size_t(1) << 20), request);
    ASSERT_EQ(r.first_line.compare(0, 6, "ready "), 0) << r.err;
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.rest, "");
    EXPECT_EQ(worker_process::last_line(r.err), "[LM] FATAL: out of memory while serving a request\n") << r.err;
}
#endif
