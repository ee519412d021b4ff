// Public C interface of the inference library: models, contexts, batches,
// vocabularies, samplers and adapters. Every failure inside is an exception
// that the functions below catch, log and turn into a null handle or a
// negative status; none leaves through this interface.
#pragma once

#include "ovra.h"
#include "ovra-backend.h"
#include "ovra-cpu.h"

#include <stdbool.h>
#include <stdio.h>
#include <stddef.h>
#include <stdint.h>

#if defined(MUREL_SHARED) && defined(MUREL_BUILD)
#define MUREL_API __attribute__((visibility("default")))
#else
#define MUREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t murel_pos;
typedef int32_t murel_token;
typedef int32_t murel_seq_id;

#define MUREL_TOKEN_NULL -1

struct murel_vocab;
struct murel_model;
struct murel_context;
struct murel_sampler;

// ---- logging and formatting ----

// Installs the callback (null: write to standard error) for this library and
// the tensor library.
MUREL_API void murel_log_set(ovra_log_callback callback, void* user_data);
// The tensor library's installed pair (equal to ours after murel_log_set).
MUREL_API void murel_log_get(ovra_log_callback* callback, void** user_data);

// ---- model loading and the model (model files) ----

// How tensor data is read.
enum murel_load_mode {
    MUREL_LOAD_MODE_AUTO = -1,
    MUREL_LOAD_MODE_NONE = 0,       // read into buffers
    MUREL_LOAD_MODE_MMAP = 1,       // served from a read-only mapping
    MUREL_LOAD_MODE_MLOCK = 2,      // read, pages locked
    MUREL_LOAD_MODE_MMAP_MLOCK = 3, // mapped, pages locked
    MUREL_LOAD_MODE_DIO = 4,        // unbuffered (direct) reads
};

enum murel_metadata_override_kind {
    MUREL_KV_OVERRIDE_TYPE_INT = 0,
    MUREL_KV_OVERRIDE_TYPE_FLOAT = 1,
    MUREL_KV_OVERRIDE_TYPE_BOOL = 2,
    MUREL_KV_OVERRIDE_TYPE_STR = 3,
};

// A metadata value that replaces the file's; arrays of them end with an empty key.
struct murel_metadata_override {
    enum murel_metadata_override_kind kind;
    char key[128];
    union {
        int64_t val_i64;
        double val_f64;
        bool val_bool;
        char val_str[128];
    };
};

// Weights whose name matches `pattern` (ECMAScript regular expression,
// searched anywhere) go to `buft`; arrays of them end with a null pattern.
struct murel_buft_override_rule {
    const char* pattern;
    ovra_backend_buffer_type_t buft;
};

// Loading progress in [0, 1]; false cancels the load.
typedef bool (*murel_progress_callback)(float progress, void* user_data);

enum murel_split_mode {
    MUREL_SPLIT_MODE_NONE = 0,    // one device (main_gpu)
    MUREL_SPLIT_MODE_LAYER = 1,   // whole layers spread over the devices
    MUREL_SPLIT_MODE_ROW = 2,     // rows of the weights spread by the split buffer types
    MUREL_SPLIT_MODE_TENSOR = 3,  // one combined tensor-parallel device
};

struct murel_model_params {
    ovra_backend_dev_t* devices;  // null-terminated; null: chosen from the backend registry
    const struct murel_buft_override_rule* tensor_buft_overrides;
    int32_t n_gpu_layers;  // layers placed on devices; negative: all layers and the output
    int32_t split_mode;    // enum murel_split_mode
    int32_t load_mode;     // enum murel_load_mode
    int32_t lazy_mode;     // lazy reading of large tensors: 0 off, 1 auto, 2 on
    int32_t main_gpu;      // the single device of split mode none; negative: none
    const float* tensor_split;  // relative share of layers per device, or null
    murel_progress_callback progress_callback;
    void* progress_callback_user_data;
    const struct murel_metadata_override* kv_overrides;
    bool vocab_only;       // metadata, name and vocabulary only
    bool check_tensors;    // validate tensor data while loading
    bool use_extra_bufts;  // the CPU backend's extra buffer types (repacked weights)
    bool no_host;          // leave the pinned host buffer type out of the CPU list
    bool no_alloc;         // tensors and dummy buffers only: measures memory needs
    bool load_mtp;         // load the next-token-prediction layers
};

MUREL_API struct murel_model_params murel_model_default_params(void);

