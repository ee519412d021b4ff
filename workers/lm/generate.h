// Target-only generation: prompt evaluation with reuse of the evaluated
// prefix, then one sampled, reported and evaluated token at a time.
#pragma once

#include "sampler.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// What generation needs of the target model's context.
class lm_evaluator {
public:
    virtual ~lm_evaluator() = default;
    // Drops every evaluated position, data included.
    virtual void clear() = 0;
    // Evaluates n tokens at positions pos0.., one sequence; with want_output
    // the last token's logits become readable. False on failure.
    virtual bool decode(const int32_t* tokens, int32_t n, int32_t pos0, bool want_output) = 0;
    // The logits row of the last output (n_vocab values).
    virtual const float* last_logits() = 0;
    virtual void set_vocab_window(int32_t first, int32_t length) = 0;
    // The status of the last failed decode (murel_decode's); 0 when not known.
    virtual int32_t last_status() const { return 0; }
};

// Raised when an evaluation fails; `token` is the index of the failed chunk's first token.
struct lm_decode_failure {
    size_t token;
    int32_t status = 0;  // the evaluation's status (murel_decode's), 0 when not known
};

// Raised when a reply cannot be written: the driving process has closed its
// end of the reply stream, or the stream fails (a full disk), and nothing
// more is worth doing for it.
struct lm_reply_closed {
    std::string error;  // empty: the reader is gone; else the system's reason
};

// Writes bytes to the reply stream; throws lm_reply_closed.
void lm_write_reply(FILE* reply, const std::string& bytes);
// Flushes the reply stream; throws lm_reply_closed.
void lm_flush_reply(FILE* reply);

// Piece of a token into buf of size bytes; negative when it does not fit.
using lm_piece_fn = std::function<int32_t(int32_t id, char* buf, int32_t size)>;

struct lm_generation_state {
    int32_t n_vocab = 0;
    int32_t n_batch = 512;        // prompt chunk size
    std::vector<int32_t> kept;    // tokens the target memory holds, in position order
    bool evaluated = true;        // kept describes the memory
};

// Makes the memory hold exactly tokens at 0..n-1 and returns the last token's
// logits. Throws lm_decode_failure.
const float* decode_prompt(lm_generation_state& state, lm_evaluator& target, const std::vector<int32_t>& tokens);

// True when the path is not "-" and names an existing file or directory.
bool flag_file_present(const std::string& path);
// The same for a request's pause or halt file (`what`): a status query that
// fails for another reason than "not there" counts as absent, and the first
// such failure of the request (said false) is named on standard error with
// its reason; said is then true.
bool flag_file_present(const std::string& path, const char* what, bool& said);

// Writes the "tok" lines and the end line of one request to `reply`, and the
// stage line to standard error. Throws lm_decode_failure, lm_request_error
// when the logits give no distribution (not finite), and lm_reply_closed.
void generate_target_only(lm_generation_state& state, lm_evaluator& target, const lm_worker_sample_request& request,
                          std::vector<int32_t> prompt, const lm_piece_fn& piece, FILE* reply);

// Writes "tok ID HEX\n" for the token and flushes; throws lm_reply_closed.
void emit_token(const lm_piece_fn& piece, int32_t id, FILE* reply);
