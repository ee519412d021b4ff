// Graph inputs filled from micro-batches, checked against values built directly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph_test_util.h"

namespace {

using graphtest::cpu_model;
using graphtest::graph_run;

// One layer of embedding width 4. The tests lean on that width: mean pooling is fed a {4, 4}
// tensor and the cross embeddings must come out with ne[0] == 4. The hyperparameters are set
// before allocate().
struct plain_model : cpu_model {
    plain_model() {
        model.arch = LLM_ARCH_QWEN2;
        modeltest::set_dense_layers(model.hparams, 1, 4, 1, 1, 8);
        allocate();
    }
};

std::vector<float> floats(ovra_tensor* t) { return graphtest::get_f32(t); }

TEST(GraphInputs, PoolingSelectorsFollowPositionsAndSequences) {
    plain_model m;
    // two sequences: 0 holds positions 7 and 3, 1 holds positions 0..3
    graphtest::ubatch_data ub({7, 3, 0, 1, 2, 3}, {0, 0, 1, 1, 1, 1});
    // The six tokens are described as six groups of one token, so 1 * 6 still equals the token
    // count although the two sequences have different lengths.
    ub.ub.n_seq_tokens = 1;
    ub.ub.n_seqs = 6;
    struct cls_case {
        int32_t pooling;
        bool causal;
        std::vector<int32_t> rows;
    };
    // Each row list has one entry per sequence. LAST takes the highest position: 7 sits in row 0
    // and 3 of the second sequence in row 5. CLS takes the lowest: rows 1 and 2. RANK acts like
    // LAST when attention is causal and like CLS when it is not. Position 7 stands before 3 so
    // that choosing by row order would give a wrong answer.
    const cls_case cases[] = {
        {MUREL_POOLING_LAST, true, {0, 5}},
        {MUREL_POOLING_CLS, true, {1, 2}},
        {MUREL_POOLING_RANK, true, {0, 5}},
        {MUREL_POOLING_RANK, false, {1, 2}},
    };
    for (const cls_case& c : cases) {
        SCOPED_TRACE(c.pooling * 10 + c.causal);
        murel_cparams cp;
        cp.embeddings = true;
        cp.pooling_type = c.pooling;
        cp.causal_attn = c.causal;
        graph_run run(m.model, ub.ub, cp);
        ovra_tensor* cls = run.g->build_inp_cls();
        // The selector holds integers, so it is cast for the float reader; row numbers this small
        // stay exact.
        ovra_tensor* f = ovra_cast(run.ctx(), cls, OVRA_TYPE_F32);
        run.compute(f);
        std::vector<float> got = floats(f);
        EXPECT_EQ(std::vector<int32_t>(got.begin(), got.end()), c.rows);
    }
    murel_cparams cp;
    cp.embeddings = true;
    cp.pooling_type = MUREL_POOLING_MEAN;
    graph_run run(m.model, ub.ub, cp);
    ovra_tensor* mean = run.g->build_inp_mean();
    // Scaling by 1 gives the graph an operation to compute while leaving the input's values as
    // they are.
    ovra_tensor* out = ovra_scale(run.ctx(), mean, 1.0f);
    run.compute(out);
    // One row of six token weights per sequence: 1/2 for the two tokens of sequence 0, then 1/4
    // for the four tokens of sequence 1. Each row sums to 1.
    const std::vector<float> want = {0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0.25f, 0.25f, 0.25f, 0.25f};
    EXPECT_EQ(floats(out), want);
}

TEST(GraphInputs, MeanPoolingOfTheEmbeddings) {
    plain_model m;
    graphtest::ubatch_data ub({0, 1, 2, 3});
    ub.ub.n_seq_tokens = 4;
    murel_cparams cp;
    cp.embeddings = true;
    cp.pooling_type = MUREL_POOLING_MEAN;
    graph_run run(m.model, ub.ub, cp);
    ovra_tensor* embd = run.input(OVRA_TYPE_F32, {4, 4});
    // build_pooling takes its source from res.t_embd, so this has to be set before the call.
    run.res.t_embd = embd;
    run.g->build_pooling(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(run.res.t_embd_pooled, nullptr);
    std::vector<float> x(16);
    for (size_t i = 0; i < x.size(); i++) x[i] = float(i);
    run.compute(run.res.t_embd_pooled, {{embd, x}});
    // Token t holds 4t + e in column e, so column 0 averages (0 + 4 + 8 + 12) / 4 = 6 and each
    // next column is one higher.
    EXPECT_EQ(floats(run.res.t_embd_pooled), (std::vector<float>{6, 7, 8, 9}));
    // embeddings with pooling drop the logits
    run.res.t_logits = embd;
    // t_logits was made non-null just before, so a null afterwards can only come from this call.
    run.g->expand_logits();
    EXPECT_EQ(run.res.t_logits, nullptr);
}

TEST(GraphInputs, AttentionTemperatureBothForms) {
    plain_model m;
    m.model.hparams.n_attn_temp_floor_scale = 4;
    m.model.hparams.f_attn_temp_scale = 0.1f;
    m.model.hparams.f_attn_temp_offset = 1.0f;
    // With a floor scale of 4, positions 0, 3, 7 and 100 give quotients 0.25, 1, 2 and 25.25. The
    // logarithmic form floors them, so position 0 yields exactly 1.0 and position 7 yields ln(3) *
    // 0.1 + 1, about 1.110. The power form keeps the fraction and ignores the offset: position 7
    // yields 3^0.1, about 1.116.
    graphtest::ubatch_data ub({0, 3, 7, 100});
    for (bool power : {false, true}) {
        m.model.hparams.attn_temp_log1p = power;
        graph_run run(m.model, ub.ub);
        ovra_tensor* t = run.g->build_inp_attn_scale();
        ovra_tensor* out = ovra_scale(run.ctx(), t, 1.0f);
        run.compute(out);
        const std::vector<float> got = floats(out);
        for (size_t i = 0; i < 4; i++) {
            const double p = ub.pos[i];
            const double want = power ? std::exp(std::log1p((p + 1.0) / 4.0) * 0.1)
                                      : std::log(std::floor((p + 1.0) / 4.0) + 1.0) * 0.1 + 1.0;
            EXPECT_NEAR(got[i], want, 1e-6) << i;
        }
        // only the power-law form can be reused
        EXPECT_EQ(run.res.inputs.back()->can_reuse(run.params), power);
    }
}

TEST(GraphInputs, CrossEmbeddingsFallBackToTheTrainingLength) {
    plain_model m;
    // The batch has a single token and no cross data is supplied, so a length of 32 can only come
    // from this field.
    m.model.hparams.n_ctx_train = 32;
    graphtest::ubatch_data ub({0});
    graph_run run(m.model, ub.ub);
    ovra_tensor* t = run.g->build_inp_cross_embd();
    EXPECT_EQ(t->ne[0], 4);
    EXPECT_EQ(t->ne[1], 32);
}

}  // namespace
