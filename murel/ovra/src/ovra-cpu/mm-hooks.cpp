// Entry points of the tiled, fast-GEMM and repacked matrix products. This
// build carries none of these kernel families, so every hook declines: the
// matrix-product driver takes its chunked dot-product path and the CPU device
// lists no repacking buffer type.
#include "ovra-cpu-impl.h"

bool ovra_cpu_tiled_mul_mat(const ovra_compute_params* params, ovra_tensor* dst) {
    OVRA_UNUSED(params);
    OVRA_UNUSED(dst);
    return false;
}

bool ovra_cpu_tiled_mul_mat_id(const ovra_compute_params* params, ovra_tensor* dst, int64_t expert, int64_t n_rows,
                               const void* row_map, void* wdata) {
    OVRA_UNUSED(params);
    OVRA_UNUSED(dst);
    OVRA_UNUSED(expert);
    OVRA_UNUSED(n_rows);
    OVRA_UNUSED(row_map);
    OVRA_UNUSED(wdata);
    return false;
}

// Not eligible: no scratch.
size_t ovra_cpu_tiled_work_size(int n_threads, const ovra_tensor* node) {
    OVRA_UNUSED(n_threads);
    OVRA_UNUSED(node);
    return 0;
}

// No repacked weight layouts in this build.
ovra_backend_buffer_type_t ovra_backend_cpu_repack_buffer_type(void) { return nullptr; }
