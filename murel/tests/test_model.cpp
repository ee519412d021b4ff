// The model record: rotary parameters, lookups, result tagging, the copy of
// the split fractions, the factory without a class, the name tables and the
// information print.
#include <gtest/gtest.h>

#include <stdexcept>

#include "loader_test_util.h"
#include "model_test_util.h"
#include "murel-model-impl.h"

using modeltest::stand_in_model;
using modeltest::weight_set;

// The two layers take opposite routes: layer 0 gets its frequencies from the context parameters,
// while layer 1, marked in swa_layers, gets them from the _swa training values. Every value
// differs between the two sources, so a mix-up shows.
TEST(ModelRecord, RopeParameters) {
    stand_in_model m;
    // A width of 256 over 4 heads gives the head size of 64 that the offsets below start from.
    modeltest::set_dense_layers(m.hparams, 2, 256, 4, 4, 512);
    m.layers.resize(2);
    m.hparams.n_rot_impl = 48;
    m.hparams.rope_pattern = {};
    m.hparams.rope_pattern[0] = 1;  // layer 1 has no rotary embedding
    m.hparams.n_lora_kv = 512;
    m.hparams.swa_layers[1] = 1;
    m.hparams.n_embd_head_k_swa = 64;
    m.hparams.n_rot_swa = 32;
    m.hparams.rope_freq_base_train_swa = 1000.0f;
    m.hparams.rope_freq_scale_train_swa = 0.5f;
    // Differs from the NEOX mode expected of the alternative parameters, so that mode cannot have
    // come from here.
    m.hparams.rope_type = MUREL_ROPE_TYPE_NORM;
    murel_cparams cp;
    cp.rope_freq_base = 500000.0f;
    cp.rope_freq_scale = 0.25f;
    cp.n_ctx_orig_yarn = 8192;
    cp.yarn_beta_fast = 32.0f;

    const murel_rope_params r0 = m.get_rope_params(cp, 0);
    EXPECT_EQ(r0.n_rot, 48);
    // The offset is what the head size leaves beyond the rotated part: 64 - 48 = 16 here, and 64 -
    // 32 = 32 for layer 1.
    EXPECT_EQ(r0.rot_offset, 64 - 48);
    EXPECT_FLOAT_EQ(r0.freq_base, 500000.0f);
    EXPECT_EQ(r0.n_ctx_orig, 8192u);
    EXPECT_FLOAT_EQ(r0.beta_fast, 32.0f);

    const murel_rope_params r1 = m.get_rope_params(cp, 1);
    EXPECT_EQ(r1.n_rot, 0);
    EXPECT_EQ(r1.rot_offset, 64 - 32);  // from the accessor even without rotary embedding
    EXPECT_FLOAT_EQ(r1.freq_base, 1000.0f);
    EXPECT_FLOAT_EQ(r1.freq_scale, 0.5f);

    // The alternative set ignores the layer's sliding-window values: layer 1 gets the context's
    // base and scale, no offset and no factors.
    const murel_rope_params a1 = m.get_rope_params_alt(cp, 1);
    EXPECT_EQ(a1.mode, MUREL_ROPE_TYPE_NEOX);
    EXPECT_EQ(a1.rot_offset, 0);
    EXPECT_FLOAT_EQ(a1.freq_base, 500000.0f);
    EXPECT_FLOAT_EQ(a1.freq_scale, 0.25f);
    EXPECT_EQ(a1.freq_factors, nullptr);
    EXPECT_FLOAT_EQ(m.get_rope_freq_base(cp, 1), 1000.0f);
    EXPECT_FLOAT_EQ(m.get_rope_freq_base(cp, 0), 500000.0f);
}

