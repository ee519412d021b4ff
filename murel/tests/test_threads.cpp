// One model used from several threads at once, as a server uses it: contexts
// created and decoding in their own threads while two others tokenize with
// the model's vocabulary. Each thread's results must equal the same work
// done alone; the ThreadSanitizer pass runs this suite to see the races.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archs_mq_test_util.h"
#include "loader_test_util.h"
#include "murel.h"
#include "unicode-text.h"

namespace {

// A tiny qwen3 file whose vocabulary is byte-level BPE: the 256 bytes, merges
// of common pairs and one control token ending the text.
archsmq::arch_file threaded_file() {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    for (int b = 0; b < 256; b++) {
        tokens.push_back(unicode_byte_to_utf8(uint8_t(b)));
        types.push_back(1);
    }
    const std::vector<std::string> merges = {"t h", "th e", "a n", "o n", "e r", "i n"};
    for (const std::string& m : merges) {
        tokens.push_back(m.substr(0, m.find(' ')) + m.substr(m.find(' ') + 1));
        types.push_back(1);
    }
    tokens.push_back("<|end|>");
    types.push_back(3);

    archsmq::arch_file f("qwen3");
    f.V = uint32_t(tokens.size());
    f.akey("vocab_size", f.V);
    f.key("tokenizer.ovra.model", std::string("gpt2"));
    f.key("tokenizer.ovra.pre", std::string("gpt-2"));
    f.keys["tokenizer.ovra.tokens"] = [tokens](okto_writer::file& w) { w.set_arr("tokenizer.ovra.tokens", tokens); };
    f.keys["tokenizer.ovra.token_type"] = [types](okto_writer::file& w) {
        w.set_arr("tokenizer.ovra.token_type", types);
    };
    f.keys["tokenizer.ovra.merges"] = [merges](okto_writer::file& w) { w.set_arr("tokenizer.ovra.merges", merges); };
    f.key("tokenizer.ovra.eos_token_id", uint32_t(tokens.size() - 1));
    f.rms();
    const int64_t e = f.e, q = int64_t(f.hd) * f.h;
    f.head();
    f.blk("attn_norm.weight", {e});
    f.qkv(q);
    f.blk("ffn_norm.weight", {e});
    f.blk("attn_q_norm.weight", {f.hd});
    f.blk("attn_k_norm.weight", {f.hd});
    f.swiglu(f.ff);
    return f;
}

std::vector<murel_token> tokenize(const murel_vocab* vocab, const std::string& text) {
    std::vector<murel_token> out(text.size() + 8);
    const int32_t n = murel_tokenize(vocab, text.data(), int32_t(text.size()), out.data(), int32_t(out.size()),
                                     false, true);
    if (n < 0) return {};
    out.resize(size_t(n));
    return out;
}

// The logits after the prompt, then after each token of `follow` in turn,
// decoded in a fresh context of two threads; empty when a step fails.
std::vector<std::vector<float>> run(murel_model* model, const std::vector<murel_token>& prompt,
                                    const std::vector<murel_token>& follow) {
    murel_context_params cp = murel_context_default_params();
    cp.n_ctx = 256;
    cp.n_batch = 64;
    cp.n_ubatch = 64;
    cp.n_seq_max = 1;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    murel_context* ctx = murel_init_from_model(model, cp);
    if (ctx == nullptr) return {};
    const int32_t n_vocab = murel_vocab_n_tokens(murel_model_get_vocab(model));
    std::vector<std::vector<float>> out;
    std::vector<murel_token> step = prompt;
    for (size_t i = 0; i <= follow.size(); i++) {
        // Positions, sequences and outputs left to the defaults: the memory's end, 0, the last token.
        murel_batch b{};
        b.n_tokens = int32_t(step.size());
        b.token = step.data();
        const float* logits = murel_decode(ctx, b) == 0 ? murel_get_logits_ith(ctx, -1) : nullptr;
        if (logits == nullptr) {
            out.clear();
            break;
        }
        out.emplace_back(logits, logits + n_vocab);
        if (i < follow.size()) step = {follow[i]};
    }
    murel_context_free(ctx);
    return out;
}

bool same_bits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].size() != b[i].size() || memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0)
            return false;
    }
    return true;
}

}  // namespace

TEST(ModelThreads, ContextsDecodingTogetherMatchTheirRunsAlone) {
    scratch_dir dir("threads");
    const std::string path = dir.file("threads.okto");
    ASSERT_TRUE(threaded_file().save(path));
    murel_backend_init();
    murel_model* model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
    ASSERT_NE(model, nullptr);
    const murel_vocab* vocab = murel_model_get_vocab(model);

    // Prompts of different lengths, so that the contexts' graphs differ, and
    // the tokens each one is then fed one at a time.
    const std::vector<std::string> texts = {"the other one", "an inner thing<|end|>", "on", "there, then: in"};
    const std::string tokenized_text = "the thinner lantern on the other inn<|end|>";
    std::vector<std::vector<murel_token>> prompts;
    for (const std::string& t : texts) prompts.push_back(tokenize(vocab, t));
    const std::vector<murel_token> expected_tokens = tokenize(vocab, tokenized_text);
    ASSERT_GT(expected_tokens.size(), 4u);
    ASSERT_EQ(expected_tokens.back(), murel_vocab_n_tokens(vocab) - 1) << "the control token is parsed";
    const std::vector<murel_token> follow = tokenize(vocab, " the end");

    std::vector<std::vector<std::vector<float>>> alone;
    for (const auto& p : prompts) {
        ASSERT_FALSE(p.empty());
        alone.push_back(run(model, p, follow));
        ASSERT_EQ(alone.back().size(), follow.size() + 1);
    }
    // The prompts lead to different logits, so a context reading another's
    // rows cannot pass.
    for (size_t i = 1; i < alone.size(); i++) EXPECT_FALSE(same_bits(alone[0], alone[i])) << i;

    // Twice each prompt at once, and two tokenizing threads running until they end.
    std::vector<std::vector<std::vector<float>>> together(2 * prompts.size());
    std::atomic<int> running{int(together.size())};
    std::atomic<int> wrong_tokens{0};
    std::atomic<int> tokenized{0};
    std::vector<std::thread> tokenizers;
    for (int i = 0; i < 2; i++) {
        tokenizers.emplace_back([&] {
            // At least a few rounds, however fast the decoders end.
            while (running.load() > 0 || tokenized.load() < 16) {
                if (tokenize(vocab, tokenized_text) != expected_tokens) wrong_tokens.fetch_add(1);
                tokenized.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> decoders;
    for (size_t i = 0; i < together.size(); i++) {
        decoders.emplace_back([&, i] {
            together[i] = run(model, prompts[i % prompts.size()], follow);
            running.fetch_sub(1);
        });
    }
    for (auto& t : decoders) t.join();
    for (auto& t : tokenizers) t.join();

    for (size_t i = 0; i < together.size(); i++) {
        EXPECT_TRUE(same_bits(together[i], alone[i % prompts.size()])) << "context " << i;
    }
    EXPECT_EQ(wrong_tokens.load(), 0) << "of " << tokenized.load();
    murel_model_free(model);
}
