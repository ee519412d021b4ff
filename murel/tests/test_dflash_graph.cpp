// The block drafters' graphs against a NumPy pass written from their
// description (dflash_ref.py): the plain drafter, the per-layer mixing
// injection, the Markov head (greedy walk, walk after the anchor, recurrent
// state with the sampling walk, confidence head, draft vocabulary), block
// convolutions with the selector lattice and the lattice scorer, each over
// one block and over two; the windowed head against the plain one.
#include <gtest/gtest.h>

#include "dflash_run_util.h"
#include "loader_test_util.h"

using namespace drafttest;

namespace {

class DraftGraph : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"dflash-graph"};
    env_var depth{"VELOTUNE_LOOP_DEPTH", nullptr};

    std::unique_ptr<session> open(okto_writer::file& f, uint32_t n_seq, bool unified = false) {
        const std::string path = dir.fresh_file("d");
        EXPECT_TRUE(f.save(path));
        auto s = open_draft(path, n_seq, nullptr, unified);
        if (s->ctx) s->ctx->set_embeddings_nextn(true, false);
        return s;
    }
};

// Inputs for n_blk blocks of len tokens; state rows as the sampling walk reads them.
draft_inputs inputs(const draft_shape& s, size_t n_blk, size_t len, bool state, float inv_t = 0.8f) {
    draft_inputs in;
    const size_t w = s.taps.size() * s.n_embd;
    for (size_t b = 0; b < n_blk; ++b) {
        in.ctx_rows.push_back(smooth_rows(in.n_ctx_pos * w, 0.5f + float(b)));
        std::vector<int32_t> blk;
        for (size_t k = 0; k < len; ++k) blk.push_back(int32_t((3 + 5 * b + 7 * k) % s.n_vocab));
        in.blocks.push_back(blk);
    }
    if (state) {
        const float u[] = {0.13f, 0.71f, 0.42f, 0.93f, 0.27f, 0.58f};
        for (size_t b = 0; b < n_blk; ++b) {
            for (size_t k = 0; k < len; ++k) {
                std::vector<float> row(s.n_embd, 0.0f);
                if (k == 0) {
                    row = smooth_rows(s.n_embd, 2.0f + float(b));  // the Markov context vector
                } else {
                    row[0] = u[(b * 3 + k) % 6];
                    row[1] = inv_t;
                }
                in.state.insert(in.state.end(), row.begin(), row.end());
            }
        }
    }
    return in;
}

draft_shape with(void (*edit)(draft_shape&)) {
    draft_shape s;
    edit(s);
    return s;
}

}  // namespace

TEST_F(DraftGraph, EveryVariantMatchesTheReferenceInOneBlockAndTwo) {
    struct variant {
        const char* what;
        draft_shape shape;
        bool state;
        bool nextn;  // compare the h_nextn rows
    };
    const variant rows[] = {
        {"plain drafter", {}, false, false},
        {"values from the key projection, token norm, output scale", with([](draft_shape& s) {
             s.attn_v = false, s.tok_norm = true, s.output_scale = true;
         }), false, false},
        {"per-layer mixing injection", with([](draft_shape& s) { s.ctx_mix = true; }), false, false},
        {"anchor and mask embeddings", with([](draft_shape& s) { s.variant = "dspark", s.mask_embd = true; }), false,
         false},
        {"mask rows with a window layer: blocks see their anchor only", with([](draft_shape& s) {
             s.variant = "dspark", s.mask_embd = true, s.n_swa = 64, s.swa_layers = {1, 0};
         }), false, false},
        {"window layers without mask rows stay causal", with([](draft_shape& s) {
             s.n_swa = 64, s.swa_layers = {0, 1};
         }), false, false},
        {"Markov head walking from the anchor", with([](draft_shape& s) {
             s.variant = "dspark", s.w2_scale = true, s.w2_bias = true;
         }), false, false},
        {"Markov head after the anchor, confidence head", with([](draft_shape& s) {
             s.variant = "dspark", s.sample_from_anchor = "false", s.conf = true;
         }), false, true},
        {"Markov head with a draft vocabulary", with([](draft_shape& s) {
             s.variant = "dspark", s.d2t = {5, 9, 2, 11, 0, 7, 3};
         }), false, false},
        {"recurrent Markov head with the sampling walk", with([](draft_shape& s) {
             s.variant = "dspark", s.markov_ctx = true, s.ctx_mix = true, s.sample_from_anchor = "false",
             s.softcap = 6.0f;
         }), true, true},
        {"block convolutions and selector lattice", with([](draft_shape& s) {
             s.variant = "dflash2", s.logit_scale = 0.8f, s.softcap = 5.0f;
         }), false, true},
        {"selector lattice soft-capped after the correction", with([](draft_shape& s) {
             s.variant = "dflash2", s.softcap = 5.0f, s.softcap_after = true, s.conv_k = 5;
         }), false, true},
        {"lattice scorer", with([](draft_shape& s) { s.variant = "lilicorr"; }), true, true},
        {"lattice scorer with the hidden size as scorer width", with([](draft_shape& s) {
             s.variant = "lilicorr", s.ll_hidden = 32, s.ll_topk = 2, s.block_size = 3;
         }), true, true},
    };
    for (const variant& v : rows) {
        SCOPED_TRACE(v.what);
        okto_writer::file f = draft_file(v.shape);
        for (size_t n_blk : {size_t(1), size_t(2)}) {
            SCOPED_TRACE(n_blk);
            const draft_inputs in = inputs(v.shape, n_blk, v.shape.block_size, v.state);
            const reference want = reference_run(dir, v.shape, f, in);
            // two blocks: one ubatch a block (a cache a sequence) and both in one (one shared cache)
            for (bool unified : {false, true}) {
                if (unified && n_blk == 1) continue;
                SCOPED_TRACE(unified ? "shared cache" : "cache a sequence");
                auto s = open(f, uint32_t(n_blk), unified);
                ASSERT_NE(s->ctx, nullptr);
                ASSERT_EQ(inject(s->ctx, in), 0);
                const draft_outputs got = draft(s->ctx, in);
                ASSERT_EQ(got.status, 0);
                expect_close(got.logits, want.logits, "logits");
                if (v.nextn) expect_close(got.nextn, want.nextn, "h_nextn");
            }
        }
    }
}

