// Architecture and metadata-key tables, the architecture predicates and the
// small name maps.
#include "murel-arch.h"

#include "murel-impl.h"

#include <stdexcept>

// Translates between ids and their text spellings, and answers fixed yes/no questions about model
// architectures. Function-local static maps hold the pairs; a lookup searches one of them and
// either hands back a fallback value or goes through murel_map_at. A metadata key is assembled in
// two steps: the architecture id gives a name, and that name fills the placeholder in a key
// pattern. The predicates read no table, just switch statements, so a new architecture has to be
// considered in both places. The maps are built on first use and afterwards only read, so calls
// need no particular order.
void murel_throw_invalid_map_key() {
    throw std::out_of_range("invalid map<K, T> key");
}

// Pairs an architecture id with its name in text form. The same text becomes the prefix of
// architecture-specific metadata keys in murel_meta_key_format, so changing a string changes both
// the name that llm_arch_from_string accepts and the keys that are built. For example "falcon-h1"
// leads to "falcon-h1.block_count" with its hyphen kept, while "hy_v3" keeps its underscore;
// nothing here converts one style to the other.
const std::map<murel_arch_id, const char*>& murel_arch_name_table() {
    // Built on the first call and kept until program exit; the language runs this initialisation
    // once even when several threads arrive together. Keeping it inside the function also lets
    // initialisers in other source files use the table before main, where the order of
    // namespace-scope objects is not fixed. std::map holds one entry per id, so listing an id
    // twice compiles but drops one of the two names.
    static const std::map<murel_arch_id, const char*> table = {
        {LLM_ARCH_CLIP, "clip"},
        {LLM_ARCH_MUREL, "murel"},
        {LLM_ARCH_MUREL4, "murel4"},
        {LLM_ARCH_DECI, "deci"},
        {LLM_ARCH_FALCON, "falcon"},
        {LLM_ARCH_BAICHUAN, "baichuan"},
        {LLM_ARCH_GROK, "grok"},
        {LLM_ARCH_GPT2, "gpt2"},
        {LLM_ARCH_GPTJ, "gptj"},
        {LLM_ARCH_GPTNEOX, "gptneox"},
        {LLM_ARCH_MPT, "mpt"},
        {LLM_ARCH_STARCODER, "starcoder"},
        {LLM_ARCH_REFACT, "refact"},
        {LLM_ARCH_BERT, "bert"},
        {LLM_ARCH_MODERN_BERT, "modern-bert"},
        {LLM_ARCH_NOMIC_BERT, "nomic-bert"},
        {LLM_ARCH_NOMIC_BERT_MOE, "nomic-bert-moe"},
        {LLM_ARCH_NEO_BERT, "neo-bert"},
        {LLM_ARCH_JINA_BERT_V2, "jina-bert-v2"},
        {LLM_ARCH_JINA_BERT_V3, "jina-bert-v3"},
        {LLM_ARCH_EUROBERT, "eurobert"},
        {LLM_ARCH_BLOOM, "bloom"},
        {LLM_ARCH_STABLELM, "stablelm"},
        {LLM_ARCH_QWEN, "qwen"},
        {LLM_ARCH_QWEN2, "qwen2"},
        {LLM_ARCH_QWEN2MOE, "qwen2moe"},
        {LLM_ARCH_QWEN2VL, "qwen2vl"},
        {LLM_ARCH_SENSENOVA_U1, "sensenova_u1"},
        {LLM_ARCH_QWEN3, "qwen3"},
        {LLM_ARCH_QWEN3MOE, "qwen3moe"},
        {LLM_ARCH_FLINT, "flint"},
        {LLM_ARCH_QWEN3NEXT, "qwen3next"},
        {LLM_ARCH_QWEN3VL, "qwen3vl"},
        {LLM_ARCH_QWEN3VLMOE, "qwen3vlmoe"},
        {LLM_ARCH_QWEN35, "qwen35"},
        {LLM_ARCH_QWEN35MOE, "qwen35moe"},
        {LLM_ARCH_CLEF, "clef"},
        {LLM_ARCH_VLLM_DECISION2, "vllm-decision2"},
        {LLM_ARCH_CLOVER_MOE, "clover_moe"},
        {LLM_ARCH_QWEN4EXP, "qwen4exp"},
        {LLM_ARCH_PHI2, "phi2"},
        {LLM_ARCH_PHI3, "phi3"},
        {LLM_ARCH_PHIMOE, "phimoe"},
        {LLM_ARCH_PLAMO, "plamo"},
        {LLM_ARCH_PLAMO2, "plamo2"},
        {LLM_ARCH_PLAMO3, "plamo3"},
        {LLM_ARCH_CODESHELL, "codeshell"},
        {LLM_ARCH_ORION, "orion"},
        {LLM_ARCH_INTERNLM2, "internlm2"},
        {LLM_ARCH_MINICPM, "minicpm"},
        {LLM_ARCH_MINICPM3, "minicpm3"},
        {LLM_ARCH_GEMMA, "gemma"},
        {LLM_ARCH_GEMMA2, "gemma2"},
        {LLM_ARCH_GEMMA3, "gemma3"},
        {LLM_ARCH_GEMMA3N, "gemma3n"},
        {LLM_ARCH_GEMMA4, "gemma4"},
        {LLM_ARCH_GEMMA4_ASSISTANT, "gemma4-assistant"},
        {LLM_ARCH_GEMMA_EMBEDDING, "gemma-embedding"},
        {LLM_ARCH_GEMMA_EMBEDDING2, "gemma-embedding2"},
        {LLM_ARCH_STARCODER2, "starcoder2"},
        {LLM_ARCH_MAMBA, "mamba"},
        {LLM_ARCH_MAMBA2, "mamba2"},
        {LLM_ARCH_MAPLE, "maple"},
        {LLM_ARCH_JAMBA, "jamba"},
        {LLM_ARCH_FALCON_H1, "falcon-h1"},
        {LLM_ARCH_XVERSE, "xverse"},
        {LLM_ARCH_COMMAND_R, "command-r"},
        {LLM_ARCH_COHERE2, "cohere2"},
        {LLM_ARCH_COHERE2MOE, "cohere2moe"},
        {LLM_ARCH_DBRX, "dbrx"},
        {LLM_ARCH_OLMO, "olmo"},
        {LLM_ARCH_OLMO2, "olmo2"},
        {LLM_ARCH_OLMOE, "olmoe"},
        {LLM_ARCH_MUSE_GLIMMER, "muse-glimmer"},
        {LLM_ARCH_MUSE_SPARK, "muse-spark"},
        {LLM_ARCH_OPENELM, "openelm"},
        {LLM_ARCH_ARCTIC, "arctic"},
        {LLM_ARCH_DEEPSEEK, "deepseek"},
        {LLM_ARCH_DEEPSEEK2, "deepseek2"},
        {LLM_ARCH_DEEPSEEK2_OCR, "deepseek2-ocr"},
        {LLM_ARCH_DEEPSEEK32, "deepseek32"},
        {LLM_ARCH_DEEPSEEK4, "deepseek4"},
        {LLM_ARCH_DEEPSEEK41, "deepseek41"},
        {LLM_ARCH_XING4_0, "xing4_0"},
        {LLM_ARCH_CHATGLM, "chatglm"},
        {LLM_ARCH_GLM4, "glm4"},
        {LLM_ARCH_GLM4MOE, "glm4moe"},
        {LLM_ARCH_GLM_DSA, "glm-dsa"},
        {LLM_ARCH_BITNET, "bitnet"},
        {LLM_ARCH_T5, "t5"},
        {LLM_ARCH_T5ENCODER, "t5encoder"},
        {LLM_ARCH_JAIS, "jais"},
        {LLM_ARCH_JAIS2, "jais2"},
        {LLM_ARCH_NEMOTRON, "nemotron"},
        {LLM_ARCH_NEMOTRON_H, "nemotron_h"},
        {LLM_ARCH_NEMOTRON_H_MOE, "nemotron_h_moe"},
        {LLM_ARCH_METIS16, "metis16"},
        {LLM_ARCH_EXAONE, "exaone"},
        {LLM_ARCH_EXAONE4, "exaone4"},
        {LLM_ARCH_EXAONE_MOE, "exaone-moe"},
        {LLM_ARCH_RWKV6, "rwkv6"},
        {LLM_ARCH_RWKV6QWEN2, "rwkv6qwen2"},
        {LLM_ARCH_RWKV7, "rwkv7"},
        {LLM_ARCH_ARWKV7, "arwkv7"},
        {LLM_ARCH_GRANITE, "granite"},
        {LLM_ARCH_GRANITEMOE, "granitemoe"},
        {LLM_ARCH_GRANITEHYBRID, "granitehybrid"},
        {LLM_ARCH_GRANITESWITCH, "graniteswitch"},
        {LLM_ARCH_GRANITE_SWA, "granite_swa"},
        {LLM_ARCH_CHAMELEON, "chameleon"},
        {LLM_ARCH_WAVTOKENIZER_DEC, "wavtokenizer-dec"},
        {LLM_ARCH_PLM, "plm"},
        {LLM_ARCH_BAILINGMOE, "bailingmoe"},
        {LLM_ARCH_BAILINGMOE2, "bailingmoe2"},
        {LLM_ARCH_BAILINGMOE3, "bailingmoe3"},
        {LLM_ARCH_DOTS1, "dots1"},
        {LLM_ARCH_DOTS3NOTE, "dots3note"},
        {LLM_ARCH_ARCEE, "arcee"},
        {LLM_ARCH_AFMOE, "afmoe"},
        {LLM_ARCH_LAGUNA, "laguna"},
        {LLM_ARCH_ERNIE4_5, "ernie4_5"},
        {LLM_ARCH_ERNIE4_5_MOE, "ernie4_5-moe"},
        {LLM_ARCH_HUNYUAN_MOE, "hunyuan-moe"},
        {LLM_ARCH_HUNYUAN_DENSE, "hunyuan-dense"},
        {LLM_ARCH_HUNYUAN_VL, "hunyuan_vl"},
        {LLM_ARCH_HY_V3, "hy_v3"},
        {LLM_ARCH_HY_V4, "hy_v4"},
        {LLM_ARCH_HY_V4_FLASH, "hy_v4_flash"},
        {LLM_ARCH_SMOLLM3, "smollm3"},
        {LLM_ARCH_GPT_OSS, "gpt-oss"},
        {LLM_ARCH_LFM2, "lfm2"},
        {LLM_ARCH_LFM2MOE, "lfm2moe"},
        {LLM_ARCH_LFM3, "lfm3"},
        {LLM_ARCH_ZAYA1, "zaya1"},
        {LLM_ARCH_DREAM, "dream"},
        {LLM_ARCH_SMALLTHINKER, "smallthinker"},
        {LLM_ARCH_LLADA, "llada"},
        {LLM_ARCH_LLADA_MOE, "llada-moe"},
        {LLM_ARCH_SEED_OSS, "seed_oss"},
        {LLM_ARCH_GROVEMOE, "grovemoe"},
        {LLM_ARCH_APERTUS, "apertus"},
        {LLM_ARCH_MINIMAX_M2, "minimax-m2"},
        {LLM_ARCH_COGVLM, "cogvlm"},
        {LLM_ARCH_RND1, "rnd1"},
        {LLM_ARCH_PANGU_EMBEDDED, "pangu-embedded"},
        {LLM_ARCH_MISTRAL3, "mistral3"},
        {LLM_ARCH_MISTRAL4, "mistral4"},
        {LLM_ARCH_MISTRAL_LARGE4, "mistral-large4"},
        {LLM_ARCH_PADDLEOCR, "paddleocr"},
        {LLM_ARCH_MIMO2, "mimo2"},
        {LLM_ARCH_STEP35, "step35"},
        {LLM_ARCH_SPARK2_5, "spark2_5"},
        {LLM_ARCH_MUREL_EMBED, "murel-embed"},
        {LLM_ARCH_MAINCODER, "maincoder"},
        {LLM_ARCH_MAION_CODER, "maion-coder"},
        {LLM_ARCH_KIMI_LINEAR, "kimi-linear"},
        {LLM_ARCH_KIMI_K3, "kimi-k3"},
        {LLM_ARCH_KIMI_K31, "kimi-k31"},
        {LLM_ARCH_RAON1, "raon1"},
        {LLM_ARCH_GLM5_NEXT, "glm5-next"},
        {LLM_ARCH_TALKIE, "talkie"},
        {LLM_ARCH_MELLUM, "mellum"},
        {LLM_ARCH_EAGLE3, "eagle3"},
        {LLM_ARCH_MINIMAX_M3, "minimax-m3"},
        {LLM_ARCH_DFLASH, "dflash"},
        {LLM_ARCH_NANBEIGE, "nanbeige"},
        {LLM_ARCH_QWEN3TTS, "qwen3tts"},
        {LLM_ARCH_POCKETTTS, "pockettts"},
        {LLM_ARCH_MOSHI, "moshi"},
        {LLM_ARCH_ZONOS3, "zonos3"},
        {LLM_ARCH_KOKORO, "kokoro"},
        {LLM_ARCH_TINY_VOCA, "tiny-voca"},
        {LLM_ARCH_MINIMAX_01, "minimax-01"},
        {LLM_ARCH_HRM_TEXT, "hrm_text"},
        {LLM_ARCH_K2_HORIZON, "k2-horizon"},
        {LLM_ARCH_BEAM, "beam"},
        {LLM_ARCH_KOLIBRI1, "kolibri1"},
        {LLM_ARCH_LIMITE, "limite"},
        {LLM_ARCH_RICURSIVE, "ricursive"},
        {LLM_ARCH_INKLING2, "inkling2"},
        {LLM_ARCH_INKLING2_LOOP, "inkling2_loop"},
        {LLM_ARCH_DOMYNEDGE, "domynedge"},
        {LLM_ARCH_UNKNOWN, "(unknown)"},
    };
    // Hands out a reference to the shared map rather than a copy; const keeps one caller from
    // changing names under another. The values point at string literals, which live as long as the
    // program, so the bare pointers need no owner and are never freed.
    return table;
}

