// Internal to the speculative-decoding sources: the log prefix and the
// constructors of the drafter families.
#pragma once

#include "common-log.h"
#include "speculative.h"

#include <memory>
#include <vector>

struct common_sampler;

#define SPEC_LOG(verbosity, level, name, fmt, ...) \
    common_log_msg(verbosity, level, "spec %12.*s: " fmt, 12, name, ##__VA_ARGS__)

// Accepts a drafted token into its sequence's sampler; false, with the
// sampler's error logged, when the sampler (its grammar) refuses it: the
// draft ends there, without that token.
bool common_speculative_accept_drafted(common_sampler* smpl, murel_token id);

// The block-diffusion drafter of the variant `type` (4 to 7) over params.draft.ctx_dft.
std::unique_ptr<common_speculative_impl> common_speculative_make_block_drafter(const common_params_speculative& params,
                                                                               uint32_t n_seq, int32_t type);

// The token-history drafter of `type` (8 to 12).
std::unique_ptr<common_speculative_impl> common_speculative_make_history_drafter(const common_params_speculative& params,
                                                                                 uint32_t n_seq, int32_t type);

// The separate draft-model drafter; throws when it cannot run on the draft context.
std::unique_ptr<common_speculative_impl> common_speculative_make_model_drafter(const common_params_speculative& params,
                                                                               uint32_t n_seq);

// The multi-token-prediction drafter; throws when it cannot run on the two contexts.
std::unique_ptr<common_speculative_impl> common_speculative_make_mtp_drafter(const common_params_speculative& params,
                                                                             uint32_t n_seq);

// The feature-row drafter over three tapped target layers; throws when the draft model does not fit.
std::unique_ptr<common_speculative_impl> common_speculative_make_eagle3_drafter(const common_params_speculative& params,
                                                                                uint32_t n_seq);

// The key the n-gram drafters look up: the history's last n - 1 tokens, then
// `sampled`. The history holds at least n - 1 tokens and n is at least 1.
std::vector<murel_token> common_ngram_history_key(const std::vector<murel_token>& history, uint16_t n,
                                                  murel_token sampled);

// The draft models' sampling record: top-k 10 over the draft logits.
common_params_sampling common_speculative_draft_sampling();

// Rebuilds sequence s's draft sampler when the request's temperature or seed has
// changed; keeps the sampler there is when a new one cannot be made.
void common_speculative_refresh_sampler(const murel_model* draft, std::vector<common_sampler*>& samplers,
                                        std::vector<common_params_sampling>& records, uint32_t s, float temp,
                                        uint32_t seed);

// One draft step of sequence s from output row `row` of the draft context:
// logs the best candidates and returns -1 when there is none or the best is
// below p_min; otherwise accepts the token into the sampler and appends it to
// the draft. With use_probs and a candidate list asked for, the token is the
// sampled one and the candidates are kept; else it is the best candidate.
murel_token common_speculative_draft_step(common_sampler* smpl, murel_context* ctx, int32_t row, float p_min,
                                          int32_t pos, uint32_t s, common_speculative_seq_params& p,
                                          bool use_probs);

// Empties the drafts shorter than n_min.
void common_speculative_drop_short(std::vector<common_speculative_seq_params>& dparams, uint32_t n_seq,
                                   int32_t n_min);
