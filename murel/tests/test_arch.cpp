// Architecture, metadata-key and tensor-name tables, predicates, small name
// maps and the hyper-parameter accessors.
#include "murel-arch.h"
#include "murel-hparams.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

// Ids run from 0 to 182, and 182 is itself the entry "(unknown)". A string that matches no entry
// exactly, in case and in trailing spaces, gives that same id.
TEST(MurelArch, NamesAndLookups) {
    EXPECT_EQ(murel_arch_name_table().size(), 183u);
    EXPECT_EQ(llm_arch_from_string("qwen3"), 28);
    for (const char* bad : {"Qwen3", "qwen3 ", ""}) EXPECT_EQ(llm_arch_from_string(bad), LLM_ARCH_UNKNOWN) << bad;
    EXPECT_EQ(llm_arch_from_string("(unknown)"), 182);
    EXPECT_STREQ(llm_arch_name(LLM_ARCH_UNKNOWN), "(unknown)");
    // An id outside the table, 183 past its end or -1 before its start, gives "unknown" without
    // the parentheses of the table's own entry.
    EXPECT_STREQ(llm_arch_name(static_cast<murel_arch_id>(183)), "unknown");
    EXPECT_STREQ(llm_arch_name(static_cast<murel_arch_id>(-1)), "unknown");
    EXPECT_STREQ(llm_arch_name(static_cast<murel_arch_id>(0)), "clip");
    EXPECT_STREQ(llm_arch_name(static_cast<murel_arch_id>(180)), "inkling2_loop");
    std::set<std::string> seen;
    for (int id = 0; id <= 181; ++id) {
        const murel_arch_id arch = static_cast<murel_arch_id>(id);
        EXPECT_EQ(llm_arch_from_string(llm_arch_name(arch)), arch);
        // insert reports false for a name already in the set, so two ids sharing one name fail
        // here.
        EXPECT_TRUE(seen.insert(llm_arch_name(arch)).second);
        EXPECT_FALSE(llm_arch_is_recurrent(arch) && llm_arch_is_hybrid(arch)) << id;
    }
}

// Adding up the answers over all 183 ids catches an architecture added to or dropped from a list.
// It does not catch one swapped for another; the checks by name below pin some of the members.
TEST(MurelArch, Predicates) {
    int n_rec = 0, n_hyb = 0, n_amax = 0, n_nomix = 0, n_rb = 0, n_nosm = 0;
    for (int id = 0; id <= 182; ++id) {
        const murel_arch_id arch = static_cast<murel_arch_id>(id);
        n_rec += llm_arch_is_recurrent(arch);
        n_hyb += llm_arch_is_hybrid(arch);
        n_amax += llm_arch_uses_moe_amax(arch);
        n_nomix += !llm_arch_supports_mixed_batch(arch);
        n_rb += llm_arch_supports_rs_rollback(arch);
        n_nosm += !llm_arch_supports_sm_tensor(arch);
    }
    EXPECT_EQ(n_rec, 6);
    EXPECT_EQ(n_hyb, 28);
    EXPECT_EQ(n_amax, 4);
    EXPECT_EQ(n_nomix, 10);
    EXPECT_EQ(n_rb, 18);
    EXPECT_EQ(n_nosm, 42);
    for (const char* name : {"inkling2", "inkling2_loop"}) {
        const murel_arch_id arch = llm_arch_from_string(name);
        EXPECT_TRUE(llm_arch_is_hybrid(arch));
        EXPECT_TRUE(llm_arch_supports_rs_rollback(arch));
        EXPECT_FALSE(llm_arch_supports_mixed_batch(arch));
        EXPECT_FALSE(llm_arch_supports_sm_tensor(arch));
    }
    EXPECT_TRUE(llm_arch_is_recurrent(llm_arch_from_string("rwkv7")));
    EXPECT_TRUE(llm_arch_uses_moe_amax(llm_arch_from_string("mellum")));
    EXPECT_TRUE(llm_arch_supports_sm_tensor(LLM_ARCH_UNKNOWN));
}

