// The common library's parameter record: every setting of model loading,
// context creation, sampling and speculative decoding, with the defaults that
// hold when no option touches a field.
#pragma once

#include "murel.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Devices a setting can name one value for (the library's device limit).
constexpr size_t COMMON_MAX_DEVICES = 16;

// One thread block: generation or batch evaluation.
struct common_cpu_params {
    int32_t n_threads = -1;       // -1: not set
    bool cpumask[512] = {};       // one flag a logical processor
    bool mask_valid = false;      // a mask or range was given
    int32_t priority = 0;         // -1 low, 0 normal, 1 medium, 2 high, 3 realtime
    bool strict_cpu = false;
    uint32_t poll = 50;           // polling level while waiting for work; 0 none
};

// Where a model comes from.
struct common_params_model {
    std::string path;
    std::string url;
    std::string hf_repo;
    std::string hf_file;
    std::string docker_repo;
    std::vector<std::string> shards;  // extra model-file shards

    // True when none of hf_repo, docker_repo and path names a model.
    bool source_is_empty() const;
    // path, then each shard not yet in the list: the files a model loads from.
    std::vector<std::string> paths() const;
};

struct common_grammar {
    int32_t type = 0;  // 0 none, 1 grammar text, 2 converted from a JSON schema
    std::string grammar;
};

struct common_grammar_trigger {
    int32_t type = 0;
    std::string value;
    murel_token token = MUREL_TOKEN_NULL;
};

struct common_logit_bias {
    murel_token token;
    float bias;
};

// Sampler type ids of the chain order.
enum common_sampler_type : int32_t {
    COMMON_SAMPLER_TYPE_NONE = 0,
    COMMON_SAMPLER_TYPE_DRY = 1,
    COMMON_SAMPLER_TYPE_TOP_K = 2,
    COMMON_SAMPLER_TYPE_TOP_P = 3,
    COMMON_SAMPLER_TYPE_MIN_P = 4,
    COMMON_SAMPLER_TYPE_TYPICAL_P = 6,
    COMMON_SAMPLER_TYPE_TEMPERATURE = 7,
    COMMON_SAMPLER_TYPE_XTC = 8,
    COMMON_SAMPLER_TYPE_INFILL = 9,
    COMMON_SAMPLER_TYPE_PENALTIES = 10,
    COMMON_SAMPLER_TYPE_TOP_N_SIGMA = 11,
    COMMON_SAMPLER_TYPE_ADAPTIVE_P = 12,
};

// Bits of common_params_sampling::user_sampling_config: settings the user gave.
enum common_sampling_config_bit : uint64_t {
    COMMON_SAMPLING_CONFIG_SAMPLERS = 1,
    COMMON_SAMPLING_CONFIG_TOP_K = 2,
    COMMON_SAMPLING_CONFIG_TOP_P = 4,
    COMMON_SAMPLING_CONFIG_MIN_P = 8,
    COMMON_SAMPLING_CONFIG_XTC_PROBABILITY = 16,
    COMMON_SAMPLING_CONFIG_XTC_THRESHOLD = 32,
    COMMON_SAMPLING_CONFIG_TEMP = 64,
    COMMON_SAMPLING_CONFIG_PENALTY_LAST_N = 128,
    COMMON_SAMPLING_CONFIG_PENALTY_REPEAT = 256,
    COMMON_SAMPLING_CONFIG_MIROSTAT = 512,
    COMMON_SAMPLING_CONFIG_MIROSTAT_TAU = 1024,
    COMMON_SAMPLING_CONFIG_MIROSTAT_ETA = 2048,
};

