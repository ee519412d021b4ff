// Loading the hybrid delta-net decoders: the looped model's configuration
// and shared slot weights, fused and separate projections, the
// mixture-of-experts relatives, NextN layers and every load-time refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "model_load_util.h"
#include "models/models.h"
#include "qwen35_test_util.h"

using namespace hybridtest;
using modeltest::load_model;

namespace {

// Sets (or clears) VELOTUNE_LOOP_DEPTH for one scope.
class loop_depth_env {
public:
    // Copies the old value into a string before changing anything, because setenv and unsetenv may
    // invalidate the pointer getenv returned. A null value clears the variable, while an empty
    // string sets it to empty, and the Refusals rows use both.
    explicit loop_depth_env(const char* value) {
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back what the constructor found. Nested objects unwind in reverse order, so an instance
    // inside a test body restores the cleared state that the fixture's own instance set up.
    ~loop_depth_env() {
        if (old_) {
            setenv(name, old_->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    static constexpr const char* name = "VELOTUNE_LOOP_DEPTH";
    // Disengaged means the variable was not set at all, which the destructor must tell apart from
    // a variable set to an empty string.
    std::optional<std::string> old_;
};

// Each test gets its own scratch directory, captures error-level log output and starts with the
// loop depth variable cleared, so a value in the developer's shell cannot change which depth a
// model runs.
class HybridLoad : public ::testing::Test {
protected:
    scratch_dir dir{"qwen35-load"};
    murel_log_capture log{OVRA_LOG_LEVEL_ERROR};
    loop_depth_env env{nullptr};

    static murel_model_params params(bool mtp = false) {
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        p.load_mtp = mtp;
        return p;
    }
    // Writes the file under one fixed name, so a later load in the same test overwrites the file
    // of the earlier one. A failed save is recorded as a test failure but the load is still
    // attempted.
    modeltest::loaded_model load(okto_writer::file& f, bool mtp = false) {
        const std::string path = dir.file("m.okto");
        EXPECT_TRUE(f.save(path));
        return load_model(path, params(mtp));
    }
    // Turns a refused load into its message, and a load that does not throw into an empty string.
    // The refusal tests search for a non-empty text, so a file that wrongly loads fails them too.
    // The file is taken by value so that callers can pass a temporary, which load, taking a
    // non-const reference, would not accept.
    std::string load_error(okto_writer::file f, bool mtp = false) {
        try {
            load(f, mtp);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// The cast is to a reference, so a model of another class throws std::bad_cast instead of yielding
// null. The result points into m, which has to outlive it.
const murel_model_qwen35& as_qwen35(const modeltest::loaded_model& m) {
    return dynamic_cast<const murel_model_qwen35&>(*m.model);
}

}  // namespace

TEST_F(HybridLoad, LoopedModelSharesSlotZeroWeightsAndKeepsItsLayout) {
    // The slots cover layers 1 to 4: slot 0 is layers 1 and 2, slot 1 is layers 3 and 4. Layer 0
    // runs before the loop and layer 5 after it, since 1 + 2 * 2 = 5.
    hybrid_shape s;  // 6 layers; loop start 1, length 2, two stored slots
    okto_writer::file f = hybrid_file(s);
    auto m = load(f);
    ASSERT_TRUE(m.loaded);
    const murel_model_qwen35& q = as_qwen35(m);
    EXPECT_EQ(q.loop_start, 1u);
    EXPECT_EQ(q.loop_length, 2u);
    // loop_depth is the number of slots stored in the file and loop_run_depth the number that will
    // be computed. They agree here because two slots are stored and the variable is unset.
    EXPECT_EQ(q.loop_depth, 2u);
    EXPECT_EQ(q.loop_run_depth, 2u);
    EXPECT_FLOAT_EQ(q.loop_ortho_eps, 1e-3f);
    EXPECT_EQ(q.graph_nodes_per_tensor(), 32u);
    EXPECT_EQ(q.hparams.rope_type, 40);
    EXPECT_EQ(q.hparams.n_pos_per_embd(), 4u);
    EXPECT_EQ(q.hparams.rope_sections[1], 3);
    ASSERT_TRUE(q.loop_proj && q.loop_scale && q.loop_decay && q.loop_init);
    // The initial state has one row per position, so its row count limits how far a looped model
    // can decode.
    EXPECT_EQ(q.loop_init->ne[1], int64_t(s.n_ctx));
    // Layers 1, 3 and 5 are full attention (interval 2), the others delta nets.
    for (uint32_t i = 0; i < s.n_layer; i++) EXPECT_EQ(q.hparams.is_recr(i), is_recurrent(s, i)) << i;
    // Slot 1 (layers 3 and 4) runs slot 0's (layers 1 and 2) weights.
    EXPECT_EQ(q.layers[3].wq, q.layers[1].wq);
    EXPECT_EQ(q.layers[3].ffn_down, q.layers[1].ffn_down);
    EXPECT_EQ(q.layers[4].wqkv, q.layers[2].wqkv);
    EXPECT_EQ(q.layers[4].ssm_out, q.layers[2].ssm_out);
    // Layer 5 lies after the last slot. It is an attention layer like layer 1, yet must have
    // weights of its own.
    EXPECT_NE(q.layers[5].ffn_down, q.layers[1].ffn_down);
    EXPECT_TRUE(q.layers[2].wqkv && q.layers[2].attn_gate && q.layers[2].ssm_beta && q.layers[2].ssm_alpha);
    // The default file stores the projections separately, so the fused tensor's pointer has to
    // stay null. The graph can then tell the two forms apart by which pointer is set.
    EXPECT_EQ(q.layers[2].wqkv_gate, nullptr);
    EXPECT_TRUE(q.layers[1].wq && q.layers[1].attn_q_norm && q.layers[1].attn_k_norm);
    EXPECT_EQ(q.layers[1].wq->ne[1], int64_t(2 * s.head * s.n_head));  // query and gate
    EXPECT_NE(q.output, q.tok_embd);
    EXPECT_EQ(q.cls_out, nullptr);
    EXPECT_EQ(std::string(llm_type_name(q.type)), "?B");
}

TEST_F(HybridLoad, FusedProjectionsAndTiedHead) {
    hybrid_shape s;
    s.fused_qkvz = true;
    s.fused_ba = true;
    s.fused_attn_qkv = true;
    s.separate_output = false;
    s.cls_output = true;
    // The loop has to go because of the interval below: with interval 3, layer 2 is attention and
    // layer 4 a delta net, and a slot of length 2 starting at layer 1 would make layer 4 run layer
    // 2's weights.
    s.loop_depth = 0;
    s.interval = 3;
    okto_writer::file f = hybrid_file(s);
    auto m = load(f);
    ASSERT_TRUE(m.loaded);
    const murel_model_qwen35& q = as_qwen35(m);
    EXPECT_EQ(q.loop_depth, 0u);
    EXPECT_EQ(q.loop_proj, nullptr);
    // With interval 3, layers 2 and 5 are attention and the others delta nets, so layer 0 shows
    // the fused delta-net tensors and layer 2 the fused attention projection.
    EXPECT_TRUE(q.layers[0].wqkv_gate && q.layers[0].ssm_beta_alpha);
    EXPECT_FALSE(q.layers[0].wqkv || q.layers[0].attn_gate || q.layers[0].ssm_beta || q.layers[0].ssm_alpha);
    EXPECT_TRUE(q.layers[2].wqkv);
    EXPECT_EQ(q.layers[2].wq, nullptr);
    ASSERT_NE(q.output, nullptr);
    // The file has no output tensor, so the head falls back to the token embedding. Names are
    // compared, which holds whether or not the two pointers are the same object.
    EXPECT_STREQ(q.output->name, q.tok_embd->name);
    EXPECT_TRUE(q.cls_out && q.cls_out_b);
    // Without a loop every layer has its own weights.
    EXPECT_NE(q.layers[3].wqkv_gate, q.layers[0].wqkv_gate);
}

TEST_F(HybridLoad, RunDepthFollowsStoredDepthAndEnvironment) {
    struct row {
        uint32_t stored;
        const char* env;
        uint32_t run;
    };
    // Without the variable the run depth is the stored depth capped at 2, so three stored slots
    // run two. The variable can lower the depth or raise it to 3, as long as that many slots are
    // stored.
    const row rows[] = {{1, nullptr, 1}, {2, nullptr, 2}, {3, nullptr, 2}, {3, "3", 3},
                        {3, "1", 1},     {2, "1", 1},     {2, "2", 2}};
    for (const row& r : rows) {
        hybrid_shape s;
        // Three slots of length 2 from layer 1 end at 1 + 3 * 2 = 7, which does not fit the
        // default six layers.
        s.n_layer = 8;
        s.loop_depth = r.stored;
        // Has to be set before the load, where the run depth is decided, and is undone at the end
        // of each pass so that a null row really sees the variable unset.
        loop_depth_env e(r.env);
        okto_writer::file f = hybrid_file(s);
        auto m = load(f);
        ASSERT_TRUE(m.loaded);
        EXPECT_EQ(as_qwen35(m).loop_run_depth, r.run) << r.stored << " " << (r.env ? r.env : "unset");
    }
}

TEST_F(HybridLoad, Refusals) {
    // Builds a default shape with one edit applied, so that each row departs from a loadable file
    // in a single respect.
    auto with = [](auto edit) {
        hybrid_shape s;
        edit(s);
        return s;
    };
    // A null env leaves the variable unset. The message is a part of the expected error, not the
    // whole of it.
    struct row {
        const char* what;
        hybrid_shape shape;
        const char* env;
        const char* message;
    };
    // The loop rows follow from the arithmetic of the default shape: start 3 with two slots of
    // length 2 ends at 7, past the six layers. Among the depths, 12 checks that the whole text is
    // judged and not just its leading 1, which would be a valid depth.
    const row rows[] = {
        {"interval 0", with([](hybrid_shape& s) { s.interval = 0; }), nullptr,
         "invalid qwen35.full_attention_interval of 0"},
        {"loop past the main layers", with([](hybrid_shape& s) { s.loop_start = 3; }), nullptr,
         "invalid loop: start 3, length 2 and 2 slots do not fit the 6 main layers"},
        {"empty loop slot", with([](hybrid_shape& s) { s.loop_length = 0; }), nullptr, "invalid loop: start 1, length 0"},
        {"slot of other layer kinds", with([](hybrid_shape& s) { s.interval = 3; }), nullptr,
         "invalid loop: layer 4 is a delta-net layer but runs the weights of attention layer 2"},
        {"more slots than stored", {}, "3", "This OKTO has fewer loop slots than requested. Install the multi-depth LM OKTO."},
        {"depth 0", {}, "0", "VELOTUNE_LOOP_DEPTH must be 1, 2 or 3"},
        {"depth 4", {}, "4", "VELOTUNE_LOOP_DEPTH must be 1, 2 or 3"},
        {"depth 12", {}, "12", "VELOTUNE_LOOP_DEPTH must be 1, 2 or 3"},
        {"empty depth", {}, "", "VELOTUNE_LOOP_DEPTH must be 1, 2 or 3"},
    };
    for (const row& r : rows) {
#ifdef _WIN32
        // The Windows C runtime cannot hold an empty variable: setting one removes it.
        if (r.env && !*r.env) continue;
#endif
        loop_depth_env e(r.env);
        const std::string err = load_error(hybrid_file(r.shape));
        EXPECT_NE(err.find(r.message), std::string::npos) << r.what << ": " << err;
    }
    // A model without a loop never reads the variable.
    {
        // 7 would be refused if it were read, so an empty error shows that the load did not look
        // at it.
        loop_depth_env e("7");
        EXPECT_EQ(load_error(hybrid_file(with([](hybrid_shape& s) { s.loop_depth = 0; }))), "");
    }
    // Sizes the graph cannot compute with.
    {
        // The second argument of hybrid_file names what to leave out. The key is dropped first and
        // then set by hand, so the file carries the bad value once while all its tensors keep
        // their normal sizes.
        okto_writer::file f = hybrid_file({}, {"qwen35.ssm.inner_size"});
        f.set("qwen35.ssm.inner_size", uint32_t(24));
        EXPECT_NE(load_error(f).find("invalid delta-net inner size 24"), std::string::npos);
    }
    {
        okto_writer::file f = hybrid_file({}, {"qwen35.attention.value_length"});
        f.set("qwen35.attention.value_length", uint32_t(8));
        EXPECT_NE(load_error(f).find("key 16 and value 8 differ"), std::string::npos);
    }
    // Missing loop tensors and keys are the loader's errors.
    EXPECT_NE(load_error(hybrid_file({}, {"loop.initial_state"})).find("tensor 'loop.initial_state' not found"),
              std::string::npos);
    // Only the key's name is looked for, which leaves the loader free to word its error.
    EXPECT_NE(load_error(hybrid_file({}, {"qwen35.ssm.conv_kernel"})).find("qwen35.ssm.conv_kernel"),
              std::string::npos);
    EXPECT_NE(load_error(hybrid_file({}, {"qwen35.rope.dimension_sections"})).find("rope.dimension_sections"),
              std::string::npos);
    // Sections the rope kernel would add past int or divide by.
    for (const std::vector<int32_t>& sections : std::vector<std::vector<int32_t>>{
             {2147483647, 2147483647, 3, 0}, {2, -3, 3, 0}, {0, 0, 0, 0}, {16, 16, 16, 16}}) {
        // The first set overflows int as soon as its two leading sections are added, the second
        // has a negative section, the third adds up to zero and the fourth to 64, where the
        // sections of a valid file, 2, 3, 3 and 0, add up to 8.
        okto_writer::file f = hybrid_file({}, {"qwen35.rope.dimension_sections"});
        f.set_arr("qwen35.rope.dimension_sections", sections);
        EXPECT_NE(load_error(f).find("invalid rope dimension sections"), std::string::npos) << sections[0];
    }
}

TEST_F(HybridLoad, StoredRecurrentFlagsWin) {
    hybrid_shape s;
    s.loop_depth = 0;
    s.interval = 3;
    // A delta-net layer and an attention layer need different tensors, so changing layer 0's kind
    // means leaving out its delta-net tensors here and adding attention tensors below.
    okto_writer::file f = hybrid_file(s, {"blk.0.attn_qkv.weight", "blk.0.attn_gate.weight", "blk.0.ssm_beta.weight",
                                          "blk.0.ssm_alpha.weight", "blk.0.ssm_conv1d.weight", "blk.0.ssm_dt.bias",
                                          "blk.0.ssm_a", "blk.0.ssm_norm.weight", "blk.0.ssm_out.weight"});
    // Layer 0 becomes an attention layer through the stored flags.
    f.set_arr("qwen35.attention.recurrent_layers", std::vector<uint32_t>{0, 1, 0, 1, 1, 0});
    // The query projection is twice as wide as the heads need because its second half is the
    // output gate. The output projection below therefore takes head * n_head inputs and not q.
    const int64_t e = s.n_embd, q = 2 * s.head * s.n_head, kv = s.head * s.n_head_kv;
    f.tensor("blk.0.attn_q.weight", OVRA_TYPE_F32, {e, q});
    f.tensor("blk.0.attn_k.weight", OVRA_TYPE_F32, {e, kv});
    f.tensor("blk.0.attn_v.weight", OVRA_TYPE_F32, {e, kv});
    f.tensor("blk.0.attn_output.weight", OVRA_TYPE_F32, {int64_t(s.head * s.n_head), e});
    f.tensor("blk.0.attn_q_norm.weight", OVRA_TYPE_F32, {int64_t(s.head)});
    f.tensor("blk.0.attn_k_norm.weight", OVRA_TYPE_F32, {int64_t(s.head)});
    auto m = load(f);
    ASSERT_TRUE(m.loaded);
    // Interval 3 alone would make layer 0 a delta net. The stored flags differ from the interval's
    // pattern 1, 1, 0, 1, 1, 0 in that first entry, so this check can tell which of the two was
    // used.
    EXPECT_FALSE(m.model->hparams.is_recr(0));
    EXPECT_TRUE(m.model->layers[0].wq != nullptr);
}

TEST_F(HybridLoad, NextnLayersAreAttentionAndLoadOnRequest) {
    for (const char* arch : {"qwen35", "qwen35moe", "qwen3next"}) {
        hybrid_shape s;
        s.arch = arch;
        s.n_nextn = 1;
        s.loop_depth = 0;
        for (bool mtp : {false, true}) {
            okto_writer::file f = hybrid_file(s);
            auto m = load(f, mtp);
            ASSERT_TRUE(m.loaded) << arch;
            // The NextN layer sits right after the main ones, at index n_layer. It has an entry in
            // the layer list even when its tensors were not asked for.
            const murel_layer& l = m.model->layers[s.n_layer];
            EXPECT_FALSE(m.model->hparams.is_recr(s.n_layer)) << arch;
            // Without the request the projection stays null although the file holds it. The load
            // itself succeeds either way.
            EXPECT_EQ(l.nextn.eh_proj != nullptr, mtp) << arch;
            EXPECT_EQ(l.nextn.embed_tokens, nullptr);
            EXPECT_EQ(l.nextn.shared_head_head, nullptr);
        }
    }
}

TEST_F(HybridLoad, MixtureOfExpertsRelatives) {
    for (const char* arch : {"qwen35moe", "qwen3next"}) {
        for (bool shexp : {true, false}) {
            hybrid_shape s;
            s.arch = arch;
            // The shape's loop_depth is left at its default of two slots. In a looped qwen35 that
            // would make layer 3 run layer 1's weights, which the last check of this loop rules
            // out here.
            s.shared_expert = shexp;
            okto_writer::file f = hybrid_file(s);
            auto m = load(f);
            ASSERT_TRUE(m.loaded) << arch;
            const murel_model& model = *m.model;
            EXPECT_EQ(model.graph_nodes_per_tensor(), 32u);
            EXPECT_EQ(model.hparams.rope_type, std::string(arch) == "qwen3next" ? 2 : 40) << arch;
            const murel_layer& l = model.layers[0];
            EXPECT_TRUE(l.ffn_gate_inp && l.ffn_gate_exps && l.ffn_up_exps && l.ffn_down_exps);
            // The down projection reads the expert's hidden width, so that width is its first
            // dimension.
            EXPECT_EQ(l.ffn_down_exps->ne[0], int64_t(s.n_ff_exp));
            EXPECT_EQ(l.ffn_up_shexp != nullptr, shexp);
            // By default qwen3next files store the delta-net inputs grouped in ssm_in and ssm_ba,
            // while qwen35moe files use the four separate projections.
            if (std::string(arch) == "qwen3next") {
                EXPECT_TRUE(l.ssm_in && l.ssm_ba);
            } else {
                EXPECT_TRUE(l.wqkv && l.attn_gate && l.ssm_beta && l.ssm_alpha);
            }
            // No loop in these architectures: every layer has its own weights.
            EXPECT_NE(model.layers[3].ffn_gate_inp, model.layers[1].ffn_gate_inp);
        }
    }
}

TEST_F(HybridLoad, MixtureOfExpertsRefusals) {
    for (const char* arch : {"qwen35moe", "qwen3next"}) {
        hybrid_shape s;
        s.arch = arch;
        // With both count keys left out the expert count is zero, which has to be refused by name
        // and not surface later as a missing tensor.
        okto_writer::file f = hybrid_file(s, {s.arch + ".expert_count", s.arch + ".expert_used_count"});
        EXPECT_NE(load_error(f).find(std::string(arch) + " model cannot have zero experts"), std::string::npos);
    }
    {
        hybrid_shape s;
        s.arch = "qwen3next";
        s.n_group = 3;  // 4 value heads over 3 key heads
        EXPECT_NE(load_error(hybrid_file(s)).find("4 value heads are not a multiple of 3 key heads"),
                  std::string::npos);
    }
    {
        hybrid_shape s;
        s.arch = "qwen3next";
        // The default file has no separate projections to fall back on, so losing the grouped
        // tensor leaves layer 0 without either form.
        EXPECT_NE(load_error(hybrid_file(s, {"blk.0.ssm_in.weight"})).find("delta-net layer 0 needs blk.0.ssm_in.weight"),
                  std::string::npos);
    }
    {
        hybrid_shape s;
        s.arch = "qwen3next";
        s.grouped = false;  // the separate projections serve as well
        okto_writer::file f = hybrid_file(s);
        auto m = load(f);
        EXPECT_TRUE(m.loaded && m.model->layers[0].wqkv && !m.model->layers[0].ssm_in);
    }
    {
        hybrid_shape s;
        s.arch = "qwen35moe";
        // Layer 2 is a delta net under the default interval, and one missing separate projection
        // is enough for the refusal.
        EXPECT_NE(load_error(hybrid_file(s, {"blk.2.attn_gate.weight"})).find("delta-net layer 2 needs"),
                  std::string::npos);
    }
}