// Pairs a metadata key id with the pattern of its text. Patterns that start with "%s." belong to
// one architecture and get its name put in; those without a placeholder, such as "general.name",
// "split.no" or "adapter.type", read the same for every architecture. The prefix does not follow
// from the id's name: the LLM_KV_LILICORR, LLM_KV_XIELU and LLM_KV_PRISM entries have no
// placeholder either.
const std::map<murel_meta_key, const char*>& murel_meta_key_table() {
    // These strings are used as format strings by murel_meta_key_format, which supplies exactly
    // one text argument. A pattern may therefore hold at most one "%s" and no other conversion; a
    // second one would read an argument that was not passed. The compiler cannot check this,
    // because the pattern is picked at run time.
    static const std::map<murel_meta_key, const char*> table = {
        {LLM_KV_GENERAL_TYPE, "general.type"},
        {LLM_KV_GENERAL_ARCHITECTURE, "general.architecture"},
        {LLM_KV_GENERAL_QUANTIZATION_VERSION, "general.quantization_version"},
        {LLM_KV_GENERAL_ALIGNMENT, "general.alignment"},
        {LLM_KV_GENERAL_FILE_TYPE, "general.file_type"},
        {LLM_KV_GENERAL_SAMPLING_SEQUENCE, "general.sampling.sequence"},
        {LLM_KV_GENERAL_SAMPLING_TOP_K, "general.sampling.top_k"},
        {LLM_KV_GENERAL_SAMPLING_TOP_P, "general.sampling.top_p"},
        {LLM_KV_GENERAL_SAMPLING_MIN_P, "general.sampling.min_p"},
        {LLM_KV_GENERAL_SAMPLING_XTC_PROBABILITY, "general.sampling.xtc_probability"},
        {LLM_KV_GENERAL_SAMPLING_XTC_THRESHOLD, "general.sampling.xtc_threshold"},
        {LLM_KV_GENERAL_SAMPLING_TEMP, "general.sampling.temp"},
        {LLM_KV_GENERAL_SAMPLING_PENALTY_LAST_N, "general.sampling.penalty_last_n"},
        {LLM_KV_GENERAL_SAMPLING_PENALTY_REPEAT, "general.sampling.penalty_repeat"},
        {LLM_KV_GENERAL_SAMPLING_MIROSTAT, "general.sampling.mirostat"},
        {LLM_KV_GENERAL_SAMPLING_MIROSTAT_TAU, "general.sampling.mirostat_tau"},
        {LLM_KV_GENERAL_SAMPLING_MIROSTAT_ETA, "general.sampling.mirostat_eta"},
        {LLM_KV_GENERAL_NAME, "general.name"},
        {LLM_KV_GENERAL_AUTHOR, "general.author"},
        {LLM_KV_GENERAL_VERSION, "general.version"},
        {LLM_KV_GENERAL_URL, "general.url"},
        {LLM_KV_GENERAL_DESCRIPTION, "general.description"},
        {LLM_KV_GENERAL_LICENSE, "general.license"},
        {LLM_KV_GENERAL_SOURCE_URL, "general.source.url"},
        {LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY, "general.source.huggingface.repository"},
        {LLM_KV_GENERAL_TENSOR_EXTRA_NAME, "general.tensor_extra.name"},
        {LLM_KV_GENERAL_TENSOR_EXTRA_PREC_A4, "general.tensor_extra.prec_a4"},
        {LLM_KV_VOCAB_SIZE, "%s.vocab_size"},
        {LLM_KV_VOCAB_SIZE_UNPADDED, "%s.vocab_size_unpadded"},
        {LLM_KV_CONTEXT_LENGTH, "%s.context_length"},
        {LLM_KV_EMBEDDING_LENGTH, "%s.embedding_length"},
        {LLM_KV_EMBEDDING_LENGTH_OUT, "%s.embedding_length_out"},
        {LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, "%s.embedding_length_per_layer_input"},
        {LLM_KV_FEATURES_LENGTH, "%s.features_length"},
        {LLM_KV_BLOCK_COUNT, "%s.block_count"},
        {LLM_KV_LEADING_DENSE_BLOCK_COUNT, "%s.leading_dense_block_count"},
        {LLM_KV_ATTN_RES_BLOCK_SIZE, "%s.attn_res.block_size"},
        {LLM_KV_ACTIVATION_SITU_BETA, "%s.activation.situ_beta"},
        {LLM_KV_ACTIVATION_SITU_LINEAR_BETA, "%s.activation.situ_linear_beta"},
        {LLM_KV_FEED_FORWARD_LENGTH, "%s.feed_forward_length"},
        {LLM_KV_EXPERT_FEED_FORWARD_LENGTH, "%s.expert_feed_forward_length"},
        {LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, "%s.expert_shared_feed_forward_length"},
        {LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, "%s.expert_chunk_feed_forward_length"},
        {LLM_KV_SWIGLU_CLAMP_EXP, "%s.swiglu_clamp_exp"},
        {LLM_KV_SWIGLU_CLAMP_SHEXP, "%s.swiglu_clamp_shexp"},
        {LLM_KV_SWIGLU_CLAMP, "%s.swiglu_clamp"},
        {LLM_KV_USE_PARALLEL_RESIDUAL, "%s.use_parallel_residual"},
        {LLM_KV_TENSOR_DATA_LAYOUT, "%s.tensor_data_layout"},
        {LLM_KV_EXPERT_COUNT, "%s.expert_count"},
        {LLM_KV_EXPERT_USED_COUNT, "%s.expert_used_count"},
        {LLM_KV_EXPERT_SHARED_COUNT, "%s.expert_shared_count"},
        {LLM_KV_EXPERT_GROUP_COUNT, "%s.expert_group_count"},
        {LLM_KV_EXPERT_GROUP_USED_COUNT, "%s.expert_group_used_count"},
        {LLM_KV_EXPERT_WEIGHTS_SCALE, "%s.expert_weights_scale"},
        {LLM_KV_EXPERT_WEIGHTS_NORM, "%s.expert_weights_norm"},
        {LLM_KV_EXPERT_LATENT_LENGTH, "%s.expert_latent_length"},
        {LLM_KV_EXPERT_GATING_FUNC, "%s.expert_gating_func"},
        {LLM_KV_EXPERT_GROUP_SCALE, "%s.expert_group_scale"},
        {LLM_KV_EXPERTS_PER_GROUP, "%s.experts_per_group"},
        {LLM_KV_MOE_EVERY_N_LAYERS, "%s.moe_every_n_layers"},
        {LLM_KV_MOE_LATENT_SIZE, "%s.moe_latent_size"},
        {LLM_KV_POST_NORM_EPSILON, "%s.post_norm_epsilon"},
        {LLM_KV_NEXTN_PREDICT_LAYERS, "%s.nextn_predict_layers"},
        {LLM_KV_N_DEEPSTACK_LAYERS, "%s.n_deepstack_layers"},
        {LLM_KV_DEEPSTACK_MAPPING, "%s.deepstack_mapping"},
        {LLM_KV_HIDDEN_ACTIVATION, "%s.hidden_activation"},
        {LLM_KV_POOLING_TYPE, "%s.pooling_type"},
        {LLM_KV_LOGIT_SCALE, "%s.logit_scale"},
        {LLM_KV_DECODER_START_TOKEN_ID, "%s.decoder_start_token_id"},
        {LLM_KV_DECODER_BLOCK_COUNT, "%s.decoder_block_count"},
        {LLM_KV_ATTN_LOGIT_SOFTCAPPING, "%s.attn_logit_softcapping"},
        {LLM_KV_ROUTER_LOGIT_SOFTCAPPING, "%s.router_logit_softcapping"},
        {LLM_KV_ROUTER_HIDDEN_SIZE, "%s.router_hidden_size"},
        {LLM_KV_FINAL_LOGIT_SOFTCAPPING, "%s.final_logit_softcapping"},
        {LLM_KV_FINAL_LOGIT_SIGMOID_CAPPING, "%s.final_logit_sigmoid_capping"},
        {LLM_KV_SWIN_NORM, "%s.swin_norm"},
        {LLM_KV_RESCALE_EVERY_N_LAYERS, "%s.rescale_every_n_layers"},
        {LLM_KV_TIME_MIX_EXTRA_DIM, "%s.time_mix_extra_dim"},
        {LLM_KV_TIME_DECAY_EXTRA_DIM, "%s.time_decay_extra_dim"},
        {LLM_KV_RESIDUAL_SCALE, "%s.residual_scale"},
        {LLM_KV_EMBEDDING_SCALE, "%s.embedding_scale"},
        {LLM_KV_ADAPTERS_COUNT, "%s.adapters.count"},
        {LLM_KV_ADAPTERS_TOKEN_IDS_ACTIVATE, "%s.adapters.token_ids_activate"},
        {LLM_KV_ADAPTERS_TOKEN_IDS_SUBSTITUTE, "%s.adapters.token_ids_substitute"},
        {LLM_KV_ADAPTERS_LORA_RANK, "%s.adapters.lora_rank"},
        {LLM_KV_ADAPTERS_ROUTER_GAIN, "%s.adapters.router_gain"},
        {LLM_KV_TOKEN_SHIFT_COUNT, "%s.token_shift_count"},
        {LLM_KV_INTERLEAVE_MOE_LAYER_STEP, "%s.interleave_moe_layer_step"},
        {LLM_KV_FULL_ATTENTION_INTERVAL, "%s.full_attention_interval"},
        {LLM_KV_NUM_LOOPS, "%s.num_loops"},
        {LLM_KV_SKIP_LOOP_FINAL_NORM, "%s.skip_loop_final_norm"},
        {LLM_KV_HRM_LAYERS_PER_STACK, "%s.hrm.layers_per_stack"},
        {LLM_KV_HRM_H_CYCLES, "%s.hrm.h_cycles"},
        {LLM_KV_HRM_L_CYCLES, "%s.hrm.l_cycles"},
        {LLM_KV_HRM_PREFIX_LM, "%s.hrm.prefix_lm"},
        {LLM_KV_LOOP_START, "%s.loop.start"},
        {LLM_KV_LOOP_END, "%s.loop.end"},
        {LLM_KV_LOOP_COUNT, "%s.loop.count"},
        {LLM_KV_LOOP_GATE_RANK, "%s.loop.gate_rank"},
        {LLM_KV_LOOP_VARYING, "%s.loop.varying"},
        {LLM_KV_METIS_PASS_COUNT, "%s.metis.pass_count"},
        {LLM_KV_METIS_MEMORY_LENGTH, "%s.metis.memory_length"},
        {LLM_KV_METIS_ROUTE_LENGTH, "%s.metis.route_length"},
        {LLM_KV_METIS_CONTINUATION_LOGIT_LIMIT, "%s.metis.continuation_logit_limit"},
        {LLM_KV_REALTIME_DELAY_TOKENS, "%s.realtime_delay_tokens"},
        {LLM_KV_CLASSIFIER_FREE_GUIDANCE, "%s.classifier_free_guidance"},
        {LLM_KV_MUDD_FEED_FORWARD_LENGTH, "%s.mudd.feed_forward_length"},
        {LLM_KV_MUDD_TAP_COUNT, "%s.mudd.tap_count"},
        {LLM_KV_MUDD_TAP_INDICES, "%s.mudd.tap_indices"},
        {LLM_KV_ATTENTION_HEAD_COUNT, "%s.attention.head_count"},
        {LLM_KV_ATTENTION_HEAD_COUNT_KV, "%s.attention.head_count_kv"},
        {LLM_KV_ATTENTION_MAX_ALIBI_BIAS, "%s.attention.max_alibi_bias"},
        {LLM_KV_ATTENTION_CLAMP_KQV, "%s.attention.clamp_kqv"},
        {LLM_KV_ATTENTION_KEY_LENGTH, "%s.attention.key_length"},
        {LLM_KV_ATTENTION_VALUE_LENGTH, "%s.attention.value_length"},
        {LLM_KV_ATTENTION_LAYER_NORM_EPSILON, "%s.attention.layer_norm_epsilon"},
        {LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, "%s.attention.layer_norm_rms_epsilon"},
        {LLM_KV_ATTENTION_LATENT_NORM_RMS_EPSILON, "%s.attention.latent_norm_rms_epsilon"},
        {LLM_KV_ATTENTION_GROUP_NORM_EPSILON, "%s.attention.group_norm_epsilon"},
        {LLM_KV_ATTENTION_GROUP_NORM_GROUPS, "%s.attention.group_norm_groups"},
        {LLM_KV_ATTENTION_CAUSAL, "%s.attention.causal"},
        {LLM_KV_ATTENTION_Q_LORA_RANK, "%s.attention.q_lora_rank"},
        {LLM_KV_ATTENTION_KV_LORA_RANK, "%s.attention.kv_lora_rank"},
        {LLM_KV_ATTENTION_DECAY_LORA_RANK, "%s.attention.decay_lora_rank"},
        {LLM_KV_ATTENTION_ICLR_LORA_RANK, "%s.attention.iclr_lora_rank"},
        {LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, "%s.attention.value_residual_mix_lora_rank"},
        {LLM_KV_ATTENTION_GATE_LORA_RANK, "%s.attention.gate_lora_rank"},
        {LLM_KV_ATTENTION_RELATIVE_BUCKETS_COUNT, "%s.attention.relative_buckets_count"},
        {LLM_KV_ATTENTION_SLIDING_WINDOW, "%s.attention.sliding_window"},
        {LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, "%s.attention.sliding_window_pattern"},
        {LLM_KV_ATTENTION_SCALE, "%s.attention.scale"},
        {LLM_KV_ATTENTION_ROPE_PATTERN, "%s.attention.rope_pattern"},
        {LLM_KV_ATTENTION_VALUE_EXPERT_COUNT, "%s.attention.value_expert_count"},
        {LLM_KV_ATTENTION_VALUE_EXPERT_USED_COUNT, "%s.attention.value_expert_used_count"},
        {LLM_KV_ATTENTION_XSA_EPSILON, "%s.attention.xsa_epsilon"},
        {LLM_KV_ATTENTION_OUTPUT_SCALE, "%s.attention.output_scale"},
        {LLM_KV_ATTENTION_VALUE_SCALE, "%s.attention.value_scale"},
        {LLM_KV_ATTENTION_TEMPERATURE_LENGTH, "%s.attention.temperature_length"},
        {LLM_KV_ATTENTION_TEMPERATURE_SCALE, "%s.attention.temperature_scale"},
        {LLM_KV_ATTENTION_KEY_LENGTH_MLA, "%s.attention.key_length_mla"},
        {LLM_KV_ATTENTION_VALUE_LENGTH_MLA, "%s.attention.value_length_mla"},
        {LLM_KV_ATTENTION_KEY_LENGTH_SWA, "%s.attention.key_length_swa"},
        {LLM_KV_ATTENTION_VALUE_LENGTH_SWA, "%s.attention.value_length_swa"},
        {LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, "%s.attention.key_length_mla_swa"},
        {LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, "%s.attention.value_length_mla_swa"},
        {LLM_KV_ATTENTION_KV_LORA_RANK_SWA, "%s.attention.kv_lora_rank_swa"},
        {LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, "%s.attention.indexer.head_count"},
        {LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, "%s.attention.indexer.key_length"},
        {LLM_KV_ATTENTION_INDEXER_TOP_K, "%s.attention.indexer.top_k"},
        {LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, "%s.attention.indexer.block_size"},
        {LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, "%s.attention.indexer.local_blocks"},
        {LLM_KV_ATTENTION_INDEXER_TYPES, "%s.attention.indexer.types"},
        {LLM_KV_ATTENTION_INDEXER_KPOOL, "%s.attention.indexer.kpool"},
        {LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, "%s.attention.indexer.kpool_select_tail"},
        {LLM_KV_ATTENTION_INDEXER_SOURCE_LAYERS, "%s.attention.indexer.source_layers"},
        {LLM_KV_ATTENTION_INDEXER_CANDIDATE_SOURCE_LAYER, "%s.attention.indexer.candidate_source_layer"},
        {LLM_KV_ATTENTION_INDEXER_CANDIDATE_TOP_K_BLOCKS, "%s.attention.indexer.candidate_top_k_blocks"},
        {LLM_KV_ATTENTION_INDEXER_CANDIDATE_BLOCK_SIZE, "%s.attention.indexer.candidate_block_size"},
        {LLM_KV_ATTENTION_KV_SOURCE_LAYERS, "%s.attention.kv_source_layers"},
        {LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, "%s.attention.output_group_count"},
        {LLM_KV_ATTENTION_OUTPUT_LORA_RANK, "%s.attention.output_lora_rank"},
        {LLM_KV_ATTENTION_PASS_LORA_RANK, "%s.attention.pass_lora_rank"},
        {LLM_KV_ATTENTION_COMPRESS_ROPE_FREQ_BASE, "%s.attention.compress_rope_freq_base"},
        {LLM_KV_ATTENTION_COMPRESS_RATIOS, "%s.attention.compress_ratios"},
        {LLM_KV_ATTENTION_SHARED_KV_LAYERS, "%s.attention.shared_kv_layers"},
        {LLM_KV_ATTENTION_KV_SOURCE_MAP, "%s.attention.kv_source_map"},
        {LLM_KV_ATTENTION_RECURRENT_LAYERS, "%s.attention.recurrent_layers"},
        {LLM_KV_ATTENTION_RELATIVE_LENGTH, "%s.attention.relative_length"},
        {LLM_KV_ATTENTION_RELATIVE_EXTENT, "%s.attention.relative_extent"},
        {LLM_KV_ATTENTION_QK_CLIP, "%s.attention.qk_clip"},
        {LLM_KV_ATTENTION_RELATIVE_CLIP, "%s.attention.relative_clip"},
        {LLM_KV_ATTENTION_LOG_SCALE_FLOOR, "%s.attention.log_scale_floor"},
        {LLM_KV_ATTENTION_LOG_SCALE_ALPHA, "%s.attention.log_scale_alpha"},
        {LLM_KV_HYPER_CONNECTION_COUNT, "%s.hyper_connection.count"},
        {LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, "%s.hyper_connection.sinkhorn_iterations"},
        {LLM_KV_HYPER_CONNECTION_EPSILON, "%s.hyper_connection.epsilon"},
        {LLM_KV_HYPER_CONNECTION_MAGNITUDE, "%s.hyper_connection.magnitude"},
        {LLM_KV_HYPER_CONNECTION_LOW_RANK, "%s.hyper_connection.low_rank"},
        {LLM_KV_HYPER_CONNECTION_SINGLE_PASS, "%s.hyper_connection.single_pass"},
        {LLM_KV_ENGRAM_PAD_TOKEN_ID, "%s.engram.pad_token_id"},
        {LLM_KV_ENGRAM_TOKEN_MAP, "%s.engram.token_map"},
        {LLM_KV_PLE_LAYERS, "%s.ple.layers"},
        {LLM_KV_PLE_NGRAM_SIZE, "%s.ple.ngram_size"},
        {LLM_KV_PLE_HEADS_PER_NGRAM, "%s.ple.heads_per_ngram"},
        {LLM_KV_PLE_CONV_KERNEL, "%s.ple.conv_kernel"},
        {LLM_KV_PLE_LAYER_MULTIPLIERS, "%s.ple.layer_multipliers"},
        {LLM_KV_PLE_HEAD_OFFSETS, "%s.ple.head_offsets"},
        {LLM_KV_PLE_HEAD_VOCAB_SIZES, "%s.ple.head_vocab_sizes"},
        {LLM_KV_PLE_EOS_TOKEN_ID, "%s.ple.eos_token_id"},
        {LLM_KV_PLE_IMAGE_TOKEN_ID, "%s.ple.image_token_id"},
        {LLM_KV_HASH_LAYER_COUNT, "%s.hash_layer_count"},
        {LLM_KV_ROPE_DIMENSION_COUNT, "%s.rope.dimension_count"},
        {LLM_KV_ROPE_DIMENSION_COUNT_SWA, "%s.rope.dimension_count_swa"},
        {LLM_KV_ROPE_DIMENSION_SECTIONS, "%s.rope.dimension_sections"},
        {LLM_KV_ROPE_SECTION_ORDER, "%s.rope.section_order"},
        {LLM_KV_ROPE_FREQ_BASE, "%s.rope.freq_base"},
        {LLM_KV_ROPE_FREQ_BASE_SPATIAL, "%s.rope.freq_base_spatial"},
        {LLM_KV_ROPE_FREQ_BASE_SWA, "%s.rope.freq_base_swa"},
        {LLM_KV_ROPE_SCALE_LINEAR, "%s.rope.scale_linear"},
        {LLM_KV_ROPE_SCALING_TYPE, "%s.rope.scaling.type"},
        {LLM_KV_ROPE_SCALING_FACTOR, "%s.rope.scaling.factor"},
        {LLM_KV_ROPE_SCALING_ALPHA, "%s.rope.scaling.alpha"},
        {LLM_KV_ROPE_SCALING_ATTN_FACTOR, "%s.rope.scaling.attn_factor"},
        {LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, "%s.rope.scaling.original_context_length"},
        {LLM_KV_ROPE_SCALING_FINETUNED, "%s.rope.scaling.finetuned"},
        {LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, "%s.rope.scaling.yarn_log_multiplier"},
        {LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, "%s.rope.scaling.yarn_ext_factor"},
        {LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, "%s.rope.scaling.yarn_attn_factor"},
        {LLM_KV_ROPE_SCALING_YARN_BETA_FAST, "%s.rope.scaling.yarn_beta_fast"},
        {LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, "%s.rope.scaling.yarn_beta_slow"},
        {LLM_KV_SPLIT_NO, "split.no"},
        {LLM_KV_SPLIT_COUNT, "split.count"},
        {LLM_KV_SPLIT_TENSORS_COUNT, "split.tensors.count"},
        {LLM_KV_SSM_INNER_SIZE, "%s.ssm.inner_size"},
        {LLM_KV_SSM_CONV_KERNEL, "%s.ssm.conv_kernel"},
        {LLM_KV_SSM_STATE_SIZE, "%s.ssm.state_size"},
        {LLM_KV_SSM_TIME_STEP_RANK, "%s.ssm.time_step_rank"},
        {LLM_KV_SSM_GROUP_COUNT, "%s.ssm.group_count"},
        {LLM_KV_SSM_DT_B_C_RMS, "%s.ssm.dt_b_c_rms"},
        {LLM_KV_SSM_NORM_EPSILON, "%s.ssm.norm_epsilon"},
        {LLM_KV_KDA_HEAD_DIM, "%s.kda.head_dim"},
        {LLM_KV_KDA_SAFE_GATE, "%s.kda.safe_gate"},
        {LLM_KV_KDA_GATE_LOWER_BOUND, "%s.kda.gate_lower_bound"},
        {LLM_KV_WKV_HEAD_SIZE, "%s.wkv.head_size"},
        {LLM_KV_TOKENIZER_MODEL, "tokenizer.ovra.model"},
        {LLM_KV_TOKENIZER_PRE, "tokenizer.ovra.pre"},
        {LLM_KV_TOKENIZER_TOKENS, "tokenizer.ovra.tokens"},
        {LLM_KV_TOKENIZER_TOKEN_TYPE, "tokenizer.ovra.token_type"},
        {LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT, "tokenizer.ovra.token_type_count"},
        {LLM_KV_TOKENIZER_SCORES, "tokenizer.ovra.scores"},
        {LLM_KV_TOKENIZER_MERGES, "tokenizer.ovra.merges"},
        {LLM_KV_TOKENIZER_BOS_TOKEN_ID, "tokenizer.ovra.bos_token_id"},
        {LLM_KV_TOKENIZER_EOS_TOKEN_ID, "tokenizer.ovra.eos_token_id"},
        {LLM_KV_TOKENIZER_EOT_TOKEN_ID, "tokenizer.ovra.eot_token_id"},
        {LLM_KV_TOKENIZER_EOM_TOKEN_ID, "tokenizer.ovra.eom_token_id"},
        {LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, "tokenizer.ovra.unknown_token_id"},
        {LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, "tokenizer.ovra.seperator_token_id"},
        {LLM_KV_TOKENIZER_PADDING_TOKEN_ID, "tokenizer.ovra.padding_token_id"},
        {LLM_KV_TOKENIZER_CLS_TOKEN_ID, "tokenizer.ovra.cls_token_id"},
        {LLM_KV_TOKENIZER_MASK_TOKEN_ID, "tokenizer.ovra.mask_token_id"},
        {LLM_KV_TOKENIZER_ADD_BOS_TOKEN, "tokenizer.ovra.add_bos_token"},
        {LLM_KV_TOKENIZER_ADD_EOS_TOKEN, "tokenizer.ovra.add_eos_token"},
        {LLM_KV_TOKENIZER_ADD_SEP_TOKEN, "tokenizer.ovra.add_sep_token"},
        {LLM_KV_TOKENIZER_DNA_AUTO_TAGS, "tokenizer.ovra.dna_auto_tags"},
        {LLM_KV_TOKENIZER_ADD_SPACE_PREFIX, "tokenizer.ovra.add_space_prefix"},
        {LLM_KV_TOKENIZER_REMOVE_EXTRA_WHITESPACES, "tokenizer.ovra.remove_extra_whitespaces"},
        {LLM_KV_TOKENIZER_CLEAN_SPACES, "tokenizer.ovra.clean_spaces"},
        {LLM_KV_TOKENIZER_PRECOMPILED_CHARSMAP, "tokenizer.ovra.precompiled_charsmap"},
        {LLM_KV_TOKENIZER_HUGGINGFACE_JSON, "tokenizer.huggingface.json"},
        {LLM_KV_TOKENIZER_RWKV_WORLD, "tokenizer.rwkv.world"},
        {LLM_KV_TOKENIZER_CHAT_TEMPLATE, "tokenizer.chat_template"},
        {LLM_KV_TOKENIZER_NORMALIZER_NFC, "tokenizer.ovra.normalizer.nfc"},
        {LLM_KV_TOKENIZER_NORMALIZER_LOWERCASE, "tokenizer.ovra.normalizer.lowercase"},
        {LLM_KV_TOKENIZER_NORMALIZER_STRIP_ACCENTS, "tokenizer.ovra.normalizer.strip_accents"},
        {LLM_KV_TOKENIZER_METASPACE_PREPEND_SCHEME, "tokenizer.ovra.metaspace.prepend_scheme"},
        {LLM_KV_TOKENIZER_FIM_PRE_TOKEN_ID, "tokenizer.ovra.fim_pre_token_id"},
        {LLM_KV_TOKENIZER_FIM_SUF_TOKEN_ID, "tokenizer.ovra.fim_suf_token_id"},
        {LLM_KV_TOKENIZER_FIM_MID_TOKEN_ID, "tokenizer.ovra.fim_mid_token_id"},
        {LLM_KV_TOKENIZER_FIM_PAD_TOKEN_ID, "tokenizer.ovra.fim_pad_token_id"},
        {LLM_KV_TOKENIZER_FIM_REP_TOKEN_ID, "tokenizer.ovra.fim_rep_token_id"},
        {LLM_KV_TOKENIZER_FIM_SEP_TOKEN_ID, "tokenizer.ovra.fim_sep_token_id"},
        {LLM_KV_TOKENIZER_SUPPRESS_TOKENS, "tokenizer.ovra.suppress_tokens"},
        {LLM_KV_ADAPTER_TYPE, "adapter.type"},
        {LLM_KV_ADAPTER_LORA_ALPHA, "adapter.lora.alpha"},
        {LLM_KV_ADAPTER_LORA_TASK_NAME, "adapter.lora.task_name"},
        {LLM_KV_ADAPTER_LORA_PROMPT_PREFIX, "adapter.lora.prompt_prefix"},
        {LLM_KV_ADAPTER_ALORA_INVOCATION_TOKENS, "adapter.alora.invocation_tokens"},
        {LLM_KV_POSNET_EMBEDDING_LENGTH, "%s.posnet.embedding_length"},
        {LLM_KV_POSNET_BLOCK_COUNT, "%s.posnet.block_count"},
        {LLM_KV_CONVNEXT_EMBEDDING_LENGTH, "%s.convnext.embedding_length"},
        {LLM_KV_CONVNEXT_BLOCK_COUNT, "%s.convnext.block_count"},
        {LLM_KV_CLASSIFIER_OUTPUT_LABELS, "%s.classifier.output_labels"},
        {LLM_KV_CLASSIFIER_POOLING_TYPE, "%s.classifier.pooling_type"},
        {LLM_KV_CLASSIFIER_ACTIVATION, "%s.classifier.activation"},
        {LLM_KV_DECISION_BLOCK_COUNT, "%s.decision.block_count"},
        {LLM_KV_DECISION_ROUTING_BLOCK_COUNT, "%s.decision.routing_block_count"},
        {LLM_KV_DECISION_HEAD_COUNT, "%s.decision.head_count"},
        {LLM_KV_DECISION_LABELS, "%s.decision.labels"},
        {LLM_KV_TARGET_LAYERS, "%s.target_layers"},
        {LLM_KV_TARGET_HIDDEN_SIZE, "%s.target_hidden_size"},
        {LLM_KV_BLOCK_SIZE, "%s.block_size"},
        {LLM_KV_CONV_KERNEL_SIZE, "%s.conv_kernel_size"},
        {LLM_KV_CONV_GROUP_SIZE, "%s.conv_group_size"},
        {LLM_KV_SELECTOR_RANK, "%s.selector_rank"},
        {LLM_KV_SELECTOR_TOP_K, "%s.selector_top_k"},
        {LLM_KV_SELECTOR_SOFTCAP_AFTER_CORRECTION, "%s.selector_softcap_after_correction"},
        {LLM_KV_HAS_MARKOV_CONTEXT, "%s.has_markov_context"},
        {LLM_KV_LILICORR_HIDDEN_SIZE, "lilicorr.hidden_size"},
        {LLM_KV_LILICORR_CANDIDATE_TOPK, "lilicorr.candidate_topk"},
        {LLM_KV_LILICORR_NUM_HEADS, "lilicorr.num_heads"},
        {LLM_KV_LILICORR_NUM_LAYERS, "lilicorr.num_layers"},
        {LLM_KV_LILICORR_VECTOR_EPS, "lilicorr.vector_eps"},
        {LLM_KV_LILICORR_LOGIT_SCALE, "lilicorr.logit_scale"},
        {LLM_KV_LILICORR_FACTOR_DIM, "lilicorr.factor_dim"},
        {LLM_KV_LILICORR_MLP_HIDDEN_SIZE, "lilicorr.mlp_hidden_size"},
        {LLM_KV_NORM_BEFORE_RESIDUAL, "%s.norm_before_residual"},
        {LLM_KV_NORM_BEFORE_FC, "%s.norm_before_fc"},
        {LLM_KV_SHORTCONV_L_CACHE, "%s.shortconv.l_cache"},
        {LLM_KV_XIELU_ALPHA_N, "xielu.alpha_n"},
        {LLM_KV_XIELU_ALPHA_P, "xielu.alpha_p"},
        {LLM_KV_XIELU_BETA, "xielu.beta"},
        {LLM_KV_XIELU_EPS, "xielu.eps"},
        {LLM_KV_PRISM_HADAMARD_VERSION, "prism.hadamard.version"},
        {LLM_KV_PRISM_HADAMARD_TIED_OUTPUT, "prism.hadamard.tied_output"},
        {LLM_KV_PRISM_HADAMARD_BLOCK_SIZE, "prism.hadamard.block_size"},
        {LLM_KV_PRISM_HADAMARD_TRANSFORM, "prism.hadamard.transform"},
        {LLM_KV_PRISM_HADAMARD_AXIS, "prism.hadamard.axis"},
        {LLM_KV_PRISM_HADAMARD_SIGN_MODE, "prism.hadamard.sign_mode"},
        {LLM_KV_PRISM_HADAMARD_SIGN_WIDTHS, "prism.hadamard.sign_widths"},
        {LLM_KV_PRISM_HADAMARD_SIGN_VALUES, "prism.hadamard.sign_values"},
        {LLM_KV_PRISM_HADAMARD_WEIGHT_NAMES, "prism.hadamard.weight_names"},
        {LLM_KV_PRISM_HADAMARD_INVERSE_WEIGHT_NAMES, "prism.hadamard.inverse_weight_names"},
        {LLM_KV_PRISM_HADAMARD_GDN_V_GROUPED, "prism.hadamard.gdn_v_grouped"},
        {LLM_KV_TOKENIZER_PREFIX_TOKEN_ID, "tokenizer.ovra.prefix_token_id"},
        {LLM_KV_TOKENIZER_SUFFIX_TOKEN_ID, "tokenizer.ovra.suffix_token_id"},
        {LLM_KV_TOKENIZER_MIDDLE_TOKEN_ID, "tokenizer.ovra.middle_token_id"},
        {LLM_KV_DENSE_2_FEAT_IN, "%s.dense_2_feat_in"},
        {LLM_KV_DENSE_2_FEAT_OUT, "%s.dense_2_feat_out"},
        {LLM_KV_DENSE_3_FEAT_IN, "%s.dense_3_feat_in"},
        {LLM_KV_DENSE_3_FEAT_OUT, "%s.dense_3_feat_out"},
    };
    // The id is the map key, so finding a pattern takes a logarithmic search. Going the other way,
    // from text to id, would need a scan and would first have to account for the architecture
    // prefix; no function here offers it.
    return table;
}

