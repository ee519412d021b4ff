// Loading the lightning-attention, block-sparse, latent-attention, hybrid,
// looped and encoder architectures from tiny okto files: every class through
// the factory, the layer layouts the keys choose, size labels and refusals.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archs_mq3_files.h"
#include "model_load_util.h"
#include "models/archs-mq3.h"

using namespace mq3test;

namespace {

// EveryArchitectureLoads passes each name to make() and expects the same string back from
// arch_name(), so an entry has to be spelled as the loader spells it.
const char* const ARCHS[] = {"minimax-01", "minimax-m2",     "minimax-m3",     "minicpm3",     "minicpm",
                             "mistral3",   "mistral-large4", "nemotron_h",     "nemotron_h_moe", "nanbeige",
                             "muse-glimmer", "muse-spark",   "modern-bert"};

// Tests build a file with make(), edit it, and load it through load() or load_error(). Both write
// to one m.okto, so each load replaces the file of the one before, and several tests rely on that
// by editing one arch_file step by step and loading it again. The directory and the log capture
// are new for each test.
class ArchsMQ3 : public ::testing::Test {
protected:
    scratch_dir dir{"archs-mq3"};
    murel_log_capture log{OVRA_LOG_LEVEL_WARN};

    // With tensors set to false only the keys are turned into hparams, which suits tests that
    // empty f.tensors first; a normal load of such a file would be refused for its first required
    // tensor. A failed save is recorded with EXPECT, as ASSERT cannot be used in a function that
    // returns a value, and loader exceptions pass through to the caller.
    modeltest::loaded_model load(const arch_file& f, bool tensors = true) {
        const std::string path = dir.file("m.okto");
        EXPECT_TRUE(f.save(path));
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        return modeltest::load_model(path, p, {}, tensors);
    }
    // Loads with tensors, so it catches refusals that come from the keys as well as those that
    // come from tensor shapes. If nothing is thrown, the result holds no loader message and the
    // caller's search for one fails.
    std::string load_error(const arch_file& f) {
        try {
            load(f);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// The index counts layers as the model runs them, which for a looped model is more than the file
// stores. The reference points into m, so m has to outlive it.
const murel_layer& layer(const modeltest::loaded_model& m, int il) { return m.model->layers[size_t(il)]; }

// Layer 2 of the nemotron_h_moe file routes over 3 of the model's 4 experts.
void three_expert_layer(arch_file& f) {
    // The router's column count is what gives a layer its own number of experts, so the bias and
    // the last dimension of both expert tensors have to be 3 as well. Callers then add a scale
    // sized for 4 experts and expect it to be refused.
    f.add("blk.2.ffn_gate_inp.weight", {f.e, 3});
    f.add("blk.2.exp_probs_b.bias", {3});
    f.add("blk.2.ffn_up_exps.weight", {f.e, 16, 3});
    f.add("blk.2.ffn_down_exps.weight", {16, f.e, 3});
}

// Experts of width 16 in layers 2 and 3, behind their latent projections, less the tensor named.
void latent_experts_without(arch_file& f, const std::string& missing) {
    // Builds a complete latent layout for both expert layers and then removes one tensor, so that
    // the missing projection is the only fault. The experts now read and write 16 values instead
    // of f.e, and without a projection on each side they no longer fit the width of the model.
    f.akey("moe_latent_size", uint32_t(16));
    for (int il : {2, 3}) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // F, the expert width, and E, the expert count, are read before the tensor is replaced
        // further down. Read afterwards they would still be there, but the first dimension would
        // already have changed from f.e to 16.
        const int64_t F = f.tensors.at(p + "ffn_up_exps.weight")[1], E = f.tensors.at(p + "ffn_up_exps.weight")[2];
        f.add(p + "ffn_latent_down.weight", {f.e, 16});
        f.add(p + "ffn_latent_up.weight", {16, f.e});
        f.add(p + "ffn_up_exps.weight", {16, F, E});
        f.add(p + "ffn_down_exps.weight", {F, 16, E});
    }
    // Dropped last, because the loop adds both projections to both layers and would put the tensor
    // back.
    f.drop(missing);
}

}  // namespace

TEST_F(ArchsMQ3, EveryArchitectureLoads) {
    for (const char* a : ARCHS) {
        SCOPED_TRACE(a);
        const arch_file f = make(a);
        // Holds the loader's message so that the assertion after the try block can show it
        // together with the traced name, instead of the exception ending the test.
        std::string err;
        modeltest::loaded_model m;
        try {
            m = load(f);
        } catch (const std::exception& e) {
            err = e.what();
        }
        // Ends the test at the first architecture that fails, since m.model is dereferenced below
        // and is not set after a throw.
        ASSERT_EQ(err, "");
        ASSERT_TRUE(m.loaded);
        EXPECT_EQ(m.model->arch_name(), a);
        EXPECT_EQ(m.model->type_name(), "?B");
        // Every tensor of the file was taken by some slot.
        EXPECT_EQ(m.model->n_tensors(), f.tensors.size());
    }
    // The expert variant of the hybrid is its own class over the same loader.
    auto m = load(make("nemotron_h_moe"));
    // arch_name() only compares strings, so the cast is what shows which class the factory really
    // built.
    EXPECT_NE(dynamic_cast<murel_model_nemotron_h_moe*>(m.model.get()), nullptr);
}

// The first list falls back to the token embedding, checked by pointer so that a copy would fail.
// The second list insists on a stored head and must name the absent tensor. nemotron_h_moe and
// modern-bert are in neither list.
TEST_F(ArchsMQ3, TiedHeads) {
    for (const char* a : {"minimax-01", "minicpm3", "minicpm", "mistral3", "nemotron_h", "nanbeige"}) {
        SCOPED_TRACE(a);
        arch_file f = make(a);
        f.drop("output.weight");
        auto m = load(f);
        EXPECT_EQ(m.model->output, m.model->tok_embd);
    }
    for (const char* a : {"minimax-m2", "minimax-m3", "mistral-large4", "muse-glimmer", "muse-spark"}) {
        SCOPED_TRACE(a);
        arch_file f = make(a);
        f.drop("output.weight");
        EXPECT_NE(load_error(f).find("tensor 'output.weight' not found"), std::string::npos);
    }
}

// Most blocks check the hparams flags together with the tensor slots, since a layer whose flag and
// weights disagree could not be run. Where a block loads more than once, later edits add to the
// earlier ones.
TEST_F(ArchsMQ3, LayerLayoutsFollowTheKeys) {
    // minimax-01: every interval-th layer attends over the cache; an explicit list wins.
    {
        arch_file f = make("minimax-01", 8);
        f.tensors.clear();
        // Without the key the default interval applies. Of eight layers only layer 7, the eighth,
        // attends over the cache, and the other seven are recurrent.
        f.keys.erase("minimax-01.full_attention_interval");
        auto m = load(f, false);
        for (uint32_t il = 0; il < 8; il++) EXPECT_EQ(m.model->hparams.is_recr(il), il != 7) << il;
        // The recurrent layers keep 8 * 8 * 4 = 256 state values, while the other recurrent size,
        // n_embd_r, stays zero.
        EXPECT_EQ(m.model->hparams.n_embd_s(), 8u * 8u * 4u);
        EXPECT_EQ(m.model->hparams.n_embd_r(), 0u);
        // A 1 marks a recurrent layer. The list differs from the interval rule on purpose: layers
        // 0 and 3 now attend, and layer 7, which attended before, becomes recurrent.
        f.akey_arr("attention.recurrent_layers", std::vector<uint32_t>{0, 1, 1, 0, 1, 1, 1, 1});
        m = load(f, false);
        EXPECT_FALSE(m.model->hparams.is_recr(0));
        EXPECT_FALSE(m.model->hparams.is_recr(3));
        EXPECT_TRUE(m.model->hparams.is_recr(7));
    }
    // minimax-01 without gate experts loads with ungated ones.
    {
        arch_file f = make("minimax-01");
        f.drop_blk("ffn_gate_exps.weight");
        auto m = load(f);
        EXPECT_EQ(layer(m, 0).ffn_gate_exps, nullptr);
        EXPECT_NE(layer(m, 1).wq, nullptr);
        EXPECT_EQ(layer(m, 1).attn_gate, nullptr);
    }
    // minimax-m3: the indexer follows the leading dense layers unless listed.
    {
        // Layer 0 is the leading dense layer, so it has neither the flag nor the indexer tensors,
        // and layer 1 has both.
        auto m = load(make("minimax-m3"));
        EXPECT_FALSE(m.model->hparams.is_indexer_full(0));
        EXPECT_TRUE(m.model->hparams.is_indexer_full(1));
        EXPECT_EQ(layer(m, 0).indexer_q, nullptr);
        EXPECT_NE(layer(m, 1).indexer_q, nullptr);
        // The block settings are members of the concrete class and not of the base model, hence
        // the cast. It is asserted because the next lines dereference the result. The block size
        // of 16 also meets the power-of-two rule that Refusals tests with 24.
        const auto* m3 = dynamic_cast<const murel_model_minimax_m3*>(m.model.get());
        ASSERT_NE(m3, nullptr);
        EXPECT_EQ(m3->msa_block_size, 16);
        EXPECT_EQ(m3->msa_top_k, 4);
        EXPECT_EQ(m3->msa_local_blocks, 2);
    }
    // mistral-large4: a full indexer everywhere by default; shared indexer layers load without one.
    {
        arch_file f = make("mistral-large4");
        EXPECT_TRUE(load(f).model->hparams.is_indexer_full(1));
        // Layer 0 keeps a full indexer and layer 1 is marked as sharing one. The opposite order is
        // refused, as the first layer has no earlier layer to share with.
        f.akey_arr("attention.indexer.types", std::vector<uint32_t>{1, 0});
        for (const char* t : {"indexer.q_norm.weight", "indexer.q_norm.bias", "indexer.attn_q_b.weight",
                              "indexer.attn_k.weight", "indexer.k_norm.weight", "indexer.k_norm.bias",
                              "indexer.proj.weight", "indexer.ssmax.weight", "indexer.ssmax.bias"}) {
            // All nine indexer tensors of block 1 are removed, so the load succeeds only if the
            // loader asks for none of them in a shared layer.
            f.drop(std::string("blk.1.") + t);
        }
        auto m = load(f);
        EXPECT_EQ(layer(m, 1).indexer_q, nullptr);
        // The model as a whole still counts as having an indexer, because layer 0 has a full one.
        EXPECT_TRUE(m.model->has_mla_indexer());
    }
    // nemotron_h: the kind of each layer follows its KV heads and feed-forward width.
    {
        // Three kinds appear in order. Layer 0 has neither KV heads nor a feed-forward width and
        // is the state-space layer, layer 1 has KV heads and attends, and layer 2 has a
        // feed-forward width and no attention weights.
        auto m = load(make("nemotron_h"));
        EXPECT_TRUE(m.model->hparams.is_recr(0));
        EXPECT_NE(layer(m, 0).ssm_in, nullptr);
        EXPECT_FALSE(m.model->hparams.is_recr(1));
        EXPECT_NE(layer(m, 1).wq, nullptr);
        EXPECT_NE(layer(m, 2).ffn_up, nullptr);
        EXPECT_EQ(layer(m, 2).wq, nullptr);
        m = load(make("nemotron_h_moe"));
        EXPECT_NE(layer(m, 3).ffn_up_exps, nullptr);
        // Without a gate the experts take n_ff over the chosen experts when no width is stored.
        EXPECT_EQ(layer(m, 3).ffn_up_exps->ne[1], 16);
        // Without the RMS epsilon the layer-norm epsilon serves both.
        EXPECT_EQ(m.model->hparams.f_norm_rms_eps, m.model->hparams.f_norm_eps);
    }
    // nemotron_h: a router with fewer columns loads that layer with fewer experts.
    {
        arch_file f = make("nemotron_h_moe");
        // The router goes from the model's 4 experts to 3 columns, and the bias and both expert
        // tensors follow. Other layers are left alone, which makes this a setting of layer 3 only.
        f.tensors["blk.3.ffn_gate_inp.weight"] = {f.e, 3};
        f.tensors["blk.3.exp_probs_b.bias"] = {3};
        f.tensors["blk.3.ffn_up_exps.weight"] = {f.e, 16, 3};
        f.tensors["blk.3.ffn_down_exps.weight"] = {16, f.e, 3};
        // one scale an expert of the layer
        for (const char* n : {"ffn_down_exps.scale", "ffn_up_exps.scale", "ffn_down_exps.input_scale",
                              "ffn_up_exps.input_scale"}) {
            // These scales are optional and sized by the layer's own 3 experts. Refusals covers
            // the opposite case, where a scale of 4 is given to a layer of 3.
            f.add(std::string("blk.3.") + n, {3});
        }
        auto m = load(f);
        const murel_layer& l = layer(m, 3);
        EXPECT_EQ(l.ffn_up_exps->ne[2], 3);
        for (const ovra_tensor* t : {l.ffn_down_exps_s, l.ffn_up_exps_s, l.ffn_down_exps_in_s, l.ffn_up_exps_in_s}) {
            // Asserted because a slot whose scale was not picked up is null, and the next line
            // reads through it.
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->ne[0], 3);
        }
    }
    // nanbeige: 4 stored layers run 3 times over shared weights.
    {
        arch_file f = make("nanbeige", 4);
        // The model runs 4 * 3 = 12 layers, and layer il uses stored layer il mod 4. Layer 9
        // therefore shares its weights with layer 1, and layer 4 with layer 0.
        f.akey("num_loops", uint32_t(3));
        auto m = load(f);
        EXPECT_EQ(m.model->hparams.n_layer_all, 12u);
        // Layer 11 exists only through the loops, so this shows that per-layer hparams are filled
        // in for the repeated layers too.
        EXPECT_EQ(m.model->hparams.n_head_kv(11), f.g);
        EXPECT_EQ(layer(m, 9).wq, layer(m, 1).wq);
        EXPECT_EQ(layer(m, 4).ffn_down, layer(m, 0).ffn_down);
        // Shared weights count once: the total must equal the tensors in the file, not three times
        // as many.
        EXPECT_EQ(m.model->n_tensors(), f.tensors.size());
    }
    // muse-glimmer: full attention at the period's last layer, and no rotation there.
    {
        auto m = load(make("muse-glimmer", 8));
        const murel_hparams& hp = m.model->hparams;
        // The period is 4, so layers 3 and 7 attend fully and without rotation, and the other six
        // are windowed and rotated.
        for (uint32_t il = 0; il < 8; il++) {
            EXPECT_EQ(hp.is_swa(il), il % 4 != 3) << il;
            EXPECT_EQ(hp.has_rope(il), il % 4 != 3) << il;
        }
        // Windowed layers rotate with the same base as the full ones here, whereas the muse-spark
        // file below has a separate base of 5000 for them.
        EXPECT_EQ(hp.rope_freq_base_train_swa, hp.rope_freq_base_train);
        EXPECT_EQ(hp.f_final_logit_softcapping, 0.0f);
    }
    {
        auto m = load(make("muse-spark"));
        EXPECT_TRUE(m.model->hparams.has_rope(0));
        EXPECT_FALSE(m.model->hparams.has_rope(1));
        EXPECT_EQ(m.model->hparams.rope_freq_base_train_swa, 5000.0f);
    }
    // modern-bert: global layers first in each period of 3; decision blocks attend globally.
    {
        arch_file f = make("modern-bert", 6);
        // Without a window key no layer can be windowed, so the type stays NONE until the key is
        // added on the next line.
        EXPECT_EQ(load(f).model->hparams.swa_type, MUREL_SWA_TYPE_NONE);
        f.akey("attention.sliding_window", uint32_t(8));
        auto m = load(f);
        EXPECT_EQ(m.model->hparams.swa_type, MUREL_SWA_TYPE_SYMMETRIC);
        // With a window, layers 0 and 3 stay global and layers 1, 2, 4 and 5 are limited to it.
        for (uint32_t il = 0; il < 6; il++) EXPECT_EQ(m.model->hparams.is_swa(il), il % 3 != 0) << il;
        EXPECT_EQ(m.model->hparams.ffn_act_type, LLM_FFN_GEGLU_ERF);
        EXPECT_EQ(m.model->hparams.cls_act_type, OVRA_UNARY_OP_GELU_ERF);
        EXPECT_EQ(m.model->hparams.cls_pooling_type, 1);  // mean
        // The two decision blocks are the last layers, 4 and 5. Both were windowed just before, so
        // the checks below see them change to global attention.
        add_decision_blocks(f, 2);
        // The activation name picks the gated variant: gelu_new selects LLM_FFN_GEGLU in place of
        // the LLM_FFN_GEGLU_ERF that applied before the key was stored.
        f.akey("hidden_activation", std::string("gelu_new"));
        m = load(f);
        EXPECT_FALSE(m.model->hparams.is_swa(4));
        EXPECT_FALSE(m.model->hparams.is_swa(5));
        EXPECT_EQ(m.model->hparams.n_embd_out(), 3u);
        EXPECT_EQ(m.model->hparams.ffn_act_type, LLM_FFN_GEGLU);
        EXPECT_NE(m.model->type_embd, nullptr);
        EXPECT_NE(m.model->cls_norm_b, nullptr);
        // An unknown name falls back to the default activation and still loads. A name that is
        // known but not gated, such as relu, is refused instead, as Refusals shows.
        f.akey("hidden_activation", std::string("no-such"));
        EXPECT_EQ(load(f).model->hparams.ffn_act_type, LLM_FFN_GEGLU_ERF);
    }
    // modern-bert: the first layer may feed the embedding norm straight into attention.
    {
        arch_file f = make("modern-bert");
        f.drop("blk.0.attn_norm.weight");
        // The model is a temporary, but it lives until the whole comparison is done, so the
        // reference returned by layer() is still valid here.
        EXPECT_EQ(layer(load(f), 0).attn_norm, nullptr);
    }
}

// Checks the scales twice: first computed by the loader because the file stores none, then read
// from keys. Only hparams matter, so the tensors are cleared and not loaded.
TEST_F(ArchsMQ3, MinicpmScales) {
    arch_file f = make("minicpm", 4, 64);
    // Keeps the head size in step with the width, as 64 values over 4 heads make 16.
    f.hd = 16;
    f.tensors.clear();
    auto m = load(f, false);
    EXPECT_FLOAT_EQ(m.model->hparams.f_embedding_scale, 12.0f);
    // The default divides 1.4 by the square root of the layer count: with 4 layers, 1.4 / 2 = 0.7.
    // The logit scale on the next line divides 256 by the width of 64 and gives 4.
    EXPECT_FLOAT_EQ(m.model->hparams.f_residual_scale, 1.4f / 2.0f);
    EXPECT_FLOAT_EQ(m.model->hparams.f_logit_scale, 256.0f / 64.0f);
    EXPECT_TRUE(m.model->hparams.rope_finetuned);
    // Each stored value differs from the default seen above (2 against 12, 0.25 against 0.7, 3
    // against 4), so a key that was ignored would be noticed.
    f.akey("embedding_scale", 2.0f);
    f.akey("residual_scale", 0.25f);
    f.akey("logit_scale", 3.0f);
    m = load(f, false);
    EXPECT_FLOAT_EQ(m.model->hparams.f_embedding_scale, 2.0f);
    EXPECT_FLOAT_EQ(m.model->hparams.f_residual_scale, 0.25f);
    EXPECT_FLOAT_EQ(m.model->hparams.f_logit_scale, 3.0f);
}

// Loads files without tensors at their real layer counts and compares the label. For most
// architectures the layer count alone decides; an edit is given where the per-layer lists have to
// be rebuilt to match that count.
TEST_F(ArchsMQ3, SizeLabels) {
    struct label_case {
        const char* arch;
        uint32_t n_layer;
        const char* label;
        // May be null, and the loop checks for that before calling it.
        std::function<void(arch_file&)> edit;
    };
    auto nemotron_layers = [](uint32_t n, bool uneven) {
        // Both values are captured by copy, as the edit runs long after the call that made it has
        // returned.
        return [n, uneven](arch_file& f) {
            // Each list has one entry for each layer. With KV heads only at layer 1 and
            // feed-forward widths all zero, the remaining layers are state-space ones, which is
            // enough for reading a label.
            std::vector<uint32_t> kv(n, 0), ff(n, 0), used(n, 2);
            kv[1] = f.g;
            // A used count that is not the same in all layers is what separates the two models of
            // 88 layers: 120B.A12B when the counts are even, 75B.A9B when the last layer uses 1
            // expert instead of 2.
            if (uneven) used[n - 1] = 1;
            f.akey_arr("attention.head_count_kv", kv);
            f.akey_arr("feed_forward_length", ff);
            f.akey_arr("expert_used_count", used);
        };
    };
    // Two entries expect the unknown label: nanbeige with 40 layers and nemotron_h_moe with 57,
    // one more than the 9B model. The muse-spark entry stores its pattern again with 62 values,
    // because that key is required and has one value for each layer.
    const std::vector<label_case> cases = {
        {"minimax-01", 80, "456B", nullptr},        {"minimax-m2", 62, "230B.A10B", nullptr},
        {"minimax-m3", 60, "428B.A23B", nullptr},   {"minicpm3", 62, "4B", nullptr},
        {"minicpm", 40, "2B", nullptr},             {"minicpm", 52, "1B", nullptr},
        {"mistral3", 26, "3B", nullptr},            {"mistral3", 34, "8B", nullptr},
        {"mistral3", 40, "14B", nullptr},           {"muse-glimmer", 52, "30B", nullptr},
        {"modern-bert", 12, "47M", nullptr},        {"modern-bert", 22, "149M", nullptr},
        {"modern-bert", 28, "395M", nullptr},       {"nanbeige", 40, "?B", nullptr},
        {"nemotron_h_moe", 52, "31B.A3.5B", nemotron_layers(52, false)},
        {"nemotron_h_moe", 56, "9B", nemotron_layers(56, false)},
        {"nemotron_h_moe", 88, "120B.A12B", nemotron_layers(88, false)},
        {"nemotron_h_moe", 88, "75B.A9B", nemotron_layers(88, true)},
        {"nemotron_h_moe", 57, "?B", nemotron_layers(57, false)},
        {"muse-spark", 62, "816B.A42B",
         [](arch_file& f) { f.akey_arr("attention.sliding_window_pattern", std::vector<uint32_t>(62, 1)); }},
    };
    for (const label_case& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " " + c.label);
        arch_file f = make(c.arch, c.n_layer);
        if (std::string(c.arch) == "minimax-01") f.keys.erase("minimax-01.full_attention_interval");
        if (c.edit) c.edit(f);
        // Cleared after the edit, just before the load that leaves tensors out, so that no weights
        // are written for models of up to 88 layers.
        f.tensors.clear();
        EXPECT_EQ(load(f, false).model->type_name(), c.label);
    }
}

