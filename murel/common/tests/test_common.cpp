// Defaults of the parameter record and its tables: settings that no option
// touches keep these values, so they are behaviour.
#include "common.h"

#include <gtest/gtest.h>

namespace {

// Pins what an untouched parameter record holds and what the fixed tables beside it contain. Two
// cases take a fresh const record and compare it field by field, so a changed default fails on a
// line of its own. Another changes a copy and looks back at the source record. The last reads the
// lookup tables, fixing their sizes as well as chosen entries. No model is loaded and no state is
// shared, so the cases can run in any order.
TEST(CommonParams, FreshRecordDefaults) {
    const common_params p;
    EXPECT_TRUE(p.fit_params);
    EXPECT_TRUE(p.warmup);
    EXPECT_EQ(p.n_batch, 2048);
    EXPECT_EQ(p.n_ubatch, 512);
    EXPECT_EQ(p.n_parallel, 1);
    EXPECT_EQ(p.n_ctx, 0);
    EXPECT_EQ(p.n_predict, -1);
    EXPECT_EQ(p.n_outputs_max, 0);
    EXPECT_EQ(p.n_outputs_max_per_seq, 1);
    EXPECT_EQ(p.flash_attn_type, -1);
    EXPECT_EQ(p.cache_type_k, OVRA_TYPE_F16);
    EXPECT_EQ(p.cache_type_v, OVRA_TYPE_F16);
    EXPECT_EQ(p.split_mode, MUREL_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.load_mode, MUREL_LOAD_MODE_AUTO);
    EXPECT_EQ(p.lazy_mode, 1);
    EXPECT_EQ(p.n_gpu_layers, -1);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.fit_params_min_ctx, 4096u);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.yarn_orig_ctx, 0);
    EXPECT_EQ(p.verbosity, 3);
    EXPECT_EQ(p.conversation_mode, 2);
    EXPECT_EQ(p.logits_output_dir, "data");
    // One joined expression: a failure says that some flag of the group changed, not which one.
    EXPECT_TRUE(p.escape && p.cont_batching && p.show_timings && p.display_prompt);
    EXPECT_FALSE(p.no_kv_offload || p.no_op_offload || p.swa_full || p.kv_unified || p.ctx_shift || p.no_alloc);
    EXPECT_TRUE(p.devices.empty());
    EXPECT_TRUE(p.kv_overrides.empty());
    EXPECT_TRUE(p.tensor_buft_overrides.empty());
    EXPECT_TRUE(p.model.path.empty() && p.model.shards.empty());
    for (float share : p.tensor_split) EXPECT_EQ(share, 0.0f);

    // One margin a device, not a single entry.
    ASSERT_EQ(p.fit_params_target.size(), 16u);
    // The size check before this is an ASSERT because the loop would pass over an empty list
    // without comparing anything.
    for (size_t margin : p.fit_params_target) EXPECT_EQ(margin, 1073741824u);

    // Pointers let one body check all four records, two of them nested under speculative.draft. A
    // thread count of -1 means unset: postprocess_cpu_params replaces it later.
    for (const common_cpu_params* c : {&p.cpuparams, &p.cpuparams_batch, &p.speculative.draft.cpuparams,
                                       &p.speculative.draft.cpuparams_batch}) {
        EXPECT_EQ(c->n_threads, -1);
        EXPECT_EQ(c->poll, 50u);
        EXPECT_EQ(c->priority, 0);
        EXPECT_FALSE(c->mask_valid || c->strict_cpu);
        for (bool bit : c->cpumask) EXPECT_FALSE(bit);
    }
}

