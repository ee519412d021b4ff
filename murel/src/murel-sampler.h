// Sampler internals: the chain, the state head of graph-capable samplers, the
// routines samplers share, and the vocabulary services some samplers read.
#pragma once

#include "murel.h"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// ---- vocabulary services ----

// What samplers and grammars read of a vocabulary. Going through this table
// lets the grammar engine and the text-aware samplers run over any token
// table (the model's vocabulary, or a table of test pieces).
// Thrown by a vocabulary table's tokenize when the vocabulary has no
// tokenizer (placeholder tokens only).
struct murel_no_tokenizer_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct murel_vocab_ops {
    int32_t (*n_tokens)(const murel_vocab* vocab);
    // Cached text of a token, special tokens included; an id outside the
    // vocabulary throws std::out_of_range.
    const std::string& (*piece)(const murel_vocab* vocab, murel_token token);
    bool (*is_eog)(const murel_vocab* vocab, murel_token token);
    murel_token (*eos)(const murel_vocab* vocab);
    murel_token (*eot)(const murel_vocab* vocab);
    // Bytes written, or minus the bytes needed; no terminating zero.
    int32_t (*token_to_piece)(const murel_vocab* vocab, murel_token token, char* buf, int32_t length,
                              int32_t lstrip, bool special);
    std::vector<murel_token> (*tokenize)(const murel_vocab* vocab, const std::string& text, bool add_special,
                                         bool parse_special);
    std::string (*detokenize)(const murel_vocab* vocab, const std::vector<murel_token>& tokens, bool special);
};

// The table over the model's vocabulary.
const murel_vocab_ops* murel_vocab_ops_model();

// ---- ring buffer of recent tokens ----

template <typename T>
struct ring_buffer {
    explicit ring_buffer(size_t cap) : capacity(cap), storage(cap) {}

    void push_back(const T& value) {
        if (capacity == 0) throw std::runtime_error("ring buffer: capacity is zero");
        if (count == capacity) {
            first = (first + 1) % capacity;
        } else {
            count++;
        }
        storage[pos] = value;
        pos = (pos + 1) % capacity;
    }
    const T& front() const {
        if (count == 0) throw std::runtime_error("ring buffer is empty");
        return storage[first];
    }
    const T& back_at(size_t i) const {
        if (i >= count) throw std::runtime_error("ring buffer: index out of bounds");
        return storage[(first + count - i - 1) % capacity];
    }
    size_t size() const { return count; }
    void clear() {
        count = 0;
        first = 0;
        pos = 0;
    }

    size_t capacity = 0;
    size_t count = 0;
    size_t first = 0;  // index of the oldest value
    size_t pos = 0;    // next write index
    std::vector<T> storage;
};

// ---- chain ----

extern const murel_sampler_i murel_sampler_empty_i;
extern const murel_sampler_i murel_sampler_chain_i;
extern const murel_sampler_i murel_sampler_dist_i;
extern const murel_sampler_i murel_sampler_mirostat_i;
extern const murel_sampler_i murel_sampler_mirostat_v2_i;

struct murel_sampler_chain {
    struct entry {
        bool is_backend;
        murel_sampler* ptr;
    };

    murel_sampler_chain_params params;
    bool is_init = false;  // backend_init has run
    int32_t n_nodes = 0;   // node budget of the graph part
    std::vector<entry> samplers;  // owned; the is_backend ones form a leading run
    mutable int64_t t_sample_us = 0;
    mutable int32_t n_sample = 0;
};

// The pass-through sampler a neutral constructor returns; name is a static text.
murel_sampler* murel_sampler_init_empty(const char* name);

// ---- graph path ----

// Head of the state of every graph-capable sampler.
struct murel_sampler_backend {
    explicit murel_sampler_backend(const char* n) : name(n) {}
    std::string name;
    std::string name_ext;  // name with its placement mark
    bool is_init = false;
    bool support = false;
};

const char* murel_sampler_display_name(const murel_sampler* smpl);

struct murel_sampler_scratch {
    ovra_context* ctx;
    ovra_cgraph* graph;
};