// The formatter holds an architecture and an optional suffix, and its call operator turns a key id
// into text. Some keys get the architecture's name in front, while the general, tokenizer, split
// and lilicorr keys checked here come out without one.
TEST(MurelArch, MetadataKeys) {
    EXPECT_EQ(murel_meta_key_table().size(), 320u);
    EXPECT_EQ(murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), "general.architecture");
    EXPECT_EQ(murel_meta_key_format(static_cast<murel_arch_id>(179))(static_cast<murel_meta_key>(34)),
              "inkling2.block_count");
    EXPECT_EQ(murel_meta_key_format(static_cast<murel_arch_id>(179), "x")(LLM_KV_BLOCK_COUNT),
              "inkling2.block_count.x");
    EXPECT_EQ(murel_meta_key_format(static_cast<murel_arch_id>(28))(LLM_KV_ROPE_FREQ_BASE), "qwen3.rope.freq_base");
    EXPECT_EQ(murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_ROPE_FREQ_BASE), "(unknown).rope.freq_base");
    EXPECT_EQ(murel_meta_key_format(LLM_ARCH_UNKNOWN, "tool_use")(static_cast<murel_meta_key>(250)),
              "tokenizer.chat_template.tool_use");
    EXPECT_EQ(murel_meta_key_format(static_cast<murel_arch_id>(28))(LLM_KV_LILICORR_HIDDEN_SIZE),
              "lilicorr.hidden_size");
    EXPECT_EQ(murel_meta_key_format(LLM_ARCH_UNKNOWN)(static_cast<murel_meta_key>(319)), "(unknown).dense_3_feat_out");
    EXPECT_EQ(murel_meta_key_format(LLM_ARCH_UNKNOWN)(LLM_KV_SPLIT_COUNT), "split.count");
    // An architecture id outside the table is accepted at construction; the call is what throws.
    const murel_meta_key_format fmt(static_cast<murel_arch_id>(183));
    try {
        fmt(LLM_KV_BLOCK_COUNT);
        // Reached only when the call does not throw; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    const murel_meta_key_format unknown(LLM_ARCH_UNKNOWN);
    EXPECT_THROW(unknown(static_cast<murel_meta_key>(320)), std::out_of_range);
    EXPECT_EQ(fmt.arch, 183);
    EXPECT_EQ(fmt.suffix, nullptr);
}