// Gives a printable name for any id and never returns null. Two similar texts are possible:
// LLM_ARCH_UNKNOWN has its own table entry and gives "(unknown)" with parentheses, while an id
// that has no entry gives "unknown". Code that must detect an unknown architecture should compare
// the id, not this text.
const char* llm_arch_name(murel_arch_id arch) {
    // find leaves the table as it is when the id is absent. The table is const, so operator[],
    // which inserts on a miss, would not compile here.
    auto it = murel_arch_name_table().find(arch);
    // Comparing with end() from a second call is valid because both calls return the same static
    // map; iterators of two separate copies could not be compared.
    return it == murel_arch_name_table().end() ? "unknown" : it->second;
}

// Inverse of the name table: turns an architecture name into its id. The match is exact, including
// case and punctuation, so "gpt-oss" is found while "gpt_oss" and "GPT-OSS" are not. An empty or
// unrecognised name is not an error here; the caller has to check for LLM_ARCH_UNKNOWN.
murel_arch_id llm_arch_from_string(const std::string& name) {
    // The table is sorted by id, not by text, so the search goes through it in id order until a
    // name matches. If two ids ever shared a name, the smaller id would win and the larger could
    // no longer be reached from text, so names have to stay unique.
    for (const auto& entry : murel_arch_name_table()) {
        // One side is a std::string, so this compares characters, not pointers.
        if (name == entry.second) return entry.first;
    }
    // The text "(unknown)" also ends up at this value, but through its table entry in the loop
    // above, so both routes agree.
    return LLM_ARCH_UNKNOWN;
}

