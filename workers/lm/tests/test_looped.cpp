// The worker on a real looped hybrid model: generated tokens equal the NumPy
// sampler reference over the logits the inference library computes from an
// empty memory along the worker's own tokens, so prompt reuse, the recurrent
// state carried across decodes and the logit window all have to agree with a
// fresh evaluation. And the ends of a worker whose model file shrinks under
// its mapping or whose replies cannot be written.
#include "lm_models.h"
#include "host-process.h"
#include "lm_pipe.h"
#include "qwen35_test_util.h"

#include "murel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const PROGRAM = VELOTUNE_BINARY_DIR "/workers/lm/velotune-lm";

std::string looped_model() {
    hybridtest::hybrid_shape s;
    s.n_vocab = lm_models::N_VOCAB;
    s.n_ctx = 256;
    okto_writer::file f = hybridtest::hybrid_file(s, {"tokenizer.ovra.model"});
    lm_models::add_vocab(f);
    const std::string path = lm_pipe::temp_dir() + "/looped.okto";
    EXPECT_TRUE(f.save(path));
    return path;
}

// The looped model with one tensor stored as another type (zero bytes), or
// with another rope dimension count.
std::string mutated_model(const std::string& name, const std::string& tensor, ovra_type type,
                          uint32_t rope_dims = 0) {
    hybridtest::hybrid_shape s;
    s.n_vocab = lm_models::N_VOCAB;
    s.n_ctx = 256;
    std::set<std::string> drop = {"tokenizer.ovra.model"};
    if (rope_dims) drop.insert("qwen35.rope.dimension_count");
    okto_writer::file f = hybridtest::hybrid_file(s, drop);
    lm_models::add_vocab(f);
    if (rope_dims) f.set("qwen35.rope.dimension_count", rope_dims);
    bool found = tensor.empty();
    for (okto_writer::tensor_desc& d : f.tensors()) {
        if (d.name != tensor) continue;
        d.type = type;
        d.data.assign(okto_writer::tensor_nbytes(type, d.ne), 0);
        found = true;
    }
    EXPECT_TRUE(found) << tensor;
    const std::string path = lm_pipe::temp_dir() + "/" + name + ".okto";
    EXPECT_TRUE(f.save(path));
    return path;
}

std::vector<int32_t> ids_of(const std::string& words) {
    std::istringstream in(words);
    std::string skip;
    size_t n = 0;
    in >> skip >> n;
    std::vector<int32_t> ids(n);
    for (int32_t& id : ids) in >> id;
    return ids;
}

// Logits rows from a fresh memory: after the prompt, then after each of `produced`.
std::vector<std::vector<float>> library_rows(murel_context* ctx, int32_t n_vocab, const std::vector<int32_t>& prompt,
                                             const std::vector<int32_t>& produced) {
    murel_memory_clear(murel_get_memory(ctx), true);
    std::vector<std::vector<float>> rows;
    std::vector<int32_t> tokens = prompt;
    size_t done = 0;
    for (size_t step = 0; step <= produced.size(); step++) {
        murel_batch b = {};
        b.n_tokens = int32_t(tokens.size() - done);
        b.token = tokens.data() + done;
        EXPECT_EQ(murel_decode(ctx, b), 0);
        const float* row = murel_get_logits_ith(ctx, -1);
        if (row == nullptr) break;
        rows.emplace_back(row, row + n_vocab);
        done = tokens.size();
        if (step < produced.size()) tokens.push_back(produced[step]);
    }
    return rows;
}