// Architecture, size and file-type names separated by blanks; snprintf's result.
MUREL_API int32_t murel_model_desc(const struct murel_model* model, char* buf, size_t buf_size);
MUREL_API uint64_t murel_model_size(const struct murel_model* model);
MUREL_API uint64_t murel_model_n_params(const struct murel_model* model);
MUREL_API int32_t murel_model_n_ctx_train(const struct murel_model* model);
// The positions the architecture can compute, 0 .. n - 1: a batch with a
// position past them fails, whatever the context (a looped model's initial
// state has one row a position of its training context). 0: no such bound.
MUREL_API int32_t murel_model_n_pos_max(const struct murel_model* model);
MUREL_API int32_t murel_model_n_embd(const struct murel_model* model);
MUREL_API int32_t murel_model_n_embd_inp(const struct murel_model* model);
MUREL_API int32_t murel_model_n_embd_out(const struct murel_model* model);
MUREL_API int32_t murel_model_n_layer(const struct murel_model* model);
MUREL_API int32_t murel_model_n_head(const struct murel_model* model);
MUREL_API int32_t murel_model_n_head_kv(const struct murel_model* model);
MUREL_API int32_t murel_model_n_swa(const struct murel_model* model);
MUREL_API int32_t murel_model_n_expert(const struct murel_model* model);
MUREL_API int32_t murel_model_n_nextn_layers(const struct murel_model* model);
MUREL_API float murel_model_rope_freq_scale_train(const struct murel_model* model);

enum murel_rope_type {
    MUREL_ROPE_TYPE_NONE = -1,
    MUREL_ROPE_TYPE_NORM = 0,
    MUREL_ROPE_TYPE_NEOX = 2,
    MUREL_ROPE_TYPE_MROPE = 8,
    MUREL_ROPE_TYPE_IMROPE = 40,
};
MUREL_API enum murel_rope_type murel_model_rope_type(const struct murel_model* model);

MUREL_API int32_t murel_model_n_devices(const struct murel_model* model);
MUREL_API ovra_backend_dev_t murel_model_get_device(const struct murel_model* model, int32_t i);
MUREL_API bool murel_model_has_encoder(const struct murel_model* model);
MUREL_API bool murel_model_has_decoder(const struct murel_model* model);
MUREL_API murel_token murel_model_decoder_start_token(const struct murel_model* model);
MUREL_API bool murel_model_is_recurrent(const struct murel_model* model);
MUREL_API bool murel_model_is_hybrid(const struct murel_model* model);
MUREL_API bool murel_model_needs_paired_seqs(const struct murel_model* model);
MUREL_API int32_t murel_model_draft_kind(const struct murel_model* model);
MUREL_API int32_t murel_model_dflash_selector_size(const struct murel_model* model);
MUREL_API const int32_t* murel_model_dflash_target_layer_ids(const struct murel_model* model);
MUREL_API int32_t murel_model_dflash_n_target_layers(const struct murel_model* model);

// Metadata text of a key (arrays are not kept); -1 and an empty buffer when absent.
MUREL_API int32_t murel_model_meta_val_str(const struct murel_model* model, const char* key, char* buf,
                                           size_t buf_size);
// The string arrays the model keeps ("tokenizer.tts_dict..."); -1 / null when absent.
MUREL_API int32_t murel_model_meta_arr_count(const struct murel_model* model, const char* key);
MUREL_API const char* murel_model_meta_arr_str(const struct murel_model* model, const char* key, int32_t i);

enum murel_model_meta_key {
    MUREL_MODEL_META_KEY_SAMPLING_SEQUENCE = 0,
    MUREL_MODEL_META_KEY_SAMPLING_TOP_K,
    MUREL_MODEL_META_KEY_SAMPLING_TOP_P,
    MUREL_MODEL_META_KEY_SAMPLING_MIN_P,
    MUREL_MODEL_META_KEY_SAMPLING_XTC_PROBABILITY,
    MUREL_MODEL_META_KEY_SAMPLING_XTC_THRESHOLD,
    MUREL_MODEL_META_KEY_SAMPLING_TEMP,
    MUREL_MODEL_META_KEY_SAMPLING_PENALTY_LAST_N,
    MUREL_MODEL_META_KEY_SAMPLING_PENALTY_REPEAT,
    MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT,
    MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT_TAU,
    MUREL_MODEL_META_KEY_SAMPLING_MIROSTAT_ETA,
};
// Key text of a sampling-default id; null for any other id.
MUREL_API const char* murel_model_meta_key_str(enum murel_model_meta_key key);

// The chat template stored under "tokenizer.chat_template[.name]", or null.
MUREL_API const char* murel_model_chat_template(const struct murel_model* model, const char* name);
MUREL_API const struct murel_vocab* murel_model_get_vocab(const struct murel_model* model);


// ---- sequence memory ----

// The sequence memory of a context (KV cache, recurrent state or a hybrid).
typedef struct murel_memory_i* murel_memory_t;

// Each accepts a null memory: can_shift false, seq_rm true, seq_pos_max -1.
MUREL_API bool murel_memory_can_shift(murel_memory_t mem);
// With data the memory's buffers are zeroed too.
MUREL_API void murel_memory_clear(murel_memory_t mem, bool data);
// Removes positions [p0, p1) of a sequence (p0 < 0: from 0, p1 < 0: to the end, seq_id -1: all sequences).
MUREL_API bool murel_memory_seq_rm(murel_memory_t mem, murel_seq_id seq_id, murel_pos p0, murel_pos p1);
MUREL_API murel_pos murel_memory_seq_pos_max(murel_memory_t mem, murel_seq_id seq_id);