// A layer's own rope_freqs come first; otherwise the sequence context length, compared with
// n_ctx_orig_yarn, picks the long or the short factors.
TEST(ModelRecord, RopeFactorsFollowTheContextLength) {
    stand_in_model m;
    weight_set w;
    modeltest::set_dense_layers(m.hparams, 2, 64, 4, 4, 64);
    m.layers.resize(2);
    m.hparams.n_ctx_orig_yarn = 4096;
    ovra_tensor* lng = w.add(m, "rope_factors_long.weight", OVRA_TYPE_F32, {8});
    ovra_tensor* sht = w.add(m, "rope_factors_short.weight", OVRA_TYPE_F32, {8});
    ovra_tensor* own = w.add(m, "rope_freqs.weight", OVRA_TYPE_F32, {8});
    for (murel_layer& l : m.layers) {
        l.rope_long = lng;
        l.rope_short = sht;
    }
    m.layers[1].rope_freqs = own;
    murel_cparams cp;
    // The limit itself still counts as short: 4096 picks the short factors and 4097 the long ones.
    cp.n_ctx_seq = 4096;
    EXPECT_EQ(m.get_rope_factors(cp, 0), sht);
    cp.n_ctx_seq = 4097;
    EXPECT_EQ(m.get_rope_factors(cp, 0), lng);
    // Layer 1 also holds both length-dependent tensors, yet its own factors win.
    EXPECT_EQ(m.get_rope_factors(cp, 1), own);
    EXPECT_EQ(m.get_rope_params(cp, 0).freq_factors, lng);
}

TEST(ModelRecord, TensorLookupAndMatmulTags) {
    stand_in_model m;
    weight_set w;
    ovra_tensor* first = w.add(m, "blk.0.ffn_up.weight", OVRA_TYPE_F32, {4, 4});
    // A second tensor under the same name; the lookup has to return the one added first.
    w.add(m, "blk.0.ffn_up.weight", OVRA_TYPE_F32, {4, 4});
    EXPECT_EQ(m.get_tensor("blk.0.ffn_up.weight"), first);
    // Names match only as a whole: neither a prefix of a stored name nor a longer string finds it.
    EXPECT_EQ(m.get_tensor("blk.0.ffn_up"), nullptr);
    EXPECT_EQ(m.get_tensor("blk.0.ffn_up.weights"), nullptr);
    EXPECT_EQ(m.get_weight_scale(first), nullptr);

    ovra_tensor* other = w.add(m, "blk.0.ffn_down.weight", OVRA_TYPE_F32, {4, 4});
    ovra_tensor* x = ovra_new_tensor_2d(w.ctx, OVRA_TYPE_F32, 4, 2);
    ovra_tensor* p = ovra_mul_mat(w.ctx, first, x);
    ovra_tensor* q = ovra_mul_mat(w.ctx, other, x);
    EXPECT_FALSE(m.tag_matmul_result(nullptr, first));
    // Without an explicit weight the product's first source is looked up, here the ffn_down
    // weight, which has no hint.
    EXPECT_FALSE(m.tag_matmul_result(q, nullptr));  // in neither hint map
    m.precision_hints[first] = OVRA_PREC_F32;
    EXPECT_TRUE(m.tag_matmul_result(p, nullptr));  // the product's first source is the weight
    // The hint belongs to one weight: a map that is no longer empty does not make other products
    // count as tagged.
    EXPECT_FALSE(m.tag_matmul_result(q, other));
}

TEST(ModelRecord, SplitFractionsAreTheModelsOwnCopy) {
    murel_model_params p = murel_model_default_params();
    stand_in_model none(p);
    EXPECT_EQ(none.tensor_split(), nullptr);
    EXPECT_TRUE(none.pimpl->tensor_split.empty());

    // The array has 16 entries, the last 14 zero, and all 16 are copied, not just the two that are
    // set.
    float caller[16] = {3.0f, 1.0f};
    p.tensor_split = caller;
    stand_in_model with(p);
    ASSERT_NE(with.tensor_split(), nullptr);
    EXPECT_NE(with.tensor_split(), caller);
    // Changed after construction: a model still reading the caller's array would now return 9
    // instead of 3.
    caller[0] = 9.0f;
    EXPECT_FLOAT_EQ(with.tensor_split()[0], 3.0f);
    EXPECT_EQ(with.pimpl->tensor_split.size(), 16u);

    // A null pattern ends the rule list. Starting at rules + 1 therefore passes a non-null pointer
    // to an empty list, which must count as no overrides.
    murel_buft_override_rule rules[2] = {{"ffn_.*_exps", ovra_backend_cpu_buffer_type()}, {nullptr, nullptr}};
    p.tensor_buft_overrides = rules;
    EXPECT_TRUE(stand_in_model(p).has_tensor_overrides());
    p.tensor_buft_overrides = rules + 1;
    EXPECT_FALSE(stand_in_model(p).has_tensor_overrides());
}