struct common_params_sampling {
    uint32_t seed = 0xFFFFFFFFu;  // all ones: a random seed
    int32_t n_prev = 64;
    int32_t n_probs = 0;
    int32_t min_keep = 0;
    int32_t top_k = 40;
    float top_p = 0.95f;
    float min_p = 0.05f;
    float xtc_probability = 0.0f;
    float xtc_threshold = 0.1f;
    float typ_p = 1.0f;
    float temp = 0.8f;
    float dynatemp_range = 0.0f;
    float dynatemp_exponent = 1.0f;
    int32_t penalty_last_n = 64;
    float penalty_repeat = 1.0f;
    float penalty_freq = 0.0f;
    float penalty_present = 0.0f;
    float dry_multiplier = 0.0f;
    float dry_base = 1.75f;
    int32_t dry_allowed_length = 2;
    int32_t dry_penalty_last_n = 64;
    float adaptive_target = -1.0f;
    float adaptive_decay = 0.9f;
    int32_t mirostat = 0;
    float top_n_sigma = -1.0f;
    float mirostat_tau = 5.0f;
    float mirostat_eta = 0.1f;
    bool ignore_eos = false;
    bool no_perf = false;
    uint64_t user_sampling_config = 0;
    std::vector<std::string> dry_sequence_breakers = {"\n", ":", "\"", "*"};
    std::vector<int32_t> samplers = {
        COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_DRY,       COMMON_SAMPLER_TYPE_TOP_N_SIGMA,
        COMMON_SAMPLER_TYPE_TOP_K,     COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TOP_P,
        COMMON_SAMPLER_TYPE_MIN_P,     COMMON_SAMPLER_TYPE_XTC,       COMMON_SAMPLER_TYPE_TEMPERATURE,
    };
    common_grammar grammar;
    bool grammar_lazy = false;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::set<murel_token> preserved_tokens;
    std::vector<common_logit_bias> logit_bias;
    std::vector<common_logit_bias> logit_bias_eog;
    std::string prefill;
    int32_t reasoning_budget = -1;
    std::vector<murel_token> reasoning_start_tokens;
    std::vector<murel_token> reasoning_end_tokens;
    std::vector<murel_token> reasoning_forced_tokens;
    std::string reasoning_budget_message;
    bool reasoning_budget_always = false;
    bool backend_sampling = false;
};

struct common_params_speculative_draft {
    int32_t n_max = 3;
    int32_t n_min = 0;
    float p_split = 0.1f;
    float p_min = 0.0f;
    bool backend_sampling = true;
    bool probabilistic = false;  // false: greedy drafts
    common_params_model model;
    int32_t n_gpu_layers = -1;   // -1 auto, -2 all
    int32_t n_ubatch = 0;        // 0: the target's
    ovra_type cache_type_k = OVRA_TYPE_F16;
    ovra_type cache_type_v = OVRA_TYPE_F16;
    common_cpu_params cpuparams;
    common_cpu_params cpuparams_batch;
    std::vector<ovra_backend_dev_t> devices;
    std::vector<murel_buft_override_rule> tensor_buft_overrides;
    // The contexts the drafter runs between; set by the program, not owned.
    murel_context* ctx_tgt = nullptr;
    murel_context* ctx_dft = nullptr;
};

struct common_ngram_sizes {
    uint16_t size_n;
    uint16_t size_m;
    uint16_t min_hits;
};

// Speculative type ids; their names are in common_speculative_type_ids().
enum common_speculative_type : int32_t {
    COMMON_SPECULATIVE_TYPE_NONE = 0,
    COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE = 1,
    COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3 = 2,
    COMMON_SPECULATIVE_TYPE_DRAFT_MTP = 3,
    COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH = 4,
    COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK = 5,
    COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH2 = 6,
    COMMON_SPECULATIVE_TYPE_DRAFT_LILICORR = 7,
    COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE = 8,
    COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K = 9,
    COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V = 10,
    COMMON_SPECULATIVE_TYPE_NGRAM_MOD = 11,
    COMMON_SPECULATIVE_TYPE_NGRAM_CACHE = 12,
};

struct common_params_speculative {
    std::vector<int32_t> types = {COMMON_SPECULATIVE_TYPE_NONE};
    double synth_len = -1.0;  // negative: off
    std::vector<double> synth_rates;
    common_params_speculative_draft draft;
    int32_t ngram_mod_n_match = 24;
    int32_t ngram_mod_n_max = 64;
    int32_t ngram_mod_n_min = 48;
    common_ngram_sizes ngram_simple = {12, 48, 1};
    common_ngram_sizes ngram_map_k = {12, 48, 1};
    common_ngram_sizes ngram_map_k4v = {12, 48, 1};
    std::string lookup_cache_static;
    std::string lookup_cache_dynamic;

