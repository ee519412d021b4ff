// Loading the block drafters: the variant chosen by the file's tensors, the
// activations, the tap list with and without the loop-depth variable, the
// node budget, and every refusal of a malformed file (a message and a failed
// load, never a process end).
#include <gtest/gtest.h>

#include "dflash_run_util.h"
#include "models/dflash.h"

using namespace drafttest;

namespace {

// Each test builds a draft file in memory with draft_file, lets load() save it to the scratch
// directory and load it back through the library's entry point, then examines either the model or
// the log lines captured meanwhile. The backend is started once for the suite because every load
// needs it.
class DraftLoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() { murel_backend_init(); }
    static void TearDownTestSuite() { murel_backend_free(); }

    scratch_dir dir{"dflash-load"};
    // Null stands for unset. Holding the variable unset for the length of each test keeps a value
    // in the developer's environment from selecting another tap table; a test that wants a depth
    // declares a second env_var in a narrower scope.
    env_var depth{"VELOTUNE_LOOP_DEPTH", nullptr};

    // Owns the model it carries. Copying is deleted because two copies would free the same model,
    // so load() hands it out through a unique_ptr. After a refused load the model stays null and
    // the log is what remains to check.
    struct loaded {
        murel_model* model = nullptr;
        std::vector<std::string> log;
        loaded() = default;
        loaded(const loaded&) = delete;
        loaded& operator=(const loaded&) = delete;
        ~loaded() { murel_model_free(model); }
        // Looks for the part inside single log entries, so a text that the library spreads over
        // two entries is not found.
        bool logged(const std::string& part) const {
            for (const std::string& l : log) {
                if (l.find(part) != std::string::npos) return true;
            }
            return false;
        }
        // Precondition: the load succeeded. On a null model the cast gives null and the
        // dereference is undefined, which is why callers put ASSERT_NE on the model first.
        const murel_model_dflash& draft() const { return *dynamic_cast<const murel_model_dflash*>(model); }
    };

    // Uses EXPECT_TRUE for the save because gtest's ASSERT macros return without a value and
    // cannot stand in a function that returns one. The path is the same for each call, so a later
    // load in the same test rewrites the file of the earlier one.
    std::unique_ptr<loaded> load(okto_writer::file& f) {
        const std::string path = dir.file("d.okto");
        EXPECT_TRUE(f.save(path));
        auto r = std::make_unique<loaded>();
        // The capture has to exist before the load starts and is read before it goes out of scope.
        // INFO is requested because tests look for progress lines such as the tap list, not just
        // for errors.
        murel_log_capture cap(OVRA_LOG_LEVEL_INFO);
        r->model = murel_model_load_from_file(path.c_str(), murel_model_default_params());
        r->log = cap.lines;
        return r;
    }
};

draft_shape of(const char* variant) {
    draft_shape s;
    s.variant = variant;
    return s;
}

// No data is handed over: the tensors added this way matter through their presence, name and
// shape, never through their values.
void add_zeros(okto_writer::file& f, const std::string& name, std::vector<int64_t> ne) {
    f.tensor(name, OVRA_TYPE_F32, ne);
}

}  // namespace

// The rows walk the four variants in the order of their kind numbers; the blocks after them put
// the marks of two variants into one file and pin which one takes precedence.
TEST_F(DraftLoad, VariantFollowsTheTensorsOfTheFile) {
    struct row {
        const char* variant;
        int32_t kind;
    };
    for (const row r : {row{"dflash", 0}, row{"dflash2", 1}, row{"dspark", 2}, row{"lilicorr", 3}}) {
        SCOPED_TRACE(r.variant);
        okto_writer::file f = draft_file(of(r.variant));
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        EXPECT_EQ(murel_model_draft_kind(m->model), r.kind);
        EXPECT_TRUE(murel_model_has_encoder(m->model));
    }
    {
        // the Markov head wins over the selector: the Markov loader runs, the selector tensors stay unclaimed
        okto_writer::file f = draft_file(of("dspark"), {}, [](okto_writer::file& g) {
            // The sizes do not decide anything here. What counts is that a tensor of the selector
            // variant exists in a file that already has a Markov head.
            add_zeros(g, "selector_hidden.weight", {32, 5});
        });
        auto m = load(f);
        EXPECT_EQ(m->model, nullptr);
        // A null model alone would not tell which loader ran, since either could give up on the
        // other's tensors. The line that appears and the line that does not appear settle it.
        EXPECT_TRUE(m->logged("DFlash with DSpark markov head"));
        EXPECT_FALSE(m->logged("DFlash2 conv kernel"));
    }
    {
        // the selector wins over the lattice scorer's key
        okto_writer::file f =
            draft_file(of("dflash2"), {}, [](okto_writer::file& g) { g.set("lilicorr.hidden_size", uint32_t(16)); });
        // Unlike the foreign tensors above, a foreign metadata key does no harm: the file loads
        // and keeps the selector kind.
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        EXPECT_EQ(murel_model_draft_kind(m->model), 1);
    }
}

