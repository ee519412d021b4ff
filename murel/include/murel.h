// Public C interface of the inference library: models, contexts, batches,
// vocabularies, samplers and adapters. Every failure inside is an exception
// that the functions below catch, log and turn into a null handle or a
// negative status; none leaves through this interface.
#pragma once

#include "ovra.h"
#include "ovra-backend.h"

#include <stdbool.h>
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


// ---- sequence memory ----


// ---- inference context, decode and outputs ----


// ---- batches and adapters ----


// ---- vocabulary and tokenization ----


// ---- chat templates ----


// ---- samplers and grammars ----


#ifdef __cplusplus
}
#endif
