// The language-model worker's own sampler: repetition penalty, allow/deny
// candidates, top-k heap, double-precision softmax, top-p prefix.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// A parsed "sample" request; fields in declaration order, not wire order.
struct lm_worker_sample_request {
    uint64_t seed = 0;
    int32_t n_predict = 0;
    int32_t top_k = 0;           // < 1: the whole vocabulary
    int32_t penalty_last_n = 0;  // <= 0: no penalty
    int32_t history_n = 0;       // trailing prompt tokens that start the penalty history
    double temperature = 1.0;
    double top_p = 1.0;
    double penalty_base = 1.0;   // 1: no penalty
    std::string penalty_base_word;  // penalty_base as sent, for a refusal to quote
    int32_t allow_lo = -1, allow_hi = -1;  // inclusive; allow_lo < 0: no allow range
    int32_t deny_lo = -1, deny_hi = -1;    // inclusive; deny_lo < 0: no deny range
    std::string pause_path = "-";          // "-": none
    std::string halt_path = "-";
    int32_t draft_max = 0;                 // <= 0: target-only generation
    std::vector<int32_t> stop_ids;
};

struct token_entry {
    int32_t id;
    double p;
};

// Descending by logit (equal logits: higher id first); p sums to 1.
using token_distribution = std::vector<token_entry>;

// Fills `out` from one row of n_vocab logits (never changed). The request must
// have passed the checks of lm_parse_sample_line: every candidate lies in the
// row and at least one exists.
// `out` stays empty when a candidate's (penalised) logit is NaN or +inf, or
// every candidate's is -inf.
void sample_distribution(int32_t n_vocab, const lm_worker_sample_request& request, const float* logits,
                         const std::vector<int32_t>& history, token_distribution& out);

// -1 for an empty distribution.
int32_t pick_token(const token_distribution& distribution, double u);

// Why sample_distribution left `out` empty for this row, the token at
// `position` to be sampled: when every offered logit of the row is finite,
// the penalty has taken them all to -inf ("every allowed token was penalised
// to -inf at position N (penalty_base B, ...)"); otherwise the row itself is
// broken ("logits are not finite at position N").
std::string lm_no_distribution_reason(int32_t n_vocab, const lm_worker_sample_request& request, const float* logits,
                                      size_t position);

// One generator output as a double in [0, 1).
double uniform_draw(std::mt19937_64& rng);

// The vocabulary window [first, first + length) the request can produce;
// length 0 means the whole vocabulary.
struct lm_logit_window {
    int32_t first;
    int32_t length;
};
lm_logit_window lm_request_logit_window(int32_t n_vocab, const lm_worker_sample_request& request);
