// The sampler-type vocabulary (one-letter codes, canonical names and
// aliases) and the sampler wrapper that draws tokens for one sequence.
#pragma once

#include "common.h"

#include <string>
#include <vector>

// The letter of a type, '?' for an id that has none.
char common_sampler_type_to_chr(int32_t type);
// The canonical name of a type, "" for an id that has none.
std::string common_sampler_type_to_str(int32_t type);
// Letters are case-sensitive; unknown letters are skipped with a warning.
std::vector<int32_t> common_sampler_types_from_chars(const std::string& chars);
// Names are compared in lower case; unknown names are skipped with a warning.
std::vector<int32_t> common_sampler_types_from_names(const std::vector<std::string>& names);

#include <stdexcept>

// A fixed-capacity ring; a push into a full ring overwrites the oldest element.
template <typename T> struct ring_buffer {
    explicit ring_buffer(size_t cap) : capacity(cap), data(cap) {}

    T& front() {
        if (sz == 0) throw std::runtime_error("ring buffer is empty");
        return data[first];
    }
    // The i-th newest element, 0 the newest.
    const T& rat(size_t i) const {
        if (i >= sz) throw std::runtime_error("ring buffer: index out of bounds");
        return data[(first + sz - i - 1) % capacity];
    }
    void push_back(const T& value) {
        if (capacity == 0) throw std::runtime_error("ring buffer: capacity is zero");
        if (sz == capacity) {
            first = (first + 1) % capacity;
        } else {
            sz++;
        }
        data[pos] = value;
        pos = (pos + 1) % capacity;
    }
    size_t size() const { return sz; }
    void clear() { sz = first = pos = 0; }

    size_t capacity = 0;
    size_t sz = 0;
    size_t first = 0;
    size_t pos = 0;
    std::vector<T> data;
};

// Grammar trigger kinds of common_grammar_trigger::type.
enum common_grammar_trigger_type : int32_t {
    COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN = 0,
    COMMON_GRAMMAR_TRIGGER_TYPE_WORD = 1,
    COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN = 2,
    COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL = 3,
};

// Draws tokens for one sequence through the configured chain, with an
// optional grammar and reasoning budget beside it.
struct common_sampler;

// Throws std::invalid_argument or std::runtime_error on parameters that cannot
// form a chain; clears params.backend_sampling when a grammar or a reasoning
// budget needs the CPU.
common_sampler* common_sampler_init(const murel_model* model, common_params_sampling& params);
void common_sampler_free(common_sampler* gsmpl);
// A token the grammar cannot take throws the grammar's own error, and the
// chain and the history do not take it.
void common_sampler_accept(common_sampler* gsmpl, murel_token token, bool accept_grammar);
// The sampled token, or MUREL_TOKEN_NULL (with an error logged) when no
// candidate is left, as when the grammar allows none of them.
murel_token common_sampler_sample(common_sampler* gsmpl, murel_context* ctx, int32_t idx, bool grammar_first = false);
// Empties the history and resets the chain; grammar and budget keep their state.
void common_sampler_reset(common_sampler* gsmpl);
murel_token_data_array* common_sampler_get_candidates(common_sampler* gsmpl, bool do_sort);
murel_sampler* common_sampler_get(const common_sampler* gsmpl);
void common_sampler_set_logits(common_sampler* gsmpl, murel_context* ctx, int32_t idx);
// Whether the values common_sampler_sample would read for output row idx are
// finite or masked (-inf), at least one of them finite: the chain cannot rank
// a row with NaN or +inf in it (a broken model's), so a drafter proposes
// nothing from it.
bool common_sampler_row_finite(murel_context* ctx, int32_t idx);