// ---- inference context, decode and outputs ----

// Prepares the tensor library and registers its backends; call once before loading.
MUREL_API void murel_backend_init(void);
// Call once at the very end, after every model and context is freed.
MUREL_API void murel_backend_free(void);

// Null on failure (logged). Free the model with murel_model_free.
MUREL_API struct murel_model* murel_model_load_from_file(const char* path_model, struct murel_model_params params);
MUREL_API struct murel_model* murel_model_load_from_splits(const char** paths, size_t n_paths,
                                                           struct murel_model_params params);
MUREL_API void murel_model_free(struct murel_model* model);
MUREL_API const struct murel_vocab* murel_model_get_vocab(const struct murel_model* model);

enum murel_flash_attn_type {
    MUREL_FLASH_ATTN_TYPE_AUTO = -1,
    MUREL_FLASH_ATTN_TYPE_DISABLED = 0,
    MUREL_FLASH_ATTN_TYPE_ENABLED = 1,
};

// A backend sampler chain for one sequence.
struct murel_sampler_seq_config {
    murel_seq_id seq_id;
    struct murel_sampler* sampler;
};

struct murel_context_params {
    uint32_t n_ctx;                  // 0: the model's training context
    uint32_t n_batch;                // largest batch a decode accepts
    uint32_t n_ubatch;               // largest micro-batch; 0: n_batch
    uint32_t n_seq_max;              // sequences, at most 256
    uint32_t n_rs_seq;               // recurrent-state rollback slots per sequence
    uint32_t n_outputs_max;          // most output rows of one batch; 0: n_batch
    uint32_t n_outputs_max_per_seq;  // with a backend sampler; 0: n_outputs_max
    int32_t n_threads;               // single-token evaluation
    int32_t n_threads_batch;         // multi-token evaluation
    int32_t ctx_type;                // 0 default, 1 next-token-prediction context
    int32_t rope_scaling_type;       // -1 from the model, 0 none, 1 linear, 2 yarn, 3 longrope
    int32_t pooling_type;            // -1 from the model, 0 none, 1 mean, 2 cls, 3 last, 4 rank
    int32_t attention_type;          // -1 from the model, 0 causal, 1 non-causal
    int32_t flash_attn_type;         // enum murel_flash_attn_type
    float rope_freq_base;            // 0: from the model
    float rope_freq_scale;           // 0: from the model
    float yarn_ext_factor;           // negative: from the model
    float yarn_attn_factor;
    float yarn_beta_fast;
    float yarn_beta_slow;
    uint32_t yarn_orig_ctx;          // 0: from the model
    ovra_backend_sched_eval_callback cb_eval;
    void* cb_eval_user_data;
    enum ovra_type type_k;
    enum ovra_type type_v;
    size_t moe_cache_size;           // byte budget of the expert cache; 0: none
    float moe_cache_cpu_share;
    ovra_abort_callback abort_callback;  // polled by backends; true aborts
    void* abort_callback_data;
    bool embeddings;
    bool offload_kqv;
    bool no_perf;
    bool op_offload;
    bool swa_full;
    bool kv_unified;
    struct murel_sampler_seq_config* samplers;
    size_t n_samplers;
    struct murel_context* ctx_other;  // the target context a draft context reads from
};

MUREL_API struct murel_context_params murel_context_default_params(void);
// Null on failure (logged), among them n_seq_max above n_outputs_max.
MUREL_API struct murel_context* murel_init_from_model(struct murel_model* model, struct murel_context_params params);
MUREL_API void murel_context_free(struct murel_context* ctx);

// Status of murel_decode and murel_process: 0 done; 1 no memory slot for the
// batch (retry with a smaller one); 2 aborted by the abort callback; -1
// invalid input; -2 allocation or memory failure (also when a failed step's
// positions could not be removed from the memory again); -3 computation
// failure; MUREL_DECODE_RESERVE_FAILED when the compute buffers could not be reserved
// for the batch's graphs (the message is logged).
#define MUREL_DECODE_RESERVE_FAILED -4
MUREL_API int32_t murel_decode(struct murel_context* ctx, struct murel_batch batch);
// mode 0 encodes, 1 decodes; any other mode returns -1.
MUREL_API int32_t murel_process(struct murel_context* ctx, int32_t mode, struct murel_batch_ext* batch);
MUREL_API void murel_synchronize(struct murel_context* ctx);
MUREL_API void murel_perf_context_reset(struct murel_context* ctx);