TEST(MurelArch, TensorNames) {
    EXPECT_EQ(murel_tensor_name_table().size(), 422u);
    EXPECT_EQ(murel_tensor_info_table().size(), 418u);
    // The defaults leave a part out: no suffix, and -1 for an index not given. name(56, nullptr,
    // 3, 7) fills both places of its pattern and gives "blk.3.ffn_down.7".
    auto name = [](int id, const char* suffix = nullptr, int bid = -1, int xid = -1) {
        return murel_tensor_name_format(LLM_ARCH_UNKNOWN, static_cast<murel_tensor_id>(id), suffix, bid, xid).str();
    };
    EXPECT_EQ(name(7), "output");
    EXPECT_EQ(name(14, nullptr, 3), "blk.3.attn_q");
    EXPECT_EQ(name(56, nullptr, 3, 7), "blk.3.ffn_down.7");
    EXPECT_EQ(name(14, "weight", 3), "blk.3.attn_q.weight");
    EXPECT_EQ(name(0, "weight"), "token_embd.weight");
    // A pattern with no place for the block number drops it, so the 5 has no effect.
    EXPECT_EQ(name(0, "weight", 5), "token_embd.weight");
    EXPECT_EQ(name(405, "weight", 2), "lilicorr.layers.2.attn.in_proj.weight");
    EXPECT_EQ(name(319, nullptr, 0), "convnext.0.dw");
    EXPECT_EQ(name(423, "bias", 1), "blk.1.attn_v_exps.bias");
    // Ids 1 and 9 share one name, so a name alone does not tell the id. Their info entries below
    // differ in the layer class, repeating against output.
    EXPECT_EQ(name(1), name(9));
    EXPECT_EQ(name(151, nullptr, 0), name(152, nullptr, 0));

    const murel_tensor_info& a = llm_tensor_info_of(static_cast<murel_tensor_id>(1));
    const murel_tensor_info& b = llm_tensor_info_of(static_cast<murel_tensor_id>(9));
    EXPECT_EQ(a.layer, LLM_TENSOR_LAYER_REPEATING);
    EXPECT_EQ(a.op, OVRA_OP_MUL);
    EXPECT_EQ(b.layer, LLM_TENSOR_LAYER_OUTPUT);
    EXPECT_EQ(b.op, OVRA_OP_MUL);
    // Spot checks of the classes, with the operation ids the table stores.
    struct { int id; murel_tensor_layer layer; int op; } cases[] = {
        {0, LLM_TENSOR_LAYER_INPUT, 39},    {298, LLM_TENSOR_LAYER_INPUT, 28},  {369, LLM_TENSOR_LAYER_INPUT, 0},
        {7, LLM_TENSOR_LAYER_OUTPUT, 28},   {373, LLM_TENSOR_LAYER_OUTPUT, 41}, {89, LLM_TENSOR_LAYER_OUTPUT, 2},
        {11, LLM_TENSOR_LAYER_REPEATING, 45}, {24, LLM_TENSOR_LAYER_REPEATING, 31},
        {55, LLM_TENSOR_LAYER_REPEATING, 7},  {60, LLM_TENSOR_LAYER_REPEATING, 29},
        {147, LLM_TENSOR_LAYER_REPEATING, 73}, {151, LLM_TENSOR_LAYER_REPEATING, 74},
        {204, LLM_TENSOR_LAYER_REPEATING, 79}, {318, LLM_TENSOR_LAYER_REPEATING, 49},
        {279, LLM_TENSOR_LAYER_REPEATING, 0}, {118, LLM_TENSOR_LAYER_REPEATING, 39},
    };
    // The stored operation is compared as a plain number, so renumbering the enumeration fails
    // here even when the table is untouched.
    for (const auto& c : cases) {
        const murel_tensor_info& info = llm_tensor_info_of(static_cast<murel_tensor_id>(c.id));
        EXPECT_EQ(info.layer, c.layer) << c.id;
        EXPECT_EQ(static_cast<int>(info.op), c.op) << c.id;
    }
    // The two tables cover different ids: 23 and 56 have a name but no info entry, and their
    // lookup throws instead of giving a default.
    for (int id : {23, 56, 57, 58, 128}) {
        EXPECT_THROW(llm_tensor_info_of(static_cast<murel_tensor_id>(id)), std::out_of_range) << id;
    }
    EXPECT_EQ(name(23, nullptr, 1), "blk.1.attn_rot_embd");
}

// A missing name ends the process, whereas llm_tensor_info_of throws for 128. EXPECT_DEATH runs
// the call in a child process, so the loop goes on to 129.
TEST(MurelArchDeathTest, TensorIdsWithoutName) {
    for (int id : {128, 129}) {
        EXPECT_DEATH(murel_tensor_name_format(LLM_ARCH_UNKNOWN, static_cast<murel_tensor_id>(id)).str(),
                     "unknown tensor name for tensor id " + std::to_string(id));
    }
}