// Covers the accepted spellings; the refusal of an unknown one, "relu", is the first row of the
// malformed-file table.
TEST_F(DraftLoad, ActivationNames) {
    for (const char* act : {"gelu", "gelu_pytorch_tanh", "silu", "swigluoai"}) {
        SCOPED_TRACE(act);
        okto_writer::file f = draft_file(
            of("dflash"), {}, [act](okto_writer::file& g) { g.set("dflash.hidden_activation", std::string(act)); });
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        // Both gelu spellings fall through to the last branch, so they are expected to end in the
        // same activation type.
        const int32_t want = std::string(act) == "silu"        ? LLM_FFN_SILU
                             : std::string(act) == "swigluoai" ? LLM_FFN_SWIGLU_OAI_MOE
                                                               : LLM_FFN_GELU;
        EXPECT_EQ(m->model->hparams.ffn_act_type, want);
    }
}

// A table is used only if its key ends in the depth, and an unset variable counts as depth 2. Row
// one therefore gets {3, 7} from the key ending in 2, while depth "3" finds no such key and falls
// back to the target layers {1, 3} that draft_file writes. Rows three and four show that the
// suffix is compared as text: "03" matches the key ending in 03, "3" does not, though both are the
// same number.
TEST_F(DraftLoad, TapTableOfTheLoopDepthReplacesTheTargetLayers) {
    struct row {
        const char* depth;  // VELOTUNE_LOOP_DEPTH, null: unset
        const char* key;    // tap-table key in the file, null: none
        std::vector<int32_t> want;
    };
    const row rows[] = {
        {nullptr, "velotune.brisk.draft_taps.2", {3, 7}},
        {"3", "velotune.brisk.draft_taps.2", {1, 3}},
        {"03", "velotune.brisk.draft_taps.03", {3, 7}},
        {"3", "velotune.brisk.draft_taps.03", {1, 3}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.depth ? r.depth : "unset") + " " + r.key);
        // Lives for one row, so the next row starts again from the fixture's unset state.
        env_var e("VELOTUNE_LOOP_DEPTH", r.depth);
        okto_writer::file f = draft_file(of("dflash"), {}, [&r](okto_writer::file& g) {
            g.set_arr(r.key, std::vector<uint32_t>{3, 7});
        });
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        // Count and ids are read through the public functions, because a drafter learns from these
        // which layer inputs of the target to capture.
        const int32_t n = murel_model_dflash_n_target_layers(m->model);
        const int32_t* ids = murel_model_dflash_target_layer_ids(m->model);
        EXPECT_EQ(std::vector<int32_t>(ids, ids + n), r.want);
        // The extended input holds one hidden row per tap: 2 taps of 32 floats give 64. The
        // ordinary input width must remain 32, since it describes the draft's own token rows.
        EXPECT_EQ(m->model->hparams.n_embd_inp_ext(), 2u * 32u);
        EXPECT_EQ(m->model->hparams.n_embd_inp(), 32u);
        std::string list =
            "DFlash extract_layers = [" + std::to_string(r.want[0]) + ", " + std::to_string(r.want[1]) + "]";
        EXPECT_TRUE(m->logged(list));
    }
}

// Hyper-connections decide first: the row with a count of 4 expects 32 although its rank is 16.
// Without them a rank of 0 gives 8 whatever the block size. With a rank, the rows fit 12 times the
// whole eights in the block: 8 and 15 give 12, 16 gives 24, 32 gives 48. The row with 15 is there
// to show that the budget rises in steps.
TEST_F(DraftLoad, NodeBudgetPerTensor) {
    struct row {
        uint32_t hc, rank, block;
        uint32_t want;
    };
    for (const row r : {row{4, 16, 8, 32}, row{0, 0, 16, 8}, row{0, 16, 8, 12}, row{0, 16, 15, 12}, row{0, 16, 16, 24},
                        row{0, 16, 32, 48}}) {
        // No file is loaded. The three hyperparameters are set by hand, so the budget must be
        // computable from them alone, before any tensor exists.
        murel_model_dflash m(murel_model_default_params());
        m.hparams.dsv4_hc_mult = r.hc;
        m.hparams.selector_rank = r.rank;
        m.hparams.dflash_block_size = r.block;
        EXPECT_EQ(m.graph_nodes_per_tensor(), r.want) << r.hc << " " << r.rank << " " << r.block;
    }
}