// CPU thread pools for single-token and batch evaluation (batch null: the first for both).
MUREL_API void murel_attach_threadpool(struct murel_context* ctx, struct ovra_threadpool* threadpool,
                                       struct ovra_threadpool* threadpool_batch);
MUREL_API void murel_detach_threadpool(struct murel_context* ctx);

MUREL_API uint32_t murel_n_ctx(const struct murel_context* ctx);
MUREL_API uint32_t murel_n_batch(const struct murel_context* ctx);
MUREL_API uint32_t murel_n_ubatch(const struct murel_context* ctx);
MUREL_API uint32_t murel_n_ctx_seq(const struct murel_context* ctx);
MUREL_API uint32_t murel_n_seq_max(const struct murel_context* ctx);
MUREL_API uint32_t murel_n_rs_seq(const struct murel_context* ctx);
MUREL_API int32_t murel_n_threads(const struct murel_context* ctx);
MUREL_API int32_t murel_n_threads_batch(const struct murel_context* ctx);
MUREL_API int32_t murel_pooling_type(const struct murel_context* ctx);
MUREL_API struct murel_context* murel_get_ctx_other(const struct murel_context* ctx);
MUREL_API const struct murel_model* murel_get_model(const struct murel_context* ctx);
MUREL_API murel_memory_t murel_get_memory(const struct murel_context* ctx);

// Output row i of the last decode (-1: the last output); null, with a logged
// reason, when row i holds no output. When a backend sampler produced logits
// for the row, those (murel_get_sampled_logits_count_ith of them).
MUREL_API float* murel_get_logits_ith(struct murel_context* ctx, int32_t i);
MUREL_API float* murel_get_embeddings_nextn_ith(struct murel_context* ctx, int32_t i);
// The next-token hidden states of the last decode, rows in batch order, or null.
MUREL_API float* murel_get_embeddings_nextn(struct murel_context* ctx);

// Backend sampling: a sampler chain that runs inside the graph for the outputs
// of one sequence (null detaches it). False when it cannot run there; a chain
// attached before for the sequence is detached then. A chain sets up its graph
// part when first attached and keeps it when attached again (also after being
// detached), so it serves contexts of one model and n_outputs_max_per_seq.
MUREL_API bool murel_set_sampler(struct murel_context* ctx, murel_seq_id seq_id, struct murel_sampler* sampler);
// Results of row i: the token a backend sampler chose (-1: none), its
// remaining logits and probabilities (null when it produced none) with their
// counts, and the token id of each (the whole vocabulary in id order when it
// kept no candidate list).
MUREL_API murel_token murel_get_sampled_token_ith(struct murel_context* ctx, int32_t i);
MUREL_API float* murel_get_sampled_logits_ith(struct murel_context* ctx, int32_t i);
MUREL_API uint32_t murel_get_sampled_logits_count_ith(struct murel_context* ctx, int32_t i);
MUREL_API float* murel_get_sampled_probs_ith(struct murel_context* ctx, int32_t i);
MUREL_API uint32_t murel_get_sampled_probs_count_ith(struct murel_context* ctx, int32_t i);
MUREL_API const murel_token* murel_get_sampled_candidates_ith(struct murel_context* ctx, int32_t i);
// The captured input of layer lid of the last decode, one n_embd row per batch token;
// null when that layer was not captured.
MUREL_API const float* murel_get_embeddings_layer_inp(struct murel_context* ctx, uint32_t lid);

// Limits the output head to tokens [first, first + length); logits outside
// stay at minus infinity. length <= 0: the whole vocabulary.
MUREL_API void murel_set_vocab_window(struct murel_context* ctx, int32_t first, int32_t length);
// Draft-model hooks. The MTP context reads state rows from src's device
// buffer of next-token hidden states; true when it can.
MUREL_API bool murel_set_ctx_state_src(struct murel_context* ctx, struct murel_context* src);
MUREL_API bool murel_can_read_embd_rows(const struct murel_context* ctx);
// Rows [first, first + n) of the next-token hidden-state device buffer; false without one or out of range.
MUREL_API bool murel_get_h_nextn_dev_rows(struct murel_context* ctx, int64_t first, int64_t n, float* dst);
MUREL_API bool murel_set_h_nextn_dev_rows(struct murel_context* ctx, int64_t first, int64_t n, const float* src);
MUREL_API void murel_set_causal_attn(struct murel_context* ctx, bool value);
// Keeps the input of layer lid of every decode (false when the graph does not record it).
MUREL_API bool murel_set_embeddings_layer_inp(struct murel_context* ctx, uint32_t lid, bool enable);
// Also keeps the captured layer inputs in a device buffer that a draft context reads rows of.
MUREL_API void murel_set_embeddings_layer_inp_dev(struct murel_context* ctx, bool value);
// Keeps the next-token hidden rows of every decode; masked: only rows of outputs.
MUREL_API void murel_set_embeddings_nextn(struct murel_context* ctx, bool value, bool masked);
MUREL_API void murel_set_mtp_head(struct murel_context* ctx, int32_t head);

