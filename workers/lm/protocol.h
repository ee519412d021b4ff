// The language-model worker's command line and line protocol: options,
// request lines taken apart and checked, and the reply lines.
#pragma once

#include "sampler.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct lm_worker_options {
    std::string model_path;        // --model
    std::string drafter_path;      // --drafter
    std::string lora_path;         // --lora
    bool vocab_only = false;       // --vocab-only
    float expect_ortho_eps = -1;   // --expect-ortho-eps; < 0: no loop check
    bool expect_ortho_eps_bad = false;  // the value was not a float
    int32_t n_ctx = 24576;         // --context
    int32_t n_gpu_layers = 999;    // --gpu-layers
    int32_t n_threads = -1;        // --threads
};

// One option of the command line: its word, a word for its value in usage
// texts (null for a flag), how it sets its field (value null for a flag) and
// the field's value as text ("none" for an empty path, "off" for an unset flag).
struct lm_option {
    const char* word;
    const char* value_name;
    void (*set)(lm_worker_options& options, const char* value);
    std::string (*show)(const lm_worker_options& options);
};

// Every option lm_parse_options knows, in the order the README lists them.
const std::vector<lm_option>& lm_option_table();

// Scans argv[1..] left to right; unknown words are skipped, a value option
// in last place is ignored, the last repetition wins.
lm_worker_options lm_parse_options(int argc, const char* const* argv);

// Largest --threads value: four threads a hardware thread (an unknown count
// counts as one).
int64_t lm_max_thread_count(unsigned hardware_threads);

// Largest request sizes a line may announce, set so that a request within
// them fits in memory: tokenizing takes about 70 bytes a text byte at its
// peak (some 300 MB for 4 MiB), and a detokenize buffer starts at 16 bytes an id.
constexpr uint64_t LM_MAX_TOKENIZE_BYTES = 4ull << 20;
constexpr uint64_t LM_MAX_IDS = 1ull << 20;
// Longest request or prompt line read: a sample line with two quoted paths of
// 32767 characters (3 bytes each in UTF-8, doubled by escapes) and LM_MAX_IDS
// stop ids of 11 characters after a blank each stays under 13 MiB. A longer
// line is refused as it arrives instead of growing until memory runs out.
constexpr size_t LM_MAX_REQUEST_LINE = 16ull << 20;

// A request line that cannot be served; the text names what was wrong.
struct lm_request_error {
    std::string message;
};

enum class lm_request_kind { none, tokenize, detokenize, sample };

// First word of a request line; none for an empty line or an unknown word.
lm_request_kind lm_request_kind_of(const std::string& line);

// Byte count of "tokenize N". Throws lm_request_error.
uint64_t lm_parse_tokenize_line(const std::string& line);

// Ids of "detokenize COUNT ID...", each within [0, n_vocab). Throws lm_request_error.
std::vector<int32_t> lm_parse_detokenize_line(const std::string& line, int32_t n_vocab);

// Fields of a "sample" line (a fresh record each time), checked against the
// vocabulary. Throws lm_request_error.
lm_worker_sample_request lm_parse_sample_line(const std::string& line, int32_t n_vocab);

// Refuses a penalty_base that, raised to the longest window the request can
// fill (penalty_last_n tokens of the history: history_n prompt tokens, at
// most the n_prompt there are, and n_predict more), would take a logit up to
// 2^32 past the float range or to NaN. Throws lm_request_error.
void lm_check_sample_penalty(const lm_worker_sample_request& request, size_t n_prompt);

// Prompt ids of the line after "sample": an ignored first word, a count and
// the ids, at least one, each within [0, n_vocab). Throws lm_request_error.
std::vector<int32_t> lm_parse_prompt_line(const std::string& line, int32_t n_vocab);

// Reads one line up to "\n" (dropped; a final line may lack it). A stream
// that has no data yet (non-blocking) is waited on, an interrupted read
// retried. False at end of input, and on a read error, whose reason then
// goes to *error (when given; left empty at end of input). A line past
// LM_MAX_REQUEST_LINE bytes throws lm_request_error.
bool lm_read_line(FILE* in, std::string& line, std::string* error = nullptr);

// Reads n bytes, waiting and retrying as lm_read_line does; fewer only at
// end of input or on a read error (its reason in *error). The count read.
size_t lm_read_bytes(FILE* in, char* out, size_t n, std::string* error);

// "ids N ID...\n"; a negative count carries no ids.
std::string lm_format_ids_reply(int32_t n, const int32_t* ids);
// "text N\n" + the bytes + "\n".
std::string lm_format_text_reply(const std::string& bytes);
// "tok ID HEX\n"; a negative piece length gives no hex digits.
std::string lm_format_tok_line(int32_t id, const char* piece, int32_t piece_len);
// "ready N_VOCAB WORD[ lora-loaded][ loop-checked]\n"; WORD is the text after
// the description's last space.
std::string lm_format_ready_line(int32_t n_vocab, const std::string& description, bool lora_loaded,
                                 bool loop_checked);
