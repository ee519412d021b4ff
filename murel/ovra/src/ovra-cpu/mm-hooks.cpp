// Entry point of the repacked matrix products (the tiled product and the fast
// GEMM live in tiled/ and murelfile/). This build carries no repacked layouts,
// so the CPU device lists no repacking buffer type.
#include "ovra-cpu-impl.h"

// No repacked weight layouts in this build.
ovra_backend_buffer_type_t ovra_backend_cpu_repack_buffer_type(void) { return nullptr; }