// True for the listed Mamba and RWKV ids. The list shares no id with llm_arch_is_hybrid, so an
// architecture is recurrent, hybrid or neither, but not both. Keep the two lists disjoint when
// adding an id, because callers can test them in either order as long as that holds.
bool llm_arch_is_recurrent(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_MAMBA:
        case LLM_ARCH_MAMBA2:
        case LLM_ARCH_RWKV6:
        case LLM_ARCH_RWKV6QWEN2:
        case LLM_ARCH_RWKV7:
        case LLM_ARCH_ARWKV7:
            // The case labels above have no statements of their own, so they all fall through to
            // this return.
            return true;
        // The default label covers new ids, LLM_ARCH_UNKNOWN and values outside the enum. It also
        // quiets the usual compiler warning about enumerators that a switch does not handle, so
        // nothing points out that a new architecture still has to be placed.
        default:
            return false;
    }
}

// Tells hybrid architectures apart from purely recurrent ones and the rest. Family names are no
// guide to membership: LLM_ARCH_GRANITEHYBRID is listed but LLM_ARCH_GRANITE is not, and
// LLM_ARCH_QWEN3NEXT is listed but LLM_ARCH_QWEN3 is not. Every id that
// llm_arch_supports_rs_rollback accepts appears in this list too, so taking one out here calls for
// a look at that function.
bool llm_arch_is_hybrid(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_QWEN3NEXT:
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_QWEN4EXP:
        case LLM_ARCH_PLAMO2:
        case LLM_ARCH_JAMBA:
        case LLM_ARCH_FALCON_H1:
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
        case LLM_ARCH_NEMOTRON_H:
        case LLM_ARCH_NEMOTRON_H_MOE:
        case LLM_ARCH_METIS16:
        case LLM_ARCH_GRANITEHYBRID:
        case LLM_ARCH_BAILINGMOE3:
        case LLM_ARCH_LFM2:
        case LLM_ARCH_LFM2MOE:
        case LLM_ARCH_LFM3:
        case LLM_ARCH_ZAYA1:
        case LLM_ARCH_KIMI_LINEAR:
        case LLM_ARCH_KIMI_K3:
        case LLM_ARCH_KIMI_K31:
        case LLM_ARCH_RAON1:
        case LLM_ARCH_GLM5_NEXT:
        case LLM_ARCH_ZONOS3:
        case LLM_ARCH_MINIMAX_01:
        case LLM_ARCH_INKLING2:
        case LLM_ARCH_INKLING2_LOOP:
            return true;
        default:
            // An id from the recurrent list also lands here: LLM_ARCH_MAMBA gives false, so a
            // caller interested in both kinds must ask both predicates.
            return false;
    }
}