TEST_F(DraftLoad, SizesOfTheDraftVocabularyAndOptionalTensors) {
    {
        // a draft vocabulary of 5 ids: the head and the second Markov factor are 5 wide, the first stays 12
        draft_shape s = of("dspark");
        // Five ids, all below the target vocabulary of 12. The largest possible id, 11, is
        // included; id 12 is refused in the malformed-file table.
        s.d2t = {5, 9, 2, 11, 0};
        okto_writer::file f = draft_file(s);
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        EXPECT_TRUE(m->logged("DFlash using d2t mapping (draft_vocab_size = 5)"));
        EXPECT_EQ(m->draft().markov_w1->ne[1], 12);
        EXPECT_EQ(m->draft().markov_w2->ne[1], 5);
        EXPECT_EQ(m->model->output->ne[1], 5);
    }
    {
        // per-layer mixing needs no projection
        draft_shape s;
        // With this flag a missing projection is legal and leaves the pointer null, so code using
        // fc has to check it. Without the flag the same absence is refused, as the row "neither
        // projection nor per-layer mixing" shows.
        s.ctx_mix = true;
        okto_writer::file f = draft_file(s);
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        EXPECT_EQ(m->draft().fc, nullptr);
    }
    {
        // no convolution kernel: no convolution tensors, no error outside the selector variant
        draft_shape s = of("lilicorr");
        // The same zero kernel in a "dflash2" file is an error. Here it just leaves the per-layer
        // convolution pointers null.
        s.conv_k = 0;
        okto_writer::file f = draft_file(s);
        auto m = load(f);
        ASSERT_NE(m->model, nullptr);
        EXPECT_EQ(m->draft().draft_layers[0].attn_conv_proj, nullptr);
    }
    {
        // candidates filling the lattice row up to its last float
        draft_shape s = of("lilicorr");
        // The accepted side of the limit. The refused side is in the malformed-file table with 6
        // candidates, where even 6 * 6 = 36 is more than the 32 floats of a row.
        s.ll_topk = 5;  // 5 * 6 = 30 <= 32
        okto_writer::file f = draft_file(s);
        auto m = load(f);
        EXPECT_NE(m->model, nullptr);
    }
}