// The lookups fail in different ways, so a caller must know which one it uses. Rope scaling
// returns an unspecified value, section order -1 and the feed-forward activation the fallback
// passed in; the chat template and the names by number throw, and the classifier activation ends
// the process.
TEST(MurelArch, SmallMaps) {
    EXPECT_EQ(murel_rope_scaling_type_from_string("yarn"), 2);
    EXPECT_EQ(murel_rope_scaling_type_from_string("Yarn"), MUREL_ROPE_SCALING_TYPE_UNSPECIFIED);
    EXPECT_EQ(murel_rope_scaling_type_from_string("longrope"), 3);
    EXPECT_STREQ(murel_rope_scaling_type_name(1), "linear");
    EXPECT_THROW(murel_rope_scaling_type_name(-1), std::out_of_range);
    EXPECT_EQ(murel_rope_section_order_from_string("zyxt"), 1);
    EXPECT_EQ(murel_rope_section_order_from_string("xyzt"), -1);
    EXPECT_STREQ(murel_rope_section_order_name(0), "tyxz");
    EXPECT_THROW(murel_rope_section_order_name(2), std::out_of_range);

    EXPECT_EQ(murel_cls_act_from_string("gelu"), OVRA_UNARY_OP_GELU_ERF);
    EXPECT_EQ(static_cast<int>(murel_cls_act_from_string("tanh")), 4);
    EXPECT_EQ(static_cast<int>(murel_cls_act_from_string("silu")), 10);
    EXPECT_EQ(static_cast<int>(OVRA_UNARY_OP_GELU_ERF), 16);
    EXPECT_DEATH(murel_cls_act_from_string("relu"), "unsupported classifier activation");

    EXPECT_EQ(LLM_FFN_ACT_TYPES_FROM_HF().size(), 13u);
    EXPECT_EQ(llm_act_from_hf_name("gelu", LLM_FFN_SILU), 8);
    EXPECT_EQ(llm_act_from_hf_name("gelu_new", LLM_FFN_SILU), 7);
    EXPECT_EQ(llm_act_from_hf_name("swish", LLM_FFN_SILU), 6);
    EXPECT_EQ(llm_act_from_hf_name("relu", LLM_FFN_SILU), 4);
    EXPECT_EQ(llm_act_from_hf_name("reglu", LLM_FFN_SILU), 9);
    EXPECT_EQ(llm_act_from_hf_name("mish", LLM_FFN_GELU), LLM_FFN_GELU);

    EXPECT_EQ(murel_chat_template_names().size(), 54u);
    EXPECT_EQ(murel_chat_template_names().begin()->first, "bailing");
    EXPECT_EQ(murel_chat_template_names().rbegin()->first, "zephyr");
    EXPECT_EQ(murel_chat_template_from_name("murel3"), 25);
    EXPECT_EQ(murel_chat_template_from_name("solar-open"), 54);
    EXPECT_THROW(murel_chat_template_from_name("murel3 "), std::out_of_range);
    // Ids are not positions in the table: 54 names reach up to id 54, and 45 belongs to no name.
    for (const auto& entry : murel_chat_template_names()) EXPECT_NE(entry.second, 45);

    EXPECT_EQ(std::string(murel_spm_space_marker), "\xE2\x96\x81");
    EXPECT_EQ(std::string(murel_dna_marker), "\xEE\x80\x80");
}

// n_layer_all counts the trailing next-token layers too, and n_layer() leaves them out: 30 and 2
// give 28.
murel_hparams layered(uint32_t n_layer_all, uint32_t n_nextn = 0) {
    murel_hparams hp;
    hp.n_layer_all = n_layer_all;
    hp.n_layer_nextn = n_nextn;
    return hp;
}

// A field that is never assigned keeps the value checked here, so a changed default reaches all
// code that leaves it unset.
TEST(MurelHparams, InitialValues) {
    const murel_hparams hp;
    EXPECT_EQ(hp.no_rope_layer, -1);
    EXPECT_EQ(hp.n_layer_kv_from_start, -1);
    EXPECT_FLOAT_EQ(hp.expert_group_scale, 0.05f);
    EXPECT_FLOAT_EQ(hp.f_attn_logit_softcapping, 50.0f);
    EXPECT_FLOAT_EQ(hp.f_router_logit_softcapping, 30.0f);
    EXPECT_FLOAT_EQ(hp.rope_freq_base_train_swa, 10000.0f);
    EXPECT_FLOAT_EQ(hp.yarn_ext_factor, -1.0f);
    EXPECT_FLOAT_EQ(hp.yarn_beta_fast, 32.0f);
    EXPECT_TRUE(std::isinf(hp.kda_gate_lower_bound) && hp.kda_gate_lower_bound < 0);
    EXPECT_EQ(hp.token_shift_count, 2u);
    EXPECT_EQ(hp.n_no_rope_layer_step, 4u);
    EXPECT_TRUE(hp.causal_attn);
    EXPECT_TRUE(hp.indexer_kpool_select_tail);
    EXPECT_EQ(hp.cls_pooling_type, -1);
    EXPECT_EQ(hp.rope_type, -1);
    EXPECT_EQ(hp.cls_act_type, static_cast<int32_t>(OVRA_UNARY_OP_TANH));
    EXPECT_EQ(hp.n_cls_out, 1u);
    EXPECT_EQ(hp.ple_placeholder_token, -1);
    EXPECT_EQ(hp.n_pos_per_embd(), 1u);
    EXPECT_EQ(hp.n_expert_used_max(), 0u);
}

