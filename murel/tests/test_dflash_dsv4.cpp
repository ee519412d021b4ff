// Block drafters with layers shaped like their targets' (deepseek4 streams,
// latent attention) beside a tiny target of that family: each reads the
// target's token table and head, takes injected target rows into its K-only
// cache pair and drafts a block a sequence, alone and with two sequences in
// one batch.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "archs_dsv4_files.h"
#include "archs_mq3_files.h"
#include "dflash_run_util.h"
#include "models/dflash.h"

using namespace drafttest;

namespace {

// Two deepseek4-shaped layers reading the target's layers 1 and 2; with a
// Markov head (rank 6) when dspark; single_pass: each block reads the streams
// with the previous block's weights and there is no head collapse of its own.
archsmq::arch_file dsv4_draft(bool dspark, bool single_pass = false) {
    using namespace dsv4test;
    archsmq::arch_file f("dflash", 2);
    const int64_t e = f.e, hc = 4;
    dsv4_stack(f);
    f.akey("rope.freq_base", 10000.0f);
    f.akey("block_size", uint32_t(4));
    f.akey_arr("target_layers", std::vector<int32_t>{1, 2});
    f.akey("attention.sliding_window", uint32_t(64));
    f.add("fc.weight", {2 * e, e});
    f.add("enc.output_norm.weight", {e});
    f.add("output_norm.weight", {e});
    if (single_pass) {
        f.key("dflash.hyper_connection.single_pass", true);
    } else {
        f.add("output_hc_fn.weight", {e * hc, hc});
        f.add("output_hc_base.weight", {hc});
        f.add("output_hc_scale.weight", {1});
    }
    if (dspark) {
        f.add("markov_w1.weight", {6, f.V});
        f.add("markov_w2.weight", {6, f.V});
    }
    f.blk("exp_probs_b.bias", {N_EXP});
    return f;
}

// Two latent-attention layers (latent 16, key heads of 12 with 4 rotary
// values, value heads of 8) reading the target's layers 0 and 1; an anchor
// mask embedding for blocks of 4; a Markov head when dspark.
archsmq::arch_file latent_draft(bool dspark) {
    archsmq::arch_file f("dflash", 2);
    const int64_t e = f.e, H = f.h;
    f.g = 1;
    f.akey("attention.head_count_kv", f.g);
    f.akey("attention.key_length", uint32_t(16 + 4));
    f.akey("attention.value_length", uint32_t(16));
    f.akey("rope.dimension_count", uint32_t(4));
    f.akey("rope.freq_base", 10000.0f);
    f.rms();
    f.akey("block_size", uint32_t(4));
    f.akey_arr("target_layers", std::vector<int32_t>{0, 1});
    f.akey("attention.kv_lora_rank", uint32_t(16));
    f.akey("attention.key_length_mla", uint32_t(12));
    f.akey("attention.value_length_mla", uint32_t(8));
    f.akey("attention.sliding_window", uint32_t(64));
    f.add("fc.weight", {2 * e, e});
    f.add("enc.output_norm.weight", {e});
    f.add("output_norm.weight", {e});
    f.add("mask_embd.weight", {e, 3});
    if (dspark) {
        f.add("markov_w1.weight", {6, f.V});
        f.add("markov_w2.weight", {6, f.V});
    }
    f.blk("attn_norm.weight", {e});
    f.blk("attn_q.weight", {e, H * 12});
    f.blk("attn_kv_a_mqa.weight", {e, 16 + 4});
    f.blk("attn_kv_a_norm.weight", {16});
    f.blk("attn_k_b.weight", {12 - 4, 16, H});
    f.blk("attn_v_b.weight", {16, 8, H});
    f.blk("attn_output.weight", {H * 8, e});
    f.blk("ffn_norm.weight", {e});
    f.blk("ffn_gate.weight", {e, f.ff});
    f.blk("ffn_down.weight", {f.ff, e});
    f.blk("ffn_up.weight", {e, f.ff});
    return f;
}

class Dsv4Draft : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"dflash-dsv4"};
    murel_log_capture quiet{OVRA_LOG_LEVEL_WARN};

    template <class File> std::unique_ptr<session> open_target(const File& file) {
        const std::string path = dir.file("t.okto");
        EXPECT_TRUE(file.save(path));
        auto s = std::make_unique<session>();
        s->model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        if (!s->model) return s;
        murel_context_params p = draft_ctx_params(1, nullptr);
        s->ctx = murel_init_from_model(s->model, p);
        return s;
    }
};

