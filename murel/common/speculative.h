// Speculative decoding: drafters that propose the next tokens of a sequence
// for the target model to check in one batch, behind one interface (begin,
// process, draft, accept), and the draft model and context they run on.
#pragma once

#include "common-batch.h"
#include "common.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct common_speculative;

// One candidate a probabilistic drafter drew a token from.
struct common_speculative_candidate {
    murel_token id;
    float logit;
    float p;
};

// The caller's request for one sequence, filled before each draft.
struct common_speculative_seq_params {
    bool drafting = false;     // asks for a draft; cleared by common_speculative_draft
    int32_t n_max = -1;        // below 1: no limit
    int32_t n_past = 0;        // position of id_last
    murel_token id_last = 0;   // last accepted token
    const std::vector<murel_token>* prompt = nullptr;  // tokens before id_last
    std::vector<murel_token>* result = nullptr;        // receives the draft; empty when drafting
    std::vector<std::vector<common_speculative_candidate>>* probs = nullptr;  // optional
    float temp = 1.0f;
    uint32_t seed = 0xFFFFFFFFu;  // 0xFFFFFFFF: a random seed
};

// The abstract drafter.
struct common_speculative_impl {
    int32_t type;
    uint32_t n_seq;
    int32_t n_max;
    uint64_t n_call_draft = 0;

    common_speculative_impl(int32_t type, uint32_t n_seq, int32_t n_max) : type(type), n_seq(n_seq), n_max(n_max) {}
    virtual ~common_speculative_impl() = default;
    common_speculative_impl(const common_speculative_impl&) = delete;
    common_speculative_impl& operator=(const common_speculative_impl&) = delete;

    virtual void begin(int32_t /*seq_id*/, const std::vector<murel_token>& /*prompt*/) {}
    virtual bool process(const common_batch& /*batch*/) { return true; }
    virtual void draft(std::vector<common_speculative_seq_params>& dparams) = 0;
    virtual void accept(int32_t /*seq_id*/, uint16_t /*n_accepted*/, bool /*is_other*/) {}
    virtual bool export_state(int32_t /*seq_id*/, std::vector<uint8_t>& /*out*/) { return false; }
    virtual void import_state(int32_t /*seq_id*/, const std::vector<uint8_t>& /*in*/) {}
    virtual void capture_nextn(int32_t /*seq_id*/, int32_t /*n_tokens*/) {}
};

// ---- types ----

std::string common_speculative_type_to_str(int32_t type);
std::string common_speculative_types_to_str(const std::vector<int32_t>& types);
const std::string& common_speculative_all_types_str();
// Throws std::invalid_argument for an unknown name; "none" ends the list as [0].
std::vector<int32_t> common_speculative_types_from_names(const std::vector<std::string>& names);
// The drafter types a draft model file asks for; empty when it names none or cannot be read.
std::vector<int32_t> common_speculative_types_from_okto(const std::string& path);
std::string common_speculative_device_names(const std::vector<ovra_backend_dev_t>& devices);

// Acceptance rates of the synthetic benchmark mode for a draft limit of n;
// empty when off. Throws std::invalid_argument on bad settings.
std::vector<double> common_speculative_synth_rates(const common_params_speculative& params, int32_t n);

// ---- the drafting state ----

// Null when no drafter is configured; configuration errors are thrown.
common_speculative* common_speculative_init(const common_params_speculative& params, uint32_t n_seq);
void common_speculative_free(common_speculative* spec);

void common_speculative_begin(common_speculative* spec, int32_t seq_id, const std::vector<murel_token>& prompt);
bool common_speculative_process(common_speculative* spec, const common_batch& batch);
common_speculative_seq_params* common_speculative_seq_params_get(common_speculative* spec, int32_t seq_id);
void common_speculative_draft(common_speculative* spec);
void common_speculative_accept(common_speculative* spec, int32_t seq_id, uint16_t n_accepted);

// The drafters of the state, in consultation order (for diagnostics and tests).
std::vector<const common_speculative_impl*> common_speculative_impls(const common_speculative* spec);

// ---- draft model and context ----

// Owner of the draft model and its context; either may be null.
class common_speculative_init_result {
public:
    common_speculative_init_result() = default;
    ~common_speculative_init_result();
    common_speculative_init_result(const common_speculative_init_result&) = delete;
    common_speculative_init_result& operator=(const common_speculative_init_result&) = delete;

    murel_model* model() const { return model_; }
    murel_context* context() const { return context_; }

private:
    friend std::unique_ptr<common_speculative_init_result> common_speculative_init_draft(const common_params&,
                                                                                          murel_model*,
                                                                                          murel_context*);
    murel_model* model_ = nullptr;
    murel_context* context_ = nullptr;
};

common_params common_speculative_make_draft_params(const common_params& params);
std::unique_ptr<common_speculative_init_result> common_speculative_init_draft(const common_params& params_dft,
                                                                              murel_model* model_tgt,
                                                                              murel_context* ctx_tgt);
// True when the draft model may propose tokens for the target (the reason is logged otherwise).
bool common_speculative_are_compatible(const murel_model* model_tgt, const murel_model* model_dft);

// The tokens that followed the last earlier occurrence of the history's last
// n - 1 tokens and `sampled` (position 0 is never matched); at most m, and
// nothing when fewer than n would follow.
std::vector<murel_token> common_ngram_simple_draft(uint16_t n, uint16_t m, const std::vector<murel_token>& history,
                                                   murel_token sampled);