// Table of broken files. For each row edit changes the shape before the file is built, drop names
// metadata keys or tensors to leave out, and extra works on the writer itself. Every row should
// break exactly one rule, because the expected message has to come from that rule and not from an
// earlier check.
TEST_F(DraftLoad, MalformedFilesFailWithAMessage) {
    using edit_fn = void (*)(draft_shape&);
    struct row {
        const char* what;
        const char* variant;
        // A plain function pointer, so the lambdas given here cannot capture. extra is a
        // std::function because ml4 and dsv4 return closures that carry their arguments; a null
        // there means nothing to add.
        edit_fn edit;
        std::set<std::string> drop;
        std::function<void(okto_writer::file&)> extra;
        const char* message;
    };
    // The loop calls edit without testing it, so rows that leave the shape alone need a function
    // that does nothing rather than a null.
    auto none = [](draft_shape&) {};
    // Turns the file into a latent-attention draft. The window is a parameter because 0 is itself
    // one of the refused values, while the row about the key length needs a usable one.
    auto ml4 = [](uint32_t window) {
        return [window](okto_writer::file& g) {
            g.set("dflash.attention.kv_lora_rank", uint32_t(8));
            g.set("dflash.attention.key_length_mla", uint32_t(16));
            g.set("dflash.attention.value_length_mla", uint32_t(16));
            g.set("dflash.attention.sliding_window", window);
        };
    };
    // Writes the complete metadata of a hyper-connection draft with two values left open. Each row
    // spoils one of them: (1, 2) has the wrong scoring with valid groups, (4, 0) the right scoring
    // with no groups.
    auto dsv4 = [](uint32_t gating, uint32_t groups) {
        return [gating, groups](okto_writer::file& g) {
            g.set("dflash.hyper_connection.count", uint32_t(4));
            g.set("dflash.attention.q_lora_rank", uint32_t(8));
            g.set("dflash.attention.sliding_window", uint32_t(16));
            g.set("dflash.expert_feed_forward_length", uint32_t(8));
            g.set("dflash.expert_shared_count", uint32_t(1));
            g.set("dflash.expert_weights_scale", 1.0f);
            g.set("dflash.expert_weights_norm", true);
            g.set("dflash.expert_gating_func", gating);
            g.set("dflash.swiglu_clamp_exp", 7.0f);
            g.set("dflash.attention.output_group_count", groups);
            g.set("dflash.attention.output_lora_rank", uint32_t(8));
            g.set("dflash.hyper_connection.sinkhorn_iterations", uint32_t(3));
            g.set("dflash.hyper_connection.epsilon", 1e-6f);
        };
    };
    // Several rows change a second value to keep another check quiet. A selector with 8 candidates
    // meets a width of 71, one short of 8 * 9 = 72, and the group size becomes 71 too so that
    // divisibility still holds. The rows with markov_ctx switch sample_from_anchor to "false"
    // unless that very conflict is tested. A key is replaced by dropping it and setting it again
    // in extra.
    const row rows[] = {
        {"unknown activation",
         "dflash",
         none,
         {},
         [](okto_writer::file& g) { g.set("dflash.hidden_activation", std::string("relu")); },
         "unsupported DFlash hidden activation: relu"},
        {"no target layers, only the tap table",
         "dflash",
         none,
         {"dflash.target_layers"},
         [](okto_writer::file& g) {
             // The tap table may replace the target layers but not stand in for them: the key
             // stays required even when a table for the current depth is present.
             g.set_arr("velotune.brisk.draft_taps.2", std::vector<int32_t>{1, 3});
         },
         "DFlash model requires 'target_layers' in OKTO metadata"},
        {"tap table of strings",
         "dflash",
         none,
         {},
         [](okto_writer::file& g) {
             g.set_arr("velotune.brisk.draft_taps.2", std::vector<std::string>{"a", "b"});
         },
         "velotune.brisk.draft_taps.2"},
        {"negative tap",
         "dflash",
         [](draft_shape& s) {
             s.taps = {-1, 3};
         },
         {},
         nullptr,
         "DFlash target layer -1 is negative"},
        {"context norm without the context flag",
         "dspark",
         none,
         {},
         [](okto_writer::file& g) { add_zeros(g, "markov_ctx_norm.weight", {32}); },
         "DSpark model has 'markov_ctx_norm.weight' but 'has_markov_context' is not true in OKTO metadata"},
        {"neither projection nor per-layer mixing",
         "dflash",
         none,
         {"fc.weight", "enc.output_norm.weight"},
         nullptr,
         "tensor 'fc.weight' not found"},
        {"selector without a kernel",
         "dflash2",
         [](draft_shape& s) { s.conv_k = 0; },
         {},
         nullptr,
         "DFlash2 model is missing conv/selector metadata"},
        {"lattice row too short",
         "dflash2",
         [](draft_shape& s) { s.sel_top_k = 8, s.n_embd = 71, s.conv_group = 71; },
         {},
         nullptr,
         "DFlash2 hidden size is too small for the selector lattice"},
        {"group size not dividing the width",
         "dflash2",
         [](draft_shape& s) { s.conv_group = 3; },
         {},
         nullptr,
         "DFlash hidden size must be divisible by conv_group_size"},
        {"more candidates than tokens",
         "dflash2",
         [](draft_shape& s) { s.sel_top_k = 4, s.n_vocab = 3; },
         {},
         nullptr,
         "exceeds the vocabulary"},
        {"recurrent projection without bias",
         "dspark",
         [](draft_shape& s) { s.markov_ctx = true, s.sample_from_anchor = "false"; },
         {"joint_proj.bias"},
         nullptr,
         "tensor 'joint_proj.bias' not found"},
        {"context flag without the context mixing",
         "dspark",
         [](draft_shape& s) { s.markov_ctx = true, s.sample_from_anchor = "false"; },
         {"markov_ctx_mix.weight"},
         nullptr,
         "tensor 'markov_ctx_mix.weight' not found"},
        {"recurrent head without the hidden state it reads",
         "dspark",
         none,
         {},
         [](okto_writer::file& g) {
             // The first dimension, 2 * 6 + 32 = 44, includes the 32 floats of a hidden row. The
             // presence of these tensors without the context flag must already be enough for a
             // refusal.
             add_zeros(g, "joint_proj.weight", {2 * 6 + 32, 18});
             add_zeros(g, "joint_proj.bias", {18});
         },
         "requires 'has_markov_context'"},
        {"sampling walk from the anchor",
         "dspark",
         [](draft_shape& s) { s.markov_ctx = true; },
         {},
         nullptr,
         "requires 'dflash.sample_from_anchor' false"},
        {"sampling walk beside a confidence head",
         "dspark",
         [](draft_shape& s) { s.markov_ctx = true, s.sample_from_anchor = "false", s.conf = true; },
         {},
         nullptr,
         "confidence head cannot run with 'has_markov_context'"},
        {"draw rows wider than the hidden size",
         "dspark",
         [](draft_shape& s) { s.markov_ctx = true, s.sample_from_anchor = "false", s.n_vocab = 16; },
         {},
         nullptr,
         "DSpark draft rows need 34 floats"},
        {"Markov head without a block size",
         "dspark",
         none,
         {"dflash.block_size"},
         nullptr,
         "DSpark draft requires 'dflash.block_size' in OKTO metadata"},
        {"no KV heads", "dflash", [](draft_shape& s) { s.n_head_kv = 0; }, {}, nullptr, "KV head"},
        {"KV heads not dividing the heads",
         "dflash",
         [](draft_shape& s) { s.n_head = 3, s.n_head_kv = 2; },
         {},
         nullptr,
         "DFlash draft expects attention heads: 3 query and 2 KV heads"},
        {"draft ids past the vocabulary",
         "dspark",
         [](draft_shape& s) {
             // The first id past the end: a vocabulary of 12 has the ids 0 to 11.
             s.d2t = {5, 12, 2};
         },
         {},
         nullptr,
         "'d2t' maps to token 12 outside the vocabulary of 12"},
        {"candidates beyond the hidden size",
         "lilicorr",
         [](draft_shape& s) { s.ll_topk = 6; },
         {},
         nullptr,
         "invalid LiLiCorr DFlash metadata"},
        {"scorer width not a multiple of its heads",
         "lilicorr",
         [](draft_shape& s) { s.ll_heads = 3; },
         {},
         nullptr,
         "invalid LiLiCorr DFlash metadata"},
        {"scorer without a factor width",
         "lilicorr",
         none,
         {"lilicorr.factor_dim"},
         [](okto_writer::file& g) { g.set("lilicorr.factor_dim", uint32_t(0)); },
         "invalid LiLiCorr head dimensions"},
        {"latent-attention draft without a window",
         "dspark",
         none,
         {},
         ml4(0),
         "DSpark Mistral Large 4 draft expects a sliding window"},
        {"latent-attention draft with a wrong key length",
         "dspark",
         none,
         {"dflash.attention.key_length"},
         [ml4](okto_writer::file& g) {
             // The valid window of 4096 gets the file past the check of the previous row, so the
             // key length is what fails. A length of 24 is accepted for this family in the test of
             // target families.
             ml4(4096)(g);
             g.set("dflash.attention.key_length", uint32_t(20));
         },
         "DSpark Mistral Large 4 draft expects key_length == kv_lora_rank + rope dim"},
        {"hyper-connection draft with softmax scoring",
         "dspark",
         none,
         {},
         dsv4(1, 2),
         "DSpark DSV4 draft expects sqrtsoftplus MoE scoring"},
        {"hyper-connection draft without output groups",
         "dspark",
         none,
         {},
         dsv4(4, 0),
         "hparams.dsv4_o_group_count > 0"},
    };
    // Null model and message are both required. A file refused for another reason would pass the
    // first check and fail the second.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        draft_shape s = of(r.variant);
        r.edit(s);
        okto_writer::file f = draft_file(s, r.drop, r.extra);
        auto m = load(f);
        EXPECT_EQ(m->model, nullptr);
        EXPECT_TRUE(m->logged(r.message)) << r.message;
    }
}