TEST(LmLooped, SamplesMatchTheReferenceOverLibraryLogits) {
    const std::string model = looped_model();
    // fields: seed n T top_k top_p base last_n history_n allow_lo allow_hi deny_lo deny_hi n_stop stops...
    std::vector<std::pair<std::string, std::string>> rows = {
        {"5489 12 0.8 0 0.9 1.3 8 3 -1 -1 -1 -1 0", "p 3 104 105 33"},
        {"7 10 1.5 0 1.0 1.0 0 0 97 122 -1 -1 1 257", "p 2 256 10"},     // allow range and a stop id
        {"11 8 1.0 5 0.95 0.8 16 100 -1 -1 0 200 0", "p 4 256 10 3 4"},  // partial prefix: re-evaluated
        {"3 6 0 0 1.0 1.0 0 0 -1 -1 -1 -1 0", "p 1 50"},                // temperature 0: the top entry
        {"9 8 1.0 0 1.0 1.1 8 8 -1 -1 -1 -1 0", ""},                    // extends the previous prompt and output
    };
    lm_pipe::worker w(PROGRAM, {"--model", model, "--threads", "2", "--context", "256"});
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    std::string out;
    std::vector<std::vector<int32_t>> produced(rows.size());
    for (size_t r = 0; r < rows.size(); r++) {
        if (rows[r].second.empty()) {
            std::vector<int32_t> ids = ids_of(rows[r - 1].second);
            ids.insert(ids.end(), produced[r - 1].begin(), produced[r - 1].end());
            ids.push_back(7);
            rows[r].second = "p " + std::to_string(ids.size());
            for (int32_t id : ids) rows[r].second += " " + std::to_string(id);
        }
        std::istringstream in(rows[r].first);
        std::vector<std::string> f;
        for (std::string x; in >> x;) f.push_back(x);
        std::string line = "sample";
        for (size_t i = 0; i < 12; i++) line += " " + f[i];
        line += " - - 0";
        for (size_t i = 12; i < f.size(); i++) line += " " + f[i];
        w.send(line + "\n" + rows[r].second + "\n");
        for (;;) {
            const std::string reply = w.line();
            ASSERT_FALSE(reply.empty()) << w.err();
            out += reply;
            if (reply.rfind("tok ", 0) == 0) produced[r].push_back(std::stoi(reply.substr(4)));
            if (reply.rfind("end", 0) == 0) break;
        }
    }
    ASSERT_EQ(w.finish(), 0) << w.err();

    murel_log_set([](ovra_log_level, const char*, void*) {}, nullptr);
    murel_model* m = murel_model_load_from_file(model.c_str(), murel_model_default_params());
    ASSERT_NE(m, nullptr);
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 256;
    cp.n_threads = cp.n_threads_batch = 2;
    murel_context* ctx = murel_init_from_model(m, cp);
    ASSERT_NE(ctx, nullptr);
    std::string cases = "n_vocab " + std::to_string(lm_models::N_VOCAB) + "\n";
    char num[32];
    for (size_t r = 0; r < rows.size(); r++) {
        const auto lib = library_rows(ctx, lm_models::N_VOCAB, ids_of(rows[r].second), produced[r]);
        cases += rows[r].first + "\n" + rows[r].second + "\nrows " + std::to_string(lib.size()) + "\n";
        for (const auto& row : lib) {
            for (float v : row) {
                snprintf(num, sizeof(num), "%.9g ", v);
                cases += num;
            }
            cases += "\n";
        }
    }
    murel_context_free(ctx);
    murel_model_free(m);
    murel_log_set(nullptr, nullptr);

    const std::string dir = lm_pipe::temp_dir();
    const std::string in_path = dir + "/looped_case.txt", out_path = dir + "/looped_ref.txt";
    FILE* f = fopen(in_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(cases.c_str(), f);
    fclose(f);
    ASSERT_EQ(host_process::run("/usr/bin/python3", {VELOTUNE_SOURCE_DIR "/workers/lm/tests/looped_ref.py",
                                                     host_process::host_path(in_path),
                                                     host_process::host_path(out_path)}),
              0);
    EXPECT_EQ(out, lm_pipe::read_file(out_path));
    for (size_t r = 0; r < rows.size(); r++) EXPECT_FALSE(produced[r].empty()) << r;
}

}  // namespace