TEST(MurelHparams, LayerAccessors) {
    murel_hparams hp = layered(30, 2);
    EXPECT_EQ(hp.n_layer(), 28u);
    // Layer 29 is one of the two trailing layers. is_swa accepts it, being bounded by all 30
    // layers, while is_indexer_full is bounded by the 28 main ones.
    EXPECT_FALSE(hp.is_swa(29));
    EXPECT_DEATH(hp.is_indexer_full(28), "is_indexer_full: il \\(28\\) out of bounds \\(n_layer: 28\\)");
    EXPECT_DEATH(hp.is_swa(30), "is_swa: il \\(30\\) out of bounds \\(n_layer_all: 30\\)");
    EXPECT_DEATH(hp.kv_source(30), "kv_source: il");
    EXPECT_DEATH(hp.n_head(30), "fatal error");

    hp.n_head_arr[3] = 32;
    // Layer 3 has 32 heads and no KV heads yet, and the ratio is then 0 instead of a division by
    // zero. With 8 KV heads it is 32 / 8 = 4.
    EXPECT_EQ(hp.n_gqa(3), 0u);
    EXPECT_EQ(hp.n_embd_k_gqa(3), 0u);
    hp.n_head_kv_arr[3] = 8;
    EXPECT_EQ(hp.n_gqa(3), 4u);

    hp.n_embd_head_k_swa = 128;
    hp.n_embd_head_k_impl = 256;
    hp.swa_layers[5] = 1;
    EXPECT_EQ(hp.n_embd_head_k(5), 128u);
    EXPECT_EQ(hp.n_embd_head_k(6), 256u);
    EXPECT_TRUE(hp.is_swa_any());

    hp.rope_pattern[7] = 1;
    // no_rope_layer overrides the pattern entry of that one layer, and -1 turns the override off.
    hp.no_rope_layer = 7;
    EXPECT_FALSE(hp.has_rope(7));
    hp.no_rope_layer = -1;
    EXPECT_TRUE(hp.has_rope(7));

    hp.n_embd = 100;
    hp.n_deepstack_layers = 3;
    // 100 x (1 + 3): each deepstack layer adds one more embedding width to the input.
    EXPECT_EQ(hp.n_embd_inp(), 400u);
    hp.n_embd_inp_override = 7;
    EXPECT_EQ(hp.n_embd_inp_ext(), 7u);

    // Layer 29 is a trailing layer, so the maximum is taken over all 30 and not just the main 28.
    hp.n_expert_used_arr[29] = 8;
    EXPECT_EQ(hp.n_expert_used_max(), 8u);

    // Equal widths keep window layer 5 from making a difference, so only the KV head counts
    // matter: 2 x 64 = 128 in each layer, then 4 x 64 = 256 in layer 4, which becomes the maximum.
    hp.n_embd_head_v_impl = 64;
    hp.n_embd_head_v_swa = 64;
    for (uint32_t il = 0; il < 30; ++il) hp.n_head_kv_arr[il] = 2;
    EXPECT_FALSE(hp.is_n_embd_v_gqa_variable());
    hp.n_head_kv_arr[4] = 4;
    EXPECT_TRUE(hp.is_n_embd_v_gqa_variable());
    EXPECT_EQ(hp.n_embd_v_gqa_max(), 256u);

    EXPECT_DEATH(layered(0).n_embd_v_gqa_max(), "fatal error");
}

