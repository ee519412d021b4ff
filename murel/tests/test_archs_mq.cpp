// Loading the dense, mixture-of-experts, hybrid and encoder architectures
// from tiny okto files: every class through the factory with its tensors and
// size label, the optional and tied tensors, and each load-time refusal.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archs_mq_test_util.h"
#include "model_load_util.h"
#include "models/archs-mq.h"

namespace {

using namespace archsmq;

// A test builds a small valid file with make(), changes its keys or tensors, and passes it to
// load(), or to load_error() when the loader should refuse it. Both write to the same m.okto in
// the scratch directory, so a second load within a test replaces the file of the first. gtest
// constructs a new fixture for each TEST_F, so neither the directory nor the captured log is
// shared between tests.
class ArchsMQ : public ::testing::Test {
protected:
    scratch_dir dir{"archs-mq"};
    // The sliding-window case of phi3 searches the captured lines for its warning, so the capture
    // has to be in place before the load runs.
    murel_log_capture log{OVRA_LOG_LEVEL_WARN};

    // Saves the file and loads it back with its tensors. The save is checked with EXPECT because
    // ASSERT macros return void and do not compile in a function that returns a value; after a
    // failed save the load is therefore still tried. Loader exceptions are not caught here, since
    // load_error() and EveryArchitectureLoads catch them to read the message.
    modeltest::loaded_model load(const arch_file& f) {
        const std::string path = dir.file("m.okto");
        EXPECT_TRUE(f.save(path));
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        return modeltest::load_model(path, p);
    }
    // Turns a refusal into text by catching what load() throws. When nothing is thrown the result
    // carries no loader message, so a caller that searches it for one fails, which is how an
    // unexpected success shows up.
    std::string load_error(const arch_file& f) {
        try {
            // The loaded model is dropped at once, as only the exception matters here.
            load(f);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// Returns a reference into the model, so the loaded_model must stay alive for as long as the layer
// is used.
const murel_layer& layer(const modeltest::loaded_model& m, int il) { return m.model->layers[size_t(il)]; }

}  // namespace

// Every architecture loads its tiny file through the factory into its own
// class, names itself and sets the label its layer count allows (none here).
TEST_F(ArchsMQ, EveryArchitectureLoads) {
    // Each name is used twice: make() builds the file from it, and arch_name() of the loaded model
    // must give the same string back.
    const char* const archs[] = {
        "qwen",     "qwen2",     "qwen2vl",   "qwen3",    "qwen3vl", "qwen3tts",       "qwen2moe", "qwen3moe",
        "qwen3vlmoe", "plamo2",  "plamo3",    "plm",      "pockettts", "olmo",         "olmo2",    "olmoe",
        "phi2",     "phi3",      "phimoe",    "gpt-oss",  "neo-bert", "nomic-bert",    "nomic-bert-moe",
        "nemotron", "orion",     "plamo",     "pangu-embedded", "paddleocr", "openelm", "mpt",     "moshi",
    };
    for (const char* a : archs) {
        SCOPED_TRACE(a);
        arch_file f = make(a);
        // qwen3tts needs a head with as many columns as the vocabulary. Refusals shows what
        // happens without one: the loader reports a head size of 3072 against a vocabulary of 40.
        if (std::string(a) == "qwen3tts") f.tensors["output.weight"] = {f.e, f.V};
        // The exception text is kept outside the try block so that the assertion below can print
        // the loader's own message next to the architecture name from the trace.
        std::string err;
        modeltest::loaded_model m;
        try {
            m = load(f);
        } catch (const std::exception& e) {
            err = e.what();
        }
        // ASSERT leaves the whole test, so architectures later in the list are not tried after a
        // failure. It has to stop here because the checks below dereference m.model, which is not
        // set when the load threw.
        ASSERT_EQ(err, "");
        ASSERT_TRUE(m.loaded);
        EXPECT_EQ(m.model->arch_name(), a);
        EXPECT_EQ(m.model->type_name(), "?B");
        EXPECT_NE(m.model->tok_embd, nullptr);
        // Every tensor of the file was taken by some slot.
        EXPECT_EQ(m.model->n_tensors(), f.tensors.size());
    }
}

// The checks compare tensor pointers, not contents: a tied head must be the token embedding object
// itself, and an equal copy would fail. An optional tensor that the file lacks is expected to
// leave its slot null.
TEST_F(ArchsMQ, TiedHeadsAndOptionalTensors) {
    struct tied_case {
        const char* arch;
        bool tied;  // without "output.weight" the head is the token embedding
    };
    // The last three entries cannot do without a stored head, so dropping it must make the load
    // fail with the name of the tensor.
    for (const tied_case& c : {tied_case{"qwen2", true}, tied_case{"qwen3", true}, tied_case{"qwen3moe", true},
                               tied_case{"phi3", true}, tied_case{"olmo", true}, tied_case{"mpt", true},
                               tied_case{"pangu-embedded", true}, tied_case{"qwen", false},
                               tied_case{"qwen2moe", false}, tied_case{"olmo2", false}}) {
        SCOPED_TRACE(c.arch);
        arch_file f = make(c.arch);
        f.drop("output.weight");
        if (c.tied) {
            auto m = load(f);
            ASSERT_TRUE(m.loaded);
            EXPECT_EQ(m.model->output, m.model->tok_embd);
        } else {
            EXPECT_NE(load_error(f).find("tensor 'output.weight' not found"), std::string::npos);
        }
    }
    // Heads that never look at a file head.
    for (const char* a : {"plm", "pockettts", "openelm"}) {
        SCOPED_TRACE(a);
        auto m = load(make(a));
        EXPECT_EQ(m.model->output, m.model->tok_embd);
    }
    // qwen2's optional output bias; phi3's rotary factors shared by all layers.
    {
        arch_file f = make("qwen2");
        // The loaded model is a temporary that ends with this statement, so its pointer is only
        // compared with null and never kept.
        EXPECT_EQ(load(f).model->output_b, nullptr);
        f.add("output.bias", {f.V});
        EXPECT_NE(load(f).model->output_b, nullptr);
    }
    {
        auto m = load(make("phi3"));
        // Checked first because two null pointers would also compare equal, and the sharing check
        // on the next line would then pass without any factors loaded.
        ASSERT_NE(layer(m, 0).rope_long, nullptr);
        EXPECT_EQ(layer(m, 1).rope_long, layer(m, 0).rope_long);
        EXPECT_EQ(layer(m, 1).rope_short, layer(m, 0).rope_short);
    }
}

// Each block loads one architecture and tells the kind of a layer from the hparams, from which
// tensor slots are null, or from both. Several blocks load the same arch_file again after adding
// keys, so the order of edits and checks within a block matters.
TEST_F(ArchsMQ, LayerKindsFollowTheFile) {
    // plamo2: the layer without KV heads is the state-space layer.
    {
        auto m = load(make("plamo2"));
        EXPECT_TRUE(m.model->hparams.is_recr(0));
        EXPECT_FALSE(m.model->hparams.is_recr(1));
        EXPECT_NE(layer(m, 0).ssm_in, nullptr);
        EXPECT_EQ(layer(m, 0).wqkv, nullptr);
        EXPECT_NE(layer(m, 1).wqkv, nullptr);
    }
    // nomic-bert-moe: layer il routes when il mod period = 1.
    {
        // With a period of 2, layer 0 gives 0 mod 2 = 0 and stays dense, while layer 1 gives 1 mod
        // 2 = 1 and routes. That is why only block 1 trades its dense tensors for expert ones
        // below.
        arch_file f = make("nomic-bert-moe");
        f.akey("moe_every_n_layers", uint32_t(2));
        f.akey("expert_count", uint32_t(4));
        f.akey("expert_used_count", uint32_t(2));
        f.drop("blk.1.ffn_up.weight");
        f.drop("blk.1.ffn_down.weight");
        // The last dimension, 4, is the expert_count stored above, and so is the second dimension
        // of the router, which gives one score for each expert. The up projection goes from f.e to
        // f.ff and the down projection goes back, hence the swapped first two sizes.
        f.add("blk.1.ffn_up_exps.weight", {f.e, f.ff, 4});
        f.add("blk.1.ffn_down_exps.weight", {f.ff, f.e, 4});
        f.add("blk.1.ffn_gate_inp.weight", {f.e, 4});
        auto m = load(f);
        EXPECT_EQ(layer(m, 0).ffn_up_exps, nullptr);
        EXPECT_NE(layer(m, 1).ffn_up_exps, nullptr);
    }
    // Sliding-window patterns: plamo3 and olmo2 dense last in a period, gpt-oss even layers windowed.
    {
        arch_file f = make("plamo3");
        EXPECT_EQ(load(f).model->hparams.swa_type, MUREL_SWA_TYPE_NONE);
        f.akey("attention.sliding_window", uint32_t(16));
        // A period of 2 makes layer 0 windowed and layer 1, the last of the period, dense. Before
        // the window key was added the same file loaded with no window type at all.
        f.akey("attention.sliding_window_pattern", uint32_t(2));
        auto m = load(f);
        EXPECT_EQ(m.model->hparams.swa_type, MUREL_SWA_TYPE_STANDARD);
        EXPECT_TRUE(m.model->hparams.is_swa(0));
        EXPECT_FALSE(m.model->hparams.is_swa(1));
    }
    {
        // The gpt-oss file already stores its window, 16, and cannot load without that key, as
        // Refusals shows.
        auto m = load(make("gpt-oss"));
        EXPECT_TRUE(m.model->hparams.is_swa(0));
        EXPECT_FALSE(m.model->hparams.is_swa(1));
        EXPECT_EQ(m.model->hparams.n_swa, 16u);
    }
    // phi3 drops a stored window with a warning: every layer attends fully.
    {
        arch_file f = make("phi3");
        // The window is stored on purpose and must leave no trace in the hparams: the size goes
        // back to 0 and no layer is marked as windowed.
        f.akey("attention.sliding_window", uint32_t(16));
        auto m = load(f);
        EXPECT_EQ(m.model->hparams.n_swa, 0u);
        EXPECT_FALSE(m.model->hparams.is_swa_any());
        bool warned = false;
        // Comparing find() with 0 requires the line to begin with this text, so the check depends
        // on the function name that starts the message as well as on its wording. One matching
        // line is enough, and other warnings do no harm.
        for (const std::string& line : log.lines) warned = warned || line.find("load_arch_hparams: Phi SWA is currently disabled") == 0;
        EXPECT_TRUE(warned);
    }
    // Expert width from n_ff over the chosen experts when the file has none.
    {
        arch_file f = make("qwen2moe");
        auto m = load(f);
        // Two experts are chosen for a token, so each is f.ff / 2 wide, while the shared expert
        // checked next keeps the full f.ff.
        EXPECT_EQ(layer(m, 0).ffn_gate_exps->ne[1], f.ff / 2);
        EXPECT_EQ(layer(m, 0).ffn_gate_shexp->ne[1], f.ff);
    }
}

// Labels come from the hparams alone, so these files carry keys but no tensors. That keeps a model
// of 32 layers and 3072 values cheap to test.
TEST_F(ArchsMQ, SizeLabels) {
    struct label_case {
        const char* arch;
        uint32_t n_layer, n_embd;
        const char* label;
    };
    // The entries come in groups that show what decides the label. qwen3 with 28 layers is 0.6B at
    // width 1024 and 1.7B at width 2048, and qwen2 with 24 layers splits in the same way. plamo2
    // with 32 layers is 2B at width 2048 but has no label at 3072, so a known layer count alone is
    // not enough there.
    for (const label_case& c : {label_case{"qwen3", 28, 1024, "0.6B"}, label_case{"qwen3", 28, 2048, "1.7B"},
                                label_case{"qwen2", 24, 1024, "0.5B"}, label_case{"qwen2", 24, 2048, "1B"},
                                label_case{"pockettts", 6, 32, "109M"}, label_case{"olmoe", 16, 32, "A1.7B"},
                                label_case{"phimoe", 32, 32, "16x3.8B"}, label_case{"gpt-oss", 24, 32, "20B"},
                                label_case{"plamo2", 32, 2048, "2B"}, label_case{"plamo2", 32, 3072, "?B"}}) {
        SCOPED_TRACE(std::string(c.arch) + " " + c.label);
        arch_file f = make(c.arch, c.n_layer, c.n_embd);
        if (std::string(c.arch) == "plamo2") {
            // The list needs one entry for each layer, so it is rebuilt for the larger layer
            // count. The zero at index 0 makes that layer the state-space one and the others keep
            // f.g KV heads.
            std::vector<uint32_t> kv(c.n_layer, f.g);
            kv[0] = 0;
            f.akey_arr("attention.head_count_kv", kv);
        }
        f.tensors.clear();
        // The fixture's load() has no switch for leaving tensors out, so its steps are repeated
        // here with false as the last argument. With tensors requested, the emptied file would be
        // refused for the first required one.
        const std::string path = dir.file("m.okto");
        ASSERT_TRUE(f.save(path));
        murel_model_params p = murel_model_default_params();
        p.load_mode = MUREL_LOAD_MODE_NONE;
        auto m = modeltest::load_model(path, p, {}, false);
        EXPECT_EQ(m.model->type_name(), c.label);
    }
}

// Files the graphs could not run, refused at load with a message.
TEST_F(ArchsMQ, Refusals) {
    // Each case starts from a file that loads, and edit breaks one rule in place. The message is a
    // fragment to be found anywhere in the exception text, not the whole of it.
    struct refusal {
        const char* arch;
        std::function<void(arch_file&)> edit;
        const char* message;
    };
    // The numbers in the messages follow from the tiny file of 32 values and 4 heads. For olmo2, 4
    // heads of 6 make 24, not 32. For moshi each head has 32 / 4 = 8 values, while the edit asks
    // for 4 rotary dimensions. For plamo2 the inner size of 64 leaves a remainder of 1 when split
    // into 3 heads.
    const std::vector<refusal> cases = {
        // Epsilons the norms divide by.
        {"qwen2vl", [](arch_file& f) { f.keys.erase("qwen2vl.attention.layer_norm_rms_epsilon"); },
         "qwen2vl: the RMS norm epsilon must be a positive number, got 0"},
        {"qwen3", [](arch_file& f) { f.akey("attention.layer_norm_rms_epsilon", 0.0f); },
         "qwen3: the RMS norm epsilon must be a positive number, got 0"},
        {"olmo", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", -1e-5f); },
         "olmo.attention.layer_norm_epsilon has invalid value"},
        {"mpt", [](arch_file& f) { f.akey("attention.layer_norm_epsilon", 0.0f); },
         "mpt: the layer norm epsilon must be a positive number"},
        // Head counts that do not divide the widths.
        {"qwen2", [](arch_file& f) { f.akey("attention.head_count_kv", uint32_t(3)); },
         "qwen2: layer 0: 4 heads are not a multiple of 3 KV heads"},
        {"olmo2", [](arch_file& f) { f.akey("attention.key_length", uint32_t(6)); },
         "olmo2: n_embd 32 is not divisible into 4 heads of 6"},
        {"openelm", [](arch_file& f) { f.akey_arr("attention.head_count_kv", std::vector<uint32_t>{2, 0}); },
         "openelm: layer 1 has 2 heads and 0 KV heads"},
        {"moshi", [](arch_file& f) { f.akey("rope.dimension_count", uint32_t(4)); },
         "moshi: n_embd_head == n_rot does not hold (8, 4)"},
        {"qwen3", [](arch_file& f) { f.akey("attention.value_length", uint32_t(4)); },
         "qwen3: n_embd_head == hparams.n_embd_head_k() does not hold (4, 8)"},
        // Expert counts.
        {"qwen2moe",
         [](arch_file& f) {
             // The used count goes together with the expert count, because a used count that does
             // not fit has a refusal of its own, as the olmoe cases below show.
             f.keys.erase("qwen2moe.expert_count");
             f.keys.erase("qwen2moe.expert_used_count");
         },
         "n_expert must be > 0 for QWEN2MOE"},
        {"qwen3vlmoe",
         [](arch_file& f) {
             f.keys.erase("qwen3vlmoe.expert_count");
             f.keys.erase("qwen3vlmoe.expert_used_count");
         },
         "n_expert must be > 0 for QWEN3MOE"},
        {"olmoe", [](arch_file& f) { f.akey("expert_used_count", uint32_t(0)); }, "invalid used-expert count 0"},
        {"olmoe", [](arch_file& f) { f.akey("expert_used_count", uint32_t(6)); }, "invalid used-expert count 6"},
        {"qwen3moe",
         [](arch_file& f) {
             // The stored expert width has to go, or the loader would have no reason to derive
             // one. Derived from n_ff, the width is 1 / 2 = 0 in integer division, which is what
             // gets refused.
             f.keys.erase("qwen3moe.expert_feed_forward_length");
             f.akey("feed_forward_length", uint32_t(1));
         },
         "qwen3moe: expert width is 0 (n_ff 1, 2 experts used)"},
        // State-space sizes of the hybrid.
        {"plamo2", [](arch_file& f) { f.akey("ssm.group_count", uint32_t(1)); },
         "plamo2: ssm group count must be 0, got 1"},
        {"plamo2", [](arch_file& f) { f.akey("ssm.time_step_rank", uint32_t(3)); },
         "plamo2: ssm inner size 64 is not divisible into 3 heads"},
        // Heads shorter or longer than the vocabulary.
        {"qwen3tts", [](arch_file& f) { f.drop("output.weight"); },
         "tensor 'output.weight' has invalid head size 3072 (vocab size 40)"},
        {"qwen3vl", [](arch_file& f) { f.tensors["output.weight"] = {f.e, f.V + 1}; },
         "tensor 'output.weight' has invalid head size 41 (vocab size 40)"},
        {"moshi", [](arch_file& f) { f.tensors["output.weight"] = {f.e, f.V + 1}; },
         "tensor 'output.weight' has invalid head size 41 (vocab size 40)"},
        // Other layouts.
        {"nomic-bert", [](arch_file& f) { f.keys.erase("tokenizer.ovra.token_type_count"); },
         "nomic-bert model needs to define token type count"},
        {"pockettts",
         [](arch_file& f) {
             // The file stores the three projections separately, so all of them have to go before
             // layer 0 is left with neither layout.
             for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight"}) f.drop_blk(n);
         },
         "pockettts: layer 0 has neither a fused nor separate Q, K and V projections"},
        {"plm", [](arch_file& f) { f.akey("attention.kv_lora_rank", uint32_t(0)); }, "plm: kv_lora_rank must be > 0"},
        {"moshi", [](arch_file& f) { f.akey("attention.sliding_window", uint32_t(0)); },
         "moshi: sliding window must be > 0"},
        {"qwen3vl", [](arch_file& f) { f.akey("n_deepstack_layers", uint32_t(3)); },
         "qwen3vl: 3 deepstack layers exceed 2 layers"},
        {"gpt-oss", [](arch_file& f) { f.keys.erase("gpt-oss.attention.sliding_window"); },
         "key not found in model: gpt-oss.attention.sliding_window"},
        // A learned position table must cover the trained context.
        {"mpt", [](arch_file& f) { f.tensors["position_embd.weight"] = {f.e, f.ctx / 2}; },
         "tensor 'position_embd.weight' has wrong shape"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.arch) + ": " + c.message);
        arch_file f = make(c.arch);
        // Both architectures get a head that fits the vocabulary before the edit runs, so that the
        // edit is the only thing wrong. The order matters: the qwen3tts case drops this head
        // again, one qwen3vl case replaces it with f.V + 1 = 41 columns, and the deepstack case
        // keeps it.
        if (std::string(c.arch) == "qwen3tts" || std::string(c.arch) == "qwen3vl") {
            f.tensors["output.weight"] = {f.e, f.V};
        }
        c.edit(f);
        // The streamed load_error() runs only when the check fails, and it loads the file a second
        // time to print the message that did come.
        EXPECT_NE(load_error(f).find(c.message), std::string::npos) << load_error(f);
    }
}
