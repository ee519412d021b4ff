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


// ---- sequence memory ----


// ---- inference context, decode and outputs ----


// ---- batches and adapters ----


// ---- vocabulary and tokenization ----


// ---- chat templates ----


// ---- samplers and grammars ----


#ifdef __cplusplus
}
#endif
