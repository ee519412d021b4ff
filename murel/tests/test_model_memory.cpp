// The memory factory's choice: kind, layer filters and callbacks by
// architecture, hyper-parameters and context type; refusals and the
// combination of memory statuses.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "memory_test_util.h"
#include "model_test_util.h"
#include "murel-memory-hybrid-idx.h"
#include "murel-kv-cache-dsv4.h"

using modeltest::stand_in_model;
using F = murel_layer_filter;
using K = murel_memory_kind;

namespace {

// Both cache types are F16, and fields not set here stay zero from the empty initialiser. A
// ctx_type of 0 is the default context; 1 is the drafting context that the table rows call "mtp".
murel_memory_params mparams(int32_t ctx_type = 0) {
    murel_memory_params p = {};
    p.type_k = OVRA_TYPE_F16;
    p.type_v = OVRA_TYPE_F16;
    p.ctx_type = ctx_type;
    return p;
}

// Bundles a model, its context parameters and the choice call. The NextN layers are counted inside
// n_layer_all, not added to it: 8 layers with n_nextn 2 leave main layers 0 to 5 and NextN layers
// 6 and 7. Two sequences of 4096 cells are the sizes later tests read back.
struct memory_fixture {
    stand_in_model model;
    murel_cparams cparams;
    explicit memory_fixture(murel_arch_id arch, uint32_t n_layer_all = 8, uint32_t n_nextn = 0) {
        model.arch = arch;
        modeltest::set_dense_layers(model.hparams, n_layer_all, 256, 4, 4, 512);
        model.hparams.n_layer_nextn = n_nextn;
        cparams.n_ctx_seq = 4096;
        cparams.n_seq_max = 2;
    }
    // Runs the choice afresh against the current fields, so a test can change hparams or cparams
    // between two calls and compare the results.
    murel_memory_choice choose(int32_t ctx_type = 0) { return murel_memory_choose(model, mparams(ctx_type), cparams); }
};

}  // namespace