// An opt-in list of four architectures. All four are also refused by llm_arch_supports_sm_tensor,
// so for them the two answers are true here and false there. Being a mixture-of-experts model is
// not enough to qualify: LLM_ARCH_QWEN3MOE, for instance, takes the default and gives false.
bool llm_arch_uses_moe_amax(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_FLINT:
        case LLM_ARCH_LAGUNA:
        case LLM_ARCH_MISTRAL4:
        case LLM_ARCH_MELLUM:
            return true;
        default:
            // An architecture added without an entry above gets false, the same answer as for
            // LLM_ARCH_UNKNOWN.
            return false;
    }
}

// Written as an exclusion list: the named architectures give false and everything else gives true.
// This is the reverse of llm_arch_is_recurrent and llm_arch_is_hybrid, so a forgotten entry here
// grants the ability instead of withholding it. The list cuts across the other groups:
// LLM_ARCH_DEEPSEEK4 is hybrid and excluded, LLM_ARCH_COGVLM is excluded without being hybrid, and
// LLM_ARCH_JAMBA is hybrid and allowed.
bool llm_arch_supports_mixed_batch(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_GEMMA4_ASSISTANT:
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
        case LLM_ARCH_GRANITESWITCH:
        case LLM_ARCH_COGVLM:
        case LLM_ARCH_EAGLE3:
        case LLM_ARCH_DFLASH:
        case LLM_ARCH_LIMITE:
        case LLM_ARCH_INKLING2:
        case LLM_ARCH_INKLING2_LOOP:
            return false;
        default:
            // LLM_ARCH_UNKNOWN reaches this line as well, so a true answer does not show that the
            // architecture was recognised.
            return true;
    }
}