// Greedy blocks (inverse temperature 0): draws pick the best candidate and the probabilities are uniform.
TEST_F(DraftGraph, GreedyDrawRowsHoldUniformProbabilities) {
    draft_shape s;
    s.variant = "dspark", s.markov_ctx = true, s.ctx_mix = true, s.sample_from_anchor = "false";
    okto_writer::file f = draft_file(s);
    const draft_inputs in = inputs(s, 2, s.block_size, true, 0.0f);
    const reference want = reference_run(dir, s, f, in);
    auto ses = open(f, 2);
    ASSERT_NE(ses->ctx, nullptr);
    ASSERT_EQ(inject(ses->ctx, in), 0);
    const draft_outputs got = draft(ses->ctx, in);
    ASSERT_EQ(got.status, 0);
    expect_close(got.nextn, want.nextn, "draws");
    const size_t N = s.n_vocab;  // fewer than 64 candidates: all of them
    for (size_t row = 0; row < 2 * s.block_size; ++row) {
        const float* r = got.nextn.data() + row * s.n_embd;
        if (row % s.block_size == 0) {
            for (size_t k = 0; k < s.n_embd; ++k) EXPECT_EQ(r[k], 0.0f) << "anchor row " << row;
            continue;
        }
        EXPECT_EQ(r[1], float(N));
        EXPECT_EQ(r[0], r[2]) << "the greedy pick is the best candidate";
        for (size_t k = 0; k < N; ++k) EXPECT_NEAR(r[2 + N + k], 1.0 / double(N), 1e-6);
    }
}

// A window covering the whole vocabulary gives the plain head's logits: the output and
// second-factor scales apply on both paths.
TEST_F(DraftGraph, WindowCoveringEverythingEqualsThePlainPath) {
    for (const char* variant : {"dflash", "dspark"}) {
        SCOPED_TRACE(variant);
        draft_shape s;
        s.variant = variant, s.output_scale = true, s.w2_scale = true, s.w2_bias = true;
        okto_writer::file f = draft_file(s);
        const draft_inputs in = inputs(s, 2, s.block_size, false);
        auto plain = open(f, 2);
        ASSERT_NE(plain->ctx, nullptr);
        ASSERT_EQ(inject(plain->ctx, in), 0);
        const draft_outputs a = draft(plain->ctx, in);
        auto win = open(f, 2);
        ASSERT_NE(win->ctx, nullptr);
        murel_set_vocab_window(win->ctx, 0, int32_t(s.n_vocab));
        ASSERT_EQ(inject(win->ctx, in), 0);
        const draft_outputs b = draft(win->ctx, in);
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(b.status, 0);
        expect_close(b.logits, std::vector<double>(a.logits.begin(), a.logits.end()), "windowed");
    }
}