namespace {

// Tensors of types no kernel reads, and a rotation of odd width: the worker
// names what it refuses and ends before its ready line instead of aborting at
// the first decode.
TEST(LmLooped, ModelFilesNoKernelRunsAreRefusedBeforeReady) {
    struct refusal {
        const char* tensor;
        ovra_type type;
        uint32_t rope_dims;
        const char* message;  // a part of what standard error says
    };
    const refusal cases[] = {
        {"blk.0.attn_qkv.weight", OVRA_TYPE_I8, 0, "blk.0.attn_qkv.weight"},
        {"blk.0.attn_qkv.weight", OVRA_TYPE_I32, 0, "blk.0.attn_qkv.weight"},
        {"blk.1.attn_q.weight", OVRA_TYPE_F64, 0, "blk.1.attn_q.weight"},
        {"blk.0.attn_norm.weight", OVRA_TYPE_F16, 0, "blk.0.attn_norm.weight"},
        {"blk.1.attn_q_norm.weight", OVRA_TYPE_I8, 0, "blk.1.attn_q_norm.weight"},
        {"output_norm.weight", OVRA_TYPE_BF16, 0, "output_norm.weight"},
        {"blk.0.ssm_norm.weight", OVRA_TYPE_I64, 0, "blk.0.ssm_norm.weight"},
        {"blk.0.ssm_dt.bias", OVRA_TYPE_I32, 0, "blk.0.ssm_dt.bias"},
        {"blk.0.ssm_conv1d.weight", OVRA_TYPE_F16, 0, "blk.0.ssm_conv1d.weight"},
        {"loop.scale", OVRA_TYPE_F16, 0, "no backend runs operator MUL of tensor "},  // at context creation
        {"loop.projection", OVRA_TYPE_I8, 0, "loop.projection"},
        {"loop.decay", OVRA_TYPE_I32, 0, "loop.decay"},
        {"", OVRA_TYPE_F32, 7, "invalid rope dimension count 7"},
    };
    int i = 0;
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.tensor) + " as " + ovra_type_name(c.type));
        const std::string model = mutated_model("mutated" + std::to_string(i++), c.tensor, c.type, c.rope_dims);
        lm_pipe::worker w(PROGRAM, {"--model", model, "--threads", "2", "--context", "256", "--gpu-layers", "0"});
        w.send("sample 1 4 0 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\np 2 104 105\n");
        std::string rest;
        EXPECT_EQ(w.finish(&rest), 1);
        EXPECT_EQ(rest, "");  // no ready line
        const std::string err = w.err();
        EXPECT_NE(err.find("[LM] FATAL: cannot "), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace

namespace {

// On the CPU the model's F32 weights are not copied at load: every evaluation
// reads them from the file's mapping (weights on a GPU, or repacked into
// buffers of their own, would not feel the change, hence --gpu-layers 0). A
// file cut short under the mapping ends the worker at its next evaluation with
// the tagged line, where it used to die of a bus error without a word; Windows
// refuses to shrink the mapped file and the worker goes on serving.
TEST(LmLooped, AModelFileCutShortUnderItsMappingEndsTheWorkerWithATaggedLine) {
    hybridtest::hybrid_shape s;
    s.n_vocab = lm_models::N_VOCAB;
    s.n_ctx = 256;
    okto_writer::file f = hybridtest::hybrid_file(s, {"tokenizer.ovra.model"});
    lm_models::add_vocab(f);
    const std::string model = lm_pipe::temp_dir() + "/shrinking.okto";
    ASSERT_TRUE(f.save(model));
    const uintmax_t size = std::filesystem::file_size(model);

    lm_pipe::worker w(PROGRAM, {"--model", model, "--threads", "2", "--context", "256", "--gpu-layers", "0"});
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    std::error_code ec;
    std::filesystem::resize_file(model, 0, ec);
    w.send("sample 1 4 0 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\np 2 104 105\n");
    std::string rest;
#ifdef _WIN32
    EXPECT_TRUE(ec) << "a mapped file was shrunk";
    EXPECT_EQ(std::filesystem::file_size(model), size);
    for (int i = 0; i < 4; i++) EXPECT_EQ(w.line().rfind("tok ", 0), 0u) << w.err();
    EXPECT_EQ(w.line(), "end length\n") << w.err();
    EXPECT_EQ(w.finish(&rest), 0) << w.err();
#else
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_NE(size, 0u);
    EXPECT_EQ(w.finish(&rest), 1) << w.err();
    EXPECT_EQ(worker_process::last_line(w.err()), "[LM] FATAL: the model file " + model + " changed on disk while in use\n")
        << w.err();
#endif
    EXPECT_EQ(rest, "");
}

// With SIGPIPE ignored (as Windows has none), a driving process that closes
// its end of the replies used to leave an endless sample generating into
// nothing until the context was full; the first token line that cannot be
// written ends the worker. The stage line, printed when a request has run to
// its end, never comes.
TEST(LmLooped, AClosedReplyStreamEndsTheWorkerAtTheFirstToken) {
    lm_pipe::worker w(PROGRAM, {"--model", looped_model(), "--threads", "2", "--context", "256", "--gpu-layers", "0"},
                      {}, true);
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    w.close_output();
    w.send("sample 1 100000 1.0 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\np 2 104 105\n");
    w.send("sample 2 100000 1.0 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\np 2 104 105\n");
    EXPECT_EQ(w.finish(), 1) << w.err();
    const std::string err = w.err();
    EXPECT_EQ(worker_process::last_line(err), "[LM] FATAL: the reply stream is closed\n") << err;
    EXPECT_EQ(err.find("[LM] stage:"), std::string::npos) << err;
    EXPECT_EQ(err.find("decode failed"), std::string::npos) << err;
}

#ifndef _WIN32
// POSIX only: a file-size limit (ulimit -f), which Windows does not have.
// The worker's diagnostics go to a file here, which its start-up lines fill
// past the limit: that used to end it by SIGXFSZ without a ready line. The
// lines past the limit are lost, and the requests are served.
TEST(LmLooped, AFileSizeLimitOnItsDiagnosticsDoesNotEndTheWorker) {
    const long long limit = 256;
    lm_pipe::worker w(PROGRAM, {"--model", looped_model(), "--threads", "2", "--context", "256", "--gpu-layers", "0"},
                      {}, false, limit);
    ASSERT_EQ(w.line(), "ready 259 F32\n") << w.err();
    w.send("sample 1 3 0 0 1 1 0 0 -1 -1 -1 -1 - - 0 0\np 2 104 105\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(w.line().rfind("tok ", 0), 0u) << w.err();
    EXPECT_EQ(w.line(), "end length\n") << w.err();
    EXPECT_EQ(w.finish(), 0) << w.err();
    EXPECT_EQ(w.err().size(), size_t(limit));  // more was written than the limit keeps
}
#endif

}  // namespace