// Accepts a subset of the hybrid architectures. Hybrid ids that are not listed give false, among
// them LLM_ARCH_QWEN3NEXT, LLM_ARCH_JAMBA, LLM_ARCH_FALCON_H1 and LLM_ARCH_KIMI_LINEAR. So do the
// purely recurrent ones such as LLM_ARCH_MAMBA. Being hybrid is therefore no substitute for
// calling this function.
bool llm_arch_supports_rs_rollback(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_QWEN4EXP:
        case LLM_ARCH_DEEPSEEK4:
        case LLM_ARCH_DEEPSEEK41:
        case LLM_ARCH_NEMOTRON_H:
        case LLM_ARCH_NEMOTRON_H_MOE:
        case LLM_ARCH_BAILINGMOE3:
        case LLM_ARCH_LFM2:
        case LLM_ARCH_LFM2MOE:
        case LLM_ARCH_LFM3:
        case LLM_ARCH_KIMI_K3:
        case LLM_ARCH_KIMI_K31:
        case LLM_ARCH_RAON1:
        case LLM_ARCH_GLM5_NEXT:
        case LLM_ARCH_INKLING2:
        case LLM_ARCH_INKLING2_LOOP:
            return true;
        default:
            // False covers two different situations: a recurrent or hybrid architecture that is
            // not listed, and one that is neither, such as LLM_ARCH_GEMMA. A caller that needs to
            // tell them apart has to combine this with llm_arch_is_recurrent and
            // llm_arch_is_hybrid.
            return false;
    }
}

