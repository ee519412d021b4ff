// Release of an optimisation context.
#include "ovra-opt-impl.h"

void ovra_opt_free(ovra_opt_context_t opt) {
    if (opt == nullptr) return;
    ovra_backend_buffer_free(opt->buf_static);
    ovra_backend_buffer_free(opt->buf_cpu);
    ovra_free(opt->ctx_static);
    ovra_free(opt->ctx_cpu);
    ovra_free(opt->ctx_compute);
    delete opt; // destroys the three vectors
}