    // True when draft.model names a model source.
    bool has_draft_model() const;
};

// Learning-rate schedule of the training settings.
struct common_params_lr {
    float lr0 = 1e-5f;
    float lr_min = -1.0f;       // not above 0: no decay
    float decay_epochs = -1.0f;
    float scale_epoch = 0.0f;   // halvings of the rate per epoch, set by common_lr_schedule_init
    float wd = 0.0f;
    uint32_t epochs = 2;
};

// Derives decay_epochs and scale_epoch once the options are read.
void common_lr_schedule_init(common_params_lr& lr);

// Reasoning-text handling of chat parsing.
enum common_reasoning_format : int32_t {
    COMMON_REASONING_FORMAT_NONE = 0,
    COMMON_REASONING_FORMAT_AUTO = 1,
    COMMON_REASONING_FORMAT_DEEPSEEK_LEGACY = 2,
    COMMON_REASONING_FORMAT_DEEPSEEK = 3,
};

struct common_adapter_lora_info {
    std::string path;
    float scale = 0.0f;
    std::string task_name;
    std::string prompt_prefix;
    struct murel_adapter_lora* ptr = nullptr;  // owned by the inference library
};

struct common_control_vector_load_info {
    float strength = 0.0f;
    std::string fname;
};

struct common_params {
    int32_t n_predict = -1;  // -1 without limit, -2 until the context is full
    int32_t n_ctx = 0;       // 0: the model's training context
    int32_t n_batch = 2048;
    int32_t n_ubatch = 512;
    int32_t n_keep = 0;
    int32_t n_chunks = -1;
    int32_t n_parallel = 1;
    int32_t n_sequences = 1;
    int32_t n_outputs_max = 0;
    int32_t n_outputs_max_per_seq = 1;
    int32_t grp_attn_n = 1;
    int32_t grp_attn_w = 512;
    int32_t n_print = -1;
    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;
    float yarn_ext_factor = -1.0f;
    float yarn_attn_factor = -1.0f;
    float yarn_beta_fast = -1.0f;
    float yarn_beta_slow = -1.0f;
    int32_t yarn_orig_ctx = 0;

    std::vector<ovra_backend_dev_t> devices;  // empty: the library chooses
    int32_t n_gpu_layers = -1;                // -1 auto, -2 all
    int32_t main_gpu = 0;
    float tensor_split[128] = {};
    bool fit_params = true;
    bool fit_params_print = false;
    uint32_t fit_params_min_ctx = 4096;
    std::vector<size_t> fit_params_target = std::vector<size_t>(COMMON_MAX_DEVICES, size_t(1) << 30);
    int32_t split_mode = MUREL_SPLIT_MODE_LAYER;
    int32_t load_mode = MUREL_LOAD_MODE_AUTO;
    int32_t lazy_mode = 1;

    common_cpu_params cpuparams;
    common_cpu_params cpuparams_batch;  // n_threads -1: that of cpuparams

    ovra_backend_sched_eval_callback cb_eval = nullptr;
    void* cb_eval_user_data = nullptr;
    int32_t numa = 0;               // 0 off, 1 distribute, 2 isolate, 3 numactl
    int32_t rope_scaling_type = -1;
    int32_t pooling_type = -1;
    int32_t attention_type = -1;
    int32_t flash_attn_type = -1;   // -1 auto, 0 off, 1 on

    common_params_sampling sampling;
    common_params_speculative speculative;

    // Diffusion generation.
    int32_t diffusion_steps = 128;
    bool diffusion_visual = false;
    float diffusion_eps = 0.0f;
    int32_t diffusion_block_length = 0;
    int32_t diffusion_algorithm = 4;  // 0 origin, 1 entropy, 2 margin, 3 random, 4 confidence
    float diffusion_alg_temp = 0.0f;
    float diffusion_cfg_scale = 0.0f;
    bool diffusion_add_gumbel_noise = false;