// An exclusion list like the one for mixed batches, but longer, and the two differ:
// LLM_ARCH_DEEPSEEK4 is refused there and allowed here, LLM_ARCH_GROK the other way round. Close
// relatives can differ too. LLM_ARCH_OLMO2 is refused while LLM_ARCH_OLMO is allowed, and
// LLM_ARCH_MAMBA is refused while LLM_ARCH_RWKV7 is allowed, so check a new architecture on its
// own and not by family.
bool llm_arch_supports_sm_tensor(murel_arch_id arch) {
    switch (arch) {
        case LLM_ARCH_GROK:
        case LLM_ARCH_MPT:
        case LLM_ARCH_FLINT:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_PLAMO2:
        case LLM_ARCH_MINICPM3:
        case LLM_ARCH_GEMMA3N:
        case LLM_ARCH_MAMBA:
        case LLM_ARCH_MAMBA2:
        case LLM_ARCH_JAMBA:
        case LLM_ARCH_FALCON_H1:
        case LLM_ARCH_OLMO2:
        case LLM_ARCH_OLMOE:
        case LLM_ARCH_DEEPSEEK2:
        case LLM_ARCH_DEEPSEEK32:
        case LLM_ARCH_XING4_0:
        case LLM_ARCH_GLM_DSA:
        case LLM_ARCH_BITNET:
        case LLM_ARCH_T5:
        case LLM_ARCH_NEMOTRON_H:
        case LLM_ARCH_NEMOTRON_H_MOE:
        case LLM_ARCH_GRANITEHYBRID:
        case LLM_ARCH_BAILINGMOE3:
        case LLM_ARCH_DOTS3NOTE:
        case LLM_ARCH_LAGUNA:
        case LLM_ARCH_HY_V4:
        case LLM_ARCH_HY_V4_FLASH:
        case LLM_ARCH_ZAYA1:
        case LLM_ARCH_MINIMAX_M2:
        case LLM_ARCH_MISTRAL4:
        case LLM_ARCH_MISTRAL_LARGE4:
        case LLM_ARCH_KIMI_LINEAR:
        case LLM_ARCH_KIMI_K3:
        case LLM_ARCH_KIMI_K31:
        case LLM_ARCH_RAON1:
        case LLM_ARCH_MELLUM:
        case LLM_ARCH_MINIMAX_M3:
        case LLM_ARCH_QWEN3TTS:
        case LLM_ARCH_MINIMAX_01:
        case LLM_ARCH_LIMITE:
        case LLM_ARCH_INKLING2:
        case LLM_ARCH_INKLING2_LOOP:
            return false;
        default:
            // Anything not named above is allowed, including an id that was just added. An
            // architecture that cannot support this must be entered in the list explicitly.
            return true;
    }
}

// Binds the architecture and an optional suffix, so that later calls need just the key id. Inside
// the parentheses the names refer to the parameters, outside to the members. The suffix is kept as
// a pointer and its characters are not copied, so the text must outlive this object; a string
// literal does. Null means no suffix. The arch value is not checked here but on each use.
murel_meta_key_format::murel_meta_key_format(murel_arch_id arch, const char* suffix) : arch(arch), suffix(suffix) {}

// Builds the full key text for one key id. With LLM_ARCH_QWEN2 and no suffix, LLM_KV_BLOCK_COUNT
// has the pattern "%s.block_count" and gives "qwen2.block_count"; with the suffix "x" it gives
// "qwen2.block_count.x". LLM_KV_GENERAL_NAME has no placeholder and gives "general.name" whatever
// the architecture.
std::string murel_meta_key_format::operator()(murel_meta_key kid) const {
    // The name is fetched before it is known whether the pattern needs it, so the architecture
    // must have a table entry even for keys like "general.architecture". The entry for
    // LLM_ARCH_UNKNOWN matters for this reason: with it, keys without a placeholder can be built
    // before the architecture is known. A key with a placeholder would then start with
    // "(unknown).".
    const char* arch_name = murel_map_at(murel_arch_name_table(), arch);
    // The name is passed for every pattern. Under printf rules an argument that the format does
    // not use is ignored, so patterns with and without "%s" can share this one call.
    std::string name = murel_format(murel_map_at(murel_meta_key_table(), kid), arch_name);
    // The suffix goes on after formatting and is never read as a format itself, so a percent sign
    // in it stays as it is. It also applies to keys without an architecture prefix.
    if (suffix != nullptr) {
        // The dot is added here, so a suffix should be given without a leading one.
        name += ".";
        name += suffix;
    }
    // The result is a string of its own, not a pointer into the tables, so it stays valid after
    // this object is gone.
    return name;
}

// ---- small name maps ----

const std::map<int32_t, const char*>& murel_rope_scaling_type_names() {
    // The keys are plain int32_t, and the enum constants convert to it, so a raw number can be
    // looked up without a cast. MUREL_ROPE_SCALING_TYPE_UNSPECIFIED has no entry on purpose of
    // lookup: no text maps to it, and it has no name to print, whereas "none" is an explicit value
    // of its own.
    static const std::map<int32_t, const char*> table = {
        {MUREL_ROPE_SCALING_TYPE_NONE, "none"},
        {MUREL_ROPE_SCALING_TYPE_LINEAR, "linear"},
        {MUREL_ROPE_SCALING_TYPE_YARN, "yarn"},
        {MUREL_ROPE_SCALING_TYPE_LONGROPE, "longrope"},
    };
    return table;
}

// Names for the orders of rope sections. As with the scaling types, the unspecified value has no
// entry, so the function that turns text into an order can use it to mean that nothing matched.
const std::map<int32_t, const char*>& murel_rope_section_order_names() {
    static const std::map<int32_t, const char*> table = {
        {MUREL_ROPE_SECTION_ORDER_TYXZ, "tyxz"},
        {MUREL_ROPE_SECTION_ORDER_ZYXT, "zyxt"},
    };
    return table;
}

// Keyed by text, the reverse of the tables above, because here the lookup goes from a name to an
// operation. Note that "gelu" selects OVRA_UNARY_OP_GELU_ERF. The feed-forward table below shares
// the names "gelu" and "silu" but returns values of another type, so the two cannot stand in for
// each other.
const std::map<std::string, ovra_unary_op>& LLM_CLS_ACT_TYPES_FROM_STRING() {
    static const std::map<std::string, ovra_unary_op> table = {
        {"gelu", OVRA_UNARY_OP_GELU_ERF},
        {"silu", OVRA_UNARY_OP_SILU},
        {"tanh", OVRA_UNARY_OP_TANH},
    };
    return table;
}

// Several spellings lead to the same operation, so the mapping cannot be reversed: "silu", "swish"
// and "swiglu" all give LLM_FFN_SWIGLU.
const std::map<std::string, llm_ffn_op_type>& LLM_FFN_ACT_TYPES_FROM_HF() {
    // The gelu spellings split in two. "gelu" and "gelu_python" give LLM_FFN_GEGLU_ERF, while the
    // other gelu names, such as "gelu_new" and "gelu_pytorch_tanh", and "geglu" give
    // LLM_FFN_GEGLU. "relu" and "reglu" are kept apart as well. Merging entries that look alike
    // would change which function a model is computed with, and so its output.
    static const std::map<std::string, llm_ffn_op_type> table = {
        {"gelu", LLM_FFN_GEGLU_ERF},
        {"gelu_python", LLM_FFN_GEGLU_ERF},
        {"gelu_pytorch_tanh", LLM_FFN_GEGLU},
        {"gelu_new", LLM_FFN_GEGLU},
        {"gelu_fast", LLM_FFN_GEGLU},
        {"gelu_accurate", LLM_FFN_GEGLU},
        {"gelu_python_tanh", LLM_FFN_GEGLU},
        {"geglu", LLM_FFN_GEGLU},
        {"silu", LLM_FFN_SWIGLU},
        {"swish", LLM_FFN_SWIGLU},
        {"swiglu", LLM_FFN_SWIGLU},
        {"relu", LLM_FFN_RELU},
        {"reglu", LLM_FFN_REGLU},
    };
    return table;
}

