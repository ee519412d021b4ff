// Target-only generation over a scripted evaluator: prompt reuse, chunking,
// end conditions and the reply lines.
#include "generate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Logits favour token (last token + 1) mod n_vocab, so generation counts up.
class scripted_target : public lm_evaluator {
public:
    explicit scripted_target(int32_t n_vocab) : logits_(n_vocab) {}

    struct call {
        int32_t n, pos0;
        bool want_output;
    };
    std::vector<call> calls;
    int clears = 0;
    int fail_at_call = -1;
    std::vector<int32_t> memory;
    lm_logit_window window{-1, -1};

    void clear() override {
        clears++;
        memory.clear();
    }
    bool decode(const int32_t* tokens, int32_t n, int32_t pos0, bool want_output) override {
        if (static_cast<int>(calls.size()) == fail_at_call) return false;
        calls.push_back({n, pos0, want_output});
        EXPECT_EQ(static_cast<size_t>(pos0), memory.size());
        memory.insert(memory.end(), tokens, tokens + n);
        if (want_output) {
            std::fill(logits_.begin(), logits_.end(), 1.0f);
            logits_[(memory.back() + 1) % logits_.size()] = 50.0f;
        }
        return true;
    }
    const float* last_logits() override { return logits_.data(); }
    void set_vocab_window(int32_t first, int32_t length) override { window = {first, length}; }

private:
    std::vector<float> logits_;
};

int32_t piece_of(int32_t id, char* buf, int32_t size) {
    const std::string s = "t" + std::to_string(id);
    if (static_cast<int32_t>(s.size()) > size) return -static_cast<int32_t>(s.size());
    memcpy(buf, s.data(), s.size());
    return static_cast<int32_t>(s.size());
}

std::string run(lm_generation_state& state, scripted_target& target, const lm_worker_sample_request& q,
                const std::vector<int32_t>& prompt) {
    FILE* f = tmpfile();
    generate_target_only(state, target, q, prompt, piece_of, f);
    std::string out;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

lm_worker_sample_request request(int32_t n_predict) {
    lm_worker_sample_request q;
    q.n_predict = n_predict;
    q.temperature = 1.0;
    q.top_p = 1.0;
    return q;
}

TEST(LmGenerate, PromptReuseEvaluatesOnlyWhatIsNew) {
    lm_generation_state state;
    state.n_vocab = 32;
    scripted_target target(32);
    EXPECT_EQ(run(state, target, request(2), {1, 2, 3}), "tok 4 7434\ntok 5 7435\nend length\n");
    // The prompt, then each emitted token but the last, which nothing follows.
    ASSERT_EQ(target.calls.size(), 2u);
    EXPECT_EQ(state.kept, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(target.memory, state.kept);

    // An extension of the previous prompt and its tokens: only what the memory
    // lacks is evaluated, the last token of the reply and the new one.
    target.calls.clear();
    run(state, target, request(0), {1, 2, 3, 4, 5, 9});
    ASSERT_EQ(target.calls.size(), 1u);
    EXPECT_EQ(target.calls[0].pos0, 4);
    EXPECT_EQ(target.calls[0].n, 2);
    EXPECT_EQ(target.clears, 0);

    // The same prompt again: evaluated from the start.
    target.calls.clear();
    run(state, target, request(0), {1, 2, 3, 4, 5, 9});
    EXPECT_EQ(target.clears, 1);
    ASSERT_EQ(target.calls.size(), 1u);
    EXPECT_EQ(target.calls[0].n, 6);

    // Sharing only part of what is kept: cleared, the whole prompt evaluated.
    target.calls.clear();
    run(state, target, request(0), {1, 2, 7});
    EXPECT_EQ(target.clears, 2);
    EXPECT_EQ(target.calls[0].n, 3);
    EXPECT_EQ(target.memory, (std::vector<int32_t>{1, 2, 7}));
}

TEST(LmGenerate, LongPromptsGoInChunksWithOneOutput) {
    lm_generation_state state;
    state.n_vocab = 32;
    scripted_target target(32);
    std::vector<int32_t> prompt(1100, 3);
    run(state, target, request(0), prompt);
    ASSERT_EQ(target.calls.size(), 3u);
    EXPECT_EQ(target.calls[0].n, 512);
    EXPECT_EQ(target.calls[1].pos0, 512);
    EXPECT_EQ(target.calls[2].n, 76);
    EXPECT_FALSE(target.calls[0].want_output);
    EXPECT_FALSE(target.calls[1].want_output);
    EXPECT_TRUE(target.calls[2].want_output);

    lm_generation_state fresh;
    fresh.n_vocab = 32;
    scripted_target failing(32);
    failing.fail_at_call = 1;
    try {
        run(fresh, failing, request(0), prompt);
        ADD_FAILURE() << "no failure";
    } catch (const lm_decode_failure& f) {
        EXPECT_EQ(f.token, 512u);
    }
    EXPECT_FALSE(fresh.evaluated);  // the next request starts from a cleared memory
}

TEST(LmGenerate, EndConditions) {
    const std::string dir = testing::TempDir() + "lm_flags_" + std::to_string(getpid());
    const std::string pause = dir + "_pause", halt = dir + "_halt";
    FILE* f = fopen(pause.c_str(), "w");
    fclose(f);
    f = fopen(halt.c_str(), "w");
    fclose(f);

    lm_generation_state state;
    state.n_vocab = 32;
    scripted_target target(32);
    lm_worker_sample_request q = request(5);
    q.pause_path = pause;
    q.halt_path = halt;
    EXPECT_EQ(run(state, target, q, {1}), "end paused\n");  // pause before halt, before sampling
    q.pause_path = "-";
    EXPECT_EQ(run(state, target, q, {2}), "end halted\n");
    q.halt_path = "";  // an empty path counts as absent
    q.stop_ids = {4};
    EXPECT_EQ(run(state, target, q, {2}), "tok 3 7433\nend stop 4\n");
    EXPECT_EQ(state.kept, (std::vector<int32_t>{2, 3}));  // the stop token is not evaluated
    q = request(0);
    EXPECT_EQ(run(state, target, q, {9}), "end length\n");
    q = request(-1);  // never ends by length
    q.stop_ids = {12};
    EXPECT_EQ(run(state, target, q, {9}), "tok 10 743130\ntok 11 743131\nend stop 12\n");
    EXPECT_FALSE(flag_file_present("-"));
    EXPECT_TRUE(flag_file_present(pause));
    remove(pause.c_str());
    remove(halt.c_str());
    EXPECT_FALSE(flag_file_present(pause));
}

TEST(LmGenerate, WindowAndHistory) {
    lm_generation_state state;
    state.n_vocab = 32;
    scripted_target target(32);
    lm_worker_sample_request q = request(1);
    q.allow_lo = 4;
    q.allow_hi = 8;
    q.stop_ids = {20};
    run(state, target, q, {1, 2});
    EXPECT_EQ(target.window.first, 4);
    EXPECT_EQ(target.window.length, 17);
    // The favoured token 4 is in the prompt: a heavy penalty on it moves the
    // certain pick (top_k 1) to the first offered token, but only when the
    // history holds the prompt; history_n beyond the prompt takes all of it.
    q = request(1);
    q.top_k = 1;
    q.penalty_last_n = 10;
    q.penalty_base = 1e9;
    EXPECT_EQ(run(state, target, q, {3, 4, 3}), "tok 4 7434\nend length\n");
    q.history_n = 100;
    EXPECT_EQ(run(state, target, q, {3, 4, 3}), "tok 0 7430\nend length\n");
}

}  // namespace
