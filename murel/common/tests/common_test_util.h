// Fixtures of the common library's tests: a scratch folder, a capture of the
// common logger through its log file, and tiny qwen2 model files with a
// byte-level vocabulary written with the okto test writer.
#pragma once

#include "common-fs.h"
#include "common-log.h"
#include "okto-writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace commontest {

// A folder of its own for each object, even two of one tag alive at once: on
// Windows a folder whose file is still open (a log file the common logger
// holds) cannot be removed to make a fresh one, and a folder deeper than the
// standard library's Windows build can list stays behind, under a name a
// later process of the same id does not take.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag) {
        static std::atomic<int> made{0};
        path_ = std::string(VELOTUNE_BINARY_DIR) + "/test-scratch/common-" + tag + "-" + std::to_string(getpid()) +
                "-" + std::to_string(made++) + "-" + std::to_string(std::random_device{}() % 1000000);
        // VELOTUNE_TEST_SCRATCH_UTF8 set: the name holds Latin, Greek and CJK
        // letters, so that a path the libraries take in the system's code
        // page rather than as UTF-8 names another file and the test shows it.
        if (getenv("VELOTUNE_TEST_SCRATCH_UTF8")) path_ += u8"-é-λόγος-中文";
        std::error_code ec;
        std::filesystem::remove_all(fs_path_from_utf8(path_), ec);
        std::filesystem::create_directories(fs_path_from_utf8(path_));
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(fs_path_from_utf8(path_), ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Everything the common logger writes while it lives, at the given threshold.
class log_capture {
public:
    explicit log_capture(int verbosity = 3) : dir_("log"), saved_(common_log_get_verbosity()) {
        common_log_set_verbosity(verbosity);
        common_log_set_file(common_log_instance(), dir_.file("log.txt").c_str());
    }
    ~log_capture() {
        common_log_set_file(common_log_instance(), nullptr);
        common_log_set_verbosity(saved_);
    }
    std::string text() {
        common_log_flush(common_log_instance());
        std::ifstream in(fs_path_from_utf8(dir_.file("log.txt")));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }

private:
    scratch_dir dir_;
    int saved_;
};

// Sets an environment variable (null: unsets it) for the life of the guard.
class env_guard {
public:
    env_guard(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~env_guard() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }
    env_guard(const env_guard&) = delete;
    env_guard& operator=(const env_guard&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// The byte-to-text mapping of byte-level vocabularies.
inline std::string byte_token(uint8_t b) {
    uint32_t cp = b;
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) {
        uint32_t n = 0;
        for (uint32_t c = 0; c < b; c++) {
            if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174)) n++;
        }
        cp = 256 + n;
    }
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

constexpr int32_t TOKEN_BOS = 256;  // control token "<s>"
constexpr int32_t TOKEN_EOS = 257;  // control token "</s>"
constexpr int32_t TOKEN_LONG = 258;  // control token of 20 bytes
constexpr int32_t N_VOCAB = 259;

inline std::string long_token_text() { return "<|" + std::string(16, 'x') + "|>"; }

// A qwen2 model of n_layer layers and width n_embd with seeded weights.
// `vocab` adds the byte-level vocabulary with BOS and EOS; without it the
// file has no tokenizer (no BOS or EOS).
struct tiny_model {
    uint32_t n_layer = 2;
    uint32_t n_embd = 8;
    bool vocab = true;
    float embd_scale = 1.0f;  // 0: every token looks alike, so the model always picks token 0
    okto_writer::file f;

    explicit tiny_model(uint32_t layers = 2, bool with_vocab = true, uint32_t n_ctx_train = 256, uint32_t width = 8)
        : n_layer(layers), n_embd(width), vocab(with_vocab) {
        f.set("general.architecture", std::string("qwen2"));
        f.set("general.name", std::string("tiny"));
        f.set("general.file_type", uint32_t(0));
        f.set("qwen2.context_length", n_ctx_train);
        f.set("qwen2.embedding_length", n_embd);
        f.set("qwen2.block_count", n_layer);
        f.set("qwen2.feed_forward_length", uint32_t(16));
        f.set("qwen2.attention.head_count", uint32_t(2));
        f.set("qwen2.attention.head_count_kv", uint32_t(1));
        f.set("qwen2.attention.layer_norm_rms_epsilon", 1e-5f);
        f.set("qwen2.vocab_size", uint32_t(N_VOCAB));
        if (vocab) {
            f.set("tokenizer.ovra.model", std::string("gpt2"));
            f.set("tokenizer.ovra.pre", std::string("gpt-2"));
            std::vector<std::string> tokens;
            std::vector<int32_t> types;
            for (int b = 0; b < 256; b++) {
                tokens.push_back(byte_token(uint8_t(b)));
                types.push_back(1);
            }
            for (const std::string& t : {std::string("<s>"), std::string("</s>"), long_token_text()}) {
                tokens.push_back(t);
                types.push_back(3);
            }
            f.set_arr("tokenizer.ovra.tokens", tokens);
            f.set_arr("tokenizer.ovra.token_type", types);
            f.set_arr("tokenizer.ovra.merges", std::vector<std::string>{});
            f.set("tokenizer.ovra.bos_token_id", uint32_t(TOKEN_BOS));
            f.set("tokenizer.ovra.eos_token_id", uint32_t(TOKEN_EOS));
        } else {
            f.set("tokenizer.ovra.model", std::string("none"));
        }
    }

    bool save(const std::string& path) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        auto w = [&](const std::string& name, std::vector<int64_t> ne, float offset = 0.0f) {
            size_t n = 1;
            for (int64_t d : ne) n *= size_t(d);
            std::vector<float> v(n);
            for (float& x : v) x = u(rng) + offset;
            if (name == "token_embd.weight") {
                for (float& x : v) x *= embd_scale;
            }
            f.tensor(name, OVRA_TYPE_F32, ne, v);
        };
        const int64_t e = n_embd, kv = n_embd / 2, ff = 16;
        w("token_embd.weight", {e, N_VOCAB});
        w("output_norm.weight", {e}, 1.0f);
        w("output.weight", {e, N_VOCAB});
        for (uint32_t i = 0; i < n_layer; i++) {
            const std::string b = "blk." + std::to_string(i) + ".";
            w(b + "attn_norm.weight", {e}, 1.0f);
            w(b + "attn_q.weight", {e, e});
            w(b + "attn_k.weight", {e, kv});
            w(b + "attn_v.weight", {e, kv});
            w(b + "attn_output.weight", {e, e});
            w(b + "ffn_norm.weight", {e}, 1.0f);
            w(b + "ffn_gate.weight", {e, ff});
            w(b + "ffn_up.weight", {e, ff});
            w(b + "ffn_down.weight", {ff, e});
        }
        return f.save(path);
    }
};

}  // namespace commontest