// Bytes a context holds in one buffer type: model weights, sequence memory
// (with the expert cache) and compute buffers (reserved sizes for a model
// loaded with no_alloc).
struct murel_memory_breakdown_entry {
    ovra_backend_buffer_type_t buft;
    size_t model;
    size_t context;
    size_t compute;
};
// Writes up to n_max entries, one a buffer type in a fixed order, and returns
// how many there are; -1 (logged) on failure.
MUREL_API int32_t murel_memory_breakdown_entries(const struct murel_context* ctx,
                                                 struct murel_memory_breakdown_entry* out, size_t n_max);

// ---- library information ----

MUREL_API const char* murel_version(void);
MUREL_API int64_t murel_time_us(void);
MUREL_API size_t murel_max_devices(void);
MUREL_API size_t murel_max_tensor_buft_overrides(void);
MUREL_API bool murel_supports_gpu_offload(void);
MUREL_API bool murel_supports_rpc(void);
// Backend features; valid until the next call.
MUREL_API const char* murel_system_info(void);
MUREL_API const char* murel_flash_attn_type_name(int32_t flash_attn_type);
// "auto", "none", "mmap", "mlock", "mmap+mlock" or "dio"; any other value is a caller error (abort).
MUREL_API const char* murel_load_mode_name(int32_t load_mode);
// "prefix-00001-of-00003.okto" for split 0 of 3; the length, or 0 when it does not fit.
MUREL_API int32_t murel_split_path(char* split_path, size_t maxlen, const char* path_prefix, int32_t split_no,
                                   int32_t split_count);
// The prefix of a split path; its length, or 0 when the path is not that split's.
MUREL_API int32_t murel_split_prefix(char* split_prefix, size_t maxlen, const char* split_path, int32_t split_no,
                                     int32_t split_count);


// ---- batches and adapters ----

// A batch of parallel arrays that callers fill themselves.
typedef struct murel_batch {
    int32_t n_tokens;
    murel_token* token;     // null when the batch carries embeddings
    float* embd;            // n_tokens rows of the embedding width, null when it carries token ids
    murel_pos* pos;         // null: continue each sequence where the memory ends
    int32_t* n_seq_id;      // null: one sequence id a token
    murel_seq_id** seq_id;  // null: every token belongs to sequence 0
    int8_t* logits;         // nonzero where the output is wanted; null: the last token only
} murel_batch;

// Arrays for n_tokens_alloc tokens (embeddings of width embd when nonzero),
// each with room for n_seq_max sequence ids; n_tokens starts at 0. When an
// array cannot be allocated, none is kept: every pointer of the result is null.
MUREL_API murel_batch murel_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max);
MUREL_API void murel_batch_free(murel_batch batch);

// An extended batch: one entry a token, added and completed through the
// functions below. Adders return the new entry's index or a negative code:
// -1 the batch is full, -2 a bad argument or payload, -3 a bad sequence id.
struct murel_batch_ext;
// An empty extended batch whose limits (capacity n_batch, sequences, vocabulary,
// embedding and state widths, positions per entry) come from the context; null
// for a null context.
MUREL_API struct murel_batch_ext* murel_batch_ext_init(const struct murel_context* ctx);
MUREL_API void murel_batch_ext_free(struct murel_batch_ext* batch);
MUREL_API void murel_batch_ext_clear(struct murel_batch_ext* batch);
MUREL_API int32_t murel_batch_ext_add_token(struct murel_batch_ext* batch, murel_seq_id seq, murel_token token);
// An embedding is rows x width floats, the decoder's input width in all.
MUREL_API int32_t murel_batch_ext_add_embd(struct murel_batch_ext* batch, murel_seq_id seq, const float* data,
                                           size_t rows, size_t width);
MUREL_API int32_t murel_batch_ext_add_embd_row(struct murel_batch_ext* batch, murel_seq_id seq, int32_t row);
MUREL_API bool murel_batch_ext_add_seq(struct murel_batch_ext* batch, int32_t i, murel_seq_id seq);
MUREL_API bool murel_batch_ext_set_embd(struct murel_batch_ext* batch, int32_t i, const float* data, size_t rows,
                                        size_t width);
MUREL_API bool murel_batch_ext_set_embd_state(struct murel_batch_ext* batch, int32_t i, const float* data,
                                              size_t rows, size_t width);
MUREL_API bool murel_batch_ext_set_state_row(struct murel_batch_ext* batch, int32_t i, int32_t row);
MUREL_API bool murel_batch_ext_set_output(struct murel_batch_ext* batch, int32_t i, bool output);
// One position for a token entry, one per position component otherwise.
MUREL_API bool murel_batch_ext_set_pos(struct murel_batch_ext* batch, int32_t i, const murel_pos* pos);
MUREL_API bool murel_batch_ext_set_type(struct murel_batch_ext* batch, int32_t i, int32_t type);
MUREL_API bool murel_batch_ext_set_decision_group(struct murel_batch_ext* batch, int32_t i, int32_t group);


