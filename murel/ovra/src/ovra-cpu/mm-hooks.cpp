// Entry points of the tiled and fast-GEMM matrix products. This build carries
// neither kernel family, so every hook declines: the matrix-product driver
// takes its chunked dot-product path.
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

bool ovra_cpu_sgemm(const ovra_compute_params* params, int64_t m, int64_t n, int64_t k, const void* A, int64_t lda,
                    const void* B, int64_t ldb, void* C, int64_t ldc, int Atype, int Btype, int Ctype) {
    OVRA_UNUSED(params);
    OVRA_UNUSED(m);
    OVRA_UNUSED(n);
    OVRA_UNUSED(k);
    OVRA_UNUSED(A);
    OVRA_UNUSED(lda);
    OVRA_UNUSED(B);
    OVRA_UNUSED(ldb);
    OVRA_UNUSED(C);
    OVRA_UNUSED(ldc);
    OVRA_UNUSED(Atype);
    OVRA_UNUSED(Btype);
    OVRA_UNUSED(Ctype);
    return false;
}
