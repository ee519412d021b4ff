// A stand-in architecture for model tests: no tensors and no keys of its
// own, weights added by hand to a context without data.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "murel-model.h"

namespace modeltest {

// The smallest class the model record accepts: every architecture step is empty.
struct stand_in_model : murel_model {
    explicit stand_in_model(const murel_model_params& p = murel_model_default_params()) : murel_model(p) {}
    void load_stats(murel_model_loader&) override {}
    void load_hparams(murel_model_loader&) override {}
    bool load_tensors(murel_model_loader&) override { return true; }
    void load_arch_hparams(murel_model_loader&) override {}
    void load_arch_tensors(murel_model_loader&) override {}
};

// Weights without data, registered in the model's name list.
struct weight_set {
    ovra_context* ctx;
    explicit weight_set(size_t n = 64) {
        ovra_init_params p = {ovra_tensor_overhead() * n, nullptr, true};
        ctx = ovra_init(p);
    }
    ~weight_set() { ovra_free(ctx); }
    weight_set(const weight_set&) = delete;
    weight_set& operator=(const weight_set&) = delete;

    ovra_tensor* add(murel_model& model, const std::string& name, ovra_type type, std::vector<int64_t> ne) {
        ovra_tensor* t = ovra_new_tensor(ctx, type, int(ne.size()), ne.data());
        ovra_set_name(t, name.c_str());
        model.named_tensors.emplace_back(name, t);
        return t;
    }
};

// n_layer_all layers of the same head layout.
inline void set_dense_layers(murel_hparams& hp, uint32_t n_layer_all, uint32_t n_embd, uint32_t n_head,
                             uint32_t n_head_kv, uint32_t n_ff) {
    hp.n_layer_all = n_layer_all;
    hp.n_embd = n_embd;
    for (uint32_t i = 0; i < n_layer_all; i++) {
        hp.n_head_arr[i] = n_head;
        hp.n_head_kv_arr[i] = n_head_kv;
        hp.n_ff_arr[i] = n_ff;
        hp.kv_source_arr[i] = int32_t(i);
    }
    hp.n_embd_head_k_impl = n_embd / n_head;
    hp.n_embd_head_v_impl = n_embd / n_head;
    hp.n_rot_impl = n_embd / n_head;
}

}  // namespace modeltest