// LoRA adapters: low-rank corrections read from an adapter file made for the
// model's architecture. The model owns its adapters and frees those left when
// it is freed. Null (with a logged reason) when the file cannot be used.
struct murel_adapter_lora;
MUREL_API struct murel_adapter_lora* murel_adapter_lora_init(struct murel_model* model, const char* path_lora);
// Reads from the stream's current position; the caller keeps and closes it.
MUREL_API struct murel_adapter_lora* murel_adapter_lora_init_from_file_ptr(struct murel_model* model, FILE* file);
MUREL_API void murel_adapter_lora_free(struct murel_adapter_lora* adapter);
// Sets the context's adapters: adapters[i] with scales[i]; a zero scale leaves
// an adapter out. Returns 0; a count without arrays is a caller error.
MUREL_API int32_t murel_set_adapters_lora(struct murel_context* ctx, struct murel_adapter_lora** adapters,
                                          size_t n_adapters, const float* scales);
// A control vector added to the output of layers il_start..il_end: data holds
// one row of n_embd floats per layer from layer 1 on (len floats in all;
// layers beyond it keep their rows). Null data switches it off. 0, or -1 when
// n_embd is not the model's or its storage cannot be allocated.
MUREL_API int32_t murel_set_adapter_cvec(struct murel_context* ctx, const float* data, size_t len, int32_t n_embd,
                                         int32_t il_start, int32_t il_end);
// A metadata value of the adapter file as text: its length (also when cut to
// buf_size), or -1 and an empty text when the key is absent.
MUREL_API int32_t murel_adapter_meta_val_str(const struct murel_adapter_lora* adapter, const char* key, char* buf,
                                             size_t buf_size);


// ---- vocabulary and tokenization ----

enum murel_vocab_type_id {
    MUREL_VOCAB_TYPE_NONE = 0,    // no tokenizer: placeholder tokens at most
    MUREL_VOCAB_TYPE_SPM = 1,     // SentencePiece-style, byte fallback
    MUREL_VOCAB_TYPE_BPE = 2,     // byte-level byte-pair encoding
    MUREL_VOCAB_TYPE_WPM = 3,     // WordPiece
    MUREL_VOCAB_TYPE_UGM = 4,     // unigram
    MUREL_VOCAB_TYPE_RWKV = 5,    // greedy longest match over escaped texts
    MUREL_VOCAB_TYPE_PLAMO2 = 6,
    MUREL_VOCAB_TYPE_TEST = 7,    // fixed hash, no merge data
    MUREL_VOCAB_TYPE_PLAMO3 = 8,
};

enum murel_token_attr {
    MUREL_TOKEN_ATTR_UNDEFINED = 0,
    MUREL_TOKEN_ATTR_UNKNOWN = 1 << 0,
    MUREL_TOKEN_ATTR_UNUSED = 1 << 1,
    MUREL_TOKEN_ATTR_NORMAL = 1 << 2,
    MUREL_TOKEN_ATTR_CONTROL = 1 << 3,
    MUREL_TOKEN_ATTR_USER_DEFINED = 1 << 4,
    MUREL_TOKEN_ATTR_BYTE = 1 << 5,
    MUREL_TOKEN_ATTR_LSTRIP = 1 << 7,   // matched in text: swallows white space to its left
    MUREL_TOKEN_ATTR_RSTRIP = 1 << 8,   // ... and to its right
};

// Vocabulary facts. Special ids are MUREL_TOKEN_NULL when the vocabulary has none.
MUREL_API int32_t murel_vocab_type(const struct murel_vocab* vocab);
MUREL_API int32_t murel_vocab_n_tokens(const struct murel_vocab* vocab);
MUREL_API murel_token murel_vocab_bos(const struct murel_vocab* vocab);
MUREL_API murel_token murel_vocab_eos(const struct murel_vocab* vocab);
MUREL_API murel_token murel_vocab_eot(const struct murel_vocab* vocab);
MUREL_API murel_token murel_vocab_sep(const struct murel_vocab* vocab);
MUREL_API murel_token murel_vocab_mask(const struct murel_vocab* vocab);
MUREL_API bool murel_vocab_get_add_bos(const struct murel_vocab* vocab);
MUREL_API bool murel_vocab_get_add_eos(const struct murel_vocab* vocab);
// Ids generation must never produce; the storage is the vocabulary's. n_tokens may be null.
MUREL_API const murel_token* murel_vocab_get_suppress_tokens(const struct murel_vocab* vocab, int32_t* n_tokens);

