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
// is not null and length is above 0, the text is copied into it and always
// terminated: a result at or above length means the copy was cut short, and a
// buffer of result + 1 bytes holds it whole.
MUREL_API int32_t murel_chat_apply_template(const char* tmpl, const struct murel_chat_message* chat, size_t n_msg,
                                            bool add_ass, char* buf, int32_t length);
// Writes up to len pointers to the built-in template names (ascending byte
// order, valid for the life of the process) and returns their total count.
MUREL_API int32_t murel_chat_builtin_templates(const char** output, size_t len);


// ---- samplers and grammars ----


#ifdef __cplusplus
}
#endif
