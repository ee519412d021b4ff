// A Markov-head drafter beside the looped target: the target's captured layer
// inputs injected as copied rows and as rows of its device buffer, then a
// sampled draft block read back through h_nextn, against the NumPy pass; and
// the pairing checks made when the draft context is created.
#include <gtest/gtest.h>

#include "dflash_run_util.h"
#include "qwen35_test_util.h"

using namespace drafttest;

namespace {

// Gives each test a target that has already decoded a five-token prompt and keeps the inputs of
// two of its layers. The tests build a draft file beside it, open the draft with the target's
// context, inject the captured rows and compare the drafted block.
class DraftBesideTarget : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"dflash-target"};
    env_var depth{"VELOTUNE_LOOP_DEPTH", nullptr};

    // The vocabulary is 12 to match the draft's default, because most drafts here have no token
    // table of their own and use the target's.
    hybridtest::hybrid_shape target_shape() const {
        hybridtest::hybrid_shape t;
        t.n_vocab = 12;
        return t;
    }

    // The looped target after a prompt, with the inputs of layers 1 and 3 captured.
    std::unique_ptr<session> open_target(okto_writer::file& f, bool device_rows) {
        // A new name for every call: one test keeps two targets open, and the second save must not
        // overwrite the file behind the first.
        const std::string path = dir.fresh_file("t");
        EXPECT_TRUE(f.save(path));
        auto s = std::make_unique<session>();
        s->model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        // Returns a session with a null context on failure; callers assert on ctx before using it.
        if (!s->model) return s;
        murel_context_params p = murel_context_default_params();
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_threads = 2;
        // Full-precision cache entries and plain attention keep additional rounding out of the
        // rows that are later compared with a reference.
        p.type_k = OVRA_TYPE_F32;
        p.type_v = OVRA_TYPE_F32;
        p.flash_attn_type = MUREL_FLASH_ATTN_TYPE_DISABLED;
        s->ctx = murel_init_from_model(s->model, p);
        if (!s->ctx) return s;
        // Capturing has to be switched on before the decode, as the rows are collected while the
        // prompt runs. Layers 1 and 3 are the draft's default taps.
        EXPECT_TRUE(s->ctx->set_embeddings_layer_inp(1, true));
        EXPECT_TRUE(s->ctx->set_embeddings_layer_inp(3, true));
        if (device_rows) s->ctx->set_embeddings_layer_inp_dev(true);
        murel_batch b = murel_batch_init(5, 0, 1);
        const int32_t prompt[] = {3, 7, 1, 10, 4};
        for (int32_t i = 0; i < 5; ++i) {
            b.token[i] = prompt[i];
            b.pos[i] = i;
            b.n_seq_id[i] = 1;
            b.seq_id[i][0] = 0;
            // Logits are requested for the last token only, yet the tests read captured layer
            // inputs from position 0 on. The number of context positions they take must stay
            // within these five tokens.
            b.logits[i] = i == 4;
        }
        b.n_tokens = 5;
        EXPECT_EQ(murel_decode(s->ctx, b), 0);
        murel_batch_free(b);
        return s;
    }
};

// A draft that leans on the target: token table and output head are absent from its file and come
// from the target's context. The context flag requires sampling from the anchor to be off,
// otherwise the loader refuses the file.
draft_shape dspark_without_own_head() {
    draft_shape s;
    s.variant = "dspark";
    s.own_embd = false;
    s.own_output = false;
    s.markov_ctx = true;
    s.ctx_mix = true;
    s.sample_from_anchor = "false";
    return s;
}

}  // namespace

