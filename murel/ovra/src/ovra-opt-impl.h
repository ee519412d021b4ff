// The optimisation-context record released by ovra_opt_free.
#pragma once

#include "ovra-backend.h"
#include "ovra-opt.h"

#include <vector>

struct ovra_opt_context {
    ovra_backend_buffer_t buf_static;    // gradients and optimiser moments
    ovra_backend_buffer_t buf_cpu;       // host copies of the optimiser's parameters
    ovra_context* ctx_static;            // records of the tensors in buf_static
    ovra_context* ctx_cpu;               // records of the tensors in buf_cpu
    ovra_context* ctx_compute;           // records of the per-step graphs
    std::vector<ovra_tensor*> grad_accs; // gradient accumulators, one a parameter
    std::vector<ovra_tensor*> grad_m;    // first moments
    std::vector<ovra_tensor*> grad_v;    // second moments
};