// Each row builds its own fixture, so no hyper-parameter leaks from one architecture into the
// next. The checks are EXPECT with the row's name attached, so one wrong row does not hide the
// ones after it.
TEST(ModelMemory, ChoiceTable) {
    struct row {
        const char* what;
        murel_arch_id arch;
        uint32_t n_nextn;
        int32_t ctx_type;
        bool recurrent_layers;  // odd layers recurrent
        int32_t swa_type;
        K kind;
        // One filter per sub-cache: the main or attention cache, the recurrent half and the index
        // cache. In these rows filter_recr is set only for hybrid kinds. F::empty and F::keep_all
        // are different values, so falcon-h1 would fail if one replaced the other.
        F filter, filter_recr, filter_idx;
    };
    // Neighbouring rows differ in as little as possible, so each pair shows what decides. With
    // ctx_type 1, qwen35 drops from a hybrid to a plain cache over the NextN layers, while
    // qwen4exp stays hybrid with a recurrent half that keeps no layer. Giving qwen4exp a window
    // type then turns hybrid_idx into hybrid_iswa.
    const row rows[] = {
        {"bert", LLM_ARCH_BERT, 0, 0, false, 0, K::none, F::empty, F::empty, F::empty},
        {"plain", LLM_ARCH_MUREL, 0, 0, false, 0, K::kv_cache, F::empty, F::empty, F::empty},
        {"nextn default", LLM_ARCH_MUREL, 2, 0, false, 0, K::kv_cache, F::keep_main, F::empty, F::empty},
        {"nextn mtp", LLM_ARCH_MUREL, 2, 1, false, 0, K::kv_cache, F::keep_nextn, F::empty, F::empty},
        {"qwen35 default", LLM_ARCH_QWEN35, 2, 0, true, 0, K::hybrid, F::keep_main_attn, F::keep_main_recr, F::empty},
        {"qwen35 mtp", LLM_ARCH_QWEN35, 2, 1, true, 0, K::kv_cache, F::keep_nextn, F::empty, F::empty},
        {"nemotron_h_moe mtp", LLM_ARCH_NEMOTRON_H_MOE, 0, 1, true, 0, K::kv_cache, F::keep_nextn, F::empty,
         F::empty},
        {"nemotron_h mtp", LLM_ARCH_NEMOTRON_H, 0, 1, true, 0, K::hybrid, F::keep_dense_attn, F::keep_dense_recr,
         F::empty},
        {"qwen4exp mtp", LLM_ARCH_QWEN4EXP, 2, 1, true, 0, K::hybrid_idx, F::keep_nextn, F::keep_none, F::empty},
        {"qwen4exp window", LLM_ARCH_QWEN4EXP, 2, 1, true, 1, K::hybrid_iswa, F::keep_nextn, F::keep_none,
         F::empty},
        {"mamba", LLM_ARCH_MAMBA, 0, 0, true, 0, K::recurrent, F::empty, F::empty, F::empty},
        {"glm-dsa default", LLM_ARCH_GLM_DSA, 1, 0, false, 0, K::kv_cache_dsa, F::keep_main, F::empty,
         F::keep_dsa_idx},
        {"glm-dsa mtp", LLM_ARCH_GLM_DSA, 1, 1, false, 0, K::kv_cache, F::keep_nextn, F::empty, F::empty},
        {"minimax-m3", LLM_ARCH_MINIMAX_M3, 0, 0, false, 0, K::kv_cache_msa, F::empty, F::empty, F::keep_main_idx},
        {"deepseek4 default", LLM_ARCH_DEEPSEEK4, 0, 0, false, 1, K::kv_cache_dsv4, F::empty, F::empty, F::empty},
        {"deepseek4 mtp", LLM_ARCH_DEEPSEEK4, 1, 1, false, 1, K::kv_cache_iswa, F::keep_nextn, F::empty, F::empty},
        {"glm5-next", LLM_ARCH_GLM5_NEXT, 1, 0, true, 0, K::hybrid_idx, F::keep_main_attn, F::keep_main_recr,
         F::keep_main_attn_idx},
        {"falcon-h1", LLM_ARCH_FALCON_H1, 0, 0, true, 0, K::hybrid, F::keep_all, F::keep_all, F::empty},
    };
    for (const row& r : rows) {
        memory_fixture f(r.arch, 8, r.n_nextn);
        if (r.recurrent_layers)
            for (uint32_t i = 1; i < 8; i += 2) f.model.hparams.recurrent_layer_arr[i] = 1;
        // A window type needs at least one windowed layer, or the choice can stop the process on
        // an invariant. The even layers are marked here, which keeps them apart from the odd
        // recurrent ones.
        f.model.hparams.swa_type = r.swa_type;
        if (r.swa_type != 0)
            for (uint32_t i = 0; i < 8; i += 2) f.model.hparams.swa_layers[i] = 1;
        const murel_memory_choice c = f.choose(r.ctx_type);
        EXPECT_EQ(c.kind, r.kind) << r.what << ": " << murel_memory_kind_name(c.kind);
        EXPECT_EQ(c.filter, r.filter) << r.what;
        EXPECT_EQ(c.filter_recr, r.filter_recr) << r.what;
        EXPECT_EQ(c.filter_idx, r.filter_idx) << r.what;
    }
}

// Turning causal attention off is enough to leave LFM3 without memory. LFM2 needs decision layers
// as well: with n_layer_decision unset it remains a hybrid, and with 2 it gets none.
TEST(ModelMemory, NonCausalLiquidModels) {
    memory_fixture lfm3(LLM_ARCH_LFM3);
    lfm3.model.hparams.causal_attn = false;
    EXPECT_EQ(lfm3.choose().kind, K::none);
    memory_fixture lfm2(LLM_ARCH_LFM2);
    lfm2.model.hparams.causal_attn = false;
    EXPECT_EQ(lfm2.choose().kind, K::hybrid);  // no decision head
    lfm2.model.hparams.n_layer_decision = 2;
    EXPECT_EQ(lfm2.choose().kind, K::none);
}

// The same architecture with two NextN layers gets keep_main in the table above. Setting
// no_rope_layer is the only difference, and it removes the filter, so the cache covers all 8
// layers.
TEST(ModelMemory, DenseModelWithNextnAndANoRopeLayerKeepsEveryLayer) {
    memory_fixture f(LLM_ARCH_MUREL, 8, 2);
    f.model.hparams.no_rope_layer = 5;
    EXPECT_EQ(f.choose().filter, F::empty);
}