// Files the graphs could not run, refused at load with a message.
TEST_F(ArchsMQ3, Refusals) {
    // An edit breaks one rule of a file that would otherwise load, and message is a fragment
    // expected somewhere in the exception text. Some fragments are the text of a failed condition,
    // so rewording such a condition in the loader breaks its case here.
    struct refusal {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // Some worked numbers: an indexer block of 24 lies between the powers 16 and 32; an inner size
    // of 64 leaves a remainder of 1 in 3 groups; the indexer case of mistral-large4 asks 4 rotary
    // dimensions of a head with only 2 values. A missing gating function reads as 0, outside the
    // range of 1 to 4, and so gets the same message as the stored 7.
    const std::vector<refusal> cases = {
        // Intervals, block sizes and counts the graphs divide or mask by.
        {"minimax-01", [](arch_file& f) { f.akey("full_attention_interval", uint32_t(0)); },
         "minimax-01: full attention interval must be at least 1, got 0"},
        {"minimax-01",
         [](arch_file& f) {
             // The builder's own layer count is changed together with the key so that the two
             // agree, and the only fault left is having fewer than 2 layers.
             f.L = 1;
             f.akey("block_count", uint32_t(1));
         },
         "minimax-01: lightning attention needs at least 2 layers, got 1"},
        {"minimax-01", [](arch_file& f) { f.keys.erase("minimax-01.residual_scale"); },
         "key not found in model: minimax-01.residual_scale"},
        {"minimax-m3", [](arch_file& f) { f.akey("attention.indexer.block_size", uint32_t(0)); },
         "minimax-m3: hparams.indexer_block_size > 0"},
        {"minimax-m3", [](arch_file& f) { f.akey("attention.indexer.block_size", uint32_t(24)); },
         "minimax-m3: indexer block size must be a power of two, got 24"},
        {"minimax-m3", [](arch_file& f) { f.akey("attention.indexer.top_k", uint32_t(0)); },
         "minimax-m3: indexer top-k must be > 0"},
        {"minimax-m3", [](arch_file& f) { f.akey("attention.indexer.head_count", uint32_t(4)); },
         "minimax-m3: 4 indexer heads for 2 KV heads"},
        {"minimax-m3", [](arch_file& f) { f.akey("leading_dense_block_count", uint32_t(3)); },
         "minimax-m3: 3 leading dense layers exceed 2 layers"},
        {"minimax-m3", [](arch_file& f) { f.akey("expert_shared_count", uint32_t(0)); },
         "minimax-m3: shared expert count must be > 0"},
        {"nanbeige", [](arch_file& f) { f.akey("num_loops", uint32_t(0)); }, "n_loops_u >= 1"},
        {"nanbeige",
         [](arch_file& f) {
             // 257 stored layers run twice make 514, which has to be above MUREL_MAX_LAYERS. If
             // that limit is ever raised to 514 or more, this case no longer tests the refusal and
             // needs a larger count.
             f.L = 257;
             f.akey("block_count", uint32_t(257));
             f.akey("num_loops", uint32_t(2));
         },
         "(size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) MUREL_MAX_LAYERS"},
        // Expert routing that the expert block cannot run.
        {"minimax-m2", [](arch_file& f) { f.keys.erase("minimax-m2.expert_gating_func"); },
         "minimax-m2: expert gating function must be 1 to 4, got 0"},
        {"minimax-m2", [](arch_file& f) { f.akey("expert_gating_func", uint32_t(7)); },
         "minimax-m2: expert gating function must be 1 to 4, got 7"},
        {"muse-spark", [](arch_file& f) { f.akey("moe_latent_size", uint32_t(0)); },
         "muse-spark: moe latent size must be > 0"},
        {"nemotron_h_moe", [](arch_file& f) { f.tensors["blk.3.ffn_gate_inp.weight"] = {f.e, 1}; },
         "Invalid per-layer Nemotron expert count"},
        {"nemotron_h_moe", [](arch_file& f) { f.akey_arr("expert_used_count", std::vector<uint32_t>{2, 2, 2, 0}); },
         "load_arch_tensors: layer 3 declares neither expert_feed_forward_length nor expert_used_count"},
        {"nemotron_h_moe",
         [](arch_file& f) {
             // Layer 2 now has 3 experts while the model has 4. A scale of 4 entries fits the
             // model's count but not the layer's, so the message shows that the layer's count is
             // the one that is checked.
             three_expert_layer(f);
             f.add("blk.2.ffn_down_exps.scale", {4});
         },
         "tensor 'blk.2.ffn_down_exps.scale' has wrong shape; expected      3, got      4"},
        {"nemotron_h_moe",
         [](arch_file& f) {
             three_expert_layer(f);
             f.add("blk.2.ffn_up_exps.input_scale", {4});
         },
         "tensor 'blk.2.ffn_up_exps.input_scale' has wrong shape; expected      3, got      4"},
        // Experts narrower than the model need both latent projections.
        {"nemotron_h_moe", [](arch_file& f) { latent_experts_without(f, "blk.3.ffn_latent_up.weight"); },
         "nemotron_h_moe: layer 3: experts 16 wide need both ffn_latent_down and ffn_latent_up"},
        {"nemotron_h_moe", [](arch_file& f) { latent_experts_without(f, "blk.2.ffn_latent_down.weight"); },
         "nemotron_h_moe: layer 2: experts 16 wide need both ffn_latent_down and ffn_latent_up"},
        // Head and state-space layouts.
        {"nemotron_h", [](arch_file& f) { f.akey("ssm.group_count", uint32_t(3)); },
         "nemotron_h: ssm inner size 64 is not divisible into 3 groups"},
        {"nemotron_h", [](arch_file& f) { f.akey("ssm.time_step_rank", uint32_t(0)); },
         "nemotron_h: ssm inner size 64 is not divisible into 0 heads"},
        {"minicpm3", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(3)); },
         "minicpm3: 3 rotary dimensions do not fit the key head of 8 at an even offset"},
        {"minicpm3", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(2)); },
         "minicpm3: 2 KV heads for 4 heads"},
        {"minicpm3", [](arch_file& f) { f.akey("attention.q_lora_rank", uint32_t(0)); },
         "minicpm3: q_lora_rank and kv_lora_rank must be > 0, got 0 and 12"},
        {"mistral3", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "mistral3: n_embd_head == n_rot does not hold (8, 4)"},
        {"modern-bert", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(2)); },
         "modern-bert: 2 KV heads for 4 heads"},
        // The encoder's up projection holds both halves of a gated unit.
        {"modern-bert", [](arch_file& f) { f.akey("hidden_activation", std::string("relu")); },
         "modern-bert.hidden_activation \"relu\" is not a gated activation"},
        {"muse-glimmer", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "muse-glimmer: sliding window must be > 0"},
        {"muse-spark", [](arch_file& f) { f.keys.erase("muse-spark.attention.sliding_window_pattern"); },
         "key not found in model: muse-spark.attention.sliding_window_pattern"},
        // Attention temperature without the length it floors by.
        {"mistral3",
         [](arch_file& f) {
             // Temperature scaling is switched on while both context lengths are zero, so neither
             // of them can supply the length that the scaling needs.
             f.akey("attention.temperature_scale", 0.1f);
             f.akey("rope.scaling.original_context_length", uint32_t(0));
             f.akey("context_length", uint32_t(0));
         },
         "invalid n_ctx_orig_yarn for attention temperature scaling"},
        // Latent attention with a sparse indexer.
        {"mistral-large4", [](arch_file& f) { f.akey_arr("attention.indexer.types", std::vector<uint32_t>{0, 1}); },
         "the first layer must have a full indexer"},
        {"mistral-large4", [](arch_file& f) { f.akey_arr("attention.kv_source_map", std::vector<uint32_t>{1, 1}); },
         "invalid KV source layer 1 for layer 0"},
        {"mistral-large4", [](arch_file& f) { f.akey_arr("attention.rope_pattern", std::vector<uint32_t>{1, 0}); },
         "tensor 'blk.1.attn_kv_a_mqa.weight' has wrong shape"},
        {"mistral-large4",
         [](arch_file& f) {
             // Layer 1 is told to take its KV from layer 0, but the two differ in the rope
             // pattern, so the source is refused. The case above has the same pattern without the
             // source map and fails on a tensor shape instead.
             f.akey_arr("attention.rope_pattern", std::vector<uint32_t>{1, 0});
             f.akey_arr("attention.kv_source_map", std::vector<uint32_t>{0, 0});
         },
         "invalid KV source layer 0 for layer 1"},
        {"mistral-large4", [](arch_file& f) { f.akey("attention.key_length", uint32_t(16)); },
         "mistral-large4: the latent cache needs 1 KV head of 20 values, got 1 of 16"},
        {"mistral-large4", [](arch_file& f) { f.keys.erase("mistral-large4.attention.key_length_mla"); },
         "key not found in model: mistral-large4.attention.key_length_mla"},
        {"mistral-large4", [](arch_file& f) { f.akey("attention.indexer.key_length", uint32_t(2)); },
         "mistral-large4: n_rot <= n_embd_indexer_head does not hold (4, 2)"},
        {"mistral-large4",
         [](arch_file& f) {
             // Both counts are erased so that the file declares no experts at all, rather than a
             // used count with nothing to choose from.
             f.keys.erase("mistral-large4.expert_count");
             f.keys.erase("mistral-large4.expert_used_count");
         },
         "n_expert must be > 0"},
        // Decision heads.
        {"modern-bert", [](arch_file& f) { f.akey("decision.block_count", uint32_t(2)); },
         "invalid number of decision blocks"},
        {"modern-bert",
         [](arch_file& f) {
             // The decision block comes first, because the rule on token types applies to decision
             // models. The count is stored through key() and not akey(), as its name carries no
             // architecture prefix.
             add_decision_blocks(f, 1);
             f.key("tokenizer.ovra.token_type_count", uint32_t(2));
         },
         "decision model must have one token type per question type"},
        {"modern-bert",
         [](arch_file& f) {
             // The scorer tensors come with the decision block, so the bias can only be dropped
             // after the helper has run.
             add_decision_blocks(f, 1);
             f.drop("cls.output.bias");
         },
         "decision model is missing the scorer tensors"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        // Each case gets a new file, so an edit cannot leak into the next one.
        arch_file f = make(c.arch);
        c.edit(f);
        // Kept in a variable so that the file is loaded once and a failure can print the message
        // that came instead of the expected one.
        const std::string err = load_error(f);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}