    common_params_model model;
    std::set<std::string> model_alias;
    std::set<std::string> model_tags;
    std::string hf_token;
    std::string prompt;
    std::string system_prompt;
    std::string prompt_file;
    std::string path_prompt_cache;
    std::string input_prefix;
    std::string input_suffix;
    std::string logits_file;
    std::string logdir;
    std::string logits_output_dir = "data";
    bool save_logits = false;
    std::vector<std::string> tensor_filter;
    std::vector<std::string> in_files;
    std::vector<std::string> antiprompt;

    std::vector<murel_metadata_override> kv_overrides;
    std::vector<murel_buft_override_rule> tensor_buft_overrides;
    bool lora_init_without_apply = false;
    std::vector<common_adapter_lora_info> lora_adapters;
    std::vector<common_control_vector_load_info> control_vectors;
    int32_t verbosity = 3;  // 0 output, 1 error, 2 warning, 3 info, 4 trace, 5 debug
    int32_t control_vector_layer_start = -1;
    int32_t control_vector_layer_end = -1;
    bool offline = false;

    // Perplexity and benchmarks.
    int32_t ppl_stride = 0;
    int32_t ppl_output_type = 0;
    bool hellaswag = false;
    size_t hellaswag_tasks = 400;
    bool winogrande = false;
    size_t winogrande_tasks = 0;
    bool multiple_choice = false;
    size_t multiple_choice_tasks = 0;

    bool kl_divergence = false;
    bool check = false;
    bool usage = false;
    bool completion = false;
    bool use_color = false;
    bool special = false;
    bool interactive = false;
    bool interactive_first = false;
    bool prompt_cache_all = false;
    bool prompt_cache_ro = false;
    bool escape = true;
    bool multiline_input = false;
    bool simple_io = false;
    bool cont_batching = true;
    bool no_perf = false;
    bool show_timings = true;
    bool ctx_shift = false;
    bool swa_full = false;
    bool kv_unified = false;
    bool input_prefix_bos = false;
    bool verbose_prompt = false;
    bool display_prompt = true;
    bool no_kv_offload = false;
    bool warmup = true;
    bool check_tensors = false;
    bool no_op_offload = false;
    bool no_extra_bufts = false;
    bool no_host = false;
    bool load_mtp = false;
    bool single_turn = false;

    ovra_type cache_type_k = OVRA_TYPE_F16;
    ovra_type cache_type_v = OVRA_TYPE_F16;
    size_t moe_cache_mib = 0;
    float moe_cache_cpu_share = 0.0f;
    int32_t conversation_mode = 2;  // 0 disabled, 1 enabled, 2 auto

    // Multimodal input.
    common_params_model mmproj;
    bool mmproj_use_gpu = true;
    ovra_backend_dev_t mmproj_device = nullptr;
    bool no_mmproj = false;
    std::vector<std::string> image;  // images, audio and video files
    int32_t image_min_tokens = -1;   // -1: from the model
    int32_t image_max_tokens = -1;
    int32_t ruze_batch_max_tokens = 1024;
    float video_fps = 4.0f;
    int64_t video_timestamp_interval = 5000;  // milliseconds
    std::string video_ffmpeg_dir;

    // Training.
    common_params_lr lr;
    int32_t optimizer = 0;  // 0 adamw, 1 sgd, 2 unknown
    float val_split = 0.05f;

    // Embeddings.
    bool embedding = false;
    int32_t embd_normalize = 2;  // -1 none, 0 max absolute int16, 1 taxicab, 2 euclidean, >2 p-norm
    std::string embd_out;
    std::string embd_sep = "\n";
    std::string cls_sep = "\t";

