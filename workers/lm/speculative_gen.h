// Speculative generation: the drafter proposes a block, the worker re-samples
// it with its own sampler (with the draft file's Markov correction where its
// pick left the drafter's path), the target checks the block in one batch and
// speculative rejection sampling keeps the target's distribution.
#pragma once

#include "generate.h"
#include "sampler.h"

#include "murel.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct common_batch;
struct common_speculative;
struct common_speculative_seq_params;

// What speculative generation asks of the drafting state, one sequence.
class lm_drafting {
public:
    virtual ~lm_drafting() = default;
    // Starts the drafters on the tokens the memories hold.
    virtual void begin(const std::vector<int32_t>& tokens) = 0;
    // Shows the drafters a batch the target has evaluated; false when a
    // drafter could not follow it.
    virtual bool process(const common_batch& batch) = 0;
    // The request the next draft answers; written whole before each draft.
    virtual common_speculative_seq_params& request() = 0;
    virtual void draft() = 0;
    virtual void accept(uint16_t n_accepted) = 0;
};

// The drafting state of the common library (not owned).
class lm_common_drafting : public lm_drafting {
public:
    explicit lm_common_drafting(common_speculative* spec) : spec_(spec) {}
    void begin(const std::vector<int32_t>& tokens) override;
    bool process(const common_batch& batch) override;
    common_speculative_seq_params& request() override;
    void draft() override;
    void accept(uint16_t n_accepted) override;

private:
    common_speculative* spec_;
};

// The drafter's low-rank Markov factors w1 and w2 (n_vocab rows of `rank`
// values each), read from the draft file on demand.
struct markov_head {
    FILE* file = nullptr;
    std::string path;        // the draft file, for messages
    uint64_t w1_offset = 0, w2_offset = 0;
    int32_t rank = 0;
    int32_t value_size = 2;  // 2: half precision, 4: single
    int32_t cached_lo = -1, cached_hi = -1;
    std::vector<float> cached_rows;  // w2 rows cached_lo..cached_hi, every one read whole
    bool failure_said = false;       // a failed read has been named in this request

    markov_head() = default;
    ~markov_head();
    markov_head(const markov_head&) = delete;
    markov_head& operator=(const markov_head&) = delete;

    // Adds w2[i] . (w1[s] - w1[r]) to logits[i] for i in lo..hi.
    void apply(float* logits, int32_t lo, int32_t hi, int32_t s, int32_t r);
    // count rows from `row` of the tensor at `offset` into out (rank * count
    // floats); values that cannot be read stay 0. False when some could not
    // be read; the first such read after failure_said was cleared is named
    // on standard error with its reason.
    bool read_rows(uint64_t offset, int64_t row, int64_t count, float* out);
};

// Locates both factors in the draft file and opens it. Empty on success, else
// the reason.
std::string markov_head_open(markov_head& head, const std::string& path, int32_t n_vocab);

// One request's drafting figures (times in seconds).
struct lm_draft_stats {
    int32_t produced = 0, rounds = 0, held = 0, proposals = 0;
    double prefill = 0, draft = 0, decode = 0, speculate = 0, rollback = 0, sampling = 0;

    void print() const;  // the statistics line, to standard error
};

// The accept-or-resample step of speculative sampling for one proposal x,
// drawn from `draft`: x stands when p_target(x) > u * p_draft(x) (strictly),
// u the next uniform of `uniform`. Otherwise the pick comes, with one more
// uniform, from the residual: every target token whose probability exceeds
// its draft probability, weighted by the excess and normalised (the target
// itself when rounding leaves nothing).
class lm_acceptance {
public:
    explicit lm_acceptance(int32_t n_vocab) : draft_p_(static_cast<size_t>(n_vocab), 0.0) {}

    struct verdict {
        bool accepted;
        int32_t token;  // x when accepted, else the residual's pick
    };
    verdict check(const token_distribution& target, const token_distribution& draft, int32_t x,
                  const std::function<double()>& uniform);
    // The residual of the last rejection.
    const token_distribution& residual() const { return residual_; }

private:

    std::vector<double> draft_p_;  // by id, zero between calls
    token_distribution residual_;
};

struct lm_speculative_setup {
    murel_context* ctx = nullptr;
    murel_context* draft_ctx = nullptr;
    lm_drafting* drafting = nullptr;  // null without a drafter
    markov_head* head = nullptr;
    bool reset_requested = false;  // a target-only request moved the target memory
    lm_draft_stats* last_stats = nullptr;  // when set, receives each finished request's figures
};

// Writes the "tok" lines and the end line of one request, and the draft
// statistics line to standard error. Throws lm_decode_failure,
// lm_request_error and lm_reply_closed like the target-only generator.
void generate_speculative(lm_generation_state& state, lm_speculative_setup& setup,
                          const lm_worker_sample_request& request, const std::vector<int32_t>& prompt,
                          const lm_piece_fn& piece, FILE* reply);