TEST(CommonParams, SamplingAndSpeculativeDefaults) {
    const common_params p;
    const common_params_sampling& s = p.sampling;
    EXPECT_EQ(s.seed, 4294967295u);
    EXPECT_EQ(s.top_k, 40);
    // 0.95 has no exact float form, hence the comparison within a few units in the last place.
    EXPECT_FLOAT_EQ(s.top_p, 0.95f);
    EXPECT_FLOAT_EQ(s.temp, 0.8f);
    EXPECT_EQ(s.penalty_last_n, 64);
    EXPECT_EQ(s.user_sampling_config, 0u);
    EXPECT_FALSE(s.backend_sampling);
    // Order counts as well as content: swapping two samplers fails here.
    EXPECT_EQ(s.samplers, (std::vector<int32_t>{10, 1, 11, 2, 6, 3, 4, 8, 7}));
    EXPECT_EQ(s.dry_sequence_breakers, (std::vector<std::string>{"\n", ":", "\"", "*"}));

    const common_params_speculative& sp = p.speculative;
    EXPECT_EQ(sp.types, std::vector<int32_t>{0});
    // Only the sign is fixed, so another negative default would pass too.
    EXPECT_LT(sp.synth_len, 0.0);
    EXPECT_EQ(sp.draft.n_max, 3);
    EXPECT_EQ(sp.draft.n_min, 0);
    EXPECT_TRUE(sp.draft.backend_sampling);
    EXPECT_FALSE(sp.draft.probabilistic);
    EXPECT_EQ(sp.draft.n_gpu_layers, -1);
    EXPECT_EQ(sp.draft.cache_type_k, OVRA_TYPE_F16);
    EXPECT_EQ(sp.ngram_mod_n_match, 24);
    EXPECT_EQ(sp.ngram_simple.size_n, 12);
    EXPECT_EQ(sp.ngram_map_k4v.size_m, 48);
    EXPECT_EQ(sp.ngram_map_k.min_hits, 1);
}

// A copy owns its lists: changing it leaves the original alone.
TEST(CommonParams, CopiesByValue) {
    common_params a;
    a.model.path = "target.okto";
    common_params b = a;
    // A replaced string, an emptied list and an element written in place: each would show in the
    // source record if the two shared storage.
    b.model.path = "draft.okto";
    b.sampling.samplers.clear();
    b.fit_params_target[0] = 0;
    EXPECT_EQ(a.model.path, "target.okto");
    EXPECT_EQ(a.sampling.samplers.size(), 9u);
    EXPECT_EQ(a.fit_params_target[0], 1073741824u);
}

TEST(CommonParams, Tables) {
    const auto& decision = common_decision_type_names();
    ASSERT_EQ(decision.size(), 16u);
    // Sixteen ordered integer keys from 1 to 16 leave no room for a gap.
    EXPECT_EQ(decision.begin()->first, 1);
    EXPECT_EQ(decision.rbegin()->first, 16);
    EXPECT_EQ(decision.at(7), "pplx-decider");
    EXPECT_EQ(decision.at(14), "openbmb-minicpm-ocr-jev");
    EXPECT_EQ(decision.count(0), 0u);
    EXPECT_EQ(decision.count(17), 0u);

    const std::vector<ovra_type> expected = {OVRA_TYPE_F32,  OVRA_TYPE_F16,  OVRA_TYPE_BF16,   OVRA_TYPE_F8_E4M3,
                                             OVRA_TYPE_Q8_0, OVRA_TYPE_Q4_0, OVRA_TYPE_Q4_1,   OVRA_TYPE_IQ4_NL,
                                             OVRA_TYPE_Q5_0, OVRA_TYPE_Q5_1};
    EXPECT_EQ(common_kv_cache_types(), expected);
    std::vector<int> ids;
    for (ovra_type t : common_kv_cache_types()) ids.push_back(static_cast<int>(t));
    // The numbers are fixed apart from the names, since the comparison by name would survive a
    // renumbered enumeration. OVRA_TYPE_BF16, for example, must stay 30.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 30, 43, 8, 2, 3, 20, 6, 7}));
    EXPECT_STREQ(ovra_type_name(OVRA_TYPE_F8_E4M3), "f8_e4m3");

    const auto& spec = common_speculative_type_ids();
    ASSERT_EQ(spec.size(), 13u);
    EXPECT_EQ(spec.at("none"), 0);
    EXPECT_EQ(spec.at("draft-dspark"), 5);
    EXPECT_EQ(spec.at("ngram-cache"), 12);

    EXPECT_FLOAT_EQ(common_ln2(), 0.693147181f);
}

}  // namespace