// The target's inputs of layers 1 and 2 over a prompt of 5 tokens, the rows of each position side by side.
std::vector<float> captured_rows(murel_context* c) {
    if (!c->set_embeddings_layer_inp(1, true) || !c->set_embeddings_layer_inp(2, true)) return {};
    murel_batch b = murel_batch_init(5, 0, 1);
    for (int32_t i = 0; i < 5; ++i) {
        b.token[i] = (i * 11 + 3) % 40;
        b.pos[i] = i;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = 0;
        b.logits[i] = i == 4;
    }
    b.n_tokens = 5;
    const int32_t r = murel_decode(c, b);
    murel_batch_free(b);
    const float* l1 = murel_get_embeddings_layer_inp(c, 1);
    const float* l2 = murel_get_embeddings_layer_inp(c, 2);
    if (r != 0 || !l1 || !l2) return {};
    const size_t e = 32;
    std::vector<float> rows;
    for (size_t p = 0; p < 5; ++p) {
        rows.insert(rows.end(), l1 + p * e, l1 + (p + 1) * e);
        rows.insert(rows.end(), l2 + p * e, l2 + (p + 1) * e);
    }
    return rows;
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t n) {
    double d = 0;
    for (size_t i = 0; i < n; i++) d = std::max(d, std::fabs(double(a[from + i]) - double(b[i])));
    return d;
}

}  // namespace

TEST_F(Dsv4Draft, DraftsBesideItsTargetAloneAndInOneBatch) {
    // the single-pass stack drafts beside a deepseek41 target, the others beside their own family's
    for (int32_t family : {murel_model_dflash::FAMILY_DSV4, murel_model_dflash::FAMILY_DSV41,
                           murel_model_dflash::FAMILY_MISTRAL_LARGE4}) {
        const bool latent = family == murel_model_dflash::FAMILY_MISTRAL_LARGE4;
        const bool single = family == murel_model_dflash::FAMILY_DSV41;
        auto target = latent   ? open_target(mq3test::make("mistral-large4"))
                      : single ? open_target(dsv4test::deepseek41())
                               : open_target(dsv4test::deepseek4());
        ASSERT_NE(target->ctx, nullptr);
        // the deepseek41 target's own layer inputs: the mean of its streams
        const std::vector<float> captured = single ? captured_rows(target->ctx) : std::vector<float>();
        if (single) {
            ASSERT_EQ(captured.size(), 5 * 2 * 32u);
            for (float x : captured) ASSERT_TRUE(std::isfinite(x));
        }
        for (bool dspark : {false, true}) {
            SCOPED_TRACE(std::string(latent ? "latent " : single ? "single-pass " : "streams ") +
                         (dspark ? "dspark" : "dflash"));
            const std::string path = dir.file(dspark ? "ds.okto" : "df.okto");
            ASSERT_TRUE((latent ? latent_draft(dspark) : dsv4_draft(dspark, single)).save(path));
            const size_t W = 2 * 32, V = 40;
            draft_inputs a, b, both;
            a.ctx_rows = {single ? captured : smooth_rows(5 * W, 0.3f)};
            a.blocks = {{3, 17, 5, 29}};
            b.ctx_rows = {smooth_rows(5 * W, 1.7f)};
            b.blocks = {{8, 30, 1, 22}};
            both.ctx_rows = {a.ctx_rows[0], b.ctx_rows[0]};
            both.blocks = {a.blocks[0], b.blocks[0]};

            auto one = open_draft(path, 1, target->ctx);
            ASSERT_NE(one->model, nullptr);
            ASSERT_NE(one->ctx, nullptr);
            EXPECT_EQ(static_cast<const murel_model_dflash*>(one->model)->target_family, family);
            ASSERT_EQ(inject(one->ctx, a), 0);
            const draft_outputs da = draft(one->ctx, a);
            ASSERT_EQ(da.status, 0);
            ASSERT_EQ(da.logits.size(), 4 * V);
            for (float x : da.logits) ASSERT_TRUE(std::isfinite(x));

            auto other = open_draft(path, 1, target->ctx);
            ASSERT_EQ(inject(other->ctx, b), 0);
            const draft_outputs db = draft(other->ctx, b);
            ASSERT_EQ(db.status, 0);
            // the injected target rows reach the block through the cached keys
            {
                draft_inputs a2 = a;
                a2.ctx_rows = b.ctx_rows;
                auto c = open_draft(path, 1, target->ctx);
                ASSERT_EQ(inject(c->ctx, a2), 0);
                const draft_outputs d2 = draft(c->ctx, a2);
                ASSERT_EQ(d2.status, 0);
                EXPECT_GT(max_diff(da.logits, d2.logits, 0, 4 * V), 1e-4);
            }

            auto two = open_draft(path, 2, target->ctx, true);
            ASSERT_NE(two->ctx, nullptr);
            ASSERT_EQ(inject(two->ctx, both), 0);
            const draft_outputs d = draft(two->ctx, both);
            ASSERT_EQ(d.status, 0);
            ASSERT_EQ(d.logits.size(), 8 * V);
            EXPECT_LT(max_diff(d.logits, da.logits, 0, 4 * V), 2e-3);
            EXPECT_LT(max_diff(d.logits, db.logits, 4 * V, 4 * V), 2e-3);
        }
    }
}