// The fixture leaves the model's own swa_type unset, so the standard type can only come from the
// architecture. The kind stays kv_cache, not kv_cache_iswa, and n_swa is passed through from the
// hyper-parameters.
TEST(ModelMemory, MoshiForcesAStandardWindowAndReuseReachesOnlySlidingWindowCaches) {
    memory_fixture moshi(LLM_ARCH_MOSHI);
    moshi.model.hparams.n_swa = 512;
    const auto c = moshi.choose();
    EXPECT_EQ(c.kind, K::kv_cache);
    EXPECT_EQ(c.swa_type, MUREL_SWA_TYPE_STANDARD);
    EXPECT_EQ(c.n_swa, 512u);

    memory_fixture g(LLM_ARCH_GEMMA3N);
    EXPECT_FALSE(g.choose().reuse_kv_source);
    // Type and layer flag are set together because the choice checks one against the other. They
    // move Gemma3n to the sliding-window cache, and only then is the source-reuse callback
    // requested.
    g.model.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
    g.model.hparams.swa_layers[0] = 1;
    EXPECT_EQ(g.choose().kind, K::kv_cache_iswa);
    EXPECT_TRUE(g.choose().reuse_kv_source);
}

// Pins how context parameters turn into cache arguments. A sequence count of 0 is raised to one
// recurrent state, v_trans is the opposite of flash_attn, and kv_size is n_ctx_seq even with a
// unified cache.
TEST(ModelMemory, ArgumentsFollowTheContext) {
    memory_fixture f(LLM_ARCH_MUREL);
    f.cparams.n_seq_max = 0;
    f.cparams.flash_attn = true;
    f.cparams.kv_unified = true;
    f.cparams.offload_kqv = false;
    const auto c = f.choose();
    EXPECT_EQ(c.rs_size, 1u);
    EXPECT_FALSE(c.v_trans);
    EXPECT_TRUE(c.unified);
    EXPECT_FALSE(c.offload);
    EXPECT_EQ(c.kv_size, 4096u);
}