// A window inside the vocabulary: minus infinity outside it, the reference inside.
TEST_F(DraftGraph, WindowedLogitsOutsideTheWindowAreMinusInfinity) {
    for (const char* variant : {"dflash", "dspark"}) {
        SCOPED_TRACE(variant);
        draft_shape s;
        s.variant = variant, s.output_scale = true, s.w2_scale = true;
        okto_writer::file f = draft_file(s);
        draft_inputs in = inputs(s, 1, s.block_size, false);
        in.win_start = 3, in.win_len = 6;
        for (int32_t& t : in.blocks[0]) t = 3 + t % 6;  // the walk's ids stay inside the window
        const reference want = reference_run(dir, s, f, in);
        auto ses = open(f, 1);
        ASSERT_NE(ses->ctx, nullptr);
        murel_set_vocab_window(ses->ctx, in.win_start, in.win_len);
        ASSERT_EQ(inject(ses->ctx, in), 0);
        const draft_outputs got = draft(ses->ctx, in);
        ASSERT_EQ(got.status, 0);
        expect_close(got.logits, want.logits, "windowed logits");
    }
}

// Blocks longer than the block size leave the logits uncorrected, and of full width under a window.
TEST_F(DraftGraph, BlocksLongerThanTheBlockSizeSkipTheMarkovHead) {
    draft_shape s;
    s.variant = "dspark";
    okto_writer::file f = draft_file(s);
    draft_shape plain = s;
    plain.variant = "dflash";  // the same weights without the head in the reference
    const draft_inputs in = inputs(s, 1, s.block_size + 1, false);
    const reference want = reference_run(dir, plain, f, in);
    auto ses = open(f, 1);
    ASSERT_NE(ses->ctx, nullptr);
    ASSERT_EQ(inject(ses->ctx, in), 0);
    const draft_outputs got = draft(ses->ctx, in);
    ASSERT_EQ(got.status, 0);
    expect_close(got.logits, want.logits, "uncorrected");

    auto win = open(f, 1);
    ASSERT_NE(win->ctx, nullptr);
    murel_set_vocab_window(win->ctx, 2, 5);
    ASSERT_EQ(inject(win->ctx, in), 0);
    const draft_outputs w = draft(win->ctx, in);
    ASSERT_EQ(w.status, 0);
    ASSERT_EQ(w.logits.size(), in.blocks[0].size() * s.n_vocab);
    EXPECT_TRUE(std::isinf(w.logits[0]) && w.logits[0] < 0);
    EXPECT_FALSE(std::isinf(w.logits[2]));
}

// A Markov head longer than the graph's context can hold is refused with its
// length and the node budget named, and is never built. The reserve's 64-token
// micro-batch makes 64 head positions of a block of 64: the confidence head's
// context is refused then. The recurrent head is built only with its state
// rows, so the context is made and the first block of 64 fails instead. The
// plain head's positions are small enough for all 64 to fit.
TEST_F(DraftGraph, AMarkovHeadTooLongForTheGraphIsRefused) {
    const char* const refusal = "DSpark markov head of 64 positions does not fit a graph of 1024 nodes";
    for (const char* head : {"plain", "confidence"}) {
        SCOPED_TRACE(head);
        draft_shape s;
        s.variant = "dspark";
        s.block_size = 64;
        s.conf = std::string(head) == "confidence";
        okto_writer::file f = draft_file(s);
        murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
        auto ses = open(f, 1);
        EXPECT_EQ(ses->ctx == nullptr, s.conf);
        EXPECT_EQ(log.contains(refusal), s.conf);
    }
    draft_shape s;
    s.variant = "dspark";
    s.block_size = 64;
    s.markov_ctx = true;
    s.sample_from_anchor = "false";
    okto_writer::file f = draft_file(s);
    auto ses = open(f, 1);
    ASSERT_NE(ses->ctx, nullptr);
    const draft_inputs in = inputs(s, 1, 64, true);
    ASSERT_EQ(inject(ses->ctx, in), 0);
    murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
    EXPECT_NE(draft(ses->ctx, in).status, 0);
    EXPECT_TRUE(log.contains(refusal));
}

// Blocks of 8 rows with a lattice of 4 positions: the lattice rows come block by block, zero rows after.
TEST_F(DraftGraph, SelectorLatticeRowsOfBlocksLongerThanTheBlockSize) {
    draft_shape s;
    s.variant = "dflash2";
    okto_writer::file f = draft_file(s);
    const draft_inputs in = inputs(s, 2, 2 * s.block_size, false);
    const reference want = reference_run(dir, s, f, in);
    auto ses = open(f, 2);
    ASSERT_NE(ses->ctx, nullptr);
    ASSERT_EQ(inject(ses->ctx, in), 0);
    const draft_outputs got = draft(ses->ctx, in);
    ASSERT_EQ(got.status, 0);
    expect_close(got.logits, want.logits, "logits");
    expect_close(got.nextn, want.nextn, "lattice");
    // position 1 rows: one anchor predecessor, its k scores repeated for every i
    const size_t k = s.sel_top_k;
    const float* r = got.nextn.data() + 1 * s.n_embd;
    for (size_t i = 1; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) EXPECT_EQ(r[k + i * k + j], r[k + j]);
    }
    for (size_t x = k + k * k; x < s.n_embd; ++x) EXPECT_EQ(r[x], 0.0f);
}

