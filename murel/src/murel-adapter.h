// LoRA adapters (low-rank corrections of selected weights, read from adapter
// files) and control vectors (one vector added to the hidden state after each
// layer of a range).
#pragma once

#include "murel.h"

#include "ovra-alloc.h"
#include "ovra-backend.h"
#include "ovra.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct murel_model;

struct murel_adapter_lora_weight {
    ovra_tensor* a = nullptr;
    ovra_tensor* b = nullptr;

    // Factor applied to B·(A·x) for a user scale: alpha / rank when the file gave alpha.
    float get_scale(float alpha, float adapter_scale) const {
        const float rank = float(b->ne[0]);
        return alpha != 0.0f ? adapter_scale * alpha / rank : adapter_scale;
    }
};

struct murel_adapter_lora {
    murel_model* model = nullptr;  // null once the adapter left the model's set

    std::unordered_map<std::string, murel_adapter_lora_weight> ab_map;

    std::vector<ovra_context*> ctxs;
    std::vector<ovra_backend_buffer_t> bufs;

    float alpha = 0.0f;
    std::unordered_map<std::string, std::string> metadata;
    std::vector<murel_token> alora_invocation_tokens;

    explicit murel_adapter_lora(murel_model* model) : model(model) {}
    ~murel_adapter_lora();
    murel_adapter_lora(const murel_adapter_lora&) = delete;
    murel_adapter_lora& operator=(const murel_adapter_lora&) = delete;

    // The pair for the weight (by its exact name), or null.
    murel_adapter_lora_weight* get_weight(const ovra_tensor* w);
};

// Adapters attached to a context with their user scales.
using murel_adapter_loras = std::map<murel_adapter_lora*, float>;

// Reads an adapter file into `adapter`; throws with the reason on any fault.
void murel_adapter_lora_init_impl(murel_model& model, FILE* file, murel_adapter_lora& adapter);

// Frees every adapter still in the model's set (the model's destructor).
void murel_model_free_adapters(murel_model& model);

struct murel_adapter_cvec {
    int32_t layer_start = -1;
    int32_t layer_end = -1;

    std::vector<ovra_context*> ctxs;
    std::vector<ovra_backend_buffer_t> bufs;
    std::vector<ovra_tensor*> tensors;  // per layer; [0] is null

    murel_adapter_cvec() = default;
    ~murel_adapter_cvec();
    murel_adapter_cvec(const murel_adapter_cvec&) = delete;
    murel_adapter_cvec& operator=(const murel_adapter_cvec&) = delete;

    // Null data switches the vector off. Layer il takes data[(il-1)*n_embd ...]
    // while len covers it; later layers keep their values.
    bool apply(const murel_model& model, const float* data, size_t len, int32_t n_embd, int32_t il_start,
               int32_t il_end);

    ovra_tensor* tensor_for(int il) const;
    // cur + the vector of layer il when il lies in the range, else cur.
    ovra_tensor* apply_to(ovra_context* ctx, ovra_tensor* cur, int il) const;

private:
    bool init(const murel_model& model);
    bool storage_ok = false;
};
