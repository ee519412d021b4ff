// Turning a parameter record into a loaded model and context, and the small
// runtime helpers around it: parameter conversion, model-file loading,
// control vectors, tokenizer wrappers, system and build information.
#pragma once

#include "common.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct common_sampler;

// ---- start-up ----

// UTF-8 console, logger prefix and time stamps on, the logger as the libraries' log callback.
void common_init();

// Owner of what common_init_from_params creates. Either handle may be null
// when a step failed; the log says which.
struct common_init_result {
    common_init_result(common_params& params, bool model_only = false);
    ~common_init_result();
    common_init_result(const common_init_result&) = delete;
    common_init_result& operator=(const common_init_result&) = delete;

    murel_model* model() const;
    murel_context* context() const;
    // The loaded LoRA adapters, in the order of params.lora_adapters.
    const std::vector<murel_adapter_lora*>& lora() const;
    // One sampler a sequence of the context (null outside the range).
    const std::vector<common_sampler*>& samplers() const;
    common_sampler* sampler(murel_seq_id seq_id) const;
    // Creates the generation and batch thread pools of the CPU backend from
    // the two thread blocks (one pool when they agree) and attaches them.
    void init_threadpools(murel_context* ctx, const common_params& params);
    // Attaches those pools to another context whose thread blocks match and
    // which never computes while this one does (a drafter): no second pool
    // beside the first and no threads started for every graph it runs.
    // False (nothing attached) when the blocks differ or there are no pools.
    bool share_threadpools(murel_context* other, const common_params& other_params) const;

    struct impl;
    std::unique_ptr<impl> pimpl;
};

using common_init_result_ptr = std::unique_ptr<common_init_result>;

// Loads the model, creates its context (at most the positions the model
// computes, murel_model_n_pos_max), applies control vectors and LoRA
// adapters and warms the graph up. params is updated in place (embedding
// mode of decision models, end-of-generation biases, layer ranges, ...).
common_init_result_ptr common_init_from_params(common_params& params, bool model_only = false);

// Fits mparams and cparams to the free device memory when params.fit_params
// is on; `overrides` is the buffer the fitting writes its overrides to and
// must live until the model is loaded.
void common_fit_apply(common_params& params, murel_model_params& mparams, murel_context_params& cparams,
                      std::vector<murel_buft_override_rule>& overrides);

// Decision-model type id of the model: 0 without the metadata key, 17 for a name not in the table.
int32_t common_get_decision_type(const murel_model* model);
// Sampling defaults from the model's metadata, for the settings the user did not give.
void common_set_sampling_from_metadata(const murel_model* model, common_params_sampling& sampling);
// The adapters of the list with their scales (adapters not loaded are left out).
int32_t common_set_adapter_lora(murel_context* ctx, std::vector<common_adapter_lora_info>& lora);

// ---- parameter conversion and model loading ----

// Pointers in the result point into params, which must outlive its use.
murel_model_params common_model_params_to_murel(common_params& params);
murel_context_params common_context_params_to_murel(const common_params& params);
// One path loads that file, several load as the splits of one model, in order.
murel_model* common_load_model_from_files(const std::vector<std::string>& paths, const murel_model_params& mparams);

// ---- control vectors ----

// Per-layer rows from layer 1 on; n_embd -1 means the load failed.
struct common_control_vector_data {
    int32_t n_embd = -1;
    std::vector<float> data;
};

common_control_vector_data common_control_vector_load_one(const common_control_vector_load_info& info,
                                                          int32_t n_layer);
// The strength-weighted sum of all files; one bad file fails the whole load.
common_control_vector_data common_control_vector_load(const std::vector<common_control_vector_load_info>& infos,
                                                      int32_t n_layer);

// ---- system and build information ----

std::string common_params_get_system_info(const common_params& params);
// "b<build>-<commit>", built once per process.
const char* common_build_version_string();
void common_print_build_info(const char* version, FILE* out);

// ---- tokenizer wrappers ----

// Throws std::runtime_error when the token count does not fit in 32 bits.
std::vector<murel_token> common_tokenize(const murel_vocab* vocab, const std::string& text, bool add_special,
                                         bool parse_special = false);
std::string common_token_to_piece(const murel_vocab* vocab, murel_token token, bool special = true);
std::string common_token_to_piece_ctx(const murel_context* ctx, murel_token token, bool special = true);

// ---- environment and small runtime helpers ----

// MODEL_ENDPOINT, else HF_ENDPOINT, else the public hub; always ends in "/".
std::string common_get_model_endpoint();
// "" when the variable is not set; UTF-8 on every platform.
std::string common_getenv_string(const char* name);
// Whether the variable is set (perhaps to ""), by the same reading.
bool common_getenv_is_set(const char* name);
bool common_file_is_tty(FILE* stream);
// 0 adamw, 1 sgd, 2 unknown (case-insensitive).
int32_t common_optimizer_from_name(const char* name);
int32_t common_cpu_get_num_physical_cores();
// The fallback of the core count when the processor topology cannot be read.
int32_t common_cpu_fallback_cores(unsigned int hardware_threads);