// The encoder graph projects target rows: its output comes back as the h_nextn rows.
TEST_F(DraftGraph, EncoderProjectsTargetRows) {
    draft_shape s;
    s.output_scale = true;
    okto_writer::file f = draft_file(s);
    draft_inputs in = inputs(s, 1, s.block_size, false);
    in.blocks.clear();
    const reference want = reference_run(dir, s, f, in);
    auto ses = open(f, 1);
    ASSERT_NE(ses->ctx, nullptr);
    auto b = ext_batch(ses->ctx);
    const size_t w = s.taps.size() * s.n_embd;
    for (uint32_t p = 0; p < in.n_ctx_pos; ++p) {
        ASSERT_GE(murel_batch_ext_add_embd(b.get(), 0, in.ctx_rows[0].data() + p * w, 1, w), 0);
    }
    ASSERT_EQ(murel_process(ses->ctx, 0, b.get()), 0);
    std::vector<float> got;
    for (uint32_t p = 0; p < in.n_ctx_pos; ++p) {
        const float* r = murel_get_embeddings_nextn_ith(ses->ctx, int32_t(p));
        ASSERT_NE(r, nullptr);
        got.insert(got.end(), r, r + s.n_embd);
    }
    expect_close(got, want.nextn, "encoder rows");
}

// Blocks of unequal length fail the draft with the reason; the context keeps working.
TEST_F(DraftGraph, UnequalBlocksAreRefused) {
    for (const char* variant : {"dspark", "dflash2"}) {
        SCOPED_TRACE(variant);
        draft_shape s;
        s.variant = variant;
        okto_writer::file f = draft_file(s);
        draft_inputs in = inputs(s, 2, s.block_size, false);
        auto ses = open(f, 2, true);  // one cache for both sequences: the batch reaches the graph whole
        ASSERT_NE(ses->ctx, nullptr);
        ASSERT_EQ(inject(ses->ctx, in), 0);
        draft_inputs bad = in;
        bad.blocks[1].pop_back();
        {
            murel_log_capture log(OVRA_LOG_LEVEL_ERROR);
            EXPECT_NE(draft(ses->ctx, bad).status, 0);
            EXPECT_TRUE(log.contains("equal")) << "no reason logged";
        }
        EXPECT_EQ(draft(ses->ctx, in).status, 0);
    }
}

// A micro-batch mixing token ids and target rows is refused with a failure status, not a process end.
TEST_F(DraftGraph, MixedTokensAndTargetRowsAreRefused) {
    draft_shape s;
    s.variant = "dspark";
    okto_writer::file f = draft_file(s);
    const draft_inputs in = inputs(s, 1, s.block_size, false);
    auto ses = open(f, 1);
    ASSERT_NE(ses->ctx, nullptr);
    auto b = ext_batch(ses->ctx);
    const size_t w = s.taps.size() * s.n_embd;
    ASSERT_GE(murel_batch_ext_add_embd(b.get(), 0, in.ctx_rows[0].data(), 1, w), 0);
    ASSERT_GE(murel_batch_ext_add_token(b.get(), 0, 3), 0);
    EXPECT_NE(murel_process(ses->ctx, 1, b.get()), 0);
    ASSERT_EQ(inject(ses->ctx, in), 0);
    EXPECT_EQ(draft(ses->ctx, in).status, 0);
}

// A block shorter than the block size gets the plain draft graph of the scorer variant, without a lattice.
TEST_F(DraftGraph, ScorerWithoutAFullBlockDraftsPlainly) {
    draft_shape s;
    s.variant = "lilicorr";
    s.conv_k = 0;  // no block convolutions: blocks of any length
    okto_writer::file f = draft_file(s);
    const draft_inputs in = inputs(s, 1, s.block_size - 1, true);
    const reference want = reference_run(dir, s, f, in);
    auto ses = open(f, 1);
    ASSERT_NE(ses->ctx, nullptr);
    ASSERT_EQ(inject(ses->ctx, in), 0);
    const draft_outputs got = draft(ses->ctx, in);
    ASSERT_EQ(got.status, 0);
    expect_close(got.logits, want.logits, "plain logits");
}