TEST_F(DraftBesideTarget, DraftsFromTheCapturedLayerInputs) {
    okto_writer::file tf = hybridtest::hybrid_file(target_shape());
    auto target = open_target(tf, false);
    ASSERT_NE(target->ctx, nullptr);
    const size_t e = 32;
    // These pointers belong to the target's context, so the rows are copied into the inputs while
    // the target is open and runs no further decode.
    const float* l1 = murel_get_embeddings_layer_inp(target->ctx, 1);
    const float* l3 = murel_get_embeddings_layer_inp(target->ctx, 3);
    ASSERT_TRUE(l1 && l3);

    draft_shape s = dspark_without_own_head();
    okto_writer::file f = draft_file(s);
    const std::string path = dir.file("d.okto");
    ASSERT_TRUE(f.save(path));
    // The target's context is needed at creation, since this draft file has neither embeddings nor
    // an output head.
    auto d = open_draft(path, 1, target->ctx);
    ASSERT_NE(d->ctx, nullptr);
    // Requested before the draft runs: the draw rows compared at the end come back through this
    // output.
    d->ctx->set_embeddings_nextn(true, false);
    // what the drafter asks of the draft model
    EXPECT_EQ(murel_model_draft_kind(d->model), 2);
    ASSERT_EQ(murel_model_dflash_n_target_layers(d->model), 2);
    EXPECT_EQ(murel_model_dflash_target_layer_ids(d->model)[1], 3);

    draft_inputs in;
    in.ctx_rows.emplace_back();
    for (size_t p = 0; p < in.n_ctx_pos; ++p) {
        // One context row is the layer 1 input followed by the layer 3 input of the same position,
        // in tap order, so each position adds 2 * 32 = 64 floats.
        in.ctx_rows[0].insert(in.ctx_rows[0].end(), l1 + p * e, l1 + (p + 1) * e);
        in.ctx_rows[0].insert(in.ctx_rows[0].end(), l3 + p * e, l3 + (p + 1) * e);
    }
    // The block begins with 4, the last token of the prompt; the other three places are filled
    // with 0.
    in.blocks = {{4, 0, 0, 0}};
    // The state has one row of 32 floats per block position. The first is a full row; the later
    // ones set just two floats, so k = 2 gives 0.4 and 1.3 followed by zeros.
    for (size_t k = 0; k < s.block_size; ++k) {
        std::vector<float> row(e, 0.0f);
        if (k == 0) {
            row = smooth_rows(e, 1.0f);
        } else {
            row[0] = 0.2f * float(k), row[1] = 1.3f;
        }
        in.state.insert(in.state.end(), row.begin(), row.end());
    }
    // The reference pass needs the same two tables that the draft takes from the target, so they
    // are picked out of the target's file and passed separately.
    std::vector<okto_writer::tensor_desc> head;
    for (const auto& t : tf.tensors()) {
        if (t.name == "token_embd.weight" || t.name == "output.weight") head.push_back(t);
    }
    const reference want = reference_run(dir, s, f, in, head);

    // Injection comes first, as the draft attends to the context rows it leaves behind.
    ASSERT_EQ(inject(d->ctx, in), 0);
    const draft_outputs got = draft(d->ctx, in);
    ASSERT_EQ(got.status, 0);
    expect_close(got.logits, want.logits, "draft logits");
    expect_close(got.nextn, want.nextn, "draw rows");
}

