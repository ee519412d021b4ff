// Extra buffer types of the CPU device get the first say on a node's scratch
// size and computation. The list is empty in this build: the repacking
// buffer type is not built in.
#include "ovra-cpu-impl.h"

bool ovra_cpu_extra_work_size(int n_threads, const ovra_tensor* node, size_t* size) {
    OVRA_UNUSED(n_threads);
    OVRA_UNUSED(node);
    OVRA_UNUSED(size);
    return false;
}

bool ovra_cpu_extra_compute_forward(ovra_compute_params* params, ovra_tensor* node) {
    OVRA_UNUSED(params);
    OVRA_UNUSED(node);
    return false;
}