// Per-token queries. For an id outside the vocabulary (or a vocabulary
// without tokenizer) get_text returns null and get_attr MUREL_TOKEN_ATTR_UNDEFINED.
MUREL_API const char* murel_vocab_get_text(const struct murel_vocab* vocab, murel_token token);
MUREL_API int32_t murel_vocab_get_attr(const struct murel_vocab* vocab, murel_token token);
// Whether the token ends generation; never true for MUREL_TOKEN_NULL.
MUREL_API bool murel_vocab_is_eog(const struct murel_vocab* vocab, murel_token token);

// The text functions write no terminating zero and return the number of items
// written, or the negative of the number needed when the buffer is too small
// (nothing useful is written then). MUREL_TEXT_FAILED (INT32_MIN) reports a
// failure: an id outside the vocabulary, a vocabulary without tokenizer, a
// negative length, a result that does not fit in int32_t, or an internal
// error (logged); it is no size.
#define MUREL_TEXT_FAILED INT32_MIN

// add_special: the BOS/EOS/SEP tokens the vocabulary asks for; parse_special:
// control and unknown token texts in the text become their ids (user-defined
// ones always do).
MUREL_API int32_t murel_tokenize(const struct murel_vocab* vocab, const char* text, int32_t text_len,
                                 murel_token* tokens, int32_t n_tokens_max, bool add_special, bool parse_special);
// remove_special: drop the BOS/EOS that tokenizing would have added;
// unparse_special: write the texts of control and unknown tokens.
MUREL_API int32_t murel_detokenize(const struct murel_vocab* vocab, const murel_token* tokens, int32_t n_tokens,
                                   char* text, int32_t text_len_max, bool remove_special, bool unparse_special);
// The bytes of one token; lstrip: leading spaces to drop (at most); special:
// render control and unknown tokens (0 bytes otherwise).
MUREL_API int32_t murel_token_to_piece(const struct murel_vocab* vocab, murel_token token, char* buf, int32_t length,
                                       int32_t lstrip, bool special);


// ---- chat templates ----

// One chat message; the caller owns both texts.
typedef struct murel_chat_message {
    const char* role;     // "system", "user", "assistant", "tool", ... (any text)
    const char* content;
} murel_chat_message;

// Formats the messages with the built-in template that tmpl names or whose
// text it is (null: "chatml"), adding the assistant's opening when add_ass is
// set and the template has one. Returns the byte length of the whole text, or
// -1 when tmpl is no built-in template or the arguments are unusable. When buf
// is not null and length is above 0, the text is copied into it as strncpy
// does: at most length bytes, with no terminating zero when the text fills
// them and zero bytes after a shorter text. A result above length means the
// copy was cut short; a buffer of result bytes holds it whole (one byte more
// to have it terminated).
MUREL_API int32_t murel_chat_apply_template(const char* tmpl, const struct murel_chat_message* chat, size_t n_msg,
                                            bool add_ass, char* buf, int32_t length);
// Writes up to len pointers to the built-in template names (ascending byte
// order, valid for the life of the process) and returns their total count.
MUREL_API int32_t murel_chat_builtin_templates(const char** output, size_t len);


// ---- samplers and grammars ----

// One candidate of an output position.
typedef struct murel_token_data {
    murel_token id;  // token id
    float logit;     // unnormalised score
    float p;         // probability; valid only after a sampler that computes it
} murel_token_data;

// The candidates of one output position, rewritten in place by every apply.
typedef struct murel_token_data_array {
    murel_token_data* data;  // caller's array; never reallocated by a sampler
    size_t size;             // valid entries at the front of data; samplers only shrink it
    int64_t selected;        // index of the chosen entry, -1 when none
    bool sorted;             // valid entries ordered by logit, largest first
} murel_token_data_array;

typedef void* murel_sampler_context_t;

// Tensors a chain's graph-side members hand along while the graph is built.
struct murel_sampler_data {
    struct ovra_tensor* logits;      // F32 scores of the current candidates
    struct ovra_tensor* probs;       // F32 probabilities over logits, or null
    struct ovra_tensor* sampled;     // I32 chosen token id, or null
    struct ovra_tensor* candidates;  // I32 token id of each logit; null: entry i is token i
};

// Operation table of a sampler kind; any slot may be null.
struct murel_sampler_i {
    const char* (*name)(const struct murel_sampler* smpl);
    void (*accept)(struct murel_sampler* smpl, murel_token token);
    void (*apply)(struct murel_sampler* smpl, murel_token_data_array* cur_p);
    void (*reset)(struct murel_sampler* smpl);
    struct murel_sampler* (*clone)(const struct murel_sampler* smpl);
    void (*free)(struct murel_sampler* smpl);  // frees ctx only

    bool (*backend_init)(struct murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t max_outputs);
    void (*backend_accept)(struct murel_sampler* smpl, struct ovra_context* ctx, struct ovra_cgraph* gf,
                           struct ovra_tensor* selected_token);
    void (*backend_apply)(struct murel_sampler* smpl, struct ovra_context* ctx, struct ovra_cgraph* gf,
                          struct murel_sampler_data* data);
    void (*backend_set_input)(struct murel_sampler* smpl);
    void (*backend_clear_inputs)(struct murel_sampler* smpl);

