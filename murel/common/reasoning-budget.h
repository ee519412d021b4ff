// A sampler that limits the tokens spent inside a reasoning section: it
// watches accepted tokens for a start tag, counts until an end tag, and when
// the budget is spent forces a fixed token sequence.
#pragma once

#include "murel.h"

#include <vector>

enum common_reasoning_budget_state : int32_t {
    REASONING_BUDGET_IDLE = 0,          // waiting for a start tag
    REASONING_BUDGET_COUNTING = 1,      // inside a section, budget left
    REASONING_BUDGET_FORCING = 2,       // emitting the forced tokens
    REASONING_BUDGET_WAITING_UTF8 = 3,  // budget spent, waiting for a whole character
    REASONING_BUDGET_DONE = 4,          // section ended; a new start tag opens another
};

// vocab may be null (every token then counts as a whole character).
murel_sampler* common_reasoning_budget_init(const murel_vocab* vocab,
                                            const std::vector<std::vector<murel_token>>& start_sequences,
                                            const std::vector<std::vector<murel_token>>& end_sequences,
                                            const std::vector<murel_token>& forced_tokens, int32_t budget,
                                            common_reasoning_budget_state initial_state);
// REASONING_BUDGET_IDLE for a null sampler.
common_reasoning_budget_state common_reasoning_budget_get_state(const murel_sampler* smpl);
// The end sequence that closed the last section, or null.
const std::vector<murel_token>* common_reasoning_budget_matched_end(const murel_sampler* smpl);

// Recognises any of a set of token sequences in a token stream, one step a
// token, following failure links so that overlapping starts are not lost.
class reasoning_tag_matcher {
public:
    explicit reasoning_tag_matcher(const std::vector<std::vector<murel_token>>& sequences);
    // The id of a sequence that ends with this token (the state returns to the start), or -1.
    int32_t advance(murel_token token);
    void reset() { state = 0; }
    const std::vector<std::vector<murel_token>>& get_sequences() const { return sequences; }

private:
    struct node {
        std::vector<std::pair<murel_token, int32_t>> next;
        int32_t fail = 0;
        int32_t output = -1;  // the pattern ending here or at its longest suffix that is one
    };
    int32_t child(int32_t n, murel_token t) const;
    int32_t step(int32_t n, murel_token t) const;

    std::vector<std::vector<murel_token>> sequences;
    std::vector<node> nodes;
    int32_t state = 0;
};