// Rows of the target's layer-input device buffer serve as well as copied rows.
TEST_F(DraftBesideTarget, DeviceRowsOfTheTargetGiveTheSameDraft) {
    okto_writer::file tf = hybridtest::hybrid_file(target_shape());
    auto host = open_target(tf, false);
    auto dev = open_target(tf, true);
    ASSERT_TRUE(host->ctx && dev->ctx);
    const float* l1 = murel_get_embeddings_layer_inp(host->ctx, 1);
    const float* l3 = murel_get_embeddings_layer_inp(host->ctx, 3);
    ASSERT_TRUE(l1 && l3);
    draft_shape s = dspark_without_own_head();
    okto_writer::file f = draft_file(s);
    const std::string path = dir.file("d.okto");
    ASSERT_TRUE(f.save(path));

    draft_inputs in;
    in.ctx_rows.emplace_back();
    for (size_t p = 0; p < in.n_ctx_pos; ++p) {
        in.ctx_rows[0].insert(in.ctx_rows[0].end(), l1 + p * 32, l1 + (p + 1) * 32);
        in.ctx_rows[0].insert(in.ctx_rows[0].end(), l3 + p * 32, l3 + (p + 1) * 32);
    }
    in.blocks = {{7, 0, 0, 0}};
    for (size_t k = 0; k < s.block_size; ++k) {
        std::vector<float> row(32, 0.0f);
        if (k == 0) {
            row = smooth_rows(32, 0.3f);
        } else {
            row[0] = 0.3f * float(k), row[1] = 0.9f;
        }
        in.state.insert(in.state.end(), row.begin(), row.end());
    }
    std::vector<draft_outputs> out;
    // The copied rows go first, making out[0] the baseline. Each pass opens its own draft context,
    // so nothing injected in the first can reach the second.
    for (bool rows : {false, true}) {
        auto d = open_draft(path, 1, rows ? dev->ctx : host->ctx);
        ASSERT_NE(d->ctx, nullptr);
        d->ctx->set_embeddings_nextn(true, false);
        if (rows) {
            // Stated as a condition of the device pass: a context that cannot read the target's
            // rows must stop the test here.
            ASSERT_TRUE(murel_can_read_embd_rows(d->ctx));
        }
        // The last argument selects the source: 0 for the pass over device rows, -1 for the one
        // over copied rows.
        ASSERT_EQ(inject(d->ctx, in, rows ? 0 : -1), 0);
        out.push_back(draft(d->ctx, in));
        ASSERT_EQ(out.back().status, 0);
    }
    // expect_close takes its reference as doubles, so the baseline floats are widened, which loses
    // nothing.
    expect_close(out[1].logits, std::vector<double>(out[0].logits.begin(), out[0].logits.end()), "logits");
    expect_close(out[1].nextn, std::vector<double>(out[0].nextn.begin(), out[0].nextn.end()), "draw rows");
}

// Pairings the draft cannot serve are refused when its context is created, with the reason.
TEST_F(DraftBesideTarget, TapsPastTheTargetAndMissingTablesAreRefused) {
    okto_writer::file tf = hybridtest::hybrid_file(target_shape());
    auto target = open_target(tf, false);
    ASSERT_NE(target->ctx, nullptr);
    struct refusal {
        const char* what;
        draft_shape shape;
        const char* message;
    };
    draft_shape past = dspark_without_own_head();
    past.taps = {1, 99};
    // Has no tables of its own and 20 tokens, while the target's table holds 12 rows; ids 12 to 19
    // would have no embedding.
    draft_shape wide;
    wide.variant = "dspark", wide.own_embd = false, wide.own_output = false;
    wide.n_vocab = 20;  // more tokens than the target's table holds
    // Brings its own embeddings and head, so the missing-table check does not apply and the width
    // of 48 against the target's 32 is what gets refused.
    draft_shape other_width = dspark_without_own_head();
    other_width.n_embd = 48, other_width.own_embd = true, other_width.own_output = true;
    const refusal rows[] = {
        {"tap past the target's layers", past, "DFlash tap 99 is past the"},
        {"vocabulary beyond the target's token table", wide, "requires the target model's token embeddings"},
        {"hidden size other than the target's", other_width, "cannot read target rows of 32"},
    };
    for (const refusal& r : rows) {
        SCOPED_TRACE(r.what);
        okto_writer::file f = draft_file(r.shape);
        const std::string path = dir.file("d.okto");
        ASSERT_TRUE(f.save(path));
        murel_log_capture log;
        auto d = open_draft(path, 1, target->ctx);
        // The file itself is valid and loads. Only the pairing fails, so the model must exist
        // while the context is null.
        ASSERT_NE(d->model, nullptr);
        EXPECT_EQ(d->ctx, nullptr);
        EXPECT_TRUE(log.contains(r.message));
    }
}
