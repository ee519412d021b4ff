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
// each with room for n_seq_max sequence ids; n_tokens starts at 0.
MUREL_API murel_batch murel_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max);
MUREL_API void murel_batch_free(murel_batch batch);

// An extended batch: one entry a token, added and completed through the
// functions below. Adders return the new entry's index or a negative code:
// -1 the batch is full, -2 a bad argument or payload, -3 a bad sequence id.
struct murel_batch_ext;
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


// ---- vocabulary and tokenization ----


// ---- chat templates ----


// ---- samplers and grammars ----


#ifdef __cplusplus
}
#endif