TEST(MurelHparams, StateWidths) {
    murel_hparams hp = layered(4);
    hp.ssm_d_conv = 4;
    hp.ssm_d_inner = 1536;
    hp.ssm_n_group = 1;
    hp.ssm_d_state = 16;
    // 4704 is (4 - 1) x (1536 + 2 x 1 x 16), from the convolution length, inner width, group count
    // and state size.
    EXPECT_EQ(hp.n_embd_r(), 4704u);
    EXPECT_EQ(hp.n_embd_s(), 16u * 1536u);
    hp.ssm_d_conv = 0;
    EXPECT_EQ(hp.n_embd_r(), 0u);

    murel_hparams rwkv = layered(4);
    rwkv.wkv_head_size = 64;
    rwkv.n_embd = 512;
    EXPECT_EQ(rwkv.n_embd_r(), 2u * 512u);
    EXPECT_EQ(rwkv.n_embd_s(), 64u * 512u);

    murel_hparams kda = layered(4);
    kda.n_embd_head_kda = 128;
    kda.n_head_arr[0] = 4;
    // An unset ssm_d_conv counts as 4 here, giving 3 x (4 - 1) = 9 as the last factor; a value of
    // 3 gives 3 x 2 = 6.
    EXPECT_EQ(kda.n_embd_r(), 128u * 4u * 9u);
    kda.ssm_d_conv = 4;
    EXPECT_EQ(kda.n_embd_r(), 128u * 4u * 9u);
    kda.ssm_d_conv = 3;
    EXPECT_EQ(kda.n_embd_r(), 128u * 4u * 6u);
    EXPECT_EQ(kda.n_embd_s(), 128u * 128u * 4u);

    murel_hparams sc = layered(4);
    sc.n_embd = 10;
    sc.n_shortconv_l_cache = 3;
    // 10 x (3 - 1) = 20. Once n_embd_shortconv is set it replaces n_embd, giving 7 x 2 = 14.
    EXPECT_EQ(sc.n_embd_r(), 20u);
    sc.n_embd_shortconv = 7;
    EXPECT_EQ(sc.n_embd_r(), 14u);
}

TEST(MurelHparams, SwaPattern) {
    murel_hparams hp = layered(8, 2);
    hp.set_swa_pattern(3);
    // In each group of three the last layer is dense. Layers 6 and 7 are trailing layers and stay
    // 0, although 6 % 3 = 0 would mark layer 6 as a window layer.
    const uint32_t dense_last[8] = {1, 1, 0, 1, 1, 0, 0, 0};
    for (uint32_t il = 0; il < 8; ++il) EXPECT_EQ(hp.swa_layers[il], dense_last[il]) << il;
    hp.set_swa_pattern(3, true);
    const uint32_t dense_first[8] = {0, 1, 1, 0, 1, 1, 0, 0};
    for (uint32_t il = 0; il < 8; ++il) EXPECT_EQ(hp.swa_layers[il], dense_first[il]) << il;
    // A period of 0 makes each of the six main layers a window layer and still leaves the trailing
    // two at 0.
    hp.set_swa_pattern(0);
    for (uint32_t il = 0; il < 8; ++il) EXPECT_EQ(hp.swa_layers[il], il < 6 ? 1u : 0u) << il;

    EXPECT_FALSE(hp.use_mrope());
    hp.rope_sections = {16, 24, 24, 0};
    EXPECT_TRUE(hp.use_mrope());
    hp.rope_type = 40;
    EXPECT_EQ(hp.n_pos_per_embd(), 4u);

    hp.ple_ngram_heads = 2;
    hp.ple_conv_kernel = 3;
    hp.ple_ngram_size = 4;
    hp.dsv4_hc_mult = 2;
    hp.n_embd = 5;
    EXPECT_EQ(hp.n_embd_conv_extra(), 2u * 4u * 2u * 5u);
}

}  // namespace