bool murel_sampler_backend_support(murel_sampler* smpl, ovra_backend_buffer_type_t buft);
murel_sampler_scratch murel_sampler_backend_scratch_graph(murel_sampler* smpl, int64_t n, uint32_t g,
                                                          bool with_candidates);
bool murel_sampler_backend_init_default(murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t max_outputs);
bool murel_sampler_chain_backend_init(murel_sampler* smpl, ovra_backend_buffer_type_t buft, uint32_t max_outputs);
int32_t murel_sampler_chain_backend_n_nodes(const murel_sampler* smpl);
void murel_sampler_backend_prepare(murel_sampler* smpl);

// ---- shared routines ----

double murel_sampler_uniform(std::mt19937& rng);
uint32_t murel_sampler_resolve_seed(uint32_t seed);
void murel_sampler_softmax_impl(murel_token_data_array* cur_p, bool do_sort);
void murel_sampler_temp_impl(murel_token_data_array* cur_p, float temp);
int murel_token_data_bucket(float logit);
void murel_token_data_array_partial_sort(const murel_token_data_array& cur, int32_t k,
                                         std::vector<murel_token_data>& out);
void murel_token_data_array_partial_sort_inplace(murel_token_data_array* cur_p, int32_t k);
int64_t murel_sampler_draw_index(const murel_token_data_array* cur_p, std::mt19937& rng);

// ---- states that tests and neighbouring samplers look into ----

struct murel_sampler_dist_state {
    murel_sampler_backend head{"dist"};
    uint32_t seed;
    uint32_t seed_cur;
    std::mt19937 rng;
    bool multi_output = false;
    std::mt19937 rng_graph;
    uint64_t n_graph_draws = 0;
    uint64_t n_replayed = 0;
    std::vector<ovra_tensor*> inp_uniforms;
};

struct murel_sampler_penalties_state {
    murel_sampler_backend head{"penalties"};
    int32_t n_vocab;
    int32_t penalty_last_n;
    float penalty_repeat;
    float penalty_freq;
    float penalty_present;
    ring_buffer<murel_token> prev;
    std::unordered_map<murel_token, int32_t> token_count;
    ovra_tensor* inp_token_ids = nullptr;
    ovra_tensor* inp_counts = nullptr;
    int32_t n_max = 0;
    int64_t n_logits = 0;  // entries of the graph's logits; ids at or past it are left alone
    bool has_candidates = false;
    std::vector<int32_t> token_ids;
    std::vector<int32_t> counts;
};

struct murel_sampler_adaptive_p_state {
    float target;
    float decay;
    uint32_t seed;
    uint32_t seed_cur;
    std::mt19937 rng;
    float weighted_sum;
    float total_weight;
    std::vector<float> saved_probs;
    murel_token pending_token_id = MUREL_TOKEN_NULL;
    int32_t pending_token_idx = -1;
};

struct murel_sampler_mirostat_state {
    int32_t n_vocab;
    uint32_t seed;
    uint32_t seed_cur;
    float tau;
    float eta;
    int32_t m;
    float mu;
    std::mt19937 rng;
};

struct murel_sampler_mirostat_v2_state {
    uint32_t seed;
    uint32_t seed_cur;
    float tau;
    float eta;
    float mu;
    std::mt19937 rng;
};

// Constructors over an explicit vocabulary table (the public ones use the model's).
murel_sampler* murel_sampler_init_dry_impl(const murel_vocab_ops* ops, const murel_vocab* vocab,
                                           float dry_multiplier, float dry_base, int32_t dry_allowed_length,
                                           int32_t dry_penalty_last_n, const char** seq_breakers,
                                           size_t num_breakers);
murel_sampler* murel_sampler_init_infill_impl(const murel_vocab_ops* ops, const murel_vocab* vocab);
murel_sampler* murel_sampler_grammar_create(const murel_vocab_ops* ops, const murel_vocab* vocab,
                                            const char* grammar_str, const char* grammar_root, bool lazy,
                                            const char** trigger_patterns, size_t num_trigger_patterns,
                                            const murel_token* trigger_tokens, size_t num_trigger_tokens);

struct murel_grammar;
// The grammar a grammar sampler owns (null when it has none).
murel_grammar* murel_sampler_grammar_get(const murel_sampler* smpl);