    void (*copy_state)(const struct murel_sampler* src, struct murel_sampler* dst);
};

struct murel_sampler {
    const struct murel_sampler_i* iface;
    murel_sampler_context_t ctx;
};

typedef struct murel_sampler_chain_params {
    bool no_perf;  // no timing of accept and apply
} murel_sampler_chain_params;

typedef struct murel_logit_bias {
    murel_token token;
    float bias;
} murel_logit_bias;

// A seed replaced by one drawn from the system's random device.
#define MUREL_DEFAULT_SEED 0xFFFFFFFF

MUREL_API struct murel_sampler* murel_sampler_init(const struct murel_sampler_i* iface, murel_sampler_context_t ctx);
MUREL_API const char* murel_sampler_name(const struct murel_sampler* smpl);
// An error of the sampler's accept slot (a grammar that no parse stack lets
// take the token) is logged here and goes no further; a C++ caller that must
// end its generation with it calls the slot itself, which passes it on.
MUREL_API void murel_sampler_accept(struct murel_sampler* smpl, murel_token token);
MUREL_API void murel_sampler_apply(struct murel_sampler* smpl, murel_token_data_array* cur_p);
MUREL_API void murel_sampler_reset(struct murel_sampler* smpl);
MUREL_API struct murel_sampler* murel_sampler_clone(const struct murel_sampler* smpl);
MUREL_API void murel_sampler_free(struct murel_sampler* smpl);
MUREL_API uint32_t murel_sampler_get_seed(const struct murel_sampler* smpl);
MUREL_API void murel_sampler_copy(const struct murel_sampler* src, struct murel_sampler* dst);

MUREL_API murel_sampler_chain_params murel_sampler_chain_default_params(void);
MUREL_API struct murel_sampler* murel_sampler_chain_init(murel_sampler_chain_params params);
MUREL_API void murel_sampler_chain_add(struct murel_sampler* chain, struct murel_sampler* smpl);
MUREL_API struct murel_sampler* murel_sampler_chain_get(struct murel_sampler* chain, int32_t i);
MUREL_API int murel_sampler_chain_n(const struct murel_sampler* chain);

MUREL_API struct murel_sampler* murel_sampler_init_greedy(void);
MUREL_API struct murel_sampler* murel_sampler_init_dist(uint32_t seed);
MUREL_API struct murel_sampler* murel_sampler_init_top_k(int32_t k);
MUREL_API struct murel_sampler* murel_sampler_init_top_p(float p, size_t min_keep);
MUREL_API struct murel_sampler* murel_sampler_init_min_p(float p, size_t min_keep);
MUREL_API struct murel_sampler* murel_sampler_init_temp(float t);
MUREL_API struct murel_sampler* murel_sampler_init_temp_ext(float t, float delta, float exponent);
MUREL_API struct murel_sampler* murel_sampler_init_typical(float p, size_t min_keep);
MUREL_API struct murel_sampler* murel_sampler_init_top_n_sigma(float n);
MUREL_API struct murel_sampler* murel_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed);
MUREL_API struct murel_sampler* murel_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta,
                                                            int32_t m);
MUREL_API struct murel_sampler* murel_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta);
MUREL_API struct murel_sampler* murel_sampler_init_adaptive_p(float target, float decay, uint32_t seed);
MUREL_API struct murel_sampler* murel_sampler_init_penalties(int32_t n_vocab, int32_t penalty_last_n,
                                                             float penalty_repeat, float penalty_freq,
                                                             float penalty_present);
MUREL_API struct murel_sampler* murel_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias,
                                                              const murel_logit_bias* logit_bias);
MUREL_API struct murel_sampler* murel_sampler_init_dry(const struct murel_vocab* vocab, float dry_multiplier,
                                                       float dry_base, int32_t dry_allowed_length,
                                                       int32_t dry_penalty_last_n, const char** seq_breakers,
                                                       size_t num_breakers);
MUREL_API struct murel_sampler* murel_sampler_init_infill(const struct murel_vocab* vocab);
// Null when the grammar text does not parse or validate (the reason is logged).
MUREL_API struct murel_sampler* murel_sampler_init_grammar(const struct murel_vocab* vocab, const char* grammar_str,
                                                           const char* grammar_root);
MUREL_API struct murel_sampler* murel_sampler_init_grammar_lazy_patterns(
    const struct murel_vocab* vocab, const char* grammar_str, const char* grammar_root,
    const char** trigger_patterns, size_t num_trigger_patterns, const murel_token* trigger_tokens,
    size_t num_trigger_tokens);


#ifdef __cplusplus
}
#endif