    // Server, router, chat and reasoning.
    int32_t port = 9931;
    bool reuse_port = false;
    int32_t read_timeout = 3600;   // seconds
    int32_t write_timeout = 3600;  // seconds
    int32_t sse_ping_interval = 30;  // seconds; -1 off
    int32_t n_threads_http = -1;
    int32_t n_cache_reuse = 0;
    bool cache_prompt = true;
    bool cache_idle_slots = true;
    int32_t n_ctx_checkpoints = 32;
    int32_t kv_unified_per_slot = 0;  // 0: unset
    int32_t checkpoint_min_step = 8192;
    int32_t cache_ram_mib = 8192;
    bool cache_ram_set = false;
    bool connect = false;
    std::string connect_code;
    std::string public_path;
    std::string api_prefix;
    std::string chat_template;
    std::vector<std::string> hostnames = {"127.0.0.1"};
    bool use_jinja = true;
    std::string cors_origins = "*";
    std::string cors_methods = "GET, POST, DELETE, OPTIONS";
    std::string cors_headers = "*";
    bool cors_credentials = false;  // never together with the wildcard origin by default
    bool cors_origins_set = false;
    bool enable_chat_template = true;
    bool skip_chat_parsing = false;
    int32_t reasoning_format = COMMON_REASONING_FORMAT_DEEPSEEK;
    int32_t enable_reasoning = -1;  // -1 auto
    bool prefill_assistant = true;
    int32_t sleep_idle_seconds = -1;  // -1 off
    std::vector<std::string> api_keys;
    std::string ssl_file_key;
    std::string ssl_file_cert;
    std::map<std::string, std::string> default_template_kwargs;
    bool reasoning_preserve_set = false;
    std::string server_base;
    bool webui = true;
    bool ui_agent = false;
    bool webui_mcp_proxy = false;
    bool mcp_proxy_allow_private_urls = false;
    std::string webui_config_json;
    bool endpoint_slots = true;
    bool endpoint_props = false;
    bool endpoint_metrics = false;
    std::vector<std::string> tools;
    std::string tools_runtime;
    bool allow_unauthenticated_tools = false;
    std::string mcp_servers_config;
    std::string mcp_servers_json;
    std::string models_dir;
    std::string models_preset;
    std::string models_preset_repo;  // the hub repository models_preset came from
    int32_t models_max = 4;
    int32_t models_memory_margin = 0;  // MiB
    bool models_autoload = true;
    std::string slot_save_path;
    std::string media_path;
    std::string prompts_log_dir;  // prompts of requests are logged here when set
    bool media_allow_private_urls = false;
    float slot_prompt_similarity = 0.1f;

    // Batched benchmark, retrieval, pass-key, matrix statistics, control-vector generation, output.
    bool is_pp_shared = false;
    bool is_tg_separate = false;
    std::vector<int32_t> n_pp;
    std::vector<int32_t> n_tg;
    std::vector<int32_t> n_pl;
    std::vector<std::string> context_files;
    int32_t chunk_size = 64;
    std::string chunk_separator = "\n";
    int32_t n_junk = 250;
    int32_t i_pos = -1;
    int32_t n_out_freq = 10;
    int32_t n_save_freq = 0;
    int32_t i_chunk = 0;
    int32_t imat_dat = 0;
    bool process_output = false;
    bool imatrix_nextn = false;  // collect data for next-token-prediction layers too
    bool compute_ppl = true;
    bool show_statistics = false;
    bool parse_special = false;
    int32_t n_pca_batch = 100;
    int32_t n_pca_iterations = 1000;
    int32_t cvector_dimre_method = 0;  // pca
    std::string cvector_positive_file = "tools/cvector-generator/positive.txt";
    std::string cvector_negative_file = "tools/cvector-generator/negative.txt";
    bool spm_infill = false;
    bool batched_bench_output_jsonl = false;
    bool print_ids = false;
    bool read_stdin = false;
    bool no_bos = false;
    bool show_count = false;
    std::string out_file;

    // Set by the program before initialisation; passed on unchanged.
    murel_progress_callback load_progress_callback = nullptr;
    void* load_progress_callback_user_data = nullptr;
    bool no_alloc = false;

    // Speech synthesis.
    std::string tts_lang;
    std::string tts_voice;
    std::string tts_speaker_file;
    std::string tts_speaker_text;
};

// Decision-model type names by id (1..16); 0 is "no type", 17 "unknown name".
const std::map<int32_t, std::string>& common_decision_type_names();
// KV-cache element types the options accept, in the order help texts list them.
const std::vector<ovra_type>& common_kv_cache_types();
// Speculative type ids by name.
const std::map<std::string, int32_t>& common_speculative_type_ids();
// ln 2 in single precision, as logf computes it.
float common_ln2();