// Pairs the built-in chat template names with their kinds. Variants of one family are separate
// entries, and the name must match in full: "mistral-v3" and "mistral-v3-tekken" are two different
// kinds, and a prefix is never extended to a longer name.
const std::map<std::string, murel_chat_template_kind>& murel_chat_template_names() {
    // A std::map with string keys iterates in character order and not in the order written here,
    // so walking this table lists "bailing" first and "zephyr" last. Where an entry stands in the
    // source has no effect.
    static const std::map<std::string, murel_chat_template_kind> table = {
        {"chatml", LLM_CHAT_TEMPLATE_CHATML},
        {"murel2", LLM_CHAT_TEMPLATE_MUREL2},
        {"murel2-sys", LLM_CHAT_TEMPLATE_MUREL2_SYS},
        {"murel2-sys-bos", LLM_CHAT_TEMPLATE_MUREL2_SYS_BOS},
        {"murel2-sys-strip", LLM_CHAT_TEMPLATE_MUREL2_SYS_STRIP},
        {"mistral-v1", LLM_CHAT_TEMPLATE_MISTRAL_V1},
        {"mistral-v3", LLM_CHAT_TEMPLATE_MISTRAL_V3},
        {"mistral-v3-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V3_TEKKEN},
        {"mistral-v7", LLM_CHAT_TEMPLATE_MISTRAL_V7},
        {"mistral-v7-tekken", LLM_CHAT_TEMPLATE_MISTRAL_V7_TEKKEN},
        {"phi3", LLM_CHAT_TEMPLATE_PHI3},
        {"phi4", LLM_CHAT_TEMPLATE_PHI4},
        {"falcon3", LLM_CHAT_TEMPLATE_FALCON3},
        {"zephyr", LLM_CHAT_TEMPLATE_ZEPHYR},
        {"monarch", LLM_CHAT_TEMPLATE_MONARCH},
        {"gemma", LLM_CHAT_TEMPLATE_GEMMA},
        {"orion", LLM_CHAT_TEMPLATE_ORION},
        {"openchat", LLM_CHAT_TEMPLATE_OPENCHAT},
        {"vicuna", LLM_CHAT_TEMPLATE_VICUNA},
        {"vicuna-orca", LLM_CHAT_TEMPLATE_VICUNA_ORCA},
        {"deepseek", LLM_CHAT_TEMPLATE_DEEPSEEK},
        {"deepseek2", LLM_CHAT_TEMPLATE_DEEPSEEK2},
        {"deepseek3", LLM_CHAT_TEMPLATE_DEEPSEEK3},
        {"deepseek-ocr", LLM_CHAT_TEMPLATE_DEEPSEEK_OCR},
        {"command-r", LLM_CHAT_TEMPLATE_COMMAND_R},
        {"murel3", LLM_CHAT_TEMPLATE_MUREL3},
        {"chatglm3", LLM_CHAT_TEMPLATE_CHATGLM3},
        {"chatglm4", LLM_CHAT_TEMPLATE_CHATGLM4},
        {"glmedge", LLM_CHAT_TEMPLATE_GLMEDGE},
        {"minicpm", LLM_CHAT_TEMPLATE_MINICPM},
        {"exaone3", LLM_CHAT_TEMPLATE_EXAONE3},
        {"exaone4", LLM_CHAT_TEMPLATE_EXAONE4},
        {"exaone-moe", LLM_CHAT_TEMPLATE_EXAONE_MOE},
        {"rwkv-world", LLM_CHAT_TEMPLATE_RWKV_WORLD},
        {"granite", LLM_CHAT_TEMPLATE_GRANITE},
        {"granite-4.0", LLM_CHAT_TEMPLATE_GRANITE_4_0},
        {"granite-4.1", LLM_CHAT_TEMPLATE_GRANITE_4_1},
        {"gigachat", LLM_CHAT_TEMPLATE_GIGACHAT},
        {"megrez", LLM_CHAT_TEMPLATE_MEGREZ},
        {"yandex", LLM_CHAT_TEMPLATE_YANDEX},
        {"bailing", LLM_CHAT_TEMPLATE_BAILING},
        {"bailing-think", LLM_CHAT_TEMPLATE_BAILING_THINK},
        {"bailing2", LLM_CHAT_TEMPLATE_BAILING2},
        {"murel4", LLM_CHAT_TEMPLATE_MUREL4},
        {"smolvlm", LLM_CHAT_TEMPLATE_SMOLVLM},
        {"hunyuan-moe", LLM_CHAT_TEMPLATE_HUNYUAN_MOE},
        {"gpt-oss", LLM_CHAT_TEMPLATE_GPT_OSS},
        {"hunyuan-dense", LLM_CHAT_TEMPLATE_HUNYUAN_DENSE},
        {"hunyuan-vl", LLM_CHAT_TEMPLATE_HUNYUAN_VL},
        {"kimi-k2", LLM_CHAT_TEMPLATE_KIMI_K2},
        {"seed_oss", LLM_CHAT_TEMPLATE_SEED_OSS},
        {"grok-2", LLM_CHAT_TEMPLATE_GROK_2},
        {"pangu-embedded", LLM_CHAT_TEMPLATE_PANGU_EMBEDDED},
        {"solar-open", LLM_CHAT_TEMPLATE_SOLAR_OPEN},
    };
    // The keys are std::string objects owned by the map. A pointer or reference to a name taken
    // from this table stays valid for as long as the map exists, since nothing changes it after it
    // is built.
    return table;
}

// Three bytes and the terminating zero fill the four elements exactly, so sizeof gives 4 while
// strlen gives 3; code that skips or replaces the marker must count three bytes. A longer marker
// needs a larger array, since C++ rejects a literal that does not fit.
const char murel_spm_space_marker[4] = "\xE2\x96\x81";
// Each hex escape ends at the next backslash or at the closing quote. An escape takes in all hex
// digits that follow it, so adding a letter such as "a" right after the last one would alter that
// byte instead of appending a character.
const char murel_dna_marker[4] = "\xEE\x80\x80";

// Turns text into a scaling type without failing: a name with no exact match gives
// MUREL_ROPE_SCALING_TYPE_UNSPECIFIED. That keeps two inputs apart, as "none" gives
// MUREL_ROPE_SCALING_TYPE_NONE while an empty or misspelt name gives the unspecified value. The
// caller decides whether the latter is an error or a reason to use a default.
int32_t murel_rope_scaling_type_from_string(const std::string& name) {
    // The table is keyed by number, so finding a text means a scan; with four entries that costs
    // next to nothing.
    for (const auto& entry : murel_rope_scaling_type_names()) {
        if (name == entry.second) return entry.first;
    }
    return MUREL_ROPE_SCALING_TYPE_UNSPECIFIED;
}

// Inverse of murel_rope_scaling_type_from_string for the four named types: "yarn" becomes a type
// there and "yarn" again here. The round trip does not cover the unspecified value, which has no
// entry, so check for it before asking for a name.
const char* murel_rope_scaling_type_name(int32_t type) {
    return murel_map_at(murel_rope_scaling_type_names(), type);
}

// Works like the scaling type lookup: an exact match on "tyxz" or "zyxt", and the unspecified
// order for any other text. The letters must be lower case and in that sequence; "TYXZ" is not
// recognised.
int32_t murel_rope_section_order_from_string(const std::string& name) {
    for (const auto& entry : murel_rope_section_order_names()) {
        if (name == entry.second) return entry.first;
    }
    return MUREL_ROPE_SECTION_ORDER_UNSPECIFIED;
}

// Expects one of the two named orders. There is no substitute text as in llm_arch_name, so a
// result of MUREL_ROPE_SECTION_ORDER_UNSPECIFIED from the function above should not be passed on
// unchecked.
const char* murel_rope_section_order_name(int32_t order) {
    return murel_map_at(murel_rope_section_order_names(), order);
}

// Requires a supported name: "gelu", "silu" or "tanh". Unlike llm_act_from_hf_name it takes no
// default, so a classifier with another activation is treated as a failed assertion instead of
// being run with a different function.
ovra_unary_op murel_cls_act_from_string(const std::string& name) {
    auto it = LLM_CLS_ACT_TYPES_FROM_STRING().find(name);
    // The string literal is never null, so joining it with && leaves the condition as it is and
    // just puts a readable reason into the asserted expression. The check has to come before the
    // return, since reading through end() is undefined behaviour.
    OVRA_ASSERT(it != LLM_CLS_ACT_TYPES_FROM_STRING().end() && "unsupported classifier activation");
    return it->second;
}

// Looks up a feed-forward activation and leaves the choice for unlisted names to the caller. With
// "swish" the result is LLM_FFN_SWIGLU whatever def is; with an empty or unlisted name it is def.
// A misspelt name therefore goes unnoticed, unless the caller passes a def that it can recognise
// afterwards.
llm_ffn_op_type llm_act_from_hf_name(const std::string& name, llm_ffn_op_type def) {
    auto it = LLM_FFN_ACT_TYPES_FROM_HF().find(name);
    return it == LLM_FFN_ACT_TYPES_FROM_HF().end() ? def : it->second;
}

// Finds a template kind by its exact name and offers no fallback value, unlike the rope lookups.
// Hyphens and underscores count: "seed_oss" and "gpt-oss" are the spellings in the table, and
// "seed-oss" is not in it. The argument is a short template name, not the text of a template.
murel_chat_template_kind murel_chat_template_from_name(const std::string& name) {
    return murel_map_at(murel_chat_template_names(), name);
}