// A d2t of another element type is refused at load instead of failing the first draft.
TEST_F(DraftLoad, DraftVocabularyOfAnotherElementTypeIsRefused) {
    draft_shape s = of("dspark");
    s.d2t = {1, 2, 3};
    okto_writer::file f = draft_file(s);
    // The type is changed in the finished file because draft_shape offers no choice for it. The
    // data shrinks with it, to 3 * 4 = 12 bytes, so that tensor size and type agree and the
    // element type is the sole thing wrong.
    for (auto& t : f.tensors()) {
        if (t.name == "d2t") {
            t.type = OVRA_TYPE_I32;
            t.data.resize(3 * sizeof(int32_t));
        }
    }
    auto m = load(f);
    EXPECT_EQ(m->model, nullptr);
    EXPECT_TRUE(m->logged("'d2t' must hold 64-bit integers"));
}

// The target family follows the hyper-connection count, then the latent rank; the window grows by one
// for the latent-attention and single-pass stacks, and every layer becomes a window layer.
TEST_F(DraftLoad, TargetFamilyAndItsWindow) {
    // The same metadata as in the malformed-file table, with the accepted values fixed (scoring 4,
    // two groups) and two switches that bear on the choice of family.
    auto dsv4 = [](bool single_pass, bool also_latent) {
        return [single_pass, also_latent](okto_writer::file& g) {
            g.set("dflash.hyper_connection.count", uint32_t(4));
            g.set("dflash.attention.q_lora_rank", uint32_t(8));
            g.set("dflash.attention.sliding_window", uint32_t(128));
            g.set("dflash.expert_feed_forward_length", uint32_t(8));
            g.set("dflash.expert_shared_count", uint32_t(1));
            g.set("dflash.expert_weights_scale", 1.0f);
            g.set("dflash.expert_weights_norm", true);
            g.set("dflash.expert_gating_func", uint32_t(4));
            g.set("dflash.swiglu_clamp_exp", 7.0f);
            g.set("dflash.attention.output_group_count", uint32_t(2));
            g.set("dflash.attention.output_lora_rank", uint32_t(8));
            g.set("dflash.hyper_connection.sinkhorn_iterations", uint32_t(3));
            g.set("dflash.hyper_connection.epsilon", 1e-6f);
            if (single_pass) g.set("dflash.hyper_connection.single_pass", true);
            // On its own this rank would select the latent-attention family. Beside a
            // hyper-connection count it must change nothing.
            if (also_latent) g.set("dflash.attention.kv_lora_rank", uint32_t(8));
        };
    };
    auto ml4 = [](okto_writer::file& g) {
        g.set("dflash.attention.kv_lora_rank", uint32_t(8));
        g.set("dflash.attention.key_length_mla", uint32_t(24));
        g.set("dflash.attention.value_length_mla", uint32_t(16));
        g.set("dflash.attention.sliding_window", uint32_t(4096));
    };
    struct row {
        const char* what;
        std::function<void(okto_writer::file&)> extra;
        std::set<std::string> drop;
        int32_t family;
        uint32_t n_swa;
    };
    // A stored window of 128 stays 128 for the plain hyper-connection stack and becomes 129 for
    // the single-pass one; 4096 becomes 4097 for latent attention.
    const row rows[] = {
        {"hyper-connections", dsv4(false, false), {}, murel_model_dflash::FAMILY_DSV4, 128},
        {"hyper-connections beside a latent rank", dsv4(false, true), {}, murel_model_dflash::FAMILY_DSV4, 128},
        {"single-pass hyper-connections", dsv4(true, false), {}, murel_model_dflash::FAMILY_DSV41, 129},
        {"latent attention", ml4, {"dflash.attention.key_length"},
         murel_model_dflash::FAMILY_MISTRAL_LARGE4, 4097},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        okto_writer::file f = draft_file(of("dspark"), r.drop, [&r](okto_writer::file& g) {
            r.extra(g);
            // The key was dropped from the generated file, and 24 takes its place. The drop set
            // thus serves as the sign that a row needs the replacement.
            if (r.drop.count("dflash.attention.key_length")) g.set("dflash.attention.key_length", uint32_t(24));
        });
        const std::string path = dir.file("h.okto");
        ASSERT_TRUE(f.save(path));
        // Opens the file with the loader directly and runs load_hparams alone. The file still
        // holds the tensors of an ordinary "dspark" draft, so a full load would ask for family
        // tensors that are not in it.
        murel_model_loader ml(path, {}, 0, false, true, false, nullptr, nullptr);
        murel_model_dflash m(murel_model_default_params());
        // Set by hand, since the ordinary load path that would choose the architecture is
        // bypassed.
        m.arch = LLM_ARCH_DFLASH;
        m.load_hparams(ml);
        EXPECT_EQ(m.target_family, r.family);
        EXPECT_EQ(m.hparams.n_swa, r.n_swa);
        EXPECT_EQ(m.hparams.swa_type, MUREL_SWA_TYPE_STANDARD);
        for (uint32_t il = 0; il < m.hparams.n_layer_all; ++il) EXPECT_TRUE(m.hparams.is_swa(il)) << il;
    }
}
