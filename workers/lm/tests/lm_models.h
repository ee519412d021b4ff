// Small model files for the worker tests, written with the test writer: a
// byte-level BPE vocabulary over the 256 bytes with one merge and two control
// tokens, with or without weights the stand-in architecture decodes.
#pragma once

#include "okto-writer.h"
#include "unicode-text.h"

#include <cmath>
#include <string>
#include <vector>

namespace lm_models {

constexpr int32_t TOKEN_HI = 256;    // the merge of "h" and "i"
constexpr int32_t TOKEN_END = 257;   // control token "<|end|>"
constexpr int32_t TOKEN_LONG = 258;  // control token of 100 bytes
constexpr int32_t N_VOCAB = 259;
constexpr int64_t N_EMBD = 8;

inline std::string long_token_text() { return "<|" + std::string(96, 'x') + "|>"; }

// Output row r, column c of the stand-in's head: exact in f32.
inline float head_weight(int64_t r, int64_t c) { return float(((r * 7 + c * 3) % 17) - 8) * 0.25f; }

// The vocabulary's keys: the 256 bytes, the merge and the two control tokens.
inline void add_vocab(okto_writer::file& f) {
    f.set("tokenizer.ovra.model", std::string("gpt2"));
    f.set("tokenizer.ovra.pre", std::string("gpt-2"));
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int b = 0; b < 256; b++) {
        tokens.push_back(unicode_byte_to_utf8(uint8_t(b)));
        types.push_back(1);
    }
    tokens.push_back("hi");
    types.push_back(1);
    tokens.push_back("<|end|>");
    types.push_back(3);
    tokens.push_back(long_token_text());
    types.push_back(3);
    f.set_arr("tokenizer.ovra.tokens", tokens);
    f.set_arr("tokenizer.ovra.token_type", types);
    f.set_arr("tokenizer.ovra.merges", std::vector<std::string>{"h i"});
    f.set("tokenizer.ovra.eos_token_id", uint32_t(TOKEN_END));
}

// arch "murel": vocabulary (and weights, which need a sequence memory to
// decode); "dream": decodable without one. Logits after token t are
// head_weight(v, t % N_EMBD) for v in the vocabulary; a non-zero `bad_head`
// replaces the weight of token 0, column 0 (a broken file: NaN or infinite).
inline okto_writer::file vocab_file(const std::string& arch = "murel", bool weights = false, float bad_head = 0.0f) {
    okto_writer::file f;
    f.set("general.architecture", arch);
    f.set("general.name", std::string("lm-test"));
    f.set("general.file_type", uint32_t(0));
    add_vocab(f);
    if (!weights) return f;
    f.set(arch + ".context_length", uint32_t(4096));
    f.set(arch + ".embedding_length", uint32_t(N_EMBD));
    f.set(arch + ".block_count", uint32_t(1));
    f.set(arch + ".feed_forward_length", uint32_t(8));
    f.set(arch + ".attention.head_count", uint32_t(1));
    f.set(arch + ".attention.head_count_kv", uint32_t(1));
    f.set(arch + ".attention.layer_norm_rms_epsilon", 1e-5f);
    f.set(arch + ".vocab_size", uint32_t(N_VOCAB));
    std::vector<float> embd(size_t(N_EMBD * N_VOCAB), 0.0f), head(size_t(N_EMBD * N_VOCAB));
    for (int64_t t = 0; t < N_VOCAB; t++) embd[size_t(t * N_EMBD + t % N_EMBD)] = 1.0f;
    for (int64_t v = 0; v < N_VOCAB; v++) {
        for (int64_t c = 0; c < N_EMBD; c++) head[size_t(v * N_EMBD + c)] = head_weight(v, c);
    }
    if (bad_head != 0.0f) head[0] = bad_head;
    f.tensor("token_embd.weight", OVRA_TYPE_F32, {N_EMBD, N_VOCAB}, embd);
    f.tensor("output.weight", OVRA_TYPE_F32, {N_EMBD, N_VOCAB}, head);
    return f;
}

// The logits row the stand-in produces after token t.
inline std::vector<float> logits_after(int32_t t) {
    std::vector<float> row(N_VOCAB);
    for (int32_t v = 0; v < N_VOCAB; v++) row[size_t(v)] = head_weight(v, t % N_EMBD);
    return row;
}

}  // namespace lm_models
