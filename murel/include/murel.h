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


// ---- sequence memory ----


// ---- inference context, decode and outputs ----


// ---- batches and adapters ----


// ---- vocabulary and tokenization ----


// ---- chat templates ----


// ---- samplers and grammars ----


#ifdef __cplusplus
}
#endif