TEST(ModelFactory, IdsWithoutAClass) {
    const murel_model_params p = murel_model_default_params();
    struct row {
        murel_arch_id arch;
        const char* message;
    };
    const row rows[] = {
        {LLM_ARCH_GPTJ, "unsupported model architecture: 'gptj'"},
        {LLM_ARCH_UNKNOWN, "unsupported model architecture: '(unknown)'"},
        {murel_arch_id(200), "unsupported model architecture: 'unknown'"},
    };
    // The delete only matters if the factory unexpectedly returns a model: it is then released
    // before the failure is recorded.
    for (const row& r : rows) {
        try {
            delete murel_model_new_for_arch(r.arch, p);
            ADD_FAILURE() << "expected an error for " << r.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    try {
        // Creation by name quotes the given string unchanged, trailing space included, and says
        // "unknown" where creation by id says "unsupported".
        delete murel_model_create_for(LLM_ARCH_UNKNOWN, "Qwen3 ", p);
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown model architecture: 'Qwen3 '");
    }
}

TEST(ModelNames, SizesModesAndRopeKinds) {
    // Ids 0 and 140 lie just outside the named ones checked below, 1 and 139, and get the
    // placeholder instead of an error.
    EXPECT_STREQ(llm_type_name(0), "?B");
    EXPECT_STREQ(llm_type_name(140), "?B");
    EXPECT_STREQ(llm_type_name(1), "14M");
    // Ids 35 and 84 share one text, so a printed name does not identify an id.
    EXPECT_STREQ(llm_type_name(35), "0.8B");
    EXPECT_STREQ(llm_type_name(84), "0.8B");
    EXPECT_STREQ(llm_type_name(97), "17Bx128E (Maverick)");
    EXPECT_STREQ(llm_type_name(139), "E4B");
    EXPECT_STREQ(murel_split_mode_name(MUREL_SPLIT_MODE_TENSOR), "tensor");
    EXPECT_STREQ(murel_load_mode_name(MUREL_LOAD_MODE_MMAP_MLOCK), "mmap+mlock");
    EXPECT_STREQ(murel_load_mode_name(MUREL_LOAD_MODE_DIO), "dio");

    struct row {
        murel_arch_id arch;
        std::array<int32_t, 4> sections;
        murel_rope_type want;
    };
    // GLM4 and DFLASH appear twice because their kind depends on the sections: all zero gives a
    // plain kind, and a single non-zero entry, even the last as in {0, 0, 0, 4}, is enough for
    // MROPE. QWEN2VL and QWEN3VL are multi-section even with all sections zero.
    const row rows[] = {
        {LLM_ARCH_QWEN3, {}, MUREL_ROPE_TYPE_NEOX},       {LLM_ARCH_QWEN3VL, {}, MUREL_ROPE_TYPE_IMROPE},
        {LLM_ARCH_MUREL, {}, MUREL_ROPE_TYPE_NORM},       {LLM_ARCH_MAMBA, {}, MUREL_ROPE_TYPE_NONE},
        {LLM_ARCH_GLM4, {8, 12, 12, 0}, MUREL_ROPE_TYPE_MROPE}, {LLM_ARCH_GLM4, {}, MUREL_ROPE_TYPE_NORM},
        {LLM_ARCH_GLM4MOE, {}, MUREL_ROPE_TYPE_NEOX},     {LLM_ARCH_QWEN2VL, {}, MUREL_ROPE_TYPE_MROPE},
        {LLM_ARCH_DFLASH, {0, 0, 0, 4}, MUREL_ROPE_TYPE_MROPE}, {LLM_ARCH_DFLASH, {}, MUREL_ROPE_TYPE_NEOX},
        {LLM_ARCH_HY_V4_FLASH, {8, 8, 0, 0}, MUREL_ROPE_TYPE_IMROPE}, {LLM_ARCH_INKLING2, {}, MUREL_ROPE_TYPE_NONE},
    };
    for (const row& r : rows) {
        stand_in_model m;
        m.arch = r.arch;
        m.hparams.rope_sections = r.sections;
        EXPECT_EQ(murel_model_rope_type_of(m), r.want) << llm_arch_name(r.arch);
    }
}

// A per-layer value prints as one number while all layers agree and as a bracketed list once one
// differs.
TEST(ModelInfo, PerLayerValuesAndParameterCount) {
    murel_log_capture log(OVRA_LOG_LEVEL_INFO);
    stand_in_model m;
    m.arch = LLM_ARCH_MUREL;
    modeltest::set_dense_layers(m.hparams, 3, 256, 32, 32, 512);
    m.pimpl->n_elements = 1500000000ull;
    m.print_info();
    EXPECT_TRUE(log.contains("print_info: n_head                = 32\n"));
    EXPECT_TRUE(log.contains("print_info: model params          = 1.50 B\n"));
    EXPECT_TRUE(log.contains("print_info: n_gqa                 = 1\n"));

    // Emptied so that the checks below see only the second print.
    log.lines.clear();
    // Layer 1 now has 16 heads over 8 key-value heads, so its n_gqa is 16 / 8 = 2, while the
    // others stay at 32 / 32 = 1.
    m.hparams.n_head_arr[1] = 16;
    m.hparams.n_head_kv_arr[1] = 8;
    m.print_info();
    EXPECT_TRUE(log.contains("print_info: n_head                = [32, 16, 32]\n"));
    EXPECT_TRUE(log.contains("print_info: n_gqa                 = [1, 2, 1]\n"));
}

TEST(ModelInfo, Accessors) {
    stand_in_model m;
    // The layer count leaves out the n_layer_nextn layers: 30 - 2 = 28.
    modeltest::set_dense_layers(m.hparams, 30, 256, 4, 4, 512);
    m.hparams.n_layer_nextn = 2;
    m.hparams.n_swa = 128;
    m.arch = LLM_ARCH_DEEPSEEK4;
    EXPECT_EQ(murel_model_n_layer(&m), 28);
    EXPECT_EQ(murel_model_n_nextn_layers(&m), 2);
    // The architecture decides whether the window is reported: n_swa stays 128 throughout, but
    // reads as 0 here and as 128 once the architecture changes.
    EXPECT_EQ(murel_model_n_swa(&m), 0);
    m.arch = LLM_ARCH_T5ENCODER;
    EXPECT_EQ(murel_model_n_swa(&m), 128);
    EXPECT_TRUE(murel_model_has_encoder(&m));
    EXPECT_FALSE(murel_model_has_decoder(&m));
    EXPECT_EQ(murel_model_draft_kind(&m), -1);
    // With no target layers the accessor returns null rather than a pointer to an empty list, so
    // callers need the count or a null check before indexing.
    EXPECT_EQ(murel_model_dflash_target_layer_ids(&m), nullptr);
    m.target_layer_ids = {1, 5};
    EXPECT_EQ(murel_model_dflash_n_target_layers(&m), 2);
    EXPECT_EQ(murel_model_dflash_target_layer_ids(&m)[1], 5);
    m.arch = LLM_ARCH_MAMBA;
    EXPECT_TRUE(murel_model_is_recurrent(&m));
    EXPECT_FALSE(murel_model_is_hybrid(&m));
}