// Each main layer gets its own trait so that the filters give different lists: 0 is plain, 1
// recurrent, 2 indexed, and 3 has no feed-forward width. Layers 4 and 5 are NextN layers.
// keep_dense_attn therefore selects layer 3 alone, the attention layer whose n_ff is 0.
TEST(ModelMemory, Filters) {
    memory_fixture f(LLM_ARCH_GLM_DSA, 6, 2);  // main layers 0 to 3
    f.model.hparams.recurrent_layer_arr[1] = 1;
    f.model.hparams.indexer_types[2] = 1;
    f.model.hparams.n_ff_arr[3] = 0;
    const murel_model& m = f.model;
    auto kept = [&](F filter) {
        // An unset function means that no layer is filtered out. It must be tested before the
        // call, since calling an empty std::function throws.
        layer_filter_fn fn = murel_layer_filter_fn(m, filter);
        std::vector<int> out;
        for (int il = 0; il < 6; il++)
            if (!fn || fn(il)) out.push_back(il);
        return out;
    };
    EXPECT_EQ(kept(F::empty), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(kept(F::keep_main), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(kept(F::keep_nextn), (std::vector<int>{4, 5}));
    EXPECT_EQ(kept(F::keep_main_attn), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(kept(F::keep_main_recr), (std::vector<int>{1}));
    EXPECT_EQ(kept(F::keep_main_idx), (std::vector<int>{2}));
    EXPECT_EQ(kept(F::keep_idx), (std::vector<int>{2}));  // NextN layers count as not indexed
    EXPECT_EQ(kept(F::keep_dsa_idx), (std::vector<int>{2}));
    EXPECT_EQ(kept(F::keep_dense_attn), (std::vector<int>{3}));
}

// The reuse callback returns the source layer, or -1 when a layer has its own cache. The share
// callback maps onto the end of the target's main layers, leaving out its NextN layers: with 8
// main layers, unwindowed layer 0 maps to 7 and windowed layer 1 to 6.
TEST(ModelMemory, ReuseAndShareCallbacks) {
    memory_fixture f(LLM_ARCH_GEMMA4, 6);
    f.model.hparams.kv_source_arr[4] = 2;
    f.model.hparams.swa_layers[1] = 1;
    const layer_reuse_fn reuse = murel_layer_reuse_kv_source(f.model);
    EXPECT_EQ(reuse(3), -1);
    EXPECT_EQ(reuse(4), 2);
    memory_fixture target(LLM_ARCH_GEMMA4, 10, 2);  // 8 main layers
    const layer_share_fn share = murel_layer_share_target_tail(f.model, target.model);
    EXPECT_EQ(share(0), 7);
    EXPECT_EQ(share(1), 6);
}

// A drafting context needs NextN layers, and this model has none. The refusal is a
// std::runtime_error that a caller can catch, unlike the broken invariants, which end the process.
// The full text is compared, so rewording the message means changing this test.
TEST(ModelMemory, Refusals) {
    memory_fixture glm(LLM_ARCH_GLM5_NEXT, 8, 0);
    try {
        glm.choose(1);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GLM5-Next MTP requires the NextN block, convert without --no-mtp");
    }
}

TEST(ModelMemory, CompressedHistoryMemoryAndNone) {
    memory_fixture f(LLM_ARCH_DEEPSEEK4);
    f.model.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
    f.model.hparams.n_swa = 128;
    // The window type set above needs windowed layers. Layer 2 is both windowed and the only one
    // given a compression ratio, so it alone should appear in the compressed cache's layer list.
    for (uint32_t i = 0; i < 8; i += 2) f.model.hparams.swa_layers[i] = 1;
    f.model.hparams.dsv4_compress_ratios[2] = 4;
    f.model.hparams.indexer_head_size = 32;
    f.model.hparams.n_embd_head_k_swa = f.model.hparams.n_embd_head_v_swa = 64;
    f.cparams.n_rs_seq = 2;
    f.cparams.n_ubatch = 32;
    f.cparams.offload_kqv = false;
    // The caller owns the returned memory, so the unique_ptr frees it; dsv4 below is only a typed
    // view of the same object. The 1024 cells expected further down are the 4096 of n_ctx_seq
    // divided by the ratio of 4.
    std::unique_ptr<murel_memory_i> mem(f.model.create_memory(mparams(), f.cparams));
    auto* dsv4 = dynamic_cast<murel_kv_cache_dsv4*>(mem.get());
    ASSERT_NE(dsv4, nullptr);
    EXPECT_EQ(dsv4->get_n_seq_max(), 2u);
    EXPECT_EQ(dsv4->get_n_rs_seq(), 2u);
    EXPECT_EQ(dsv4->get_csa()->get_size(), 1024u);
    EXPECT_EQ(dsv4->get_csa()->get_layer_ids(), (std::vector<uint32_t>{2}));
    memory_fixture bert(LLM_ARCH_BERT);
    // For an architecture whose kind is none, creation returns a null pointer and does not throw.
    // Callers have to accept null as a valid result.
    EXPECT_EQ(bert.model.create_memory(mparams(), bert.cparams), nullptr);
}

// EXPECT_DEATH runs the call in a child process and matches its error output as a regular
// expression, which is why the parentheses are escaped. The pattern quotes the failed condition,
// so renaming that expression breaks the test.
TEST(ModelMemoryDeathTest, WindowTypeWithoutWindowLayers) {
    memory_fixture f(LLM_ARCH_MUREL);
    f.model.hparams.swa_type = MUREL_SWA_TYPE_STANDARD;
    EXPECT_DEATH(f.choose(), "hparams.is_swa_any\\(\\)");
}

// What the loader asks before it accepts a file: the invariant the choice
// would stop on, without stopping.
TEST(ModelMemory, BrokenInvariantsAreReportedWithoutStopping) {
    using I = murel_memory_invariant;
    struct row {
        const char* what;
        murel_arch_id arch;
        uint32_t n_nextn;
        int32_t swa_type;
        int windowed_layer;  // -1: none
        int32_t ctx_type;
        I want;
    } rows[] = {
        {"plain", LLM_ARCH_MUREL, 0, MUREL_SWA_TYPE_NONE, -1, 0, I::none},
        {"windowed", LLM_ARCH_MUREL, 0, MUREL_SWA_TYPE_STANDARD, 3, 0, I::none},
        {"window type, no windowed layer", LLM_ARCH_MUREL, 0, MUREL_SWA_TYPE_STANDARD, -1, 0, I::swa_layer},
        {"windowed layer, no window type", LLM_ARCH_MUREL, 0, MUREL_SWA_TYPE_NONE, 1, 0, I::no_swa_layer},
        {"a window cache without a window type", LLM_ARCH_DEEPSEEK4, 0, MUREL_SWA_TYPE_NONE, -1, 0, I::swa_type},
        {"no memory at all", LLM_ARCH_BERT, 0, MUREL_SWA_TYPE_STANDARD, -1, 0, I::none},
        {"hybrid default context", LLM_ARCH_QWEN35, 1, MUREL_SWA_TYPE_STANDARD, -1, 0, I::none},
        {"hybrid drafting context", LLM_ARCH_QWEN35, 1, MUREL_SWA_TYPE_STANDARD, -1, 1, I::swa_layer},
    };
    // An invariant counts only if the chosen kind reaches it. BERT has no memory, so its unmatched
    // window type is not reported. QWEN35 shows the same by context: the default hybrid gives
    // none, while the drafting context selects a plain cache and reports swa_layer.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        memory_fixture f(r.arch, 8, r.n_nextn);
        f.model.hparams.swa_type = r.swa_type;
        if (r.windowed_layer >= 0) f.model.hparams.swa_layers[r.windowed_layer] = 1;
        EXPECT_EQ(murel_memory_broken_invariant(f.model, r.ctx_type), r.want);
    }
}

// NO_CHANGE gives way to OK, and a failure beats both. With two failures the first argument wins,
// so the function is not symmetric and callers must pass the earlier status first to keep it.
TEST(ModelMemory, StatusCombine) {
    using S = murel_memory_status;
    struct row {
        S a, b, want;
    };
    const row rows[] = {
        {MUREL_MEMORY_STATUS_NO_CHANGE, MUREL_MEMORY_STATUS_NO_CHANGE, MUREL_MEMORY_STATUS_NO_CHANGE},
        {MUREL_MEMORY_STATUS_OK, MUREL_MEMORY_STATUS_NO_CHANGE, MUREL_MEMORY_STATUS_OK},
        {MUREL_MEMORY_STATUS_NO_CHANGE, MUREL_MEMORY_STATUS_OK, MUREL_MEMORY_STATUS_OK},
        {MUREL_MEMORY_STATUS_PREPARE_FAILED, MUREL_MEMORY_STATUS_COMPUTE_FAILED, MUREL_MEMORY_STATUS_PREPARE_FAILED},
        {MUREL_MEMORY_STATUS_OK, MUREL_MEMORY_STATUS_COMPUTE_FAILED, MUREL_MEMORY_STATUS_COMPUTE_FAILED},
        {MUREL_MEMORY_STATUS_COMPUTE_FAILED, MUREL_MEMORY_STATUS_PREPARE_FAILED, MUREL_MEMORY_STATUS_COMPUTE_FAILED},
    };
    for (const row& r : rows) EXPECT_EQ(murel_memory_status_combine(r.a, r.b), r.want) << r.a << "," << r.b;
}

// An indexer_head_size of 0 still yields the hybrid_idx type, but with a null index cache, so
// users of get_mem_idx must check it. The recurrent size of 2 is the fixture's n_seq_max, not the
// number of recurrent layers, which happens to be 2 too.
TEST(ModelMemory, BuildsTheHybridWithIndexerCacheForAnIndexedHybridModel) {
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed);
        memory_fixture f(LLM_ARCH_QWEN4EXP, 4);
        memtest::set_recurrent_layers(f.model.hparams, 4);  // layers 0 and 2 attention, 1 and 3 recurrent
        f.model.hparams.indexer_head_size = indexed ? 8 : 0;
        f.model.hparams.indexer_kpool = 4;
        f.cparams.n_ctx_seq = 64;
        f.cparams.offload_kqv = false;  // the stand-in model has no devices
        murel_memory_params p = mparams();
        p.no_alloc = true;
        std::unique_ptr<murel_memory_i> mem(f.model.create_memory(p, f.cparams));
        auto* h = dynamic_cast<murel_memory_hybrid_idx*>(mem.get());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->get_mem_attn()->get_layer_ids(), (std::vector<uint32_t>{0, 2}));
        EXPECT_EQ(h->get_mem_attn()->get_size(), 64u);
        EXPECT_EQ(h->get_mem_recr()->size, 2u);
        if (!indexed) {
            EXPECT_EQ(h->get_mem_idx(), nullptr);
            continue;
        }
        ASSERT_NE(h->get_mem_idx(), nullptr);
        EXPECT_EQ(h->get_mem_idx()->get_layer_ids(), (std::vector<uint32_t>{0, 2}));
        EXPECT_EQ(h->get_mem_idx()->get_layer_k(0)->ne[0], 3 * 8);
    }
}
